// The desktop application's sign-in through the shared library's exports
// only, in the order the application makes its calls: settings, service
// check, activation and token from the registration page's redirect, the
// session, its stored text rebuilt at the next start, the token's time left
// and its refresh.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/lumora_api.h"
#include "tests/api/web_view.h"
#include "tests/service/test_identity.h"

namespace {

using namespace LmrTest;

// The count sits outside the test because the callback is a plain function and reaches it through
// the context pointer registered with it.
int g_certificateProblems = 0;
int certificateProblem(const LMRSSLErrorInfo*, void* context)
{
    ++*static_cast<int*>(context);
    return 0;
}

TEST(ApplicationFlow, SignInThroughTheSharedLibrary)
{
    TestIdentityService service;
    service.start();

    LMRAPIInitialize();
    ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
    ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
    LMRProxyInfo proxy;
    LMRProxyInfo_init(&proxy);  // no host: direct connections
    LMRSetProxyInfo(&proxy);
    EXPECT_EQ(0, LMRSetTimeout(10, 60));
    LMRSetSSLErrorCB(&certificateProblem, &g_certificateProblems);

    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    ASSERT_EQ(0, LMRGetServiceInfo("acme", &info));
    EXPECT_NE(nullptr, info.buildVersion);
    EXPECT_NE(nullptr, info.serverTime);
    LMRServiceInfo_clear(&info);

    const std::string location = registrationLocation(service);
    const std::string code = queryValue(location, "code");
    const std::string activation = queryValue(location, "activation_code");
    // Without a code the token request below has nothing to exchange, so the test stops here and
    // prints the redirect.
    ASSERT_FALSE(code.empty()) << location;

    LMROAuth2ClientActivationDetails client;
    LMROAuth2ClientActivationDetails_init(&client);
    // Activation comes before the token request because that request needs the client_id and
    // client_secret filled in here.
    ASSERT_EQ(0, LMRActivateOAuth2Client(activation.c_str(), &client));
    ASSERT_NE(nullptr, client.client_id);
    ASSERT_NE(nullptr, client.client_secret);

    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    ASSERT_EQ(0, LMRGetOAuth2AccessTokenByAuthorizationCode(&token, "acme", code.c_str(), client.client_id,
                                                            client.client_secret));
    EXPECT_STREQ("acme", token.orgName);
    EXPECT_NE(0u, token.access_token_issue_time);

    LMRUserSession session;
    LMRUserSession_init(&session);
    ASSERT_EQ(0, LMRLoginOAuth2AccessToken(&session, &token, client.client_id));
    ASSERT_NE(nullptr, session.sessionToken);
    EXPECT_STREQ("acme", session.orgName);
    EXPECT_STREQ(client.client_id, session.clientId);

    // The keychain item, and the device identity.
    char* stored = LMRSerializeUserSession(&session);
    ASSERT_NE(nullptr, stored);
    LMRUserDevice device;
    LMRUserDevice_init(&device);
    // The strings are heap copies because LMRUserDevice_clear releases them; a literal here would
    // be handed to the allocator.
    device.deviceId = LMRCopyString("dev-1");
    device.machineName = LMRCopyString("box");
    char* identity = LMRSerializeDevice(&device);
    // Fields left null, such as osName, are missing from the text instead of being written as
    // null.
    EXPECT_STREQ("{\"deviceId\":\"dev-1\",\"machineName\":\"box\"}", identity);
    LMRFree(identity);
    LMRUserDevice_clear(&device);

    // The next start rebuilds the session from its text without a request.
    service.clearRequests();
    LMRUserSession restored;
    LMRUserSession_init(&restored);
    LMRValidateAPISignatures(0);
    EXPECT_EQ(0, LMRDeserializeUserSession(stored, &restored));
    LMRValidateAPISignatures(1);
    // The request log was emptied just before the rebuild, so an empty log shows that the session
    // came from the text alone.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_STREQ(session.sessionToken, restored.sessionToken);
    // Writing the rebuilt session again and comparing the texts covers the other stored fields
    // too, not just the session token.
    char* again = LMRSerializeUserSession(&restored);
    EXPECT_STREQ(stored, again);
    LMRFree(again);
    LMRFree(stored);

    // Refresh or start over: the token still has its whole lifetime.
    EXPECT_LE(3599, LMROAuth2AccessTokenExpiresIn(&token));
    // The bound is one second under 86400, as 3599 is under 3600, so a clock tick between issue
    // and check does not fail the test.
    EXPECT_LE(86399, LMROAuth2RefreshTokenExpiresIn(&token));
    // A std::string copy is taken because the refresh overwrites this same token record.
    const std::string oldAccess = token.access_token;
    ASSERT_EQ(0, LMRRefreshOAuth2AccessToken(&token, client.client_id, client.client_secret));
    EXPECT_NE(oldAccess, token.access_token);
    EXPECT_STREQ("acme", token.orgName);

    std::vector<std::string> seen;
    for (const RequestRecord& r : service.requests())
        seen.push_back(r.method + " " + r.path() + " " + std::to_string(r.status));
    // The log was last cleared before the rebuild, so this single entry also shows that
    // serializing and the two expiry checks sent no request.
    EXPECT_EQ(std::vector<std::string>{"POST /VOZA/API/1.0/oauth2/token 200"}, seen);
    EXPECT_EQ(0, g_certificateProblems);

    LMRUserSession_clear(&restored);
    LMRUserSession_clear(&session);
    LMROAuth2AccessToken_clear(&token);
    LMROAuth2ClientActivationDetails_clear(&client);
    // The callback, proxy, CA file and URL were set without a handle, so they are reset to keep
    // them from reaching later tests in the process.
    LMRSetSSLErrorCB(nullptr, nullptr);
    LMRSetProxyInfo(nullptr);
    LMRSetCACertFile(nullptr);
    LMRSetDefaultURL(nullptr);
    service.stop();
}

}  // namespace
