/*
 * The cipher registry and keys: creation and generation, the key text and
 * its import and export, single-block and CBC encryption, the authenticated
 * encryption used for everything the library stores (CBC with padding and a
 * keyed hash of the plaintext; a public key wraps a fresh AES-128 key), and
 * signatures.
 *
 * Decryption with a MAC checks the MAC whatever the padding looked like,
 * compares in constant time and answers both failures alike, so neither the
 * result nor the time tells a padding failure from a MAC failure.
 */

#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"

/* Carries out key and cipher operations by dispatching through a static table of ciphers, in which
   a null function pointer marks an operation the cipher lacks. A CryptoKey is a counted reference
   to a private copy of the key bytes plus whatever the cipher's initKey attached. Encryption with
   a MAC produces IV, padded ciphertext and MAC in one buffer, preceded by a wrapped AES key when
   the given key is a public one; decryption takes the same layout apart. Signing and verifying run
   a hash state whose final call consumes it. */
#define AES_OPS                                                                               \
   CryptoAESInitKey, CryptoAESGenerate, NULL, CryptoAESFreeKeyData, CryptoAESEncryptBlock,     \
      CryptoAESDecryptBlock, NULL, NULL, NULL, NULL, NULL, NULL, NULL, CryptoAESCBCEncrypt,    \
      CryptoAESCBCDecrypt

/* These fill the struct by position, so a new member in CryptoCipher needs an entry at the same
   place in both lists. The nulls here are the single-block and CBC operations. */
#define RSA_OPS                                                                                 \
   CryptoRSAInitKey, CryptoRSAGenerate, CryptoRSAGetPublicKeyData, CryptoRSAFreeKeyData, NULL, NULL, \
      CryptoRSAPublicEncrypt, CryptoRSAPrivateDecrypt, CryptoRSASignDigest,                     \
      CryptoRSAVerifyDigest, CryptoRSA_Import, CryptoRSA_Export, CryptoRSAGetBackendHandle,      \
      NULL, NULL

/* RSA rows have no block or key size of their own. The value is the largest size_t, so it must
   never enter size arithmetic; the symmetric code checks the cipher type before using blockSize. */
#define NOT_FIXED ((size_t)-1)

/* Lookups hand out pointers into this array, so ciphers live as long as the program and are never
   freed. The RSA rows differ only in name. */
static CryptoCipher ciphers[] = {
   {"AES-128", CRYPTO_CIPHER_SYMMETRIC, 16, 16, AES_OPS},
   {"AES-192", CRYPTO_CIPHER_SYMMETRIC, 16, 24, AES_OPS},
   {"AES-256", CRYPTO_CIPHER_SYMMETRIC, 16, 32, AES_OPS},
   {"RSA-512", CRYPTO_CIPHER_PUBLIC_KEY, NOT_FIXED, NOT_FIXED, RSA_OPS},
   {"RSA-1024", CRYPTO_CIPHER_PUBLIC_KEY, NOT_FIXED, NOT_FIXED, RSA_OPS},
   {"RSA-2048", CRYPTO_CIPHER_PUBLIC_KEY, NOT_FIXED, NOT_FIXED, RSA_OPS},
   {"RSA-4096", CRYPTO_CIPHER_PUBLIC_KEY, NOT_FIXED, NOT_FIXED, RSA_OPS},
};

#define NUM_CIPHERS (sizeof ciphers / sizeof ciphers[0])

CryptoError
CryptoCipher_FromString(const char *name, CryptoCipher **cipher)
{
   size_t i;

   *cipher = NULL;
   if (NUM_CIPHERS == 0) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   /* A null name matches nothing and gives the unknown-algorithm error, with *cipher left null. */
   for (i = 0; name != NULL && i < NUM_CIPHERS; i++) {
      if (strcmp(ciphers[i].name, name) == 0) {
         *cipher = &ciphers[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoCipher_ToString(CryptoCipher *cipher)
{
   return cipher->name;
}

CryptoCipherType
CryptoCipher_GetType(CryptoCipher *cipher)
{
   return cipher->type;
}

size_t
CryptoCipher_GetBlockSize(CryptoCipher *cipher)
{
   return cipher->blockSize;
}

size_t
CryptoCipher_GetKeySize(CryptoCipher *cipher)
{
   return cipher->keySize;
}

/* ---- Keys ---------------------------------------------------------------- */

CryptoError
CryptoKey_Create(CryptoCipher *cipher, const uint8 *bytes, size_t size, CryptoKey **key)
{
   /* The zeroed allocation means that initKey starts with a null backend and no private half. */
   CryptoKey *k = Util_CallocOrPanic(1, sizeof *k);
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   atomic_init(&k->refCount, 1);
   k->cipher = cipher;
   /* The key keeps its own copy, so the caller may wipe its bytes straight after this call. */
   k->bytes = Crypto_Malloc(size);
   if (size > 0) {
      memcpy(k->bytes, bytes, size);
   }
   k->size = size;
   if (cipher->initKey != NULL) {
      err = cipher->initKey(k);
   }
   /* freeKeyData is not called for a key whose setup failed, so a failing initKey has to release
      its own backend data. The caller gets a null key. */
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(k->bytes, k->size);
      free(k);
      k = NULL;
   }
   *key = k;
   return err;
}

CryptoError
CryptoKey_Generate(CryptoCipher *cipher, CryptoKey **key)
{
   uint8 *bytes = NULL;
   size_t size = 0;
   CryptoError err;

   *key = NULL;
   err = cipher->generateKeyData ? cipher->generateKeyData(cipher, &bytes, &size)
                                 : CRYPTO_ERROR_INVALID_OPERATION;
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher->name);
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, size, key);
   /* CryptoKey_Create has copied the bytes, so this temporary is wiped whether or not that
      succeeded. */
   Crypto_Free(bytes, size);
   return err;
}

CryptoKey *
CryptoKey_Retain(CryptoKey *key)
{
   /* Returns the same object, and each retain needs its own CryptoKey_Free. */
   atomic_fetch_add(&key->refCount, 1);
   return key;
}

void
CryptoKey_Free(CryptoKey *key)
{
   /* atomic_fetch_sub returns the count before the decrement, so 1 identifies the last holder.
      Others just leave. */
   if (key == NULL || atomic_fetch_sub(&key->refCount, 1) != 1) {
      return;
   }
   /* The cipher's cleanup runs first, while the key bytes and backend are still in place; wiping
      the struct earlier would lose the pointers and the size. */
   if (key->cipher->freeKeyData != NULL) {
      key->cipher->freeKeyData(key);
   }
   Crypto_Free(key->bytes, key->size);
   CryptoZero(key, sizeof *key);
   free(key);
}

CryptoCipher *
CryptoKey_GetCipher(CryptoKey *key)
{
   return key->cipher;
}

void
CryptoKey_GetKeyData(CryptoKey *key, const uint8 **bytes, size_t *size)
{
   *bytes = key->bytes;
   *size = key->size;
}

Bool
CryptoKey_HasPrivateKey(CryptoKey *key)
{
   return key->hasPrivateKey;
}

CryptoError
CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey)
{
   uint8 *bytes = NULL;
   size_t size = 0;
   CryptoError err;

   *publicKey = NULL;
   /* With no private half the key is its own public key, so an extra reference is returned. The
      caller frees the result the same way in either case. */
   if (!key->hasPrivateKey) {
      *publicKey = CryptoKey_Retain(key);
      return CRYPTO_ERROR_SUCCESS;
   }
   if (key->cipher->getPublicKeyData == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   err = key->cipher->getPublicKeyData(key, &bytes, &size);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(key->cipher, bytes, size, publicKey);
   }
   Crypto_Free(bytes, size);
   return err;
}

CryptoError
CryptoKey_GetBackendHandle(CryptoKey *key, void **handle)
{
   *handle = NULL;
   if (key->cipher->getBackendHandle == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return key->cipher->getBackendHandle(key, handle);
}

/* ---- Text form ------------------------------------------------------------- */

static CryptoError
DefaultExport(CryptoKey *key, const char *password, char **text, size_t *size)
{
   CryptoDict *dict;
   char *plain = NULL;
   size_t plainSize = 0;
   CryptoError err;

   CryptoDict_Create(&dict);
   CryptoDict_Set(dict, "type", "key");
   CryptoDict_Set(dict, "cipher", key->cipher->name);
   err = CryptoDict_SetBinary(dict, "key", key->bytes, key->size);
   /* The results of the first two sets are ignored above; asking the dictionary afterwards catches
      a failure in either. */
   if (err == CRYPTO_ERROR_SUCCESS && CryptoDict_HadError(dict)) {
      err = CRYPTO_ERROR_NOMEM;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Export(dict, FALSE, &plain, &plainSize);
   }
   CryptoDict_Free(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* Without a password the text holds the key bytes merely in base-64, and the dictionary's
      buffer passes to the caller. */
   if (password == NULL) {
      *text = plain;
      *size = plainSize;
      return CRYPTO_ERROR_SUCCESS;
   }
   err = Crypto_PasswordWrapData(password, strlen(password), (const uint8 *)plain, plainSize,
                                 text, size);
   /* The unencrypted text contains the key, so it is wiped even when wrapping failed. */
   Crypto_Free(plain, plainSize);
   return err;
}

CryptoError
CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *size)
{
   *text = NULL;
   *size = 0;
   /* RSA keys take this way out; the AES rows have no exporter and use the dictionary form. */
   if (key->cipher->exportText != NULL) {
      return key->cipher->exportText(key, password, text, size);
   }
   return DefaultExport(key, password, text, size);
}

static CryptoError ImportAny(const char *text, size_t size, const char *password,
                             CryptoKey **key);

static CryptoError
DefaultImport(const char *text, size_t size, const char *password, CryptoKey **key)
{
   CryptoDict *dict = NULL;
   const char *type;
   CryptoError err;

   err = CryptoDict_CreateAndImport(text, size, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* A missing entry reads as empty text, which matches neither type below and ends in the
      unknown-algorithm error. The pointer belongs to dict, which therefore has to outlive the
      comparisons. */
   type = CryptoDict_Get(dict, "type");
   if (strcmp(type, "key") == 0) {
      CryptoCipher *cipher;
      uint8 *bytes = NULL;
      size_t n = 0;
      err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoDict_GetBinary(dict, "key", &bytes, &n);
      }
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoKey_Create(cipher, bytes, n, key);
      }
      Crypto_Free(bytes, n);
   } else if (strcmp(type, "wrappedData") == 0) {
      /* The error differs from a wrong password, so a caller can tell that it should ask for one. */
      if (password == NULL) {
         Log("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
         err = CRYPTO_ERROR_NEED_PASSWORD;
      } else {
         uint8 *plain = NULL;
         size_t plainSize = 0;
         err = Crypto_PasswordUnwrapData(password, strlen(password), text, size, &plain,
                                         &plainSize);
         if (err == CRYPTO_ERROR_SUCCESS) {
            /* The unwrapped text may be in any form ImportAny reads. Passing no password also
               bounds the recursion: a second wrapped layer inside stops with the need-password
               error. */
            err = ImportAny((const char *)plain, plainSize, NULL, key);
         }
         Crypto_Free(plain, plainSize);
      }
   } else {
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   CryptoDict_Free(dict);
   return err;
}

static Bool
IsKeyText(const char *text, size_t size)
{
   CryptoDict *dict = NULL;
   /* The parse result is tested first, because dict can be read only after a successful import. */
   Bool typed = CryptoDict_CreateAndImport(text, size, &dict) == 0 &&
                *CryptoDict_Get(dict, "type") != '\0';

   CryptoDict_Free(dict);
   return typed;
}

static CryptoError
ImportAny(const char *text, size_t size, const char *password, CryptoKey **key)
{
   CryptoError err = DefaultImport(text, size, password, key);
   CryptoError last = CRYPTO_ERROR_OPERATION_FAILED;
   Bool tried = FALSE;
   size_t i;

   /* For a dictionary text with a type, errors such as a missing or wrong password are returned at
      once. Going on to the ciphers would replace them with a less useful parsing error. */
   if (err == CRYPTO_ERROR_SUCCESS || IsKeyText(text, size)) {
      /* A key text's own answer stands; the ciphers' imports read PEM. */
      return err;
   }
   /* AES rows are skipped as they have no importer. The first success wins; if all fail, the error
      of the last attempt is returned. */
   for (i = 0; i < NUM_CIPHERS; i++) {
      if (ciphers[i].importText == NULL) {
         continue;
      }
      tried = TRUE;
      last = ciphers[i].importText(text, size, password, key);
      if (last == CRYPTO_ERROR_SUCCESS) {
         return last;
      }
   }
   /* Without any cipher's own import the default import's answer stands. */
   return tried ? last : err;
}

CryptoError
CryptoKey_Import(const char *text, size_t size, const char *password, CryptoKey **key)
{
   *key = NULL;
   return ImportAny(text, size, password, key);
}

/* ---- Block and CBC ------------------------------------------------------------ */

static CryptoError
Block(CryptoKey *key, const uint8 *in, uint8 *out, size_t size, Bool encrypt)
{
   CryptoCipher *c = key->cipher;

   /* This must come before the other tests: a public-key cipher has null block functions and no
      real block size. */
   if (c->type != CRYPTO_CIPHER_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* An empty request succeeds without writing to out. Otherwise exactly one block is accepted, 16
      bytes for AES. */
   if (size == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (size != c->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return encrypt ? c->encryptBlock(key, in, out) : c->decryptBlock(key, in, out);
}

CryptoError
CryptoKey_EncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, size_t size)
{
   return Block(key, in, out, size, TRUE);
}

CryptoError
CryptoKey_DecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, size_t size)
{
   return Block(key, in, out, size, FALSE);
}

static CryptoError
CBC(CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in, uint8 *out, size_t size,
    Bool encrypt)
{
   CryptoCipher *c = key->cipher;
   const char *name = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";

   if (c->type != CRYPTO_CIPHER_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (ivSize != c->blockSize) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", name, (unsigned)c->blockSize,
          (unsigned)ivSize);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* The whole output is cleared on this error, so a caller that overlooks the result finds zeros
      and not old buffer contents. For example, 20 bytes with 16-byte blocks clears all 20. */
   if (size % c->blockSize != 0) {
      Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", name,
          (unsigned)size, (unsigned)c->blockSize);
      memset(out, 0, size);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* Nothing is processed, so iv keeps its value; SymmetricEncryptWithMAC depends on this for
      inputs shorter than a block. */
   if (size == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return encrypt ? c->cbcEncrypt(key, iv, in, out, size / c->blockSize)
                  : c->cbcDecrypt(key, iv, in, out, size / c->blockSize);
}

CryptoError
CryptoKey_CBCEncrypt(CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in, uint8 *out,
                     size_t size)
{
   return CBC(key, iv, ivSize, in, out, size, TRUE);
}

CryptoError
CryptoKey_CBCDecrypt(CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in, uint8 *out,
                     size_t size)
{
   return CBC(key, iv, ivSize, in, out, size, FALSE);
}

/* ---- Authenticated encryption ---------------------------------------------------- */

static CryptoError
SymmetricEncryptWithMAC(CryptoKey *key, CryptoKeyedHash *mac, const uint8 *plain, size_t size,
                        uint8 **out, size_t *outSize)
{
   size_t n = key->cipher->blockSize;
   size_t m = mac->outputSize;
   /* The part made of full blocks, which can be encrypted directly from the caller's buffer. With
      20 bytes and 16-byte blocks it is 16, leaving 4 for the padded block. */
   size_t whole = size - size % n;
   size_t pad;
   size_t p, total;
   uint8 iv[CRYPTO_MAX_HASH_BLOCK];
   uint8 last[CRYPTO_MAX_HASH_BLOCK];
   uint8 *buf;
   CryptoError err;

   /* The total can reach size + 2n + m, so this one test rules out overflow in all the sums that
      follow. */
   if (size > SIZE_MAX - 2 * n - m) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* Padding is always added, between 1 and n bytes. For 20 bytes p is 32 and pad is 12; for 32
      bytes p is 48 and pad a full 16. With a 20-byte MAC the first case totals 16 + 32 + 20 = 68
      bytes. */
   p = (size / n + 1) * n;
   pad = p - size;
   total = n + p + m;
   buf = Crypto_Malloc(total);
   err = CryptoRandom_GetBytes(buf, n);
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* The random IV stays at the front of the output for the decrypting side. Encryption works
         on a copy because the chaining value changes as it goes. */
      memcpy(iv, buf, n);
      err = CryptoKey_CBCEncrypt(key, iv, n, plain, buf + n, whole);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      if (size > whole) {
         memcpy(last, plain + whole, size - whole);
      }
      /* Each padding byte holds the padding length, which is how decryption finds the end of the
         text. */
      memset(last + (size - whole), (int)pad, pad);
      /* Uses the same iv variable, relying on the first call to have left its last ciphertext
         block there. That makes the two calls one continuous CBC stream. */
      err = CryptoKey_CBCEncrypt(key, iv, n, last, buf + n + whole, n);
      CryptoZero(last, sizeof last);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* The MAC is keyed with the cipher key's own bytes and covers the plaintext without its
         padding, so decryption must strip the padding before it can compare. */
      err = CryptoKeyedHash_Compute(mac, key->bytes, key->size, plain, size, buf + n + p, m);
   }
   CryptoZero(iv, sizeof iv);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(buf, total);
      return err;
   }
   *out = buf;
   *outSize = total;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
SymmetricDecryptWithMAC(CryptoKey *key, CryptoKeyedHash *mac, const uint8 *data, size_t size,
                        uint8 **out, size_t *outSize)
{
   size_t n = key->cipher->blockSize;
   size_t m = mac->outputSize;
   size_t c, k, i, plainSize;
   uint8 iv[CRYPTO_MAX_HASH_BLOCK];
   uint8 digest[CRYPTO_MAX_HASH_OUTPUT];
   uint8 *buf;
   unsigned bad;
   CryptoError err;

   /* The shortest valid input is an IV, one block and the MAC, as even empty text gets a padding
      block. With n = 16 and m = 20 that is 52 bytes. The test also keeps the subtraction below
      from wrapping. */
   if (size < m + 2 * n) {
      Log("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", "SymmetricDecryptWithMAC",
          (unsigned)size, (unsigned)(m + 2 * n));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* For the 68-byte example this gives 32. It is at least n, which keeps the padding loop's
      indexes inside buf. */
   c = size - n - m;
   if (c % n != 0) {
      Log("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n",
          "DecryptWithPadding", (unsigned)c, (unsigned)n);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   buf = Crypto_Malloc(c);
   memcpy(iv, data, n);
   err = CryptoKey_CBCDecrypt(key, iv, n, data + n, buf, c);
   CryptoZero(iv, sizeof iv);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(buf, c);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /*
    * The padding is judged without branching on its bytes; a bad padding
    * still leads to a MAC over a plaintext of fixed length (the whole
    * ciphertext less one byte), so the work does not depend on it.
    */
   k = buf[c - 1];
   /* Valid lengths run from 1 to n. Faults are gathered in bad as bits, to be judged only after
      the MAC has been computed. */
   bad = (unsigned)(k == 0) | (unsigned)(k > n);
   /* Looks at the last n bytes whatever k is, with inPad masking out those before the padding. For
      k = 12, mismatches count for i from 1 to 12 and are ignored for 13 to 16. */
   for (i = 1; i <= n; i++) {
      unsigned inPad = (unsigned)(i <= k);
      bad |= inPad & (unsigned)(buf[c - i] != (uint8)k);
   }
   /* With c = 32 and k = 12 the text is 20 bytes; had the padding been bad, 31 bytes would go to
      the MAC. */
   plainSize = bad ? c - 1 : c - k;
   err = CryptoKeyedHash_Compute(mac, key->bytes, key->size, buf, plainSize, digest, m);
   /* The comparison stands before bad so that it runs in both cases; the other way round, a bad
      padding would skip it. */
   if (err == CRYPTO_ERROR_SUCCESS &&
       (CRYPTO_memcmp(digest, data + n + c, m) != 0 || bad)) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoZero(digest, sizeof digest);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: MAC verification failed\n", "SymmetricDecryptWithMAC");
      Crypto_Free(buf, c);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* The caller learns only plainSize and can wipe no more than that, so the decrypted padding is
      cleared here. */
   CryptoZero(buf + plainSize, c - plainSize);
   *out = buf;
   *outSize = plainSize;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_EncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *plain,
                         size_t size, uint8 **out, size_t *outSize)
{
   CryptoCipher *aes;
   CryptoKey *fresh = NULL;
   uint8 *wrapped = NULL, *inner = NULL;
   size_t wrappedSize = 0, innerSize = 0;
   CryptoError err;

   *out = NULL;
   *outSize = 0;
   if (key->cipher->type == CRYPTO_CIPHER_SYMMETRIC) {
      return SymmetricEncryptWithMAC(key, keyedHash, plain, size, out, outSize);
   }
   /* A public key encrypts only the fresh AES key, never the data, so the data's length is not
      limited by the RSA modulus. */
   CryptoCipher_FromString("AES-128", &aes);
   err = CryptoKey_Generate(aes, &fresh);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_PublicEncrypt(key, 0, fresh->bytes, fresh->size, &wrapped, &wrappedSize);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricEncryptWithMAC(fresh, keyedHash, plain, size, &inner, &innerSize);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* The output is the wrapped key followed by the symmetric message. With a 2048-bit modulus,
         20 bytes of text and a 20-byte MAC, it is 256 + 68 = 324 bytes. */
      if (innerSize > SIZE_MAX - wrappedSize) {
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      } else {
         *outSize = wrappedSize + innerSize;
         *out = Crypto_Malloc(*outSize);
         memcpy(*out, wrapped, wrappedSize);
         memcpy(*out + wrappedSize, inner, innerSize);
      }
   }
   /* Reached on success and failure alike. Steps not reached left their pointers null, which these
      calls ignore. */
   CryptoKey_Free(fresh);
   Crypto_Free(wrapped, wrappedSize);
   Crypto_Free(inner, innerSize);
   return err;
}

CryptoError
CryptoKey_DecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash, const uint8 *data,
                         size_t size, uint8 **plain, size_t *plainSize)
{
   CryptoCipher *aes;
   CryptoKey *fresh = NULL;
   uint8 *keyBytes = NULL;
   size_t keySize = 0, used = size;
   CryptoError err;

   *plain = NULL;
   *plainSize = 0;
   if (key->cipher->type == CRYPTO_CIPHER_SYMMETRIC) {
      return SymmetricDecryptWithMAC(key, keyedHash, data, size, plain, plainSize);
   }
   if (!key->hasPrivateKey) {
      Log("%s: can't decrypt without private key\n", "CryptoKey_DecryptWithMAC");
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* used goes in as the whole input size and is expected back as the length of the wrapped key.
      The symmetric part is taken to start at that offset. */
   err = CryptoKey_PrivateDecrypt(key, 0, data, &used, &keyBytes, &keySize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      CryptoCipher_FromString("AES-128", &aes);
      err = CryptoKey_Create(aes, keyBytes, keySize, &fresh);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricDecryptWithMAC(fresh, keyedHash, data + used, size - used, plain,
                                    plainSize);
   }
   CryptoKey_Free(fresh);
   Crypto_Free(keyBytes, keySize);
   return err;
}

/* ---- Public-key operations and signatures ------------------------------------------ */

CryptoError
CryptoKey_PublicEncrypt(CryptoKey *key, int padding, const uint8 *in, size_t size, uint8 **out,
                        size_t *outSize)
{
   *out = NULL;
   *outSize = 0;
   if (key->cipher->type != CRYPTO_CIPHER_PUBLIC_KEY || key->cipher->publicEncrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* Empty input succeeds with a null output of size 0, so callers can't take success to mean that
      a buffer exists. */
   if (size == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return key->cipher->publicEncrypt(key, padding, in, size, out, outSize);
}

CryptoError
CryptoKey_PrivateDecrypt(CryptoKey *key, int padding, const uint8 *in, size_t *size,
                         uint8 **out, size_t *outSize)
{
   *out = NULL;
   *outSize = 0;
   if (key->cipher->type != CRYPTO_CIPHER_PUBLIC_KEY || key->cipher->privateDecrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* A null size pointer is treated like empty input. */
   if (size == NULL || *size == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return key->cipher->privateDecrypt(key, padding, in, size, out, outSize);
}

CryptoError
CryptoKey_SignInit(CryptoHash *hash, CryptoHashState **state)
{
   *state = CryptoHashState_Create(hash);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_VerifyInit(CryptoHash *hash, CryptoHashState **state)
{
   /* Signing and verifying hash the data identically; they part only in the final call. */
   return CryptoKey_SignInit(hash, state);
}

void
CryptoKey_SignUpdate(CryptoHashState *state, const void *data, size_t size)
{
   CryptoHashState_Process(state, data, size);
}

void
CryptoKey_VerifyUpdate(CryptoHashState *state, const void *data, size_t size)
{
   CryptoHashState_Process(state, data, size);
}

CryptoError
CryptoKey_SignFinal(CryptoHashState *state, CryptoKey *key, uint8 **sig, size_t *sigSize)
{
   uint8 digest[CRYPTO_MAX_HASH_OUTPUT];
   /* Must be read now, because CryptoHashState_Finish frees the state and the hash is needed
      afterwards. */
   CryptoHash *hash = state->hash;
   CryptoError err;

   *sig = NULL;
   *sigSize = 0;
   if (key->cipher->type != CRYPTO_CIPHER_PUBLIC_KEY || !key->hasPrivateKey ||
       key->cipher->signDigest == NULL) {
      /* Finishing into a null buffer just releases the state, so it is consumed on this refusal
         too. */
      CryptoHashState_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   err = CryptoHashState_Finish(state, digest, hash->outputSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = key->cipher->signDigest(key, hash, digest, hash->outputSize, sig, sigSize);
   }
   CryptoZero(digest, sizeof digest);
   return err;
}

CryptoError
CryptoKey_VerifyFinal(CryptoHashState *state, CryptoKey *key, const uint8 *sig, size_t sigSize)
{
   uint8 digest[CRYPTO_MAX_HASH_OUTPUT];
   CryptoHash *hash = state->hash;
   CryptoError err;

   /* Unlike signing, this does not ask for a private half. */
   if (key->cipher->type != CRYPTO_CIPHER_PUBLIC_KEY || key->cipher->verifyDigest == NULL) {
      CryptoHashState_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   err = CryptoHashState_Finish(state, digest, hash->outputSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* An empty signature is reported as a failed verification without calling the cipher. */
      err = sigSize == 0 ? CRYPTO_ERROR_OPERATION_FAILED
                         : key->cipher->verifyDigest(key, hash, digest, hash->outputSize, sig,
                                                     sigSize);
   }
   return err;
}

CryptoError
CryptoKey_Sign(CryptoKey *key, const void *data, size_t size, CryptoHash *hash, uint8 **sig,
               size_t *sigSize)
{
   CryptoHashState *state;

   CryptoKey_SignInit(hash, &state);
   CryptoKey_SignUpdate(state, data, size);
   /* The final call frees the state on every path, so nothing remains to clean up here. */
   return CryptoKey_SignFinal(state, key, sig, sigSize);
}

CryptoError
CryptoKey_Verify(CryptoKey *key, const void *data, size_t size, CryptoHash *hash,
                 const uint8 *sig, size_t sigSize)
{
   CryptoHashState *state;

   CryptoKey_VerifyInit(hash, &state);
   CryptoKey_VerifyUpdate(state, data, size);
   return CryptoKey_VerifyFinal(state, key, sig, sigSize);
}
