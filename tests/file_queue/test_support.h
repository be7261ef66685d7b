#pragma once
// Helpers of the file queue tests: a gate a job body waits at, a log
// recorder, and jobs whose bodies the test controls.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/upload_job.h"
#include "daemon/rest/file.h"
#include "voveri/log.h"

namespace testsupport {

/// A one-shot gate between threads.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

/// Waits until a condition over some shared state holds; notified by hand.
class Waiter {
public:
    void notify()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
    }
    /// Throws when `done` still fails after 30 s, so the test ends with a failure.
    void waitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::seconds(30), done))
            throw std::runtime_error("Waiter::waitFor: the condition still fails after 30 s");
    }
    std::mutex& mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

/// Records the messages of one category while it is installed.
class LogRecorder : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long,
             unsigned long, void*, Voveri::Log::Level, const std::string& message, const char*,
             int) override
    {
        if (category != m_category)
            return;
        {
            std::lock_guard<std::mutex> lock(waiter.mutex());
            m_messages.push_back(message);
        }
        waiter.notify();
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return m_messages;
    }
    /// Waits until `count` messages starting with `prefix` were logged.
    void waitForPrefix(const std::string& prefix, size_t count)
    {
        waiter.waitFor([&] {
            size_t n = 0;
            for (const std::string& m : m_messages)
                n += m.compare(0, prefix.size(), prefix) == 0;
            return n >= count;
        });
    }

    static boost::shared_ptr<LogRecorder> install(const std::string& category)
    {
        boost::shared_ptr<LogRecorder> r(new LogRecorder());
        r->m_category = category;
        Voveri::Log::setLevel(category, Voveri::Log::DEBUG);
        Voveri::Log::addSink(r);
        return r;
    }

    Waiter waiter;

private:
    std::string m_category;
    std::vector<std::string> m_messages;
};

/// Removes a recorder at scope end.
struct LogScope {
    boost::shared_ptr<LogRecorder> recorder;
    explicit LogScope(const std::string& category) : recorder(LogRecorder::install(category)) {}
    ~LogScope() { Voveri::Log::removeSink(recorder); }
    LogRecorder* operator->() { return recorder.get(); }
};

typedef std::function<void(Sync::Job&)> Body;

/// A job of the base kind with a body given by the test.
class TestJob : public Sync::Job {
public:
    TestJob(const Callback& start, const Callback& finish, const std::string& path, uint64_t size,
            Body body = Body())
        : Sync::Job(start, finish, path), m_body(body)
    {
        m_size = size;
    }

protected:
    void runImpl(Sync::Connection::HttpConnectionPoolPtr) override
    {
        if (m_body)
            m_body(*this);
    }

private:
    Body m_body;
};

inline boost::shared_ptr<Sync::File> serverFile(const std::string& id, uint64_t size)
{
    boost::shared_ptr<Sync::File> file(
        new Sync::File(Voveri::URI("http://127.0.0.1:1/files/" + id), {}));
    file->setId(id);
    file->setSize(size);
    return file;
}

/// A download whose body is the test's, for the queue's matching and cancel rules.
class TestDownload : public Sync::DownloadJob {
public:
    TestDownload(const Callback& start, const Callback& finish, const std::string& path,
                 const std::string& id, Body body = Body())
        : Sync::DownloadJob(start, finish, path, serverFile(id, 100)), m_body(body)
    {
    }

protected:
    void runImpl(Sync::Connection::HttpConnectionPoolPtr) override
    {
        if (m_body)
            m_body(*this);
    }

private:
    Body m_body;
};

class TestUpload : public Sync::UploadJob {
public:
    TestUpload(const Callback& start, const Callback& finish, const std::string& path)
        : Sync::UploadJob(start, finish, path, boost::shared_ptr<Sync::Folder>(), 10, 0, 0)
    {
    }

protected:
    void runImpl(Sync::Connection::HttpConnectionPoolPtr) override {}
};

} // namespace testsupport
