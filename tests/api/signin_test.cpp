// Sign-in and OAuth2 against the test identity service, the session and
// device texts, and the token expiry arithmetic.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "api/codec.h"
#include "api/internal.h"
#include "tests/api/web_view.h"
#include "tests/service/test_identity.h"

namespace {

using namespace LmrTest;

// Takes ownership of a text the library allocated and frees it, so a result can be compared in one
// expression. A null pointer becomes "<null>", which keeps it apart from an empty text.
std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    LMRFree(s);
    return out;
}

/// The status of one request sent with bare libcurl.
int bareStatus(TestIdentityService& service, const std::string& url, const std::string& method,
               const std::vector<std::string>& headers, const char* body = nullptr)
{
    // Goes round the library on purpose, so a test can send headers the library would not send and
    // can ask the service about a token independently.
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* h = nullptr;
    for (const std::string& line : headers)
        h = curl_slist_append(h, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service.caPemPath().c_str());
    // This replaces only the verb. It is the body option below that makes libcurl send data, and
    // libcurl keeps the pointer rather than a copy, so the text must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
    // Without a write callback libcurl would print the reply to stdout.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // Stays 0 when the transfer itself fails, which matches no HTTP status a test expects.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl refers to the header list during the transfer, so it may be freed only afterwards.
    curl_slist_free_all(h);
    curl_easy_cleanup(curl);
    return static_cast<int>(status);
}

// Tells whether a session token is live, from the service's side: 200 for a token in use, 401 once
// it has been logged out.
int syncServiceStatus(TestIdentityService& service, const std::string& sessionToken)
{
    return bareStatus(service, service.serviceRootUrl(), "GET", {"Authorization: LMR " + sessionToken});
}

// Every test gets its own service. It has to start first, because the URL and the CA path given to
// the library come from it. Teardown clears the records and puts the global settings back, since
// these outlive a test, and stops the service only after the library's cleanup.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        LMRAPIInitialize();
        // Set explicitly, so that signatures are checked whatever ran before; some tests here
        // switch this off.
        LMRValidateAPISignatures(1);
        ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
        ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
        LMRUserSession_init(&session);
        LMRUserDevice_init(&device);
        // The strings are heap copies because the record is cleared with LMRUserDevice_clear in
        // teardown.
        device.version = strdup("v1");
        device.deviceId = strdup("dev-42");
        device.machineName = strdup("box");
        device.osName = strdup("Debian");
        device.osVersion = strdup("12");
        device.osFamily = strdup("Linux");
        LMRDeviceAttribute attr = {const_cast<char*>("arch"), const_cast<char*>("x86_64")};
        // Appending to a null array starts a new one.
        device.attributes = LMRDeviceAttributePtrArray_append(nullptr, &attr);
    }
    void TearDown() override
    {
        LMRUserSession_clear(&session);
        LMRUserDevice_clear(&device);
        LMRValidateAPISignatures(1);
        LMRSetCACertFile(nullptr);
        LMRSetDefaultURL(nullptr);
        LMRAPICleanup();
        service.stop();
    }
    // Verb and full target, query included, in the order the service logged them.
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        for (const RequestRecord& r : service.requests())
            out.push_back(r.method + " " + r.target);
        return out;
    }
    // One request per line, for failure messages and for searching the whole log at once.
    std::string joined()
    {
        std::string out;
        for (const std::string& p : paths())
            out += p + "\n";
        return out;
    }

    TestIdentityService service;
    // Cleared in teardown even when a test has already logged it out or cleared it.
    LMRUserSession session;
    LMRUserDevice device;
};

// Walks a device through its whole life: service info, registration, activation, token, sign-in,
// device registration, refresh and logout. Three calls repeat a spent code or token on purpose.
// The request log is then compared as a whole, so a call added or moved here also changes the
// expected lists below.
TEST_F(SignIn, DeviceFlowThroughTheRequestLog)
{
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    ASSERT_EQ(0, LMRGetServiceInfo("acme", &info));
    EXPECT_STREQ("test-1.0.0", info.buildVersion);
    EXPECT_NE(nullptr, info.serverTime);
    LMRServiceInfo_clear(&info);

    // The registration page ends in a redirect to the application's own scheme, and both codes
    // travel in its query.
    const std::string location = registrationLocation(service);
    ASSERT_EQ(0u, location.find("lumoraapi://oauth2?")) << location;
    const std::string code = queryValue(location, "code");
    const std::string activation = queryValue(location, "activation_code");
    ASSERT_FALSE(code.empty());
    ASSERT_FALSE(activation.empty());

    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    ASSERT_EQ(0, LMRActivateOAuth2Client(activation.c_str(), &details));
    ASSERT_NE(nullptr, details.client_id);
    ASSERT_NE(nullptr, details.client_secret);
    // The activation code works once.
    LMROAuth2ClientActivationDetails again;
    LMROAuth2ClientActivationDetails_init(&again);
    // A positive result is the HTTP status of the refusal; negative results, such as -1, are the
    // library's own.
    EXPECT_EQ(400, LMRActivateOAuth2Client(activation.c_str(), &again));
    LMROAuth2ClientActivationDetails_clear(&again);

    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    // Read just before and just after the call, so the issue time must fall between the two
    // without assuming how long the request takes.
    const uint64_t before = LMRGetMilliTime();
    ASSERT_EQ(0, LMRGetOAuth2AccessTokenByAuthorizationCode(&token, "acme", code.c_str(), details.client_id,
                                                            details.client_secret));
    const uint64_t after = LMRGetMilliTime();
    EXPECT_STREQ("acme", token.orgName);
    EXPECT_STREQ("Bearer", token.token_type);
    EXPECT_EQ(3600, token.expires_in);
    EXPECT_EQ(86400, token.refresh_token_expires_in);
    EXPECT_GE(token.access_token_issue_time, before);
    EXPECT_LE(token.access_token_issue_time, after);
    EXPECT_EQ(token.access_token_issue_time, token.refresh_token_issue_time);
    // Still the full 3600 although some milliseconds have passed: only whole elapsed seconds are
    // taken off.
    EXPECT_EQ(3600, LMROAuth2AccessTokenExpiresIn(&token));
    // A code is good for one token.
    LMROAuth2AccessToken reused;
    LMROAuth2AccessToken_init(&reused);
    EXPECT_EQ(400, LMRGetOAuth2AccessTokenByAuthorizationCode(&reused, "acme", code.c_str(), details.client_id,
                                                              details.client_secret));
    // A refused request must not leave a token in the record.
    EXPECT_EQ(nullptr, reused.access_token);
    LMROAuth2AccessToken_clear(&reused);

    ASSERT_EQ(0, LMRLoginOAuth2AccessTokenDevice(&session, &token, &device, "dev 1"));
    EXPECT_STREQ("u-alice", session.id);
    EXPECT_STREQ("alice", session.firstName);
    EXPECT_STREQ("acme", session.orgName);
    EXPECT_STREQ("dev 1", session.clientId);
    ASSERT_NE(nullptr, session.sessionToken);
    EXPECT_NE(nullptr, session.priv->serverKey);  // signed replies were checked
    // The token the library holds is also accepted when sent without the library.
    EXPECT_EQ(200, syncServiceStatus(service, session.sessionToken));

    // The service now lists the device twice: once from the sign-in, which sent it along with the
    // session request, and once from this call. That is why the log below has a single POST to
    // user/devices.
    ASSERT_EQ(0, LMRRegisterDevice(&session, &device));
    EXPECT_EQ("[{\"deviceId\":\"dev-42\",\"machineName\":\"box\",\"osName\":\"Debian\",\"osVersion\":\"12\","
              "\"osFamily\":\"Linux\",\"extendedAttributeMap\":{\"arch\":\"x86_64\"},\"version\":\"v1\"},"
              "{\"deviceId\":\"dev-42\",\"machineName\":\"box\",\"osName\":\"Debian\",\"osVersion\":\"12\","
              "\"osFamily\":\"Linux\",\"extendedAttributeMap\":{\"arch\":\"x86_64\"},\"version\":\"v1\"}]\n",
              service.devices());

    // Copied first, because the refresh replaces both strings inside the record.
    const std::string oldRefresh = token.refresh_token;
    const std::string oldAccess = token.access_token;
    ASSERT_EQ(0, LMRRefreshOAuth2AccessToken(&token, details.client_id, details.client_secret));
    EXPECT_NE(oldAccess, token.access_token);
    EXPECT_NE(oldRefresh, token.refresh_token);
    EXPECT_STREQ("acme", token.orgName);
    // The scope came with the first token and is sent again in the refresh form.
    EXPECT_STREQ("openid", token.scope);
    // Refresh tokens rotate: the old one is spent.
    LMROAuth2AccessToken stale;
    LMROAuth2AccessToken_init(&stale);
    // A record with only the spent token and the organisation is enough to try a refresh. It has
    // no scope, which shows in the last expected form.
    stale.refresh_token = strdup(oldRefresh.c_str());
    stale.orgName = strdup("acme");
    EXPECT_EQ(400, LMRRefreshOAuth2AccessToken(&stale, details.client_id, details.client_secret));
    // A failed refresh leaves the old token in place instead of clearing it.
    EXPECT_STREQ(oldRefresh.c_str(), stale.refresh_token);
    LMROAuth2AccessToken_clear(&stale);

    // Logout clears the session, so the token is saved for the check that the service has
    // forgotten it.
    const std::string sessionToken = session.sessionToken;
    EXPECT_EQ(0, LMRLogout(&session));
    EXPECT_EQ(nullptr, session.sessionToken);
    EXPECT_EQ(nullptr, session.priv);
    EXPECT_EQ(401, syncServiceStatus(service, sessionToken));

    // The log, request by request.
    const std::vector<RequestRecord> log = service.requests();
    // Keeps only paths under /VOZA/, a prefix of six characters, and uses the path without its
    // query so that one-time values stay out of the comparison.
    std::vector<std::string> seen;
    for (const RequestRecord& r : log)
        if (r.path().compare(0, 6, "/VOZA/") == 0)
            seen.push_back(r.method + " " + r.path() + " " + std::to_string(r.status));
    // The certificate is fetched once, just before the first reply whose signature is checked;
    // device registration and logout do not ask for it again. The three deliberate repeats appear
    // as 400.
    const std::vector<std::string> expected = {
        "GET /VOZA/API/1.0/REST/system/info 200",
        "GET /VOZA/auth/register 302",
        "POST /VOZA/API/1.0/REST/oauth2/activate 200",
        "POST /VOZA/API/1.0/REST/oauth2/activate 400",
        "POST /VOZA/API/1.0/oauth2/token 200",
        "POST /VOZA/API/1.0/oauth2/token 400",
        "GET /VOZA/API/1.0/REST/auth/cert 200",
        "POST /VOZA/API/1.0/REST/oauth2/session 200",
        "POST /VOZA/API/1.0/REST/user/devices 200",
        "POST /VOZA/API/1.0/oauth2/token 200",
        "POST /VOZA/API/1.0/oauth2/token 400",
        "DELETE /VOZA/API/1.0/REST/auth/logout 204",
    };
    EXPECT_EQ(expected, seen);
    const std::string pair = std::string(details.client_id) + ":" + details.client_secret;
    // Basic credentials are the base64 of "client_id:client_secret". The text is released with
    // free at the end of the test.
    char* basic = lmr::base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    int tokenRequests = 0;
    std::vector<std::string> tokenForms;
    for (const RequestRecord& r : log) {
        const std::string p = r.path();
        if (p == "/VOZA/API/1.0/oauth2/token") {
            ++tokenRequests;
            // Holds for refused requests as well: a spent code is still sent with full client
            // credentials.
            EXPECT_EQ(std::string("Basic ") + basic, r.header("Authorization"));
            EXPECT_EQ("application/x-www-form-urlencoded", r.header("Content-Type"));
            tokenForms.push_back(r.form);
        } else if (p == "/VOZA/API/1.0/REST/oauth2/activate") {
            EXPECT_EQ(activation, r.form);  // the code itself, as it is
        } else if (p == "/VOZA/API/1.0/REST/oauth2/session") {
            EXPECT_EQ("application/json; charset=utf-8", r.header("Content-Type"));
            // A position of 0 means the header starts with "Bearer ", so this request goes by the
            // access token, while user/devices below goes by the session token.
            EXPECT_EQ(0u, r.header("Authorization").find("Bearer "));
        } else if (p == "/VOZA/API/1.0/REST/user/devices") {
            // The device's version, v1, travels in this header.
            EXPECT_EQ("v1", r.header("If-None-Match"));
            EXPECT_EQ("LMR " + sessionToken, r.header("Authorization"));
        } else if (p == "/VOZA/API/1.0/REST/auth/cert" || p == "/VOZA/API/1.0/REST/system/info") {
            // Both are asked for before any sign-in, so there is nothing to send.
            EXPECT_FALSE(r.hasHeader("Authorization"));
        }
        // The registration page is left out because the test's web view opens it, not the library.
        if (p.compare(0, 6, "/VOZA/") == 0 && p != "/VOZA/auth/register") {
            EXPECT_EQ("application/json", r.header("Accept")) << p;
        }
    }
    EXPECT_EQ(4, tokenRequests);
    // In the redirect address ":" becomes %3A and "/" becomes %2F. The two code forms are
    // identical since the second is the deliberate reuse. The refresh forms differ only in the
    // scope, which the stale record lacked.
    const std::vector<std::string> expectedForms = {
        "grant_type=authorization_code&code=" + code + "&redirect_uri=lumoraapi%3A%2F%2Foauth2",
        "grant_type=authorization_code&code=" + code + "&redirect_uri=lumoraapi%3A%2F%2Foauth2",
        "grant_type=refresh_token&refresh_token=" + oldRefresh + "&scope=openid",
        "grant_type=refresh_token&refresh_token=" + oldRefresh,
    };
    EXPECT_EQ(expectedForms, tokenForms);
    free(basic);
    LMROAuth2AccessToken_clear(&token);
    LMROAuth2ClientActivationDetails_clear(&details);
}

// Runs one client through refused and accepted token requests, then uses the token that was
// granted for the calls that need a bearer. Each refused call gets a freshly minted code, so a
// refusal cannot come from a code already spent.
TEST_F(SignIn, TokenRequestsAreStrict)
{
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    ASSERT_EQ(0, LMRActivateOAuth2Client(service.mint().activationCode.c_str(), &details));
    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    // Another redirect URI than the code was minted for.
    const std::string code = service.mint().code;
    EXPECT_EQ(400, LMRGetOAuth2AccessTokenByAuthorizationCodeURI(&token, "acme", code.c_str(), details.client_id,
                                                                 details.client_secret, "lumoraapi://other"));
    // A wrong client secret gives 401, whereas the wrong redirect address above, sent with the
    // right secret, gives 400.
    EXPECT_EQ(401, LMRGetOAuth2AccessTokenByAuthorizationCode(&token, "acme", service.mint().code.c_str(),
                                                              details.client_id, "wrong"));
    // Must come before the token request, whose reply carries these lifetimes. The unusual values
    // show that the library stores what the service says and not the usual 3600 and 86400.
    service.setLifetimes(120, 300);
    ASSERT_EQ(0, LMRGetOAuth2AccessTokenByClientCredentials(&token, "acme", details.client_id, details.client_secret,
                                                            "sync read"));
    EXPECT_STREQ("sync read", token.scope);
    EXPECT_EQ(120, token.expires_in);
    EXPECT_EQ(300, token.refresh_token_expires_in);
    // Both bounds are needed, as a second may tick over between the request and this check: 120 or
    // 119 left are both right.
    EXPECT_LE(119, LMROAuth2AccessTokenExpiresIn(&token));
    EXPECT_GE(120, LMROAuth2AccessTokenExpiresIn(&token));
    EXPECT_LE(299, LMROAuth2RefreshTokenExpiresIn(&token));
    // Bearer requests with that token.
    char* config = nullptr;
    // The change is read back by the next call, so the order of the two matters.
    EXPECT_EQ(0, LMRModifyOAuth2Config(&token, "{\"x\":1}"));
    ASSERT_EQ(0, LMRGetOAuth2Config(&token, &config));
    EXPECT_EQ("{\"x\":1}", take(config));
    char* saml = nullptr;
    // The space in the argument has to arrive intact, which shows that it was encoded for the
    // request.
    ASSERT_EQ(0, LMRGetSamlByOAuth2AccessToken(&token, "a b", &saml));
    EXPECT_EQ("<saml id=\"a b\"/>", take(saml));
    EXPECT_EQ(0, LMRVerifyOAuth2LightweightToken(&token, "lw-1"));
    EXPECT_EQ(404, LMRVerifyOAuth2LightweightToken(&token, "nope"));
    // Refused by the library itself with -1, while the unknown token above got its 404 from the
    // service.
    EXPECT_EQ(-1, LMRVerifyOAuth2LightweightToken(&token, ".."));
    LMRActivationInfo act;
    LMRActivationInfo_init(&act);
    ASSERT_EQ(0, LMRActivateConnector(&act, "acme", "code=1"));
    EXPECT_EQ(3, act.identityProviderId);
    EXPECT_STREQ("Test provider", act.identityProviderName);
    LMRActivationInfo_clear(&act);
    char* cert = nullptr;
    ASSERT_EQ(0, LMRGetCert("acme", &cert));
    // Position 0 means the text starts with the PEM header, with nothing before it.
    EXPECT_EQ(0u, take(cert).find("-----BEGIN CERTIFICATE-----"));
    // Without a refresh token nothing is sent and the token is kept.
    free(token.refresh_token);
    // The record is used again and cleared later, so the freed pointer must not stay in it.
    token.refresh_token = nullptr;
    const std::string access = token.access_token;
    EXPECT_EQ(-1, LMRRefreshOAuth2AccessToken(&token, details.client_id, details.client_secret));
    // The failed call leaves the access token usable.
    EXPECT_EQ(access, token.access_token);
    LMROAuth2AccessToken_clear(&token);
    LMROAuth2ClientActivationDetails_clear(&details);
}

// Checks the test service rather than the library. Because it refuses wrong headers, the other
// tests' successes also show that the library sends the right ones. The rows expecting 200 are the
// controls, and the others differ from a good request in a header, the credentials or the code.
TEST_F(SignIn, ServiceRefusesWrongHeaders)
{
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    // A real activation is needed to have credentials the service knows.
    ASSERT_EQ(0, LMRActivateOAuth2Client(service.mint().activationCode.c_str(), &details));
    const std::string pair = std::string(details.client_id) + ":" + details.client_secret;
    char* b = lmr::base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    const std::string basic = std::string("Authorization: Basic ") + b;
    free(b);
    LMROAuth2ClientActivationDetails_clear(&details);
    const std::string json = "Accept: application/json", form = "Content-Type: application/x-www-form-urlencoded";
    const std::string token = service.url("acme.localhost", "/VOZA/API/1.0/oauth2/token");
    const std::string rest = service.url("acme.localhost", "/VOZA/API/1.0/REST/");
    // The headers are given in full for each row. Leaving out the basic line tests missing
    // credentials, and the row after it sends well-formed credentials for a client the service
    // does not know.
    struct Case {
        std::string url, method;
        std::vector<std::string> headers;
        const char* body;
        int status;
    } cases[] = {
        {rest + "system/info", "GET", {json}, nullptr, 200},
        {rest + "system/info", "GET", {"Accept: text/html"}, nullptr, 406},
        {token, "POST", {json, form, basic}, "grant_type=client_credentials", 200},
        {token, "POST", {json, "Content-Type: application/json", basic}, "{}", 415},
        {token, "POST", {json, form}, "grant_type=client_credentials", 401},
        {token, "POST", {json, form, "Authorization: Basic bm9ib2R5Om5vbmU="}, "grant_type=client_credentials",
         401},
        {token, "POST", {json, form, basic}, "grant_type=authorization_code&code=never-minted", 400},
        {rest + "oauth2/session", "GET", {json, "Authorization: Bearer unknown"}, nullptr, 401},
        {rest + "user/devices", "POST", {json, "Content-Type: application/json; charset=utf-8", "Authorization: LMR x"},
         "{}", 401},
    };
    // Rows run in order against one service, and each is sent once.
    for (const Case& c : cases)
        EXPECT_EQ(c.status, bareStatus(service, c.url, c.method, c.headers, c.body)) << c.method << " " << c.url;
}

// An activation code carries the address to contact, so the library has to judge that address
// before it sends anything there. Unfit addresses, broken encoding and JSON of the wrong shape all
// give -1.
TEST_F(SignIn, ActivationAddressMustBeOnTheServiceDomain)
{
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    // Builds an activation code by hand: the base64 of a JSON object with "ota" and "url". This
    // allows addresses that the service would never mint.
    auto code = [](const std::string& json) {
        char* b = lmr::base64Encode(reinterpret_cast<const unsigned char*>(json.data()), json.size());
        std::string out = b;
        free(b);
        return out;
    };
    const std::string port = std::to_string(service.port());
    // In turn: the right host without TLS, a foreign host, a host that merely begins like the
    // service's domain, and no address at all. "localhostx" would get past a check that compared
    // only the start of the name.
    for (const std::string& url : {"http://acme.localhost:" + port + "/", "https://evil.example:" + port + "/",
                                   "https://localhostx:" + port + "/", std::string("")}) {
        // Emptied for each address, so that a single request to the service would show up below.
        service.clearRequests();
        EXPECT_EQ(-1, LMRActivateOAuth2Client(code("{\"ota\":\"x\",\"url\":\"" + url + "\"}").c_str(), &details))
            << url;
        EXPECT_TRUE(service.requests().empty()) << url;
    }
    // This is not valid base64; the next code decodes to valid JSON, but to an array instead of an
    // object.
    EXPECT_EQ(-1, LMRActivateOAuth2Client("not base64!", &details));
    EXPECT_EQ(-1, LMRActivateOAuth2Client(code("[1]").c_str(), &details));
    // An activation reply without the client fields (a portal's page) is no activation.
    service.fault("html-200", "/VOZA/API/1.0/REST/oauth2/activate", 1);
    EXPECT_EQ(-1, LMRActivateOAuth2Client(service.mint().activationCode.c_str(), &details));
    // An HTTP 200 alone is not taken as success, and nothing from the page ends up in the record.
    EXPECT_EQ(nullptr, details.client_id);
}

// Signs in through the provider's pages, where the library has to find and post the forms without
// a browser. Each style writes the page differently, yet the requests must be the same five every
// time.
TEST_F(SignIn, LoginPageTwoHopsPerFormStyle)
{
    for (const char* style : {"onload", "getElementById", "jquery", "textarea"}) {
        service.setLoginStyle(style);
        service.clearRequests();
        // The name has a space and a semicolon, so it reaches the login address as a%20b%3Bc and
        // must come back unchanged as the first name.
        ASSERT_EQ(0, LMRLoginUser(&session, "acme", nullptr, "c1", "a b;c")) << style;
        EXPECT_STREQ("a b;c", session.firstName) << style;
        EXPECT_STREQ("c1", session.clientId);
        std::vector<std::string> seen = paths();
        // Fatal on purpose, as the lines below index the third entry.
        ASSERT_EQ(5u, seen.size()) << style << "\n" << joined();
        EXPECT_EQ(0u, seen[2].find("GET /idp/sso?hop=")) << seen[2];
        seen[2] = "GET /idp/sso";  // the provider's page, with its one-time hop
        // One round: the certificate for checking signatures, the login page, the provider's page,
        // the relay form, and finally the signed login reply. The certificate is asked for in
        // every round, even though the session record is reused.
        const std::vector<std::string> expected = {
            "GET /VOZA/API/1.0/REST/auth/cert",
            "GET /VOZA/auth/login?dest=/API/1.0/REST/auth/login&u=a%20b%3Bc",
            "GET /idp/sso",
            "POST /idp/relay",
            "POST /VOZA/API/1.0/REST/auth/login",
        };
        EXPECT_EQ(expected, seen) << style;
        EXPECT_EQ(200, syncServiceStatus(service, session.sessionToken));
    }
    LMRUserSession_clear(&session);
    // No user is named here, and the service signs in its default, alice.
    ASSERT_EQ(0, LMRLoginDomain(&session, "acme", nullptr, "c1", "corp"));
    EXPECT_STREQ("alice", session.firstName);
    ASSERT_EQ(0, LMRLoginDevice(&session, &device, "acme", nullptr, "c1"));
    // A null device and, on the next line, a null organisation are refused with -1.
    EXPECT_EQ(-1, LMRLoginDevice(&session, nullptr, "acme", nullptr, "c1"));
    EXPECT_EQ(-1, LMRLogin(&session, nullptr, nullptr, "c1"));
}

// Breaks the sign-in at one step per row and checks that the result says which way it failed and
// that no session token remains.
TEST_F(SignIn, LoginFailures)
{
    // Positive results are HTTP statuses. Results from -200 down are libcurl codes: -201 is 1, an
    // unsupported protocol, for the redirect to plain http, and -247 is 47, too many redirects.
    // -25 is the failed content signature.
    struct Case {
        const char* kind;  // identity fault, or "" for a status fault of the sync listener
        const char* path;
        int rc;
        // False only when fetching the certificate fails, as that comes before the login page.
        bool reachesLogin;
    } cases[] = {
        {"", "/VOZA/API/1.0/REST/auth/cert", 404, false},
        {"negotiate", "/idp/sso", 401, true},
        {"html-200", "/VOZA/auth/login", -100, true},
        {"self-post", "/idp/sso", -1, true},
        {"redirect-http", "/idp/sso", -201, true},
        {"redirect-other", "/VOZA/auth/login", -100, true},
        {"redirect-loop", "/idp/sso", -247, true},
        {"off-path", "/VOZA/auth/login", -100, true},
        {"sig-tamper", "/VOZA/API/1.0/REST/auth/login", -25, true},
        {"sig-omit", "/VOZA/API/1.0/REST/auth/login", -25, true},
        {"sig-odd", "/VOZA/API/1.0/REST/auth/login", -25, true},
    };
    for (const Case& c : cases) {
        // The log and both kinds of fault are reset, so a row never inherits those of the row
        // before.
        service.clearRequests();
        service.clearIdentityFaults();
        service.clearFaults();
        if (*c.kind)
            service.fault(c.kind, c.path);
        else
            service.addFault(Fault{"", c.path, 0, -1, 0, 404, "", -1, -1});
        EXPECT_EQ(c.rc, LMRLogin(&session, "acme", nullptr, "c1")) << c.kind << " " << c.path;
        // The same session goes through all rows, so this also shows that a failure leaves no
        // token behind. The organisation, checked next, is kept.
        EXPECT_EQ(nullptr, session.sessionToken) << c.kind;
        EXPECT_STREQ("acme", session.orgName);
        bool login = false;
        for (const std::string& p : paths())
            login = login || p.find("/VOZA/auth/login") != std::string::npos;
        EXPECT_EQ(c.reachesLogin, login) << c.kind << "\n" << joined();
    }
    service.clearIdentityFaults();
    service.clearFaults();
    // Validation off: no certificate request, a tampered signature passes.
    LMRValidateAPISignatures(0);
    // Clearing drops the private part, which has its own copy of the validation flag. The next
    // login then makes a new one from the global flag, now 0.
    LMRUserSession_clear(&session);
    service.fault("sig-tamper", "/VOZA/API/1.0/REST/auth/login");
    service.clearRequests();
    EXPECT_EQ(0, LMRLogin(&session, "acme", nullptr, "c1"));
    EXPECT_EQ(std::string::npos, joined().find("auth/cert"));
}

// The same token signs in four times while the service damages or omits the signature of its reply
// in different ways, so a change of result can only come from the signature.
TEST_F(SignIn, SessionByAccessTokenSignatures)
{
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    ASSERT_EQ(0, LMRActivateOAuth2Client(service.mint().activationCode.c_str(), &details));
    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    // A null scope is accepted.
    ASSERT_EQ(0, LMRGetOAuth2AccessTokenByClientCredentials(&token, "acme", details.client_id, details.client_secret,
                                                            nullptr));
    struct Case {
        const char* kind;
        int rc;
    } cases[] = {{"", 0}, {"sig-tamper", -25}, {"sig-omit", -25}, {"sig-odd", -25}};
    for (const Case& c : cases) {
        service.clearIdentityFaults();
        if (*c.kind)
            service.fault(c.kind, "/VOZA/API/1.0/REST/oauth2/session");
        EXPECT_EQ(c.rc, LMRLoginOAuth2AccessToken(&session, &token, "c1")) << c.kind;
        char* error = LMRGetLastErrorMsg(&session);
        // Only the failing rows may have a message beginning with "Content signature"; after the
        // good sign-in the text must not start that way.
        EXPECT_EQ(c.rc ? true : false, std::string(error).find("Content signature") == 0) << error;
        LMRFree(error);
    }
    // Keyless temporary sessions refuse signed replies: an auth/cert reply
    // (unsigned by the service) is fine, a signed info reply is not.
    service.clearIdentityFaults();
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    EXPECT_EQ(0, LMRGetServiceInfo("acme", &info));
    LMRServiceInfo_clear(&info);
    // Bad arguments and a token without organisation or with 0 seconds left.
    EXPECT_EQ(-1, LMRLoginOAuth2AccessToken(&session, &token, nullptr));
    // Issued 3601 seconds ago with a lifetime of 3600, so it ran out a second ago. The token
    // itself is still the one the service granted; only the record's times make the calls stop
    // with -102.
    token.access_token_issue_time = LMRGetMilliTime() - 3601 * 1000ull;
    token.expires_in = 3600;
    EXPECT_EQ(-102, LMRLoginOAuth2AccessToken(&session, &token, "c1"));
    char* config = nullptr;
    EXPECT_EQ(-102, LMRGetOAuth2Config(&token, &config));
    LMROAuth2AccessToken_clear(&token);
    LMROAuth2ClientActivationDetails_clear(&details);
}

// Sends the process's stdout to a temporary file during a whole sign-in with tracing on, then
// searches that file for every secret that is at hand. The descriptor is redirected rather than
// the stream, so output written either way is caught.
TEST_F(SignIn, VerboseTraceShowsNoSecrets)
{
    // Text already buffered would otherwise be written into the trace file.
    fflush(stdout);
    char path[] = "/tmp/lmr-signin-trace-XXXXXX";
    const int fd = mkstemp(path);
    // Keeps the real stdout open under another number so it can be put back.
    const int saved = dup(1);
    dup2(fd, 1);
    LMRSetVerbose(1);
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    const TestIdentityService::Codes codes = service.mint();
    // Each step up to the refresh runs only if the one before succeeded and otherwise passes its
    // error on. Nothing is asserted until stdout is back: a fatal failure here would leave the
    // test with output still going to the file.
    const int a = LMRActivateOAuth2Client(codes.activationCode.c_str(), &details);
    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    const int b = a ? a
                    : LMRGetOAuth2AccessTokenByAuthorizationCode(&token, "acme", codes.code.c_str(), details.client_id,
                                                                 details.client_secret);
    const int c = b ? b : LMRLoginOAuth2AccessToken(&session, &token, "c1");
    const int d = c ? c : LMRRefreshOAuth2AccessToken(&token, details.client_id, details.client_secret);
    const int e = LMRLoginUser(&session, "acme", nullptr, "c1", "bob");
    LMRSetVerbose(0);
    // The buffered end of the trace has to reach the file before descriptor 1 changes back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, c);
    EXPECT_EQ(0, d);
    EXPECT_EQ(0, e);
    FILE* f = fopen(path, "r");
    std::string trace;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        trace.append(buf, n);
    if (f)
        fclose(f);
    // Removed before the checks, so a failing one leaves no file behind.
    unlink(path);
    // Without this an empty trace would pass every search below.
    EXPECT_NE(std::string::npos, trace.find("oauth2/token"));  // the trace ran
    std::vector<std::string> secrets = {codes.activationCode, codes.code};
    // Null entries are left out, as they are after a failed step.
    for (const char* s : {details.client_secret, token.access_token, token.refresh_token, session.sessionToken})
        if (s)
            secrets.push_back(s);
    const std::string pair = std::string(details.client_id ? details.client_id : "") + ":" +
                             (details.client_secret ? details.client_secret : "");
    // The Authorization header carries the client secret in encoded form, which a search for the
    // plain secret would miss.
    char* basic = lmr::base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    secrets.push_back(basic);
    free(basic);
    secrets.push_back("lmrhop=");
    for (const std::string& s : secrets)
        EXPECT_EQ(std::string::npos, trace.find(s)) << s;
    LMROAuth2AccessToken_clear(&token);
    LMROAuth2ClientActivationDetails_clear(&details);
}

// Fixes the exact bytes of the session and device texts, then reads a session text back. No
// service runs here, so validation is off for the calls that are expected to succeed.
TEST(Serialisation, ByteExactTexts)
{
    LMRUserSession s;
    LMRUserSession_init(&s);
    // Null strings are left out of the text, but admin is written even when it is 0.
    EXPECT_EQ("{\"admin\":false}", take(LMRSerializeUserSession(&s)));
    s.clientId = strdup("c1");
    // The quotes must come out escaped for the text to remain valid JSON.
    s.firstName = strdup("Ann \"A\"");
    s.lastName = strdup("B");
    s.id = strdup("7");
    s.orgName = strdup("acme");
    s.sessionToken = strdup("tok");
    s.admin = 1;
    const std::string full = take(LMRSerializeUserSession(&s));
    EXPECT_EQ("{\"clientId\":\"c1\",\"firstName\":\"Ann \\\"A\\\"\",\"lastName\":\"B\",\"id\":\"7\","
              "\"orgName\":\"acme\",\"sessionToken\":\"tok\",\"admin\":true}",
              full);
    EXPECT_EQ(nullptr, LMRSerializeUserSession(nullptr));

    LMRAPIInitialize();
    LMRValidateAPISignatures(0);
    LMRUserSession back;
    LMRUserSession_init(&back);
    ASSERT_EQ(0, LMRDeserializeUserSession(full.c_str(), &back));
    // Serialising the record that was read back must give the same bytes again, so no field is
    // lost on the way.
    EXPECT_EQ(full, take(LMRSerializeUserSession(&back)));
    EXPECT_NE(nullptr, back.priv);
    // Key names match in any case. The text replaces the whole record: orgName from the previous
    // text is gone, not merged.
    EXPECT_EQ(0, LMRDeserializeUserSession("{\"ID\":\"7\",\"AdMiN\":true}", &back));
    EXPECT_STREQ("7", back.id);
    EXPECT_EQ(1, back.admin);
    EXPECT_EQ(nullptr, back.orgName);
    // Text that is not JSON is no error: the call returns 0 and leaves an empty session that still
    // has its private part. Only a null text gives -1.
    EXPECT_EQ(0, LMRDeserializeUserSession("not json", &back));
    EXPECT_EQ("{\"admin\":false}", take(LMRSerializeUserSession(&back)));
    EXPECT_NE(nullptr, back.priv);
    EXPECT_EQ(-1, LMRDeserializeUserSession(nullptr, &back));
    LMRValidateAPISignatures(1);
    LMRUserSession_clear(&back);
    EXPECT_EQ(-1, LMRDeserializeUserSession("{\"id\":\"7\"}", &back));  // validating without orgName
    // The fields are filled in before the failure, so a caller cannot take a set id as success.
    EXPECT_STREQ("7", back.id);
    LMRUserSession_clear(&back);
    LMRUserSession_clear(&s);

    LMRUserDevice d;
    LMRUserDevice_init(&d);
    d.version = strdup("3");
    d.deviceId = strdup("d");
    EXPECT_EQ("{\"deviceId\":\"d\",\"version\":\"3\"}", take(LMRSerializeDevice(&d)));
    // An array with just its null terminator. It is empty but not null, so the map is written as
    // {}, while the null array above left the key out.
    d.attributes = static_cast<LMRDeviceAttribute**>(calloc(1, sizeof(LMRDeviceAttribute*)));
    EXPECT_EQ("{\"deviceId\":\"d\",\"extendedAttributeMap\":{},\"version\":\"3\"}", take(LMRSerializeDevice(&d)));
    LMRDeviceAttribute named = {const_cast<char*>("k"), const_cast<char*>("v")};
    LMRDeviceAttribute nameless = {nullptr, const_cast<char*>("x")};
    // The returned pointer has to be stored, since the array may move as it grows.
    d.attributes = LMRDeviceAttributePtrArray_append(d.attributes, &named);
    // An attribute without a name has no key to be written under and is skipped in the text.
    d.attributes = LMRDeviceAttributePtrArray_append(d.attributes, &nameless);
    EXPECT_EQ("{\"deviceId\":\"d\",\"extendedAttributeMap\":{\"k\":\"v\"},\"version\":\"3\"}",
              take(LMRSerializeDevice(&d)));
    EXPECT_EQ(nullptr, LMRSerializeDevice(nullptr));
    LMRUserDevice_clear(&d);
    LMRAPICleanup();
}

// Seconds left are the lifetime minus the seconds since issue, held between 0 and the lifetime; -1
// means they cannot be told.
TEST(Expiry, SecondsLeft)
{
    const uint64_t now = LMRGetMilliTime();
    // For example 3600 seconds issued 10 seconds ago leave 3590. A lifetime of 60 issued an hour
    // ago gives 0, not -3540, and an issue time an hour ahead gives 3600, not 7200. A lifetime or
    // issue time that is not set gives -1.
    struct Case {
        int64_t lifetime;
        uint64_t issued;
        int64_t left;
    } cases[] = {
        {3600, now - 10000, 3590},
        {0, now, -1},
        {-5, now, -1},
        {3600, 0, -1},
        {60, now - 3600 * 1000ull, 0},
        {3600, now + 3600 * 1000ull, 3600},  // the clock was set back
    };
    for (const Case& c : cases) {
        LMROAuth2AccessToken t;
        LMROAuth2AccessToken_init(&t);
        t.expires_in = c.lifetime;
        t.access_token_issue_time = c.issued;
        t.refresh_token_expires_in = c.lifetime;
        t.refresh_token_issue_time = c.issued;
        const int64_t a = LMROAuth2AccessTokenExpiresIn(&t), r = LMROAuth2RefreshTokenExpiresIn(&t);
        // The time was read once, before the loop, so one second less is allowed where time is
        // still running. The results 0 and -1 must match exactly.
        EXPECT_TRUE(a == c.left || (c.left > 1 && a == c.left - 1)) << c.lifetime << " " << a;
        EXPECT_EQ(a, r);
    }
    EXPECT_EQ(-1, LMROAuth2AccessTokenExpiresIn(nullptr));
    EXPECT_EQ(-1, LMROAuth2RefreshTokenExpiresIn(nullptr));
    // Expired tokens stop requests before anything is sent.
    LMROAuth2AccessToken t;
    LMROAuth2AccessToken_init(&t);
    t.orgName = strdup("acme");
    t.access_token = strdup("a");
    t.refresh_token = strdup("r");
    // Ten seconds of life, issued ten seconds ago: exactly 0 left already counts as expired.
    t.expires_in = t.refresh_token_expires_in = 10;
    t.access_token_issue_time = t.refresh_token_issue_time = now - 10000;
    LMRUserSession s;
    LMRUserSession_init(&s);
    // The code tells which token ran out: -102 for the access token, -103 for the refresh token.
    // No service is running, so neither call could succeed by sending a request.
    EXPECT_EQ(-102, LMRLoginOAuth2AccessToken(&s, &t, "c"));
    EXPECT_EQ(-103, LMRRefreshOAuth2AccessToken(&t, "id", "secret"));
    // An expired refresh token stays in the record, as the library does not clear it.
    EXPECT_STREQ("r", t.refresh_token);
    LMRUserSession_clear(&s);
    LMROAuth2AccessToken_clear(&t);
}

}  // namespace
