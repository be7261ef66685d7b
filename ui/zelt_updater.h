#pragma once
// The self-updater. On a timer, and when the user asks, it asks the update
// repository (through the update-bulletin library, served from the base
// library's poll loop) whether a newer build exists, offers it or downloads
// it in the background, and installs a downloaded package: a checked copy is
// unpacked into a fresh private folder in the Downloads folder, its
// bundle.ini must name this application and the offered build, and the new
// program is started with the launch argument that makes it replace the
// running bundle (upgradeBundle) and start again.
//
// The library calls back on the poll-loop thread; every alert and dialog
// runs on the main thread through the host.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ui/zelt_rules.h"
#include "zevorid/zevorid.h"

class QTimer;

namespace Platform {
class Settings;
}

namespace Ui {

/// What the updater needs of the application (main thread unless said).
class ZeltUpdaterHost {
public:
    virtual ~ZeltUpdaterHost() = default;
    /// The status or progress changed.
    virtual void updaterStatusChanged(int status, int progress) = 0;
    /// A modal alert (`informative` may be empty).
    virtual void showUpdaterAlert(const QString& message, const QString& informative) = 0;
    /// The dialog that offers a build: 0 "Install Now", 1 "Install Later",
    /// 2 "Ignore Update".
    virtual int confirmUpgrade(const QString& message, const QString& informative) = 0;
    /// The desktop notification that an update is available.
    virtual void postUpdateNotification(const QString& text) = 0;
    /// The update repository's address, or an empty text when none is known.
    virtual QString repositoryUri() const = 0;
    /// The server certificate accepted at sign-in (PEM), or an empty text.
    virtual QString acceptedCertificate() const = 0;
    /// Quits the application (the way every part of it quits).
    virtual void quitApplication() = 0;
};

class ZeltUpdater : public QObject {
    Q_OBJECT
public:
    /// The product id and channel of the update index.
    static const char kProductId[];
    static const char kChannel[];

    /// An updater for the bundle at `bundlePath` (the one running, which an
    /// installed update replaces), whose bundle.ini says `versionAndBuild`
    /// ("<short version>.<build>"). The library's public key is read from
    /// `resourceFolder`; downloads go below `cacheFolder`.
    ZeltUpdater(ZeltUpdaterHost& host, Platform::Settings& settings, const QString& bundlePath,
                const QString& versionAndBuild, const QString& resourceFolder, const QString& cacheFolder,
                QObject* parent = nullptr);
    /// Waits for the library callbacks running at that moment; later ones
    /// find no updater.
    ~ZeltUpdater() override;

    int updateStatus() const { return m_updateStatus.load(); }
    int updateProgress() const { return m_updateProgress.load(); }
    int state() const { return m_state.load(); }
    QString versionAndBuild() const { return m_versionAndBuild; }
    QString bundlePath() const { return m_bundlePath; }
    bool notificationPosted() const { return m_notificationPosted.load(); }
    /// Checks started so far (clients made for checks).
    int checksStarted() const { return m_checksStarted.load(); }
    /// Library callbacks still to come (checks and downloads in flight).
    int pendingCallbacks() const;

    /// Arms the timer and checks at once (only when stopped).
    void start();
    /// Disarms the timer (only when running).
    void stop();
    void startTimer();
    void stopTimer();
    /// A tick: checks (action 1) unless stopped or a download is running.
    void fireTimer();
    /// Checks the repository `repository`; action 1 is automatic, 2 asked
    /// for by the user (it alone reports results and failures).
    void checkForUpdate(const QString& repository, int action);
    /// Sets the status and resets the progress (any thread).
    void setUpdateStatus(int status);
    void setUpdateProgress(int percent);
    /// Installs a package an automatic download left for this start (main thread).
    void updateDuringRestart();
    /// Installs the package at `packagePath` for the build `versionText`
    /// ("major.minor.patch-build"); `client` checks it (null: one is made).
    /// Starts the new program and quits; false when it could not.
    bool unzipAndInstallUpgradeVersion(const QString& versionText, const QString& packagePath,
                                       ZeltClient* client = nullptr);

    /// The updater's log function for the library.
    static void zeltLogCallback(int level, void* data, const char* format, va_list args);

    /// The new bundle of an install, its checks passed: "<folder>/<top>/Lumora Fennix".
    struct Unpacked {
        QString folder;  // the private folder made for the install
        QString bundle;
    };
    /// The install's checks of a package copy, then its unpacking into
    /// `folder` (empty and private). Empty bundle and `why` on refusal.
    static Unpacked unpackChecked(const QString& copy, const QString& folder, const QString& versionText,
                                  QString* why);
    /// The names of a zip's entries with their kinds (0 file, 1 folder,
    /// 2 link, 3 anything else), read from its central directory. False
    /// for a file that is not a plain zip of at most 65534 entries.
    struct ZipEntry {
        QString name;
        int kind = 0;
    };
    static bool listZip(const QString& path, std::vector<ZipEntry>* entries, QString* why);
    /// Whether the entries all lie below one top folder named `top`: no
    /// absolute names, no "." or ".." or empty segments, no backslashes, no
    /// entry below a link, only files, folders and links.
    static bool entriesSafe(const std::vector<ZipEntry>& entries, const QString& top, QString* why);
    /// Whether every link below `root` stays inside it (relative, never
    /// climbing out).
    static bool linksStayInside(const QString& root, QString* why);

    // The swap, in a new instance at start-up.
    /// The launch argument (and setting) that names the bundle to replace.
    static const char kCopyBundleKey[];
    /// Whether this start is an upgrade's: the launch argument is given.
    static bool upgradeInProgress(const Platform::Settings& settings);
    /// How upgradeBundle ended.
    enum SwapResult {
        kSwapSamePath,    // nothing to replace: start normally
        kSwapDone,        // replaced; the program at the target was started, quit
        kSwapFailed,      // the old bundle is back and was started, quit
        kSwapNotABundle,  // the target is no bundle of ours: nothing started, quit
    };
    /// Replaces the bundle at the launch argument's path by the running one
    /// (`current`). Alerts go through `alert` (message, informative text).
    static SwapResult upgradeBundle(Platform::Settings& settings, const QString& current,
                                    const std::function<void(const QString&, const QString&)>& alert);
    /// Starts `<bundle>/bin/LumoraFennix` (with the key argument naming
    /// `upgradePath` when it is not empty), after the alert "Upgrade Failed"
    /// with `alertText` when that is not empty. False when it did not start.
    static bool restartClientAtPath(const QString& bundle, const QString& upgradePath, const QString& alertText,
                                    const std::function<void(const QString&, const QString&)>& alert);
    /// The program inside a bundle.
    static QString programOf(const QString& bundle);

private:
    struct Life;
    struct CallbackData;
    struct Pending;

    ZeltClient* makeClient();
    void replaceClient(ZeltClient* client);
    void holdClient(ZeltClient* client);
    void releaseClient(ZeltClient* client);
    void connectDone(ZeltClient* client, int result, const std::shared_ptr<CallbackData>& data);
    void progress(ZeltClient* client, const ZeltBulletin* bulletin, int action, const ZeltProgressInfo* info,
                  const std::shared_ptr<CallbackData>& data);
    void confirmUpgrade(ZeltBulletinList* list, ZeltClient* client);
    bool downloadBulletin(ZeltClient* client, const ZeltBulletin* bulletin, int action);
    void showUpdateFailedAlert();
    /// Runs `work` on the main thread and waits for it.
    void onMainAndWait(const std::function<void()>& work);
    void alert(const QString& message, const QString& informative);
    void notifyHost();

    static void connectTrampoline(ZeltClient* client, int result, void* data);
    static void progressTrampoline(ZeltClient* client, const ZeltBulletin* bulletin, int action,
                                   const ZeltProgressInfo* info, void* data);

    ZeltUpdaterHost& m_host;
    Platform::Settings& m_preferences;
    std::atomic<int> m_updateStatus{Zelt::kStatusNoUpdate};
    std::atomic<int> m_updateProgress{0};
    QString m_versionAndBuild;
    QString m_bundlePath;
    QString m_resourceFolder;
    QString m_cacheFolder;
    ZeltLoopInterface m_loopInterface;
    std::mutex m_clientMutex;
    ZeltClient* m_zeltClient = nullptr;  // under m_clientMutex
    // Clients an open dialog offers from, and the replaced ones among them
    // (released when the dialog is done); under m_clientMutex.
    std::map<ZeltClient*, int> m_holds;
    std::set<ZeltClient*> m_retired;
    std::atomic<int> m_state{Zelt::kStateStopped};
    QTimer* m_timer = nullptr;
    std::atomic<bool> m_notificationPosted{false};
    std::atomic<int> m_checksStarted{0};
    std::shared_ptr<Life> m_life;
};

}  // namespace Ui
