// The preferences window: the fields' texts, the move panel's rule, the
// support bundle collected onto the desktop by the shipped script (and
// cancelled, and ended by quitting), and the unlink confirmation.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include "platform/settings.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/preferences.h"

using Ui::AppController;
using Ui::PreferencesController;

namespace {

// The lambda runs once, on the first call, so the daemon wrapper is set up a single time and each
// test that builds a window shares the same controller.
AppController& controller()
{
    static AppController* c = [] {
        AppController& ctl = AppController::theController();
        ctl.setUpDaemonWrapper();
        return &ctl;
    }();
    return *c;
}

// Comparing std::string values lets a failed expectation print readable text.
std::string s(const QString& t)
{
    return t.toStdString();
}

TEST(Preferences, FieldTexts)
{
    // The user name shown is the part before the "@"; a name without one is shown whole.
    EXPECT_EQ(s(PreferencesController::userText("a@b")), "a");
    EXPECT_EQ(s(PreferencesController::userText("alice")), "alice");
    EXPECT_EQ(s(PreferencesController::userText("")), "Not available");
    EXPECT_EQ(s(PreferencesController::serverText("https://acme.example.com:8443/x")), "acme.example.com");
    EXPECT_EQ(s(PreferencesController::serverText("")), "Not available");
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    Ui::FileSizeFormatter formatter(english);
    typedef boost::optional<unsigned long long> N;
    // A quota of 0 means unlimited, while an absent quota reads "Not available", so zero and none
    // must stay distinct values.
    EXPECT_EQ(s(PreferencesController::quotaText(N(0), N(0), 0.0, formatter, english)), "unlimited");
    EXPECT_EQ(s(PreferencesController::quotaText(N(10), N(5), 0.5, formatter, english)), "5 B of 10 B (50%)");
    EXPECT_EQ(s(PreferencesController::quotaText(N(), N(5), 0.5, formatter, english)), "Not available");
    EXPECT_EQ(s(PreferencesController::countText(N(1200), N(3), english)), "1,200 files in 3 folders");
    EXPECT_EQ(s(PreferencesController::countText(N(1), N(), english)), "Not available");
    const QDateTime when(QDate(2026, 12, 27), QTime(20, 5, 9), Qt::UTC);
    // The time goes into the name as given, with two digits per part: 20:05:09 becomes 20-05-09.
    EXPECT_EQ(s(PreferencesController::supportBundleName("a.b@c-d.example", when)),
              "Lumora_Fennix_support-a.b@c-d.example-2026-12-27-20-05-09.zip");
    // Slashes, the space and the semicolon each become "_" while dots stay, so "../../evil
    // name;rm" turns into ".._.._evil_name_rm". With no slash left, a user name cannot move the
    // file into another folder.
    EXPECT_EQ(s(PreferencesController::supportBundleName("../../evil name;rm", when)),
              "Lumora_Fennix_support-.._.._evil_name_rm-2026-12-27-20-05-09.zip");
}

TEST(Preferences, MovePanelRule)
{
    const QString folder = "/home/u/Lumora";
    // A target is refused when it is the synced folder or lies inside it. The parent folder and
    // other drives are allowed, and an address that is not a local file is refused.
    struct Case {
        QUrl url;
        bool enabled;
    } cases[] = {
        {QUrl::fromLocalFile("/home/u/Lumora"), false},
        {QUrl::fromLocalFile("/home/u/Lumora/sub"), false},
        {QUrl::fromLocalFile("/home/u/Lumora2"), false},  // the text-prefix rule, kept
        {QUrl::fromLocalFile("/home/u"), true},
        {QUrl::fromLocalFile("/media/u/Stick"), true},
        {QUrl("https://example.com/"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ui::MoveTargetFilter::shouldEnableUrl(c.url, folder), c.enabled) << s(c.url.toString());
}

TEST(Preferences, WindowFollowsTheSettings)
{
    AppController& c = controller();
    // The settings are written before the window is built, because the fields are checked once it
    // is exposed, without waiting for a change to arrive.
    Platform::Settings::standard().setValue(QStringLiteral("username"), QStringLiteral("a@b"));
    Platform::Settings::standard().setValue(QStringLiteral("serverUri"), QStringLiteral("https://acme.example.com"));
    Platform::Settings::standard().setValue(QStringLiteral("folder"), QDir::homePath() + "/Lumora");
    PreferencesController window(c);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(s(window.usernameField()->text()), "a");
    EXPECT_EQ(s(window.serverField()->text()), "acme.example.com");
    EXPECT_EQ(s(window.quotaField()->text()), "Not available");
    EXPECT_EQ(window.folderLocationField()->text(), QDir::homePath() + "/Lumora");
    // The second half of the check: a setting changed while the window is open must reach the
    // field too, which may take a few turns of the event loop.
    Platform::Settings::standard().setValue(QStringLiteral("username"), QStringLiteral("bob"));
    UiTest::waitUntil([&] { return window.usernameField()->text() == "bob"; }, 20,
                      [&] { return s(window.usernameField()->text()); });
    window.grab().save(UiTest::screenshotDir() + "/preferences.png");

    // The unlink confirmation; "Cancel" does nothing.
    window.unlinkComputer();
    QMessageBox* box = window.currentAlert();
    // An assertion rather than an expectation, since the box is dereferenced below.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(s(box->text()), "Are you sure you want to unlink this computer from your account?");
    EXPECT_EQ(s(box->informativeText()), "The current copies of your files and folders will remain on this computer, "
                                         "but they will no longer sync with your account.");
    QStringList buttons;
    for (QAbstractButton* b : box->buttons())
        buttons << b->text();
    // Only the presence of the two buttons is checked, because their order depends on the
    // platform's style.
    EXPECT_TRUE(buttons.contains("Unlink") && buttons.contains("Cancel")) << s(buttons.join(","));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    QApplication::processEvents();
    window.grab().save(UiTest::screenshotDir() + "/preferences-unlink.png");
    // The button is found by its text and really clicked, so the box's own handling of the answer
    // runs. Afterwards the window is still open and the "folder" setting still there.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Cancel")
            b->click();
    QApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(Platform::Settings::standard().contains(QStringLiteral("folder")));
}

// Lists the archive's entry names, one per line of unzip's output. If unzip fails or cannot start,
// the list is empty and the checks for expected entries report it.
QStringList zipListing(const QString& zip)
{
    QProcess unzip;
    unzip.start("unzip", {"-Z1", zip});
    unzip.waitForFinished(20000);
    return QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST(Preferences, SupportBundleOnTheDesktop)
{
    AppController& c = controller();
    Platform::Settings::standard().setValue(QStringLiteral("username"), QStringLiteral("a@b"));
    QDir().mkpath(AppController::logFolderPath());
    // The log and the snapshot file are planted so that the script has known content to pack. The
    // log is opened for appending, which keeps lines already in it, and both files are closed
    // before the collection so that their buffers are on disk.
    QFile log(AppController::logFolderPath() + "/lumora-fennix.log");
    ASSERT_TRUE(log.open(QIODevice::Append));
    log.write("a log line\n");
    log.close();
    QFile snapshot(AppController::getAppSupportProductFolderPath() + "/state.dat");
    ASSERT_TRUE(snapshot.open(QIODevice::WriteOnly));
    snapshot.write("snapshot");
    snapshot.close();

    PreferencesController window(c);
    window.show();
    // The spies are connected before the collection starts so that no signal is missed. Their
    // counts run on through the whole test: each later stage expects one more end, but only the
    // failing script adds a second alert.
    QSignalSpy ended(&window, &PreferencesController::collectionEnded);
    QSignalSpy alerts(&window, &PreferencesController::alertShown);
    window.collectLogs();
    // The name contains the time of the collection, so it is read from the window and reused for
    // the alert's text and the file's path.
    const QString name = window.zipFileName();
    EXPECT_TRUE(name.startsWith("Lumora_Fennix_support-a@b-")) << s(name);
    EXPECT_TRUE(window.collectorSheet()->isVisible());
    UiTest::waitUntil([&] { return ended.count() == 1; }, 30, [] { return "the collection did not end"; });
    ASSERT_EQ(alerts.count(), 1);
    EXPECT_EQ(s(alerts[0][0].toString()),
              "Diagnostic information has been collected and saved into a file on your Desktop.");
    EXPECT_EQ(s(alerts[0][1].toString()), s("Send '" + name + "' to your Lumora Fennix administrator."));
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString zip = desktop + "/" + name;
    ASSERT_TRUE(QFileInfo::exists(zip)) << s(zip);
    const QStringList listing = zipListing(zip);
    EXPECT_TRUE(listing.contains("support/logs/lumora-fennix.log")) << s(listing.join(" "));
    EXPECT_TRUE(listing.contains("support/snapshot/state.dat")) << s(listing.join(" "));
    EXPECT_TRUE(listing.contains("support/system.txt")) << s(listing.join(" "));
    // The user is asked to send this file on, so no entry may come from the settings or the
    // keyring.
    for (const QString& entry : listing)
        EXPECT_FALSE(entry.contains("settings") || entry.contains("keyring")) << s(entry);
    window.grab().save(UiTest::screenshotDir() + "/preferences-bundle.png");
    window.currentAlert()->close();

    // A script that fails gives the other alert.
    QTemporaryDir scripts;
    const QString failing = scripts.path() + "/fail.sh";
    const QString slow = scripts.path() + "/slow.sh";
    // The failing script leaves with status 3. The slow one uses exec so that sleep takes the
    // shell's place; ending the process then ends the sleep itself and leaves no child behind.
    for (const auto& pair : {std::make_pair(failing, QByteArray("#!/bin/sh\necho broken\nexit 3\n")),
                             std::make_pair(slow, QByteArray("#!/bin/sh\nexec sleep 30\n"))}) {
        QFile f(pair.first);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pair.second);
        // The scripts need the execute bit to be started. Each QFile is closed at the end of its
        // round, before a collection runs the script, since a file still open for writing may be
        // refused execution.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    window.setScriptPathForTesting(failing);
    window.collectLogs();
    UiTest::waitUntil([&] { return ended.count() == 2; }, 30, [] { return "the failing collection did not end"; });
    ASSERT_EQ(alerts.count(), 2);
    EXPECT_EQ(s(alerts[1][0].toString()), "Diagnostic information could not be collected for your computer.");
    window.currentAlert()->close();

    // Cancelled by the user: ends without a result alert.
    window.setScriptPathForTesting(slow);
    window.collectLogs();
    ASSERT_TRUE(window.collecting());
    // With false this is the user's own cancel. The end may arrive later, hence the wait, and the
    // short spin after it gives a wrongly raised alert time to show up.
    window.cancelLogCollection(false);
    UiTest::waitUntil([&] { return ended.count() == 3; }, 30, [] { return "the cancelled collection did not end"; });
    UiTest::spin(100);
    EXPECT_EQ(alerts.count(), 2);
    EXPECT_FALSE(window.collecting());

    // The application quits mid-collection: it ends first, without either.
    window.collectLogs();
    ASSERT_TRUE(window.collecting());
    // With true the collection must be over when the call returns: collecting() is already false
    // and the fourth end is counted, with no event loop turn in between.
    window.cancelLogCollection(true);
    EXPECT_FALSE(window.collecting());
    EXPECT_TRUE(window.quitting());
    EXPECT_EQ(ended.count(), 4);
    UiTest::spin(100);
    EXPECT_EQ(alerts.count(), 2);
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
