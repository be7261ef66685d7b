/*
 * The library's 128-bit identifiers: a location identifier stable for one
 * path on one host, random identifiers, the host's own identifier text, and
 * conversion between the library's text form ("xx xx xx xx xx xx xx xx-xx
 * ...", 47 characters) and the hyphenated 8-4-4-4-12 form. The first byte
 * (and the second where a style says so) carries a style tag.
 */
#ifndef LMR_BASE_UUID_H
#define LMR_BASE_UUID_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

#define UUID_SIZE 16
/* The library text form with its terminator. */
#define UUID_TEXT_SIZE 48

typedef enum {
   UUID_STYLE_MAKER = 0,   /* "C", "V" */
   UUID_STYLE_RANDOM = 1,  /* "R" */
   UUID_STYLE_B = 2,       /* "B" and a parameter byte */
   UUID_STYLE_P = 3,       /* "P" and a parameter byte */
   UUID_STYLE_UNKNOWN = 4,
} UUIDStyle;

/* A location identifier for the path under a scheme 0 to 4 (0: the path as
 * given and no host part; 1: the canonical path and no host part; 2 and 4:
 * with the host; 3: with the host in swapped byte order). NULL above 4. */
char *UUID_Create(const char *configFileFullPath, int schemeControl);
char *UUID_CreateRandom(void);
/* A random identifier with the style's tag; style above 3 ends the process. */
char *UUID_CreateRandomStyled(uint8 param, UUIDStyle style);
/* The host identifier text, computed afresh from the machine identity. */
char *UUID_GetHostText(void);
Bool UUID_ParseText(uint8 bytes[UUID_SIZE], const char *text);
char *UUID_FormatText(const uint8 bytes[UUID_SIZE]);
/* The hyphenated form in dst (cut to dstSize), or NULL when text is NULL or
 * does not parse. */
char *UUID_ToHyphenated(const char *text, char *dst, size_t dstSize);
UUIDStyle UUID_StyleOf(const uint8 bytes[UUID_SIZE]);
Bool UUID_HasStyleParam(const uint8 bytes[UUID_SIZE], uint8 param);

LMR_BASE_END_C

#endif
