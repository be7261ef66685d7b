/*
 * Host information: clocks.
 */
#ifndef LMR_BASE_HOSTINFO_H
#define LMR_BASE_HOSTINFO_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Microseconds since 1970. */
void Hostinfo_GetTimeOfDay(int64 *time);
/* The monotonic system timer in nanoseconds / microseconds. */
uint64 Hostinfo_SystemTimerNS(void);
uint64 Hostinfo_SystemTimerUS(void);

LMR_BASE_END_C

#endif
