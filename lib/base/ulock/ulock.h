/*
 * User-level locks over the POSIX thread primitives: recursive locks,
 * exclusive locks, read-write locks and condition variables bound to a lock.
 *
 * Every lock has a name, a rank (stored and printed, never enforced) and a
 * serial number, and sits on the process-wide list of live locks. Misuse
 * (destroying a held lock, releasing a lock that is not held, taking a
 * read-write lock twice, waiting with the wrong lock) ends in Panic after the
 * lock's state is printed. Recursive and exclusive locks may be re-entered by
 * their owner; a read-write lock may not.
 */
#ifndef LMR_BASE_ULOCK_H
#define LMR_BASE_ULOCK_H

#include <stdarg.h>
#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef struct ULockRecLock ULockRecLock;
typedef struct ULockExclLock ULockExclLock;
typedef struct ULockRWLock ULockRWLock;
typedef struct ULockCondVar ULockCondVar;

/* Lock kinds, kept in the top four bits of a lock's signature. */
#define ULOCK_KIND_RW 1u
#define ULOCK_KIND_REC 2u
#define ULOCK_KIND_EXCL 4u
#define ULOCK_KIND_CONDVAR 6u

/* Queries of ULock_IsCurThreadHoldingRWLock. */
#define ULOCK_RW_HOLDING_READ 0
#define ULOCK_RW_HOLDING_WRITE 1
#define ULOCK_RW_HOLDING_ANY 2

/* Creation and destruction. A name of NULL gives "R-%p", "X-%p" or "RW-%p"
 * with the caller's return address. */
ULockRecLock *ULock_CreateRecLock(const char *name, uint32_t rank);
ULockRecLock *ULock_CreateRecLockNoStats(const char *name, uint32_t rank);
ULockExclLock *ULock_CreateExclLock(const char *name, uint32_t rank);
ULockRWLock *ULock_CreateRWLock(const char *name, uint32_t rank);

/* The lock in a static slot, created and installed on first use; every racer
 * gets the same lock. */
ULockRecLock *ULock_CreateSingletonRecLock(ULockRecLock **slot, const char *name, uint32_t rank);
ULockExclLock *ULock_CreateSingletonExclLock(ULockExclLock **slot, const char *name, uint32_t rank);
ULockRWLock *ULock_CreateSingletonRWLock(ULockRWLock **slot, const char *name, uint32_t rank);

void ULock_DestroyRecLock(ULockRecLock *lock);
void ULock_DestroyExclLock(ULockExclLock *lock);
void ULock_DestroyRWLock(ULockRWLock *lock);
void ULock_IncRefRecLock(ULockRecLock *lock);
void ULock_DecRefRecLock(ULockRecLock *lock);

/* Use. */
void ULock_AcquireRecLock(ULockRecLock *lock);
void ULock_ReleaseRecLock(ULockRecLock *lock);
bool ULock_TryAcquireRecLock(ULockRecLock *lock);
bool ULock_IsCurThreadHoldingRecLock(ULockRecLock *lock);

void ULock_AcquireExclLock(ULockExclLock *lock);
void ULock_ReleaseExclLock(ULockExclLock *lock);
bool ULock_TryAcquireExclLock(ULockExclLock *lock);
bool ULock_IsCurThreadHoldingExclLock(ULockExclLock *lock);

void ULock_AcquireForRead(ULockRWLock *lock);
void ULock_AcquireForWrite(ULockRWLock *lock);
void ULock_ReleaseRWLock(ULockRWLock *lock);
bool ULock_IsCurThreadHoldingRWLock(ULockRWLock *lock, int query);

/* Condition variables, paired with the mutex of the lock they are made from. */
ULockCondVar *ULock_CreateCondVarRecLock(ULockRecLock *lock);
ULockCondVar *ULock_CreateCondVarExclLock(ULockExclLock *lock);
void ULock_WaitCondVarRecLock(ULockRecLock *lock, ULockCondVar *condVar);
void ULock_WaitCondVarExclLock(ULockExclLock *lock, ULockCondVar *condVar);
/* Waits until signalled or the time (on the monotonic clock) has passed. */
void ULock_TimedWaitCondVarRecLock(ULockRecLock *lock, ULockCondVar *condVar, uint32_t msecs);
void ULock_TimedWaitCondVarExclLock(ULockExclLock *lock, ULockCondVar *condVar, uint32_t msecs);
void ULock_SignalCondVar(ULockCondVar *condVar);
void ULock_BroadcastCondVar(ULockCondVar *condVar);
void ULock_DestroyCondVar(ULockCondVar *condVar);

void ULock_DumpRecLock(ULockRecLock *lock);
bool ULock_ControlRecLock(ULockRecLock *lock, const char *command, ...);
bool ULock_ControlExclLock(ULockExclLock *lock, const char *command, ...);
bool ULock_ControlRWLock(ULockRWLock *lock, const char *command, ...);
/* The rank of any lock of this module. */
uint32_t ULock_GetLockRank(const void *lock);

void ULock_SetInPanic(void);
bool ULock_InPanic(void);

/* External locks: a recursive lock whose operations go to caller's hooks. */
typedef void (*ULockExtAcquireFn)(void *handle);
typedef void (*ULockExtReleaseFn)(void *handle);
typedef bool (*ULockExtTryAcquireFn)(void *handle);
typedef bool (*ULockExtIsHeldFn)(void *handle);
void ULock_SetExternalLockFunctions(void *word1, void *word2, ULockExtAcquireFn acquire,
                                    ULockExtReleaseFn release, ULockExtTryAcquireFn tryAcquire,
                                    ULockExtIsHeldFn isHeld);
ULockRecLock *ULock_BindExternalRecLock(void *handle, uint32_t rank);
void *ULock_GetExternalLock(ULockRecLock *lock);

/* The per-lock report. */
typedef void (*ULockStatsOutputFn)(void *context, const char *fmt, va_list args);
void ULock_SetStatsFunc(void *context, uint32_t bufferSize, ULockStatsOutputFn output);
void ULock_PerLockData(void);

/*
 * Statistics records for lock statistics. Lock statistics are off in this
 * system, so no lock fills them; they print through the function installed
 * with ULock_SetStatsFunc.
 */
typedef struct ULockBasicStats {
   const char *name;
   uint64 count;
   uint64 min; /* all ones before the first sample */
   uint64 max;
   uint64 total;
   double sumSquares;
} ULockBasicStats;

void ULockBasicStats_Init(ULockBasicStats *stats, const char *name);
void ULockBasicStats_Sample(ULockBasicStats *stats, uint64 value);
uint64 ULockBasicStats_StdDev(const ULockBasicStats *stats);
void ULockBasicStats_Dump(const ULockBasicStats *stats, uint32 serialNumber);

typedef struct ULockAcquisitionStats {
   uint64 attempts;
   uint64 successes;
   uint64 contendedSuccesses;
   uint64 successContentionTime;
   uint64 totalContentionTime;
   ULockBasicStats basic; /* named "a" */
} ULockAcquisitionStats;

void ULockAcquisitionStats_Init(ULockAcquisitionStats *stats);
void ULockAcquisitionStats_Sample(ULockAcquisitionStats *stats, Bool acquired, Bool contended,
                                  uint64 duration);
void ULockAcquisitionStats_Dump(const ULockAcquisitionStats *stats, uint32 serialNumber);
double ULockAcquisitionStats_ContentionRatio(const ULockAcquisitionStats *stats);
/* Whether the lock counts as hot under the tracking setting; a lock that is
 * hot by the threshold is reported (dumped). */
Bool ULockAcquisitionStats_IsHot(const ULockAcquisitionStats *stats, uint32 serialNumber);
void ULock_SetContentionRatio(uint64 tracking, double threshold);

#define ULOCK_HISTOGRAM_CALLERS 10

typedef struct ULockHistogram {
   const char *typeName;
   uint32 numBins; /* decades x 100 */
   uint64 *bins;
   uint64 samples;
   uint64 minValue;
   uint64 maxValue; /* minValue x 10 ^ decades */
   struct {
      void *caller;
      uint64 value;
   } callers[ULOCK_HISTOGRAM_CALLERS];
} ULockHistogram;

ULockHistogram *ULockHistogram_Create(const char *typeName, uint64 minValue, uint32 decades);
void ULockHistogram_Destroy(ULockHistogram *histogram);
void ULockHistogram_Sample(ULockHistogram *histogram, uint64 value, void *caller);
void ULockHistogram_Dump(const ULockHistogram *histogram, uint32 serialNumber);

LMR_BASE_END_C

#endif
