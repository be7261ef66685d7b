/*
 * Shows the linked account, its server, storage, file count and folder, and lets the user move the
 * folder, collect a support bundle or unlink. Each field has an update method that reads its
 * source afresh, run once at construction and again when the settings or the daemon's counters
 * change. Dialogs are opened without blocking, so each action goes on in a handler when its dialog
 * or process ends. m_task marks a running collection, while m_canceled and m_quitting tell its end
 * handler how much to report.
 */
#include "ui/preferences.h"

#include <QDateTime>
#include <QDir>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"

namespace Ui {

namespace {

QString notAvailable()
{
    // A free function has no tr of its own; borrowing the class's keeps the text in that class's
    // translation context.
    return PreferencesController::tr("Not available");
}

}  // namespace

// Both paths are cleaned first, so a trailing slash or a ".." does not change the answer. For the
// folder /home/u/Lumora this refuses the folder itself, /home/u/Lumora/a and /home/u/Lumora2, and
// allows /home/u.
bool MoveTargetFilter::shouldEnableUrl(const QUrl& url, const QString& syncFolder)
{
    if (!url.isLocalFile())
        return false;
    // Every path starts with the empty text, so without this test an unset folder would disable
    // all choices.
    if (syncFolder.isEmpty())
        return true;
    // The text-prefix rule: also a sibling whose name merely begins with the folder's.
    return !QDir::cleanPath(url.toLocalFile()).startsWith(QDir::cleanPath(syncFolder));
}

Qt::ItemFlags MoveTargetFilter::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QSortFilterProxyModel::flags(index);
    // The view hands in proxy indexes, which have to be mapped to the source before the file model
    // can name their paths. With another kind of source model the flags stay as they are. Refused
    // folders remain visible, only greyed out.
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files && index.isValid() &&
        !shouldEnableUrl(QUrl::fromLocalFile(files->filePath(mapToSource(index))), m_syncFolder))
        f &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return f;
}

QString PreferencesController::windowTitleText()
{
    return tr("Preferences");
}

QString PreferencesController::userText(const QString& username)
{
    if (username.isEmpty())
        return notAvailable();
    // Cuts at the first @, so "user@host" shows as "user"; a name without one is shown whole.
    const int at = username.indexOf(QLatin1Char('@'));
    return at < 0 ? username : username.left(at);
}

QString PreferencesController::serverText(const QString& serverUri)
{
    // Scheme, port and path are left out. An address stored without a scheme parses as a path and
    // has no host, so it shows as not available.
    const QString host = QUrl(serverUri).host();
    return host.isEmpty() ? notAvailable() : host;
}

QString PreferencesController::quotaText(const boost::optional<unsigned long long>& available,
                                         const boost::optional<unsigned long long>& used,
                                         const boost::optional<double>& fraction, const FileSizeFormatter& formatter,
                                         const QLocale& locale)
{
    // All three figures are needed; a missing one makes the whole line unavailable rather than
    // partly filled.
    if (!available || !used || !fraction)
        return notAvailable();
    // An available figure of zero stands for no limit, so it must be caught before the "used of
    // available" text is built.
    if (*available == 0)
        return tr("unlimited");
    // The fraction is scaled by 100 and rounded to a whole number in the locale's style: 0.256
    // gives 26 and the percent sign.
    const QString percent = locale.toString(*fraction * 100.0, 'f', 0) + locale.percent();
    // One arg call fills all three places together, so a percent sign inside an inserted text
    // cannot be taken for a place marker.
    return tr("%1 of %2 (%3)")
        .arg(formatter.stringFromNumber(boost::optional<uint64_t>(*used)),
             formatter.stringFromNumber(boost::optional<uint64_t>(*available)), percent);
}

QString PreferencesController::countText(const boost::optional<unsigned long long>& files,
                                         const boost::optional<unsigned long long>& folders, const QLocale& locale)
{
    if (!files || !folders)
        return notAvailable();
    return tr("%1 files in %2 folders").arg(locale.toString(*files), locale.toString(*folders));
}

QString PreferencesController::supportBundleName(const QString& username, const QDateTime& utc)
{
    QString user = username;
    // Replaces each character outside this set, so a slash in the name cannot add a path level to
    // the file name: "a b/c" becomes "a_b_c".
    user.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._@-]")), QStringLiteral("_"));
    return QStringLiteral("Lumora_Fennix_support-%1-%2.zip")
        .arg(user, utc.toUTC().toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss")));
}

// m_collectorProgress takes m_collectorSheet as its parent, so the sheet must be declared before
// it in the class: members are initialised in declaration order, not in the order of this list.
PreferencesController::PreferencesController(AppController& controller, QWidget* parent)
    : QDialog(parent), m_controller(controller), m_usernameField(new QLabel(this)), m_serverField(new QLabel(this)),
      m_quotaField(new QLabel(this)), m_fileCountField(new QLabel(this)), m_folderLocationField(new QLabel(this)),
      m_collectorSheet(new QDialog(this)), m_collectorProgress(new QProgressBar(m_collectorSheet)),
      m_scriptPath(Platform::resourcePath(QStringLiteral("createSupportBundle.sh")))
{
    setWindowTitle(windowTitleText());
    auto* form = new QFormLayout;
    form->addRow(tr("Account:"), m_usernameField);
    form->addRow(tr("Server:"), m_serverField);
    form->addRow(tr("Storage:"), m_quotaField);
    form->addRow(tr("Synchronized:"), m_fileCountField);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(m_folderLocationField, 1);
    auto* move = new QPushButton(tr("Move..."), this);
    folderRow->addWidget(move);
    form->addRow(tr("Lumora folder:"), folderRow);
    m_folderLocationField->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QHBoxLayout;
    auto* collect = new QPushButton(tr("Collect Support Bundle..."), this);
    auto* unlink = new QPushButton(tr("Unlink This Computer..."), this);
    buttons->addWidget(collect);
    buttons->addStretch(1);
    buttons->addWidget(unlink);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(move, &QPushButton::clicked, this, &PreferencesController::changeFolderLocation);
    connect(collect, &QPushButton::clicked, this, &PreferencesController::collectLogs);
    connect(unlink, &QPushButton::clicked, this, &PreferencesController::unlinkComputer);

    // The collection's progress sheet: window-modal, so no second collection
    // can be started while one runs.
    m_collectorSheet->setWindowTitle(tr("Collecting Diagnostic Information"));
    m_collectorSheet->setWindowModality(Qt::WindowModal);
    auto* sheetLayout = new QVBoxLayout(m_collectorSheet);
    sheetLayout->addWidget(new QLabel(tr("Collecting diagnostic information..."), m_collectorSheet));
    // An empty range makes the bar a busy indicator, since the script reports no progress.
    m_collectorProgress->setRange(0, 0);
    sheetLayout->addWidget(m_collectorProgress);
    auto* cancel = new QPushButton(tr("Cancel"), m_collectorSheet);
    sheetLayout->addWidget(cancel, 0, Qt::AlignRight);
    // Cancel leaves the sheet open; collectorProgressSheetDidEnd hides it once the script has
    // really ended.
    connect(cancel, &QPushButton::clicked, this, [this] { cancelLogCollection(false); });
    // Escape or closing the sheet rejects it, which counts as Cancel while a collection is
    // running.
    connect(m_collectorSheet, &QDialog::rejected, this, [this] {
        if (m_task)
            cancelLogCollection(false);
    });

    // The values follow their sources; every update runs on the main thread.
    connect(&Platform::Settings::standard(), &Platform::Settings::changed, this,
            [this](const QString& key) {
                Platform::systemLog("%s: Value for keyPath %s of object %p changed.",
                                    "-[PreferencesController observeValueForKeyPath:ofObject:change:context:]",
                                    key.toUtf8().constData(), static_cast<void*>(this));
                if (key == QLatin1String("username"))
                    updateUser();
                else if (key == QLatin1String("serverUri"))
                    updateServer();
                else if (key == QLatin1String("folder"))
                    updateFolder();
            },
            Qt::QueuedConnection);
    // Without a daemon there are no counters to follow, and the storage and count fields read as
    // not available.
    if (DaemonWrapper* daemon = m_controller.daemon())
        connect(daemon, &DaemonWrapper::countersChanged, this,
                [this] {
                    updateQuota();
                    updateFileCount();
                },
                Qt::QueuedConnection);
    // The signals report later changes only, so the fields get their first values here.
    updateUser();
    updateServer();
    updateQuota();
    updateFileCount();
    updateFolder();
    resize(520, 220);
}

PreferencesController::~PreferencesController()
{
    if (m_task) {
        // Disconnected first, so the end handler cannot run on an object that is being destroyed.
        // The script is then killed and waited for, because the process object is a child of this
        // dialog and goes with it.
        m_task->disconnect(this);
        m_task->kill();
        m_task->waitForFinished(5000);
    }
}

void PreferencesController::updateUser()
{
    m_usernameField->setText(userText(Platform::Settings::standard().stringValue(QStringLiteral("username"))));
}

void PreferencesController::updateServer()
{
    m_serverField->setText(serverText(Platform::Settings::standard().stringValue(QStringLiteral("serverUri"))));
}

void PreferencesController::updateQuota()
{
    DaemonWrapper* d = m_controller.daemon();
    m_quotaField->setText(d ? quotaText(d->quotaAvailable(), d->quotaUsed(), d->quotaUsedPercent(), m_fileSizeFormatter)
                            : notAvailable());
}

void PreferencesController::updateFileCount()
{
    DaemonWrapper* d = m_controller.daemon();
    m_fileCountField->setText(d ? countText(d->fileCount(), d->folderCount()) : notAvailable());
}

void PreferencesController::updateFolder()
{
    const QString folder = Platform::Settings::standard().stringValue(QStringLiteral("folder"));
    m_folderLocationField->setText(folder.isEmpty() ? notAvailable() : folder);
}

void PreferencesController::showAlert(QMessageBox* box)
{
    // One alert at a time: an earlier box is closed before the new one takes its place.
    if (m_alert)
        m_alert->close();
    m_alert = box;
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and the box deletes itself when closed, so callers connect to its
    // finished signal before they pass it here.
    box->open();
    emit alertShown(box->text(), box->informativeText());
}

void PreferencesController::changeFolderLocation()
{
    // A panel still open from an earlier call is dismissed, so there is only one, and it filters
    // by the folder as it is set now.
    if (m_panel)
        m_panel->reject();
    const QString folder = Platform::Settings::standard().stringValue(QStringLiteral("folder"));
    m_panel = new QFileDialog(this, tr("Choose the new location for your Lumora folder."));
    // The proxy model works only in Qt's own dialog; a native one would offer the refused folders
    // as well.
    m_panel->setOption(QFileDialog::DontUseNativeDialog);
    m_panel->setFileMode(QFileDialog::Directory);
    m_panel->setOption(QFileDialog::ShowDirsOnly);
    m_panel->setLabelText(QFileDialog::Accept, tr("Choose"));
    // Owned by the panel, which deletes itself on closing and takes the filter with it.
    m_panel->setProxyModel(new MoveTargetFilter(folder, m_panel));
    m_panel->setWindowModality(Qt::WindowModal);
    m_panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_panel, &QFileDialog::fileSelected, this, &PreferencesController::folderPanelDidEnd);
    m_panel->open();
}

void PreferencesController::folderPanelDidEnd(const QString& chosen)
{
    AppController::FolderMoveError error;
    // Success needs no word here: the folder field follows the settings' change signal.
    if (m_controller.setSyncFolderURL(QUrl::fromLocalFile(chosen), &error))
        return;
    // A failure without a message of its own gets a general text, so the alert does not come up
    // without a reason.
    QString description = error.message;
    if (description.isEmpty())
        description = tr("The selected location cannot hold the Lumora folder.");
    // After the panel has gone: the alert, then the panel again.
    QTimer::singleShot(0, this, [this, description] { showFolderErrorSheet(description); });
}

// Half of a loop: panel, failed move, alert, panel again. It ends when a move succeeds or the user
// cancels the panel, which emits no fileSelected.
void PreferencesController::showFolderErrorSheet(const QString& description)
{
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitleText(), tr("Error moving Lumora folder"),
                                QMessageBox::NoButton, this);
    box->setInformativeText(description);
    box->addButton(tr("OK"), QMessageBox::AcceptRole);
    connect(box, &QMessageBox::finished, this, [this](int result) {
        // Closed by the application (quitting): no panel again.
        if (result != QDialog::Rejected || !m_quitting)
            QTimer::singleShot(0, this, [this] {
                // Tested again because the panel opens one turn later, and quitting may have begun
                // in between.
                if (!m_quitting)
                    changeFolderLocation();
            });
    });
    showAlert(box);
}

void PreferencesController::collectLogs()
{
    static const char* const kSelf = "-[PreferencesController collectLogs:]";
    UiLog(5) << kSelf << " - Collecting log bundle.";
    if (m_task) {
        // The progress sheet keeps the user from reaching this.
        UiLog(1) << "collectLogs: called when task is already running!";
        return;
    }
    const QString logFolderPath = AppController::logFolderPath();
    UiLog(5) << kSelf << " - logFolderPath = " << logFolderPath.toStdString() << ".";
    const QString snapshotPath = AppController::getAppSupportProductFolderPath() + QStringLiteral("/state.dat");
    UiLog(5) << kSelf << " - snapshotpath = " << snapshotPath.toStdString() << ".";
    // The desktop folder may be unknown or not exist yet, so there is a fallback under the home
    // folder, and mkpath below creates what is missing before the script is given the path.
    QString desktopPath = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktopPath.isEmpty())
        desktopPath = QDir::homePath() + QStringLiteral("/Desktop");
    QDir().mkpath(desktopPath);
    UiLog(5) << kSelf << " - desktopPath = " << desktopPath.toStdString() << ".";
    // Kept in a member because the closing alert names the file long after this method has
    // returned.
    m_zipFileName = supportBundleName(Platform::Settings::standard().stringValue(QStringLiteral("username")),
                                      QDateTime::currentDateTimeUtc());
    UiLog(5) << kSelf << " - zipFileName = " << m_zipFileName.toStdString() << ".";
    UiLog(5) << kSelf << " - scriptPath = " << m_scriptPath.toStdString() << ".";

    // Forgets an earlier cancel, which would otherwise suppress this run's closing alert.
    m_canceled = false;
    m_task = new QProcess(this);
    m_task->setProgram(m_scriptPath);
    // The script takes these by position: log folder, snapshot file, target folder, bundle name.
    // Keep the order in step with it.
    m_task->setArguments({logFolderPath, snapshotPath, desktopPath, m_zipFileName});
    // Error output joins the standard output, so the single readAll in the end handler logs both.
    m_task->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_task, &QProcess::finished, this, &PreferencesController::collectorProgressSheetDidEnd);
    // A process that fails to start emits no finished signal, so this case is led to the end
    // handler by hand. Other errors are ignored here; a crash, for instance, is followed by
    // finished.
    connect(m_task, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            collectorProgressSheetDidEnd(-1, QProcess::CrashExit);
    });
    // Opened before the start, because a failed start may be reported from within start(), and the
    // end handler then has to find the sheet already open to hide it.
    m_collectorSheet->open();
    m_task->start();
}

void PreferencesController::collectorProgressSheetDidEnd(int exitCode, QProcess::ExitStatus status)
{
    static const char* const kSelf = "-[PreferencesController collectorProgressSheetDidEnd:returnCode:contextInfo:]";
    // The end can be reported both by a signal and by cancelLogCollection; the first call clears
    // m_task and any later one stops here.
    if (!m_task)
        return;
    QProcess* task = m_task;
    m_task = nullptr;
    task->disconnect(this);
    // Deleted later and not at once, because this usually runs inside the process's own signal and
    // its output is still read below.
    task->deleteLater();
    m_collectorSheet->hide();
    // Emitted for each ending, cancelled and quitting ones included, before the early returns.
    emit collectionEnded();
    if (m_quitting)
        return;
    // The exit code means something only after a normal exit; a crash or a failed start counts as
    // -1 and so as a failure.
    const int code = status == QProcess::NormalExit ? exitCode : -1;
    UiLog(5) << kSelf << " - Task exited with status " << code << ".";
    UiLog(5) << kSelf << " - Output was " << QString::fromLocal8Bit(task->readAll()).toStdString() << ".";
    // The user knows about a cancel, so it ends without an alert, whatever the exit code was.
    if (m_canceled) {
        UiLog(5) << kSelf << " - user canceled log collection.";
        m_canceled = false;
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, windowTitleText(), QString(), QMessageBox::NoButton, this);
    if (code == 0) {
        box->setText(tr("Diagnostic information has been collected and saved into a file on your Desktop."));
        box->setInformativeText(tr("Send '%1' to your Lumora Fennix administrator.").arg(m_zipFileName));
    } else {
        box->setText(tr("Diagnostic information could not be collected for your computer."));
        box->setInformativeText(tr("An unknown error occurred. Please contact your Lumora Fennix administrator."));
    }
    box->addButton(tr("OK"), QMessageBox::AcceptRole);
    showAlert(box);
    // The alert's text already holds its own copy of the name.
    m_zipFileName.clear();
}

void PreferencesController::cancelLogCollection(bool fromController)
{
    // Set even when no collection is running, since it also keeps the folder panel from coming
    // back after an alert.
    if (fromController)
        m_quitting = true;
    if (!m_task)
        return;
    m_canceled = true;
    m_zipFileName.clear();
    // Only asks the script to end. For a user's cancel the method returns right away, and the end
    // handler finishes the work when the process reports back.
    m_task->terminate();
    if (fromController) {
        // Quitting: the script ends before the application does. Its end may
        // be handled while waiting, which drops the task.
        if (m_task && !m_task->waitForFinished(5000) && m_task)
            m_task->kill();
        // Waits for the killed script too; with the wait above, quitting is held up for about ten
        // seconds at most.
        if (m_task)
            m_task->waitForFinished(5000);
        // If neither wait delivered the finished signal, the handler is called directly, so that
        // m_task is cleared and collectionEnded is still emitted.
        if (m_task)
            collectorProgressSheetDidEnd(-1, QProcess::CrashExit);
    }
}

void PreferencesController::unlinkComputer()
{
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitleText(),
                                tr("Are you sure you want to unlink this computer from your account?"),
                                QMessageBox::NoButton, this);
    box->setInformativeText(tr("The current copies of your files and folders will remain on this computer, but they "
                               "will no longer sync with your account."));
    QPushButton* unlink = box->addButton(tr("Unlink"), QMessageBox::AcceptRole);
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // The buttons are custom ones, so the answer is told by comparing the clicked button and not
    // by the result code. Every other way out, Escape included, leaves the computer linked.
    connect(box, &QMessageBox::finished, this, [this, box, unlink] {
        if (box->clickedButton() == unlink) {
            close();
            m_controller.unlinkDevice();
        }
    });
    showAlert(box);
}

}  // namespace Ui
