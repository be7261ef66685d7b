#pragma once
// Holds transfer jobs that failed in a way worth retrying and hands them back
// to the file queue, one per tick of a 30-second timer, oldest first. The
// timer exists exactly while jobs wait. Lock order: this queue's mutex, then
// the file queue's. A finish callback that runs because this queue cancelled
// its job runs with the mutex held and must not call back into it.

#include <deque>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/file_queue/file_queue.h"

namespace Sync {

class RetryQueue : public boost::enable_shared_from_this<RetryQueue>, boost::noncopyable {
public:
    typedef boost::shared_ptr<RetryQueue> ptr;

    static const unsigned long long kRetryPeriod = 30000000ull;

    /// Also becomes the file queue's retry handler, for transfers that a
    /// restart of the connection pool aborted. `period`: microseconds
    /// between two hand-backs.
    static ptr create(boost::shared_ptr<Voveri::IOManager> ioManager,
                      boost::shared_ptr<FileQueue> fileQueue,
                      unsigned long long period = kRetryPeriod);
    ~RetryQueue();

    void schedule(boost::shared_ptr<Job> job);
    bool cancelDownload(const fs::Path& path);
    bool cancelDownloadById(const std::string& id);
    bool cancelUpload(const fs::Path& path);
    boost::shared_ptr<Job> findDownload(const fs::Path& path);

    size_t size();

private:
    RetryQueue(boost::shared_ptr<Voveri::IOManager> ioManager,
               boost::shared_ptr<FileQueue> fileQueue, unsigned long long period);
    static void scheduleAborted(const boost::weak_ptr<RetryQueue>& queue, boost::shared_ptr<Job> job);

    bool cancelJob(const JobPredicate& predicate);  // mutex held
    void dropTimerWhenIdle();                       // mutex held
    void onTimer();

    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    boost::shared_ptr<FileQueue> m_fileQueue;
    std::deque<boost::shared_ptr<Job> > m_queue;
    Voveri::FiberMutex m_mutex;
    Voveri::Timer::ptr m_timer;
    unsigned long long m_period;
};

} // namespace Sync
