/*
 * Log internals shared with the log set-up and with diagnostics: the line
 * record kept in front of each line in the memory ring, the prefix and time
 * stamp formatting, and the level and buffer settings the set-up fills.
 */
#ifndef LMR_BASE_LOG_INT_H
#define LMR_BASE_LOG_INT_H

#include <time.h>

#include "log/log.h"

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
