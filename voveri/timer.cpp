/*
 * Timers are kept in a set ordered by due time in microseconds; processTimers() takes the due ones
 * out under a lock and runs their callbacks after releasing it. Timers and manager share a
 * TimerCore, whose mutex guards the set and the timers' changing fields, and whose manager pointer
 * is cleared on destruction so that a timer may outlive its manager. An atomic copy of the
 * earliest due time lets nextTimer() answer without that mutex. Time comes from the monotonic
 * clock or from an attached ManualClock, whose advance() also processes the timers.
 */
#include "voveri/timer.h"

#include <time.h>

#include <algorithm>

namespace Voveri {

// ---- Timer -------------------------------------------------------------------

Timer::Timer(unsigned long long us, boost::function<void()> cb, bool recurring,
             const boost::shared_ptr<detail::TimerCore>& core)
    : m_us(us), m_cb(std::move(cb)), m_recurring(recurring), m_core(core)
{
}

bool Timer::Order::operator()(const Timer::ptr& a, const Timer::ptr& b) const
{
    if (a->m_next != b->m_next) return a->m_next < b->m_next;
    // The sequence number separates timers due at the same moment, which the set would otherwise
    // take for duplicates and drop. It also makes them run in the order of insertion.
    return a->m_seq < b->m_seq;
}

bool Timer::cancel()
{
    std::lock_guard<std::mutex> g(m_core->mutex);
    TimerManager* m = m_core->manager;
    // An empty callback marks a timer that is finished: cancelled, cleared, fired once, or left
    // without its condition object. Such a timer cannot be revived by refresh() or reset().
    if (!m || !m_cb) return false;
    // Dropping the function here (not in the manager) keeps a callback that
    // is running intact: it holds its own copy.
    m_cb = boost::function<void()>();
    m_condition.reset();
    m->erase(shared_from_this());
    return true;
}

// The 0 is ignored; the stored interval is read inside reschedule(), where the mutex is held.
bool Timer::refresh() { return reschedule(0, true, true); }

bool Timer::reset(unsigned long long us, bool fromNow) { return reschedule(us, fromNow, false); }

bool Timer::reschedule(unsigned long long us, bool fromNow, bool sameInterval)
{
    std::lock_guard<std::mutex> g(m_core->mutex);
    TimerManager* m = m_core->manager;
    if (!m || !m_cb) return false;
    if (sameInterval) us = m_us;
    Timer::ptr self = shared_from_this();
    // The timer must leave the set before m_next changes, because the set finds and orders its
    // entries by that field.
    m->erase(self);
    // Without `fromNow` the new interval counts from the start of the current one: a timer set at
    // 1000 for 500 is due at 1500, and reset to 800 it becomes due at 1000 + 800 = 1800.
    const unsigned long long start = fromNow ? m->clockNow() : m_next - m_us;
    m_us = us;
    m_next = start + us;
    m->insert(self);
    return true;
}

// ---- ManualClock ---------------------------------------------------------------

size_t ManualClock::advance(unsigned long long us)
{
    m_now.fetch_add(us);
    std::vector<TimerManager*> managers;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // The list is copied so that callbacks run without m_mutex held; one that calls setClock()
        // would otherwise lock it a second time.
        managers = m_managers;
    }
    size_t fired = 0;
    for (TimerManager* m : managers) fired += m->processTimers();
    return fired;
}

// ---- TimerManager ----------------------------------------------------------------

TimerManager::TimerManager() : m_core(new detail::TimerCore(this)) {}

TimerManager::~TimerManager()
{
    // The clock is detached first so that it no longer lists this manager. Clearing the pointer
    // last makes cancel(), refresh() and reset() on surviving timers return false.
    detachClock();
    clearTimers();
    std::lock_guard<std::mutex> g(m_core->mutex);
    m_core->manager = nullptr;
}

void TimerManager::detachClock()
{
    ManualClock::ptr old;
    {
        // The two mutexes are taken one after the other, never nested, which rules out a deadlock
        // between them here.
        std::lock_guard<std::mutex> g(m_clockMutex);
        old.swap(m_clock);
        m_manual = false;
    }
    if (old) {
        std::lock_guard<std::mutex> g(old->m_mutex);
        old->m_managers.erase(std::remove(old->m_managers.begin(), old->m_managers.end(), this),
                              old->m_managers.end());
    }
}

unsigned long long TimerManager::now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Fractions of a microsecond are cut off: 2 s and 5000999 ns give 2005000.
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
}

unsigned long long TimerManager::clockNow() const
{
    // The flag spares the mutex when no manual clock is set. The pointer is tested again under the
    // lock because the clock may be detached in between. Callers may already hold the core mutex,
    // so that one must not be taken while m_clockMutex is held.
    if (m_manual.load()) {
        std::lock_guard<std::mutex> g(m_clockMutex);
        if (m_clock) return m_clock->now();
    }
    return now();
}

void TimerManager::setClock(const ManualClock::ptr& clock)
{
    detachClock();
    {
        std::lock_guard<std::mutex> g(m_clockMutex);
        m_clock = clock;
        m_manual = static_cast<bool>(clock);
    }
    if (clock) {
        std::lock_guard<std::mutex> g(clock->m_mutex);
        clock->m_managers.push_back(this);
    }
    std::lock_guard<std::mutex> g(m_core->mutex);
    // Due times keep their values but are now measured against another clock, so a wait worked out
    // earlier may no longer fit and the hook is called.
    onTimerInsertedAtFront();
}

Timer::ptr TimerManager::registerTimer(unsigned long long us, boost::function<void()> cb,
                                       bool recurring)
{
    Timer::ptr t(new Timer(us, std::move(cb), recurring, m_core));
    std::lock_guard<std::mutex> g(m_core->mutex);
    t->m_next = clockNow() + us;
    insert(t);
    return t;
}

Timer::ptr TimerManager::registerConditionTimer(unsigned long long us, boost::function<void()> cb,
                                                boost::weak_ptr<void> cond, bool recurring)
{
    Timer::ptr t(new Timer(us, std::move(cb), recurring, m_core));
    // The flag tells a timer with a condition from one without. An empty weak pointer counts as
    // expired, so passing one here means the callback is never run.
    t->m_hasCondition = true;
    t->m_condition = cond;
    std::lock_guard<std::mutex> g(m_core->mutex);
    t->m_next = clockNow() + us;
    insert(t);
    return t;
}

void TimerManager::insert(const Timer::ptr& t)
{
    // The number must be set before insertion, as the ordering uses it. A rescheduled timer gets a
    // new one and so goes behind others due at the same time.
    t->m_seq = ++m_seq;
    auto it = m_timers.insert(t).first;
    if (it == m_timers.begin()) {
        // m_frontDue is updated before the hook, so a nextTimer() call prompted by it sees the new
        // due time.
        updateFront();
        onTimerInsertedAtFront();
    }
}

bool TimerManager::erase(const Timer::ptr& t)
{
    auto it = m_timers.find(t);
    if (it == m_timers.end()) return false;
    const bool front = it == m_timers.begin();
    m_timers.erase(it);
    if (front) updateFront();
    return true;
}

void TimerManager::updateFront()
{
    m_frontDue.store(m_timers.empty() ? ~0ull : (*m_timers.begin())->m_next);
}

unsigned long long TimerManager::nextTimer()
{
    const unsigned long long due = m_frontDue.load();
    // The largest value stands for "no timer" and is passed on as it is, not turned into a
    // difference. A timer already due gives 0.
    if (due == ~0ull) return ~0ull;
    const unsigned long long t = clockNow();
    return due <= t ? 0 : due - t;
}

size_t TimerManager::processTimers()
{
    // Callbacks are copied here and run after the lock is released, so they may register, cancel
    // or reset timers themselves. Cancelling a timer whose callback has already been gathered does
    // not stop that call.
    std::vector<boost::function<void()> > due;
    {
        std::lock_guard<std::mutex> g(m_core->mutex);
        const unsigned long long t = clockNow();
        std::vector<Timer::ptr> again;
        while (!m_timers.empty() && (*m_timers.begin())->m_next <= t) {
            Timer::ptr timer = *m_timers.begin();
            m_timers.erase(m_timers.begin());
            if (!timer->m_cb) continue;
            if (timer->m_hasCondition) {
                boost::weak_ptr<void> cond = timer->m_condition;
                if (cond.expired()) {
                    // The object is gone for good: no call now or later.
                    timer->m_cb = boost::function<void()>();
                    continue;
                }
                boost::function<void()> cb = timer->m_cb;
                // The object is locked for the whole call, and skipped if it
                // went away before the call starts.
                due.push_back([cond, cb]() {
                    boost::shared_ptr<void> held = cond.lock();
                    if (held) cb();
                });
            } else {
                due.push_back(timer->m_cb);
            }
            if (timer->m_recurring) {
                // The next time counts from now, so missed periods are not made up: an interval of
                // 100 due at 1000 but handled at 1350 runs once and is next due at 1450. The
                // minimum of 1 keeps a zero interval from being due again at the same instant.
                timer->m_next = t + std::max<unsigned long long>(timer->m_us, 1);
                again.push_back(timer);
            } else {
                timer->m_cb = boost::function<void()>();
                timer->m_condition.reset();
            }
        }
        for (const Timer::ptr& timer : again) {
            timer->m_seq = ++m_seq;
            m_timers.insert(timer);
        }
        updateFront();
        onTimerInsertedAtFront();
    }
    for (auto& cb : due) runCallback(std::move(cb));
    // The count includes condition callbacks that were skipped because their object vanished just
    // before the call.
    return due.size();
}

void TimerManager::clearTimers()
{
    std::lock_guard<std::mutex> g(m_core->mutex);
    for (const Timer::ptr& t : m_timers) {
        // Emptying the callbacks makes handles still held elsewhere see their timers as finished.
        t->m_cb = boost::function<void()>();
        t->m_condition.reset();
    }
    m_timers.clear();
    updateFront();
}

}  // namespace Voveri
