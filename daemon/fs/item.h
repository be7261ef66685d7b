#pragma once
// Handles on objects of the local file system.
//
// An item is a path plus behaviour: it caches nothing and asks the file system
// on every call. Failures are reported by the result (false, null, -1), logged
// at error level with the path and the system's error text, and passed to the
// root-volume hook; nothing here throws for a failure of the file system.

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"

namespace Sync {
namespace fs {

struct ItemInfo {
    bool isFolder = false;
    bool isSymlink = false;
    /// All bits set when the size cannot be read (always for folders).
    uint64_t size = ~uint64_t(0);
    time_t lastWriteTime = 0;
};

class Item : public boost::enable_shared_from_this<Item>, boost::noncopyable {
public:
    typedef boost::shared_ptr<Item> ptr;

    explicit Item(const Path& path);
    virtual ~Item();

    /// Follows symbolic links; a missing path or dangling link logs and gives false.
    virtual bool exists() const;
    virtual Path getPath() const;
    virtual bool getLastWriteTime(time_t& time) const;
    virtual bool setLastWriteTime(time_t time);
    virtual bool isFolder() const = 0;
    virtual bool isSymlink() const;
    virtual bool isFifo() const = 0;
    /// True when the owner-write bit is clear.
    virtual bool isReadOnly() const;
    virtual bool setReadOnly(bool readOnly);
    /// Changes only the owner-write bit; reports the earlier state in `wasReadOnly`.
    virtual bool setReadOnly(bool readOnly, bool& wasReadOnly);
    virtual bool removeAll();
    virtual bool remove();
    /// Moves the item out of the way under the first free name of the form
    /// "name <owner>'s conflicting copy <n>.ext"; null when the move fails.
    virtual ptr createConflictingCopy(const Path& path, const std::string& owner);
    virtual bool getInfo(ItemInfo& info) const;
    virtual bool copyTo(const Path& destination) = 0;

    /// Copies the item (a symbolic link as a link); the copy, or null.
    ptr copy(const Path& destination);
    /// Moves the item; the item at the destination, or null. Whatever was at
    /// the destination is replaced only once the move is known to succeed; a
    /// failed move leaves both the source and the destination as they were.
    ptr move(const Path& destination);

protected:
    /// A new handle of the same kind at another path.
    ptr makeAt(const Path& path) const;
    ptr self();

    const Path m_path;
};

/// The name a conflicting copy number `n` of `path` gets for `owner`
/// (n = 0 is the path itself). A "/" or NUL in the owner text is replaced so
/// that the copy stays in the item's own folder.
std::string conflictingCopyName(const std::string& path, const std::string& owner, unsigned n);

} // namespace fs
} // namespace Sync
