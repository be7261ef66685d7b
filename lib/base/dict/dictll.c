/*
 * The line layer of dictionary files.
 */

#include "dict/dictll.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "iovector/iovector.h"
#include "misc/misc.h"
#include "panic/panic.h"

/* The bytes that end a name: NUL, blanks, "#" and "=". */
static const unsigned char dictLLNameEnds[256] = {
   [0] = 1, [' '] = 1, ['\t'] = 1, ['#'] = 1, ['='] = 1,
};

static Bool
DictLLIsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* One index moves left to right and the spans are filled on the way, so after FALSE some fields
   may be set and others not. For the line a = "b c" # x the name is at 0 with length 1 and the
   value at 5 with length 3, without its quotes. */
Bool
DictLL_ParseSpans(const char *text, size_t len, DictLLSpans *sp)
{
   size_t i = 0;

   while (i < len && DictLLIsBlank(text[i])) {
      i++;
   }
   sp->nameStart = i;
   while (i < len && !dictLLNameEnds[(unsigned char)text[i]]) {
      i++;
   }
   sp->nameLen = i - sp->nameStart;
   while (i < len && DictLLIsBlank(text[i])) {
      i++;
   }
   /* A NUL or "#" also ends the name, and since neither is "=", such a line is refused here, as is
      one with an empty name. */
   if (i >= len || text[i] != '=' || sp->nameLen == 0) {
      return FALSE;
   }
   i++;
   while (i < len && DictLLIsBlank(text[i])) {
      i++;
   }
   if (i < len && text[i] == '"') {
      const char *close;
      i++;
      sp->valueStart = i;
      /* The first quote closes the value, with no look at escapes. This works because
         DictLL_MarshalLine writes a quote inside a value as |22. */
      close = memchr(text + i, '"', len - i);
      if (close == NULL) {
         return FALSE;
      }
      sp->valueLen = (size_t)(close - text) - i;
      i = (size_t)(close - text) + 1;
   } else {
      sp->valueStart = i;
      while (i < len && text[i] != '\0' && !DictLLIsBlank(text[i]) && text[i] != '#') {
         i++;
      }
      sp->valueLen = i - sp->valueStart;
   }
   while (i < len && DictLLIsBlank(text[i])) {
      i++;
   }
   /* Leftover text makes the whole line invalid: in a = b c the value stops after b, and the c
      then gives FALSE. */
   return i >= len || text[i] == '#';
}

char *
DictLL_UnescapeValue(const char *value, size_t len)
{
   if (memchr(value, '|', len) == NULL) {
      char *out = Util_MallocOrPanic(len + 1);
      memcpy(out, value, len);
      out[len] = '\0';
      return out;
   }
   return Escape_UndoText('|', value, len);
}

Bool
DictLL_ParseLine(const char *text, size_t len, char **name, char **value)
{
   DictLLSpans sp;

   *name = NULL;
   *value = NULL;
   if (!DictLL_ParseSpans(text, len, &sp)) {
      return FALSE;
   }
   *name = Util_StrndupOrPanic(text + sp.nameStart, sp.nameLen);
   *value = DictLL_UnescapeValue(text + sp.valueStart, sp.valueLen);
   return TRUE;
}

/* Made to be called in a loop: the caller goes on from the returned pointer with the remaining
   length. After a last line without "\n" that pointer is buf + len, so the next call gets length 0
   and ends the loop. */
const char *
DictLL_UnmarshalLine(const char *buf, size_t len, char **line, char **name, char **value)
{
   const char *nl;
   size_t lineLen;
   const char *next;

   *line = NULL;
   *name = NULL;
   *value = NULL;
   if (len == 0) {
      return NULL;
   }
   nl = memchr(buf, '\n', len);
   if (nl != NULL) {
      lineLen = (size_t)(nl - buf);
      next = nl + 1;
   } else {
      lineLen = len;
      next = buf + len;
   }
   /* Only a "\r" directly before a "\n" is dropped; an unterminated last line keeps its "\r". */
   if (nl != NULL && lineLen > 0 && buf[lineLen - 1] == '\r') {
      lineLen--;
   }
   *line = Util_StrndupOrPanic(buf, lineLen);
   /* A NUL inside the line ends its text. */
   DictLL_ParseLine(*line, strlen(*line), name, value);
   return next;
}

int
DictLL_ReadLine(FILE *stream, char **line, char **name, char **value)
{
   size_t length = 0;
   int r;

   *name = NULL;
   *value = NULL;
   r = Stream_ReadLine(stream, line, 0, &length);
   if (r != STREAM_READLINE_OK) {
      *line = NULL;
      return r == STREAM_READLINE_EOF ? 1 : 0;
   }
   DictLL_ParseLine(*line, strlen(*line), name, value);
   return 2;
}

/* A tab (0x09) and bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. Line breaks
   must be escaped, or one value would spread over several lines. */
static Bool
DictLLNeedsEscape(unsigned char c)
{
   return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x22 || c == 0x7C || c == 0x7F;
}

Bool
DictLL_MarshalLine(DynamicBuffer *output, const char *name, const char *value)
{
   static const char hex[] = "0123456789ABCDEF";
   const unsigned char *p;

   if (name == NULL) {
      size_t len = value != NULL ? strlen(value) : 0;
      return (len == 0 || DynamicBuffer_Append(output, value, len)) &&
             DynamicBuffer_Append(output, "\n", 1);
   }
   if (!DynamicBuffer_Append(output, name, strlen(name)) ||
       !DynamicBuffer_Append(output, " = \"", 4)) {
      return FALSE;
   }
   if (value != NULL) {
      const unsigned char *run = (const unsigned char *)value;
      /* run marks the first byte not yet written, so plain stretches go out in one append. For a"b
         the appends are a, then |22, then b. */
      for (p = run; *p != '\0'; p++) {
         if (DictLLNeedsEscape(*p)) {
            char esc[3] = {'|', hex[*p >> 4], hex[*p & 0xF]};
            if ((p > run && !DynamicBuffer_Append(output, run, (size_t)(p - run))) ||
                !DynamicBuffer_Append(output, esc, 3)) {
               return FALSE;
            }
            run = p + 1;
         }
      }
      if (p > run && !DynamicBuffer_Append(output, run, (size_t)(p - run))) {
         return FALSE;
      }
   }
   return DynamicBuffer_Append(output, "\"\n", 2);
}

Bool
DictLL_WriteLine(FILE *stream, const char *name, const char *value)
{
   DynamicBuffer b;
   Bool ok;

   DynamicBuffer_Init(&b);
   if (!DictLL_MarshalLine(&b, name, value)) {
      DynamicBuffer_Destroy(&b);
      /* Set after the buffer is destroyed, so that the cleanup cannot change the errno the caller
         sees. */
      errno = ENOMEM;
      return FALSE;
   }
   ok = fwrite(b.data, 1, (size_t)b.size, stream) == (size_t)b.size;
   DynamicBuffer_Destroy(&b);
   return ok;
}

Bool
DictLL_ReadUTF8BOM(FILE *stream)
{
   unsigned char bom[3];
   size_t n;

   /* Standard input may be a pipe, which cannot be rewound, so it is left unread. */
   if (stream == stdin || fileno(stream) == STDIN_FILENO) {
      return FALSE;
   }
   n = fread(bom, 1, 3, stream);
   if (n == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
      return TRUE;
   }
   /* Puts back the bytes just read and also clears the end-of-file mark that a file shorter than
      three bytes leaves. */
   rewind(stream);
   return FALSE;
}
