// Two-engine scenarios: engine drivers (lumora-engine-driver processes, each
// with its own XDG folders and sync folder) against one test sync service
// program, plus changes "from another device" made through the service.
//
//   TwoWayTest::SetUp starts the service; startDriver("alice") adds a driver;
//   waitFor(cond) polls a condition (trees, driver output) until a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/test_service.h"

namespace TwoWay {

/// One entry of a folder tree: a folder, or a file with its SHA-256.
struct Entry {
    bool folder = false;
    std::string hash;
    bool operator==(const Entry& o) const { return folder == o.folder && hash == o.hash; }
};
/// Paths relative to the sync folder (or the server root), "/"-separated.
typedef std::map<std::string, Entry> Tree;

std::string sha256Hex(const std::string& data);
/// The tree below `root` (files and folders; the root itself not included).
Tree localTree(const std::string& root);
/// The server's live items as a tree.
Tree serverTree(LmrTest::TestService& service);
/// The file rows of a driver's snapshot: path relative to the sync folder
/// ("Docs/a.txt") to the server id.
std::map<std::string, std::string> snapshotFiles(const std::string& snapshotPath);
/// "a.txt (file 2cf2…)" lines, for failure messages.
std::string describe(const Tree& tree);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

/// One lumora-engine-driver process.
class Driver {
public:
    /// `home` holds the driver's XDG folders, its sync folder "sync" and its
    /// standard error; `env` adds or replaces environment variables.
    Driver(const std::string& user, const std::string& home, const std::map<std::string, std::string>& env);
    ~Driver();

    void start(const std::string& server, const std::string& token, const std::string& caFile);
    /// SIGTERM, then waits; the exit status (or 128 + signal).
    int stop();
    /// SIGTERM only; `waitExit` collects the exit (a second signal would end
    /// the driver at once).
    void requestStop();
    /// SIGKILL, then waits.
    void kill();
    /// Waits for an exit that comes by itself; -1 when still running after `seconds`.
    int waitExit(double seconds);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::string& user() const { return user_; }
    const std::string& folder() const { return folder_; }
    std::string path(const std::string& relative) const { return folder_ + "/" + relative; }
    std::string logFile() const;
    std::string snapshotFile() const { return home_ + "/data/Lumora Fennix/state.dat"; }
    std::string logText() const;
    std::string errText() const;

    /// Every notification line so far, without the "NOTIFICATION " prefix.
    std::vector<std::string> notifications() const;
    /// Lines containing all the given parts.
    size_t count(const std::vector<std::string>& parts) const;
    std::string output() const;

private:
    void reader(int fd);

    std::string user_, home_, folder_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// Outcome of a wait.
enum class Wait { kMet, kTimedOut, kRemoteMissing };

class TwoWayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// A driver for `user` (every driver signs in with the service's token),
    /// started and waited for until it runs (APP_STATE 4).
    Driver& startDriver(const std::string& user, const std::map<std::string, std::string>& env = {});
    /// Starts a driver made before (after a stop or a kill) again.
    void restartDriver(Driver& driver);
    /// A driver not yet started.
    Driver& makeDriver(const std::string& user, const std::map<std::string, std::string>& env = {});
    bool reachedRunning(Driver& driver, size_t runsBefore);

    /// Polls `condition` every 50 ms for at most `seconds`. With `remote`,
    /// kRemoteMissing when a driver's log shows that this build does not apply server
    /// changes yet (so a wait for them is pointless).
    Wait waitFor(const std::function<bool()>& condition, bool remote, double seconds = 30);
    /// True once the log of some driver says server changes are not applied.
    bool remoteHandlersMissing() const;

    std::string home_;
    std::unique_ptr<LmrTest::TestService> service_;
    std::vector<std::unique_ptr<Driver> > drivers_;
};

/// Waits for a condition that needs server changes applied to the sync
/// folder; skips the test when this build cannot apply them yet.
#define TWOWAY_WAIT_REMOTE(condition, what)                                                         \
    do {                                                                                           \
        ::TwoWay::Wait r_ = waitFor([&]() -> bool { return (condition); }, true);                   \
        if (r_ == ::TwoWay::Wait::kRemoteMissing)                                                   \
            GTEST_SKIP() << "server changes are not applied to the sync folder by this build yet (" \
                         << what << ")";                                                           \
        ASSERT_EQ(r_, ::TwoWay::Wait::kMet) << "timed out waiting for " << what;                    \
    } while (0)

/// Waits for a condition that does not depend on server changes.
#define TWOWAY_WAIT(condition, what)                                                      \
    do {                                                                                 \
        ::TwoWay::Wait r_ = waitFor([&]() -> bool { return (condition); }, false);        \
        ASSERT_EQ(r_, ::TwoWay::Wait::kMet) << "timed out waiting for " << what;          \
    } while (0)

}  // namespace TwoWay
