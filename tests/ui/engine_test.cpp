// The application's engine bridge against the real engine and the test sync
// service: what sign-in hands over (the service's token, address and CA)
// bootstraps an engine that goes through APP_STATE 1, 2, 3 and 4; a file
// made on the service shows as "Syncing 1 file (...)." and then "All files
// are up to date."; a symbolic link becomes a row of the error list; a
// second bootstrap stops the first engine; quitting stops the engine.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/notification.h"
#include "platform/settings.h"
#include "tests/service/test_service.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/sync_tree.h"
#include "ui/transfer_errors.h"
#include "voveri/config.h"

using Ui::AppController;

namespace {

// An empty list gives an empty string and {1, 2, 3, 4} gives "1 2 3 4". The test compares whole
// state histories in this form, so a mismatch prints the full sequence instead of one differing
// element.
std::string join(const std::vector<int>& v)
{
    std::ostringstream out;
    for (size_t i = 0; i < v.size(); ++i)
        out << (i ? " " : "") << v[i];
    return out.str();
}

// Each text is bracketed, so an empty status line still shows up, as "[] ".
std::string join(const std::vector<QString>& v)
{
    std::string out;
    for (const QString& s : v)
        out += "[" + s.toStdString() + "] ";
    return out;
}

class EngineBridge : public ::testing::Test {
protected:
    // The configuration, the folder setting and both recorders are in place before the test body
    // signs in, since it is the sign-in that bootstraps the engine. The state 1 report would be
    // missed if the recorders were connected later.
    void SetUp() override
    {
        setting("tarvik.remotepollinterval", "1");
        setting("sync.localscaninterval", "1");
        // The process id in the path keeps two runs on the same machine from naming the same
        // socket.
        setting("sync.relaysocketpath", (QDir::tempPath() + QStringLiteral("/lmr-ui-no-relay-") +
                                          QString::number(getpid())).toStdString());
        service.start();
        folder = QString::fromUtf8(qgetenv("LMR_UI_TEST_HOME")) + QStringLiteral("/Lumora");
        ASSERT_TRUE(QDir().mkpath(folder));
        Platform::Settings::standard().setValue(QStringLiteral("folder"), folder);

        AppController& c = AppController::theController();
        c.setUpDaemonWrapper();
        c.setUpStatusItem();
        // The controller is a singleton that outlives the fixture, while the lambdas hold this.
        // With guard as the context object, the connections end when the fixture is destroyed. The
        // lambdas also run in the thread guard lives in, so states and statusTexts need no lock.
        QObject::connect(c.daemon(), &Ui::DaemonWrapper::notification, &guard,
                         [this](const Ui::DaemonNotification& n) {
                             if (n.type == QLatin1String("APP_STATE"))
                                 states.push_back(n.code);
                         });
        QObject::connect(&c, &AppController::statusTextChanged, &guard,
                         [this](const QString& text) { statusTexts.push_back(text); });
        // The engine's own report of its states, straight from the centre.
        listener = Sync::NotificationCenter::getInstance()->addListener(
            [this](const Sync::Notification& n, int) {
                // This callback can run on whichever thread posts the notification, so
                // engineStates is written here and read in engineStatesSeen() under the same
                // mutex.
                std::lock_guard<std::mutex> lock(mutex);
                engineStates.push_back(n.code);
            },
            Sync::NotificationType::APP_STATE);
    }
    void TearDown() override
    {
        // The listener captures this, so it is removed before the fixture's members are destroyed.
        // The old configuration values go back last, after the service has stopped.
        Sync::NotificationCenter::getInstance()->removeListener(listener);
        service.stop();
        for (auto& saved : m_saved)
            Voveri::Config::lookup(saved.first)->fromString(saved.second);
    }
    void setting(const std::string& name, const std::string& value)
    {
        Voveri::ConfigVarBase::ptr var = Voveri::Config::lookup(name);
        ASSERT_TRUE(var) << name;
        // The value found here is what TearDown restores, so each name should be set once per
        // test: a second call would save the first override over the original.
        m_saved[name] = var->toString();
        var->fromString(value);
    }
    Ui::AuthenticationInfo signInResult()
    {
        return Ui::AuthenticationInfo::withLumoraToken(QString::fromStdString(service.token()),
                                                       QStringLiteral("tester"),
                                                       QString::fromStdString(service.baseUrl()),
                                                       QString::fromStdString(service.caPem()));
    }
    bool waitForStates(const std::vector<int>& tail, double seconds)
    {
        // Only the end of the history is compared: {0, 1, 2, 3, 4} also satisfies a wait for {1,
        // 2, 3, 4}. Callers that care about earlier or repeated states therefore check the whole
        // history afterwards. The size test comes first because stepping back further than the
        // history is long would be invalid.
        return UiTest::waitUntil(
            [&] { return states.size() >= tail.size() && std::equal(tail.begin(), tail.end(), states.end() - tail.size()); },
            seconds, [&] { return "APP_STATE " + join(states); });
    }
    bool waitForStatus(const std::function<bool(const QString&)>& match, double seconds)
    {
        AppController& c = AppController::theController();
        return UiTest::waitUntil(
            [&] {
                // Every text recorded since the last clear is tried, not just the current one, so
                // a line shown briefly between two polls still counts. A caller that wants a new
                // report must clear statusTexts first.
                for (const QString& t : statusTexts)
                    if (match(t))
                        return true;
                return false;
            },
            seconds, [&] { return "status lines " + join(statusTexts) + " now " + c.currentStatusItem()->text().toStdString(); });
    }
    std::vector<int> engineStatesSeen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return engineStates;
    }

    LmrTest::TestService service;
    QString folder;
    QObject guard;
    std::vector<int> states;
    std::vector<QString> statusTexts;
    std::mutex mutex;
    std::vector<int> engineStates;
    int listener = 0;

private:
    std::map<std::string, std::string> m_saved;
};

TEST_F(EngineBridge, SignInSyncErrorsRebootstrapAndQuit)
{
    AppController& c = AppController::theController();
    c.authenticationComplete(signInResult());
    ASSERT_TRUE(waitForStates({1, 2, 3, 4}, 60));
    // The wait accepts any history ending in 1 to 4; this also rules out a state before them.
    EXPECT_EQ(join(states), "1 2 3 4");
    EXPECT_TRUE(c.daemonStarted());
    ASSERT_TRUE(UiTest::waitUntil([&] { return c.connected(); }, 90, [] { return std::string("no connection report"); }));
    ASSERT_TRUE(waitForStatus([](const QString& t) { return t == QLatin1String("All files are up to date."); }, 60));

    // A file made "on another device", its download held back a little so
    // that the transfer is seen.
    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "*/data";
    slow.delayMs = 1500;
    service.addFault(slow);
    // Cleared before the file exists, so the texts recorded from here on belong to this transfer.
    statusTexts.clear();
    // 1536 bytes are 1.5 times 1024, which is the "1.5 KB" expected in the status line.
    service.createFile("hello.txt", std::string(1536, 'h'));
    ASSERT_TRUE(waitForStatus([](const QString& t) { return t == QLatin1String("Syncing 1 file (1.5 KB)."); }, 60));
    // Waiting for the full size, not for mere existence, means that an empty or partial file does
    // not pass. A new QFileInfo is built at each poll, so no cached size is read.
    ASSERT_TRUE(UiTest::waitUntil([&] { return QFileInfo(folder + QStringLiteral("/hello.txt")).size() == 1536; }, 60,
                                  [] { return std::string("hello.txt not downloaded"); }));
    // "All files are up to date." was already reported before this transfer. Clearing makes the
    // next wait depend on a report that comes after the file has arrived.
    statusTexts.clear();
    ASSERT_TRUE(waitForStatus([](const QString& t) { return t == QLatin1String("All files are up to date."); }, 60));
    service.clearFaults();
    EXPECT_FALSE(c.syncTimeItem()->isVisible());

    // A symbolic link is refused by the engine and listed.
    ASSERT_EQ(::symlink("hello.txt", (folder + QStringLiteral("/link")).toUtf8().constData()), 0);
    ASSERT_TRUE(UiTest::waitUntil([&] { return c.transferErrors().count() == 1; }, 60, [&] {
        return std::to_string(c.transferErrors().count()) + " error rows; status " +
               c.currentStatusItem()->text().toStdString();
    }));
    EXPECT_EQ(c.transferErrors().errors()[0].second.toStdString(), "Symbolic links are not supported.");
    // Only the end of the path is checked here; the window's file name column, further down, must
    // show exactly "link".
    EXPECT_TRUE(c.transferErrors().errors()[0].first.endsWith(QStringLiteral("link")))
        << c.transferErrors().errors()[0].first.toStdString();
    ASSERT_TRUE(waitForStatus([](const QString& t) { return t == QLatin1String("1 file did not sync..."); }, 30));
    EXPECT_EQ(c.currentIcon(), AppController::kIconError);
    EXPECT_TRUE(c.validateMenuItem(c.transferErrorsMenuItem()));

    // The transfer-errors window lists the refused link; the sync-status
    // window shows the engine's tree with the downloaded file in sync.
    c.openTransferErrors();
    // Asserted, not expected, because the next line calls through the pointer.
    ASSERT_NE(c.transferFailedController(), nullptr);
    Ui::TransferErrorsModel* errorsModel = c.transferFailedController()->model();
    ASSERT_EQ(errorsModel->rowCount(), 1);
    EXPECT_EQ(errorsModel->index(0, Ui::TransferErrorsModel::kFilenameColumn).data().toString().toStdString(), "link");
    EXPECT_EQ(errorsModel->index(0, Ui::TransferErrorsModel::kErrorColumn).data().toString().toStdString(),
              "Symbolic links are not supported.");
    c.transferFailedController()->grab().save(UiTest::screenshotDir() + QStringLiteral("/engine-transfer-errors.png"));
    c.transferFailedController()->close();
    c.openSyncStatus();
    Ui::SyncTreeModel* treeModel = c.syncTreeController()->model();
    ASSERT_EQ(treeModel->rowCount(), 1);
    const QModelIndex top = treeModel->index(0, 0);
    EXPECT_EQ(top.data().toString().toStdString(), "Lumora");
    // The tree model loads children on demand, so each call first fetches what the top row still
    // has to offer and then searches its rows again. It returns -1 while hello.txt is not listed,
    // which the wait for 3 below treats as not ready yet.
    auto helloState = [&]() -> int {
        if (treeModel->canFetchMore(top))
            treeModel->fetchMore(top);
        for (int i = 0; i < treeModel->rowCount(top); ++i) {
            const QModelIndex row = treeModel->index(i, 0, top);
            if (row.data().toString() == QLatin1String("hello.txt"))
                return row.data(Ui::SyncTreeModel::kStateRole).toInt();
        }
        return -1;
    };
    EXPECT_TRUE(UiTest::waitUntil([&] { return helloState() == 3; }, 30,
                                  [&] { return "hello.txt in state " + std::to_string(helloState()); }));
    c.syncTreeController()->grab().save(UiTest::screenshotDir() + QStringLiteral("/engine-sync-tree.png"));
    c.syncTreeController()->close();

    // A second bootstrap stops the first engine before the new one signs in.
    Ui::SyncItem* firstRoot = c.daemon()->rootItem();
    // With the history emptied, the leading 0 awaited below can only be the first engine stopping.
    // The exact comparison then shows that this came before the new engine's 1.
    states.clear();
    c.authenticationComplete(signInResult());
    ASSERT_TRUE(waitForStates({0, 1, 2, 3, 4}, 60));
    EXPECT_EQ(join(states), "0 1 2 3 4");
    EXPECT_NE(c.daemon()->rootItem(), firstRoot);
    ASSERT_NE(c.daemon()->rootItem(), nullptr);
    // The new adapters show the tree the new engine loaded: hello.txt and link.
    ASSERT_TRUE(UiTest::waitUntil([&] { return c.daemon()->rootItem()->numberOfChildren() >= 1; }, 30,
                                  [&] { return std::to_string(c.daemon()->rootItem()->numberOfChildren()) + " children"; }));

    // Quit: the wrapper stops the engine and waits for it.
    const size_t before = engineStatesSeen().size();
    c.stopDaemon();
    c.daemon()->shutdown();
    std::vector<int> seen = engineStatesSeen();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back(), 0);
    // Stopping the engine must leave the downloaded file in place with its full content.
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/hello.txt")).size(), 1536);
}

}  // namespace

// The test opens real windows and grabs them, so it needs a QApplication, not a QCoreApplication.
// It has no child case to run.
LMR_UI_TEST_MAIN(QApplication, nullptr)
