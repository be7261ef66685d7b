#pragma once
// The engine object. Its lifecycle (start, pause, stop) is in daemon.cpp,
// sign-in in bootstrap.cpp, the reachability check in ping.cpp and the
// periodic tasks in background_tasks.cpp.

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "daemon/core/credentials.h"
#include "daemon/core/notification.h"
#include "daemon/engine/components.h"
#include "daemon/engine/daemon.h"
#include "daemon/fs/path.h"
#include "daemon/http/connection_pool.h"
#include "daemon/tree/sync_tree.h"
#include "voveri/fibersync.h"
#include "voveri/uri.h"

class BackgroundTasks;

namespace Sync {

class Account;
class FsScanner;
class ITransferHistory;
class LocalWatcher;

class Daemon : public IDaemon {
public:
    explicit Daemon(const DaemonComponents& components);
    ~Daemon() override;

    void setAccountInfo(const std::string& user, const std::string& password,
                        const std::string& serverHost) override;
    void setLumoraSuiteTokenInfo(const std::string& token, const std::string& serverUri,
                                 const std::string& username, const std::string& certificatePem) override;
    void setClientInfo(const std::string& clientName, const std::string& clientVersion) override;
    void setSnapshotPath(const fs::Path& path) override;
    void setDeleteCachePath(const fs::Path& path) override;
    void setSyncFolderPath(const fs::Path& path) override;
    void setRescanNeeded(bool) override {}
    void authenticate(bool firstTime) override;
    void start() override;
    void stop() override;
    void pause() override;
    void syncNow() override;
    int getState() const override { return m_state.load(); }
    std::string getRelativePath(const std::string& path) override;
    std::string getMachineName() override { return m_machineName; }
    const std::string& getServerHost() override { return m_serverHost; }
    void loadBlacklist(const std::string& path) override;
    bool getItemCounts(int& files, int& folders) override;
    boost::shared_ptr<FileQueue> getFileQueue() const override { return m_fileQueue; }
    boost::shared_ptr<SyncItem> getRootSyncItem() const override { return m_syncTree.getRoot(); }
    boost::shared_ptr<Voveri::IOManager> getIOManager() override;
    int getItemState(const fs::Path& path, int& state) override;

    virtual boost::shared_ptr<ITransferHistory> getTransferHistory();

    /// Sign-in (bootstrap.cpp).
    void authImpl(bool firstTime);
    Notification bootstrap(bool firstTime);
    /// Reports a sign-in failure of no known kind (from inside its handler).
    void unexpectedFailure(bool firstTime);

    /// Reachability (ping.cpp).
    void startPingThread();
    void stopPingThread();
    void pingLoop();
    void setConnected(bool connected);
    bool connected() const { return m_connected.load(); }

    /// Periodic tasks (background_tasks.cpp).
    void startBackgroundTasks();
    void refreshQuota();
    void refreshFileCount();
    void cleanupDeleteCache();
    void checkDeviceStatus();
    static void releaseFreeMemory();
    void onMetadataOperationCountChanged(unsigned long count);

    /// Host-supplied device checks; when set before start, the device task runs.
    void setDeviceChecks(const boost::function<bool()>& isDeviceRevoked,
                         const boost::function<bool()>& hasDataAccess);

    /// The address the engine talks to: the server host with "https://" put
    /// in front when it names no scheme. False for an address that is not
    /// an https address with a host.
    static bool serverAddress(const std::string& serverHost, Voveri::URI& uri);

private:
    void startImpl();
    void startLocalSync();
    bool checkRootFolderUuid(const std::string& syncFolder);
    void failStart(const std::string& what);
    void shutdown(int targetState);
    void makeIOManager();
    std::string userName() const;
    bool stopRequested() const
    {
        int s = m_state.load();
        return s == kStateStopped || s == kStatePaused;
    }

    DaemonComponents m_components;

    std::atomic<int> m_state;
    std::atomic<bool> m_connected;
    /// A ping failed since the last answer: the next answer is a return.
    std::atomic<bool> m_serverLost{false};
    std::string m_machineName;
    Credentials m_credentials;
    LumoraSuiteCredentials m_tokenCredentials;
    std::string m_serverHost;
    std::string m_clientName;
    std::string m_clientVersion;
    fs::Path m_snapshotPath;
    fs::Path m_deleteCachePath;
    boost::shared_ptr<Snapshot> m_snapshot;
    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    Connection::HttpConnectionPoolPtr m_connectionPool;
    boost::shared_ptr<TarvikResource> m_serviceRoot;
    std::string m_rootFolderUuid;
    boost::shared_ptr<Account> m_account;
    boost::shared_ptr<ConfigResource> m_config;
    boost::shared_ptr<FileQueue> m_fileQueue;
    boost::shared_ptr<RetryQueue> m_retryQueue;
    boost::shared_ptr<LocalWatcher> m_eventSource;
    boost::shared_ptr<FsScanner> m_scanner;
    boost::shared_ptr<IRemoteSynchronizer> m_remoteSynchronizer;
    boost::shared_ptr<MetadataOperation> m_metadataOperation;
    boost::shared_ptr<ITransferHistory> m_transferHistory;
    boost::shared_ptr<Blacklist> m_blacklist;
    boost::shared_ptr<BackgroundTasks> m_backgroundTasks;
    boost::function<bool()> m_isDeviceRevoked;
    boost::function<bool()> m_hasDataAccess;
    Voveri::FiberMutex m_startMutex;
    Voveri::FiberMutex m_quotaMutex;
    fs::Path m_syncFolderPath;
    NewSyncTree m_syncTree;
    boost::thread m_pingThread;
    int m_pingState;  // 0 running, 1 stop requested, 2 stopped; under the ping mutex
    std::atomic<bool> m_pingLoopActive;
    std::string m_pingAddress;        // the address the ping loop asks
    bool m_stopped;                   // shut down once: never starts again
};

}  // namespace Sync
