#pragma once
// The second link of the local chain: keeps an in-memory mirror of the sync
// folder, filled from the snapshot and kept in step with the events that pass
// through. A rescan request (an event with the rescan flag) reads the folder
// from disk, compares it with the mirror in one merge walk and sends an
// ItemChanged or ItemRemoved for every difference, parents before their
// contents (renames of spelling first, then removals, then changes); the
// request itself is not passed on. Moves across the border of
// the sync folder become a removal, or additions of everything moved in.
//
// The mirror is rooted at the file system's root: the root node has an empty
// name, its child is "/", and nodes go on component by component. Children
// are ordered by path identity (NFC, full case folding, code-point order), so
// names that differ only in case or normal form are one child. A rescan that
// finds such a child spelt differently on disk reports it as moved from the
// mirror's spelling to the disk's (on this system that is a real rename),
// and the mirror then takes the disk's.
//
// The engine writes to the folder too (downloads, its own renames and
// removals), and the polling watcher reports none of that: a file the engine
// placed and the user removed before the next rescan would never have been in
// the mirror. So every rescan also takes the snapshot's rows the mirror lacks
// and the disk does not have (checked again under the snapshot's lock, which
// the engine holds while it writes an item and its row): they are put into
// the mirror before the comparison, which then reports them as removed (or,
// when the disk has the name in another spelling, as moved to it). A row
// reported removed so is not reported again while it stays.
//
// File times are compared to the nanosecond, so a rewrite within the same
// second is still reported; a time loaded from the snapshot has whole
// seconds only, and is compared in seconds.
//
// Runs entirely on the thread or fiber that delivers the watcher's events;
// `stop` (from any thread) only clears the running flag, which scans read
// between entries.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"
#include "daemon/local/event_source.h"
#include "daemon/local/snapshot_source.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class Snapshot;

/// One file or folder of the mirror.
class Node : boost::noncopyable {
public:
    typedef boost::shared_ptr<Node> ptr;

    /// `nsec` is the sub-second part of the time, `size` the file's size;
    /// negative when unknown.
    Node(const std::string& name, bool isFolder, long long mtime, long nsec = -1,
         long long size = -1);

    /// Orders children by the identity form of their names.
    struct KeyLess {
        typedef void is_transparent;
        bool operator()(const ptr& a, const ptr& b) const { return a->key() < b->key(); }
        bool operator()(const ptr& a, const std::string& b) const { return a->key() < b; }
        bool operator()(const std::string& a, const ptr& b) const { return a < b->key(); }
    };
    typedef std::set<ptr, KeyLess> Children;

    const std::string& name() const { return m_name; }
    /// The identity form of the name (NFC, case-folded).
    const std::string& key() const { return m_key ? *m_key : m_name; }
    /// Renames the node; only while it is not in a parent's children.
    void setName(const std::string& name);
    /// Makes the node a second spelling of a name its folder holds under
    /// another spelling too (letter case, Unicode form): it gets an identity
    /// of its own, so that both stay in the mirror; only while it is not in
    /// a parent's children.
    void setSecondSpelling();

    /// The folder that last took the node in. A rescan's fresh tree shares
    /// the mirror's unchanged files, so for a while such a file is a child
    /// of two folders and names the fresh one.
    Node* parent() const { return m_parent; }
    bool isFolder() const { return m_isFolder; }
    long long mtime() const { return m_mtime; }
    /// Nanoseconds of the time; negative when only the seconds are known.
    long nsec() const { return m_nsec; }
    /// True when `other` has the same time: the seconds, and the nanoseconds
    /// when both know them.
    bool sameTime(const Node& other) const;
    /// Size of a file; negative when unknown.
    long long size() const { return m_size; }
    /// True when this and `other` are files holding exactly the same: the
    /// spelling and identity of the name, the time to the nanosecond (or
    /// both in seconds only), the size, and no children.
    bool sameEntry(const Node& other) const;
    /// True when this file and `other` have the same time and, when both
    /// sizes are known, the same size.
    bool sameFile(const Node& other) const;
    const Children& children() const { return m_children ? *m_children : noChildren(); }

    /// Stores `child` under its name, replacing a child of the same identity
    /// (and its subtree); sets the child's parent.
    void insertChild(const ptr& child);
    /// The child whose identity form is `key`, or null.
    ptr findChild(const std::string& key) const;
    /// Takes the child whose identity form is `key` out; null when absent.
    ptr removeChild(const std::string& key);
    /// Makes every node below this one name its folder here as its parent
    /// again (after a rescan that shared them was given up).
    void reclaimChildren();

    /// The identity form of one name, as `key` gives it.
    static std::string keyOf(const std::string& name);

private:
    Node* m_parent;
    std::string m_name;
    // Null when the name is its own identity form, as almost every name is:
    // a pointer, not a second (empty) string in every node.
    std::unique_ptr<std::string> m_key;
    long long m_mtime;
    long long m_size;
    int m_nsec;
    bool m_isFolder;
    // Made with the first child: most nodes are files, and an empty set
    // would cost each of them its header.
    std::unique_ptr<Children> m_children;

    static const Children& noChildren();
};

/// The mirror tree. Copies share the root node.
class SyncTree {
public:
    SyncTree();

    /// Puts `node` at `path`, named after the path's last component,
    /// replacing what was there; missing parents are made as folders with
    /// mtime 0.
    void insert(const fs::Path& path, boost::shared_ptr<Node> node);
    /// Takes the node at `path` out of the tree; null when absent.
    boost::shared_ptr<Node> remove(const fs::Path& path);
    /// The node at `path`, or null.
    boost::shared_ptr<Node> find(const fs::Path& path) const;

    boost::shared_ptr<Node> root() const { return m_root; }
    /// Nodes below the root (for diagnostics and benches).
    size_t size() const;

private:
    boost::shared_ptr<Node> m_root;
};

class FsScanner : public EventFilter {
public:
    typedef boost::shared_ptr<FsScanner> ptr;
    /// A rescan holds its next difference back while the next stage has
    /// this many events queued, until half of them have gone on.
    static const size_t kHeldEventsLimit = 4096;

    /// Keeps the root and the snapshot and loads the mirror from it. The
    /// IOManager is accepted for the engine's sake and not used.
    FsScanner(const fs::Path& root, LocalSnapshotSource::ptr snapshot,
              boost::shared_ptr<Voveri::IOManager> ioManager = boost::shared_ptr<Voveri::IOManager>());
    FsScanner(const fs::Path& root, boost::shared_ptr<Snapshot> snapshot,
              boost::shared_ptr<Voveri::IOManager> ioManager);

    /// Ends a scan in progress early; later scans do nothing until the next
    /// start event.
    bool stop() override;
    void handleEvent(const LocalEvent& event) override;

    /// The mirror (for tests and benches).
    const SyncTree& tree() const { return m_tree; }

private:
    void loadFromSnapshot();
    /// Puts into the mirror, below `path`, the snapshot's rows that neither
    /// the mirror nor the disk (`fresh`, then a look under the snapshot's
    /// lock) has, so that the comparison reports them as removed.
    void adoptVanishedRows(const std::string& path, const boost::shared_ptr<Node>& fresh);
    void addSnapshotItem(const std::string& path, bool isFolder, long long mtime, long long size);
    void scan(const std::string& path);
    void buildTree(const std::string& path, const boost::shared_ptr<Node>& node);
    /// Marks all but one of the entries of the folder at `path` that share
    /// an identity form as second spellings (see Node::setSecondSpelling).
    void keepEverySpelling(const std::string& path, std::vector<std::pair<boost::shared_ptr<Node>, bool> >& entries) const;
    /// A difference: the path, the new path of a rename, the item's kind.
    typedef boost::function<void(LocalEvent::EventType type, const std::string& path, const std::string& newPath,
                                 bool isFolder)>
        DiffVisitor;
    /// Calls `visit` for every difference between the two subtrees, in the
    /// order the events go out.
    void walkDiff(const std::string& path, const boost::shared_ptr<Node>& oldNode,
                  const boost::shared_ptr<Node>& newNode, const DiffVisitor& visit) const;
    void compareTrees(const std::string& path, const boost::shared_ptr<Node>& oldNode,
                      const boost::shared_ptr<Node>& newNode);
    boost::shared_ptr<Node> addToTree(const std::string& path);
    boost::shared_ptr<Node> removeFromTree(const std::string& path);
    void moveInTree(const std::string& from, const std::string& to);
    /// Waits while the next stage holds kHeldEventsLimit events or more.
    void holdWhileSinkIsFull();
    void sendItemChanged(const std::string& path, bool isFolder);
    void sendItemRemoved(const std::string& path, bool isFolder);
    void sendItemMoved(const std::string& from, const std::string& to, bool isFolder);
    bool inside(const std::string& path) const;

    fs::Path m_root;
    SyncTree m_tree;
    std::atomic<bool> m_running;
    LocalSnapshotSource::ptr m_snapshot;
    // Rows a rescan reported as removed; kept while the row and the absence
    // last, so that a removal still on its way is not reported twice.
    std::set<fs::Path> m_reportedGone;
};

}  // namespace Sync
