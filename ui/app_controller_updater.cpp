// The controller's side of the self-updater: the updater is made at
// start-up only for a program run from a bundle of ours that the user may
// replace; a start by an upgrade first replaces the old bundle. The updater's
// status draws the update items and the icon; its alerts, its dialog and its
// notification are the controller's.
#include <QAction>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/app_controller.h"
#include "ui/bundle.h"
#include "ui/zelt_updater.h"

namespace Ui {

// Passes the updater's callbacks on to the controller. It keeps only a reference and no state of
// its own, so each answer reflects the controller at the moment of the call, and the controller
// must outlive it.
class AppController::UpdaterHost : public ZeltUpdaterHost {
public:
    explicit UpdaterHost(AppController& controller) : m_controller(controller) {}

    void updaterStatusChanged(int status, int progress) override { m_controller.setUpdateStatus(status, progress); }
    void showUpdaterAlert(const QString& message, const QString& informative) override
    {
        m_controller.showModalAlert(message, informative, AppController::tr("OK"));
    }
    int confirmUpgrade(const QString& message, const QString& informative) override
    {
        UiLog(3) << "-[AppController confirmUpgrade:] - " << message.toStdString() << " " << informative.toStdString();
        // Emitted before the dialog opens, because the call below does not return until the user
        // has answered.
        emit m_controller.alertShown(message, informative);
        return AppController::confirmUpgradeDialog(message, informative);
    }
    void postUpdateNotification(const QString& text) override
    {
        m_controller.postNotifierMessage(AppController::applicationEventsName(), QString(), text, false);
    }
    QString repositoryUri() const override { return m_controller.getZeltRepoUri(); }
    QString acceptedCertificate() const override
    {
        // Read afresh on each call: a null string before the sign-in data is there, the server's
        // certificate afterwards.
        return m_controller.m_hasAuthInfo ? m_controller.m_authInfo.serverCertificate : QString();
    }
    void quitApplication() override { AppController::terminate(); }

private:
    AppController& m_controller;
};

// Blocks until the user answers and returns the choice as a number: 0 for Install Now, 1 for
// Install Later, 2 for Ignore Update.
int AppController::confirmUpgradeDialog(const QString& message, const QString& informative)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("confirmUpgrade"));
    box.setWindowTitle(QStringLiteral(LMR_APPLICATION_NAME));
    box.setIcon(QMessageBox::Information);
    box.setText(message);
    box.setInformativeText(informative);
    QPushButton* now = box.addButton(ZeltUpdater::tr("Install Now"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(ZeltUpdater::tr("Install Later"), QMessageBox::RejectRole);
    QPushButton* ignore = box.addButton(ZeltUpdater::tr("Ignore Update"), QMessageBox::DestructiveRole);
    now->setObjectName(QStringLiteral("installNow"));
    later->setObjectName(QStringLiteral("installLater"));
    ignore->setObjectName(QStringLiteral("ignoreUpdate"));
    box.setDefaultButton(now);
    // Closing the dialog leaves the build for later.
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == now)
        return 0;
    if (box.clickedButton() == ignore)
        return 2;
    // Escape and the window's close button count as a click on the escape button, so they end here
    // together with Install Later.
    return 1;
}

// Returns true when no upgrade is pending or when the swap reports kSwapSamePath; every other swap
// result gives false. Alerts raised during the swap are shown modally through the controller.
bool AppController::upgradeIfAsked(const QString& programPath)
{
    if (!ZeltUpdater::upgradeInProgress(m_preferences))
        return true;
    const QString current = Bundle::bundleOfProgram(programPath);
    const ZeltUpdater::SwapResult result =
        ZeltUpdater::upgradeBundle(m_preferences, current, [this](const QString& message, const QString& informative) {
            showModalAlert(message, informative, tr("OK"));
        });
    return result == ZeltUpdater::kSwapSamePath;
}

// A second call does nothing once an updater exists. After a call that found no usable bundle the
// pointer is still null, so a later call examines the path again.
void AppController::setUpUpdater(const QString& programPath)
{
    if (m_zeltUpdater)
        return;
    QString why;
    // An empty result means there is no bundle to update, with the reason in `why`. The test below
    // then stops before readInfo is given the empty path.
    const QString bundle = Bundle::updatableBundle(programPath, QStringLiteral(LMR_BUNDLE_ID), &why);
    Bundle::Info info;
    if (bundle.isEmpty() || !Bundle::readInfo(bundle, &info)) {
        // A system package or the build tree: whatever installed it updates it.
        UiLog(3) << "-[AppController awakeFromNib] - no self-updater: " << why.toStdString();
        m_noUpdater = true;
        updateZeltUpdateMenus();
        return;
    }
    m_noUpdater = false;
    // The host has to exist first, since the updater is constructed with a reference to it. The
    // updater itself is a child of the controller and is deleted with it.
    m_updaterHost = new UpdaterHost(*this);
    m_zeltUpdater = new ZeltUpdater(*m_updaterHost, m_preferences, bundle, Bundle::versionAndBuild(info),
                                    Platform::resourceFolder(), DaemonWrapper::GetDownloadCachePath(), this);
    updateZeltUpdateMenus();
    m_zeltUpdater->updateDuringRestart();
}

void AppController::checkForUpdates()
{
    // Without an updater, as in a system package, the request is dropped silently.
    if (m_zeltUpdater)
        m_zeltUpdater->checkForUpdate(getZeltRepoUri(), 2);
}

}  // namespace Ui
