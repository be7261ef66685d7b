/*
 * Message argument formatting: capturing a printf call's arguments as typed
 * records, and formatting a (possibly translated) format against them.
 */

#include "msgfmt/msgfmt.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "misc/misc.h"
#include "panic/panic.h"
#include "printf/printf.h"
#include "str/str.h"

/* MsgFmtStringOf looks for this marker at the start of a string and drops everything through the
   next ')'. MSGFMT_ID_PREFIX_LEN must stay equal to the length of the literal, which is 8
   characters including the '('. */
#define MSGFMT_ID_PREFIX "@&!*@*@("
#define MSGFMT_ID_PREFIX_LEN 8

/* Conversion letters that end a specifier. 'n' is listed so that the parsers recognise it;
   capturing and formatting then refuse it explicitly. */
static const char msgFmtConversions[] = "ACEFGSXacdefginopsux";
/* Characters that may stand between '%' and the conversion letter: flags, digits, '.' and length
   modifiers. There is no '*' here, so MsgFmt_Parse rejects "%*d" with -2, although MsgFmtFormatAll
   accepts a star when it formats against an array. */
static const char msgFmtSpecChars[] = " #'+-0123456789.zILZhjlqt";

static Bool
MsgFmtIsConversion(char c)
{
   /* strchr also finds the terminating NUL of its string, so '\0' has to be excluded first or the
      end of the format would count as a conversion. */
   return c != '\0' && strchr(msgFmtConversions, c) != NULL;
}

static Bool
MsgFmtIsDigit(char c)
{
   return c >= '0' && c <= '9';
}

/* Reads decimal digits into an int32; FALSE when they do not fit. */
static Bool
MsgFmtReadNumber(const char **p, const char *end, int *value)
{
   /* The check runs after every digit, so v is at most INT32_MAX before it is multiplied by 10 and
      cannot overflow an int64. "2147483648" fails on its last digit. With no digits at all the
      result is 0 and TRUE, which is how "%.s" comes to mean precision 0. */
   int64 v = 0;

   while (*p < end && MsgFmtIsDigit(**p)) {
      v = v * 10 + (**p - '0');
      if (v > INT32_MAX) {
         return FALSE;
      }
      (*p)++;
   }
   *value = (int)v;
   return TRUE;
}

/* Splits a printf format into literal runs and specifiers and hands them to the callbacks in
   order; either callback may be NULL. "a%2$s%%" gives literal "a", then position "2" with type
   "s", then literal "%". The texts passed are slices with a length, not NUL-terminated strings. A
   negative callback status stops the scan and is returned as is; malformed input gives -2 and
   success gives 0. */
int
MsgFmt_Parse(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
             const char *in)
{
   const char *p = in;
   const char *litStart = in;
   int positional = -1; /* unknown until the first conversion */
   int running = 0;
   int status;

   while (*p != '\0') {
      const char *posStart = NULL;
      size_t posLen = 0;
      const char *typeStart;
      char posBuf[16];
      Bool hasPos;

      if (*p != '%') {
         p++;
         continue;
      }
      if (p > litStart && litFunc != NULL) {
         status = litFunc(clientData, litStart, (int)(p - litStart));
         if (status < 0) {
            return status;
         }
      }
      p++;
      if (*p == '%') {
         /* "%%" is reported as a separate one-character literal that points at the second '%', so
            a single stretch of output text can arrive in several calls. */
         if (litFunc != NULL) {
            status = litFunc(clientData, p, 1);
            if (status < 0) {
               return status;
            }
         }
         p++;
         litStart = p;
         continue;
      }
      typeStart = p;
      /* Digits are a position only when '$' follows them. In "%5d" the lookahead through q finds
         no '$', p stays where it was, and the 5 is scanned again as part of the type text. */
      if (*p >= '1' && *p <= '9') {
         const char *q = p;
         while (MsgFmtIsDigit(*q)) {
            q++;
         }
         if (*q == '$') {
            posStart = p;
            posLen = (size_t)(q - p);
            p = q + 1;
            typeStart = p;
         }
      }
      /* This loop checks only which characters occur, not their order; MsgFmt_ParseSpec enforces
         the order later. The NUL test must come before the strchr test, because strchr would find
         the terminator and the scan would run past the end of the format. */
      for (;;) {
         if (*p == '\0') {
            return -2;
         }
         if (MsgFmtIsConversion(*p)) {
            break;
         }
         if (strchr(msgFmtSpecChars, *p) == NULL) {
            return -2;
         }
         p++;
      }
      p++;
      hasPos = posStart != NULL;
      /* The first conversion decides whether the format is positional, and later ones must agree:
         "%1$s %d" returns -2. "%%" takes no part in this decision. */
      if (positional < 0) {
         positional = hasPos;
      } else if (positional != hasPos) {
         return -2;
      }
      /* Unnumbered conversions get the positions 1, 2, 3 and so on, written as text so that the
         callback sees the same form in both cases. posBuf belongs to this loop iteration, so a
         callback must not keep the pointer. */
      if (!hasPos) {
         running++;
         posLen = (size_t)snprintf(posBuf, sizeof posBuf, "%d", running);
         posStart = posBuf;
      }
      if (specFunc != NULL) {
         status = specFunc(clientData, posStart, (unsigned int)posLen, typeStart,
                           (unsigned int)(p - typeStart));
         if (status < 0) {
            return status;
         }
      }
      litStart = p;
   }
   if (p > litStart && litFunc != NULL) {
      status = litFunc(clientData, litStart, (int)(p - litStart));
      if (status < 0) {
         return status;
      }
   }
   return 0;
}

/* The same callback contract as MsgFmt_Parse, for the insert syntax of the Windows FormatMessage
   function. "%1" reports position "1" with type "s", and "%2!08x!" reports position "2" with type
   "08x". Positions are always explicit here, so there is no running count. The type text between
   the '!' marks is not checked by this function. */
int
MsgFmt_ParseWin32(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
                  const char *in)
{
   const char *p = in;
   const char *litStart = in;
   int status;

   while (*p != '\0') {
      const char *posStart;
      const char *type = "s";
      unsigned int typeLen = 1;
      unsigned int posLen;

      if (*p != '%') {
         p++;
         continue;
      }
      if (p > litStart && litFunc != NULL) {
         status = litFunc(clientData, litStart, (int)(p - litStart));
         if (status < 0) {
            return status;
         }
      }
      p++;
      if (*p == '0' || *p == 'n') {
         NOT_IMPLEMENTED();
      }
      if (!(*p >= '1' && *p <= '9')) {
         /* "%" before any other character stands for that character. */
         if (*p == '\0') {
            /* A lone '%' at the end of the format has no character to stand for, so it is an error
               instead of a literal. */
            return -2;
         }
         if (litFunc != NULL) {
            status = litFunc(clientData, p, 1);
            if (status < 0) {
               return status;
            }
         }
         p++;
         litStart = p;
         continue;
      }
      posStart = p;
      while (MsgFmtIsDigit(*p)) {
         p++;
      }
      posLen = (unsigned int)(p - posStart);
      if (*p == '!') {
         const char *t = p + 1;
         const char *close = strchr(t, '!');
         /* An opening '!' without a closing one is malformed. The closing mark is searched for in
            the whole rest of the format, not just up to the next '%'. */
         if (close == NULL) {
            return -2;
         }
         type = t;
         typeLen = (unsigned int)(close - t);
         p = close + 1;
      }
      if (specFunc != NULL) {
         status = specFunc(clientData, posStart, posLen, type, typeLen);
         if (status < 0) {
            return status;
         }
      }
      litStart = p;
   }
   if (p > litStart && litFunc != NULL) {
      status = litFunc(clientData, litStart, (int)(p - litStart));
      if (status < 0) {
         return status;
      }
   }
   return 0;
}

/* Reads a length modifier at *p into lm (normalised); always succeeds. */
static void
MsgFmtReadModifier(const char **p, const char *end, char *lm)
{
   const char *s = *p;
   size_t left = (size_t)(end - s);

   lm[0] = '\0';
   /* The specifier text may be a slice without a terminator, so each lookahead is guarded by the
      number of characters left. The caller's lm needs room for 3 bytes, the size of "hh" or "ll"
      with its NUL. */
   if (left == 0) {
      return;
   }
   switch (s[0]) {
   case 'h':
      if (left >= 2 && s[1] == 'h') {
         strcpy(lm, "hh");
         *p += 2;
      } else {
         strcpy(lm, "h");
         *p += 1;
      }
      return;
   case 'l':
      if (left >= 2 && s[1] == 'l') {
         strcpy(lm, "ll");
         *p += 2;
      } else {
         strcpy(lm, "l");
         *p += 1;
      }
      return;
   /* 'q' is the BSD spelling of a 64-bit integer and is folded into "ll", so later code compares
      against one name only. */
   case 'q':
      strcpy(lm, "ll");
      *p += 1;
      return;
   case 'L':
      strcpy(lm, "L");
      *p += 1;
      return;
   case 'j':
      strcpy(lm, "j");
      *p += 1;
      return;
   case 'z':
   case 'Z':
      strcpy(lm, "z");
      *p += 1;
      return;
   case 't':
      strcpy(lm, "t");
      *p += 1;
      return;
   /* The Microsoft modifiers: "I64" becomes "ll", "I32" leaves lm empty because it means a plain
      int, and a bare 'I' is pointer-sized and becomes "z". The longer forms must be tested first,
      or the digits would be left over as unread text. */
   case 'I':
      if (left >= 3 && s[1] == '6' && s[2] == '4') {
         strcpy(lm, "ll");
         *p += 3;
      } else if (left >= 3 && s[1] == '3' && s[2] == '2') {
         *p += 3;
      } else {
         strcpy(lm, "z");
         *p += 1;
      }
      return;
   default:
      return;
   }
}

/* Decodes the slices delivered by the parsers in strict printf order: flags, width, precision,
   length modifier, conversion. For position "2" and type "-08.3lx" it yields position 2, the MINUS
   and ZERO flags, width 8, precision 3, modifier "l" and conversion 'x'. Width and precision are
   -1 when absent. It returns 0, or -2 when anything does not fit, and the outputs may then be only
   partly set. */
int
MsgFmt_ParseSpec(const char *pos, unsigned int posSize, const char *type,
                 unsigned int typeSize, int *position, int *flags, int *width,
                 int *precision, char *lengthModifier, char *conversion)
{
   const char *p = pos;
   const char *end = pos + posSize;
   int f = 0;

   if (posSize == 0) {
      return -2;
   }
   for (; p < end; p++) {
      if (!MsgFmtIsDigit(*p)) {
         return -2;
      }
   }
   p = pos;
   /* Positions count from 1, so "0" is refused along with numbers too large for an int32.
      MsgFmtGetArg1 depends on this when it indexes with position - 1. */
   if (!MsgFmtReadNumber(&p, end, position) || *position <= 0) {
      return -2;
   }

   p = type;
   end = type + typeSize;
   for (; p < end; p++) {
      /* In this switch "continue" moves on to the next flag, while "break" only leaves the switch
         and reaches the break that ends the loop. A leading '0' is therefore always taken as a
         flag, and the width starts at the first nonzero digit. */
      switch (*p) {
      case ' ':
         f |= MSGFMT_FLAG_SPACE;
         continue;
      case '#':
         f |= MSGFMT_FLAG_HASH;
         continue;
      case '\'':
         f |= MSGFMT_FLAG_QUOTE;
         continue;
      case '+':
         f |= MSGFMT_FLAG_PLUS;
         continue;
      case '-':
         f |= MSGFMT_FLAG_MINUS;
         continue;
      case '0':
         f |= MSGFMT_FLAG_ZERO;
         continue;
      default:
         break;
      }
      break;
   }
   *flags = f;
   *width = -1;
   if (p < end && MsgFmtIsDigit(*p)) {
      if (!MsgFmtReadNumber(&p, end, width)) {
         return -2;
      }
   }
   *precision = -1;
   if (p < end && *p == '.') {
      p++;
      if (!MsgFmtReadNumber(&p, end, precision)) {
         return -2;
      }
   }
   MsgFmtReadModifier(&p, end, lengthModifier);
   /* Exactly one character must remain, and it must be a conversion. The length test comes first
      so that *p is not read when the text is already used up. Characters out of order, as in
      "l5d", end up here. */
   if (p + 1 != end || !MsgFmtIsConversion(*p)) {
      return -2;
   }
   *conversion = *p;
   return 0;
}

/* ---------------------------------------------------------------------- */
/* Capturing arguments. */

typedef struct MsgFmtGetState {
   /* The record array, indexed by position - 1. It is either the start of the caller's buffer or a
      heap block that grows. */
   MsgFmt_Arg *args;
   /* Number of records that exist and have been zeroed, which may exceed the number in use. */
   int capacity;
   /* Highest position seen so far; it becomes the argument count when capturing succeeds. */
   int maxPos;
   char error[512];
   Bool hasError;
   char *buf; /* caller buffer or NULL */
   size_t bufSize;
} MsgFmtGetState;

static void
MsgFmtSetError(MsgFmtGetState *st, const char *fmt, ...) LMR_PRINTF(2, 3);

static void
MsgFmtSetError(MsgFmtGetState *st, const char *fmt, ...)
{
   va_list ap;

   /* The first error wins. MsgFmtGetArg1 records a precise message, and the general one that
      MsgFmtGetArgsInt adds after the parse fails must not replace it. */
   if (st->hasError) {
      return;
   }
   va_start(ap, fmt);
   Str_Vsnprintf(st->error, sizeof st->error, fmt, ap);
   va_end(ap);
   st->hasError = TRUE;
}

static Bool
MsgFmtIsIntConversion(char c)
{
   return strchr("diouxX", c) != NULL;
}

static Bool
MsgFmtIsFloatConversion(char c)
{
   return strchr("aAeEfFgG", c) != NULL;
}

/*
 * The captured type of a conversion: a type code; -1 for a refusal (the
 * error is recorded), -3 for a conversion the table does not handle.
 */
static int
MsgFmtTypeOf(MsgFmtGetState *st, char conv, const char *lm, const char *pos,
             unsigned int posSize, const char *type, unsigned int typeSize)
{
   if (conv == 'n') {
      MsgFmtSetError(st, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
                     (int)posSize, pos, (int)typeSize, type);
      return -1;
   }
   if (MsgFmtIsIntConversion(conv)) {
      /* Arguments narrower than int are promoted to int in a variadic call, so "h" and "hh" are
         fetched the same way as plain "%d". The narrowing happens later, when the modifier is
         passed on to the printf engine. */
      if (lm[0] == '\0' || strcmp(lm, "h") == 0 || strcmp(lm, "hh") == 0) {
         return MSGFMT_ARG_INT32;
      }
      return MSGFMT_ARG_INT64;
   }
   if (MsgFmtIsFloatConversion(conv)) {
      if (strcmp(lm, "L") == 0 || strcmp(lm, "j") == 0) {
         MsgFmtSetError(st,
                        "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                        lm[0], conv, (int)posSize, pos, (int)typeSize, type);
         return -1;
      }
      return MSGFMT_ARG_FLOAT64;
   }
   switch (conv) {
   case 'c':
      return MSGFMT_ARG_INT32;
   case 'C':
      return lm[0] == '\0' ? MSGFMT_ARG_INT32 : -3;
   case 's':
      if (strcmp(lm, "l") == 0 || strcmp(lm, "ll") == 0 || strcmp(lm, "L") == 0 ||
          strcmp(lm, "j") == 0) {
         return MSGFMT_ARG_STRING32;
      }
      return MSGFMT_ARG_STRING8;
   case 'S':
      return lm[0] == '\0' ? MSGFMT_ARG_STRING32 : -3;
   case 'p':
      return lm[0] == '\0' ? MSGFMT_ARG_PTR : -3;
   default:
      return -3;
   }
}

/* The specifier callback of the capturing pass. It reads no argument; it only records which type
   each position needs, because va_arg can go through the arguments only in order while a
   translated format may name them in any order. */
static int
MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posSize, const char *type,
              unsigned int typeSize)
{
   MsgFmtGetState *st = clientData;
   int position, flags, width, precision;
   char lm[4];
   char conv;
   int status;
   int argType;
   MsgFmt_Arg *a;

   status = MsgFmt_ParseSpec(pos, posSize, type, typeSize, &position, &flags, &width,
                             &precision, lm, &conv);
   if (status < 0) {
      MsgFmtSetError(st, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
                     status, (int)posSize, pos, (int)typeSize, type);
      return status;
   }
   if (position > st->capacity) {
      /* Adding the old capacity to the position makes the array grow by at least its own size,
         which keeps reallocations few. Position 1 gives room for 4 records, and position 5 then
         gives 5 + 4 = 9. A caller's buffer must hold the full new capacity, not just the positions
         used. */
      int64 newCap = (int64)position + st->capacity;
      if (newCap < 4) {
         newCap = 4;
      }
      if (newCap > INT32_MAX / (int64)sizeof(MsgFmt_Arg)) {
         MsgFmtSetError(st, "MsgFmtGetArg1: out of memory at arg %d", position);
         return -1;
      }
      if (st->buf != NULL) {
         if ((size_t)newCap * sizeof(MsgFmt_Arg) > st->bufSize) {
            MsgFmtSetError(st, "MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
         /* The caller's buffer may hold arbitrary bytes. New records must start zeroed because the
            code takes such a record to be MSGFMT_ARG_INVALID, meaning not yet seen, and because
            freeing relies on null string pointers. */
         memset((char *)st->args + (size_t)st->capacity * sizeof(MsgFmt_Arg), 0,
                (size_t)(newCap - st->capacity) * sizeof(MsgFmt_Arg));
      } else {
         MsgFmt_Arg *n = realloc(st->args, (size_t)newCap * sizeof(MsgFmt_Arg));
         /* The result goes into a separate variable, so on failure st->args still owns the old
            block and MsgFmtGetArgsInt can free it. */
         if (n == NULL) {
            MsgFmtSetError(st, "MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
         memset(n + st->capacity, 0, (size_t)(newCap - st->capacity) * sizeof(MsgFmt_Arg));
         st->args = n;
      }
      st->capacity = (int)newCap;
   }
   argType = MsgFmtTypeOf(st, conv, lm, pos, posSize, type, typeSize);
   if (argType == -1) {
      return -2;
   }
   /* Reached for %C, %S or %p with a length modifier, such as "%lp"; the other conversions have a
      type or were refused above. */
   if (argType == -3) {
      MsgFmtSetError(st, "MsgFmtGetArg1: %%%c not understood, pos \"%.*s\", type \"%.*s\"",
                     conv, (int)posSize, pos, (int)typeSize, type);
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   a = &st->args[position - 1];
   /* One position may be printed several times as long as the captured type agrees. "%1$d %1$x" is
      accepted since both are INT32, while "%1$d %1$s" is refused because one argument cannot be
      fetched as two types. */
   if (a->type != MSGFMT_ARG_INVALID && a->type != argType) {
      MsgFmtSetError(st,
                     "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, "
                     "new type %d, pos \"%.*s\", type \"%.*s\"",
                     position, a->type, argType, (int)posSize, pos, (int)typeSize, type);
      return -2;
   }
   if (a->type == MSGFMT_ARG_INVALID) {
      a->type = argType;
      /* -1 means that no precision has been given. The zero left by clearing the record would
         instead mean "copy no characters". */
      a->e.precision = -1;
   }
   if (argType == MSGFMT_ARG_STRING8 || argType == MSGFMT_ARG_STRING32) {
      /* The narrowest precision wins when one position is printed twice. */
      if (precision >= 0 && (a->e.precision < 0 || precision < a->e.precision)) {
         a->e.precision = precision;
      }
   }
   if (position > st->maxPos) {
      st->maxPos = position;
   }
   return 0;
}

/* Counts 32-bit units before the terminator. With a precision of 0 or more it looks at no unit
   beyond that limit, so the string need not be terminated if it is at least that long; a negative
   precision means no limit. */
static size_t
MsgFmtWideLen(const int32 *s, int64 precision)
{
   size_t n = 0;

   while ((precision < 0 || (int64)n < precision) && s[n] != 0) {
      n++;
   }
   return n;
}

/* Room for a string in the caller's buffer, or NULL. */
static void *
MsgFmtBufAlloc(char *buf, size_t bufSize, size_t *used, size_t len, size_t align)
{
   void *p;

   /* Aligns the address itself, not the offset, since the caller's buffer may start anywhere. If
      it starts on a multiple of 4, a used count of 97 moves to 100 for a 4-byte alignment. */
   while (*used < bufSize && ((uintptr_t)(buf + *used) % align) != 0) {
      (*used)++;
   }
   /* The length is compared with the space left instead of being added to *used, so a huge len
      cannot wrap around and appear to fit. */
   if (*used > bufSize || len > bufSize - *used) {
      return NULL;
   }
   p = buf + *used;
   *used += len;
   return p;
}

/* Frees the strings but not the array. An ERRNO record still owns the string it was recognised
   from, so it is freed like STRING8. Null strings are fine, as free accepts them. */
static void
MsgFmtFreeArgsIn(MsgFmt_Arg *args, int numArgs)
{
   int i;

   for (i = 0; i < numArgs; i++) {
      switch (args[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         free(args[i].v.string8);
         break;
      case MSGFMT_ARG_STRING32:
         free(args[i].v.string32);
         break;
      default:
         break;
      }
   }
}

/* Works in two passes. Parsing the format first fills in the type of every position; then the
   arguments are fetched in position order and strings are copied. With buf set, records, strings
   and error text all live in that buffer and *bufSize is updated to the bytes used; otherwise they
   are on the heap and belong to the caller. */
static Bool
MsgFmtGetArgsInt(const char *fmt, va_list va, MsgFmt_Arg **argsOut, int *numArgsOut,
                 char **errorOut, void *buf, size_t *bufSize)
{
   MsgFmtGetState st;
   int status;
   int i;
   size_t used = 0;
   va_list ap;
   Bool ok = TRUE;

   memset(&st, 0, sizeof st);
   st.buf = buf;
   st.bufSize = buf != NULL ? *bufSize : 0;
   if (buf != NULL) {
      st.args = buf;
   }

   status = MsgFmt_Parse(NULL, MsgFmtGetArg1, &st, fmt);
   if (status < 0) {
      if (status == -2) {
         MsgFmtSetError(&st, "MsgFmt_GetArgs: error in format string");
      } else if (status == -1) {
         MsgFmtSetError(&st, "MsgFmt_GetArgs: out of memory");
      } else {
         MsgFmtSetError(&st, "MsgFmt_GetArgs: error %d", status);
      }
      ok = FALSE;
   }

   if (ok) {
      /* Strings are placed after the whole capacity of the array, not just the records in use, so
         they never overlap a record. */
      used = (size_t)st.capacity * sizeof(MsgFmt_Arg);
      for (i = 0; i < st.maxPos; i++) {
         /* A skipped position has no known type, so va_arg could not step over it to reach the
            later ones. "%1$s %3$s" fails here for position 2. */
         if (st.args[i].type == MSGFMT_ARG_INVALID) {
            MsgFmtSetError(&st, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
            ok = FALSE;
            break;
         }
      }
   }

   if (ok) {
      /* Fetching from a copy leaves the caller's va_list where it was, so it can still be used
         afterwards. */
      va_copy(ap, va);
      for (i = 0; i < st.maxPos; i++) {
         MsgFmt_Arg *a = &st.args[i];
         int64 precision = a->e.precision;

         switch (a->type) {
         case MSGFMT_ARG_INT32:
            /* Clears the full 64 bits before the 32-bit value is stored, so the unused half does
               not carry stray bytes. */
            a->v.signed64 = 0;
            a->v.signed32 = va_arg(ap, int);
            break;
         case MSGFMT_ARG_INT64:
            a->v.signed64 = va_arg(ap, long long);
            break;
         case MSGFMT_ARG_PTR:
            a->v.ptr = va_arg(ap, void *);
            break;
         case MSGFMT_ARG_FLOAT64:
            a->v.float64 = va_arg(ap, double);
            break;
         case MSGFMT_ARG_STRING8: {
            const char *s = va_arg(ap, const char *);
            char *copy = NULL;
            if (s != NULL) {
               /* With a precision the source need not be terminated, as in printf. strnlen stops
                  at the limit, so "%.3s" reads at most 3 bytes, and the copy gets its own
                  terminator. */
               size_t len = precision >= 0 ? strnlen(s, (size_t)precision) : strlen(s);
               copy = buf != NULL ? MsgFmtBufAlloc(buf, *bufSize, &used, len + 1, 1)
                                  : malloc(len + 1);
               if (copy == NULL) {
                  /* This break leaves the switch; the test of ok below then ends the loop. Later
                     records keep their string types but still hold null pointers, so the cleanup
                     can walk over them. */
                  a->v.string8 = NULL;
                  a->type = MSGFMT_ARG_INT32; /* nothing to free */
                  MsgFmtSetError(&st, "MsgFmt_GetArgs: out of memory");
                  ok = FALSE;
                  break;
               }
               memcpy(copy, s, len);
               copy[len] = '\0';
            }
            a->v.string8 = copy;
            if (s != NULL) {
               /* A string that Err_String2Errno recognises is also stored as an error number,
                  which does not depend on the language of the text. The copied text stays in
                  v.string8 and is what MsgFmtStringOf falls back on. */
               int err = Err_String2Errno(s);
               if (err >= 0) {
                  a->type = MSGFMT_ARG_ERRNO;
                  a->errorKind = MSGFMT_ERROR_POSIX;
                  a->errorNumber = err;
               }
            }
            break;
         }
         case MSGFMT_ARG_STRING32: {
            const int32 *s = va_arg(ap, const int32 *);
            int32 *copy = NULL;
            if (s != NULL) {
               size_t len = MsgFmtWideLen(s, precision);
               size_t bytes = (len + 1) * sizeof(int32);
               copy = buf != NULL ? MsgFmtBufAlloc(buf, *bufSize, &used, bytes, sizeof(int32))
                                  : malloc(bytes);
               if (copy == NULL) {
                  a->v.string32 = NULL;
                  a->type = MSGFMT_ARG_INT32;
                  MsgFmtSetError(&st, "MsgFmt_GetArgs: out of memory");
                  ok = FALSE;
                  break;
               }
               memcpy(copy, s, len * sizeof(int32));
               copy[len] = 0;
            }
            a->v.string32 = copy;
            break;
         }
         default:
            NOT_REACHED();
         }
         /* Until here e held the precision from the parsing pass. It must be cleared because the
            formatter reads e.localString and would otherwise take the leftover precision for a
            pointer. */
         a->e.raw = 0;
         if (!ok) {
            break;
         }
      }
      va_end(ap);
   }

   if (!ok) {
      if (buf == NULL) {
         if (st.args != NULL) {
            /* Safe to call after a parse failure too, since no string has been fetched then and
               the pointers are still null. */
            MsgFmtFreeArgsIn(st.args, st.maxPos);
            free(st.args);
         }
      }
      if (errorOut != NULL) {
         if (buf != NULL) {
            size_t len = strlen(st.error);
            /* After a failed parse or a gap in the positions, no string has been stored yet. If
               parsing itself failed, used is still 0 and the message overwrites the records, which
               are not returned on failure. */
            size_t at = used;
            if (at < *bufSize) {
               size_t room = *bufSize - at;
               /* A message that is too long is cut to leave room for its terminator: with 10 bytes
                  left, 9 characters are kept. With no bytes left, the error pointer is set to
                  NULL, so callers must be ready for a failure without text. */
               if (len + 1 > room) {
                  len = room - 1;
               }
               memcpy((char *)buf + at, st.error, len);
               ((char *)buf)[at + len] = '\0';
               *errorOut = (char *)buf + at;
               used = at + len + 1;
            } else {
               *errorOut = NULL;
            }
         } else {
            *errorOut = strdup(st.error);
            ASSERT_MEM_ALLOC(*errorOut);
         }
      }
      if (buf != NULL) {
         *bufSize = used;
      }
      if (argsOut != NULL) {
         *argsOut = NULL;
      }
      if (numArgsOut != NULL) {
         *numArgsOut = 0;
      }
      return FALSE;
   }

   if (buf != NULL) {
      *bufSize = used;
   }
   if (numArgsOut != NULL) {
      *numArgsOut = st.maxPos;
   }
   if (argsOut != NULL) {
      *argsOut = st.maxPos > 0 ? st.args : NULL;
      if (st.maxPos == 0 && buf == NULL) {
         free(st.args);
      }
   } else if (buf == NULL) {
      /* Without argsOut nobody receives the records, so a heap capture is released at once and the
         call serves only to check the format and count the arguments. */
      MsgFmtFreeArgsIn(st.args, st.maxPos);
      free(st.args);
   }
   return TRUE;
}

/* Captures onto the heap. On success the array is released with MsgFmt_FreeArgs; on failure *args
   is NULL and *error, if asked for, is a string the caller must free. */
Bool
MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs, char **error)
{
   return MsgFmtGetArgsInt(fmt, va, args, numArgs, error, NULL, NULL);
}

/* Captures into the caller's buffer, so nothing from it may be passed to MsgFmt_FreeArgs. *bufSize
   is the capacity on entry and the bytes used on return, also on failure. If buf or bufSize is
   NULL it falls back to heap mode, and the ownership rules of MsgFmt_GetArgs apply. */
Bool
MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                      char **error, void *buf, size_t *bufSize)
{
   if (buf == NULL || bufSize == NULL) {
      return MsgFmtGetArgsInt(fmt, va, args, numArgs, error, NULL, NULL);
   }
   return MsgFmtGetArgsInt(fmt, va, args, numArgs, error, buf, bufSize);
}

void
MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs)
{
   if (args == NULL) {
      return;
   }
   MsgFmtFreeArgsIn(args, numArgs);
   free(args);
}

/* Makes a heap copy with its own strings, to be released with MsgFmt_FreeArgs. NULL is returned
   both for an empty array and when memory runs out, so callers must look at numArgs to tell the
   two apart. e.localString is copied as a pointer only and stays shared with the source. */
MsgFmt_Arg *
MsgFmt_CopyArgs(const MsgFmt_Arg *args, int numArgs)
{
   MsgFmt_Arg *copy;
   int i;

   if (numArgs <= 0 || args == NULL) {
      return NULL;
   }
   copy = malloc((size_t)numArgs * sizeof *copy);
   if (copy == NULL) {
      return NULL;
   }
   /* After this the copy's string pointers still refer to the source's strings; the loop replaces
      them one by one. */
   memcpy(copy, args, (size_t)numArgs * sizeof *copy);
   for (i = 0; i < numArgs; i++) {
      switch (copy[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         if (args[i].v.string8 != NULL) {
            copy[i].v.string8 = strdup(args[i].v.string8);
            if (copy[i].v.string8 == NULL) {
               goto fail;
            }
         }
         break;
      case MSGFMT_ARG_STRING32:
         if (args[i].v.string32 != NULL) {
            size_t bytes = (MsgFmtWideLen(args[i].v.string32, -1) + 1) * sizeof(int32);
            copy[i].v.string32 = malloc(bytes);
            if (copy[i].v.string32 == NULL) {
               goto fail;
            }
            memcpy(copy[i].v.string32, args[i].v.string32, bytes);
         }
         break;
      default:
         break;
      }
      continue;
fail:
      /* Only records below i own their strings. Record i failed to get one, and those after it
         still point at the source's strings, so freeing them would damage the original. */
      MsgFmtFreeArgsIn(copy, i);
      free(copy);
      return NULL;
   }
   return copy;
}

static Bool
MsgFmtIsStringType(int32 type)
{
   return type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_STRING32 ||
          type == MSGFMT_ARG_ERRNO;
}

/* Replaces string pointers with byte offsets from the start of the array, so that a buffer can be
   moved or copied as a block. A string 200 bytes after args becomes offset 200. This suits arrays
   whose strings follow them in the same buffer, as MsgFmt_GetArgsWithBuf lays them out. Pointers
   captured for %p are left unchanged. */
void
MsgFmt_SwizzleArgs(MsgFmt_Arg *args, int numArgs)
{
   int i;

   for (i = 0; i < numArgs; i++) {
      if (MsgFmtIsStringType(args[i].type)) {
         if (args[i].v.ptr == NULL) {
            args[i].v.offset = 0;
         } else {
            args[i].v.offset = (uint64)((char *)args[i].v.ptr - (char *)args);
         }
      }
   }
}

/* Turns one offset into a pointer; -1 when it does not name a whole string. */
static int
MsgFmtUnswizzleOne(const MsgFmt_Arg *args, int numArgs, const MsgFmt_Arg *a,
                   const void *bufEnd, void **out)
{
   const char *base = (const char *)args;
   const char *end = bufEnd;
   const char *arrayEnd = base + (size_t)numArgs * sizeof *args;
   const char *s;
   size_t room;

   /* Offset 0 is the start of the array itself, where no string can be, so it can stand for a null
      string. */
   if (a->v.offset == 0) {
      *out = NULL;
      return 0;
   }
   *out = NULL;
   /* A string must start after the last record and before bufEnd. The first test also catches a
      numArgs too large for the buffer, and the offset is compared as a number before any pointer
      is formed from it. */
   if (end < arrayEnd || a->v.offset < (uint64)(arrayEnd - base) ||
       a->v.offset >= (uint64)(end - base)) {
      return -1;
   }
   s = base + a->v.offset;
   room = (size_t)(end - s);
   if (a->type == MSGFMT_ARG_STRING32) {
      /* Only whole 32-bit units before the end are searched: 10 bytes of room give 2 units, and
         the 2 spare bytes are not read. */
      size_t units = room / sizeof(int32);
      size_t i;
      if (((uintptr_t)s % sizeof(int32)) != 0) {
         return -1;
      }
      for (i = 0; i < units; i++) {
         if (((const int32 *)s)[i] == 0) {
            *out = (void *)s;
            return 0;
         }
      }
      return -1;
   }
   if (memchr(s, '\0', room) == NULL) {
      return -1;
   }
   *out = (void *)s;
   return 0;
}

/* The reverse of MsgFmt_SwizzleArgs; bufEnd is the first byte past the buffer. A bad offset makes
   the result -1, but the loop goes on and stores NULL in that record, so no string record is left
   holding an offset that could be used as a pointer. */
int
MsgFmt_UnswizzleArgs(MsgFmt_Arg *args, int numArgs, void *bufEnd)
{
   int i;
   int result = 0;

   for (i = 0; i < numArgs; i++) {
      if (MsgFmtIsStringType(args[i].type)) {
         void *p;
         if (MsgFmtUnswizzleOne(args, numArgs, &args[i], bufEnd, &p) < 0) {
            result = -1;
         }
         args[i].v.ptr = p;
      }
   }
   return result;
}

/* Looks up one string while the array stays in offset form and unmodified. A return of 0 with *str
   NULL means the argument was a null string; -1 means a bad index, a record that is not a string,
   or a bad offset. */
int
MsgFmt_GetSwizzledString(const MsgFmt_Arg *args, int numArgs, int idx, const void *bufEnd,
                         const char **str)
{
   void *p;

   *str = NULL;
   if (idx < 0 || idx >= numArgs || !MsgFmtIsStringType(args[idx].type)) {
      return -1;
   }
   if (MsgFmtUnswizzleOne(args, numArgs, &args[idx], bufEnd, &p) < 0) {
      return -1;
   }
   *str = p;
   return 0;
}

/* ---------------------------------------------------------------------- */
/* Formatting against an array. */

static Bool
MsgFmtAppendV(DynamicBuffer *b, const char *spec, ...)
{
   va_list ap;
   char *text;
   size_t len = 0;
   Bool ok;

   va_start(ap, spec);
   text = Str_Vasprintf(&len, spec, ap);
   va_end(ap);
   if (text == NULL) {
      return FALSE;
   }
   /* The length comes from the formatter and not from strlen, so a "%c" that prints a NUL
      character still adds its byte. */
   ok = DynamicBuffer_Append(b, text, len);
   free(text);
   return ok;
}

/* The text a string argument prints. */
static const char *
MsgFmtStringOf(const MsgFmt_Arg *a)
{
   /* A localised text, when one is set, takes precedence over the captured string. */
   const char *s = a->e.localString != NULL ? a->e.localString : a->v.string8;

   if (s == NULL) {
      return "(null)";
   }
   /* Such a string carries a message id before its text: "@&!*@*@(some.id)Hello" prints as
      "Hello". Without a closing ')' the string is printed unchanged. */
   if (strncmp(s, MSGFMT_ID_PREFIX, MSGFMT_ID_PREFIX_LEN) == 0) {
      const char *close = strchr(s + MSGFMT_ID_PREFIX_LEN, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return s;
}

/* Reads a "*" or "*N$" width/precision argument at *p; FALSE on failure. */
static Bool
MsgFmtStarArg(const char **p, const MsgFmt_Arg *args, int numArgs, int *running, int *value)
{
   const char *q = *p + 1;
   int idx;

   if (*q >= '1' && *q <= '9') {
      const char *d = q;
      int n;
      while (MsgFmtIsDigit(*d)) {
         d++;
      }
      /* Digits after the star are valid only as a position, so "*2$" is accepted and "*2" is
         refused. */
      if (*d != '$' || !MsgFmtReadNumber(&q, d, &n)) {
         return FALSE;
      }
      idx = n;
      q = d + 1;
   } else {
      /* A plain star takes the next argument from the same count as the conversions. In "%*d" the
         width is argument 1 and the value is argument 2. */
      idx = ++(*running);
   }
   if (idx < 1 || idx > numArgs || args[idx - 1].type != MSGFMT_ARG_INT32) {
      return FALSE;
   }
   *value = args[idx - 1].v.signed32;
   *p = q;
   return TRUE;
}

/* The widest field (and longest number precision) a format may ask for. */
#define MSGFMT_MAX_FIELD 65536

/* Does its own scan instead of using MsgFmt_Parse. Each specifier is rebuilt without its position
   and printed alone with its one argument, after checking that the recorded type matches, so a
   translation cannot make printf read a value as the wrong type. On FALSE, b may already hold part
   of the output, and the caller discards it. */
static Bool
MsgFmtFormatAll(DynamicBuffer *b, const char *fmt, const MsgFmt_Arg *args, int numArgs)
{
   const char *p = fmt;
   int running = 0;

   while (*p != '\0') {
      const char *lit = p;
      int position = 0;
      int width = -1;
      int precision = -1;
      Bool minus = FALSE;
      char flags[8];
      size_t nflags = 0;
      char lm[4];
      char conv;
      char spec[64];
      const MsgFmt_Arg *a;
      int idx;

      while (*p != '\0' && *p != '%') {
         p++;
      }
      if (p > lit && !DynamicBuffer_Append(b, lit, (size_t)(p - lit))) {
         return FALSE;
      }
      if (*p == '\0') {
         break;
      }
      p++;
      if (*p == '%') {
         if (!DynamicBuffer_Append(b, "%", 1)) {
            return FALSE;
         }
         p++;
         continue;
      }
      /* As in MsgFmt_Parse, digits without a following '$' are left in place to be read as a
         width. */
      if (*p >= '1' && *p <= '9') {
         const char *d = p;
         while (MsgFmtIsDigit(*d)) {
            d++;
         }
         if (*d == '$') {
            if (!MsgFmtReadNumber(&p, d, &position)) {
               return FALSE;
            }
            p = d + 1;
         }
      }
      flags[0] = '\0';
      while (*p != '\0' && strchr(" #'+-0", *p) != NULL) {
         if (*p == '-') {
            minus = TRUE;
         } else if (strchr(flags, *p) == NULL && nflags < sizeof flags - 1) {
            flags[nflags++] = *p;
            flags[nflags] = '\0';
         }
         p++;
      }
      if (*p == '*') {
         if (!MsgFmtStarArg(&p, args, numArgs, &running, &width)) {
            return FALSE;
         }
         if (width < 0) {
            minus = TRUE;
            /* As in printf, a negative star width means left-justify with its absolute value.
               INT32_MIN has no positive counterpart in an int, so it becomes INT32_MAX, which the
               field limit below then refuses. */
            width = width == INT32_MIN ? INT32_MAX : -width;
         }
      } else if (MsgFmtIsDigit(*p)) {
         if (!MsgFmtReadNumber(&p, p + strlen(p), &width)) {
            return FALSE;
         }
      }
      if (*p == '.') {
         p++;
         if (*p == '*') {
            if (!MsgFmtStarArg(&p, args, numArgs, &running, &precision)) {
               return FALSE;
            }
            if (precision < 0) {
               /* A negative star precision counts as no precision at all, as in printf. */
               precision = -1;
            }
         } else {
            precision = 0;
            if (!MsgFmtReadNumber(&p, p + strlen(p), &precision)) {
               return FALSE;
            }
         }
      }
      MsgFmtReadModifier(&p, p + strlen(p), lm);
      conv = *p;
      if (!MsgFmtIsConversion(conv) || conv == 'n') {
         return FALSE;
      }
      /*
       * A field wider than any message needs (a width, or the precision of a
       * number, which makes digits) is refused rather than padded out to
       * gigabytes: the format may come from a catalog.
       */
      if (width > MSGFMT_MAX_FIELD ||
          (precision > MSGFMT_MAX_FIELD && conv != 's' && conv != 'S')) {
         return FALSE;
      }
      p++;

      /* An explicit position does not advance the running count. Any star arguments were taken
         above, so the value comes after them. */
      idx = position > 0 ? position : ++running;
      if (idx < 1 || idx > numArgs) {
         return FALSE;
      }
      a = &args[idx - 1];

      /* The specifier handed to the printf engine, without a position. */
      {
         char widthText[16] = "";
         char precText[16] = "";
         if (width >= 0) {
            snprintf(widthText, sizeof widthText, "%d", width);
         }
         if (precision >= 0) {
            snprintf(precText, sizeof precText, ".%d", precision);
         }
         /* The conversion is added later, once the argument's type is checked. At its longest this
            is '%', '-', 5 flags, 5 width digits, and '.' with 10 precision digits, 22 characters,
            which leaves ample room in spec. */
         snprintf(spec, sizeof spec, "%%%s%s%s%s", minus ? "-" : "", flags, widthText,
                  precText);
      }

      if (MsgFmtIsIntConversion(conv)) {
         size_t n = strlen(spec);
         /* The "h" and "hh" modifiers are passed on so that printf does the narrowing: 300 printed
            with "%hhu" gives 44. */
         if (lm[0] == '\0' || strcmp(lm, "h") == 0 || strcmp(lm, "hh") == 0) {
            if (a->type != MSGFMT_ARG_INT32) {
               return FALSE;
            }
            snprintf(spec + n, sizeof spec - n, "%s%c", lm, conv);
            if (!MsgFmtAppendV(b, spec, a->v.signed32)) {
               return FALSE;
            }
         } else if (strcmp(lm, "ll") == 0 || strcmp(lm, "j") == 0 || strcmp(lm, "L") == 0) {
            if (a->type != MSGFMT_ARG_INT64) {
               return FALSE;
            }
            /* The value is always passed as long long, so "ll", "j" and "L" are all rewritten as
               "ll" to match it. */
            snprintf(spec + n, sizeof spec - n, "ll%c", conv);
            if (!MsgFmtAppendV(b, spec, (long long)a->v.signed64)) {
               return FALSE;
            }
         } else { /* l, z, t */
            /* For these modifiers the record's type decides the size, and the specifier is written
               to match it: no modifier for INT32, "ll" for INT64. */
            if (a->type == MSGFMT_ARG_INT32) {
               snprintf(spec + n, sizeof spec - n, "%c", conv);
               if (!MsgFmtAppendV(b, spec, a->v.signed32)) {
                  return FALSE;
               }
            } else if (a->type == MSGFMT_ARG_INT64) {
               snprintf(spec + n, sizeof spec - n, "ll%c", conv);
               if (!MsgFmtAppendV(b, spec, (long long)a->v.signed64)) {
                  return FALSE;
               }
            } else {
               return FALSE;
            }
         }
      } else if (MsgFmtIsFloatConversion(conv)) {
         size_t n = strlen(spec);
         if (a->type != MSGFMT_ARG_FLOAT64 || strcmp(lm, "L") == 0 || strcmp(lm, "j") == 0) {
            return FALSE;
         }
         /* Modifiers such as "l" are dropped here because a variadic floating argument is a double
            with or without them. */
         snprintf(spec + n, sizeof spec - n, "%c", conv);
         if (!MsgFmtAppendV(b, spec, a->v.float64)) {
            return FALSE;
         }
      } else if (conv == 'c' || conv == 'C') {
         size_t n = strlen(spec);
         if (a->type != MSGFMT_ARG_INT32) {
            return FALSE;
         }
         if (conv == 'C' || strcmp(lm, "l") == 0) {
            snprintf(spec + n, sizeof spec - n, "lc");
            if (!MsgFmtAppendV(b, spec, (wint_t)a->v.signed32)) {
               return FALSE;
            }
         } else {
            snprintf(spec + n, sizeof spec - n, "c");
            if (!MsgFmtAppendV(b, spec, a->v.signed32)) {
               return FALSE;
            }
         }
      } else if (conv == 's' || conv == 'S') {
         size_t n = strlen(spec);
         Bool wide = conv == 'S' || strcmp(lm, "l") == 0 || strcmp(lm, "ll") == 0 ||
                     strcmp(lm, "L") == 0 || strcmp(lm, "j") == 0;
         if (wide) {
            if (a->type != MSGFMT_ARG_STRING32) {
               return FALSE;
            }
            if (a->v.string32 == NULL) {
               /* A null wide string is printed as a narrow "(null)", with the same width and
                  precision applied. */
               snprintf(spec + n, sizeof spec - n, "s");
               if (!MsgFmtAppendV(b, spec, "(null)")) {
                  return FALSE;
               }
            } else {
               snprintf(spec + n, sizeof spec - n, "ls");
               if (!MsgFmtAppendV(b, spec, (const wchar_t *)a->v.string32)) {
                  return FALSE;
               }
            }
         } else {
            if (a->type != MSGFMT_ARG_STRING8 && a->type != MSGFMT_ARG_ERRNO) {
               return FALSE;
            }
            snprintf(spec + n, sizeof spec - n, "s");
            if (!MsgFmtAppendV(b, spec, MsgFmtStringOf(a))) {
               return FALSE;
            }
         }
      } else if (conv == 'p') {
         char pspec[64];
         char widthText[16] = "";
         if (a->type != MSGFMT_ARG_PTR) {
            return FALSE;
         }
         if (width >= 0) {
            snprintf(widthText, sizeof widthText, "%d", width);
         }
         /* Pointers are printed as uppercase hex without a "0x" prefix, independent of how the
            platform's own %p looks. Only the minus flag and the width are kept. */
         snprintf(pspec, sizeof pspec, "%%%s%sllX", minus ? "-" : "", widthText);
         if (!MsgFmtAppendV(b, pspec, (unsigned long long)(uintptr_t)a->v.ptr)) {
            return FALSE;
         }
      } else {
         return FALSE;
      }
   }
   return TRUE;
}

/* Returns a heap string the caller must free, or NULL for a null format, a mismatch between format
   and arguments, or lack of memory. *length is set only on success. */
char *
MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmt_Arg *args, int numArgs)
{
   DynamicBuffer b;
   char *result;

   if (fmt == NULL) {
      return NULL;
   }
   DynamicBuffer_Init(&b);
   /* Appending one byte of "" adds the terminating NUL, which is why the reported length is the
      buffer size minus 1. */
   if (!MsgFmtFormatAll(&b, fmt, args, numArgs) || !DynamicBuffer_Append(&b, "", 1)) {
      DynamicBuffer_Destroy(&b);
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)b.size - 1;
   }
   result = DynamicBuffer_Detach(&b);
   return result;
}

/* Unlike snprintf, this returns -1 when the text does not fit, not the length needed. The buffer
   then still holds a terminated, shortened text; after a formatting failure it holds an empty
   string. */
int
MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmt_Arg *args, int numArgs)
{
   size_t len;
   char *text = MsgFmt_Asprintf(&len, fmt, args, numArgs);

   if (text == NULL) {
      if (buf != NULL && size > 0) {
         buf[0] = '\0';
      }
      return -1;
   }
   if (len >= size || len > INT32_MAX) {
      if (buf != NULL && size > 0) {
         /* Cuts only between whole UTF-8 characters. If size is 5 and the fourth byte begins a
            two-byte character, 3 bytes are kept instead of 4. */
         size_t keep = BsdUtf8WholePrefix(text, size - 1);
         memcpy(buf, text, keep);
         buf[keep] = '\0';
      }
      free(text);
      return -1;
   }
   memcpy(buf, text, len + 1);
   free(text);
   return (int)len;
}
