#pragma once
// Certificates made in memory for tests: a CA and leaves it signs.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace LmrTest {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> KeyPtr;
typedef std::unique_ptr<X509, CertFree> CertPtr;

inline KeyPtr makeKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

/// A certificate for `cn`, valid from `fromSeconds` to `toSeconds` relative
/// to now, signed by the issuer (self-signed when the issuer is null).
inline CertPtr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        const std::string& san = std::string(), long fromSeconds = -3600,
                        long toSeconds = 86400)
{
    static long serial = 1;
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string> > ext = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
        {NID_subject_key_identifier, "hash"},
    };
    if (ca)
        ext.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    if (!san.empty())
        ext.push_back({NID_subject_alt_name, san});
    for (const auto& e : ext) {
        X509_EXTENSION* x = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
        X509_add_ext(cert.get(), x, -1);
        X509_EXTENSION_free(x);
    }
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::string toPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

inline std::string toDer(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

inline std::string keyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

}  // namespace LmrTest
