// Small GETs per second on one session and a 4 MiB JSON reply, through the
// library's transport and, in the same run, through a bare libcurl loop on
// one handle against the same keep-alive HTTPS peer.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "api/internal.h"
#include "api/transport.h"
#include "tests/api/https_peer.h"
#include "tests/api/test_certs.h"

namespace {

using namespace LmrTest;

struct Bench {
    KeyPtr caKey = makeKey(), leafKey = makeKey();
    CertPtr ca = makeCert("Bench CA", caKey.get(), nullptr, nullptr, true);
    std::string big;
    std::string caFile;
    std::unique_ptr<HttpsPeer> peer;
    Bench()
    {
        big = "{\"items\":[";
        while (big.size() < (4u << 20) - 64)
            big += "{\"id\":\"0123456789\",\"name\":\"abcdefghijklmnopqrstuvwxyz\"},";
        big += "{}]}";
        HttpsPeer::Identity id{
            toPem(makeCert("acme.localhost", leafKey.get(), ca.get(), caKey.get(), false, "DNS:acme.localhost").get()),
            keyPem(leafKey.get())};
        peer.reset(new HttpsPeer({id}, [this](const PeerRequest& r) {
            PeerReply reply;
            reply.headers.push_back({"Content-Type", "application/json"});
            reply.body = r.path == "/big" ? big : "{\"ok\":true}";
            return reply;
        }));
        char path[] = "/tmp/lmr-bench-ca-XXXXXX";
        const int fd = mkstemp(path);
        const std::string pem = toPem(ca.get());
        if (write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()))
            abort();
        close(fd);
        caFile = path;
        LMRAPIInitialize();
        LMRSetDefaultURL(("https://localhost:" + std::to_string(peer->port())).c_str());
        LMRSetCACertFile(caFile.c_str());
    }
    ~Bench() { unlink(caFile.c_str()); }
    std::string url(const char* path) { return "https://acme.localhost:" + std::to_string(peer->port()) + path; }
};

Bench& bench()
{
    static Bench b;
    return b;
}

void librarySession(benchmark::State& state, const char* path)
{
    LMRUserSession session;
    LMRUserSession_init(&session);
    lmr::ensureSessionPrivate(&session);
    const std::string url = bench().url(path);
    size_t bytes = 0;
    for (auto _ : state) {
        char* body = nullptr;
        if (lmrSendRequest(&session, url.c_str(), nullptr, path, LMR_REQUEST_GET, &body, nullptr) != 0)
            state.SkipWithError("request failed");
        // The reply's known size: measuring it with strlen would cost the
        // library's side a pass over 4 MiB that the bare loop does not make.
        bytes += body && *body ? (strcmp(path, "/big") == 0 ? bench().big.size() : strlen(body)) : 0;
        free(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["connections"] = bench().peer->connections();
    LMRUserSession_clear(&session);
}

size_t keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void bareCurl(benchmark::State& state, const char* path)
{
    CURL* curl = curl_easy_init();
    const std::string url = bench().url(path);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    size_t bytes = 0;
    // One body buffer for the whole loop: after the first reply it has room
    // for the next, so the bare loop pays for no growth at all.
    std::string body;
    for (auto _ : state) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, bench().caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("request failed");
        bytes += body.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_SmallGet_Library(benchmark::State& state) { librarySession(state, "/small"); }
void BM_SmallGet_BareCurl(benchmark::State& state) { bareCurl(state, "/small"); }
void BM_Json4MiB_Library(benchmark::State& state) { librarySession(state, "/big"); }
void BM_Json4MiB_BareCurl(benchmark::State& state) { bareCurl(state, "/big"); }

BENCHMARK(BM_SmallGet_BareCurl)->UseRealTime();
BENCHMARK(BM_SmallGet_Library)->UseRealTime();
BENCHMARK(BM_Json4MiB_BareCurl)->UseRealTime();
BENCHMARK(BM_Json4MiB_Library)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
