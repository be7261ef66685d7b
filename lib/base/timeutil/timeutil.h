/*
 * Calendar arithmetic on plain dates (stepping one day at a time, so any
 * year from 1 on works without time-zone effects), conversions between the
 * system's time, calendar records and the Windows file-time count, and the
 * Windows time-zone index of the local zone.
 */
#ifndef LMR_BASE_TIMEUTIL_H
#define LMR_BASE_TIMEUTIL_H

#include <time.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef struct TimeUtilDate {
   uint32 year;
   uint32 month; /* 1-12 */
   uint32 day;   /* 1-31 */
} TimeUtilDate;

typedef struct TimeUtilDateTime {
   uint32 year;
   uint32 month;
   uint32 day;
   uint32 hour;
   uint32 minute;
   uint32 second;
} TimeUtilDateTime;

typedef struct TimeUtilOptionalDate {
   Bool present;
   uint32 year;
   uint32 month;
   uint32 day;
} TimeUtilOptionalDate;

typedef struct TimeUtilTimeOfDay {
   int64 seconds;
   int64 microseconds;
} TimeUtilTimeOfDay;

/* 100-nanosecond intervals from 1601-01-01 UTC to 1970-01-01. */
#define TIMEUTIL_FILETIME_1970 116444736000000000LL

/* "YYYYMMDD", or ten characters with the digits at 0-3, 5-6 and 8-9. */
Bool TimeUtil_ParseDate(TimeUtilDate *d, const char *text);
Bool TimeUtil_ParseCompactDate(TimeUtilDate *d, const char *text);
int32 TimeUtil_DaysBetween(const TimeUtilDate *first, const TimeUtilDate *second);
void TimeUtil_AddDays(TimeUtilDate *d, uint32 nr);
/* FALSE, the date unchanged, when the result would fall before year 1. */
Bool TimeUtil_SubtractDays(TimeUtilDate *d, uint32 nr);
/* Days from today's local date; 0 for today or earlier, 4097 above 4096. */
uint32 TimeUtil_DaysUntil(const TimeUtilDate *d);
Bool TimeUtil_IsEarlier(const TimeUtilDateTime *first, const TimeUtilDateTime *second);
Bool TimeUtil_OptionalDateIsEarlier(const TimeUtilOptionalDate *first,
                                    const TimeUtilOptionalDate *second);
void TimeUtil_ClearOptionalDate(TimeUtilOptionalDate *d);
void TimeUtil_Now(Bool local, TimeUtilDateTime *out);
void TimeUtil_TimeOfDay(TimeUtilTimeOfDay *out);
time_t TimeUtil_LocalToTime(const TimeUtilDateTime *dt);
/* -1 for a year before 1970. */
time_t TimeUtil_UtcToTime(const TimeUtilDateTime *dt);
/* As ctime_r writes it, without the final newline; a new text. */
char *TimeUtil_FormatTime(time_t t);
/* 0 and the time since 1970; -1 and zeros for a file time before 1970. */
int TimeUtil_FileTimeToUnix(struct timespec *ts, int64 fileTime);
int64 TimeUtil_UnixToFileTime(int64 seconds, int64 nanoseconds);
/* The Windows zone index of the local zone and its name (new text), or -1
 * and NULL when no row matches. */
int32 TimeUtil_WindowsZoneOfLocalTime(char **name);

LMR_BASE_END_C

#endif
