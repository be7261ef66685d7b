/*
 * Keeps a tree of file and folder nodes and tells listeners about changes by signals and
 * notifications. NewSyncTree walks a path from the root one component at a time and leaves the
 * work at each step to the nodes' virtual methods. SyncItem answers these as a childless file,
 * while SyncFolder keeps its children in a vector sorted by folded name. Each node stores a state
 * of its own, but a folder works out the one it reports from its children at the time of the call.
 */
#include "daemon/tree/sync_tree.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "daemon/core/notification.h"
#include "daemon/snapshot/snapshot.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr treeLog()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("sync:sync_tree");
    return log;
}

typedef boost::recursive_mutex::scoped_lock Lock;

} // namespace

SyncItem::SyncItem() : m_lock(new boost::recursive_mutex()), m_state(kSyncStateNone) {}

// The shared pointer to the lock keeps the mutex alive for a node that outlives its tree. If no
// shared pointer owned the parent yet, m_parent would stay empty and the node would look like a
// root.
SyncItem::SyncItem(const fs::Path& name, SyncItem* parent)
    : m_lock(parent ? parent->m_lock : LockPtr(new boost::recursive_mutex())),
      m_state(kSyncStateNone)
{
    storeName(name);
    if (parent)
        m_parent = parent->weak_from_this();
}

SyncItem::~SyncItem() {}

// Name and key have to change together: key() falls back to m_name only when m_key is null, so a
// leftover m_key would sort the node under its old name.
void SyncItem::storeName(const fs::Path& name)
{
    m_name = name.toString();
    const std::string& folded = name.foldedForm();
    if (folded == m_name)
        m_key.reset();
    else
        m_key.reset(new std::string(folded));
    m_name.shrink_to_fit();
}

// A file takes no children, so this and the two inserts below return null; code that goes on with
// the result needs a folder here.
SyncItem::ptr SyncItem::InsertFolder(const fs::Path&)
{
    return ptr();
}

SyncItem::ptr SyncItem::InsertFile(const fs::Path&)
{
    return ptr();
}

SyncItem::ptr SyncItem::InsertChild(const fs::Path&, ptr)
{
    return ptr();
}

uint64_t SyncItem::GetNumberOfChildren() const
{
    // Tells a file apart from an empty folder, which returns 0.
    return ~0ull;
}

SyncItem::ptr SyncItem::GetChild(const fs::Path&) const
{
    return ptr();
}

SyncItem::ptr SyncItem::GetChildAtIndex(uint32_t) const
{
    return ptr();
}

void SyncItem::RemoveChild(const fs::Path&) {}

SyncState SyncItem::GetState() const
{
    Lock lock(*m_lock);
    return m_state;
}

void SyncItem::SetState(const SyncState& state)
{
    Lock lock(*m_lock);
    m_state = state;
    // Runs after the store, so a receiver that asks a folder above for its state already gets the
    // new result. Setting the same state again still reports.
    OnSyncStateChanged();
}

void SyncItem::OnSyncStateChanged()
{
    // Deepest first: this node, then each folder above it up to the root.
    Lock lock(*m_lock);
    ptr keep;  // holds the node being reported while we walk past it
    SyncItem* node = this;
    while (node) {
        node->Changed(*node);
        NotificationCenter::getInstance()->postForPath(NotificationType::SYNC_ITEM_CHANGED,
                                                       node->makePath().toString(), 0);
        // The parent is locked before keep lets go of the current node, so the raw pointer in node
        // stays valid for the next round. The walk ends at the root or where a parent has expired.
        keep = node->m_parent.lock();
        node = keep.get();
    }
}

// Changes the name and key but not the node's place in its folder's sorted vector. A node that
// sits in a folder must be taken out first and put back afterwards, as NewSyncTree::move does, or
// binary search may miss it.
void SyncItem::SetName(const fs::Path& name)
{
    Lock lock(*m_lock);
    storeName(name);
    Changed(*this);
}

fs::Path SyncItem::GetName() const
{
    Lock lock(*m_lock);
    return fs::Path(m_name);
}

SyncItem::ptr SyncItem::GetParent() const
{
    Lock lock(*m_lock);
    return m_parent.lock();
}

void SyncItem::SetParent(SyncItem* parent)
{
    Lock lock(*m_lock);
    if (parent)
        m_parent = parent->weak_from_this();
    else
        m_parent.reset();
}

fs::Path SyncItem::makePath() const
{
    Lock lock(*m_lock);
    ptr parent = m_parent.lock();
    // The root adds nothing to the path. For "docs/a.txt", the folder gets an empty path from the
    // root and returns "docs", to which the file then adds its own name.
    if (!parent)
        return fs::Path();
    fs::Path above = parent->makePath();
    if (above.empty())
        return fs::Path(m_name);
    return above / fs::Path(m_name);
}

SyncFolder::~SyncFolder() {}

SyncItem::ptr SyncFolder::InsertFolder(const fs::Path& name)
{
    Lock lock(*m_lock);
    return InsertChild(name, boost::make_shared<SyncFolder>(name, this));
}

SyncItem::ptr SyncFolder::InsertFile(const fs::Path& name)
{
    Lock lock(*m_lock);
    return InsertChild(name, boost::make_shared<SyncFile>(name, this));
}

size_t SyncFolder::lowerBound(const std::string& key) const
{
    // With keys a, c, e a search for d tests c, then e, and returns 2, the place where d belongs.
    // A key above all others gives the size, so callers check the index before they use it.
    size_t low = 0, high = m_children.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (m_children[mid]->key().compare(key) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

SyncItem::ptr SyncFolder::InsertChild(const fs::Path& name, ptr child)
{
    Lock lock(*m_lock);
    // The given name decides the position; the children are in path order
    // with at most one per name under path equality.
    const std::string& key = name.foldedForm();
    size_t i = lowerBound(key);
    // A child with an equal key is replaced in its slot, so the order and the count stay the same
    // and both signals carry the same index.
    if (i < m_children.size() && m_children[i]->key() == key) {
        m_children[i] = child;
        ChildRemoved(*this, i);
        ChildAdded(*this, i);
        return child;
    }
    m_children.insert(m_children.begin() + i, child);
    ChildAdded(*this, i);
    return child;
}

uint64_t SyncFolder::GetNumberOfChildren() const
{
    Lock lock(*m_lock);
    return m_children.size();
}

SyncItem::ptr SyncFolder::GetChild(const fs::Path& name) const
{
    Lock lock(*m_lock);
    const std::string& key = name.foldedForm();
    size_t i = lowerBound(key);
    if (i < m_children.size() && m_children[i]->key() == key)
        return m_children[i];
    return ptr();
}

SyncItem::ptr SyncFolder::GetChildAtIndex(uint32_t index) const
{
    Lock lock(*m_lock);
    if (index >= m_children.size())
        return ptr();
    return m_children[index];
}

// An unknown name does nothing and sends no signal. The index in the signal is the one the child
// had before it was erased.
void SyncFolder::RemoveChild(const fs::Path& name)
{
    Lock lock(*m_lock);
    const std::string& key = name.foldedForm();
    size_t i = lowerBound(key);
    if (i < m_children.size() && m_children[i]->key() == key) {
        // Keep the node alive until the signal is out: receivers may
        // still look at it.
        ptr removed = m_children[i];
        m_children.erase(m_children.begin() + i);
        ChildRemoved(*this, i);
    }
}

// Asks the children recursively. The first syncing child settles the answer, but an error is only
// remembered, since a later child may still be syncing: in sync, error, syncing gives syncing.
// With neither below, the folder's own state counts.
SyncState SyncFolder::GetState() const
{
    Lock lock(*m_lock);
    bool error = false;
    for (size_t i = 0; i < m_children.size(); ++i) {
        SyncState s = m_children[i]->GetState();
        if (s == kSyncStateSyncing)
            return kSyncStateSyncing;
        if (s == kSyncStateError)
            error = true;
    }
    return error ? kSyncStateError : m_state;
}

// m_lock is taken from the new root, so m_root has to stay declared before it in the class.
NewSyncTree::NewSyncTree() : m_root(new SyncFolder()), m_lock(m_root->lock()) {}

SyncItem::ptr NewSyncTree::addFolder(const fs::Path& path)
{
    Lock lock(*m_lock);
    VOVERI_LOG_VERBOSE(treeLog()) << "Add folder at " << path;
    SyncItem::ptr node = m_root;
    for (fs::PathIterator it = path.begin(); it != path.end(); ++it) {
        fs::Path component = *it;
        SyncItem::ptr child = node->GetChild(component);
        // A file in the way of a folder is replaced: if "a" is a file, adding "a/b" puts a folder
        // in its slot. Existing folders are reused with their children.
        if (!child || !child->IsFolder())
            child = node->InsertFolder(component);
        node = child;
    }
    return node;
}

SyncItem::ptr NewSyncTree::addFile(const fs::Path& path)
{
    Lock lock(*m_lock);
    VOVERI_LOG_VERBOSE(treeLog()) << "Add file at " << path;
    fs::Path name = path.getFilename();
    if (name.empty())
        return SyncItem::ptr();  // the root is a folder, never a file
    SyncItem::ptr parent = addFolder(path.getParent());
    SyncItem::ptr child = parent->GetChild(name);
    // An existing file node is returned as it is, with its state. A folder of that name is
    // replaced by the file and its children leave the tree with it.
    if (!child || child->IsFolder())
        child = parent->InsertFile(name);
    return child;
}

SyncItem::ptr NewSyncTree::find(const fs::Path& path)
{
    Lock lock(*m_lock);
    SyncItem::ptr node = m_root;
    // Stops at the first missing component. A path that leads on below a file also ends in null,
    // because a file's GetChild returns null.
    for (fs::PathIterator it = path.begin(); it != path.end() && node; ++it)
        node = node->GetChild(*it);
    return node;
}

void NewSyncTree::remove(const fs::Path& path)
{
    Lock lock(*m_lock);
    VOVERI_LOG_VERBOSE(treeLog()) << "Removing item at " << path;
    // The root has no parent to be removed from, so it stays.
    if (path.empty())
        return;
    SyncItem::ptr parent = find(path.getParent());
    if (parent)
        parent->RemoveChild(path.getFilename());
}

SyncItem::ptr NewSyncTree::move(const fs::Path& from, const fs::Path& to)
{
    Lock lock(*m_lock);
    SyncItem::ptr node = find(from);
    VOVERI_LOG_VERBOSE(treeLog()) << "Moving item " << static_cast<const void*>(node.get())
                                  << " from " << from << " to " << to;
    if (!node || from.empty()) {
        VOVERI_LOG_WARN(treeLog()) << "No item at " << from << " to move";
        return SyncItem::ptr();
    }
    SyncItem::ptr oldParent = find(from.getParent());
    if (!oldParent) {
        VOVERI_LOG_WARN(treeLog()) << "Item at " << from << " does not have a parent";
        return SyncItem::ptr();
    }
    fs::Path toParentPath = to.getParent();
    SyncItem::ptr newParent = find(toParentPath);
    if (!newParent)
        newParent = addFolder(toParentPath);
    if (!newParent->IsFolder()) {
        VOVERI_LOG_WARN(treeLog()) << "Parent for " << to << " could not be created "
                                   << "because a file already exists at that location";
        return SyncItem::ptr();
    }
    // A folder cannot go inside itself: that would cut it off from the tree
    // (and make it its own owner).
    for (SyncItem::ptr up = newParent; up; up = up->GetParent()) {
        if (up == node) {
            VOVERI_LOG_WARN(treeLog()) << "Cannot move " << from << " into itself at " << to;
            return SyncItem::ptr();
        }
    }
    // The order matters from here on. The node is taken out while its key still matches its place
    // in the old folder, and it is renamed before it goes into the new one, so that its key fits
    // the slot chosen there. An item already at the target name is replaced by InsertChild.
    oldParent->RemoveChild(node->GetName());
    node->SetParent(newParent.get());
    node->Changed(*node);
    node->SetName(to.getFilename());
    newParent->InsertChild(to.getFilename(), node);
    return node;
}

void NewSyncTree::setFileState(NewSyncTree* tree, const fs::Path& path, SyncState state)
{
    SyncItem::ptr node = tree->addFile(path);
    if (node)
        node->SetState(state);
}

void NewSyncTree::loadFromSnapshot(const fs::Path& syncFolder,
                                   const boost::shared_ptr<Snapshot>& snapshot)
{
    // Passes on the first and third callback arguments, the path and the folder flag. The lock is
    // taken row by row in addSnapshotItem, not here for the whole load.
    snapshot->forEachItem(boost::bind(&NewSyncTree::addSnapshotItem, this, syncFolder,
                                      boost::placeholders::_1, boost::placeholders::_3));
}

void NewSyncTree::addSnapshotItem(const fs::Path& syncFolder, const std::string& absolutePath,
                                  bool isFolder)
{
    Lock lock(*m_lock);
    fs::Path absolute(absolutePath);
    fs::Path relative = syncFolder.makeRelative(absolute);
    // An empty relative path is accepted only for the sync folder itself; for another path it
    // means that no relative form was found.
    if (relative.empty() && !(absolute == syncFolder)) {
        VOVERI_LOG_WARN(treeLog()) << "Snapshot row " << absolutePath << " is not inside "
                                   << syncFolder << "; not shown";
        return;
    }
    if (!relative.empty() && relative.begin() != relative.end() &&
        (*relative.begin()).str() == "..") {
        VOVERI_LOG_WARN(treeLog()) << "Snapshot row " << absolutePath << " is not inside "
                                   << syncFolder << "; not shown";
        return;
    }
    // The sync folder's own row has an empty relative path, so as a folder it marks the root. As a
    // file it would give null, hence the check.
    SyncItem::ptr node = isFolder ? addFolder(relative) : addFile(relative);
    if (node)
        node->SetState(kSyncStateInSync);
}

} // namespace Sync
