// Stream and URI throughput: small writes to a file with and without a
// buffer (the log sink's pattern), big block copies through a buffered
// stream, SHA-256 through the hashing stream, and URI parse + resolve.
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "voveri/streams/buffered.h"
#include "voveri/streams/file.h"
#include "voveri/streams/hash.h"
#include "voveri/streams/null.h"
#include "voveri/streams/temp.h"
#include "voveri/uri.h"

using namespace Voveri;

namespace {

std::string scratchPrefix()
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/voveri-bench-";
}

// 10000 lines of 120 bytes per iteration; arg 0 = unbuffered, else the buffer size.
void BM_SmallWrites(benchmark::State& state)
{
    const std::string line(119, 'x');
    const std::string text = line + "\n";
    for (auto _ : state) {
        TempStream::ptr file(new TempStream(scratchPrefix(), true));
        Stream::ptr out = file;
        if (state.range(0) > 0)
            out.reset(new BufferedStream(file, true, static_cast<size_t>(state.range(0))));
        for (int i = 0; i < 10000; ++i)
            out->write(text.data(), text.size());
        out->close();
    }
    state.SetBytesProcessed(state.iterations() * 10000 * 120);
}
BENCHMARK(BM_SmallWrites)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// Reads a 32 MiB file in blocks of arg bytes through a 64 KiB buffered stream.
void BM_BufferedRead(benchmark::State& state)
{
    TempStream::ptr source(new TempStream(scratchPrefix(), false));
    const std::string path = source->path();
    std::vector<char> block(1 << 20, 'b');
    for (int i = 0; i < 32; ++i)
        source->write(block.data(), block.size());
    source->close();
    std::vector<char> buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        BufferedStream in(Stream::ptr(new FileStream(path)), true, 65536);
        size_t total = 0, n;
        while ((n = in.read(buffer.data(), buffer.size())) > 0)
            total += n;
        benchmark::DoNotOptimize(total);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * 32LL * (1 << 20));
}
BENCHMARK(BM_BufferedRead)->Arg(512)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_HashStreamSha256(benchmark::State& state)
{
    std::vector<char> block(1 << 20, 'h');
    for (auto _ : state) {
        HashStream hash(NullStream::get(), false);
        for (int i = 0; i < 16; ++i)
            hash.write(block.data(), block.size());
        benchmark::DoNotOptimize(hash.hexHash());
    }
    state.SetBytesProcessed(state.iterations() * 16LL * (1 << 20));
}
BENCHMARK(BM_HashStreamSha256)->Unit(benchmark::kMillisecond);

void BM_UriParseResolve(benchmark::State& state)
{
    const URI base("https://files.example.com/data/api/folders/1234/ls?page=2");
    for (auto _ : state) {
        URI ref("../../files/5678/content%20v2?version=3#top");
        URI target = URI::transform(base, ref);
        benchmark::DoNotOptimize(target.toString());
    }
}
BENCHMARK(BM_UriParseResolve);

}  // namespace

BENCHMARK_MAIN();
