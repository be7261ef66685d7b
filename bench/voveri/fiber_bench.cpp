// Costs of the fiber kit: a bare fiber switch, a yield through the scheduler,
// running a new fiber, a hand-off between fibers of two schedulers, and timers.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "voveri/fiber.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/workerpool.h"

using namespace Voveri;

namespace {

// Two contexts switching to each other; each iteration is two switches.
void BM_FiberSwitch(benchmark::State& state)
{
    WorkerPool pool(1, true, 1);  // this thread's own code is a fiber now
    Fiber* self = Fiber::current();
    bool stop = false;
    Fiber::ptr other = boost::make_shared<Fiber>([&] {
        while (!stop) Fiber::switchTo(self);
    });
    for (auto _ : state) Fiber::switchTo(other.get());
    stop = true;
    pool.schedule(other);  // lets it end normally
    pool.stop();
    state.counters["switches"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FiberSwitch);

// Two fibers of a one-thread pool yielding to each other through the ready queue.
void BM_SchedulerYield(benchmark::State& state)
{
    WorkerPool pool(1, true, 1);
    std::atomic<bool> stop{false};
    pool.schedule([&] {
        while (!stop.load()) Scheduler::yield();
    });
    for (auto _ : state) Scheduler::yield();
    stop = true;
    pool.stop();
}
BENCHMARK(BM_SchedulerYield);

// Scheduling a function as a new fiber and running it to its end.
void BM_ScheduleNewFiber(benchmark::State& state)
{
    WorkerPool pool(1, true, 1);
    int runs = 0;
    for (auto _ : state) {
        pool.schedule([&runs] { ++runs; });
        Scheduler::yield();
    }
    pool.stop();
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ScheduleNewFiber);

// A fiber on one IOManager and one on another take turns holding a fiber
// mutex (turns enforced by a condition); one iteration is one hand-off each way.
void BM_MutexHandoffBetweenSchedulers(benchmark::State& state)
{
    IOManager a(1), b(1);
    FiberMutex mutex;
    FiberCondition turnChanged(mutex);
    int turn = 0;
    bool stop = false;
    std::mutex doneMutex;
    std::condition_variable doneCv;
    int running = 0;
    auto player = [&](int me) {
        FiberMutex::ScopedLock lock(mutex);
        while (!stop) {
            while (turn != me && !stop) turnChanged.wait();
            turn = 1 - me;
            turnChanged.signal();
        }
        lock.unlock();
        std::lock_guard<std::mutex> g(doneMutex);
        --running;
        doneCv.notify_all();
    };
    running = 1;
    b.schedule([&] { player(1); });
    // This thread drives player 0 from a temporary scheduler.
    {
        WorkerPool pool(1, true, 1);
        FiberMutex::ScopedLock lock(mutex);
        for (auto _ : state) {
            while (turn != 0) turnChanged.wait();
            turn = 1;
            turnChanged.signal();
        }
        stop = true;
        turnChanged.broadcast();
    }
    std::unique_lock<std::mutex> lk(doneMutex);
    doneCv.wait(lk, [&] { return running == 0; });
    (void)a;
}
BENCHMARK(BM_MutexHandoffBetweenSchedulers)->UseRealTime();

// An auto-reset event ping-pong between fibers on two IOManagers.
void BM_EventPingPongBetweenSchedulers(benchmark::State& state)
{
    IOManager a(1), b(1);
    FiberEvent ping, pong;
    std::atomic<bool> stop{false};
    b.schedule([&] {
        for (;;) {
            ping.wait();
            if (stop.load()) break;
            pong.set();
        }
        pong.set();
    });
    {
        WorkerPool pool(1, true, 1);
        for (auto _ : state) {
            ping.set();
            pong.wait();
        }
        stop = true;
        ping.set();
        pong.wait();
    }
    (void)a;
}
BENCHMARK(BM_EventPingPongBetweenSchedulers)->UseRealTime();

// Registering and cancelling a timer (the heap insert and erase).
void BM_TimerInsertCancel(benchmark::State& state)
{
    IOManager io(1);
    io.setClock(ManualClock::ptr(new ManualClock(0)));
    unsigned long long us = 1;
    for (auto _ : state) {
        Timer::ptr t = io.registerTimer(1000000 + (us++ % 1000), [] {});
        t->cancel();
    }
}
BENCHMARK(BM_TimerInsertCancel);

// Firing timers: a batch of timers becomes due and every callback runs as a
// fiber on the IOManager; one iteration is one timer inserted and fired.
void BM_TimerInsertAndFire(benchmark::State& state)
{
    IOManager io(2);
    ManualClock::ptr clock(new ManualClock(0));
    io.setClock(clock);
    const int batch = static_cast<int>(state.range(0));
    std::atomic<int> fired{0};
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : state) {
        fired = 0;
        for (int i = 0; i < batch; ++i)
            io.registerTimer(10 + i % 7, [&] {
                if (++fired == batch) {
                    std::lock_guard<std::mutex> g(m);
                    cv.notify_all();
                }
            });
        clock->advance(20);
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return fired.load() == batch; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TimerInsertAndFire)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
