/*
 * Keyed hashes: HMAC (RFC 2104) over the library's SHA-1 and SHA-256, and
 * HMAC-SHA-1-128, the first 16 bytes of HMAC-SHA-1.
 */

#include <stdlib.h>
#include <string.h>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"

/* Computes HMACs from a table of named entries, each pairing a hash with an output length. A state
   holds the running inner hash and a buffer with the padded key, and must be initialised before
   data is fed in. Finishing runs the outer hash over that buffer and uses the state up. The heap
   interface frees the state when it is finished, while the one-shot functions run the same steps
   on the stack. */
static CryptoKeyedHash keyedHashes[] = {
   {"HMAC-SHA-1", 20, &cryptoHashSHA1},
   {"HMAC-SHA-1-128", 16, &cryptoHashSHA1},
   {"HMAC-SHA-256", 32, &cryptoHashSHA256},
};

CryptoError
CryptoKeyedHash_FromString(const char *name, CryptoKeyedHash **keyedHash)
{
   size_t i;

   /* A NULL name skips the loop and is reported as an unknown algorithm. Matches point into the
      static table, so callers must not free them. */
   for (i = 0; name != NULL && i < sizeof keyedHashes / sizeof keyedHashes[0]; i++) {
      if (strcmp(keyedHashes[i].name, name) == 0) {
         *keyedHash = &keyedHashes[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *keyedHash = NULL;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoKeyedHash_ToString(CryptoKeyedHash *keyedHash)
{
   return keyedHash->name;
}

size_t
CryptoKeyedHash_GetOutputSize(CryptoKeyedHash *keyedHash)
{
   return keyedHash->outputSize;
}

CryptoError
CryptoKeyedHashStateInit(CryptoKeyedHashState *state, CryptoKeyedHash *keyedHash,
                         const uint8 *key, size_t keySize)
{
   CryptoHash *hash = keyedHash->hash;
   size_t i;

   if (keyedHash->outputSize > hash->blockSize) {
      Log("output size (%u bytes) greater than block size (%u bytes)\n",
          (unsigned)keyedHash->outputSize, (unsigned)hash->blockSize);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   state->keyedHash = keyedHash;
   memset(state->buf, 0, sizeof state->buf);
   /* A key longer than a block is replaced by its hash: with SHA-1 and its 64-byte block, a
      100-byte key becomes 20 digest bytes followed by 44 zeros from the memset. */
   if (keySize > hash->blockSize) {
      CryptoHashStateInit(&state->inner, hash);
      hash->process(state->inner.state, key, keySize);
      hash->finish(state->inner.state, state->buf);
   } else if (keySize > 0) {
      memcpy(state->buf, key, keySize);
   }
   for (i = 0; i < hash->blockSize; i++) {
      state->buf[i] ^= 0x36;
   }
   /* Start afresh, since hashing a long key may have used this same inner state. buf keeps the key
      xor 0x36, which finishing needs. */
   CryptoHashStateInit(&state->inner, hash);
   hash->process(state->inner.state, state->buf, hash->blockSize);
   return CRYPTO_ERROR_SUCCESS;
}

/* Writes the full HMAC (the hash's output size) to out. */
void
CryptoKeyedHashStateFinishInto(CryptoKeyedHashState *state, uint8 *out)
{
   CryptoHash *hash = state->keyedHash->hash;
   size_t i;

   /* The inner digest goes directly behind the key block, so the outer hash reads both in one
      call: 64 + 20 = 84 bytes for SHA-1. */
   hash->finish(state->inner.state, state->buf + hash->blockSize);
   /* Turns the inner pad into the outer one without the original key: a key byte 0x01 is held as
      0x37, and 0x37 ^ 0x6a = 0x5d = 0x01 ^ 0x5c. */
   for (i = 0; i < hash->blockSize; i++) {
      state->buf[i] ^= 0x6a;  /* 0x36 ^ 0x5c */
   }
   CryptoHashStateInit(&state->inner, hash);
   hash->process(state->inner.state, state->buf, hash->blockSize + hash->outputSize);
   hash->finish(state->inner.state, out);
}

CryptoKeyedHashState *
CryptoKeyedHashState_Create(CryptoKeyedHash *keyedHash, const uint8 *key, size_t keySize)
{
   CryptoKeyedHashState *state = Util_MallocOrPanic(sizeof *state);

   if (CryptoKeyedHashStateInit(state, keyedHash, key, keySize) != CRYPTO_ERROR_SUCCESS) {
      CryptoZero(state, sizeof *state);
      free(state);
      return NULL;
   }
   return state;
}

void
CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t size)
{
   state->inner.hash->process(state->inner.state, data, size);
}

/* Consumes the state: it is wiped and freed even when outSize is wrong, so it must not be used
   afterwards. A NULL out just discards the computation. */
CryptoError
CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, void *out, size_t outSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   if (out != NULL) {
      if (outSize != state->keyedHash->outputSize) {
         Log("keyedHash outputs %u bytes but buffer is %u bytes\n",
             (unsigned)state->keyedHash->outputSize, (unsigned)outSize);
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      } else {
         /* The digest can be longer than the requested output: for HMAC-SHA-1-128, 20 bytes are
            written here and 16 copied out. */
         uint8 full[CRYPTO_MAX_HASH_OUTPUT];
         CryptoKeyedHashStateFinishInto(state, full);
         memcpy(out, full, outSize);
         CryptoZero(full, sizeof full);
      }
   }
   CryptoZero(state, sizeof *state);
   free(state);
   return err;
}

CryptoKeyedHash *
CryptoKeyedHashState_GetKeyedHash(CryptoKeyedHashState *state)
{
   return state->keyedHash;
}

/* Hashes the pieces in order, as if they were one contiguous message. On failure out is left
   unwritten. */
CryptoError
CryptoKeyedHash_ComputeIov(CryptoKeyedHash *keyedHash, const uint8 *key, size_t keySize,
                           const struct iovec *iov, size_t count, void *out, size_t outSize)
{
   CryptoKeyedHashState state;
   uint8 full[CRYPTO_MAX_HASH_OUTPUT];
   CryptoError err;
   size_t i;

   if (outSize != keyedHash->outputSize) {
      Log("keyedHash outputs %u bytes but buffer is %u bytes\n", (unsigned)keyedHash->outputSize,
          (unsigned)outSize);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   err = CryptoKeyedHashStateInit(&state, keyedHash, key, keySize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      for (i = 0; i < count; i++) {
         state.inner.hash->process(state.inner.state, iov[i].iov_base, iov[i].iov_len);
      }
      CryptoKeyedHashStateFinishInto(&state, full);
      memcpy(out, full, outSize);
   }
   CryptoZero(full, sizeof full);
   CryptoZero(&state, sizeof state);
   return err;
}

CryptoError
CryptoKeyedHash_Compute(CryptoKeyedHash *keyedHash, const uint8 *key, size_t keySize,
                        const void *data, size_t size, void *out, size_t outSize)
{
   struct iovec iov = {(void *)data, size};

   return CryptoKeyedHash_ComputeIov(keyedHash, key, keySize, &iov, 1, out, outSize);
}
