/*
 * Diffie-Hellman parameters offered to peers that ask for DHE: the two
 * parameter files of the set-up, read at most once per set-up, and the
 * built-in groups. OpenSSL 3 keeps the DH callback and DH objects only as
 * deprecated interfaces, so they live in this one file.
 *
 * Nothing below 2048 bits is offered: requests up to 2048 bits get the
 * 2048-bit group, larger ones the 4096-bit group, and a parameter file with
 * a shorter prime is refused.
 */

#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <stdlib.h>

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "log/log.h"
#include "ssl/sslInt.h"

#define SSL_DH_MIN_BITS 2048

static DH *sslDH512Cache;
static DH *sslDH1024Cache;
static Bool sslDH512Tried;
static Bool sslDH1024Tried;
static DH *sslBuiltinDH2048;
static DH *sslBuiltinDH4096;

/* Installs dh in *cache unless another thread was first; returns the cache. */
static DH *
SSLInstallDH(DH **cache, DH *dh)
{
   DH *expected = NULL;

   if (!__atomic_compare_exchange_n(cache, &expected, dh, FALSE, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      DH_free(dh);
   }
   return __atomic_load_n(cache, __ATOMIC_ACQUIRE);
}

static DH *
SSLLoadDHParamFile(DH **cache, Bool *tried, const char *path)
{
   if (!*tried) {
      BIO *bio = SSLBIONewFile(path, "r");

      if (bio == NULL) {
         Warning("Error opening DH parameter file \"%s\".\n", path != NULL ? path : "");
         ERR_clear_error();
      } else {
         DH *dh = PEM_read_bio_DHparams(bio, NULL, NULL, NULL);
         const BIGNUM *p = NULL;

         BIO_free(bio);
         if (dh != NULL) {
            DH_get0_pqg(dh, &p, NULL, NULL);
         }
         if (dh == NULL || p == NULL || BN_num_bits(p) < SSL_DH_MIN_BITS) {
            Warning("Error reading DH parameter file \"%s\".\n", path);
            DH_free(dh);
            ERR_clear_error();
         } else {
            SSLInstallDH(cache, dh);
         }
      }
      *tried = TRUE;
   }
   return *cache;
}

DH *
SSLContextDHCallback(SSL *ssl, int isExport, int keyLength)
{
   const char **dh512;
   const char **dh1024;
   DH *dh;

   (void)ssl;
   (void)isExport;
   SSL_SetStateLock(TRUE);
   SSLDHFileNames(&dh512, &dh1024);
   if (keyLength > 512) {
      dh = SSLLoadDHParamFile(&sslDH1024Cache, &sslDH1024Tried, *dh1024);
   } else {
      dh = SSLLoadDHParamFile(&sslDH512Cache, &sslDH512Tried, *dh512);
   }
   SSL_SetStateLock(FALSE);
   return dh;
}

static DH *
SSLBuiltinDH(DH **cache, BIGNUM *(*prime)(BIGNUM *))
{
   if (__atomic_load_n(cache, __ATOMIC_ACQUIRE) == NULL) {
      DH *dh = DH_new();
      BIGNUM *p = prime(NULL);
      BIGNUM *g = BN_new();

      if (dh == NULL || p == NULL || g == NULL || !BN_set_word(g, 2) ||
          !DH_set0_pqg(dh, p, NULL, g)) {
         DH_free(dh);
         BN_free(p);
         BN_free(g);
         return NULL;
      }
      SSLInstallDH(cache, dh);
   }
   return __atomic_load_n(cache, __ATOMIC_ACQUIRE);
}

DH *
SSLTmpDHCallback(SSL *ssl, int isExport, int keyLength)
{
   DH *dh = SSLContextDHCallback(ssl, isExport, keyLength);

   if (dh != NULL) {
      return dh;
   }
   ERR_clear_error();
   SSL_SetStateLock(TRUE);
   /* The MODP groups of RFC 3526, generator 2. */
   if (keyLength <= SSL_DH_MIN_BITS) {
      dh = SSLBuiltinDH(&sslBuiltinDH2048, BN_get_rfc3526_prime_2048);
   } else {
      dh = SSLBuiltinDH(&sslBuiltinDH4096, BN_get_rfc3526_prime_4096);
   }
   SSL_SetStateLock(FALSE);
   return dh;
}

void
SSL_SetTmpDHCallback(SSL *ssl)
{
   SSL_set_tmp_dh_callback(ssl, SSLTmpDHCallback);
}

void
SSLInstallContextDHCallback(SSL_CTX *ctx)
{
   SSL_CTX_set_tmp_dh_callback(ctx, SSLContextDHCallback);
}

/* At SSL_Exit: the file caches and their tried flags, the built-in groups. */
void
SSLFreeDHCaches(void)
{
   DH_free(sslDH512Cache);
   DH_free(sslDH1024Cache);
   DH_free(sslBuiltinDH2048);
   DH_free(sslBuiltinDH4096);
   sslDH512Cache = sslDH1024Cache = sslBuiltinDH2048 = sslBuiltinDH4096 = NULL;
   sslDH512Tried = sslDH1024Tried = FALSE;
}
