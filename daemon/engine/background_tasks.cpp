/*
 * Runs periodic callbacks from a single fiber that sleeps one tick at a time and counts ticks
 * towards a pass. The fiber walks the task list without a lock, so the list must not change once
 * start has been called. Stopping sets a flag and waits on the exit event, which is set from
 * construction until start and again when the loop has ended.
 */
#include "daemon/engine/background_tasks.h"

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "daemon/core/temp_scheduler.h"
#include "voveri/exception.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"
#include "voveri/sleep.h"

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:backgroundtasks");

// Passes come every this many ticks.
static const unsigned kTicksPerPass = 30;

BackgroundTasks::BackgroundTasks(boost::shared_ptr<Voveri::IOManager> ioManager, unsigned long tickMicroseconds,
                                 const WallClock& wallClock)
    : m_ioManager(ioManager), m_stopping(false), m_exitEvent(false), m_tick(tickMicroseconds), m_wallClock(wallClock)
{
    m_exitEvent.set();
}

BackgroundTasks::~BackgroundTasks()
{
    m_stopping = true;
    if (!m_exitEvent.isSet()) {
        Sync::TempScheduler scheduler;
        m_exitEvent.wait();
    }
    m_tasks.clear();
    m_ioManager.reset();
}

time_t BackgroundTasks::now() const
{
    return m_wallClock ? m_wallClock() : time(nullptr);
}

void BackgroundTasks::addTask(const boost::shared_ptr<Voveri::ConfigVar<int> >& interval,
                              const boost::function<void()>& fn, bool runAtFirstPass)
{
    task t;
    // Zero puts the last run at the epoch, so under time() an ordinary interval has already
    // elapsed at the first pass.
    t.lastRun = runAtFirstPass ? 0 : now();
    t.interval = interval;
    t.fn = fn;
    m_tasks.push_back(t);
}

void BackgroundTasks::start()
{
    // Cleared before scheduling, or a stop right after could find it set and return while the
    // fiber still runs.
    m_exitEvent.reset();
    m_ioManager->schedule(boost::bind(&BackgroundTasks::run, this));
}

void BackgroundTasks::stop()
{
    m_stopping = true;
    if (m_exitEvent.isSet())
        return;
    Sync::TempScheduler scheduler;
    m_exitEvent.wait();
}

void BackgroundTasks::run()
{
    unsigned n = 0;
    while (!m_stopping) {
        // Kept for the handler: a pass that throws has before = 29 and n = 0, so n goes back to 29
        // and the next tick makes 30. A failed sleep at 5 leaves 5.
        unsigned before = n;
        try {
            Voveri::sleep(*m_ioManager, m_tick);
            if (++n >= kTicksPerPass) {
                n = 0;
                runDueTasks();
            }
        } catch (const Voveri::OperationAbortedException&) {
            break;
        } catch (...) {
            VOVERI_LOG_DEBUG(g_log) << "caught exception: " << boost::current_exception_diagnostic_information();
            // A failing pass is tried again after one more tick.
            n = before >= kTicksPerPass - 1 ? kTicksPerPass - 1 : before;
        }
    }
    m_exitEvent.set();
}

void BackgroundTasks::runDueTasks()
{
    time_t t = now();
    for (size_t i = 0; i < m_tasks.size() && !m_stopping; ++i) {
        task& entry = m_tasks[i];
        int interval = entry.interval->val();
        if (interval > 0 && t - entry.lastRun >= interval) {
            entry.fn();
            // The start time of the pass is stored, so a slow task does not push back its next
            // run.
            entry.lastRun = t;
        }
    }
}
