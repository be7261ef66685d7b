#pragma once
// The sync engine as the user interface sees it: one object that takes the
// credentials, paths, rule files and client information, signs in, starts,
// pauses and stops, and shows its state, the item tree and five counters.
//
// Typical use:
//   boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
//   engine->setLumoraSuiteTokenInfo(token, serverUri, user, certificatePem);
//   engine->setSnapshotPath(dataFolder / "state.dat");
//   engine->authenticate(firstTime);        // APP_STATE 1, then 2 on success
//   engine->setSyncFolderPath(syncFolder);  // on APP_STATE 2
//   engine->start();                        // APP_STATE 3, then 4
//   ...
//   engine->stop();                         // APP_STATE 0
// An engine goes through one sign-in/start/stop cycle: a stopped or paused
// engine releases its connections, queue and scheduler, and the caller makes
// a new one to sign in again.

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/core/property.h"
#include "daemon/fs/path.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class FileQueue;
class SyncItem;

class IDaemon : boost::noncopyable {
public:
    enum State {
        kStateStopped = 0,
        kStateAuthenticating = 1,
        kStateAuthenticated = 2,
        kStateInitialSync = 3,
        kStateRunning = 4,
        kStatePaused = 5,
    };

    typedef Property<boost::optional<unsigned long long> > Counter;

    virtual ~IDaemon() {}

    virtual void setAccountInfo(const std::string& user, const std::string& password,
                                const std::string& serverHost) = 0;
    virtual void setLumoraSuiteTokenInfo(const std::string& token, const std::string& serverUri,
                                         const std::string& username,
                                         const std::string& certificatePem) = 0;
    virtual void setClientInfo(const std::string& clientName, const std::string& clientVersion) = 0;
    virtual void setSnapshotPath(const fs::Path& path) = 0;
    virtual void setDeleteCachePath(const fs::Path& path) = 0;
    /// Throws std::runtime_error "Sync folder missing!" unless the path is a folder.
    virtual void setSyncFolderPath(const fs::Path& path) = 0;
    virtual void setRescanNeeded(bool needed) = 0;
    /// Signs in on the engine's scheduler; the outcome arrives as notifications.
    virtual void authenticate(bool firstTime) = 0;
    /// Starts synchronising; only in state 2.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    /// Restarts the local watcher, which rescans the whole sync folder.
    virtual void syncNow() = 0;
    virtual int getState() const = 0;
    virtual std::string getRelativePath(const std::string& path) = 0;
    virtual std::string getMachineName() = 0;
    virtual const std::string& getServerHost() = 0;
    /// Adds the rules of one rule file; a file that cannot be opened is skipped.
    virtual void loadBlacklist(const std::string& path) = 0;
    /// The snapshot's row counts; false (outputs untouched) without a snapshot.
    virtual bool getItemCounts(int& files, int& folders) = 0;
    virtual boost::shared_ptr<FileQueue> getFileQueue() const = 0;
    virtual boost::shared_ptr<SyncItem> getRootSyncItem() const = 0;
    virtual boost::shared_ptr<Voveri::IOManager> getIOManager() = 0;
    /// The tree state of the item at `path` (0 when the tree has none); returns 16.
    virtual int getItemState(const fs::Path& path, int& state) = 0;

    Counter quotaAvailable;
    Counter quotaUsed;
    Counter fileCount;
    Counter folderCount;
    Counter metadataOperationCount;
};

/// A new engine in state 0.
boost::shared_ptr<IDaemon> createDaemon();

}  // namespace Sync
