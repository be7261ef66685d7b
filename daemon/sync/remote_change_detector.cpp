// The remote change detector: its life cycle and poll thread, the sync-folder
// table and its snapshot rows, polling through the selector and change feeds,
// and the server scan of folders without a feed position.
#include "daemon/sync/remote_change_detector.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_time.hpp>

#include "daemon/core/metadata_operation.h"
#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/fs/root_volume.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/file.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/snapshot.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

namespace {

// Keeps a table of sync folders, each with a feed token or a mark that it must be scanned, and
// turns server changes into numbered events for the connected slots. start() loads the table from
// the snapshot, polls and scans once on the caller's thread; run() then repeats poll and scan on a
// thread of its own until stop(). Polling reads the feeds of unmarked folders, and many poll
// failures end in a mark that the scan of the same cycle picks up. Tokens are written back only
// while no emitted event awaits acknowledge(), so a restart resumes from a point whose events were
// all handled.
Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_change_detector");

Voveri::ConfigVar<unsigned int>::ptr g_pollInterval = Voveri::Config::lookup<unsigned int>(
    "tarvik.remotepollinterval", 5u, "Remote change poll interval, in seconds.");

// Process-wide: every change of a detector's state and the poll wait.
boost::mutex& stateMutex()
{
    // Allocated once and never deleted: stop() can give up on a poll thread, and such a thread may
    // still lock the mutex while the process destroys its statics. The condition variable below is
    // kept the same way.
    static boost::mutex* mutex = new boost::mutex;
    return *mutex;
}

boost::condition_variable& quitEvent()
{
    static boost::condition_variable* event = new boost::condition_variable;
    return *event;
}

// In microseconds, so stop() waits at most 60 seconds for the poll thread.
const unsigned long long kJoinTimeoutUs = 60000000ULL;

Voveri::ConfigVar<unsigned int>::ptr g_unreadableRetry = Voveri::Config::lookup<unsigned int>(
    "tarvik.unreadablefolderretry", 30u,
    "Seconds before a server folder whose document or listing could not be read is read again; the "
    "pause doubles after each failure, up to twenty times this value (10 minutes by default).");

void post(int64_t type, int code, const std::string& message)
{
    NotificationCenter::getInstance()->postMessage(type, code, message);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RemoteEvent& event)
{
    // The cast selects the output operator of the base Event. Without it the expression would call
    // this same operator again and recurse without end.
    return out << "(" << event.id << ", {" << event.folderUuid << "}, "
               << static_cast<const Event&>(event) << ")";
}

RemoteChangeDetector::RemoteChangeDetector(const boost::shared_ptr<Snapshot>& snapshot,
                                           const Connection::HttpConnectionPoolPtr& pool)
    : m_snapshot(snapshot),
      m_pool(pool),
      m_nextEventId(0),
      m_connected(false),
      m_firstReport(true),
      m_state(Stopped)
{
}

RemoteChangeDetector::~RemoteChangeDetector()
{
    stop();
    // The poll thread holds the detector while it runs, so a thread still
    // here has finished its body; when this is that thread, it cannot join itself.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == boost::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

// Slots run in the order they were connected, on the thread that emits: the caller of start()
// during the initial scan, the poll thread afterwards. Connect before start() to receive the
// events of that first scan.
boost::signals2::connection RemoteChangeDetector::connect(const EventSignal::slot_type& slot)
{
    return m_eventSignal.connect(slot, boost::signals2::at_back);
}

// Each emitted event must come back here once it is handled. While a single id is left in
// m_unacknowledged, neither start() nor runCycle() saves the feed tokens, so events not yet
// handled are not skipped after a restart.
void RemoteChangeDetector::acknowledge(const RemoteEvent& event)
{
    VOVERI_LOG_VERBOSE(g_log) << "Event " << event.id << " for item {"
                              << (event.item ? event.item->getId() : std::string()) << "} acknowledged.";
    m_unacknowledged.erase(event.id);
}

// Does the first poll and scan before it returns; the poll thread is started separately by run().
// Returns false when the detector is not stopped or an old thread still runs. A stop() that
// arrives during the scan still gives true, but the state is then left as stop() set it and
// nothing is saved.
bool RemoteChangeDetector::start(const boost::shared_ptr<TarvikResource>& resource,
                                 const boost::shared_ptr<MetadataOperation>& metadataOperation)
{
    {
        boost::mutex::scoped_lock lock(stateMutex());
        if (m_state.load() != Stopped)
            return false;
        // The join with a zero wait also reaps a thread that has ended since, for instance after a
        // stop() called from an event slot. run() does nothing while m_thread is joinable, so the
        // old handle has to be released here.
        if (m_thread.joinable() && !m_thread.timed_join(boost::posix_time::milliseconds(0))) {
            // A thread that an earlier stop gave up waiting for still works on
            // the table: starting again would share it with that thread.
            VOVERI_LOG_WARN(g_log) << "The previous RCD thread is still running; not starting.";
            return false;
        }
        m_state.store(Starting);
        m_tarvikResource = resource;
        m_metadataOperation = metadataOperation;
        loadSyncFolders();
        m_selector = m_tarvikResource ? m_tarvikResource->getSelector(Connection::HttpConnectionPoolPtr())
                                      : boost::shared_ptr<Selector>();
        VOVERI_LOG_INFO(g_log) << "Performing initial server scan.";
        for (std::map<std::string, SyncFolder>::iterator it = m_syncFolders.begin(); it != m_syncFolders.end();) {
            const std::string key = it->first;
            if (!it->second.needsScan) {
                // A copy of the pointer, not a reference into the table: a deletion read from the
                // feed can erase this entry while its folder is still in use.
                Folder::ptr folder = it->second.folder;
                VOVERI_LOG_INFO(g_log) << "Polling folder {" << folder->getId() << "}.";
                pollFolder(folder);
            }
            // The polls may add and remove entries: go on after the key.
            it = m_syncFolders.upper_bound(key);
        }
    }
    // Runs without the state mutex, because stop() must be able to take it and change the state
    // while the scan is under way. The state is therefore checked again afterwards before it moves
    // on to Started.
    scan();
    if (m_state.load() == Starting) {
        boost::mutex::scoped_lock lock(stateMutex());
        m_state.store(Started);
        if (m_unacknowledged.empty())
            saveSyncFolders();
        return true;
    }
    VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
    return true;
}

// Works only after a start() that reached Started, and only once. The state becomes Running before
// the thread exists, since runLoop() leaves at once when it finds any other state. The detector
// must be owned by a shared_ptr for the thread to hold a reference to it.
void RemoteChangeDetector::run()
{
    boost::mutex::scoped_lock lock(stateMutex());
    if (m_state.load() != Started || m_thread.joinable())
        return;
    m_state.store(Running);
    // The thread keeps the detector alive while it runs, so that a stop that
    // gave up waiting never frees the detector under it.
    boost::shared_ptr<RemoteChangeDetector> self = weak_from_this().lock();
    m_thread = boost::thread([this, self]() { runLoop(); });
}

void RemoteChangeDetector::runLoop()
{
    VOVERI_LOG_DEBUG(g_log) << "Running.";
    while (m_state.load() == Running) {
        try {
            runCycle();
        } catch (...) {
            // Every failure of a cycle is handled inside it; this keeps the
            // thread alive should anything still escape.
            VOVERI_LOG_ERROR(g_log) << "Unexpected exception in poll cycle!\n"
                                    << boost::current_exception_diagnostic_information();
        }
        // Read anew in each round, so a changed setting applies from the next wait on.
        const unsigned int interval = g_pollInterval->val();
        VOVERI_LOG_DEBUG(g_log) << "Waiting up to " << interval << " seconds for quit event.";
        // stop() changes the state under this mutex and notifies after it. Checking the state and
        // starting the wait under one lock means that the notification cannot fall between the two
        // and be missed, which would cost a full interval. A spurious wake-up only starts the next
        // cycle early.
        boost::mutex::scoped_lock lock(stateMutex());
        if (m_state.load() != Running) {
            VOVERI_LOG_DEBUG(g_log) << "Quit Event was set";
            break;
        }
        quitEvent().timed_wait(lock, boost::posix_time::seconds(interval));
    }
    VOVERI_LOG_DEBUG(g_log) << "Run loop exit.";
}

// One round: poll the feeds, then scan what is marked. The order matters, as a folder whose poll
// failed, or whose table was cleared by a server error, is walked in the same round instead of
// after another interval.
void RemoteChangeDetector::runCycle()
{
    // Reads and clears the request in one step, so a request made after this point is kept for the
    // next cycle. Marking the entries makes pollSyncFolders() pass them over and scan() walk them.
    if (m_rescan.exchange(false)) {
        VOVERI_LOG_INFO(g_log) << "Walking the sync folders again.";
        for (std::pair<const std::string, SyncFolder>& entry : m_syncFolders)
            entry.second.needsScan = true;
    }
    if (m_state.load() >= Starting)
        pollSyncFolders();
    if (m_state.load() >= Starting) {
        scan();
        if (m_unacknowledged.empty()) {
            VOVERI_LOG_DEBUG(g_log) << "All events acknowledged.";
            saveSyncFolders();
        }
    }
}

// Moves the state through Stopping to Stopped and waits for the poll thread in between. A second
// call during the wait returns immediately, without waiting itself. The mutex is released before
// the join because runLoop() needs it to reach its state check; joining with the lock held would
// block until the timeout.
void RemoteChangeDetector::stop()
{
    {
        boost::mutex::scoped_lock lock(stateMutex());
        if (m_state.load() == Stopped || m_state.load() == Stopping)
            return;
        m_state.store(Stopping);
    }
    quitEvent().notify_all();
    VOVERI_LOG_INFO(g_log) << "Waiting for RCD thread to stop.";
    bool joined = false;
    bool stillRunning = false;
    if (m_thread.joinable()) {
        if (m_thread.get_id() == boost::this_thread::get_id()) {
            // Called from the poll thread itself (an event slot): it ends at
            // its next check.
            stillRunning = true;
        } else {
            joined = m_thread.timed_join(boost::get_system_time() +
                                         boost::posix_time::microseconds(kJoinTimeoutUs));
            stillRunning = !joined;
        }
    }
    if (joined)
        VOVERI_LOG_INFO(g_log) << "RCD thread stopped.";
    else
        VOVERI_LOG_WARN(g_log) << "Could not join RCD thread or join timed out";
    boost::mutex::scoped_lock lock(stateMutex());
    // A thread that is still inside a cycle owns the table until it ends.
    if (!stillRunning)
        m_syncFolders.clear();
    m_state.store(Stopped);
}

// ---- The sync-folder table ----------------------------------------------

bool RemoteChangeDetector::loadSyncFolders()
{
    VOVERI_LOG_VERBOSE(g_log) << "Loading sync folders from snapshot.";
    std::vector<Snapshot::SyncFolder> rows;
    if (!m_snapshot->getSyncFolders(rows)) {
        VOVERI_LOG_WARN(g_log) << "Failed to get folder list from snapshot.";
        return false;
    }
    for (const Snapshot::SyncFolder& row : rows) {
        VOVERI_LOG_VERBOSE(g_log) << "Loading sync folder " << row.uri << ".";
        try {
            Folder::ptr folder(new Folder(Voveri::URI(row.uri), m_pool));
            folder->refresh();
            folder->setSyncUri(row.token);
            m_syncFolders[row.uuid] = SyncFolder(row.token.empty(), folder);
        } catch (const Voveri::Exception& e) {
            VOVERI_LOG_ERROR(g_log) << "Failed to load folder " << row.uri << "." << boost::diagnostic_information(e);
        } catch (const std::exception& e) {
            // A row whose address or token is no URI: skipped like a folder
            // that cannot be fetched; the scan finds the folder again.
            VOVERI_LOG_ERROR(g_log) << "Failed to load folder " << row.uri << "." << e.what();
        }
    }
    VOVERI_LOG_DEBUG(g_log) << "Finished loading sync folders from snapshot.";
    return !m_syncFolders.empty();
}

// Returns the existing entry unchanged when the id is known, keeping its mark and folder object. A
// new one is marked for a scan and gets a row with an empty token right away, so the folder is
// scanned after a restart even if this run ends before its walk.
RemoteChangeDetector::SyncFolder& RemoteChangeDetector::addSyncFolder(const Folder::ptr& folder)
{
    const std::string id = folder->getId();
    std::map<std::string, SyncFolder>::iterator it = m_syncFolders.find(id);
    if (it != m_syncFolders.end())
        return it->second;
    VOVERI_LOG_VERBOSE(g_log) << "Adding sync folder " << folder->getUri().toString() << ".";
    m_snapshot->saveSyncFolder(Snapshot::SyncFolder(id, folder->getUri().toString(), std::string()));
    // Forgets what was last written for this id, because the row has just been replaced with one
    // without a token; saveSyncFolders() must not take an older remembered value for the current
    // row.
    m_savedSyncFolders.erase(id);
    return m_syncFolders[id] = SyncFolder(true, folder);
}

void RemoteChangeDetector::removeSyncFolder(const std::string& folderId)
{
    std::map<std::string, SyncFolder>::iterator it = m_syncFolders.find(folderId);
    if (it != m_syncFolders.end()) {
        VOVERI_LOG_VERBOSE(g_log) << "Removing sync folder " << folderId << ".";
        m_syncFolders.erase(it);
    }
    // Also the row of a folder left out of the table because its document
    // could not be fetched at load time: the folder is gone, and its row
    // would only make every later start fetch it again.
    m_snapshot->removeSyncFolder(folderId);
    m_savedSyncFolders.erase(folderId);
}

// Callers check first that no event is unacknowledged. A folder still marked for a scan is saved
// with an empty token, whatever its folder object holds, so that loadSyncFolders() marks it again
// after a restart.
void RemoteChangeDetector::saveSyncFolders()
{
    VOVERI_LOG_VERBOSE(g_log) << "Saving sync folders in snapshot.";
    for (const std::pair<const std::string, SyncFolder>& entry : m_syncFolders) {
        const Folder::ptr& folder = entry.second.folder;
        const std::pair<std::string, std::string> row(folder->getUri().toString(),
                                                      entry.second.needsScan ? std::string() : folder->getSyncUri());
        // A row that holds these values already is not written again: an
        // idle engine would otherwise commit to the snapshot every cycle.
        std::map<std::string, std::pair<std::string, std::string> >::const_iterator saved =
            m_savedSyncFolders.find(folder->getId());
        if (saved != m_savedSyncFolders.end() && saved->second == row)
            continue;
        VOVERI_LOG_VERBOSE(g_log) << "Saving folder " << row.first << ".";
        // Only a row that was really written is remembered. After a failed write the entry is
        // dropped, so the comparison above fails and the next call tries again.
        if (m_snapshot->saveSyncFolder(Snapshot::SyncFolder(folder->getId(), row.first, row.second)))
            m_savedSyncFolders[folder->getId()] = row;
        else
            m_savedSyncFolders.erase(folder->getId());
    }
}

// Drops all feed positions and starts over from the root: the root comes back through
// addSyncFolder(), marked for a scan, and the walk finds the other sync folders below it. Once the
// detector is stopping it does nothing, so the stored tokens survive for the next start.
void RemoteChangeDetector::clearSyncFolders()
{
    if (m_state.load() < Starting)
        return;
    VOVERI_LOG_VERBOSE(g_log) << "Clearing sync folders in snapshot.";
    m_snapshot->clearSyncFolders();
    m_savedSyncFolders.clear();
    m_syncFolders.clear();
    if (m_rootFolder)
        addSyncFolder(m_rootFolder);
}

// ---- Polling and change feeds -------------------------------------------

void RemoteChangeDetector::pollSyncFolders()
{
    VOVERI_LOG_DEBUG(g_log) << "Polling sync folders.";
    try {
        // Holds its own pointers, so the round can go on when an event handled by pollFolder()
        // removes entries from the table. pollFolder() looks each id up again and passes over a
        // folder that has gone meanwhile.
        std::list<Folder::ptr> pollSet;
        for (std::pair<const std::string, SyncFolder>& entry : m_syncFolders) {
            if (m_state.load() < Starting)
                return;
            if (entry.second.needsScan)
                continue;
            const Folder::ptr& folder = entry.second.folder;
            const std::string token = folder->getSyncUri();
            if (token.empty()) {
                VOVERI_LOG_DEBUG(g_log) << "Need to scan folder {" << folder->getId()
                                        << "} with empty token. Not polling.";
                // Without a token there is no position to read the feed from, so the folder is
                // left to the scan that follows in runCycle().
                entry.second.needsScan = true;
                continue;
            }
            VOVERI_LOG_DEBUG(g_log) << "Adding folder {" << folder->getId() << "} to poll set, with token {"
                                    << token << "}.";
            pollSet.push_back(folder);
        }
        if (pollSet.empty()) {
            VOVERI_LOG_DEBUG(g_log) << "No folders to poll!";
            return;
        }
        if (m_state.load() < Starting || !m_selector)
            return;
        const std::list<Folder::ptr> changed = m_selector->select(pollSet);
        for (const Folder::ptr& folder : changed) {
            if (quitting()) {
                VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
                return;
            }
            pollFolder(folder);
        }
        // Reached only when the selector answered and the changed folders were gone through. A
        // round with nothing to poll returns earlier and says nothing about the connection.
        setConnected(true);
    } catch (const UnauthorizedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException!";
        post(NotificationType::ACCOUNT_ERROR_PERM, 1, "Invalid credential in remote change detector");
    } catch (const AccessDeniedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught Access Denied Exception!";
        post(NotificationType::ACCOUNT_ERROR_PERM, 1, "Access denied in remote change detector");
    } catch (const ProtocolException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught ProtocolException!";
        // The feed positions are given up after this error and the one for internal server errors
        // below, and everything is walked again from the root. The other handlers leave the table
        // alone, so the next cycle polls with the same tokens.
        clearSyncFolders();
    } catch (const IncompatibleServerVersionException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught IncompatibleServerVersionException!";
    } catch (const InternalServerErrorException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught InternalServerErrorException!";
        clearSyncFolders();
    } catch (const Voveri::OperationAbortedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException.";
    } catch (const Connection::HttpConnectionException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught HttpConnectionException\n" << boost::diagnostic_information(e);
        // Of all the failures here only this one reports the connection as lost; the next round
        // that gets through reports it as back.
        setConnected(false);
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "Unexpected exception!\n" << boost::current_exception_diagnostic_information();
    }
}

void RemoteChangeDetector::pollFolder(const Folder::ptr& folder)
{
    const std::string id = folder->getId();
    VOVERI_LOG_DEBUG(g_log) << "Polling folder {" << id << "}.";
    if (quitting()) {
        VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
        return;
    }
    if (m_syncFolders.find(id) == m_syncFolders.end()) {
        VOVERI_LOG_DEBUG(g_log) << "Sync folder {" << id << "} has been deleted, not polling.";
        return;
    }
    try {
        const Delta page = folder->getDelta();
        for (const Event& event : page.getEvents())
            onDeltaEvent(folder, event);
    } catch (const Voveri::OperationAbortedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException while getting delta.";
    } catch (const Voveri::Exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while fetching delta for folder "
                                << folder->getUri().toString() << "!" << boost::diagnostic_information(e);
        // Looked up again by id, since an event handled before the failure may have removed the
        // folder. The mark makes up for a page that was read only in part: the scan reports the
        // folder's content whatever events were missed.
        std::map<std::string, SyncFolder>::iterator it = m_syncFolders.find(id);
        if (it != m_syncFolders.end())
            it->second.needsScan = true;
    }
}

// Brings the table in line with the event before passing it on, so the slots run with a table that
// already reflects it. A deleted folder loses its entry, a changed folder that is a sync folder
// gains one, and plain files touch only the signal.
void RemoteChangeDetector::onDeltaEvent(const Folder::ptr& folder, const Event& event)
{
    VOVERI_LOG_DEBUG(g_log) << "Got event " << event << "for folder " << folder->getUri().toString() << ".";
    if (quitting()) {
        VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
        return;
    }
    if (!event.item)
        return;
    // An item without an address cannot be fetched and is passed on as it came, as is one that
    // already has a non-zero version value.
    if (event.item->getMver() == 0 && !event.item->getUri().empty())
        event.item->refresh();
    if (event.item->isFolder()) {
        Folder::ptr changedFolder = boost::dynamic_pointer_cast<Folder>(event.item);
        if (event.type == Event::ItemDeleted)
            removeSyncFolder(event.item->getId());
        else if (event.type == Event::ItemChanged && changedFolder && changedFolder->isSyncFolder())
            addSyncFolder(changedFolder);
    }
    emitEvent(event.type, event.item, folder->getId());
}

void RemoteChangeDetector::emitEvent(int type, const ItemPtr& item, const std::string& folderUuid)
{
    // The id is recorded before the signal is raised, because a slot may call acknowledge() while
    // it runs. Inserted afterwards, an id acknowledged that way would stay in the set and hold
    // back saveSyncFolders() for good.
    const uint32_t id = m_nextEventId++;
    m_unacknowledged.insert(id);
    VOVERI_LOG_INFO(g_log) << "Event " << id << " for item {" << (item ? item->getId() : std::string())
                           << "} created.";
    try {
        m_eventSignal(RemoteEvent(type, item, id, folderUuid));
    } catch (const RootVolumeIsGoneException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught RootVolumeIsgone exception from event callback!"
                                << boost::diagnostic_information(e);
        // The slots act on the local sync folder, and this exception says that its volume is gone.
        // It is handed to the monitor here and not passed on, so the walk or poll that raised the
        // event does not see it.
        RootVolumeMonitor::onRootVolumeGone(NULL);
    } catch (const Voveri::Exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception from event callback!"
                                << boost::diagnostic_information(e);
    }
}

// Posts only changes, except that the first report always goes out: m_connected starts as false,
// and a first result of false would otherwise look like no change. Results true, true, false give
// two notifications, 1 and then 0.
void RemoteChangeDetector::setConnected(bool connected)
{
    if (!m_firstReport && connected == m_connected)
        return;
    m_firstReport = false;
    m_connected = connected;
    post(NotificationType::NETWORK_CONNECTION, connected ? 1 : 0, std::string());
}

// ---- Server scan ---------------------------------------------------------

void RemoteChangeDetector::scan()
{
    VOVERI_LOG_DEBUG(g_log) << "Scanning sync folders.";
    bool rootFailed = false;
    bool counted = false;
    bool complete = false;

    if (!m_rootFolder) {
        try {
            VOVERI_LOG_INFO(g_log) << "No root folder. Refreshing Tarvik Resource.";
            if (m_tarvikResource) {
                m_tarvikResource->refresh();
                m_selector = m_tarvikResource->getSelector(Connection::HttpConnectionPoolPtr());
                m_rootFolder = m_tarvikResource->getRootFolder();
                if (m_rootFolder)
                    addSyncFolder(m_rootFolder);
            }
        } catch (const UnauthorizedException&) {
            VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while fetching root folder!";
            post(NotificationType::ACCOUNT_ERROR_PERM, 1, std::string());
        } catch (const Voveri::OperationAbortedException&) {
            VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException while fetching root.";
            return;
        } catch (const ServerStackOverflowException&) {
            VOVERI_LOG_ERROR(g_log) << "Caught ServerStackOverflowException while fetching the root folder!";
            post(NotificationType::SERVER_ERROR_PERM, 12, std::string());
            return;
        } catch (...) {
            VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while fetching root folder!\n"
                                    << boost::current_exception_diagnostic_information();
        }
        if (!m_rootFolder) {
            VOVERI_LOG_ERROR(g_log) << "Unable to get root folder, Needs to refresh Tarvik Resource.";
            rootFailed = true;
        }
    }

    // By key, so that entries added and removed by the walks leave the
    // position valid: an entry added behind the current key is visited too.
    bool ended = false;
    for (std::map<std::string, SyncFolder>::iterator it = m_syncFolders.begin(); it != m_syncFolders.end();) {
        const std::string key = it->first;
        if (quitting()) {
            VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
            ended = true;
            break;
        }
        if (it->second.needsScan) {
            // Raised at the first folder that needs a walk and lowered once after the loop, so a
            // scan with nothing to do does not show up as an operation.
            if (!counted && m_metadataOperation) {
                m_metadataOperation->adjustCount(true);
                counted = true;
            }
            const Folder::ptr folder = it->second.folder;
            m_walkSeen.clear();
            m_walkVanished.clear();
            m_walkFollowed.clear();
            m_walkIncomplete = false;
            bool walked = false;
            try {
                scanFolder(folder);
                walked = !m_walkIncomplete;
                if (m_walkIncomplete) {
                    // A folder was left out: its content is not known, nor
                    // whether a child that vanished elsewhere moved into it.
                    // The sync folders of this walk are walked again (the
                    // unreadable folder once it is due), not polled.
                    for (const std::string& id : m_walkFollowed) {
                        std::map<std::string, SyncFolder>::iterator entry = m_syncFolders.find(id);
                        if (entry != m_syncFolders.end())
                            entry->second.needsScan = true;
                    }
                }
            } catch (const NotFoundException&) {
                VOVERI_LOG_ERROR(g_log) << "Caught NotFoundException while scanning folder " << key << ".";
                if (m_rootFolder && folder->getId() == m_rootFolder->getId()) {
                    VOVERI_LOG_WARN(g_log) << "Got 404 for Root Folder, Need to refresh tarvik resources.";
                    // Only noted here and acted on after the loop, so the remaining folders still
                    // get their turn before the table is emptied.
                    rootFailed = true;
                }
            } catch (const UnauthorizedException&) {
                VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while scanning folder!";
                post(NotificationType::ACCOUNT_ERROR_PERM, 1, std::string());
            } catch (const Voveri::OperationAbortedException&) {
                VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException while scanning folder.";
                ended = true;
            } catch (const ServerStackOverflowException&) {
                VOVERI_LOG_ERROR(g_log) << "Caught ServerStackOverflowException while scanning";
                post(NotificationType::SERVER_ERROR_PERM, 12, std::string());
                ended = true;
            } catch (...) {
                VOVERI_LOG_ERROR(g_log) << "Caught exception while scanning folder!"
                                        << boost::current_exception_diagnostic_information();
            }
            // A walk that failed part of the way has not read where the
            // vanished children may have moved: its folders are walked again.
            reportVanished(walked);
            if (ended)
                break;
        }
        it = m_syncFolders.upper_bound(key);
    }

    if (!ended) {
        if (quitting()) {
            VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
        } else {
            if (rootFailed) {
                // Forgets the table, its rows and the root together. With no root folder the next
                // scan() refreshes the resource and builds the table again from the root down.
                m_snapshot->clearSyncFolders();
                m_savedSyncFolders.clear();
                m_syncFolders.clear();
                m_rootFolder.reset();
            }
            complete = true;
        }
    }
    if (counted)
        m_metadataOperation->adjustCount(false);
    if (complete)
        VOVERI_LOG_DEBUG(g_log) << "Scan complete.";
}

// True only while a recorded failure is not yet due. An entry whose time has come gives false but
// stays in the map, so its failure count lives on and another failure makes the pause longer.
bool RemoteChangeDetector::listingWaits(const std::string& folderId)
{
    std::map<std::string, UnreadableFolder>::const_iterator it = m_unreadable.find(folderId);
    return it != m_unreadable.end() && boost::posix_time::microsec_clock::universal_time() < it->second.retryAt;
}

// Keeps a child that is listed but unreadable from being taken for deleted: it counts as seen and
// leaves the caller's list of missing children. Must be called from inside a catch block, as
// listingFailed() logs the current exception.
void RemoteChangeDetector::unreadableChild(const ItemPtr& child, std::map<std::string, bool>& known)
{
    m_walkSeen.insert(child->getId());
    known.erase(child->getId());
    m_walkIncomplete = true;
    listingFailed(child);
}

void RemoteChangeDetector::listingFailed(const ItemPtr& item)
{
    const std::string id = item->getId();
    UnreadableFolder& entry = m_unreadable[id];
    ++entry.failures;
    // At least 1, because a setting of 0 would give a pause of 0 however often it is doubled, and
    // the item would be read again in every cycle.
    const unsigned base = std::max(1u, g_unreadableRetry->val());
    unsigned long long pause = base;
    // With the default of 30 the pauses are 30, 60, 120, 240 and 480 seconds. The sixth failure
    // doubles to 960 and is cut to the limit of 600 below. The loop stops once the limit is
    // reached, so a large failure count cannot overflow the value.
    for (unsigned i = 1; i < entry.failures && pause < 20ull * base; ++i)
        pause *= 2;
    pause = std::min<unsigned long long>(pause, 20ull * base);
    entry.retryAt = boost::posix_time::microsec_clock::universal_time() +
                    boost::posix_time::seconds(static_cast<long>(pause));
    VOVERI_LOG_ERROR(g_log) << "Could not read item {" << id << "} from the server ("
                            << boost::current_exception_diagnostic_information() << "); the other folders go on, "
                            << "it is read again in " << pause << " seconds.";
    // Later failures only lengthen the pause. The path worked out for the first one stays in the
    // entry, where listingRead() takes it from.
    if (entry.failures > 1)
        return;
    // Reported once, for the local item when the snapshot knows it.
    if (item->isFolder())
        entry.path = m_snapshot->getDirectoryPathByUuid(id);
    else
        m_snapshot->getFileInfoByUuid(id, entry.path);
    // Removes trailing slashes, so "/a/b/" becomes "/a/b", while a lone "/" is kept.
    while (entry.path.size() > 1 && entry.path[entry.path.size() - 1] == '/')
        entry.path.erase(entry.path.size() - 1);
    if (entry.path.empty()) {
        // Not known here (its name may be one this computer refuses): named
        // by a quoted, cut form of its server name with its id.
        std::string shown;
        for (unsigned char c : item->getName())
            shown += (c < 0x20 || c == 0x7f || c == '/' || c == '"') ? '_' : static_cast<char>(c);
        if (shown.size() > 64) {
            size_t cut = 64;
            // Steps back while the first byte to be cut off is a UTF-8 continuation byte, so no
            // character is split. For a three-byte character at positions 63 to 65, byte 64 is a
            // continuation byte, the cut moves to 63 and the whole character is dropped.
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
                --cut;
            shown = shown.substr(0, cut) + "...";
        }
        entry.path = "\"" + shown + "\" {" + id + "}";
    }
    NotificationCenter::getInstance()->post(
        Notification(NotificationType::FILE_DOWNLOADED, kServerError, entry.path, std::string()));
}

// Counterpart of listingFailed(): removes the record, which also resets the pause, and posts a
// no-error notification under the same path as the error. Does nothing for an id without a
// recorded failure, the usual case.
void RemoteChangeDetector::listingRead(const std::string& folderId)
{
    std::map<std::string, UnreadableFolder>::iterator it = m_unreadable.find(folderId);
    if (it == m_unreadable.end())
        return;
    VOVERI_LOG_INFO(g_log) << "Folder {" << folderId << "} could be read again.";
    const std::string path = it->second.path;
    m_unreadable.erase(it);
    NotificationCenter::getInstance()->post(
        Notification(NotificationType::FILE_DOWNLOADED, kNoError, path, std::string()));
}

// Wraps walkFolder(), which calls back here for each child folder, so an unreadable folder costs
// only its own subtree. Parsing, value and protocol errors end here and make the walk incomplete;
// other exceptions pass on to the walk of the parent or to scan().
void RemoteChangeDetector::scanFolder(const Folder::ptr& folder)
{
    // A folder the engine could not read is left out of the walk for a while
    // (its error was reported); the walk goes on with the others.
    const std::string id = folder->getId();
    if (listingWaits(id)) {
        VOVERI_LOG_DEBUG(g_log) << "Leaving out folder {" << id << "}, which could not be read; not yet due.";
        m_walkSeen.insert(id);
        m_walkIncomplete = true;
        return;
    }
    try {
        walkFolder(folder);
    } catch (const XmlParsingException&) {
        // walkFolder() may fail before it has recorded the id itself. Without this, a folder that
        // moved here from another folder of the walk would be reported as deleted from its old
        // place.
        m_walkSeen.insert(id);
        m_walkIncomplete = true;
        listingFailed(folder);
        return;
    } catch (const InvalidValueException&) {
        m_walkSeen.insert(id);
        m_walkIncomplete = true;
        listingFailed(folder);
        return;
    } catch (const ProtocolException&) {
        m_walkSeen.insert(id);
        m_walkIncomplete = true;
        listingFailed(folder);
        return;
    }
    // A walk cut short by a stop also returns normally, but it does not prove that the listing can
    // be read to its end.
    if (!quitting())
        listingRead(id);
}

// Reports the folder, then its children, going down through scanFolder(). The folder comes first
// so that a slot hears of a parent before its content. Children the snapshot has but the listing
// lacks are only collected in m_walkVanished; reportVanished() decides about them after the whole
// walk.
void RemoteChangeDetector::walkFolder(const Folder::ptr& folder)
{
    VOVERI_LOG_DEBUG(g_log) << "Entering folder {" << folder->getId() << "}.";
    folder->refresh();
    const std::string id = folder->getId();
    const bool isSync = folder->isSyncFolder();
    m_walkSeen.insert(id);
    if (isSync) {
        VOVERI_LOG_DEBUG(g_log) << "Found sync folder {" << id << "}.";
        SyncFolder& entry = addSyncFolder(folder);
        // A nested sync folder that is not marked is followed through its own feed, so its subtree
        // is neither reported nor walked here.
        if (!entry.needsScan) {
            VOVERI_LOG_DEBUG(g_log) << "Skipped sync folder {" << id << "} because it doesn't need to be scanned.";
            return;
        }
        // Drops the old token, so that a non-empty one after the loop can only have been set
        // during this walk.
        folder->setSyncUri(std::string());
    }
    emitEvent(Event::ItemChanged, folder, std::string());

    // Children the snapshot holds for this folder, with true for a folder and false for a file, as
    // reportVanished() reads it. Taken before any child is reported, and each child that is
    // accounted for is erased; what remains is missing from the server.
    std::map<std::string, bool> known = m_snapshot->getChildren(id);
    const FolderIterator last = folder->end();
    for (FolderIterator it = folder->begin(); it != last; ++it) {
        if (quitting()) {
            VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
            break;
        }
        const ItemPtr child = *it;
        if (!child)
            continue;
        VOVERI_LOG_DEBUG(g_log) << "Processing child item " << child->getId() << ".";
        if (listingWaits(child->getId())) {
            // Could not be read before and not yet due: left out (and not
            // taken for vanished).
            m_walkSeen.insert(child->getId());
            known.erase(child->getId());
            m_walkIncomplete = true;
            continue;
        }
        try {
            child->refresh();
            if (child->isFolder()) {
                Folder::ptr childFolder = boost::dynamic_pointer_cast<Folder>(child);
                if (childFolder)
                    scanFolder(childFolder);
            } else {
                emitEvent(Event::ItemChanged, child, std::string());
                m_walkSeen.insert(child->getId());
            }
            known.erase(child->getId());
        } catch (const NotFoundException&) {
            // The child stays in the known list on purpose: it was listed but is gone by the time
            // it is fetched, so it is treated like any other vanished item.
            VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while processing child item!";
        } catch (const Voveri::OperationAbortedException&) {
            // Returns before the known list is merged into m_walkVanished. The children not
            // reached yet are still in it and would otherwise count as missing.
            VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException while processing child item.";
            return;
        } catch (const XmlParsingException&) {
            unreadableChild(child, known);
        } catch (const InvalidValueException&) {
            unreadableChild(child, known);
        } catch (const ProtocolException&) {
            unreadableChild(child, known);
        }
    }
    // A walk cut short by a stop reports no deletions and keeps the folder
    // marked: its listing was not read to the end.
    if (quitting()) {
        VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
        return;
    }

    // What the snapshot holds here and the listing lacks may have moved to
    // a folder this walk lists later: it is reported once the walk is read.
    m_walkVanished.insert(known.begin(), known.end());

    if (isSync && !folder->getSyncUri().empty()) {
        std::map<std::string, SyncFolder>::iterator entry = m_syncFolders.find(id);
        if (entry != m_syncFolders.end()) {
            // Ends the marking, so the next cycle polls the folder instead of walking it. The id
            // goes into m_walkFollowed because this may have to be undone: scan() and
            // reportVanished() mark these folders again when the walk as a whole turns out
            // incomplete.
            entry->second.needsScan = false;
            m_walkFollowed.insert(id);
        }
    }
}

// Turns what is left of the missing children into deletions, once per walk and also after a failed
// one, since it resets the walk's sets. Example: folder A no longer lists X and B, walked later,
// does. X is then in both m_walkVanished and m_walkSeen and is passed over; had B not listed it, X
// would be reported as deleted.
void RemoteChangeDetector::reportVanished(bool walked)
{
    std::map<std::string, bool> vanished;
    vanished.swap(m_walkVanished);
    for (const std::pair<const std::string, bool>& gone : vanished) {
        // Listed in another folder of this walk: moved there, and its
        // ItemChanged has placed it; a removal now would delete it.
        if (m_walkSeen.count(gone.first))
            continue;
        if (!walked || quitting()) {
            if (walked)
                VOVERI_LOG_DEBUG(g_log) << "Quit event was set.";
            // The removals not reported are found again by the next walk,
            // which the snapshot rows still name.
            for (const std::string& id : m_walkFollowed) {
                std::map<std::string, SyncFolder>::iterator entry = m_syncFolders.find(id);
                if (entry != m_syncFolders.end())
                    entry->second.needsScan = true;
            }
            break;
        }
        ItemPtr placeholder;
        if (gone.second)
            placeholder.reset(new Folder(Voveri::URI(), m_pool));
        else
            placeholder.reset(new File(Voveri::URI(), m_pool));
        placeholder->setId(gone.first);
        // The entry and its row go before the event is raised, the same order as in
        // onDeltaEvent(), so a deleted sync folder is not polled or loaded again.
        if (gone.second)
            removeSyncFolder(gone.first);
        emitEvent(Event::ItemDeleted, placeholder, std::string());
    }
    m_walkSeen.clear();
    m_walkFollowed.clear();
}

}  // namespace Sync
