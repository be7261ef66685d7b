// Library start and stop, settings and session records.
#include <gtest/gtest.h>

#include "api/internal.h"
#include "api/lumora_api.h"

namespace {

// The count goes 0, 2, 1, 0 and stays 0: a cleanup without a matching start must not take it to
// -1. The first check needs earlier tests in the process to have balanced their calls.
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

TEST(ApiSetup, DefaultUrlIsHttpsOnly)
{
    {
        const lmr::RequestSettings unset = lmr::copySettings();
        EXPECT_EQ("https", unset.scheme);
        EXPECT_EQ("lumora.invalid", unset.parentDomain);  // never resolves
        EXPECT_EQ(0, unset.port);
    }
    ASSERT_EQ(0, LMRSetDefaultURL("https://lumora.example:8443/some/path?q=1"));
    // Refused, the previous values kept: no scheme, another scheme, no host.
    for (const char* refused : {"lumora.example", "http://other.example", "ftp://other.example", "https://", ""}) {
        EXPECT_EQ(-1, LMRSetDefaultURL(refused)) << refused;
        const lmr::RequestSettings s = lmr::copySettings();
        EXPECT_EQ("https", s.scheme) << refused;
        EXPECT_EQ("lumora.example", s.parentDomain) << refused;
        EXPECT_EQ(8443, s.port) << refused;
    }
    // The scheme is recognised in any case and stored in lower case, while the host keeps its
    // spelling. With no port in the URL the port returns to 0 rather than staying at 8443.
    ASSERT_EQ(0, LMRSetDefaultURL("HTTPS://Other.example"));
    {
        const lmr::RequestSettings s = lmr::copySettings();
        EXPECT_EQ("https", s.scheme);
        EXPECT_EQ("Other.example", s.parentDomain);
        EXPECT_EQ(0, s.port);
    }
    EXPECT_EQ(0, LMRSetDefaultURL(nullptr));
    const lmr::RequestSettings s = lmr::copySettings();
    EXPECT_EQ("https", s.scheme);
    EXPECT_EQ("lumora.invalid", s.parentDomain);
    EXPECT_EQ(0, s.port);
}

TEST(ApiSetup, SettingsAndRecords)
{
    // Verbosity is stored as one of two values: 1 and 7 both become 2, while 0 and -3 become 0.
    for (int level : {1, 7}) {
        LMRSetVerbose(level);
        EXPECT_EQ(2, lmr::copySettings().verbose);
    }
    for (int level : {0, -3}) {
        LMRSetVerbose(level);
        EXPECT_EQ(0, lmr::copySettings().verbose);
    }
    LMRSetTimeout(5, -1);
    EXPECT_EQ(5, lmr::copySettings().connectTimeout);
    EXPECT_EQ(-1, lmr::copySettings().totalTimeout);

    // An empty file will do, as the setter does not need a certificate in it to accept the path.
    const std::string file = ::testing::TempDir() + "/lmr_ca.pem";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    EXPECT_EQ(0, LMRSetCACertFile(file.c_str()));
    EXPECT_EQ(file, lmr::copySettings().caCertFile);
    // Unlike a refused URL, a refused CA path does not keep the previous one; the setting ends up
    // empty.
    EXPECT_EQ(-1, LMRSetCACertFile("/nonexistent/ca.pem"));
    EXPECT_EQ("", lmr::copySettings().caCertFile);
    remove(file.c_str());

    LMRProxyInfo proxy;
    LMRProxyInfo_init(&proxy);
    EXPECT_EQ(nullptr, LMRProxyInfoPtr_copy(&proxy));  // no host
    proxy.host = LMRCopyString("proxy.example");
    proxy.password = LMRCopyString("secret");
    proxy.port = 3128;
    LMRSetProxyInfo(&proxy);
    {
        const lmr::RequestSettings s = lmr::copySettings();  // a copy of its own
        ASSERT_NE(nullptr, s.proxy);
        EXPECT_NE(proxy.host, s.proxy->host);
        EXPECT_STREQ("proxy.example", s.proxy->host);
        EXPECT_STREQ("secret", s.proxy->password);
        EXPECT_EQ(3128, s.proxy->port);
    }
    LMRProxyInfo_clear(&proxy);
    LMRSetProxyInfo(&proxy);  // cleared record: direct connection
    EXPECT_EQ(nullptr, lmr::copySettings().proxy);

    LMRUserSession session;
    LMRUserSession_init(&session);
    // Even a session with no private part gives a string, an empty one, which the caller has to
    // free.
    char* message = LMRGetLastErrorMsg(&session);
    ASSERT_NE(nullptr, message);
    EXPECT_STREQ("", message);
    LMRFree(message);
    // The per-session switch lives in the private part, so it fails until that exists. A new
    // private part takes the global flag, here 0, and can then be set to 1 on its own while the
    // global flag is still 0.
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
    // The bound is a moment in 2020 in milliseconds, so a clock that returned seconds would fail.
    EXPECT_GT(LMRGetMilliTime(), 1600000000000ull);
    EXPECT_EQ(nullptr, LMRCopyString(nullptr));
}

}  // namespace
