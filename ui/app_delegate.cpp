/*
 * Carries the application from launch to sign-in and stops the engine at quit. When the settings
 * already record the agreement as accepted, launch goes straight to eulaAccepted; otherwise the
 * license window is shown and its answer comes back through the delegate calls. Acceptance stores
 * the setting, adds the login item and checks the relay helper before sign-in starts, and a failed
 * helper adds only a warning.
 */
#include "ui/app_delegate.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/app_controller.h"

namespace Ui {

AppDelegate::AppDelegate(AppController& controller, QObject* parent)
    : QObject(parent), m_appController(controller), m_eulaController(new EULAController)
{
    m_eulaController->setDelegate(this);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    UiLog(3) << "Application finished launching, OS X version is " << Platform::osProductVersion().toStdString()
             << ".";
    if (Platform::Settings::standard().boolValue(QStringLiteral("eulaAccepted"))) {
        // An earlier acceptance takes the same path as a fresh one, so the login item and the
        // helper are looked at on every launch.
        eulaAccepted();
        return;
    }
    Platform::systemLog("Showing the license agreement.");
    m_eulaController->showModalWindow();
}

void AppDelegate::eulaAccepted()
{
    Platform::Settings::standard().setValue(QStringLiteral("eulaAccepted"), true);
    Platform::addLoginItem(QCoreApplication::applicationFilePath());
    if (!blessDaemon()) {
        // Without the helper the engine polls the sync folder: a warning, and
        // sign-in goes on.
        const QString text = QCoreApplication::translate(
            "AppDelegate",
            "Lumora Fennix could not install its file-system event helper. Changes in your sync folder will be "
            "found by scanning it, which may take longer.");
        UiLog(2) << "-[AppDelegate eulaAccepted:] - relay helper not installed; the engine polls.";
        Platform::systemLog("Warning: %s", text.toUtf8().constData());
        emit relayHelperWarning(text);
        // Allocated on the heap and not modal: show() returns at once, sign-in starts while the
        // warning is still open, and closing it frees it.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral(LMR_APPLICATION_NAME), text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
    m_appController.authenticateViaLumoraWithAlert(nullptr);
}

void AppDelegate::eulaDeclined()
{
    Platform::systemLog("%s: the license agreement was declined.", "-[AppDelegate eulaDeclined:]");
    AppController::terminate();
}

void AppDelegate::applicationWillTerminate()
{
    Platform::systemLog("%s: entered.", "-[AppDelegate applicationWillTerminate:]");
    m_appController.stopDaemon();
    if (m_appController.daemon())
        m_appController.daemon()->shutdown();
}

bool AppDelegate::blessDaemon()
{
    Platform::Settings& settings = Platform::Settings::standard();
    // The key must be present and false to skip the helper; an absent key also reads as false but
    // must not count as a refusal.
    if (settings.contains(QStringLiteral("shouldInstallHelper")) &&
        !settings.boolValue(QStringLiteral("shouldInstallHelper"))) {
        Platform::systemLog("Skipped installing privileged helper.");
        return true;
    }
    return Platform::installRelayHelperIfNeeded(m_relayCheck) != Platform::RelayHelperResult::Failed;
}

}  // namespace Ui
