// Server folder changes applied to the sync folder: folders created, moved,
// renamed or switched read-only, folders removed with their in-step files,
// and server file removals.
//
// Every change made inside a read-only local folder runs under MakeWritable
// guards. A local file is removed only when it is in step with its snapshot
// row (it holds the row's version, in_step.h); edited files become
// conflicting copies, files the server never had stay.
#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/core/result_code.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/fs/blacklist.h"
#include "daemon/local/delete_cache.h"
#include "daemon/local/event_source.h"
#include "daemon/fs/folder.h"
#include "daemon/rest/folder.h"
#include "daemon/sync/in_step.h"
#include "daemon/sync/remote_synchronizer.h"
#include "daemon/sync/writable_scope.h"
#include "daemon/tree/sync_tree.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

/// Whether anything (a dangling link included) stands at the path; asks
/// without the error line that a lookup of a missing item writes.
bool occupied(const std::string& path)
{
    struct ::stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

/// Whether the parent folder of `path`, which the snapshot knows, stands on
/// disk no more: the local synchronizer has its removal or move still to
/// apply, and what belongs in it waits until then.
bool parentMissingHere(const std::string& path, const fs::Path& root)
{
    if (fs::Path(path) == root)
        return false;
    struct ::stat st;
    return !(::lstat(PathHelp::parentPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

/// A folder row's path as a plain local path: the sync folder's own row may
/// carry a trailing "/".
std::string plainPath(const std::string& path)
{
    return path.size() > 1 ? PathHelp::removeTrailingSlash(path) : path;
}

bool serverReadOnly(const ItemPtr& item)
{
    boost::shared_ptr<Folder> folder = boost::dynamic_pointer_cast<Folder>(item);
    return folder && folder->isReadOnly();
}

/// The local path of the row that the snapshot keeps under the key of
/// `path` (which folds letter case and Unicode form): a folder row, else a
/// file row (returned in `row`); empty when there is none.
std::string trackedPath(Snapshot& snapshot, const std::string& path, bool& isFolder,
                        boost::shared_ptr<Snapshot::FileInfo>& row)
{
    isFolder = false;
    row.reset();
    std::string uuid, url, linkBuffer;
    if (snapshot.getDirectoryInfo(path, uuid, url, linkBuffer)) {
        isFolder = true;
        return plainPath(snapshot.getDirectoryPathByUuid(uuid));
    }
    row = snapshot.getFileInfo(path, false);
    if (!row)
        return std::string();
    std::string rowPath;
    if (!snapshot.getFileInfoByUuid(row->uuid, rowPath))
        return std::string();
    return rowPath;
}

/// Shows the watcher a file as written: opening it for writing and closing it
/// again, without writing, changes neither its content nor its time, and the
/// watcher reports it as a changed file. True when that was done.
bool showAsWritten(const fs::Path& path)
{
    fs::File::ptr file = fs::getFile(path);
    if (!file)
        return false;
    MakeWritable writable{path};
    if (!file->open(std::ios::in | std::ios::out | std::ios::binary))
        return false;
    file->close();
    return true;
}

/// Shows the watcher a folder as new without changing it: it is renamed to a
/// free temporary name (that rename is ignored) and back. The watcher reports
/// the second rename as a move from a path the snapshot does not know, which
/// the local synchronizer takes as a new folder at `path`.
bool showAsNewFolder(const fs::Path& path, EventSource* events)
{
    const std::string text = path.toString();
    const std::string parent = PathHelp::addTrailingSlash(PathHelp::parentPath(text));
    std::string temporary;
    for (unsigned n = 1; n < 100 && temporary.empty(); ++n) {
        const std::string candidate = parent + ".lumora-new-" + std::to_string(n);
        if (!occupied(candidate))
            temporary = candidate;
    }
    if (temporary.empty())
        return false;
    MakeWritable writable{fs::Path(parent)};
    if (events)
        events->ignoreEvent(LocalEvent::ItemMoved, path);
    if (::rename(text.c_str(), temporary.c_str()) != 0) {
        VOVERI_LOG_WARN(g_log) << "Failed to show " << text << " to the watcher as a new folder.";
        if (events)
            events->ignoreEvent(LocalEvent::Empty, path);
        return false;
    }
    if (::rename(temporary.c_str(), text.c_str()) != 0) {
        // The folder stays under the temporary name, where the watcher has
        // seen it arrive: nothing is lost, it is uploaded under that name.
        VOVERI_LOG_ERROR(g_log) << "Failed to move " << temporary << " back to " << text << ".";
        return false;
    }
    return true;
}

/// Makes the watcher report an item the server has never seen, and all that
/// is in it, as new, so that the local synchronizer uploads it: files are
/// shown as written; a folder is created on the server by the upload of
/// anything below it, and a folder with nothing to upload below is shown as a
/// new folder itself. Links and special files are left alone (they are never
/// synchronised). True when something was reported.
bool announceAsNew(const fs::Path& path, EventSource* events, const Blacklist* blacklist)
{
    if (blacklist && blacklist->isBlacklisted(path))
        return false;
    struct ::stat st;
    if (::lstat(path.toString().c_str(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return showAsWritten(path);
    if (!S_ISDIR(st.st_mode))
        return false;
    bool reported = false;
    std::vector<fs::Path> entries;
    fs::Folder(path).forEachEntry([&entries](const fs::Item::ptr& entry) {
        entries.push_back(entry->getPath());
        return true;
    });
    for (const fs::Path& entry : entries)
        reported = announceAsNew(entry, events, blacklist) || reported;
    return reported || showAsNewFolder(path, events);
}

/// Makes every watcher report an item and all that is in it as changed: a
/// watcher that is told of writes sees files written (announceAsNew), and
/// one that compares last-write times with what it saw before sees each of
/// them a second later. The content stays as it is. Links and special
/// files are left alone.
void showAsChanged(const fs::Path& path, EventSource* events, const Blacklist* blacklist)
{
    if (blacklist && blacklist->isBlacklisted(path))
        return;
    struct ::stat st;
    if (::lstat(path.toString().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<fs::Path> entries;
        fs::Folder(path).forEachEntry([&entries](const fs::Item::ptr& entry) {
            entries.push_back(entry->getPath());
            return true;
        });
        for (const fs::Path& entry : entries)
            showAsChanged(entry, events, blacklist);
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 1, 0}};
    if (::utimensat(AT_FDCWD, path.toString().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        VOVERI_LOG_WARN(g_log) << "Failed to show " << path.toString() << " to the watcher as changed.";
    if (S_ISREG(st.st_mode))
        showAsWritten(path);
}

/// Cancels a waiting retry of an upload of a path, else a queued or running
/// upload of it.
boost::function<void(const fs::Path&)> uploadCancel(const boost::shared_ptr<RetryQueue>& retryQueue,
                                                    const boost::shared_ptr<FileQueue>& fileQueue)
{
    return [retryQueue, fileQueue](const fs::Path& path) {
        VOVERI_LOG_VERBOSE(g_log) << "Cancelling upload for " << path << ".";
        try {
            if (retryQueue && retryQueue->cancelUpload(path))
                return;
            if (fileQueue)
                fileQueue->cancelUpload(path);
        } catch (const Voveri::OperationAbortedException&) {
            throw;
        } catch (const std::exception& e) {
            // The upload then fails on its own when it finds the folder.
            VOVERI_LOG_ERROR(g_log) << "Failed to cancel the upload for " << path << ": " << Voveri::describe(e);
        }
    };
}

/// Calls `visit` for the file at `path`, or for every file below the folder
/// at `path`; links are not followed.
void forEachFile(const fs::Path& path, const boost::function<void(const fs::Path&)>& visit)
{
    struct ::stat st;
    if (::lstat(path.toString().c_str(), &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        visit(path);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    std::vector<fs::Path> entries;
    fs::Folder(path).forEachEntry([&entries](const fs::Item::ptr& entry) {
        entries.push_back(entry->getPath());
        return true;
    });
    for (const fs::Path& entry : entries)
        forEachFile(entry, visit);
}

/// Moves what stands at `path` aside to its first free conflicting-copy name
/// for `owner`, to make room for server folder {`id`}; false (nothing
/// changed) when that fails.
///
/// The rename is the engine's own and is never reported to the local
/// synchronizer as a move: by the time it would see it, the snapshot holds
/// the server folder at `path`, and the folder would be renamed on the
/// server. What the snapshot knows of the obstacle goes with it instead: a
/// server item standing there is still that item under its new name, so a
/// later event for it finds it there and a local edit of a file is uploaded
/// to it (the file is shown to the watcher as written). An obstacle the
/// server has never seen is reported to the watcher as new, and uploaded.
///
/// An upload queued for a file that moved aside (or for a file in a folder
/// the server has never seen) is cancelled through `cancelUpload`: it was
/// queued for a path that the server folder takes now, and the file is
/// reported again under its new name.
bool moveAside(const std::string& path, const std::string& id, Snapshot& snapshot, EventSource* events,
               const Blacklist* blacklist, NewSyncTree* tree, const fs::Path& root, const std::string& owner,
               const boost::function<void(const fs::Path&)>& cancelUpload)
{
    fs::Item::ptr obstacle = fs::getItem(fs::Path(path));
    if (!obstacle)
        return false;
    const bool isFolder = obstacle->isFolder() && !obstacle->isSymlink();
    bool trackedFolder = false;
    boost::shared_ptr<Snapshot::FileInfo> row;
    const std::string tracked = trackedPath(snapshot, path, trackedFolder, row);
    if (tracked != path || trackedFolder != isFolder) {
        // The row belongs to another spelling of the name, or to another
        // kind of item: this one is not the server's.
        trackedFolder = false;
        row.reset();
    }

    VOVERI_LOG_WARN(g_log) << "Moving " << path << " out of the way of server folder {" << id << "}.";
    if (events)
        events->ignoreEvent(LocalEvent::ItemMoved, fs::Path(path));
    fs::Item::ptr copy = obstacle->createConflictingCopy(fs::Path(path), owner);
    if (!copy) {
        VOVERI_LOG_ERROR(g_log) << "Failed to move " << path << " out of the way.";
        // Nothing moved: the entry must not swallow a later move of the
        // user's. A type that no change has takes its place.
        if (events)
            events->ignoreEvent(LocalEvent::Empty, fs::Path(path));
        return false;
    }
    const std::string copyPath = copy->getPath().toString();
    VOVERI_LOG_INFO(g_log) << "Moved " << path << " to " << copyPath << ".";
    // Only now: when the move fails, the upload still has its file.
    if (cancelUpload && !trackedFolder) {
        forEachFile(copy->getPath(), [&](const fs::Path& moved) {
            cancelUpload(fs::Path(path + moved.toString().substr(copyPath.size())));
        });
    }
    if (trackedFolder) {
        std::string uuid, url, linkBuffer;
        snapshot.getDirectoryInfo(path, uuid, url, linkBuffer);
        snapshot.moveDirectory(uuid, copyPath);
        snapshot.updateLinkBuffers(copyPath);
    } else if (row) {
        snapshot.moveFile(row->uuid, copyPath, row->url);
        showAsWritten(copy->getPath());
    } else {
        announceAsNew(copy->getPath(), events, blacklist);
    }
    if (tree)
        tree->move(root.makeRelative(fs::Path(path)), root.makeRelative(fs::Path(copyPath)));
    return true;
}

/// What stands in the way of moving `from` to `to`: the item at `to`, or one
/// whose name is the same to the engine (another letter case or Unicode
/// form), whose rows would share the destination's; empty when nothing does.
std::string obstacleAt(const std::string& to, const std::string& from)
{
    std::string path;
    if (occupied(to)) {
        path = to;
    } else {
        std::string existing;
        const std::string parent = PathHelp::parentPath(to);
        if (fs::Folder(fs::Path(parent)).findFoldingName(PathHelp::lastComponent(to), existing))
            path = PathHelp::addTrailingSlash(parent) + existing;
    }
    if (!path.empty() && !from.empty() && fs::Path(from).isEquivalent(fs::Path(path)))
        return std::string();
    return path;
}

}  // namespace

std::string RemoteSynchronizer::getFolderPath(const ItemPtr& item)
{
    VOVERI_LOG_DEBUG(g_log) << "Getting path to folder {" << item->getId() << "}.";
    if (item->getParentId().empty())
        return m_root.toString();
    const std::string parent = m_snapshot->getDirectoryPathByUuid(item->getParentId());
    if (parent.empty()) {
        VOVERI_LOG_WARN(g_log) << "Parent folder {" << item->getParentId() << "} could not be found in snapshot!";
        return std::string();
    }
    return PathHelp::addTrailingSlash(parent) + item->getName();
}

int RemoteSynchronizer::onFolderChanged(const RemoteEvent& event)
{
    const ItemPtr& item = event.item;
    const std::string id = item->getId();
    VOVERI_LOG_VERBOSE(g_log) << "Remote folder {" << id << "} changed, synchronizing.";
    std::string local = plainPath(m_snapshot->getDirectoryPathByUuid(id));
    int result = kNoError;
    bool created = false;
    if (!local.empty()) {
        const bool isSyncFolder = fs::Path(local) == m_root;
        // The sync folder itself keeps its own permissions, as it does when
        // it is created.
        fs::Folder::ptr folder = isSyncFolder ? fs::Folder::ptr() : fs::getFolder(fs::Path(local));
        if (folder && folder->exists()) {
            const bool readOnly = serverReadOnly(item);
            if (folder->isReadOnly() != readOnly)
                folder->setReadOnlyRecursive(readOnly);
        }
        // The server root has no parent and is never moved. A rename on the
        // server that changes only letter case leaves the path the same to
        // the snapshot; the local name follows it all the same. (A local name
        // that differs from the server's only in Unicode form is the server's
        // name, and stays as it is.)
        const bool respelt = !item->getParentId().empty() && !item->getName().empty() &&
                             fs::normalizeNfc(PathHelp::lastComponent(local)) != item->getName();
        if (!item->getParentId().empty() && (respelt || hasMoved(item, fs::Path(local)))) {
            std::string moved;
            result = moveLocalFolder(item, local, moved);
            if (result == kDownloadParentMissing)
                return result;
            if (!moved.empty() && moved != local) {
                if (m_syncTree)
                    m_syncTree->move(m_root.makeRelative(fs::Path(local)), m_root.makeRelative(fs::Path(moved)));
                local = moved;
            }
        }
    } else {
        created = true;
        result = createLocalFolder(item, local);
        if (result == kDownloadParentMissing)
            return result;
    }

    // A folder refused for its server name before it reached the disk has
    // no place in the tree either.
    SyncItem::ptr entry;
    // Nor does one that was not created because something else could not
    // make room for it: what stands at the path keeps its own entry.
    if (m_syncTree && !(created && !item->getParentId().empty() && checkServerName(item->getName()) != kNoError) &&
        !(created && result == kResourceConflictError))
        entry = m_syncTree->addFolder(m_root.makeRelative(fs::Path(local)));
    if (entry)
        entry->SetState(kSyncStateSyncing);
    if (result == kNoError) {
        if (entry)
            entry->SetState(kSyncStateInSync);
        m_snapshot->setDirectoryInfo(local, id, item->getUri().toString(), CreateLinkBuffer(local));
    } else if (entry) {
        entry->SetState(kSyncStateError);
    }
    return result;
}

int RemoteSynchronizer::createLocalFolder(const ItemPtr& folder, std::string& localPath)
{
    const std::string id = folder->getId();
    localPath = getFolderPath(folder);
    if (localPath.empty()) {
        VOVERI_LOG_ERROR(g_log) << "Can't create folder {" << id
                                << "} on client because the parent folder could not be found in the sync database.";
        return kDownloadParentMissing;
    }
    VOVERI_LOG_INFO(g_log) << "Creating directory " << localPath << " on client.";
    // A server name must be one path component: "..", "/" or NUL would
    // lead somewhere else than the name says.
    if (!folder->getParentId().empty() && checkServerName(folder->getName()) != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Folder name of {" << id << "} can't be represented on this computer.";
        return setTransferResult(kDownloadIllegalPath, id, localPath);
    }
    const int code = checkLocalPath(fs::Path(localPath));
    if (code != kNoError)
        return setTransferResult(code, id, localPath);

    if (parentMissingHere(localPath, m_root)) {
        VOVERI_LOG_INFO(g_log) << "Won't create directory " << localPath
                               << " before the local change of its missing parent is applied.";
        return kDownloadParentMissing;
    }
    MakeWritable parent{fs::Path(PathHelp::parentPath(localPath))};
    if (fs::Path(localPath) != m_root) {
        const boost::function<void(const fs::Path&)> cancelUpload = uploadCancel(m_retryQueue, m_fileQueue);
        // What stands where the folder belongs, under its name or another
        // spelling of it (the snapshot keeps one row for both). A folder the
        // server has never seen becomes the new folder's local copy, as two
        // folders made apart under one name are one. Anything else (a file,
        // a link, or another server folder, whose row the new one must not
        // take over) moves aside to a conflicting copy first; when it cannot,
        // the folder is not created and nothing changes.
        //
        // A row under the folder's key goes first, wherever its item
        // stands; then whatever is left at the path. Each step takes one
        // name or row out of the way; a bound keeps a snapshot that does not
        // follow from turning this into a loop.
        for (int round = 0;; ++round) {
            bool trackedFolder = false;
            boost::shared_ptr<Snapshot::FileInfo> row;
            std::string obstacle = trackedPath(*m_snapshot, localPath, trackedFolder, row);
            if (obstacle.empty() || !occupied(obstacle))
                obstacle = obstacleAt(localPath, std::string());
            if (obstacle.empty())
                break;
            struct ::stat st;
            std::string uuid, url, linkBuffer;
            if (::lstat(obstacle.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                !m_snapshot->getDirectoryInfo(obstacle, uuid, url, linkBuffer)) {
                VOVERI_LOG_INFO(g_log) << "Using the local folder " << obstacle << " for server folder {" << id
                                       << "}.";
                localPath = obstacle;
                break;
            }
            if (round == 8 || !moveAside(obstacle, id, *m_snapshot, m_eventSource.get(), m_blacklist.get(),
                                         m_syncTree, m_root, m_userName, cancelUpload)) {
                VOVERI_LOG_WARN(g_log) << "Won't create directory " << localPath << " because " << obstacle
                                       << " is in the way.";
                return setTransferResult(kResourceConflictError, id, localPath);
            }
        }
    }
    fs::Folder::ptr created = fs::createFolder(fs::Path(localPath), false);
    if (!created)
        return setTransferResult(kDownloadCannotCreateFolder, id, localPath);
    if (fs::Path(localPath) != m_root)
        created->setReadOnly(serverReadOnly(folder));
    return setTransferResult(kNoError, id, localPath);
}

int RemoteSynchronizer::moveLocalFolder(const ItemPtr& folder, const std::string& oldPath, std::string& newPath)
{
    const std::string id = folder->getId();
    setTransferResult(kNoError, id, oldPath);
    newPath = getFolderPath(folder);
    if (newPath.empty()) {
        VOVERI_LOG_ERROR(g_log) << "Can't create folder {" << id
                                << "} on client because the parent folder could not be found in the sync database.";
        return kDownloadParentMissing;
    }
    VOVERI_LOG_INFO(g_log) << "Moving directory " << oldPath << " to " << newPath << ".";
    if (checkServerName(folder->getName()) != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Folder name of {" << id << "} can't be represented on this computer.";
        const std::string refused = newPath;
        newPath = oldPath;  // the folder stays, and so does its tree entry
        return setTransferResult(kDownloadIllegalPath, id, refused);
    }
    const int code = checkLocalPath(fs::Path(newPath));
    if (code != kNoError)
        return setTransferResult(code, id, newPath);

    if (parentMissingHere(newPath, m_root)) {
        VOVERI_LOG_INFO(g_log) << "Won't move directory " << oldPath << " to " << newPath
                               << " before the local change of its missing parent is applied.";
        return kDownloadParentMissing;
    }
    MakeWritable oldParent{fs::Path(PathHelp::parentPath(oldPath))};
    MakeWritable newParent{fs::Path(PathHelp::parentPath(newPath))};
    fs::Folder::ptr source = fs::getFolder(fs::Path(oldPath));
    if (!source) {
        VOVERI_LOG_WARN(g_log) << "Failed to move directory " << oldPath << " to " << newPath << "\n";
        return setTransferResult(kDownloadCannotCreateFolder, id, newPath);
    }
    // Never over what stands at the destination: it moves aside to a
    // conflicting copy first, or the move does not happen.
    const std::string obstacle = obstacleAt(newPath, oldPath);
    const boost::function<void(const fs::Path&)> cancelUpload = uploadCancel(m_retryQueue, m_fileQueue);
    if (!obstacle.empty() &&
        !moveAside(obstacle, id, *m_snapshot, m_eventSource.get(), m_blacklist.get(), m_syncTree, m_root,
                   m_userName, cancelUpload)) {
        VOVERI_LOG_WARN(g_log) << "Won't move directory " << oldPath << " over " << newPath << ".";
        const std::string refused = newPath;
        newPath = oldPath;  // the folder stays, and so does its tree entry
        return setTransferResult(kResourceConflictError, id, refused);
    }
    // The obstacle may have held the folder itself (a folder moved up to
    // its parent's name): it then went aside with it, rows included.
    const std::string from = plainPath(m_snapshot->getDirectoryPathByUuid(id));
    if (!from.empty() && from != oldPath)
        source = fs::getFolder(fs::Path(from));
    if (!source) {
        VOVERI_LOG_WARN(g_log) << "Failed to move directory " << oldPath << " to " << newPath << "\n";
        return setTransferResult(kDownloadCannotCreateFolder, id, newPath);
    }
    MakeWritable target{fs::Path(newPath)};
    MakeWritable current{source->getPath()};
    fs::Item::ptr moved = source->move(fs::Path(newPath));
    if (!moved) {
        VOVERI_LOG_WARN(g_log) << "Failed to move directory " << oldPath << " to " << newPath << "\n";
        return setTransferResult(kDownloadCannotCreateFolder, id, newPath);
    }
    current.m_keep = true;
    target.m_keep = true;
    moved->setReadOnly(serverReadOnly(folder));
    m_snapshot->noteFolderMovedAway(source->getPath().toString(), id);
    if (!m_snapshot->moveDirectory(id, newPath))
        VOVERI_LOG_ERROR(g_log) << "Failed to move the rows of directory {" << id << "} to " << newPath << ".";
    if (!m_snapshot->updateLinkBuffers(newPath))
        VOVERI_LOG_WARN(g_log) << "Failed to update directory " << newPath << " link buffer " << "\n";
    return setTransferResult(kNoError, id, newPath);
}

int RemoteSynchronizer::onFolderRemoved(const RemoteEvent& event)
{
    const std::string id = event.item->getId();
    const std::string local = plainPath(m_snapshot->getDirectoryPathByUuid(id));
    if (!local.empty()) {
        MakeWritable parent{fs::Path(PathHelp::parentPath(local))};
        removeLocalDirectory(local);
        if (m_syncTree)
            m_syncTree->remove(m_root.makeRelative(fs::Path(local)));
    } else {
        VOVERI_LOG_WARN(g_log) << "Ignoring unknown folder {" << id << "}.";
    }
    return setTransferResult(kNoError, id, local);
}

void RemoteSynchronizer::removeLocalDirectory(const std::string& path)
{
    VOVERI_LOG_INFO(g_log) << "Removing directory " << path << ".";
    MakeWritable self{fs::Path(path)};
    fs::Folder::ptr folder = fs::getFolder(fs::Path(path));
    if (!folder) {
        VOVERI_LOG_ERROR(g_log) << "Unable to create iterator for directory: " << path;
        m_snapshot->removeDirectoryTree(path, true);
        return;
    }
    fs::FolderIterator::ptr it = folder->getIterator();
    if (!it || !it->open()) {
        VOVERI_LOG_ERROR(g_log) << "Unable to iterate over directory: " << path;
        m_snapshot->removeDirectoryTree(path, true);
        return;
    }
    for (;;) {
        if (it->isDone()) {
            it->close();
            if (folder->remove())
                self.m_keep = true;
            m_snapshot->removeDirectoryTree(path, true);
            break;
        }
        fs::Item::ptr entry = it->getItem();
        it->next();
        if (!entry)
            continue;
        const std::string p = entry->getPath().toString();
        // The engine never synchronises symbolic links: one is the user's
        // own and stays, and what it points to (maybe outside the sync
        // folder) is never walked.
        if (entry->isSymlink()) {
            VOVERI_LOG_WARN(g_log) << "Won't remove symbolic link " << p << ".";
            continue;
        }
        if (entry->isFolder()) {
            // A folder the database does not know at this path is the
            // user's own (made here, or moved in here and not yet sent to
            // the server): it stays whole, like a file not in sync.
            std::string uuid, url, links;
            if (!m_snapshot->getDirectoryInfo(p, uuid, url, links)) {
                VOVERI_LOG_WARN(g_log) << "Won't remove folder " << p << " because the folder is not in sync.";
                continue;
            }
            removeLocalDirectory(p);
            continue;
        }
        cancelDownload(fs::Path(p));
        fs::File::ptr file = boost::dynamic_pointer_cast<fs::File>(entry);
        if (m_blacklist && m_blacklist->isBlacklisted(fs::Path(p))) {
            VOVERI_LOG_INFO(g_log) << "Removing blacklisted file " << p << ".";
            MakeWritable guard{fs::Path(p)};
            if (file && file->moveToTrash())
                guard.m_keep = true;
            else
                VOVERI_LOG_ERROR(g_log) << "Failed to delete blacklisted file " << p << "!";
            continue;
        }
        boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(p, false);
        fs::ItemInfo info;
        if (!row) {
            VOVERI_LOG_WARN(g_log) << "Won't remove file " << p << " because the file is not in sync.";
        } else if (!entry->getInfo(info)) {
            VOVERI_LOG_DEBUG(g_log) << "Failed to stat " << p << ".";
        } else if (isInStep(p, info, *row)) {
            VOVERI_LOG_INFO(g_log) << "Removing file " << p << ".";
            MakeWritable guard{fs::Path(p)};
            if (file && file->moveToTrash())
                guard.m_keep = true;
            else
                VOVERI_LOG_ERROR(g_log) << "Failed to remove " << p << ".";
        } else {
            // Renamed in place; its row goes with the folder's rows below,
            // so the copy comes back from the watcher as a new local file
            // and is uploaded.
            VOVERI_LOG_WARN(g_log) << "Renaming conflicting local file " << p << ".";
            entry->createConflictingCopy(fs::Path(p), m_userName);
        }
    }
}

void RemoteSynchronizer::keepAsNewLocalItem(const RemoteEvent& event)
{
    const std::string id = event.item->getId();
    std::string path;
    bool folder = false;
    if (event.item->isFolder()) {
        path = plainPath(m_snapshot->getDirectoryPathByUuid(id));
        folder = true;
    } else if (!m_snapshot->getFileInfoByUuid(id, path)) {
        path.clear();
    }
    if (path.empty())
        return;
    cancelDownloadById(id);
    VOVERI_LOG_INFO(g_log) << "Keeping " << path << " as a new local item.";
    // The rows go first: what the watcher then reports is new to the local
    // synchronizer, and never a change of the removed server item.
    if (folder)
        m_snapshot->removeDirectoryTree(path, true);
    else
        m_snapshot->setFileInfo(path, NULL, true);
    showAsNewLocalItem(path);
}

void RemoteSynchronizer::showAsNewLocalItem(const std::string& path)
{
    if (occupied(path))
        showAsChanged(fs::Path(path), m_eventSource.get(), m_blacklist.get());
}

int RemoteSynchronizer::onFileRemoved(const RemoteEvent& event)
{
    const std::string id = event.item->getId();
    cancelDownloadById(id);
    std::string path;
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(id, path);
    if (!row) {
        VOVERI_LOG_INFO(g_log) << "Ignoring delete event for unknown file.";
        return setTransferResult(kNoError, id, std::string());
    }
    if (!occupied(path) && parentMissingHere(path, m_root)) {
        // The file's folder is gone here while its row stands: the local
        // synchronizer has the folder's move or removal still to apply, and
        // the file may sit in the folder's new place. The event waits, so
        // that after the move the file is removed from where it went; after
        // a removal the folder's removal on the server answers for it.
        VOVERI_LOG_INFO(g_log) << "Removed file " << path << " not found on disk; its folder is missing until"
                               << " its local change is applied.";
        return kDownloadParentMissing;
    }
    VOVERI_LOG_INFO(g_log) << "Removing file " << path << ".";
    if (m_syncTree)
        m_syncTree->remove(m_root.makeRelative(fs::Path(path)));

    fs::ItemInfo info;
    fs::Item::ptr local = occupied(path) ? fs::getItem(fs::Path(path)) : fs::Item::ptr();
    if (!local || !local->getInfo(info)) {
        VOVERI_LOG_INFO(g_log) << "Failed to stat file " << path << ".";
        return setTransferResult(kNoError, id, path);
    }
    if (info.isFolder) {
        VOVERI_LOG_INFO(g_log) << "Found conflicting folder at path: " << path << "ignoring this.";
        return setTransferResult(kNoError, id, path);
    }
    // In step means the content hashes to the row's hash, the name the file
    // is filed under in the delete cache below.
    if (!isInStep(path, info, *row)) {
        VOVERI_LOG_INFO(g_log) << "Won't delete " << path << " because the file is not in sync.";
        // The local edit wins over the removal and is sent as a new file. Its
        // change may have reached the local synchronizer already and been
        // held back for a newer server version that this removal replaces;
        // shown as changed once more, it is uploaded now that the row's
        // server file is gone.
        showAsNewLocalItem(path);
        return setTransferResult(kNoError, id, path);
    }

    VOVERI_LOG_INFO(g_log) << "Removing " << path << ".";
    {
        MakeWritable parent{fs::Path(PathHelp::parentPath(path))};
        // The hash names the cache entry, so only a well-formed one is used.
        const bool cached = m_deleteCache && isContentHash(row->hash) && m_deleteCache->add(path, row->hash);
        if (!cached) {
            VOVERI_LOG_WARN(g_log) << "Failed to move file " << path << " into the delete cache!";
            if (fs::File::ptr file = occupied(path) ? fs::getFile(fs::Path(path)) : fs::File::ptr()) {
                MakeWritable guard{fs::Path(path)};
                if (file->remove())
                    guard.m_keep = true;
            }
        }
    }
    m_snapshot->setFileInfo(path, NULL, true);
    showOtherSpellings(path);
    return setTransferResult(kNoError, id, path);
}

void RemoteSynchronizer::showOtherSpellings(const std::string& path)
{
    // Another spelling of the name, refused while this file held it on the
    // server, is shown to the watcher once the file and its row have left,
    // so that it goes out under the name now free.
    if (occupied(path) || m_snapshot->getFileInfo(path, false))
        return;
    const std::string folder = PathHelp::parentPath(path);
    for (const std::string& name : fs::findOtherSpellings(folder, PathHelp::lastComponent(path))) {
        const std::string other = PathHelp::addTrailingSlash(folder) + name;
        VOVERI_LOG_INFO(g_log) << "The name of " << path << " is free here now; showing " << other
                               << " to the watcher.";
        showAsNewLocalItem(other);
    }
}

}  // namespace Sync
