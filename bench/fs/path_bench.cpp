// Path identity and snapshot keys over a million realistic paths: how much
// the cached folded form saves against folding on every comparison.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/fs/icu_util.h"
#include "daemon/fs/path.h"
#include "daemon/fs/pathhelp.h"

namespace {

const size_t kPaths = 1000000;

const std::vector<std::string>& texts()
{
    static const std::vector<std::string> all = [] {
        const char* folders[] = {"Documents", "Photos/2024", "Projects/lumora/src", "R\xC3\xA9sum\xC3\xA9s",
                                 "Musik/Gr\xC3\xB6\xC3\x9F" "e", "cafe\xCC\x81"};
        const char* names[] = {"Report", "notes", "IMG_", "Stra\xC3\x9F" "e", "\xC3\x89t\xC3\xA9", "data"};
        const char* exts[] = {".txt", ".JPG", ".cpp", ".pdf"};
        std::vector<std::string> v;
        v.reserve(kPaths);
        for (size_t i = 0; i < kPaths; ++i)
            v.push_back(std::string("/home/ann/Lumora/") + folders[i % 6] + "/" + names[(i / 6) % 6] +
                        std::to_string(i) + exts[i % 4]);
        return v;
    }();
    return all;
}

const std::vector<Sync::fs::Path>& paths()
{
    static const std::vector<Sync::fs::Path> all = [] {
        std::vector<Sync::fs::Path> v(texts().begin(), texts().end());
        for (const Sync::fs::Path& p : v)
            p.foldedForm();
        return v;
    }();
    return all;
}

/// Comparing paths whose folded form is already made (the usual case for map keys).
void BM_PathLessCached(benchmark::State& state)
{
    const std::vector<Sync::fs::Path>& v = paths();
    for (auto _ : state) {
        size_t less = 0;
        for (size_t i = 1; i < v.size(); ++i)
            less += v[i - 1] < v[i];
        benchmark::DoNotOptimize(less);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}
BENCHMARK(BM_PathLessCached)->Unit(benchmark::kMillisecond);

/// Fresh paths compared once: the folding happens inside the comparison.
void BM_PathLessFresh(benchmark::State& state)
{
    const std::vector<std::string>& v = texts();
    for (auto _ : state) {
        size_t less = 0;
        for (size_t i = 1; i < v.size(); ++i)
            less += Sync::fs::Path(v[i - 1]) < Sync::fs::Path(v[i]);
        benchmark::DoNotOptimize(less);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}
BENCHMARK(BM_PathLessFresh)->Unit(benchmark::kMillisecond);

/// The comparison without any cache: normalise and fold both texts every time.
void BM_CompareUnicode(benchmark::State& state)
{
    const std::vector<std::string>& v = texts();
    for (auto _ : state) {
        size_t less = 0;
        for (size_t i = 1; i < v.size(); ++i)
            less += Sync::fs::compareUnicode(v[i - 1], v[i], true) < 0;
        benchmark::DoNotOptimize(less);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}
BENCHMARK(BM_CompareUnicode)->Unit(benchmark::kMillisecond);

void BM_LookupKey(benchmark::State& state)
{
    const std::vector<std::string>& v = texts();
    for (auto _ : state) {
        size_t bytes = 0;
        for (const std::string& t : v)
            bytes += Sync::PathHelp::lookupKey(t.substr(16)).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_LookupKey)->Unit(benchmark::kMillisecond);

/// A map keyed by paths, filled with a million entries and searched once each.
void BM_PathMapInsertFind(benchmark::State& state)
{
    const std::vector<Sync::fs::Path>& v = paths();
    for (auto _ : state) {
        std::map<Sync::fs::Path, size_t> m;
        for (size_t i = 0; i < v.size(); ++i)
            m.emplace(v[i], i);
        size_t found = 0;
        for (const Sync::fs::Path& p : v)
            found += m.count(p);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_PathMapInsertFind)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
