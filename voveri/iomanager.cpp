/*
 * Blocks idle scheduler threads in epoll_wait on two descriptors: an eventfd written by tickle()
 * and tickleAll(), and a timerfd armed for the earliest timer. The thread that reads an expiry
 * runs processTimers(), and timer callbacks go back to the scheduler through runCallback().
 * Threads kept busy do not get to idle(), so onDispatch() looks for due timers as well. The
 * descriptors must exist from before start() until stop() has returned.
 */
#include "voveri/iomanager.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "voveri/exception.h"
#include "voveri/log.h"

namespace Voveri {

namespace {

Logger::ptr ioLog()
{
    static Logger::ptr log = Log::lookup("voveri:iomanager");
    return log;
}

// Takes one token of the semaphore counter (another thread may have taken it).
void drain(int fd)
{
    uint64_t value;
    ssize_t n = ::read(fd, &value, sizeof(value));
    (void)n;
}

}  // namespace

IOManager::IOManager(size_t threads) : Scheduler(threads, false, 1)
{
    m_epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) VOVERI_THROW_ERRNO(errno, "epoll_create1");
    // A semaphore counter: every tickle lets exactly one idle thread through.
    m_eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (m_eventfd < 0) {
        // Saved before close(), which may change errno. The destructor does not run when a
        // constructor throws, so the descriptors opened so far are closed by hand.
        int err = errno;
        ::close(m_epfd);
        VOVERI_THROW_ERRNO(err, "eventfd");
    }
    m_timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_timerfd < 0) {
        int err = errno;
        ::close(m_eventfd);
        ::close(m_epfd);
        VOVERI_THROW_ERRNO(err, "timerfd_create");
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = m_eventfd;
    ::epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_eventfd, &ev);
    ev.data.fd = m_timerfd;
    ::epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_timerfd, &ev);
    start();
}

IOManager::~IOManager()
{
    // Comes first because the threads may still be waiting on the descriptors closed below.
    stop();
    ::close(m_timerfd);
    ::close(m_eventfd);
    ::close(m_epfd);
}

IOManager* IOManager::getThis() { return dynamic_cast<IOManager*>(Scheduler::getThis()); }

void IOManager::idle()
{
    epoll_event events[4];
    int n = ::epoll_wait(m_epfd, events, 4, -1);
    if (n < 0) {
        if (errno != EINTR) {
            VOVERI_LOG_ERROR(ioLog()) << "epoll_wait failed: " << errno;
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == m_eventfd) {
            drain(m_eventfd);
        } else if (events[i].data.fd == m_timerfd) {
            uint64_t expirations;
            // One expiry can wake several threads, but the read succeeds in one of them; the
            // others get EAGAIN and leave the timers alone.
            if (::read(m_timerfd, &expirations, sizeof(expirations)) > 0) processTimers();
        }
    }
}

void IOManager::tickle()
{
    uint64_t one = 1;
    // EAGAIN means the counter is full: it is readable already, so no wakeup is lost.
    if (::write(m_eventfd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
        VOVERI_LOG_ERROR(ioLog()) << "eventfd write failed: " << errno;
    }
}

void IOManager::tickleAll()
{
    uint64_t n = threadCount();
    if (::write(m_eventfd, &n, sizeof(n)) < 0 && errno != EAGAIN) {
        VOVERI_LOG_ERROR(ioLog()) << "eventfd write failed: " << errno;
    }
}

void IOManager::onDispatch()
{
    if (!hasManualClock() && nextTimer() == 0) processTimers();
}

void IOManager::onStopping() {}

void IOManager::runCallback(boost::function<void()> cb) { schedule(std::move(cb)); }

void IOManager::onTimerInsertedAtFront() { armTimerFd(); }

void IOManager::armTimerFd()
{
    // Called with the timer lock held, so concurrent arms cannot reorder.
    if (hasManualClock()) return;
    unsigned long long due = nextDue();
    itimerspec when = {};
    if (due != ~0ull) {
        if (due == 0) due = 1;  // an all-zero time would disarm
        // The time is absolute, in microseconds: 2500000 becomes 2 s and 500000000 ns. One already
        // past fires at once; with no timer, the zeroed struct disarms the descriptor.
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000ull);
        when.it_value.tv_nsec = static_cast<long>((due % 1000000ull) * 1000ull);
    }
    if (::timerfd_settime(m_timerfd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        VOVERI_LOG_ERROR(ioLog()) << "timerfd_settime failed: " << errno;
    }
}

}  // namespace Voveri
