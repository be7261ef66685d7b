#pragma once
// How the kit's waits park a fiber (internal to the kit).
//
//   WaitRecord rec(Scheduler::prepareToPark());  // the fiber is "parking" now
//   ParkGuard guard(rec);
//   guard.registerWith(nullptr);   // abortable by stop(); throws when stopping
//   ... publish &rec where wakers find it, or return early (guard undoes it)
//   guard.park();                  // returns once rec.finish() woke it
//
// Every waker decides through rec.finish(), so a normal wake and an abort
// never both happen.

#include "voveri/exception.h"
#include "voveri/scheduler.h"

namespace Voveri {
namespace detail {

class ParkGuard : boost::noncopyable {
public:
    explicit ParkGuard(WaitRecord& record) : m_record(record) {}
    ~ParkGuard()
    {
        delete m_registration;
        if (!m_parked) Scheduler::cancelPark(m_record.fiber);
    }

    /// Makes the wait abortable by the waiter's scheduler (and `second`).
    void registerWith(Scheduler* second)
    {
        m_registration = new WaitRegistration(m_record, second);
    }

    void park()
    {
        m_parked = true;
        Scheduler::park();
    }

    bool aborted() const { return m_record.state.load() == WaitRecord::ABORTED; }

private:
    WaitRecord& m_record;
    WaitRegistration* m_registration = nullptr;
    bool m_parked = false;
};

}  // namespace detail
}  // namespace Voveri
