// The engine object: construction, setters and getters, and its lifecycle
// (authenticate, start, the start fiber, the local chain, pause and stop).

#include "daemon/engine/daemon_impl.h"

#include <algorithm>
#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "daemon/core/metadata_operation.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/core/transfer_history.h"
#include "daemon/engine/background_tasks.h"
#include "daemon/engine/local_watcher.h"
#include "daemon/engine/settings.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/fs/root_volume.h"
#include "daemon/local/fs_event_watcher.h"
#include "daemon/local/fs_scanner.h"
#include "daemon/local/move_filter.h"
#include "daemon/local/simple_fs_watcher.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/snapshot.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/sync/remote_synchronizer.h"
#include "voveri/exception.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");

namespace EngineSettings {
Voveri::ConfigVar<int>::ptr deviceCheckInterval = Voveri::Config::lookup<int>(
    "tarvik.devicecheckinterval", 60,
    "Minimum time, in seconds, that must pass before a device status check will occur");
Voveri::ConfigVar<int>::ptr quotaPollInterval =
    Voveri::Config::lookup<int>("tarvik.quotapollinterval", 300, "Quota poll interval, in seconds.");
Voveri::ConfigVar<int>::ptr fileCountPollInterval =
    Voveri::Config::lookup<int>("tarvik.filecountpollinterval", 1, "File count poll interval, in seconds.");
static Voveri::ConfigVar<int>::ptr serverRescanCheck = Voveri::Config::lookup<int>(
    "qsync.serverrescancheck", 57600, "Seconds between checks for server initiated rescan");
Voveri::ConfigVar<int>::ptr deleteCacheCleanupInterval = Voveri::Config::lookup<int>(
    "qsync.deletecachecleanupinterval", 3600, "Seconds between delete-cache housecleaning operations");
// 604800 seconds is 7 days. startImpl clamps a negative value to 0 before the unsigned cast, which
// would otherwise turn -1 into an enormous age.
static Voveri::ConfigVar<int>::ptr tempFileExpiry = Voveri::Config::lookup<int>(
    "qsync.tempfileexpiry", 604800, "Delete partial-restore tempfiles after this many seconds");
static Voveri::ConfigVar<bool>::ptr getById =
    Voveri::Config::lookup<bool>("qsync.getbyid", false, "Whether to enable getByObjectId for baseline downloads");
static Voveri::ConfigVar<bool>::ptr downloadPatch = Voveri::Config::lookup<bool>(
    "qsync.downloadpatch", true,
    "Retrieve and apply the most recent patch for a file instead of a full download when possible");
static Voveri::ConfigVar<unsigned long>::ptr maxRetries =
    Voveri::Config::lookup<unsigned long>("qsync.maxretries", 10, "Maximum retries for file transfers");
static Voveri::ConfigVar<bool>::ptr softDelete =
    Voveri::Config::lookup<bool>("qsync.softdelete", false, "Send user files to trash/recycle bin");
// makeIOManager reads 0 as one thread, and looks at this only when it makes the IOManager: a later
// change has no effect on a running engine.
Voveri::ConfigVar<unsigned long>::ptr ioManagerThreads =
    Voveri::Config::lookup<unsigned long>("qsync.iomanagerthreads", 2, "Threads for IOManager");
Voveri::ConfigVar<long>::ptr pingTimeout =
    Voveri::Config::lookup<long>("http.ping.timeout", 30, "Ping Timeout in seconds");
Voveri::ConfigVar<long>::ptr pingInterval =
    Voveri::Config::lookup<long>("http.ping.interval", 60, "Time between ping attempts in seconds");
}  // namespace EngineSettings

// Fills in the four factories and leaves tick length, wall clock and retry period at the defaults
// of the struct. No part is built here; that happens when startLocalSync and startImpl call the
// factories.
DaemonComponents defaultDaemonComponents()
{
    DaemonComponents c;
    c.makeRelayWatcher = [](const fs::Path& root, const DaemonComponents::IOManagerPtr& io) {
        return boost::shared_ptr<EventSource>(boost::make_shared<FsEventWatcher>(root, io));
    };
    c.makePollingWatcher = [](const fs::Path& root, const DaemonComponents::IOManagerPtr& io) {
        return boost::shared_ptr<EventSource>(boost::make_shared<SimpleFsWatcher>(root, io));
    };
    // Arguments are passed by position, so their order must follow the constructor of
    // LocalSynchronizer. The tree goes along as a raw pointer and stays owned by the engine.
    c.makeLocalSynchronizer = [](const LocalSynchronizerArgs& a) {
        return boost::shared_ptr<EventSink>(boost::make_shared<LocalSynchronizer>(
            a.ioManager, a.snapshot, a.blacklist, a.fileQueue, a.retryQueue, a.metadataOperation, a.pool,
            a.serviceRoot, a.config, a.userName, a.syncFolder, a.tree));
    };
    c.makeRemoteSynchronizer = &createRemoteSynchronizer;
    return c;
}

boost::shared_ptr<IDaemon> createDaemon()
{
    return createDaemon(defaultDaemonComponents());
}

boost::shared_ptr<IDaemon> createDaemon(const DaemonComponents& components)
{
    return boost::shared_ptr<IDaemon>(new Daemon(components));
}

Daemon::Daemon(const DaemonComponents& components)
    : m_components(components),
      m_state(kStateStopped),
      m_connected(false),
      m_machineName(GetComputerName()),
      m_clientName("sync"),
      m_connectionPool(Connection::CreateHttpConnectionPool()),
      m_blacklist(boost::make_shared<Blacklist>()),
      m_pingState(2),
      m_pingLoopActive(false),
      m_stopped(false)
{
    m_fileQueue = boost::make_shared<FileQueue>(m_connectionPool);
    VOVERI_LOG_VERBOSE(g_log) << "Sync daemon initialized";
}

// Tears the engine down if the caller has not done so. After an earlier stop the repeated shutdown
// finds its members already released and posts nothing; after a pause it still reports
// kStateStopped, since the state differs from the target.
Daemon::~Daemon()
{
    try {
        shutdown(kStateStopped);
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the engine failed: " << boost::current_exception_diagnostic_information();
    }
    // The ping thread uses this object: it ends before anything is released.
    if (m_pingThread.joinable())
        m_pingThread.join();
}

void Daemon::setAccountInfo(const std::string& user, const std::string& password, const std::string& serverHost)
{
    m_credentials.setUser(user);
    m_credentials.setPassword(password);
    m_serverHost = serverHost;
}

void Daemon::setLumoraSuiteTokenInfo(const std::string& token, const std::string& serverUri,
                                     const std::string& username, const std::string& certificatePem)
{
    m_credentials.setUser(std::string());
    m_credentials.setPassword(std::string());
    m_tokenCredentials.setToken(token);
    m_tokenCredentials.setUsername(username);
    m_tokenCredentials.addCertificate(certificatePem);
    m_serverHost = serverUri;
    m_connectionPool->setAuthToken(token, certificatePem);
}

void Daemon::setClientInfo(const std::string& clientName, const std::string& clientVersion)
{
    m_clientName = clientName;
    m_clientVersion = clientVersion;
    m_connectionPool->setUserAgent(clientName, clientVersion);
    VOVERI_LOG_INFO(g_log) << "Client name: " << clientName << ", version: " << clientVersion
                           << ", machine name: " << m_machineName;
}

void Daemon::setSnapshotPath(const fs::Path& path)
{
    m_snapshotPath = fs::Path(path.toString());
}

void Daemon::setDeleteCachePath(const fs::Path& path)
{
    m_deleteCachePath = fs::Path(path.toString());
}

void Daemon::setSyncFolderPath(const fs::Path& path)
{
    // Checked before any member changes: a missing folder throws and leaves the earlier path,
    // blacklist root and monitor root in place.
    if (!fs::getFolder(path))
        VOVERI_THROW(std::runtime_error("Sync folder missing!"));
    m_syncFolderPath = fs::Path(path.toString());
    // Rules then see paths below the sync folder relative to it.
    m_blacklist->setRootPath(m_syncFolderPath);
    RootVolumeMonitor::setRootPath(m_syncFolderPath);
}

std::string Daemon::getRelativePath(const std::string& path)
{
    return m_syncFolderPath.makeRelative(fs::Path(path)).toString();
}

void Daemon::loadBlacklist(const std::string& path)
{
    // The extra parentheses matter: without them this would declare a function named file instead
    // of an object.
    fs::File file((fs::Path(path)));
    if (file.open(std::ios_base::in))
        m_blacklist->load(file);
}

bool Daemon::getItemCounts(int& files, int& folders)
{
    // The local copy keeps the snapshot alive if shutdown clears the member during the call.
    // Before sign-in and after a stop there is none: the result is false and both counts stay
    // untouched.
    boost::shared_ptr<Snapshot> snapshot = boost::atomic_load(&m_snapshot);
    if (!snapshot)
        return false;
    return snapshot->getCounts(files, folders);
}

void Daemon::makeIOManager()
{
    if (!m_ioManager) {
        unsigned long threads = EngineSettings::ioManagerThreads->val();
        m_ioManager = boost::make_shared<Voveri::IOManager>(threads ? threads : 1);
    }
}

// Makes the IOManager on first use, even before sign-in. After a stop the result is null, so
// callers must test it.
boost::shared_ptr<Voveri::IOManager> Daemon::getIOManager()
{
    // A stopped engine makes nothing again.
    if (!m_stopped)
        makeIOManager();
    return m_ioManager;
}

// The state comes back through the reference, as 0 for a path that the tree does not hold. The
// return value is kNoError in both cases, so it does not tell whether the item was found.
int Daemon::getItemState(const fs::Path& path, int& state)
{
    SyncItem::ptr item = m_syncTree.find(m_syncFolderPath.makeRelative(path));
    state = item ? static_cast<int>(item->GetState()) : 0;
    return kNoError;
}

boost::shared_ptr<ITransferHistory> Daemon::getTransferHistory()
{
    // Created on the first call, so it holds only transfers notified after that, at most 500. The
    // concrete type is needed for subscribe, which the interface lacks.
    if (!m_transferHistory) {
        boost::shared_ptr<TransferHistory> history = boost::make_shared<TransferHistory>(500);
        history->subscribe();
        m_transferHistory = history;
    }
    return m_transferHistory;
}

void Daemon::setDeviceChecks(const boost::function<bool()>& isDeviceRevoked,
                             const boost::function<bool()>& hasDataAccess)
{
    m_isDeviceRevoked = isDeviceRevoked;
    m_hasDataAccess = hasDataAccess;
}

std::string Daemon::userName() const
{
    if (!m_tokenCredentials.username().empty())
        return m_tokenCredentials.username();
    return m_credentials.user();
}

// Checks the settings on the caller's thread, where a gap shows up as an exception, then leaves
// the network work to authImpl on the IOManager. The outcome arrives as notifications, so a return
// from here does not mean success.
void Daemon::authenticate(bool firstTime)
{
    bool token = !m_tokenCredentials.token().empty() && !m_tokenCredentials.username().empty();
    if (!token && !m_credentials.complete())
        throw std::invalid_argument("Daemon setAccountInfo or setLumoraSuiteTokenInfo should be called before start");
    if (m_serverHost.empty())
        throw std::invalid_argument("Daemon setAccountInfo should be called with server URI before start");
    if (m_stopped) {
        // Its pool and queue are gone; the caller makes a new engine.
        VOVERI_LOG_WARN(g_log) << "A stopped engine is not signed in again";
        return;
    }
    makeIOManager();
    // Set before the fiber is scheduled: bootstrap moves this state to kStateAuthenticated on
    // success, and authImpl turns it into kStateStopped if it is still kStateAuthenticating
    // afterwards.
    m_state = kStateAuthenticating;
    m_ioManager->schedule(boost::bind(&Daemon::authImpl, this, firstTime));
}

// Hands the initial sync to startImpl after checking the state. A stop or pause that came first
// makes this a quiet no-op, whereas a call during sign-in, or once the engine has moved past
// kStateAuthenticated, throws.
void Daemon::start()
{
    int state = m_state.load();
    if (state == kStateStopped || state == kStatePaused) {
        VOVERI_LOG_WARN(g_log) << "Startup has been cancelled";
        return;
    }
    if (state != kStateAuthenticated)
        VOVERI_THROW(std::runtime_error("Not authenticated!"));
    if (m_syncFolderPath.empty())
        VOVERI_THROW(std::runtime_error("No sync folder path set!"));
    m_ioManager->schedule(boost::bind(&Daemon::startImpl, this));
}

// Compares the root uuid stored in the snapshot with the one bootstrap read from the server. A
// folder without a stored record counts as unchanged, so it does not ask for a wipe.
bool Daemon::checkRootFolderUuid(const std::string& syncFolder)
{
    std::string uuid, url, linkBuffer;
    if (!m_snapshot->getDirectoryInfo(syncFolder, uuid, url, linkBuffer))
        return false;
    if (uuid == m_rootFolderUuid)
        return false;
    VOVERI_LOG_INFO(g_log) << "Root folder's uuid changes from " << m_rootFolderUuid << " to " << uuid << ".";
    return true;
}

// Runs with m_startMutex held by startImpl, so shutdown cannot be releasing members meanwhile. The
// state changes before either message, so a receiver that reads it does not find kStateInitialSync
// any more.
void Daemon::failStart(const std::string& what)
{
    VOVERI_LOG_ERROR(g_log) << "Initial sync failed!\n" << what;
    m_state = kStateStopped;
    NotificationCenter* centre = NotificationCenter::getInstance();
    centre->postMessage(NotificationType::APP_STATE, kStateStopped, std::string());
    centre->postMessage(NotificationType::UNEXPECTED_ERROR, 0, std::string());
}

// Takes the engine from signed in to running: prepares the snapshot, builds the local chain and
// the remote synchronizer, starts the file queue and the periodic tasks, runs the initial remote
// scan, and only then starts the local watcher. m_startMutex is held throughout except during that
// scan, and the stop checks between the steps end the fiber early.
void Daemon::startImpl()
{
    NotificationCenter* centre = NotificationCenter::getInstance();
    if (stopRequested()) {
        VOVERI_LOG_INFO(g_log) << "Aborting startup";
        return;
    }
    // authImpl and shutdown take the same mutex. A stop can arrive during the wait, hence the
    // second check.
    Voveri::FiberMutex::ScopedLock lock(m_startMutex);
    if (stopRequested())
        return;
    m_state = kStateInitialSync;
    centre->postMessage(NotificationType::APP_STATE, kStateInitialSync, std::string());

    bool aborted = false;
    std::string failure;
    try {
        m_snapshot->setRootPath(m_syncFolderPath.toString());

        // Download temporaries an earlier run left behind (a crash or a kill
        // in the middle of a transfer) would otherwise pile up in the cache.
        size_t staleTemporaries = DownloadJob::removeStaleTemporaries(
            static_cast<unsigned long long>(std::max(0, EngineSettings::tempFileExpiry->val())));
        if (staleTemporaries)
            VOVERI_LOG_INFO(g_log) << "Removed " << staleTemporaries << " stale download temporaries.";

        // Two cases discard the stored records: the folder holds nothing besides blacklisted
        // items, or the server's root uuid has changed. The uuid is compared only if the first
        // case does not apply.
        bool stale = false;
        fs::Folder folder(m_syncFolderPath);
        if (folder.hasOnlyBlacklistedItems(*m_blacklist)) {
            VOVERI_LOG_INFO(g_log) << "Sync folder is empty or missing, discarding snapshot.";
            stale = true;
        } else if (checkRootFolderUuid(m_syncFolderPath.toString())) {
            VOVERI_LOG_INFO(g_log) << "Server is reinstalled, discarding snapshot.";
            stale = true;
        }
        if (stale) {
            VOVERI_LOG_INFO(g_log) << "Starting to wipe database.";
            // Has its own handler so that the interface gets SNAPSHOT_ACCESS_FAILURE; failStart
            // would report a plain unexpected error.
            try {
                m_snapshot->clear();
            } catch (const std::exception&) {
                VOVERI_LOG_ERROR(g_log) << "Failed to clear snapshot!\n"
                                        << boost::current_exception_diagnostic_information();
                m_state = kStateStopped;
                centre->postMessage(NotificationType::APP_STATE, kStateStopped, std::string());
                centre->postMessage(NotificationType::SNAPSHOT_ACCESS_FAILURE, 0, "Failed to initialize snapshot.");
                return;
            }
        }
        if (stopRequested())
            return;

        // This and the retry queue must exist before startLocalSync, which copies both pointers
        // into the local synchronizer's arguments.
        m_metadataOperation = MetadataOperation::create();
        m_metadataOperation->setCallback(boost::bind(&Daemon::onMetadataOperationCountChanged, this,
                                                     boost::placeholders::_1));
        m_retryQueue = RetryQueue::create(m_ioManager, m_fileQueue, m_components.retryPeriodMicroseconds);
        startLocalSync();
        // Read after a possible wipe, so a discarded snapshot does not bring old items back into
        // the tree.
        m_syncTree.loadFromSnapshot(m_syncFolderPath, m_snapshot);

        if (!m_components.makeRemoteSynchronizer)
            VOVERI_THROW(std::runtime_error("This build has no remote synchronizer"));
        RemoteSynchronizerArgs remote;
        remote.snapshot = m_snapshot;
        remote.pool = m_connectionPool;
        remote.blacklist = m_blacklist;
        remote.fileQueue = m_fileQueue;
        remote.retryQueue = m_retryQueue;
        remote.userName = userName();
        remote.syncFolder = m_syncFolderPath;
        remote.deleteCachePath = m_deleteCachePath;
        remote.localEventSource = m_eventSource;
        remote.tree = &m_syncTree;
        m_remoteSynchronizer = m_components.makeRemoteSynchronizer(remote);
        if (stopRequested())
            return;

        // Started only once both synchronizers have been built.
        m_fileQueue->start(m_ioManager);
        if (m_state.load() == kStateStopped)
            return;

        startBackgroundTasks();
        // Held by this fiber while the lock is open: a stop may release the members.
        boost::shared_ptr<IRemoteSynchronizer> remoteSynchronizer = m_remoteSynchronizer;
        boost::shared_ptr<TarvikResource> serviceRoot = m_serviceRoot;
        boost::shared_ptr<MetadataOperation> metadataOperation = m_metadataOperation;
        // The scan can be long, and shutdown needs this mutex before it can reach the remote
        // synchronizer's stop. With the mutex held, that stop could not be called until the scan
        // had ended by itself.
        lock.unlock();
        remoteSynchronizer->start(serviceRoot, metadataOperation);
        lock.lock();

        // While the mutex was open a shutdown may have run and released the members, so this check
        // comes before they are used again.
        if (stopRequested()) {
            // The stop came after the initial sync; it owns the state.
            VOVERI_LOG_WARN(g_log) << "Startup canceled during initial sync.";
            return;
        }
        // The watcher starts last, so live local events follow the initial remote scan. A missing
        // watcher is handled like one that fails to start.
        LocalWatcher::ptr watcher = boost::atomic_load(&m_eventSource);
        if (watcher && watcher->start()) {
            // A stop may have arrived while the watcher was starting: shutdown writes
            // kStateStopped before it waits for the mutex.
            if (m_state.load() != kStateStopped) {
                m_state = kStateRunning;
                centre->postMessage(NotificationType::APP_STATE, kStateRunning, std::string());
                RootVolumeMonitor::start();
            }
        } else {
            m_state = kStateStopped;
            centre->postMessage(NotificationType::APP_STATE, kStateStopped, std::string());
            centre->postMessage(NotificationType::UNEXPECTED_ERROR, 0, std::string());
        }
        return;
    } catch (const Voveri::OperationAbortedException&) {
        aborted = true;
    } catch (const std::exception&) {
        // Turned into text here because the current exception is out of reach once the handler
        // ends.
        failure = boost::current_exception_diagnostic_information();
    }
    // The lock is taken only after the handler has ended: a fiber must not
    // wait while it holds a caught exception, since a stopping scheduler may
    // never resume it and the exception would never be released.
    if (!lock.locked())
        lock.lock();
    // An abort caused by a stop is no failure, and shutdown reports the state itself. Only an
    // exception without a stop reaches failStart.
    if (stopRequested())
        VOVERI_LOG_WARN(g_log) << "Startup canceled during initial sync.";
    else
        failStart(aborted ? std::string("A request of the initial sync was aborted.") : failure);
}

// Links the local chain: event source to scanner, scanner to move filter, move filter to local
// synchronizer. The source is not started here but at the end of startImpl, when the links are
// complete. An exception that leaves this method ends in startImpl's handlers.
void Daemon::startLocalSync()
{
    boost::shared_ptr<EventSource> relay;
    if (m_components.makeRelayWatcher) {
        // A relay that cannot be made is not fatal: the pointer stays null, and the polling
        // factory below remains as the fallback. Exceptions of other kinds end the start.
        try {
            relay = m_components.makeRelayWatcher(m_syncFolderPath, m_ioManager);
        } catch (const Voveri::Exception&) {
            VOVERI_LOG_ERROR(g_log) << "Failed to create FsEventWatcher!";
        }
    }
    if (!m_eventSource) {
        // The bind stores its own copies of the path and the IOManager pointer, so the polling
        // watcher can be made later, on demand.
        LocalWatcher::Factory makePoller;
        if (m_components.makePollingWatcher)
            makePoller = boost::bind(m_components.makePollingWatcher, m_syncFolderPath, m_ioManager);
        // Stored atomically since syncNow and shutdown may load the pointer from other threads.
        boost::atomic_store(&m_eventSource, LocalWatcher::create(relay, makePoller));
    }
    if (!m_scanner)
        m_scanner = boost::make_shared<FsScanner>(m_syncFolderPath, m_snapshot, m_ioManager);
    m_eventSource->setSink(m_scanner);

    boost::shared_ptr<MoveFilter> moveFilter = boost::make_shared<MoveFilter>(m_ioManager, m_snapshot, m_syncFolderPath);
    m_scanner->setSink(moveFilter);

    if (!m_components.makeLocalSynchronizer)
        VOVERI_THROW(std::runtime_error("This build has no local synchronizer"));
    LocalSynchronizerArgs local;
    local.ioManager = m_ioManager;
    local.snapshot = m_snapshot;
    local.blacklist = m_blacklist;
    local.fileQueue = m_fileQueue;
    local.retryQueue = m_retryQueue;
    local.metadataOperation = m_metadataOperation;
    local.pool = m_connectionPool;
    local.serviceRoot = m_serviceRoot;
    local.config = m_config;
    local.userName = userName();
    local.syncFolder = m_syncFolderPath;
    // Points into this object, so the synchronizer must not use it after the engine is gone.
    local.tree = &m_syncTree;
    moveFilter->setSink(m_components.makeLocalSynchronizer(local));
}

void Daemon::stop()
{
    shutdown(kStateStopped);
}

// Releases as much as stop does and also sets m_stopped; only the reported state differs. Going on
// after a pause therefore takes a new engine.
void Daemon::pause()
{
    shutdown(kStatePaused);
}

// Ends the engine for good. It aborts the requests, waits for a sign-in or start fiber to let go
// of m_startMutex, stops the workers and watchers, releases them, and then stops the IOManager
// they ran on. A repeated call skips the parts already released.
void Daemon::shutdown(int targetState)
{
    TempScheduler tempScheduler;
    VOVERI_LOG_DEBUG(g_log) << "Starting Daemon " << (targetState == kStatePaused ? "Pause" : "Stop");
    // Writing kStateStopped at once lets running fibers notice the stop before the long waits
    // below; the old value decides at the end whether to notify.
    int previousState = m_state.exchange(kStateStopped);

    if (m_ioManager) {
        VOVERI_LOG_INFO(g_log) << "Closing connections...";
        // The pool goes first, from this thread: requests in flight block
        // the scheduler's threads until they end, so the move onto the
        // scheduler below could otherwise wait for a whole request.
        if (m_connectionPool) {
            // Transfers that the pool's stop aborts now end for good; only a
            // restart of a running engine's pool sends them to be retried.
            if (m_fileQueue)
                m_fileQueue->prepareStop();
            VOVERI_LOG_VERBOSE(g_log) << "Waiting for the HTTP pool to stop...";
            stopPingThread();
            m_connectionPool->stop();
            VOVERI_LOG_VERBOSE(g_log) << "HTTP pool stopped";
        }
        {
            Voveri::SchedulerSwitcher onEngine(m_ioManager.get());
            m_state = kStateStopped;
            Voveri::FiberMutex::ScopedLock lock(m_startMutex);
            VOVERI_LOG_DEBUG(g_log) << "Making sure start is not running...";
            // Written again under the mutex, because a sign-in or start fiber may have set another
            // state after the exchange above and before releasing it.
            m_state = kStateStopped;
            m_retryQueue.reset();
            if (m_fileQueue) {
                VOVERI_LOG_VERBOSE(g_log) << "Waiting for the file queue to stop...";
                m_fileQueue->stop();
                m_fileQueue.reset();
                VOVERI_LOG_VERBOSE(g_log) << "File queue stopped";
            }
            if (m_scanner) {
                VOVERI_LOG_VERBOSE(g_log) << "Waiting for the FS scanner to stop...";
                m_scanner->stop();
                VOVERI_LOG_VERBOSE(g_log) << "FS scanner stopped";
            }
            if (LocalWatcher::ptr watcher = boost::atomic_load(&m_eventSource)) {
                VOVERI_LOG_VERBOSE(g_log) << "Waiting for the FS event source to stop...";
                watcher->stop();
                VOVERI_LOG_VERBOSE(g_log) << "FS event source stopped";
            }
            if (m_remoteSynchronizer) {
                VOVERI_LOG_VERBOSE(g_log) << "Stopping remote scanner...";
                m_remoteSynchronizer->stop();
                VOVERI_LOG_VERBOSE(g_log) << "Remote scanner stopped";
            }
            if (m_backgroundTasks) {
                VOVERI_LOG_VERBOSE(g_log) << "Waiting for background jobs to stop...";
                // Returns only after a task in progress has finished, so no task is still running
                // when the members below are released.
                m_backgroundTasks->stop();
                m_backgroundTasks.reset();
                VOVERI_LOG_VERBOSE(g_log) << "Background tasks stopped";
            }
            m_metadataOperation.reset();
            m_connectionPool.reset();
            boost::atomic_store(&m_eventSource, LocalWatcher::ptr());
            m_scanner.reset();
            m_serviceRoot.reset();
            m_account.reset();
            m_remoteSynchronizer.reset();
            // Never started again: nothing is kept for a later start.
            m_config.reset();
            lock.unlock();
        }
    }

    VOVERI_LOG_DEBUG(g_log) << "stopping RootVolume Monitor...";
    RootVolumeMonitor::stop();

    if (m_ioManager) {
        VOVERI_LOG_VERBOSE(g_log) << "stopping iomanager...";
        // Stopped after the block above, whose code still needed this scheduler to run.
        m_ioManager->stop();
        m_ioManager.reset();
    }
    // Kept until the IOManager has stopped, since its fibers may read the snapshot. A
    // getItemCounts call in progress keeps its own reference.
    boost::atomic_store(&m_snapshot, boost::shared_ptr<Snapshot>());
    m_transferHistory.reset();
    // From now on authenticate returns without signing in and getIOManager makes nothing.
    m_stopped = true;

    m_state = targetState;
    // Pausing a running engine posts one message, and stopping it afterwards posts another because
    // kStatePaused differs from kStateStopped; a second stop posts none.
    if (targetState != previousState) {
        VOVERI_LOG_INFO(g_log) << "Sync agent has " << (targetState == kStatePaused ? " paused" : " stopped");
        NotificationCenter::getInstance()->postMessage(NotificationType::APP_STATE, targetState, std::string());
    }
}

void Daemon::syncNow()
{
    TempScheduler tempScheduler;
    // Before the chain is built and after a stop the pointer is null and the call does nothing.
    // The local copy keeps the watcher alive through the restart even if shutdown clears the
    // member.
    if (LocalWatcher::ptr watcher = boost::atomic_load(&m_eventSource)) {
        VOVERI_LOG_INFO(g_log) << "Restarting FS Event Source";
        watcher->stop();
        watcher->start();
    }
}

}  // namespace Sync
