/*
 * The library's printf engine: a string builder writing into a caller's
 * fixed buffer or into a buffer it allocates and grows, plus the reference
 * conversions between UTF-8, UTF-16 and UTF-32 that it uses for wide
 * strings. Str_* (str/str.h) are its callers; they decide what a cut text
 * means.
 *
 * Settled differences from the C library's printf: "%p" is the pointer in
 * upper-case hexadecimal without "0x"; "%a"/"%A" and unknown letters are
 * written as they stand without consuming an argument; "L" and "q" mean long
 * long for integers; "I64", "I32", "I" and "Z" are accepted; "D", "O", "U"
 * are the long forms of d, o, u; "'" groups with the caller's separator and
 * rule; a precision on "%s" and "%ls" never cuts a UTF-8 character; "%.0f"
 * rounds halves away from zero.
 */
#ifndef LMR_BASE_PRINTF_H
#define LMR_BASE_PRINTF_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

/*
 * The engine. outbuf points at the caller's buffer (capacity bytes), or at
 * NULL to ask for a new buffer (capacity ignored; on success *outbuf receives
 * it and the caller frees it). grouping is a byte string as lconv.grouping
 * (NULL for none), thousandsSep one byte, decimalPoint a text whose first
 * byte is used. Returns the length the whole text needs (without the NUL),
 * or -1.
 */
int32 BsdVsnprintfCore(char **outbuf, const char *grouping, char thousandsSep,
                       const char *decimalPoint, size_t capacity,
                       const char *format, va_list ap);
/* The engine with the current locale's separators and grouping rule. */
int32 BsdVsnprintf(char **outbuf, size_t capacity, const char *format, va_list ap);
/* The engine with "." and "," and no grouping rule. */
int32 BsdVsnprintfCLocale(char **outbuf, size_t capacity, const char *format, va_list ap);

typedef enum {
   conversionOK = 0,
   sourceExhausted = 1,
   targetExhausted = 2,
   sourceIllegal = 3,
} ConversionResult;

typedef enum {
   strictConversion = 0,
   lenientConversion = 1,
} ConversionFlags;

typedef uint32 UTF32;
typedef uint16 UTF16;
typedef uint8 UTF8;

ConversionResult Utf32ToUtf16(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                              UTF16 **targetStart, UTF16 *targetEnd, ConversionFlags flags);
ConversionResult Utf16ToUtf32(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                              UTF32 **targetStart, UTF32 *targetEnd, ConversionFlags flags);
ConversionResult Utf16ToUtf8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                             UTF8 **targetStart, UTF8 *targetEnd, ConversionFlags flags);
ConversionResult Utf8ToUtf16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                             UTF16 **targetStart, UTF16 *targetEnd, ConversionFlags flags);
ConversionResult Utf32ToUtf8(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                             UTF8 **targetStart, UTF8 *targetEnd, ConversionFlags flags);
ConversionResult Utf8ToUtf32(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                             UTF32 **targetStart, UTF32 *targetEnd, ConversionFlags flags);
Bool IsLegalUtf8Sequence(const UTF8 *source, const UTF8 *sourceEnd);

/*
 * Length of the longest prefix of the first len bytes of s that does not end
 * inside a multi-byte UTF-8 character (at most three continuation bytes are
 * stepped back over; a tail with no lead byte within four bytes is kept).
 */
size_t BsdUtf8WholePrefix(const char *s, size_t len);

LMR_BASE_END_C

#endif
