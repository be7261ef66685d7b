/*
 * Builds a wait with a time limit out of an inner fiber event, a timer and a flag. Both set and an
 * expired timer release the waiter through wake; they differ only in signaled, which set raises
 * and the time-out leaves alone, and wait derives its answer from it. The fields that change are
 * handled under the state's lock, which wait gives up while it blocks.
 */
#include "daemon/local/fiber_event.h"

#include <boost/bind/bind.hpp>
#include <boost/weak_ptr.hpp>

#include "voveri/exception.h"
#include "voveri/fibersync.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"
#include "voveri/timer.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:fiberevent");

struct FiberEvent::State {
    explicit State(const boost::shared_ptr<Voveri::IOManager>& io) : ioManager(io), inner(true) {}

    boost::shared_ptr<Voveri::IOManager> ioManager;
    boost::shared_ptr<Voveri::Timer> timer;
    Voveri::FiberEvent inner;
    Voveri::FiberMutex lock;
    bool signaled = false;
    // Counts the timers handed out; a time-out callback acts only for the
    // timer of the wait that is blocked now.
    unsigned long long generation = 0;
};

namespace {

typedef FiberEvent::State State;

// The callers hold the lock. Clearing the pointer matters as much as cancelling, since onTimeout
// takes a null timer as the sign that its wait is over.
void cancelTimer(State& s)
{
    if (s.timer) {
        VOVERI_LOG_DEBUG(g_log) << "Canceling timer.";
        s.timer->cancel();
        s.timer.reset();
    }
}

// Called with the lock held.
void wake(State& s)
{
    cancelTimer(s);
    s.inner.set();
}

void onTimeout(const boost::weak_ptr<State>& weak, unsigned long long generation)
{
    // Holds the state for the whole callback, so the mutex locked below cannot vanish even if the
    // event is destroyed meanwhile.
    boost::shared_ptr<State> s = weak.lock();
    if (!s)
        return;
    try {
        Voveri::FiberMutex::ScopedLock lock(s->lock);
        // A callback that was already dispatched when a set, a reset or a
        // later wait replaced its timer must not wake anyone.
        if (!s->timer || s->generation != generation)
            return;
        // signaled stays false here, and that is what makes the released wait return false.
        if (!s->signaled) {
            VOVERI_LOG_DEBUG(g_log) << "Wait timed out.";
            wake(*s);
        }
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Time-out handling failed: " << Voveri::describe(e);
    }
}

}  // namespace

FiberEvent::FiberEvent(boost::shared_ptr<Voveri::IOManager> ioManager)
    : m_state(new State(ioManager))
{
    VOVERI_LOG_DEBUG(g_log) << "Created event.";
}

FiberEvent::~FiberEvent() {}

bool FiberEvent::wait(unsigned long long timeoutUs)
{
    State& s = *m_state;
    Voveri::FiberMutex::ScopedLock lock(s.lock);
    // Returns without clearing signaled, so a set made before the wait satisfies later waits too;
    // only a wait that blocked clears it at the end.
    if (s.signaled)
        return true;
    if (timeoutUs != 0) {
        VOVERI_LOG_DEBUG(g_log) << "Waiting up to " << timeoutUs
                                << " microseconds for event to be signaled.";
        if (s.timer)
            s.timer->cancel();
        // If the callback of wait 1 is delayed until wait 2 has begun, it carries generation 1
        // while the state holds 2, and it returns without waking anyone.
        unsigned long long generation = ++s.generation;
        // The state owns the timer, so a shared pointer bound into the timer's callback would
        // close a cycle and could keep both alive.
        boost::weak_ptr<State> weak(m_state);
        // Registered with the lock held: a callback that fires at once has to wait for it and then
        // finds s.timer already assigned.
        s.timer = s.ioManager->registerTimer(timeoutUs,
                                             boost::bind(&onTimeout, weak, generation));
    }
    // set and onTimeout need this lock to release the waiter, so blocking with it held would be a
    // deadlock.
    lock.unlock();
    try {
        s.inner.wait();
    } catch (...) {
        // The scheduler is stopping: leave no timer behind for this wait.
        lock.lock();
        cancelTimer(s);
        throw;
    }
    lock.lock();
    VOVERI_LOG_DEBUG(g_log) << "Event was set, m_signaled = " << (s.signaled ? "true" : "false")
                            << ".";
    // The flag is read and cleared under one lock, so each set is taken by at most one blocking
    // wait.
    bool result = s.signaled;
    s.signaled = false;
    return result;
}

void FiberEvent::set()
{
    State& s = *m_state;
    Voveri::FiberMutex::ScopedLock lock(s.lock);
    VOVERI_LOG_DEBUG(g_log) << "Event was set.";
    // Raised before the wake, under the same lock that the waiter takes again, so the released
    // wait is sure to see it.
    s.signaled = true;
    wake(s);
}

void FiberEvent::reset()
{
    State& s = *m_state;
    Voveri::FiberMutex::ScopedLock lock(s.lock);
    VOVERI_LOG_DEBUG(g_log) << "Reset event.";
    // A wait that is already blocked loses its time limit here.
    cancelTimer(s);
    // Cleared together with the flag: a set left over in inner could release the next wait while
    // signaled is false, which would read as a time-out.
    s.inner.reset();
    s.signaled = false;
}

}  // namespace Sync
