#pragma once
// Link buffers: a record that finds a file or folder again after it was
// renamed or moved within its volume. Stored with snapshot rows as text.
//
// The record holds the item's device and inode, its birth time where the file
// system keeps one, and its path when the buffer was made; it is Base64 text
// that always ends in "=" padding, so it never looks like a number. Resolving
// tries the recorded path (same device and inode), then the inode index that
// the scanner keeps, then the recorded parent folder (a rename in place).

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Sync {

/// The link buffer of the item at `path`; empty (with an error line) when
/// there is none.
std::string CreateLinkBuffer(const std::string& path);
/// The current path of the item a buffer was made for; empty when the buffer
/// is empty or malformed or the item is gone.
std::string ResolveLinkBuffer(const std::string& linkBuffer);

/// Device and inode to path, kept by whoever walks the sync folder (the
/// scanner) so that buffers follow moves between folders.
class LinkIndex {
public:
    static LinkIndex& instance();

    /// Records the item now at `path` (not following symbolic links).
    void record(const std::string& path);
    void record(dev_t dev, ino_t ino, const std::string& path);
    void forget(const std::string& path);
    bool lookup(dev_t dev, ino_t ino, std::string& path) const;
    void clear();
    size_t size() const;

private:
    typedef std::pair<dev_t, ino_t> Key;
    mutable std::mutex m_mutex;
    std::map<Key, std::string> m_byInode;
    std::map<std::string, Key> m_byPath;
};

} // namespace Sync
