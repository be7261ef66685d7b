/*
 * Packs the identity of a file system object into Base64 text and later turns that text back into
 * the object's current path. CreateLinkBuffer writes device, inode, birth time and path through
 * put; ResolveLinkBuffer reads them back through decode and tries up to three candidate paths,
 * accepting one only after stillThere has checked it against the disk. LinkIndex supplies the
 * second candidate from two maps that mirror each other under one mutex. Writer and reader share
 * field order and widths, so a change to one must be made in the other.
 */
#include "daemon/fs/link_buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include "daemon/fs/fs.h"
#include "daemon/fs/pathhelp.h"
#include "voveri/log.h"
#include "voveri/string.h"

namespace Sync {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");
    return g_log;
}

// First byte of each record; decode rejects any other value, so a changed layout needs a new
// number.
const uint8_t kVersion = 1;
const uint8_t kHasBirthTime = 1;
// version, flags, dev, ino, birth seconds, birth nanoseconds, path length
const size_t kHeaderSize = 1 + 1 + 8 + 8 + 8 + 4 + 4;

struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool hasBirthTime = false;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
};

bool identify(const std::string& path, Identity& id)
{
    struct statx stx;
    // A symbolic link is identified as itself, not as its target, which matches the lstat in
    // LinkIndex::record.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0)
        return false;
    // Joined into one number so that it can be compared with the st_dev values the index is keyed
    // by.
    id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.ino = stx.stx_ino;
    // The kernel clears this bit in the returned mask when the file system gives no birth time;
    // the fields are then stored as zero and same ignores them.
    id.hasBirthTime = (stx.stx_mask & STATX_BTIME) != 0;
    id.birthSeconds = id.hasBirthTime ? stx.stx_btime.tv_sec : 0;
    id.birthNanoseconds = id.hasBirthTime ? stx.stx_btime.tv_nsec : 0;
    return true;
}

/// The same object: device and inode, and the birth time when both know it
/// (an inode number reused by a newer file is not the old item).
bool same(const Identity& a, const Identity& b)
{
    if (a.dev != b.dev || a.ino != b.ino)
        return false;
    if (a.hasBirthTime && b.hasBirthTime)
        return a.birthSeconds == b.birthSeconds && a.birthNanoseconds == b.birthNanoseconds;
    return true;
}

// Writes the low bytes first, whatever the machine's byte order: 0x0102 in two bytes becomes 02
// 01.
void put(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += (char)((value >> (8 * i)) & 0xFF);
}

// Reverses put and advances pos. It does no bounds check, so the caller must know that the bytes
// are there.
uint64_t get(const std::string& in, size_t& pos, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= (uint64_t)(unsigned char)in[pos + i] << (8 * i);
    pos += bytes;
    return value;
}

bool decode(const std::string& linkBuffer, Identity& id, std::string& path)
{
    std::string raw;
    try {
        raw = Voveri::base64decode(linkBuffer);
    } catch (const std::exception&) {
        return false;
    }
    // A full header is 34 bytes; this one check covers all the fixed-width reads below.
    if (raw.size() < kHeaderSize || (unsigned char)raw[0] != kVersion)
        return false;
    size_t pos = 1;
    id.hasBirthTime = (get(raw, pos, 1) & kHasBirthTime) != 0;
    id.dev = get(raw, pos, 8);
    id.ino = get(raw, pos, 8);
    id.birthSeconds = (int64_t)get(raw, pos, 8);
    id.birthNanoseconds = (uint32_t)get(raw, pos, 4);
    uint64_t length = get(raw, pos, 4);
    // pos is 34 here and the size is at least that, so the subtraction cannot wrap. Zero bytes
    // after the path are padding and are left out by the length.
    if (length > raw.size() - pos)
        return false;
    path = raw.substr(pos, (size_t)length);
    return true;
}

bool stillThere(const std::string& path, const Identity& recorded)
{
    Identity now;
    return !path.empty() && identify(path, now) && same(now, recorded);
}

/// An entry of `folder` with the recorded inode, for a rename in place.
std::string searchFolder(const std::string& folder, const Identity& recorded)
{
    std::string found;
    // An empty folder stands for the root; the candidate built below then comes out as "/name".
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir)
        return found;
    while (struct dirent* entry = ::readdir(dir)) {
        // The inode from the directory entry is a cheap filter that saves a statx call for each
        // other name; stillThere then confirms device and birth time. Subfolders are not entered.
        if (entry->d_ino != recorded.ino || !std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        std::string candidate = folder + "/" + entry->d_name;
        if (stillThere(candidate, recorded)) {
            found = candidate;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

std::string CreateLinkBuffer(const std::string& path)
{
    Identity id;
    if (!Sync::fs::getItem(Sync::fs::Path(path)) || !identify(path, id)) {
        VOVERI_LOG_ERROR(logger()) << "requested file or folder not found on filesystem (" << path << ")";
        return std::string();
    }
    std::string raw;
    put(raw, kVersion, 1);
    put(raw, id.hasBirthTime ? kHasBirthTime : 0, 1);
    put(raw, id.dev, 8);
    put(raw, id.ino, 8);
    put(raw, (uint64_t)id.birthSeconds, 8);
    put(raw, id.birthNanoseconds, 4);
    put(raw, path.size(), 4);
    raw += path;
    // Pad so that the text always ends in "==": it can never pass for a number.
    while (raw.size() % 3 != 1)
        raw += '\0';
    // The size now leaves remainder 1 when divided by 3. A 10-byte path gives 34 + 10 = 44,
    // remainder 2, so two zero bytes are added to make 46.
    std::string result = Voveri::base64encode(raw);
    VOVERI_LOG_TRACE(logger()) << "path: " << path << " was converted into localID: [" << result << "]";
    return result;
}

std::string ResolveLinkBuffer(const std::string& linkBuffer)
{
    if (linkBuffer.empty()) {
        VOVERI_LOG_ERROR(logger()) << "No link buffer to resolve";
        return std::string();
    }
    Identity recorded;
    std::string recordedPath, path;
    if (!decode(linkBuffer, recorded, recordedPath)) {
        VOVERI_LOG_DEBUG(logger()) << "Cannot resolve path for given link buffer";
        return std::string();
    }
    if (stillThere(recordedPath, recorded)) {
        path = recordedPath;
    } else {
        std::string indexed;
        // The index may lag behind the disk, so its answer counts only if the recorded object is
        // really at that path; otherwise the search goes on in the old parent folder.
        if (LinkIndex::instance().lookup((dev_t)recorded.dev, (ino_t)recorded.ino, indexed) &&
            stillThere(indexed, recorded))
            path = indexed;
        else
            path = searchFolder(PathHelp::parentPath(recordedPath), recorded);
    }
    if (path.empty()) {
        VOVERI_LOG_DEBUG(logger()) << "Cannot resolve path for given link buffer";
    }
    VOVERI_LOG_TRACE(logger()) << "link buffer: [" << linkBuffer << "] was was resolved into path: " << path;
    return path;
}

LinkIndex& LinkIndex::instance()
{
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static LinkIndex* index = new LinkIndex();
    return *index;
}

void LinkIndex::record(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        record(st.st_dev, st.st_ino, path);
}

// Keeps the maps one-to-one: a path has one key and a key has one path. If A was inode 7 and now
// holds inode 9, which was last seen at B, both 7 to A and B to 9 are dropped before 9 to A is
// stored.
void LinkIndex::record(dev_t dev, ino_t ino, const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Key key(dev, ino);
    std::map<std::string, Key>::iterator old = m_byPath.find(path);
    if (old != m_byPath.end()) {
        // The inode entry goes first, because its key is read through the iterator that the next
        // line invalidates.
        m_byInode.erase(old->second);
        m_byPath.erase(old);
    }
    std::map<Key, std::string>::iterator previous = m_byInode.find(key);
    if (previous != m_byInode.end()) {
        m_byPath.erase(previous->second);
        m_byInode.erase(previous);
    }
    m_byInode[key] = path;
    m_byPath[path] = key;
}

void LinkIndex::forget(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, Key>::iterator it = m_byPath.find(path);
    if (it == m_byPath.end())
        return;
    m_byInode.erase(it->second);
    m_byPath.erase(it);
}

bool LinkIndex::lookup(dev_t dev, ino_t ino, std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<Key, std::string>::const_iterator it = m_byInode.find(Key(dev, ino));
    if (it == m_byInode.end())
        return false;
    // Written only on a hit; a miss leaves the caller's string as it was.
    path = it->second;
    return true;
}

void LinkIndex::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byInode.clear();
    m_byPath.clear();
}

size_t LinkIndex::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byPath.size();
}

} // namespace Sync
