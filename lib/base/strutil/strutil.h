/*
 * Text helpers that are not formatting: tokens, strict number parsing (the
 * whole text must be a number that fits its type), capacity texts with unit
 * suffixes ("10 MB", "512s"), the human-readable size text, prefix and
 * suffix tests, and appending formatted text to a buffer or an allocated
 * text.
 */
#ifndef LMR_BASE_STRUTIL_H
#define LMR_BASE_STRUTIL_H

#include <stdarg.h>

#include "basetypes.h"
#include "misc/misc.h"

LMR_BASE_BEGIN_C

/* The next token from *index (delimiter bytes skipped first) as a new text;
 * NULL at the end. *index is left on the delimiter after the token. */
char *StrUtil_NextToken(unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_NextIntToken(int32 *out, unsigned int *index, const char *str,
                          const char *delimiters);
Bool StrUtil_NextUintToken(uint32 *out, unsigned int *index, const char *str,
                           const char *delimiters);
Bool StrUtil_NextInt64Token(int64 *out, unsigned int *index, const char *str,
                            const char *delimiters);

Bool StrUtil_ParseInt(int32 *out, const char *str);
Bool StrUtil_ParseUint(uint32 *out, const char *str);
Bool StrUtil_ParseInt64(int64 *out, const char *str);
Bool StrUtil_ParseUint64(uint64 *out, const char *str);
Bool StrUtil_ParseSize(size_t *out, const char *str);
Bool StrUtil_ParseDouble(double *out, const char *str);
/* Decimal digits from *str; on success *str is moved past them. */
Bool StrUtil_ParseDecimalUint(uint32 *out, const char **str);

/* Bytes of a capacity text: a number, optional blanks and one of b, s
 * (512-byte sectors), k, m, g, t (the last four optionally followed by b),
 * either case; a bare number counts in defaultUnit bytes. */
Bool StrUtil_ParseCapacity(uint64 *out, const char *str, uint32 defaultUnit);
Bool StrUtil_ParseCapacitySectors(uint64 *out, const char *str, uint32 defaultUnit);
/* "1.5 KB", "1 byte", "2.3 GB": a new text, NULL when memory runs out. */
char *StrUtil_FormatSize(uint64 size);

size_t StrUtil_LongestLine(const char *buf, size_t bufLen);
Bool StrUtil_HasPrefix(const char *s, const char *prefix);
Bool StrUtil_HasPrefixNoCase(const char *s, const char *prefix);
Bool StrUtil_HasSuffix(const char *s, const char *suffix);
Bool StrUtil_IsAscii(const char *s);

/* Appends formatted text; the buffer stays terminated (the NUL not counted
 * in its size). */
Bool StrUtil_VAppendFormat(DynamicBuffer *buf, const char *fmt, va_list args);
Bool StrUtil_AppendFormat(DynamicBuffer *buf, const char *fmt, ...) LMR_PRINTF(2, 3);
void StrUtil_AppendFormatOrPanic(DynamicBuffer *buf, const char *fmt, ...) LMR_PRINTF(2, 3);
/* Reallocates *prefix (may hold NULL) to hold both texts and appends. */
void StrUtil_ConcatOrPanic(char **prefix, const char *suffix);
void StrUtil_ConcatFormatOrPanic(char **prefix, const char *fmt, ...) LMR_PRINTF(2, 3);
void StrUtil_VConcatFormatOrPanic(char **prefix, const char *fmt, va_list args);

LMR_BASE_END_C

#endif
