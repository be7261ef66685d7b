// Str_Snprintf against glibc's snprintf over the same mix of formats: the
// library's engine should stay within 0.7x of the C library.

#include "str/str.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Runs one set of seven format calls through whichever function it is handed, so both benchmarks
// time the same work. Each wraps its formatter in a generic lambda, which lets one callable take
// every argument list below.
template <typename Fn>
void FormatMix(benchmark::State &state, Fn fn) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        fn(buf, sizeof buf, "%d", i);
        fn(buf, sizeof buf, "%s: %d items in %s", "scan", i, "/home/user/Lumora/folder");
        // The multiplication wraps in unsigned arithmetic, so %08x gets scattered values: i = 1
        // gives 9e3779b1.
        fn(buf, sizeof buf, "%-12s|%08x|%5u", "name", (unsigned)i * 2654435761u, (unsigned)i & 0xFFFF);
        fn(buf, sizeof buf, "%lld bytes (%.1f%%)", (long long)i * 4096, (i % 1000) / 10.0);
        fn(buf, sizeof buf, "%s:%d %s\n", "lib/base/log/log.c", 412, "a warning line of a typical length");
        fn(buf, sizeof buf, "%p %zu %c", (void *)&buf, sizeof buf, 'x');
        // The + 1 keeps the divisor from being zero on the first pass.
        fn(buf, sizeof buf, "%.3f %g", i * 0.001, 1.0 / (i + 1));
        benchmark::DoNotOptimize(buf);
        i++;
    }
    state.SetItemsProcessed(state.iterations() * 7);
}

void BM_StrSnprintf(benchmark::State &state) {
    FormatMix(state, [](char *b, size_t n, const char *f, auto... a) { return Str_Snprintf(b, n, f, a...); });
}
BENCHMARK(BM_StrSnprintf);

void BM_GlibcSnprintf(benchmark::State &state) {
    FormatMix(state, [](char *b, size_t n, const char *f, auto... a) { return snprintf(b, n, f, a...); });
}
BENCHMARK(BM_GlibcSnprintf);

}  // namespace

BENCHMARK_MAIN();
