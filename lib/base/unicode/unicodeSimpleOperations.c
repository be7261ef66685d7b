/*
 * Operations on Unicode strings that count in code points: length,
 * substrings, search, splicing and comparison with optional simple case
 * folding (Unicode 5.0, Basic Multilingual Plane).
 */

#include "unicode/unicodeInt.h"

#include <stdlib.h>
#include <string.h>

#include "codeset/codeset.h"
#include "misc/misc.h"
#include "panic/panic.h"

ssize_t
Unicode_CodePointLength(const char *str)
{
   return (ssize_t)CodeSet_Utf8CodePointCount(str);
}

/* Code points of a text that must be valid; the operation is named in the panic. */
static ssize_t
UnicodeCountOrPanic(const char *str, const char *op)
{
   int64 n = CodeSet_Utf8CodePointCount(str);

   if (n < 0) {
      Panic("%s: invalid UTF8 string @ %p\n", op, (const void *)str);
   }
   return (ssize_t)n;
}

/* A start below 0 or past the end is the end; a negative or long length reaches the end. */
static void
UnicodeClampRange(ssize_t total, ssize_t *start, ssize_t *length)
{
   if (*start < 0 || *start > total) {
      *start = total;
   }
   if (*length < 0 || *length > total - *start) {
      *length = total - *start;
   }
}

char *
Unicode_Substr(const char *str, ssize_t start, ssize_t length)
{
   ssize_t total = UnicodeCountOrPanic(str, "Unicode_Substr");
   int64 from;
   int64 to;

   UnicodeClampRange(total, &start, &length);
   from = CodeSet_Utf8PrefixBytes(str, (size_t)start);
   to = CodeSet_Utf8PrefixBytes(str, (size_t)(start + length));
   return Util_StrndupOrPanic(str + from, (size_t)(to - from));
}

static uint32 *
UnicodeCodePointsOrPanic(const char *str, const char *op)
{
   uint32 *cps;

   if (!CodeSet_Utf8ToCodePoints(str, &cps) || cps == NULL) {
      Panic("%s: invalid UTF8 string @ %p\n", op, (const void *)str);
   }
   return cps;
}

static ssize_t
UnicodeFind(const char *str, ssize_t strStart, ssize_t strLength, const char *sought,
            ssize_t soughtStart, ssize_t soughtLength, Bool last, const char *op)
{
   uint32 *hay = UnicodeCodePointsOrPanic(str, op);
   uint32 *needle = UnicodeCodePointsOrPanic(sought, op);
   ssize_t hayTotal = 0;
   ssize_t needleTotal = 0;
   ssize_t result = -1;
   ssize_t i;

   while (hay[hayTotal] != 0) {
      hayTotal++;
   }
   while (needle[needleTotal] != 0) {
      needleTotal++;
   }
   UnicodeClampRange(hayTotal, &strStart, &strLength);
   UnicodeClampRange(needleTotal, &soughtStart, &soughtLength);
   if (soughtLength == 0) {
      result = strStart;
   } else if (soughtLength <= strLength) {
      ssize_t first = strStart;
      ssize_t lastPos = strStart + strLength - soughtLength;

      for (i = last ? lastPos : first; last ? i >= first : i <= lastPos; i += last ? -1 : 1) {
         if (memcmp(hay + i, needle + soughtStart, (size_t)soughtLength * sizeof *hay) == 0) {
            result = i;
            break;
         }
      }
   }
   free(hay);
   free(needle);
   return result;
}

ssize_t
Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                          const char *sought, ssize_t soughtStart, ssize_t soughtLength)
{
   return UnicodeFind(str, strStart, strLength, sought, soughtStart, soughtLength, FALSE,
                      "Unicode_FindSubstrInRange");
}

ssize_t
Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                              const char *sought, ssize_t soughtStart, ssize_t soughtLength)
{
   return UnicodeFind(str, strStart, strLength, sought, soughtStart, soughtLength, TRUE,
                      "Unicode_FindLastSubstrInRange");
}

char *
Unicode_Splice(const char *dest, ssize_t destStart, ssize_t destLength, const char *src,
               ssize_t srcStart, ssize_t srcLength)
{
   ssize_t destTotal = UnicodeCountOrPanic(dest, "Unicode_Splice");
   ssize_t srcTotal = UnicodeCountOrPanic(src, "Unicode_Splice");
   int64 headEnd;
   int64 tailStart;
   int64 srcFrom;
   int64 srcTo;
   size_t tailLen;
   size_t size;
   char *out;

   UnicodeClampRange(destTotal, &destStart, &destLength);
   UnicodeClampRange(srcTotal, &srcStart, &srcLength);
   headEnd = CodeSet_Utf8PrefixBytes(dest, (size_t)destStart);
   tailStart = CodeSet_Utf8PrefixBytes(dest, (size_t)(destStart + destLength));
   srcFrom = CodeSet_Utf8PrefixBytes(src, (size_t)srcStart);
   srcTo = CodeSet_Utf8PrefixBytes(src, (size_t)(srcStart + srcLength));
   tailLen = strlen(dest + tailStart);
   size = (size_t)headEnd + (size_t)(srcTo - srcFrom) + tailLen + 1;
   out = Util_MallocOrPanic(size);
   memcpy(out, dest, (size_t)headEnd);
   memcpy(out + headEnd, src + srcFrom, (size_t)(srcTo - srcFrom));
   memcpy(out + headEnd + (srcTo - srcFrom), dest + tailStart, tailLen + 1);
   return out;
}

/*
 * Comparison walks the UTF-16 units of both ranges in step. The units are
 * produced straight from the UTF-8 text (the same units a conversion to
 * UTF-16LE gives), after both texts have been checked to convert.
 */
typedef struct UnicodeUnitReader {
   const uint8 *p;
   const uint8 *end;
   uint32 cp;         /* the code point of the last unit's character */
   uint16 pendingLow; /* the low surrogate of a pair, 0 when none */
} UnicodeUnitReader;

/* The next unit, 0 at the end. */
static inline uint32
UnicodeNextUnit(UnicodeUnitReader *r)
{
   uint32 c;
   int n;

   if (r->pendingLow != 0) {
      uint32 lo = r->pendingLow;

      r->pendingLow = 0;
      return lo;
   }
   if (r->p >= r->end) {
      r->cp = 0;
      return 0;
   }
   if (*r->p < 0x80) {
      c = *r->p++;
      r->cp = c;
      return c;
   }
   n = CodeSet_Utf8Next(r->p, r->end, &c);
   r->p += n; /* checked before */
   r->cp = c;
   if (c >= 0x10000) {
      r->pendingLow = (uint16)((c & 0x3FF) | 0xDC00);
      return (c >> 10) + 0xD7C0;
   }
   return c;
}

/* TRUE when the text converts to UTF-16 (strict UTF-8). */
static Bool
UnicodeConvertible(const char *str)
{
   const uint8 *p = (const uint8 *)str;

   for (;;) {
      uint32 c;
      int n;

      while (*p != 0 && *p < 0x80) {
         p++;
      }
      if (*p == 0) {
         return TRUE;
      }
      /* The NUL ends the text, so it also ends any sequence. */
      n = CodeSet_Utf8Next(p, p + 4, &c);
      if (n < 0) {
         return FALSE;
      }
      p += n;
   }
}

/* The bytes of a range of a valid text (a start past the end is the end). */
static void
UnicodeRangeBytes(const char *str, ssize_t start, ssize_t length, const uint8 **from,
                  const uint8 **to)
{
   const uint8 *p = (const uint8 *)str;
   ssize_t i;

   for (i = 0; (start < 0 || i < start) && *p != 0; i++) {
      p += *p < 0xC0 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
   }
   *from = p;
   if (length < 0) {
      *to = p + strlen((const char *)p);
      return;
   }
   for (i = 0; i < length && *p != 0; i++) {
      p += *p < 0xC0 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
   }
   *to = p;
}

int
Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                     const char *str2, ssize_t str2Start, ssize_t str2Length, Bool ignoreCase)
{
   UnicodeUnitReader r1;
   UnicodeUnitReader r2;

   /* Text that does not convert to UTF-16 compares as smaller. */
   if (!UnicodeConvertible(str1) || !UnicodeConvertible(str2)) {
      return -1;
   }
   UnicodeRangeBytes(str1, str1Start, str1Length, &r1.p, &r1.end);
   UnicodeRangeBytes(str2, str2Start, str2Length, &r2.p, &r2.end);
   r1.pendingLow = r2.pendingLow = 0;
   r1.cp = r2.cp = 0;
   for (;;) {
      uint32 u1;
      uint32 u2;

      /* Both ASCII: the fast path. */
      if (r1.pendingLow == 0 && r2.pendingLow == 0 && r1.p < r1.end && r2.p < r2.end &&
          *r1.p < 0x80 && *r2.p < 0x80) {
         u1 = *r1.p++;
         u2 = *r2.p++;
         if (ignoreCase) {
            u1 += (u1 - 'A' < 26u) ? 0x20 : 0;
            u2 += (u2 - 'A' < 26u) ? 0x20 : 0;
         }
         if (u1 != u2) {
            return u1 < u2 ? -1 : 1;
         }
         continue;
      }
      u1 = UnicodeNextUnit(&r1);
      u2 = UnicodeNextUnit(&r2);
      if (u1 == 0 && u2 == 0) {
         return 0;
      }
      if (ignoreCase) {
         u1 = UnicodeSimpleCaseFold((uint16)u1);
         u2 = UnicodeSimpleCaseFold((uint16)u2);
      }
      if (u1 != u2) {
         /* A surrogate stands for the whole code point of its pair. */
         uint32 v1 = (u1 >= 0xD800 && u1 <= 0xDFFF) ? r1.cp : u1;
         uint32 v2 = (u2 >= 0xD800 && u2 <= 0xDFFF) ? r2.cp : u2;

         return v1 < v2 ? -1 : 1;
      }
   }
}
