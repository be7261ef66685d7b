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

pthread_mutex_t* storeMutex(LMRX509CertStore* store)
{
    return static_cast<pthread_mutex_t*>(store->mutex);
}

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

X509* parseCertificate(const char* data, long length)
{
    const int n = length > 0x7fffffffL ? 0x7fffffff : static_cast<int>(length);
    BIO* bio = BIO_new_mem_buf(data, n);
    if (!bio)
        return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        cert = d2i_X509(nullptr, &p, n);
    }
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
    ~SystemAnchors()
    {
        for (X509* cert : m_certs)
            X509_free(cert);
    }
    const std::vector<X509*>& certificates()
    {
        std::call_once(m_once, [this] { load(); });
        return m_certs;
    }

private:
    void load()
    {
        const char* path = getenv(X509_get_default_cert_file_env());
        if (!path || !*path)
            path = X509_get_default_cert_file();
        BIO* bio = BIO_new_file(path, "r");
        if (!bio) {
            ERR_clear_error();
            return;
        }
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
    if (t)
        ASN1_TIME_print(bio, t);
    char* out = copyBio(bio);
    BIO_free(bio);
    return out;
}

}  // namespace

namespace lmr {

void addCertificateLocked(LMRX509CertStore* store, X509* cert)
{
    for (long i = 0; i < store->count; ++i)
        if (X509_cmp(store->certificates[i], cert) == 0)
            return;
    X509** grown = static_cast<X509**>(
        realloc(store->certificates, sizeof(X509*) * static_cast<size_t>(store->count + 1)));
    if (!grown)
        return;
    X509_up_ref(cert);
    grown[store->count] = cert;
    store->certificates = grown;
    ++store->count;
}

int sslErrorCodeFromX509(int e)
{
    if (e == X509_V_OK)
        return 0;
    if (e >= 2 && e <= 16)
        return e;
    if (e >= 18 && e <= 28)
        return e - 1;
    switch (e) {
    case 41: return 28;  // INVALID_EXTENSION
    case 43: return 29;  // NO_EXPLICIT_POLICY
    case 44: return 30;  // DIFFERENT_CRL_SCOPE
    case 45: return 31;  // UNSUPPORTED_EXTENSION_FEATURE
    case 47: return 32;  // PERMITTED_VIOLATION
    case 48: return 33;  // EXCLUDED_VIOLATION
    case 49: return 34;  // SUBTREE_MINMAX
    case 51: return 35;  // UNSUPPORTED_CONSTRAINT_TYPE
    case 52: return 36;  // UNSUPPORTED_CONSTRAINT_SYNTAX
    case 54: return 37;  // CRL_PATH_VALIDATION_ERROR
    default: return LMR_SSL_OTHER;
    }
}

void fillCertificateInfo(LMRSSLErrorInfo* info, X509* cert)
{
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
        char* hex = static_cast<char*>(malloc(digestLength * 2 + 1));
        if (hex) {
            for (unsigned int i = 0; i < digestLength; ++i)
                snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            info->fingerprint = hex;
        }
    }
}

int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx)
{
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (depth != 0 && preverifyOk)
        return preverifyOk;
    const int error = X509_STORE_CTX_get_error(ctx);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl || sslErrorInfoIndex() < 0)
        return preverifyOk;
    LMRSSLErrorInfo* info =
        static_cast<LMRSSLErrorInfo*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslErrorInfoIndex()));
    if (!info)
        return preverifyOk;
    LMRSSLErrorInfo_clear(info);
    info->reason = strdup(X509_verify_cert_error_string(error));
    info->code = sslErrorCodeFromX509(error);
    if (X509* cert = X509_STORE_CTX_get_current_cert(ctx))
        fillCertificateInfo(info, cert);
    return preverifyOk;
}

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
    if (curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_PRIVATE, &priv) != CURLE_OK || !priv)
        return CURLE_OK;
    RequestCertRecord* record = reinterpret_cast<RequestCertRecord*>(priv);
    if (!record->insecure && sslErrorInfoIndex() >= 0) {
        SSL_CTX_set_ex_data(ctx, sslErrorInfoIndex(), &record->info);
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
    X509_free(cert);
    return 0;
}

int LMRGetOSCertStore(LMRX509CertStore* store)
{
    if (!store || !store->mutex)
        return -1;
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
