/*
 * Parks fibers, not threads, until a mutex, condition or event lets them through. Each primitive
 * keeps its state and a queue of waiters under a short std::mutex that is released before the
 * fiber parks. A waiter queues a WaitRecord living on its own stack; the releasing side pops and
 * claims it, drops the std::mutex and then calls Scheduler::wake. Mutexes pass ownership along
 * with the wake, while a condition's waiter must take its mutex again by itself.
 */
#include "voveri/fibersync.h"

#include <algorithm>
#include <vector>

#include "voveri/exception.h"
#include "voveri/fiber.h"
#include "voveri/log.h"
#include "voveri/scheduler.h"
#include "voveri/wait_detail.h"

namespace Voveri {

using detail::ParkGuard;
using detail::WaitRecord;

namespace {

Logger::ptr syncLog()
{
    static Logger::ptr log = Log::lookup("voveri:fibersync");
    return log;
}

Fiber* requireFiber()
{
    Fiber* f = Fiber::current();
    if (!f || !Scheduler::getThis())
        VOVERI_THROW(Exception("Fiber locks need a fiber scheduler on the calling thread"));
    return f;
}

void eraseWaiter(std::deque<WaitRecord*>& waiters, WaitRecord* r)
{
    // An aborted waiter's record may already be gone, popped by claimOne() or claimAll() when the
    // claim failed, so not finding it is normal.
    auto it = std::find(waiters.begin(), waiters.end(), r);
    if (it != waiters.end()) waiters.erase(it);
}

// Claims the first waiter whose wait is still undecided; null when none. The
// caller wakes it after releasing the primitive's lock, so that a woken
// waiter may destroy the primitive at once.
Fiber* claimOne(std::deque<WaitRecord*>& waiters)
{
    // Records whose claim fails are dropped for good. With A aborted and B waiting, A is popped
    // and yields null, then B is claimed and returned, so the wake is not spent on A.
    while (!waiters.empty()) {
        WaitRecord* r = waiters.front();
        waiters.pop_front();
        if (Fiber* f = r->claim(WaitRecord::WOKEN)) return f;
    }
    return nullptr;
}

void claimAll(std::deque<WaitRecord*>& waiters, std::vector<Fiber*>& out)
{
    while (!waiters.empty()) {
        WaitRecord* r = waiters.front();
        waiters.pop_front();
        if (Fiber* f = r->claim(WaitRecord::WOKEN)) out.push_back(f);
    }
}

void wakeAll(const std::vector<Fiber*>& fibers)
{
    for (Fiber* f : fibers) Scheduler::wake(f);
}

}  // namespace

// ---- FiberMutex ----------------------------------------------------------------

FiberMutex::~FiberMutex()
{
    if (m_owner || !m_waiters.empty()) {
        VOVERI_LOG_ERROR(syncLog()) << "Fiber mutex " << this << " destroyed while in use";
    }
}

void FiberMutex::lock()
{
    Fiber* self = requireFiber();
    std::unique_lock<std::mutex> lk(m_lock);
    if (!m_owner) {
        m_owner = self;
        return;
    }
    if (m_owner == self)
        VOVERI_THROW(Exception("Fiber mutex locked twice by the same fiber"));
    // The fiber is made ready to park before its record is visible, so an unlock() on another
    // thread can wake it even before it is saved.
    WaitRecord rec(Scheduler::prepareToPark());
    ParkGuard guard(rec);
    m_waiters.push_back(&rec);
    lk.unlock();
    // unlock() hands the mutex over before it wakes us.
    guard.park();
}

bool FiberMutex::tryLock()
{
    Fiber* self = requireFiber();
    std::lock_guard<std::mutex> g(m_lock);
    // Also false when the caller itself is the owner, where lock() throws.
    if (m_owner) return false;
    m_owner = self;
    return true;
}

void FiberMutex::unlock()
{
    Fiber* self = Fiber::current();
    Fiber* next = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_owner || m_owner != self)
            VOVERI_THROW(Exception("Fiber mutex unlocked by a fiber that does not own it"));
        if (m_waiters.empty()) {
            m_owner = nullptr;
            return;
        }
        next = m_waiters.front()->claim(WaitRecord::WOKEN);
        m_waiters.pop_front();
        // Ownership moves while m_lock is held, so the mutex never looks free and a newcomer
        // cannot overtake the queue. If A unlocks with B and C queued, B becomes owner at once and
        // C is first in line.
        m_owner = next;
    }
    Scheduler::wake(next);
}

bool FiberMutex::ownedByCurrent() const
{
    Fiber* self = Fiber::current();
    std::lock_guard<std::mutex> g(m_lock);
    return self && m_owner == self;
}

// ---- RecursiveFiberMutex -----------------------------------------------------------

RecursiveFiberMutex::~RecursiveFiberMutex()
{
    if (m_owner || !m_waiters.empty()) {
        VOVERI_LOG_ERROR(syncLog()) << "Recursive fiber mutex " << this << " destroyed while in use";
    }
}

void RecursiveFiberMutex::lock()
{
    Fiber* self = requireFiber();
    std::unique_lock<std::mutex> lk(m_lock);
    if (!m_owner) {
        m_owner = self;
        m_count = 1;
        return;
    }
    if (m_owner == self) {
        ++m_count;
        return;
    }
    WaitRecord rec(Scheduler::prepareToPark());
    ParkGuard guard(rec);
    m_waiters.push_back(&rec);
    lk.unlock();
    guard.park();
}

bool RecursiveFiberMutex::tryLock()
{
    Fiber* self = requireFiber();
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_owner) {
        m_owner = self;
        m_count = 1;
        return true;
    }
    if (m_owner == self) {
        ++m_count;
        return true;
    }
    return false;
}

void RecursiveFiberMutex::unlock()
{
    Fiber* self = Fiber::current();
    Fiber* next = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_owner || m_owner != self)
            VOVERI_THROW(Exception("Recursive fiber mutex unlocked by a fiber that does not own it"));
        // After three locks the count goes 3, 2, 1, 0, and only the third unlock gets past this
        // line.
        if (--m_count > 0) return;
        if (m_waiters.empty()) {
            m_owner = nullptr;
            return;
        }
        next = m_waiters.front()->claim(WaitRecord::WOKEN);
        m_waiters.pop_front();
        m_owner = next;
        // Set here for the new owner, because its lock() returns from park() without touching the
        // count.
        m_count = 1;
    }
    Scheduler::wake(next);
}

bool RecursiveFiberMutex::ownedByCurrent() const
{
    Fiber* self = Fiber::current();
    std::lock_guard<std::mutex> g(m_lock);
    return self && m_owner == self;
}

size_t RecursiveFiberMutex::recursion() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
}

// ---- FiberCondition --------------------------------------------------------------

FiberCondition::~FiberCondition()
{
    if (!m_waiters.empty()) {
        VOVERI_LOG_ERROR(syncLog()) << "Fiber condition " << this << " destroyed with waiters";
    }
}

// Returning does not prove that the awaited state holds: another fiber may take the mutex before
// the woken one does, so callers test their state in a loop.
void FiberCondition::wait()
{
    if (!m_mutex.ownedByCurrent())
        VOVERI_THROW(Exception("Fiber condition waited on without owning its mutex"));
    bool aborted;
    {
        WaitRecord rec(Scheduler::prepareToPark());
        ParkGuard guard(rec);
        guard.registerWith(nullptr);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_waiters.push_back(&rec);
        }
        // Given up only after the record is queued: a fiber that then takes the mutex, changes the
        // state and signals will find this waiter.
        m_mutex.unlock();
        guard.park();
        aborted = guard.aborted();
        if (aborted) {
            // Must come before the scope ends, or the queue would keep a pointer to a dead record.
            std::lock_guard<std::mutex> g(m_lock);
            eraseWaiter(m_waiters, &rec);
        }
    }
    m_mutex.lock();
    if (aborted) detail::throwAborted("Condition wait cut short: the scheduler is stopping");
}

void FiberCondition::signal()
{
    // With nobody waiting the signal leaves no trace; a later wait() still blocks.
    Fiber* f;
    {
        std::lock_guard<std::mutex> g(m_lock);
        f = claimOne(m_waiters);
    }
    if (f) Scheduler::wake(f);
}

void FiberCondition::broadcast()
{
    std::vector<Fiber*> fibers;
    {
        std::lock_guard<std::mutex> g(m_lock);
        claimAll(m_waiters, fibers);
    }
    wakeAll(fibers);
}

// ---- FiberEvent -------------------------------------------------------------------

FiberEvent::~FiberEvent()
{
    if (!m_waiters.empty()) {
        VOVERI_LOG_ERROR(syncLog()) << "Fiber event " << this << " destroyed with waiters";
    }
}

void FiberEvent::wait()
{
    requireFiber();
    {
        // A set event lets the wait through even while the scheduler stops.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_signalled) {
            if (m_autoReset) m_signalled = false;
            return;
        }
    }
    WaitRecord rec(Scheduler::prepareToPark());
    ParkGuard guard(rec);
    guard.registerWith(nullptr);
    {
        std::lock_guard<std::mutex> g(m_lock);
        // set() may have come since the first test. This second test and the queueing share one
        // hold of m_lock, which leaves no gap in which a set() could be missed.
        if (m_signalled) {
            if (m_autoReset) m_signalled = false;
            return;
        }
        m_waiters.push_back(&rec);
    }
    guard.park();
    if (guard.aborted()) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            eraseWaiter(m_waiters, &rec);
        }
        detail::throwAborted("Event wait cut short: the scheduler is stopping");
    }
}

void FiberEvent::set()
{
    if (m_autoReset) {
        Fiber* f;
        {
            std::lock_guard<std::mutex> g(m_lock);
            f = claimOne(m_waiters);
            // Kept only when no waiter took it, or one set() would release two fibers. Several
            // calls with nobody waiting merge into one.
            if (!f) m_signalled = true;
        }
        if (f) Scheduler::wake(f);
        return;
    }
    std::vector<Fiber*> fibers;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Flag and claims change under one lock, so a waiter either sees the flag or is in the
        // queue to be claimed.
        m_signalled = true;
        claimAll(m_waiters, fibers);
    }
    wakeAll(fibers);
}

void FiberEvent::reset()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_signalled = false;
}

bool FiberEvent::isSet() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_signalled;
}

}  // namespace Voveri
