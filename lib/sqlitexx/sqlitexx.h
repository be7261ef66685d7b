#pragma once
// A thin layer over SQLite 3.
//
// - every failure becomes an exception whose message says what failed,
//   SQLite's own text, the result code and the SQL;
// - every compiled statement is registered with its connection, so closing the
//   connection finalises the statements still alive, and a statement that
//   outlives the close is never finalised twice;
// - parameters are bound one after another by an internal position counter,
//   and typed column reads refuse NULL;
// - savepoints nest under one name;
// - exec, compilation and step are timed, and the slow ones are logged to
//   "sqlitexx:long" (threshold: the setting "sqlitexx.longquerytime").
//
// The wrapper takes no locks: one thread at a time uses a connection and its
// statements (destruction of statements included).

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace sqlitexx {

/// Base of the wrapper's errors: a message and SQLite's result code (0 when
/// the failure is the wrapper's own).
class general_error : public std::exception {
public:
    /// "text -- rc(code)"
    general_error(const std::string& text, int code);
    /// "text -- sqliteText -- rc(code)"
    general_error(const std::string& text, const std::string& sqliteText, int code);
    /// The message as given, code 0.
    explicit general_error(const std::string& message);
    ~general_error() noexcept override {}

    const char* what() const noexcept override { return m_message.c_str(); }
    int code() const { return m_code; }
    /// Appends " -- " and `text` to the message.
    void addMessage(const std::string& text);

private:
    std::string m_message;
    int m_code;
};

/// Every failure that SQLite reports, and the failed integrity and pragma checks.
class sqlite_error : public general_error {
public:
    using general_error::general_error;
};

/// A typed column read met NULL ("Column is null!").
class data_error : public std::runtime_error {
public:
    explicit data_error(const std::string& message) : std::runtime_error(message) {}
};

/// The statements compiled on one opening of a connection and not yet finalised.
class _StatementManager : boost::noncopyable {
public:
    ~_StatementManager();
    void add(sqlite3_stmt* stmt) { m_statements.insert(stmt); }
    /// Finalises `stmt` only when it is still listed.
    void finalize(sqlite3_stmt* stmt);
    /// Finalises every listed statement in ascending handle order and empties the list.
    void finalizeAll();
    size_t size() const { return m_statements.size(); }

private:
    std::set<sqlite3_stmt*> m_statements;
};

/// The shared state of one prepared statement.
struct _StatementData : boost::noncopyable {
    _StatementData(sqlite3* db, const boost::shared_ptr<_StatementManager>& registry,
                   const std::string& sql, const boost::function<void()>& hook);
    ~_StatementData();

    int bindPosition;
    sqlite3* db;
    boost::shared_ptr<_StatementManager> registry;
    sqlite3_stmt* stmt;
    std::string sql;
    boost::function<void()> hook;
    bool active;
};

/// A prepared statement. Copies share one state (bind position, active flag,
/// SQLite statement); the last copy to go finalises it unless its connection
/// already did.
class statement {
public:
    statement() {}
    explicit statement(const boost::shared_ptr<_StatementData>& data) : m_data(data) {}

    /// True when this refers to a prepared statement.
    explicit operator bool() const { return static_cast<bool>(m_data); }

    /// True when a row is ready, false when done. A statement that reported
    /// done keeps answering false, without calling SQLite, until it is reset.
    bool step();
    /// Rewinds the statement; bindings and the bind position stay.
    void reset();
    /// Clears every binding and starts binding again at position 1.
    void clearBindings();

    statement& bind(const std::string& value);
    statement& bind(const char* value) { return bind(std::string(value)); }
    statement& bind(long long value);
    statement& bind(long value) { return bind(static_cast<long long>(value)); }
    statement& bind(int value);
    statement& bind(double value);
    statement& bindNull();
    statement& bindBlob(const std::string& bytes);
    statement& bindBlob(const void* bytes, size_t length);

    /// Typed reads of a column of the current row (index from 0), for long
    /// long, int, double and std::string (text, zero bytes kept). NULL throws
    /// data_error "Column is null!".
    template <class T>
    T column(int index);
    template <class T>
    T col(int index) { return column<T>(index); }
    std::string blobColumn(int index);
    /// SQLite's type code of the column: 1 integer, 2 float, 3 text, 4 blob, 5 NULL.
    int columnType(int index);
    int columnCount() const;
    std::string columnName(int index) const;

    /// Compiles the statement when it is not compiled yet.
    void ensurePrepared();

    const std::string& sql() const;

private:
    void callHook();
    void beforeUse();
    /// beforeUse, then data_error when the column is NULL.
    void beforeRead(int index);
    template <class Describe, class Call>
    statement& bindWith(const char* errorText, Describe describe, Call call);
    [[noreturn]] void throwBindError(const char* text, int rc);

    boost::shared_ptr<_StatementData> m_data;
};

template <> long long statement::column<long long>(int index);
template <> int statement::column<int>(int index);
template <> double statement::column<double>(int index);
template <> std::string statement::column<std::string>(int index);

/// One SQLite connection. Held through a boost::shared_ptr and never copied.
class db : boost::noncopyable {
public:
    typedef boost::shared_ptr<db> ptr;

    explicit db(const boost::function<void()>& beforeCall = boost::function<void()>(),
                bool lazyPrepare = false);
    db(const std::string& path, int flags,
       const boost::function<void()>& beforeCall = boost::function<void()>(),
       bool lazyPrepare = false);
    /// Closes; any error of the close is swallowed.
    ~db();

    /// Opens `path` with SQLite's open flags (6: read-write and create).
    void open(const std::string& path, int flags);
    /// Finalises every live statement, then closes. Does nothing when closed.
    void close();
    bool isOpen() const { return m_handle != nullptr; }

    /// "PRAGMA integrity_check(1);" must answer "ok".
    void checkIntegrity();

    statement prepare(const std::string& sql);
    statement prepare(const std::ostringstream& sql) { return prepare(sql.str()); }
    /// Runs every statement of the text; no rows are returned.
    void exec(const std::string& sql);
    void exec(const std::ostringstream& sql) { exec(sql.str()); }

    /// Savepoints all carry one name, so they nest: release and rollback act on
    /// the most recent one still open; releasing the outermost one commits.
    void savepoint();
    void release();
    /// Undoes the changes since the most recent savepoint and closes it.
    void rollback();

    bool tableExists(const std::string& name);
    bool indexExists(const std::string& name);

    /// Rows changed by the most recent INSERT, UPDATE or DELETE.
    int changes();
    long long lastInsertRowId();

    void setSynchronous(int level);
    int getSynchronous();

    void createFunction(const std::string& name, int argumentCount, void* userData,
                        void (*fn)(sqlite3_context*, int, sqlite3_value**));

    /// `handler` is called every `instructions` virtual-machine instructions of a
    /// running statement; returning false stops the statement (SQLITE_INTERRUPT).
    void setProgressHandler(int instructions, const boost::function<bool()>& handler);
    void clearProgressHandler();
    /// The one call allowed from another thread while a statement runs.
    void interrupt();

    /// The text with every single quote doubled.
    static std::string escape(const std::string& text);

    sqlite3* handle() const { return m_handle; }
    /// Statements compiled on this opening and not finalised yet.
    size_t liveStatements() const { return m_registry ? m_registry->size() : 0; }

private:
    void callHook();
    bool existsInMaster(const char* sql, const std::string& name);
    /// Runs `sql` (one statement without rows) as exec does, through a
    /// statement compiled on first use and kept in `slot` until close.
    void execKept(sqlite3_stmt*& slot, const char* sql);
    void finalizeKept();
    static int progressCallback(void* self);

    sqlite3* m_handle;
    // The savepoint statements, run for every operation: compiled once.
    sqlite3_stmt* m_savepoint = nullptr;
    sqlite3_stmt* m_release = nullptr;
    sqlite3_stmt* m_rollbackTo = nullptr;
    boost::shared_ptr<_StatementManager> m_registry;
    boost::function<bool()> m_progressHandler;
    boost::function<void()> m_beforeCall;
    bool m_lazyPrepare;
};

/// The monotonic clock (microseconds) used to time queries. Tests replace it;
/// null restores the default.
typedef unsigned long long (*Clock)();
void setClock(Clock clock);

}  // namespace sqlitexx
