// Timers: manual clock for long intervals, weak-tied timers, cancelling, and
// the real clock's wake-up of an idle IOManager.
#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "voveri/exception.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/sleep.h"
#include "voveri/workerpool.h"

using namespace Voveri;

namespace {

const unsigned long long kSecond = 1000000ull;

class ManualTimers : public ::testing::Test {
protected:
    ManualTimers() { io.setClock(clock); }
    ~ManualTimers() override { io.stop(); }

    // Waits (as a plain thread) until `n` callbacks have ended.
    void waitCalls(int n)
    {
        while (calls.load() < n) {
            std::unique_lock<std::mutex> lk(mutex);
            cv.wait(lk, [&] { return calls.load() >= n; });
        }
    }
    boost::function<void()> counter()
    {
        return [this] {
            std::lock_guard<std::mutex> g(mutex);
            ++calls;
            cv.notify_all();
        };
    }

    ManualClock::ptr clock{new ManualClock(1000)};
    IOManager io{2};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable cv;
};

TEST_F(ManualTimers, OneShotFiresOnceWhenDue)
{
    Timer::ptr t = io.registerTimer(30 * kSecond, counter());
    EXPECT_EQ(30 * kSecond, io.nextTimer());
    EXPECT_EQ(0u, clock->advance(30 * kSecond - 1));
    EXPECT_EQ(1u, clock->advance(1));
    waitCalls(1);
    EXPECT_EQ(0u, clock->advance(60 * kSecond));
    EXPECT_FALSE(t->cancel());  // already fired
    EXPECT_EQ(~0ull, io.nextTimer());
}

TEST_F(ManualTimers, RecurringFiresEveryIntervalUntilCancelled)
{
    Timer::ptr t = io.registerTimer(5 * kSecond, counter(), true);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(0u, clock->advance(5 * kSecond - 1));
        EXPECT_EQ(1u, clock->advance(1));
        waitCalls(i);
    }
    // A late check fires once and counts the next interval from then.
    EXPECT_EQ(1u, clock->advance(17 * kSecond));
    EXPECT_EQ(0u, clock->advance(5 * kSecond - 1));
    EXPECT_TRUE(t->cancel());
    EXPECT_FALSE(t->cancel());
    EXPECT_EQ(0u, clock->advance(60 * kSecond));
    waitCalls(4);
    EXPECT_EQ(4, calls.load());
}

TEST_F(ManualTimers, ResetAndRefreshMoveTheDueTime)
{
    Timer::ptr t = io.registerTimer(10 * kSecond, counter());
    EXPECT_EQ(0u, clock->advance(8 * kSecond));
    EXPECT_TRUE(t->refresh());  // due 10 s from now
    EXPECT_EQ(0u, clock->advance(8 * kSecond));
    EXPECT_TRUE(t->reset(30 * kSecond));
    EXPECT_EQ(0u, clock->advance(29 * kSecond));
    EXPECT_TRUE(t->reset(31 * kSecond, false));  // from its last start
    EXPECT_EQ(0u, clock->advance(1 * kSecond));
    EXPECT_EQ(1u, clock->advance(1 * kSecond));
    waitCalls(1);
    EXPECT_FALSE(t->reset(5 * kSecond));  // fired: nothing to reset
}

TEST_F(ManualTimers, WeakTiedTimerSkipsAGoneObjectAndHoldsALiveOne)
{
    // Gone before it is due: no call, now or later.
    boost::shared_ptr<int> gone(new int(1));
    io.registerConditionTimer(5 * kSecond, counter(), gone, true);
    gone.reset();
    EXPECT_EQ(0u, clock->advance(5 * kSecond));
    EXPECT_EQ(0u, clock->advance(5 * kSecond));

    // Alive when due: the object stays alive for the whole call even when
    // its owner lets go meanwhile.
    boost::shared_ptr<int> owner(new int(2));
    boost::weak_ptr<int> watch = owner;
    std::promise<void> entered, leave;
    std::shared_future<void> leaveFuture = leave.get_future().share();
    io.registerConditionTimer(5 * kSecond, [&] {
        entered.set_value();
        leaveFuture.wait();
    }, owner);
    EXPECT_EQ(1u, clock->advance(5 * kSecond));
    entered.get_future().wait();
    owner.reset();
    EXPECT_FALSE(watch.expired());
    leave.set_value();
    while (!watch.expired()) std::this_thread::yield();
}

TEST_F(ManualTimers, CancelWhileFiringAndFromItsOwnCallback)
{
    // Cancelled from another thread while its callback runs: that call goes
    // on, no further call follows.
    std::promise<void> entered, leave, left;
    std::shared_future<void> leaveFuture = leave.get_future().share();
    std::atomic<int> slowCalls{0};
    Timer::ptr slow = io.registerTimer(5 * kSecond, [&] {
        if (++slowCalls == 1) {
            entered.set_value();
            leaveFuture.wait();
            left.set_value();
        }
    }, true);
    EXPECT_EQ(1u, clock->advance(5 * kSecond));
    entered.get_future().wait();
    EXPECT_TRUE(slow->cancel());
    leave.set_value();
    left.get_future().wait();
    EXPECT_EQ(0u, clock->advance(5 * kSecond));

    // A recurring timer that cancels itself on its second call.
    Timer::ptr self;
    std::atomic<int> selfCalls{0};
    std::promise<bool> cancelled;
    self = io.registerTimer(1 * kSecond, [&] {
        if (++selfCalls == 2) cancelled.set_value(self->cancel());
    }, true);
    EXPECT_EQ(1u, clock->advance(1 * kSecond));
    EXPECT_EQ(1u, clock->advance(1 * kSecond));
    EXPECT_TRUE(cancelled.get_future().get());
    EXPECT_EQ(0u, clock->advance(1 * kSecond));
    EXPECT_EQ(2, selfCalls.load());
    self.reset();
}

TEST_F(ManualTimers, CallbacksRunAsFibersThatMayWaitForLocks)
{
    WorkerPool pool(1, true, 1);  // this thread holds the lock as a fiber
    FiberMutex mutex;
    FiberEvent started, finished;
    mutex.lock();
    io.registerTimer(kSecond, [&] {
        started.set();
        {
            FiberMutex::ScopedLock lock(mutex);  // waits, giving its thread away
        }
        finished.set();
    });
    EXPECT_EQ(1u, clock->advance(kSecond));
    started.wait();
    mutex.unlock();
    finished.wait();
}

TEST_F(ManualTimers, SleepEndsWhenTheClockMoves)
{
    std::promise<void> done;
    std::atomic<bool> asleep{false};
    io.schedule([&] {
        asleep = true;
        sleep(io, 30 * kSecond);
        done.set_value();
    });
    while (!asleep.load()) std::this_thread::yield();
    // The sleep registers its timer a moment after `asleep`; advance until it fired.
    while (clock->advance(30 * kSecond) == 0) std::this_thread::yield();
    done.get_future().wait();
}

TEST(RealClockTimers, IdleIOManagerWakesForTheEarliestTimer)
{
    IOManager io(2);
    EXPECT_EQ(nullptr, IOManager::getThis());
    const unsigned long long before = TimerManager::now();
    // A far timer first, then a near one: the wake-up must move forward.
    Timer::ptr far = io.registerTimer(3600 * kSecond, [] {});
    std::promise<void> fired;
    io.registerTimer(1000, [&] { fired.set_value(); });
    fired.get_future().wait();
    EXPECT_GE(TimerManager::now(), before + 1000);
    EXPECT_TRUE(far->cancel());

    // A fiber's sleep on the real clock.
    std::promise<unsigned long long> slept;
    io.schedule([&] {
        const unsigned long long start = TimerManager::now();
        sleep(io, 2000);
        slept.set_value(TimerManager::now() - start);
    });
    EXPECT_GE(slept.get_future().get(), 2000u);

    // A timer kept after its IOManager went away can still be cancelled.
    Timer::ptr orphan;
    {
        IOManager short_lived(1);
        orphan = short_lived.registerTimer(3600 * kSecond, [] {});
    }
    EXPECT_FALSE(orphan->cancel());
}

}  // namespace
