#pragma once
// The self-updater's decisions, apart from its timer, dialog and downloads:
// the running build against a bulletin, the ignored build and forcing, the
// check period, which timer ticks check, what "Ignore Update" forgets, and
// the interface log level of a library log line.
#include <QString>

#include <cstdint>

#include "zevorid/zevorid.h"

namespace Platform {
class Settings;
}

namespace Ui {
namespace Zelt {

/// Update status values, as the controller draws them.
enum UpdateStatus {
    kStatusNoUpdate = 0,
    kStatusAvailable = 1,
    kStatusDownloading = 2,
    kStatusVerifying = 3,
    kStatusInstalling = 4,  // never set by the updater; still drawn
    kStatusIgnored = 5,
};

/// Updater states: the timer armed, or stopped (also at creation).
enum UpdaterState {
    kStateRunning = 0,
    kStateStopped = 2,
};

/// The period of the check timer when the setting gives none.
constexpr int kDefaultCheckIntervalSeconds = 7200;

/// A build: its version and build number.
struct Build {
    ZeltVersion version{0, 0, 0};
    uint64_t build = 0;
};

/// "1.8.1.1751014": the last field is the build, the ones before it major,
/// minor and patch; missing fields read as 0 ("1.8.1751014" is 1.8.0 build
/// 1751014). Text that is not 1 to 4 decimal fields reads as 0.0.0 build 0.
Build stringToBuild(const QString& versionAndBuild);

/// The running build's text: the short version, a point, the build number.
QString versionAndBuild(const QString& shortVersion, const QString& buildNumber);

/// What the check makes of the offered bulletin.
struct Offer {
    bool forced = false;          // every bulletin counts as newer
    bool hasIgnoredBuild = false;  // the user ignored a build ...
    uint64_t ignoredBuild = 0;     // ... this one
};

/// The updater's settings for a check: `zeltForceUpdate` and
/// `zeltIgnoreUpdateNumber` (absent, unreadable or negative: nothing ignored).
Offer offerSettings(const Platform::Settings& settings);

/// Whether `bulletin` is offered to a run of `running`: forced, or a newer
/// version, or the same version with a higher build number; a newer one
/// whose build is the ignored one does not count unless forced.
bool isNewer(const Build& bulletin, const Build& running, const Offer& offer);

/// The check timer's period in milliseconds: `zeltUpdateCheckInterval`
/// seconds; absent, unreadable, zero or negative gives 7200 s. A period too
/// long for a timer is cut to the longest one (about 24 days).
int checkIntervalMilliseconds(const Platform::Settings& settings);

/// Whether a timer tick checks: only while running, and never while a
/// download is running, verifying or installing.
bool tickChecks(int state, int status);

/// "%lu.%lu.%lu-%lu": major, minor, patch and build, the key of a package
/// that waits for the next start.
QString downloadedVersionText(const Build& build);

/// "Ignore Update" for `ignored`: stores its build in
/// `zeltIgnoreUpdateNumber`, and removes `zeltDownloadedUpdateVersion` and
/// `zeltDownloadedUpdatePath` only when they name this same version and
/// build. Returns whether the waiting package's keys were removed.
bool ignoreUpdate(Platform::Settings& settings, const Build& ignored);

/// The interface log level of a library log line: 0 -> 5 (debug), 1 -> 3
/// (info), 2 -> 2 (warning), 3 -> 1 (error); any other level logs at 5.
int interfaceLogLevel(int libraryLevel);

}  // namespace Zelt
}  // namespace Ui
