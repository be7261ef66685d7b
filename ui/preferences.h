#pragma once
// The preferences window: the signed-in account, the server, the quota, the
// synchronised file and folder counts and the sync folder's place, kept
// current; moving the folder, collecting a support bundle onto the desktop
// (and cancelling it), and unlinking this computer.
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSortFilterProxyModel>
#include <QString>
#include <QUrl>

#include <boost/optional.hpp>

#include "ui/small_views.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {

class AppController;

/// The move panel's rows: only local folders, none whose path begins with
/// the sync folder's path text (the folder, what is inside it, and a
/// sibling such as "Lumora2").
class MoveTargetFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit MoveTargetFilter(const QString& syncFolder, QObject* parent = nullptr)
        : QSortFilterProxyModel(parent), m_syncFolder(syncFolder) {}
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    static bool shouldEnableUrl(const QUrl& url, const QString& syncFolder);

private:
    QString m_syncFolder;
};

class PreferencesController : public QDialog {
    Q_OBJECT
public:
    explicit PreferencesController(AppController& controller, QWidget* parent = nullptr);
    ~PreferencesController() override;

    static QString windowTitleText();

    // What the fields show.
    static QString userText(const QString& username);
    static QString serverText(const QString& serverUri);
    static QString quotaText(const boost::optional<unsigned long long>& available,
                             const boost::optional<unsigned long long>& used, const boost::optional<double>& fraction,
                             const FileSizeFormatter& formatter, const QLocale& locale = QLocale());
    static QString countText(const boost::optional<unsigned long long>& files,
                             const boost::optional<unsigned long long>& folders, const QLocale& locale = QLocale());
    /// "Lumora_Fennix_support-<user>-<UTC time>.zip"; characters of the user
    /// name other than [A-Za-z0-9._@-] become "_".
    static QString supportBundleName(const QString& username, const QDateTime& utc);

    QLabel* usernameField() const { return m_usernameField; }
    QLabel* serverField() const { return m_serverField; }
    QLabel* quotaField() const { return m_quotaField; }
    QLabel* fileCountField() const { return m_fileCountField; }
    QLabel* folderLocationField() const { return m_folderLocationField; }
    QDialog* collectorSheet() const { return m_collectorSheet; }
    QMessageBox* currentAlert() const { return m_alert; }
    QFileDialog* currentPanel() const { return m_panel; }
    bool collecting() const { return m_task != nullptr; }
    bool quitting() const { return m_quitting; }
    QString zipFileName() const { return m_zipFileName; }
    /// The shipped "createSupportBundle.sh" unless a test names another.
    void setScriptPathForTesting(const QString& path) { m_scriptPath = path; }

public slots:
    void updateUser();
    void updateServer();
    void updateQuota();
    void updateFileCount();
    void updateFolder();
    void changeFolderLocation();
    /// The panel's answer (also reached directly by tests).
    void folderPanelDidEnd(const QString& chosen);
    void showFolderErrorSheet(const QString& description);
    void collectLogs();
    /// `fromController` when the application quits: the collection ends
    /// without its result alert.
    void cancelLogCollection(bool fromController = false);
    void unlinkComputer();

signals:
    void alertShown(const QString& title, const QString& text);
    void collectionEnded();

private:
    void collectorProgressSheetDidEnd(int exitCode, QProcess::ExitStatus status);
    void showAlert(QMessageBox* box);

    AppController& m_controller;
    FileSizeFormatter m_fileSizeFormatter;
    QLabel* m_usernameField;
    QLabel* m_serverField;
    QLabel* m_quotaField;
    QLabel* m_fileCountField;
    QLabel* m_folderLocationField;
    QDialog* m_collectorSheet;
    QProgressBar* m_collectorProgress;
    QProcess* m_task = nullptr;
    QString m_zipFileName;
    QString m_scriptPath;
    bool m_quitting = false;
    bool m_canceled = false;
    QPointer<QMessageBox> m_alert;
    QPointer<QFileDialog> m_panel;
};

}  // namespace Ui
