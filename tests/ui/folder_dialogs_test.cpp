// The sync-folder problem dialog over a recording host: each view's texts
// and a screenshot of it, and the repair flows (find, recreate, merge,
// create new, move into an occupied place, choose a location) with their
// alerts, on real folders in a scratch home.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include "platform/settings.h"
#include "tests/ui/ui_test_util.h"
#include "ui/create_move_error.h"
#include "ui/plist.h"
#include "ui/sync_folder.h"

using namespace Ui;

namespace {

// Fixture stores this as the device's own identity. A folder marked with it counts as this
// device's, while one marked with another string, such as "someone-else", plays a folder of a
// different account.
const QString kDevice = QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// Mostly records the calls the dialog makes, but creating a folder and storing the "folder"
// setting really happen, so a later step in the same test finds the state an earlier one left.
class Host : public SyncFolderHost {
public:
    QString defaultPath;
    QStringList created, adopted;
    int starts = 0, quits = 0;
    bool failCreate = false;
    QString moving;
    QString getDefaultLumoraFolderPath() const override { return defaultPath; }
    // The path is recorded before the outcome is known, so a failed attempt still shows up in
    // created. With failCreate set, the && stops before mkpath and nothing appears on disk.
    bool createSyncFolderAtPath(const QString& path, bool) override
    {
        created << path;
        return !failCreate && QDir().mkpath(path);
    }
    void finalizeSyncFolderLocationChange(const QString& path) override
    {
        adopted << path;
        Platform::Settings::standard().setValue(QStringLiteral("folder"), path);
    }
    void startDaemon() override { ++starts; }
    QString movingSyncFolderNewPath() const override { return moving; }
    void setMovingSyncFolderNewPath(const QString& path) override { moving = path; }
    void quitApplication() override { ++quits; }
};

// Answers by exact string match. With "/media/u/Fat" in the sets, a question about
// "/media/u/Fat/Lumora" would find nothing, so the dialog has to ask about the volume's root for
// these fakes to take effect.
class FakeMounts : public MountFacts {
public:
    QSet<QString> mounted, fat;
    bool isMountPoint(const QString& p) const override { return mounted.contains(p); }
    long fileSystemType(const QString& p) const override { return fat.contains(p) ? kFatFileSystemType : 0xEF53; }
};

// The settings object is shared by the whole process, so each test's fixture writes both keys
// afresh. Declare the fixture before any dialog: the dialog works through a pointer to host and
// must be destroyed first.
struct Fixture {
    QTemporaryDir dir;
    QString home;
    Host host;
    FakeMounts mounts;
    // Only the setting names home/Lumora; nothing is created there. A test that needs the folder
    // on disk has to call mark or let a flow create it.
    Fixture()
    {
        home = dir.path();
        host.defaultPath = home + "/Lumora";
        Platform::Settings::standard().setValue(QStringLiteral("tarvik.deviceId"), kDevice);
        Platform::Settings::standard().setValue(QStringLiteral("folder"), home + "/Lumora");
        // The FAT volume is also listed as mounted, otherwise it would be reported as an unmounted
        // volume and the file system alert would never be reached.
        mounts.mounted = {QStringLiteral("/media/u/Fat")};
        mounts.fat = {QStringLiteral("/media/u/Fat")};
    }
    // Works on an existing folder too, since mkpath succeeds there. A failed ASSERT_TRUE returns
    // from mark alone: the calling test carries on with the failure recorded.
    void mark(const QString& folder, const QString& identity)
    {
        QDir().mkpath(folder);
        ASSERT_TRUE(writeAccountInfo(folder, identity));
    }
};

std::string text(const QString& s)
{
    return s.toStdString();
}

TEST(FolderDialogs, ViewsShowTheirTexts)
{
    Fixture fx;
    CreateMoveErrorController dialog(&fx.host);
    EXPECT_EQ(text(dialog.windowTitle()), "Lumora Folder Error");
    // One row per view. The handlers are held as member pointers so a single loop can drive them,
    // which requires each to take no arguments and return void.
    struct Case {
        CreateMoveErrorController::View view;
        void (CreateMoveErrorController::*open)();
        const char* title;
        // Just the beginning of the message, because the rest can hold paths that change with the
        // scratch home.
        const char* messageStart;
        QStringList buttons;
        const char* shot;
    } cases[] = {
        {CreateMoveErrorController::kFolderMissingView, &CreateMoveErrorController::onRegularStartupFolderMissing,
         "Lumora Folder Missing", "The Lumora folder on this device cannot be found.  It was either moved or deleted.",
         {"Recreate", "Find...", "Quit"}, "folder-missing.png"},
        {CreateMoveErrorController::kFileExistsView, &CreateMoveErrorController::onRegularStartupFileExists,
         "File Exists at Lumora Folder Path", "A file named \"Lumora\" already exists at the Lumora folder location.",
         {"Find...", "Recreate...", "Quit"}, "file-exists.png"},
        {CreateMoveErrorController::kFolderExistsView, &CreateMoveErrorController::onRegularStartupFolderExists,
         "Lumora Folder From Different Account",
         "A Lumora folder associated with a different account already exists.",
         {"Merge", "Create New", "Find...", "Quit"}, "different-account.png"},
        {CreateMoveErrorController::kInitialSetupFolderExistsView, &CreateMoveErrorController::onInitialSetupFolderExists,
         "Folder Exists at Specified Path", "A folder named \"Lumora\" already exists at the selected location.",
         {"Merge", "Create New", "Quit"}, "folder-exists.png"},
        {CreateMoveErrorController::kSyncFolderErrorView, &CreateMoveErrorController::onSyncFolderError,
         "Lumora Folder Error", "An unexpected error occurred.  The Lumora folder path may be invalid",
         {"Find...", "Recreate...", "Quit"}, "folder-error.png"},
    };
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The same dialog serves all rows, so each handler must also replace the view left by the row
    // before it.
    for (const Case& c : cases) {
        (dialog.*c.open)();
        EXPECT_EQ(dialog.currentView(), c.view);
        EXPECT_EQ(text(dialog.viewTitle(c.view)), c.title);
        EXPECT_TRUE(dialog.viewMessage(c.view).startsWith(QString::fromUtf8(c.messageStart)))
            << text(dialog.viewMessage(c.view));
        QStringList buttons;
        for (QPushButton* b : dialog.viewButtons(c.view))
            buttons << b->text();
        // Comparing whole lists checks the order of the buttons as well as their labels.
        EXPECT_EQ(buttons, c.buttons);
        // Lets pending layout and paint work finish, so the screenshot shows the view just opened.
        QApplication::processEvents();
        dialog.grab().save(UiTest::screenshotDir() + "/" + c.shot);
    }
    // The default path lies in a temporary directory and differs on each run, so this part of the
    // message is checked apart from the table.
    EXPECT_TRUE(dialog.viewMessage(CreateMoveErrorController::kFolderMissingView)
                    .contains("default location:\n" + fx.host.defaultPath + "\n\n"));
}

TEST(FolderDialogs, FindAcceptsOnlyFoldersNamedLumora)
{
    Fixture fx;
    CreateMoveErrorController dialog(&fx.host);
    dialog.setMountFacts(&fx.mounts);
    dialog.show();
    QDir().mkpath(fx.home + "/x/Other");
    QFile(fx.home + "/y").open(QIODevice::WriteOnly);
    QDir().mkpath(fx.home + "/f");
    // The temporary QFile creates an empty file and closes it at the end of the statement. The
    // name is right here but the kind is wrong, the reverse of x/Other.
    QFile(fx.home + "/f/Lumora").open(QIODevice::WriteOnly);
    const QString notValid = "The selected item is not a valid Lumora folder.  Please select a folder called 'Lumora' to use.";
    // The rows also fix which alert wins. The two /media/u paths are not created by the test, yet
    // they expect their volume alerts and not the notValid text, so the volume answer must come
    // before the one for a missing folder.
    struct Case {
        QString chosen;
        const char* title;
        QString text;
    } cases[] = {
        {"/media/u/Stick/Lumora", "Volume Unmounted",
         "The volume where the path you selected was located is no longer mounted.  Please choose a different path."},
        {fx.home + "/x/Lumora", "Not A Valid Lumora Folder", notValid},  // nothing there
        {fx.home + "/x/Other", "Not A Valid Lumora Folder", notValid},
        {fx.home + "/f/Lumora", "Not A Valid Lumora Folder", notValid},  // a file
        {"/media/u/Fat/Lumora", "Not A Valid Lumora Folder",
         "Lumora folders cannot be created on drives formatted with the FAT file system."},
    };
    for (const Case& c : cases) {
        // Hands the path straight to the handler, as if the panel had just closed with it, so no
        // panel is needed for the refusals.
        dialog.findPanelDidEnd(c.chosen);
        EXPECT_EQ(text(dialog.lastAlertTitle()), c.title) << text(c.chosen);
        EXPECT_EQ(dialog.lastAlertText(), c.text) << text(c.chosen);
        ASSERT_NE(dialog.currentAlert(), nullptr);
        EXPECT_EQ(dialog.currentAlert()->windowModality(), Qt::WindowModal);
    }
    dialog.grab().save(UiTest::screenshotDir() + "/find-alert.png");
    EXPECT_TRUE(fx.host.adopted.isEmpty());

    // Another account's folder is accepted here (the start-up check would
    // show the foreign-folder view for it), through the real panel.
    fx.mark(fx.home + "/elsewhere/Lumora", QStringLiteral("11111111-0000-0000-0000-000000000000"));
    dialog.findSyncFolder();
    QFileDialog* panel = dialog.currentPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    // Qt's own widget dialog is required because the steps below select and accept from code,
    // which a native dialog would not follow.
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    panel->setDirectory(fx.home + "/elsewhere");
    panel->selectFile(fx.home + "/elsewhere/Lumora");
    // accept is protected in QFileDialog, so it is called by name through the meta-object. The
    // direct connection runs it before this line returns, and the results can be checked at once.
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/elsewhere/Lumora"});
    EXPECT_EQ(fx.host.starts, 1);
    EXPECT_FALSE(dialog.isVisible());
}

// The three blocks share one fixture and depend on their order: the first creates home/Lumora,
// which the second finds occupied and the third merges. Each takes a fresh dialog, since a
// successful flow closes it.
TEST(FolderDialogs, RecreateAndMerge)
{
    Fixture fx;
    {
        CreateMoveErrorController dialog(&fx.host);
        dialog.show();
        dialog.rebuildSyncFolder();  // nothing at the configured folder
        EXPECT_EQ(fx.host.created, QStringList{fx.home + "/Lumora"});
        EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/Lumora"});
        EXPECT_FALSE(dialog.isVisible());
    }
    {
        CreateMoveErrorController dialog(&fx.host);
        dialog.show();
        dialog.rebuildSyncFolderAtPath(fx.home + "/Lumora");  // exists now
        EXPECT_EQ(text(dialog.lastAlertTitle()), "Error Rebuilding Lumora Folder");
        EXPECT_EQ(text(dialog.lastAlertText()), "A folder named 'Lumora' already exists.");
        QDir().mkpath(fx.home + "/g");
        QFile(fx.home + "/g/Lumora").open(QIODevice::WriteOnly);
        dialog.rebuildSyncFolderAtPath(fx.home + "/g/Lumora");
        EXPECT_EQ(text(dialog.lastAlertText()), "A file named 'Lumora' already exists.");
        // This folder exists too, but its last part is "g". The alert is about the path and not
        // about an existing folder, so the name check has to win.
        dialog.rebuildSyncFolderAtPath(fx.home + "/g");
        EXPECT_EQ(text(dialog.lastAlertText()), "The path is not a valid Lumora folder path.");
        EXPECT_TRUE(dialog.isVisible());
        // A creation that fails still closes the dialog (the host showed why).
        fx.host.failCreate = true;
        dialog.rebuildSyncFolderAtPath(fx.home + "/h/Lumora");
        EXPECT_FALSE(dialog.isVisible());
        fx.host.failCreate = false;
    }
    {
        // The first block already left this same path in adopted. Without clearing, the list would
        // hold it twice and the comparison below would fail.
        fx.host.adopted.clear();
        fx.mark(fx.home + "/Lumora", QStringLiteral("someone-else"));
        CreateMoveErrorController dialog(&fx.host);
        dialog.show();
        dialog.mergeSyncFolder();
        EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/Lumora"});
        // mergeSyncFolder takes no path and works on the configured folder, so pointing the
        // setting at a missing one is what makes the second merge fail.
        Platform::Settings::standard().setValue(QStringLiteral("folder"), fx.home + "/none/Lumora");
        CreateMoveErrorController second(&fx.host);
        second.show();
        second.mergeSyncFolder();
        EXPECT_EQ(text(second.lastAlertTitle()), "Error Merging Lumora Folder");
        EXPECT_EQ(text(second.lastAlertText()), "Unable to merge. The selected folder does not exist at this location.");
    }
}

TEST(FolderDialogs, CreateNewMovesTheOccupantAside)
{
    Fixture fx;
    fx.mark(fx.home + "/Lumora", QStringLiteral("someone-else"));
    // Takes the first choice of name for the moved folder, which forces the numbered one: "Lumora
    // (Old)" is in use, so the occupant ends up as "Lumora (Old) 1".
    QDir().mkpath(fx.home + "/Lumora (Old)");
    CreateMoveErrorController dialog(&fx.host);
    dialog.show();
    dialog.renameOtherAndCreateNew();
    // The account file was written into the occupant, so finding it here shows that the folder
    // itself was moved with its contents.
    EXPECT_TRUE(QFileInfo::exists(fx.home + "/Lumora (Old) 1/.accountinfo.plist"));
    EXPECT_TRUE(QFileInfo(fx.home + "/Lumora").isDir());
    EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/Lumora"});
    EXPECT_EQ(fx.host.starts, 1);

    // A file in the way becomes "Lumora (file)".
    Platform::Settings::standard().setValue(QStringLiteral("folder"), fx.home + "/k/Lumora");
    QDir().mkpath(fx.home + "/k");
    QFile(fx.home + "/k/Lumora").open(QIODevice::WriteOnly);
    EXPECT_TRUE(dialog.renameOtherAtPath(fx.home + "/k/Lumora"));
    EXPECT_TRUE(QFileInfo(fx.home + "/k/Lumora (file)").isFile());
    // Nothing there: refused with its alert.
    EXPECT_FALSE(dialog.renameOtherAtPath(fx.home + "/k/Lumora"));
    EXPECT_EQ(text(dialog.lastAlertTitle()), "Error Renaming Item");
    EXPECT_EQ(text(dialog.lastAlertText()), "An unknown error occured.");
}

TEST(FolderDialogs, MoveIntoAnOccupiedPlace)
{
    Fixture fx;
    fx.mark(fx.home + "/Lumora", kDevice);
    // Tells the two folders apart after the move: doc.txt exists only in this device's folder,
    // while both carry an account file.
    QFile(fx.home + "/Lumora/doc.txt").open(QIODevice::WriteOnly);
    fx.mark(fx.home + "/new/Lumora", QStringLiteral("someone-else"));
    CreateMoveErrorController dialog(&fx.host);
    dialog.show();
    // No target: the application quits.
    dialog.renameOtherAndMove();
    EXPECT_EQ(fx.host.quits, 1);
    // With a target set, two moves must happen in order: new/Lumora goes to "new/Lumora (Old)",
    // and only then is its place free for home/Lumora.
    fx.host.moving = fx.home + "/new/Lumora";
    dialog.renameOtherAndMove();
    EXPECT_TRUE(QFileInfo::exists(fx.home + "/new/Lumora (Old)/.accountinfo.plist"));
    EXPECT_TRUE(QFileInfo::exists(fx.home + "/new/Lumora/doc.txt"));
    // The source must be gone, so leaving a copy behind would fail the test.
    EXPECT_FALSE(QFileInfo::exists(fx.home + "/Lumora"));
    EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/new/Lumora"});
    EXPECT_TRUE(fx.host.moving.isEmpty());  // closing clears it
}

TEST(FolderDialogs, ChooseALocation)
{
    Fixture fx;
    CreateMoveErrorController dialog(&fx.host);
    dialog.show();
    QDir().mkpath(fx.home + "/chosen");
    dialog.specifyLocationPanelDidEnd(fx.home + "/chosen");
    // The user picks the parent folder and the dialog adds the name: "chosen" gives
    // "chosen/Lumora".
    EXPECT_EQ(fx.host.created, QStringList{fx.home + "/chosen/Lumora"});
    EXPECT_EQ(fx.host.adopted, QStringList{fx.home + "/chosen/Lumora"});
    CreateMoveErrorController second(&fx.host);
    second.show();
    second.specifyLocationPanelDidEnd(fx.home + "/chosen/Lumora");  // exists now
    EXPECT_EQ(text(second.lastAlertTitle()), "Invalid Path");
    EXPECT_EQ(text(second.lastAlertText()),
              "The local Lumora folder cannot be created in the location specified. Please select another location.");
    // A refusal keeps the dialog open, so another location can still be picked.
    EXPECT_TRUE(second.isVisible());
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
