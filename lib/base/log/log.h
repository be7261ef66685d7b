/*
 * The library's own log: level filtering, line prefixes, throttling and the
 * four places a line can go (standard error, a custom output function, the
 * log file with or beside syslog, or a 32 KB in-memory ring that holds every
 * line written before the log is set up).
 */
#ifndef LMR_BASE_LOG_H
#define LMR_BASE_LOG_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Flag bits carried above the level number. */
#define LOG_BYPASS_OUTPUT_FUNCTION 0x80000000u
#define LOG_ALSO_TO_STDERR 0x40000000u

#define LOG_LEVEL_WARNING 110
#define LOG_LEVEL_ALWAYS 115
#define LOG_LEVEL_INFO 120

typedef void (*LogOutputFunc)(int level, const char *line);

void Log(const char *format, ...) LMR_PRINTF(1, 2);
void Warning(const char *format, ...) LMR_PRINTF(1, 2);
void LogLevel(uint32 level, const char *format, ...) LMR_PRINTF(2, 3);
void LogV(uint32 level, const char *format, va_list ap);
void LogThrottled(uint32 *count, const char *format, ...) LMR_PRINTF(2, 3);
void WarningThrottled(uint32 *count, const char *format, ...) LMR_PRINTF(2, 3);

void Log_VOutput(uint32 level, const char *format, va_list ap);
void Log_SetOutputFunction(LogOutputFunc func);
size_t Log_MaxLineLength(void);
void Log_MakeTimeString(Bool millisec, char *buf, size_t size);
void Log_DisableThrottling(void);
void Log_EnableStderrWarnings(Bool on);
void Log_DisableLocking(Bool on);

/* Operations around the log file. */
const char *Log_GetFileName(void);
void Log_KeepLogFile(Bool keep);

LMR_BASE_END_C

#endif
