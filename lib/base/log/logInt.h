/*
 * Log internals shared with the log set-up and with diagnostics: the line
 * record kept in front of each line in the memory ring, the prefix and time
 * stamp formatting, and the level and buffer settings the set-up fills.
 */
#ifndef LMR_BASE_LOG_INT_H
#define LMR_BASE_LOG_INT_H

#include <time.h>

#include "log/log.h"
#include "ulock/ulock.h"
#include "util/utilMsg.h"

LMR_BASE_BEGIN_C

#define LOG_RING_SIZE 32768
#define LOG_SCRATCH_SIZE 32768
#define LOG_STACK_BUFFER 320
#define LOG_MAX_LINE_LENGTH 32685

/* What describes one line: 82 bytes, stored in front of it in the ring. */
typedef struct {
   char date[32];
   char msecs[8];
   char zone[8];
   char threadName[32];
   char marker;   /* 'F' first line of a message, 'T' a following line */
   char levelRow; /* row index of the level table plus 'A' */
} LogLineRecord;

#ifndef __cplusplus
/* The state's layout uses C11 atomics: C code only. */
typedef struct {
   char *base;
   int32 writePos;
   int32 readPos;
   int32 used;
   uint32 size;
} LogRingBuffer;

typedef struct {
   const char *name;
   Bool throttled;
   uint32 threshold;
   int32 bytesPerSec;
   uint64 totalBytes;
   int64 lastCheckUs;
   uint64 bytesAtLastCheck;
} LogThrottle;

/* The one process-wide log state; fields after the first block serve the file. */
typedef struct {
   int32 fd;
   uint32 systemLoggerUse;
   LogOutputFunc _Atomic outputFunction;
   Bool lockingDisabled;
   ULockRecLock *_Atomic lock;
   int32 logMinLevel;
   int32 stderrMinLevel;
   Bool useLevelDesignator;
   uint32 lockRank;
   LogThrottle throttle;
   char *fileName;
   Bool useTimeStamps;
   Bool useThreadName;
   Bool useMilliseconds;
   Bool initialized;
   Bool midLine;
   Bool keepFile;
   int32 lockDepth;
   LogRingBuffer *_Atomic ring;
   char *_Atomic drainBuffer;
   char *_Atomic outputBuffer;
   char *_Atomic longLineBuffer;
   /* The file. */
   char *appSuffix;
   char *productName;
   char *productVersion;
   char *osName;
   char *syslogId;
   Bool headerPending;
   Bool append;
   Bool rotating;
   Bool fastRotation;
   Bool syncAfterWrite;
   Bool nameFromDefault;
   Bool systemDirectory;
   uint32 keepOld;
   uint32 permissions;
   uint64 fileSize;
   uint64 rotateSize;
   uint64 discardedBytes;
} LogState;

extern LogState logState;
#endif

void LogEnter(void);
void LogLeave(void);
/* Frees the ring (its lines are lost). */
void LogFreeRing(void);
void LogFreeScratchBuffers(void);
/* Sends text to syslog at the row of level 120's priority. */
void LogSyslogText(const char *text);
/* Opens or creates the log file, refusing links and swapped files (set-up). */
int LogOpenOrCreate(const char *path, MsgList **msgs);
/* The microsecond clock the throttle reads (tests put their own in; NULL restores). */
void Log_SetTimerForTest(uint64 (*timerUs)(void));

typedef void (*LogRouteFunc)(const LogLineRecord *record, Bool atLineStart,
                             const char *piece, size_t len);

/* Level numbers: lines up to logMinLevel reach the log, up to stderrMinLevel stderr. */
void LogSetMinLevels(int32 logMinLevel, int32 stderrMinLevel);
/* The three 32 KB scratch buffers the set-up allocates. */
void LogAllocScratchBuffers(void);
/* Hands every complete line in the ring to a route, oldest first. */
void LogDrainRing(LogRouteFunc route);
/* The level number and letter of a record's row. */
int LogRowLevel(const LogLineRecord *record);
char LogRowLetter(const LogLineRecord *record);
/* The line prefix of a record (time stamp, thread name, level designator). */
void LogFormatPrefix(const LogLineRecord *record, Bool continuation, char *buf, size_t size);
void LogSetPrefixOptions(Bool useTimeStamps, Bool useMilliseconds, Bool useThreadName,
                         Bool useLevelDesignator);
void LogFormatTimeStamp(const LogLineRecord *record, Bool millisec, char *buf, size_t size);
/* The zone text of a broken-down local time: "Z" or "+hh:mm" / "-hh:mm". */
void LogZoneText(const struct tm *tm, char *buf, size_t size);

LMR_BASE_END_C

#endif
