// Trusted certificate stores and the TLS verify callback.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "api/internal.h"

namespace {

// The store keeps its mutex as an untyped pointer. It is null after LMRX509CertStore_init, after a
// clear, and when prepare could not create one.
pthread_mutex_t* storeMutex(LMRX509CertStore* store)
{
    return static_cast<pthread_mutex_t*>(store->mutex);
}

// Holds the mutex for a scope. A null mutex makes it do nothing, so a store without one can still
// be cleared or added to a context. The mutex has default attributes, so code that holds it must
// not call a function that locks the same store.
struct StoreLock {
    explicit StoreLock(pthread_mutex_t* m) : m_mutex(m)
    {
        if (m_mutex)
            pthread_mutex_lock(m_mutex);
    }
    ~StoreLock()
    {
        if (m_mutex)
            pthread_mutex_unlock(m_mutex);
    }
    pthread_mutex_t* m_mutex;
};

// Tries PEM first and then DER, and returns a certificate that the caller must free, or null. Of a
// PEM text with several certificates just the first is read.
X509* parseCertificate(const char* data, long length)
{
    // OpenSSL takes the length as an int, so a longer buffer is cut at 2^31 - 1 bytes instead of
    // wrapping to a negative number.
    const int n = length > 0x7fffffffL ? 0x7fffffff : static_cast<int>(length);
    BIO* bio = BIO_new_mem_buf(data, n);
    if (!bio)
        return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) {
        // The DER attempt starts again from the caller's buffer, as the BIO has been consumed.
        // d2i_X509 advances the pointer it is given, hence the local copy.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        cert = d2i_X509(nullptr, &p, n);
    }
    // A failed PEM attempt leaves entries in the thread's error queue even when DER succeeds. Left
    // there, they could be taken for the error of a later TLS call.
    ERR_clear_error();
    return cert;
}

// The system's trust anchors, parsed once per process.
class SystemAnchors {
public:
    static SystemAnchors& instance()
    {
        static SystemAnchors anchors;
        return anchors;
    }
    // Releases the process-wide references; stores that took these certificates hold references of
    // their own.
    ~SystemAnchors()
    {
        for (X509* cert : m_certs)
            X509_free(cert);
    }
    const std::vector<X509*>& certificates()
    {
        // Threads that arrive during the first load wait for it. The vector does not change
        // afterwards, so the reference can be used without a lock. A load that found nothing
        // counts as done too and is not repeated.
        std::call_once(m_once, [this] { load(); });
        return m_certs;
    }

private:
    void load()
    {
        // The environment variable that OpenSSL names takes precedence over the built-in bundle
        // path; a variable that is set but empty counts as unset.
        const char* path = getenv(X509_get_default_cert_file_env());
        if (!path || !*path)
            path = X509_get_default_cert_file();
        BIO* bio = BIO_new_file(path, "r");
        if (!bio) {
            ERR_clear_error();
            return;
        }
        // The loop ends at the end of the file or at the first block that cannot be read. Both
        // leave an error in the queue, which is cleared next.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            m_certs.push_back(cert);
        ERR_clear_error();
        BIO_free(bio);
    }

    std::once_flag m_once;
    std::vector<X509*> m_certs;
};

char* copyBio(BIO* bio)
{
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminator, so it is copied with one more byte.
    // malloc is used because the error record is released with free.
    const long n = BIO_get_mem_data(bio, &data);
    char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (out) {
        if (n > 0)
            memcpy(out, data, static_cast<size_t>(n));
        out[n] = '\0';
    }
    return out;
}

char* timeText(const ASN1_TIME* t)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return nullptr;
    // A missing time gives an empty string; null is left for a failed allocation.
    if (t)
        ASN1_TIME_print(bio, t);
    char* out = copyBio(bio);
    BIO_free(bio);
    return out;
}

}  // namespace

namespace lmr {

// The caller must hold the store's lock. The store takes its own reference, so the caller still
// has to free the one it passed in.
void addCertificateLocked(LMRX509CertStore* store, X509* cert)
{
    for (long i = 0; i < store->count; ++i)
        if (X509_cmp(store->certificates[i], cert) == 0)
            return;
    X509** grown = static_cast<X509**>(
        realloc(store->certificates, sizeof(X509*) * static_cast<size_t>(store->count + 1)));
    // When realloc fails the old array is still valid and the store has not been touched. The
    // reference is raised after this point, so nothing leaks.
    if (!grown)
        return;
    X509_up_ref(cert);
    grown[store->count] = cert;
    store->certificates = grown;
    ++store->count;
}

// Translates OpenSSL's verification result into the fixed numbers of this interface, which callers
// can compare whatever OpenSSL they run with.
int sslErrorCodeFromX509(int e)
{
    // By OpenSSL's names: the numbers behind them differ between versions.
    switch (e) {
    case X509_V_OK: return 0;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return 2;
    case X509_V_ERR_UNABLE_TO_GET_CRL: return 3;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return 4;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE: return 5;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return 6;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return 7;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE: return 8;
    case X509_V_ERR_CERT_NOT_YET_VALID: return 9;
    case X509_V_ERR_CERT_HAS_EXPIRED: return 10;
    case X509_V_ERR_CRL_NOT_YET_VALID: return 11;
    case X509_V_ERR_CRL_HAS_EXPIRED: return 12;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return 13;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return 14;
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD: return 15;
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD: return 16;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return 17;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return 18;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return 19;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return 20;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG: return 21;
    case X509_V_ERR_CERT_REVOKED: return 22;
    case X509_V_ERR_INVALID_CA: return 23;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return 24;
    case X509_V_ERR_INVALID_PURPOSE: return 25;
    case X509_V_ERR_CERT_UNTRUSTED: return 26;
    case X509_V_ERR_CERT_REJECTED: return 27;
    case X509_V_ERR_INVALID_EXTENSION: return 28;
    case X509_V_ERR_NO_EXPLICIT_POLICY: return 29;
    case X509_V_ERR_DIFFERENT_CRL_SCOPE: return 30;
    case X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE: return 31;
    case X509_V_ERR_PERMITTED_VIOLATION: return 32;
    case X509_V_ERR_EXCLUDED_VIOLATION: return 33;
    case X509_V_ERR_SUBTREE_MINMAX: return 34;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE: return 35;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX: return 36;
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return 37;
    // Results without a case of their own end here, for example OpenSSL's host name mismatch.
    default: return LMR_SSL_OTHER;
    }
}

// Writes pointers without freeing old ones, so the record must be cleared beforehand, as
// verifyCallback does. A step that fails leaves its field null and the remaining fields are still
// filled.
void fillCertificateInfo(LMRSSLErrorInfo* info, X509* cert)
{
    // Given no buffer, OpenSSL allocates the text with its own allocator. It is copied so that
    // LMRSSLErrorInfo_clear can use free for each field.
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (subject) {
        info->subject = strdup(subject);
        OPENSSL_free(subject);
    }
    info->notAfter = timeText(X509_get0_notAfter(cert));
    info->notBefore = timeText(X509_get0_notBefore(cert));
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (PEM_write_bio_X509(bio, cert))
            info->pem = copyBio(bio);
        BIO_free(bio);
    }
    X509_NAME* name = X509_get_subject_name(cert);
    // Starting from -1 finds the first common name in the subject; a negative index means that
    // there is none.
    const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
        ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
        const int len = ASN1_STRING_length(cn);
        char* out = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (out) {
            memcpy(out, ASN1_STRING_get0_data(cn), static_cast<size_t>(len));
            out[len] = '\0';
            info->commonName = out;
        }
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    if (X509_digest(cert, EVP_sha1(), digest, &digestLength)) {
        // Two digits for each byte and a terminator: 20 SHA-1 bytes need 41 characters. Each
        // snprintf also writes a terminator, which the next one overwrites.
        char* hex = static_cast<char*>(malloc(digestLength * 2 + 1));
        if (hex) {
            for (unsigned int i = 0; i < digestLength; ++i)
                snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            info->fingerprint = hex;
        }
    }
}

// Produces the same lower-case hex as the fingerprint field above, so a value taken from an error
// record can be compared with it directly. Null or a failed digest gives an empty string.
std::string certificateFingerprint(X509* cert)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, EVP_sha1(), digest, &n))
        return std::string();
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

// OpenSSL calls this as it checks the chain, and the return value decides whether verification
// goes on. It records what it sees for the exchange in progress and changes OpenSSL's verdict just
// in the repetition handled below.
int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx)
{
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl || sslErrorInfoIndex() < 0)
        return preverifyOk;
    // The slot was attached to the context by sslContextCallback. The record behind it belongs to
    // the current exchange, so it is looked up afresh on each call.
    CertRecordSlot* slot =
        static_cast<CertRecordSlot*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslErrorInfoIndex()));
    if (!slot || !slot->record)
        return preverifyOk;  // no exchange runs: nobody to tell
    RequestCertRecord* record = slot->record;
    if (record->insecure && !record->acceptFingerprint.empty()) {
        // The repetition: only the certificate the user was shown passes.
        X509* cert = X509_STORE_CTX_get_current_cert(ctx);
        const bool shown = certificateFingerprint(cert) == record->acceptFingerprint;
        // Once a host name mismatch has been accepted, a leaf other than the one shown is rejected
        // even if its chain verifies.
        if (record->acceptHostMismatch && depth == 0 && !shown) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        if (!preverifyOk && shown) {
            // The stored error has to be reset along with the return value, because the
            // connection's verify result is read from it later.
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
    }
    // Valid certificates above the leaf are skipped. The leaf is recorded even when it passes, so
    // after a good handshake the record describes it with code 0.
    if (depth != 0 && preverifyOk)
        return preverifyOk;
    const int error = X509_STORE_CTX_get_error(ctx);
    LMRSSLErrorInfo* info = &record->info;
    // An earlier call of the same handshake may have filled the record; clearing frees those texts
    // before new ones are stored.
    LMRSSLErrorInfo_clear(info);
    info->reason = strdup(X509_verify_cert_error_string(error));
    info->code = sslErrorCodeFromX509(error);
    if (X509* cert = X509_STORE_CTX_get_current_cert(ctx))
        fillCertificateInfo(info, cert);
    return preverifyOk;
}

// Has the shape of libcurl's SSL context callback, which runs before the handshake. A result other
// than CURLE_OK makes the connection fail.
int sslContextCallback(void* curl, void* sslContext, void* storeArgument)
{
    LMRX509CertStore* store = static_cast<LMRX509CertStore*>(storeArgument);
    if (!store)
        return CURLE_OK;
    if (store->count == 0)
        LMRGetOSCertStore(store);  // asked again only while it yields nothing
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslContext);
    if (LMRAddStoreToCTX(ctx, store) != 0)
        return CURLE_SSL_CONNECT_ERROR;
    char* priv = nullptr;
    // The private pointer of the easy handle has to be a CertRecordSlot or null. Without it the
    // anchors are still added, but no certificate details are recorded.
    if (curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_PRIVATE, &priv) != CURLE_OK || !priv)
        return CURLE_OK;
    CertRecordSlot* slot = reinterpret_cast<CertRecordSlot*>(priv);
    if (sslErrorInfoIndex() >= 0) {
        // The context stores the bare pointer, so the slot must outlive it.
        SSL_CTX_set_ex_data(ctx, sslErrorInfoIndex(), slot);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    }
    return CURLE_OK;
}

}  // namespace lmr

extern "C" {

void LMRX509CertStore_init(LMRX509CertStore* store)
{
    if (store)
        memset(store, 0, sizeof(*store));
}

// Overwrites the struct without freeing anything, so it is meant for a new store; a filled one
// must be cleared first. If the mutex cannot be set up the pointer stays null, and adding
// certificates then returns -1.
void LMRX509CertStore_prepare(LMRX509CertStore* store)
{
    if (!store)
        return;
    memset(store, 0, sizeof(*store));
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (m && pthread_mutex_init(m, nullptr) == 0)
        store->mutex = m;
    else
        free(m);
}

void LMRX509CertStore_clear(LMRX509CertStore* store)
{
    if (!store)
        return;
    pthread_mutex_t* m = storeMutex(store);
    {
        // The inner scope releases the lock before the mutex is destroyed, since destroying a
        // locked mutex is undefined. No other thread may still be using the store at this point.
        StoreLock lock(m);
        for (long i = 0; i < store->count; ++i)
            X509_free(store->certificates[i]);
        free(store->certificates);
        store->certificates = nullptr;
        store->count = 0;
    }
    if (m) {
        pthread_mutex_destroy(m);
        free(m);
    }
    // Leaves the store without a mutex, as after init; it needs a new prepare before it can take
    // certificates again.
    memset(store, 0, sizeof(*store));
}

int LMRAddToCertStore(LMRX509CertStore* store, const char* data, long length)
{
    if (!store || !store->mutex || !data || length <= 0)
        return -1;
    StoreLock lock(storeMutex(store));
    X509* cert = parseCertificate(data, length);
    if (!cert)
        return -1;
    lmr::addCertificateLocked(store, cert);
    // The store has its own reference by now. A duplicate was not added, but it also ends in 0.
    X509_free(cert);
    return 0;
}

int LMRGetOSCertStore(LMRX509CertStore* store)
{
    if (!store || !store->mutex)
        return -1;
    // The bundle is loaded before the lock is taken, so reading the file does not hold up other
    // users of this store.
    const std::vector<X509*>& anchors = SystemAnchors::instance().certificates();
    StoreLock lock(storeMutex(store));
    for (X509* cert : anchors)
        lmr::addCertificateLocked(store, cert);
    // Fails only when no anchor at all could be had, not when one was refused.
    return (anchors.empty() || store->count == 0) ? -1 : 0;
}

int LMRAddStoreToCTX(struct ssl_ctx_st* ctx, LMRX509CertStore* store)
{
    if (!ctx || !store)
        return -1;
    StoreLock lock(storeMutex(store));
    X509_STORE* target = SSL_CTX_get_cert_store(ctx);
    // The context's store takes references of its own, so this one may be cleared afterwards while
    // the context lives on.
    for (long i = 0; i < store->count; ++i)
        X509_STORE_add_cert(target, store->certificates[i]);
    ERR_clear_error();
    return 0;
}

void LMRSSLErrorInfo_init(LMRSSLErrorInfo* info)
{
    if (info)
        memset(info, 0, sizeof(*info));
}

// Frees each text, so the record must have been initialised before the first call. The zeroing at
// the end makes a second call harmless.
void LMRSSLErrorInfo_clear(LMRSSLErrorInfo* info)
{
    if (!info)
        return;
    free(info->pem);
    free(info->notBefore);
    free(info->notAfter);
    free(info->fingerprint);
    free(info->reason);
    free(info->subject);
    free(info->commonName);
    memset(info, 0, sizeof(*info));
}

}  // extern "C"
