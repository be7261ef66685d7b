// The application controller's share of the sync folder: the check before
// every start of syncing, creating the default folder, adopting a folder
// (setting, engine, icon, marker, sidebar) and moving it to another parent.
#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/app_controller.h"
#include "ui/create_move_error.h"
#include "ui/sync_folder.h"
#include "ui/user_device.h"

namespace Ui {

QString AppController::getDefaultLumoraFolderPath() const
{
    return QStringLiteral("%1/%2").arg(QDir::homePath(), QLatin1String(kSyncFolderName));
}

QString AppController::getAccountInfoFilePath() const
{
    return accountInfoFilePath(m_preferences.stringValue(QStringLiteral("folder")));
}

CreateMoveErrorController* AppController::openCreateMoveErrorWindow()
{
    if (!m_createMoveErrorController) {
        m_createMoveErrorController = new CreateMoveErrorController(this);
        m_createMoveErrorController->setMountFacts(m_mountFacts);
        // Released when its window closes.
        m_createMoveErrorController->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_createMoveErrorController->show();
    m_createMoveErrorController->raise();
    m_createMoveErrorController->activateWindow();
    return m_createMoveErrorController;
}

void AppController::beginSync()
{
    m_transferErrors.removeAllErrors();
    if (!m_preferences.contains(QStringLiteral("folder")) ||
        m_preferences.stringValue(QStringLiteral("folder")).isEmpty()) {
        // First start: the default folder, an existing one moved aside.
        m_preferences.setValue(QStringLiteral("folder"), getDefaultLumoraFolderPath());
        m_preferences.sync();
        if (!createSyncFolderAtPath(getDefaultLumoraFolderPath(), true))
            return;
    }
    const QString folder = m_preferences.stringValue(QStringLiteral("folder"));
    const SyncFolderPathState state =
        syncFolderPathStateForPath(folder, m_preferences.stringValue(QStringLiteral("tarvik.deviceId")), *m_mountFacts);
    UiLog(3) << "-[AppController beginSync] - sync folder " << folder.toStdString() << " state " << state;
    switch (state) {
    case SYNC_FOLDER_VOLUME_NOT_MOUNTED:
    case SYNC_FOLDER_PATH_EMPTY:
        openCreateMoveErrorWindow()->onRegularStartupFolderMissing();
        return;
    case SYNC_FOLDER_OTHER_ACCOUNT:
        openCreateMoveErrorWindow()->onRegularStartupFolderExists();
        return;
    case SYNC_FOLDER_PATH_IS_FILE:
        openCreateMoveErrorWindow()->onRegularStartupFileExists();
        return;
    case NOT_A_VALID_SYNC_FOLDER_PATH:
    case SYNC_FOLDER_ON_FAT:
    case SYNC_FOLDER_STATE_ERROR:
        UiLog(1) << "Error while examining Sync folder location!";
        openCreateMoveErrorWindow()->onSyncFolderError();
        return;
    case SYNC_FOLDER_OURS:
    case SYNC_FOLDER_NO_MARKER:
        if (m_createMoveErrorController)
            m_createMoveErrorController->close();
        finalizeSyncFolderLocationChange(folder);
        startDaemon();
        return;
    }
}

bool AppController::createSyncFolderAtPath(const QString& path, bool renameExisting)
{
    const QFileInfo info(path);
    bool ok = true;
    QString error;
    if (info.exists() || info.isSymLink()) {
        if (!renameExisting)
            return true;
        int e = 0;
        // A folder becomes "<name> (Old)", anything else "<name> (file)".
        const QString word = info.isDir() && !info.isSymLink() ? tr("Old") : tr("file");
        const QString aside = moveAside(path, QStringLiteral("%1 (%2)").arg(info.fileName(), word), &e);
        if (aside.isEmpty()) {
            ok = false;
            error = QString::fromLocal8Bit(strerror(e));
        } else {
            UiLog(3) << "Moved the existing " << path.toStdString() << " aside to " << aside.toStdString();
        }
    }
    if (ok && !QDir().mkpath(path)) {
        ok = false;
        error = tr("The folder could not be created.");
    }
    if (!ok) {
        UiLog(1) << "Error! FileManager operation failed, while creating Sync folder in method "
                    "'createSyncFolderAtPath:'. Error: "
                 << error.toStdString();
        openCreateMoveErrorWindow()->onSyncFolderError();
        QApplication::beep();
    }
    return ok;
}

void AppController::applyBrandingToSyncFolder()
{
    setFolderIcon(m_preferences.stringValue(QStringLiteral("folder")),
                  Platform::resourcePath(QStringLiteral("icons/lumora-fennix.png")));
}

void AppController::applyBrandingAndAccountToSyncFolder()
{
    applyBrandingToSyncFolder();
    // Not checked: a folder without its marker is marked on the next start.
    // The identity is made when missing, so the marker always names this
    // device and the next check finds the folder ours.
    writeAccountInfo(m_preferences.stringValue(QStringLiteral("folder")), UserDevice::getDeviceId());
}

void AppController::finalizeSyncFolderLocationChange(const QString& path)
{
    m_preferences.setValue(QStringLiteral("folder"), path);
    if (m_daemon)
        m_daemon->setDaemonSyncFolderPath(path);
    applyBrandingAndAccountToSyncFolder();
    putSyncFolderInSidebar(path);
}

void AppController::putSyncFolderInSidebar(const QString& path)
{
    Platform::addFavoriteItemForPath(path);
}

void AppController::removeSyncFolderFromSidebar(const QString& path)
{
    Platform::removeFavoriteItemForPath(path);
}

bool AppController::setSyncFolderURL(const QUrl& parent, FolderMoveError* error)
{
    Q_ASSERT_X(error, "setSyncFolderURL", "Invalid value for error parameter.");
    FolderMoveError ignored;
    if (!error)
        error = &ignored;
    if (!parent.isValid() || !parent.isLocalFile()) {
        error->code = 1;
        error->message.clear();
        return false;
    }
    const QString target =
        QDir::cleanPath(parent.toLocalFile() + QLatin1Char('/') + QLatin1String(kSyncFolderName));
    const QString current = m_preferences.stringValue(QStringLiteral("folder"));
    if (!current.isEmpty() && QDir::cleanPath(current) == target)
        return true;
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        error->code = 2;
        error->message = tr("A Lumora folder already exists in the target location.");
        return false;
    }
    // The engine lets go of the folder before it moves.
    stopDaemon();
    if (m_daemon)
        m_daemon->flush();
    bool moved = true;
    if (!current.isEmpty()) {
        QString message;
        moved = moveFolder(current, target, &message);
        if (!moved) {
            error->code = 3;
            error->message = message;
        }
    }
    if (moved)
        m_preferences.setValue(QStringLiteral("folder"), target);
    // A new engine on the folder that is now in place; its sign-in leads to
    // the folder check and syncing.
    if (m_daemon && m_hasAuthInfo)
        m_daemon->createAndBootstrapDaemon(m_authInfo, m_isFirstSetupState);
    // The sidebar follows only a move that happened.
    if (moved) {
        if (!current.isEmpty())
            removeSyncFolderFromSidebar(current);
        putSyncFolderInSidebar(target);
    }
    return moved;
}

}  // namespace Ui
