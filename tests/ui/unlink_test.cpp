// Unlink and wipe in a fresh home with a notification daemon: the engine's
// data (snapshot with its -wal and -shm, delete cache, download cache), the
// marker and the configuration go, the synced files stay, the notice is in
// dunst's history and sign-in starts again; a second unlink meanwhile is
// dropped; links planted in place of the caches or the marker go alone; a
// wipe and no data access end in their alerts.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "daemon/fs/platform_utils.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/sync_folder.h"

using Ui::AppController;

namespace {

// Set-up runs once, in the initializer of a function-local static, so the tests share one
// controller that already has its daemon wrapper, status item and unlink handling, whichever test
// runs first.
AppController& controller()
{
    static AppController* c = [] {
        AppController& ctl = AppController::theController();
        ctl.setUpDaemonWrapper();
        ctl.setUpStatusItem();
        ctl.enableUnlinkHandling();
        return &ctl;
    }();
    return *c;
}

Platform::Settings& settings()
{
    return Platform::Settings::standard();
}

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
}

// Puts a linked account back before a test: settings keys, marker, a synced file and one file for
// each kind of engine data. The controller is fetched first because the snapshot path comes from
// its daemon wrapper.
struct Account {
    QString folder, snapshot, deleteCache, downloadCache;
    Account()
    {
        AppController& c = controller();
        folder = QDir::homePath() + "/Lumora";
        QDir().mkpath(folder);
        settings().setValue(QStringLiteral("folder"), folder);
        settings().setValue(QStringLiteral("serverUri"), QStringLiteral("https://acme.example.com"));
        settings().setValue(QStringLiteral("tarvik.deviceId"), QStringLiteral("ABCDEF00-0000-0000-0000-000000000001"));
        settings().setValue(QStringLiteral("alreadyLinked"), true);
        Ui::writeAccountInfo(folder, QStringLiteral("ABCDEF00-0000-0000-0000-000000000001"));
        touch(folder + "/synced.txt");
        snapshot = c.daemon()->snapshotPath();
        for (const char* suffix : {"", "-wal", "-shm"})
            touch(snapshot + suffix);
        deleteCache = Platform::applicationCachePath() + "/deletecache";
        touch(deleteCache + "/item");
        downloadCache = QString::fromStdString(Sync::GetDownloadCachePath());
        touch(downloadCache + "/part");
    }
};

// Runs an unlink on a thread of its own while the main thread serves its hops.
bool unlinkOnThread(AppController& c, bool wipe)
{
    // -1 means still running, 0 a false return and 1 a true one. It is atomic because the main
    // thread polls it while the worker writes it.
    std::atomic<int> result{-1};
    std::thread t([&] { result = c.unlinkDeviceAsync(wipe) ? 1 : 0; });
    // Joining at once would block the main thread, and work the unlink hands back to it could not
    // run.
    UiTest::waitUntil([&] { return result.load() >= 0; }, 30, [] { return "the unlink did not finish"; });
    t.join();
    return result.load() == 1;
}

TEST(Unlink, RemovesTheAccountsDataAndStartsSignInAgain)
{
    AppController& c = controller();
    Account a;
    int signIns = 0;
    auto connection = QObject::connect(&c, &AppController::signInRequested, [&signIns] { ++signIns; });

    // A second unlink while one runs is dropped.
    c.setUnlinkInProgressForTesting(true);
    // The flag is raised by hand, so the refusal does not depend on the timing of two real
    // unlinks. The snapshot still being there shows that the dropped call did not delete it.
    EXPECT_FALSE(unlinkOnThread(c, false));
    EXPECT_TRUE(QFileInfo::exists(a.snapshot));
    // If the flag stayed up, the unlink below would be dropped as well, and so would those of
    // later tests on the shared controller.
    c.setUnlinkInProgressForTesting(false);

    ASSERT_TRUE(unlinkOnThread(c, false));
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(QFileInfo::exists(a.snapshot + suffix)) << suffix;
    EXPECT_FALSE(QFileInfo::exists(a.deleteCache));
    EXPECT_FALSE(QFileInfo::exists(a.downloadCache + "/part"));
    EXPECT_FALSE(QFileInfo::exists(Ui::accountInfoFilePath(a.folder)));
    EXPECT_TRUE(QFileInfo::exists(a.folder + "/synced.txt"));  // the files stay
    for (const char* key : {"serverUri", "tarvik.deviceId", "folder"})
        EXPECT_FALSE(settings().contains(QString::fromLatin1(key))) << key;
    EXPECT_FALSE(settings().boolValue(QStringLiteral("alreadyLinked")));
    EXPECT_FALSE(c.unlinkInProgress());
    // The request may arrive after the unlink has returned, so the count is awaited rather than
    // read once.
    UiTest::waitUntil([&] { return signIns == 1; }, 20, [&] { return std::to_string(signIns) + " sign-ins"; });
    QStringList bodies;
    // The notice passes through another process, so its history is polled. The last list read is
    // kept outside the lambda for the failure message.
    UiTest::waitUntil(
        [&] {
            bodies = UiTest::dunstHistoryBodies();
            return bodies.join("|").contains("Lumora Fennix has been unlinked from your account.");
        },
        20, [&] { return bodies.join("|").toStdString(); });
    // The slot writes to a local variable and the controller outlives this test, so the connection
    // must end here.
    QObject::disconnect(connection);
}

TEST(Unlink, PlantedLinksGoAlone)
{
    AppController& c = controller();
    Account a;
    const QString outside = QDir::homePath() + "/outside";
    touch(outside + "/precious");
    touch(outside + "/marker-target");
    // QFile::link does not replace an existing path, so the real folder, and below it the real
    // marker, must go before the links are made.
    QDir(a.deleteCache).removeRecursively();
    ASSERT_TRUE(QFile::link(outside, a.deleteCache));
    QFile::remove(Ui::accountInfoFilePath(a.folder));
    ASSERT_TRUE(QFile::link(outside + "/marker-target", Ui::accountInfoFilePath(a.folder)));
    ASSERT_TRUE(unlinkOnThread(c, false));
    // isSymLink looks at the path itself, while exists would follow a link to its target. A new
    // plain folder in this place would also pass.
    EXPECT_FALSE(QFileInfo(a.deleteCache).isSymLink());
    EXPECT_FALSE(QFileInfo(Ui::accountInfoFilePath(a.folder)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside + "/precious"));
    EXPECT_TRUE(QFileInfo::exists(outside + "/marker-target"));
}

// Answers the next modal alert and records its texts.
struct AlertCatcher {
    QStringList seen;
    QMetaObject::Connection connection;
    explicit AlertCatcher(AppController& c)
    {
        // The close is queued, so the code that emits the signal can go on and open the alert,
        // whose own event loop then runs the timer.
        connection = QObject::connect(&c, &AppController::alertShown, [this](const QString& m, const QString& i) {
            seen << m + " / " + i;
            QTimer::singleShot(0, [] {
                if (QWidget* modal = QApplication::activeModalWidget())
                    modal->close();
            });
        });
    }
    // The slot captures this object, which dies before the shared controller does.
    ~AlertCatcher() { QObject::disconnect(connection); }
};

TEST(Unlink, WipeAndNoDataAccessEndInTheirAlerts)
{
    AppController& c = controller();
    Account a;
    AlertCatcher alerts(c);
    emit c.wipeDeviceRequested();
    UiTest::waitUntil([&] { return !alerts.seen.isEmpty(); }, 30, [] { return "no alert"; });
    ASSERT_EQ(alerts.seen.size(), 1);
    EXPECT_EQ(alerts.seen[0].toStdString(), "This device has been revoked. / Access to Lumora has been revoked for this device.");
    // Nothing is awaited between the alert and these checks, so the data must be gone by the time
    // the alert is signalled.
    EXPECT_FALSE(QFileInfo::exists(a.snapshot));
    EXPECT_FALSE(settings().contains(QStringLiteral("folder")));

    emit c.noDataAccessRequested();
    UiTest::waitUntil([&] { return alerts.seen.size() == 2; }, 30, [] { return "no second alert"; });
    EXPECT_EQ(alerts.seen.value(1).toStdString(), "Access Denied / You are not entitled to use Lumora Data on this server.");
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
