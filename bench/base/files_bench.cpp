// Files of the base library against the system doing the same work, in the
// same run:
// - FileIO_Writev of 1,000 entries of 100 bytes (coalesced into one buffer)
//   against one writev(2) of the same entries (target: at least 0.9x);
// - File_CopyTree of 10,000 files of 4 KiB against "cp -a" (target: at
//   least 0.5x);
// - log lines to the log file against write(2) of the same lines (target:
//   at least 0.7x).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"

namespace {

// Pairs library file operations with system calls or commands doing comparable work, all inside
// one scratch folder. The folder is created on first use, under TMPDIR if that is set and not
// empty, otherwise under /tmp, and is deleted at normal exit. Input that is costly to build, such
// as the write entries and the source tree, sits in statics because the framework calls a
// benchmark function several times. Each benchmark writes to its own path, so a pair never shares
// output.
std::string Scratch() {
    static std::string dir = [] {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/lmr-files-bench-XXXXXX";
        // mkdtemp writes the final name into the string's own buffer, which is why it gets a
        // pointer to the first character.
        char *p = mkdtemp(&tmpl[0]);
        if (p == nullptr) {
            perror("mkdtemp");
            abort();
        }
        return std::string(p);
    }();
    // The trees and files of a run go with it (registered once the folder's
    // name is complete, so the name outlives the clean-up).
    static bool cleanUp = [] {
        return atexit([] { File_DeleteDirectoryTree(dir.c_str()); }) == 0;
    }();
    (void)cleanUp;
    return dir;
}

// The same buffers described in two forms, one for the library and one for writev. Both hold
// pointers into bufs, so bufs must not change afterwards, and a copy of this struct would still
// point into the original.
struct Entries {
    std::vector<std::string> bufs;
    std::vector<IOVectorEntry> v;
    std::vector<struct iovec> iov;
    Entries() {
        for (int i = 0; i < 1000; i++) {
            bufs.push_back(std::string(100, char('a' + i % 26)));
        }
        // Addresses are taken in a second loop, once bufs has stopped growing and can no longer
        // move its strings.
        for (auto &b : bufs) {
            v.push_back({&b[0], b.size()});
            iov.push_back({&b[0], b.size()});
        }
    }
};

void BM_FileIOWritevCoalesced(benchmark::State &state) {
    static Entries e;
    FileIOHandle fd;
    std::string path = Scratch() + "/writev-lib";
    FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
    for (auto _ : state) {
        // Going back to the start makes each pass overwrite the same 100,000 bytes instead of
        // growing the file.
        FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN);
        size_t done = 0;
        if (FileIO_Writev(&fd, e.v.data(), 1000, 100000, &done) != FILEIO_RESULT_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    FileIO_Close(&fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_FileIOWritevCoalesced)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WritevOnce(benchmark::State &state) {
    static Entries e;
    std::string path = Scratch() + "/writev-sys";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        // 1,000 entries fit in one call, as Linux accepts up to 1,024. A short write counts as a
        // failure, so a pass is exactly one system call for the data.
        if (writev(fd, e.iov.data(), 1000) != 100000) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_WritevOnce)->Repetitions(5)->ReportAggregatesOnly(true);

// Builds 100 folders of 100 files, 40,960,000 bytes in total, once. Both copy benchmarks read this
// tree and change only their own destinations.
const std::string &Tree() {
    static std::string src = [] {
        std::string s = Scratch() + "/tree-src";
        mkdir(s.c_str(), 0755);
        std::string block(4096, 't');
        for (int d = 0; d < 100; d++) {
            std::string dir = s + "/d" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 100; f++) {
                std::string p = dir + "/f" + std::to_string(f);
                int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
                    abort();
                }
                close(fd);
            }
        }
        return s;
    }();
    return src;
}

void BM_CopyTree10k(benchmark::State &state) {
    const std::string &src = Tree();
    std::string dst = Scratch() + "/tree-lib";
    for (auto _ : state) {
        state.PauseTiming();
        File_DeleteDirectoryTree(dst.c_str());
        // The library copy starts from an existing empty folder, made while the clock is stopped.
        mkdir(dst.c_str(), 0755);
        state.ResumeTiming();
        if (!File_CopyTree(src.c_str(), dst.c_str(), TRUE, FALSE)) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
// The fixed count keeps the run bounded: three copies in each of three repetitions, or 90,000
// files.
BENCHMARK(BM_CopyTree10k)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_CpA10k(benchmark::State &state) {
    const std::string &src = Tree();
    std::string dst = Scratch() + "/tree-cp";
    for (auto _ : state) {
        state.PauseTiming();
        // The destination must be gone, not just empty: with an existing folder, cp would place
        // the tree inside it as tree-cp/tree-src.
        File_DeleteDirectoryTree(dst.c_str());
        state.ResumeTiming();
        // The measured time includes starting a shell and cp.
        if (system(("cp -a '" + src + "' '" + dst + "'").c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_CpA10k)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Both log benchmarks format with this string, so their messages match. For i = 1000 it gives
// "upload of block 1000 finished after 23 ms with status ok", as 1000 % 977 is 23.
const char kLine[] = "upload of block %d finished after %d ms with status %s\n";

void BM_LogLinesToFile(benchmark::State &state) {
    // The log is set up once per process; later calls of this function reuse the stored result and
    // go on writing to the same log.
    static bool setUp = [] {
        LogOutputParams p;
        std::string path = Scratch() + "/bench.log";
        // Static, so the characters behind the pointer passed below stay valid after this lambda
        // returns.
        static std::string keep = path;
        Log_DefaultParams(&p, keep.c_str(), nullptr, nullptr);
        p.manageFile = TRUE;
        p.keepOld = 0;
        p.throttleBytesPerSec = (uint32)-1; // never throttle
        return Log_InitWithParams(&p);
    }();
    if (!setUp) {
        state.SkipWithError("log set-up failed");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        Log(kLine, i, i % 977, "ok");
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLinesToFile)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteSameLines(benchmark::State &state) {
    std::string path = Scratch() + "/bench-sys.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // The same bytes the log writes: its prefix and the formatted line.
    char prefix[] = "2026-01-01T00:00:00.000Z| main| I120: ";
    char line[256];
    int i = 0;
    for (auto _ : state) {
        int n = snprintf(line, sizeof line, "%s", prefix);
        // Appends after the 38-character prefix. Even a ten-digit i gives 38 + 64 = 102
        // characters, so the 256-byte buffer never cuts a line short and n is the true length to
        // write.
        n += snprintf(line + n, sizeof line - n, kLine, i, i % 977, "ok");
        if (write(fd, line, (size_t)n) != n) {
            state.SkipWithError("write failed");
            break;
        }
        i++;
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSameLines)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
