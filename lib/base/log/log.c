/*
 * The library log: one process-wide state, the level table, the entry points
 * every module calls, and the central writer. Lines go to standard error, to
 * a custom output function, or to a 32 KB memory ring that keeps every line
 * written before the log is set up (and while a thread is already inside the
 * log); the ring is emptied into a newly installed output function.
 */

#include "log/log.h"

#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include "codeset/codeset.h"
#include "file/file.h"
#include "unicode/unicode.h"
#include "hostinfo/hostinfo.h"
#include "log/logInt.h"
#include "printf/printf.h"
#include "str/str.h"
#include "ulock/ulock.h"
#include "uthread/uthread.h"

/* Turns a formatted message into lines marked with time, thread and level, and passes each to a
   route: the output function, the file and system logger, or the ring. Log_VOutput formats the
   text, takes the lock, picks the route and lets LogSplitLines cut the lines. The file route is
   chosen after the ring has been drained through it, so waiting lines come out first. The
   functions share logState, whose recursive lock lets code running inside the log write lines
   itself; lockDepth reveals that nesting. Ring lines carry their record as raw bytes, so they keep
   their original time and thread. */
#define LEVEL_FLAGS (LOG_BYPASS_OUTPUT_FUNCTION | LOG_ALSO_TO_STDERR)
/* Replaces a message of which not even one whole character could be kept. */
#define LONG_LINE_TEXT "*LONG LINE TRUNCATION*\n"

typedef struct {
   int level;
   char letter;
} LogLevelRow;

/* A record stores the row as a letter, 'A' plus the index. syslogPriority is indexed by the same
   row, so both tables must keep the same order and length. */
static const LogLevelRow levelTable[] = {
   {100, 'E'}, {105, 'E'}, {110, 'W'}, {115, 'A'}, {120, 'I'}, {125, 'I'},
   {130, 'I'}, {135, 'D'}, {136, 'D'}, {137, 'D'}, {138, 'D'}, {139, 'D'},
   {140, 'D'}, {141, 'D'}, {142, 'D'}, {143, 'D'}, {144, 'D'}, {145, 'D'},
};
#define NUM_LEVEL_ROWS ((int)(sizeof levelTable / sizeof levelTable[0]))
/* Index of level 120 in levelTable, used for unlisted numbers; it must move if rows are inserted
   before it. */
#define ROW_120 4

/* Usable before any set-up: with initialized still zero and fd -1, LogChooseFileRoute sends lines
   to the ring. */
LogState logState = {
   .fd = -1,
   .logMinLevel = 120,
   .stderrMinLevel = -1,
   .useLevelDesignator = TRUE,
   .lockRank = 0xFF000001u,
   .throttle = {"Log", FALSE, 0, -1, 0, 0, 0},
};

/* The remembered time stamp, for lines written inside a signal handler. */
static struct {
   char date[32];
   char zone[8];
   int64 ms;
   /* Starts at -1, which no real hour equals, so the first stamp builds the zone text. */
   int hour;
   int isDst;
   Bool valid;
} lastStamp = {.hour = -1};

/* ---- the state ---- */

/*
 * The lock of the state: recursive, created on first use and installed with
 * a compare-and-swap (a creator that loses the race destroys its own).
 */
static ULockRecLock *
LogGetLock(void)
{
   ULockRecLock *lock = atomic_load(&logState.lock);
   ULockRecLock *expected = NULL;
   char name[32];

   if (lock != NULL) {
      return lock;
   }
   Str_Snprintf(name, sizeof name, "logLock_%p", (void *)&logState);
   lock = ULock_CreateRecLockNoStats(name, logState.lockRank);
   if (lock == NULL) {
      return NULL;
   }
   if (!atomic_compare_exchange_strong(&logState.lock, &expected, lock)) {
      ULock_DestroyRecLock(lock);
      /* The failed exchange has put the winner's lock into expected. */
      lock = expected;
   }
   return lock;
}

/* lockDepth counts how often the holder has entered, and LogChooseFileRoute uses it to spot lines
   written from inside the log. With locking disabled it is held at 0. If no lock could be created,
   the caller goes on without one. */
void
LogEnter(void)
{
   if (logState.lockingDisabled) {
      logState.lockDepth = 0;
      return;
   }
   {
      ULockRecLock *lock = LogGetLock();
      if (lock != NULL) {
         ULock_AcquireRecLock(lock);
      }
   }
   logState.lockDepth++;
}

void
LogLeave(void)
{
   if (logState.lockingDisabled) {
      logState.lockDepth = 0;
      return;
   }
   /* Lowered before the release, because afterwards the count may belong to another thread. */
   logState.lockDepth--;
   {
      ULockRecLock *lock = atomic_load(&logState.lock);
      if (lock != NULL) {
         ULock_ReleaseRecLock(lock);
      }
   }
}

/* An unlisted number such as 123 is shown as level 120, while Log_VOutput still filters by the 123
   itself. */
static int
LogFindRow(int number)
{
   int i;

   for (i = 0; i < NUM_LEVEL_ROWS; i++) {
      if (levelTable[i].level == number) {
         return i;
      }
   }
   return ROW_120;
}

/* Maps the row letter back to a number: 'C' is row 2 and gives 110. A letter outside the table
   gives 120. */
int
LogRowLevel(const LogLineRecord *record)
{
   int row = record->levelRow - 'A';

   return levelTable[row >= 0 && row < NUM_LEVEL_ROWS ? row : ROW_120].level;
}

char
LogRowLetter(const LogLineRecord *record)
{
   int row = record->levelRow - 'A';

   return levelTable[row >= 0 && row < NUM_LEVEL_ROWS ? row : ROW_120].letter;
}

/* ---- time stamps ---- */

void
LogZoneText(const struct tm *tm, char *buf, size_t size)
{
   /* Seconds east of UTC. The sign is taken off first so that it is not printed for the minutes as
      well: -12600 becomes '-', 3 hours and 30 minutes, "-03:30". */
   long off = tm->tm_gmtoff;
   char sign = '+';

   if (off == 0) {
      Str_Snprintf(buf, size, "Z");
      return;
   }
   if (off < 0) {
      sign = '-';
      off = -off;
   }
   Str_Snprintf(buf, size, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
}

/* Fills date, milliseconds and zone separately so that LogFormatTimeStamp can leave the middle
   part out. It reads and updates the shared lastStamp, so callers come in through LogEnter. */
static void
LogMakeStamp(char *date, size_t dateSize, char *msecs, size_t msSize, char *zone,
             size_t zoneSize)
{
   struct timeval tv;
   int64 now;

   gettimeofday(&tv, NULL);
   now = (int64)tv.tv_sec * 1000 + tv.tv_usec / 1000;

   /* localtime_r is not safe to call in a signal handler, so the last stamp is reused with the
      time passed since. 2500 ms after 12:00:00Z the parts join to "12:00:00Z[+2.500]", with the
      date in front. With no stamp remembered, the passed time is 0. */
   if (UThreadBase_IsInSignal()) {
      int64 since = lastStamp.valid ? now - lastStamp.ms : 0;
      Str_Snprintf(date, dateSize, "%s%s[+%lld", lastStamp.date, lastStamp.zone,
                   (long long)(since / 1000));
      Str_Snprintf(msecs, msSize, ".%03d", (int)(since % 1000));
      Str_Snprintf(zone, zoneSize, "]");
      return;
   } else {
      struct tm tm;
      time_t secs = tv.tv_sec;
      localtime_r(&secs, &tm);
      Str_Snprintf(date, dateSize, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      Str_Snprintf(msecs, msSize, ".%03d", (int)(now % 1000));
      /* Lines within the same hour reuse the zone text. tzset has the C library look at the TZ
         setting again for later conversions. */
      if (tm.tm_hour != lastStamp.hour || tm.tm_isdst != lastStamp.isDst) {
         tzset();
         LogZoneText(&tm, lastStamp.zone, sizeof lastStamp.zone);
         lastStamp.hour = tm.tm_hour;
         lastStamp.isDst = tm.tm_isdst;
      }
      Str_Strcpy(zone, lastStamp.zone, zoneSize);
      /* Kept for a later line written in a signal handler. */
      Str_Strcpy(lastStamp.date, date, sizeof lastStamp.date);
      lastStamp.ms = now;
      lastStamp.valid = TRUE;
   }
}

void
LogFormatTimeStamp(const LogLineRecord *record, Bool millisec, char *buf, size_t size)
{
   Str_Snprintf(buf, size, "%s%s%s", record->date, millisec ? record->msecs : "",
                record->zone);
}

/* The lock covers the part that uses lastStamp; the text is then built from the local record after
   the lock is released. */
void
Log_MakeTimeString(Bool millisec, char *buf, size_t size)
{
   LogLineRecord rec;
   int savedErrno = errno;

   LogEnter();
   LogMakeStamp(rec.date, sizeof rec.date, rec.msecs, sizeof rec.msecs, rec.zone,
                sizeof rec.zone);
   LogLeave();
   LogFormatTimeStamp(&rec, millisec, buf, size);
   errno = savedErrno;
}

/* ---- prefix ---- */

void
LogSetPrefixOptions(Bool useTimeStamps, Bool useMilliseconds, Bool useThreadName,
                    Bool useLevelDesignator)
{
   /* The four options change together under the lock, so a line being written by another thread
      does not mix old and new ones. */
   LogEnter();
   logState.useTimeStamps = useTimeStamps;
   logState.useMilliseconds = useMilliseconds;
   logState.useThreadName = useThreadName;
   logState.useLevelDesignator = useLevelDesignator;
   LogLeave();
}

/* With all options on, a line of thread "main" at level 120 starts with the stamp, "| main| I120:
   ". A continuation has "I120+ " instead, which marks it as part of the message above. */
void
LogFormatPrefix(const LogLineRecord *record, Bool continuation, char *buf, size_t size)
{
   size_t len = 0;

   if (size == 0) {
      return;
   }
   buf[0] = '\0';
   if (logState.useTimeStamps) {
      char stamp[64];
      LogFormatTimeStamp(record, logState.useMilliseconds, stamp, sizeof stamp);
      Str_Snprintf(buf + len, size - len, "%s| ", stamp);
      len = strlen(buf);
   }
   /* Four bytes are the least that hold one name byte, the "| " and the NUL; room is what remains
      for the name. */
   if (logState.useThreadName && size - len >= 4) {
      size_t room = size - len - 3;
      size_t nameLen = strlen(record->threadName);
      if (nameLen > room) {
         /* A name that is too long is cut between characters, so no partial UTF-8 sequence gets
            into the line. */
         nameLen = BsdUtf8WholePrefix(record->threadName, room);
      }
      memcpy(buf + len, record->threadName, nameLen);
      len += nameLen;
      buf[len] = '\0';
      Str_Snprintf(buf + len, size - len, "| ");
      len = strlen(buf);
   }
   if (logState.useLevelDesignator) {
      Str_Snprintf(buf + len, size - len, "%c%03d%s ", LogRowLetter(record),
                   LogRowLevel(record), continuation ? "+" : ":");
   }
}

/* ---- the memory ring ---- */

static LogRingBuffer *
LogRingAlloc(void)
{
   LogRingBuffer *ring = malloc(sizeof *ring);

   /* A ring is returned complete or not at all, so users need to test just the one pointer. */
   if (ring == NULL) {
      return NULL;
   }
   ring->base = malloc(LOG_RING_SIZE);
   if (ring->base == NULL) {
      free(ring);
      return NULL;
   }
   ring->writePos = 0;
   ring->readPos = 0;
   ring->used = 0;
   ring->size = LOG_RING_SIZE;
   return ring;
}

static void
LogRingFree(LogRingBuffer *ring)
{
   if (ring != NULL) {
      free(ring->base);
      free(ring);
   }
}

/* Created on first use, which gives lines a place before the log is set up. If two threads create
   one at once, the loser frees its own and takes the winner's. */
static LogRingBuffer *
LogRingGet(void)
{
   LogRingBuffer *ring = atomic_load(&logState.ring);
   LogRingBuffer *expected = NULL;

   if (ring != NULL) {
      return ring;
   }
   ring = LogRingAlloc();
   if (ring == NULL) {
      return NULL;
   }
   if (!atomic_compare_exchange_strong(&logState.ring, &expected, ring)) {
      LogRingFree(ring);
      ring = expected;
   }
   return ring;
}

/* Tells whether the newest line still lacks its newline, so that the next piece can be joined to
   it. */
static Bool
LogRingEndsOpen(const LogRingBuffer *ring)
{
   int32 last;

   if (ring->used == 0) {
      return FALSE;
   }
   /* Adding the size keeps the index from going negative: a writePos of 0 in a ring of 32768 bytes
      gives 32767. */
   last = (ring->writePos + (int32)ring->size - 1) % (int32)ring->size;
   return ring->base[last] != '\n';
}

/*
 * Drops the oldest whole lines until more than n bytes are free. A ring that
 * holds only an unfinished line is emptied.
 */
static void
LogRingMakeRoom(LogRingBuffer *ring, size_t n)
{
   /* The test keeps at least one byte free even after n bytes are added. With 68 bytes free and n
      at 100, lines are dropped until 101 or more are free. */
   while ((size_t)(ring->size - ring->used) <= n && ring->used > 0) {
      int32 i;
      int32 pos = ring->readPos;
      Bool found = FALSE;
      for (i = 0; i < ring->used; i++) {
         char c = ring->base[pos];
         pos = (pos + 1) % (int32)ring->size;
         if (c == '\n') {
            found = TRUE;
            /* break skips the loop's own increment, so the newline is counted here. */
            i++;
            break;
         }
      }
      if (!found) {
         ring->used = 0;
         ring->readPos = ring->writePos = 0;
         break;
      }
      ring->readPos = pos;
      ring->used -= i;
   }
}

/* The caller must have made room, since nothing here checks it. Data that reaches the end wraps:
   at writePos 32760 of 32768, 20 bytes go in as 8 and then 12 at the start. */
static void
LogRingCopyIn(LogRingBuffer *ring, const char *data, size_t n)
{
   while (n > 0) {
      size_t chunk = ring->size - ring->writePos;
      if (chunk > n) {
         chunk = n;
      }
      memcpy(ring->base + ring->writePos, data, chunk);
      ring->writePos = (ring->writePos + (int32)chunk) % (int32)ring->size;
      ring->used += (int32)chunk;
      data += chunk;
      n -= chunk;
   }
}

static void
LogMemoryRoute(const LogLineRecord *record, Bool atLineStart, const char *piece, size_t len)
{
   LogRingBuffer *ring = LogRingGet();
   char cut[LOG_MAX_LINE_LENGTH];
   Bool withRecord;

   if (ring == NULL) {
      return;
   }
   /* A piece is kept to what the ring can hold with its record. */
   if (len > LOG_MAX_LINE_LENGTH) {
      /* A cut piece keeps its newline, otherwise the next line would be joined to it. The prefix
         is limited to one byte less to leave space for it. */
      Bool endsLine = piece[len - 1] == '\n';
      size_t keep = BsdUtf8WholePrefix(piece, LOG_MAX_LINE_LENGTH - 1);
      memcpy(cut, piece, keep);
      if (endsLine) {
         cut[keep++] = '\n';
      }
      piece = cut;
      len = keep;
   }
   /* A continuation whose line is no longer in the ring starts a line of its own. */
   withRecord = atLineStart || !LogRingEndsOpen(ring);
   LogRingMakeRoom(ring, len + (withRecord ? sizeof *record : 0));
   /* Making room can drop the very line this piece was meant to continue. The piece then needs a
      record of its own, and room for that too. */
   if (!withRecord && ring->used == 0) {
      withRecord = TRUE;
      LogRingMakeRoom(ring, len + sizeof *record);
   }
   if (withRecord) {
      LogRingCopyIn(ring, (const char *)record, sizeof *record);
   }
   LogRingCopyIn(ring, piece, len);
}

static void
LogOutputFunctionRoute(const LogLineRecord *record, Bool atLineStart, const char *piece,
                       size_t len)
{
   LogOutputFunc fn = atomic_load(&logState.outputFunction);
   char *p = (char *)piece;
   char saved;

   (void)atLineStart;
   if (fn == NULL) {
      return;
   }
   /* The function expects a terminated string, but the next line may begin at this byte, so it is
      put back afterwards. The text must therefore be writable up to and including p[len]. */
   saved = p[len];
   p[len] = '\0';
   fn(LogRowLevel(record), p);
   p[len] = saved;
}

/*
 * Hands each complete line of the ring to the route, oldest first; an
 * unfinished line stays. Lines longer than the drain buffer are cut after
 * their last whole character and ended with a newline.
 */
static void
LogRingDrain(LogRingBuffer *ring, LogRouteFunc route)
{
   char stackBuf[LOG_STACK_BUFFER];
   /* Taking the buffer out of the state reserves it. A drain started meanwhile finds NULL and
      works with its own stack buffer, which cuts long lines sooner. */
   char *buf = atomic_exchange(&logState.drainBuffer, NULL);
   size_t bufSize = buf != NULL ? LOG_SCRATCH_SIZE : sizeof stackBuf;
   char *use = buf != NULL ? buf : stackBuf;

   while (ring->used > 0) {
      /* Remembered so that a line without a newline can be put back untouched. */
      int32 savedRead = ring->readPos;
      int32 savedUsed = ring->used;
      size_t copied = 0;
      Bool newline = FALSE;
      Bool overflow = FALSE;

      while (ring->used > 0) {
         char c = ring->base[ring->readPos];
         ring->readPos = (ring->readPos + 1) % (int32)ring->size;
         ring->used--;
         /* Bytes beyond the buffer are still taken from the ring, so the next round starts at the
            next line. One byte stays reserved for the NUL. */
         if (copied < bufSize - 1) {
            use[copied++] = c;
         } else {
            overflow = TRUE;
         }
         if (c == '\n') {
            newline = TRUE;
            break;
         }
      }
      if (!newline) {
         ring->readPos = savedRead;
         ring->used = savedUsed;
         break;
      }
      /* Too short to hold a record, so there is no text to hand on. */
      if (copied < sizeof(LogLineRecord)) {
         continue;
      }
      /* Giving up at least the last byte makes space for the newline, and the NUL after it still
         fits. */
      if (overflow) {
         size_t textLen = copied - sizeof(LogLineRecord);
         size_t keep = BsdUtf8WholePrefix(use + sizeof(LogLineRecord), textLen - 1);
         copied = sizeof(LogLineRecord) + keep;
         use[copied++] = '\n';
      }
      use[copied] = '\0';
      {
         LogLineRecord rec;
         /* The line has left the ring by now and the record is a local copy, so a route that logs
            may change the ring without disturbing this line. */
         memcpy(&rec, use, sizeof rec);
         route(&rec, TRUE, use + sizeof rec, copied - sizeof rec);
      }
   }
   if (buf != NULL) {
      atomic_store(&logState.drainBuffer, buf);
   }
}

/* Wraps the drain in the lock, which LogRingDrain itself does not take. */
void
LogDrainRing(LogRouteFunc route)
{
   LogRingBuffer *ring;

   LogEnter();
   ring = LogRingGet();
   if (ring != NULL) {
      LogRingDrain(ring, route);
   }
   LogLeave();
}


/* ---- the file route ---- */

static const int syslogPriority[] = {
   LOG_EMERG, LOG_ERR,   LOG_WARNING, LOG_NOTICE, LOG_NOTICE, LOG_INFO,  LOG_INFO,
   LOG_DEBUG, LOG_DEBUG, LOG_DEBUG,   LOG_DEBUG,  LOG_DEBUG,  LOG_DEBUG, LOG_DEBUG,
   LOG_DEBUG, LOG_DEBUG, LOG_DEBUG,   LOG_DEBUG,
};

/* Our copy of the name passed to openlog. The C library may keep just the pointer, so the string
   must live until closelog. */
static char *syslogOpenedId;

static void
LogSyslog(int row, const char *text)
{
   if (logState.syslogId == NULL) {
      return;
   }
   /* Reopens when the name in the state has changed. The order matters: close first, then free the
      string the logger may still point to. */
   if (syslogOpenedId == NULL || strcmp(syslogOpenedId, logState.syslogId) != 0) {
      if (syslogOpenedId != NULL) {
         closelog();
      }
      free(syslogOpenedId);
      syslogOpenedId = strdup(logState.syslogId);
      /* The line is skipped, and since the pointer is NULL the next line tries again. */
      if (syslogOpenedId == NULL) {
         return;
      }
      openlog(syslogOpenedId, LOG_PID, LOG_USER);
   }
   /* The "%s" keeps percent signs in the text from being read as format directives. */
   syslog(syslogPriority[row >= 0 && row < NUM_LEVEL_ROWS ? row : ROW_120], "%s", text);
}

void
LogSyslogText(const char *text)
{
   LogSyslog(ROW_120, text);
}

/* The standard prefix of a first line at level 120, for the log's own lines. */
static void
LogOwnPrefix(char *buf, size_t size)
{
   LogLineRecord rec;
   const char *name = UThread_CurName();
   size_t nameLen = Str_Strlen(name, sizeof rec.threadName - 1);

   /* Clearing the record also terminates the thread name, whose copied length is at most one less
      than the field. */
   memset(&rec, 0, sizeof rec);
   LogMakeStamp(rec.date, sizeof rec.date, rec.msecs, sizeof rec.msecs, rec.zone,
                sizeof rec.zone);
   memcpy(rec.threadName, name, nameLen);
   rec.marker = 'F';
   rec.levelRow = (char)('A' + ROW_120);
   LogFormatPrefix(&rec, FALSE, buf, size);
}

/* Writes to the file and keeps count of what did not get there. If 60 of 100 bytes are written,
   fileSize grows by 60 and discardedBytes by 40. */
static void
LogWriteFile(const char *data, size_t len)
{
   if (logState.discardedBytes != 0) {
      char buf[192 + 96];
      size_t pl;
      LogOwnPrefix(buf, 192);
      pl = strlen(buf);
      Str_Snprintf(buf + pl, sizeof buf - pl,
                   ">>> Error writing log, %llu bytes discarded. Disk full?\n",
                   (unsigned long long)logState.discardedBytes);
      pl = strlen(buf);
      /* The count is cleared once the notice is written in full; until then each later write tries
         the notice again first. */
      if (write(logState.fd, buf, pl) == (ssize_t)pl) {
         logState.discardedBytes = 0;
      }
   }
   {
      ssize_t n = write(logState.fd, data, len);
      if (n >= 0) {
         logState.fileSize += (uint64)n;
         logState.discardedBytes += len - (size_t)n;
      } else {
         logState.discardedBytes += len;
      }
   }
   /* Trades speed for having the line handed to the disk before the call returns. */
   if (logState.syncAfterWrite) {
      fsync(logState.fd);
   }
}

/* Joins prefix and text in one buffer so that they go out in a single write, and sends the same
   text to the system logger. */
static void
LogFileRoute(const LogLineRecord *record, Bool atLineStart, const char *piece, size_t len)
{
   char stackBuf[LOG_STACK_BUFFER];
   char *buf = atomic_exchange(&logState.outputBuffer, NULL);
   size_t size = buf != NULL ? LOG_SCRATCH_SIZE : sizeof stackBuf;
   char *use = buf != NULL ? buf : stackBuf;
   size_t pos = 0;
   size_t space;

   use[0] = '\0';
   /* A piece that continues an open line is written bare, because its prefix is already in the
      file. */
   if (atLineStart) {
      LogFormatPrefix(record, record->marker == 'T', use, size);
      pos = strlen(use);
   }
   space = size - pos - 1;
   /* One byte is held back for the NUL and one for the newline, so a cut piece still ends its
      line. */
   if (len >= space) {
      size_t keep = BsdUtf8WholePrefix(piece, space - 1);
      memcpy(use + pos, piece, keep);
      pos += keep;
      use[pos++] = '\n';
   } else {
      memcpy(use + pos, piece, len);
      pos += len;
   }
   use[pos] = '\0';
   if (logState.fd != -1) {
      LogWriteFile(use, pos);
   }
   if (logState.systemLoggerUse != 0) {
      LogSyslog(record->levelRow - 'A', use);
   }
   if (buf != NULL) {
      atomic_store(&logState.outputBuffer, buf);
   }
}

/* Replacement clock in microseconds for the throttle; NULL selects the system timer. */
static uint64 (*logTimerUs)(void);

void
Log_SetTimerForTest(uint64 (*timerUs)(void))
{
   logTimerUs = timerUs;
}

/* TRUE when the line must wait in the ring because the log writes too fast. */
static Bool
LogThrottleCheck(LogThrottle *t, size_t len)
{
   Bool was = t->throttled;

   /* A rate of -1 turns throttling off, and the bytes are not even counted. */
   if (t->bytesPerSec == -1) {
      t->throttled = FALSE;
      return FALSE;
   }
   t->totalBytes += len;
   /* Output up to the threshold is free, however fast it comes. */
   if (t->totalBytes < t->threshold) {
      t->throttled = FALSE;
      return FALSE;
   }
   /* A rate of 0 needs no clock: past the threshold, each line is held back. */
   if (t->bytesPerSec == 0) {
      t->throttled = TRUE;
   } else {
      int64 nowUs = logTimerUs != NULL ? (int64)logTimerUs()
                                       : (int64)(Hostinfo_SystemTimerNS() / 1000);
      /* The rate is checked again after 5 seconds in normal running but after 60 when throttled,
         so the log does not switch back and forth quickly. */
      int64 interval = t->throttled ? 60000000 : 5000000;
      if (nowUs - t->lastCheckUs > interval) {
         /* 3,000,000 bytes over 6 seconds give 500,000 per second. The divisor cannot be zero,
            because the interval has just been exceeded. */
         uint64 rate = (t->totalBytes - t->bytesAtLastCheck) * 1000000ull /
                       (uint64)(nowUs - t->lastCheckUs);
         t->throttled = rate > (uint64)t->bytesPerSec;
         t->lastCheckUs = nowUs;
         t->bytesAtLastCheck = t->totalBytes;
      }
   }
   /* Announced once, on the change into throttling. It is written directly, since going through
      Log would lead back into this check. */
   if (!was && t->throttled) {
      char buf[192 + 64];
      size_t pl;
      LogOwnPrefix(buf, 192);
      pl = strlen(buf);
      Str_Snprintf(buf + pl, sizeof buf - pl, "<<< %s Throttled >>>\n", t->name);
      if (logState.fd != -1) {
         LogWriteFile(buf, strlen(buf));
      }
      if (logState.systemLoggerUse != 0) {
         LogSyslog(ROW_120, buf);
      }
   }
   return t->throttled;
}

static void
LogSizeRotation(void)
{
   int fd;

   /* The rotating flag stops a line logged during the rotation from starting a second one. */
   if (logState.rotateSize == 0 || logState.fileSize <= logState.rotateSize ||
       logState.rotating || logState.fileName == NULL) {
      return;
   }
   logState.rotating = TRUE;
   if (logState.keepOld != 0) {
      File_Rotate(logState.fileName, (int)logState.keepOld, logState.fastRotation, NULL);
   }
   fd = LogOpenOrCreate(logState.fileName, NULL);
   if (fd < 0) {
      close(logState.fd);
      /* With fd at -1, later lines are treated as having no file. */
      logState.fd = -1;
   } else {
      logState.fileSize = 0;
      logState.discardedBytes = 0;
      /* dup2 puts the new file on the old descriptor number, so the number in use for the log does
         not change. */
      if (fd != logState.fd) {
         dup2(fd, logState.fd);
         close(fd);
      }
      /* The new file needs its own header, which LogChooseFileRoute has written right after this
         returns. */
      logState.headerPending = TRUE;
   }
   logState.rotating = FALSE;
}

static Bool
LogWriteOwnLine(const char *prefix, const char *format, ...) LMR_PRINTF(2, 3);

/* Writes straight to the descriptor, so these bytes are counted neither in fileSize nor in
   discardedBytes. The result is FALSE unless the whole line was written. */
static Bool
LogWriteOwnLine(const char *prefix, const char *format, ...)
{
   char buf[192 + 512];
   size_t pl = strlen(prefix);
   va_list ap;

   memcpy(buf, prefix, pl + 1);
   va_start(ap, format);
   Str_Vsnprintf(buf + pl, sizeof buf - pl, format, ap);
   va_end(ap);
   pl = strlen(buf);
   return write(logState.fd, buf, pl) == (ssize_t)pl;
}

static void
LogWriteHeader(void)
{
   char prefix[192];
   Bool ok = TRUE;
   const char *codeset;

   if (!logState.headerPending) {
      return;
   }
   LogOwnPrefix(prefix, sizeof prefix);
   codeset = CodeSet_CurrentName();
   /* &= does not short-circuit, so the remaining header lines are still attempted after one fails. */
   ok &= LogWriteOwnLine(prefix, "Log for %s pid=%d version=%s build=%s option=%s\n",
                         logState.productName ? logState.productName : "",
                         (int)getpid(), logState.productVersion ? logState.productVersion : "",
                         "build-1391575", "Release");
   ok &= LogWriteOwnLine(prefix, "The process is %zu-bit.\n", sizeof(void *) * 8);
   ok &= LogWriteOwnLine(prefix, "Host codepage=%s encoding=%s\n", codeset,
                         Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
   /* Without stamps in the prefixes, this line is where the header gives the time. */
   if (!logState.useTimeStamps) {
      LogLineRecord rec;
      LogMakeStamp(rec.date, sizeof rec.date, rec.msecs, sizeof rec.msecs, rec.zone,
                   sizeof rec.zone);
      ok &= LogWriteOwnLine(prefix, "Log creation time is %s%s%s\n", rec.date, rec.msecs,
                            rec.zone);
   }
   ok &= LogWriteOwnLine("", "%sHost is %s\n", prefix,
                         logState.osName ? logState.osName : "unknown");
   /* After a failure the header stays pending and is written again in full with the next line. */
   if (ok) {
      logState.headerPending = FALSE;
   }
}

/* Picks the route of a line that does not go to an output function. */
static LogRouteFunc
LogChooseFileRoute(Bool haveOutputFunction, size_t msgLen)
{
   /* An output function runs at depth 1 and may log with the bypass flag. That line arrives at
      depth 2, and taking off 1 lets it reach the file. Without such a function, depth 2 means the
      log called itself, and the line goes to the ring. */
   int32 depth = logState.lockDepth - (haveOutputFunction ? 1 : 0);

   if (!logState.initialized || depth > 1 ||
       (logState.fd == -1 && logState.systemLoggerUse == 0)) {
      return LogMemoryRoute;
   }
   if (LogThrottleCheck(&logState.throttle, msgLen)) {
      return LogMemoryRoute;
   }
   /* Rotation and header do too much work for a signal handler, so they wait for an ordinary line. */
   if (logState.fd != -1 && !UThreadBase_IsInSignal()) {
      LogSizeRotation();
      /* Tested again because a failed rotation closes the file. */
      if (logState.fd != -1) {
         LogWriteHeader();
      }
   }
   {
      /* Waiting lines, including those held back by the throttle, are written before the new one
         to keep their order. */
      LogRingBuffer *ring = LogRingGet();
      if (ring != NULL) {
         LogRingDrain(ring, LogFileRoute);
      }
   }
   return LogFileRoute;
}

/* ---- the central writer ---- */

/* Cuts each piece running up to and including a newline and routes it. */
static void
LogSplitLines(int row, const char *msg, size_t len, LogRouteFunc route)
{
   const char *p = msg;
   const char *end = msg + len;
   Bool first = TRUE;

   while (p < end) {
      const char *nl = memchr(p, '\n', end - p);
      /* The last piece may have no newline. A piece holds at least one byte, so the look at its
         last byte below is within bounds. */
      size_t pieceLen = nl != NULL ? (size_t)(nl - p) + 1 : (size_t)(end - p);
      LogLineRecord rec;
      const char *name = UThread_CurName();
      size_t nameLen = Str_Strlen(name, sizeof rec.threadName - 1);

      memset(&rec, 0, sizeof rec);
      LogMakeStamp(rec.date, sizeof rec.date, rec.msecs, sizeof rec.msecs, rec.zone,
                   sizeof rec.zone);
      memcpy(rec.threadName, name, nameLen);
      rec.threadName[nameLen] = '\0';
      rec.marker = 'F';
      /* Later lines of one message get marker 'T', shown as '+': "a\nb\n" gives 'F' and 'T'. If
         nothing but newlines is left, as in "a\n\n", the marker stays 'F'. */
      if (!logState.midLine && !first) {
         const char *q = p;
         Bool onlyNewlines = (*q == '\n');
         while (onlyNewlines && q < end) {
            onlyNewlines = (*q++ == '\n');
         }
         if (!onlyNewlines) {
            rec.marker = 'T';
         }
      }
      rec.levelRow = (char)('A' + row);
      route(&rec, !logState.midLine, p, pieceLen);
      /* Carried over to the next call: text logged without a newline makes the following message
         continue that line without a new prefix. */
      logState.midLine = p[pieceLen - 1] != '\n';
      p += pieceLen;
      first = FALSE;
   }
}

/* Cuts a text after its last whole character before its final byte and ends it. */
static size_t
LogCutLongLine(char *buf, size_t bufSize)
{
   size_t len = strlen(buf);
   size_t keep;

   if (len == 0) {
      Str_Strcpy(buf, LONG_LINE_TEXT, bufSize);
      return strlen(buf);
   }
   /* Leaving out the last byte makes space for the newline: "abcd" becomes "abc" plus a newline,
      and 4 is returned. */
   keep = BsdUtf8WholePrefix(buf, len - 1);
   if (keep == 0) {
      Str_Strcpy(buf, LONG_LINE_TEXT, bufSize);
      return strlen(buf);
   }
   buf[keep] = '\n';
   buf[keep + 1] = '\0';
   return keep + 1;
}

/* Formats the text, then takes the lock to write it. Lower numbers are more important, so a
   message passes when its number is at most the limit. Unlike the entry points below, it does not
   preserve errno. */
void
Log_VOutput(uint32 level, const char *format, va_list ap)
{
   int number = (int)(level & ~LEVEL_FLAGS);
   int row = LogFindRow(number);
   char stackBuf[LOG_STACK_BUFFER];
   char *msg = stackBuf;
   char *longBuf = NULL;
   size_t msgLen;
   int32 len;
   va_list aq;

   /* Messages nobody wants are dropped before the cost of formatting. */
   if (number != LOG_LEVEL_ALWAYS && number > logState.stderrMinLevel &&
       number > logState.logMinLevel) {
      return;
   }

   /* The arguments may be formatted up to three times, and a va_list cannot be walked twice, so
      each pass gets its own copy. */
   va_copy(aq, ap);
   len = Str_Vsnprintf(stackBuf, sizeof stackBuf, format, aq);
   va_end(aq);
   if (len >= 0) {
      msgLen = (size_t)len;
   } else {
      /* The large buffer goes to one caller at a time. If it is taken, the message stays in the
         stack buffer and is cut. */
      longBuf = atomic_exchange(&logState.longLineBuffer, NULL);
      if (longBuf != NULL) {
         va_copy(aq, ap);
         len = Str_Vsnprintf(longBuf, LOG_SCRATCH_SIZE, format, aq);
         va_end(aq);
         msg = longBuf;
      }
      if (len >= 0) {
         msgLen = (size_t)len;
      } else {
         /* It fits in neither buffer: format once more to keep as much as possible, then cut. The
            empty string set first gives LogCutLongLine valid text even if nothing is written. */
         size_t size = longBuf != NULL ? LOG_SCRATCH_SIZE : sizeof stackBuf;
         msg[0] = '\0';
         va_copy(aq, ap);
         Str_Vsnprintf(msg, size, format, aq);
         va_end(aq);
         msgLen = LogCutLongLine(msg, size);
      }
   }

   LogEnter();
   {
      LogOutputFunc fn = atomic_load(&logState.outputFunction);

      /* With an output function installed, standard error is written just when both flags are set. */
      if (number <= logState.stderrMinLevel &&
          (fn == NULL || (level & LEVEL_FLAGS) == LEVEL_FLAGS)) {
         const char *p = msg;
         size_t left = msgLen;
         /* write may accept part of the text, so the rest is tried again until it is done or an
            error occurs. */
         while (left > 0) {
            ssize_t n = write(STDERR_FILENO, p, left);
            if (n <= 0) {
               break;
            }
            p += n;
            left -= (size_t)n;
         }
      }
      if (number == LOG_LEVEL_ALWAYS || number <= logState.logMinLevel) {
         LogRouteFunc route;
         if (fn != NULL && !(level & LOG_BYPASS_OUTPUT_FUNCTION)) {
            route = LogOutputFunctionRoute;
         } else {
            /* Without a file (the log is not set up) lines wait in the ring. */
            route = LogChooseFileRoute(fn != NULL, msgLen);
         }
         LogSplitLines(row, msg, msgLen, route);
      }
   }
   /* Returned after routing, because msg may point into it until then. */
   if (longBuf != NULL) {
      atomic_store(&logState.longLineBuffer, longBuf);
   }
   LogLeave();
}

/* Writing and allocating can change errno. Saving it here lets callers log in an error path and
   still read the original value afterwards. */
void
LogV(uint32 level, const char *format, va_list ap)
{
   int savedErrno = errno;

   Log_VOutput(level, format, ap);
   errno = savedErrno;
}

void
Log(const char *format, ...)
{
   int savedErrno = errno;
   va_list ap;

   va_start(ap, format);
   Log_VOutput(LOG_LEVEL_INFO, format, ap);
   va_end(ap);
   errno = savedErrno;
}

void
Warning(const char *format, ...)
{
   int savedErrno = errno;
   va_list ap;

   va_start(ap, format);
   Log_VOutput(LOG_LEVEL_WARNING, format, ap);
   va_end(ap);
   errno = savedErrno;
}

void
LogLevel(uint32 level, const char *format, ...)
{
   int savedErrno = errno;
   va_list ap;

   va_start(ap, format);
   Log_VOutput(level, format, ap);
   va_end(ap);
   errno = savedErrno;
}

/* Calls 1-99, then every 100th to 9,900, every 10,000th to 990,000, then every 1,000,000th. */
static Bool
LogThrottleCount(uint32 *count)
{
   /* The counter belongs to the caller and should start at 0. When its 32 bits wrap, the rule for
      the first 99 calls applies again. */
   uint32 n = ++*count;

   return n < 100 || (n <= 9999 && n % 100 == 0) || (n <= 999999 && n % 10000 == 0) ||
          n % 1000000 == 0;
}

/* The call is counted even if the level limit then drops the message. */
void
LogThrottled(uint32 *count, const char *format, ...)
{
   int savedErrno = errno;

   if (LogThrottleCount(count)) {
      va_list ap;
      va_start(ap, format);
      Log_VOutput(LOG_LEVEL_INFO, format, ap);
      va_end(ap);
   }
   errno = savedErrno;
}

void
WarningThrottled(uint32 *count, const char *format, ...)
{
   int savedErrno = errno;

   if (LogThrottleCount(count)) {
      va_list ap;
      va_start(ap, format);
      Log_VOutput(LOG_LEVEL_WARNING, format, ap);
      va_end(ap);
   }
   errno = savedErrno;
}

void
Log_SetOutputFunction(LogOutputFunc func)
{
   int savedErrno = errno;

   LogEnter();
   /* Stored before the drain, because the route reads the function from the state for each line. */
   atomic_store(&logState.outputFunction, func);
   if (func != NULL) {
      LogRingBuffer *fresh = LogRingAlloc();
      if (fresh != NULL) {
         LogRingBuffer *old = LogRingGet();
         /* Swapping in a new ring first keeps the one being drained apart from lines logged while
            func runs. If the new ring cannot be allocated, the old one stays in place undrained. */
         atomic_store(&logState.ring, fresh);
         if (old != NULL) {
            LogRingDrain(old, LogOutputFunctionRoute);
            LogRingFree(old);
         }
      }
   }
   LogLeave();
   errno = savedErrno;
}

size_t
Log_MaxLineLength(void)
{
   return LOG_MAX_LINE_LENGTH;
}

/* Has no effect before the log is initialized. Clearing throttled as well ends a throttle already
   in force. */
void
Log_DisableThrottling(void)
{
   int savedErrno = errno;

   LogEnter();
   if (logState.initialized) {
      logState.throttle.bytesPerSec = -1;
      logState.throttle.throttled = FALSE;
   }
   LogLeave();
   errno = savedErrno;
}

void
Log_EnableStderrWarnings(Bool on)
{
   int savedErrno = errno;

   LogEnter();
   if (logState.initialized) {
      logState.stderrMinLevel = on ? LOG_LEVEL_WARNING : -1;
   }
   LogLeave();
   errno = savedErrno;
}

void
Log_DisableLocking(Bool on)
{
   int savedErrno = errno;

   LogEnter();
   if (logState.initialized) {
      logState.lockingDisabled = on;
   }
   LogLeave();
   errno = savedErrno;
}

/* Returns the state's own string, not a copy, so the caller must not free it. NULL means the log
   is not set up or has no file name. */
const char *
Log_GetFileName(void)
{
   const char *name;
   int savedErrno = errno;

   LogEnter();
   name = logState.initialized ? logState.fileName : NULL;
   LogLeave();
   errno = savedErrno;
   return name;
}

void
Log_KeepLogFile(Bool keep)
{
   int savedErrno = errno;

   LogEnter();
   /* The request is ignored when systemLoggerUse is 2. */
   if (logState.initialized && logState.systemLoggerUse != 2) {
      logState.keepFile = keep;
   }
   LogLeave();
   errno = savedErrno;
}

/* Works before initialization too, unlike the switches above. */
void
LogSetMinLevels(int32 logMinLevel, int32 stderrMinLevel)
{
   LogEnter();
   logState.logMinLevel = logMinLevel;
   logState.stderrMinLevel = stderrMinLevel;
   LogLeave();
}

/* The buffers are optional: where malloc fails the slot stays NULL and its users fall back to the
   stack, with a lower limit for long lines. */
void
LogAllocScratchBuffers(void)
{
   char *_Atomic *slots[] = {&logState.drainBuffer, &logState.outputBuffer,
                             &logState.longLineBuffer};
   size_t i;

   for (i = 0; i < sizeof slots / sizeof slots[0]; i++) {
      if (atomic_load(slots[i]) == NULL) {
         char *b = malloc(LOG_SCRATCH_SIZE);
         char *expected = NULL;
         /* A buffer stored by another thread in the meantime is kept, and this one is freed. */
         if (b != NULL && !atomic_compare_exchange_strong(slots[i], &expected, b)) {
            free(b);
         }
      }
   }
}

/* The ring is detached before it is freed, so LogRingGet cannot return it any more; a later line
   creates a new one. */
void
LogFreeRing(void)
{
   LogRingBuffer *ring = atomic_exchange(&logState.ring, NULL);

   if (ring != NULL) {
      LogRingFree(ring);
   }
}

/* A buffer in use is absent from its slot and is not freed here. Later lines work with their stack
   buffers. */
void
LogFreeScratchBuffers(void)
{
   free(atomic_exchange(&logState.drainBuffer, NULL));
   free(atomic_exchange(&logState.outputBuffer, NULL));
   free(atomic_exchange(&logState.longLineBuffer, NULL));
}
