/*
 * Runs single jobs directly on the test thread, without a queue, and checks their states,
 * callbacks, stored errors and progress. The body given to a TestJob plays the transfer: run()
 * calls the start callback, the body and the finish callback in turn, and keeps an exception from
 * the body in the job instead of passing it on. Callbacks write down what the job shows at that
 * moment, so the logs also prove when a state or error was set.
 */
#include "daemon/file_queue/job.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/temp_scheduler.h"
#include "daemon/http/exceptions.h"
#include "tests/file_queue/test_support.h"
#include "voveri/exception.h"

using namespace Sync;
using namespace testsupport;

namespace {

// The callbacks hold a pointer to this object, so it is declared before the job that uses them.
// Start entries carry the bytes transferred, finish entries the state number: 3 for cancelled, 4
// for finished.
struct Calls {
    std::vector<std::string> log;  // "start" / "finish:<state>:<error?>"
    Job::Callback start()
    {
        return [this](Job::ptr job) {
            log.push_back("start:" + std::to_string(job->getTransferred()) +
                          (job->getError() ? ":error" : ":clean"));
        };
    }
    Job::Callback finish()
    {
        return [this](Job::ptr job) {
            log.push_back("finish:" + std::to_string(job->getState()) +
                          (job->getError() ? ":error" : ":clean"));
        };
    }
};

} // namespace

TEST(Job, StateMachine)
{
    TempScheduler scheduler;
    struct Case {
        const char* name;
        bool cancelBeforeRun;
        bool cancelInBody;
        bool throwInBody;
        std::vector<std::string> expected;
        Job::State endState;
    } cases[] = {
        {"pending cancel", true, false, false, {"finish:3:clean"}, Job::kStateCancelled},
        {"running cancel", false, true, false, {"start:0:clean", "finish:3:clean"},
         Job::kStateCancelled},
        {"running cancel, body throws", false, true, true, {"start:0:clean", "finish:3:clean"},
         Job::kStateCancelled},
        {"body throws", false, false, true, {"start:0:clean", "finish:4:error"},
         Job::kStateFinished},
        {"body returns", false, false, false, {"start:0:clean", "finish:4:clean"},
         Job::kStateFinished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        Job::ptr job(new TestJob(calls.start(), calls.finish(), "a", 10, [&](Job& self) {
            if (c.cancelInBody)
                self.cancel();  // as another fiber would, while the body runs
            if (c.throwInBody)
                throw std::runtime_error("body failed");
        }));
        if (c.cancelBeforeRun)
            job->cancel();
        // Returns normally even when the body throws, so a failure has to be looked up with
        // getError.
        job->run(Connection::HttpConnectionPoolPtr());
        job->cancel();  // a second cancel, or one after the end, does nothing
        EXPECT_EQ(c.expected, calls.log);
        EXPECT_EQ(c.endState, job->getState());
    }
}

TEST(Job, StoredErrorKeepsItsTypeAndResetRunsAfresh)
{
    TempScheduler scheduler;
    Calls calls;
    int runs = 0;
    Job::ptr job(new TestJob(calls.start(), calls.finish(), "a", 1000, [&](Job& self) {
        self.addProgress(300);
        // Only the first run fails, so the second shows whether anything of the failure is left.
        if (++runs == 1)
            VOVERI_THROW(FileModifiedException());
    }));
    job->run(Connection::HttpConnectionPoolPtr());
    ASSERT_TRUE(job->getError());
    // Rethrowing shows that the stored pointer still has the exact class, not just a general
    // exception.
    EXPECT_THROW(boost::rethrow_exception(job->getError()), FileModifiedException);
    EXPECT_EQ(300u, job->getTransferred());

    job->reset();
    EXPECT_EQ(Job::kStatePending, job->getState());
    job->run(Connection::HttpConnectionPoolPtr());
    // The second start saw transferred and error cleared.
    EXPECT_EQ((std::vector<std::string>{"start:0:clean", "finish:4:error", "start:0:clean",
                                        "finish:4:clean"}),
              calls.log);
    EXPECT_FALSE(job->getError());
}

TEST(Job, ProgressIsCountedSignalledAndLogged)
{
    TempScheduler scheduler;
    LogScope log("tarvik:job");
    // Never run here: progress is counted on a pending job too, and both callbacks may be empty.
    Job::ptr job(new TestJob(Job::Callback(), Job::Callback(), "a", 1000));
    job->setId(7);
    std::vector<unsigned long long> reports;
    job->Progress.connect([&](Job&, unsigned long long n) { reports.push_back(n); });
    job->addProgress(100);
    job->addProgress(150);
    // The signal carries the amount added, not the running total, so a listener has to sum it up.
    EXPECT_EQ((std::vector<unsigned long long>{100, 150}), reports);
    EXPECT_EQ(250u, job->getTransferred());
    EXPECT_EQ((std::vector<std::string>{"Job 7: 100/1000 transferred (10%).",
                                        "Job 7: 250/1000 transferred (25%)."}),
              log->messages());
}

TEST(Job, UnownedJobFailsBeforeAnyCallback)
{
    TempScheduler scheduler;
    Calls calls;
    // Lives on the stack with no shared pointer to it. Run and cancel need one to hand to the
    // callbacks, so both throw before calling any.
    TestJob job(calls.start(), calls.finish(), "a", 1);
    EXPECT_THROW(job.run(Connection::HttpConnectionPoolPtr()), boost::bad_weak_ptr);
    EXPECT_THROW(job.cancel(), boost::bad_weak_ptr);
    EXPECT_TRUE(calls.log.empty());
}
