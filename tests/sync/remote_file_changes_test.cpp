// Server file creations, new versions, metadata changes, renames and the
// downloads they start, applied to the sync folder through the real detector
// and synchronizer against the test sync service. One scenario per row of the
// table at the end; each asserts the local tree, the snapshot rows, the item
// tree, the acknowledgements and the FILE_DOWNLOADED notifications.
#include <thread>
#include <stdlib.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <boost/bind/bind.hpp>

#include "daemon/file_queue/download_job.h"
#include "daemon/http/exceptions.h"
#include "daemon/local/delete_cache.h"
#include "tests/sync/remote_handler_fixture.h"
#include "voveri/exception.h"

namespace {

using namespace Sync;

const time_t T1 = 1700000000;
const time_t T2 = 1700001000;
const time_t T3 = 1700002000;
const time_t T4 = 1700003000;

long long ms(time_t t)
{
    return static_cast<long long>(t) * 1000;
}

/// Reaches the synchronizer's download completion, as the file queue does.
struct CompletionAccess : LmrTest::HandlerSync {
    using RemoteSynchronizer::onDownloadFinished;
};

/// Holds the file queue's single worker until released, so that the jobs
/// queued behind it wait in the queue.
class BlockingJob : public Job {
public:
    BlockingJob() : Job(&noop, &noop, fs::Path()) {}
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex2);
            m_released = true;
        }
        m_cond.notify_all();
    }

    /// Until the worker runs it: what is queued after it waits from then on.
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(m_mutex2);
        ASSERT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_started; }));
    }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr) override
    {
        std::unique_lock<std::mutex> lock(m_mutex2);
        m_started = true;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_released; });
    }

private:
    static void noop(const Job::ptr&) {}
    std::mutex m_mutex2;
    std::condition_variable m_cond;
    bool m_started = false;
    bool m_released = false;
};

/// Releases a blocking job when the scope ends, also after a failed assertion.
struct ReleaseAtEnd {
    boost::shared_ptr<BlockingJob> job;
    ~ReleaseAtEnd() { job->release(); }
};

/// Runs on the file queue's worker after every job queued before it (and
/// after their completions); its owner waits for it.
class MarkerJob : public Job {
public:
    MarkerJob() : Job(&noop, &noop, fs::Path()) {}
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex2);
        ASSERT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_ran; }));
    }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex2);
            m_ran = true;
        }
        m_cond.notify_all();
    }

private:
    static void noop(const Job::ptr&) {}
    std::mutex m_mutex2;
    std::condition_variable m_cond;
    bool m_ran = false;
};

/// A download whose transfer ends with a given failure.
class FailingDownload : public DownloadJob {
public:
    FailingDownload(const Callback& onFinish, const std::string& path, File::ptr file, std::function<void()> fail)
        : DownloadJob(&noop, onFinish, path, file), m_fail(fail)
    {
    }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr) override { m_fail(); }

private:
    static void noop(const Job::ptr&) {}
    std::function<void()> m_fail;
};

class RemoteFileChanges : public LmrTest::RemoteHandlerFixture,
                          public ::testing::WithParamInterface<std::pair<const char*, void (RemoteFileChanges::*)()> > {
public:
    void SetUp() override
    {
        // Download temporaries go to this test's own folder.
        char pattern[] = "/tmp/lmr-rfc-cache-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        cacheHome = pattern;
        setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
        RemoteHandlerFixture::SetUp();
        noteListener = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) {
                {
                    std::lock_guard<std::mutex> lock(noteMutex);
                    allNotes.push_back(std::make_pair(n.type, n.code));
                }
                noteCond.notify_all();
            },
            NotificationType::FILE_DOWNLOADED | NotificationType::ACCOUNT_ERROR_PERM);
    }
    void TearDown() override
    {
        NotificationCenter::getInstance()->removeListener(noteListener);
        RemoteHandlerFixture::TearDown();
        boost::system::error_code ec;
        boost::filesystem::remove_all(cacheHome, ec);
    }

    // The scenarios (the table is at the end of the file).
    void newFile();
    void emptyFile();
    void restoredFromDeleteCache();
    void fileBeforeItsFolder();
    void newVersion();
    void metadataOnlyChanges();
    void renameAndMove();
    void renameOntoUntrackedOrEditedFile();
    void blacklistedRename();
    void renameIntoUnknownFolderKeepsTheRow();
    void olderVersionIsNotAppliedAgain();
    void hashMismatchIsReportedAndRetried();
    void fileDeletedBeforeItsDownload();
    void downloadFailures();
    void newerVersionWhileOlderIsQueued();
    void movedAwayAndBackWhileDownloadRuns();
    void retriedDownloadAfterTheFileMoved();
    void editEditConflict();
    void localEditDuringDownload();
    void userWritesWhileADownloadIsPlaced();
    void versionWalk();
    void sameSecondSameSizeEdits();
    void conflictingCopyThatCannotBeMade();
    void folderStandingAtThePath();
    void hostileDocuments();
    void otherSpellingsOfAName();
    void twoUntrackedSpellingsOfANewServerFile();

    /// What happens to the local folder of a file while the file downloads.
    enum class FolderFate {
        MovedOnServer,       // the server moves it, and that is applied here
        MovedAndReplaced,    // moved on the server, and a new folder takes its old name
        MergedAndReplaced,   // moved here into a folder of the server, the file's own folder gone, a new one at its name
        MovedLocally,        // the user moves it, and the local side applied it
        RemovalApplied,      // the user deletes it, and the local side applied it
        PendingThenRemoved,  // deleted, applied only after the download ended
        PendingForGood,      // deleted, and that never reaches the server
    };
    void folderGoneDuringDownload(FolderFate fate);
    void folderMovedOnServer() { folderGoneDuringDownload(FolderFate::MovedOnServer); }
    void folderMovedAndReplaced() { folderGoneDuringDownload(FolderFate::MovedAndReplaced); }
    void folderMergedAndReplaced() { folderGoneDuringDownload(FolderFate::MergedAndReplaced); }
    void folderMovedLocally() { folderGoneDuringDownload(FolderFate::MovedLocally); }
    void folderRemovalApplied() { folderGoneDuringDownload(FolderFate::RemovalApplied); }
    void folderRemovalPending() { folderGoneDuringDownload(FolderFate::PendingThenRemoved); }
    void folderRemovalNeverSent() { folderGoneDuringDownload(FolderFate::PendingForGood); }
    /// A new server version of a file that is gone here: with its folder
    /// moved or removed here (not applied yet), or alone.
    enum class GoneHere { FolderMoved, FolderRemoved, FileRemoved };
    void newVersionOfFileGoneHere(GoneHere how);
    void newVersionWhileItsFolderMoveWaits() { newVersionOfFileGoneHere(GoneHere::FolderMoved); }
    void newVersionWhileItsFolderRemovalWaits() { newVersionOfFileGoneHere(GoneHere::FolderRemoved); }
    void newVersionOfFileRemovedHere() { newVersionOfFileGoneHere(GoneHere::FileRemoved); }
    void newVersionOfFileRemovedHereWhileItsDownloadWaits();
    void moveOutWhileItsFolderChangesHere();

protected:
    /// The server's current document of a file.
    File::ptr serverFile(const std::string& path, unsigned version = 0)
    {
        std::string uri = service.item(path).uri;
        if (version)
            uri += "/v/" + std::to_string(version);
        File::ptr file(new File(Voveri::URI(uri), pool));
        file->refresh();
        return file;
    }
    /// Content GETs since the request log was last cleared.
    size_t dataGets()
    {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service.requests()) {
            const std::string p = r.path();
            if (r.method == "GET" && p.size() > 5 && p.compare(p.size() - 5, 5, "/data") == 0)
                ++n;
        }
        return n;
    }
    /// Download temporaries left in the cache.
    std::vector<std::string> temporaries()
    {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (boost::filesystem::recursive_directory_iterator it(cacheHome, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (boost::filesystem::is_regular_file(it->path()))
                names.push_back(it->path().string());
        }
        return names;
    }
    time_t mtimeOf(const std::string& rel)
    {
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 ? st.st_mtime : 0;
    }
    std::string copyName(const std::string& stem, const std::string& ext)
    {
        return stem + " " + userName + "'s conflicting copy 1" + ext;
    }
    /// Waits until `n` notifications of `type` with `code` arrived.
    void waitForNotes(int64_t type, int code, size_t n = 1)
    {
        std::unique_lock<std::mutex> lock(noteMutex);
        const bool arrived = noteCond.wait_for(lock, std::chrono::seconds(30), [&] {
            return static_cast<size_t>(std::count(allNotes.begin(), allNotes.end(), std::make_pair(type, code))) >= n;
        });
        ASSERT_TRUE(arrived) << "notification " << type << "/" << code << " did not arrive";
        lock.unlock();
        // The completion that posted it holds the snapshot lock until it ends.
        TempScheduler scheduler;
        Voveri::RecursiveFiberMutex::ScopedLock snapshotLock(snapshot->m_mutex);
    }
    /// Waits until every job queued so far has run and completed.
    void drainQueue()
    {
        boost::shared_ptr<MarkerJob> marker(new MarkerJob);
        fileQueue->addJob(marker);
        marker->wait();
    }
    /// One file synchronised both ways: on the server and in place locally.
    std::string synced(const std::string& rel, const std::string& content, time_t mtime = T1)
    {
        const std::string id = service.createFile(rel, content, ms(mtime)).id;
        startSync();
        EXPECT_EQ(content, read(rel));
        service.clearRequests();
        takeNotes();
        return id;
    }
    void expectRow(const std::string& rel, const std::string& serverPath, time_t mtime)
    {
        boost::shared_ptr<Snapshot::FileInfo> row = fileRow(rel);
        ASSERT_TRUE(row) << rel;
        const LmrTest::ItemInfo item = service.item(serverPath);
        EXPECT_EQ(item.id, row->uuid) << rel;
        EXPECT_EQ(static_cast<int64_t>(item.ver), row->stime) << rel;
        EXPECT_EQ(static_cast<int64_t>(mtime), row->mtime) << rel;
        EXPECT_EQ(static_cast<int64_t>(item.size), row->size) << rel;
        EXPECT_EQ(item.hash, row->hash) << rel;
    }
    /// Runs a download job of `file` to `rel` that fails with `fail`, on this
    /// thread, through the synchronizer's completion; the event's id.
    uint32_t failDownload(const File::ptr& file, const std::string& rel, std::function<void()> fail)
    {
        const uint32_t id = handId++;
        {
            std::lock_guard<std::mutex> lock(detector->mutex);
            detector->emitted.push_back(LmrTest::RecordingDetector::Emitted{id, Event::ItemChanged, file->getId()});
        }
        RemoteEvent event(Event::ItemChanged, file, id, "");
        Job::Callback onFinish = boost::bind(&CompletionAccess::onDownloadFinished, sync.get(), boost::placeholders::_1,
                                             event, local(rel), 0L);
        Job::ptr job(new FailingDownload(onFinish, local(rel), file, fail));
        job->run(pool);
        return id;
    }
    bool acked(uint32_t eventId)
    {
        std::lock_guard<std::mutex> lock(detector->mutex);
        return detector->acked.count(eventId) != 0;
    }

    std::string cacheHome;
    int noteListener = 0;
    std::mutex noteMutex;
    std::condition_variable noteCond;
    std::vector<std::pair<int64_t, int> > allNotes;
};

void RemoteFileChanges::newFile()
{
    const std::string a = service.createFile("Docs/a.txt", "hello", ms(T1)).id;
    service.createFile("Share/r.txt", "read only", ms(T2));
    setReadOnly("Share", true);
    startSync();

    EXPECT_EQ("hello", read("Docs/a.txt"));
    EXPECT_EQ(T1, mtimeOf("Docs/a.txt"));
    EXPECT_FALSE(readOnly("Docs/a.txt"));
    {
        // A downloaded file has the mode of any new file of the user's.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        struct ::stat st;
        ASSERT_EQ(0, ::stat(local("Docs/a.txt").c_str(), &st));
        EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);
    }
    expectRow("Docs/a.txt", "Docs/a.txt", T1);
    EXPECT_EQ(kSyncStateInSync, state("Docs/a.txt"));
    EXPECT_TRUE(ackedFor(a));

    EXPECT_EQ("read only", read("Share/r.txt"));
    EXPECT_EQ(T2, mtimeOf("Share/r.txt"));
    EXPECT_TRUE(readOnly("Share/r.txt"));
    expectRow("Share/r.txt", "Share/r.txt", T2);

    EXPECT_EQ(2u, dataGets());
    EXPECT_TRUE(temporaries().empty()) << "the temporary files were moved into place";
    EXPECT_TRUE(takeNotes().empty()) << "a successful download is not reported";
}

void RemoteFileChanges::emptyFile()
{
    const std::string id = service.createFile("Docs/e.txt", "", ms(T1)).id;
    startSync();
    EXPECT_TRUE(exists("Docs/e.txt"));
    EXPECT_EQ("", read("Docs/e.txt"));
    EXPECT_EQ(T1, mtimeOf("Docs/e.txt"));
    expectRow("Docs/e.txt", "Docs/e.txt", T1);
    EXPECT_EQ(0u, dataGets()) << "an empty file needs no transfer";
    EXPECT_EQ(0u, fileQueue->queueLength());
    EXPECT_TRUE(ackedFor(id));
    EXPECT_EQ(kSyncStateInSync, state("Docs/e.txt"));
}

void RemoteFileChanges::restoredFromDeleteCache()
{
    const LmrTest::ItemInfo item = service.createFile("Docs/c.txt", "cached content", ms(T2));
    const mode_t mask = ::umask(022);
    {
        const std::string scratch = dir + "/scratch";
        std::ofstream(scratch, std::ios::binary) << "cached content";
        DeleteCache cache(fs::Path(dir + "/deletecache"));
        ASSERT_TRUE(cache.add(scratch, item.hash));
        // Kept private while in the cache.
        struct ::stat st;
        ASSERT_EQ(0, ::stat((dir + "/deletecache/" + item.hash).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777u);
    }
    service.clearRequests();
    startSync();
    ::umask(mask);
    EXPECT_EQ("cached content", read("Docs/c.txt"));
    // Back in the sync folder with the mode of a new file of the user's.
    struct ::stat restored;
    ASSERT_EQ(0, ::stat(local("Docs/c.txt").c_str(), &restored));
    EXPECT_EQ(0644u, restored.st_mode & 07777u);
    EXPECT_EQ(T2, mtimeOf("Docs/c.txt"));
    expectRow("Docs/c.txt", "Docs/c.txt", T2);
    EXPECT_EQ(0u, dataGets()) << "restored without a transfer";
    EXPECT_FALSE(DeleteCache(fs::Path(dir + "/deletecache")).contains(item.hash)) << "the entry was taken out";
    EXPECT_TRUE(ackedFor(item.id));
}

void RemoteFileChanges::fileBeforeItsFolder()
{
    startSync();
    const std::string id = service.createFile("New/b.txt", "late parent", ms(T1)).id;
    const uint32_t parked = handId;
    EXPECT_EQ(kDownloadParentMissing, deliver(Event::ItemChanged, serverFile("New/b.txt")));
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_FALSE(exists("New"));
    EXPECT_FALSE(fileRow("New/b.txt"));
    EXPECT_TRUE(takeNotes().empty()) << "a missing parent is no error of the file";

    // The folder arrives (by hand, so that the file's own feed event does
    // not replace the parked one); the parked file follows it. Replayed again
    // while its download waits, it stays open: the job answers for it.
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    const LmrTest::ItemInfo folder = service.item("New");
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, makeItem(true, folder.id, folderRow(""), "New")));
    EXPECT_TRUE(isFolder("New"));
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, makeItem(true, folder.id, folderRow(""), "New")));
    EXPECT_FALSE(ackedFor(id)) << "acknowledged before its content is in place";
    // A newer event for the same version replaces the parked one, which
    // still answers for the waiting download: it stays open until then.
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, serverFile("New/b.txt")));
    EXPECT_EQ(0u, sync->pendingEventCount());
    EXPECT_FALSE(acked(parked)) << "acknowledged while its download still waits";
    blocker->release();
    drainQueue();
    EXPECT_TRUE(ackedFor(id));
    poll();
    EXPECT_EQ("late parent", read("New/b.txt"));
    EXPECT_EQ(T1, mtimeOf("New/b.txt"));
    expectRow("New/b.txt", "New/b.txt", T1);
    EXPECT_EQ(0u, sync->pendingEventCount());
    EXPECT_TRUE(ackedFor(id));
    EXPECT_EQ(1u, dataGets());
}

void RemoteFileChanges::newVersion()
{
    const std::string id = synced("Docs/a.txt", "one");
    service.editFile("Docs/a.txt", "two, longer", ms(T2));
    events->takeIgnored();
    poll();
    // Replacing the in-step file is a rename over it, no removal: nothing is
    // announced that could swallow a later deletion by the user.
    EXPECT_TRUE(events->takeIgnored().empty());
    EXPECT_EQ("two, longer", read("Docs/a.txt"));
    EXPECT_EQ(T2, mtimeOf("Docs/a.txt"));
    expectRow("Docs/a.txt", "Docs/a.txt", T2);
    EXPECT_EQ(2, fileRow("Docs/a.txt")->stime);
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), entries("Docs"));
    EXPECT_TRUE(ackedFor(id));
    EXPECT_EQ(kSyncStateInSync, state("Docs/a.txt"));
    EXPECT_TRUE(temporaries().empty());

    // A new version keeps the permission bits of the local file it replaces,
    // one the user made read-only included; a read-only server item makes it
    // read-only. The parent's read-only state is the same before and after.
    ASSERT_EQ(0, ::chmod(local("Docs").c_str(), 0555));
    const struct {
        const char* content;
        mode_t localMode;
        bool serverReadOnly;
        mode_t expected;
    } versions[] = {
        {"three, read-only", 0644, true, 0444},
        {"four, kept read-only", 0444, false, 0444},
        {"five, group bits kept", 0640, false, 0640},
        {"six, writable again", 0600, false, 0600},
    };
    time_t t = T3;
    for (const auto& v : versions) {
        SCOPED_TRACE(v.content);
        ASSERT_EQ(0, ::chmod(local("Docs/a.txt").c_str(), v.localMode));
        service.editFile("Docs/a.txt", v.content, ms(t));
        File::ptr doc = serverFile("Docs/a.txt");
        doc->setReadOnly(v.serverReadOnly);
        EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, doc));
        drainQueue();
        EXPECT_EQ(v.content, read("Docs/a.txt"));
        EXPECT_EQ(t, mtimeOf("Docs/a.txt"));
        struct ::stat st;
        ASSERT_EQ(0, ::stat(local("Docs/a.txt").c_str(), &st));
        EXPECT_EQ(v.expected, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(readOnly("Docs"));
        t += 1000;
    }
}

void RemoteFileChanges::metadataOnlyChanges()
{
    synced("Docs/a.txt", "same content");
    struct Case {
        const char* what;
        bool editLocally;
        time_t serverTime;
        bool serverReadOnly;
        time_t localTime;  // expected afterwards
        time_t rowTime;    // expected afterwards
    } cases[] = {
        {"time changed on the server", false, T2, false, T2, T2},
        {"made read-only on the server", false, T2, true, T2, T2},
        {"writable again", false, T2, false, T2, T2},
        {"time changed while edited here: the edit stays a local change", true, T4, false, T3, T2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.editLocally)
            write("Docs/a.txt", "edited here", T3);
        File::ptr doc = serverFile("Docs/a.txt");
        doc->setMtime(c.serverTime);
        doc->setReadOnly(c.serverReadOnly);
        EXPECT_EQ(kNoError, deliver(Event::ItemChanged, doc));
        EXPECT_EQ(c.localTime, mtimeOf("Docs/a.txt"));
        EXPECT_EQ(c.serverReadOnly, readOnly("Docs/a.txt"));
        EXPECT_EQ(c.editLocally ? "edited here" : "same content", read("Docs/a.txt"));
        ASSERT_TRUE(fileRow("Docs/a.txt"));
        EXPECT_EQ(static_cast<int64_t>(c.rowTime), fileRow("Docs/a.txt")->mtime);
        EXPECT_EQ(1, fileRow("Docs/a.txt")->stime);
        EXPECT_EQ(kSyncStateInSync, state("Docs/a.txt"));
    }
    EXPECT_EQ(0u, dataGets()) << "no content was fetched";
    EXPECT_TRUE(takeNotes().empty());
}

void RemoteFileChanges::renameAndMove()
{
    const std::string id = synced("Docs/a.txt", "moving");
    service.createFolder("Other");
    poll();
    service.rename("Docs/a.txt", "b.txt");
    poll();
    EXPECT_FALSE(exists("Docs/a.txt"));
    EXPECT_EQ("moving", read("Docs/b.txt"));
    EXPECT_EQ(T1, mtimeOf("Docs/b.txt"));
    EXPECT_FALSE(fileRow("Docs/a.txt"));
    expectRow("Docs/b.txt", "Docs/b.txt", T1);
    EXPECT_EQ(kSyncStateNone, state("Docs/a.txt"));
    EXPECT_EQ(kSyncStateInSync, state("Docs/b.txt"));

    service.move("Docs/b.txt", "Other");
    poll();
    EXPECT_FALSE(exists("Docs/b.txt"));
    EXPECT_EQ("moving", read("Other/b.txt"));
    expectRow("Other/b.txt", "Other/b.txt", T1);

    // A rename that also changes the time and the read-only flag.
    File::ptr doc = serverFile("Other/b.txt");
    doc->setName("c.txt");
    doc->setMtime(T2);
    doc->setReadOnly(true);
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, doc));
    EXPECT_FALSE(exists("Other/b.txt"));
    EXPECT_EQ("moving", read("Other/c.txt"));
    EXPECT_EQ(T2, mtimeOf("Other/c.txt"));
    EXPECT_TRUE(readOnly("Other/c.txt"));
    ASSERT_TRUE(fileRow("Other/c.txt"));
    EXPECT_EQ(static_cast<int64_t>(T2), fileRow("Other/c.txt")->mtime);

    EXPECT_TRUE(ackedFor(id));
    EXPECT_EQ(0u, dataGets()) << "a rename moves the local file, it fetches nothing";
    EXPECT_TRUE(takeNotes().empty());
}

void RemoteFileChanges::renameOntoUntrackedOrEditedFile()
{
    const std::string a = service.createFile("Docs/a.txt", "server a", ms(T1)).id;
    service.createFile("Docs/c.txt", "server c", ms(T1));
    synced("Docs/d.txt", "server d");
    write("Docs/b.txt", "untracked here", T3);
    write("Docs/d.txt", "edited here", T3);

    // Onto an untracked file, through the feed.
    service.rename("Docs/a.txt", "b.txt");
    poll();
    EXPECT_EQ(kResourceConflictError, resultFor(a));
    EXPECT_TRUE(ackedFor(a));
    EXPECT_EQ("server a", read("Docs/a.txt"));
    EXPECT_EQ("untracked here", read("Docs/b.txt"));
    EXPECT_FALSE(fileRow("Docs/a.txt")) << "the file left behind is new to the server now";
    EXPECT_EQ(T1 + 1, mtimeOf("Docs/a.txt")) << "and shown as changed to a watcher that compares times";
    EXPECT_FALSE(fileRow("Docs/b.txt"));
    EXPECT_EQ(T3, mtimeOf("Docs/b.txt"));
    std::vector<LmrTest::Posted> notes = takeNotes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ((LmrTest::Posted{kResourceConflictError, "/Docs/a.txt"}), notes.back());

    // Onto a file edited here (its row no longer matches it).
    File::ptr doc = serverFile("Docs/c.txt");
    doc->setName("d.txt");
    EXPECT_EQ(kResourceConflictError, deliver(Event::ItemChanged, doc));
    EXPECT_EQ("server c", read("Docs/c.txt"));
    EXPECT_FALSE(fileRow("Docs/c.txt"));
    EXPECT_EQ(T1 + 1, mtimeOf("Docs/c.txt"));
    EXPECT_EQ("edited here", read("Docs/d.txt"));
    EXPECT_EQ(0u, dataGets());
}

void RemoteFileChanges::blacklistedRename()
{
    const std::string id = synced("Docs/a.txt", "to be ignored");
    service.rename("Docs/a.txt", "a.tmp");
    poll();
    EXPECT_EQ(kDownloadPathBlacklisted, resultFor(id));
    EXPECT_TRUE(ackedFor(id));
    EXPECT_FALSE(exists("Docs/a.txt")) << "the in-step copy goes: the server keeps the file";
    EXPECT_FALSE(exists("Docs/a.tmp"));
    EXPECT_FALSE(fileRow("Docs/a.txt"));
    EXPECT_FALSE(fileRow("Docs/a.tmp"));
    EXPECT_TRUE(takeNotes().empty()) << "a blacklisted path is never reported";
}

void RemoteFileChanges::renameIntoUnknownFolderKeepsTheRow()
{
    const std::string id = synced("Docs/a.txt", "staying");
    File::ptr doc = serverFile("Docs/a.txt");
    doc->setParentId("00000000-0000-0000-0000-00000000beef");
    EXPECT_EQ(kDownloadParentMissing, deliver(Event::ItemChanged, doc));
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_EQ("staying", read("Docs/a.txt"));
    expectRow("Docs/a.txt", "Docs/a.txt", T1);
    EXPECT_EQ(id, fileRow("Docs/a.txt")->uuid) << "the row waits with the file for the parent";
}

void RemoteFileChanges::olderVersionIsNotAppliedAgain()
{
    synced("Docs/a.txt", "one");
    service.editFile("Docs/a.txt", "two", ms(T2));
    poll();
    ASSERT_EQ("two", read("Docs/a.txt"));
    service.clearRequests();

    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, serverFile("Docs/a.txt", 1)));
    EXPECT_EQ("two", read("Docs/a.txt"));
    EXPECT_EQ(T2, mtimeOf("Docs/a.txt"));
    expectRow("Docs/a.txt", "Docs/a.txt", T2);
    EXPECT_EQ(0u, dataGets());
}

void RemoteFileChanges::hashMismatchIsReportedAndRetried()
{
    service.createFolder("Docs");
    startSync();
    service.createFile("Docs/h.txt", "real content", ms(T1));
    File::ptr doc = serverFile("Docs/h.txt");
    doc->setHash(std::string(64, 'a'));
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, doc));
    waitForNotes(NotificationType::FILE_DOWNLOADED, kDownloadHashMismatch);
    EXPECT_EQ((std::vector<LmrTest::Posted>{{kDownloadHashMismatch, "/Docs/h.txt"}}), takeNotes());
    EXPECT_FALSE(exists("Docs/h.txt"));
    EXPECT_FALSE(fileRow("Docs/h.txt"));
    EXPECT_TRUE(temporaries().empty()) << "the refused content was deleted";
    EXPECT_EQ(1u, retryQueue->size());
    EXPECT_FALSE(ackedFor(doc->getId()));
    EXPECT_EQ(kSyncStateError, state("Docs/h.txt"));

    // The retry queue's tick runs the same job again.
    clock->advance(RetryQueue::kRetryPeriod);
    waitForNotes(NotificationType::FILE_DOWNLOADED, kDownloadHashMismatch, 2);
    EXPECT_EQ(2u, dataGets());
    EXPECT_FALSE(exists("Docs/h.txt"));
    EXPECT_FALSE(ackedFor(doc->getId()));
}

void RemoteFileChanges::fileDeletedBeforeItsDownload()
{
    service.createFolder("Docs");
    startSync();
    const std::string id = service.createFile("Docs/g.txt", "soon gone", ms(T1)).id;
    File::ptr doc = serverFile("Docs/g.txt");
    service.remove("Docs/g.txt");
    LmrTest::Fault gone;
    gone.method = "GET";
    gone.path = "*/data";
    gone.status = 404;
    service.addFault(gone);
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, doc));
    settle();
    EXPECT_TRUE(ackedFor(id));
    EXPECT_FALSE(exists("Docs/g.txt"));
    EXPECT_FALSE(fileRow("Docs/g.txt"));
    EXPECT_FALSE(tree.find(fs::Path("Docs/g.txt"))) << "the tree entry is gone";
    EXPECT_TRUE(takeNotes().empty()) << "no error is reported";
    EXPECT_EQ(0u, retryQueue->size());
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::downloadFailures()
{
    service.createFolder("Docs");
    startSync();
    service.createFile("Docs/x.txt", "content", ms(T1));
    File::ptr doc = serverFile("Docs/x.txt");
    struct Case {
        const char* what;
        std::function<void()> fail;
        int reported;  // 0: nothing reported
        bool acknowledged;
        bool retried;
        bool accountError;
    } cases[] = {
        {"shutdown", [] { VOVERI_THROW(Voveri::OperationAbortedException()); }, 0, false, false, false},
        {"disk full", [] { Voveri::throwErrno(ENOSPC, "write"); }, kDownloadNoSpace, false, true, false},
        {"no right to write", [] { Voveri::throwErrno(EACCES, "open"); }, kDownloadCannotCreate, false, true, false},
        {"signed out", [] { VOVERI_THROW(UnauthorizedException()); }, kNetworkError, false, true, true},
        {"protocol", [] { VOVERI_THROW(ProtocolException()); }, kUnknownError, false, true, false},
        {"transport", [] { VOVERI_THROW(Connection::CurlException(CURLE_COULDNT_CONNECT)); }, kUnknownError, false, true, false},
        {"outside the family", [] { throw std::runtime_error("odd"); }, kUnknownError, false, true, false},
        {"deleted on the server", [] { VOVERI_THROW(NotFoundException()); }, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(noteMutex);
            allNotes.clear();
        }
        const size_t retries = retryQueue->size();
        const uint32_t event = failDownload(doc, "Docs/x.txt", c.fail);
        EXPECT_EQ(c.acknowledged, acked(event));
        EXPECT_EQ(retries + (c.retried ? 1 : 0), retryQueue->size());
        std::vector<LmrTest::Posted> notes = takeNotes();
        if (c.reported) {
            EXPECT_EQ((std::vector<LmrTest::Posted>{{c.reported, "/Docs/x.txt"}}), notes);
        } else {
            // No error; at most the earlier one is cleared.
            for (const LmrTest::Posted& p : notes)
                EXPECT_EQ(kNoError, p.code);
        }
        std::lock_guard<std::mutex> lock(noteMutex);
        EXPECT_EQ(c.accountError ? 1 : 0,
                  std::count(allNotes.begin(), allNotes.end(),
                             std::make_pair(static_cast<int64_t>(NotificationType::ACCOUNT_ERROR_PERM), 1)));
        EXPECT_FALSE(exists("Docs/x.txt"));
        EXPECT_FALSE(fileRow("Docs/x.txt"));
    }
}

// A download that failed waits in the retry queue; meanwhile the server moves
// the file and its download at the new place runs. The waiting job is for a
// place the file no longer has: it goes, and nothing lands at the old path.
void RemoteFileChanges::retriedDownloadAfterTheFileMoved()
{
    struct Case {
        const char* what;
        bool known;  // in step here at version one before the server's edit
        const char* to;
        // A file made here at the new place first, nullptr for none. It holds
        // the server content (taken as it is) or other content (kept as a
        // conflicting copy, the server's file comes down there): either way
        // the waiting job must still go.
        const char* localThere = nullptr;
    } cases[] = {
        {"new file renamed", false, "Docs/b.txt"},
        {"new file moved to another folder", false, "Other/a.txt"},
        {"new version, then moved", true, "Other/a.txt"},
        {"new file renamed onto a local file of other content", false, "Docs/b.txt", "made here"},
        {"new file renamed onto a local file of the same content", false, "Docs/b.txt", "version one"},
        {"new file moved to another folder onto a local file of other content", false, "Other/a.txt", "made here"},
    };
    service.createFolder("Docs");
    service.createFolder("Other");
    startSync();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.createFile("Docs/a.txt", "version one", ms(T1));
        if (c.known) {
            EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));
            settle();
            ASSERT_EQ("version one", read("Docs/a.txt"));
            service.editFile("Docs/a.txt", "version two", ms(T2));
        }
        LmrTest::Fault dropped;
        dropped.method = "GET";
        dropped.path = "*/data";
        dropped.dropAfter = 0;
        service.addFault(dropped);
        const uint32_t failed = handId;
        EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));
        drainQueue();
        service.clearFaults();
        ASSERT_EQ(1u, retryQueue->size()) << "the failed download waits for a retry";
        takeNotes();

        const std::string to = c.to;
        const std::string folder = to.substr(0, to.find('/'));
        const std::string name = to.substr(to.find('/') + 1);
        if (folder == "Docs")
            service.rename("Docs/a.txt", name);
        else
            service.move("Docs/a.txt", folder, name);
        const uint32_t moved = handId;
        if (c.localThere)
            write(to, c.localThere, T1);
        deliver(Event::ItemChanged, serverFile(to));
        EXPECT_EQ(0u, retryQueue->size()) << "the waiting job for the old place was cancelled";
        EXPECT_TRUE(acked(failed));
        settle();
        EXPECT_TRUE(acked(moved));

        clock->advance(RetryQueue::kRetryPeriod);
        drainQueue();
        settle();
        EXPECT_FALSE(exists("Docs/a.txt")) << "nothing lands at the old path";
        EXPECT_EQ(c.known ? "version two" : "version one", read(to));
        const std::string copy = to.substr(0, to.size() - 4) + " " + userName + "'s conflicting copy 1.txt";
        const bool otherThere = c.localThere && std::string(c.localThere) != "version one";
        EXPECT_EQ(otherThere, exists(copy));
        if (otherThere)
            EXPECT_EQ(c.localThere, read(copy));
        EXPECT_FALSE(fileRow("Docs/a.txt"));
        EXPECT_TRUE(fileRow(to));
        EXPECT_TRUE(temporaries().empty());

        service.remove(to);
        ::unlink(local(to).c_str());
        ::unlink(local(copy).c_str());
        snapshot->setFileInfo(local(to), NULL, true);
    }
}

void RemoteFileChanges::newerVersionWhileOlderIsQueued()
{
    service.createFolder("Docs");
    startSync();
    const std::string id = service.createFile("Docs/v.txt", "version one", ms(T1)).id;
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();

    File::ptr one = serverFile("Docs/v.txt");
    const uint32_t first = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, one));
    const uint32_t second = handId;
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, one)) << "the same version is already queued";
    EXPECT_TRUE(acked(second));
    EXPECT_FALSE(acked(first)) << "the queued job answers for the first event";
    EXPECT_EQ(1u, fileQueue->queueLength());

    // The same version under a new name: fetched for the new name only.
    File::ptr renamed = serverFile("Docs/v.txt");
    renamed->setName("w.txt");
    const uint32_t fourth = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, renamed));
    EXPECT_TRUE(acked(first)) << "the job for the old name was cancelled";
    EXPECT_FALSE(acked(fourth));
    EXPECT_EQ(1u, fileQueue->queueLength());

    // Renamed again in letter case only: fetched for the new spelling, the
    // job for the old one does not answer for it.
    File::ptr respelt = serverFile("Docs/v.txt");
    respelt->setName("W.txt");
    const uint32_t fifth = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, respelt));
    EXPECT_TRUE(acked(fourth)) << "the job for the other spelling was cancelled";
    EXPECT_FALSE(acked(fifth));
    EXPECT_EQ(1u, fileQueue->queueLength());

    service.editFile("Docs/v.txt", "version two", ms(T2));
    const uint32_t third = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/v.txt")));
    EXPECT_TRUE(acked(fifth)) << "the older job was cancelled";
    EXPECT_EQ(1u, fileQueue->queueLength());

    blocker->release();
    settle();
    EXPECT_TRUE(acked(third));
    EXPECT_EQ("version two", read("Docs/v.txt"));
    EXPECT_EQ(T2, mtimeOf("Docs/v.txt"));
    expectRow("Docs/v.txt", "Docs/v.txt", T2);
    EXPECT_EQ((std::vector<std::string>{"v.txt"}), entries("Docs"));
    EXPECT_EQ(1u, dataGets()) << "only the newer version was fetched";
    EXPECT_TRUE(ackedFor(id));
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::movedAwayAndBackWhileDownloadRuns()
{
    service.createFolder("Docs");
    service.createFolder("Photos");
    startSync();
    const std::string id = service.createFile("Docs/v.txt", "version one", ms(T1)).id;
    // The first fetch hangs on the server, so that its job is still running
    // (and, once cancelled, still listed as running) while the file moves.
    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "*/data";
    slow.delayMs = 1500;
    slow.times = 1;
    service.addFault(slow);
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/v.txt")));
    for (int i = 0; i < 2000 && fileQueue->queueLength() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0u, fileQueue->queueLength()) << "the download runs";

    service.move("Docs/v.txt", "Photos", "v.txt");
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Photos/v.txt")));
    service.move("Photos/v.txt", "Docs", "v.txt");
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/v.txt")))
        << "the cancelled running job for the same path answers for nothing";
    settle();

    EXPECT_EQ("version one", read("Docs/v.txt"));
    EXPECT_FALSE(exists("Photos/v.txt")) << "nothing lands at the place it left";
    EXPECT_TRUE(fileRow("Docs/v.txt"));
    EXPECT_FALSE(fileRow("Photos/v.txt"));
    EXPECT_TRUE(ackedFor(id));
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::editEditConflict()
{
    const std::string id = synced("Docs/report.txt", "base");
    write("Docs/report.txt", "edited here", T3);
    service.editFile("Docs/report.txt", "edited there", ms(T2));
    events->takeIgnored();
    // What a file-system watcher sees of the folder from here on.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_LE(0, watch);
    ASSERT_LE(0, inotify_add_watch(watch, local("Docs").c_str(), IN_CLOSE_WRITE));
    poll();
    const std::string copy = "Docs/" + copyName("report", ".txt");
    EXPECT_EQ("edited there", read("Docs/report.txt"));
    EXPECT_EQ(T2, mtimeOf("Docs/report.txt"));
    expectRow("Docs/report.txt", "Docs/report.txt", T2);
    EXPECT_EQ("edited here", read(copy));
    EXPECT_EQ(T3, mtimeOf(copy));
    EXPECT_FALSE(fileRow(copy)) << "the copy is a new local file";
    const auto ignored = events->takeIgnored();
    EXPECT_NE(ignored.end(), std::find(ignored.begin(), ignored.end(),
                                       std::make_pair(LocalEvent::ItemMoved, local("Docs/report.txt"))))
        << "the engine's own rename is announced to the watcher";
    // The copy is then shown to the watcher as a written file (it is new to
    // the server), without a change to its content or time.
    std::vector<std::string> written;
    alignas(struct inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
            if (e->len)
                written.push_back(e->name);
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_NE(written.end(), std::find(written.begin(), written.end(), copyName("report", ".txt")));
    EXPECT_TRUE(ackedFor(id));
    EXPECT_EQ(kSyncStateInSync, state("Docs/report.txt"));
}

void RemoteFileChanges::localEditDuringDownload()
{
    synced("Docs/a.txt", "base");
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    service.editFile("Docs/a.txt", "from the server", ms(T2));
    const uint32_t event = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));
    write("Docs/a.txt", "edited while it downloads", T3);
    events->takeIgnored();
    blocker->release();
    settle();

    EXPECT_TRUE(acked(event));
    EXPECT_EQ("from the server", read("Docs/a.txt"));
    EXPECT_EQ(T2, mtimeOf("Docs/a.txt"));
    expectRow("Docs/a.txt", "Docs/a.txt", T2);
    const std::string copy = "Docs/" + copyName("a", ".txt");
    EXPECT_EQ("edited while it downloads", read(copy));
    EXPECT_FALSE(fileRow(copy));
    const auto ignored = events->takeIgnored();
    EXPECT_NE(ignored.end(),
              std::find(ignored.begin(), ignored.end(), std::make_pair(LocalEvent::ItemMoved, local("Docs/a.txt"))));
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(takeNotes().empty());
}

void RemoteFileChanges::userWritesWhileADownloadIsPlaced()
{
    // A write of the user's that meets a download's placement: just before
    // the content replaces the file (or takes the free path), after the
    // engine looked at it, or just after the content stands there. The write
    // is kept either way, and never takes the look of the server's version by
    // its time and size (which is all there is to go by without a content hash).
    const std::string mine = "mine, 15 bytes!";
    struct Case {
        const char* stem;
        bool existing;       // over an in-step file, or at a free path
        bool after;          // once the content stands there
        const char* server;  // downloaded, or an empty file (made at once)
    };
    const Case cases[] = {
        {"over-before", true, false, "from the server"},
        {"new-before", false, false, "from the server"},
        {"over-after", true, true, "from the server"},
        {"new-after", false, true, "from the server"},
        {"emptied-before", true, false, ""},
        {"emptied-after", true, true, ""},
    };
    for (const Case& c : cases) {
        if (c.existing)
            service.createFile(std::string("Docs/") + c.stem + ".txt", "base", ms(T1));
    }
    startSync();
    for (const Case& c : cases) {
        const std::string rel = std::string("Docs/") + c.stem + ".txt";
        SCOPED_TRACE(rel);
        const std::string path = local(rel);
        bool wrote = false;
        sync->placing = [&](const std::string& at, bool placed) {
            if (at != path || placed != c.after || wrote)
                return;
            wrote = true;
            std::ofstream(at, std::ios::binary | std::ios::trunc) << mine;
        };
        if (c.existing)
            service.editFile(rel, c.server, ms(T2));
        else
            service.createFile(rel, c.server, ms(T2));
        poll();
        sync->placing = nullptr;
        ASSERT_TRUE(wrote);

        const std::string copy = "Docs/" + copyName(c.stem, ".txt");
        if (read(rel) == mine) {
            // Left at the path: a local change, to be sent.
            EXPECT_FALSE(exists(copy));
            boost::shared_ptr<Snapshot::FileInfo> row = fileRow(rel);
            ASSERT_TRUE(row);
            struct ::stat st;
            ASSERT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_FALSE(st.st_mtime == row->mtime && st.st_size == row->size)
                << "the write has the time and size of the server's version";
        } else {
            // Kept aside as a new local file; the server's content at the path.
            EXPECT_EQ(c.server, read(rel));
            expectRow(rel, rel, T2);
            EXPECT_EQ(T2, mtimeOf(rel));
            EXPECT_EQ(mine, read(copy));
            EXPECT_FALSE(fileRow(copy));
        }
    }
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::versionWalk()
{
    service.createFile("Docs/old.txt", "old", ms(T1));
    service.editFile("Docs/old.txt", "newest", ms(T2));
    service.createFile("Docs/mine.txt", "server's", ms(T1));
    service.editFile("Docs/mine.txt", "server's second", ms(T2));
    service.createFile("Docs/same.txt", "same", ms(T1));
    service.createFile("Docs/alike.txt", "alike", ms(T1));
    write("Docs/old.txt", "old", T1);
    write("Docs/mine.txt", "only here", T4);
    write("Docs/same.txt", "same", T1);
    write("Docs/alike.txt", "alike", T4);
    service.clearRequests();
    startSync();

    // Equal to an older version: that version is recorded, the newest replaces it.
    EXPECT_EQ("newest", read("Docs/old.txt"));
    expectRow("Docs/old.txt", "Docs/old.txt", T2);
    // Equal to no version: it is never sent as a version on top of the
    // server's (which this side never had, and a removal elsewhere would then
    // take along); it is kept as a conflicting copy, a new local file, and the
    // server's newest comes down at the path.
    EXPECT_EQ("server's second", read("Docs/mine.txt"));
    expectRow("Docs/mine.txt", "Docs/mine.txt", T2);
    const std::string mine = "Docs/" + copyName("mine", ".txt");
    EXPECT_EQ("only here", read(mine));
    EXPECT_EQ(T4, mtimeOf(mine));
    EXPECT_FALSE(fileRow(mine)) << "the copy is a new local file";
    // Equal to the newest: nothing to fetch.
    EXPECT_EQ("same", read("Docs/same.txt"));
    expectRow("Docs/same.txt", "Docs/same.txt", T1);
    EXPECT_EQ(kSyncStateInSync, state("Docs/same.txt"));
    // Its content at another time: that file, no copy.
    EXPECT_EQ("alike", read("Docs/alike.txt"));
    EXPECT_FALSE(exists("Docs/" + copyName("alike", ".txt")));
    ASSERT_TRUE(fileRow("Docs/alike.txt"));
    EXPECT_EQ(service.item("Docs/alike.txt").id, fileRow("Docs/alike.txt")->uuid);
    EXPECT_EQ(2u, dataGets()) << "only old.txt and mine.txt were fetched";
    takeNotes();

    // While the newest downloads, the row describes the version the local
    // file holds, and names the file itself (not that version's document).
    service.createFile("Docs/older.txt", "older", ms(T1));
    const LmrTest::ItemInfo newest = service.editFile("Docs/older.txt", "newest of all", ms(T2));
    write("Docs/older.txt", "older", T1);
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/older.txt")));
    ASSERT_TRUE(fileRow("Docs/older.txt"));
    EXPECT_EQ(1, fileRow("Docs/older.txt")->stime);
    EXPECT_EQ(static_cast<int64_t>(T1), fileRow("Docs/older.txt")->mtime);
    EXPECT_EQ(newest.uri, fileRow("Docs/older.txt")->url);
    blocker->release();
    drainQueue();
    EXPECT_EQ("newest of all", read("Docs/older.txt"));
    expectRow("Docs/older.txt", "Docs/older.txt", T2);
}

void RemoteFileChanges::sameSecondSameSizeEdits()
{
    // Local edits made in the second of the version they replace, of the
    // same size: only their content tells them from that version.
    for (const char* rel : {"Docs/new.txt", "Docs/meta.txt", "Docs/onto.txt", "Docs/from.txt", "Docs/busy.txt"})
        service.createFile(rel, "base", ms(T1));
    startSync();
    for (const char* rel : {"Docs/new.txt", "Docs/meta.txt", "Docs/onto.txt"})
        write(rel, "mine", T1);
    service.clearRequests();

    // A new version on the server: the edit is moved aside, not overwritten.
    service.editFile("Docs/new.txt", "their edit", ms(T2));
    poll();
    EXPECT_EQ("their edit", read("Docs/new.txt"));
    expectRow("Docs/new.txt", "Docs/new.txt", T2);
    const std::string copy = "Docs/" + copyName("new", ".txt");
    EXPECT_EQ("mine", read(copy));
    EXPECT_FALSE(fileRow(copy)) << "the copy is a new local file";

    // Only the time changed on the server: the edit keeps its time and
    // stays a local change.
    File::ptr doc = serverFile("Docs/meta.txt");
    doc->setMtime(T3);
    EXPECT_EQ(kNoError, deliver(Event::ItemChanged, doc));
    EXPECT_EQ("mine", read("Docs/meta.txt"));
    EXPECT_EQ(T1, mtimeOf("Docs/meta.txt"));
    ASSERT_TRUE(fileRow("Docs/meta.txt"));
    EXPECT_EQ(static_cast<int64_t>(T1), fileRow("Docs/meta.txt")->mtime);

    // A server rename onto it does not replace it.
    doc = serverFile("Docs/from.txt");
    doc->setName("onto.txt");
    EXPECT_EQ(kResourceConflictError, deliver(Event::ItemChanged, doc));
    EXPECT_EQ("mine", read("Docs/onto.txt"));
    EXPECT_EQ("base", read("Docs/from.txt"));

    // A server file met by a local one of its time and size but other
    // content is no version the local file holds: kept aside, not replaced.
    service.createFile("Docs/twin.txt", "same", ms(T1));
    write("Docs/twin.txt", "SAME", T1);
    poll();
    drainQueue();
    EXPECT_EQ("same", read("Docs/twin.txt"));
    expectRow("Docs/twin.txt", "Docs/twin.txt", T1);
    const std::string twin = "Docs/" + copyName("twin", ".txt");
    EXPECT_EQ("SAME", read(twin));
    EXPECT_FALSE(fileRow(twin)) << "the copy is a new local file";

    // Made while a new version downloads: moved aside, not replaced.
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    service.editFile("Docs/busy.txt", "their edit", ms(T2));
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/busy.txt")));
    write("Docs/busy.txt", "mine", T1);
    blocker->release();
    drainQueue();
    EXPECT_EQ("their edit", read("Docs/busy.txt"));
    expectRow("Docs/busy.txt", "Docs/busy.txt", T2);
    EXPECT_EQ("mine", read("Docs/" + copyName("busy", ".txt")));
}

void RemoteFileChanges::conflictingCopyThatCannotBeMade()
{
    // A name so long that no conflicting-copy name fits beside it.
    const std::string name = std::string(240, 'L') + ".txt";
    const std::string rel = "Docs/" + name;
    const std::string id = synced(rel, "base");

    // A new version over a local edit: the event stops, the edit stays.
    write(rel, "edited here", T3);
    service.editFile(rel, "from the server", ms(T2));
    poll();
    EXPECT_EQ(kDownloadCannotCreate, resultFor(id));
    EXPECT_FALSE(ackedFor(id));
    EXPECT_EQ("edited here", read(rel));
    EXPECT_EQ(T3, mtimeOf(rel));
    EXPECT_EQ((std::vector<std::string>{name}), entries("Docs"));
    ASSERT_TRUE(fileRow(rel)) << "the row stays with the untouched file";
    EXPECT_EQ(1, fileRow(rel)->stime);
    EXPECT_EQ(0u, dataGets());
    EXPECT_EQ((std::vector<LmrTest::Posted>{{kDownloadCannotCreate, "/" + rel}}), takeNotes());

    // An edit while the download runs: the download is retried, the edit stays.
    write(rel, "base", T1);
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    const uint32_t event = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile(rel)));
    write(rel, "edited while it downloads", T4);
    blocker->release();
    waitForNotes(NotificationType::FILE_DOWNLOADED, kDownloadCannotCreate, 2);
    EXPECT_FALSE(acked(event));
    EXPECT_EQ(1u, retryQueue->size());
    EXPECT_EQ("edited while it downloads", read(rel));
    EXPECT_EQ(T4, mtimeOf(rel));
    EXPECT_EQ((std::vector<std::string>{name}), entries("Docs"));
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::folderStandingAtThePath()
{
    // Each way of putting content in place meets a local folder of the
    // file's name: the folder and what is in it stay.
    const std::string empty = service.createFile("Docs/empty.txt", "", ms(T1)).id;
    const LmrTest::ItemInfo cached = service.createFile("Docs/cached.txt", "in the cache", ms(T1));
    const std::string fetched = service.createFile("Docs/fetched.txt", "over the wire", ms(T1)).id;
    {
        const std::string scratch = dir + "/scratch";
        std::ofstream(scratch, std::ios::binary) << "in the cache";
        ASSERT_TRUE(DeleteCache(fs::Path(dir + "/deletecache")).add(scratch, cached.hash));
    }
    for (const char* name : {"empty.txt", "cached.txt", "fetched.txt"})
        write(std::string("Docs/") + name + "/inside", "keep me");
    startSync();
    EXPECT_EQ(kResourceConflictError, resultFor(empty));
    EXPECT_EQ(kResourceConflictError, resultFor(cached.id));
    EXPECT_EQ(kDownloadStarted, resultFor(fetched)) << "met by the download's completion";
    for (const std::string& id : {empty, cached.id, fetched})
        EXPECT_TRUE(ackedFor(id));
    for (const char* name : {"empty.txt", "cached.txt", "fetched.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isFolder(std::string("Docs/") + name));
        EXPECT_EQ("keep me", read(std::string("Docs/") + name + "/inside"));
        EXPECT_FALSE(fileRow(std::string("Docs/") + name));
        EXPECT_EQ(kSyncStateError, state(std::string("Docs/") + name));
    }
    EXPECT_TRUE(DeleteCache(fs::Path(dir + "/deletecache")).contains(cached.hash)) << "the cached content stays";
    EXPECT_TRUE(temporaries().empty());
    std::vector<LmrTest::Posted> notes = takeNotes();
    EXPECT_EQ(3, std::count_if(notes.begin(), notes.end(),
                               [](const LmrTest::Posted& p) { return p.code == kResourceConflictError; }));
}

void RemoteFileChanges::hostileDocuments()
{
    const std::string docs = service.createFolder("Docs").id;
    startSync();
    const std::vector<std::string> before = entries("../");

    const struct {
        std::string name;
        int code;
        bool acknowledged;
    } names[] = {
        {"..", kDownloadIllegalPath, true},
        {".", kDownloadIllegalPath, true},
        {"", kDownloadIllegalPath, true},
        {"../../escape.txt", kDownloadIllegalPath, true},
        {"a/b.txt", kDownloadIllegalPath, true},
        {std::string("nul\0byte", 8), kDownloadIllegalPath, true},
        {std::string(300, 'n'), kDownloadIllegalPath, true},
    };
    int n = 0;
    for (const auto& c : names) {
        SCOPED_TRACE(testing::Message() << "name of " << c.name.size() << " bytes");
        Sync::ItemPtr item = makeItem(false, "00000000-0000-0000-0000-0000000000" + std::to_string(10 + n++), docs,
                                      c.name);
        File::ptr file = boost::dynamic_pointer_cast<File>(item);
        file->setSize(3);
        file->setVersion(1);
        file->setHash(std::string(64, 'b'));
        const uint32_t event = handId;
        EXPECT_EQ(c.code, deliver(Event::ItemChanged, item));
        EXPECT_EQ(c.acknowledged, acked(event));
    }
    EXPECT_EQ((std::vector<std::string>{}), entries("Docs"));
    EXPECT_EQ(before, entries("../"));
    EXPECT_EQ(0u, fileQueue->queueLength());
    // Each refusal names a place inside the sync folder, never ".." or a
    // path leaving it, nor a control byte; a name that would is shown
    // quoted and cut, with the item's id.
    std::vector<LmrTest::Posted> refused = takeNotes();
    EXPECT_EQ(7u, refused.size());
    for (const LmrTest::Posted& p : refused) {
        SCOPED_TRACE(p.path);
        ASSERT_EQ('/', p.path.at(0)) << "outside the sync folder";
        EXPECT_EQ(std::string::npos, p.path.find("/.."));
        EXPECT_TRUE(std::none_of(p.path.begin(), p.path.end(), [](char c) { return c >= 0 && c < 0x20; }));
    }
    EXPECT_NE(std::string::npos, refused.at(0).path.find("\"Docs_..\" {00000000-0000-0000-0000-000000000010}"))
        << refused.at(0).path;

    // A hash that is a path never names a delete-cache entry: the content is
    // fetched and refused.
    service.createFile("Docs/h.txt", "abc", ms(T1));
    File::ptr doc = serverFile("Docs/h.txt");
    doc->setHash("../../x");
    service.clearRequests();
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, doc));
    waitForNotes(NotificationType::FILE_DOWNLOADED, kDownloadHashMismatch);
    EXPECT_EQ(1u, dataGets());
    EXPECT_FALSE(exists("Docs/h.txt"));
    EXPECT_EQ(before, entries("../"));
    EXPECT_FALSE(boost::filesystem::exists(dir + "/x"));
}

void RemoteFileChanges::otherSpellingsOfAName()
{
    // "Caf\u00e9" in NFC on the server and in NFD here, "Upper" in another
    // letter case: one name each to the server and the snapshot, two to this
    // file system. The local spelling is the item's place; no second file is
    // made beside it.
    const std::string nfc = "Caf\xc3\xa9", nfd = "Cafe\xcc\x81";
    const std::string same = service.createFile("Docs/" + nfc + " same.txt", "same", ms(T1)).id;
    service.createFile("Docs/" + nfc + " mine.txt", "server's", ms(T1));
    service.createFile("Docs/Upper.txt", "upper", ms(T1));
    write("Docs/" + nfd + " same.txt", "same", T1);
    write("Docs/" + nfd + " mine.txt", "only here", T4);
    write("Docs/upper.txt", "upper", T1);
    service.clearRequests();
    startSync();

    // Content the server does not know is kept as a conflicting copy named
    // after the local spelling; the server's file comes down under its own.
    const std::string mineCopy = copyName(nfd + " mine", ".txt");
    const std::vector<std::string> spelt{mineCopy, nfd + " same.txt", nfc + " mine.txt", "upper.txt"};
    EXPECT_EQ(spelt, entries("Docs"));
    EXPECT_EQ(1u, dataGets()) << "equal content is taken as it is; only mine.txt is fetched";
    EXPECT_TRUE(ackedFor(same));
    expectRow("Docs/" + nfd + " same.txt", "Docs/" + nfc + " same.txt", T1);
    expectRow("Docs/upper.txt", "Docs/Upper.txt", T1);
    EXPECT_EQ("only here", read("Docs/" + mineCopy));
    EXPECT_EQ(T4, mtimeOf("Docs/" + mineCopy));
    EXPECT_EQ("server's", read("Docs/" + nfc + " mine.txt"));
    expectRow("Docs/" + nfc + " mine.txt", "Docs/" + nfc + " mine.txt", T1);

    // A new version lands on the local spelling.
    service.editFile("Docs/" + nfc + " same.txt", "same, second", ms(T2));
    poll();
    EXPECT_EQ(spelt, entries("Docs"));
    EXPECT_EQ("same, second", read("Docs/" + nfd + " same.txt"));
    expectRow("Docs/" + nfd + " same.txt", "Docs/" + nfc + " same.txt", T2);

    // A rename on the server that changes only letter case is followed here.
    service.rename("Docs/Upper.txt", "UPPER.txt");
    poll();
    EXPECT_EQ((std::vector<std::string>{mineCopy, nfd + " same.txt", nfc + " mine.txt", "UPPER.txt"}), entries("Docs"));
    EXPECT_EQ("upper", read("Docs/UPPER.txt"));
    expectRow("Docs/UPPER.txt", "Docs/UPPER.txt", T1);

    // A server file renamed onto a name spelt otherwise here meets the file
    // that stands there: both stay, and no second spelling is made.
    service.createFile("Docs/other.txt", "other", ms(T1));
    poll();
    write("Docs/" + nfd + " taken.txt", "taken here", T4);
    service.rename("Docs/other.txt", nfc + " taken.txt");
    poll();
    EXPECT_EQ("taken here", read("Docs/" + nfd + " taken.txt"));
    EXPECT_EQ("other", read("Docs/other.txt"));
    EXPECT_FALSE(exists("Docs/" + nfc + " taken.txt"));

    // A new server file met by a local file of its spelling and other
    // content, beside a second spelling of the name here (never sent): the
    // local file is kept as a copy and the server's comes down at its own
    // spelling; the second spelling is not touched.
    write("Docs/two.txt", "mine", T4);
    write("Docs/TWO.TXT", "second spelling", T4);
    service.createFile("Docs/two.txt", "server's two", ms(T1));
    poll();
    drainQueue();
    EXPECT_EQ("server's two", read("Docs/two.txt"));
    EXPECT_EQ("mine", read("Docs/" + copyName("two", ".txt")));
    EXPECT_EQ("second spelling", read("Docs/TWO.TXT"));
    EXPECT_EQ(T4, mtimeOf("Docs/TWO.TXT"));
}

void RemoteFileChanges::twoUntrackedSpellingsOfANewServerFile()
{
    // Two local spellings of a new server file's name, neither known to the
    // server, each with content of its own: the server's file comes down,
    // and neither local content is replaced by it.
    service.createFile("Two/Twice.txt", "server's", ms(T1));
    write("Two/twice.txt", "first here", T4);
    write("Two/TWICE.txt", "second here", T4);
    startSync();

    std::multiset<std::string> contents;
    for (const std::string& name : entries("Two"))
        contents.insert(read("Two/" + name));
    EXPECT_EQ((std::multiset<std::string>{"first here", "second here", "server's"}), contents);
    EXPECT_EQ(3u, entries("Two").size());
}

void RemoteFileChanges::folderGoneDuringDownload(FolderFate fate)
{
    service.createFolder("Docs");
    startSync();
    const std::string docs = folderRow("Docs");
    ASSERT_FALSE(docs.empty());
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    service.createFile("Docs/a.txt", "content", ms(T1));
    const uint32_t event = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));

    // Where the file ends up ("" for nowhere), and where the server has it.
    std::string place = "Docs", serverPlace = "Docs";
    const bool pending = fate == FolderFate::PendingThenRemoved || fate == FolderFate::PendingForGood;
    if (fate == FolderFate::MovedOnServer || fate == FolderFate::MovedAndReplaced) {
        service.rename("Docs", "Moved");
        Folder::ptr moved(new Folder(Voveri::URI(service.item("Moved").uri), pool));
        moved->refresh();
        EXPECT_EQ(kNoError, deliver(Event::ItemChanged, moved));
        if (fate == FolderFate::MovedAndReplaced) {
            service.createFolder("Docs");
            Folder::ptr again(new Folder(Voveri::URI(service.item("Docs").uri), pool));
            again->refresh();
            EXPECT_EQ(kNoError, deliver(Event::ItemChanged, again));
            ASSERT_TRUE(exists("Docs"));
        }
        place = serverPlace = "Moved";
    } else if (fate == FolderFate::MergedAndReplaced) {
        // The user moved Docs to Moved with a local edit of the file in it; the
        // move met a server folder Moved, the contents went into it and the
        // emptied server folder Docs was removed; the file's row is at its new
        // place. Then another device made a new folder Docs.
        ASSERT_EQ(0, ::rename(local("Docs").c_str(), local("Moved").c_str()));
        snapshot->removeDirectoryTree(local("Docs"), true);
        snapshot->setDirectoryInfo(local("Moved"), "{00000000-0000-0000-0000-00000000aa01}", "", "");
        write("Moved/a.txt", "mine");
        snapshot->setRemoteFileInfo(local("Moved/a.txt"), serverFile("Docs/a.txt"));
        ASSERT_TRUE(boost::filesystem::create_directory(local("Docs")));
        snapshot->setDirectoryInfo(local("Docs"), "{00000000-0000-0000-0000-00000000aa02}", "", "");
        place.clear();
    } else if (fate == FolderFate::MovedLocally) {
        ASSERT_EQ(0, ::rename(local("Docs").c_str(), local("Moved").c_str()));
        ASSERT_TRUE(snapshot->moveDirectory(docs, local("Moved")));
        place = "Moved";
    } else {
        boost::filesystem::remove_all(local("Docs"));
        tree.remove(fs::Path("Docs"));  // as the local side does at once
        if (fate == FolderFate::RemovalApplied) {
            snapshot->removeDirectoryTree(local("Docs"), true);
            place.clear();
        }
    }
    blocker->release();
    drainQueue();

    if (pending) {
        // Not placed yet, nothing reported, nothing left behind: the job
        // waits one retry period for the local side to apply its change.
        EXPECT_FALSE(acked(event));
        EXPECT_EQ(1u, retryQueue->size());
        EXPECT_FALSE(exists("Docs"));
        EXPECT_TRUE(temporaries().empty());
        if (fate == FolderFate::PendingThenRemoved) {
            snapshot->removeDirectoryTree(local("Docs"), true);
            place.clear();
        }
        if (fate == FolderFate::PendingForGood) {
            // A folder made in it on the server meanwhile waits, parked, for
            // the folder's local change; once the download makes the folder
            // again, it follows, as no later change of its own would bring it.
            service.createFolder("Docs/Inner");
            Folder::ptr inner(new Folder(Voveri::URI(service.item("Docs/Inner").uri), pool));
            inner->refresh();
            EXPECT_EQ(kDownloadParentMissing, deliver(Event::ItemChanged, inner));
        }
        clock->advance(RetryQueue::kRetryPeriod);
        for (int i = 0; i < 3000 && retryQueue->size() != 0; ++i)
            ::usleep(10000);
        ASSERT_EQ(0u, retryQueue->size());
        drainQueue();
    }
    settle();

    EXPECT_TRUE(acked(event));
    EXPECT_EQ(0u, retryQueue->size()) << "never retried for ever";
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(takeNotes().empty());
    if (fate == FolderFate::MergedAndReplaced) {
        EXPECT_FALSE(exists("Docs/a.txt")) << "not put in the new folder at the old name";
        EXPECT_FALSE(fileRow("Docs/a.txt"));
        EXPECT_EQ("mine", read("Moved/a.txt")) << "the moved file keeps its local edit";
    } else if (place.empty()) {
        EXPECT_FALSE(exists("Docs")) << "a folder removed here is not made again";
        EXPECT_FALSE(fileRow("Docs/a.txt"));
        EXPECT_EQ(kSyncStateNone, state("Docs")) << "nor does it come back to the tree";
    } else {
        EXPECT_EQ("content", read(place + "/a.txt"));
        EXPECT_EQ(T1, mtimeOf(place + "/a.txt"));
        expectRow(place + "/a.txt", serverPlace + "/a.txt", T1);
        EXPECT_EQ(kSyncStateInSync, state(place + "/a.txt"));
        if (fate == FolderFate::PendingForGood) {
            EXPECT_TRUE(exists("Docs/Inner")) << "the folder parked for Docs follows it";
            EXPECT_FALSE(folderRow("Docs/Inner").empty());
        }
        if (fate == FolderFate::MovedAndReplaced)
            EXPECT_FALSE(exists("Docs/a.txt")) << "not put in the new folder at the old name";
        else if (place != "Docs")
            EXPECT_FALSE(exists("Docs"));
    }
}

void RemoteFileChanges::newVersionOfFileGoneHere(GoneHere how)
{
    const std::string id = synced("Docs/a.txt", "one");
    const std::string docs = folderRow("Docs");
    ASSERT_FALSE(docs.empty());
    if (how == GoneHere::FolderMoved)
        ASSERT_EQ(0, ::rename(local("Docs").c_str(), local("Moved").c_str()));
    else if (how == GoneHere::FolderRemoved)
        boost::filesystem::remove_all(local("Docs"));
    else
        ASSERT_EQ(0, ::unlink(local("Docs/a.txt").c_str()));
    service.editFile("Docs/a.txt", "two, longer", ms(T2));
    const uint32_t event = handId;
    const int result = deliver(Event::ItemChanged, serverFile("Docs/a.txt"));
    EXPECT_EQ(0u, dataGets());
    if (how == GoneHere::FileRemoved) {
        // The local deletion wins: it reaches the server on its own.
        EXPECT_EQ(kNoError, result);
        EXPECT_EQ(0u, sync->pendingEventCount());
        EXPECT_TRUE(acked(event));
        EXPECT_FALSE(exists("Docs/a.txt"));
        EXPECT_TRUE(fileRow("Docs/a.txt")) << "the row stays for the local removal";
        return;
    }
    // The folder's local change is still to be applied: the event waits.
    EXPECT_EQ(kDownloadParentMissing, result);
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_FALSE(acked(event));
    EXPECT_TRUE(takeNotes().empty());

    if (how == GoneHere::FolderMoved) {
        // The local synchronizer sends the move; its echo from the server
        // brings the waiting new version into the folder's new place.
        ASSERT_TRUE(snapshot->moveDirectory(docs, local("Moved")));
        service.rename("Docs", "Moved");
        Folder::ptr moved(new Folder(Voveri::URI(service.item("Moved").uri), pool));
        moved->refresh();
        EXPECT_EQ(kNoError, deliver(Event::ItemChanged, moved));
        drainQueue();
        settle();
        EXPECT_TRUE(ackedFor(id));
        EXPECT_EQ("two, longer", read("Moved/a.txt"));
        EXPECT_EQ(T2, mtimeOf("Moved/a.txt"));
        expectRow("Moved/a.txt", "Moved/a.txt", T2);
        EXPECT_FALSE(exists("Docs"));
        return;
    }
    // The local synchronizer removes the folder on the server; the removal
    // coming back answers for the waiting event, and nothing is made again.
    snapshot->removeDirectoryTree(local("Docs"), true);
    service.remove("Docs");
    EXPECT_EQ(kNoError, deliver(Event::ItemDeleted, makeItem(true, docs, folderRow(""), "Docs")));
    settle();
    EXPECT_EQ(0u, sync->pendingEventCount());
    EXPECT_TRUE(acked(event));
    EXPECT_FALSE(exists("Docs"));
    EXPECT_FALSE(fileRow("Docs/a.txt"));
    EXPECT_EQ(0u, dataGets());
}

void RemoteFileChanges::newVersionOfFileRemovedHereWhileItsDownloadWaits()
{
    // The user removes the file while the download of a new server version
    // waits; the local side sends no removal while a download for the path
    // is pending. A later version, met with the file gone, takes the
    // waiting download's place: it is fetched, and the path ends with the
    // server's newest content instead of with nothing.
    synced("Docs/a.txt", "base");
    boost::shared_ptr<BlockingJob> blocker(new BlockingJob);
    ReleaseAtEnd releaseAtEnd{blocker};
    fileQueue->addJob(blocker);
    blocker->waitStarted();
    service.editFile("Docs/a.txt", "second", ms(T2));
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));
    ASSERT_EQ(0, ::unlink(local("Docs/a.txt").c_str()));
    service.editFile("Docs/a.txt", "third", ms(T3));
    const uint32_t event = handId;
    EXPECT_EQ(kDownloadStarted, deliver(Event::ItemChanged, serverFile("Docs/a.txt")));
    blocker->release();
    settle();

    EXPECT_TRUE(acked(event));
    EXPECT_EQ("third", read("Docs/a.txt"));
    expectRow("Docs/a.txt", "Docs/a.txt", T3);
    EXPECT_TRUE(temporaries().empty());
}

void RemoteFileChanges::moveOutWhileItsFolderChangesHere()
{
    // The user moves or removes a synced file's folder; before the local
    // synchronizer has sent that, the server moves the file out of the
    // folder. The move waits for the folder's rows, then takes the file from
    // where it is now (or, with no row left, fetches it as a new file).
    startSync();
    for (const bool removedHere : {false, true}) {
        SCOPED_TRACE(removedHere ? "folder removed here" : "folder renamed here");
        const std::string folder = removedHere ? "R" : "M", moved = folder + " moved", file = folder + "/f.txt";
        const std::string out = folder + ".txt";
        const std::string id = service.createFile(file, "content", ms(T1)).id;
        poll();
        ASSERT_EQ("content", read(file));
        const std::string uuid = folderRow(folder);
        ASSERT_FALSE(uuid.empty());

        if (removedHere)
            boost::filesystem::remove_all(local(folder));
        else
            ASSERT_EQ(0, ::rename(local(folder).c_str(), local(moved).c_str()));
        service.move(file, "", out);
        poll();
        EXPECT_EQ(kDownloadParentMissing, resultFor(id)) << "it waits for the folder";
        EXPECT_FALSE(ackedFor(id));
        EXPECT_EQ(1u, sync->pendingEventCount());

        // The local synchronizer sends the folder's change and moves or
        // drops its rows; the server's feed then shows it.
        if (removedHere) {
            ASSERT_TRUE(snapshot->removeDirectoryTree(local(folder), true));
            service.remove(folder);
        } else {
            ASSERT_TRUE(snapshot->moveDirectory(uuid, local(moved)));
            service.rename(folder, moved);
        }
        poll();
        drainQueue();
        settle();

        EXPECT_EQ("content", read(out));
        expectRow(out, out, T1);
        EXPECT_FALSE(exists(folder));
        EXPECT_FALSE(exists(moved + "/f.txt")) << "the file is not left in the moved folder";
        EXPECT_FALSE(fileRow(moved + "/f.txt"));
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_P(RemoteFileChanges, Scenario)
{
    (this->*GetParam().second)();
}

const std::pair<const char*, void (RemoteFileChanges::*)()> kScenarios[] = {
    {"NewFile", &RemoteFileChanges::newFile},
    {"EmptyFile", &RemoteFileChanges::emptyFile},
    {"RestoredFromDeleteCache", &RemoteFileChanges::restoredFromDeleteCache},
    {"FileBeforeItsFolder", &RemoteFileChanges::fileBeforeItsFolder},
    {"NewVersion", &RemoteFileChanges::newVersion},
    {"MetadataOnlyChanges", &RemoteFileChanges::metadataOnlyChanges},
    {"RenameAndMove", &RemoteFileChanges::renameAndMove},
    {"RenameOntoUntrackedOrEditedFile", &RemoteFileChanges::renameOntoUntrackedOrEditedFile},
    {"BlacklistedRename", &RemoteFileChanges::blacklistedRename},
    {"RenameIntoUnknownFolderKeepsTheRow", &RemoteFileChanges::renameIntoUnknownFolderKeepsTheRow},
    {"OlderVersionIsNotAppliedAgain", &RemoteFileChanges::olderVersionIsNotAppliedAgain},
    {"HashMismatchIsReportedAndRetried", &RemoteFileChanges::hashMismatchIsReportedAndRetried},
    {"FileDeletedBeforeItsDownload", &RemoteFileChanges::fileDeletedBeforeItsDownload},
    {"DownloadFailures", &RemoteFileChanges::downloadFailures},
    {"NewerVersionWhileOlderIsQueued", &RemoteFileChanges::newerVersionWhileOlderIsQueued},
    {"MovedAwayAndBackWhileDownloadRuns", &RemoteFileChanges::movedAwayAndBackWhileDownloadRuns},
    {"RetriedDownloadAfterTheFileMoved", &RemoteFileChanges::retriedDownloadAfterTheFileMoved},
    {"EditEditConflict", &RemoteFileChanges::editEditConflict},
    {"LocalEditDuringDownload", &RemoteFileChanges::localEditDuringDownload},
    {"UserWritesWhileADownloadIsPlaced", &RemoteFileChanges::userWritesWhileADownloadIsPlaced},
    {"VersionWalk", &RemoteFileChanges::versionWalk},
    {"SameSecondSameSizeEdits", &RemoteFileChanges::sameSecondSameSizeEdits},
    {"ConflictingCopyThatCannotBeMade", &RemoteFileChanges::conflictingCopyThatCannotBeMade},
    {"FolderStandingAtThePath", &RemoteFileChanges::folderStandingAtThePath},
    {"HostileDocuments", &RemoteFileChanges::hostileDocuments},
    {"OtherSpellingsOfAName", &RemoteFileChanges::otherSpellingsOfAName},
    {"TwoUntrackedSpellingsOfANewServerFile", &RemoteFileChanges::twoUntrackedSpellingsOfANewServerFile},
    {"DownloadFollowsItsFolderMovedOnServer", &RemoteFileChanges::folderMovedOnServer},
    {"DownloadFollowsItsFolderMovedAndReplaced", &RemoteFileChanges::folderMovedAndReplaced},
    {"DownloadOfAFileMergedAwayStaysOutOfTheNewFolder", &RemoteFileChanges::folderMergedAndReplaced},
    {"DownloadFollowsItsFolderMovedLocally", &RemoteFileChanges::folderMovedLocally},
    {"DownloadEndsWhenItsFolderRemovalWasApplied", &RemoteFileChanges::folderRemovalApplied},
    {"DownloadWaitsForThePendingRemovalOfItsFolder", &RemoteFileChanges::folderRemovalPending},
    {"DownloadRemakesItsFolderWhenTheRemovalIsNeverSent", &RemoteFileChanges::folderRemovalNeverSent},
    {"NewVersionWhileItsFolderMoveWaits", &RemoteFileChanges::newVersionWhileItsFolderMoveWaits},
    {"NewVersionWhileItsFolderRemovalWaits", &RemoteFileChanges::newVersionWhileItsFolderRemovalWaits},
    {"NewVersionOfFileRemovedHere", &RemoteFileChanges::newVersionOfFileRemovedHere},
    {"NewVersionOfFileRemovedHereWhileItsDownloadWaits", &RemoteFileChanges::newVersionOfFileRemovedHereWhileItsDownloadWaits},
    {"MoveOutWhileItsFolderChangesHere", &RemoteFileChanges::moveOutWhileItsFolderChangesHere},
};

INSTANTIATE_TEST_SUITE_P(Files, RemoteFileChanges, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<std::pair<const char*, void (RemoteFileChanges::*)()> >& info) {
                             return std::string(info.param.first);
                         });

}  // namespace
