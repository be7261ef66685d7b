/*
 * Builds X.509 test material with OpenSSL: a self-signed CA, a server leaf signed by it, and
 * leaves with a chosen defect for particular host names. Each certificate goes from key to signed
 * certificate to PEM text, and makeCert does the building and signing while its callers vary
 * issuer, names and dates. loadOrMakeTlsMaterial prefers the four stored files and otherwise
 * writes one set shared by the whole process. makeFaultCertificates starts from PEM text again, so
 * loaded and fresh material work alike. Checked OpenSSL failures leave through fail() as
 * std::runtime_error.
 */
#include "tests/service/server/tls.h"

#include "tests/service/server/http.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace LmrTest {
namespace {

// One deleter with an overload per OpenSSL type, so the three unique_ptr aliases can share it.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Takes the oldest entry off this thread's OpenSSL error queue for the message. With an empty
// queue the code is 0 and the message ends after `what`.
[[noreturn]] void fail(const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    throw std::runtime_error("TLS material: " + what + (e ? std::string(": ") + buf : std::string()));
}

KeyPtr makeKey() {
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        fail("RSA key generation failed");
    return key;
}

// `value` uses the syntax of OpenSSL's configuration files. The context carries both certificates
// because identifier values are computed from them: "hash" needs the subject's public key, so the
// key must be set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail(std::string("extension ") + value);
    // X509_add_ext stores a copy (at the end, for -1), so the local extension still has to be
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

const char* const kServiceNames =
    "IP:127.0.0.1,DNS:localhost,DNS:acme.localhost,DNS:beta.localhost,DNS:idp.localhost,DNS:other.localhost,"
    "DNS:gamma.localhost,DNS:delta.localhost,DNS:epsilon.localhost";

// A CA (ca) or a server certificate for `names`, valid from `fromSeconds` to
// `toSeconds` around now, signed by the issuer (self-signed without one).
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                 const char* names = kServiceNames, long fromSeconds = -24L * 3600,
                 long toSeconds = 3650L * 24 * 3600) {
    CertPtr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit spares the DER integer a leading zero octet: a first byte of 0xff
    // becomes 0x7f and the serial stays within 16 octets.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both offsets count from the current time, so a negative `toSeconds` gives a certificate that
    // has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Lumora Fennix test service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    // Without an issuer the certificate names itself, so its subject must be filled in before this
    // point.
    X509* issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    if (ca) {
        addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExt(cert.get(), issuerCert, NID_subject_alt_name, names);
        addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
        // This identifier is taken from the issuer's subject key identifier, which is why the CA
        // branch adds one.
        addExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. X509_sign returns 0 on failure.
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()))
        fail("signing");
    return cert;
}

// The data still belongs to the BIO, so the text is copied out before the caller frees it.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert))
        fail("PEM certificate");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted and readKey can
    // load it without a prompt.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM key");
    return bioText(bio.get());
}

bool readFile(const std::string& path, std::string& out) {
    out = readFileText(path);
    return !out.empty();
}

}  // namespace

TlsMaterial makeTlsMaterial() {
    KeyPtr caKey = makeKey();
    CertPtr caCert = makeCert(caKey.get(), "Lumora Fennix test CA", nullptr, nullptr, true);
    KeyPtr serverKey = makeKey();
    CertPtr serverCert = makeCert(serverKey.get(), "localhost", caCert.get(), caKey.get(), false);
    TlsMaterial m;
    m.caCertPem = certPem(caCert.get());
    m.caKeyPem = keyPem(caKey.get());
    m.serverCertPem = certPem(serverCert.get());
    m.serverKeyPem = keyPem(serverKey.get());
    return m;
}

namespace {
// The memory BIO reads straight from `pem` without copying, so the string must outlive it. A
// failed BIO leaves the key null and ends in the same error as bad PEM.
KeyPtr readKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        fail("reading a key");
    return key;
}

CertPtr readCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        fail("reading a certificate");
    return cert;
}
}  // namespace

std::vector<HostCertificates> makeFaultCertificates(const TlsMaterial& m) {
    KeyPtr caKey = readKey(m.caKeyPem);
    CertPtr caCert = readCert(m.caCertPem);
    KeyPtr leafKey = readKey(m.serverKeyPem);
    // An elliptic-curve key: made at once, and no client trusts it anyway.
    KeyPtr strangerKey(EVP_EC_gen("P-256"));
    if (!strangerKey)
        fail("EC key generation failed");
    CertPtr stranger = makeCert(strangerKey.get(), "Unknown test CA", nullptr, nullptr, true);
    const char* elsewhere = "DNS:elsewhere.invalid";
    // The name fits the host and only the issuer is wrong. Each call signs a new leaf with its own
    // random serial, so the two made for switched.localhost differ.
    auto unknownCa = [&](const char* host) {
        const std::string names = std::string("DNS:") + host;
        return certPem(makeCert(leafKey.get(), host, stranger.get(), strangerKey.get(), false, names.c_str()).get());
    };
    // The reverse case: the service's CA signs, but the name is elsewhere.invalid whatever host
    // was asked for.
    auto otherName = [&] {
        return certPem(makeCert(leafKey.get(), "elsewhere.invalid", caCert.get(), caKey.get(), false, elsewhere).get());
    };
    std::vector<HostCertificates> out;
    out.push_back({"unknown-ca.localhost", {unknownCa("unknown-ca.localhost")}});
    // Valid from 30 days ago until one day ago; name and issuer are right, which leaves the dates
    // as the one problem.
    out.push_back({"expired.localhost",
                   {certPem(makeCert(leafKey.get(), "expired.localhost", caCert.get(), caKey.get(), false,
                                     "DNS:expired.localhost", -30L * 24 * 3600, -24L * 3600)
                                .get())}});
    out.push_back({"wrong-name.localhost", {otherName()}});
    out.push_back({"switched.localhost", {unknownCa("switched.localhost"), unknownCa("switched.localhost")}});
    out.push_back({"switched-name.localhost", {otherName(), otherName()}});
    return out;
}

namespace {
// One name, epsilon.localhost, is checked in place of the full list, so a name added to
// kServiceNames does not by itself cause stored certificates to be replaced. Text that does not
// parse gives false.
bool namesIdentityHosts(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    const bool ok = cert && X509_check_host(cert, "epsilon.localhost", 0, 0, nullptr) == 1;
    X509_free(cert);
    return ok;
}
}  // namespace

TlsMaterial loadOrMakeTlsMaterial(const std::string& dir) {
    TlsMaterial m;
    // Material stored before the identity service's host names (the spare
    // organisations' last among them) were added is made anew.
    if (readFile(dir + "/ca.pem", m.caCertPem) && readFile(dir + "/ca.key", m.caKeyPem) &&
        readFile(dir + "/server.pem", m.serverCertPem) && readFile(dir + "/server.key", m.serverKeyPem) &&
        namesIdentityHosts(m.serverCertPem))
        return m;
    // Static, so each folder without usable material gets the same CA within one process. The lock
    // is held during generation too: concurrent callers wait for one set instead of each making
    // their own.
    static std::mutex mutex;
    static std::unique_ptr<TlsMaterial> cached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cached)
            cached.reset(new TlsMaterial(makeTlsMaterial()));
        m = *cached;
    }
    // With ca.pem written last, a first run cut short in an empty folder leaves a file missing,
    // and the next load makes new material.
    writeFileAtomic(dir + "/ca.key", m.caKeyPem, 0600);
    writeFileAtomic(dir + "/server.key", m.serverKeyPem, 0600);
    writeFileAtomic(dir + "/server.pem", m.serverCertPem);
    writeFileAtomic(dir + "/ca.pem", m.caCertPem);
    return m;
}

}  // namespace LmrTest
