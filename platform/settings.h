#pragma once
// The application's user defaults: one INI file in "$XDG_CONFIG_HOME/Lumora
// Fennix/", read through a volatile layer of launch arguments ("-<key>
// <value>" pairs, never written back) and a table of defaults.
//
// A read looks at the launch arguments first, then the file, then the
// default. Library threads read settings too, so every access takes the
// object's lock; `changed(key)` is emitted on the writer's thread after the
// lock is released.
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Platform {

class Settings : public QObject {
    Q_OBJECT
public:
    /// Settings kept in `file` (made when the first value is written).
    explicit Settings(const QString& file, QObject* parent = nullptr);
    ~Settings() override;

    /// The application's settings: "settings.conf" in configFolder(). Made
    /// on first use; lives to the end of the process.
    static Settings& standard();
    /// "$XDG_CONFIG_HOME/Lumora Fennix" (or "~/.config/Lumora Fennix").
    static QString configFolder();

    /// Takes "-<key> <value>" pairs from a program's arguments (argv[0]
    /// skipped) as the volatile layer; replaces any earlier layer.
    void setLaunchArguments(const QStringList& arguments);
    /// The launch argument of `key`, or an invalid value.
    QVariant launchValue(const QString& key) const;

    /// The value: launch argument, then file, then the default table; an
    /// invalid value when none of them has one.
    QVariant value(const QString& key) const;
    /// Whether the launch arguments or the file hold the key (defaults do
    /// not count).
    bool contains(const QString& key) const;
    /// A missing key reads as false; texts "1", "true" and "yes" (any case)
    /// read as true, every other text as false.
    bool boolValue(const QString& key) const;
    QString stringValue(const QString& key) const;
    /// A missing or unparsable key reads as `fallback`.
    long long intValue(const QString& key, long long fallback = 0) const;
    QStringList stringListValue(const QString& key) const;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    /// Writes what is pending to the file.
    void sync();

    /// The dictionary `configVars` (engine setting name -> text value), in
    /// the file's order of keys.
    std::vector<std::pair<QString, QString> > configVars() const;
    void setConfigVar(const QString& name, const QString& value);

    /// The default of a key from the application's table, or an invalid value.
    static QVariant defaultValue(const QString& key);
    /// A value's text read as a truth value (the rule of boolValue).
    static bool toBool(const QVariant& value);

    QString fileName() const;

signals:
    void changed(const QString& key);

private:
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_file;
    std::map<QString, QString> m_launch;
};

}  // namespace Platform
