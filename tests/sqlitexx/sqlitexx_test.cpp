/*
 * Tests the SQLite wrapper against a real database file in a fresh temporary directory, so that
 * commits can be checked through a second connection and damage can be written straight into the
 * file. The fixture opens the database and hooks a capturing sink into the log, then detaches the
 * sink and deletes the directory afterwards. Tests of finalising and slow calls read the wrapper's
 * behaviour from captured log lines; others compare exception texts and codes, or count calls of a
 * hook. The clock and the slow-query threshold outlive a single test, so they have to be put back.
 */
#include "lib/sqlitexx/sqlitexx.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "voveri/config.h"
#include "voveri/log.h"

namespace {

struct CapturedLine {
    std::string category;
    std::string message;
};

// Keeps log lines in memory. One mutex guards the list, and messages() returns a copy, so a caller
// can walk its result while further lines arrive.
class CaptureSink : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long,
             unsigned long, void*, Voveri::Log::Level, const std::string& message, const char*,
             int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(CapturedLine{category, message});
    }
    std::vector<std::string> messages(const std::string& category)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const CapturedLine& line : m_lines)
            if (line.category == category)
                result.push_back(line.message);
        return result;
    }
    size_t count(const std::string& category, const std::string& prefix)
    {
        // No lock is taken here: messages() locks the mutex itself, and std::mutex must not be
        // locked twice by one thread.
        size_t n = 0;
        for (const std::string& m : messages(category))
            if (m.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

class SqlitexxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/sqlitexx_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/test.db";
        m_db.reset(new sqlitexx::db(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        // The sink is attached after the database is open, so lines logged by that first open are
        // not captured.
        m_sink.reset(new CaptureSink);
        Voveri::Log::addSink(m_sink);
    }
    void TearDown() override
    {
        Voveri::Log::removeSink(m_sink);
        Voveri::Log::setLevel("sqlitexx", Voveri::Log::INFO);
        sqlitexx::setClock(nullptr);
        // The connection goes before its directory is deleted. A test may already have closed it.
        m_db.reset();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Runs a query and returns the first column of its first row. The statement is local, so it is
    // finalised on return and leaves no read open on that connection; an open read could hold back
    // a commit or pin an old view of the data. It uses EXPECT because ASSERT needs a void
    // function.
    long long scalar(sqlitexx::db& db, const std::string& sql)
    {
        sqlitexx::statement s = db.prepare(sql);
        EXPECT_TRUE(s.step());
        return s.column<long long>(0);
    }

    std::string m_dir, m_path;
    sqlitexx::db::ptr m_db;
    boost::shared_ptr<CaptureSink> m_sink;
};

TEST_F(SqlitexxTest, SavepointsNestAndOnlyTheOutermostReleaseCommits)
{
    m_db->exec("CREATE TABLE t (v INTEGER)");
    // A second connection to the same file sees committed data only, which makes it the witness
    // for when the commit happens.
    sqlitexx::db other(m_path, SQLITE_OPEN_READWRITE);

    m_db->savepoint();
    m_db->exec("INSERT INTO t VALUES (1)");
    m_db->savepoint();
    m_db->exec("INSERT INTO t VALUES (2)");
    m_db->rollback();  // undoes the inner work only and closes the inner savepoint
    EXPECT_EQ(1, scalar(*m_db, "SELECT COUNT(*) FROM t"));
    EXPECT_EQ(0, scalar(other, "SELECT COUNT(*) FROM t"));  // nothing committed yet

    m_db->savepoint();
    m_db->exec("INSERT INTO t VALUES (3)");
    m_db->release();  // inner: still not committed
    EXPECT_EQ(0, scalar(other, "SELECT COUNT(*) FROM t"));
    m_db->release();  // outermost: commits
    // Rows 1 and 3 remain, as 2 was rolled back: the count is 2 and the sum 1 + 3 = 4. The sum
    // shows which rows survived, since 1 and 2 would give 3.
    EXPECT_EQ(2, scalar(other, "SELECT COUNT(*) FROM t"));
    EXPECT_EQ(4, scalar(other, "SELECT SUM(v) FROM t"));
}

TEST_F(SqlitexxTest, StepAfterDoneAndBindPositionAfterReset)
{
    sqlitexx::statement s = m_db->prepare("SELECT ?");
    sqlitexx::statement copy = s;  // copies share one state
    s.bind(42);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(42, copy.column<int>(0));
    EXPECT_FALSE(s.step());
    EXPECT_FALSE(copy.step());  // stays done until reset, without calling SQLite
    s.reset();
    ASSERT_TRUE(s.step());  // runs again from the start, bindings kept
    EXPECT_EQ(42, s.column<long long>(0));

    // Resetting restarts the statement but leaves the bind position where it was. The first bind
    // took position 1, so the next one goes to 2.
    s.reset();
    try {
        s.bind(7);  // position 2 of a one-parameter statement
        FAIL() << "bind past the last parameter succeeded";
    } catch (const sqlitexx::sqlite_error& e) {
        EXPECT_EQ(SQLITE_RANGE, e.code());
        std::string what = e.what();
        EXPECT_EQ(0u, what.find("Unable to bind int value -- rc(25) -- "));
        EXPECT_NE(std::string::npos, what.find("SELECT ?"));
        // The last 11 characters are exactly "Position: 2".
        EXPECT_EQ("Position: 2", what.substr(what.size() - 11));
    }
    s.reset();
    // Clearing the bindings also moves the bind position back to 1, so the text below lands in the
    // only parameter.
    s.clearBindings();
    s.bind(std::string("x"));
    ASSERT_TRUE(s.step());
    EXPECT_EQ("x", s.column<std::string>(0));
}

TEST_F(SqlitexxTest, NullColumnsAndWholeTexts)
{
    m_db->exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB)");
    sqlitexx::statement ins = m_db->prepare("INSERT INTO t VALUES (?, ?, ?)");
    // The length is given because the text holds a zero byte; without it the string would end
    // after "ab".
    const std::string withZero("ab\0cd", 5);
    ins.bindNull().bind(withZero).bindBlob(withZero.data(), withZero.size());
    // An INSERT yields no row, so step returns false on success; failures are thrown.
    EXPECT_FALSE(ins.step());
    EXPECT_EQ(1, m_db->changes());

    sqlitexx::statement s = m_db->prepare("SELECT a, b, c FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(SQLITE_NULL, s.columnType(0));
    EXPECT_EQ(SQLITE_TEXT, s.columnType(1));
    EXPECT_EQ(SQLITE_BLOB, s.columnType(2));
    EXPECT_EQ(SQLITE_NULL, s.columnType(3));  // outside the result reads as NULL
    // Index 0 is a stored NULL and index 3 lies past the three columns; the typed reads must
    // refuse both in the same way.
    for (int index : {0, 3}) {
        EXPECT_THROW(s.column<long long>(index), sqlitexx::data_error);
        EXPECT_THROW(s.column<int>(index), sqlitexx::data_error);
        EXPECT_THROW(s.column<double>(index), sqlitexx::data_error);
        EXPECT_THROW(s.column<std::string>(index), sqlitexx::data_error);
        EXPECT_THROW(s.blobColumn(index), sqlitexx::data_error);
    }
    try {
        s.col<long long>(0);
    } catch (const sqlitexx::data_error& e) {
        EXPECT_STREQ("Column is null!", e.what());
    }
    EXPECT_EQ(withZero, s.column<std::string>(1));
    EXPECT_EQ(withZero, s.blobColumn(2));
    EXPECT_EQ(3, s.columnCount());
    EXPECT_EQ("b", s.columnName(1));
    EXPECT_EQ("", s.columnName(9));
}

TEST_F(SqlitexxTest, CloseFinalisesLiveStatementsExactlyOnce)
{
    // The "finalizing" lines counted below need this category at DEBUG.
    Voveri::Log::setLevel("sqlitexx:all", Voveri::Log::DEBUG);
    {
        sqlitexx::statement a = m_db->prepare("SELECT 1");
        sqlitexx::statement b = m_db->prepare("SELECT 2");
        EXPECT_EQ(2u, m_db->liveStatements());
        // Closing finalises both statements while their objects still exist. Their destructors run
        // at the end of the block and must leave the handles alone.
        m_db->close();
        EXPECT_FALSE(m_db->isOpen());
        EXPECT_EQ(2u, m_sink->count("sqlitexx:all", "finalizing "));
        m_db->close();  // closing again does nothing
    }
    // The statements went after the close: not finalised a second time.
    EXPECT_EQ(2u, m_sink->count("sqlitexx:all", "finalizing "));

    // A statement destroyed while its connection is open is finalised by its own destruction.
    m_db->open(m_path, SQLITE_OPEN_READWRITE);
    { sqlitexx::statement c = m_db->prepare("SELECT 3"); }
    EXPECT_EQ(0u, m_db->liveStatements());
    // Two from the close and one from the destroyed statement make 3.
    EXPECT_EQ(3u, m_sink->count("sqlitexx:all", "finalizing "));
    try {
        m_db->close();
        m_db->prepare("SELECT 1");
        FAIL() << "prepare on a closed connection succeeded";
    } catch (const sqlitexx::general_error& e) {
        EXPECT_STREQ("no statement manager?!?", e.what());
    }
}

TEST_F(SqlitexxTest, ProgressHandlerInterruptsTheRunningStep)
{
    const char* longQuery =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000) "
        "SELECT COUNT(*) FROM c";
    m_db->setProgressHandler(100, boost::function<bool()>());  // empty: never stops
    EXPECT_EQ(50000, scalar(*m_db, longQuery));

    int calls = 0;
    // Returning true lets the query go on. The fifth call makes 5 < 5 false and stops it, hence
    // exactly 5 calls.
    m_db->setProgressHandler(100, [&calls] { return ++calls < 5; });
    sqlitexx::statement s = m_db->prepare(longQuery);
    try {
        s.step();
        FAIL() << "the handler did not stop the statement";
    } catch (const sqlitexx::sqlite_error& e) {
        EXPECT_EQ(SQLITE_INTERRUPT, e.code());
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to step through prepared statement"));
    }
    EXPECT_EQ(5, calls);
    // The counter is already at 5, so a handler left in place would stop the second run at its
    // first call.
    m_db->clearProgressHandler();
    EXPECT_THROW(s.reset(), sqlitexx::sqlite_error);  // reset reports the interrupted step again
    s.reset();
    ASSERT_TRUE(s.step());
    EXPECT_EQ(50000, s.column<int>(0));
}

// Never set back: the wrapper's timings come from the difference between two readings, not from
// the value itself.
unsigned long long g_fakeNow = 0;
unsigned long long fakeClock() { return g_fakeNow += 100; }  // every timed call takes 100 us

TEST_F(SqlitexxTest, SlowQueriesAreLoggedAboveTheThresholdOnly)
{
    Voveri::Log::setLevel("sqlitexx:long", Voveri::Log::DEBUG);
    Voveri::ConfigVarBase::ptr threshold = Voveri::Config::lookup("sqlitexx.longquerytime");
    ASSERT_TRUE(threshold);
    EXPECT_EQ("10000000", threshold->toString());
    sqlitexx::setClock(&fakeClock);

    threshold->fromString("100");  // exactly as slow as the threshold: no line
    m_db->exec("CREATE TABLE t (v)");
    sqlitexx::statement s = m_db->prepare("SELECT 1");
    s.step();
    EXPECT_TRUE(m_sink->messages("sqlitexx:long").empty());

    // The comparison is strict: 100 us exceeds 99 but did not exceed 100 above. The exec, the
    // prepare and the step now log one line each, in that order.
    threshold->fromString("99");
    m_db->exec("INSERT INTO t VALUES (1)");
    sqlitexx::statement q = m_db->prepare("SELECT v FROM t");
    q.step();
    std::vector<std::string> lines = m_sink->messages("sqlitexx:long");
    // Restored before the ASSERT, which would leave the test early; TearDown does not reset this
    // setting.
    threshold->fromString("10000000");
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" exec INSERT INTO t VALUES (1): 0 (100 us)"));
    EXPECT_NE(std::string::npos, lines[1].find(" preparing SELECT v FROM t: 0 (100 us)"));
    // The first 100 is the step's result code, SQLITE_ROW; the one in brackets is the time. The
    // two lines before show 0, SQLITE_OK.
    EXPECT_NE(std::string::npos, lines[2].find(" step SELECT v FROM t: 100 (100 us)"));
}

TEST_F(SqlitexxTest, FailuresCarryTextCodeAndSql)
{
    sqlitexx::db closed;
    try {
        // SQLITE_OPEN_CREATE creates the file but not the folders above it, so the open fails.
        closed.open(m_dir + "/missing/folder/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        FAIL();
    } catch (const sqlitexx::sqlite_error& e) {
        EXPECT_EQ(SQLITE_CANTOPEN, e.code());
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to open database! -- "));
        EXPECT_NE(std::string::npos, std::string(e.what()).find(" -- rc(14)"));
    }
    EXPECT_FALSE(closed.isOpen());

    try {
        m_db->exec("SELEKT 1");
        FAIL();
    } catch (const sqlitexx::sqlite_error& e) {
        EXPECT_EQ(SQLITE_ERROR, e.code());
        // For exec, SQLite's text comes before the code; for prepare below, the code comes first.
        // Both end with the SQL.
        EXPECT_EQ("Failure executing SQL -- near \"SELEKT\": syntax error -- rc(1) -- SELEKT 1",
                  std::string(e.what()));
    }
    try {
        m_db->prepare("SELECT * FROM nowhere");
        FAIL();
    } catch (const sqlitexx::sqlite_error& e) {
        EXPECT_EQ("Unable to prepare SQL -- rc(1) -- no such table: nowhere -- SELECT * FROM nowhere",
                  std::string(e.what()));
    }
}

TEST_F(SqlitexxTest, ChecksAndHelpers)
{
    m_db->checkIntegrity();
    m_db->exec("CREATE TABLE \"it's\" (v)");
    EXPECT_TRUE(m_db->tableExists("it's"));  // bound, not spliced
    EXPECT_FALSE(m_db->tableExists("missing"));
    // The name exists, but as a table, so the index lookup must not find it.
    EXPECT_FALSE(m_db->indexExists("it's"));
    EXPECT_EQ("it''s", sqlitexx::db::escape("it's"));
    m_db->setSynchronous(1);
    EXPECT_EQ(1, m_db->getSynchronous());
    m_db->exec("INSERT INTO \"it's\" VALUES (5)");
    // This is the row's id, 1 for the first row, and not the stored value 5.
    EXPECT_EQ(1, m_db->lastInsertRowId());
}

TEST_F(SqlitexxTest, IntegrityCheckReportsDamage)
{
    m_db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t (v);");
    // One savepoint around the loop makes 2000 inserts a single commit.
    m_db->savepoint();
    sqlitexx::statement ins = m_db->prepare("INSERT INTO t (v) VALUES (?)");
    for (int i = 0; i < 2000; ++i) {
        ins.reset();
        // Without this the second round would bind to position 2 and throw.
        ins.clearBindings();
        ins.bind("value number " + std::to_string(i));
        ins.step();
    }
    m_db->release();
    long long pageSize = scalar(*m_db, "PRAGMA page_size");
    // The file is edited behind SQLite's back, so the connection is closed first and reopened
    // later to read the pages from disk. This also finalises the insert statement, which is still
    // alive.
    m_db->close();
    {
        // Overwrite the body of an index page: the file stays a database, its contents do not add up.
        std::fstream f(m_path, std::ios::in | std::ios::out | std::ios::binary);
        // With 4096-byte pages this is offset 49352, 200 bytes into the thirteenth page. The 300
        // bytes of junk end at byte 500 of the page, so they stay within it even at SQLite's
        // smallest page size of 512.
        f.seekp(pageSize * 12 + 200);
        std::string junk(300, '\x7f');
        f.write(junk.data(), junk.size());
    }
    m_db->open(m_path, SQLITE_OPEN_READWRITE);
    try {
        m_db->checkIntegrity();
        FAIL() << "damage not found";
    } catch (const sqlitexx::sqlite_error& e) {
        std::string what = e.what();
        EXPECT_EQ(0u, what.find("Corrupt DB: ")) << what;
        // The damage is told by the text alone; the exception carries code 0.
        EXPECT_EQ(0, e.code());
    }
}

TEST_F(SqlitexxTest, BeforeCallHookAndLazyPreparation)
{
    int calls = 0;
    for (bool lazy : {false, true}) {
        calls = 0;
        sqlitexx::db db([&calls] { ++calls; }, lazy);
        db.open(m_path, SQLITE_OPEN_READWRITE);
        EXPECT_EQ(1, calls);
        sqlitexx::statement s = db.prepare("SELECT ?");
        EXPECT_EQ(lazy ? 2 : 3, calls);  // prepare, and the compilation unless lazy
        // Compiling in prepare costs one extra hook call, so the eager counts below stay one above
        // the lazy ones: 4 against 3 after bind, 5 against 4 after step.
        const int compiled = lazy ? 0 : 1;
        s.bind(5);  // a lazy statement compiles here instead (one call either way)
        EXPECT_EQ(3 + compiled, calls);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(4 + compiled, calls);
        EXPECT_EQ(5, s.column<int>(0));  // the read and its type check
        EXPECT_EQ(6 + compiled, calls);
        s.reset();
        db.changes();
        sqlitexx::db::escape("x");
        s.columnCount();
        // The four calls above add just one hook call between them.
        EXPECT_EQ(7 + compiled, calls);
    }
    // A lazy statement that first meets step compiles there and calls the hook once.
    sqlitexx::db db([&calls] { ++calls; }, true);
    db.open(m_path, SQLITE_OPEN_READWRITE);
    sqlitexx::statement s = db.prepare("SELECT 1");
    // Cleared after the open and the prepare, so that only the step is counted.
    calls = 0;
    ASSERT_TRUE(s.step());
    EXPECT_EQ(1, calls);
}

}  // namespace
