// The HTTPS transport against a scripted peer: request kinds and headers,
// results, redirects and credentials, identity-provider forms, content
// signatures and the certificate-problem callback with its repetition.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "api/internal.h"
#include "api/transport.h"
#include "tests/api/https_peer.h"
#include "tests/api/test_certs.h"

namespace {

using namespace LmrTest;

// Names the good, unknown-CA and expired leaves are valid for. One peer on one port answers as all
// these hosts, so a test changes host by changing the name in the URL. The otherName identities
// leave this list out, which is what makes their name check fail.
const char* kSans = "DNS:acme.localhost,DNS:idp.localhost,DNS:other.localhost,DNS:localhost";

// Certificates for the peer and the file that makes one CA known to the client. Members initialize
// in declaration order, so the keys have to stay above the certificates they sign and the CAs
// above the leaves they issue. The identities keep PEM text, so the temporary certificate objects
// may go as soon as they are converted.
struct Pki {
    KeyPtr caKey = makeKey(), leafKey = makeKey(), strangerKey = makeKey();
    CertPtr ca = makeCert("Transport CA", caKey.get(), nullptr, nullptr, true);
    CertPtr stranger = makeCert("Stranger CA", strangerKey.get(), nullptr, nullptr, true);
    HttpsPeer::Identity good{toPem(makeCert("acme.localhost", leafKey.get(), ca.get(), caKey.get(), false, kSans).get()),
                             keyPem(leafKey.get())};
    // In date and with the right names, but signed by the CA that is not written to caFile, so the
    // chain is the sole thing wrong with it.
    HttpsPeer::Identity unknownCa{
        toPem(makeCert("acme.localhost", leafKey.get(), stranger.get(), strangerKey.get(), false, kSans).get()),
        keyPem(leafKey.get())};
    // Same subject, key, issuer and names as unknownCa, but from a second makeCert call. A client
    // that compared names or issuers instead of the certificate itself would take one for the
    // other.
    HttpsPeer::Identity unknownCa2{
        toPem(makeCert("acme.localhost", leafKey.get(), stranger.get(), strangerKey.get(), false, kSans).get()),
        keyPem(leafKey.get())};
    // The validity bounds are offsets in seconds: 86400 * 30 = 2592000, thirty days back, up to
    // 86400, one day back. Chain and names are right, so the dates alone make it fail.
    HttpsPeer::Identity expired{toPem(makeCert("acme.localhost", leafKey.get(), ca.get(), caKey.get(), false, kSans,
                                               -86400 * 30, -86400).get()),
                                keyPem(leafKey.get())};
    // Signed by the known CA and in date, but its name list covers just elsewhere.example, so a
    // request to acme.localhost fails on the host name alone.
    HttpsPeer::Identity otherName{
        toPem(makeCert("elsewhere", leafKey.get(), ca.get(), caKey.get(), false, "DNS:elsewhere.example").get()),
        keyPem(leafKey.get())};
    // Partner of otherName for the test that swaps leaves between two connections: same CA, key
    // and name list, another common name.
    HttpsPeer::Identity otherName2{
        toPem(makeCert("elsewhere2", leafKey.get(), ca.get(), caKey.get(), false, "DNS:elsewhere.example").get()),
        keyPem(leafKey.get())};
    std::string caFile;
    Pki()
    {
        char path[] = "/tmp/lmr-transport-ca-XXXXXX";
        // mkstemp replaces the X's inside path, so the file name is not known before this call and
        // caFile is set from the array afterwards.
        const int fd = mkstemp(path);
        const std::string pem = toPem(ca.get());
        // The length is compared as ssize_t so that a short write and the -1 of a failed one both
        // show up here, not later as puzzling certificate errors.
        EXPECT_EQ(static_cast<ssize_t>(pem.size()), write(fd, pem.data(), pem.size()));
        close(fd);
        caFile = path;
    }
    ~Pki() { unlink(caFile.c_str()); }
};

// Built on first use and shared by the tests of this process, since key generation is slow. Tests
// treat it as read-only. The destructor, and with it the removal of the CA file, runs at process
// exit.
Pki& pki()
{
    static Pki p;
    return p;
}

int g_callbackCalls = 0;
// What recordingCallback returns: 1 lets the request go on with the certificate shown, 0 makes it
// end with -260.
int g_callbackAnswer = 0;
LMRSSLErrorInfo g_seen;
// Keeps what the transport reported, for the test to look at after the request. The strings are
// copied because info is the caller's and is not used beyond the call. g_seen must have been
// initialized before, as SetUp does.
int recordingCallback(const LMRSSLErrorInfo* info, void*)
{
    ++g_callbackCalls;
    // Drops the copies of an earlier call before the pointers are overwritten. Tests with several
    // failing requests come through here more than once.
    LMRSSLErrorInfo_clear(&g_seen);
    g_seen.code = info->code;
    g_seen.pem = LMRCopyString(info->pem);
    g_seen.fingerprint = LMRCopyString(info->fingerprint);
    g_seen.reason = LMRCopyString(info->reason);
    return g_callbackAnswer;
}

// A session, a peer and a replaceable route per test. A test sets the route, sends through send()
// and then reads peer->requests(). URL, CA file and callback are process-wide settings, so
// TearDown puts them back for the next test.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        LMRAPIInitialize();
        start({pki().good});
        LMRUserSession_init(&session);
        // The tests read session.priv directly, for transferHandle and serverKey, so it has to
        // exist before the first request.
        ASSERT_TRUE(lmr::ensureSessionPrivate(&session));
        LMRSetSSLErrorCB(nullptr, nullptr);
        // The counter is reset here, g_callbackAnswer is not: a test that installs the callback
        // sets its own answer first.
        g_callbackCalls = 0;
        LMRSSLErrorInfo_init(&g_seen);
    }
    // The session goes first, while the peer it talked to still exists, and the library is shut
    // down last, after the settings have been reset through it.
    void TearDown() override
    {
        LMRUserSession_clear(&session);
        peer.reset();
        LMRSetSSLErrorCB(nullptr, nullptr);
        LMRSSLErrorInfo_clear(&g_seen);
        LMRSetCACertFile(nullptr);
        LMRSetDefaultURL(nullptr);
        LMRAPICleanup();
    }
    // May be called again in the middle of a test to change the certificates. The new peer has a
    // new port, so URLs must be built after this call. The route belongs to the fixture and
    // survives a restart; a chooser is set on the peer and has to be set again.
    void start(std::vector<HttpsPeer::Identity> ids)
    {
        // Without this line the next one would construct the new peer while the old one is still
        // running, because reset() destroys the old object last.
        peer.reset();
        peer.reset(new HttpsPeer(ids, [this](const PeerRequest& r) {
            // The lock is held while the route runs, so routes run one at a time and setRoute
            // waits for a running one. A route that called setRoute itself would deadlock.
            std::lock_guard<std::mutex> lock(routeMutex);
            return route ? route(r) : PeerReply{404, {}, "no route"};
        }));
        ASSERT_EQ(0, LMRSetDefaultURL(("https://localhost:" + std::to_string(peer->port())).c_str()));
        ASSERT_EQ(0, LMRSetCACertFile(pki().caFile.c_str()));
    }
    // Routes often capture locals of the test by reference. That holds because no request is sent
    // once the test body has returned.
    void setRoute(std::function<PeerReply(const PeerRequest&)> f)
    {
        std::lock_guard<std::mutex> lock(routeMutex);
        route = std::move(f);
    }
    std::string url(const std::string& path, const std::string& org = "acme")
    {
        char* u = lmrBuildServiceURL(org.c_str(), path.c_str(), nullptr, nullptr);
        // A URL that could not be built becomes an empty string, which lmrSendRequest refuses with
        // -1, so the failure surfaces in the result of send().
        std::string out = u ? u : "";
        free(u);
        return out;
    }
    // With no error recorded the library hands back an empty string and not null; the std::string
    // constructor below depends on that. The text is released with LMRFree.
    std::string lastError()
    {
        char* e = LMRGetLastErrorMsg(&session);
        std::string out = e;
        LMRFree(e);
        return out;
    }
    int send(const std::string& u, const char* body, const char* expected, LMRRequestKind kind,
             std::string* out = nullptr, LMRHeaderInfo* headers = nullptr)
    {
        char* reply = nullptr;
        // The reply pointer is passed just when the test asks for the body, so both ways of
        // calling get exercised.
        const int rc = lmrSendRequest(&session, u.c_str(), body, expected, kind, out ? &reply : nullptr, headers);
        if (out)
            *out = reply ? reply : "<none>";
        free(reply);
        return rc;
    }

    LMRUserSession session;
    // Members are destroyed in reverse order, so routeMutex and route would go before the peer
    // whose handler uses them. The reset in TearDown prevents this and must stay.
    std::unique_ptr<HttpsPeer> peer;
    std::mutex routeMutex;
    std::function<PeerReply(const PeerRequest&)> route;
};

PeerReply ok(const std::string& body = "{}", std::vector<std::pair<std::string, std::string> > h = {})
{
    return PeerReply{200, h, body};
}

// A default request is a GET without a body and a POST with one. The client field is added to form
// posts alone: "a=b" becomes "a=b&client=dev%201", and without a body the field stands by itself
// with no leading "&".
TEST_F(Transport, KindsSetMethodHeadersAndClientField)
{
    setRoute([](const PeerRequest&) { return ok(); });
    // Allocated because the session owns the string. The space shows that the value is
    // percent-encoded.
    session.clientId = strdup("dev 1");
    struct Case {
        LMRRequestKind kind;
        const char* body;
        const char* method;
        bool json;
        const char* sent;
    } cases[] = {
        {LMR_REQUEST_DEFAULT, nullptr, "GET", false, ""},
        {LMR_REQUEST_DEFAULT, "x=1", "POST", false, "x=1"},
        {LMR_REQUEST_FORM_POST, "a=b", "POST", false, "a=b&client=dev%201"},
        {LMR_REQUEST_FORM_POST, nullptr, "POST", false, "client=dev%201"},
        {LMR_REQUEST_JSON_POST, "{\"a\":1}", "POST", true, "{\"a\":1}"},
        {LMR_REQUEST_GET, nullptr, "GET", false, ""},
        {LMR_REQUEST_PUT, "raw", "PUT", false, "raw"},
        {LMR_REQUEST_JSON_PUT, "{}", "PUT", true, "{}"},
        {LMR_REQUEST_HEAD, nullptr, "HEAD", false, ""},
        {LMR_REQUEST_DELETE, nullptr, "DELETE", false, ""},
    };
    for (const Case& c : cases) {
        // Forgets the previous row's request, so that seen[0] below belongs to this row.
        peer->clear();
        LMRHeaderInfo h;
        lmrHeaderInfoInit(&h);
        // On the way out the record's etag is sent as If-None-Match, quotes included.
        h.etag = strdup("\"e1\"");
        EXPECT_EQ(0, send(url("/VOZA/x"), c.body, "/VOZA/x", c.kind, nullptr, &h)) << c.method;
        lmrHeaderInfoClear(&h);
        auto seen = peer->requests();
        ASSERT_EQ(1u, seen.size()) << c.method;
        const PeerRequest& r = seen[0];
        EXPECT_EQ(c.method, r.method);
        EXPECT_EQ("acme.localhost", r.host);
        EXPECT_EQ("application/json", r.header("Accept"));
        // For rows with json false this merely demands that the type is not the JSON one; a form
        // or raw body may carry another Content-Type.
        EXPECT_EQ(c.json, r.has("Content-Type") && r.header("Content-Type") == "application/json; charset=utf-8")
            << c.method << " " << r.header("Content-Type");
        EXPECT_EQ("\"e1\"", r.header("If-None-Match"));
        EXPECT_EQ(c.sent, r.body) << c.method;
        EXPECT_FALSE(r.has("Authorization"));
    }
}

// A session token takes precedence over the record's scheme and credentials, and an empty token
// counts as none. The credentials go out as given, without further encoding; if they are empty or
// null, no header is sent at all.
TEST_F(Transport, AuthorizationForms)
{
    setRoute([](const PeerRequest&) { return ok(); });
    struct Case {
        const char* token;
        const char* scheme;
        const char* credentials;
        const char* expected;  // nullptr: no header
    } cases[] = {
        {"tok1", "Basic", "abc", "LMR tok1"},
        {nullptr, "Basic", "YTpi", "Basic YTpi"},
        {nullptr, "Bearer", "at-1", "Bearer at-1"},
        {"", "Bearer", "at-2", "Bearer at-2"},
        {"", nullptr, nullptr, nullptr},
        {nullptr, "Basic", "", nullptr},
    };
    for (const Case& c : cases) {
        peer->clear();
        // The session owns its token, so the old one is released before it is replaced; free
        // accepts the null of the first row.
        free(session.sessionToken);
        session.sessionToken = c.token ? strdup(c.token) : nullptr;
        LMRHeaderInfo h;
        lmrHeaderInfoInit(&h);
        h.scheme = c.scheme ? strdup(c.scheme) : nullptr;
        h.credentials = c.credentials ? strdup(c.credentials) : nullptr;
        EXPECT_EQ(0, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET, nullptr, &h));
        lmrHeaderInfoClear(&h);
        auto seen = peer->requests();
        ASSERT_EQ(1u, seen.size());
        // Absence is tested with has(), because header() gives an empty string for a header that
        // was not sent.
        if (c.expected)
            EXPECT_EQ(c.expected, seen[0].header("Authorization"));
        else
            EXPECT_FALSE(seen[0].has("Authorization")) << seen[0].header("Authorization");
    }
}

// A line break in a token or an ETag would end the header early and start another one, so such
// values are refused with -1 before anything is sent. The last line proves that by the empty
// request log.
TEST_F(Transport, RefusesBadInputBeforeSending)
{
    setRoute([](const PeerRequest&) { return ok(); });
    session.sessionToken = strdup("a\r\nX-Injected: 1");
    EXPECT_EQ(-1, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    // Removed first, so that the next refusal can come from the ETag and nothing else.
    free(session.sessionToken);
    session.sessionToken = nullptr;
    LMRHeaderInfo h;
    lmrHeaderInfoInit(&h);
    h.etag = strdup("\"e\"\nX: y");
    EXPECT_EQ(-1, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET, nullptr, &h));
    lmrHeaderInfoClear(&h);
    // The three unusable argument sets in turn: no URL, an empty URL and no session.
    EXPECT_EQ(-1, lmrSendRequest(&session, nullptr, nullptr, nullptr, LMR_REQUEST_GET, nullptr, nullptr));
    EXPECT_EQ(-1, lmrSendRequest(&session, "", nullptr, nullptr, LMR_REQUEST_GET, nullptr, nullptr));
    EXPECT_EQ(-1, lmrSendRequest(nullptr, "https://x", nullptr, nullptr, LMR_REQUEST_GET, nullptr, nullptr));
    EXPECT_TRUE(peer->requests().empty());
}

// The organization becomes part of the host name, so its form is checked strictly: letters and
// inner dots or hyphens pass, while an empty label, a leading hyphen, "/" or "@" gives null. With
// "a@b", for instance, the "a" would turn into user information and the host would start at "b".
TEST_F(Transport, UrlBuilderAndQueryHelpers)
{
    LMRSetDefaultURL("https://example.test:8443");
    // A null-terminated list. The segments are encoded one by one, so the slash in "c/d" becomes
    // %2F and adds no path level, while the slashes of the path argument stay as they are.
    char* seg[] = {const_cast<char*>("a b"), const_cast<char*>("c/d"), nullptr};
    struct Case {
        const char* org;
        const char* path;
        char** segments;
        const char* query;
        const char* expected;
    } cases[] = {
        {"acme", "/VOZA/API", nullptr, nullptr, "https://acme.example.test:8443/VOZA/API"},
        {"acme", "/VOZA/API", seg, "x=1", "https://acme.example.test:8443/VOZA/API/a%20b/c%2Fd?x=1"},
        {"a-b.c", "/p", nullptr, nullptr, "https://a-b.c.example.test:8443/p"},
        {nullptr, "/p", nullptr, nullptr, nullptr},
        {"acme", nullptr, nullptr, nullptr, nullptr},
        {"", "/p", nullptr, nullptr, nullptr},
        {"evil.com/", "/p", nullptr, nullptr, nullptr},
        {"a@b", "/p", nullptr, nullptr, nullptr},
        {"-a", "/p", nullptr, nullptr, nullptr},
        {"a..b", "/p", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char* u = lmrBuildServiceURL(c.org, c.path, c.segments, c.query);
        if (c.expected)
            EXPECT_STREQ(c.expected, u);
        else
            EXPECT_EQ(nullptr, u) << (c.org ? c.org : "(null)");
        free(u);
    }
    // Dot segments are resolved away by URL handling and an empty one adds a bare slash, so the
    // request would reach another path than the one named. The valid "ok" in front shows that
    // later segments are checked too.
    for (const char* bad : {"", ".", ".."}) {
        char* s[] = {const_cast<char*>("ok"), const_cast<char*>(bad), nullptr};
        EXPECT_EQ(nullptr, lmrBuildServiceURL("acme", "/p", s, nullptr)) << "[" << bad << "]";
    }
    LMRSetDefaultURL(nullptr);
    char* plain = lmrBuildServiceURL("acme", "/p", nullptr, nullptr);
    EXPECT_STREQ("https://acme.lumora.invalid/p", plain);
    free(plain);

    // Starting from null, the helpers take the string so far and return the longer one, so the
    // result must replace q. The last argument chooses encoding: with 0 "/API/1.0" stays as it is,
    // with 1 "a b;c" becomes "a%20b%3Bc". A null value leaves q unchanged, without a stray "&".
    char* q = nullptr;
    q = lmrAppendQueryParam(q, "dest", "/API/1.0", 0);
    q = lmrAppendQueryParam(q, "u", "a b;c", 1);
    q = lmrAppendQueryParam(q, "skip", nullptr, 1);
    q = lmrAppendQueryBool(q, "mask_status", 1);
    q = lmrAppendQueryLong(q, "n", -42);
    EXPECT_STREQ("dest=/API/1.0&u=a%20b%3Bc&mask_status=true&n=-42", q);
    free(q);
}

// Header names match without regard to case but as a whole, so "ETags" is not "ETag". Signature
// attributes may come in either order, and an empty value counts as not given.
TEST_F(Transport, HeaderCallbackLines)
{
    struct Case {
        const char* line;
        const char* signature;
        const char* algorithm;
        const char* location;
        const char* etag;
    } cases[] = {
        {"Content-Signature: signature=0a1b algorithm=SHA1withRSA\r\n", "0a1b", "SHA1withRSA", nullptr, nullptr},
        {"content-signature:   algorithm=SHA1withRSA signature=ff\r\n", "ff", "SHA1withRSA", nullptr, nullptr},
        {"Content-Signature: signature= algorithm=\r\n", "old", "oldalg", nullptr, nullptr},
        {"Content-Signature:\r\n", "old", "oldalg", nullptr, nullptr},
        {"LOCATION: https://x/y\r\n", "old", "oldalg", "https://x/y", nullptr},
        {"Location: \r\n", "old", "oldalg", nullptr, nullptr},
        {"ETag: \"v2\"\r\n", "old", "oldalg", nullptr, "\"v2\""},
        {"ETags: x\r\n", "old", "oldalg", nullptr, nullptr},
        {"X-Other: signature=1\r\n", "old", "oldalg", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        LMRHeaderInfo h;
        lmrHeaderInfoInit(&h);
        // Values from before the line, to show that a header with nothing usable in it leaves them
        // standing. Location and etag start as null instead.
        h.signature = strdup("old");
        h.algorithm = strdup("oldalg");
        std::string line = c.line;
        // The callback must report the full line as consumed, also for headers it ignores; a
        // smaller count would signal a failed write to the transfer.
        EXPECT_EQ(line.size(), lmrHeaderCallback(&line[0], 1, line.size(), &h));
        EXPECT_STREQ(c.signature, h.signature) << c.line;
        EXPECT_STREQ(c.algorithm, h.algorithm) << c.line;
        EXPECT_STREQ(c.location, h.location) << c.line;
        EXPECT_STREQ(c.etag, h.etag) << c.line;
        lmrHeaderInfoClear(&h);
    }
}

// A 2xx status gives 0 and a 304 is returned without an error text. Other statuses are returned as
// they are, with the body as the last error and no reply handed out.
TEST_F(Transport, StatusResultsAndLastError)
{
    int calls = 0;
    setRoute([&](const PeerRequest& r) -> PeerReply {
        ++calls;
        if (r.path == "/nm")
            return PeerReply{304, {{"ETag", "\"e\""}}, ""};
        if (r.path == "/missing")
            return PeerReply{404, {}, "{\"error\":\"nope\"}"};
        if (r.path == "/created")
            return PeerReply{201, {{"Location", "https://acme.localhost/next"}}, ""};
        if (r.path == "/cookie")
            return ok("{}", {{"Set-Cookie", "sid=1; Path=/"}});
        if (r.path == "/broken")
            return PeerReply{500, {}, "down"};
        return ok("{\"cookie\":\"" + r.header("Cookie") + "\"}");
    });
    EXPECT_EQ(304, send(url("/nm"), nullptr, "/nm", LMR_REQUEST_GET));
    EXPECT_EQ("", lastError());
    std::string body;
    EXPECT_EQ(404, send(url("/missing"), nullptr, "/missing", LMR_REQUEST_GET, &body));
    EXPECT_EQ("<none>", body);
    EXPECT_EQ("{\"error\":\"nope\"}", lastError());

    LMRHeaderInfo h;
    lmrHeaderInfoInit(&h);
    // The Location of a 201 is not followed; it is handed to the caller through the header record.
    EXPECT_EQ(0, send(url("/created"), nullptr, "/created", LMR_REQUEST_FORM_POST, nullptr, &h));
    EXPECT_STREQ("https://acme.localhost/next", h.location);
    lmrHeaderInfoClear(&h);

    // Cookies stay in the handle until a 5xx drops it.
    EXPECT_EQ(0, send(url("/cookie"), nullptr, "/cookie", LMR_REQUEST_GET));
    EXPECT_EQ(0, send(url("/echo"), nullptr, "/echo", LMR_REQUEST_GET, &body));
    EXPECT_EQ("{\"cookie\":\"sid=1\"}", body);
    // A 5xx answer drops the handle, and the cookie goes with it: the next /echo request makes a
    // new handle and sends none. Its success also clears the last error.
    EXPECT_EQ(500, send(url("/broken"), nullptr, "/broken", LMR_REQUEST_GET));
    EXPECT_EQ(nullptr, session.priv->transferHandle);
    EXPECT_EQ("down", lastError());
    EXPECT_EQ(0, send(url("/echo"), nullptr, "/echo", LMR_REQUEST_GET, &body));
    EXPECT_EQ("{\"cookie\":\"\"}", body);
    EXPECT_EQ("", lastError());
}

TEST_F(Transport, RefusedConnectionGivesTransportCodeAndAFreshHandle)
{
    setRoute([](const PeerRequest&) { return ok(); });
    EXPECT_EQ(0, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    // A first successful request makes sure that a handle exists; otherwise the null check after
    // the failure would prove nothing.
    void* first = session.priv->transferHandle;
    ASSERT_NE(nullptr, first);
    // The port is read while the peer still exists. Once the peer is gone nothing listens there
    // and the connection is refused.
    const unsigned short port = peer->port();
    peer.reset();
    const std::string dead = "https://acme.localhost:" + std::to_string(port) + "/p";
    EXPECT_EQ(-207, send(dead, nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(nullptr, session.priv->transferHandle);
    EXPECT_FALSE(lastError().empty());
}

// The landing check compares the path and host finally reached with the expected ones. A failure
// is -100 with no body handed out, apart from the codes for redirects that were not followed at
// all.
TEST_F(Transport, RedirectsLandingAndCredentials)
{
    // Started without an identity, so it speaks plain HTTP. It is there to prove that it is never
    // contacted.
    HttpsPeer plain({}, [](const PeerRequest&) { return ok(); });
    const std::string base = "https://%s.localhost:" + std::to_string(peer->port());
    auto at = [&](const char* host, const std::string& path) {
        char b[256];
        snprintf(b, sizeof b, base.c_str(), host);
        return std::string(b) + path;
    };
    setRoute([&](const PeerRequest& r) -> PeerReply {
        if (r.path == "/off-path")
            return PeerReply{302, {{"Location", "/VOZA/elsewhere"}}, ""};
        if (r.path == "/prefix")
            return PeerReply{302, {{"Location", "/VOZA/APIX"}}, ""};
        if (r.path == "/off-host")
            return PeerReply{302, {{"Location", at("other", "/VOZA/API")}}, ""};
        if (r.path == "/to-http")
            return PeerReply{302, {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/"}}, ""};
        if (r.path.compare(0, 6, "/loop/") == 0) {
            // "/loop/" is six characters long, so substr(6) leaves the number: "/loop/7" redirects
            // to "/loop/8".
            const int n = std::stoi(r.path.substr(6));
            return PeerReply{302, {{"Location", "/loop/" + std::to_string(n + 1)}}, ""};
        }
        return ok("{\"auth\":\"" + r.header("Authorization") + "\"}");
    });
    session.sessionToken = strdup("tok");
    std::string body;
    EXPECT_EQ(-100, send(url("/off-path"), nullptr, "/VOZA/API", LMR_REQUEST_GET, &body));
    EXPECT_EQ("<none>", body);
    EXPECT_EQ("Invalid landing.  Expected [/VOZA/API] but landed on [/VOZA/elsewhere]", lastError());
    // "/VOZA/APIX" starts with the expected text but is another path. The match has to end at a
    // segment border, as "/loop/20" does for "/loop" further down.
    EXPECT_EQ(-100, send(url("/prefix"), nullptr, "/VOZA/API", LMR_REQUEST_GET));
    // Off-host: the landing is refused and the other host saw no credentials.
    peer->clear();
    EXPECT_EQ(-100, send(url("/off-host"), nullptr, "/VOZA/API", LMR_REQUEST_GET));
    auto seen = peer->requests();
    // Two requests: the redirect to the other host is followed and refused afterwards, so dropping
    // the Authorization header on the way is what keeps the token from that host.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("LMR tok", seen[0].header("Authorization"));
    EXPECT_EQ("other.localhost", seen[1].host);
    EXPECT_FALSE(seen[1].has("Authorization"));

    // With no expected path there is no landing check, so the failure comes from the change to
    // http itself.
    EXPECT_EQ(-201, send(url("/to-http"), nullptr, nullptr, LMR_REQUEST_GET));
    EXPECT_TRUE(plain.requests().empty());
    // Twenty redirects are followed, the twenty-first is refused.
    peer->clear();
    setRoute([](const PeerRequest& r) -> PeerReply {
        const int n = std::stoi(r.path.substr(6));
        if (n < 20)
            return PeerReply{302, {{"Location", "/loop/" + std::to_string(n + 1)}}, ""};
        return ok();
    });
    EXPECT_EQ(0, send(url("/loop/0"), nullptr, "/loop", LMR_REQUEST_GET));
    // /loop/0 to /loop/19 redirect and /loop/20 answers: twenty redirects, twenty-one requests.
    EXPECT_EQ(21u, peer->requests().size());
    setRoute([](const PeerRequest& r) -> PeerReply {
        const int n = std::stoi(r.path.substr(6));
        return PeerReply{302, {{"Location", "/loop/" + std::to_string(n + 1)}}, ""};
    });
    EXPECT_EQ(-247, send(url("/loop/0"), nullptr, "/loop", LMR_REQUEST_GET));
}

// The sign-in runs through four requests: /login redirects to /sso, whose page submits a form to
// /sso2, whose page submits another to the landing path. Pages that submit themselves are
// recognized by the body's onload and by a jQuery call, and both input and textarea fields are
// sent.
TEST_F(Transport, FollowsIdentityProviderForms)
{
    const std::string origin = "https://acme.localhost:" + std::to_string(peer->port());
    const std::string idp = "https://idp.localhost:" + std::to_string(peer->port());
    setRoute([&](const PeerRequest& r) -> PeerReply {
        if (r.path == "/login")
            return PeerReply{302, {{"Location", idp + "/sso"}, {"Set-Cookie", "hop=1; Path=/"}}, ""};
        if (r.path == "/sso")
            return ok("<html><body onload=\"document.forms[0].submit()\"><form id=\"f\" method=\"post\" action=\"" +
                      idp + "/sso2\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"a+b\"/></form></body></html>");
        if (r.path == "/sso2")
            return ok("<html><body><form id=\"relay\" action=\"" + origin +
                      "/VOZA/API/land\"><textarea name=\"note\">x y</textarea></form><script>"
                      "$(document).ready(function(){ $('#relay').submit(); });</script></body></html>");
        if (r.path == "/VOZA/API/land")
            return ok("{\"cookie\":\"" + r.header("Cookie") + "\",\"body\":\"" + r.body + "\"}");
        if (r.path == "/relative")
            return ok("<body onload=\"document.forms[0].submit()\"><form action=\"next\"><input name=a value=b>"
                      "</form></body>");
        if (r.path == "/plainform")
            return ok("<body onload=\"document.forms[0].submit()\"><form action=\"http://127.0.0.1:1/x\">"
                      "<input name=a value=b></form></body>");
        if (r.path == "/endless")
            return ok("<body onload=\"document.forms[0].submit()\"><form action=\"" + origin +
                      "/endless\"><input name=a value=b></form></body>");
        return ok();
    });
    session.clientId = strdup("c1");
    std::string body;
    // The expected path is held against the last request, after the forms, and not against the
    // pages in between.
    EXPECT_EQ(0, send(url("/login"), nullptr, "/VOZA/API", LMR_REQUEST_DEFAULT, &body));
    // The cookie set by the first hop comes back here, because redirects and form posts share one
    // handle. In form replies the client field is written first, ahead of the page's own fields.
    EXPECT_EQ("{\"cookie\":\"hop=1\",\"body\":\"client=c1&note=x%20y\"}", body);
    auto seen = peer->requests();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("POST", seen[2].method);
    // The "+" has to go out as %2B, since a plain "+" in form data reads as a space and would
    // spoil the value.
    EXPECT_EQ("client=c1&SAMLResponse=a%2Bb", seen[2].body);
    EXPECT_EQ("idp.localhost", seen[2].host);

    // A relative action is refused with -1, while an action with plain http fails like a redirect
    // to http. Neither call names an expected path, so no landing check is involved.
    EXPECT_EQ(-1, send(url("/relative"), nullptr, nullptr, LMR_REQUEST_DEFAULT));
    EXPECT_EQ(-201, send(url("/plainform"), nullptr, nullptr, LMR_REQUEST_DEFAULT));
    peer->clear();
    EXPECT_EQ(-1, send(url("/endless"), nullptr, nullptr, LMR_REQUEST_DEFAULT));
    EXPECT_EQ("Too many identity-provider forms", lastError());
    EXPECT_EQ(11u, peer->requests().size());  // the page and ten posts
}

// Counterpart of the redirect case for forms. No expected path is given, because the request is
// meant to end on the other host and should succeed there, just without the token.
TEST_F(Transport, FormPostsToAnotherHostCarryNoAuthorization)
{
    const std::string other = "https://other.localhost:" + std::to_string(peer->port());
    setRoute([&](const PeerRequest& r) -> PeerReply {
        if (r.path == "/page")
            return ok("<body onload=\"document.forms[0].submit()\"><form action=\"" + other +
                      "/catch\"><input name=a value=b></form></body>");
        return ok();
    });
    session.sessionToken = strdup("secret-token");
    EXPECT_EQ(0, send(url("/page"), nullptr, nullptr, LMR_REQUEST_GET));
    auto seen = peer->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("LMR secret-token", seen[0].header("Authorization"));
    EXPECT_FALSE(seen[1].has("Authorization"));
}

// Signs the body with SHA-1 and returns lower-case hex, the form the Content-Signature header
// carries. A 2048-bit RSA key gives 256 bytes, thus 512 digits.
std::string signHex(EVP_PKEY* key, const std::string& body)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key);
    // Called with no buffer, this just reports the size needed in n; the second call writes the
    // signature and sets n to the length used.
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                   reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MD_CTX_free(md);
    std::string hex;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // Without the cast a byte such as 0xab could be extended as a negative char to ffffffab,
        // and the three-byte buffer would keep "ff".
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(sig[i]));
        hex += b;
    }
    return hex;
}

// With a key in the session a missing signature is an error, and without one it is not. A
// signature that cannot be checked for lack of a key fails as well. The last two rows send an odd
// number of digits and characters that are not hex.
TEST_F(Transport, ContentSignatures)
{
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    // The length is given because the literal contains a zero byte: 10 characters of JSON, the
    // zero and "tail" make 15. The signature covers all of them, so a check that stopped at the
    // zero would fail.
    const std::string body = std::string("{\"id\":\"7\"}\0tail", 15);
    const std::string good = signHex(key, body);
    std::string tampered = good;
    // Changes one digit to another valid one, so length and format stay right and the comparison
    // itself has to notice.
    tampered[0] = tampered[0] == '0' ? '1' : '0';
    std::string signature;
    setRoute([&](const PeerRequest&) -> PeerReply {
        PeerReply r = ok(body);
        if (!signature.empty())
            r.headers.push_back({"Content-Signature", "signature=" + signature + " algorithm=SHA1withRSA"});
        return r;
    });
    struct Case {
        std::string signature;
        bool key;
        int rc;
        const char* error;
    } cases[] = {
        {good, true, 0, ""},
        {tampered, true, -25, "Content signature verification failed."},
        {"", true, -25, "Content signature missing."},
        {"", false, 0, ""},
        {good, false, -25, "Content signature verification failed."},
        {good.substr(1), true, -25, "Content signature verification failed."},
        {"zz" + good.substr(2), true, -25, "Content signature verification failed."},
    };
    for (const Case& c : cases) {
        signature = c.signature;
        if (c.key) {
            // The session gets a reference of its own, released at the end of the round, so the
            // shared key outlives the loop. Setting serverKey to null afterwards keeps later rows
            // and the session's clearing from using it again.
            EVP_PKEY_up_ref(key);
            session.priv->serverKey = key;
        }
        std::string out;
        EXPECT_EQ(c.rc, send(url("/s"), nullptr, "/s", LMR_REQUEST_GET, &out)) << c.error;
        // The reply is a C string, so what can be compared ends at the zero byte: the ten
        // characters of JSON.
        EXPECT_EQ(body.c_str(), out);  // handed out also when the check fails
        EXPECT_EQ(c.error, lastError());
        EVP_PKEY_free(session.priv->serverKey);
        session.priv->serverKey = nullptr;
    }
    // Validation off: nothing is checked.
    LMRValidateSessionAPISignatures(&session, 0);
    // With no key set, a signature would give -25 as in the row above, so the 0 below comes from
    // the switch.
    signature = tampered;
    EXPECT_EQ(0, send(url("/s"), nullptr, "/s", LMR_REQUEST_GET));
}

TEST_F(Transport, BodiesAreCapped)
{
    // 64 << 20 is 67108864, so this body is one byte over 64 MiB. The cap also holds when the
    // caller does not ask for the reply, as here.
    const std::string big((64u << 20) + 1, 'x');
    setRoute([&](const PeerRequest&) { return ok(big); });
    EXPECT_EQ(-223, send(url("/big"), nullptr, nullptr, LMR_REQUEST_GET));
}

// The callback runs once per failed request, after which the request is repeated with just the
// accepted certificate allowed. A refusal is not remembered: the second send asks again.
TEST_F(Transport, UnknownCaCallsBackOnceAndTheRepeatAcceptsOnlyTheCertificateShown)
{
    start({pki().unknownCa, pki().unknownCa2});
    setRoute([](const PeerRequest&) { return ok(); });
    LMRSetSSLErrorCB(&recordingCallback, nullptr);

    g_callbackAnswer = 0;
    EXPECT_EQ(-260, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);
    EXPECT_NE(0, g_seen.code);
    ASSERT_NE(nullptr, g_seen.pem);
    // With no chooser set, the peer shows the first identity of its list, so this is the
    // certificate the callback has to get.
    EXPECT_EQ(pki().unknownCa.certPem, g_seen.pem);
    ASSERT_NE(nullptr, g_seen.fingerprint);
    // Forty characters are twenty bytes in hex with no separators between them.
    EXPECT_EQ(40u, strlen(g_seen.fingerprint));

    g_callbackCalls = 0;
    g_callbackAnswer = 1;
    EXPECT_EQ(0, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);

    // The server switches to another certificate for the repetition.
    // The accepted certificate's connection is kept alive; a new server
    // switches to another certificate for the repetition.
    start({pki().unknownCa, pki().unknownCa2});
    g_callbackCalls = 0;
    // Atomic because the chooser may run on the peer's own thread. It returns an index into the
    // identity list: connection 0 gets unknownCa, later ones unknownCa2.
    std::atomic<int> connection{0};
    peer->setChooser([&] { return static_cast<size_t>(connection++ == 0 ? 0 : 1); });
    // The answer is still 1, yet the repetition fails because it meets another certificate. One
    // callback and two connections show that it is refused without asking a second time.
    EXPECT_EQ(-260, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);
    EXPECT_EQ(2, connection.load());
}

// A wrong name and a past date reach the callback the same way as an unknown CA, told apart by
// code and reason.
TEST_F(Transport, NameMismatchAndExpiredLeaf)
{
    start({pki().otherName, pki().otherName2, pki().good});
    setRoute([](const PeerRequest&) { return ok(); });
    LMRSetSSLErrorCB(&recordingCallback, nullptr);
    g_callbackAnswer = 1;
    EXPECT_EQ(0, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);
    EXPECT_EQ(1, g_seen.code);
    EXPECT_STREQ("Host name matching failed for the cert common name.", g_seen.reason);

    // Another leaf (of the same, trusted CA) in the repetition is refused.
    start({pki().otherName, pki().otherName2, pki().good});
    setRoute([](const PeerRequest&) { return ok(); });
    g_callbackCalls = 0;
    std::atomic<int> connection{0};
    peer->setChooser([&] { return static_cast<size_t>(connection++ == 0 ? 0 : 1); });
    // Accepting a wrong name covers that one leaf. otherName2 comes from the same CA with the same
    // name list and is refused all the same.
    EXPECT_EQ(-260, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);

    start({pki().expired});
    setRoute([](const PeerRequest&) { return ok(); });
    g_callbackCalls = 0;
    g_callbackAnswer = 0;
    EXPECT_EQ(-260, send(url("/p"), nullptr, "/p", LMR_REQUEST_GET));
    EXPECT_EQ(1, g_callbackCalls);
    // Another code than the 1 of a wrong name, so a caller can tell the two problems apart.
    EXPECT_EQ(10, g_seen.code);
}

}  // namespace
