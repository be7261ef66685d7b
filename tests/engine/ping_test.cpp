// The reachability thread against the test sync service: any HTTP answer
// counts as reachable, changes are reported once each, a transfer that a
// restart of the pool aborts is retried, and a stop ends the wait between
// pings at once.

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/engine/daemon.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/rest/file.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/signin_fixture.h"
#include "voveri/config.h"

namespace {

using Sync::NotificationType::APP_STATE;
using Sync::NotificationType::NETWORK_CONNECTION;

// Runs a signed-in engine against the fixture's service and breaks the connection with faults or
// by stopping the service. The engine works on other threads, so a test first waits for
// notifications: NETWORK_CONNECTION carries 1 for reachable and 0 for unreachable, and APP_STATE
// shows how far the engine has come. It then stops the engine before comparing complete lists, so
// that no later ping can add to them. Log lines and the service's request records show what the
// notifications don't.
class PingTest : public EngineTest::SignInFixture {
protected:
    // Returns without waiting for a notification; a caller that needs the sign-in to be through
    // waits for APP_STATE 2 itself.
    boost::shared_ptr<Sync::IDaemon> signIn(const std::string& address)
    {
        boost::shared_ptr<Sync::IDaemon> engine = makeEngine(address);
        engine->authenticate(false);
        return engine;
    }
};

TEST_F(PingTest, AnHttpErrorStatusCountsAsReachable)
{
    // The pings ask for "/", so this fault answers them with 404.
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
    // A short interval lets both changes be noticed within the 60 seconds that the waits allow.
    setting("http.ping.interval", "1");
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = signIn(service.baseUrl());
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));

    // Port and token are copied before the stop, because the replacement must come up at the
    // address the engine keeps pinging.
    LmrTest::TestService::Options options;
    options.port = service.port();
    options.token = service.token();
    service.stop();
    // The outage must be reported before the replacement starts. Otherwise it could pass between
    // two pings, and the third report would never come.
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 0));
    EXPECT_TRUE(log.sink->waitFor("ERROR Failed to ping " + service.baseUrl()));

    LmrTest::TestService again(options);
    again.start();
    // Waiting for code 1 would return at once, since the first report is still in the list; the
    // count tells the second 1 from it.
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
    // The component factories keep a pointer to this object, so it is declared before the engine
    // and outlives it.
    EngineTest::StandIns standIns;
    boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl(), standIns.components());
    engine->authenticate(false);
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->setSyncFolderPath(Sync::fs::Path(syncFolder.string()));
    engine->start();
    ASSERT_TRUE(notes.waitFor(APP_STATE, 4));
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));
    // No relay listens here, so a starting watcher logs this warning, and counting the warnings
    // counts the starts.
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

// The remote side of a running engine that queues one download as its
// initial sync and records how each run of it ends.
class OneDownload : public Sync::IRemoteSynchronizer {
public:
    OneDownload(const Sync::RemoteSynchronizerArgs& args, const std::string& uri, const std::string& localPath)
        : m_args(args), m_uri(uri), m_localPath(localPath)
    {
    }
    // Returns once the job is queued. The transfer runs later from the file queue, and its result
    // arrives in the second callback, which is called again when the job is retried.
    void start(boost::shared_ptr<Sync::TarvikResource>, boost::shared_ptr<Sync::MetadataOperation>) override
    {
        Sync::File::ptr file(new Sync::File(Voveri::URI(m_uri), m_args.pool));
        file->refresh();
        m_args.fileQueue->addJob(Sync::Job::ptr(new Sync::DownloadJob(
            [](Sync::Job::ptr) {},
            [this](Sync::Job::ptr job) {
                std::string outcome = "done";
                if (job->getError()) {
                    try {
                        // The stored error shows its type only when thrown again, and the type
                        // separates an abort from other failures.
                        boost::rethrow_exception(job->getError());
                    } catch (const Voveri::OperationAbortedException&) {
                        outcome = "aborted";
                    } catch (...) {
                        outcome = "failed";
                    }
                } else {
                    // The content is read before the outcome is recorded under the mutex, so a
                    // thread that has seen "done" also sees the finished content.
                    std::ifstream in(boost::dynamic_pointer_cast<Sync::DownloadJob>(job)->getTempPath());
                    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                outcomes.push_back(outcome);
                m_changed.notify_all();
            },
            m_localPath, file)));
    }
    // Nothing to wake here, because start() does not block.
    void stop() override {}
    void cleanupDeleteCache() override {}

    // Searches the whole list, so an outcome recorded before the call counts too. Gives false
    // after 60 seconds without a match.
    bool waitForOutcome(const std::string& outcome)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
        });
    }

    std::vector<std::string> outcomes;  // under the mutex
    std::string content;

private:
    Sync::RemoteSynchronizerArgs m_args;
    std::string m_uri;
    std::string m_localPath;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

TEST_F(PingTest, TransferAbortedByAPoolRestartIsRetriedAndCompletes)
{
    setting("http.ping.interval", "1");
    // An unanswered ping must be given up quickly, since that is what restarts the pool.
    setting("http.ping.timeout", "1");
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const std::string content(300000, 'x');
    LmrTest::ItemInfo info = service.createFile("big.bin", content);
    // The first download of the content stalls until the pool gives it up.
    LmrTest::Fault stall;
    stall.method = "GET";
    stall.path = "/data/api/files/*/data";
    stall.stallAfter = 0;
    // The fault is used up by the first matching request, so the retry gets the content.
    stall.times = 1;
    service.addFault(stall);

    EngineTest::Notifications notes;
    EngineTest::StandIns standIns;
    Sync::DaemonComponents components = standIns.components();
    // A tenth of a second between retries, to keep the test short.
    components.retryPeriodMicroseconds = 100000;
    boost::shared_ptr<OneDownload> remote;
    components.makeRemoteSynchronizer = [&](const Sync::RemoteSynchronizerArgs& args) {
        boost::shared_ptr<OneDownload> made =
            boost::make_shared<OneDownload>(args, info.uri, (syncFolder / "big.bin").string());
        // The factory runs on the engine's side while the test reads the pointer from its own
        // thread, hence the atomic store and load.
        boost::atomic_store(&remote, made);
        return boost::shared_ptr<Sync::IRemoteSynchronizer>(made);
    };
    boost::shared_ptr<Sync::IDaemon> engine = makeEngine(service.baseUrl(), components);
    engine->authenticate(false);
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->setSyncFolderPath(Sync::fs::Path(syncFolder.string()));
    engine->start();
    ASSERT_TRUE(notes.waitFor(APP_STATE, 4));
    auto dataRequests = [&] {
        size_t n = 0;
        // Counts content requests for this one file. The prefix "/data/api/files/" has 16
        // characters, so with the id "abc" the first 19 are compared; "/data/api/files/abc/data"
        // counts and "/data/api/files/abc" does not. The size test keeps the unsigned subtraction
        // from wrapping.
        for (const LmrTest::RequestRecord& r : service.requests())
            n += r.path().compare(0, 16 + info.id.size(), "/data/api/files/" + info.id) == 0 &&
                 r.path().size() > 5 && r.path().compare(r.path().size() - 5, 5, "/data") == 0;
        return n;
    };
    // The transfer must have reached the service before the pings go silent, or the restart would
    // find nothing to abort.
    while (dataRequests() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Now the pings go unanswered: the pool is restarted under the transfer.
    LmrTest::Fault silent;
    silent.method = "GET";
    silent.path = "/";
    silent.stallAfter = 0;
    service.addFault(silent);
    boost::shared_ptr<OneDownload> made = boost::atomic_load(&remote);
    ASSERT_TRUE(made);
    // The fault stays until the abort is recorded; clearing it sooner could let a ping succeed and
    // spare the pool its restart.
    ASSERT_TRUE(made->waitForOutcome("aborted"));
    service.clearFaults();  // the server answers again
    ASSERT_TRUE(made->waitForOutcome("done"));
    // The lines below read the outcomes and the content without the mutex, so the engine is
    // stopped first.
    engine->stop();
    EXPECT_EQ((std::vector<std::string>{"aborted", "done"}), made->outcomes);
    EXPECT_EQ(content, made->content);
    // One request for the stalled run and one for the retry.
    EXPECT_EQ(2u, dataRequests());
}

TEST_F(PingTest, StopEndsTheWaitAtOnce)
{
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = signIn(service.baseUrl());
    // A reported ping means the loop has gone on towards its long wait, which is what the stop has
    // to cut short.
    ASSERT_TRUE(notes.waitFor(NETWORK_CONNECTION, 1));
    ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    engine->stop();
    // The loop ended while the stop waited for it, not after the 3600 s.
    int exits = log.sink->find("INFO Ping Loop exits.");
    // find() gives -1 for a line that was never logged, which would otherwise pass the next
    // comparison as an early index.
    ASSERT_GE(exits, 0);
    EXPECT_LT(exits, log.sink->find("VERBOSE HTTP pool stopped"));
    EXPECT_LT(log.sink->find("VERBOSE Waiting for the HTTP pool to stop..."), exits);
}

}  // namespace
