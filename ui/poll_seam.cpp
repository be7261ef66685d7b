#include "ui/poll_seam.h"

#include <chrono>
#include <thread>

namespace Ui {

// Until the base library's poll loop is linked in, the thread keeps its
// place and its exit rule: nothing is registered with it yet (the updater
// is its only user), so it only watches the flag in one-second slices.
void runPollLoop(std::atomic<uint8_t>* exitFlag)
{
    while (exitFlag->load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace Ui
