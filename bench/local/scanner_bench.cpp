// Rescans of a 100k-file tree: unchanged, and with 1% of the files touched.
// Counters: files per second, the mirror's heap bytes per item, and the peak
// heap of a rescan (the old mirror and the freshly read one side by side).
//
//   build-*/bench/local/local_scanner_bench [--benchmark_filter=...]
//   LMR_BENCH_FILES=20000 to use a smaller tree.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "daemon/local/fs_scanner.h"
#include "voveri/log.h"

namespace bfs = boost::filesystem;

// ---- heap accounting for every C++ allocation of this program
static std::atomic<long long> g_heap{0};
// Highest value g_heap has reached since runRescans() last set it to the current level.
static std::atomic<long long> g_peak{0};

// Adds delta to the heap total (negative for a free) and raises the peak if needed. fetch_add
// returns the old value, so delta is added again to get the new one.
static void account(long long delta)
{
    long long now = g_heap.fetch_add(delta) + delta;
    long long peak = g_peak.load();
    // A failed exchange loads the current peak into `peak`, so the loop ends once this value is
    // stored or another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

// Keeps the size in a 16-byte header that operator delete reads back. A request for 100 bytes
// takes 116 from malloc, counts 100 and returns base + 16. The header is 16 bytes, not 8, to keep
// malloc's usual 16-byte alignment. The default new[] comes through here too.
void* operator new(std::size_t n)
{
    void* p = std::malloc(n + 16);
    if (!p)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    account(static_cast<long long>(n));
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept
{
    if (!p)
        return;
    // Steps back over the header; free() must get the address that malloc returned.
    char* base = static_cast<char*>(p) - 16;
    account(-static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A plain counter without a lock, read by runRescans() straight after handleEvent() returns.
class CountingSink : public Sync::EventSink {
public:
    void handleEvent(const Sync::LocalEvent&) override { ++count; }
    size_t count = 0;
};

struct Tree {
    Tree()
    {
        const char* env = std::getenv("LMR_BENCH_FILES");
        files = env ? std::atoi(env) : 100000;
        root = (bfs::temp_directory_path() / bfs::unique_path("lmr-scan-bench-%%%%-%%%%")).string();
        const int perFolder = 1000;
        for (int i = 0; i < files; ++i) {
            std::string folder = root + "/folder" + std::to_string(i / perFolder);
            // Runs for the first file of each thousand, before that file is written; the first
            // call also creates the root.
            if (i % perFolder == 0)
                bfs::create_directories(folder);
            std::string path = folder + "/file_" + std::to_string(i) + ".txt";
            std::ofstream(path) << "x";
            paths.push_back(path);
        }
        // Files, folders rounded up, and the root: 100,000 + 100 + 1 = 100,101, or for 1,500 files
        // 1,500 + 2 + 1 = 1,503.
        items = files + (files + perFolder - 1) / perFolder + 1;
    }
    ~Tree() { bfs::remove_all(root); }

    int files;
    long long items;
    std::string root;
    std::vector<std::string> paths;
};

Tree& tree()
{
    static Tree t;
    return t;
}

Sync::LocalEvent rescanOf(const std::string& path)
{
    Sync::LocalEvent e;
    e.type = Sync::LocalEvent::ItemChanged;
    e.kind = Sync::LocalEvent::Folder;
    e.path = path;
    e.rescan = true;
    return e;
}

void runRescans(benchmark::State& state, int changedPercent)
{
    Voveri::Log::setLevel("", Voveri::Log::WARN);
    Tree& t = tree();
    // Taken after tree(), so the list of paths is not counted as part of the mirror.
    long long before = g_heap.load();
    Sync::FsScanner::ptr scanner = boost::make_shared<Sync::FsScanner>(
        Sync::fs::Path(t.root), Sync::LocalSnapshotSource::ptr());
    boost::shared_ptr<CountingSink> sink = boost::make_shared<CountingSink>();
    scanner->setSink(sink);
    scanner->handleEvent(rescanOf(t.root));  // fills the mirror
    long long mirror = g_heap.load() - before;
    // Events of the first fill, subtracted later so that events_per_rescan covers the timed
    // rescans only.
    size_t initialEvents = sink->count;

    // Drops the peak of the first fill; from here on it shows how far the rescans rise above
    // `base`.
    g_peak = g_heap.load();
    long long base = g_heap.load();
    // 1 percent gives a step of 100, which touches 1,000 of 100,000 files. Zero means no touching
    // and also avoids the division by zero.
    size_t step = changedPercent ? 100 / changedPercent : 0;
    std::time_t stamp = std::time(nullptr) - 1000;
    for (auto _ : state) {
        if (step) {
            state.PauseTiming();
            // One second later each time, so every touch gives a file a modification time
            // different from its last one.
            ++stamp;
            for (size_t i = 0; i < t.paths.size(); i += step)
                bfs::last_write_time(t.paths[i], stamp);
            state.ResumeTiming();
        }
        scanner->handleEvent(rescanOf(t.root));
    }
    // Counts all files of the tree, touched or not, since the rescan covers the whole root.
    state.SetItemsProcessed(state.iterations() * t.files);
    state.counters["files"] = t.files;
    state.counters["mirror_bytes_per_item"] = static_cast<double>(mirror) / t.items;
    state.counters["rescan_peak_extra_MB"] = (g_peak.load() - base) / 1048576.0;
    state.counters["events_per_rescan"] =
        static_cast<double>(sink->count - initialEvents) / static_cast<double>(state.iterations());
}

void BM_RescanUnchanged(benchmark::State& state)
{
    runRescans(state, 0);
}
void BM_RescanOnePercentChanged(benchmark::State& state)
{
    runRescans(state, 1);
}

BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanOnePercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
