// Calendar arithmetic, time conversions and the Windows zone of the local
// time.

#include "timeutil/timeutil.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Turns a date into fixed-width text, so that the tests compare year, month and day in one step
// and a failure prints a readable date.
std::string Text(const TimeUtilDate &d) {
   char buf[32];
   snprintf(buf, sizeof buf, "%04u-%02u-%02u", d.year, d.month, d.day);
   return buf;
}

TimeUtilDate D(uint32 y, uint32 m, uint32 d) { return TimeUtilDate{y, m, d}; }

}  // namespace

TEST(TimeUtil, ParseDates) {
   // Two layouts pass: eight digits, or ten characters with one character of any kind after the
   // year and after the month. The refused rows cover year 0, month 13, day 0, a missing digit and
   // a letter O among the digits. 1900 has no 29 February because it divides by 100 but not by
   // 400, while 2000 does.
   struct Case {
      const char *text;
      bool ok;
      const char *date;
   } cases[] = {
      {"20240229", true, "2024-02-29"},   {"20230229", false, ""},
      {"20241301", false, ""},            {"2024-02-29", true, "2024-02-29"},
      {"2024x02y29", true, "2024-02-29"}, {"00000101", false, ""},
      {"20240100", false, ""},            {"2024013", false, ""},
      {"2024O131", false, ""},            {"19000229", false, ""},
      {"20000229", true, "2000-02-29"},   {"", false, ""},
   };
   for (const auto &c : cases) {
      // The 9s mark the date beforehand: a refused text must leave all three fields as they were.
      TimeUtilDate d = D(9, 9, 9);
      EXPECT_EQ(TimeUtil_ParseDate(&d, c.text), c.ok) << c.text;
      EXPECT_EQ(Text(d), c.ok ? c.date : "0009-09-09") << c.text;
   }
   TimeUtilDate d;
   EXPECT_FALSE(TimeUtil_ParseCompactDate(&d, "2024-02-29"));
}

TEST(TimeUtil, DayArithmetic) {
   TimeUtilDate a = D(2023, 12, 31), b = D(2024, 3, 1);
   // From 31 December it is 31 days to the end of January, 29 more to the end of February and 1 to
   // 1 March, 61 in all. The sign is positive when the second date is the later one.
   EXPECT_EQ(TimeUtil_DaysBetween(&a, &b), 61);
   EXPECT_EQ(TimeUtil_DaysBetween(&b, &a), -61);
   EXPECT_EQ(TimeUtil_DaysBetween(&a, &a), 0);

   struct Case {
      TimeUtilDate from;
      uint32 n;
      const char *added;
   } adds[] = {{D(2024, 2, 28), 1, "2024-02-29"}, {D(2023, 2, 28), 1, "2023-03-01"},
               {D(2023, 12, 31), 1, "2024-01-01"}, {D(2000, 1, 1), 366, "2001-01-01"}};
   for (const auto &c : adds) {
      TimeUtilDate d = c.from;
      TimeUtil_AddDays(&d, c.n);
      EXPECT_EQ(Text(d), c.added);
   }

   // Subtraction cannot go below year 1: taking 20 days from 10 January of that year returns false
   // and keeps the date. In the last row 365 days lead back to 1 January 2023 and the 366th to the
   // day before.
   struct Sub {
      TimeUtilDate from;
      uint32 n;
      bool ok;
      const char *result;
   } subs[] = {
      {D(1, 1, 10), 5, true, "0001-01-05"},   {D(1, 1, 10), 20, false, "0001-01-10"},
      {D(2024, 3, 1), 1, true, "2024-02-29"}, {D(2024, 3, 31), 31, true, "2024-02-29"},
      {D(2024, 1, 1), 0, true, "2024-01-01"}, {D(2024, 1, 1), 366, true, "2022-12-31"},
   };
   for (const auto &c : subs) {
      TimeUtilDate d = c.from;
      EXPECT_EQ(TimeUtil_SubtractDays(&d, c.n), c.ok) << Text(c.from) << " - " << c.n;
      EXPECT_EQ(Text(d), c.result) << Text(c.from) << " - " << c.n;
   }
   // Subtraction undoes addition over many spans.
   for (uint32 n = 0; n < 3000; n += 37) {
      // Spans of up to 2997 days cross several year ends and the leap days of 2024 and 2028.
      TimeUtilDate d = D(2020, 7, 15);
      TimeUtil_AddDays(&d, n);
      ASSERT_TRUE(TimeUtil_SubtractDays(&d, n));
      ASSERT_EQ(Text(d), "2020-07-15") << n;
   }
}

TEST(TimeUtil, DaysUntilAndComparisons) {
   TimeUtilDateTime now;
   TimeUtil_Now(TRUE, &now);
   TimeUtilDate today = D(now.year, now.month, now.day);
   TimeUtilDate soon = today, far = today, past = today;
   TimeUtil_AddDays(&soon, 10);
   TimeUtil_AddDays(&far, 5000);
   ASSERT_TRUE(TimeUtil_SubtractDays(&past, 3));
   uint32 s = TimeUtil_DaysUntil(&soon);
   EXPECT_TRUE(s == 10 || s == 9) << s;  // a date change may fall between
   // The answer stops at 4097 however far the date lies, so 5000 days ahead gives the cap, and a
   // date change during the test cannot alter it.
   EXPECT_EQ(TimeUtil_DaysUntil(&far), 4097u);
   // A past date gives 0, not a negative count wrapped round in the unsigned result.
   EXPECT_EQ(TimeUtil_DaysUntil(&past), 0u);

   TimeUtilDateTime x = {2024, 5, 6, 7, 8, 9}, y = x;
   EXPECT_FALSE(TimeUtil_IsEarlier(&x, &y));
   y.second = 10;
   EXPECT_TRUE(TimeUtil_IsEarlier(&x, &y));
   EXPECT_FALSE(TimeUtil_IsEarlier(&y, &x));
   // The earlier time gets the larger second, so the result is right only if the year is compared
   // first.
   y = x;
   y.year = 2023;
   y.second = 59;
   EXPECT_TRUE(TimeUtil_IsEarlier(&y, &x));

   // The date called none starts out as set, so the call that clears it must really unset it. An
   // unset date sorts after each set one, and two unset dates are not earlier than one another.
   TimeUtilOptionalDate p = {TRUE, 2024, 1, 1}, q = {TRUE, 2024, 1, 2}, none = {TRUE, 1, 1, 1};
   TimeUtil_ClearOptionalDate(&none);
   EXPECT_TRUE(TimeUtil_OptionalDateIsEarlier(&p, &q));
   EXPECT_FALSE(TimeUtil_OptionalDateIsEarlier(&q, &p));
   EXPECT_TRUE(TimeUtil_OptionalDateIsEarlier(&p, &none));
   EXPECT_FALSE(TimeUtil_OptionalDateIsEarlier(&none, &p));
   EXPECT_FALSE(TimeUtil_OptionalDateIsEarlier(&none, &none));
}

TEST(TimeUtil, Conversions) {
   // The 7s show that both fields are written, even when the result is zero.
   struct timespec ts = {7, 7};
   EXPECT_EQ(TimeUtil_FileTimeToUnix(&ts, 116444736000000000LL), 0);
   EXPECT_EQ(ts.tv_sec, 0);
   EXPECT_EQ(ts.tv_nsec, 0);
   // File times count units of 100 ns, and the large constant is the start of 1970. 15000003 units
   // past it are 1.5000003 seconds: 1 second and 500000300 ns.
   EXPECT_EQ(TimeUtil_FileTimeToUnix(&ts, 116444736000000000LL + 15000000 + 3), 0);
   EXPECT_EQ(ts.tv_sec, 1);
   EXPECT_EQ(ts.tv_nsec, 500000300);
   ts = {7, 7};
   // A file time before 1970 returns -1 and sets both fields to zero instead of giving negative
   // seconds.
   EXPECT_EQ(TimeUtil_FileTimeToUnix(&ts, 0), -1);
   EXPECT_EQ(ts.tv_sec, 0);
   EXPECT_EQ(ts.tv_nsec, 0);
   // The last 99 ns are less than one unit and are dropped.
   EXPECT_EQ(TimeUtil_UnixToFileTime(1, 500000399), 116444736000000000LL + 15000003);

   TimeUtilDateTime epoch = {1970, 1, 1, 0, 0, 0}, later = {2024, 2, 29, 12, 30, 15},
                    early = {1969, 12, 31, 23, 59, 59};
   EXPECT_EQ(TimeUtil_UtcToTime(&epoch), 0);
   EXPECT_EQ(TimeUtil_UtcToTime(&later), 1709209815);
   // One second before 1970 is a proper result of -1, so callers cannot take this value alone as a
   // sign of failure.
   EXPECT_EQ(TimeUtil_UtcToTime(&early), -1);

   // The zone belongs to the whole process, so it is changed in a separate one and the other tests
   // keep theirs. An empty string means success; other text is the failure message.
   basetest::InFreshProcess([]() -> std::string {
      setenv("TZ", "UTC0", 1);
      tzset();
      TimeUtilDateTime t = {2024, 2, 29, 12, 30, 15};
      char *text = TimeUtil_FormatTime(TimeUtil_LocalToTime(&t));
      std::string s = text;
      free(text);
      return s == "Thu Feb 29 12:30:15 2024" ? "" : "got '" + s + "'";
   });

   TimeUtilTimeOfDay tod;
   TimeUtil_TimeOfDay(&tod);
   // The clock may pass a second between the two readings, so a difference of 1 is allowed.
   EXPECT_LT(std::llabs(tod.seconds - (int64)time(nullptr)), 2);
   EXPECT_GE(tod.microseconds, 0);
   EXPECT_LT(tod.microseconds, 1000000);
}

TEST(TimeUtil, WindowsZoneOfTheLocalTime) {
   // In a TZ string the sign runs against common use: XST-1 is one hour east of UTC and XST+5 five
   // hours west. No zone lies 17 minutes from UTC, so that row expects -1 and a null name.
   struct Case {
      const char *tz;
      int32 index;
      const char *name;
   } cases[] = {
      {"XST-1", 110, "W. Europe Standard Time"},
      // Daylight saving all year: +120 less the hour of saving.
      {"XST-1XDT,J1/0,J365/25", 110, "W. Europe Standard Time"},
      {"IST-5:30", 190, "India Standard Time"},
      {"XST+5", 35, "Eastern Standard Time"},
      {"XST-0:17", -1, nullptr},
   };
   for (const auto &c : cases) {
      basetest::InFreshProcess([&]() -> std::string {
         setenv("TZ", c.tz, 1);
         tzset();
         // The name starts as a marker text, so the row without a zone passes only if the call
         // itself stores null.
         char *name = (char *)"unset";
         int32 index = TimeUtil_WindowsZoneOfLocalTime(&name);
         std::string got = std::to_string(index) + " " + (name ? name : "(none)");
         std::string want = std::to_string(c.index) + " " + (c.name ? c.name : "(none)");
         free(name);
         return got == want ? "" : std::string(c.tz) + ": got " + got;
      });
   }
}
