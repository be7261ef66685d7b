// Snapshot store throughput: file rows inserted (one commit per row, as the
// engine writes them), looked up by key and by uuid, a folder move with 10k
// rows below it, and a walk over every row. The insert rate is compared with a
// bare SQLite loop running the same statements on a file with the same
// settings (WAL, synchronous=NORMAL).
//
//   snapshot_bench [--benchmark_filter=...]     (temporary files under $TMPDIR or /tmp)

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/snapshot/sqlite_snapshot.h"

namespace {

// Measures the snapshot store on generated folders and files inside a temporary directory, and
// sets its insert rate against plain SQLite calls. The insert benchmark leaves its filled store in
// a shared global, which the lookup and walk benchmarks reuse or build themselves when it is
// empty. The bare SQLite run and the folder move work on databases of their own. Rates and size
// are passed to main through globals, and main prints the comparison after all runs, closes the
// shared store and deletes the directory.
const int kFolders = 5000;
const int kFilesPerFolder = 20;  // 100k file rows
// Snapshot calls get this root in front of each path, while the bare SQLite loop stores paths
// relative to it.
const std::string kRoot = "/bench/Lumora";

std::string g_dir;
// Zero means the benchmark has not run; main prints the comparison only when both rates are
// positive, so a filter that drops one also drops the line.
double g_snapshotInsertRate = 0;
double g_bareInsertRate = 0;
long long g_snapshotDbSize = 0;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string folderPath(int f) { return "/folder " + std::to_string(f); }
// filePath(3, 7) is "/folder 3/File 7.txt". The capital F makes the path differ from its
// lower-case key.
std::string filePath(int f, int i) { return folderPath(f) + "/File " + std::to_string(i) + ".txt"; }
std::string fileUuid(int f, int i)
{
    return "f-" + std::to_string(f) + "-" + std::to_string(i) + "-0000-aaaa";
}

// A file that can't be read by stat counts as 0, so dbSize also works when there is no -wal file.
long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// In WAL mode committed pages can still sit in the -wal file, so the main file alone would
// understate the size.
long long dbSize(const std::string& path) { return fileSize(path) + fileSize(path + "-wal"); }

// The side files go together with the database, because a leftover -wal does not belong to a new
// database of the same name. Files that don't exist are passed over, as the result of remove is
// ignored.
void removeDb(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        std::remove((path + suffix).c_str());
}

// The values depend only on f and i, so both insert benchmarks write identical rows. The uuid must
// be set before the url, which is built from it.
Sync::Snapshot::FileInfo record(int f, int i)
{
    Sync::Snapshot::FileInfo info;
    info.size = 1000 + i;
    info.mtime = 1700000000 + i;
    info.stime = 1;
    info.uuid = fileUuid(f, i);
    info.hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    info.url = "https://sync.example.com/files/" + info.uuid;
    info.linkBuffer = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    return info;
}

/// A snapshot holding the 5k folders and 100k files, built once.
boost::shared_ptr<Sync::SQLiteSnapshot> g_full;

// Starts from an empty database and adds the root row, then the 5000 folders, but no files. It
// deletes whatever lies at the path, so a snapshot still open there has to be released first.
boost::shared_ptr<Sync::SQLiteSnapshot> makeFolders(const std::string& path)
{
    removeDb(path);
    boost::shared_ptr<Sync::SQLiteSnapshot> s(new Sync::SQLiteSnapshot(path, "bench"));
    s->setRootPath(kRoot);
    s->setDirectoryInfo(kRoot, "root-uuid", "https://sync.example.com/root", "");
    for (int f = 0; f < kFolders; ++f)
        s->setDirectoryInfo(kRoot + folderPath(f), "d-" + std::to_string(f) + "-0000-bbbb",
                            "https://sync.example.com/folders/" + std::to_string(f), "");
    return s;
}

void insertFileRows(Sync::SQLiteSnapshot& s)
{
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kFilesPerFolder; ++i) {
            Sync::Snapshot::FileInfo info = record(f, i);
            s.setFileInfo(kRoot + filePath(f, i), &info, true);
        }
}

/// The full snapshot for the read benchmarks, when they run without the insert one.
void ensureFull()
{
    if (g_full)
        return;
    g_full = makeFolders(g_dir + "/insert.db");
    insertFileRows(*g_full);
}

void BM_InsertFileRows(benchmark::State& state)
{
    const std::string path = g_dir + "/insert.db";
    for (auto _ : state) {
        state.PauseTiming();
        // The old snapshot is let go before makeFolders deletes its files; assigning alone would
        // release it only after the new one had been built on the same path.
        g_full.reset();
        g_full = makeFolders(path);
        state.ResumeTiming();
        // A separate clock gives main a plain number to compare: 100000 rows in 4 seconds are
        // 25000 rows/s.
        const auto start = std::chrono::steady_clock::now();
        insertFileRows(*g_full);
        g_snapshotInsertRate = double(kFolders) * kFilesPerFolder / secondsSince(start);
    }
    const double rows = double(kFolders) * kFilesPerFolder;
    // The counter holds the rows of one pass and kIsRate does not multiply by iterations, so it
    // fits the Iterations(1) in the registration. With more iterations the row count would have to
    // grow as well.
    state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    // Taken while the snapshot is still open, so pages waiting in the -wal file are included.
    g_snapshotDbSize = dbSize(path);
    state.counters["db_MiB"] = double(g_snapshotDbSize) / (1024.0 * 1024.0);
}

// The same statements as the snapshot runs for one file row: the parent's
// row, a savepoint, the insert, the release.
void BM_BareSqliteInsert(benchmark::State& state)
{
    const std::string path = g_dir + "/bare.db";
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The snapshot class creates the schema and the folder rows, so both runs start from
            // the same tables. The inner scope closes it before the plain connection opens the
            // file.
            boost::shared_ptr<Sync::SQLiteSnapshot> schema = makeFolders(path);
        }
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // The value 1 is NORMAL. The synchronous setting belongs to the connection and is not
        // stored in the file, so it has to be set again here.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous = 1;", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* parent = nullptr;
        sqlite3_stmt* insert = nullptr;
        // Both statements are prepared once, before timing resumes, so the loop pays only for
        // binding and stepping.
        sqlite3_prepare_v2(db,
                           "SELECT id, path, uuid, parent_id, url, link_buffer FROM directories "
                           "WHERE key = ?",
                           -1, &parent, nullptr);
        sqlite3_prepare_v2(
            db,
            "INSERT OR REPLACE INTO files (path, key, directory_id, size, mtime, stime, uuid, "
            "signature, hash, patchcount, format, url, link_buffer) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?)",
            -1, &insert, nullptr);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < kFolders; ++f) {
            // Already in lower case, so it serves as the key without conversion.
            const std::string folderKey = "/folder " + std::to_string(f);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                Sync::Snapshot::FileInfo info = record(f, i);
                const std::string rel = filePath(f, i);
                std::string key = rel;
                for (char& c : key)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                // Outside a transaction a savepoint opens one, and releasing it commits. That
                // gives the one commit per row which the comparison depends on.
                sqlite3_exec(db, "savepoint __SQLITEXX__", nullptr, nullptr, nullptr);
                sqlite3_reset(parent);
                sqlite3_clear_bindings(parent);
                sqlite3_bind_text(parent, 1, folderKey.data(), int(folderKey.size()), SQLITE_TRANSIENT);
                // The id is copied out before the reset below, which ends the read so that no
                // cursor stays open across the insert and its commit. A missing folder would give
                // -1.
                int folderId = sqlite3_step(parent) == SQLITE_ROW ? sqlite3_column_int(parent, 0) : -1;
                sqlite3_reset(parent);
                sqlite3_reset(insert);
                sqlite3_clear_bindings(insert);
                // Parameter numbers follow the column list of the INSERT, from path at 1 to
                // link_buffer at 13; a changed column list needs these renumbered.
                // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
                sqlite3_bind_text(insert, 1, rel.data(), int(rel.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(insert, 3, folderId);
                sqlite3_bind_int64(insert, 4, info.size);
                sqlite3_bind_int64(insert, 5, info.mtime);
                sqlite3_bind_int64(insert, 6, info.stime);
                sqlite3_bind_text(insert, 7, info.uuid.data(), int(info.uuid.size()), SQLITE_TRANSIENT);
                sqlite3_bind_null(insert, 8);
                sqlite3_bind_blob(insert, 9, info.hash.data(), int(info.hash.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(insert, 10, 0);
                sqlite3_bind_int(insert, 11, 0);
                sqlite3_bind_text(insert, 12, info.url.data(), int(info.url.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 13, info.linkBuffer.data(), int(info.linkBuffer.size()),
                                  SQLITE_TRANSIENT);
                // An INSERT returns no rows, so this normally steps once and stops at SQLITE_DONE.
                while (sqlite3_step(insert) == SQLITE_ROW) {
                }
                sqlite3_reset(insert);
                sqlite3_exec(db, "release __SQLITEXX__", nullptr, nullptr, nullptr);
            }
        }
        g_bareInsertRate = double(kFolders) * kFilesPerFolder / secondsSince(start);
        state.PauseTiming();
        // Statements are finalized first because sqlite3_close refuses to close a connection that
        // still has some.
        sqlite3_finalize(parent);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    const double rows = double(kFolders) * kFilesPerFolder;
    state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
}

void BM_LookupByKey(benchmark::State& state)
{
    ensureFull();
    // The fixed seed repeats the same sequence of rows on each run, which keeps results
    // comparable.
    std::mt19937 rng(1);
    size_t found = 0;
    for (auto _ : state) {
        int f = int(rng() % kFolders), i = int(rng() % kFilesPerFolder);
        found += g_full->getFileInfo(kRoot + filePath(f, i), false) ? 1 : 0;
    }
    // Each drawn pair lies within the inserted range, so every lookup must hit; a single miss
    // marks the run as failed instead of reporting the speed of failed lookups.
    if (found != size_t(state.iterations()))
        state.SkipWithError("a row was missing");
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LookupByUuid(benchmark::State& state)
{
    ensureFull();
    std::mt19937 rng(2);
    std::string where;
    size_t found = 0;
    for (auto _ : state) {
        int f = int(rng() % kFolders), i = int(rng() % kFilesPerFolder);
        found += g_full->getFileInfoByUuid(fileUuid(f, i), where) ? 1 : 0;
    }
    if (found != size_t(state.iterations()))
        state.SkipWithError("a row was missing");
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ForEachItem(benchmark::State& state)
{
    ensureFull();
    size_t rows = 0;
    // The callback only counts, so the time is that of the walk itself. The count runs on over all
    // iterations, which is why the plain rate below needs no factor for them.
    for (auto _ : state)
        g_full->forEachItem([&rows](const std::string&, const std::string&, bool, long, long long) { ++rows; });
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}

// A folder with 100 sub-folders of 99 files each: 10k rows below it.
void BM_MoveDirectory10k(benchmark::State& state)
{
    const std::string path = g_dir + "/move.db";
    removeDb(path);
    Sync::SQLiteSnapshot s(path, "bench");
    s.setRootPath(kRoot);
    s.setDirectoryInfo(kRoot, "root-uuid", "https://h/root", "");
    s.setDirectoryInfo(kRoot + "/big", "big-uuid", "https://h/big", "");
    // The new parent folder exists before the first move to a path below it.
    s.setDirectoryInfo(kRoot + "/target", "target-uuid", "https://h/target", "");
    for (int d = 0; d < 100; ++d) {
        const std::string sub = "/big/sub " + std::to_string(d);
        s.setDirectoryInfo(kRoot + sub, "sub-" + std::to_string(d), "https://h/sub", "");
        for (int i = 0; i < 99; ++i) {
            Sync::Snapshot::FileInfo info = record(d, i);
            s.setFileInfo(kRoot + sub + "/f" + std::to_string(i), &info, true);
        }
    }
    bool there = false;
    for (auto _ : state) {
        // The folder is found by its uuid, which stays valid wherever it lies. The destination
        // alternates: first /target/moved, then back to /big, so each move goes to the place the
        // previous one vacated.
        if (!s.moveDirectory("big-uuid", kRoot + (there ? "/big" : "/target/moved")))
            state.SkipWithError("move failed");
        there = !there;
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(10100.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Google Benchmark runs these in order of registration by default, so the insert run fills the
// shared snapshot before the lookups and the walk need it.
BENCHMARK(BM_InsertFileRows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LookupByKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByUuid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForEachItem)->Unit(benchmark::kMillisecond);
// Four moves are two round trips, so the folder ends where it began.
BENCHMARK(BM_MoveDirectory10k)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    const char* tmp = getenv("TMPDIR");
    char tmpl[4096];
    snprintf(tmpl, sizeof(tmpl), "%s/snapshot_bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With 20000 rows/s for the snapshot and 25000 for bare SQLite the ratio is 0.80; higher is
    // better for the snapshot.
    if (g_snapshotInsertRate > 0 && g_bareInsertRate > 0)
        printf("insert: snapshot %.0f rows/s, bare SQLite %.0f rows/s, ratio %.2f; "
               "database with 5k folders and 100k files: %.1f MiB\n",
               g_snapshotInsertRate, g_bareInsertRate, g_snapshotInsertRate / g_bareInsertRate,
               double(g_snapshotDbSize) / (1024.0 * 1024.0));
    // The global would otherwise live until after main returns, so it is released here to close
    // the database before its directory is removed.
    g_full.reset();
    std::string cmd = "rm -rf '" + g_dir + "'";
    // The exit code reflects the clean-up, not the benchmark results.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
