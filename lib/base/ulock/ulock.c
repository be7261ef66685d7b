/*
 * User-level locks: recursive, exclusive and read-write locks, condition
 * variables, the list of live locks and the per-lock report.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "ulock/ulock.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#include <time.h>

#include "hashtable/hashtable.h"
#include "log/log.h"
#include "panic/panic.h"
#include "str/str.h"
#include "uthread/uthread.h"
#include "misc/misc.h"

/* Builds recursive, exclusive and read-write locks and condition variables on POSIX threads, with
   checks that end the process on misuse. The lock types begin with a ULockHeader, through which
   dumps, ranks and the list of live locks treat them alike. Recursive and exclusive locks put a
   NativeRecLock behind it, read-write locks a POSIX rwlock and a table of per-thread states.
   ULock_PerLockData walks the list of locks, and statistics text goes to the output that
   ULock_SetStatsFunc must have set before. Once ULock_SetInPanic has run, several misuse checks
   are passed over. */
#define ULOCK_NO_OWNER ((uintptr_t)-1)

typedef struct ULockHeader ULockHeader;
typedef void (*ULockDumpFn)(ULockHeader *header);
typedef void (*ULockStatsActionFn)(ULockHeader *header);

/* Must stay the first member of each lock struct, because the dump functions and ULock_GetLockRank
   cast between header and lock. prev and next form a ring; both NULL means that the lock is not on
   the list. */
struct ULockHeader {
   /* The kind from bit 28 up and the process cookie in the low 28 bits; set to 0 when the lock is
      destroyed. */
   uint32_t signature;
   char *name;
   /* Stored, printed and returned on request; the acquire functions here do not compare ranks. */
   uint32_t rank;
   uint32_t serialNumber;
   ULockDumpFn dumpFunc;
   /* Run by ULock_PerLockData when not NULL, while it holds the list lock. */
   ULockStatsActionFn statsAction;
   ULockHeader *prev;
   ULockHeader *next;
};

/* A POSIX mutex with an owner and a count, so that its owner may re-enter.
 * Owner and count are written only by the thread holding the mutex; the
 * fast path reads them without it (relaxed), which is safe because only the
 * owner itself can have set the owner to its own identity. */
typedef struct NativeRecLock {
   pthread_mutex_t mutex;
   /* Nesting depth, 0 when free. NativeAcquire and NativeRelease touch the mutex only on the steps
      between 0 and 1. */
   atomic_int count;
   atomic_uintptr_t owner;
} NativeRecLock;

/* Has one of two backings, fixed at creation. With externalLock NULL the native lock is used;
   otherwise calls go to the functions in ulockExt and the native mutex stays uninitialised. */
struct ULockRecLock {
   ULockHeader header;
   NativeRecLock lock;
   void *acquireStats;
   void *heldStats;
   /* Starts at 1 for the creator; the lock is freed when ULockCondDestroyRecLock takes it to 0. */
   atomic_uint refCount;
   void *externalLock;
};

/* Carries no reference count, so no thread may still be using the lock when it is destroyed. The
   owner can nest acquires here as well. */
struct ULockExclLock {
   ULockHeader header;
   NativeRecLock lock;
   void *acquireStats;
   void *heldStats;
};

/* One record per thread and lock, kept in threadTable after a release and reused by the thread's
   next acquire. */
typedef struct ULockRWThreadState {
   atomic_int state; /* 0 not held, 1 held for reading, 2 held for writing */
} ULockRWThreadState;

/* useNative is decided once, at creation. If the POSIX rwlock cannot be made, fallback serves
   readers and writers alike, and readers then exclude one another. */
struct ULockRWLock {
   ULockHeader header;
   bool useNative;
   pthread_rwlock_t nativeLock;
   NativeRecLock fallback;
   atomic_int holderCount;
   HashTable *threadTable;
   void *acquireStats;
   void *heldStats;
};

/* Tied at creation to one lock; waiting with another one panics. ownerLock is read for messages,
   so the lock must outlive the condition variable. */
struct ULockCondVar {
   uint32_t signature;
   ULockHeader *ownerLock;
   pthread_mutex_t *mutex;
   atomic_int waiters;
   pthread_cond_t cond;
};

static atomic_uint ulockSerial = 1;
static atomic_uint ulockCookie;
static atomic_bool ulockInPanic;

/* Made on first use by ULockList; guards ulockListHead, the ring pointers and
   ulockHighestReported. */
static NativeRecLock *_Atomic ulockListLock;
static ULockHeader *ulockListHead;
static uint32_t ulockHighestReported;

/* Filled once by ULock_SetExternalLockFunctions. Lock calls read it without ulockExtMutex, which
   works because ULock_BindExternalRecLock gives out no lock until the functions are there, and
   they do not change afterwards. */
static struct {
   void *word1;
   void *word2;
   ULockExtAcquireFn acquire;
   ULockExtReleaseFn release;
   ULockExtTryAcquireFn tryAcquire;
   ULockExtIsHeldFn isHeld;
} ulockExt;
static pthread_mutex_t ulockExtMutex = PTHREAD_MUTEX_INITIALIZER;

/* Not guarded by a lock: ULock_SetStatsFunc must not run while another thread reports. */
static struct {
   void *context;
   ULockStatsOutputFn output;
   char *buffer;
   uint32_t bufferSize;
} ulockStats;

/* ---------------------------------------------------------------------- */
/* Native recursive locks                                                  */

static bool
NativeInit(NativeRecLock *lock)
{
   /* The mutex is a default one. Re-entry is handled by count, which keeps the owner from locking
      it twice. */
   if (pthread_mutex_init(&lock->mutex, NULL) != 0) {
      return false;
   }
   atomic_init(&lock->count, 0);
   atomic_init(&lock->owner, ULOCK_NO_OWNER);
   return true;
}

/* The calling thread's identity as an owner: the address of a thread-local
 * byte, which costs no call (pthread_self is one). */
static _Thread_local char ulockSelfMarker __attribute__((tls_model("initial-exec")));

/* Differs among living threads, but an address can come back after a thread has ended, so an owner
   value left behind could match a stranger. */
static inline uintptr_t
NativeSelf(void)
{
   return (uintptr_t)&ulockSelfMarker;
}

static inline bool
NativeIsOwner(NativeRecLock *lock)
{
   return atomic_load_explicit(&lock->count, memory_order_relaxed) > 0 &&
          atomic_load_explicit(&lock->owner, memory_order_relaxed) == NativeSelf();
}

/* Call with the mutex held. The owner is written at the first level only; deeper levels just raise
   the count. */
static inline void
NativeTakeCount(NativeRecLock *lock)
{
   int count = atomic_load_explicit(&lock->count, memory_order_relaxed);
   if (count == 0) {
      atomic_store_explicit(&lock->owner, NativeSelf(), memory_order_relaxed);
   }
   atomic_store_explicit(&lock->count, count + 1, memory_order_relaxed);
}

static inline void
NativeAcquire(NativeRecLock *lock)
{
   /* Waiting at once behaves as trying first and then waiting, and costs one
    * atomic operation less. */
   if (!NativeIsOwner(lock)) {
      pthread_mutex_lock(&lock->mutex);
   }
   NativeTakeCount(lock);
}

/* For the owner this succeeds at once, and that success needs a release of its own. */
static inline bool
NativeTryAcquire(NativeRecLock *lock)
{
   if (!NativeIsOwner(lock) && pthread_mutex_trylock(&lock->mutex) != 0) {
      return false;
   }
   NativeTakeCount(lock);
   return true;
}

/* From 2 the count falls to 1 and the mutex stays locked; from 1 the owner is cleared and then the
   mutex unlocked. Clearing after the unlock could wipe out the identity of the next owner. */
static inline void
NativeRelease(NativeRecLock *lock)
{
   int count = atomic_load_explicit(&lock->count, memory_order_relaxed);
   atomic_store_explicit(&lock->count, count - 1, memory_order_relaxed);
   if (count == 1) {
      atomic_store_explicit(&lock->owner, ULOCK_NO_OWNER, memory_order_relaxed);
      pthread_mutex_unlock(&lock->mutex);
   }
}

/* ---------------------------------------------------------------------- */
/* Headers, signatures and the list of live locks                          */

static uint32_t
ULockSignature(uint32_t kind)
{
   /* The cookie is drawn from the clock on first use and then shared by the whole process, so
      later signatures carry the same low 28 bits. */
   unsigned cookie = atomic_load(&ulockCookie);
   if (cookie == 0) {
      unsigned now = (unsigned)time(NULL);
      if (now == 0) {
         /* 0 means that there is no cookie yet, so it cannot serve as one. */
         now = 1;
      }
      unsigned expected = 0;
      if (!atomic_compare_exchange_strong(&ulockCookie, &expected, now)) {
         /* Another thread was first; the failed exchange has put its cookie in expected. */
         now = expected;
      }
      cookie = now;
   }
   return (kind << 28) | (cookie & 0x0FFFFFFFu);
}

/* Returns the one list lock, creating it when needed. Two threads may both build one: the exchange
   lets a single one in, and the loser throws its own away and uses the winner's. NULL means that
   memory or the mutex could not be had. */
static NativeRecLock *
ULockList(void)
{
   NativeRecLock *lock = atomic_load(&ulockListLock);
   if (lock != NULL) {
      return lock;
   }
   lock = malloc(sizeof *lock);
   if (lock == NULL) {
      return NULL;
   }
   if (!NativeInit(lock)) {
      free(lock);
      return NULL;
   }
   NativeRecLock *expected = NULL;
   if (!atomic_compare_exchange_strong(&ulockListLock, &expected, lock)) {
      pthread_mutex_destroy(&lock->mutex);
      free(lock);
      return expected;
   }
   return lock;
}

/* Appends at the tail, which in the ring is the head's prev. Without a list lock the header stays
   unlisted, which ULockListRemove tolerates. */
static void
ULockListAdd(ULockHeader *header)
{
   NativeRecLock *list = ULockList();
   if (list == NULL) {
      return;
   }
   NativeAcquire(list);
   if (ulockListHead == NULL) {
      header->next = header->prev = header;
      ulockListHead = header;
   } else {
      ULockHeader *last = ulockListHead->prev;
      header->next = ulockListHead;
      header->prev = last;
      last->next = header;
      ulockListHead->prev = header;
   }
   NativeRelease(list);
}

static void
ULockListRemove(ULockHeader *header)
{
   NativeRecLock *list = atomic_load(&ulockListLock);
   if (list == NULL) {
      return;
   }
   NativeAcquire(list);
   if (header->next == NULL) {
      /* Never listed. */
   } else if (header->next == header) {
      ulockListHead = NULL;
   } else {
      header->prev->next = header->next;
      header->next->prev = header->prev;
      if (ulockListHead == header) {
         /* The head has to move on, or the list would start at a lock about to be freed. */
         ulockListHead = header->next;
      }
   }
   header->next = header->prev = NULL;
   NativeRelease(list);
}

/* Copies name, or builds one from defaultFmt and the caller's address when name is NULL, so
   defaultFmt may be NULL only if a name is given. Putting the header on the list is a separate
   step, which bound external locks leave out. */
static bool
ULockInitHeader(ULockHeader *header, uint32_t kind, const char *name, const char *defaultFmt,
                void *caller, uint32_t rank, ULockDumpFn dump)
{
   header->signature = ULockSignature(kind);
   if (name != NULL) {
      header->name = Util_StrdupOrPanic(name);
   } else {
      header->name = Str_AsprintfOrPanic(NULL, defaultFmt, caller);
   }
   header->rank = rank;
   header->serialNumber = atomic_fetch_add(&ulockSerial, 1);
   header->dumpFunc = dump;
   header->statsAction = NULL;
   header->prev = header->next = NULL;
   return true;
}

static void
ULockFreeHeader(ULockHeader *header)
{
   header->signature = 0;
   free(header->name);
   header->name = NULL;
}

/* Print the lock, then end the process with the message. */
static void
ULockDumpAndPanic(ULockHeader *header, const char *fmt, ...)
{
   char msg[512];
   va_list args;

   if (header->dumpFunc != NULL) {
      header->dumpFunc(header);
   }
   va_start(args, fmt);
   Str_Vsnprintf(msg, sizeof msg, fmt, args);
   va_end(args);
   Panic("%s", msg);
}

/* ---------------------------------------------------------------------- */
/* Dumps                                                                   */

static void
ULockDumpRec(ULockHeader *header)
{
   ULockRecLock *lock = (ULockRecLock *)header;
   Warning("%s: Recursive lock @ %p\n", "ULockDumpRecLock", (void *)lock);
   Warning("\tsignature 0x%X\n", header->signature);
   Warning("\tname %s\n", header->name);
   Warning("\trank 0x%X\n", header->rank);
   Warning("\tserial number %u\n", header->serialNumber);
   Warning("\treference count %u\n", atomic_load(&lock->refCount));
   /* For an external lock the native count and owner are not kept up, so its handle is printed
      instead. */
   if (lock->externalLock != NULL) {
      Warning("\texternal lock %p\n", lock->externalLock);
   } else {
      Warning("\tlock count %d\n", atomic_load(&lock->lock.count));
      Warning("\taddress of owner data %p\n", (void *)&lock->lock.owner);
   }
}

static void
ULockDumpExcl(ULockHeader *header)
{
   ULockExclLock *lock = (ULockExclLock *)header;
   Warning("%s: Exclusive lock @ %p\n", "ULockDumpExclLock", (void *)lock);
   Warning("\tsignature 0x%X\n", header->signature);
   Warning("\tname %s\n", header->name);
   Warning("\trank 0x%X\n", header->rank);
   Warning("\tserial number %u\n", header->serialNumber);
   Warning("\tlock count %d\n", atomic_load(&lock->lock.count));
   Warning("\taddress of owner data %p\n", (void *)&lock->lock.owner);
}

static void
ULockDumpRW(ULockHeader *header)
{
   ULockRWLock *lock = (ULockRWLock *)header;
   Warning("%s: Read-write lock @ 0x%p\n", "ULockDumpRWLock", (void *)lock);
   Warning("\tsignature 0x%X\n", header->signature);
   Warning("\tname %s\n", header->name);
   Warning("\trank 0x%X\n", header->rank);
   Warning("\tserial number %u\n", header->serialNumber);
   if (lock->useNative) {
      Warning("\taddress of native lock 0x%p\n", (void *)&lock->nativeLock);
   } else {
      Warning("\tcount %d\n", atomic_load(&lock->fallback.count));
   }
   Warning("\tholderCount %d\n", atomic_load(&lock->holderCount));
}

/* ---------------------------------------------------------------------- */
/* Recursive locks                                                         */

static ULockRecLock *
ULockCreateRec(const char *name, uint32_t rank, void *caller)
{
   /* Zeroed memory leaves externalLock NULL, which selects the native mutex. Listing comes last,
      so ULock_PerLockData cannot meet a half-built header. */
   ULockRecLock *lock = Util_CallocOrPanic(1, sizeof *lock);
   if (!NativeInit(&lock->lock)) {
      free(lock);
      return NULL;
   }
   ULockInitHeader(&lock->header, ULOCK_KIND_REC, name, "R-%p", caller, rank, ULockDumpRec);
   atomic_init(&lock->refCount, 1);
   ULockListAdd(&lock->header);
   return lock;
}

ULockRecLock *
ULock_CreateRecLock(const char *name, uint32_t rank)
{
   /* Lock statistics are off in this system: the same lock as without. */
   return ULockCreateRec(name, rank, __builtin_return_address(0));
}

/* The return address is taken here and passed down, so a default name shows who asked for the lock
   and not a helper in between. */
ULockRecLock *
ULock_CreateRecLockNoStats(const char *name, uint32_t rank)
{
   return ULockCreateRec(name, rank, __builtin_return_address(0));
}

/* Drops one reference; the last one destroys the lock. */
static void
ULockCondDestroyRecLock(ULockRecLock *lock)
{
   /* atomic_fetch_sub returns the old count: 1 means that this was the last reference, more means
      that others remain. */
   if (atomic_fetch_sub(&lock->refCount, 1) != 1) {
      return;
   }
   if (lock->externalLock == NULL) {
      if (atomic_load(&lock->lock.count) > 0 && !ULock_InPanic()) {
         /* Keep the lock alive for the dump. */
         atomic_store(&lock->refCount, 1);
         ULockDumpAndPanic(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                           "ULockCondDestroyRecLock");
      }
      /* Only a native lock has an initialised mutex and a place on the list. It leaves the list
         before its name is freed, because ULock_PerLockData prints the names of listed locks. */
      pthread_mutex_destroy(&lock->lock.mutex);
      ULockListRemove(&lock->header);
   }
   ULockFreeHeader(&lock->header);
   free(lock);
}

void
ULock_DestroyRecLock(ULockRecLock *lock)
{
   if (lock != NULL) {
      ULockCondDestroyRecLock(lock);
   }
}

/* A temporary reference for the length of a call. ULockRecExit drops it and panics if it was the
   last one, which means that the lock was given up meanwhile; neither of the two frees the lock. */
static inline void
ULockRecEnter(ULockRecLock *lock)
{
   atomic_fetch_add_explicit(&lock->refCount, 1, memory_order_relaxed);
}

static inline void
ULockRecExit(ULockRecLock *lock, const char *fn)
{
   if (atomic_fetch_sub_explicit(&lock->refCount, 1, memory_order_acq_rel) == 1) {
      Panic("%s: Zero reference count upon exit\n", fn);
   }
}

/* Each reference taken here is given back with ULock_DecRefRecLock, and the last one to go frees
   the lock. */
void
ULock_IncRefRecLock(ULockRecLock *lock)
{
   atomic_fetch_add(&lock->refCount, 1);
}

void
ULock_DecRefRecLock(ULockRecLock *lock)
{
   ULockCondDestroyRecLock(lock);
}

/*
 * The acquire/release pair is on the path of every log line, so it changes
 * no reference count: a reference only matters to a caller that uses a lock
 * another thread may destroy at the same moment, which is a fault of that
 * caller either way. Whoever keeps a lock takes a reference of its own
 * (ULock_IncRefRecLock); the check at the end still reports a lock whose last
 * reference went while the call ran.
 */
void
ULock_AcquireRecLock(ULockRecLock *lock)
{
   /* The external path, unlike the native one, does hold a temporary reference while the callback
      runs. */
   if (lock->externalLock != NULL) {
      ULockRecEnter(lock);
      ulockExt.acquire(lock->externalLock);
      ULockRecExit(lock, "ULock_AcquireRecLock");
      return;
   }
   NativeAcquire(&lock->lock);
   if (atomic_load_explicit(&lock->refCount, memory_order_relaxed) == 0) {
      Panic("%s: Zero reference count upon exit\n", "ULock_AcquireRecLock");
   }
}

void
ULock_ReleaseRecLock(ULockRecLock *lock)
{
   if (lock->externalLock != NULL) {
      ULockRecEnter(lock);
      ulockExt.release(lock->externalLock);
      /* A release that drops the last reference destroys the lock. */
      ULockCondDestroyRecLock(lock);
      return;
   }
   /* A mutex may be unlocked only by its holder, so ownership is checked first. Nested acquires
      need as many releases. */
   if (!NativeIsOwner(&lock->lock) && !ULock_InPanic()) {
      ULockDumpAndPanic(&lock->header, "%s: Release of an unacquired recursive lock\n",
                        "ULock_ReleaseRecLock");
   }
   NativeRelease(&lock->lock);
   if (atomic_load_explicit(&lock->refCount, memory_order_relaxed) == 0) {
      Panic("%s: Zero reference count upon exit\n", "ULock_ReleaseRecLock");
   }
}

/* Does not wait on a native lock; for an external one that depends on its tryAcquire function. */
bool
ULock_TryAcquireRecLock(ULockRecLock *lock)
{
   bool got;
   ULockRecEnter(lock);
   if (lock->externalLock != NULL) {
      got = ulockExt.tryAcquire(lock->externalLock);
   } else {
      got = NativeTryAcquire(&lock->lock);
   }
   ULockRecExit(lock, "ULock_TryAcquireRecLock");
   return got;
}

/* Answers for the calling thread only: false may mean free or held by another thread. */
bool
ULock_IsCurThreadHoldingRecLock(ULockRecLock *lock)
{
   bool held;
   ULockRecEnter(lock);
   if (lock->externalLock != NULL) {
      held = ulockExt.isHeld(lock->externalLock);
   } else {
      held = NativeIsOwner(&lock->lock);
   }
   ULockRecExit(lock, "ULock_IsCurThreadHoldingRecLock");
   return held;
}

void
ULock_DumpRecLock(ULockRecLock *lock)
{
   ULockRecEnter(lock);
   ULockDumpRec(&lock->header);
   ULockRecExit(lock, "ULock_DumpRecLock");
}

bool
ULock_ControlRecLock(ULockRecLock *lock, const char *command, ...)
{
   (void)lock;
   (void)command;
   /* No command is handled here, so the answer is false whatever is asked. */
   return false;
}

/* ---------------------------------------------------------------------- */
/* Exclusive locks                                                         */

ULockExclLock *
ULock_CreateExclLock(const char *name, uint32_t rank)
{
   ULockExclLock *lock = Util_CallocOrPanic(1, sizeof *lock);
   if (!NativeInit(&lock->lock)) {
      free(lock);
      return NULL;
   }
   ULockInitHeader(&lock->header, ULOCK_KIND_EXCL, name, "X-%p", __builtin_return_address(0),
                   rank, ULockDumpExcl);
   ULockListAdd(&lock->header);
   return lock;
}

/* NULL is accepted. Destroying a held lock dumps it and panics, unless a panic is already under
   way. */
void
ULock_DestroyExclLock(ULockExclLock *lock)
{
   if (lock == NULL) {
      return;
   }
   if (atomic_load(&lock->lock.count) > 0 && !ULock_InPanic()) {
      ULockDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                        "ULock_DestroyExclLock");
   }
   ULockFreeHeader(&lock->header);
   pthread_mutex_destroy(&lock->lock.mutex);
   ULockListRemove(&lock->header);
   free(lock);
}

void
ULock_AcquireExclLock(ULockExclLock *lock)
{
   NativeAcquire(&lock->lock);
}

void
ULock_ReleaseExclLock(ULockExclLock *lock)
{
   if (!NativeIsOwner(&lock->lock) && !ULock_InPanic()) {
      ULockDumpAndPanic(&lock->header, "%s: Release of an unacquired exclusive lock\n",
                        "ULock_ReleaseExclLock");
   }
   NativeRelease(&lock->lock);
}

bool
ULock_TryAcquireExclLock(ULockExclLock *lock)
{
   return NativeTryAcquire(&lock->lock);
}

bool
ULock_IsCurThreadHoldingExclLock(ULockExclLock *lock)
{
   return NativeIsOwner(&lock->lock);
}

bool
ULock_ControlExclLock(ULockExclLock *lock, const char *command, ...)
{
   (void)lock;
   (void)command;
   return false;
}

/* ---------------------------------------------------------------------- */
/* Read-write locks                                                        */

ULockRWLock *
ULock_CreateRWLock(const char *name, uint32_t rank)
{
   ULockRWLock *lock = Util_CallocOrPanic(1, sizeof *lock);
   /* The fallback is prepared whether or not it will be used, so destroying the lock can tear it
      down without asking. */
   if (!NativeInit(&lock->fallback)) {
      free(lock);
      return NULL;
   }
   lock->useNative = pthread_rwlock_init(&lock->nativeLock, NULL) == 0;
   atomic_init(&lock->holderCount, 0);
   /* Per-thread state by thread identifier: integer keys, atomic. */
   lock->threadTable = HashTable_Alloc(256, HASH_INT_KEY | HASH_FLAG_ATOMIC, free);
   ULockInitHeader(&lock->header, ULOCK_KIND_RW, name, "RW-%p", __builtin_return_address(0),
                   rank, ULockDumpRW);
   ULockListAdd(&lock->header);
   return lock;
}

/* Requires that no thread holds the lock; holderCount answers this for both backings without a
   look at the thread records. */
void
ULock_DestroyRWLock(ULockRWLock *lock)
{
   if (lock == NULL) {
      return;
   }
   if (atomic_load(&lock->holderCount) != 0 && !ULock_InPanic()) {
      ULockDumpAndPanic(&lock->header, "%s: Destroy on an acquired read-write lock\n",
                        "ULock_DestroyRWLock");
   }
   if (lock->useNative) {
      int err = pthread_rwlock_destroy(&lock->nativeLock);
      if (err != 0 && !ULock_InPanic()) {
         ULockDumpAndPanic(&lock->header, "%s: Internal error (%d)\n", "ULock_DestroyRWLock", err);
      }
   }
   lock->header.signature = 0;
   pthread_mutex_destroy(&lock->fallback.mutex);
   ULockListRemove(&lock->header);
   HashTable_Destroy(lock->threadTable);
   ULockFreeHeader(&lock->header);
   free(lock);
}

/* Finds the calling thread's record. With create false, NULL means that this thread has not
   acquired the lock before; with create true a zeroed record is added. */
static ULockRWThreadState *
ULockRWState(ULockRWLock *lock, bool create)
{
   const void *key = (const void *)(uintptr_t)UThread_CurID();
   void *value = NULL;

   if (HashTable_Find(lock->threadTable, key, &value)) {
      return value;
   }
   if (!create) {
      return NULL;
   }
   ULockRWThreadState *made = Util_CallocOrPanic(1, sizeof *made);
   /* HashTable_FindOrAdd hands back the record to use; if that is not the new one, the new one is
      surplus and freed. */
   ULockRWThreadState *have = HashTable_FindOrAdd(lock->threadTable, key, made);
   if (have != made) {
      free(made);
   }
   return have;
}

static const char *
ULockRWModeName(int state)
{
   return state == 2 ? "Write" : "Read";
}

/* A thread may hold the lock once, in one mode. A second acquire, even read after read, panics,
   where waiting could block the thread on itself. The order is check, lock, then record. */
static void
ULockRWAcquire(ULockRWLock *lock, bool forWrite)
{
   ULockRWThreadState *state = ULockRWState(lock, true);
   int held = atomic_load_explicit(&state->state, memory_order_relaxed);

   if (held != 0 && !ULock_InPanic()) {
      ULockDumpAndPanic(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n", "ULockAcquisition",
                        forWrite ? "Write" : "Read", ULockRWModeName(held));
   }

   if (lock->useNative) {
      int err = forWrite ? pthread_rwlock_trywrlock(&lock->nativeLock)
                         : pthread_rwlock_tryrdlock(&lock->nativeLock);
      /* EBUSY only says that the lock is taken at the moment, so the blocking call follows; other
         errors are fatal. */
      if (err == EBUSY) {
         err = forWrite ? pthread_rwlock_wrlock(&lock->nativeLock)
                        : pthread_rwlock_rdlock(&lock->nativeLock);
      }
      if (err != 0) {
         ULockDumpAndPanic(&lock->header, "%s: Error %d\n", "ULockAcquisition", err);
      }
   } else {
      NativeAcquire(&lock->fallback);
   }

   /* Recorded after the lock is really held, so a thread still waiting does not count as a holder. */
   atomic_fetch_add(&lock->holderCount, 1);
   atomic_store_explicit(&state->state, forWrite ? 2 : 1, memory_order_relaxed);
}

void
ULock_AcquireForRead(ULockRWLock *lock)
{
   ULockRWAcquire(lock, false);
}

void
ULock_AcquireForWrite(ULockRWLock *lock)
{
   ULockRWAcquire(lock, true);
}

void
ULock_ReleaseRWLock(ULockRWLock *lock)
{
   ULockRWThreadState *state = ULockRWState(lock, false);

   if (state == NULL || atomic_load_explicit(&state->state, memory_order_relaxed) == 0) {
      ULockDumpAndPanic(&lock->header, "%s: Release of an unacquired read-write lock\n",
                        "ULock_ReleaseRWLock");
      return;
   }
   /* Count and state are cleared while the lock is still held. After the unlock another thread may
      take, release and destroy the lock, and would otherwise find a stale holder. */
   atomic_fetch_sub(&lock->holderCount, 1);
   atomic_store_explicit(&state->state, 0, memory_order_relaxed);
   if (lock->useNative) {
      int err = pthread_rwlock_unlock(&lock->nativeLock);
      if (err != 0) {
         ULockDumpAndPanic(&lock->header, "%s: Internal error (%d)\n", "ULock_ReleaseRWLock", err);
      }
   } else {
      NativeRelease(&lock->fallback);
   }
}

/* Reads the calling thread's own record and creates none; a thread without a record holds nothing.
   Unknown query values panic. */
bool
ULock_IsCurThreadHoldingRWLock(ULockRWLock *lock, int query)
{
   ULockRWThreadState *state = ULockRWState(lock, false);
   int held = state == NULL ? 0 : atomic_load_explicit(&state->state, memory_order_relaxed);

   switch (query) {
   case ULOCK_RW_HOLDING_READ:
      return held == 1;
   case ULOCK_RW_HOLDING_WRITE:
      return held == 2;
   case ULOCK_RW_HOLDING_ANY:
      return held != 0;
   default:
      Panic("%s: unknown query type %d\n", "ULock_IsCurThreadHoldingRWLock", query);
      return false;
   }
}

bool
ULock_ControlRWLock(ULockRWLock *lock, const char *command, ...)
{
   (void)lock;
   (void)command;
   return false;
}

/* ---------------------------------------------------------------------- */
/* Singletons                                                              */

ULockRecLock *
ULock_CreateSingletonRecLock(ULockRecLock **slot, const char *name, uint32_t rank)
{
   /* The fast path once the slot is filled. The acquire load pairs with the releasing exchange
      below, so the lock's fields are seen complete. */
   ULockRecLock *lock = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   lock = ULockCreateRec(name, rank, __builtin_return_address(0));
   if (lock == NULL) {
      return NULL;
   }
   ULockRecLock *expected = NULL;
   /* If two threads build a lock at once, one exchange succeeds; the loser destroys its own lock
      and returns the one now in expected. */
   if (!__atomic_compare_exchange_n(slot, &expected, lock, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      ULock_DestroyRecLock(lock);
      return expected;
   }
   return lock;
}

/* The slot must start as NULL. Nothing here resets it when the lock is destroyed, so a destroyed
   singleton would still be handed out. */
ULockExclLock *
ULock_CreateSingletonExclLock(ULockExclLock **slot, const char *name, uint32_t rank)
{
   ULockExclLock *lock = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   lock = ULock_CreateExclLock(name, rank);
   if (lock == NULL) {
      return NULL;
   }
   ULockExclLock *expected = NULL;
   if (!__atomic_compare_exchange_n(slot, &expected, lock, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      ULock_DestroyExclLock(lock);
      return expected;
   }
   return lock;
}

/* A read-write lock that loses the exchange was never acquired, so it passes the checks in
   ULock_DestroyRWLock. */
ULockRWLock *
ULock_CreateSingletonRWLock(ULockRWLock **slot, const char *name, uint32_t rank)
{
   ULockRWLock *lock = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   lock = ULock_CreateRWLock(name, rank);
   if (lock == NULL) {
      return NULL;
   }
   ULockRWLock *expected = NULL;
   if (!__atomic_compare_exchange_n(slot, &expected, lock, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      ULock_DestroyRWLock(lock);
      return expected;
   }
   return lock;
}

/* ---------------------------------------------------------------------- */
/* Condition variables                                                     */

static ULockCondVar *
ULockCreateCondVar(ULockHeader *owner, pthread_mutex_t *mutex)
{
   ULockCondVar *cv = Util_CallocOrPanic(1, sizeof *cv);
   pthread_condattr_t attr;

   /* Timed waits are measured on the monotonic clock, so a change of the
    * wall clock neither cuts nor stretches them. */
   if (pthread_condattr_init(&attr) != 0) {
      free(cv);
      return NULL;
   }
   pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
   int err = pthread_cond_init(&cv->cond, &attr);
   pthread_condattr_destroy(&attr);
   if (err != 0) {
      free(cv);
      return NULL;
   }
   cv->signature = ULockSignature(ULOCK_KIND_CONDVAR);
   cv->ownerLock = owner;
   cv->mutex = mutex;
   atomic_init(&cv->waiters, 0);
   return cv;
}

/* Needs a lock with a mutex of its own; a lock from ULock_BindExternalRecLock has none that is
   initialised. */
ULockCondVar *
ULock_CreateCondVarRecLock(ULockRecLock *lock)
{
   return ULockCreateCondVar(&lock->header, &lock->lock.mutex);
}

ULockCondVar *
ULock_CreateCondVarExclLock(ULockExclLock *lock)
{
   return ULockCreateCondVar(&lock->header, &lock->lock.mutex);
}

/* Releases the lock completely, however deep it is nested, and restores the depth on waking: a
   thread with count 3 leaves 0 during the wait and goes on with 3. The caller cannot tell a
   time-out or a wake-up without a signal from a real one, and has to test its condition again. */
static void
ULockWaitCondVar(ULockHeader *header, NativeRecLock *native, ULockCondVar *cv, bool timed,
                 uint32_t msecs)
{
   int err;

   if (&native->mutex != cv->mutex) {
      Panic("%s: invalid use of lock %s with condVar (0x%p; %s)\n", "ULockWaitCondVar",
            header->name, (void *)cv, cv->ownerLock->name);
   }
   if (!NativeIsOwner(native)) {
      /* Waiting on a mutex this thread does not hold is undefined. */
      ULockDumpAndPanic(header, "%s: wait on unacquired lock %s with condVar (0x%p)\n",
                        "ULockWaitCondVar", header->name, (void *)cv);
   }

   atomic_fetch_add(&cv->waiters, 1);
   int saved = atomic_load_explicit(&native->count, memory_order_relaxed);
   /* Must happen before the wait, which gives up the mutex: the next thread to take it relies on
      count 0 to record itself as owner. */
   atomic_store_explicit(&native->count, 0, memory_order_relaxed);
   atomic_store_explicit(&native->owner, ULOCK_NO_OWNER, memory_order_relaxed);

   if (!timed) {
      err = pthread_cond_wait(&cv->cond, &native->mutex);
   } else {
      /* The deadline is an absolute time. At 10.7 s with msecs 1500 the sums are 11 s and
         1200000000 ns, carried over to 12 s and 200000000 ns, because tv_nsec has to stay below
         10^9. */
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += msecs / 1000;
      deadline.tv_nsec += (long)(msecs % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
         deadline.tv_sec++;
         deadline.tv_nsec -= 1000000000L;
      }
      err = pthread_cond_timedwait(&cv->cond, &native->mutex, &deadline);
   }

   /* The mutex is held again here, after a time-out too, so owner and count may be written. */
   int count = atomic_load_explicit(&native->count, memory_order_relaxed);
   if (count == 0) {
      atomic_store_explicit(&native->owner, NativeSelf(), memory_order_relaxed);
   }
   atomic_store_explicit(&native->count, count + saved, memory_order_relaxed);

   if (err != 0 && err != ETIMEDOUT) {
      Panic("%s: failure %d on condVar (0x%p; %s)\n", "ULockWaitInternal", err, (void *)cv,
            header->name);
   }
   atomic_fetch_sub(&cv->waiters, 1);
}

/* The temporary reference lasts for the whole wait; if the other references are gone when it ends,
   ULockRecExit panics. */
void
ULock_WaitCondVarRecLock(ULockRecLock *lock, ULockCondVar *condVar)
{
   ULockRecEnter(lock);
   ULockWaitCondVar(&lock->header, &lock->lock, condVar, false, 0);
   ULockRecExit(lock, "ULock_WaitCondVarRecLock");
}

void
ULock_TimedWaitCondVarRecLock(ULockRecLock *lock, ULockCondVar *condVar, uint32_t msecs)
{
   ULockRecEnter(lock);
   ULockWaitCondVar(&lock->header, &lock->lock, condVar, true, msecs);
   ULockRecExit(lock, "ULock_TimedWaitCondVarRecLock");
}

void
ULock_WaitCondVarExclLock(ULockExclLock *lock, ULockCondVar *condVar)
{
   ULockWaitCondVar(&lock->header, &lock->lock, condVar, false, 0);
}

void
ULock_TimedWaitCondVarExclLock(ULockExclLock *lock, ULockCondVar *condVar, uint32_t msecs)
{
   ULockWaitCondVar(&lock->header, &lock->lock, condVar, true, msecs);
}

/* Wakes at least one waiter if there is any; without waiters the signal is lost, not stored. */
void
ULock_SignalCondVar(ULockCondVar *condVar)
{
   int err = pthread_cond_signal(&condVar->cond);
   if (err != 0) {
      Panic("%s: failure %d on condVar (0x%p; %s) \n", "ULock_SignalCondVar", err,
            (void *)condVar, condVar->ownerLock->name);
   }
}

void
ULock_BroadcastCondVar(ULockCondVar *condVar)
{
   int err = pthread_cond_broadcast(&condVar->cond);
   if (err != 0) {
      Panic("%s: failure %d on condVar (0x%p; %s) \n", "ULock_BroadcastCondVar", err,
            (void *)condVar, condVar->ownerLock->name);
   }
}

/* A waiter counts until it has the mutex back, so destroying right after a broadcast can still
   panic; the waiters have to finish first. */
void
ULock_DestroyCondVar(ULockCondVar *condVar)
{
   if (condVar == NULL) {
      return;
   }
   if (atomic_load(&condVar->waiters) != 0) {
      Panic("%s: Attempted destroy on active condVar (0x%p; %s)\n", "ULock_DestroyCondVar",
            (void *)condVar, condVar->ownerLock->name);
   }
   condVar->signature = 0;
   pthread_cond_destroy(&condVar->cond);
   free(condVar);
}

/* ---------------------------------------------------------------------- */
/* Ranks, panic flag, external locks                                       */

uint32_t
ULock_GetLockRank(const void *lock)
{
   /* Works for the three lock types, which begin with a ULockHeader, and not for a ULockCondVar. */
   return ((const ULockHeader *)lock)->rank;
}

/* Nothing here clears the flag again. It keeps the checks guarded by ULock_InPanic from starting
   another panic. */
void
ULock_SetInPanic(void)
{
   atomic_store(&ulockInPanic, true);
}

bool
ULock_InPanic(void)
{
   return atomic_load_explicit(&ulockInPanic, memory_order_relaxed);
}

/* The first registration wins and later ones are ignored without notice. Registering only some of
   the functions also counts, and binding then returns NULL from there on. */
void
ULock_SetExternalLockFunctions(void *word1, void *word2, ULockExtAcquireFn acquire,
                               ULockExtReleaseFn release, ULockExtTryAcquireFn tryAcquire,
                               ULockExtIsHeldFn isHeld)
{
   pthread_mutex_lock(&ulockExtMutex);
   if (ulockExt.word1 == NULL && ulockExt.word2 == NULL && ulockExt.acquire == NULL &&
       ulockExt.release == NULL && ulockExt.tryAcquire == NULL && ulockExt.isHeld == NULL) {
      ulockExt.word1 = word1;
      ulockExt.word2 = word2;
      ulockExt.acquire = acquire;
      ulockExt.release = release;
      ulockExt.tryAcquire = tryAcquire;
      ulockExt.isHeld = isHeld;
   }
   pthread_mutex_unlock(&ulockExtMutex);
}

/* Wraps a foreign handle in a ULockRecLock so that the usual calls work on it. Each call makes a
   new wrapper, even for the same handle. Destroying the wrapper leaves the handle alone, and the
   wrapper is not put on the list of live locks. */
ULockRecLock *
ULock_BindExternalRecLock(void *handle, uint32_t rank)
{
   pthread_mutex_lock(&ulockExtMutex);
   bool ready = ulockExt.acquire != NULL && ulockExt.release != NULL &&
                ulockExt.tryAcquire != NULL && ulockExt.isHeld != NULL;
   pthread_mutex_unlock(&ulockExtMutex);
   if (!ready || handle == NULL) {
      return NULL;
   }

   ULockRecLock *lock = Util_CallocOrPanic(1, sizeof *lock);
   char name[32];
   Str_Sprintf(name, sizeof name, "MX_%p", handle);
   ULockInitHeader(&lock->header, ULOCK_KIND_REC, name, NULL, NULL, rank, ULockDumpRec);
   atomic_init(&lock->refCount, 1);
   atomic_init(&lock->lock.count, 0);
   atomic_init(&lock->lock.owner, ULOCK_NO_OWNER);
   lock->externalLock = handle;
   return lock;
}

void *
ULock_GetExternalLock(ULockRecLock *lock)
{
   return lock->externalLock;
}

/* ---------------------------------------------------------------------- */
/* Per-lock report                                                         */

void
ULock_SetStatsFunc(void *context, uint32_t bufferSize, ULockStatsOutputFn output)
{
   /* Size 0 leaves the buffer NULL, which turns histogram dumps off; a NULL output turns off the
      other reports too. */
   free(ulockStats.buffer);
   ulockStats.buffer = bufferSize > 0 ? Util_MallocOrPanic(bufferSize) : NULL;
   ulockStats.bufferSize = bufferSize;
   ulockStats.context = context;
   ulockStats.output = output;
}

static void
ULockStatsPrint(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   ulockStats.output(ulockStats.context, fmt, args);
   va_end(args);
}

/* Announces a listed lock when its serial number is above the mark left by the last report, and
   runs the statsAction of each lock that has one. */
void
ULock_PerLockData(void)
{
   NativeRecLock *list = atomic_load(&ulockListLock);
   if (ulockStats.output == NULL || list == NULL) {
      return;
   }
   /* Skips the report when another thread has the list lock. The mark is untouched, so the next
      report covers the same locks. */
   if (!NativeTryAcquire(list)) {
      return;
   }
   /* The new mark is collected aside, because serial numbers need not be in list order: with mark
      5 and serials 7, 6 on the list, raising the mark at 7 would lose 6. */
   uint32_t highest = ulockHighestReported;
   ULockHeader *header = ulockListHead;
   if (header != NULL) {
      do {
         if (header->serialNumber > ulockHighestReported) {
            ULockStatsPrint("ULock: n n=%s l=%d r=0x%x\n", header->name,
                            (int)header->serialNumber, header->rank);
            if (header->serialNumber > highest) {
               highest = header->serialNumber;
            }
         }
         if (header->statsAction != NULL) {
            header->statsAction(header);
         }
         header = header->next;
      } while (header != ulockListHead);
   }
   ulockHighestReported = highest;
   NativeRelease(list);
}

/* ---------------------------------------------------------------------- */
/* Statistics records                                                      */

static Bool
ULockStatsReady(void)
{
   return ulockStats.output != NULL;
}

/* min starts at the largest value so that the first sample replaces it. name is kept as a pointer
   and has to outlive the record. */
void
ULockBasicStats_Init(ULockBasicStats *stats, const char *name)
{
   memset(stats, 0, sizeof *stats);
   stats->name = name;
   stats->min = UINT64_MAX;
}

/* The squares are summed as double, since they could soon overflow 64 bits. Nothing is locked
   here, so threads sharing a record must take turns. */
void
ULockBasicStats_Sample(ULockBasicStats *stats, uint64 value)
{
   stats->count++;
   if (value < stats->min) {
      stats->min = value;
   }
   if (value > stats->max) {
      stats->max = value;
   }
   stats->total += value;
   stats->sumSquares += (double)value * (double)value;
}

/* Samples 2, 4 and 6: the squares sum to 56, the mean is 4, and (56 - 3 * 16) / 2 = 4 gives the
   result 2. Fewer than two samples give 0, as count - 1 is the divisor. */
uint64
ULockBasicStats_StdDev(const ULockBasicStats *stats)
{
   if (stats->count <= 1) {
      return 0;
   }
   double mean = (double)stats->total / (double)stats->count;
   double variance =
      (stats->sumSquares - (double)stats->count * mean * mean) / (double)(stats->count - 1);
   /* Rounding can push the variance of equal samples slightly below 0, which has no root, and
      starting the iteration at 0 would divide by zero. */
   if (variance <= 0) {
      return 0;
   }
   /* Newton's iteration for the square root. */
   double x = variance;
   for (;;) {
      double next = (variance / x + x) / 2;
      double diff = next > x ? next - x : x - next;
      x = next;
      if (diff <= 1e-10) {
         break;
      }
   }
   return (uint64)(x + 0.5);
}

/* The mean is cut to a whole number while the deviation is rounded: a total of 7 over 2 samples
   prints 3. */
void
ULockBasicStats_Dump(const ULockBasicStats *stats, uint32 serialNumber)
{
   if (stats->count == 0 || !ULockStatsReady()) {
      return;
   }
   ULockStatsPrint("ULock: e l=%u t=%s c=%llu min=%llu max=%llu mean=%llu sd=%llu\n", serialNumber,
                   stats->name, (unsigned long long)stats->count, (unsigned long long)stats->min,
                   (unsigned long long)stats->max,
                   (unsigned long long)(stats->total / stats->count),
                   (unsigned long long)ULockBasicStats_StdDev(stats));
}

void
ULockAcquisitionStats_Init(ULockAcquisitionStats *stats)
{
   memset(stats, 0, sizeof *stats);
   ULockBasicStats_Init(&stats->basic, "a");
}

/* duration counts as contention time for a failed attempt or a contended success. A failure of 5,
   a contended success of 7 and a free one of 1 give 3 attempts, 2 successes, success contention 7
   and total contention 12; only the 7 and the 1 reach basic. */
void
ULockAcquisitionStats_Sample(ULockAcquisitionStats *stats, Bool acquired, Bool contended,
                             uint64 duration)
{
   stats->attempts++;
   if (!acquired) {
      stats->totalContentionTime += duration;
      return;
   }
   stats->successes++;
   if (contended) {
      stats->contendedSuccesses++;
      stats->successContentionTime += duration;
      stats->totalContentionTime += duration;
   }
   ULockBasicStats_Sample(&stats->basic, duration);
}

void
ULockAcquisitionStats_Dump(const ULockAcquisitionStats *stats, uint32 serialNumber)
{
   if (stats->attempts == 0 || !ULockStatsReady()) {
      return;
   }
   if (stats->successes > 0) {
      ULockBasicStats_Dump(&stats->basic, serialNumber);
   }
   ULockStatsPrint("ULock: ce l=%u a=%llu s=%llu sc=%llu sct=%llu t=%llu\n", serialNumber,
                   (unsigned long long)stats->attempts, (unsigned long long)stats->successes,
                   (unsigned long long)stats->contendedSuccesses,
                   (unsigned long long)stats->successContentionTime,
                   (unsigned long long)stats->totalContentionTime);
}

/* tracking 0 switches the hot test off, UINT64_MAX calls each lock hot, and other values apply
   threshold. */
static struct {
   uint64 tracking;
   double threshold;
} ulockContention;

void
ULock_SetContentionRatio(uint64 tracking, double threshold)
{
   ulockContention.tracking = tracking;
   ulockContention.threshold = threshold;
}

/* The larger of two shares: contended among successes, and failed among attempts. With 3 attempts,
   2 successes and 1 of them contended these are 0.5 and 0.33, giving 0.5. A zero divisor makes its
   share 0. */
double
ULockAcquisitionStats_ContentionRatio(const ULockAcquisitionStats *stats)
{
   double contended = stats->successes == 0
                         ? 0
                         : (double)stats->contendedSuccesses / (double)stats->successes;
   double failed = stats->attempts == 0
                      ? 0
                      : (double)(stats->attempts - stats->successes) / (double)stats->attempts;
   return contended > failed ? contended : failed;
}

/* Also dumps the statistics when the threshold is reached, but not when tracking forces TRUE. */
Bool
ULockAcquisitionStats_IsHot(const ULockAcquisitionStats *stats, uint32 serialNumber)
{
   if (ulockContention.tracking == UINT64_MAX) {
      return TRUE;
   }
   if (ulockContention.tracking == 0) {
      return FALSE;
   }
   if (ULockAcquisitionStats_ContentionRatio(stats) >= ulockContention.threshold) {
      ULockAcquisitionStats_Dump(stats, serialNumber);
      return TRUE;
   }
   return FALSE;
}

/* 100 bins per power of ten: minValue 1000 and 3 decades give 300 bins up to 1000000. One bin is
   allocated even for 0 decades, which avoids a request for zero elements. typeName is kept as a
   pointer, not copied. */
ULockHistogram *
ULockHistogram_Create(const char *typeName, uint64 minValue, uint32 decades)
{
   ULockHistogram *h = Util_CallocOrPanic(1, sizeof *h);
   h->typeName = typeName;
   h->numBins = decades * 100;
   h->bins = Util_CallocOrPanic(h->numBins > 0 ? h->numBins : 1, sizeof *h->bins);
   h->minValue = minValue;
   h->maxValue = minValue;
   for (uint32 i = 0; i < decades; i++) {
      h->maxValue *= 10;
   }
   return h;
}

void
ULockHistogram_Destroy(ULockHistogram *histogram)
{
   if (histogram != NULL) {
      free(histogram->bins);
      free(histogram);
   }
}

/* With minValue 1000 a value of 2000 falls in bin 30, as 100 * log10(2) is 30.1. Smaller values go
   to bin 0, and those past the end go to the last bin. */
void
ULockHistogram_Sample(ULockHistogram *h, uint64 value, void *caller)
{
   uint32 bin = 0;
   /* minValue 0 would mean a division by zero, and numBins 0 would wrap numBins - 1; both leave
      bin at 0. */
   if (value >= h->minValue && h->minValue > 0 && h->numBins > 0) {
      double at = 100.0 * log10((double)value / (double)h->minValue);
      bin = at >= (double)(h->numBins - 1) ? h->numBins - 1 : (uint32)at;
   }
   if (h->numBins > 0) {
      h->bins[bin]++;
   }
   h->samples++;

   /* The longest sample per caller, ten callers at most: a known caller's
    * entry, else the smallest one, gives way to a longer sample. */
   int slot = -1;
   for (int i = 0; i < ULOCK_HISTOGRAM_CALLERS; i++) {
      if (h->callers[i].caller == caller && h->callers[i].value > 0) {
         slot = i;
         break;
      }
   }
   if (slot < 0) {
      /* An unused entry has value 0, so the search for the smallest finds it before a real one is
         displaced. */
      slot = 0;
      for (int i = 1; i < ULOCK_HISTOGRAM_CALLERS; i++) {
         if (h->callers[i].value < h->callers[slot].value) {
            slot = i;
         }
      }
   }
   if (value > h->callers[slot].value) {
      h->callers[slot].caller = caller;
      h->callers[slot].value = value;
   }
}

/* Appends a piece over the line end of the text so far; FALSE when the
 * piece does not fit with two bytes to spare. */
static Bool
ULockHistogramAppend(char *buf, size_t size, const char *fmt, ...)
{
   char piece[128];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(piece, sizeof piece, fmt, args);
   va_end(args);
   size_t len = strlen(buf);
   /* Writing over the old newline keeps the report on one line: "x\n" and " 30-2\n" become "x
      30-2\n". */
   size_t at = len > 0 && buf[len - 1] == '\n' ? len - 1 : len;
   size_t plen = strlen(piece);
   if (at + plen + 2 > size) {
      return FALSE;
   }
   memcpy(buf + at, piece, plen + 1);
   return TRUE;
}

/* Sends two lines, first the filled bins and then the longest samples by caller, both built in the
   shared buffer. The output function must be done with the first text when it returns, since the
   buffer is reused. When a piece does not fit, the rest of that line is left out. */
void
ULockHistogram_Dump(const ULockHistogram *h, uint32 serialNumber)
{
   if (h->samples == 0 || !ULockStatsReady() || ulockStats.buffer == NULL) {
      return;
   }
   char *buf = ulockStats.buffer;
   size_t size = ulockStats.bufferSize;

   buf[0] = '\0';
   ULockHistogramAppend(buf, size, "ULock: h l=%u t=%s min=%llu max=%llu\n", serialNumber,
                        h->typeName, (unsigned long long)h->minValue,
                        (unsigned long long)h->maxValue);
   for (uint32 i = 0; i < h->numBins; i++) {
      if (h->bins[i] != 0 &&
          !ULockHistogramAppend(buf, size, " %u-%llu\n", i, (unsigned long long)h->bins[i])) {
         break;
      }
   }
   ULockStatsPrint("%s", buf);

   buf[0] = '\0';
   ULockHistogramAppend(buf, size, "ULock: ht l=%u t=%s\n", serialNumber, h->typeName);
   for (int i = 0; i < ULOCK_HISTOGRAM_CALLERS; i++) {
      if (h->callers[i].value != 0 &&
          !ULockHistogramAppend(buf, size, " %p-%llu\n", h->callers[i].caller,
                                (unsigned long long)h->callers[i].value)) {
         break;
      }
   }
   ULockStatsPrint("%s", buf);
}
