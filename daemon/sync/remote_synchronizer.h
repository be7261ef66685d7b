#pragma once
// Applies the server changes that the remote change detector finds to the
// local sync folder: the detector's only listener. Each event is handled
// under the snapshot's recursive fiber lock (so local events, remote events
// and transfer completions are applied one at a time), and acknowledged to
// the detector according to its result, so that the feed positions are saved
// only once every change read from them was applied or skipped for good.
//
// This file holds the construction, the dispatch, the acknowledgement rule,
// the events parked until their parent folder exists, the per-item transfer
// error reports and the path checks shared by the folder, file and download
// handlers.
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "daemon/engine/components.h"
#include "daemon/fs/item.h"
#include "daemon/fs/path.h"
#include "daemon/snapshot/snapshot.h"
#include "daemon/sync/remote_change_detector.h"

namespace Sync {

// The other parts are declared by the engine's parts table.
class DeleteCache;
class File;
class Job;

class RemoteSynchronizer : public IRemoteSynchronizer {
public:
    RemoteSynchronizer(const boost::shared_ptr<IRemoteChangeDetector>& detector,
                       const boost::shared_ptr<Snapshot>& snapshot, const boost::shared_ptr<Blacklist>& blacklist,
                       const boost::shared_ptr<FileQueue>& fileQueue, const boost::shared_ptr<RetryQueue>& retryQueue,
                       const std::string& userName, const fs::Path& root, const fs::Path& deleteCachePath,
                       const boost::shared_ptr<EventSource>& localEventSource, NewSyncTree* syncTree);
    ~RemoteSynchronizer() override;

    /// The detector's initial scan on this fiber (its events applied as they
    /// come), then its poll thread, whatever the scan returned.
    void start(boost::shared_ptr<TarvikResource> serviceRoot,
               boost::shared_ptr<MetadataOperation> metadataOperation) override;
    /// Stops the detector (waiting for its thread) and drops the file queue.
    void stop() override;
    void cleanupDeleteCache() override;

    /// Whether one name from a server document may become one local path
    /// component: kDownloadIllegalPath for an empty name, ".", "..", a name
    /// holding "/" or NUL or bytes that are not UTF-8, or one over 255 bytes;
    /// else kNoError.
    static int checkServerName(const std::string& name);
    /// Whether a server hash may name a delete-cache entry: exactly 64 hex
    /// digits, so that it can never form a path of its own.
    static bool isContentHash(const std::string& hash);

    bool hasDeleteCache() const { return m_deleteCache.get() != NULL; }
    size_t pendingEventCount() const { return m_pendingEvents.size(); }

protected:
    // The handlers of folder and file changes. Protected so that a test can
    // give the dispatch scripted results.
    // Folder changes and removals, and file removals
    // (remote_folder_changes.cpp).
    virtual int onFolderChanged(const RemoteEvent& event);
    virtual int onFolderRemoved(const RemoteEvent& event);
    virtual int onFileRemoved(const RemoteEvent& event);
    int createLocalFolder(const ItemPtr& folder, std::string& localPath);
    int moveLocalFolder(const ItemPtr& folder, const std::string& oldPath, std::string& newPath);
    std::string getFolderPath(const ItemPtr& item);
    void removeLocalDirectory(const std::string& path);
    /// The local copy of the event's item stays where it is as a new local
    /// item: its rows go, and the watcher is shown it as new, so that it is
    /// uploaded again.
    void keepAsNewLocalItem(const RemoteEvent& event);
    /// Shows the watcher the item at `path` (and all in it) as changed, so
    /// that one without a snapshot row is uploaded as new, and one whose row
    /// it no longer matches as a new version.
    void showAsNewLocalItem(const std::string& path);
    /// After the file at `path` left it (renamed or removed for the
    /// server): the other spellings of its name in its folder are shown to
    /// the watcher as changed.
    void showOtherSpellings(const std::string& path);

    // File creations and changes, and the downloads they start
    // (remote_file_changes.cpp).
    virtual int onFileChanged(const RemoteEvent& event);
    int onFileCreated(const RemoteEvent& event, const ItemPtr& file);
    int onFileModified(const RemoteEvent& event, const ItemPtr& file,
                       const boost::shared_ptr<Snapshot::FileInfo>& row, const std::string& localPath);
    int renameLocalFile(const ItemPtr& file, const boost::shared_ptr<Snapshot::FileInfo>& row,
                        const fs::ItemInfo& localInfo, const std::string& oldPath, std::string& newPath);
    int createEmptyFile(const boost::shared_ptr<File>& file, const std::string& path);
    int restoreFromDeleteCache(const boost::shared_ptr<File>& file, const std::string& path,
                               const std::string& cachedPath);
    int scheduleDownload(const RemoteEvent& event, const boost::shared_ptr<File>& file, const std::string& path);
    void onDownloadFinished(const boost::shared_ptr<Job>& job, const RemoteEvent& event, const std::string& path,
                            long localMtimeAtSchedule);
    /// Called as a server file's content (a download, an emptied file, one
    /// from the delete cache) is put at `path`: just before (the local file
    /// was looked at already), and just after it stands there (before its
    /// row is written). Points where a test can act as a user.
    virtual void beforePlacing(const std::string& path) { (void)path; }
    virtual void afterPlacing(const std::string& path) { (void)path; }
    /// True when the file at `path`, with the time it had when its download
    /// was scheduled, no longer holds the version its row records.
    bool editedInTheSameSecond(const std::string& path, const fs::ItemInfo& info, long localMtimeAtSchedule);
    void completeDownload(int code, const std::string& uuid, const boost::shared_ptr<Job>& job,
                          const RemoteEvent& event);
    /// True when the snapshot has the folder at the parent path of `path` as
    /// another server folder than the one of `file`, and that one elsewhere.
    bool folderReplaced(const boost::shared_ptr<File>& file, const std::string& path);
    /// Where a finished download of `path` goes when the local folder of
    /// `path` is gone: true with `target` set to the place for the content;
    /// false when the download was completed or handed to the retry queue
    /// here. See the definition for the cases.
    bool placeWithoutFolder(const boost::shared_ptr<Job>& job, const RemoteEvent& event,
                            const boost::shared_ptr<File>& file, const std::string& path, bool waitedBefore,
                            std::string& target);

    /// The slot connected to the detector.
    void onRemoteEvent(const RemoteEvent& event);

    // Reports of per-item results to the user interface.
    int setTransferResult(int code, const std::string& uuid, const std::string& path);
    int clearError(int code, const std::string& uuid);
    int addError(unsigned code, const std::string& uuid, const std::string& path);
    /// The path a notification names for the item `uuid` at `path`: the
    /// path, or for one that leaves the sync folder or holds control bytes,
    /// a quoted, cut form of its name inside the sync folder with the id.
    std::string reportedPath(const std::string& path, const std::string& uuid) const;

    /// Whether a local path built from server names may be written: inside
    /// the sync folder, not ignored, representable here and not too long.
    int checkLocalPath(const fs::Path& path);
    /// Whether a server item known locally at `localPath` has another parent
    /// or another name on the server (a change of case or Unicode form alone
    /// is no rename).
    bool hasMoved(const ItemPtr& item, const fs::Path& localPath);
    void cancelDownload(const fs::Path& path);
    void cancelDownloadById(const std::string& uuid);
    /// Cancels the downloads of an item unless one is for `path`.
    void cancelDownloadsElsewhere(const std::string& uuid, const std::string& path);

    boost::shared_ptr<FileQueue> m_fileQueue;
    boost::shared_ptr<Snapshot> m_snapshot;
    boost::shared_ptr<Blacklist> m_blacklist;
    std::string m_userName;
    boost::shared_ptr<DeleteCache> m_deleteCache;
    boost::shared_ptr<IRemoteChangeDetector> m_detector;
    std::map<std::string, std::string> m_transferErrors;
    std::map<std::string, unsigned int> m_activeDownloads;
    std::list<RemoteEvent> m_pendingEvents;
    boost::shared_ptr<RetryQueue> m_retryQueue;
    fs::Path m_root;
    boost::shared_ptr<EventSource> m_eventSource;
    NewSyncTree* m_syncTree;
    /// Download jobs whose local folder was found missing while the snapshot
    /// still had it there; tried once more after a retry period. (A job
    /// dropped meanwhile leaves an expired entry, which counts for nothing.)
    std::map<const Job*, boost::weak_ptr<Job> > m_waitingForFolder;
    /// A download made its missing folder again (see placeWithoutFolder).
    bool m_folderMadeAgain = false;
    /// Ids of the folders removed on the server, and of the folders the
    /// snapshot had below them, to whether the snapshot still had the folder
    /// when its removal arrived (a removal made elsewhere, applied here) or
    /// not (this side's own deletion coming back, or a folder never seen
    /// here). An item that the server last showed inside one of them went
    /// with it.
    std::map<std::string, bool> m_removedFolders;

private:
    int processEvent(const RemoteEvent& event);
    void processPendingEvents();
    void dropSupersededEvents(const RemoteEvent& event);
    int onObjectChanged(const RemoteEvent& event);
    int onObjectRemoved(const RemoteEvent& event);
    /// The removal handler of the event's item; a folder's id and those of
    /// the folders the snapshot has below it are kept as removed first.
    int applyRemoval(const RemoteEvent& event);
    /// For the change of an item that the server shows inside a removed
    /// folder: a removal made elsewhere took the item along, and its local
    /// copy goes too; this side's own deletion of a folder never takes along
    /// an item that it did not know was in there, and the item stays here as
    /// a new local item.
    int applyInRemovedFolder(const RemoteEvent& event);
    /// Parked changes of items inside removed folders are applied as above,
    /// and acknowledged.
    void resolvePendingInRemovedFolders();

    boost::signals2::scoped_connection m_connection;
};

/// A remote synchronizer with a change detector of its own on the
/// snapshot and pool of `args`: what the engine's parts table makes.
boost::shared_ptr<IRemoteSynchronizer> createRemoteSynchronizer(const RemoteSynchronizerArgs& args);

}  // namespace Sync
