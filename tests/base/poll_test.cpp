// The poll loop, driven the way the self-updater's loop glue drives it:
// descriptor callbacks with flags 0x107 (read) or 0x10B (write), plus 0x10
// for sockets, timers through the real-time shortcut, and removal with the
// same flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base_test_util.h"
#include "poll/poll.h"
#include "ulock/ulock.h"

using basetest::LogCapture;
using basetest::WaitFor;
using namespace std::chrono_literals;

namespace {

// ---- the self-updater's loop glue -------------------------------------

uint32_t GlueFlags(int direction, int kind) {
   // A read and a write registration differ only in bits 0x4 and 0x8, and kind 2 adds 0x10 to
   // either. Direction 1 with kind 2, for example, gives 0x10B | 0x10 = 0x11B.
   uint32_t flags = direction == 0 ? 0x107 : 0x10B;
   if (kind == 2) {
      flags |= 0x10;
   }
   return flags;
}

int GlueRegisterFd(int fd, int direction, int kind, PollCallback cb, void *cd) {
   // Every result other than POLL_OK becomes 0, so a full class looks like any other refusal here.
   // Tests that care about the exact code call Poll_AddCallback themselves.
   return Poll_AddCallback(GlueFlags(direction, kind), cb, cd, POLL_DEVICE, fd, nullptr,
                           PollClassSet_Main()) == POLL_OK ? 1 : 0;
}

bool GlueUnregisterFd(int fd, int direction, int kind, PollCallback cb, void *cd) {
   (void)fd;  // the glue does not pass the descriptor on
   // The entry is found by flags, callback and client data, so direction and kind must be the ones
   // used when registering. A wrong kind changes bit 0x10 and nothing is removed.
   return Poll_RemoveCallback(GlueFlags(direction, kind), cb, cd, POLL_DEVICE,
                              PollClassSet_Main());
}

int GlueRegisterTimer(int32_t delayUs, bool periodic, PollCallback cb, void *cd) {
   // The delay is in microseconds: 1000 means one millisecond, and 0 makes the timer due on the
   // next pass.
   return Poll_AddRealTimeCallback(cb, cd, delayUs, periodic, nullptr) == POLL_OK ? 1 : 0;
}

bool GlueUnregisterTimer(bool periodic, PollCallback cb, void *cd) {
   return Poll_RemoveRealTimeCallback(cb, cd, periodic);
}

// ---- callbacks ----------------------------------------------------------

struct Probe {
   // Atomic because the callback may count on the loop's thread while the test's thread polls the
   // value.
   std::atomic<int> runs{0};
   // With -1 the callback reads nothing, so a descriptor that has data stays readable and keeps
   // triggering.
   int fd = -1;                 // drained by the read callback
   // Set this before the probe is registered: the loop's thread reads it without any lock.
   std::function<void(Probe *)> action;
};

void Count(void *cd) {
   auto *p = static_cast<Probe *>(cd);
   if (p->fd >= 0) {
      char buf[64];
      // Reads until the descriptor is empty, which needs a non-blocking one: read then returns -1
      // instead of stopping the whole loop. Pipe opens its descriptors that way.
      while (read(p->fd, buf, sizeof buf) > 0) {
      }
   }
   // Counted before the action runs, so a thread that sees the new count may still find the action
   // in progress.
   p->runs++;
   if (p->action) {
      p->action(p);
   }
}

// For registrations where only the entry or the wake-up matters, such as filling a class or making
// a loop look at its exit flag.
void Nothing(void *) {}

// ---- a loop on its own thread ---------------------------------------------

class LoopThread {
public:
   explicit LoopThread(int32_t timeoutUs = 1000000) {
      // The thread is started in the constructor's body, when exit_ and done_ are already
      // initialized, because it uses both through this.
      thread_ = std::thread([this, timeoutUs] {
         Poll_RunLoopTimeout(true, &exit_, POLL_CLASS_MAIN, timeoutUs);
         // Lets Stop wait with a deadline, which std::thread::join does not offer.
         done_ = true;
      });
   }
   // Sets the exit flag; with wake, a timer makes the loop look at it now.
   bool Stop(bool wake = true, std::chrono::milliseconds deadline = 5s) {
      // The thread was joined or detached earlier, so the destructor can follow an explicit Stop
      // without harm.
      if (!thread_.joinable()) {
         return true;
      }
      // The flag must be set before the timer is added: the pass which that timer wakes then finds
      // it set. In the other order the loop could run the timer, see no flag and go back to its
      // full wait.
      Poll_SetExitFlag(&exit_, 1);
      if (wake) {
         GlueRegisterTimer(0, false, Nothing, nullptr);
      }
      bool ok = WaitFor([this] { return done_.load(); }, deadline);
      if (!ok) {
         ADD_FAILURE() << "the poll loop did not end";
         thread_.detach();
         return false;
      }
      thread_.join();
      return true;
   }
   // Returns once the loop has finished what it was running: a callback
   // removed meanwhile may still have been running until then.
   bool Sync() {
      std::atomic<bool> ran{false};
      // The lambda captures nothing, so the flag reaches it as client data. The timer is one-shot
      // and leaves no registration behind once it has run.
      GlueRegisterTimer(0, false, [](void *cd) { static_cast<std::atomic<bool> *>(cd)->store(true); },
                        &ran);
      return WaitFor([&] { return ran.load(); });
   }
   ~LoopThread() { Stop(); }
   bool Done() const { return done_; }

private:
   uint8_t exit_ = 0;
   std::atomic<bool> done_{false};
   std::thread thread_;
};

// Owns both descriptors and closes them at the end of its scope. Index 0 is used for reading and
// index 1 for writing; a socket pair works in both directions, so the same roles fit it.
struct Pipe {
   int fds[2] = {-1, -1};
   explicit Pipe(bool socket = false) {
      if (socket) {
         EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
      } else {
         EXPECT_EQ(0, pipe2(fds, O_NONBLOCK));
      }
   }
   ~Pipe() {
      for (int fd : fds) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   int r() const { return fds[0]; }
   int w() const { return fds[1]; }
   // One byte makes r() readable. It stays readable until somebody drains it, so a test can poke
   // before or after registering.
   void Poke() { ASSERT_EQ(1, write(fds[1], "x", 1)); }
};

// Each test runs between its own install and uninstall. A LoopThread local to the test body is
// destroyed before TearDown, so its loop has been told to stop by then.
class PollTest : public ::testing::Test {
protected:
   void SetUp() override { Poll_InstallDefault(); }
   void TearDown() override { Poll_Uninstall(); }
   // One pass on this thread that does not wait.
   static void Pass() { Poll_RunLoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0); }
};

TEST_F(PollTest, GlueServesPipesAndSocketPairsBothWays) {
   struct Case {
      const char *what;
      bool socket;
      int direction;
   } cases[] = {
      {"pipe read", false, 0},
      {"pipe write", false, 1},
      {"socket pair read", true, 0},
      {"socket pair write", true, 1},
   };
   LoopThread loop;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Pipe p(c.socket);
      // The kind must agree with the descriptor made above, since it decides whether the glue adds
      // the socket flag.
      int kind = c.socket ? 2 : 1;
      Probe probe;
      int fd = c.direction == 0 ? p.r() : p.w();
      if (c.direction == 0) {
         probe.fd = p.r();
      }
      ASSERT_EQ(1, GlueRegisterFd(fd, c.direction, kind, Count, &probe));
      // Only the read cases need data. The write end of an empty pipe or socket pair is ready at
      // once, so the callback runs without a poke.
      if (c.direction == 0) {
         p.Poke();
      }
      ASSERT_TRUE(WaitFor([&] { return probe.runs > 0; })) << "runs " << probe.runs;
      // The other kind's flags do not match; the same flags do, whatever
      // descriptor is named.
      EXPECT_FALSE(GlueUnregisterFd(fd, c.direction, c.socket ? 1 : 2, Count, &probe));
      EXPECT_TRUE(GlueUnregisterFd(-1, c.direction, kind, Count, &probe));
      // A second removal with the same arguments finds nothing, which shows that the first one
      // took the entry out.
      EXPECT_FALSE(GlueUnregisterFd(fd, c.direction, kind, Count, &probe));
      // Taken after the removal. The check below allows one more run, because the loop may have
      // entered Count before the removal and not yet counted.
      int after = probe.runs;
      if (c.direction == 0) {
         p.Poke();
      }
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(loop.Sync());
      EXPECT_LE(probe.runs, after + 1) << "ran on after its removal";
   }
   EXPECT_TRUE(loop.Stop());
}

TEST_F(PollTest, AddFromAnotherThreadWakesALongWait) {
   // The wait is 60,000,000 us, or 60 s. The checks below give up after 5 s, so they can pass only
   // if the add itself wakes the loop, not because the wait ran out.
   LoopThread loop(60 * 1000 * 1000);
   std::this_thread::sleep_for(100ms);  // let the loop settle into its wait
   Pipe p;
   Probe probe;
   probe.fd = p.r();
   p.Poke();
   ASSERT_EQ(1, GlueRegisterFd(p.r(), 0, 1, Count, &probe));
   EXPECT_TRUE(WaitFor([&] { return probe.runs > 0; }, 5s)) << "a 60 s wait was not woken";

   Probe timer;
   // Gives the loop time to drain the pipe and settle into its long wait again, so that the timer
   // has a wait to interrupt.
   std::this_thread::sleep_for(50ms);
   ASSERT_EQ(1, GlueRegisterTimer(1000, false, Count, &timer));
   EXPECT_TRUE(WaitFor([&] { return timer.runs > 0; }, 5s)) << "a new first timer did not wake it";
   GlueUnregisterFd(p.r(), 0, 1, Count, &probe);
   EXPECT_TRUE(loop.Stop());
}

TEST_F(PollTest, PeriodicTimerRunsWithinTheLookAheadOneShotWaits) {
   // A pass that starts more than 500 us after the add would see the one-shot
   // timer due as well; try again in that case.
   for (int attempt = 0; attempt < 20; attempt++) {
      Probe periodic, oneShot;
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &periodic, 1500, true, nullptr));
      ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &oneShot, 1500, false, nullptr));
      Pass();
      // Measured after the pass, so it is an upper bound on how late the pass started.
      auto took = std::chrono::steady_clock::now() - start;
      // A periodic timer stays registered after it has run, so this removal must succeed on every
      // attempt, including one that is retried.
      EXPECT_TRUE(Poll_RemoveRealTimeCallback(Count, &periodic, true));
      if (took > 1000us) {
         // The result is ignored: on a slow attempt the one-shot timer may already have run and
         // removed itself.
         Poll_RemoveRealTimeCallback(Count, &oneShot, false);
         continue;
      }
      EXPECT_EQ(1, periodic.runs);
      EXPECT_EQ(0, oneShot.runs);
      // Finding the timer still registered confirms that it was left waiting, not dropped.
      EXPECT_TRUE(Poll_RemoveRealTimeCallback(Count, &oneShot, false));
      return;
   }
   // Twenty slow attempts say something about the machine's load and nothing about the timers, so
   // the test is skipped instead of failed.
   GTEST_SKIP() << "no pass started within 1 ms of its timers";
}

TEST_F(PollTest, TimerWithDelayZeroRunsOnTheNextPassOnce) {
   Probe probe;
   ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &probe, 0, false, nullptr));
   Pass();
   EXPECT_EQ(1, probe.runs);
   Pass();
   EXPECT_EQ(1, probe.runs);
   EXPECT_FALSE(Poll_RemoveRealTimeCallback(Count, &probe, false)) << "a one-shot timer stays";
}

TEST_F(PollTest, PeriodicTimerOfZeroRunsOncePerPass) {
   Probe probe;
   ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &probe, 0, true, nullptr));
   Pass();
   Pass();
   // A period of zero is due again immediately, yet each pass runs it once. Two passes give
   // exactly two runs; a pass that repeated every due timer would never end.
   EXPECT_EQ(2, probe.runs);
   EXPECT_TRUE(Poll_RemoveRealTimeCallback(Count, &probe, true));
}

TEST_F(PollTest, MainLoopCallbacksRunEveryPassOrOnce) {
   Probe periodic, oneShot;
   ASSERT_EQ(POLL_OK, Poll_AddCallback(POLL_FLAG_PERIODIC, Count, &periodic, POLL_MAIN_LOOP, 0,
                                       nullptr, PollClassSet_Main()));
   // Without POLL_FLAG_PERIODIC the entry is gone after its first run, so only the periodic one
   // needs removing below.
   ASSERT_EQ(POLL_OK,
             Poll_AddCallback(0, Count, &oneShot, POLL_MAIN_LOOP, 0, nullptr, PollClassSet_Main()));
   Pass();
   Pass();
   EXPECT_EQ(2, periodic.runs);
   EXPECT_EQ(1, oneShot.runs);
   EXPECT_TRUE(Poll_RemoveCallback(POLL_FLAG_PERIODIC, Count, &periodic, POLL_MAIN_LOOP,
                                   PollClassSet_Main()));
}

TEST_F(PollTest, ClassHoldsAtMost4095Descriptors) {
   LogCapture log;
   // Registration does not look at the descriptors: numbers that are not open
   // fill the class without a loop ever waiting on them.
   const int base = 100000;
   for (int i = 0; i < 4095; i++) {
      // The loop index doubles as client data. All entries share flags and callback, so this value
      // is what lets the removals below pick out one entry each.
      ASSERT_EQ(POLL_OK, Poll_AddCallback(0x6, Nothing, (void *)(intptr_t)i, POLL_DEVICE,
                                          base + i, nullptr, PollClassSet_Main()))
         << i;
   }
   EXPECT_EQ(POLL_CLASS_FULL, Poll_AddCallback(0x6, Nothing, (void *)(intptr_t)4095, POLL_DEVICE,
                                               base + 4095, nullptr, PollClassSet_Main()));
   EXPECT_TRUE(log.Contains("POLL: reached limit of 4095 events in class 0\n")) << log.All();
   // A descriptor that has its slot already still takes a writer.
   EXPECT_EQ(POLL_OK, Poll_AddCallback(0xA, Nothing, nullptr, POLL_DEVICE, base, nullptr,
                                       PollClassSet_Main()));
   EXPECT_TRUE(Poll_RemoveCallback(0xA, Nothing, nullptr, POLL_DEVICE, PollClassSet_Main()));
   for (int i = 0; i < 4095; i++) {
      ASSERT_TRUE(Poll_RemoveCallback(0x6, Nothing, (void *)(intptr_t)i, POLL_DEVICE,
                                      PollClassSet_Main()));
   }
   // The descriptor refused above is accepted once the class is empty, so the removals really gave
   // their slots back.
   EXPECT_EQ(POLL_OK, Poll_AddCallback(0x6, Nothing, nullptr, POLL_DEVICE, base + 4095, nullptr,
                                       PollClassSet_Main()));
   EXPECT_TRUE(Poll_RemoveCallback(0x6, Nothing, nullptr, POLL_DEVICE, PollClassSet_Main()));
}

TEST_F(PollTest, RefusalInALaterClassLeavesNoSlotInAnEarlierOne) {
   const int base = 200000;
   PollClassSet one = PollClassSet_Singleton(1);
   // Fills class 1 alone and leaves the main class empty, so in the combined set below only class
   // 1 can refuse.
   for (int i = 0; i < 4095; i++) {
      ASSERT_EQ(POLL_OK, Poll_AddCallback(0x6, Nothing, (void *)(intptr_t)i, POLL_DEVICE, base + i,
                                          nullptr, one));
   }
   PollClassSet both = PollClassSet_Include(PollClassSet_Main(), 1);
   // The filler takes 200000 to 204094, so 205000 has no slot in class 1 yet and cannot share one.
   const int notOpen = base + 5000;
   {
      LogCapture log;
      EXPECT_EQ(POLL_CLASS_FULL,
                Poll_AddCallback(0x6, Count, nullptr, POLL_DEVICE, notOpen, nullptr, both));
      // Had the main class kept a slot for the refused callback, this pass
      // would wait on the descriptor and report it as invalid.
      Pass();
      EXPECT_FALSE(log.Contains("POLL invalid fd")) << log.All();
   }
   for (int i = 0; i < 4095; i++) {
      ASSERT_TRUE(Poll_RemoveCallback(0x6, Nothing, (void *)(intptr_t)i, POLL_DEVICE, one));
   }
}

TEST_F(PollTest, ClosedDescriptorIsLoggedAndDropped) {
   struct Case {
      uint32_t flags;
      bool logged;
   } cases[] = {{0x7, true}, {0x107, false}};
   // The two flag values differ only in bit 0x100. With it the closed descriptor is dropped
   // silently, without it the drop is logged; the callback must be gone and never run in both
   // cases.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      LogCapture log;
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      Probe probe;
      ASSERT_EQ(POLL_OK, Poll_AddCallback(c.flags, Count, &probe, POLL_DEVICE, fds[0], nullptr,
                                          PollClassSet_Main()));
      // Closed after registering and before the pass, so the loop meets a number that is no longer
      // open.
      close(fds[0]);
      Pass();
      EXPECT_EQ(c.logged, log.Contains("POLL invalid fd " + std::to_string(fds[0]) + " events 0x1"))
         << log.All();
      EXPECT_EQ(0, probe.runs);
      EXPECT_FALSE(Poll_RemoveCallback(c.flags, Count, &probe, POLL_DEVICE, PollClassSet_Main()))
         << "the callback of a closed descriptor stays registered";
      close(fds[1]);
   }
}

// Holds a lock on a thread of its own until released.
class LockHolder {
public:
   explicit LockHolder(ULockRecLock *lock) : lock_(lock) {
      // The lock is recursive, so the test's own thread could take it again while holding it. Only
      // another thread can make it busy for callbacks that run on the test's thread.
      thread_ = std::thread([this] {
         ULock_AcquireRecLock(lock_);
         held_ = true;
         // The 30 s limit frees the lock even if Release is never called, so a failing test cannot
         // block for good.
         WaitFor([this] { return release_.load(); }, 30s);
         if (then_) {
            then_();
         }
         ULock_ReleaseRecLock(lock_);
      });
      // The constructor returns once the lock is held, so whatever the test registers next meets a
      // busy lock from the start.
      WaitFor([this] { return held_.load(); });
   }
   // Runs f on the holder's thread, still holding the lock, then releases it.
   void Release(std::function<void()> f = nullptr) {
      // Must be stored before release_ is set: the holder's thread reads then_ only after it has
      // seen that atomic flag.
      then_ = std::move(f);
      release_ = true;
      thread_.join();
   }
   ~LockHolder() {
      if (thread_.joinable()) {
         Release();
      }
   }

private:
   ULockRecLock *lock_;
   std::atomic<bool> held_{false}, release_{false};
   std::function<void()> then_;
   std::thread thread_;
};

TEST_F(PollTest, BusyCallbackLockDefersTheCallback) {
   ULockRecLock *lock = ULock_CreateRecLock("pollTestLock", 0);
   Pipe p;
   Probe device, timer;
   device.fd = p.r();
   bool heldInside = false;
   // A plain bool is enough here, because Pass runs the callbacks on the test's own thread.
   device.action = [&](Probe *) { heldInside = ULock_IsCurThreadHoldingRecLock(lock); };
   {
      LockHolder holder(lock);
      ASSERT_EQ(POLL_OK, Poll_AddCallback(POLL_FLAG_READ, Count, &device, POLL_DEVICE, p.r(), lock,
                                          PollClassSet_Main()));
      ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &timer, 0, false, lock));
      p.Poke();
      // Both entries are due and their lock is busy in two passes. They must be put off without
      // being lost, which the single run after the release shows.
      Pass();
      Pass();
      EXPECT_EQ(0, device.runs);
      EXPECT_EQ(0, timer.runs);
   }
   Pass();
   EXPECT_EQ(1, device.runs);
   EXPECT_EQ(1, timer.runs);
   EXPECT_TRUE(heldInside);
   // Makes the descriptor readable again. The device entry was not periodic and has had its run,
   // so the next pass must leave the count at 1.
   p.Poke();
   Pass();
   EXPECT_EQ(1, device.runs) << "a one-shot callback ran twice";
   ULock_DestroyRecLock(lock);
}

TEST_F(PollTest, CallbacksMayRemoveThemselvesAndEachOther) {
   LoopThread loop;
   Pipe p;
   Probe self;
   self.fd = -1;  // stays readable: only the removal stops it
   self.action = [&](Probe *pr) { GlueUnregisterFd(p.r(), 0, 1, Count, pr); };
   p.Poke();
   ASSERT_EQ(1, GlueRegisterFd(p.r(), 0, 1, Count, &self));

   Probe timer;
   timer.action = [](Probe *pr) { GlueUnregisterTimer(true, Count, pr); };
   ASSERT_EQ(1, GlueRegisterTimer(1000, true, Count, &timer));

   // Two ready descriptors whose callbacks remove each other: whichever runs
   // first keeps the other from running, even though it was collected.
   Pipe a, b;
   Probe pa, pb;
   // Each action removes the other entry first and then its own. If pa runs first, pb is gone
   // before its turn, so the two counts add up to 1 whichever is first.
   pa.action = [&](Probe *) {
      GlueUnregisterFd(b.r(), 0, 1, Count, &pb);
      GlueUnregisterFd(a.r(), 0, 1, Count, &pa);
   };
   pb.action = [&](Probe *) {
      GlueUnregisterFd(a.r(), 0, 1, Count, &pa);
      GlueUnregisterFd(b.r(), 0, 1, Count, &pb);
   };
   // Both are registered before either is readable: had one run before the
   // other was registered, it could not have removed it.
   ASSERT_EQ(POLL_OK, Poll_AddCallback(0x107, Count, &pa, POLL_DEVICE, a.r(), nullptr,
                                       PollClassSet_Main()));
   ASSERT_EQ(POLL_OK, Poll_AddCallback(0x107, Count, &pb, POLL_DEVICE, b.r(), nullptr,
                                       PollClassSet_Main()));
   a.Poke();
   b.Poke();

   ASSERT_TRUE(WaitFor([&] { return self.runs > 0 && timer.runs > 0 && pa.runs + pb.runs > 0; }));
   // Leaves time for unwanted repeats: the pipe still holds its byte and the timer's period is 1
   // ms, so an entry that survived its removal would push a count above 1.
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(1, self.runs);
   EXPECT_EQ(1, timer.runs);
   EXPECT_EQ(1, pa.runs + pb.runs);
   EXPECT_TRUE(loop.Stop());
}

TEST_F(PollTest, StuckTimerDoesNotLockOutItsLockHolder) {
   ULockRecLock *lock = ULock_CreateRecLock("stuckTimerLock", 0);
   Probe stuck, other;
   std::atomic<bool> added{false};
   {
      LockHolder holder(lock);
      // Declared after the holder, so it is destroyed first: the loop ends before the lock's
      // holder does.
      LoopThread loop;
      // Due after 1 ms, ahead of the 5 ms timer below, so the scan reaches the blocked timer first
      // and has to get past it.
      ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &stuck, 1000, true, lock));
      ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &other, 5000, true, nullptr));
      // More than a second late and busy for many passes: the scan passes it.
      EXPECT_TRUE(WaitFor([&] { return other.runs > 0; }, 10s))
         << "a stuck timer held up the timers behind it";
      EXPECT_EQ(0, stuck.runs);
      // Release joins the holder's thread and would hang if that thread got stuck. Calling it from
      // a helper thread lets the test's thread keep its 10 s deadline.
      std::thread release([&] {
         holder.Release([&] {
            // Adds a timer while still holding the callback lock. A loop that kept the poll lock
            // while it waited for the callback lock would block this call, and neither side could
            // go on.
            Poll_AddRealTimeCallback(Nothing, nullptr, 0, false, nullptr);
            added = true;
         });
      });
      bool ok = WaitFor([&] { return added.load(); }, 10s);
      if (!ok) {
         ADD_FAILURE() << "the lock holder's add never got the poll lock";
         release.detach();
         loop.Stop();
         return;
      }
      release.join();
      // The lock is free now, so the periodic timer that was passed over must run at last.
      EXPECT_TRUE(WaitFor([&] { return stuck.runs > 0; })) << "runs " << stuck.runs;
      Poll_RemoveRealTimeCallback(Count, &stuck, true);
      Poll_RemoveRealTimeCallback(Count, &other, true);
      EXPECT_TRUE(loop.Stop());
   }
   ULock_DestroyRecLock(lock);
}

TEST_F(PollTest, ExitFlagIsSeenWithinAboutASecond) {
   auto loop = std::make_unique<LoopThread>();
   std::this_thread::sleep_for(100ms);
   // No timer wakes the loop, so it notices the flag only when its default wait of 1,000,000 us
   // runs out. The 3 s deadline leaves room for a slow machine.
   EXPECT_TRUE(loop->Stop(false, 3s));
}

TEST_F(PollTest, ExitFlagAlreadySetReturnsAtOnce) {
   LogCapture log;
   uint8_t exitFlag = 1;
   // Runs on the test's own thread, so the call returning at all is part of what is tested.
   Poll_RunLoop(true, &exitFlag, POLL_CLASS_MAIN);
   EXPECT_TRUE(log.Contains("Poll: Asked to return before even starting!\n")) << log.All();
}

TEST_F(PollTest, RemovalMatchesThePeriodicFlagAndGivesClientDataBack) {
   Pipe p;
   // Only its address matters, as client data to match on and to get back.
   int cd = 0;
   ASSERT_EQ(POLL_OK, Poll_AddDeviceCallback(Nothing, &cd, p.r(), true));
   EXPECT_FALSE(Poll_RemoveDeviceCallback(Nothing, &cd, false));
   EXPECT_TRUE(Poll_RemoveDeviceCallback(Nothing, &cd, true));

   // The delay of one second and the absence of a pass keep the timer registered until it is
   // removed by function below.
   ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Nothing, &cd, 1000000, true, nullptr));
   EXPECT_FALSE(Poll_RemoveRealTimeCallback(Nothing, &cd, false));
   void *got = nullptr;
   // Here the caller gives no client data to match: the entry is found by function, flags and
   // type, and its client data comes back through got.
   EXPECT_TRUE(Poll_RemoveCallbackByFunction(0x3, Nothing, POLL_REALTIME, &got, PollClassSet_Main()));
   EXPECT_EQ(&cd, got);
   EXPECT_TRUE(Poll_Notify());
}

struct HookCalls {
   std::atomic<int> calls{0};
};

void Hook(PollCallback f, void *cd, void *hookData) {
   static_cast<HookCalls *>(hookData)->calls++;
   // The hook runs in place of the callback and has to call it. Without this line the hook would
   // be counted while the probe stayed at 0.
   f(cd);
}

TEST(PollHookTest, HookRunsEveryCallback) {
   HookCalls calls;
   // The record and the counter are locals that outlive the installation: Poll_Uninstall comes
   // before they go out of scope.
   PollHookRecord record = {nullptr, Hook, &calls};
   Poll_InstallDefaultWithHook(&record);
   Probe probe;
   ASSERT_EQ(POLL_OK, Poll_AddRealTimeCallback(Count, &probe, 0, false, nullptr));
   Poll_RunLoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   EXPECT_EQ(1, probe.runs);
   EXPECT_EQ(1, calls.calls);
   Poll_Uninstall();
   // Installing with a null record must work too, and also shows that a new installation is
   // possible after an uninstall.
   Poll_InstallDefaultWithHook(nullptr);
   Poll_Uninstall();
}

TEST(PollDeathTest, CallsWithNothingInstalledPanic) {
   // A plain TEST, since the fixture would install the poll code first. EXPECT_DEATH runs the call
   // in a child process and matches its standard error, so the panic does not end the test
   // program.
   EXPECT_DEATH(Poll_AddRealTimeCallback(Nothing, nullptr, 0, false, nullptr), "ASSERT .*poll");
   EXPECT_DEATH(Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN), "ASSERT .*poll");
}

}  // namespace
