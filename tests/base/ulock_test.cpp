// User-level locks: re-entry, read-write rules, condition variables,
// singletons, the live-lock list and the panics of misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"
#include "log/log.h"
#include "ulock/ulock.h"

using basetest::WaitFor;
using namespace std::chrono_literals;

namespace {

// Tries a lock from a new thread, since the owner's own try would succeed as a re-entry and prove
// nothing. A lock that was taken is released on that same thread, because ownership is per thread.
// The join comes before got is read, so the plain bool needs no protection.
bool TryFromOtherThread(const std::function<bool()> &tryAcquire,
                        const std::function<void()> &release) {
   bool got = false;
   std::thread t([&] {
      got = tryAcquire();
      if (got) {
         release();
      }
   });
   t.join();
   return got;
}

TEST(ULockTest, OwnerReentersThreeTimesOthersWaitForTheLastRelease) {
   ULockRecLock *rec = ULock_CreateRecLock("recTest", 1);
   ULockExclLock *excl = ULock_CreateExclLock("exclTest", 2);
   // The calls are wrapped in functions so that the recursive and the exclusive lock go through
   // exactly the same steps.
   struct Case {
      const char *what;
      std::function<void()> acquire, release;
      std::function<bool()> tryAcquire, held;
   } cases[] = {
      {"recursive", [&] { ULock_AcquireRecLock(rec); }, [&] { ULock_ReleaseRecLock(rec); },
       [&] { return ULock_TryAcquireRecLock(rec); },
       [&] { return ULock_IsCurThreadHoldingRecLock(rec); }},
      {"exclusive", [&] { ULock_AcquireExclLock(excl); }, [&] { ULock_ReleaseExclLock(excl); },
       [&] { return ULock_TryAcquireExclLock(excl); },
       [&] { return ULock_IsCurThreadHoldingExclLock(excl); }},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      c.acquire();
      // A successful try by the owner adds a level like an acquire does, so three releases are
      // due.
      EXPECT_TRUE(c.tryAcquire());
      c.acquire();
      EXPECT_TRUE(c.held());
      // The count runs 3, 2, 1 through the loop. Before each release the other thread must still
      // be refused, and only the third release lets it in.
      for (int i = 0; i < 3; i++) {
         EXPECT_FALSE(TryFromOtherThread(c.tryAcquire, c.release)) << "after " << i << " releases";
         EXPECT_TRUE(c.held());
         c.release();
      }
      EXPECT_FALSE(c.held());
      EXPECT_TRUE(TryFromOtherThread(c.tryAcquire, c.release));
   }
   EXPECT_EQ(1u, ULock_GetLockRank(rec));
   EXPECT_EQ(2u, ULock_GetLockRank(excl));
   EXPECT_FALSE(ULock_ControlRecLock(rec, "anything"));
   ULock_DestroyRecLock(rec);
   ULock_DestroyExclLock(excl);
   // The destroy functions accept null, so cleanup code need not check for it.
   ULock_DestroyRecLock(nullptr);
   ULock_DestroyExclLock(nullptr);
   ULock_DestroyRWLock(nullptr);
   ULock_DestroyCondVar(nullptr);
}

TEST(ULockTest, ReadersShareWritersExclude) {
   ULockRWLock *rw = ULock_CreateRWLock("rwTest", 0);
   ULock_AcquireForRead(rw);
   // The second argument picks the question: 0 asks for a read hold, 1 for a write hold, 2 for
   // either.
   EXPECT_TRUE(ULock_IsCurThreadHoldingRWLock(rw, 0));
   EXPECT_FALSE(ULock_IsCurThreadHoldingRWLock(rw, 1));
   EXPECT_TRUE(ULock_IsCurThreadHoldingRWLock(rw, 2));

   std::atomic<bool> otherRead{false}, writerIn{false};
   // The second read comes from another thread because a thread that already holds this lock may
   // not take it again; that panics.
   std::thread reader([&] {
      ULock_AcquireForRead(rw);
      otherRead = true;
      EXPECT_FALSE(ULock_IsCurThreadHoldingRWLock(rw, 1));
      ULock_ReleaseRWLock(rw);
   });
   EXPECT_TRUE(WaitFor([&] { return otherRead.load(); })) << "a second reader was kept out";
   reader.join();

   std::thread writer([&] {
      ULock_AcquireForWrite(rw);
      writerIn = true;
      EXPECT_TRUE(ULock_IsCurThreadHoldingRWLock(rw, 1));
      ULock_ReleaseRWLock(rw);
      EXPECT_FALSE(ULock_IsCurThreadHoldingRWLock(rw, 2));
   });
   // Gives the writer time to reach the lock. If its thread starts late, the check below passes
   // without testing anything, but it does not fail by mistake.
   std::this_thread::sleep_for(50ms);
   EXPECT_FALSE(writerIn.load()) << "a writer got in beside a reader";
   // The reader thread has finished, so this is the last hold that keeps the writer out.
   ULock_ReleaseRWLock(rw);
   EXPECT_TRUE(WaitFor([&] { return writerIn.load(); }));
   writer.join();
   EXPECT_FALSE(ULock_IsCurThreadHoldingRWLock(rw, 2));
   ULock_DestroyRWLock(rw);
}

TEST(ULockTest, TimedWaitOfZeroReturnsHoldingTheLockAtItsCount) {
   ULockRecLock *rec = ULock_CreateRecLock("condRec", 0);
   ULockExclLock *excl = ULock_CreateExclLock("condExcl", 0);
   ULockCondVar *recCv = ULock_CreateCondVarRecLock(rec);
   ULockCondVar *exclCv = ULock_CreateCondVarExclLock(excl);
   ULock_AcquireRecLock(rec);
   ULock_AcquireRecLock(rec);
   // The lock is held twice here. The wait has to give it up and then restore both levels, and
   // with a timeout of 0 it returns without a signal.
   ULock_TimedWaitCondVarRecLock(rec, recCv, 0);
   EXPECT_TRUE(ULock_IsCurThreadHoldingRecLock(rec));
   ULock_ReleaseRecLock(rec);
   // One of the two levels has been released, so the lock must still be closed to others. Had the
   // wait restored just one level, this try would succeed.
   EXPECT_FALSE(TryFromOtherThread([&] { return ULock_TryAcquireRecLock(rec); },
                                   [&] { ULock_ReleaseRecLock(rec); }))
      << "the wait lost a level of the lock";
   ULock_ReleaseRecLock(rec);

   ULock_AcquireExclLock(excl);
   ULock_TimedWaitCondVarExclLock(excl, exclCv, 0);
   EXPECT_TRUE(ULock_IsCurThreadHoldingExclLock(excl));
   ULock_ReleaseExclLock(excl);

   // The condition variables go first, since each is tied to its lock.
   ULock_DestroyCondVar(recCv);
   ULock_DestroyCondVar(exclCv);
   ULock_DestroyRecLock(rec);
   ULock_DestroyExclLock(excl);
}

TEST(ULockTest, SignalWakesAWaiterThatGivesTheLockUpMeanwhile) {
   ULockExclLock *lock = ULock_CreateExclLock("signalTest", 0);
   ULockCondVar *cv = ULock_CreateCondVarExclLock(lock);
   bool ready = false;  // guarded by lock
   std::atomic<bool> woke{false};
   std::thread waiter([&] {
      ULock_AcquireExclLock(lock);
      // The flag decides, not the wake-up: a wait may also end by timeout or without cause, and
      // the flag may be set before the waiter gets here at all.
      while (!ready) {
         ULock_TimedWaitCondVarExclLock(lock, cv, 10000);
      }
      ULock_ReleaseExclLock(lock);
      woke = true;
   });
   // Lets the waiter reach its wait, so that a real wake-up is tested. If it is late it finds the
   // flag set and finishes without waiting.
   std::this_thread::sleep_for(20ms);
   ULock_AcquireExclLock(lock);  // free while the waiter waits
   // The flag changes under the lock, so the waiter cannot check it, miss the change and then go
   // to sleep after the signal.
   ready = true;
   ULock_SignalCondVar(cv);
   ULock_ReleaseExclLock(lock);
   EXPECT_TRUE(WaitFor([&] { return woke.load(); }, 5s)) << "the signal was lost";
   waiter.join();
   // The waiter is gone, so this broadcast finds nobody and must simply return.
   ULock_BroadcastCondVar(cv);
   ULock_DestroyCondVar(cv);
   ULock_DestroyExclLock(lock);
}

// The per-lock report, collected.
std::vector<std::string> reportLines;
// Takes the place of the statistics printer and keeps each line in a list shared by the tests,
// which clear it before a new measurement. Lines are cut at 255 characters.
void ReportOutput(void *, const char *fmt, va_list args) {
   char line[256];
   vsnprintf(line, sizeof line, fmt, args);
   reportLines.emplace_back(line);
}

// Counts lines that contain the text, so a line with it twice counts once.
int CountLines(const std::string &part) {
   int n = 0;
   for (const auto &l : reportLines) {
      n += l.find(part) != std::string::npos;
   }
   return n;
}

TEST(ULockTest, SingletonRaceGivesOneListedLockAndTheReportNamesEachOnce) {
   ULockExclLock *slot = nullptr;
   std::vector<std::thread> threads;
   std::vector<ULockExclLock *> got(8);
   std::atomic<bool> go{false};
   for (int i = 0; i < 8; i++) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element, so the vector needs no lock.
      threads.emplace_back([&, i] {
         while (!go) {
         }
         got[i] = ULock_CreateSingletonExclLock(&slot, "raceLock", 0xf0007086);
      });
   }
   // All threads spin until this moment, which makes it likely that several find the slot empty
   // and create a lock. One lock may win, and each caller must get that one.
   go = true;
   for (auto &t : threads) {
      t.join();
   }
   for (auto *l : got) {
      EXPECT_EQ(slot, l);
   }

   ULock_SetStatsFunc(nullptr, 1024, ReportOutput);
   reportLines.clear();
   ULock_PerLockData();
   EXPECT_EQ(1, CountLines("ULock: n n=raceLock ")) << "losers stayed listed";
   EXPECT_EQ(1, CountLines(" r=0xf0007086\n"));
   // The lock without a name gets a generated one that starts with RW-. It is created between two
   // reports to show that the second lists just what the first had not.
   ULockRWLock *later = ULock_CreateRWLock(nullptr, 5);
   reportLines.clear();
   ULock_PerLockData();
   EXPECT_EQ(0, CountLines("n=raceLock")) << "reported twice";
   // Stops the test when the list is empty, before its first element is read.
   ASSERT_EQ(1u, reportLines.size());
   EXPECT_EQ(0u, reportLines[0].find("ULock: n n=RW-")) << reportLines[0];
   ULock_DestroyRWLock(later);
   // The output function holds for the whole process, so it is taken out again for the tests that
   // follow.
   ULock_SetStatsFunc(nullptr, 0, nullptr);
}

TEST(ULockTest, StatisticsRecordsPrintTheirLines) {
   ULock_SetStatsFunc(nullptr, 96, ReportOutput);
   reportLines.clear();

   ULockBasicStats basic;
   ULockBasicStats_Init(&basic, "hold");
   ULockBasicStats_Dump(&basic, 9);
   EXPECT_TRUE(reportLines.empty()) << "a record without samples printed";
   ULockBasicStats_Sample(&basic, 7);
   // A single sample has no spread, and the divisor of the sample deviation, the count less one,
   // would be zero.
   EXPECT_EQ(0u, ULockBasicStats_StdDev(&basic));
   for (uint64_t v : {2, 4, 4, 4, 5, 5, 9}) {
      ULockBasicStats_Sample(&basic, v);
   }
   // Samples 2 4 4 4 5 5 7 9: mean 5, sample deviation sqrt(32/7) = 2.14.
   EXPECT_EQ(2u, ULockBasicStats_StdDev(&basic));
   ULockBasicStats_Dump(&basic, 9);
   ASSERT_EQ(1u, reportLines.size());
   EXPECT_EQ("ULock: e l=9 t=hold c=8 min=2 max=9 mean=5 sd=2\n", reportLines[0]);

   reportLines.clear();
   ULockAcquisitionStats acq;
   ULockAcquisitionStats_Init(&acq);
   // The flags say whether the attempt succeeded and whether it met contention. The failed 30
   // stays out of the acquisition times, so the mean is 40 / 3, cut to 13. It does count as
   // contention time: 30 and the contended 20 make the t=50 below.
   ULockAcquisitionStats_Sample(&acq, FALSE, FALSE, 30);
   ULockAcquisitionStats_Sample(&acq, TRUE, TRUE, 20);
   ULockAcquisitionStats_Sample(&acq, TRUE, FALSE, 10);
   ULockAcquisitionStats_Sample(&acq, TRUE, FALSE, 10);
   ULockAcquisitionStats_Dump(&acq, 3);
   ASSERT_EQ(2u, reportLines.size());
   EXPECT_EQ(0u, reportLines[0].find("ULock: e l=3 t=a c=3 min=10 max=20 mean=13 "));
   EXPECT_EQ("ULock: ce l=3 a=4 s=3 sc=1 sct=20 t=50\n", reportLines[1]);
   // One failure in four attempts, one contended success in three.
   EXPECT_DOUBLE_EQ(1.0 / 3, ULockAcquisitionStats_ContentionRatio(&acq));

   // The largest tracking value makes a lock hot whatever its ratio, and without a report. Zero
   // switches the test off, although 1/3 is above 0.1. With 1 the threshold decides: 1/3 passes
   // 0.3 and prints a report, but does not reach 0.5.
   struct Case {
      uint64_t tracking;
      double threshold;
      bool hot, reported;
   } cases[] = {
      {UINT64_MAX, 0.9, true, false},
      {0, 0.1, false, false},
      {1, 0.3, true, true},
      {1, 0.5, false, false},
   };
   for (const auto &c : cases) {
      reportLines.clear();
      ULock_SetContentionRatio(c.tracking, c.threshold);
      EXPECT_EQ(c.hot, ULockAcquisitionStats_IsHot(&acq, 3)) << c.tracking << " " << c.threshold;
      EXPECT_EQ(c.reported, !reportLines.empty());
   }
   // Zero tracking is the setting that finds no lock hot, as in the second row.
   ULock_SetContentionRatio(0, 0);

   reportLines.clear();
   // Two decades above a minimum of 10 end at 10 * 100 = 1000. Each decade has 100 bins on a
   // logarithmic scale, which makes 200 bins with 199 as the last.
   ULockHistogram *h = ULockHistogram_Create("wait", 10, 2);
   EXPECT_EQ(1000u, h->maxValue);
   ULockHistogram_Sample(h, 5, (void *)0x10);      // below the minimum: bin 0
   ULockHistogram_Sample(h, 100, (void *)0x10);    // one decade up: bin 100
   ULockHistogram_Sample(h, 1000000, (void *)0x20);  // past the top: the last bin
   EXPECT_EQ(1u, h->bins[0]);
   EXPECT_EQ(1u, h->bins[100]);
   EXPECT_EQ(1u, h->bins[199]);
   // With the two callers above, these make 14 for ten places. The table is full after sample 207;
   // then 208 pushes out caller 0x10, whose longest is 100, and 209 to 211 push out 200 to 202.
   for (int i = 0; i < 12; i++) {
      ULockHistogram_Sample(h, 200 + i, (void *)(uintptr_t)(0x100 + i));
   }
   // Ten callers at most, each with its longest sample; the smallest entry
   // gave way to each longer one.
   int used = 0;
   bool has0x10 = false;
   for (const auto &e : h->callers) {
      // A value of zero marks a free place.
      used += e.value != 0;
      has0x10 |= e.caller == (void *)0x10;
   }
   EXPECT_EQ(10, used);
   EXPECT_FALSE(has0x10);
   ULockHistogram_Dump(h, 4);
   // The first line holds the filled bins as index and count, the second the callers with the
   // longest samples.
   ASSERT_EQ(2u, reportLines.size());
   EXPECT_EQ(0u, reportLines[0].find("ULock: h l=4 t=wait min=10 max=1000 0-1 100-1 "))
      << reportLines[0];
   EXPECT_EQ('\n', reportLines[0].back());
   EXPECT_EQ(1, std::count(reportLines[0].begin(), reportLines[0].end(), '\n'));
   // The 96-byte buffer ends each line before the pieces that do not fit.
   EXPECT_LE(reportLines[0].size(), 95u);
   EXPECT_LE(reportLines[1].size(), 95u);
   EXPECT_EQ(0u, reportLines[1].find("ULock: ht l=4 t=wait ")) << reportLines[1];
   ULockHistogram_Destroy(h);
   ULock_SetStatsFunc(nullptr, 0, nullptr);
}

TEST(ULockTest, ReferencesKeepARecursiveLockAlive) {
   ULockRecLock *rec = ULock_CreateRecLock(nullptr, 0);
   // The lock starts with one reference and now has two, so the destroy call below only brings it
   // back to one and the lock stays usable. The final decrement frees it, after which the pointer
   // must not be used.
   ULock_IncRefRecLock(rec);
   ULock_DestroyRecLock(rec);  // the creator's reference
   ULock_AcquireRecLock(rec);
   ULock_ReleaseRecLock(rec);
   ULock_DecRefRecLock(rec);  // the last one
}

// External locks: counters stand in for the other lock package.
std::atomic<int> extAcquires{0}, extReleases{0};
void ExtAcquire(void *) { extAcquires++; }
void ExtRelease(void *) { extReleases++; }
// Succeeds without counting, which is why the try in the test leaves the acquire total at 1.
bool ExtTry(void *) { return true; }
bool ExtHeld(void *) { return extAcquires > extReleases; }

TEST(ULockTest, ExternalLockGoesToTheHooks) {
   // The hooks can be installed once per process.
   basetest::InFreshProcess([]() -> std::string {
      int handle = 0;
      // Without hooks an external lock could not be operated, so binding is refused with null.
      if (ULock_BindExternalRecLock(&handle, 0) != nullptr) return "bound without hooks";
      ULock_SetExternalLockFunctions(nullptr, nullptr, ExtAcquire, ExtRelease, ExtTry, ExtHeld);
      // The second installation must have no effect: if these nulls replaced the hooks, the
      // binding below would fail.
      ULock_SetExternalLockFunctions(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      ULockRecLock *rec = ULock_BindExternalRecLock(&handle, 0);
      if (rec == nullptr) return "not bound";
      if (ULock_GetExternalLock(rec) != &handle) return "another handle";
      ULock_AcquireRecLock(rec);
      if (!ULock_IsCurThreadHoldingRecLock(rec)) return "not held";
      if (!ULock_TryAcquireRecLock(rec)) return "try failed";
      ULock_ReleaseRecLock(rec);
      if (extAcquires != 1 || extReleases != 1) {
         return "hooks called " + std::to_string(extAcquires) + "/" + std::to_string(extReleases);
      }
      ULock_DestroyRecLock(rec);
      return "";
   });
}

// Misuse: the process ends after the lock's dump. The dump goes through the
// log, which a child sends to standard error.
void DumpToStderr(int, const char *line) { fputs(line, stderr); }

class ULockDeathTest : public ::testing::Test {
protected:
   // In this style the child runs the test binary anew instead of going on from a fork, which
   // matters because earlier tests have started threads.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ULockDeathTest, ReadWriteLockTakenTwicePanics) {
   // The statement runs in the child, so the log has to be redirected inside it. The pattern then
   // finds the dump, with the lock's name, ahead of the panic that names both acquisitions.
   EXPECT_DEATH(
      {
         Log_SetOutputFunction(DumpToStderr);
         ULockRWLock *rw = ULock_CreateRWLock("twice", 0);
         ULock_AcquireForRead(rw);
         ULock_AcquireForRead(rw);
      },
      "Read-write lock @ 0x.*name twice.*ULockAcquisition: AcquireForRead after AcquireForRead");
   // Holding for write forbids a further read as well. The log is not redirected here because the
   // pattern covers the panic text alone.
   EXPECT_DEATH(
      {
         ULockRWLock *rw = ULock_CreateRWLock("twice", 0);
         ULock_AcquireForWrite(rw);
         ULock_AcquireForRead(rw);
      },
      "ULockAcquisition: AcquireForRead after AcquireForWrite");
}

TEST_F(ULockDeathTest, HeldLockDestructionDumpsThenPanics) {
   EXPECT_DEATH(
      {
         Log_SetOutputFunction(DumpToStderr);
         ULockExclLock *l = ULock_CreateExclLock("heldExcl", 0x10);
         ULock_AcquireExclLock(l);
         ULock_DestroyExclLock(l);
      },
      "ULockDumpExclLock: Exclusive lock @ .*\tname heldExcl\n\trank 0x10\n.*\tlock count 1\n.*"
      "ULock_DestroyExclLock: Destroy of an acquired exclusive lock");
   // The panic names ULockCondDestroyRecLock, the step behind ULock_DestroyRecLock that finds the
   // lock still held.
   EXPECT_DEATH(
      {
         Log_SetOutputFunction(DumpToStderr);
         ULockRecLock *l = ULock_CreateRecLock("heldRec", 0);
         ULock_AcquireRecLock(l);
         ULock_DestroyRecLock(l);
      },
      "ULockDumpRecLock: Recursive lock @ .*\tname heldRec\n.*"
      "ULockCondDestroyRecLock: Destroy of an acquired recursive lock");
   EXPECT_DEATH(
      {
         ULockRWLock *l = ULock_CreateRWLock("heldRW", 0);
         ULock_AcquireForWrite(l);
         ULock_DestroyRWLock(l);
      },
      "ULock_DestroyRWLock: Destroy on an acquired read-write lock");
}

TEST_F(ULockDeathTest, ReleasesOfLocksNotHeldPanic) {
   EXPECT_DEATH(
      {
         ULockRWLock *l = ULock_CreateRWLock("notHeld", 0);
         ULock_ReleaseRWLock(l);
      },
      "ULock_ReleaseRWLock: Release of an unacquired read-write lock");
   EXPECT_DEATH(
      {
         ULockExclLock *l = ULock_CreateExclLock("notHeld", 0);
         ULock_ReleaseExclLock(l);
      },
      "Release of an unacquired exclusive lock");
}

TEST_F(ULockDeathTest, WrongLockWithAConditionPanics) {
   // The thread does hold lockB, so the only thing wrong is that the condition variable was made
   // for lockA. The message names both, which tells a maintainer which pair was mixed up.
   EXPECT_DEATH(
      {
         ULockExclLock *a = ULock_CreateExclLock("lockA", 0);
         ULockExclLock *b = ULock_CreateExclLock("lockB", 0);
         ULockCondVar *cv = ULock_CreateCondVarExclLock(a);
         ULock_AcquireExclLock(b);
         ULock_TimedWaitCondVarExclLock(b, cv, 10);
      },
      "ULockWaitCondVar: invalid use of lock lockB with condVar \\(0x.*; lockA\\)");
}

TEST_F(ULockDeathTest, UnknownQueryPanics) {
   // Only 0, 1 and 2 are valid questions. Another value panics instead of returning false, which
   // would read as "not held".
   EXPECT_DEATH(
      {
         ULockRWLock *l = ULock_CreateRWLock("query", 0);
         ULock_IsCurThreadHoldingRWLock(l, 3);
      },
      "ULock_IsCurThreadHoldingRWLock: unknown query type 3");
}

}  // namespace
