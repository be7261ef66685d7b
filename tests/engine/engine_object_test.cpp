// The engine object before sign-in: defaults, setters, getters, argument
// checks, the server address rules, and stop on an engine that never ran.

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "daemon/core/transfer_history.h"
#include "daemon/engine/daemon.h"
#include "daemon/engine/daemon_impl.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/tree/sync_tree.h"
#include "tests/engine/engine_test_util.h"

namespace {

// Exercises an engine from createDaemon() that has not signed in, checking what it reports, what
// it refuses and which calls leave it stopped. The tests that need an engine make their own, so no
// settings pass from one test to the next; the address test calls a static method and needs none.
// The fixture supplies a temporary directory, made before the test body and removed with its
// contents afterwards. Refusals are expected as exceptions whose exact text is compared.
class EngineObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("engine-%%%%%%%%");
        boost::filesystem::create_directories(dir);
    }
    void TearDown() override { boost::filesystem::remove_all(dir); }

    boost::filesystem::path dir;
};

TEST_F(EngineObjectTest, NewEngineDefaults)
{
    boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
    EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
    EXPECT_EQ(Sync::GetComputerName(), engine->getMachineName());
    EXPECT_EQ("", engine->getServerHost());
    ASSERT_TRUE(engine->getRootSyncItem());
    EXPECT_EQ(0u, engine->getRootSyncItem()->GetNumberOfChildren());
    EXPECT_FALSE(engine->quotaAvailable.value());
    EXPECT_FALSE(engine->fileCount.value());

    // The values 7 and 8 make a write visible: when getItemCounts returns false, both outputs must
    // keep what the caller put in them.
    int files = 7, folders = 8;
    EXPECT_FALSE(engine->getItemCounts(files, folders));
    EXPECT_EQ(7, files);
    EXPECT_EQ(8, folders);

    // Unlike the counts above, this output is written even for an unknown path: 9 becomes 0.
    int state = 9;
    EXPECT_EQ(16, engine->getItemState(Sync::fs::Path("/nowhere/x"), state));
    EXPECT_EQ(0, state);

    Sync::Daemon* daemon = dynamic_cast<Sync::Daemon*>(engine.get());
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->getTransferHistory(), daemon->getTransferHistory());
}

TEST_F(EngineObjectTest, SyncFolderMustBeAFolder)
{
    boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
    std::ofstream((dir / "file").string()) << "x";
    // A valid folder goes in first, so that the last check can show a refused path has not
    // replaced it.
    engine->setSyncFolderPath(Sync::fs::Path(dir.string()));
    for (const std::string& bad : {(dir / "file").string(), (dir / "missing").string()}) {
        try {
            engine->setSyncFolderPath(Sync::fs::Path(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Sync folder missing!", e.what());
        }
    }
    // The earlier folder stays.
    EXPECT_EQ("a/b", engine->getRelativePath((dir / "a" / "b").string()));
}

TEST_F(EngineObjectTest, AuthenticateNeedsCompleteCredentialsAndAddress)
{
    struct Case {
        std::function<void(Sync::IDaemon&)> setup;
        const char* error;
    } cases[] = {
        {[](Sync::IDaemon&) {}, "Daemon setAccountInfo or setLumoraSuiteTokenInfo should be called before start"},
        {[](Sync::IDaemon& e) { e.setAccountInfo("user", "", "https://h"); },
         "Daemon setAccountInfo or setLumoraSuiteTokenInfo should be called before start"},
        // A token sign-in empties the user name and password.
        {[](Sync::IDaemon& e) {
             // Complete credentials are set first. Had they survived the token call, the engine
             // would have a user name, password and address, and the expected error would not
             // come.
             e.setAccountInfo("user", "pw", "https://h");
             e.setLumoraSuiteTokenInfo("", "https://h", "user", "");
         },
         "Daemon setAccountInfo or setLumoraSuiteTokenInfo should be called before start"},
        {[](Sync::IDaemon& e) { e.setAccountInfo("user", "pw", ""); },
         "Daemon setAccountInfo should be called with server URI before start"},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
        c.setup(*engine);
        try {
            engine->authenticate(true);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        // A refused sign-in must leave the engine as it was, not halfway into another state.
        EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
    }
}

TEST_F(EngineObjectTest, ServerAddressIsHttpsOnly)
{
    struct Case {
        const char* text;
        bool ok;
        const char* uri;
    } cases[] = {
        {"server.example", true, "https://server.example"},
        {"  server.example:8443/base ", true, "https://server.example:8443/base"},
        {"https://127.0.0.1:4000", true, "https://127.0.0.1:4000"},
        {"HTTPS://h", true, nullptr},
        {"http://server.example", false, nullptr},
        {"ftp://server.example", false, nullptr},
        {"https://", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        Voveri::URI uri;
        EXPECT_EQ(c.ok, Sync::Daemon::serverAddress(c.text, uri)) << c.text;
        if (c.uri) {
            EXPECT_EQ(c.uri, uri.toString()) << c.text;
        }
    }
}

TEST_F(EngineObjectTest, LifecycleCallsOnAnEngineThatNeverRan)
{
    // The recorders come before the engine, so they also see its first actions and are destroyed
    // after it.
    EngineTest::Notifications notes;
    EngineTest::LogGuard log;
    boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
    engine->syncNow();
    engine->start();  // state 0
    EXPECT_TRUE(log.sink->has("WARN Startup has been cancelled"));
    engine->stop();
    // The second call checks that stopping again is harmless.
    engine->stop();
    EXPECT_EQ(Sync::IDaemon::kStateStopped, engine->getState());
    EXPECT_EQ(0u, notes.count(Sync::NotificationType::APP_STATE));
    EXPECT_FALSE(log.sink->has("INFO Sync agent has"));
    engine->pause();
    // Comparing the whole list shows that pause() posts code 5 exactly once and that nothing came
    // before it.
    EXPECT_EQ((std::vector<int>{5}), notes.codes(Sync::NotificationType::APP_STATE));

}

}  // namespace
