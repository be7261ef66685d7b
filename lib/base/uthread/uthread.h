/*
 * Thread identity: a small integer identifier and a short name per thread,
 * kept in thread-local storage. The log prints the name in its lines, the
 * read-write locks and the poll loop key per-thread state by the identifier.
 * Identifiers of ended threads are handed out again; automatic ones start at 3.
 */
#ifndef LMR_BASE_UTHREAD_H
#define LMR_BASE_UTHREAD_H

#include <signal.h>
#include "basetypes.h"

LMR_BASE_BEGIN_C

#define UTHREAD_NAME_SIZE 32 /* 31 characters and the NUL */

/* One thread's record; owned by thread-local storage once installed. */
typedef struct UThreadBaseData {
   uint32_t id;
   char name[UTHREAD_NAME_SIZE];
   int32_t signalNestCount; /* above 0 while the thread runs a signal handler (atomic) */
} UThreadBaseData;

/* Called when a thread without a record asks for it; installs one. */
typedef void (*UThreadBaseNoIDFunc)(void);
/* Called with a thread's record when the record is destroyed. */
typedef void (*UThreadBaseFreeIDFunc)(UThreadBaseData *data);

uint32_t UThread_CurID(void);
const char *UThread_CurName(void);

bool UThreadBase_InitWithTLS(UThreadBaseData *data);
void UThreadBase_ForgetSelf(void);
void UThreadBase_SetName(const char *name);
void UThreadBase_SetNoIDFunc(UThreadBaseNoIDFunc noIDFunc, UThreadBaseFreeIDFunc freeIDFunc);
bool UThreadBase_IsInSignal(void);
void UThreadBase_SetIsInSignal(uint32_t tid, bool isInSignal);
int UThreadBase_SigMask(int how, const sigset_t *newMask, sigset_t *oldMask);

LMR_BASE_END_C

#endif
