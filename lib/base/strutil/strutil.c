/*
 * Tokens, strict number parsing, capacity and size texts, and appending
 * formatted text.
 */

#include "strutil/strutil.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "panic/panic.h"
#include "printf/printf.h"
#include "str/str.h"

/* Cuts, converts and builds C strings for callers that want a plain success flag. The whole-text
   number readers clear errno, run a C library conversion, and store the result only if it stopped
   at the end of the text and the value is in range. The token readers cut out one piece per call,
   moving an index that the caller keeps, and pass the copy to those readers. Appending meets in
   StrUtil_VAppendFormat for a DynamicBuffer and in StrUtil_ConcatOrPanic for an allocated text.
   Returned texts are the caller's to free. */
#define STRUTIL_MEM_ALLOC() Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__)

/* With delimiters ", " the text "a, b" gives "a" and leaves *index at 1; the next call skips two
   bytes, gives "b" and leaves 4, and a third returns NULL. Runs of delimiters therefore yield no
   empty tokens. */
char *
StrUtil_NextToken(unsigned int *index, const char *str, const char *delimiters)
{
   unsigned int start;
   unsigned int end;
   char *token;

   /* The NUL test has to come first: strchr also finds the terminator of delimiters, so the end of
      str would pass for a delimiter and the loop would run on. */
   while (str[*index] != '\0' && strchr(delimiters, str[*index]) != NULL) {
      (*index)++;
   }
   if (str[*index] == '\0') {
      return NULL;
   }
   start = *index;
   end = start;
   while (str[end] != '\0' && strchr(delimiters, str[end]) == NULL) {
      end++;
   }
   *index = end;
   token = malloc(end - start + 1);
   if (token == NULL) {
      STRUTIL_MEM_ALLOC();
   }
   memcpy(token, str + start, end - start);
   token[end - start] = '\0';
   return token;
}

/* A 32-bit value read as signed or unsigned: -2^31 .. 2^32 - 1. */
static Bool
StrUtilFits32(long long value)
{
   return value >= INT32_MIN && value <= (long long)UINT32_MAX;
}

/* Base 0 lets strtol read 0x as hexadecimal and a leading 0 as octal. Values above INT32_MAX keep
   their 32 bits: with a 64-bit long, "4294967295" passes the range test and is stored as -1. */
static Bool
StrUtilParseLong(int32 *out, const char *str)
{
   char *end;
   long value;

   /* strtol does not reset errno on success, so an ERANGE left by an earlier call would reject a
      good number. */
   errno = 0;
   value = strtol(str, &end, 0);
   if (*end != '\0' || errno == ERANGE || !StrUtilFits32(value)) {
      return FALSE;
   }
   *out = (int32)(uint32)value;
   return TRUE;
}

/* strtoul negates a text with a minus sign in its unsigned type, so it arrives as a huge value.
   With a 64-bit long, reading it back as signed admits -2147483648 and rejects -2147483649. */
static Bool
StrUtilParseUlong(uint32 *out, const char *str)
{
   char *end;
   unsigned long value;

   errno = 0;
   value = strtoul(str, &end, 0);
   /* "-1" reads as the largest value: it fits as the signed -1. */
   if (*end != '\0' || errno == ERANGE ||
       !(value <= UINT32_MAX || StrUtilFits32((long long)(long)value))) {
      return FALSE;
   }
   *out = (uint32)value;
   return TRUE;
}

Bool
StrUtil_ParseInt(int32 *out, const char *str)
{
   return StrUtilParseLong(out, str);
}

Bool
StrUtil_ParseUint(uint32 *out, const char *str)
{
   return StrUtilParseUlong(out, str);
}

Bool
StrUtil_ParseInt64(int64 *out, const char *str)
{
   char *end;
   long long value;

   errno = 0;
   value = strtoll(str, &end, 0);
   if (*end != '\0' || errno == ERANGE) {
      return FALSE;
   }
   *out = value;
   return TRUE;
}

Bool
StrUtil_ParseUint64(uint64 *out, const char *str)
{
   char *end;
   unsigned long long value;

   errno = 0;
   value = strtoull(str, &end, 0);
   if (*end != '\0' || errno == ERANGE || errno == EINVAL) {
      return FALSE;
   }
   *out = value;
   return TRUE;
}

Bool
StrUtil_ParseSize(size_t *out, const char *str)
{
   char *end;
   unsigned long long value;

   errno = 0;
   value = strtoull(str, &end, 0);
   if (*end != '\0' || errno == ERANGE || value > SIZE_MAX) {
      return FALSE;
   }
   *out = (size_t)value;
   return TRUE;
}

Bool
StrUtil_ParseDouble(double *out, const char *str)
{
   char *end;
   double value;

   errno = 0;
   value = strtod(str, &end);
   /* strtod may also report ERANGE for a value that is too small. Only overflow fails here:
      "1e999" is rejected, while "1e-999" is stored as strtod returned it. */
   if (*end != '\0' || (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL))) {
      return FALSE;
   }
   *out = value;
   return TRUE;
}

/* For a number inside a longer text: "15.5" stores 15 and leaves *str at ".5". Base 10 keeps a
   leading 0 from meaning octal. On FALSE both outputs stay as they were. */
Bool
StrUtil_ParseDecimalUint(uint32 *out, const char **str)
{
   char *end;
   unsigned long value;

   errno = 0;
   value = strtoul(*str, &end, 10);
   if (end == *str || errno == ERANGE || value > UINT32_MAX) {
      return FALSE;
   }
   *out = (uint32)value;
   *str = end;
   return TRUE;
}

/* The token at *index, parsed whole by parse; FALSE without a token. */
static char *
StrUtilTokenFor(unsigned int *index, const char *str, const char *delimiters)
{
   return StrUtil_NextToken(index, str, delimiters);
}

/* FALSE means either no token left or a refused number. In the second case *index has already
   moved past the token, so the caller can go on. */
Bool
StrUtil_NextIntToken(int32 *out, unsigned int *index, const char *str, const char *delimiters)
{
   char *token = StrUtilTokenFor(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtilParseLong(out, token);
   free(token);
   return ok;
}

Bool
StrUtil_NextUintToken(uint32 *out, unsigned int *index, const char *str, const char *delimiters)
{
   char *token = StrUtilTokenFor(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtilParseUlong(out, token);
   free(token);
   return ok;
}

Bool
StrUtil_NextInt64Token(int64 *out, unsigned int *index, const char *str, const char *delimiters)
{
   char *token = StrUtilTokenFor(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtil_ParseInt64(out, token);
   free(token);
   return ok;
}

/* "1.5k" gives 1536, "512s" gives 262144, and a bare "10" gives ten times defaultUnit. The product
   is cut to whole bytes, so "0.3k" (307.2) gives 307. */
Bool
StrUtil_ParseCapacity(uint64 *out, const char *str, uint32 defaultUnit)
{
   char *rest;
   double number;
   double bytes;
   int shift;

   errno = 0;
   number = strtod(str, &rest);
   if (errno == ERANGE && (number == HUGE_VAL || number == -HUGE_VAL)) {
      return FALSE;
   }
   /* Only a count of bytes from 0 up converts: NaN and negative values
    * would make the conversion undefined. */
   if (isnan(number) || number < 0) {
      return FALSE;
   }
   while (*rest == ' ' || *rest == '\t') {
      rest++;
   }
   if (*rest == '\0') {
      bytes = number * defaultUnit;
   } else {
      switch (*rest) {
      case 'b': case 'B': shift = 0; break;
      case 's': case 'S': shift = 9; break;
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: return FALSE;
      }
      rest++;
      if (shift >= 10 && (*rest == 'b' || *rest == 'B')) {
         rest++;
      }
      if (*rest != '\0') {
         return FALSE;
      }
      bytes = ldexp(number, shift);
   }
   /* 2^64 and above do not fit the result. */
   if (!(bytes < 18446744073709551616.0)) {
      /* The negated comparison also catches infinity, which strtod accepts as the text "inf"
         without ERANGE, and NaN. */
      return FALSE;
   }
   *out = (uint64)bytes;
   return TRUE;
}

/* 768 bytes are one sector with 256 left over and give 2; 767 leave 255 and give 1. */
Bool
StrUtil_ParseCapacitySectors(uint64 *out, const char *str, uint32 defaultUnit)
{
   uint64 bytes;

   if (!StrUtil_ParseCapacity(&bytes, str, defaultUnit)) {
      return FALSE;
   }
   /* Rounded to the nearest sector without overflowing near 2^64. */
   *out = (bytes >> 9) + ((bytes & 511) >= 256 ? 1 : 0);
   return TRUE;
}

/* 1536 gives "1.5 KB" and 2048 gives "2 KB". The table runs from the largest unit down, so the
   first limit reached is the right one. */
char *
StrUtil_FormatSize(uint64 size)
{
   static const struct {
      uint64 limit;
      const char *unit;
   } units[] = {
      {1ULL << 40, "%s TB"},
      {1ULL << 30, "%s GB"},
      {1ULL << 20, "%s MB"},
      {1ULL << 10, "%s KB"},
   };
   const char *format = size == 1 ? "%s byte" : "%s bytes";
   double value = (double)size;
   char number[64];
   size_t i;
   Bool whole = TRUE;

   for (i = 0; i < sizeof units / sizeof units[0]; i++) {
      if (size >= units[i].limit) {
         format = units[i].unit;
         value = (double)size / (double)units[i].limit;
         whole = FALSE;
         break;
      }
   }
   if (whole) {
      Str_Snprintf(number, sizeof number, "%llu", (unsigned long long)size);
   } else {
      uint32 rounded = (uint32)(value + 0.5);

      /* Within a hundredth of a whole number the fraction is dropped: 1048575 bytes are 1023.999
         KB and print as "1024 KB". The rounded value fits 32 bits, since 2^64 bytes are 2^24 TB. */
      if (fabs(value - rounded) <= 0.01) {
         Str_Snprintf(number, sizeof number, "%u", rounded);
      } else {
         Str_SprintfCLocale(number, sizeof number, "%.1f", value);
      }
   }
   return Str_Asprintf(NULL, format, number);
}

/* The newline counts as part of its line, so "abc\nd" gives 4. The buffer needs no terminator. */
size_t
StrUtil_LongestLine(const char *buf, size_t bufLen)
{
   size_t longest = 0;
   size_t start = 0;
   size_t i;

   for (i = 0; i < bufLen; i++) {
      if (buf[i] == '\n') {
         if (i + 1 - start > longest) {
            longest = i + 1 - start;
         }
         start = i + 1;
      }
   }
   if (bufLen - start > longest) {
      longest = bufLen - start;
   }
   return longest;
}

Bool
StrUtil_HasPrefix(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

Bool
StrUtil_HasPrefixNoCase(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

Bool
StrUtil_HasSuffix(const char *s, const char *suffix)
{
   size_t len = strlen(s);
   size_t suffixLen = strlen(suffix);

   /* The length test runs first, since a longer suffix would put the compared address before s. */
   return suffixLen <= len && memcmp(s + len - suffixLen, suffix, suffixLen) == 0;
}

Bool
StrUtil_IsAscii(const char *s)
{
   for (; *s != '\0'; s++) {
      if ((unsigned char)*s >= 0x80) {
         return FALSE;
      }
   }
   return TRUE;
}

/* Formats straight into the free space behind the text; if that fails, it measures the output,
   enlarges the buffer and tries again. With size 100 and 300 bytes of output, the next request is
   the larger of 228 and 401. size grows only after a complete write. */
Bool
StrUtil_VAppendFormat(DynamicBuffer *buf, const char *fmt, va_list args)
{
   for (;;) {
      uint64 want = buf->size + 128;

      if (buf->allocated < 128) {
         if (!DynamicBuffer_Enlarge(buf, 128)) {
            return FALSE;
         }
         continue;
      }
      if (buf->allocated > buf->size) {
         va_list copy;
         int32 n;

         /* A va_list is spent by one use, so each attempt and the measuring pass work on a copy. */
         va_copy(copy, args);
         n = Str_Vsnprintf(buf->data + buf->size, (size_t)(buf->allocated - buf->size), fmt, copy);
         va_end(copy);
         if (n >= 0) {
            buf->size += (uint64)n;
            return TRUE;
         } else {
            /* Not enough room, or a format the engine refuses: ask for the
             * length, so a refused format fails instead of growing for
             * ever. */
            char dummy;
            char *out = &dummy;
            int32 need;

            va_copy(copy, args);
            need = BsdVsnprintf(&out, 0, fmt, copy);
            va_end(copy);
            if (need < 0) {
               /* The refused attempt may have written behind the text, so the terminator is put
                  back. */
               buf->data[buf->size] = '\0';
               return FALSE;
            }
            if (buf->size + (uint64)need + 1 > want) {
               want = buf->size + (uint64)need + 1;
            }
         }
      }
      if (!DynamicBuffer_Enlarge(buf, (size_t)want)) {
         return FALSE;
      }
   }
}

Bool
StrUtil_AppendFormat(DynamicBuffer *buf, const char *fmt, ...)
{
   va_list args;
   Bool ok;

   va_start(args, fmt);
   ok = StrUtil_VAppendFormat(buf, fmt, args);
   va_end(args);
   return ok;
}

void
StrUtil_AppendFormatOrPanic(DynamicBuffer *buf, const char *fmt, ...)
{
   va_list args;
   Bool ok;

   va_start(args, fmt);
   ok = StrUtil_VAppendFormat(buf, fmt, args);
   va_end(args);
   if (!ok) {
      STRUTIL_MEM_ALLOC();
   }
}

/* suffix must not point into *prefix, because realloc may move that block before the copy. A NULL
   *prefix counts as empty text, and realloc then acts as malloc. */
void
StrUtil_ConcatOrPanic(char **prefix, const char *suffix)
{
   size_t prefixLen = *prefix == NULL ? 0 : strlen(*prefix);
   size_t suffixLen = strlen(suffix);
   size_t total = prefixLen + suffixLen + 1;
   char *p;

   if (total <= prefixLen) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   p = realloc(*prefix, total);
   if (p == NULL) {
      STRUTIL_MEM_ALLOC();
   }
   memcpy(p + prefixLen, suffix, suffixLen + 1);
   *prefix = p;
}

/* The text is formatted in full before *prefix is reallocated, so the arguments may refer to the
   old *prefix. */
void
StrUtil_VConcatFormatOrPanic(char **prefix, const char *fmt, va_list args)
{
   char *text = Str_VasprintfOrPanic(NULL, fmt, args);

   StrUtil_ConcatOrPanic(prefix, text);
   free(text);
}

void
StrUtil_ConcatFormatOrPanic(char **prefix, const char *fmt, ...)
{
   va_list args;

   va_start(args, fmt);
   StrUtil_VConcatFormatOrPanic(prefix, fmt, args);
   va_end(args);
}
