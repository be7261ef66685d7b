#include "relay/daemon/fanotify_source.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "relay/daemon/relay_log.h"

namespace Relay {

namespace {

constexpr uint64_t kEventMask =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxFolders = 16384;
constexpr size_t kMaxRememberedAttrs = 16384;
// Room one record of two full paths needs, so that a batch never overruns
// what the caller can take.
constexpr size_t kRecordReserve = 2 * (PATH_MAX + 4 + 36) + 16;
// How long a lone rename waits for the second half of an exchange.
constexpr int kExchangeWaitMs = 2;

const char* const kPseudoTypes[] = {
    "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "mqueue", "debugfs",
    "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs",
    "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "nfsd", "fuse.gvfsd-fuse",
    "fuse.portal",
};

// Mount points in mountinfo escape space, tab, newline and backslash in octal.
std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
            s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct MountLine {
    std::string device;      // "major:minor"
    std::string root;        // the mount's root inside its file system
    std::string mountPoint;
    std::string type;
};

std::vector<MountLine> readMountTable() {
    std::vector<MountLine> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        while (fields >> word && word != "-") {
        }
        std::string type;
        if (!(fields >> type))
            continue;
        mounts.push_back({device, unescapeMountPath(root), unescapeMountPath(point), type});
    }
    return mounts;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (name.empty() || name == ".")
        return dir;
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

FanotifySource::FanotifySource() : m_self(::getpid()), m_buffer(kReadBuffer) {}

FanotifySource::~FanotifySource() {
    closeMountFds();
    if (m_mountsFd >= 0)
        ::close(m_mountsFd);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FanotifySource::isPseudoFilesystem(const std::string& type) {
    for (const char* t : kPseudoTypes)
        if (type == t)
            return true;
    return false;
}

short FanotifySource::auxEvents() const { return POLLPRI | POLLERR; }

bool FanotifySource::open() {
    m_fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (m_fd < 0) {
        relayLog(LOG_ERROR, "fanotify_init error %d (%s).\n", errno, std::strerror(errno));
        return false;
    }
    m_mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountsFd < 0)
        relayLog(LOG_WARNING, "Cannot watch the mount table (error %d); new mounts are not marked.\n",
                 errno);
    if (markFilesystems() == 0 && m_mountPoints.empty()) {
        relayLog(LOG_ERROR, "No file system could be marked for events.\n");
        return false;
    }
    return true;
}

size_t FanotifySource::markFilesystems() {
    if (m_mountsFd >= 0) {
        // Reading the table to its end re-arms the change notification.
        char sink[4096];
        ::lseek(m_mountsFd, 0, SEEK_SET);
        while (::read(m_mountsFd, sink, sizeof sink) > 0) {
        }
    }
    std::vector<MountLine> mounts = readMountTable();
    // Prefer, for each file system, a mount that shows its whole tree, so
    // that every folder handle resolves to a full path.
    std::map<std::string, const MountLine*> chosen;
    for (const MountLine& m : mounts) {
        if (isPseudoFilesystem(m.type) || m_triedDevices.count(m.device))
            continue;
        auto it = chosen.find(m.device);
        if (it == chosen.end() || (it->second->root != "/" && m.root == "/"))
            chosen[m.device] = &m;
    }
    size_t marked = 0;
    for (auto& entry : chosen) {
        const MountLine& m = *entry.second;
        m_triedDevices.insert(m.device);
        if (::fanotify_mark(m_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, AT_FDCWD,
                            m.mountPoint.c_str()) != 0) {
            int err = errno;
            if (err == ENODEV || err == EXDEV || err == EOPNOTSUPP)
                relayLog(LOG_INFO, "Skipping %s (%s): no file-system events there (error %d).\n",
                         m.mountPoint.c_str(), m.type.c_str(), err);
            else
                relayLog(LOG_WARNING, "Cannot mark %s (%s): error %d (%s).\n", m.mountPoint.c_str(),
                         m.type.c_str(), err, std::strerror(err));
            continue;
        }
        struct statfs sfs;
        if (::statfs(m.mountPoint.c_str(), &sfs) != 0) {
            relayLog(LOG_WARNING, "Cannot look at mount point %s: error %d.\n", m.mountPoint.c_str(), errno);
            continue;
        }
        int fsid[2];
        std::memcpy(fsid, &sfs.f_fsid, sizeof fsid);
        m_mountPoints.emplace(std::make_pair(fsid[0], fsid[1]), m.mountPoint);
        relayLog(LOG_INFO, "Watching %s (%s).\n", m.mountPoint.c_str(), m.type.c_str());
        ++marked;
    }
    return marked;
}

EventProducer::Read FanotifySource::read(std::string& out, size_t max) {
    struct CloseMounts {
        FanotifySource& source;
        ~CloseMounts() { source.closeMountFds(); }
    } closeMounts{*this};
    size_t start = out.size();
    m_lastWasDropped = false;
    for (;;) {
        if (out.size() - start + kRecordReserve * 2 > max)
            break;  // the caller's buffer is full; the rest waits for the next pass
        Read r = readBatch(out, max);
        if (r == Read::Error || r == Read::End)
            return out.size() > start ? Read::Data : r;
        if (r == Read::WouldBlock) {
            if (!m_pending.active)
                break;
            // A lone rename whose source exists again may be the first half
            // of an exchange: give the second half a moment to arrive.
            struct stat st;
            if (::lstat(m_pending.oldPath.c_str(), &st) == 0) {
                pollfd p = {m_fd, POLLIN, 0};
                if (::poll(&p, 1, kExchangeWaitMs) > 0)
                    continue;
            }
            flushRename(out);
            break;
        }
    }
    return out.size() > start ? Read::Data : Read::WouldBlock;
}

EventProducer::Read FanotifySource::readBatch(std::string& out, size_t max) {
    (void)max;
    ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return Read::WouldBlock;
        return Read::Error;
    }
    if (n == 0)
        return Read::End;
    // The stat cache is for deleted items; keep it from growing for ever.
    if (m_attrs.size() > kMaxRememberedAttrs)
        m_attrs.clear();
    const fanotify_event_metadata* meta = reinterpret_cast<const fanotify_event_metadata*>(m_buffer.data());
    ssize_t len = n;
    for (; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
        if (meta->vers != FANOTIFY_METADATA_VERSION) {
            relayLog(LOG_ERROR, "Unexpected fanotify event version %u.\n", meta->vers);
            errno = EPROTO;
            return Read::Error;
        }
        if (meta->fd >= 0)
            ::close(meta->fd);
        handleEvent(meta, out);
    }
    return Read::Data;
}

void FanotifySource::handleEvent(const void* event, std::string& out) {
    const fanotify_event_metadata* meta = static_cast<const fanotify_event_metadata*>(event);
    if (meta->mask & FAN_Q_OVERFLOW) {
        flushRename(out);
        emitDropped(out);
        forgetFolders();  // renames may have been lost with the rest
        return;
    }
    if (meta->pid == m_self)
        return;  // our own doing (log writes)

    const fanotify_event_info_fid* dfid = nullptr;
    const fanotify_event_info_fid* oldFid = nullptr;
    const fanotify_event_info_fid* newFid = nullptr;
    const char* p = reinterpret_cast<const char*>(meta) + meta->metadata_len;
    const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
    while (end - p >= static_cast<ptrdiff_t>(sizeof(fanotify_event_info_header))) {
        const fanotify_event_info_header* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
        if (hdr->len < sizeof *hdr || hdr->len > end - p)
            break;
        const fanotify_event_info_fid* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        if (hdr->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
            if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME)
                dfid = fid;
            else if (hdr->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME)
                oldFid = fid;
            else if (hdr->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME)
                newFid = fid;
        }
        p += hdr->len;
    }

    const bool folder = (meta->mask & FAN_ONDIR) != 0;
    const int32_t pid = meta->pid;
    const bool folderGoes = folder && (meta->mask & (FAN_RENAME | FAN_DELETE));

    if (meta->mask & FAN_RENAME) {
        if (!oldFid || !newFid) {
            flushRename(out);
            emitDropped(out);
            return;
        }
        Resolved from = resolve(oldFid);
        Resolved to = resolve(newFid);
        if (!from.ok || !to.ok) {
            flushRename(out);
            if (from.gone && to.gone)
                return;  // both folders were removed since: their removals are reported
            if (from.gone && to.ok) {
                // It came out of a folder that is gone since: for a client
                // it appears at its new place.
                if (folderGoes)
                    forgetFolder(to.path);
                Attrs a = statItem(to, folder);
                if (!a.ok)
                    a = rememberedAttrs(to.path, to.dir, folder);
                emit(out, folder ? FSE_CREATE_DIR : FSE_CREATE_FILE, pid,
                     {RecordItem::with(to.path, a.mode, a.uid, a.gid)});
                return;
            }
            if (to.gone && from.ok) {
                // It went into a folder that is gone since: it left its old
                // place for good.
                Attrs a = rememberedAttrs(from.path, from.dir, folder);
                m_attrs.erase(from.path);
                if (folderGoes)
                    forgetFolder(from.path);
                emit(out, FSE_DELETE, pid, {RecordItem::with(from.path, a.mode, a.uid, a.gid)});
                return;
            }
            emitDropped(out);
            return;
        }
        if (folderGoes) {
            forgetFolder(from.path);
            forgetFolder(to.path);
        }
        Rename r;
        r.active = true;
        r.pid = pid;
        r.folder = folder;
        r.oldPath = from.path;
        r.newPath = to.path;
        if (m_pending.active) {
            Rename first = m_pending;
            m_pending = Rename();
            struct stat a, b;
            if (first.oldPath == r.newPath && first.newPath == r.oldPath &&
                ::lstat(first.oldPath.c_str(), &a) == 0 && ::lstat(first.newPath.c_str(), &b) == 0) {
                // Both halves of one exchange: A went to B and B to A.
                Attrs x = statPath(first.oldPath), y = statPath(first.newPath);
                remember(first.oldPath, x);
                remember(first.newPath, y);
                emit(out, FSE_EXCHANGE, first.pid,
                     {RecordItem::with(first.oldPath, x.mode, x.uid, x.gid), RecordItem::with(first.newPath, y.mode, y.uid, y.gid)});
                return;
            }
            emitRename(out, first);
        }
        m_pending = r;
        return;
    }

    flushRename(out);
    if (!dfid) {
        emitDropped(out);
        return;
    }
    Resolved where = resolve(dfid);
    if (!where.ok) {
        // A folder removed since the event: what happened inside it is gone
        // with it, and its own removal is reported from the folder that held
        // it (or, when that is gone too, from the nearest one still there).
        // Short-lived folders are common (builds, temporaries); a rescan for
        // each would cost every client a pass over what it watches.
        if (where.gone)
            return;
        // Unreachable otherwise: its events cannot be named.
        emitDropped(out);
        return;
    }

    const bool created = meta->mask & FAN_CREATE;
    const bool deleted = meta->mask & FAN_DELETE;
    const bool modified = meta->mask & (FAN_MODIFY | FAN_CLOSE_WRITE);
    const bool attrib = meta->mask & FAN_ATTRIB;
    Attrs gone;
    if (deleted) {
        gone = rememberedAttrs(where.path, where.dir, folder);
        m_attrs.erase(where.path);
        if (folderGoes)
            forgetFolder(where.path);
    }
    Attrs now = statItem(where, folder);
    // A merged create and delete of one name: when something is there again
    // the delete came first.
    const bool deleteFirst = deleted && created && now.ok;
    if (!now.ok)
        now = rememberedAttrs(where.path, where.dir, folder);
    const std::vector<RecordItem> goneItem = {RecordItem::with(where.path, gone.mode, gone.uid, gone.gid)};
    const std::vector<RecordItem> nowItem = {RecordItem::with(where.path, now.mode, now.uid, now.gid)};
    if (deleteFirst)
        emit(out, FSE_DELETE, pid, goneItem);
    if (created)
        emit(out, folder ? FSE_CREATE_DIR : FSE_CREATE_FILE, pid, nowItem);
    if (modified)
        emit(out, FSE_CONTENT_MODIFIED, pid, nowItem);
    if (attrib)
        emit(out, FSE_STAT_CHANGED, pid, nowItem);
    if (deleted && !deleteFirst)
        emit(out, FSE_DELETE, pid, goneItem);
}

FanotifySource::Resolved FanotifySource::resolve(const void* info) {
    const fanotify_event_info_fid* fid = static_cast<const fanotify_event_info_fid*>(info);
    Resolved r;
    const file_handle* fh = reinterpret_cast<const file_handle*>(fid->handle);
    size_t infoLen = fid->hdr.len;
    size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
    if (fh->handle_bytes > infoLen - fixed)
        return r;
    const char* name = reinterpret_cast<const char*>(fh->f_handle + fh->handle_bytes);
    size_t nameLen = strnlen(name, infoLen - fixed - fh->handle_bytes);
    std::string key(reinterpret_cast<const char*>(&fid->fsid), sizeof fid->fsid);
    key.append(reinterpret_cast<const char*>(fh), sizeof(file_handle) + fh->handle_bytes);
    r.dir = folderPath(key, fid, r.gone);
    if (r.dir.empty())
        return r;
    r.ok = true;
    r.name.assign(name, nameLen);
    r.path = joinPath(r.dir, r.name);
    return r;
}

std::string FanotifySource::folderPath(const std::string& key, const void* info, bool& gone) {
    gone = false;
    auto known = m_folders.find(key);
    if (known != m_folders.end())
        return known->second;

    const fanotify_event_info_fid* fid = static_cast<const fanotify_event_info_fid*>(info);
    int fsid[2];
    std::memcpy(fsid, &fid->fsid, sizeof fsid);
    int mfd = mountFd(std::make_pair(fsid[0], fsid[1]));
    if (mfd < 0)
        return std::string();
    const file_handle* fh = reinterpret_cast<const file_handle*>(fid->handle);
    std::vector<char> copy(sizeof(file_handle) + fh->handle_bytes);
    std::memcpy(copy.data(), fh, copy.size());
    int dfd = ::open_by_handle_at(mfd, reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // ESTALE: the handle names a folder that no longer exists.
        gone = errno == ESTALE;
        return std::string();
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dfd);
    char target[PATH_MAX + 16];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    std::string dir;
    if (n > 0 && static_cast<size_t>(n) < sizeof target - 1 && target[0] == '/') {
        dir.assign(target, n);
        struct stat st;
        if (endsWith(dir, " (deleted)") && ::fstat(dfd, &st) == 0 && st.st_nlink == 0) {
            // Removed after the event, but still held by something: the
            // kernel keeps the path it had when it went, where the event was.
            dir.resize(dir.size() - std::strlen(" (deleted)"));
        }
    }
    ::close(dfd);
    if (dir.empty() || dir[0] != '/')
        return std::string();
    if (m_folders.size() >= kMaxFolders)
        forgetFolders();
    m_folders.emplace(key, dir);
    m_foldersByPath.emplace(dir, key);
    return dir;
}

int FanotifySource::mountFd(const std::pair<int, int>& fsid) {
    auto open = m_openMounts.find(fsid);
    if (open != m_openMounts.end())
        return open->second;
    auto point = m_mountPoints.find(fsid);
    if (point == m_mountPoints.end())
        return -1;
    int fd = ::open(point->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        m_openMounts.emplace(fsid, fd);
    return fd;
}

void FanotifySource::closeMountFds() {
    for (auto& m : m_openMounts)
        ::close(m.second);
    m_openMounts.clear();
}

void FanotifySource::forgetFolders() {
    m_folders.clear();
    m_foldersByPath.clear();
}

void FanotifySource::forgetFolder(const std::string& path) {
    // The folder itself and everything below it: [path, path + "/" ... path + "0").
    auto drop = [this](std::multimap<std::string, std::string>::iterator from,
                       std::multimap<std::string, std::string>::iterator to) {
        for (auto it = from; it != to; ++it)
            m_folders.erase(it->second);
        m_foldersByPath.erase(from, to);
    };
    auto same = m_foldersByPath.equal_range(path);
    drop(same.first, same.second);
    std::string below = path.size() > 1 ? path + "/" : path;
    std::string end = below;
    end.back() = static_cast<char>('/' + 1);
    drop(m_foldersByPath.lower_bound(below), m_foldersByPath.lower_bound(end));
}

FanotifySource::Attrs FanotifySource::statItem(const Resolved& where, bool folder) {
    (void)folder;
    Attrs a = statPath(where.path);
    remember(where.path, a);
    return a;
}

FanotifySource::Attrs FanotifySource::statPath(const std::string& path) {
    Attrs a;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        a.ok = true;
        a.mode = st.st_mode;
        a.uid = st.st_uid;
        a.gid = st.st_gid;
    }
    return a;
}

FanotifySource::Attrs FanotifySource::rememberedAttrs(const std::string& path, const std::string& dir, bool folder) {
    // The item is gone: its last known attributes, else its folder's owner,
    // group and permissions; the kind comes from the event.
    Attrs a;
    auto it = m_attrs.find(path);
    if (it != m_attrs.end()) {
        a = it->second;
    } else {
        struct stat st;
        if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
            a.mode = st.st_mode & 07777;
            a.uid = st.st_uid;
            a.gid = st.st_gid;
        }
    }
    a.ok = true;
    uint32_t perms = a.mode & 07777;
    if (folder)
        a.mode = S_IFDIR | perms;
    else if ((a.mode & S_IFMT) == 0 || (a.mode & S_IFMT) == S_IFDIR)
        a.mode = S_IFREG | perms;
    return a;
}

void FanotifySource::remember(const std::string& path, const Attrs& attrs) {
    if (attrs.ok)
        m_attrs[path] = attrs;
}

void FanotifySource::emit(std::string& out, int32_t type, int32_t pid, const std::vector<RecordItem>& items) {
    // A path the system cannot pass to a call names nothing a client can
    // look at: the client must rescan instead.
    for (const RecordItem& item : items) {
        if (item.path.size() >= PATH_MAX) {
            emitDropped(out);
            return;
        }
    }
    if (!RecordWriter::append(out, type, pid, items)) {
        emitDropped(out);  // a path too long for a record: the client must rescan
        return;
    }
    m_lastWasDropped = false;
}

void FanotifySource::emitDropped(std::string& out) {
    if (m_lastWasDropped)
        return;  // one is enough until something else is reported
    RecordWriter::append(out, FSE_EVENTS_DROPPED, 0, {});
    m_lastWasDropped = true;
}

void FanotifySource::emitRename(std::string& out, const Rename& r) {
    Attrs a = statPath(r.newPath);
    if (!a.ok)
        a = rememberedAttrs(r.oldPath, std::string(), r.folder);
    m_attrs.erase(r.oldPath);
    remember(r.newPath, a);
    emit(out, FSE_RENAME, r.pid, {RecordItem::with(r.oldPath, a.mode, a.uid, a.gid), RecordItem::with(r.newPath, a.mode, a.uid, a.gid)});
}

void FanotifySource::flushRename(std::string& out) {
    if (!m_pending.active)
        return;
    Rename r = m_pending;
    m_pending = Rename();
    emitRename(out, r);
}

}  // namespace Relay
