/*
 * Runs the tray application: start-up, menu, sign-in, the engine's life and the handling of its
 * notices. Sign-in runs on a worker thread; its result is queued to the main thread, which keeps
 * the credentials and boots the engine. Engine notices then change the stored state (connection,
 * transfer errors, first set-up) or lead to an alert, a new sign-in or the end of the application.
 * updateStatus works the visible status out afresh from that state and the queue's counters.
 * enableSignIn connects the receiver of sign-in requests, so it must run before the first one.
 */
#include "ui/app_controller.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCursor>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <thread>
#include <cstring>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/notifier.h"
#include "platform/settings.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "ui/menubar_controller.h"
#include "ui/preferences.h"
#include "ui/sync_tree.h"
#include "ui/zelt_updater.h"

namespace Ui {

namespace {

// Set once by theController and never deleted. Creation takes no lock, so the first call belongs
// on the main thread, before other threads can ask. exists() tests for the controller without
// making one.
AppController* g_controller = nullptr;

// Menu items found by tag: a debugging item, the remote-desktop machines and
// the remote applications submenus.
const int kTagDebug = 1;
const int kTagPanoptraMachines = 2;
const int kTagApplications = 3;

// Attempts and pause while an upgrade swaps the copies (180 s in all).
const int kUpgradeWaitAttempts = 36;
const int kUpgradeWaitSeconds = 5;

// Moves `from` to `to` unless something is at `to` already.
bool renameNoReplace(const QString& from, const QString& to, int& error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The kernel checks and renames in one step here, so nothing can appear at the target in
    // between; an occupied target gives EEXIST.
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    error = errno;
    // Only these two errors are taken to mean that the flag or the call is not supported. Any
    // other one, EEXIST included, is the final answer.
    if (error != EINVAL && error != ENOSYS)
        return false;
    // A file system without the flag: check, then rename (a narrow window).
    struct stat st;
    // lstat and not stat, so that a symbolic link counts as occupying the name even when it points
    // nowhere.
    if (lstat(target.constData(), &st) == 0) {
        error = EEXIST;
        return false;
    }
    if (::rename(source.constData(), target.constData()) == 0)
        return true;
    error = errno;
    return false;
}

}  // namespace

QString AppController::fileUpdatesName()
{
    // Translated on the first call and then fixed, so a translator must be installed before that.
    // The same holds for the two names below.
    static const QString name = tr("File Updates");
    return name;
}

QString AppController::applicationEventsName()
{
    static const QString name = tr("Application Events");
    return name;
}

QString AppController::transferErrorsName()
{
    static const QString name = tr("Transfer Errors");
    return name;
}

AppController::AppController() : m_preferences(Platform::Settings::standard()), m_notifier(new Platform::Notifier(this))
{
}

AppController::~AppController() = default;  // never runs: the controller is never released

AppController& AppController::theController()
{
    // Never released: library threads and late hops may still reach it.
    if (!g_controller)
        g_controller = new AppController;
    return *g_controller;
}

bool AppController::exists()
{
    return g_controller != nullptr;
}

void AppController::terminate()
{
    // A support-bundle collection ends first; then whatever dialog is open
    // closes, then the main loop (and any nested one) is left. Called before
    // the loop runs, the queued quit ends it as soon as it starts.
    if (g_controller && g_controller->m_preferencesController)
        g_controller->m_preferencesController->cancelLogCollection(true);
    // Closing one dialog can uncover another, so the loop goes on until none is left. A dialog
    // that refuses to close stays the active one, and the break keeps that from looping for ever.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        if (QApplication::activeModalWidget() == modal)
            break;
    }
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::quit();
}

QString AppController::logFolderPath()
{
    return Platform::applicationLogPath();
}

QString AppController::getAppSupportProductFolderPath()
{
    QString path = Platform::applicationDataPath();
    // A failure is only logged. The path is returned either way, so the caller cannot tell from
    // the result whether the folder exists.
    if (!QDir().mkpath(path))
        UiLog(1) << "Error! FileManager operation failed, while creating a directory in method "
                    "'getAppSupportProductFolderPath'. Error: "
                 << path.toStdString();
    return path;
}

void AppController::setUpDaemonWrapper()
{
    // Called at start-up and again after each sign-in. Keeping the first wrapper prevents its
    // signals from being connected twice and leaves pointers to it valid.
    if (m_daemon)
        return;
    m_daemon.reset(new DaemonWrapper);
    connect(m_daemon.get(), &DaemonWrapper::countersChanged, this, &AppController::updateStatus);
    connect(m_daemon.get(), &DaemonWrapper::notification, this, &AppController::daemonCallbackOnMainThreadWithInfo);
}

// Start-up in its required order: settings, the one-copy lock, a pending upgrade, then the
// wrapper, the menu and the updater. False means that this copy must not go on, either because the
// lock could not be had or because upgradeIfAsked returned false.
bool AppController::awakeFromNib()
{
    Platform::systemLog("%s: called.", "-[AppController awakeFromNib]");
    VoveriConfigVarAdapter::readAndSetConfigVars();
    UiLog(3) << "Starting application.";

    // One copy per user. A copy started by an upgrade waits while the old one quits.
    m_singleInstance.reset(new Platform::SingleInstance);
    if (!m_singleInstance->tryLock()) {
        if (m_preferences.launchValue(QStringLiteral("zeltCopyBundleToPath")).isValid()) {
            // Before the engine's log exists: the system log keeps the line.
            Platform::systemLog("%s", "Upgrade in progress waiting for other app to quit");
            UiLog(3) << "Upgrade in progress waiting for other app to quit";
            // The loop ends as soon as the lock is gained. The test after it asks once more, so it
            // relies on tryLock answering true for a lock that this copy already holds.
            for (int i = 0; i < kUpgradeWaitAttempts && !m_singleInstance->tryLock(); ++i)
                QThread::sleep(kUpgradeWaitSeconds);
        }
        if (!m_singleInstance->tryLock()) {
            UiLog(3) << "Another copy of the client is already running. This copy will now quit.";
            showModalAlert(tr("%1 is already running.").arg(QStringLiteral(LMR_APPLICATION_NAME)),
                           tr("This instance will now quit."), tr("OK"));
            return false;
        }
    }
    if (!upgradeIfAsked(QCoreApplication::applicationFilePath()))
        return false;

    Platform::systemLog("%s: Creating daemon wrapper.", "-[AppController awakeFromNib]");
    setUpDaemonWrapper();
    UiLog(3) << "Loading preferences.";
    // No stored folder means a first set-up. The flag is passed to each engine start until
    // APP_STATE 3 clears it.
    if (!m_preferences.contains(QStringLiteral("folder")))
        m_isFirstSetupState = true;
    setUpStatusItem();
    setUpUpdater(QCoreApplication::applicationFilePath());
    return true;
}

QString AppController::iconFileName(StatusIcon icon)
{
    // Indexed by StatusIcon, so the order here must follow the enum's, and a new icon needs its
    // name in the same place.
    static const char* const names[kIcons] = {"menu_icon_running.png", "menu_icon_syncing.png", "menu_icon_error.png",
                                              "menu_icon_disconnect.png", "menu_icon_update.png"};
    return QStringLiteral("icons/") + QLatin1String(names[icon]);
}

QAction* AppController::menuItemWithTag(int tag) const
{
    // A short list searched in order; a tag that was never added gives null.
    for (const auto& item : m_taggedItems)
        if (item.first == tag)
            return item.second;
    return nullptr;
}

void AppController::setUpStatusItem()
{
    // Both awakeFromNib and enableSignIn call this; the second call must not build another menu
    // and tray icon.
    if (m_statusItem)
        return;
    // Loaded before setStatusIcon below, which picks from this array.
    for (int i = 0; i < kIcons; ++i)
        m_icons[i] = QIcon(Platform::resourcePath(iconFileName(static_cast<StatusIcon>(i))));
    m_warningImage = QIcon(Platform::resourcePath(QStringLiteral("icons/menuitem_icon_alert.png")));

    m_statusMenu = new QMenu;
    m_currentStatusItem = m_statusMenu->addAction(tr("Not Connected"));
    m_currentStatusItem->setEnabled(false);
    // The line starts disabled. updateStatus enables it when statusFor reports files that did not
    // sync, and a click then opens their list.
    connect(m_currentStatusItem, &QAction::triggered, this, &AppController::openTransferErrors);
    m_syncTimeItem = m_statusMenu->addAction(QString());
    m_syncTimeItem->setEnabled(false);
    // Hidden until updateEta has a running transfer to report on.
    m_syncTimeItem->setVisible(false);
    m_statusMenu->addSeparator();
    m_openFolderMenuItem = m_statusMenu->addAction(tr("Open Lumora Fennix Folder"));
    connect(m_openFolderMenuItem, &QAction::triggered, this, &AppController::openLumoraFolder);
    m_syncNowMenuItem = m_statusMenu->addAction(tr("Sync Now"));
    m_syncNowMenuItem->setEnabled(false);
    connect(m_syncNowMenuItem, &QAction::triggered, this, [this] {
        if (m_daemon)
            m_daemon->syncNow();
    });
    m_syncStatusWindowMenuItem = m_statusMenu->addAction(tr("Sync Status..."));
    m_syncStatusWindowMenuItem->setVisible(m_preferences.boolValue(QStringLiteral("syncStatusWindow")));
    connect(m_syncStatusWindowMenuItem, &QAction::triggered, this, &AppController::openSyncStatus);
    m_transferErrorsMenuItem = m_statusMenu->addAction(tr("Transfer Errors..."));
    connect(m_transferErrorsMenuItem, &QAction::triggered, this, &AppController::openTransferErrors);
    m_statusMenu->addSeparator();
    QAction* debug = m_statusMenu->addAction(tr("Debug"));
    debug->setVisible(m_preferences.boolValue(QStringLiteral("debugMenu")));
    m_taggedItems.emplace_back(kTagDebug, debug);
    const bool panoptra = m_preferences.boolValue(QStringLiteral("showPanoptraMenu"));
    // addMenu does not take ownership of the submenu, so m_statusMenu is made its parent. The
    // returned action stands for the whole submenu: hiding it hides the entry, and the tag lets
    // menuItemWithTag find it later.
    QAction* machines = m_statusMenu->addMenu(new QMenu(tr("&Remote Desktops"), m_statusMenu));
    machines->setVisible(panoptra);
    m_taggedItems.emplace_back(kTagPanoptraMachines, machines);
    QAction* applications = m_statusMenu->addMenu(new QMenu(tr("A&pplications"), m_statusMenu));
    applications->setVisible(panoptra);
    m_taggedItems.emplace_back(kTagApplications, applications);
    m_statusMenu->addSeparator();
    m_updateMenuItem = m_statusMenu->addAction(tr("Check for Updates..."));
    connect(m_updateMenuItem, &QAction::triggered, this, &AppController::checkForUpdates);
    m_updateProgressMenuItem = m_statusMenu->addAction(QString());
    m_updateProgressMenuItem->setEnabled(false);
    m_updateProgressMenuItem->setVisible(false);
    QAction* about = m_statusMenu->addAction(tr("About Lumora Fennix"));
    connect(about, &QAction::triggered, this, &AppController::openAbout);
    QAction* preferences = m_statusMenu->addAction(tr("Preferences..."));
    connect(preferences, &QAction::triggered, this, &AppController::openPreferences);
    m_statusMenu->addSeparator();
    m_quitMenuItem = m_statusMenu->addAction(tr("Quit Lumora Fennix"));
    connect(m_quitMenuItem, &QAction::triggered, this, [] { AppController::terminate(); });
    // updateStatus does not touch this item, so its state is worked out each time the menu opens,
    // from the transfer and error counts of that moment.
    connect(m_statusMenu, &QMenu::aboutToShow, this, [this] {
        m_transferErrorsMenuItem->setEnabled(validateMenuItem(m_transferErrorsMenuItem));
    });
    m_transferErrorsMenuItem->setEnabled(validateMenuItem(m_transferErrorsMenuItem));

    m_statusItem = new QSystemTrayIcon(this);
    m_statusItem->setContextMenu(m_statusMenu);
    // In panel mode a plain click and a context request both toggle the panel. In menu mode only
    // the click is handled here, since the tray icon has its own context menu for the other.
    // Further reasons, such as a double click, are ignored.
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context)
            return;
        if (m_panelMode && m_menuController)
            m_menuController->togglePanel(QCursor::pos());
        else if (reason == QSystemTrayIcon::Trigger)
            m_statusMenu->popup(m_statusItem->geometry().bottomLeft());
    });
    // The icon is set before show(), so the tray entry does not appear without one.
    setStatusIcon(kIconDisconnected);
    m_statusItem->setToolTip(QStringLiteral(LMR_APPLICATION_NAME));
    m_statusItem->show();
}

void AppController::setStatusIcon(StatusIcon icon)
{
    // Remembered even while there is no tray icon; updateStatus compares with it to skip needless
    // changes.
    m_currentIcon = icon;
    if (m_statusItem)
        m_statusItem->setIcon(m_icons[icon]);
}

// --- Sign-in and the engine ---

void AppController::enableSignIn()
{
    // Once only: a second connection to signInRequested would start two sign-in threads for one
    // request.
    if (m_signInEnabled)
        return;
    m_signInEnabled = true;
    setUpStatusItem();
    m_lumoraAuthController = new LumoraAuthController(*this, this);
    m_menuController = new MenubarController(m_statusItem, m_icons[kIconDisconnected],
                                             MenubarController::invertedIcon(m_icons[kIconDisconnected]),
                                             m_lumoraAuthController, this);
    // With this as context the slot runs on the controller's thread, whichever thread emits, so
    // the authenticator is made there without a lock.
    connect(this, &AppController::signInRequested, this, [this](const QString& title, const QString& text) {
        // The authenticator is made once; its set-up runs on the first
        // attempt's thread.
        if (!m_lumoraAuthenticator)
            m_lumoraAuthenticator.reset(new LumoraAuthenticator(this));
        m_lumoraAuthController->setAuthenticator(m_lumoraAuthenticator.get());
        SignInAlert alert{title, text};
        // Two empty strings stand for no alert, which is how authenticateViaLumoraWithAlert sends
        // a null pointer.
        m_lumoraAuthController->setAlert(title.isEmpty() && text.isEmpty() ? nullptr : &alert);
        LumoraAuthController* controller = m_lumoraAuthController;
        // The attempt gets a thread of its own so that the main loop goes on meanwhile. Nobody
        // joins it; it relies on m_lumoraAuthController staying alive, as the application's
        // controller is never released.
        std::thread([controller] { controller->startAuthentication(true); }).detach();
    });
}

void AppController::authenticateViaLumoraWithAlert(const SignInAlert* alert)
{
    UiLog(3) << "-[AppController authenticateViaLumoraWithAlert:] - Starting lumora authentication process";
    // The two texts travel in the signal as strings, so alert is read only here and callers may
    // pass the address of a local, as showErrorAlert does.
    emit signInRequested(alert ? alert->title : QString(), alert ? alert->text : QString());
}

void AppController::restoreStatusMenu()
{
    // Undoes switchToMenuController: clicks open the menu again, and the icon reads disconnected
    // until updateStatus finds another state.
    m_panelMode = false;
    if (m_menuController)
        m_menuController->setHasActiveIcon(false);
    if (m_statusItem) {
        m_statusItem->setContextMenu(m_statusMenu);
        setStatusIcon(kIconDisconnected);
    }
}

void AppController::switchToMenuController()
{
    // Without a panel controller the menu mode stays; in panel mode the context menu would be gone
    // with no panel to take its place.
    if (!m_menuController)
        return;
    m_panelMode = true;
    // The context menu is taken away so that a context request reaches the activation handler
    // alone, which toggles the panel.
    if (m_statusItem)
        m_statusItem->setContextMenu(nullptr);
    m_menuController->switchToMenuController();
}

void AppController::authenticationComplete()
{
    // On the sign-in thread: the credentials are read here, the engine is
    // started on the main thread.
    LumoraAuthenticator* a = m_lumoraAuthenticator.get();
    if (!a)
        return;
    const QString certificate = a->untrustedCertificate();
    // An empty certificate is passed on as a null string, so that none and empty look the same to
    // the receiver.
    const AuthenticationInfo info = AuthenticationInfo::withLumoraToken(
        a->getSessionToken(), a->userName(), a->getServerUri(), certificate.isEmpty() ? QString() : certificate);
    // The launchable resources are fetched here too (they reach the
    // service); the submenus are filled on the main thread before the engine starts.
    if (m_preferences.boolValue(QStringLiteral("showPanoptraMenu"))) {
        getApplications();
        getPanoptraMachines();
    }
    // info is copied into the closure, since this thread may have left the method by the time the
    // main thread runs the overload that starts the engine.
    QMetaObject::invokeMethod(this, [this, info] { authenticationComplete(info); }, Qt::QueuedConnection);
}

SignInAlert AppController::authenticationFailureAlert(int32_t code)
{
    return SignInAlert{tr("Authentication Failure"),
                       tr("The Lumora Server returned an unexpected response (%1) during the authentication process.")
                           .arg(code)};
}

void AppController::authenticationFailure(int32_t code)
{
    UiLog(1) << "-[AppController authenticationFailure:] - sign-in failed with code " << code;
    // The session is ended after any failure, while the stored sign-in data goes only when the
    // code is not a passing one.
    if (LumoraAuthenticator* a = m_lumoraAuthenticator.get()) {
        a->invalidateUserSession();
        // A passing failure (no answer, 408, 429, 5xx) keeps what is
        // stored for the retry the alert offers.
        if (!isTransientFailure(code)) {
            a->clearAuthenticationDataFromKeyChain();
            a->clearMembers();
        }
    }
    const SignInAlert alert = authenticationFailureAlert(code);
    // The closure holds its own copy of the alert, so the address it passes on is valid on the
    // main thread. Listeners hear of the failure first; then a new attempt is requested that
    // carries the alert.
    QMetaObject::invokeMethod(
        this,
        [this, alert, code] {
            emit authenticationFailed(code);
            authenticateViaLumoraWithAlert(&alert);
        },
        Qt::QueuedConnection);
}

void AppController::authenticationComplete(const AuthenticationInfo& info)
{
    // Kept beyond this call: handleRootPathModified makes the engine anew with it, and
    // getZeltRepoUri takes the server address from it.
    m_authInfo = info;
    m_hasAuthInfo = true;
    UiLog(3) << "-[AppController authenticationComplete] - logged in with lumora user name '"
             << info.lumoraUsername.toStdString() << "'";
    setUpDaemonWrapper();
    m_daemon->createAndBootstrapDaemon(m_authInfo, m_isFirstSetupState);
    UiLog(3) << "-[AppController authenticationComplete] - Daemon restart for authentication complete";
    // The flag is stored in the settings, so the greeting is posted after the first sign-in and
    // not after later ones or in later runs.
    if (!m_preferences.boolValue(QStringLiteral("alreadyLinked"))) {
        m_preferences.setValue(QStringLiteral("alreadyLinked"), true);
        postConnectedMessageWithNotifier();
    }
    // Started last, when getZeltRepoUri already has a server address to build on.
    if (m_zeltUpdater)
        m_zeltUpdater->start();
}

void AppController::startDaemon()
{
    if (!m_daemon)
        return;
    // The folder is read from the settings at each start and set before the engine runs, so a
    // change made in between takes effect here.
    m_daemon->setDaemonSyncFolderPath(m_preferences.stringValue(QStringLiteral("folder")));
    m_daemon->start();
}

void AppController::stopDaemon()
{
    // The updater stops together with the engine; the next completed sign-in starts it again.
    UiLog(3) << "Stopping daemon...";
    if (m_daemon)
        m_daemon->stop();
    if (m_zeltUpdater)
        m_zeltUpdater->stop();
}

bool AppController::daemonStarted() const
{
    return m_daemon && m_daemon->started();
}

bool AppController::daemonConnected() const
{
    return m_daemon && m_daemon->connected();
}

QString AppController::getMachineName() const
{
    return m_daemon ? m_daemon->getMachineName() : QString();
}

// --- Engine notifications ---

void AppController::daemonCallbackOnMainThreadWithInfo(const DaemonNotification& n)
{
    // Sorts a notice by its type: the engine's state, the result of a transfer, and the rest,
    // which goes to lumoraHandleErrorWithInfo.
    if (n.type == QLatin1String("APP_STATE")) {
        if (n.code == 3) {
            // From here on the set-up counts as done, so a later engine restart in this run is an
            // ordinary one.
            m_isFirstSetupState = false;
            if (m_currentStatusItem) {
                // Written to the menu directly and not through statusFor, so the next updateStatus
                // replaces it with what the counters say.
                m_currentStatusItem->setText(tr("Indexing..."));
                m_currentStatusItem->setIcon(QIcon());
                m_currentStatusItem->setEnabled(false);
                m_syncNowMenuItem->setEnabled(false);
            }
            setStatusIcon(kIconSyncing);
        } else if (n.code == 2) {
            beginSync();
        }
    } else if (n.type == QLatin1String("FILE_DOWNLOADED") || n.type == QLatin1String("FILE_UPLOADED")) {
        // Code 16 takes the path off the error list, and codes from 1000 up put it on with a
        // message: 3005, for example, records a prohibited extension. Any other code leaves the
        // list alone but still refreshes the status.
        if (n.code == 16) {
            m_transferErrors.removeErrorForPath(n.path);
        } else if (n.code > 999) {
            QString absolute = n.path;
            // Only the folder test needs an absolute path. The list gets n.path as it came, so a
            // later code 16 with the same path finds the entry.
            if (QDir::isRelativePath(absolute))
                absolute = m_preferences.stringValue(QStringLiteral("folder")) + QLatin1Char('/') + n.path;
            const bool isDirectory = QFileInfo(absolute).isDir();
            m_transferErrors.addError(errorMessageForSyncError(n.code, n.path, isDirectory), n.path);
        }
        updateStatus();
    } else {
        lumoraHandleErrorWithInfo(n);
    }
}

void AppController::showModalAlert(const QString& message, const QString& informative, const QString& button)
{
    // The log line and the signal come before exec, which blocks until the dialog is closed. Its
    // nested loop goes on delivering queued events, so the controller's state may have changed
    // when this method returns.
    Platform::systemLog("Alert: %s %s", message.toUtf8().constData(), informative.toUtf8().constData());
    emit alertShown(message, informative);
    QMessageBox box;
    box.setWindowTitle(QStringLiteral(LMR_APPLICATION_NAME));
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative);
    box.addButton(button, QMessageBox::AcceptRole);
    box.exec();
}

void AppController::showErrorAlert(const QString& logLine, const QString& title, const QString& text)
{
    UiLog(1) << logLine.toStdString();
    SignInAlert alert{title, text};
    // The engine is stopped before the new sign-in is requested; authenticationComplete boots it
    // again with the new credentials.
    stopDaemon();
    // The stored session goes with the sign-in that replaces it.
    authenticateViaLumoraWithAlert(&alert);
}

// Decides what follows an engine error. The six communication types share one table of codes, so a
// code is handled alike whichever of them brings it. Codes 4 and 40 only emit a signal and leave
// the engine as it is, 12 ends the application, and the rest stop the engine and ask for a new
// sign-in.
void AppController::lumoraHandleErrorWithInfo(const DaemonNotification& n)
{
    static const char method[] = "-[AppController lumoraHandleErrorWithInfo:]";
    const QString m = QLatin1String(method);
    static const QStringList errorTypes = {
        QStringLiteral("ACCOUNT_ERROR_PERM"), QStringLiteral("ACCOUNT_ERROR_TRANS"),
        QStringLiteral("SERVER_ERROR_TRANS"), QStringLiteral("SERVER_ERROR_PERM"),
        QStringLiteral("NETWORK_ERROR_TRANS"), QStringLiteral("NETWORK_ERROR_PERM")};

    if (errorTypes.contains(n.type)) {
        UiLog(1) << method << " - CommunicationError type: '" << n.type.toStdString() << "' code: '" << n.code
                 << "' message:'" << (n.msg.isNull() ? std::string("<EMPTY>") : n.msg.toStdString()) << "'";
        switch (n.code) {
        case 1:
            UiLog(1) << method << " - Lumora credentials expired -- reauthenticating";
            // The null alert makes this sign-in start without a message, unlike the cases that go
            // through showErrorAlert.
            stopDaemon();
            authenticateViaLumoraWithAlert(nullptr);
            break;
        case 2:
            showErrorAlert(m + QStringLiteral(" - Invalid server address."), tr("Invalid Server Address"),
                           tr("Invalid Server Address. Please re-enter your server information."));
            break;
        case 4:
            UiLog(1) << method << " - Wipe requested.";
            emit wipeDeviceRequested();
            break;
        case 11:
            showErrorAlert(m + QStringLiteral(" - Incompatible server protocol"), tr("Incompatible Server"),
                           tr("This version of the Lumora client is not compatible with the Lumora server"));
            break;
        case 12:
            // Stopped before the alert, because the main loop keeps running while the dialog is
            // open. The application ends only after the user has closed it.
            stopDaemon();
            UiLog(1) << method << " - Internal Server Error.";
            showModalAlert(tr("Indexing Failure."),
                           tr("Lumora Fennix encountered an unexpected server error during indexing. Please "
                              "contact your Lumora administrator."),
                           tr("Quit"));
            terminate();
            break;
        case 20:
            showErrorAlert(m + QStringLiteral(" - Proxy General Error"), tr("General Proxy Error"),
                           tr("Failed to connect to the Lumora server due to a network proxy error."));
            break;
        case 21:
            showErrorAlert(m + QStringLiteral(" - Proxy Authentication Error"), tr("Proxy Authentication Error"),
                           tr("Failed to connect to the Lumora server because the network proxy requires "
                              "authentication."));
            break;
        case 40:
            UiLog(1) << method << " - Permission denied.";
            emit noDataAccessRequested();
            break;
        case 41:
            showErrorAlert(m + QStringLiteral(" - The versions of Server and Client are not compatible"),
                           tr("Incompatible Versions"), tr("The versions of Server and Client are not compatible"));
            break;
        default:
            showErrorAlert(m + QStringLiteral(" - Unknown permament error: %1.").arg(n.code),
                           tr("Lumora communication error"), tr("Unable to communicate with the Lumora server."));
            break;
        }
    } else if (n.type == QLatin1String("SERVER_ERROR_CERT")) {
        showErrorAlert(m + QStringLiteral(" - Server cert error"), tr("Security Warning"),
                       tr("There are problems with the security certificate for this server."));
    } else if (n.type == QLatin1String("ROOT_PATH_MODIFIED")) {
        handleRootPathModified(n);
    } else if (n.type == QLatin1String("NETWORK_CONNECTION")) {
        // A code other than 0 and 1 leaves the connection state as it was; updateStatus then turns
        // the state into text and icon.
        if (n.code == 0)
            m_connected = false;
        else if (n.code == 1)
            m_connected = true;
        updateStatus();
    } else if (n.type == QLatin1String("SNAPSHOT_ACCESS_FAILURE")) {
        emit unableToClearSnapshotRequested();
    } else if (n.type == QLatin1String("UNEXPECTED_ERROR")) {
        UiLog(1) << method << " - Daemon returned unexpected error.";
        showModalAlert(tr("Initialization failure."),
                       tr("Lumora Fennix failed to initialize properly. An unexpected error occurred."), tr("Quit"));
        terminate();
    }
}

// Reacts to a moved sync folder. With the setting at /home/u/Sync, a new path /home/u/Other has
// the same parent and is renamed back, while /data/Sync has another parent and becomes the new
// setting. An empty or equal path, or one in the trash, changes nothing. In each case the engine
// is stopped first and made anew at the end if a sign-in has completed.
void AppController::handleRootPathModified(const DaemonNotification& n)
{
    static const char method[] = "-[AppController lumoraHandleErrorWithInfo:]";
    UiLog(1) << method << " - Root path modified to '" << n.path.toStdString() << "'";
    stopDaemon();
    // Read before the setting can change below, since the choice depends on comparing the old
    // place with the new one.
    const QString oldPath = m_preferences.stringValue(QStringLiteral("folder"));
    const QString newPath = n.path;
    if (newPath.isEmpty() || oldPath.isEmpty() || oldPath == newPath) {
        UiLog(1) << method << " - Ignoring move to '" << newPath.toStdString() << "' from '" << oldPath.toStdString()
                 << "'. Let the daemon sort it out";
    } else if (QFileInfo(oldPath).absolutePath() == QFileInfo(newPath).absolutePath()) {
        UiLog(1) << method << " - trying rename back to " << oldPath.toStdString();
        int error = 0;
        // If something else has taken the old name meanwhile, it is kept and the rename fails with
        // EEXIST. The setting goes on naming the old path, and no notification is posted.
        if (renameNoReplace(newPath, oldPath, error)) {
            postNotifierMessage(applicationEventsName(), QString(),
                                tr("Your sync folder was automatically renamed back to \"%1\".")
                                    .arg(QFileInfo(oldPath).fileName()),
                                false);
        } else {
            UiLog(1) << method << " - rename failed. Asking user to intervene. Error: " << std::strerror(error);
        }
    } else if (Platform::isInTrash(newPath)) {
        UiLog(1) << method << " - '" << newPath.toStdString() << "' is in the in the trash. Asking user to intervene";
    } else {
        UiLog(1) << method << " - Using new path at '" << newPath.toStdString() << "'";
        // startDaemon hands this setting to the engine, so it has to be stored before the restart
        // below.
        m_preferences.setValue(QStringLiteral("folder"), newPath);
        postNotifierMessage(applicationEventsName(), QString(),
                            tr("Your sync folder was moved to \"%1\".").arg(newPath), false);
    }
    // A new engine signs in again; its APP_STATE 2 checks the folder.
    if (m_daemon && m_hasAuthInfo)
        m_daemon->createAndBootstrapDaemon(m_authInfo, m_isFirstSetupState);
}

// The caller passes any code above 999, so an unlisted one such as 3004 gets the fallback, which
// is not translated. isDirectory changes the words for 3006 and for the three name errors; the
// path is not used.
QString AppController::errorMessageForSyncError(int code, const QString&, bool isDirectory)
{
    switch (code) {
    case 1000:
    case 2000:
    case 2001:
    case 2500:
        return tr("A network error occurred.");
    case 3000:
    case 3001:
        return tr("Unable to read local file.");
    case 3002:
        return tr("File would exceed your account quota.");
    case 3003:
        return tr("File is larger than the maximum permitted size.");
    case 3005:
        return tr("File has a prohibited extension.");
    case 3006:
        return isDirectory ? tr("Access denied to create folder.") : tr("Access denied to upload file.");
    case 3007:
        return tr("The target share is no longer valid.");
    case 3008:
        return tr("Failed to create parent folder.");
    case 3010:
        return tr("Symbolic links are not supported.");
    case 3011:
        return tr("FIFO entries are not supported.");
    case 3012:
    case 3013:
    case 3014:
        // These codes share sentences that differ only in the word for file or folder, so they are
        // built in one place.
        return invalidNameErrorMessage(code, isDirectory);
    case 4000:
        return tr("There is not enough disk space to copy this file from the server.");
    case 4001:
        return tr("Unable to create local file.");
    case 4002:
        return tr("Path can't be represented on this computer.");
    case 4003:
        return tr("Path is too long to be represented on this computer.");
    case 4004:
        return tr("Unable to delete local file.");
    case 4007:
        return tr("Client and Server state conflict.");
    case 4008:
        return tr("Unable to create local folder.");
    case 4009:
        return tr("The file contents could not be verified.");
    case 4010:
        return tr("The contents of the downloaded file do not match the server. The file may have been damaged "
                  "during the transfer.");
    case 4011:
        return tr("The remote file is damaged. Please contact your Lumora administrator.");
    default:
        return QStringLiteral("Unknown error");
    }
}

QString AppController::invalidNameErrorMessage(int code, bool isDirectory)
{
    const QString word = isDirectory ? tr("Folder") : tr("File");
    // The default stands for 3014, the one other code that errorMessageForSyncError sends here.
    switch (code) {
    case 3012:
        return tr("The characters / \\ : | \" < > * ? cannot appear in %1 names.").arg(word);
    case 3013:
        return tr("%1 names cannot contain tabs or newline characters.").arg(word);
    default:
        return tr("The %1 name contains an invalid character.").arg(word);
    }
}

// --- Status and menus ---

AppController::StatusView AppController::statusFor(const StatusInputs& in, const FileSizeFormatter& formatter)
{
    // The first state that applies wins: no connection, transfers, errors, then idle or pending
    // work. With a connection, 2 transfers and 3 errors the line says that 2 files are syncing;
    // once the transfers reach 0 it says that 3 files did not sync. Sync Now is switched on only
    // in the error and idle states.
    StatusView view;
    if (!in.connected) {
        view.text = tr("No Connection to Lumora");
        view.icon = kIconDisconnected;
    } else if (in.transfers > 0) {
        const QString left = formatter.stringFromNumber(in.bytesLeft);
        view.text = in.transfers == 1 ? tr("Syncing 1 file (%1).").arg(left)
                                      : tr("Syncing %1 files (%2).").arg(in.transfers).arg(left);
        view.icon = kIconSyncing;
    } else if (in.errors > 0) {
        view.text = in.errors == 1 ? tr("1 file did not sync...") : tr("%1 files did not sync...").arg(in.errors);
        view.warningIcon = true;
        // An enabled line can be clicked, which opens the list of transfer errors.
        view.lineEnabled = true;
        view.icon = kIconError;
        view.syncNowEnabled = true;
    } else if (in.pending == 0) {
        view.text = tr("All files are up to date.");
        // The updater shows in the icon only while the files are idle. Status 1, a version on
        // offer, has its own icon; 2 to 4, which updateMenuFor words as downloading, verifying and
        // installing, borrow the syncing one. The text stays the same for all of them.
        if (in.updateStatus == 1)
            view.icon = kIconUpdate;
        else if (in.updateStatus >= 2 && in.updateStatus <= 4)
            view.icon = kIconSyncing;
        else
            view.icon = kIconRunning;
        view.syncNowEnabled = true;
    } else {
        // Work is pending although no file is being transferred; the wording depends on whether
        // the engine is still in its initial sync.
        view.text = in.initialSync ? tr("Indexing...") : tr("Syncing...");
        view.icon = kIconSyncing;
    }
    return view;
}

// A missing engine counts as zero transfers, and an unknown metadata count as nothing pending. The
// connection is taken from m_connected, which NETWORK_CONNECTION notices set, and not from the
// wrapper's connected().
AppController::StatusInputs AppController::currentStatusInputs() const
{
    StatusInputs in;
    FileQueue* queue = m_daemon ? m_daemon->fileQueue() : nullptr;
    in.connected = m_connected;
    in.transfers = queue ? queue->transferCount() : 0;
    in.bytesLeft = queue ? queue->bytesLeft() : 0;
    in.errors = m_transferErrors.count();
    in.pending = m_daemon ? m_daemon->metadataOperationCount().value_or(0) : 0;
    in.initialSync = m_daemon && m_daemon->initialSync();
    in.updateStatus = m_updateStatus;
    return in;
}

// Works out the whole view from the current state, so it can be called after any change and as
// often as needed. The wrapper's counter signal, the transfer and connection notices and the
// updater's progress all lead here.
void AppController::updateStatus()
{
    // Counted before the early return, so calls made before the menu exists count too.
    ++m_statusRecomputations;
    if (!m_currentStatusItem)
        return;
    const StatusView view = statusFor(currentStatusInputs(), m_fileSizeFormatter);
    // Compared first, so that statusTextChanged is sent for a new text and not for each
    // recomputation.
    if (m_currentStatusItem->text() != view.text) {
        m_currentStatusItem->setText(view.text);
        emit statusTextChanged(view.text);
    }
    // An empty icon removes a warning left from an earlier error state.
    m_currentStatusItem->setIcon(view.warningIcon ? m_warningImage : QIcon());
    m_currentStatusItem->setEnabled(view.lineEnabled);
    m_syncNowMenuItem->setEnabled(view.syncNowEnabled);
    // The highlight image of the item would be the one paired with this icon;
    // a tray icon has none.
    if (view.icon != m_currentIcon)
        setStatusIcon(view.icon);
    if (m_statusItem && m_statusItem->toolTip() != view.text)
        m_statusItem->setToolTip(view.text);
    updateZeltUpdateMenus();
    updateEta();
}

// Units are cut, not rounded: 150 s gives 150 / 60 = 2 minutes, 3599 s gives 59 minutes and 7300 s
// gives 7300 / 3600 = 2 hours. An empty value means that the queue has no estimate to offer.
QString AppController::etaText(const boost::optional<unsigned>& eta)
{
    if (!eta)
        return tr("Calculating time remaining");
    const unsigned seconds = *eta;
    if (seconds <= 59)
        return tr("Less than a minute remaining");
    if (seconds == 60)
        return tr("About 1 minute remaining");
    if (seconds <= 3599)
        return tr("About %1 minutes remaining").arg(seconds / 60);
    if (seconds == 3600)
        return tr("About 1 hour remaining");
    return tr("About %1 hours remaining").arg(seconds / 3600);
}

void AppController::updateEta()
{
    if (!m_syncTimeItem)
        return;
    FileQueue* queue = m_daemon ? m_daemon->fileQueue() : nullptr;
    // The line is hidden whenever nothing is being transferred, even if the queue still holds an
    // estimate.
    if (!queue || queue->transferCount() == 0) {
        m_syncTimeItem->setVisible(false);
        return;
    }
    m_syncTimeItem->setText(etaText(queue->eta()));
    m_syncTimeItem->setVisible(true);
}

void AppController::setUpdateStatus(int status, int progress)
{
    // The comparison needs the old status, so it comes before the new one is stored. A download
    // going from 10 to 11 percent keeps status 2 and logs nothing.
    if (status != m_updateStatus) {
        // Each new status once (not every percent), with the menu line it shows.
        const UpdateMenuView view = updateMenuFor(status, progress);
        UiLog(3) << "-[AppController setUpdateStatus:] - update status " << status << ": "
                 << (view.progressVisible ? view.progressText : view.updateTitle).toStdString();
    }
    // Both values are stored before updateStatus, which reads them for the icon and for the two
    // update items.
    m_updateStatus = status;
    m_updateProgress = progress;
    updateStatus();
}

// Turns an update status into the look of two menu items. For 2, 3 and 4 the progress line takes
// the place of the update item; a status outside 1 to 4 keeps the defaults of the view.
AppController::UpdateMenuView AppController::updateMenuFor(int status, int progress)
{
    UpdateMenuView view;
    switch (status) {
    case 1:
        view.updateTitle = tr("New Version Available...");
        view.updateChecked = true;
        break;
    case 2:
        view.updateVisible = false;
        // Only %1 is replaced and the last percent sign is plain text, so a progress of 42 gives
        // (42%).
        view.progressText = tr("Downloading Update (%1%)").arg(progress);
        view.progressVisible = true;
        break;
    case 3:
        view.updateVisible = false;
        view.progressText = tr("Verifying Update (%1%)").arg(progress);
        view.progressVisible = true;
        break;
    case 4:
        view.updateVisible = false;
        view.progressText = tr("Installing Update");
        view.progressVisible = true;
        break;
    default:
        break;
    }
    return view;
}

void AppController::updateZeltUpdateMenus()
{
    if (!m_updateMenuItem)
        return;
    if (m_noUpdater) {
        // Not run from a bundle the user may replace: no update items.
        m_updateMenuItem->setVisible(false);
        m_updateProgressMenuItem->setVisible(false);
        return;
    }
    const UpdateMenuView view = updateMenuFor(m_updateStatus, m_updateProgress);
    m_updateMenuItem->setText(view.updateTitle);
    m_updateMenuItem->setVisible(view.updateVisible);
    // In this order, because a QAction has to be checkable before it can be checked.
    m_updateMenuItem->setCheckable(view.updateChecked);
    m_updateMenuItem->setChecked(view.updateChecked);
    m_updateProgressMenuItem->setText(view.progressText);
    m_updateProgressMenuItem->setVisible(view.progressVisible);
}

// The error list can be opened from its menu item only when no transfer is left: 3 errors with 1
// transfer running give false, with none running true. This agrees with statusFor, where transfers
// come before errors.
bool AppController::transferErrorsEnabled(uint64_t transfers, size_t errors)
{
    return transfers == 0 && errors != 0;
}

bool AppController::validateMenuItem(QAction* item)
{
    const uint64_t transfers = m_daemon && m_daemon->fileQueue() ? m_daemon->fileQueue()->transferCount() : 0;
    Platform::systemLog("%s: called.", "-[AppController validateMenuItem:]");
    Platform::systemLog("%s: errorCount is %lu.", "-[AppController validateMenuItem:]",
                        static_cast<unsigned long>(m_transferErrors.count()));
    Platform::systemLog("%s: transferCount is %llu.", "-[AppController validateMenuItem:]",
                        static_cast<unsigned long long>(transfers));
    // Other items are valid at any time. The null test matters while m_transferErrorsMenuItem is
    // itself null, when a null item would compare equal to it.
    if (item != m_transferErrorsMenuItem || !item)
        return true;
    return transferErrorsEnabled(transfers, m_transferErrors.count());
}

// --- Desktop notifications ---

void AppController::postNotifierMessage(const QString& name, const QString& title, const QString& body, bool sticky)
{
    // Only a null name is dropped; an empty one is still posted. The body goes to the log, so the
    // text can be found there.
    if (name.isNull()) {
        UiLog(3) << "-[AppController postNotifierMessage:withTitle:andBodyText:isSticky:] - no notification name: "
                 << body.toStdString();
        return;
    }
    m_notifier->post(name, title, body, sticky);
}

void AppController::postConnectedMessageWithNotifier()
{
    postNotifierMessage(applicationEventsName(), QString(), tr("Lumora Fennix is connected to your account."), false);
    // The hint follows the greeting after 10000 ms, that is 10 s, without holding up the main
    // loop.
    QTimer::singleShot(10000, this, [this] { postCloudHintWithNotifier(); });
}

void AppController::postCloudHintWithNotifier()
{
    postNotifierMessage(applicationEventsName(), QString(),
                        tr("Click the cloud icon in the menu bar for more information."), false);
}

QString AppController::versionText()
{
    return QStringLiteral("%1 (%2)").arg(QStringLiteral(LMR_SHORT_VERSION), QStringLiteral(LMR_BUILD_NUMBER_TEXT));
}

// The setting wins over the address derived from the signed-in server. An empty result means that
// no repository is known, as is the case before the first sign-in when the setting is missing.
QString AppController::getZeltRepoUri() const
{
    const QString configured = m_preferences.stringValue(QStringLiteral("zeltRepoUri"));
    if (!configured.isEmpty())
        return configured;
    if (!m_hasAuthInfo || m_authInfo.serverUri.isEmpty())
        return QString();
    return m_authInfo.serverUri + QStringLiteral("/zelt");
}

namespace {

// A window-modal sheet over `parent` showing a shipped HTML text.
QDialog* makeTextSheet(QWidget* parent, const QString& title, const QString& resource)
{
    // Owned by parent, so the sheet is deleted along with its window.
    auto* sheet = new QDialog(parent);
    sheet->setWindowTitle(title);
    sheet->setWindowModality(Qt::WindowModal);
    auto* text = new QTextBrowser(sheet);
    text->setObjectName(QStringLiteral("text"));
    text->setOpenExternalLinks(true);
    QFile in(Platform::resourcePath(resource));
    // A text that cannot be opened leaves the sheet empty, but it can still be shown and closed.
    if (in.open(QIODevice::ReadOnly))
        text->setHtml(QString::fromUtf8(in.readAll()));
    // A free function has no tr of its own; the class's context is named so that its translations
    // apply.
    auto* close = new QPushButton(QCoreApplication::translate("AppController", "Close"), sheet);
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(text, 1);
    layout->addWidget(close, 0, Qt::AlignRight);
    sheet->resize(560, 420);
    return sheet;
}

}  // namespace

// Builds the window and its two sheets on first use and keeps them; later calls only bring the
// window to the front. openEula and openPrivacyPolicy rely on the sheets being made here.
void AppController::openAbout()
{
    if (!m_aboutWindow) {
        m_aboutWindow = new QDialog;
        m_aboutWindow->setWindowTitle(tr("About Lumora Fennix"));
        auto* icon = new QLabel(m_aboutWindow);
        icon->setPixmap(QIcon(Platform::resourcePath(QStringLiteral("icons/lumora-fennix.png"))).pixmap(64, 64));
        auto* name = new QLabel(QStringLiteral("<b>" LMR_APPLICATION_NAME "</b>"), m_aboutWindow);
        auto* version = new QLabel(versionText(), m_aboutWindow);
        version->setObjectName(QStringLiteral("versionField"));
        auto* eula = new QPushButton(tr("License Agreement"), m_aboutWindow);
        auto* privacy = new QPushButton(tr("Privacy Policy"), m_aboutWindow);
        connect(eula, &QPushButton::clicked, this, &AppController::openEula);
        connect(privacy, &QPushButton::clicked, this, &AppController::openPrivacyPolicy);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(eula);
        buttons->addWidget(privacy);
        auto* layout = new QVBoxLayout(m_aboutWindow);
        layout->addWidget(icon, 0, Qt::AlignHCenter);
        layout->addWidget(name, 0, Qt::AlignHCenter);
        layout->addWidget(version, 0, Qt::AlignHCenter);
        layout->addLayout(buttons);
        m_eulaSheet = makeTextSheet(m_aboutWindow, tr("License Agreement"), QStringLiteral("EULA.html"));
        m_privacyPolicySheet = makeTextSheet(m_aboutWindow, tr("Privacy Policy"), QStringLiteral("PrivacyPolicy.html"));
    }
    m_aboutWindow->show();
    m_aboutWindow->raise();
    m_aboutWindow->activateWindow();
}

void AppController::openEula()
{
    // Creates the sheet if it does not exist yet and shows the window it belongs to. open() then
    // blocks only that window and returns at once.
    openAbout();
    m_eulaSheet->open();
}

void AppController::openPrivacyPolicy()
{
    openAbout();
    m_privacyPolicySheet->open();
}

void AppController::openTransferErrors()
{
    UiLog(3) << "-[AppController openTransferErrors:] - " << m_transferErrors.count() << " files did not sync";
    // Made on the first opening and kept, so later calls raise the same window.
    if (!m_transferFailedController)
        m_transferFailedController = new TransferFailedController(m_transferErrors);
    m_transferFailedController->show();
    m_transferFailedController->raise();
    m_transferFailedController->activateWindow();
}

void AppController::openPreferences()
{
    // Once made, this controller is also the one that terminate asks to cancel a running log
    // collection.
    if (!m_preferencesController)
        m_preferencesController = new PreferencesController(*this);
    m_preferencesController->show();
    m_preferencesController->raise();
    m_preferencesController->activateWindow();
}

void AppController::openSyncStatus()
{
    // The window gets the wrapper's address once. setUpDaemonWrapper keeps the first wrapper, so
    // the pointer stays valid when the engine is stopped and made anew.
    if (!m_syncTreeController)
        m_syncTreeController = new SyncTreeController(m_daemon.get());
    m_syncTreeController->show();
    m_syncTreeController->raise();
    m_syncTreeController->activateWindow();
}

void AppController::openLumoraFolder()
{
    const QString folder = m_preferences.stringValue(QStringLiteral("folder"));
    // Nothing happens until a folder is stored. fromLocalFile treats characters such as # as part
    // of the path, where a plain URL string would give them a meaning.
    if (!folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace Ui
