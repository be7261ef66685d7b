// Shared fixture for the remote synchronizer's handlers: a temporary sync
// folder and delete cache, the real snapshot, blacklist, item tree, file
// queue and retry queue (on a manual clock), the in-process test sync
// service with a pool, and the real remote change detector feeding the real
// remote synchronizer. Tests change the server "from another device" through
// `service`, run one detector cycle with poll(), and then look at the sync
// folder, the snapshot rows, the tree, the acknowledgements and the
// FILE_DOWNLOADED notifications.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "daemon/core/metadata_operation.h"
#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/local/event_source.h"
#include "daemon/rest/file.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/sync/remote_change_detector.h"
#include "daemon/sync/remote_synchronizer.h"
#include "daemon/tree/sync_tree.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/iomanager.h"
#include "voveri/timer.h"

namespace LmrTest {

/// The desktop Trash lives under the data folder: one scratch folder for the
/// whole test program, set before anything asks GLib where that is (GLib
/// keeps the first answer).
inline const std::string& trashHome()
{
    struct Home {
        Home()
        {
            char pattern[] = "/tmp/lmr-trash-XXXXXX";
            path = mkdtemp(pattern);
            setenv("XDG_DATA_HOME", path.c_str(), 1);
        }
        ~Home()
        {
            boost::system::error_code ec;
            boost::filesystem::remove_all(path, ec);
        }
        std::string path;
    };
    static Home home;
    return home.path;
}

/// The real detector, driven one cycle at a time by the test instead of by
/// its poll thread.
class CycleDetector : public Sync::RemoteChangeDetector {
public:
    CycleDetector(const Sync::Snapshot::ptr& snapshot, const Sync::Connection::HttpConnectionPoolPtr& pool)
        : RemoteChangeDetector(snapshot, pool)
    {
    }
    using RemoteChangeDetector::runCycle;
    using RemoteChangeDetector::unacknowledgedCount;
};

/// What the synchronizer sees as its detector: the real one, with every
/// emitted event and every acknowledgement recorded. run() starts no thread.
class RecordingDetector : public Sync::IRemoteChangeDetector {
public:
    struct Emitted {
        uint32_t id;
        int type;
        std::string itemId;
    };

    RecordingDetector(const Sync::Snapshot::ptr& snapshot, const Sync::Connection::HttpConnectionPoolPtr& pool)
        : real(new CycleDetector(snapshot, pool))
    {
        // Connected first, so an event is recorded before it is applied.
        real->connect([this](Sync::RemoteEvent e) {
            std::lock_guard<std::mutex> lock(mutex);
            emitted.push_back(Emitted{e.id, e.type, e.item ? e.item->getId() : std::string()});
        });
    }
    boost::signals2::connection connect(const EventSignal::slot_type& slot) override { return real->connect(slot); }
    void acknowledge(const Sync::RemoteEvent& event) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            acked.insert(event.id);
        }
        cond.notify_all();
        real->acknowledge(event);
    }
    bool start(const boost::shared_ptr<Sync::TarvikResource>& resource,
               const boost::shared_ptr<Sync::MetadataOperation>& operation) override
    {
        return real->start(resource, operation);
    }
    void run() override {}
    void stop() override { real->stop(); }
    void rescan() override
    {
        ++rescans;
        real->rescan();
    }
    std::atomic<int> rescans{0};

    boost::shared_ptr<CycleDetector> real;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Emitted> emitted;
    std::set<uint32_t> acked;
};

/// Records what the synchronizer asks the local watcher to ignore.
class RecordingEventSource : public Sync::EventSource {
public:
    void ignoreEvent(Sync::LocalEvent::EventType type, const Sync::fs::Path& path) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ignored.push_back(std::make_pair(type, path.toString()));
        }
        EventSource::ignoreEvent(type, path);
    }
    std::vector<std::pair<Sync::LocalEvent::EventType, std::string> > takeIgnored()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::pair<Sync::LocalEvent::EventType, std::string> > out;
        out.swap(ignored);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<Sync::LocalEvent::EventType, std::string> > ignored;
};

/// The real synchronizer; its handlers also record each event's latest result.
class HandlerSync : public Sync::RemoteSynchronizer {
public:
    /// Recorded when a handler throws.
    static const int kThrew = -1;

    HandlerSync(const boost::shared_ptr<RecordingDetector>& detector, const Sync::Snapshot::ptr& snapshot,
                const Sync::Blacklist::ptr& blacklist, const boost::shared_ptr<Sync::FileQueue>& fileQueue,
                const boost::shared_ptr<Sync::RetryQueue>& retryQueue, const std::string& userName,
                const std::string& root, const std::string& deleteCache,
                const boost::shared_ptr<Sync::EventSource>& events, Sync::NewSyncTree* tree)
        : RemoteSynchronizer(detector, snapshot, blacklist, fileQueue, retryQueue, userName, Sync::fs::Path(root),
                             Sync::fs::Path(deleteCache), events, tree),
          m_recorder(detector)
    {
    }

    int onFolderChanged(const Sync::RemoteEvent& e) override
    {
        return record(e, [&] { return RemoteSynchronizer::onFolderChanged(e); });
    }
    int onFolderRemoved(const Sync::RemoteEvent& e) override
    {
        return record(e, [&] { return RemoteSynchronizer::onFolderRemoved(e); });
    }
    int onFileChanged(const Sync::RemoteEvent& e) override
    {
        return record(e, [&] { return RemoteSynchronizer::onFileChanged(e); });
    }
    int onFileRemoved(const Sync::RemoteEvent& e) override
    {
        return record(e, [&] { return RemoteSynchronizer::onFileRemoved(e); });
    }

    using RemoteSynchronizer::checkLocalPath;
    using RemoteSynchronizer::onRemoteEvent;

    /// Acts as the user while a download is put in place (see beforePlacing).
    std::function<void(const std::string& path, bool placed)> placing;
    void beforePlacing(const std::string& path) override
    {
        if (placing)
            placing(path, false);
    }
    void afterPlacing(const std::string& path) override
    {
        if (placing)
            placing(path, true);
    }

    /// Event id to the latest result of its handler.
    std::map<uint32_t, int> results;

private:
    template <class F>
    int record(const Sync::RemoteEvent& e, F handler)
    {
        int code = kThrew;
        try {
            code = handler();
        } catch (...) {
            store(e.id, kThrew);
            throw;
        }
        store(e.id, code);
        return code;
    }
    void store(uint32_t id, int code)
    {
        {
            std::lock_guard<std::mutex> lock(m_recorder->mutex);
            results[id] = code;
        }
        m_recorder->cond.notify_all();
    }
    boost::shared_ptr<RecordingDetector> m_recorder;
};

/// One FILE_DOWNLOADED notification, its path relative to the sync folder
/// ("/Docs/a.txt"; "" for the sync folder itself).
struct Posted {
    int code;
    std::string path;
    bool operator==(const Posted& o) const { return code == o.code && path == o.path; }
};

inline std::ostream& operator<<(std::ostream& os, const Posted& p)
{
    return os << "{" << p.code << ", " << p.path << "}";
}

class RemoteHandlerFixture : public TestServiceFixture {
public:
    // Public, so that the rows of a scenario table can drive it.
    using TestServiceFixture::service;

    void SetUp() override
    {
        trashHome();
        char pattern[] = "/tmp/lmr-remote-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        root = dir + "/Lumora";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
        TestServiceFixture::SetUp();

        pool = Sync::Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        serviceRoot.reset(new Sync::TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
        operation = Sync::MetadataOperation::create();

        clock.reset(new Voveri::ManualClock(1000000));
        io.reset(new Voveri::IOManager(1));
        io->setClock(clock);
        fileQueue.reset(new Sync::FileQueue(pool));
        fileQueue->start(io);
        retryQueue = Sync::RetryQueue::create(io, fileQueue);
        snapshot.reset(new Sync::SQLiteSnapshot(dir + "/snapshot.db", ""));
        snapshot->setRootPath(root);
        blacklist.reset(new Sync::Blacklist);
        blacklist->addRule("\\.tmp$");
        blacklist->setRootPath(Sync::fs::Path(root));
        events.reset(new RecordingEventSource);
        detector.reset(new RecordingDetector(snapshot, pool));
        sync.reset(new HandlerSync(detector, snapshot, blacklist, fileQueue, retryQueue, userName, root,
                                   dir + "/deletecache", events, &tree));
        listener = Sync::NotificationCenter::getInstance()->addListener(
            [this](const Sync::Notification& n, int) {
                std::lock_guard<std::mutex> lock(detector->mutex);
                notes.push_back(Posted{n.code, relative(n.path)});
            },
            Sync::NotificationType::FILE_DOWNLOADED);
    }

    void TearDown() override
    {
        Sync::NotificationCenter::getInstance()->removeListener(listener);
        if (sync)
            sync->stop();
        if (fileQueue)
            fileQueue->stop();
        retryQueue.reset();
        sync.reset();
        detector.reset();
        fileQueue.reset();
        if (io)
            io->stop();
        if (pool)
            pool->stop();
        TestServiceFixture::TearDown();
        const std::string cmd = "chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    // ---- driving the synchronizer ----

    /// The first run: the detector's initial scan, every event applied.
    void startSync()
    {
        sync->start(serviceRoot, operation);
        settle();
    }
    /// One detector cycle (the feeds, then any scan), then settle().
    void poll()
    {
        detector->real->runCycle();
        settle();
    }
    /// Waits until every emitted event is acknowledged or has a final result
    /// (anything but a started download), then until the download completion
    /// that acknowledged it has ended. A timeout fails the test with the
    /// events still open.
    void settle(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        {
            std::unique_lock<std::mutex> lock(detector->mutex);
            const bool done = detector->cond.wait_for(lock, timeout, [this] { return openEvents().empty(); });
            if (!done) {
                std::ostringstream open;
                for (uint32_t id : openEvents())
                    open << " " << id;
                ADD_FAILURE() << "events still open after " << timeout.count() << " s:" << open.str();
            }
        }
        // Completions hold the snapshot lock while they run.
        Sync::TempScheduler scheduler;
        Voveri::RecursiveFiberMutex::ScopedLock lock(snapshot->m_mutex);
    }
    /// Hands an event straight to the synchronizer, as the detector would
    /// (for server documents the test service refuses to hold); its result.
    int deliver(int type, const Sync::ItemPtr& item)
    {
        const uint32_t id = handId++;
        {
            std::lock_guard<std::mutex> lock(detector->mutex);
            detector->emitted.push_back(RecordingDetector::Emitted{id, type, item->getId()});
        }
        sync->onRemoteEvent(Sync::RemoteEvent(type, item, id, ""));
        std::lock_guard<std::mutex> lock(detector->mutex);
        return sync->results.count(id) ? sync->results[id] : kNoResult;
    }
    /// A server folder or file document made by hand.
    Sync::ItemPtr makeItem(bool folder, const std::string& id, const std::string& parentId, const std::string& name)
    {
        Sync::ItemPtr item;
        if (folder)
            item.reset(new Sync::Folder(Voveri::URI(service.serviceRootUrl() + "/folders/" + id), pool));
        else
            item.reset(new Sync::File(Voveri::URI(service.serviceRootUrl() + "/files/" + id), pool));
        item->setId(id);
        item->setParentId(parentId);
        item->setName(name);
        return item;
    }

    // ---- what happened to the events ----

    static const int kNoResult = -2;

    /// The latest result of the latest event for a server item; kNoResult when none.
    int resultFor(const std::string& itemId)
    {
        std::lock_guard<std::mutex> lock(detector->mutex);
        for (auto it = detector->emitted.rbegin(); it != detector->emitted.rend(); ++it)
            if (it->itemId == itemId)
                return sync->results.count(it->id) ? sync->results[it->id] : kNoResult;
        return kNoResult;
    }
    /// Whether the latest event for a server item was acknowledged.
    bool ackedFor(const std::string& itemId)
    {
        std::lock_guard<std::mutex> lock(detector->mutex);
        for (auto it = detector->emitted.rbegin(); it != detector->emitted.rend(); ++it)
            if (it->itemId == itemId)
                return detector->acked.count(it->id) != 0;
        return false;
    }
    /// Emitted events that are neither acknowledged nor finished; detector->mutex held.
    std::vector<uint32_t> openEvents()
    {
        std::vector<uint32_t> open;
        for (const RecordingDetector::Emitted& e : detector->emitted) {
            if (detector->acked.count(e.id))
                continue;
            auto r = sync->results.find(e.id);
            if (r == sync->results.end() || r->second == Sync::kDownloadStarted)
                open.push_back(e.id);
        }
        return open;
    }
    std::vector<Posted> takeNotes()
    {
        std::lock_guard<std::mutex> lock(detector->mutex);
        std::vector<Posted> out;
        out.swap(notes);
        return out;
    }

    // ---- server side, "from another device" ----

    ItemInfo setReadOnly(const std::string& path, bool readOnly) { return service.setFlags(path, readOnly ? "r" : ""); }

    // ---- local side ----

    std::string local(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    std::string relative(const std::string& path) const
    {
        return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
    }
    void write(const std::string& rel, const std::string& content, time_t mtime = 1700000000)
    {
        const std::string path = local(rel);
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        setMtime(rel, mtime);
    }
    void setMtime(const std::string& rel, time_t mtime)
    {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, local(rel).c_str(), times, 0));
    }
    std::string read(const std::string& rel) const
    {
        std::ifstream in(local(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& rel) const
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0;
    }
    bool isFolder(const std::string& rel) const
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    /// Read-only here means the owner-write bit is clear.
    bool readOnly(const std::string& rel) const
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
    }
    /// Names directly in a local folder, sorted.
    std::vector<std::string> entries(const std::string& rel) const
    {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(local(rel), ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().native());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool inTrash(const std::string& name) const
    {
        return boost::filesystem::exists(trashHome() + "/Trash/files/" + name);
    }

    // ---- snapshot and item tree ----

    /// The uuid of the folder row at a local path; empty when there is none.
    std::string folderRow(const std::string& rel)
    {
        std::string uuid, url, link;
        return snapshot->getDirectoryInfo(local(rel), uuid, url, link) ? uuid : std::string();
    }
    boost::shared_ptr<Sync::Snapshot::FileInfo> fileRow(const std::string& rel)
    {
        return snapshot->getFileInfo(local(rel), false);
    }
    SyncState state(const std::string& rel)
    {
        Sync::SyncItem::ptr item = tree.find(Sync::fs::Path(rel));
        return item ? item->GetState() : kSyncStateNone;
    }

    // The test's thread takes fiber locks (the queues' and the snapshot's).
    Sync::TempScheduler scheduler;
    const std::string userName = "tester";
    std::string dir;
    std::string root;
    Sync::Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<Sync::TarvikResource> serviceRoot;
    Sync::MetadataOperation::ptr operation;
    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;
    boost::shared_ptr<Sync::FileQueue> fileQueue;
    boost::shared_ptr<Sync::RetryQueue> retryQueue;
    Sync::Snapshot::ptr snapshot;
    Sync::Blacklist::ptr blacklist;
    Sync::NewSyncTree tree;
    boost::shared_ptr<RecordingEventSource> events;
    boost::shared_ptr<RecordingDetector> detector;
    boost::shared_ptr<HandlerSync> sync;
    int listener = 0;
    std::vector<Posted> notes;
    uint32_t handId = 1000000;
};

}  // namespace LmrTest
