#pragma once
// The parts the engine builds when it starts that come from elsewhere, made
// through factories so that the engine does not depend on how each is made:
// the two watchers, the local synchronizer (the last link of the local
// chain) and the remote synchronizer with its change detector.
// defaultDaemonComponents() gives the parts of this build; tests replace
// single factories.

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"
#include "daemon/http/connection_pool.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class Blacklist;
class ConfigResource;
class EventSink;
class EventSource;
class FileQueue;
class MetadataOperation;
class NewSyncTree;
class RetryQueue;
class Snapshot;
class TarvikResource;

/// What the engine needs of the remote side: the initial scan with the
/// polling that follows it, its stop, and the delete cache's housekeeping.
class IRemoteSynchronizer {
public:
    virtual ~IRemoteSynchronizer() {}
    /// Runs the initial scan on the calling fiber, then starts polling.
    /// A stop during the scan ends it with Voveri::OperationAbortedException.
    virtual void start(boost::shared_ptr<TarvikResource> serviceRoot,
                       boost::shared_ptr<MetadataOperation> metadataOperation) = 0;
    virtual void stop() = 0;
    virtual void cleanupDeleteCache() = 0;
};

struct LocalSynchronizerArgs {
    boost::shared_ptr<Voveri::IOManager> ioManager;
    boost::shared_ptr<Snapshot> snapshot;
    boost::shared_ptr<Blacklist> blacklist;
    boost::shared_ptr<FileQueue> fileQueue;
    boost::shared_ptr<RetryQueue> retryQueue;
    boost::shared_ptr<MetadataOperation> metadataOperation;
    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    boost::shared_ptr<ConfigResource> config;
    std::string userName;
    fs::Path syncFolder;
    NewSyncTree* tree = nullptr;
};

struct RemoteSynchronizerArgs {
    boost::shared_ptr<Snapshot> snapshot;
    Connection::HttpConnectionPoolPtr pool;  // for the change detector
    boost::shared_ptr<Blacklist> blacklist;
    boost::shared_ptr<FileQueue> fileQueue;
    boost::shared_ptr<RetryQueue> retryQueue;
    std::string userName;
    fs::Path syncFolder;
    fs::Path deleteCachePath;
    boost::shared_ptr<EventSource> localEventSource;
    NewSyncTree* tree = nullptr;
};

struct DaemonComponents {
    typedef boost::shared_ptr<Voveri::IOManager> IOManagerPtr;
    /// The relay daemon's client; may throw Voveri::Exception.
    boost::function<boost::shared_ptr<EventSource>(const fs::Path&, const IOManagerPtr&)> makeRelayWatcher;
    /// The polling watcher, used when the relay cannot be reached.
    boost::function<boost::shared_ptr<EventSource>(const fs::Path&, const IOManagerPtr&)> makePollingWatcher;

    boost::function<boost::shared_ptr<EventSink>(const LocalSynchronizerArgs&)> makeLocalSynchronizer;
    boost::function<boost::shared_ptr<IRemoteSynchronizer>(const RemoteSynchronizerArgs&)> makeRemoteSynchronizer;

    /// How the periodic tasks measure time: the length of one tick (a pass
    /// every 30 ticks) and the wall clock of their intervals (time() when empty).
    unsigned long taskTickMicroseconds = 1000000;
    boost::function<time_t()> taskWallClock;
    /// Microseconds between two transfers handed back by the retry queue.
    unsigned long long retryPeriodMicroseconds = 30000000ull;
};

/// The parts of this build. Without a synchronizer (an empty factory) a
/// start fails like any failed initial sync.
DaemonComponents defaultDaemonComponents();

class IDaemon;
/// An engine that makes its parts with `components`.
boost::shared_ptr<IDaemon> createDaemon(const DaemonComponents& components);

}  // namespace Sync
