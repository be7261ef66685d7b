/*
 * The library's random generator: a FIPS 186-2 style generator over the
 * SHA-1 compression function, reseeded from /dev/urandom every 1,000,000
 * blocks. A forked child reseeds before its first block, so parent and child
 * never hand out the same bytes. A failed host read is a failure: there is
 * no weaker fallback.
 */

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "ulock/ulock.h"

/* One SHA-1 digest, five 32-bit words, so the state, the output block and a host seed all have
   this size. */
#define RAND_BLOCK 20
#define RAND_RESEED_BLOCKS 1000000u
#define RAND_LOCK_RANK 0xfeffffffu

/* The starting values mark the block as used up and a reseed as due, so without an earlier seed
   the first request reads host bytes before it gives any output. */
static struct {
   uint8 xkey[RAND_BLOCK];
   uint8 block[RAND_BLOCK];
   /* Bytes of block already handed out; at RAND_BLOCK the next request has to make a new block. */
   size_t used;
   uint32 blocks;
} rng = {{0}, {0}, RAND_BLOCK, RAND_RESEED_BLOCKS};

static ULockExclLock *randLock;
static pthread_once_t atforkOnce = PTHREAD_ONCE_INIT;

static void
RandomAfterFork(void)
{
   rng.blocks = RAND_RESEED_BLOCKS;
   /* Drops the rest of the inherited block, which the parent may still hand out itself. */
   rng.used = RAND_BLOCK;
}

static void
RandomRegisterAtFork(void)
{
   pthread_atfork(NULL, NULL, RandomAfterFork);
}

Bool
RandomBytesHost(void *buf, size_t size)
{
   uint8 *p = buf;
   int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);

   if (fd < 0) {
      Log("%s: Failed to open: %d\n", "RandomBytesHost", errno);
      return FALSE;
   }
   while (size > 0) {
      ssize_t n = read(fd, p, size);
      /* An interrupted read is retried and a short one continues below, but end of file (n == 0)
         fails, since callers need the full size. */
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         Log("%s: Read error: %d\n", "RandomBytesHost", n == 0 ? 0 : errno);
         close(fd);
         return FALSE;
      }
      p += n;
      size -= (size_t)n;
   }
   if (close(fd) != 0) {
      Log("%s: Failed to close: %d\n", "RandomBytesHost", errno);
      return FALSE;
   }
   return TRUE;
}

/* One block: x = SHA-1 compression of XKEY || 0^44; XKEY = 1 + XKEY + x. */
static Bool
RandomNextBlock(void)
{
   uint32 h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
   uint8 scratch[64];
   /* Starting the carry at 1 adds the constant 1 of the formula. */
   unsigned carry = 1;
   int i;

   if (rng.blocks > RAND_RESEED_BLOCKS - 1) {
      uint8 fresh[RAND_BLOCK];
      if (!RandomBytesHost(fresh, sizeof fresh)) {
         return FALSE;
      }
      for (i = 0; i < RAND_BLOCK; i++) {
         /* XOR mixes the host bytes in, so what the state held before still counts. */
         rng.xkey[i] ^= fresh[i];
      }
      CryptoZero(fresh, sizeof fresh);
      rng.blocks = 0;
   }
   rng.blocks++;
   memset(scratch, 0, sizeof scratch);
   memcpy(scratch, rng.xkey, RAND_BLOCK);
   CryptoSHA1Compress(h, scratch);
   for (i = 0; i < 5; i++) {
      rng.block[4 * i] = (uint8)(h[i] >> 24);
      rng.block[4 * i + 1] = (uint8)(h[i] >> 16);
      rng.block[4 * i + 2] = (uint8)(h[i] >> 8);
      rng.block[4 * i + 3] = (uint8)h[i];
   }
   /* Adds two 20-byte big-endian numbers from the last byte up: 0xff + 0x01 + carry 1 = 0x101
      stores 0x01 and carries 1. The carry out of byte 0 is dropped, so the sum is modulo 2^160. */
   for (i = RAND_BLOCK - 1; i >= 0; i--) {
      unsigned sum = (unsigned)rng.xkey[i] + rng.block[i] + carry;
      rng.xkey[i] = (uint8)sum;
      carry = sum >> 8;
   }
   rng.used = 0;
   CryptoZero(scratch, sizeof scratch);
   CryptoZero(h, sizeof h);
   return TRUE;
}

static ULockExclLock *
RandomLock(const char *name)
{
   pthread_once(&atforkOnce, RandomRegisterAtFork);
   /* Both callers share randLock, whichever name they pass. */
   return ULock_CreateSingletonExclLock(&randLock, name, RAND_LOCK_RANK);
}

CryptoError
CryptoRandom_GetBytes(void *buf, size_t size)
{
   ULockExclLock *lock = RandomLock("randGetBytesLock");
   uint8 *out = buf;
   size_t left = size;

   if (lock == NULL) {
      memset(buf, 0, size);
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   ULock_AcquireExclLock(lock);
   while (left > 0) {
      size_t take;
      if (rng.used >= RAND_BLOCK && !RandomNextBlock()) {
         ULock_ReleaseExclLock(lock);
         /* Wipes the whole buffer, including bytes copied from earlier blocks, so a failure leaves
            no partial output. */
         CryptoZero(buf, size);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
      /* With used = 15 and left = 8, this takes 5 bytes now and 3 from the next block. */
      take = RAND_BLOCK - rng.used < left ? RAND_BLOCK - rng.used : left;
      memcpy(out, rng.block + rng.used, take);
      rng.used += take;
      out += take;
      left -= take;
   }
   ULock_ReleaseExclLock(lock);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoRandom_Seed(const void *data, size_t size)
{
   ULockExclLock *lock = RandomLock("randSeedLock");

   if (lock == NULL) {
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   if (data != NULL && size < RAND_BLOCK) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   ULock_AcquireExclLock(lock);
   if (data == NULL) {
      /* Takes effect when the next block is made. */
      rng.blocks = RAND_RESEED_BLOCKS;
   } else {
      /* A given seed replaces the state; bytes past the first RAND_BLOCK are ignored. */
      memcpy(rng.xkey, data, RAND_BLOCK);
      /* A count below the limit keeps the next block from mixing in host bytes, so the output
         follows from the seed until the limit is reached. */
      rng.blocks = 1;
      rng.used = RAND_BLOCK;
      CryptoZero(rng.block, sizeof rng.block);
   }
   ULock_ReleaseExclLock(lock);
   return CRYPTO_ERROR_SUCCESS;
}

size_t
CryptoRandom_SeedSize(void)
{
   return RAND_BLOCK;
}

void
CryptoRandom_InstallOpenSSLMethod(void)
{
   CryptoRandomInstallOpenSSLMethodLegacy();
}
