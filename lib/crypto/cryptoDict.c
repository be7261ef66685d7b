/* The CryptoDict text form: ordered, escaped name=value entries. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "random/random.h"

/* Keeps a small ordered table of name and value strings and converts it to and from escaped text.
   Import cuts the text into pieces, undoes the escapes and passes each pair to Store, which the
   setters also end in, so a name occurs once at most. Binary and integer values are held as
   base-64 and decimal text and converted again at each read. Lookups scan the array from the
   start, and export and iteration follow the order in which names were first stored. The table
   owns its strings; Get and the iterator lend pointers into it. */
typedef struct Entry {
   char *name;
   char *value;
} Entry;

struct CryptoDict {
   Bool error;
   Entry *entries;
   size_t count;
   /* Allocated slots, at least count; the slots from count up are uninitialized. */
   size_t room;
};

struct CryptoDictIter {
   CryptoDict *dict;
   size_t next;
};

static const char emptyText[] = "";

CryptoError
CryptoDict_Create(CryptoDict **dict)
{
   *dict = Util_CallocOrPanic(1, sizeof **dict);
   return CRYPTO_ERROR_SUCCESS;
}

void
CryptoDict_Free(CryptoDict *dict)
{
   /* Values may be key material, so they go through the zeroing free; names are released plainly. */
   size_t i;

   if (dict == NULL) {
      return;
   }
   for (i = 0; i < dict->count; i++) {
      free(dict->entries[i].name);
      Crypto_FreeString(dict->entries[i].value);
   }
   free(dict->entries);
   free(dict);
}

static Bool
NeedsEscape(unsigned char c)
{
   /* The escape sign itself is included, otherwise a literal "%3a" in a value would come back as
      ":". */
   return c < 0x20 || c > 0x7e || c == '%' || c == ':' || c == '=';
}

static void
AppendEscaped(DynamicBuffer *b, const char *text)
{
   static const char hex[] = "0123456789abcdef";
   /* Unsigned, so that a byte such as 0xc3 gives the table index 12 and not a negative one. */
   const unsigned char *p;

   for (p = (const unsigned char *)text; *p != '\0'; p++) {
      if (NeedsEscape(*p)) {
         char e[3] = {'%', hex[*p >> 4], hex[*p & 15]};
         DynamicBuffer_SafeAppend(b, e, 3, __FILE__, __LINE__);
      } else {
         DynamicBuffer_SafeAppend(b, p, 1, __FILE__, __LINE__);
      }
   }
}

static Entry *
Find(CryptoDict *dict, const char *name)
{
   size_t i;

   for (i = 0; i < dict->count; i++) {
      if (strcmp(dict->entries[i].name, name) == 0) {
         return &dict->entries[i];
      }
   }
   return NULL;
}

/* Takes ownership of name and value. */
static void
Store(CryptoDict *dict, char *name, char *value)
{
   /* A repeated name keeps its first position and takes the new value; the old value is wiped,
      which ends any pointer Get returned for it. */
   Entry *e = Find(dict, name);

   if (e != NULL) {
      free(name);
      Crypto_FreeString(e->value);
      e->value = value;
      return;
   }
   if (dict->count == dict->room) {
      /* Room goes 8, 16, 32. Growth moves the Entry array but not the strings, so an Entry pointer
         from Find must not be kept across a Store. */
      dict->room = dict->room ? 2 * dict->room : 8;
      dict->entries = Util_ReallocOrPanic(dict->entries, dict->room * sizeof *dict->entries);
   }
   dict->entries[dict->count].name = name;
   dict->entries[dict->count].value = value;
   dict->count++;
}

CryptoError
CryptoDict_CreateAndImport(const char *text, size_t size, CryptoDict **dict)
{
   size_t start = 0, i;

   CryptoDict_Create(dict);
   /* Running to i == size makes the end of the text close the last piece without reading
      text[size]. */
   for (i = 0; i <= size; i++) {
      if (i < size && text[i] != '\n' && text[i] != '\r' && text[i] != ':' && text[i] != '\0') {
         continue;
      }
      /* Empty pieces are skipped, so "\r\n" or a trailing separator adds no entry. */
      if (i > start) {
         const char *piece = text + start;
         size_t len = i - start;
         /* The first "=" divides the piece: "a=b=c" gives the name "a" and the value "b=c".
            Unescaping waits until after the split, so an escaped separator stays inside its value. */
         const char *eq = memchr(piece, '=', len);
         size_t nameLen = eq ? (size_t)(eq - piece) : len;
         Store(*dict, Escape_UndoText('%', piece, nameLen),
               eq ? Escape_UndoText('%', eq + 1, len - nameLen - 1) : Util_StrdupOrPanic(""));
      }
      if (i < size && text[i] == '\0') {
         break;
      }
      start = i + 1;
   }
   return CRYPTO_ERROR_SUCCESS;
}

const char *
CryptoDict_Get(CryptoDict *dict, const char *name)
{
   Entry *e = Find(dict, name);

   /* A missing name and an empty value look the same here; GetBinary and GetInt do report a
      missing name. */
   return e ? e->value : emptyText;
}

CryptoError
CryptoDict_GetBinary(CryptoDict *dict, const char *name, uint8 **bytes, size_t *size)
{
   Entry *e = Find(dict, name);

   *bytes = NULL;
   *size = 0;
   if (e == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   if (!Base64_DecodeAlloc(e->value, bytes, size)) {
      Log("base-64 decoding failed\n");
      *bytes = NULL;
      *size = 0;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_GetInt(CryptoDict *dict, const char *name, uint32 *value)
{
   Entry *e = Find(dict, name);
   unsigned long long v;
   char *end;

   *value = 0;
   if (e == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   /* strtoull reports overflow through errno, which success leaves untouched, so an old ERANGE
      must be cleared first. */
   errno = 0;
   /* Base 0 also takes prefixed forms: "0x10" reads as 16 and "010" as 8. */
   v = strtoull(e->value, &end, 0);
   /* A number beyond 32 bits is refused rather than wrapped. */
   if (end == e->value || *end != '\0' || errno == ERANGE || v > 0xffffffffULL ||
       e->value[0] == '-') {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = (uint32)v;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_Set(CryptoDict *dict, const char *name, const char *value)
{
   /* Both copies exist before Store frees the old value, so value may be the pointer Get gave for
      this name. */
   Store(dict, Util_StrdupOrPanic(name), Util_StrdupOrPanic(value));
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_SetBinary(CryptoDict *dict, const char *name, const uint8 *bytes, size_t size)
{
   char *text = NULL;

   if (!Base64_EncodeAlloc(bytes, size, &text)) {
      Log("base-64 encoding failed\n");
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   Store(dict, Util_StrdupOrPanic(name), text);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_SetInt(CryptoDict *dict, const char *name, uint32 value)
{
   char text[16];

   snprintf(text, sizeof text, "%lu", (unsigned long)value);
   return CryptoDict_Set(dict, name, text);
}

Bool
CryptoDict_HadError(CryptoDict *dict)
{
   return dict->error;
}

CryptoError
CryptoDict_Export(CryptoDict *dict, Bool multiLine, char **text, size_t *size)
{
   DynamicBuffer b;
   size_t i;

   /* Sized once, so that no copy of a value is left behind by a growth. */
   size_t need = 1;
   DynamicBuffer_Init(&b);
   for (i = 0; i < dict->count; i++) {
      /* Worst case of three bytes per character, plus "=" and one separator: "a" with "b:"
         reserves 3 * 3 + 2 = 11, while "a=b%3a" uses 6. The initial 1 is for the terminator. */
      need += 3 * (strlen(dict->entries[i].name) + strlen(dict->entries[i].value)) + 2;
   }
   DynamicBuffer_Enlarge(&b, need);
   for (i = 0; i < dict->count; i++) {
      if (i > 0 && !multiLine) {
         DynamicBuffer_SafeAppend(&b, ":", 1, __FILE__, __LINE__);
      }
      AppendEscaped(&b, dict->entries[i].name);
      DynamicBuffer_SafeAppend(&b, "=", 1, __FILE__, __LINE__);
      AppendEscaped(&b, dict->entries[i].value);
      if (multiLine) {
         DynamicBuffer_SafeAppend(&b, "\n", 1, __FILE__, __LINE__);
      }
   }
   *size = b.size;
   /* Appended after the size is taken, so the text is terminated but *size leaves the terminator
      out. */
   DynamicBuffer_SafeAppend(&b, "", 1, __FILE__, __LINE__);
   *text = DynamicBuffer_Detach(&b);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoDictIter *
CryptoDict_Iterate(CryptoDict *dict)
{
   CryptoDictIter *iter;

   /* An empty table gives NULL, which IterHasMore and IterNext treat as finished, so a caller's
      loop needs no special case. */
   if (dict->count == 0) {
      return NULL;
   }
   iter = Util_MallocOrPanic(sizeof *iter);
   iter->dict = dict;
   iter->next = 0;
   return iter;
}

Bool
CryptoDict_IterHasMore(CryptoDictIter *iter)
{
   return iter != NULL && iter->next < iter->dict->count;
}

Bool
CryptoDict_IterNext(CryptoDictIter *iter, const char **name, const char **value)
{
   if (!CryptoDict_IterHasMore(iter)) {
      *name = NULL;
      *value = NULL;
      return FALSE;
   }
   *name = iter->dict->entries[iter->next].name;
   *value = iter->dict->entries[iter->next].value;
   iter->next++;
   return TRUE;
}

void
CryptoDict_IterFree(CryptoDictIter *iter)
{
   free(iter);
}
