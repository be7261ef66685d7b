/*
 * Utility helpers of the base library.
 */
#include "util/util.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "str/str.h"
#include "posix/posix.h"
#include "random/random.h"
#include "util/utilMsg.h"

/* Checks in the order existence, type, access. Once the path is expanded, each failure queues a
   message for the user and frees the expanded copy before returning. */
Bool
Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode)
{
   char *epath = Util_ExpandString(path);
   if (epath == NULL) {
      return FALSE;
   }
   struct stat st;
   if (Posix_Stat(epath, &st) != 0) {
      /* A failed stat of whatever cause leads here, so the message reports mkdir's error, not
         stat's. */
      if (Posix_Mkdir(epath, mode) != 0) {
         UtilMsg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n",
                        epath, Err_ErrString());
         free(epath);
         return FALSE;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      UtilMsg_Append("@&!*@*@(msg.util.msde.notDir)The path \"%s\" exists, but it is not "
                     "a directory.\n",
                     epath);
      free(epath);
      return FALSE;
   }
   /* Also applies to a directory just made: a mode such as 0500 lacks write permission, so an
      ordinary user gets FALSE although mkdir succeeded. */
   if (FileIO_Access(epath, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXEC |
                               FILEIO_ACCESS_EXISTS) != FILEIO_RESULT_SUCCESS) {
      UtilMsg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: "
                     "%s.\n",
                     epath, Err_ErrString());
      free(epath);
      return FALSE;
   }
   free(epath);
   return TRUE;
}

/* Fills five numbers from the leading dotted part; sscanf stops at the first mismatch and the rest
   stay 0. "7.5-rc" gives 7,5,0,0,0, and NULL or text without a leading number gives 1,0,0,0,0. */
static void
UtilReadDotted(const char *s, int v[5])
{
   memset(v, 0, 5 * sizeof v[0]);
   if (s == NULL || sscanf(s, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]) < 1) {
      memset(v, 0, 5 * sizeof v[0]);
      v[0] = 1;
   }
}

/* Compares part by part as numbers, so "1.10" is above "1.9" and "7" equals "7.0.0". Parts after
   the fifth are ignored. */
int
Util_CompareDotted(const char *s1, const char *s2)
{
   int a[5];
   int b[5];
   UtilReadDotted(s1, a);
   UtilReadDotted(s2, b);
   for (int i = 0; i < 5; i++) {
      if (a[i] < b[i]) {
         return -1;
      }
      if (a[i] > b[i]) {
         return 1;
      }
   }
   return 0;
}

char *
Util_GetOptShortText(const Util_Option *opts, int mode)
{
   size_t n = 0;
   /* The table ends at an entry with neither name nor value; an entry with just one of them is an
      option and must not stop the count. */
   for (const Util_Option *o = opts; o->name != NULL || o->val != 0; o++) {
      n++;
   }
   /* Worst case: one mode character, three characters per option (a letter and "::") and the NUL.
      Two options need at most 8 bytes. */
   char *s = malloc(2 + 3 * n);
   if (s == NULL) {
      return NULL;
   }
   char *p = s;
   if (mode == 2) {
      *p++ = '-';
   } else if (mode == 1) {
      *p++ = '+';
   }
   for (size_t i = 0; i < n; i++) {
      /* Values that don't fit a character belong to options with a long form alone, so they get no
         letter. */
      if (opts[i].val >= 1 && opts[i].val <= 255) {
         *p++ = (char)opts[i].val;
         if (opts[i].has_arg == required_argument) {
            *p++ = ':';
         } else if (opts[i].has_arg == optional_argument) {
            *p++ = ':';
            *p++ = ':';
         }
      }
   }
   *p = '\0';
   return s;
}

/* Rebuilds both tables on each call. They can be freed afterwards because getopt_long carries its
   progress in optind and a position within argv, not in the tables. */
int
Util_GetOpt(int argc, char *const *argv, const Util_Option *opts, int mode)
{
   size_t n = 0;
   size_t named = 0;
   for (const Util_Option *o = opts; o->name != NULL || o->val != 0; o++) {
      n++;
      if (o->name != NULL) {
         named++;
      }
   }
   struct option *longOpts = calloc(named + 1, sizeof *longOpts);
   char *shortOpts = Util_GetOptShortText(opts, mode);
   if (longOpts == NULL || shortOpts == NULL) {
      free(longOpts);
      free(shortOpts);
      return -1;
   }
   size_t j = 0;
   /* Leaves nameless entries out, since getopt_long would take the first one as the end of the
      list. The extra zeroed record from calloc is the real end. */
   for (size_t i = 0; i < n; i++) {
      if (opts[i].name != NULL) {
         longOpts[j++] = opts[i];
      }
   }
   int rc = getopt_long(argc, argv, shortOpts, longOpts, NULL);
   free(longOpts);
   free(shortOpts);
   return rc;
}

Bool
Util_IsSuperUser(void)
{
   return geteuid() == 0;
}

/* With source "/a/b.log", ext "txt" alone gives "/a/b.txt", and name "c" alone gives "/a/c". An
   absolute name ignores the source's directory. The caller frees the result. */
char *
Util_DeriveFileName(const char *source, const char *name, const char *ext)
{
   if (source == NULL || (name == NULL && ext == NULL)) {
      Warning("invalid use of function\n");
      return NULL;
   }
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(source, &dir, &base);
   Bool dirUsable = dir[0] != '\0' && strcmp(dir, ".") != 0;
   char *result;
   if (name != NULL) {
      if (!Util_IsAbsolutePath(name) && dirUsable) {
         result = Str_AsprintfOrPanic(NULL, "%s/%s%s%s", dir, name, ext ? "." : "",
                                      ext ? ext : "");
      } else {
         result = Str_AsprintfOrPanic(NULL, "%s%s%s", name, ext ? "." : "", ext ? ext : "");
      }
   } else {
      char *dot = strrchr(base, '.');
      if (dot != NULL) {
         *dot = '\0';
      }
      if (dirUsable) {
         result = Str_AsprintfOrPanic(NULL, "%s/%s.%s", dir, base, ext);
      } else {
         result = Str_AsprintfOrPanic(NULL, "%s.%s", base, ext);
      }
   }
   free(dir);
   free(base);
   return result;
}

/* Bytes Escape_Do must escape: NUL, so the packed text is one C string, and '#', so a literal one
   isn't read as an escape. */
static const int utilPackEsc[256] = {[0] = 1, ['#'] = 1};

/* Each text is joined with its NUL before escaping, which keeps empty arguments and argument
   borders intact for Util_UnpackArgv. */
char *
Util_PackArgv(char *const *argv, size_t count)
{
   size_t total = 0;
   for (size_t i = 0; i < count; i++) {
      total += strlen(argv[i]) + 1;
   }
   char *joined = Util_MallocOrPanic(total + 1);
   char *p = joined;
   for (size_t i = 0; i < count; i++) {
      size_t len = strlen(argv[i]) + 1;
      memcpy(p, argv[i], len);
      p += len;
   }
   char *packed = Escape_Do('#', utilPackEsc, joined, total, NULL);
   free(joined);
   ASSERT_MEM_ALLOC(packed);
   return packed;
}

/* Returns separately allocated texts in an array closed by a NULL that count leaves out. */
char **
Util_UnpackArgv(const char *packed, size_t *count)
{
   size_t size = 0;
   char *raw = Escape_Undo('#', packed, strlen(packed), &size);
   ASSERT_MEM_ALLOC(raw);
   size_t n = 0;
   for (size_t i = 0; i < size; i++) {
      if (raw[i] == '\0') {
         n++;
      }
   }
   /* A last piece without its NUL still counts as a text. */
   Bool tail = size > 0 && raw[size - 1] != '\0';
   char **argv = Util_CallocOrPanic(n + (tail ? 1 : 0) + 1, sizeof *argv);
   size_t k = 0;
   size_t start = 0;
   for (size_t i = 0; i < size; i++) {
      if (raw[i] == '\0') {
         argv[k++] = Util_StrdupOrPanic(raw + start);
         start = i + 1;
      }
   }
   if (tail) {
      argv[k++] = Util_StrndupOrPanic(raw + start, size - start);
   }
   free(raw);
   *count = k;
   return argv;
}

/* A byte takes two digits and a space, the last space giving way to the NUL: two bytes need 6
   characters, "1A 2B" and NUL. FALSE means the output was cut short or had no room at all. */
Bool
Util_BufferToHex(char *out, size_t outSize, const uint8 *buf, size_t size)
{
   static const char hex[] = "0123456789ABCDEF";
   if (outSize == 0) {
      return FALSE;
   }
   size_t n = outSize / 3;
   if (n > size) {
      n = size;
   }
   for (size_t i = 0; i < n; i++) {
      out[3 * i] = hex[buf[i] >> 4];
      out[3 * i + 1] = hex[buf[i] & 0xF];
      out[3 * i + 2] = ' ';
   }
   out[n == 0 ? 0 : 3 * n - 1] = '\0';
   return n == size;
}

uint32
Util_Checksum32(const uint32 *buf, int len)
{
   uint32 sum = 0;
   const uint8 *p = (const uint8 *)buf;
   for (int i = 0; i + 4 <= len; i += 4) {
      uint32 w;
      /* Copying instead of dereferencing matters because Util_Checksum passes byte pointers that
         may not be aligned. */
      memcpy(&w, p + i, 4);
      sum ^= w;
   }
   return sum;
}

uint32
Util_Checksum(const uint8 *buf, int len)
{
   int whole = len & ~3;
   uint32 sum = Util_Checksum32((const uint32 *)buf, whole);
   /* The one to three left-over bytes go in as the low bytes of a last word padded with zeros:
      byte 1 is shifted by 8, byte 2 by 16. */
   for (int i = 0; i < (len & 3); i++) {
      sum ^= (uint32)buf[whole + i] << (8 * i);
   }
   return sum;
}

uint32
Util_Checksumv(const UtilChecksumPiece *pieces, int count)
{
   uint32 sum = 0;
   uint64 before = 0;
   for (int i = 0; i < count; i++) {
      uint32 c = Util_Checksum(pieces[i].data, (int)pieces[i].length);
      /* A piece that starts inside a word must have its bytes moved to the lanes they would hold
         in one joined buffer. After a 3-byte piece, the next checksum is rotated by 24 bits. */
      unsigned rot = (unsigned)(8 * (before % 4));
      if (rot != 0) {
         c = (c << rot) | (c >> (32 - rot));
      }
      sum ^= c;
      before += pieces[i].length;
   }
   return sum;
}

uint32
Util_HashString(const char *text)
{
   uint32 hash = 5381;
   for (const char *p = text; *p; p++) {
      /* The int8 cast sign-extends bytes from 0x80 up whether or not char is signed, so hashes
         agree across platforms. "a" gives 5381 * 33 + 97 = 177670. */
      hash = hash * 33 + (uint32)(int32)(int8)*p;
   }
   return hash;
}

static uint32 crcTable[256];
static int crcTableReady;

uint32
CRC_Compute(const uint8 *buf, int len)
{
   /* Pairs with the release store below: a thread that sees the flag set also sees the whole
      table. */
   if (!__atomic_load_n(&crcTableReady, __ATOMIC_ACQUIRE)) {
      for (uint32 n = 0; n < 256; n++) {
         uint32 c = n;
         for (int k = 0; k < 8; k++) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
         }
         /* Every thread computes the same values, so a racing fill is harmless. */
         __atomic_store_n(&crcTable[n], c, __ATOMIC_RELAXED);
      }
      __atomic_store_n(&crcTableReady, 1, __ATOMIC_RELEASE);
   }
   uint32 crc = 0xFFFFFFFFu;
   for (int i = 0; i < len; i++) {
      crc = crcTable[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
   }
   return crc ^ 0xFFFFFFFFu;
}

/* Computes 16807 * state modulo 2^31 - 1 without dividing. As 2^31 leaves remainder 1, the high
   part can be added to the low 31 bits; the second fold takes in a carry to bit 31. Zero would
   repeat forever, so it becomes 1. */
uint32
Util_ParkMillerNext(uint32 state)
{
   if (state == 0) {
      return 1;
   }
   uint64 product = 16807ull * state;
   uint32 lo = (uint32)(product & 0x7FFFFFFF);
   uint32 hi = (uint32)(product >> 31);
   uint32 x = lo + hi;
   x = (x & 0x7FFFFFFF) + (x >> 31);
   return x;
}

/* True for each count below 100, then each hundredth below 10000, each 10000th below a million and
   each millionth after that: 200 passes, 250 doesn't. */
Bool
Util_IsThrottleStep(uint32 count)
{
   return count < 100 || (count < 10000 && count % 100 == 0) ||
          (count < 1000000 && count % 10000 == 0) || count % 1000000 == 0;
}

static int32 logFixedTable[256];
static int logFixedReady;

static void
LogFixedInit(void)
{
   if (__atomic_load_n(&logFixedReady, __ATOMIC_ACQUIRE)) {
      return;
   }
   for (int i = 0; i < 256; i++) {
      __atomic_store_n(&logFixedTable[i], (int32)floor(65536.0 * log2(1.0 + i / 256.0)),
                       __ATOMIC_RELAXED);
   }
   __atomic_store_n(&logFixedReady, 1, __ATOMIC_RELEASE);
}

/* The highest set bit gives the whole part and the table the fraction. For 3, m is 1 and the index
   128, so the numerator is 65536 + 38336 = 103872, or about 1.585. Zero is reported as -1. */
void
LogFixed_Base2(uint64 value, int32 *numerator, uint32 *denominator)
{
   LogFixedInit();
   *denominator = 65536;
   if (value == 0) {
      *numerator = -65536;
      return;
   }
   int m = 63 - __builtin_clzll(value);
   if (m <= 8) {
      uint64 v = value << (8 - m);
      *numerator = m * 65536 + logFixedTable[v & 0xFF];
      return;
   }
   /* Up to 16 bits below the 8 index bits interpolate between neighbouring entries; lower bits are
      dropped. */
   int s = m - 8 < 16 ? m - 8 : 16;
   uint64 bits = (value >> (m - (s + 8))) & ((1ull << (s + 8)) - 1);
   uint32 index = (uint32)(bits >> s);
   uint64 low = bits & ((1ull << s) - 1);
   int32 num = m * 65536 + logFixedTable[index];
   if (index < 255) {
      num += (int32)((low * (uint64)(logFixedTable[index + 1] - logFixedTable[index])) >> s);
   }
   *numerator = num;
}

/* Dividing by log2(10) is done in the denominator: 65536 * 3.32193 is about 217705. For 10 the
   numerator is also 217705, giving exactly 1. */
void
LogFixed_Base10(uint64 value, int32 *numerator, uint32 *denominator)
{
   LogFixed_Base2(value, numerator, denominator);
   *denominator = 217705;
}

void
Util_LogInitHook(void)
{
}

void
Util_LogExitHook(void)
{
}
