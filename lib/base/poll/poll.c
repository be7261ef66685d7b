/*
 * The poll dispatch layer: the process-wide current implementation and the
 * calls that go to it.
 */
#include "poll/poll.h"

#include <stddef.h>

#include "panic/panic.h"

/* Routes the Poll calls through one process-wide table of operations. Poll_Install publishes the
   table and runs its init; the general calls then fetch it through PollCurrent, and the device and
   timer shortcuts build their flags and go through the general calls. A hook has to be stored
   before the default table is installed, because PollDefault_Init reads it once. */
static const PollOps *_Atomic pollCurrent;
static PollHookRecord pollHookCopy;
static const PollHookRecord *_Atomic pollHook;

/* The hook kept by Poll_InstallDefaultWithHook, for the default init. */
const PollHookRecord *PollDefaultTakeHook(void);

/* Leaves the pointer in place, so a later plain Poll_InstallDefault picks up the same hook. */
const PollHookRecord *
PollDefaultTakeHook(void)
{
   return pollHook;
}

/* line is the caller's __LINE__, so the panic text points at the entry point used, not at this
   helper. Panic does not return, so callers get a non-null table. */
static const PollOps *
PollCurrent(int line)
{
   const PollOps *ops = pollCurrent;
   if (ops == NULL) {
      /* A call with no implementation installed is a caller's bug. */
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, line, 0);
   }
   return ops;
}

void
Poll_Install(const PollOps *ops)
{
   /* Current first: the init may already call back into the interface. */
   pollCurrent = ops;
   ops->init();
}

void
Poll_Uninstall(void)
{
   const PollOps *ops = PollCurrent(__LINE__);
   /* The table stays current until exit returns; after that, calls that need a table panic until
      another install. */
   ops->exit();
   pollCurrent = NULL;
}

void
Poll_InstallDefault(void)
{
   Poll_Install(PollDefault_Ops());
}

void
Poll_InstallDefaultWithHook(const PollHookRecord *hook)
{
   /* The caller's record may not outlive this call: keep a copy. */
   if (hook != NULL) {
      pollHookCopy = *hook;
      pollHook = &pollHookCopy;
   } else {
      pollHook = NULL;
   }
   Poll_InstallDefault();
}

void
Poll_RunLoopTimeout(bool loop, uint8_t *exitFlag, PollClass c, int32_t timeoutUs)
{
   PollCurrent(__LINE__)->loop(loop, exitFlag, c, timeoutUs);
}

void
Poll_RunLoop(bool loop, uint8_t *exitFlag, PollClass c)
{
   Poll_RunLoopTimeout(loop, exitFlag, c, 1000000);
}

int
Poll_AddCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                 int64_t info, ULockRecLock *lock, PollClassSet classSet)
{
   return PollCurrent(__LINE__)->addCallback(flags, f, clientData, type, info, lock, classSet);
}

bool
Poll_RemoveCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                    PollClassSet classSet)
{
   return PollCurrent(__LINE__)->removeCallback(flags, f, clientData, type, classSet);
}

bool
Poll_RemoveCallbackByFunction(uint32_t flags, PollCallback f, PollEventType type,
                              void **clientData, PollClassSet classSet)
{
   /* The table takes type before clientData, the reverse of this function's own order. */
   return PollCurrent(__LINE__)->removeCallbackByFunction(flags, f, type, clientData, classSet);
}

bool
Poll_Notify(void)
{
   return PollCurrent(__LINE__)->notify();
}

int
Poll_AddDeviceCallback(PollCallback f, void *clientData, int fd, bool periodic)
{
   uint32_t flags = POLL_FLAG_SHORTCUT | POLL_FLAG_READ | (periodic ? POLL_FLAG_PERIODIC : 0);
   return Poll_AddCallback(flags, f, clientData, POLL_DEVICE, fd, NULL, PollClassSet_Main());
}

bool
Poll_RemoveDeviceCallback(PollCallback f, void *clientData, bool periodic)
{
   /* periodic must be as it was when adding, since removal compares the whole flag word: a
      periodic callback has 0x2 | 0x4 | 0x1 = 7, a one-shot 6. */
   uint32_t flags = POLL_FLAG_SHORTCUT | POLL_FLAG_READ | (periodic ? POLL_FLAG_PERIODIC : 0);
   return Poll_RemoveCallback(flags, f, clientData, POLL_DEVICE, PollClassSet_Main());
}

int
Poll_AddRealTimeCallback(PollCallback f, void *clientData, int32_t delayUs, bool periodic,
                         ULockRecLock *lock)
{
   /* A one-shot timer carries 2 and a periodic one 3, for which delayUs is also the period. The
      default implementation asserts that the delay is not negative. */
   uint32_t flags = POLL_FLAG_SHORTCUT | (periodic ? POLL_FLAG_PERIODIC : 0);
   return Poll_AddCallback(flags, f, clientData, POLL_REALTIME, (int64_t)delayUs, lock,
                           PollClassSet_Main());
}

bool
Poll_RemoveRealTimeCallback(PollCallback f, void *clientData, bool periodic)
{
   uint32_t flags = POLL_FLAG_SHORTCUT | (periodic ? POLL_FLAG_PERIODIC : 0);
   return Poll_RemoveCallback(flags, f, clientData, POLL_REALTIME, PollClassSet_Main());
}
