// The service as an HTTPS peer: TLS, authorization, keep-alive, chunked
// bodies, the request log, fault injection, restarts and the program form.
#include "tests/service/test_client.h"
#include "tests/service/test_service_fixture.h"

#include <fstream>
#include <sstream>

namespace LmrTest {
namespace {

// The fixture gives each test a newly started service, so tokens, faults and log entries left by
// one test cannot reach the next.
class TransportTest : public TestServiceFixture {
protected:
    std::string auth() { return "Authorization: " + service.authorization(); }
    std::string root() { return service.serviceRootUrl(); }
};

TEST_F(TransportTest, AuthorizationIsCheckedExactly) {
    HttpClient client(service.caPemPath());
    struct Case {
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {{"Authorization: LMR " + service.token()}, 200},
        {{}, 401},
        {{"Authorization: LMR wrong"}, 401},
        {{"Authorization: Bearer " + service.token()}, 401},
        {{"Authorization: LMR " + service.token() + "x"}, 401},
    };
    // Each refused case misses in one way: no header, wrong token, wrong scheme, or the right
    // token with one extra character, which a prefix comparison would let through.
    for (const auto& c : cases) {
        HttpAnswer a = client.get(root(), c.headers);
        // A 401 is still a completed transfer, so curl must report success; this keeps a refusal
        // apart from a connection or TLS failure.
        ASSERT_EQ(CURLE_OK, a.code);
        EXPECT_EQ(c.status, a.status) << (c.headers.empty() ? "no header" : c.headers[0]);
    }
    // The server address itself answers without authorization (reachability check).
    EXPECT_EQ(200, client.get(service.baseUrl() + "/").status);

    // A changed token: the old one is refused from then on.
    std::string old = "Authorization: LMR " + service.token();
    // The old header was built before this call, so it still carries the former token and must now
    // be refused without a restart.
    service.setToken("another-token");
    EXPECT_EQ(401, client.get(root(), {old}).status);
    EXPECT_EQ(200, client.get(root(), {"Authorization: LMR another-token"}).status);
}

TEST_F(TransportTest, CertificateVerifiesForBothNamesOnlyWithTheTestCa) {
    HttpClient trusted(service.caPemPath());
    EXPECT_EQ(200, trusted.get(root(), {auth()}).status);
    // The same port is reached by name instead of by address, so the certificate has to cover
    // localhost as well as 127.0.0.1.
    std::string byName = "https://localhost:" + std::to_string(service.port()) + "/data/api";
    EXPECT_EQ(200, trusted.get(byName, {auth()}).status);

    // An empty CA file leaves the client with no issuer to verify against. The handshake fails
    // before any HTTP exchange, so the status stays 0 although the authorization is valid.
    HttpClient untrusted("/dev/null");
    HttpAnswer a = untrusted.get(root(), {auth()});
    EXPECT_NE(CURLE_OK, a.code);
    EXPECT_EQ(0, a.status);

    std::string pem = service.caPem();
    EXPECT_NE(std::string::npos, pem.find("-----BEGIN CERTIFICATE-----"));
}

TEST_F(TransportTest, KeepsConnectionsAliveAndAcceptsChunkedBodies) {
    HttpClient client(service.caPemPath());
    // The answer counts the connections opened for that transfer: 1 for the first request, 0 for
    // the second, which reuses the open one.
    EXPECT_EQ(1, client.get(root(), {auth()}).connects);
    EXPECT_EQ(0, client.get(root(), {auth()}).connects);

    std::string body(100000, 'x');
    // Drops the two GET entries above, so the PUT is the only entry and can be read as log[0].
    service.clearRequests();
    HttpAnswer a = client.request("PUT", root() + "/nothing-here", {auth()}, body, true);
    ASSERT_EQ(CURLE_OK, a.code);
    // Still 0, so the upload went over the connection that the GETs opened.
    EXPECT_EQ(0, a.connects);
    auto log = service.requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("PUT", log[0].method);
    EXPECT_EQ("/data/api/nothing-here", log[0].path());
    // The logged size is that of the decoded body, 100000 bytes, without the chunk framing that
    // travelled with it.
    EXPECT_EQ(body.size(), log[0].bodySize);
    EXPECT_EQ("chunked", log[0].header("transfer-encoding"));
    // The path does not name a real resource, so no particular status is expected, only that
    // client and log agree on it.
    EXPECT_EQ(a.status, log[0].status);
}

TEST_F(TransportTest, RequestLogRecordsEveryRequestButAdmin) {
    HttpClient client(service.caPemPath());
    client.get(root() + "?a=1", {auth(), "X-Probe: one"});
    // Sent without authorization on purpose: a refused request must be logged too, with its 401.
    client.get(root(), {});
    client.request("POST", root() + "/x", {auth()}, "12345");
    service.command("info");  // an admin command: not logged
    auto log = service.requests();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("/data/api?a=1", log[0].target);
    // Sent as X-Probe and looked up in another case, because header names are matched ignoring
    // case.
    EXPECT_EQ("one", log[0].header("X-PROBE"));
    EXPECT_EQ(200, log[0].status);
    EXPECT_EQ(401, log[1].status);
    EXPECT_FALSE(log[1].hasHeader("Authorization"));
    EXPECT_EQ(5u, log[2].bodySize);
    EXPECT_LT(log[0].seq, log[1].seq);
    service.clearRequests();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(TransportTest, InjectedStatusesSkipAndCount) {
    HttpClient client(service.caPemPath());
    Fault f;
    f.method = "GET";
    f.path = "/data/api";
    // The fault lets one matching request pass and then acts on two. The four GETs below therefore
    // give 200, 503, 503, 200, the last because the fault is used up.
    f.skip = 1;
    f.times = 2;
    f.status = 503;
    service.addFault(f);
    std::vector<long> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(client.get(root(), {auth()}).status);
    EXPECT_EQ((std::vector<long>{200, 503, 503, 200}), seen);
    // The method must match; other paths are untouched.
    service.clearFaults();
    // The same object is added again with only its limits and method changed, so the path still
    // matches and the method alone keeps the next GET unaffected.
    f.skip = 0;
    f.times = -1;
    f.method = "POST";
    service.addFault(f);
    EXPECT_EQ(200, client.get(root(), {auth()}).status);
    auto log = service.requests();
    // The log was not cleared, so these are the first two GETs of the loop: the skipped one
    // carries no fault, the second was answered with the injected 503.
    EXPECT_EQ("status", log[1].fault);
    EXPECT_EQ("", log[0].fault);
}

TEST_F(TransportTest, InjectedServerErrorCarriesCause) {
    HttpClient client(service.caPemPath());
    Fault f;
    // The trailing star makes the pattern cover everything under /data/, including
    // /data/api/account.
    f.path = "/data/*";
    f.status = 500;
    // The angle brackets are there to check escaping: they must arrive as &lt; and &gt; so the XML
    // body stays well formed.
    f.cause = "java.lang.StackOverflowError at <somewhere>";
    f.times = 1;
    service.addFault(f);
    HttpAnswer a = client.get(root() + "/account", {auth()});
    EXPECT_EQ(500, a.status);
    EXPECT_NE(std::string::npos,
              a.body.find("<cause>java.lang.StackOverflowError at &lt;somewhere&gt;</cause>"));
    // This path matches the pattern as well, so a 200 shows that the single use of the fault is
    // spent.
    EXPECT_EQ(200, client.get(root(), {auth()}).status);
}

TEST_F(TransportTest, DroppedAndStalledConnections) {
    HttpClient client(service.caPemPath());
    Fault drop;
    drop.path = "/data/api";
    // Zero means the connection is cut before the first byte of the answer, so the client gets no
    // status at all.
    drop.dropAfter = 0;
    drop.times = 1;
    service.addFault(drop);
    HttpAnswer a = client.get(root(), {auth()});
    EXPECT_NE(CURLE_OK, a.code);
    EXPECT_EQ(0, a.status);
    // The next request gets a fresh connection and a normal answer.
    HttpAnswer b = client.get(root(), {auth()});
    EXPECT_EQ(200, b.status);
    // The dropped connection cannot be reused, so a new one must be opened.
    EXPECT_EQ(1, b.connects);

    // A drop in the middle of the body: the client sees a short transfer.
    ASSERT_GE(b.body.size(), 2u);
    // The limit counts header bytes as well as body bytes. With 200 header bytes and a body of
    // 100, the cut comes after 250 bytes, leaving 50 of the body. The sizes come from the previous
    // answer, so both answers must have the same length.
    drop.dropAfter = b.headerBytes + static_cast<long long>(b.body.size() / 2);
    service.addFault(drop);
    HttpAnswer c = client.get(root(), {auth()});
    EXPECT_EQ(CURLE_PARTIAL_FILE, c.code);
    // The same rounded-down half is used here as in the limit, so an odd body length also compares
    // correctly.
    EXPECT_EQ(b.body.substr(0, b.body.size() / 2), c.body);

    Fault stall;
    stall.path = "/data/api";
    stall.stallAfter = 0;
    stall.times = 1;
    service.addFault(stall);
    // The last argument limits the waiting time; without it the stalled request would hold up the
    // test.
    HttpAnswer d = client.request("GET", root(), {auth()}, "", false, 1);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, d.code);
    auto log = service.requests();
    // Guards the accesses to the first and last entries below. Those two are the first drop and
    // the stall.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ("drop", log[0].fault);
    EXPECT_EQ(0, log[0].status);
    EXPECT_EQ("stall", log.back().fault);
}

TEST_F(TransportTest, DelayedRequestIsAnsweredNormally) {
    HttpClient client(service.caPemPath());
    Fault f;
    f.path = "/data/api";
    f.delayMs = 20;
    f.times = 1;
    service.addFault(f);
    EXPECT_EQ(200, client.get(root(), {auth()}).status);
    // Unlike a drop or stall, a delay leaves the answer intact, so only the log shows that it
    // happened.
    EXPECT_EQ("delay", service.requests().at(0).fault);
}

TEST_F(TransportTest, RestartKeepsPortCaAndToken) {
    // CA and port are noted before the restart, since clients configured earlier must be able to
    // go on using them.
    std::string ca = service.caPem();
    unsigned short port = service.port();
    service.restart();
    EXPECT_EQ(port, service.port());
    EXPECT_EQ(ca, service.caPem());
    HttpClient client(service.caPemPath());
    EXPECT_EQ(200, client.get(root(), {auth()}).status);
}

// Uses no fixture, because that one holds a service with default options, which runs in this
// process.
TEST(TestServiceProgram, RunsAsAProcessDrivenOverTheAdminEndpoint) {
    TestService::Options o;
    o.subprocess = true;
    TestService service(o);
    service.start();
    HttpClient client(service.caPemPath());
    EXPECT_EQ(200, client.get(service.serviceRootUrl(), {"Authorization: " + service.authorization()}).status);
    Fault f;
    f.path = "/data/api";
    f.status = 404;
    f.times = 1;
    service.addFault(f);
    EXPECT_EQ(404, client.get(service.serviceRootUrl(), {"Authorization: " + service.authorization()}).status);
    auto log = service.requests();
    // Only the two GETs are logged; adding the fault between them goes through an admin command,
    // which leaves no entry.
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("status", log[1].fault);
    // In this form stop() throws when the program did not exit cleanly, so this also checks the
    // exit of the process.
    EXPECT_NO_THROW(service.stop());
    EXPECT_FALSE(service.running());
}

}  // namespace
}  // namespace LmrTest
