/*
 * Bounded string routines over the library's printf engine.
 */

#include "str/str.h"

#include <stdlib.h>
#include <string.h>

#include "panic/panic.h"
#include "printf/printf.h"

/* Formatting goes through the printf engine and copying through the C memory routines, each
   checked against the size of the destination. Str_Vsnprintf is the common path for fixed buffers:
   it reports a cut text as -1, which Str_Snprintf passes on and Str_Sprintf turns into a panic.
   The allocating functions build on Str_Vasprintf, where the engine supplies the memory. A panic
   names the line in these routines where the check failed, not the caller's. */
#define BUFFER_TOO_SMALL() Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, 0)

/* A cut text ends on a character boundary and is terminated. */
static void
StrCutAtCharacter(char *buf, size_t size, int32 retval)
{
   if (size == 0 || (retval >= 0 && (size_t)retval < size)) {
      return;
   }
   /* One byte has room for the terminator alone, so there is no text to cut. */
   if (size == 1) {
      buf[0] = '\0';
      return;
   }
   /* A failed call may have written less than the whole buffer. */
   buf[BsdUtf8WholePrefix(buf, Str_Strlen(buf, size - 1))] = '\0';
}

int32
Str_Vsnprintf(char *buf, size_t size, const char *format, va_list ap)
{
   char dummy;
   /* Gives the engine a valid pointer when there is no usable buffer. Size 0 cannot be used to
      measure a text, since every length then counts as too long and -1 comes back. */
   char *out = (buf != NULL && size > 0) ? buf : &dummy;
   int32 retval = BsdVsnprintf(&out, size, format, ap);

   /* The terminator needs a byte of its own: 8 characters in a buffer of 8 are cut to at most 7
      and give -1. */
   if (retval < 0 || (size_t)retval >= size) {
      StrCutAtCharacter(buf, size, retval);
      return -1;
   }
   return retval;
}

int32
Str_Snprintf(char *buf, size_t size, const char *format, ...)
{
   va_list ap;
   int32 retval;

   va_start(ap, format);
   retval = Str_Vsnprintf(buf, size, format, ap);
   va_end(ap);
   return retval;
}

int32
Str_Sprintf(char *buf, size_t size, const char *format, ...)
{
   va_list ap;
   int32 retval;

   va_start(ap, format);
   retval = Str_Vsnprintf(buf, size, format, ap);
   va_end(ap);
   /* An engine failure and a text that is too long both arrive as -1, so both end here. */
   if (retval == -1) {
      BUFFER_TOO_SMALL();
   }
   return retval;
}

int32
Str_SprintfCLocale(char *buf, size_t size, const char *format, ...)
{
   va_list ap;
   int32 retval;
   char dummy;
   char *out = (buf != NULL && size > 0) ? buf : &dummy;

   va_start(ap, format);
   retval = BsdVsnprintfCLocale(&out, size, format, ap);
   va_end(ap);
   /* The check of Str_Vsnprintf is repeated because this function calls a different engine entry
      directly. */
   if (retval < 0 || (size_t)retval >= size) {
      StrCutAtCharacter(buf, size, retval);
      BUFFER_TOO_SMALL();
   }
   return retval;
}

char *
Str_Strcpy(char *dst, const char *src, size_t size)
{
   size_t len = strlen(src);

   /* Size 4 holds "abc" but not "abcd", whose terminator would be the fifth byte. */
   if (len >= size) {
      BUFFER_TOO_SMALL();
   }
   return memcpy(dst, src, len + 1);
}

/* Reads at most maxLen bytes, so s need not be terminated; without a terminator among them the
   result is maxLen. */
size_t
Str_Strlen(const char *s, size_t maxLen)
{
   const char *end = memchr(s, '\0', maxLen);

   return end != NULL ? (size_t)(end - s) : maxLen;
}

char *
Str_Strnstr(const char *s, const char *sought, size_t maxLen)
{
   size_t textLen = Str_Strlen(s, maxLen);
   size_t soughtLen = strlen(sought);
   size_t i;

   /* An empty sought text matches at the start, even in an empty s. */
   if (soughtLen == 0) {
      return (char *)s;
   }
   if (soughtLen > textLen) {
      return NULL;
   }
   /* A match must lie wholly inside the text: with 5 bytes and a sought text of 2, the last start
      tried is 3. */
   for (i = 0; i + soughtLen <= textLen; i++) {
      if (s[i] == sought[0] && memcmp(s + i, sought, soughtLen) == 0) {
         return (char *)s + i;
      }
   }
   return NULL;
}

char *
Str_Strcat(char *dst, const char *src, size_t size)
{
   size_t dstLen = strlen(dst);
   size_t srcLen = strlen(src);

   /* The first test catches a sum that wrapped around; the second keeps a byte for the terminator. */
   if (dstLen + srcLen < dstLen || dstLen + srcLen >= size) {
      BUFFER_TOO_SMALL();
   }
   memcpy(dst + dstLen, src, srcLen + 1);
   return dst;
}

/* Appends at most n bytes of src. With dst "ab", size 8, src "cdef" and n 100, the count does not
   fit but the whole source does, so the result is "abcdef". When the count does not fit, src must
   be terminated, because its full length is then taken. */
char *
Str_Strncat(char *dst, size_t size, const char *src, size_t n)
{
   size_t dstLen = strlen(dst);
   size_t srcLen = Str_Strlen(src, n);

   /* Allowed when the count fits, or when the whole source does. */
   if (!(dstLen + n > dstLen && dstLen + n < size) &&
       !(dstLen + strlen(src) < size)) {
      BUFFER_TOO_SMALL();
   }
   memcpy(dst + dstLen, src, srcLen);
   dst[dstLen + srcLen] = '\0';
   return dst;
}

/* A NULL buffer with size 0 makes the engine allocate the text, which then belongs to the caller.
   On failure the result is NULL and *length is left alone. */
char *
Str_Vasprintf(size_t *length, const char *format, va_list ap)
{
   char *buf = NULL;
   int32 len = BsdVsnprintf(&buf, 0, format, ap);

   if (len < 0) {
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)len;
   }
   return buf;
}

char *
Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list ap;
   char *result;

   va_start(ap, format);
   result = Str_Vasprintf(length, format, ap);
   va_end(ap);
   return result;
}

char *
Str_VasprintfOrPanic(size_t *length, const char *format, va_list ap)
{
   char *result = Str_Vasprintf(length, format, ap);

   if (result == NULL) {
      NOT_IMPLEMENTED();
   }
   return result;
}

char *
Str_AsprintfOrPanic(size_t *length, const char *format, ...)
{
   va_list ap;
   char *result;

   va_start(ap, format);
   result = Str_VasprintfOrPanic(length, format, ap);
   va_end(ap);
   return result;
}

/* Works in place on the ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside the
   range and stay intact, and the length does not change. */
char *
Str_ToLower(char *s)
{
   char *p;

   for (p = s; *p != '\0'; p++) {
      if (*p >= 'A' && *p <= 'Z') {
         *p += 'a' - 'A';
      }
   }
   return s;
}

/* The counterpart of Str_ToLower, also in place, so s must be writable and not a string literal. */
char *
Str_ToUpper(char *s)
{
   char *p;

   for (p = s; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p -= 'a' - 'A';
      }
   }
   return s;
}
