// The periodic task runner on a manual clock: passes every 30 ticks, tasks
// on their intervals, disabled and failing tasks, and stop.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/engine/background_tasks.h"
#include "voveri/config.h"
#include "voveri/iomanager.h"
#include "voveri/timer.h"

namespace {

class BackgroundTasksTest : public ::testing::Test {
protected:
    BackgroundTasksTest()
        : clock(new Voveri::ManualClock(1000)), io(new Voveri::IOManager(1)), wall(1000000)
    {
        io->setClock(clock);
    }
    ~BackgroundTasksTest() override { io->stop(); }

    static boost::shared_ptr<Voveri::ConfigVar<int> > setting(const std::string& name, int value)
    {
        boost::shared_ptr<Voveri::ConfigVar<int> > var = Voveri::Config::lookup<int>(name, value, "test interval");
        var->val(value);
        return var;
    }

    // One tick: waits until the runner sleeps, then moves both clocks a second.
    void tick()
    {
        while (io->frontDue() == ~0ull)
            std::this_thread::yield();
        ++wall;
        clock->advance(1000000);
    }
    // One pass: 30 ticks, then waits until the runner sleeps again.
    void pass()
    {
        for (int i = 0; i < 30; ++i)
            tick();
        while (io->frontDue() == ~0ull)
            std::this_thread::yield();
    }

    // Stops the runner, which ends at its next tick.
    void stopRunner(BackgroundTasks& tasks)
    {
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            tasks.stop();
            done = true;
        });
        while (!done) {
            if (io->frontDue() != ~0ull)
                clock->advance(1000000);
            std::this_thread::yield();
        }
        stopper.join();
    }

    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;
    std::atomic<time_t> wall;
};

TEST_F(BackgroundTasksTest, TasksRunOnTheirIntervalsAtPasses)
{
    std::atomic<int> quota{0}, counts{0}, cleanup{0}, disabled{0}, first{0};
    boost::shared_ptr<Voveri::ConfigVar<int> > quotaInterval = setting("test.bg.quota", 300);
    boost::shared_ptr<Voveri::ConfigVar<int> > countInterval = setting("test.bg.count", 1);
    BackgroundTasks tasks(io, 1000000, [this] { return wall.load(); });
    tasks.addTask(quotaInterval, [&] { ++quota; }, false);
    tasks.addTask(setting("test.bg.cleanup", 3600), [&] { ++cleanup; }, false);
    tasks.addTask(countInterval, [&] { ++counts; }, false);
    tasks.addTask(setting("test.bg.disabled", 0), [&] { ++disabled; }, true);
    tasks.addTask(setting("test.bg.first", 1000000), [&] { ++first; }, true);
    tasks.start();

    // 29 ticks: no pass yet, whatever the interval of 1 s says.
    for (int i = 0; i < 29; ++i)
        tick();
    while (io->frontDue() == ~0ull)
        std::this_thread::yield();
    EXPECT_EQ(0, counts.load());
    tick();
    while (io->frontDue() == ~0ull)
        std::this_thread::yield();
    EXPECT_EQ(1, counts.load());
    EXPECT_EQ(1, first.load());  // runAtFirstPass
    EXPECT_EQ(0, quota.load());

    // Passes 2-10 (300 s since registration): the quota task is due at the tenth.
    for (int i = 2; i <= 10; ++i)
        pass();
    EXPECT_EQ(10, counts.load());
    EXPECT_EQ(1, quota.load());
    EXPECT_EQ(0, cleanup.load());

    // An interval set to 0 disables the task; set back, it runs when due.
    countInterval->val(0);
    pass();
    EXPECT_EQ(10, counts.load());
    countInterval->val(1);
    pass();
    EXPECT_EQ(11, counts.load());

    // The clean-up comes after an hour (120 passes in all).
    for (int i = 13; i <= 120; ++i)
        pass();
    EXPECT_EQ(1, cleanup.load());
    EXPECT_EQ(12, quota.load());
    EXPECT_EQ(0, disabled.load());
    EXPECT_EQ(1, first.load());
    stopRunner(tasks);
}

TEST_F(BackgroundTasksTest, AFailingTaskIsRetriedAfterOneTickAndHoldsBackTheRest)
{
    std::atomic<int> calls{0}, after{0};
    BackgroundTasks tasks(io, 1000000, [this] { return wall.load(); });
    tasks.addTask(setting("test.bg.fail", 1), [&] {
        if (++calls == 1)
            throw std::runtime_error("first call fails");
    }, true);
    tasks.addTask(setting("test.bg.after", 1), [&] { ++after; }, true);
    tasks.start();
    pass();
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(0, after.load());
    tick();  // the next pass follows one tick later
    while (io->frontDue() == ~0ull)
        std::this_thread::yield();
    EXPECT_EQ(2, calls.load());
    EXPECT_EQ(1, after.load());
    stopRunner(tasks);
}

TEST_F(BackgroundTasksTest, StopEndsASleepingRunnerAndANeverStartedOne)
{
    {
        BackgroundTasks idle(io, 1000000);
        idle.stop();  // never started: returns at once
    }
    BackgroundTasks tasks(io, 1000000, [this] { return wall.load(); });
    tasks.start();
    while (io->frontDue() == ~0ull)
        std::this_thread::yield();
    // Ends at its next tick.
    stopRunner(tasks);
    EXPECT_EQ(~0ull, io->frontDue());
}

}  // namespace
