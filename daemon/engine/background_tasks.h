#pragma once
// A small runner for periodic engine tasks: one fiber on the engine's
// IOManager that wakes once per tick and, every 30 ticks, runs each task
// whose interval (a setting in seconds, read at every pass; 0 or less
// disables the task) has elapsed since its last run. A task that throws
// keeps its last run time, and the tasks after it wait for the next pass.
//
// Tasks are added before start; start and stop are called once each.

#include <ctime>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "voveri/config.h"
#include "voveri/fibersync.h"

namespace Voveri {
class IOManager;
}

class BackgroundTasks : boost::noncopyable {
public:
    typedef boost::function<time_t()> WallClock;

    struct task {
        time_t lastRun;
        boost::shared_ptr<Voveri::ConfigVar<int> > interval;
        boost::function<void()> fn;
    };

    /// `wallClock` gives the seconds the intervals are measured in
    /// (time(nullptr) when empty).
    BackgroundTasks(boost::shared_ptr<Voveri::IOManager> ioManager, unsigned long tickMicroseconds,
                    const WallClock& wallClock = WallClock());
    /// Stops the runner and waits for it.
    ~BackgroundTasks();

    /// A task that first runs at the first pass (`runAtFirstPass`) or one
    /// interval after now.
    void addTask(const boost::shared_ptr<Voveri::ConfigVar<int> >& interval, const boost::function<void()>& fn,
                 bool runAtFirstPass);
    void start();
    /// Returns when the runner has ended (at once when it never started).
    void stop();

private:
    void run();
    void runDueTasks();
    time_t now() const;

    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    std::vector<task> m_tasks;
    std::atomic<bool> m_stopping;
    Voveri::FiberEvent m_exitEvent;
    unsigned long m_tick;
    WallClock m_wallClock;
};
