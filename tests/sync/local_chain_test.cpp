// The whole local chain against the test sync service: files are changed on
// disk, a stand-in for the watcher reports them (a rescan of the sync folder,
// as the polling watcher asks for, or the per-path reports of the relay
// watcher), the real scanner and move filter (a short quiescence on a
// scheduler of its own with the real clock) pass them on, and the local synchronizer sends them to the service through
// the real file queue and retry queue, recording them in a real snapshot.
// Each scenario checks what reached the synchronizer, the notifications, the
// server, the local tree and the snapshot rows.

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
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/job.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/local/event_source.h"
#include "daemon/local/fs_scanner.h"
#include "daemon/local/move_filter.h"
#include "daemon/rest/file.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/tree/sync_tree.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/config.h"
#include "voveri/iomanager.h"
#include "voveri/timer.h"

namespace {

using namespace Sync;

const time_t T0 = 1700000000;  // the time of every file synchronised before a scenario
const time_t T1 = 1700000100;  // the time of the scenario's own writes
const time_t T2 = 1700000200;
const unsigned kQuiesceMs = 50;  // real time: only holds events back
const std::chrono::seconds kPatience(60);  // a wait that takes this long has failed

/// One event as the synchronizer receives it, paths relative to the sync folder.
struct Ev {
    LocalEvent::EventType type;
    LocalEvent::ItemType kind;
    std::string path;
    std::string newPath;
    bool operator==(const Ev& o) const
    {
        return type == o.type && kind == o.kind && path == o.path && newPath == o.newPath;
    }
    bool operator<(const Ev& o) const
    {
        return std::tie(path, newPath, type, kind) < std::tie(o.path, o.newPath, o.type, o.kind);
    }
};

std::ostream& operator<<(std::ostream& os, const Ev& e)
{
    static const char* types[] = {"Empty", "Start", "Stop", "Changed", "Moved", "Removed"};
    static const char* kinds[] = {"None", "File", "Folder"};
    os << "{" << types[e.type] << " " << kinds[e.kind] << " '" << e.path << "'";
    if (!e.newPath.empty())
        os << " -> '" << e.newPath << "'";
    return os << "}";
}

Ev changedFile(const std::string& p) { return Ev{LocalEvent::ItemChanged, LocalEvent::File, p, ""}; }
Ev changedFolder(const std::string& p) { return Ev{LocalEvent::ItemChanged, LocalEvent::Folder, p, ""}; }
Ev removedFile(const std::string& p) { return Ev{LocalEvent::ItemRemoved, LocalEvent::File, p, ""}; }
Ev removedFolder(const std::string& p) { return Ev{LocalEvent::ItemRemoved, LocalEvent::Folder, p, ""}; }
Ev movedFile(const std::string& a, const std::string& b) { return Ev{LocalEvent::ItemMoved, LocalEvent::File, a, b}; }
Ev movedFolder(const std::string& a, const std::string& b)
{
    return Ev{LocalEvent::ItemMoved, LocalEvent::Folder, a, b};
}

/// One notification: its type and code (the path is the key it is filed under).
struct Note {
    int64_t type;
    int code;
    bool operator==(const Note& o) const { return type == o.type && code == o.code; }
    bool operator<(const Note& o) const { return std::tie(type, code) < std::tie(o.type, o.code); }
};

std::ostream& operator<<(std::ostream& os, const Note& n)
{
    const char* t = n.type == NotificationType::FILE_UPLOADED     ? "up"
                    : n.type == NotificationType::FILE_DOWNLOADED ? "down"
                    : n.type == NotificationType::ROOT_PATH_MODIFIED ? "root"
                                                                     : "other";
    return os << t << " " << n.code;
}

Note up(int code) { return Note{NotificationType::FILE_UPLOADED, code}; }
Note down(int code) { return Note{NotificationType::FILE_DOWNLOADED, code}; }

/// Notifications by path (relative; "" for the sync folder), each path's in order.
typedef std::map<std::string, std::vector<Note> > Notes;

class LocalChain;

struct Scenario {
    std::string name;
    /// Server and snapshot state made before the chain starts (its scanner
    /// loads the snapshot at the start).
    std::function<void(LocalChain&)> seed;
    /// Items synchronised through the chain before the scenario; "x/" is a folder.
    std::vector<std::string> given;
    /// The local change.
    std::function<void(LocalChain&)> act;
    /// What the relay watcher reports; empty: the sync folder is rescanned.
    std::vector<Ev> relay;
    /// What reaches the synchronizer, in order (sorted when `anyOrder`).
    std::vector<Ev> delivered;
    bool anyOrder = false;
    /// The notifications the scenario causes.
    Notes posted;
    /// The server, the local tree and the snapshot afterwards.
    std::function<void(LocalChain&)> check;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

/// Holds the file queue's worker until it is opened, so that a test can
/// change a file between the queueing of its upload and the upload's start.
class GateJob : public Job {
public:
    explicit GateJob(const std::string& name)
        : Job([](Job::ptr) {}, boost::bind(&GateJob::onFinish, this), fs::Path(name))
    {
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    /// Waits until the worker has finished the gate (and so every job before it).
    bool waitPassed()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kPatience, [this] { return m_passed; });
    }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }

private:
    void onFinish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passed = true;
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
    bool m_passed = false;
};

/// The move filter's sink: hands every event to the synchronizer and
/// records it once it has been handled.
class Probe : public EventSink {
public:
    Probe(boost::shared_ptr<LocalSynchronizer> sync, const std::string& root) : m_sync(sync), m_root(root) {}

    void handleEvent(const LocalEvent& event) override
    {
        struct Record {
            Probe* probe;
            const LocalEvent& event;
            ~Record() { probe->record(event); }
        } record{this, event};
        m_sync->handleEvent(event);
    }

    /// After the event of `rel` has been handled, the next waits for release().
    void holdAfter(const std::string& rel)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = rel;
        m_released = false;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cond.notify_all();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen.size();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kPatience, [&] { return m_seen.size() >= n; });
    }
    std::vector<Ev> since(size_t from)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::vector<Ev>(m_seen.begin() + std::min(from, m_seen.size()), m_seen.end());
    }

private:
    std::string rel(const std::string& p) const
    {
        if (p == m_root)
            return "";
        return p.compare(0, m_root.size() + 1, m_root + "/") == 0 ? p.substr(m_root.size() + 1) : p;
    }
    void record(const LocalEvent& e)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_seen.push_back(Ev{e.type, e.kind, rel(e.path), e.newPath.empty() ? "" : rel(e.newPath)});
        m_cond.notify_all();
        if (!m_hold.empty() && m_seen.back().path == m_hold) {
            m_hold.clear();
            m_cond.wait(lock, [this] { return m_released; });
        }
    }

    boost::shared_ptr<LocalSynchronizer> m_sync;
    std::string m_root;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Ev> m_seen;
    std::string m_hold;
    bool m_released = true;
};

class LocalChain : public LmrTest::TestServiceFixture, public ::testing::WithParamInterface<Scenario> {
public:
    using LmrTest::TestServiceFixture::service;

    void SetUp() override
    {
        char tmpl[] = "/tmp/local_chain.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = dir + "/Lumora";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        quiesce = Voveri::Config::lookup("tarvik.movequiescetime");
        ASSERT_TRUE(quiesce);
        savedQuiesce = quiesce->toString();
        quiesce->fromString(std::to_string(kQuiesceMs));
        LmrTest::TestServiceFixture::SetUp();

        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        serviceRoot.reset(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
        serviceRoot->refresh();
        service.setMaxFileSize(4 << 20);
        service.setExtensions({".exe"});
        config = serviceRoot->getConfig();

        clock.reset(new Voveri::ManualClock(1000000));
        io.reset(new Voveri::IOManager(1));
        io->setClock(clock);
        fileQueue.reset(new FileQueue(pool));
        fileQueue->start(io);
        retryQueue = RetryQueue::create(io, fileQueue);
        snapshot.reset(new SQLiteSnapshot(dir + "/snapshot.db", ""));
        snapshot->setRootPath(root);
        // The engine's bootstrap and first remote sync leave the root row.
        LmrTest::ItemInfo rootItem = service.item("");
        snapshot->setDirectoryInfo(root, rootItem.id, rootItem.uri, CreateLinkBuffer(root));
        blacklist.reset(new Blacklist());
        blacklist->addRule("~$");
        blacklist->setRootPath(fs::Path(root));
        sync.reset(new LocalSynchronizer(io, snapshot, blacklist, fileQueue, retryQueue, MetadataOperation::create(),
                                         pool, serviceRoot, config, "tester", fs::Path(root), &tree));
        probe.reset(new Probe(sync, root));
        filterIo.reset(new Voveri::IOManager(1));
        filter.reset(new MoveFilter(filterIo, snapshot, fs::Path(root)));
        filter->setSink(probe);
        scanner.reset(new FsScanner(fs::Path(root), snapshot, io));
        scanner->setSink(filter);
        watcher.reset(new EventSource());
        watcher->setSink(scanner);
        listener = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) {
                std::lock_guard<std::mutex> lock(mutex);
                posted.push_back(std::make_pair(relative(n.path), Note{n.type, n.code}));
                cond.notify_all();
            },
            uint64_t(NotificationType::FILE_UPLOADED | NotificationType::FILE_DOWNLOADED |
                     NotificationType::ROOT_PATH_MODIFIED | NotificationType::ACCOUNT_ERROR_PERM));
    }
    void TearDown() override
    {
        probe->release();
        for (const boost::shared_ptr<GateJob>& g : gates)
            g->open();
        if (started)
            watcher->sendStopEvent();
        NotificationCenter::getInstance()->removeListener(listener);
        fileQueue->stop();
        retryQueue.reset();
        watcher.reset();
        scanner.reset();
        filter.reset();
        probe.reset();
        sync.reset();
        fileQueue.reset();
        filterIo->stop();
        io->stop();
        pool->stop();
        LmrTest::TestServiceFixture::TearDown();
        quiesce->fromString(savedQuiesce);
        std::string cmd = "chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    // The local tree.
    std::string local(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    std::string relative(const std::string& p) const
    {
        if (p == root)
            return "";
        return p.compare(0, root.size() + 1, root + "/") == 0 ? p.substr(root.size() + 1) : p;
    }
    void mkdirs(const std::string& rel)
    {
        ASSERT_EQ(0, system(("mkdir -p '" + local(rel) + "'").c_str()));
    }
    void write(const std::string& rel, const std::string& content, time_t mtime = T1)
    {
        std::string path = local(rel);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        setTime(rel, mtime);
    }
    void setTime(const std::string& rel, time_t mtime)
    {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, local(rel).c_str(), times, AT_SYMLINK_NOFOLLOW));
    }
    void move(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(0, ::rename(local(from).c_str(), local(to).c_str())) << from << " -> " << to;
    }
    void removeTree(const std::string& rel)
    {
        ASSERT_EQ(0, system(("chmod -R u+w '" + local(rel) + "'; rm -rf '" + local(rel) + "'").c_str()));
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
    mode_t modeOf(const std::string& rel) const
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    time_t mtimeOf(const std::string& rel) const
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 ? st.st_mtime : 0;
    }

    // The snapshot and the item tree.
    boost::shared_ptr<Snapshot::FileInfo> row(const std::string& rel)
    {
        return snapshot->getFileInfo(local(rel), false);
    }
    bool folderRow(const std::string& rel, std::string* uuid = nullptr)
    {
        std::string id, url, link;
        bool found = snapshot->getDirectoryInfo(local(rel), id, url, link) && !url.empty();
        if (uuid)
            *uuid = id;
        return found;
    }
    SyncState state(const std::string& rel)
    {
        SyncItem::ptr item = tree.find(fs::Path(rel));
        return item ? item->GetState() : kSyncStateNone;
    }

    // The chain.
    /// Starts the chain as the polling watcher does: the start event, then a
    /// rescan, whose first report is the sync folder itself.
    /// The folders that the snapshot knows (their rows keep no time, so the
    /// first rescan reports each as changed), also the sync folder: they are
    /// found on the server and in step.
    void start()
    {
        size_t n = probe->count();
        watcher->sendStartEvent();
        started = true;
        ASSERT_TRUE(probe->waitFor(n + 1));
        std::vector<Ev> known = {changedFolder("")};
        for (const std::string& folder : foldersOnDisk())
            known.push_back(changedFolder(folder));
        size_t at = mark();
        pinFolderTimes();
        rescan();
        ASSERT_TRUE(probe->waitFor(n + 1 + known.size()));
        ASSERT_EQ(known, probe->since(n + 1));
        for (const Ev& e : known)
            ASSERT_EQ(kNoError, waitFinal(e.path, at)) << e;
    }
    /// Every folder below the sync folder, parents first.
    std::vector<std::string> foldersOnDisk()
    {
        std::vector<std::string> out;
        std::string cmd = "cd '" + root + "' && find . -mindepth 1 -type d | sort";
        FILE* f = popen(cmd.c_str(), "r");
        char line[4096];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            s.erase(s.find_last_not_of("\n") + 1);
            out.push_back(s.substr(2));
        }
        if (f)
            pclose(f);
        return out;
    }
    std::vector<std::string> filesIn(const std::string& rel)
    {
        std::vector<std::string> out;
        FILE* f = popen(("cd '" + root + "' && find '" + rel + "' -type f | sort").c_str(), "r");
        char line[4096];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            s.erase(s.find_last_not_of("\n") + 1);
            out.push_back(s);
        }
        if (f)
            pclose(f);
        return out;
    }
    /// Gives every folder one fixed time. A folder's time moves with its
    /// entries, and the scanner reports a known folder whose time moved as
    /// changed (harmless: it is found in step); fixed times keep each
    /// scenario's events to what it is about.
    void pinFolderTimes()
    {
        std::string cmd = "find '" + root + "' -type d -exec touch -h -d @" + std::to_string(T0) +
                          " {} + 2>/dev/null; true";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    void rescan()
    {
        watcher->sendEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, root, "", true));
    }
    void report(const std::vector<Ev>& events)
    {
        for (const Ev& e : events)
            watcher->sendEvent(LocalEvent(e.type, e.kind, local(e.path), e.newPath.empty() ? "" : local(e.newPath)));
    }
    /// Reports (a rescan when `events` is empty) and waits until the
    /// synchronizer has handled `expected` events.
    std::vector<Ev> deliver(const std::vector<Ev>& events, size_t expected)
    {
        size_t from = probe->count();
        pinFolderTimes();
        if (events.empty())
            rescan();
        else
            report(events);
        EXPECT_TRUE(probe->waitFor(from + expected)) << "only " << probe->count() - from << " events arrived";
        return probe->since(from);
    }

    // Notifications.
    size_t mark()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return posted.size();
    }
    Notes notesSince(size_t from)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return collect(from);
    }
    /// Waits until every path of `expected` has had as many notifications
    /// since `from`; returns what arrived.
    Notes waitNotes(const Notes& expected, size_t from)
    {
        std::unique_lock<std::mutex> lock(mutex);
        bool complete = cond.wait_for(lock, kPatience, [&] {
            Notes got = collect(from);
            for (const auto& e : expected)
                if (got[e.first].size() < e.second.size())
                    return false;
            return true;
        });
        EXPECT_TRUE(complete) << "notifications still missing";
        return collect(from);
    }
    /// Waits for the first notification of `rel` since `from` whose code is final (not "queued").
    int waitFinal(const std::string& rel, size_t from)
    {
        std::unique_lock<std::mutex> lock(mutex);
        int code = -1;
        cond.wait_for(lock, kPatience, [&] {
            for (size_t i = from; i < posted.size(); ++i)
                if (posted[i].first == rel && posted[i].second.code != kUploadStarted) {
                    code = posted[i].second.code;
                    return true;
                }
            return false;
        });
        return code;
    }

    /// Synchronises the given items through the chain (files with T0).
    void establish(const std::vector<std::string>& items)
    {
        if (items.empty())
            return;
        for (const std::string& item : items) {
            if (item.back() == '/')
                mkdirs(item.substr(0, item.size() - 1));
            else
                write(item, "given " + item, T0);
        }
        size_t at = mark();
        deliver({}, items.size());
        for (const std::string& item : items) {
            std::string rel = item.back() == '/' ? item.substr(0, item.size() - 1) : item;
            ASSERT_EQ(kNoError, waitFinal(rel, at)) << rel;
        }
    }
    /// Holds the file queue's worker from now on until the gate is opened.
    boost::shared_ptr<GateJob> closeGate()
    {
        boost::shared_ptr<GateJob> gate(new GateJob("/gate" + std::to_string(gates.size())));
        gates.push_back(gate);
        fileQueue->addJob(gate);
        return gate;
    }
    size_t countRequests(const std::string& method, const std::string& pathPart)
    {
        size_t n = 0;
        for (const auto& r : service.requests())
            if (r.method == method && r.path().find(pathPart) != std::string::npos)
                ++n;
        return n;
    }

    /// Content downloads made.
    size_t downloads()
    {
        size_t n = 0;
        for (const auto& r : service.requests()) {
            std::string p = r.path();
            if (r.method == "GET" && p.size() > 5 && p.compare(p.size() - 5, 5, "/data") == 0)
                ++n;
        }
        return n;
    }

    /// A file synchronised with `content` at `mtime`: server, local copy, row and tree agree.
    void expectInStep(const std::string& rel, const std::string& content, time_t mtime)
    {
        SCOPED_TRACE(rel);
        LmrTest::ItemInfo item = service.item(rel);
        ASSERT_TRUE(item.exists);
        EXPECT_FALSE(item.folder);
        EXPECT_EQ(fs::Path(rel).getFilename().str(), item.name);
        EXPECT_EQ(content, service.content(rel));
        EXPECT_EQ(mtime * 1000LL, item.mtime);
        EXPECT_EQ(content, read(rel));
        EXPECT_EQ(mtime, mtimeOf(rel));
        EXPECT_NE(0, modeOf(rel) & 0200) << "the local file keeps its mode";
        boost::shared_ptr<Snapshot::FileInfo> r = row(rel);
        ASSERT_TRUE(r);
        EXPECT_EQ(item.id, r->uuid);
        EXPECT_EQ(mtime, r->mtime);
        EXPECT_EQ(int64_t(item.ver), r->stime);
        EXPECT_EQ(item.uri, r->url);
        EXPECT_EQ(kSyncStateInSync, state(rel));
    }
    void expectFolderInStep(const std::string& rel)
    {
        SCOPED_TRACE(rel);
        LmrTest::ItemInfo item = service.item(rel);
        ASSERT_TRUE(item.exists);
        EXPECT_TRUE(item.folder);
        std::string uuid;
        EXPECT_TRUE(folderRow(rel, &uuid));
        EXPECT_EQ(item.id, uuid);
    }
    /// Neither the server nor the snapshot has the item.
    void expectGone(const std::string& rel)
    {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(service.item(rel).exists);
        EXPECT_FALSE(row(rel));
        EXPECT_FALSE(folderRow(rel));
    }
    /// Refused locally: nothing on the server or in the snapshot, the local item kept.
    void expectRefused(const std::string& rel, SyncState st)
    {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(service.item(rel).exists);
        EXPECT_FALSE(row(rel));
        EXPECT_TRUE(exists(rel));
        EXPECT_EQ(st, state(rel));
    }

    TempScheduler scheduler;
    std::string dir, root;
    Voveri::ConfigVarBase::ptr quiesce;
    std::string savedQuiesce;
    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    boost::shared_ptr<ConfigResource> config;
    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;        // the file queue's timers and the retry queue: manual clock
    boost::shared_ptr<Voveri::IOManager> filterIo;  // the move filter: real clock
    boost::shared_ptr<FileQueue> fileQueue;
    boost::shared_ptr<RetryQueue> retryQueue;
    boost::shared_ptr<Snapshot> snapshot;
    boost::shared_ptr<Blacklist> blacklist;
    NewSyncTree tree;
    boost::shared_ptr<LocalSynchronizer> sync;
    boost::shared_ptr<Probe> probe;
    boost::shared_ptr<MoveFilter> filter;
    boost::shared_ptr<FsScanner> scanner;
    boost::shared_ptr<EventSource> watcher;
    std::vector<boost::shared_ptr<GateJob> > gates;
    bool started = false;
    int listener = 0;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<std::string, Note> > posted;

private:
    Notes collect(size_t from) const
    {
        Notes out;
        for (size_t i = from; i < posted.size(); ++i)
            out[posted[i].first].push_back(posted[i].second);
        return out;
    }
};

/// A share that the server marks read-only, as the remote side leaves it
/// locally: copies with the server's times, rows, read-only modes.
void seedReadOnlyShare(LocalChain& t)
{
    t.service.createFolder("Share");
    t.service.createFolder("Share/sub");
    t.service.createFile("Share/r.txt", "server r", 1600000000000LL);
    t.service.createFile("Share/sub/f.txt", "server f", 1600000100000LL);
    t.service.setFlags("Share", "r");
    for (const char* folder : {"Share", "Share/sub"}) {
        t.mkdirs(folder);
        LmrTest::ItemInfo item = t.service.item(folder);
        t.snapshot->setDirectoryInfo(t.local(folder), item.id, item.uri, CreateLinkBuffer(t.local(folder)));
    }
    for (const char* file : {"Share/r.txt", "Share/sub/f.txt"}) {
        t.write(file, t.service.content(file), t.service.item(file).mtime / 1000);
        File::ptr server(new File(Voveri::URI(t.service.item(file).uri), t.pool));
        server->refresh();
        t.snapshot->setRemoteFileInfo(t.local(file), server);
        ::chmod(t.local(file).c_str(), 0444);
    }
    ::chmod(t.local("Share/sub").c_str(), 0555);
    ::chmod(t.local("Share").c_str(), 0555);
}

/// Runs `fn` with the owner-write bit of the folder set, then clears it again.
void inWritable(LocalChain& t, const std::string& rel, const std::function<void()>& fn)
{
    ::chmod(t.local(rel).c_str(), 0755);
    fn();
    ::chmod(t.local(rel).c_str(), 0555);
}

/// A restored file: the server's content, time and read-only mode, a row
/// rewritten from the server, a parent still read-only.
void expectRestored(LocalChain& t, const std::string& rel, time_t mtime)
{
    SCOPED_TRACE(rel);
    EXPECT_EQ(t.service.content(rel), t.read(rel));
    EXPECT_EQ(0, t.modeOf(rel) & 0222);
    EXPECT_EQ(mtime, t.mtimeOf(rel));
    boost::shared_ptr<Snapshot::FileInfo> r = t.row(rel);
    ASSERT_TRUE(r);
    EXPECT_EQ(t.service.item(rel).id, r->uuid);
    EXPECT_EQ(mtime, r->mtime);
    EXPECT_EQ(0, t.modeOf(fs::Path(rel).getParent().str()) & 0222);
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> out;
    auto add = [&out](Scenario s) { out.push_back(s); };
    const Notes none;

    {
        Scenario s;
        s.name = "NewFileInAKnownFolder";
        s.given = {"docs/"};
        s.act = [](LocalChain& t) { t.write("docs/a.txt", "hello"); };
        s.delivered = {changedFile("docs/a.txt")};
        s.posted = {{"docs/a.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) { t.expectInStep("docs/a.txt", "hello", T1); };
        add(s);
    }
    {
        Scenario s;
        s.name = "NewEmptyFile";
        s.act = [](LocalChain& t) { t.write("empty.txt", ""); };
        s.delivered = {changedFile("empty.txt")};
        s.posted = {{"empty.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("empty.txt", "", T1);
            EXPECT_EQ(0u, t.service.item("empty.txt").size);
            EXPECT_EQ(0u, t.countRequests("POST", "/upload")) << "an empty file has no content to send";
        };
        add(s);
    }
    {
        // Only "a" is known: the file's parent chain is made top-down, one
        // fetch of "a" and one creation each for "b" and "c".
        Scenario s;
        s.name = "NewFileInNewFolders";
        s.given = {"a/"};
        s.act = [](LocalChain& t) {
            t.mkdirs("a/b/c");
            t.write("a/b/c/f.txt", "deep");
            t.service.clearRequests();
        };
        s.relay = {changedFile("a/b/c/f.txt")};
        s.delivered = {changedFile("a/b/c/f.txt")};
        s.posted = {{"a/b/c/f.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            std::vector<LmrTest::RequestRecord> log = t.service.requests();
            std::string a = t.service.item("a").id, b = t.service.item("a/b").id;
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ("GET", log[0].method);
            EXPECT_NE(std::string::npos, log[0].path().find(a));
            EXPECT_EQ("POST", log[1].method);
            EXPECT_NE(std::string::npos, log[1].path().find(a + "/ls"));
            EXPECT_EQ("POST", log[2].method);
            EXPECT_NE(std::string::npos, log[2].path().find(b + "/ls"));
            EXPECT_EQ(1u, t.countRequests("GET", a)) << "a is fetched once";
            EXPECT_EQ(0u, t.countRequests("GET", t.service.item("a/b/c").id)) << "c is known from its creation";
            EXPECT_EQ(2u, t.countRequests("POST", "/ls") - 1) << "b and c are created, then the file";
            t.expectFolderInStep("a/b");
            t.expectFolderInStep("a/b/c");
            t.expectInStep("a/b/c/f.txt", "deep", T1);
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "EditOfAnInStepFile";
        s.given = {"e.txt"};
        s.act = [](LocalChain& t) { t.write("e.txt", "edited"); };
        s.delivered = {changedFile("e.txt")};
        s.posted = {{"e.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("e.txt", "edited", T1);
            EXPECT_EQ(2u, t.service.item("e.txt").ver);
            EXPECT_EQ("given e.txt", t.service.content("e.txt", 1));
        };
        add(s);
    }
    {
        // The time alone changed: a new version with the same content.
        Scenario s;
        s.name = "TouchOnly";
        s.given = {"t.txt"};
        s.act = [](LocalChain& t) { t.setTime("t.txt", T1); };
        s.delivered = {changedFile("t.txt")};
        s.posted = {{"t.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("t.txt", "given t.txt", T1);
            EXPECT_EQ(2u, t.service.item("t.txt").ver);
        };
        add(s);
    }
    {
        // A polled rename: the removal and the new name are joined into one move.
        Scenario s;
        s.name = "RenameOfAFile";
        s.given = {"m.txt"};
        s.act = [](LocalChain& t) { t.move("m.txt", "n.txt"); };
        s.delivered = {movedFile("m.txt", "n.txt")};
        s.posted = {{"m.txt", {up(kNoError)}}, {"n.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ(0u, t.countRequests("POST", "/upload"));
            t.expectInStep("n.txt", "given m.txt", T0);
            EXPECT_FALSE(t.service.item("m.txt").exists);
            EXPECT_FALSE(t.row("m.txt"));
            EXPECT_EQ(1u, t.service.item("n.txt").ver);
        };
        add(s);
    }
    {
        // Moved into a folder the server does not have yet: the move makes it.
        Scenario s;
        s.name = "MoveIntoANewFolder";
        s.given = {"m.txt"};
        s.act = [](LocalChain& t) {
            t.mkdirs("new");
            t.move("m.txt", "new/m.txt");
        };
        s.relay = {movedFile("m.txt", "new/m.txt")};
        s.delivered = {movedFile("m.txt", "new/m.txt")};
        s.posted = {{"m.txt", {up(kNoError)}}, {"new/m.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectFolderInStep("new");
            t.expectInStep("new/m.txt", "given m.txt", T0);
            EXPECT_FALSE(t.service.item("m.txt").exists);
            EXPECT_FALSE(t.row("m.txt"));
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "CaseOnlyRename";
        s.given = {"c.txt"};
        s.act = [](LocalChain& t) { t.move("c.txt", "C.txt"); };
        s.relay = {movedFile("c.txt", "C.txt")};
        s.delivered = {movedFile("c.txt", "C.txt")};
        s.posted = {{"c.txt", {up(kNoError)}}, {"C.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("C.txt", "given c.txt", T0);
            EXPECT_EQ("C.txt", t.service.tree().back().name);
            EXPECT_EQ(1u, t.countRequests("POST", "/mv"));
        };
        add(s);
    }
    {
        // The same found by a rescan: the name spelt differently on disk is
        // reported as a move from the old spelling.
        Scenario s;
        s.name = "CaseOnlyRenamePolled";
        s.given = {"p.txt"};
        s.act = [](LocalChain& t) { t.move("p.txt", "P.txt"); };
        s.delivered = {movedFile("p.txt", "P.txt")};
        s.posted = {{"p.txt", {up(kNoError)}}, {"P.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("P.txt", "given p.txt", T0);
            EXPECT_EQ(1u, t.countRequests("POST", "/mv"));
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "RenamePlusEdit";
        s.given = {"r.txt"};
        s.act = [](LocalChain& t) {
            t.move("r.txt", "s.txt");
            t.write("s.txt", "renamed and edited");
        };
        s.delivered = {movedFile("r.txt", "s.txt")};
        s.posted = {{"r.txt", {up(kNoError)}}, {"s.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("s.txt", "renamed and edited", T1);
            EXPECT_EQ(2u, t.service.item("s.txt").ver);
            EXPECT_FALSE(t.service.item("r.txt").exists);
        };
        add(s);
    }
    {
        // A polled folder rename: the folder's move carries its rows along;
        // the file inside, reported as moved too, follows the folder onto
        // itself, and its change finds it already in step.
        Scenario s;
        s.name = "RenameOfAFolder";
        s.given = {"f/", "f/x.txt"};
        s.act = [](LocalChain& t) { t.move("f", "g"); };
        s.delivered = {movedFolder("f", "g"), changedFile("g/x.txt")};
        s.posted = {{"f", {up(kNoError)}}, {"g", {up(kNoError)}}, {"g/x.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ(0u, t.countRequests("POST", "/upload"));
            t.expectFolderInStep("g");
            t.expectInStep("g/x.txt", "given f/x.txt", T0);
            t.expectGone("f");
            EXPECT_FALSE(t.row("f/x.txt"));
        };
        add(s);
    }
    {
        // A file renamed and then its folder, both within one poll: the
        // file's move is sent after the folder's, from where that put it,
        // so the server file is renamed, not uploaded again beside it.
        Scenario s;
        s.name = "RenameInAFolderThenOfTheFolder";
        s.given = {"f/", "f/x.txt"};
        s.act = [](LocalChain& t) {
            t.move("f/x.txt", "f/y.txt");
            t.move("f", "g");
        };
        s.delivered = {movedFolder("f", "g"), movedFile("g/x.txt", "g/y.txt")};
        s.posted = {{"f", {up(kNoError)}}, {"g", {up(kNoError)}}, {"g/x.txt", {up(kNoError)}}, {"g/y.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ(0u, t.countRequests("POST", "/upload"));
            t.expectInStep("g/y.txt", "given f/x.txt", T0);
            EXPECT_FALSE(t.service.item("g/x.txt").exists);
            EXPECT_FALSE(t.row("g/x.txt"));
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "DeleteOfAFile";
        s.given = {"d.txt", "keep.txt"};
        s.act = [](LocalChain& t) { ASSERT_EQ(0, ::unlink(t.local("d.txt").c_str())); };
        s.relay = {removedFile("d.txt")};
        s.delivered = {removedFile("d.txt")};
        s.posted = {{"d.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectGone("d.txt");
            EXPECT_FALSE(t.tree.find(fs::Path("d.txt")));
            t.expectInStep("keep.txt", "given keep.txt", T0);
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "DeleteOfAFolder";
        s.given = {"d/", "d/in.txt", "d/e/", "d/e/deeper.txt"};
        s.act = [](LocalChain& t) { t.removeTree("d"); };
        // The scanner reports every item of the folder; only the folder is
        // removed on the server, the rest finds no row.
        s.delivered = {removedFolder("d"), removedFolder("d/e"), removedFile("d/e/deeper.txt"), removedFile("d/in.txt")};
        s.posted = {{"d", {up(kNoError)}},
                    {"d/e", {up(kNoError)}},
                    {"d/e/deeper.txt", {up(kNoError)}},
                    {"d/in.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ(1u, t.countRequests("POST", "/rm"));
            for (const char* rel : {"d", "d/in.txt", "d/e", "d/e/deeper.txt"})
                t.expectGone(rel);
        };
        add(s);
    }
    {
        // Another device removed it already: the server's 404 counts as done.
        Scenario s;
        s.name = "DeleteOfAFileGoneOnTheServer";
        s.given = {"both.txt"};
        s.act = [](LocalChain& t) {
            t.service.remove("both.txt");
            ASSERT_EQ(0, ::unlink(t.local("both.txt").c_str()));
        };
        s.delivered = {removedFile("both.txt")};
        s.posted = {{"both.txt", {up(kNoError)}}};
        s.check = [](LocalChain& t) { t.expectGone("both.txt"); };
        add(s);
    }
    {
        Scenario s;
        s.name = "TheSyncFolderDeleted";
        s.given = {"x.txt"};
        s.act = [](LocalChain& t) {
            t.removeTree("");
            t.service.clearRequests();
        };
        s.relay = {removedFolder("")};
        s.delivered = {removedFolder("")};
        s.posted = {{"", {Note{NotificationType::ROOT_PATH_MODIFIED, 0}}}};
        s.check = [](LocalChain& t) {
            EXPECT_TRUE(t.service.requests().empty());
            EXPECT_TRUE(t.service.item("x.txt").exists);
            EXPECT_TRUE(t.row("x.txt"));
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "BlacklistedItem";
        s.act = [](LocalChain& t) {
            t.write("backup.txt~", "ignored");
            t.service.clearRequests();
        };
        s.delivered = {changedFile("backup.txt~")};
        s.posted = none;
        s.check = [](LocalChain& t) {
            t.expectRefused("backup.txt~", kSyncStateBlacklisted);
            EXPECT_TRUE(t.service.requests().empty());
        };
        add(s);
    }
    {
        // Refused by name before anything is sent; the local files stay.
        static const std::vector<std::pair<std::string, int> > names = {
            {"n:x", kUploadErrorPathContainsIllegalCharacter},
            {"n|x", kUploadErrorPathContainsIllegalCharacter},
            {"n\\x", kUploadErrorPathContainsIllegalCharacter},
            {"n\"x", kUploadErrorPathContainsIllegalCharacter},
            {"n<x", kUploadErrorPathContainsIllegalCharacter},
            {"n>x", kUploadErrorPathContainsIllegalCharacter},
            {"n*x", kUploadErrorPathContainsIllegalCharacter},
            {"n?x.exe", kUploadErrorPathContainsIllegalCharacter},  // the name wins over the extension
            {"tab\tx", kUploadErrorPathContainsIllegalWhitespace},
            {"lf\nx", kUploadErrorPathContainsIllegalWhitespace},
            {"cr\rx", kUploadErrorPathContainsIllegalWhitespace},
            {"ctl\x01x", kUploadErrorPathContainsInvalidCharacter},
            {"bad\xff.txt", kUploadErrorPathContainsInvalidCharacter},
            {"tool.EXE", kUploadBadExtension},
        };
        Scenario s;
        s.name = "RefusedNames";
        s.act = [](LocalChain& t) {
            for (const auto& n : names)
                t.write(n.first, "12345");
            t.service.clearRequests();
        };
        for (const auto& n : names) {
            s.delivered.push_back(changedFile(n.first));
            s.posted[n.first] = {up(n.second)};
        }
        s.anyOrder = true;
        s.check = [](LocalChain& t) {
            for (const auto& n : names)
                t.expectRefused(n.first, kSyncStateError);
            EXPECT_TRUE(t.service.requests().empty());
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "TooLarge";
        s.act = [](LocalChain& t) {
            t.service.setMaxFileSize(1000);
            t.config->refresh();
            t.write("big.bin", std::string(1001, 'b'));
            t.write("max.bin", std::string(1000, 'm'));
        };
        s.delivered = {changedFile("big.bin"), changedFile("max.bin")};
        s.posted = {{"big.bin", {up(kUploadTooLarge)}}, {"max.bin", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectRefused("big.bin", kSyncStateError);
            t.expectInStep("max.bin", std::string(1000, 'm'), T1);
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "SymbolicLinkAndFifo";
        s.act = [](LocalChain& t) {
            ASSERT_EQ(0, ::symlink("/etc/hostname", t.local("link").c_str()));
            ASSERT_EQ(0, ::mkfifo(t.local("fifo").c_str(), 0600));
            t.service.clearRequests();
        };
        s.relay = {changedFile("link"), changedFile("fifo")};
        s.delivered = {changedFile("link"), changedFile("fifo")};
        s.posted = {{"link", {up(kUploadErrorSymlink)}}, {"fifo", {up(kUploadErrorFifo)}}};
        s.check = [](LocalChain& t) {
            t.expectRefused("link", kSyncStateError);
            t.expectRefused("fifo", kSyncStateError);
            EXPECT_TRUE(t.service.requests().empty());
        };
        add(s);
    }
    {
        // Two spellings of one name: the first synchronises, the second is
        // refused and reported, and the first one's server copy is untouched.
        Scenario s;
        s.name = "TwoSpellingsInOneFolder";
        s.act = [](LocalChain& t) {
            t.write("A.txt", "first");
            t.write("a.txt", "second");
        };
        s.relay = {changedFile("A.txt"), changedFile("a.txt")};
        s.delivered = {changedFile("A.txt"), changedFile("a.txt")};
        s.posted = {{"A.txt", {up(kUploadStarted), up(kNoError)}},
                    {"a.txt", {up(kUploadErrorPathContainsIllegalCharacter)}}};
        s.check = [](LocalChain& t) {
            LmrTest::ItemInfo item = t.service.item("A.txt");
            ASSERT_TRUE(item.exists);
            EXPECT_EQ("A.txt", item.name);
            EXPECT_EQ("first", t.service.content("A.txt"));
            EXPECT_EQ(1u, item.ver);
            EXPECT_EQ(1u, t.service.tree().size() - 1) << "one server file";
            EXPECT_EQ("second", t.read("a.txt"));
            EXPECT_EQ("first", t.read("A.txt"));
            ASSERT_TRUE(t.row("A.txt"));
            EXPECT_EQ(item.id, t.row("A.txt")->uuid);
        };
        add(s);
    }
    {
        // The same for two Unicode forms of one name. Without a server copy
        // yet, the first in byte order synchronises (the decomposed one here,
        // though it is reported second); the server keeps the name composed.
        static const std::string composed = "caf\xc3\xa9.txt", decomposed = "cafe\xcc\x81.txt";
        Scenario s;
        s.name = "TwoUnicodeFormsInOneFolder";
        s.act = [](LocalChain& t) {
            t.write(composed, "composed");
            t.write(decomposed, "decomposed");
        };
        s.relay = {changedFile(composed), changedFile(decomposed)};
        s.delivered = {changedFile(composed), changedFile(decomposed)};
        s.posted = {{composed, {up(kUploadErrorPathContainsIllegalCharacter)}},
                    {decomposed, {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            LmrTest::ItemInfo item = t.service.item(composed);
            ASSERT_TRUE(item.exists);
            EXPECT_EQ(composed, item.name);
            EXPECT_EQ("decomposed", t.service.content(composed));
            EXPECT_EQ(1u, item.ver);
            EXPECT_EQ(1u, t.service.tree().size() - 1) << "one server file";
            EXPECT_EQ("composed", t.read(composed));
            EXPECT_EQ("decomposed", t.read(decomposed));
        };
        add(s);
    }
    {
        // Changed after its upload was queued and before it ran: the content
        // read is not what was queued, so the upload is queued again.
        Scenario s;
        s.name = "FileChangedWhileUploading";
        s.act = [](LocalChain& t) {
            boost::shared_ptr<GateJob> gate = t.closeGate();
            t.write("changing.txt", "first content");
            size_t at = t.mark();
            t.deliver({}, 1);
            EXPECT_EQ((Notes{{"changing.txt", {up(kUploadStarted)}}}), t.notesSince(at));
            t.write("changing.txt", "second content, longer", T2);
            gate->open();
            EXPECT_EQ(kNoError, t.waitFinal("changing.txt", at));
            // The watcher's report of the change comes after: in step, nothing sent.
            t.deliver({changedFile("changing.txt")}, 1);
        };
        s.relay = {};
        s.delivered = {};
        s.posted = {{"changing.txt", {up(kUploadStarted), up(kUploadStarted), up(kNoError), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("changing.txt", "second content, longer", T2);
            EXPECT_EQ(1u, t.service.item("changing.txt").ver);
        };
        add(s);
    }
    {
        // Edited again while its first upload waits: the waiting job is
        // withdrawn and only the newer content goes up, once.
        Scenario s;
        s.name = "EditedAgainWhileItsUploadWaits";
        s.act = [](LocalChain& t) {
            boost::shared_ptr<GateJob> gate = t.closeGate();
            t.write("twice.txt", "first");
            t.deliver({}, 1);
            t.write("twice.txt", "second, newer", T2);
            t.deliver({}, 1);
            gate->open();
        };
        s.posted = {{"twice.txt", {up(kUploadStarted), up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("twice.txt", "second, newer", T2);
            EXPECT_EQ(1u, t.service.item("twice.txt").ver);
            EXPECT_EQ(1u, t.countRequests("POST", "/upload"));
        };
        add(s);
    }
    {
        // Removed after its upload was queued: the job ends without a report,
        // the watcher's report of the removal finds nothing to remove.
        Scenario s;
        s.name = "FileDeletedBeforeItsJobRuns";
        s.act = [](LocalChain& t) {
            boost::shared_ptr<GateJob> gate = t.closeGate();
            t.write("vanish.txt", "soon gone");
            size_t at = t.mark();
            t.deliver({}, 1);
            ASSERT_EQ(0, ::unlink(t.local("vanish.txt").c_str()));
            gate->open();
            boost::shared_ptr<GateJob> after = t.closeGate();
            after->open();
            ASSERT_TRUE(after->waitPassed());
            EXPECT_EQ((Notes{{"vanish.txt", {up(kUploadStarted)}}}), t.notesSince(at));
            EXPECT_FALSE(t.tree.find(fs::Path("vanish.txt")));
            t.deliver({removedFile("vanish.txt")}, 1);
        };
        s.posted = {{"vanish.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectGone("vanish.txt");
            EXPECT_EQ(0u, t.countRequests("POST", "/upload"));
            EXPECT_FALSE(t.tree.find(fs::Path("vanish.txt")));
        };
        add(s);
    }
    {
        // The connection drops in the middle of a two-block upload; the retry
        // queue's next tick sends it again, and the error is cleared.
        Scenario s;
        s.name = "NetworkFailureMidUploadRetried";
        s.act = [](LocalChain& t) {
            // Cut after the status line: on a reused connection that closes
            // before an answer line arrived, libcurl sends the request again.
            t.service.addFault({"POST", "/data/api/uploads/*", 0, 1, 0, 0, "", 30});
            t.write("net.bin", std::string(1536 * 1024, 'n'));
            size_t at = t.mark();
            t.deliver({}, 1);
            EXPECT_EQ(kUnknownError, t.waitFinal("net.bin", at));
            EXPECT_EQ(kSyncStateError, t.state("net.bin"));
            EXPECT_FALSE(t.service.item("net.bin").exists);
            EXPECT_EQ(1u, t.retryQueue->size());
            t.clock->advance(RetryQueue::kRetryPeriod);
        };
        s.posted = {{"net.bin", {up(kUploadStarted), up(kUnknownError), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("net.bin", std::string(1536 * 1024, 'n'), T1);
            EXPECT_EQ(0u, t.retryQueue->size());
        };
        add(s);
    }
    {
        // The completion creates the file in the folder its upload was queued
        // for without fetching it again; when that creation finds no folder,
        // the next attempt fetches the folder (or makes it again) and creates
        // the file there.
        Scenario s;
        s.name = "CreationFindsNoFolder";
        s.given = {"docs/"};
        s.act = [](LocalChain& t) {
            t.service.addFault({"POST", "/data/api/folders/" + t.service.item("docs").id + "/ls", 0, 1, 0, 404, ""});
            t.write("docs/n.txt", "content");
        };
        s.delivered = {changedFile("docs/n.txt")};
        s.posted = {{"docs/n.txt", {up(kUploadStarted), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            t.expectInStep("docs/n.txt", "content", T1);
            std::vector<std::string> seen;
            for (const auto& r : t.service.requests()) {
                std::string p = r.path();
                seen.push_back(r.method + (p.size() > 3 && p.compare(p.size() - 3, 3, "/ls") == 0 ? " ls"
                                           : p.find("/upload") != std::string::npos ? " upload" : " item") +
                               " " + std::to_string(r.status));
            }
            EXPECT_EQ((std::vector<std::string>{"GET item 200", "POST upload 201", "POST ls 404", "GET item 200",
                                                "POST ls 201"}),
                      seen);
        };
        add(s);
    }
    {
        // Quota full: reported and retried; once there is room it goes up.
        Scenario s;
        s.name = "QuotaFullThenRoom";
        s.act = [](LocalChain& t) {
            t.service.setQuota(10);
            t.write("quota.txt", "more than ten bytes");
            size_t at = t.mark();
            t.deliver({}, 1);
            EXPECT_EQ(kUploadNoSpace, t.waitFinal("quota.txt", at));
            EXPECT_FALSE(t.service.item("quota.txt").exists);
            EXPECT_EQ(1u, t.retryQueue->size());
            t.service.setQuota(1 << 30);
            t.clock->advance(RetryQueue::kRetryPeriod);
        };
        s.posted = {{"quota.txt", {up(kUploadStarted), up(kUploadNoSpace), up(kNoError)}}};
        s.check = [](LocalChain& t) { t.expectInStep("quota.txt", "more than ten bytes", T1); };
        add(s);
    }
    {
        Scenario s;
        s.name = "ReadOnlyShareRestoresADeletedFile";
        s.seed = seedReadOnlyShare;
        s.act = [](LocalChain& t) {
            inWritable(t, "Share", [&] { ASSERT_EQ(0, ::unlink(t.local("Share/r.txt").c_str())); });
        };
        s.relay = {removedFile("Share/r.txt")};
        s.delivered = {removedFile("Share/r.txt")};
        s.posted = {{"Share/r.txt", {up(kNoError), down(kNoError)}}};
        s.check = [](LocalChain& t) {
            expectRestored(t, "Share/r.txt", 1600000000);
            EXPECT_TRUE(t.service.item("Share/r.txt").exists);
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "ReadOnlyShareRestoresADeletedFolder";
        s.seed = seedReadOnlyShare;
        s.act = [](LocalChain& t) { inWritable(t, "Share", [&] { t.removeTree("Share/sub"); }); };
        // The scanner also reports the file inside; its removal, refused as
        // well, finds the restore queued or done and adds no second one.
        s.delivered = {removedFolder("Share/sub"), removedFile("Share/sub/f.txt")};
        s.posted = {{"Share/sub", {up(kNoError)}}, {"Share/sub/f.txt", {up(kNoError), down(kNoError)}}};
        s.anyOrder = true;
        s.check = [](LocalChain& t) {
            expectRestored(t, "Share/sub/f.txt", 1600000100);
            t.expectFolderInStep("Share/sub");
            EXPECT_EQ(1u, t.downloads()) << "one download";
            EXPECT_EQ((std::vector<std::string>{"Share/sub/f.txt"}), t.filesIn("Share/sub"));
        };
        add(s);
    }
    {
        // The scanner reports the folder's removal and the file's; the
        // folder's restore completes before the file's removal is handled:
        // the file is back in step, so it is neither downloaded again nor
        // moved aside as a conflicting copy of itself.
        Scenario s;
        s.name = "ReadOnlyShareRestoreDoneBeforeTheFilesRemoval";
        s.seed = seedReadOnlyShare;
        s.act = [](LocalChain& t) {
            inWritable(t, "Share", [&] { t.removeTree("Share/sub"); });
            size_t at = t.mark();
            size_t from = t.probe->count();
            t.probe->holdAfter("Share/sub");
            t.deliver({}, 1);
            EXPECT_EQ(kNoError, t.waitFinal("Share/sub/f.txt", at));
            t.probe->release();
            EXPECT_TRUE(t.probe->waitFor(from + 2));
            EXPECT_EQ((std::vector<Ev>{removedFolder("Share/sub"), removedFile("Share/sub/f.txt")}), t.probe->since(from));
        };
        s.posted = {{"Share/sub", {up(kNoError)}}, {"Share/sub/f.txt", {down(kNoError), up(kNoError)}}};
        s.check = [](LocalChain& t) {
            expectRestored(t, "Share/sub/f.txt", 1600000100);
            EXPECT_EQ(1u, t.downloads());
            EXPECT_EQ((std::vector<std::string>{"Share/sub/f.txt"}), t.filesIn("Share/sub"));
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "ReadOnlySharePutsARenameBack";
        s.seed = seedReadOnlyShare;
        s.act = [](LocalChain& t) { inWritable(t, "Share", [&] { t.move("Share/r.txt", "Share/r2.txt"); }); };
        s.delivered = {movedFile("Share/r.txt", "Share/r2.txt")};
        s.posted = {{"Share/r.txt", {up(kNoError)}}, {"Share/r2.txt", {up(kUploadAccessDenied)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ("server r", t.read("Share/r.txt"));
            EXPECT_FALSE(t.exists("Share/r2.txt"));
            EXPECT_FALSE(t.service.item("Share/r2.txt").exists);
            ASSERT_TRUE(t.row("Share/r.txt"));
            EXPECT_EQ(t.service.item("Share/r.txt").id, t.row("Share/r.txt")->uuid);
        };
        add(s);
    }
    {
        Scenario s;
        s.name = "ReadOnlyShareRefusesANewFile";
        s.seed = seedReadOnlyShare;
        s.act = [](LocalChain& t) { inWritable(t, "Share", [&] { t.write("Share/new.txt", "mine"); }); };
        s.delivered = {changedFile("Share/new.txt")};
        s.posted = {{"Share/new.txt", {up(kUploadStarted), up(kUploadAccessDenied)}}};
        s.check = [](LocalChain& t) {
            EXPECT_EQ(kSyncStateError, t.state("Share/new.txt"));
            EXPECT_FALSE(t.service.item("Share/new.txt").exists);
            EXPECT_EQ("mine", t.read("Share/new.txt"));
            EXPECT_EQ(0u, t.retryQueue->size());
        };
        add(s);
    }
    return out;
}

TEST_P(LocalChain, Scenario)
{
    const Scenario& s = GetParam();
    if (s.seed)
        s.seed(*this);
    start();
    establish(s.given);
    if (HasFatalFailure())
        return;
    service.clearRequests();
    size_t at = mark();
    size_t from = probe->count();
    s.act(*this);
    if (HasFatalFailure())
        return;
    if (!s.delivered.empty()) {
        std::vector<Ev> got = deliver(s.relay, s.delivered.size());
        std::vector<Ev> expected = s.delivered;
        if (s.anyOrder) {
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(expected, got);
    }
    Notes got = waitNotes(s.posted, at);
    Notes expected = s.posted;
    if (s.anyOrder) {
        for (Notes* n : {&got, &expected})
            for (auto& p : *n)
                std::sort(p.second.begin(), p.second.end());
    }
    EXPECT_EQ(expected, got);
    s.check(*this);
    // Nothing else reached the synchronizer meanwhile.
    if (!s.delivered.empty()) {
        EXPECT_EQ(from + s.delivered.size(), probe->count());
    }
}

INSTANTIATE_TEST_SUITE_P(LocalChanges, LocalChain, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

} // namespace
