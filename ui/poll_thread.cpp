#include "ui/poll_thread.h"

#include <pthread.h>

#include <mutex>
#include <thread>

#include "poll/poll.h"
#include "ui/poll_seam.h"

namespace Ui {

uint8_t gPollLoopExit = 0;

namespace {
std::atomic<bool> g_running{false};
}

void pollLoopThread()
{
    pthread_setname_np(pthread_self(), "poll-loop");
    Poll_SetExitFlag(&gPollLoopExit, 0);
    g_running.store(true);
    runPollLoop(&gPollLoopExit);
    g_running.store(false);
}

void startPollLoopThread()
{
    // Installed here, before the thread starts: a registration made right
    // after this call (the updater's, at start-up) finds the poll layer.
    static std::once_flag installed;
    std::call_once(installed, [] { installPollLoop(); });
    std::thread(&pollLoopThread).detach();
}

void stopPollLoopThread()
{
    Poll_SetExitFlag(&gPollLoopExit, 1);
}

bool pollLoopRunning()
{
    return g_running.load();
}

}  // namespace Ui
