// Upload scheduling and completion, and the restores of read-only shares.

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/file_queue/upload_job.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/file.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/file.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/folder_iterator.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/sync/place_file.h"
#include "daemon/sync/writable_scope.h"
#include "daemon/tree/sync_tree.h"
#include "voveri/log.h"

using namespace boost::placeholders;

namespace Sync {

namespace {
Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:local_sync");
const int kCompletionAttempts = 10;
// Refusals (400) of one upload after which it is no longer retried.
const int kUploadRefusals = 2;

/// An upload that ends up as a new version of a server file another row still
/// names (a server rename not applied here yet, meeting a file created at the
/// new name) takes that server file: the file of the other row is no longer
/// the server's. Its row goes and it stays as a new local file, shown to the
/// watcher as written (opened for writing and closed, without a change) so
/// that it is uploaded as one (and with its time a second later, for a
/// watcher that compares times). A row without its file is left as it is.
void releaseOtherRow(Snapshot& snapshot, const std::string& path, const std::string& uuid)
{
    if (uuid.empty())
        return;
    std::string otherPath;
    if (!snapshot.getFileInfoByUuid(uuid, otherPath) || fs::Path(otherPath) == fs::Path(path))
        return;
    fs::File::ptr other = fs::getFile(fs::Path(otherPath));
    if (!other)
        return;
    VOVERI_LOG_WARN(g_log) << "Server file of " << otherPath << " now holds " << path << "; " << otherPath
                           << " stays as a new local file.";
    snapshot.setFileInfo(otherPath, NULL, true);
    MakeWritable writable{fs::Path(otherPath)};
    struct ::stat st;
    if (::lstat(otherPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 1, 0}};
        if (::utimensat(AT_FDCWD, otherPath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            VOVERI_LOG_WARN(g_log) << "Failed to show " << otherPath << " to the watcher as changed.";
    }
    if (other->open(std::ios::in | std::ios::out | std::ios::binary))
        other->close();
}

}  // namespace

// ---- Upload scheduling ------------------------------------------------------

int LocalSynchronizer::uploadFile(const std::string& path, const unsigned long long& size, const time_t& mtime)
{
    VOVERI_LOG_INFO(g_log) << "Uploading file " << path << " to server.";
    cancelDownload(fs::Path(path));
    cancelUpload(fs::Path(path));

    if (size > m_config->maxFileSize) {
        VOVERI_LOG_WARN(g_log) << "Can't upload " << path << " because it is larger than the maximum permitted file size.";
        return kUploadTooLarge;
    }
    int code = Item::validateName(PathHelp::lastComponent(path));
    if (code != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Won't upload " << path << " because its name contains illegal characters.";
        return code;
    }
    if (hasProhibitedExtension(fs::Path(path))) {
        VOVERI_LOG_WARN(g_log) << "Won't upload " << path << " because its name contains a prohibited extension.";
        return kUploadBadExtension;
    }
    const std::string parentPath = PathHelp::parentPath(path);
    Folder::ptr parent = recentUploadFolder(parentPath);
    m_serverUnreachable = false;
    if (parent) {
        code = kNoError;
    } else {
        code = createFolderOnServer(fs::Path(parentPath), parent);
        if (code == kNoError)
            keepUploadFolder(parentPath, parent);
    }
    if (code != kNoError) {
        VOVERI_LOG_WARN(g_log) << "Can't upload " << path << " because the parent folder can't be created on the server.";
        if (code != kUploadParentCreationFailed)
            postUploadResult(code, parentPath);
        // The server could not be reached: the file is handled again, and
        // its folder created, once it can.
        if (m_serverUnreachable)
            deferEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, path));
        return kUploadParentCreationFailed;
    }
    if (!parent->hasListUri()) {
        VOVERI_LOG_WARN(g_log) << "Can't upload " << path << " because the parent folder is an orphaned mount point.";
        return kUploadOrphanMountpoint;
    }
    boost::shared_ptr<Job> job(new UploadJob(
        boost::bind(&NewSyncTree::setFileState, m_syncTree, relative(path), kSyncStateSyncing),
        boost::bind(&LocalSynchronizer::onUploadFinished, this, _1), path, parent, size, mtime));
    countUpload(fs::Path(path), true);
    m_fileQueue->addJob(job);
    return kUploadStarted;
}

namespace {
/// How long a server folder fetched for an upload serves the next files of
/// that folder without being fetched again.
const uint64_t kUploadFolderLifetime = 1000000;  // microseconds
const size_t kUploadFoldersKept = 64;
}  // namespace

boost::shared_ptr<Folder> LocalSynchronizer::recentUploadFolder(const std::string& path)
{
    std::unordered_map<std::string, UploadFolder>::iterator it = m_uploadFolders.find(fs::Path(path).foldedForm());
    if (it == m_uploadFolders.end())
        return Folder::ptr();
    const uint64_t now = GetMonotonicMicroseconds();
    std::string uuid, url, linkBuffer;
    // The folder the snapshot records at the path now, fetched a moment ago,
    // spelled as the local folder is (the shadowing check of a fetch).
    if (now - it->second.fetchedAt < kUploadFolderLifetime &&
        m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer) && url == it->second.url &&
        uuid == it->second.folder->getId() &&
        (fs::Path(path) == m_root || !isShadowed(path, it->second.folder->getName()))) {
        VOVERI_LOG_DEBUG(g_log) << "Found folder " << path << " fetched for an upload a moment ago.";
        return it->second.folder;
    }
    m_uploadFolders.erase(it);
    return Folder::ptr();
}

void LocalSynchronizer::keepUploadFolder(const std::string& path, const boost::shared_ptr<Folder>& folder)
{
    std::string uuid, url, linkBuffer;
    if (!folder || !m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer) || url.empty() ||
        uuid != folder->getId())
        return;
    const uint64_t now = GetMonotonicMicroseconds();
    if (m_uploadFolders.size() >= kUploadFoldersKept) {
        for (std::unordered_map<std::string, UploadFolder>::iterator it = m_uploadFolders.begin();
             it != m_uploadFolders.end();) {
            if (now - it->second.fetchedAt >= kUploadFolderLifetime)
                it = m_uploadFolders.erase(it);
            else
                ++it;
        }
        if (m_uploadFolders.size() >= kUploadFoldersKept)
            m_uploadFolders.clear();
    }
    m_uploadFolders[fs::Path(path).foldedForm()] = UploadFolder{url, folder, now};
}

void LocalSynchronizer::forgetUploadFolders()
{
    m_uploadFolders.clear();
}

void LocalSynchronizer::countUpload(const fs::Path& path, bool queued)
{
    std::lock_guard<std::mutex> lock(m_uploadsMutex);
    const std::string& key = path.foldedForm();
    if (queued) {
        ++m_uploads[key];
        return;
    }
    std::unordered_map<std::string, unsigned>::iterator it = m_uploads.find(key);
    if (it != m_uploads.end() && --it->second == 0)
        m_uploads.erase(it);
}

bool LocalSynchronizer::mayHaveUpload(const fs::Path& path)
{
    std::lock_guard<std::mutex> lock(m_uploadsMutex);
    return m_uploads.count(path.foldedForm()) != 0;
}

void LocalSynchronizer::cancelDownload(const fs::Path& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Canceling download for " << path << ".";
    if (!m_retryQueue->cancelDownload(path))
        m_fileQueue->cancelDownload(path);
}

void LocalSynchronizer::cancelUpload(const fs::Path& path)
{
    VOVERI_LOG_DEBUG(g_log) << "Canceling upload for " << path << ".";
    // Upload jobs come only from here; the file queue is searched (a walk of
    // its whole queue) only for a path that has one of them still about.
    if (!m_retryQueue->cancelUpload(path) && mayHaveUpload(path))
        m_fileQueue->cancelUpload(path);
}

bool LocalSynchronizer::hasProhibitedExtension(const fs::Path& path)
{
    const std::string extension = path.getFilename().getExtension().str();
    return !extension.empty() && m_config->extensions.count(extension) != 0;
}

// ---- Upload completion ------------------------------------------------------

bool LocalSynchronizer::isRecordedFolder(const std::string& path, const Folder::ptr& folder)
{
    std::string uuid, url, linkBuffer;
    return m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer) && !url.empty() && !uuid.empty() &&
           uuid == folder->getId();
}

void LocalSynchronizer::requeueUpload(const fs::Path& P, const std::string& pathText, const fs::ItemInfo& info,
                                      const boost::shared_ptr<SyncItem>& entry)
{
    const int code = uploadFile(pathText, info.size, info.lastWriteTime);
    countUpload(P, false);  // this job ends; the new one (if any) counts itself
    if (code != kUploadParentCreationFailed)
        postUploadResult(code, pathText);
    if (isErrorCode(code))
        setState(entry, kSyncStateError);
}

void LocalSynchronizer::onUploadFinished(boost::shared_ptr<Job> job)
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    const fs::Path& P = job->getPath();
    if (job->getState() == Job::kStateCancelled) {
        VOVERI_LOG_VERBOSE(g_log) << "Upload for " << P << " was cancelled.";
        countUpload(P, false);
        return;
    }
    boost::shared_ptr<UploadJob> upload = boost::dynamic_pointer_cast<UploadJob>(job);
    SyncItem::ptr entry = m_syncTree->addFile(m_root.makeRelative(P));
    const std::string pathText = P.str();
    const std::string fileName = P.getFilename().str();

    int code = kNoError;
    try {
        if (job->getError()) {
            VOVERI_LOG_ERROR(g_log) << "Error uploading " << P << ".";
            boost::rethrow_exception(job->getError());
        }
        if (job->getSize() == 0)
            VOVERI_LOG_INFO(g_log) << "Creating empty version of " << P << " on server.";
        else
            VOVERI_LOG_INFO(g_log) << "Creating new version of " << P << " on server, using uploader "
                                   << upload->getUploader()->getUri().toString() << ".";

        File::ptr target;
        boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(pathText, false);
        if (row && !row->url.empty()) {
            VOVERI_LOG_DEBUG(g_log) << "Got url " << row->url << " for file " << P << " from snapshot.";
            target.reset(new File(Voveri::URI(row->url), m_connectionPool));
        }

        // The parent folder that the job was queued for, fetched when it was
        // queued: the first creation goes there without fetching it again, as
        // long as the snapshot still records that folder at the parent path.
        // Should the folder be gone on the server, the creation's not-found
        // leads to the next attempt, which fetches (or recreates) it.
        Folder::ptr queuedParent = upload ? upload->getFolder() : Folder::ptr();
        bool done = false;
        // The name the file is created under and the path its row goes to:
        // a conflicting copy's when the name is taken by a file made
        // elsewhere, whose own file then comes down at the job's path.
        std::string createName = fileName;
        std::string rowPath = pathText;
        File::ptr bringDown;
        // True for a server file that no row here holds and whose content is
        // not the one being sent (or cannot be told apart from it).
        auto takesOtherContent = [&](const File::ptr& file, const std::string& hash) {
            std::string heldAt;
            if (m_snapshot->getFileInfoByUuid(file->getId(), heldAt))
                return false;
            try {
                file->refresh();
            } catch (const Voveri::Exception&) {
                VOVERI_LOG_DEBUG(g_log) << "Caught exception while trying to fetch " << file->getUri().toString()
                                        << "!\n" << boost::current_exception_diagnostic_information();
                return true;
            }
            // Its content stays here as a file of its own (the server moved
            // it onto this name while another file stood here): nothing
            // would be left only in its history.
            if (m_snapshot->isContentKeptHere(file->getId(), static_cast<uint32_t>(file->getVersion())))
                return false;
            return hash.empty() || file->getHash() != hash;
        };
        for (int attempt = 0; attempt < kCompletionAttempts && !done; ++attempt) {
            VOVERI_LOG_DEBUG(g_log) << "Finishing upload of " << P << ", attempt " << attempt + 1 << " of 10.";
            if (target) {
                try {
                    target->refresh();
                    // A second local spelling of one server name never
                    // replaces the content of the first one's server file.
                    if (isShadowed(pathText, target->getName())) {
                        VOVERI_LOG_WARN(g_log) << "Won't upload " << P << " because " << target->getName()
                                               << " in the same folder already holds its name on the server.";
                        postUploadResult(kUploadErrorPathContainsIllegalCharacter, pathText);
                        setState(entry, kSyncStateError);
                        return;
                    }
                    // The version this side knows of the file now (a
                    // download may have recorded one while the job ran).
                    boost::shared_ptr<Snapshot::FileInfo> known = m_snapshot->getFileInfo(pathText, false);
                    const uint32_t knownVersion = known && known->uuid == target->getId()
                                                      ? static_cast<uint32_t>(known->stime) : 0;
                    target->update(upload->getMtime(), upload->getHash(), job->getSize(), upload->getUploader());
                    done = true;
                    // A version between the known one and this one was
                    // written by another device and never fetched here: that
                    // content now lives only in the file's history.
                    if (static_cast<uint32_t>(target->getVersion()) != knownVersion + 1)
                        noteForeignVersion(target->getId());
                } catch (const ResourceConflictException&) {
                    VOVERI_LOG_INFO(g_log) << "Caught ResourceConflictException while trying to create new version of "
                                           << P << "; retrying.";
                } catch (const NotFoundException&) {
                    VOVERI_LOG_INFO(g_log) << "Caught NotFoundException while trying to create new version of " << P
                                           << "; retrying.";
                    target.reset();
                }
                continue;
            }
            const fs::Path parentPath = P.getParent();
            Folder::ptr parent;
            if (queuedParent && isRecordedFolder(parentPath.str(), queuedParent)) {
                VOVERI_LOG_DEBUG(g_log) << "Creating " << P << " in the folder it was queued for.";
                parent = queuedParent;
                code = kNoError;
            } else {
                code = createFolderOnServer(parentPath, parent);
            }
            queuedParent.reset();
            if (code != kNoError) {
                VOVERI_LOG_WARN(g_log) << "Can't upload " << P
                                       << " because the parent folder couldn't be created on the server.";
                if (code != kUploadParentCreationFailed)
                    postUploadResult(code, parentPath.str());
                setState(entry, kSyncStateError);
                completeUpload(kUploadParentCreationFailed, job);
                return;
            }
            try {
                target = parent->createFile(createName, upload->getMtime(), upload->getHash(), job->getSize(),
                                            upload->getUploader());
                // An answer without a file document (cut short, or empty)
                // leaves the new object on the folder's address with no id:
                // recording it would make later versions go to the folder.
                // The next attempt finds the file should the server have it.
                if (target && target->getId().empty()) {
                    VOVERI_LOG_WARN(g_log) << "Got no file in the answer while trying to create file " << P
                                           << " on server; retrying.";
                    target.reset();
                }
                done = target != nullptr;
            } catch (const ResourceConflictException&) {
                VOVERI_LOG_INFO(g_log) << "Caught ResourceConflictException while trying to create file " << P
                                       << ". Checking for an exising object named " << fileName << " in the folder "
                                       << parentPath << " on server.";
                ItemPtr existing;
                try {
                    existing = parent->findItem(fileName);
                } catch (const NotFoundException&) {
                    VOVERI_LOG_INFO(g_log) << "Caught NotFoundException while trying to fetch child object with name "
                                           << fileName << " from folder " << parent->getUri().toString() << ".";
                }
                if (existing && existing->isFolder()) {
                    VOVERI_LOG_ERROR(g_log) << "Can't upload " << P
                                            << " because a folder already exists at the same path on the server.";
                    setState(entry, kSyncStateError);
                    completeUpload(kResourceConflictError, job);
                    return;
                }
                File::ptr found = boost::dynamic_pointer_cast<File>(existing);
                if (found && !bringDown && takesOtherContent(found, upload->getHash())) {
                    // A file made elsewhere at once, never held here: the
                    // new local file does not become a version on top of it
                    // (that version would be the other device's only copy,
                    // and a removal there would take it along). The local
                    // content goes up as a conflicting copy of its own and
                    // the server's file comes down at the name.
                    fs::Item::ptr local = fs::getItem(P);
                    fs::Item::ptr placed = local && !local->isFolder() && !local->isSymlink()
                                               ? local->createConflictingCopy(P, m_userName)
                                               : fs::Item::ptr();
                    if (!placed) {
                        VOVERI_LOG_ERROR(g_log) << "Can't upload " << P << " because a file made elsewhere holds its name"
                                                << " on the server and the local file could not be moved aside.";
                        setState(entry, kSyncStateError);
                        completeUpload(kResourceConflictError, job);
                        return;
                    }
                    rowPath = placed->getPath().str();
                    createName = PathHelp::lastComponent(rowPath);
                    bringDown = found;
                    VOVERI_LOG_WARN(g_log) << "The name of " << P << " is taken on the server by a file made elsewhere; "
                                           << "the local file is kept as " << rowPath << ".";
                } else if (found && bringDown) {
                    // The conflicting copy's name is taken too: the copy stays
                    // here, unsent, rather than going on top of another file.
                    VOVERI_LOG_ERROR(g_log) << "Can't upload " << rowPath
                                            << " because its name is taken on the server too.";
                    setState(entry, kSyncStateError);
                    scheduleDownload(bringDown, pathText);
                    completeUpload(kResourceConflictError, job);
                    return;
                } else if (found) {
                    target = found;
                }
            } catch (const NotFoundException&) {
                VOVERI_LOG_INFO(g_log) << "Caught NotFoundException while trying to create file " << P << "; retrying.";
                forgetUploadFolders();
            }
        }
        if (!done) {
            setState(entry, kSyncStateError);
            completeUpload(kResourceConflictError, job);
            return;
        }
        releaseOtherRow(*m_snapshot, rowPath, target->getId());
        m_snapshot->setRemoteFileInfo(rowPath, target);
        m_snapshot->noteOwnVersion(target->getId(), static_cast<uint32_t>(target->getVersion()),
                                   !target->getPredecessorUri().empty());
        if (bringDown)
            scheduleDownload(bringDown, pathText);
        code = kNoError;
    } catch (const FileModifiedException&) {
        // The content changed while it was sent: what reached the server is
        // not the file. Queue it again with what the file holds now.
        VOVERI_LOG_INFO(g_log) << "The file " << P << " was modified during uploading, the upload will be restarted.";
        fs::ItemInfo info;
        fs::Item::ptr item = fs::getItem(P);
        if (!item || item->isFolder() || !item->getInfo(info)) {
            m_syncTree->remove(m_root.makeRelative(P));
            return;
        }
        requeueUpload(P, pathText, info, entry);
        return;
    } catch (const QuotaFullException&) {
        VOVERI_LOG_ERROR(g_log) << "Quota exceeded while uploading " << P << ".";
        code = kUploadNoSpace;
    } catch (const FileTooLargeException&) {
        VOVERI_LOG_ERROR(g_log) << "File " << P << " is larger than the maximum permitted file size.";
        code = kUploadTooLarge;
    } catch (const AccessDeniedException&) {
        VOVERI_LOG_ERROR(g_log) << "Access denied while attempting to upload file " << P << ".";
        code = kUploadAccessDenied;
    } catch (const UnauthorizedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while attempting to upload " << P << ".";
        NotificationCenter::getInstance()->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 1, std::string());
        code = kNetworkError;
    } catch (const BadRequestException&) {
        // The server refused a chunk or the record naming the upload: an
        // upload address it no longer knows, or content that does not match
        // what the record claims. The retry reads the file again and sends it
        // under a new upload session; refused once more, the upload ends
        // with an error instead of being retried for ever (a later change of
        // the file queues it again).
        if (upload && upload->noteRefusal() < kUploadRefusals) {
            VOVERI_LOG_WARN(g_log) << "The server refused the upload of " << P << "; it will be sent afresh.";
            code = kUnknownError;
        } else {
            VOVERI_LOG_ERROR(g_log) << "The server refused the upload of " << P << " again; giving up.";
            setState(entry, kSyncStateError);
            countUpload(P, false);
            postUploadResult(kUnknownError, pathText);
            return;
        }
    } catch (const ProtocolException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught ProtocolException while attempting to upload " << P << ".";
        code = kUnknownError;
    } catch (const IncompatibleServerVersionException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught IncompatibleServerVersionException while attempting to upload " << P << ".";
        code = kUnknownError;
    } catch (const Voveri::OperationAbortedException&) {
        VOVERI_LOG_DEBUG(g_log) << "Upload job was aborted for " << P << ".";
        return;
    } catch (const Voveri::FileNotFoundException&) {
        // Gone from the path the job was queued for: when its folder (or the
        // file's row) is recorded at another path now, a server rename or
        // move of the folder took the file along while the job waited, and
        // the file is sent from where it stands now.
        boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfo(pathText, false);
        Folder::ptr queuedParent = upload ? upload->getFolder() : Folder::ptr();
        const std::string now = followedPath(pathText, row ? row->uuid : std::string(),
                                             queuedParent ? queuedParent->getId() : std::string());
        m_syncTree->remove(m_root.makeRelative(P));
        countUpload(P, false);
        if (!now.empty()) {
            VOVERI_LOG_INFO(g_log) << "The file " << P << " to upload stands at " << now << " now; sending it from there.";
            onItemChanged(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, now));
            return;
        }
        VOVERI_LOG_VERBOSE(g_log) << "Can't upload file " << P << " because the file has been removed on the client.";
        return;
    } catch (const NotFoundException&) {
        // The folder the job was queued for is gone on the server (removed
        // there while the file waited or was sent): the same job, retried,
        // would ask that folder for an upload for ever. When the parent path
        // now stands for another server folder (found anew or created again
        // for the file kept here), the file is queued afresh for that one;
        // otherwise the job is retried as before.
        VOVERI_LOG_ERROR(g_log) << "The server folder that " << P << " was queued for was not found.";
        forgetUploadFolders();
        Folder::ptr queuedParent = upload ? upload->getFolder() : Folder::ptr();
        Folder::ptr parent;
        fs::ItemInfo info;
        fs::Item::ptr item = fs::getItem(P);
        if (queuedParent && item && !item->isFolder() && item->getInfo(info) &&
            createFolderOnServer(P.getParent(), parent) == kNoError && parent &&
            parent->getId() != queuedParent->getId()) {
            VOVERI_LOG_INFO(g_log) << "Queuing " << P << " again for the folder now at its parent path.";
            requeueUpload(P, pathText, info, entry);
            return;
        }
        code = kUnknownError;
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while uploading " << P << ".\n"
                                << boost::current_exception_diagnostic_information();
        code = kUnknownError;
    }
    setState(entry, isErrorCode(code) ? kSyncStateError : kSyncStateInSync);
    completeUpload(code, job);
}

void LocalSynchronizer::completeUpload(int code, const boost::shared_ptr<Job>& job)
{
    const std::string path = job->getPath().str();
    const bool finished = code == kNoError || code == kUploadAccessDenied || code == kResourceConflictError;
    // A job to retry is in the retry queue before its report goes out, so
    // that whoever acts on the report finds it there.
    if (finished) {
        VOVERI_LOG_INFO(g_log) << "Upload job for " << job->getPath() << " finished.";
        countUpload(job->getPath(), false);
    } else {
        VOVERI_LOG_INFO(g_log) << "Retrying upload for " << job->getPath() << ".";
        m_retryQueue->schedule(job);
    }
    if (code != kUploadParentCreationFailed)
        postUploadResult(code, path);
}

// ---- Restores in read-only shares -------------------------------------------

boost::shared_ptr<Job> LocalSynchronizer::findJob(const fs::Path& path)
{
    if (boost::shared_ptr<Job> job = m_retryQueue->findDownload(path))
        return job;
    return m_fileQueue->findDownload(path);
}

void LocalSynchronizer::scheduleDownload(boost::shared_ptr<File> file, const std::string& path)
{
    if (!file)
        return;
    if (findJob(fs::Path(path))) {
        VOVERI_LOG_VERBOSE(g_log) << "Won't download " << path << " because another download is already scheduled for this file.";
        return;
    }
    if (m_snapshot->getDirectoryPathByUuid(file->getParentId()).empty()) {
        VOVERI_LOG_ERROR(g_log) << "Can't download " << path << " because the parent folder does not exist on the client.";
        return;
    }
    VOVERI_LOG_INFO(g_log) << "Downloading " << path << " from server.";
    boost::shared_ptr<Job> job(new DownloadJob(
        boost::bind(&NewSyncTree::setFileState, m_syncTree, relative(path), kSyncStateSyncing),
        boost::bind(&LocalSynchronizer::onDownloadFinished, this, _1, path), path, file));
    m_fileQueue->addJob(job);
}

void LocalSynchronizer::onDownloadFinished(boost::shared_ptr<Job> job, const std::string& path)
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshot->m_mutex);
    if (job->getState() == Job::kStateCancelled) {
        VOVERI_LOG_VERBOSE(g_log) << "Download job for " << path << " cancelled.";
        return;
    }
    boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
    int code = kNoError;
    try {
        if (job->getError()) {
            VOVERI_LOG_ERROR(g_log) << "Download job for " << path << " finished with error.";
            boost::rethrow_exception(job->getError());
        }
        const std::string& temp = download->getTempPath();
        VOVERI_LOG_INFO(g_log) << "Moving temporary file " << temp << " to " << path << ".";
        MakeWritable parentWritable{fs::Path(PathHelp::parentPath(path))};
        code = [&]() -> int {
            if (fs::getFile(fs::Path(path))) {
                VOVERI_LOG_WARN(g_log) << "Renaming conflicting local file " << path << " in read-only folder.";
                fs::Item::ptr item = fs::getItem(fs::Path(path));
                // A file that cannot be moved aside stays where it is: the
                // restore waits for the next attempt rather than remove it.
                if (!item || !item->createConflictingCopy(fs::Path(path), m_userName)) {
                    VOVERI_LOG_ERROR(g_log) << "Failed to move the local file " << path
                                            << " aside; it is kept and the download is retried.";
                    return kDownloadCannotCreate;
                }
            }
            fs::File::ptr tempFile = fs::getFile(fs::Path(temp));
            if (!tempFile) {
                VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << temp << " to " << path
                                        << ". Cannot find original file!";
                return kDownloadCannotCreate;
            }
            // Into the free path only (with the server's time, and from the
            // engine's private cache the user's mode for a new file).
            File::ptr server = download->getFile();
            const Placement placed = placeFile(temp, path, LocalStamp(), static_cast<time_t>(server->getMtime()), 0,
                                               server->isReadOnly(), m_userName);
            if (placed == Placement::Changed) {
                VOVERI_LOG_ERROR(g_log) << "A local file appeared again at " << path << "; it is kept.";
                return kDownloadCannotCreate;
            }
            if (placed != Placement::Placed)
                return kDownloadCannotCreate;
            m_snapshot->setRemoteFileInfo(path, server);
            return kNoError;
        }();
    } catch (const UnauthorizedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while trying to download " << path << ".\n"
                                << boost::current_exception_diagnostic_information();
        NotificationCenter::getInstance()->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 1, std::string());
        code = kNetworkError;
    } catch (const ProtocolException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught ProtocolException while trying to download " << path << ".\n"
                                << boost::current_exception_diagnostic_information();
        code = kUnknownError;
    } catch (const IncompatibleServerVersionException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught IncompatibleServerVersionException while trying to download " << path
                                << ".\n" << boost::current_exception_diagnostic_information();
        code = kUnknownError;
    } catch (const Voveri::OperationAbortedException&) {
        VOVERI_LOG_DEBUG(g_log) << "Download job for " << path << " was aborted.";
        return;
    } catch (const Voveri::AccessDeniedException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught AccessDeniedException while trying to download " << path << ".\n"
                                << boost::current_exception_diagnostic_information();
        code = kDownloadCannotCreate;
    } catch (const Voveri::OutOfDiskSpaceException&) {
        VOVERI_LOG_ERROR(g_log) << "Caught OutOfDiskSpaceException while trying to download " << path << ".\n"
                                << boost::current_exception_diagnostic_information();
        code = kDownloadNoSpace;
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_ERROR(g_log) << "Caught unknown exception while trying to download " << path << ".\n"
                                << boost::current_exception_diagnostic_information();
        code = kUnknownError;
    }
    completeDownload(code, job);
}

void LocalSynchronizer::completeDownload(int code, const boost::shared_ptr<Job>& job)
{
    boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
    if (download && !download->getTempPath().empty())
        fs::remove(fs::Path(download->getTempPath()));
    if (code == kNoError) {
        VOVERI_LOG_INFO(g_log) << "Download job for " << job->getPath() << " finished.";
    } else {
        VOVERI_LOG_INFO(g_log) << "Retrying download for " << job->getPath() << ".";
        m_retryQueue->schedule(job);
    }
    NotificationCenter::getInstance()->post(
        Notification(NotificationType::FILE_DOWNLOADED, code, job->getPath().str(), std::string()));
}

void LocalSynchronizer::restoreItems(boost::shared_ptr<Folder> folder, const std::string& path)
{
    if (!folder)
        return;
    fs::Folder::ptr created;
    {
        MakeWritable parentWritable{fs::Path(PathHelp::parentPath(path))};
        created = fs::createFolder(fs::Path(path), false);
    }
    if (!created) {
        VOVERI_LOG_WARN(g_log) << "Failed to recreate deleted directory " << path << ".";
        return;
    }
    // A folder this side never had (brought back because it holds another
    // device's items) gets its row, so that the downloads of its files find
    // their folder here.
    std::string uuid, url, linkBuffer;
    if (fs::Path(path) != m_root && !folder->getId().empty() &&
        !m_snapshot->getDirectoryInfo(path, uuid, url, linkBuffer))
        m_snapshot->setDirectoryInfo(path, folder->getId(), folder->getUri().toString(), CreateLinkBuffer(path));
    for (FolderIterator it = folder->begin(); it != folder->end(); ++it) {
        ItemPtr child = *it;
        const std::string name = child->getName();
        try {
            child->refresh();
        } catch (const NotFoundException&) {
            VOVERI_LOG_WARN(g_log) << "Caught NotFoundException while attempting to restore items for item " << name
                                   << " in folder " << path << " from server.";
            continue;
        } catch (const Voveri::OperationAbortedException&) {
            VOVERI_LOG_ERROR(g_log) << "Caught OperationAbortedException while restoring items for item " << name
                                    << " in folder " << path << " from server.";
            return;
        } catch (...) {
            VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while restoring items for item " << name
                                    << " in folder " << path << " from server."
                                    << boost::current_exception_diagnostic_information();
            continue;
        }
        const std::string childPath = PathHelp::addTrailingSlash(path) + child->getName();
        if (child->isFolder())
            restoreItems(boost::dynamic_pointer_cast<Folder>(child), childPath);
        else if (!followServerMove(boost::dynamic_pointer_cast<File>(child), childPath))
            scheduleDownload(boost::dynamic_pointer_cast<File>(child), childPath);
    }
    if (fs::Path(path) != m_root)
        created->setReadOnly(folder->isReadOnly());
}

bool LocalSynchronizer::followServerMove(const boost::shared_ptr<File>& file, const std::string& path)
{
    if (!file)
        return false;
    std::string from;
    boost::shared_ptr<Snapshot::FileInfo> row = m_snapshot->getFileInfoByUuid(file->getId(), from);
    if (!row || from.empty() || fs::Path(from) == fs::Path(path) || fs::getItem(fs::Path(path)) ||
        !holdsOnlyKnownVersions(file, *row) || !isInStep(from))
        return false;
    VOVERI_LOG_INFO(g_log) << "The server file of " << from << " is now at " << path << "; it moves there.";
    MakeWritable oldParent{fs::Path(PathHelp::parentPath(from))};
    MakeWritable newParent{fs::Path(PathHelp::parentPath(path))};
    fs::Item::ptr item = fs::getItem(fs::Path(from));
    fs::Item::ptr moved = item ? item->move(fs::Path(path)) : fs::Item::ptr();
    if (!moved) {
        VOVERI_LOG_WARN(g_log) << "Failed to move " << from << " to " << path << "; it is downloaded there instead.";
        return false;
    }
    moved->setReadOnly(file->isReadOnly());
    // The row goes with the file, its stored signature included; the
    // server's own event for the move then finds the file in place.
    boost::shared_ptr<Snapshot::FileInfo> full = m_snapshot->getFileInfo(from, true);
    Snapshot::FileInfo updated(full ? *full : *row);
    updated.url = file->getUri().toString();
    updated.linkBuffer = CreateLinkBuffer(path);
    m_snapshot->setFileInfo(from, NULL, true);
    m_snapshot->setFileInfo(path, &updated, true);
    m_syncTree->remove(relative(from));
    setState(m_syncTree->addFile(relative(path)), kSyncStateInSync);
    return true;
}

} // namespace Sync
