/*
 * Drives the SQLite snapshot of a sync folder through its calls and checks both what they return
 * and what a second connection finds in the file. The fixture gives a test its own temporary
 * folder, holding the database and, beside it, a real sync folder. Tests open the snapshot, add
 * folder rows from the top down because a row needs its parent's row, then change, move or remove
 * them. The second connection also plants damaged or unusual rows, and it has to be closed
 * whenever the file beneath it is replaced.
 */
#include "daemon/snapshot/sqlite_snapshot.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "daemon/fs/link_buffer.h"
#include "daemon/rest/file.h"
#include "tests/snapshot/log_capture.h"

namespace {

/// The sync folder of the running test (a real folder, for link buffers).
std::string kRoot;
const std::string kLog = "tarvik:sqlite_snapshot";

// Appends without adding a slash, so the argument brings its own. The sync folder is passed to the
// snapshot as plain kRoot but comes back from getDirectoryPathByUuid as p("/"), with the slash.
std::string p(const std::string& relative) { return kRoot + relative; }

class SqliteSnapshot : public ::testing::Test {
public:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the generated name over
        // the X characters.
        char tmpl[] = "/tmp/snapshot_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/state.dat";
        kRoot = m_dir + "/Lumora";
        ASSERT_EQ(0, mkdir(kRoot.c_str(), 0700));
    }
    void TearDown() override
    {
        // The snapshot lets go of its database before the folder that holds it is deleted.
        m_snapshot.reset();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    Sync::SQLiteSnapshot& open(const std::string& user = "alice")
    {
        // Closes the old snapshot first. With the second reset alone, the new object would be
        // constructed while the old one still had the file open, and a reopen would no longer test
        // what a fresh start reads.
        m_snapshot.reset();
        m_snapshot.reset(new Sync::SQLiteSnapshot(m_path, user));
        m_snapshot->setRootPath(kRoot);
        return *m_snapshot;
    }

    /// A second connection to the same file, for looking at what is stored.
    sqlitexx::db& raw()
    {
        // Opened on first use and then kept. The flags do not include creation, so the snapshot
        // must have made the file before a test calls this.
        if (!m_raw)
            m_raw.reset(new sqlitexx::db(m_path, SQLITE_OPEN_READWRITE));
        return *m_raw;
    }
    // Needed before the file is deleted or overwritten: an open connection would go on reading the
    // old file, and the next raw() call would return that connection.
    void closeRaw() { m_raw.reset(); }
    // Reads the first column of the first row and keeps three outcomes apart: no row, a NULL, and
    // a value. An empty string therefore means that empty text is really stored.
    std::string text(const std::string& sql)
    {
        sqlitexx::statement s = raw().prepare(sql);
        if (!s.step())
            return "<no row>";
        return s.columnType(0) == SQLITE_NULL ? "<null>" : s.column<std::string>(0);
    }
    long long number(const std::string& sql)
    {
        sqlitexx::statement s = raw().prepare(sql);
        EXPECT_TRUE(s.step()) << sql;
        return s.column<long long>(0);
    }
    /// Every stored path of a table, sorted.
    std::set<std::string> paths(const std::string& table)
    {
        std::set<std::string> result;
        sqlitexx::statement s = raw().prepare("SELECT path FROM " + table);
        while (s.step())
            result.insert(s.column<std::string>(0));
        return result;
    }
    /// Rows whose parent link points at no folder row.
    long long orphans()
    {
        return number(
            "SELECT (SELECT COUNT(*) FROM files WHERE directory_id NOT IN (SELECT id FROM "
            "directories)) + (SELECT COUNT(*) FROM directories WHERE parent_id IS NOT NULL AND "
            "parent_id NOT IN (SELECT id FROM directories))");
    }

    // An empty relative path stands for the sync folder itself. Parents have to be added before
    // the folders and files below them.
    void folder(const std::string& relative, const std::string& uuid)
    {
        m_snapshot->setDirectoryInfo(relative.empty() ? kRoot : p(relative), uuid,
                                     "https://h/f/" + uuid, "");
    }
    // Leaves the hash, signature, patch count and format at their defaults, which makes it the
    // starting point for tests of what is stored when those are absent.
    static Sync::Snapshot::FileInfo record(const std::string& uuid, int64_t size, int64_t mtime,
                                           int64_t stime, const std::string& linkBuffer = "")
    {
        Sync::Snapshot::FileInfo info;
        info.size = size;
        info.mtime = mtime;
        info.stime = stime;
        info.uuid = uuid;
        info.url = "https://h/file/" + uuid;
        info.linkBuffer = linkBuffer;
        return info;
    }
    void file(const std::string& relative, const std::string& uuid, int64_t mtime = 7)
    {
        // The fixed size of 10 and the default mtime of 7 reappear in expectations further down,
        // such as the "11|10" of the item walk, where the mtime is overridden.
        Sync::Snapshot::FileInfo info = record(uuid, 10, mtime, 2);
        m_snapshot->setFileInfo(p(relative), &info, true);
    }

    // m_userForCase holds the user that a case of the unusable-files test reopens with.
    std::string m_dir, m_path, m_userForCase;
    boost::shared_ptr<Sync::SQLiteSnapshot> m_snapshot;
    boost::shared_ptr<sqlitexx::db> m_raw;
};

TEST_F(SqliteSnapshot, SchemaAndMetaRowsAreExactlyAsStored)
{
    open("alice");
    // Compared as text and in order of creation, so even a changed space or a swapped statement
    // fails. The statements are part of the file format: a change here means that existing files
    // differ from new ones.
    const char* expected[] = {
        "CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, path "
        "STRING, key STRING, uuid STRING, url STRING, link_buffer STRING)",
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path STRING, key STRING, uuid "
        "STRING,directory_id INTEGER, size INTEGER NOT NULL, mtime INTEGER NOT NULL, stime "
        "INTEGER, signature BLOB,hash BLOB,patchcount INTEGER,format INTEGER,url "
        "STRING,link_buffer STRING)",
        "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value)",
        "CREATE UNIQUE INDEX directories_key_idx ON directories (key)",
        "CREATE UNIQUE INDEX files_key_idx ON files (key)",
        "CREATE UNIQUE INDEX files_uuid_idx ON files (uuid)",
        "CREATE INDEX files_directory_id_idx ON files (directory_id)",
        "CREATE INDEX directory_parent_id_idx ON directories (parent_id)",
        "CREATE UNIQUE INDEX directories_uuid_idx ON directories (uuid)",
        "CREATE TABLE sync_folders (uuid STRING PRIMARY KEY NOT NULL, uri STRING NOT NULL, token "
        "STRING)",
    };
    std::vector<std::string> stored;
    // Automatic indexes, such as the one behind a TEXT primary key, have NULL in the sql column,
    // and internal tables like the one AUTOINCREMENT needs have names starting with sqlite_. Both
    // are left out because no statement of the snapshot names them.
    sqlitexx::statement s = raw().prepare(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER "
        "BY rowid");
    while (s.step())
        stored.push_back(s.column<std::string>(0));
    EXPECT_EQ(std::vector<std::string>(std::begin(expected), std::end(expected)), stored);

    EXPECT_EQ(24, number("SELECT value FROM meta WHERE key = 'schema_version'"));
    // The value column of meta has no declared type, so SQLite keeps a value as it was bound. The
    // number 24 and the text '24' would be different values there, and number() alone could not
    // tell them apart.
    EXPECT_EQ("integer", text("SELECT typeof(value) FROM meta WHERE key = 'schema_version'"));
    EXPECT_EQ("alice", text("SELECT value FROM meta WHERE key = 'username'"));
    EXPECT_EQ(2, number("SELECT COUNT(*) FROM meta"));
    // The journal mode is a lasting property of the file in the case of WAL, which is why a
    // different connection can see it.
    EXPECT_EQ("wal", text("PRAGMA journal_mode"));

    // Started at a value that is no valid count, so the zeros below must have been written by the
    // call.
    int files = -2, folders = -2;
    EXPECT_TRUE(m_snapshot->getCounts(files, folders));
    EXPECT_EQ(0, files);
    EXPECT_EQ(0, folders);
}

TEST_F(SqliteSnapshot, RowsSurviveReopen)
{
    open();
    folder("", "root-uuid");
    folder("/Docs", "docs-uuid");
    Sync::Snapshot::FileInfo info;
    info.size = 100000;
    info.mtime = 1700000000;
    info.stime = 3;
    info.uuid = "file-uuid";
    // The length is needed because the first byte is zero: taken as a C string this would be
    // empty. Coming back whole, the 7 bytes show that the hash is stored as binary data.
    info.hash = std::string("\x00\xff hash", 7);
    info.patchcount = 4;
    info.format = 5;
    info.url = "https://h/file";
    info.linkBuffer = "bGluaw==";
    boost::shared_ptr<Sync::FixedBlockSignature> signature(new Sync::FixedBlockSignature(65536));
    signature->totalLength = 100000;
    signature->addHash(std::string(20, 'a'));
    signature->addHash(std::string(20, 'b'));
    info.signature = signature;
    m_snapshot->setFileInfo(p("/Docs/Report.txt"), &info, true);
    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("docs-uuid", "https://h/f", "")));

    // From here on everything is read by a new object, so the values must come from the file and
    // not from memory.
    open();
    boost::shared_ptr<Sync::Snapshot::FileInfo> back =
        m_snapshot->getFileInfo(p("/docs/REPORT.TXT"), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(100000, back->size);
    EXPECT_EQ(1700000000, back->mtime);
    EXPECT_EQ(3, back->stime);
    EXPECT_EQ("file-uuid", back->uuid);
    EXPECT_EQ(info.hash, back->hash);
    EXPECT_EQ(4, back->patchcount);
    EXPECT_EQ(5, back->format);
    EXPECT_EQ("https://h/file", back->url);
    EXPECT_EQ("bGluaw==", back->linkBuffer);
    ASSERT_TRUE(back->signature);
    EXPECT_TRUE(dynamic_cast<Sync::FixedBlockSignature&>(*back->signature) == *signature);
    // The second argument decides whether the signature is loaded; with false the record comes
    // back without it even though the row has one.
    EXPECT_FALSE(m_snapshot->getFileInfo(p("/Docs/Report.txt"), false)->signature);

    // Filled beforehand to show that the out parameter is overwritten in both outcomes: with the
    // stored spelling of the path on a hit, and with an empty string on a miss.
    std::string localPath = "stale";
    EXPECT_TRUE(m_snapshot->getFileInfoByUuid("file-uuid", localPath));
    EXPECT_EQ(p("/Docs/Report.txt"), localPath);
    EXPECT_FALSE(m_snapshot->getFileInfoByUuid("nobody", localPath));
    EXPECT_EQ("", localPath);

    std::vector<Sync::Snapshot::SyncFolder> folders(1);
    EXPECT_TRUE(m_snapshot->getSyncFolders(folders));
    ASSERT_EQ(2u, folders.size());  // appended after what was there
    EXPECT_EQ("docs-uuid", folders[1].uuid);
    EXPECT_EQ("", folders[1].token);
    EXPECT_EQ(p("/"), m_snapshot->getDirectoryPathByUuid("root-uuid"));
    EXPECT_EQ(p("/Docs"), m_snapshot->getDirectoryPathByUuid("docs-uuid"));
}

// A file that fails one of the checks at opening is replaced by an empty one owned by the user who
// opens it, and the reason is logged. Each case builds a good file as alice, spoils it through the
// second connection or on disk, and opens it again.
TEST_F(SqliteSnapshot, UnusableFilesAreReplacedForTheCurrentUser)
{
    struct Case {
        const char* name;
        // The fixture is passed in because the lambdas capture nothing.
        std::function<void(SqliteSnapshot&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"foreign user", [](SqliteSnapshot&) {}, "Snapshot doesn't belong to this user."},
        {"version 0",
         [](SqliteSnapshot& t) { t.raw().exec("DELETE FROM meta WHERE key = 'schema_version'"); },
         "Unsupported schema version."},
        {"version 23",
         [](SqliteSnapshot& t) { t.raw().exec("UPDATE meta SET value = 23 WHERE key = 'schema_version'"); },
         "Unsupported schema version."},
        {"tables without their columns",
         [](SqliteSnapshot& t) {
             // The version row stays at 24, so the version check passes and it is the check of the
             // columns that has to notice.
             t.raw().exec("DROP TABLE files");
             t.raw().exec("CREATE TABLE files (id INTEGER PRIMARY KEY, path STRING)");
         },
         "Snapshot tables do not have the expected columns."},
        {"damaged",
         [](SqliteSnapshot& t) {
             // Adds 2000 rows so that the tables spread over many pages and the page overwritten
             // below is in use.
             t.raw().exec(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                 "INSERT INTO files (path, key, uuid, directory_id, size, mtime, stime, url) "
                 "SELECT '/x' || i, '/x' || i, 'u' || i || '-x', 1, 1, 1, 1, 'https://h' FROM n");
             // Asked before the second connection is closed, because number() would open it again.
             const long long pageSize = t.number("PRAGMA page_size");
             t.closeRaw();  // the last connection folds the log into the file
             std::fstream f(t.m_path, std::ios::in | std::ios::out | std::ios::binary);
             // Pages follow each other from offset 0, so this is the start of the seventh; with
             // pages of 4096 bytes that is offset 24576. The first page stays whole, and the file
             // still looks like a database.
             f.seekp(pageSize * 6);  // a whole page of the tables' trees
             const std::string junk(pageSize, '\x7f');
             f.write(junk.data(), junk.size());
         },
         "Corrupt DB: "},
        {"file path without a leading slash",
         [](SqliteSnapshot& t) { t.raw().exec("UPDATE files SET path = 'a.txt' WHERE path = '/a.txt'"); },
         "Snapshot has rows with invalid paths."},
        {"folder path climbing out",
         [](SqliteSnapshot& t) {
             // Takes the parent id from an existing row, which keeps the parent link valid and
             // leaves the path as the thing to object to.
             t.raw().exec("INSERT INTO directories (path, key, uuid, parent_id, url) "
                          "SELECT '/../etc', '/../etc', 'up', id, 'https://h' FROM directories LIMIT 1");
         },
         "Snapshot has rows with invalid paths."},
        {"file at the root's own path",
         [](SqliteSnapshot& t) { t.raw().exec("UPDATE files SET path = '/' WHERE path = '/a.txt'"); },
         "Snapshot has rows with invalid paths."},
        {"not a database",
         [](SqliteSnapshot& t) {
             // The log and shared memory files go too, so that nothing from the old database is
             // left beside the new content. The replacement does not begin with the header SQLite
             // looks for.
             t.closeRaw();
             for (const char* suffix : {"", "-wal", "-shm"})
                 ::unlink((t.m_path + suffix).c_str());
             std::ofstream(t.m_path) << std::string(4096, 'x');
         },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        open("alice");
        folder("", "root");
        file("/a.txt", "a");
        // The snapshot must be closed before the file is spoiled: the damaged and not-a-database
        // cases write to it behind SQLite's back.
        m_snapshot.reset();
        c.spoil(*this);
        closeRaw();

        SnapshotTest::ScopedLogCapture capture;
        // The first case leaves the file untouched and changes the user instead; the others keep
        // alice, so the owner check cannot be what rejects them.
        m_userForCase = std::string(c.name) == "foreign user" ? "bob" : "alice";
        open(m_userForCase);
        EXPECT_FALSE(m_snapshot->getFileInfo(p("/a.txt"), false)) << c.name;
        // The log line is checked in three pieces, start, reason and end, because the reason may
        // be followed by details from SQLite, as after "Corrupt DB: ".
        EXPECT_TRUE(capture->contains(kLog, std::string("failed to initialize snapshot db (")))
            << c.name;
        EXPECT_TRUE(capture->contains(kLog, c.reason)) << c.name;
        EXPECT_TRUE(capture->contains(kLog, "); resetting")) << c.name;
        // Opens a new second connection, since the earlier one was closed after spoiling, and so
        // reads the replacement file.
        EXPECT_EQ(24, number("SELECT value FROM meta WHERE key = 'schema_version'")) << c.name;
        EXPECT_EQ(m_userForCase, text("SELECT value FROM meta WHERE key = 'username'")) << c.name;
        // Both connections are closed and the files removed, so the next case starts without a
        // database and not with one that belongs to bob.
        closeRaw();
        m_snapshot.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((m_path + suffix).c_str());
    }
}

TEST_F(SqliteSnapshot, OwnerlessFilesAndEmptyUserNamesSkipTheOwnerCheck)
{
    open("");
    folder("", "root");
    EXPECT_EQ("<no row>", text("SELECT value FROM meta WHERE key = 'username'"));
    closeRaw();
    open("carol");  // accepted for any user, and no owner row is added
    // Compares words so that a failure prints "lost". The row being found shows that the file was
    // accepted as it was and not replaced.
    EXPECT_EQ("root", m_snapshot->getDirectoryPathByUuid("root") == p("/") ? "root" : "lost");
    EXPECT_EQ("<no row>", text("SELECT value FROM meta WHERE key = 'username'"));
    closeRaw();

    m_snapshot.reset();
    // A plain INSERT works because the file has no owner row yet; key is the primary key of meta.
    raw().exec("INSERT INTO meta (key, value) VALUES ('username', 'dave')");
    closeRaw();
    open("");  // no user given: no check
    EXPECT_EQ(p("/"), m_snapshot->getDirectoryPathByUuid("root"));
}

// Being unable to open a file is different from having opened a bad one. Here the constructor
// throws and leaves the file in place, because replacing it would throw away rows that are still
// good.
TEST_F(SqliteSnapshot, BusyOrUnreadableFilesAreKeptAndTheErrorPropagates)
{
    open();
    folder("", "root");
    m_snapshot.reset();

    {
        sqlitexx::db holder(m_path, SQLITE_OPEN_READWRITE);
        // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode,
        // set before the file is first read, shuts them out as well, and it holds the lock past
        // COMMIT until the connection closes at the end of this block.
        holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
        try {
            Sync::SQLiteSnapshot busy(m_path, "alice");
            FAIL() << "opened a file another connection holds exclusively";
        } catch (const sqlitexx::sqlite_error& e) {
            // The low byte of an extended result code is its primary code: 261, busy during
            // recovery, gives 261 & 0xff = 5, which is SQLITE_BUSY.
            EXPECT_EQ(SQLITE_BUSY, e.code() & 0xff) << e.what();
        }
        holder.exec("COMMIT");
    }
    open();  // the rows are still there
    EXPECT_EQ(p("/"), m_snapshot->getDirectoryPathByUuid("root"));
    m_snapshot.reset();

    // A folder where the file should be: nothing is removed, the error propagates.
    const std::string folderPath = m_dir + "/folder.dat";
    ASSERT_EQ(0, mkdir(folderPath.c_str(), 0700));
    // The entry makes the folder non-empty, and its survival shows that the constructor did not
    // clear the path to make room for a database.
    ASSERT_EQ(0, mkdir((folderPath + "/keep").c_str(), 0700));
    EXPECT_THROW(Sync::SQLiteSnapshot(folderPath, "alice"), sqlitexx::sqlite_error);
    struct stat st;
    EXPECT_EQ(0, stat((folderPath + "/keep").c_str(), &st));
}

// Clearing empties the file, folder and sync folder tables but leaves the owner and version,
// without which the next opening would treat the file differently.
TEST_F(SqliteSnapshot, ClearKeepsMetaRows)
{
    open("alice");
    folder("", "root");
    folder("/d", "d");
    file("/d/f", "f");
    m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("d", "https://h/d", "tok"));
    m_snapshot->clear();
    int files = -1, folders = -1;
    EXPECT_TRUE(m_snapshot->getCounts(files, folders));
    EXPECT_EQ(0, files);
    EXPECT_EQ(0, folders);
    std::vector<Sync::Snapshot::SyncFolder> syncFolders;
    EXPECT_TRUE(m_snapshot->getSyncFolders(syncFolders));
    EXPECT_TRUE(syncFolders.empty());
    EXPECT_EQ("alice", text("SELECT value FROM meta WHERE key = 'username'"));
    EXPECT_EQ(24, number("SELECT value FROM meta WHERE key = 'schema_version'"));
    folder("", "root2");  // still usable
    EXPECT_EQ(p("/"), m_snapshot->getDirectoryPathByUuid("root2"));
}

TEST_F(SqliteSnapshot, ClearThatCannotDeleteRowsStartsANewFile)
{
    open("alice");
    folder("", "root");
    raw().exec("BEGIN EXCLUSIVE");  // another writer: the deletes fail as busy
    SnapshotTest::ScopedLogCapture capture;
    m_snapshot->clear();
    EXPECT_TRUE(capture->contains(kLog, "Failed to clear snapshot; deleting: "));
    // The connection still refers to the deleted file and holds its lock, so it is dropped before
    // text() below looks at the new one.
    closeRaw();
    EXPECT_EQ("", m_snapshot->getDirectoryPathByUuid("root"));
    // The owner is written again into the new file, so the user given at construction outlives the
    // clearing.
    EXPECT_EQ("alice", text("SELECT value FROM meta WHERE key = 'username'"));
    folder("", "root2");
    EXPECT_EQ(p("/"), m_snapshot->getDirectoryPathByUuid("root2"));
}

TEST_F(SqliteSnapshot, FileRowsReplaceAndUpdate)
{
    open();
    folder("", "root");
    folder("/d", "d");

    // A top-level file needs the sync folder's row; a nested one its folder's.
    EXPECT_THROW(file("/x/f", "xf"), std::invalid_argument);
    EXPECT_EQ(0, number("SELECT COUNT(*) FROM files"));

    Sync::Snapshot::FileInfo info = record("u1", 1, 2, 3);
    m_snapshot->setFileInfo(p("/d/f"), &info, true);
    // The table has one row at this point, so no condition is needed. An empty link buffer, a
    // missing signature and an empty hash are all stored as NULL on insert.
    EXPECT_EQ("<null>", text("SELECT link_buffer FROM files"));
    EXPECT_EQ("<null>", text("SELECT signature FROM files"));
    EXPECT_EQ("<null>", text("SELECT hash FROM files"));

    // replace false on a path without a row inserts it.
    info.uuid = "u2";
    info.linkBuffer = "bGI=";
    boost::shared_ptr<Sync::FixedBlockSignature> sig(new Sync::FixedBlockSignature(4));
    sig->addHash(std::string(20, 's'));
    sig->totalLength = 3;
    info.signature = sig;
    m_snapshot->setFileInfo(p("/d/g"), &info, false);
    // Kept to tell an update from a delete followed by an insert: AUTOINCREMENT never hands out an
    // id twice, so a rewritten row would have a new one.
    const long long id = number("SELECT id FROM files WHERE key = '/d/g'");

    // replace false on a row: same id, link buffer kept, signature kept when none comes.
    Sync::Snapshot::FileInfo update = record("u2", 50, 60, 70, "bmV3");
    m_snapshot->setFileInfo(p("/D/G"), &update, false);
    EXPECT_EQ(id, number("SELECT id FROM files WHERE key = '/d/g'"));
    EXPECT_EQ("/D/G", text("SELECT path FROM files WHERE key = '/d/g'"));
    boost::shared_ptr<Sync::Snapshot::FileInfo> back = m_snapshot->getFileInfo(p("/d/g"), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(50, back->size);
    EXPECT_EQ("bGI=", back->linkBuffer);
    ASSERT_TRUE(back->signature);
    EXPECT_EQ(1u, back->signature->size());

    // A non-empty signature replaces the stored one.
    boost::shared_ptr<Sync::FixedBlockSignature> sig2(new Sync::FixedBlockSignature(4));
    update.signature = sig2;
    // The record shares the object, so digests added after the assignment are still part of what
    // gets saved.
    sig2->addHash(std::string(20, 't'));
    sig2->addHash(std::string(20, 'u'));
    m_snapshot->setFileInfo(p("/d/g"), &update, false);
    EXPECT_EQ(2u, m_snapshot->getFileInfo(p("/d/g"), true)->signature->size());

    // replace false that would give the row another file's uuid fails and changes nothing.
    update.uuid = "u1";
    // The unique index on uuid refuses the change, as /d/f still holds u1. An update does not push
    // the other row out, unlike the insert that follows.
    EXPECT_THROW(m_snapshot->setFileInfo(p("/d/g"), &update, false), sqlitexx::sqlite_error);
    EXPECT_EQ("u2", m_snapshot->getFileInfo(p("/d/g"), false)->uuid);

    // An insert with another row's uuid replaces that row: the uuid moves with the file.
    m_snapshot->setFileInfo(p("/d/h"), &update, true);
    EXPECT_FALSE(m_snapshot->getFileInfo(p("/d/f"), false));
    std::string where;
    EXPECT_TRUE(m_snapshot->getFileInfoByUuid("u1", where));
    EXPECT_EQ(p("/d/h"), where);

    // Size -1 and a null record both delete.
    Sync::Snapshot::FileInfo gone;
    gone.size = -1;
    m_snapshot->setFileInfo(p("/d/g"), &gone, true);
    m_snapshot->setFileInfo(p("/d/h"), nullptr, false);
    EXPECT_EQ(0, number("SELECT COUNT(*) FROM files"));

    // Paths outside the sync folder are refused.
    EXPECT_THROW(m_snapshot->getFileInfo("/home/u/lumora/x", false), std::invalid_argument);
}

// Rows are found by a key that folds case and Unicode form. The same accented letter is written as
// the single character c3 a9 when stored and as a plain e followed by the combining accent cc 81
// when looked up.
TEST_F(SqliteSnapshot, LookupsIgnoreCaseAndNormalisation)
{
    open();
    folder("", "root");
    folder("/Caf\xc3\xa9", "cafe");  // precomposed e-acute
    file("/Caf\xc3\xa9/Menu.TXT", "menu");
    std::string uuid, url, link;
    EXPECT_TRUE(m_snapshot->getDirectoryInfo(p("/CAFE\xcc\x81"), uuid, url, link));  // decomposed
    EXPECT_EQ("cafe", uuid);
    boost::shared_ptr<Sync::Snapshot::FileInfo> info =
        m_snapshot->getFileInfo(p("/cafe\xcc\x81/menu.txt"), false);
    ASSERT_TRUE(info);
    EXPECT_EQ("menu", info->uuid);
}

TEST_F(SqliteSnapshot, RemoteFileRowsComeFromTheServerFile)
{
    open();
    folder("", "root");
    // The connection pool is null: the object serves as a plain record of what a server reported.
    boost::shared_ptr<Sync::File> remote(
        new Sync::File(Voveri::URI("https://h/files/9"), Sync::Connection::HttpConnectionPoolPtr()));
    remote->setId("9-uuid");
    remote->setMtime(1234);
    remote->setSize(77);
    remote->setVersion(-1);  // the version is unsigned on the wire
    remote->setHash("abcdef");
    // The file has to exist on disk for a link buffer to be made from it. The temporary stream
    // closes at the end of the statement, so the content is written by then.
    std::ofstream(p("/r.bin")) << "content";
    m_snapshot->setRemoteFileInfo(p("/r.bin"), remote);
    boost::shared_ptr<Sync::Snapshot::FileInfo> info = m_snapshot->getFileInfo(p("/r.bin"), true);
    ASSERT_TRUE(info);
    EXPECT_EQ("9-uuid", info->uuid);
    EXPECT_EQ(1234, info->mtime);
    EXPECT_EQ(77, info->size);
    // The version ends up in stime: -1 read as an unsigned 32-bit number is 2^32 - 1 = 4294967295.
    EXPECT_EQ(4294967295LL, info->stime);
    EXPECT_EQ("abcdef", info->hash);
    EXPECT_EQ("https://h/files/9", info->url);
    EXPECT_EQ(p("/r.bin"), Sync::ResolveLinkBuffer(info->linkBuffer));
    EXPECT_FALSE(info->signature);
    // A null server file deletes the row, just as a null record does in setFileInfo.
    m_snapshot->setRemoteFileInfo(p("/r.bin"), boost::shared_ptr<Sync::File>());
    EXPECT_FALSE(m_snapshot->getFileInfo(p("/r.bin"), false));
}

// In byte order a space (20) and a dot (2e) come just before the slash (2f), and the digit 0 (30)
// just after it. The names /a b, /a.b and /a0 therefore lie next to the rows below /a, and a bound
// that is off by one character would take them along. /af catches a plain prefix match.
TEST_F(SqliteSnapshot, SubtreeBoundsKeepSiblingsWithLongerNames)
{
    open();
    folder("", "root");
    for (const char* name : {"/a", "/a b", "/a.b", "/a0", "/a/b", "/a/b/c"})
        folder(name, std::string("dir") + name);
    for (const char* name : {"/a/f", "/a/b/f", "/a b/f", "/a.b/f", "/a0/f", "/af"})
        file(name, std::string("file") + name);

    EXPECT_TRUE(m_snapshot->removeDirectoryTree(p("/a"), false));
    EXPECT_EQ((std::set<std::string>{"/", "/a", "/a b", "/a.b", "/a0"}), paths("directories"));
    EXPECT_EQ((std::set<std::string>{"/a b/f", "/a.b/f", "/a0/f", "/af"}), paths("files"));

    // Upper case finds the same key, and the flag now removes the folder's own row, which the call
    // above had kept.
    EXPECT_TRUE(m_snapshot->removeDirectoryTree(p("/A"), true));
    EXPECT_EQ((std::set<std::string>{"/", "/a b", "/a.b", "/a0"}), paths("directories"));

    // A path without a row of its own still loses the rows below it.
    raw().exec("DELETE FROM directories WHERE key = '/a b'");
    EXPECT_TRUE(m_snapshot->removeDirectoryTree(p("/a b"), true));
    EXPECT_EQ((std::set<std::string>{"/a.b/f", "/a0/f", "/af"}), paths("files"));

    // The sync folder without includeSelf empties everything but its own row.
    EXPECT_TRUE(m_snapshot->removeDirectoryTree(kRoot, false));
    EXPECT_EQ((std::set<std::string>{"/"}), paths("directories"));
    EXPECT_TRUE(paths("files").empty());
}

// A folder uuid is unique, so storing it at another path replaces the old row. The rows below the
// old place must go with it, or their parent links would point at nothing.
TEST_F(SqliteSnapshot, FolderUuidCollisionLeavesNoOrphans)
{
    open();
    folder("", "root");
    folder("/a", "U");
    folder("/a/s", "S");
    file("/a/f", "F1");
    file("/a/s/f", "F2");
    folder("/x", "X");

    // The new row below the old one's place: its parent would be the replaced row.
    EXPECT_THROW(folder("/a/new", "U"), std::invalid_argument);
    // Four folders and two files, the same as before the refused call.
    EXPECT_EQ(6u, paths("directories").size() + paths("files").size());

    // Takes U away from /a: the folder /a/s and both files go, which leaves three folder rows and
    // no files.
    folder("/b", "U");  // the server now has U at /b
    EXPECT_EQ(0, orphans());
    EXPECT_EQ(p("/b"), m_snapshot->getDirectoryPathByUuid("U"));
    EXPECT_EQ((std::set<std::string>{"/", "/b", "/x"}), paths("directories"));
    EXPECT_TRUE(paths("files").empty());
}

// Moving rewrites the path and key of the folder and of all that lies below it, at any depth. Rows
// keep their ids, so only the moved folder needs a new parent link.
TEST_F(SqliteSnapshot, MoveDirectoryRewritesTheWholeSubtree)
{
    open();
    folder("", "root");
    folder("/a", "A");
    folder("/a/s", "S");
    folder("/a/s/t", "T");
    file("/a/f", "F1");
    file("/a/s/f", "F2");
    file("/a/s/t/f", "F3");
    folder("/x", "X");
    // Read before the move, so the checks can show that the same rows are still there and not
    // copies.
    const long long idA = number("SELECT id FROM directories WHERE uuid = 'A'");
    const long long idS = number("SELECT id FROM directories WHERE uuid = 'S'");
    const long long idX = number("SELECT id FROM directories WHERE uuid = 'X'");

    EXPECT_TRUE(m_snapshot->moveDirectory("A", p("/x/A2")));
    EXPECT_EQ((std::set<std::string>{"/", "/x", "/x/A2", "/x/A2/s", "/x/A2/s/t"}),
              paths("directories"));
    EXPECT_EQ((std::set<std::string>{"/x/A2/f", "/x/A2/s/f", "/x/A2/s/t/f"}), paths("files"));
    // The one link that changes: A now hangs below X, while S still points at A and F2 at S by the
    // unchanged ids.
    EXPECT_EQ(idX, number("SELECT parent_id FROM directories WHERE uuid = 'A'"));
    EXPECT_EQ(idA, number("SELECT id FROM directories WHERE uuid = 'A'"));
    EXPECT_EQ(idA, number("SELECT parent_id FROM directories WHERE uuid = 'S'"));
    EXPECT_EQ(idS, number("SELECT directory_id FROM files WHERE uuid = 'F2'"));
    // Keys are rewritten along with the paths, in folded form: the A2 of the path appears as a2.
    EXPECT_EQ("/x/a2/s/t/f", text("SELECT key FROM files WHERE uuid = 'F3'"));
    EXPECT_EQ("/x/a2/s", text("SELECT key FROM directories WHERE uuid = 'S'"));
    EXPECT_EQ(0, orphans());

    // Refusals change nothing.
    SnapshotTest::ScopedLogCapture capture;
    EXPECT_FALSE(m_snapshot->moveDirectory("nobody", p("/y")));
    EXPECT_TRUE(capture->contains(kLog, "uuid not found in db snapshot"));
    // The four refusals differ in reason: an unknown uuid, a new parent without a row, a target
    // inside the moved folder itself, and a target another folder occupies.
    EXPECT_FALSE(m_snapshot->moveDirectory("A", p("/missing/A")));
    EXPECT_FALSE(m_snapshot->moveDirectory("A", p("/x/A2/s/t/inside")));
    EXPECT_FALSE(m_snapshot->moveDirectory("S", p("/x")));  // the target key is taken
    EXPECT_EQ(p("/x/A2/s"), m_snapshot->getDirectoryPathByUuid("S"));
    // Wrapped in a lambda because the path comes back through an out parameter.
    EXPECT_EQ(p("/x/A2/s/t/f"), [&] {
        std::string where;
        m_snapshot->getFileInfoByUuid("F3", where);
        return where;
    }());
}

// When a name changes in case alone, the target key equals the folder's own key. That must not
// count as taken, and the paths below still have to be rewritten.
TEST_F(SqliteSnapshot, CaseOnlyRenameRewritesPathsAndKeepsKeys)
{
    open();
    folder("", "root");
    folder("/docs", "D");
    folder("/docs/Sub", "S");
    file("/docs/Sub/f.txt", "F");
    // A child whose stored path spells its parent differently: it must still
    // follow its parent's new name.
    raw().exec("UPDATE directories SET path = '/DOCS/Sub' WHERE uuid = 'S'");
    raw().exec("UPDATE files SET path = '/DOCS/Sub/f.txt' WHERE uuid = 'F'");

    EXPECT_TRUE(m_snapshot->moveDirectory("D", p("/Docs")));
    EXPECT_EQ((std::set<std::string>{"/", "/Docs", "/Docs/Sub"}), paths("directories"));
    EXPECT_EQ((std::set<std::string>{"/Docs/Sub/f.txt"}), paths("files"));
    EXPECT_EQ("/docs/sub/f.txt", text("SELECT key FROM files"));
    EXPECT_EQ("/docs", text("SELECT key FROM directories WHERE uuid = 'D'"));
}

TEST_F(SqliteSnapshot, SyncFolderClimbAndChildren)
{
    open();
    folder("", "R");
    folder("/s1", "S1");
    folder("/s1/a", "A");
    folder("/s1/a/b", "B");
    file("/s1/a/f", "F");
    file("/top", "T");
    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("S1", "https://h/s1", "t1")));
    // A synchronised folder needs no folder row.
    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("ghost", "https://h/g", "")));

    // The answer is the nearest synchronised folder above the item. From B the climb goes through
    // A to S1. S1 itself gives nothing, because the search starts at its parent and R is not
    // synchronised yet.
    struct Case {
        const char* item;
        const char* expected;
    } cases[] = {
        {"F", "S1"}, {"B", "S1"}, {"A", "S1"}, {"S1", ""}, {"T", ""}, {"R", ""}, {"none", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, m_snapshot->getSyncFolderUuid(c.item)) << c.item;

    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("R", "https://h/r", "")));
    EXPECT_EQ("R", m_snapshot->getSyncFolderUuid("S1"));  // never the item itself
    EXPECT_EQ("R", m_snapshot->getSyncFolderUuid("T"));

    // Direct children only, keyed by uuid, with true for a folder and false for a file.
    EXPECT_EQ((std::map<std::string, bool>{{"B", true}, {"F", false}}), m_snapshot->getChildren("A"));
    EXPECT_TRUE(m_snapshot->getChildren("B").empty());
    EXPECT_TRUE(m_snapshot->getChildren("none").empty());

    // Parent links that form a loop end the climb.
    raw().exec("DELETE FROM sync_folders WHERE uuid IN ('R', 'S1')");
    // Makes S1 a child of B, so the climb from F runs A, S1, B and back to A. Without a stop it
    // would never return.
    raw().exec("UPDATE directories SET parent_id = (SELECT id FROM directories WHERE uuid = 'B') "
               "WHERE uuid = 'S1'");
    EXPECT_EQ("", m_snapshot->getSyncFolderUuid("F"));

    // Tokens: empty is stored as NULL; a second save replaces uri and token.
    EXPECT_EQ("<null>", text("SELECT token FROM sync_folders WHERE uuid = 'ghost'"));
    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("ghost", "https://h/g2", "t2")));
    std::vector<Sync::Snapshot::SyncFolder> folders;
    EXPECT_TRUE(m_snapshot->getSyncFolders(folders));
    // The ghost entry alone is left: R and S1 were deleted above, and the second save replaced the
    // row and did not add one.
    ASSERT_EQ(1u, folders.size());
    EXPECT_EQ("https://h/g2", folders[0].uri);
    EXPECT_EQ("t2", folders[0].token);
    m_snapshot->removeSyncFolder("ghost");
    // Gives clearSyncFolders a row to remove, since ghost has just gone.
    EXPECT_TRUE(m_snapshot->saveSyncFolder(Sync::Snapshot::SyncFolder("x", "https://h/x", "")));
    EXPECT_TRUE(m_snapshot->clearSyncFolders());
    // getSyncFolders appends, so the earlier entry would otherwise remain and hide the result.
    folders.clear();
    EXPECT_TRUE(m_snapshot->getSyncFolders(folders));
    EXPECT_TRUE(folders.empty());
}

TEST_F(SqliteSnapshot, NullColumnsReadAsEmptyOrRefuse)
{
    open();
    folder("", "root");
    // The id 1 used as the parent in these rows is the sync folder's: it is the first row in a new
    // table.
    raw().exec(
        "INSERT INTO files (path, key, uuid, directory_id, size, mtime, stime, signature, hash, "
        "patchcount, format, url, link_buffer) VALUES ('/n', '/n', 'n-uuid', 1, 5, 6, 7, NULL, "
        "NULL, NULL, NULL, 'https://h/n', NULL)");
    // Two bytes are too short for the 18-byte signature header, so parsing fails while the rest of
    // the row is good.
    raw().exec(
        "INSERT INTO files (path, key, uuid, directory_id, size, mtime, stime, signature, url) "
        "VALUES ('/bad', '/bad', 'bad-uuid', 1, 5, 6, 7, x'0102', 'https://h/b')");
    // The unique index accepts this row, as SQLite treats NULLs as different from one another.
    raw().exec(
        "INSERT INTO files (path, key, uuid, directory_id, size, mtime, stime, url) VALUES "
        "('/nouuid', '/nouuid', NULL, 1, 5, 6, 7, 'https://h/x')");
    raw().exec("INSERT INTO directories (parent_id, path, key, uuid, url, link_buffer) VALUES (1, "
               "'/d', '/d', 'd-uuid', NULL, NULL)");

    boost::shared_ptr<Sync::Snapshot::FileInfo> info = m_snapshot->getFileInfo(p("/n"), true);
    ASSERT_TRUE(info);
    EXPECT_EQ("", info->hash);
    EXPECT_EQ("", info->linkBuffer);
    EXPECT_EQ(0, info->patchcount);
    EXPECT_EQ(0, info->format);
    EXPECT_FALSE(info->signature);

    {
        SnapshotTest::ScopedLogCapture capture;  // a damaged signature reads as none
        info = m_snapshot->getFileInfo(p("/bad"), true);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->signature);
        EXPECT_TRUE(capture->contains("qsync:signature", "header not present"));
    }
    // A missing hash or link buffer can be read as empty, but a row without a uuid cannot be
    // identified, so reading it throws and does not return a half-filled record.
    try {
        m_snapshot->getFileInfo(p("/nouuid"), false);
        FAIL() << "a NULL uuid was read";
    } catch (const sqlitexx::data_error& e) {
        EXPECT_STREQ("Column is null!", e.what());
    }
    // Filled with a marker to show that NULL columns overwrite the arguments with empty strings,
    // whereas the miss further down leaves them alone.
    std::string uuid = "?", url = "?", link = "?";
    EXPECT_TRUE(m_snapshot->getDirectoryInfo(p("/d"), uuid, url, link));
    EXPECT_EQ("d-uuid", uuid);
    EXPECT_EQ("", url);
    EXPECT_EQ("", link);

    // An update of a folder row stores an empty link buffer as text, not NULL.
    m_snapshot->setDirectoryInfo(p("/d"), "d-uuid", "https://h/d", "");
    EXPECT_EQ("text", text("SELECT typeof(link_buffer) FROM directories WHERE key = '/d'"));
    EXPECT_FALSE(m_snapshot->getDirectoryInfo(p("/none"), uuid, url, link));
    EXPECT_EQ("d-uuid", uuid);  // left as they were
}

TEST_F(SqliteSnapshot, MoveFileForEachItemCountsAndLinkBuffers)
{
    open();
    folder("", "root");
    folder("/d", "D");
    folder("/d/e", "E");
    file("/f", "F", 11);
    EXPECT_FALSE(m_snapshot->moveFile("F", p("/missing/f"), "https://h/new"));
    // An unknown uuid counts as success because there is nothing to move. A target folder without
    // a row, as in the call before, is a failure.
    EXPECT_TRUE(m_snapshot->moveFile("nobody", p("/d/g"), "https://h/new"));
    EXPECT_TRUE(m_snapshot->moveFile("F", p("/d/G"), "https://h/new"));
    std::string where;
    boost::shared_ptr<Sync::Snapshot::FileInfo> info = m_snapshot->getFileInfoByUuid("F", where);
    ASSERT_TRUE(info);
    EXPECT_EQ(p("/d/G"), where);
    EXPECT_EQ("https://h/new", info->url);
    EXPECT_EQ(number("SELECT id FROM directories WHERE uuid = 'D'"),
              number("SELECT directory_id FROM files WHERE uuid = 'F'"));

    // Collected in a set, so the test does not depend on the order in which items are visited.
    std::set<std::string> seen;
    m_snapshot->forEachItem([&](const std::string& path, const std::string& uuid, bool isFolder,
                                long mtime, long long size) {
        seen.insert(path + "|" + uuid + "|" + (isFolder ? "d" : "f") + "|" + std::to_string(mtime) +
                    "|" + std::to_string(size));
    });
    // Folders are reported with 0 for both mtime and size. The sync folder appears as plain kRoot,
    // without the slash that getDirectoryPathByUuid adds.
    EXPECT_EQ((std::set<std::string>{kRoot + "|root|d|0|0", p("/d") + "|D|d|0|0",
                                     p("/d/e") + "|E|d|0|0", p("/d/G") + "|F|f|11|10"}),
              seen);

    int files = 0, folders = 0;
    EXPECT_TRUE(m_snapshot->getCounts(files, folders));
    EXPECT_EQ(1, files);
    // The sync folder's own row is counted: it, /d and /d/e make 3.
    EXPECT_EQ(3, folders);

    // Link buffers are made from what is on disk, and up to here the folders existed as rows only.
    // No file is created for /d/G, and the update still reports success.
    ASSERT_EQ(0, mkdir(p("/d").c_str(), 0700));
    ASSERT_EQ(0, mkdir(p("/d/e").c_str(), 0700));
    EXPECT_TRUE(m_snapshot->updateLinkBuffers(p("/d")));
    EXPECT_EQ(p("/d"), Sync::ResolveLinkBuffer(
                           text("SELECT link_buffer FROM directories WHERE uuid = 'D'")));
    EXPECT_EQ(p("/d/e"), Sync::ResolveLinkBuffer(
                             text("SELECT link_buffer FROM directories WHERE uuid = 'E'")));
    // The sync folder lies above the updated subtree, so it keeps the NULL that its insert stored
    // for an empty buffer.
    EXPECT_EQ("<null>", text("SELECT link_buffer FROM directories WHERE uuid = 'root'"));

    // Removes the one row, in contrast to removeDirectoryTree.
    m_snapshot->removeDirectoryInfo(p("/d"));
    EXPECT_EQ("", m_snapshot->getDirectoryPathByUuid("D"));
    EXPECT_EQ(p("/d/e"), m_snapshot->getDirectoryPathByUuid("E"));  // rows below stay
}

}  // namespace

// Counts have to stay right whether they are asked for twice in a row or after a change, so
// getCounts runs after each step. A result kept from an earlier call would show up as the previous
// step's numbers.
TEST_F(SqliteSnapshot, CountsFollowEveryChange)
{
    open("alice");
    folder("", "root");
    folder("/d", "d");
    file("/d/a", "a");
    struct Expect {
        const char* after;
        std::function<void()> change;
        int files, folders;
    } steps[] = {
        {"nothing", [] {}, 1, 2},
        {"asked again", [] {}, 1, 2},  // answered without a change in between
        {"a new file", [&] { file("/d/b", "b"); }, 2, 2},
        {"a file removed",
         [&] {
             Sync::Snapshot::FileInfo gone;
             gone.size = -1;
             m_snapshot->setFileInfo(p("/d/a"), &gone, true);
         },
         1, 2},
        {"a folder row removed", [&] { m_snapshot->removeDirectoryInfo(p("/d")); }, 1, 1},
        {"clear", [&] { m_snapshot->clear(); }, 0, 0},
        {"a folder again", [&] { folder("", "root"); }, 0, 1},
    };
    for (const Expect& step : steps) {
        // Adds the step's name to any failure inside the loop body.
        SCOPED_TRACE(step.after);
        step.change();
        int files = -1, folders = -1;
        ASSERT_TRUE(m_snapshot->getCounts(files, folders));
        EXPECT_EQ(step.files, files);
        EXPECT_EQ(step.folders, folders);
    }
}
