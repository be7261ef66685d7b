// Letting go of the account: unlinking (the preferences' action), the wipe
// the service orders for a revoked device, no data access, a snapshot that
// cannot be set up; each ends in the alert the user must see.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/lumora_authenticator.h"
#include "ui/sync_folder.h"

namespace Ui {

namespace {

// Runs `work` on the main thread and waits for it (at once when already there).
void onMainAndWait(QObject* context, const std::function<void()>& work)
{
    if (QThread::currentThread() == context->thread())
        work();
    else
        QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
}

// The alerts that end the application (a wipe, no data access) are asked
// for by the sign-in step, which expects nothing after them: the work and the
// alert run on the main thread while the asking thread waits, and once the
// alert has decided the end that thread goes no further (the process ends
// under it), so no registration page, trust question or engine start follows.
// On the main thread (an engine error) it runs at once.
void answerOnMainThenEnd(QObject* context, bool ends, const std::function<void()>& work)
{
    if (QThread::currentThread() == context->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
    while (ends)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}

const int kTagPanoptraMachines = 2;
const int kTagApplications = 3;

}  // namespace

void AppController::enableUnlinkHandling()
{
    if (m_unlinkHandlingEnabled)
        return;
    m_unlinkHandlingEnabled = true;
    connect(this, &AppController::wipeDeviceRequested, this, &AppController::wipeDeviceNow, Qt::QueuedConnection);
    connect(this, &AppController::noDataAccessRequested, this, &AppController::noDataAccessAlert, Qt::QueuedConnection);
    connect(this, &AppController::unableToClearSnapshotRequested, this, &AppController::unableToClearSnapshot,
            Qt::QueuedConnection);
}

bool AppController::unlinkInProgress() const
{
    std::lock_guard<std::mutex> lock(m_unlinkMutex);
    return m_unlinkInProgress;
}

void AppController::setUnlinkInProgressForTesting(bool running)
{
    std::lock_guard<std::mutex> lock(m_unlinkMutex);
    m_unlinkInProgress = running;
}

void AppController::unlinkDevice()
{
    std::thread([this] { unlinkDeviceAsync(false); }).detach();
}

bool AppController::unlinkDeviceAsync(bool wipe)
{
    {
        std::lock_guard<std::mutex> lock(m_unlinkMutex);
        if (m_unlinkInProgress) {
            UiLog(3) << "-[AppController unlinkDeviceAsync:] - an unlink is running; this one is dropped";
            return false;
        }
        m_unlinkInProgress = true;
    }
    UiLog(3) << "-[AppController unlinkDeviceAsync:] - " << (wipe ? "wiping" : "unlinking") << " this device";
    // The engine stops on its control thread, and nothing is removed before
    // it has: its snapshot and caches are closed first.
    if (m_daemon) {
        m_daemon->stop();
        m_daemon->flush();
        m_daemon->deleteUserCacheData();
    }
    QString folder;
    onMainAndWait(this, [this, &folder] { folder = m_preferences.stringValue(QStringLiteral("folder")); });
    removeAccountInfo(folder);  // only a regular file in an absolute folder; errors ignored
    if (LumoraAuthenticator* authenticator = m_lumoraAuthenticator.get()) {
        authenticator->invalidateUserSession();
        authenticator->clearAuthenticationDataFromKeyChain();
        authenticator->clearMembers();
    }
    onMainAndWait(this, [this] { clearConfig(); });
    {
        std::lock_guard<std::mutex> lock(m_unlinkMutex);
        m_unlinkInProgress = false;
    }
    QMetaObject::invokeMethod(
        this,
        [this, wipe] {
            postNotifierMessage(applicationEventsName(), QStringLiteral(LMR_APPLICATION_NAME),
                                tr("Lumora Fennix has been unlinked from your account."), false);
            // Sign-in starts again from the server address.
            if (!wipe)
                authenticateViaLumoraWithAlert(nullptr);
        },
        Qt::QueuedConnection);
    return true;
}

void AppController::clearConfig()
{
    if (m_preferences.boolValue(QStringLiteral("showPanoptraMenu"))) {
        for (int tag : {kTagPanoptraMachines, kTagApplications})
            if (QAction* item = menuItemWithTag(tag)) {
                item->setEnabled(false);
                if (QMenu* submenu = item->menu())
                    submenu->clear();
            }
    }
    m_preferences.remove(QStringLiteral("serverUri"));
    m_preferences.remove(QStringLiteral("tarvik.deviceId"));
    m_preferences.remove(QStringLiteral("folder"));
    m_preferences.setValue(QStringLiteral("alreadyLinked"), false);
    m_preferences.sync();
}

void AppController::noDataAccess()
{
    if (m_lumoraAuthenticator)
        m_lumoraAuthenticator->clearAuthenticationDataFromKeyChain();
    // Without the handling switched on (tests that count requests) only the
    // request is sent.
    const bool handled = m_unlinkHandlingEnabled;
    answerOnMainThenEnd(this, handled, [this, handled] {
        stopDaemon();
        if (handled)
            noDataAccessAlert();
        else
            emit noDataAccessRequested();
    });
}

void AppController::wipeDevice()
{
    if (!m_unlinkHandlingEnabled) {
        QMetaObject::invokeMethod(this, [this] { emit wipeDeviceRequested(); }, Qt::QueuedConnection);
        return;
    }
    if (QThread::currentThread() == thread()) {
        wipeDeviceNow();
        return;
    }
    // The removal runs here, on the sign-in thread that holds the
    // authenticator (its calls re-enter); then the alert, waited for.
    unlinkDeviceAsync(true);
    answerOnMainThenEnd(this, true, [this] { wipeDeviceAlert(); });
}

void AppController::wipeDeviceNow()
{
    // A wipe that meets a running unlink still shows its alert and quits.
    unlinkDeviceAsync(true);
    wipeDeviceAlert();
}

void AppController::wipeDeviceAlert()
{
    UiLog(3) << "-[AppController wipeDeviceAlert] - Device Wiped";
    showModalAlert(tr("This device has been revoked."), tr("Access to Lumora has been revoked for this device."),
                   tr("Quit"));
    terminate();
}

void AppController::noDataAccessAlert()
{
    showModalAlert(tr("Access Denied"), tr("You are not entitled to use Lumora Data on this server."), tr("Quit"));
    terminate();
}

void AppController::unableToClearSnapshot()
{
    UiLog(3) << "-[AppController unableToClearSnapshot] - Failed to clear snapshot";
    showModalAlert(tr("Initialization failure."),
                   tr("Lumora Fennix is unable to initiatize its internal application state."), tr("Quit"));
    terminate();
}

}  // namespace Ui
