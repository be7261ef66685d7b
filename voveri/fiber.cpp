#include "voveri/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "voveri/exception.h"
#include "voveri/log.h"
#include "voveri/scheduler.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VOVERI_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VOVERI_TSAN 1
#endif

namespace Voveri {

namespace {

Logger::ptr fiberLog()
{
    static Logger::ptr log = Log::lookup("voveri:fiber");
    return log;
}

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Stacks of the default size are kept for reuse: a fiber per timer callback
// or scheduled function would otherwise cost an mmap and a munmap each.
class StackCache {
public:
    static StackCache& instance()
    {
        static StackCache* cache = new StackCache;  // outlives every thread
        return *cache;
    }

    void* take()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_free.empty()) return nullptr;
        void* p = m_free.back();
        m_free.pop_back();
        return p;
    }
    bool give(void* p)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_free.size() >= kMax) return false;
        m_free.push_back(p);
        return true;
    }

private:
    static const size_t kMax = 64;
    std::mutex m_mutex;
    std::vector<void*> m_free;
};

void* mapStack(size_t usable)
{
    const size_t guard = pageSize();
    void* p = ::mmap(nullptr, usable + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The lowest page stays inaccessible: an overflow faults instead of
    // silently writing into whatever lies below.
    if (::mprotect(p, guard, PROT_NONE) != 0) {
        ::munmap(p, usable + guard);
        throw std::bad_alloc();
    }
    return p;
}

void unmapStack(void* p, size_t usable)
{
    const size_t guard = pageSize();
#if defined(VOVERI_ASAN)
    // Frames of the finished fiber leave poisoned redzones behind.
    __asan_unpoison_memory_region(static_cast<char*>(p) + guard, usable);
#endif
    if (usable == Fiber::DEFAULT_STACK_SIZE && StackCache::instance().give(p)) return;
    ::munmap(p, usable + guard);
}

// Boost.Context takes the stack we already mapped; releasing it is ours.
struct GivenStack {
    boost::context::stack_context sctx;
    boost::context::stack_context allocate() { return sctx; }
    void deallocate(boost::context::stack_context&) noexcept {}
};

void* currentFiberForLog() { return Fiber::current(); }

struct InstallLogHook {
    InstallLogHook() { Log::setCurrentFiberFunction(&currentFiberForLog); }
} g_installLogHook;

}  // namespace

namespace detail {

// Thread-local state is only reached through this function: a fiber may
// resume on another thread, and the compiler must not reuse a thread-local
// address computed before a switch.
__attribute__((noinline, noipa)) ThreadState& threadState()
{
    static thread_local ThreadState state;
    asm volatile("" ::: "memory");
    return state;
}

}  // namespace detail

using detail::threadState;

Fiber::Fiber() : m_state(EXEC)
{
    new (&m_ctx) boost::context::fiber();
#if defined(VOVERI_TSAN)
    m_tsanFiber = __tsan_get_current_fiber();
#endif
}

Fiber::Fiber(boost::function<void()> body, size_t stackSize) : m_body(std::move(body))
{
    const size_t page = pageSize();
    m_stackSize = stackSize ? (stackSize + page - 1) / page * page : DEFAULT_STACK_SIZE;
    if (m_stackSize == DEFAULT_STACK_SIZE) m_stack = StackCache::instance().take();
    if (!m_stack) m_stack = mapStack(m_stackSize);
    char* bottom = static_cast<char*>(m_stack) + page;
    m_asanBottom = bottom;
    m_asanSize = m_stackSize;

    GivenStack stack;
    stack.sctx.size = m_stackSize;
    stack.sctx.sp = bottom + m_stackSize;
#if defined(VOVERI_TSAN)
    // Making the context runs its first instructions on the new stack; they
    // belong to the new fiber.
    m_tsanFiber = __tsan_create_fiber(0);
    void* creator = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(m_tsanFiber, 0);
#endif
    new (&m_ctx) boost::context::fiber(std::allocator_arg, std::move(stack),
                                       [this](boost::context::fiber&& from) {
                                           begin(std::move(from));
                                           return boost::context::fiber();
                                       });
#if defined(VOVERI_TSAN)
    __tsan_switch_to_fiber(creator, 0);
#endif
}

Fiber::~Fiber()
{
    // m_ctx is deliberately not destroyed: a finished fiber is never resumed,
    // and a fiber that never ran holds nothing on its stack but the context
    // record (whose parts are trivially destructible).
    if (m_stack) {
        if (m_state == HOLD) {
            VOVERI_LOG_ERROR(fiberLog()) << "Destroying a suspended fiber " << this
                                         << "; what its stack holds is lost";
        }
#if defined(VOVERI_TSAN)
        __tsan_destroy_fiber(m_tsanFiber);
#endif
        unmapStack(m_stack, m_stackSize);
    }
}

Fiber* Fiber::current() { return threadState().current; }

Fiber::ptr Fiber::getThis()
{
    Fiber* f = threadState().current;
    return f ? f->shared_from_this() : Fiber::ptr();
}

Fiber* Fiber::threadRoot()
{
    detail::ThreadState& ts = threadState();
    if (!ts.root) {
        ts.root.reset(new Fiber());
        if (!ts.current) ts.current = ts.root.get();
    }
    return ts.root.get();
}

void Fiber::switchTo(Fiber* target, AfterSwitch after, void* arg)
{
    detail::ThreadState& ts = threadState();
    Fiber* self = ts.current;
    ts.from = self;
    ts.after = after;
    ts.afterArg = arg;
    ts.current = target;
    if (self->m_state != TERM) self->m_state = HOLD;
    target->m_state = EXEC;
#if defined(VOVERI_ASAN)
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(self->m_dying ? nullptr : &fakeStack, target->m_asanBottom,
                                   target->m_asanSize);
#endif
#if defined(VOVERI_TSAN)
    __tsan_switch_to_fiber(target->m_tsanFiber, 0);
#endif
    boost::context::fiber back = std::move(target->m_ctx).resume();
#if defined(VOVERI_ASAN)
    const void* fromBottom = nullptr;
    size_t fromSize = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &fromBottom, &fromSize);
    Fiber* from = threadState().from;
    if (!from->m_stack) {
        from->m_asanBottom = fromBottom;
        from->m_asanSize = fromSize;
    }
#endif
    afterSwitch(std::move(back));
}

void Fiber::afterSwitch(boost::context::fiber&& back)
{
    detail::ThreadState& ts = threadState();
    Fiber* from = ts.from;
    // Empty while `from` ran: its context was taken out when it was resumed.
    from->m_ctx = std::move(back);
    AfterSwitch after = ts.after;
    void* arg = ts.afterArg;
    ts.after = nullptr;
    ts.afterArg = nullptr;
    ts.from = nullptr;
    if (after) after(from, arg);
}

void Fiber::begin(boost::context::fiber&& from)
{
#if defined(VOVERI_ASAN)
    // First arrival on this stack: finish the switch the resumer started,
    // and learn the resumer's stack when it is a thread's own one.
    const void* fromBottom = nullptr;
    size_t fromSize = 0;
    __sanitizer_finish_switch_fiber(nullptr, &fromBottom, &fromSize);
    Fiber* resumer = threadState().from;
    if (resumer && !resumer->m_stack) {
        resumer->m_asanBottom = fromBottom;
        resumer->m_asanSize = fromSize;
    }
#endif
    afterSwitch(std::move(from));
    entry();
}

void Fiber::entry()
{
    runBody();
    m_state = TERM;
    m_dying = true;
    Scheduler::exitFiber();
    // Not reached: a finished fiber is never resumed.
    std::abort();
}

void Fiber::runBody()
{
    try {
        boost::function<void()> body;
        body.swap(m_body);
        body();
    } catch (const boost::exception& e) {
        VOVERI_LOG_ERROR(fiberLog()) << "Unhandled exception in fiber " << this << ": "
                                     << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(fiberLog()) << "Unhandled exception in fiber " << this << ": "
                                     << Voveri::describe(e);
    } catch (...) {
        VOVERI_LOG_ERROR(fiberLog()) << "Unhandled exception in fiber " << this << ": "
                                     << boost::current_exception_diagnostic_information();
    }
}

__attribute__((noinline)) std::thread::id currentThreadId()
{
    // The empty asm keeps the compiler from inferring that this function is
    // constant and reusing its result across a switch.
    asm volatile("" ::: "memory");
    return std::this_thread::get_id();
}

}  // namespace Voveri
