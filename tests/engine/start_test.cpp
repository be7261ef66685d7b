// Start, pause and stop of a signed-in engine against the test sync service,
// with stand-ins for the two synchronizers and no relay daemon (so the
// polling watcher runs).

#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "daemon/engine/daemon.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/signin_fixture.h"
#include "voveri/config.h"

namespace {

using Sync::NotificationType::APP_STATE;
using Sync::NotificationType::UNEXPECTED_ERROR;

class StartTest : public EngineTest::SignInFixture {
protected:
    void TearDown() override
    {
        // The engine goes first: the base class then restores the settings and deletes the folder
        // that holds the snapshot, which a live engine could still be using.
        engine.reset();
        SignInFixture::TearDown();
    }

    // Signs a new engine in and waits for state 2.
    void signIn(const Sync::DaemonComponents& components) { signIn(components, notes); }
    // Takes the collector as a parameter so that a loop can wait on a fresh one for each engine. A
    // failed ASSERT_TRUE here leaves only this helper, not the test that called it.
    void signIn(const Sync::DaemonComponents& components, EngineTest::Notifications& notes)
    {
        engine = makeEngine(service.baseUrl(), components);
        for (const std::string& rules : ruleFiles)
            engine->loadBlacklist(rules);
        engine->authenticate(false);
        ASSERT_TRUE(notes.waitFor(APP_STATE, 2));
    }
    void startAndWaitFor(int state) { startAndWaitFor(state, notes); }
    void startAndWaitFor(int state, EngineTest::Notifications& notes)
    {
        // Start throws when no folder path is set, so the path comes first.
        engine->setSyncFolderPath(Sync::fs::Path(syncFolder.string()));
        engine->start();
        ASSERT_TRUE(notes.waitFor(APP_STATE, state));
    }

    // A snapshot with the sync folder's row (uuid `rootUuid`) and one file row.
    void fillSnapshot(const std::string& rootUuid)
    {
        // The path and user name are the ones makeEngine passes on, so the next engine opens these
        // rows. The object is gone at the end of the function, before that engine exists.
        Sync::SQLiteSnapshot snapshot(snapshotPath(), "tester");
        snapshot.setRootPath(syncFolder.string());
        snapshot.setDirectoryInfo(syncFolder.string(), rootUuid, service.serviceRootUrl(), "");
        Sync::Snapshot::FileInfo info;
        info.size = 1;
        info.mtime = 1;
        info.uuid = "file-uuid";
        snapshot.setFileInfo((syncFolder / "a.txt").string(), &info, true);
    }
    int snapshotFiles()
    {
        Sync::SQLiteSnapshot snapshot(snapshotPath(), "tester");
        snapshot.setRootPath(syncFolder.string());
        // Starting at -1 keeps a failed count apart from an empty snapshot, which gives 0.
        int files = -1, folders = -1;
        EXPECT_TRUE(snapshot.getCounts(files, folders));
        return files;
    }

    std::vector<std::string> ruleFiles;
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    EngineTest::StandIns standIns;
    boost::shared_ptr<Sync::IDaemon> engine;
};

TEST_F(StartTest, RunsWithThePollerAndStopsInOrder)
{
    std::ofstream((syncFolder / "a.txt").string()) << "a";
    signIn(standIns.components());
    startAndWaitFor(4);
    EXPECT_EQ(Sync::IDaemon::kStateRunning, engine->getState());
    EXPECT_TRUE(log.sink->has("WARN The file-system event relay cannot be reached"));
    ASSERT_TRUE(standIns.remoteMade());
    EXPECT_TRUE(standIns.remoteMade()->started.isSet());
    EXPECT_TRUE(engine->getFileQueue());

    engine->stop();
    // Signing in posts 1 and 2, starting posts 3 for the initial sync and 4 once running, and
    // stopping posts 0.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 0}), notes.codes(APP_STATE));
    EXPECT_EQ(0u, notes.count(UNEXPECTED_ERROR));
    EXPECT_EQ(1, standIns.remoteMade()->stops.load());
    EXPECT_FALSE(engine->getFileQueue());

    const char* order[] = {
        "DEBUG Starting Daemon Stop",
        "INFO Closing connections...",
        "VERBOSE Waiting for the HTTP pool to stop...",
        "VERBOSE HTTP pool stopped",
        "DEBUG Making sure start is not running...",
        "VERBOSE Waiting for the file queue to stop...",
        "VERBOSE File queue stopped",
        "VERBOSE Waiting for the FS scanner to stop...",
        "VERBOSE FS scanner stopped",
        "VERBOSE Waiting for the FS event source to stop...",
        "VERBOSE FS event source stopped",
        "VERBOSE Stopping remote scanner...",
        "VERBOSE Remote scanner stopped",
        "VERBOSE Waiting for background jobs to stop...",
        "VERBOSE Background tasks stopped",
        "DEBUG stopping RootVolume Monitor...",
        "VERBOSE stopping iomanager...",
        "INFO Sync agent has  stopped",
    };
    int last = log.sink->find("INFO Sync agent has  stopped") - 100000;
    // Every line has to sit at a strictly later position than the one before it, so two stop
    // stages that change places fail at the line that now comes too early.
    for (const char* line : order) {
        int at = log.sink->find(line);
        EXPECT_GT(at, last) << line;
        last = at;
    }

    // A second stop posts nothing and logs no new line about it.
    size_t before = notes.all().size();
    engine->stop();
    EXPECT_EQ(before, notes.all().size());
    // A stopped engine does not start again.
    engine->start();
    EXPECT_TRUE(log.sink->has("WARN Startup has been cancelled"));
}

// Each case lays out a folder and a snapshot, runs an engine over them to state 4, and then counts
// the file rows that are left.
TEST_F(StartTest, StaleSnapshotIsClearedAtStart)
{
    struct Case {
        const char* name;
        const char* content;  // file put in the sync folder, or null
        bool matchingUuid;
        bool cleared;
        const char* line;
    } cases[] = {
        {"empty folder", nullptr, true, true, "INFO Sync folder is empty or missing, discarding snapshot."},
        {"only ignored items", ".DS_Store", true, true, "INFO Sync folder is empty or missing, discarding snapshot."},
        {"server installed anew", "a.txt", false, true, "INFO Server is reinstalled, discarding snapshot."},
        {"in step", "a.txt", true, false, nullptr},
    };
    // The rule is a pattern: the escaped dot stands for itself and the dollar sign ties the match
    // to the end of the path.
    std::ofstream((dir / "rules").string()) << "/\\.DS_Store$\n";
    // The missing file comes first to show that it does not keep the second from being loaded;
    // without the second, .DS_Store would count as content.
    ruleFiles = {(dir / "missing-rules").string(), (dir / "rules").string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(syncFolder);
        boost::filesystem::create_directories(syncFolder);
        // fillSnapshot has to begin with no file, or rows of the previous case could be counted
        // too.
        boost::filesystem::remove(snapshotPath());
        if (c.content)
            std::ofstream((syncFolder / c.content).string()) << "x";
        // The id of the server's root item is what the stored uuid is compared with. With
        // other-uuid stored, the snapshot goes even though a.txt is in the folder.
        fillSnapshot(c.matchingUuid ? service.item("").id : "other-uuid");

        // The fixture's own log and notes live through all the cases, so a line or state from an
        // earlier one could satisfy a later check.
        EngineTest::LogGuard caseLog;
        EngineTest::Notifications caseNotes;
        signIn(standIns.components(), caseNotes);
        startAndWaitFor(4, caseNotes);
        engine->stop();
        // Lets go of the snapshot before snapshotFiles opens the same file.
        engine.reset();
        // fillSnapshot wrote one file row, so 1 means the snapshot was kept and 0 that it was
        // wiped.
        EXPECT_EQ(c.cleared ? 0 : 1, snapshotFiles());
        EXPECT_EQ(c.cleared, caseLog.sink->has("INFO Starting to wipe database."));
        if (c.line) {
            EXPECT_TRUE(caseLog.sink->has(c.line));
        }
        if (!c.matchingUuid) {
            EXPECT_TRUE(caseLog.sink->has("INFO Root folder's uuid changes from " + service.item("").id +
                                          " to other-uuid."));
        }
    }
}

TEST_F(StartTest, StopDuringTheInitialSync)
{
    // Set before the engine is made, so that the start stays in state 3 until the stop.
    standIns.holdInitialSync = true;
    signIn(standIns.components());
    startAndWaitFor(3);
    // State 3 can arrive before the remote synchronizer is made. A stop at that point could cancel
    // the start at an earlier step, and the log line about the initial sync would not appear.
    while (!standIns.remoteMade() || !standIns.remoteMade()->started.isSet())
        std::this_thread::yield();
    engine->stop();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0}), notes.codes(APP_STATE));
    EXPECT_EQ(0u, notes.count(UNEXPECTED_ERROR));
    EXPECT_TRUE(log.sink->has("WARN Startup canceled during initial sync."));
    EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
}

TEST_F(StartTest, FailedInitialSyncStopsTheEngine)
{
    // Without a remote synchronizer the start ends like any failed initial sync.
    Sync::DaemonComponents components = standIns.components();
    components.makeRemoteSynchronizer = Sync::DaemonComponents().makeRemoteSynchronizer;
    signIn(components);
    // Nobody calls stop here: the engine goes to state 0 by itself.
    startAndWaitFor(0);
    // The error is waited for separately, as state 0 may be seen before it.
    ASSERT_TRUE(notes.waitFor(UNEXPECTED_ERROR, 0));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0}), notes.codes(APP_STATE));
    EXPECT_TRUE(log.sink->has("ERROR Initial sync failed!"));
    engine->stop();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0}), notes.codes(APP_STATE));
}

TEST_F(StartTest, RealPartsStartAndStop)
{
    // The synchronizers of this build, over a server folder with content.
    service.createFile("Docs/a.txt", "from the server");
    signIn(Sync::defaultDaemonComponents());
    // State 4 comes only after the initial sync, so the wait covers a full first pass over the
    // server folder.
    startAndWaitFor(4);
    engine->stop();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 0}), notes.codes(APP_STATE));
    EXPECT_EQ(0u, notes.count(UNEXPECTED_ERROR));
}

TEST_F(StartTest, PauseAndStartChecks)
{
    signIn(standIns.components());
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        engine->start();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("No sync folder path set!", e.what());
    }
    // The refused start has not used up the sign-in: with a folder path set, the same engine
    // starts.
    startAndWaitFor(4);
    try {
        // Start wants an engine that is signed in and not yet started, so a running one is refused
        // with the same message as one that never signed in.
        engine->start();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Not authenticated!", e.what());
    }
    engine->syncNow();
    EXPECT_TRUE(log.sink->has("INFO Restarting FS Event Source"));
    EXPECT_EQ(Sync::IDaemon::kStateRunning, engine->getState());

    engine->pause();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), notes.codes(APP_STATE));
    EXPECT_TRUE(log.sink->has("INFO Sync agent has  paused"));
    // Start does not resume a paused engine. It logs the warning without throwing, and the state
    // remains paused.
    engine->start();
    EXPECT_TRUE(log.sink->has("WARN Startup has been cancelled"));
    EXPECT_EQ(Sync::IDaemon::kStatePaused, engine->getState());
}

}  // namespace

namespace {

// A wall clock the test moves, and a short tick so that passes come often.
class EngineTasksTest : public StartTest {
protected:
    Sync::DaemonComponents components()
    {
        Sync::DaemonComponents c = standIns.components();
        c.taskTickMicroseconds = 1000;  // a pass every 30 ms
        // The lambda reads wall through this, and wall is destroyed before the base class's engine
        // member. The engine.reset() in TearDown ends the engine while wall still exists.
        c.taskWallClock = [this] { return wall.load(); };
        return c;
    }
    // Counts over all requests the service has recorded, so callers compare with an earlier
    // reading instead of with zero.
    size_t accountRequests()
    {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service.requests())
            n += r.path() == "/data/api/account";
        return n;
    }
    // Waits (a minute at most) until `done` holds.
    static bool eventually(const std::function<bool()>& done)
    {
        for (int i = 0; i < 60000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Asks once more, so that a condition which comes true during the last sleep still counts.
        return done();
    }

    // Atomic because the engine's tasks read it while the test thread moves it.
    std::atomic<time_t> wall{1000000};
};

TEST_F(EngineTasksTest, QuotaCountsAndDeleteCacheRunOnTheirIntervals)
{
    std::ofstream((syncFolder / "a.txt").string()) << "a";
    signIn(components());
    startAndWaitFor(4);
    boost::shared_ptr<EngineTest::StandInRemoteSynchronizer> remote = standIns.remoteMade();
    ASSERT_TRUE(remote);
    size_t signInReads = accountRequests();  // two: the account and the quota

    service.setQuota(12345);
    // One second short of the 300 s quota interval.
    wall += 299;
    EXPECT_EQ(0, remote->cleanups.load());
    EXPECT_EQ(signInReads, accountRequests());

    wall += 1;  // 300 s: the quota is read again at the next pass
    ASSERT_TRUE(eventually([&] { return engine->quotaAvailable.value() == boost::optional<unsigned long long>(12345); }));
    // Exactly one more read: passes go on while the clock stands still, but the interval counts
    // anew from the last read.
    EXPECT_EQ(signInReads + 1, accountRequests());
    EXPECT_EQ(0, remote->cleanups.load());

    // 299 + 1 + 3300 makes 3600 s since the start. The quota is due again by then too, so account
    // requests are not compared after this.
    wall += 3600 - 300;  // an hour: the delete cache's housekeeping
    ASSERT_TRUE(eventually([&] { return remote->cleanups.load() == 1; }));
    EXPECT_TRUE(engine->fileCount.value());
    engine->stop();
    EXPECT_EQ(1, remote->cleanups.load());
}

}  // namespace
