// Requests per second and MB/s through the connection pool against the test
// sync service on loopback, beside curl fetching the same URLs in the same run.
//
//   lmr_http_bench [--benchmark_filter=...]
// Compare BM_Pool* with the BM_Curl* of the same shape (items/s, bytes/s).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/http/connection_pool.h"
#include "tests/service/test_service.h"

namespace {

using namespace Sync::Connection;

// 64u << 20 is 67,108,864 bytes. It is both the size of the file that the service holds and the
// factor in the bytes/s figures, so the two must stay the same.
const size_t kBigSize = 64u << 20;
// URLs handed to one curl process, so the cost of starting it is spread over 200 requests.
const int kCurlBatch = 200;

// One service and one pool, shared by all benchmarks here. Members are destroyed in reverse order,
// so the pool pointer is released before the service it talks to.
struct Setup {
    Setup()
    {
        LmrTest::TestService::Options options;
        options.subprocess = true;  // the service's own CPU time stays out of this process
        service.reset(new LmrTest::TestService(options));
        // The service starts before its root URL is read and the big file is created.
        service->start();
        smallUrl = service->serviceRootUrl();
        bigUrl = service->createFile("big.bin", std::string(kBigSize, 'z')).uri + "/data";
        pool = CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        // The token, the CA and the user agent are all in place before start(), so no request can
        // go out without them.
        pool->setAuthToken(service->token(), service->caPem());
        pool->setUserAgent("LumoraBench", "1.0");
        pool->start();
    }
    std::unique_ptr<LmrTest::TestService> service;
    HttpConnectionPoolPtr pool;
    std::string smallUrl, bigUrl;
};

Setup& setup()
{
    // Built on the first call. With five benchmark threads one of them runs the constructor and
    // the others block until it is done.
    static Setup s;
    return s;
}

// Reports all n bytes as taken without touching them, so storing the body adds nothing to the
// download time.
unsigned long discard(HttpRequestPtr, void*, unsigned long n) { return n; }

void BM_PoolSmallRequests(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        // A new request object for each iteration; building it is part of the measured time.
        HttpRequestPtr r(new HttpRequest(s.smallUrl, GET, HttpRequest::DataCallback(), HttpRequest::DataCallback(), 0, false));
        if (s.pool->performHttpRequest(r) != 200)
            state.SkipWithError("request failed");
    }
    // iterations() counts this thread's own loops; the library adds up the threads.
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because a request mostly waits for the network and CPU time would make the rate look
// too high.
BENCHMARK(BM_PoolSmallRequests)->Threads(1)->Threads(5)->UseRealTime();

void BM_PoolDownload(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        HttpRequestPtr r(new HttpRequest(s.bigUrl, GET, HttpRequest::DataCallback(), &discard, 0, true));
        if (s.pool->performHttpRequest(r) != 200)
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_PoolDownload)->Threads(1)->Threads(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// One curl process fetching `count` URLs over kept-alive connections
// (`parallel` at once), output discarded.
bool runCurl(const std::string& url, int count, int parallel)
{
    Setup& s = setup();
    // The process id in the name keeps two benchmark processes running at once from overwriting
    // each other's file.
    const std::string config = "/tmp/lmr_bench_curl_" + std::to_string(getpid()) + ".cfg";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f)
        return false;
    // "fail" makes curl exit non-zero on an HTTP error status, which is what lets the caller
    // notice it through rc.
    std::fprintf(f, "header = \"Authorization: %s\"\ncacert = \"%s\"\nhttp1.1\nsilent\nno-progress-meter\nfail\n",
                 s.service->authorization().c_str(), s.service->caPemPath().c_str());
    // curl pairs outputs with URLs in order, so each URL needs an output line of its own.
    for (int i = 0; i < count; ++i)
        std::fprintf(f, "url = \"%s\"\noutput = \"/dev/null\"\n", url.c_str());
    std::fclose(f);
    std::string cmd = "curl -K " + config;
    if (parallel > 1)
        cmd += " --parallel --parallel-max " + std::to_string(parallel);
    cmd += " > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::remove(config.c_str());
    return rc == 0;
}

void BM_CurlSmallRequests(benchmark::State& state)
{
    // Builds the service and its 64 MiB file before the timed loop; the calls inside the loop then
    // only return a reference.
    setup();
    for (auto _ : state)
        if (!runCurl(setup().smallUrl, kCurlBatch, static_cast<int>(state.range(0))))
            state.SkipWithError("curl failed");
    state.SetItemsProcessed(state.iterations() * kCurlBatch);
}
BENCHMARK(BM_CurlSmallRequests)->Arg(1)->Arg(5)->UseRealTime();

void BM_CurlDownload(benchmark::State& state)
{
    setup();
    const int parallel = static_cast<int>(state.range(0));
    // As many URLs as parallel transfers: with 5, each iteration moves 5 * 64 = 320 MiB, and the
    // start of the process is timed too.
    for (auto _ : state)
        if (!runCurl(setup().bigUrl, parallel, parallel))
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parallel * kBigSize));
}
BENCHMARK(BM_CurlDownload)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
