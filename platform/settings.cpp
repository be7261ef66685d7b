/*
 * Reads and writes application settings through three layers: launch arguments, an INI file and a
 * fixed table. The typed readers all go through value(), which settles the layer first, and then
 * convert what it returns. Writes touch the file alone, so a launch argument keeps hiding a newly
 * stored value until the layer is replaced. One non-recursive mutex guards both the launch map and
 * the QSettings object, so no method may call another locking method while holding it.
 */
#include "platform/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "platform/build_info.h"

namespace Platform {

namespace {

// Engine settings live in their own group so that their dotted names never
// meet the application's keys.
const char kConfigVarsGroup[] = "configVars";

QString environmentFolder(const char* variable, const char* fallbackBelowHome)
{
    // A relative path is ignored like an empty one: XDG_CONFIG_HOME="conf" still gives
    // "~/.config".
    QByteArray value = qgetenv(variable);
    if (!value.isEmpty() && value.startsWith('/'))
        return QString::fromUtf8(value);
    return QDir::homePath() + QLatin1String(fallbackBelowHome);
}

}  // namespace

Settings::Settings(const QString& file, QObject* parent)
    : QObject(parent), m_file(new QSettings(file, QSettings::IniFormat))
{
}

Settings::~Settings() = default;

Settings& Settings::standard()
{
    // Never destroyed: library threads may read settings while the process ends.
    static Settings* settings = new Settings(configFolder() + QLatin1String("/settings.conf"));
    return *settings;
}

QString Settings::configFolder()
{
    return environmentFolder("XDG_CONFIG_HOME", "/.config") + QLatin1String("/" LMR_APPLICATION_NAME);
}

void Settings::setLaunchArguments(const QStringList& arguments)
{
    // Built without the lock and swapped in whole, so a reader on another thread sees the old
    // layer or the new one, never a mixture.
    std::map<QString, QString> launch;
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        const QString& name = arguments[i];
        // The next argument is taken as the value whatever it looks like: "-a -b 1" stores "-b"
        // under "a" and then skips "1". A lone "-", a "--" option and a last name without a value
        // are left out.
        if (name.size() < 2 || !name.startsWith(QLatin1Char('-')) || name.startsWith(QLatin1String("--")))
            continue;
        launch[name.mid(1)] = arguments[i + 1];
        ++i;
    }
    QMutexLocker lock(&m_mutex);
    m_launch.swap(launch);
}

QVariant Settings::launchValue(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    auto found = m_launch.find(key);
    return found == m_launch.end() ? QVariant() : QVariant(found->second);
}

QVariant Settings::value(const QString& key) const
{
    {
        QMutexLocker lock(&m_mutex);
        auto found = m_launch.find(key);
        if (found != m_launch.end())
            return found->second;
        QVariant stored = m_file->value(key);
        if (stored.isValid())
            return stored;
    }
    return defaultValue(key);
}

bool Settings::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_launch.count(key) || m_file->contains(key);
}

bool Settings::toBool(const QVariant& value)
{
    if (!value.isValid())
        return false;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Integers and texts follow different rules: the integer 2 is true, but the text "2" is false.
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
        return value.toLongLong() != 0;
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes");
}

bool Settings::boolValue(const QString& key) const
{
    return toBool(value(key));
}

QString Settings::stringValue(const QString& key) const
{
    return value(key).toString();
}

long long Settings::intValue(const QString& key, long long fallback) const
{
    QVariant v = value(key);
    if (!v.isValid())
        return fallback;
    // The default table comes before `fallback`: a missing "lumora.timeout" gives 240 whatever the
    // caller passed. The whole text must be a number, so "120s" gives `fallback`.
    bool ok = false;
    long long n = v.toString().trimmed().toLongLong(&ok);
    return ok ? n : fallback;
}

QStringList Settings::stringListValue(const QString& key) const
{
    QVariant v = value(key);
    if (!v.isValid())
        return QStringList();
    // A plain text, such as a launch argument, becomes a list of one entry.
    return v.toStringList();
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    {
        QMutexLocker lock(&m_mutex);
        QDir().mkpath(QFileInfo(m_file->fileName()).absolutePath());
        m_file->setValue(key, value);
        m_file->sync();
    }
    // Emitted outside the lock, because a directly connected slot that reads a setting would
    // otherwise deadlock on the same mutex.
    emit changed(key);
}

void Settings::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        // Only the file counts here; a key known just from the launch arguments is left alone and
        // no signal is sent.
        if (!m_file->contains(key))
            return;
        m_file->remove(key);
        m_file->sync();
    }
    emit changed(key);
}

void Settings::sync()
{
    QMutexLocker lock(&m_mutex);
    m_file->sync();
}

std::vector<std::pair<QString, QString> > Settings::configVars() const
{
    std::vector<std::pair<QString, QString> > vars;
    QMutexLocker lock(&m_mutex);
    // The open group prefixes every key used on the shared QSettings object, so the lock must be
    // held until endGroup(); a read in between would look under "configVars/".
    m_file->beginGroup(QLatin1String(kConfigVarsGroup));
    const QStringList keys = m_file->childKeys();
    for (const QString& key : keys)
        vars.emplace_back(key, m_file->value(key).toString());
    m_file->endGroup();
    return vars;
}

void Settings::setConfigVar(const QString& name, const QString& value)
{
    // Listeners get the full key, "configVars/<name>", in changed().
    setValue(QLatin1String(kConfigVarsGroup) + QLatin1Char('/') + name, value);
}

QVariant Settings::defaultValue(const QString& key)
{
    // The keys with a default; every other key reads as missing (empty or false).
    static const std::map<QString, QVariant> defaults = {
        {QStringLiteral("lumora.connectionTimeout"), 120},
        {QStringLiteral("lumora.timeout"), 240},
        {QStringLiteral("zeltUpdateCheckInterval"), 7200},
    };
    auto found = defaults.find(key);
    return found == defaults.end() ? QVariant() : found->second;
}

QString Settings::fileName() const
{
    QMutexLocker lock(&m_mutex);
    return m_file->fileName();
}

}  // namespace Platform
