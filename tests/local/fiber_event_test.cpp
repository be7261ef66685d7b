#include "daemon/local/fiber_event.h"

#include <gtest/gtest.h>

#include "tests/local/local_test_util.h"
#include "voveri/exception.h"

using LocalTest::ready;

namespace {

class FiberEventTest : public ::testing::Test {
protected:
    LocalTest::ManualIo env;
    Sync::FiberEvent event{env.io};

    std::future<bool> waitAsync(unsigned long long us)
    {
        return env.start([this, us] { return event.wait(us); });
    }
    void set() { env.run([this] { event.set(); }); }
    void reset() { env.run([this] { event.reset(); }); }
    /// A wait with a time-out that nobody sets gives false once the time passes.
    bool timedWait()
    {
        std::future<bool> f = waitAsync(1000000);
        env.advanceUntil([&f] { return ready(f); }, 250000);
        return f.get();
    }
};

TEST_F(FiberEventTest, SetBeforeWaitHoldsUntilReset)
{
    set();
    EXPECT_TRUE(waitAsync(0).get());
    EXPECT_TRUE(waitAsync(1000000).get());
    EXPECT_TRUE(waitAsync(0).get());
    reset();
    EXPECT_FALSE(timedWait());
}

TEST_F(FiberEventTest, TimeOutGivesFalseAndTheNextWaitBlocksAgain)
{
    EXPECT_FALSE(timedWait());
    // Had the time-out left the event set, this wait would return false at once.
    std::future<bool> f = waitAsync(0);
    set();
    EXPECT_TRUE(f.get());
}

TEST_F(FiberEventTest, SetWhileWaitingWakesAndIsConsumed)
{
    std::future<bool> f = waitAsync(1000000);
    env.waitForTimer();
    set();
    EXPECT_TRUE(f.get());
    // The timer was cancelled with the set and the flag consumed: no late
    // time-out and no leftover set reach the next wait.
    EXPECT_EQ(~0ULL, env.io->nextTimer());
    EXPECT_FALSE(timedWait());
}

TEST_F(FiberEventTest, ResetAfterAnUnconsumedSetMakesTheNextWaitBlock)
{
    set();
    reset();
    EXPECT_FALSE(timedWait());
    std::future<bool> f = waitAsync(0);
    set();
    EXPECT_TRUE(f.get());
}

TEST_F(FiberEventTest, SchedulerStopAbortsAWait)
{
    std::future<int> f = env.start([this] {
        try {
            event.wait(0);
            return 1;
        } catch (const Voveri::OperationAbortedException&) {
            return 2;
        }
    });
    env.io->stop();
    EXPECT_EQ(2, f.get());
}

}  // namespace
