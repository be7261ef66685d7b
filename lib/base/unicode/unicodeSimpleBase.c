/*
 * Unicode strings made from buffers and turned back into buffers.
 */

#include "unicode/unicodeInt.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "codeset/codeset.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "printf/printf.h"
#include "str/str.h"

/* Converts into a growing buffer, closes it with a NUL and hands its memory to the caller. Bad
   sequences do not make it fail; only a conversion that cannot be done, or a NUL that cannot be
   appended, reaches the Panic at the end. */
char *
Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   DynamicBuffer db;
   size_t len;
   char *escaped;

   if (buffer == NULL) {
      return NULL;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   len = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding) : (size_t)lengthInBytes;
   DynamicBuffer_Init(&db);
   if (CodeSet_ConvertAppend(Unicode_EncodingEnumToName(encoding), buffer, len, "UTF-8",
                             CODESET_MODE_SUBSTITUTE, &db) &&
       DynamicBuffer_Append(&db, "", 1)) {
      return DynamicBuffer_Detach(&db);
   }
   DynamicBuffer_Destroy(&db);
   /* An encoding the active path cannot handle at all. */
   escaped = Unicode_EscapeBytes(buffer, (ssize_t)len, encoding);
   Log("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
       "Unicode_AllocWithLength", escaped != NULL ? escaped : "(couldn't escape bytes)",
       Unicode_EncodingEnumToName(encoding));
   free(escaped);
   Panic("PANIC %s:%d\n", __FILE__, __LINE__);
}

char *
Unicode_Alloc(const void *buffer, StringEncoding encoding)
{
   return Unicode_AllocWithLength(buffer, -1, encoding);
}

char *
Unicode_Copy(const char *str)
{
   return str == NULL ? NULL : Util_StrdupOrPanic(str);
}

/* NULL is allowed, as with free. */
void
Unicode_Release(char *str)
{
   free(str);
}

/* Strings are held as UTF-8 already, so this is the same memory and not a copy; it must not be
   released separately. */
const char *
Unicode_Utf8Pointer(const char *str)
{
   return str;
}

size_t
Unicode_ByteLength(const char *str)
{
   return strlen(str);
}

/* The whole UTF-8 text is well formed (no surrogates, nothing past U+10FFFF). */
static Bool
UnicodeUtf8Valid(const char *s, size_t len)
{
   /* Checks all len bytes. A zero byte counts as an ordinary character here and does not end the
      check. */
   const uint8 *p = (const uint8 *)s;
   const uint8 *end = p + len;

   while (p < end) {
      uint32 c;
      int n;

      if (*p < 0x80) {
         p++;
         continue;
      }
      n = CodeSet_Utf8Next(p, end, &c);
      if (n < 0) {
         return FALSE;
      }
      p += n;
   }
   return TRUE;
}

/* str must not be NULL; the two wrappers below test for that. retLength leaves out the terminator
   and is written only on success, so callers must look at the result first. */
void *
Unicode_EncodeAllocWithLength(const char *str, StringEncoding encoding, ssize_t lengthInBytes,
                              size_t *retLength)
{
   size_t len = lengthInBytes < 0 ? strlen(str) : (size_t)lengthInBytes;
   char *out = NULL;
   size_t outLen = 0;
   size_t i;

   encoding = Unicode_ResolveEncoding(encoding);
   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
      /* Any byte from 0x80 up belongs to a character outside US-ASCII. Text that passes is the
         same in UTF-8, hence the shared copy below. */
      for (i = 0; i < len; i++) {
         if ((uint8)str[i] >= 0x80) {
            return NULL;
         }
      }
      /* fall through */
   case STRING_ENCODING_UTF8:
      /* The bytes are copied as they stand, without a check that they are well-formed UTF-8. */
      out = Util_MallocOrPanic(len + 1);
      memcpy(out, str, len);
      out[len] = '\0';
      outLen = len;
      break;
   case STRING_ENCODING_UTF16_LE:
      if (!CodeSet_Utf8ToUtf16le(str, len, &out, &outLen)) {
         /* Text that is not UTF-8 cannot be represented; anything else is memory. */
         if (!UnicodeUtf8Valid(str, len)) {
            return NULL;
         }
         ASSERT_MEM_ALLOC(out);
      }
      break;
   default:
      /* Stop mode makes a character the target encoding lacks a failure, where decoding in
         Unicode_AllocWithLength would substitute. */
      if (!CodeSet_Convert("UTF-8", str, len, Unicode_EncodingEnumToName(encoding),
                           CODESET_MODE_STOP, &out, &outLen)) {
         return NULL;
      }
      break;
   }
   if (retLength != NULL) {
      *retLength = outLen;
   }
   return out;
}

/* NULL comes back both for a NULL str and for text that cannot be represented; a caller that must
   tell them apart has to test str itself. */
void *
Unicode_EncodeAlloc(const char *str, StringEncoding encoding)
{
   return str == NULL ? NULL : Unicode_EncodeAllocWithLength(str, encoding, -1, NULL);
}

void *
Unicode_EncodeAllocChecked(const char *str, StringEncoding encoding, ssize_t lengthInBytes,
                           size_t *retLength)
{
   return str == NULL ? NULL
                      : Unicode_EncodeAllocWithLength(str, encoding, lengthInBytes, retLength);
}

/* FALSE covers two cases: nothing was written because the text could not be converted or dest is
   too small for a terminator, or dest holds a shortened, terminated text whose length is in
   retLength. */
Bool
Unicode_EncodeInto(void *dest, const char *str, size_t size, size_t *retLength,
                   StringEncoding encoding)
{
   char *out = NULL;
   size_t outLen = 0;
   size_t copy;
   size_t len;
   Bool all;

   /* Set first, so that every early return reports zero bytes. */
   if (retLength != NULL) {
      *retLength = 0;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   len = strlen(str);
   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_UTF8: {
      size_t i;

      if (encoding == STRING_ENCODING_US_ASCII) {
         /* Tests the whole string before anything is copied, so a character outside US-ASCII fails
            the call even if it lies past the part that would fit. */
         for (i = 0; i < len; i++) {
            if ((uint8)str[i] >= 0x80) {
               return FALSE;
            }
         }
      }
      if (size == 0) {
         return FALSE;
      }
      /* One byte is kept for the NUL. With "aé" (three bytes) and size 3, two bytes would fit but
         split the é, so only "a" is copied and the result is FALSE. */
      copy = len < size - 1 ? len : size - 1;
      if (copy < len) {
         /* Never half a character. */
         copy = BsdUtf8WholePrefix(str, copy);
      }
      memcpy(dest, str, copy);
      ((char *)dest)[copy] = '\0';
      all = copy == len;
      break;
   }
   case STRING_ENCODING_UTF16_LE: {
      size_t units;

      if (size < 2 || !CodeSet_Utf8ToUtf16le(str, len, &out, &outLen)) {
         free(out);
         return FALSE;
      }
      /* Two bytes are kept for the terminator and an odd byte is left unused: size 7 gives room
         for two units. */
      units = (size - 2) / 2;
      if (units > outLen / 2) {
         units = outLen / 2;
      }
      /* Needed only when the text is cut. "a" and U+1F600 make the units 0061 D83D DE00; with size
         6 two of them fit, the second is the high surrogate D83D, and so just 0061 is kept. */
      if (units > 0 && units < outLen / 2) {
         /* A high surrogate whose partner did not fit is dropped. */
         uint16 last = (uint16)((uint8)out[2 * units - 2] | ((uint8)out[2 * units - 1] << 8));

         if (last >= 0xD800 && last <= 0xDBFF) {
            units--;
         }
      }
      copy = units * 2;
      memcpy(dest, out, copy);
      ((char *)dest)[copy] = '\0';
      ((char *)dest)[copy + 1] = '\0';
      all = copy == outLen;
      break;
   }
   default:
      if (size == 0 || !CodeSet_Convert("UTF-8", str, len, Unicode_EncodingEnumToName(encoding),
                                        CODESET_MODE_STOP, &out, &outLen)) {
         free(out);
         return FALSE;
      }
      copy = outLen < size - 1 ? outLen : size - 1;
      memcpy(dest, out, copy);
      ((char *)dest)[copy] = '\0';
      all = copy == outLen;
      break;
   }
   /* Still NULL after the US-ASCII and UTF-8 branch, which copies straight from str. */
   free(out);
   if (retLength != NULL) {
      *retLength = copy;
   }
   return all;
}

/* Finds out by doing the conversion and dropping the result; when the encoded text is wanted
   anyway, call Unicode_EncodeAlloc once and test for NULL. A NULL str counts as convertible. */
Bool
Unicode_CanConvertTo(const char *str, StringEncoding encoding)
{
   void *out;

   if (str == NULL) {
      return TRUE;
   }
   out = Unicode_EncodeAlloc(str, encoding);
   free(out);
   return out != NULL;
}

/* The argument list must end with a NULL pointer, as nothing else stops the loop; a NULL string in
   the middle ends it early and drops the rest. A NULL first gives NULL, not an empty string. */
char *
Unicode_Concat(const char *first, ...)
{
   DynamicBuffer db;
   const char *s;
   va_list ap;

   if (first == NULL) {
      return NULL;
   }
   DynamicBuffer_Init(&db);
   DynamicBuffer_SafeAppendHere(&db, first, strlen(first));
   va_start(ap, first);
   while ((s = va_arg(ap, const char *)) != NULL) {
      DynamicBuffer_SafeAppendHere(&db, s, strlen(s));
   }
   va_end(ap);
   /* The pieces are appended without their terminators, so the one NUL is added here, before the
      memory goes to the caller. */
   DynamicBuffer_SafeAppendHere(&db, "", 1);
   return DynamicBuffer_Detach(&db);
}

/* The result is new memory for the caller to release. Nothing is converted, so the format and its
   string arguments must already be UTF-8. */
char *
Unicode_Printf(const char *format, ...)
{
   va_list ap;
   char *s;

   va_start(ap, format);
   s = Str_Vasprintf(NULL, format, ap);
   va_end(ap);
   return s;
}
