#pragma once
// A scheduler of plain worker threads that sleep on a condition variable when
// idle. With useCaller the making thread is one of the `threads` and its own
// code becomes a fiber of the pool (see scheduler.h); a pool of one thread in
// that mode gives a plain thread a scheduler for a while (Sync::TempScheduler).

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "voveri/scheduler.h"

namespace Voveri {

class WorkerPool : public Scheduler {
public:
    typedef boost::shared_ptr<WorkerPool> ptr;

    /// Starts the threads of its own at once; start() again after a stop().
    WorkerPool(size_t threads = 1, bool useCaller = true, size_t batchSize = 1);
    /// Stops the pool (see Scheduler::stop).
    ~WorkerPool() override;

protected:
    void idle() override;
    void tickle() override;
    void tickleAll() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    unsigned long long m_tickles = 0;
};

}  // namespace Voveri
