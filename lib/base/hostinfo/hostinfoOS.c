/*
 * The operating-system names: the long description from /etc/os-release
 * and uname, and the short "linux<major>-64" name. Both are made once; the
 * first caller to finish stores them.
 */

#include "hostinfo/hostinfo.h"

#include <ctype.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include "log/log.h"
#include "misc/misc.h"
#include "str/str.h"

/* Builds both names from uname and the os-release text in local storage, then copies them into
   static buffers under a short spin lock. A flag set after the copies tells later callers that the
   buffers are complete and will not change, so they read them without the lock. The public getters
   run this step first and return a fresh copy. The release parser and the full-name builder touch
   no shared state and can be used alone. */
#define HOSTINFO_OS_RELEASE "/etc/os-release"
#define HOSTINFO_FULL_SIZE 512
#define HOSTINFO_SHORT_SIZE 128

static char hostinfoFullName[HOSTINFO_FULL_SIZE];
static char hostinfoShortName[HOSTINFO_SHORT_SIZE];
static atomic_flag hostinfoNamesLock = ATOMIC_FLAG_INIT;
static atomic_bool hostinfoNamesSet;

/* "6.1.0-18-amd64" gives 6, 1, 0, 18, and "6.8" gives 6, 8, 0, 0. A lone "6" has fewer than two
   parts, so the array is cleared again. */
Bool
Hostinfo_ParseOSRelease(const char *release, int32 version[4])
{
   const char *p = release;
   int parts = 0;

   memset(version, 0, 4 * sizeof version[0]);
   while (parts < 4 && isdigit((unsigned char)*p)) {
      long v = 0;

      while (isdigit((unsigned char)*p)) {
         /* Further digits are skipped once v has nine of them, so the result stays at or below
            999999999 and fits an int32. */
         if (v < 100000000) {
            v = v * 10 + (*p - '0');
         }
         p++;
      }
      version[parts++] = (int32)v;
      if (*p != '.' && *p != '-') {
         break;
      }
      /* A separator without a digit after it ends the numbers, as before "amd64". */
      if (!isdigit((unsigned char)p[1])) {
         break;
      }
      p++;
   }
   if (parts < 2) {
      memset(version, 0, 4 * sizeof version[0]);
      return FALSE;
   }
   return TRUE;
}

/* The value of KEY= in an os-release text, unquoted, into out. */
static Bool
HostinfoOSReleaseValue(const char *text, const char *key, char *out, size_t outSize)
{
   size_t keyLen = strlen(key);
   const char *line = text;

   while (line != NULL && *line != '\0') {
      const char *end = strchr(line, '\n');
      size_t len = end != NULL ? (size_t)(end - line) : strlen(line);

      /* The '=' test keeps VERSION from matching a VERSION_ID line. The first matching line
         decides, even when its value is then refused. */
      if (len > keyLen && strncmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
         const char *v = line + keyLen + 1;
         size_t vLen = len - keyLen - 1;

         /* Quotes are dropped only as a matching pair; the length test keeps a single quote
            character from counting as both ends. */
         if (vLen >= 2 && (v[0] == '"' || v[0] == '\'') && v[vLen - 1] == v[0]) {
            v++;
            vLen -= 2;
         }
         if (vLen == 0 || vLen >= outSize) {
            return FALSE;
         }
         memcpy(out, v, vLen);
         out[vLen] = '\0';
         return TRUE;
      }
      line = end != NULL ? end + 1 : NULL;
   }
   return FALSE;
}

char *
Hostinfo_MakeOSFullName(const char *osRelease, const char *sysname, const char *release)
{
   char name[128];
   char version[64];
   char build[64];
   char *full;
   size_t len;

   if (osRelease != NULL && HostinfoOSReleaseValue(osRelease, "NAME", name, sizeof name) &&
       HostinfoOSReleaseValue(osRelease, "VERSION_ID", version, sizeof version)) {
      /* The build falls back to the code name and then to the version itself, which fits because
         both buffers are 64 bytes. */
      if (!HostinfoOSReleaseValue(osRelease, "BUILD_ID", build, sizeof build) &&
          !HostinfoOSReleaseValue(osRelease, "VERSION_CODENAME", build, sizeof build)) {
         Str_Strcpy(build, version, sizeof build);
      }
      full = Str_AsprintfOrPanic(NULL, "%s %s (%s) %s %s", name, version, build, sysname, release);
   } else {
      Log("%s: Failed to read the system version file.\n", "HostinfoOSData");
      full = Str_AsprintfOrPanic(NULL, "%s %s", sysname, release);
   }
   len = strlen(full);
   if (len > 0 && full[len - 1] == '\n') {
      full[len - 1] = '\0';
   }
   return full;
}

static char *
HostinfoReadOSRelease(void)
{
   FILE *f = fopen(HOSTINFO_OS_RELEASE, "re");
   char *text;
   size_t n;

   if (f == NULL) {
      return NULL;
   }
   text = Util_MallocOrPanic(8192);
   /* Reads one byte less than the buffer holds, leaving room for the terminator; a longer file is
      cut there. */
   n = fread(text, 1, 8191, f);
   text[n] = '\0';
   fclose(f);
   return text;
}

static Bool
HostinfoOSData(void)
{
   struct utsname un;
   char *osRelease;
   char *full;
   char shortName[HOSTINFO_SHORT_SIZE];
   int32 version[4];

   if (atomic_load(&hostinfoNamesSet)) {
      return TRUE;
   }
   if (uname(&un) < 0) {
      Warning("%s: uname failed %d\n", "HostinfoOSData", errno);
      return FALSE;
   }
   /* An unreadable release is only logged: version[0] is then 0 and the short name starts with
      "linux0". */
   if (!Hostinfo_ParseOSRelease(un.release, version)) {
      Warning("%s: unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
              un.release);
   }
   osRelease = HostinfoReadOSRelease();
   full = Hostinfo_MakeOSFullName(osRelease, un.sysname, un.release);
   free(osRelease);
   Str_Snprintf(shortName, sizeof shortName, "%s%d%s", "linux", version[0],
                strstr(un.machine, "64") != NULL ? "-64" : "");

   /* Spins rather than sleeps, which is tolerable because uname, the file read and the formatting
      are already done. */
   while (atomic_flag_test_and_set(&hostinfoNamesLock)) {
   }
   /* Checked again under the lock: another thread may have stored the names meanwhile, and its
      readers may be copying the buffers, so they must not be rewritten. */
   if (!atomic_load(&hostinfoNamesSet)) {
      Str_Snprintf(hostinfoFullName, sizeof hostinfoFullName, "%s", full);
      Str_Strcpy(hostinfoShortName, shortName, sizeof hostinfoShortName);
      atomic_store(&hostinfoNamesSet, TRUE);
   }
   atomic_flag_clear(&hostinfoNamesLock);
   free(full);
   return TRUE;
}

char *
Hostinfo_OSFullName(void)
{
   return HostinfoOSData() ? Util_StrdupOrPanic(hostinfoFullName) : NULL;
}

char *
Hostinfo_OSShortName(void)
{
   return HostinfoOSData() ? Util_StrdupOrPanic(hostinfoShortName) : NULL;
}
