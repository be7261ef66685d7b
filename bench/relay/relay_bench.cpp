// How fast evtrelayd relays: records per second to one client while files are
// created and deleted in a loop, the daemon's CPU time per 10k records, and
// the time from a write() to its record at the client (median, 99th
// percentile); the same rate beside 1,000 idle connections of another uid,
// with the daemon's resident memory. Needs root; run by hand:
// bench/relay/relay_bench.
#include "relay/proto/record.h"
#include "tests/relay/daemon_process.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/make_shared.hpp>

#include "daemon/local/fs_event_watcher.h"
#include "daemon/local/simple_fs_watcher.h"
#include "voveri/config.h"
#include "tests/relay/fiber_call.h"
#include "voveri/iomanager.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Relay;

namespace {

struct Setup {
    std::string base, work, socket;
    RelayTest::DaemonProcess daemon;
    int client = -1;
    RecordReader reader{1 << 16};

    bool open() {
        if (!RelayTest::fanotifyAvailable())
            return false;
        char tmpl[] = "/tmp/relay-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        base = tmpl;
        work = base + "/work";
        socket = base + "/sock";
        mkdir(work.c_str(), 0755);
        if (!daemon.start(EVTRELAYD_PATH, socket, false))
            return false;
        client = RelayTest::connectTo(socket);
        return client >= 0 && daemon.waitForClients(1);
    }

    ~Setup() {
        if (client >= 0)
            close(client);
        daemon.stop();
        if (!base.empty())
            system(("rm -rf '" + base + "'").c_str());
    }

    // Reads what is there (waiting up to `ms`) and calls fn for each record
    // under the work folder.
    template <class Fn>
    void drain(int ms, Fn fn) {
        pollfd p = {client, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return;
        for (;;) {
            ssize_t n = recv(client, reader.tail(), reader.room(), MSG_DONTWAIT);
            if (n <= 0)
                return;
            reader.commit(n, [&](const uint8_t* d, size_t len) {
                ParsedRecord r;
                parseRecord(d, len, r);
                if (!r.items.empty() && r.items[0].path.compare(0, work.size(), work) == 0)
                    fn(r);
            });
        }
    }

    // utime + stime of the daemon in clock ticks.
    long cpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = s.rfind(')');
        std::istringstream f(s.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && f >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
};

// Creates, writes and deletes `files` small files in `folder`.
void churn(const std::string& folder, int files) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(i);
        int fd = openat(dir, name.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "x", 1);
        close(fd);
        unlinkat(dir, name.c_str(), 0);
    }
    close(dir);
}

// range(0) files per writer thread, range(1) writer threads (each in a
// folder of its own); the client reads on the benchmark thread.
void BM_RelayThroughput(benchmark::State& state) {
    Setup s;
    if (!s.open()) {
        state.SkipWithError("needs root and fanotify");
        return;
    }
    const int files = static_cast<int>(state.range(0));
    const int writers = static_cast<int>(state.range(1));
    for (int w = 0; w < writers; ++w)
        mkdir((s.work + "/w" + std::to_string(w)).c_str(), 0755);
    uint64_t total = 0;
    double seconds = 0;
    long ticks = 0;
    for (auto _ : state) {
        long cpu0 = s.cpuTicks();
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<int> running(writers);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                churn(s.work + "/w" + std::to_string(w), files);
                --running;
            });
        uint64_t got = 0;
        while (running > 0)
            s.drain(1, [&](const ParsedRecord&) { ++got; });
        for (auto& t : threads)
            t.join();
        // An end mark behind everything the writers did.
        const std::string end = s.work + "/end";
        close(::open(end.c_str(), O_CREAT | O_WRONLY, 0644));
        unlink(end.c_str());
        bool sawEnd = false;
        while (!sawEnd)
            s.drain(5000, [&](const ParsedRecord& r) {
                ++got;
                if (r.type == FSE_DELETE && r.items[0].path == end)
                    sawEnd = true;
            });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ticks += s.cpuTicks() - cpu0;
        total += got;
    }
    state.counters["records"] = static_cast<double>(total);
    state.counters["records_per_s"] = total / seconds;
    state.counters["daemon_cpu_ms_per_10k"] = ticks * 1000.0 / sysconf(_SC_CLK_TCK) / (total / 10000.0);
}
BENCHMARK(BM_RelayThroughput)->Args({20000, 1})->Args({10000, 4})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteToRecordLatency(benchmark::State& state) {
    Setup s;
    if (!s.open()) {
        state.SkipWithError("needs root and fanotify");
        return;
    }
    const std::string file = s.work + "/latency";
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        (void)!write(fd, "x", 1);
        bool seen = false;
        while (!seen)
            s.drain(5000, [&](const ParsedRecord& r) {
                if (r.type == FSE_CONTENT_MODIFIED && r.items[0].path == file)
                    seen = true;
            });
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_WriteToRecordLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Signals each event whose path is the one being waited for.
class SignalSink : public Sync::EventSink {
public:
    void handleEvent(const Sync::LocalEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if ((e.path == m_want && !e.rescan) || (m_wantRescan && e.rescan)) {
            m_hit = true;
            m_cv.notify_all();
        }
    }
    void expect(const std::string& path, bool rescan) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_want = path;
        m_wantRescan = rescan;
        m_hit = false;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_hit; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_want;
    bool m_wantRescan = false;
    bool m_hit = false;
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty())
        return;
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// From a write() to the relay watcher's event at the end of a chain.
void BM_WriteToWatcherEvent(benchmark::State& state) {
    Setup s;
    if (!s.open()) {
        state.SkipWithError("needs root and fanotify");
        return;
    }
    Voveri::Config::lookup("sync.relaysocketpath")->fromString(s.socket);
    auto io = boost::make_shared<Voveri::IOManager>(1);
    auto sink = boost::make_shared<SignalSink>();
    {
        Sync::FsEventWatcher watcher(Sync::fs::Path(s.work), io);
        watcher.setSink(sink);
        if (!RelayTest::onFiber(*io, [&] { return watcher.start(); })) {
            state.SkipWithError("watcher did not start");
            return;
        }
        s.daemon.waitForClients(2);
        const std::string file = s.work + "/watched";
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        std::vector<double> us;
        for (auto _ : state) {
            sink->expect(file, false);
            auto t0 = std::chrono::steady_clock::now();
            (void)!write(fd, "x", 1);
            if (!sink->wait()) {
                state.SkipWithError("no event");
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        close(fd);
        RelayTest::onFiber(*io, [&] { return watcher.stop(); });
        report(state, us);
    }
    io->stop();
}
BENCHMARK(BM_WriteToWatcherEvent)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The polling watcher on the same tree: from a write() to its next request
// to rescan the folder ("sync.localscaninterval", 5 s by default), the
// earliest the scanner can find the change.
void BM_PollingWatcherDetection(benchmark::State& state) {
    char tmpl[] = "/tmp/relay-bench-poll-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = tmpl;
    auto io = boost::make_shared<Voveri::IOManager>(1);
    auto sink = boost::make_shared<SignalSink>();
    {
        Sync::SimpleFsWatcher::ptr watcher(new Sync::SimpleFsWatcher(Sync::fs::Path(root), io));
        watcher->setSink(sink);
        sink->expect("", true);
        RelayTest::onFiber(*io, [&] { return watcher->start(); });
        sink->wait();  // the rescan at start
        const std::string file = root + "/watched";
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        std::vector<double> us;
        unsigned phase = 0;
        for (auto _ : state) {
            // Writes at different points of the interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(700 * (++phase % 7)));
            sink->expect("", true);
            auto t0 = std::chrono::steady_clock::now();
            (void)!write(fd, "x", 1);
            sink->wait();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        close(fd);
        RelayTest::onFiber(*io, [&] { return watcher->stop(); });
        report(state, us);
    }
    io->stop();
    system(("rm -rf '" + root + "'").c_str());
}
BENCHMARK(BM_PollingWatcherDetection)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's resident memory in KiB.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Records a second to one reading client (root) while files are created,
// written and deleted, once with no other client and once beside 1,000
// connections of uid 65534 that may see every record but never read (the
// daemon keeps as many as one uid may hold and closes the rest at once);
// events-dropped records that reached the reader, and the daemon's resident
// memory at the end, with the idle connections still open and after they
// went. range(0) files per run.
void BM_RelayBesideIdleClients(benchmark::State& state) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Setup s;
    if (!s.open()) {
        state.SkipWithError("needs root and fanotify");
        return;
    }
    // Everybody may see what happens in the work folder.
    chmod(s.base.c_str(), 0755);
    chmod(s.work.c_str(), 0755);
    const std::string folder = s.work + "/w";
    mkdir(folder.c_str(), 0755);
    const int files = static_cast<int>(state.range(0));

    bool endLost = false;
    // One run of the churn; its records a second at the reader.
    auto run = [&](uint64_t& dropped) {
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<bool> running(true);
        std::thread writer([&] {
            churn(folder, files);
            running = false;
        });
        uint64_t got = 0;
        const std::string end = s.work + "/end";
        bool wroteEnd = false, sawEnd = false;
        std::chrono::steady_clock::time_point endAt;
        while (!sawEnd) {
            if (!running && !wroteEnd) {
                writer.join();
                close(::open(end.c_str(), O_CREAT | O_WRONLY, 0644));
                unlink(end.c_str());
                wroteEnd = true;
                endAt = std::chrono::steady_clock::now();
            }
            if (wroteEnd && std::chrono::steady_clock::now() - endAt > std::chrono::seconds(60)) {
                endLost = true;  // the daemon lost it, or is a minute behind
                break;
            }
            pollfd p = {s.client, POLLIN, 0};
            if (poll(&p, 1, wroteEnd ? 1000 : 1) < 0)
                break;
            ssize_t n;
            while ((n = recv(s.client, s.reader.tail(), s.reader.room(), MSG_DONTWAIT)) > 0) {
                s.reader.commit(n, [&](const uint8_t* d, size_t len) {
                    ParsedRecord r;
                    parseRecord(d, len, r);
                    if (r.type == FSE_EVENTS_DROPPED) {
                        ++dropped;
                        return;
                    }
                    if (r.items.empty() || r.items[0].path.compare(0, s.work.size(), s.work) != 0)
                        return;
                    ++got;
                    if (wroteEnd && r.type == FSE_DELETE && r.items[0].path == end)
                        sawEnd = true;
                });
            }
            if (n == 0)
                break;  // the daemon went away
        }
        if (!wroteEnd)
            writer.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return got / seconds;
    };

    double alone = 0, beside = 0;
    uint64_t droppedAlone = 0, droppedBeside = 0;
    long rssIdle = 0, rssAfter = 0;
    size_t kept = 0;
    int rounds = 0;
    for (auto _ : state) {
        alone += run(droppedAlone);
        int failed = 0;
        size_t before = s.daemon.log().size();
        std::vector<int> idle = RelayTest::connectManyAsUser(s.socket, 65534, 65534, 1000, failed, 30);
        if (failed != 0 || idle.size() != 1000) {
            state.SkipWithError("could not open the idle connections");
            for (int fd : idle)
                close(fd);
            return;
        }
        beside += run(droppedBeside);
        rssIdle = residentKiB(s.daemon.pid());
        std::string log = s.daemon.log().substr(before);
        kept = 0;
        for (size_t pos = log.find(") connected."); pos != std::string::npos; pos = log.find(") connected.", pos + 1))
            ++kept;
        for (int fd : idle)
            close(fd);
        // Let the daemon see them go.
        usleep(200 * 1000);
        rssAfter = residentKiB(s.daemon.pid());
        ++rounds;
    }
    state.counters["records_per_s_alone"] = alone / rounds;
    state.counters["records_per_s_beside_idle"] = beside / rounds;
    state.counters["ratio"] = alone > 0 ? beside / alone : 0;
    state.counters["idle_kept"] = static_cast<double>(kept);
    // Events-dropped records reach every client when the kernel queue
    // overflows or an event elsewhere on the machine cannot be named (its
    // folder went before the daemon read it): compare the two runs.
    state.counters["reader_dropped_alone"] = static_cast<double>(droppedAlone);
    state.counters["reader_dropped_beside_idle"] = static_cast<double>(droppedBeside);
    state.counters["rss_mb_with_idle"] = rssIdle / 1024.0;
    state.counters["rss_mb_after"] = rssAfter / 1024.0;
    if (endLost)
        state.counters["end_mark_lost"] = 1;
}
BENCHMARK(BM_RelayBesideIdleClients)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
