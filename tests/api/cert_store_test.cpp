// Trusted certificate stores, the system anchors and the verify callback's record.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api/internal.h"
#include "api/lumora_api.h"
#include "tests/api/test_certs.h"

namespace {

using namespace LmrTest;

// Gives each test its own prepared store between a library initialize and cleanup. Preparing is a
// separate step from init: a store that was only initialized refuses certificates, as the first
// test shows.
class CertStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        LMRAPIInitialize();
        LMRX509CertStore_init(&store);
        LMRX509CertStore_prepare(&store);
    }
    void TearDown() override
    {
        LMRX509CertStore_clear(&store);
        LMRAPICleanup();
    }
    // The size is passed along because DER is binary and may contain zero bytes.
    int add(const std::string& bytes) { return LMRAddToCertStore(&store, bytes.data(), static_cast<long>(bytes.size())); }

    LMRX509CertStore store;
};

TEST_F(CertStore, AddsPemAndDerOnceAndRefusesGarbage)
{
    // Both certificates use one key, so the count of 2 reached below shows that duplicates are
    // recognized by certificate and not by key.
    KeyPtr key = makeKey();
    CertPtr a = makeCert("a", key.get(), nullptr, nullptr, true);
    CertPtr b = makeCert("b", key.get(), nullptr, nullptr, true);
    EXPECT_EQ(0, add(toPem(a.get())));
    EXPECT_EQ(0, add(toPem(a.get())));
    EXPECT_EQ(0, add(toDer(a.get())));  // the same certificate in DER form
    EXPECT_EQ(1, store.count);
    EXPECT_EQ(0, add(toPem(b.get()) + toPem(a.get())));  // the first certificate of the text
    EXPECT_EQ(2, store.count);
    // Unparsable bytes, null data, a zero length and a null store are each refused with -1, and
    // the count checked afterwards is still 2.
    EXPECT_EQ(-1, add("random bytes that are no certificate"));
    EXPECT_EQ(-1, LMRAddToCertStore(&store, nullptr, 10));
    EXPECT_EQ(-1, LMRAddToCertStore(&store, "x", 0));
    EXPECT_EQ(-1, LMRAddToCertStore(nullptr, "x", 1));
    EXPECT_EQ(2, store.count);

    LMRX509CertStore unprepared;
    LMRX509CertStore_init(&unprepared);
    const std::string pem = toPem(a.get());
    // The PEM text is one the fixture's store accepted above, so the -1 here comes from the
    // missing prepare step and not from the input.
    EXPECT_EQ(-1, LMRAddToCertStore(&unprepared, pem.data(), static_cast<long>(pem.size())));
    EXPECT_EQ(-1, LMRGetOSCertStore(&unprepared));

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    LMRX509CertStore empty;
    LMRX509CertStore_init(&empty);
    LMRX509CertStore_prepare(&empty);
    // Adding an empty store succeeds and contributes nothing, so the two objects counted below
    // both come from the fixture's store.
    EXPECT_EQ(0, LMRAddStoreToCTX(ctx, &empty));
    EXPECT_EQ(0, LMRAddStoreToCTX(ctx, &store));
    // The get0 and get_cert_store calls return borrowed pointers, so nothing is freed here but the
    // context itself.
    EXPECT_EQ(2, sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))));
    EXPECT_EQ(-1, LMRAddStoreToCTX(nullptr, &store));
    EXPECT_EQ(-1, LMRAddStoreToCTX(ctx, nullptr));
    LMRX509CertStore_clear(&empty);
    SSL_CTX_free(ctx);
}

TEST_F(CertStore, SystemAnchorsComeFromTheDefaultFileOrSslCertFile)
{
    // The anchors are read once per process, so the override runs in a child.
    EXPECT_EXIT(
        {
            KeyPtr key = makeKey();
            const std::string path = ::testing::TempDir() + "/lmr_anchors.pem";
            std::ofstream(path) << toPem(makeCert("x", key.get(), nullptr, nullptr, true).get())
                                << toPem(makeCert("y", key.get(), nullptr, nullptr, true).get());
            setenv("SSL_CERT_FILE", path.c_str(), 1);
            LMRX509CertStore s;
            LMRX509CertStore_prepare(&s);
            const int rc = LMRGetOSCertStore(&s);
            std::exit(rc == 0 && s.count == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A file that cannot be read gives -1 and an empty store; there is no fallback to the default
    // bundle. The environment change stays in the child process.
    EXPECT_EXIT(
        {
            setenv("SSL_CERT_FILE", "/nonexistent/anchors.pem", 1);
            LMRX509CertStore s;
            LMRX509CertStore_prepare(&s);
            std::exit(LMRGetOSCertStore(&s) == -1 && s.count == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // This part comes last for two reasons: the children still run on a machine without a bundle,
    // and the parent has not yet read its anchors, which a forked child would inherit.
    std::ifstream system(X509_get_default_cert_file());
    if (!system)
        GTEST_SKIP() << "no system CA bundle at " << X509_get_default_cert_file();
    EXPECT_EQ(0, LMRGetOSCertStore(&store));
    // The bundle differs from system to system, so the test asks for a loose minimum and then
    // compares the count with itself after a second read.
    EXPECT_GT(store.count, 10);
    const long count = store.count;
    EXPECT_EQ(0, LMRGetOSCertStore(&store));  // de-duplicated
    EXPECT_EQ(count, store.count);
}

TEST(CertStoreMapping, X509ErrorsToLibraryCodesByName)
{
    // The left column uses OpenSSL's names and the right one the library's own literal codes. The
    // two numberings differ: a revoked certificate is 23 in OpenSSL and 22 here, so passing
    // OpenSSL's number through would fail. The last row, -5, shows that a value outside OpenSSL's
    // range also ends up as 38.
    const std::pair<int, int> table[] = {
        {X509_V_OK, 0},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 2},
        {X509_V_ERR_CERT_HAS_EXPIRED, 10},
        {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 16},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 17},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 18},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 19},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 20},
        {X509_V_ERR_CERT_CHAIN_TOO_LONG, 21},
        {X509_V_ERR_CERT_REVOKED, 22},
        {X509_V_ERR_INVALID_CA, 23},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, 24},
        {X509_V_ERR_INVALID_PURPOSE, 25},
        {X509_V_ERR_CERT_UNTRUSTED, 26},
        {X509_V_ERR_CERT_REJECTED, 27},
        {X509_V_ERR_INVALID_EXTENSION, 28},
        {X509_V_ERR_NO_EXPLICIT_POLICY, 29},
        {X509_V_ERR_DIFFERENT_CRL_SCOPE, 30},
        {X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, 31},
        {X509_V_ERR_PERMITTED_VIOLATION, 32},
        {X509_V_ERR_EXCLUDED_VIOLATION, 33},
        {X509_V_ERR_SUBTREE_MINMAX, 34},
        {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, 35},
        {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, 36},
        {X509_V_ERR_CRL_PATH_VALIDATION_ERROR, 37},
        // Everything else, among it the errors OpenSSL 3 added or renumbered.
        {X509_V_ERR_UNSPECIFIED, 38},
        {X509_V_ERR_OUT_OF_MEM, 38},
        {X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 38},
        {X509_V_ERR_EE_KEY_TOO_SMALL, 38},
        {X509_V_ERR_HOSTNAME_MISMATCH, 38},
        {X509_V_ERR_APPLICATION_VERIFICATION, 38},
        {-5, 38},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.second, lmr::sslErrorCodeFromX509(row.first)) << row.first;
}

// One TLS handshake in memory, the client verifying with the callback; the
// server sends the leaf and, when given, an intermediate.
LMRSSLErrorInfo handshake(X509* leaf, EVP_PKEY* leafKey, X509* ca, X509* intermediate = nullptr)
{
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, leaf);
    SSL_CTX_use_PrivateKey(server, leafKey);
    if (intermediate) {
        // SSL_CTX_add_extra_chain_cert takes over the reference it is given. The extra one leaves
        // the caller's pointer valid; without it the certificate would be released twice.
        X509_up_ref(intermediate);
        SSL_CTX_add_extra_chain_cert(server, intermediate);
    }
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    LMRX509CertStore store;
    LMRX509CertStore_prepare(&store);
    const std::string pem = toPem(ca);
    LMRAddToCertStore(&store, pem.data(), static_cast<long>(pem.size()));
    LMRAddStoreToCTX(client, &store);
    // The store can go before the handshake starts because the client context keeps its own hold
    // on the added certificates.
    LMRX509CertStore_clear(&store);
    lmr::RequestCertRecord record;
    LMRSSLErrorInfo_init(&record.info);
    record.insecure = 0;
    // The callback finds its record in two steps: the context's ex data holds the slot's address,
    // and the scope object ties the slot to the record. Slot and record must therefore stay alive
    // while the handshake runs.
    lmr::CertRecordSlot slot = {nullptr};
    SSL_CTX_set_ex_data(client, lmr::sslErrorInfoIndex(), &slot);
    lmr::CertRecordScope scope(slot, record);
    // With SSL_VERIFY_PEER a rejected certificate ends the client's handshake, which the loop
    // below relies on to stop early.
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, lmr::verifyCallback);

    SSL* s = SSL_new(server);
    SSL* c = SSL_new(client);
    BIO *cb = nullptr, *sb = nullptr;
    // The two BIOs are joined back to back, so what one side writes the other can read without a
    // socket; size 0 selects the default buffer.
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    // Each BIO serves for reading and writing, and SSL_set_bio takes ownership, so SSL_free
    // releases it and no BIO_free follows.
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    // Neither side blocks: a call goes as far as the bytes at hand allow, so client and server
    // take turns. The limit of 20 rounds keeps a stalled handshake from looping forever.
    for (int i = 0; i < 20; ++i) {
        const int rc = SSL_do_handshake(c);
        SSL_do_handshake(s);
        // The loop stops when the client has finished or failed for good. A client that merely
        // wants more data goes round again, and the server's own result is not looked at.
        if (rc == 1 || (rc <= 0 && SSL_get_error(c, rc) == SSL_ERROR_SSL))
            break;
    }
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
    // A failed handshake leaves entries in the thread's error queue, where they could distort a
    // later SSL_get_error.
    ERR_clear_error();
    // The struct is copied with its string pointers, so the caller takes them over and must call
    // LMRSSLErrorInfo_clear.
    return record.info;
}

TEST_F(CertStore, VerifyCallbackRecordsTheJudgedCertificate)
{
    KeyPtr caKey = makeKey(), leafKey = makeKey();
    CertPtr ca = makeCert("Test CA", caKey.get(), nullptr, nullptr, true);
    CertPtr good = makeCert("good.example", leafKey.get(), ca.get(), caKey.get(), false, "DNS:good.example");
    // The last two arguments are offsets in seconds from now: validity began ten days ago
    // (-864000) and ended one day ago (-86400).
    CertPtr expired = makeCert("old.example", leafKey.get(), ca.get(), caKey.get(), false, "DNS:old.example",
                               -86400 * 10, -86400);

    LMRSSLErrorInfo ok = handshake(good.get(), leafKey.get(), ca.get());
    // A good certificate is recorded as well, with code 0, so the details are not limited to
    // failures.
    EXPECT_EQ(0, ok.code);
    ASSERT_NE(nullptr, ok.commonName);
    EXPECT_STREQ("good.example", ok.commonName);
    EXPECT_STREQ("/CN=good.example", ok.subject);
    ASSERT_NE(nullptr, ok.fingerprint);
    EXPECT_EQ(40u, strlen(ok.fingerprint));
    EXPECT_NE(nullptr, strstr(ok.pem, "BEGIN CERTIFICATE"));
    EXPECT_NE(nullptr, strstr(ok.notAfter, "GMT"));
    LMRSSLErrorInfo_clear(&ok);

    LMRSSLErrorInfo bad = handshake(expired.get(), leafKey.get(), ca.get());
    EXPECT_EQ(10, bad.code);
    // The code is the library's own number, while the reason is OpenSSL's text for the error.
    EXPECT_STREQ("certificate has expired", bad.reason);
    EXPECT_STREQ("old.example", bad.commonName);
    LMRSSLErrorInfo_clear(&bad);
    EXPECT_EQ(nullptr, bad.reason);
}

TEST_F(CertStore, ChainProblemsGetTheirCodes)
{
    KeyPtr rootKey = makeKey(), midKey = makeKey(), leafKey = makeKey(), strangerKey = makeKey();
    CertPtr root = makeCert("Root", rootKey.get(), nullptr, nullptr, true);
    // An intermediate that is no CA signs the leaf.
    CertPtr notCa = makeCert("Not a CA", midKey.get(), root.get(), rootKey.get(), false);
    // The signatures from root to leaf are in order, so the missing CA flag on the middle
    // certificate is the one thing left to reject.
    CertPtr underNotCa = makeCert("leaf.example", leafKey.get(), notCa.get(), midKey.get(), false, "DNS:leaf.example");
    CertPtr selfSigned = makeCert("self.example", leafKey.get(), nullptr, nullptr, false, "DNS:self.example");
    CertPtr stranger = makeCert("Stranger CA", strangerKey.get(), nullptr, nullptr, true);
    CertPtr unknownIssuer =
        makeCert("lost.example", leafKey.get(), stranger.get(), strangerKey.get(), false, "DNS:lost.example");

    // The client trusts just the root, so the server has to send the intermediate for the chain to
    // be built at all.
    LMRSSLErrorInfo a = handshake(underNotCa.get(), leafKey.get(), root.get(), notCa.get());
    EXPECT_EQ(23, a.code);
    EXPECT_STREQ("invalid CA certificate", a.reason);
    // The record names the certificate at fault, here the intermediate, and not the leaf the
    // server presented.
    EXPECT_STREQ("Not a CA", a.commonName);
    LMRSSLErrorInfo b = handshake(selfSigned.get(), leafKey.get(), root.get());
    EXPECT_EQ(17, b.code);
    EXPECT_STREQ("self.example", b.commonName);
    LMRSSLErrorInfo c = handshake(unknownIssuer.get(), leafKey.get(), root.get());
    // The stranger CA is neither sent nor trusted. OpenSSL may describe that as an issuer not
    // found locally (19) or a leaf signature it cannot verify (20), so both pass.
    EXPECT_TRUE(c.code == 19 || c.code == 20) << c.code << " " << (c.reason ? c.reason : "");
    EXPECT_STREQ("lost.example", c.commonName);
    for (LMRSSLErrorInfo* info : {&a, &b, &c})
        LMRSSLErrorInfo_clear(info);
}

}  // namespace
