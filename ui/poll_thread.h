#pragma once
// The poll-loop thread: started first thing in main, it runs the base
// library's poll loop for the updater's descriptor and timer callbacks until
// its exit flag is set. The flag is only set by stopPollLoopThread, which the
// never-released controller never calls, so the loop runs to the end of the
// process.
#include <atomic>
#include <cstdint>

namespace Ui {

/// The loop's exit flag: 0 keeps it running, 1 makes it return; read and
/// written only through the poll library's atomic accessors.
extern uint8_t gPollLoopExit;

/// Installs the poll layer (once) on the calling thread, then starts the
/// thread (it is let go without joining).
void startPollLoopThread();
/// The thread's body.
void pollLoopThread();
/// Sets the exit flag; the loop notices it within a second.
void stopPollLoopThread();
/// Whether the loop is running (for tests).
bool pollLoopRunning();

}  // namespace Ui
