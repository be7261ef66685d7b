/*
 * Random bytes from the operating system, two fast non-cryptographic
 * generators, base-64 with the standard alphabet, the host name, a stable
 * machine identity (a host-name hash and a network hardware address), and
 * two path helpers.
 */
#ifndef LMR_BASE_RANDOM_H
#define LMR_BASE_RANDOM_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* TRUE when size bytes of /dev/urandom were read into buffer. */
Bool RandomBytesPosix(size_t size, void *buffer);

/* The TT800 generator: 25 words and two positions, released with free().
 * Not for sharing between threads without a lock. */
typedef struct RandomFastState {
   uint32 x[25];
   int32 i;
   int32 j;
} RandomFastState;

RandomFastState *Random_FastCreate(uint32 seed);
uint32 Random_FastNext(RandomFastState *state);
/* The minimal standard generator; state runs from 1 to 2^31 - 2. */
int32 Random_ParkMillerNext(int32 state);

/* Encodes into dst when (srcLength + 2) / 3 * 4 < dstMax; else FALSE and
 * *dstSize 0. The text is terminated. */
Bool Base64_Encode(const uint8 *src, size_t srcLength, char *dst, size_t dstMax,
                   size_t *dstSize);
Bool Base64_EncodeAlloc(const uint8 *src, size_t srcLength, char **target);
/* Decoding skips blanks, stops at NUL or "=", and fails on any other byte
 * outside the alphabet or when dst is full. */
Bool Base64_Decode(const char *src, uint8 *dst, size_t dstMax, size_t *dstSize);
Bool Base64_DecodeCounted(const char *src, size_t srcLength, uint8 *dst, size_t dstMax,
                          size_t *dstSize);
Bool Base64_DecodeAlloc(const char *src, uint8 **target, size_t *targetLength);
Bool Base64_IsValid(const char *src, size_t srcLength);
/* Bytes an encoding of srcLength bytes needs, terminator included. */
size_t Base64_EncodedLength(size_t srcLength);
size_t Base64_DecodedLength(const char *src, size_t srcLength);

/* The node name decoded as US-ASCII (other bytes become U+FFFD) as a new
 * Unicode string; NULL when it cannot be had or is empty. */
char *Hostinfo_HostName(void);
/* The machine identity, computed once per process: a hash of the host name
 * and the six bytes of a network hardware address in the first six bytes of
 * hardwareID (0 when there is none). */
void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID);

/* One network interface as the hardware address choice sees it. */
typedef struct HostinfoInterface {
   const char *name;
   uint8 address[6];
   Bool hasAddress;  /* a 6-byte link-level address */
   Bool loopback;
   Bool hasDevice;   /* backed by a device (a "device" link in sysfs) */
} HostinfoInterface;

/* The hardware identity the list gives: of the non-loopback interfaces with
 * a non-zero address, those backed by a device first, then the first by
 * name; 0 when none qualifies. */
uint64 Hostinfo_PickHardwareID(const HostinfoInterface *list, size_t count);

/* The path made absolute and free of links, "." and ".."; NULL on failure. */
char *Util_CanonicalPath(const char *path);
Bool Util_EqualIgnoringCase(const char *a, const char *b);
Bool Util_IsAbsolutePath(const char *path);

LMR_BASE_END_C

#endif
