/*
 * Code-set conversion: byte buffers converted between encodings named by
 * text (the preferred names of the encoding table, unicode/unicode.h).
 *
 * Two back ends, chosen once at set-up: ICU's converters when CodeSet_Setup
 * finds the data file "icudt44l.dat", otherwise a small built-in converter
 * that knows UTF-8, UTF-16LE, UTF-16BE, US-ASCII and ISO-8859-1. The current
 * code set is always "UTF-8" (file names and environment values are bytes
 * read as UTF-8, whatever the locale says). Normalisation to NFC/NFD goes
 * through ICU on both paths.
 *
 * Invalid input never ends the process: in substitute mode the built-in
 * converter writes U+FFFD for each invalid UTF-8 sequence, each byte of 0x80
 * or above read as US-ASCII and each lone surrogate; in stop mode the
 * conversion fails; in skip mode the invalid input is dropped.
 *
 * Routines that return a new buffer terminate it with four zero bytes
 * (enough for any unit width) and report the length without them; on
 * failure they return FALSE and leave *bufOut NULL. Append routines leave
 * the buffer's earlier contents alone on failure.
 */
#ifndef LMR_BASE_CODESET_H
#define LMR_BASE_CODESET_H

#include "basetypes.h"
#include "misc/misc.h"

LMR_BASE_BEGIN_C

/* Conversion modes. Any other value ends the process. */
#define CODESET_MODE_STOP 0       /* invalid or unmappable input fails */
#define CODESET_MODE_SUBSTITUTE 1 /* invalid input is replaced */
#define CODESET_MODE_SKIP 2       /* invalid input is dropped */

/* The file whose presence in the ICU directory switches ICU on. */
#define CODESET_ICU_DATA_FILE "icudt44l.dat"

/*
 * Looks for the data file in icuDir (or, for NULL, in the library
 * directory's "icu" folder) and switches ICU on when it is a regular file
 * (anything but a directory), off otherwise. Always TRUE.
 */
Bool CodeSet_Setup(const char *icuDir);
void CodeSet_DisableIcu(void);
/* TRUE while the ICU path is in use. */
Bool CodeSet_IcuActive(void);
/* "UTF-8". */
const char *CodeSet_CurrentName(void);
/* ICU: it can open a converter for the name; built-in: the name is known. */
Bool CodeSet_KnowsEncoding(const char *name);

Bool CodeSet_ConvertAppend(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, int mode, DynamicBuffer *db);
Bool CodeSet_Convert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                     int mode, char **bufOut, size_t *sizeOut);

Bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
/* Stop mode: any invalid input fails. */
Bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToUtf8Append(const char *bufIn, size_t sizeIn, DynamicBuffer *db);
Bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

/* Unicode normalisation form C (composed) or D (decomposed) of UTF-8. */
Bool CodeSet_ComposeUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_DecomposeUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8NormalizeAppend(const char *utf8, size_t sizeIn, Bool precomposed,
                                 DynamicBuffer *db);

/* TRUE when the buffer is valid in the named encoding. */
Bool CodeSet_IsValidIn(const char *buf, size_t size, const char *code);
/* This system has no alternative file names: always NULL. */
char *CodeSet_AltPathFromUtf16(const uint16 *path);

/*
 * UTF-8 primitives. CodeSet_DecodeUtf8Char answers the length (1 to 4) of
 * the character at p and its code point, or 0 when the bytes before end do
 * not form a sequence (surrogates and values up to 0x13FFFF pass this test;
 * the conversions reject them).
 */
int CodeSet_DecodeUtf8Char(const char *p, const char *end, uint32 *codePoint);
/* Code points of a NUL-terminated text, or -1 when it is not valid. */
int64 CodeSet_Utf8CodePointCount(const char *utf8);
/* Bytes of the first n code points, or -1 when the text is invalid or shorter. */
int64 CodeSet_Utf8PrefixBytes(const char *utf8, size_t n);
/* New zero-terminated array; NULL text: NULL and TRUE; invalid: NULL and FALSE. */
Bool CodeSet_Utf8ToCodePoints(const char *utf8, uint32 **codePoints);
/* New UTF-8 text; NULL array: NULL and TRUE; a value above U+10FFFF: FALSE. */
Bool CodeSet_CodePointsToUtf8(const uint32 *codePoints, char **utf8);

/*
 * The strict decoder the conversions use: the length (1 to 4) of a valid
 * character (no surrogates, nothing above U+10FFFF, no overlong form), or
 * minus the length of the longest invalid prefix (at least 1) that is
 * replaced by one U+FFFD.
 */
int CodeSet_Utf8Next(const uint8 *p, const uint8 *end, uint32 *codePoint);
/* TRUE when the size bytes are valid UTF-8 by that decoder (a NUL byte is a
 * character like any other). */
Bool CodeSet_IsValidUtf8(const char *buf, size_t size);

LMR_BASE_END_C

#endif
