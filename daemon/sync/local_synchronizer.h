#pragma once
// The last stage of the local chain: turns the debounced events of the sync
// folder into work for the server. Folder creations, moves and removals are
// sent at once on the delivering fiber; new and changed files become upload
// jobs in the file queue, completed by onUploadFinished. A removal that the
// server refuses (read-only share) is undone by restoring the server's copy.
//
// Every event and every job completion runs under the snapshot's recursive
// fiber lock, so local events, remote events and completions never interleave.

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "daemon/core/metadata_operation.h"
#include "daemon/fs/item.h"
#include "daemon/fs/path.h"
#include "daemon/http/connection_pool.h"
#include "daemon/local/local_event_handler.h"
#include "daemon/snapshot/snapshot.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class Blacklist;
class ConfigResource;
class FileQueue;
class Folder;
class ItemMover;
class File;
class Item;
class Job;
class NewSyncTree;
class RetryQueue;
class SyncItem;
class TarvikResource;

class LocalSynchronizer : public LocalEventHandler {
public:
    LocalSynchronizer(boost::shared_ptr<Voveri::IOManager> ioManager, boost::shared_ptr<Snapshot> snapshot,
                      boost::shared_ptr<Blacklist> blacklist, boost::shared_ptr<FileQueue> fileQueue,
                      boost::shared_ptr<RetryQueue> retryQueue, boost::shared_ptr<MetadataOperation> metadataOperation,
                      Connection::HttpConnectionPoolPtr connectionPool, boost::shared_ptr<TarvikResource> serviceRoot,
                      boost::shared_ptr<ConfigResource> config, const std::string& userName, const fs::Path& root,
                      NewSyncTree* syncTree);
    ~LocalSynchronizer() override;

    void handleEvent(const LocalEvent& event) override;
    /// handleEvent without waiting for room in the file queue (for callers
    /// that may hold the snapshot's lock).
    void handleEventNow(const LocalEvent& event);

    /// Posts FILE_UPLOADED with `code` for `path`, and remembers the paths
    /// whose last report was an error.
    void postUploadResult(int code, const std::string& path);
    /// The item at `path` is in step with the server now: when an error was
    /// reported for it, FILE_UPLOADED with kNoError clears it.
    void clearUploadError(const std::string& path);

    /// Makes sure the folder at `path` and its missing ancestors exist on the
    /// server and are recorded; kNoError with the server folder in `folder`.
    int createFolderOnServer(const fs::Path& path, boost::shared_ptr<Folder>& folder);
    /// As above; when `removedOnServer` is given and the snapshot knows the
    /// folder but the server no longer has it (the server removed it), sets
    /// it and returns kNoError without a folder instead of recreating it.
    int createFolderOnServer(const fs::Path& path, boost::shared_ptr<Folder>& folder, bool* removedOnServer);
    /// The server folder recorded for the local folder at `path` is gone:
    /// another device removed it with what it held. Files here in step with
    /// their rows go to the Trash, as the server's removal event would do;
    /// the rows below the folder are dropped, so new or edited files are
    /// uploaded as new into the folder made in its place. Called before the
    /// folder is made again, whose new id leaves the removal event of the old
    /// one unknown here.
    void applyServerRemoval(const std::string& path);
    /// The server folder `id`, found holding the name of the local folder at
    /// `path`, is recorded at another local path: moves that folder's
    /// entries and rows to `path` (as the server's rename of it would) when
    /// none of their names is taken there.
    void adoptRecordedFolder(const std::string& id, const std::string& path);

    /// Withdraws earlier transfers of the path, checks the server's limits and
    /// queues an upload job; kUploadStarted, or the reason it was not queued.
    int uploadFile(const std::string& path, const unsigned long long& size, const time_t& mtime);
    void cancelDownload(const fs::Path& path);
    void cancelUpload(const fs::Path& path);
    bool hasProhibitedExtension(const fs::Path& path);

    /// Keeps a local event whose handling stopped because the server could
    /// not be reached or answered with a server error. One waiting entry in
    /// the retry queue stands for all kept events; when the retry queue hands
    /// it back, they are handled again in the order they were kept.
    void deferEvent(const LocalEvent& event);
    /// True when a move of the item with server id `itemId` waits among the
    /// kept events.
    bool waitingMoveOf(const std::string& itemId) const;
    /// The number of kept events.
    size_t deferredEvents()
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
        return m_deferred.size();
    }

    void onUploadFinished(boost::shared_ptr<Job> job);
    void completeUpload(int code, const boost::shared_ptr<Job>& job);

    void scheduleDownload(boost::shared_ptr<File> file, const std::string& path);
    boost::shared_ptr<Job> findJob(const fs::Path& path);
    void onDownloadFinished(boost::shared_ptr<Job> job, const std::string& path);
    void completeDownload(int code, const boost::shared_ptr<Job>& job);
    void restoreItems(boost::shared_ptr<Folder> folder, const std::string& path);
    /// A file the server moved to `path` (in a folder brought back here)
    /// from where this side still keeps it in step: the local copy and its
    /// row go there, as the server's move would take them. False when the
    /// file has no such copy here (it is to be downloaded).
    bool followServerMove(const boost::shared_ptr<File>& file, const std::string& path);

    /// Puts a local item back at `to` (a refused move); an item that stands
    /// at `to` meanwhile is never replaced: the item goes to a conflicting copy.
    static void moveLocally(const std::string& to, const std::string& from, const std::string& owner,
                            const fs::Path& root, NewSyncTree* tree);

protected:
    void onItemChanged(const LocalEvent& event) override;
    void onItemMoved(const LocalEvent& event) override;
    void onItemRemoved(const LocalEvent& event) override;

private:
    /// The server file at `from` whose local move did not reach the server
    /// (its new name was taken there) and whose content now stands under
    /// the new name here: removed on the server, or brought back to `from`
    /// when `server` (as fetched for the move) has another version than `row`.
    /// A file of a merged folder's old server folder whose name is taken in
    /// the target by `takerId`, recorded here at `to` where the local file
    /// now stands: removed on the server when unchanged since this side's
    /// row (true), brought back to `from` when changed elsewhere (false).
    /// Downloads the server file to `from` again, making its missing local
    /// folders first (a merge left it in the old server folder).
    void bringBackMergedFile(const boost::shared_ptr<File>& file, const std::string& from);
    bool leaveMergedFile(const boost::shared_ptr<File>& file, const std::string& takerId, const std::string& from,
                         const std::string& to);
    /// A file of a merged folder's old server folder whose name is taken
    /// in the target by another file, while its local copy (in step) stands
    /// at `to`: moved, here and on the server, to the first free
    /// conflicting-copy name beside `to`; false when it is not in step or
    /// the server refuses.
    bool keepAsConflictingCopy(const boost::shared_ptr<File>& file, const boost::shared_ptr<ItemMover>& mover,
                               const std::string& to);
    /// After a removal or move of `path`: the other spellings of its name in
    /// its folder, refused while it held the name, are sent now that the
    /// name is free (no file and no row at the path).
    void retryOtherSpellings(const std::string& path);
    /// True when the last error reported for the name of `path` was for
    /// this very spelling (and is not cleared since).
    bool wasRefused(const std::string& path);
    void leaveMoveSource(const std::string& from, const boost::shared_ptr<Snapshot::FileInfo>& row,
                         const boost::shared_ptr<File>& server);
    boost::shared_ptr<SyncItem> addToSyncTree(const LocalEvent& event);
    boost::shared_ptr<Item> getServerItem(const std::string& path, boost::shared_ptr<Snapshot::FileInfo>& row);
    boost::shared_ptr<Item> getServerItem(const std::string& path);
    boost::shared_ptr<Folder> getServerFolder(const std::string& path);
    boost::shared_ptr<File> getServerFile(const std::string& path, boost::shared_ptr<Snapshot::FileInfo>& row);
    int removeFolderOnServer(const std::string& path, boost::shared_ptr<Item> item);
    /// True when everything below the server folder (recorded here at
    /// `path`) is known here: each folder has its row, each file its row
    /// with the server's version and no version of another device below it.
    bool holdsOnlyKnownItems(const boost::shared_ptr<Folder>& folder, const std::string& path);
    /// Removes on the server what below the folder is known here (as above)
    /// and the folders this empties; true when the folder itself is empty
    /// then. Items another device put there stay, with their folders.
    bool removeKnownItems(const boost::shared_ptr<Folder>& folder, const std::string& path);
    /// True when the server file holds no version that this side neither
    /// wrote nor fetched: its version is the row's, no upload of this side
    /// landed on top of another device's version, and the row's version was
    /// not given to local content that never was that version.
    bool holdsOnlyKnownVersions(const boost::shared_ptr<File>& server, const Snapshot::FileInfo& row);
    /// Remembers that the server file `id` holds a version of another
    /// device below this side's latest one.
    void noteForeignVersion(const std::string& id);
    int removeFileOnServer(const std::string& path, boost::shared_ptr<Item> item);
    /// The result of the change handler's file branch.
    /// False when the handling ends without a report (the file vanished or
    /// the server has a newer version).
    bool fileChanged(const std::string& path, const fs::ItemInfo& info, int& result);
    /// True when the local folder of `path` also holds an entry spelled
    /// exactly `serverName`, which the server copy belongs to: `path` is then
    /// a second local spelling of one server name and must not touch it.
    bool isShadowed(const std::string& path, const std::string& serverName) const;
    /// Ends the upload job of `P` and queues the file again as `info` shows it.
    void requeueUpload(const fs::Path& P, const std::string& pathText, const fs::ItemInfo& info,
                       const boost::shared_ptr<SyncItem>& entry);
    /// Counts an upload job of the path in (queued) or out (ended for good).
    void countUpload(const fs::Path& path, bool queued);
    /// False only when no upload job of the path can be queued or running.
    bool mayHaveUpload(const fs::Path& path);
    /// True when the snapshot's folder row of `path` is the server folder `folder`.
    bool isRecordedFolder(const std::string& path, const boost::shared_ptr<Folder>& folder);
    boost::shared_ptr<Folder> recentUploadFolder(const std::string& path);
    void keepUploadFolder(const std::string& path, const boost::shared_ptr<Folder>& folder);
    void forgetUploadFolders();
    bool otherSpelling(const std::string& folder, const std::string& name, std::string& other);
    /// True when a file stands at `path` with the time of its snapshot row.
    bool isInStep(const std::string& path);
    fs::Path relative(const std::string& path) const;
    /// True for the exception being handled when the failure passes: a
    /// server error answer (5xx, proxy authentication aside), a transport
    /// failure (connection refused or cut, time-out) or an aborted transfer.
    static bool isPassingFailure();
    /// The server id of the folder row at `path` (any spelling); empty when none.
    std::string folderIdAt(const std::string& path);
    /// Where the item that was at `path` stands now, when its folder (server
    /// id `folderId`, or the row at the parent path) is recorded at another
    /// path, or its own row (`itemId`) is: that path, when an item stands
    /// there; else empty.
    std::string followedPath(const std::string& path, const std::string& itemId, const std::string& folderId);
    /// For a move reported under a source path whose folder (or one above
    /// it) the engine has moved away since for a server change: the path of
    /// the source's row now, when a row stands there and nothing on disk;
    /// empty otherwise.
    std::string movedAwaySource(const std::string& from);
    /// Where the new path `to` of a move stands now when the engine moved a
    /// folder above it away for a server change after the move was made
    /// (the moved item stands there, under its new name); empty otherwise.
    std::string movedAwayTarget(const std::string& to);
    /// The retry queue's hand-back of the kept events.
    void onDeferredDue(boost::shared_ptr<Job> job);
    /// A folder move whose server folder is gone (removed elsewhere): the
    /// folder's rows follow it to `to` for the server's removal; false when
    /// no folder row is at `from` or no folder stands at `to`.
    bool followFolderRemovedOnServer(const std::string& from, const std::string& to);
    /// A file move whose server file went between its fetch and the move
    /// request: an in-step file's row follows it to `to` for the server's
    /// removal; a changed one loses its row and is uploaded as new.
    void followFileRemovedOnServer(const std::string& from, const std::string& to,
                                   const boost::shared_ptr<Snapshot::FileInfo>& row, const fs::Item::ptr& local,
                                   const fs::ItemInfo& info);
    /// A kept folder move whose folder stands at neither path now: the
    /// server folder of the old path's row is brought back there.
    void restoreMovedAwayFolder(const std::string& path);
    /// A folder move that the server refused because the new name holds a
    /// folder already (made by another device, or by this engine for an
    /// event that came before the move): moves the children of `source`
    /// (the server folder of the local folder that was at `from`) into
    /// `target` (the one holding the name at `to`), merging folders of one
    /// name alike, and moves their snapshot rows along; `to` is recorded as
    /// `target`. True when nothing was left in `source`, which is then
    /// removed on the server and forgotten at `from`. A child whose name is
    /// taken in `target` by a file (or a file by a folder) stays where it is.
    bool mergeFolderOnServer(const boost::shared_ptr<Folder>& source, const boost::shared_ptr<Folder>& target,
                             const std::string& from, const std::string& to);

    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    boost::shared_ptr<FileQueue> m_fileQueue;
    boost::shared_ptr<Snapshot> m_snapshot;
    Connection::HttpConnectionPoolPtr m_connectionPool;
    boost::shared_ptr<Blacklist> m_blacklist;
    boost::shared_ptr<TarvikResource> m_serviceRoot;
    boost::shared_ptr<ConfigResource> m_config;
    std::string m_userName;
    boost::shared_ptr<RetryQueue> m_retryQueue;
    boost::shared_ptr<MetadataOperation> m_metadataOperation;
    fs::Path m_root;
    NewSyncTree* m_syncTree;
    // Upload jobs queued here and not yet ended for good, by the path's
    // identity form. A job that ends otherwise (aborted, dropped by a stop)
    // stays counted, which only costs a search of the file queue.
    std::mutex m_uploadsMutex;
    std::unordered_map<std::string, unsigned> m_uploads;
    // Paths whose last FILE_UPLOADED was an error, by the path's identity form.
    std::mutex m_errorsMutex;
    std::unordered_map<std::string, std::string> m_reportedErrors;
    // Set by createFolderOnServer when a folder could not be fetched or
    // created for a failure that passes; callers clear it before they ask.
    bool m_serverUnreachable = false;
    // Sources of moves sent to a conflicting copy's name because the name
    // they were moved to is held on the server by a file made elsewhere:
    // such a move that meets a taken name again ends there. Used under the
    // snapshot's lock.
    std::unordered_set<std::string> m_movesAside;
    // Events kept for another attempt, and whether their entry waits in the
    // retry queue. Both are used under the snapshot's lock.
    struct Deferred {
        LocalEvent event;
        std::string itemId;      // server id of the item at event.path when kept
        std::string folderId;    // server id of the folder of event.path
        std::string toFolderId;  // server id of the folder of event.newPath (moves)
    };
    std::vector<Deferred> m_deferred;
    bool m_deferredScheduled = false;
    // Server folders fetched for the uploads of their files, by the folder
    // path's identity form, with the URL of the snapshot row they were
    // fetched for and when. One fetch serves the files of a folder queued
    // within a short time; a folder removed meanwhile answers the upload
    // with not-found, which drops the entry and looks the folder up afresh.
    struct UploadFolder {
        std::string url;
        boost::shared_ptr<Folder> folder;
        uint64_t fetchedAt;
    };
    std::unordered_map<std::string, UploadFolder> m_uploadFolders;
    // The entries of the folder whose names were compared last, as identity
    // forms, while the folder on disk stays unchanged (same inode and times).
    struct FolderNames {
        std::string path;
        uint64_t inode = 0;
        struct timespec mtime {};
        struct timespec ctime {};
        std::unordered_map<std::string, std::vector<std::string>> byForm;
    };
    FolderNames m_folderNames;
    // Lives as long as this object: the retry queue's entry holds it weakly.
    boost::shared_ptr<int> m_alive{new int(0)};
};

} // namespace Sync
