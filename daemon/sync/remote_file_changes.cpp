// Server file creations and changes applied to the sync folder, and the
// downloads they start.
//
// A local file is in step when it holds the version of its snapshot row: the
// same last-write second and size and, when the row has the server's hash,
// the same content (in_step.h). A file that is not in step is never
// overwritten, truncated or removed here: it stays, or it is moved aside to a
// conflicting copy first, and when that copy cannot be made nothing else
// happens to it. Every file written from the server gets the server's
// modification time and read-only flag.
#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/fs/root_volume.h"
#include "daemon/http/exceptions.h"
#include "daemon/local/delete_cache.h"
#include "daemon/local/event_source.h"
#include "daemon/rest/file.h"
#include "daemon/sync/in_step.h"
#include "daemon/sync/place_file.h"
#include "daemon/sync/remote_synchronizer.h"
#include "daemon/sync/writable_scope.h"
#include "daemon/tree/sync_tree.h"
#include "voveri/exception.h"
#include "voveri/log.h"
#include "voveri/streams/temp.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

// The longest version chain walked back to find the version a local file
// holds; a server whose links loop or never end cannot keep the walk going.
const unsigned kMaxVersionWalk = 1000;
/// Looks at a local file that keeps changing while a download is placed over it.
const int kPlacementAttempts = 3;

/// The tree state after a download was asked for: error for an error, none
/// yet for a started transfer (it shows syncing until it completes), else in step.
void setStateAfterDownload(const SyncItem::ptr& item, int code)
{
    if (isErrorCode(code))
        setState(item, kSyncStateError);
    else if (code != kDownloadStarted)
        setState(item, kSyncStateInSync);
}

/// The server version as the snapshot keeps it in `stime`.
int64_t storedVersion(const File& file)
{
    return static_cast<int64_t>(static_cast<uint32_t>(file.getVersion()));
}

/// Information about the file at `path`; false when there is nothing readable.
bool readLocal(const std::string& path, fs::Item::ptr& item, fs::ItemInfo& info)
{
    item = fs::getItem(fs::Path(path));
    return item && item->getInfo(info);
}


/// Where a server item named `name` lives in the local folder `folder`.
/// The server and the snapshot take names that differ only in letter case or
/// Unicode form for one name, while this file system keeps them apart (the
/// server's names come in NFC, a local one may be in NFD): when the folder
/// has no entry spelt as the server spells it but one spelt otherwise, that
/// entry is the item's place, so that no second file is made beside it.
std::string localPathFor(const std::string& folder, const std::string& name)
{
    const std::string exact = PathHelp::addTrailingSlash(folder) + name;
    struct ::stat st;
    if (::lstat(exact.c_str(), &st) == 0)
        return exact;
    std::string found;
    if (!fs::findOtherSpelling(folder, name, found))
        return exact;
    VOVERI_LOG_DEBUG(g_log) << "Server name " << name << " is spelt " << found << " in " << folder << ".";
    return PathHelp::addTrailingSlash(folder) + found;
}

void ignoreOnStart(const Job::ptr&) {}

/// Whether a folder stands at the path (a link to one does not count).
bool folderOnDisk(const std::string& path)
{
    struct ::stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// A folder row's path as a plain local path: the sync folder's own row may
/// carry a trailing "/".
std::string plainFolderPath(const std::string& path)
{
    return path.size() > 1 ? PathHelp::removeTrailingSlash(path) : path;
}

// The item tree's entries for files; the tree may be absent (then nothing is shown).
SyncItem::ptr treeAddFile(NewSyncTree* tree, const fs::Path& root, const std::string& path)
{
    return tree ? tree->addFile(root.makeRelative(fs::Path(path))) : SyncItem::ptr();
}

void treeRemove(NewSyncTree* tree, const fs::Path& root, const std::string& path)
{
    if (tree)
        tree->remove(root.makeRelative(fs::Path(path)));
}

/// Moves the file at `path` aside to its first free conflicting-copy name.
/// False, with the file left as it was, when the copy cannot be made.
bool moveToConflictingCopy(const boost::shared_ptr<EventSource>& eventSource, const std::string& owner,
                           const std::string& path)
{
    // The rename comes back through the watcher as a move of the server's
    // file: announced, so that the server file is never moved to the copy's name.
    if (eventSource)
        eventSource->ignoreEvent(LocalEvent::ItemMoved, fs::Path(path));
    MakeWritable parent{fs::Path(PathHelp::parentPath(path))};
    fs::Item::ptr local = fs::getItem(fs::Path(path));
    fs::Item::ptr copy = local ? local->createConflictingCopy(fs::Path(path), owner) : fs::Item::ptr();
    if (!copy) {
        VOVERI_LOG_ERROR(g_log) << "Failed to create a conflicting copy of " << path
                                << "; the local file stays as it is.";
        // No rename happened: a later move of the user's own must not be dropped.
        if (eventSource)
            eventSource->ignoreEvent(LocalEvent::Empty, fs::Path(path));
        return false;
    }
    VOVERI_LOG_INFO(g_log) << "Moved locally modified file " << path << " to " << copy->getPath().toString() << ".";
    // With the rename dropped, the watcher has not seen the copy. Opening it
    // for writing and closing it again, without writing, changes neither its
    // content nor its time, and makes the watcher report it as a changed file:
    // the local synchronizer finds no row for it and uploads it as a new file.
    if (fs::File::ptr file = boost::dynamic_pointer_cast<fs::File>(copy)) {
        MakeWritable writable{copy->getPath()};
        if (file->open(std::ios::in | std::ios::out | std::ios::binary))
            file->close();
    }
    return true;
}

/// Readies `path` for a file the engine puts there at once (an emptied file,
/// one from the delete cache), after its handler looked at the path: what
/// may be replaced is a file in step with its row, or nothing. A file that
/// is not (written, or made, since that look) is moved aside first as a
/// conflicting copy, a local change of its own. `stamp` is what stands at the
/// path then; false when it cannot be readied (logged).
bool readyForPlacing(Snapshot& snapshot, const boost::shared_ptr<EventSource>& eventSource,
                     const std::string& owner, const std::string& path, LocalStamp& stamp)
{
    stamp = LocalStamp::of(path);
    if (!stamp.present)
        return true;
    fs::Item::ptr local;
    fs::ItemInfo info;
    const bool readable = readLocal(path, local, info);
    if (readable && info.isFolder) {
        VOVERI_LOG_ERROR(g_log) << "Found conflicting folder at path: " << path;
        return false;
    }
    boost::shared_ptr<Snapshot::FileInfo> row = snapshot.getFileInfo(path, false);
    if (readable && row && isInStep(path, info, *row))
        return true;
    VOVERI_LOG_WARN(g_log) << "File " << path << " modified locally and remotely. Generating a conflicting copy!";
    if (!moveToConflictingCopy(eventSource, owner, path))
        return false;
    snapshot.setFileInfo(path, NULL, true);
    stamp = LocalStamp();
    return true;
}

}  // namespace

int RemoteSynchronizer::onFileChanged(const RemoteEvent& event)
{
    if (!event.item)
        return kUnknownError;
    std::string localPath;
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(event.item->getId(), localPath);
    if (!row)
        return onFileCreated(event, event.item);
    return onFileModified(event, event.item, row, localPath);
}

int RemoteSynchronizer::onFileCreated(const RemoteEvent& event, const ItemPtr& item)
{
    const std::string id = item->getId();
    VOVERI_LOG_VERBOSE(g_log) << "File {" << id << "} created on server, synchronzing.";
    File::ptr file = boost::dynamic_pointer_cast<File>(item);
    if (!file)
        return kUnknownError;

    const std::string folder = m_snapshot->getDirectoryPathByUuid(item->getParentId());
    if (folder.empty()) {
        VOVERI_LOG_WARN(g_log) << "Ignoring change to unknown file " << item->getName() << ", uuid = {" << id
                               << "}, parent uuid = {" << item->getParentId()
                               << "}. Parent directory not found in snapshot.";
        return kDownloadParentMissing;
    }
    // A name that is no single component here ("..", "a/b", NUL) never
    // reaches the tree or the disk.
    int code = checkServerName(item->getName());
    if (code != kNoError) {
        const std::string path = PathHelp::addTrailingSlash(folder) + item->getName();
        VOVERI_LOG_WARN(g_log) << "Path " << path << " can't be represented on this computer.";
        return setTransferResult(code, id, path);
    }
    const std::string path = localPathFor(folder, item->getName());

    // An empty file, or one whose content the delete cache holds, is made
    // at once, with no download that could wait for its folder: while the
    // folder is missing here (nothing stands at its path: its local move or
    // removal is still to be applied), the event waits, and after a move the file is made in the
    // folder's new place.
    std::string cached;
    struct ::stat st;
    if (::lstat(plainFolderPath(folder).c_str(), &st) != 0 && errno == ENOENT &&
        (file->getSize() == 0 ||
         (m_deleteCache && isContentHash(file->getHash()) && m_deleteCache->find(file->getHash(), cached)))) {
        VOVERI_LOG_INFO(g_log) << "New file " << path << " waits: its folder " << folder
                               << " is missing until its local change is applied.";
        return kDownloadParentMissing;
    }

    SyncItem::ptr entry = treeAddFile(m_syncTree, m_root, path);
    setState(entry, kSyncStateSyncing);

    code = checkLocalPath(fs::Path(path));
    if (code != kNoError) {
        setState(entry, kSyncStateError);
        return setTransferResult(code, id, path);
    }

    VOVERI_LOG_INFO(g_log) << "New file at path " << path << ".";
    fs::Item::ptr local = fs::getFile(fs::Path(path));
    fs::ItemInfo info;
    if (!local || !local->getInfo(info)) {
        code = scheduleDownload(event, file, path);
        setStateAfterDownload(entry, code);
        return setTransferResult(code, id, path);
    }
    if (info.isFolder) {
        VOVERI_LOG_ERROR(g_log) << "Found conflicting folder at path: " << path;
        setState(entry, kSyncStateError);
        return setTransferResult(kResourceConflictError, id, path);
    }

    // The item now lives at this path. A download of it for another place
    // (one that failed before the server renamed it and waits for a retry)
    // would land the file again where the server no longer has it.
    cancelDownloadsElsewhere(id, path);

    // A file is already there (a reinstall over an existing folder, or the
    // same file made on both sides): find the server version it holds.
    File::ptr candidate = file;
    int32_t lastVersion = file->getVersion();
    for (unsigned steps = 0; candidate && steps < kMaxVersionWalk; ++steps) {
        if (candidate != file) {
            try {
                candidate->refresh();
            } catch (const Voveri::Exception& e) {
                VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while fetching prior version "
                                        << candidate->getUri().toString() << " of " << path << "!"
                                        << boost::diagnostic_information(e);
                break;
            }
            // Each step must go back in time; a chain that does not is not followed.
            if (candidate->getVersion() >= lastVersion)
                break;
            lastVersion = candidate->getVersion();
        }
        if (holdsVersion(path, info, candidate->getMtime(), static_cast<int64_t>(candidate->getSize()),
                         candidate->getHash())) {
            m_snapshot->setRemoteFileInfo(path, candidate);
            if (candidate != file) {
                // The row names the file itself, not the old version's
                // document, so that an upload from it updates the file.
                boost::shared_ptr<Snapshot::FileInfo> recorded = m_snapshot->getFileInfo(path, false);
                if (recorded) {
                    recorded->url = file->getUri().toString();
                    m_snapshot->setFileInfo(path, recorded.get(), false);
                }
            }
            if (!candidate->getSuccessor()) {
                setState(entry, kSyncStateInSync);
                return setTransferResult(kNoError, id, path);
            }
            // The local file is an older version: the newest replaces it.
            code = scheduleDownload(event, file, path);
            setStateAfterDownload(entry, code);
            return setTransferResult(code, id, path);
        }
        candidate = candidate->getPredecessor();
    }

    // The local content is no version the server knows. Sent as a change of
    // the server file it would go on top of a version this side never had,
    // which would then live only in the file's history (and a removal made
    // where it is held would take it along): the local file is kept as a
    // conflicting copy, a new local file of its own, and the server's file
    // comes down at the path. The server's content at another time is that
    // file: it stays, as a local change of it.
    std::string localHash;
    const bool sameContent = isContentHash(file->getHash()) && hashFileContent(path, localHash) &&
                             boost::algorithm::iequals(localHash, file->getHash());
    if (!sameContent) {
        VOVERI_LOG_WARN(g_log) << "File " << path << " differs from every version of the server's file. "
                               << "Generating a conflicting copy!";
        if (!moveToConflictingCopy(m_eventSource, m_userName, path)) {
            // Nothing recorded: the local file stays a file of its own, and
            // is never sent over the server's.
            setState(entry, kSyncStateError);
            return setTransferResult(kResourceConflictError, id, path);
        }
        // The path is free now: the server's file comes down under the
        // server's own spelling when nothing stands there either (never onto
        // another file of the name spelt otherwise, which the download would
        // replace), else at the path.
        const std::string exact = PathHelp::addTrailingSlash(folder) + item->getName();
        struct ::stat exactSt;
        const std::string target = ::lstat(exact.c_str(), &exactSt) != 0 && errno == ENOENT ? exact : path;
        if (target != path) {
            treeRemove(m_syncTree, m_root, path);
            entry = treeAddFile(m_syncTree, m_root, target);
            setState(entry, kSyncStateSyncing);
        }
        code = scheduleDownload(event, file, target);
        setStateAfterDownload(entry, code);
        return setTransferResult(code, id, target);
    }
    // As the row describes the newest server version, the local file counts
    // as a local change. That version was never held here, so neither a
    // removal nor a move here may take it off the server as this side's own copy.
    m_snapshot->setRemoteFileInfo(path, file);
    m_snapshot->noteUnheldVersion(id);
    // The watcher has to report that change. A scanner that loads its mirror
    // from the snapshot after this (at a start) takes the row's time for the
    // file's and compares times only, so a file written in the second of the
    // server version would never be reported: it is shown as changed.
    if (static_cast<int64_t>(info.lastWriteTime) == static_cast<int64_t>(file->getMtime())) {
        VOVERI_LOG_INFO(g_log) << "Showing " << path << " to the watcher as a local change of the server file.";
        showAsNewLocalItem(path);
    }
    return setTransferResult(kNoError, id, path);
}

int RemoteSynchronizer::onFileModified(const RemoteEvent& event, const ItemPtr& item,
                                       const boost::shared_ptr<Snapshot::FileInfo>& row, const std::string& localPath)
{
    const std::string id = item->getId();
    VOVERI_LOG_VERBOSE(g_log) << "File {" << id << "} changed on server, synchronizing.";
    File::ptr file = boost::dynamic_pointer_cast<File>(item);
    if (!file)
        return kUnknownError;
    std::string path = localPath;

    // An event read again (a replay, a feed re-read after a restart) that is
    // older than what the row records would take the file back in time.
    if (storedVersion(*file) < row->stime) {
        VOVERI_LOG_INFO(g_log) << "Ignoring version " << storedVersion(*file) << " of file " << path
                               << ": version " << row->stime << " is already synchronized.";
        return setTransferResult(kNoError, id, path);
    }

    SyncItem::ptr entry = treeAddFile(m_syncTree, m_root, path);
    setState(entry, kSyncStateSyncing);

    fs::Item::ptr local = fs::getFile(fs::Path(path));
    fs::ItemInfo info;
    if (!local || !local->getInfo(info)) {
        const std::string folder = PathHelp::parentPath(path);
        if (!folderOnDisk(folder) && !m_snapshot->getDirectoryPathByUuid(file->getParentId()).empty()) {
            // Its folder is gone too while the snapshot still has it: the
            // local synchronizer has the folder's move or removal still to
            // apply. The event waits, so that after a move the new version
            // is fetched into the folder's new place; after a removal the
            // folder's removal on the server answers for it.
            VOVERI_LOG_INFO(g_log) << "Changed file " << path << " not found on disk; its folder " << folder
                                   << " is missing until its local change is applied.";
            return kDownloadParentMissing;
        }
        // A download for the path is still to land (an older version, or
        // the retry of one): the local side sends no removal of the file
        // while one is, so this newer version takes its place and comes.
        const auto pending = [this, &path]() {
            const fs::Path at(path);
            Job::ptr job = m_fileQueue ? m_fileQueue->findDownload(at) : Job::ptr();
            if (!job && m_retryQueue)
                job = m_retryQueue->findDownload(at);
            return job && job->getState() != Job::kStateCancelled;
        };
        if (pending()) {
            VOVERI_LOG_INFO(g_log) << "Changed file " << path
                                   << " not found on disk while a download for it is pending; fetching version "
                                   << file->getVersion() << " instead.";
            const int code = scheduleDownload(event, file, path);
            setStateAfterDownload(entry, code);
            return setTransferResult(code, id, path);
        }
        // Removed locally: the local deletion reaches the server on its own.
        VOVERI_LOG_INFO(g_log) << "Changed file " << path << " not found on disk.";
        return setTransferResult(kNoError, id, path);
    }
    if (info.isFolder) {
        VOVERI_LOG_ERROR(g_log) << "Found conflicting folder at path: " << path;
        setState(entry, kSyncStateError);
        return setTransferResult(kResourceConflictError, id, path);
    }

    // A rename on the server that changes only letter case leaves the path
    // the same to the snapshot; the local name follows it all the same. (A
    // local name that differs from the server's only in Unicode form is the
    // server's name, and stays as it is.)
    const bool respelt = !item->getName().empty() &&
                         fs::normalizeNfc(PathHelp::lastComponent(path)) != item->getName();
    if (respelt || hasMoved(item, fs::Path(path))) {
        std::string newPath;
        const int code = renameLocalFile(item, row, info, path, newPath);
        treeRemove(m_syncTree, m_root, path);
        entry.reset();
        if (!newPath.empty())
            entry = treeAddFile(m_syncTree, m_root, newPath);
        if (isErrorCode(code)) {
            setState(entry, kSyncStateError);
            return setTransferResult(code, id, path);
        }
        path = newPath;
        local = fs::getFile(fs::Path(path));
        if (!local) {
            VOVERI_LOG_ERROR(g_log) << "Renamed file " << path << " not found on disk.";
            setState(entry, kSyncStateError);
            return setTransferResult(kUnknownError, id, path);
        }
    }

    const bool inStep = isInStep(path, info, *row);
    if (storedVersion(*file) == row->stime) {
        // The content is the one the row knows: only metadata changed.
        bool timeSet = file->getMtime() == row->mtime;
        if (!timeSet && inStep) {
            VOVERI_LOG_DEBUG(g_log) << "Only mtime of the file changed, updating mtime of file on disk accordingly: "
                                    << row->mtime << " -> " << file->getMtime();
            timeSet = local->setLastWriteTime(static_cast<time_t>(file->getMtime()));
        }
        local->setReadOnly(file->isReadOnly());
        if (timeSet) {
            m_snapshot->setRemoteFileInfo(path, file);
        } else {
            // Edited here: the edit stays a local change, so the row keeps
            // the time the file had when it was last in step.
            Snapshot::FileInfo updated(*row);
            updated.url = file->getUri().toString();
            updated.hash = file->getHash();
            updated.size = static_cast<int64_t>(file->getSize());
            updated.stime = storedVersion(*file);
            // Not replacing: the row keeps its stored signature.
            m_snapshot->setFileInfo(path, &updated, false);
        }
        setState(entry, kSyncStateInSync);
        return setTransferResult(kNoError, id, path);
    }

    // A new version on the server.
    if (!inStep) {
        VOVERI_LOG_WARN(g_log) << "File " << path << " modified locally and remotely. Generating a conflicting copy!";
        if (!moveToConflictingCopy(m_eventSource, m_userName, path)) {
            setState(entry, kSyncStateError);
            return setTransferResult(kDownloadCannotCreate, id, path);
        }
        m_snapshot->setFileInfo(path, NULL, true);
    }
    const int code = scheduleDownload(event, file, path);
    setStateAfterDownload(entry, code);
    return setTransferResult(code, id, path);
}

int RemoteSynchronizer::renameLocalFile(const ItemPtr& file, const boost::shared_ptr<Snapshot::FileInfo>& row,
                                        const fs::ItemInfo& localInfo, const std::string& oldPath,
                                        std::string& newPath)
{
    const std::string id = file->getId();
    setTransferResult(kNoError, id, oldPath);

    // The new parent first: while it is unknown the event waits, and the row
    // stays where the file still is.
    const std::string folder = m_snapshot->getDirectoryPathByUuid(file->getParentId());
    if (folder.empty()) {
        VOVERI_LOG_WARN(g_log) << "Ignoring change to unknown file " << file->getName() << ", uuid = {" << id
                               << "}, parent uuid = {" << file->getParentId()
                               << "}. Parent directory not found in snapshot.";
        return kDownloadParentMissing;
    }
    if (!folderOnDisk(plainFolderPath(folder))) {
        // Known, but not here: the local synchronizer has its removal or its
        // move still to apply. The event waits with the row where the file
        // still is; which it was decides where the file ends up.
        VOVERI_LOG_INFO(g_log) << "Won't move " << oldPath << " into missing folder " << folder
                               << " before its local change is applied.";
        return kDownloadParentMissing;
    }
    newPath = PathHelp::addTrailingSlash(folder) + file->getName();
    const bool inStep = isInStep(oldPath, localInfo, *row);
    int code = checkServerName(file->getName());
    if (code != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Path " << newPath << " can't be represented on this computer.";
    } else {
        // Another spelling of the new name in the new folder is what stands
        // there; only the file's own new spelling (a rename in its folder
        // that changes letter case) is taken as the server spells it.
        if (!(fs::Path(newPath) == fs::Path(oldPath)))
            newPath = localPathFor(folder, file->getName());
        code = checkLocalPath(fs::Path(newPath));
    }
    VOVERI_LOG_INFO(g_log) << "Renaming " << oldPath << " to " << newPath << ".";
    if (code != kNoError) {
        // The server file now has a name this side cannot hold. The row goes
        // first, so that the removal of the in-step copy is no local deletion
        // to send to the server; an edited copy stays as a new local file.
        m_snapshot->setFileInfo(oldPath, NULL, true);
        if (inStep) {
            MakeWritable parent{fs::Path(PathHelp::parentPath(oldPath))};
            MakeWritable self{fs::Path(oldPath)};
            fs::Item::ptr item = fs::getItem(fs::Path(oldPath));
            if (item && item->remove())
                self.m_keep = true;
        } else {
            showAsNewLocalItem(oldPath);
        }
        return setTransferResult(code, id, newPath);
    }

    cancelDownload(fs::Path(newPath));

    fs::Item::ptr existing;
    fs::ItemInfo existingInfo;
    if (readLocal(newPath, existing, existingInfo)) {
        if (existingInfo.isFolder) {
            VOVERI_LOG_WARN(g_log) << "Can't rename file " << oldPath << " over conflicting directory " << newPath
                                   << ".";
            m_snapshot->setFileInfo(oldPath, NULL, true);
            showAsNewLocalItem(oldPath);
            return setTransferResult(kResourceConflictError, id, newPath);
        }
        boost::shared_ptr<Snapshot::FileInfo> row2 = m_snapshot->getFileInfo(newPath, false);
        if (!row2 || !isInStep(newPath, existingInfo, *row2)) {
            VOVERI_LOG_WARN(g_log) << "Won't rename file " << oldPath << " over modified local file " << newPath
                                   << ".";
            // Both files stay; the one at the old path is a new local file now.
            m_snapshot->noteContentKeptHere(id, static_cast<uint32_t>(row->stime));
            m_snapshot->setFileInfo(oldPath, NULL, true);
            showAsNewLocalItem(oldPath);
            return setTransferResult(kResourceConflictError, id, newPath);
        }
    }

    MakeWritable oldParent{fs::Path(PathHelp::parentPath(oldPath))};
    MakeWritable newParent{fs::Path(PathHelp::parentPath(newPath))};
    MakeWritable target{fs::Path(newPath)};
    fs::Item::ptr item = fs::getItem(fs::Path(oldPath));
    if (!item)
        return setTransferResult(kUnknownError, id, newPath);
    fs::Item::ptr moved = item->move(fs::Path(newPath));
    if (!moved) {
        VOVERI_LOG_WARN(g_log) << "Failed to rename file " << oldPath << " to " << newPath << ".";
        return setTransferResult(kUnknownError, id, newPath);
    }
    File::ptr serverFile = boost::dynamic_pointer_cast<File>(file);
    moved->setReadOnly(serverFile && serverFile->isReadOnly());
    // The row goes with the file, its stored signature included.
    boost::shared_ptr<Snapshot::FileInfo> full = m_snapshot->getFileInfo(oldPath, true);
    Snapshot::FileInfo updated(full ? *full : *row);
    updated.url = file->getUri().toString();
    updated.linkBuffer = CreateLinkBuffer(newPath);
    m_snapshot->setFileInfo(oldPath, NULL, true);
    m_snapshot->setFileInfo(newPath, &updated, true);
    target.m_keep = true;
    showOtherSpellings(oldPath);
    return kNoError;
}

int RemoteSynchronizer::createEmptyFile(const boost::shared_ptr<File>& file, const std::string& path)
{
    VOVERI_LOG_INFO(g_log) << "Creating empty file at " << path << ".";
    MakeWritable parent{fs::Path(PathHelp::parentPath(path))};
    // Made privately, then put in place like a download.
    std::string made;
    try {
        Voveri::TempStream temp(GetTempDownloadPath(), false, 0600);
        made = temp.path();
        temp.close();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Failed to create file " << path << "! " << e.what();
        return kDownloadCannotCreate;
    }
    for (int attempt = 0;; ++attempt) {
        LocalStamp stamp;
        if (!readyForPlacing(*m_snapshot, m_eventSource, m_userName, path, stamp)) {
            ::unlink(made.c_str());
            return stamp.present && folderOnDisk(path) ? kResourceConflictError : kDownloadCannotCreate;
        }
        const unsigned kept = localFileMode(path);
        MakeWritable self{fs::Path(path)};
        beforePlacing(path);
        const Placement placed =
            placeFile(made, path, stamp, static_cast<time_t>(file->getMtime()), kept, file->isReadOnly(), m_userName);
        if (placed == Placement::Changed && attempt < kPlacementAttempts)
            continue;
        if (placed != Placement::Placed) {
            VOVERI_LOG_ERROR(g_log) << "Failed to create file " << path << "!";
            ::unlink(made.c_str());
            return kDownloadCannotCreate;
        }
        self.m_keep = true;
        afterPlacing(path);
        break;
    }
    m_snapshot->setRemoteFileInfo(path, file);
    return kNoError;
}

int RemoteSynchronizer::restoreFromDeleteCache(const boost::shared_ptr<File>& file, const std::string& path,
                                               const std::string& cachedPath)
{
    VOVERI_LOG_INFO(g_log) << "Restoring " << path << " from delete cache.";
    MakeWritable parent{fs::Path(PathHelp::parentPath(path))};
    fs::Item::ptr existing = fs::getItem(fs::Path(path));
    if (existing && existing->isFolder()) {
        // A folder is never removed to make room for a file.
        VOVERI_LOG_ERROR(g_log) << "Found conflicting folder at path: " << path;
        return kResourceConflictError;
    }
    fs::File::ptr source = fs::getFile(fs::Path(cachedPath));
    if (!source) {
        VOVERI_LOG_WARN(g_log) << "Could not find cached file: " << cachedPath;
        return kUnknownError;
    }
    // An in-step file at the path is replaced by the move, and only once the
    // move succeeded.
    for (int attempt = 0;; ++attempt) {
        LocalStamp stamp;
        if (!readyForPlacing(*m_snapshot, m_eventSource, m_userName, path, stamp))
            return stamp.present && folderOnDisk(path) ? kResourceConflictError : kDownloadCannotCreate;
        const unsigned kept = localFileMode(path);
        MakeWritable self{fs::Path(path)};
        beforePlacing(path);
        const Placement placed = placeFile(cachedPath, path, stamp, static_cast<time_t>(file->getMtime()), kept,
                                           file->isReadOnly(), m_userName);
        if (placed == Placement::Changed && attempt < kPlacementAttempts)
            continue;
        if (placed != Placement::Placed) {
            VOVERI_LOG_WARN(g_log) << "Could not move cached file: " << cachedPath << " to: " << path;
            return kUnknownError;
        }
        self.m_keep = true;
        afterPlacing(path);
        break;
    }
    if (m_deleteCache)
        m_deleteCache->remove(file->getHash());
    m_snapshot->setRemoteFileInfo(path, file);
    return kNoError;
}

int RemoteSynchronizer::scheduleDownload(const RemoteEvent& event, const boost::shared_ptr<File>& file,
                                         const std::string& path)
{
    const std::string id = file->getId();
    if (file->getHash().empty()) {
        VOVERI_LOG_WARN(g_log) << "Hash missing for file " << path << ", version " << file->getVersion() << ".";
        return kDownloadHashMissing;
    }
    std::map<std::string, unsigned int>::const_iterator active = m_activeDownloads.find(id);
    // The same version for the same path, spelt the same. (Renamed on the
    // server while its download waits, in letter case only too, it is fetched
    // again for the new path below, so that it never lands under the old name.
    // A job cancelled while it ran stays among the running ones until its
    // transfer returns; it answers for nothing: moved away and back while it
    // runs, the file is fetched for the path again.)
    const auto samePath = [&path](const Job::ptr& job) {
        return job && job->getState() != Job::kStateCancelled && job->getPath().toString() == path;
    };
    if (active != m_activeDownloads.end() && active->second == static_cast<unsigned int>(file->getVersion()) &&
        ((m_fileQueue && samePath(m_fileQueue->findDownload(fs::Path(path)))) ||
         (m_retryQueue && samePath(m_retryQueue->findDownload(fs::Path(path)))))) {
        // A parked event replayed after it started this very download: it
        // is the job's own event and must stay open until the job completes.
        for (const RemoteEvent& parked : m_pendingEvents) {
            if (parked.id == event.id && parked.folderUuid == event.folderUuid) {
                VOVERI_LOG_DEBUG(g_log) << "Pending event " << event << " waits for its download of " << path << ".";
                return kDownloadStarted;
            }
        }
        // The job already queued answers for this version; its own event is
        // acknowledged when it completes.
        VOVERI_LOG_DEBUG(g_log) << "Already downloading version " << file->getVersion() << " of file " << path
                                << ".";
        m_detector->acknowledge(event);
        return kNoError;
    }

    VOVERI_LOG_INFO(g_log) << "Downloading " << path << ".";
    cancelDownload(fs::Path(path));
    // Any other download of this item (an older version, or another path)
    // goes too: one item never lands in two places. A failed download that
    // waits in the retry queue, or was handed back from it, is no longer
    // counted as active, so it is looked for whether or not one is.
    cancelDownloadById(id);

    if (file->getSize() == 0)
        return createEmptyFile(file, path);

    std::string cached;
    if (m_deleteCache && isContentHash(file->getHash()) && m_deleteCache->find(file->getHash(), cached))
        return restoreFromDeleteCache(file, path, cached);

    if (!m_fileQueue) {
        VOVERI_LOG_ERROR(g_log) << "No file queue to download " << path << " with.";
        return kUnknownError;
    }

    long localMtime = 0;
    if (fs::Item::ptr local = fs::getItem(fs::Path(path))) {
        time_t t = 0;
        if (local->getLastWriteTime(t))
            localMtime = static_cast<long>(t);
    }

    Job::Callback onStart;
    if (m_syncTree)
        onStart = boost::bind(&NewSyncTree::setFileState, m_syncTree, m_root.makeRelative(fs::Path(path)),
                              kSyncStateSyncing);
    else
        onStart = &ignoreOnStart;
    Job::Callback onFinish = boost::bind(&RemoteSynchronizer::onDownloadFinished, this, boost::placeholders::_1,
                                         event, path, localMtime);
    Job::ptr job(new DownloadJob(onStart, onFinish, path, file));
    m_fileQueue->addJob(job);
    m_activeDownloads[id] = static_cast<unsigned int>(file->getVersion());
    return kDownloadStarted;
}

bool RemoteSynchronizer::editedInTheSameSecond(const std::string& path, const fs::ItemInfo& info,
                                               long localMtimeAtSchedule)
{
    // The file the download replaces was in step with its row when it was
    // scheduled; with the time unchanged, only its size or content can show
    // an edit made since.
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(path, false);
    return row && row->mtime == localMtimeAtSchedule && !isInStep(path, info, *row);
}

void RemoteSynchronizer::onDownloadFinished(const boost::shared_ptr<Job>& job, const RemoteEvent& event,
                                            const std::string& path, long localMtimeAtSchedule)
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
    File::ptr file = download ? download->getFile() : File::ptr();
    const std::string id = event.item ? event.item->getId() : std::string();

    // Forget the job as the active one of its item, unless a job for another
    // version has taken its place meanwhile.
    std::map<std::string, unsigned int>::iterator active = m_activeDownloads.find(id);
    if (active != m_activeDownloads.end() &&
        (!file || active->second == static_cast<unsigned int>(file->getVersion())))
        m_activeDownloads.erase(active);

    bool waitedForFolder = false;
    std::map<const Job*, boost::weak_ptr<Job> >::iterator waiting = m_waitingForFolder.find(job.get());
    if (waiting != m_waitingForFolder.end()) {
        waitedForFolder = waiting->second.lock() == job;
        m_waitingForFolder.erase(waiting);
    }
    if (job->getState() == Job::kStateCancelled) {
        m_detector->acknowledge(event);
        return;
    }
    // The entry of a file does not bring a folder that is gone back into the tree.
    // A folder at the job's parent path that the snapshot knows as another
    // server folder than the file's counts as gone too: the file's folder
    // was moved while the job waited (in the retry queue, say) and a new
    // folder took its old name. The content follows the file's folder.
    const bool replaced = folderOnDisk(PathHelp::parentPath(path)) && folderReplaced(file, path);
    const bool folderThere = !replaced && folderOnDisk(PathHelp::parentPath(path));
    if (replaced && !fs::getItem(fs::Path(path)))
        treeRemove(m_syncTree, m_root, path);
    SyncItem::ptr entry = folderThere ? treeAddFile(m_syncTree, m_root, path) : SyncItem::ptr();
    const std::string jobPath = job->getPath().toString();
    // Where the content goes: the job's path, or the new place of its folder.
    std::string target = path;

    int code = kNoError;
    try {
        if (boost::exception_ptr error = job->getError()) {
            VOVERI_LOG_ERROR(g_log) << "Download job for item {" << id << "} finished with error.";
            boost::rethrow_exception(error);
        }
        if (!file) {
            VOVERI_LOG_ERROR(g_log) << "Download job for item {" << id << "} carries no server file.";
            VOVERI_THROW(Voveri::Exception("download job without a server file"));
        }
        const std::string tempPath = download->getTempPath();
        if (!folderThere) {
            if (!placeWithoutFolder(job, event, file, path, waitedForFolder, target))
                return;
            entry = treeAddFile(m_syncTree, m_root, target);
        }
        VOVERI_LOG_INFO(g_log) << "Moving temporary file " << tempPath << " to " << target << ".";

        // Looked at again when the local file changed between the look and
        // the placement (a write of the user's is never replaced unseen).
        for (int attempt = 0;; ++attempt) {
            // Taken before the look: whatever is written after it shows.
            LocalStamp looked = LocalStamp::of(target);
            fs::Item::ptr local;
            fs::ItemInfo info;
            const bool readable = readLocal(target, local, info);
            bool apply = true;
            if (readable && info.isFolder) {
                VOVERI_LOG_ERROR(g_log) << "Found conflicting folder at path: " << target;
                setState(entry, kSyncStateError);
                completeDownload(kResourceConflictError, id, job, event);
                return;
            } else if (boost::shared_ptr<Snapshot::FileInfo> held = readable ? m_snapshot->getFileInfo(target, false)
                                                                              : boost::shared_ptr<Snapshot::FileInfo>();
                       held && held->uuid == file->getId() &&
                       static_cast<uint32_t>(held->stime) >= static_cast<uint32_t>(file->getVersion()) &&
                       Sync::isInStep(target, info, *held)) {
                // Another job put this version (or a later one) of the file
                // there already, and it is unchanged since: nothing to place.
                VOVERI_LOG_INFO(g_log) << "The file " << target << " holds this version already.";
                apply = false;
            } else if (!readable && localMtimeAtSchedule != 0 && m_snapshot->getFileInfo(target, false)) {
                // Deleted locally meanwhile: the local deletion wins. (Without a
                // row, the file was moved aside to a conflicting copy by an
                // earlier run of this job, and the path is free for the download.)
                VOVERI_LOG_INFO(g_log) << "Won't overwrite locally modified file " << target
                                       << " with version downloaded from server.";
                apply = false;
            } else if (readable && (static_cast<long>(info.lastWriteTime) != localMtimeAtSchedule ||
                                    editedInTheSameSecond(path, info, localMtimeAtSchedule))) {
                // Edited or created here while the download ran: both versions are
                // kept, the local one under a conflicting-copy name (it is new to
                // the server), the downloaded one at the path.
                VOVERI_LOG_WARN(g_log) << "File " << target
                                       << " modified locally and remotely. Generating a conflicting copy!";
                if (!moveToConflictingCopy(m_eventSource, m_userName, target)) {
                    setState(entry, kSyncStateError);
                    completeDownload(kDownloadCannotCreate, id, job, event);
                    return;
                }
                m_snapshot->setFileInfo(target, NULL, true);
                looked = LocalStamp();
            }
            // An in-step file is replaced by renaming the temporary over it. On
            // this system that is one rename into the folder, never a removal of
            // the path, so no removal is announced to the watcher: an ignore entry
            // for it would swallow the user's next real deletion of the file.

            if (apply) {
                MakeWritable parent{fs::Path(PathHelp::parentPath(target))};
                const unsigned kept = localFileMode(target);
                MakeWritable self{fs::Path(target)};
                fs::File::ptr temp = fs::getFile(fs::Path(tempPath));
                if (!temp) {
                    VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << tempPath << " to " << target
                                            << ". Temporary file is missing.";
                    setState(entry, kSyncStateError);
                    completeDownload(kDownloadCannotCreate, id, job, event);
                    return;
                }
                beforePlacing(target);
                const Placement placed = placeFile(tempPath, target, looked, static_cast<time_t>(file->getMtime()), kept,
                                                   file->isReadOnly(), m_userName);
                if (placed == Placement::Changed && attempt < kPlacementAttempts)
                    continue;
                if (placed != Placement::Placed) {
                    if (placed == Placement::Changed)
                        VOVERI_LOG_WARN(g_log) << "The local file " << target
                                               << " keeps changing; its download is tried again later.";
                    setState(entry, kSyncStateError);
                    completeDownload(kDownloadCannotCreate, id, job, event);
                    return;
                }
                self.m_keep = true;
                afterPlacing(target);
                // The row describes the content placed, from the server's
                // document: never a look at the path, which may show a later write.
                m_snapshot->setRemoteFileInfo(target, file);
            }
            break;
        }
        code = kNoError;
    } catch (const HashMismatchException&) {
        code = kDownloadHashMismatch;
    } catch (const RootVolumeIsGoneException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught RootVolumeIsGone while trying to download " << jobPath << "."
                                << boost::diagnostic_information(e);
        RootVolumeMonitor::onRootVolumeGone(NULL);
        code = kUnknownError;
    } catch (const UnauthorizedException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while trying to download " << jobPath << ".\n"
                                << boost::diagnostic_information(e);
        NotificationCenter::getInstance()->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 1, std::string());
        code = kNetworkError;
    } catch (const ProtocolException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught ProtocolException while trying to download " << jobPath << ".\n"
                                << boost::diagnostic_information(e);
        code = kUnknownError;
    } catch (const IncompatibleServerVersionException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught IncompatibleServerVersionException while trying to download " << jobPath
                                << ".\n"
                                << boost::diagnostic_information(e);
        code = kUnknownError;
    } catch (const NotFoundException& e) {
        VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while trying to download " << jobPath << ".\n"
                               << boost::diagnostic_information(e);
        // Deleted on the server before it could be fetched: its removal
        // event follows, and there is nothing to report.
        treeRemove(m_syncTree, m_root, target);
        entry.reset();
        code = kNoError;
    } catch (const Voveri::OperationAbortedException&) {
        // Stopping: the event stays open and is delivered again after a restart.
        VOVERI_LOG_INFO(g_log) << "Download job for " << jobPath << " was aborted.";
        return;
    } catch (const Voveri::AccessDeniedException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught AccessDeniedException while trying to download " << jobPath << ".\n"
                                << boost::diagnostic_information(e);
        code = kDownloadCannotCreate;
    } catch (const Voveri::OutOfDiskSpaceException& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught OutOfDiskSpaceException while trying to download " << jobPath << ".\n"
                                << boost::diagnostic_information(e);
        code = kDownloadNoSpace;
    } catch (const std::exception& e) {
        // Any other failure, of the kit's family or not, is retried: left to
        // the queue's worker it would end every later transfer.
        VOVERI_LOG_ERROR(g_log) << "Caught unknown exception while trying to download " << jobPath << ".\n"
                                << boost::diagnostic_information(e);
        code = kUnknownError;
    }

    completeDownload(code, id, job, event);
    if (isErrorCode(code))
        setState(entry, kSyncStateError);
    else
        setState(entry, kSyncStateInSync);
    // The file's folder was made again here (its local removal never
    // reached the server): the changes parked until that folder's local
    // change was applied, such as a folder made in it, can go on now; no
    // later change of theirs would bring them.
    if (m_folderMadeAgain) {
        m_folderMadeAgain = false;
        if (code == kNoError)
            processPendingEvents();
    }
}

// A download whose local folder is gone by the time its content arrived. The
// snapshot's row of the server file's folder tells what happened to it:
// - no row: the folder's removal was applied (a local deletion sent to the
//   server, or a removal on the server), and the server file went with it.
//   The download ends here: acknowledged, nothing placed, no row written.
// - a row at another place, where a folder stands: the folder was moved (by
//   the user, or following the server). The content goes there, as the
//   server holds it there and no further change of the file will say so.
// - a row at a place where no folder stands: the local synchronizer has a
//   removal or move of the folder still to apply. The job is tried again
//   after a retry period, by when the row says which it was. Should it still
//   say the same then, that removal is not going to reach the server, which
//   still has the folder with this file: the folder is made again and the
//   file placed in it.
bool RemoteSynchronizer::folderReplaced(const boost::shared_ptr<File>& file, const std::string& path)
{
    if (!file || file->getParentId().empty())
        return false;
    std::string uuid, url, linkBuffer;
    if (!m_snapshot->getDirectoryInfo(PathHelp::parentPath(path), uuid, url, linkBuffer) || uuid.empty() ||
        uuid == file->getParentId())
        return false;
    const std::string folder = plainFolderPath(m_snapshot->getDirectoryPathByUuid(file->getParentId()));
    if (folder.empty()) {
        // The file's folder has no row any more (removed, or emptied into
        // another folder by a merge of a local move) while the file's own row
        // stands at another place: the file went along, and this content of
        // it does not belong in the new folder at the old name.
        std::string at;
        if (!m_snapshot->getFileInfoByUuid(file->getId(), at) || at.empty() || fs::Path(at) == fs::Path(path))
            return false;
        VOVERI_LOG_INFO(g_log) << "The folder at the place of " << path
                               << " is another one now, the folder of the file is gone and the file is at " << at
                               << ".";
        return true;
    }
    VOVERI_LOG_INFO(g_log) << "The folder at the place of " << path << " is another one now; the folder of the file is "
                           << folder << ".";
    return true;
}

bool RemoteSynchronizer::placeWithoutFolder(const boost::shared_ptr<Job>& job, const RemoteEvent& event,
                                            const boost::shared_ptr<File>& file, const std::string& path,
                                            bool waitedBefore, std::string& target)
{
    const std::string id = file->getId();
    const std::string folder = plainFolderPath(m_snapshot->getDirectoryPathByUuid(file->getParentId()));
    if (folder.empty()) {
        VOVERI_LOG_INFO(g_log) << "Won't place the download of " << path << ": its folder was removed.";
        treeRemove(m_syncTree, m_root, path);
        completeDownload(kNoError, id, job, event);
        return false;
    }
    target = PathHelp::addTrailingSlash(folder) + PathHelp::lastComponent(path);
    if (folderOnDisk(folder)) {
        VOVERI_LOG_INFO(g_log) << "The folder of " << path << " is now " << folder << "; the download goes to "
                               << target << ".";
        target = localPathFor(folder, PathHelp::lastComponent(path));
        const int code = checkLocalPath(fs::Path(target));
        if (code != kNoError) {
            treeRemove(m_syncTree, m_root, path);
            completeDownload(code, id, job, event);
            return false;
        }
        return true;
    }
    if (!waitedBefore) {
        VOVERI_LOG_INFO(g_log) << "Folder " << folder << " of " << path
                               << " is missing; its removal or move is still to be applied. Trying again later.";
        boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
        if (download && !download->getTempPath().empty())
            fs::remove(fs::Path(download->getTempPath()));
        if (m_retryQueue) {
            m_waitingForFolder[job.get()] = job;
            m_retryQueue->schedule(job);
            return false;
        }
    }
    VOVERI_LOG_WARN(g_log) << "Folder " << folder << " of " << path
                           << " is still missing while the server has it; creating it again.";
    std::string existing = PathHelp::parentPath(folder);
    while (!existing.empty() && !folderOnDisk(existing))
        existing = PathHelp::parentPath(existing);
    {
        MakeWritable guard{fs::Path(existing)};
        if (!m_root.containsExactly(fs::Path(folder)) || !fs::createFolder(fs::Path(folder), true)) {
            VOVERI_LOG_ERROR(g_log) << "Failed to create folder " << folder << " for " << path << ".";
            completeDownload(kDownloadCannotCreateFolder, id, job, event);
            return false;
        }
    }
    m_folderMadeAgain = true;
    return true;
}

void RemoteSynchronizer::completeDownload(int code, const std::string& uuid, const boost::shared_ptr<Job>& job,
                                          const RemoteEvent& event)
{
    setTransferResult(code, uuid, job->getPath().toString());
    boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
    if (download && !download->getTempPath().empty())
        fs::remove(fs::Path(download->getTempPath()));
    if (code == kNoError || code == kResourceConflictError) {
        VOVERI_LOG_INFO(g_log) << "Download job for item {" << uuid << "} finished.";
        m_detector->acknowledge(event);
        return;
    }
    VOVERI_LOG_INFO(g_log) << "Retrying download for item {" << uuid << "}.";
    if (m_retryQueue)
        m_retryQueue->schedule(job);
    else
        VOVERI_LOG_ERROR(g_log) << "No retry queue for the download of item {" << uuid << "}.";
}

}  // namespace Sync
