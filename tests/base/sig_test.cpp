// Signals: the fatal and polite paths, serial and immediate delivery, the
// core-dump texts; backtraces and the list of loaded images.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base_test_util.h"
#include "log/log.h"
#include "log/logInt.h"
#include "panic/panic.h"
#include "poll/poll.h"
#include "pref/pref.h"
#include "sig/sig.h"
#include "uthread/uthread.h"

using basetest::ChildResult;
using basetest::CountOf;
using basetest::LogCapture;
using basetest::RunChild;

namespace {

// The line is written as it comes, without an added newline, so the tests can count newlines to
// count log lines.
void LogToStderr(int, const char *line) { fputs(line, stderr); }

// A child whose library log goes to its standard error, with the poll loop
// installed and the signals taken over.
void ChildWithSignals() {
   // The output function goes in first so that whatever the next two calls log is captured too.
   Log_SetOutputFunction(LogToStderr);
   Poll_InstallDefault();
   Sig_Init();
}

TEST(SigTest, PoliteSignalLogsOneLineThenTakesItsDefaultAction) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      // The marker separates what was logged during set-up from what the signal itself produces.
      fputs("--\n", stderr);
      raise(SIGTERM);
      fputs("still alive\n", stderr);
   });
   EXPECT_TRUE(r.Signaled(SIGTERM)) << r.Describe();
   // The text after the three-byte marker must be a single line. If raise() returned, "still
   // alive" would add a second newline and the count would be 2.
   std::string after = r.err.substr(r.err.find("--\n") + 3);
   EXPECT_EQ(1, CountOf(after, "\n")) << r.Describe();
   EXPECT_EQ(0u, after.find("Caught signal 15 -- pid ")) << r.Describe();
   EXPECT_NE(std::string::npos, after.find(" (eip 0x")) << r.Describe();
   EXPECT_EQ(0, CountOf(r.err, "Backtrace")) << r.Describe();
}

TEST(SigTest, FaultWithoutCoreDumpLogsRegistersStackAndBacktraceThenPanics) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      // This follows Sig_Init, which takes the same setting from the preference store. The write
      // below is volatile so that the compiler keeps it and the fault really happens.
      Sig_SetCoreDump(FALSE);
      *(volatile int *)nullptr = 1;
   });
   // The panic that follows ends in its own core dump, by SIGABRT.
   EXPECT_TRUE(r.Signaled(SIGABRT)) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "Caught signal 11 -- pid ")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "SIGNAL: eip 0x")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "SIGNAL: eax 0x")) << r.Describe();
   EXPECT_EQ(8, CountOf(r.err, "SIGNAL: stack ")) << r.Describe();
   // At least one line is asked for, not exactly one, so further backtraces on the way out do not
   // fail the test.
   EXPECT_LE(1, CountOf(r.err, "Backtrace[0] ")) << r.Describe();
   EXPECT_LE(1, CountOf(r.err, "SymBacktrace[0] ")) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("Exiting on unexpected signal.\n")) << r.Describe();
}

std::atomic<int> serialRuns{0};
// A serial callback runs from the poll loop and gets a null context. A run that arrived with a
// signal context, another signal or other client data would not be counted.
void SerialFunc(int sig, siginfo_t *, void *context, void *cd) {
   if (sig == SIGUSR1 && context == nullptr && cd == &serialRuns) {
      serialRuns++;
   }
}

// Runs the poll loop for about ms milliseconds.
void RunLoopFor(int ms) {
   // The flag is static because the lambda is passed as a plain function pointer and so cannot
   // capture a local. It is cleared on each call, since the previous run left it at 1.
   static uint8_t exitFlag;
   exitFlag = 0;
   // The delay is in microseconds, so 350 ms become 350000.
   Poll_AddRealTimeCallback([](void *) { Poll_SetExitFlag(&exitFlag, 1); }, nullptr, ms * 1000,
                            false, nullptr);
   Poll_RunLoopTimeout(true, &exitFlag, POLL_CLASS_MAIN, 50000);
}

TEST(SigTest, SerialSignalsComeOneAtATimeAroundSigContinue) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
      // raise() returns only after the handler has run, so the library has taken both signals
      // before the loop starts and the kernel cannot merge them into one.
      raise(SIGUSR1);
      raise(SIGUSR1);
      RunLoopFor(350);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      // Without Sig_Continue the second signal has to stay waiting, so the count is still 1 after
      // this run.
      RunLoopFor(250);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      Sig_Continue(SIGUSR1);
      RunLoopFor(350);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      // Nothing is waiting by now, so this call must not cause another run and the count stays at
      // 2.
      Sig_Continue(SIGUSR1);
      RunLoopFor(250);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      // No loop runs after these two, so they have not been delivered when the callback is taken
      // away. One "Dropping unhandled signal" line is expected for the pair.
      raise(SIGUSR1);
      raise(SIGUSR1);
      Sig_Callback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
      // Back to the default handling, a second serial registration is fine.
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
   });
   // The four lines have to follow one another directly, so log output between the waits would
   // fail the test as well.
   EXPECT_NE(std::string::npos, r.err.find("runs 1\nruns 1\nruns 2\nruns 2\n")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "Dropping unhandled signal 10.\n")) << r.Describe();
   // The repeated registration is refused by the assertion.
   EXPECT_NE(std::string::npos, r.err.find("bugNr=5516")) << r.Describe();
}

std::atomic<int> immediateRuns{0};
std::atomic<bool> immediateInSignal{false};
// The context is non-null because the callback runs inside the signal handler. The in-signal mark
// is sampled here, while the handler is active, and printed later by the child.
void ImmediateFunc(int sig, siginfo_t *, void *context, void *) {
   if (sig == SIGUSR2 && context != nullptr) {
      immediateRuns++;
      immediateInSignal = UThreadBase_IsInSignal();
   }
}

TEST(SigTest, ImmediateSignalRunsInTheHandlerMarkedInSignal) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      // ChildWithSignals has already called this once. The second call must only log a message,
      // and the callback registered afterwards must still work.
      Sig_Init();
      Sig_Callback(SIGUSR2, SIG_TYPE_IMMEDIATE, ImmediateFunc, nullptr);
      raise(SIGUSR2);
      // The last number is read after raise() has returned and must be 0, which shows that the
      // mark is cleared when the handler ends.
      fprintf(stderr, "runs %d in signal %d after %d\n", immediateRuns.load(),
              (int)immediateInSignal.load(), (int)UThreadBase_IsInSignal());
   });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("runs 1 in signal 1 after 0\n")) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("Sig_Init already initialized \n")) << r.Describe();
}

// Both handlers take their number from one counter, so the values give the order of the calls: 1
// for the first and 2 for the second, while 0 would mean that a handler never ran.
std::atomic<int> callOrder{0}, previousAt{0}, chainedAt{0};
void PreviousHandler(int, siginfo_t *, void *) { previousAt = ++callOrder; }
void ChainedFunc(int, siginfo_t *, void *, void *) { chainedAt = ++callOrder; }

TEST(SigTest, ChainedImmediateSignalCallsThePreviousHandlerFirst) {
   ChildResult r = RunChild([] {
      // This handler has to be in place before the library takes the signal over, or there would
      // be no previous handler to chain to. SA_SIGINFO selects the form with three arguments.
      struct sigaction sa = {};
      sa.sa_sigaction = PreviousHandler;
      sa.sa_flags = SA_SIGINFO;
      sigaction(SIGUSR2, &sa, nullptr);
      ChildWithSignals();
      Sig_Callback(SIGUSR2, SIG_TYPE_IMMEDIATE | SIG_FLAG_CHAIN, ChainedFunc, nullptr);
      raise(SIGUSR2);
      fprintf(stderr, "previous %d chained %d\n", previousAt.load(), chainedAt.load());
   });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("previous 1 chained 2\n")) << r.Describe();
}

TEST(SigTest, CoreDumpReportsTheSizeLimit) {
   struct Case {
      rlim_t limit;
      const char *text;
   } cases[] = {
      {0, "\nThe core dump limit is set to ZERO; no core dump should be expected\n"},
      {1024 * 1024, "\nAttempting a core dump using a 1024 KB size limit\n"},
      {RLIM_INFINITY, "\nAttempting a core dump using an unlimited size limit\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      ChildResult r = RunChild([&] {
         Log_SetOutputFunction(LogToStderr);
         // No core file is written whatever the limit says.
         prctl(PR_SET_DUMPABLE, 0);
         struct rlimit rl;
         getrlimit(RLIMIT_CORE, &rl);
         // Only the soft limit changes. Raising it above the hard limit fails, and status 77 tells
         // the parent to skip the row: under a hard limit of 0 just the ZERO case runs to its end.
         // The 1 MB row is given in bytes and reported as 1024 KB.
         rl.rlim_cur = c.limit;
         if (setrlimit(RLIMIT_CORE, &rl) != 0) {
            _exit(77);
         }
         SigDumpCore(0);
      });
      if (r.Exited(77)) {
         continue;  // the hard limit is lower here
      }
      EXPECT_TRUE(r.Signaled(SIGABRT)) << r.Describe();
      EXPECT_NE(std::string::npos, r.err.find(c.text)) << r.Describe();
   }
}

// ---- settings read from the preference files ----------------------------

// A host-defaults file in a folder of its own that is also the library
// folder and XDG_CONFIG_HOME, so that no other preference file is read.
class HostDefaults {
public:
   explicit HostDefaults(const std::string &settings) {
      // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/lmr-sigpref-XXXXXX";
      dir_ = mkdtemp(tmpl);
      path_ = dir_ + "/host-config";
      // The libdir line comes first in every file, so even empty settings produce a file that
      // points the library at this folder.
      std::string text = "libdir = \"" + dir_ + "\"\n" + settings;
      FILE *f = fopen(path_.c_str(), "w");
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
   // The folder must exist until the child has read it, which is why the tests keep the object in
   // their own body.
   ~HostDefaults() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
   // In the child: loads the store from the file.
   void Load() const {
      // This changes the environment of the calling process, one more reason to call Load only in
      // the child.
      setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      // The store is closed before the path is set and opened again afterwards, so that the values
      // come from this file and not from an earlier load.
      Preference_Exit();
      Preference_SetFilePath(PREF_HOST_DEFAULTS, path_.c_str());
      Preference_Init();
   }

private:
   std::string dir_, path_;
};

// Panic_Init and Sig_Init take their settings from the store: with
// signal.coreDump and coreDumpOnPanic FALSE a fault ends in the panic
// "Exiting on unexpected signal." and the panic exits with status 255
// instead of dumping core.
TEST(SigTest, PanicAndSignalSettingsComeFromThePreferenceFiles) {
   HostDefaults host(
      "signal.coreDump = FALSE\ncoreDumpOnPanic = FALSE\ncoreDumpFlags = 5\n"
      "panic.breakOnPanic = 2\n");
   ChildResult r = RunChild([&] {
      host.Load();
      Log_SetOutputFunction(LogToStderr);
      Panic_Init();
      // The values are printed before the fault because the parent can see the child's state only
      // as text. A breakOnPanic of 2 is expected to come back from the getter as 1.
      fprintf(stderr, "coreDumpOnPanic=%d flags=%d break=%d\n", (int)Panic_GetCoreDumpOnPanic(),
              (int)Panic_GetCoreDumpFlags(), (int)Panic_GetBreakOnPanic());
      // Breaking is switched off again so that it does not get in the way of the exit with status
      // 255 that the parent waits for.
      Panic_SetBreakOnPanic(FALSE);
      Poll_InstallDefault();
      Sig_Init();
      *(volatile int *)nullptr = 1;
   });
   EXPECT_TRUE(r.Exited(255)) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("coreDumpOnPanic=0 flags=5 break=1\n")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "Caught signal 11 -- pid ")) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("Exiting on unexpected signal.\n")) << r.Describe();
   // Neither core-dump message may appear, since the panic has to leave by a plain exit.
   EXPECT_EQ(0, CountOf(r.err, "Attempting a core dump")) << r.Describe();
   EXPECT_EQ(0, CountOf(r.err, "no core dump should be expected")) << r.Describe();

   // Without any setting, the same fault dumps core (the default).
   HostDefaults none("");
   r = RunChild([&] {
      none.Load();
      Log_SetOutputFunction(LogToStderr);
      // No core file is written, yet the process still ends by SIGABRT, which is what the parent
      // checks.
      prctl(PR_SET_DUMPABLE, 0);
      Panic_Init();
      Poll_InstallDefault();
      Sig_Init();
      *(volatile int *)nullptr = 1;
   });
   EXPECT_TRUE(r.Signaled(SIGABRT)) << r.Describe();
   // When the fault dumps core directly, it does not pass through the panic that prints this text.
   EXPECT_EQ(0, CountOf(r.err, "Exiting on unexpected signal.")) << r.Describe();
}

// With signal.loop TRUE (and no core dump) a fault waits for a debugger:
// the child says "Looping..." and stays alive until it is killed.
TEST(SigTest, SignalLoopSettingWaitsAfterAFault) {
   HostDefaults host("signal.coreDump = FALSE\nsignal.loop = TRUE\n");
   // The child is forked by hand because it is expected never to end: its output has to be read
   // while it runs, and then it has to be killed.
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   // Text still buffered at the fork would be copied into the child and come out a second time,
   // through the pipe.
   fflush(stderr);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDERR_FILENO);
      close(fds[1]);
      host.Load();
      Log_SetOutputFunction(LogToStderr);
      Poll_InstallDefault();
      Sig_Init();
      *(volatile int *)nullptr = 1;
      // Should the fault not hold the child, this ends it at once, so that it does not carry on as
      // a second test runner.
      _exit(0);
   }
   // The parent gives up its copy of the write end; otherwise read() would not report end of file
   // after the child is gone.
   close(fds[1]);
   std::string err;
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   // The search covers everything received so far, because the text can be split between two
   // reads.
   while (err.find("Looping...\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0) {
         break;
      }
      struct pollfd p = {fds[0], POLLIN, 0};
      // A timeout or an interrupted wait goes back to the top, where the remaining time is worked
      // out again and ends the loop once the 20 seconds are over.
      if (poll(&p, 1, (int)left) <= 0) {
         continue;
      }
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      err.append(buf, (size_t)n);
   }
   // Killing a child that has already ended does not change its status, so the SIGKILL found below
   // proves that it was still alive at this point.
   kill(pid, SIGKILL);
   close(fds[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_NE(std::string::npos, err.find("Looping...\n")) << err;
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended by itself, status " << status << ":\n" << err;
   EXPECT_EQ(0, CountOf(err, "Exiting on unexpected signal.")) << err;
}

// ---- backtraces ---------------------------------------------------------

std::vector<std::string> traceLines;
// This has the shape of the backtrace's printf-like output function and keeps each line in
// traceLines, cut to 1023 characters. The vector is shared, so a test clears it before use.
void Collect(void *, const char *fmt, ...) {
   char line[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(line, sizeof line, fmt, ap);
   va_end(ap);
   traceLines.emplace_back(line);
}

}  // namespace

// C linkage keeps the symbol name free of C++ mangling, and noinline gives each level a stack
// frame of its own. A depth of 600 thus puts 601 of these frames on the stack when the backtrace
// is taken at depth 0.
extern "C" __attribute__((noinline)) int backtrace_probe_recurse(int depth) {
   if (depth == 0) {
      Util_BacktraceWithFunc(7, Collect, nullptr);
      return 0;
   }
   int r = backtrace_probe_recurse(depth - 1);
   asm volatile("" ::: "memory");  // keeps the call from becoming a jump
   return r + 1;
}

// The name alone is long enough to push the symbol line past the log's length limit; C linkage
// lets it appear there unmangled.
extern "C" __attribute__((noinline)) void backtrace_probe_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx(void) {
   Util_Backtrace(0);
   asm volatile("" ::: "memory");
}

namespace {

// Reads the hexadecimal number that follows key. A missing key gives 0, so one test for non-zero
// catches both an absent and an empty register.
unsigned long Field(const std::string &line, const std::string &key) {
   size_t at = line.find(key);
   return at == std::string::npos ? 0 : std::stoul(line.substr(at + key.size()), nullptr, 16);
}

TEST(BacktraceTest, FramesRiseAndStopAt500PerWalk) {
   traceLines.clear();
   // The recursion goes deeper than the 500 frames a walk may print, so both walks, raw and
   // symbolic, must stop at their limit.
   backtrace_probe_recurse(600);
   ASSERT_FALSE(traceLines.empty());
   EXPECT_EQ("Backtrace for bugNr=7\n", traceLines[0]);
   std::vector<std::string> raw, sym;
   for (const auto &l : traceLines) {
      // The prefix is tested, not mere presence, because "SymBacktrace[" contains "Backtrace[" and
      // would be counted in both lists.
      if (l.rfind("Backtrace[", 0) == 0) raw.push_back(l);
      if (l.rfind("SymBacktrace[", 0) == 0) sym.push_back(l);
   }
   EXPECT_EQ(500u, raw.size());
   EXPECT_EQ(500u, sym.size());
   unsigned long last = 0;
   for (size_t i = 0; i < raw.size(); i++) {
      EXPECT_EQ(0u, raw[i].find("Backtrace[" + std::to_string(i) + "] ")) << raw[i];
      unsigned long cfa = std::stoul(raw[i].substr(raw[i].find("] ") + 2), nullptr, 16);
      // The stack grows downwards, so each caller's frame must lie at a higher address than the
      // one before it. A repeated or falling address would mean that the walk went astray.
      EXPECT_GT(cfa, last) << raw[i];
      last = cfa;
      EXPECT_NE(0u, Field(raw[i], "rip=")) << raw[i];
      EXPECT_NE(std::string::npos, raw[i].find(" r15=")) << raw[i];
   }
   // Up to 100 of the 500 lines may name something else, such as the frames of the backtrace code
   // itself.
   EXPECT_LE(400, CountOf(basetest::Join(sym), "in function backtrace_probe_recurse in object "));
}

TEST(BacktraceTest, LogLinesAreCutTo508BytesAndEndInANewline) {
   // With its scratch buffers the log itself takes lines longer than this.
   LogAllocScratchBuffers();
   LogCapture log;
   backtrace_probe_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx();
   int cut = 0, sym = 0;
   for (const auto &l : log.Lines()) {
      // The 509 bytes are 508 of text plus the newline, which has to survive the cut.
      EXPECT_LE(l.size(), 509u) << l;
      EXPECT_EQ('\n', l.back());
      if (l.find("SymBacktrace[") == 0) {
         sym++;
         // Only the start of the name is searched for, since its end may be cut off.
         if (l.find("backtrace_probe_x") != std::string::npos) {
            // Exactly 509 shows that the long line was shortened to the limit and not dropped or
            // cut earlier.
            EXPECT_EQ(509u, l.size());
            cut++;
         }
      }
   }
   EXPECT_EQ(1, cut) << log.All();
   EXPECT_LE(2, sym);
}

TEST(BacktraceTest, ToBufferStoresReturnAddresses) {
   uintptr_t frames[8] = {};
   Util_BacktraceToBuffer(nullptr, frames, 8);
   int filled = 0;
   for (uintptr_t f : frames) {
      filled += f != 0;
   }
   EXPECT_EQ(8, filled);
   // The array has one slot more than the count passed, so a write past the count would show up in
   // one[1].
   uintptr_t one[2] = {};
   Util_BacktraceToBuffer(nullptr, one, 1);
   EXPECT_NE(0u, one[0]);
   EXPECT_EQ(0u, one[1]);
}

TEST(BacktraceTest, LoadedObjectsNameTheProgramAndItsLibraries) {
   {
      LogCapture log;
      Util_PrintLoadedObjects(TRUE);
      auto lines = log.Lines();
      // The least to expect is the heading, the program, one library and the closing line. This is
      // an ASSERT because lines[1] is read below.
      ASSERT_GE(lines.size(), 4u) << log.All();
      EXPECT_EQ("Printing loaded objects\n", lines.front());
      EXPECT_EQ("End printing loaded objects\n", lines.back());
      EXPECT_NE(std::string::npos, lines[1].find("base_sig_test\n")) << lines[1];
      EXPECT_EQ(0u, lines[1].find("[")) << lines[1];
      EXPECT_NE(std::string::npos, lines[1].find("): ")) << lines[1];
      EXPECT_NE(std::string::npos, log.All().find("libc.so")) << log.All();
   }
   LogCapture log;
   Util_PrintLoadedObjects(FALSE);
   // With FALSE only the program's own line is logged, without heading or closing line.
   ASSERT_EQ(1u, log.Lines().size()) << log.All();
   EXPECT_NE(std::string::npos, log.Lines()[0].find("base_sig_test\n"));
}

}  // namespace
