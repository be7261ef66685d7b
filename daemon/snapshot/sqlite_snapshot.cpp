/*
 * Stores the last known state of synced files and folders in a SQLite database, where a row is
 * found by uuid or by a key derived from the path below the sync root. Opening checks the file,
 * then uses it, replaces it when its contents are unusable, or passes the error on. Public
 * operations turn local paths into relative paths and keys, take m_dbMutex and run statements
 * prepared once per connection; the helpers they share take no lock and count on the caller's. A
 * file row points at its folder by directory_id and a folder row by parent_id, so a parent has to
 * be saved before its children. Saving an item, moving a folder and removing a subtree run in a
 * savepoint that is rolled back unless released.
 */
#include "daemon/snapshot/sqlite_snapshot.h"

#include <vector>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include <boost/thread/locks.hpp>

#include "daemon/fs/link_buffer.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/rest/file.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

// The definition outside the class is needed because setValue_NoLock takes the constant by
// reference, which requires an object with an address.
const int SQLiteSnapshot::kSchemaVersion;

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:sqlite_snapshot");

// A boost::mutex cannot be taken twice by one thread, so a method that holds this lock must call
// helpers that do not lock, or it blocks for ever.
typedef boost::lock_guard<boost::mutex> DbLock;

const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;  // 6

// Run in order, since an index needs its table. STRING is no type name SQLite knows, so those
// columns get numeric affinity: text that looks like a number is stored as one, while paths and
// keys stay text because they begin with "/". hasExpectedTables compares column names and their
// order with this list; a changed type or index is noticed only through kSchemaVersion.
const char* const kSchema[] = {
    "CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, path "
    "STRING, key STRING, uuid STRING, url STRING, link_buffer STRING)",
    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path STRING, key STRING, uuid "
    "STRING,directory_id INTEGER, size INTEGER NOT NULL, mtime INTEGER NOT NULL, stime INTEGER, "
    "signature BLOB,hash BLOB,patchcount INTEGER,format INTEGER,url STRING,link_buffer STRING)",
    "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);",
    "CREATE UNIQUE INDEX directories_key_idx ON directories (key);",
    "CREATE UNIQUE INDEX files_key_idx ON files (key);",
    "CREATE UNIQUE INDEX files_uuid_idx ON files (uuid);",
    "CREATE INDEX files_directory_id_idx ON files (directory_id);",
    "CREATE INDEX directory_parent_id_idx ON directories (parent_id);",
    "CREATE UNIQUE INDEX directories_uuid_idx ON directories (uuid);",
    "CREATE TABLE sync_folders (uuid STRING PRIMARY KEY NOT NULL, uri STRING NOT NULL, token "
    "STRING)",
};

/// The file cannot serve as this user's snapshot: it is replaced, not kept.
class UnusableSnapshotError : public sqlitexx::sqlite_error {
public:
    // Thrown by the checks in open(), and recognised by its type rather than by a result code.
    explicit UnusableSnapshotError(const std::string& message) : sqlitexx::sqlite_error(message) {}
};

/// Failures that mean the file itself is no usable snapshot. Everything else
/// (busy, locked, I/O, full disk, permissions) says nothing about the contents.
bool isUnusableFile(const sqlitexx::sqlite_error& e)
{
    if (dynamic_cast<const UnusableSnapshotError*>(&e))
        return true;
    // Extended SQLite codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
    // 267 & 0xff gives 11, which is SQLITE_CORRUPT.
    int primary = e.code() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string diagnostic(const std::exception& e) { return Voveri::describe(e); }

/// One use of a prepared statement: reset and cleared on entry, reset again
/// on every way out, so no statement keeps a read open between operations.
class Use : boost::noncopyable {
public:
    // A statement that was stepped takes no new bindings until it is reset, and values left from
    // the last use would otherwise fill parameters this use does not bind. The chained bind()
    // calls name no position, so they have to follow the order of the ? marks in the SQL.
    explicit Use(sqlitexx::statement& stmt) : m_stmt(stmt)
    {
        m_stmt.reset();
        m_stmt.clearBindings();
    }
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    ~Use()
    {
        try {
            m_stmt.reset();
        } catch (const std::exception&) {
            // The error of a failed step comes back here; it was thrown already.
        }
    }
    sqlitexx::statement* operator->() { return &m_stmt; }
    sqlitexx::statement& operator*() { return m_stmt; }
    /// Steps a writing statement until it is done.
    void run()
    {
        // step() is true while a row comes back. An INSERT, UPDATE or DELETE without RETURNING
        // does its whole work in the first call, so the loop normally ends at once.
        while (m_stmt.step()) {
        }
    }

private:
    // Borrowed, not owned: the statement has to outlive this object, and two Use objects on the
    // same statement would reset each other.
    sqlitexx::statement& m_stmt;
};

/// The one savepoint of an operation: rolled back unless released.
class Savepoint : boost::noncopyable {
public:
    // Declare it before the Use objects of the operation. They are then destroyed first, so their
    // statements are reset before the rollback runs. If savepoint() throws, no object exists and
    // there is nothing to undo.
    explicit Savepoint(sqlitexx::db& db) : m_db(db), m_open(false)
    {
        m_db.savepoint();
        m_open = true;
    }
    // Belongs at the end of the operation, after the last write. m_open is cleared only once the
    // release has succeeded, so a release that throws still leads to the rollback in the
    // destructor.
    void release()
    {
        m_db.release();
        m_open = false;
    }
    ~Savepoint()
    {
        if (!m_open)
            return;
        try {
            m_db.rollback();
        } catch (const std::exception& e) {
            VOVERI_LOG_ERROR(g_log) << "Failed to roll back savepoint: " << diagnostic(e);
            // Never leave the transaction open: later writes would never commit.
            try {
                // A plain ROLLBACK ends the whole transaction together with the savepoints in it,
                // so it also works when rolling back to the savepoint did not.
                m_db.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }

private:
    sqlitexx::db& m_db;
    bool m_open;
};

// Pairs with textOrEmpty: an empty text is stored as NULL and read back as an empty text.
void bindTextOrNull(sqlitexx::statement& stmt, const std::string& text)
{
    if (text.empty())
        stmt.bindNull();
    else
        stmt.bind(text);
}

// Stores a missing hash or signature as NULL, which readFileRow takes as "leave the field at its
// default".
void bindBlobOrNull(sqlitexx::statement& stmt, const std::string& bytes)
{
    if (bytes.empty())
        stmt.bindNull();
    else
        stmt.bindBlob(bytes);
}

// Ask this before reading the column: SQLite leaves the reported type undefined once a read has
// converted the value.
bool isNull(sqlitexx::statement& stmt, int column) { return stmt.columnType(column) == SQLITE_NULL; }

std::string textOrEmpty(sqlitexx::statement& stmt, int column)
{
    return isNull(stmt, column) ? std::string() : stmt.column<std::string>(column);
}

// Both callers have a Savepoint open when they throw this, so what they wrote before is undone. It
// is no sqlite_error, so handlers for database failures do not take it for one.
[[noreturn]] void throwParentMissing()
{
    VOVERI_THROW(std::invalid_argument("Parent folder missing"));
}

/// Removes what stands at `path`: a regular file (following links, as the
/// file-system layer does), or with `folderToo` an empty folder. True when
/// nothing is left there.
bool removePath(const std::string& path, bool folderToo)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || ::unlink(path.c_str()) == 0;  // a dangling link goes too
    // ENOENT after a successful stat means that somebody else removed the file in between, which
    // is the wanted result too.
    if (S_ISREG(st.st_mode))
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    // rmdir refuses a folder that still has something in it, so no contents are ever deleted this
    // way.
    if (folderToo && S_ISDIR(st.st_mode))
        return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
    // Anything else, such as a folder when folderToo is false, is left alone and reported as still
    // there.
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, schema and the file

SQLiteSnapshot::SQLiteSnapshot(const std::string& dbPath, const std::string& userName)
    : m_dbPath(dbPath), m_userName(userName)
{
    try {
        // Lives inside the try block, so it is released before the handler runs and the second
        // attempt below can take the mutex again.
        DbLock lock(m_dbMutex);
        open();
        return;
    } catch (const sqlitexx::sqlite_error& e) {
        if (!isUnusableFile(e)) {
            VOVERI_LOG_ERROR(g_log) << "failed to open snapshot db (" << e.what()
                                    << "); keeping the file";
            m_db.reset();
            throw;
        }
        VOVERI_LOG_WARN(g_log) << "failed to initialize snapshot db (" << e.what()
                               << "); resetting";
    }
    DbLock lock(m_dbMutex);
    // The old connection goes before its files are removed. With the file gone, open() creates a
    // new one and takes the path that makes the schema. An error in this second attempt leaves the
    // constructor, so there is no endless retry.
    m_db.reset();
    removeDatabaseFiles(false);
    open();
}

SQLiteSnapshot::~SQLiteSnapshot()
{
    // There may be no connection: clear() drops it before removing the files, and an error there
    // leaves m_db empty.
    if (!m_db)
        return;
    try {
        m_db->close();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "failed to close snapshot db: " << diagnostic(e);
    }
}

// Has to run before the connection is opened. An empty name, ":memory:" and names starting with
// "file:" are skipped because they are not plain paths of a file to create.
void SQLiteSnapshot::makeFilesPrivate()
{
    // Every synced path, hash and the server address are in here. SQLite
    // gives the log and its index the file's own mode, so a file made 0600
    // before SQLite opens it keeps all three from other local users.
    if (m_dbPath.empty() || m_dbPath == ":memory:" || m_dbPath.compare(0, 5, "file:") == 0)
        return;
    CreatePrivateFile(m_dbPath);
    // These may be left from an earlier run with a wider mode, and SQLite would go on using them
    // as they are.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        MakePrivate(m_dbPath + suffix);
}

// The side files go first, so being stopped halfway leaves no old log beside a main file made
// later. With folderToo false a failed removal is not reported here: the open() that follows meets
// the old file and judges it again. With folderToo true it throws, since clear() must not pretend
// to have emptied anything.
void SQLiteSnapshot::removeDatabaseFiles(bool folderToo)
{
    // The write-ahead log and its index belong to the file: a stale log would
    // be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        removePath(m_dbPath + suffix, false);
    if (!removePath(m_dbPath, folderToo) && folderToo)
        throw UnableToClearSnapshot();
}

// Needs the mutex held and prepareMetaStatements() done. A missing key and a stored NULL both give
// the default.
template <class T>
T SQLiteSnapshot::getValue_NoLock(const std::string& key, const T& defaultValue)
{
    Use get(m_getValue);
    get->bind(key);
    if (!get->step() || isNull(*get, 0))
        return defaultValue;
    return get->column<T>(0);
}

// The key is the primary key of meta, so a second write replaces the first. The value column has
// no declared type, so an int and a text keep the type they were bound with.
template <class T>
void SQLiteSnapshot::setValue_NoLock(const std::string& key, const T& value)
{
    Use set(m_setValue);
    set->bind(key).bind(value);
    set.run();
}

// The template bodies are visible in this source file alone, so other files can link only against
// the types instantiated here. A new value type needs its own lines.
template std::string SQLiteSnapshot::getValue_NoLock<std::string>(const std::string&,
                                                                  const std::string&);
template int SQLiteSnapshot::getValue_NoLock<int>(const std::string&, const int&);
template void SQLiteSnapshot::setValue_NoLock<std::string>(const std::string&, const std::string&);
template void SQLiteSnapshot::setValue_NoLock<int>(const std::string&, const int&);

// Needs the files and directories tables with a path column, so open() calls it after
// hasExpectedTables().
bool SQLiteSnapshot::hasInvalidPaths()
{
    // Every stored path is the item's place below the sync folder: "/" and
    // names, no empty, "." or ".." name (only a folder row may be the root).
    // Another path would be turned into a local path outside the sync folder,
    // or refused when a row is read, so such a file is no usable snapshot.
    static const char* const kBad =
        "path IS NULL OR substr(path, 1, 1) <> '/' OR instr(path || '/', '//') > 0 "
        "OR instr(path || '/', '/./') > 0 OR instr(path || '/', '/../') > 0";
    // The "/" appended in the tests makes them see the last name as well: "/a/.." becomes "/a/../"
    // and matches, while "/a..b" becomes "/a..b/" and does not. A trailing slash is caught too, as
    // "/a/" becomes "/a//". The root "/" would become "//", which is why the folder query exempts
    // it.
    for (const std::string query :
         {std::string("SELECT 1 FROM files WHERE path = '/' OR ") + kBad + " LIMIT 1",
          std::string("SELECT 1 FROM directories WHERE path <> '/' AND (") + kBad + ") LIMIT 1"}) {
        // One bad row is enough to reject the file, hence LIMIT 1 and a single step.
        sqlitexx::statement bad = m_db->prepare(query);
        if (bad.step())
            return true;
    }
    return false;
}

// Builds the connection from nothing, with the mutex held by the caller. It throws
// UnusableSnapshotError when the contents are wrong; the constructor answers that by replacing the
// file, while clear(), which has just removed it, lets the error pass. A statement member added to
// the class has to join the list below as well as prepareStatements().
void SQLiteSnapshot::open()
{
    m_countsAtChanges = -1;  // a new connection counts its changes afresh
    // Statements of an earlier connection must never be used on the new one.
    for (sqlitexx::statement* s :
         {&m_getValue, &m_setValue, &m_getFile, &m_getFileWithSignature, &m_getFileByUuid,
          &m_insertFile, &m_updateFile, &m_updateSignature, &m_deleteFile, &m_deleteFilesBelow,
          &m_deleteDirectoriesBelow, &m_deleteAllFiles, &m_getDirectory, &m_getDirectoryByUuid,
          &m_insertDirectory, &m_deleteDirectory, &m_deleteAllDirectories, &m_getDirectoryFiles,
          &m_getDirectoriesBelow, &m_updateDirectory, &m_updateFilePath, &m_getDirectoryById,
          &m_getDirectoryInfo, &m_moveFile, &m_countFiles, &m_countDirectories})
        *s = sqlitexx::statement();
    m_db.reset();
    makeFilesPrivate();
    m_db.reset(new sqlitexx::db());
    m_db->open(m_dbPath, kOpenFlags);

    try {
        m_db->checkIntegrity();
    } catch (const sqlitexx::sqlite_error& e) {
        if (e.code() == 0)  // the check ran and found damage
            throw UnusableSnapshotError(e.what());
        // Errors with a real code go up unchanged, so isUnusableFile can still tell SQLITE_NOTADB,
        // which leads to a new file, from SQLITE_BUSY, which keeps the old one.
        throw;
    }
    // Comes after the integrity check, so a damaged file is rejected before its mode is changed.
    // From here on SQLite keeps the -wal and -shm files beside the database that makeFilesPrivate
    // and removeDatabaseFiles deal with.
    m_db->exec("PRAGMA journal_mode=WAL;");
    m_db->setSynchronous(1);  // NORMAL: durable at checkpoints, never corrupt

    if (m_db->tableExists("meta")) {
        prepareMetaStatements();
        if (!m_userName.empty()) {
            std::string owner = getValue_NoLock<std::string>("username", std::string());
            // A file that records no owner is accepted, and so is every file when this object was
            // given no user name.
            if (!owner.empty() && owner != m_userName)
                throw UnusableSnapshotError("Snapshot doesn't belong to this user.");
        }
        // A missing version reads as 0. The version is compared before the tables, because
        // hasExpectedTables knows only the columns of the present schema.
        if (getValue_NoLock<int>("schema_version", 0) != kSchemaVersion)
            throw UnusableSnapshotError("Unsupported schema version.");
        if (!hasExpectedTables())
            throw UnusableSnapshotError("Snapshot tables do not have the expected columns.");
        if (hasInvalidPaths())
            throw UnusableSnapshotError("Snapshot has rows with invalid paths.");
        // Comes last because preparing a statement fails when a table or column it names does not
        // exist.
        prepareStatements();
        return;
    }

    // No meta table: a new file, or one that some other program (or a creation
    // cut short) left with tables of its own, which the schema cannot join.
    sqlitexx::statement tables = m_db->prepare("SELECT COUNT(*) FROM sqlite_master");
    // sqlite_master has a row for each table and index, so a count of 0 means a file that is still
    // empty.
    if (tables.step() && tables.column<int>(0) != 0)
        throw UnusableSnapshotError("Snapshot has tables but no meta table.");
    // Assigning an empty statement ends the read on sqlite_master before createSchema() changes
    // it.
    tables = sqlitexx::statement();
    createSchema();
    prepareMetaStatements();
    prepareStatements();
    // Written after the tables and indexes exist. If creation is cut short earlier, the next start
    // finds either tables without meta or a meta table without a version, and the file is replaced
    // instead of being used half made.
    setValue_NoLock<int>("schema_version", kSchemaVersion);
    if (!m_userName.empty())
        setValue_NoLock<std::string>("username", m_userName);
}

// The column names of each table, in order.
static std::map<std::string, std::vector<std::string> > tableColumns(sqlitexx::db& db)
{
    std::map<std::string, std::vector<std::string> > columns;
    std::vector<std::string> tables;
    // Leaves out SQLite's own tables, such as sqlite_sequence, which it adds for AUTOINCREMENT.
    sqlitexx::statement list =
        db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (list.step())
        tables.push_back(list.column<std::string>(0));
    list = sqlitexx::statement();
    for (const std::string& table : tables) {
        sqlitexx::statement info = db.prepare("PRAGMA table_info(\"" + table + "\")");
        // Column 1 of a table_info row is the column's name; the rows come in the order of the
        // columns.
        while (info.step())
            columns[table].push_back(info.column<std::string>(1));
    }
    return columns;
}

bool SQLiteSnapshot::hasExpectedTables()
{
    // A file that says it has this schema version but whose tables lack
    // columns would fail every statement, on every start: compare its tables
    // with the schema made afresh in memory.
    sqlitexx::db expected;
    expected.open(":memory:", kOpenFlags);
    for (const char* sql : kSchema)
        expected.exec(sql);
    std::map<std::string, std::vector<std::string> > want = tableColumns(expected);
    std::map<std::string, std::vector<std::string> > have = tableColumns(*m_db);
    for (const auto& table : want) {
        std::map<std::string, std::vector<std::string> >::const_iterator it = have.find(table.first);
        // The comparison goes one way: further tables in the file do no harm and are not looked
        // at. The order of columns counts, since getSyncFolders() reads "select *" by position.
        if (it == have.end() || it->second != table.second) {
            VOVERI_LOG_WARN(g_log) << "snapshot table " << table.first << " is missing or has other columns";
            return false;
        }
    }
    return true;
}

void SQLiteSnapshot::createSchema()
{
    for (const char* sql : kSchema)
        m_db->exec(sql);
}

// Kept apart from prepareStatements() because open() has to read the owner and the version before
// it knows whether the other tables fit.
void SQLiteSnapshot::prepareMetaStatements()
{
    m_getValue = m_db->prepare("SELECT value FROM meta WHERE key = ?");
    m_setValue = m_db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
}

void SQLiteSnapshot::prepareStatements()
{
    sqlitexx::db& db = *m_db;
    // This query, the one with the signature and the one by uuid list the same first ten columns,
    // which readFileRow() reads by number. A change in one has to be made in all three and there.
    m_getFile = db.prepare(
        "SELECT path, size, mtime, stime, uuid, hash, patchcount, format, url, link_buffer FROM "
        "files WHERE key = ?");
    // The signature is column 10, after the shared ones, and has a query of its own so that
    // ordinary lookups do not load the blob.
    m_getFileWithSignature = db.prepare(
        "SELECT path, size, mtime, stime, uuid, hash, patchcount, format, url, link_buffer, "
        "signature FROM files WHERE key = ?");
    m_getFileByUuid = db.prepare(
        "SELECT path, size, mtime, stime, uuid, hash, patchcount, format, url, link_buffer FROM "
        "files WHERE uuid = ?");
    m_insertFile = db.prepare(
        "INSERT OR REPLACE INTO files (path, key, directory_id, size, mtime, stime, uuid, "
        "signature, hash, patchcount, format, url, link_buffer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?)");
    // Leaves signature and link_buffer as they are. saveFileInfo() writes a new signature with a
    // statement of its own.
    m_updateFile = db.prepare(
        "UPDATE files SET path = ?, directory_id = ?, size = ?, mtime = ?, stime = ?, uuid = ?, "
        "hash = ?, patchcount = ?, format = ?, url = ? WHERE key = ?");
    m_updateSignature = db.prepare("UPDATE files SET SIGNATURE = ? WHERE key = ?");
    m_deleteFile = db.prepare("DELETE FROM files WHERE key = ?");
    // The two bounds come from setBoundsForChildrenByKey(). Both are exclusive, so the folder's
    // own row is not touched.
    m_deleteFilesBelow = db.prepare("DELETE FROM files WHERE key > ? AND key < ?");
    m_deleteDirectoriesBelow = db.prepare("DELETE FROM directories WHERE key > ? AND key < ?");
    m_deleteAllFiles = db.prepare("DELETE FROM files");
    m_getDirectory =
        db.prepare("SELECT id, path, uuid, parent_id, url, link_buffer FROM directories WHERE key = ?");
    m_getDirectoryByUuid = db.prepare("SELECT id, path, key FROM directories WHERE uuid = ?");
    m_insertDirectory = db.prepare(
        "INSERT OR REPLACE INTO directories (parent_id, path, key, uuid, url, link_buffer) VALUES "
        "(?, ?, ?, ?, ?, ?)");
    m_deleteDirectory = db.prepare("DELETE FROM directories WHERE key = ?");
    m_deleteAllDirectories = db.prepare("DELETE FROM directories");
    // Joins on directory_id, so it finds the files directly in the folder and none from its
    // subfolders.
    m_getDirectoryFiles = db.prepare(
        "SELECT f.path, f.size, f.mtime, f.stime, f.uuid FROM directories d JOIN files f ON "
        "f.directory_id = d.id WHERE d.key = ?");
    // Ordered by key, not by the stored path: keys share one case, so every
    // folder comes after the folders that contain it even when the stored
    // paths of a parent and its child differ in letter case.
    m_getDirectoriesBelow = db.prepare(
        "SELECT path, parent_id, id FROM directories WHERE key > ? AND key < ? ORDER BY key");
    // The id stays the same, so the parent_id and directory_id values that point at this folder
    // remain right after a move.
    m_updateDirectory = db.prepare("UPDATE directories set parent_id = ?, path = ?, key = ? WHERE id = ?");
    m_updateFilePath = db.prepare("UPDATE files SET path = ?, key = ? WHERE key = ?");
    m_getDirectoryById = db.prepare("SELECT path, key, uuid, parent_id FROM directories WHERE id = ?");
    m_getDirectoryInfo = db.prepare("SELECT uuid, url, link_buffer FROM directories WHERE key = ?");
    m_moveFile = db.prepare(
        "UPDATE files SET path = ?, key = ?, directory_id = ?, url = ? WHERE uuid = ?");
    m_countFiles = db.prepare("SELECT COUNT(*) FROM files");
    m_countDirectories = db.prepare("SELECT COUNT(*) FROM directories");
}

// Empties the three tables but keeps meta, so the version and the owner stay valid for the emptied
// file. If that fails, the file itself is deleted and made anew.
void SQLiteSnapshot::clear()
{
    VOVERI_LOG_INFO(g_log) << "SQLiteSnapshot::clear()";
    DbLock lock(m_dbMutex);
    try {
        // Throwing here leads to the handler below, so a snapshot without a connection gets a new
        // file too.
        if (!m_db)
            throw sqlitexx::sqlite_error("Snapshot is not open.");
        Savepoint savepoint(*m_db);
        Use(m_deleteAllFiles).run();
        Use(m_deleteAllDirectories).run();
        m_db->exec("delete from sync_folders;");
        savepoint.release();
        return;
    } catch (const sqlitexx::general_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Failed to clear snapshot; deleting: " << e.what();
    }
    // The savepoint was already rolled back when the handler was entered, so nothing refers to the
    // connection any more. The remaining steps are outside the try block, and their errors reach
    // the caller.
    m_db.reset();
    removeDatabaseFiles(true);
    open();
}

// ---------------------------------------------------------------------------
// Conventions

void SQLiteSnapshot::setRootPath(const std::string& root) { m_rootPath = root; }

std::string SQLiteSnapshot::relativePath(const std::string& path) const
{
    return PathHelp::relativePath(path, m_rootPath);
}

// Rows are keyed by the place below the root, so the root has to be taken off first: a key made
// from the full local path would match no row.
std::string SQLiteSnapshot::keyForPath(const std::string& path) const
{
    return PathHelp::lookupKey(relativePath(path));
}

// Takes a path that is already relative. Returns -1 when the folder has no row, which cannot be
// mistaken for an id because AUTOINCREMENT starts at 1. In that case *uuid is left unchanged.
int SQLiteSnapshot::getDirectoryID(const std::string& relativePath, std::string* uuid)
{
    const std::string key = PathHelp::lookupKey(relativePath);
    VOVERI_LOG_TRACE(g_log) << "getDirectoryID" << ": " << relativePath << "Looking for key "
                            << key;
    Use get(m_getDirectory);
    get->bind(key);
    if (!get->step())
        return -1;
    int id = get->column<int>(0);
    VOVERI_LOG_TRACE(g_log) << "Found id=" << id;
    if (uuid) {
        *uuid = get->column<std::string>(2);
        VOVERI_LOG_TRACE(g_log) << "uuid=" << *uuid;
    }
    return id;
}

// ---------------------------------------------------------------------------
// File rows

void SQLiteSnapshot::setFileInfo(const std::string& path, FileInfo* info, bool replace)
{
    const std::string relative = relativePath(path);
    const std::string key = PathHelp::lookupKey(relative);
    DbLock lock(m_dbMutex);
    // A null info or a size of -1 says that the file is gone, so its row is deleted. A size of 0
    // is a real, empty file and is saved.
    if (info && info->size != -1)
        saveFileInfo(relative, key, *info, replace);
    else
        deleteFileInfo(key);
}

// Deleting a key that has no row changes nothing and is no error.
void SQLiteSnapshot::deleteFileInfo(const std::string& key)
{
    Use del(m_deleteFile);
    del->bind(key);
    del.run();
}

// Unless `replace` is set, tries an update first and inserts only when no row has the key. The
// update keeps the row's id, its link buffer and, when info brings no signature, the stored
// signature; the insert writes the whole row from info.
void SQLiteSnapshot::saveFileInfo(const std::string& relativePath, const std::string& key,
                                  FileInfo& info, bool replace)
{
    const std::string signature = info.signature ? info.signature->serialize() : std::string();
    Savepoint savepoint(*m_db);
    const int folderId = getDirectoryID(PathHelp::parentPath(relativePath), nullptr);
    if (folderId == -1)
        throwParentMissing();

    if (!replace) {
        bool updated = false;
        {
            // The bind order follows the ? marks of m_updateFile, with the key last. A uuid that
            // another row already holds breaks the unique index in this update, whereas the insert
            // further down replaces that row.
            Use update(m_updateFile);
            update->bind(relativePath).bind(folderId);
            update->bind(static_cast<long long>(info.size))
                .bind(static_cast<long long>(info.mtime))
                .bind(static_cast<long long>(info.stime));
            update->bind(info.uuid);
            bindBlobOrNull(*update, info.hash);
            update->bind(info.patchcount).bind(info.format).bind(info.url).bind(key);
            update.run();
            // Has to be read before another writing statement runs. SQLite counts the rows the
            // WHERE clause matched, so an update that writes the same values again still gives 1
            // and no insert follows.
            updated = m_db->changes() > 0;
        }
        if (updated) {
            // An empty signature means that none was given, so the stored one stays.
            if (!signature.empty()) {
                Use sign(m_updateSignature);
                sign->bindBlob(signature).bind(key);
                sign.run();
            }
            savepoint.release();
            return;
        }
    }

    // Replaces any row with the same key or the same uuid; file rows have no
    // rows below them, so nothing is left pointing at the replaced row.
    Use insert(m_insertFile);
    insert->bind(relativePath).bind(key).bind(folderId);
    insert->bind(static_cast<long long>(info.size))
        .bind(static_cast<long long>(info.mtime))
        .bind(static_cast<long long>(info.stime));
    insert->bind(info.uuid);
    bindBlobOrNull(*insert, signature);
    bindBlobOrNull(*insert, info.hash);
    insert->bind(info.patchcount).bind(info.format).bind(info.url);
    bindTextOrNull(*insert, info.linkBuffer);
    insert.run();
    savepoint.release();
}

// A null file stands for one that no longer exists remotely: size -1 makes setFileInfo() delete
// the row. Otherwise the row is replaced as a whole, and because no signature is filled in here,
// it has none until setSignature() stores one.
void SQLiteSnapshot::setRemoteFileInfo(const std::string& path, const boost::shared_ptr<File>& file)
{
    FileInfo info;
    if (!file) {
        info.size = -1;
    } else {
        info.uuid = file->getId();
        info.mtime = file->getMtime();
        info.size = static_cast<int64_t>(file->getSize());
        // The step through uint32_t keeps the low 32 bits as an unsigned number: a version of -1
        // would be stored as 4294967295.
        info.stime = static_cast<int64_t>(static_cast<uint32_t>(file->getVersion()));
        info.hash = file->getHash();
        info.url = file->getUri().toString();
        info.linkBuffer = CreateLinkBuffer(path);
    }
    setFileInfo(path, &info, true);
}

// A null signature clears the stored one. A path without a row is passed over silently, as the
// update then matches nothing.
void SQLiteSnapshot::setSignature(const std::string& path,
                                  const boost::shared_ptr<Signature>& signature)
{
    const std::string key = keyForPath(path);
    const std::string blob = signature ? signature->serialize() : std::string();
    DbLock lock(m_dbMutex);
    Use sign(m_updateSignature);
    bindBlobOrNull(*sign, blob);
    sign->bind(key);
    sign.run();
}

// Reads by column number, in the order of the file queries in prepareStatements(). The row must
// have been stepped to and not yet reset. NULL in hash, patchcount or format leaves the default of
// a new FileInfo.
boost::shared_ptr<Snapshot::FileInfo> SQLiteSnapshot::readFileRow(sqlitexx::statement& row,
                                                                  bool withSignature)
{
    boost::shared_ptr<FileInfo> info(new FileInfo);
    info->size = row.column<long long>(1);
    info->mtime = row.column<long long>(2);
    info->stime = row.column<long long>(3);
    info->uuid = row.column<std::string>(4);
    if (!isNull(row, 5))
        info->hash = row.blobColumn(5);
    if (!isNull(row, 6))
        info->patchcount = row.column<int>(6);
    if (!isNull(row, 7))
        info->format = row.column<int>(7);
    info->url = row.column<std::string>(8);
    info->linkBuffer = textOrEmpty(row, 9);
    // Column 10 exists only in m_getFileWithSignature, so withSignature must be false for rows of
    // the other two queries.
    if (withSignature && !isNull(row, 10))
        info->signature = FixedBlockSignature::fromString(row.blobColumn(10));
    return info;
}

boost::shared_ptr<Snapshot::FileInfo> SQLiteSnapshot::getFileInfo(const std::string& path,
                                                                  bool withSignature)
{
    const std::string key = keyForPath(path);
    DbLock lock(m_dbMutex);
    // The flag picks the statement here and is passed on to readFileRow() below; the two have to
    // agree, or a column would be read that the query does not have.
    Use get(withSignature ? m_getFileWithSignature : m_getFile);
    get->bind(key);
    if (!get->step())
        return boost::shared_ptr<FileInfo>();
    return readFileRow(*get, withSignature);
}

boost::shared_ptr<Snapshot::FileInfo> SQLiteSnapshot::getFileInfoByUuid(const std::string& uuid,
                                                                        std::string& localPath)
{
    // Cleared first, so a uuid that is not found leaves an empty path and not the caller's old
    // value.
    localPath.clear();
    DbLock lock(m_dbMutex);
    Use get(m_getFileByUuid);
    get->bind(uuid);
    if (!get->step())
        return boost::shared_ptr<FileInfo>();
    boost::shared_ptr<FileInfo> info = readFileRow(*get, false);
    // Still reads from the current row: `get` resets the statement only when the method ends.
    localPath = PathHelp::localPath(get->column<std::string>(0), m_rootPath);
    return info;
}

// False means that the new parent folder has no row. An unknown uuid matches nothing and still
// gives true, so the result does not tell whether a row was moved. Size, times, hash and signature
// stay as stored.
bool SQLiteSnapshot::moveFile(const std::string& uuid, const std::string& newPath,
                              const std::string& url)
{
    const std::string relative = relativePath(newPath);
    const std::string key = PathHelp::lookupKey(relative);
    DbLock lock(m_dbMutex);
    const int folderId = getDirectoryID(PathHelp::parentPath(relative), nullptr);
    if (folderId == -1)
        return false;
    Use move(m_moveFile);
    move->bind(relative).bind(key).bind(folderId).bind(url).bind(uuid);
    move.run();
    return true;
}

// Calls fn once for each file and then for each folder, the root's row included if there is one.
// The mutex is held all the time, so fn must not call a method of this object that locks. Folders
// are reported with 0 for both time and size.
void SQLiteSnapshot::forEachItem(const ItemVisitor& fn)
{
    DbLock lock(m_dbMutex);
    {
        sqlitexx::statement files = m_db->prepare("SELECT path, uuid, mtime, size FROM files");
        while (files.step())
            fn(PathHelp::removeTrailingSlash(
                   PathHelp::localPath(files.column<std::string>(0), m_rootPath)),
               files.column<std::string>(1), false, static_cast<long>(files.column<long long>(2)),
               files.column<long long>(3));
    }
    sqlitexx::statement folders = m_db->prepare("SELECT path, uuid FROM directories");
    while (folders.step())
        fn(PathHelp::removeTrailingSlash(
               PathHelp::localPath(folders.column<std::string>(0), m_rootPath)),
           folders.column<std::string>(1), true, 0, 0);
}

bool SQLiteSnapshot::getCounts(int& files, int& folders)
{
    DbLock lock(m_dbMutex);
    // The running total of rows changed through this connection serves as a version number for the
    // cached counts; -1 stands for no connection.
    const long long changes = m_db ? static_cast<long long>(sqlite3_total_changes64(m_db->handle())) : -1;
    // If the counts were taken at total 40 and the total is still 40, nothing was written and the
    // cached numbers hold. A mere update raises the total as well and costs a recount, but cannot
    // give wrong numbers. The test for >= 0 keeps the -1 set by open() from ever matching.
    if (changes >= 0 && changes == m_countsAtChanges) {
        files = m_countedFiles;
        folders = m_countedFolders;
        return true;
    }
    {
        Use count(m_countFiles);
        files = count->step() ? count->column<int>(0) : -1;
    }
    if (files == -1)
        return false;
    Use count(m_countDirectories);
    if (!count->step())
        return false;
    folders = count->column<int>(0);
    // Stored only after both counts have succeeded, so the cache never mixes a new number with an
    // old one. The mutex keeps writes out between reading the total and counting.
    m_countedFiles = files;
    m_countedFolders = folders;
    m_countsAtChanges = changes;
    return true;
}

// ---------------------------------------------------------------------------
// Folder rows and subtrees

void SQLiteSnapshot::setBoundsForChildrenByPath(sqlitexx::statement& stmt, const std::string& path)
{
    VOVERI_LOG_DEBUG(g_log) << "setBoundsForChildrenByPath" << ": " << path;
    // An empty path means the whole tree. "/" is below ":" in ASCII, so keys such as "/a" lie
    // between the two, while the root's own key "/" equals the lower bound and is left out.
    if (path.empty()) {
        stmt.bind(std::string("/")).bind(std::string(":"));
        return;
    }
    setBoundsForChildrenByKey(stmt, keyForPath(path));
}

void SQLiteSnapshot::setBoundsForChildrenByKey(sqlitexx::statement& stmt, const std::string& key)
{
    // Keys use "/" as separator and "0" is the character after "/": the rows
    // below K are exactly those with K + "/" < key < K + "0". Below the sync
    // folder (K empty) the bound would be "0", which the key column's numeric
    // affinity turns into the number 0, below every text: ":" bounds the same
    // keys (all of them begin with "/") and stays text.
    const std::string lower = PathHelp::addTrailingSlash(key);
    // For key "/a" the bounds are "/a/" and "/a0". "/a/b" lies between them; "/a" and "/a-b" sort
    // before the lower bound and "/ab" after the upper one, so siblings with a similar name are
    // not caught.
    const std::string stem = PathHelp::removeTrailingSlash(key);
    const std::string upper = stem.empty() ? std::string(":") : stem + "0";
    VOVERI_LOG_DEBUG(g_log) << "Begin: [" << lower << "] End: [" << upper << "]";
    stmt.bind(lower).bind(upper);
}

// Adds a folder row and returns its id. INSERT OR REPLACE would give a row already at this key a
// new id and leave its children pointing at the old one, so setDirectoryInfo() comes here only
// when the key has no row. If something throws, the savepoint also brings back the rows removed on
// the way.
int SQLiteSnapshot::saveDirectoryInfo(const std::string& relativePath, const std::string& uuid,
                                      const std::string& url, const std::string& linkBuffer)
{
    VOVERI_LOG_DEBUG(g_log) << "saveDirectoryInfo" << ": " << relativePath << " (" << uuid << ")";
    const std::string key = PathHelp::lookupKey(relativePath);
    Savepoint savepoint(*m_db);

    // The insert replaces a row with the same uuid at another key. Its rows
    // would then point at a parent that no longer exists, so they go first.
    // They are dropped rather than moved: a row claims that the item exists
    // locally and is in step, which nobody has checked at the new place.
    std::string oldKey;
    {
        // The block ends the read before the deletes below start.
        Use get(m_getDirectoryByUuid);
        get->bind(uuid);
        if (get->step())
            oldKey = get->column<std::string>(2);
    }
    // When the old key equals the new one, the folder has not moved and the rows below it stay.
    if (!oldKey.empty() && oldKey != key) {
        VOVERI_LOG_WARN(g_log) << "Folder {" << uuid << "} recorded at " << oldKey
                               << " is now at " << key << "; forgetting the rows below "
                               << oldKey;
        {
            Use del(m_deleteFilesBelow);
            setBoundsForChildrenByKey(*del, oldKey);
            del.run();
        }
        {
            Use del(m_deleteDirectoriesBelow);
            setBoundsForChildrenByKey(*del, oldKey);
            del.run();
        }
        Use del(m_deleteDirectory);
        del->bind(oldKey);
        del.run();
    }

    // Looked up after the deletes, because they may have removed the new parent. Saving the uuid
    // of "/a" at "/a/b" first drops "/a", then finds no parent and throws, which puts "/a" back.
    int parentId = -1;
    if (key != "/") {
        parentId = getDirectoryID(PathHelp::removeTrailingSlash(PathHelp::parentPath(relativePath)),
                                  nullptr);
        if (parentId == -1)
            throwParentMissing();
    }
    {
        Use insert(m_insertDirectory);
        // The root has no parent, so its parent_id is NULL, and its path is always written as "/".
        // This NULL is where the climb in findSyncFolderUuid() ends.
        if (key == "/")
            insert->bindNull().bind(std::string("/"));
        else
            insert->bind(parentId).bind(relativePath);
        insert->bind(key).bind(uuid).bind(url);
        bindTextOrNull(*insert, linkBuffer);
        insert.run();
    }
    int id = -1;
    {
        Use get(m_getDirectory);
        get->bind(key);
        if (!get->step())
            throw sqlitexx::sqlite_error("Folder row missing right after its insert.");
        id = get->column<int>(0);
    }
    savepoint.release();
    VOVERI_LOG_DEBUG(g_log) << "Directory entry created with id: " << id;
    return id;
}

// Creates the row or changes the existing one. The parent must have a row already, unless the
// folder is the root.
void SQLiteSnapshot::setDirectoryInfo(const std::string& path, const std::string& uuid,
                                      const std::string& url, const std::string& linkBuffer)
{
    const std::string relative = relativePath(path);
    DbLock lock(m_dbMutex);
    const int id = getDirectoryID(relative, nullptr);
    if (id == -1) {
        saveDirectoryInfo(relative, uuid, url, linkBuffer);
        return;
    }
    // Changes the row in place instead of replacing it, so its id survives and the files and
    // folders below stay attached. Path and key are left as they are.
    sqlitexx::statement update =
        m_db->prepare("UPDATE directories SET uuid = ?, url = ?, link_buffer = ? WHERE id = ?");
    update.bind(uuid).bind(url).bind(linkBuffer).bind(id);
    while (update.step()) {
    }
}

// False stands both for a folder without a row and for a database error, which is only logged at
// debug level. When no row is found, the three output arguments keep their values.
bool SQLiteSnapshot::getDirectoryInfo(const std::string& path, std::string& uuid, std::string& url,
                                      std::string& linkBuffer)
{
    const std::string key = keyForPath(path);
    DbLock lock(m_dbMutex);
    try {
        // Asked for every file an upload completes: the statement prepared
        // with the others serves, once there are tables to prepare it on.
        if (!m_getDirectoryInfo)
            m_getDirectoryInfo = m_db->prepare("SELECT uuid, url, link_buffer FROM directories WHERE key = ?");
        Use get(m_getDirectoryInfo);
        get->bind(key);
        if (!get->step())
            return false;
        // NULL in one of the columns comes back as an empty text.
        uuid = textOrEmpty(*get, 0);
        url = textOrEmpty(*get, 1);
        linkBuffer = textOrEmpty(*get, 2);
        return true;
    } catch (const sqlitexx::general_error& e) {
        VOVERI_LOG_DEBUG(g_log) << "Caught exception while executing statement!" << diagnostic(e);
        return false;
    }
}

// An empty result means that no folder row has this uuid.
std::string SQLiteSnapshot::getDirectoryPathByUuid(const std::string& uuid)
{
    DbLock lock(m_dbMutex);
    Use get(m_getDirectoryByUuid);
    get->bind(uuid);
    if (!get->step())
        return std::string();
    return PathHelp::localPath(get->column<std::string>(1), m_rootPath);
}

// Removes the folder's own row and nothing below it. removeDirectoryTree() is the call for a
// folder with contents.
void SQLiteSnapshot::removeDirectoryInfo(const std::string& path)
{
    const std::string key = keyForPath(path);
    DbLock lock(m_dbMutex);
    Use del(m_deleteDirectory);
    del->bind(key);
    del.run();
}

// Deletes files and folders at every depth below `path`, and the folder's row as well when
// includeSelf is set; without it the folder stays known but empty.
bool SQLiteSnapshot::removeDirectoryTree(const std::string& path, bool includeSelf)
{
    const std::string key = keyForPath(path);
    DbLock lock(m_dbMutex);
    try {
        Savepoint savepoint(*m_db);
        {
            Use del(m_deleteFilesBelow);
            setBoundsForChildrenByKey(*del, key);
            del.run();
        }
        {
            Use del(m_deleteDirectoriesBelow);
            setBoundsForChildrenByKey(*del, key);
            del.run();
        }
        if (includeSelf) {
            Use del(m_deleteDirectory);
            del->bind(key);
            del.run();
        }
        savepoint.release();
        return true;
    } catch (const sqlitexx::sqlite_error& e) {
        // The savepoint has been rolled back by the time this runs, so false means that no row was
        // removed.
        VOVERI_LOG_ERROR(g_log) << "Failed to remove folder tree " << path << ": " << e.what();
        return false;
    }
}

// Takes no lock, because moveDirectory() calls it with the mutex already held. The result holds
// local paths of the files directly in the folder, and is empty for a folder without a row.
std::vector<std::string> SQLiteSnapshot::getDirectoryFilePaths(const std::string& path)
{
    const std::string key = keyForPath(path);
    VOVERI_LOG_TRACE(g_log) << "looking for immediate files in " << key;
    std::vector<std::string> files;
    Use get(m_getDirectoryFiles);
    get->bind(key);
    while (get->step()) {
        files.push_back(PathHelp::localPath(get->column<std::string>(0), m_rootPath));
        VOVERI_LOG_TRACE(g_log) << "Found " << files.back();
    }
    return files;
}

// Derives the key from the path in the same statement, so the two cannot drift apart. A parentId
// of -1 is stored as NULL.
void SQLiteSnapshot::updateDirectory(int id, int parentId, const std::string& relativePath)
{
    Use update(m_updateDirectory);
    if (parentId == -1)
        update->bindNull();
    else
        update->bind(parentId);
    update->bind(relativePath).bind(PathHelp::lookupKey(relativePath)).bind(id);
    update.run();
}

// `files` are the local paths at the old place, from which the old keys are worked out. A file
// recorded as "/a/f.txt" whose folder is now "/b" gets the path "/b/f.txt" and the matching key.
// directory_id is not written, since the folder kept its id.
void SQLiteSnapshot::moveDirectoryFiles(const std::vector<std::string>& files,
                                        const std::string& newFolderRelativePath)
{
    for (const std::string& file : files) {
        VOVERI_LOG_TRACE(g_log) << "Updating " << file;
        const std::string oldKey = keyForPath(file);
        const std::string relative = PathHelp::addTrailingSlash(newFolderRelativePath) +
                                     PathHelp::lastComponent(file);
        VOVERI_LOG_TRACE(g_log) << "New relative path is " << relative;
        Use update(m_updateFilePath);
        update->bind(relative).bind(PathHelp::lookupKey(relative)).bind(oldKey);
        update.run();
        VOVERI_LOG_TRACE(g_log) << "Updated" << relative;
    }
}

// Gives the stored relative path, or an empty text when the id has no row.
std::string SQLiteSnapshot::getDirectoryPathById(int id)
{
    Use get(m_getDirectoryById);
    get->bind(id);
    if (!get->step())
        return std::string();
    return get->column<std::string>(0);
}

// Rewrites path and key of the folder and of everything below it; ids, uuids and file data stay.
// It works from the top down: each subfolder takes its new path from its parent's row, which has
// been rewritten by then. All of it happens in one savepoint, so a false result leaves the rows as
// they were.
bool SQLiteSnapshot::moveDirectory(const std::string& uuid, const std::string& newPath)
{
    const std::string relative = relativePath(newPath);
    const std::string newKey = PathHelp::lookupKey(relative);
    DbLock lock(m_dbMutex);
    try {
        Savepoint savepoint(*m_db);
        int id = -1;
        std::string oldRelative, oldKey;
        {
            Use get(m_getDirectoryByUuid);
            get->bind(uuid);
            if (!get->step()) {
                VOVERI_LOG_WARN(g_log) << "uuid not found in db snapshot";
                return false;
            }
            id = get->column<int>(0);
            oldRelative = get->column<std::string>(1);
            oldKey = get->column<std::string>(2);
        }
        VOVERI_LOG_TRACE(g_log) << "db id of root subdir is " << id;
        VOVERI_LOG_TRACE(g_log) << "old path of root subdir is " << oldRelative;
        VOVERI_LOG_TRACE(g_log) << "old key of root subdir is " << oldKey;
        // Refuses to move the root, or a folder into itself. With old key "/a", the new key "/a/b"
        // starts with "/a/" and is refused, while "/ab" is allowed. An equal key passes too, so
        // the stored spelling of a path can change while its key stays.
        if (oldKey == "/" || newKey.compare(0, oldKey.size() + 1, oldKey + "/") == 0) {
            VOVERI_LOG_WARN(g_log) << "Cannot move folder " << oldRelative << " to " << relative;
            return false;
        }
        const std::string oldLocal = PathHelp::localPath(oldRelative, m_rootPath);
        const std::string parentRelative = PathHelp::parentPath(relative);
        VOVERI_LOG_TRACE(g_log) << "new parent relative path of root subdir is " << parentRelative;
        const int parentId = getDirectoryID(parentRelative, nullptr);
        if (parentId == -1) {
            VOVERI_LOG_WARN(g_log) << "No folder row for the new parent " << parentRelative;
            return false;
        }

        // Must come before updateDirectory(): the files are looked up through the folder's old
        // key, which no longer finds the row after the update.
        std::vector<std::string> files = getDirectoryFilePaths(oldLocal);
        updateDirectory(id, parentId, relative);
        VOVERI_LOG_TRACE(g_log) << "Updated path of subdir root to " << relative;
        moveDirectoryFiles(files, relative);

        // Collect first, then rewrite: the rows are updated while they are read.
        struct Row {
            std::string path;
            int parentId;
            int id;
        };
        std::vector<Row> below;
        {
            Use get(m_getDirectoriesBelow);
            // The old key still fits here, because so far only the top folder and its direct files
            // have new keys.
            setBoundsForChildrenByKey(*get, oldKey);
            while (get->step())
                below.push_back(Row{get->column<std::string>(0),
                                    isNull(*get, 1) ? -1 : get->column<int>(1),
                                    get->column<int>(2)});
        }
        for (const Row& row : below) {
            VOVERI_LOG_TRACE(g_log) << "Updating subdir: " << row.path;
            // Example for "/a" moved to "/x": the row "/a/b" finds its parent already at "/x" and
            // becomes "/x/b"; then "/a/b/c" finds "/x/b" and becomes "/x/b/c". This relies on the
            // rows coming in key order, parents first.
            const std::string parentPath =
                row.parentId == -1 ? std::string() : getDirectoryPathById(row.parentId);
            VOVERI_LOG_TRACE(g_log) << "new subdir parent path: " << parentPath;
            const std::string newRelative =
                PathHelp::addTrailingSlash(parentPath) + PathHelp::lastComponent(row.path);
            VOVERI_LOG_TRACE(g_log) << "Getting children before update" << row.path;
            // row.path is still the old path, and the files have to be read before the next update
            // changes the key they are found by.
            std::vector<std::string> subFiles =
                getDirectoryFilePaths(PathHelp::localPath(row.path, m_rootPath));
            VOVERI_LOG_TRACE(g_log) << "Updating subdir path to " << newRelative;
            updateDirectory(row.id, row.parentId, newRelative);
            VOVERI_LOG_TRACE(g_log) << "Updating children files" << newRelative;
            moveDirectoryFiles(subFiles, newRelative);
        }
        savepoint.release();
        return true;
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Failed to move folder {" << uuid << "} to " << newPath << ": "
                                << e.what();
        return false;
    }
}

// Lists folders at every depth below `path`, parents before their children, without the folder
// itself. The lock ends with the call, so the list may be out of date when the caller uses it.
std::vector<std::string> SQLiteSnapshot::getSubdirectoryPaths(const std::string& path)
{
    const std::string key = keyForPath(path);
    std::vector<std::string> paths;
    DbLock lock(m_dbMutex);
    Use get(m_getDirectoriesBelow);
    setBoundsForChildrenByKey(*get, key);
    while (get->step())
        paths.push_back(PathHelp::localPath(get->column<std::string>(0), m_rootPath));
    return paths;
}

bool SQLiteSnapshot::updateDirectoryLinkBuffer(const std::string& path)
{
    const std::string key = keyForPath(path);
    // Built before the lock is taken, so other callers do not wait for it.
    const std::string linkBuffer = CreateLinkBuffer(path);
    DbLock lock(m_dbMutex);
    try {
        sqlitexx::statement update =
            m_db->prepare("UPDATE directories SET link_buffer = ? WHERE key = ?");
        update.bind(linkBuffer).bind(key);
        while (update.step()) {
        }
        // True means that the statement ran; a path without a folder row gives true as well.
        return true;
    } catch (const sqlitexx::general_error& e) {
        VOVERI_LOG_DEBUG(g_log) << "Caught exception while update link buffer for directory "
                                << path << " in database!" << diagnostic(e);
        return false;
    }
}

// Holds no lock of its own, as both helpers take the mutex themselves. There is no common
// savepoint either: after a failure the folders done before it keep their new link buffers, and
// the remaining ones are not tried.
bool SQLiteSnapshot::updateLinkBuffers(const std::string& path)
{
    if (!updateDirectoryLinkBuffer(path))
        return false;
    for (const std::string& folder : getSubdirectoryPaths(path))
        if (!updateDirectoryLinkBuffer(folder))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Synchronised folders and uuid lookups

bool SQLiteSnapshot::getSyncFolders(std::vector<SyncFolder>& folders)
{
    DbLock lock(m_dbMutex);
    try {
        // Columns are read by position as uuid, uri and token, an order that hasExpectedTables()
        // checks on opening. Rows are added to what `folders` already holds, and an error halfway
        // leaves the ones read so far in it.
        sqlitexx::statement get = m_db->prepare("select * from sync_folders;");
        while (get.step())
            folders.push_back(SyncFolder(get.column<std::string>(0), get.column<std::string>(1),
                                         textOrEmpty(get, 2)));
        return true;
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while executing statement!\n" << diagnostic(e);
        return false;
    }
}

bool SQLiteSnapshot::saveSyncFolder(const SyncFolder& folder)
{
    DbLock lock(m_dbMutex);
    try {
        // uuid is the primary key, so saving a known folder again replaces its uri and token. An
        // empty token is stored as NULL and comes back empty.
        sqlitexx::statement save =
            m_db->prepare("insert or replace into sync_folders (uuid, uri, token) values (?, ?, ?);");
        save.bind(folder.uuid).bind(folder.uri);
        bindTextOrNull(save, folder.token);
        while (save.step()) {
        }
        return true;
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while executing statement!\n" << diagnostic(e);
        return false;
    }
}

// A database error is logged and not reported to the caller. The file and folder rows of the sync
// folder are not touched.
void SQLiteSnapshot::removeSyncFolder(const std::string& uuid)
{
    DbLock lock(m_dbMutex);
    try {
        sqlitexx::statement del = m_db->prepare("delete from sync_folders where uuid = ?;");
        del.bind(uuid);
        while (del.step()) {
        }
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while executing statement!\n" << diagnostic(e);
    }
}

// Empties only the list of sync folders; the file and folder rows stay, unlike in clear().
bool SQLiteSnapshot::clearSyncFolders()
{
    DbLock lock(m_dbMutex);
    try {
        m_db->exec("delete from sync_folders;");
        return true;
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught exception while executing statement!\n" << diagnostic(e);
        return false;
    }
}

namespace {

/// The one uuid that `sql` answers for `uuid`; empty when there is none or
/// the database fails (logged at `errorLevel`).
std::string lookupUuid(sqlitexx::db& db, const char* sql, const std::string& uuid,
                       Voveri::Log::Level errorLevel)
{
    try {
        sqlitexx::statement get = db.prepare(sql);
        get.bind(uuid);
        // A row with NULL and no row at all both give an empty text, so callers need one test for
        // both.
        return get.step() ? textOrEmpty(get, 0) : std::string();
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_LEVEL(g_log, errorLevel)
            << "Caught exception while executing statement!" << diagnostic(e);
        return std::string();
    }
}

}  // namespace

// Works for folders only. For the root the inner query gives NULL, and id = NULL matches no row,
// so the answer is empty. Takes no lock, since getSyncFolderUuid() already holds it.
std::string SQLiteSnapshot::getParentDirectoryUuid(const std::string& uuid)
{
    return lookupUuid(*m_db,
                      "SELECT uuid FROM directories WHERE id=(SELECT parent_id FROM directories "
                      "WHERE uuid = ?)",
                      uuid, Voveri::Log::DEBUG);
}

// The counterpart for files, which reach their folder through directory_id.
std::string SQLiteSnapshot::getFileDirectoryUuid(const std::string& uuid)
{
    return lookupUuid(*m_db,
                      "SELECT directories.uuid FROM directories JOIN files ON files.directory_id "
                      "= directories.id WHERE files.uuid = ?",
                      uuid, Voveri::Log::ERROR);
}

std::string SQLiteSnapshot::findSyncFolderUuid(const std::string& start)
{
    // Climbs folder by folder; a damaged file whose parent links form a loop
    // ends the climb instead of running forever.
    std::set<std::string> seen;
    std::string uuid = start;
    // insert().second is false for a uuid met before: with A below B and B below A, the climb
    // checks A and B and stops when it comes to A again. The start itself is tested too, so an
    // item directly in a sync folder is answered in the first round.
    while (!uuid.empty() && seen.insert(uuid).second) {
        try {
            sqlitexx::statement get = m_db->prepare("SELECT uuid from sync_folders WHERE uuid = ?");
            get.bind(uuid);
            if (get.step())
                return uuid;
        } catch (const sqlitexx::sqlite_error& e) {
            VOVERI_LOG_ERROR(g_log) << "Caught exception while executing statement!"
                                    << diagnostic(e);
            return std::string();
        }
        // Gives an empty text at the root and after a database error; either one ends the loop.
        uuid = getParentDirectoryUuid(uuid);
    }
    return std::string();
}

std::string SQLiteSnapshot::getSyncFolderUuid(const std::string& itemUuid)
{
    DbLock lock(m_dbMutex);
    // The kind of the item is not known, so it is tried as a folder first and then as a file. The
    // climb starts at the item's parent: for the uuid of a sync folder itself, the answer is a
    // sync folder further up or empty.
    std::string start = getParentDirectoryUuid(itemUuid);
    if (start.empty())
        start = getFileDirectoryUuid(itemUuid);
    return findSyncFolderUuid(start);
}

// Maps the uuid of each direct child to true for a folder and false for a file. An unknown folder
// gives an empty map, and a database error gives what was read up to then, so the result alone
// does not tell these cases from a folder that is empty.
std::map<std::string, bool> SQLiteSnapshot::getChildren(const std::string& folderUuid)
{
    std::map<std::string, bool> children;
    DbLock lock(m_dbMutex);
    VOVERI_LOG_DEBUG(g_log) << "Loading children of directory {" << folderUuid << "}.";
    try {
        sqlitexx::statement get = m_db->prepare("select id from directories where uuid = ?;");
        get.bind(folderUuid);
        if (!get.step()) {
            VOVERI_LOG_DEBUG(g_log) << "Directory {" << folderUuid << "} not found in "
                                    << "snapshot";
            return children;
        }
        // Children refer to their folder by row id and not by uuid, so the id has to be found
        // first.
        const int id = get.column<int>(0);
        sqlitexx::statement files = m_db->prepare("select uuid from files where directory_id = ?;");
        files.bind(id);
        while (files.step())
            children[files.column<std::string>(0)] = false;
        sqlitexx::statement folders =
            m_db->prepare("select uuid from directories where parent_id = ?;");
        folders.bind(id);
        while (folders.step())
            children[folders.column<std::string>(0)] = true;
    } catch (const sqlitexx::sqlite_error& e) {
        VOVERI_LOG_ERROR(g_log) << "Caught execption while executing statement!" << diagnostic(e);
    }
    VOVERI_LOG_DEBUG(g_log) << "Finished loading child objects.";
    return children;
}

}  // namespace Sync
