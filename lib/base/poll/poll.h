/*
 * The poll interface: one event loop behind which an implementation is
 * installed at run time (a table of seven operations), with typed shortcuts
 * for descriptor and timer callbacks. The library's implementation is the
 * default one over poll(2), installed by Poll_InstallDefault.
 *
 * A service thread typically does:
 *
 *    Poll_InstallDefault();
 *    Poll_RunLoop(true, &exitFlag, POLL_CLASS_MAIN);
 *
 * and another thread ends it with Poll_SetExitFlag(&exitFlag, 1); the loop
 * sees the flag within about one second.
 */
#ifndef LMR_BASE_POLL_H
#define LMR_BASE_POLL_H

#include "basetypes.h"

#include "ulock/ulock.h"

LMR_BASE_BEGIN_C

/* Poll classes: a loop serves one class; the typed shortcuts use the main one. */
typedef uint32_t PollClass;
#define POLL_CLASS_MAIN 0u
#define POLL_NUM_CLASSES 5u

/* A set of classes: bit n (word n / 64, bit n % 64) is class n. */
typedef struct PollClassSet {
   uint64_t bits[4];
} PollClassSet;

static inline PollClassSet
PollClassSet_Empty(void)
{
   PollClassSet set = {{0, 0, 0, 0}};
   return set;
}

static inline PollClassSet
PollClassSet_Singleton(PollClass c)
{
   PollClassSet set = PollClassSet_Empty();
   set.bits[c / 64] = (uint64_t)1 << (c % 64);
   return set;
}

static inline PollClassSet
PollClassSet_Include(PollClassSet set, PollClass c)
{
   set.bits[c / 64] |= (uint64_t)1 << (c % 64);
   return set;
}

static inline bool
PollClassSet_IsMember(PollClassSet set, PollClass c)
{
   return (set.bits[c / 64] >> (c % 64)) & 1;
}

/* The set that holds only the main class. */
static inline PollClassSet
PollClassSet_Main(void)
{
   return PollClassSet_Singleton(POLL_CLASS_MAIN);
}

typedef enum PollEventType {
   POLL_REALTIME = 1,  /* a timer; info is the delay in microseconds */
   POLL_DEVICE = 2,    /* info is a file descriptor */
   POLL_MAIN_LOOP = 3, /* called once per pass of the loop */
} PollEventType;

/* Callback flags. Every bit takes part in matching a callback for removal. */
#define POLL_FLAG_PERIODIC 0x1u     /* stays registered after it ran */
#define POLL_FLAG_SHORTCUT 0x2u     /* set by the typed shortcuts; no effect */
#define POLL_FLAG_READ 0x4u         /* device: wait until readable */
#define POLL_FLAG_WRITE 0x8u        /* device: wait until writable */
#define POLL_FLAG_SOCKET 0x10u      /* callers mark sockets; no effect */
#define POLL_FLAG_QUIET_INVALID 0x100u /* do not report an invalid descriptor */

/* Results of adding a callback. */
#define POLL_OK 0
#define POLL_CLASS_FULL 3

typedef void (*PollCallback)(void *clientData);

typedef struct PollOps {
   void (*init)(void);
   void (*exit)(void);
   void (*loop)(bool loop, uint8_t *exitFlag, PollClass c, int32_t timeoutUs);
   int (*addCallback)(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                      int64_t info, ULockRecLock *lock, PollClassSet classSet);
   bool (*removeCallback)(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                          PollClassSet classSet);
   bool (*removeCallbackByFunction)(uint32_t flags, PollCallback f, PollEventType type,
                                    void **clientData, PollClassSet classSet);
   bool (*notify)(void);
} PollOps;

/* A hook that runs every callback in place of a plain call. */
typedef void (*PollCallbackHook)(PollCallback f, void *clientData, void *hookData);

typedef struct PollHookRecord {
   void *reserved; /* not read by the default implementation */
   PollCallbackHook hook;
   void *hookData;
} PollHookRecord;

void Poll_Install(const PollOps *ops);
void Poll_Uninstall(void);
void Poll_InstallDefault(void);
void Poll_InstallDefaultWithHook(const PollHookRecord *hook);

/* With loop true, passes repeat until *exitFlag reads 1; each wait is at most
 * timeoutUs (Poll_RunLoop: one second). */
void Poll_RunLoopTimeout(bool loop, uint8_t *exitFlag, PollClass c, int32_t timeoutUs);
void Poll_RunLoop(bool loop, uint8_t *exitFlag, PollClass c);

int Poll_AddCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                     int64_t info, ULockRecLock *lock, PollClassSet classSet);
bool Poll_RemoveCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                         PollClassSet classSet);
bool Poll_RemoveCallbackByFunction(uint32_t flags, PollCallback f, PollEventType type,
                                   void **clientData, PollClassSet classSet);
bool Poll_Notify(void);

int Poll_AddDeviceCallback(PollCallback f, void *clientData, int fd, bool periodic);
bool Poll_RemoveDeviceCallback(PollCallback f, void *clientData, bool periodic);
int Poll_AddRealTimeCallback(PollCallback f, void *clientData, int32_t delayUs, bool periodic,
                             ULockRecLock *lock);
bool Poll_RemoveRealTimeCallback(PollCallback f, void *clientData, bool periodic);

/* Sets or reads a loop's exit flag from any thread (atomically). */
static inline void
Poll_SetExitFlag(uint8_t *exitFlag, uint8_t value)
{
   __atomic_store_n(exitFlag, value, __ATOMIC_RELEASE);
}

static inline uint8_t
Poll_GetExitFlag(const uint8_t *exitFlag)
{
   return __atomic_load_n(exitFlag, __ATOMIC_ACQUIRE);
}

/* The default implementation's table. */
const PollOps *PollDefault_Ops(void);

LMR_BASE_END_C

#endif
