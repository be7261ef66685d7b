// The HTTPS connection pool against the test sync service (and, for what the
// service cannot show, a small scripted server): verified TLS, the token and
// its redaction, status mapping, stalls, stop, the handle limit and proxy fallback.
#include "daemon/http/connection_pool.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/http/exceptions.h"
#include "tests/api/test_certs.h"
#include "tests/http/tiny_server.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/config.h"
#include "voveri/log.h"

namespace {

using namespace Sync::Connection;
using LmrTest::Gate;
using LmrTest::TinyServer;

// Collects every log message of one category.
class CaptureSink : public Voveri::LogSink {
public:
    // Messages may arrive from the threads that run pool requests while the test reads, so m_lines
    // is touched only under m_mutex. The category and level become the first words of the stored
    // line, which lets contains() match on them as well as on the text.
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long,
             void*, Voveri::Log::Level level, const std::string& message, const char*, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(category + " " + Voveri::Log::levelName(level) + " " + message);
    }
    // Returns a copy, so a caller can walk the lines without the lock while log() keeps appending.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Searches the copy from lines() and takes no lock itself: std::mutex is not recursive, so
    // holding m_mutex across that call would deadlock.
    bool contains(const std::string& text)
    {
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Sets http.timeout for one test.
class TimeoutSetting {
public:
    explicit TimeoutSetting(long seconds) : m_var(Voveri::Config::lookup<long>("http.timeout", 180L, ""))
    {
        // The old value has to be read before the new one is written, or the destructor would
        // restore the test's own value.
        m_old = m_var->val();
        m_var->val(seconds);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or
    // an exception, so a short limit does not leak into the tests that follow.
    ~TimeoutSetting() { m_var->val(m_old); }

private:
    Voveri::ConfigVar<long>::ptr m_var;
    long m_old;
};

// Builds a request whose answer is kept in responseBody, as no sink is given. The body size is
// announced from the string, and an empty body leaves the source unset. With transfer set, the
// request counts as a download or upload, which is timed by stalls and not by its overall
// duration.
HttpRequestPtr request(const std::string& url, HttpMethod method = GET, const std::string& body = std::string(),
                       bool transfer = false)
{
    HttpRequest::DataCallback source;
    // The body is captured by value because the source runs during performHttpRequest, after this
    // function's parameters are gone.
    if (!body.empty())
        source = [body](HttpRequestPtr r, void* b, unsigned long n) { return ReadStringBody(r, body, b, n); };
    return HttpRequestPtr(new HttpRequest(url, method, source, HttpRequest::DataCallback(), body.size(), transfer));
}

// Reads from the stream's current position, so the caller relies on the pool leaving the body at
// its start. A read may return fewer bytes than asked for, hence the loop; a read of zero ends it
// early.
std::string bodyOf(HttpRequestPtr r)
{
    std::string text(static_cast<size_t>(r->responseBody->size()), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const size_t n = r->responseBody->read(&text[got], text.size() - got);
        if (n == 0)
            break;
        got += n;
    }
    // Cuts off the zero bytes that are left over when the stream ended before its reported size.
    text.resize(got);
    return text;
}

// Gives each test a running pool that connects directly and holds the service's token and CA
// certificate. Tests that need another token, certificate or proxy build a second pool of their
// own.
class PoolTest : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first: the token and certificate used below come from its service.
        LmrTest::TestServiceFixture::SetUp();
        pool = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
    }
    void TearDown() override
    {
        // The pool is let go before the service it talks to is torn down.
        pool.reset();
        LmrTest::TestServiceFixture::TearDown();
    }

    HttpConnectionPoolPtr pool;
};

// The exception type carries the point here: a pool that tried to connect to this address would
// report a CurlException, while a pool that is not running refuses with OperationAbortedException
// before any transfer.
TEST(PoolLifecycle, RequestsNeedARunningPool)
{
    HttpConnectionPoolPtr pool = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    EXPECT_THROW(pool->performHttpRequest(request("https://127.0.0.1:1/")), Voveri::OperationAbortedException);
    pool->stop();  // stopped already: returns at once
    pool->start();
    pool->start();  // running already: nothing happens
    pool->stop();
    // After stop() the pool refuses requests just as it did before its first start().
    EXPECT_THROW(pool->performHttpRequest(request("https://127.0.0.1:1/")), Voveri::OperationAbortedException);
}

TEST_F(PoolTest, VerifiedHttpsWithTheAcceptedCertificate)
{
    HttpRequestPtr r = request(service.serviceRootUrl());
    r->setRequestHeader("Accept:", "application/vnd.corvane.lmr.data+xml");
    EXPECT_EQ(200, pool->performHttpRequest(r));
    EXPECT_EQ(200, r->status);
    EXPECT_FALSE(bodyOf(r).empty());
    EXPECT_NE("", r->getResponseHeader("content-type:"));
    const std::vector<LmrTest::RequestRecord> log = service.requests();
    // Exactly one record shows that the token went out with the first attempt, without an
    // unauthenticated try before it.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(service.authorization(), log[0].header("Authorization"));
    EXPECT_EQ("LumoraTest/1.0", log[0].header("User-Agent"));
    EXPECT_FALSE(log[0].hasHeader("Expect"));

    // Without the accepted certificate the test CA is unknown.
    HttpConnectionPoolPtr untrusting = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    // The token and address are those of the request that succeeded above, so the failure comes
    // from checking the certificate and not from the service's answer.
    untrusting->setAuthToken(service.token(), "");
    untrusting->start();
    EXPECT_THROW(untrusting->performHttpRequest(request(service.serviceRootUrl())), CurlException);
}

// Walks through the ways a request can fail: 401, 404 and a 500 with a known cause each map to
// their own exception, and a connection without an answer gives CurlException. With checkStatus
// off, the status is simply returned.
TEST_F(PoolTest, StatusesBecomeExceptionsUnlessUnchecked)
{
    HttpConnectionPoolPtr wrongToken = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    wrongToken->setAuthToken("not-the-token", service.caPem());
    wrongToken->start();
    EXPECT_THROW(wrongToken->performHttpRequest(request(service.serviceRootUrl())), Sync::UnauthorizedException);

    LmrTest::Fault notFound;
    notFound.path = "/data/api/missing";
    notFound.status = 404;
    service.addFault(notFound);
    EXPECT_THROW(pool->performHttpRequest(request(service.serviceRootUrl() + "/missing")), Sync::NotFoundException);
    HttpRequestPtr unchecked = request(service.serviceRootUrl() + "/missing");
    unchecked->checkStatus = false;
    EXPECT_EQ(404, pool->performHttpRequest(unchecked));
    // Seeking by zero from the current position reports that position. Zero means the caller of an
    // unchecked request can read the error body from its first byte.
    EXPECT_EQ(0, unchecked->responseBody->seek(0, Voveri::Stream::CURRENT));

    LmrTest::Fault overflow;
    overflow.path = "/data/api/deep";
    overflow.status = 500;
    // The status alone does not select this exception: the cause named in the error document does,
    // so the pool has to read and parse the body of a 500.
    overflow.cause = "java.lang.StackOverflowError";
    service.addFault(overflow);
    EXPECT_THROW(pool->performHttpRequest(request(service.serviceRootUrl() + "/deep")),
                 Sync::ServerStackOverflowException);

    LmrTest::Fault drop;
    drop.path = "/data/api/drop";
    // The connection closes before the first byte of an answer, so there is no status to map and
    // the failure stays a transport error.
    drop.dropAfter = 0;
    service.addFault(drop);
    EXPECT_THROW(pool->performHttpRequest(request(service.serviceRootUrl() + "/drop")), CurlException);
}

TEST_F(PoolTest, AuthorizationOnlyWithATokenAndWhenAsked)
{
    HttpRequestPtr unasked = request(service.serviceRootUrl());
    unasked->sendAuthorization = false;
    // Without this the expected 401 would be thrown as UnauthorizedException and the status could
    // not be compared.
    unasked->checkStatus = false;
    EXPECT_EQ(401, pool->performHttpRequest(unasked));
    // The pool must not have added the header to the request object either, where a later use of
    // the same request would find it.
    EXPECT_EQ("", unasked->getRequestHeader("Authorization:"));

    HttpConnectionPoolPtr tokenless = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    tokenless->setAuthToken("", service.caPem());
    tokenless->start();
    EXPECT_THROW(tokenless->performHttpRequest(request(service.serviceRootUrl())), Sync::UnauthorizedException);

    const std::vector<LmrTest::RequestRecord> log = service.requests();
    // One record per request: a 401 does not make the pool try again.
    ASSERT_EQ(2u, log.size());
    for (const LmrTest::RequestRecord& rec : log)
        EXPECT_FALSE(rec.hasHeader("Authorization"));
}

TEST_F(PoolTest, SinkReceivesOnlySuccessBodies)
{
    std::string sunk;
    auto sink = [&](HttpRequestPtr, void* data, unsigned long n) {
        sunk.append(static_cast<const char*>(data), n);
        return n;
    };
    HttpRequestPtr ok(new HttpRequest(service.serviceRootUrl(), GET, HttpRequest::DataCallback(), sink, 0, true));
    EXPECT_EQ(200, pool->performHttpRequest(ok));
    EXPECT_FALSE(sunk.empty());
    // Bytes handed to the sink are not kept a second time in the request.
    EXPECT_EQ(0, ok->responseBody->size());

    // An error body goes to the request, where the status mapping reads it.
    LmrTest::Fault failure;
    failure.path = "/data/api/broken";
    failure.status = 500;
    failure.cause = "java.lang.StackOverflowError";
    service.addFault(failure);
    // Drops the bytes of the successful request, so that anything found in sunk afterwards must
    // come from the error answer.
    sunk.clear();
    HttpRequestPtr bad(new HttpRequest(service.serviceRootUrl() + "/broken", GET, HttpRequest::DataCallback(), sink, 0, true));
    EXPECT_THROW(pool->performHttpRequest(bad), Sync::ServerStackOverflowException);
    EXPECT_TRUE(sunk.empty());
    EXPECT_GT(bad->responseBody->size(), 0);

    // A sink that refuses bytes fails the transfer; one that throws passes its
    // own exception on (a full disk stays a full disk).
    HttpRequestPtr refusing(new HttpRequest(service.serviceRootUrl(), GET, HttpRequest::DataCallback(),
                                            [](HttpRequestPtr, void*, unsigned long) { return 0ul; }, 0, true));
    // libcurl treats a write callback that takes fewer bytes than offered as a write error, so
    // returning 0 ends the transfer.
    EXPECT_THROW(pool->performHttpRequest(refusing), CurlException);
    HttpRequestPtr throwing(new HttpRequest(
        service.serviceRootUrl(), GET, HttpRequest::DataCallback(),
        [](HttpRequestPtr, void*, unsigned long) -> unsigned long { VOVERI_THROW(Voveri::OutOfDiskSpaceException(ENOSPC, "sink")); },
        0, true));
    // A C++ exception must not unwind through libcurl's C frames. The pool therefore has to hold
    // it back in the callback and throw it once the transfer has returned.
    EXPECT_THROW(pool->performHttpRequest(throwing), Voveri::OutOfDiskSpaceException);
    // The handles all came back: five more requests run at once.
    std::vector<std::future<long> > more;
    for (int i = 0; i < kPoolSize; ++i)
        more.push_back(std::async(std::launch::async, [&] { return pool->performHttpRequest(request(service.serviceRootUrl())); }));
    for (auto& f : more)
        EXPECT_EQ(200, f.get());
}

// Checks the length on the wire for each way of sending a body. The sizes 65536 and 65537 lie one
// byte apart around 64 KiB, so an off-by-one at the switch between memory and source would show as
// a wrong bodySize.
TEST_F(PoolTest, PostSendsItsLengthAndPutGoesChunked)
{
    // Small POST bodies go from memory with the head, larger ones from the source.
    for (size_t size : {size_t(3000), size_t(65536), size_t(65537)}) {
        HttpRequestPtr r = request(service.serviceRootUrl() + "/echo", POST, std::string(size, 's'));
        r->checkStatus = false;
        pool->performHttpRequest(r);
    }
    {
        const std::vector<LmrTest::RequestRecord> posts = service.requests();
        ASSERT_EQ(3u, posts.size());
        EXPECT_EQ(3000u, posts[0].bodySize);
        EXPECT_EQ(65536u, posts[1].bodySize);
        EXPECT_EQ(65537u, posts[2].bodySize);
        // Empties the record so that indexes 0 to 2 below stand for the POST, the PUT and the GET
        // that follow.
        service.clearRequests();
    }
    // At 100000 bytes the body is above 64 KiB, so the POST reads it through the source.
    const std::string body(100000, 'b');
    for (HttpMethod method : {POST, PUT}) {
        HttpRequestPtr r = request(service.serviceRootUrl() + "/echo", method, body);
        r->setContentType("application/vnd.corvane.lmr.file+xml");
        r->checkStatus = false;
        pool->performHttpRequest(r);
    }
    // A GET on a handle that carried a body sends none.
    HttpRequestPtr get = request(service.serviceRootUrl());
    // libcurl handles keep their options from one transfer to the next, so the method and body
    // settings of the PUT must be undone before this GET.
    pool->performHttpRequest(get);
    const std::vector<LmrTest::RequestRecord> log = service.requests();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("POST", log[0].method);
    EXPECT_EQ(body.size(), log[0].bodySize);
    EXPECT_EQ(std::to_string(body.size()), log[0].header("Content-Length"));
    EXPECT_EQ("PUT", log[1].method);
    EXPECT_EQ(body.size(), log[1].bodySize);
    EXPECT_EQ("chunked", log[1].header("Transfer-Encoding"));
    EXPECT_EQ("GET", log[2].method);
    EXPECT_EQ(0u, log[2].bodySize);
    // libcurl can add an Expect header by itself for larger bodies and then wait for the server's
    // go-ahead; the pool has to suppress it for both POST and PUT.
    for (const LmrTest::RequestRecord& rec : log)
        EXPECT_FALSE(rec.hasHeader("Expect")) << rec.method;
}

TEST_F(PoolTest, BodiesAreSentAgainWhenAReusedConnectionTurnsOutClosed)
{
    // The first answer never comes (the connection closes at once): libcurl
    // sends the request again on a new connection, the body from its start,
    // also a body that is read through the body source.
    const std::string body(200000, 'r');
    for (HttpMethod method : {POST, PUT}) {
        SCOPED_TRACE(method);
        // This must succeed first: libcurl repeats a request on its own only when a reused
        // connection dies before any answer byte, not when a new connection does.
        ASSERT_EQ(200, pool->performHttpRequest(request(service.serviceRootUrl())));  // a connection to reuse
        LmrTest::Fault drop;
        drop.path = "/data/api/echo";
        // Only the first attempt is dropped; the repeat on the new connection gets an answer.
        drop.times = 1;
        drop.dropAfter = 0;
        service.addFault(drop);
        // Removes the priming GET from the record, leaving the two attempts to be counted.
        service.clearRequests();
        HttpRequestPtr r = request(service.serviceRootUrl() + "/echo", method, body);
        // The service has no resource at this path and answers 404, which would otherwise be
        // thrown and hide whether the repeat worked.
        r->checkStatus = false;
        EXPECT_NO_THROW(pool->performHttpRequest(r));
        const std::vector<LmrTest::RequestRecord> log = service.requests();
        // Both attempts are recorded with the full 200000 bytes. A source that was not rewound
        // would have sent a shorter or empty body the second time.
        ASSERT_EQ(2u, log.size());
        for (const LmrTest::RequestRecord& rec : log)
            EXPECT_EQ(body.size(), rec.bodySize);
        // Status 0 marks the attempt that was dropped before it was answered.
        EXPECT_EQ(0, log[0].status);
        EXPECT_NE(0, log[1].status);
        service.clearFaults();
    }
}

TEST_F(PoolTest, AnAnswerCutInsideItsHeaderIsATransportFailure)
{
    // Closed after the status line and part of the next header line: not a
    // whole answer, and a POST or PUT that the server handled is not sent again.
    struct Case {
        HttpMethod method;
        size_t bodySize;
    } cases[] = {{GET, 0}, {POST, 100}, {POST, 100000}, {PUT, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + std::to_string(c.bodySize));
        LmrTest::Fault drop;
        drop.path = "/data/api/echo";
        drop.times = 1;
        // That is 22 characters for the status line, 2 for its line end and 2 of the next header,
        // 26 in all. In contrast to a drop after 0 bytes, part of an answer has arrived, so
        // libcurl must not repeat the request.
        drop.dropAfter = 26;  // "HTTP/1.1 404 Not Found", its line end and two bytes
        service.addFault(drop);
        service.clearRequests();
        HttpRequestPtr r = request(service.serviceRootUrl() + "/echo", c.method, std::string(c.bodySize, 'c'));
        // With the status check off, the 404 in the cut status line cannot be what throws, so the
        // exception must stem from the broken transfer.
        r->checkStatus = false;
        EXPECT_THROW(pool->performHttpRequest(r), CurlException);
        EXPECT_EQ(1u, service.requests().size());
        service.clearFaults();
    }
}

TEST_F(PoolTest, AFailingBodySourceEndsTheRequest)
{
    struct SourceFailed : std::runtime_error {
        SourceFailed() : std::runtime_error("source failed") {}
    };
    // 100 bytes are collected from the source before sending, 200000 are read during the transfer;
    // the exception has to survive both ways.
    for (unsigned long long size : {100ull, 200000ull}) {
        SCOPED_TRACE(size);
        // A source that throws: its own exception leaves the pool.
        HttpRequestPtr r(new HttpRequest(
            service.serviceRootUrl() + "/echo", POST,
            [](HttpRequestPtr, void*, unsigned long) -> unsigned long { throw SourceFailed(); },
            HttpRequest::DataCallback(), size, false));
        EXPECT_THROW(pool->performHttpRequest(r), SourceFailed);
    }
    // A small body that ends before its announced size is not sent short.
    HttpRequestPtr shortBody(new HttpRequest(
        service.serviceRootUrl() + "/echo", POST,
        [](HttpRequestPtr req, void* out, unsigned long n) -> unsigned long {
            // Delivers 3 bytes and then reports the end, although 10 are announced below. Sending
            // that would leave the server waiting for 7 bytes that never come.
            return ReadStringBody(req, "abc", out, n);
        },
        HttpRequest::DataCallback(), 10, false));
    EXPECT_THROW(pool->performHttpRequest(shortBody), CurlException);
    // None of the three failed bodies reached the service as a request.
    EXPECT_TRUE(service.requests().empty());
    // The handles stay usable.
    EXPECT_EQ(200, pool->performHttpRequest(request(service.serviceRootUrl())));
}

TEST_F(PoolTest, StalledAnswersTimeOut)
{
    // Shortens the limit to one second for both requests below; the destructor puts the old value
    // back.
    TimeoutSetting timeout(1);
    LmrTest::Fault stall;
    stall.path = "/data/api/stall";
    stall.stallAfter = 0;
    service.addFault(stall);
    boost::shared_ptr<CaptureSink> sink(new CaptureSink);
    Voveri::Log::addSink(sink);
    // A download: the stall detector ends it.
    EXPECT_THROW(pool->performHttpRequest(request(service.serviceRootUrl() + "/stall", GET, "", true)),
                 TimedOutException);
    // Both requests end in the same exception type, so the log message is what proves that the
    // stall detector ended this one.
    EXPECT_TRUE(sink->contains("Timing out download."));
    // Any other request: its overall time limit ends it.
    EXPECT_THROW(pool->performHttpRequest(request(service.serviceRootUrl() + "/stall")), TimedOutException);
    Voveri::Log::removeSink(sink);
}

TEST_F(PoolTest, TokenNeverReachesTheTrace)
{
    boost::shared_ptr<CaptureSink> sink(new CaptureSink);
    // The trace is written at debug level. Without this the sink would see no headers, and the
    // search for the token would succeed for the wrong reason.
    Voveri::Log::setLevel("sync:connection", Voveri::Log::DEBUG);
    Voveri::Log::addSink(sink);
    HttpRequestPtr put = request(service.serviceRootUrl() + "/x", PUT, "<file/>");
    put->setContentType("application/octet-stream");
    put->checkStatus = false;
    pool->performHttpRequest(put);
    pool->performHttpRequest(request(service.serviceRootUrl()));
    Voveri::Log::removeSink(sink);
    // The level is shared by the whole process, so it goes back before the checks and does not
    // flood later tests.
    Voveri::Log::setLevel("sync:connection", Voveri::Log::INFO);
    // This line and the next prove that headers and body were traced at all, which gives the
    // absence of the token below its meaning.
    EXPECT_TRUE(sink->contains("Header Out: Authorization: LMR <HIDDEN>"));
    EXPECT_TRUE(sink->contains("<REQUEST BODY HIDDEN>"));
    for (const std::string& line : sink->lines())
        EXPECT_EQ(std::string::npos, line.find(service.token())) << line;
}

// The header name matches in any case, and the first word of the value is kept as the scheme while
// the rest is hidden as one, so "Bearer abc def" becomes "Bearer <HIDDEN>". A value of a single
// word could be the secret itself and is hidden whole.
TEST(TraceRedaction, HidesCredentialsOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Authorization: LMR secret-token", "Authorization: LMR <HIDDEN>"},
        {"authorization: Bearer abc def", "authorization: Bearer <HIDDEN>"},
        {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic <HIDDEN>"},
        {"Authorization: loneSecret", "Authorization: <HIDDEN>"},
        {"Accept: text/xml", "Accept: text/xml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, RedactHeaderLine(c.first));
    // In a proxy address everything between the scheme and the @ is hidden; without an @ there are
    // no credentials and the text stays as it is.
    EXPECT_EQ("<HIDDEN>@proxy:8080", RedactProxy("user:pw@proxy:8080"));
    EXPECT_EQ("socks5h://<HIDDEN>@proxy:1080", RedactProxy("socks5h://u:p@proxy:1080"));
    EXPECT_EQ("proxy:3128", RedactProxy("proxy:3128"));
}

// The dead port comes from a temporary server that is destroyed at the end of its statement, so
// the number was free a moment ago and nobody listens there any more.
TEST_F(PoolTest, UnreachableProxyFallsBackToReResolutionThenDirect)
{
    // A port with nothing listening: connecting through it fails at once.
    const std::string deadProxy = "127.0.0.1:" + std::to_string(TinyServer("", "", [](TinyServer::Connection&) {}).port());
    int resolutions = 0;
    // Counts its calls, which shows from outside whether a request used the cached proxy or asked
    // again.
    HttpConnectionPoolPtr proxied = CreateHttpConnectionPool([&](const std::string&) {
        ++resolutions;
        return deadProxy;
    });
    proxied->setAuthToken(service.token(), service.caPem());
    proxied->start();
    // First request: resolved just now, so proxy then direct.
    EXPECT_EQ(200, proxied->performHttpRequest(request(service.serviceRootUrl())));
    EXPECT_EQ(1, resolutions);
    // Later: cached proxy, a fresh resolution, then direct.
    EXPECT_EQ(200, proxied->performHttpRequest(request(service.serviceRootUrl())));
    // The cached proxy failed, so the second request resolved once more. It got the same dead
    // address and then went direct.
    EXPECT_EQ(2, resolutions);
    // Attempts through the dead proxy do not reach the service, so each request shows up once,
    // from its direct attempt.
    EXPECT_EQ(2u, service.requests().size());
}

// ---- With the scripted server ----

struct TestPki {
    TestPki()
        : caKey(LmrTest::makeKey()),
          leafKey(LmrTest::makeKey()),
          ca(LmrTest::makeCert("Tiny CA", caKey.get(), nullptr, nullptr, true))
    {
    }
    // All leaf certificates share one key and one CA, so keyPem() fits each of them and two
    // servers in a test differ only in the name they are certified for.
    std::string leafFor(const std::string& san)
    {
        return LmrTest::toPem(LmrTest::makeCert("tiny", leafKey.get(), ca.get(), caKey.get(), false, san).get());
    }
    std::string caPem() { return LmrTest::toPem(ca.get()); }
    std::string keyPem() { return LmrTest::keyPem(leafKey.get()); }

    // Members are initialised in the order of declaration, and ca is signed with caKey, so the
    // keys must stay above it.
    LmrTest::KeyPtr caKey, leafKey;
    LmrTest::CertPtr ca;
};

// The token is a fixed text that a test can search for in what a server received.
HttpConnectionPoolPtr poolTrusting(const std::string& caPem)
{
    HttpConnectionPoolPtr pool = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    pool->setAuthToken("tiny-token", caPem);
    pool->start();
    return pool;
}

TEST(PoolTls, HostNameMustMatchTheCertificate)
{
    TestPki pki;
    auto hello = [](TinyServer::Connection& c) { c.send(LmrTest::okHead(2) + "ok"); };
    TinyServer right(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), hello);
    // The CA and key are the accepted ones, so a pool that checked only the signature would let
    // this server pass.
    TinyServer wrong(pki.leafFor("DNS:elsewhere.example"), pki.keyPem(), hello);
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    EXPECT_EQ(200, pool->performHttpRequest(request(right.url() + "/")));
    EXPECT_THROW(pool->performHttpRequest(request(wrong.url() + "/")), CurlException);
}

TEST(PoolTls, TokenGoesOnlyOverHttps)
{
    TestPki pki;
    TinyServer plain("", "", [](TinyServer::Connection& c) { c.send(LmrTest::okHead(0)); });
    const std::string plainUrl = plain.url() + "/target";
    TinyServer redirector(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), [&](TinyServer::Connection& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: " + plainUrl + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    EXPECT_EQ(200, pool->performHttpRequest(request(plainUrl)));
    // Stops the test here if nothing was recorded, as the next line reads the first element.
    ASSERT_EQ(1u, plain.heads().size());
    EXPECT_EQ(std::string::npos, plain.heads()[0].find("tiny-token"));
    // A redirect from HTTPS to plain HTTP is not followed.
    EXPECT_THROW(pool->performHttpRequest(request(redirector.url() + "/")), CurlException);
    // The count is unchanged, so the redirect's target was not even contacted.
    EXPECT_EQ(1u, plain.heads().size());
}

TEST(PoolTransfer, SlowSteadyBodyIsNotCut)
{
    TimeoutSetting timeout(2);
    TestPki pki;
    // Three seconds in all, longer than the limit, but never more than 150 ms
    // without a byte (a wide margin, so a loaded or sanitised run still passes).
    TinyServer slow(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), [](TinyServer::Connection& c) {
        c.send(LmrTest::okHead(20));
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            c.send("x");
        }
    });
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    std::string received;
    // The final true marks a download. Any other request has an overall time limit and would be
    // ended after two seconds.
    HttpRequestPtr r(new HttpRequest(
        slow.url() + "/", GET, HttpRequest::DataCallback(),
        [&](HttpRequestPtr, void* data, unsigned long n) {
            received.append(static_cast<const char*>(data), n);
            return n;
        },
        0, true));
    EXPECT_EQ(200, pool->performHttpRequest(r));
    EXPECT_EQ(std::string(20, 'x'), received);
}

TEST(PoolTransfer, StopAbortsRequestsInFlight)
{
    TestPki pki;
    Gate release;
    TinyServer held(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), [&](TinyServer::Connection& c) {
        // 1000 bytes are announced but only 11 sent, so the transfer cannot finish by itself while
        // the gate is shut.
        c.send(LmrTest::okHead(1000) + "first bytes");
        release.wait();
    });
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    std::promise<void> started;
    bool signalled = false;
    HttpRequestPtr r(new HttpRequest(
        held.url() + "/", GET, HttpRequest::DataCallback(),
        [&](HttpRequestPtr, void*, unsigned long n) {
            // The sink may run more than once, and a second set_value() on the same promise would
            // throw.
            if (!signalled) {
                signalled = true;
                started.set_value();
            }
            return n;
        },
        0, true));
    std::future<void> outcome = std::async(std::launch::async, [&] { pool->performHttpRequest(r); });
    // Once the sink has received bytes the transfer is known to be under way, so stop() meets it
    // in the middle and not before its start.
    started.get_future().wait();
    pool->stop();  // returns once the request has unwound and its handle is back
    EXPECT_THROW(outcome.get(), Voveri::OperationAbortedException);
    // The gate stays shut until here, which shows that stop() did not depend on the server ending
    // the answer. Opening it lets the server's handler return.
    release.open();
}

TEST(PoolTransfer, SixthRequestWaitsForAHandle)
{
    TestPki pki;
    std::mutex m;
    std::condition_variable cv;
    // All four counters are shared by the server's handlers and the test and are guarded by m; cv
    // announces changes of arrived and releases.
    int active = 0, maxActive = 0, arrived = 0, releases = 0;
    TinyServer server(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), [&](TinyServer::Connection& c) {
        {
            std::unique_lock<std::mutex> lock(m);
            ++active;
            ++arrived;
            maxActive = std::max(maxActive, active);
            cv.notify_all();
            cv.wait(lock, [&] { return releases > 0; });
            // Each handler uses up one release, so raising the counter by one lets exactly one
            // request finish even though notify_all() wakes all of them.
            --releases;
        }
        c.send(LmrTest::okHead(2) + "ok");
        std::lock_guard<std::mutex> lock(m);
        --active;
    });
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    std::vector<std::future<long> > results;
    for (int i = 0; i < 6; ++i)
        results.push_back(std::async(std::launch::async, [&] { return pool->performHttpRequest(request(server.url() + "/")); }));
    // Waits until count requests have arrived in total, then lets one go. The limit of 30 seconds
    // turns a pool that never sends the next request into a failure with a message.
    auto releaseAfter = [&](int count) {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= count; }))
            << "only " << arrived << " of " << count << " requests reached the server";
        ++releases;
        cv.notify_all();
    };
    releaseAfter(kPoolSize);  // five requests hold all handles
    releaseAfter(6);          // the sixth got the handle given back
    {
        std::lock_guard<std::mutex> lock(m);
        // Two of the six requests have been released above, which leaves four.
        releases += 4;
        cv.notify_all();
    }
    for (auto& f : results)
        EXPECT_EQ(200, f.get());
    EXPECT_EQ(kPoolSize, maxActive);
}

TEST(PoolTransfer, StopAlsoEndsRequestsWaitingForAHandle)
{
    TestPki pki;
    Gate release;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    TinyServer held(pki.leafFor("IP:127.0.0.1"), pki.keyPem(), [&](TinyServer::Connection& c) {
        c.send(LmrTest::okHead(1000) + "x");
        {
            std::lock_guard<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
        }
        release.wait();
    });
    HttpConnectionPoolPtr pool = poolTrusting(pki.caPem());
    std::vector<std::future<void> > running;
    // One request more than there are handles, so one of them has to wait inside the pool.
    for (int i = 0; i < kPoolSize + 1; ++i)
        running.push_back(std::async(std::launch::async, [&] {
            pool->performHttpRequest(request(held.url() + "/", GET, "", true));
        }));
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits for all handles to be in use before stop() is called, so that both running and
        // waiting requests are there to be ended.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kPoolSize; }))
            << "only " << arrived << " requests reached the server";
    }
    pool->stop();
    for (auto& f : running)
        EXPECT_THROW(f.get(), Voveri::OperationAbortedException);
    // Still five: the waiting request was aborted without being given a handle freed by the others
    // and reaching the server.
    EXPECT_EQ(kPoolSize, arrived);
    // Opened only after all futures have been collected, so the requests ended through stop() and
    // not because the server let go.
    release.open();
}

}  // namespace
