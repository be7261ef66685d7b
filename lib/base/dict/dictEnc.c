/*
 * Character encodings for dictionary files, over the C library's iconv.
 */

#include "dict/dictEnc.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "misc/misc.h"
#include "panic/panic.h"
#include "printf/printf.h"

typedef struct DictEncInfo {
   int32 value;
   const char *name;  /* preferred name */
   const char *iconv; /* name iconv knows */
   const char *aliases[6];
} DictEncInfo;

/* Values of the library's encoding table. */
static const DictEncInfo dictEncTable[] = {
   {0, "UTF-8", "UTF-8", {"utf8", "unicode-1-1-utf-8", NULL}},
   {7, "US-ASCII", "ASCII", {"ascii", "ansi_x3.4-1968", "us", "iso646-us", NULL}},
   {8, "ISO-8859-1", "ISO-8859-1", {"latin1", "iso_8859-1", "l1", "cp819", NULL}},
   {20, "ISO-8859-15", "ISO-8859-15", {"latin-9", "iso_8859-15", NULL}},
   {33, "windows-1250", "CP1250", {"cp1250", NULL}},
   {34, "windows-1251", "CP1251", {"cp1251", NULL}},
   {35, "windows-1252", "CP1252", {"cp1252", NULL}},
};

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
      if (!IsLegalUtf8Sequence(p, end)) {
         return FALSE;
      }
      p += (*p >= 0xF0) ? 4 : (*p >= 0xE0) ? 3 : 2;
   }
   return TRUE;
}

static const DictEncInfo *
DictEncFind(int32 enc)
{
   size_t i;

   for (i = 0; i < sizeof dictEncTable / sizeof dictEncTable[0]; i++) {
      if (dictEncTable[i].value == enc) {
         return &dictEncTable[i];
      }
   }
   return NULL;
}

int32
DictEnc_Lookup(const char *name)
{
   size_t i;
   size_t j;

   if (name == NULL) {
      return DICT_ENC_UNKNOWN;
   }
   for (i = 0; i < sizeof dictEncTable / sizeof dictEncTable[0]; i++) {
      const DictEncInfo *e = &dictEncTable[i];
      if (strcasecmp(name, e->name) == 0 || strcasecmp(name, e->iconv) == 0) {
         return e->value;
      }
      for (j = 0; e->aliases[j] != NULL; j++) {
         if (strcasecmp(name, e->aliases[j]) == 0) {
            return e->value;
         }
      }
   }
   return DICT_ENC_UNKNOWN;
}

int32
DictEnc_Current(void)
{
   return DICT_ENC_UTF8;
}

int32
DictEnc_Resolve(int32 enc)
{
   return enc == DICT_ENC_CURRENT ? DictEnc_Current() : enc;
}

const char *
DictEnc_Name(int32 enc)
{
   const DictEncInfo *e = DictEncFind(DictEnc_Resolve(enc));

   return e != NULL ? e->name : "UNKNOWN";
}

/* Converts len bytes with iconv; NULL when any byte cannot be converted. */
static char *
DictEncIconv(const char *to, const char *from, const char *bytes, size_t len, size_t *outLen)
{
   iconv_t cd = iconv_open(to, from);
   size_t cap = len * 4 + 8;
   char *out;
   char *inp = (char *)bytes;
   size_t inLeft = len;
   char *outp;
   size_t outLeft;

   if (cd == (iconv_t)-1) {
      return NULL;
   }
   out = Util_MallocOrPanic(cap);
   outp = out;
   outLeft = cap - 4;
   while (inLeft > 0) {
      if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == (size_t)-1) {
         if (errno == E2BIG) {
            size_t used = (size_t)(outp - out);
            cap *= 2;
            out = Util_ReallocOrPanic(out, cap);
            outp = out + used;
            outLeft = cap - used - 4;
            continue;
         }
         iconv_close(cd);
         free(out);
         return NULL;
      }
   }
   iconv_close(cd);
   memset(outp, 0, 4);
   if (outLen != NULL) {
      *outLen = (size_t)(outp - out);
   }
   return out;
}

Bool
DictEnc_IsValid(int32 enc, const char *bytes, size_t len)
{
   char *u;

   if (DictEnc_Resolve(enc) == DICT_ENC_UTF8) {
      return DictEncValidUtf8(bytes, len);
   }
   u = DictEnc_ToUtf8(enc, bytes, len);
   if (u == NULL) {
      return FALSE;
   }
   free(u);
   return TRUE;
}

char *
DictEnc_ToUtf8(int32 enc, const char *bytes, size_t len)
{
   const DictEncInfo *e = DictEncFind(DictEnc_Resolve(enc));

   if (e == NULL) {
      return NULL;
   }
   if (e->value == DICT_ENC_UTF8) {
      char *copy;
      if (!DictEncValidUtf8(bytes, len)) {
         return NULL;
      }
      copy = Util_MallocOrPanic(len + 1);
      memcpy(copy, bytes, len);
      copy[len] = '\0';
      return copy;
   }
   return DictEncIconv("UTF-8", e->iconv, bytes, len, NULL);
}

char *
DictEnc_FromUtf8(int32 enc, const char *utf8, size_t *outLen)
{
   const DictEncInfo *e = DictEncFind(DictEnc_Resolve(enc));
   size_t len = strlen(utf8);

   if (e == NULL) {
      return NULL;
   }
   if (!DictEncValidUtf8(utf8, len)) {
      return NULL;
   }
   if (e->value == DICT_ENC_UTF8) {
      if (outLen != NULL) {
         *outLen = len;
      }
      return Util_StrdupOrPanic(utf8);
   }
   return DictEncIconv(e->iconv, "UTF-8", utf8, len, outLen);
}

char *
DictEnc_Escape(const char *bytes, size_t len)
{
   static const char hex[] = "0123456789ABCDEF";
   char *out = Util_MallocOrPanic(len * 4 + 1);
   size_t o = 0;
   size_t i;

   for (i = 0; i < len; i++) {
      unsigned char c = (unsigned char)bytes[i];
      if (c < 0x20 || c == '\\' || c >= 0x7F) {
         out[o++] = '\\';
         out[o++] = 'x';
         out[o++] = hex[c >> 4];
         out[o++] = hex[c & 0xF];
      } else {
         out[o++] = (char)c;
      }
   }
   out[o] = '\0';
   return out;
}
