// Locks and the poll loop against the bare primitives: an uncontended
// recursive ULock acquire/release pair against a pthread_mutex pair, and a
// pipe ping-pong served through the poll loop against a bare poll(2) loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "poll/poll.h"
#include "ulock/ulock.h"

namespace {

void BM_PthreadMutexPair(benchmark::State &state) {
   pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
   for (auto _ : state) {
      pthread_mutex_lock(&m);
      benchmark::ClobberMemory();
      pthread_mutex_unlock(&m);
   }
   pthread_mutex_destroy(&m);
}
BENCHMARK(BM_PthreadMutexPair);

// The same for a recursive POSIX mutex, the kind of lock a ULock recursive
// lock stands for.
void BM_PthreadRecursiveMutexPair(benchmark::State &state) {
   pthread_mutexattr_t attr;
   pthread_mutexattr_init(&attr);
   pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
   pthread_mutex_t m;
   pthread_mutex_init(&m, &attr);
   for (auto _ : state) {
      pthread_mutex_lock(&m);
      benchmark::ClobberMemory();
      pthread_mutex_unlock(&m);
   }
   pthread_mutex_destroy(&m);
   pthread_mutexattr_destroy(&attr);
}
BENCHMARK(BM_PthreadRecursiveMutexPair);

void BM_ULockRecPair(benchmark::State &state) {
   ULockRecLock *lock = ULock_CreateRecLock("benchLock", 0);
   for (auto _ : state) {
      ULock_AcquireRecLock(lock);
      benchmark::ClobberMemory();
      ULock_ReleaseRecLock(lock);
   }
   ULock_DestroyRecLock(lock);
}
BENCHMARK(BM_ULockRecPair);

// The far side of the ping-pong: a thread that sends every byte back.
class Echo {
public:
   Echo() {
      pipe2(toEcho_, O_NONBLOCK);
      pipe2(fromEcho_, O_NONBLOCK);
      thread_ = std::thread([this] {
         struct pollfd p = {toEcho_[0], POLLIN, 0};
         char c;
         while (!stop_) {
            if (poll(&p, 1, 100) == 1 && read(toEcho_[0], &c, 1) == 1) {
               if (c == 'q') {
                  break;
               }
               while (write(fromEcho_[1], &c, 1) != 1) {
               }
            }
         }
      });
   }
   ~Echo() {
      stop_ = true;
      char q = 'q';
      (void)!write(toEcho_[1], &q, 1);
      thread_.join();
      for (int fd : {toEcho_[0], toEcho_[1], fromEcho_[0], fromEcho_[1]}) {
         close(fd);
      }
   }
   int Out() const { return toEcho_[1]; }
   int In() const { return fromEcho_[0]; }

private:
   int toEcho_[2], fromEcho_[2];
   std::atomic<bool> stop_{false};
   std::thread thread_;
};

void BM_PingPongBarePoll(benchmark::State &state) {
   Echo echo;
   struct pollfd p = {echo.In(), POLLIN, 0};
   char c = 'x';
   for (auto _ : state) {
      while (write(echo.Out(), &c, 1) != 1) {
      }
      while (!(poll(&p, 1, 1000) == 1 && read(echo.In(), &c, 1) == 1)) {
      }
   }
}
BENCHMARK(BM_PingPongBarePoll)->UseRealTime();

struct PingPong {
   Echo *echo;
   int64_t rounds = 0;
};

void OnReply(void *cd) {
   auto *pp = static_cast<PingPong *>(cd);
   char c;
   if (read(pp->echo->In(), &c, 1) == 1) {
      pp->rounds++;
      while (write(pp->echo->Out(), &c, 1) != 1) {
      }
   }
}

void BM_PingPongPollLoop(benchmark::State &state) {
   Poll_InstallDefault();
   Echo echo;
   PingPong pp{&echo};
   // Registered the way the self-updater's glue registers a read descriptor.
   Poll_AddCallback(0x107, OnReply, &pp, POLL_DEVICE, echo.In(), nullptr, PollClassSet_Main());
   char c = 'x';
   while (write(echo.Out(), &c, 1) != 1) {
   }
   for (auto _ : state) {
      int64_t before = pp.rounds;
      while (pp.rounds == before) {
         Poll_RunLoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000000);
      }
   }
   Poll_RemoveCallback(0x107, OnReply, &pp, POLL_DEVICE, PollClassSet_Main());
   Poll_Uninstall();
}
BENCHMARK(BM_PingPongPollLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
