/*
 * An adapter passes the scanner's and move filter's reads on to the engine's snapshot store,
 * dropping the columns they do not need. It shares ownership of the snapshot, so the store lives
 * at least as long as the source.
 */
#include "daemon/local/snapshot_source.h"

#include "daemon/core/temp_scheduler.h"
#include "daemon/snapshot/snapshot.h"

namespace Sync {

namespace {

class SnapshotSource : public LocalSnapshotSource {
public:
    explicit SnapshotSource(const boost::shared_ptr<Snapshot>& snapshot) : m_snapshot(snapshot) {}

    void forEachItem(const ItemCallback& fn) override
    {
        m_snapshot->forEachItem(
            [&fn](const std::string& path, const std::string&, bool isFolder, long mtime,
                  long long size) { fn(path, isFolder, static_cast<long long>(mtime), size);
            });
    }

    bool getFolderLinkBuffer(const std::string& path, std::string& linkBuffer) override
    {
        std::string uuid;
        std::string url;
        return m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer);
    }

    bool getFileLinkBuffer(const std::string& path, std::string& linkBuffer) override
    {
        // Null means no file row; a row with an empty link buffer still returns true.
        boost::shared_ptr<Snapshot::FileInfo> info = m_snapshot->getFileInfo(path, false);
        if (!info)
            return false;
        linkBuffer = info->linkBuffer;
        return true;
    }

    void withLock(const boost::function<void()>& fn) override
    {
        // The scanner may run on a reader thread without a scheduler.
        TempScheduler scheduler;
        // Declared after the scheduler, so it is released while the scheduler still exists. The
        // mutex is recursive: a fiber that already holds it can enter.
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
        fn();
    }

private:
    boost::shared_ptr<Snapshot> m_snapshot;
};

}  // namespace

LocalSnapshotSource::ptr LocalSnapshotSource::fromSnapshot(const boost::shared_ptr<Snapshot>& snapshot)
{
    if (!snapshot)
        return ptr();
    return ptr(new SnapshotSource(snapshot));
}

}  // namespace Sync
