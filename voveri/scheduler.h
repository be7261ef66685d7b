#pragma once
// Schedulers: a pool of threads that run fibers.
//
//   scheduler->schedule(fn);     // runs fn as a new fiber on one of its threads
//   scheduler->switchTo();       // moves the calling fiber onto this scheduler
//   { SchedulerSwitcher s(io);   // ... and back to where it came from at scope end
//     ... }
//
// A scheduler either owns all of its threads, or also uses the thread that
// made it (use-caller mode): that thread's own stack becomes a fiber of the
// scheduler, so plain code there can take fiber locks, and queued fibers run
// on it whenever that code blocks, and at stop().
//
// stop() wakes every fiber that waits on a timer, a sleep, a fiber event or
// a fiber condition of this scheduler with Voveri::OperationAbortedException
// (a wait started while the scheduler stops, or once it has stopped, fails
// the same way at once), lets
// every scheduled fiber finish, and returns when its threads have ended. A
// stopped scheduler may be started again. stop() must not be called from one
// of the scheduler's own fibers unless it is the caller's root fiber of a
// use-caller scheduler.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "voveri/fiber.h"

namespace Voveri {

namespace detail {
struct WaitRecord;
}

class Scheduler : boost::noncopyable {
public:
    typedef boost::shared_ptr<Scheduler> ptr;

    /// `threads` counts the calling thread in use-caller mode. A batch size
    /// above 1 lets a thread take that many ready fibers at once.
    Scheduler(size_t threads = 1, bool useCaller = true, size_t batchSize = 1);
    /// Stops the scheduler. Derived classes must call stop() in their own
    /// destructor (their idle() is gone by the time this one runs).
    virtual ~Scheduler();

    /// The scheduler of the calling thread (or fiber); null on a plain thread.
    static Scheduler* getThis();

    /// Starts the threads (does nothing while running).
    void start();
    /// See the file comment. Does nothing when not running.
    void stop();
    /// True from the start of stop() until it returns.
    bool stopping() const { return m_stopping.load(); }

    /// Runs `fn` as a new fiber on one of the threads.
    void schedule(boost::function<void()> fn);
    /// Puts an existing fiber (not running, not queued) on the ready queue.
    void schedule(Fiber::ptr fiber);

    /// Moves the calling fiber onto this scheduler: it returns on one of this
    /// scheduler's threads. Does nothing when already there. The calling
    /// thread must have a scheduler (use Sync::TempScheduler on a plain one).
    void switchTo();

    /// Lets other ready fibers of the current scheduler run first.
    static void yield();

    size_t threadCount() const { return m_threadCount; }

    // ---- used by the kit's locks and timers --------------------------------
    /// Switches the calling fiber away until Fiber::wake... see fiber.h. The
    /// fiber's park state must be PARKING and its scheduler set to the one it
    /// is to be woken on.
    static void park();
    /// Wakes a fiber parked by park(): puts it on its scheduler's ready queue
    /// once it is fully switched out. Safe from any thread and from plain code.
    static void wake(Fiber* fiber);
    /// Prepares the calling fiber to park: checks there is a scheduler, sets
    /// the park state and the scheduler to wake it on (the current one).
    /// Returns the calling fiber. Throws Voveri::Exception on a plain thread.
    static Fiber* prepareToPark();
    /// Undoes prepareToPark() for a fiber that decided not to park after all
    /// (a wake that came meanwhile is consumed).
    static void cancelPark(Fiber* fiber);
    /// Ends the calling fiber (its body has returned): switches away for good.
    [[noreturn]] static void exitFiber();

    /// Abortable waits register here; stop() aborts them. Returns false (and
    /// registers nothing) when the scheduler is stopping or stopped.
    bool registerWait(detail::WaitRecord* record, int slot);
    void unregisterWait(detail::WaitRecord* record, int slot);

protected:
    /// Waits until there may be work; returns at once when there is. Runs on
    /// the thread's dispatcher context; must not block on fiber locks.
    virtual void idle() = 0;
    /// Wakes at least one thread that is in idle() (or about to enter it).
    virtual void tickle() = 0;
    /// Called by every dispatch pass before taking work (timers use it).
    virtual void onDispatch() {}
    /// Called by stop() after waits are aborted, before waiting for the threads.
    virtual void onStopping() {}
    /// Wakes every idle thread (stop uses it).
    virtual void tickleAll() { for (size_t i = 0; i < m_threadCount; ++i) tickle(); }

    /// True when the threads may end: stopping, nothing queued and no fiber
    /// parked with this scheduler as its home.
    bool canExit();
    /// Number of threads currently between "no work" and "woken again".
    std::atomic<int> m_idleThreads{0};

private:
    struct Task {
        Fiber::ptr fiber;
        boost::function<void()> fn;
    };

    void threadMain();
    void dispatch();
    static void dispatcherEntry(Scheduler* self);
    void enqueue(Task task);
    void enqueueWoken(Fiber* fiber);
    bool canExitLocked() const;
    void makeCallerDispatcher();
    static void afterPark(Fiber* from, void* arg);
    static void afterYield(Fiber* from, void* arg);
    static void afterMove(Fiber* from, void* arg);
    static void afterFinish(Fiber* from, void* arg);

    size_t m_threadCount;
    bool m_useCaller;
    size_t m_batchSize;

    std::mutex m_queueMutex;
    std::deque<Task> m_queue;
    int m_parked = 0;  // fibers parked with this scheduler as home (under m_queueMutex)

    std::mutex m_startMutex;  // serialises start() and stop()
    bool m_running = false;
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;

    // Use-caller mode: the making thread's root fiber and the fiber that runs
    // the dispatch loop on that thread.
    Fiber* m_callerRoot = nullptr;
    std::thread::id m_callerThread;
    Fiber::ptr m_callerDispatcher;

    std::mutex m_waitMutex;
    bool m_acceptWaits = false;  // from start() to the beginning of stop() (under m_waitMutex)
    void* m_waits = nullptr;  // intrusive list (WaitRecord::Link) of abortable waits
};

/// Moves the calling fiber onto `target` for one scope and back onto the
/// scheduler it came from at scope end (or earlier with switchBack()).
class SchedulerSwitcher : boost::noncopyable {
public:
    explicit SchedulerSwitcher(Scheduler* target = nullptr);
    ~SchedulerSwitcher();
    void switchBack();

private:
    Scheduler* m_caller;
};

namespace detail {
/// One abortable wait of one fiber (kept on the waiting fiber's stack or in a
/// shared record). `state` moves once from WAITING to WOKEN or ABORTED; the
/// side that moves it wakes the fiber.
struct WaitRecord {
    enum { WAITING = 0, WOKEN = 1, ABORTED = 2 };
    explicit WaitRecord(Fiber* f) : fiber(f) {}
    Fiber* fiber;
    std::atomic<int> state{WAITING};
    // Up to two schedulers may abort this wait (the waiter's, slot 0, and
    // for a timer the timer's owner, slot 1); each keeps the slot's link in
    // an intrusive list that only its own lock guards.
    struct Link {
        Scheduler* owner = nullptr;
        Link* prev = nullptr;
        Link* next = nullptr;
        WaitRecord* record = nullptr;
    } links[2];

    /// Moves WAITING to `to`; returns the fiber to wake (with
    /// Scheduler::wake), or null when the wait was already decided. A lock
    /// guarding the primitive may be released in between: nobody else can
    /// wake the fiber now, so the record and the fiber stay as they are.
    Fiber* claim(int to)
    {
        int expected = WAITING;
        return state.compare_exchange_strong(expected, to) ? fiber : nullptr;
    }
    /// claim() and wake at once.
    bool finish(int to)
    {
        Fiber* f = claim(to);
        if (f) Scheduler::wake(f);
        return f != nullptr;
    }
};

/// Registers a wait with the current scheduler (and optionally a second one)
/// for its lifetime; throws OperationAbortedException when one is stopping.
class WaitRegistration : boost::noncopyable {
public:
    WaitRegistration(WaitRecord& record, Scheduler* second = nullptr);
    ~WaitRegistration();

private:
    WaitRecord& m_record;
    Scheduler* m_owners[2] = {nullptr, nullptr};
};

/// Throws Voveri::OperationAbortedException for an aborted wait.
[[noreturn]] void throwAborted(const char* what);
}  // namespace detail

}  // namespace Voveri
