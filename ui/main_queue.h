#pragma once
// Hops to the main thread. Any thread posts a closure; the main thread runs
// the closures one at a time in the order they were posted. The closures go
// through a queue of our own under a standard mutex (so the hand-over is a
// plain lock hand-over between the threads), and one write to an eventfd
// that the main loop watches wakes the main thread for each batch.
//
// A closure that runs a nested event loop (a modal alert) holds up the
// closures behind it until it returns: their order is kept.
#include <QObject>

class QSocketNotifier;

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Ui {

class MainQueue : public QObject {
    Q_OBJECT
public:
    /// The queue of the application's main thread; made on first use, which
    /// must be on the main thread after the application object exists.
    static MainQueue& instance();

    /// Queues `fn` for the main thread; never waits.
    void post(std::function<void()> fn);
    /// Runs what is queued (main thread); returns how many ran.
    size_t drain();
    /// Closures posted and not run yet.
    size_t pending() const;
    /// Batches woken so far (each a turn of the main loop).
    uint64_t wakeCount() const { return m_wakes.load(std::memory_order_relaxed); }

private:
    MainQueue();

    mutable std::mutex m_mutex;
    std::deque<std::function<void()> > m_queue;
    bool m_wakePending = false;
    bool m_draining = false;
    std::atomic<uint64_t> m_wakes{0};
    int m_wakeFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

/// MainQueue::instance().post(fn).
void postToMain(std::function<void()> fn);

}  // namespace Ui
