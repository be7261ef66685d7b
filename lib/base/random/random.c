/*
 * Random bytes from /dev/urandom, the TT800 generator and the minimal
 * standard (Park-Miller) generator.
 */

#include "random/random.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"

/* Three unrelated sources of random numbers live here. RandomBytesPosix opens the kernel device
   afresh on each call and loops until the whole request is filled. The TT800 state sits in a block
   that Random_FastCreate allocates and seeds and Random_FastNext advances in place.
   Random_ParkMillerNext keeps nothing, so the caller passes each result back in as the next state.
   Both generators repeat the same sequence for the same seed. */
#define RANDOM_SOURCE "/dev/urandom"

Bool
RandomBytesPosix(size_t size, void *buffer)
{
   char *p = buffer;
   int fd = open(RANDOM_SOURCE, O_RDONLY | O_CLOEXEC);

   if (fd < 0) {
      Log("%s: failed to open %s: %s\n", "RandomBytesPosix", RANDOM_SOURCE, Err_ErrString());
      return FALSE;
   }
   while (size > 0) {
      /* A read may give fewer bytes than asked, so p and size advance by n and the loop asks for
         the rest. */
      ssize_t n = read(fd, p, size);

      if (n == 0) {
         Log("%s: zero length read while reading from %s\n", "RandomBytesPosix", RANDOM_SOURCE);
         close(fd);
         return FALSE;
      }
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log("%s: %zu byte read failed while reading from %s: %s\n", "RandomBytesPosix", size,
             RANDOM_SOURCE, Err_ErrString());
         close(fd);
         return FALSE;
      }
      p += n;
      size -= (size_t)n;
   }
   /* The buffer is already full, so a failed close is logged but does not fail the call. */
   if (close(fd) < 0) {
      Log("%s: failed to close %s: %s\n", "RandomBytesPosix", RANDOM_SOURCE, Err_ErrString());
   }
   return TRUE;
}

/* The initial state published with TT800 by Matsumoto and Kurita. */
static const uint32 tt800Initial[25] = {
   0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
   0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
   0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
   0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

RandomFastState *
Random_FastCreate(uint32 seed)
{
   RandomFastState *rs = Util_MallocOrPanic(sizeof *rs);
   int k;

   for (k = 0; k < 25; k++) {
      /* Seed 0 leaves the table as it is. */
      rs->x[k] = tt800Initial[k] ^ seed;
   }
   rs->i = 24;
   rs->j = 6;
   return rs;
}

uint32
Random_FastNext(RandomFastState *rs)
{
   uint32 x;
   uint32 y;

   rs->i = rs->i == 24 ? 0 : rs->i + 1;
   rs->j = rs->j == 24 ? 0 : rs->j + 1;
   x = rs->x[rs->i];
   y = (x >> 1) ^ rs->x[rs->j];
   if (x & 1) {
      y ^= 0x8EBFD028u;
   }
   rs->x[rs->i == 24 ? 0 : rs->i + 1] = y;
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   y ^= y >> 16;
   return y;
}

int32
Random_ParkMillerNext(int32 state)
{
   /* 16807 * state mod 2^31 - 1 without division. */
   int64 p = (int64)state * 33614;
   /* p is twice the product, so the first term is the product's low 31 bits and the second is the
      rest. Since 2^31 is 1 modulo 2^31 - 1, their sum is congruent to the product: state 1 gives
      16807 + 0. */
   uint32 r = ((uint32)(uint64)p >> 1) + (uint32)((uint64)p >> 32);

   /* A sum of 2^31 or more shows as negative; clearing the top bit and adding 1 subtracts 2^31 -
      1. */
   if ((int32)r <= 0) {
      r = (r & 0x7FFFFFFFu) + 1;
   }
   return (int32)r;
}
