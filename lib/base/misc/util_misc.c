/*
 * Small utilities: path expansion, aligned copies, the processor
 * identification, sleeping by the monotonic clock and primes.
 */

#include "misc/misc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "hostinfo/hostinfo.h"
#include "log/log.h"
#include "panic/panic.h"
#include "str/str.h"
#include "strutil/strutil.h"
#include "unicode/unicode.h"

/* Gathers independent helpers, most of which keep no state between calls. Path expansion cuts a
   name into chunks, replaces those that name a home directory or a variable, and joins them again;
   the home override is the one setting it keeps. The processor functions share one CPUID wrapper,
   which also covers machines without the instruction. Sleeping works against a deadline on the
   system timer, so an early wake-up does not shorten it. Returned texts and file contents are new
   allocations that pass to the caller. */
#define UTIL_MAX_CHUNKS 100

static char *utilHomeOverride;

/* NULL clears the override, because the copy of NULL is NULL and the home directory is then looked
   up again. */
void
Util_SetHomeOverride(const char *dir)
{
   char *copy = Util_StrdupOrPanic(dir);

   free(utilHomeOverride);
   utilHomeOverride = copy;
}

/* The home directory a leading "~" chunk names, as a new text; NULL (the
 * chunk is kept) when it cannot be had. */
static char *
UtilExpandHome(const char *chunk)
{
   struct passwd *pw;

   /* The override stands for "~" and for "~name" alike, so while it is set the user database is
      not read. */
   if (utilHomeOverride != NULL) {
      return Util_StrdupOrPanic(utilHomeOverride);
   }
   if (chunk[1] == '\0') {
      pw = getpwuid(getuid());
      if (pw == NULL) {
         Log("Could not get passwd for current user.\n");
         return NULL;
      }
   } else {
      pw = getpwnam(chunk + 1);
      if (pw == NULL) {
         Log("Could not get passwd for user '%s'.\n", chunk + 1);
         return NULL;
      }
   }
   if (pw->pw_dir == NULL || pw->pw_dir[0] == '\0') {
      Log("Could not get home directory for user.\n");
      return NULL;
   }
   return Util_StrdupOrPanic(pw->pw_dir);
}

/* The value a "$NAME" chunk stands for, as a new text. */
static char *
UtilExpandVariable(const char *name, const char *input)
{
   /* The environment comes first, so a variable called PID or USER there wins over the computed
      value. The two fallbacks ignore case, while getenv does not. */
   const char *value = getenv(name);

   if (value != NULL) {
      return Util_StrdupOrPanic(value);
   }
   if (strcasecmp(name, "PID") == 0) {
      return Str_AsprintfOrPanic(NULL, "%d", (int)getpid());
   }
   if (strcasecmp(name, "USER") == 0) {
      struct passwd *pw = getpwuid(getuid());

      return Util_StrdupOrPanic(pw != NULL && pw->pw_name != NULL ? pw->pw_name : "unknown");
   }
   Log("Environment variable '%s' not defined in '%s'.\n", name, input);
   /* An undefined name vanishes from the path: "a$NOPE/b" becomes "a/b". */
   return Util_StrdupOrPanic("");
}

static Bool
UtilIsNameByte(char c)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/* "~/a$B/c" is cut into "~", "/a", "$B" and "/c"; with home "/h" and B set to "x" the result is
   "/h/ax/c". Inserted values are not expanded again. The result is NULL for invalid UTF-8, for too
   many chunks and when the joined text cannot be allocated. */
char *
Util_ExpandString(const char *fileName)
{
   char *chunks[UTIL_MAX_CHUNKS];
   size_t lengths[UTIL_MAX_CHUNKS];
   int count = 0;
   const char *p = fileName;
   char *result = NULL;
   size_t total = 1;
   int k;

   if (!Unicode_ValidateBuffer(fileName, -1, STRING_ENCODING_UTF8)) {
      Log("%s: Filename is not valid UTF-8.\n", "Util_ExpandString");
      return NULL;
   }
   if (fileName[0] != '~' && strchr(fileName, '$') == NULL) {
      return Util_StrdupOrPanic(fileName);
   }

   while (*p != '\0') {
      const char *end;

      /* Tested before a chunk is stored, so that at out exactly count entries are valid and can be
         freed. */
      if (count == UTIL_MAX_CHUNKS) {
         Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", fileName);
         goto out;
      }
      if (p == fileName && *p == '~') {
         end = strchr(p, '/');
         if (end == NULL) {
            end = p + strlen(p);
         }
      } else if (*p == '$') {
         end = p + 1;
         while (UtilIsNameByte(*end)) {
            end++;
         }
      } else {
         end = strchr(p, '$');
         if (end == NULL) {
            end = p + strlen(p);
         }
      }
      chunks[count] = Util_StrndupOrPanic(p, (size_t)(end - p));
      count++;
      p = end;
   }

   for (k = 0; k < count; k++) {
      char *expanded = NULL;

      /* A tilde counts only at the start of the name. A "$" with no name byte after it stays in
         the path as it is, as does a home chunk whose lookup failed. */
      if (k == 0 && chunks[k][0] == '~') {
         expanded = UtilExpandHome(chunks[k]);
      } else if (chunks[k][0] == '$' && chunks[k][1] != '\0') {
         expanded = UtilExpandVariable(chunks[k] + 1, fileName);
      }
      if (expanded != NULL) {
         free(chunks[k]);
         chunks[k] = expanded;
      }
      lengths[k] = strlen(chunks[k]);
      total += lengths[k];
   }

   result = malloc(total);
   if (result == NULL) {
      Log("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString",
          fileName);
      goto out;
   }
   {
      size_t at = 0;

      for (k = 0; k < count; k++) {
         memcpy(result + at, chunks[k], lengths[k]);
         at += lengths[k];
      }
      result[at] = '\0';
   }

out:
   for (k = 0; k < count; k++) {
      free(chunks[k]);
   }
   return result;
}

/* A file longer than max is cut at max bytes without an error. The buffer gets a terminator after
   the data, but contents with zero bytes need lenOut to tell their length. On failure the result
   is NULL with errno set. */
char *
Util_ReadSmallFile(const char *path, size_t max, size_t *lenOut)
{
   /* O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The file type is then
      tested on the open descriptor, so the path cannot be swapped between test and read. */
   int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
   struct stat st;
   size_t room = max < 4096 ? max : 4096;
   size_t len = 0;
   char *buf;

   if (fd < 0) {
      return NULL;
   }
   if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EINVAL;
      return NULL;
   }
   buf = Util_MallocOrPanic(room + 1);
   for (;;) {
      ssize_t n;

      if (len == room) {
         if (room == max) {
            break;
         }
         /* Doubles the room but stops at max, comparing by subtraction so that the doubling cannot
            overflow. With max 10000 the sizes are 4096, 8192 and 10000, with one more byte for the
            terminator. */
         room = max - room > room ? room * 2 : max;
         buf = Util_ReallocOrPanic(buf, room + 1);
      }
      n = read(fd, buf + len, room - len);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         /* free and close may change errno, so the read error is kept across them. */
         int err = errno;

         free(buf);
         close(fd);
         errno = err;
         return NULL;
      }
      if (n == 0) {
         break;
      }
      len += (size_t)n;
   }
   close(fd);
   buf[len] = '\0';
   if (lenOut != NULL) {
      *lenOut = len;
   }
   return buf;
}

void *
Util_AlignedCopy(void *dst, const void *src, size_t len)
{
   /* OR-ing both addresses and the length shows in one test whether they share an alignment. With
      addresses 0x1000 and 0x2004 and length 16 the low bits are 4, so the copy goes by 32-bit
      words. */
   uintptr_t all = (uintptr_t)dst | (uintptr_t)src | (uintptr_t)len;
   size_t k;

   if ((all & 7) == 0) {
      uint64 *d = dst;
      const uint64 *s = src;

      for (k = 0; k < len / 8; k++) {
         d[k] = s[k];
      }
   } else if ((all & 3) == 0) {
      uint32 *d = dst;
      const uint32 *s = src;

      for (k = 0; k < len / 4; k++) {
         d[k] = s[k];
      }
   } else {
      memmove(dst, src, len);
   }
   return dst;
}

/* One CPUID leaf; FALSE where there is no such instruction. */
static Bool
UtilCpuid(uint32 leaf, uint32 regs[4])
{
#if defined(__x86_64__) || defined(__i386__)
   __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
   return TRUE;
#else
   (void)leaf;
   regs[0] = regs[1] = regs[2] = regs[3] = 0;
   return FALSE;
#endif
}

Bool
Hostinfo_GetCpuid(CpuidInfo *info)
{
   uint32 r[4];
   char vendor[13];

   /* Leaf 0 returns the highest basic leaf in r[0]; zero there means that leaf 1, needed below,
      does not exist. */
   if (!UtilCpuid(0, r) || r[0] == 0) {
      Warning("HOSTINFO: No CPUID information available.\n");
      return FALSE;
   }
   /* The vendor text lies in EBX, EDX, ECX order, hence the indexes 1, 3, 2: "Genu", "ineI",
      "ntel". */
   memcpy(vendor, &r[1], 4);
   memcpy(vendor + 4, &r[3], 4);
   memcpy(vendor + 8, &r[2], 4);
   vendor[12] = '\0';
   if (strcmp(vendor, "GenuineIntel") == 0) {
      info->vendor = CPUID_VENDOR_INTEL;
   } else if (strcmp(vendor, "AuthenticAMD") == 0) {
      info->vendor = CPUID_VENDOR_AMD;
   } else {
      info->vendor = CPUID_VENDOR_UNKNOWN;
   }
   UtilCpuid(1, r);
   info->version = r[0];
   /* These are the base fields without the extended family and model bits, which stay in version.
      A version of 0x306A9 gives family 6, model 10, stepping 9 and type 0. */
   info->family = (uint8)((r[0] >> 8) & 0xF);
   info->model = (uint8)((r[0] >> 4) & 0xF);
   info->stepping = (uint8)(r[0] & 0xF);
   info->type = (uint8)((r[0] >> 12) & 0x3);
   info->features = r[3];
   info->extfeatures = r[2];
   return TRUE;
}

char *
Hostinfo_CpuidText(void)
{
   static const uint32 groups[2][3] = {{0x0, 0x1, 0xA}, {0x80000000, 0x80000001, 0x80000008}};
   DynamicBuffer b;
   char *text;
   int g;

   DynamicBuffer_Init(&b);
   for (g = 0; g < 2; g++) {
      uint32 r[4];
      uint32 highest;
      int k;

      UtilCpuid(groups[g][0], r);
      highest = r[0];
      /* A group whose first leaf reports a maximum below itself is not supported and is left out
         with a warning. */
      if (highest < groups[g][0]) {
         Warning("HOSTINFO: No CPUID information available. Based = %08X.\n", groups[g][0]);
         continue;
      }
      for (k = 0; k < 3; k++) {
         uint32 leaf = groups[g][k];

         if (leaf > highest) {
            continue;
         }
         UtilCpuid(leaf, r);
         StrUtil_AppendFormatOrPanic(&b, "%08X:%08X%08X%08X%08X-", leaf, r[0], r[1], r[2], r[3]);
      }
   }
   /* Each record ends in "-"; the last one is dropped here so that the terminator takes its place. */
   if (b.size > 0 && b.data[b.size - 1] == '-') {
      b.size--;
   }
   DynamicBuffer_SafeAppendHere(&b, "", 1);
   text = DynamicBuffer_Detach(&b);
   return text;
}

Bool
HostKind_IsKrx(void)
{
   return FALSE;
}

Bool
HostKind_IsKrxVariant(void)
{
   return FALSE;
}

void
Util_SleepMicroseconds(uint64 usecs)
{
   uint64 end = Hostinfo_SystemTimerUS() + usecs;

   for (;;) {
      uint64 now = Hostinfo_SystemTimerUS();
      uint64 left;

      if (now >= end) {
         return;
      }
      /* The remainder is worked out afresh in each round, so a signal that ends usleep early only
         causes another round. Pieces of at most a second also keep the cast from cutting a long
         wait. */
      left = end - now;
      usleep((useconds_t)(left > 1000000 ? 1000000 : left));
   }
}

void
Util_SleepSeconds(uint32 secs)
{
   /* The cast comes before the product: 5000 seconds are 5000000000 microseconds, which do not fit
      32 bits. */
   Util_SleepMicroseconds((uint64)secs * 1000000);
}

/* Returns the smallest prime that is not below n: 7 stays 7, while 8 tries 9, which 3 divides, and
   then 11. */
uint32
Util_NextPrime(uint32 n)
{
   uint32 candidate;

   /* 0xFFFFFFFB is the largest 32-bit prime, so above it the search would have no answer to find. */
   if (n >= 0xFFFFFFFCu) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   if (n < 3) {
      return 2;
   }
   for (candidate = n | 1;; candidate += 2) {
      /* The cap is 65521 squared, and 65521 is the largest prime below 65536. No 32-bit number
         needs a larger prime divisor tested, so the loop can stop there. */
      uint64 limit = candidate < 0xFFE200E1u ? candidate : 0xFFE200E1u;
      uint64 d;
      Bool prime = TRUE;

      for (d = 3; d * d <= limit; d += 2) {
         if (candidate % d == 0) {
            prime = FALSE;
            break;
         }
      }
      if (prime) {
         return candidate;
      }
   }
}

pthread_t
Util_GetCurrentThreadId(void)
{
   return pthread_self();
}
