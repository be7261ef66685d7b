#pragma once
// Lists the direct entries of one folder as items, unsorted, hidden ones
// included, "." and ".." never. The usual loop: open; then, until isDone,
// getItem and next.

#include <boost/filesystem/operations.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/item.h"

namespace Sync {
namespace fs {

class FolderIterator {
public:
    typedef boost::shared_ptr<FolderIterator> ptr;
    virtual ~FolderIterator() {}
    virtual bool open() = 0;
    virtual void close() = 0;
    /// The current entry (following symbolic links) or null when done or when
    /// the entry cannot be queried (it may have vanished).
    virtual Item::ptr getItem() = 0;
    virtual bool next() = 0;
    virtual bool isDone() = 0;
};

class FolderIteratorImpl : public FolderIterator {
public:
    explicit FolderIteratorImpl(const Path& path);

    bool open() override;
    void close() override;
    Item::ptr getItem() override;
    bool next() override;
    bool isDone() override;

    /// The current entry's name, empty when done.
    std::string currentName() const;

private:
    Path m_path;
    boost::filesystem::directory_iterator m_it;
};

} // namespace fs
} // namespace Sync
