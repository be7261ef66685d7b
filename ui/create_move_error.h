#pragma once
// The sync-folder problem dialog: one window with five views (folder
// missing, a file in the way, a folder of another account, a folder at a
// chosen location, a general error) through which the user finds,
// recreates, merges or moves aside the sync folder. Every successful repair
// adopts the folder through the host, starts the engine and closes the
// window. Alerts are window-modal message boxes on the dialog.
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "ui/sync_folder.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace Ui {

/// What the dialog needs of the application controller.
class SyncFolderHost {
public:
    virtual ~SyncFolderHost() = default;
    virtual QString getDefaultLumoraFolderPath() const = 0;
    virtual bool createSyncFolderAtPath(const QString& path, bool renameExisting) = 0;
    virtual void finalizeSyncFolderLocationChange(const QString& path) = 0;
    virtual void startDaemon() = 0;
    virtual QString movingSyncFolderNewPath() const = 0;
    virtual void setMovingSyncFolderNewPath(const QString& path) = 0;
    /// The application's orderly end.
    virtual void quitApplication() = 0;
};

class CreateMoveErrorController : public QDialog {
    Q_OBJECT
public:
    enum View { kFolderMissingView, kFileExistsView, kFolderExistsView, kInitialSetupFolderExistsView,
                kSyncFolderErrorView, kViews };

    explicit CreateMoveErrorController(SyncFolderHost* host, QWidget* parent = nullptr);

    static QString windowTitleText();
    /// The configured folder (setting `folder`) and this device's identity
    /// (setting `tarvik.deviceId`).
    static QString configuredFolder();
    static QString getAccountIdentityFromPrefs();
    /// The check with this device's identity (the mount facts are a seam).
    SyncFolderPathState syncFolderPathStateForPath(const QString& path) const;
    void setMountFacts(const MountFacts* facts) { m_facts = facts; }

    // The views.
    void onRegularStartupFolderMissing() { showView(kFolderMissingView); }
    void onRegularStartupFileExists() { showView(kFileExistsView); }
    void onRegularStartupFolderExists() { showView(kFolderExistsView); }
    void onInitialSetupFolderExists() { showView(kInitialSetupFolderExistsView); }
    void onSyncFolderError() { showView(kSyncFolderErrorView); }
    View currentView() const;
    QString viewTitle(View view) const;
    QString viewMessage(View view) const;
    /// The buttons of a view (tests press them).
    QList<QPushButton*> viewButtons(View view) const;

    /// The open alert (window-modal), if any, and the last alert's texts.
    QMessageBox* currentAlert() const { return m_alert; }
    QString lastAlertTitle() const { return m_lastAlertTitle; }
    QString lastAlertText() const { return m_lastAlertText; }
    /// The open folder panel, if any.
    QFileDialog* currentPanel() const { return m_panel; }

public slots:
    void closeWindow();
    void findSyncFolder();
    void rebuildSyncFolder();
    void rebuildSyncFolderAtDefaultLocation();
    void rebuildSyncFolderAtPath(const QString& path);
    void mergeSyncFolder();
    void renameOtherAndCreateNew();
    void renameOtherAndMove();
    bool renameOtherAtPath(const QString& path);
    void specifyLocationAndCreate();
    /// The panels' answers (also reached directly by tests).
    void findPanelDidEnd(const QString& chosen);
    void specifyLocationPanelDidEnd(const QString& chosen);

signals:
    void alertShown(const QString& title, const QString& text);

private:
    void showView(View view);
    void showAlert(const QString& title, const QString& text, bool beep = true);
    void showRenameFailedAlert();
    void adoptAndClose(const QString& path);
    QFileDialog* makePanel(const QString& prompt, const QString& message);

    SyncFolderHost* m_host;
    const MountFacts* m_facts = &MountFacts::system();
    QStackedWidget* m_stack;
    QLabel* m_titles[kViews];
    QLabel* m_messages[kViews];
    QList<QPushButton*> m_buttons[kViews];
    QPointer<QMessageBox> m_alert;
    QPointer<QFileDialog> m_panel;
    QString m_lastAlertTitle;
    QString m_lastAlertText;
};

}  // namespace Ui
