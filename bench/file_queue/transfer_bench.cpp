// Upload and download throughput of the file queue's jobs against the test
// sync service on loopback (the content's SHA-256 included), beside curl
// moving the same bytes in the same run. CPU seconds per GiB are counters:
// this process's for the queue, curl's for curl (the service runs as its own
// process in both, so its time is in neither).
//
//   lmr_file_queue_bench [--benchmark_filter=...]
//   LMR_BENCH_BIG_MIB=1024 (size of the big file), LMR_BENCH_SMALL_COUNT=10000 (4 KiB files),
//   LMR_BENCH_FRESH_POOL=1 (small files on new connections)
//   compare with `openssl speed -evp sha256` on the same machine.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/upload_job.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/rest/file.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/tarvik_resource.h"
#include "tests/service/test_service.h"
#include "voveri/iomanager.h"

namespace {

using namespace Sync;

const double kGiB = 1024.0 * 1024.0 * 1024.0;
const size_t kSmallSize = 4096;

size_t envSize(const char* name, size_t fallback)
{
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(x >> (8 * k));
    }
    return s;
}

double cpuSeconds(int who)
{
    struct rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Setup {
    Setup() : bigSize(envSize("LMR_BENCH_BIG_MIB", 1024) << 20),
              smallCount(envSize("LMR_BENCH_SMALL_COUNT", 10000))
    {
        char tmpl[] = "/tmp/lmr_fq_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        LmrTest::TestService::Options options;
        options.subprocess = true;
        service.reset(new LmrTest::TestService(options));
        service->start();
        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service->token(), service->caPem());
        pool->setUserAgent("LumoraBench", "1.0");
        pool->start();
        serviceRoot.reset(new TarvikResource(Voveri::URI(service->serviceRootUrl()), pool));
        serviceRoot->refresh();
        root = serviceRoot->getRootFolder();

        const std::string big = pattern(bigSize, 1);
        bigPath = dir + "/big.bin";
        std::ofstream(bigPath, std::ios::binary) << big;
        bigFile = serverFile(service->createFile("big.bin", big).uri);
        service->createFolder("small");
        ::mkdir((dir + "/small").c_str(), 0700);
        for (size_t i = 0; i < smallCount; ++i) {
            std::string content = pattern(kSmallSize, static_cast<unsigned>(i + 2));
            std::string name = "f" + std::to_string(i);
            smallPaths.push_back(dir + "/small/" + name);
            std::ofstream(smallPaths.back(), std::ios::binary) << content;
            smallFiles.push_back(serverFile(service->createFile("small/" + name, content).uri));
        }
        io.reset(new Voveri::IOManager(1));
        queue.reset(new FileQueue(pool));
        TempScheduler scheduler;
        queue->start(io);
    }
    ~Setup()
    {
        TempScheduler scheduler;
        queue->stop();
        queue.reset();
        io->stop();
        pool->stop();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    File::ptr serverFile(const std::string& uri)
    {
        File::ptr f(new File(Voveri::URI(uri), pool));
        f->refresh();
        return f;
    }

    /// Runs the jobs through the queue and waits until the last has finished.
    bool runAll(const std::vector<Job::ptr>& jobs)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inside = between = std::chrono::steady_clock::duration::zero();
            durations.clear();
            expected = jobs.size();
        }
        for (const Job::ptr& j : jobs)
            queue->addJob(j);
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return finished == jobs.size(); });
        finished = 0;
        bool ok = !failed;
        failed = false;
        return ok;
    }
    /// Where a run of many jobs spends its time: inside the jobs (start to
    /// finish callback) or between them (the queue handing on the next).
    Job::Callback onStart()
    {
        return [this](Job::ptr) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto now = std::chrono::steady_clock::now();
            if (finished > 0)
                between += now - lastFinish;
            lastStart = now;
        };
    }
    void reportSplit(benchmark::State& state, size_t jobs)
    {
        using Ms = std::chrono::duration<double, std::milli>;
        state.counters["ms_in_job"] = Ms(inside).count() / jobs;
        state.counters["ms_between"] = jobs > 1 ? Ms(between).count() / (jobs - 1) : 0;
        // The first and the last tenth of the jobs: does a job take longer
        // with more jobs done or queued?
        const size_t tenth = durations.size() / 10;
        if (tenth > 0) {
            std::chrono::steady_clock::duration first{}, last{};
            for (size_t i = 0; i < tenth; ++i) {
                first += durations[i];
                last += durations[durations.size() - 1 - i];
            }
            state.counters["ms_first_tenth"] = Ms(first).count() / tenth;
            state.counters["ms_last_tenth"] = Ms(last).count() / tenth;
        }
    }

    Job::Callback onFinish()
    {
        return [this](Job::ptr job) {
            std::lock_guard<std::mutex> lock(mutex);
            lastFinish = std::chrono::steady_clock::now();
            inside += lastFinish - lastStart;
            durations.push_back(lastFinish - lastStart);
            if (job->getError())
                failed = true;
            boost::shared_ptr<DownloadJob> d = boost::dynamic_pointer_cast<DownloadJob>(job);
            if (d)
                ::unlink(d->getTempPath().c_str());
            // Only the last one wakes the waiter: a wake per file would
            // cost the queue's worker a contended lock at every next job.
            if (++finished == expected)
                cond.notify_all();
        };
    }

    boost::shared_ptr<UploadJob> upload(const std::string& path, uint64_t size)
    {
        struct stat st;
        ::stat(path.c_str(), &st);
        return boost::shared_ptr<UploadJob>(new UploadJob(onStart(), onFinish(), path, root,
                                                          size, st.st_mtim.tv_sec));
    }

    size_t bigSize, smallCount;
    std::string dir, bigPath;
    std::vector<std::string> smallPaths;
    std::unique_ptr<LmrTest::TestService> service;
    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    Folder::ptr root;
    File::ptr bigFile;
    std::vector<File::ptr> smallFiles;
    boost::shared_ptr<Voveri::IOManager> io;
    boost::shared_ptr<FileQueue> queue;
    std::mutex mutex;
    std::condition_variable cond;
    size_t finished = 0;
    size_t expected = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point lastStart, lastFinish;
    std::chrono::steady_clock::duration inside{}, between{};
    std::vector<std::chrono::steady_clock::duration> durations;
};

Setup* g_setup = nullptr;

/// Made on first use; torn down by main before the process's statics go.
Setup& setup()
{
    if (!g_setup)
        g_setup = new Setup();
    return *g_setup;
}

/// Writes what earlier transfers left in the page cache to disk, so that
/// its write-back does not slow the next benchmark's file operations.
void settle()
{
    ::sync();
}

/// With LMR_BENCH_FRESH_POOL=1 the small-file benchmarks start on new
/// connections (as each curl run does), not on the ones the 1 GiB
/// transfers used.
void freshConnections(Setup& s)
{
    if (envSize("LMR_BENCH_FRESH_POOL", 0) == 0)
        return;
    s.pool->stop();
    s.pool->start();
}

void report(benchmark::State& state, double bytes, double cpu)
{
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GiB"] = cpu / (bytes / kGiB);
}

void BM_QueueUploadBig(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    TempScheduler scheduler;  // adding jobs takes the queue's fiber lock
    double cpu = 0;
    for (auto _ : state) {
        double c0 = cpuSeconds(RUSAGE_SELF);
        if (!s.runAll({s.upload(s.bigPath, s.bigSize)}))
            state.SkipWithError("upload failed");
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
    }
    report(state, double(state.iterations()) * s.bigSize, cpu);
}

void BM_QueueDownloadBig(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    TempScheduler scheduler;  // adding jobs takes the queue's fiber lock
    double cpu = 0;
    for (auto _ : state) {
        double c0 = cpuSeconds(RUSAGE_SELF);
        Job::ptr job(new DownloadJob(s.onStart(), s.onFinish(), s.dir + "/big.copy", s.bigFile));
        if (!s.runAll({job}))
            state.SkipWithError("download failed");
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
    }
    report(state, double(state.iterations()) * s.bigSize, cpu);
}

void BM_QueueUploadSmall(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    freshConnections(s);
    TempScheduler scheduler;  // adding jobs takes the queue's fiber lock
    double cpu = 0;
    for (auto _ : state) {
        std::vector<Job::ptr> jobs;
        for (const std::string& p : s.smallPaths)
            jobs.push_back(s.upload(p, kSmallSize));
        double c0 = cpuSeconds(RUSAGE_SELF);
        if (!s.runAll(jobs))
            state.SkipWithError("upload failed");
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
    }
    s.reportSplit(state, state.iterations() * s.smallCount);
    state.SetItemsProcessed(state.iterations() * s.smallCount);
    report(state, double(state.iterations()) * s.smallCount * kSmallSize, cpu);
}

void BM_QueueDownloadSmall(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    freshConnections(s);
    TempScheduler scheduler;  // adding jobs takes the queue's fiber lock
    double cpu = 0;
    for (auto _ : state) {
        std::vector<Job::ptr> jobs;
        for (size_t i = 0; i < s.smallFiles.size(); ++i)
            jobs.push_back(Job::ptr(new DownloadJob(s.onStart(), s.onFinish(),
                                                    s.smallPaths[i] + ".copy", s.smallFiles[i])));
        double c0 = cpuSeconds(RUSAGE_SELF);
        if (!s.runAll(jobs))
            state.SkipWithError("download failed");
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
    }
    s.reportSplit(state, state.iterations() * s.smallCount);
    state.SetItemsProcessed(state.iterations() * s.smallCount);
    report(state, double(state.iterations()) * s.smallCount * kSmallSize, cpu);
}

/// One curl process running the transfers of a config file; its CPU time.
bool runCurl(const std::string& body, double& cpu)
{
    Setup& s = setup();
    const std::string config = s.dir + "/curl.cfg";
    {
        // Each transfer is its own option group ("next"): otherwise curl
        // joins every data option into one body.
        const std::string common = "header = \"Authorization: " + s.service->authorization() +
                                   "\"\ncacert = \"" + s.service->caPemPath() +
                                   "\"\nhttp1.1\nsilent\nfail\n";
        std::ofstream f(config);
        size_t at = 0;
        while (at < body.size()) {
            size_t end = body.find("next\n", at);
            end = end == std::string::npos ? body.size() : end + 5;
            // The last group takes no "next": an empty group has no URL.
            size_t length = end == body.size() && end >= at + 5 &&
                                    body.compare(end - 5, 5, "next\n") == 0
                                ? end - at - 5
                                : end - at;
            f << common << body.substr(at, length);
            at = end;
        }
    }
    double c0 = cpuSeconds(RUSAGE_CHILDREN);
    const int rc = std::system(("curl -K '" + config + "' > /dev/null 2> '" + config + ".err'").c_str());
    cpu += cpuSeconds(RUSAGE_CHILDREN) - c0;
    if (rc != 0) {
        std::ifstream err(config + ".err");
        std::string line;
        for (int i = 0; i < 3 && std::getline(err, line); ++i)
            std::fprintf(stderr, "curl: %s\n", line.c_str());
    }
    return rc == 0;
}

std::string curlGet(const std::string& url, const std::string& out)
{
    return "url = \"" + url + "\"\noutput = \"" + out + "\"\nnext\n";
}

std::string curlPost(const std::string& url, const std::string& file)
{
    return "url = \"" + url + "\"\ndata-binary = \"@" + file +
           "\"\nheader = \"Content-Type:\"\noutput = \"/dev/null\"\nnext\n";
}

void BM_CurlUploadBig(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    // The service takes content in chunks of the upload buffer's size, as
    // the queue sends it: curl posts the same 1 MiB pieces over one connection.
    const std::string chunks = s.dir + "/chunk.";
    const std::string split = "split -b 1048576 -d -a 6 '" + s.bigPath + "' '" + chunks + "'";
    if (std::system(split.c_str()) != 0) {
        state.SkipWithError("split failed");
        return;
    }
    std::string body;
    for (size_t i = 0; i * 1048576 < s.bigSize; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), "%06zu", i);
        body += curlPost(s.root->getUploadUri().toString(), chunks + suffix);
    }
    settle();  // the pieces just written
    double cpu = 0;
    for (auto _ : state)
        if (!runCurl(body, cpu))
            state.SkipWithError("curl failed");
    std::system(("rm -f '" + chunks + "'*").c_str());
    report(state, double(state.iterations()) * s.bigSize, cpu);
}

void BM_CurlDownloadBig(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    double cpu = 0;
    for (auto _ : state)
        if (!runCurl(curlGet(s.bigFile->getDataUri(), s.dir + "/big.curl"), cpu))
            state.SkipWithError("curl failed");
    ::unlink((s.dir + "/big.curl").c_str());
    report(state, double(state.iterations()) * s.bigSize, cpu);
}

void BM_CurlUploadSmall(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    std::string body;
    for (const std::string& p : s.smallPaths)
        body += curlPost(s.root->getUploadUri().toString(), p);
    double cpu = 0;
    for (auto _ : state)
        if (!runCurl(body, cpu))
            state.SkipWithError("curl failed");
    state.SetItemsProcessed(state.iterations() * s.smallCount);
    report(state, double(state.iterations()) * s.smallCount * kSmallSize, cpu);
}

void BM_CurlDownloadSmall(benchmark::State& state)
{
    Setup& s = setup();
    settle();
    std::string body;
    for (size_t i = 0; i < s.smallFiles.size(); ++i)
        body += curlGet(s.smallFiles[i]->getDataUri(), s.smallPaths[i] + ".curl");
    double cpu = 0;
    for (auto _ : state)
        if (!runCurl(body, cpu))
            state.SkipWithError("curl failed");
    state.SetItemsProcessed(state.iterations() * s.smallCount);
    report(state, double(state.iterations()) * s.smallCount * kSmallSize, cpu);
}

// The queue and curl of the same shape run one after the other, each
// after the data written so far has gone to disk (see `settle`), so that
// neither meets the other's write-back.
BENCHMARK(BM_QueueUploadBig)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUploadBig)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueDownloadBig)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownloadBig)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueUploadSmall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUploadSmall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueDownloadSmall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownloadSmall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_setup;
    return 0;
}
