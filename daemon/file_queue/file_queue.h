#pragma once
// Runs the engine's file transfers one at a time, in the order they were
// added, on a worker thread of its own, and keeps observable figures: how
// many transfers are outstanding, how many bytes they hold and have moved,
// the rate and the time left.
//
// The queue mutex is held while the figures change, so their receivers run
// with it held and must not call back into the queue. A job cancelled through
// the queue has its finish callback run with the mutex held, on the
// cancelling fiber. Lock order: start/stop mutex, then queue mutex.

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/core/property.h"
#include "daemon/file_queue/job.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/timer.h"
#include "voveri/workerpool.h"

namespace Sync {

typedef boost::function<bool(boost::shared_ptr<Job>)> JobPredicate;

/// A download job whose path equals `path` (case and Unicode form ignored).
bool isDownloadJobForPath(boost::shared_ptr<Job> job, const fs::Path& path);
/// A download job whose server file has the id `id`, ignoring letter case.
bool isDownloadJobForId(boost::shared_ptr<Job> job, const std::string& id);
/// An upload job whose path equals `path`.
bool isUploadJobForPath(boost::shared_ptr<Job> job, const fs::Path& path);

class FileQueue : boost::noncopyable {
public:
    explicit FileQueue(Connection::HttpConnectionPoolPtr pool);
    virtual ~FileQueue();

    virtual void start(boost::shared_ptr<Voveri::IOManager> ioManager);
    /// Drops the queued jobs without callbacks, lets a running one finish,
    /// and returns once the worker has ended. Callable from a plain thread.
    virtual void stop();
    virtual void addJob(boost::shared_ptr<Job> job);

    /// Where a transfer goes that ended aborted while the queue was not
    /// stopping: the connection pool was restarted under it (the ping loop
    /// does that after a failed ping), so it is retried rather than dropped.
    /// The handler runs on the worker after the job's finish callback.
    void setRetryHandler(const boost::function<void(boost::shared_ptr<Job>)>& handler);
    /// Says that the engine is stopping: transfers aborted from now on are
    /// not retried. Call it before the connection pool is stopped for good;
    /// stop() implies it.
    void prepareStop();

    bool cancelDownload(const fs::Path& path);
    bool cancelDownloadById(const std::string& id);
    bool cancelUpload(const fs::Path& path);
    /// A queued download for the path, else a running one, else null.
    boost::shared_ptr<Job> findDownload(const fs::Path& path);

    /// Jobs waiting (not counting the running one).
    size_t queueLength();

    /// Blocks the calling fiber while more than `limit` jobs wait and the
    /// worker runs, so that a producer of many jobs does not hold them all
    /// at once (each keeps its file's state until it runs). Once it had to
    /// wait, a large limit lets it go on only when a batch of jobs has been
    /// taken, so that it is not woken for every job. Returns at once while
    /// the queue is stopped or stopping.
    void waitForRoom(size_t limit);

    Property<unsigned long long> transferCount;
    Property<unsigned long long> totalSize;
    Property<unsigned long long> bytesTransferred;
    Property<unsigned long long> bytesLeft;
    Property<unsigned long long> transferRate;
    Property<boost::optional<unsigned int> > eta;

    /// The one-second rate tick; public so that it can be driven directly.
    void updateTransferRate();

private:
    void run();
    bool abortedByRestart(const boost::shared_ptr<Job>& job) const;
    void onJobProgress(Job& job, unsigned long long bytes);
    void updateBytesLeft();
    void updateEta();
    void logStats();
    void noteDownload(const boost::shared_ptr<Job>& job, bool added);
    bool mayHaveDownload(const fs::Path& path) const;

    bool cancelJob(const JobPredicate& predicate);
    bool cancelQueuedJob(const JobPredicate& predicate);
    bool cancelRunningJob(const JobPredicate& predicate);
    boost::shared_ptr<Job> findJob(const JobPredicate& predicate);
    boost::shared_ptr<Job> findQueuedJob(const JobPredicate& predicate);
    boost::shared_ptr<Job> findRunningJob(const JobPredicate& predicate);

    unsigned long long now() const;
    void add(Property<unsigned long long>& p, unsigned long long delta);
    void subtract(Property<unsigned long long>& p, unsigned long long delta);

    // What the rate timer's callback holds: a tick already handed to the I/O
    // manager when the timer is cancelled may still run, later or right then,
    // so it reaches the queue only through this, and stop() clears the
    // pointer under the mutex (waiting out a tick that runs).
    struct RateTick {
        Voveri::FiberMutex mutex;
        FileQueue* queue;
        explicit RateTick(FileQueue* q) : queue(q) {}
    };
    static void onRateTick(const boost::shared_ptr<RateTick>& tick);
    void endRateTicks();

    Connection::HttpConnectionPoolPtr m_pool;
    Voveri::Timer::ptr m_rateTimer;
    boost::shared_ptr<RateTick> m_rateTick;
    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    std::atomic<bool> m_running;
    std::atomic<bool> m_stopping;
    boost::function<void(boost::shared_ptr<Job>)> m_retryHandler;  // under the queue mutex
    Voveri::FiberMutex m_startStopMutex;
    Voveri::WorkerPool m_workerPool;
    std::deque<boost::shared_ptr<Job> > m_queue;
    std::set<boost::shared_ptr<Job> > m_runningJobs;
    // Download jobs queued or running, by the identity form of their path:
    // a search for a path without one needs no walk of the whole queue.
    std::unordered_map<std::string, unsigned> m_downloadPaths;
    size_t m_downloads = 0;
    Voveri::FiberMutex m_queueMutex;
    Voveri::FiberCondition m_jobAvailable;
    Voveri::FiberCondition m_roomAvailable;  // a job was taken, or the queue stops
    size_t m_roomWaiters = 0;
    // The worker wakes the room waiters once no more jobs than this wait
    // (the highest level at which one of them goes on).
    size_t m_roomWakeAt = 0;
    unsigned m_jobsSinceTrim = 0;  // used by the worker only
    std::atomic<uint32_t> m_nextId;
    Voveri::FiberEvent m_exitEvent;
    unsigned long long m_lastTick;
    unsigned long long m_tickBytes;
    std::vector<unsigned long long> m_rateSamples;
    unsigned long long m_tickCount;
};

} // namespace Sync
