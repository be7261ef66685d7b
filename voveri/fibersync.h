#pragma once
// Locks for fibers. A fiber that waits gives its thread to other fibers; the
// one that releases it may run on another thread or scheduler, or be plain
// code on a thread with a scheduler. Every operation that can wait needs a
// scheduler on the calling thread (Scheduler::getThis(); on a plain thread
// use Sync::TempScheduler) and throws Voveri::Exception without one.
//
// Waits on a FiberCondition or a FiberEvent fail with
// Voveri::OperationAbortedException when the waiter's scheduler stops (a
// wait on an event that is already set still succeeds); a condition wait
// retakes its mutex before it throws. Mutex waits are not cut short: stop
// lets the holder finish.

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/noncopyable.hpp>

namespace Voveri {

class Fiber;

namespace detail {
struct WaitRecord;
}

/// Holds a fiber mutex for one scope; may unlock early and lock again.
template <class Mutex>
class ScopedFiberLock : boost::noncopyable {
public:
    explicit ScopedFiberLock(Mutex& mutex) : m_mutex(mutex) { lock(); }
    ~ScopedFiberLock() { unlock(); }
    void lock()
    {
        if (!m_locked) {
            m_mutex.lock();
            m_locked = true;
        }
    }
    void unlock()
    {
        if (m_locked) {
            m_locked = false;
            m_mutex.unlock();
        }
    }
    bool locked() const { return m_locked; }

private:
    Mutex& m_mutex;
    bool m_locked = false;
};

/// A non-recursive mutex owned by a fiber; waiters get it in arrival order.
class FiberMutex : boost::noncopyable {
public:
    FiberMutex() {}
    ~FiberMutex();

    void lock();
    /// Takes the mutex when free; never waits.
    bool tryLock();
    /// Must be called by the owning fiber; hands the mutex to the next waiter.
    void unlock();
    /// True when the calling fiber owns the mutex.
    bool ownedByCurrent() const;

    /// Locks for one scope; may unlock early and lock again.
    typedef ScopedFiberLock<FiberMutex> ScopedLock;

private:
    mutable std::mutex m_lock;
    Fiber* m_owner = nullptr;
    std::deque<detail::WaitRecord*> m_waiters;
};

/// A mutex that its owning fiber may take again; it is free after as many
/// unlocks as locks.
class RecursiveFiberMutex : boost::noncopyable {
public:
    RecursiveFiberMutex() {}
    ~RecursiveFiberMutex();

    void lock();
    bool tryLock();
    void unlock();
    bool ownedByCurrent() const;
    /// How many times the owner holds it (0 when free).
    size_t recursion() const;

    typedef ScopedFiberLock<RecursiveFiberMutex> ScopedLock;

private:
    mutable std::mutex m_lock;
    Fiber* m_owner = nullptr;
    size_t m_count = 0;
    std::deque<detail::WaitRecord*> m_waiters;
};

/// A condition on a FiberMutex: wait() releases the mutex, blocks, and takes
/// it again before it returns (or throws).
class FiberCondition : boost::noncopyable {
public:
    explicit FiberCondition(FiberMutex& mutex) : m_mutex(mutex) {}
    ~FiberCondition();

    /// The calling fiber must own the mutex.
    void wait();
    /// Wakes one waiter, if any.
    void signal();
    /// Wakes every waiter.
    void broadcast();

private:
    FiberMutex& m_mutex;
    std::mutex m_lock;
    std::deque<detail::WaitRecord*> m_waiters;
};

/// An event fibers wait on. Auto-reset: each set() releases exactly one
/// waiter (or, with none waiting, the next one to wait). Manual: set()
/// releases every waiter and stays set until reset().
class FiberEvent : boost::noncopyable {
public:
    explicit FiberEvent(bool autoReset = true) : m_autoReset(autoReset) {}
    ~FiberEvent();

    void wait();
    void set();
    void reset();
    /// True when set (a manual event, or an auto-reset one nobody consumed).
    bool isSet() const;

private:
    mutable std::mutex m_lock;
    bool m_signalled = false;
    bool m_autoReset;
    std::deque<detail::WaitRecord*> m_waiters;
};

}  // namespace Voveri
