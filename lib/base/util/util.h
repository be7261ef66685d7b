/*
 * Utility helpers: directories that must exist, hex dumps, dotted version
 * comparison, getopt_long from a table, packed argument vectors, derived file
 * names, checksums, CRC-32, string hashes, the Park-Miller step, the throttled
 * log step test and fixed-point logarithms.
 */
#ifndef LMR_BASE_UTIL_H
#define LMR_BASE_UTIL_H

#include <getopt.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* getopt_long's long-option record. */
typedef struct option Util_Option;

typedef struct {
   const void *data;
   size_t length;
} UtilChecksumPiece;

Bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode);
int Util_CompareDotted(const char *s1, const char *s2);
/* mode 1: "+" (stop at the first non-option), 2: "-" (in-order), else nothing. */
int Util_GetOpt(int argc, char *const *argv, const Util_Option *opts, int mode);
/* The short-option text Util_GetOpt builds (new text; NULL when out of memory). */
char *Util_GetOptShortText(const Util_Option *opts, int mode);
Bool Util_IsSuperUser(void);
char *Util_DeriveFileName(const char *source, const char *name, const char *ext);
char *Util_PackArgv(char *const *argv, size_t count);
char **Util_UnpackArgv(const char *packed, size_t *count);
Bool Util_BufferToHex(char *out, size_t outSize, const uint8 *buf, size_t size);
uint32 Util_Checksum32(const uint32 *buf, int len);
uint32 Util_Checksum(const uint8 *buf, int len);
uint32 Util_Checksumv(const UtilChecksumPiece *pieces, int count);
uint32 Util_HashString(const char *text);
uint32 CRC_Compute(const uint8 *buf, int len);
uint32 Util_ParkMillerNext(uint32 state);
Bool Util_IsThrottleStep(uint32 count);
void LogFixed_Base2(uint64 value, int32 *numerator, uint32 *denominator);
void LogFixed_Base10(uint64 value, int32 *numerator, uint32 *denominator);

/* Hooks the log set-up and shut-down call; nothing to do here. */
void Util_LogInitHook(void);
void Util_LogExitHook(void);

LMR_BASE_END_C

#endif
