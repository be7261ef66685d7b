/*
 * What dictionary files need of character encodings: names, validity,
 * conversion to and from UTF-8, and a printable form of bad bytes.
 * Encodings are the values of the library's encoding table; -1 is the
 * current encoding.
 */
#ifndef LMR_BASE_DICTENC_H
#define LMR_BASE_DICTENC_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

#define DICT_ENC_UTF8 0
#define DICT_ENC_CURRENT (-1)
#define DICT_ENC_UNKNOWN (-2)

/* The current encoding, resolved. */
int32 DictEnc_Current(void);
/* -1 becomes the current encoding. */
int32 DictEnc_Resolve(int32 enc);
/* The value of a name (any alias), or DICT_ENC_UNKNOWN. */
int32 DictEnc_Lookup(const char *name);
/* The preferred name ("UTF-8", "windows-1252", ...). */
const char *DictEnc_Name(int32 enc);
Bool DictEnc_IsValid(int32 enc, const char *bytes, size_t len);
/* New UTF-8 text of the bytes, NULL when they are not valid. */
char *DictEnc_ToUtf8(int32 enc, const char *bytes, size_t len);
/* New bytes of a UTF-8 text in enc (NUL-terminated), NULL when it cannot
 * be represented (or is not valid UTF-8). */
char *DictEnc_FromUtf8(int32 enc, const char *utf8, size_t *outLen);
/* A printable copy: non-printable bytes as \xHH. */
char *DictEnc_Escape(const char *bytes, size_t len);

LMR_BASE_END_C

#endif
