#pragma once
// Gives the calling thread a fiber scheduler for one scope when it has none,
// so that fiber mutexes, conditions and events can be used from threads the
// fiber kit does not run (the ping thread, the remote change detector's
// thread, the user interface's threads). Make one on the stack; destroy it on
// the thread that made it. On a thread that already has a scheduler (an
// IOManager or worker-pool thread, a fiber) it does nothing.

#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>

#include "voveri/workerpool.h"

namespace Sync {

class TempScheduler : boost::noncopyable {
public:
    TempScheduler();
    /// Stops and deletes the pool, if one was made.
    ~TempScheduler();

    /// The pool made for this scope, or null when the thread had a scheduler.
    Voveri::WorkerPool* pool() const { return m_pool.get(); }

private:
    boost::scoped_ptr<Voveri::WorkerPool> m_pool;
};

}  // namespace Sync
