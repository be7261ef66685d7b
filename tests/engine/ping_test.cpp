// The reachability thread against the test sync service: any HTTP answer
// counts as reachable, changes are reported once each, and a stop ends the
// wait between pings at once.

#include <gtest/gtest.h>

#include "daemon/engine/daemon.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/signin_fixture.h"
#include "voveri/config.h"

namespace {

using Sync::NotificationType::APP_STATE;
using Sync::NotificationType::NETWORK_CONNECTION;

class PingTest : public EngineTest::SignInFixture {
protected:
    boost::shared_ptr<Sync::IDaemon> signIn(const std::string& address)
    {
        boost::shared_ptr<Sync::IDaemon> engine = makeEngine(address);
        engine->authenticate(false);
        return engine;
    }
};

TEST_F(PingTest, AnHttpErrorStatusCountsAsReachable)
{
    LmrTest::Fault fault;
    fault.method = "GET";
    fault.path = "/";
    fault.status = 404;
    service.addFault(fault);
    EngineTest::Notifications notes;
    boost::shared_ptr<Sync::IDaemon> engine = signIn(service.baseUrl());
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->stop();
    EXPECT_EQ((std::vector<int>{1}), notes.codes(NETWORK_CONNECTION));
}

TEST_F(PingTest, ReachableRefusedReachableIsReportedOnceEach)
{
    setting("http.ping.interval", "1");
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = signIn(service.baseUrl());
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));

    LmrTest::TestService::Options options;
    options.port = service.port();
    options.token = service.token();
    service.stop();
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 0));
    EXPECT_TRUE(log.sink->waitFor("ERROR Failed to ping " + service.baseUrl()));

    LmrTest::TestService again(options);
    again.start();
    ASSERT_TRUE(notes.waitForCount(NETWORK_CONNECTION, 3));
    engine->stop();
    EXPECT_EQ((std::vector<int>{1, 0, 1}), notes.codes(NETWORK_CONNECTION));
    again.stop();
}

TEST_F(PingTest, ServerBackRestartsTheWatcherOfARunningEngine)
{
    setting("http.ping.interval", "1");
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    EngineTest::StandIns standIns;
    boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl(), standIns.components());
    engine->authenticate(false);
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->setSyncFolderPath(Sync::fs::Path(syncFolder.string()));
    engine->start();
    ASSERT_TRUE(notes.waitFor(APP_STATE, 4));
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));
    const std::string started = "WARN The file-system event relay cannot be reached";
    EXPECT_EQ(1u, log.sink->count(started));

    LmrTest::TestService::Options options;
    options.port = service.port();
    options.token = service.token();
    service.stop();
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 0));
    EXPECT_EQ(1u, log.sink->count(started));  // losing the server restarts nothing
    LmrTest::TestService again(options);
    again.start();
    ASSERT_TRUE(notes.waitForCount(NETWORK_CONNECTION, 3));
    // The watcher was started again (a full rescan follows) before the report.
    EXPECT_EQ(2u, log.sink->count(started));
    engine->stop();
    again.stop();
}

TEST_F(PingTest, StopEndsTheWaitAtOnce)
{
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = signIn(service.baseUrl());
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->stop();
    // The loop ended while the stop waited for it, not after the 3600 s.
    int exits = log.sink->find("INFO Ping Loop exits.");
    ASSERT_GE(exits, 0);
    EXPECT_LT(exits, log.sink->find("VERBOSE HTTP pool stopped"));
    EXPECT_LT(log.sink->find("VERBOSE Waiting for the HTTP pool to stop..."), exits);
}

}  // namespace
