/*
 * Decides whether an offered build counts as an update, how often to look for one, and what
 * ignoring one leaves behind. offerSettings gathers the user's stored choices and isNewer weighs
 * them against two builds. Nothing is kept here between calls: lasting state is in the
 * Platform::Settings passed in, and ignoreUpdate is the one function that writes to it.
 */
#include "zelt_rules.h"

#include <QVariant>

#include <climits>
#include <cmath>

#include "platform/settings.h"

namespace Ui {
namespace Zelt {

namespace {
const QString kForceUpdate = QStringLiteral("zeltForceUpdate");
const QString kIgnoreUpdateNumber = QStringLiteral("zeltIgnoreUpdateNumber");
const QString kCheckInterval = QStringLiteral("zeltUpdateCheckInterval");
// The updater's source repeats these two key names in constants of its own, so both places must
// change together.
const QString kDownloadedVersion = QStringLiteral("zeltDownloadedUpdateVersion");
const QString kDownloadedPath = QStringLiteral("zeltDownloadedUpdatePath");
}  // namespace

Build stringToBuild(const QString& text)
{
    Build result;
    const QByteArray utf8 = text.toUtf8();
    result.version = Zelt_StringToVersion(utf8.constData(), &result.build);
    return result;
}

QString versionAndBuild(const QString& shortVersion, const QString& buildNumber)
{
    return shortVersion + QLatin1Char('.') + buildNumber;
}

Offer offerSettings(const Platform::Settings& settings)
{
    Offer offer;
    offer.forced = settings.boolValue(kForceUpdate);
    const QVariant ignored = settings.value(kIgnoreUpdateNumber);
    if (ignored.isValid()) {
        bool ok = false;
        const qulonglong build = ignored.toString().trimmed().toULongLong(&ok);
        // The sign is tested on the text too, so "-5" ignores nothing however the unsigned parse
        // treats it.
        if (ok && !ignored.toString().trimmed().startsWith(QLatin1Char('-'))) {
            offer.hasIgnoredBuild = true;
            offer.ignoredBuild = build;
        }
    }
    return offer;
}

bool isNewer(const Build& bulletin, const Build& running, const Offer& offer)
{
    if (offer.forced)
        return true;
    // The build number only breaks a tie: 1.8.1 build 20 beats 1.8.1 build 19, but 1.8.0 build 99
    // does not beat 1.8.1 build 1.
    const int order = Zelt_CompareVersion(&bulletin.version, &running.version, 255);
    const bool newer = order > 0 || (order == 0 && running.build < bulletin.build);
    if (!newer)
        return false;
    return !(offer.hasIgnoredBuild && bulletin.build == offer.ignoredBuild);
}

int checkIntervalMilliseconds(const Platform::Settings& settings)
{
    const QVariant value = settings.value(kCheckInterval);
    double seconds = 0;
    if (value.isValid()) {
        bool ok = false;
        seconds = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            seconds = 0;
    }
    if (!(seconds > 0))  // also NaN
        seconds = kDefaultCheckIntervalSeconds;
    // Rounding up keeps a tiny setting from becoming a 0 ms timer: 0.0001 s gives 1 ms. 2147484 s
    // would exceed INT_MAX and is cut.
    const double ms = std::ceil(seconds * 1000.0);
    if (!(ms < static_cast<double>(INT_MAX)))
        return INT_MAX;
    return static_cast<int>(ms);
}

bool tickChecks(int state, int status)
{
    return state == kStateRunning && status != kStatusDownloading && status != kStatusVerifying &&
           status != kStatusInstalling;
}

QString downloadedVersionText(const Build& build)
{
    // Version 1.8.1 with build 1751014 gives "1.8.1-1751014".
    return QStringLiteral("%1.%2.%3-%4")
        .arg(static_cast<qulonglong>(build.version.major))
        .arg(static_cast<qulonglong>(build.version.minor))
        .arg(static_cast<qulonglong>(build.version.patch))
        .arg(static_cast<qulonglong>(build.build));
}

bool ignoreUpdate(Platform::Settings& settings, const Build& ignored)
{
    settings.setValue(kIgnoreUpdateNumber, QString::number(static_cast<qulonglong>(ignored.build)));
    if (settings.stringValue(kDownloadedVersion) != downloadedVersionText(ignored))
        return false;
    settings.remove(kDownloadedVersion);
    settings.remove(kDownloadedPath);
    return true;
}

int interfaceLogLevel(int libraryLevel)
{
    switch (libraryLevel) {
    case 1:
        return 3;
    case 2:
        return 2;
    case 3:
        return 1;
    default:
        return 5;
    }
}

}  // namespace Zelt
}  // namespace Ui
