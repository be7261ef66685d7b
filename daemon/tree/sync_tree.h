#pragma once
// The engine's picture of the sync folder for the user interface: one node
// per file and folder, each with a synchronisation state.
//
// The engine changes the tree through NewSyncTree (from its fibers and the
// file queue's thread) while the interface reads nodes from its own thread.
// All nodes of one tree share the tree's recursive lock: every accessor, every
// change and the upward walk of a state change take it, so a reader sees a
// consistent node. A node's parent is a weak reference, so a node the
// interface still holds after its folder was removed stays safe to read (its
// path is then cut where the chain is gone).
//
// Signals are emitted, and SYNC_ITEM_CHANGED notifications posted, on the
// thread that made the change with the lock held: receivers must only queue
// their work and must not wait for another thread that takes the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "daemon/fs/path.h"

enum SyncState : int32_t {
    kSyncStateNone = 0,
    kSyncStateBlacklisted = 1,
    kSyncStateSyncing = 2,
    kSyncStateInSync = 3,
    kSyncStateError = 4,
};

namespace Sync {

class Snapshot;

/// A boost::signals2 signal that is made when the first slot connects. An
/// empty signal still costs several heap blocks (its state, slot list and
/// mutex), and most nodes of a big tree are never watched, so a node keeps
/// one pointer per signal until someone listens. Connecting and emitting
/// read as with the signal itself: `node->Changed.connect(f)`,
/// `Changed(*this)`; an unwatched signal emits nothing.
template <typename Signature>
class LazySignal : boost::noncopyable {
public:
    typedef boost::signals2::signal<Signature> signal_type;

    LazySignal() : m_signal(nullptr) {}
    ~LazySignal() { delete m_signal.load(std::memory_order_acquire); }

    template <typename Slot>
    boost::signals2::connection connect(const Slot& slot)
    {
        return get().connect(slot);
    }
    template <typename... Args>
    void operator()(Args&&... args) const
    {
        if (signal_type* s = m_signal.load(std::memory_order_acquire))
            (*s)(std::forward<Args>(args)...);
    }
    std::size_t num_slots() const
    {
        signal_type* s = m_signal.load(std::memory_order_acquire);
        return s ? s->num_slots() : 0;
    }
    bool empty() const { return num_slots() == 0; }
    void disconnect_all_slots()
    {
        if (signal_type* s = m_signal.load(std::memory_order_acquire))
            s->disconnect_all_slots();
    }

private:
    signal_type& get()
    {
        signal_type* s = m_signal.load(std::memory_order_acquire);
        if (!s) {
            // Two first connections at once: one signal wins, the other goes.
            signal_type* made = new signal_type;
            if (m_signal.compare_exchange_strong(s, made, std::memory_order_acq_rel))
                s = made;
            else
                delete made;
        }
        return *s;
    }

    std::atomic<signal_type*> m_signal;
};

class SyncItem : public boost::enable_shared_from_this<SyncItem> {
public:
    typedef boost::shared_ptr<SyncItem> ptr;
    typedef boost::shared_ptr<boost::recursive_mutex> LockPtr;

    /// A node without name or parent, with a lock of its own.
    SyncItem();
    /// A node under `parent` (which must be owned by a shared pointer, or
    /// null), sharing its lock.
    SyncItem(const fs::Path& name, SyncItem* parent);
    virtual ~SyncItem();

    LazySignal<void(SyncItem&)> Changed;
    LazySignal<void(SyncItem&, unsigned long)> ChildAdded;
    LazySignal<void(SyncItem&, unsigned long)> ChildRemoved;

    virtual bool IsFolder() const { return false; }
    virtual ptr InsertFolder(const fs::Path& name);
    virtual ptr InsertFile(const fs::Path& name);
    virtual ptr InsertChild(const fs::Path& name, ptr child);
    /// All bits set for a file.
    virtual uint64_t GetNumberOfChildren() const;
    virtual ptr GetChild(const fs::Path& name) const;
    virtual ptr GetChildAtIndex(uint32_t index) const;
    virtual void RemoveChild(const fs::Path& name);
    /// A file's own state; for a folder, syncing or error from below outranks its own.
    virtual SyncState GetState() const;
    /// Stores the state, then signals and notifies for this node and every
    /// node above it, deepest first.
    virtual void SetState(const SyncState& state);

    void SetName(const fs::Path& name);
    fs::Path GetName() const;
    /// The containing folder; null for the root and once the folder is gone.
    ptr GetParent() const;
    void SetParent(SyncItem* parent);
    /// The node's path from the root ("dir/name"); empty for the root.
    fs::Path makePath() const;

    /// The lock this node shares with its tree.
    const LockPtr& lock() const { return m_lock; }

protected:
    void OnSyncStateChanged();

    friend class SyncFolder;
    /// The name's folded form, by which a folder orders and finds its
    /// children (the path order and equality); lock held.
    const std::string& key() const { return m_key ? *m_key : m_name; }
    void storeName(const fs::Path& name);

    LockPtr m_lock;
    boost::weak_ptr<SyncItem> m_parent;
    // The name as text rather than a path object: a path keeps a block of
    // its own, and a big tree has one name per node.
    std::string m_name;
    // Null when the name is its own folded form, as almost every name is:
    // a pointer, not a second (empty) string in every node.
    std::unique_ptr<std::string> m_key;
    SyncState m_state;
};

class SyncFile : public SyncItem {
public:
    SyncFile(const fs::Path& name, SyncItem* parent) : SyncItem(name, parent) {}
};

class SyncFolder : public SyncItem {
public:
    SyncFolder() {}
    SyncFolder(const fs::Path& name, SyncItem* parent) : SyncItem(name, parent) {}
    ~SyncFolder() override;

    bool IsFolder() const override { return true; }
    ptr InsertFolder(const fs::Path& name) override;
    ptr InsertFile(const fs::Path& name) override;
    ptr InsertChild(const fs::Path& name, ptr child) override;
    uint64_t GetNumberOfChildren() const override;
    ptr GetChild(const fs::Path& name) const override;
    ptr GetChildAtIndex(uint32_t index) const override;
    void RemoveChild(const fs::Path& name) override;
    SyncState GetState() const override;

private:
    /// The index of the first child whose key is not below `key`.
    size_t lowerBound(const std::string& key) const;

    std::vector<ptr> m_children;
};

class NewSyncTree : boost::noncopyable {
public:
    NewSyncTree();

    const SyncItem::ptr& getRoot() const { return m_root; }

    SyncItem::ptr addFolder(const fs::Path& path);
    SyncItem::ptr addFile(const fs::Path& path);
    SyncItem::ptr find(const fs::Path& path);
    void remove(const fs::Path& path);
    /// The moved node, or null when it cannot be moved (logged).
    SyncItem::ptr move(const fs::Path& from, const fs::Path& to);

    /// addFile of the path, then SetState on the node; bound into job start callbacks.
    static void setFileState(NewSyncTree* tree, const fs::Path& path, SyncState state);

    void loadFromSnapshot(const fs::Path& syncFolder, const boost::shared_ptr<Snapshot>& snapshot);
    void addSnapshotItem(const fs::Path& syncFolder, const std::string& absolutePath,
                         bool isFolder);

private:
    SyncItem::ptr m_root;
    SyncItem::LockPtr m_lock;
};

/// SetState on a tree entry that may be absent (no tree, or no entry).
inline void setState(const SyncItem::ptr& entry, SyncState state)
{
    if (entry)
        entry->SetState(state);
}

} // namespace Sync
