#pragma once
// What the local change chain reads of the snapshot: the scanner fills its
// mirror from every stored item, the move filter reads the bookmark data
// (link buffer) stored with a file or folder row. Kept this small so the
// chain can be driven by a plain in-memory source in tests and benches;
// `fromSnapshot` adapts the engine's snapshot store.

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {

class Snapshot;

class LocalSnapshotSource {
public:
    typedef boost::shared_ptr<LocalSnapshotSource> ptr;
    /// Full local path, whether it is a folder, its stored modification
    /// time and its stored size (both 0 for folders).
    typedef boost::function<void(const std::string& path, bool isFolder, long long mtime,
                                 long long size)>
        ItemCallback;

    virtual ~LocalSnapshotSource() {}

    /// Calls `fn` once per stored file, then once per stored folder.
    virtual void forEachItem(const ItemCallback& fn) = 0;
    /// True, with the stored link buffer (possibly empty), when a folder row
    /// exists for `path`.
    virtual bool getFolderLinkBuffer(const std::string& path, std::string& linkBuffer) = 0;
    /// True, with the stored link buffer (possibly empty), when a file row
    /// exists for `path`.
    virtual bool getFileLinkBuffer(const std::string& path, std::string& linkBuffer) = 0;

    /// Runs `fn` holding the lock the engine holds while it changes an item
    /// and its row together, so that `fn` sees the disk and the rows in step.
    /// Without such a lock (the default) `fn` just runs.
    virtual void withLock(const boost::function<void()>& fn) { fn(); }

    /// The engine's snapshot as a source; null for a null snapshot.
    static ptr fromSnapshot(const boost::shared_ptr<Snapshot>& snapshot);
};

}  // namespace Sync
