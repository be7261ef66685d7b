// LumoraFennix: the desktop application. Starts the poll-loop thread, then
// the application's main loop.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>

#include "platform/build_info.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/app_delegate.h"
#include "ui/auth_controller.h"
#include "ui/main_queue.h"
#include "ui/poll_thread.h"

namespace {

// SIGTERM and SIGINT end the application as its Quit item does (the engine
// stops cleanly): the handler only writes a byte that the main loop reads.
int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    ssize_t ignored = ::write(g_quitPipe[1], &byte, 1);
    (void)ignored;
}

void installQuitSignals(QObject* owner)
{
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char buffer[16];
        while (::read(g_quitPipe[0], buffer, sizeof buffer) > 0) {
        }
        Ui::AppController::terminate();
    });
    struct sigaction action = {};
    action.sa_handler = &onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    Ui::startPollLoopThread();
    std::signal(SIGPIPE, SIG_IGN);

    // The sign-in page's redirect scheme, known to the web engine before
    // the application object exists.
    Ui::LumoraAuthController::registerRedirectScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral(LMR_APPLICATION_NAME));
    QApplication::setApplicationVersion(QStringLiteral(LMR_SHORT_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral(LMR_BUNDLE_ID));
    // A menu-bar application: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    Platform::Settings::standard().setLaunchArguments(QApplication::arguments());
    installQuitSignals(&app);
    Ui::MainQueue::instance();

    Ui::AppController& controller = Ui::AppController::theController();
    if (!controller.awakeFromNib())
        return 0;
    controller.enableSignIn();
    controller.enableUnlinkHandling();
    Ui::AppDelegate delegate(controller);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        delegate.applicationWillTerminate();
    });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
