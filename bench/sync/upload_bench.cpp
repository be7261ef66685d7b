// New small files through the local synchronizer: the events of N new 4 KiB
// files in F folders are handed over as the move filter delivers them, the
// uploads run on the real file queue against the test sync service on
// loopback. Prints files per second end to end, requests per file (from the
// service's log), the median time from an event to its upload start, and
// curl posting the same content (one process, one connection) in the same run.
//
//   lmr_sync_upload_bench [files=10000] [folders=100]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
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

static double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const int folders = argc > 2 ? atoi(argv[2]) : 100;
    Voveri::Log::setLevel("tarvik:local_sync", Voveri::Log::WARN);

    char tmpl[] = "/tmp/sync_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, root = dir + "/Lumora";
    mkdir(root.c_str(), 0700);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    const std::string content(4096, 'c');
    for (int f = 0; f < folders; ++f)
        mkdir((root + "/d" + std::to_string(f)).c_str(), 0700);
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        paths.push_back(root + "/d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin");
        std::ofstream(paths.back(), std::ios::binary) << content;
    }

    LmrTest::TestService service;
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
    boost::shared_ptr<Voveri::IOManager> io(new Voveri::IOManager(1));
    boost::shared_ptr<FileQueue> queue(new FileQueue(pool));
    queue->start(io);
    RetryQueue::ptr retry = RetryQueue::create(io, queue);
    boost::shared_ptr<Snapshot> snapshot(new SQLiteSnapshot(dir + "/snapshot.db", ""));
    snapshot->setRootPath(root);
    boost::shared_ptr<Blacklist> blacklist(new Blacklist());
    NewSyncTree tree;
    boost::shared_ptr<LocalSynchronizer> sync(new LocalSynchronizer(io, snapshot, blacklist, queue, retry,
                                                                    MetadataOperation::create(), pool, serviceRoot,
                                                                    config, "bench", fs::Path(root), &tree));

    std::mutex mutex;
    std::condition_variable cond;
    int done = 0, failed = 0;
    std::map<std::string, Clock::time_point> queued;
    std::vector<double> toStart;
    int listener = NotificationCenter::getInstance()->addListener(
        [&](const Notification& n, int) {
            std::lock_guard<std::mutex> lock(mutex);
            if (n.code == kUploadStarted) {
                queued[n.path] = Clock::now();
                return;
            }
            if (n.path.size() > 4 && n.path.compare(n.path.size() - 4, 4, ".bin") == 0) {
                ++done;
                if (n.code != kNoError)
                    ++failed;
                cond.notify_all();
            }
        },
        NotificationType::FILE_UPLOADED);
    // The upload start is when the worker takes the job: the file's tree entry is set syncing then.
    std::map<std::string, Clock::time_point> eventAt;

    service.clearRequests();
    Clock::time_point t0 = Clock::now();
    for (const std::string& p : paths) {
        Clock::time_point e = Clock::now();
        sync->handleEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, p));
        std::lock_guard<std::mutex> lock(mutex);
        eventAt[p] = e;
    }
    Clock::time_point handled = Clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return done >= files; });
    }
    Clock::time_point t1 = Clock::now();
    const size_t requests = service.requests().size();
    std::vector<double> handling;
    for (const auto& q : queued)
        handling.push_back(seconds(eventAt[q.first], q.second));
    std::sort(handling.begin(), handling.end());

    // curl: the same content posted to the upload link, one connection, same service.
    Folder::ptr rootFolder = serviceRoot->getRootFolder();
    const int curlFiles = std::min(files, 1000);
    const std::string cfg = dir + "/curl.cfg", body = dir + "/body.bin";
    std::ofstream(body, std::ios::binary) << content;
    {
        std::ofstream f(cfg);
        for (int i = 0; i < curlFiles; ++i)
            f << "header = \"Authorization: " << service.authorization() << "\"\ncacert = \"" << service.caPemPath()
              << "\"\nhttp1.1\nsilent\nurl = \"" << rootFolder->getUploadUri().toString() << "\"\ndata-binary = \"@"
              << body << "\"\nheader = \"Content-Type:\"\noutput = \"/dev/null\"\nnext\n";
    }
    Clock::time_point c0 = Clock::now();
    int rc = system(("curl -K '" + cfg + "' > /dev/null 2>&1").c_str());
    Clock::time_point c1 = Clock::now();

    printf("files %d in %d folders, 4 KiB each; failed %d\n", files, folders, failed);
    printf("synchronizer: %.0f files/s end to end (%.2f s), events handled in %.2f s\n", files / seconds(t0, t1),
           seconds(t0, t1), seconds(t0, handled));
    printf("requests per file: %.2f (%zu requests)\n", double(requests) / files, requests);
    if (!handling.empty())
        printf("event to upload queued: median %.4f s\n", handling[handling.size() / 2]);
    printf("curl upload posts only (rc %d): %.0f files/s over %d files\n", rc, curlFiles / seconds(c0, c1), curlFiles);

    NotificationCenter::getInstance()->removeListener(listener);
    queue->stop();
    retry.reset();
    sync.reset();
    queue.reset();
    io->stop();
    pool->stop();
    service.stop();
    system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
