/*
 * Makes keys, builds and signs X.509 certificates in memory, and turns both into strings a server
 * or a store can load. A CA comes first, made with a null issuer; its certificate and key are then
 * passed as issuer and issuerKey for each leaf. The owning pointers free what they hold, while the
 * functions and CertSpec take raw pointers and only borrow them. The certificates share one serial
 * counter.
 */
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

// A certificate takes its own reference to the public key set on it, so a KeyPtr may go before the
// certificates made from it.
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

inline KeyPtr makeRsaKey(unsigned bits = 2048)
{
    return KeyPtr(EVP_RSA_gen(bits));
}

/// Everything a test certificate can vary. The common name may hold a NUL
/// byte (it is then written as a UTF8String of that exact length).
struct CertSpec {
    std::string cn;
    // Must be set: its public half goes into the certificate, and it also signs when issuerKey is
    // null.
    EVP_PKEY* key = nullptr;
    // When null, the certificate's own subject becomes its issuer name.
    X509* issuer = nullptr;
    // Has to be the private key of issuer, or the signature won't verify against that certificate.
    EVP_PKEY* issuerKey = nullptr;
    bool ca = false;
    std::string san;
    // Both limits are offsets from now, and negative ones lie in the past: the defaults run from
    // an hour ago to a day ahead.
    long fromSeconds = -3600;
    long toSeconds = 86400;
    const EVP_MD* md = nullptr;          // SHA-256 when none
    std::string keyUsage;                // e.g. "critical,keyCertSign,cRLSign"; CAs get that by default
    std::string extKeyUsage;             // e.g. "clientAuth"
    bool basicConstraints = true;
    // The encoded number is one below the name. With a value other than 2 no extension is written,
    // so ca, san and both usages have no effect.
    long version = 2;                    // X.509 v3
};

inline CertPtr makeCert(const CertSpec& s)
{
    // Gives certificates of one issuer different serial numbers within a run.
    static long serial = 1;
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), s.version);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), s.fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), s.toSeconds);
    X509_set_pubkey(cert.get(), s.key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The length is passed explicitly because -1 would stop at the first NUL: "a\0b" goes in as
    // three bytes.
    X509_NAME_add_entry_by_txt(name, "CN", s.cn.find('\0') == std::string::npos ? MBSTRING_ASC : MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(s.cn.data()), static_cast<int>(s.cn.size()), -1, 0);
    // The name is copied, so a self-signed certificate needs its subject filled in before this.
    X509_set_issuer_name(cert.get(), s.issuer ? X509_get_subject_name(s.issuer) : name);
    if (s.version == 2) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The "hash" key identifier is computed from the subject certificate's public key, so the
        // key must already be set.
        X509V3_set_ctx(&ctx, s.issuer ? s.issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
        std::vector<std::pair<int, std::string> > ext;
        if (s.basicConstraints)
            ext.push_back({NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE"});
        ext.push_back({NID_subject_key_identifier, "hash"});
        // An explicit usage replaces the CA default; a leaf without one gets no key usage
        // extension.
        if (!s.keyUsage.empty())
            ext.push_back({NID_key_usage, s.keyUsage});
        else if (s.ca)
            ext.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
        if (!s.extKeyUsage.empty())
            ext.push_back({NID_ext_key_usage, s.extKeyUsage});
        if (!s.san.empty())
            ext.push_back({NID_subject_alt_name, s.san});
        for (const auto& e : ext) {
            X509_EXTENSION* x = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
            // Adds a copy, so the original still has to be freed here.
            X509_add_ext(cert.get(), x, -1);
            X509_EXTENSION_free(x);
        }
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert.get(), s.issuerKey ? s.issuerKey : s.key, s.md ? s.md : EVP_sha256());
    return cert;
}

/// A certificate for `cn`, valid from `fromSeconds` to `toSeconds` relative
/// to now, signed by the issuer (self-signed when the issuer is null).
inline CertPtr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        const std::string& san = std::string(), long fromSeconds = -3600,
                        long toSeconds = 86400)
{
    CertSpec s;
    s.cn = cn;
    s.key = key;
    s.issuer = issuer;
    s.issuerKey = issuerKey;
    s.ca = ca;
    s.san = san;
    s.fromSeconds = fromSeconds;
    s.toSeconds = toSeconds;
    return makeCert(s);
}

inline std::string toPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO and has no terminating NUL, so it is copied by length before
    // the BIO is freed.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

inline std::string toDer(X509* cert)
{
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, and the caller must release it
    // with OPENSSL_free.
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

inline std::string keyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // A null cipher writes the private key unencrypted, so no passphrase is needed to load it.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

}  // namespace LmrTest
