/*
 * Calendar arithmetic by one-day steps through month-length tables, time
 * conversions and the Windows time-zone table.
 */

#include "timeutil/timeutil.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "misc/misc.h"
#include "panic/panic.h"
#include "unicode/unicode.h"

/* Converts between dates, clock readings and zone offsets. Day arithmetic walks a date forward one
   day at a time with TimeUtilStepForward, so its cost grows with the distance and the dates passed
   in must already be valid. Parsing checks the day against the same month lengths. Clock
   conversions lean on the C library, and the local zone's offset is looked up in a table whose row
   order decides between zones with equal offsets. */
static const uint32 monthDays[2][13] = {
   {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
   {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

/* 2024 and 2000 are leap years and 1900 is not: a century counts only when 400 divides it. */
static Bool
TimeUtilIsLeap(uint32 year)
{
   return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static uint32
TimeUtilMonthLength(uint32 year, uint32 month)
{
   /* Column 0 of the table is filler, so months 1 to 12 index it directly; a month beyond 12 would
      read outside it. */
   return monthDays[TimeUtilIsLeap(year) ? 1 : 0][month];
}

/* 2023-12-31 becomes 2024-01-01, and 2024-02-28 becomes 2024-02-29. */
static void
TimeUtilStepForward(TimeUtilDate *d)
{
   d->day++;
   if (d->day > TimeUtilMonthLength(d->year, d->month)) {
      d->day = 1;
      d->month++;
      if (d->month > 12) {
         d->month = 1;
         d->year++;
      }
   }
}

/* Strict order: equal dates give FALSE, which is what ends the walking loops on the target day. */
static Bool
TimeUtilDateIsEarlier(const TimeUtilDate *a, const TimeUtilDate *b)
{
   if (a->year != b->year) {
      return a->year < b->year;
   }
   if (a->month != b->month) {
      return a->month < b->month;
   }
   return a->day < b->day;
}

static Bool
TimeUtilIsDigit(char c)
{
   return c >= '0' && c <= '9';
}

/* The date is assembled in a local and copied out after the checks, so *d is unchanged on FALSE.
   "20240230" fails because February 2024 has 29 days, and year 0 is refused. */
Bool
TimeUtil_ParseCompactDate(TimeUtilDate *d, const char *text)
{
   uint32 v[8];
   TimeUtilDate r;
   int k;

   if (strlen(text) != 8) {
      return FALSE;
   }
   for (k = 0; k < 8; k++) {
      if (!TimeUtilIsDigit(text[k])) {
         return FALSE;
      }
      v[k] = (uint32)(text[k] - '0');
   }
   r.year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
   r.month = v[4] * 10 + v[5];
   r.day = v[6] * 10 + v[7];
   if (r.year == 0 || r.month < 1 || r.month > 12 || r.day < 1 ||
       r.day > TimeUtilMonthLength(r.year, r.month)) {
      return FALSE;
   }
   *d = r;
   return TRUE;
}

/* "2024-02-29" is squeezed to "20240229" and takes the same path as the short form. */
Bool
TimeUtil_ParseDate(TimeUtilDate *d, const char *text)
{
   size_t len = strlen(text);

   if (len == 8) {
      return TimeUtil_ParseCompactDate(d, text);
   }
   if (len == 10) {
      /* The separators at 4 and 7 may be anything. */
      char compact[9];

      memcpy(compact, text, 4);
      memcpy(compact + 4, text + 5, 2);
      memcpy(compact + 6, text + 8, 2);
      compact[8] = '\0';
      return TimeUtil_ParseCompactDate(d, compact);
   }
   return FALSE;
}

/* Positive when second is the later date. From 2024-03-01 to 2024-02-28 the dates are swapped, the
   walk takes 2 steps and the result is -2. */
int32
TimeUtil_DaysBetween(const TimeUtilDate *first, const TimeUtilDate *second)
{
   Bool swapped = TimeUtilDateIsEarlier(second, first);
   TimeUtilDate from = swapped ? *second : *first;
   const TimeUtilDate *to = swapped ? first : second;
   int32 count = 0;

   while (TimeUtilDateIsEarlier(&from, to)) {
      TimeUtilStepForward(&from);
      count++;
   }
   return swapped ? -count : count;
}

void
TimeUtil_AddDays(TimeUtilDate *d, uint32 nr)
{
   uint32 k;

   for (k = 0; k < nr; k++) {
      TimeUtilStepForward(d);
   }
}

/* Dates step forward only, so this guesses an early start, adds nr to a copy and moves both on
   until the copy reaches *d. For 2024-03-10 minus 30, b is 33, the guess is 02-07 and its copy
   03-08; two steps give 02-09. */
Bool
TimeUtil_SubtractDays(TimeUtilDate *d, uint32 nr)
{
   /* Two extra days per full 365 more than cover the leap days, and the 3 make up for a short
      February. A guess later than the answer could not be corrected by the loop below. */
   uint64 b = (uint64)nr + 2 * ((uint64)nr / 365) + 3;
   /* Signed 64-bit values let the fields drop below 1 until the borrowing is done, where uint32
      would wrap. */
   int64 year = (int64)d->year - (int64)(b / 365);
   int64 month = (int64)d->month - (int64)((b % 365) / 30);
   int64 day = (int64)d->day - (int64)((b % 365) % 30);
   TimeUtilDate estimate;
   TimeUtilDate copy;

   /* An estimate at or before the answer, borrowing 30-day months. */
   while (day < 1) {
      day += 30;
      month--;
   }
   while (month < 1) {
      month += 12;
      year--;
   }
   if (year <= 0) {
      return FALSE;
   }
   /* February 28 exists in every year, and lowering the day keeps the guess early. */
   if (month == 2 && day > 28) {
      day = 28;
   }
   estimate.year = (uint32)year;
   estimate.month = (uint32)month;
   estimate.day = (uint32)day;
   copy = estimate;
   TimeUtil_AddDays(&copy, nr);
   while (TimeUtilDateIsEarlier(&copy, d)) {
      TimeUtilStepForward(&estimate);
      TimeUtilStepForward(&copy);
   }
   *d = estimate;
   return TRUE;
}

uint32
TimeUtil_DaysUntil(const TimeUtilDate *d)
{
   time_t now = time(NULL);
   struct tm tm;
   TimeUtilDate today;
   uint32 count = 0;

   if (localtime_r(&now, &tm) == NULL) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   today.year = (uint32)tm.tm_year + 1900;
   today.month = (uint32)tm.tm_mon + 1;
   today.day = (uint32)tm.tm_mday;
   while (TimeUtilDateIsEarlier(&today, d)) {
      /* Ends the walk for far-off dates: 4097 stands for anything beyond 4096, so at most 4097
         steps are taken. */
      if (count > 4096) {
         return 4097;
      }
      TimeUtilStepForward(&today);
      count++;
   }
   return count > 4096 ? 4097 : count;
}

/* Compares from year down to second; the first pair that differs decides, and equal records give
   FALSE. */
Bool
TimeUtil_IsEarlier(const TimeUtilDateTime *a, const TimeUtilDateTime *b)
{
   const uint32 fa[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
   const uint32 fb[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
   int k;

   for (k = 0; k < 6; k++) {
      if (fa[k] != fb[k]) {
         return fa[k] < fb[k];
      }
   }
   return FALSE;
}

/* A missing date sorts after a present one: present against missing is TRUE, missing against
   anything is FALSE. */
Bool
TimeUtil_OptionalDateIsEarlier(const TimeUtilOptionalDate *first,
                               const TimeUtilOptionalDate *second)
{
   TimeUtilDate a;
   TimeUtilDate b;

   if (!first->present) {
      return FALSE;
   }
   if (!second->present) {
      return TRUE;
   }
   a.year = first->year, a.month = first->month, a.day = first->day;
   b.year = second->year, b.month = second->month, b.day = second->day;
   return TimeUtilDateIsEarlier(&a, &b);
}

/* year, month and day keep their old values, so readers must look at present first. */
void
TimeUtil_ClearOptionalDate(TimeUtilOptionalDate *d)
{
   d->present = FALSE;
}

void
TimeUtil_Now(Bool local, TimeUtilDateTime *out)
{
   time_t now = time(NULL);
   struct tm tm;

   if ((local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm)) == NULL) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   out->year = (uint32)tm.tm_year + 1900;
   out->month = (uint32)tm.tm_mon + 1;
   out->day = (uint32)tm.tm_mday;
   out->hour = (uint32)tm.tm_hour;
   out->minute = (uint32)tm.tm_min;
   out->second = (uint32)tm.tm_sec;
}

void
TimeUtil_TimeOfDay(TimeUtilTimeOfDay *out)
{
   struct timeval tv;

   gettimeofday(&tv, NULL);
   out->seconds = tv.tv_sec;
   out->microseconds = tv.tv_usec;
}

/* struct tm counts years from 1900 and months from 0. Zeroing first gives the fields not set here
   a defined value. */
static void
TimeUtilToTm(const TimeUtilDateTime *dt, struct tm *tm)
{
   memset(tm, 0, sizeof *tm);
   tm->tm_year = (int)dt->year - 1900;
   tm->tm_mon = (int)dt->month - 1;
   tm->tm_mday = (int)dt->day;
   tm->tm_hour = (int)dt->hour;
   tm->tm_min = (int)dt->minute;
   tm->tm_sec = (int)dt->second;
}

/* mktime reads the fields as local time and returns -1 when it cannot represent them. */
time_t
TimeUtil_LocalToTime(const TimeUtilDateTime *dt)
{
   struct tm tm;

   TimeUtilToTm(dt, &tm);
   tm.tm_isdst = -1; /* the system library decides */
   return mktime(&tm);
}

/* timegm reads the fields as UTC whatever the local zone, so 1970-01-01 00:00:00 gives 0. */
time_t
TimeUtil_UtcToTime(const TimeUtilDateTime *dt)
{
   struct tm tm;

   if (dt->year < 1970) {
      return -1;
   }
   TimeUtilToTm(dt, &tm);
   return timegm(&tm);
}

/* ctime_r writes local time and needs room for 26 bytes. The caller frees the copy; a failed
   conversion gives NULL. */
char *
TimeUtil_FormatTime(time_t t)
{
   char buf[64];
   size_t len;

   if (ctime_r(&t, buf) == NULL) {
      return NULL;
   }
   len = strlen(buf);
   if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
   }
   return Util_StrdupOrPanic(buf);
}

/* 15000000 intervals past 1970 give 1 s and 500000000 ns: ten million intervals make a second, and
   the remainder times 100 stays below 10^9. */
int
TimeUtil_FileTimeToUnix(struct timespec *ts, int64 fileTime)
{
   if (fileTime < TIMEUTIL_FILETIME_1970) {
      ts->tv_sec = 0;
      ts->tv_nsec = 0;
      return -1;
   }
   ts->tv_sec = (time_t)((fileTime - TIMEUTIL_FILETIME_1970) / 10000000);
   ts->tv_nsec = (long)((fileTime - TIMEUTIL_FILETIME_1970) % 10000000 * 100);
   return 0;
}

/* The reverse of TimeUtil_FileTimeToUnix; nanoseconds short of a full 100 are dropped. */
int64
TimeUtil_UnixToFileTime(int64 seconds, int64 nanoseconds)
{
   return seconds * 10000000 + nanoseconds / 100 + TIMEUTIL_FILETIME_1970;
}

/* offset is in minutes east of UTC, without daylight saving. Among rows sharing an offset the
   first one wins, so moving rows changes results: 60 gives index 110, because that row stands
   before 95. */
static const struct {
   int32 index;
   int32 offset;
   const char *name;
} windowsZones[] = {
   {0, -720, "Dateline Standard Time"},
   {1, -660, "Samoa Standard Time"},
   {2, -600, "Hawaiian Standard Time"},
   {3, -540, "Alaskan Standard Time"},
   {4, -480, "Pacific Standard Time"},
   {10, -420, "Mountain Standard Time"},
   {13, -420, "Mountain Standard Time (Mexico)"},
   {15, -420, "US Mountain Standard Time"},
   {20, -360, "Central Standard Time"},
   {25, -360, "Canada Central Standard Time"},
   {30, -360, "Central Standard Time (Mexico)"},
   {33, -360, "Central America Standard Time"},
   {35, -300, "Eastern Standard Time"},
   {40, -300, "US Eastern Standard Time"},
   {45, -300, "SA Pacific Standard Time"},
   {50, -240, "Atlantic Standard Time"},
   {55, -240, "SA Western Standard Time"},
   {56, -240, "Pacific SA Standard Time"},
   {60, -210, "Newfoundland Standard Time"},
   {65, -180, "E. South America Standard Time"},
   {70, -180, "SA Eastern Standard Time"},
   {73, -180, "Greenland Standard Time"},
   {75, -120, "Mid-Atlantic Standard Time"},
   {80, -60, "Azores Standard Time"},
   {83, -60, "Cape Verde Standard Time"},
   {85, 0, "GMT Standard Time"},
   {90, 0, "Greenwich Standard Time"},
   {110, 60, "W. Europe Standard Time"},
   {95, 60, "Central Europe Standard Time"},
   {100, 60, "Central European Standard Time"},
   {105, 60, "Romance Standard Time"},
   {113, 60, "W. Central Africa Standard Time"},
   {115, 120, "E. Europe Standard Time"},
   {120, 120, "Egypt Standard Time"},
   {125, 120, "FLE Standard Time"},
   {130, 120, "GTB Standard Time"},
   {135, 120, "Israel Standard Time"},
   {140, 120, "South Africa Standard Time"},
   {145, 180, "Russian Standard Time"},
   {150, 180, "Arab Standard Time"},
   {155, 180, "E. Africa Standard Time"},
   {158, 180, "Arabic Standard Time"},
   {160, 210, "Iran Standard Time"},
   {165, 240, "Arabian Standard Time"},
   {170, 240, "Caucasus Standard Time"},
   {175, 270, "Afghanistan Standard Time"},
   {180, 300, "Ekaterinburg Standard Time"},
   {185, 300, "West Asia Standard Time"},
   {190, 330, "India Standard Time"},
   {193, 345, "Nepal Standard Time"},
   {195, 360, "Central Asia Standard Time"},
   {200, 360, "Sri Lanka Standard Time"},
   {201, 360, "N. Central Asia Standard Time"},
   {203, 390, "Myanmar Standard Time"},
   {205, 420, "SE Asia Standard Time"},
   {207, 420, "North Asia Standard Time"},
   {210, 480, "China Standard Time"},
   {215, 480, "Singapore Standard Time"},
   {220, 480, "Taipei Standard Time"},
   {225, 480, "W. Australia Standard Time"},
   {227, 480, "North Asia East Standard Time"},
   {230, 540, "Korea Standard Time"},
   {235, 540, "Tokyo Standard Time"},
   {240, 540, "Yakutsk Standard Time"},
   {245, 570, "AUS Central Standard Time"},
   {250, 570, "Cen. Australia Standard Time"},
   {255, 600, "AUS Eastern Standard Time"},
   {260, 600, "E. Australia Standard Time"},
   {265, 600, "Tasmania Standard Time"},
   {270, 600, "Vladivostok Standard Time"},
   {275, 600, "West Pacific Standard Time"},
   {280, 660, "Central Pacific Standard Time"},
   {285, 720, "Fiji Standard Time"},
   {290, 720, "New Zealand Standard Time"},
   {300, 780, "Tonga Standard Time"},
};

/* name may be NULL when only the index is wanted; otherwise it is set on both outcomes, to the
   zone's name or to NULL. */
static int32
TimeUtilWindowsZoneOfOffset(int32 minutes, char **name)
{
   size_t k;

   for (k = 0; k < sizeof windowsZones / sizeof windowsZones[0]; k++) {
      if (windowsZones[k].offset == minutes) {
         if (name != NULL) {
            *name = Unicode_AllocWithLength(windowsZones[k].name, -1, STRING_ENCODING_UTF8);
         }
         return windowsZones[k].index;
      }
   }
   if (name != NULL) {
      *name = NULL;
   }
   return -1;
}

int32
TimeUtil_WindowsZoneOfLocalTime(char **name)
{
   time_t now = time(NULL);
   struct tm tm;
   int32 minutes;

   if (localtime_r(&now, &tm) == NULL) {
      if (name != NULL) {
         *name = NULL;
      }
      return -1;
   }
   /* tm_gmtoff is in seconds east of UTC and includes daylight saving. Taking the hour off again
      finds the standard offset: New York in summer has -240, becomes -300 and matches index 35. */
   minutes = (int32)(tm.tm_gmtoff / 60);
   if (tm.tm_isdst > 0) {
      minutes -= 60;
   }
   return TimeUtilWindowsZoneOfOffset(minutes, name);
}
