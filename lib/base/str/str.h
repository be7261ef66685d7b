/*
 * Bounded string routines: formatting into fixed buffers and into new
 * memory through the library's own printf engine, and bounded copies.
 *
 * A text that does not fit a fixed buffer is cut at a UTF-8 character
 * boundary and always terminated. The copying routines and Str_Sprintf end
 * the process through Panic when the destination is too small.
 */
#ifndef LMR_BASE_STR_H
#define LMR_BASE_STR_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

int32 Str_Vsnprintf(char *buf, size_t size, const char *format, va_list ap);
int32 Str_Snprintf(char *buf, size_t size, const char *format, ...) LMR_PRINTF(3, 4);
int32 Str_Sprintf(char *buf, size_t size, const char *format, ...) LMR_PRINTF(3, 4);
int32 Str_SprintfCLocale(char *buf, size_t size, const char *format, ...) LMR_PRINTF(3, 4);

char *Str_Strcpy(char *dst, const char *src, size_t size);
size_t Str_Strlen(const char *s, size_t maxLen);
char *Str_Strnstr(const char *s, const char *sought, size_t maxLen);
char *Str_Strcat(char *dst, const char *src, size_t size);
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);

char *Str_Asprintf(size_t *length, const char *format, ...) LMR_PRINTF(2, 3);
char *Str_Vasprintf(size_t *length, const char *format, va_list ap);
char *Str_AsprintfOrPanic(size_t *length, const char *format, ...) LMR_PRINTF(2, 3);
char *Str_VasprintfOrPanic(size_t *length, const char *format, va_list ap);

char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);

LMR_BASE_END_C

#endif
