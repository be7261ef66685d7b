/*
 * Sends each notification as an asynchronous D-Bus call and reports the outcome by signal. post()
 * either fails at once for want of a bus, or leaves a watcher behind that later emits posted() or
 * failed(), so the daemon's answer arrives only while an event loop runs. Both failure paths log
 * the text, so it is not lost with the popup.
 */
#include "platform/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "platform/build_info.h"
#include "platform/log.h"

namespace Platform {

Notifier::Notifier(QObject* parent) : QObject(parent) {}

QString Notifier::categoryFor(const QString& name)
{
    // Each inner space becomes its own dash: " File Updates " gives "x-lumora.file-updates", while
    // two spaces between the words give two dashes.
    QString category = name.trimmed().toLower();
    category.replace(QLatin1Char(' '), QLatin1Char('-'));
    return QStringLiteral("x-lumora.") + category;
}

void Notifier::post(const QString& name, const QString& title, const QString& body, bool sticky)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        UiLog(3) << "Notifier - no session bus; notification '" << name.toStdString() << "': "
                 << body.toStdString();
        emit failed(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), categoryFor(name));
    QString text = title.isEmpty() ? body : title + QLatin1Char('\n') + body;
    // The casts fix the D-Bus types that Notify expects. The first 0 replaces no earlier
    // notification; in the last place 0 means no expiry and -1 leaves the time to the daemon.
    call << QStringLiteral(LMR_APPLICATION_NAME) << uint(0) << QString() << QStringLiteral(LMR_APPLICATION_NAME)
         << text << QStringList() << hints << int(sticky ? 0 : -1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    const std::string logged = name.toStdString() + "': " + body.toStdString();
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, logged] {
        QDBusPendingReply<uint> reply = *watcher;
        // Deferred, because the watcher is still emitting finished at this point.
        watcher->deleteLater();
        if (reply.isError()) {
            UiLog(3) << "Notifier - no notification daemon (" << reply.error().message().toStdString()
                     << "); notification '" << logged;
            emit failed(reply.error().message());
            return;
        }
        emit posted(reply.value());
    });
}

}  // namespace Platform
