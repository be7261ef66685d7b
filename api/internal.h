#pragma once
// Library-private state and helpers of liblumora-api (not exported).

#include <pthread.h>

#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/lumora_api.h"

namespace lmr {

/// What one exchange knows about its server's certificate: the judgement
/// the verify callback writes, and whether the exchange is the repetition
/// after the certificate-problem callback accepted a certificate. The
/// repetition verifies as usual but lets a failure pass at the certificate
/// with the accepted SHA-1 fingerprint only; after a host-name mismatch the
/// server's leaf must be that certificate.
struct RequestCertRecord {
    LMRSSLErrorInfo info;
    unsigned short insecure = 0;
    std::string acceptFingerprint;  // lower-case hex; empty: nothing accepted
    bool acceptHostMismatch = false;
};

/// Where the TLS contexts of a session's connections find the record of the
/// exchange that runs now. A context lives as long as its kept-alive
/// connection, longer than one exchange, so it points at this slot (in the
/// session's private state) and never at an exchange's record: each exchange
/// sets the slot at its start and clears it at its end (CertRecordScope), and
/// a renegotiation outside an exchange records nothing. libcurl's private
/// pointer of the session's handle points to the slot.
struct CertRecordSlot {
    RequestCertRecord* record;
};

/// Sets a slot for the lifetime of one exchange.
class CertRecordScope {
public:
    CertRecordScope(CertRecordSlot& slot, RequestCertRecord& record) : m_slot(slot) { m_slot.record = &record; }
    ~CertRecordScope() { m_slot.record = nullptr; }
    CertRecordScope(const CertRecordScope&) = delete;
    CertRecordScope& operator=(const CertRecordScope&) = delete;

private:
    CertRecordSlot& m_slot;
};

}  // namespace lmr

struct LMRUserSessionPrivate {
    void* transferHandle;  // CURL*, created by the first request
    EVP_PKEY* serverKey;
    pthread_mutex_t requestMutex;
    char* lastError;
    LMRX509CertStore trustStore;
    unsigned short validateSignatures;
    lmr::CertRecordSlot certSlot;
};

namespace lmr {

/// The parent domain while no default URL is set: a reserved name that never
/// resolves, so an unset address cannot reach anybody's host.
constexpr const char* kDefaultParentDomain = "lumora.invalid";

/// The process-wide settings. The setters write them, and requests copy
/// them (copySettings), under one settings mutex, so a setter may run while
/// requests run on other threads.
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

/// One request's copy of the settings, taken at its start.
struct RequestSettings {
    std::string scheme;        // "https" unless a default URL set another
    std::string parentDomain;  // kDefaultParentDomain unless a default URL set one
    int port = 0;              // 0: none in URLs
    LMRProxyInfo* proxy = nullptr;  // owned copy; NULL: direct connection
    int connectTimeout = -1;
    int totalTimeout = -1;
    int verbose = 0;
    LMRSSLErrorCB sslErrorCB = nullptr;
    void* sslErrorUserData = nullptr;
    std::string caCertFile;  // empty: none set
    unsigned short validateSignatures = 1;

    RequestSettings() = default;
    RequestSettings(RequestSettings&& other) noexcept;
    RequestSettings& operator=(RequestSettings&&) = delete;
    RequestSettings(const RequestSettings&) = delete;
    ~RequestSettings();
};
RequestSettings copySettings();

/// The extra-data index of a TLS context under which the session's
/// CertRecordSlot hangs ("SSLErrorInfo"); -1 before initialisation.
int sslErrorInfoIndex();

/// Creates the session's private state on first need; false without a session.
bool ensureSessionPrivate(LMRUserSession* session);

/// The library's code for an X.509 verification error.
int sslErrorCodeFromX509(int x509Error);

/// Records the certificate being judged into the record of the exchange that
/// runs (found through the context's CertRecordSlot); never changes OpenSSL's
/// verdict.
int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx);

/// The library's libcurl TLS-context callback; its argument is the trust
/// store to install (filled from the system's anchors while empty), and
/// libcurl's private pointer of the handle is the session's CertRecordSlot.
int sslContextCallback(void* curl, void* sslContext, void* store);

/// The certificate's SHA-1 fingerprint in lower-case hex ("" on failure).
std::string certificateFingerprint(X509* cert);

/// Fills `info` from a certificate (subject, validity, PEM, common name, SHA-1).
void fillCertificateInfo(LMRSSLErrorInfo* info, X509* cert);

/// Adds one parsed certificate (a reference is taken) unless an equal one is
/// stored; the store's mutex must be held.
void addCertificateLocked(LMRX509CertStore* store, X509* cert);

}  // namespace lmr
