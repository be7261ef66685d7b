// Fiber locks: waking across schedulers and threads, wake-up counts, aborts at stop.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "voveri/exception.h"
#include "voveri/fiber.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/sleep.h"
#include "voveri/workerpool.h"

using namespace Voveri;

namespace {

// One primitive seen the same way by every test of the table: the waker
// takes hold of it, a waiter blocks on it, the waker lets it go.
struct Primitive {
    virtual ~Primitive() {}
    virtual void hold() {}
    virtual void wait() = 0;
    virtual void release() = 0;
};

struct MutexPrimitive : Primitive {
    FiberMutex mutex;
    void hold() override { mutex.lock(); }
    void wait() override
    {
        FiberMutex::ScopedLock lock(mutex);
    }
    void release() override { mutex.unlock(); }
};

struct RecursiveMutexPrimitive : Primitive {
    RecursiveFiberMutex mutex;
    void hold() override
    {
        mutex.lock();
        mutex.lock();
    }
    void wait() override
    {
        RecursiveFiberMutex::ScopedLock lock(mutex);
    }
    void release() override
    {
        mutex.unlock();
        mutex.unlock();
    }
};

struct ConditionPrimitive : Primitive {
    FiberMutex mutex;
    FiberCondition cond{mutex};
    bool ready = false;
    void wait() override
    {
        FiberMutex::ScopedLock lock(mutex);
        while (!ready) cond.wait();
    }
    void release() override
    {
        FiberMutex::ScopedLock lock(mutex);
        ready = true;
        cond.signal();
    }
};

struct EventPrimitive : Primitive {
    FiberEvent event{true};
    void wait() override { event.wait(); }
    void release() override { event.set(); }
};

enum Where { ON_IOMANAGER, ON_PLAIN_THREAD };

struct Case {
    const char* name;
    std::function<Primitive*()> make;
    Where waker;
    Where waiter;
};

// Runs `fn` in the given kind of context and returns at once.
void runIn(Where where, IOManager& io, std::function<void()> fn, std::vector<std::thread>& threads)
{
    if (where == ON_IOMANAGER) {
        io.schedule(fn);
    } else {
        threads.emplace_back([fn] {
            // A plain thread may take fiber locks only with a scheduler.
            WorkerPool pool(1, true, 1);
            fn();
        });
    }
}

TEST(FiberLocks, WakeUpsCrossSchedulersAndThreads)
{
    const Case cases[] = {
        {"mutex", [] { return new MutexPrimitive; }, ON_IOMANAGER, ON_IOMANAGER},
        {"mutex", [] { return new MutexPrimitive; }, ON_IOMANAGER, ON_PLAIN_THREAD},
        {"mutex", [] { return new MutexPrimitive; }, ON_PLAIN_THREAD, ON_IOMANAGER},
        {"recursive mutex", [] { return new RecursiveMutexPrimitive; }, ON_IOMANAGER, ON_IOMANAGER},
        {"recursive mutex", [] { return new RecursiveMutexPrimitive; }, ON_PLAIN_THREAD, ON_PLAIN_THREAD},
        {"condition", [] { return new ConditionPrimitive; }, ON_IOMANAGER, ON_IOMANAGER},
        {"condition", [] { return new ConditionPrimitive; }, ON_IOMANAGER, ON_PLAIN_THREAD},
        {"condition", [] { return new ConditionPrimitive; }, ON_PLAIN_THREAD, ON_IOMANAGER},
        {"event", [] { return new EventPrimitive; }, ON_IOMANAGER, ON_IOMANAGER},
        {"event", [] { return new EventPrimitive; }, ON_IOMANAGER, ON_PLAIN_THREAD},
        {"event", [] { return new EventPrimitive; }, ON_PLAIN_THREAD, ON_IOMANAGER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.waker == ON_IOMANAGER ? " woken from an IOManager"
                                                                     : " woken from a plain thread") +
                     (c.waiter == ON_IOMANAGER ? ", waiting on another IOManager"
                                               : ", waiting on a plain thread"));
        // Two IOManagers of one thread each: the waiter's thread is idle in
        // epoll while it waits, the waker runs elsewhere.
        IOManager wakerIo(1), waiterIo(1);
        std::unique_ptr<Primitive> p(c.make());
        std::promise<void> held, go, waiting, done;
        std::vector<std::thread> threads;
        runIn(c.waker, wakerIo, [&] {
            p->hold();
            held.set_value();
            go.get_future().wait();
            p->release();
        }, threads);
        held.get_future().wait();
        runIn(c.waiter, waiterIo, [&] {
            waiting.set_value();
            p->wait();
            done.set_value();
        }, threads);
        waiting.get_future().wait();
        go.set_value();
        done.get_future().wait();
        for (std::thread& t : threads) t.join();
    }
}

// On a scheduler of one thread, fibers run strictly one after another, so
// "exactly one waiter woke" can be checked without any timing.
class OneThread : public ::testing::Test {
protected:
    WorkerPool pool{1, true, 1};  // this thread, as in a temporary scheduler
    // Lets every ready fiber run until all of them wait again.
    void settle()
    {
        for (int i = 0; i < 20; ++i) Scheduler::yield();
    }
};

TEST_F(OneThread, AutoResetEventReleasesOneWaiterPerSet)
{
    FiberEvent event(true);
    int released = 0;
    for (int i = 0; i < 3; ++i)
        pool.schedule([&] {
            event.wait();
            ++released;
        });
    settle();
    EXPECT_EQ(0, released);
    event.set();
    settle();
    EXPECT_EQ(1, released);
    event.set();
    event.set();
    settle();
    EXPECT_EQ(3, released);
    // A set nobody waited for lets exactly the next wait through.
    event.set();
    EXPECT_TRUE(event.isSet());
    event.wait();
    EXPECT_FALSE(event.isSet());
    // reset() takes back a set nobody consumed.
    event.set();
    event.reset();
    pool.schedule([&] {
        event.wait();
        ++released;
    });
    settle();
    EXPECT_EQ(3, released);
    event.set();
    settle();
    EXPECT_EQ(4, released);
}

TEST_F(OneThread, ManualEventReleasesAllAndStaysSet)
{
    FiberEvent event(false);
    int released = 0;
    for (int i = 0; i < 3; ++i)
        pool.schedule([&] {
            event.wait();
            ++released;
        });
    settle();
    event.set();
    settle();
    EXPECT_EQ(3, released);
    event.wait();  // still set
    event.reset();
    EXPECT_FALSE(event.isSet());
}

TEST_F(OneThread, ConditionSignalWakesOneBroadcastWakesAll)
{
    FiberMutex mutex;
    FiberCondition cond(mutex);
    int woken = 0;
    for (int i = 0; i < 3; ++i)
        pool.schedule([&] {
            FiberMutex::ScopedLock lock(mutex);
            cond.wait();
            EXPECT_TRUE(mutex.ownedByCurrent());
            ++woken;
        });
    settle();
    cond.signal();
    settle();
    EXPECT_EQ(1, woken);
    cond.broadcast();
    settle();
    EXPECT_EQ(3, woken);
}

TEST_F(OneThread, MutexIsHandedOverInArrivalOrder)
{
    FiberMutex mutex;
    std::string order;
    mutex.lock();
    for (char c : std::string("abc"))
        pool.schedule([&, c] {
            FiberMutex::ScopedLock lock(mutex);
            order += c;
            lock.unlock();
            lock.lock();
            order += static_cast<char>(c - 'a' + 'A');
        });
    settle();
    EXPECT_EQ("", order);
    EXPECT_FALSE(mutex.tryLock());
    mutex.unlock();
    settle();
    // Each fiber relocks at the back of the queue behind those still waiting.
    EXPECT_EQ("abcABC", order);
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST_F(OneThread, RecursiveMutexCountsItsOwner)
{
    RecursiveFiberMutex mutex;
    bool otherGot = false;
    {
        RecursiveFiberMutex::ScopedLock outer(mutex);
        {
            RecursiveFiberMutex::ScopedLock inner(mutex);
            EXPECT_EQ(2u, mutex.recursion());
        }
        EXPECT_EQ(1u, mutex.recursion());
        EXPECT_TRUE(mutex.ownedByCurrent());
        pool.schedule([&] {
            EXPECT_FALSE(mutex.tryLock());
            RecursiveFiberMutex::ScopedLock lock(mutex);
            otherGot = true;
        });
        settle();
        EXPECT_FALSE(otherGot);
    }
    settle();
    EXPECT_TRUE(otherGot);
    EXPECT_EQ(0u, mutex.recursion());
}

TEST(FiberLocks, MisuseIsReported)
{
    // Waiting needs a scheduler on the calling thread.
    FiberMutex mutex;
    FiberEvent event;
    EXPECT_THROW(mutex.lock(), Exception);
    EXPECT_THROW(event.wait(), Exception);
    WorkerPool pool(1, true, 1);
    EXPECT_THROW(mutex.unlock(), Exception);  // not the owner
    mutex.lock();
    EXPECT_THROW(mutex.lock(), Exception);  // would wait for itself
    FiberCondition cond(mutex);
    mutex.unlock();
    EXPECT_THROW(cond.wait(), Exception);  // mutex not held
}

TEST(FiberLocks, StopAbortsWaitsAndLetsScheduledFibersFinish)
{
    std::atomic<int> aborted{0};
    std::atomic<int> finished{0};
    std::atomic<bool> conditionMutexHeld{false};
    FiberEvent event;
    FiberMutex mutex;
    FiberCondition cond(mutex);
    IOManager other(1);
    std::promise<void> sleeperWaiting, sleeperDone;
    std::thread outsideSleeper;
    {
        IOManager io(2);
        io.schedule([&] {
            try {
                sleep(io, 3600ull * 1000000ull);
            } catch (const OperationAbortedException&) {
                ++aborted;
            }
        });
        io.schedule([&] {
            try {
                event.wait();
            } catch (const OperationAbortedException&) {
                ++aborted;
            }
        });
        io.schedule([&] {
            FiberMutex::ScopedLock lock(mutex);
            try {
                cond.wait();
            } catch (const OperationAbortedException&) {
                conditionMutexHeld = mutex.ownedByCurrent();
                ++aborted;
            }
        });
        // A fiber of another scheduler sleeping on this one's timers.
        other.schedule([&] {
            try {
                sleeperWaiting.set_value();
                sleep(io, 3600ull * 1000000ull);
            } catch (const OperationAbortedException&) {
                ++aborted;
            }
            sleeperDone.set_value();
        });
        // A plain thread under a temporary scheduler, too.
        std::promise<void> threadWaiting;
        outsideSleeper = std::thread([&] {
            WorkerPool pool(1, true, 1);
            try {
                threadWaiting.set_value();
                sleep(io, 3600ull * 1000000ull);
            } catch (const OperationAbortedException&) {
                ++aborted;
            }
        });
        // Busy fibers are not cut short.
        for (int i = 0; i < 10; ++i)
            io.schedule([&] {
                for (int j = 0; j < 10; ++j) Scheduler::yield();
                ++finished;
            });
        sleeperWaiting.get_future().wait();
        threadWaiting.get_future().wait();
        io.stop();
        EXPECT_EQ(10, finished.load());
        // Both outside sleepers are done with `io` before it goes.
        outsideSleeper.join();
        sleeperDone.get_future().wait();
    }
    other.stop();
    EXPECT_EQ(5, aborted.load());
    EXPECT_TRUE(conditionMutexHeld.load());
}

TEST(FiberLocks, WaitOnAStoppingSchedulerFailsAtOnce)
{
    IOManager io(1);
    std::promise<bool> result;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    FiberEvent never;
    FiberEvent alreadySet(false);
    alreadySet.set();
    io.schedule([&] {
        // Keeps the scheduler busy until stop() is under way.
        releaseFuture.wait();
        alreadySet.wait();  // a set event still lets the wait through
        try {
            never.wait();
            result.set_value(false);
        } catch (const OperationAbortedException&) {
            result.set_value(true);
        }
    });
    std::thread stopper([&] { io.stop(); });
    while (!io.stopping()) std::this_thread::yield();
    release.set_value();
    EXPECT_TRUE(result.get_future().get());
    stopper.join();
}

}  // namespace
