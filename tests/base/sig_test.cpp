// Signals: the fatal and polite paths, serial and immediate delivery, the
// core-dump texts; backtraces and the list of loaded images.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base_test_util.h"
#include "log/log.h"
#include "log/logInt.h"
#include "panic/panic.h"
#include "poll/poll.h"
#include "sig/sig.h"
#include "uthread/uthread.h"

using basetest::ChildResult;
using basetest::CountOf;
using basetest::LogCapture;
using basetest::RunChild;

namespace {

void LogToStderr(int, const char *line) { fputs(line, stderr); }

// A child whose library log goes to its standard error, with the poll loop
// installed and the signals taken over.
void ChildWithSignals() {
   Log_SetOutputFunction(LogToStderr);
   Poll_InstallDefault();
   Sig_Init();
}

TEST(SigTest, PoliteSignalLogsOneLineThenTakesItsDefaultAction) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      fputs("--\n", stderr);
      raise(SIGTERM);
      fputs("still alive\n", stderr);
   });
   EXPECT_TRUE(r.Signaled(SIGTERM)) << r.Describe();
   std::string after = r.err.substr(r.err.find("--\n") + 3);
   EXPECT_EQ(1, CountOf(after, "\n")) << r.Describe();
   EXPECT_EQ(0u, after.find("Caught signal 15 -- pid ")) << r.Describe();
   EXPECT_NE(std::string::npos, after.find(" (eip 0x")) << r.Describe();
   EXPECT_EQ(0, CountOf(r.err, "Backtrace")) << r.Describe();
}

TEST(SigTest, FaultWithoutCoreDumpLogsRegistersStackAndBacktraceThenPanics) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      Sig_SetCoreDump(FALSE);
      *(volatile int *)nullptr = 1;
   });
   // The panic that follows ends in its own core dump, by SIGABRT.
   EXPECT_TRUE(r.Signaled(SIGABRT)) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "Caught signal 11 -- pid ")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "SIGNAL: eip 0x")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "SIGNAL: eax 0x")) << r.Describe();
   EXPECT_EQ(8, CountOf(r.err, "SIGNAL: stack ")) << r.Describe();
   EXPECT_LE(1, CountOf(r.err, "Backtrace[0] ")) << r.Describe();
   EXPECT_LE(1, CountOf(r.err, "SymBacktrace[0] ")) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("Exiting on unexpected signal.\n")) << r.Describe();
}

std::atomic<int> serialRuns{0};
void SerialFunc(int sig, siginfo_t *, void *context, void *cd) {
   if (sig == SIGUSR1 && context == nullptr && cd == &serialRuns) {
      serialRuns++;
   }
}

// Runs the poll loop for about ms milliseconds.
void RunLoopFor(int ms) {
   static uint8_t exitFlag;
   exitFlag = 0;
   Poll_AddRealTimeCallback([](void *) { Poll_SetExitFlag(&exitFlag, 1); }, nullptr, ms * 1000,
                            false, nullptr);
   Poll_RunLoopTimeout(true, &exitFlag, POLL_CLASS_MAIN, 50000);
}

TEST(SigTest, SerialSignalsComeOneAtATimeAroundSigContinue) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
      raise(SIGUSR1);
      raise(SIGUSR1);
      RunLoopFor(350);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      RunLoopFor(250);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      Sig_Continue(SIGUSR1);
      RunLoopFor(350);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      Sig_Continue(SIGUSR1);
      RunLoopFor(250);
      fprintf(stderr, "runs %d\n", serialRuns.load());
      raise(SIGUSR1);
      raise(SIGUSR1);
      Sig_Callback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
      // Back to the default handling, a second serial registration is fine.
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
      Sig_Callback(SIGUSR1, SIG_TYPE_SERIAL, SerialFunc, &serialRuns);
   });
   EXPECT_NE(std::string::npos, r.err.find("runs 1\nruns 1\nruns 2\nruns 2\n")) << r.Describe();
   EXPECT_EQ(1, CountOf(r.err, "Dropping unhandled signal 10.\n")) << r.Describe();
   // The repeated registration is refused by the assertion.
   EXPECT_NE(std::string::npos, r.err.find("bugNr=5516")) << r.Describe();
}

std::atomic<int> immediateRuns{0};
std::atomic<bool> immediateInSignal{false};
void ImmediateFunc(int sig, siginfo_t *, void *context, void *) {
   if (sig == SIGUSR2 && context != nullptr) {
      immediateRuns++;
      immediateInSignal = UThreadBase_IsInSignal();
   }
}

TEST(SigTest, ImmediateSignalRunsInTheHandlerMarkedInSignal) {
   ChildResult r = RunChild([] {
      ChildWithSignals();
      Sig_Init();
      Sig_Callback(SIGUSR2, SIG_TYPE_IMMEDIATE, ImmediateFunc, nullptr);
      raise(SIGUSR2);
      fprintf(stderr, "runs %d in signal %d after %d\n", immediateRuns.load(),
              (int)immediateInSignal.load(), (int)UThreadBase_IsInSignal());
   });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("runs 1 in signal 1 after 0\n")) << r.Describe();
   EXPECT_NE(std::string::npos, r.err.find("Sig_Init already initialized \n")) << r.Describe();
}

std::atomic<int> callOrder{0}, previousAt{0}, chainedAt{0};
void PreviousHandler(int, siginfo_t *, void *) { previousAt = ++callOrder; }
void ChainedFunc(int, siginfo_t *, void *, void *) { chainedAt = ++callOrder; }

TEST(SigTest, ChainedImmediateSignalCallsThePreviousHandlerFirst) {
   ChildResult r = RunChild([] {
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

// ---- backtraces ---------------------------------------------------------

std::vector<std::string> traceLines;
void Collect(void *, const char *fmt, ...) {
   char line[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(line, sizeof line, fmt, ap);
   va_end(ap);
   traceLines.emplace_back(line);
}

}  // namespace

extern "C" __attribute__((noinline)) int backtrace_probe_recurse(int depth) {
   if (depth == 0) {
      Util_BacktraceWithFunc(7, Collect, nullptr);
      return 0;
   }
   int r = backtrace_probe_recurse(depth - 1);
   asm volatile("" ::: "memory");  // keeps the call from becoming a jump
   return r + 1;
}

extern "C" __attribute__((noinline)) void backtrace_probe_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx(void) {
   Util_Backtrace(0);
   asm volatile("" ::: "memory");
}

namespace {

unsigned long Field(const std::string &line, const std::string &key) {
   size_t at = line.find(key);
   return at == std::string::npos ? 0 : std::stoul(line.substr(at + key.size()), nullptr, 16);
}

TEST(BacktraceTest, FramesRiseAndStopAt500PerWalk) {
   traceLines.clear();
   backtrace_probe_recurse(600);
   ASSERT_FALSE(traceLines.empty());
   EXPECT_EQ("Backtrace for bugNr=7\n", traceLines[0]);
   std::vector<std::string> raw, sym;
   for (const auto &l : traceLines) {
      if (l.rfind("Backtrace[", 0) == 0) raw.push_back(l);
      if (l.rfind("SymBacktrace[", 0) == 0) sym.push_back(l);
   }
   EXPECT_EQ(500u, raw.size());
   EXPECT_EQ(500u, sym.size());
   unsigned long last = 0;
   for (size_t i = 0; i < raw.size(); i++) {
      EXPECT_EQ(0u, raw[i].find("Backtrace[" + std::to_string(i) + "] ")) << raw[i];
      unsigned long cfa = std::stoul(raw[i].substr(raw[i].find("] ") + 2), nullptr, 16);
      EXPECT_GT(cfa, last) << raw[i];
      last = cfa;
      EXPECT_NE(0u, Field(raw[i], "rip=")) << raw[i];
      EXPECT_NE(std::string::npos, raw[i].find(" r15=")) << raw[i];
   }
   EXPECT_LE(400, CountOf(basetest::Join(sym), "in function backtrace_probe_recurse in object "));
}

TEST(BacktraceTest, LogLinesAreCutTo508BytesAndEndInANewline) {
   // With its scratch buffers the log itself takes lines longer than this.
   LogAllocScratchBuffers();
   LogCapture log;
   backtrace_probe_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx();
   int cut = 0, sym = 0;
   for (const auto &l : log.Lines()) {
      EXPECT_LE(l.size(), 509u) << l;
      EXPECT_EQ('\n', l.back());
      if (l.find("SymBacktrace[") == 0) {
         sym++;
         if (l.find("backtrace_probe_x") != std::string::npos) {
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
   ASSERT_EQ(1u, log.Lines().size()) << log.All();
   EXPECT_NE(std::string::npos, log.Lines()[0].find("base_sig_test\n"));
}

}  // namespace
