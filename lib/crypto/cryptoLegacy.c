/*
 * The crypto module's uses of OpenSSL interfaces that 3.0 deprecates: the
 * portable AES path (low-level AES, which never uses AES-NI) and the
 * process-wide random method. Built with OPENSSL_SUPPRESS_DEPRECATED.
 */

#include <string.h>

#include <openssl/aes.h>
#include <openssl/rand.h>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"

/* Wraps OpenSSL calls in three independent groups. The AES functions share an opaque pointer to
   two key schedules, one per direction, which is created first and wiped when freed. The random
   method, once installed, routes OpenSSL's requests to the library's own generator. The last two
   functions read and write RSA public keys through a BIO. */
typedef struct {
   AES_KEY enc;
   AES_KEY dec;
} PortableAES;

void *
CryptoAESPortableNew(const uint8 *key, size_t size)
{
   PortableAES *p = Util_MallocOrPanic(sizeof *p);

   /* OpenSSL takes the key length in bits, so 16 bytes become 128. Lengths other than 128, 192 or
      256 bits fail and yield NULL. */
   if (AES_set_encrypt_key(key, (int)(size * 8), &p->enc) != 0 ||
       AES_set_decrypt_key(key, (int)(size * 8), &p->dec) != 0) {
      CryptoZero(p, sizeof *p);
      free(p);
      return NULL;
   }
   return p;
}

void
CryptoAESPortableFree(void *data)
{
   if (data != NULL) {
      CryptoZero(data, sizeof(PortableAES));
      free(data);
   }
}

void
CryptoAESPortableBlock(void *data, Bool encrypt, const uint8 *in, uint8 *out)
{
   PortableAES *p = data;

   AES_ecb_encrypt(in, out, encrypt ? &p->enc : &p->dec, encrypt ? AES_ENCRYPT : AES_DECRYPT);
}

/* OpenSSL updates iv in place, so consecutive calls continue the same chain. */
void
CryptoAESPortableCBC(void *data, Bool encrypt, uint8 *iv, const uint8 *in, uint8 *out,
                     size_t size)
{
   PortableAES *p = data;

   AES_cbc_encrypt(in, out, size, encrypt ? &p->enc : &p->dec, iv,
                   encrypt ? AES_ENCRYPT : AES_DECRYPT);
}

static int
RandSeed(const void *buf, int num)
{
   (void)buf;
   (void)num;
   Warning("seeding not supported\n");
   return 1;
}

static int
RandBytes(unsigned char *buf, int num)
{
   /* A negative count would turn into a huge size_t, so it is refused first. OpenSSL expects 1 for
      success and 0 for failure. */
   return num < 0 ? 0 : CryptoRandom_GetBytes(buf, (size_t)num) == CRYPTO_ERROR_SUCCESS;
}

static void
RandCleanup(void)
{
}

static int
RandAdd(const void *buf, int num, double entropy)
{
   (void)buf;
   (void)num;
   (void)entropy;
   return 1;
}

static int
RandStatus(void)
{
   return 1;
}

/* RandBytes fills both the ordinary and the pseudorandom slot. OpenSSL keeps a pointer to this
   table, so it must have static lifetime. */
static const RAND_METHOD randMethod = {RandSeed, RandBytes, RandCleanup, RandAdd, RandBytes,
                                       RandStatus};

void
CryptoRandomInstallOpenSSLMethodLegacy(void)
{
   RAND_set_rand_method(&randMethod);
}

/* ---- RSA public keys in the PKCS #1 "RSA PUBLIC KEY" form ---------------- */

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

EVP_PKEY *
CryptoRSAReadPublicPem(BIO *bio)
{
   RSA *rsa = PEM_read_bio_RSAPublicKey(bio, NULL, NULL, NULL);
   EVP_PKEY *pkey;

   if (rsa == NULL) {
      return NULL;
   }
   pkey = EVP_PKEY_new();
   if (pkey == NULL || EVP_PKEY_set1_RSA(pkey, rsa) != 1) {
      EVP_PKEY_free(pkey);
      pkey = NULL;
   }
   /* EVP_PKEY_set1_RSA takes its own reference, so the local one is dropped on success and failure
      alike. */
   RSA_free(rsa);
   return pkey;
}

int
CryptoRSAWritePublicPem(BIO *bio, EVP_PKEY *pkey)
{
   /* This pointer is borrowed and must not be freed. It is NULL for a key that is not RSA, which
      makes the function return 0. */
   const RSA *rsa = EVP_PKEY_get0_RSA(pkey);

   return rsa != NULL && PEM_write_bio_RSAPublicKey(bio, rsa) == 1;
}
