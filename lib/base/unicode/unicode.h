/*
 * Unicode strings: the library's one representation of outside text, a
 * NUL-terminated UTF-8 byte string in new memory, owned by whoever received
 * it and released with Unicode_Release (the same as free).
 *
 * Strings are made from buffers in any encoding of the encoding table and
 * turned back into buffers; the range operations count code points (a
 * negative length means to the end). Conversions go through the code-set
 * module (codeset/codeset.h).
 *
 * Encodings are small integers: -1 is the current encoding (UTF-8 here), -2
 * unknown; the table ties each value to its names and code-page numbers.
 */
#ifndef LMR_BASE_UNICODE_H
#define LMR_BASE_UNICODE_H

#include <stdarg.h>
#include <sys/types.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef int32 StringEncoding;

#define STRING_ENCODING_UNKNOWN (-2)
#define STRING_ENCODING_DEFAULT (-1)
#define STRING_ENCODING_UTF8 0
#define STRING_ENCODING_UTF16_LE 1
#define STRING_ENCODING_UTF16_BE 2
#define STRING_ENCODING_UTF16 3
#define STRING_ENCODING_UTF32_LE 4
#define STRING_ENCODING_UTF32_BE 5
#define STRING_ENCODING_UTF32 6
#define STRING_ENCODING_US_ASCII 7
#define STRING_ENCODING_ISO_8859_1 8
#define STRING_ENCODING_ISO_8859_6 13
#define STRING_ENCODING_ISO_8859_15 20
#define STRING_ENCODING_GB18030 21
#define STRING_ENCODING_BIG5 22
#define STRING_ENCODING_SHIFT_JIS 27
#define STRING_ENCODING_EUC_JP 28
#define STRING_ENCODING_ISO_2022_JP 29
#define STRING_ENCODING_WINDOWS_1250 33
#define STRING_ENCODING_WINDOWS_1251 34
#define STRING_ENCODING_WINDOWS_1252 35
#define STRING_ENCODING_KS_C_5601_1987 62
#define STRING_ENCODING_LAST 323 /* the highest value in the table */

/* Encoding enumeration and names. */
/* The preferred name; an unknown value ends the process. */
const char *Unicode_EncodingEnumToName(StringEncoding encoding);
/* The value named (any alias, cached), or -2 when unknown or unsupported. */
StringEncoding UnicodeIANALookup(const char *name);
StringEncoding Unicode_EncodingNameToEnum(const char *name);
/* The value itself, or the current encoding for -1. */
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
/* The current encoding, resolved once. */
StringEncoding Unicode_GetCurrentEncoding(void);
/* The current encoding, looked up again. */
StringEncoding UnicodeLookupCurrentEncoding(void);
Bool Unicode_IsKnownEncoding(StringEncoding encoding);

/* One-time set-up of the code-set module; safe from several threads. */
void Unicode_Setup(void);
void Unicode_SetupWithIcuDirectory(const char *icuDirectory);

/* Creation and release. */
/*
 * A new string from the buffer (length in bytes, -1: up to the encoding's
 * terminator); NULL for a NULL buffer. Invalid sequences become U+FFFD; a
 * buffer in an encoding the active conversion path cannot handle at all
 * ends the process.
 */
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes,
                              StringEncoding encoding);
/* The same for a buffer ended by the encoding's terminator. */
char *Unicode_Alloc(const void *buffer, StringEncoding encoding);
/* count < 0: the list ends with NULL, which is kept. NULL elements stay NULL. */
char **Unicode_DecodeList(const char *const *srcList, ssize_t count, StringEncoding encoding);
char *Unicode_FromEscapedLiteral(const char *asciiBytes, Bool unescape);
char *Unicode_Copy(const char *str);
void Unicode_Release(char *str);
void Unicode_ReleaseList(char **list, ssize_t count);
size_t Unicode_Utf16Length(const uint16 *utf16);
uint16 *Unicode_Utf16Duplicate(const uint16 *utf16);

/* Conversion out. Results end with one zero byte for UTF-8 and US-ASCII,
 * four zero bytes otherwise; NULL when the string cannot be represented. */
void *Unicode_EncodeAlloc(const char *str, StringEncoding encoding);
void *Unicode_EncodeAllocWithLength(const char *str, StringEncoding encoding,
                                    ssize_t lengthInBytes, size_t *retLength);
void *Unicode_EncodeAllocChecked(const char *str, StringEncoding encoding,
                                 ssize_t lengthInBytes, size_t *retLength);
char **Unicode_EncodeList(const char *const *srcList, ssize_t count, StringEncoding encoding);
/* Fills dest (size bytes, cut at whole characters); TRUE when all of it fit. */
Bool Unicode_EncodeInto(void *dest, const char *str, size_t size, size_t *retLength,
                        StringEncoding encoding);
Bool Unicode_CanConvertTo(const char *str, StringEncoding encoding);
Bool Unicode_ValidateBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
size_t Unicode_EncodedSizeBound(const char *str, StringEncoding encoding);
const char *Unicode_Utf8Pointer(const char *str);
size_t Unicode_ByteLength(const char *str);
/* A printable copy: 0x00-0x1F, "\", 0x7F and 0x80-0xFF as \xHH. */
char *Unicode_EscapeBytes(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* Byte length of a buffer up to the encoding's terminator. */
size_t Unicode_LengthInBytes(const void *buffer, StringEncoding encoding);

/* Operations; indexes and lengths in code points. */
ssize_t Unicode_CodePointLength(const char *str);
char *Unicode_Substr(const char *str, ssize_t start, ssize_t length);
ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                  const char *sought, ssize_t soughtStart, ssize_t soughtLength);
ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                      const char *sought, ssize_t soughtStart,
                                      ssize_t soughtLength);
char *Unicode_Splice(const char *dest, ssize_t destStart, ssize_t destLength, const char *src,
                     ssize_t srcStart, ssize_t srcLength);
int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                         const char *str2, ssize_t str2Start, ssize_t str2Length,
                         Bool ignoreCase);
/* The concatenation of the strings up to the terminating NULL. */
char *Unicode_Concat(const char *first, ...);
char *Unicode_Printf(const char *format, ...) LMR_PRINTF(1, 2);

LMR_BASE_END_C

#endif
