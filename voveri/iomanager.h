#pragma once
// The IOManager: a scheduler of N threads of its own (the making thread is not
// one of them) that waits on epoll when idle, and a TimerManager whose
// callbacks run as fibers on those threads. An eventfd wakes idle threads
// when work is scheduled; a timerfd wakes one when the next timer is due.

#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "voveri/scheduler.h"
#include "voveri/timer.h"

namespace Voveri {

class IOManager : public Scheduler, public TimerManager {
public:
    typedef boost::shared_ptr<IOManager> ptr;

    /// Starts `threads` threads (at least 1).
    explicit IOManager(size_t threads = 1);
    /// Stops (see Scheduler::stop) and closes the descriptors.
    ~IOManager() override;

    /// The IOManager of the calling thread, or null.
    static IOManager* getThis();

protected:
    void idle() override;
    void tickle() override;
    void tickleAll() override;
    void onDispatch() override;
    void onStopping() override;
    void runCallback(boost::function<void()> cb) override;
    void onTimerInsertedAtFront() override;

private:
    void armTimerFd();

    int m_epfd = -1;
    int m_eventfd = -1;
    int m_timerfd = -1;
    std::atomic<bool> m_wakePending{false};
};

}  // namespace Voveri
