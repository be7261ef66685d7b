/*
 * The AES back-end. The choice between the AES-NI path and the portable
 * path is made once, at the first AES key set-up: AES-NI when the setting
 * "crypto.noaesni" is false, the processor is Intel's, the switch was not
 * turned off (CryptoAES_DisableAESNI) and CPUID leaf 1 reports AES-NI (ECX
 * bit 25). The AES-NI path is OpenSSL's EVP (ECB and CBC without padding),
 * where OpenSSL uses the instructions itself; the portable path is
 * OpenSSL's low-level AES (cryptoLegacy.c).
 *
 * EVP contexts hold state while they run, and a key may be shared between
 * threads: each key's contexts are used under the key's own lock.
 */

#include <cpuid.h>
#include <pthread.h>
#include <string.h>

#include <openssl/evp.h>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "pref/pref.h"
#include "ssl/ssl.h"

typedef struct {
   Bool evp;
   EVP_CIPHER_CTX *ecbEnc, *ecbDec, *cbcEnc, *cbcDec;
   pthread_mutex_t lock;
   void *portable;
} AESData;

static pthread_once_t decisionOnce = PTHREAD_ONCE_INIT;
static Bool aesniSwitchOff;
static Bool useAESNI;
static int forcedPath;  /* 0 the rule, 1 EVP, 2 portable */

void
CryptoAES_DisableAESNI(void)
{
   aesniSwitchOff = TRUE;
}

void
CryptoAESForcePath(int path)
{
   forcedPath = path;
}

static void
DecideAESNI(void)
{
   CpuidInfo info;
   unsigned a, b, c, d;

   useAESNI = !Preference_GetBool(FALSE, "crypto.noaesni") && Hostinfo_GetCpuid(&info) &&
              info.vendor == CPUID_VENDOR_INTEL && !aesniSwitchOff &&
              __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25)) != 0;
}

Bool
CryptoAES_UsingAESNI(void)
{
   pthread_once(&decisionOnce, DecideAESNI);
   return useAESNI;
}

static const EVP_CIPHER *
EvpCipher(size_t size, Bool cbc)
{
   switch (size) {
   case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
   case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
   default:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
   }
}

static EVP_CIPHER_CTX *
EvpTemplate(const uint8 *key, size_t size, Bool cbc, int enc)
{
   static const uint8 zeroIv[16];
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();

   if (ctx == NULL || EVP_CipherInit_ex(ctx, EvpCipher(size, cbc), NULL, key,
                                        cbc ? zeroIv : NULL, enc) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return NULL;
   }
   return ctx;
}

void
CryptoAESFreeKeyData(CryptoKey *key)
{
   AESData *d = key->backend;

   if (d == NULL) {
      return;
   }
   EVP_CIPHER_CTX_free(d->ecbEnc);  /* OpenSSL wipes the schedules */
   EVP_CIPHER_CTX_free(d->ecbDec);
   EVP_CIPHER_CTX_free(d->cbcEnc);
   EVP_CIPHER_CTX_free(d->cbcDec);
   CryptoAESPortableFree(d->portable);
   pthread_mutex_destroy(&d->lock);
   CryptoZero(d, sizeof *d);
   free(d);
   key->backend = NULL;
}

CryptoError
CryptoAESInitKey(CryptoKey *key)
{
   AESData *d;

   if (key->size != key->cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->size * 8),
          (unsigned)(key->cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   SSL_Init(NULL, NULL, NULL);
   d = Util_CallocOrPanic(1, sizeof *d);
   pthread_mutex_init(&d->lock, NULL);
   key->backend = d;
   d->evp = forcedPath == 1 || (forcedPath == 0 && CryptoAES_UsingAESNI());
   if (d->evp) {
      d->ecbEnc = EvpTemplate(key->bytes, key->size, FALSE, 1);
      d->ecbDec = EvpTemplate(key->bytes, key->size, FALSE, 0);
      d->cbcEnc = EvpTemplate(key->bytes, key->size, TRUE, 1);
      d->cbcDec = EvpTemplate(key->bytes, key->size, TRUE, 0);
      if (!d->ecbEnc || !d->ecbDec || !d->cbcEnc || !d->cbcDec) {
         CryptoAESFreeKeyData(key);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   } else {
      d->portable = CryptoAESPortableNew(key->bytes, key->size);
      if (d->portable == NULL) {
         CryptoAESFreeKeyData(key);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoAESGenerate(CryptoCipher *cipher, uint8 **bytes, size_t *size)
{
   CryptoError err;

   *size = cipher->keySize;
   *bytes = Crypto_Malloc(*size);
   err = CryptoRandom_GetBytes(*bytes, *size);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(*bytes, *size);
      *bytes = NULL;
      *size = 0;
   }
   return err;
}

/* One run of a key's context, under the key's lock; a CBC run starts at iv. */
static CryptoError
EvpRun(AESData *d, EVP_CIPHER_CTX *ctx, const uint8 *iv, const uint8 *in, uint8 *out, size_t size)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   int n;

   pthread_mutex_lock(&d->lock);
   if (iv != NULL && EVP_CipherInit_ex(ctx, NULL, NULL, NULL, iv, -1) != 1) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   while (size > 0 && err == CRYPTO_ERROR_SUCCESS) {
      size_t chunk = size > (1u << 30) ? (1u << 30) : size;
      if (EVP_CipherUpdate(ctx, out, &n, in, (int)chunk) != 1 || (size_t)n != chunk) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
      in += chunk;
      out += chunk;
      size -= chunk;
   }
   pthread_mutex_unlock(&d->lock);
   return err;
}

CryptoError
CryptoAESEncryptBlock(CryptoKey *key, const uint8 *in, uint8 *out)
{
   AESData *d = key->backend;

   if (d->evp) {
      return EvpRun(d, d->ecbEnc, NULL, in, out, 16);
   }
   CryptoAESPortableBlock(d->portable, TRUE, in, out);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoAESDecryptBlock(CryptoKey *key, const uint8 *in, uint8 *out)
{
   AESData *d = key->backend;

   if (d->evp) {
      return EvpRun(d, d->ecbDec, NULL, in, out, 16);
   }
   CryptoAESPortableBlock(d->portable, FALSE, in, out);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoAESCBCEncrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out, size_t blocks)
{
   AESData *d = key->backend;
   CryptoError err;

   if (!d->evp) {
      CryptoAESPortableCBC(d->portable, TRUE, iv, in, out, blocks * 16);
      return CRYPTO_ERROR_SUCCESS;
   }
   err = EvpRun(d, d->cbcEnc, iv, in, out, blocks * 16);
   if (err == CRYPTO_ERROR_SUCCESS && blocks > 0) {
      memcpy(iv, out + (blocks - 1) * 16, 16);
   }
   return err;
}

CryptoError
CryptoAESCBCDecrypt(CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out, size_t blocks)
{
   AESData *d = key->backend;
   uint8 last[16];
   CryptoError err;

   if (!d->evp) {
      CryptoAESPortableCBC(d->portable, FALSE, iv, in, out, blocks * 16);
      return CRYPTO_ERROR_SUCCESS;
   }
   if (blocks == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   memcpy(last, in + (blocks - 1) * 16, 16);  /* in may be out */
   err = EvpRun(d, d->cbcDec, iv, in, out, blocks * 16);
   if (err == CRYPTO_ERROR_SUCCESS) {
      memcpy(iv, last, 16);
   }
   return err;
}
