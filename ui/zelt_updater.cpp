// GLib before Qt: its headers use the word "signals".
#include <gio/gio.h>
#include <glib.h>

#include "ui/zelt_updater.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <thread>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/bundle.h"
#include "zevorid/zelt_poll.h"

namespace Ui {

const char ZeltUpdater::kProductId[] = "lumora-fennix-desktop-client-mac";
const char ZeltUpdater::kChannel[] = "latest";
const char ZeltUpdater::kCopyBundleKey[] = "zeltCopyBundleToPath";

namespace {

const QString kDisableAutoUpdate = QStringLiteral("zeltDisableAutoUpdate");
const QString kDownloadedVersion = QStringLiteral("zeltDownloadedUpdateVersion");
const QString kDownloadedPath = QStringLiteral("zeltDownloadedUpdatePath");
const QString kEulaAccepted = QStringLiteral("eulaAccepted");
// The private folders an install and a swap make.
const char kInstallFolderPrefix[] = ".lumora-fennix-update-";
const char kSwapFolderPrefix[] = ".lumora-fennix-swap-";
const char kTopFolderPrefix[] = "Corvane-Lumora-Fennix-";
const char kBundleName[] = "Lumora Fennix";

// A fresh private (0700) folder "<parent>/<prefix>XXXXXX"; empty on failure.
QString makePrivateFolder(const QString& parent, const char* prefix, int* error = nullptr)
{
    QByteArray tmpl = QFile::encodeName(parent + QLatin1Char('/') + QLatin1String(prefix) + QStringLiteral("XXXXXX"));
    if (!mkdtemp(tmpl.data())) {
        if (error)
            *error = errno;
        return QString();
    }
    return QFile::decodeName(tmpl);
}

// Uses lstat, so a symbolic link to a folder does not count. The install and swap checks rely on
// this to refuse a link in place of a bundle.
bool isRealDirectory(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool renamePath(const QString& from, const QString& to, int* error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = errno;
    return false;
}

// Whether two paths name the same folder (by identity when both exist).
bool samePath(const QString& a, const QString& b)
{
    if (QDir::cleanPath(a) == QDir::cleanPath(b))
        return true;
    struct stat sa, sb;
    // stat follows links, so a link to a bundle counts as the bundle itself. When either path is
    // missing, only the textual comparison above can make them equal.
    return stat(QFile::encodeName(a).constData(), &sa) == 0 && stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 would
// overflow a signed int. The bytes 50 4b 05 06 read as 0x06054b50.
uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// What the library's callbacks and the dialog's thread reach the updater
// through: once the updater is going, they find none; its destructor waits
// for the ones running.
struct ZeltUpdater::Life {
    std::mutex mutex;
    ZeltUpdater* updater = nullptr;  // under mutex
    int inUse = 0;                   // under mutex
    std::atomic<int> pending{0};

    // Each non-null return must be matched by one leave(), since the destructor waits for inUse to
    // reach 0. The test and the increment share one lock, so the destructor cannot clear the
    // pointer between them. After a null return nothing was counted and leave() must not be
    // called.
    ZeltUpdater* enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (updater)
            ++inUse;
        return updater;
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --inUse;
    }
};

// action carries the caller's intent through a callback: 2 for a check that reports its outcome in
// alerts or a download to install at once, 1 for the timer's check or a download kept for the next
// start. The shared life keeps the Life object valid after the updater is destroyed.
struct ZeltUpdater::CallbackData {
    std::shared_ptr<Life> life;
    int action;
};

// The heap-held callable a library callback carries: the callback data
// shared with the updater.
struct ZeltUpdater::Pending {
    Pending(const std::shared_ptr<Life>& life, int action) : data(std::make_shared<CallbackData>(CallbackData{life, action}))
    {
        ++life->pending;
    }
    // The body runs before data is destroyed, so the Life holding the counter still exists here
    // even if the updater is gone.
    ~Pending() { --data->life->pending; }
    std::shared_ptr<CallbackData> data;
};

ZeltUpdater::ZeltUpdater(ZeltUpdaterHost& host, Platform::Settings& settings, const QString& bundlePath,
                         const QString& versionAndBuild, const QString& resourceFolder, const QString& cacheFolder,
                         QObject* parent)
    : QObject(parent),
      m_host(host),
      m_preferences(settings),
      m_versionAndBuild(versionAndBuild),
      m_bundlePath(bundlePath),
      m_resourceFolder(resourceFolder),
      m_cacheFolder(cacheFolder),
      m_life(std::make_shared<Life>())
{
    m_life->updater = this;
    static const int initialized = Zelt_Initialize();
    if (initialized != 0)
        UiLog(1) << "-[ZeltUpdater initWithAppController:] - the update library did not start (" << initialized << ")";
    Zelt_SetLogFunction(&ZeltUpdater::zeltLogCallback, nullptr);
    m_loopInterface = ZeltPoll_Interface(this);
}

ZeltUpdater::~ZeltUpdater()
{
    // Callbacks from now on find no updater; the ones running may wait for
    // the main thread, which keeps serving them meanwhile.
    {
        std::lock_guard<std::mutex> lock(m_life->mutex);
        m_life->updater = nullptr;
    }
    // Waits until no callback is inside the updater. A callback in onMainAndWait is blocked until
    // the updater's thread runs its work, so on that thread the loop keeps processing events; a
    // plain sleep there would deadlock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_life->mutex);
            if (m_life->inUse == 0)
                break;
        }
        if (QThread::currentThread() == thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            QThread::msleep(10);
    }
    // No callback is inside the updater now, and later ones get null from enter(), so the clients
    // can go. Holds no longer matter: a download thread that has not entered yet will find no
    // updater and release nothing.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    for (ZeltClient* retired : m_retired)
        Zelt_DestroyClient(retired);
    m_retired.clear();
    m_holds.clear();
    if (m_zeltClient)
        Zelt_DestroyClient(m_zeltClient);
    m_zeltClient = nullptr;
}

int ZeltUpdater::pendingCallbacks() const
{
    return m_life->pending.load();
}

void ZeltUpdater::zeltLogCallback(int level, void*, const char* format, va_list args)
{
    gchar* text = g_strdup_vprintf(format, args);
    UiLog(Zelt::interfaceLogLevel(level)) << "ZELT: " << (text ? text : "");
    g_free(text);
}

// --- State, timer and status ---

void ZeltUpdater::start()
{
    int stopped = Zelt::kStateStopped;
    if (!m_state.compare_exchange_strong(stopped, Zelt::kStateRunning))
        return;
    // Queued because a QTimer has to be started on the thread it lives in, whichever thread called
    // start(). fireTimer follows at once, so the first check does not wait a whole period, 7200 s
    // by default.
    QMetaObject::invokeMethod(
        this,
        [this] {
            startTimer();
            fireTimer();
        },
        Qt::QueuedConnection);
}

void ZeltUpdater::stop()
{
    if (m_state.load() != Zelt::kStateRunning)
        return;
    QMetaObject::invokeMethod(this, [this] { stopTimer(); }, Qt::QueuedConnection);
}

void ZeltUpdater::startTimer()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &ZeltUpdater::fireTimer);
    }
    m_timer->start(Zelt::checkIntervalMilliseconds(m_preferences));
}

void ZeltUpdater::stopTimer()
{
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    m_state = Zelt::kStateStopped;
}

void ZeltUpdater::fireTimer()
{
    if (Zelt::tickChecks(m_state.load(), m_updateStatus.load()))
        checkForUpdate(m_host.repositoryUri(), 1);
}

void ZeltUpdater::setUpdateStatus(int status)
{
    m_updateStatus = status;
    m_updateProgress = 0;
    notifyHost();
}

void ZeltUpdater::setUpdateProgress(int percent)
{
    m_updateProgress = percent;
    notifyHost();
}

void ZeltUpdater::notifyHost()
{
    // Both values are copied before queuing, so the host receives them as they stood at this call
    // even if another thread changes them before delivery. The host is called on the updater's
    // thread, whichever thread reports.
    const int status = m_updateStatus.load();
    const int progress = m_updateProgress.load();
    QMetaObject::invokeMethod(
        this, [this, status, progress] { m_host.updaterStatusChanged(status, progress); }, Qt::QueuedConnection);
}

void ZeltUpdater::onMainAndWait(const std::function<void()>& work)
{
    // The direct call is needed on the updater's own thread, where a blocking queued call would
    // wait for itself forever. From another thread this returns only after work has finished, so
    // the caller must not hold a lock the updater's thread may need, such as m_clientMutex.
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void ZeltUpdater::alert(const QString& message, const QString& informative)
{
    onMainAndWait([this, message, informative] { m_host.showUpdaterAlert(message, informative); });
}

void ZeltUpdater::showUpdateFailedAlert()
{
    alert(tr("Lumora Fennix update failed."), tr("Unable to download the update from the update server."));
}

// --- Clients ---

ZeltClient* ZeltUpdater::makeClient()
{
    const QByteArray version = m_versionAndBuild.toUtf8();
    const QByteArray resources = QFile::encodeName(m_resourceFolder);
    const QByteArray cache = QFile::encodeName(m_cacheFolder);
    ZeltClient* client = Zelt_CreateClient(kProductId, version.constData(), resources.constData(), cache.constData(),
                                           &m_loopInterface, &ZeltUpdater::progressTrampoline, nullptr);
    if (!client)
        return nullptr;
    // Set before the client is handed out, so checks, downloads and the copy made for an install
    // all use the same options. An empty certificate text from the host is passed as null rather
    // than as an empty string.
    Zelt_SetOption(client, ZELT_OPT_VERIFY_PEER, 1);
    Zelt_SetOption(client, ZELT_OPT_REQUIRE_SIGNED, 1);
    Zelt_SetOption(client, ZELT_OPT_VERIFY_HOST, 1);
    const QByteArray pem = m_host.acceptedCertificate().toUtf8();
    Zelt_SetOption(client, ZELT_OPT_TRUSTED_PEM, pem.isEmpty() ? static_cast<const char*>(nullptr) : pem.constData());
    return client;
}

// Makes client the current one; it is null when makeClient failed. A replaced client without a
// hold is destroyed at once, while a held one moves to m_retired until releaseClient drops its
// last hold. Destruction happens outside the lock, so a callback that needs m_clientMutex
// meanwhile is not blocked by it.
void ZeltUpdater::replaceClient(ZeltClient* client)
{
    ZeltClient* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        old = m_zeltClient;
        m_zeltClient = client;
        // A client an open dialog still offers from is released after it.
        if (old && m_holds.count(old)) {
            m_retired.insert(old);
            old = nullptr;
        }
    }
    if (old)
        Zelt_DestroyClient(old);
}

void ZeltUpdater::holdClient(ZeltClient* client)
{
    std::lock_guard<std::mutex> lock(m_clientMutex);
    ++m_holds[client];
}

void ZeltUpdater::releaseClient(ZeltClient* client)
{
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        auto it = m_holds.find(client);
        if (it == m_holds.end())
            return;
        // Only the last release acts, and it destroys only a client retired meanwhile. Example: A
        // is held once, a new check installs B and retires A, and this release takes A's count to
        // 0 and destroys it. Without the new check, A is not in m_retired, erase returns 0 and A
        // stays current.
        if (--it->second == 0) {
            m_holds.erase(it);
            destroy = m_retired.erase(client) != 0;
        }
    }
    if (destroy)
        Zelt_DestroyClient(client);
}

// --- The check ---

void ZeltUpdater::checkForUpdate(const QString& repository, int action)
{
    if (m_state.load() == Zelt::kStateStopped || repository.isEmpty())
        return;
    auto* pending = new Pending(m_life, action);
    ZeltClient* client = makeClient();
    ++m_checksStarted;
    replaceClient(client);
    const QByteArray uri = repository.toUtf8();
    // Once the connect is accepted, the Pending belongs to connectTrampoline, which frees it. When
    // the client is missing or the connect is refused it is deleted here, and only a check with
    // action 2 tells the user.
    if (!client || Zelt_ConnectClient(client, uri.constData(), &ZeltUpdater::connectTrampoline, pending) != 0) {
        delete pending;
        if (action == 2)
            alert(tr("Lumora Fennix update failed."), tr("Unable to reach to the update server."));
    }
}

void ZeltUpdater::connectTrampoline(ZeltClient* client, int result, void* data)
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    const std::shared_ptr<Life> life = pending->data->life;
    if (ZeltUpdater* updater = life->enter()) {
        updater->connectDone(client, result, pending->data);
        life->leave();
    }
}

// The connect result is not used; the return of the search decides instead. Of the bulletins
// found, only the first is considered. Each exit frees the list, except the one that hands it to
// confirmUpgrade.
void ZeltUpdater::connectDone(ZeltClient* client, int, const std::shared_ptr<CallbackData>& data)
{
    static const char name[] = "ZeltConnectCallback";
    const int action = data->action;
    ZeltSearch search = {};
    search.productId = g_strdup(kProductId);
    search.channel = const_cast<char*>(kChannel);
    ZeltBulletinList* list = nullptr;
    const int rc = Zelt_SearchBulletins(client, 0, &search, &list);
    g_free(search.productId);
    if (rc != 0) {
        UiLog(5) << name << " - ZELT was unable to reach the upgrade server.";
        if (action == 2)
            alert(tr("Lumora Fennix update failed."), tr("Unable to reach to the update server."));
        Zelt_FreeBulletinList(list);
        return;
    }
    if (Zelt_GetBulletinCount(list) < 1) {
        UiLog(5) << name << " - ZELT no update bulletins available on the server.";
        if (action == 2)
            alert(tr("No updates available from the Lumora server."), QString());
        Zelt_FreeBulletinList(list);
        return;
    }
    const ZeltBulletin* bulletin = Zelt_GetBulletin(list, 0);
    Zelt::Build offered;
    offered.version = bulletin->version;
    offered.build = bulletin->build;
    // The settings are read afresh at each check, so a build ignored since the last one is not
    // offered again. With 1.8.1.1751014 running, 1.8.1 build 1751020 is offered and build 1751014
    // is not, unless forced.
    if (!Zelt::isNewer(offered, Zelt::stringToBuild(m_versionAndBuild), Zelt::offerSettings(m_preferences))) {
        setUpdateStatus(Zelt::kStatusNoUpdate);
        if (action == 2)
            alert(tr("Lumora Fennix is up to date."), tr("No new updates available."));
        Zelt_FreeBulletinList(list);
        return;
    }
    UiLog(3) << name << " - Upgrade to " << static_cast<unsigned long>(bulletin->build) << " is available";
    setUpdateStatus(Zelt::kStatusAvailable);
    if (action == 2) {
        // The dialog owns the list, and keeps the client it came from.
        holdClient(client);
        QMetaObject::invokeMethod(
            this, [this, list, client] { confirmUpgrade(list, client); }, Qt::QueuedConnection);
        return;
    }
    // The exchange lets one notification through. Later checks that find an update download it
    // without another, until the user ignores an update and confirmUpgrade clears the flag.
    if (!m_notificationPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            this, [this] { m_host.postUpdateNotification(tr("A Lumora Fennix update is available.")); },
            Qt::QueuedConnection);
    }
    downloadBulletin(client, bulletin, 1);
    Zelt_FreeBulletinList(list);
}

void ZeltUpdater::confirmUpgrade(ZeltBulletinList* list, ZeltClient* client)
{
    const ZeltBulletin* bulletin = Zelt_GetBulletin(list, 0);
    char* version = Zelt_VersionToString(&bulletin->version);
    const int choice = m_host.confirmUpgrade(
        tr("New Lumora Fennix version available."),
        tr("Version %1 build %2 available.").arg(QString::fromUtf8(version)).arg(bulletin->build));
    g_free(version);
    if (choice == 2) {
        setUpdateStatus(Zelt::kStatusIgnored);
        // Clearing the flag lets a later update be announced again. ignoreUpdate also drops the
        // stored package keys if they name this very build, so the next start does not install
        // what the user has just refused.
        m_notificationPosted = false;
        Zelt::Build ignored;
        ignored.version = bulletin->version;
        ignored.build = bulletin->build;
        Zelt::ignoreUpdate(m_preferences, ignored);
        UiLog(3) << "-[ZeltUpdater confirmUpgrade:] - User has decided to ignore update "
                 << static_cast<unsigned long>(bulletin->build);
        Zelt_FreeBulletinList(list);
        releaseClient(client);
        return;
    }
    // "Install Now" installs as soon as the package is ready; "Install
    // Later" leaves it for the next start. The list goes after the download
    // has been asked for.
    const int action = choice == 0 ? 2 : 1;
    const std::shared_ptr<Life> life = m_life;
    // The thread reaches the updater through life, so it leaves alone one that is being destroyed.
    // In that case the hold is not released here, as the destructor clears the holds and destroys
    // the clients itself. The list belongs to this thread and is freed either way.
    std::thread([life, list, client, action] {
        if (ZeltUpdater* updater = life->enter()) {
            updater->downloadBulletin(client, Zelt_GetBulletin(list, 0), action);
            updater->releaseClient(client);
            life->leave();
        }
        Zelt_FreeBulletinList(list);
    }).detach();
}

bool ZeltUpdater::downloadBulletin(ZeltClient* client, const ZeltBulletin* bulletin, int action)
{
    auto* pending = new Pending(m_life, action);
    // After an accepted request progressTrampoline owns the Pending; it is deleted here only when
    // the request was refused.
    if (!client || Zelt_DownloadBulletin(client, bulletin, 0, pending) != 0) {
        delete pending;
        alert(tr("Lumora Fennix update failed."), tr("Unable to download the update from the update server."));
        return false;
    }
    return true;
}

void ZeltUpdater::progressTrampoline(ZeltClient* client, const ZeltBulletin* bulletin, int action,
                                     const ZeltProgressInfo* info, void* data)
{
    auto* pending = static_cast<Pending*>(data);
    if (!pending)
        return;
    const std::shared_ptr<Life> life = pending->data->life;
    if (ZeltUpdater* updater = life->enter()) {
        updater->progress(client, bulletin, action, info, pending->data);
        life->leave();
    }
    // These two events end a download. Freeing the Pending after another event would leave later
    // ones with a dangling pointer. It is freed even when the updater is gone.
    if (action == ZELT_PROGRESS_DOWNLOADED || action == ZELT_PROGRESS_FAILED)
        delete pending;
}

void ZeltUpdater::progress(ZeltClient* client, const ZeltBulletin* bulletin, int action, const ZeltProgressInfo* info,
                           const std::shared_ptr<CallbackData>& data)
{
    const int percent = info ? info->percent : 0;
    switch (action) {
    case ZELT_PROGRESS_STARTED:
        setUpdateStatus(Zelt::kStatusDownloading);
        break;
    case ZELT_PROGRESS_RECEIVING:
        setUpdateProgress(percent);
        break;
    case ZELT_PROGRESS_VERIFYING:
        // Stores the status directly so that the host hears of verifying and its percentage in one
        // report; setUpdateStatus would first report 0 percent.
        m_updateStatus = Zelt::kStatusVerifying;
        setUpdateProgress(percent);
        break;
    case ZELT_PROGRESS_DOWNLOADED: {
        char* path = nullptr;
        // The library is asked once more whether the package is the signed one, and for its path.
        // On a mismatch the status must go back to available, since tickChecks refuses timer ticks
        // while it says verifying.
        if (!Zelt_IsBulletinDownloaded(client, bulletin, &path)) {
            UiLog(1) << "ZeltProgressCallback - the downloaded package is not the one signed";
            if (data->action == 2)
                showUpdateFailedAlert();
            setUpdateStatus(Zelt::kStatusAvailable);
            break;
        }
        const QString packagePath = QFile::decodeName(path);
        g_free(path);
        Zelt::Build build;
        build.version = bulletin->version;
        build.build = bulletin->build;
        const QString version = Zelt::downloadedVersionText(build);
        if (data->action == 2) {
            unzipAndInstallUpgradeVersion(version, packagePath, client);
        } else {
            // With automatic updates disabled no keys are stored, so the next start finds nothing
            // to install. An install asked for with action 2 does not consult this setting.
            if (m_preferences.boolValue(kDisableAutoUpdate)) {
                UiLog(3) << "ZeltProgressCallback - Auto updates disabled. Will not setconfiguration for updating to "
                            "version"
                         << version.toStdString() << " at path '" << packagePath.toStdString() << "'";
            } else {
                m_preferences.setValue(kDownloadedVersion, version);
                m_preferences.setValue(kDownloadedPath, packagePath);
            }
            setUpdateStatus(Zelt::kStatusAvailable);
        }
        break;
    }
    case ZELT_PROGRESS_FAILED:
        UiLog(1) << "ZeltProgressCallback - the download failed: " << (info && info->error ? info->error : "");
        if (data->action == 2)
            showUpdateFailedAlert();
        setUpdateStatus(Zelt::kStatusAvailable);
        break;
    default:
        break;
    }
}

// --- Install ---

void ZeltUpdater::updateDuringRestart()
{
    // Both values are read before the keys are removed, because the skipping branch still logs
    // them afterwards.
    const QString version = m_preferences.stringValue(kDownloadedVersion);
    const QString path = m_preferences.stringValue(kDownloadedPath);
    if (!m_preferences.contains(kDownloadedVersion) || !m_preferences.contains(kDownloadedPath))
        return;
    if (m_preferences.boolValue(kDisableAutoUpdate)) {
        m_preferences.remove(kDownloadedVersion);
        m_preferences.remove(kDownloadedPath);
        UiLog(3) << "-[ZeltUpdater updateDuringRestart] - Skipping autoupdate on restart to version "
                 << version.toStdString() << " at path '" << path.toStdString() << "'";
        return;
    }
    unzipAndInstallUpgradeVersion(version, path);
}

QString ZeltUpdater::programOf(const QString& bundle)
{
    return bundle + QStringLiteral("/bin/LumoraFennix");
}

// Returns true only when the new program has been started; the swap itself happens later, in that
// process. A failure shows an alert, sets the status back to available and removes the private
// folder if one was made. Without a client, as on the path from updateDuringRestart, a temporary
// one does the verification.
bool ZeltUpdater::unzipAndInstallUpgradeVersion(const QString& versionText, const QString& packagePath,
                                                 ZeltClient* client)
{
    static const char name[] = "-[ZeltUpdater unzipAndInstallUpgradeVersion:atPath:]";
    // Removed first, so an installation that fails is not retried at every start.
    m_preferences.remove(kDownloadedVersion);
    m_preferences.remove(kDownloadedPath);

    const QString unpackFailed = tr("Failed to unpack update package to ~/Downloads.");
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    int error = 0;
    const QString folder = downloads.isEmpty() || !QDir().mkpath(downloads)
                               ? QString()
                               : makePrivateFolder(downloads, kInstallFolderPrefix, &error);
    if (folder.isEmpty()) {
        UiLog(1) << name << " - no private folder in '" << downloads.toStdString() << "': " << std::strerror(error);
        alert(unpackFailed, QString());
        setUpdateStatus(Zelt::kStatusAvailable);
        return false;
    }

    // The package is copied, checked against the signed index kept beside
    // it, and only the copy is unpacked: the cached file may change after
    // its last check.
    ZeltClient* own = client ? nullptr : makeClient();
    char* copy = nullptr;
    const QByteArray path = QFile::encodeName(packagePath);
    const QByteArray version = versionText.toUtf8();
    const QByteArray target = QFile::encodeName(folder);
    const int rc = Zelt_CopyVerifiedPackage(client ? client : own, path.constData(), version.constData(),
                                            target.constData(), &copy);
    if (own)
        Zelt_DestroyClient(own);
    if (rc != 0) {
        g_free(copy);
        UiLog(1) << name << " - the package '" << packagePath.toStdString() << "' is not the one signed for "
                 << versionText.toStdString();
        QDir(folder).removeRecursively();
        alert(tr("Upgrade Failed."), tr("The upgrade package could not be verified"));
        setUpdateStatus(Zelt::kStatusAvailable);
        return false;
    }
    const QString copyPath = QFile::decodeName(copy);
    g_free(copy);

    QString why;
    const Unpacked unpacked = unpackChecked(copyPath, folder, versionText, &why);
    if (unpacked.bundle.isEmpty()) {
        UiLog(1) << name << " - the package '" << packagePath.toStdString() << "' was refused: " << why.toStdString();
        QDir(folder).removeRecursively();
        // unpackChecked puts this marker in folder only when the unpacking run of unzip failed, so
        // the user sees an unpacking error rather than a failed verification.
        if (unpacked.folder == QLatin1String("unzip"))
            alert(unpackFailed, QString());
        else
            alert(tr("Upgrade Failed."), tr("The upgrade package could not be verified"));
        setUpdateStatus(Zelt::kStatusAvailable);
        return false;
    }

    const QString program = programOf(unpacked.bundle);
    UiLog(3) << name << " - starting '" << program.toStdString() << "' to replace '" << m_bundlePath.toStdString()
             << "'";
    // The new program runs from inside the private folder and is told which bundle to replace. The
    // folder must therefore outlive this call; it is deleted below only when the start failed, and
    // otherwise upgradeBundle clears it after moving the bundle out.
    const bool started = QProcess::startDetached(
        program, {QLatin1Char('-') + QLatin1String(kCopyBundleKey), m_bundlePath}, unpacked.bundle);
    if (started) {
        QMetaObject::invokeMethod(this, [this] { m_host.quitApplication(); }, Qt::QueuedConnection);
        setUpdateStatus(Zelt::kStatusAvailable);
        return true;
    }
    QDir(folder).removeRecursively();
    alert(tr("Upgrade Failed."), QString());
    setUpdateStatus(Zelt::kStatusAvailable);
    return false;
}

// The order of the checks matters: the zip's directory is parsed and its names judged before
// anything is unpacked, and the unpacked tree is examined before its bundle.ini is read. A refusal
// is recognised by its empty bundle.
ZeltUpdater::Unpacked ZeltUpdater::unpackChecked(const QString& copy, const QString& folder,
                                                 const QString& versionText, QString* why)
{
    Unpacked refused;
    const QString top = QLatin1String(kTopFolderPrefix) + versionText;
    std::vector<ZipEntry> entries;
    if (!listZip(copy, &entries, why) || !entriesSafe(entries, top, why))
        return refused;
    // unzip must read the same names.
    QString listed;
    if (Platform::runTaskWithLogging(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-Z1"), copy}, &listed) != 0) {
        *why = QStringLiteral("the package cannot be listed");
        return refused;
    }
    // Splitting at newlines is unambiguous because entriesSafe has already refused names with
    // control characters. Both lists are sorted, so order does not matter, but a missing, extra or
    // repeated name does.
    QStringList names = listed.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList ours;
    for (const ZipEntry& e : entries)
        ours << e.name;
    names.sort();
    ours.sort();
    if (names != ours) {
        *why = QStringLiteral("the package's listing differs from its directory");
        return refused;
    }
    // Into the fresh folder, never over anything (-n), never asking.
    if (Platform::runTaskWithLogging(QStringLiteral("/usr/bin/unzip"),
                                     {QStringLiteral("-q"), QStringLiteral("-n"), copy, QStringLiteral("-d"), folder}) !=
        0) {
        *why = QStringLiteral("unzip failed");
        refused.folder = QStringLiteral("unzip");
        return refused;
    }
    // The copy lies in the same folder, so it has to go before the listing below, which accepts
    // the top folder as the sole entry, hidden files included.
    QFile::remove(copy);
    const QStringList inFolder =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (inFolder != QStringList{top}) {
        *why = QStringLiteral("the package holds more than its top folder");
        return refused;
    }
    const QString root = folder + QLatin1Char('/') + top;
    if (!isRealDirectory(root) || !linksStayInside(root, why))
        return refused;
    const QString bundle = root + QLatin1Char('/') + QLatin1String(kBundleName);
    Bundle::Info info;
    QString infoError;
    if (!isRealDirectory(bundle) || !Bundle::readInfo(bundle, &info, &infoError)) {
        *why = QStringLiteral("no bundle.ini in the package: ") + infoError;
        return refused;
    }
    if (info.identifier != QLatin1String(LMR_BUNDLE_ID)) {
        *why = QStringLiteral("the package is another application's (") + info.identifier + QLatin1Char(')');
        return refused;
    }
    // Brings the version in bundle.ini into the form of versionText: 1.8.1.1751014 becomes 1.8.1
    // with build 1751014 and then "1.8.1-1751014". Contents of another version are refused even
    // when the folder name matches.
    const QString named = Zelt::downloadedVersionText(Zelt::stringToBuild(Bundle::versionAndBuild(info)));
    if (named != versionText) {
        *why = QStringLiteral("the package's bundle.ini names ") + named + QStringLiteral(", not ") + versionText;
        return refused;
    }
    struct stat st;
    const QByteArray program = QFile::encodeName(programOf(bundle));
    // lstat requires the program itself to be a regular file, so a link is refused even when it
    // leads to one. access then asks whether this user may execute it.
    if (lstat(program.constData(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.constData(), X_OK) != 0) {
        *why = QStringLiteral("the package has no program");
        return refused;
    }
    Unpacked unpacked;
    unpacked.folder = folder;
    unpacked.bundle = bundle;
    return unpacked;
}

// Reads names and kinds from the zip's central directory without unpacking: it finds the end
// record, takes the directory's place and size from it and walks the entries. After a false return
// the list may be partly filled and must not be used.
bool ZeltUpdater::listZip(const QString& path, std::vector<ZipEntry>* entries, QString* why)
{
    entries->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the package cannot be read");
        return false;
    }
    const qint64 size = file.size();
    // The end record: 22 bytes and a comment of up to 65535.
    const qint64 tail = std::min<qint64>(size, 22 + 65535);
    if (tail < 22 || !file.seek(size - tail)) {
        *why = QStringLiteral("the package is not a zip");
        return false;
    }
    const QByteArray end = file.read(tail);
    const auto* e = reinterpret_cast<const unsigned char*>(end.constData());
    qint64 at = -1;
    for (qint64 i = end.size() - 22; i >= 0; --i) {
        // The signature could also occur by chance inside a comment, so the comment length must
        // reach exactly to the end of the file. In a 1000-byte file without a comment the record
        // is at 978, as 978 + 22 + 0 = 1000; with a 10-byte comment it is at 968.
        if (le32(e + i) == 0x06054b50 && i + 22 + le16(e + i + 20) == end.size()) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        *why = QStringLiteral("the package is not a zip");
        return false;
    }
    const unsigned char* r = e + at;
    const uint16_t disk = le16(r + 4), cdDisk = le16(r + 6), onDisk = le16(r + 8), total = le16(r + 10);
    const uint32_t cdSize = le32(r + 12), cdOffset = le32(r + 16);
    // Turns the index within the tail into a file offset. For a 100000-byte file without a comment
    // the tail starts at 34443 and at is 65535, giving 99978, which is 22 before the end.
    const qint64 endOffset = size - tail + at;
    // The directory must end exactly where the end record begins, so extra data between them is
    // refused. The sum is made in 64 bits because two 32-bit values could wrap. 0xFFFF and
    // 0xFFFFFFFF are zip64 markers, which this reader does not follow.
    if (disk != 0 || cdDisk != 0 || onDisk != total || total == 0xFFFF || cdSize == 0xFFFFFFFFu ||
        cdOffset == 0xFFFFFFFFu || static_cast<qint64>(cdOffset) + cdSize != endOffset) {
        *why = QStringLiteral("the package is a split, zip64 or damaged zip");
        return false;
    }
    if (!file.seek(cdOffset)) {
        *why = QStringLiteral("the package is damaged");
        return false;
    }
    const QByteArray cd = file.read(cdSize);
    if (cd.size() != static_cast<int>(cdSize)) {
        *why = QStringLiteral("the package is damaged");
        return false;
    }
    const auto* c = reinterpret_cast<const unsigned char*>(cd.constData());
    size_t pos = 0;
    for (unsigned i = 0; i < total; ++i) {
        // The fixed part of an entry is 46 bytes and must lie inside the buffer before a field is
        // read. The variable lengths are checked separately below, before the name is taken.
        if (pos + 46 > static_cast<size_t>(cd.size()) || le32(c + pos) != 0x02014b50) {
            *why = QStringLiteral("the package's directory is damaged");
            return false;
        }
        const uint16_t madeBy = le16(c + pos + 4), flags = le16(c + pos + 8);
        const uint16_t nameLen = le16(c + pos + 28), extraLen = le16(c + pos + 30), commentLen = le16(c + pos + 32);
        const uint32_t external = le32(c + pos + 38);
        if (pos + 46 + nameLen + extraLen + commentLen > static_cast<size_t>(cd.size())) {
            *why = QStringLiteral("the package's directory is damaged");
            return false;
        }
        if (flags & 0x41) {  // encrypted (unzip would ask for a password)
            *why = QStringLiteral("the package is encrypted");
            return false;
        }
        const QByteArray raw(cd.constData() + pos + 46, nameLen);
        // Bytes from 0x80 up are accepted only with flag 0x800, which marks the name as UTF-8.
        // Without it the encoding would be a guess, and unzip might read a different name.
        for (char ch : raw) {
            if (static_cast<unsigned char>(ch) >= 0x80 && !(flags & 0x800)) {
                *why = QStringLiteral("the package has a name of unknown encoding");
                return false;
            }
        }
        ZipEntry entry;
        entry.name = QString::fromUtf8(raw);
        // Invalid UTF-8 is replaced during decoding, so encoding it back gives other bytes: a lone
        // FF returns as EF BF BD. The comparison refuses such a name.
        if (entry.name.toUtf8() != raw) {
            *why = QStringLiteral("the package has a name that is not UTF-8");
            return false;
        }
        // The upper half of the external attributes holds the Unix mode when the creating system
        // is 3. For example 0xA1FF0000 gives 0xA1FF, octal 120777, a symbolic link. Kinds are 0
        // for a file, 1 for a folder, 2 for a link and 3 for anything else, which entriesSafe
        // refuses.
        const unsigned mode = external >> 16;
        if ((madeBy >> 8) == 3 && mode != 0) {
            if (S_ISLNK(mode))
                entry.kind = 2;
            else if (S_ISDIR(mode))
                entry.kind = 1;
            else if (S_ISREG(mode))
                entry.kind = 0;
            else
                entry.kind = 3;
        } else {
            entry.kind = entry.name.endsWith(QLatin1Char('/')) ? 1 : 0;
        }
        // A trailing slash overrides a mode that says regular file, so such an entry counts as a
        // folder.
        if (entry.kind == 0 && entry.name.endsWith(QLatin1Char('/')))
            entry.kind = 1;
        entries->push_back(entry);
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

bool ZeltUpdater::entriesSafe(const std::vector<ZipEntry>& entries, const QString& top, QString* why)
{
    if (entries.empty()) {
        *why = QStringLiteral("the package is empty");
        return false;
    }
    QSet<QString> names, links;
    for (const ZipEntry& e : entries) {
        // A folder's closing slash is dropped, so "a/b" and "a/b/" are duplicates of each other,
        // and the split below yields no empty last segment.
        QString name = e.name;
        const bool slash = name.endsWith(QLatin1Char('/'));
        if (slash)
            name.chop(1);
        auto refuse = [&](const char* reason) {
            *why = QStringLiteral("entry '") + e.name + QStringLiteral("': ") + QLatin1String(reason);
            return false;
        };
        if (e.kind == 3)
            return refuse("not a file, folder or link");
        if (slash && e.kind != 1)
            return refuse("a link named as a folder");
        if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
            return refuse("an absolute name");
        for (QChar ch : name)
            if (ch == QLatin1Char('\\') || ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                return refuse("a backslash or control character");
        const QStringList segments = name.split(QLatin1Char('/'));
        // Catches "a//b", "./a" and "a/../b". Without such segments, and with top as the first
        // one, the name cannot climb out of the top folder.
        for (const QString& s : segments)
            if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String(".."))
                return refuse("an empty, \".\" or \"..\" segment");
        if (segments.first() != top)
            return refuse("outside the top folder");
        if (segments.size() == 1 && e.kind != 1)
            return refuse("the top folder is not a folder");
        if (names.contains(name))
            return refuse("named twice");
        names.insert(name);
        if (e.kind == 2)
            links.insert(name);
    }
    // Nothing may be written through a link.
    for (const QString& name : names) {
        // Tests each parent of the name but not the name itself: for "top/a/b" it looks up "top"
        // and "top/a". The pass runs after all names are collected, so a link listed later than an
        // entry below it is found too.
        for (int i = name.indexOf(QLatin1Char('/')); i > 0; i = name.indexOf(QLatin1Char('/'), i + 1)) {
            if (links.contains(name.left(i))) {
                *why = QStringLiteral("entry '") + name + QStringLiteral("' lies below a link");
                return false;
            }
        }
    }
    return true;
}

bool ZeltUpdater::linksStayInside(const QString& root, QString* why)
{
    // A link may only point down from its own folder (a relative target of
    // plain names): then, link after link, nothing leads out of the root.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The iterator does not descend through links, so the walk stays within the unpacked tree.
    // lstat is needed to see each link itself rather than what it points to.
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        const QByteArray native = QFile::encodeName(path);
        if (lstat(native.constData(), &st) != 0) {
            *why = QStringLiteral("'") + path + QStringLiteral("' cannot be read");
            return false;
        }
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            continue;
        if (!S_ISLNK(st.st_mode)) {
            *why = QStringLiteral("'") + path + QStringLiteral("' is not a file, folder or link");
            return false;
        }
        char target[4096];
        const ssize_t n = readlink(native.constData(), target, sizeof target - 1);
        if (n <= 0) {
            *why = QStringLiteral("the link '") + path + QStringLiteral("' cannot be read");
            return false;
        }
        const QString text = QFile::decodeName(QByteArray(target, static_cast<int>(n)));
        // "lib/x" passes, while "/etc/x", "../x" and "lib//x" are refused. Only the text is
        // judged, so the target need not exist.
        bool ok = !text.startsWith(QLatin1Char('/'));
        for (const QString& s : text.split(QLatin1Char('/')))
            ok = ok && !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..");
        if (!ok) {
            *why = QStringLiteral("the link '") + path + QStringLiteral("' leads out (") + text + QLatin1Char(')');
            return false;
        }
    }
    return true;
}

// --- The swap ---

bool ZeltUpdater::upgradeInProgress(const Platform::Settings& settings)
{
    const QVariant path = settings.launchValue(QLatin1String(kCopyBundleKey));
    if (!path.isValid())
        return false;
    Platform::systemLog("%s - Trying to upgrade '%s'", "+[ZeltUpdater upgradeInProgress]",
                        path.toString().toUtf8().constData());
    return true;
}

bool ZeltUpdater::restartClientAtPath(const QString& bundle, const QString& upgradePath, const QString& alertText,
                                      const std::function<void(const QString&, const QString&)>& alert)
{
    if (!alertText.isEmpty() && alert)
        alert(tr("Upgrade Failed"), alertText);
    QStringList arguments;
    // With an upgrade path the program is started with the same argument that
    // unzipAndInstallUpgradeVersion passes; an empty path gives a start without it.
    if (!upgradePath.isEmpty())
        arguments << QLatin1Char('-') + QLatin1String(kCopyBundleKey) << upgradePath;
    const bool started = QProcess::startDetached(programOf(bundle), arguments, bundle);
    if (!started)
        UiLog(1) << "+[ZeltUpdater restartClientAtPath:toUpgradePath:withAlert:] - could not start '"
                 << programOf(bundle).toStdString() << "'";
    return started;
}

// Does the swap in the process that unzipAndInstallUpgradeVersion started, with current as the new
// bundle and the setting naming the one to replace. Each exit removes the key, so a swap is not
// repeated from a stored value. A bundle is started again only after a failed or a completed swap.
ZeltUpdater::SwapResult ZeltUpdater::upgradeBundle(Platform::Settings& settings, const QString& current,
                                                   const std::function<void(const QString&, const QString&)>& alert)
{
    static const char name[] = "+[ZeltUpdater upgradeBundle]";
    const QString key = QLatin1String(kCopyBundleKey);
    const QString target = settings.value(key).toString();
    UiLog(3) << name << " - Trying to upgrade bundle at '" << target.toStdString() << "' with bundle at '"
             << current.toStdString() << "'";
    // A completed swap also leads here: the last step below starts the new bundle with its own
    // path as the argument, and that process only has to clear the key.
    if (!target.isEmpty() && samePath(target, current)) {
        UiLog(3) << name << " - Paths are the same nothing to upgrade";
        settings.remove(key);
        return kSwapSamePath;
    }

    // Only a bundle of this application is replaced: a folder (not a link)
    // whose bundle.ini names our identifier, never /usr or the home folder.
    Bundle::Info targetInfo, currentInfo;
    const QString cleanTarget = QDir::cleanPath(target);
    // An empty target ends here too, since it is not absolute. Both identifiers are compared, so
    // the replacing bundle must belong to this application as well.
    const bool valid = QDir::isAbsolutePath(cleanTarget) && cleanTarget != QLatin1String("/") &&
                       isRealDirectory(cleanTarget) && Bundle::readInfo(cleanTarget, &targetInfo) &&
                       Bundle::readInfo(current, &currentInfo) &&
                       targetInfo.identifier == QLatin1String(LMR_BUNDLE_ID) &&
                       currentInfo.identifier == targetInfo.identifier;
    if (!valid) {
        settings.remove(key);
        UiLog(3) << name << " - '" << target.toStdString() << "' is not a valid Lumora Bundle";
        // Nothing is started at a path that is no bundle of ours.
        if (alert)
            alert(tr("Upgrade Failed"), tr("The upgrade package could not be verified"));
        return kSwapNotABundle;
    }

    // The new bundle goes beside the target under a temporary name (a
    // rename on one file system, else a copy); the target is renamed aside
    // and the new one renamed into place. Any failure puts the old one back.
    const QString parent = QFileInfo(cleanTarget).absolutePath();
    int error = 0;
    // Made in the target's own parent, so that moving the old bundle aside and the new one into
    // place happens side by side. If the folder cannot be made, no step runs and done stays false.
    const QString staging = makePrivateFolder(parent, kSwapFolderPrefix, &error);
    const QString fresh = staging + QStringLiteral("/new");
    const QString aside = staging + QStringLiteral("/old");
    bool moved = false, copied = false, targetAside = false, done = false;
    if (!staging.isEmpty()) {
        // The error decides what follows: EXDEV means the two places are on different file systems
        // and cp makes a copy, while another error gives up. A partial copy is removed so that the
        // staging folder can be emptied.
        if (renamePath(current, fresh, &error)) {
            moved = true;
        } else if (error == EXDEV) {
            copied = Platform::runTaskWithLogging(QStringLiteral("/bin/cp"),
                                                  {QStringLiteral("-a"), QStringLiteral("--"), current, fresh}) == 0;
            if (!copied)
                QDir(fresh).removeRecursively();
        }
        // rename cannot put a folder over a non-empty one, so the target steps aside first.
        // Between the two renames nothing exists at cleanTarget, and targetAside records that the
        // rollback has to restore it.
        if ((moved || copied) && renamePath(cleanTarget, aside, &error)) {
            targetAside = true;
            done = renamePath(fresh, cleanTarget, &error);
        }
    }
    if (!done) {
        UiLog(1) << name << " - Failed to move upgrade bundle '" << current.toStdString() << "' to '"
                 << cleanTarget.toStdString() << "': " << std::strerror(error);
        int ignored = 0;
        // The rollback puts the old bundle back first, then returns a moved new one to where it
        // came from. If that fails as well, the log says where the bundle remains, and the rmdir
        // below spares it because it removes only an empty folder.
        if (targetAside && !renamePath(aside, cleanTarget, &ignored))
            UiLog(1) << name << " - the old bundle stays at '" << aside.toStdString() << "'";
        if (moved && !renamePath(fresh, current, &ignored))
            UiLog(1) << name << " - the new bundle stays at '" << fresh.toStdString() << "'";
        if (copied)
            QDir(fresh).removeRecursively();
        if (!staging.isEmpty())
            ::rmdir(QFile::encodeName(staging).constData());
        settings.remove(key);
        // The old bundle is started without the swap argument, so it does not try again. The
        // message names the place where the new bundle was.
        restartClientAtPath(
            cleanTarget, QString(),
            tr("Unable to install upgrade. Move '%1' to the Applications folder manually.").arg(current), alert);
        return kSwapFailed;
    }

    // Only now does the old copy go to the Trash.
    GFile* old = g_file_new_for_path(QFile::encodeName(aside).constData());
    GError* trashError = nullptr;
    // A failure here is only logged, as the new bundle is already in place. The old one then stays
    // in the staging folder, which the rmdir below leaves alone because it is not empty.
    if (!g_file_trash(old, nullptr, &trashError)) {
        UiLog(2) << name << " - Failed to move bundle at '" << aside.toStdString()
                 << "' to trash: " << (trashError ? trashError->message : "");
        g_clear_error(&trashError);
    }
    g_object_unref(old);
    ::rmdir(QFile::encodeName(staging).constData());
    // The install's private folder in Downloads, now emptied.
    if (moved) {
        // A bundle moved from /d/inst/top/app gives /d/inst/top and /d/inst. The prefix test
        // limits the clean-up to folders named like the installer's, and rmdir leaves a folder
        // that still holds something. After a copy the source is still there, so this step is
        // skipped.
        const QString top = QFileInfo(current).absolutePath();
        const QString install = QFileInfo(top).absolutePath();
        if (QFileInfo(install).fileName().startsWith(QLatin1String(kInstallFolderPrefix)) &&
            ::rmdir(QFile::encodeName(top).constData()) == 0)
            ::rmdir(QFile::encodeName(install).constData());
    }
    // Only a completed swap removes the stored acceptance; the other exits leave it as it was.
    settings.remove(kEulaAccepted);
    settings.remove(key);
    restartClientAtPath(cleanTarget, cleanTarget, QString(), alert);
    return kSwapDone;
}

}  // namespace Ui
