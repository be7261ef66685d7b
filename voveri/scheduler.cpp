/*
 * Runs fibers on a pool of threads fed from one locked queue. On a thread of the pool a dispatcher
 * context loops in dispatch(), switches into a fiber and regains control when that fiber finishes,
 * parks, yields or moves away. A fiber must not be queued while it still runs on its stack, so
 * park(), yield() and switchTo() pass an after-switch step that does the queueing once the fiber
 * is switched out. Fibers parked with this scheduler as home are counted in m_parked, which keeps
 * the threads from ending before they are woken. Abortable waits sit in a separate list under
 * m_waitMutex; stop() takes m_queueMutex while holding it, never the reverse.
 */
#include "voveri/fiber.h"
#include "voveri/scheduler.h"

#include <algorithm>
#include <cassert>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "voveri/exception.h"
#include "voveri/log.h"

namespace Voveri {

using detail::threadState;
using detail::ThreadState;

namespace {

Logger::ptr schedulerLog()
{
    static Logger::ptr log = Log::lookup("voveri:scheduler");
    return log;
}

}  // namespace

// ---- construction, start, stop ---------------------------------------------

Scheduler::Scheduler(size_t threads, bool useCaller, size_t batchSize)
    : m_threadCount(std::max<size_t>(threads, 1)), m_useCaller(useCaller),
      m_batchSize(std::max<size_t>(batchSize, 1))
{
    if (m_useCaller) {
        ThreadState& ts = threadState();
        // Tested before the thread state is changed, so a refused constructor leaves the scheduler
        // already on this thread in place.
        if (ts.scheduler)
            VOVERI_THROW(Exception("The calling thread already runs a scheduler"));
        m_callerRoot = Fiber::threadRoot();
        m_callerRoot->setScheduler(this);
        m_callerThread = currentThreadId();
        ts.scheduler = this;
        makeCallerDispatcher();
    }
}

Scheduler::~Scheduler()
{
    // A derived class has stopped already; this catches plain misuse.
    if (m_running && !m_threads.empty()) {
        VOVERI_LOG_ERROR(schedulerLog()) << "Scheduler destroyed while running";
    }
    {
        std::lock_guard<std::mutex> g(m_queueMutex);
        if (!m_queue.empty()) {
            VOVERI_LOG_WARN(schedulerLog()) << m_queue.size()
                                            << " scheduled fibers never ran: the scheduler was "
                                               "scheduled to after it stopped";
        }
    }
    // threadState() belongs to the calling thread, so the caller's entries can only be cleared
    // from that thread. The dispatcher entry is a plain pointer to the fiber that
    // m_callerDispatcher owns and has to go before that fiber is released.
    if (m_useCaller && currentThreadId() == m_callerThread) {
        ThreadState& ts = threadState();
        if (ts.scheduler == this) {
            ts.scheduler = nullptr;
            ts.dispatcher = nullptr;
        }
        if (m_callerRoot->scheduler() == this) m_callerRoot->setScheduler(nullptr);
    }
    m_callerDispatcher.reset();
}

// Needed once per drain: a dispatcher fiber whose loop has ended leaves through exitFiber() for
// good, so stop() calls this again to have one ready for the next wait or stop.
void Scheduler::makeCallerDispatcher()
{
    m_callerDispatcher = boost::make_shared<Fiber>(boost::bind(&Scheduler::dispatcherEntry, this));
    m_callerDispatcher->setScheduler(this);
    threadState().dispatcher = m_callerDispatcher.get();
}

Scheduler* Scheduler::getThis() { return threadState().scheduler; }

void Scheduler::start()
{
    std::lock_guard<std::mutex> g(m_startMutex);
    if (m_running) return;
    m_running = true;
    {
        std::lock_guard<std::mutex> w(m_waitMutex);
        m_stopping = false;
        m_acceptWaits = true;
    }
    // The caller counts as one of the threads: 4 threads in use-caller mode start 3 here, and 1
    // starts none, so queued fibers then run only while the caller's code waits or stops.
    const size_t own = m_threadCount - (m_useCaller ? 1 : 0);
    for (size_t i = 0; i < own; ++i) m_threads.emplace_back(&Scheduler::threadMain, this);
}

void Scheduler::stop()
{
    std::lock_guard<std::mutex> g(m_startMutex);
    // Draining switches away from the current fiber and comes back to m_callerRoot, so it is
    // possible only when that root fiber itself is calling.
    const bool drainHere = m_useCaller && currentThreadId() == m_callerThread &&
                           Fiber::current() == m_callerRoot;
    // A use-caller scheduler that was never started still goes on when its root fiber stops it, so
    // fibers queued on it get their run.
    if (!m_running && !drainHere) return;
    if (getThis() == this && !drainHere) {
        VOVERI_LOG_ERROR(schedulerLog()) << "Scheduler stopped from one of its own fibers";
    }

    {
        std::lock_guard<std::mutex> w(m_waitMutex);
        m_stopping = true;
        // Changed under the same lock as the walk below: a wait is either on the list already and
        // gets aborted, or comes later and is refused by registerWait().
        m_acceptWaits = false;
        // Every abortable wait of this scheduler ends with an abort now.
        typedef detail::WaitRecord::Link Link;
        // The links stay valid during the walk although finish() wakes their fibers: a woken fiber
        // has to pass unregisterWait(), which needs the mutex held here. A wait that was already
        // decided is left as it is.
        for (Link* l = static_cast<Link*>(m_waits); l;) {
            Link* next = l->next;
            l->record->finish(detail::WaitRecord::ABORTED);
            l = next;
        }
    }
    onStopping();
    tickleAll();

    if (drainHere) {
        // Run what is queued (and what that wakes) on this thread; the
        // dispatcher switches back here when nothing is left.
        Fiber::switchTo(m_callerDispatcher.get());
        makeCallerDispatcher();
    }
    for (std::thread& t : m_threads) {
        if (t.get_id() == currentThreadId()) {
            t.detach();
            continue;
        }
        t.join();
    }
    m_threads.clear();
    m_running = false;
    std::lock_guard<std::mutex> w(m_waitMutex);
    // Cleared only after the joins, because canExitLocked() must see it set for the threads to
    // leave their loops. m_acceptWaits stays false until the next start().
    m_stopping = false;
}

// ---- the dispatch loop -----------------------------------------------------

void Scheduler::threadMain()
{
    ThreadState& ts = threadState();
    Fiber* root = Fiber::threadRoot();
    root->setScheduler(this);
    ts.scheduler = this;
    // On an owned thread the root fiber itself is the dispatcher, so fibers switch back to the
    // thread's original stack. In use-caller mode the root is busy with the caller's code, hence
    // the separate dispatcher fiber there.
    ts.dispatcher = root;
    try {
        dispatch();
    } catch (...) {
        VOVERI_LOG_FATAL(schedulerLog()) << "Dispatcher failed: "
                                         << boost::current_exception_diagnostic_information();
    }
    ThreadState& after = threadState();
    after.scheduler = nullptr;
    after.dispatcher = nullptr;
}

void Scheduler::dispatcherEntry(Scheduler* self) { self->dispatch(); }

bool Scheduler::canExitLocked() const
{
    // The queue and m_parked must be read under one hold of m_queueMutex. A parked fiber is in
    // neither the queue nor a thread's batch, so without the count the threads could end before it
    // is woken.
    return m_stopping.load() && m_queue.empty() && m_parked == 0;
}

bool Scheduler::canExit()
{
    std::lock_guard<std::mutex> g(m_queueMutex);
    return canExitLocked();
}

void Scheduler::dispatch()
{
    std::vector<Task> batch;
    batch.reserve(m_batchSize);
    for (;;) {
        onDispatch();
        bool exit = false;
        {
            std::lock_guard<std::mutex> g(m_queueMutex);
            // With a batch size of 4 and 10 tasks queued, a lone thread takes 4, 4 and 2. Tasks in
            // a batch are out of reach of other threads and wait until the ones before them have
            // switched away.
            while (!m_queue.empty() && batch.size() < m_batchSize) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            if (batch.empty()) exit = canExitLocked();
        }
        if (exit) break;
        if (batch.empty()) {
            // Counted as idle before the queue is looked at again, so no wake-up is lost: a task
            // queued before the second look is seen by it, and one queued after it finds the count
            // above 0 and calls tickle().
            m_idleThreads.fetch_add(1);
            bool work;
            {
                std::lock_guard<std::mutex> g(m_queueMutex);
                work = !m_queue.empty() || canExitLocked();
            }
            if (!work) idle();
            m_idleThreads.fetch_sub(1);
            continue;
        }
        for (Task& task : batch) {
            // This reference ends with the loop pass. A fiber that parked, yielded or moved lives
            // on through its m_keepAlive, which the after-switch step or the later wake hands to a
            // queue.
            Fiber::ptr f = std::move(task.fiber);
            if (!f) {
                try {
                    f = boost::make_shared<Fiber>(std::move(task.fn));
                } catch (const std::exception& e) {
                    // Only this task is dropped; the rest of the batch still runs.
                    VOVERI_LOG_ERROR(schedulerLog()) << "Cannot make a fiber: " << e.what();
                    continue;
                }
            }
            f->setScheduler(this);
            Fiber::switchTo(f.get());
            // Back here: the fiber finished, parked, yielded or moved on; its
            // after-switch step has run.
        }
        batch.clear();
    }
    // Others may be idle while the last work ended here.
    tickleAll();
}

void Scheduler::enqueue(Task task)
{
    // The wake-up is sent with the queue locked: once a thread can take the
    // task, this call no longer touches the scheduler (the task may end in
    // the scheduler's destruction).
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_queue.push_back(std::move(task));
    if (m_idleThreads.load() > 0) tickle();
}

void Scheduler::schedule(boost::function<void()> fn)
{
    Task t;
    t.fn = std::move(fn);
    enqueue(std::move(t));
}

void Scheduler::schedule(Fiber::ptr fiber)
{
    // Set before queueing, since another thread may run the fiber as soon as it is in the queue.
    fiber->setScheduler(this);
    Task t;
    t.fiber = std::move(fiber);
    enqueue(std::move(t));
}

// Adds the task and lowers m_parked under one lock, so canExitLocked() goes from "0 queued, 1
// parked" to "1 queued, 0 parked" and never sees 0 and 0 in between, which would let the threads
// end too early.
void Scheduler::enqueueWoken(Fiber* fiber)
{
    std::lock_guard<std::mutex> g(m_queueMutex);
    Task t;
    t.fiber = std::move(fiber->m_keepAlive);
    m_queue.push_back(std::move(t));
    --m_parked;
    if (m_idleThreads.load() > 0) tickle();
}

// ---- switching, parking, waking ---------------------------------------------

void Scheduler::afterPark(Fiber* from, void*)
{
    // Runs once the fiber is switched out. If the state is still PARKING, it becomes PARKED and a
    // later wake() does the queueing; if wake() has already made it WOKEN_EARLY, the queueing
    // falls to this step. Either way exactly one side queues the fiber.
    int expected = Fiber::PARKING;
    if (from->m_park.compare_exchange_strong(expected, Fiber::PARKED)) return;
    // Woken while it was still switching away.
    from->m_park.store(Fiber::RUNNING);
    from->scheduler()->enqueueWoken(from);
}

// The scheduler comes in as the argument, and moving m_keepAlive into the queue passes on the
// reference that yield() took.
void Scheduler::afterYield(Fiber* from, void* arg)
{
    Scheduler* s = static_cast<Scheduler*>(arg);
    s->schedule(std::move(from->m_keepAlive));
}

void Scheduler::afterMove(Fiber* from, void* arg)
{
    Scheduler* target = static_cast<Scheduler*>(arg);
    target->schedule(std::move(from->m_keepAlive));
}

Fiber* Scheduler::prepareToPark()
{
    ThreadState& ts = threadState();
    Scheduler* s = ts.scheduler;
    Fiber* f = ts.current;
    if (!s || !f)
        VOVERI_THROW(Exception("Waiting needs a fiber scheduler on the calling thread"));
    if (f == ts.dispatcher)
        VOVERI_THROW(Exception("A scheduler's dispatch loop cannot wait"));
    f->setScheduler(s);
    // Keeps the fiber alive while nothing but a wait refers to it; enqueueWoken() moves this
    // reference into the queue.
    f->m_keepAlive = f->shared_from_this();
    {
        std::lock_guard<std::mutex> g(s->m_queueMutex);
        ++s->m_parked;
    }
    // From here on wake() has an effect. The reference and the count are set first because the
    // wake path uses up both.
    f->m_park.store(Fiber::PARKING);
    return f;
}

void Scheduler::cancelPark(Fiber* f)
{
    // Stored first, so a wake that arrives later finds RUNNING and returns without queueing. An
    // early wake is overwritten here and never reaches enqueueWoken(), so the count and the
    // reference have to be given back by hand.
    f->m_park.store(Fiber::RUNNING);
    Scheduler* s = f->scheduler();
    {
        std::lock_guard<std::mutex> g(s->m_queueMutex);
        --s->m_parked;
    }
    f->m_keepAlive.reset();
}

void Scheduler::park()
{
    ThreadState& ts = threadState();
    Fiber::switchTo(ts.dispatcher, &Scheduler::afterPark, nullptr);
}

void Scheduler::wake(Fiber* f)
{
    // A failed exchange reloads s and the loop decides afresh. For example, PARKING is read,
    // afterPark() makes it PARKED, the exchange fails, and the next pass queues the fiber.
    int s = f->m_park.load();
    for (;;) {
        if (s == Fiber::PARKING) {
            if (f->m_park.compare_exchange_weak(s, Fiber::WOKEN_EARLY)) return;
        } else if (s == Fiber::PARKED) {
            if (f->m_park.compare_exchange_weak(s, Fiber::RUNNING)) {
                f->scheduler()->enqueueWoken(f);
                return;
            }
        } else {
            // Running: it gave up parking (cancelPark) and consumed this wake.
            return;
        }
    }
}

void Scheduler::yield()
{
    ThreadState& ts = threadState();
    Fiber* f = ts.current;
    // Without a scheduler, or on the dispatcher itself, there is no loop to switch back to, so
    // only the operating system thread yields.
    if (!ts.scheduler || !f || f == ts.dispatcher) {
        std::this_thread::yield();
        return;
    }
    f->m_keepAlive = f->shared_from_this();
    Fiber::switchTo(ts.dispatcher, &Scheduler::afterYield, ts.scheduler);
}

void Scheduler::switchTo()
{
    ThreadState& ts = threadState();
    Scheduler* current = ts.scheduler;
    if (!current)
        VOVERI_THROW(Exception("Switching schedulers needs a scheduler on the calling thread"));
    if (current == this) return;
    Fiber* f = ts.current;
    if (f == ts.dispatcher) VOVERI_THROW(Exception("A scheduler's dispatch loop cannot move"));
    // The home changes before the switch, while the fiber still runs alone; afterMove() then
    // queues it on the target once its stack is free.
    f->setScheduler(this);
    f->m_keepAlive = f->shared_from_this();
    Fiber::switchTo(ts.dispatcher, &Scheduler::afterMove, this);
}

void Scheduler::exitFiber()
{
    ThreadState& ts = threadState();
    Fiber* self = ts.current;
    Fiber* target = ts.dispatcher;
    if (self == ts.dispatcher) {
        // The dispatch loop of a use-caller scheduler ends: back to the
        // caller's own code, which is waiting in stop().
        target = ts.scheduler->m_callerRoot;
        ts.dispatcher = nullptr;
    }
    Fiber::switchTo(target);
    // Reached only if something switched back into a finished fiber, whose body must not continue.
    std::abort();
}

// ---- abortable waits -------------------------------------------------------

bool Scheduler::registerWait(detail::WaitRecord* r, int slot)
{
    typedef detail::WaitRecord::Link Link;
    std::lock_guard<std::mutex> g(m_waitMutex);
    if (!m_acceptWaits) return false;
    Link* link = &r->links[slot];
    Link* head = static_cast<Link*>(m_waits);
    link->owner = this;
    link->record = r;
    link->prev = nullptr;
    link->next = head;
    if (head) head->prev = link;
    m_waits = link;
    return true;
}

void Scheduler::unregisterWait(detail::WaitRecord* r, int slot)
{
    typedef detail::WaitRecord::Link Link;
    std::lock_guard<std::mutex> g(m_waitMutex);
    Link* link = &r->links[slot];
    // A slot that is not linked with this scheduler is left alone, so a second call does nothing.
    if (link->owner != this) return;
    // With the list C, B, A, removing B joins C and A; removing C, which has no predecessor, makes
    // B the new head.
    if (link->prev)
        link->prev->next = link->next;
    else
        m_waits = link->next;
    if (link->next) link->next->prev = link->prev;
    link->owner = nullptr;
    link->prev = link->next = nullptr;
}

namespace detail {

WaitRegistration::WaitRegistration(WaitRecord& record, Scheduler* second) : m_record(record)
{
    // The fiber's home was set by prepareToPark(), which therefore has to run before a wait is
    // registered.
    Scheduler* first = record.fiber->scheduler();
    if (first && !first->registerWait(&record, 0)) throwAborted("The scheduler is stopping");
    m_owners[0] = first;
    // When the timer belongs to the fiber's own scheduler, slot 0 is enough and slot 1 stays
    // unused.
    if (second && second != first) {
        if (!second->registerWait(&record, 1)) {
            // The destructor does not run when a constructor throws, so the first registration is
            // undone here; otherwise the list would keep a link into a record that is about to go.
            if (first) first->unregisterWait(&record, 0);
            m_owners[0] = nullptr;
            throwAborted("The timer's scheduler is stopping");
        }
        m_owners[1] = second;
    }
}

WaitRegistration::~WaitRegistration()
{
    for (int slot = 0; slot < 2; ++slot)
        if (m_owners[slot]) m_owners[slot]->unregisterWait(&m_record, slot);
}

void throwAborted(const char* what) { VOVERI_THROW(OperationAbortedException(what)); }

}  // namespace detail

// ---- SchedulerSwitcher -------------------------------------------------------

SchedulerSwitcher::SchedulerSwitcher(Scheduler* target) : m_caller(Scheduler::getThis())
{
    if (!m_caller)
        VOVERI_THROW(Exception("Switching schedulers needs a scheduler on the calling thread"));
    // A null target leaves the fiber where it is, yet the end of the scope still returns it to
    // m_caller if it has moved by itself.
    if (target) target->switchTo();
}

SchedulerSwitcher::~SchedulerSwitcher() { switchBack(); }

void SchedulerSwitcher::switchBack()
{
    if (m_caller) {
        Scheduler* caller = m_caller;
        // Cleared before the move, so the destructor does not switch a second time after an
        // explicit switchBack().
        m_caller = nullptr;
        caller->switchTo();
    }
}

}  // namespace Voveri
