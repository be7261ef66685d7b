// The remote synchronizer: construction, dispatch of the detector's events,
// the acknowledgement rule, parked events and their replay, per-item error
// reports and the shared path checks.
#include "daemon/sync/remote_synchronizer.h"

#include "daemon/sync/in_step.h"

#include <cctype>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/local/delete_cache.h"
#include "daemon/snapshot/snapshot.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

/// Whether a name of the path is longer than any local file system allows.
bool hasOverlongName(const std::string& path)
{
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        if ((end == std::string::npos ? path.size() : end) - start > 255)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

void postDownloaded(int code, const std::string& path)
{
    NotificationCenter::getInstance()->post(
        Notification(NotificationType::FILE_DOWNLOADED, code, path, std::string()));
}

}  // namespace

RemoteSynchronizer::RemoteSynchronizer(const boost::shared_ptr<IRemoteChangeDetector>& detector,
                                       const boost::shared_ptr<Snapshot>& snapshot,
                                       const boost::shared_ptr<Blacklist>& blacklist,
                                       const boost::shared_ptr<FileQueue>& fileQueue,
                                       const boost::shared_ptr<RetryQueue>& retryQueue,
                                       const std::string& userName, const fs::Path& root,
                                       const fs::Path& deleteCachePath,
                                       const boost::shared_ptr<EventSource>& localEventSource,
                                       NewSyncTree* syncTree)
    : m_fileQueue(fileQueue),
      m_snapshot(snapshot),
      m_blacklist(blacklist),
      m_userName(userName),
      m_detector(detector),
      m_retryQueue(retryQueue),
      m_root(root),
      m_eventSource(localEventSource),
      m_syncTree(syncTree)
{
    if (!deleteCachePath.empty()) {
        try {
            m_deleteCache.reset(new DeleteCache(deleteCachePath));
        } catch (const std::exception& e) {
            VOVERI_LOG_ERROR(g_log) << "Failed to create delete cache in " << deleteCachePath.toString() << "."
                                    << boost::diagnostic_information(e);
        }
    }
    // Kept so that the slot goes with this object even if the detector
    // outlives it.
    m_connection = m_detector->connect(boost::bind(&RemoteSynchronizer::onRemoteEvent, this, boost::placeholders::_1));
}

RemoteSynchronizer::~RemoteSynchronizer()
{
    stop();
    m_connection.disconnect();
}

void RemoteSynchronizer::start(boost::shared_ptr<TarvikResource> serviceRoot,
                               boost::shared_ptr<MetadataOperation> metadataOperation)
{
    m_detector->start(serviceRoot, metadataOperation);
    m_detector->run();
}

void RemoteSynchronizer::stop()
{
    m_detector->stop();
    m_fileQueue.reset();
}

void RemoteSynchronizer::cleanupDeleteCache()
{
    if (m_deleteCache)
        m_deleteCache->cleanup(boost::function<bool()>());
}

void RemoteSynchronizer::onRemoteEvent(const RemoteEvent& event)
{
    // The detector's own thread has no scheduler: give it one so that the
    // snapshot's fiber lock can be taken.
    TempScheduler scheduler;
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    VOVERI_LOG_VERBOSE(g_log) << "Got remote event " << event << ".";
    dropSupersededEvents(event);
    const int result = processEvent(event);
    if (event.type != Event::ItemChanged) {
        if (event.type == Event::ItemDeleted && event.item && event.item->isFolder()) {
            resolvePendingInRemovedFolders();
            // The removal may be this side's own, applied by the local
            // synchronizer: the events parked for its rows can go on now.
            if (result == kNoError)
                processPendingEvents();
        } else if (result == kDownloadParentMissing) {
            // A file's removal whose folder's local move is still to be
            // applied: replayed with the pending changes.
            VOVERI_LOG_DEBUG(g_log) << "Added event " << event << " to pending event list.";
            m_pendingEvents.push_back(event);
        }
        return;
    }
    if (result == kNoError && !m_pendingEvents.empty()) {
        processPendingEvents();
    } else if (result == kDownloadParentMissing) {
        VOVERI_LOG_DEBUG(g_log) << "Added event " << event << " to pending event list.";
        m_pendingEvents.push_back(event);
    }
}

void RemoteSynchronizer::dropSupersededEvents(const RemoteEvent& event)
{
    // A newer event for the same item replaces a parked one: replaying the
    // older one later would apply a stale state over the newer. The newer
    // event now answers for the change, so the older one is acknowledged,
    // unless the older one already started a download: that job still holds
    // it and acknowledges it when it completes, so a stop meanwhile cannot
    // save a feed position past a change that is not on disk yet.
    if (!event.item)
        return;
    const bool downloading = m_activeDownloads.count(event.item->getId()) != 0;
    for (std::list<RemoteEvent>::iterator it = m_pendingEvents.begin(); it != m_pendingEvents.end();) {
        if (it->item && it->item->getId() == event.item->getId()) {
            VOVERI_LOG_DEBUG(g_log) << "Pending event " << *it << " is replaced by " << event << ".";
            if (!downloading)
                m_detector->acknowledge(*it);
            it = m_pendingEvents.erase(it);
        } else {
            ++it;
        }
    }
}

int RemoteSynchronizer::processEvent(const RemoteEvent& event)
{
    int code = kNoError;
    if (event.type == Event::ItemDeleted)
        code = onObjectRemoved(event);
    else if (event.type == Event::ItemChanged)
        code = onObjectChanged(event);
    switch (code) {
    case kNoError:
    case kDownloadIllegalPath:
    case kDownloadPathBlacklisted:
    case kResourceConflictError:
        m_detector->acknowledge(event);
        break;
    default:
        // Left unacknowledged: the feed positions are not saved, so the
        // change is read again after a restart.
        break;
    }
    return code;
}

void RemoteSynchronizer::processPendingEvents()
{
    if (m_pendingEvents.empty()) {
        VOVERI_LOG_DEBUG(g_log) << "There is no pending event.";
        return;
    }
    VOVERI_LOG_DEBUG(g_log) << "Start to process all pending events.";
    bool again = true;
    while (again) {
        again = false;
        for (std::list<RemoteEvent>::iterator it = m_pendingEvents.begin(); it != m_pendingEvents.end(); ++it) {
            if (processEvent(*it) == kNoError) {
                VOVERI_LOG_DEBUG(g_log) << "Pending event id " << it->id << " uuid "
                                        << (it->item ? it->item->getId() : std::string()) << " is removed";
                m_pendingEvents.erase(it);
                again = true;
                break;
            }
        }
    }
    VOVERI_LOG_DEBUG(g_log) << "Processing all pending events is completed.";
}

int RemoteSynchronizer::onObjectChanged(const RemoteEvent& event)
{
    if (!event.item)
        return kUnknownError;
    const std::string id = event.item->getId();
    VOVERI_LOG_VERBOSE(g_log) << "Object {" << id << "} changed on server, synchronizing.";
    const bool folder = event.item->isFolder();
    int code = folder ? onFolderChanged(event) : onFileChanged(event);
    if (code == kDownloadParentMissing && m_removedFolders.count(event.item->getParentId())) {
        // Moved or created into a folder that the server removed since.
        // Waiting for the folder would leave the local copy where the item
        // was before, for ever.
        code = applyInRemovedFolder(event);
    } else if (folder && code == kNoError) {
        // There again (a folder restored on the server keeps its id).
        std::map<std::string, bool>::iterator removed = m_removedFolders.find(id);
        if (removed != m_removedFolders.end()) {
            // Its local copy went with the removal of a folder above it (the
            // server moved it out first, and the feed page listed the
            // removal before the move): what it holds, unchanged, comes in
            // no feed entry of its own, and a walk brings it.
            if (removed->second) {
                VOVERI_LOG_INFO(g_log) << "Folder {" << id
                                       << "} was removed here with a folder above it and is on the server still; "
                                          "its content comes with a walk of the server.";
                m_detector->rescan();
            }
            m_removedFolders.erase(removed);
        }
    }
    return code;
}

int RemoteSynchronizer::applyRemoval(const RemoteEvent& event)
{
    if (!event.item->isFolder())
        return onFileRemoved(event);
    const bool known = !m_snapshot->getDirectoryPathByUuid(event.item->getId()).empty();
    std::vector<std::string> folders{event.item->getId()};
    for (size_t i = 0; i < folders.size(); ++i) {
        m_removedFolders[folders[i]] = known;
        for (const std::pair<const std::string, bool>& child : m_snapshot->getChildren(folders[i])) {
            if (child.second && !m_removedFolders.count(child.first))
                folders.push_back(child.first);
        }
    }
    return onFolderRemoved(event);
}

int RemoteSynchronizer::applyInRemovedFolder(const RemoteEvent& event)
{
    const std::string& parent = event.item->getParentId();
    if (m_removedFolders[parent]) {
        VOVERI_LOG_INFO(g_log) << "Object {" << event.item->getId() << "} is in folder {" << parent
                               << "}, which was removed on server; removing local copy.";
        return applyRemoval(event);
    }
    VOVERI_LOG_INFO(g_log) << "Object {" << event.item->getId() << "} is in folder {" << parent
                           << "}, which this side removed; keeping local copy as a new item.";
    keepAsNewLocalItem(event);
    return setTransferResult(kNoError, event.item->getId(), std::string());
}

void RemoteSynchronizer::resolvePendingInRemovedFolders()
{
    for (bool again = true; again;) {
        again = false;
        for (std::list<RemoteEvent>::iterator it = m_pendingEvents.begin(); it != m_pendingEvents.end(); ++it) {
            if (!it->item || !m_removedFolders.count(it->item->getParentId()))
                continue;
            const RemoteEvent parked = *it;
            m_pendingEvents.erase(it);
            VOVERI_LOG_INFO(g_log) << "Pending event " << parked << " is for an item in a removed folder.";
            applyInRemovedFolder(parked);
            m_detector->acknowledge(parked);
            again = true;
            break;
        }
    }
}

int RemoteSynchronizer::onObjectRemoved(const RemoteEvent& event)
{
    if (!event.item)
        return kUnknownError;
    const std::string id = event.item->getId();
    VOVERI_LOG_VERBOSE(g_log) << "Object {" << id << "} removed on server, removing local copy.";
    const std::string current = m_snapshot->getSyncFolderUuid(id);
    if (!event.folderUuid.empty() && !current.empty() && event.folderUuid != current) {
        VOVERI_LOG_WARN(g_log) << "Ignored delete event from sync folder {" << event.folderUuid << "} for item {"
                               << id << "} because the item has been moved into sync folder {" << current << "}.";
        return kNoError;
    }
    return applyRemoval(event);
}

int RemoteSynchronizer::setTransferResult(int code, const std::string& uuid, const std::string& path)
{
    return isErrorCode(code) ? addError(code, uuid, path) : clearError(code, uuid);
}

std::string RemoteSynchronizer::reportedPath(const std::string& path, const std::string& uuid) const
{
    // A path built from a hostile server name may name a place outside the
    // sync folder ("..", "../x") or carry bytes a window cannot show; a
    // notification names such an item by a quoted, cut form of its name
    // inside the sync folder, with its server id.
    bool plain = m_root.containsExactly(fs::Path(path)) && path.find("/../") == std::string::npos &&
                 !(path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) &&
                 path.find("/./") == std::string::npos &&
                 !(path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            plain = false;
    if (plain && IsPathRepresentable(path))
        return path;
    const std::string rootText = m_root.toString();
    std::string name = path.compare(0, rootText.size(), rootText) == 0 ? path.substr(rootText.size()) : path;
    while (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    std::string shown;
    for (unsigned char c : name)
        shown += (c < 0x20 || c == 0x7f || c == '/' || c == '"') ? '_' : static_cast<char>(c);
    const size_t kMostShown = 64;
    if (shown.size() > kMostShown) {
        size_t cut = kMostShown;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
            --cut;  // not inside a UTF-8 sequence
        shown = shown.substr(0, cut) + "...";
    }
    return PathHelp::addTrailingSlash(rootText) + "\"" + shown + "\" {" + uuid + "}";
}

int RemoteSynchronizer::clearError(int code, const std::string& uuid)
{
    VOVERI_LOG_DEBUG(g_log) << "Clearing error for uuid " << uuid << ", transfer result is " << code << ".";
    std::map<std::string, std::string>::iterator it = m_transferErrors.find(uuid);
    if (it != m_transferErrors.end()) {
        VOVERI_LOG_DEBUG(g_log) << "Found path " << it->second << " for node with uuid " << uuid << ".";
        postDownloaded(code, reportedPath(it->second, uuid));
        m_transferErrors.erase(it);
    }
    return code;
}

int RemoteSynchronizer::addError(unsigned code, const std::string& uuid, const std::string& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Adding error " << code << " for uuid " << uuid << ", path " << path << ".";
    std::map<std::string, std::string>::iterator it = m_transferErrors.find(uuid);
    if (it != m_transferErrors.end() && it->second != path) {
        VOVERI_LOG_DEBUG(g_log) << "Node with uuid " << uuid << " was in map with path " << it->second
                                << ", new path is " << path << ".";
        postDownloaded(kNoError, reportedPath(it->second, uuid));
        m_transferErrors.erase(it);
    }
    if (code != static_cast<unsigned>(kDownloadPathBlacklisted) && !path.empty()) {
        m_transferErrors[uuid] = path;
        postDownloaded(static_cast<int>(code), reportedPath(path, uuid));
    }
    return static_cast<int>(code);
}

int RemoteSynchronizer::checkLocalPath(const fs::Path& path)
{
    // Paths are built from server names: one that leaves the sync folder
    // (a name of "..", an absolute name) is refused before anything is written.
    if (!m_root.containsExactly(path)) {
        VOVERI_LOG_WARN(g_log) << "Path " << path.toString() << " lies outside the sync folder.";
        return kDownloadIllegalPath;
    }
    const fs::Path relative = m_root.makeRelative(path);
    if (relative.empty())
        return kNoError;
    if (m_blacklist && m_blacklist->isBlacklisted(path)) {
        VOVERI_LOG_WARN(g_log) << "Path " << path.toString() << " is blacklisted.";
        return kDownloadPathBlacklisted;
    }
    if (!IsPathRepresentable(relative.toString()) || hasOverlongName(relative.toString())) {
        VOVERI_LOG_WARN(g_log) << "Path " << path.toString() << " can't be represented on this computer.";
        return kDownloadIllegalPath;
    }
    if (IsPathTooLong(path.toString())) {
        VOVERI_LOG_WARN(g_log) << "Path " << path.toString() << " is too long to be represented on this computer.";
        return kDownloadLongPath;
    }
    return kNoError;
}

int RemoteSynchronizer::checkServerName(const std::string& name)
{
    // A name over 255 bytes can never be a local name: refused for good, as
    // any other name this computer cannot hold.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !IsPathRepresentable(name) || hasOverlongName(name))
        return kDownloadIllegalPath;
    if (IsPathTooLong(name))
        return kDownloadLongPath;
    return kNoError;
}

bool RemoteSynchronizer::isContentHash(const std::string& hash)
{
    return Sync::isContentHash(hash);
}

bool RemoteSynchronizer::hasMoved(const ItemPtr& item, const fs::Path& localPath)
{
    std::string uuid, url, linkBuffer;
    if (!m_snapshot->getDirectoryInfo(localPath.getParent().toString(), uuid, url, linkBuffer)) {
        VOVERI_LOG_ERROR(g_log) << "Parent of item at path " << localPath.toString() << " not found in snapshot!";
        return false;
    }
    if (item->getName().empty())
        return false;
    if (item->getParentId() != uuid)
        return true;
    return localPath.getFilename() != fs::Path(item->getName());
}

void RemoteSynchronizer::cancelDownload(const fs::Path& path)
{
    VOVERI_LOG_VERBOSE(g_log) << "Cancelling download for " << path.toString() << ".";
    if (m_retryQueue && m_retryQueue->cancelDownload(path))
        return;
    if (m_fileQueue)
        m_fileQueue->cancelDownload(path);
}

void RemoteSynchronizer::cancelDownloadById(const std::string& uuid)
{
    VOVERI_LOG_VERBOSE(g_log) << "Cancelling download for {" << uuid << "}";
    // Every job of the item goes, in both queues: a retried download for an
    // old place can wait in the retry queue while a newer one is queued.
    if (m_retryQueue)
        while (m_retryQueue->cancelDownloadById(uuid)) {
        }
    if (m_fileQueue)
        m_fileQueue->cancelDownloadById(uuid);
}

void RemoteSynchronizer::cancelDownloadsElsewhere(const std::string& uuid, const std::string& path)
{
    // A job of the item for this very path stays: it answers for the path.
    const auto forHere = [&](const boost::shared_ptr<Job>& job) {
        boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
        return download && download->getFile() && download->getFile()->getId() == uuid &&
               job->getPath().toString() == path;
    };
    if ((m_retryQueue && forHere(m_retryQueue->findDownload(fs::Path(path)))) ||
        (m_fileQueue && forHere(m_fileQueue->findDownload(fs::Path(path)))))
        return;
    cancelDownloadById(uuid);
}

boost::shared_ptr<IRemoteSynchronizer> createRemoteSynchronizer(const RemoteSynchronizerArgs& args)
{
    boost::shared_ptr<IRemoteChangeDetector> detector(new RemoteChangeDetector(args.snapshot, args.pool));
    return boost::shared_ptr<IRemoteSynchronizer>(new RemoteSynchronizer(
        detector, args.snapshot, args.blacklist, args.fileQueue, args.retryQueue, args.userName, args.syncFolder,
        args.deleteCachePath, args.localEventSource, args.tree));
}

}  // namespace Sync
