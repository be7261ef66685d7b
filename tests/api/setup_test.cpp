// Library start and stop, settings and session records.
#include <gtest/gtest.h>

#include "api/internal.h"
#include "api/lumora_api.h"

namespace {

TEST(ApiSetup, StartCountIsReferenceCounted)
{
    EXPECT_EQ(0, lmr::settings().startCount);
    LMRAPIInitialize();
    LMRAPIInitialize();
    LMRAPICleanup();
    EXPECT_EQ(1, lmr::settings().startCount);
    EXPECT_GE(lmr::sslErrorInfoIndex(), 0);
    LMRAPICleanup();
    EXPECT_EQ(0, lmr::settings().startCount);
    LMRAPICleanup();
    EXPECT_EQ(0, lmr::settings().startCount);
}

TEST(ApiSetup, DefaultUrl)
{
    lmr::Settings& s = lmr::settings();
    ASSERT_EQ(0, LMRSetDefaultURL("https://lumora.example:8443/some/path?q=1"));
    EXPECT_STREQ("https", s.scheme);
    EXPECT_STREQ("lumora.example", s.parentDomain);
    EXPECT_EQ(8443, s.port);
    EXPECT_EQ(-1, LMRSetDefaultURL("lumora.example"));  // no scheme: refused, values kept
    EXPECT_STREQ("lumora.example", s.parentDomain);
    EXPECT_EQ(8443, s.port);
    EXPECT_EQ(0, LMRSetDefaultURL(nullptr));
    EXPECT_EQ(nullptr, s.scheme);
    EXPECT_EQ(nullptr, s.parentDomain);
    EXPECT_EQ(0, s.port);
}

TEST(ApiSetup, SettingsAndRecords)
{
    lmr::Settings& s = lmr::settings();
    for (int level : {1, 7}) {
        LMRSetVerbose(level);
        EXPECT_EQ(2, s.verbose);
    }
    for (int level : {0, -3}) {
        LMRSetVerbose(level);
        EXPECT_EQ(0, s.verbose);
    }

    const std::string file = ::testing::TempDir() + "/lmr_ca.pem";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    EXPECT_EQ(0, LMRSetCACertFile(file.c_str()));
    EXPECT_STREQ(file.c_str(), s.caCertFile);
    EXPECT_EQ(-1, LMRSetCACertFile("/nonexistent/ca.pem"));
    EXPECT_EQ(nullptr, s.caCertFile);
    remove(file.c_str());

    LMRProxyInfo proxy;
    LMRProxyInfo_init(&proxy);
    EXPECT_EQ(nullptr, LMRProxyInfoPtr_copy(&proxy));  // no host
    proxy.host = LMRCopyString("proxy.example");
    proxy.password = LMRCopyString("secret");
    proxy.port = 3128;
    LMRSetProxyInfo(&proxy);
    ASSERT_NE(nullptr, s.proxy);
    EXPECT_STREQ("proxy.example", s.proxy->host);
    EXPECT_STREQ("secret", s.proxy->password);
    EXPECT_EQ(3128, s.proxy->port);
    LMRProxyInfo_clear(&proxy);
    LMRSetProxyInfo(&proxy);  // cleared record: direct connection
    EXPECT_EQ(nullptr, s.proxy);

    LMRUserSession session;
    LMRUserSession_init(&session);
    char* message = LMRGetLastErrorMsg(&session);
    ASSERT_NE(nullptr, message);
    EXPECT_STREQ("", message);
    LMRFree(message);
    EXPECT_EQ(-1, LMRValidateSessionAPISignatures(&session, 0));
    LMRValidateAPISignatures(0);
    ASSERT_TRUE(lmr::ensureSessionPrivate(&session));
    EXPECT_EQ(0, session.priv->validateSignatures);
    EXPECT_EQ(0, LMRValidateSessionAPISignatures(&session, 1));
    EXPECT_EQ(1, session.priv->validateSignatures);
    LMRValidateAPISignatures(1);
    session.sessionToken = LMRCopyString("token");
    LMRUserSession_clear(&session);
    EXPECT_EQ(nullptr, session.priv);
    EXPECT_EQ(nullptr, session.sessionToken);

    EXPECT_STREQ("1.0.0.1749346", LMRGetAPIVersion());
    EXPECT_GT(LMRGetMilliTime(), 1600000000000ull);
    EXPECT_EQ(nullptr, LMRCopyString(nullptr));
}

}  // namespace
