// SSL set-up: the version rule, one-time set-up and teardown, the default
// context's protocols and ciphers against `openssl s_client`, certificate
// chains and Diffie-Hellman parameters.

#include <atomic>
#include <thread>

#include <openssl/dh.h>
#include <openssl/ssl.h>

#include "ssl/sslInt.h"
#include "ssl_test_util.h"

using namespace ssltest;

namespace {

// Only the major number in the top hex digit decides. The rows sit on both sides of each edge:
// 0x2fffffff is one below the first accepted value 0x30000000, and 0x40000000 is one above the
// last accepted value 0x3fffffff. The final check runs the same rule on the library the test is
// linked with.
TEST(SslSetup, VersionRuleAcceptsOpenSsl3Only)
{
    struct {
        unsigned long version;
        bool accepted;
    } cases[] = {{0x2fffffffUL, false}, {0x30000000UL, true}, {0x3fffffffUL, true}, {0x40000000UL, false}};
    for (const auto& c : cases)
        EXPECT_EQ(SSLVersionAccepted(c.version), c.accepted) << std::hex << c.version;
    EXPECT_TRUE(SSLVersionAccepted(OpenSSL_version_num()));
}

TEST(SslSetupDeathTest, UnsupportedVersionPanics)
{
    // In this style the child process starts the test binary afresh instead of continuing from a
    // fork, so threads started by other tests in this process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One version lies above the accepted range and the next, with major number 1, below it. The
    // expected text is a regular expression searched for in the child's stderr, and the folder
    // handed in must appear in the message.
    EXPECT_DEATH(SSLCheckVersion(0x40000000UL, "/opt/D"), "Failed to load OpenSSL libraries. libdir is /opt/D");
    EXPECT_DEATH(SSLCheckVersion(0x1010117fUL, "/opt/D"), "Failed to load OpenSSL libraries");
}

TEST(SslSetup, SecondInitBindsNothing)
{
    // Whether this call does the set-up or finds it done by an earlier test makes no difference,
    // because the count and the context are read only afterwards.
    SSL_Init(nullptr, nullptr, nullptr);
    unsigned loads = SSLLoadCount();
    SSL_CTX* ctx = SSL_GetDefaultContext();
    // A different folder is passed on purpose: if the call did any work, the load count or the
    // context pointer would change.
    SSL_Init(nullptr, "/another/folder", nullptr);
    EXPECT_EQ(SSLLoadCount(), loads);
    EXPECT_EQ(SSL_GetDefaultContext(), ctx);
}

// Atomic because both threads of the test below may be inside SlowFolder at once.
std::atomic<int> folderCalls;
char* SlowFolder(const char* data, const char*)
{
    folderCalls++;
    // The pause keeps the first set-up open long enough for the second thread to call SSL_Init
    // while it is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return strdup(data);
}

TEST(SslSetup, TwoThreadsWithSlowFolderFunctionLoadOnce)
{
    // Set-up has to be undone first, otherwise both threads would find it complete and never
    // compete. The count is read after the teardown, so exactly one further load is expected.
    SSL_Exit();
    unsigned loads = SSLLoadCount();
    folderCalls = 0;
    std::thread a([] { SSL_Init(SlowFolder, "/folder/a", nullptr); });
    std::thread b([] { SSL_Init(SlowFolder, "/folder/b", nullptr); });
    a.join();
    b.join();
    EXPECT_EQ(SSLLoadCount(), loads + 1);
    // At least one call, not exactly one: the thread that comes second may or may not ask for its
    // folder, and only the number of loads is fixed.
    EXPECT_GE(folderCalls.load(), 1);
    EXPECT_NE(SSL_GetDefaultContext(), nullptr);
}

// The ASSERT macros return from this helper alone. After a fatal failure here the calling test
// still runs on with its next statement.
void ExpectDefaultContext(SSL_CTX* ctx)
{
    ASSERT_NE(ctx, nullptr);
    uint64_t opts = SSL_CTX_get_options(ctx);
    // The masked options are compared with the whole mask because SSL_OP_ALL covers several bits.
    // A plain truth test would pass with just one of them set.
    EXPECT_EQ(opts & (SSL_OP_ALL | SSL_OP_NO_TICKET), static_cast<uint64_t>(SSL_OP_ALL | SSL_OP_NO_TICKET));
    // With this option clear, OpenSSL reports a peer that closes the connection without a
    // close_notify as an error rather than as a normal end.
    EXPECT_EQ(opts & SSL_OP_IGNORE_UNEXPECTED_EOF, 0u);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_AUTO_RETRY);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx), 1);
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "TLS_AES_256_GCM_SHA384");
    for (const auto& n : names) {
        // TLS 1.3 names say nothing about the key exchange, so the two allowed suites are compared
        // whole. TLS 1.2 names are judged by their parts: ECDHE-RSA-AES128-GCM-SHA256 passes,
        // while AES128-GCM-SHA256 fails for lack of the ECDHE- prefix.
        bool tls13 = n == "TLS_AES_256_GCM_SHA384" || n == "TLS_AES_128_GCM_SHA256";
        bool ecdheGcm = n.rfind("ECDHE-", 0) == 0 && n.find("-AES") != std::string::npos &&
                        n.find("GCM") != std::string::npos;
        EXPECT_TRUE(tls13 || ecdheGcm) << n;
    }
    char* cert = nullptr;
    char* key = nullptr;
    SSL_GetCertAndKeyFiles(&cert, &key);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(std::string(cert).rfind("/etc/Corvane Valtor/ssl/", 0), 0u) << cert;
    EXPECT_NE(std::string(cert).find(".crt"), std::string::npos);
    EXPECT_NE(std::string(key).find(".key"), std::string::npos);
    // The caller owns both strings it got from SSL_GetCertAndKeyFiles and releases them with free.
    free(cert);
    free(key);
}

TEST(SslSetup, ExitAndInitRestoreTheDefaultContext)
{
    SSL_Init(nullptr, nullptr, nullptr);
    ExpectDefaultContext(SSL_GetDefaultContext());
    // These settings are changed only so that the teardown has something to forget. After the next
    // SSL_Init the file names must be the defaults again and the auxiliary files null.
    SSL_SetCertAndKeyFiles("/tmp/a.crt", "/tmp/a.key");
    SSL_SetAuxFiles("one", "two");
    EXPECT_EQ(SSL_SetCipherList("ECDHE-ECDSA-AES128-GCM-SHA256"), 1);
    SSL_Exit();
    EXPECT_EQ(SSL_GetDefaultContext(), nullptr);
    SSL_Exit();  // not initialised: nothing happens
    SSL_Init(nullptr, nullptr, nullptr);
    ExpectDefaultContext(SSL_GetDefaultContext());
    // Address 1 is a marker that is never dereferenced. If the getter left its outputs alone, the
    // null checks below would fail, which variables starting as null could not show.
    char* a = reinterpret_cast<char*>(1);
    char* b = reinterpret_cast<char*>(1);
    SSL_GetAuxFiles(&a, &b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(SSL_LoadVerifyLocations(nullptr, nullptr, "/"));
}

TEST(SslSetup, LoadMechanismOtherThanFilesIsRefused)
{
    SSL_Init(nullptr, nullptr, nullptr);
    basetest::LogCapture log;
    SSL_SetLoadMechanism(1);
    EXPECT_FALSE(SSLLoadCertificates(SSL_GetDefaultContext()));
    // The mechanism is a process-wide setting, so it goes back to 0 before the test ends; later
    // tests load their certificates from files.
    SSL_SetLoadMechanism(0);
    EXPECT_TRUE(log.Contains("SSLLoadCertificates: Unsupported load mechanism: 1"));
}

// The server side of the library on the default context, one connection.
struct AcceptServer {
    // Declared before the thread, so the socket is already listening when the thread starts and is
    // closed only after the destructor has joined it. A client may connect before accept is
    // reached, since the connection waits in the backlog.
    Listener listener;
    std::thread thread;
    // Stays -1 if no client came, then becomes 0 for a failed handshake or 1 for a completed one.
    std::atomic<int> result{-1};
    explicit AcceptServer(SSL_CTX* ctx = nullptr)
    {
        thread = std::thread([this, ctx] {
            int fd = listener.accept();
            // The listener gives up after its default 20 seconds, so a client that never connects
            // cannot make wait() hang.
            if (fd < 0)
                return;
            SSLConnection* conn = SSL_New(fd, TRUE);
            // A null context selects SSL_Accept. SSL_CompleteAccept is tried only after the first
            // step has succeeded.
            bool ok = (ctx ? SSL_AcceptWithCtx(conn, ctx) : SSL_Accept(conn)) && SSL_CompleteAccept(conn);
            if (ok)
                SSL_Write(conn, "hello\n", 6);
            result = ok ? 1 : 0;
            SSL_Shutdown(conn);
        });
    }
    ~AcceptServer()
    {
        // Destroying a thread that is still joinable ends the process. The check is needed because
        // wait() may have joined it already.
        if (thread.joinable())
            thread.join();
    }
    // Call this once at most, as a second join on the same thread throws. Joining first makes the
    // result final before it is read.
    int wait()
    {
        thread.join();
        return result;
    }
};

std::string SClient(int port, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-servername", "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv);
    // The return value is ignored: when the handshake is refused the client ends its output early,
    // and the text read so far is still wanted for failure messages.
    c.waitFor("---\n", std::chrono::seconds(5));
    return c.finish();
}

// Members are initialised in the order of declaration, so the folder and key must come before the
// certificate and files made from them. The key is RSA because the cipher cases name RSA suites.
struct ServerFiles {
    TempDir dir;
    LmrTest::KeyPtr key = LmrTest::makeRsaKey(2048);
    LmrTest::CertPtr cert = LmrTest::makeCert("localhost", key.get(), nullptr, nullptr, false, "DNS:localhost");
    std::string certFile = dir.write("server.crt", LmrTest::toPem(cert.get()));
    std::string keyFile = dir.write("server.key", LmrTest::keyPem(key.get()));
};

TEST(SslSetup, DefaultContextOffersOnlyAesGcmWithForwardSecrecy)
{
    SSL_Init(nullptr, nullptr, nullptr);
    ServerFiles files;
    SSL_SetCertAndKeyFiles(files.certFile.c_str(), files.keyFile.c_str());
    ASSERT_TRUE(SSL_EnsureCertificatesLoaded());
    // Each refused row asks for one thing the server must not offer, such as a CBC suite, DHE or
    // ChaCha20. The TLS 1.1 row lowers the client's own security level to 0 so that the client is
    // willing and the refusal comes from the server.
    struct {
        std::vector<std::string> args;
        bool passes;
    } cases[] = {
        {{"-tls1_3"}, true},
        {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "AES128-SHA"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},
        {{"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, false},
        {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, false},
    };
    for (const auto& c : cases) {
        // A new server for each row, since one AcceptServer handles a single connection.
        AcceptServer server;
        std::string out = SClient(server.listener.port, c.args);
        EXPECT_EQ(server.wait(), c.passes ? 1 : 0) << c.args[0] << " " << c.args.back() << "\n" << out;
    }
}

// OpenSSL runs this callback before it chooses a cipher, so the list and the DH callback set on
// the connection apply to the handshake in progress.
int DheHello(SSL* ssl, int*, void*)
{
    SSL_set_cipher_list(ssl, "DHE-RSA-AES256-GCM-SHA384");
    SSL_SetTmpDHCallback(ssl);
    return SSL_CLIENT_HELLO_SUCCESS;
}

TEST(SslSetup, ConnectionDhCallbackOffers2048Bits)
{
    SSL_Init(nullptr, nullptr, nullptr);
    TempDir dir;
    // Neither file exists in the new folder, so the 2048 bits seen by the client come from the
    // built-in parameters.
    SSL_SetDHParamFiles((dir.path + "/none512.pem").c_str(), (dir.path + "/none1024.pem").c_str());
    ServerFiles files;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, files.cert.get());
    SSL_CTX_use_PrivateKey(ctx, files.key.get());
    SSL_CTX_set_client_hello_cb(ctx, DheHello, nullptr);
    {
        AcceptServer server(ctx);
        std::string out = SClient(server.listener.port, {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"});
        EXPECT_EQ(server.wait(), 1) << out;
        EXPECT_NE(out.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << out;
    }
    // Freed only after the inner block has ended and the server's thread, which uses the context,
    // has been joined.
    SSL_CTX_free(ctx);
}

int DhBits(DH* dh)
{
    // Null counts as 0 bits, so a missing result shows up as an ordinary mismatch with the
    // expected size.
    return dh ? DH_bits(dh) : 0;
}

TEST(SslSetup, DhParametersFromFilesAndBuiltIn)
{
    SSL_Exit();
    SSL_Init(nullptr, nullptr, nullptr);
    TempDir dir;
    std::string missing = dir.path + "/missing.pem";
    SSL_SetDHParamFiles(missing.c_str(), missing.c_str());
    {
        basetest::LogCapture log;
        // The context callback serves parameters from files alone and returns null without one,
        // whereas SSLTmpDHCallback falls back to built-in ones. Those have a floor of 2048 bits,
        // and a request in between is rounded up: 3072 gives 4096.
        EXPECT_EQ(SSLContextDHCallback(nullptr, 0, 512), nullptr);
        EXPECT_EQ(DhBits(SSLTmpDHCallback(nullptr, 0, 512)), 2048);
        EXPECT_EQ(DhBits(SSLTmpDHCallback(nullptr, 0, 1024)), 2048);
        EXPECT_EQ(DhBits(SSLTmpDHCallback(nullptr, 0, 2048)), 2048);
        EXPECT_EQ(DhBits(SSLTmpDHCallback(nullptr, 0, 3072)), 4096);
        int opened = 0;
        for (const auto& l : log.Lines())
            if (l.find("Error opening DH parameter file") != std::string::npos)
                opened++;
        // Both slots hold the same path, yet each is opened once, which makes two messages for all
        // five requests.
        EXPECT_EQ(opened, 2) << log.All();  // once per file name, not per request
    }
    // A parameter file with a 1024-bit prime is refused; a 2048-bit one is used.
    std::string weak = dir.path + "/weak.pem";
    std::string good = dir.path + "/good.pem";
    ASSERT_EQ(system(("openssl genpkey -genparam -algorithm DH -pkeyopt dh_rfc5114:1 -out '" + weak + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system(("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out '" + good + "' 2>/dev/null").c_str()), 0);
    SSL_Exit();
    SSL_Init(nullptr, nullptr, nullptr);
    // The first file answers 512-bit requests and the second 1024-bit ones. So the request for
    // 1024 meets the refused file and gets null, while the one for 512 gets the 2048-bit file.
    SSL_SetDHParamFiles(good.c_str(), weak.c_str());
    basetest::LogCapture log;
    EXPECT_EQ(SSLContextDHCallback(nullptr, 0, 1024), nullptr);
    EXPECT_TRUE(log.Contains("Error reading DH parameter file \"" + weak + "\""));
    EXPECT_EQ(DhBits(SSLContextDHCallback(nullptr, 0, 512)), 2048);
    EXPECT_EQ(DhBits(SSLTmpDHCallback(nullptr, 0, 4096)), 4096);
}

TEST(SslSetup, CertChainServesTwoCertificatesAndABadSecondKeepsTheFirst)
{
    SSL_Exit();
    SSL_Init(nullptr, nullptr, nullptr);
    auto caKey = LmrTest::makeKey();
    auto ca = LmrTest::makeCert("Chain Root", caKey.get(), nullptr, nullptr, true);
    // The root signs the intermediate and the intermediate signs the leaf. Only the last two go
    // into the chain; the root is never handed to the server.
    auto midKey = LmrTest::makeKey();
    auto mid = LmrTest::makeCert("Chain Intermediate", midKey.get(), ca.get(), caKey.get(), true);
    auto leafKey = LmrTest::makeKey();
    auto leaf = LmrTest::makeCert("localhost", leafKey.get(), mid.get(), midKey.get(), false, "DNS:localhost");
    std::string leafPem = LmrTest::toPem(leaf.get());
    std::string midPem = LmrTest::toPem(mid.get());

    SSL_CTX* ctx = SSL_GetDefaultContext();
    std::vector<char*> texts = {&leafPem[0], const_cast<char*>("not a certificate")};
    {
        basetest::LogCapture log;
        SSL_SetCertChain(texts.data(), 2);
        // The position in the message counts from 0, so (1) is the second text.
        EXPECT_TRUE(log.Contains("SSL: Invalid certificate in chain (1):"));
    }
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), leaf.get()), 0);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(ctx, &extra);
    // A null list and an empty one both mean that no extra certificate was added.
    EXPECT_EQ(extra ? sk_X509_num(extra) : 0, 0);

    texts[1] = &midPem[0];
    SSL_SetCertChain(texts.data(), 2);
    SSL_CTX_get_extra_chain_certs(ctx, &extra);
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(sk_X509_num(extra), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), mid.get()), 0);

    // The key is set after the chain because OpenSSL checks it against the certificate already in
    // the context.
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, leafKey.get()), 1);
    SSLSetCertificatesLoaded();
    AcceptServer server;
    std::string out = SClient(server.listener.port, {"-showcerts"});
    EXPECT_EQ(server.wait(), 1) << out;
    size_t count = 0;
    // With -showcerts the client prints every certificate it received, so the number of PEM
    // headers is the number sent: the leaf and the intermediate.
    for (size_t at = out.find("BEGIN CERTIFICATE"); at != std::string::npos; at = out.find("BEGIN CERTIFICATE", at + 1))
        count++;
    EXPECT_EQ(count, 2u) << out;
}

}  // namespace
