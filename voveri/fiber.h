#pragma once
#include <thread>
// Fibers: cooperatively switched execution contexts, each with its own stack.
//
// A fiber runs one function on a stack of its own (mmap'ed, with an
// inaccessible guard page below it, large enough for libcurl, libxml2, SQLite
// and ICU). Fibers are run by a Voveri::Scheduler; user code normally never
// switches by hand but schedules functions and blocks on the fiber locks of
// fibersync.h, which give the thread to other fibers while they wait.
//
// Switching is done with Boost.Context's fiber (fcontext, the assembler
// back end). Every switch is announced to AddressSanitizer and
// ThreadSanitizer when the build uses them, so sanitizer builds understand
// the stack changes. BOOST_USE_ASAN must NOT be defined: it selects the
// ucontext back end with annotations of its own, which would double ours.
//
// A thread that runs a scheduler also has a fiber object for its own stack
// (the thread's "root" fiber): it owns no stack and cannot be scheduled
// elsewhere than its scheduler decides, but it can block on fiber locks and
// move between schedulers like any other fiber.

#include <atomic>
#include <cstddef>

#include <boost/context/fiber.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace Voveri {

class Scheduler;

class Fiber : public boost::enable_shared_from_this<Fiber>, boost::noncopyable {
public:
    typedef boost::shared_ptr<Fiber> ptr;

    enum State {
        INIT,  ///< made, never run
        EXEC,  ///< running on some thread
        HOLD,  ///< switched out (ready, parked or moving between schedulers)
        TERM,  ///< its function has returned (or thrown, which was logged)
    };

    /// Stack size used when 0 is given.
    static const size_t DEFAULT_STACK_SIZE = 512 * 1024;

    /// A fiber that will run `body` once. Whatever escapes `body` is caught
    /// and logged (category "voveri:fiber"), never let out of the fiber.
    explicit Fiber(boost::function<void()> body, size_t stackSize = 0);
    ~Fiber();

    /// The fiber running on the calling thread: a scheduled fiber, or the
    /// thread's root fiber; null on a thread that never ran a scheduler.
    static ptr getThis();
    /// Same as getThis() without touching the reference count.
    static Fiber* current();

    State state() const { return m_state; }
    /// True for the fiber object of a thread's own stack.
    bool isRoot() const { return m_stack == nullptr; }
    /// The scheduler this fiber runs on, or will be put on when it is woken.
    Scheduler* scheduler() const { return m_scheduler; }

    // ---- used by the kit's schedulers and locks -------------------------
    /// Runs after a switch on the thread that switched, once the fiber that
    /// switched away is fully saved (so another thread may resume it).
    typedef void (*AfterSwitch)(Fiber* from, void* arg);

    /// Switches from the calling fiber to `target` (same thread). `after`
    /// runs in `target`'s context once the caller is saved. Returns when
    /// some thread switches back to the caller.
    static void switchTo(Fiber* target, AfterSwitch after = nullptr, void* arg = nullptr);

    /// Makes (once) and returns the root fiber of the calling thread.
    static Fiber* threadRoot();

    void setScheduler(Scheduler* s) { m_scheduler = s; }

    /// Parking (see Scheduler::prepareToPark, park and wake): a waiting
    /// fiber is PARKING from the moment its wakers may see it until it is
    /// saved (PARKED). Scheduler::wake may come while it is still PARKING
    /// (WOKEN_EARLY); it is then rescheduled as soon as it is saved. Exactly
    /// one wake per park.
    enum ParkState { RUNNING = 0, PARKING = 1, PARKED = 2, WOKEN_EARLY = 3 };

private:
    friend class Scheduler;
    Fiber();  // root fiber of the calling thread

    void begin(boost::context::fiber&& from);
    [[noreturn]] void entry();
    void runBody();
    static void afterSwitch(boost::context::fiber&& from);

    boost::function<void()> m_body;
    void* m_stack = nullptr;  // mmap'ed region (guard page included); null for a root fiber
    size_t m_stackSize = 0;   // usable size above the guard page
    State m_state = INIT;
    Scheduler* m_scheduler = nullptr;
    std::atomic<int> m_park{RUNNING};
    boost::shared_ptr<Fiber> m_keepAlive;  // holds a parked or moving fiber
    bool m_dying = false;
    // The saved context while switched out. Never destroyed while it holds a
    // context: a finished fiber is simply dropped with its stack, so nothing
    // is unwound behind the sanitizers' back.
    union {
        boost::context::fiber m_ctx;
    };
    // Sanitizer bookkeeping.
    void* m_tsanFiber = nullptr;
    const void* m_asanBottom = nullptr;
    size_t m_asanSize = 0;
};

namespace detail {
/// The kit's per-thread state (see fiber.cpp).
struct ThreadState {
    Fiber* current = nullptr;           // running fiber
    boost::shared_ptr<Fiber> root;      // fiber object of the thread's own stack
    Fiber* from = nullptr;              // the fiber that just switched away
    Fiber::AfterSwitch after = nullptr; // what to run once it is saved
    void* afterArg = nullptr;
    Scheduler* scheduler = nullptr;     // scheduler running on this thread
    Fiber* dispatcher = nullptr;        // context running the dispatch loop here
};
ThreadState& threadState();
}  // namespace detail

/// The calling thread's id, read afresh at every call. A fiber can resume on
/// another thread after any switch, while std::this_thread::get_id() is built
/// on pthread_self(), which the compiler may treat as constant for a whole
/// function; code that can switch must use this instead.
std::thread::id currentThreadId();

}  // namespace Voveri
