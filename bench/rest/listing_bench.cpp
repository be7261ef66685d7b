// Parse rate of a large folder listing (files and folders with the
// attributes and links the service writes), through the listing parser
// into listing entries, as the engine reads it after the GET.
//
//   listing_bench                       Google Benchmark runs (in memory)
//   listing_bench --write FILE [N]      writes a listing of N entries (100000)
//   listing_bench --parse FILE          parses FILE once; prints entries/s and peak memory
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/rest/folder_iterator.h"
#include "daemon/xml/xml_parser.h"
#include "voveri/streams/memory.h"

namespace {

// Generates a synthetic folder listing as XML text and times how fast the listing parser turns it
// into entries. One generator feeds both the in-memory benchmark and the file written by --write,
// while --parse loads such a file into a memory stream first. Both timed routes end in the same
// parse helper, whose result is the number of entries held by the iterator. The benchmark compares
// that number with the number generated, so a document and its expected count have to be produced
// together.
const char* const kApi = "/data/api";

// The same n gives the same text on each run: uuid(1) is 00000001-0000-4000-8000-00009e3779b1. The
// multiplied tail stays below 10^12, which fits in 12 hex digits, so the text is 36 characters for
// any n up to 32 bits and fits the buffer.
std::string uuid(size_t n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08zx-0000-4000-8000-%012zx", n, n * 2654435761u % 1000000000000u);
    return text;
}

// Entry numbers start at 1 because uuid(0) is taken by the parent folder. Every tenth entry is a
// folder, so 1000 entries give 100 folders and 900 files.
std::string listingDocument(size_t entries)
{
    const std::string parent = uuid(0);
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing><link rel=\"[rel:sync]\" href=\"" << kApi
      << "/sync/" << parent << "/42\"/>";
    for (size_t i = 1; i <= entries; ++i) {
        const std::string id = uuid(i);
        const bool folder = i % 10 == 0;
        const std::string self = std::string(kApi) + (folder ? "/folders/" : "/files/") + id;
        x << (folder ? "<folder" : "<file") << " id=\"" << id << "\" parent_id=\"" << parent << "\" name=\"entry "
          << i << (folder ? "" : ".txt") << "\" mtime=\"" << 1600000000000LL + i * 1000 << "\" mver=\"3\"";
        // Entry 7, for example, gets size 259 and a hash of 64 times 'b'; i % 6 keeps the letter
        // within a to f, so the hash stays valid hex.
        if (!folder)
            x << " ver=\"2\" size=\"" << i * 37 << "\" hash=\"" << std::string(64, 'a' + i % 6) << "\"";
        x << "><link rel=\"self\" href=\"" << self << "\"/><link rel=\"up\" href=\"" << kApi << "/folders/"
          << parent << "\"/>";
        if (folder)
            x << "<link rel=\"[rel:ls]\" href=\"" << self << "/ls\"/><link rel=\"[rel:upload]\" href=\"" << self
              << "/upload\"/><link rel=\"[rel:rm]\" href=\"" << self << "/rm\"/><link rel=\"[rel:mv]\" href=\""
              << self << "/mv\"/></folder>";
        else
            x << "<link rel=\"[rel:data]\" href=\"" << self << "/v/2/data\"/><link rel=\"[rel:rm]\" href=\"" << self
              << "/rm\"/><link rel=\"predecessor-version\" href=\"" << self << "/v/1\"/></file>";
    }
    x << "</listing>\n";
    return x.str();
}

// The handler fills the iterator through the pointer it is given, so the iterator must outlive the
// ParseXml call. The connection pool is null, since only parsing is wanted here.
size_t parse(const boost::shared_ptr<Voveri::Stream>& body)
{
    const Voveri::URI base(std::string("https://127.0.0.1:8443") + kApi + "/folders/" + uuid(0) + "/ls");
    Sync::FolderIterator listing;
    Sync::ParseXml(body, Sync::XMLParserEventHandlerPtr(
                             new Sync::ListingParser(&listing, base, Sync::Connection::HttpConnectionPoolPtr())));
    return listing.remaining();
}

void BM_ParseListing(benchmark::State& state)
{
    const size_t entries = static_cast<size_t>(state.range(0));
    boost::shared_ptr<Voveri::Stream> body(new Voveri::MemoryStream(listingDocument(entries)));
    for (auto _ : state) {
        const size_t n = parse(body);
        if (n != entries)
            state.SkipWithError("wrong number of entries");
    }
    // The invariant rate multiplies the value by the iteration count before dividing by time: 1000
    // entries parsed 500 times in one second show as 500000.
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->size());
}
BENCHMARK(BM_ParseListing)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

int writeFile(const char* path, size_t entries)
{
    std::ofstream out(path, std::ios::binary);
    out << listingDocument(entries);
    return out ? 0 : 1;
}

int parseFile(const char* path)
{
    // The answer body as the pool keeps it: the whole document in memory.
    std::ifstream in(path, std::ios::binary);
    boost::shared_ptr<Voveri::Stream> body(new Voveri::MemoryStream());
    char block[65536];
    // The last block is usually short, which makes read fail although bytes arrived, so gcount
    // decides. A file of 150000 bytes gives 65536, 65536 and 18928, then 0 ends the loop.
    while (in.read(block, sizeof(block)) || in.gcount() > 0)
        body->write(block, static_cast<size_t>(in.gcount()));
    // The clock starts after loading, so disk time stays out of the rate.
    const auto start = std::chrono::steady_clock::now();
    const size_t n = parse(body);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage;
    // The peak covers the whole process, including the document held in memory.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("entries %zu, %.3f s, %.0f entries/s, document %lld bytes, peak RSS %ld KiB\n", n, seconds,
                n / seconds, body->size(), usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Both modes need a file argument; without one the arguments go on to Google Benchmark.
    if (argc >= 3 && std::strcmp(argv[1], "--write") == 0)
        return writeFile(argv[2], argc >= 4 ? std::stoul(argv[3]) : 100000);
    if (argc >= 3 && std::strcmp(argv[1], "--parse") == 0)
        return parseFile(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
