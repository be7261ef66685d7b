#pragma once
// Sleeping fibers. The calling fiber gives its thread to other fibers and is
// woken after `us` microseconds by `timers`' clock. Throws
// Voveri::OperationAbortedException when the fiber's scheduler or the timer
// manager's IOManager stops during the sleep (or is stopping already).

#include "voveri/timer.h"

namespace Voveri {

class IOManager;

void sleep(TimerManager& timers, unsigned long long us);
void sleep(IOManager& ioManager, unsigned long long us);

}  // namespace Voveri
