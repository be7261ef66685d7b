/*
 * Process-wide state of the SSL layer: one-time set-up and teardown, the
 * default context with its fixed protocol options and ciphers, the names of
 * the default certificate, key and Diffie-Hellman files, and the loading of
 * certificates into a context.
 *
 * OpenSSL 3 locks for itself, so no lock array or thread callbacks are
 * installed; its start-up is one OPENSSL_init_ssl with the same flags as the
 * service API library's, and OpenSSL is never cleaned up (other components
 * of the process keep using it).
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "id/id.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "ssl/sslInt.h"
#include "ulock/ulock.h"

#ifndef LMR_SSL_LIBDIR
/* A build may set this on the command line. SSL_Init falls back on it when it gets neither a
   folder function nor a folder name. */
#define LMR_SSL_LIBDIR "/usr/local/lib/Corvane Valtor"
#endif
#ifndef LMR_SSL_CONFDIR
/* Must stay a string literal, because the file names below are formed by joining adjacent
   literals: "/etc/x" would give "/etc/x/dh512.pem". */
#define LMR_SSL_CONFDIR "/etc/Corvane Valtor/ssl"
#endif

#define SSL_DEFAULT_CERT_FILE LMR_SSL_CONFDIR "/lumora-fennix.crt"
#define SSL_DEFAULT_KEY_FILE LMR_SSL_CONFDIR "/lumora-fennix.key"
#define SSL_DEFAULT_DH512_FILE LMR_SSL_CONFDIR "/dh512.pem"
#define SSL_DEFAULT_DH1024_FILE LMR_SSL_CONFDIR "/dh1024.pem"

/* TLS 1.2 keeps AES-GCM with forward secrecy; TLS 1.3 its two AES suites. */
#define SSL_DEFAULT_CIPHERS "ECDHE+AESGCM"
#define SSL_DEFAULT_CIPHERSUITES "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"

#define SSL_STATE_LOCK_RANK 0xf0007085u

/* Made on first use by SSLStateLock; NULL again after SSL_Exit. */
static ULockRecLock *sslStateLock;
/* Written under the state lock by SSL_Init, but also read without it, hence the atomic store and
   load. */
static Bool sslInitialized;
static Bool sslCompression;
/* Owned here from SSL_Init to SSL_Exit; other code borrows it. */
static SSL_CTX *sslDefaultContext;
/* Both indexes are -1 until OpenSSL hands them out. They outlive SSL_Exit, so a second SSL_Init
   reuses them instead of registering new ones. */
static int sslVerifyStateIndex = -1;
static int sslCallbackInfoIndex = -1;
/* The file names are heap copies owned by this module and replaced under the state lock, so a
   reader must hold the lock or take its own copy. */
static char *sslCertFile;
static char *sslKeyFile;
/* These two have no default: they stay NULL until SSL_SetAuxFiles. */
static char *sslAuxFile1;
static char *sslAuxFile2;
static char *sslDH512File;
static char *sslDH1024File;
/* Nonzero makes an accept on the default context fail when its certificate can't be loaded; zero
   lets it go on without one. */
static int sslRequireCerts = 1;
static int sslLoadMechanism;
static Bool sslCertificatesLoaded;

/* Creating the lock on demand lets the setters run before SSL_Init. */
static ULockRecLock *
SSLStateLock(void)
{
   return ULock_CreateSingletonRecLock(&sslStateLock, "sslStateLock", SSL_STATE_LOCK_RANK);
}

/* The lock is recursive: a thread may take it again while holding it, and must release it as many
   times as it took it. */
void
SSL_SetStateLock(Bool acquire)
{
   if (acquire) {
      ULock_AcquireRecLock(SSLStateLock());
   } else {
      ULock_ReleaseRecLock(SSLStateLock());
   }
}

/* Tells whether the calling thread holds the lock, not whether some other thread does. */
Bool
SSL_IsStateLocked(void)
{
   return ULock_IsCurThreadHoldingRecLock(SSLStateLock());
}

/* The acquire load pairs with the release store at the end of SSL_Init: a thread that reads TRUE
   here also sees the finished default context. */
Bool
SSLIsInitialized(void)
{
   return __atomic_load_n(&sslInitialized, __ATOMIC_ACQUIRE);
}

/* Drains OpenSSL's error queue into "SSL Error" lines. */
void
SSLLogErrors(Bool asWarning)
{
   unsigned long err;

   /* ERR_get_error removes the oldest entry of the calling thread's queue. Emptying it matters
      beyond the log, since SSL_get_error consults the same queue and would blame old entries on
      the next operation. */
   while ((err = ERR_get_error()) != 0) {
      char buf[256];

      ERR_error_string_n(err, buf, sizeof buf);
      if (asWarning) {
         Warning("SSL Error: %s\n", buf);
      } else {
         Log("SSL Error: %s\n", buf);
      }
   }
}

/* OpenSSL 3 locks for itself: there is no callback that could be replaced. */
void
SSLCheckLockingCallback(void)
{
}

/* NULL keeps the current name, so a caller can change one of a pair: SSL_SetCertAndKeyFiles(NULL,
   "k.pem") replaces the key file alone. The caller holds the state lock. */
static void
SSLReplaceText(char **slot, const char *text)
{
   if (text != NULL) {
      /* Copied before the old string is freed, so text may even be the slot's own string. */
      char *copy = Util_StrdupOrPanic(text);

      free(*slot);
      *slot = copy;
   }
}

/* Hands out a copy the caller must free, as a setter may free the original once the lock is
   dropped. A NULL out skips that value; an unset name yields NULL. */
static void
SSLCopyText(char **out, const char *text)
{
   if (out != NULL) {
      *out = text != NULL ? Util_StrdupOrPanic(text) : NULL;
   }
}

/* The first call does the work; later ones return at once and ignore their arguments. With
   getLibFn, data and arg are passed to it; without it, data is the folder itself. A context that
   can't be built ends in Panic, so there is no result to check. */
void
SSL_Init(SSLLibFn getLibFn, const char *data, const char *arg)
{
   char *libdir;
   SSL_CTX *ctx;

   SSL_SetStateLock(TRUE);
   if (sslInitialized) {
      SSL_SetStateLock(FALSE);
      return;
   }
   if (getLibFn != NULL) {
      /* The folder function may take time or other locks. */
      SSL_SetStateLock(FALSE);
      libdir = getLibFn(data, arg);
      SSL_SetStateLock(TRUE);
      /* Another thread may have finished the set-up while the lock was released. The folder name
         is still ours to free then. */
      if (sslInitialized) {
         free(libdir);
         SSL_SetStateLock(FALSE);
         return;
      }
   } else {
      /* Duplicated so that the free below is right for both ways of getting the name. */
      libdir = Util_StrdupOrPanic(data != NULL ? data : LMR_SSL_LIBDIR);
   }
   SSLLoadSharedLibraries(libdir);
   free(libdir);

   /* The string flags give SSLLogErrors readable text. NO_LOAD_CONFIG keeps OpenSSL's
      configuration file from being loaded by this start-up. */
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                    NULL);
   /* The base library's encrypted dictionaries seal and open through this
    * library's key safe from now on. */
   KeySafe_InstallDictionaryOps();
   if (sslCompression) {
      Warning("%s: TLS compression is not offered; the setting is ignored.\n", __func__);
   }

   /* TLS_method serves both roles: SSL_ConnectAndVerify and SSL_Accept share this context. */
   ctx = SSL_CTX_new(TLS_method());
   if (ctx == NULL) {
      SSLLogErrors(TRUE);
      Panic("Error Starting Up Default SSL context\n");
   }
   SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
   SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
   /* Level 2 demands 112 bits of security, so an RSA key shorter than 2048 bits is refused. */
   SSL_CTX_set_security_level(ctx, 2);
   SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
   /* With neither session cache nor tickets there is nothing to resume, so connections go through
      a full handshake. */
   SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
   /* SSL_shutdown then sends no close_notify; the peer sees a bare end of file. */
   SSL_CTX_set_quiet_shutdown(ctx, 1);
   /* Two calls are needed: the cipher list governs TLS 1.2 and older, the ciphersuites TLS 1.3
      alone. */
   if (SSL_CTX_set_cipher_list(ctx, SSL_DEFAULT_CIPHERS) != 1 ||
       SSL_CTX_set_ciphersuites(ctx, SSL_DEFAULT_CIPHERSUITES) != 1) {
      SSLLogErrors(TRUE);
      Panic("Error Starting Up Default SSL context\n");
   }
   SSLInstallContextDHCallback(ctx);

   if (sslVerifyStateIndex < 0) {
      sslVerifyStateIndex = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
   }
   if (sslCallbackInfoIndex < 0) {
      /* The record of SSL_SetVerifyCb hangs on the context's store. */
      sslCallbackInfoIndex = X509_STORE_get_ex_new_index(0, NULL, NULL, NULL, SSLFreeExData);
   }
   if (sslVerifyStateIndex < 0 || sslCallbackInfoIndex < 0) {
      SSLLogErrors(TRUE);
      Panic("Error Starting Up Default SSL context\n");
   }

   sslDefaultContext = ctx;
   /* Overwrites names set earlier, so a caller with its own files must set them after SSL_Init. */
   SSLReplaceText(&sslCertFile, SSL_DEFAULT_CERT_FILE);
   SSLReplaceText(&sslKeyFile, SSL_DEFAULT_KEY_FILE);
   SSLReplaceText(&sslDH512File, SSL_DEFAULT_DH512_FILE);
   SSLReplaceText(&sslDH1024File, SSL_DEFAULT_DH1024_FILE);
   /* Stored last, once everything an unlocked reader may use is in place. */
   __atomic_store_n(&sslInitialized, TRUE, __ATOMIC_RELEASE);
   SSL_SetStateLock(FALSE);
}

/* Runs without the state lock and destroys it at the end, so no other thread may be using this
   layer. Connections still open hold their own reference to the context. */
void
SSL_Exit(void)
{
   ULockRecLock *lock;

   if (!sslInitialized) {
      return;
   }
   SSL_CTX_free(sslDefaultContext);
   sslDefaultContext = NULL;
   __atomic_store_n(&sslInitialized, FALSE, __ATOMIC_RELEASE);

   free(sslCertFile);
   free(sslKeyFile);
   free(sslAuxFile1);
   free(sslAuxFile2);
   sslCertFile = sslKeyFile = sslAuxFile1 = sslAuxFile2 = NULL;
   SSLFreeDHCaches();
   free(sslDH512File);
   free(sslDH1024File);
   sslDH512File = sslDH1024File = NULL;
   SSLFreeExternalStore();

   /* The pointer is cleared first, so that a later SSLStateLock makes a new lock. */
   lock = sslStateLock;
   sslStateLock = NULL;
   if (lock != NULL) {
      ULock_DestroyRecLock(lock);
   }
}

/* Borrowed: the caller must not free it. NULL before SSL_Init and after SSL_Exit. */
SSL_CTX *
SSL_GetDefaultContext(void)
{
   return sslDefaultContext;
}

/* The slot in which a connection carries its SSLCertVerifyState during the client handshake. */
int
SSL_GetVerifyStateIndex(void)
{
   return sslVerifyStateIndex;
}

int
SSLCallbackInfoIndex(void)
{
   return sslCallbackInfoIndex;
}

/* Has no effect on TLS itself: SSL_Init reads the value just to warn, so it must be set before
   that. */
void
SSL_SetCompression(int on)
{
   sslCompression = on != 0;
}

/* Returns OpenSSL's result, 1 on success. TLS 1.3 suites are unaffected, and connections that
   already exist keep their list. */
int
SSL_SetCipherList(const char *list)
{
   return SSL_CTX_set_cipher_list(sslDefaultContext, list);
}

/* A NULL ctx means the default one. Either path may be NULL, but OpenSSL fails the call when both
   are. */
Bool
SSL_LoadVerifyLocations(SSL_CTX *ctx, const char *caFile, const char *caDir)
{
   return SSL_CTX_load_verify_locations(ctx != NULL ? ctx : sslDefaultContext, caFile, caDir) ==
          1;
}

/* Changes names only; the files are read at the next SSLLoadCertificates. */
void
SSL_SetCertAndKeyFiles(const char *certFile, const char *keyFile)
{
   SSL_SetStateLock(TRUE);
   SSLReplaceText(&sslCertFile, certFile);
   SSLReplaceText(&sslKeyFile, keyFile);
   SSL_SetStateLock(FALSE);
}

void
SSL_GetCertAndKeyFiles(char **certFile, char **keyFile)
{
   SSL_SetStateLock(TRUE);
   SSLCopyText(certFile, sslCertFile);
   SSLCopyText(keyFile, sslKeyFile);
   SSL_SetStateLock(FALSE);
}

void
SSL_SetAuxFiles(const char *first, const char *second)
{
   SSL_SetStateLock(TRUE);
   SSLReplaceText(&sslAuxFile1, first);
   SSLReplaceText(&sslAuxFile2, second);
   SSL_SetStateLock(FALSE);
}

void
SSL_GetAuxFiles(char **first, char **second)
{
   SSL_SetStateLock(TRUE);
   SSLCopyText(first, sslAuxFile1);
   SSLCopyText(second, sslAuxFile2);
   SSL_SetStateLock(FALSE);
}

void
SSL_SetDHParamFiles(const char *dh512File, const char *dh1024File)
{
   SSL_SetStateLock(TRUE);
   SSLReplaceText(&sslDH512File, dh512File);
   SSLReplaceText(&sslDH1024File, dh1024File);
   SSL_SetStateLock(FALSE);
}

/* The DH file names; the caller holds the state lock. */
void
SSLDHFileNames(const char ***dh512, const char ***dh1024)
{
   *dh512 = (const char **)&sslDH512File;
   *dh1024 = (const char **)&sslDH1024File;
}

/* SSLLoadCertificates accepts 0 and refuses other values. */
void
SSL_SetLoadMechanism(int mechanism)
{
   sslLoadMechanism = mechanism;
}

void
SSL_SetRequireCerts(int require)
{
   sslRequireCerts = require;
}

int
SSLRequireCerts(void)
{
   return sslRequireCerts;
}

Bool
SSLCertificatesLoaded(void)
{
   return __atomic_load_n(&sslCertificatesLoaded, __ATOMIC_ACQUIRE);
}

void
SSLSetCertificatesLoaded(void)
{
   __atomic_store_n(&sslCertificatesLoaded, TRUE, __ATOMIC_RELEASE);
}

/* Reads the certificate first, then its key, from PEM files. The state lock is held throughout so
   that no setter frees a name in use. */
Bool
SSLLoadCertificates(SSL_CTX *ctx)
{
   Bool ok = FALSE;
   uid_t uid;

   if (sslLoadMechanism != 0) {
      Warning("%s: Unsupported load mechanism: %d\n", __func__, sslLoadMechanism);
      return FALSE;
   }
   SSL_SetStateLock(TRUE);
   /* The files may be readable by root only. Every branch below just sets ok and falls through, so
      the previous user is restored on success and failure alike. */
   uid = Id_EnterSuperUser();
   if (sslCertFile == NULL ||
       SSL_CTX_use_certificate_file(ctx, sslCertFile, SSL_FILETYPE_PEM) != 1) {
      SSLLogErrors(TRUE);
      Warning("Error loading server certificate\n");
   } else if (sslKeyFile == NULL ||
              SSL_CTX_use_PrivateKey_file(ctx, sslKeyFile, SSL_FILETYPE_PEM) != 1) {
      SSLLogErrors(TRUE);
      Warning("Error loading server certificate\n");
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      SSLLogErrors(TRUE);
      Warning("Error verifying server certificate\n");
   } else {
      ok = TRUE;
   }
   Id_LeaveSuperUser(uid);
   SSL_SetStateLock(FALSE);
   return ok;
}

/* A failure isn't remembered: the next call tries the files again. */
Bool
SSL_EnsureCertificatesLoaded(void)
{
   if (SSLCertificatesLoaded()) {
      return TRUE;
   }
   if (SSLLoadCertificates(sslDefaultContext)) {
      SSLSetCertificatesLoaded();
      return TRUE;
   }
   return FALSE;
}

/* Returns a certificate the caller must free, or NULL after logging. The index serves the messages
   alone. */
static X509 *
SSLReadPemCert(const char *text, int index)
{
   BIO *bio = SSLMemBIO(text, strlen(text) + 1);
   X509 *cert;

   if (bio == NULL) {
      Warning("SSL: Failed to create BIO");
      return NULL;
   }
   cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
   BIO_free(bio);
   if (cert == NULL) {
      if (index == 0) {
         Warning("SSL: Invalid certificate in chain (0):\n%s\n", text);
      } else {
         Warning("SSL: Invalid certificate in chain (%d):\n%s", index, text);
      }
      SSLLogErrors(TRUE);
   }
   return cert;
}

/* certs[0] is the own certificate, the rest its issuers in sending order. Work stops at the first
   bad entry and keeps what was set: if certs[1] of three can't be parsed, certs[0] is in use and
   certs[2] is not looked at. */
void
SSL_SetCertChain(char **certs, int count)
{
   X509 *cert;
   int i;

   if (count <= 0 || certs == NULL) {
      return;
   }
   cert = SSLReadPemCert(certs[0], 0);
   if (cert == NULL) {
      return;
   }
   if (SSL_CTX_use_certificate(sslDefaultContext, cert) != 1) {
      Warning("SSL: Failed to use certificate (0):\n%s\n", certs[0]);
      SSLLogErrors(TRUE);
      X509_free(cert);
      return;
   }
   /* The context took its own reference, unlike with the extra chain certificates below. */
   X509_free(cert);
   for (i = 1; i < count; i++) {
      cert = SSLReadPemCert(certs[i], i);
      if (cert == NULL) {
         return;
      }
      /* The context owns the certificate once it is added. */
      if (SSL_CTX_add_extra_chain_cert(sslDefaultContext, cert) != 1) {
         Warning("SSL: Failed to use certificate (%d): %s", i, certs[i]);
         SSLLogErrors(TRUE);
         X509_free(cert);
         return;
      }
   }
}

/*
 * A file BIO for a UTF-8 path. Paths are handed to the system as UTF-8,
 * the encoding of every file name this library makes.
 */
BIO *
SSLBIONewFile(const char *path, const char *mode)
{
   if (path == NULL) {
      return NULL;
   }
   return BIO_new_file(path, mode);
}

/* The BIO holds a copy, so text may be freed afterwards. NULL or zero length gives an empty BIO. */
BIO *
SSLMemBIO(const char *text, size_t length)
{
   BIO *bio = BIO_new(BIO_s_mem());

   if (bio == NULL) {
      Warning("Create BIO failed.\n");
      return NULL;
   }
   /* A short write counts as failure, so a caller never gets a BIO with half the text. */
   if (text != NULL && length > 0 && BIO_write(bio, text, (int)length) != (int)length) {
      Warning("Unable to write to BIO.\n");
      BIO_free(bio);
      return NULL;
   }
   return bio;
}
