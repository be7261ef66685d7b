#pragma once
// The interface's owner of the in-process sync engine.
//
// One engine-control thread owns the engine object: every call to it (the
// bootstrap, start, stop, sync-now, the sync folder) is queued there in
// order, from the main thread or the sign-in thread, and a call that throws
// is caught and logged at ERROR. The main thread never touches the engine:
// it reads the counters the engine's signals leave here, the engine state
// the notifications report, and the adapters (the file queue and the root of
// the item tree), which arrive on the main thread as a queued
// `rootItemChanged` (the key path "daemon.rootItem").
//
// Counter changes (the engine's five, the queue's three) become at most one
// pending `countersChanged` hop, which reads the latest values.
// Notifications are turned into DaemonNotification objects on the posting
// thread and emitted as `notification` on the main thread, in order.
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "ui/adapters.h"
#include "ui/engine_thread.h"

namespace Sync {
class IDaemon;
struct Notification;
}  // namespace Sync

namespace Ui {

/// The credentials for one bootstrap, as sign-in hands them over.
struct AuthenticationInfo {
    QString lumoraToken;
    QString lumoraUsername;
    QString tarvikUsername;
    QString tarvikPassword;
    QString serverUri;
    QString serverCertificate;  // PEM text, or a null text for none

    static AuthenticationInfo withLumoraToken(const QString& token, const QString& username,
                                              const QString& serverUri, const QString& certificate);
    static AuthenticationInfo withTarvikUsername(const QString& username, const QString& password,
                                                 const QString& serverUri);
    bool isAuthViaLumora() const { return !lumoraToken.isNull(); }
    bool isAuthViaTarvik() const { return !tarvikUsername.isNull(); }
};

/// One engine notification as an interface object.
struct DaemonNotification {
    QString type;  // the type's name ("APP_STATE", "FILE_UPLOADED", ...)
    int code = 0;
    QString msg;
    QString path;

    static DaemonNotification fromEngine(const Sync::Notification& notification);
};

class DaemonWrapper : public QObject {
    Q_OBJECT
public:
    enum Counter { kQuotaAvailable, kQuotaUsed, kFileCount, kFolderCount, kMetadataOperationCount, kCounters };

    /// Sets up the log file and registers the notification listener (main
    /// thread, once).
    explicit DaemonWrapper(QObject* parent = nullptr);
    ~DaemonWrapper() override;

    /// Replaces the engine by a new one and starts its sign-in (queued).
    void createAndBootstrapDaemon(const AuthenticationInfo& info, bool firstTime);
    void start();
    void stop();
    void syncNow();
    void setDaemonSyncFolderPath(const QString& path);

    /// Stops the engine and waits for it, ends the control thread and removes
    /// the listener (main thread, at quit). Later calls queue nothing.
    void shutdown();
    /// Waits until every engine call queued before has run (tests).
    void flush();

    bool started() const { return m_started.load(); }
    /// An engine exists and its state is above 1.
    bool connected() const;
    bool initialSync() const;
    /// The last engine state a notification reported (-1 before any).
    int engineState() const { return m_state.load(); }
    QString getMachineName() const;
    QString serverHost() const;

    boost::optional<unsigned long long> counter(Counter which) const;
    boost::optional<unsigned long long> quotaAvailable() const { return counter(kQuotaAvailable); }
    boost::optional<unsigned long long> quotaUsed() const { return counter(kQuotaUsed); }
    boost::optional<unsigned long long> fileCount() const { return counter(kFileCount); }
    boost::optional<unsigned long long> folderCount() const { return counter(kFolderCount); }
    boost::optional<unsigned long long> metadataOperationCount() const { return counter(kMetadataOperationCount); }
    /// None when either quota is unknown; 0 with nothing available; 1 at or
    /// over the quota; else used / available.
    boost::optional<double> quotaUsedPercent() const;
    static boost::optional<double> quotaUsedPercent(boost::optional<unsigned long long> available,
                                                    boost::optional<unsigned long long> used);

    /// The adapters of the current engine (main thread; null before the
    /// first bootstrap's hop).
    FileQueue* fileQueue() const { return m_fileQueue.get(); }
    SyncItem* rootItem() const { return m_rootItem.get(); }

    QString snapshotPath() const { return m_snapshotPath; }
    QString deleteCachePath() const { return m_deleteCachePath; }

    /// Removes the delete cache, the download cache and the snapshot.
    void deleteUserCacheData();
    /// Removes the item at `path` with everything below it.
    void deleteUserData(const QString& path);
    static QString GetDownloadCachePath();

    /// One interface line into the engine's log (any thread).
    static void voveriLog(int level, const QString& line);

    /// Counter changes requested and hops that ran (the benchmark's figures).
    uint64_t statusHopsRun() const { return m_hopsRun.load(); }

signals:
    /// The file queue and root adapters were replaced ("daemon.rootItem").
    void rootItemChanged();
    /// A counter changed; coalesced, so at most one is pending.
    void countersChanged();
    void notification(const Ui::DaemonNotification& notification);

public:
    /// Replaces the adapters by ones over these engine objects and announces
    /// them (main thread; the bootstrap's hop, also used by benchmarks).
    void installAdapters(const boost::shared_ptr<Sync::FileQueue>& queue,
                         const boost::shared_ptr<Sync::SyncItem>& root);

private:
    struct StatusHop;
    struct CounterCache;

    void onEngineNotification(const Sync::Notification& notification);
    void bootstrapOnControlThread(const AuthenticationInfo& info, bool firstTime);
    void releaseEngine();
    static void requestStatusHop(const std::shared_ptr<StatusHop>& hop);

    QString m_snapshotPath;
    QString m_deleteCachePath;
    int m_listenerId = 0;
    std::atomic<bool> m_shutDown{false};

    // Touched on the control thread only.
    boost::shared_ptr<Sync::IDaemon> m_engine;
    std::vector<boost::signals2::scoped_connection> m_engineConnections;

    // Shared with the engine's threads.
    std::atomic<bool> m_started{false};
    std::atomic<int> m_state{-1};
    std::shared_ptr<CounterCache> m_counters;
    std::shared_ptr<StatusHop> m_hop;
    std::atomic<uint64_t> m_hopsRun{0};  // main thread writes, any reads
    mutable std::mutex m_textMutex;
    QString m_machineName;
    QString m_serverHost;

    // Main thread only.
    std::unique_ptr<FileQueue> m_fileQueue;
    std::unique_ptr<SyncItem> m_rootItem;

    std::unique_ptr<EngineThread> m_control;
};

/// Engine settings by name, from the settings file's `configVars` and the
/// environment.
class VoveriConfigVarAdapter {
public:
    /// Sets every registered setting that the environment names.
    static void loadFromEnvironment();
    /// `configVars` of the application's settings, in order.
    static void readAndSetConfigVars();
    static void setVoveriConfigVarForKey(const QString& name, const QString& value);
    /// The setting's value as text; empty for an unknown name.
    static QString getVoveriConfigVarValueForKey(const QString& name);
    static bool configVarIntoBool(const QString& name, bool* value);
};

}  // namespace Ui

Q_DECLARE_METATYPE(Ui::DaemonNotification)
