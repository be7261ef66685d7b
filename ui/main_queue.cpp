#include "ui/main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <exception>
#include <string>

#include "platform/log.h"

namespace Ui {

MainQueue::MainQueue()
{
    // The wake-up is an eventfd that the main loop watches: a plain write
    // and read between the threads, no cross-thread call into the toolkit.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_notifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        uint64_t count = 0;
        ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
        (void)ignored;
        drain();
    });
}

MainQueue& MainQueue::instance()
{
    // Never destroyed: engine threads may post until the process ends.
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void MainQueue::post(std::function<void()> fn)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(fn));
        if (!m_wakePending) {
            m_wakePending = true;
            wake = true;
        }
    }
    if (wake) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

size_t MainQueue::drain()
{
    size_t batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A nested loop of a closure that is running leaves the rest to it.
        if (m_draining)
            return 0;
        m_draining = true;
        // One turn runs what was queued when it began; what the closures
        // queue meanwhile waits for the next turn, so a coalesced hop that
        // asks for itself again runs at most once per turn.
        batch = m_queue.size();
    }
    m_wakes.fetch_add(1, std::memory_order_relaxed);
    size_t ran = 0;
    for (; ran < batch; ++ran) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty())
                break;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            fn();
        } catch (const std::exception& e) {
            Platform::uiLog(1, std::string("MainQueue - a main-thread task failed: ") + e.what());
        } catch (...) {
            Platform::uiLog(1, "MainQueue - a main-thread task failed.");
        }
    }
    bool more;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining = false;
        more = !m_queue.empty();
        m_wakePending = more;
    }
    if (more) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
        (void)ignored;
    }
    return ran;
}

size_t MainQueue::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void postToMain(std::function<void()> fn)
{
    MainQueue::instance().post(std::move(fn));
}

}  // namespace Ui
