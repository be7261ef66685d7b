#include "daemon/file_queue/retry_queue.h"

#include <gtest/gtest.h>

#include "daemon/core/temp_scheduler.h"
#include "tests/file_queue/test_support.h"

using namespace Sync;
using namespace testsupport;

namespace {

const unsigned long long kSecond = 1000000;

/// A retry queue over a stopped file queue (jobs handed back just wait
/// there), its timers on a manual clock.
class RetryQueueTest : public ::testing::Test {
protected:
    RetryQueueTest()
        : clock(new Voveri::ManualClock(0)),
          io(new Voveri::IOManager(1)),
          files(new FileQueue(Connection::HttpConnectionPoolPtr()))
    {
        io->setClock(clock);
        files->transferCount.changed.connect([this] { counts.notify(); });
        retries = RetryQueue::create(io, files);
    }
    ~RetryQueueTest() override
    {
        retries.reset();
        files.reset();
        io->stop();
    }

    /// Advances the clock; when a tick fires, waits until the file queue holds `expected` jobs.
    size_t advance(unsigned long long us, unsigned long long expected)
    {
        size_t fired = clock->advance(us);
        counts.waitFor([&] { return files->transferCount.value() == expected; });
        return fired;
    }

    Job::ptr job(const std::string& path, int* finished = nullptr)
    {
        return Job::ptr(new TestDownload(Job::Callback(), [finished](Job::ptr) {
            if (finished)
                ++*finished;
        }, path, "id-" + path));
    }

    TempScheduler scheduler;
    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;
    boost::shared_ptr<FileQueue> files;
    RetryQueue::ptr retries;
    Waiter counts;
};

} // namespace

TEST_F(RetryQueueTest, OneJobPerTickOldestFirstOnTheSamePeriod)
{
    Job::ptr a = job("a"), b = job("b"), c = job("c");
    files->addJob(a);  // gives a an id, as its first pass through the queue did
    ASSERT_TRUE(files->cancelDownload("a"));
    uint32_t id = a->getId();
    retries->schedule(a);
    EXPECT_EQ(Job::kStatePending, a->getState());
    retries->schedule(b);
    EXPECT_EQ(0u, advance(20 * kSecond, 0));
    retries->schedule(c);  // joins the running period
    EXPECT_EQ(1u, advance(10 * kSecond, 1));
    EXPECT_EQ(a, files->findDownload("a"));
    EXPECT_EQ(id, a->getId());
    EXPECT_EQ(Job::kStatePending, a->getState());
    EXPECT_EQ(1u, advance(30 * kSecond, 2));
    EXPECT_TRUE(files->findDownload("b"));
    EXPECT_EQ(1u, advance(30 * kSecond, 3));
    EXPECT_TRUE(files->findDownload("c"));
    EXPECT_EQ(0u, retries->size());
    EXPECT_EQ(0u, advance(30 * kSecond, 3));  // idle: the timer is gone
}

TEST_F(RetryQueueTest, CancelAndFind)
{
    int finished = 0;
    Job::ptr a = job("a", &finished);
    retries->schedule(a);
    EXPECT_EQ(a, retries->findDownload("A"));
    EXPECT_FALSE(retries->cancelDownload("other"));
    EXPECT_FALSE(retries->cancelUpload("a"));
    EXPECT_EQ(0u, advance(10 * kSecond, 0));
    EXPECT_TRUE(retries->cancelDownloadById("ID-A"));
    EXPECT_EQ(1, finished);
    EXPECT_EQ(Job::kStateCancelled, a->getState());
    EXPECT_FALSE(retries->findDownload("a"));

    // The timer went with the last job: a new one waits a full period.
    retries->schedule(job("b"));
    EXPECT_EQ(0u, advance(20 * kSecond, 0));
    EXPECT_EQ(1u, advance(10 * kSecond, 1));
}

TEST_F(RetryQueueTest, DestroyedQueueNeverTicksAndCallsNothing)
{
    int finished = 0;
    retries->schedule(job("a", &finished));
    retries.reset();
    EXPECT_EQ(0u, advance(60 * kSecond, 0));
    EXPECT_EQ(0, finished);

}

TEST_F(RetryQueueTest, TransferAbortedByAPoolRestartComesBackAfterOnePeriod)
{
    // A file queue that runs: the aborted transfer is retried and then succeeds.
    boost::shared_ptr<FileQueue> running(new FileQueue(Connection::HttpConnectionPoolPtr()));
    Waiter done;
    int runs = 0, finishedWithoutError = 0;
    RetryQueue::ptr retryQueue = RetryQueue::create(io, running, 5 * kSecond);
    running->transferCount.changed.connect([&] { done.notify(); });
    Job::ptr transfer(new TestDownload(
        [](Job::ptr) {},
        [&](Job::ptr self) {
            std::lock_guard<std::mutex> lock(done.mutex());
            finishedWithoutError += !self->getError();
        },
        "big", "id-big", [&](Job&) {
            std::lock_guard<std::mutex> lock(done.mutex());
            if (++runs == 1)
                VOVERI_THROW(Voveri::OperationAbortedException());
        }));
    running->start(io);
    running->addJob(transfer);
    done.waitFor([&] { return runs == 1 && running->transferCount.value() == 0; });
    EXPECT_EQ(1u, retryQueue->size());
    EXPECT_EQ(transfer, retryQueue->findDownload("big"));
    clock->advance(4 * kSecond);  // the file queue's rate ticks fire too
    EXPECT_EQ(1u, retryQueue->size());
    clock->advance(1 * kSecond);
    done.waitFor([&] { return runs == 2 && running->transferCount.value() == 0; });
    EXPECT_EQ(1, finishedWithoutError);
    EXPECT_EQ(0u, retryQueue->size());
    running->stop();
    // A rate tick the manual clock released may still be running on the I/O
    // thread; stopping the manager lets it end before the queue goes away.
    io->stop();
}
