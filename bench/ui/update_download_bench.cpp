// Package download and verification by the update-bulletin library, beside
// curl piped into sha256sum on the same URL, in the same run.
//
// The test sync service serves a signed repository with one 64 MiB package
// (on 127.0.0.1, over TLS). One iteration of the paired benchmark downloads
// the package once with each: the library (a fresh client: index, signature
// check, search, download into its private folder, SHA-256 compared) driven
// by the base library's poll loop on its own thread, and
// `curl -s --cacert CA URL | sha256sum`. Alternating keeps both on the same
// machine state.
//
// Counters: library_MBps, curl_sha256sum_MBps and ratio (library over curl;
// target at least 0.8).
//
//   build/bench/ui/bench_update_download [--benchmark_min_time=5]
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <glib.h>

#include "poll/poll.h"
#include "tests/service/test_service.h"
#include "zevorid/zelt_poll.h"
#include "zevorid/zevorid.h"
#include "zevorid/zevorid_private.h"

namespace {

const char* const kProduct = "lumora-fennix-desktop-client-mac";
// 64 MiB is 67,108,864 bytes, a multiple of 8, which the filling loop in Setup relies on to reach
// the last byte.
const size_t kSize = 64u << 20;

// Gives back what the command printed and drops its exit status, so callers can judge only by the
// text; when popen fails the text is empty. In a pipeline the added redirection covers the last
// command only, so curl's own errors go to this process's stderr.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

struct Setup {
    LmrTest::TestService service;
    std::string dir, resources, cache, caPath, url;
    std::thread loop;
    // Shared with the loop thread: Poll_RunLoop holds its address, so it must outlive the join in
    // the destructor.
    uint8_t exit = 0;

    Setup()
    {
        // The constructor waits here until the new thread has installed its poll loop, because the
        // library calls that follow depend on that loop. The wait also keeps the promise, captured
        // by reference, alive until it is set.
        std::promise<void> installed;
        auto ready = installed.get_future();
        loop = std::thread([this, &installed] {
            Poll_InstallDefault();
            installed.set_value();
            Poll_RunLoop(true, &exit, POLL_CLASS_MAIN);
        });
        ready.wait();
        Zelt_Initialize();
        Zelt_SetLogFunction(
            [](int level, void*, const char* format, va_list args) {
                if (level >= 2) {
                    vfprintf(stderr, format, args);
                    fputc('\n', stderr);
                }
            },
            nullptr);
        service.start();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/lmr-update-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        resources = dir + "/resources";
        cache = dir + "/cache";
        mkdir(resources.c_str(), 0755);
        const std::string tool = LMR_UPDATE_REPO_PROGRAM;
        // The key must exist before the publish step below signs with it; the public half goes to
        // the resources folder that each client is given.
        run(tool + " keygen " + dir + "/key.pem " + resources + "/" ZELT_PUBLIC_KEY_FILE);
        std::string data(kSize, '\0');
        // The fixed seed gives the same package bytes on each run: 8,388,608 draws of 8 bytes.
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = rng();
            memcpy(&data[i], &v, 8);
        }
        const std::string package = dir + "/Corvane-Lumora-Fennix-1.0.0-2.zip";
        // The unnamed stream is closed at the end of this statement, so the whole package is on
        // disk before the tool reads it.
        std::ofstream(package, std::ios::binary) << data;
        run(tool + " publish --key " + dir + "/key.pem --repo " + service.stateDir() + "/zelt --product " + kProduct +
            " --version 1.0.0 --build 2 " + package);
        caPath = service.caPemPath();
        url = service.baseUrl() + "/zelt/" + kProduct + "/Corvane-Lumora-Fennix-1.0.0-2.zip";
    }
    ~Setup()
    {
        service.stop();
        run("rm -rf " + dir);
        // The flag is set before the empty callback is queued, so the loop has a reason to turn
        // once more and find it. The join must come before the uninstall and before the thread
        // member is destroyed, since destroying a joinable thread ends the process.
        Poll_SetExitFlag(&exit, 1);
        Poll_AddRealTimeCallback([](void*) {}, nullptr, 0, false, nullptr);
        loop.join();
        Poll_Uninstall();
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Lives on libraryDownload's stack and is filled by callbacks, with the mutex guarding both
// fields. An ended of -1 means still running; otherwise it holds the final action code.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int ended = -1;
};

// One download with a fresh client; false when it did not end downloaded.
bool libraryDownload(Setup& s)
{
    // Without an empty cache a later round could find the package of the round before.
    run("rm -rf " + s.cache);
    Waiter w;
    const ZeltLoopInterface loop = ZeltPoll_Interface(nullptr);
    ZeltClient* client = Zelt_CreateClient(
        kProduct, "1.0.0.1", s.resources.c_str(), s.cache.c_str(), &loop,
        [](ZeltClient*, const ZeltBulletin*, int action, const ZeltProgressInfo*, void* data) {
            auto* w = static_cast<Waiter*>(data);
            if (action == ZELT_PROGRESS_DOWNLOADED || action == ZELT_PROGRESS_FAILED) {
                std::lock_guard<std::mutex> lock(w->mutex);
                w->ended = action;
                w->changed.notify_all();
            }
        },
        nullptr);
    Zelt_SetOption(client, ZELT_OPT_TRUSTED_PEM, s.service.caPem().c_str());
    Zelt_ConnectClient(client, (s.service.baseUrl() + "/zelt").c_str(),
                       [](ZeltClient*, int result, void* data) {
                           auto* w = static_cast<Waiter*>(data);
                           std::lock_guard<std::mutex> lock(w->mutex);
                           (void)result;  // the search tells
                           w->connected = true;
                           w->changed.notify_all();
                       },
                       &w);
    std::unique_lock<std::mutex> lock(w.mutex);
    // The predicate is tested before sleeping, so a connection reported earlier is not missed.
    // After a timeout the search is still tried and decides the outcome.
    w.changed.wait_for(lock, std::chrono::seconds(60), [&] { return w.connected; });
    lock.unlock();
    ZeltSearch search = {};
    // The field is not const, so it gets a copy, released by g_free below; the channel literal is
    // only cast and must not be freed.
    search.productId = g_strdup(kProduct);
    search.channel = const_cast<char*>("latest");
    ZeltBulletinList* list = nullptr;
    bool ok = Zelt_SearchBulletins(client, 0, &search, &list) == 0 && Zelt_GetBulletinCount(list) == 1 &&
              Zelt_DownloadBulletin(client, Zelt_GetBulletin(list, 0), 0, &w) == 0;
    g_free(search.productId);
    Zelt_FreeBulletinList(list);
    if (ok) {
        // On a timeout ended is still -1, which compares unequal to the downloaded code and so
        // counts as a failure.
        lock.lock();
        w.changed.wait_for(lock, std::chrono::seconds(120), [&] { return w.ended >= 0; });
        ok = w.ended == ZELT_PROGRESS_DOWNLOADED;
        lock.unlock();
    }
    Zelt_DestroyClient(client);
    // Waits until no client is left, so that w and the loop interface, both on this stack, outlive
    // the client's last use of them.
    while (Zelt_LiveClientCount() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ok;
}

void BM_DownloadAndVerify(benchmark::State& state)
{
    Setup& s = setup();
    const std::string curl = "curl -s --cacert " + s.caPath + " " + s.url + " | sha256sum";
    double libSeconds = 0, curlSeconds = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        // The library's time covers clearing the cache, connecting, searching, downloading and
        // tearing down the client, not the transfer alone.
        auto t0 = std::chrono::steady_clock::now();
        if (!libraryDownload(s)) {
            state.SkipWithError("the library's download failed");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        const std::string sum = run(curl);
        auto t2 = std::chrono::steady_clock::now();
        if (sum.size() < 64) {
            state.SkipWithError("curl | sha256sum failed");
            break;
        }
        // Added only after both halves succeeded, so the two sums cover the same rounds.
        libSeconds += std::chrono::duration<double>(t1 - t0).count();
        curlSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++rounds;
    }
    if (rounds > 0) {
        // Megabytes here are 10^6 bytes, so one round counts 67.1. The size cancels out of the
        // ratio: 2.0 s for the library against 1.6 s for curl gives 0.8.
        const double mb = static_cast<double>(kSize) * static_cast<double>(rounds) / 1e6;
        state.counters["library_MBps"] = mb / libSeconds;
        state.counters["curl_sha256sum_MBps"] = mb / curlSeconds;
        state.counters["ratio"] = (mb / libSeconds) / (mb / curlSeconds);
    }
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
