/*
 * Unicode strings: set-up, lists, escaped literals, printable copies of
 * buffers, validation and size bounds.
 */

#include "unicode/unicodeInt.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "codeset/codeset.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"

/* 0: not set up, 1: a caller is setting up, 2: done. */
static atomic_int unicodeSetupState;

/* Runs the code-set set-up once per process. The thread that moves the state from 0 to 1 does the
   work; others poll until it reads 2. Once it is 2, a later call returns at once and its
   icuDirectory is ignored, so a caller that needs its own directory must come before any other
   set-up call. */
void
Unicode_SetupWithIcuDirectory(const char *icuDirectory)
{
   for (;;) {
      int expected = 0;

      /* A failed exchange writes the state it found into expected, so the test below sees 1 (still
         running) or 2 (done). That is why expected is reset to 0 on every pass. */
      if (atomic_compare_exchange_strong(&unicodeSetupState, &expected, 1)) {
         if (!CodeSet_Setup(icuDirectory)) {
            Panic("Failed to initialize codeset.\n");
         }
         /* Stored only after CodeSet_Setup has succeeded, since waiting threads go on to use the
            module as soon as they read 2. */
         atomic_store(&unicodeSetupState, 2);
         return;
      }
      if (expected == 2) {
         return;
      }
      Util_SleepMicroseconds(250 * 1000);
   }
}

void
Unicode_Setup(void)
{
   Unicode_SetupWithIcuDirectory(NULL);
}

/* The terminator itself is not counted. The buffer must hold one, as nothing else bounds the scan. */
size_t
Unicode_LengthInBytes(const void *buffer, StringEncoding encoding)
{
   size_t n = 0;

   switch (Unicode_ResolveEncoding(encoding)) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16: {
      const uint8 *p = buffer;

      /* Steps by whole units, so zero bytes of two neighbouring units are not taken for the end:
         41 00 00 01 in UTF-16LE is two units, although its middle bytes are both zero. Reading
         bytes also spares the buffer any alignment need. */
      while (p[n] != 0 || p[n + 1] != 0) {
         n += 2;
      }
      return n;
   }
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32: {
      const uint8 *p = buffer;

      while (p[n] != 0 || p[n + 1] != 0 || p[n + 2] != 0 || p[n + 3] != 0) {
         n += 4;
      }
      return n;
   }
   default:
      return strlen(buffer);
   }
}

/* The list and each string in it are new memory, to be released with Unicode_ReleaseList and the
   same count. */
char **
Unicode_DecodeList(const char *const *srcList, ssize_t count, StringEncoding encoding)
{
   char **list;
   ssize_t n = count;
   ssize_t i;

   if (srcList == NULL) {
      return NULL;
   }
   if (count < 0) {
      for (n = 0; srcList[n] != NULL; n++) {
      }
   }
   /* The extra slot holds the closing NULL of a counted-by-NULL list, and keeps the request above
      zero bytes when n is 0. With a count given, that slot is left unset, so such a list must not
      be walked to a NULL. */
   list = Util_MallocOrPanic(((size_t)n + 1) * sizeof *list);
   for (i = 0; i < n; i++) {
      list[i] = srcList[i] == NULL ? NULL : Unicode_AllocWithLength(srcList[i], -1, encoding);
   }
   if (count < 0) {
      list[n] = NULL;
   }
   return list;
}

/* With a negative count the walk stops at the first NULL. A list that may have NULL elements in
   the middle therefore needs its real count, or the strings after the gap leak. */
void
Unicode_ReleaseList(char **list, ssize_t count)
{
   ssize_t i;

   if (list == NULL) {
      return;
   }
   if (count < 0) {
      for (i = 0; list[i] != NULL; i++) {
         free(list[i]);
      }
   } else {
      for (i = 0; i < count; i++) {
         free(list[i]);
      }
   }
   free(list);
}

/* All or nothing: one string that cannot be represented in the encoding makes the whole result
   NULL. A NULL srcList gives NULL as well. */
char **
Unicode_EncodeList(const char *const *srcList, ssize_t count, StringEncoding encoding)
{
   char **list;
   ssize_t n = count;
   ssize_t i;

   if (srcList == NULL) {
      return NULL;
   }
   if (count < 0) {
      for (n = 0; srcList[n] != NULL; n++) {
      }
   }
   list = Util_MallocOrPanic(((size_t)n + 1) * sizeof *list);
   for (i = 0; i < n; i++) {
      if (srcList[i] == NULL) {
         list[i] = NULL;
         continue;
      }
      list[i] = Unicode_EncodeAlloc(srcList[i], encoding);
      if (list[i] == NULL) {
         /* Only the first i slots have been filled, so i is passed as the count; a negative count
            would read unset slots. */
         Unicode_ReleaseList(list, i);
         return NULL;
      }
   }
   if (count < 0) {
      list[n] = NULL;
   }
   return list;
}

size_t
Unicode_Utf16Length(const uint16 *utf16)
{
   size_t n = 0;

   while (utf16[n] != 0) {
      n++;
   }
   return n;
}

/* The size includes the terminating zero unit, so the copy is terminated too. */
uint16 *
Unicode_Utf16Duplicate(const uint16 *utf16)
{
   size_t size;
   uint16 *copy;

   if (utf16 == NULL) {
      return NULL;
   }
   size = (Unicode_Utf16Length(utf16) + 1) * sizeof *utf16;
   copy = Util_MallocOrPanic(size);
   memcpy(copy, utf16, size);
   return copy;
}

char *
Unicode_FromEscapedLiteral(const char *asciiBytes, Bool unescape)
{
   size_t len;
   uint16 *units;
   size_t n = 0;
   size_t i;
   char *result;

   if (asciiBytes == NULL) {
      return NULL;
   }
   if (!unescape) {
      return Util_StrdupOrPanic(asciiBytes);
   }
   len = strlen(asciiBytes);
   /* Each byte gives at most one unit, an 8-digit escape at most two. */
   units = Util_MallocOrPanic((len + 1) * sizeof *units);
   for (i = 0; i < len; i++) {
      unsigned char c = (unsigned char)asciiBytes[i];
      uint32 cp;
      int digits;
      int k;

      if (c >= 0x80) {
         NOT_IMPLEMENTED();
      }
      if (c != '\\') {
         units[n++] = c;
         continue;
      }
      if (i + 1 >= len) {
         break; /* a final lone backslash is dropped */
      }
      c = (unsigned char)asciiBytes[++i];
      if (c >= 0x80) {
         NOT_IMPLEMENTED();
      }
      if (c != 'u' && c != 'U') {
         units[n++] = c;
         continue;
      }
      digits = c == 'u' ? 4 : 8;
      cp = 0;
      for (k = 0; k < digits; k++) {
         /* Here i stands on the u or U, so the digits start at i + 1. Text that ends too early
            gives -1, the same as a character that is no hex digit. */
         int v = i + 1 + k < len ? Escape_HexDigitValue(asciiBytes[i + 1 + k]) : -1;

         if (v < 0) {
            NOT_IMPLEMENTED();
         }
         cp = (cp << 4) | (uint32)v;
      }
      /* Leaves i on the last digit; the loop's own increment then moves past it. */
      i += (size_t)digits;
      if (cp > 0x10FFFF) {
         NOT_IMPLEMENTED();
      }
      if (cp >= 0x10000) {
         /* 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset after the shift. For
            U+1F600, 0x7D + 0xD7C0 gives 0xD83D, and 0x200 | 0xDC00 gives 0xDE00. */
         units[n++] = (uint16)((cp >> 10) + 0xD7C0);
         units[n++] = (uint16)((cp & 0x3FF) | 0xDC00);
      } else {
         units[n++] = (uint16)cp;
      }
   }
   units[n] = 0;
   result = Unicode_AllocWithLength(units, (ssize_t)(n * sizeof *units), STRING_ENCODING_UTF16_LE);
   free(units);
   return result;
}

/* Works on raw bytes; the encoding serves only to find the length when none is given. The bytes 41
   0A 5C come out as A\x0A\x5C. */
char *
Unicode_EscapeBytes(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   static const char hex[] = "0123456789ABCDEF";
   const uint8 *p = buffer;
   size_t len;
   size_t i;
   char *out;
   char *q;

   if (buffer == NULL) {
      return NULL;
   }
   len = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding) : (size_t)lengthInBytes;
   /* Each byte may grow to four characters, plus the final NUL; this keeps the size below from
      wrapping. */
   if (len > (SIZE_MAX - 1) / 4) {
      return NULL;
   }
   q = out = Util_MallocOrPanic(len * 4 + 1);
   for (i = 0; i < len; i++) {
      uint8 c = p[i];

      /* The backslash is escaped as well, so a \x in the output can only come from an escaped
         byte. */
      if (c < 0x20 || c == '\\' || c >= 0x7F) {
         *q++ = '\\';
         *q++ = 'x';
         *q++ = hex[c >> 4];
         *q++ = hex[c & 0xF];
      } else {
         *q++ = (char)c;
      }
   }
   *q = '\0';
   return out;
}

/* TRUE when the first len bytes (or up to an earlier NUL) are valid UTF-8. */
static Bool
UnicodeIsValidUtf8(const char *buf, size_t len, size_t *validLen)
{
   const uint8 *p = (const uint8 *)buf;
   const uint8 *end;
   const uint8 *nul = memchr(buf, '\0', len);

   end = nul != NULL ? nul : p + len;
   while (p < end) {
      uint32 c;
      int n;

      if (*p < 0x80) {
         p++;
         continue;
      }
      /* Gives the length of the sequence at p, or a negative value when it is malformed or cut off
         by end. */
      n = CodeSet_Utf8Next(p, end, &c);
      if (n < 0) {
         return FALSE;
      }
      p += n;
   }
   *validLen = (size_t)(end - (const uint8 *)buf);
   return TRUE;
}

/* Unlike Unicode_AllocWithLength, which substitutes for bad input and panics when it cannot
   convert, this returns NULL and leaves the decision to the caller. */
char *
UnicodeAllocStrict(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   size_t len;
   size_t validLen;
   char *out = NULL;

   if (buffer == NULL) {
      return NULL;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   len = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding) : (size_t)lengthInBytes;
   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_UTF8: {
      /* validLen stops at the first NUL, so the copy ends there even when the given length reaches
         further. */
      if (!UnicodeIsValidUtf8(buffer, len, &validLen)) {
         return NULL;
      }
      if (encoding == STRING_ENCODING_US_ASCII) {
         size_t i;

         /* Valid UTF-8 is not enough for US-ASCII: C3 A9 passes the check above but is refused
            here. */
         for (i = 0; i < validLen; i++) {
            if (((const uint8 *)buffer)[i] >= 0x80) {
               return NULL;
            }
         }
      }
      return Util_StrndupOrPanic(buffer, validLen);
   }
   case STRING_ENCODING_UTF16_LE:
      return CodeSet_Utf16leToUtf8(buffer, len, &out, NULL) ? out : NULL;
   default:
      return CodeSet_Convert(Unicode_EncodingEnumToName(encoding), buffer, len, "UTF-8",
                             CODESET_MODE_STOP, &out, NULL)
                ? out
                : NULL;
   }
}

/* Decodes the whole buffer strictly and drops the result, so it costs as much as a conversion. A
   NULL buffer counts as valid. */
Bool
Unicode_ValidateBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   char *s;

   if (buffer == NULL) {
      return TRUE;
   }
   s = UnicodeAllocStrict(buffer, lengthInBytes, encoding);
   free(s);
   return s != NULL;
}

/* Adds a fixed cost per character and ten more units as slack. For "a" followed by U+1F600 in
   UTF-16 that is 2 + 4 + 20 = 26 bytes. UTF-8 needs no estimate and gets its exact size with the
   NUL. */
size_t
Unicode_EncodedSizeBound(const char *str, StringEncoding encoding)
{
   const uint8 *p = (const uint8 *)str;
   size_t sum = 0;
   size_t cost;

   encoding = Unicode_ResolveEncoding(encoding);
   if (encoding == STRING_ENCODING_UTF8) {
      return strlen(str) + 1;
   }
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
      cost = 2;
      break;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      cost = 4;
      break;
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_ISO_8859_1:
   case STRING_ENCODING_WINDOWS_1252:
      cost = 1;
      break;
   default:
      cost = 7;
      break;
   }
   while (*p != '\0') {
      size_t step = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
      size_t k;

      /* A four-byte character is a surrogate pair in UTF-16. */
      sum += (step == 4 && cost == 2) ? 4 : cost;
      /* Advances byte by byte and tests for NUL, so a sequence cut short at the end of the string
         does not carry p past the terminator. */
      for (k = 0; k < step && *p != '\0'; k++) {
         p++;
      }
   }
   return sum + 10 * cost;
}
