/*
 * Inside the Unicode module: the encoding table's rows and the case-folding
 * table (both generated from ICU, see tools/unicode/), for the module's own
 * files and its tests.
 */
#ifndef LMR_BASE_UNICODE_INT_H
#define LMR_BASE_UNICODE_INT_H

#include "unicode/unicode.h"

LMR_BASE_BEGIN_C

#define UNICODE_ENCODING_MAX_NAMES 21

typedef struct UnicodeEncodingRow {
   int32 mib;          /* IANA character-set registry number, -1: none */
   int32 winCodePage;  /* Windows code page, -1: none */
   StringEncoding encoding;
   Bool supported;     /* whether lookups by name may answer this row */
   int32 preferredName;
   const char *names[UNICODE_ENCODING_MAX_NAMES]; /* ends early with NULL */
} UnicodeEncodingRow;

/* The rows in table order. */
const UnicodeEncodingRow *UnicodeEncodingTable(size_t *count);

/* The simple case folding of a UTF-16 unit, and whether a page exists. */
uint16 UnicodeSimpleCaseFold(uint16 unit);
Bool UnicodeFoldPagePresent(unsigned page);

/* Decoding that fails (NULL) on any invalid input. */
char *UnicodeAllocStrict(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);

LMR_BASE_END_C

#endif
