/*
 * Wakeups are counted under a mutex, so a tickle sent while no worker sleeps still ends a later
 * idle() at once.
 */
#include "voveri/workerpool.h"

namespace Voveri {

WorkerPool::WorkerPool(size_t threads, bool useCaller, size_t batchSize)
    : Scheduler(threads, useCaller, batchSize)
{
    start();
}

// Stopping must happen here: the base destructor could no longer reach these overrides.
WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::idle()
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cond.wait(lk, [this] { return m_tickles > 0; });
    --m_tickles;
}

void WorkerPool::tickle()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_tickles;
    }
    m_cond.notify_one();
}

void WorkerPool::tickleAll()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // With four threads, this lets four idle() calls return.
        m_tickles += threadCount();
    }
    m_cond.notify_all();
}

}  // namespace Voveri
