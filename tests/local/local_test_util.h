#pragma once
// Helpers shared by the local-chain tests: a sink that records what reaches
// it, an in-memory snapshot source and a temporary folder.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/function.hpp>

#include "daemon/local/event_source.h"
#include "daemon/local/snapshot_source.h"

namespace LocalTest {

/// Records every event; waitFor blocks until a predicate over the record holds.
class RecordingSink : public Sync::EventSink {
public:
    void handleEvent(const Sync::LocalEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        if (onEvent)
            onEvent(event);
        m_changed.notify_all();
    }
    std::vector<Sync::LocalEvent> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    /// The recorded events, taken out in one step.
    std::vector<Sync::LocalEvent> takeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Sync::LocalEvent> out;
        out.swap(m_events);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    /// Waits until `done` holds for the recorded events; after `limit` it
    /// throws, naming every event it saw, so the test fails with the record.
    void waitFor(const boost::function<bool(const std::vector<Sync::LocalEvent>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, limit, [&] { return done(m_events); }))
            return;
        std::ostringstream seen;
        seen << "RecordingSink::waitFor: still waiting after " << limit.count() << " ms; "
             << m_events.size() << " events seen:";
        for (const Sync::LocalEvent& e : m_events)
            seen << ' ' << e;
        throw std::runtime_error(seen.str());
    }
    /// Waits until an event of `type` has arrived `count` times.
    void waitForType(Sync::LocalEvent::EventType type, size_t count = 1)
    {
        waitFor([type, count](const std::vector<Sync::LocalEvent>& events) {
            size_t n = 0;
            for (const Sync::LocalEvent& e : events)
                n += e.type == type ? 1 : 0;
            return n >= count;
        });
    }

    boost::function<void(const Sync::LocalEvent&)> onEvent;  // called under the lock

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Sync::LocalEvent> m_events;
};

/// One event as short text: "C F /p", "R D /p", "M F /a -> /b", "start", "stop".
inline std::string brief(const Sync::LocalEvent& e)
{
    static const char* types[] = {"empty", "start", "stop", "C", "M", "R"};
    std::ostringstream os;
    os << (e.type >= 0 && e.type <= 5 ? types[e.type] : "?");
    if (e.type >= Sync::LocalEvent::ItemChanged) {
        os << (e.kind == Sync::LocalEvent::Folder ? " D " : e.kind == Sync::LocalEvent::File ? " F " : " N ")
           << e.path;
        if (!e.newPath.empty())
            os << " -> " << e.newPath;
    }
    return os.str();
}

inline std::vector<std::string> briefs(const std::vector<Sync::LocalEvent>& events)
{
    std::vector<std::string> out;
    for (const Sync::LocalEvent& e : events)
        out.push_back(brief(e));
    return out;
}

/// The events as brief text, with `root` shown as "~".
inline std::vector<std::string> briefsUnder(const std::vector<Sync::LocalEvent>& events,
                                            const std::string& root)
{
    std::vector<std::string> out;
    for (std::string s : briefs(events)) {
        size_t at;
        while ((at = s.find(root)) != std::string::npos)
            s.replace(at, root.size(), "~");
        out.push_back(s);
    }
    return out;
}

/// An in-memory snapshot: items with their kind, mtime and link buffer.
class FakeSnapshot : public Sync::LocalSnapshotSource {
public:
    struct Row {
        bool isFolder;
        long long mtime;
        std::string linkBuffer;
        long long size;  // negative: not stored
    };
    void forEachItem(const ItemCallback& fn) override
    {
        if (beforeWalk)
            beforeWalk();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& row : rows) {
                if (row.second.isFolder == (pass == 1))
                    fn(row.first, row.second.isFolder, row.second.isFolder ? 0 : row.second.mtime,
                       row.second.isFolder ? 0 : row.second.size);
            }
        }
    }
    bool getFolderLinkBuffer(const std::string& path, std::string& linkBuffer) override
    {
        return get(path, true, linkBuffer);
    }
    bool getFileLinkBuffer(const std::string& path, std::string& linkBuffer) override
    {
        return get(path, false, linkBuffer);
    }
    void add(const std::string& path, bool isFolder, long long mtime, const std::string& link = "",
             long long size = -1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rows[path] = Row{isFolder, mtime, link, size};
    }
    void withLock(const boost::function<void()>& fn) override
    {
        // What the engine did before the lock could be taken.
        if (beforeLock)
            beforeLock();
        fn();
    }

    std::map<std::string, Row> rows;
    std::function<void()> beforeLock;
    /// Called as a walk of the rows begins.
    std::function<void()> beforeWalk;

private:
    bool get(const std::string& path, bool isFolder, std::string& linkBuffer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = rows.find(path);
        if (it == rows.end() || it->second.isFolder != isFolder)
            return false;
        linkBuffer = it->second.linkBuffer;
        return true;
    }
    std::mutex m_mutex;
};

/// A temporary folder removed at the end of the scope.
class TempFolder {
public:
    TempFolder()
    {
        namespace bfs = boost::filesystem;
        m_path = (bfs::temp_directory_path() / bfs::unique_path("lmr-local-%%%%-%%%%-%%%%")).string();
        bfs::create_directories(m_path);
        m_path = bfs::canonical(m_path).string();
    }
    ~TempFolder()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

    void write(const std::string& rel, const std::string& content = "x") const
    {
        std::ofstream out(*this / rel, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void mkdir(const std::string& rel) const { boost::filesystem::create_directories(*this / rel); }
    /// Sets the modification time of an entry to `t` seconds.
    void touch(const std::string& rel, long long t) const
    {
        boost::filesystem::last_write_time(*this / rel, static_cast<std::time_t>(t));
    }

private:
    std::string m_path;
};

}  // namespace LocalTest

#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "voveri/iomanager.h"
#include "voveri/timer.h"

namespace LocalTest {

/// An IOManager driven by a manual clock: timers fire only when the test
/// advances it, so waits with time-outs are deterministic.
class ManualIo {
public:
    explicit ManualIo(size_t threads = 2)
        : clock(boost::make_shared<Voveri::ManualClock>(1000000)),
          io(boost::make_shared<Voveri::IOManager>(threads))
    {
        io->setClock(clock);
    }
    ~ManualIo() { io->stop(); }

    /// Runs `fn` as a fiber on the IOManager and returns its result.
    template <class F>
    auto run(F fn) -> decltype(fn())
    {
        return start(fn).get();
    }
    /// Starts `fn` as a fiber; the future holds its result (or exception).
    template <class F>
    auto start(F fn) -> std::future<decltype(fn())>
    {
        typedef decltype(fn()) R;
        boost::shared_ptr<std::promise<R> > promise = boost::make_shared<std::promise<R> >();
        std::future<R> future = promise->get_future();
        io->schedule([promise, fn]() mutable {
            try {
                complete(*promise, fn);
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }
    /// Moves the clock forward in steps of `stepUs` until `done` holds; false
    /// when it still does not after `maxSteps` steps, so a wrong expectation
    /// fails instead of hanging. The short pause per step only keeps the
    /// clock from racing far ahead of busy IOManager threads; no result
    /// depends on it.
    /// With `hold`, each step is taken under that mutex.
    bool advanceUntil(const boost::function<bool()>& done, unsigned long long stepUs,
                      size_t maxSteps = 100000, std::mutex* hold = nullptr)
    {
        for (size_t i = 0; !done(); ++i) {
            if (i == maxSteps)
                return false;
            if (hold) {
                std::lock_guard<std::mutex> lock(*hold);
                clock->advance(stepUs);
            } else {
                clock->advance(stepUs);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    /// Waits until a timer is pending (a timed wait has blocked).
    void waitForTimer()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (io->nextTimer() == ~0ULL) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("waitForTimer: no timed wait blocked within 30 s");
            std::this_thread::yield();
        }
    }

    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;

private:
    template <class R, class F>
    static void complete(std::promise<R>& p, F& fn)
    {
        p.set_value(fn());
    }
    template <class F>
    static void complete(std::promise<void>& p, F& fn)
    {
        fn();
        p.set_value();
    }
};

template <class R>
bool ready(const std::future<R>& f)
{
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace LocalTest
