/*
 * Host clocks: wall-clock microseconds and the monotonic system timer.
 */

#include "hostinfo/hostinfo.h"

#include <sys/time.h>
#include <time.h>

/* Joins the seconds and fraction that the system clocks report into single integers; the
   microsecond timer is the nanosecond one divided by 1000, dropping the remainder. */
void
Hostinfo_GetTimeOfDay(int64 *time)
{
   struct timeval tv;

   gettimeofday(&tv, NULL);
   *time = (int64)tv.tv_sec * 1000000 + tv.tv_usec;
}

uint64
Hostinfo_SystemTimerNS(void)
{
   struct timespec ts;

   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64)ts.tv_sec * 1000000000u + (uint64)ts.tv_nsec;
}

uint64
Hostinfo_SystemTimerUS(void)
{
   return Hostinfo_SystemTimerNS() / 1000;
}
