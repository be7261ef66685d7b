#pragma once
// Library-private state and helpers of liblumora-api (not exported).

#include <pthread.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/lumora_api.h"

struct LMRUserSessionPrivate {
    void* transferHandle;  // CURL*, created by the first request
    EVP_PKEY* serverKey;
    pthread_mutex_t requestMutex;
    char* lastError;
    LMRX509CertStore trustStore;
    unsigned short validateSignatures;
};

namespace lmr {

struct Settings {
    int startCount = 0;
    char* scheme = nullptr;
    char* parentDomain = nullptr;
    int port = 0;
    LMRProxyInfo* proxy = nullptr;
    int connectTimeout = -1;
    int totalTimeout = -1;
    int verbose = 0;
    LMRSSLErrorCB sslErrorCB = nullptr;
    void* sslErrorUserData = nullptr;
    char* caCertFile = nullptr;
    unsigned short validateSignatures = 1;
    bool globalMutexReady = false;
    pthread_mutex_t globalMutex;
};

Settings& settings();

/// The extra-data index of a TLS context under which the request's
/// certificate record hangs ("SSLErrorInfo"); -1 before initialisation.
int sslErrorInfoIndex();

/// Creates the session's private state on first need; false without a session.
bool ensureSessionPrivate(LMRUserSession* session);

/// The library's code for an X.509 verification error.
int sslErrorCodeFromX509(int x509Error);

/// Records the certificate being judged into the context's record; never
/// changes OpenSSL's verdict.
int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx);

/// What one exchange knows about its server's certificate: the judgement
/// the verify callback writes, and whether the exchange runs without checks.
/// libcurl's private pointer of the exchange points to it.
struct RequestCertRecord {
    LMRSSLErrorInfo info;
    unsigned short insecure;
};

/// The library's libcurl TLS-context callback; its argument is the trust
/// store to install (filled from the system's anchors while empty).
int sslContextCallback(void* curl, void* sslContext, void* store);

/// Fills `info` from a certificate (subject, validity, PEM, common name, SHA-1).
void fillCertificateInfo(LMRSSLErrorInfo* info, X509* cert);

/// Adds one parsed certificate (a reference is taken) unless an equal one is
/// stored; the store's mutex must be held.
void addCertificateLocked(LMRX509CertStore* store, X509* cert);

}  // namespace lmr
