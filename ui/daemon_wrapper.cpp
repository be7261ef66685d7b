#include "ui/daemon_wrapper.h"

#include <QFile>

#include <filesystem>
#include <system_error>

#include <QDir>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "daemon/core/notification.h"
#include "daemon/engine/daemon.h"
#include "daemon/engine/rotating_log_sink.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/item.h"
#include "daemon/fs/path.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/tree/sync_tree.h"
#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/main_queue.h"
#include "voveri/config.h"
#include "voveri/log.h"

namespace Ui {

namespace {

// Registered so that it can be listed and set like any other setting;
// nothing reads it.
Voveri::ConfigVar<std::string>::ptr g_forceTarvikAuth =
    Voveri::Config::lookup("tarvik.forcetarvikauth", "FALSE", "Force auth with Tarvik server");

// Where the log lines go: empty for the log file, else a syslog facility
// ("user", "local0", ...).
Voveri::ConfigVar<std::string>::ptr g_syslogFacility = Voveri::Config::lookup(
    "log.syslogfacility", "", "Syslog facility for the application's log; empty: the log file");

// The client name the service knows this application by.
const char kClientName[] = "cvr_lfx_client_mac";

std::string currentException()
{
    return boost::current_exception_diagnostic_information();
}

}  // namespace

AuthenticationInfo AuthenticationInfo::withLumoraToken(const QString& token, const QString& username,
                                                       const QString& serverUri, const QString& certificate)
{
    AuthenticationInfo info;
    info.lumoraToken = token.isNull() ? QStringLiteral("") : token;
    info.lumoraUsername = username;
    info.serverUri = serverUri;
    info.serverCertificate = certificate;
    return info;
}

AuthenticationInfo AuthenticationInfo::withTarvikUsername(const QString& username, const QString& password,
                                                          const QString& serverUri)
{
    AuthenticationInfo info;
    info.tarvikUsername = username.isNull() ? QStringLiteral("") : username;
    info.tarvikPassword = password;
    info.serverUri = serverUri;
    return info;
}

DaemonNotification DaemonNotification::fromEngine(const Sync::Notification& notification)
{
    DaemonNotification n;
    n.type = QString::fromUtf8(Sync::notificationTypeName(notification.type));
    n.code = notification.code;
    n.msg = QString::fromStdString(notification.message);
    n.path = QString::fromStdString(notification.path);
    return n;
}

// The coalesced status hop: at most one pending; the flag is cleared before
// the hop runs, so a change while it runs asks for the next one.
struct DaemonWrapper::StatusHop {
    std::atomic<bool> pending{false};
    QPointer<DaemonWrapper> wrapper;
};

// The engine's counters as its signals left them. The generation tells the
// current engine's values from a late signal of the one before.
struct DaemonWrapper::CounterCache {
    std::mutex mutex;
    uint64_t generation = 0;
    std::array<boost::optional<unsigned long long>, kCounters> values;
};

DaemonWrapper::DaemonWrapper(QObject* parent)
    : QObject(parent), m_counters(std::make_shared<CounterCache>()), m_hop(std::make_shared<StatusHop>())
{
    qRegisterMetaType<Ui::DaemonNotification>();
    m_hop->wrapper = this;
    MainQueue::instance();

    m_snapshotPath = Platform::applicationDataPath() + QStringLiteral("/state.dat");
    m_deleteCachePath = Platform::applicationCachePath() + QStringLiteral("/deletecache");

    m_listenerId = Sync::NotificationCenter::getInstance()->addListener(
        [this](const Sync::Notification& n, int) { onEngineNotification(n); }, Sync::NotificationType::ALL);

    try {
        // The environment wins over the stored `configVars`, applied just before.
        VoveriConfigVarAdapter::loadFromEnvironment();
        const std::string facility = g_syslogFacility->val();
        if (facility.empty()) {
            const QString logFolder = Platform::applicationLogPath();
            QDir().mkpath(logFolder);
            const QString file = logFolder + QStringLiteral("/lumora-fennix.log");
            Platform::systemLog("%s: Setting up Voveri logger to log to %s.", "-[DaemonWrapper initWithAppController:]",
                                file.toUtf8().constData());
            Voveri::Log::addSink(boost::make_shared<Sync::RotatingFileLogSink>(file.toStdString(), 0));
        } else {
            int code = Voveri::SyslogLogSink::facilityFromName(facility);
            if (code >= 0)
                Voveri::Log::addSink(boost::make_shared<Voveri::SyslogLogSink>(code));
        }
        UiLog(3) << "DaemonWrapper instantiated.";
    } catch (...) {
        Platform::systemLog("Exception caught while the log file was being set up! There probably is no working "
                            "log file.");
    }
    m_control.reset(new EngineThread);
}

DaemonWrapper::~DaemonWrapper()
{
    shutdown();
}

void DaemonWrapper::onEngineNotification(const Sync::Notification& notification)
{
    // On the posting engine thread, inside the centre's lock: only build the
    // object and queue it.
    if (notification.type == Sync::NotificationType::APP_STATE)
        m_state.store(notification.code);
    DaemonNotification n = DaemonNotification::fromEngine(notification);
    std::shared_ptr<StatusHop> hop = m_hop;
    postToMain([hop, n] {
        if (hop->wrapper)
            emit hop->wrapper->notification(n);
    });
}

void DaemonWrapper::requestStatusHop(const std::shared_ptr<StatusHop>& hop)
{
    if (hop->pending.exchange(true, std::memory_order_acq_rel))
        return;
    postToMain([hop] {
        hop->pending.store(false, std::memory_order_release);
        if (DaemonWrapper* wrapper = hop->wrapper.data()) {
            wrapper->m_hopsRun.fetch_add(1, std::memory_order_relaxed);
            emit wrapper->countersChanged();
        }
    });
}

void DaemonWrapper::createAndBootstrapDaemon(const AuthenticationInfo& info, bool firstTime)
{
    m_control->post([this, info, firstTime] { bootstrapOnControlThread(info, firstTime); });
}

void DaemonWrapper::releaseEngine()
{
    m_engineConnections.clear();
    if (m_engine) {
        try {
            m_engine->stop();
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper stop] - stopping the engine failed: " << currentException();
        }
    }
    m_engine.reset();
}

void DaemonWrapper::bootstrapOnControlThread(const AuthenticationInfo& info, bool firstTime)
{
    Platform::systemLog("%s: called.", "-[DaemonWrapper createAndBootstrapDaemon:firstTime:]");
    if (m_engine) {
        try {
            m_engine->stop();
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper createAndBootstrapDaemon:firstTime:] - stop failed: " << currentException();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        m_serverHost = info.serverUri;
    }
    UiLog(3) << "Creating daemon...";
    m_engineConnections.clear();
    std::shared_ptr<CounterCache> counters = m_counters;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(counters->mutex);
        generation = ++counters->generation;
        counters->values.fill(boost::none);
    }
    // The previous engine loses its last reference here (its destructor stops it).
    m_engine.reset();
    try {
        m_engine = Sync::createDaemon();
        m_started.store(true);
        if (info.isAuthViaLumora()) {
            const QString certificate = info.serverCertificate.isNull() ? QString() : info.serverCertificate;
            UiLog(5) << "Connecting to server:" << info.serverUri.toStdString();
            UiLog(5) << "with certificate:" << certificate.toStdString();
            m_engine->setLumoraSuiteTokenInfo(info.lumoraToken.toStdString(), info.serverUri.toStdString(),
                                              info.lumoraUsername.toStdString(), certificate.toStdString());
        } else if (info.isAuthViaTarvik()) {
            m_engine->setAccountInfo(info.tarvikUsername.toStdString(), info.tarvikPassword.toStdString(),
                                     info.serverUri.toStdString());
        } else {
            UiLog(1) << "-[DaemonWrapper createAndBootstrapDaemon:firstTime:] - Unexpected authentication type!";
            return;
        }
        m_engine->setSnapshotPath(Sync::fs::Path(m_snapshotPath.toStdString()));
        m_engine->setDeleteCachePath(Sync::fs::Path(m_deleteCachePath.toStdString()));
        const QString shippedRules = Platform::resourcePath(QStringLiteral("blacklist.txt"));
        if (!shippedRules.isEmpty())
            m_engine->loadBlacklist(shippedRules.toStdString());
        m_engine->loadBlacklist((Platform::applicationDataPath() + QStringLiteral("/blacklist.txt")).toStdString());
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            m_machineName = QString::fromStdString(m_engine->getMachineName());
        }

        // The adapters reach the main thread as one queued change.
        boost::shared_ptr<Sync::FileQueue> queue = m_engine->getFileQueue();
        boost::shared_ptr<Sync::SyncItem> root = m_engine->getRootSyncItem();
        QPointer<DaemonWrapper> self(this);
        postToMain([self, queue, root] {
            if (self)
                self->installAdapters(queue, root);
        });

        Sync::IDaemon::Counter* properties[kCounters] = {&m_engine->quotaAvailable, &m_engine->quotaUsed,
                                                         &m_engine->fileCount, &m_engine->folderCount,
                                                         &m_engine->metadataOperationCount};
        std::shared_ptr<StatusHop> hop = m_hop;
        for (int i = 0; i < kCounters; ++i) {
            Sync::IDaemon::Counter* property = properties[i];
            m_engineConnections.emplace_back(property->changed.connect([hop, counters, generation, property, i] {
                {
                    std::lock_guard<std::mutex> lock(counters->mutex);
                    if (counters->generation != generation)
                        return;
                    counters->values[i] = property->value();
                }
                requestStatusHop(hop);
            }));
        }
        m_engine->setClientInfo(kClientName, LMR_SHORT_VERSION "-" LMR_BUILD_NUMBER_TEXT);
        UiLog(3) << "Starting daemon...";
        m_engine->authenticate(firstTime);
    } catch (...) {
        UiLog(1) << "-[DaemonWrapper createAndBootstrapDaemon:firstTime:] - " << currentException();
    }
}

void DaemonWrapper::installAdapters(const boost::shared_ptr<Sync::FileQueue>& queue,
                                    const boost::shared_ptr<Sync::SyncItem>& root)
{
    std::shared_ptr<StatusHop> hop = m_hop;
    // On the engine's thread a change only asks for the coalesced hop.
    m_fileQueue.reset(new FileQueue(queue, [hop] { requestStatusHop(hop); }));
    m_rootItem.reset(new SyncItem(root));
    emit rootItemChanged();
    emit countersChanged();
}

void DaemonWrapper::start()
{
    m_control->post([this] {
        if (!m_engine)
            return;
        try {
            m_engine->start();
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper start] - " << currentException();
        }
    });
}

void DaemonWrapper::stop()
{
    m_control->post([this] {
        if (!m_engine)
            return;
        try {
            m_engine->stop();
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper stop] - " << currentException();
        }
    });
}

void DaemonWrapper::syncNow()
{
    m_control->post([this] {
        if (!m_engine)
            return;
        try {
            m_engine->syncNow();
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper syncNow] - " << currentException();
        }
    });
}

void DaemonWrapper::setDaemonSyncFolderPath(const QString& path)
{
    const std::string text = path.toStdString();
    m_control->post([this, text] {
        if (!m_engine)
            return;
        try {
            m_engine->setSyncFolderPath(Sync::fs::Path(text));
        } catch (...) {
            UiLog(1) << "-[DaemonWrapper setDaemonSyncFolderPath:] - " << currentException();
        }
    });
}

void DaemonWrapper::shutdown()
{
    if (m_shutDown.exchange(true))
        return;
    if (m_control)
        m_control->stopAndJoin([this] { releaseEngine(); });
    if (m_listenerId) {
        Sync::NotificationCenter::getInstance()->removeListener(m_listenerId);
        m_listenerId = 0;
    }
}

void DaemonWrapper::flush()
{
    if (m_control)
        m_control->flush();
}

bool DaemonWrapper::connected() const
{
    return started() && m_state.load() > 1;
}

bool DaemonWrapper::initialSync() const
{
    return started() && m_state.load() == 3;
}

QString DaemonWrapper::getMachineName() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_machineName;
}

QString DaemonWrapper::serverHost() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_serverHost;
}

boost::optional<unsigned long long> DaemonWrapper::counter(Counter which) const
{
    if (which < 0 || which >= kCounters)
        return boost::none;
    std::lock_guard<std::mutex> lock(m_counters->mutex);
    return m_counters->values[which];
}

boost::optional<double> DaemonWrapper::quotaUsedPercent() const
{
    return quotaUsedPercent(quotaAvailable(), quotaUsed());
}

boost::optional<double> DaemonWrapper::quotaUsedPercent(boost::optional<unsigned long long> available,
                                                        boost::optional<unsigned long long> used)
{
    if (!available || !used)
        return boost::none;
    if (*available == 0)
        return 0.0;
    if (*used >= *available)
        return 1.0;
    return static_cast<double>(*used) / static_cast<double>(*available);
}

void DaemonWrapper::deleteUserCacheData()
{
    // Only the application's own data, and no link is followed: a link
    // planted in a cache's place is removed itself. The snapshot goes with
    // its write-ahead log and shared-memory index, which would otherwise be
    // replayed into the next account's snapshot.
    bool ok = true;
    auto removeNoFollow = [&ok](const QString& path) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
        if (ec) {
            ok = false;
            UiLog(1) << "Failed to delete " << path.toStdString() << ": " << ec.message();
        }
    };
    removeNoFollow(m_deleteCachePath);
    try {
        removeNoFollow(QString::fromStdString(Sync::GetDownloadCachePath()));
    } catch (...) {
        UiLog(1) << "Failed to delete user cache data. " << currentException();
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        removeNoFollow(m_snapshotPath + QLatin1String(suffix));
    if (!ok)
        UiLog(1) << "Failed to delete user cache data.";
}

void DaemonWrapper::deleteUserData(const QString& path)
{
    try {
        if (Sync::fs::Item::ptr item = Sync::fs::getItem(Sync::fs::Path(path.toStdString())))
            item->removeAll();
    } catch (...) {
        UiLog(1) << "Failed to delete user data." << currentException();
    }
}

QString DaemonWrapper::GetDownloadCachePath()
{
    return QString::fromStdString(Sync::GetDownloadCachePath());
}

void DaemonWrapper::voveriLog(int level, const QString& line)
{
    Platform::uiLog(level, line.toStdString());
}

void VoveriConfigVarAdapter::loadFromEnvironment()
{
    Voveri::Config::loadFromEnvironment();
}

void VoveriConfigVarAdapter::readAndSetConfigVars()
{
    // Before its first use the adapter takes the environment once, so that
    // the order is: default, environment, `configVars`, environment again
    // (the wrapper's set-up).
    static std::once_flag environmentFirst;
    std::call_once(environmentFirst, [] { loadFromEnvironment(); });
    for (const auto& var : Platform::Settings::standard().configVars())
        setVoveriConfigVarForKey(var.first, var.second);
}

void VoveriConfigVarAdapter::setVoveriConfigVarForKey(const QString& name, const QString& value)
{
    Voveri::ConfigVarBase::ptr var = Voveri::Config::lookup(name.toStdString());
    if (!var)
        return;
    var->fromString(value.toStdString());
}

QString VoveriConfigVarAdapter::getVoveriConfigVarValueForKey(const QString& name)
{
    Voveri::ConfigVarBase::ptr var = Voveri::Config::lookup(name.toStdString());
    return var ? QString::fromStdString(var->toString()) : QString();
}

bool VoveriConfigVarAdapter::configVarIntoBool(const QString& name, bool* value)
{
    Voveri::ConfigVarBase::ptr var = Voveri::Config::lookup(name.toStdString());
    auto typed = boost::dynamic_pointer_cast<Voveri::ConfigVar<bool> >(var);
    if (!typed || !value)
        return false;
    *value = typed->val();
    return true;
}

}  // namespace Ui
