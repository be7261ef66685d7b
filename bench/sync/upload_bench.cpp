// New small files through the whole local chain to the test sync service on
// loopback: each file is written, reported as the relay watcher reports a
// write, and goes through the scanner, the move filter (its default
// quiescence), the local synchronizer and the real file queue.
//
// 1. Burst: F new folders, then N new 4 KiB files spread over them, written
//    as fast as the disk takes them. Files per second from the first write to
//    the last completion, requests per file by kind (the service's log).
// 2. Steady stream: P more files written at R files per second, well below
//    the burst rate: the time from each write to the start of its upload
//    (the file queue's worker taking the job), median and 90th percentile.
// 3. curl posting the same content to the same service in the same run, one
//    connection, beside the synchronizer's figure.
//
//   lmr_sync_upload_bench [files=10000] [folders=100] [stream=500] [rate=50]
//   LMR_BENCH_SERVICE_DIR=/dev/shm: the service's state on tmpfs
//   LMR_BENCH_TRACE=1: every request and job on standard error

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/local/event_source.h"
#include "daemon/local/fs_scanner.h"
#include "daemon/local/move_filter.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/tree/sync_tree.h"
#include "tests/service/test_service.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"

using namespace Sync;
typedef std::chrono::steady_clock Clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

/// Per file: when it was written, when its upload started, when it was done.
struct Tracker {
    std::mutex mutex;
    std::condition_variable cond;
    std::unordered_map<std::string, Clock::time_point> written;  // relative path
    std::unordered_map<std::string, int> changes;                // SYNC_ITEM_CHANGED seen
    std::unordered_map<std::string, Clock::time_point> started;
    int done = 0, failed = 0;
    Clock::time_point last;

    void onNote(const Notification& n, const std::string& root)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (n.type == NotificationType::SYNC_ITEM_CHANGED) {
            // The handler sets the file syncing before it queues the job; the
            // job's start callback sets it again: the second change is the start.
            if (written.count(n.path) && ++changes[n.path] == 2)
                started[n.path] = Clock::now();
            return;
        }
        if (n.code == kUploadStarted || n.path.size() < 4 || n.path.compare(n.path.size() - 4, 4, ".bin") != 0)
            return;
        ++done;
        if (n.code != kNoError) {
            ++failed;
            fprintf(stderr, "failed: %s %d\n", n.path.c_str() + root.size(), n.code);
        }
        last = Clock::now();
        cond.notify_all();
    }
    void waitDone(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return done >= n; });
    }
};

/// Requests of the service's log by method and kind of resource.
std::map<std::string, size_t> requestKinds(LmrTest::TestService& service)
{
    std::map<std::string, size_t> out;
    for (const LmrTest::RequestRecord& r : service.requests()) {
        std::string p = r.path(), kind = "item";
        if (p.size() >= 3 && p.compare(p.size() - 3, 3, "/ls") == 0)
            kind = "ls";
        else if (p.find("/upload") != std::string::npos || p.find("/uploads/") != std::string::npos)
            kind = "upload";
        out[r.method + " " + kind]++;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const int folders = argc > 2 ? atoi(argv[2]) : 100;
    const int stream = argc > 3 ? atoi(argv[3]) : 500;
    const int rate = argc > 4 ? atoi(argv[4]) : 50;
    // LMR_BENCH_TRACE=1: the timeline of every request and job on standard error.
    if (getenv("LMR_BENCH_TRACE")) {
        Voveri::Log::addSink(Voveri::LogSink::ptr(new Voveri::StderrLogSink()));
        for (const char* category : {"tarvik:local_sync", "tarvik:file_queue", "tarvik:upload_job", "sync:connection"})
            Voveri::Log::setLevel(category, Voveri::Log::DEBUG);
    } else {
        for (const char* category : {"tarvik:local_sync", "tarvik:move_filter", "sync:fs_scanner", "sync:connection"})
            Voveri::Log::setLevel(category, Voveri::Log::WARN);
    }

    char tmpl[] = "/tmp/sync_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, root = dir + "/Lumora";
    mkdir(root.c_str(), 0755);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    const std::string content(4096, 'c');

    // LMR_BENCH_SERVICE_DIR: where the service keeps its state (say, a folder
    // on tmpfs, to take the service's own disk writes out of the figures).
    LmrTest::TestService::Options options;
    if (const char* serviceDir = getenv("LMR_BENCH_SERVICE_DIR")) {
        options.stateDir = std::string(serviceDir) + "/lmr-bench-service." + std::to_string(getpid());
        mkdir(options.stateDir.c_str(), 0700);
    }
    LmrTest::TestService service(options);
    service.start();
    TempScheduler scheduler;
    Connection::HttpConnectionPoolPtr pool =
        Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    pool->setAuthToken(service.token(), service.caPem());
    pool->setUserAgent("LumoraBench", "1.0");
    pool->start();
    boost::shared_ptr<TarvikResource> serviceRoot(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
    serviceRoot->refresh();
    service.setMaxFileSize(1ULL << 30);
    boost::shared_ptr<ConfigResource> config = serviceRoot->getConfig();
    // The engine's IOManager has two threads by default.
    boost::shared_ptr<Voveri::IOManager> io(new Voveri::IOManager(2));
    boost::shared_ptr<FileQueue> queue(new FileQueue(pool));
    queue->start(io);
    RetryQueue::ptr retry = RetryQueue::create(io, queue);
    boost::shared_ptr<Snapshot> snapshot(new SQLiteSnapshot(dir + "/snapshot.db", ""));
    snapshot->setRootPath(root);
    LmrTest::ItemInfo rootItem = service.item("");
    snapshot->setDirectoryInfo(root, rootItem.id, rootItem.uri, CreateLinkBuffer(root));
    boost::shared_ptr<Blacklist> blacklist(new Blacklist());
    NewSyncTree tree;
    boost::shared_ptr<LocalSynchronizer> sync(new LocalSynchronizer(io, snapshot, blacklist, queue, retry,
                                                                    MetadataOperation::create(), pool, serviceRoot,
                                                                    config, "bench", fs::Path(root), &tree));
    boost::shared_ptr<MoveFilter> filter(new MoveFilter(io, snapshot, fs::Path(root)));
    filter->setSink(sync);
    boost::shared_ptr<FsScanner> scanner(new FsScanner(fs::Path(root), snapshot, io));
    scanner->setSink(filter);
    boost::shared_ptr<EventSource> watcher(new EventSource());  // the relay watcher's stand-in
    watcher->setSink(scanner);
    watcher->sendStartEvent();

    Tracker tracker;
    int listener = NotificationCenter::getInstance()->addListener(
        [&](const Notification& n, int) { tracker.onNote(n, root); },
        uint64_t(NotificationType::FILE_UPLOADED | NotificationType::SYNC_ITEM_CHANGED));

    // 0. One small request of the engine's own, alone: a folder fetched again and again.
    const int fetches = 500;
    Clock::time_point g0 = Clock::now();
    {
        Folder::ptr folder(new Folder(Voveri::URI(rootItem.uri), pool));
        for (int i = 0; i < fetches; ++i)
            folder->refresh();
    }
    Clock::time_point g1 = Clock::now();

    auto writeFile = [&](const std::string& rel) {
        {
            std::lock_guard<std::mutex> lock(tracker.mutex);
            tracker.written[rel] = Clock::now();
        }
        std::ofstream(root + "/" + rel, std::ios::binary) << content;
        watcher->sendEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, root + "/" + rel));
    };

    // 1. Burst.
    service.clearRequests();
    Clock::time_point t0 = Clock::now();
    for (int f = 0; f < folders; ++f) {
        std::string path = root + "/d" + std::to_string(f);
        mkdir(path.c_str(), 0755);
        watcher->sendEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, path));
    }
    for (int i = 0; i < files; ++i)
        writeFile("d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin");
    Clock::time_point written = Clock::now();
    tracker.waitDone(files);
    Clock::time_point t1 = tracker.last;
    std::map<std::string, size_t> kinds = requestKinds(service);
    size_t requests = 0;
    for (const auto& k : kinds)
        requests += k.second;
    std::vector<double> burstStart;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        for (const auto& s : tracker.started)
            burstStart.push_back(seconds(tracker.written[s.first], s.second));
    }

    // 2. Steady stream.
    service.clearRequests();
    std::vector<std::string> streamed;
    Clock::time_point s0 = Clock::now();
    for (int i = 0; i < stream; ++i) {
        std::this_thread::sleep_until(s0 + std::chrono::microseconds(1000000LL * i / std::max(1, rate)));
        streamed.push_back("d" + std::to_string(i % folders) + "/s" + std::to_string(i) + ".bin");
        writeFile(streamed.back());
    }
    tracker.waitDone(files + stream);
    std::vector<double> toStart;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        for (const std::string& rel : streamed)
            if (tracker.started.count(rel))
                toStart.push_back(seconds(tracker.written[rel], tracker.started[rel]));
    }

    // 3. curl: the same content posted to an upload link, one connection, same service.
    Folder::ptr rootFolder = serviceRoot->getRootFolder();
    const int curlFiles = std::min(files, 1000);
    const std::string cfg = dir + "/curl.cfg", body = dir + "/body.bin";
    std::ofstream(body, std::ios::binary) << content;
    {
        std::ofstream f(cfg);
        for (int i = 0; i < curlFiles; ++i) {
            if (i)
                f << "next\n";
            f << "url = \"" << rootFolder->getUploadUri().toString() << "\"\n"
              << "header = \"Authorization: " << service.authorization() << "\"\n"
              << "header = \"Content-Type: application/octet-stream\"\n"
              << "cacert = \"" << service.caPemPath() << "\"\n"
              << "data-binary = \"@" << body << "\"\n"
              << "http1.1\nsilent\nshow-error\noutput = \"/dev/null\"\n";
        }
    }
    service.clearRequests();
    Clock::time_point c0 = Clock::now();
    int rc = system(("curl -K '" + cfg + "'").c_str());
    Clock::time_point c1 = Clock::now();
    size_t curlOk = 0;
    for (const LmrTest::RequestRecord& r : service.requests())
        if (r.status >= 200 && r.status < 300)
            ++curlOk;

    printf("engine folder fetch alone: %.2f ms per request (%d requests)\n", 1000 * seconds(g0, g1) / fetches,
           fetches);
    printf("burst: %d new files of 4 KiB in %d new folders; failed %d\n", files, folders, tracker.failed);
    printf("  end to end: %.0f files/s (%.2f s; files written in %.2f s)\n", files / seconds(t0, t1),
           seconds(t0, t1), seconds(t0, written));
    printf("  requests per file: %.2f (%zu requests)\n", double(requests) / files, requests);
    for (const auto& k : kinds)
        printf("    %-12s %7zu  %.2f per file\n", k.first.c_str(), k.second, double(k.second) / files);
    printf("  write to upload start in the burst: median %.3f s, 90%% %.3f s\n", percentile(burstStart, 0.5),
           percentile(burstStart, 0.9));
    printf("stream: %d files at %d files/s: write to upload start median %.3f s, 90%% %.3f s (%zu measured)\n",
           stream, rate, percentile(toStart, 0.5), percentile(toStart, 0.9), toStart.size());
    printf("curl upload posts, one connection (rc %d, %zu answered 2xx): %.0f files/s over %d files\n", rc, curlOk,
           curlFiles / seconds(c0, c1), curlFiles);

    NotificationCenter::getInstance()->removeListener(listener);
    watcher->sendStopEvent();
    queue->stop();
    retry.reset();
    watcher.reset();
    scanner.reset();
    filter.reset();
    sync.reset();
    queue.reset();
    io->stop();
    pool->stop();
    service.stop();
    if (!options.stateDir.empty() && system(("rm -rf '" + options.stateDir + "'").c_str()) != 0)
        return 1;
    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        return 1;
    return 0;
}
