#pragma once
// The snapshot over one SQLite file.
//
// The file is opened in WAL mode with synchronous=NORMAL; every write commits
// on its own. Opening checks the file's integrity, owner and schema version;
// a file that is no database, is damaged, belongs to another user or has
// another schema version is replaced by an empty one. Any other failure
// (busy, I/O, full disk, permissions) leaves the file alone and is thrown.

#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "daemon/snapshot/snapshot.h"
#include "lib/sqlitexx/sqlitexx.h"

namespace Sync {

class SQLiteSnapshot : public Snapshot {
public:
    /// The schema version this code reads and writes.
    static const int kSchemaVersion = 24;

    /// Opens or creates the file at dbPath for userName (empty: any owner).
    /// Throws sqlitexx::sqlite_error when the file cannot be used and was not
    /// replaced, or when even a new file cannot be opened.
    SQLiteSnapshot(const std::string& dbPath, const std::string& userName);
    ~SQLiteSnapshot() override;

    void clear() override;
    void setRootPath(const std::string& root) override;

    void setFileInfo(const std::string& path, FileInfo* info, bool replace) override;
    void setRemoteFileInfo(const std::string& path, const boost::shared_ptr<File>& file) override;
    void setSignature(const std::string& path,
                      const boost::shared_ptr<Signature>& signature) override;
    boost::shared_ptr<FileInfo> getFileInfo(const std::string& path, bool withSignature) override;
    boost::shared_ptr<FileInfo> getFileInfoByUuid(const std::string& uuid,
                                                  std::string& localPath) override;

    std::string getDirectoryPathByUuid(const std::string& uuid) override;
    bool getDirectoryInfo(const std::string& path, std::string& uuid, std::string& url,
                          std::string& linkBuffer) override;
    std::string getSyncFolderUuid(const std::string& itemUuid) override;
    std::map<std::string, bool> getChildren(const std::string& folderUuid) override;
    void setDirectoryInfo(const std::string& path, const std::string& uuid,
                          const std::string& url, const std::string& linkBuffer) override;
    void removeDirectoryInfo(const std::string& path) override;
    bool removeDirectoryTree(const std::string& path, bool includeSelf) override;
    bool moveDirectory(const std::string& uuid, const std::string& newPath) override;
    bool moveFile(const std::string& uuid, const std::string& newPath,
                  const std::string& url) override;
    void forEachItem(const ItemVisitor& fn) override;

    bool getSyncFolders(std::vector<SyncFolder>& folders) override;
    bool clearSyncFolders() override;
    void removeSyncFolder(const std::string& uuid) override;
    bool saveSyncFolder(const SyncFolder& folder) override;

    bool getCounts(int& files, int& folders) override;
    bool updateLinkBuffers(const std::string& path) override;

private:
    // Opening and the file itself (the caller holds m_dbMutex).
    bool hasInvalidPaths();
    void open();
    void createSchema();
    bool hasExpectedTables();
    void prepareStatements();
    void prepareMetaStatements();
    void removeDatabaseFiles(bool folderToo);
    void makeFilesPrivate();
    template <class T>
    T getValue_NoLock(const std::string& key, const T& defaultValue);
    template <class T>
    void setValue_NoLock(const std::string& key, const T& value);

    // Shared by the operations (the caller holds m_dbMutex unless noted).
    std::string relativePath(const std::string& path) const;
    /// Lookup key of a local path; needs no lock.
    std::string keyForPath(const std::string& path) const;
    int getDirectoryID(const std::string& relativePath, std::string* uuid);
    void saveFileInfo(const std::string& relativePath, const std::string& key, FileInfo& info,
                      bool replace);
    void deleteFileInfo(const std::string& key);
    boost::shared_ptr<FileInfo> readFileRow(sqlitexx::statement& row, bool withSignature);

    void setBoundsForChildrenByPath(sqlitexx::statement& stmt, const std::string& path);
    void setBoundsForChildrenByKey(sqlitexx::statement& stmt, const std::string& key);
    int saveDirectoryInfo(const std::string& relativePath, const std::string& uuid,
                          const std::string& url, const std::string& linkBuffer);
    std::vector<std::string> getDirectoryFilePaths(const std::string& path);
    void updateDirectory(int id, int parentId, const std::string& relativePath);
    void moveDirectoryFiles(const std::vector<std::string>& files,
                            const std::string& newFolderRelativePath);
    std::string getDirectoryPathById(int id);
    /// Takes m_dbMutex itself.
    std::vector<std::string> getSubdirectoryPaths(const std::string& path);
    /// Takes m_dbMutex itself.
    bool updateDirectoryLinkBuffer(const std::string& path);

    std::string getParentDirectoryUuid(const std::string& uuid);
    std::string getFileDirectoryUuid(const std::string& uuid);
    std::string findSyncFolderUuid(const std::string& uuid);

    std::string m_rootPath;
    boost::shared_ptr<sqlitexx::db> m_db;
    std::string m_dbPath;
    std::string m_userName;

    sqlitexx::statement m_getValue;
    sqlitexx::statement m_setValue;
    sqlitexx::statement m_getFile;
    sqlitexx::statement m_getFileWithSignature;
    sqlitexx::statement m_getFileByUuid;
    sqlitexx::statement m_insertFile;
    sqlitexx::statement m_updateFile;
    sqlitexx::statement m_updateSignature;
    sqlitexx::statement m_deleteFile;
    sqlitexx::statement m_deleteFilesBelow;
    sqlitexx::statement m_deleteDirectoriesBelow;
    sqlitexx::statement m_deleteAllFiles;
    sqlitexx::statement m_getDirectory;
    sqlitexx::statement m_getDirectoryByUuid;
    sqlitexx::statement m_insertDirectory;
    sqlitexx::statement m_deleteDirectory;
    sqlitexx::statement m_deleteAllDirectories;
    sqlitexx::statement m_getDirectoryFiles;
    sqlitexx::statement m_getDirectoriesBelow;
    sqlitexx::statement m_updateDirectory;
    sqlitexx::statement m_updateFilePath;
    sqlitexx::statement m_getDirectoryById;
    sqlitexx::statement m_getDirectoryInfo;
    sqlitexx::statement m_moveFile;
    sqlitexx::statement m_countFiles;
    sqlitexx::statement m_countDirectories;

    boost::mutex m_dbMutex;
    // The last counts and the connection's change total they were taken at:
    // the engine asks for counts every half minute, and counting scans
    // every row, so an unchanged database answers from here.
    long long m_countsAtChanges = -1;
    int m_countedFiles = 0;
    int m_countedFolders = 0;
};

}  // namespace Sync
