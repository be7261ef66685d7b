/*
 * Takes one transfer from pending through running to finished or cancelled. run() calls the start
 * callback, does the work in runImpl() without holding the job mutex and keeps an exception as the
 * job's error, while cancel() may step in from another fiber. Whichever of the two ends the job
 * first calls the finish callback, so a run reports its end once.
 */
#include "daemon/file_queue/job.h"

#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr jobLog()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("tarvik:job");
    return log;
}

} // namespace

Job::Job(const Callback& onStart, const Callback& onFinish, const fs::Path& path)
    : m_id(kNoId),
      m_state(kStatePending),
      m_onStart(onStart),
      m_onFinish(onFinish),
      m_path(path.toString()),
      m_size(0),
      m_transferred(0)
{
}

Job::Job(uint32_t id) : m_id(id), m_state(kStatePending), m_size(0), m_transferred(0) {}

Job::~Job() {}

void Job::runImpl(Connection::HttpConnectionPoolPtr) {}

Job::State Job::getState() const
{
    return m_state.load();
}

boost::exception_ptr Job::getError() const
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_mutex);
    return m_error;
}

void Job::run(Connection::HttpConnectionPoolPtr pool)
{
    ptr self = shared_from_this();  // before any callback: an unowned job fails here
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_mutex);
        if (m_state == kStateCancelled)
            return;
        m_state = kStateRunning;
        m_transferred = 0;
        m_error = boost::exception_ptr();
        // The queue cancels jobs with its own mutex held and then waits for this one, so a start
        // callback that called into the queue could deadlock.
        m_onStart(self);
    }
    boost::exception_ptr error;
    try {
        runImpl(pool);
    } catch (const std::exception&) {
        error = boost::current_exception();
    }
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_mutex);
        if (error)
            m_error = error;  // kept also when cancelled meanwhile, for the record
        if (m_state != kStateRunning)
            return;
        m_state = kStateFinished;
    }
    m_onFinish(self);
}

void Job::cancel()
{
    ptr self = shared_from_this();
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_mutex);
        if (m_state == kStateCancelled || m_state == kStateFinished)
            return;
        m_state = kStateCancelled;
        m_error = boost::exception_ptr();
    }
    m_onFinish(self);
}

void Job::reset()
{
    Voveri::RecursiveFiberMutex::ScopedLock lock(m_mutex);
    // The transferred count stays until the next run() clears it, so the queue's worker can still
    // subtract it after a retry handler has reset the job.
    m_state = kStatePending;
}

void Job::addProgress(uint64_t bytes)
{
    uint64_t transferred = (m_transferred += bytes);
    // A job of size 0 shows 100 %: it has nothing left to move.
    uint64_t percentage = m_size ? transferred * 100 / m_size : 100;
    VOVERI_LOG_DEBUG(jobLog()) << "Job " << m_id.load() << ": " << transferred << "/" << m_size
                               << " transferred (" << percentage << "%).";
    // Listeners get the newly moved bytes, not the sum.
    Progress(*this, bytes);
}

} // namespace Sync
