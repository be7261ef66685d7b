/*
 * Host information: clocks and the operating-system names.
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

/* "NAME VERSION_ID (BUILD) sysname release" from /etc/os-release and
 * uname, or "sysname release" without the file; a new text, NULL when
 * uname fails. */
char *Hostinfo_OSFullName(void);
/* "linux" and the kernel's major version, "-64" on a 64-bit kernel; a new
 * text, NULL when uname fails. */
char *Hostinfo_OSShortName(void);
/* The kernel release's numbers: 2 to 4 numeric parts ("6.8",
 * "6.1.0-18-amd64"); FALSE and zeros for any other text. */
Bool Hostinfo_ParseOSRelease(const char *release, int32 version[4]);
/* The full name from an os-release text and the uname facts. */
char *Hostinfo_MakeOSFullName(const char *osRelease, const char *sysname, const char *release);

LMR_BASE_END_C

#endif
