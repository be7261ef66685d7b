// Fibers and schedulers: running, moving between schedulers, stopping.
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "voveri/exception.h"
#include "voveri/fiber.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"
#include "voveri/workerpool.h"

using namespace Voveri;

namespace {

// Collects the messages logged at ERROR or worse in one category.
class CaptureSink : public LogSink {
public:
    explicit CaptureSink(const std::string& category) : m_category(category) {}
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long,
             unsigned long, void*, Log::Level level, const std::string& message, const char*,
             int) override
    {
        // Levels compare lower the worse they are, so a level above ERROR is a milder one and is
        // dropped.
        if (category != m_category || level > Log::ERROR) return;
        // Fibers log from scheduler threads while the test thread may be reading, so both sides
        // take the mutex.
        std::lock_guard<std::mutex> g(m_mutex);
        m_messages.push_back(message);
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_messages;
    }

private:
    std::string m_category;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Runs `fn` as a fiber on `s` and waits (as a plain thread) for it to end.
template <class Fn>
void runOn(Scheduler& s, Fn fn)
{
    // The fiber reaches `fn` and the promise by reference on this thread's stack, which holds
    // because get() does not return before the fiber has set a result. get() blocks the whole
    // thread, so a fiber calling this on a scheduler with one thread would keep its own work from
    // running.
    std::promise<void> done;
    s.schedule([&]() {
        try {
            fn();
            done.set_value();
        } catch (...) {
            // The exception travels through the promise and is thrown again by get(), so a failure
            // in `fn` reaches the test and not the scheduler's log.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

TEST(Scheduler, PlainThreadHasNoSchedulerAndFibersSeeTheirs)
{
    EXPECT_EQ(nullptr, Scheduler::getThis());
    IOManager io(2);
    WorkerPool pool(1, false, 1);
    Scheduler* seenIo = nullptr;
    Scheduler* seenPool = nullptr;
    Fiber* fiber = nullptr;
    runOn(io, [&] {
        seenIo = Scheduler::getThis();
        fiber = Fiber::current();
        EXPECT_EQ(&io, IOManager::getThis());
    });
    runOn(pool, [&] { seenPool = Scheduler::getThis(); });
    EXPECT_EQ(&io, seenIo);
    EXPECT_EQ(&pool, seenPool);
    EXPECT_NE(nullptr, fiber);
    // Handing work to the two schedulers must leave the calling thread as it was, without a
    // scheduler of its own.
    EXPECT_EQ(nullptr, Scheduler::getThis());
}

TEST(Scheduler, ManyFibersThatYieldAllRunToTheEnd)
{
    IOManager io(3);
    // Atomic because the fibers add to it from the threads of both schedulers.
    std::atomic<int> sum{0};
    {
        WorkerPool pool(2, false, 4);  // batches of four per pass
        for (int i = 1; i <= 200; ++i) {
            // Odd numbers go to the IOManager and even ones to the pool, 100 fibers each.
            Scheduler& s = i % 2 ? static_cast<Scheduler&>(io) : pool;
            // `i` is captured by value since the loop has moved on by the time the fiber runs.
            s.schedule([&sum, i] {
                // With a yield on each side of the addition, a fiber has to be queued again and
                // resumed twice, which tests resuming as well as first runs.
                Scheduler::yield();
                sum += i;
                Scheduler::yield();
            });
        }
        pool.stop();  // lets every scheduled fiber finish
    }
    io.stop();
    // The sum is 20100. A lost fiber would leave it lower and one run twice would raise it, and
    // both stops come first so that no addition is still due.
    EXPECT_EQ(200 * 201 / 2, sum.load());
}

TEST(Scheduler, EscapingExceptionsAreLoggedAndTheSchedulerGoesOn)
{
    boost::shared_ptr<CaptureSink> sink(new CaptureSink("voveri:fiber"));
    Log::addSink(sink);
    {
        // The checks on messages[0] and messages[1] rely on a single thread taking the fibers in
        // the order they were queued.
        IOManager io(1);
        io.schedule([] { VOVERI_THROW(Exception("thrown by a fiber body")); });
        io.schedule([] { throw std::runtime_error("plain runtime error"); });
        // An int carries no text to look for, so this one shows only in the count of three
        // messages.
        io.schedule([] { throw 42; });
        int after = 0;
        // Queued behind the three that throw, this fiber runs only if the scheduler's thread has
        // survived them.
        runOn(io, [&] { after = 1; });
        io.stop();
        EXPECT_EQ(1, after);
    }
    // Removed before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the sink registered for later tests.
    Log::removeSink(sink);
    std::vector<std::string> messages = sink->messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].find("thrown by a fiber body"));
    EXPECT_NE(std::string::npos, messages[1].find("plain runtime error"));
}

TEST(Scheduler, FiberMovesOntoAnotherSchedulerAndBack)
{
    IOManager a(1);
    IOManager b(2);
    std::thread::id homeThread, awayThread, backThread;
    Scheduler *away = nullptr, *back = nullptr;
    runOn(a, [&] {
        homeThread = Voveri::currentThreadId();
        {
            // The constructor moves this fiber onto `b` and the destructor brings it back, so the
            // end of the block is the second move.
            SchedulerSwitcher switcher(&b);
            away = Scheduler::getThis();
            awayThread = Voveri::currentThreadId();
        }
        back = Scheduler::getThis();
        backThread = Voveri::currentThreadId();
        // Moving onto the scheduler one is on changes nothing.
        a.switchTo();
        EXPECT_EQ(&a, Scheduler::getThis());
    });
    EXPECT_EQ(&b, away);
    EXPECT_EQ(&a, back);
    EXPECT_NE(homeThread, awayThread);
    // Since `a` has just one thread, coming back to `a` must mean coming back to the same thread.
    EXPECT_EQ(homeThread, backThread);  // a has one thread
}

TEST(Scheduler, CallerThreadBecomesAFiberOfAUseCallerPool)
{
    const std::thread::id me = Voveri::currentThreadId();
    IOManager io(1);
    {
        // With true as the second argument the constructing thread joins the pool, so
        // Scheduler::getThis() answers on it straight away.
        WorkerPool pool(1, true, 1);
        ASSERT_EQ(&pool, Scheduler::getThis());
        // Fibers queued on the pool run on this thread, when it waits.
        std::thread::id ranOn;
        // A FiberEvent and not a std::promise: waiting on it suspends only this fiber and frees
        // the thread to run the queued one, where a blocked thread would never get to it.
        FiberEvent ran;
        pool.schedule([&] {
            ranOn = Voveri::currentThreadId();
            ran.set();
        });
        ran.wait();
        EXPECT_EQ(me, ranOn);
        // This thread's own code moves onto the IOManager and back.
        {
            SchedulerSwitcher switcher(&io);
            EXPECT_EQ(&io, Scheduler::getThis());
            EXPECT_NE(me, Voveri::currentThreadId());
        }
        EXPECT_EQ(&pool, Scheduler::getThis());
        EXPECT_EQ(me, Voveri::currentThreadId());
        // Work still queued when the pool goes runs at its stop, here.
        bool late = false;
        pool.schedule([&] { late = true; });
        pool.stop();
        EXPECT_TRUE(late);
    }
    EXPECT_EQ(nullptr, Scheduler::getThis());
}

TEST(Scheduler, StoppedPoolStartsAgain)
{
    WorkerPool pool(1, false, 1);
    std::atomic<int> runs{0};
    pool.schedule([&] { ++runs; });
    pool.stop();
    // stop() returns after the queued fiber has run, so the counter can be read without any other
    // wait.
    EXPECT_EQ(1, runs.load());
    pool.schedule([&] { ++runs; });  // waits for the next start
    pool.start();
    pool.stop();
    EXPECT_EQ(2, runs.load());
}

TEST(Scheduler, SwitchingNeedsASchedulerOnTheThread)
{
    IOManager io(1);
    // A plain thread has no scheduler to leave, so there is no fiber that could be queued on `io`.
    EXPECT_THROW(io.switchTo(), Exception);
    EXPECT_THROW(SchedulerSwitcher s(&io), Exception);
}

TEST(Fiber, DeepStackFitsTheDefaultStack)
{
    // Library code (TLS handshakes, XML parsing, SQLite) needs tens of KiB.
    IOManager io(1);
    size_t used = 0;
    runOn(io, [&] {
        // Volatile keeps the compiler from dropping the writes, which are never read back.
        volatile char big[200 * 1024];
        // One write per 4096 bytes, 50 in all, touches the array from end to end. Too small a
        // stack would crash here and not just fail the check below.
        for (size_t i = 0; i < sizeof(big); i += 4096) big[i] = static_cast<char>(i);
        used = sizeof(big);
    });
    EXPECT_EQ(200u * 1024u, used);
}

// Uses about 40 MiB of stack unless the guard page stops it first.
int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    // Adding after the call keeps each frame alive until the deeper ones return, so 10000 levels
    // of 4096 bytes really pile up.
    return recurse(depth - 1) + frame[0];
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage)
{
    // This style runs the binary again for the child instead of carrying on from a plain fork,
    // which suits a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child waits on the future, so it stays alive until the fiber overflows. If the recursion
    // ever finished, the statement would end normally and the test would fail.
    EXPECT_DEATH(
        {
            IOManager io(1);
            std::promise<int> result;
            io.schedule([&] { result.set_value(recurse(10000)); });
            result.get_future().get();
        },
        "");
}

}  // namespace
