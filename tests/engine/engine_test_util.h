// Helpers for the engine tests: a recorder of notifications and log lines,
// stand-ins for the synchronizers, and an engine signed in to a test service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "daemon/core/notification.h"
#include "daemon/engine/components.h"
#include "daemon/engine/daemon_impl.h"
#include "daemon/local/event_source.h"
#include "voveri/exception.h"
#include "voveri/fibersync.h"
#include "voveri/log.h"

namespace EngineTest {

// Every notification posted while it lives, in order.
class Notifications {
public:
    Notifications()
    {
        m_id = Sync::NotificationCenter::getInstance()->addListener(
            [this](const Sync::Notification& n, int) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_list.push_back(n);
                m_changed.notify_all();
            },
            Sync::NotificationType::ALL);
    }
    ~Notifications() { Sync::NotificationCenter::getInstance()->removeListener(m_id); }

    std::vector<Sync::Notification> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list;
    }
    /// Every notification but those of `type` (the reachability reports, say).
    std::vector<Sync::Notification> excluding(int64_t type)
    {
        std::vector<Sync::Notification> out;
        for (const Sync::Notification& n : all())
            if (n.type != type)
                out.push_back(n);
        return out;
    }
    /// The codes of the notifications of one type, in order.
    std::vector<int> codes(int64_t type)
    {
        std::vector<int> out;
        for (const Sync::Notification& n : all())
            if (n.type == type)
                out.push_back(n.code);
        return out;
    }
    size_t count(int64_t type) { return codes(type).size(); }
    /// Waits until a notification of `type` with `code` has been posted
    /// (the minute is only a safety net against a hang).
    bool waitFor(int64_t type, int code)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const Sync::Notification& n : m_list)
                if (n.type == type && n.code == code)
                    return true;
            return false;
        });
    }
    /// Waits until `count` notifications of `type` have been posted.
    bool waitForCount(int64_t type, size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t n = 0;
            for (const Sync::Notification& x : m_list)
                n += x.type == type;
            return n >= count;
        });
    }

private:
    int m_id;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Sync::Notification> m_list;
};

// Log lines of the engine's categories ("qsync:..."), in order.
class LogLines : public Voveri::LogSink {
public:
    static boost::shared_ptr<LogLines> install()
    {
        boost::shared_ptr<LogLines> sink(new LogLines);
        Voveri::Log::setLevel("qsync", Voveri::Log::DEBUG);
        Voveri::Log::addSink(sink);
        return sink;
    }
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long,
             void*, Voveri::Log::Level level, const std::string& message, const char*, int) override
    {
        if (category.compare(0, 5, "qsync") != 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string(Voveri::Log::levelName(level)) + " " + message);
        m_changed.notify_all();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    /// Index of the first line that starts with `prefix` ("WARN Startup..."), or -1.
    int find(const std::string& prefix)
    {
        std::vector<std::string> l = lines();
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        return -1;
    }
    bool has(const std::string& prefix) { return find(prefix) >= 0; }
    size_t count(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& line : lines())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    bool waitFor(const std::string& prefix)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const std::string& line : m_lines)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

struct LogGuard {
    LogGuard() : sink(LogLines::install()) {}
    ~LogGuard() { Voveri::Log::removeSink(sink); }
    boost::shared_ptr<LogLines> sink;
};

// The last link of the local chain: counts what reaches it.
class StandInLocalSynchronizer : public Sync::EventSink {
public:
    void handleEvent(const Sync::LocalEvent&) override { ++events; }
    std::atomic<int> events{0};
};

// The remote side: an initial scan that returns at once, or (hold) one that
// lasts until the engine stops it, and a delete-cache counter.
class StandInRemoteSynchronizer : public Sync::IRemoteSynchronizer {
public:
    explicit StandInRemoteSynchronizer(bool hold) : m_hold(hold), m_stopped(false) {}
    void start(boost::shared_ptr<Sync::TarvikResource>, boost::shared_ptr<Sync::MetadataOperation>) override
    {
        started.set();
        if (m_hold) {
            m_stopped.wait();
            VOVERI_THROW(Voveri::OperationAbortedException());
        }
    }
    void stop() override
    {
        ++stops;
        m_stopped.set();
    }
    void cleanupDeleteCache() override { ++cleanups; }

    Voveri::FiberEvent started{false};
    std::atomic<int> stops{0};
    std::atomic<int> cleanups{0};

private:
    bool m_hold;
    Voveri::FiberEvent m_stopped;
};

// Components with the stand-ins; the relay watcher is the real one (tests
// point its socket at a path where no relay listens).
struct StandIns {
    bool holdInitialSync = false;
    // Written by the engine's start fiber: read through remoteMade().
    boost::shared_ptr<StandInRemoteSynchronizer> remote;
    boost::shared_ptr<StandInLocalSynchronizer> local;

    Sync::DaemonComponents components()
    {
        Sync::DaemonComponents c = Sync::defaultDaemonComponents();
        c.makeLocalSynchronizer = [this](const Sync::LocalSynchronizerArgs&) {
            boost::shared_ptr<StandInLocalSynchronizer> made = boost::make_shared<StandInLocalSynchronizer>();
            boost::atomic_store(&local, made);
            return boost::shared_ptr<Sync::EventSink>(made);
        };
        c.makeRemoteSynchronizer = [this](const Sync::RemoteSynchronizerArgs&) {
            boost::shared_ptr<StandInRemoteSynchronizer> made =
                boost::make_shared<StandInRemoteSynchronizer>(holdInitialSync);
            boost::atomic_store(&remote, made);
            return boost::shared_ptr<Sync::IRemoteSynchronizer>(made);
        };
        return c;
    }
    /// The stand-in made by the engine's start fiber, or null (read from any thread).
    boost::shared_ptr<StandInRemoteSynchronizer> remoteMade() { return boost::atomic_load(&remote); }
};

}  // namespace EngineTest
