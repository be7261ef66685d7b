#pragma once
// An event that one fiber waits on, with an optional time-out, until another
// fiber or a thread with a scheduler sets it.
//
// `wait` answers true when the event was set and false when the time-out
// passed first. A set that no blocking wait has consumed stays: every later
// wait returns true at once until `reset` or until a wait that blocked takes
// it. One waiter at a time. The time-out runs on a timer of the IOManager the
// event was made with.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace Voveri {
class IOManager;
}

namespace Sync {

class FiberEvent : boost::noncopyable {
public:
    explicit FiberEvent(boost::shared_ptr<Voveri::IOManager> ioManager);
    ~FiberEvent();

    /// Blocks the calling fiber until the event is set (true) or `timeoutUs`
    /// microseconds have passed (false); 0 waits without a time limit.
    bool wait(unsigned long long timeoutUs = 0);
    /// Sets the event and releases the waiter.
    void set();
    /// Clears the event and cancels a pending time-out.
    void reset();

    struct State;

private:
    // Everything lives in a shared state so that a time-out callback that is
    // already on its way when the event is set, reset or destroyed finds
    // either a newer generation or nothing at all.
    boost::shared_ptr<State> m_state;
};

}  // namespace Sync
