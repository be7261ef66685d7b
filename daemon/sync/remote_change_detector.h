#pragma once
// The engine's source of server-side changes.
//
// The detector keeps a table of the sync folders (server folders with a change
// feed of their own). On a thread of its own it asks the server, with one
// syncrefset request per cycle, which of them changed, reads one page of the
// change feed of each, walks the folders that have no usable feed position, and
// emits every change as a numbered RemoteEvent through a signal. The listener
// (the remote synchronizer) applies each event and acknowledges it. Feed
// positions reach the snapshot only at moments when every emitted event has
// been acknowledged, so after a crash the feeds are read again from positions
// whose changes were all applied.
#include <stdint.h>

#include <atomic>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "daemon/http/connection_pool.h"
#include "daemon/rest/delta.h"
#include "daemon/rest/folder.h"

namespace Sync {

class MetadataOperation;
class Snapshot;
class Selector;
class TarvikResource;

/// One server change: the feed event (type and item), its number for the
/// acknowledgement, and the sync folder whose feed reported it (empty for
/// changes found by a server scan).
struct RemoteEvent : public Event {
    RemoteEvent() : id(0) {}
    RemoteEvent(int type_, const ItemPtr& item_, uint32_t id_, const std::string& folderUuid_)
        : Event(type_, item_), id(id_), folderUuid(folderUuid_)
    {
    }
    uint32_t id;
    std::string folderUuid;
};

/// "(7, {F}, (ItemChanged, X))".
std::ostream& operator<<(std::ostream& out, const RemoteEvent& event);

class IRemoteChangeDetector {
public:
    typedef boost::signals2::signal<void(RemoteEvent)> EventSignal;

    virtual ~IRemoteChangeDetector() {}
    /// Connects `slot` after the slots already connected.
    virtual boost::signals2::connection connect(const EventSignal::slot_type& slot) = 0;
    /// From any thread; an id that is not outstanding is ignored.
    virtual void acknowledge(const RemoteEvent& event) = 0;
    /// The initial synchronisation, on the caller's fiber; events are
    /// delivered before it returns. False when the detector is not stopped.
    virtual bool start(const boost::shared_ptr<TarvikResource>& resource,
                       const boost::shared_ptr<MetadataOperation>& metadataOperation) = 0;
    /// Starts the poll thread (only after a start, once).
    virtual void run() = 0;
    /// Stops the poll thread, waiting for it at most a minute.
    virtual void stop() = 0;
    /// From any thread: the sync folders are walked again at the next cycle
    /// (a folder holds what no feed entry will report).
    virtual void rescan() {}
};

class RemoteChangeDetector : public IRemoteChangeDetector,
                             public boost::enable_shared_from_this<RemoteChangeDetector> {
public:
    /// Ordered by value: checks like "at least Starting" compare numbers.
    enum State { Stopped = 0, Stopping = 1, Starting = 2, Started = 3, Running = 4 };

    /// A set guarded by a mutex of its own, every operation under it.
    template <class T, class Mutex>
    class Set {
    public:
        void insert(const T& value)
        {
            typename Mutex::scoped_lock lock(m_mutex);
            m_set.insert(value);
        }
        void erase(const T& value)
        {
            typename Mutex::scoped_lock lock(m_mutex);
            m_set.erase(value);
        }
        bool empty() const
        {
            typename Mutex::scoped_lock lock(m_mutex);
            return m_set.empty();
        }
        size_t size() const
        {
            typename Mutex::scoped_lock lock(m_mutex);
            return m_set.size();
        }

    private:
        std::set<T> m_set;
        mutable Mutex m_mutex;
    };

    /// One entry of the sync-folder table.
    struct SyncFolder {
        SyncFolder() : needsScan(true) {}
        SyncFolder(bool needsScan_, const Folder::ptr& folder_) : needsScan(needsScan_), folder(folder_) {}
        /// Walk the folder by a server scan before polling it; while set, its
        /// token is saved empty.
        bool needsScan;
        /// The server folder; its change-feed URI is the token.
        Folder::ptr folder;
    };

    RemoteChangeDetector(const boost::shared_ptr<Snapshot>& snapshot,
                         const Connection::HttpConnectionPoolPtr& pool);
    ~RemoteChangeDetector() override;

    boost::signals2::connection connect(const EventSignal::slot_type& slot) override;
    void acknowledge(const RemoteEvent& event) override;
    bool start(const boost::shared_ptr<TarvikResource>& resource,
               const boost::shared_ptr<MetadataOperation>& metadataOperation) override;
    void run() override;
    void stop() override;
    void rescan() override { m_rescan.store(true); }

    State getState() const { return static_cast<State>(m_state.load()); }

protected:
    // One poll cycle: the syncrefset poll and the feeds, then the scan, then
    // the tokens when everything emitted was acknowledged. Run by the poll
    // thread; protected so that a test can drive single cycles.
    void runCycle();
    const std::map<std::string, SyncFolder>& syncFolders() const { return m_syncFolders; }
    size_t unacknowledgedCount() const { return m_unacknowledged.size(); }

private:
    void runLoop();

    // The sync-folder table and its snapshot rows.
    bool loadSyncFolders();
    SyncFolder& addSyncFolder(const Folder::ptr& folder);
    void removeSyncFolder(const std::string& folderId);
    void saveSyncFolders();
    void clearSyncFolders();

    // Polling and change feeds.
    void pollSyncFolders();
    void pollFolder(const Folder::ptr& folder);
    void onDeltaEvent(const Folder::ptr& folder, const Event& event);
    void emitEvent(int type, const ItemPtr& item, const std::string& folderUuid);
    void setConnected(bool connected);

    // Server scan.
    void scan();
    void scanFolder(const Folder::ptr& folder);
    void walkFolder(const Folder::ptr& folder);
    void reportVanished(bool walked);
    // Folders whose document or listing the engine could not read.
    bool listingWaits(const std::string& folderId);
    void listingFailed(const ItemPtr& item);
    void unreadableChild(const ItemPtr& child, std::map<std::string, bool>& known);
    void listingRead(const std::string& folderId);

    bool quitting() const { return m_state.load() <= Stopping; }

    boost::shared_ptr<Snapshot> m_snapshot;
    Connection::HttpConnectionPoolPtr m_pool;
    boost::shared_ptr<TarvikResource> m_tarvikResource;
    boost::shared_ptr<MetadataOperation> m_metadataOperation;
    EventSignal m_eventSignal;
    boost::thread m_thread;
    uint32_t m_nextEventId;
    Set<unsigned int, boost::mutex> m_unacknowledged;
    boost::shared_ptr<Selector> m_selector;
    Folder::ptr m_rootFolder;
    std::map<std::string, SyncFolder> m_syncFolders;
    /// What each sync folder's row holds as last saved (URI, feed position),
    /// so that a cycle with nothing new writes nothing.
    std::map<std::string, std::pair<std::string, std::string> > m_savedSyncFolders;
    /// During the walk of one sync folder from the table: the ids of every
    /// folder and file the walk listed, the children the snapshot knew and a
    /// listing lacked (id -> is a folder), and the sync folders the walk left
    /// followed. The vanished children are reported once the whole walk is
    /// read, except those listed elsewhere in it (moved there).
    std::set<std::string> m_walkSeen;
    std::map<std::string, bool> m_walkVanished;
    std::set<std::string> m_walkFollowed;
    /// Set when the walk left out a folder it could not read: such a walk
    /// reports no removals (a child may have moved into that folder).
    bool m_walkIncomplete = false;
    /// An item whose document (or a folder's listing) could not be read: it is tried
    /// again only after a growing pause, its error was reported once (for
    /// `path`), and it is cleared when the folder is read again.
    struct UnreadableFolder {
        unsigned failures = 0;
        boost::posix_time::ptime retryAt;
        std::string path;
    };
    std::map<std::string, UnreadableFolder> m_unreadable;
    bool m_connected;
    bool m_firstReport;
    std::atomic<int> m_state;
    /// Set by rescan, taken by the next cycle.
    std::atomic<bool> m_rescan{false};
};

}  // namespace Sync
