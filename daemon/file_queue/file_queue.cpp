/*
 * Hands transfer jobs to a single worker fiber and keeps the progress figures in step with them.
 * addJob() appends a job and signals; run() takes it from the front, runs it, offers an aborted
 * one to the retry handler and then takes its share out of the figures. Progress reports raise
 * bytesTransferred and the bytes of the current tick, which the timer turns into a rate; bytesLeft
 * and eta follow through the properties' change signals. Searches and cancels look through the
 * waiting jobs first, then the running ones. Jobs run only after start(), and stop() ends the
 * worker with a special quit job.
 */
#include "daemon/file_queue/file_queue.h"

#include <algorithm>
#include <malloc.h>

#include <locale>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/upload_job.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/rest/file.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:file_queue");

const unsigned long long kTickMicroseconds = 1000000;
// With one tick a second, the published rate is a mean over about the last ten seconds.
const size_t kRateSamples = 10;
const unsigned kJobsPerTrim = 1024;

typedef Voveri::FiberMutex::ScopedLock Lock;

} // namespace

bool isDownloadJobForPath(boost::shared_ptr<Job> job, const fs::Path& path)
{
    // The cast gives null for the plain Job that stop() queues as its quit message, so no search
    // or cancel by path can pick that one.
    return boost::dynamic_pointer_cast<DownloadJob>(job) && job->getPath() == path;
}

bool isDownloadJobForId(boost::shared_ptr<Job> job, const std::string& id)
{
    boost::shared_ptr<DownloadJob> download = boost::dynamic_pointer_cast<DownloadJob>(job);
    return download && download->getFile() &&
           boost::algorithm::iequals(download->getFile()->getId(), id, std::locale());
}

bool isUploadJobForPath(boost::shared_ptr<Job> job, const fs::Path& path)
{
    return boost::dynamic_pointer_cast<UploadJob>(job) && job->getPath() == path;
}

// Both conditions are tied to m_queueMutex, which the class declares ahead of them so that it
// exists when they are built; keep that order of members.
FileQueue::FileQueue(Connection::HttpConnectionPoolPtr pool)
    : m_pool(pool),
      m_running(false),
      m_stopping(false),
      m_workerPool(1, false, 1),
      m_jobAvailable(m_queueMutex),
      m_roomAvailable(m_queueMutex),
      m_nextId(0),
      m_exitEvent(true),
      m_lastTick(0),
      m_tickBytes(0),
      m_tickCount(0)
{
    // The pool starts its thread when made; it runs only while we run.
    m_workerPool.stop();
    totalSize.changed.connect(boost::bind(&FileQueue::updateBytesLeft, this));
    bytesTransferred.changed.connect(boost::bind(&FileQueue::updateBytesLeft, this));
    bytesLeft.changed.connect(boost::bind(&FileQueue::updateEta, this));
    transferRate.changed.connect(boost::bind(&FileQueue::updateEta, this));
}

FileQueue::~FileQueue()
{
    // An exception leaving a destructor would end the process, so a failure of stop() is only
    // logged.
    try {
        stop();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the file queue failed: " << e.what();
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the file queue failed";
    }
}

unsigned long long FileQueue::now() const
{
    // Rate samples are differences of this value, so start() stores the I/O manager before it
    // takes m_lastTick; otherwise the first interval could mix two clocks.
    return m_ioManager ? m_ioManager->clockNow() : GetMonotonicMicroseconds();
}

void FileQueue::add(Property<unsigned long long>& p, unsigned long long delta)
{
    p.assign(p.value() + delta);
}

void FileQueue::subtract(Property<unsigned long long>& p, unsigned long long delta)
{
    p.assign(p.value() - delta);
}

void FileQueue::start(boost::shared_ptr<Voveri::IOManager> ioManager)
{
    Lock startStop(m_startStopMutex);
    if (m_running)
        return;
    m_ioManager = ioManager;
    m_stopping = false;
    {
        Lock lock(m_queueMutex);
        // The first sample is measured from here, so idle time before the start does not thin it
        // out.
        m_lastTick = now();
    }
    m_rateTick.reset(new RateTick(this));
    m_rateTimer = ioManager->registerTimer(
        kTickMicroseconds, boost::bind(&FileQueue::onRateTick, m_rateTick), true);
    m_workerPool.schedule(boost::bind(&FileQueue::run, this));
    m_workerPool.start();
    m_running = true;
}

void FileQueue::stop()
{
    TempScheduler tempScheduler;
    // Set before waiting for the mutex, so that a job aborted in the meantime is not handed to the
    // retry handler.
    m_stopping = true;
    Lock startStop(m_startStopMutex);
    if (!m_running)
        return;
    // Must come before the queue mutex is taken. A running tick holds the tick mutex and then
    // wants the queue mutex; waiting here for the tick with the queue mutex held would deadlock.
    endRateTicks();
    {
        Lock lock(m_queueMutex);
        // Only waiting jobs leave the figures here; the running one is subtracted by the worker
        // when it ends. With 100 bytes running and jobs of 200 and 300 waiting, totalSize falls by
        // 500 and transferCount by 2.
        unsigned long long sum = 0;
        for (const Job::ptr& job : m_queue)
            sum += job->getSize();
        if (sum != 0)
            subtract(totalSize, sum);
        if (!m_queue.empty())
            subtract(transferCount, m_queue.size());
        m_queue.clear();  // dropped: no cancel, no callback
        m_downloadPaths.clear();
        m_downloads = 0;
        // Clearing the index also dropped a running download. It is entered again so that the
        // worker's later noteDownload(job, false) finds its entry.
        for (const Job::ptr& job : m_runningJobs)
            noteDownload(job, true);
        // A job with kNoId makes run() leave its loop. It goes in after the clear, which would
        // drop it too, and is not added to transferCount because run() breaks out before
        // subtracting.
        m_queue.push_back(Job::ptr(new Job(Job::kNoId)));
        m_roomAvailable.broadcast();
    }
    m_jobAvailable.signal();
    // run() sets this event on its way out, so the wait lasts as long as the job that is still
    // running.
    m_exitEvent.wait();
    m_workerPool.stop();
    m_running = false;
}

void FileQueue::onRateTick(const boost::shared_ptr<RateTick>& tick)
{
    // Held through the whole update, so that endRateTicks() waits for it. A tick that comes later
    // finds a null pointer and leaves the queue alone, which may be gone by then.
    Lock lock(tick->mutex);
    if (tick->queue)
        tick->queue->updateTransferRate();
}

void FileQueue::endRateTicks()
{
    if (m_rateTimer) {
        m_rateTimer->cancel();
        m_rateTimer.reset();
    }
    if (m_rateTick) {
        // Cancelling does not recall a tick already scheduled as a fiber.
        Lock lock(m_rateTick->mutex);
        m_rateTick->queue = nullptr;
    }
    m_rateTick.reset();
}

void FileQueue::setRetryHandler(const boost::function<void(boost::shared_ptr<Job>)>& handler)
{
    Lock lock(m_queueMutex);
    m_retryHandler = handler;
}

void FileQueue::prepareStop()
{
    m_stopping = true;
}

bool FileQueue::abortedByRestart(const boost::shared_ptr<Job>& job) const
{
    // A cancelled job is in the cancelled state, not the finished one, so it is not retried even
    // if its transfer ended with an abort.
    if (m_stopping.load() || job->getState() != Job::kStateFinished)
        return false;
    boost::exception_ptr error = job->getError();
    if (!error)
        return false;
    try {
        boost::rethrow_exception(error);
    } catch (const Voveri::OperationAbortedException&) {
        return true;
    } catch (...) {
    }
    return false;
}

void FileQueue::addJob(boost::shared_ptr<Job> job)
{
    // Done on the first add only. A job queued again keeps its id and its one Progress connection;
    // a second connection would count its bytes twice.
    if (job->getId() == Job::kNoId) {
        job->setId(m_nextId.fetch_add(1));
        job->Progress.connect(
            boost::bind(&FileQueue::onJobProgress, this, boost::placeholders::_1,
                        boost::placeholders::_2));
    }
    {
        Lock lock(m_queueMutex);
        m_queue.push_back(job);
        noteDownload(job, true);
        add(transferCount, 1);
        if (job->getSize() != 0)
            add(totalSize, job->getSize());
        logStats();
    }
    m_jobAvailable.signal();
}

void FileQueue::run()
{
    try {
        VOVERI_LOG_DEBUG(g_log) << "Fiber running.";
        for (;;) {
            Job::ptr job;
            {
                Lock lock(m_queueMutex);
                while (m_queue.empty())
                    m_jobAvailable.wait();
                job = m_queue.front();
                m_queue.pop_front();
                // Entered under the same lock as the pop, so that a search or cancel from another
                // fiber finds the job in one of the two places.
                m_runningJobs.insert(job);
                if (m_roomWaiters && m_queue.size() <= m_roomWakeAt) {
                    m_roomWakeAt = 0;  // raised again by those that wait on
                    m_roomAvailable.broadcast();
                }
            }
            VOVERI_LOG_DEBUG(g_log) << "Got job with id " << job->getId() << ".";
            if (job->getId() == Job::kNoId) {
                VOVERI_LOG_DEBUG(g_log) << "Got quit message.";
                Lock lock(m_queueMutex);
                m_runningJobs.erase(job);
                break;
            }
            VOVERI_LOG_DEBUG(g_log) << "Running job.";
            // The queue mutex is free here: onJobProgress() takes it for each report, and a cancel
            // needs it to reach this job. A job cancelled between the pop and this call returns at
            // once and is settled below like the others.
            job->run(m_pool);
            if (abortedByRestart(job)) {
                boost::function<void(boost::shared_ptr<Job>)> retry;
                {
                    Lock lock(m_queueMutex);
                    // Copied so that the handler runs without the mutex and can call addJob(),
                    // which takes it.
                    retry = m_retryHandler;
                }
                if (retry) {
                    // Handed on while still listed as running, so that a
                    // search for the file's transfer finds it all along.
                    VOVERI_LOG_INFO(g_log) << "Transfer of " << job->getPath()
                                           << " was aborted by a connection restart; it is retried.";
                    try {
                        retry(job);
                    } catch (const std::exception& e) {
                        VOVERI_LOG_ERROR(g_log) << "Retrying " << job->getPath() << " failed: " << Voveri::describe(e);
                    }
                }
            }
            Lock lock(m_queueMutex);
            // Failed and cancelled jobs come through here too, as cancelRunningJob() leaves the
            // figures alone. A job of 500 bytes that failed after 200 takes 500 off totalSize and
            // 200 off bytesTransferred.
            subtract(transferCount, 1);
            if (job->getSize() != 0)
                subtract(totalSize, job->getSize());
            if (job->getTransferred() != 0)
                subtract(bytesTransferred, job->getTransferred());
            logStats();
            if (m_runningJobs.erase(job))
                noteDownload(job, false);
            // Many small transfers leave the heap full of small holes: the
            // memory they held goes back to the system now and then.
            if (++m_jobsSinceTrim >= kJobsPerTrim) {
                m_jobsSinceTrim = 0;
                ::malloc_trim(0);
            }
        }
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "File queue worker failed: " << Voveri::describe(e);
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "File queue worker failed with an unknown exception";
    }
    VOVERI_LOG_DEBUG(g_log) << "Fiber exited.";
    // Stands after the catch blocks, so that a worker ended by an exception does not leave stop()
    // waiting.
    m_exitEvent.set();
}

void FileQueue::onJobProgress(Job&, unsigned long long bytes)
{
    Lock lock(m_queueMutex);
    // Counts the bytes since the last tick. Unlike bytesTransferred it is not lowered when a job
    // ends, so the rate does not drop with it.
    m_tickBytes += bytes;
    if (bytes != 0)
        add(bytesTransferred, bytes);
}

void FileQueue::updateBytesLeft()
{
    bytesLeft.set(totalSize.value() - bytesTransferred.value());
}

void FileQueue::updateEta()
{
    unsigned long long rate = transferRate.value();
    if (rate == 0) {
        eta.reset();
        return;
    }
    // Whole seconds, rounded down: 10000 bytes at 3000 a second give 3.
    eta.set(static_cast<unsigned int>(bytesLeft.value() / rate));
}

void FileQueue::updateTransferRate()
{
    try {
        Lock lock(m_queueMutex);
        if (m_rateSamples.empty())
            m_rateSamples.assign(kRateSamples, 0);
        unsigned long long t = now();
        unsigned long long elapsed = t - m_lastTick;
        if (elapsed == 0)
            return;  // no time passed: no sample (and no division by zero)
        m_lastTick = t;
        unsigned long long bytes = m_tickBytes;
        m_tickBytes = 0;
        // Scales the bytes to a full second, since a tick can come late: 500000 bytes in 2000000
        // microseconds give a factor of 0.5 and 250000 bytes per second.
        double intervalCount = 1000000.0 / static_cast<double>(elapsed);
        unsigned long long bytesPerSec =
            static_cast<unsigned long long>(static_cast<double>(bytes) * intervalCount);
        // The samples form a ring: the eleventh tick overwrites the first.
        m_rateSamples[m_tickCount % kRateSamples] = bytesPerSec;
        ++m_tickCount;
        VOVERI_LOG_DEBUG(g_log) << "intervalCount    = " << intervalCount;
        VOVERI_LOG_DEBUG(g_log) << "bytesTransferred = " << bytes;
        VOVERI_LOG_DEBUG(g_log) << "bytesPerSec      = " << bytesPerSec;
        // Until the ring is full, only the filled slots are averaged: 250000 and then 750000 give
        // 500000 after the second tick, not 100000.
        size_t n = m_tickCount < kRateSamples ? m_tickCount : kRateSamples;
        unsigned long long sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += m_rateSamples[i];
        unsigned long long rate = sum / n;
        VOVERI_LOG_DEBUG(g_log) << "transferRate     = " << rate;
        transferRate.set(rate);
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Rate update failed: " << Voveri::describe(e);
    }
}

void FileQueue::waitForRoom(size_t limit)
{
    const size_t kRoomBatch = 64;
    Lock lock(m_queueMutex);
    if (m_queue.size() <= limit)
        return;
    // A limit of 1000 resumes at 936 waiting jobs. Below 128 a batch would be too large a part of
    // the limit, so 100 resumes at 100.
    const size_t resumeAt = limit >= 2 * kRoomBatch ? limit - kRoomBatch : limit;
    while (m_queue.size() > resumeAt && !m_stopping.load() && m_running) {
        ++m_roomWaiters;
        // Producers may wait with different limits, and the highest level decides the wake. With
        // 936 and 136 the worker broadcasts at 936; the first goes on, while the second still sees
        // too many jobs, waits again and sets the level to 136.
        m_roomWakeAt = std::max(m_roomWakeAt, resumeAt);
        m_roomAvailable.wait();
        --m_roomWaiters;
    }
}

size_t FileQueue::queueLength()
{
    Lock lock(m_queueMutex);
    return m_queue.size();
}

void FileQueue::noteDownload(const boost::shared_ptr<Job>& job, bool added)
{
    if (!boost::dynamic_pointer_cast<DownloadJob>(job))
        return;
    const std::string& key = job->getPath().foldedForm();
    if (added) {
        // A count rather than a flag, because a retried download can be queued again while still
        // listed as running. Its path then stands at 2 and falls back to 1 when the worker drops
        // the running entry, so searches still find it.
        ++m_downloadPaths[key];
        ++m_downloads;
        return;
    }
    std::unordered_map<std::string, unsigned>::iterator it = m_downloadPaths.find(key);
    if (it != m_downloadPaths.end() && --it->second == 0)
        m_downloadPaths.erase(it);
    if (m_downloads)
        --m_downloads;
}

bool FileQueue::mayHaveDownload(const fs::Path& path) const
{
    return m_downloadPaths.count(path.foldedForm()) != 0;
}

bool FileQueue::cancelDownload(const fs::Path& path)
{
    Lock lock(m_queueMutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling job for " << path << ".";
    if (!mayHaveDownload(path))
        return false;
    return cancelJob(boost::bind(&isDownloadJobForPath, boost::placeholders::_1, path));
}

bool FileQueue::cancelDownloadById(const std::string& id)
{
    Lock lock(m_queueMutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling job for {" << id << "}.";
    // Ids have no index, so only the total number of downloads can spare the walk.
    if (m_downloads == 0)
        return false;
    return cancelJob(boost::bind(&isDownloadJobForId, boost::placeholders::_1, id));
}

bool FileQueue::cancelUpload(const fs::Path& path)
{
    Lock lock(m_queueMutex);
    VOVERI_LOG_DEBUG(g_log) << "Canceling job for " << path << ".";
    return cancelJob(boost::bind(&isUploadJobForPath, boost::placeholders::_1, path));
}

boost::shared_ptr<Job> FileQueue::findDownload(const fs::Path& path)
{
    Lock lock(m_queueMutex);
    if (!mayHaveDownload(path))
        return Job::ptr();
    return findJob(boost::bind(&isDownloadJobForPath, boost::placeholders::_1, path));
}

bool FileQueue::cancelJob(const JobPredicate& predicate)
{
    // One call cancels one job: if both a waiting and a running job match, the running one goes
    // on.
    return cancelQueuedJob(predicate) || cancelRunningJob(predicate);
}

bool FileQueue::cancelQueuedJob(const JobPredicate& predicate)
{
    for (std::deque<Job::ptr>::iterator it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (!predicate(*it))
            continue;
        Job::ptr job = *it;
        job->cancel();
        // The worker will not meet this job any more, so its share is taken out here.
        subtract(transferCount, 1);
        if (job->getSize() != 0)
            subtract(totalSize, job->getSize());
        // The callback may not touch the queue, so the iterator still holds;
        // look again to be safe against a callback that added a job.
        for (it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (*it == job) {
                m_queue.erase(it);
                noteDownload(job, false);
                break;
            }
        }
        logStats();
        return true;
    }
    return false;
}

bool FileQueue::cancelRunningJob(const JobPredicate& predicate)
{
    for (const Job::ptr& job : m_runningJobs) {
        if (predicate(job)) {
            // The job stays in the set; the worker removes it and settles its figures once its
            // run() has returned.
            job->cancel();
            return true;
        }
    }
    return false;
}

boost::shared_ptr<Job> FileQueue::findJob(const JobPredicate& predicate)
{
    Job::ptr job = findQueuedJob(predicate);
    return job ? job : findRunningJob(predicate);
}

boost::shared_ptr<Job> FileQueue::findQueuedJob(const JobPredicate& predicate)
{
    for (const Job::ptr& job : m_queue)
        if (predicate(job))
            return job;
    return Job::ptr();
}

boost::shared_ptr<Job> FileQueue::findRunningJob(const JobPredicate& predicate)
{
    for (const Job::ptr& job : m_runningJobs)
        if (predicate(job))
            return job;
    return Job::ptr();
}

void FileQueue::logStats()
{
    // Called whenever a job is added, ends or is cancelled while waiting, so the text is built
    // only if it will be logged. The caller holds the queue mutex, which guards m_queue.
    if (!g_log->enabled(Voveri::Log::DEBUG))
        return;
    boost::optional<unsigned int> e = eta.value();
    std::ostringstream os;
    os << "File queue stats:\n"
       << "    Queue length:      " << m_queue.size() << "\n"
       << "    Transfer count:    " << transferCount.value() << "\n"
       << "    Total size:        " << totalSize.value() << " bytes\n"
       << "    Bytes transferred: " << bytesTransferred.value() << " bytes\n"
       << "    Bytes left:        " << bytesLeft.value() << " bytes\n"
       << "    Transfer rate:     " << transferRate.value() << " b/s  \n"
       << "    ETA:               ";
    if (e)
        os << *e;
    else
        os << "-";
    os << " s    \n";
    VOVERI_LOG_DEBUG(g_log) << os.str();
}

} // namespace Sync
