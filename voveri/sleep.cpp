#include "voveri/sleep.h"

#include <boost/make_shared.hpp>

#include "voveri/iomanager.h"
#include "voveri/scheduler.h"
#include "voveri/wait_detail.h"

namespace Voveri {

void sleep(TimerManager& timers, unsigned long long us)
{
    // The record is shared with the timer's callback, which may still run
    // after an aborted sleep has returned.
    boost::shared_ptr<detail::WaitRecord> record =
        boost::make_shared<detail::WaitRecord>(Scheduler::prepareToPark());
    detail::ParkGuard guard(*record);
    guard.registerWith(dynamic_cast<Scheduler*>(&timers));
    Timer::ptr timer = timers.registerTimer(us, [record]() {
        record->finish(detail::WaitRecord::WOKEN);
    });
    guard.park();
    timer->cancel();
    if (record->state.load() == detail::WaitRecord::ABORTED)
        detail::throwAborted("Sleep cut short: the scheduler is stopping");
}

void sleep(IOManager& ioManager, unsigned long long us)
{
    sleep(static_cast<TimerManager&>(ioManager), us);
}

}  // namespace Voveri
