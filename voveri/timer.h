#pragma once
// Timers in monotonic microseconds.
//
// A TimerManager (every IOManager is one) keeps one-shot and recurring
// timers; their callbacks run as fibers on the manager's threads, so they may
// take fiber locks. A timer may be tied to a weak pointer: once the object is
// gone the callback is not called, and while it runs the object is held.
// Timer::cancel is safe from any thread, also while the callback runs (that
// call goes on; a recurring timer does not fire again).
//
// Tests can give a manager a ManualClock: time then stands still until the
// test advances it, which fires what has become due.

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Voveri {

class TimerManager;

namespace detail {
/// Shared by a manager and its timers, so a timer kept after its manager is
/// gone can still be cancelled safely (it then does nothing).
struct TimerCore {
    std::mutex mutex;
    TimerManager* manager;
    explicit TimerCore(TimerManager* m) : manager(m) {}
};
}  // namespace detail

class Timer : public boost::enable_shared_from_this<Timer>, boost::noncopyable {
public:
    typedef boost::shared_ptr<Timer> ptr;

    /// Stops the timer; false when it was no longer pending (fired one-shot,
    /// already cancelled). A callback that is running goes on.
    bool cancel();
    /// Restarts the interval from now; false when cancelled or fired.
    bool refresh();
    /// Gives the timer a new interval, counted from now (or from its last
    /// start when `fromNow` is false); false when cancelled or fired.
    bool reset(unsigned long long us, bool fromNow = true);

    unsigned long long interval() const { return m_us; }
    bool recurring() const { return m_recurring; }

private:
    friend class TimerManager;
    Timer(unsigned long long us, boost::function<void()> cb, bool recurring,
          const boost::shared_ptr<detail::TimerCore>& core);

    bool reschedule(unsigned long long us, bool fromNow, bool sameInterval);

    struct Order {
        bool operator()(const Timer::ptr& a, const Timer::ptr& b) const;
    };

    unsigned long long m_us;
    unsigned long long m_next = 0;  // due time by the manager's clock
    unsigned long long m_seq = 0;   // keeps timers with the same due time in insertion order
    boost::function<void()> m_cb;   // empty once cancelled or fired for good
    bool m_recurring;
    bool m_hasCondition = false;
    boost::weak_ptr<void> m_condition;
    boost::shared_ptr<detail::TimerCore> m_core;
};

/// A clock that moves only when told; for tests of long timers.
class ManualClock : boost::noncopyable {
public:
    typedef boost::shared_ptr<ManualClock> ptr;
    explicit ManualClock(unsigned long long start = 0) : m_now(start) {}

    unsigned long long now() const { return m_now.load(); }
    /// Moves the clock forward and fires, on every manager that uses it,
    /// what is due. Returns the number of callbacks scheduled by this call
    /// (weak-tied timers whose object is gone and cancelled ones do not count).
    size_t advance(unsigned long long us);

private:
    friend class TimerManager;
    std::atomic<unsigned long long> m_now;
    std::mutex m_mutex;
    std::vector<TimerManager*> m_managers;
};

class TimerManager : boost::noncopyable {
public:
    TimerManager();
    virtual ~TimerManager();

    /// Monotonic time in microseconds (CLOCK_MONOTONIC).
    static unsigned long long now();

    /// The time by this manager's clock (the real one, or a ManualClock).
    unsigned long long clockNow() const;
    /// Uses `clock` instead of the real clock (null: back to the real one).
    /// Pending timers keep their due times; set the clock before registering.
    void setClock(const ManualClock::ptr& clock);

    /// A timer that calls `cb` after `us` microseconds, and then every `us`
    /// microseconds when `recurring`.
    Timer::ptr registerTimer(unsigned long long us, boost::function<void()> cb,
                             bool recurring = false);
    /// As registerTimer, but the call is skipped once `cond` has expired;
    /// while the callback runs the object is held.
    Timer::ptr registerConditionTimer(unsigned long long us, boost::function<void()> cb,
                                      boost::weak_ptr<void> cond, bool recurring = false);

    /// Microseconds until the next timer is due (by this manager's clock), 0
    /// when one is due, ~0ull when none is pending.
    unsigned long long nextTimer();
    /// Takes the callbacks of every due timer (rescheduling the recurring
    /// ones) and hands each to runCallback. Returns how many it handed over.
    size_t processTimers();
    /// True when a manual clock drives this manager.
    bool hasManualClock() const { return m_manual.load(); }
    /// The due time (by this manager's clock) of the earliest timer, ~0ull
    /// when none; read without the lock, so it may be a moment old.
    unsigned long long frontDue() const { return m_frontDue.load(); }

protected:
    /// Runs a due callback; an IOManager schedules it as a fiber.
    virtual void runCallback(boost::function<void()> cb) = 0;
    /// The earliest due time changed (a timer went in front, or due ones
    /// were taken). Called with the timer lock held; frontDue() is current.
    virtual void onTimerInsertedAtFront() = 0;
    unsigned long long nextDue() const { return m_frontDue.load(); }
    /// Drops every pending timer (stop uses it).
    void clearTimers();

private:
    friend class Timer;
    void insert(const Timer::ptr& timer);  // m_mutex held by the caller
    void updateFront();                    // m_mutex held by the caller
    bool erase(const Timer::ptr& timer);   // m_mutex held by the caller

    void detachClock();

    boost::shared_ptr<detail::TimerCore> m_core;  // its mutex guards the timers
    std::set<Timer::ptr, Timer::Order> m_timers;
    unsigned long long m_seq = 0;
    mutable std::mutex m_clockMutex;
    ManualClock::ptr m_clock;
    std::atomic<bool> m_manual{false};
    std::atomic<unsigned long long> m_frontDue{~0ull};
};

}  // namespace Voveri
