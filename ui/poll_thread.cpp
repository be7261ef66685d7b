#include "ui/poll_thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui/poll_seam.h"

namespace Ui {

std::atomic<uint8_t> gPollLoopExit{0};

namespace {
std::atomic<bool> g_running{false};
}

void pollLoopThread()
{
    pthread_setname_np(pthread_self(), "poll-loop");
    gPollLoopExit.store(0);
    g_running.store(true);
    runPollLoop(&gPollLoopExit);
    g_running.store(false);
}

void startPollLoopThread()
{
    std::thread(&pollLoopThread).detach();
}

void stopPollLoopThread()
{
    gPollLoopExit.store(1);
}

bool pollLoopRunning()
{
    return g_running.load();
}

}  // namespace Ui
