#pragma once
// Where the poll-loop thread meets the base library's poll loop: installs
// the default poll implementation, and runs the main poll class's loop (in
// waits of at most one second) until *exitFlag reads 1.
#include <cstdint>

namespace Ui {

/// Installs the default poll implementation (before anything registers).
void installPollLoop();
/// Runs the main poll class's loop until *exitFlag reads 1.
void runPollLoop(uint8_t* exitFlag);

}  // namespace Ui
