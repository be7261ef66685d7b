#include "ui/create_move_error.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cerrno>

#include "platform/log.h"
#include "platform/settings.h"

namespace Ui {

namespace {

QString name()
{
    return QString::fromLatin1(kSyncFolderName);
}

QString unknownError()
{
    return CreateMoveErrorController::tr("An unknown error occured.");
}

QString fatText()
{
    return CreateMoveErrorController::tr(
        "Lumora folders cannot be created on drives formatted with the FAT file system.");
}

}  // namespace

QString CreateMoveErrorController::windowTitleText()
{
    return tr("Lumora Folder Error");
}

QString CreateMoveErrorController::configuredFolder()
{
    return Platform::Settings::standard().stringValue(QStringLiteral("folder"));
}

QString CreateMoveErrorController::getAccountIdentityFromPrefs()
{
    return Platform::Settings::standard().stringValue(QStringLiteral("tarvik.deviceId"));
}

SyncFolderPathState CreateMoveErrorController::syncFolderPathStateForPath(const QString& path) const
{
    return Ui::syncFolderPathStateForPath(path, getAccountIdentityFromPrefs(), *m_facts);
}

CreateMoveErrorController::CreateMoveErrorController(SyncFolderHost* host, QWidget* parent)
    : QDialog(parent), m_host(host), m_stack(new QStackedWidget(this))
{
    setWindowTitle(windowTitleText());
    const QString titles[kViews] = {
        tr("Lumora Folder Missing"),
        tr("File Exists at Lumora Folder Path"),
        tr("Lumora Folder From Different Account"),
        tr("Folder Exists at Specified Path"),
        tr("Lumora Folder Error"),
    };
    const QString messages[kViews] = {
        tr("The Lumora folder on this device cannot be found.  It was either moved or deleted.  If you do not know "
           "where it is, click \"Recreate\" and your Lumora folder will be recreated in the default location:\n%1\n\n"
           "If you intentionally moved your Lumora folder and you know where it is, click \"Find...\" to locate it.\n\n"
           "If you know where your Lumora folder is and you want to move it back to its original location, click "
           "\"Quit\", move the folder, and then relaunch Lumora Data.\n\nOtherwise, click \"Quit\".  Lumora Data "
           "cannot function until the Lumora folder location is set.")
            .arg(m_host ? m_host->getDefaultLumoraFolderPath() : QString()),
        tr("A file named \"%1\" already exists at the Lumora folder location.  Without a valid path for the Lumora "
           "folder, Lumora Data cannot work.\n\nTo fix this issue, you may have to quit, move or rename the file, and "
           "then restart Lumora Data.\n\nIf you know where your Lumora folder is, click \"Find...\" to locate it.\n\n"
           "To recreate your Lumora folder in another location, click \"Recreate...\".")
            .arg(name()),
        tr("A Lumora folder associated with a different account already exists.  Do you want to merge those files "
           "with this account?\n\nOtherwise, you may create a new local Lumora folder.  The existing folder will be "
           "renamed.\n\nIf another Lumora folder exists that you would like to use instead, click \"Find...\" to "
           "locate it."),
        tr("A folder named \"%1\" already exists at the selected location.  Do you want to merge those files with "
           "this account?\n\nOtherwise, you may create a new Lumora folder and the existing folder will be renamed.")
            .arg(name()),
        tr("An unexpected error occurred.  The Lumora folder path may be invalid or you may not have permissions to "
           "write in the location specified."),
    };
    typedef void (CreateMoveErrorController::*Action)();
    struct Button {
        QString text;
        Action action;
    };
    const Button quit{tr("Quit"), &CreateMoveErrorController::closeWindow};
    const Button find{tr("Find..."), &CreateMoveErrorController::findSyncFolder};
    const std::vector<Button> buttons[kViews] = {
        {{tr("Recreate"), &CreateMoveErrorController::rebuildSyncFolderAtDefaultLocation}, find, quit},
        {find, {tr("Recreate..."), &CreateMoveErrorController::specifyLocationAndCreate}, quit},
        {{tr("Merge"), &CreateMoveErrorController::mergeSyncFolder},
         {tr("Create New"), &CreateMoveErrorController::renameOtherAndCreateNew}, find, quit},
        {{tr("Merge"), &CreateMoveErrorController::mergeSyncFolder},
         {tr("Create New"), &CreateMoveErrorController::renameOtherAndMove}, quit},
        {find, {tr("Recreate..."), &CreateMoveErrorController::specifyLocationAndCreate}, quit},
    };
    for (int v = 0; v < kViews; ++v) {
        auto* page = new QWidget(m_stack);
        auto* layout = new QVBoxLayout(page);
        m_titles[v] = new QLabel(titles[v], page);
        QFont bold = m_titles[v]->font();
        bold.setBold(true);
        m_titles[v]->setFont(bold);
        m_messages[v] = new QLabel(messages[v], page);
        m_messages[v]->setWordWrap(true);
        m_messages[v]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(m_titles[v]);
        layout->addWidget(m_messages[v], 1);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        for (const Button& b : buttons[v]) {
            auto* button = new QPushButton(b.text, page);
            const Action action = b.action;
            if (action == &CreateMoveErrorController::closeWindow)
                connect(button, &QPushButton::clicked, this, [this] {
                    closeWindow();
                    if (m_host)
                        m_host->quitApplication();
                });
            else
                connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
            row->addWidget(button);
            m_buttons[v] << button;
        }
        layout->addLayout(row);
        m_stack->addWidget(page);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_stack);
    resize(560, 340);
}

void CreateMoveErrorController::showView(View view)
{
    m_stack->setCurrentIndex(view);
}

CreateMoveErrorController::View CreateMoveErrorController::currentView() const
{
    return static_cast<View>(m_stack->currentIndex());
}

QString CreateMoveErrorController::viewTitle(View view) const
{
    return m_titles[view]->text();
}

QString CreateMoveErrorController::viewMessage(View view) const
{
    return m_messages[view]->text();
}

QList<QPushButton*> CreateMoveErrorController::viewButtons(View view) const
{
    return m_buttons[view];
}

void CreateMoveErrorController::showAlert(const QString& title, const QString& text, bool beep)
{
    m_lastAlertTitle = title;
    m_lastAlertText = text;
    if (m_alert)
        m_alert->close();
    m_alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    m_alert->setInformativeText(text);
    m_alert->addButton(tr("OK"), QMessageBox::AcceptRole);
    m_alert->setWindowModality(Qt::WindowModal);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->open();
    if (beep)
        QApplication::beep();
    emit alertShown(title, text);
}

void CreateMoveErrorController::showRenameFailedAlert()
{
    showAlert(tr("Rename of Lumora Folder Failed"),
              tr("Renaming the Lumora folder failed for an unknown reason. As a result, the new one cannot be created "
                 "in its place."));
}

void CreateMoveErrorController::closeWindow()
{
    if (m_host)
        m_host->setMovingSyncFolderNewPath(QString());
    if (m_alert)
        m_alert->close();
    if (m_panel)
        m_panel->reject();
    close();
}

void CreateMoveErrorController::adoptAndClose(const QString& path)
{
    if (m_host) {
        m_host->finalizeSyncFolderLocationChange(path);
        m_host->startDaemon();
    }
    closeWindow();
}

QFileDialog* CreateMoveErrorController::makePanel(const QString& prompt, const QString& message)
{
    if (m_panel)
        m_panel->reject();
    // Qt's own dialog: window-modal on this window, folders only.
    m_panel = new QFileDialog(this, message);
    m_panel->setOption(QFileDialog::DontUseNativeDialog);
    m_panel->setOption(QFileDialog::DontResolveSymlinks);
    m_panel->setFileMode(QFileDialog::Directory);
    m_panel->setOption(QFileDialog::ShowDirsOnly);
    m_panel->setLabelText(QFileDialog::Accept, prompt);
    m_panel->setWindowModality(Qt::WindowModal);
    m_panel->setAttribute(Qt::WA_DeleteOnClose);
    return m_panel;
}

void CreateMoveErrorController::findSyncFolder()
{
    QFileDialog* panel = makePanel(tr("OK"), tr("Please browse to the local Lumora folder."));
    connect(panel, &QFileDialog::fileSelected, this, &CreateMoveErrorController::findPanelDidEnd);
    panel->open();
}

void CreateMoveErrorController::findPanelDidEnd(const QString& chosen)
{
    const QString path = QDir::cleanPath(chosen);
    switch (syncFolderPathStateForPath(path)) {
    case SYNC_FOLDER_VOLUME_NOT_MOUNTED:
        showAlert(tr("Volume Unmounted"), tr("The volume where the path you selected was located is no longer "
                                             "mounted.  Please choose a different path."));
        return;
    case SYNC_FOLDER_PATH_EMPTY:
    case SYNC_FOLDER_PATH_IS_FILE:
    case NOT_A_VALID_SYNC_FOLDER_PATH:
        showAlert(tr("Not A Valid Lumora Folder"),
                  tr("The selected item is not a valid Lumora folder.  Please select a folder called '%1' to use.")
                      .arg(name()));
        return;
    case SYNC_FOLDER_ON_FAT:
        showAlert(tr("Not A Valid Lumora Folder"), fatText());
        return;
    case SYNC_FOLDER_STATE_ERROR:
        UiLog(1) << "Error while examining Sync folder location in 'CreateMoveErrorController'!";
        if (m_host)
            m_host->quitApplication();
        return;
    case SYNC_FOLDER_OURS:
    case SYNC_FOLDER_OTHER_ACCOUNT:
    case SYNC_FOLDER_NO_MARKER:
        adoptAndClose(path);
        return;
    }
}

void CreateMoveErrorController::rebuildSyncFolder()
{
    rebuildSyncFolderAtPath(configuredFolder());
}

void CreateMoveErrorController::rebuildSyncFolderAtDefaultLocation()
{
    rebuildSyncFolderAtPath(QDir::homePath() + QLatin1Char('/') + name());
}

void CreateMoveErrorController::rebuildSyncFolderAtPath(const QString& path)
{
    const SyncFolderPathState state = syncFolderPathStateForPath(path);
    if (state == SYNC_FOLDER_PATH_EMPTY) {
        // Closed in either case; a failed creation has shown its own dialog.
        if (m_host && m_host->createSyncFolderAtPath(path, false)) {
            adoptAndClose(path);
            return;
        }
        closeWindow();
        return;
    }
    UiLog(1) << "Error: can't rebuild if path isn't empty, or doesn't exist, or path not valid in "
                "CreateMoveErrorController's 'rebuild' method!";
    QString text;
    switch (state) {
    case SYNC_FOLDER_VOLUME_NOT_MOUNTED:
        text = tr("The volume where the Lumora folder path is located is not mounted.");
        break;
    case SYNC_FOLDER_OURS:
    case SYNC_FOLDER_OTHER_ACCOUNT:
    case SYNC_FOLDER_NO_MARKER:
        text = tr("A folder named '%1' already exists.").arg(name());
        break;
    case SYNC_FOLDER_PATH_IS_FILE:
        text = tr("A file named '%1' already exists.").arg(name());
        break;
    case NOT_A_VALID_SYNC_FOLDER_PATH:
        text = tr("The path is not a valid Lumora folder path.");
        break;
    case SYNC_FOLDER_ON_FAT:
        text = fatText();
        break;
    default:
        text = unknownError();
        break;
    }
    showAlert(tr("Error Rebuilding Lumora Folder"), text);
}

void CreateMoveErrorController::mergeSyncFolder()
{
    const QString folder = configuredFolder();
    const SyncFolderPathState state = syncFolderPathStateForPath(folder);
    if (state == SYNC_FOLDER_OURS || state == SYNC_FOLDER_OTHER_ACCOUNT || state == SYNC_FOLDER_NO_MARKER) {
        adoptAndClose(folder);
        return;
    }
    UiLog(1) << "Error: can't merge! Invalid path or folder doesn't exist";
    QString text;
    switch (state) {
    case SYNC_FOLDER_VOLUME_NOT_MOUNTED:
        text = tr("Unable to merge the local Lumora folder. The volume containing the Lumora folder is not mounted.");
        break;
    case SYNC_FOLDER_PATH_EMPTY:
        text = tr("Unable to merge. The selected folder does not exist at this location.");
        break;
    case SYNC_FOLDER_PATH_IS_FILE:
        text = tr("Unable to merge. A file named '%1' already exists in this location.").arg(name());
        break;
    case NOT_A_VALID_SYNC_FOLDER_PATH:
        text = tr("The path is not a valid Lumora folder path.");
        break;
    case SYNC_FOLDER_ON_FAT:
        text = fatText();
        break;
    default:
        text = unknownError();
        break;
    }
    showAlert(tr("Error Merging Lumora Folder"), text);
}

bool CreateMoveErrorController::renameOtherAtPath(const QString& path)
{
    const SyncFolderPathState state = syncFolderPathStateForPath(path);
    if (state >= SYNC_FOLDER_OURS && state <= SYNC_FOLDER_PATH_IS_FILE) {
        const QString word = state == SYNC_FOLDER_PATH_IS_FILE ? tr("file") : tr("Old");
        int error = 0;
        const QString moved = moveAside(path, QStringLiteral("%1 (%2)").arg(name(), word), &error);
        errno = error;
        return !moved.isEmpty();
    }
    UiLog(1) << "Error: can't rename if item doesn't exist or is at invalid path!";
    switch (state) {
    case NOT_A_VALID_SYNC_FOLDER_PATH:
        UiLog(1) << "Error: Can't rename - NOT_A_VALID_SYNC_FOLDER_PATH";
        break;
    case SYNC_FOLDER_PATH_EMPTY:
        UiLog(1) << "Error: Can't rename - SYNC_FOLDER_PATH_EMPTY";
        break;
    case SYNC_FOLDER_ON_FAT:
        UiLog(1) << "Error: Can't rename - SYNC_FOLDER_ON_FAT";
        break;
    case SYNC_FOLDER_VOLUME_NOT_MOUNTED:
        UiLog(1) << "Error: Can't rename - SYNC_FOLDER_VOLUME_NOT_MOUNTED";
        break;
    default:
        UiLog(1) << "Error: can't rename if item doesn't exist or is at invalid path!";
        break;
    }
    showAlert(tr("Error Renaming Item"), unknownError());
    errno = 0;
    return false;
}

void CreateMoveErrorController::renameOtherAndCreateNew()
{
    const QString folder = configuredFolder();
    if (!renameOtherAtPath(folder)) {
        if (errno != 0) {
            UiLog(1) << "Rename of Sync folder failed! errno=" << errno;
            showRenameFailedAlert();
        }
        return;
    }
    if (m_host && m_host->createSyncFolderAtPath(folder, false)) {
        adoptAndClose(folder);
        return;
    }
    closeWindow();
}

void CreateMoveErrorController::renameOtherAndMove()
{
    const QString target = m_host ? m_host->movingSyncFolderNewPath() : QString();
    if (target.isEmpty()) {
        UiLog(1) << "Error: can't rename if the 'move to' path is the empty string!";
        if (m_host)
            m_host->quitApplication();
        return;
    }
    if (!renameOtherAtPath(target)) {
        if (errno != 0) {
            UiLog(1) << "Rename of Sync folder failed! errno=" << errno;
            showRenameFailedAlert();
        }
        return;
    }
    QString message;
    if (!moveFolder(configuredFolder(), target, &message)) {
        UiLog(1) << "Error! FileManager operation failed. Moving of Sync folder in 'CreateMoveErrorController' "
                    "failed. Error: "
                 << message.toStdString();
        showAlert(tr("Moving Lumora Folder Failed"),
                  tr("Moving the Lumora folder failed for an unknown reason. The Lumora folder remains in its "
                     "original location."));
        return;
    }
    adoptAndClose(target);
}

void CreateMoveErrorController::specifyLocationAndCreate()
{
    QFileDialog* panel = makePanel(
        tr("OK"), tr("Select the directory where the Lumora folder should be created. If the directory selected\nis "
                     "named \"Lumora\", it will be used as the local Lumora folder."));
    connect(panel, &QFileDialog::fileSelected, this, &CreateMoveErrorController::specifyLocationPanelDidEnd);
    panel->open();
}

void CreateMoveErrorController::specifyLocationPanelDidEnd(const QString& chosen)
{
    QString candidate = QDir::cleanPath(chosen);
    if (QFileInfo(candidate).fileName() != name())
        candidate += QLatin1Char('/') + name();
    const SyncFolderPathState state = syncFolderPathStateForPath(candidate);
    if (state == SYNC_FOLDER_STATE_ERROR) {
        UiLog(1) << "Error while examining Sync folder location in 'CreateMoveErrorController' method "
                    "'specifySyncFolderLocOpenPanelDidEnd'!";
        if (m_host)
            m_host->quitApplication();
        return;
    }
    if (state == SYNC_FOLDER_PATH_EMPTY) {
        if (m_host && m_host->createSyncFolderAtPath(candidate, false)) {
            adoptAndClose(candidate);
            return;
        }
        closeWindow();
        return;
    }
    showAlert(tr("Invalid Path"),
              tr("The local Lumora folder cannot be created in the location specified. Please select another "
                 "location."),
              false);
}

}  // namespace Ui
