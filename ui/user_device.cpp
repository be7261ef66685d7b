/*
 * Collects the device's identity from the settings, the host name and the system's version file,
 * and turns it into one percent-encoded JSON text. getSerializedUserDevice drives the rest: it
 * asks for the identifier, name and system values, copies them into a C structure, serialises that
 * and frees it. The test overrides are shared state guarded by g_testMutex, which is released
 * before the version file is opened.
 */
#include "ui/user_device.h"

#include <QFile>
#include <QMutex>
#include <QTextStream>
#include <QUrl>
#include <QUuid>

#include "api/lumora_api.h"
#include "daemon/fs/platform_utils.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace Ui {

namespace {

QMutex g_testMutex;
QString g_versionFile;
QString g_computerName;
bool g_computerNameSet = false;

}  // namespace

void UserDevice::setVersionFileForTesting(const QString& path)
{
    QMutexLocker lock(&g_testMutex);
    g_versionFile = path;
}

void UserDevice::setComputerNameForTesting(const QString& name)
{
    QMutexLocker lock(&g_testMutex);
    g_computerName = name;
    // A null name switches the override off. An empty but non-null one keeps it on, which leads
    // getDeviceName to its "localhost" answer.
    g_computerNameSet = !name.isNull();
}

QString UserDevice::getSystemVersionValueForKey(const QString& key)
{
    QString file;
    {
        QMutexLocker lock(&g_testMutex);
        file = g_versionFile.isEmpty() ? QStringLiteral("/etc/os-release") : g_versionFile;
    }
    QString wanted;
    if (key == QLatin1String("ProductName"))
        wanted = QStringLiteral("NAME");
    else if (key == QLatin1String("ProductVersion"))
        wanted = QStringLiteral("VERSION_ID");
    else
        wanted = key;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream lines(&in);
    while (!lines.atEnd()) {
        const QString line = lines.readLine().trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips lines that have no key before '='. The whole key is compared, so VERSION does not
        // match VERSION_ID, and the first match ends the search.
        if (eq <= 0 || line.left(eq) != wanted)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        // Strips one matching pair of quotes, so "22.04" in quotes becomes 22.04. The length check
        // keeps a lone quote, which both starts and ends the value, from being taken for a pair.
        if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
            value.endsWith(value[0]))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QString();
}

QString UserDevice::getProductVersion()
{
    return getSystemVersionValueForKey(QStringLiteral("ProductVersion"));
}

QString UserDevice::getOSName()
{
    return getSystemVersionValueForKey(QStringLiteral("ProductName"));
}

QString UserDevice::getDeviceId()
{
    // Two sign-in threads may ask at once: one identifier only.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    Platform::Settings& settings = Platform::Settings::standard();
    QString id = settings.stringValue(QStringLiteral("tarvik.deviceId"));
    // The new identifier is stored and synced while the lock is held, so a second thread reads it
    // instead of making another.
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        settings.setValue(QStringLiteral("tarvik.deviceId"), id);
        settings.sync();
    }
    return id;
}

QString UserDevice::getDeviceName()
{
    QString name;
    {
        QMutexLocker lock(&g_testMutex);
        if (g_computerNameSet)
            name = g_computerName;
        else
            name = QString::fromStdString(Sync::GetComputerName());
    }
    if (name.isEmpty()) {
        // The registration page needs a name; the loopback name stands in.
        UiLog(1) << "+[UserDevice getDeviceName] - Empty hostname from [[NSHost currentHost] localizedName].";
        return QStringLiteral("localhost");
    }
    return name;
}

QString UserDevice::getSerializedUserDevice()
{
    LMRUserDevice device;
    LMRUserDevice_init(&device);
    const QByteArray id = getDeviceId().toUtf8(), name = getDeviceName().toUtf8();
    const QString os = getOSName(), version = getProductVersion();
    device.deviceId = LMRCopyString(id.constData());
    device.machineName = LMRCopyString(name.constData());
    // A missing value leaves its key out.
    device.osName = os.isEmpty() ? nullptr : LMRCopyString(os.toUtf8().constData());
    device.osVersion = version.isEmpty() ? nullptr : LMRCopyString(version.toUtf8().constData());
    device.osFamily = LMRCopyString("desktop");
    char* json = LMRSerializeDevice(&device);
    LMRUserDevice_clear(&device);
    // The text is copied before LMRFree releases json. A failed serialisation gives an empty
    // result.
    const QString text = json ? QString::fromUtf8(json) : QString();
    LMRFree(json);
    return encodeForURL(text);
}

QString UserDevice::encodeForURL(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace Ui
