#pragma once
// One transfer of one file between the sync folder and the server: an id
// given by the file queue, a state, a start and a finish callback, progress,
// and the exception that ended the transfer. The finish callback is where the
// outcome is read: a finished job with an empty error succeeded.
//
// Jobs are always owned by a boost::shared_ptr; run and cancel hand the
// callbacks a pointer to the job itself. For each pass from pending to an end
// state the finish callback runs at most once: from cancel when the job is
// cancelled (on the cancelling fiber), else from run.

#include <atomic>
#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "daemon/fs/path.h"
#include "daemon/http/connection_pool.h"
#include "voveri/fibersync.h"

namespace Sync {

class Job : public boost::enable_shared_from_this<Job>, boost::noncopyable {
public:
    typedef boost::shared_ptr<Job> ptr;
    typedef boost::function<void(boost::shared_ptr<Job>)> Callback;

    enum State : int32_t {
        kStatePending = 0,
        kStateRunning = 2,
        kStateCancelled = 3,
        kStateFinished = 4,
    };

    static const uint32_t kNoId = 0xFFFFFFFFu;

    Job(const Callback& onStart, const Callback& onFinish, const fs::Path& path);
    /// A job with an id and nothing else: the file queue's quit message.
    explicit Job(uint32_t id);
    virtual ~Job();

    /// Runs the body once between the callbacks; a cancelled job does nothing.
    void run(Connection::HttpConnectionPoolPtr pool);
    /// Cancels a pending or running job and calls the finish callback.
    void cancel();
    /// Back to pending, for another run.
    void reset();
    /// Counts bytes moved and reports them through Progress.
    void addProgress(uint64_t bytes);
    void setTransferred(uint64_t bytes) { m_transferred = bytes; }

    uint32_t getId() const { return m_id; }
    void setId(uint32_t id) { m_id = id; }
    State getState() const;
    const fs::Path& getPath() const { return m_path; }
    boost::exception_ptr getError() const;
    uint64_t getSize() const { return m_size; }
    uint64_t getTransferred() const { return m_transferred; }

    boost::signals2::signal<void(Job&, unsigned long long)> Progress;

protected:
    virtual void runImpl(Connection::HttpConnectionPoolPtr pool);
    /// The state as the body sees it between blocks, without the lock.
    bool isCancelled() const { return m_state.load() == kStateCancelled; }

    std::atomic<uint32_t> m_id;
    std::atomic<State> m_state;
    Callback m_onStart;
    Callback m_onFinish;
    fs::Path m_path;
    boost::exception_ptr m_error;
    uint64_t m_size;
    std::atomic<uint64_t> m_transferred;
    mutable Voveri::RecursiveFiberMutex m_mutex;
};

} // namespace Sync
