// Sign-in against the test sync service: the documents asked for, the
// notifications of success and of every failure, a refused address, and a
// stop while the first request hangs.

#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "daemon/engine/daemon.h"
#include "voveri/config.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/signin_fixture.h"

namespace {

using Sync::NotificationType::ACCOUNT_ERROR_PERM;
using Sync::NotificationType::APP_STATE;
using Sync::NotificationType::NETWORK_CONNECTION;
using Sync::NotificationType::NETWORK_ERROR_TRANS;
using Sync::NotificationType::SERVER_ERROR_CERT;
using Sync::NotificationType::UNEXPECTED_ERROR;

class BootstrapTest : public EngineTest::SignInFixture {
protected:
    boost::shared_ptr<Sync::IDaemon> makeEngine(const std::string& address)
    {
        boost::shared_ptr<Sync::IDaemon> engine = SignInFixture::makeEngine(address);
        engine->setClientInfo("engine-test", "1.0");
        return engine;
    }

    // The engine's requests to the sync service (the reachability check asks "/").
    std::vector<std::string> documentRequests()
    {
        std::vector<std::string> out;
        for (const LmrTest::RequestRecord& r : service.requests())
            if (r.path() != "/")
                out.push_back(r.method + " " + r.path());
        return out;
    }
};

TEST_F(BootstrapTest, SignInReadsFiveDocumentsAndReachesState2)
{
    EngineTest::Notifications notes;
    boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl());
    engine->authenticate(true);
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    EXPECT_EQ(Sync::IDaemon::kStateAuthenticated, engine->getState());

    std::vector<Sync::Notification> all = notes.excluding(NETWORK_CONNECTION);
    std::vector<Sync::Notification> states;
    for (const Sync::Notification& n : all)
        if (n.type == APP_STATE)
            states.push_back(n);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(1, states[0].code);
    EXPECT_EQ("", states[0].message);
    EXPECT_EQ(2, states[1].code);
    EXPECT_EQ("LMR_AUTH", states[1].message);

    std::string root = service.item("").id;
    EXPECT_EQ((std::vector<std::string>{"GET /data/api", "GET /data/api/folders/" + root, "GET /data/api/config",
                                        "GET /data/api/account", "GET /data/api/account"}),
              documentRequests());
    for (const LmrTest::RequestRecord& r : service.requests()) {
        EXPECT_EQ("engine-test/1.0", r.header("User-Agent")) << r.path();
        // The reachability check carries no token.
        EXPECT_EQ(r.path() != "/", r.hasHeader("Authorization")) << r.path();
    }
    EXPECT_TRUE(engine->quotaAvailable.value());
    EXPECT_EQ(0u, engine->fileCount.value().get_value_or(99));
    int files = -1, folders = -1;
    EXPECT_TRUE(engine->getItemCounts(files, folders));

    engine->stop();
    EXPECT_EQ((std::vector<int>{1, 2, 0}), notes.codes(APP_STATE));
}

TEST_F(BootstrapTest, EachFailureGivesItsNotification)
{
    struct Case {
        int status;         // 0: the connection is closed without an answer; -1: no answer in time
        int64_t firstType;  // firstTime true
        int firstCode;
        int64_t laterType;  // firstTime false
        int laterCode;
    } cases[] = {
        {401, ACCOUNT_ERROR_PERM, 1, ACCOUNT_ERROR_PERM, 1},
        {404, ACCOUNT_ERROR_PERM, 2, ACCOUNT_ERROR_PERM, 2},
        {403, ACCOUNT_ERROR_PERM, 40, ACCOUNT_ERROR_PERM, 40},
        {407, ACCOUNT_ERROR_PERM, 21, NETWORK_ERROR_TRANS, 21},
        {502, ACCOUNT_ERROR_PERM, 20, NETWORK_ERROR_TRANS, 20},
        {504, ACCOUNT_ERROR_PERM, 20, NETWORK_ERROR_TRANS, 20},
        {418, ACCOUNT_ERROR_PERM, 11, NETWORK_ERROR_TRANS, 11},
        {406, ACCOUNT_ERROR_PERM, 41, NETWORK_ERROR_TRANS, 41},
        {415, ACCOUNT_ERROR_PERM, 41, NETWORK_ERROR_TRANS, 41},
        {500, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 10},
        {503, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 10},
        // A time-out, the server's or our own, is a network failure.
        {408, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 0},
        {-1, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 0},
        // The generic path: a status of no mapped kind, and a transport failure.
        {400, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 0},
        {0, ACCOUNT_ERROR_PERM, 2, NETWORK_ERROR_TRANS, 0},
    };
    for (const Case& c : cases) {
        for (bool firstTime : {true, false}) {
            SCOPED_TRACE(std::to_string(c.status) + (firstTime ? " first" : " later"));
            service.clearFaults();
            LmrTest::Fault fault;
            fault.method = "GET";
            fault.path = "/data/api";
            if (c.status > 0)
                fault.status = c.status;
            else if (c.status == 0)
                fault.dropAfter = 0;
            else
                fault.stallAfter = 0;
            setting("http.timeout", c.status < 0 ? "1" : "180");
            service.addFault(fault);

            EngineTest::Notifications notes;
            boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl());
            engine->authenticate(firstTime);
            ASSERT_TRUE(notes.waitFor(APP_STATE, 0));
            EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());

            bool generic = firstTime && (c.status == 400 || c.status == 0);
            std::vector<Sync::Notification> all = notes.excluding(NETWORK_CONNECTION);
            ASSERT_EQ(3u, all.size());
            EXPECT_EQ(APP_STATE, all[0].type);
            EXPECT_EQ(1, all[0].code);
            EXPECT_EQ(firstTime ? c.firstType : c.laterType, all[1].type);
            EXPECT_EQ(firstTime ? c.firstCode : c.laterCode, all[1].code);
            EXPECT_EQ(generic ? "Can't connect to server in authImpl" : "LMR_AUTH", all[1].message);
            EXPECT_EQ(APP_STATE, all[2].type);
            EXPECT_EQ(0, all[2].code);
            EXPECT_EQ("", all[2].message);
            engine->stop();
            EXPECT_EQ(3u, notes.excluding(NETWORK_CONNECTION).size());  // a stopped engine posts nothing more
        }
    }
}

// A CA of its own that signed nothing the service presents.
std::string otherCaPem()
{
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Other CA"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

TEST_F(BootstrapTest, ServerCertificateThatDoesNotVerify)
{
    std::string wrongCa = otherCaPem();
    ASSERT_NE(std::string::npos, wrongCa.find("BEGIN CERTIFICATE"));
    for (bool firstTime : {true, false}) {
        SCOPED_TRACE(firstTime ? "first" : "later");
        EngineTest::Notifications notes;
        boost::shared_ptr<Sync::IDaemon> engine = SignInFixture::makeEngine(service.baseUrl());
        engine->setLumoraSuiteTokenInfo(service.token(), service.baseUrl(), "tester", wrongCa);
        engine->authenticate(firstTime);
        ASSERT_TRUE(notes.waitFor(APP_STATE, 0));
        std::vector<Sync::Notification> all = notes.excluding(NETWORK_CONNECTION);
        ASSERT_EQ(3u, all.size());
        EXPECT_EQ(SERVER_ERROR_CERT, all[1].type);
        EXPECT_EQ(0, all[1].code);
        EXPECT_EQ("LMR_AUTH", all[1].message);
        EXPECT_EQ(APP_STATE, all[2].type);
        EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
        engine->stop();
    }
    // No request got past the handshake.
    EXPECT_TRUE(documentRequests().empty());
}

TEST_F(BootstrapTest, RefusedAddressMakesNoRequest)
{
    std::string port = std::to_string(service.port());
    for (const std::string& address : std::vector<std::string>{"http://127.0.0.1:" + port, "https://", "ftp://127.0.0.1:" + port}) {
        SCOPED_TRACE(address);
        service.clearRequests();
        EngineTest::Notifications notes;
        EngineTest::LogGuard log;
        boost::shared_ptr<Sync::IDaemon> engine = makeEngine(address);
        engine->authenticate(true);
        ASSERT_TRUE(notes.waitFor(APP_STATE, 0));
        std::vector<Sync::Notification> all = notes.excluding(NETWORK_CONNECTION);
        ASSERT_EQ(3u, all.size());
        EXPECT_EQ(ACCOUNT_ERROR_PERM, all[1].type);
        EXPECT_EQ(2, all[1].code);
        EXPECT_EQ("LMR_AUTH", all[1].message);
        EXPECT_TRUE(log.sink->has("ERROR Bad host URI. can't log in to " + address));
        engine->stop();
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST_F(BootstrapTest, StopWhileTheServiceRootHangs)
{
    LmrTest::Fault fault;
    fault.method = "GET";
    fault.path = "/data/api";
    fault.stallAfter = 0;
    service.addFault(fault);

    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl());
    engine->authenticate(true);
    // Wait until the request is held by the service.
    while (documentRequests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine->stop();

    EXPECT_TRUE(log.sink->has("WARN Startup cancelled during initial bootstrap"));
    EXPECT_EQ((std::vector<int>{1, 0}), notes.codes(APP_STATE));
    EXPECT_EQ(2u, notes.excluding(NETWORK_CONNECTION).size());
    EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
}

}  // namespace
