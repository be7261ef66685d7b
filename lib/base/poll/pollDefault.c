/*
 * The default poll implementation: an event loop over poll(2) running
 * timers, descriptor callbacks and main-loop callbacks.
 *
 * One lock guards all state; it is released for poll(2) and around every
 * callback, so callbacks may add and remove callbacks (themselves included)
 * and other threads may do so while a loop waits. A pipe wakes a waiting
 * thread when the descriptor set or the earliest deadline changes, and a
 * changed descriptor set discards the results of a wait.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "poll/poll.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "panic/panic.h"
#include "ulock/ulock.h"
#include "uthread/uthread.h"
#include "misc/misc.h"


#define POLL_MAX_SLOTS 4095
#define POLL_LOOKAHEAD_US 2000
#define POLL_STUCK_LATE_US 1000000
#define POLL_STUCK_BUSY 11
#define POLL_STACK_BATCH 64

typedef struct PollEntry {
   struct PollEntry *next;
   int32_t refCount;
   PollClassSet classSet;
   uint32_t flags;
   bool onQueue;
   PollCallback function;
   void *clientData;
   int64_t deadline;
   ULockRecLock *lock;
   bool removed;
   uint32_t busyCount;
   int64_t info;
   PollEventType type;
   uint64_t lastPass; /* the loop pass in which a periodic timer last ran */
} PollEntry;

typedef struct PollFdSlot {
   PollEntry *reader;
   PollEntry *writer;
   int32_t fd;
   int32_t events;
} PollFdSlot;

typedef struct PollClassSlots {
   int32_t count;
   PollFdSlot slots[POLL_MAX_SLOTS];
} PollClassSlots;

typedef struct PollDefaultState {
   PollEntry *queues[4]; /* 1 timers (sorted by deadline), 2 devices, 3 main loop */
   PollEntry *freeList;
   bool fdSetChanged;
   int32_t threadsInPoll;
   bool wakeupPending;
   int32_t wakeupRead;
   int32_t wakeupWrite;
   ULockExclLock *lock;
   int32_t lockOwner;
   PollCallbackHook hookFunction;
   void *hookData;
   uint64_t passCounter;
   uint64_t fdGeneration; /* counts descriptor-set changes */
   PollClassSlots classes[POLL_NUM_CLASSES];
} PollDefaultState;

const PollHookRecord *PollDefaultTakeHook(void);

static PollDefaultState *_Atomic pollState;

/* A growable array of entries, on the stack while small. */
typedef struct PollBatch {
   PollEntry **items;
   size_t count;
   size_t capacity;
   PollEntry *inline_[POLL_STACK_BATCH];
} PollBatch;

static void
PollBatchInit(PollBatch *b)
{
   b->items = b->inline_;
   b->count = 0;
   b->capacity = POLL_STACK_BATCH;
}

static void
PollBatchPush(PollBatch *b, PollEntry *e)
{
   /* More callbacks ready at once than a class can hold is outside the design. */
   ASSERT(b->count < 2 * POLL_MAX_SLOTS);
   if (b->count == b->capacity) {
      size_t cap = b->capacity * 2;
      PollEntry **items = Util_MallocOrPanic(cap * sizeof *items);
      memcpy(items, b->items, b->count * sizeof *items);
      if (b->items != b->inline_) {
         free(b->items);
      }
      b->items = items;
      b->capacity = cap;
   }
   b->items[b->count++] = e;
}

static void
PollBatchFree(PollBatch *b)
{
   if (b->items != b->inline_) {
      free(b->items);
   }
}

/* ---------------------------------------------------------------------- */

static int64_t
PollNowUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static PollDefaultState *
PollLock(void)
{
   PollDefaultState *st = pollState;
   ASSERT(st != NULL);
   ULock_AcquireExclLock(st->lock);
   st->lockOwner = (int32_t)UThread_CurID();
   return st;
}

static void
PollUnlock(PollDefaultState *st)
{
   st->lockOwner = -1;
   ULock_ReleaseExclLock(st->lock);
}

static bool
PollClassSetEqual(PollClassSet a, PollClassSet b)
{
   return a.bits[0] == b.bits[0] && a.bits[1] == b.bits[1] && a.bits[2] == b.bits[2] &&
          a.bits[3] == b.bits[3];
}

static PollFdSlot *
PollFindSlot(PollClassSlots *cls, int fd)
{
   for (int32_t i = 0; i < cls->count; i++) {
      if (cls->slots[i].fd == fd) {
         return &cls->slots[i];
      }
   }
   return NULL;
}

static void
PollWakeup(PollDefaultState *st)
{
   if (st->threadsInPoll > 0 && !st->wakeupPending) {
      char byte = 0;
      ssize_t n = write(st->wakeupWrite, &byte, 1);
      (void)n;
      st->wakeupPending = true;
   }
}

static void
PollFreeEntry(PollDefaultState *st, PollEntry *e)
{
   memset(e, 0, sizeof *e);
   e->next = st->freeList;
   st->freeList = e;
}

static void
PollDropRef(PollDefaultState *st, PollEntry *e)
{
   ASSERT(e->refCount > 0);
   if (--e->refCount == 0) {
      PollFreeEntry(st, e);
   }
}

static void
PollListRemove(PollEntry **head, PollEntry *e)
{
   for (PollEntry **p = head; *p != NULL; p = &(*p)->next) {
      if (*p == e) {
         *p = e->next;
         e->next = NULL;
         return;
      }
   }
}

/* Timers go after every entry with an earlier deadline and before the first
 * with an equal or later one: of two equal deadlines the newer runs first.
 * Returns whether the entry became the head. */
static bool
PollInsertTimer(PollDefaultState *st, PollEntry *e)
{
   PollEntry **p = &st->queues[POLL_REALTIME];
   while (*p != NULL && (*p)->deadline < e->deadline) {
      p = &(*p)->next;
   }
   e->next = *p;
   *p = e;
   e->onQueue = true;
   return p == &st->queues[POLL_REALTIME];
}

/* Takes an entry out of its queue and, for a device, out of its slots; then
 * drops the queue's reference. */
static void
PollUnlink(PollDefaultState *st, PollEntry *e)
{
   PollListRemove(&st->queues[e->type], e);
   e->onQueue = false;

   if (e->type == POLL_DEVICE) {
      for (PollClass c = 0; c < POLL_NUM_CLASSES; c++) {
         if (!PollClassSet_IsMember(e->classSet, c)) {
            continue;
         }
         PollClassSlots *cls = &st->classes[c];
         PollFdSlot *slot = PollFindSlot(cls, (int)e->info);
         if (slot == NULL) {
            continue;
         }
         if (slot->reader == e) {
            slot->reader = NULL;
            slot->events &= ~POLLIN;
         }
         if (slot->writer == e) {
            slot->writer = NULL;
            slot->events &= ~POLLOUT;
         }
         if (slot->events == 0) {
            *slot = cls->slots[cls->count - 1];
            cls->count--;
         }
         st->fdSetChanged = true;
         st->fdGeneration++;
      }
   }
   PollDropRef(st, e);
}

static int
PollAddLocked(PollDefaultState *st, uint32_t flags, PollCallback f, void *clientData,
              PollEventType type, int64_t info, ULockRecLock *lock, PollClassSet classSet,
              uint32_t busyCount)
{
   bool wakeup = false;

   if ((int)type == 0 || (int)type == -1) {
      NOT_IMPLEMENTED();
   }
   if (type == POLL_REALTIME && !PollClassSetEqual(classSet, PollClassSet_Main())) {
      NOT_IMPLEMENTED();
   }
   if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) {
      NOT_REACHED();
   }

   int64_t deadline = 0;
   if (type == POLL_REALTIME) {
      ASSERT(info >= 0);
      int64_t now = PollNowUs();
      ASSERT(info <= INT64_MAX - now);
      deadline = now + info;
      ASSERT(deadline >= 1);
   }

   if (type == POLL_DEVICE) {
      /* Check every class first, so that a class that is full refuses the
       * callback before any slot is made in another one. */
      for (PollClass c = 0; c < POLL_NUM_CLASSES; c++) {
         if (!PollClassSet_IsMember(classSet, c)) {
            continue;
         }
         PollClassSlots *cls = &st->classes[c];
         if (PollFindSlot(cls, (int)info) == NULL && cls->count >= POLL_MAX_SLOTS) {
            Warning("POLL: reached limit of %d events in class %d\n", cls->count, (int)c);
            return POLL_CLASS_FULL;
         }
      }
   }

   PollEntry *e = st->freeList;
   if (e != NULL) {
      st->freeList = e->next;
   } else {
      e = Util_CallocOrPanic(1, sizeof *e);
   }
   e->next = NULL;
   e->function = f;
   e->clientData = clientData;
   e->classSet = classSet;
   e->flags = flags;
   e->lock = lock;
   e->refCount = 1;
   e->removed = false;
   e->busyCount = busyCount;
   e->type = type;
   e->lastPass = 0;

   switch (type) {
   case POLL_MAIN_LOOP:
      e->info = -1;
      e->deadline = 0;
      break;
   case POLL_DEVICE:
      e->info = info;
      e->deadline = 0;
      for (PollClass c = 0; c < POLL_NUM_CLASSES; c++) {
         if (!PollClassSet_IsMember(classSet, c)) {
            continue;
         }
         PollClassSlots *cls = &st->classes[c];
         PollFdSlot *slot = PollFindSlot(cls, (int)info);
         if (slot == NULL) {
            slot = &cls->slots[cls->count++];
            slot->fd = (int32_t)info;
            slot->events = 0;
            slot->reader = NULL;
            slot->writer = NULL;
         }
         if (flags & POLL_FLAG_WRITE) {
            slot->writer = e;
            slot->events |= POLLOUT;
         }
         if (flags & POLL_FLAG_READ) {
            slot->reader = e;
            slot->events |= POLLIN;
         }
      }
      st->fdSetChanged = true;
      st->fdGeneration++;
      wakeup = true;
      break;
   case POLL_REALTIME:
      e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      e->deadline = deadline;
      break;
   }

   if (type == POLL_REALTIME) {
      if (PollInsertTimer(st, e)) {
         wakeup = true;
      }
   } else {
      e->next = st->queues[type];
      st->queues[type] = e;
      e->onQueue = true;
   }

   if (wakeup) {
      PollWakeup(st);
   }
   return POLL_OK;
}

static int
PollDefault_AddCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                        int64_t info, ULockRecLock *lock, PollClassSet classSet)
{
   PollDefaultState *st = PollLock();
   int result = PollAddLocked(st, flags, f, clientData, type, info, lock, classSet, 0);
   PollUnlock(st);
   return result;
}

static PollEntry *
PollFindMatch(PollDefaultState *st, uint32_t flags, PollCallback f, bool matchData,
              void *clientData, PollEventType type, PollClassSet classSet)
{
   if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) {
      return NULL;
   }
   for (PollEntry *e = st->queues[type]; e != NULL; e = e->next) {
      if (e->function == f && (!matchData || e->clientData == clientData) &&
          PollClassSetEqual(e->classSet, classSet) && e->flags == flags) {
         return e;
      }
   }
   return NULL;
}

static bool
PollDefault_RemoveCallback(uint32_t flags, PollCallback f, void *clientData, PollEventType type,
                           PollClassSet classSet)
{
   PollDefaultState *st = PollLock();
   PollEntry *e = PollFindMatch(st, flags, f, true, clientData, type, classSet);
   if (e != NULL) {
      e->removed = true;
      PollUnlink(st, e);
   }
   PollUnlock(st);
   return e != NULL;
}

static bool
PollDefault_RemoveCallbackByFunction(uint32_t flags, PollCallback f, PollEventType type,
                                     void **clientData, PollClassSet classSet)
{
   PollDefaultState *st = PollLock();
   PollEntry *e = PollFindMatch(st, flags, f, false, NULL, type, classSet);
   if (e != NULL) {
      e->removed = true;
      if (clientData != NULL) {
         *clientData = e->clientData;
      }
      PollUnlink(st, e);
   }
   PollUnlock(st);
   return e != NULL;
}

static bool
PollDefault_Notify(void)
{
   PollDefaultState *st = PollLock();
   PollUnlock(st);
   return true;
}

/* Runs one entry with the poll lock released around the call. The entry's
 * own lock is only tried: a busy one defers the entry. */
static bool
PollRunEntry(PollDefaultState *st, PollEntry *e)
{
   if (e->removed) {
      return false;
   }
   ULockRecLock *lock = e->lock;
   if (lock != NULL && !ULock_TryAcquireRecLock(lock)) {
      e->busyCount++;
      return false;
   }
   PollCallback f = e->function;
   void *clientData = e->clientData;
   PollCallbackHook hook = st->hookFunction;
   void *hookData = st->hookData;

   PollUnlock(st);
   if (hook != NULL) {
      hook(f, clientData, hookData);
   } else {
      f(clientData);
   }
   if (lock != NULL) {
      ULock_ReleaseRecLock(lock);
   }
   PollLock();
   e->busyCount = 0;
   return true;
}

/* Fires a device or main-loop entry that the loop collected. */
static void
PollFire(PollDefaultState *st, PollEntry *e)
{
   if (!e->onQueue) {
      return;
   }
   e->refCount++;
   bool oneShot = !(e->flags & POLL_FLAG_PERIODIC);
   if (oneShot) {
      PollUnlink(st, e);
   }
   bool ran = PollRunEntry(st, e);
   if (ran) {
      if (oneShot) {
         e->removed = true;
      }
   } else if (!e->removed && oneShot) {
      if (e->type == POLL_MAIN_LOOP) {
         e->refCount++;
         e->next = st->queues[POLL_MAIN_LOOP];
         st->queues[POLL_MAIN_LOOP] = e;
         e->onQueue = true;
      } else {
         /* Registered anew, so that it waits for its descriptor again. */
         PollAddLocked(st, e->flags, e->function, e->clientData, POLL_DEVICE, e->info, e->lock,
                       e->classSet, e->busyCount);
         e->removed = true;
      }
   }
   PollDropRef(st, e);
}

/* One scan of the timer queue. Returns whether it passed a stuck timer. */
static bool
PollScanTimers(PollDefaultState *st, PollClass c, int64_t now, uint64_t pass, bool *deferred)
{
   bool stuckPassed = false;
   PollEntry *prev = NULL;
   PollEntry *e = st->queues[POLL_REALTIME];

   while (e != NULL) {
      if (e->deadline > now + POLL_LOOKAHEAD_US) {
         break;
      }
      bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
      /* A periodic timer runs at most once per pass: with a period within
       * the look-ahead it would otherwise run again at once, for ever. */
      if ((!periodic && e->deadline > now) || !PollClassSet_IsMember(e->classSet, c) ||
          (periodic && e->lastPass == pass)) {
         prev = e;
         e = e->next;
         continue;
      }

      /* Take it out of the queue. */
      if (prev == NULL) {
         st->queues[POLL_REALTIME] = e->next;
      } else {
         prev->next = e->next;
      }
      e->next = NULL;
      int64_t oldDeadline = e->deadline;
      if (periodic) {
         e->deadline = now + e->info;
         PollInsertTimer(st, e);
      } else {
         e->onQueue = false;
      }

      e->refCount++;
      bool ran = PollRunEntry(st, e);
      if (ran) {
         if (periodic) {
            e->lastPass = pass;
         } else {
            e->removed = true;
            PollDropRef(st, e); /* the registration's reference */
         }
         PollDropRef(st, e);
         prev = NULL;
         e = st->queues[POLL_REALTIME];
         continue;
      }

      /* Not run: its lock was busy. The poll lock was held throughout, so
       * the queue is as it was. */
      *deferred = true;
      if (periodic) {
         PollListRemove(&st->queues[POLL_REALTIME], e);
         e->deadline = oldDeadline;
      }
      if (prev == NULL) {
         e->next = st->queues[POLL_REALTIME];
         st->queues[POLL_REALTIME] = e;
      } else {
         e->next = prev->next;
         prev->next = e;
      }
      e->onQueue = true;
      PollDropRef(st, e);

      if (!(now - oldDeadline > POLL_STUCK_LATE_US && e->busyCount >= POLL_STUCK_BUSY)) {
         break;
      }
      /* A timer stuck for long is passed, so it does not hold up the rest. */
      stuckPassed = true;
      prev = e;
      e = e->next;
   }
   return stuckPassed;
}

static void
PollInvalidFd(PollDefaultState *st, PollClassSlots *cls, const struct pollfd *pfd)
{
   PollFdSlot *slot = PollFindSlot(cls, pfd->fd);
   if (slot == NULL) {
      return;
   }
   PollEntry *reader = slot->reader;
   PollEntry *writer = slot->writer;
   bool quiet = (reader != NULL && (reader->flags & POLL_FLAG_QUIET_INVALID)) ||
                (writer != NULL && (writer->flags & POLL_FLAG_QUIET_INVALID));
   if (!quiet) {
      Log("POLL invalid fd %d events %#x revents %#x reader cbFn %p writer cbFn %p\n", pfd->fd,
          (unsigned)pfd->events, (unsigned)pfd->revents,
          reader != NULL ? (void *)reader->function : NULL,
          writer != NULL ? (void *)writer->function : NULL);
   }
   if (reader != NULL) {
      reader->removed = true;
      PollUnlink(st, reader);
   }
   if (writer != NULL && writer != reader) {
      writer->removed = true;
      PollUnlink(st, writer);
   }
}

static void
PollReportBadFds(PollDefaultState *st, PollClass c, const struct pollfd *fds, int nfds)
{
   for (int i = 0; i < nfds; i++) {
      short ev = fds[i].events;
      Log("POLL fds %d: %c%c\n", fds[i].fd, (ev & (POLLIN | POLLERR | POLLHUP)) ? 'r' : '-',
          (ev & (POLLOUT | POLLERR | POLLHUP)) ? 'w' : '-');
   }
   Log("POLL class %d\n", (int)c);
   for (PollEntry *e = st->queues[POLL_DEVICE]; e != NULL; e = e->next) {
      Log("POLL func %p(%p) flags %#x count %d onQueue %d handle %lld %s\n", (void *)e->function,
          e->clientData, e->flags, e->refCount, e->onQueue, (long long)e->info,
          fcntl((int)e->info, F_GETFL) == -1 ? "bad" : "good");
   }
   NOT_REACHED();
}

static void
PollDefault_LoopTimeout(bool loop, uint8_t *exitFlag, PollClass c, int32_t timeoutUs)
{
   if (exitFlag != NULL && Poll_GetExitFlag(exitFlag) == 1) {
      Warning("Poll: Asked to return before even starting!\n");
      return;
   }
   ASSERT(c < POLL_NUM_CLASSES);

   PollDefaultState *st = PollLock();
   struct pollfd *fds = Util_MallocOrPanic((POLL_MAX_SLOTS + 1) * sizeof *fds);
   PollBatch batch;
   PollBatchInit(&batch);

   do {
      uint64_t pass = ++st->passCounter;

      /* a. Main-loop callbacks of this class. */
      batch.count = 0;
      for (PollEntry *e = st->queues[POLL_MAIN_LOOP]; e != NULL; e = e->next) {
         if (PollClassSet_IsMember(e->classSet, c)) {
            e->refCount++;
            PollBatchPush(&batch, e);
         }
      }
      for (size_t i = 0; i < batch.count; i++) {
         PollFire(st, batch.items[i]);
         PollDropRef(st, batch.items[i]);
      }

      /* b. */
      if (exitFlag != NULL && Poll_GetExitFlag(exitFlag) == 1) {
         break;
      }

      /* c, d. Timers. After passing a stuck timer the scan starts once more
       * from the head; more would spin under the lock while that timer's lock
       * stays busy, and its holder could not reach the poll lock. */
      int64_t now = PollNowUs();
      bool deferred = false;
      if (PollScanTimers(st, c, now, pass, &deferred)) {
         PollScanTimers(st, c, now, pass, &deferred);
      }

      /* e. */
      if (exitFlag != NULL && Poll_GetExitFlag(exitFlag) == 1) {
         break;
      }

      /* f. How long to wait. */
      int64_t waitUs = 0;
      if (timeoutUs != 0) {
         waitUs = timeoutUs;
         for (PollEntry *e = st->queues[POLL_REALTIME]; e != NULL; e = e->next) {
            if (PollClassSet_IsMember(e->classSet, c)) {
               int64_t left = e->deadline - now;
               if (left < 0) {
                  left = 0;
               }
               if (left < waitUs) {
                  waitUs = left;
               }
               break;
            }
         }
         /* A timer deferred for its busy lock is tried again after a
          * millisecond: waiting 0 would spin with the poll lock taken back at
          * once, and the thread that holds the timer's lock could starve on
          * the poll lock. */
         if (deferred && waitUs < 1000) {
            waitUs = timeoutUs < 1000 ? timeoutUs : 1000;
         }
      }

      /* g. Wait. */
      PollClassSlots *cls = &st->classes[c];
      if (waitUs == 0 && cls->count == 0) {
         continue;
      }
      int nfds = cls->count;
      for (int i = 0; i < nfds; i++) {
         fds[i].fd = cls->slots[i].fd;
         fds[i].events = (short)cls->slots[i].events;
         fds[i].revents = 0;
      }
      fds[nfds].fd = st->wakeupRead;
      fds[nfds].events = POLLIN;
      fds[nfds].revents = 0;
      st->fdSetChanged = false;
      uint64_t generation = st->fdGeneration;
      st->threadsInPoll++;
      PollUnlock(st);
      int ready = poll(fds, (nfds_t)nfds + 1, (int)((waitUs + 999) / 1000));
      int pollErrno = errno;
      PollLock();
      st->threadsInPoll--;
      if (st->wakeupPending && st->threadsInPoll == 0) {
         char drain[64];
         while (read(st->wakeupRead, drain, sizeof drain) > 0) {
         }
         st->wakeupPending = false;
      }

      /* h. Results, unless the slots moved meanwhile (also when another
       * thread's wait cleared the changed mark since). */
      if (st->fdSetChanged || st->fdGeneration != generation) {
         continue;
      }
      if (ready < 0) {
         if (pollErrno == EBADF) {
            PollReportBadFds(st, c, fds, nfds);
         }
         continue;
      }
      if (fds[nfds].revents != 0) {
         ready--;
      }
      if (ready <= 0) {
         continue;
      }

      batch.count = 0;
      bool anyInvalid = false;
      for (int i = 0; i < nfds; i++) {
         short rev = fds[i].revents;
         if (rev == 0) {
            continue;
         }
         if (rev & POLLNVAL) {
            anyInvalid = true;
            continue;
         }
         PollFdSlot *slot = &cls->slots[i];
         if ((rev & (POLLIN | POLLERR | POLLHUP)) && slot->reader != NULL) {
            slot->reader->refCount++;
            PollBatchPush(&batch, slot->reader);
         }
         if ((rev & (POLLOUT | POLLERR | POLLHUP)) && slot->writer != NULL &&
             slot->writer != slot->reader) {
            slot->writer->refCount++;
            PollBatchPush(&batch, slot->writer);
         } else if ((rev & (POLLOUT | POLLERR | POLLHUP)) && slot->writer != NULL &&
                    !(rev & (POLLIN | POLLERR | POLLHUP))) {
            /* One entry waiting both ways, ready only for writing. */
            slot->writer->refCount++;
            PollBatchPush(&batch, slot->writer);
         }
      }
      if (anyInvalid) {
         for (int i = 0; i < nfds; i++) {
            if (fds[i].revents & POLLNVAL) {
               PollInvalidFd(st, cls, &fds[i]);
            }
         }
      }
      for (size_t i = 0; i < batch.count; i++) {
         PollFire(st, batch.items[i]);
         PollDropRef(st, batch.items[i]);
      }
   } while (loop && !(exitFlag != NULL && Poll_GetExitFlag(exitFlag) == 1));

   PollBatchFree(&batch);
   free(fds);
   PollUnlock(st);
}

static void
PollDefault_Init(void)
{
   PollDefaultState *st = Util_CallocOrPanic(1, sizeof *st);
   st->lock = ULock_CreateExclLock("pollDefaultLock", 0xf0007050u);
   if (st->lock == NULL) {
      NOT_IMPLEMENTED();
   }
   st->lockOwner = -1;
   int fds[2];
   if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      NOT_IMPLEMENTED();
   }
   st->wakeupRead = fds[0];
   st->wakeupWrite = fds[1];
   const PollHookRecord *hook = PollDefaultTakeHook();
   if (hook != NULL) {
      st->hookFunction = hook->hook;
      st->hookData = hook->hookData;
   }
   pollState = st;
}

static void
PollFreeList(PollEntry *e)
{
   while (e != NULL) {
      PollEntry *next = e->next;
      free(e);
      e = next;
   }
}

static void
PollDefault_Exit(void)
{
   PollDefaultState *st = PollLock();
   close(st->wakeupRead);
   close(st->wakeupWrite);
   st->wakeupRead = st->wakeupWrite = -1;
   for (int t = 0; t < 4; t++) {
      PollFreeList(st->queues[t]);
      st->queues[t] = NULL;
   }
   PollFreeList(st->freeList);
   st->freeList = NULL;
   for (unsigned c = 0; c < POLL_NUM_CLASSES; c++) {
      st->classes[c].count = 0;
   }
   pollState = NULL;
   PollUnlock(st);
   ULock_DestroyExclLock(st->lock);
   free(st);
}

static const PollOps pollDefaultOps = {
   PollDefault_Init,
   PollDefault_Exit,
   PollDefault_LoopTimeout,
   PollDefault_AddCallback,
   PollDefault_RemoveCallback,
   PollDefault_RemoveCallbackByFunction,
   PollDefault_Notify,
};

const PollOps *
PollDefault_Ops(void)
{
   return &pollDefaultOps;
}
