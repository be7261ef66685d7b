/*
 * Parks failed transfers and feeds them back to the file queue one at a time. Jobs arrive through
 * schedule, called directly or through the handler that create installs; onTimer takes them from
 * the front, and the cancel methods take them out wherever they stand. One mutex guards the deque
 * and the timer handle, which change together: the first job in registers the timer, and the tick
 * or cancel that removes the last one drops it.
 */
#include "daemon/file_queue/retry_queue.h"

#include <boost/bind/bind.hpp>

#include "daemon/core/temp_scheduler.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:retry_queue");

typedef Voveri::FiberMutex::ScopedLock Lock;

} // namespace

RetryQueue::ptr RetryQueue::create(boost::shared_ptr<Voveri::IOManager> ioManager,
                                   boost::shared_ptr<FileQueue> fileQueue, unsigned long long period)
{
    ptr queue(new RetryQueue(ioManager, fileQueue, period));
    if (fileQueue) {
        // This queue holds the file queue by shared pointer, so a strong pointer in the handler
        // would let the two keep each other alive.
        boost::weak_ptr<RetryQueue> weak(queue);
        fileQueue->setRetryHandler(boost::bind(&RetryQueue::scheduleAborted, weak, boost::placeholders::_1));
    }
    return queue;
}

RetryQueue::RetryQueue(boost::shared_ptr<Voveri::IOManager> ioManager,
                       boost::shared_ptr<FileQueue> fileQueue, unsigned long long period)
    : m_ioManager(ioManager), m_fileQueue(fileQueue), m_period(period ? period : kRetryPeriod)
{
}

void RetryQueue::scheduleAborted(const boost::weak_ptr<RetryQueue>& queue, boost::shared_ptr<Job> job)
{
    // The strong pointer lasts for the whole call, so the queue cannot be destroyed halfway
    // through schedule.
    if (ptr self = queue.lock())
        self->schedule(job);
    else
        VOVERI_LOG_VERBOSE(g_log) << "No retry queue any more; the transfer of " << job->getPath() << " is dropped.";
}

RetryQueue::~RetryQueue()
{
    try {
        TempScheduler tempScheduler;
        Lock lock(m_mutex);
        m_queue.clear();  // dropped: no cancel, no callback
        if (m_timer) {
            m_timer->cancel();
            m_timer.reset();
        }
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Destroying the retry queue failed: " << e.what();
    }
}

void RetryQueue::schedule(boost::shared_ptr<Job> job)
{
    Lock lock(m_mutex);
    VOVERI_LOG_VERBOSE(g_log) << "Scheduling retry for " << job->getPath() << ".";
    job->reset();
    // Tested before the push, so only the step from no job to one registers a timer. Three jobs
    // scheduled together at the default period go back after about 30, 60 and 90 seconds.
    if (m_queue.empty()) {
        boost::weak_ptr<RetryQueue> self(shared_from_this());
        m_timer = m_ioManager->registerConditionTimer(
            m_period, boost::bind(&RetryQueue::onTimer, this), self, true);
    }
    m_queue.push_back(job);
}

void RetryQueue::onTimer()
{
    try {
        Lock lock(m_mutex);
        if (!m_queue.empty()) {
            Job::ptr job = m_queue.front();
            m_queue.pop_front();
            m_fileQueue->addJob(job);
            VOVERI_LOG_INFO(g_log) << "Retrying transfer of " << job->getPath() << ".";
        }
        // Done in the tick that hands back the last job, so no idle tick follows.
        dropTimerWhenIdle();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Retry tick failed: " << e.what();
    }
}

void RetryQueue::dropTimerWhenIdle()
{
    if (m_timer && m_queue.empty()) {
        m_timer->cancel();
        m_timer.reset();
    }
}

bool RetryQueue::cancelDownload(const fs::Path& path)
{
    Lock lock(m_mutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling retry for " << path << ".";
    return cancelJob(boost::bind(&isDownloadJobForPath, boost::placeholders::_1, path));
}

bool RetryQueue::cancelDownloadById(const std::string& id)
{
    Lock lock(m_mutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling retry for {" << id << "}.";
    return cancelJob(boost::bind(&isDownloadJobForId, boost::placeholders::_1, id));
}

bool RetryQueue::cancelUpload(const fs::Path& path)
{
    Lock lock(m_mutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling retry for " << path << ".";
    return cancelJob(boost::bind(&isUploadJobForPath, boost::placeholders::_1, path));
}

// Takes out the oldest match only; a second job for the same path stays queued. False means that
// nothing matched, for instance because the job has already gone back to the file queue.
bool RetryQueue::cancelJob(const JobPredicate& predicate)
{
    bool found = false;
    for (std::deque<Job::ptr>::iterator it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (predicate(*it)) {
            // A reference of its own: erase destroys the deque's pointer, and the job is still
            // needed for the log and for cancel.
            Job::ptr job = *it;
            m_queue.erase(it);
            VOVERI_LOG_VERBOSE(g_log) << "Retry of " << job->getPath() << " cancelled.";
            job->cancel();
            found = true;
            break;
        }
    }
    dropTimerWhenIdle();
    return found;
}

boost::shared_ptr<Job> RetryQueue::findDownload(const fs::Path& path)
{
    Lock lock(m_mutex);
    VOVERI_LOG_DEBUG(g_log) << "Finding retry for " << path << ".";
    for (const Job::ptr& job : m_queue)
        if (isDownloadJobForPath(job, path))
            return job;
    return Job::ptr();
}

size_t RetryQueue::size()
{
    Lock lock(m_mutex);
    return m_queue.size();
}

} // namespace Sync
