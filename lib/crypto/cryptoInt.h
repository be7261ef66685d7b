/* Internals of the crypto module shared between its files. */
#ifndef LMR_CRYPTO_CRYPTOINT_H
#define LMR_CRYPTO_CRYPTOINT_H

#ifndef __cplusplus
#include <stdatomic.h>
#endif

#include "crypto/crypto.h"

LMR_BASE_BEGIN_C

#define CRYPTO_MAX_HASH_BLOCK 64
#define CRYPTO_MAX_HASH_OUTPUT 32
#define CRYPTO_MAX_HASH_STATE 104

struct CryptoHash {
   const char *name;
   size_t blockSize;
   size_t outputSize;
   size_t stateSize;
   void (*start)(void *state);
   void (*process)(void *state, const uint8 *data, size_t size);
   void (*finish)(void *state, uint8 *out);
};

struct CryptoHashState {
   CryptoHash *hash;
   uint8 state[CRYPTO_MAX_HASH_STATE] __attribute__((aligned(8)));
};

struct CryptoKeyedHash {
   const char *name;
   size_t outputSize;
   CryptoHash *hash;
};

struct CryptoKeyedHashState {
   CryptoKeyedHash *keyedHash;
   CryptoHashState inner;
   /* The key block, xor 0x36 while the inner hash runs, then xor 0x5c,
    * followed by the inner digest. */
   uint8 buf[CRYPTO_MAX_HASH_BLOCK + CRYPTO_MAX_HASH_OUTPUT];
};

extern CryptoHash cryptoHashSHA1;
extern CryptoHash cryptoHashSHA256;

/* One SHA-1 compression of a 64-byte block into five chaining words. */
void CryptoSHA1Compress(uint32 h[5], const uint8 block[64]);

void CryptoHashStateInit(CryptoHashState *state, CryptoHash *hash);
CryptoError CryptoKeyedHashStateInit(CryptoKeyedHashState *state, CryptoKeyedHash *keyedHash,
                                     const uint8 *key, size_t keySize);
void CryptoKeyedHashStateFinishInto(CryptoKeyedHashState *state, uint8 *out);

/* Wipes memory the compiler may not skip. */
void CryptoZero(void *buf, size_t size);

typedef struct CryptoCipherOps CryptoCipherOps;

struct CryptoCipher {
   const char *name;
   CryptoCipherType type;
   size_t blockSize;
   size_t keySize;
   CryptoError (*initKey)(CryptoKey *key);
   CryptoError (*generateKeyData)(CryptoCipher *cipher, uint8 **bytes, size_t *size);
   CryptoError (*getPublicKeyData)(CryptoKey *key, uint8 **bytes, size_t *size);
   void (*freeKeyData)(CryptoKey *key);
   CryptoError (*encryptBlock)(CryptoKey *key, const uint8 *in, uint8 *out);
   CryptoError (*decryptBlock)(CryptoKey *key, const uint8 *in, uint8 *out);
   CryptoError (*publicEncrypt)(CryptoKey *key, int padding, const uint8 *in, size_t size,
                                uint8 **out, size_t *outSize);
   CryptoError (*privateDecrypt)(CryptoKey *key, int padding, const uint8 *in, size_t *size,
                                 uint8 **out, size_t *outSize);
   CryptoError (*signDigest)(CryptoKey *key, CryptoHash *hash, const uint8 *digest,
                             size_t digestSize, uint8 **sig, size_t *sigSize);
   CryptoError (*verifyDigest)(CryptoKey *key, CryptoHash *hash, const uint8 *digest,
                               size_t digestSize, const uint8 *sig, size_t sigSize);
   CryptoError (*importText)(const char *text, size_t size, const char *password,
                             CryptoKey **key);
   CryptoError (*exportText)(CryptoKey *key, const char *password, char **text, size_t *size);
   CryptoError (*getBackendHandle)(CryptoKey *key, void **handle);
   CryptoError (*cbcEncrypt)(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                             size_t blocks);
   CryptoError (*cbcDecrypt)(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                             size_t blocks);
};

#ifndef __cplusplus
struct CryptoKey {
   atomic_int refCount;
   CryptoCipher *cipher;
   uint8 *bytes;
   size_t size;
   void *backend;
   Bool hasPrivateKey;
};
#endif

/* The AES back-end's operations (AES-NI through EVP, or portable). */
CryptoError CryptoAESInitKey(CryptoKey *key);
CryptoError CryptoAESGenerate(CryptoCipher *cipher, uint8 **bytes, size_t *size);
void CryptoAESFreeKeyData(CryptoKey *key);
CryptoError CryptoAESEncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAESDecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAESCBCEncrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                size_t blocks);
CryptoError CryptoAESCBCDecrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                                size_t blocks);

/* The portable AES path (OpenSSL's low-level AES, no AES-NI). */
void *CryptoAESPortableNew(const uint8 *key, size_t size);
void CryptoAESPortableFree(void *data);
void CryptoAESPortableBlock(void *data, Bool encrypt, const uint8 *in, uint8 *out);
void CryptoAESPortableCBC(void *data, Bool encrypt, uint8 *iv, const uint8 *in, uint8 *out,
                          size_t size);
void CryptoRandomInstallOpenSSLMethodLegacy(void);
/* RSA public keys in PKCS #1 form (OpenSSL's RSA PEM calls). */
struct bio_st;
struct evp_pkey_st;
struct evp_pkey_st *CryptoRSAReadPublicPem(struct bio_st *bio);
int CryptoRSAWritePublicPem(struct bio_st *bio, struct evp_pkey_st *pkey);
/* The RSA back-end's operations. */
CryptoError CryptoRSAInitKey(CryptoKey *key);
CryptoError CryptoRSAGenerate(CryptoCipher *cipher, uint8 **bytes, size_t *size);
CryptoError CryptoRSAGetPublicKeyData(CryptoKey *key, uint8 **bytes, size_t *size);
void CryptoRSAFreeKeyData(CryptoKey *key);
CryptoError CryptoRSAPublicEncrypt(CryptoKey *key, int padding, const uint8 *in, size_t size,
                                   uint8 **out, size_t *outSize);
CryptoError CryptoRSAPrivateDecrypt(CryptoKey *key, int padding, const uint8 *in, size_t *size,
                                    uint8 **out, size_t *outSize);
CryptoError CryptoRSASignDigest(CryptoKey *key, CryptoHash *hash, const uint8 *digest,
                                size_t digestSize, uint8 **sig, size_t *sigSize);
CryptoError CryptoRSAVerifyDigest(CryptoKey *key, CryptoHash *hash, const uint8 *digest,
                                  size_t digestSize, const uint8 *sig, size_t sigSize);
CryptoError CryptoRSA_Import(const char *text, size_t size, const char *password,
                             CryptoKey **key);
CryptoError CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *size);
CryptoError CryptoRSAGetBackendHandle(CryptoKey *key, void **handle);
/* For tests and benchmarks: 1 the EVP path, 2 the portable path for keys
 * set up from now on, 0 the rule. */
void CryptoAESForcePath(int path);
/* For tests and benchmarks: SHA-1 and SHA-256 blocks by 1 the SHA
 * extensions where the processor has them, 2 portable C, 0 the rule (the
 * extensions where present). */
void CryptoHashForcePath(int path);
Bool CryptoHashUsingSHAExtensions(void);

LMR_BASE_END_C

#endif
