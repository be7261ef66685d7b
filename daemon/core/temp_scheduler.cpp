#include "daemon/core/temp_scheduler.h"

namespace Sync {

TempScheduler::TempScheduler()
{
    if (!Voveri::Scheduler::getThis()) m_pool.reset(new Voveri::WorkerPool(1, true, 1));
}

TempScheduler::~TempScheduler()
{
    // Deleting the pool stops it: fibers it still holds run to their end here.
    m_pool.reset();
}

}  // namespace Sync
