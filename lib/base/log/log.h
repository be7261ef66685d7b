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

typedef struct MsgList MsgList;

#define LOG_OUTPUT_PARAMS_VERSION 0x1234567u
#define LOG_SYSLOG_ID_SIZE 128

/* Output settings of the set-up: defaults, then the preferences named log.*. */
typedef struct LogOutputParams {
   uint32 version;
   const char *fileName;
   const char *config;
   const char *appSuffix;
   const char *productName;
   const char *productVersion;
   Bool append;
   Bool manageFile;
   Bool useThreadName;
   Bool useTimeStamps;
   Bool useMilliseconds;
   Bool useLevelDesignator;
   Bool fastRotation;
   Bool keep;
   Bool syncAfterWrite;
   Bool systemDirectory;
   int32 stderrMinLevel;
   int32 logMinLevel;
   uint32 permissions;
   uint32 keepOld;
   uint32 throttleThreshold;
   uint32 throttleBytesPerSec;
   uint32 rotateSize;
   uint32 systemLoggerUse;
   char syslogId[LOG_SYSLOG_ID_SIZE];
} LogOutputParams;

/* Accepts a log file name of the set-up's folder (Log_PurgeOldLogs). */
typedef Bool (*LogFilterFunc)(void *data, const char *fileName);

Bool Log_Init(const char *appPrefix);
Bool Log_InitEx(const char *fileName, const char *config, const char *appSuffix,
                const char *appPrefix);
Bool Log_InitWithFile(const char *fileName, const char *appPrefix);
/* The defaults of the record (the caller's texts stay its own). */
void Log_DefaultParams(LogOutputParams *params, const char *fileName, const char *config,
                       const char *appSuffix);
void Log_ReadParams(const char *appPrefix, LogOutputParams *params);
Bool Log_InitWithParams(const LogOutputParams *params);
void Log_Exit(void);
Bool Log_SwitchFile(const char *fileName, const char *config, Bool manageFile,
                    uint32 systemLoggerUse, const char *syslogId, MsgList **msgs);
int *Log_GetFileDescriptorAddress(void);
Bool Log_IsEnabled(void);
void Log_SetPermissions(uint32 mode);
void Log_SetFileOptions(Bool append, uint32 keepOld, uint32 rotateSize, Bool fastRotation,
                        uint32 throttleThreshold, uint32 throttleBytesPerSec);
void Log_SetLineOptions(Bool useTimeStamps, Bool useMilliseconds, Bool useThreadName);
Bool Log_RemoveFile(Bool force);
void Log_BackupOldFiles(const char *fileName, Bool noRename);
Bool Log_CopyFile(const char *path, MsgList **msgs);
Bool Log_PurgeOldLogs(LogFilterFunc filter, void *data);
/* The destination bits of a "log.destination" value (1 none, 2 file, 4 syslog). */
uint32 Log_ParseDestinations(const char *key, const char *value);

LMR_BASE_END_C

#endif
