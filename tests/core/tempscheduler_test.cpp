// The temporary scheduler that lets plain threads take fiber locks.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/core/temp_scheduler.h"
#include "voveri/fiber.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"

namespace {

TEST(TempScheduler, PlainThreadGetsAOneThreadPoolForTheScope)
{
    ASSERT_EQ(nullptr, Voveri::Scheduler::getThis());
    {
        Sync::TempScheduler temp;
        ASSERT_NE(nullptr, temp.pool());
        EXPECT_EQ(temp.pool(), Voveri::Scheduler::getThis());
        EXPECT_EQ(1u, temp.pool()->threadCount());
        // Nested: the thread has a scheduler now, so nothing more is made.
        Sync::TempScheduler nested;
        EXPECT_EQ(nullptr, nested.pool());
    }
    EXPECT_EQ(nullptr, Voveri::Scheduler::getThis());
}

TEST(TempScheduler, DoesNothingOnAnIOManagerThread)
{
    Voveri::IOManager io(1);
    std::promise<bool> madePool;
    std::promise<bool> keptScheduler;
    io.schedule([&] {
        Sync::TempScheduler temp;
        madePool.set_value(temp.pool() != nullptr);
        keptScheduler.set_value(Voveri::Scheduler::getThis() == &io);
    });
    EXPECT_FALSE(madePool.get_future().get());
    EXPECT_TRUE(keptScheduler.get_future().get());
}

TEST(TempScheduler, PlainThreadWaitsForAFiberAndMovesOntoTheIOManager)
{
    // As the engine's shutdown does: a plain thread takes a fiber mutex held
    // by a fiber, then moves onto the IOManager and back.
    Voveri::IOManager io(2);
    Voveri::FiberMutex mutex;
    Voveri::FiberEvent locked;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    io.schedule([&] {
        Voveri::FiberMutex::ScopedLock lock(mutex);
        locked.set();
        releaseFuture.wait();
    });
    std::thread plain([&] {
        Sync::TempScheduler temp;
        locked.wait();
        release.set_value();
        Voveri::FiberMutex::ScopedLock lock(mutex);
        const std::thread::id home = Voveri::currentThreadId();
        {
            Voveri::SchedulerSwitcher onIo(&io);
            EXPECT_EQ(&io, Voveri::Scheduler::getThis());
            EXPECT_NE(home, Voveri::currentThreadId());
        }
        EXPECT_EQ(home, Voveri::currentThreadId());
        EXPECT_EQ(temp.pool(), Voveri::Scheduler::getThis());
    });
    plain.join();
    io.stop();
}

}  // namespace
