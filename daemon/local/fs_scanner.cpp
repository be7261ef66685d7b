#include "daemon/local/fs_scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/root_volume.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:fs_scanner");

namespace {

// The components of a path text the way the mirror walks it: "/" first for
// an absolute path, then each name. Doubled separators, a trailing separator
// and "." components name no node of their own.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = path.size();
    if (n > 0 && path[0] == '/')
        out.push_back("/");
    while (i < n) {
        while (i < n && path[i] == '/')
            ++i;
        if (i >= n)
            break;
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = n;
        if (!(j - i == 1 && path[i] == '.'))
            out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string lastComponent(const std::string& path)
{
    std::vector<std::string> parts = components(path);
    return parts.empty() ? std::string() : parts.back();
}

std::string join(const std::string& base, const std::string& name)
{
    if (!base.empty() && base[base.size() - 1] == '/')
        return base + name;
    return base + "/" + name;
}

// The last write time of the item at `path`, following a symbolic link as
// the file layer does, with its nanoseconds (negative when they could not be
// read). False when the time cannot be read.
bool readTime(const std::string& path, const fs::Item& item, time_t& sec, long& nsec,
              long long& size)
{
    struct stat st;
    size = -1;
    if (::stat(path.c_str(), &st) == 0) {
        sec = st.st_mtim.tv_sec;
        nsec = st.st_mtim.tv_nsec;
        // Only a plain file's size is compared with the stored one.
        if (S_ISREG(st.st_mode) && !item.isSymlink())
            size = static_cast<long long>(st.st_size);
        return true;
    }
    // Left to the file layer, which logs why.
    nsec = -1;
    return item.getLastWriteTime(sec);
}

unsigned long long nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---------------------------------------------------------------- Node

Node::Node(const std::string& name, bool isFolder, long long mtime, long nsec, long long size)
    : m_parent(nullptr), m_mtime(mtime), m_size(size < 0 ? -1 : size), m_nsec(nsec < 0 ? -1 : static_cast<int>(nsec)), m_isFolder(isFolder)
{
    setName(name);
}

bool Node::sameTime(const Node& other) const
{
    if (m_mtime != other.m_mtime)
        return false;
    return m_nsec < 0 || other.m_nsec < 0 || m_nsec == other.m_nsec;
}

bool Node::sameEntry(const Node& other) const
{
    return !m_isFolder && !other.m_isFolder && children().empty() && other.children().empty() &&
           m_mtime == other.m_mtime && m_nsec == other.m_nsec && m_size == other.m_size &&
           m_name == other.m_name && key() == other.key();
}

bool Node::sameFile(const Node& other) const
{
    // Within one second a time alone can miss an edit (a time loaded from
    // the snapshot has whole seconds only); a size that differs cannot.
    return sameTime(other) && (m_size < 0 || other.m_size < 0 || m_size == other.m_size);
}

void Node::setName(const std::string& name)
{
    m_name = name;
    std::string key = keyOf(name);
    if (key == m_name)
        m_key.reset();
    else
        m_key.reset(new std::string(std::move(key)));
}

void Node::setSecondSpelling()
{
    // Sorts right after the first spelling's identity, and never equals an
    // identity form (no name holds that byte).
    m_key.reset(new std::string(keyOf(m_name) + '\x01' + m_name));
}

std::string Node::keyOf(const std::string& name)
{
    // ASCII is its own NFC form and folds by lower-casing A-Z; only other
    // names need the Unicode helpers.
    bool upper = false;
    for (unsigned char c : name) {
        if (c >= 0x80)
            return fs::foldedForm(name);
        if (c >= 'A' && c <= 'Z')
            upper = true;
    }
    if (!upper)
        return name;
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

const Node::Children& Node::noChildren()
{
    static const Children none;
    return none;
}

void Node::insertChild(const ptr& child)
{
    if (!m_children)
        m_children.reset(new Children);
    Children::iterator it = m_children->find(child->key());
    if (it != m_children->end()) {
        if (it->get() == child.get())
            return;
        // A shared node that another folder took in since keeps that one.
        if ((*it)->m_parent == this)
            (*it)->m_parent = nullptr;
        it = m_children->erase(it);
    }
    child->m_parent = this;
    m_children->insert(it, child);
}

Node::ptr Node::findChild(const std::string& key) const
{
    if (!m_children)
        return ptr();
    Children::const_iterator it = m_children->find(key);
    return it == m_children->end() ? ptr() : *it;
}

Node::ptr Node::removeChild(const std::string& key)
{
    if (!m_children)
        return ptr();
    Children::iterator it = m_children->find(key);
    if (it == m_children->end())
        return ptr();
    ptr child = *it;
    m_children->erase(it);
    if (child->m_parent == this)
        child->m_parent = nullptr;
    return child;
}

void Node::reclaimChildren()
{
    std::vector<Node*> stack(1, this);
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        for (const ptr& child : node->children()) {
            child->m_parent = node;
            stack.push_back(child.get());
        }
    }
}

// ---------------------------------------------------------------- SyncTree

SyncTree::SyncTree() : m_root(boost::make_shared<Node>(std::string(), true, 0)) {}

void SyncTree::insert(const fs::Path& path, boost::shared_ptr<Node> node)
{
    if (!node)
        return;
    std::vector<std::string> parts = components(path.str());
    if (parts.empty())
        return;
    Node::ptr current = m_root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Node::ptr next = current->findChild(Node::keyOf(parts[i]));
        if (!next) {
            next = boost::make_shared<Node>(parts[i], true, 0);
            current->insertChild(next);
        }
        current = next;
    }
    if (node->parent())
        node->parent()->removeChild(node->key());
    node->setName(parts.back());
    current->insertChild(node);
}

boost::shared_ptr<Node> SyncTree::find(const fs::Path& path) const
{
    std::vector<std::string> parts = components(path.str());
    if (parts.empty())
        return Node::ptr();
    Node::ptr current = m_root;
    for (size_t i = 0; i < parts.size() && current; ++i)
        current = current->findChild(Node::keyOf(parts[i]));
    return current;
}

boost::shared_ptr<Node> SyncTree::remove(const fs::Path& path)
{
    Node::ptr node = find(path);
    if (!node || !node->parent())
        return Node::ptr();
    return node->parent()->removeChild(node->key());
}

size_t SyncTree::size() const
{
    size_t count = 0;
    std::vector<const Node*> stack(1, m_root.get());
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        count += node->children().size();
        for (const Node::ptr& child : node->children())
            stack.push_back(child.get());
    }
    return count;
}

// ---------------------------------------------------------------- FsScanner

FsScanner::FsScanner(const fs::Path& root, LocalSnapshotSource::ptr snapshot,
                     boost::shared_ptr<Voveri::IOManager>)
    : m_root(root), m_running(true), m_snapshot(snapshot)
{
    loadFromSnapshot();
}

FsScanner::FsScanner(const fs::Path& root, boost::shared_ptr<Snapshot> snapshot,
                     boost::shared_ptr<Voveri::IOManager> ioManager)
    : FsScanner(root, LocalSnapshotSource::fromSnapshot(snapshot), ioManager)
{
}

bool FsScanner::stop()
{
    m_running = false;
    return true;
}

bool FsScanner::inside(const std::string& path) const
{
    return m_root.containsExactly(fs::Path(path));
}

void FsScanner::loadFromSnapshot()
{
    VOVERI_LOG_DEBUG(g_log) << "Loading items from sync db...";
    unsigned long long start = nowUs();
    if (m_snapshot) {
        m_snapshot->forEachItem(
            [this](const std::string& path, bool isFolder, long long mtime, long long size) {
                addSnapshotItem(path, isFolder, mtime, size);
            });
    }
    VOVERI_LOG_DEBUG(g_log) << "Finished loading items in " << (nowUs() - start) << " us.";
}

void FsScanner::addSnapshotItem(const std::string& path, bool isFolder, long long mtime,
                                long long size)
{
    fs::Path p(path);
    if (m_tree.find(p))
        return;
    VOVERI_LOG_DEBUG(g_log) << "Adding object at " << path << " to tree.";
    m_tree.insert(p, boost::make_shared<Node>(lastComponent(path), isFolder, mtime, -1,
                                                     isFolder ? -1 : size));
}

void FsScanner::adoptVanishedRows(const std::string& path, const boost::shared_ptr<Node>& fresh)
{
    if (!m_snapshot)
        return;
    const std::vector<std::string> top = components(path);
    if (top.empty())
        return;
    struct Row {
        std::string path;
        bool isFolder;
        long long mtime;
        bool respelt;  // on disk under another spelling of its name
    };
    // Rows strictly below `path` that the mirror does not hold (nor a file
    // of the mirror above them) and the scan did not find on disk, or found
    // only under another spelling of the name: a rename of letter case or
    // Unicode form, which the comparison then reports as a move.
    std::vector<Row> candidates;
    // Rows of one folder come one after another: the walk down to a row's
    // folder, in the mirror and in the fresh tree, is kept for the next row
    // whose folder has the same text.
    struct Folder {
        bool known = false;
        std::string text;               // the path up to the row's last "/"
        bool below = false;             // strictly below `path`'s components
        bool mirrorEnds = false;        // a file of the mirror above the row
        Node::ptr mirror;               // the mirror's node of the folder, or null
        Node::ptr disk;                 // the fresh tree's, or null
    } folder;
    const auto walkFolder = [&](const std::vector<std::string>& parts) {
        // parts: the folder's components
        folder.below = parts.size() >= top.size() && std::equal(top.begin(), top.end(), parts.begin());
        folder.mirrorEnds = false;
        folder.mirror = folder.disk = Node::ptr();
        if (!folder.below)
            return;
        Node::ptr mirror = m_tree.root();
        for (size_t i = 0; i < parts.size() && mirror; ++i) {
            if (!mirror->isFolder()) {
                folder.mirrorEnds = true;
                return;
            }
            mirror = mirror->findChild(Node::keyOf(parts[i]));
        }
        folder.mirror = mirror;
        Node::ptr disk = fresh;
        for (size_t i = top.size(); i < parts.size() && disk; ++i)
            disk = disk->findChild(Node::keyOf(parts[i]));
        folder.disk = disk;
    };
    m_snapshot->forEachItem([&](const std::string& rowPath, bool isFolder, long long mtime, long long) {
        const size_t slash = rowPath.rfind('/');
        const bool plainLast = slash != std::string::npos && slash > 0 && slash + 1 < rowPath.size() &&
                               !(slash + 2 == rowPath.size() && rowPath[slash + 1] == '.');
        std::string last;
        if (plainLast && folder.known && rowPath.compare(0, slash, folder.text) == 0 &&
            folder.text.size() == slash) {
            last = rowPath.substr(slash + 1);
        } else {
            std::vector<std::string> parts = components(rowPath);
            if (parts.empty())
                return;
            last = parts.back();
            parts.pop_back();
            walkFolder(parts);
            folder.known = plainLast;
            if (plainLast)
                folder.text.assign(rowPath, 0, slash);
        }
        // The row itself: below `path`, not in the mirror (nor under one of
        // its files) and not on disk under this spelling.
        if (!folder.below || folder.mirrorEnds)
            return;
        if (folder.mirror) {
            if (!folder.mirror->isFolder())
                return;
            if (folder.mirror->findChild(Node::keyOf(last)))
                return;
        }
        Node::ptr disk = folder.disk ? folder.disk->findChild(Node::keyOf(last)) : Node::ptr();
        if (disk && disk->name() == last)
            return;
        candidates.push_back(Row{rowPath, isFolder, mtime, static_cast<bool>(disk)});
    });
    std::set<fs::Path> stillGone;
    if (!candidates.empty()) {
        // The disk was read before the rows: the engine may have placed an
        // item and written its row since. Under the lock it holds for that,
        // an item whose row is there and whose path is not was removed (or
        // renamed) here.
        std::vector<Row> vanished;
        m_snapshot->withLock([&]() {
            for (const Row& row : candidates) {
                std::string link;
                const bool stored = row.isFolder ? m_snapshot->getFolderLinkBuffer(row.path, link)
                                                 : m_snapshot->getFileLinkBuffer(row.path, link);
                struct stat st;
                if (stored && ::lstat(row.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
                    vanished.push_back(row);
            }
        });
        for (const Row& row : vanished) {
            fs::Path p(row.path);
            if (!row.respelt && m_reportedGone.count(p)) {
                stillGone.insert(p);
                continue;
            }
            if (m_tree.find(p))
                continue;
            VOVERI_LOG_DEBUG(g_log) << "Row " << row.path << " is not in the sync tree, nor on disk"
                                    << (row.respelt ? " under that spelling." : ".");
            m_tree.insert(p, boost::make_shared<Node>(lastComponent(row.path), row.isFolder, row.mtime));
        }
    }
    // What the comparison reports as removed now joins the set; what has
    // its row no more, or is back, leaves it.
    m_reportedGone.swap(stillGone);
}

void FsScanner::handleEvent(const LocalEvent& event)
{
    VOVERI_LOG_DEBUG(g_log) << "Get event: " << event << ".";
    if (event.rescan) {
        scan(event.path);
        return;
    }
    switch (event.type) {
    case LocalEvent::StartEvent:
        m_running = true;
        m_tree = SyncTree();
        m_reportedGone.clear();
        loadFromSnapshot();
        sendEvent(event);
        break;
    case LocalEvent::ItemChanged:
        addToTree(event.path);
        sendEvent(event);
        break;
    case LocalEvent::ItemMoved:
        if (inside(event.path)) {
            if (inside(event.newPath)) {
                moveInTree(event.path, event.newPath);
                sendEvent(event);
            } else {
                // Moved out of the sync folder: to the server it is gone.
                removeFromTree(event.path);
                sendItemRemoved(event.path, false);
            }
        } else if (inside(event.newPath)) {
            // Moved in from outside: report it, and everything in it, as new.
            Node::ptr node = addToTree(event.newPath);
            if (node) {
                sendItemChanged(event.newPath, node->isFolder());
                if (node->isFolder())
                    scan(event.newPath);
            }
        } else {
            VOVERI_LOG_DEBUG(g_log) << "Ignoring move outside the sync folder: " << event << ".";
        }
        break;
    case LocalEvent::ItemRemoved:
        removeFromTree(event.path);
        sendEvent(event);
        break;
    default:
        sendEvent(event);
        break;
    }
}

boost::shared_ptr<Node> FsScanner::addToTree(const std::string& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Add " << path << " to sync tree.";
    fs::Path p(path);
    boost::shared_ptr<fs::Item> item = fs::getItem(p);
    time_t mtime = 0;
    long nsec = -1;
    long long size = -1;
    if (!item || !readTime(path, *item, mtime, nsec, size)) {
        VOVERI_LOG_WARN(g_log) << "Object " << path << " is not found in the local system.";
        return Node::ptr();
    }
    Node::ptr node = boost::make_shared<Node>(lastComponent(path), item->isFolder(), mtime, nsec, size);
    Node::ptr existing = m_tree.find(p);
    if (existing && existing->isFolder() && node->isFolder()) {
        // A folder that changed still holds what it held: keep the mirror of
        // its contents, so the next rescan does not report them all as new.
        while (!existing->children().empty()) {
            Node::ptr child = existing->removeChild((*existing->children().begin())->key());
            node->insertChild(child);
        }
    }
    m_tree.insert(p, node);
    return node;
}

boost::shared_ptr<Node> FsScanner::removeFromTree(const std::string& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Remove " << path << " from sync tree.";
    return m_tree.remove(fs::Path(path));
}

void FsScanner::moveInTree(const std::string& from, const std::string& to)
{
    VOVERI_LOG_DEBUG(g_log) << "Move " << from << " to " << to << " in the sync tree.";
    Node::ptr node = m_tree.remove(fs::Path(from));
    if (node) {
        m_tree.insert(fs::Path(to), node);
    } else {
        VOVERI_LOG_WARN(g_log) << "Source " << from << " is not found in the sync tree.";
        addToTree(to);
    }
}

void FsScanner::holdWhileSinkIsFull()
{
    // A first scan of a large folder finds items far faster than they are
    // handled: the walk waits here (on the disk, free) rather than queue an
    // event for every item of the folder at once. A stop ends the wait.
    if (boost::shared_ptr<EventSink> sink = getSink())
        sink->waitForRoom(kHeldEventsLimit, m_running);
}

void FsScanner::sendItemChanged(const std::string& path, bool isFolder)
{
    holdWhileSinkIsFull();
    sendEvent(LocalEvent(LocalEvent::ItemChanged, isFolder ? LocalEvent::Folder : LocalEvent::File, path));
}

void FsScanner::sendItemMoved(const std::string& from, const std::string& to, bool isFolder)
{
    holdWhileSinkIsFull();
    sendEvent(LocalEvent(LocalEvent::ItemMoved, isFolder ? LocalEvent::Folder : LocalEvent::File, from, to));
}

void FsScanner::sendItemRemoved(const std::string& path, bool isFolder)
{
    holdWhileSinkIsFull();
    sendEvent(LocalEvent(LocalEvent::ItemRemoved, isFolder ? LocalEvent::Folder : LocalEvent::File, path));
}

void FsScanner::scan(const std::string& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Scan started for path " << path << ".";
    if (!m_running)
        return;
    unsigned long long start = nowUs();
    Node::ptr fresh;
    boost::shared_ptr<fs::Item> item = fs::getItem(fs::Path(path));
    time_t mtime = 0;
    long nsec = -1;
    long long size = -1;
    if (item && readTime(path, *item, mtime, nsec, size)) {
        fresh = boost::make_shared<Node>(lastComponent(path), item->isFolder(), mtime, nsec, size);
        if (item->isFolder())
            buildTree(path, fresh);
    } else {
        VOVERI_LOG_DEBUG(g_log) << "Ignore Scan for path " << path
                                << " because that path does not exist.";
    }
    fs::Path p(path);
    // A scan given up keeps the mirror: its files shared with the fresh
    // tree name their mirror folders again.
    const auto giveUp = [&]() {
        if (Node::ptr mirror = m_tree.find(p))
            mirror->reclaimChildren();
    };
    if (!m_running)
        return giveUp();
    adoptVanishedRows(path, fresh);
    if (!m_running)
        return giveUp();
    compareTrees(path, m_tree.find(p), fresh);
    if (fresh)
        m_tree.insert(p, fresh);
    else
        m_tree.remove(p);
    VOVERI_LOG_DEBUG(g_log) << "Scan finished for path " << path << " in "
                            << (nowUs() - start) / 1000 << " milliseconds.";
}

void FsScanner::buildTree(const std::string& path, const boost::shared_ptr<Node>& node)
{
    // Depth first with a stack of its own, so a deep tree cannot exhaust a
    // fiber's stack. One stat per entry (what it names, following a link)
    // and the listing's entry type (whether it is a link itself) give all
    // the mirror keeps; a listing that cannot tell the type asks lstat.
    //
    // A file the mirror holds unchanged (see Node::sameEntry) goes into the
    // fresh tree as the mirror's own node: a rescan of a large folder then
    // costs the folders and the child sets, not a second node per file. The
    // comparison passes such a file over as before, and the fresh tree
    // takes the mirror's place when the scan ends.
    struct Work {
        std::string path;
        Node::ptr node;
        Node::ptr mirror;  // the mirror's folder of the same identity, or null
    };
    std::vector<Work> pending;
    {
        Node::ptr mirror = m_tree.find(fs::Path(path));
        pending.push_back(Work{path, node, mirror && mirror->isFolder() ? mirror : Node::ptr()});
    }
    while (!pending.empty() && m_running) {
        Work work = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(work.path.c_str());
        if (!dir) {
            const int error = errno;
            VOVERI_LOG_ERROR(g_log) << "Unable to get iterator for: " << work.path
                                    << " Error: " << std::strerror(error);
            RootVolumeMonitor::checkErrorCode(error);
            continue;
        }
        std::vector<std::pair<Node::ptr, bool> > entries;  // the node, and whether to descend
        while (m_running) {
            errno = 0;
            struct dirent* d = ::readdir(dir);
            if (!d) {
                if (errno != 0)
                    RootVolumeMonitor::checkErrorCode(errno);
                break;
            }
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            // Looked up from the open folder: the kernel does not walk the
            // whole path again for each entry.
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, 0) != 0) {
                const int error = errno;
                // Gone since the listing, or a dangling link: nothing to mirror.
                if (error != ENOENT && error != ENOTDIR) {
                    VOVERI_LOG_ERROR(g_log) << "Unable to stat: " << join(work.path, name)
                                            << " Error: " << std::strerror(error);
                    RootVolumeMonitor::checkErrorCode(error);
                }
                continue;
            }
            bool link = d->d_type == DT_LNK;
            if (d->d_type == DT_UNKNOWN) {
                struct stat own;
                link = ::fstatat(::dirfd(dir), name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
            }
            const bool isFolder = S_ISDIR(st.st_mode);
            // Only a plain file's size is compared with the stored one.
            const long long size = S_ISREG(st.st_mode) && !link ? static_cast<long long>(st.st_size) : -1;
            Node::ptr child = boost::make_shared<Node>(name, isFolder, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, size);
            // A link to a folder is mirrored as a folder without contents.
            entries.push_back(std::make_pair(child, isFolder && !link));
        }
        ::closedir(dir);
        keepEverySpelling(work.path, entries);
        for (std::pair<Node::ptr, bool>& e : entries) {
            Node::ptr known = work.mirror ? work.mirror->findChild(e.first->key()) : Node::ptr();
            if (!e.second && known && known->sameEntry(*e.first))
                e.first = known;
            work.node->insertChild(e.first);
            if (e.second)
                pending.push_back(Work{join(work.path, e.first->name()), e.first,
                                       known && known->isFolder() ? known : Node::ptr()});
        }
    }
}

void FsScanner::keepEverySpelling(const std::string& path, std::vector<std::pair<Node::ptr, bool> >& entries) const
{
    // Two names of one identity form in one folder (the server takes them
    // as one name): the one the mirror knows keeps the identity, else the
    // first in byte order; every other spelling is kept as an entry of its
    // own, so that it is reported as new (and refused by the synchronizer)
    // instead of hiding, or being taken for a rename of, the first.
    // The entries' indices ordered by identity form (a stable sort keeps one
    // form's entries in listing order): the folders of a pass are sorted
    // without building a map of every name.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
        return entries[a].first->key() < entries[b].first->key();
    });
    Node::ptr known;
    bool looked = false;
    std::vector<size_t> same;
    for (size_t at = 0; at < order.size();) {
        const std::string& key = entries[order[at]].first->key();
        size_t end = at + 1;
        while (end < order.size() && entries[order[end]].first->key() == key)
            ++end;
        if (end - at < 2) {
            at = end;
            continue;
        }
        // A copy: the other spellings' keys change below.
        const std::string groupKey = key;
        same.assign(order.begin() + at, order.begin() + end);
        at = end;
        if (!looked) {
            known = m_tree.find(fs::Path(path));
            looked = true;
        }
        Node::ptr mirrored = known ? known->findChild(groupKey) : Node::ptr();
        size_t first = same.front();
        for (size_t i : same) {
            if (mirrored && entries[i].first->name() == mirrored->name()) {
                first = i;
                break;
            }
            if (entries[i].first->name() < entries[first].first->name())
                first = i;
        }
        for (size_t i : same) {
            if (i == first)
                continue;
            entries[i].first->setSecondSpelling();
            if (known && known->findChild(entries[i].first->key()))
                continue;  // seen before
            VOVERI_LOG_INFO(g_log) << "The folder " << path << " holds " << entries[first].first->name() << " and "
                                   << entries[i].first->name() << ", one name to the server; "
                                   << entries[i].first->name() << " is reported as an item of its own.";
        }
    }
}

void FsScanner::walkDiff(const std::string& path, const boost::shared_ptr<Node>& oldNode,
                         const boost::shared_ptr<Node>& newNode, const DiffVisitor& visit) const
{
    struct Pair {
        std::string path;  // where the item is now (a removed one: where it was)
        std::string from;  // the mirror's spelling, when the disk spells the name differently
        Node::ptr oldNode;
        Node::ptr newNode;
    };
    // Pre-order walk with a stack of its own: a node is reported before its
    // contents, siblings in identity order. Paths below a renamed folder use
    // its new spelling, as the rename has been reported before them.
    std::vector<Pair> pending;
    std::vector<Pair> children;
    pending.push_back(Pair{path, std::string(), oldNode, newNode});
    while (!pending.empty()) {
        if (!m_running)
            return;
        Pair cur = std::move(pending.back());
        pending.pop_back();
        children.clear();
        if (cur.oldNode && cur.newNode) {
            // One name in two spellings: on this system a rename that
            // changes only letter case or Unicode form is a real rename, and
            // the server name has to follow it.
            const std::string& oldPath = cur.from.empty() ? cur.path : cur.from;
            if (cur.oldNode->isFolder() != cur.newNode->isFolder()) {
                visit(LocalEvent::ItemRemoved, oldPath, std::string(), cur.oldNode->isFolder());
                visit(LocalEvent::ItemChanged, cur.path, std::string(), cur.newNode->isFolder());
            } else {
                if (!cur.from.empty())
                    visit(LocalEvent::ItemMoved, cur.from, cur.path, cur.newNode->isFolder());
                // A folder's time moves with its entries, which are
                // compared on their own: its seconds are enough.
                const bool changed = cur.newNode->isFolder() ? cur.oldNode->mtime() != cur.newNode->mtime()
                                                              : !cur.oldNode->sameFile(*cur.newNode);
                if (changed)
                    visit(LocalEvent::ItemChanged, cur.path, std::string(), cur.newNode->isFolder());
            }
            const Node::Children& o = cur.oldNode->children();
            const Node::Children& n = cur.newNode->children();
            Node::Children::const_iterator oi = o.begin(), ni = n.begin();
            while (oi != o.end() || ni != n.end()) {
                if (ni == n.end() || (oi != o.end() && (*oi)->key() < (*ni)->key())) {
                    children.push_back(Pair{join(cur.path, (*oi)->name()), std::string(), *oi, Node::ptr()});
                    ++oi;
                } else if (oi == o.end() || (*ni)->key() < (*oi)->key()) {
                    children.push_back(Pair{join(cur.path, (*ni)->name()), std::string(), Node::ptr(), *ni});
                    ++ni;
                } else {
                    const bool respelt = (*oi)->name() != (*ni)->name();
                    // A file on both sides, same spelling, same time and
                    // size: it reports nothing and holds nothing, so it is
                    // passed over here (most of an unchanged folder).
                    if (!respelt && !(*oi)->isFolder() && !(*ni)->isFolder() && (*oi)->children().empty() &&
                        (*ni)->children().empty() && (*oi)->sameFile(**ni)) {
                        ++oi;
                        ++ni;
                        continue;
                    }
                    children.push_back(Pair{join(cur.path, (*ni)->name()),
                                            respelt ? join(cur.path, (*oi)->name()) : std::string(), *oi, *ni});
                    ++oi;
                    ++ni;
                }
            }
        } else if (cur.oldNode) {
            visit(LocalEvent::ItemRemoved, cur.path, std::string(), cur.oldNode->isFolder());
            for (const Node::ptr& child : cur.oldNode->children())
                children.push_back(Pair{join(cur.path, child->name()), std::string(), child, Node::ptr()});
        } else if (cur.newNode) {
            visit(LocalEvent::ItemChanged, cur.path, std::string(), cur.newNode->isFolder());
            for (const Node::ptr& child : cur.newNode->children())
                children.push_back(Pair{join(cur.path, child->name()), std::string(), Node::ptr(), child});
        }
        for (std::vector<Pair>::reverse_iterator r = children.rbegin(); r != children.rend(); ++r)
            pending.push_back(std::move(*r));
    }
}

void FsScanner::compareTrees(const std::string& path, const boost::shared_ptr<Node>& oldNode,
                             const boost::shared_ptr<Node>& newNode)
{
    // A removal may be half of a move whose other half this same comparison
    // reports: the move filter finds the item's new path through the link
    // index, so every changed path is recorded there before the events go
    // out, and forgotten again once they have been handled.
    std::vector<std::string> changed;
    bool removal = false;
    bool respelt = false;
    if (oldNode && newNode) {
        walkDiff(path, oldNode, newNode,
                 [&](LocalEvent::EventType type, const std::string& p, const std::string&, bool) {
                     if (type == LocalEvent::ItemRemoved)
                         removal = true;
                     else if (type == LocalEvent::ItemMoved)
                         respelt = true;
                     else
                         changed.push_back(p);
                 });
        if (!removal)
            changed.clear();
    }
    LinkIndex& index = LinkIndex::instance();
    for (const std::string& p : changed)
        index.record(p);
    const DiffVisitor send = [this](LocalEvent::EventType type, const std::string& p, const std::string& to,
                                    bool isFolder) {
        if (type == LocalEvent::ItemRemoved) {
            m_reportedGone.insert(fs::Path(p));
            sendItemRemoved(p, isFolder);
        } else if (type == LocalEvent::ItemMoved)
            sendItemMoved(p, to, isFolder);
        else
            sendItemChanged(p, isFolder);
    };
    if (!removal && !respelt) {
        walkDiff(path, oldNode, newNode, send);
    } else {
        // Renames first, then removals, then what is new or changed, each
        // group parents first. A removal that the move filter joins with its
        // new path into the move of a folder then goes out before what was
        // added to that folder just before it moved: the server folder moves
        // first, instead of the new item making a second folder of the new
        // name there (on which the move would then fail).
        const LocalEvent::EventType order[] = {LocalEvent::ItemMoved, LocalEvent::ItemRemoved,
                                               LocalEvent::ItemChanged};
        for (LocalEvent::EventType wanted : order) {
            if ((wanted == LocalEvent::ItemMoved && !respelt) || (wanted == LocalEvent::ItemRemoved && !removal))
                continue;
            walkDiff(path, oldNode, newNode,
                     [&](LocalEvent::EventType type, const std::string& p, const std::string& to, bool isFolder) {
                         if (type == wanted)
                             send(type, p, to, isFolder);
                     });
        }
    }
    for (const std::string& p : changed)
        index.forget(p);
}

}  // namespace Sync
