/*
 * The encoding enumeration: the table that ties each value to its names
 * and code pages, and the lookups between values and names. Name lookups
 * accept exact names, "windows-<code page>", and names that match once
 * everything but ASCII letters and digits is dropped and case ignored;
 * their answers are cached.
 */

#include "unicode/unicodeInt.h"

#include <ctype.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codeset/codeset.h"
#include "hashtable/hashtable.h"
#include "log/log.h"
#include "panic/panic.h"

#include "unicode/unicodeTables.inc"

#define UNICODE_TABLE_ROWS (sizeof unicodeEncodingTable / sizeof unicodeEncodingTable[0])

static HashTable *volatile unicodeNameCache;
static _Atomic StringEncoding unicodeCurrentEncoding = STRING_ENCODING_UNKNOWN;

const UnicodeEncodingRow *
UnicodeEncodingTable(size_t *count)
{
   *count = UNICODE_TABLE_ROWS;
   return unicodeEncodingTable;
}

uint16
UnicodeSimpleCaseFold(uint16 unit)
{
   const uint16 *page = unicodeFoldPages[unit >> 8];

   return page != NULL ? page[unit & 0xFF] : unit;
}

Bool
UnicodeFoldPagePresent(unsigned page)
{
   return page < 256 && unicodeFoldPages[page] != NULL;
}

const char *
Unicode_EncodingEnumToName(StringEncoding encoding)
{
   size_t i;

   encoding = Unicode_ResolveEncoding(encoding);
   for (i = 0; i < UNICODE_TABLE_ROWS; i++) {
      if (unicodeEncodingTable[i].encoding == encoding) {
         return unicodeEncodingTable[i].names[unicodeEncodingTable[i].preferredName];
      }
   }
   Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}

/* ASCII letters and digits of the name, lower-cased, into buf (size bytes). */
static Bool
UnicodeReduceName(const char *name, char *buf, size_t size)
{
   size_t n = 0;

   for (; *name != '\0'; name++) {
      unsigned char c = (unsigned char)*name;

      if (c < 0x80 && isalnum(c)) {
         if (n + 1 >= size) {
            return FALSE;
         }
         buf[n++] = (char)tolower(c);
      }
   }
   buf[n] = '\0';
   return TRUE;
}

/* The row index for the name, or -1. */
static ssize_t
UnicodeSearchTable(const char *name)
{
   char reduced[256];
   char rowReduced[256];
   size_t i;
   size_t k;

   /* "windows-<digits>": the first row with that code page. */
   if (strncmp(name, "windows-", 8) == 0 || strncmp(name, "Windows-", 8) == 0) {
      const char *digits = name + 8;
      const char *p = digits;

      while (*p >= '0' && *p <= '9') {
         p++;
      }
      if (p != digits && *p == '\0' && p - digits <= 9) {
         int32 cp = (int32)strtol(digits, NULL, 10);

         for (i = 0; i < UNICODE_TABLE_ROWS; i++) {
            if (unicodeEncodingTable[i].winCodePage == cp) {
               return (ssize_t)i;
            }
         }
      }
   }
   /* Exactly as written. */
   for (i = 0; i < UNICODE_TABLE_ROWS; i++) {
      for (k = 0; k < UNICODE_ENCODING_MAX_NAMES && unicodeEncodingTable[i].names[k] != NULL;
           k++) {
         if (strcmp(name, unicodeEncodingTable[i].names[k]) == 0) {
            return (ssize_t)i;
         }
      }
   }
   /* Letters and digits only, without case. */
   if (!UnicodeReduceName(name, reduced, sizeof reduced)) {
      return -1;
   }
   for (i = 0; i < UNICODE_TABLE_ROWS; i++) {
      for (k = 0; k < UNICODE_ENCODING_MAX_NAMES && unicodeEncodingTable[i].names[k] != NULL;
           k++) {
         if (UnicodeReduceName(unicodeEncodingTable[i].names[k], rowReduced,
                               sizeof rowReduced) &&
             strcmp(reduced, rowReduced) == 0) {
            return (ssize_t)i;
         }
      }
   }
   return -1;
}

StringEncoding
UnicodeIANALookup(const char *name)
{
   HashTable *cache;
   void *value;
   ssize_t row;

   if (name == NULL) {
      return STRING_ENCODING_UNKNOWN;
   }
   cache = HashTable_AllocShared(&unicodeNameCache, 128,
                                 HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, NULL);
   if (HashTable_Find(cache, name, &value)) {
      row = (ssize_t)(uintptr_t)value - 1;
   } else {
      row = UnicodeSearchTable(name);
      if (row < 0) {
         Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
         return STRING_ENCODING_UNKNOWN;
      }
      /* The first insertion wins; a racing one found the same row. */
      HashTable_FindOrAdd(cache, name, (void *)(uintptr_t)(row + 1));
   }
   return unicodeEncodingTable[row].supported ? unicodeEncodingTable[row].encoding
                                              : STRING_ENCODING_UNKNOWN;
}

StringEncoding
Unicode_EncodingNameToEnum(const char *name)
{
   return UnicodeIANALookup(name);
}

StringEncoding
UnicodeLookupCurrentEncoding(void)
{
   return UnicodeIANALookup(CodeSet_CurrentName());
}

StringEncoding
Unicode_GetCurrentEncoding(void)
{
   StringEncoding enc = atomic_load_explicit(&unicodeCurrentEncoding, memory_order_relaxed);

   if (enc == STRING_ENCODING_UNKNOWN) {
      /* Racing threads store the same value. */
      enc = UnicodeLookupCurrentEncoding();
      atomic_store_explicit(&unicodeCurrentEncoding, enc, memory_order_relaxed);
   }
   return enc;
}

StringEncoding
Unicode_ResolveEncoding(StringEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

Bool
Unicode_IsKnownEncoding(StringEncoding encoding)
{
   return encoding >= 0 && encoding <= STRING_ENCODING_LAST;
}
