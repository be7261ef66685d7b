/*
 * The security library's crypto module: result codes, hashes (own SHA-1 and
 * SHA-256), keyed hashes (HMAC), password-based key derivation (PBKDF2 with
 * HMAC-SHA-1), password-wrapped data, the random generator, the cipher
 * registry and reference-counted keys with their text form, block, CBC and
 * authenticated encryption.
 *
 * Every operation answers a CryptoError code (0 success). Outputs are new
 * and freed by the caller (Crypto_Free / Crypto_FreeString) unless stated;
 * on failure they are NULL and 0. Intermediates holding key material are
 * zeroed before release.
 */
#ifndef LMR_CRYPTO_CRYPTO_H
#define LMR_CRYPTO_CRYPTO_H

#include <stddef.h>
#include <sys/uio.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef enum CryptoError {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_NOMEM = 5,
   CRYPTO_ERROR_NEED_PASSWORD = 6,
   CRYPTO_ERROR_BAD_PASSWORD = 7,
   CRYPTO_ERROR_IO_ERROR = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND = 10,
   CRYPTO_ERROR_NO_CRYPTO = 11,
   CRYPTO_ERROR_LOCK_FAILURE = 12,
} CryptoError;

const char *CryptoError_ToString(CryptoError error);
const char *CryptoError_ToMsgString(CryptoError error);

/* ---- Memory ----------------------------------------------------------- */

void *Crypto_Malloc(size_t size);
/* Both zero what they release; NULL is ignored. */
void Crypto_Free(void *buf, size_t size);
void Crypto_FreeString(char *text);

/* ---- Hashes ----------------------------------------------------------- */

typedef struct CryptoHash CryptoHash;
typedef struct CryptoHashState CryptoHashState;

CryptoError CryptoHash_FromString(const char *name, CryptoHash **hash);
const char *CryptoHash_ToString(CryptoHash *hash);
size_t CryptoHash_GetBlockSize(CryptoHash *hash);
size_t CryptoHash_GetOutputSize(CryptoHash *hash);
CryptoError CryptoHash_Compute(CryptoHash *hash, const void *data, size_t size, void *out,
                               size_t outSize);

CryptoHashState *CryptoHashState_Create(CryptoHash *hash);
void CryptoHashState_Process(CryptoHashState *state, const void *data, size_t size);
/* Releases the state in every case; 3 when outSize is not the output size. */
CryptoError CryptoHashState_Finish(CryptoHashState *state, void *out, size_t outSize);
CryptoHash *CryptoHashState_GetHash(CryptoHashState *state);
/* The raw state (chaining words, bit length as two words, block buffer, host
 * byte order): 92 bytes for SHA-1, 104 for SHA-256. */
CryptoError CryptoHashState_ExportState(CryptoHashState *state, uint8 **out, size_t *outSize);
CryptoError CryptoHashState_ImportState(CryptoHashState *state, const uint8 *bytes, size_t size);

/* ---- Keyed hashes ----------------------------------------------------- */

typedef struct CryptoKeyedHash CryptoKeyedHash;
typedef struct CryptoKeyedHashState CryptoKeyedHashState;

CryptoError CryptoKeyedHash_FromString(const char *name, CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_ToString(CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(CryptoKeyedHash *keyedHash);
CryptoError CryptoKeyedHash_Compute(CryptoKeyedHash *keyedHash, const uint8 *key, size_t keySize,
                                    const void *data, size_t size, void *out, size_t outSize);
CryptoError CryptoKeyedHash_ComputeIov(CryptoKeyedHash *keyedHash, const uint8 *key,
                                       size_t keySize, const struct iovec *iov, size_t count,
                                       void *out, size_t outSize);
CryptoKeyedHashState *CryptoKeyedHashState_Create(CryptoKeyedHash *keyedHash, const uint8 *key,
                                                  size_t keySize);
void CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t size);
CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, void *out, size_t outSize);
CryptoKeyedHash *CryptoKeyedHashState_GetKeyedHash(CryptoKeyedHashState *state);

/* ---- Ciphers and keys ------------------------------------------------- */

typedef struct CryptoCipher CryptoCipher;
typedef struct CryptoKey CryptoKey;

typedef enum CryptoCipherType {
   CRYPTO_CIPHER_SYMMETRIC = 1,
   CRYPTO_CIPHER_PUBLIC_KEY = 2,
} CryptoCipherType;

CryptoError CryptoCipher_FromString(const char *name, CryptoCipher **cipher);
const char *CryptoCipher_ToString(CryptoCipher *cipher);
CryptoCipherType CryptoCipher_GetType(CryptoCipher *cipher);
size_t CryptoCipher_GetBlockSize(CryptoCipher *cipher);
size_t CryptoCipher_GetKeySize(CryptoCipher *cipher);

CryptoError CryptoKey_Create(CryptoCipher *cipher, const uint8 *bytes, size_t size,
                             CryptoKey **key);
CryptoError CryptoKey_Generate(CryptoCipher *cipher, CryptoKey **key);
CryptoKey *CryptoKey_Retain(CryptoKey *key);
void CryptoKey_Free(CryptoKey *key);
CryptoCipher *CryptoKey_GetCipher(CryptoKey *key);
/* The key's own buffer, not a copy. */
void CryptoKey_GetKeyData(CryptoKey *key, const uint8 **bytes, size_t *size);
Bool CryptoKey_HasPrivateKey(CryptoKey *key);
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);
CryptoError CryptoKey_GetBackendHandle(CryptoKey *key, void **handle);

/* The key text ("type=key:cipher=...:key=<base-64>"), wrapped under the
 * password when one is given. A key text without a password holds the key
 * itself: keep it as a secret. */
CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *size);
CryptoError CryptoKey_Import(const char *text, size_t size, const char *password,
                             CryptoKey **key);

CryptoError CryptoKey_EncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, size_t size);
CryptoError CryptoKey_DecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out, size_t size);
/* The IV is advanced in place to the last ciphertext block. */
CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in,
                                 uint8 *out, size_t size);
CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in,
                                 uint8 *out, size_t size);

/* IV, CBC ciphertext with padding, keyed hash of the plaintext under the key
 * bytes; a public key first wraps a fresh AES-128 key. Decryption answers 1
 * for a bad MAC and for bad padding alike. */
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                     const uint8 *plain, size_t size, uint8 **out,
                                     size_t *outSize);
CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, CryptoKeyedHash *keyedHash,
                                     const uint8 *data, size_t size, uint8 **plain,
                                     size_t *plainSize);

/* Signatures (public-key keys): the hash is the library's own. */
CryptoError CryptoKey_SignInit(CryptoHash *hash, CryptoHashState **state);
CryptoError CryptoKey_VerifyInit(CryptoHash *hash, CryptoHashState **state);
void CryptoKey_SignUpdate(CryptoHashState *state, const void *data, size_t size);
void CryptoKey_VerifyUpdate(CryptoHashState *state, const void *data, size_t size);
CryptoError CryptoKey_SignFinal(CryptoHashState *state, CryptoKey *key, uint8 **sig,
                                size_t *sigSize);
CryptoError CryptoKey_VerifyFinal(CryptoHashState *state, CryptoKey *key, const uint8 *sig,
                                  size_t sigSize);
CryptoError CryptoKey_Sign(CryptoKey *key, const void *data, size_t size, CryptoHash *hash,
                           uint8 **sig, size_t *sigSize);
CryptoError CryptoKey_Verify(CryptoKey *key, const void *data, size_t size, CryptoHash *hash,
                             const uint8 *sig, size_t sigSize);
/* Padding 0 or 2 OAEP (SHA-1), 1 PKCS #1 v1.5. */
CryptoError CryptoKey_PublicEncrypt(CryptoKey *key, int padding, const uint8 *in, size_t size,
                                    uint8 **out, size_t *outSize);
/* *size in: the input's size; out: the bytes used (one modulus block). */
CryptoError CryptoKey_PrivateDecrypt(CryptoKey *key, int padding, const uint8 *in, size_t *size,
                                     uint8 **out, size_t *outSize);

/* AES: the AES-NI path is taken unless turned off before the first AES key
 * is set up ("crypto.noaesni", or this switch). */
void CryptoAES_DisableAESNI(void);
Bool CryptoAES_UsingAESNI(void);

/* ---- Key derivation and password wrapping ----------------------------- */

typedef struct CryptoPass2Key CryptoPass2Key;

CryptoError CryptoPass2Key_FromString(const char *name, CryptoPass2Key **pass2Key);
const char *CryptoPass2Key_ToString(CryptoPass2Key *pass2Key);
/* Without a salt (*salt NULL) 16 random bytes are made and handed back. */
CryptoError CryptoPass2Key_Compute(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int rounds,
                                   const char *password, size_t passwordSize, uint8 **salt,
                                   size_t *saltSize, uint8 **keyBytes, size_t *keySize);
CryptoError CryptoPass2Key_MakeKey(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int rounds,
                                   const char *password, size_t passwordSize, uint8 **salt,
                                   size_t *saltSize, CryptoKey **key);
/* PBKDF2 with HMAC-SHA-1 (RFC 2898); out zeroed on failure. */
CryptoError CryptoPBKDF2_HMAC_SHA1(const uint8 *password, size_t passwordSize, const uint8 *salt,
                                   size_t saltSize, int rounds, uint8 *out, size_t outSize);

/* Rounds of new wrapped data and phrase locators: the library setting
 * "crypto.pbkdf2.rounds", default 1,300,000; readers take the stored count. */
#define CRYPTO_PBKDF2_DEFAULT_ROUNDS 1300000
int Crypto_GetPBKDF2Rounds(void);
/* For tests: rounds used from now on (0 returns to the setting). */
void Crypto_SetPBKDF2Rounds(int rounds);

CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordSize, const uint8 *data,
                                    size_t size, char **text, size_t *textSize);
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordSize, const char *text,
                                      size_t size, uint8 **data, size_t *dataSize);

/* ---- Random bytes ----------------------------------------------------- */

/* On failure the buffer is zeroed. */
CryptoError CryptoRandom_GetBytes(void *buf, size_t size);
/* NULL: reseed from the host at the next use; fewer than 20 bytes: 3. */
CryptoError CryptoRandom_Seed(const void *data, size_t size);
size_t CryptoRandom_SeedSize(void);
/* Makes the library's generator OpenSSL's for the whole process. */
void CryptoRandom_InstallOpenSSLMethod(void);
Bool RandomBytesHost(void *buf, size_t size);

LMR_BASE_END_C

#endif
