// Shared by the interface tests: the program's main (an application object
// first; a fresh home when the test runs on its own), waits with deadlines
// that process events and say what they saw, the notification daemon's
// history, and where screenshots go.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <string>

namespace UiTest {

/// Processes events until `done` is true or `seconds` pass; on time-out the
/// test fails with `seen()`.
inline bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<std::string()>& seen)
{
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!done()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out after " << seconds << " s; saw: " << seen();
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

/// Processes events for a while (to let queued hops run).
inline void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

/// The bodies of the notifications dunst has shown (closes the open ones
/// first, since the history holds closed ones).
inline QStringList dunstHistoryBodies()
{
    QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    QThread::msleep(100);
    QProcess history;
    history.start(QStringLiteral("dunstctl"), {QStringLiteral("history")});
    history.waitForFinished(5000);
    QStringList bodies;
    const QJsonObject root = QJsonDocument::fromJson(history.readAllStandardOutput()).object();
    for (const QJsonValue& group : root.value(QStringLiteral("data")).toArray())
        for (const QJsonValue& n : group.toArray())
            bodies << n.toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("data")).toString()
                   + QStringLiteral(" [") +
                          n.toObject().value(QStringLiteral("category")).toObject().value(QStringLiteral("data")).toString() +
                          QStringLiteral("]");
    return bodies;
}

/// Where tests save screenshots (the build folder's "ui-screenshots").
inline QString screenshotDir()
{
    QString dir = qEnvironmentVariable("LMR_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/lmr-ui-screenshots");
    QDir().mkpath(dir);
    return dir;
}

/// A fresh home and XDG folders, unless the session script made them.
inline void freshHomeUnlessGiven()
{
    if (!qEnvironmentVariableIsEmpty("LMR_UI_TEST_HOME"))
        return;
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/lmr-ui-home.XXXXXX"));
    const QByteArray h = home.path().toUtf8();
    qputenv("HOME", h);
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    qputenv("XDG_STATE_HOME", h + "/.local/state");
    qputenv("XDG_RUNTIME_DIR", h + "/run");
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    qputenv("LMR_UI_TEST_HOME", h);
}

/// An optional child-process entry: when the environment names a case, the
/// program runs it instead of the tests and returns its status.
typedef int (*ChildEntry)(const QString& name);

template <typename App>
int runTests(int argc, char** argv, ChildEntry child)
{
    freshHomeUnlessGiven();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    App app(argc, argv);
    const QString childCase = qEnvironmentVariable("LMR_UI_CHILD_CASE");
    if (child && !childCase.isEmpty())
        return child(childCase);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace UiTest

#define LMR_UI_TEST_MAIN(AppType, childEntry) \
    int main(int argc, char** argv) { return UiTest::runTests<AppType>(argc, argv, childEntry); }
