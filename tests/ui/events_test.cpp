// Engine notifications through the real notification centre, posted from
// several threads: their order on the main thread, each error code's alert
// and new sign-in, the fatal ones that quit (in a child process), the
// per-file error list, the connection state, and a sync folder that was
// renamed, moved, put in the Trash or whose old place is taken.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/core/notification.h"
#include "platform/settings.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/main_queue.h"

using Sync::NotificationType::ACCOUNT_ERROR_PERM;
using Ui::AppController;

namespace {

// Posts from a thread of its own, as the engine's threads do.
void postFromThread(int64_t type, int code, const std::string& path, const std::string& message = std::string())
{
    // The thread copies the arguments and is joined before the function returns. Consecutive calls
    // are therefore posted in the order they are written, although each comes from a different
    // thread.
    std::thread([=] { Sync::NotificationCenter::getInstance()->post(Sync::Notification(type, code, path, message)); })
        .join();
}

AppController& controller()
{
    // The tests in this process share one controller, and its state carries over from one test to
    // the next. The two set-up calls run again at each use, so both must tolerate being repeated.
    AppController& c = AppController::theController();
    c.setUpDaemonWrapper();
    c.setUpStatusItem();
    return c;
}

// Waits until everything posted so far has been handled on the main thread:
// a connection report behind it, handled in order, flips the state.
void settle()
{
    AppController& c = controller();
    // Without this reset a connection left over from earlier would end the wait at once, before
    // the posted notifications were handled. As a side effect, settle() always leaves the
    // controller connected when it succeeds.
    c.setConnected(false);
    postFromThread(Sync::NotificationType::NETWORK_CONNECTION, 1, "");
    UiTest::waitUntil([&c] { return c.connected(); }, 20, [] { return std::string("the connection report not handled"); });
}

QString home()
{
    return QString::fromUtf8(qgetenv("LMR_UI_TEST_HOME"));
}

TEST(Events, OrderKeptFromSeveralThreads)
{
    Ui::DaemonWrapper& wrapper = *controller().daemon();
    // The threads post 8 * 400 = 3200 different codes, each made as t * each + i. Dividing by each
    // gives the thread back: code 804 is thread 2's post with i = 4, and 804 / 400 = 2.
    const int threads = 8, each = 400;
    std::vector<int> delivered;  // the centre's order, under its lock
    std::mutex mutex;
    int listener = Sync::NotificationCenter::getInstance()->addListener(
        [&](const Sync::Notification& n, int) {
            if (n.type != Sync::NotificationType::DAEMON_EVENT)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(n.code);
        },
        Sync::NotificationType::DAEMON_EVENT);
    // No lock here, unlike delivered: the wrapper emits its signal on the main thread, which is
    // also where the test waits and reads.
    std::vector<int> received;
    QMetaObject::Connection connection =
        QObject::connect(&wrapper, &Ui::DaemonWrapper::notification, [&received](const Ui::DaemonNotification& n) {
            if (n.type == QLatin1String("DAEMON_EVENT"))
                received.push_back(n.code);
        });
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([t, each] {
            for (int i = 0; i < each; ++i)
                Sync::NotificationCenter::getInstance()->post(
                    Sync::Notification(Sync::NotificationType::DAEMON_EVENT, t * each + i, "", ""));
        });
    // Once the posters are joined, all posts have been made, and the wait below is only for their
    // delivery to the main thread.
    for (auto& p : posters)
        p.join();
    UiTest::waitUntil([&] { return received.size() == size_t(threads * each); }, 30,
                      [&] { return std::to_string(received.size()) + " of " + std::to_string(threads * each); });
    // Both callbacks hold references to local variables, so they are detached before the test
    // returns.
    QObject::disconnect(connection);
    Sync::NotificationCenter::getInstance()->removeListener(listener);
    // This compares the interleaving of all the threads with the centre's order. The loop after it
    // checks separately that each thread's own codes rise, starting from -1 because thread 0's
    // first code is 0.
    EXPECT_EQ(received, delivered);
    std::vector<int> last(threads, -1);
    for (int code : received) {
        EXPECT_GT(code, last[code / each]) << "out of order within thread " << code / each;
        last[code / each] = code;
    }
}

TEST(Events, ErrorCodesShowTheirAlertAndSignInAgain)
{
    AppController& c = controller();
    struct Case {
        int64_t type;
        int code;
        const char* title;  // "" for a silent sign-in
        const char* text;
    } cases[] = {
        {ACCOUNT_ERROR_PERM, 1, "", ""},
        {Sync::NotificationType::NETWORK_ERROR_TRANS, 1, "", ""},
        {ACCOUNT_ERROR_PERM, 2, "Invalid Server Address", "Invalid Server Address. Please re-enter your server information."},
        {Sync::NotificationType::SERVER_ERROR_PERM, 11, "Incompatible Server",
         "This version of the Lumora client is not compatible with the Lumora server"},
        {ACCOUNT_ERROR_PERM, 20, "General Proxy Error", "Failed to connect to the Lumora server due to a network proxy error."},
        {Sync::NotificationType::NETWORK_ERROR_PERM, 21, "Proxy Authentication Error",
         "Failed to connect to the Lumora server because the network proxy requires authentication."},
        {ACCOUNT_ERROR_PERM, 41, "Incompatible Versions", "The versions of Server and Client are not compatible"},
        {Sync::NotificationType::SERVER_ERROR_TRANS, 999, "Lumora communication error",
         "Unable to communicate with the Lumora server."},
        {Sync::NotificationType::SERVER_ERROR_CERT, 0, "Security Warning",
         "There are problems with the security certificate for this server."},
    };
    // Each case has its own connection and list, so a request caused by one row cannot be counted
    // for the next.
    for (const Case& k : cases) {
        std::vector<std::pair<QString, QString> > requests;
        QMetaObject::Connection connection = QObject::connect(
            &c, &AppController::signInRequested,
            [&requests](const QString& title, const QString& text) { requests.emplace_back(title, text); });
        postFromThread(k.type, k.code, "", "LMR_AUTH");
        // The sign-in request must have arrived by the time the connection report behind it is
        // handled. A second, unwanted request from the same notification would be caught as well.
        settle();
        // Disconnected before the assertion, which leaves the test on failure and would otherwise
        // leave a slot pointing at a destroyed list.
        QObject::disconnect(connection);
        ASSERT_EQ(requests.size(), 1u) << Sync::notificationTypeName(k.type) << " " << k.code;
        EXPECT_EQ(requests[0].first.toStdString(), k.title) << k.code;
        EXPECT_EQ(requests[0].second.toStdString(), k.text) << k.code;
    }

    // Codes 4 and 40 go to the wipe and no-access handling, without a sign-in.
    int wipes = 0, noAccess = 0, signIns = 0;
    auto a = QObject::connect(&c, &AppController::wipeDeviceRequested, [&wipes] { ++wipes; });
    auto b = QObject::connect(&c, &AppController::noDataAccessRequested, [&noAccess] { ++noAccess; });
    auto d = QObject::connect(&c, &AppController::signInRequested, [&signIns] { ++signIns; });
    postFromThread(ACCOUNT_ERROR_PERM, 4, "");
    postFromThread(ACCOUNT_ERROR_PERM, 40, "");
    // Other types do nothing.
    postFromThread(Sync::NotificationType::LOCAL_ACTIVITY, 1, "");
    // Under ACCOUNT_ERROR_PERM, code 1 asks for a sign-in and code 4 for a wipe. Posting the same
    // numbers under other types shows that the type decides too: the counts must stay at no
    // sign-in and one wipe.
    postFromThread(Sync::NotificationType::APP_STATE, 4, "");
    // The zero and the ones below mean something only after all four notifications have been
    // handled.
    settle();
    QObject::disconnect(a);
    QObject::disconnect(b);
    QObject::disconnect(d);
    EXPECT_EQ(wipes, 1);
    EXPECT_EQ(noAccess, 1);
    EXPECT_EQ(signIns, 0);
}

TEST(Events, TransfersKeepThePerFileErrorList)
{
    AppController& c = controller();
    // The list belongs to the shared controller, so it is emptied to make the counts below
    // independent of earlier tests.
    c.transferErrors() = Ui::TransferErrors();
    // The first two codes each add a row and 500 adds none, so three posts leave two errors.
    postFromThread(Sync::NotificationType::FILE_UPLOADED, 3002, "Docs/big.iso");
    postFromThread(Sync::NotificationType::FILE_DOWNLOADED, 4010, "Docs/bad.bin");
    postFromThread(Sync::NotificationType::FILE_UPLOADED, 500, "Docs/other.txt");  // 17..999: no change
    settle();
    ASSERT_EQ(c.transferErrors().count(), 2u);
    EXPECT_EQ(c.transferErrors().errorForPath(QStringLiteral("Docs/big.iso")).toStdString(),
              "File would exceed your account quota.");
    EXPECT_EQ(c.currentStatusItem()->text().toStdString(), "2 files did not sync...");
    EXPECT_EQ(c.currentIcon(), AppController::kIconError);
    // Code 16 for a path already in the list takes its row away, leaving one. The status text must
    // then change from "2 files" to "1 file".
    postFromThread(Sync::NotificationType::FILE_UPLOADED, 16, "Docs/big.iso");
    settle();
    EXPECT_EQ(c.transferErrors().count(), 1u);
    EXPECT_EQ(c.currentStatusItem()->text().toStdString(), "1 file did not sync...");
    EXPECT_TRUE(c.currentStatusItem()->isEnabled());
    postFromThread(Sync::NotificationType::FILE_DOWNLOADED, 16, "Docs/bad.bin");
    settle();
    EXPECT_EQ(c.currentStatusItem()->text().toStdString(), "All files are up to date.");

    // A lost connection shows at once.
    postFromThread(Sync::NotificationType::NETWORK_CONNECTION, 0, "");
    // settle() cannot be used here, because it posts a connected report of its own and would undo
    // the state being tested.
    UiTest::waitUntil([&c] { return !c.connected(); }, 20, [] { return std::string("still connected"); });
    EXPECT_EQ(c.currentStatusItem()->text().toStdString(), "No Connection to Lumora");
    EXPECT_EQ(c.currentIcon(), AppController::kIconDisconnected);
}

// The marker text identifies a folder by its content, so after several renames the test can tell
// which folder ended up under which name.
bool makeFolderWith(const QString& path, const QString& marker)
{
    if (!QDir().mkpath(path))
        return false;
    QFile f(path + QStringLiteral("/marker.txt"));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(marker.toUtf8());
    return true;
}

QString markerIn(const QString& path)
{
    // A missing folder or marker reads as an empty string, so a folder that is not where it should
    // be shows up as "" against the expected text.
    QFile f(path + QStringLiteral("/marker.txt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(Events, SyncFolderRenamedMovedTrashedOrOccupied)
{
    // Called for its effect alone: the wrapper has to be set up before the first notification is
    // posted.
    controller();
    Platform::Settings& settings = Platform::Settings::standard();
    const QString h = home();
    const QString trash = QString::fromUtf8(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Trash/files");
    ASSERT_TRUE(QDir().mkpath(trash));
    ASSERT_TRUE(QDir().mkpath(h + QStringLiteral("/Elsewhere")));
    auto rename = [](const QString& from, const QString& to) { return QDir().rename(from, to); };

    // Renamed in place: renamed back, and a notification says so.
    const QString a = h + QStringLiteral("/Lumora");
    ASSERT_TRUE(makeFolderWith(a, QStringLiteral("a")));
    // The setting holds the old place when the report arrives. The test does the rename itself and
    // then posts the new path, taking the engine's part.
    settings.setValue(QStringLiteral("folder"), a);
    ASSERT_TRUE(rename(a, h + QStringLiteral("/Lumora renamed")));
    postFromThread(Sync::NotificationType::ROOT_PATH_MODIFIED, 0, (h + QStringLiteral("/Lumora renamed")).toStdString());
    settle();
    EXPECT_EQ(markerIn(a).toStdString(), "a");
    EXPECT_FALSE(QFileInfo::exists(h + QStringLiteral("/Lumora renamed")));
    EXPECT_EQ(settings.stringValue(QStringLiteral("folder")), a);
    const QString renamedBack =
        QStringLiteral("Your sync folder was automatically renamed back to \"Lumora\". [x-lumora.application-events]");
    QStringList history;
    // The history is stored from inside the condition, so a timeout prints the notifications as
    // they were at the last poll.
    UiTest::waitUntil([&] { return (history = UiTest::dunstHistoryBodies()).contains(renamedBack); }, 20,
                      [&] { return history.join(QStringLiteral(" | ")).toStdString(); });

    // Moved to another folder: followed.
    const QString moved = h + QStringLiteral("/Elsewhere/Lumora");
    ASSERT_TRUE(rename(a, moved));
    postFromThread(Sync::NotificationType::ROOT_PATH_MODIFIED, 0, moved.toStdString());
    settle();
    EXPECT_EQ(settings.stringValue(QStringLiteral("folder")), moved);
    EXPECT_EQ(markerIn(moved).toStdString(), "a");
    const QString followed = QStringLiteral("Your sync folder was moved to \"%1\". [x-lumora.application-events]").arg(moved);
    UiTest::waitUntil([&] { return (history = UiTest::dunstHistoryBodies()).contains(followed); }, 20,
                      [&] { return history.join(QStringLiteral(" | ")).toStdString(); });

    // Into the Trash: not followed, left where it is.
    const QString trashed = trash + QStringLiteral("/Lumora");
    ASSERT_TRUE(rename(moved, trashed));
    postFromThread(Sync::NotificationType::ROOT_PATH_MODIFIED, 0, trashed.toStdString());
    settle();
    // The setting still names the place the folder was taken from, and the last check of this step
    // makes sure that nothing was created there again.
    EXPECT_EQ(settings.stringValue(QStringLiteral("folder")), moved);
    EXPECT_EQ(markerIn(trashed).toStdString(), "a");
    EXPECT_FALSE(QFileInfo::exists(moved));

    // Renamed in place while something new took the old name: both untouched.
    const QString b = h + QStringLiteral("/Work");
    ASSERT_TRUE(makeFolderWith(b, QStringLiteral("b")));
    // A new folder is set up because the previous step left the setting pointing to a place that
    // no longer exists.
    settings.setValue(QStringLiteral("folder"), b);
    ASSERT_TRUE(rename(b, h + QStringLiteral("/Work 2")));
    // The old name is taken before the report is posted, so renaming back would collide with the
    // newcomer. The two markers then show that neither folder was replaced or merged.
    ASSERT_TRUE(makeFolderWith(b, QStringLiteral("newcomer")));
    postFromThread(Sync::NotificationType::ROOT_PATH_MODIFIED, 0, (h + QStringLiteral("/Work 2")).toStdString());
    settle();
    EXPECT_EQ(markerIn(b).toStdString(), "newcomer");
    EXPECT_EQ(markerIn(h + QStringLiteral("/Work 2")).toStdString(), "b");
    EXPECT_EQ(settings.stringValue(QStringLiteral("folder")), b);

    // No new place: only the engine is stopped and made again.
    postFromThread(Sync::NotificationType::ROOT_PATH_MODIFIED, 0, "");
    settle();
    EXPECT_EQ(settings.stringValue(QStringLiteral("folder")), b);
}

// Runs the child case and returns its output and exit status.
std::pair<QString, int> runChild(const QString& name)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child is this same executable; the variable tells it which case to run in place of the
    // tests.
    env.insert(QStringLiteral("LMR_UI_CHILD_CASE"), name);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // This limit is twice the child's own 30 seconds, so a child that hangs with a working event
    // loop ends itself first and says TIMEOUT. The kill is for one that cannot even do that.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return {QString::fromUtf8(child.readAll()) + QStringLiteral(" [killed after 60 s]"), -1};
    }
    // A crash gives -1 whatever the exit code, so a result of 0 means that the child ended
    // normally.
    return {QString::fromUtf8(child.readAll()), child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1};
}

TEST(Events, IndexingFailureAndUnexpectedErrorQuit)
{
    struct Case {
        const char* name;
        const char* alert;
    } cases[] = {
        {"indexing-failure",
         "ALERT Indexing Failure. | Lumora Fennix encountered an unexpected server error during indexing. Please "
         "contact your Lumora administrator."},
        {"unexpected-error",
         "ALERT Initialization failure. | Lumora Fennix failed to initialize properly. An unexpected error occurred."},
    };
    // Three things must hold for each case: exit code 0, the exact alert text in the form
    // childCase() prints it, and a quit that came after the alert was answered.
    for (const Case& c : cases) {
        auto result = runChild(QString::fromLatin1(c.name));
        EXPECT_EQ(result.second, 0) << result.first.toStdString();
        EXPECT_TRUE(result.first.contains(QString::fromLatin1(c.alert))) << result.first.toStdString();
        EXPECT_TRUE(result.first.contains(QStringLiteral("QUIT after the alert"))) << result.first.toStdString();
    }
}

// The child: one fatal notification from an engine-like thread; the alert is
// answered as a user would (its only button), and the application must quit.
int childCase(const QString& name)
{
    AppController& c = controller();
    (void)c;
    bool alerted = false;
    QTimer clicker;
    // A modal message box runs its own event loop, in which this timer keeps firing, so the box
    // can be answered while the code that opened it is still waiting.
    QObject::connect(&clicker, &QTimer::timeout, [&alerted] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || alerted)
            return;
        // Set before the click, so that later ticks leave any further box alone. Such a box would
        // then stay open until the 30 second limit and fail the case.
        alerted = true;
        std::printf("ALERT %s | %s\n", box->text().toUtf8().constData(), box->informativeText().toUtf8().constData());
        std::fflush(stdout);
        box->buttons().first()->click();
    });
    clicker.start(50);
    QTimer::singleShot(30000, [] {
        std::printf("TIMEOUT\n");
        std::fflush(stdout);
        // This exits at once without running destructors or flushing streams, hence the explicit
        // flush before it. The parent sees exit code 3 and fails the case.
        std::_Exit(3);
    });
    // A zero timer fires only once the event loop is running. Posting before exec() could let the
    // quit request come before there is a loop to end.
    QTimer::singleShot(0, [name] {
        if (name == QLatin1String("indexing-failure"))
            postFromThread(ACCOUNT_ERROR_PERM, 12, "");
        else
            postFromThread(Sync::NotificationType::UNEXPECTED_ERROR, 0, "");
    });
    QApplication::exec();
    // If the application quits without showing a box, the line reads "QUIT without an alert" and
    // the parent's search for the other wording fails.
    std::printf("QUIT %s\n", alerted ? "after the alert" : "without an alert");
    std::fflush(stdout);
    c.daemon()->shutdown();
    return 0;
}

}  // namespace

// The second argument gives the test program the function to run when it is started as a child.
LMR_UI_TEST_MAIN(QApplication, &childCase)
