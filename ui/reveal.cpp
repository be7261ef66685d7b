/*
 * Tries a session-bus call first and falls back to opening the parent folder when the file is
 * gone, the bus is not connected or the reply is an error. The first two are known before the
 * call; the error arrives after revealInFileManager has returned, so that fallback needs a running
 * event loop.
 */
#include "ui/reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include "platform/system.h"

namespace Ui {

void openParentFolder(const QString& path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void revealInFileManager(const QString& path)
{
    if (path.isEmpty())
        return;
    // A file that has gone cannot be selected; its folder is the best guess.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        openParentFolder(path);
        return;
    }
    // A link whose target is gone gets here too: exists() follows it and says no, but the link
    // itself can still be selected.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openParentFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Asynchronous: the file manager may take its time, and the window that
    // asked must stay responsive.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000));
    // The path is captured by value because the caller's string may be gone by then. No reply
    // within 10000 ms also ends here, as an error.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<> reply = *w;
        if (reply.isError()) {
            Platform::systemLog("%s: the file manager could not show the item (%s); opening its folder.",
                                "Ui::revealInFileManager", reply.error().message().toUtf8().constData());
            openParentFolder(path);
        }
        w->deleteLater();
    });
}

}  // namespace Ui
