// Making sure a local folder and its missing ancestors exist on the server.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/function.hpp>

#include "daemon/core/result_code.h"
#include "daemon/file_queue/job.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/folder_iterator.h"
#include "daemon/rest/item_mover.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/sync/in_step.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/sync/writable_scope.h"
#include "voveri/log.h"

namespace Sync {

namespace {
Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:local_sync");
const int kFolderAttempts = 10;
}  // namespace

int LocalSynchronizer::createFolderOnServer(const fs::Path& path, boost::shared_ptr<Folder>& folder)
{
    return createFolderOnServer(path, folder, nullptr);
}

int LocalSynchronizer::createFolderOnServer(const fs::Path& path, boost::shared_ptr<Folder>& folder,
                                            bool* removedOnServer)
{
    MetadataOperationHelp busy(m_metadataOperation);
    const std::string text = path.str();
    folder.reset();

    std::string uuid, url, linkBuffer;
    if (m_snapshot->getDirectoryInfo(text, uuid, url, linkBuffer) && !url.empty()) {
        VOVERI_LOG_DEBUG(g_log) << "Found folder " << path << " in snapshot.";
        Folder::ptr known(new Folder(Voveri::URI(url), m_connectionPool));
        try {
            known->refresh();
            // The row is found by the folded name: a second local spelling of
            // the name must not be taken for the folder the row belongs to.
            if (path != m_root && isShadowed(text, known->getName())) {
                VOVERI_LOG_WARN(g_log) << "Can't create folder " << path << " on server, because "
                                       << known->getName() << " in the same folder already holds its name.";
                return kUploadErrorPathContainsIllegalCharacter;
            }
            folder = known;
            clearUploadError(text);
            return kNoError;
        } catch (const NotFoundException&) {
            if (removedOnServer && path != m_root) {
                *removedOnServer = true;
                return kNoError;
            }
            VOVERI_LOG_WARN(g_log) << "The folder " << path << " is missing on the server, recreating it.";
            applyServerRemoval(text);
        } catch (const Voveri::OperationAbortedException&) {
            VOVERI_LOG_DEBUG(g_log) << "Caught OperationAbortedException while trying to fetch folder " << path << ".";
            m_serverUnreachable = true;
            return kUploadParentCreationFailed;
        } catch (const Voveri::Exception&) {
            VOVERI_LOG_ERROR(g_log) << "Caught exception while trying to create folder.\n"
                                    << boost::current_exception_diagnostic_information();
            m_serverUnreachable = m_serverUnreachable || isPassingFailure();
            return kUnknownError;
        }
    }

    Folder::ptr result;
    if (path == m_root) {
        try {
            m_serviceRoot->refresh();
            result = m_serviceRoot->getRootFolder();
        } catch (const Voveri::Exception& e) {
            VOVERI_LOG_ERROR(g_log) << "Got unexpected exception while attempting to fetch the root folder! "
                                    << e.what();
            m_serverUnreachable = m_serverUnreachable || isPassingFailure();
            return kUnknownError;
        }
    } else {
        const std::string name = path.getFilename().str();
        int code = Item::validateName(name);
        if (code != kNoError) {
            VOVERI_LOG_WARN(g_log) << "Can't create folder " << path
                                   << " on server, because its name contains illegal characters.";
            return code;
        }
        struct ::stat st;
        if (::lstat(text.c_str(), &st) != 0) {
            VOVERI_LOG_VERBOSE(g_log) << "Folder " << path
                                      << " was removed on local disk before it could be created on the server!";
            return kUploadParentCreationFailed;
        }
        if (!S_ISDIR(st.st_mode)) {
            VOVERI_LOG_WARN(g_log) << "Found file where a folder was expected!";
            return kUnknownError;
        }

        for (int attempt = 0; attempt < kFolderAttempts && !result; ++attempt) {
            VOVERI_LOG_INFO(g_log) << "Creating folder " << path << " on server.";
            const fs::Path parentPath = path.getParent();
            Folder::ptr parent;
            code = createFolderOnServer(parentPath, parent);
            if (code != kNoError) {
                VOVERI_LOG_ERROR(g_log) << "Can't create folder " << path
                                        << " on server, because the parent folder could not be created.";
                if (code != kUploadParentCreationFailed)
                    postUploadResult(code, parentPath.str());
                return kUploadParentCreationFailed;
            }
            if (!parent->hasListUri()) {
                VOVERI_LOG_ERROR(g_log) << "Can't create folder " << path
                                        << " on server, because the parent folder is an orphaned mount point.";
                return kUploadOrphanMountpoint;
            }
            try {
                result = parent->createFolder(name, st.st_mtime);
                // An answer without a folder document (cut short, or empty)
                // leaves the new object on the parent's address with no id:
                // it is no folder, and recording it would send what belongs
                // in this folder to the parent. The next attempt finds the
                // folder should the server have made it.
                if (result && result->getId().empty()) {
                    VOVERI_LOG_WARN(g_log) << "Got no folder in the answer while trying to create folder " << path
                                           << " on server.";
                    result.reset();
                }
            } catch (const AccessDeniedException&) {
                VOVERI_LOG_ERROR(g_log) << "Caught AccessDeniedException while trying to create folder " << path
                                        << " on server.\n" << boost::current_exception_diagnostic_information();
                return kUploadAccessDenied;
            } catch (const NotFoundException&) {
                VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while trying to create folder " << path
                                       << " on server.\n" << boost::current_exception_diagnostic_information();
            } catch (const ResourceConflictException&) {
                VOVERI_LOG_DEBUG(g_log) << "Caught ResourceConflictException while trying to create folder " << path
                                        << " on server.\n" << boost::current_exception_diagnostic_information();
                try {
                    ItemPtr existing = parent->findItem(name);
                    if (existing && existing->isFolder()) {
                        result = boost::dynamic_pointer_cast<Folder>(existing);
                        VOVERI_LOG_INFO(g_log) << "Found existing folder {" << result->getId() << "}.";
                    } else if (existing) {
                        VOVERI_LOG_ERROR(g_log) << "Found conflicting file on server for path " << path << "!";
                        return kResourceConflictError;
                    }
                } catch (const NotFoundException&) {
                    VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while trying to get child object of folder "
                                           << parentPath << " on server.\n"
                                           << boost::current_exception_diagnostic_information();
                } catch (const Voveri::OperationAbortedException&) {
                    VOVERI_LOG_DEBUG(g_log) << "Caught OperationAbortedException while trying to get child object of folder "
                                            << path << ".";
                    m_serverUnreachable = true;
                    return kUploadParentCreationFailed;
                } catch (const Voveri::Exception&) {
                    VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while trying to get child object of folder "
                                            << path << " on server!\n"
                                            << boost::current_exception_diagnostic_information();
                    m_serverUnreachable = m_serverUnreachable || isPassingFailure();
                    return kUnknownError;
                }
            } catch (const Voveri::OperationAbortedException&) {
                VOVERI_LOG_DEBUG(g_log) << "Caught OperationAbortedException while trying to create folder " << path
                                        << ".";
                m_serverUnreachable = true;
                return kUploadParentCreationFailed;
            } catch (const Voveri::Exception&) {
                VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while trying to create folder " << path
                                        << " on server!\n" << boost::current_exception_diagnostic_information();
                m_serverUnreachable = m_serverUnreachable || isPassingFailure();
                return kUnknownError;
            }
        }
    }
    if (!result) {
        VOVERI_LOG_ERROR(g_log) << "Unable to create folder " << path << " on server. Too many errors!";
        return kResourceConflictError;
    }
    adoptRecordedFolder(result->getId(), text);
    m_snapshot->setDirectoryInfo(text, result->getId(), result->getUri().toString(), CreateLinkBuffer(text));
    folder = result;
    // An error reported for the folder (its own creation, or that of a
    // file's parent, failed before) is over.
    clearUploadError(text);
    return kNoError;
}

namespace {

// Moves the files below `path` that are in step with their rows to the Trash
// and removes folders that had a row and are empty then. Symbolic links,
// blacklisted files and files without a row or with changes stay.
void trashInStepFiles(Snapshot& snapshot, const std::string& path, const Blacklist* blacklist,
                      const boost::function<void(const fs::Path&)>& cancelDownload)
{
    MakeWritable self{fs::Path(path)};
    fs::Folder::ptr folder = fs::getFolder(fs::Path(path));
    fs::FolderIterator::ptr it = folder ? folder->getIterator() : fs::FolderIterator::ptr();
    if (!it || !it->open()) {
        VOVERI_LOG_WARN(g_log) << "Unable to iterate over directory " << path << ".";
        return;
    }
    std::vector<fs::Item::ptr> entries;
    for (; !it->isDone(); it->next())
        if (fs::Item::ptr entry = it->getItem())
            entries.push_back(entry);
    it->close();
    for (const fs::Item::ptr& entry : entries) {
        const std::string p = entry->getPath().toString();
        if (entry->isSymlink())
            continue;
        if (entry->isFolder()) {
            trashInStepFiles(snapshot, p, blacklist, cancelDownload);
            std::string uuid, url, link;
            fs::Folder::ptr sub = fs::getFolder(fs::Path(p));
            fs::FolderIterator::ptr subIt = sub ? sub->getIterator() : fs::FolderIterator::ptr();
            if (subIt && subIt->open()) {
                const bool empty = subIt->isDone();
                subIt->close();
                if (empty && snapshot.getDirectoryInfo(p, uuid, url, link)) {
                    VOVERI_LOG_INFO(g_log) << "Removing directory " << p << ", removed on the server.";
                    MakeWritable guard{fs::Path(p)};
                    if (sub->remove())
                        guard.m_keep = true;
                }
            }
            continue;
        }
        if (blacklist && blacklist->isBlacklisted(fs::Path(p)))
            continue;
        boost::shared_ptr<Snapshot::FileInfo> row = snapshot.getFileInfo(p, false);
        fs::ItemInfo info;
        if (!row || !entry->getInfo(info) || !isInStep(p, info, *row))
            continue;
        cancelDownload(fs::Path(p));
        VOVERI_LOG_INFO(g_log) << "Removing file " << p << ", removed on the server.";
        fs::File::ptr file = boost::dynamic_pointer_cast<fs::File>(entry);
        MakeWritable guard{fs::Path(p)};
        if (file && file->moveToTrash()) {
            guard.m_keep = true;
            snapshot.setFileInfo(p, NULL, true);
        } else {
            VOVERI_LOG_ERROR(g_log) << "Failed to remove " << p << ".";
        }
    }
}

}  // namespace

void LocalSynchronizer::applyServerRemoval(const std::string& path)
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    forgetUploadFolders();
    trashInStepFiles(*m_snapshot, path, m_blacklist.get(),
                     [this](const fs::Path& p) { cancelDownload(p); });
    m_snapshot->removeDirectoryTree(path, true);
}

void LocalSynchronizer::adoptRecordedFolder(const std::string& id, const std::string& path)
{
    // The server folder that holds the name is recorded here at another
    // path: the server renamed or moved it, and a folder was made here at
    // its new name before that change arrived. As the server's rename would,
    // its local content and rows go to the new path, beside what was made
    // there; without that, recording the folder at the new path would forget
    // the rows of the old one, whose files would then be sent again as new.
    const std::string recorded = m_snapshot->getDirectoryPathByUuid(id);
    std::string uuid, url, linkBuffer;
    if (recorded.empty() || recorded == path || (m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer) && uuid == id))
        return;
    if (PathHelp::addTrailingSlash(path).compare(0, recorded.size() + 1, PathHelp::addTrailingSlash(recorded)) == 0 ||
        PathHelp::addTrailingSlash(recorded).compare(0, path.size() + 1, PathHelp::addTrailingSlash(path)) == 0)
        return;  // one inside the other
    struct ::stat st;
    if (::lstat(recorded.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;  // gone here: its rows must not claim files at the new path
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(recorded.c_str())) {
        while (struct dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    } else {
        return;
    }
    for (const std::string& name : names) {
        const std::string there = PathHelp::addTrailingSlash(path) + name;
        if (::lstat(there.c_str(), &st) == 0 || fs::getItem(fs::Path(there))) {
            VOVERI_LOG_INFO(g_log) << "The server folder {" << id << "} recorded at " << recorded << " now stands at "
                                   << path << ", where " << name << " is taken; its rows stay at " << recorded << ".";
            return;
        }
    }
    VOVERI_LOG_INFO(g_log) << "The server folder {" << id << "} recorded at " << recorded << " now stands at " << path
                           << "; its content and rows move there.";
    for (const std::string& name : names) {
        const std::string from = PathHelp::addTrailingSlash(recorded) + name;
        const std::string to = PathHelp::addTrailingSlash(path) + name;
        MakeWritable source{fs::Path(recorded)};
        MakeWritable target{fs::Path(path)};
        if (::rename(from.c_str(), to.c_str()) != 0) {
            VOVERI_LOG_ERROR(g_log) << "Failed to move " << from << " to " << to << ": " << std::strerror(errno)
                                    << "; the rows stay at " << recorded << ".";
            // What moved already has its rows at the old path: put it back.
            for (const std::string& back : names) {
                if (back == name)
                    break;
                const std::string moved = PathHelp::addTrailingSlash(path) + back;
                const std::string home = PathHelp::addTrailingSlash(recorded) + back;
                if (::rename(moved.c_str(), home.c_str()) != 0)
                    VOVERI_LOG_ERROR(g_log) << "Failed to move " << moved << " back to " << home << ".";
            }
            return;
        }
    }
    m_snapshot->moveDirectory(id, path);
    if (::rmdir(recorded.c_str()) != 0)
        VOVERI_LOG_WARN(g_log) << "Failed to remove the emptied folder " << recorded << ": " << std::strerror(errno);
}

bool LocalSynchronizer::isPassingFailure()
{
    try {
        throw;
    } catch (const ProxyAuthReqException&) {
        return false;  // asks for credentials: waiting does not help
    } catch (const ServerErrorException&) {
        return true;
    } catch (const Connection::HttpConnectionException&) {
        return true;
    } catch (const Voveri::OperationAbortedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Merging a moved folder into the folder that holds its new name ----------

bool LocalSynchronizer::mergeFolderOnServer(const Folder::ptr& source, const Folder::ptr& target,
                                            const std::string& from, const std::string& to)
{
    VOVERI_LOG_INFO(g_log) << "Moving the contents of " << from << " into the server folder {" << target->getId()
                           << "} at " << to << ".";
    m_snapshot->setDirectoryInfo(to, target->getId(), target->getUri().toString(), CreateLinkBuffer(to));
    std::vector<ItemPtr> children;
    for (FolderIterator it = source->begin(); it != source->end(); ++it)
        children.push_back(*it);
    boost::shared_ptr<ItemMover> mover = target->createMover();
    bool all = true;
    for (const ItemPtr& child : children) {
        const std::string name = child->getName();
        const std::string childFrom = PathHelp::addTrailingSlash(from) + name;
        const std::string childTo = PathHelp::addTrailingSlash(to) + name;
        ItemPtr moved;
        try {
            moved = mover->move(child, child->getMtime(), name);
        } catch (const ResourceConflictException&) {
            ItemPtr clash;
            try {
                clash = target->findItem(name);
            } catch (const NotFoundException&) {
            }
            if (child->isFolder() && clash && clash->isFolder() && clash->getId() != child->getId() &&
                mergeFolderOnServer(boost::dynamic_pointer_cast<Folder>(child), boost::dynamic_pointer_cast<Folder>(clash),
                                    childFrom, childTo))
                continue;
            if (!child->isFolder() && clash && !clash->isFolder() && clash->getId() != child->getId() &&
                (leaveMergedFile(boost::dynamic_pointer_cast<File>(child), clash->getId(), childFrom, childTo) ||
                 keepAsConflictingCopy(boost::dynamic_pointer_cast<File>(child), mover, childTo)))
                continue;
            VOVERI_LOG_WARN(g_log) << "Can't move " << childFrom << " into " << to
                                   << " on server because its name is taken there; it stays where it is.";
            // The old server folder keeps the file while this side has it no
            // more (it went with the folder): it comes back here at its old
            // path, so that both sides hold what the server holds.
            File::ptr left = boost::dynamic_pointer_cast<File>(child);
            if (left && !fs::getItem(fs::Path(childFrom)) && !findJob(fs::Path(childFrom))) {
                std::string rowPath;
                boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(child->getId(), rowPath);
                if (!row || rowPath == childFrom) {
                    VOVERI_LOG_INFO(g_log) << "Bringing back " << childFrom << ", which stays in the old server folder.";
                    bringBackMergedFile(left, childFrom);
                }
            }
            all = false;
            continue;
        }
        if (!moved) {
            VOVERI_LOG_WARN(g_log) << "Can't move " << childFrom << " into " << to << " on server: no answer.";
            all = false;
            continue;
        }
        if (moved->isFolder()) {
            m_snapshot->moveDirectory(moved->getId(), childTo);
        } else {
            std::string rowPath;
            boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(moved->getId(), rowPath);
            if (row)
                m_snapshot->moveFile(moved->getId(), childTo, moved->getUri().toString());
        }
    }
    if (!all)
        return false;
    // Removed only when the server shows it empty now: what came into it
    // meanwhile must not go with it.
    source->refresh();
    if (source->begin() != source->end()) {
        VOVERI_LOG_INFO(g_log) << "The server folder at " << from << " is not empty; it stays.";
        return false;
    }
    VOVERI_LOG_INFO(g_log) << "Removing the emptied folder " << from << " on server.";
    try {
        source->remove();
    } catch (const NotFoundException&) {
    }
    m_snapshot->removeDirectoryTree(from, true);
    return true;
}

bool LocalSynchronizer::keepAsConflictingCopy(const File::ptr& file, const boost::shared_ptr<ItemMover>& mover,
                                              const std::string& to)
{
    // The file went with its folder here and now stands at `to`, whose name
    // another file holds in the target on the server. Both are kept: this
    // one, unchanged since its row, goes into the target under the first
    // free conflicting-copy name, here and on the server, and the server's
    // file then comes to `to`; without that the file stayed in the old
    // server folder, which this side no longer has.
    if (!file)
        return false;
    std::string rowPath;
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(file->getId(), rowPath);
    fs::Item::ptr local = fs::getItem(fs::Path(to));
    fs::ItemInfo info;
    if (!row || !local || local->isFolder() || local->isSymlink() || !local->getInfo(info) ||
        !Sync::isInStep(to, info, *row) || !holdsOnlyKnownVersions(file, *row))
        return false;
    fs::Item::ptr placed = local->createConflictingCopy(fs::Path(to), m_userName);
    if (!placed)
        return false;
    const std::string copyPath = placed->getPath().str();
    ItemPtr moved;
    try {
        moved = mover->move(file, file->getMtime(), PathHelp::lastComponent(copyPath));
    } catch (const ResourceConflictException&) {
    } catch (const NotFoundException&) {
    } catch (...) {
        placed->move(fs::Path(to));
        throw;
    }
    if (!moved || moved->getId().empty()) {
        VOVERI_LOG_WARN(g_log) << "Can't move the server file of " << to << " to its conflicting copy "
                               << copyPath << " on server.";
        placed->move(fs::Path(to));
        return false;
    }
    VOVERI_LOG_INFO(g_log) << "The name of " << to << " is taken on the server by another file; " << to
                           << " is kept as " << copyPath << ".";
    m_snapshot->moveFile(moved->getId(), copyPath, moved->getUri().toString());
    return true;
}

void LocalSynchronizer::bringBackMergedFile(const File::ptr& file, const std::string& from)
{
    // Its local folder went with the move: made again for it.
    std::vector<std::string> missing;
    for (std::string dir = PathHelp::parentPath(from); !dir.empty() && fs::Path(dir) != m_root &&
                                                        !fs::getItem(fs::Path(dir));
         dir = PathHelp::parentPath(dir))
        missing.push_back(dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            VOVERI_LOG_ERROR(g_log) << "Failed to create folder " << *it << ".";
    scheduleDownload(file, from);
}

bool LocalSynchronizer::leaveMergedFile(const File::ptr& file, const std::string& takerId, const std::string& from,
                                        const std::string& to)
{
    // The file moved here with its folder already stands at its new place
    // as the server file holding that name (sent as a file of its own while
    // the folder's move waited): the copy left in the old server folder is
    // this side's file of before, and only keeps that folder alive there.
    if (!file)
        return false;
    std::string rowPath;
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(file->getId(), rowPath);
    boost::shared_ptr<Snapshot::FileInfo> toRow = m_snapshot->getFileInfo(to, false);
    if (!row || rowPath == to || !toRow || toRow->uuid != takerId || fs::getItem(fs::Path(from)))
        return false;
    fs::Item::ptr standing = fs::getItem(fs::Path(to));
    if (!standing || standing->isFolder())
        return false;
    try {
        file->refresh();
    } catch (const NotFoundException&) {
        m_snapshot->setFileInfo(rowPath, nullptr, true);  // gone there meanwhile
        return true;
    }
    if (!holdsOnlyKnownVersions(file, *row)) {
        // Changed on another device since this side last had it (or its
        // history holds another device's version below this side's): that
        // edit is kept, and comes back here at the old path.
        VOVERI_LOG_INFO(g_log) << "The server file of " << from << " was changed elsewhere; it is brought back.";
        bringBackMergedFile(file, from);
        return false;
    }
    VOVERI_LOG_INFO(g_log) << "The file " << from << " stands at " << to
                           << " already on the server; removing its old copy there.";
    try {
        file->remove();
    } catch (const NotFoundException&) {
    }
    m_snapshot->setFileInfo(rowPath, nullptr, true);
    return true;
}

// ---- Events kept while the server cannot be reached -------------------------

bool LocalSynchronizer::waitingMoveOf(const std::string& itemId) const
{
    for (const Deferred& kept : m_deferred)
        if (kept.event.type == LocalEvent::ItemMoved && kept.itemId == itemId)
            return true;
    return false;
}

void LocalSynchronizer::deferEvent(const LocalEvent& event)
{
    for (const Deferred& kept : m_deferred)
        if (kept.event.type == event.type && kept.event.path == event.path && kept.event.newPath == event.newPath)
            return;
    VOVERI_LOG_INFO(g_log) << "The server could not be reached for " << event
                           << "; it is handled again when the retry queue hands it back.";
    // The ids of the item and its folders, by which the change follows them
    // should they move meanwhile (a server rename of a folder, say).
    Deferred kept{event, std::string(), folderIdAt(PathHelp::parentPath(event.path)), std::string()};
    kept.itemId = folderIdAt(event.path);
    if (kept.itemId.empty()) {
        boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(event.path, false);
        if (row)
            kept.itemId = row->uuid;
    }
    if (!event.newPath.empty())
        kept.toFolderId = folderIdAt(PathHelp::parentPath(event.newPath));
    m_deferred.push_back(kept);
    if (m_deferredScheduled)
        return;
    m_deferredScheduled = true;
    // A job without a body: the retry queue hands it to the file queue, whose
    // worker runs it and calls its finish callback, which handles the events.
    boost::weak_ptr<int> alive = m_alive;
    boost::shared_ptr<Job> job(new Job([](boost::shared_ptr<Job>) {},
                                       [this, alive](boost::shared_ptr<Job> due) {
                                           if (alive.lock())
                                               onDeferredDue(due);
                                       },
                                       fs::Path(event.path)));
    VOVERI_LOG_INFO(g_log) << "Retrying local change for " << job->getPath() << ".";
    m_retryQueue->schedule(job);
}

void LocalSynchronizer::restoreMovedAwayFolder(const std::string& path)
{
    Folder::ptr server;
    try {
        server = getServerFolder(path);
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_INFO(g_log) << "Not restoring " << path << ": its folder could not be fetched from the server.\n"
                               << boost::current_exception_diagnostic_information();
        return;
    }
    if (!server)
        return;
    VOVERI_LOG_INFO(g_log) << "Restoring " << path << " from the server: it stands at neither path of its move.";
    try {
        restoreItems(server, path);
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while restoring " << path << " from the server.\n"
                                << boost::current_exception_diagnostic_information();
    }
}

std::string LocalSynchronizer::folderIdAt(const std::string& path)
{
    std::string uuid, url, linkBuffer;
    if (path.empty() || !m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer))
        return std::string();
    return uuid;
}

std::string LocalSynchronizer::followedPath(const std::string& path, const std::string& itemId,
                                            const std::string& folderId)
{
    auto standing = [](const std::string& p) { return !p.empty() && fs::getItem(fs::Path(p)) != nullptr; };
    // The item's own row, moved with it (a folder, or a file of a folder
    // the server moved or renamed).
    if (!itemId.empty()) {
        std::string moved = m_snapshot->getDirectoryPathByUuid(itemId);
        if (moved.empty()) {
            std::string rowPath;
            if (m_snapshot->getFileInfoByUuid(itemId, rowPath))
                moved = rowPath;
        }
        if (!moved.empty() && moved != path && standing(moved))
            return moved;
    }
    // Its folder's row, at another path now (or spelt otherwise).
    const std::string parent = PathHelp::parentPath(path);
    std::string id = folderId.empty() ? folderIdAt(parent) : folderId;
    if (id.empty())
        return std::string();
    const std::string now = m_snapshot->getDirectoryPathByUuid(id);
    if (now.empty() || now == parent)
        return std::string();
    const std::string there = PathHelp::addTrailingSlash(now) + PathHelp::lastComponent(path);
    return standing(there) ? there : std::string();
}

namespace {

// Where `path` stands now when the nearest folder above it that the engine
// moved away for a server change is recorded at another path, and `fits`
// takes that place; empty otherwise.
std::string movedAwayPlace(Snapshot& snapshot, const std::string& root, const std::string& path,
                           const boost::function<bool(const std::string&)>& fits)
{
    for (std::string folder = PathHelp::parentPath(path); folder.size() > root.size();
         folder = PathHelp::parentPath(folder)) {
        const std::string id = snapshot.folderMovedAwayFrom(folder);
        if (id.empty())
            continue;
        std::string now = snapshot.getDirectoryPathByUuid(id);
        if (now.size() > 1)
            now = PathHelp::removeTrailingSlash(now);
        if (now.empty() || now == folder)
            return std::string();
        const std::string there = now + path.substr(folder.size());
        return fits(there) ? there : std::string();
    }
    return std::string();
}

bool hasRowAt(Snapshot& snapshot, const std::string& path)
{
    std::string uuid, url, linkBuffer;
    return snapshot.getFileInfo(path, false) || snapshot.getDirectoryInfo(path, uuid, url, linkBuffer);
}

}  // namespace

std::string LocalSynchronizer::movedAwaySource(const std::string& from)
{
    Snapshot& snapshot = *m_snapshot;
    return movedAwayPlace(snapshot, m_root.toString(), from, [&snapshot](const std::string& there) {
        // Something stands there: that item's own events say what happens.
        return !fs::getItem(fs::Path(there)) && hasRowAt(snapshot, there);
    });
}

std::string LocalSynchronizer::movedAwayTarget(const std::string& to)
{
    Snapshot& snapshot = *m_snapshot;
    return movedAwayPlace(snapshot, m_root.toString(), to, [&snapshot](const std::string& there) {
        // The moved item stands there under its new name, which has no row
        // yet; anything with a row there is another item.
        return fs::getItem(fs::Path(there)) && !hasRowAt(snapshot, there);
    });
}

void LocalSynchronizer::onDeferredDue(boost::shared_ptr<Job> job)
{
    if (job->getState() == Job::kStateCancelled)
        return;
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    m_deferredScheduled = false;
    std::vector<Deferred> events;
    events.swap(m_deferred);
    for (const Deferred& kept : events) {
        LocalEvent event = kept.event;
        // Once one of them failed again, the others wait for the next round
        // rather than each meet the same failure now.
        if (m_deferredScheduled) {
            m_deferred.push_back(kept);
            continue;
        }
        // The item moved while its change waited (its folder renamed or
        // moved by the server, or in letter case): the change follows it.
        if (event.type == LocalEvent::ItemMoved && !fs::getItem(fs::Path(event.newPath))) {
            const std::string to = followedPath(event.newPath, std::string(), kept.toFolderId);
            std::string from = followedPath(event.path, kept.itemId, kept.folderId);
            if (from.empty() && !to.empty()) {
                // The source is gone from disk (it is the moved item): its
                // row tells where the server keeps it now.
                std::string rowPath;
                if (!kept.itemId.empty() && m_snapshot->getFileInfoByUuid(kept.itemId, rowPath))
                    from = rowPath;
                else if (!kept.itemId.empty())
                    from = m_snapshot->getDirectoryPathByUuid(kept.itemId);
            }
            if (!to.empty() && !from.empty() && from != to) {
                VOVERI_LOG_INFO(g_log) << "The move of " << event.path << " to " << event.newPath
                                       << " follows its item to " << to << ".";
                event = LocalEvent(LocalEvent::ItemMoved, event.kind, from, to);
            }
        } else if (event.type == LocalEvent::ItemChanged && !fs::getItem(fs::Path(event.path))) {
            const std::string now = followedPath(event.path, kept.itemId, kept.folderId);
            if (!now.empty()) {
                VOVERI_LOG_INFO(g_log) << "The change of " << event.path << " follows its item to " << now << ".";
                event = LocalEvent(LocalEvent::ItemChanged, event.kind, now);
            }
        }
        if (event.type == LocalEvent::ItemMoved && !fs::getItem(fs::Path(event.newPath))) {
            VOVERI_LOG_INFO(g_log) << "Not moving " << event.path << " to " << event.newPath
                                   << " on server any more: nothing stands at the new path now.";
            // A file gone from both paths was moved on or aside from its new
            // path, where its content is new to the server, or deleted: its
            // server file at the old path is left over, a removal to make.
            // A folder is not removed: the server's copy may hold files that
            // never came here. Gone from both paths, it is brought back from
            // the server at the old path, where its rows still are.
            std::string uuid, url, linkBuffer;
            const bool folderRow = m_snapshot->getDirectoryInfo(event.path, uuid, url, linkBuffer);
            if (event.kind == LocalEvent::Folder || folderRow) {
                if (folderRow && !fs::getItem(fs::Path(event.path)))
                    restoreMovedAwayFolder(event.path);
                continue;
            }
            boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(event.path, false);
            if (fs::getItem(fs::Path(event.path)) || !row)
                continue;
            // Changed elsewhere since the row was taken: that edit comes back
            // here rather than going with this side's move. A server file
            // that cannot be fetched is left to the removal, which knows what
            // to do with a file gone there or a server out of reach.
            File::ptr server;
            try {
                server = getServerFile(event.path, row);
            } catch (const Voveri::Exception&) {
            }
            if (server && row && !holdsOnlyKnownVersions(server, *row)) {
                VOVERI_LOG_INFO(g_log) << "The server file of " << event.path
                                       << " was changed elsewhere; it is brought back.";
                scheduleDownload(server, event.path);
                continue;
            }
            event = LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, event.path);
        }
        // Something stands at the path again: its own events say what to do.
        if (event.type == LocalEvent::ItemRemoved && fs::getItem(fs::Path(event.path))) {
            VOVERI_LOG_INFO(g_log) << "Not removing " << event.path << " on server any more: it is there again.";
            continue;
        }
        VOVERI_LOG_INFO(g_log) << "Handling " << event << " again.";
        try {
            handleEventNow(event);
        } catch (const Voveri::Exception&) {
            VOVERI_LOG_ERROR(g_log) << "Caught exception while handling " << event << " again.\n"
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

} // namespace Sync
