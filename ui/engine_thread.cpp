/*
 * Runs queued functions one at a time on a dedicated thread. post() adds to the queue under
 * m_mutex and wakes run(), which takes one function out and calls it with the mutex released, so a
 * running function can post more.
 */
#include "ui/engine_thread.h"

#include <exception>
#include <future>
#include <string>

#include <pthread.h>

#include "platform/log.h"

namespace Ui {

// m_thread is declared last, so the mutex, the queue and the flag exist before run() uses them.
EngineThread::EngineThread() : m_thread([this] { run(); }) {}

EngineThread::~EngineThread()
{
    stopAndJoin();
}

bool EngineThread::post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    m_queue.push_back(std::move(fn));
    m_wake.notify_one();
    return true;
}

void EngineThread::stopAndJoin(std::function<void()> last)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            if (last)
                m_queue.push_back(std::move(last));
            m_stopping = true;
            m_wake.notify_one();
        }
    }
    // Joining from the control thread would make it wait for itself.
    if (m_thread.joinable() && !isControlThread())
        m_thread.join();
}

void EngineThread::flush()
{
    if (isControlThread())
        return;
    // std::function needs a copyable callable and std::promise is move-only, hence the shared
    // pointer.
    auto done = std::make_shared<std::promise<void> >();
    std::future<void> finished = done->get_future();
    if (!post([done] { done->set_value(); }))
        return;
    finished.wait();
}

void EngineThread::run()
{
    pthread_setname_np(pthread_self(), "engine-control");
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping ends the loop only once the queue is empty, so work queued before the stop
            // still runs.
            if (m_queue.empty())
                return;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            fn();
        } catch (const std::exception& e) {
            Platform::uiLog(1, std::string("EngineThread - an engine call failed: ") + e.what());
        } catch (...) {
            Platform::uiLog(1, "EngineThread - an engine call failed.");
        }
    }
}

}  // namespace Ui
