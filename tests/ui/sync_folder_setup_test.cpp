// The controller's sync-folder set-up in a fresh home: the first start as a
// new user meets it (the folder made, marked and bookmarked; an existing
// "Lumora" or a file moved aside), the start-up check's dialogs, and moving
// the folder (refusals, one file system, a tmpfs that fills mid-copy).
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <string>

#include "platform/settings.h"
#include "platform/system.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/create_move_error.h"
#include "ui/sync_folder.h"

using Ui::AppController;

namespace {

// The static initialiser runs its lambda once, so setUpDaemonWrapper() is called before any test
// touches the controller and is not repeated. The tests here share this one controller and its
// settings, so a test has to set or remove "folder" itself before it calls beginSync().
AppController& controller()
{
    static AppController* c = [] {
        AppController& ctl = AppController::theController();
        ctl.setUpDaemonWrapper();
        return &ctl;
    }();
    return *c;
}

Platform::Settings& settings()
{
    return Platform::Settings::standard();
}

// Reads the file afresh on each call, so a check sees what the controller has just written. A file
// that cannot be opened reads as an empty string, that is, as no bookmarks.
QString bookmarks()
{
    QFile f(Platform::favoritesFilePath());
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// A marker that cannot be read gives "<unreadable>" and not an empty string, because a readable
// marker without an identity also leaves the identity empty.
QString markerIdentity(const QString& folder)
{
    QString identity;
    if (!Ui::readAccountIdentity(Ui::accountInfoFilePath(folder), &identity))
        return QStringLiteral("<unreadable>");
    return identity;
}

// Does nothing but run pending events when no dialog is open. The controller may still hold the
// dialog on return, so a caller that needs it gone has to wait for the pointer to become null.
void closeDialog(AppController& c)
{
    if (c.createMoveErrorController())
        c.createMoveErrorController()->close();
    QApplication::processEvents();
}

// The steps build on each other: removing "folder" makes the next beginSync() a first start again,
// and each one meets what the step before left in the home folder.
TEST(SyncFolderSetUp, FirstStartAsANewUser)
{
    AppController& c = controller();
    const QString home = QDir::homePath();
    const QString lumora = home + "/Lumora";
    settings().remove(QStringLiteral("folder"));
    c.beginSync();
    ASSERT_TRUE(QFileInfo(lumora).isDir());
    EXPECT_EQ(settings().stringValue(QStringLiteral("folder")), lumora);
    const QString device = settings().stringValue(QStringLiteral("tarvik.deviceId"));
    EXPECT_FALSE(device.isEmpty());
    // The marker must carry the same id as the settings, since a later start compares the two to
    // tell whether the folder is ours.
    EXPECT_EQ(markerIdentity(lumora), device);
    EXPECT_TRUE(bookmarks().contains(QUrl::fromLocalFile(lumora).toString())) << bookmarks().toStdString();
    EXPECT_EQ(c.createMoveErrorController(), nullptr);
    // Nothing else is written in the folder.
    EXPECT_EQ(QDir(lumora).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{".accountinfo.plist"});
    // The next start finds it ours.
    c.beginSync();
    // "folder" is still set here, so this start checks the existing folder; no dialog means that
    // it was accepted.
    EXPECT_EQ(c.createMoveErrorController(), nullptr);

    // A later first start (after an unlink) moves the old folder aside.
    QFile(lumora + "/kept.txt").open(QIODevice::WriteOnly);
    settings().remove(QStringLiteral("folder"));
    c.beginSync();
    EXPECT_TRUE(QFileInfo::exists(home + "/Lumora (Old)/kept.txt"));
    EXPECT_TRUE(QFileInfo(lumora).isDir());
    // "Lumora (Old)" is taken by now, so the folder made a moment ago must go to "Lumora (Old) 1".
    settings().remove(QStringLiteral("folder"));
    c.beginSync();
    EXPECT_TRUE(QFileInfo(home + "/Lumora (Old) 1").isDir());
    // A file in the way.
    QDir(lumora).removeRecursively();
    // The temporary QFile creates an empty file and closes it at the end of the statement, leaving
    // a plain file where the folder should go.
    QFile(lumora).open(QIODevice::WriteOnly);
    settings().remove(QStringLiteral("folder"));
    c.beginSync();
    EXPECT_TRUE(QFileInfo(home + "/Lumora (file)").isFile());
    EXPECT_TRUE(QFileInfo(lumora).isDir());
    // The count is of substrings, so a bookmark for "Lumora (Old)" would raise it too. One match
    // after four first starts shows that neither a repeat nor a moved folder was added.
    EXPECT_EQ(bookmarks().count(QUrl::fromLocalFile(lumora).toString()), 1);  // added once
}

// Each case stores a folder path, starts the sync and compares the view of the dialog that opens.
TEST(SyncFolderSetUp, StartUpCheckShowsTheDialogs)
{
    AppController& c = controller();
    const QString base = QDir::homePath() + "/check";
    struct Case {
        QString folder;
        int view;
    } cases[] = {
        {base + "/missing/Lumora", Ui::CreateMoveErrorController::kFolderMissingView},
        {base + "/foreign/Lumora", Ui::CreateMoveErrorController::kFolderExistsView},
        {base + "/file/Lumora", Ui::CreateMoveErrorController::kFileExistsView},
        {base + "/NotLumora", Ui::CreateMoveErrorController::kSyncFolderErrorView},
    };
    // Only the foreign and file cases need something on disk. "/NotLumora" is not created either,
    // yet it expects the general error view and not the missing-folder one.
    QDir().mkpath(base + "/foreign/Lumora");
    ASSERT_TRUE(Ui::writeAccountInfo(base + "/foreign/Lumora", QStringLiteral("11111111-2222-3333-4444-555555555555")));
    QDir().mkpath(base + "/file");
    QFile(base + "/file/Lumora").open(QIODevice::WriteOnly);
    for (const Case& k : cases) {
        settings().setValue(QStringLiteral("folder"), k.folder);
        c.beginSync();
        ASSERT_NE(c.createMoveErrorController(), nullptr) << k.folder.toStdString();
        EXPECT_EQ(c.createMoveErrorController()->currentView(), k.view) << k.folder.toStdString();
        EXPECT_TRUE(c.createMoveErrorController()->isVisible());
        // The foreign folder was not adopted: its marker is untouched.
        EXPECT_EQ(markerIdentity(base + "/foreign/Lumora").toStdString(), "11111111-2222-3333-4444-555555555555");
        closeDialog(c);
        // The next case must not start before the old dialog is released, or its checks could read
        // the view of the previous one.
        UiTest::waitUntil([&] { return c.createMoveErrorController() == nullptr; }, 20,
                          [] { return "the dialog was not released"; });
    }
}

TEST(SyncFolderSetUp, MovingTheFolder)
{
    AppController& c = controller();
    const QString base = QDir::homePath() + "/move";
    const QString current = base + "/a/Lumora";
    QDir().mkpath(current);
    QFile(current + "/doc.txt").open(QIODevice::WriteOnly);
    settings().setValue(QStringLiteral("folder"), current);
    // Adds the bookmark that the later move has to replace; without it, the check that the old
    // entry is gone would prove nothing.
    c.putSyncFolderInSidebar(current);

    AppController::FolderMoveError error;
    EXPECT_FALSE(c.setSyncFolderURL(QUrl(QStringLiteral("https://example.com/x")), &error));
    EXPECT_EQ(error.code, 1);
    // The URL names the new parent, and the folder keeps its name below it: "/taken" stands for
    // "/taken/Lumora", which exists, so the move is refused with code 2.
    QDir().mkpath(base + "/taken/Lumora");
    EXPECT_FALSE(c.setSyncFolderURL(QUrl::fromLocalFile(base + "/taken"), &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.message.toStdString(), "A Lumora folder already exists in the target location.");
    EXPECT_TRUE(QFileInfo::exists(current + "/doc.txt"));
    // Here the target works out to the current folder itself. It exists, but this must count as
    // success with nothing moved, not as a taken name.
    EXPECT_TRUE(c.setSyncFolderURL(QUrl::fromLocalFile(base + "/a"), &error));  // its own parent
    EXPECT_EQ(settings().stringValue(QStringLiteral("folder")), current);

    QDir().mkpath(base + "/b");
    ASSERT_TRUE(c.setSyncFolderURL(QUrl::fromLocalFile(base + "/b"), &error)) << error.message.toStdString();
    EXPECT_EQ(settings().stringValue(QStringLiteral("folder")), base + "/b/Lumora");
    EXPECT_TRUE(QFileInfo::exists(base + "/b/Lumora/doc.txt"));
    // The newline ties the match to an entry that ends with this path, so a longer path with the
    // same beginning would not count.
    EXPECT_FALSE(bookmarks().contains(QUrl::fromLocalFile(current).toString() + "\n"));
    EXPECT_TRUE(bookmarks().contains(QUrl::fromLocalFile(base + "/b/Lumora").toString()));

    if (geteuid() != 0)
        GTEST_SKIP() << "the tmpfs needs root";
    const QString mnt = base + "/small";
    QDir().mkpath(mnt);
    if (::mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // Unmounts on every way out of the test, including a failed ASSERT. It is created only after
    // the mount succeeded, and MNT_DETACH lets the unmount go through even if something is still
    // in use.
    struct Unmount {
        QString p;
        ~Unmount() { ::umount2(QFile::encodeName(p).constData(), MNT_DETACH); }
    } unmount{mnt};
    // Four files of 64 KiB make 256 KiB against a tmpfs of 128 KiB, so the copy has to run out of
    // space part of the way through.
    for (int i = 0; i < 4; ++i) {
        QFile f(base + "/b/Lumora/big" + QString::number(i));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(64 * 1024, 'y'));
    }
    const QString before = bookmarks();
    EXPECT_FALSE(c.setSyncFolderURL(QUrl::fromLocalFile(mnt), &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(settings().stringValue(QStringLiteral("folder")), base + "/b/Lumora");
    // doc.txt and the four big files make five; hidden files such as the marker are not listed by
    // QDir::Files alone.
    EXPECT_EQ(QDir(base + "/b/Lumora").entryList(QDir::Files).size(), 5);
    EXPECT_EQ(QDir(mnt).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(bookmarks(), before);
}

}  // namespace

// A QApplication is needed because these tests show dialogs.
LMR_UI_TEST_MAIN(QApplication, nullptr)
