/*
 * Runs SQL through SQLite's C interface and turns its result codes into exceptions that carry the
 * failed text. A connection hands out statements that share its handle, its hook and a registry of
 * compiled statements; the registry is what lets a close finalise statements whose owners still
 * hold them. A statement compiles either in prepare() or, in lazy mode, at its first bind, step or
 * read, then takes parameters by a running position and yields rows by step(). To run it again,
 * call reset(), then clearBindings() if new values are to be bound. The savepoint calls go round
 * the registry and keep three compiled statements of their own, which must be finalised before the
 * handle can close.
 */
#include "lib/sqlitexx/sqlitexx.h"

#include <atomic>

#include <sqlite3.h>

#include "voveri/config.h"
#include "voveri/log.h"
#include "voveri/timer.h"

namespace sqlitexx {

namespace {

Voveri::Logger::ptr logAll()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("sqlitexx:all");
    return log;
}

Voveri::Logger::ptr logLong()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("sqlitexx:long");
    return log;
}

// The lookup runs once, on the first call, and later calls share the same variable. Being a local
// static, it is ready even when another file's start-up code asks for it first.
Voveri::ConfigVar<unsigned long long>::ptr longQueryTime()
{
    static Voveri::ConfigVar<unsigned long long>::ptr var =
        Voveri::Config::lookup<unsigned long long>(
            "sqlitexx.longquerytime", 10000000ull,
            "Number of microseconds to let a query run before outputting the query to "
            "sqlitexx:long debug");
    return var;
}

// Registers the setting at start-up so that it is listed and loadable before
// the first query.
const Voveri::ConfigVar<unsigned long long>::ptr g_registerLongQueryTime = longQueryTime();

unsigned long long monotonicMicroseconds() { return Voveri::TimerManager::now(); }

std::atomic<Clock> g_clock(&monotonicMicroseconds);

unsigned long long now() { return g_clock.load()(); }

// The threshold is read at each check, so a changed setting applies to the next query. The
// comparison is strict: with the default, 10000000 us (10 s) is not slow and 10000001 us is.
bool isSlow(unsigned long long elapsed) { return elapsed > longQueryTime()->val(); }

bool allEnabled() { return logAll()->enabled(Voveri::Log::DEBUG); }

// Turns a typed handle into a plain pointer, so that the log stream prints its address.
const void* addr(const void* p) { return p; }

// SQLite keeps this text for the latest call on the handle and may overwrite it on the next one.
// Take the copy before any further call on the same handle, cleanup included.
std::string errorText(sqlite3* handle)
{
    const char* text = handle ? sqlite3_errmsg(handle) : nullptr;
    return text ? text : "";
}

// Gives, for example, "Unable to prepare SQL -- rc(1)" for that text and code 1.
std::string formatCode(const std::string& text, int code)
{
    std::ostringstream os;
    os << text << " -- rc(" << code << ")";
    return os.str();
}

// Message order: text -- rc(code) -- SQLite's text -- SQL.
sqlite_error statementError(const std::string& text, int rc, sqlite3* handle,
                            const std::string& sql)
{
    sqlite_error e(text, rc);
    e.addMessage(errorText(handle));
    e.addMessage(sql);
    return e;
}

}  // namespace

void setClock(Clock clock) { g_clock.store(clock ? clock : &monotonicMicroseconds); }

// ---------------------------------------------------------------------------
// Errors

general_error::general_error(const std::string& text, int code)
    : m_message(formatCode(text, code)), m_code(code)
{
}

// Here SQLite's text stands before the code, for example "Unable to open database! -- unable to
// open database file -- rc(14)". Errors built by statementError have the code first.
general_error::general_error(const std::string& text, const std::string& sqliteText, int code)
    : m_message(formatCode(text + " -- " + sqliteText, code)), m_code(code)
{
}

// No "rc" part is added, so a message without one comes from the wrapper's own checks.
general_error::general_error(const std::string& message) : m_message(message), m_code(0) {}

void general_error::addMessage(const std::string& text)
{
    m_message += " -- ";
    m_message += text;
}

// ---------------------------------------------------------------------------
// Statement registry

_StatementManager::~_StatementManager() { finalizeAll(); }

void _StatementManager::finalize(sqlite3_stmt* stmt)
{
    // A statement that finalizeAll() has already released is no longer listed. Without this test
    // the destructor of its shared state would finalise the same pointer a second time.
    if (m_statements.erase(stmt) == 0)
        return;
    VOVERI_LOG_DEBUG(logAll()) << "finalizing " << addr(stmt);
    sqlite3_finalize(stmt);
}

// The shared states of live statements keep their old pointers. Emptying the list is what makes
// their later finalize() calls do nothing.
void _StatementManager::finalizeAll()
{
    for (sqlite3_stmt* stmt : m_statements) {
        VOVERI_LOG_DEBUG(logAll()) << "finalizing " << addr(stmt);
        sqlite3_finalize(stmt);
    }
    m_statements.clear();
}

// Nothing is compiled here: stmt stays null until ensurePrepared() fills it, and the other methods
// take null to mean "not compiled yet". Holding the registry by shared pointer keeps it valid for
// statements that outlive the connection object.
_StatementData::_StatementData(sqlite3* db_, const boost::shared_ptr<_StatementManager>& registry_,
                               const std::string& sql_, const boost::function<void()>& hook_)
    : bindPosition(0), db(db_), registry(registry_), stmt(nullptr), sql(sql_), hook(hook_),
      active(true)
{
}

_StatementData::~_StatementData()
{
    if (stmt && registry)
        registry->finalize(stmt);
}

// ---------------------------------------------------------------------------
// Statement

const std::string& statement::sql() const
{
    // Static, because the method returns a reference and a local string would be gone by the time
    // the caller reads it.
    static const std::string empty;
    return m_data ? m_data->sql : empty;
}

// Callers must have checked m_data first; it is dereferenced here without a test.
void statement::callHook()
{
    if (m_data->hook)
        m_data->hook();
}

void statement::beforeUse()
{
    if (!m_data)
        throw general_error("no statement");
    // ensurePrepared() runs the hook itself when it compiles, so calling it here only in the other
    // case gives one hook call per use.
    if (m_data->stmt)
        callHook();
    else
        ensurePrepared();
}

void statement::ensurePrepared()
{
    if (!m_data)
        throw general_error("no statement");
    _StatementData& d = *m_data;
    if (d.stmt)
        return;
    callHook();
    sqlite3_stmt* stmt = nullptr;
    unsigned long long start = now();
    // The length counts the closing NUL, which spares SQLite a copy of the text. With no tail
    // pointer requested, only the first statement of the text is compiled and whatever follows it
    // is ignored; exec() is the call for several statements.
    int rc = sqlite3_prepare_v2(d.db, d.sql.c_str(), static_cast<int>(d.sql.size() + 1), &stmt,
                                nullptr);
    unsigned long long elapsed = now() - start;
    if (allEnabled()) {
        VOVERI_LOG_DEBUG(logAll()) << addr(d.db) << " " << addr(stmt) << " preparing " << d.sql
                                   << ": " << rc;
    }
    if (isSlow(elapsed)) {
        VOVERI_LOG_DEBUG(logLong()) << addr(d.db) << " " << addr(stmt) << " preparing " << d.sql
                                    << ": " << rc << " (" << elapsed << " us)";
    }
    if (rc != SQLITE_OK) {
        // The error is built before the cleanup, while the handle still holds the text of the
        // failed compilation.
        sqlite_error e = statementError("Unable to prepare SQL", rc, d.db, d.sql);
        if (stmt)
            sqlite3_finalize(stmt);
        throw e;
    }
    if (!stmt)
        // Text without any SQL statement (empty, or only a comment): refuse it
        // rather than carry a statement that cannot run.
        throw sqlite_error("Unable to prepare SQL", "no SQL statement in text", SQLITE_MISUSE);
    // The pointer is stored and registered only after both checks, so a failed compilation leaves
    // the statement uncompiled and the next use tries again.
    d.stmt = stmt;
    if (d.registry)
        d.registry->add(stmt);
    d.active = true;
}

bool statement::step()
{
    if (!m_data)
        throw general_error("no statement");
    _StatementData& d = *m_data;
    // Remembered before compiling, because ensurePrepared() calls the hook. Without it, the first
    // step of a lazy statement would call the hook twice.
    bool compiledBefore = d.stmt != nullptr;
    if (!compiledBefore)
        ensurePrepared();
    // SQLite restarts a finished statement when it is stepped again, so an INSERT stepped once too
    // often would insert a second row. The flag stops that until reset() sets it. The test stands
    // before the hook, so a finished statement does not trigger it either.
    if (!d.active)
        return false;
    if (compiledBefore)
        callHook();
    unsigned long long start = now();
    int rc = sqlite3_step(d.stmt);
    unsigned long long elapsed = now() - start;
    if (isSlow(elapsed)) {
        VOVERI_LOG_DEBUG(logLong()) << addr(d.db) << " " << addr(d.stmt) << " step " << d.sql
                                    << ": " << rc << " (" << elapsed << " us)";
    }
    if (allEnabled()) {
        VOVERI_LOG_DEBUG(logAll()) << addr(d.db) << " " << addr(d.stmt) << " step " << rc;
    }
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        d.active = false;
        return false;
    }
    // The active flag stays true after a failure, so a further step() goes to SQLite again.
    throw statementError("Unable to step through prepared statement", rc, d.db, d.sql);
}

// A statement not compiled yet has nothing to rewind and is left alone. The bind position is kept:
// after two binds and a reset, the next bind goes to position 3, so call clearBindings() before
// binding new values from the start.
void statement::reset()
{
    if (!m_data || !m_data->stmt)
        return;
    _StatementData& d = *m_data;
    callHook();
    VOVERI_LOG_DEBUG(logAll()) << addr(d.db) << " " << addr(d.stmt) << " resetting";
    // SQLite repeats here the error of a step that failed, so resetting after a failed step can
    // throw as well.
    int rc = sqlite3_reset(d.stmt);
    if (rc != SQLITE_OK)
        throw statementError("Unable to reset statement", rc, d.db, d.sql);
    d.active = true;
}

// SQLite sets the parameters to NULL, and one left unbound afterwards is read as NULL. The
// statement is not rewound: SQLite refuses binds on a statement that is part-way through its rows,
// so call reset() first.
void statement::clearBindings()
{
    if (!m_data || !m_data->stmt)
        return;
    _StatementData& d = *m_data;
    callHook();
    int rc = sqlite3_clear_bindings(d.stmt);
    VOVERI_LOG_DEBUG(logAll()) << addr(d.db) << " " << addr(d.stmt) << " clearing " << rc;
    if (rc != SQLITE_OK)
        throw statementError("Unable to clear bindings", rc, d.db, d.sql);
    d.bindPosition = 0;
}

// The position was already advanced for the failed bind, so the message names the parameter that
// was refused, counted from 1.
void statement::throwBindError(const char* text, int rc)
{
    sqlite_error e = statementError(text, rc, m_data->db, m_data->sql);
    std::ostringstream os;
    os << "Position: " << m_data->bindPosition;
    e.addMessage(os.str());
    throw e;
}

// The shared path of the bind calls: describe writes the value for the log and call hands it to
// SQLite. Both run before this returns, so their lambdas may capture the caller's arguments by
// reference.
template <class Describe, class Call>
statement& statement::bindWith(const char* errorText, Describe describe, Call call)
{
    beforeUse();
    _StatementData& d = *m_data;
    // Tested first so that the text, which may hold a large value, is built only when it will be
    // logged.
    if (logAll()->enabled(Voveri::Log::DEBUG)) {
        std::ostringstream os;
        os << addr(d.db) << " " << addr(d.stmt) << " binding";
        describe(os);
        VOVERI_LOG_DEBUG(logAll()) << os.str();
    }
    // The counter starts at 0 and SQLite numbers parameters from 1, hence the increment before
    // use. A refused bind still uses up its position.
    int rc = call(d.stmt, ++d.bindPosition);
    if (rc != SQLITE_OK)
        throwBindError(errorText, rc);
    return *this;
}

statement& statement::bind(const std::string& value)
{
    return bindWith(
        "Unable to bind string value", [&](std::ostream& os) { os << " '" << value << "'"; },
        [&](sqlite3_stmt* s, int position) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string
            // may be a temporary. The explicit length keeps zero bytes inside the text.
            return sqlite3_bind_text(s, position, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT);
        });
}

statement& statement::bind(long long value)
{
    return bindWith(
        "Unable to bind int64 value", [&](std::ostream& os) { os << " " << value; },
        [&](sqlite3_stmt* s, int position) { return sqlite3_bind_int64(s, position, value); });
}

statement& statement::bind(int value)
{
    return bindWith(
        "Unable to bind int value", [&](std::ostream& os) { os << " " << value; },
        [&](sqlite3_stmt* s, int position) { return sqlite3_bind_int(s, position, value); });
}

statement& statement::bind(double value)
{
    return bindWith(
        "Unable to bind double value", [&](std::ostream& os) { os << " " << value; },
        [&](sqlite3_stmt* s, int position) { return sqlite3_bind_double(s, position, value); });
}

statement& statement::bindNull()
{
    return bindWith(
        "Unable to bind null value", [](std::ostream& os) { os << " NULL"; },
        [](sqlite3_stmt* s, int position) { return sqlite3_bind_null(s, position); });
}

statement& statement::bindBlob(const std::string& bytes)
{
    return bindWith(
        "Unable to bind blob value", [&](std::ostream& os) { os << " blob '" << bytes << "'"; },
        [&](sqlite3_stmt* s, int position) {
            return sqlite3_bind_blob(s, position, bytes.data(), static_cast<int>(bytes.size()),
                                     SQLITE_TRANSIENT);
        });
}

// A null pointer binds SQL NULL whatever the length. The string overload passes a non-null pointer
// even when empty, and so binds a blob of zero length.
statement& statement::bindBlob(const void* bytes, size_t length)
{
    return bindWith(
        "Unable to bind blob value", [](std::ostream& os) { os << " blob"; },
        [&](sqlite3_stmt* s, int position) {
            return sqlite3_bind_blob(s, position, bytes, static_cast<int>(length),
                                     SQLITE_TRANSIENT);
        });
}

int statement::columnType(int index)
{
    beforeUse();
    // An index outside the row counts as NULL, so a typed read of a column that does not exist
    // throws data_error as a real NULL does.
    if (index < 0 || index >= sqlite3_column_count(m_data->stmt))
        return SQLITE_NULL;
    return sqlite3_column_type(m_data->stmt, index);
}

namespace {
const char kColumnIsNull[] = "Column is null!";
}

void statement::beforeRead(int index)
{
    beforeUse();
    if (columnType(index) == SQLITE_NULL)
        throw data_error(kColumnIsNull);
}

// Only NULL is refused. Other types are converted by SQLite's rules, so the text 'abc' reads as 0.
template <>
long long statement::column<long long>(int index)
{
    beforeRead(index);
    return sqlite3_column_int64(m_data->stmt, index);
}

// SQLite returns the low 32 bits of a larger integer: 4294967297 reads as 1. Use the long long
// form where values can exceed an int.
template <>
int statement::column<int>(int index)
{
    beforeRead(index);
    return sqlite3_column_int(m_data->stmt, index);
}

template <>
double statement::column<double>(int index)
{
    beforeRead(index);
    return sqlite3_column_double(m_data->stmt, index);
}

template <>
std::string statement::column<std::string>(int index)
{
    beforeRead(index);
    // The text is fetched before the length because fetching it may convert the value, and the
    // length must be that of the converted text.
    const unsigned char* text = sqlite3_column_text(m_data->stmt, index);
    int length = sqlite3_column_bytes(m_data->stmt, index);
    return text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
}

std::string statement::blobColumn(int index)
{
    beforeRead(index);
    const void* blob = sqlite3_column_blob(m_data->stmt, index);
    int length = sqlite3_column_bytes(m_data->stmt, index);
    // SQLite returns a null pointer for a blob of zero length, which becomes an empty string here.
    // NULL itself has already thrown in beforeRead().
    return blob ? std::string(static_cast<const char*>(blob), length) : std::string();
}

// Does not compile, so a lazy statement reports 0 columns until its first use.
int statement::columnCount() const
{
    return (m_data && m_data->stmt) ? sqlite3_column_count(m_data->stmt) : 0;
}

std::string statement::columnName(int index) const
{
    if (!m_data || !m_data->stmt)
        return std::string();
    const char* name = sqlite3_column_name(m_data->stmt, index);
    // SQLite gives null for an index out of range, which becomes an empty name.
    return name ? name : "";
}

// ---------------------------------------------------------------------------
// Connection

db::db(const boost::function<void()>& beforeCall, bool lazyPrepare)
    : m_handle(nullptr), m_beforeCall(beforeCall), m_lazyPrepare(lazyPrepare)
{
}

db::db(const std::string& path, int flags, const boost::function<void()>& beforeCall,
       bool lazyPrepare)
    : m_handle(nullptr), m_beforeCall(beforeCall), m_lazyPrepare(lazyPrepare)
{
    // If this throws, the destructor does not run; open() has then already closed the handle it
    // got.
    open(path, flags);
}

db::~db()
{
    // An exception leaving a destructor would end the program, so a failed close is dropped here
    // and the handle is dealt with below.
    try {
        close();
    } catch (const std::exception&) {
    }
    if (m_handle) {
        // A close that failed (statements of another owner still alive) leaves
        // the handle: let SQLite release it once they are gone.
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
    }
}

// Methods call this before they touch SQLite, so a hook that throws prevents the call.
void db::callHook()
{
    if (m_beforeCall)
        m_beforeCall();
}

void db::open(const std::string& path, int flags)
{
    callHook();
    finalizeKept();
    VOVERI_LOG_DEBUG(logAll()) << addr(m_handle) << " sqlite version " << sqlite3_libversion();
    // Each opening has its own registry. Statements from an earlier one hold on to theirs and
    // cannot remove entries from this one.
    m_registry.reset(new _StatementManager);
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK || !handle) {
        // SQLite usually returns a handle even when opening fails: it carries the error text and
        // must still be closed, in that order. Without a handle, the general text for the code is
        // used.
        std::string text = handle ? errorText(handle) : sqlite3_errstr(rc);
        if (handle)
            sqlite3_close(handle);
        m_handle = nullptr;
        throw sqlite_error("Unable to open database!", text, rc);
    }
    m_handle = handle;
    VOVERI_LOG_DEBUG(logAll()) << addr(m_handle) << " opened " << path << ": " << rc;
}

void db::close()
{
    if (!m_handle)
        return;
    callHook();
    // sqlite3_close refuses to close while statements remain, so both the kept ones and the
    // registered ones go first.
    finalizeKept();
    if (m_registry) {
        m_registry->finalizeAll();
        m_registry.reset();
    }
    int rc = sqlite3_close(m_handle);
    VOVERI_LOG_DEBUG(logAll()) << addr(m_handle) << " closing " << rc;
    // A refused close leaves the handle valid, so its error text can still be read, and m_handle
    // stays set for another attempt.
    if (rc != SQLITE_OK)
        throw sqlite_error("Unable to close database!", errorText(m_handle), rc);
    m_handle = nullptr;
}

void db::checkIntegrity()
{
    statement check = prepare("PRAGMA integrity_check(1);");
    if (!check.step())
        throw sqlite_error("Corrupt DB: unable to complete integrity check");
    // A NULL answer becomes empty text and so fails the comparison with "ok" instead of throwing
    // data_error.
    std::string answer = check.columnType(0) == SQLITE_NULL ? "" : check.column<std::string>(0);
    if (answer != "ok")
        throw sqlite_error("Corrupt DB: " + answer);
}

statement db::prepare(const std::string& sql)
{
    callHook();
    if (!m_registry)
        throw general_error("no statement manager?!?");
    if (!m_handle)
        throw general_error("no db!?");
    statement result(boost::shared_ptr<_StatementData>(
        new _StatementData(m_handle, m_registry, sql, m_beforeCall)));
    // In lazy mode, faulty SQL is reported at the first use of the statement and not here.
    if (!m_lazyPrepare)
        result.ensurePrepared();
    return result;
}

void db::exec(const std::string& sql)
{
    callHook();
    if (!m_handle)
        throw general_error("no db!?");
    char* error = nullptr;
    unsigned long long start = now();
    int rc = sqlite3_exec(m_handle, sql.c_str(), nullptr, nullptr, &error);
    unsigned long long elapsed = now() - start;
    if (allEnabled()) {
        VOVERI_LOG_DEBUG(logAll()) << addr(m_handle) << " exec " << sql << ": " << rc;
    }
    if (isSlow(elapsed)) {
        VOVERI_LOG_DEBUG(logLong()) << addr(m_handle) << " exec " << sql << ": " << rc << " ("
                                    << elapsed << " us)";
    }
    if (rc != SQLITE_OK) {
        // SQLite allocated this message, so it is copied first and then released with
        // sqlite3_free. It may be null, and freeing null does nothing.
        std::string text = error ? error : "";
        sqlite3_free(error);
        sqlite_error e("Failure executing SQL", text, rc);
        e.addMessage(sql);
        throw e;
    }
    sqlite3_free(error);
}

// Finalising null does nothing, so slots never used need no test. Clearing them makes execKept()
// compile afresh for the next handle.
void db::finalizeKept()
{
    for (sqlite3_stmt** slot : {&m_savepoint, &m_release, &m_rollbackTo}) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

void db::execKept(sqlite3_stmt*& slot, const char* sql)
{
    callHook();
    if (!m_handle)
        throw general_error("no db!?");
    unsigned long long start = now();
    int rc = SQLITE_OK;
    // A failed compilation leaves the slot null, so the next call tries again.
    if (!slot)
        rc = sqlite3_prepare_v2(m_handle, sql, -1, &slot, nullptr);
    std::string text;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(slot);
        // One step is enough for a statement without rows. Either outcome is folded into
        // SQLITE_OK, so that the test at the end sees only real errors.
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            rc = SQLITE_OK;
        else
            text = errorText(m_handle);
        // Needed before the kept statement can run again. The error text was taken above, before
        // this call.
        sqlite3_reset(slot);
    } else {
        text = errorText(m_handle);
    }
    unsigned long long elapsed = now() - start;
    if (allEnabled()) {
        VOVERI_LOG_DEBUG(logAll()) << addr(m_handle) << " exec " << sql << ": " << rc;
    }
    if (isSlow(elapsed)) {
        VOVERI_LOG_DEBUG(logLong()) << addr(m_handle) << " exec " << sql << ": " << rc << " ("
                                    << elapsed << " us)";
    }
    if (rc != SQLITE_OK) {
        sqlite_error e("Failure executing SQL", text, rc);
        e.addMessage(sql);
        throw e;
    }
}

void db::savepoint() { execKept(m_savepoint, "savepoint __SQLITEXX__"); }

void db::release() { execKept(m_release, "release __SQLITEXX__"); }

void db::rollback()
{
    execKept(m_rollbackTo, "rollback to __SQLITEXX__");
    // "rollback to" undoes the changes but leaves the savepoint open, so it must also be released.
    // With two savepoints open, one rollback() undoes the inner work and leaves just the outer
    // one.
    release();
}

// The queries select a bare null, so the answer lies in whether a row comes back, not in its
// value. Names are compared with "=", which is case-sensitive here.
bool db::existsInMaster(const char* sql, const std::string& name)
{
    statement query = prepare(sql);
    query.bind(name);
    return query.step();
}

bool db::tableExists(const std::string& name)
{
    return existsInMaster("select null from sqlite_master where type='table' and name=? limit 1",
                          name);
}

bool db::indexExists(const std::string& name)
{
    return existsInMaster("select null from sqlite_master where type='index' and name=? limit 1",
                          name);
}

int db::changes() { return m_handle ? sqlite3_changes(m_handle) : 0; }

long long db::lastInsertRowId()
{
    callHook();
    return m_handle ? sqlite3_last_insert_rowid(m_handle) : 0;
}

void db::setSynchronous(int level)
{
    std::ostringstream os;
    os << "PRAGMA synchronous = " << level << ";";
    exec(os);
}

int db::getSynchronous()
{
    statement query = prepare("PRAGMA synchronous;");
    if (!query.step())
        throw sqlite_error("Unable to get synchronous pragma setting");
    // Read before the next step, which replaces the current row.
    int level = query.column<int>(0);
    if (query.step())
        throw sqlite_error("Multiple synchronous pragma values?");
    return level;
}

// Passing no step and final callbacks registers a scalar function. No destructor is given for
// userData, so the caller must keep it alive for as long as the function can be called.
void db::createFunction(const std::string& name, int argumentCount, void* userData,
                        void (*fn)(sqlite3_context*, int, sqlite3_value**))
{
    callHook();
    int rc = sqlite3_create_function(m_handle, name.c_str(), argumentCount, SQLITE_ANY, userData,
                                     fn, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqlite_error("Unable to create SQL function", errorText(m_handle), rc);
}

int db::progressCallback(void* self)
{
    // Works on a copy, so a handler that replaces or clears itself while running does not destroy
    // the function being executed.
    boost::function<bool()> handler = static_cast<db*>(self)->m_progressHandler;
    // The meanings are reversed: the handler returns true to go on, while SQLite takes 0 to go on
    // and any other value to stop.
    if (!handler || handler())
        return 0;
    return 1;
}

// Call it after open(), since SQLite learns of the callback here. It is given this object's
// address, which stays valid because a connection is not copied.
void db::setProgressHandler(int instructions, const boost::function<bool()>& handler)
{
    callHook();
    m_progressHandler = handler;
    if (m_handle)
        sqlite3_progress_handler(m_handle, instructions, &db::progressCallback, this);
}

void db::clearProgressHandler()
{
    m_progressHandler.clear();
    if (m_handle)
        sqlite3_progress_handler(m_handle, 0, nullptr, nullptr);
}

// Runs no hook and writes no log; it touches nothing but the handle, which must stay open during
// the call.
void db::interrupt()
{
    if (m_handle)
        sqlite3_interrupt(m_handle);
}

std::string db::escape(const std::string& text)
{
    // %q doubles the quotes but adds none around the text: it's becomes it''s, and the caller
    // writes the enclosing quotes.
    char* escaped = sqlite3_mprintf("%q", text.c_str());
    if (!escaped)
        throw std::bad_alloc();
    std::string result(escaped);
    sqlite3_free(escaped);
    return result;
}

}  // namespace sqlitexx
