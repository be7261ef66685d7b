// The engine's periodic tasks: quota, snapshot counts, delete-cache
// housekeeping and the optional device checks.

#include "daemon/engine/daemon_impl.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "daemon/engine/background_tasks.h"
#include "daemon/engine/settings.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/tarvik_resource.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");

// The bound callbacks hold a bare this and do not keep the engine alive, so the tasks must have
// stopped before it is destroyed.
void Daemon::startBackgroundTasks()
{
    boost::shared_ptr<BackgroundTasks> tasks = boost::make_shared<BackgroundTasks>(
        m_ioManager, m_components.taskTickMicroseconds, m_components.taskWallClock);
    tasks->addTask(EngineSettings::quotaPollInterval, boost::bind(&Daemon::refreshQuota, this), false);
    tasks->addTask(EngineSettings::deleteCacheCleanupInterval, boost::bind(&Daemon::cleanupDeleteCache, this), false);
    tasks->addTask(EngineSettings::fileCountPollInterval, boost::bind(&Daemon::refreshFileCount, this), false);
    // Not a setting: how often the heap's free pages go back to the system.
    static boost::shared_ptr<Voveri::ConfigVar<int> > memoryTrimInterval =
        boost::make_shared<Voveri::ConfigVar<int> >("memory trim", 600, "Seconds between returns of free heap pages");
    tasks->addTask(memoryTrimInterval, &Daemon::releaseFreeMemory, true);
    // One check is enough to schedule the task; either may be unset, so checkDeviceStatus tests
    // each again before calling it.
    if (m_isDeviceRevoked || m_hasDataAccess)
        tasks->addTask(EngineSettings::deviceCheckInterval, boost::bind(&Daemon::checkDeviceStatus, this), false);
    // Stored before start(), so a task that runs at once already finds m_backgroundTasks set.
    m_backgroundTasks = tasks;
    tasks->start();
}

// malloc_trim returns nonzero only when memory really went back, so a round that frees nothing
// logs nothing. Without glibc the body is empty.
void Daemon::releaseFreeMemory()
{
    // Start-up leaves much freed memory behind (the snapshot's integrity
    // check, the item tree's load, the first full scan of the sync folder);
    // the allocator keeps such pages unless asked, and an idle engine should
    // not hold them.
#ifdef __GLIBC__
    if (malloc_trim(0))
        VOVERI_LOG_VERBOSE(g_log) << "Free heap memory returned to the system";
#endif
}

void Daemon::refreshQuota()
{
    // Held across the refresh and both set() calls, so overlapping refreshes cannot mix the quota
    // of one with the used size of the other.
    Voveri::FiberMutex::ScopedLock lock(m_quotaMutex);
    try {
        // The local copy keeps the account alive until both figures are published. With no
        // account, nothing is set.
        if (boost::shared_ptr<Account> account = m_account) {
            account->refresh();
            quotaAvailable.set(account->quota);
            quotaUsed.set(account->size);
        }
    } catch (const std::exception&) {
        // A throw from refresh() comes before either set() call, so the earlier figures stay
        // published.
        VOVERI_LOG_ERROR(g_log) << "Caught exception refreshing quota!"
                                << boost::current_exception_diagnostic_information();
    }
}

void Daemon::refreshFileCount()
{
    int files = 0, folders = 0;
    if (!getItemCounts(files, folders)) {
        // A failed count clears both figures, since old numbers would pass for current ones. An
        // empty folder is a different case: it publishes 0.
        fileCount.reset();
        folderCount.reset();
        return;
    }
    fileCount.set(static_cast<unsigned long long>(files));
    folderCount.set(static_cast<unsigned long long>(folders));
}

void Daemon::cleanupDeleteCache()
{
    if (m_remoteSynchronizer)
        m_remoteSynchronizer->cleanupDeleteCache();
}

void Daemon::checkDeviceStatus()
{
    NotificationCenter* centre = NotificationCenter::getInstance();
    VOVERI_LOG_VERBOSE(g_log) << "Check for computer device status";
    try {
        // Revocation is tested first and returns, so a revoked device is reported once, with 4,
        // and not again with 40 for data access it may also have lost. An unset check counts as
        // passed.
        if (m_isDeviceRevoked && m_isDeviceRevoked()) {
            centre->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 4, "Device has been revoked.");
            return;
        }
        if (m_hasDataAccess && !m_hasDataAccess())
            centre->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 40, "Lost access to Lumora Data.");
    } catch (const UnauthorizedException&) {
        // Refused credentials are posted as 1, while other standard exceptions are only logged, so
        // a passing failure raises no account error.
        VOVERI_LOG_ERROR(g_log) << "Caught UnauthorizedException while checking device status!";
        centre->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 1,
                            "Invalid credentials error while checking device status");
    } catch (const std::exception&) {
        VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception while checking device status!\n"
                                << boost::current_exception_diagnostic_information();
    }
}

void Daemon::onMetadataOperationCountChanged(unsigned long count)
{
    metadataOperationCount.set(static_cast<unsigned long long>(count));
}

}  // namespace Sync
