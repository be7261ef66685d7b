/*
 * Inside the SSL layer: the state the set-up shares with connections and
 * verification, and the few knobs the tests turn.
 */
#ifndef LMR_SSL_SSLINT_H
#define LMR_SSL_SSLINT_H

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "The SSL layer is written for OpenSSL 3"
#endif

#include "ssl/ssl.h"

LMR_BASE_BEGIN_C

/* The library's version rule: any OpenSSL 3 release. */
Bool SSLVersionAccepted(unsigned long version);
/* Panics unless SSLVersionAccepted(version). */
void SSLCheckVersion(unsigned long version, const char *libdir);
void SSLLoadSharedLibraries(const char *libdir);
/* How often SSLLoadSharedLibraries ran in this process. */
unsigned SSLLoadCount(void);

Bool SSLIsInitialized(void);
int SSLCallbackInfoIndex(void);
void SSLCheckLockingCallback(void);
void SSLLogErrors(Bool asWarning);
Bool SSLLoadCertificates(SSL_CTX *ctx);
int SSLRequireCerts(void);
Bool SSLCertificatesLoaded(void);
void SSLSetCertificatesLoaded(void);
BIO *SSLBIONewFile(const char *path, const char *mode);
BIO *SSLMemBIO(const char *text, size_t length);

/* Diffie-Hellman parameters (sslDH.c). */
DH *SSLContextDHCallback(SSL *ssl, int isExport, int keyLength);
DH *SSLTmpDHCallback(SSL *ssl, int isExport, int keyLength);
void SSLInstallContextDHCallback(SSL_CTX *ctx);
void SSLFreeDHCaches(void);
void SSLDHFileNames(const char ***dh512, const char ***dh1024);

/* Verification (sslVerify.c). */
uint64 SSLMapVerifyError(int code, Bool leaf);
Bool SSLMatchHostPattern(const char *pattern, const char *host);
Bool SSLMatchSubjectAltName(X509 *cert, int kind, const char *host, size_t hostLen);
Bool SSLVerifyHostName(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state);
uint64 SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state);
void SSLAddCertProblem(SSLCertVerifyState *state, const char *text, uint64 bits);
void SSLResetVerifyState(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state);
uint64 SSLCheckIntermediateCAs(X509_STORE_CTX *storeCtx);
Bool SSLCertHasExtKeyUsage(X509 *cert, int nid);
void SSLFreeExternalStore(void);
void SSLFreeExData(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp);

/* The client handshake's retry interval and limit (100 ms, 120 s). */
extern uint32 sslConnectPollUsec;
extern uint32 sslConnectLimitSec;

LMR_BASE_END_C

#endif
