#pragma once
// The application's one controller: the status item with its menu and
// icons, the engine wrapper, the status and time-remaining lines, the update
// menu items, desktop notifications, the list of files that did not sync,
// and the handling of engine notifications. Main thread only.
#include <QIcon>
#include <QMap>
#include <QStringList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ui/auth_controller.h"
#include "ui/create_move_error.h"
#include "ui/daemon_wrapper.h"
#include "ui/lumora_authenticator.h"
#include "ui/preferences.h"
#include "ui/small_views.h"
#include "ui/sync_tree.h"
#include "ui/transfer_errors.h"

class QAction;
class QDialog;
class QMenu;
class QNetworkAccessManager;
class QSystemTrayIcon;

namespace Platform {
class Notifier;
class Settings;
class SingleInstance;
}  // namespace Platform

namespace Ui {

/// An alert that sign-in shows in its window ("Retry" signs in again,
/// "Quit" quits).
struct SignInAlert {
    QString title;
    QString text;
};

class MenubarController;
class ZeltUpdater;

class CreateMoveErrorController;

class AppController : public QObject, public SignInHost, public AuthenticationResponseDelegate, public SyncFolderHost {
    Q_OBJECT
public:
    enum StatusIcon { kIconRunning, kIconSyncing, kIconError, kIconDisconnected, kIconUpdate, kIcons };
    /// The desktop-notification names.
    static QString fileUpdatesName();
    static QString applicationEventsName();
    static QString transferErrorsName();

    /// The one controller (made by the first call, on the main thread; never released).
    static AppController& theController();
    /// Whether the controller exists.
    static bool exists();

    /// Start-up: engine settings, the second-instance rule, the wrapper,
    /// the status item and its menu. False when this copy must quit at once.
    bool awakeFromNib();

    /// The way every part of the application quits: closes open dialogs and
    /// leaves the main loop.
    static void terminate();

    // Sign-in and the engine.
    /// Connects sign-in requests to the sign-in window, the authenticator
    /// and the server-address panel (the application does; tests of other
    /// parts leave sign-in to the signal).
    void enableSignIn();
    void authenticateViaLumoraWithAlert(const SignInAlert* alert);
    LumoraAuthenticator* authenticator() const { return m_lumoraAuthenticator.get(); }
    LumoraAuthController* lumoraAuthController() const { return m_lumoraAuthController; }
    MenubarController* menuController() const { return m_menuController; }
    bool panelMode() const { return m_panelMode; }
    // SignInHost (main thread).
    void restoreStatusMenu() override;
    void switchToMenuController() override;
    void quit() override { terminate(); }
    // AuthenticationResponseDelegate (the sign-in step's thread).
    void authenticationComplete() override;
    void noDataAccess() override;
    void wipeDevice() override;
    void authenticationFailure(int32_t code) override;
    /// Sign-in finished: builds the credentials and bootstraps the engine.
    void authenticationComplete(const AuthenticationInfo& info);
    /// The text of the sign-in failure alert for a code.
    static SignInAlert authenticationFailureAlert(int32_t code);
    void startDaemon();
    void stopDaemon();
    /// The engine signed in: checks the sync folder and starts the engine.
    void beginSync();

    // The sync folder (SyncFolderHost; main thread).
    QString getDefaultLumoraFolderPath() const override;
    QString getAccountInfoFilePath() const;
    bool createSyncFolderAtPath(const QString& path, bool renameExisting) override;
    void applyBrandingToSyncFolder();
    void applyBrandingAndAccountToSyncFolder();
    void finalizeSyncFolderLocationChange(const QString& path) override;
    QString movingSyncFolderNewPath() const override { return m_movingSyncFolderNewPath; }
    void setMovingSyncFolderNewPath(const QString& path) override { m_movingSyncFolderNewPath = path; }
    void quitApplication() override { terminate(); }
    /// Why `setSyncFolderURL` refused: 1 not a local folder, 2 "Lumora"
    /// exists at the target, 3 the move itself failed.
    struct FolderMoveError {
        int code = 0;
        QString message;
    };
    /// Moves the sync folder into `parent` (the preferences' move action).
    bool setSyncFolderURL(const QUrl& parent, FolderMoveError* error);
    void putSyncFolderInSidebar(const QString& path);
    void removeSyncFolderFromSidebar(const QString& path);
    /// The open problem dialog, made when there is none.
    CreateMoveErrorController* openCreateMoveErrorWindow();
    CreateMoveErrorController* createMoveErrorController() const { return m_createMoveErrorController; }
    // Unlink, wipe and quit.
    /// Connects the wipe, no-access and snapshot-failure requests to their
    /// handling (the application does; tests of other parts count them).
    void enableUnlinkHandling();
    /// The preferences' unlink: runs unlinkDeviceAsync(false) on a thread of its own.
    void unlinkDevice();
    /// Stops the engine and waits for it, removes the engine's data, the
    /// marker, the credentials and the configuration; false when another
    /// unlink runs (this one is dropped). Any thread but the main one for an
    /// unlink; a wipe may run on the main thread.
    bool unlinkDeviceAsync(bool wipe);
    /// The wipe the service ordered: the data removed, the revocation alert, quit.
    void wipeDeviceNow();
    void wipeDeviceAlert();
    void noDataAccessAlert();
    void unableToClearSnapshot();
    /// Removes `serverUri`, `tarvik.deviceId` and `folder`, sets
    /// `alreadyLinked` false; empties the remote-desktop menus (main thread).
    void clearConfig();
    bool unlinkInProgress() const;
    void setUnlinkInProgressForTesting(bool running);
    /// The folder check's mount facts (a seam for tests).
    void setMountFacts(const MountFacts* facts) { m_mountFacts = facts; }
    bool daemonStarted() const;
    bool daemonConnected() const;
    QString getMachineName() const;
    DaemonWrapper* daemon() const { return m_daemon.get(); }
    const AuthenticationInfo* authInfo() const { return m_hasAuthInfo ? &m_authInfo : nullptr; }

    // Engine notifications (main thread).
    void daemonCallbackOnMainThreadWithInfo(const DaemonNotification& n);
    void lumoraHandleErrorWithInfo(const DaemonNotification& n);
    static QString errorMessageForSyncError(int code, const QString& path, bool isDirectory);
    static QString invalidNameErrorMessage(int code, bool isDirectory);

    // Status and menus.
    /// What the status line, status icon and sync-now item show, in the
    /// order of precedence: not connected; transferring; files that did not
    /// sync; up to date (the icon by the updater's status); syncing or
    /// indexing (server operations in flight).
    struct StatusInputs {
        bool connected = false;
        uint64_t transfers = 0;
        uint64_t bytesLeft = 0;
        size_t errors = 0;
        uint64_t pending = 0;
        bool initialSync = false;
        int updateStatus = 0;
    };
    struct StatusView {
        QString text;
        bool lineEnabled = false;
        bool warningIcon = false;
        StatusIcon icon = kIconDisconnected;
        bool syncNowEnabled = false;
    };
    static StatusView statusFor(const StatusInputs& inputs, const FileSizeFormatter& formatter);
    StatusInputs currentStatusInputs() const;
    /// The update item and the update progress item by the updater's status.
    struct UpdateMenuView {
        QString updateTitle = tr("Check for Updates...");
        bool updateVisible = true;
        bool updateChecked = false;
        QString progressText;
        bool progressVisible = false;
    };
    static UpdateMenuView updateMenuFor(int status, int progress);
    static bool transferErrorsEnabled(uint64_t transfers, size_t errors);
    void updateStatus();
    void updateEta();
    void updateZeltUpdateMenus();
    /// Enables the transfer-errors item only when nothing is transferring
    /// and a file failed; every other item is enabled.
    bool validateMenuItem(QAction* item);
    /// The time-remaining text for an estimate (none: still calculating).
    static QString etaText(const boost::optional<unsigned>& eta);
    /// The updater's status (1 available, 2 downloading, 3 verifying,
    /// 4 installing) and progress in percent, as the updater reports them.
    void setUpdateStatus(int status, int progress);

    // Launchable resources: the remote-desktop and application submenus,
    // shown and filled only when the setting `showPanoptraMenu` is on.
    using ResourceMap = QMap<QString, QStringList>;  // name -> [launch URL, icon URL]
    /// Fetch the user's remote desktops / applications from the
    /// authenticator (a background thread: they reach the service), then
    /// fill the submenu on the main thread.
    void getPanoptraMachines();
    void getApplications();
    /// Main thread: keeps the dictionary and fills the submenu of the item
    /// (tag 2: remote desktops, tag 3: applications); empty: disabled.
    void setLaunchableResources(int tag, const ResourceMap& resources);
    void buildMenu(QAction* item, const ResourceMap& resources, int tag);
    /// Opens the item's remote desktop / application with a one-time token
    /// (the token is asked for off the main thread).
    void panoptraMenuItemAction(QAction* item);
    void applicationMenuItemAction(QAction* item);
    /// Opens a page or a launch address in its handler; only http, https and
    /// the remote-desktop scheme are opened.
    void openBrowserWith(const QString& url);
    static bool isOpenableLaunchUrl(const QUrl& url);
    /// Whether an application handles the remote-desktop scheme (blocks on
    /// xdg-mime: not on the main thread).
    static bool panoptraInstalled();
    const ResourceMap& applications() const { return m_applications; }
    const ResourceMap& panoptraMachines() const { return m_panoptraMachines; }
    /// Tests: the authenticator the resources and one-time tokens come from.
    void setResourceAuthenticatorForTesting(LumoraAuthenticator* a) { m_resourceAuthenticatorForTesting = a; }

    // Desktop notifications.
    void postNotifierMessage(const QString& name, const QString& title, const QString& body, bool sticky);
    void postConnectedMessageWithNotifier();
    void postCloudHintWithNotifier();

    // Windows.
    /// The about window: name, version "<short version> (<build>)", the
    /// agreement and the privacy policy as sheets of it.
    void openAbout();
    void openEula();
    void openPrivacyPolicy();
    QDialog* aboutWindow() const { return m_aboutWindow; }
    /// The transfer-errors and sync-status windows (made on first use).
    void openTransferErrors();
    void openSyncStatus();
    void openPreferences();
    PreferencesController* preferencesController() const { return m_preferencesController; }
    TransferFailedController* transferFailedController() const { return m_transferFailedController; }
    SyncTreeController* syncTreeController() const { return m_syncTreeController; }
    QDialog* eulaSheet() const { return m_eulaSheet; }
    QDialog* privacyPolicySheet() const { return m_privacyPolicySheet; }
    /// "<short version> (<build>)".
    static QString versionText();
    /// The update repository: the setting `zeltRepoUri`, else the signed-in
    /// server address followed by "/zelt"; a null text when neither is known.
    QString getZeltRepoUri() const;
    /// The self-updater: made at start-up only when the program runs from a
    /// bundle of ours that the user may replace (else the update items are
    /// hidden); null otherwise.
    ZeltUpdater* zeltUpdater() const { return m_zeltUpdater; }
    /// Makes the updater for the program at `programPath` and installs a
    /// package an automatic download left for this start.
    void setUpUpdater(const QString& programPath);
    /// The dialog that offers a build (modal): 0 "Install Now", 1 "Install
    /// Later" (also when closed), 2 "Ignore Update".
    static int confirmUpgradeDialog(const QString& message, const QString& informative);
    /// The update item: a check the user asked for.
    void checkForUpdates();
    /// A start by an upgrade replaces the old bundle; false when this copy
    /// must quit.
    bool upgradeIfAsked(const QString& programPath);

    // Folders.
    static QString logFolderPath();
    static QString getAppSupportProductFolderPath();

    // What the tests and the windows read.
    TransferErrors& transferErrors() { return m_transferErrors; }
    bool connected() const { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }
    bool isFirstSetupState() const { return m_isFirstSetupState; }
    void setFirstSetupState(bool first) { m_isFirstSetupState = first; }
    StatusIcon currentIcon() const { return m_currentIcon; }
    QIcon iconFor(StatusIcon icon) const { return m_icons[icon]; }
    /// The shipped file of an icon ("menu_icon_running.png", ...).
    static QString iconFileName(StatusIcon icon);
    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    QMenu* statusMenu() const { return m_statusMenu; }
    QAction* currentStatusItem() const { return m_currentStatusItem; }
    QAction* syncTimeItem() const { return m_syncTimeItem; }
    QAction* syncNowMenuItem() const { return m_syncNowMenuItem; }
    QAction* syncStatusWindowMenuItem() const { return m_syncStatusWindowMenuItem; }
    QAction* transferErrorsMenuItem() const { return m_transferErrorsMenuItem; }
    QAction* updateMenuItem() const { return m_updateMenuItem; }
    QAction* updateProgressMenuItem() const { return m_updateProgressMenuItem; }
    QAction* menuItemWithTag(int tag) const;
    uint64_t statusRecomputations() const { return m_statusRecomputations; }
    /// Builds the status item and menu without the rest of start-up (tests).
    void setUpStatusItem();
    /// Makes the wrapper without the rest of start-up (tests).
    void setUpDaemonWrapper();
    Platform::Notifier* notifier() const { return m_notifier; }
    Platform::SingleInstance* singleInstance() const { return m_singleInstance.get(); }

signals:
    /// Sign-in failed with a code (main thread).
    void authenticationFailed(int code);
    /// Sign-in was asked for, with the alert its window shows (empty texts
    /// for a silent sign-in).
    void signInRequested(const QString& alertTitle, const QString& alertText);
    /// Handed to the unlink, wipe and quit handling.
    void wipeDeviceRequested();
    void noDataAccessRequested();
    void unableToClearSnapshotRequested();
    /// The status line shows another text.
    void statusTextChanged(const QString& text);
    /// An application alert was shown (title, informative text).
    void alertShown(const QString& message, const QString& informativeText);
    /// A launchable resource's address was handed to its handler.
    void launchUrlOpened(const QString& url);

private:
    class UpdaterHost;
    AppController();
    ~AppController() override;

    void setStatusIcon(StatusIcon icon);
    void showModalAlert(const QString& message, const QString& informative, const QString& button);
    void showErrorAlert(const QString& logLine, const QString& title, const QString& text);
    void handleRootPathModified(const DaemonNotification& n);
    void openLumoraFolder();

    std::unique_ptr<DaemonWrapper> m_daemon;
    Platform::Settings& m_preferences;
    bool m_isFirstSetupState = false;
    bool m_connected = false;
    QSystemTrayIcon* m_statusItem = nullptr;
    QMenu* m_statusMenu = nullptr;
    QIcon m_icons[kIcons];
    QIcon m_warningImage;
    StatusIcon m_currentIcon = kIconDisconnected;
    QAction* m_currentStatusItem = nullptr;
    QAction* m_syncTimeItem = nullptr;
    QAction* m_syncNowMenuItem = nullptr;
    QAction* m_syncStatusWindowMenuItem = nullptr;
    QAction* m_transferErrorsMenuItem = nullptr;
    QAction* m_openFolderMenuItem = nullptr;
    QAction* m_updateMenuItem = nullptr;
    QAction* m_updateProgressMenuItem = nullptr;
    QAction* m_quitMenuItem = nullptr;
    std::vector<std::pair<int, QAction*> > m_taggedItems;
    FileSizeFormatter m_fileSizeFormatter;
    TransferErrors m_transferErrors;
    AuthenticationInfo m_authInfo;
    bool m_hasAuthInfo = false;
    int m_updateStatus = 0;
    int m_updateProgress = 0;
    uint64_t m_statusRecomputations = 0;
    Platform::Notifier* m_notifier = nullptr;
    std::unique_ptr<Platform::SingleInstance> m_singleInstance;
    QDialog* m_aboutWindow = nullptr;
    QPointer<TransferFailedController> m_transferFailedController;
    QPointer<CreateMoveErrorController> m_createMoveErrorController;
    QString m_movingSyncFolderNewPath;
    mutable std::mutex m_unlinkMutex;
    bool m_unlinkInProgress = false;  // under m_unlinkMutex
    bool m_unlinkHandlingEnabled = false;
    const MountFacts* m_mountFacts = &MountFacts::system();
    QPointer<SyncTreeController> m_syncTreeController;
    QPointer<PreferencesController> m_preferencesController;
    QDialog* m_eulaSheet = nullptr;
    QDialog* m_privacyPolicySheet = nullptr;
    std::unique_ptr<LumoraAuthenticator> m_lumoraAuthenticator;
    LumoraAuthController* m_lumoraAuthController = nullptr;
    MenubarController* m_menuController = nullptr;
    ResourceMap m_applications;
    ResourceMap m_panoptraMachines;
    QNetworkAccessManager* m_iconLoader = nullptr;
    LumoraAuthenticator* m_resourceAuthenticatorForTesting = nullptr;
    bool m_signInEnabled = false;
    bool m_panelMode = false;
    UpdaterHost* m_updaterHost = nullptr;  // made with the updater, never released
    ZeltUpdater* m_zeltUpdater = nullptr;  // a child of the controller
    bool m_noUpdater = false;  // set-up found no bundle to update
};

}  // namespace Ui
