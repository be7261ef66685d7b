#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session
// bus. Each notification's name ("File Updates", "Application Events",
// "Transfer Errors") travels as the category hint ("x-lumora.file-updates",
// ...); a sticky one never expires. Without a bus or a notification daemon
// the notification is only logged. Posting never waits for the daemon.
#include <QObject>
#include <QString>

namespace Platform {

class Notifier : public QObject {
    Q_OBJECT
public:
    explicit Notifier(QObject* parent = nullptr);

    /// "x-lumora." and the name lower-cased with blanks as "-".
    static QString categoryFor(const QString& name);

    /// Posts one notification: summary "Lumora Fennix", the title (when
    /// not empty) as the body's first line, then the body.
    void post(const QString& name, const QString& title, const QString& body, bool sticky);

signals:
    /// The daemon's answer: the id it gave the notification.
    void posted(uint id);
    void failed(const QString& error);
};

}  // namespace Platform
