// LumoraFennix: the desktop application. Starts the poll-loop thread, then
// the application's main loop.
#include <QApplication>
#include <QTimer>

#include <csignal>

#include "platform/build_info.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/app_delegate.h"
#include "ui/poll_thread.h"

int main(int argc, char** argv)
{
    Ui::startPollLoopThread();
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral(LMR_APPLICATION_NAME));
    QApplication::setApplicationVersion(QStringLiteral(LMR_SHORT_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral(LMR_BUNDLE_ID));
    // A menu-bar application: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    Platform::Settings::standard().setLaunchArguments(QApplication::arguments());

    Ui::AppController& controller = Ui::AppController::theController();
    if (!controller.awakeFromNib())
        return 0;
    Ui::AppDelegate delegate(controller);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        delegate.applicationWillTerminate();
    });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
