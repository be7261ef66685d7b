// Dictionary files of 10,000 entries, in the same run:
//  - loading the file into a dictionary against reading it with getline and
//    splitting each line at "=" with strchr (target: at least 0.3x);
//  - Dictionary_WriteFile of it against write, fsync and rename of the same
//    bytes into the same folder (target: at least 0.8x).

#include "dict/dictFile.h"
#include "dict/dictionary.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Compares reading and writing a settings file through the dictionary with plain system calls. A
// shared fixture creates a temporary folder and one source file on first use, and the four
// benchmarks take their input from it. The load loops read that file on every pass; the write
// loops load it once, untimed, and then replace their own target again and again. Speeds are based
// on the size of the source text throughout.
const int kEntries = 10000;

// Held in a static, so the folder is made once and the destructor removes it at normal exit, along
// with whatever the write benchmarks left there.
struct Files {
   std::string dir;
   std::string source;
   std::string text;
   Files() {
      char tmpl[] = "/tmp/lmr-dictbench-XXXXXX";
      // mkdtemp fills in the X characters within tmpl, so it needs a writable array; dir then
      // keeps its own copy of the name.
      dir = mkdtemp(tmpl);
      source = dir + "/source.cfg";
      text = "# 10,000 settings\n";
      // The running number makes each name unique, so the loaded count can be compared with
      // kEntries. For i = 51 the line is section1.setting51 = "value number 403869 of the
      // benchmark".
      for (int i = 0; i < kEntries; i++) {
         text += "section" + std::to_string(i % 50) + ".setting" + std::to_string(i) +
                 " = \"value number " + std::to_string(i * 7919) + " of the benchmark\"\n";
      }
      FILE *f = fopen(source.c_str(), "w");
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
   ~Files() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Files &TheFiles() {
   static Files files;
   return files;
}

void BM_DictionaryLoadFile(benchmark::State &state) {
   Files &f = TheFiles();
   for (auto _ : state) {
      Dictionary *d = Dictionary_Create();
      if (!Dictionary_LoadFile(d, f.source.c_str()) || Dictionary_GetNumEntries(d) != kEntries) {
         state.SkipWithError("load failed");
      }
      state.PauseTiming(); // the load is measured, not the clean-up
      Dictionary_Free(d);
      state.ResumeTiming();
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}
BENCHMARK(BM_DictionaryLoadFile)->Unit(benchmark::kMicrosecond);

void BM_GetlineStrchr(benchmark::State &state) {
   Files &f = TheFiles();
   for (auto _ : state) {
      FILE *in = fopen(f.source.c_str(), "r");
      char *line = nullptr;
      size_t cap = 0;
      ssize_t n;
      size_t pairs = 0;
      // getline allocates the buffer and enlarges it when needed, so one buffer serves the whole
      // file and is freed once after the loop.
      while ((n = getline(&line, &cap, in)) > 0) {
         char *eq = strchr(line, '=');
         // The heading line has no "=", so the count comes to kEntries although the file has one
         // line more.
         if (eq != nullptr) {
            pairs++;
         }
         benchmark::DoNotOptimize(eq);
      }
      free(line);
      fclose(in);
      if (pairs != size_t(kEntries)) {
         state.SkipWithError("bad count");
      }
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}
BENCHMARK(BM_GetlineStrchr)->Unit(benchmark::kMicrosecond);

void BM_DictionaryWriteFile(benchmark::State &state) {
   Files &f = TheFiles();
   Dictionary *d = Dictionary_Create();
   Dictionary_LoadFile(d, f.source.c_str());
   std::string target = f.dir + "/written.cfg";
   for (auto _ : state) {
      if (!Dictionary_WriteFile(d, target.c_str())) {
         state.SkipWithError("write failed");
      }
   }
   Dictionary_Free(d);
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}
BENCHMARK(BM_DictionaryWriteFile)->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncRename(benchmark::State &state) {
   Files &f = TheFiles();
   Dictionary *d = Dictionary_Create();
   Dictionary_LoadFile(d, f.source.c_str());
   char *text = nullptr;
   size_t size = 0;
   // The text outlives the dictionary, which is freed next, and is released with free after the
   // loop. The loop writes size - 1 bytes, leaving out the buffer's last byte.
   Dictionary_WriteToBuffer(d, FALSE, &text, &size);
   Dictionary_Free(d);
   std::string target = f.dir + "/plain.cfg";
   // The temporary file sits beside the target because rename cannot move a file across file
   // systems.
   std::string tmp = target + "~";
   for (auto _ : state) {
      int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      // fsync comes before the rename, so the data has been flushed before the target name refers
      // to it.
      if (write(fd, text, size - 1) != ssize_t(size - 1) || fsync(fd) != 0) {
         state.SkipWithError("write failed");
      }
      close(fd);
      rename(tmp.c_str(), target.c_str());
   }
   free(text);
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}
BENCHMARK(BM_WriteFsyncRename)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
