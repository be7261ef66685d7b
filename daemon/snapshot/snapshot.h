#pragma once
// The engine's durable memory of what it knows to be in step between the sync
// folder and the server: one row per local file and folder with a server
// counterpart, and one row per synchronised server folder the remote change
// detector follows.
//
// Every path that crosses this interface is an absolute local path inside the
// folder given to setRootPath. Rows are found by a lookup key made from the
// path relative to that folder (NFC, lower case), so a lookup succeeds for any
// spelling that differs only in letter case or Unicode normalisation.
//
// Each operation is atomic on its own. Callers that need a sequence of calls to
// act as one hold m_mutex (recursive, a fiber lock) around the sequence; the
// snapshot never takes it itself.

#include <stdint.h>

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/snapshot/signature.h"
#include "voveri/fibersync.h"

namespace Sync {

class File;

/// clear() could neither empty the database nor delete its file.
class UnableToClearSnapshot : public std::exception {};

class Snapshot : boost::noncopyable {
public:
    typedef boost::shared_ptr<Snapshot> ptr;

    /// One file row.
    struct FileInfo {
        FileInfo() : size(0), mtime(0), stime(0), patchcount(0), format(0) {}

        /// Bytes; -1 means "no file": setFileInfo with such a record deletes the row.
        int64_t size;
        /// Modification time as the writer records it (seconds).
        int64_t mtime;
        /// The server's content version at the last synchronisation.
        int64_t stime;
        /// Server id of the file.
        std::string uuid;
        /// Block signature of the content; null when none is stored or read.
        boost::shared_ptr<Signature> signature;
        /// The server's content hash as raw bytes; empty when none.
        std::string hash;
        /// Stored and returned unchanged.
        int patchcount;
        /// Stored and returned unchanged.
        int format;
        /// Server URI of the file.
        std::string url;
        /// Link buffer of the local file; empty when none.
        std::string linkBuffer;
    };

    /// One synchronised server folder.
    struct SyncFolder {
        SyncFolder() {}
        SyncFolder(const std::string& uuid_, const std::string& uri_, const std::string& token_)
            : uuid(uuid_), uri(uri_), token(token_)
        {
        }

        std::string uuid;
        std::string uri;
        /// The folder's change-feed URI; empty: not read yet, needs a full scan.
        std::string token;
    };

    /// Path, uuid, kind, stored modification time and size (0 for folders).
    typedef boost::function<void(const std::string& path, const std::string& uuid, bool isFolder,
                                 long mtime, long long size)>
        ItemVisitor;

    Snapshot() {}
    virtual ~Snapshot() {}

    /// Deletes every file, folder and synchronised-folder row (the owner and
    /// version stay); when that fails, replaces the database file by a new one.
    virtual void clear() = 0;
    /// The sync folder path (no trailing "/"); call once, before any path operation.
    virtual void setRootPath(const std::string& root) = 0;

    /// Writes the file row of `path`; a null info or a size of -1 deletes it.
    /// With replace false an existing row keeps its id and link buffer (and its
    /// signature unless the record carries one).
    virtual void setFileInfo(const std::string& path, FileInfo* info, bool replace) = 0;
    /// Writes the row of `path` from a server file (replacing the whole row);
    /// a null file deletes it.
    virtual void setRemoteFileInfo(const std::string& path,
                                   const boost::shared_ptr<File>& file) = 0;
    virtual void setSignature(const std::string& path,
                              const boost::shared_ptr<Signature>& signature) = 0;
    /// The file row of `path`, null when there is none.
    virtual boost::shared_ptr<FileInfo> getFileInfo(const std::string& path,
                                                    bool withSignature) = 0;
    /// The file row with `uuid`; localPath receives its path, or is emptied.
    virtual boost::shared_ptr<FileInfo> getFileInfoByUuid(const std::string& uuid,
                                                          std::string& localPath) = 0;

    /// Path of the folder row with `uuid` (the sync folder's own row gives the
    /// sync folder's path followed by "/"); empty when none.
    virtual std::string getDirectoryPathByUuid(const std::string& uuid) = 0;
    /// True, and the row's values, when the folder row of `path` exists.
    virtual bool getDirectoryInfo(const std::string& path, std::string& uuid, std::string& url,
                                  std::string& linkBuffer) = 0;
    /// The nearest synchronised folder above the item; empty when none.
    virtual std::string getSyncFolderUuid(const std::string& itemUuid) = 0;
    /// uuid of every file (false) and folder (true) directly in the folder.
    virtual std::map<std::string, bool> getChildren(const std::string& folderUuid) = 0;
    /// Inserts the folder row of `path`, or updates its uuid, url and link buffer.
    virtual void setDirectoryInfo(const std::string& path, const std::string& uuid,
                                  const std::string& url, const std::string& linkBuffer) = 0;
    /// Deletes the folder's own row only.
    virtual void removeDirectoryInfo(const std::string& path) = 0;
    /// Deletes every row below the folder, and with includeSelf its own row.
    virtual bool removeDirectoryTree(const std::string& path, bool includeSelf) = 0;
    /// Moves the folder row with `uuid` and every row below it to newPath;
    /// false when there is nothing to move, the new parent has no row, or the
    /// database refuses.
    virtual bool moveDirectory(const std::string& uuid, const std::string& newPath) = 0;
    /// Moves and renames the file row with `uuid`; false when the new parent has no row.
    virtual bool moveFile(const std::string& uuid, const std::string& newPath,
                          const std::string& url) = 0;
    /// Calls fn once per file row, then once per folder row; fn must not call
    /// the snapshot.
    virtual void forEachItem(const ItemVisitor& fn) = 0;

    /// Appends every synchronised folder (the vector is not cleared first).
    virtual bool getSyncFolders(std::vector<SyncFolder>& folders) = 0;
    virtual bool clearSyncFolders() = 0;
    virtual void removeSyncFolder(const std::string& uuid) = 0;
    /// Inserts or replaces one synchronised folder.
    virtual bool saveSyncFolder(const SyncFolder& folder) = 0;

    /// Number of file rows and of folder rows (the sync folder's own included).
    virtual bool getCounts(int& files, int& folders) = 0;
    /// Renews the link buffers of the folder at `path` and of every folder below it.
    virtual bool updateLinkBuffers(const std::string& path) = 0;

    /// Held by callers around a sequence of operations that must act as one.
    Voveri::RecursiveFiberMutex m_mutex;

    /// Remembers (for as long as this object lives) that the server file
    /// `uuid` holds a version this side never had: another device's version
    /// below an upload of this side's, or the version a row was given for
    /// local content that is no version of the file. Such a file is never
    /// removed on the server as a copy of this side's own.
    void noteUnheldVersion(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        m_unheld.insert(uuid);
    }
    /// True when noteUnheldVersion was called for `uuid`.
    bool holdsUnheldVersion(const std::string& uuid) const
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        return m_unheld.count(uuid) != 0;
    }

    /// Remembers (for as long as this object lives) that `version` of the
    /// server file `uuid` is this side's own upload, the latest one of it.
    /// Only a version that has earlier ones is ever asked about, so a first
    /// version (what the upload of every new file makes) is not kept: it
    /// only forgets an older note of the file. A first sync of many files
    /// thus holds no entry per file.
    void noteOwnVersion(const std::string& uuid, uint32_t version, bool hasEarlierVersions)
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        if (hasEarlierVersions)
            m_own[uuid] = version;
        else
            m_own.erase(uuid);
    }
    /// True when `version` is the latest version of `uuid` noted by
    /// noteOwnVersion (for a version with earlier ones).
    bool isOwnVersion(const std::string& uuid, uint32_t version) const
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        auto it = m_own.find(uuid);
        return it != m_own.end() && it->second == version;
    }

    /// Remembers (for as long as this object lives) that the content of
    /// `version` of the server file `uuid` stays here as a file of its own
    /// (its row was let go when the server moved the file onto a name this
    /// side holds other content under).
    void noteContentKeptHere(const std::string& uuid, uint32_t version)
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        m_keptHere[uuid] = version;
    }
    /// True when noteContentKeptHere was called for `version` of `uuid`.
    bool isContentKeptHere(const std::string& uuid, uint32_t version) const
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        auto it = m_keptHere.find(uuid);
        return it != m_keptHere.end() && it->second == version;
    }

    /// Remembers (for as long as this object lives, the latest 1024 of
    /// them) that the engine moved the folder `uuid` away from `path` for a
    /// server move or rename, so that a local change reported under the old
    /// path, made before that move, can find where the folder stands now.
    void noteFolderMovedAway(const std::string& path, const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        if (m_movedAway.emplace(path, uuid).second)
            m_movedAwayOrder.push_back(path);
        else
            m_movedAway[path] = uuid;
        while (m_movedAwayOrder.size() > 1024) {
            m_movedAway.erase(m_movedAwayOrder.front());
            m_movedAwayOrder.pop_front();
        }
    }
    /// The id of the folder the engine last moved away from `path`; empty
    /// when none.
    std::string folderMovedAwayFrom(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(m_unheldMutex);
        auto it = m_movedAway.find(path);
        return it == m_movedAway.end() ? std::string() : it->second;
    }

private:
    mutable std::mutex m_unheldMutex;
    std::set<std::string> m_unheld;
    std::map<std::string, uint32_t> m_own;
    std::map<std::string, uint32_t> m_keptHere;
    std::map<std::string, std::string> m_movedAway;
    std::deque<std::string> m_movedAwayOrder;
};

}  // namespace Sync
