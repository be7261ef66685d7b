/*
 * Message argument formatting: a printf call's arguments captured as an
 * array of typed records indexed by position, so that a message can be
 * formatted later with another format (a translation that may use the
 * arguments in another order). Formats may use positions ("%2$s"); every
 * conversion of a format against an array is checked against the captured
 * types, and error texts of the library are recognised by address.
 */
#ifndef LMR_BASE_MSGFMT_H
#define LMR_BASE_MSGFMT_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef enum MsgFmt_ArgType {
   MSGFMT_ARG_INVALID = 0, /* a gap: no conversion refers to this position */
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR = 4,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,
   MSGFMT_ARG_STRING32 = 8,  /* wide string of 32-bit units */
   MSGFMT_ARG_ERRNO = 9,     /* a cached error text (an 8-bit string) */
} MsgFmt_ArgType;

#define MSGFMT_ERROR_POSIX 3

typedef struct MsgFmt_Arg {
   int32 type; /* MsgFmt_ArgType */
   union {
      int32 signed32;
      int64 signed64;
      uint64 unsigned64;
      double float64;
      void *ptr;
      char *string8;
      int32 *string32;
      uint64 offset; /* while swizzled */
   } v;
   int32 errorKind;   /* MSGFMT_ERROR_POSIX for an error-text argument */
   int32 errorNumber; /* its error number */
   union {
      int64 precision;         /* while a format is parsed */
      const char *localString; /* a replacement text set while formatting */
      uint64 raw;
   } e;
} MsgFmt_Arg;

/* Flags of a parsed specifier. */
#define MSGFMT_FLAG_SPACE 0x01
#define MSGFMT_FLAG_HASH 0x02
#define MSGFMT_FLAG_QUOTE 0x04
#define MSGFMT_FLAG_PLUS 0x08
#define MSGFMT_FLAG_MINUS 0x10
#define MSGFMT_FLAG_ZERO 0x20

/* Parser callbacks; a negative result stops the parse with that result. */
typedef int MsgFmt_LitFunc(void *clientData, const char *buf, int bufSize);
typedef int MsgFmt_SpecFunc(void *clientData, const char *pos, unsigned int posSize,
                            const char *type, unsigned int typeSize);

int MsgFmt_Parse(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
                 const char *in);
int MsgFmt_ParseWin32(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
                      const char *in);
/*
 * Splits one specifier. The length modifier comes back normalised into
 * lengthModifier (at most 3 bytes and a NUL): "", "hh", "h", "l", "ll",
 * "L", "j", "z", "t" ("q" and "I64" read as "ll", "Z" and "I" as "z",
 * "I32" as none). Width and precision are -1 when absent. 0, or -2.
 */
int MsgFmt_ParseSpec(const char *pos, unsigned int posSize, const char *type,
                     unsigned int typeSize, int *position, int *flags, int *width,
                     int *precision, char *lengthModifier, char *conversion);

/*
 * Captures the arguments of fmt. On failure answers FALSE and, when error
 * is given, a new text saying why (the caller frees it). args may be NULL
 * to only check the format.
 */
Bool MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                    char **error);
/*
 * The same with the array and the copied strings (and an error text) in the
 * caller's buffer; *bufSize is its size in and the bytes used out.
 */
Bool MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                           char **error, void *buf, size_t *bufSize);
void MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs);
/* A new deep copy (strings duplicated), NULL when memory runs out. */
MsgFmt_Arg *MsgFmt_CopyArgs(const MsgFmt_Arg *args, int numArgs);

/* Relocation of an array whose strings lie after it in one buffer. */
void MsgFmt_SwizzleArgs(MsgFmt_Arg *args, int numArgs);
int MsgFmt_UnswizzleArgs(MsgFmt_Arg *args, int numArgs, void *bufEnd);
int MsgFmt_GetSwizzledString(const MsgFmt_Arg *args, int numArgs, int idx,
                             const void *bufEnd, const char **str);

/*
 * Formats fmt against the array; every conversion must agree with the
 * captured type. NULL (or -1) on any failure: a position beyond the array,
 * a mismatched type, "%n", an unsupported conversion, memory.
 */
char *MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmt_Arg *args, int numArgs);
int MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmt_Arg *args,
                    int numArgs);

LMR_BASE_END_C

#endif
