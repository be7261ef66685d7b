/*
 * One line of a dictionary file: splitting it into a name and a value,
 * reading and writing lines, and the UTF-8 byte-order mark.
 *
 * A name-value line is: blanks, the name (no NUL, tab, blank, "#" or "="),
 * blanks, "=", blanks, the value (a quoted text, or a bare run without
 * blanks, tabs and "#"), blanks, and the end or a "#" comment. In values,
 * "|" and two hexadecimal digits stand for that byte.
 */
#ifndef LMR_BASE_DICTLL_H
#define LMR_BASE_DICTLL_H

#include <stdio.h>

#include "basetypes.h"
#include "misc/misc.h"

LMR_BASE_BEGIN_C

/*
 * Takes one line from buf (length len): the line text always (a new copy);
 * name and value are new texts for a name-value line, else NULL. Answers
 * the start of the next line, NULL for len 0. "\r\n" ends a line too.
 */
const char *DictLL_UnmarshalLine(const char *buf, size_t len, char **line, char **name,
                                 char **value);
/* 2 a line was read, 1 end of file, 0 error (errno set). */
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);
/* Appends the written form; a NULL name appends the value as a raw line. */
Bool DictLL_MarshalLine(DynamicBuffer *output, const char *name, const char *value);
Bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);
/* TRUE, positioned after it, when the stream begins with EF BB BF. */
Bool DictLL_ReadUTF8BOM(FILE *stream);

/* Splits a line of length len; TRUE for a name-value line (new texts). */
Bool DictLL_ParseLine(const char *text, size_t len, char **name, char **value);

/* The same as offsets into the line; the value still escaped. */
typedef struct DictLLSpans {
   size_t nameStart;
   size_t nameLen;
   size_t valueStart;
   size_t valueLen;
} DictLLSpans;
Bool DictLL_ParseSpans(const char *text, size_t len, DictLLSpans *spans);
/* A new text of an escaped value with "|XX" undone. */
char *DictLL_UnescapeValue(const char *value, size_t len);

LMR_BASE_END_C

#endif
