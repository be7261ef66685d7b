#pragma once
// Logging by category.
//
// Each source file looks its category up once ("qsync:daemon", "sync:connection")
// and logs through the macros, which test the level before any text is built:
//
//   static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");
//   VOVERI_LOG_INFO(g_log) << "Engine state " << state;
//
// The event is handed to every sink attached to the root when the statement
// ends. ERROR, WARN and INFO are on by default. Sinks are called from any thread.

#include <atomic>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace Voveri {

class Logger;
class LogSink;

struct Log {
    enum Level {
        NONE = 0,
        FATAL = 1,
        ERROR = 2,
        WARN = 3,
        INFO = 4,
        VERBOSE = 5,
        DEBUG = 6,
        TRACE = 7,
    };

    /// The logger of a category; the same object for the same name. Categories
    /// form a tree by their ":"-separated prefixes ("sync" is the parent of
    /// "sync:connection"); the root has the empty name.
    static boost::shared_ptr<Logger> lookup(const std::string& category);
    static boost::shared_ptr<Logger> root();

    /// Sets the level of a category and of every category below it.
    static void setLevel(const std::string& category, Level level);

    /// Attaches a sink to the root: it receives every event that passes its category's level.
    static void addSink(const boost::shared_ptr<LogSink>& sink);
    static void removeSink(const boost::shared_ptr<LogSink>& sink);
    static void clearSinks();

    /// "NONE", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "TRACE".
    static const char* levelName(Level level);
    /// Parses a level name (any case) or number; false when unknown.
    static bool parseLevel(const std::string& text, Level& level);

    /// Microseconds since logging started (the first use of the logging system).
    static unsigned long long elapsedMicroseconds();
    /// The kernel thread id of the calling thread.
    static unsigned long threadId();

    /// The fiber kit installs the function that names the current fiber; until
    /// then the fiber of every event is null.
    static void setCurrentFiberFunction(void* (*fn)());
};

/// Receives log events. Implementations must be safe to call from any thread.
class LogSink : boost::noncopyable {
public:
    typedef boost::shared_ptr<LogSink> ptr;
    virtual ~LogSink() {}
    virtual void log(const std::string& category, const boost::posix_time::ptime& utcTime,
                     unsigned long long elapsedMicroseconds, unsigned long threadId, void* fiber,
                     Log::Level level, const std::string& message, const char* file,
                     int line) = 0;
};

/// One event being composed; written to the sinks when it is destroyed.
class LogEvent : boost::noncopyable {
public:
    LogEvent(boost::shared_ptr<Logger> logger, Log::Level level, const char* file, int line);
    ~LogEvent();

    std::ostream& os() { return m_os; }
    template <class T>
    LogEvent& operator<<(const T& value)
    {
        m_os << value;
        return *this;
    }

private:
    boost::shared_ptr<Logger> m_logger;
    Log::Level m_level;
    const char* m_file;
    int m_line;
    std::ostringstream m_os;
};

class Logger : public boost::enable_shared_from_this<Logger>, boost::noncopyable {
public:
    typedef boost::shared_ptr<Logger> ptr;

    explicit Logger(const std::string& name, Log::Level level = Log::INFO)
        : m_name(name), m_level(level)
    {
    }

    const std::string& name() const { return m_name; }
    Log::Level level() const { return static_cast<Log::Level>(m_level.load(std::memory_order_relaxed)); }
    void level(Log::Level level) { m_level.store(level, std::memory_order_relaxed); }

    /// True when an event of `level` would be written.
    bool enabled(Log::Level level) const
    {
        return level != Log::NONE && static_cast<int>(level) <= m_level.load(std::memory_order_relaxed);
    }

    /// Starts an event; prefer the VOVERI_LOG_* macros, which skip disabled levels cheaply.
    LogEvent log(Log::Level level, const char* file, int line)
    {
        return LogEvent(shared_from_this(), level, file, line);
    }

    /// Hands a finished event to the sinks (used by LogEvent).
    void write(Log::Level level, const std::string& message, const char* file, int line);

private:
    std::string m_name;
    std::atomic<int> m_level;
};

/// Writes events to syslog(3) with the given facility (LOG_USER, LOG_LOCAL0, ...).
class SyslogLogSink : public LogSink {
public:
    explicit SyslogLogSink(int facility);
    /// Parses a facility name ("user", "local0" ... "local7", "daemon"); -1 when unknown.
    static int facilityFromName(const std::string& name);
    void log(const std::string& category, const boost::posix_time::ptime& utcTime,
             unsigned long long elapsedMicroseconds, unsigned long threadId, void* fiber,
             Log::Level level, const std::string& message, const char* file, int line) override;

private:
    int m_facility;
};

/// Writes one line per event to standard error (tools and tests).
class StderrLogSink : public LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime& utcTime,
             unsigned long long elapsedMicroseconds, unsigned long threadId, void* fiber,
             Log::Level level, const std::string& message, const char* file, int line) override;
};

}  // namespace Voveri

// A one-pass loop rather than if/else, so that a log statement under an
// unbraced `if` of the caller's can never capture the caller's `else`.
#define VOVERI_LOG_LEVEL(logger, lvl)                                                 \
    for (bool voveriLogOnce_ = (logger)->enabled(lvl); voveriLogOnce_; voveriLogOnce_ = false) \
        (logger)->log((lvl), __FILE__, __LINE__)

#define VOVERI_LOG_FATAL(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::FATAL)
#define VOVERI_LOG_ERROR(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::ERROR)
#define VOVERI_LOG_WARN(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::WARN)
#define VOVERI_LOG_INFO(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::INFO)
#define VOVERI_LOG_VERBOSE(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::VERBOSE)
#define VOVERI_LOG_DEBUG(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::DEBUG)
#define VOVERI_LOG_TRACE(logger) VOVERI_LOG_LEVEL(logger, ::Voveri::Log::TRACE)
