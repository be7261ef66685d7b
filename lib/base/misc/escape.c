/*
 * Escaping of chosen bytes with an escape character and two hexadecimal
 * digits (dictionary file values use it), and a few quoting operations.
 * Every result is built in a DynamicBuffer and trimmed once.
 */

#include "misc/misc.h"

#include <stdlib.h>
#include <string.h>

/* Most functions here scan the input while start marks the first byte not yet copied; a byte that
   needs a change flushes the run before it, then its replacement, and the tail follows after the
   loop. The first failed append clears ok, which ends the scan and makes EscapeFinish free the
   buffer and answer NULL. Escape_UndoText and Escape_UnescapeCString write straight into a
   character array instead, since their output never outgrows the input. */
static const char escHexDigits[] = "0123456789ABCDEF";

static int
EscapeHexValue(int c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

/* Terminates, trims and hands out the buffer's text; NULL (and the buffer
 * freed) when any step failed. */
static void *
EscapeFinish(DynamicBuffer *b, Bool ok, size_t *sizeOut)
{
   /* Taken before the NUL is appended, so the reported length leaves it out. */
   size_t len = (size_t)b->size;

   if (!ok || !DynamicBuffer_Append(b, "", 1) || !DynamicBuffer_Trim(b)) {
      DynamicBuffer_Destroy(b);
      if (sizeOut != NULL) {
         *sizeOut = 0;
      }
      return NULL;
   }
   if (sizeOut != NULL) {
      *sizeOut = len;
   }
   return DynamicBuffer_Detach(b);
}

/* Escapes with an escape text of escLen bytes (a NUL escape byte too). */
static void *
EscapeDoBytes(const char *escStr, size_t escLen, const int *bytesToEsc, const void *bufIn,
              size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = bufIn;
   DynamicBuffer b;
   Bool ok = TRUE;
   size_t start = 0;
   size_t i;

   DynamicBuffer_Init(&b);
   for (i = 0; ok && i < sizeIn; i++) {
      /* The table is indexed by byte value, so it needs 256 entries. It should also mark the
         escape byte itself if Escape_Undo is to restore the input exactly. With '%' as escape byte
         and ',' marked, "a,b" becomes "a%2Cb". */
      if (bytesToEsc[in[i]]) {
         char hex[2] = {escHexDigits[in[i] >> 4], escHexDigits[in[i] & 0xF]};

         ok = DynamicBuffer_Append(&b, in + start, i - start) &&
              DynamicBuffer_Append(&b, escStr, escLen) && DynamicBuffer_Append(&b, hex, 2);
         start = i + 1;
      }
   }
   ok = ok && DynamicBuffer_Append(&b, in + start, sizeIn - start);
   return EscapeFinish(&b, ok, sizeOut);
}

void *
Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut)
{
   return EscapeDoBytes(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

void *
Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   return EscapeDoBytes(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

/* A state machine over the input: bytes are replaced only once an escape byte and two hexadecimal
   digits have been seen in a row. Until then they stay in the pending run, so a malformed escape
   comes out unchanged. */
void *
Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = bufIn;
   DynamicBuffer b;
   Bool ok = TRUE;
   int state = 0; /* 0 normal, 1 after the escape byte, 2 after one digit */
   int high = 0;
   size_t start = 0; /* first byte not yet copied */
   size_t i;

   DynamicBuffer_Init(&b);
   for (i = 0; ok && i < sizeIn; i++) {
      int v;

      switch (state) {
      case 0:
         if (in[i] == (unsigned char)escByte) {
            state = 1;
         }
         break;
      case 1:
         v = EscapeHexValue(in[i]);
         if (v < 0) {
            state = 0; /* this byte is not looked at as an escape byte */
         } else {
            high = v;
            state = 2;
         }
         break;
      default:
         v = EscapeHexValue(in[i]);
         if (v >= 0) {
            unsigned char c = (unsigned char)(high << 4 | v);

            /* i stands on the second digit, so the run ends before the escape byte at i - 2. For
               "a%41b", i is 3 and start 0: one byte "a" is copied, then 'A', and start moves to 4. */
            ok = DynamicBuffer_Append(&b, in + start, i - 2 - start) &&
                 DynamicBuffer_Append(&b, &c, 1);
            start = i + 1;
         }
         state = 0;
         break;
      }
   }
   /* An escape cut off by the end of input, as in "a%4", is still in this run and is copied as it
      stands. */
   ok = ok && DynamicBuffer_Append(&b, in + start, sizeIn - start);
   return EscapeFinish(&b, ok, sizeOut);
}

char *
Escape_UndoText(char escByte, const char *text, size_t len)
{
   char *out = Util_MallocOrPanic(len + 1);
   size_t i;
   size_t o = 0;

   for (i = 0; i < len; i++) {
      /* Both digits must lie within len: "%41" with len 3 passes at i = 0, while "%4" is copied
         literally. */
      if (text[i] == escByte && i + 2 < len) {
         int hi = EscapeHexValue(text[i + 1]);
         int lo = EscapeHexValue(text[i + 2]);

         if (hi >= 0 && lo >= 0) {
            out[o++] = (char)(hi << 4 | lo);
            /* Skips the two digits; the loop's own increment skips the escape byte. */
            i += 2;
            continue;
         }
      }
      out[o++] = text[i];
   }
   out[o] = '\0';
   return out;
}

int
Escape_HexDigitValue(int c)
{
   return EscapeHexValue(c);
}

void *
Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = bufIn;
   DynamicBuffer b;
   Bool ok = TRUE;
   size_t start = 0;
   size_t i;

   DynamicBuffer_Init(&b);
   /* Written as i + 1 < sizeIn because sizeIn - 1 would wrap for empty input. A '\r' in last place
      has no partner and is kept. */
   for (i = 0; ok && i + 1 < sizeIn; i++) {
      if (in[i] == '\r' && in[i + 1] == '\n') {
         ok = DynamicBuffer_Append(&b, in + start, i - start);
         /* The next run begins at the '\n', so only the '\r' is dropped. "\r\r\n" becomes "\r\n",
            as the first '\r' is not followed by '\n'. */
         start = i + 1;
      }
   }
   ok = ok && DynamicBuffer_Append(&b, in + start, sizeIn - start);
   return EscapeFinish(&b, ok, sizeOut);
}

/* Wraps the input in single quotes, where a shell takes every byte literally except the single
   quote. Each of those closes the quoting, adds a double-quoted quote and opens it again: it's
   becomes 'it'"'"'s'. Empty input gives '', which is still one shell word. */
void *
Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   static const char quoteInside[] = "'\"'\"'";
   const char *in = bufIn;
   DynamicBuffer b;
   Bool ok;
   size_t start = 0;
   size_t i;

   DynamicBuffer_Init(&b);
   ok = DynamicBuffer_Append(&b, "'", 1);
   for (i = 0; ok && i < sizeIn; i++) {
      if (in[i] == '\'') {
         ok = DynamicBuffer_Append(&b, in + start, i - start) &&
              DynamicBuffer_Append(&b, quoteInside, sizeof quoteInside - 1);
         start = i + 1;
      }
   }
   ok = ok && DynamicBuffer_Append(&b, in + start, sizeIn - start) &&
        DynamicBuffer_Append(&b, "'", 1);
   return EscapeFinish(&b, ok, sizeOut);
}

static void *
EscapeWithBackslash(const char *special, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = bufIn;
   DynamicBuffer b;
   Bool ok = TRUE;
   size_t start = 0;
   size_t i;

   DynamicBuffer_Init(&b);
   for (i = 0; ok && i < sizeIn; i++) {
      /* strchr also matches the terminator of special, so without the first test a NUL byte in the
         input would get a backslash. */
      if (in[i] != '\0' && strchr(special, in[i]) != NULL) {
         ok = DynamicBuffer_Append(&b, in + start, i - start) && DynamicBuffer_Append(&b, "\\", 1);
         /* Unlike the hexadecimal escapes, the byte itself stays in the output, so the next run
            starts at it: "a,b" gives "a", a backslash, then ",b". */
         start = i;
      }
   }
   ok = ok && DynamicBuffer_Append(&b, in + start, sizeIn - start);
   return EscapeFinish(&b, ok, sizeOut);
}

void *
Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   /* '/' is not in the set, so a caller using it as a delimiter has to escape it separately. */
   return EscapeWithBackslash("$*.[\\]^", bufIn, sizeIn, sizeOut);
}

char *
Escape_Comma(const char *text)
{
   if (text == NULL) {
      return NULL;
   }
   return EscapeWithBackslash(",\\", text, strlen(text), NULL);
}

const char *
Escape_Strchr(char escByte, const char *text, char c)
{
   Bool escaped = FALSE;

   for (; *text != '\0'; text++) {
      if (escaped) {
         escaped = FALSE;
      } else if (*text == c) {
         return text;
      } else if (*text == escByte) {
         escaped = TRUE;
      }
   }
   return NULL;
}

char *
Escape_Unescape(char escByte, const char *text)
{
   DynamicBuffer b;
   Bool ok = TRUE;
   Bool escaped = FALSE;

   DynamicBuffer_Init(&b);
   for (; ok && *text != '\0'; text++) {
      /* The byte after an escape byte is kept whatever it is, so a doubled escape byte yields one.
         An escape byte at the very end is dropped. */
      if (!escaped && *text == escByte) {
         escaped = TRUE;
      } else {
         escaped = FALSE;
         ok = DynamicBuffer_Append(&b, text, 1);
      }
   }
   return EscapeFinish(&b, ok, NULL);
}

/* Each step reads at least as many bytes as it writes, so w never passes r and the text can be
   rewritten in place. A backslash before any other character stays, along with that character. */
size_t
Escape_UnescapeCString(char *text)
{
   size_t r = 0; /* read position */
   size_t w = 0; /* write position */

   while (text[r] != '\0') {
      if (text[r] == '\\') {
         if (text[r + 1] == '\\') {
            text[w++] = '\\';
            r += 2;
            continue;
         }
         if (text[r + 1] == 'n') {
            text[w++] = '\n';
            r += 2;
            continue;
         }
         if (text[r + 1] >= '0' && text[r + 1] <= '7') {
            /* Up to three octal digits; only the digits read are skipped,
             * so a short escape at the end never runs past the NUL. */
            unsigned int value = 0;
            size_t digits = 0;

            while (digits < 3 && text[r + 1 + digits] >= '0' && text[r + 1 + digits] <= '7') {
               value = value * 8 + (unsigned int)(text[r + 1 + digits] - '0');
               digits++;
            }
            /* "\101" gives 1*64 + 0*8 + 1 = 65, 'A'. Three digits can exceed a byte, and the cast
               keeps the low eight bits. "\0" stores a NUL inside the text, so the returned length
               may be larger than strlen reports. */
            text[w++] = (char)value;
            r += 1 + digits;
            continue;
         }
      }
      text[w++] = text[r++];
   }
   text[w] = '\0';
   return w;
}
