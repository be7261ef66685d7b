#pragma once
// The last link of the local chain before the local synchronizer.
//
// Every item event waits "tarvik.movequiescetime" milliseconds before it is
// passed on, so that:
//  - a newer event for the same (exact path, kind) replaces an older one;
//  - a move is split into its removal and its change, which stay linked and
//    are sent again as one ItemMoved, even when the change at the destination
//    is reported once more before the move is due;
//  - a lone removal whose item still exists elsewhere in the sync folder
//    (found through the bookmark data stored in the snapshot) becomes a move;
//  - what is queued inside a folder before the folder's move (changes, and
//    moves that end inside it) follows the folder to its new place and goes
//    out after the folder's move; a removal or move that arrives while the
//    folder's move is queued, from a path inside the folder's old place (the
//    scanner reports a moved folder's old contents after the folder), is
//    taken from the matching path in the new place, where the server's item
//    will be by then.
// handleEvent queues on the thread that delivers the scanner's events; a fiber
// of the filter's own on the IOManager sends the due events on, in arrival
// order. A stop event is passed on only after that fiber has ended, so the
// synchronizer sees it after every event the filter sent. Each start event
// begins a fresh run: what an earlier run left queued is dropped.

#include <atomic>
#include <deque>
#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"
#include "daemon/local/event_source.h"
#include "daemon/local/snapshot_source.h"
#include "voveri/fibersync.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class FiberEvent;
class Snapshot;

class MoveFilter : public EventFilter, public boost::enable_shared_from_this<MoveFilter> {
public:
    typedef boost::shared_ptr<MoveFilter> ptr;
    /// Turns stored bookmark data into the item's current absolute path;
    /// empty when it cannot be resolved or the item is gone.
    typedef boost::function<std::string(const std::string& linkBuffer)> LinkResolver;

    /// The key of a pending event: exact bytes of the path, then the kind.
    /// An empty path means "no link".
    struct TypedPath {
        std::string path;
        LocalEvent::ItemType kind;

        TypedPath() : kind(LocalEvent::None) {}
        TypedPath(const std::string& p, LocalEvent::ItemType k) : path(p), kind(k) {}
        bool empty() const { return path.empty(); }
        bool operator<(const TypedPath& other) const
        {
            int c = path.compare(other.path);
            return c < 0 || (c == 0 && kind < other.kind);
        }
        bool operator==(const TypedPath& other) const
        {
            return kind == other.kind && path == other.path;
        }
        struct Hash {
            size_t operator()(const TypedPath& t) const
            {
                return std::hash<std::string>()(t.path) * 31u + static_cast<size_t>(t.kind);
            }
        };
    };

    struct PendingEvent {
        PendingEvent(const LocalEvent& e, unsigned long long t)
            : time(t), event(e), invalid(false)
        {
        }
        unsigned long long time;  // due, in monotonic microseconds
        LocalEvent event;
        TypedPath link;
        bool invalid;
    };
    typedef boost::shared_ptr<PendingEvent> PendingEventPtr;

    /// Made through a shared pointer (the run fiber keeps the filter alive).
    MoveFilter(boost::shared_ptr<Voveri::IOManager> ioManager, LocalSnapshotSource::ptr snapshot,
               const fs::Path& root, LinkResolver resolver = LinkResolver());
    MoveFilter(boost::shared_ptr<Voveri::IOManager> ioManager,
               boost::shared_ptr<Snapshot> snapshot, const fs::Path& root);
    ~MoveFilter();

    void handleEvent(const LocalEvent& event) override;
    /// Waits while `limit` or more events are queued and not yet sent on.
    void waitForRoom(size_t limit, const std::atomic<bool>& keepWaiting) override;

private:
    struct Run;

    void run(boost::shared_ptr<Run> run);
    /// Takes one pending event and sends it when due; true when the run ends.
    bool runOnce(Run& run);
    std::vector<PendingEventPtr> expandEvent(const LocalEvent& event, unsigned long long due);
    void addPendingEvent(const PendingEventPtr& pe);
    std::vector<PendingEventPtr> splitMoveEvent(const LocalEvent& removal,
                                                const LocalEvent& change,
                                                unsigned long long due);
    /// Moves pending changes below `from` to the same place below `to`,
    /// queued after the folder's move.
    void carryIntoMovedFolder(const std::string& from, const std::string& to, unsigned long long due);
    /// The path that `path` will have once the queued folder moves are sent:
    /// the innermost queued move of a folder that holds it applied.
    std::string followQueuedFolderMove(const std::string& path);
    /// True while the move of folder `from` to `to` is still queued.
    bool folderMoveQueued(const std::string& from, const std::string& to) const;
    TypedPath unlinkPendingEvent(const PendingEventPtr& pe);
    LocalEvent convertRemoveToMove(const LocalEvent& event);
    std::string resolveLinkBuffer(const std::string& path);
    std::string getFolderLinkBuffer(const std::string& path);
    std::string getFileLinkBuffer(const std::string& path);
    /// Settles a due pending event (the lock held): what to send, or Empty.
    LocalEvent takeDueLocked(const PendingEventPtr& pe);
    void sendSafely(const LocalEvent& event);

    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    LocalSnapshotSource::ptr m_snapshot;
    fs::Path m_root;
    LinkResolver m_resolver;
    bool m_started;
    // Only ever looked up by exact key, never walked in order.
    typedef std::unordered_map<TypedPath, PendingEventPtr, TypedPath::Hash> PendingMap;
    PendingMap m_pending;
    Voveri::FiberMutex m_mutex;
    boost::shared_ptr<Run> m_run;  // the quit and stopped events of the current run
    std::deque<PendingEventPtr> m_queue;
    // Source -> destination of the folder moves queued; an entry whose move
    // went out or fell apart is dropped when it is next looked at.
    std::unordered_map<std::string, std::string> m_folderMoves;
    Voveri::FiberCondition m_queueCondition;
    // The queue's length, for waitForRoom without the lock; the room event
    // is set when the queue has shrunk to half the limit a waiter gave.
    std::atomic<size_t> m_queued{0};
    std::atomic<size_t> m_roomAt{0};
    boost::scoped_ptr<FiberEvent> m_room;
};

}  // namespace Sync
