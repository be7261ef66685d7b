// Certificate verification: host-name matching, verify codes, the problem
// text, verdicts of SSL_ConnectAndVerify against `openssl s_server`, and the
// callback-style interface.

#include <atomic>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ssl/sslInt.h"
#include "str/str.h"
#include "ssl_test_util.h"

using namespace ssltest;
using LmrTest::CertPtr;
using LmrTest::KeyPtr;

namespace {

TEST(SslVerify, HostPatternTable)
{
    struct {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"example.com", "example.com", true},
        {"Example.COM", "example.com", true},
        {"example.com", "EXAMPLE.com", true},
        {"exa$mple.com", "exa$mple.com", false},
        {"under_score.com", "under_score.com", false},
        {"example.com", "www.example.com", false},
        {"www.example.com", "example.com", false},
        {"*example.com", "www.example.com", false},
        {"www.*.com", "www.x.com", false},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "WWW.Example.Com", true},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "www.other.com", false},
        {"*.example.com", "example.com", false},
        {"*.*.example.com", "a.b.example.com", false},
        {"*.com", "example.com", false},
        {"*.0.0.1", "10.0.0.1", false},
        {"*.0.1", "10.0.0.1", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"", "", true},
        {"", "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSLMatchHostPattern(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

// Kinds of name are mixed and the wanted ones are spread over the list, so late.test is found only
// if the search goes on past entries of other kinds and past names that did not match.
TEST(SslVerify, SubjectAltNameTable)
{
    KeyPtr key = LmrTest::makeKey();
    CertPtr cert = LmrTest::makeCert("nothing.invalid", key.get(), nullptr, nullptr, false,
                                     "IP:192.168.1.1,DNS:first.test,email:a@b.c,IP:fe80::1,DNS:*.wild.example.com,"
                                     "DNS:*.com,DNS:*.0.0.1,IP:10.0.0.1,DNS:late.test");
    struct {
        int kind;
        const char* host;
        bool match;
    } cases[] = {
        {GEN_DNS, "first.test", true},
        {GEN_DNS, "FIRST.test", true},
        {GEN_DNS, "late.test", true},
        {GEN_DNS, "a.wild.example.com", true},
        {GEN_DNS, "wild.example.com", false},
        {GEN_DNS, "a.b.wild.example.com", false},
        {GEN_DNS, "example.com", false},
        {GEN_DNS, "x.com", false},
        {GEN_DNS, "10.0.0.1", false},
        {GEN_DNS, "test", false},
        {GEN_IPADD, "10.0.0.1", true},
        {GEN_IPADD, "192.168.1.1", true},
        {GEN_IPADD, "010.0.0.1", false},
        {GEN_IPADD, "fe80:0:0:0:0:0:0:1", true},
        {GEN_IPADD, "FE80:0:0:0:0:0:0:1", true},
        {GEN_IPADD, "fe80::1", false},
        {GEN_IPADD, "first.test", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSLMatchSubjectAltName(cert.get(), c.kind, c.host, strlen(c.host)), c.match)
            << c.kind << " " << c.host;
    // The subject check reads the common name alone. first.test is present only as an alternative
    // name and so is not found here.
    EXPECT_FALSE(SSL_MatchX509SubjectName(cert.get(), "first.test"));
    EXPECT_TRUE(SSL_MatchX509SubjectName(cert.get(), "NOTHING.invalid"));
}

TEST(SslVerify, NulInTheCommonNameIsRefusedButASanStillMatches)
{
    KeyPtr key = LmrTest::makeKey();
    LmrTest::CertSpec nulCn;
    // The length is given explicitly because a string built from the literal alone would end at
    // the NUL byte.
    nulCn.cn = std::string("localhost\0.evil.example", 22);
    nulCn.key = key.get();
    nulCn.san = "DNS:localhost";
    CertPtr cert = LmrTest::makeCert(nulCn);
    basetest::LogCapture log;
    // A comparison that stopped at the NUL would see just "localhost" and accept the name. The
    // whole common name is refused instead, whatever host is asked for.
    EXPECT_FALSE(SSL_MatchX509SubjectName(cert.get(), "localhost"));
    EXPECT_FALSE(SSL_MatchX509SubjectName(cert.get(), "localhost.evil.example"));
    EXPECT_TRUE(log.Contains("Certificate with embedded NUL in the CN rejected"));
    // The refusal concerns the common name only; the same certificate still matches through its
    // alternative name.
    EXPECT_TRUE(SSLMatchSubjectAltName(cert.get(), GEN_DNS, "localhost", 9));
}

// A finding usually has one bit for certificates higher in the chain and another for the leaf: an
// expired certificate gives 0x4 or 0x400000. The leaf bit is often the chain bit moved up by 20,
// but not always: 0x200000 pairs with 0x10000000000, which also shows why 64 bits are needed.
// Codes without such a pair give the same value for both.
TEST(SslVerify, VerifyCodesMapByName)
{
    struct {
        int code;
        uint64_t chain;
        uint64_t leaf;
    } cases[] = {
        {X509_V_OK, 0, 0},
        {X509_V_ERR_UNSPECIFIED, SSL_CERTERR_OTHER, SSL_CERTERR_OTHER},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0x80, 0x8000000},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0x80, 0x8000000},
        {X509_V_ERR_UNABLE_TO_GET_CRL, 0x100, 0x10000000},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0x20, 0x2000000},
        {X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 0x20, 0x2000000},  // 24 in OpenSSL 3
        {X509_V_ERR_CERT_HAS_EXPIRED, 0x4, 0x400000},
        {X509_V_ERR_CERT_NOT_YET_VALID, 0x4, 0x400000},
        {X509_V_ERR_INVALID_CA, 0x40, 0x4000000},  // 79 in OpenSSL 3
        {X509_V_ERR_INVALID_PURPOSE, 0x40, 0x4000000},
        {X509_V_ERR_OUT_OF_MEM, SSL_CERTERR_GENERIC, SSL_CERTERR_GENERIC},
        {X509_V_ERR_APPLICATION_VERIFICATION, SSL_CERTERR_GENERIC, SSL_CERTERR_GENERIC},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0x1, 0x1},
        {X509_V_ERR_CERT_REVOKED, 0x10, 0x1000000},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, 0x200, 0x20000000},
        {X509_V_ERR_CERT_UNTRUSTED, 0x400, 0x40000000},
        {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 0x200000, 0x10000000000},
        {X509_V_ERR_EE_KEY_TOO_SMALL, SSL_CERTERR_KEY_TOO_SHORT, SSL_CERTERR_KEY_TOO_SHORT},
        {X509_V_ERR_CA_KEY_TOO_SMALL, SSL_CERTERR_KEY_TOO_SHORT, SSL_CERTERR_KEY_TOO_SHORT},
        {X509_V_ERR_CA_MD_TOO_WEAK, SSL_CERTERR_UNSAFE_ALGORITHM, SSL_CERTERR_UNSAFE_ALGORITHM},
        {X509_V_ERR_HOSTNAME_MISMATCH, SSL_CERTERR_OTHER, SSL_CERTERR_OTHER},
        {41, SSL_CERTERR_OTHER, SSL_CERTERR_OTHER},
    };
    for (const auto& c : cases) {
        // The second argument says whether the certificate is the leaf, so each code is checked in
        // both roles.
        EXPECT_EQ(SSLMapVerifyError(c.code, FALSE), c.chain) << c.code;
        EXPECT_EQ(SSLMapVerifyError(c.code, TRUE), c.leaf) << c.code;
    }
}

TEST(SslVerify, ProblemTextStaysWithin511CharactersAndKeepsEveryBit)
{
    SSLCertVerifyState state = {};
    uint64_t all = 0;
    for (int i = 0; i < 30; i++) {
        // Thirty texts of 62 characters come to 1860, far more than the 511 that fit. Once the
        // text is full, further problems must still set their bits.
        SSLAddCertProblem(&state, "A problem described at some length, so that the text fills up.", 1ULL << i);
        all |= 1ULL << i;
        // Checked in every round, so the step at which the text fills up is covered as well as the
        // end state.
        EXPECT_LE(strlen(state.problems), 511u);
    }
    EXPECT_EQ(state.errorBits, all);
    // The heading is written in front of the first problem and must survive the later additions.
    EXPECT_EQ(std::string(state.problems).rfind("The remote host certificate has these problems:\n\n* A problem", 0), 0u);
}

TEST(SslVerify, ThumbprintIsUpperCaseHexPairs)
{
    KeyPtr key = LmrTest::makeKey();
    CertPtr cert = LmrTest::makeCert("thumb", key.get(), nullptr, nullptr, false);
    char buf[SSL_THUMBPRINT_SIZE];
    ASSERT_TRUE(SSL_GetCertThumbprint(cert.get(), buf, sizeof buf));
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters.
    ASSERT_EQ(strlen(buf), 59u);
    unsigned char md[20];
    unsigned int n = 0;
    X509_digest(cert.get(), EVP_sha1(), md, &n);
    char expect[8];
    snprintf(expect, sizeof expect, "%02X:%02X", md[0], md[1]);
    EXPECT_EQ(std::string(buf, 5), expect);
    char shortBuf[10];
    ASSERT_TRUE(SSL_GetCertThumbprint(cert.get(), shortBuf, sizeof shortBuf));
    // Ten bytes leave room for nine characters. Three pairs with two colons take eight, and a
    // fourth would need eleven, so no half pair is written.
    EXPECT_EQ(strlen(shortBuf), 8u);  // pairs stop early, the text stays terminated
    SSLDERCert* der = SSL_GetDERCert(cert.get());
    ASSERT_NE(der, nullptr);
    SSLDERCert* copy = SSL_CopyDERCert(der);
    // The length is passed because DER data is binary and may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->der), copy->derLen), LmrTest::toDer(cert.get()));
    EXPECT_STREQ(copy->thumbprint, buf);
    // The original and its copy are released separately, each by its own call.
    SSL_FreeDERCert(der);
    SSL_FreeDERCert(copy);
}

// An override of 1 demands verification and -1 switches it off, whatever the setting says; 0
// leaves the decision to the setting. There only the value 1 counts as on, so 2 does not require
// verification.
TEST(SslVerify, VerificationRequiredFollowsEnabledAndOverride)
{
    struct {
        int enabled, override_;
        bool required;
    } cases[] = {{1, 0, true}, {0, 0, false}, {0, 1, true}, {1, -1, false}, {2, 0, false}};
    for (const auto& c : cases) {
        SSL_SetVerificationEnabled(c.enabled);
        SSL_SetVerificationOverride(c.override_);
        EXPECT_EQ(SSL_IsVerificationRequired(), c.required) << c.enabled << " " << c.override_;
    }
    // Both values are process-wide, so they are put back to verification on without an override
    // for the tests that follow.
    SSL_SetVerificationEnabled(1);
    SSL_SetVerificationOverride(0);
}

// A test PKI in files: CA, a leaf for localhost, and the faulty leaves.
struct Pki {
    TempDir dir;
    // The order of these members matters: each certificate needs its key made first, and the files
    // need the folder. All leaves share one key, so a single key file fits every certificate made
    // by leaf().
    KeyPtr caKey = LmrTest::makeKey();
    CertPtr ca = LmrTest::makeCert("Verify Test CA", caKey.get(), nullptr, nullptr, true);
    KeyPtr otherCaKey = LmrTest::makeKey();
    // Never written to a file, so a leaf signed by it has an issuer the client cannot find.
    CertPtr otherCa = LmrTest::makeCert("Unknown CA", otherCaKey.get(), nullptr, nullptr, true);
    KeyPtr leafKey = LmrTest::makeKey();
    std::string caFile = dir.write("ca.pem", LmrTest::toPem(ca.get()));
    std::string keyFile = dir.write("leaf.key", LmrTest::keyPem(leafKey.get()));

    // The end of validity is given in seconds from now, with the start two hours in the past. The
    // default lasts one day, while -3600 gives a certificate that ran out an hour ago. A null
    // issuer makes it self-signed.
    std::string leaf(const std::string& name, X509* issuer, EVP_PKEY* issuerKey, long to = 86400)
    {
        CertPtr c = LmrTest::makeCert("localhost", leafKey.get(), issuer, issuerKey, false, "DNS:localhost", -7200, to);
        return dir.write(name, LmrTest::toPem(c.get()));
    }
};

struct Outcome {
    bool ok;
    SSLCertVerifyState state;
};

// One complete run: starts a server with the given certificate, connects, verifies and returns the
// verdict with all its details. An empty thumbprint means that none is pinned.
Outcome Connect(const std::string& certFile, const std::string& keyFile, const char* host,
                const char* thumb = "", int proceed = 0)
{
    Outcome o = {};
    Server server(certFile, keyFile);
    // EXPECT is used because the ASSERT macros cannot return from a function that has a result.
    EXPECT_GT(server.port, 0) << server.child->seen;
    int fd = connectTo(server.port);
    EXPECT_GE(fd, 0);
    SSLConnection* conn = SSL_New(fd, TRUE);
    // Host name, thumbprint and the proceed flag are inputs, so they must be in the state before
    // SSL_ConnectAndVerify reads it. The same structure then receives the findings.
    Str_Strcpy(o.state.hostName, host, sizeof o.state.hostName);
    Str_Strcpy(o.state.expectedThumbprint, thumb, sizeof o.state.expectedThumbprint);
    o.state.proceedOnFailure = proceed;
    o.ok = SSL_ConnectAndVerify(conn, &o.state);
    // The connection's own failed flag must always be the opposite of the returned result.
    EXPECT_EQ(conn->failed, !o.ok);
    SSL_Shutdown(conn);
    return o;
}

class SslVerdicts : public ::testing::Test {
protected:
    Pki pki;
    void SetUp() override
    {
        // The system trust store of this process: the test CA only.
        setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
        // Certificates in this folder would be looked up by a hash of their subject, and the test
        // files are not named that way. So the folder adds nothing, and it replaces the machine's
        // default one.
        setenv("SSL_CERT_DIR", pki.dir.path.c_str(), 1);
        // Set-up is repeated after the variables are set, so every test starts with a new default
        // context and without CA files loaded by the test before.
        SSL_Exit();
        SSL_Init(nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The override is process-wide and the default context may hold the test CA. Both are
        // dropped here so that later tests do not inherit them.
        SSL_SetVerificationOverride(0);
        SSL_Exit();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

TEST_F(SslVerdicts, TrustedRightHostIsAccepted)
{
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, pki.caFile.c_str(), nullptr));
    Outcome o = Connect(pki.leaf("good.pem", pki.ca.get(), pki.caKey.get()), pki.keyFile, "localhost");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.state.verdict, SSL_VERDICT_ACCEPTED);
    // Three checks passed: OpenSSL's own against the loaded CA file, the system store's, and the
    // host name's.
    EXPECT_EQ(o.state.checks, SSL_CHECK_OPENSSL | SSL_CHECK_SYSTEM | SSL_CHECK_HOST);
    EXPECT_TRUE(o.state.trusted);
    EXPECT_STREQ(o.state.problems, "");
    EXPECT_EQ(strlen(o.state.thumbprint), 59u);
}

// No CA file is loaded, so OpenSSL's own check cannot succeed and its bit is missing from the
// checks. Once the system store accepts the chain, the earlier complaint must be gone from both
// the text and the bits.
TEST_F(SslVerdicts, TrustedOnlyByTheSystemStoreIsAccepted)
{
    Outcome o = Connect(pki.leaf("good.pem", pki.ca.get(), pki.caKey.get()), pki.keyFile, "localhost");
    EXPECT_TRUE(o.ok) << o.state.problems;
    EXPECT_EQ(o.state.verdict, SSL_VERDICT_ACCEPTED);
    EXPECT_EQ(o.state.checks, SSL_CHECK_SYSTEM | SSL_CHECK_HOST);
    EXPECT_STREQ(o.state.problems, "");
    EXPECT_EQ(o.state.errorBits, 0u);
}

TEST_F(SslVerdicts, FaultyChainsAreRefusedWithTextAndBits)
{
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, pki.caFile.c_str(), nullptr));
    // Each row has one main fault. The last uses a valid chain and fails on the host name alone,
    // which shows that trust in the issuer is not enough.
    struct {
        std::string cert;
        const char* host;
        uint64_t bits;
        const char* text;
    } cases[] = {
        {pki.leaf("expired.pem", pki.ca.get(), pki.caKey.get(), -3600), "localhost", SSL_CERTERR_LEAF_EXPIRED,
         "certificate has expired"},
        {pki.leaf("self.pem", nullptr, nullptr), "localhost", SSL_CERTERR_SELFSIGNED, "self-signed certificate"},
        {pki.leaf("unknown.pem", pki.otherCa.get(), pki.otherCaKey.get()), "localhost", SSL_CERTERR_LEAF_ISSUER,
         "unable to get local issuer certificate"},
        {pki.leaf("good.pem", pki.ca.get(), pki.caKey.get()), "other.example", SSL_CERTERR_HOSTNAME,
         "Host name does not match the subject name(s) in certificate."},
    };
    for (const auto& c : cases) {
        Outcome o = Connect(c.cert, pki.keyFile, c.host);
        EXPECT_FALSE(o.ok) << c.cert;
        EXPECT_EQ(o.state.verdict, SSL_VERDICT_NOT_ACCEPTED) << c.cert;
        // Only the expected bits are compared, because one fault can lead to several findings.
        EXPECT_EQ(o.state.errorBits & c.bits, c.bits) << c.cert << " " << std::hex << o.state.errorBits;
        EXPECT_NE(std::string(o.state.problems).find(c.text), std::string::npos) << c.cert << ": " << o.state.problems;
        EXPECT_EQ(std::string(o.state.problems).rfind("The remote host certificate has these problems:", 0), 0u);
    }
}

TEST_F(SslVerdicts, PinnedThumbprintBeatsEverything)
{
    // Expired, self-signed and for another host.
    KeyPtr key = LmrTest::makeKey();
    CertPtr cert = LmrTest::makeCert("elsewhere.example", key.get(), nullptr, nullptr, false, "", -7200, -3600);
    std::string certFile = pki.dir.write("pinned.pem", LmrTest::toPem(cert.get()));
    std::string keyFile = pki.dir.write("pinned.key", LmrTest::keyPem(key.get()));
    char thumb[SSL_THUMBPRINT_SIZE];
    ASSERT_TRUE(SSL_GetCertThumbprint(cert.get(), thumb, sizeof thumb));
    // SSL_GetCertThumbprint writes upper case, so a lower-case pin shows that the comparison
    // ignores case.
    Str_ToLower(thumb);
    Outcome o = Connect(certFile, keyFile, "localhost", thumb);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.state.verdict, SSL_VERDICT_THUMBPRINT);
    EXPECT_TRUE(o.state.checks & SSL_CHECK_THUMBPRINT);
    EXPECT_STREQ(o.state.problems, "");
    EXPECT_EQ(o.state.errorBits, 0u);
    // The pin removes the findings, but the fact that the certificate is self-signed is still
    // reported.
    EXPECT_TRUE(o.state.selfSigned);
}

TEST_F(SslVerdicts, ProceedOnFailureAndOverride)
{
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, pki.caFile.c_str(), nullptr));
    Outcome proceed =
        Connect(pki.leaf("unknown.pem", pki.otherCa.get(), pki.otherCaKey.get()), pki.keyFile, "localhost", "", 1);
    EXPECT_TRUE(proceed.ok);
    EXPECT_EQ(proceed.state.verdict, SSL_VERDICT_PROCEED);
    // Going on despite a failure does not hide it: the problem text stays available to the caller.
    EXPECT_NE(proceed.state.problems[0], '\0');

    // From here on verification is off for the whole process, until TearDown resets it.
    SSL_SetVerificationOverride(-1);
    basetest::LogCapture log;
    Outcome off = Connect(pki.leaf("good.pem", pki.ca.get(), pki.caKey.get()), pki.keyFile, "other.example");
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.state.verdict, SSL_VERDICT_DISABLED);
    // Even when switched off, the check still runs and records what it found; only the outcome no
    // longer depends on it.
    EXPECT_NE(std::string(off.state.problems).find("Host name does not match the subject name(s) in certificate."),
              std::string::npos);
    EXPECT_TRUE(log.Contains("SSL_VerifyCbHelper: Certificate verification is disabled"));
}

// The callback-style interface on a lone leaf whose issuer is unknown:
// OpenSSL reports errors 20 and 21 and then its success at depth 0.
struct CbRecord {
    std::atomic<int> calls{0};
    // What the callback returns: 1 accepts the certificate and 0 refuses it.
    int answer = 0;
    SSLCertErrors errors = 0;
};

int AppCallback(X509_STORE_CTX* storeCtx, X509* cert, void* data)
{
    // The pointer given to SSL_SetVerifyCb comes back here, so the record must live as long as the
    // context can call back.
    CbRecord* r = static_cast<CbRecord*>(data);
    r->calls++;
    // Asked from within the callback, while the store context of the running verification is still
    // valid.
    r->errors = SSL_GetCertErrors(storeCtx, cert, "localhost", nullptr);
    return r->answer;
}

TEST_F(SslVerdicts, LoneLeafWithUnknownIssuerCallsTheCallbackOnce)
{
    std::string leaf = pki.leaf("lone.pem", pki.otherCa.get(), pki.otherCaKey.get());
    // Both answers are tried, because the application's answer alone must decide whether the
    // connection succeeds.
    for (int answer : {0, 1}) {
        CbRecord r;
        r.answer = answer;
        // A bare client context without any CA, so the issuer of the leaf cannot be found.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_SetVerifyCb(ctx, AppCallback, &r);
        Server server(leaf, pki.keyFile);
        SSLConnection* conn = SSL_New(connectTo(server.port), TRUE);
        bool ok = SSL_ConnectAndVerifyWithCtx(conn, nullptr, ctx);
        EXPECT_EQ(ok, answer == 1);
        // The several reports from OpenSSL must be gathered into one call, so that the application
        // does not have to answer for the same certificate repeatedly.
        EXPECT_EQ(r.calls.load(), 1);
        // Both findings must be present in that one call, which shows that errors reported earlier
        // were kept until then.
        EXPECT_EQ(r.errors & (SSL_CERTERR_LEAF_ISSUER | SSL_CERTERR_LEAF_SIGNATURE),
                  SSL_CERTERR_LEAF_ISSUER | SSL_CERTERR_LEAF_SIGNATURE)
            << std::hex << r.errors;
        SSL_Shutdown(conn);
        SSL_CTX_free(ctx);
    }
}

TEST_F(SslVerdicts, CertErrorsOfWeakAndOddCertificates)
{
    KeyPtr ec = LmrTest::makeKey();
    KeyPtr rsa512 = LmrTest::makeRsaKey(512);
    // The result only borrows the key and issuer pointers, so their owners must outlive every
    // certificate made from it.
    auto spec = [&](EVP_PKEY* key, const EVP_MD* md) {
        LmrTest::CertSpec s;
        s.cn = "host.example";
        s.key = key;
        s.md = md;
        s.issuer = pki.ca.get();
        s.issuerKey = pki.caKey.get();
        return s;
    };
    LmrTest::CertSpec weak = spec(rsa512.get(), EVP_md5());
    // Without an issuer the certificate signs itself with its own short key, which adds the
    // self-signed finding to those for key length and MD5.
    weak.issuer = nullptr;
    weak.issuerKey = nullptr;
    LmrTest::CertSpec sha1 = spec(ec.get(), EVP_sha1());
    LmrTest::CertSpec clientOnly = spec(ec.get(), nullptr);
    clientOnly.extKeyUsage = "clientAuth";
    LmrTest::CertSpec v1 = spec(ec.get(), nullptr);
    // X.509 stores the version counting from 0, so 0 means version 1 and version 3 is stored as 2.
    v1.version = 0;
    LmrTest::CertSpec good = spec(ec.get(), nullptr);
    struct {
        LmrTest::CertSpec spec;
        const char* host;
        uint64_t bits;
    } cases[] = {
        {weak, "host.example", SSL_CERTERR_KEY_TOO_SHORT | SSL_CERTERR_UNSAFE_ALGORITHM | SSL_CERTERR_SELFSIGNED},
        {sha1, "host.example", SSL_CERTERR_UNSAFE_ALGORITHM},
        {clientOnly, "host.example", SSL_CERTERR_NO_SERVER_AUTH},
        {v1, "host.example", SSL_CERTERR_NOT_V3},
        {good, "host.example", 0},
        {good, "other.example", SSL_CERTERR_HOSTNAME},
    };
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (const auto& c : cases) {
        CertPtr cert = LmrTest::makeCert(c.spec);
        CbRecord r;
        // The record is new in every round, so it has to be registered again; otherwise the
        // context would keep a pointer to the record of the previous round.
        SSL_SetVerifyCb(ctx, AppCallback, &r);
        X509_STORE_CTX* sctx = X509_STORE_CTX_new();
        // The store context is only prepared and no verification is run, so the findings come from
        // SSL_GetCertErrors examining the certificate itself. That allows an exact comparison of
        // the bits.
        X509_STORE_CTX_init(sctx, SSL_CTX_get_cert_store(ctx), cert.get(), nullptr);
        EXPECT_EQ(SSL_GetCertErrors(sctx, cert.get(), c.host, nullptr), c.bits) << c.spec.cn << " " << c.host;
        X509_STORE_CTX_free(sctx);
        // The flawless row has no finding that the pin could drop.
        if (c.bits != 0) {
            // The pinned thumbprint drops every finding.
            char thumb[SSL_THUMBPRINT_SIZE];
            SSL_GetCertThumbprint(cert.get(), thumb, sizeof thumb);
            SSL_SetVerifyCb(ctx, AppCallback, &r);
            // A store context is made anew for the second query, so nothing remains from the one
            // without a thumbprint.
            sctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(sctx, SSL_CTX_get_cert_store(ctx), cert.get(), nullptr);
            EXPECT_EQ(SSL_GetCertErrors(sctx, cert.get(), c.host, thumb), 0u);
            X509_STORE_CTX_free(sctx);
        }
    }
    SSL_CTX_free(ctx);
}

}  // namespace
