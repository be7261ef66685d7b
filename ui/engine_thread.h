#pragma once
// The engine-control thread: the one thread that calls the engine object.
// Work is queued from any thread and runs in order; posting never waits.
// Only stopAndJoin() waits, and it is called by the main thread at quit,
// while the control thread never waits for the main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Ui {

class EngineThread {
public:
    EngineThread();
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    /// Queues `fn`; false (and dropped) once the thread is stopping.
    bool post(std::function<void()> fn);
    /// Runs `last` after everything queued, then ends the thread and joins it.
    void stopAndJoin(std::function<void()> last = std::function<void()>());
    /// Waits until everything queued before this call has run.
    void flush();
    bool isControlThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()> > m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace Ui
