#pragma once
// Where the poll-loop thread meets the base library's poll loop: installs
// the default poll implementation and runs the main poll class's loop, in
// slices of at most one second, until *exitFlag is 1.
#include <atomic>
#include <cstdint>

namespace Ui {

void runPollLoop(std::atomic<uint8_t>* exitFlag);

}  // namespace Ui
