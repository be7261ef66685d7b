/*
 * Character encodings for dictionary files, over the library's Unicode
 * strings and code-set conversion. UTF-8, the common case, is checked here
 * without a conversion.
 */

#include "dict/dictEnc.h"

#include <stdlib.h>
#include <string.h>

#include "misc/misc.h"
#include "printf/printf.h"
#include "unicode/unicode.h"

/* TRUE when the bytes are whole, valid UTF-8 sequences. */
static Bool
DictEncValidUtf8(const char *bytes, size_t len)
{
   const UTF8 *p = (const UTF8 *)bytes;
   const UTF8 *end = p + len;

   while (p < end) {
      if (*p < 0x80) {
         p++;
         continue;
      }
      /* The check gets the end of the buffer, so a sequence cut short by it can be refused instead
         of read past. */
      if (!IsLegalUtf8Sequence(p, end)) {
         return FALSE;
      }
      /* The sequence has just been found legal, so its lead byte alone gives the length: 0xC3
         steps 2 bytes, 0xE2 steps 3 and 0xF0 steps 4. */
      p += (*p >= 0xF0) ? 4 : (*p >= 0xE0) ? 3 : 2;
   }
   return TRUE;
}

int32
DictEnc_Lookup(const char *name)
{
   if (name == NULL) {
      return DICT_ENC_UNKNOWN;
   }
   return UnicodeIANALookup(name);
}

int32
DictEnc_Current(void)
{
   return Unicode_GetCurrentEncoding();
}

int32
DictEnc_Resolve(int32 enc)
{
   return enc == DICT_ENC_CURRENT ? DictEnc_Current() : enc;
}

const char *
DictEnc_Name(int32 enc)
{
   enc = DictEnc_Resolve(enc);
   return Unicode_IsKnownEncoding(enc) ? Unicode_EncodingEnumToName(enc) : "UNKNOWN";
}

Bool
DictEnc_IsValid(int32 enc, const char *bytes, size_t len)
{
   enc = DictEnc_Resolve(enc);
   if (enc == DICT_ENC_UTF8) {
      return DictEncValidUtf8(bytes, len);
   }
   /* The encoding is tested first, so an unknown value answers FALSE without reaching the
      library's validator. */
   return Unicode_IsKnownEncoding(enc) && Unicode_ValidateBuffer(bytes, (ssize_t)len, enc);
}

char *
DictEnc_ToUtf8(int32 enc, const char *bytes, size_t len)
{
   enc = DictEnc_Resolve(enc);
   /* Validation comes before both branches, so NULL means invalid input or an unknown encoding,
      and the UTF-8 branch can copy the bytes as they are. */
   if (!DictEnc_IsValid(enc, bytes, len)) {
      return NULL;
   }
   if (enc == DICT_ENC_UTF8) {
      char *copy = Util_MallocOrPanic(len + 1);
      memcpy(copy, bytes, len);
      copy[len] = '\0';
      return copy;
   }
   return Unicode_AllocWithLength(bytes, (ssize_t)len, enc);
}

char *
DictEnc_FromUtf8(int32 enc, const char *utf8, size_t *outLen)
{
   size_t len = strlen(utf8);

   enc = DictEnc_Resolve(enc);
   /* The source text is checked even when the target is UTF-8 too, so the plain copy below cannot
      pass on malformed bytes. */
   if (!DictEncValidUtf8(utf8, len) || !Unicode_IsKnownEncoding(enc)) {
      return NULL;
   }
   if (enc == DICT_ENC_UTF8) {
      if (outLen != NULL) {
         *outLen = len;
      }
      return Util_StrdupOrPanic(utf8);
   }
   return Unicode_EncodeAllocWithLength(utf8, enc, (ssize_t)len, outLen);
}

char *
DictEnc_Escape(const char *bytes, size_t len)
{
   return Unicode_EscapeBytes(bytes, (ssize_t)len, DICT_ENC_UTF8);
}
