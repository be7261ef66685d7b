/*
 * Thread identity: identifiers and names per thread in thread-local storage.
 *
 * A thread gets its record on its first question. Identifiers come from a
 * process-wide table (identifier -> thread handle, none once the thread has
 * ended) so that the lowest free identifier is reused before a new one is
 * taken from the counter.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "uthread/uthread.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hashtable/hashtable.h"
#include "log/log.h"
#include "panic/panic.h"
#include "str/str.h"
#include "misc/misc.h"


/* The key value that means "not created yet". */
#define UTHREAD_NO_KEY 512u
#define UTHREAD_FIRST_AUTO_ID 3u
#define UTHREAD_ID_LIMIT 0xFFFFFFF5u
#define UTHREAD_FALLBACK_SIZE 48

static void UThreadBaseAutoAssign(void);
static void UThreadBaseRelease(UThreadBaseData *data);
static void UThreadBaseDestructor(void *value);

static atomic_uint uthreadKey = UTHREAD_NO_KEY;
static atomic_int uthreadCount;
static HashTable *volatile uthreadIdTable;
static atomic_uint uthreadNextId = UTHREAD_FIRST_AUTO_ID;
static _Atomic(UThreadBaseNoIDFunc) uthreadNoIDFunc = UThreadBaseAutoAssign;
static _Atomic(UThreadBaseFreeIDFunc) uthreadFreeIDFunc = UThreadBaseRelease;
static atomic_bool uthreadMultiNoted;
static atomic_int uthreadNameLookups;

/* Each thread that gets the fallback name writes it into its own buffer. */
static _Thread_local char uthreadFallbackName[UTHREAD_FALLBACK_SIZE];
/* Signal nesting of a thread that has no record (a handler never makes one). */
static _Thread_local atomic_int uthreadSignalNestNoRecord;

static pthread_key_t
UThreadBaseKey(void)
{
   unsigned key = atomic_load_explicit(&uthreadKey, memory_order_acquire);
   if (key != UTHREAD_NO_KEY) {
      return (pthread_key_t)key;
   }

   pthread_key_t made;
   if (pthread_key_create(&made, UThreadBaseDestructor) != 0) {
      NOT_IMPLEMENTED();
   }
   /* Neither 0 nor the "not created" value may serve as the key. */
   while (made == 0 || made == UTHREAD_NO_KEY) {
      pthread_key_t other;
      if (pthread_key_create(&other, UThreadBaseDestructor) != 0) {
         NOT_IMPLEMENTED();
      }
      pthread_key_delete(made);
      made = other;
   }

   unsigned expected = UTHREAD_NO_KEY;
   if (!atomic_compare_exchange_strong(&uthreadKey, &expected, (unsigned)made)) {
      pthread_key_delete(made);
      return (pthread_key_t)expected;
   }
   return made;
}

/* Every signal blocked but the ones that report faults of this thread. */
static void
UThreadBaseBlockSignals(sigset_t *old)
{
   sigset_t mask;
   sigfillset(&mask);
   sigdelset(&mask, SIGILL);
   sigdelset(&mask, SIGABRT);
   sigdelset(&mask, SIGBUS);
   sigdelset(&mask, SIGSEGV);
   pthread_sigmask(SIG_BLOCK, &mask, old);
}

static void
UThreadBaseRestoreSignals(const sigset_t *old)
{
   pthread_sigmask(SIG_SETMASK, old, NULL);
}

static UThreadBaseData *
UThreadBaseGetData(void)
{
   pthread_key_t key = UThreadBaseKey();
   UThreadBaseData *data = pthread_getspecific(key);
   if (data != NULL) {
      return data;
   }

   sigset_t old;
   UThreadBaseBlockSignals(&old);
   data = pthread_getspecific(key);
   if (data == NULL) {
      UThreadBaseNoIDFunc noID = atomic_load(&uthreadNoIDFunc);
      if (noID != NULL) {
         noID();
      }
      data = pthread_getspecific(key);
   }
   UThreadBaseRestoreSignals(&old);
   return data;
}

static HashTable *
UThreadBaseIdTable(void)
{
   /* Integer keys, atomic value replacement. */
   return HashTable_AllocShared(&uthreadIdTable, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, NULL);
}

static void
UThreadBaseAutoAssign(void)
{
   HashTable *table = UThreadBaseIdTable();
   void *self = (void *)pthread_self();
   uint32_t id;

   UThreadBaseKey();

   /* An identifier whose thread has ended holds no handle: take the lowest. */
   for (id = 0; id < atomic_load(&uthreadNextId); id++) {
      if (HashTable_CompareAndSet(table, (const void *)(uintptr_t)id, NULL, self)) {
         goto have_id;
      }
   }

   id = atomic_fetch_add(&uthreadNextId, 1);
   if (id >= UTHREAD_ID_LIMIT) {
      NOT_IMPLEMENTED();
   }
   if (!HashTable_Add(table, (const void *)(uintptr_t)id, self)) {
      NOT_IMPLEMENTED();
   }

have_id:;
   UThreadBaseData *data = Util_CallocOrPanic(1, sizeof *data);
   data->id = id;
   Str_Sprintf(data->name, sizeof data->name, "uthread-%u", id);
   UThreadBase_InitWithTLS(data);

   if (atomic_load(&uthreadCount) >= 2 && !atomic_exchange(&uthreadMultiNoted, true)) {
      Log("UThreadBase detected multiple threads.\n");
   }
}

static void
UThreadBaseRelease(UThreadBaseData *data)
{
   HashTable *table = __atomic_load_n(&uthreadIdTable, __ATOMIC_ACQUIRE);
   if (table != NULL) {
      HashTable_Set(table, (const void *)(uintptr_t)data->id, NULL);
   }
   free(data);
}

static void
UThreadBaseDestructor(void *value)
{
   UThreadBaseData *data = value;
   UThreadBaseFreeIDFunc freeID = atomic_load(&uthreadFreeIDFunc);

   if (freeID != NULL) {
      /* The thread keeps a copy of its identity while its identifier is let
       * go, so that anything it logs on the way still carries its name. */
      pthread_key_t key = UThreadBaseKey();
      UThreadBaseData copy = *data;
      if (pthread_setspecific(key, &copy) != 0) {
         NOT_IMPLEMENTED();
      }
      freeID(data);
      if (pthread_setspecific(key, NULL) != 0) {
         NOT_IMPLEMENTED();
      }
   }
   atomic_fetch_sub(&uthreadCount, 1);
}

uint32_t
UThread_CurID(void)
{
   UThreadBaseData *data = UThreadBaseGetData();
   if (data == NULL) {
      NOT_IMPLEMENTED();
   }
   return data->id;
}

const char *
UThread_CurName(void)
{
   pthread_key_t key = UThreadBaseKey();
   UThreadBaseData *data = pthread_getspecific(key);
   if (data != NULL) {
      return data->name;
   }

   /* While any thread is making its record for a name (which may log, and
    * the log asks for the name), others without a record get a plain text;
    * so does a signal handler, which must not allocate one. */
   if (atomic_load(&uthreadNameLookups) > 0 || atomic_load(&uthreadSignalNestNoRecord) > 0) {
      Str_Sprintf(uthreadFallbackName, sizeof uthreadFallbackName, "host-%lu",
                  (unsigned long)pthread_self());
      return uthreadFallbackName;
   }

   atomic_fetch_add(&uthreadNameLookups, 1);
   data = UThreadBaseGetData();
   atomic_fetch_sub(&uthreadNameLookups, 1);
   if (data == NULL) {
      Str_Sprintf(uthreadFallbackName, sizeof uthreadFallbackName, "host-%lu",
                  (unsigned long)pthread_self());
      return uthreadFallbackName;
   }
   return data->name;
}

bool
UThreadBase_InitWithTLS(UThreadBaseData *data)
{
   pthread_key_t key = UThreadBaseKey();
   sigset_t old;

   UThreadBaseBlockSignals(&old);
   UThreadBaseData *have = pthread_getspecific(key);
   if (have != NULL) {
      UThreadBaseRestoreSignals(&old);
      Log("UThreadBase reinitialization, old: %d %s, new: %d %s.\n",
          (int)have->id, have->name, (int)data->id, data->name);
      return false;
   }
   if (pthread_setspecific(key, data) != 0) {
      NOT_IMPLEMENTED();
   }
   UThreadBaseRestoreSignals(&old);
   atomic_fetch_add(&uthreadCount, 1);
   return true;
}

void
UThreadBase_ForgetSelf(void)
{
   pthread_key_t key = UThreadBaseKey();
   UThreadBaseData *data = pthread_getspecific(key);
   if (data == NULL) {
      return;
   }
   if (pthread_setspecific(key, NULL) != 0) {
      NOT_IMPLEMENTED();
   }
   UThreadBaseDestructor(data);
}

void
UThreadBase_SetName(const char *name)
{
   UThreadBaseData *data = UThreadBaseGetData();
   if (data == NULL || name == NULL) {
      return;
   }
   size_t len = strlen(name);
   if (len > UTHREAD_NAME_SIZE - 1) {
      len = UTHREAD_NAME_SIZE - 1;
      /* Never leave half a UTF-8 character at the end. */
      size_t back = 0;
      while (back < 3 && len > 0 && ((unsigned char)name[len] & 0xC0) == 0x80) {
         len--;
         back++;
      }
   }
   memcpy(data->name, name, len);
   data->name[len] = '\0';
}

void
UThreadBase_SetNoIDFunc(UThreadBaseNoIDFunc noIDFunc, UThreadBaseFreeIDFunc freeIDFunc)
{
   atomic_store(&uthreadNoIDFunc, noIDFunc);
   atomic_store(&uthreadFreeIDFunc, freeIDFunc);
}

static atomic_int *
UThreadBaseSignalCount(void)
{
   /* Only a record that already exists is used: a signal handler must not
    * allocate one. */
   unsigned key = atomic_load_explicit(&uthreadKey, memory_order_acquire);
   if (key != UTHREAD_NO_KEY) {
      UThreadBaseData *data = pthread_getspecific((pthread_key_t)key);
      if (data != NULL) {
         return (atomic_int *)&data->signalNestCount;
      }
   }
   return &uthreadSignalNestNoRecord;
}

bool
UThreadBase_IsInSignal(void)
{
   if (atomic_load(&uthreadSignalNestNoRecord) != 0) {
      return true;
   }
   return atomic_load(UThreadBaseSignalCount()) != 0;
}

void
UThreadBase_SetIsInSignal(uint32_t tid, bool isInSignal)
{
   (void)tid;
   atomic_int *count = UThreadBaseSignalCount();
   if (isInSignal) {
      atomic_fetch_add(count, 1);
   } else if (atomic_load(&uthreadSignalNestNoRecord) > 0) {
      atomic_fetch_sub(&uthreadSignalNestNoRecord, 1);
   } else {
      atomic_fetch_sub(count, 1);
   }
}

int
UThreadBase_SigMask(int how, const sigset_t *newMask, sigset_t *oldMask)
{
   return pthread_sigmask(how, newMask, oldMask);
}
