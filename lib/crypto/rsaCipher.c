/*
 * The RSA back-end over OpenSSL 3's EVP_PKEY. Key bytes stay in the forms
 * stored texts hold: a private key as unencrypted PKCS #8 "PRIVATE KEY", a
 * public key as PKCS #1 "RSA PUBLIC KEY". Import also takes PKCS #1 and
 * encrypted PKCS #8 private keys. A password-protected export is PKCS #8
 * under AES-128-CBC with the library's PBKDF2 rounds. Private-key PEM is
 * written to secure memory and wiped.
 *
 * Padding selectors: 0 and 2 OAEP (SHA-1), 1 PKCS #1 v1.5. Signatures
 * carry the DigestInfo of the hash (SHA-1 or SHA-256).
 */

#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "ssl/ssl.h"

#define RSA_OP "CryptoRSA_Import"

/* A key's back-end data: the key, and its verification contexts (SHA-1,
 * SHA-256), made at the first verification and used under the lock. */
typedef struct RSAData {
   /* Owned by this struct. Callers that get it through CryptoRSAGetBackendHandle borrow it and
      must not free it. */
   EVP_PKEY *pkey;
   pthread_mutex_t lock;
   /* Slot 0 is SHA-1 and slot 1 is SHA-256. NULL until CryptoRSAVerifyDigest first needs the slot. */
   EVP_PKEY_CTX *verify[2];
} RSAData;

/* Dereferences backend, so the key must have been set up by CryptoRSAInitKey. */
#define PKEY(key) (((RSAData *)(key)->backend)->pkey)

/* The written text of a memory BIO as a new NUL-terminated copy. */
static CryptoError
TakeText(BIO *bio, char **text, size_t *size)
{
   char *data = NULL;
   long n = BIO_get_mem_data(bio, &data);

   if (n <= 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *text = Crypto_Malloc((size_t)n + 1);
   memcpy(*text, data, (size_t)n);
   (*text)[n] = '\0';
   *size = (size_t)n;
   return CRYPTO_ERROR_SUCCESS;
}

static int
PassCallback(char *buf, int size, int rwflag, void *u)
{
   /* A missing password becomes the empty one. Passing this callback also keeps OpenSSL from using
      its default one, which would prompt on the terminal. */
   const char *pass = u ? u : "";
   int n = (int)strlen(pass);

   (void)rwflag;
   /* A password that does not fit is refused instead of cut, because a cut one would decrypt with
      the wrong key. */
   if (n > size) {
      return -1;
   }
   memcpy(buf, pass, (size_t)n);
   return n;
}

static EVP_PKEY *
ReadPrivate(const uint8 *bytes, size_t size, const char *password)
{
   /* The BIO reads the caller's bytes in place, so they must stay valid until it is freed. */
   BIO *bio = BIO_new_mem_buf(bytes, (int)size);
   EVP_PKEY *pkey = NULL;

   if (bio != NULL) {
      pkey = PEM_read_bio_PrivateKey(bio, NULL, PassCallback, (void *)password);
      BIO_free(bio);
   }
   /* The PEM reader accepts other key types too, such as EC, and the rest of the back-end works on
      RSA keys. */
   if (pkey != NULL && EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
      EVP_PKEY_free(pkey);
      pkey = NULL;
   }
   /* Failing here is normal for a public key, which callers try next, so the errors are dropped
      and cannot be mistaken for a later failure. */
   ERR_clear_error();
   return pkey;
}

static EVP_PKEY *
ReadPublic(const uint8 *bytes, size_t size)
{
   BIO *bio = BIO_new_mem_buf(bytes, (int)size);
   EVP_PKEY *pkey = NULL;

   if (bio != NULL) {
      pkey = CryptoRSAReadPublicPem(bio);
      BIO_free(bio);
   }
   return pkey;
}

/* Unencrypted PKCS #8, or under the password with the library's rounds. */
static CryptoError
WritePrivate(EVP_PKEY *pkey, const char *password, char **text, size_t *size)
{
   BIO *bio = BIO_new(BIO_s_secmem());
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (bio == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (password == NULL) {
      if (PEM_write_bio_PKCS8PrivateKey(bio, pkey, NULL, NULL, 0, NULL, NULL) == 1) {
         err = TakeText(bio, text, size);
      }
   } else {
      PKCS8_PRIV_KEY_INFO *p8inf = EVP_PKEY2PKCS8(pkey);
      /* The -1 selects PBES2 with the given cipher, and the NULL salt makes OpenSSL generate a
         random one, so two exports of the same key differ. */
      X509_SIG *p8 = p8inf ? PKCS8_encrypt_ex(-1, EVP_aes_128_cbc(), password,
                                              (int)strlen(password), NULL, 0,
                                              Crypto_GetPBKDF2Rounds(), p8inf, NULL, NULL)
                           : NULL;
      if (p8 != NULL && PEM_write_bio_PKCS8(bio, p8) == 1) {
         err = TakeText(bio, text, size);
      }
      /* Both free calls accept NULL, so this covers a failure at either step above. */
      X509_SIG_free(p8);
      PKCS8_PRIV_KEY_INFO_free(p8inf);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%lx\n", "CryptoRSA_Export",
          ERR_get_error());
   }
   BIO_free(bio);
   return err;
}

static CryptoError
WritePublic(EVP_PKEY *pkey, char **text, size_t *size)
{
   BIO *bio = BIO_new(BIO_s_mem());
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (bio == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (CryptoRSAWritePublicPem(bio, pkey)) {
      err = TakeText(bio, text, size);
   }
   BIO_free(bio);
   return err;
}

CryptoError
CryptoRSAInitKey(CryptoKey *key)
{
   EVP_PKEY *pkey;

   SSL_Init(NULL, NULL, NULL);
   /* There is no password here: the bytes are expected in the unencrypted form that
      CryptoRSAGenerate and CryptoRSA_Import produce. */
   pkey = ReadPrivate(key->bytes, key->size, NULL);
   key->hasPrivateKey = pkey != NULL;
   if (pkey == NULL) {
      pkey = ReadPublic(key->bytes, key->size);
   }
   if (pkey == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   {
      RSAData *d = Util_CallocOrPanic(1, sizeof *d);
      d->pkey = pkey;
      pthread_mutex_init(&d->lock, NULL);
      key->backend = d;
   }
   return CRYPTO_ERROR_SUCCESS;
}

static int
CipherBits(CryptoCipher *cipher)
{
   /* Skips the four characters of "RSA-", so "RSA-2048" gives 2048. */
   return atoi(cipher->name + 4);  /* "RSA-2048" */
}

CryptoError
CryptoRSAGenerate(CryptoCipher *cipher, uint8 **bytes, size_t *size)
{
   EVP_PKEY *pkey;
   CryptoError err;
   char *text = NULL;

   SSL_Init(NULL, NULL, NULL);
   *bytes = NULL;
   *size = 0;
   pkey = EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)CipherBits(cipher));
   if (pkey == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* Generated keys get the same unencrypted PKCS #8 text that CryptoRSAInitKey reads back. On
      failure text stays NULL, and so does *bytes. */
   err = WritePrivate(pkey, NULL, &text, size);
   EVP_PKEY_free(pkey);
   *bytes = (uint8 *)text;
   return err;
}

CryptoError
CryptoRSAGetPublicKeyData(CryptoKey *key, uint8 **bytes, size_t *size)
{
   char *text = NULL;
   CryptoError err = WritePublic(PKEY(key), &text, size);

   *bytes = (uint8 *)text;
   return err;
}

void
CryptoRSAFreeKeyData(CryptoKey *key)
{
   RSAData *d = key->backend;

   /* A key whose set-up failed has no back-end data. Clearing backend below also makes a second
      call harmless. */
   if (d == NULL) {
      return;
   }
   EVP_PKEY_CTX_free(d->verify[0]);
   EVP_PKEY_CTX_free(d->verify[1]);
   EVP_PKEY_free(d->pkey);
   pthread_mutex_destroy(&d->lock);
   free(d);
   key->backend = NULL;
}

CryptoError
CryptoRSAGetBackendHandle(CryptoKey *key, void **handle)
{
   *handle = key->backend ? PKEY(key) : NULL;
   return *handle ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

static EVP_PKEY_CTX *
PaddedContext(EVP_PKEY *pkey, int padding, Bool encrypt, size_t *overhead)
{
   EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(NULL, pkey, NULL);
   /* Only selector 1 means PKCS #1 v1.5; any other value gets OAEP. */
   int code = padding == 1 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;

   *overhead = padding == 1 ? 11 : 41;
   if (ctx == NULL ||
       (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) != 1 ||
       EVP_PKEY_CTX_set_rsa_padding(ctx, code) != 1 ||
       (code == RSA_PKCS1_OAEP_PADDING &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1))) {
      EVP_PKEY_CTX_free(ctx);
      return NULL;
   }
   return ctx;
}

CryptoError
CryptoRSAPublicEncrypt(CryptoKey *key, int padding, const uint8 *in, size_t size, uint8 **out,
                       size_t *outSize)
{
   size_t modulus = (size_t)EVP_PKEY_get_size(PKEY(key));
   size_t overhead, n = modulus;
   EVP_PKEY_CTX *ctx = PaddedContext(PKEY(key), padding, TRUE, &overhead);
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (ctx == NULL) {
      return err;
   }
   if (size >= modulus - overhead) {
      EVP_PKEY_CTX_free(ctx);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   *out = Crypto_Malloc(modulus);
   /* n goes in as the room in *out and comes back as the length written. An RSA ciphertext is as
      long as the modulus, so another length counts as a failure. */
   if (EVP_PKEY_encrypt(ctx, *out, &n, in, size) == 1 && n == modulus) {
      *outSize = n;
      err = CRYPTO_ERROR_SUCCESS;
   } else {
      Crypto_Free(*out, modulus);
      *out = NULL;
   }
   EVP_PKEY_CTX_free(ctx);
   return err;
}

CryptoError
CryptoRSAPrivateDecrypt(CryptoKey *key, int padding, const uint8 *in, size_t *size, uint8 **out,
                        size_t *outSize)
{
   size_t modulus = (size_t)EVP_PKEY_get_size(PKEY(key));
   size_t overhead, n = modulus;
   EVP_PKEY_CTX *ctx;
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (!key->hasPrivateKey) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* *size is in and out: at least one modulus of input must be present, and on return it tells
      how much of it was used. With a 2048-bit key and 300 bytes given, the first 256 are decrypted
      and *size becomes 256. */
   if (*size < modulus) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   ctx = PaddedContext(PKEY(key), padding, FALSE, &overhead);
   if (ctx == NULL) {
      return err;
   }
   *size = modulus;
   *out = Crypto_Malloc(modulus);
   /* A plaintext is shorter than the modulus because the padding takes room. */
   if (EVP_PKEY_decrypt(ctx, *out, &n, in, modulus) == 1 && n < modulus) {
      *outSize = n;
      err = CRYPTO_ERROR_SUCCESS;
   } else {
      Crypto_Free(*out, modulus);
      *out = NULL;
   }
   ERR_clear_error();
   EVP_PKEY_CTX_free(ctx);
   return err;
}

static const EVP_MD *
HashMd(CryptoHash *hash)
{
   /* Compares names, so the hash must spell itself exactly this way. A hash with no match gives
      NULL, which callers report as an invalid operation. */
   if (strcmp(CryptoHash_ToString(hash), "SHA-1") == 0) {
      return EVP_sha1();  /* NID 64 */
   }
   if (strcmp(CryptoHash_ToString(hash), "SHA-256") == 0) {
      return EVP_sha256();  /* NID 672 */
   }
   return NULL;
}

static EVP_PKEY_CTX *
SignContext(EVP_PKEY *pkey, const EVP_MD *md, Bool sign)
{
   EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(NULL, pkey, NULL);

   if (ctx == NULL || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
       EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
       EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
      EVP_PKEY_CTX_free(ctx);
      return NULL;
   }
   return ctx;
}

CryptoError
CryptoRSASignDigest(CryptoKey *key, CryptoHash *hash, const uint8 *digest, size_t digestSize,
                    uint8 **sig, size_t *sigSize)
{
   const EVP_MD *md = HashMd(hash);
   size_t modulus = (size_t)EVP_PKEY_get_size(PKEY(key)), n = modulus;
   EVP_PKEY_CTX *ctx;
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (md == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   ctx = SignContext(PKEY(key), md, TRUE);
   if (ctx == NULL) {
      return err;
   }
   *sig = Crypto_Malloc(modulus);
   /* The caller passes a finished digest, not the message; nothing is hashed here. */
   if (EVP_PKEY_sign(ctx, *sig, &n, digest, digestSize) == 1) {
      *sigSize = n;
      err = CRYPTO_ERROR_SUCCESS;
   } else {
      Crypto_Free(*sig, modulus);
      *sig = NULL;
   }
   EVP_PKEY_CTX_free(ctx);
   return err;
}

CryptoError
CryptoRSAVerifyDigest(CryptoKey *key, CryptoHash *hash, const uint8 *digest, size_t digestSize,
                      const uint8 *sig, size_t sigSize)
{
   const EVP_MD *md = HashMd(hash);
   EVP_PKEY_CTX *ctx;
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;

   if (md == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (sigSize > INT_MAX) {
      return err;
   }
   {
      RSAData *d = key->backend;
      /* EVP_sha1() returns the same static object on each call, so comparing pointers is enough.
         HashMd returns one of two digests, so the other case is SHA-256. */
      int slot = md == EVP_sha1() ? 0 : 1;
      /* A context holds state while it verifies, so threads that share the key must take turns.
         The lock also keeps two first calls from both creating the slot. */
      pthread_mutex_lock(&d->lock);
      /* A context that could not be made leaves the slot NULL, so the next call tries again. */
      if (d->verify[slot] == NULL) {
         d->verify[slot] = SignContext(d->pkey, md, FALSE);
      }
      ctx = d->verify[slot];
      if (ctx != NULL && EVP_PKEY_verify(ctx, sig, sigSize, digest, digestSize) == 1) {
         err = CRYPTO_ERROR_SUCCESS;
      }
      pthread_mutex_unlock(&d->lock);
   }
   /* A signature that does not match leaves errors in the thread's OpenSSL queue; they are cleared
      so that later calls do not report them. */
   ERR_clear_error();
   return err;
}

CryptoError
CryptoRSA_Import(const char *text, size_t size, const char *password, CryptoKey **key)
{
   EVP_PKEY *pkey;
   Bool priv = TRUE;
   char *encoded = NULL;
   size_t encodedSize = 0;
   CryptoCipher *cipher;
   CryptoError err;
   char name[16];
   int bits;

   SSL_Init(NULL, NULL, NULL);
   *key = NULL;
   /* The password matters only for encrypted private keys. A wrong one makes this read fail, and
      the public read that follows then fails as well. */
   pkey = ReadPrivate((const uint8 *)text, size, password);
   if (pkey == NULL) {
      priv = FALSE;
      pkey = ReadPublic((const uint8 *)text, size);
   }
   if (pkey == NULL) {
      Log("%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%lx\n", RSA_OP,
          ERR_get_error());
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* Rewrites the key in its stored form, so PKCS #1 or encrypted input ends up as unencrypted
      PKCS #8. */
   err = priv ? WritePrivate(pkey, NULL, &encoded, &encodedSize)
              : WritePublic(pkey, &encoded, &encodedSize);
   /* Works from whole modulus bytes: 256 bytes give 2048. The value picks the cipher name below
      and is read before the key is freed. */
   bits = EVP_PKEY_get_size(pkey) * 8;
   EVP_PKEY_free(pkey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (bits != 512 && bits != 1024 && bits != 2048 && bits != 4096) {
      Log("%s: bit number not supported.\n", RSA_OP);
      Crypto_Free(encoded, encodedSize);
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   snprintf(name, sizeof name, "RSA-%d", bits);
   if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoCipher_FromString failed.\n", RSA_OP);
      /* The cause is logged, and callers see one general error for both failures. */
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else if (CryptoKey_Create(cipher, (const uint8 *)encoded, encodedSize, key) !=
              CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoKey_Create failed.\n", RSA_OP);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* The new key was built from these bytes, and the temporary text is released on success and
      failure alike. */
   Crypto_Free(encoded, encodedSize);
   return err;
}

CryptoError
CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *size)
{
   SSL_Init(NULL, NULL, NULL);
   /* The password is used only for a private key; a public key is exported in plain form whatever
      was passed. */
   if (key->hasPrivateKey) {
      return WritePrivate(PKEY(key), password, text, size);
   }
   return WritePublic(PKEY(key), text, size);
}
