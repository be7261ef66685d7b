// Host facts against the system's own tools and recorded copies of /proc and
// /sys, and the process-control routines with a real helper program.

#include "hostinfo/hostinfo.h"
#include "random/random.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a shell command and returns what it prints, without trailing newlines and spaces, so that
// it compares directly with a library result. If the shell cannot be started the result is empty,
// the same as for a command that prints nothing.
std::string Command(const std::string &cmd) {
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[512];
   // A line longer than the buffer arrives in several pieces, which are simply joined.
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   pclose(p);
   while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
   }
   return out;
}

// Gives an empty string for a file that cannot be opened. Its address also serves as a known place
// in this program in the image path test.
std::string ReadFile(const std::string &path) {
   std::ifstream f(path);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

// Replaces the file's contents. The stream closes on return, so the text is there for whoever
// reads the file next.
void WriteFile(const std::string &path, const std::string &text) {
   std::ofstream f(path);
   f << text;
}

// Takes ownership of a C string and releases it. Null becomes "(null)", which the tables below use
// as the expected text for no result.
std::string Take(char *s) {
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

// A folder of its own for one test, removed with its contents when the object goes out of scope.
struct TempDir {
   std::string path;
   TempDir() {
      // mkdtemp writes the chosen name into its argument, so this must be a writable array and not
      // a pointer to a literal.
      char tmpl[] = "/tmp/lmr-hostinfo-XXXXXX";
      path = mkdtemp(tmpl);
   }
   ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
   std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// key=value lines of the helper's report.
std::map<std::string, std::string> ReadReport(const std::string &path) {
   std::map<std::string, std::string> r;
   std::istringstream in(ReadFile(path));
   std::string line;
   while (std::getline(in, line)) {
      // Only the first equals sign splits the line, so a value may hold more of them. Lines
      // without one are skipped.
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
         r[line.substr(0, eq)] = line.substr(eq + 1);
      }
   }
   return r;
}

bool Exists(const std::string &path) {
   struct stat st;
   // lstat does not follow links, so a dangling link exists here; the test of refused pid paths
   // relies on that.
   return lstat(path.c_str(), &st) == 0;
}

// Reaps every child that has ended, waiting up to the deadline for pid (or
// for none when pid is 0).
bool Reap(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
   bool seen = pid == 0;
   basetest::WaitFor(
      [&] {
         for (;;) {
            int st;
            // Asks for any child without blocking: 0 means the rest are still running, a negative
            // result that there is none. The inner loop takes all ended children in one pass.
            // Their statuses are dropped, so a status that is still needed must be collected
            // before Reap runs.
            pid_t p = waitpid(-1, &st, WNOHANG);
            if (p <= 0) {
               break;
            }
            if (p == pid) {
               seen = true;
            }
         }
         return seen;
      },
      deadline);
   return seen;
}

// The build has to define this macro as the path of the compiled helper program.
const char *const kHelper = LMR_HOSTINFO_HELPER;

}  // namespace

TEST(HostFacts, AgainstTheSystem) {
   EXPECT_EQ(Hostinfo_NumCPUs(), atoi(Command("getconf _NPROCESSORS_ONLN").c_str()));
   // nproc counts only the processors this process may run on, which can be fewer than those
   // online, hence no equality here.
   EXPECT_GE(Hostinfo_NumCPUs(), atoi(Command("nproc").c_str()));
   EXPECT_EQ(Hostinfo_IsMultiProcessor(), atoi(Command("nproc --all").c_str()) > 1);

   uint32 logical = 0, cores = 0, threads = 0;
   ASSERT_TRUE(Hostinfo_GetCpuTopology(&logical, &cores, &threads));
   EXPECT_EQ((int32)logical, Hostinfo_NumCPUs());
   EXPECT_GE(logical, cores);
   // Only a lower bound holds, since a core with one thread offline still counts with the full
   // thread number: 3 processors on 2 cores with 2 threads give 4 >= 3.
   EXPECT_GE(cores * threads, logical);

   std::string release = Command("uname -r");
   EXPECT_EQ(std::string(Hostinfo_OSVersionString()), release);
   // The parser has its own test with fixed texts, so here it can supply the expected numbers for
   // the running kernel.
   int32 v[4];
   Hostinfo_ParseOSRelease(release.c_str(), v);
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(Hostinfo_OSVersion(i), v[i]) << i;
   }
   EXPECT_EQ(Hostinfo_OSVersion(0), atoi(release.c_str()));
   // Only indexes 0 to 3 have a number; one past either end gives 0.
   EXPECT_EQ(Hostinfo_OSVersion(4), 0);
   EXPECT_EQ(Hostinfo_OSVersion(-1), 0);

   std::string machine = Command("uname -m");
   // Other machine names are left unchecked rather than guessed at.
   if (machine == "x86_64" || machine == "aarch64") {
      EXPECT_EQ(Hostinfo_GetSystemBitness(), 64);
   }

   std::string meminfo = ReadFile("/proc/meminfo");
   uint64 minPages = 0, maxPages = 0, curPages = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, &curPages));
   EXPECT_EQ(minPages, 128u);
   unsigned long long totalKB = 0;
   ASSERT_EQ(sscanf(strstr(meminfo.c_str(), "MemTotal:"), "MemTotal: %llu kB", &totalKB), 1);
   // The result is in pages of 4 kB, so the kernel's kB figure is divided by 4.
   EXPECT_EQ(maxPages, totalKB / 4);
   EXPECT_GT(curPages, 0u);
   EXPECT_LE(curPages, maxPages);

   // Takes the first such line and cuts everything up to the colon. Some processors have no "model
   // name" line, and then the check is skipped.
   std::string brand = Command("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
   if (!brand.empty()) {
      EXPECT_EQ(Take(Hostinfo_GetCpuBrandString()), brand);
   }
   if (Exists("/sys/class/dmi/id/product_name")) {
      std::string model = Command("cat /sys/class/dmi/id/product_name");
      // A model file that is there but empty must give null, just as a missing one does.
      EXPECT_EQ(Take(Hostinfo_GetHardwareModel()), model.empty() ? "(null)" : model);
   } else {
      EXPECT_EQ(Hostinfo_GetHardwareModel(), nullptr);
   }

   struct passwd *pw = getpwuid(getuid());
   ASSERT_NE(pw, nullptr);
   EXPECT_EQ(Take(Hostinfo_GetUser()), pw->pw_name);

   const char *name = Hostinfo_NameGet();
   ASSERT_NE(name, nullptr);
   // Two char pointers compare by address here, so this proves that the second call returns the
   // same buffer. It is therefore not passed to Take, while Hostinfo_HostName returns a string
   // that the caller releases.
   EXPECT_EQ(Hostinfo_NameGet(), name);  // cached, the same text
   EXPECT_EQ(Take(Hostinfo_HostName()), name);

   uint32 load = 0;
   EXPECT_TRUE(Hostinfo_GetLoadAverage(&load));
   // Starts here so that it records the two logging calls below.
   basetest::LogCapture log;
   Hostinfo_LogLoadAverage();
   Hostinfo_LogMemUsage();
   EXPECT_TRUE(log.Contains("LOADAVG: ")) << log.All();
   EXPECT_TRUE(log.Contains("RUSAGE size=")) << log.All();
}

TEST(HostFacts, KernelSlabSizes) {
   basetest::LogCapture log;
   EXPECT_EQ(Hostinfo_GetKernelZoneElemSize("no-such-cache"), 0u);
   EXPECT_EQ(Hostinfo_GetKernelZoneElemSize(""), 0u);
   // The file is often readable only by root. Both branches are valid outcomes, and neither may
   // log a failure.
   if (access("/proc/slabinfo", R_OK) == 0) {
      // The first cache the kernel lists, and its object size.
      std::string line = Command("sed -n 3p /proc/slabinfo");
      char cache[128];
      unsigned long a, t, size;
      ASSERT_EQ(sscanf(line.c_str(), "%127s %lu %lu %lu", cache, &a, &t, &size), 4) << line;
      EXPECT_EQ(Hostinfo_GetKernelZoneElemSize(cache), size) << cache;
   } else {
      EXPECT_EQ(Hostinfo_GetKernelZoneElemSize("kmalloc-64"), 0u);
   }
   EXPECT_FALSE(log.Contains("slabinfo failed")) << log.All();
}

TEST(HostFacts, ProgramAndImagePaths) {
   char exe[PATH_MAX];
   // The kernel's own link to the running program gives the expected path, resolved by realpath.
   ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
   EXPECT_EQ(Take(Hostinfo_GetModulePath(HGMP_PRIVILEGE)), exe);
   EXPECT_EQ(Take(Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE)), exe);
   {
      basetest::LogCapture log;
      // 2 is neither of the two privilege values, so the call logs and returns null instead of
      // choosing one.
      EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
      EXPECT_TRUE(log.Contains("Hostinfo_GetModulePath: invalid privilege parameter\n"));
   }
   EXPECT_EQ(Take(Hostinfo_GetImagePathForAddress((const void *)&ReadFile)), exe);
   // dlsym gives the address inside the C library itself; a plain reference to getpid could yield
   // an address in the calling program.
   void *inLibc = dlsym(RTLD_DEFAULT, "getpid");
   ASSERT_NE(inLibc, nullptr);
   EXPECT_NE(Take(Hostinfo_GetImagePathForAddress(inLibc)).find("libc.so"), std::string::npos);
   // A stack address belongs to no loaded image, so there is no path to return.
   int onStack = 0;
   EXPECT_EQ(Hostinfo_GetImagePathForAddress(&onStack), nullptr);
   EXPECT_EQ(Hostinfo_GetImagePathForAddress(nullptr), nullptr);
}

TEST(HostFacts, ProcessExists) {
   EXPECT_EQ(Hostinfo_ProcessExists(getpid()), 1);
   pid_t child = fork();
   // The child leaves through _exit, so it neither runs the test program's exit handlers nor
   // flushes its copied output buffers.
   if (child == 0) {
      _exit(0);
   }
   ASSERT_GT(child, 0);
   // The child must be reaped before the question is asked, as an ended child that nobody has
   // waited for still keeps its pid.
   ASSERT_EQ(waitpid(child, nullptr, 0), child);
   EXPECT_EQ(Hostinfo_ProcessExists(child), 0);
   // Process 1 usually belongs to root, so a refusal for lack of permission must still count as
   // existing.
   EXPECT_EQ(Hostinfo_ProcessExists(1), 1);
}

TEST(HostFacts, TopologyFromRecordedFolders) {
   struct Cpu {
      int package, core;  // -1: no topology files
      long long maxKHz;   // 0: no cpufreq
   };
   // Cores are counted as pairs of package and core id: ids 0 and 1 in two packages make 4 cores.
   // Threads is the largest number of online processors sharing one pair. With "0,2-3" online,
   // processor 1 is left out although it has a folder, so 3 processors lie on 2 cores with 2
   // threads. Without topology files each processor is a core of its own. The frequency is the
   // highest one found, 3600000 kHz giving 3600 MHz.
   struct Case {
      const char *name;
      const char *online;
      std::vector<Cpu> cpus;
      bool ok;
      uint32 logical, cores, threads;
      bool freqOk;
      uint32 mhz;
   } cases[] = {
      {"two threads per core", "0-3\n", {{0, 0, 2400000}, {0, 0, 2400000}, {0, 1, 3600000}, {0, 1, 0}},
       true, 4, 2, 2, true, 3600},
      {"one thread per core", "0-3\n", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}},
       true, 4, 4, 1, false, 0},
      {"two packages, same core ids", "0-3\n", {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}},
       true, 4, 4, 1, false, 0},
      {"five processors, no SMT", "0-4\n", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}},
       true, 5, 5, 1, false, 0},
      {"no topology files", "0-1\n", {{-1, -1, 0}, {-1, -1, 0}}, true, 2, 2, 1, false, 0},
      {"one processor offline", "0,2-3\n", {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 5000000}},
       true, 3, 2, 2, true, 5000},  // 5 GHz: more hertz than 32 bits hold
      {"unreadable online list", "zero\n", {{0, 0, 0}}, false, 0, 0, 0, false, 0},
      {"no online list", nullptr, {{0, 0, 0}}, false, 0, 0, 0, false, 0},
   };
   for (const auto &c : cases) {
      TempDir dir;
      // A null entry leaves the file out, which is a different case from a file whose text is no
      // list.
      if (c.online != nullptr) {
         WriteFile(dir / "online", c.online);
      }
      for (size_t i = 0; i < c.cpus.size(); i++) {
         std::string cpu = dir / ("cpu" + std::to_string(i));
         mkdir(cpu.c_str(), 0755);
         // A negative package leaves out the whole topology folder, so the routine meets missing
         // files and not bad numbers.
         if (c.cpus[i].package >= 0) {
            mkdir((cpu + "/topology").c_str(), 0755);
            WriteFile(cpu + "/topology/physical_package_id", std::to_string(c.cpus[i].package) + "\n");
            WriteFile(cpu + "/topology/core_id", std::to_string(c.cpus[i].core) + "\n");
         }
         if (c.cpus[i].maxKHz > 0) {
            mkdir((cpu + "/cpufreq").c_str(), 0755);
            WriteFile(cpu + "/cpufreq/cpuinfo_max_freq", std::to_string(c.cpus[i].maxKHz) + "\n");
         }
      }
      uint32 logical = 0, cores = 0, threads = 0, mhz = 0;
      EXPECT_EQ(Hostinfo_CpuTopologyFrom(dir.path.c_str(), &logical, &cores, &threads), c.ok)
         << c.name;
      // The counts are compared only after success; the table promises nothing about them after a
      // failure.
      if (c.ok) {
         EXPECT_EQ(logical, c.logical) << c.name;
         EXPECT_EQ(cores, c.cores) << c.name;
         EXPECT_EQ(threads, c.threads) << c.name;
      }
      // Checked for each case, since the frequency can be missing while the topology is fine.
      EXPECT_EQ(Hostinfo_CpuMaxMHzFrom(dir.path.c_str(), &mhz), c.freqOk) << c.name;
      if (c.freqOk) {
         EXPECT_EQ(mhz, c.mhz) << c.name;
      }
   }
}

TEST(HostFacts, RecordedProcTexts) {
   // "model name" supplies the brand, and a text without it falls back to "Model". Case counts in
   // the key: the lower-case "model" line holds only a number and gives no brand.
   struct BrandCase {
      const char *cpuinfo;
      const char *brand;
   } brands[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n",
       "AMD EPYC 7B13 64-Core Processor"},
      {"processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B\n",
       "Raspberry Pi 4 Model B"},
      {"processor\t: 0\nmodel\t\t: 1\n", "(null)"},
      {"", "(null)"},
   };
   for (const auto &c : brands) {
      EXPECT_EQ(Take(Hostinfo_CpuBrandFrom(c.cpuinfo)), c.brand) << c.cpuinfo;
   }

   basetest::LogCapture log;
   // Both MemTotal and MemFree must be there, not negative and in kB. 8000000 kB makes 2000000
   // pages and 400 kB makes 100; MemAvailable is not used, or the current figure would be 225.
   struct MemCase {
      const char *meminfo;
      bool ok;
      uint64 max, cur;
   } mems[] = {
      {"MemTotal:        8000000 kB\nMemFree:             400 kB\nMemAvailable: 900 kB\n", true,
       2000000, 100},
      {"MemTotal: 4096 kB\nMemFree: 0 kB\n", true, 1024, 0},
      {"MemTotal: 4096 kB\n", false, 0, 0},
      {"MemFree: 4 kB\n", false, 0, 0},
      {"MemTotal: -5 kB\nMemFree: 4 kB\n", false, 0, 0},
      {"MemTotal: 4096 MB\nMemFree: 4 kB\n", false, 0, 0},
   };
   for (const auto &c : mems) {
      uint64 mn = 0, mx = 0, cur = 0;
      EXPECT_EQ(Hostinfo_MemoryInfoFrom(c.meminfo, &mn, &mx, &cur), c.ok) << c.meminfo;
      // The minimum is set before the text can fail, so it is checked for the refused texts as
      // well.
      EXPECT_EQ(mn, 128u);
      if (c.ok) {
         EXPECT_EQ(mx, c.max) << c.meminfo;
         EXPECT_EQ(cur, c.cur) << c.meminfo;
      }
   }
   EXPECT_TRUE(log.Contains("Hostinfo_GetMemoryInfoInPages: Failed to read the host's free memory"));
   EXPECT_TRUE(log.Contains("Hostinfo_GetMemoryInfoInPages: Failed to read the host's memory size"));

   const char *slabinfo =
      "slabinfo - version: 2.1\n"
      "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab> : ...\n"
      "kmalloc-64-cg      100    128     72   64    1 : tunables    0    0    0 : slabdata\n"
      "kmalloc-64        1000   1024     64   64    1 : tunables    0    0    0 : slabdata\n"
      "dentry             500    600    192   21    1 : tunables    0    0    0 : slabdata\n"
      "dentry             500    600    999   21    1 : tunables    0    0    0 : slabdata\n";
   // The whole name has to match: the longer "kmalloc-64-cg" comes first in the text but must not
   // answer for "kmalloc-64", nor may "kmalloc-6" match as a prefix.
   EXPECT_EQ(Hostinfo_ZoneElemSizeFrom(slabinfo, "kmalloc-64"), 64u);
   EXPECT_EQ(Hostinfo_ZoneElemSizeFrom(slabinfo, "kmalloc-64-cg"), 72u);
   EXPECT_EQ(Hostinfo_ZoneElemSizeFrom(slabinfo, "dentry"), 192u);  // the first of the name
   EXPECT_EQ(Hostinfo_ZoneElemSizeFrom(slabinfo, "kmalloc-6"), 0u);
   EXPECT_EQ(Hostinfo_ZoneElemSizeFrom(slabinfo, "# name"), 0u);
}

TEST(HostExecute, WithAndWithoutWaiting) {
   EXPECT_EQ(Hostinfo_Execute(nullptr, nullptr, TRUE, nullptr, 0), 1);

   // The argument list begins with the program's own name and must end with a null pointer.
   const char *exitArgs[] = {kHelper, "exit", "7", nullptr};
   int status = Hostinfo_Execute(kHelper, (char *const *)exitArgs, TRUE, nullptr, 0);
   // The result is a raw wait status, not the exit code, so it must be tested and unpacked: status
   // 7 arrives as 7 * 256 = 1792.
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(WEXITSTATUS(status), 7);

   const char *missing[] = {"lmr-no-such-program", nullptr};
   status = Hostinfo_Execute("lmr-no-such-program", (char *const *)missing, TRUE, nullptr, 0);
   ASSERT_TRUE(WIFEXITED(status)) << status;
   // A program that cannot be found shows up as a child that ended with 127, the shell's
   // convention, and not as -1 from the call.
   EXPECT_EQ(WEXITSTATUS(status), 127);

   // Found in PATH.
   const char *trueArgs[] = {"true", nullptr};
   EXPECT_EQ(Hostinfo_Execute("true", (char *const *)trueArgs, TRUE, nullptr, 0), 0);

   // Arguments and path must both be valid UTF-8. 0xFF never occurs in it, and C0 AF is an
   // overlong form. errno is cleared before each call so that EINVAL must come from that call.
   const char *badArgs[] = {kHelper, "exit", "\xff", nullptr};
   errno = 0;
   EXPECT_EQ(Hostinfo_Execute(kHelper, (char *const *)badArgs, TRUE, nullptr, 0), -1);
   EXPECT_EQ(errno, EINVAL);
   errno = 0;
   EXPECT_EQ(Hostinfo_Execute("/tmp/\xc0\xaf", nullptr, TRUE, nullptr, 0), -1);
   EXPECT_EQ(errno, EINVAL);

   // Without waiting: the call returns at once; the child starts with a reset
   // state (default signal actions, only the kept descriptors).
   TempDir dir;
   std::string report = dir / "report";
   // Two different devices, so the report can tell the descriptor that is handed on from the one
   // that is not. Both must be 3 or higher, because the helper does not list the standard streams.
   int kept = open("/dev/null", O_RDONLY);
   int dropped = open("/dev/zero", O_RDONLY);
   ASSERT_GE(kept, 3);
   ASSERT_GE(dropped, 3);
   struct sigaction ign = {}, old = {};
   // An ignored signal survives exec, so a report of "default" proves that the child reset it. The
   // old action is put back once the child has been started.
   ign.sa_handler = SIG_IGN;
   sigaction(SIGUSR1, &ign, &old);
   const char *reportArgs[] = {kHelper, "report", report.c_str(), nullptr};
   EXPECT_EQ(Hostinfo_Execute(kHelper, (char *const *)reportArgs, FALSE, &kept, 1), 0);
   sigaction(SIGUSR1, &old, nullptr);
   ASSERT_TRUE(basetest::WaitFor([&] { return Exists(report); }, std::chrono::seconds(20)))
      << "no report from the child";
   auto r = ReadReport(report);
   EXPECT_EQ(r["sigusr1"], "default");
   // The helper is a direct child, with no process in between, which is why it can be reaped below
   // by the pid it reported.
   EXPECT_EQ(r["ppid"], std::to_string(getpid()));
   EXPECT_NE(r["fds"].find(std::to_string(kept) + ":/dev/null;"), std::string::npos) << r["fds"];
   // This descriptor was open in the caller but not in the kept list, so it must not reach the
   // child.
   EXPECT_EQ(r["fds"].find(":/dev/zero;"), std::string::npos) << r["fds"];
   EXPECT_TRUE(Reap(atoi(r["pid"].c_str())));
   close(kept);
   close(dropped);
}

// A threaded caller: other threads hold the log lock and allocate while
// children are forked; each child only resets, runs the program and exits.
TEST(HostExecute, FromAThreadedProcess) {
   basetest::ChildResult res = basetest::RunChild(
      [] {
         std::atomic<bool> stop{false};
         std::vector<std::thread> busy;
         for (int t = 0; t < 4; t++) {
            busy.emplace_back([&] {
               while (!stop.load()) {
                  // fork copies only the calling thread. A log or allocator lock that one of these
                  // threads holds at that moment stays locked in the child, so a child that logged
                  // or allocated could hang.
                  Log("busy %s\n", "thread");
                  free(malloc(4096));
               }
            });
         }
         const char *args[] = {kHelper, "exit", "3", nullptr};
         int bad = 0;
         // Many runs raise the chance that a fork falls while a lock is held.
         for (int i = 0; i < 40; i++) {
            int status = Hostinfo_Execute(kHelper, (char *const *)args, TRUE, nullptr, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) {
               bad++;
            }
         }
         // The threads must stop and be joined before the lambda ends, because they refer to its
         // local flag and a joinable thread that is destroyed ends the process.
         stop = true;
         for (auto &th : busy) {
            th.join();
         }
         if (bad != 0) {
            fprintf(stderr, "%d runs failed\n", bad);
            _exit(1);
         }
      },
      std::chrono::seconds(60));
   EXPECT_TRUE(res.Exited(0)) << res.Describe();
}

class HostDaemonize : public ::testing::Test {
protected:
   // Daemons end up as children of this process, so the tests can reap them.
   static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
   // Collects daemons that have already ended before orphans stop being handed to this process.
   static void TearDownTestSuite() {
      Reap(0);
      prctl(PR_SET_CHILD_SUBREAPER, 0);
   }
};

TEST_F(HostDaemonize, LockedPidFileAndARefusedSecondStart) {
   TempDir dir;
   std::string pidFile = dir / "d.pid";
   std::string report = dir / "report";
   WriteFile(pidFile, "999999999999\nleft over\n");  // a stale, longer one
   const char *args[] = {kHelper, "report", report.c_str(), "wait", nullptr};
   // The helper is told to wait, so that it is still running and holding its lock during the
   // checks below.
   ASSERT_TRUE(Hostinfo_Daemonize(kHelper, (char *const *)args, HOSTINFO_DAEMONIZE_LOCKPID,
                                  pidFile.c_str(), nullptr, 0));
   ASSERT_TRUE(basetest::WaitFor([&] { return Exists(report); }, std::chrono::seconds(20)))
      << "the daemon did not start";
   auto r = ReadReport(report);
   pid_t daemon = atoi(r["pid"].c_str());
   ASSERT_GT(daemon, 0);
   // The file must hold the pid and nothing more, so the longer old text has to be cut off and not
   // just overwritten from the start.
   EXPECT_EQ(ReadFile(pidFile), r["pid"] + "\n");
   EXPECT_EQ(r["cwd"], "/");
   EXPECT_EQ(r["stdin"], "/dev/null");
   EXPECT_NE(r["sid"], std::to_string(getsid(0)));
   // The lock lives only as long as the descriptor behind it, so the daemon has to keep the pid
   // file open through exec.
   EXPECT_NE(r["fds"].find(pidFile), std::string::npos) << r["fds"];
   // A pipe is listed as "5:pipe:[...]", so this finds any that was left open from the start-up.
   EXPECT_EQ(r["fds"].find(":pipe:"), std::string::npos) << r["fds"];

   // The daemon holds the lock.
   int probe = open(pidFile.c_str(), O_RDONLY);
   ASSERT_GE(probe, 0);
   // A separate open has a lock of its own, so it conflicts with the daemon's. LOCK_NB makes the
   // call fail at once instead of waiting.
   EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
   EXPECT_EQ(errno, EWOULDBLOCK);
   close(probe);

   // A second start is refused before anything is forked.
   {
      basetest::LogCapture log;
      std::string report2 = dir / "report2";
      const char *args2[] = {kHelper, "report", report2.c_str(), nullptr};
      errno = 0;
      EXPECT_FALSE(Hostinfo_Daemonize(kHelper, (char *const *)args2, HOSTINFO_DAEMONIZE_LOCKPID,
                                      pidFile.c_str(), nullptr, 0));
      EXPECT_EQ(errno, EWOULDBLOCK);
      EXPECT_TRUE(log.Contains("Lock held on PID path [" + pidFile + "]")) << log.All();
      EXPECT_EQ(ReadFile(pidFile), r["pid"] + "\n");
      EXPECT_FALSE(Exists(report2));
      // The helper creates its temporary file first, so its absence shows that the helper did not
      // even begin.
      EXPECT_FALSE(Exists(report2 + ".tmp"));
   }
   // The helper would otherwise go on sleeping for up to two minutes.
   ASSERT_EQ(kill(daemon, SIGKILL), 0);
   EXPECT_TRUE(Reap(daemon)) << "the daemon was not reaped";
}

TEST_F(HostDaemonize, KeepingFolderSessionAndStreams) {
   TempDir dir;
   std::string report = dir / "report";
   int kept = open("/dev/null", O_RDONLY);
   ASSERT_GE(kept, 3);
   const char *args[] = {kHelper, "report", report.c_str(), nullptr};
   // With these two flags the caller's folder and streams are kept, and the checks show that the
   // daemon stays in the caller's session as well.
   ASSERT_TRUE(Hostinfo_Daemonize(kHelper, (char *const *)args,
                                  HOSTINFO_DAEMONIZE_NOCHDIR | HOSTINFO_DAEMONIZE_NOCLOSE, nullptr,
                                  &kept, 1));
   ASSERT_TRUE(basetest::WaitFor([&] { return Exists(report); }, std::chrono::seconds(20)));
   auto r = ReadReport(report);
   char cwd[PATH_MAX];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   EXPECT_EQ(r["cwd"], cwd);
   EXPECT_EQ(r["sid"], std::to_string(getsid(0)));
   char in[PATH_MAX] = "";
   // Read in the same way as in the helper, so the texts match whether standard input is a
   // terminal, a pipe or a file.
   ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
   in[n > 0 ? n : 0] = '\0';
   EXPECT_EQ(r["stdin"], in);
   EXPECT_NE(r["fds"].find(std::to_string(kept) + ":/dev/null;"), std::string::npos) << r["fds"];
   EXPECT_TRUE(Reap(atoi(r["pid"].c_str())));
   close(kept);
}

TEST_F(HostDaemonize, MissingProgram) {
   TempDir dir;
   std::string pidFile = dir / "d.pid";
   basetest::LogCapture log;
   const char *args[] = {"/nonexistent/lmr-daemon", nullptr};
   errno = 0;
   // The exec fails in another process, yet its error has to travel back: the caller gets FALSE
   // and the ENOENT of that exec, and the pid file is gone again.
   EXPECT_FALSE(Hostinfo_Daemonize("/nonexistent/lmr-daemon", (char *const *)args,
                                   HOSTINFO_DAEMONIZE_LOCKPID, pidFile.c_str(), nullptr, 0));
   EXPECT_EQ(errno, ENOENT);
   EXPECT_FALSE(Exists(pidFile));
   // Both the failed child and the caller's side leave a message; error 2 is ENOENT.
   EXPECT_TRUE(log.Contains("Couldn't exec /nonexistent/lmr-daemon, error 2.")) << log.All();
   EXPECT_TRUE(log.Contains("Child could not exec /nonexistent/lmr-daemon")) << log.All();
   Reap(0, std::chrono::milliseconds(100));
}

TEST_F(HostDaemonize, PlantedPidPathsAreRefused) {
   TempDir dir;
   std::string target = dir / "precious";
   WriteFile(target, "keep me\n");
   std::string link = dir / "link.pid";
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   std::string dangling = dir / "dangling.pid";
   // Opening this path for creation would make the link's target, unless links are refused.
   ASSERT_EQ(symlink((dir / "created-through-link").c_str(), dangling.c_str()), 0);
   std::string fifo = dir / "fifo.pid";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
   std::string readFifo = dir / "read-fifo.pid";
   ASSERT_EQ(mkfifo(readFifo.c_str(), 0644), 0);
   // With a reader present the FIFO can be opened for writing, so the refusal has to come from a
   // later check, with EINVAL and not ENXIO. O_NONBLOCK lets this open return although there is no
   // writer yet.
   int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
   ASSERT_GE(reader, 0);
   std::string folder = dir / "folder.pid";
   ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
   std::string report = dir / "report";
   const char *args[] = {kHelper, "report", report.c_str(), nullptr};
   // A link gives ELOOP whether or not its target exists, and a folder opened for writing gives
   // EISDIR.
   struct Case {
      std::string path;
      int err;
   } cases[] = {{link, ELOOP}, {dangling, ELOOP}, {fifo, ENXIO}, {readFifo, EINVAL}, {folder, EISDIR}};
   // (a FIFO without a reader cannot be opened for writing: ENXIO)
   for (const auto &c : cases) {
      errno = 0;
      EXPECT_FALSE(Hostinfo_Daemonize(kHelper, (char *const *)args, HOSTINFO_DAEMONIZE_LOCKPID,
                                      c.path.c_str(), nullptr, 0))
         << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
      // A refused start must not remove what it found at the path, the dangling link included.
      EXPECT_TRUE(Exists(c.path)) << c.path;
   }
   close(reader);
   // The link's target keeps its text, so it was neither truncated nor given a pid, and no report
   // means that the program was not run.
   EXPECT_EQ(ReadFile(target), "keep me\n");
   EXPECT_FALSE(Exists(dir / "created-through-link"));
   EXPECT_FALSE(Exists(report));
}

TEST_F(HostDaemonize, CallerExitsWhenAsked) {
   TempDir dir;
   std::string report = dir / "report";
   std::string pidFile = dir / "d.pid";
   // This flag ends the calling process, so the call is made in a child and the test program
   // itself lives on.
   basetest::ChildResult res = basetest::RunChild([&] {
      const char *args[] = {kHelper, "report", report.c_str(), nullptr};
      Hostinfo_Daemonize(kHelper, (char *const *)args, HOSTINFO_DAEMONIZE_EXIT, pidFile.c_str(),
                         nullptr, 0);
      _exit(5);  // not reached when the daemon started
   });
   EXPECT_TRUE(res.Exited(0)) << res.Describe();
   ASSERT_TRUE(basetest::WaitFor([&] { return Exists(report); }, std::chrono::seconds(20)));
   auto r = ReadReport(report);
   // The pid file is written without the locking flag too.
   EXPECT_EQ(ReadFile(pidFile), r["pid"] + "\n");
   // The daemon's starter is gone by now; the fixture's subreaper setting makes the daemon a child
   // of this process, so it can be waited for.
   EXPECT_TRUE(Reap(atoi(r["pid"].c_str())));
}
