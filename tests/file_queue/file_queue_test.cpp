/*
 * Runs jobs through a file queue and checks their order, the byte and job counters, the transfer
 * rate, cancelling, stopping and retrying. The test thread adds jobs, start(io) sets a worker
 * going that runs them one after another, and the callbacks append tags to a list under a mutex.
 * Tests find out how far the worker is from the queue's counters, whose change signals wake a
 * shared waiter, and read the list after that. Where a test needs the worker at a fixed point, a
 * gate holds it inside a job's body.
 */
#include "daemon/file_queue/file_queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/temp_scheduler.h"
#include "tests/file_queue/test_support.h"
#include "voveri/iomanager.h"

using namespace Sync;
using namespace testsupport;

namespace {

/// A file queue with an IOManager on a manual clock; the test thread can take fiber locks.
class FileQueueTest : public ::testing::Test {
protected:
    FileQueueTest()
        : clock(new Voveri::ManualClock(1000000)),
          io(new Voveri::IOManager(1)),
          queue(new FileQueue(Connection::HttpConnectionPoolPtr()))
    {
        // Installed before a test starts the queue, so that the rate timer follows the manual
        // clock from its first tick.
        io->setClock(clock);
        // waitForIdle looks at all three counters, so a change in any of them has to wake the
        // waiter.
        queue->transferCount.changed.connect([this] { counts.notify(); });
        queue->bytesTransferred.changed.connect([this] { counts.notify(); });
        queue->totalSize.changed.connect([this] { counts.notify(); });
    }
    // The queue stops while io still runs, because its worker needs io to reach its end; io stops
    // last.
    ~FileQueueTest() override
    {
        queue->stop();  // the worker is done before the pointer goes
        queue.reset();
        io->stop();
    }

    // The count includes the running job, so 1 can mean an empty queue with a busy worker.
    void waitForTransferCount(unsigned long long n)
    {
        counts.waitFor([&] { return queue->transferCount.value() == n; });
    }
    /// Waits until every job was settled, its bytes included.
    void waitForIdle()
    {
        // The counters are separate values with separate signals. A transfer count of 0 alone does
        // not show that the bytes have been taken back.
        counts.waitFor([&] {
            return queue->transferCount.value() == 0 && queue->bytesTransferred.value() == 0 &&
                   queue->totalSize.value() == 0;
        });
    }

    /// Records each callback as "<tag>:start" / "<tag>:finish".
    Job::Callback record(const std::string& tag, const char* what)
    {
        return [this, tag, what](Job::ptr) {
            // Callbacks run on the worker, and for a cancelled job on the thread that cancels, so
            // the list needs the lock.
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(tag + ":" + what);
        };
    }
    // Returns a copy and leaves the list as it is, so events add up over a whole test.
    std::vector<std::string> takeEvents()
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events;
    }

    // Declared first and so destroyed last, after the members that may still take fiber locks.
    TempScheduler scheduler;
    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;
    boost::shared_ptr<FileQueue> queue;
    Waiter counts;
    std::mutex eventsMutex;
    std::vector<std::string> events;
};

} // namespace

TEST_F(FileQueueTest, RunsJobsInOrderWithIdsAndSettlesTheCounters)
{
    int totalSizeSignals = 0;
    queue->totalSize.changed.connect([&] { ++totalSizeSignals; });
    std::vector<Job::ptr> jobs;
    for (int i = 0; i < 3; ++i) {
        std::string tag = "j" + std::to_string(i);
        jobs.push_back(Job::ptr(new TestJob(record(tag, "start"), record(tag, "finish"), tag,
                                            i == 1 ? 0 : 1000, [](Job& self) {
                                                // Each job reports 400 bytes whatever its size, so
                                                // it ends with its size and its progress unequal.
                                                // Settling has to remove both amounts exactly for
                                                // the counters to return to 0.
                                                self.addProgress(400);
                                            })));
        queue->addJob(jobs.back());
    }
    // Ids are given by addJob, from 0 upwards, before the worker runs.
    EXPECT_EQ(0u, jobs[0]->getId());
    EXPECT_EQ(1u, jobs[1]->getId());
    EXPECT_EQ(2u, jobs[2]->getId());
    EXPECT_EQ(3u, queue->transferCount.value());
    EXPECT_EQ(2000u, queue->totalSize.value());
    EXPECT_EQ(2, totalSizeSignals);  // the job of size 0 does not signal
    EXPECT_EQ(2000u, queue->bytesLeft.value());

    queue->start(io);
    waitForIdle();
    EXPECT_EQ((std::vector<std::string>{"j0:start", "j0:finish", "j1:start", "j1:finish",
                                        "j2:start", "j2:finish"}),
              takeEvents());
    EXPECT_EQ(0u, queue->totalSize.value());
    EXPECT_EQ(0u, queue->bytesTransferred.value());
    EXPECT_EQ(0u, queue->bytesLeft.value());

    // A job put back keeps its id, and its progress is counted once.
    jobs[0]->reset();
    std::vector<unsigned long long> transferred;
    FileQueue* q = queue.get();
    // The handler runs on the worker while the test thread waits on the vector's size, so the
    // vector is written under the waiter's mutex.
    queue->bytesTransferred.changed.connect([&transferred, q, this] {
        {
            std::lock_guard<std::mutex> lock(counts.mutex());
            transferred.push_back(q->bytesTransferred.value());
        }
        counts.notify();
    });
    queue->addJob(jobs[0]);
    counts.waitFor([&] { return transferred.size() == 2; });
    EXPECT_EQ(0u, jobs[0]->getId());
    // 400 when the body reports, then 0 when the job is settled. A connection to the job's
    // progress left over from its first run would count the 400 twice.
    EXPECT_EQ((std::vector<unsigned long long>{400, 0}), transferred);
}

TEST_F(FileQueueTest, RateIsTheMeanOfOneSecondSamplesAndGivesTheTimeLeft)
{
    LogScope log("tarvik:file_queue");
    // The worker is held at a first job; the second waits in the queue and
    // its progress is reported by hand, one batch per second of the clock.
    Gate release;
    // Size 0 keeps the holder out of totalSize and so out of the time left.
    Job::ptr holder(new TestJob(record("holder", "start"), record("holder", "finish"), "holder",
                                0, [&](Job&) { release.wait(); }));
    Job::ptr job(new TestJob(record("big", "start"), record("big", "finish"), "big", 13000000));
    queue->addJob(holder);
    queue->addJob(job);
    EXPECT_FALSE(queue->eta.value());  // no rate yet
    queue->start(io);

    const unsigned long long perTick[] = {500000, 1500000, 1000000};
    // The means are 500000 / 1, then 2000000 / 2, then 3000000 / 3. The second rate is below its
    // own sample of 1500000 because the first still counts.
    const unsigned long long expectedRate[] = {500000, 1000000, 1000000};
    for (size_t i = 0; i < 3; ++i) {
        job->addProgress(perTick[i]);
        // The return value of 1 shows that one timer was due, the rate tick.
        EXPECT_EQ(1u, clock->advance(1000000));
        // The tick runs on io, not in this thread, so its log line number i + 1 tells that it has
        // come this far.
        log->waitForPrefix("transferRate     = ", i + 1);
        queue->queueLength();  // takes the queue mutex: the tick has finished
        EXPECT_EQ(expectedRate[i], queue->transferRate.value());
    }
    EXPECT_EQ(10000000u, queue->bytesLeft.value());
    ASSERT_TRUE(queue->eta.value());
    // 13000000 - 3000000 leaves 10000000 bytes, which at 1000000 per second take 10 s.
    EXPECT_EQ(10u, *queue->eta.value());

    release.open();
    waitForTransferCount(0);
}

TEST_F(FileQueueTest, CancelsAndFindsByPathAndIdIgnoringCaseAndForm)
{
    Gate release, running;
    Job::ptr active(new TestDownload(record("active", "start"), record("active", "finish"),
                                     "/sync/Caf\xC3\xA9.txt", "ID-A", [&](Job&) {
                                         running.open();
                                         release.wait();
                                     }));
    // The same name as the active job's in another form: here a capital E followed by a combining
    // accent, there one precomposed character. They match only after both case and Unicode form
    // are evened out.
    Job::ptr queuedSame(new TestDownload(record("queued", "start"), record("queued", "finish"),
                                         "/sync/CAFE\xCC\x81.TXT", "id-b"));
    Job::ptr upload(new TestUpload(record("upload", "start"), record("upload", "finish"),
                                   "/sync/up.txt"));
    Job::ptr byId(new TestDownload(record("byid", "start"), record("byid", "finish"),
                                   "/sync/other", "Id-C"));
    for (const Job::ptr& j : {active, queuedSame, upload, byId})
        queue->addJob(j);
    queue->start(io);
    // From here the worker is inside the active job's body, so the other three are certain to be
    // in the queue.
    running.wait();

    // Queued is preferred to running for the same path.
    EXPECT_EQ(queuedSame, queue->findDownload("/sync/caf\xC3\xA9.txt"));
    EXPECT_FALSE(queue->cancelUpload("/sync/Caf\xC3\xA9.txt"));  // downloads only match downloads
    EXPECT_FALSE(queue->cancelDownload("/sync/up.txt"));
    EXPECT_TRUE(queue->cancelDownload("/sync/caf\xC3\xA9.txt"));   // the queued one
    EXPECT_EQ(Job::kStateCancelled, queuedSame->getState());
    EXPECT_EQ(active, queue->findDownload("/sync/caf\xC3\xA9.txt"));
    EXPECT_TRUE(queue->cancelDownload("/SYNC/caf\xC3\xA9.txt"));   // now the running one
    EXPECT_TRUE(queue->cancelDownloadById("id-c"));
    EXPECT_TRUE(queue->cancelUpload("/sync/UP.txt"));
    EXPECT_FALSE(queue->cancelDownloadById("nothing"));
    EXPECT_EQ(0u, queue->queueLength());
    EXPECT_EQ(1u, queue->transferCount.value());  // the running job is settled by the worker
    // The three cancelled jobs have given back their sizes; what remains is the size of the
    // running one.
    EXPECT_EQ(100u, queue->totalSize.value());

    release.open();
    waitForIdle();
    // Cancelling calls the finish callback at once, so queued jobs finish without a start, and the
    // active one finishes before byid although its body is still held. It gets no second finish
    // when the body returns.
    EXPECT_EQ((std::vector<std::string>{"active:start", "queued:finish", "active:finish",
                                        "byid:finish", "upload:finish"}),
              takeEvents());
    EXPECT_EQ(0u, queue->totalSize.value());
}

TEST_F(FileQueueTest, StopDropsQueuedJobsAndWaitsForTheRunningOne)
{
    LogScope log("tarvik:file_queue");
    Gate release, running;
    queue->addJob(Job::ptr(new TestJob(record("r", "start"), record("r", "finish"), "r", 10,
                                       [&](Job&) {
                                           running.open();
                                           release.wait();
                                       })));
    for (int i = 0; i < 3; ++i) {
        std::string tag = "q" + std::to_string(i);
        queue->addJob(Job::ptr(new TestJob(record(tag, "start"), record(tag, "finish"), tag, 5)));
    }
    queue->start(io);
    running.wait();
    // Has no lock of its own; it is read only after the join, when the worker has ended.
    std::vector<unsigned long long> counts_seen;
    FileQueue* q = queue.get();
    boost::signals2::scoped_connection seen = queue->transferCount.changed.connect(
        [&counts_seen, q] { counts_seen.push_back(q->transferCount.value()); });

    // Stop blocks until the running body returns, and that body waits for the gate this thread
    // opens, so stop needs a thread of its own.
    std::thread stopper([&] { queue->stop(); });
    waitForTransferCount(1);  // the three queued ones went at once
    // Of 10 + 3 * 5 = 25 bytes, the 15 of the dropped jobs are gone.
    EXPECT_EQ(10u, queue->totalSize.value());
    release.open();
    stopper.join();  // the worker has ended: no more changes
    seen.disconnect();
    // The three drops are signalled as one change from 4 to 1, not as 3, 2, 1.
    EXPECT_EQ((std::vector<unsigned long long>{1, 0}), counts_seen);
    // Dropped jobs get no callback at all, unlike cancelled ones, which get their finish.
    EXPECT_EQ((std::vector<std::string>{"r:start", "r:finish"}), takeEvents());
    std::vector<std::string> lines = log->messages();
    ASSERT_GE(lines.size(), 3u);
    // Stop wakes the worker with a last entry in the queue. Its id is logged like a job's before
    // the worker sees that it means quit.
    EXPECT_EQ("Got job with id 4294967295.", lines[lines.size() - 3]);
    EXPECT_EQ("Got quit message.", lines[lines.size() - 2]);
    EXPECT_EQ("Fiber exited.", lines[lines.size() - 1]);

    // Stopped: jobs wait; a second stop does nothing; a restart runs them.
    queue->stop();
    queue->addJob(Job::ptr(new TestJob(record("late", "start"), record("late", "finish"), "l", 0)));
    EXPECT_EQ(1u, queue->queueLength());
    queue->start(io);
    waitForTransferCount(0);
    EXPECT_EQ("late:finish", takeEvents().back());
}

TEST_F(FileQueueTest, OnlyATransferAbortedWhileNotStoppingGoesToTheRetryHandler)
{
    std::vector<std::string> retried;
    queue->setRetryHandler([&](Job::ptr job) {
        // The handler is called from the worker, so the list is guarded.
        std::lock_guard<std::mutex> lock(counts.mutex());
        retried.push_back(job->getPath().str());
    });
    struct Case {
        const char* path;
        Body body;
        bool retry;
    } cases[] = {
        // The pool was stopped under the transfer and started again.
        {"aborted", [](Job&) { VOVERI_THROW(Voveri::OperationAbortedException()); }, true},
        {"succeeded", [](Job&) {}, false},
        {"failed", [](Job&) { VOVERI_THROW(Voveri::Exception("refused")); }, false},
        // Cancelled: its finish callback already ran for the cancel.
        {"cancelled",
         [](Job& self) {
             // The cancel settles the job's state first, so the abort that follows is neither
             // stored nor retried.
             self.cancel();
             VOVERI_THROW(Voveri::OperationAbortedException());
         },
         false},
    };
    queue->start(io);
    for (const Case& c : cases) {
        queue->addJob(Job::ptr(new TestJob(record(c.path, "start"), record(c.path, "finish"), c.path, 10, c.body)));
        // Idle between cases, so that a retry can only belong to the case just run.
        waitForIdle();
    }
    EXPECT_EQ((std::vector<std::string>{"aborted"}), retried);
    // The aborted job also gets its finish callback; the retry handler comes in addition to it.
    EXPECT_EQ((std::vector<std::string>{"aborted:start", "aborted:finish", "succeeded:start", "succeeded:finish",
                                        "failed:start", "failed:finish", "cancelled:start", "cancelled:finish"}),
              takeEvents());

    // Once the engine is stopping, an abort is the stop: nothing is retried.
    queue->prepareStop();
    // prepareStop leaves the worker running: the job still starts, aborts and is settled.
    queue->addJob(Job::ptr(new TestJob(record("stopping", "start"), record("stopping", "finish"), "stopping", 10,
                                       [](Job&) { VOVERI_THROW(Voveri::OperationAbortedException()); })));
    waitForIdle();
    EXPECT_EQ(1u, retried.size());
    EXPECT_EQ("stopping:finish", takeEvents().back());
}
