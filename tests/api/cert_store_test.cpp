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
    int add(const std::string& bytes) { return LMRAddToCertStore(&store, bytes.data(), static_cast<long>(bytes.size())); }

    LMRX509CertStore store;
};

TEST_F(CertStore, AddsPemAndDerOnceAndRefusesGarbage)
{
    KeyPtr key = makeKey();
    CertPtr a = makeCert("a", key.get(), nullptr, nullptr, true);
    CertPtr b = makeCert("b", key.get(), nullptr, nullptr, true);
    EXPECT_EQ(0, add(toPem(a.get())));
    EXPECT_EQ(0, add(toPem(a.get())));
    EXPECT_EQ(0, add(toDer(a.get())));  // the same certificate in DER form
    EXPECT_EQ(1, store.count);
    EXPECT_EQ(0, add(toPem(b.get()) + toPem(a.get())));  // the first certificate of the text
    EXPECT_EQ(2, store.count);
    EXPECT_EQ(-1, add("random bytes that are no certificate"));
    EXPECT_EQ(-1, LMRAddToCertStore(&store, nullptr, 10));
    EXPECT_EQ(-1, LMRAddToCertStore(&store, "x", 0));
    EXPECT_EQ(-1, LMRAddToCertStore(nullptr, "x", 1));
    EXPECT_EQ(2, store.count);

    LMRX509CertStore unprepared;
    LMRX509CertStore_init(&unprepared);
    const std::string pem = toPem(a.get());
    EXPECT_EQ(-1, LMRAddToCertStore(&unprepared, pem.data(), static_cast<long>(pem.size())));
    EXPECT_EQ(-1, LMRGetOSCertStore(&unprepared));

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    LMRX509CertStore empty;
    LMRX509CertStore_init(&empty);
    LMRX509CertStore_prepare(&empty);
    EXPECT_EQ(0, LMRAddStoreToCTX(ctx, &empty));
    EXPECT_EQ(0, LMRAddStoreToCTX(ctx, &store));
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
    EXPECT_EXIT(
        {
            setenv("SSL_CERT_FILE", "/nonexistent/anchors.pem", 1);
            LMRX509CertStore s;
            LMRX509CertStore_prepare(&s);
            std::exit(LMRGetOSCertStore(&s) == -1 && s.count == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream system(X509_get_default_cert_file());
    if (!system)
        GTEST_SKIP() << "no system CA bundle at " << X509_get_default_cert_file();
    EXPECT_EQ(0, LMRGetOSCertStore(&store));
    EXPECT_GT(store.count, 10);
    const long count = store.count;
    EXPECT_EQ(0, LMRGetOSCertStore(&store));  // de-duplicated
    EXPECT_EQ(count, store.count);
}

TEST(CertStoreMapping, X509ErrorsToLibraryCodes)
{
    const std::pair<int, int> table[] = {
        {0, 0},   {2, 2},   {10, 10}, {16, 16}, {17, 38}, {18, 17}, {19, 18}, {20, 19}, {21, 20},
        {27, 26}, {28, 27}, {29, 38}, {40, 38}, {41, 28}, {42, 38}, {43, 29}, {44, 30}, {45, 31},
        {46, 38}, {47, 32}, {48, 33}, {49, 34}, {50, 38}, {51, 35}, {52, 36}, {53, 38}, {54, 37},
        {1, 38},  {62, 38},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.second, lmr::sslErrorCodeFromX509(row.first)) << row.first;
}

// One TLS handshake in memory, the client verifying with the callback.
LMRSSLErrorInfo handshake(X509* leaf, EVP_PKEY* leafKey, X509* ca)
{
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, leaf);
    SSL_CTX_use_PrivateKey(server, leafKey);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    LMRX509CertStore store;
    LMRX509CertStore_prepare(&store);
    const std::string pem = toPem(ca);
    LMRAddToCertStore(&store, pem.data(), static_cast<long>(pem.size()));
    LMRAddStoreToCTX(client, &store);
    LMRX509CertStore_clear(&store);
    LMRSSLErrorInfo info;
    LMRSSLErrorInfo_init(&info);
    SSL_CTX_set_ex_data(client, lmr::sslErrorInfoIndex(), &info);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, lmr::verifyCallback);

    SSL* s = SSL_new(server);
    SSL* c = SSL_new(client);
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    for (int i = 0; i < 20; ++i) {
        const int rc = SSL_do_handshake(c);
        SSL_do_handshake(s);
        if (rc == 1 || (rc <= 0 && SSL_get_error(c, rc) == SSL_ERROR_SSL))
            break;
    }
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
    ERR_clear_error();
    return info;
}

TEST_F(CertStore, VerifyCallbackRecordsTheJudgedCertificate)
{
    KeyPtr caKey = makeKey(), leafKey = makeKey();
    CertPtr ca = makeCert("Test CA", caKey.get(), nullptr, nullptr, true);
    CertPtr good = makeCert("good.example", leafKey.get(), ca.get(), caKey.get(), false, "DNS:good.example");
    CertPtr expired = makeCert("old.example", leafKey.get(), ca.get(), caKey.get(), false, "DNS:old.example",
                               -86400 * 10, -86400);

    LMRSSLErrorInfo ok = handshake(good.get(), leafKey.get(), ca.get());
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
    EXPECT_STREQ("certificate has expired", bad.reason);
    EXPECT_STREQ("old.example", bad.commonName);
    LMRSSLErrorInfo_clear(&bad);
    EXPECT_EQ(nullptr, bad.reason);
}

}  // namespace
