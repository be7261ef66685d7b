/*
 * A fiber on the given IOManager sends a changed-folder event with the rescan flag for the root,
 * then sleeps on a quit event for the configured interval and repeats. The fiber mutex makes
 * start() and stop() take turns; the fiber never takes it and shares only a Run object with them.
 * start() creates the Run and hands it to the fiber, stop() signals through it, and the fiber
 * answers with the exit event.
 */
#include "daemon/local/simple_fs_watcher.h"

#include <atomic>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "daemon/core/temp_scheduler.h"
#include "daemon/local/fiber_event.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:simple_fs_watcher");

static Voveri::ConfigVar<unsigned int>::ptr g_interval = Voveri::Config::lookup<unsigned int>(
    "sync.localscaninterval", 5u, "Interval between local scans, in seconds.");

static const unsigned long long kStopWaitUs = 5000000ULL;

// `running` is atomic because the fiber reads it without holding the mutex. `quit` goes from
// stop() to the fiber, `exit` the other way.
struct SimpleFsWatcher::Run {
    explicit Run(const boost::shared_ptr<Voveri::IOManager>& io) : running(true), quit(io), exit(io) {}
    std::atomic<bool> running;
    FiberEvent quit;
    FiberEvent exit;
};

SimpleFsWatcher::SimpleFsWatcher(const fs::Path& root,
                                 boost::shared_ptr<Voveri::IOManager> ioManager)
    : m_root(root), m_ioManager(ioManager), m_running(false)
{
}

SimpleFsWatcher::~SimpleFsWatcher()
{
    // The poll fiber holds the watcher, so only a fiber that already ended
    // (its scheduler stopped) can leave it marked running here.
    if (!m_running)
        return;
    try {
        // The last reference may be dropped on a thread without a scheduler, while stop() locks a
        // fiber mutex and waits on a fiber event. An exception must not leave the destructor.
        TempScheduler scheduler;
        stop();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the watcher failed: " << Voveri::describe(e);
    }
}

bool SimpleFsWatcher::start()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (!m_running) {
        m_running = true;
        m_run = boost::make_shared<Run>(m_ioManager);
        // The Run is bound by value, so a fiber that outlives its stop() still sees its own
        // cleared flag and never signals a later run.
        m_ioManager->schedule(boost::bind(&SimpleFsWatcher::run, shared_from_this(), m_run));
    }
    return true;
}

bool SimpleFsWatcher::stop()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (m_running) {
        m_running = false;
        boost::shared_ptr<Run> current = m_run;
        // The flag ends a fiber that has not reached its wait yet; the event wakes one that is
        // already sleeping.
        current->running = false;
        current->quit.set();
        if (!current->exit.wait(kStopWaitUs)) {
            VOVERI_LOG_WARN(g_log) << "Timed out waiting for exit event!";
        }
    }
    return true;
}

void SimpleFsWatcher::run(boost::shared_ptr<Run> run)
{
    try {
        sendStartEvent();
        while (run->running) {
            try {
                LocalEvent rescan;
                rescan.type = LocalEvent::ItemChanged;
                rescan.kind = LocalEvent::Folder;
                rescan.path = m_root.toString();
                rescan.rescan = true;
                sendEvent(rescan);
            } catch (const Voveri::OperationAbortedException&) {
                // Rethrown to end the loop; other failures are logged and the next round tries
                // again.
                throw;
            } catch (const std::exception& e) {
                VOVERI_LOG_ERROR(g_log) << "Rescan of " << m_root
                                        << " failed: " << Voveri::describe(e);
            }
            // Read anew each round, so a changed setting applies after the current wait. The
            // default 5 gives 5000000 microseconds.
            unsigned int interval = g_interval->val();
            VOVERI_LOG_DEBUG(g_log) << "Waiting up to " << interval << " seconds for quit event.";
            // The product is taken in 32 bits; 0 waits until the quit event.
            unsigned int timeoutUs = interval * 1000000u;
            if (run->quit.wait(timeoutUs)) {
                VOVERI_LOG_DEBUG(g_log) << "Quit event was set, exiting.";
                break;
            }
        }
        sendStopEvent();
    } catch (const Voveri::OperationAbortedException&) {
        VOVERI_LOG_DEBUG(g_log) << "Scheduler stopping, poll fiber ends.";
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Poll fiber failed: " << Voveri::describe(e);
    }
    // Placed after the handlers so that an aborted or failed fiber also releases a waiting stop().
    run->exit.set();
}

}  // namespace Sync
