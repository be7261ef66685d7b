/*
 * Carries each message from a LogEvent through Logger::write() to the installed sinks. A
 * process-wide registry holds the loggers, named by colon-separated category, and the sink list,
 * both under one mutex. write() takes a reference to the list and releases the mutex before it
 * calls a sink, so sinks may run on several threads at once and may use the registry themselves. A
 * new category copies its level from an ancestor; write() itself does not filter by level.
 */
#include "voveri/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Voveri {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger::ptr> loggers;
    // Copy-on-write: writers swap in a new vector, readers take a reference.
    boost::shared_ptr<const std::vector<LogSink::ptr> > sinks{new std::vector<LogSink::ptr>()};
    // Zero point of elapsedMicroseconds(): the first use of the registry, not the start of the
    // process.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Registry& registry()
{
    static Registry* r = new Registry();  // lives until exit; loggers are used from static destructors
    return *r;
}

// Stays null until setCurrentFiberFunction() is called; up to then write() passes sinks a null
// fiber.
std::atomic<void* (*)()> g_currentFiber{nullptr};

std::string parentName(const std::string& name)
{
    // Cuts at the last colon: "a:b" gives "a", and "a" gives the empty name of the root.
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

bool isBelow(const std::string& name, const std::string& ancestor)
{
    if (ancestor.empty())
        return true;
    // The colon test keeps siblings apart: "voveri:iomanager" starts with "voveri:io" but has an m
    // at index 9, so it is not below it.
    return name == ancestor ||
           (name.size() > ancestor.size() && name.compare(0, ancestor.size(), ancestor) == 0 &&
            name[ancestor.size()] == ':');
}

// Keeps a sink that throws from taking the logging thread down with it.
thread_local bool t_inSink = false;

}  // namespace

Logger::ptr Log::lookup(const std::string& category)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::map<std::string, Logger::ptr>::iterator it = r.loggers.find(category);
    if (it != r.loggers.end())
        return it->second;
    // A new category starts at the level of its nearest existing ancestor.
    Log::Level level = Log::INFO;
    // For "a:b:c" this tries "a:b", "a" and then the empty root name; the first one found gives
    // the level. With none, INFO stays.
    for (std::string p = category; !p.empty();) {
        p = parentName(p);
        std::map<std::string, Logger::ptr>::iterator pit = r.loggers.find(p);
        if (pit != r.loggers.end()) {
            level = pit->second->level();
            break;
        }
    }
    Logger::ptr logger(new Logger(category, level));
    r.loggers[category] = logger;
    return logger;
}

Logger::ptr Log::root() { return lookup(std::string()); }

void Log::setLevel(const std::string& category, Level level)
{
    // Creates the category when missing, so that later descendants inherit the level. It must come
    // before the lock below, as lookup() takes the same non-recursive mutex.
    lookup(category);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Overwrites levels set earlier on descendants, so a finer setting has to be made after the
    // coarser one.
    for (auto& entry : r.loggers)
        if (isBelow(entry.first, category))
            entry.second->level(level);
}

void Log::addSink(const LogSink::ptr& sink)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    boost::shared_ptr<std::vector<LogSink::ptr> > next(new std::vector<LogSink::ptr>(*r.sinks));
    next->push_back(sink);
    r.sinks = next;
}

void Log::removeSink(const LogSink::ptr& sink)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    boost::shared_ptr<std::vector<LogSink::ptr> > next(new std::vector<LogSink::ptr>(*r.sinks));
    next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    // A write() already holding the old list may still call the sink after this returns; that
    // list's reference keeps the sink alive meanwhile.
    r.sinks = next;
}

void Log::clearSinks()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.sinks.reset(new std::vector<LogSink::ptr>());
}

const char* Log::levelName(Level level)
{
    switch (level) {
    case NONE: return "NONE";
    case FATAL: return "FATAL";
    case ERROR: return "ERROR";
    case WARN: return "WARN";
    case INFO: return "INFO";
    case VERBOSE: return "VERBOSE";
    case DEBUG: return "DEBUG";
    case TRACE: return "TRACE";
    }
    return "UNKNOWN";
}

bool Log::parseLevel(const std::string& text, Level& level)
{
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "WARNING")
        upper = "WARN";
    // Accepts a level's name in any case, or its number just as std::to_string writes it, so a
    // leading zero or space fails. On failure the caller's level is unchanged.
    for (int i = NONE; i <= TRACE; ++i) {
        if (upper == levelName(static_cast<Level>(i)) || upper == std::to_string(i)) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

unsigned long long Log::elapsedMicroseconds()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - registry().start)
                                               .count());
}

unsigned long Log::threadId()
{
    static thread_local unsigned long tid = static_cast<unsigned long>(::syscall(SYS_gettid));
    return tid;
}

void Log::setCurrentFiberFunction(void* (*fn)()) { g_currentFiber.store(fn); }

LogEvent::LogEvent(Logger::ptr logger, Log::Level level, const char* file, int line)
    : m_logger(logger), m_level(level), m_file(file), m_line(line)
{
}

LogEvent::~LogEvent()
{
    // The collected text is written only here, so nothing reaches a sink before the event is
    // destroyed.
    try {
        m_logger->write(m_level, m_os.str(), m_file, m_line);
    } catch (...) {
        // Logging never throws out of a destructor.
    }
}

void Logger::write(Log::Level level, const std::string& message, const char* file, int line)
{
    if (t_inSink)
        return;  // a sink that logs would recurse
    boost::shared_ptr<const std::vector<LogSink::ptr> > sinks;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        sinks = r.sinks;
    }
    if (sinks->empty())
        return;
    boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    unsigned long long elapsed = Log::elapsedMicroseconds();
    void* (*fiberFn)() = g_currentFiber.load();
    void* fiber = fiberFn ? fiberFn() : nullptr;
    // Set for this thread alone; other threads go on logging. Whatever a sink throws is caught
    // inside the loop, so the reset after it is still reached.
    t_inSink = true;
    for (const LogSink::ptr& sink : *sinks) {
        try {
            sink->log(m_name, now, elapsed, Log::threadId(), fiber, level, message, file, line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "log sink failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "log sink failed\n");
        }
    }
    t_inSink = false;
}

SyslogLogSink::SyslogLogSink(int facility) : m_facility(facility) {}

int SyslogLogSink::facilityFromName(const std::string& name)
{
    static const struct {
        const char* name;
        int facility;
    } table[] = {{"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"local0", LOG_LOCAL0},
                 {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
                 {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
                 {"local7", LOG_LOCAL7}};
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : table)
        if (lower == entry.name)
            return entry.facility;
    // Must not reach the constructor as a facility: OR-ed with a priority, -1 stays -1 and the
    // priority is lost.
    return -1;
}

static int syslogPriority(Log::Level level)
{
    switch (level) {
    case Log::FATAL: return LOG_CRIT;
    case Log::ERROR: return LOG_ERR;
    case Log::WARN: return LOG_WARNING;
    case Log::INFO: return LOG_INFO;
    // VERBOSE, DEBUG and TRACE share this priority, as does NONE; the level name in the text still
    // tells them apart.
    default: return LOG_DEBUG;
    }
}

void SyslogLogSink::log(const std::string& category, const boost::posix_time::ptime&,
                        unsigned long long, unsigned long threadId, void* fiber, Log::Level level,
                        const std::string& message, const char* file, int line)
{
    ::syslog(m_facility | syslogPriority(level), "%s %lu %p %s %s:%d %s", Log::levelName(level),
             threadId, fiber, category.c_str(), file ? file : "", line, message.c_str());
}

void StderrLogSink::log(const std::string& category, const boost::posix_time::ptime& utcTime,
                        unsigned long long elapsed, unsigned long threadId, void* fiber,
                        Log::Level level, const std::string& message, const char* file, int line)
{
    std::ostringstream os;
    os << boost::posix_time::to_simple_string(utcTime) << ' ' << elapsed << ' '
       << Log::levelName(level) << ' ' << threadId << ' ' << fiber << ' ' << category << ' '
       << (file ? file : "") << ':' << line << ' ' << message << '\n';
    std::string text = os.str();
    // The whole line goes out in one call, and stdio locks the stream for each call, so lines from
    // different threads do not mix.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace Voveri
