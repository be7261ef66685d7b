// Construction, event dispatch and the handlers of local changes.

#include "daemon/sync/local_synchronizer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstring>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/fs/root_volume.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/file.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/item_mover.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/sync/in_step.h"
#include "daemon/tree/sync_tree.h"
#include "voveri/log.h"

namespace Sync {

namespace {
Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:local_sync");

bool isAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

/// The identity form of a name; for plain ASCII that is its lower case.
std::string nameForm(const std::string& name)
{
    if (!isAscii(name))
        return fs::foldedForm(name);
    std::string form(name);
    for (char& c : form)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return form;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// A folder changed this recently may still change within the same tick of
/// the file-system clock, which would leave its times as they are.
const long kSettledNanoseconds = 200 * 1000 * 1000;

/// Uploads that may wait in the file queue before event handling waits.
const size_t kUploadsQueuedAhead = 512;

bool settledBefore(const struct timespec& t, const struct timespec& now)
{
    const long long age = (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1000000000LL + (now.tv_nsec - t.tv_nsec);
    return age > kSettledNanoseconds;
}
}  // namespace

bool LocalSynchronizer::otherSpelling(const std::string& folder, const std::string& name, std::string& other)
{
    // The files of one folder arrive one after the other: its entries are
    // read once and kept while the folder's times show no change since.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct ::stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_folderNames.path.clear();
        return fs::findOtherSpelling(folder, name, other);
    }
    FolderNames& known = m_folderNames;
    if (known.path != folder || known.inode != st.st_ino || !sameTime(known.mtime, st.st_mtim) ||
        !sameTime(known.ctime, st.st_ctim)) {
        known.path.clear();
        known.byForm.clear();
        if (!settledBefore(st.st_mtim, now) || !settledBefore(st.st_ctim, now))
            return fs::findOtherSpelling(folder, name, other);
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return false;
        while (struct dirent* d = ::readdir(dir)) {
            const char* entry = d->d_name;
            if (!std::strcmp(entry, ".") || !std::strcmp(entry, ".."))
                continue;
            known.byForm[nameForm(entry)].push_back(entry);
        }
        ::closedir(dir);
        known.path = folder;
        known.inode = st.st_ino;
        known.mtime = st.st_mtim;
        known.ctime = st.st_ctim;
    }
    std::unordered_map<std::string, std::vector<std::string>>::const_iterator it = known.byForm.find(nameForm(name));
    if (it == known.byForm.end())
        return false;
    for (const std::string& entry : it->second) {
        if (entry != name) {
            other = entry;
            return true;
        }
    }
    return false;
}

LocalSynchronizer::LocalSynchronizer(boost::shared_ptr<Voveri::IOManager> ioManager,
                                     boost::shared_ptr<Snapshot> snapshot, boost::shared_ptr<Blacklist> blacklist,
                                     boost::shared_ptr<FileQueue> fileQueue, boost::shared_ptr<RetryQueue> retryQueue,
                                     boost::shared_ptr<MetadataOperation> metadataOperation,
                                     Connection::HttpConnectionPoolPtr connectionPool,
                                     boost::shared_ptr<TarvikResource> serviceRoot,
                                     boost::shared_ptr<ConfigResource> config, const std::string& userName,
                                     const fs::Path& root, NewSyncTree* syncTree)
    : LocalEventHandler(snapshot->m_mutex),
      m_ioManager(ioManager),
      m_fileQueue(fileQueue),
      m_snapshot(snapshot),
      m_connectionPool(connectionPool),
      m_blacklist(blacklist),
      m_serviceRoot(serviceRoot),
      m_config(config),
      m_userName(userName),
      m_retryQueue(retryQueue),
      m_metadataOperation(metadataOperation),
      m_root(root.str()),
      m_syncTree(syncTree)
{
}

LocalSynchronizer::~LocalSynchronizer() {}

void LocalSynchronizer::handleEvent(const LocalEvent& event)
{
    // A first sync of a large folder finds its files far faster than they
    // go out: the next events wait (as events, small) while many uploads
    // are queued, rather than each become a queued job holding its state.
    // Never inside the snapshot's lock: the worker's completions need it.
    if (m_fileQueue)
        m_fileQueue->waitForRoom(kUploadsQueuedAhead);
    handleEventNow(event);
}

void LocalSynchronizer::handleEventNow(const LocalEvent& event)
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    VOVERI_LOG_VERBOSE(g_log) << "Got local event " << event << ".";
    LocalEventHandler::handleEvent(event);
    if ((event.type == LocalEvent::ItemRemoved || event.type == LocalEvent::ItemMoved) &&
        event.kind != LocalEvent::Folder)
        retryOtherSpellings(event.path);
}

void LocalSynchronizer::retryOtherSpellings(const std::string& path)
{
    // Another spelling of a name refused while this one held it on the
    // server goes out once this one has left and its row with it. While the
    // row stays (the removal or move waits for the server), the name is
    // still this one's.
    // A download for the path (queued, running or waiting for its retry)
    // fills the name again: the engine moved a locally changed file aside
    // as a conflicting copy and puts the server's version there.
    if (fs::getItem(fs::Path(path)) || m_snapshot->getFileInfo(path, false) || findJob(fs::Path(path)))
        return;
    const std::string folder = PathHelp::parentPath(path);
    for (const std::string& name : fs::findOtherSpellings(folder, PathHelp::lastComponent(path))) {
        const std::string other = PathHelp::addTrailingSlash(folder) + name;
        fs::Item::ptr item = fs::getItem(fs::Path(other));
        if (!item || item->isFolder() || item->isSymlink())
            continue;
        VOVERI_LOG_INFO(g_log) << "The name of " << path << " is free on the server now; sending " << other << ".";
        onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, other));
    }
}

void LocalSynchronizer::postUploadResult(int code, const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(m_errorsMutex);
        if (isErrorCode(code))
            m_reportedErrors[fs::Path(path).foldedForm()] = path;
        else if (!m_reportedErrors.empty())
            m_reportedErrors.erase(fs::Path(path).foldedForm());
    }
    NotificationCenter::getInstance()->post(Notification(NotificationType::FILE_UPLOADED, code, path, std::string()));
}

bool LocalSynchronizer::wasRefused(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_errorsMutex);
    std::unordered_map<std::string, std::string>::const_iterator it = m_reportedErrors.find(fs::Path(path).foldedForm());
    return it != m_reportedErrors.end() && it->second == path;
}

void LocalSynchronizer::clearUploadError(const std::string& path)
{
    std::string reported;
    {
        std::lock_guard<std::mutex> lock(m_errorsMutex);
        if (m_reportedErrors.empty())
            return;
        std::unordered_map<std::string, std::string>::iterator it = m_reportedErrors.find(fs::Path(path).foldedForm());
        if (it == m_reportedErrors.end())
            return;
        reported = it->second;
        m_reportedErrors.erase(it);
    }
    // The path as the error named it: a window keyed by path finds its entry.
    NotificationCenter::getInstance()->post(
        Notification(NotificationType::FILE_UPLOADED, kNoError, reported, std::string()));
}

fs::Path LocalSynchronizer::relative(const std::string& path) const
{
    return m_root.makeRelative(fs::Path(path));
}

bool LocalSynchronizer::isShadowed(const std::string& path, const std::string& serverName) const
{
    if (serverName.empty() || serverName == PathHelp::lastComponent(path))
        return false;
    fs::Path sibling(PathHelp::addTrailingSlash(PathHelp::parentPath(path)) + serverName);
    return fs::getItem(sibling) != nullptr;
}

SyncItem::ptr LocalSynchronizer::addToSyncTree(const LocalEvent& event)
{
    if (event.kind == LocalEvent::Folder)
        return m_syncTree->addFolder(relative(event.path));
    return m_syncTree->addFile(relative(event.path));
}

boost::shared_ptr<Folder> LocalSynchronizer::getServerFolder(const std::string& path)
{
    std::string uuid, url, linkBuffer;
    if (!m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer))
        return Folder::ptr();
    Folder::ptr folder(new Folder(Voveri::URI(url), m_connectionPool));
    folder->refresh();
    return folder;
}

boost::shared_ptr<File> LocalSynchronizer::getServerFile(const std::string& path,
                                                         boost::shared_ptr<Snapshot::FileInfo>& row)
{
    row = m_snapshot->getFileInfo(path, false);
    if (!row)
        return File::ptr();
    File::ptr file(new File(Voveri::URI(row->url), m_connectionPool));
    file->refresh();
    return file;
}

boost::shared_ptr<Item> LocalSynchronizer::getServerItem(const std::string& path,
                                                         boost::shared_ptr<Snapshot::FileInfo>& row)
{
    row.reset();
    if (Folder::ptr folder = getServerFolder(path))
        return folder;
    return getServerFile(path, row);
}

boost::shared_ptr<Item> LocalSynchronizer::getServerItem(const std::string& path)
{
    boost::shared_ptr<Snapshot::FileInfo> row;
    return getServerItem(path, row);
}

void LocalSynchronizer::onItemChanged(const LocalEvent& event)
{
    const std::string& path = event.path;
    if (!m_root.containsExactly(fs::Path(path))) {
        VOVERI_LOG_WARN(g_log) << "Path " << path << " is not in sync folder, ignoring event.";
        return;
    }
    VOVERI_LOG_VERBOSE(g_log) << "Path " << path << " changed on local disk, synchronizing.";
    fs::Item::ptr item = fs::getItem(fs::Path(path));
    if (!item) {
        // Its folder is recorded at another path now (renamed or moved by
        // the server, or in letter case, since the change was seen): the
        // change follows the item there.
        const std::string now = followedPath(path, std::string(), std::string());
        if (!now.empty() && now != path) {
            VOVERI_LOG_INFO(g_log) << "Item at path \"" << path << "\" stands at " << now << " now.";
            onItemChanged(LocalEvent(LocalEvent::ItemChanged, event.kind, now));
            return;
        }
        VOVERI_LOG_INFO(g_log) << "Item at path \"" << path << "\" has already been deleted!";
        return;
    }
    const bool isFolder = item->isFolder() && !item->isSymlink();
    SyncItem::ptr entry =
        addToSyncTree(isFolder ? LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, path) : event);
    setState(entry, kSyncStateSyncing);

    if (m_blacklist && m_blacklist->isBlacklisted(fs::Path(path))) {
        VOVERI_LOG_INFO(g_log) << "Path " << path << " is blacklisted.";
        setState(entry, kSyncStateBlacklisted);
        return;
    }
    if (item->isSymlink()) {
        VOVERI_LOG_WARN(g_log) << "Path " << path << " will not be synchronized, because it is a symbolic link.";
        postUploadResult(kUploadErrorSymlink, path);
        setState(entry, kSyncStateError);
        return;
    }
    if (item->isFifo()) {
        VOVERI_LOG_WARN(g_log) << "Path " << path << " will not be synchronized, because it is a fifo entry.";
        postUploadResult(kUploadErrorFifo, path);
        setState(entry, kSyncStateError);
        return;
    }

    int result;
    if (isFolder) {
        // A folder that was in step and is now gone from the server was removed
        // there; the remote side applies that removal to this folder. Its
        // change event (often the echo of the engine's own writes, such as a
        // download moved into it) must not bring it back on the server. Files
        // in it that the server never had are uploaded by their own events,
        // and those recreate the folder they need.
        Folder::ptr folder;
        bool removedOnServer = false;
        m_serverUnreachable = false;
        result = createFolderOnServer(fs::Path(path), folder, &removedOnServer);
        if (removedOnServer) {
            VOVERI_LOG_INFO(g_log) << "The folder " << path
                                   << " was removed on the server, not recreating it for a local change.";
            setState(entry, kSyncStateInSync);
            return;
        }
        // The server could not be reached: the folder is created once it can.
        if (result != kNoError && m_serverUnreachable)
            deferEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, path));
    } else {
        fs::ItemInfo info;
        if (!item->getInfo(info)) {
            VOVERI_LOG_DEBUG(g_log) << "Item at path \"" << path << "\" has already been deleted!";
            return;
        }
        if (!fileChanged(path, info, result))
            return;
    }

    if (result != kUploadParentCreationFailed)
        postUploadResult(result, path);
    if (isErrorCode(result))
        setState(entry, kSyncStateError);
    else if (result != kUploadStarted)
        setState(entry, kSyncStateInSync);
}

bool LocalSynchronizer::fileChanged(const std::string& path, const fs::ItemInfo& info, int& result)
{
    MetadataOperationHelp busy(m_metadataOperation);
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(path, false);

    // The snapshot and the server treat names that differ only in letter case
    // or Unicode form as one, while this folder may hold several of them
    // ("A.txt" beside "a.txt"). One spelling synchronises: the one the server
    // copy has, else the first in byte order. The others are refused before
    // anything is withdrawn or queued, so they can neither cancel its
    // transfer nor turn into an update of its server copy.
    const std::string name = PathHelp::lastComponent(path);
    std::string other;
    if (otherSpelling(PathHelp::parentPath(path), name, other)) {
        std::string owner = other < name ? other : name;
        if (row && !row->url.empty()) {
            File::ptr server(new File(Voveri::URI(row->url), m_connectionPool));
            try {
                server->refresh();
                owner = server->getName();
            } catch (const Voveri::Exception&) {
                VOVERI_LOG_DEBUG(g_log) << "Caught exception while trying to fetch " << row->url << "!\n"
                                        << boost::current_exception_diagnostic_information();
            }
            // The server may keep the name in another Unicode form than
            // this folder does (NFC for a name made here in NFD): this
            // spelling is still the one it holds, unless the other one is
            // the server's name byte for byte.
            if (owner != name && owner != other &&
                PathHelp::normalizeNfc(owner) == PathHelp::normalizeNfc(name))
                owner = name;
        }
        if (owner == name && !row) {
            // Neither is on the server yet and this one goes: the other one,
            // waiting to go itself (its upload queued or in the retry queue,
            // which this one's upload cancels), has had its own event and is
            // refused now rather than left unsent without a word.
            const std::string otherPath = PathHelp::addTrailingSlash(PathHelp::parentPath(path)) + other;
            fs::Item::ptr waiting = fs::getItem(fs::Path(otherPath));
            if (waiting && !waiting->isFolder() && !waiting->isSymlink() && mayHaveUpload(fs::Path(otherPath))) {
                VOVERI_LOG_WARN(g_log) << "Won't upload " << otherPath << " because " << name
                                       << " in the same folder has the same name on the server.";
                postUploadResult(kUploadErrorPathContainsIllegalCharacter, otherPath);
            }
        }
        if (owner != name) {
            VOVERI_LOG_WARN(g_log) << "Won't upload " << path << " because " << other
                                   << " in the same folder has the same name on the server.";
            result = kUploadErrorPathContainsIllegalCharacter;
            // With no row for the name, the spelling that holds it may be one
            // refused earlier, while this one held it (the server renamed
            // this one's file to that spelling, and its row went because the
            // two differ): that one is sent now.
            const std::string ownerPath = PathHelp::addTrailingSlash(PathHelp::parentPath(path)) + owner;
            if (!row && wasRefused(ownerPath)) {
                VOVERI_LOG_INFO(g_log) << ownerPath << ", refused before, holds the name now; sending it.";
                onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, ownerPath));
            }
            return true;
        }
    }

    if (!row) {
        result = uploadFile(path, info.size, info.lastWriteTime);
        return true;
    }
    if (Sync::isInStep(path, info, *row)) {
        result = kNoError;
        return true;
    }
    VOVERI_LOG_DEBUG(g_log) << path << ": Snapshot's mtime " << row->mtime << ", New mtime " << info.lastWriteTime;
    try {
        File::ptr server(new File(Voveri::URI(row->url), m_connectionPool));
        server->refresh();
        if (static_cast<uint32_t>(server->getVersion()) != static_cast<uint32_t>(row->stime)) {
            VOVERI_LOG_WARN(g_log) << "Not uploading " << path
                                   << " because a conflicting version has been created on the server.";
            return false;
        }
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_DEBUG(g_log) << "Caught exception while trying to fetch " << row->url << "!\n"
                                << boost::current_exception_diagnostic_information();
    }
    result = uploadFile(path, info.size, info.lastWriteTime);
    return true;
}

void LocalSynchronizer::onItemMoved(const LocalEvent& event)
{
    const std::string& from = event.path;
    const std::string& to = event.newPath;
    VOVERI_LOG_INFO(g_log) << "Moving object at path " << from << " to " << to << " on server.";
    forgetUploadFolders();
    postUploadResult(kNoError, from);

    // Its new folder moved away since for a server change (which took the
    // item along): the move ends where the item stands now, instead of
    // finding no folder at the new path and taking the item for gone.
    if (!fs::getItem(fs::Path(to))) {
        const std::string target = movedAwayTarget(to);
        if (!target.empty()) {
            VOVERI_LOG_INFO(g_log) << "The move of " << from << " to " << to << " ends at " << target
                                   << ", where the server moved its folder.";
            onItemMoved(LocalEvent(LocalEvent::ItemMoved, event.kind, from, target));
            return;
        }
    }

    boost::shared_ptr<Snapshot::FileInfo> row;
    boost::shared_ptr<Item> server;
    try {
        server = getServerItem(from, row);
    } catch (const NotFoundException&) {
        std::string uuid, url, linkBuffer;
        if (m_snapshot->getDirectoryInfo(from, uuid, url, linkBuffer)) {
            if (!followFolderRemovedOnServer(from, to))
                throw;
            return;
        }
        // The server file was removed elsewhere before the move reached it;
        // that removal left the local file here because it was not in step
        // with it (edited, or moved away from the removed path). The file at
        // the new path is then a new file for the server, and its row goes.
        VOVERI_LOG_INFO(g_log) << "The server file of " << from << " is gone; uploading " << to << " as a new file.";
        m_syncTree->remove(relative(from));
        m_snapshot->setFileInfo(from, nullptr, true);
        onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, to));
        return;
    } catch (const Voveri::Exception&) {
        if (!isPassingFailure())
            throw;
        VOVERI_LOG_WARN(g_log) << "Can't move " << from << " to " << to << " on server because the server could not be reached.";
        deferEvent(event);
        return;
    }
    if (!server) {
        // Reported under a path the engine has moved away since (a server
        // rename or move of a folder above it, applied here before the move
        // was seen): the move starts where the item's row stands now, so the
        // server file keeps its id and history instead of being sent again
        // as new while its old copy is removed, whatever another device has
        // written to it meanwhile.
        const std::string source = movedAwaySource(from);
        if (!source.empty() && source != to) {
            VOVERI_LOG_INFO(g_log) << "The move of " << from << " to " << to << " starts from " << source
                                   << ", where the server moved its folder.";
            onItemMoved(LocalEvent(LocalEvent::ItemMoved, event.kind, source, to));
            return;
        }
        VOVERI_LOG_INFO(g_log) << "Object " << from << " not found in sync db, adding object at " << to
                               << " as a new object.";
        onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::None, to));
        return;
    }

    // The file is still at the old path, in step with its row: what moved
    // was another file standing there first (this engine's own conflicting
    // copy of a file whose server version came down there since). The
    // server file stays; the new path is a change of its own.
    if (!server->isFolder() && row) {
        fs::Item::ptr still = fs::getFile(fs::Path(from));
        fs::ItemInfo stillInfo;
        if (still && still->getInfo(stillInfo) && !stillInfo.isFolder && !stillInfo.isSymlink &&
            Sync::isInStep(from, stillInfo, *row)) {
            VOVERI_LOG_INFO(g_log) << "The file " << from << " is still there, in step with the server; " << to
                                   << " is handled as an item of its own.";
            onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::None, to));
            return;
        }
    }

    SyncItem::ptr entry = m_syncTree->move(relative(from), relative(to));
    if (!entry) {
        VOVERI_LOG_WARN(g_log) << "Object at " << from << " could not be Moved to " << to
                               << " creating a new item at that location.";
        entry = server->isFolder() ? m_syncTree->addFolder(relative(to)) : m_syncTree->addFile(relative(to));
    }
    setState(entry, kSyncStateSyncing);

    if (m_blacklist && m_blacklist->isBlacklisted(fs::Path(to))) {
        VOVERI_LOG_INFO(g_log) << "Path " << to << " is blacklisted, ignoring event.";
        setState(entry, kSyncStateBlacklisted);
        return;
    }
    const std::string newName = PathHelp::lastComponent(to);
    int code = Item::validateName(newName);
    if (code != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Can't move " << from << " to " << to
                               << " on server because the new name contains illegal characters.";
        setState(entry, kSyncStateError);
        postUploadResult(code, to);
        return;
    }

    MetadataOperationHelp busy(m_metadataOperation);
    fs::ItemInfo info;
    info.size = 0;
    info.lastWriteTime = 0;
    fs::Item::ptr local = fs::getItem(fs::Path(to));
    if (local && !local->getInfo(info)) {
        info.size = 0;
        info.lastWriteTime = 0;
    }
    if (info.size == ~uint64_t(0))
        info.size = 0;

    const std::string parentPath = PathHelp::parentPath(to);
    Folder::ptr parent;
    m_serverUnreachable = false;
    code = createFolderOnServer(fs::Path(parentPath), parent);
    if (code != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Can't move " << from << " to " << to
                               << " on server because the parent folder couldn't be created on the server.";
        setState(entry, kSyncStateError);
        if (code != kUploadParentCreationFailed)
            postUploadResult(code, parentPath);
        if (m_serverUnreachable) {
            deferEvent(event);
            return;
        }
        // The new parent has gone from the disk as well (a server rename of
        // it, applied here, took the file along; or a local move or removal
        // of it), and the file is at neither path: where it is now, its
        // content is new to the server, or it was deleted. Its server file
        // at the old path is left over, a removal to make, unless another
        // device changed it meanwhile: then it comes back here instead.
        // (A folder is left alone: the server's copy may hold files that
        // never came here.)
        if (code == kUploadParentCreationFailed && !server->isFolder() && row && !local &&
            !fs::getItem(fs::Path(parentPath)) && !fs::getItem(fs::Path(from))) {
            VOVERI_LOG_INFO(g_log) << "The file " << from << " is at neither " << from << " nor " << to
                                   << "; removing it on the server instead of moving it.";
            m_syncTree->remove(relative(to));
            leaveMoveSource(from, row, boost::dynamic_pointer_cast<File>(server));
        }
        return;
    }
    if (!parent->hasListUri()) {
        VOVERI_LOG_WARN(g_log) << "Can't move " << from << " to " << to
                               << " on server because the parent folder is an orphaned mount point.";
        setState(entry, kSyncStateError);
        postUploadResult(kUploadOrphanMountpoint, to);
        return;
    }
    if (from == to) {
        VOVERI_LOG_INFO(g_log) << "Ignore self move for " << from;
        setState(entry, kSyncStateInSync);
        postUploadResult(kNoError, to);
        return;
    }

    ItemPtr moved;
    try {
        boost::shared_ptr<ItemMover> mover = parent->createMover();
        VOVERI_LOG_DEBUG(g_log) << "write time is " << info.lastWriteTime;
        moved = mover->move(server, info.lastWriteTime, newName);
    } catch (const AccessDeniedException&) {
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << to << " on server. Access was denied for "
                               << to << ".";
        moveLocally(from, to, m_userName, m_root, m_syncTree);
        postUploadResult(kUploadAccessDenied, to);
        return;
    } catch (const ResourceConflictException&) {
        // The new name holds a folder on the server: the local folder is
        // that one now, with what the moved one held.
        // Looks up the other server item of this kind that holds the new
        // name (a file is refreshed, for its newest version). False when the
        // server could not be reached: which item holds the name is not known
        // yet, so the move is kept and handled again, meeting the same
        // conflict then.
        auto findNameHolder = [&](bool folder, ItemPtr& found) {
            found.reset();
            try {
                ItemPtr existing = parent->findItem(newName);
                if (existing && existing->isFolder() == folder && existing->getId() != server->getId()) {
                    if (folder) {
                        found = existing;
                    } else if (File::ptr file = boost::dynamic_pointer_cast<File>(existing)) {
                        file->refresh();
                        found = file;
                    }
                }
            } catch (const NotFoundException&) {
                VOVERI_LOG_INFO(g_log) << "Caught NotFoundException while looking up " << to << " on server.";
                found.reset();
            } catch (const Voveri::Exception&) {
                if (!isPassingFailure())
                    throw;
                VOVERI_LOG_WARN(g_log) << "Can't look up " << to << " on server because the server could not be reached.";
                setState(entry, kSyncStateError);
                deferEvent(event);
                return false;
            }
            return true;
        };
        Folder::ptr holder;
        if (server->isFolder()) {
            ItemPtr found;
            if (!findNameHolder(true, found))
                return;
            holder = boost::dynamic_pointer_cast<Folder>(found);
        }
        if (holder) {
            VOVERI_LOG_INFO(g_log) << "The name of " << to << " is taken on the server by the folder {"
                                   << holder->getId() << "}; merging " << from << " into it.";
            try {
                mergeFolderOnServer(boost::dynamic_pointer_cast<Folder>(server), holder, from, to);
            } catch (const Voveri::Exception&) {
                if (!isPassingFailure())
                    throw;
                // Handled again later: the move meets the same conflict and
                // the merge goes on with what is left.
                VOVERI_LOG_WARN(g_log) << "Failed to merge " << from << " into " << to
                                       << " on server because the server could not be reached.";
                setState(entry, kSyncStateError);
                deferEvent(event);
                return;
            }
            m_snapshot->updateLinkBuffers(to);
            setState(entry, kSyncStateInSync);
            postUploadResult(kNoError, to);
            return;
        }
        // The new name is a file of its own here already (the file reached
        // the server as new there while this move waited) and nothing stands
        // at the old path: the server file at the old path is left over.
        boost::shared_ptr<Snapshot::FileInfo> toRow = m_snapshot->getFileInfo(to, false);
        if (!server->isFolder() && row && toRow && toRow->uuid != row->uuid && !fs::getItem(fs::Path(from))) {
            VOVERI_LOG_INFO(g_log) << "The file " << to << " is on the server already; removing " << from
                                   << " there instead of moving it.";
            setState(entry, kSyncStateInSync);
            leaveMoveSource(from, row, boost::dynamic_pointer_cast<File>(server));
            // The row at the new name may describe the server's file while
            // the local one holds other content (the server file met it
            // here): that content is a change of the file.
            onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, to));
            return;
        }
        // The new name holds another server file (made elsewhere while this
        // rename waited) and nothing stands at the old path. Of the same
        // content, the renamed file is that file now, and the server file at
        // the old path, moved away here, goes (or comes back here when it was
        // changed elsewhere meanwhile). Of other content, the renamed file is
        // never sent as a version on top of it (the other device's content
        // would live only in that file's history, and a removal where it is
        // held would take it along): the renamed file goes to its first free
        // conflicting-copy name, here and on the server, and the server's
        // file comes down at the name.
        File::ptr taker;
        if (!server->isFolder() && row && !toRow && !fs::getItem(fs::Path(from))) {
            ItemPtr found;
            if (!findNameHolder(false, found))
                return;
            taker = boost::dynamic_pointer_cast<File>(found);
        }
        std::string localHash;
        if (taker && local && !info.isFolder && !info.isSymlink &&
            !(isContentHash(taker->getHash()) && hashFileContent(to, localHash) &&
              boost::algorithm::iequals(localHash, taker->getHash()))) {
            fs::Item::ptr placed =
                m_movesAside.count(from) ? fs::Item::ptr() : local->createConflictingCopy(fs::Path(to), m_userName);
            if (!placed) {
                VOVERI_LOG_ERROR(g_log) << "Can't move " << from << " to " << to << " on server because a file made"
                                        << " elsewhere holds its name there and the local file could not be moved aside.";
                setState(entry, kSyncStateError);
                postUploadResult(kResourceConflictError, to);
                return;
            }
            const std::string copy = placed->getPath().str();
            VOVERI_LOG_WARN(g_log) << "The name of " << to << " is taken on the server by the file {"
                                   << taker->getId() << "} made elsewhere; the moved file is kept as " << copy << ".";
            // The move is made again, from the old path to the copy's name.
            m_syncTree->move(relative(to), relative(from));
            m_movesAside.insert(from);
            try {
                onItemMoved(LocalEvent(LocalEvent::ItemMoved, event.kind, from, copy));
            } catch (...) {
                m_movesAside.erase(from);
                throw;
            }
            m_movesAside.erase(from);
            scheduleDownload(taker, to);
            return;
        }
        if (taker) {
            VOVERI_LOG_INFO(g_log) << "The name of " << to << " is taken on the server by the file {"
                                   << taker->getId() << "}; " << to << " becomes its new version.";
            m_snapshot->setRemoteFileInfo(to, taker);
            setState(entry, kSyncStateInSync);
            leaveMoveSource(from, row, boost::dynamic_pointer_cast<File>(server));
            onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, to));
            return;
        }
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << to
                               << " on server. Access was resource conflict for " << to << ".";
        setState(entry, kSyncStateError);
        postUploadResult(kResourceConflictError, to);
        return;
    } catch (const NotFoundException&) {
        // The item may have been removed on the server since it was
        // fetched above; a missing new parent is no such case.
        bool gone = false;
        if (server->isFolder() || row) {
            try {
                server->refresh();
            } catch (const NotFoundException&) {
                gone = true;
            } catch (const Voveri::Exception&) {
            }
        }
        if (gone && !server->isFolder()) {
            setState(entry, kSyncStateInSync);
            followFileRemovedOnServer(from, to, row, local, info);
            return;
        }
        if (!gone || !followFolderRemovedOnServer(from, to))
            throw;
        return;
    } catch (const Voveri::Exception&) {
        if (!isPassingFailure())
            throw;
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << to
                               << " on server because the server could not be reached.";
        setState(entry, kSyncStateError);
        deferEvent(event);
        return;
    }
    if (!moved) {
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << to << " on server. Received NULL result.";
        moveLocally(from, to, m_userName, m_root, m_syncTree);
        postUploadResult(kUploadAccessDenied, to);
        return;
    }

    int result = kNoError;
    if (moved->isFolder()) {
        m_snapshot->moveDirectory(moved->getId(), to);
        m_snapshot->updateLinkBuffers(to);
    } else if (row) {
        row->url = moved->getUri().toString();
        m_snapshot->setFileInfo(to, row.get(), true);
        if (local && !Sync::isInStep(to, info, *row)) {
            // Edited here before the move was handled: the content goes up
            // only on top of the version this side's row records. Another
            // device's newer version (written while the move waited) is
            // never covered by it, which would leave that version only in
            // the file's history; the server's version comes down instead
            // and the local content is kept beside it as a conflicting copy.
            File::ptr movedFile = boost::dynamic_pointer_cast<File>(moved);
            bool newer = false;
            if (movedFile) {
                try {
                    movedFile->refresh();
                    newer = static_cast<uint32_t>(movedFile->getVersion()) != static_cast<uint32_t>(row->stime);
                } catch (const Voveri::Exception&) {
                    VOVERI_LOG_DEBUG(g_log) << "Caught exception while trying to fetch " << row->url << "!\n"
                                            << boost::current_exception_diagnostic_information();
                }
            }
            if (newer) {
                VOVERI_LOG_WARN(g_log) << "Not uploading " << to
                                       << " because a conflicting version has been created on the server;"
                                          " the local content is kept as a conflicting copy.";
                scheduleDownload(movedFile, to);
            } else {
                result = uploadFile(to, info.size, info.lastWriteTime);
            }
        }
    } else {
        // A folder row moved onto a file answer: record the server's file as it is.
        m_snapshot->removeDirectoryTree(from, true);
        m_snapshot->setRemoteFileInfo(to, boost::dynamic_pointer_cast<File>(moved));
    }
    setState(entry, kSyncStateInSync);
    postUploadResult(result, to);
}

bool LocalSynchronizer::followFolderRemovedOnServer(const std::string& from, const std::string& to)
{
    // Another device removed the server folder while it was renamed here.
    // Its rows follow the local folder to the new path, so that the server's
    // removal, still to come, meets the folder where it stands (in-step files
    // go, changed and new ones stay) instead of missing it at the old path
    // and leaving it here for good.
    std::string uuid, url, linkBuffer;
    fs::Item::ptr standing = fs::getItem(fs::Path(to));
    if (!m_snapshot->getDirectoryInfo(from, uuid, url, linkBuffer) || !standing || !standing->isFolder() ||
        standing->isSymlink())
        return false;
    VOVERI_LOG_INFO(g_log) << "The folder " << from << " is gone on the server; its rows follow it to " << to
                           << " for the server's removal.";
    if (m_snapshot->moveDirectory(uuid, to)) {
        m_snapshot->updateLinkBuffers(to);
        m_syncTree->move(relative(from), relative(to));
    } else {
        VOVERI_LOG_WARN(g_log) << "Failed to move the rows of directory {" << uuid << "} to " << to << ".";
    }
    postUploadResult(kNoError, to);
    return true;
}

void LocalSynchronizer::followFileRemovedOnServer(const std::string& from, const std::string& to,
                                                  const boost::shared_ptr<Snapshot::FileInfo>& row,
                                                  const fs::Item::ptr& local, const fs::ItemInfo& info)
{
    // Another device removed the server file between its fetch and the move
    // request: that removal's event is still to come. A file in step with
    // its row (or gone on from the new path, whose own move follows) takes
    // the row along, so that the removal meets it where it stands and takes
    // it to the Trash, instead of missing it at the old path and leaving it
    // here for good. A file changed here is the user's new content: its row
    // goes, and it is sent as a new file.
    if (!local || Sync::isInStep(to, info, *row)) {
        VOVERI_LOG_INFO(g_log) << "The server file of " << from << " is gone; its row follows it to " << to
                               << " for the server's removal.";
        if (!m_snapshot->moveFile(row->uuid, to, row->url))
            VOVERI_LOG_WARN(g_log) << "Failed to move the row of file {" << row->uuid << "} to " << to << ".";
        postUploadResult(kNoError, to);
        return;
    }
    VOVERI_LOG_INFO(g_log) << "The server file of " << from << " is gone and " << to
                           << " was changed here; uploading it as a new file.";
    m_snapshot->setFileInfo(from, nullptr, true);
    onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, to));
}

void LocalSynchronizer::leaveMoveSource(const std::string& from, const boost::shared_ptr<Snapshot::FileInfo>& row,
                                        const boost::shared_ptr<File>& server)
{
    // The server file as fetched for the move: another version than the row
    // knows was made elsewhere meanwhile, and it is brought back here rather
    // than removed along with this side's move. So is a file with earlier
    // versions whose current one this side did not write (or wrote before a
    // restart): an earlier one may be an edit another device's version
    // replaced without that device having it (this side's own, say, met by
    // an edit made at once elsewhere), kept nowhere but in the file's
    // versions. The user moved the file, never removed it.
    if (server && (!holdsOnlyKnownVersions(server, *row) ||
                   (!server->getPredecessorUri().empty() &&
                    !m_snapshot->isOwnVersion(server->getId(), static_cast<uint32_t>(server->getVersion()))))) {
        VOVERI_LOG_INFO(g_log) << "The server file of " << from
                               << " was changed elsewhere or holds versions kept nowhere else; it is brought back.";
        // Without the row, the download (also one retried later) takes the
        // path as free instead of as a local removal that wins.
        boost::shared_ptr<Snapshot::FileInfo> here = m_snapshot->getFileInfo(from, false);
        if (here && here->uuid == server->getId())
            m_snapshot->setFileInfo(from, nullptr, true);
        scheduleDownload(server, from);
        return;
    }
    onItemRemoved(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, from));
}

void LocalSynchronizer::onItemRemoved(const LocalEvent& event)
{
    const std::string& path = event.path;
    forgetUploadFolders();
    RootVolumeMonitor::checkErrorCode(0);
    if (fs::Path(path) == m_root) {
        NotificationCenter::getInstance()->post(Notification(NotificationType::ROOT_PATH_MODIFIED, 0, event.newPath, std::string()));
        return;
    }
    // A removal reported for a file that stands at its path again (the
    // engine put it back before the report was handled, or a new file was
    // made there) is no removal: the file is looked at as changed, so that
    // an in-step file is left as it is on the server and other content is
    // uploaded.
    fs::Item::ptr standing = fs::getItem(fs::Path(path));
    if (standing && !standing->isFolder() && !standing->isSymlink() && m_snapshot->getFileInfo(path, false)) {
        VOVERI_LOG_INFO(g_log) << "The file " << path << " is there again; handling its removal as a change.";
        onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, path));
        return;
    }
    // The row found for the path (rows are found by the folded name) may be
    // recorded under another spelling of the name that still stands here:
    // the folder held both spellings, one name to the server, and the row
    // stands for the other one. The removal of this spelling takes nothing
    // off the server; the spelling the row stands for is looked at as
    // changed instead.
    if (!standing && event.kind != LocalEvent::Folder) {
        if (boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(path, false)) {
            std::string rowPath;
            m_snapshot->getFileInfoByUuid(row->uuid, rowPath);
            fs::Item::ptr there = rowPath.empty() || rowPath == path ? fs::Item::ptr() : fs::getItem(fs::Path(rowPath));
            if (there && !there->isFolder() && !there->isSymlink()) {
                VOVERI_LOG_INFO(g_log) << "The row found for " << path << " stands for " << rowPath
                                       << ", which is still there; not removing its server file.";
                postUploadResult(kNoError, path);
                onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, rowPath));
                return;
            }
        }
    }
    // The same for a folder that stands there again: its server folder,
    // and what that holds, stay.
    if (event.kind == LocalEvent::Folder && standing && standing->isFolder() && !standing->isSymlink()) {
        std::string uuid, url, linkBuffer;
        if (m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer)) {
            VOVERI_LOG_INFO(g_log) << "The folder " << path << " is there again; not removing it on the server.";
            postUploadResult(kNoError, path);
            return;
        }
    }
    // A download for the path is queued, running or waiting for its retry:
    // the server holds a version this side has not got yet, and the engine
    // is about to put the file there (a locally changed file the remote side
    // moved aside as a conflicting copy leaves its path empty until then).
    // The removal is not sent; the server file, and that version, stay.
    // The row goes: it would make the download take the empty path for a
    // removal here that wins (and is sent), so that the file would be
    // neither removed on the server nor put back here.
    if (!(standing && standing->isFolder()) && findJob(fs::Path(path))) {
        VOVERI_LOG_INFO(g_log) << "A download for " << path
                               << " is pending; its removal here is not sent to the server.";
        if (m_snapshot->getFileInfo(path, false))
            m_snapshot->setFileInfo(path, NULL, true);
        postUploadResult(kNoError, path);
        return;
    }
    // A file whose move from this path waits for the retry queue (the
    // server could not be reached for it): the file is gone from here
    // because of that move, which the retry queue hands back. Removing the
    // server file now would split the move into a removal and an upload of
    // a new file, and take the file's versions (an edit of this side's that
    // another device's edit replaced, say) off the server.
    if (!(standing && standing->isFolder())) {
        boost::shared_ptr<Snapshot::FileInfo> kept = m_snapshot->getFileInfo(path, false);
        if (kept && !kept->uuid.empty() && waitingMoveOf(kept->uuid)) {
            VOVERI_LOG_INFO(g_log) << "The file " << path
                                   << " is gone for its move that waits; its removal is not sent to the server.";
            postUploadResult(kNoError, path);
            return;
        }
    }
    VOVERI_LOG_INFO(g_log) << "Removing object at path " << path << ".";
    m_syncTree->remove(relative(path));

    boost::shared_ptr<Item> server;
    try {
        server = getServerItem(path);
    } catch (const NotFoundException&) {
        // The server no longer has it: the removal is already done there.
        VOVERI_LOG_INFO(g_log) << "Object at path " << path << " is already gone on the server.";
        std::string uuid, url, linkBuffer;
        if (m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer))
            m_snapshot->removeDirectoryTree(path, true);
        else
            m_snapshot->setFileInfo(path, nullptr, true);
        postUploadResult(kNoError, path);
        return;
    } catch (const Voveri::Exception&) {
        if (!isPassingFailure())
            throw;
        VOVERI_LOG_WARN(g_log) << "Can't remove " << path << " on server because the server could not be reached.";
        deferEvent(event);
        return;
    }
    if (!server) {
        VOVERI_LOG_DEBUG(g_log) << "Failed to look up path " << path << " in sync db.";
        postUploadResult(kNoError, path);
        return;
    }
    try {
        if (server->isFolder())
            removeFolderOnServer(path, server);
        else
            removeFileOnServer(path, server);
    } catch (const Voveri::Exception&) {
        if (!isPassingFailure())
            throw;
        VOVERI_LOG_WARN(g_log) << "Can't remove " << path << " on server because the server could not be reached.";
        deferEvent(event);
        return;
    }
    postUploadResult(kNoError, path);
}

bool LocalSynchronizer::holdsOnlyKnownVersions(const boost::shared_ptr<File>& server, const Snapshot::FileInfo& row)
{
    if (!server || server->getId() != row.uuid ||
        static_cast<uint32_t>(server->getVersion()) != static_cast<uint32_t>(row.stime))
        return false;
    return !m_snapshot->holdsUnheldVersion(server->getId());
}

void LocalSynchronizer::noteForeignVersion(const std::string& id)
{
    m_snapshot->noteUnheldVersion(id);
}

namespace {

// The row of a server file below a folder: at its path, else wherever this
// side keeps the file (the server moved it there from a place known here)
// as long as the local copy is gone from there too.
boost::shared_ptr<Snapshot::FileInfo> rowOf(Snapshot& snapshot, const ItemPtr& file, const std::string& path)
{
    boost::shared_ptr<Snapshot::FileInfo> row = snapshot.getFileInfo(path, false);
    if (row && row->uuid == file->getId())
        return row;
    std::string rowPath;
    row = snapshot.getFileInfoByUuid(file->getId(), rowPath);
    // Still standing there, outside the folder removed here: another device
    // moved it into that folder, and the folder this side's user removed
    // never held it. It is not this side's to remove; it stays, and its
    // local copy follows it into the folder brought back here.
    const std::string folder = PathHelp::addTrailingSlash(PathHelp::parentPath(path));
    if (row && !rowPath.empty() && rowPath.compare(0, folder.size(), folder) != 0 && fs::getItem(fs::Path(rowPath)))
        return boost::shared_ptr<Snapshot::FileInfo>();
    return row;
}

// True when this side has a row for the server folder, at its path or
// elsewhere.
bool folderKnown(Snapshot& snapshot, const ItemPtr& folder, const std::string& path)
{
    std::string uuid, url, linkBuffer;
    if (snapshot.getDirectoryInfo(path, uuid, url, linkBuffer) && uuid == folder->getId())
        return true;
    return !snapshot.getDirectoryPathByUuid(folder->getId()).empty();
}

}  // namespace

bool LocalSynchronizer::holdsOnlyKnownItems(const Folder::ptr& folder, const std::string& path)
{
    for (FolderIterator it = folder->begin(); it != folder->end(); ++it) {
        ItemPtr child = *it;
        const std::string childPath = PathHelp::addTrailingSlash(path) + child->getName();
        if (child->isFolder()) {
            Folder::ptr sub = boost::dynamic_pointer_cast<Folder>(child);
            if (!sub || !folderKnown(*m_snapshot, child, childPath) || !holdsOnlyKnownItems(sub, childPath))
                return false;
            continue;
        }
        boost::shared_ptr<Snapshot::FileInfo> row = rowOf(*m_snapshot, child, childPath);
        if (!row || !holdsOnlyKnownVersions(boost::dynamic_pointer_cast<File>(child), *row))
            return false;
    }
    return true;
}

bool LocalSynchronizer::removeKnownItems(const Folder::ptr& folder, const std::string& path)
{
    bool empty = true;
    for (FolderIterator it = folder->begin(); it != folder->end(); ++it) {
        ItemPtr child = *it;
        const std::string childPath = PathHelp::addTrailingSlash(path) + child->getName();
        if (child->isFolder()) {
            Folder::ptr sub = boost::dynamic_pointer_cast<Folder>(child);
            if (!sub || !folderKnown(*m_snapshot, child, childPath) || !removeKnownItems(sub, childPath)) {
                empty = false;
                continue;
            }
            try {
                sub->remove();
            } catch (const NotFoundException&) {
            }
            m_snapshot->removeDirectoryTree(childPath, true);
            continue;
        }
        boost::shared_ptr<Snapshot::FileInfo> row = rowOf(*m_snapshot, child, childPath);
        if (!row || !holdsOnlyKnownVersions(boost::dynamic_pointer_cast<File>(child), *row)) {
            empty = false;
            continue;
        }
        VOVERI_LOG_INFO(g_log) << "Removing file " << childPath << " on server.";
        try {
            child->remove();
        } catch (const NotFoundException&) {
        }
        // A row kept elsewhere meets the server's removal event there.
        boost::shared_ptr<Snapshot::FileInfo> here = m_snapshot->getFileInfo(childPath, false);
        if (here && here->uuid == child->getId())
            m_snapshot->setFileInfo(childPath, nullptr, true);
    }
    return empty;
}

int LocalSynchronizer::removeFolderOnServer(const std::string& path, boost::shared_ptr<Item> item)
{
    MetadataOperationHelp busy(m_metadataOperation);
    VOVERI_LOG_INFO(g_log) << "Removing folder " << path << " on server.";
    try {
        item->refresh();
        // What another device put into the folder (a file this side never
        // had, a version it never saw) is not this side's to remove: only
        // what this side had goes, and the rest comes back here.
        Folder::ptr folder = boost::dynamic_pointer_cast<Folder>(item);
        if (folder && !holdsOnlyKnownItems(folder, path)) {
            VOVERI_LOG_INFO(g_log) << "The server folder " << path
                                   << " holds items this side never had; removing only what this side had.";
            if (!removeKnownItems(folder, path)) {
                // Renamed on the server meanwhile (that change not applied
                // here yet): what stays comes back under its new name, where
                // its rows go too, so that this side follows the server.
                std::string where = path;
                const std::string name = folder->getName();
                if (!name.empty() && name != PathHelp::lastComponent(path) && Item::validateName(name) == kNoError) {
                    where = PathHelp::addTrailingSlash(PathHelp::parentPath(path)) + name;
                    m_snapshot->moveDirectory(folder->getId(), where);
                }
                VOVERI_LOG_INFO(g_log) << "Bringing back what stays in the server folder " << path << " at " << where
                                       << ".";
                restoreItems(folder, where);
                return kNoError;
            }
        }
        item->remove();
    } catch (const NotFoundException&) {
        VOVERI_LOG_VERBOSE(g_log) << "Caught NotFoundException while attempting to remove folder " << path
                                  << " on server.";
    } catch (const AccessDeniedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught AccessDeniedException while attempting to remove folder " << path
                                << " on server.";
        restoreItems(boost::dynamic_pointer_cast<Folder>(item), path);
        return kNoError;
    }
    m_snapshot->removeDirectoryTree(path, true);
    return kNoError;
}

bool LocalSynchronizer::isInStep(const std::string& path)
{
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(path, false);
    fs::Item::ptr local = fs::getItem(fs::Path(path));
    fs::ItemInfo info;
    return row && local && !local->isFolder() && !local->isSymlink() && local->getInfo(info) &&
           Sync::isInStep(path, info, *row);
}

int LocalSynchronizer::removeFileOnServer(const std::string& path, boost::shared_ptr<Item> item)
{
    MetadataOperationHelp busy(m_metadataOperation);
    VOVERI_LOG_INFO(g_log) << "Removing file " << path << " on server.";
    try {
        item->refresh();
        // Another device wrote a version this side never had (since its row
        // was taken, or below an upload of this side's): that edit is not
        // this side's to remove, and comes here.
        File::ptr file = boost::dynamic_pointer_cast<File>(item);
        boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(path, false);
        if (file && row && row->uuid == file->getId() && !holdsOnlyKnownVersions(file, *row)) {
            VOVERI_LOG_INFO(g_log) << "The server file of " << path
                                   << " was changed elsewhere; it is brought back instead of removed.";
            // The row stood for the file removed here: without it, the
            // download (also one retried later) takes the path as free
            // instead of as a local removal that wins over the server.
            m_snapshot->setFileInfo(path, nullptr, true);
            // Renamed (in letter case, say) or moved there meanwhile into a
            // folder this side has: it comes back where the server keeps it,
            // under the server's name, which this side will not hear of
            // again.
            std::string where = path;
            const std::string name = file->getName();
            std::string folder = m_snapshot->getDirectoryPathByUuid(file->getParentId());
            if (folder.size() > 1)
                folder = PathHelp::removeTrailingSlash(folder);
            if (!name.empty() && !folder.empty() && Item::validateName(name) == kNoError) {
                const std::string there = PathHelp::addTrailingSlash(folder) + name;
                if (there != path && fs::getFolder(fs::Path(folder)) && !fs::getItem(fs::Path(there)))
                    where = there;
            }
            scheduleDownload(file, where);
            return kNoError;
        }
        item->remove();
    } catch (const NotFoundException&) {
        VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while attempting to remove " << path << " on server.";
    } catch (const AccessDeniedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught AccessDeniedException while attempting to remove " << path
                                << " on server. Cannot remove a file from read-only share.";
        // A late report of a removal whose restore already ran: the file is
        // back and in step. A second download would only move it aside as a
        // conflicting copy of itself.
        if (isInStep(path)) {
            VOVERI_LOG_VERBOSE(g_log) << "Won't download " << path << " because it is already back in place.";
            return kNoError;
        }
        scheduleDownload(boost::dynamic_pointer_cast<File>(item), path);
        return kNoError;
    }
    m_snapshot->setFileInfo(path, nullptr, true);
    return kNoError;
}

void LocalSynchronizer::moveLocally(const std::string& to, const std::string& from, const std::string& owner,
                                    const fs::Path& root, NewSyncTree* tree)
{
    VOVERI_LOG_INFO(g_log) << "Moving " << from << " to " << to << ".";
    fs::Item::ptr item = fs::getItem(fs::Path(from));
    if (!item) {
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << to << ". The source object no longer exists.";
        return;
    }
    // Never over what stands at `to` now: the item then goes beside it under
    // the first free conflicting-copy name.
    fs::Item::ptr placed = item->createConflictingCopy(fs::Path(to), owner);
    std::string destination;
    if (placed) {
        destination = placed->getPath().str();
    } else {
        VOVERI_LOG_ERROR(g_log) << "Failed to move " << from << " to " << to << ". An unknown error occurred.";
        destination = from;
        placed = fs::getItem(fs::Path(from));
        if (!placed)
            return;
    }
    if (!tree)
        return;
    fs::Path rel = root.makeRelative(fs::Path(destination));
    SyncItem::ptr entry = placed->isFolder() ? tree->addFolder(rel) : tree->addFile(rel);
    setState(entry, kSyncStateInSync);
}

} // namespace Sync
