// The local synchronizer against the test sync service, with the real file
// queue, retry queue (on a manual clock), snapshot and item tree. Events are
// handed to the synchronizer as the move filter delivers them.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/file_queue/retry_queue.h"
#include "daemon/fs/blacklist.h"
#include "daemon/fs/file.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/link_buffer.h"
#include "daemon/fs/pathhelp.h"
#include "daemon/rest/file.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/sync/local_synchronizer.h"
#include "daemon/tree/sync_tree.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/iomanager.h"
#include "voveri/timer.h"

namespace {

using namespace Sync;

struct Posted {
    int64_t type;
    int code;
    std::string path;  // relative to the sync folder
    bool operator==(const Posted& o) const { return type == o.type && code == o.code && path == o.path; }
};

std::ostream& operator<<(std::ostream& os, const Posted& p)
{
    return os << "{" << std::hex << p.type << std::dec << ", " << p.code << ", " << p.path << "}";
}

const int64_t UP = NotificationType::FILE_UPLOADED;
const int64_t DOWN = NotificationType::FILE_DOWNLOADED;

class LocalSync : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/local_sync.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = dir + "/Lumora";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        LmrTest::TestServiceFixture::SetUp();

        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        serviceRoot.reset(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
        serviceRoot->refresh();
        service.setMaxFileSize(1000);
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
        blacklist.reset(new Blacklist());
        blacklist->addRule("~$");
        blacklist->setRootPath(fs::Path(root));
        busy = MetadataOperation::create();
        busy->setCallback([this](unsigned long n) { busyReports.push_back(n); });
        sync.reset(new LocalSynchronizer(io, snapshot, blacklist, fileQueue, retryQueue, busy, pool, serviceRoot,
                                         config, "tester", fs::Path(root), &tree));
        listener = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) {
                std::lock_guard<std::mutex> lock(mutex);
                std::string rel = n.path.compare(0, root.size(), root) == 0 ? n.path.substr(root.size()) : n.path;
                posted.push_back(Posted{n.type, n.code, rel});
                cond.notify_all();
            },
            uint64_t(NotificationType::FILE_UPLOADED | NotificationType::FILE_DOWNLOADED |
                     NotificationType::ROOT_PATH_MODIFIED | NotificationType::ACCOUNT_ERROR_PERM));
    }
    void TearDown() override
    {
        NotificationCenter::getInstance()->removeListener(listener);
        fileQueue->stop();
        retryQueue.reset();
        sync.reset();
        fileQueue.reset();
        io->stop();
        pool->stop();
        LmrTest::TestServiceFixture::TearDown();
        std::string cmd = "chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    std::string local(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    void write(const std::string& rel, const std::string& content, time_t mtime = 1700000000)
    {
        std::string path = local(rel);
        std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
        ASSERT_EQ(0, system(cmd.c_str()));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    std::string read(const std::string& rel) const
    {
        std::ifstream in(local(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void changed(const std::string& rel, LocalEvent::ItemType kind = LocalEvent::None)
    {
        sync->handleEvent(LocalEvent(LocalEvent::ItemChanged, kind, local(rel)));
    }
    void moved(const std::string& from, const std::string& to)
    {
        sync->handleEvent(LocalEvent(LocalEvent::ItemMoved, LocalEvent::None, local(from), local(to)));
    }
    void removed(const std::string& rel)
    {
        sync->handleEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::None, local(rel)));
    }
    /// Waits until a notification of `type` with a final code (not "queued")
    /// arrives for `rel`, counted from `from`; returns its code.
    int waitFinal(const std::string& rel, int64_t type = UP, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        int code = -1;  // none came: a minute is far beyond any answer here
        cond.wait_for(lock, std::chrono::seconds(60), [&] {
            for (size_t i = from; i < posted.size(); ++i)
                if (posted[i].type == type && posted[i].path == "/" + rel && posted[i].code != kUploadStarted) {
                    code = posted[i].code;
                    return true;
                }
            return false;
        });
        return code;
    }
    std::vector<Posted> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Posted> out;
        out.swap(posted);
        return out;
    }
    size_t mark()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return posted.size();
    }
    SyncState state(const std::string& rel)
    {
        SyncItem::ptr item = tree.find(fs::Path(rel));
        return item ? item->GetState() : kSyncStateNone;
    }
    boost::shared_ptr<Snapshot::FileInfo> row(const std::string& rel)
    {
        return snapshot->getFileInfo(local(rel), false);
    }
    bool folderRow(const std::string& rel)
    {
        std::string uuid, url, link;
        return snapshot->getDirectoryInfo(local(rel), uuid, url, link);
    }
    /// Uploads a new file and waits for its completion.
    void synced(const std::string& rel, const std::string& content, time_t mtime = 1700000000)
    {
        write(rel, content, mtime);
        size_t at = mark();
        changed(rel);
        ASSERT_EQ(kNoError, waitFinal(rel, UP, at));
    }
    static mode_t modeOf(const std::string& path)
    {
        struct ::stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static time_t mtimeOf(const std::string& path)
    {
        struct ::stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    }
    size_t countRequests(const std::string& method, const std::string& pathPart)
    {
        size_t n = 0;
        for (const auto& r : service.requests())
            if (r.method == method && r.path().find(pathPart) != std::string::npos)
                ++n;
        return n;
    }

    TempScheduler scheduler;
    std::string dir, root;
    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    boost::shared_ptr<ConfigResource> config;
    Voveri::ManualClock::ptr clock;
    boost::shared_ptr<Voveri::IOManager> io;
    boost::shared_ptr<FileQueue> fileQueue;
    boost::shared_ptr<RetryQueue> retryQueue;
    boost::shared_ptr<Snapshot> snapshot;
    boost::shared_ptr<Blacklist> blacklist;
    MetadataOperation::ptr busy;
    std::vector<unsigned long> busyReports;
    NewSyncTree tree;
    boost::shared_ptr<LocalSynchronizer> sync;
    int listener = 0;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Posted> posted;
};

} // namespace

TEST_F(LocalSync, NewFilesReachTheServerWithTheirFolders)
{
    struct Case {
        const char* rel;
        std::string content;
    } cases[] = {
        {"a.txt", "hello"},
        {"empty.txt", ""},
        {"x/y/z/deep.txt", "deep content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        write(c.rel, c.content);
        size_t at = mark();
        changed(c.rel);
        EXPECT_EQ(kNoError, waitFinal(c.rel, UP, at));
        LmrTest::ItemInfo item = service.item(c.rel);
        ASSERT_TRUE(item.exists);
        EXPECT_EQ(c.content, service.content(c.rel));
        EXPECT_EQ(1700000000000LL, item.mtime);
        boost::shared_ptr<Snapshot::FileInfo> r = row(c.rel);
        ASSERT_TRUE(r);
        EXPECT_EQ(item.id, r->uuid);
        EXPECT_EQ(1700000000, r->mtime);
        EXPECT_EQ(kSyncStateInSync, state(c.rel));
    }
    EXPECT_TRUE(folderRow("x") && folderRow("x/y") && folderRow("x/y/z"));
}

TEST_F(LocalSync, AFolderChainIsCreatedTopDownInOneBusyPeriod)
{
    ASSERT_EQ(0, system(("mkdir -p '" + local("a/b/c") + "'").c_str()));
    size_t at = mark();
    changed("a", LocalEvent::Folder);
    ASSERT_EQ(kNoError, waitFinal("a", UP, at));
    service.clearRequests();
    busyReports.clear();

    at = mark();
    changed("a/b/c", LocalEvent::Folder);
    EXPECT_EQ(kNoError, waitFinal("a/b/c", UP, at));
    std::vector<std::string> seen;
    for (const auto& r : service.requests())
        seen.push_back(r.method + (r.path().find("/ls") != std::string::npos ? " ls" : " item"));
    EXPECT_EQ((std::vector<std::string>{"GET item", "POST ls", "POST ls"}), seen);
    EXPECT_TRUE(service.item("a/b").folder);
    EXPECT_TRUE(service.item("a/b/c").folder);
    EXPECT_TRUE(folderRow("a/b") && folderRow("a/b/c"));
    EXPECT_EQ((std::vector<unsigned long>{1, 0}), busyReports);
    EXPECT_EQ(kSyncStateInSync, state("a/b/c"));
}

TEST_F(LocalSync, EditsOfSynchronisedFiles)
{
    synced("e.txt", "one");
    service.clearRequests();

    // The same modification time: in step, nothing is sent.
    size_t at = mark();
    changed("e.txt");
    EXPECT_EQ(kNoError, waitFinal("e.txt", UP, at));
    EXPECT_TRUE(service.requests().empty());

    // New content: a new version of the same server file.
    write("e.txt", "two", 1700000100);
    at = mark();
    changed("e.txt");
    EXPECT_EQ(kNoError, waitFinal("e.txt", UP, at));
    EXPECT_EQ("two", service.content("e.txt"));
    EXPECT_EQ(2u, service.item("e.txt").ver);
    EXPECT_EQ(1700000100, row("e.txt")->mtime);

    // New content of the same size in the same second: only the content
    // tells it from the version the row records, and it is sent.
    write("e.txt", "TWO", 1700000100);
    at = mark();
    changed("e.txt");
    EXPECT_EQ(kNoError, waitFinal("e.txt", UP, at));
    EXPECT_EQ("TWO", service.content("e.txt"));
    EXPECT_EQ(3u, service.item("e.txt").ver);
    EXPECT_EQ(service.item("e.txt").hash, row("e.txt")->hash);

    // The server moved on meanwhile: nothing is uploaded or posted.
    service.editFile("e.txt", "from another device");
    write("e.txt", "three", 1700000200);
    at = mark();
    changed("e.txt");
    EXPECT_EQ(at, mark());
    EXPECT_EQ("from another device", service.content("e.txt"));
    EXPECT_EQ(kSyncStateSyncing, state("e.txt"));
}

TEST_F(LocalSync, MovesAndRenames)
{
    synced("m.txt", "moving");
    ASSERT_EQ(0, ::mkdir(local("f").c_str(), 0700));
    synced("f/x.txt", "in a folder");
    const std::string id = service.item("m.txt").id;

    struct Case {
        const char* from;
        const char* to;
        const char* edit;  // new content written with the move, or null
        time_t editTime;
    } cases[] = {
        {"m.txt", "n.txt", nullptr, 0},                     // rename
        {"n.txt", "new/n.txt", nullptr, 0},                 // into a folder the server lacks
        {"new/n.txt", "new/N.txt", nullptr, 0},             // letter case only
        {"new/N.txt", "edited.txt", "edited", 1700000500},  // rename plus edit
        // rename plus an edit of the same size in the second of the version
        {"edited.txt", "same.txt", "EDITED", 1700000500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string cmd = "mkdir -p \"$(dirname '" + local(c.to) + "')\"";
        ASSERT_EQ(0, system(cmd.c_str()));
        ASSERT_EQ(0, ::rename(local(c.from).c_str(), local(c.to).c_str()));
        if (c.edit)
            write(c.to, c.edit, c.editTime);
        size_t at = mark();
        moved(c.from, c.to);
        EXPECT_EQ(kNoError, waitFinal(c.to, UP, at));
        LmrTest::ItemInfo item = service.item(c.to);
        ASSERT_TRUE(item.exists);
        EXPECT_EQ(id, item.id);
        EXPECT_EQ(fs::Path(c.to).getFilename().str(), item.name);
        EXPECT_EQ(c.edit ? c.edit : "moving", service.content(c.to));
        ASSERT_TRUE(row(c.to));
        EXPECT_EQ(id, row(c.to)->uuid);
        EXPECT_EQ(kSyncStateInSync, state(c.to));
    }

    // A folder rename carries its rows along.
    ASSERT_EQ(0, ::rename(local("f").c_str(), local("g").c_str()));
    size_t at = mark();
    moved("f", "g");
    EXPECT_EQ(kNoError, waitFinal("g", UP, at));
    EXPECT_TRUE(service.item("g/x.txt").exists);
    EXPECT_FALSE(service.item("f").exists);
    EXPECT_TRUE(folderRow("g"));
    ASSERT_TRUE(row("g/x.txt"));
    EXPECT_FALSE(row("f/x.txt"));
}

TEST_F(LocalSync, AFileEditedAndRenamedHereWhileTheServerGotANewVersionKeepsBoth)
{
    // Edited and renamed here before the edit was handled, while another
    // device wrote a new version of the server file: the move reaches the
    // server, and the local content must not become a version on top of one
    // this side never had (a later removal elsewhere would take that one
    // along). It is kept as a conflicting copy and the server's version
    // comes down under the new name.
    synced("x y.txt", "one");
    const std::string id = service.item("x y.txt").id;
    ASSERT_EQ(0, ::rename(local("x y.txt").c_str(), local("Report.txt").c_str()));
    write("Report.txt", "edited here", 1700000500);
    service.editFile("x y.txt", "from another device");
    size_t at = mark();
    moved("x y.txt", "Report.txt");
    EXPECT_EQ(kNoError, waitFinal("Report.txt", UP, at));
    EXPECT_EQ(kNoError, waitFinal("Report.txt", DOWN, at));
    LmrTest::ItemInfo item = service.item("Report.txt");
    ASSERT_TRUE(item.exists);
    EXPECT_EQ(id, item.id);
    EXPECT_EQ(2u, item.ver) << "nothing was uploaded on top of the other device's version";
    EXPECT_EQ("from another device", service.content("Report.txt"));
    EXPECT_EQ("from another device", read("Report.txt"));
    const std::string copy = fs::conflictingCopyName("Report.txt", "tester", 1);
    EXPECT_EQ("edited here", read(copy));
    ASSERT_TRUE(row("Report.txt"));
    EXPECT_EQ(2u, row("Report.txt")->stime);
}

TEST_F(LocalSync, AMoveOfAFileRemovedOnTheServerUploadsItAsNew)
{
    // The server file went (another device removed it) before the move
    // reached the server; the removal left the local file, which was not in
    // step. The file at the new path is sent as a new file.
    struct Case {
        const char* from;
        const char* to;
        const char* edit;  // written with the move, or null
    } cases[] = {
        {"long name.txt", "Long name.txt", "edited"},  // letter case only, plus an edit
        {"plain.txt", "renamed.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        synced(c.from, "original");
        const std::string oldId = service.item(c.from).id;
        ASSERT_EQ(0, ::rename(local(c.from).c_str(), local(c.to).c_str()));
        if (c.edit)
            write(c.to, c.edit, 1700000500);
        service.remove(c.from);
        size_t at = mark();
        moved(c.from, c.to);
        EXPECT_EQ(kNoError, waitFinal(c.to, UP, at));
        LmrTest::ItemInfo item = service.item(c.to);
        ASSERT_TRUE(item.exists);
        EXPECT_NE(oldId, item.id);
        EXPECT_EQ(fs::Path(c.to).getFilename().str(), item.name);
        EXPECT_EQ(c.edit ? c.edit : "original", service.content(c.to));
        ASSERT_TRUE(row(c.to));
        EXPECT_EQ(item.id, row(c.to)->uuid);
        EXPECT_EQ(c.edit ? c.edit : "original", read(c.to));
    }
}

TEST_F(LocalSync, AFileRemovedOnTheServerDuringItsMoveTakesItsRowOrIsUploadedAsNew)
{
    // The server file is fetched for the move, then goes (another device
    // removed it) before the move request: the move and every later fetch
    // of the file answer "not found". An in-step file's row follows it to the
    // new name, where the server's removal, still to come, meets it; a file
    // changed here is the user's and is sent as a new file.
    struct Case {
        const char* from;
        const char* to;
        const char* edit;  // written with the move, or null
    } cases[] = {
        {"kept.txt", "Sub/followed.txt", nullptr},
        {"edited.txt", "renamed.txt", "changed here"},
    };
    ASSERT_EQ(0, ::mkdir(local("Sub").c_str(), 0700));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        synced(c.from, "original");
        const LmrTest::ItemInfo old = service.item(c.from);
        ASSERT_EQ(0, ::rename(local(c.from).c_str(), local(c.to).c_str()));
        if (c.edit)
            write(c.to, c.edit, 1700000500);
        service.addFault({"GET", "*" + old.id, 1, -1, 0, 404});
        service.addFault({"POST", "*/mv", 0, 1, 0, 404});
        size_t at = mark();
        moved(c.from, c.to);
        EXPECT_EQ(kNoError, waitFinal(c.to, UP, at));
        service.clearFaults();
        EXPECT_FALSE(row(c.from));
        ASSERT_TRUE(row(c.to));
        EXPECT_EQ(c.edit ? c.edit : "original", read(c.to));
        if (c.edit) {
            LmrTest::ItemInfo item = service.item(c.to);
            ASSERT_TRUE(item.exists);
            EXPECT_NE(old.id, item.id);
            EXPECT_EQ(c.edit, service.content(c.to));
            EXPECT_EQ(item.id, row(c.to)->uuid);
        } else {
            EXPECT_EQ(old.id, row(c.to)->uuid);
            EXPECT_FALSE(service.item(c.to).exists);
        }
    }
}

TEST_F(LocalSync, Removals)
{
    synced("gone.txt", "x");
    ASSERT_EQ(0, ::mkdir(local("d").c_str(), 0700));
    synced("d/inner.txt", "y");
    synced("both.txt", "z");
    service.remove("both.txt");  // already removed by another device

    const char* cases[] = {"gone.txt", "d", "both.txt"};
    for (const char* rel : cases) {
        SCOPED_TRACE(rel);
        std::string cmd = "rm -rf '" + local(rel) + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        size_t at = mark();
        removed(rel);
        EXPECT_EQ(kNoError, waitFinal(rel, UP, at));
        EXPECT_FALSE(service.item(rel).exists);
        EXPECT_FALSE(row(rel));
        EXPECT_FALSE(folderRow(rel));
        EXPECT_FALSE(tree.find(fs::Path(rel)));
    }
    EXPECT_FALSE(row("d/inner.txt"));

    // Reported removed but standing there again when the report is handled:
    // the server file stays, and other content becomes its new version.
    synced("back.txt", "back");
    const struct {
        const char* content;
        time_t mtime;
        unsigned version;
    } again[] = {{"back", 1700000000, 1}, {"other", 1700000100, 2}};
    for (const auto& c : again) {
        SCOPED_TRACE(c.content);
        write("back.txt", c.content, c.mtime);
        size_t at = mark();
        removed("back.txt");
        EXPECT_EQ(kNoError, waitFinal("back.txt", UP, at));
        ASSERT_TRUE(service.item("back.txt").exists);
        EXPECT_EQ(c.content, service.content("back.txt"));
        EXPECT_EQ(c.version, service.item("back.txt").ver);
        ASSERT_TRUE(row("back.txt"));
    }
    // So does a folder standing there again; an item of another kind there
    // now does not keep the server's.
    ASSERT_EQ(0, ::mkdir(local("back").c_str(), 0700));
    size_t made = mark();
    changed("back", LocalEvent::Folder);
    EXPECT_EQ(kNoError, waitFinal("back", UP, made));
    synced("now-a-folder", "c");
    ASSERT_EQ(0, ::unlink(local("now-a-folder").c_str()));
    ASSERT_EQ(0, ::mkdir(local("now-a-folder").c_str(), 0700));
    const std::pair<const char*, LocalEvent::ItemType> returns[] = {{"back", LocalEvent::Folder},
                                                                    {"now-a-folder", LocalEvent::File}};
    for (const auto& r : returns) {
        SCOPED_TRACE(r.first);
        size_t at = mark();
        sync->handleEvent(LocalEvent(LocalEvent::ItemRemoved, r.second, local(r.first)));
        EXPECT_EQ(kNoError, waitFinal(r.first, UP, at));
    }
    EXPECT_TRUE(service.item("back").exists);
    EXPECT_TRUE(folderRow("back"));
    EXPECT_FALSE(service.item("now-a-folder").exists);
    EXPECT_FALSE(row("now-a-folder"));

    // The sync folder itself: reported, nothing sent.
    service.clearRequests();
    take();
    sync->handleEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::Folder, root));
    EXPECT_EQ((std::vector<Posted>{{NotificationType::ROOT_PATH_MODIFIED, 0, ""}}), take());
    EXPECT_TRUE(service.requests().empty());
}

/// Holds the file queue's single worker until released, so that what is
/// queued behind it waits.
class HoldingJob : public Job {
public:
    HoldingJob() : Job(&noop, &noop, fs::Path()) {}
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_cond.notify_all();
    }
    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_started; });
    }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_started = true;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_released; });
    }

private:
    static void noop(const Job::ptr&) {}
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_started = false;
    bool m_released = false;
};

TEST_F(LocalSync, ARemovalWhileADownloadForThePathIsPendingIsNotSent)
{
    // The remote side moved a file edited here aside as a conflicting copy
    // and queued the server's new version for its path: until that lands,
    // the path is empty, and the removal the watcher reports is not the
    // user's. The server file, holding another device's version, stays.
    synced("edited.txt", "one");
    service.editFile("edited.txt", "other device", 1700000200000LL);
    boost::shared_ptr<HoldingJob> holder(new HoldingJob);
    fileQueue->addJob(holder);
    ASSERT_TRUE(holder->waitStarted());
    File::ptr file(new File(Voveri::URI(service.item("edited.txt").uri), pool));
    file->refresh();
    fileQueue->addJob(Job::ptr(new DownloadJob([](Job::ptr) {}, [](Job::ptr) {}, local("edited.txt"), file)));
    ASSERT_EQ(0, ::rename(local("edited.txt").c_str(), local("edited copy.txt").c_str()));
    // The row already names the server's version (the upload of the edit
    // here met it and took it as the file's).
    boost::shared_ptr<Snapshot::FileInfo> taken = row("edited.txt");
    ASSERT_TRUE(taken);
    taken->stime = file->getVersion();
    snapshot->setFileInfo(local("edited.txt"), taken.get(), false);

    size_t at = mark();
    removed("edited.txt");
    EXPECT_EQ(kNoError, waitFinal("edited.txt", UP, at));
    EXPECT_TRUE(service.item("edited.txt").exists);
    EXPECT_EQ("other device", service.content("edited.txt"));
    // Nor does the row stand for a removal here any more: the download
    // puts the server's version at the path (a user's removal racing
    // another device's edit loses to the edit).
    EXPECT_FALSE(row("edited.txt"));
    EXPECT_TRUE(fileQueue->cancelDownload(fs::Path(local("edited.txt"))));
    holder->release();
}

TEST_F(LocalSync, AFolderRemovedOnTheServerIsNotRecreatedByItsOwnChange)
{
    // The folder and its file were in step; the server then removed the
    // folder. A late change event for the folder (the echo of the engine's
    // own writes) must not bring an empty copy back on the server.
    synced("Old/inside.txt", "inside");
    ASSERT_TRUE(folderRow("Old"));
    service.remove("Old");
    service.clearRequests();
    changed("Old", LocalEvent::Folder);
    EXPECT_FALSE(service.item("Old").exists);
    EXPECT_EQ(0u, countRequests("POST", "/ls"));
    // The synchronised file is unchanged: nothing to send either.
    size_t at = mark();
    changed("Old/inside.txt");
    EXPECT_EQ(kNoError, waitFinal("Old/inside.txt", UP, at));
    EXPECT_FALSE(service.item("Old").exists);

    // A file the server never had must not be lost: its upload brings the
    // folder back.
    write("Old/new.txt", "new");
    at = mark();
    changed("Old/new.txt");
    EXPECT_EQ(kNoError, waitFinal("Old/new.txt", UP, at));
    EXPECT_TRUE(service.item("Old").folder);
    EXPECT_EQ("new", service.content("Old/new.txt"));
}

TEST_F(LocalSync, AFolderRemovedOnTheServerAndMadeAgainForANewFileTakesTheRemovalAlong)
{
    // Another device removed the folder with everything in it; a file made
    // here meanwhile makes the folder again on the server, under a new id,
    // so the server's removal event for the old folder finds nothing here.
    // What was in step goes too; what is new or edited stays and is sent.
    auto trashed = std::make_shared<std::vector<std::string>>();
    const size_t cut = root.size() + 1;
    fs::setTrashFunction([trashed, cut](const fs::Path& p, std::string&) {
        trashed->push_back(p.str().substr(cut));
        return ::unlink(p.str().c_str()) == 0;
    });
    synced("Docs/c.txt", "downloaded");
    synced("Docs/edited.txt", "before");
    synced("Docs/Sub/s.txt", "in step below");
    std::string oldId = service.item("Docs").id;
    write("Docs/edited.txt", "after the removal", 1700000100);
    service.remove("Docs");

    write("Docs/a.txt", "new here");
    size_t at = mark();
    changed("Docs/a.txt");
    EXPECT_EQ(kNoError, waitFinal("Docs/a.txt", UP, at));
    fs::setTrashFunction(fs::TrashFunction());

    std::sort(trashed->begin(), trashed->end());
    EXPECT_EQ((std::vector<std::string>{"Docs/Sub/s.txt", "Docs/c.txt"}), *trashed);
    EXPECT_FALSE(row("Docs/c.txt"));
    EXPECT_FALSE(fs::getItem(fs::Path(local("Docs/Sub"))));
    EXPECT_NE(oldId, service.item("Docs").id);
    EXPECT_EQ("new here", service.content("Docs/a.txt"));
    EXPECT_FALSE(service.item("Docs/c.txt").exists);
    // The edit is kept with its content and sent as a new file.
    EXPECT_EQ("after the removal", read("Docs/edited.txt"));
    EXPECT_FALSE(row("Docs/edited.txt"));
    at = mark();
    changed("Docs/edited.txt");
    EXPECT_EQ(kNoError, waitFinal("Docs/edited.txt", UP, at));
    EXPECT_EQ("after the removal", service.content("Docs/edited.txt"));
}

TEST_F(LocalSync, RefusedItemsAreReportedAndNeverSent)
{
    ASSERT_EQ(0, ::symlink("/etc/hostname", local("link").c_str()));
    ASSERT_EQ(0, ::mkfifo(local("fifo").c_str(), 0600));
    struct Case {
        std::string rel;
        size_t size;
        int code;        // 0: nothing posted
        SyncState state;
    } cases[] = {
        {"backup.txt~", 5, 0, kSyncStateBlacklisted},
        {"link", 0, kUploadErrorSymlink, kSyncStateError},
        {"fifo", 0, kUploadErrorFifo, kSyncStateError},
        {"big.bin", 1001, kUploadTooLarge, kSyncStateError},
        {"tool.EXE", 5, kUploadBadExtension, kSyncStateError},
        {"tab\tname", 5, kUploadErrorPathContainsIllegalWhitespace, kSyncStateError},
        {"line\nname", 5, kUploadErrorPathContainsIllegalWhitespace, kSyncStateError},
        {"cr\rname", 5, kUploadErrorPathContainsIllegalWhitespace, kSyncStateError},
        {std::string("ctl\x01name"), 5, kUploadErrorPathContainsInvalidCharacter, kSyncStateError},
        {std::string("bad\xff.txt"), 5, kUploadErrorPathContainsInvalidCharacter, kSyncStateError},
        {"bad?.exe", 5, kUploadErrorPathContainsIllegalCharacter, kSyncStateError},  // the name wins
    };
    for (const char* ch : {":", "|", "\\", "\"", "<", ">", "*", "?"}) {
        SCOPED_TRACE(ch);
        std::string rel = std::string("n") + ch + "x";
        write(rel, "12345");
        take();
        changed(rel);
        EXPECT_EQ((std::vector<Posted>{{UP, kUploadErrorPathContainsIllegalCharacter, "/" + rel}}), take());
    }
    service.clearRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        if (c.rel != "link" && c.rel != "fifo")
            write(c.rel, std::string(c.size, 'x'));
        take();
        changed(c.rel);
        std::vector<Posted> expected;
        if (c.code)
            expected.push_back(Posted{UP, c.code, "/" + c.rel});
        EXPECT_EQ(expected, take());
        EXPECT_EQ(c.state, state(c.rel));
        EXPECT_FALSE(row(c.rel));
    }
    EXPECT_TRUE(service.requests().empty());

    // Exactly the largest permitted size passes.
    synced("max.bin", std::string(1000, 'm'));
    EXPECT_EQ(1000u, service.item("max.bin").size);
}

TEST_F(LocalSync, FailedUploadsAreReportedAndRetried)
{
    struct Case {
        const char* rel;
        LmrTest::Fault fault;
        std::vector<Posted> first;  // what the failed run posts
    } cases[] = {
        {"quota.txt", {"POST", "*/upload*", 0, 1, 0, 402}, {{UP, kUploadStarted, "/quota.txt"}, {UP, kUploadNoSpace, "/quota.txt"}}},
        {"auth.txt", {"POST", "*/upload*", 0, 1, 0, 401},
         {{UP, kUploadStarted, "/auth.txt"}, {NotificationType::ACCOUNT_ERROR_PERM, 1, ""}, {UP, kNetworkError, "/auth.txt"}}},
        // Cut after the status line: on a reused connection that closes
        // before an answer line arrived, libcurl sends the request again.
        {"net.txt", {"POST", "*/upload*", 0, 1, 0, 0, "", 30}, {{UP, kUploadStarted, "/net.txt"}, {UP, kUnknownError, "/net.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        service.addFault(c.fault);
        write(c.rel, "retry me");
        take();
        changed(c.rel);
        waitFinal(c.rel);
        EXPECT_EQ(c.first, take());
        EXPECT_EQ(kSyncStateError, state(c.rel));
        EXPECT_FALSE(service.item(c.rel).exists);
        EXPECT_EQ(1u, retryQueue->size());
        // The next tick of the retry queue sends it again, now with success.
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(kNoError, waitFinal(c.rel));
        EXPECT_EQ("retry me", service.content(c.rel));
        EXPECT_EQ(kSyncStateInSync, state(c.rel));
        service.clearFaults();
    }

    // The file's creation is answered with success but no file document:
    // what the snapshot records is the file the next attempt makes, not the
    // folder the creation was sent to.
    service.addFault({"POST", "*/ls", 0, 1, 0, 201});
    synced("cut.txt", "cut short");
    EXPECT_EQ("cut short", service.content("cut.txt"));
    ASSERT_TRUE(row("cut.txt"));
    EXPECT_EQ(service.item("cut.txt").id, row("cut.txt")->uuid);
    EXPECT_EQ(service.item("cut.txt").uri, row("cut.txt")->url);
}

TEST_F(LocalSync, FoldersThatTheServerCouldNotTakeAreCreatedByTheRetry)
{
    // The server fails the folder's creation (and the creation that the
    // upload of the file in it asks for). Nothing is lost: the retry queue's
    // next tick creates the folder and uploads the file.
    struct Case {
        const char* folder;
        LmrTest::Fault fault;
        bool waits;  // false: the answer may come on a request libcurl sends again
    } cases[] = {
        {"unavailable", {"POST", "*/ls", 0, 2, 0, 503}, true},
        {"server-error", {"POST", "*/ls", 0, 2, 0, 500}, true},
        {"nested/deeper", {"POST", "*/ls", 0, 2, 0, 503}, true},
        // The answer is cut after its status line: the folder may exist on
        // the server while the engine saw a transport failure.
        {"dropped", {"POST", "*/ls", 0, 2, 0, 0, "", 30}, false},
        // Success without a folder document: no folder to record.
        {"unanswered", {"POST", "*/ls", 0, 1, 0, 201}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string file = std::string(c.folder) + "/inside.txt";
        write(file, "kept");
        service.addFault(c.fault);
        size_t at = mark();
        changed(c.folder, LocalEvent::Folder);
        changed(file);
        if (c.waits) {
            EXPECT_FALSE(service.item(file).exists);
            EXPECT_EQ(1u, retryQueue->size());  // one entry for everything waiting
            EXPECT_EQ(2u, sync->deferredEvents());
            EXPECT_EQ(kSyncStateError, state(file));
        }
        service.clearFaults();
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(kNoError, waitFinal(file, UP, at));
        EXPECT_TRUE(service.item(c.folder).folder);
        EXPECT_EQ("kept", service.content(file));
        EXPECT_TRUE(folderRow(c.folder));
        ASSERT_TRUE(row(file));
        EXPECT_EQ(service.item(file).id, row(file)->uuid);
        EXPECT_EQ(kSyncStateInSync, state(file));
        EXPECT_EQ(kSyncStateInSync, state(c.folder));
        EXPECT_EQ(0u, retryQueue->size());
        EXPECT_EQ(0u, sync->deferredEvents());
    }

    // A server that stays away: the events wait for the next tick again.
    write("later/file.txt", "later");
    service.addFault({"POST", "*/ls", 0, -1, 0, 503});
    changed("later", LocalEvent::Folder);
    changed("later/file.txt");
    EXPECT_EQ(2u, sync->deferredEvents());
    const size_t tried = countRequests("POST", "/ls");
    clock->advance(30 * 1000000ULL);
    // The tick hands the entry back; the folder fails again, and both events
    // wait once more behind one new entry, the file without a try of its own.
    bool again = false;
    for (int i = 0; i < 6000 && !again; ++i) {
        again = countRequests("POST", "/ls") > tried && retryQueue->size() == 1 && sync->deferredEvents() == 2;
        if (!again)
            usleep(10000);
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(tried + 1, countRequests("POST", "/ls"));
    EXPECT_FALSE(service.item("later").exists);
    service.clearFaults();
    size_t at = mark();
    clock->advance(30 * 1000000ULL);
    EXPECT_EQ(kNoError, waitFinal("later/file.txt", UP, at));
    EXPECT_EQ("later", service.content("later/file.txt"));
}

TEST_F(LocalSync, MovesThatTheServerCouldNotTakeAreMadeByTheRetry)
{
    struct Case {
        const char* from;
        const char* to;
        LmrTest::Fault fault;
    } cases[] = {
        {"a.txt", "b.txt", {"POST", "*/mv", 0, 1, 0, 503}},
        {"b.txt", "new/b.txt", {"POST", "*/ls", 0, 1, 0, 503}},  // the new parent folder
        {"new", "renamed", {"POST", "*/mv", 0, 1, 0, 502}},
        {"renamed", "gone", {"GET", "*", 0, 1, 0, 503}},         // the moved folder's fetch
    };
    synced("a.txt", "moving");
    const std::string id = service.item("a.txt").id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string cmd = "mkdir -p \"$(dirname '" + local(c.to) + "')\"";
        ASSERT_EQ(0, system(cmd.c_str()));
        ASSERT_EQ(0, ::rename(local(c.from).c_str(), local(c.to).c_str()));
        service.addFault(c.fault);
        moved(c.from, c.to);
        EXPECT_TRUE(service.item(c.from).exists);
        EXPECT_EQ(1u, retryQueue->size());
        service.clearFaults();
        size_t at = mark();
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(kNoError, waitFinal(c.to, UP, at));
        EXPECT_FALSE(service.item(c.from).exists);
        EXPECT_TRUE(service.item(c.to).exists);
        EXPECT_EQ(kSyncStateInSync, state(c.to));
        EXPECT_EQ(0u, sync->deferredEvents());
    }
    EXPECT_EQ(id, service.item("gone/b.txt").id);
    EXPECT_EQ("moving", service.content("gone/b.txt"));
    ASSERT_TRUE(row("gone/b.txt"));
    EXPECT_EQ(id, row("gone/b.txt")->uuid);
}

TEST_F(LocalSync, TheRemovalOfAFileWhoseMoveWaitsIsThatMove)
{
    // "w.txt" was renamed here to "v.txt"; the move met a server that could
    // not be reached and waits. The scanner then reports the old name as
    // removed: the server file stays, with its versions, for the move that
    // waits, and the retry moves it.
    synced("w.txt", "waiting");
    const std::string id = service.item("w.txt").id;
    ASSERT_EQ(0, ::rename(local("w.txt").c_str(), local("v.txt").c_str()));
    service.addFault({"POST", "*/mv", 0, 1, 0, 503});
    moved("w.txt", "v.txt");
    EXPECT_EQ(1u, sync->deferredEvents());
    removed("w.txt");
    EXPECT_TRUE(service.item("w.txt").exists);
    EXPECT_EQ(id, service.item("w.txt").id);
    service.clearFaults();
    size_t at = mark();
    clock->advance(30 * 1000000ULL);
    EXPECT_EQ(kNoError, waitFinal("v.txt", UP, at));
    EXPECT_EQ(id, service.item("v.txt").id);
    EXPECT_EQ("waiting", service.content("v.txt"));
    EXPECT_FALSE(service.item("w.txt").exists);
    ASSERT_TRUE(row("v.txt"));
    EXPECT_EQ(id, row("v.txt")->uuid);
}

TEST_F(LocalSync, AKeptMoveOfAFileGoneFromBothPathsRemovesItOnTheServer)
{
    // Moved while the server could not be reached, then deleted at the new
    // path before the retry: the server file at the old path goes, unless
    // another device changed it meanwhile; then it is fetched back there.
    size_t at = 0;
    for (bool editedElsewhere : {false, true}) {
        SCOPED_TRACE(editedElsewhere ? "changed elsewhere" : "unchanged");
        const std::string from = editedElsewhere ? "moved2.txt" : "moved.txt";
        const std::string to = editedElsewhere ? "then2.txt" : "then.txt";
        synced(from, "m");
        ASSERT_EQ(0, ::rename(local(from).c_str(), local(to).c_str()));
        service.addFault({"POST", "*/mv", 0, 1, 0, 503});
        moved(from, to);
        EXPECT_EQ(1u, sync->deferredEvents());
        ASSERT_EQ(0, ::unlink(local(to).c_str()));
        service.clearFaults();
        if (editedElsewhere)
            service.editFile(from, "changed elsewhere");
        at = mark();
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(kNoError, waitFinal(from, editedElsewhere ? DOWN : UP, at));
        EXPECT_EQ(editedElsewhere, service.item(from).exists);
        EXPECT_FALSE(service.item(to).exists);
        EXPECT_EQ(editedElsewhere, bool(row(from)));
        if (editedElsewhere) {
            EXPECT_EQ("changed elsewhere", service.content(from));
            EXPECT_EQ("changed elsewhere", read(from));
        }
        EXPECT_EQ(0u, sync->deferredEvents());
    }

    // Kept, while the file at the new path reached the server as new: the
    // retry meets the name taken by that file, and the old one goes.
    synced("first.txt", "f");
    ASSERT_EQ(0, ::rename(local("first.txt").c_str(), local("second.txt").c_str()));
    service.addFault({"POST", "*/mv", 0, 1, 0, 503});
    moved("first.txt", "second.txt");
    EXPECT_EQ(1u, sync->deferredEvents());
    service.clearFaults();
    write("second.txt", "s2", 1700000700);
    at = mark();
    changed("second.txt");
    EXPECT_EQ(kNoError, waitFinal("second.txt", UP, at));
    ASSERT_TRUE(row("second.txt"));
    clock->advance(30 * 1000000ULL);
    for (int i = 0; i < 6000 && (sync->deferredEvents() != 0 || retryQueue->size() != 0); ++i)
        usleep(10000);
    synced("after.txt", "after");  // one worker: the handed-back move is done before
    EXPECT_FALSE(service.item("first.txt").exists);
    EXPECT_EQ("s2", service.content("second.txt"));
    EXPECT_FALSE(row("first.txt"));
    EXPECT_EQ(0u, sync->deferredEvents());
}

TEST_F(LocalSync, AMoveIntoAFolderGoneBeforeItIsHandledRemovesTheFileOnTheServer)
{
    // Moved into a new folder that has gone from the disk when the move is
    // handled (a server rename of the folder, applied here, took the file
    // along): a file at neither path leaves its server file at the old path
    // over, and goes there; it reaches the server from where it is now. A
    // folder at neither path, or a file still at its old path, is left.
    struct Case {
        const char* from;
        const char* to;
        const char* now;  // where the item is when the move is handled, or null
        bool isFolder;
        bool removed;
        bool editedElsewhere = false;  // the server file changed on another device meanwhile
    } cases[] = {
        {"a.txt", "Work/a.txt", "Renamed/a.txt", false, true},
        {"b.txt", "Work2/b.txt", nullptr, false, true},  // deleted there since
        {"c.txt", "Work3/c.txt", "c.txt", false, false},  // back at its old path
        {"d", "Work4/d", "Renamed4/d", true, false},
        {"e.txt", "Work5/e.txt", "Renamed5/e.txt", false, false, true},  // fetched back
        {"f.txt", "Work6/f.txt", nullptr, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const std::string rel = c.isFolder ? std::string(c.from) + "/in.txt" : c.from;
        ASSERT_EQ(0, ::mkdir(local(PathHelp::parentPath(c.to)).c_str(), 0700));
        synced(rel, "content");
        ASSERT_EQ(0, ::rename(local(c.from).c_str(), local(c.to).c_str()));
        const std::string folder = PathHelp::parentPath(c.to);
        if (c.now) {
            ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + local(c.now) + "')\"").c_str()));
            ASSERT_EQ(0, ::rename(local(c.to).c_str(), local(c.now).c_str()));
        }
        ASSERT_EQ(0, system(("rm -rf '" + local(folder) + "'").c_str()));
        if (c.editedElsewhere)
            service.editFile(rel, "changed elsewhere");
        const size_t at = mark();
        moved(c.from, c.to);
        if (c.editedElsewhere) {
            EXPECT_EQ(kNoError, waitFinal(rel, DOWN, at));
            EXPECT_EQ("changed elsewhere", service.content(rel));
            EXPECT_EQ("changed elsewhere", read(rel));
        }
        EXPECT_EQ(!c.removed, service.item(rel).exists);
        EXPECT_EQ(!c.removed, bool(row(rel)) || folderRow(c.from));
        EXPECT_FALSE(service.item(c.to).exists);
        EXPECT_EQ(0u, sync->deferredEvents());
    }
}

TEST_F(LocalSync, AFolderRenamedHereAfterItsRemovalOnTheServerTakesItsRowsAlong)
{
    // Another device removed the folder while it was renamed here: the move
    // finds no server folder. The rows follow the local folder, so that the
    // server's removal meets it at its new name; nothing is made on the server.
    synced("Old/inside.txt", "inside");
    const std::string id = row("Old/inside.txt")->uuid;
    service.remove("Old");
    ASSERT_EQ(0, ::rename(local("Old").c_str(), local("New").c_str()));
    size_t at = mark();
    moved("Old", "New");
    EXPECT_EQ(kNoError, waitFinal("New", UP, at));
    EXPECT_FALSE(folderRow("Old"));
    EXPECT_TRUE(folderRow("New"));
    ASSERT_TRUE(row("New/inside.txt"));
    EXPECT_EQ(id, row("New/inside.txt")->uuid);
    EXPECT_FALSE(service.item("Old").exists);
    EXPECT_FALSE(service.item("New").exists);
    EXPECT_EQ("inside", read("New/inside.txt"));
}

TEST_F(LocalSync, AFolderMoveOntoATakenNameWhoseLookupFailsIsKeptForTheRetry)
{
    // The new name is taken on the server, and the lookup of the folder
    // holding it fails for a while: the move is kept and merged by the retry.
    synced("Mine/c.txt", "c");
    service.createFile("Theirs/t.txt", "t");
    ASSERT_EQ(0, ::rename(local("Mine").c_str(), local("Theirs").c_str()));
    service.addFault({"GET", "*/ls", 0, 1, 0, 503});
    moved("Mine", "Theirs");
    EXPECT_EQ(1u, sync->deferredEvents());
    EXPECT_TRUE(service.item("Mine").exists);
    service.clearFaults();
    size_t at = mark();
    clock->advance(30 * 1000000ULL);
    EXPECT_EQ(kNoError, waitFinal("Theirs", UP, at));
    EXPECT_FALSE(service.item("Mine").exists);
    EXPECT_EQ("c", service.content("Theirs/c.txt"));
    EXPECT_EQ("t", service.content("Theirs/t.txt"));
    EXPECT_EQ(0u, sync->deferredEvents());

    // Kept the same way, and moved on from the new name before the retry
    // (the folder holding that name went elsewhere with it): the server
    // folder the old name's rows stand for comes back there, with its file.
    synced("Keep/k.txt", "k");
    service.createFolder("Taken");
    ASSERT_EQ(0, ::rename(local("Keep").c_str(), local("Taken").c_str()));
    service.addFault({"GET", "*/ls", 0, 1, 0, 503});
    moved("Keep", "Taken");
    EXPECT_EQ(1u, sync->deferredEvents());
    service.clearFaults();
    ASSERT_EQ(0, ::rename(local("Taken").c_str(), local("Away").c_str()));
    at = mark();
    clock->advance(30 * 1000000ULL);
    EXPECT_EQ(kNoError, waitFinal("Keep/k.txt", DOWN, at));
    EXPECT_EQ("k", read("Keep/k.txt"));
    EXPECT_TRUE(service.item("Keep/k.txt").exists);
    EXPECT_EQ(0u, sync->deferredEvents());
}

TEST_F(LocalSync, AFolderMovedOntoAServerFolderOfTheSameNameIsMergedIntoIt)
{
    // The new name is taken on the server by a folder: one another device
    // made, or one this engine made for an event that came before the move.
    // The moved folder's contents go into that folder, nothing stays under
    // the old name, and the snapshot follows.
    synced("Old/a.txt", "a");
    synced("Old/sub/b.txt", "b");
    const std::string idA = service.item("Old/a.txt").id;
    const std::string idB = service.item("Old/sub/b.txt").id;
    service.createFile("New/sub/theirs.txt", "theirs");  // another device, before the move arrives
    ASSERT_EQ(0, ::rename(local("Old").c_str(), local("New").c_str()));
    size_t at = mark();
    moved("Old", "New");
    EXPECT_EQ(kNoError, waitFinal("New", UP, at));
    EXPECT_FALSE(service.item("Old").exists);
    EXPECT_EQ(idA, service.item("New/a.txt").id);
    EXPECT_EQ(idB, service.item("New/sub/b.txt").id);
    EXPECT_EQ("b", service.content("New/sub/b.txt"));
    EXPECT_EQ("theirs", service.content("New/sub/theirs.txt"));
    EXPECT_FALSE(folderRow("Old"));
    EXPECT_FALSE(row("Old/a.txt"));
    std::string uuid, url, link;
    ASSERT_TRUE(snapshot->getDirectoryInfo(local("New"), uuid, url, link));
    EXPECT_EQ(service.item("New").id, uuid);
    ASSERT_TRUE(row("New/a.txt"));
    EXPECT_EQ(idA, row("New/a.txt")->uuid);
    ASSERT_TRUE(row("New/sub/b.txt"));
    EXPECT_EQ(idB, row("New/sub/b.txt")->uuid);
    EXPECT_EQ(kSyncStateInSync, state("New"));

    // This engine made the folder itself: its change event came first.
    synced("Mine/c.txt", "c");
    ASSERT_EQ(0, ::rename(local("Mine").c_str(), local("Ours").c_str()));
    changed("Ours", LocalEvent::Folder);
    ASSERT_TRUE(service.item("Ours").folder);
    at = mark();
    moved("Mine", "Ours");
    EXPECT_EQ(kNoError, waitFinal("Ours", UP, at));
    EXPECT_FALSE(service.item("Mine").exists);
    EXPECT_EQ("c", service.content("Ours/c.txt"));
    ASSERT_TRUE(row("Ours/c.txt"));
    EXPECT_EQ(service.item("Ours/c.txt").id, row("Ours/c.txt")->uuid);

    // A file of the same name in both: nothing is lost or replaced; the
    // moved one is kept beside the other as a conflicting copy, and nothing
    // stays under the old name on the server.
    synced("Two/same.txt", "mine");
    synced("Two/other.txt", "other");
    service.createFile("Both/same.txt", "theirs");
    ASSERT_EQ(0, ::rename(local("Two").c_str(), local("Both").c_str()));
    at = mark();
    moved("Two", "Both");
    EXPECT_EQ(kNoError, waitFinal("Both", UP, at));
    EXPECT_EQ("mine", service.content("Both/same tester's conflicting copy 1.txt"));
    EXPECT_EQ("theirs", service.content("Both/same.txt"));
    EXPECT_EQ("other", service.content("Both/other.txt"));
    EXPECT_FALSE(service.item("Two").exists);
    EXPECT_TRUE(row("Both/other.txt"));
}

TEST_F(LocalSync, AMergedFolderLeavesNoStaleCopyOfAFileAlreadySentAtItsNewPlace)
{
    // A folder renamed here whose move waited while its edited file was sent
    // as a new file under the new name (which made that server folder): the
    // merge meets the file's name taken. The old server copy, unchanged since
    // this side had it, goes with its folder; one changed elsewhere is kept
    // and comes back here at the old path.
    struct Case {
        const char* what;
        bool editedElsewhere;
    } cases[] = {
        {"leftover removed", false},
        {"changed elsewhere kept", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = "Src" + std::to_string(n), dst = "Dst" + std::to_string(n);
        ++n;
        synced(src + "/f.txt", "mine");
        ASSERT_EQ(0, ::rename(local(src).c_str(), local(dst).c_str()));
        write(dst + "/f.txt", "mine, edited", 1700000600);
        size_t at = mark();
        changed(dst + "/f.txt");
        EXPECT_EQ(kNoError, waitFinal(dst + "/f.txt", UP, at));
        ASSERT_TRUE(service.item(dst + "/f.txt").exists);
        if (c.editedElsewhere)
            service.editFile(src + "/f.txt", "changed elsewhere");
        at = mark();
        moved(src, dst);
        EXPECT_EQ(kNoError, waitFinal(dst, UP, at));
        EXPECT_EQ("mine, edited", service.content(dst + "/f.txt"));
        EXPECT_EQ("mine, edited", read(dst + "/f.txt"));
        ASSERT_TRUE(row(dst + "/f.txt"));
        EXPECT_EQ(service.item(dst + "/f.txt").id, row(dst + "/f.txt")->uuid);
        if (c.editedElsewhere) {
            EXPECT_EQ(kNoError, waitFinal(src + "/f.txt", DOWN, at));
            EXPECT_EQ("changed elsewhere", service.content(src + "/f.txt"));
            EXPECT_EQ("changed elsewhere", read(src + "/f.txt"));
        } else {
            EXPECT_FALSE(service.item(src).exists);
            EXPECT_FALSE(row(src + "/f.txt"));
            EXPECT_FALSE(folderRow(src));
        }
        EXPECT_EQ(0u, sync->deferredEvents());
    }
}

TEST_F(LocalSync, AnUploadRefusedByTheServerIsSentAfreshOnceThenGivenUp)
{
    struct Case {
        const char* rel;
        int refusals;  // 400 answers to the creation of the file record
        int final;     // what the retry reports
    } cases[] = {
        {"once.txt", 1, kNoError},
        {"twice.txt", 2, kUnknownError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        service.addFault({"POST", "*/ls", 0, c.refusals, 0, 400});
        write(c.rel, "refused");
        take();
        service.clearRequests();
        changed(c.rel);
        EXPECT_EQ(kUnknownError, waitFinal(c.rel));
        EXPECT_EQ(1u, retryQueue->size());
        size_t at = mark();
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(c.final, waitFinal(c.rel, UP, at));
        // The retry sent the content again, from a new upload session.
        EXPECT_EQ(2u, countRequests("POST", "/upload"));
        if (c.final == kNoError) {
            EXPECT_EQ("refused", service.content(c.rel));
            EXPECT_EQ(kSyncStateInSync, state(c.rel));
        } else {
            EXPECT_FALSE(service.item(c.rel).exists);
            EXPECT_EQ(kSyncStateError, state(c.rel));
        }
        // Nothing waits to be retried: no loop of refused uploads.
        EXPECT_EQ(0u, retryQueue->size());
        service.clearFaults();
    }
}

TEST_F(LocalSync, RemovalsThatTheServerCouldNotTakeAreMadeByTheRetry)
{
    struct Case {
        const char* rel;
        LmrTest::Fault fault;
    } cases[] = {
        {"fetch.txt", {"GET", "*", 0, 1, 0, 503}},     // the item's fetch
        {"remove.txt", {"POST", "*/rm", 0, 1, 0, 502}}, // the removal itself
        {"dir", {"POST", "*/rm", 0, 1, 0, 503}},        // a folder
    };
    synced("fetch.txt", "1");
    synced("remove.txt", "2");
    synced("dir/inner.txt", "3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        ASSERT_EQ(0, system(("rm -rf '" + local(c.rel) + "'").c_str()));
        service.addFault(c.fault);
        removed(c.rel);
        EXPECT_TRUE(service.item(c.rel).exists);
        EXPECT_EQ(1u, retryQueue->size());
        service.clearFaults();
        size_t at = mark();
        clock->advance(30 * 1000000ULL);
        EXPECT_EQ(kNoError, waitFinal(c.rel, UP, at));
        EXPECT_FALSE(service.item(c.rel).exists);
        EXPECT_FALSE(row(c.rel));
        EXPECT_FALSE(folderRow(c.rel));
        EXPECT_EQ(0u, sync->deferredEvents());
    }

    // Back at its path before the retry: the new file is not removed.
    synced("back.txt", "old");
    ASSERT_EQ(0, ::unlink(local("back.txt").c_str()));
    service.addFault({"GET", "*", 0, 1, 0, 503});
    removed("back.txt");
    service.clearFaults();
    write("back.txt", "new", 1700000600);
    size_t at = mark();
    changed("back.txt");
    EXPECT_EQ(kNoError, waitFinal("back.txt", UP, at));
    clock->advance(30 * 1000000ULL);
    bool handled = false;  // the retry's entry handed back and run
    for (int i = 0; i < 6000 && !handled; ++i) {
        handled = retryQueue->size() == 0 && sync->deferredEvents() == 0;
        if (!handled)
            usleep(10000);
    }
    EXPECT_TRUE(handled);
    synced("after.txt", "after");  // one worker: whatever the entry started is done before
    EXPECT_EQ("new", service.content("back.txt"));
    ASSERT_TRUE(row("back.txt"));
    EXPECT_EQ(service.item("back.txt").id, row("back.txt")->uuid);
}

TEST_F(LocalSync, FilesThatChangeOrVanishBeforeTheirUpload)
{
    // Queued with an older time than the file has now: the content read is
    // not what was queued, so it is queued again, never reported in step.
    write("changing.txt", "new content", 1700000300);
    take();
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(snapshot->m_mutex);
        EXPECT_EQ(kUploadStarted, sync->uploadFile(local("changing.txt"), 11, 1700000299));
    }
    EXPECT_EQ(kNoError, waitFinal("changing.txt"));
    EXPECT_EQ((std::vector<Posted>{{UP, kUploadStarted, "/changing.txt"}, {UP, kNoError, "/changing.txt"}}), take());
    EXPECT_EQ("new content", service.content("changing.txt"));
    EXPECT_EQ(1700000300, row("changing.txt")->mtime);

    // Removed before its job ran: dropped from the tree, nothing reported.
    write("vanished.txt", "soon gone");
    changed("vanished.txt");  // may already run; the second queueing below is the one that meets no file
    waitFinal("vanished.txt");
    ASSERT_EQ(0, ::unlink(local("vanished.txt").c_str()));
    take();
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(snapshot->m_mutex);
        EXPECT_EQ(kUploadStarted, sync->uploadFile(local("vanished.txt"), 9, 1700000999));
    }
    synced("after.txt", "queued behind it");  // one worker: the vanished job is done first
    EXPECT_EQ((std::vector<Posted>{{UP, kUploadStarted, "/after.txt"}, {UP, kNoError, "/after.txt"}}), take());
    EXPECT_FALSE(tree.find(fs::Path("vanished.txt")));
}

TEST_F(LocalSync, NameClashesOnTheServer)
{
    // A file of that name already on the server, made elsewhere at once and
    // never held here: the new local file does not become a version on top
    // of it (a removal on the other device would take that device's content
    // along). The local content goes up as a conflicting copy of its own, and
    // the server's file comes down at the name. The same content is simply
    // that file.
    service.createFile("clash.txt", "server copy");
    synced("clash.txt", "local copy");
    EXPECT_EQ(kNoError, waitFinal("clash.txt", DOWN));
    const std::string copy = fs::conflictingCopyName("clash.txt", "tester", 1);
    EXPECT_EQ("server copy", service.content("clash.txt"));
    EXPECT_EQ(1u, service.item("clash.txt").ver);
    EXPECT_EQ("local copy", service.content(copy));
    EXPECT_EQ("local copy", read(copy));
    EXPECT_EQ("server copy", read("clash.txt"));
    ASSERT_TRUE(row(copy));
    EXPECT_EQ(service.item(copy).id, row(copy)->uuid);
    ASSERT_TRUE(row("clash.txt"));
    EXPECT_EQ(service.item("clash.txt").id, row("clash.txt")->uuid);
    service.createFile("same.txt", "same content");
    synced("same.txt", "same content");
    EXPECT_EQ(service.item("same.txt").id, row("same.txt")->uuid);
    EXPECT_FALSE(service.item(fs::conflictingCopyName("same.txt", "tester", 1)).exists);

    // A server file where a folder should go.
    service.createFile("dir", "a file");
    ASSERT_EQ(0, ::mkdir(local("dir").c_str(), 0700));
    size_t at = mark();
    changed("dir", LocalEvent::Folder);
    EXPECT_EQ(kResourceConflictError, waitFinal("dir", UP, at));
    EXPECT_EQ(kSyncStateError, state("dir"));

    // The server file was removed meanwhile: the new version creates it again.
    synced("again.txt", "v1");
    service.remove("again.txt");
    write("again.txt", "v2", 1700000400);
    at = mark();
    changed("again.txt");
    EXPECT_EQ(kNoError, waitFinal("again.txt", UP, at));
    EXPECT_EQ("v2", service.content("again.txt"));
    EXPECT_EQ(service.item("again.txt").id, row("again.txt")->uuid);

    // Renamed on the server, not yet here, and a file made here at the new
    // name: the upload becomes the server file's new version, and the file
    // at the old name, no longer the server's, is shown to a watcher as
    // written so that it is uploaded as a new file.
    synced("before.txt", "server's old content");
    const std::string id = service.item("before.txt").id;
    service.rename("before.txt", "after.txt");
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_LE(0, watch);
    ASSERT_LE(0, inotify_add_watch(watch, root.c_str(), IN_CLOSE_WRITE));
    synced("after.txt", "made here", 1700000500);
    EXPECT_EQ("made here", service.content("after.txt"));
    EXPECT_EQ(id, service.item("after.txt").id);
    EXPECT_EQ(id, row("after.txt")->uuid);
    EXPECT_FALSE(row("before.txt")) << "the file at the old name is new to the server now";
    EXPECT_EQ("server's old content", read("before.txt"));
    EXPECT_EQ(1700000001, mtimeOf(local("before.txt"))) << "shown to a watcher that compares times";
    bool shown = false;
    alignas(struct inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
            shown = shown || (e->len && std::string(e->name) == "before.txt");
            p += sizeof(struct inotify_event) + e->len;
        }
    ::close(watch);
    EXPECT_TRUE(shown);
    size_t mark2 = mark();
    changed("before.txt");
    EXPECT_EQ(kNoError, waitFinal("before.txt", UP, mark2));
    EXPECT_EQ("server's old content", service.content("before.txt"));
    EXPECT_NE(id, service.item("before.txt").id);

    // Renamed here onto a name another device gave a file of its own on the
    // server meanwhile: the renamed file never becomes that file's new version
    // (the other content would live only in its history). It goes to its
    // conflicting copy's name, here and on the server, keeping its id, and
    // the other device's file comes down at the name.
    synced("mine.txt", "mine");
    const std::string mine = service.item("mine.txt").id;
    const std::string theirs = service.createFile("theirs.txt", "theirs").id;
    ASSERT_EQ(0, ::rename(local("mine.txt").c_str(), local("theirs.txt").c_str()));
    write("theirs.txt", "mine, edited", 1700000600);
    mark2 = mark();
    moved("mine.txt", "theirs.txt");
    const std::string kept = fs::conflictingCopyName("theirs.txt", "tester", 1);
    EXPECT_EQ(kNoError, waitFinal(kept, UP, mark2));
    EXPECT_EQ(kNoError, waitFinal("theirs.txt", DOWN, mark2));
    EXPECT_FALSE(service.item("mine.txt").exists);
    EXPECT_FALSE(row("mine.txt"));
    EXPECT_EQ("theirs", service.content("theirs.txt"));
    EXPECT_EQ(1u, service.item("theirs.txt").ver);
    EXPECT_EQ(theirs, service.item("theirs.txt").id);
    EXPECT_EQ("mine, edited", service.content(kept));
    EXPECT_EQ(mine, service.item(kept).id);
    EXPECT_EQ("theirs", read("theirs.txt"));
    EXPECT_EQ("mine, edited", read(kept));
    ASSERT_TRUE(row("theirs.txt"));
    EXPECT_EQ(theirs, row("theirs.txt")->uuid);
    ASSERT_TRUE(row(kept));
    EXPECT_EQ(mine, row(kept)->uuid);
    EXPECT_EQ(kSyncStateInSync, state(kept));
    // A watcher reports the engine's own move of the file to the copy's name
    // after the other device's file came down: both server files stay.
    take();
    moved("theirs.txt", kept);
    for (const Posted& p : take())
        EXPECT_EQ(kNoError, p.code) << p.path;
    EXPECT_EQ(theirs, service.item("theirs.txt").id);
    EXPECT_EQ(1u, service.item("theirs.txt").ver);
    EXPECT_EQ(mine, service.item(kept).id);
    EXPECT_EQ("mine, edited", service.content(kept));
    EXPECT_EQ(theirs, row("theirs.txt")->uuid);
    EXPECT_EQ(mine, row(kept)->uuid);
}

TEST_F(LocalSync, RefusedMovesArePutBack)
{
    struct Case {
        int status;
        int code;
        bool putBack;
    } cases[] = {
        {403, kUploadAccessDenied, true},
        {409, kResourceConflictError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string from = "stay" + std::to_string(c.status) + ".txt";
        const std::string to = "moved" + std::to_string(c.status) + ".txt";
        synced(from, "content");
        service.addFault({"POST", "*/mv", 0, 1, 0, c.status});
        ASSERT_EQ(0, ::rename(local(from).c_str(), local(to).c_str()));
        take();
        moved(from, to);
        EXPECT_EQ((std::vector<Posted>{{UP, kNoError, "/" + from}, {UP, c.code, "/" + to}}), take());
        EXPECT_TRUE(service.item(from).exists);
        EXPECT_EQ(c.putBack, ::access(local(from).c_str(), F_OK) == 0);
        EXPECT_EQ(!c.putBack, ::access(local(to).c_str(), F_OK) == 0);
        ASSERT_TRUE(row(from));
        if (c.putBack)
            EXPECT_EQ(kSyncStateInSync, state(from));
        else
            EXPECT_EQ(kSyncStateError, state(to));
        service.clearFaults();
    }

    // Put back while the old name is taken again: the item goes beside it.
    synced("taken.txt", "original");
    service.addFault({"POST", "*/mv", 0, 1, 0, 403});
    ASSERT_EQ(0, ::rename(local("taken.txt").c_str(), local("elsewhere.txt").c_str()));
    write("taken.txt", "a new file meanwhile");
    moved("taken.txt", "elsewhere.txt");
    EXPECT_EQ("a new file meanwhile", read("taken.txt"));
    EXPECT_EQ("original", read("taken tester's conflicting copy 1.txt"));
}

TEST_F(LocalSync, AFileMovedOntoANameTakenOnTheServerByAnotherFileKeepsBoth)
{
    // The user renames a file (and writes to it) while another device makes
    // a file of the new name on the server: the move meets the name taken.
    // Neither content goes on top of the other as a version: the other
    // device's file keeps the name and comes down, the renamed file goes to
    // its conflicting copy's name on the server with its id and history.
    struct Case {
        const char* what;
        bool editedElsewhere;  // the moved file's server version changed meanwhile
        bool rowAtNewName;     // the server file at the new name is recorded here already
        bool takenIn;          // its latest version came from elsewhere, over one of this side's
        const char* kept;      // the content of the copy's name on the server then
    } cases[] = {
        {"unchanged source", false, false, false, "mine, edited"},
        // The local edit is not sent over the other version either: it is
        // kept here as a conflicting copy of the copy.
        {"source changed elsewhere", true, false, false, "changed elsewhere"},
        // Recorded here, the server file at the new name is this side's to
        // change: the local content is its new version, and the file at the
        // old name goes.
        {"new name recorded from the server first", false, true, false, nullptr},
        {"source's latest version from elsewhere, taken in here", false, false, true, "mine, edited"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = "from" + std::to_string(n) + ".txt";
        const std::string to = "to" + std::to_string(n) + ".txt";
        const std::string kept = fs::conflictingCopyName(to, "tester", 1);
        ++n;
        synced(from, "mine");
        const std::string id = service.item(from).id;
        if (c.takenIn) {
            // Another device's edit over this side's, taken in here as a
            // download would.
            service.editFile(from, "taken in", 1700000300000LL);
            write(from, "taken in", 1700000300);
            File::ptr doc(new File(Voveri::URI(service.item(from).uri), pool));
            doc->refresh();
            snapshot->setRemoteFileInfo(local(from), doc);
        }
        ASSERT_EQ(0, ::rename(local(from).c_str(), local(to).c_str()));
        write(to, "mine, edited", 1700000600);
        const std::string theirs = service.createFile(to, "theirs").id;
        if (c.editedElsewhere)
            service.editFile(from, "changed elsewhere");
        if (c.rowAtNewName) {
            File::ptr doc(new File(Voveri::URI(service.item(to).uri), pool));
            doc->refresh();
            snapshot->setRemoteFileInfo(local(to), doc);
        }
        size_t at = mark();
        moved(from, to);
        if (c.kept) {
            EXPECT_EQ(kNoError, waitFinal(kept, UP, at));
            EXPECT_EQ(kNoError, waitFinal(to, DOWN, at));
            if (c.editedElsewhere)
                EXPECT_EQ(kNoError, waitFinal(kept, DOWN, at));
        } else {
            EXPECT_EQ(kNoError, waitFinal(to, UP, at));
        }
        EXPECT_FALSE(service.item(from).exists);
        EXPECT_FALSE(row(from));
        EXPECT_NE(0, ::access(local(from).c_str(), F_OK));
        EXPECT_EQ(theirs, service.item(to).id);
        ASSERT_TRUE(row(to));
        EXPECT_EQ(theirs, row(to)->uuid);
        if (!c.kept) {
            EXPECT_EQ("mine, edited", service.content(to));
            EXPECT_EQ("theirs", service.content(to, 1));
            EXPECT_EQ("mine, edited", read(to));
            EXPECT_FALSE(service.item(kept).exists);
            continue;
        }
        EXPECT_EQ("theirs", service.content(to));
        EXPECT_EQ(1u, service.item(to).ver) << "nothing went on top of the other device's file";
        EXPECT_EQ("theirs", read(to));
        EXPECT_EQ(id, service.item(kept).id);
        EXPECT_EQ(c.kept, service.content(kept));
        EXPECT_EQ(c.kept, read(kept));
        ASSERT_TRUE(row(kept));
        EXPECT_EQ(id, row(kept)->uuid);
        if (c.takenIn)
            EXPECT_EQ("taken in", service.content(kept, 2)) << "the version held here stays before the edit";
        if (c.editedElsewhere)
            EXPECT_EQ("mine, edited", read(fs::conflictingCopyName(kept, "tester", 1)));
    }
}

TEST_F(LocalSync, TwoSpellingsOfOneNameInOneFolder)
{
    for (bool together : {false, true}) {
        SCOPED_TRACE(together);
        const std::string upper = together ? "T.txt" : "A.txt";
        const std::string lower = together ? "t.txt" : "a.txt";
        write(upper, "first");
        write(lower, "second");
        size_t at = mark();
        changed(upper);
        if (!together)
            EXPECT_EQ(kNoError, waitFinal(upper, UP, at));
        changed(lower);
        EXPECT_EQ(kNoError, waitFinal(upper, UP, at));
        EXPECT_EQ(kUploadErrorPathContainsIllegalCharacter, waitFinal(lower, UP, at));
        EXPECT_EQ("first", service.content(upper));
        EXPECT_EQ(1u, service.item(upper).ver);
        EXPECT_EQ(upper, service.item(upper).name);
        if (!together)  // the item tree keeps one entry for both spellings: the last outcome shows
            EXPECT_EQ(kSyncStateError, state(lower));
        EXPECT_EQ("second", read(lower));
    }
}

TEST_F(LocalSync, TheSpellingThatGoesAndTheOneThatWaited)
{
    // "b.txt" was made first; its upload failed and waits in the retry
    // queue when "B.txt" is made beside it. "B.txt", first in byte order,
    // goes, and its upload cancels the waiting one: "b.txt" is refused with
    // its 3012 instead of staying here without a word.
    service.addFault({"POST", "*/upload*", 0, 1, 0, 500});
    write("b.txt", "made first");
    size_t at = mark();
    changed("b.txt");
    EXPECT_EQ(kUnknownError, waitFinal("b.txt", UP, at));
    EXPECT_EQ(1u, retryQueue->size());
    write("B.txt", "made second");
    at = mark();
    changed("B.txt");
    EXPECT_EQ(kUploadErrorPathContainsIllegalCharacter, waitFinal("b.txt", UP, at));
    EXPECT_EQ(kNoError, waitFinal("B.txt", UP, at));
    EXPECT_EQ(0u, retryQueue->size());
    EXPECT_EQ("made second", service.content("B.txt"));
    EXPECT_FALSE(service.item("b.txt").exists);

    // Names made here in NFD reach the server in NFC: the spelling whose
    // NFC form the server holds is still the one it holds, and its edits go
    // out; the other spelling is refused.
    const std::string upper = "Re\xCC\x81sume\xCC\x81.txt";
    const std::string lower = "re\xCC\x81sume\xCC\x81.txt";
    const std::string serverName = "R\xC3\xA9sum\xC3\xA9.txt";
    synced(upper, "first");
    EXPECT_TRUE(service.item(serverName).exists);
    write(lower, "second");
    at = mark();
    changed(lower);
    EXPECT_EQ(kUploadErrorPathContainsIllegalCharacter, waitFinal(lower, UP, at));
    write(upper, "edited", 1700000500);
    at = mark();
    changed(upper);
    EXPECT_EQ(kNoError, waitFinal(upper, UP, at));
    EXPECT_EQ("edited", service.content(serverName));
    EXPECT_EQ("second", read(lower));
}

namespace {

/// Runs `fn` with the owner-write bit of `path` set, then clears it again.
void withWritable(const std::string& path, const std::function<void()>& fn)
{
    ::chmod(path.c_str(), 0755);
    fn();
    ::chmod(path.c_str(), 0555);
}

} // namespace

class ReadOnlyShare : public LocalSync {
protected:
    void SetUp() override
    {
        LocalSync::SetUp();
        service.createFolder("Share");
        service.createFolder("Share/sub");
        service.createFile("Share/r.txt", "server r", 1600000000000LL);
        service.createFile("Share/sub/f.txt", "server f", 1600000100000LL);
        service.setFlags("Share", "r");
        // The state the remote side leaves behind: local copies, rows, read-only modes.
        for (const char* folder : {"", "Share", "Share/sub"}) {
            if (*folder)
                ASSERT_EQ(0, ::mkdir(local(folder).c_str(), 0755));
            LmrTest::ItemInfo item = service.item(folder);
            snapshot->setDirectoryInfo(local(folder), item.id, item.uri, CreateLinkBuffer(local(folder)));
        }
        for (const char* file : {"Share/r.txt", "Share/sub/f.txt"}) {
            write(file, service.content(file), service.item(file).mtime / 1000);
            File::ptr server(new File(Voveri::URI(service.item(file).uri), pool));
            server->refresh();
            snapshot->setRemoteFileInfo(local(file), server);
            ::chmod(local(file).c_str(), 0444);
        }
        ::chmod(local("Share/sub").c_str(), 0555);
        ::chmod(local("Share").c_str(), 0555);
    }
    void expectRestored(const std::string& rel, time_t mtime)
    {
        EXPECT_EQ(service.content(rel), read(rel));
        EXPECT_EQ(0, modeOf(local(rel)) & 0200);
        EXPECT_EQ(mtime, mtimeOf(local(rel)));
        ASSERT_TRUE(row(rel));
        EXPECT_EQ(service.item(rel).id, row(rel)->uuid);
        EXPECT_EQ(0, modeOf(local(PathHelp::parentPath(rel))) & 0200);
    }
};

TEST_F(ReadOnlyShare, RemovedItemsAreRestoredFromTheServer)
{
    withWritable(local("Share"), [&] { ASSERT_EQ(0, ::unlink(local("Share/r.txt").c_str())); });
    size_t at = mark();
    removed("Share/r.txt");
    EXPECT_EQ(kNoError, waitFinal("Share/r.txt", DOWN, at));
    expectRestored("Share/r.txt", 1600000000);
    EXPECT_TRUE(service.item("Share/r.txt").exists);

    withWritable(local("Share"), [&] {
        ASSERT_EQ(0, system(("chmod -R u+w '" + local("Share/sub") + "'; rm -rf '" + local("Share/sub") + "'").c_str()));
    });
    at = mark();
    removed("Share/sub");
    EXPECT_EQ(kNoError, waitFinal("Share/sub/f.txt", DOWN, at));
    expectRestored("Share/sub/f.txt", 1600000100);
    EXPECT_TRUE(folderRow("Share/sub"));
}

TEST_F(ReadOnlyShare, ChangesAreRefusedAndPutBack)
{
    // A rename is put back.
    withWritable(local("Share"), [&] {
        ASSERT_EQ(0, ::rename(local("Share/r.txt").c_str(), local("Share/r2.txt").c_str()));
    });
    take();
    moved("Share/r.txt", "Share/r2.txt");
    EXPECT_EQ((std::vector<Posted>{{UP, kNoError, "/Share/r.txt"}, {UP, kUploadAccessDenied, "/Share/r2.txt"}}), take());
    EXPECT_EQ("server r", read("Share/r.txt"));
    EXPECT_NE(0, ::access(local("Share/r2.txt").c_str(), F_OK));
    EXPECT_FALSE(service.item("Share/r2.txt").exists);

    // A new file and an edit are refused.
    withWritable(local("Share"), [&] { write("Share/new.txt", "mine"); });
    size_t at = mark();
    changed("Share/new.txt");
    EXPECT_EQ(kUploadAccessDenied, waitFinal("Share/new.txt", UP, at));
    EXPECT_EQ(kSyncStateError, state("Share/new.txt"));
    EXPECT_FALSE(service.item("Share/new.txt").exists);
    EXPECT_EQ("mine", read("Share/new.txt"));

    ::chmod(local("Share/sub/f.txt").c_str(), 0644);
    write("Share/sub/f.txt", "edited", 1600000200);
    at = mark();
    changed("Share/sub/f.txt");
    EXPECT_EQ(kUploadAccessDenied, waitFinal("Share/sub/f.txt", UP, at));
    EXPECT_EQ("server f", service.content("Share/sub/f.txt"));
}

TEST_F(ReadOnlyShare, ANewLocalFileAtARestoredPathIsMovedAside)
{
    size_t at;
    {
        // The completion waits for this lock: the new file is there before the
        // downloaded content is put in place.
        Voveri::RecursiveFiberMutex::ScopedLock lock(snapshot->m_mutex);
        withWritable(local("Share"), [&] { ASSERT_EQ(0, ::unlink(local("Share/r.txt").c_str())); });
        at = mark();
        removed("Share/r.txt");
        withWritable(local("Share"), [&] { write("Share/r.txt", "written meanwhile"); });
    }
    EXPECT_EQ(kNoError, waitFinal("Share/r.txt", DOWN, at));
    expectRestored("Share/r.txt", 1600000000);
    EXPECT_EQ("written meanwhile", read("Share/r tester's conflicting copy 1.txt"));
}

TEST_F(LocalSync, AFolderMadeAtTheNameTheServerGaveItsFolderTakesItsRows)
{
    // Another device renamed "docs" to "inbox16" on the server; before that
    // change arrived here a folder "inbox16" was made with a new file in it.
    // Its creation meets the renamed server folder, which is recorded here
    // at "docs": that folder's content and rows go to "inbox16", as the
    // server's rename would take them, instead of being forgotten and sent
    // again as new files.
    ASSERT_EQ(0, ::mkdir(local("docs").c_str(), 0700));
    synced("docs/delta", "delta");
    const std::string folderId = service.item("docs").id;
    const std::string fileId = service.item("docs/delta").id;
    service.rename("docs", "inbox16");
    write("inbox16/golf15.txt", "golf");
    size_t at = mark();
    changed("inbox16", LocalEvent::Folder);
    changed("inbox16/golf15.txt");
    EXPECT_EQ(kNoError, waitFinal("inbox16/golf15.txt", UP, at));

    EXPECT_EQ("delta", read("inbox16/delta"));
    struct ::stat st;
    EXPECT_NE(0, ::lstat(local("docs").c_str(), &st));
    ASSERT_TRUE(row("inbox16/delta"));
    EXPECT_EQ(fileId, row("inbox16/delta")->uuid);
    EXPECT_FALSE(row("docs/delta"));
    EXPECT_TRUE(folderRow("inbox16"));
    EXPECT_FALSE(folderRow("docs"));
    EXPECT_EQ(folderId, service.item("inbox16").id);
    EXPECT_EQ(fileId, service.item("inbox16/delta").id);
    EXPECT_TRUE(service.item("inbox16/golf15.txt").exists);
    EXPECT_FALSE(service.item("docs").exists);
}

TEST_F(LocalSync, AFolderMovedOntoANameTakenOnTheServerKeepsAClashingFileAsAConflictingCopy)
{
    // "X" renamed here to "Y" while another device made "Y" on the server
    // with a file of the same name as one in "X". The merge moves what it
    // can; the clashing file goes into "Y" under a conflicting-copy name,
    // here and on the server, instead of staying in the old server folder
    // that this side no longer has.
    ASSERT_EQ(0, ::mkdir(local("X").c_str(), 0700));
    synced("X/golf.md", "mine");
    synced("X/other.md", "other");
    const std::string mine = service.item("X/golf.md").id;
    service.createFile("Y/golf.md", "theirs");
    ASSERT_EQ(0, ::rename(local("X").c_str(), local("Y").c_str()));
    size_t at = mark();
    moved("X", "Y");
    EXPECT_EQ(kNoError, waitFinal("Y", UP, at));

    const std::string copy = "Y/golf tester's conflicting copy 1.md";
    EXPECT_EQ("mine", read(copy));
    EXPECT_EQ(mine, service.item(copy).id);
    EXPECT_EQ("mine", service.content(copy));
    EXPECT_EQ("theirs", service.content("Y/golf.md"));
    EXPECT_EQ("other", service.content("Y/other.md"));
    EXPECT_FALSE(service.item("X").exists);
    ASSERT_TRUE(row(copy));
    EXPECT_EQ(mine, row(copy)->uuid);
    struct ::stat st;
    EXPECT_NE(0, ::lstat(local("Y/golf.md").c_str(), &st)) << "the server's file comes here by its own event";
}

TEST_F(LocalSync, AFolderRemovedHereKeepsWhatAnotherDeviceAddedThere)
{
    // "R" removed here while another device added a file to it and then
    // renamed it on the server: only what this side had goes; the other
    // device's file stays on the server and comes back here, under the
    // folder's new name.
    ASSERT_EQ(0, ::mkdir(local("R").c_str(), 0700));
    synced("R/a.txt", "mine");
    service.createFile("R/theirs.txt", "theirs");
    service.createFile("R/sub/deeper.txt", "deeper");  // in a folder this side never had
    service.rename("R", "S2");
    std::string cmd = "rm -rf '" + local("R") + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    size_t at = mark();
    removed("R");
    EXPECT_EQ(kNoError, waitFinal("S2/theirs.txt", DOWN, at));
    EXPECT_EQ(kNoError, waitFinal("S2/sub/deeper.txt", DOWN, at));
    EXPECT_EQ("deeper", read("S2/sub/deeper.txt"));
    EXPECT_TRUE(folderRow("S2/sub"));
    EXPECT_EQ("theirs", read("S2/theirs.txt"));
    EXPECT_EQ("theirs", service.content("S2/theirs.txt"));
    EXPECT_FALSE(service.item("S2/a.txt").exists);
    EXPECT_TRUE(folderRow("S2"));
    EXPECT_FALSE(folderRow("R"));
}

TEST_F(LocalSync, AFileRemovedHereThatAnotherDeviceEditedAndMovedComesBackWhereTheServerKeepsIt)
{
    // Another device edited "memo.txt" and renamed it to "Memo.txt" while
    // it was removed here; the rename reached this side before the removal
    // was handled (and found nothing to rename). The edit comes back under
    // the server's name, which no later change will bring.
    synced("memo.txt", "mine");
    service.editFile("memo.txt", "changed elsewhere");
    service.rename("memo.txt", "Memo.txt");
    ASSERT_EQ(0, ::unlink(local("memo.txt").c_str()));
    size_t at = mark();
    removed("memo.txt");
    EXPECT_EQ(kNoError, waitFinal("Memo.txt", DOWN, at));
    EXPECT_EQ("changed elsewhere", read("Memo.txt"));
    EXPECT_EQ("Memo.txt", service.item("Memo.txt").name);
    struct ::stat st;
    EXPECT_NE(0, ::lstat(local("memo.txt").c_str(), &st));

    // Moved there into another folder this side has: it comes back there.
    ASSERT_EQ(0, ::mkdir(local("in").c_str(), 0700));
    synced("in/plan.txt", "mine");
    service.editFile("in/plan.txt", "changed elsewhere");
    service.move("in/plan.txt", "");
    ASSERT_EQ(0, ::unlink(local("in/plan.txt").c_str()));
    at = mark();
    removed("in/plan.txt");
    EXPECT_EQ(kNoError, waitFinal("plan.txt", DOWN, at));
    EXPECT_EQ("changed elsewhere", read("plan.txt"));
    EXPECT_NE(0, ::lstat(local("in/plan.txt").c_str(), &st));
}

TEST_F(LocalSync, ARenameSeenAfterTheServerRenamedItsFolderEndsWhereTheFolderIsNow)
{
    // "deep/b.txt" was renamed here to "deep/c.txt"; before the scanner saw
    // it, the engine applied another device's rename of "deep" to "Docs"
    // (the folder with the file, and its rows). The rename reported under
    // the old paths finds neither path on disk: it is a rename of the same
    // server file in the folder's new place, never a removal of the file
    // whose only copy stands at "Docs/c.txt".
    ASSERT_EQ(0, ::mkdir(local("deep").c_str(), 0700));
    synced("deep/b.txt", "renamed here");
    const std::string folderId = service.item("deep").id;
    const std::string fileId = service.item("deep/b.txt").id;
    ASSERT_EQ(0, ::rename(local("deep/b.txt").c_str(), local("deep/c.txt").c_str()));
    service.rename("deep", "Docs");
    ASSERT_EQ(0, ::rename(local("deep").c_str(), local("Docs").c_str()));
    ASSERT_TRUE(snapshot->moveDirectory(folderId, local("Docs")));
    snapshot->noteFolderMovedAway(local("deep"), folderId);

    size_t at = mark();
    moved("deep/b.txt", "deep/c.txt");
    EXPECT_EQ(kNoError, waitFinal("Docs/c.txt", UP, at));
    LmrTest::ItemInfo item = service.item("Docs/c.txt");
    ASSERT_TRUE(item.exists);
    EXPECT_EQ(fileId, item.id);
    EXPECT_EQ("renamed here", service.content("Docs/c.txt"));
    EXPECT_FALSE(service.item("Docs/b.txt").exists);
    EXPECT_FALSE(service.item("deep").exists);
    ASSERT_TRUE(row("Docs/c.txt"));
    EXPECT_EQ(fileId, row("Docs/c.txt")->uuid);
    EXPECT_FALSE(row("Docs/b.txt"));
}

TEST_F(LocalSync, AMoveSeenAfterTheServerRenamedItsFolderStartsWhereTheFolderIsNow)
{
    // "deep/a.txt" was moved here to "a.txt"; before the scanner saw it,
    // the engine applied another device's rename of "deep" to "Photos 2026"
    // (the folder, without the file, and its rows moved). The move reported
    // under the old path is a move of the same server file, which keeps its
    // id and every version another device wrote to it, not an upload of a
    // new file with a removal of the old one.
    ASSERT_EQ(0, ::mkdir(local("deep").c_str(), 0700));
    synced("deep/a.txt", "moved out");
    const std::string folderId = service.item("deep").id;
    const std::string fileId = service.item("deep/a.txt").id;
    ASSERT_EQ(0, ::rename(local("deep/a.txt").c_str(), local("a.txt").c_str()));
    service.rename("deep", "Photos 2026");
    ASSERT_EQ(0, ::rename(local("deep").c_str(), local("Photos 2026").c_str()));
    ASSERT_TRUE(snapshot->moveDirectory(folderId, local("Photos 2026")));
    snapshot->noteFolderMovedAway(local("deep"), folderId);

    size_t at = mark();
    moved("deep/a.txt", "a.txt");
    EXPECT_EQ(kNoError, waitFinal("a.txt", UP, at));
    LmrTest::ItemInfo item = service.item("a.txt");
    ASSERT_TRUE(item.exists);
    EXPECT_EQ(fileId, item.id);
    EXPECT_EQ("moved out", service.content("a.txt"));
    EXPECT_FALSE(service.item("Photos 2026/a.txt").exists);
    ASSERT_TRUE(row("a.txt"));
    EXPECT_EQ(fileId, row("a.txt")->uuid);
    EXPECT_FALSE(row("Photos 2026/a.txt"));

    // The scanner's later report of the file gone from the folder's new
    // place finds no row there and removes nothing.
    removed("Photos 2026/a.txt");
    EXPECT_TRUE(service.item("a.txt").exists);
    EXPECT_EQ(fileId, service.item("a.txt").id);
}
