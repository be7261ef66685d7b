// Server folder changes and server file removals applied to the sync folder,
// against the test sync service through the real detector and synchronizer:
// one scenario per row, each on a fresh sync folder, server and snapshot.
#include <sys/inotify.h>

#include <functional>
#include <memory>

#include "daemon/file_queue/upload_job.h"
#include "daemon/fs/pathhelp.h"
#include "tests/sync/remote_handler_fixture.h"

namespace {

using namespace Sync;
using LmrTest::Posted;

/// What the file-system event relay would report of the sync folder, read
/// with inotify: a rename as a move (both paths), a file closed after
/// writing or a new item as a change, a removal as a removal. take() hands
/// the reports through the synchronizer's local watcher, whose ignore
/// entries drop the engine's own, and returns what reaches the local
/// synchronizer.
class DiskReports : public EventSink {
public:
    // The descriptor stays -1 when a scenario never calls start(), so there is nothing to close.
    // Closing it drops all its watches at once, which is why the watch descriptors are not removed
    // one by one.
    ~DiskReports()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Must run after a scenario has prepared its local files and before the change under test,
    // because what is written from here on turns up in take(). If inotify cannot be set up, the
    // assertion leaves this function alone; the test stops at its check for a fatal failure after
    // the act step.
    void start(const std::string& root)
    {
        // Non-blocking mode is what ends the read loop in take(): once the queue is empty, read()
        // returns -1 instead of waiting for an event that may never come.
        m_fd = inotify_init1(IN_NONBLOCK);
        ASSERT_LE(0, m_fd);
        addTree(root);
    }
    // Works in two passes. The first empties the inotify queue and translates it into LocalEvents,
    // the second replays them through the watcher. `self` must point to this very object, since
    // the result is what handleEvent() collected in `got`.
    std::vector<LocalEvent> take(EventSource& watcher, const boost::shared_ptr<EventSink>& self)
    {
        std::vector<LocalEvent> raw;
        // The source halves of renames, keyed by the cookie that inotify gives to both halves,
        // with the path and whether it is a folder. A half still here at the end was moved out of
        // the watched folders and yields no report.
        std::map<uint32_t, std::pair<std::string, bool> > from;
        // The buffer is read as inotify_event structures, so it needs their alignment. It must
        // also hold at least one event with the longest file name, or read() would fail; this size
        // holds many at once.
        alignas(struct inotify_event) char buffer[16384];
        for (ssize_t n; m_fd >= 0 && (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
                // Advancing before the checks below keeps their `continue` from looking at the
                // same event for ever. The length covers the name with its zero padding, so the
                // next event starts right behind it.
                p += sizeof(struct inotify_event) + e->len;
                // Events about a watched folder itself carry no name, such as the notice that its
                // watch has ended, and a queue overflow carries no known watch. The count() lookup
                // also keeps operator[] below from adding an empty path for an unknown watch.
                if (!e->len || !m_dirs.count(e->wd))
                    continue;
                const std::string path = m_dirs[e->wd] + "/" + e->name;
                const bool dir = e->mask & IN_ISDIR;
                const LocalEvent::ItemType kind = dir ? LocalEvent::Folder : LocalEvent::File;
                if (e->mask & IN_MOVED_FROM) {
                    from[e->cookie] = std::make_pair(path, dir);
                } else if (e->mask & IN_MOVED_TO) {
                    auto it = from.find(e->cookie);
                    // A target half without a source comes from a folder that is not watched, so
                    // for the local synchronizer the item is new here, not moved.
                    if (it == from.end()) {
                        raw.push_back(LocalEvent(LocalEvent::ItemChanged, kind, path));
                        continue;
                    }
                    raw.push_back(LocalEvent(LocalEvent::ItemMoved, kind, it->second.first, path));
                    // A watch follows the folder, not its name. After a rename the old descriptors
                    // go on reporting, so the stored paths have to be rewritten before the next
                    // event is read, or items below would be reported at the old place.
                    if (dir)
                        renameDirs(it->second.first, path);
                    from.erase(it);
                } else if (e->mask & (IN_CREATE | IN_CLOSE_WRITE)) {
                    // A file that is created, written and closed gives two of these, one for each
                    // event. The scenarios look for at least one matching report and do not count
                    // them.
                    raw.push_back(LocalEvent(LocalEvent::ItemChanged, kind, path));
                    // inotify does not watch below a folder by itself, so a new folder needs a
                    // watch of its own. It is added when its event is read here, not at the moment
                    // the folder was made.
                    if (dir && (e->mask & IN_CREATE))
                        addTree(path);
                } else if (e->mask & IN_DELETE) {
                    raw.push_back(LocalEvent(LocalEvent::ItemRemoved, kind, path));
                }
            }
        }
        // Starts from nothing, so that a second call returns just what happened after the first.
        got.clear();
        // The sink is set for the replay alone and taken away afterwards, so events sent through
        // the watcher at other times do not end up in `got`.
        watcher.setSink(self);
        for (const LocalEvent& e : raw)
            watcher.sendEvent(e);
        watcher.setSink(boost::shared_ptr<EventSink>());
        return got;
    }
    // take() returns `got` directly after the last sendEvent(), so a report has to arrive here
    // during that call to be part of the result.
    void handleEvent(const LocalEvent& event) override { got.push_back(event); }

    std::vector<LocalEvent> got;

private:
    void addTree(const std::string& path)
    {
        // A change of attributes alone is not asked for. A file whose modification time is merely
        // set therefore gives no report; it takes a rename, a creation or a close after writing to
        // be seen.
        const int wd = inotify_add_watch(m_fd, path.c_str(),
                                         IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
        // A new folder may have been renamed or removed again before take() reads its creation.
        // The path then leads nowhere, and leaving it unwatched is not an error of the scenario.
        if (wd < 0)
            return;
        m_dirs[wd] = path;
        boost::system::error_code ec;
        // The walk uses the entry's own type, so a link to a folder is not entered: what lies
        // outside the sync folder stays unwatched and a link that points upwards cannot make the
        // recursion endless. An error in reading ends the loop for this folder quietly.
        for (boost::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            if (boost::filesystem::is_directory(it->symlink_status()))
                addTree(it->path().string());
    }
    // Moves the stored path of a renamed folder and of the watched folders below it. With `from`
    // /r/Docs and `to` /r/Other, the entry /r/Docs/Sub becomes /r/Other plus /Sub. The slash in
    // the comparison keeps a neighbour such as /r/Docs2 out.
    void renameDirs(const std::string& from, const std::string& to)
    {
        for (auto& entry : m_dirs)
            if (entry.second == from || entry.second.compare(0, from.size() + 1, from + "/") == 0)
                entry.second = to + entry.second.substr(from.size());
    }
    // While this is -1, take() reads nothing and returns an empty list.
    int m_fd = -1;
    // Watch descriptor to folder path. The paths are those valid at the event being read, not the
    // ones on disk now: take() brings them forward rename by rename.
    std::map<int, std::string> m_dirs;
};

// The same instant twice, 1700000000000 ms and 1700000000 s, because the server is given
// milliseconds and the disk seconds. Both have to be changed together, or seeded files would no
// longer be in step with the server.
const long long kMtimeMs = 1700000000000LL;
const time_t kMtime = 1700000000;

// The fixture that the rows work on. They are plain functions outside the class, so all they use
// must be public; the parameterized test class at the end derives from it and passes itself to
// them.
class Scenario : public LmrTest::RemoteHandlerFixture {
public:
    /// A file on the server and, in step with it, locally with its row, as a
    /// finished download leaves it.
    /// `localRel`: where it is on disk when that is spelt otherwise.
    std::string seedFile(const std::string& rel, const std::string& content, std::string localRel = "")
    {
        if (localRel.empty())
            localRel = rel;
        // The creation also enters the server's feed. Scenarios that seed files therefore poll
        // once before the change under test, so that the later poll is about that change and not
        // about the seeding.
        const LmrTest::ItemInfo info = service.createFile(rel, content, kMtimeMs);
        write(localRel, content, kMtime);
        File::ptr file(new File(Voveri::URI(info.uri), pool));
        // The object is made from an address alone. The refresh fetches the item's properties,
        // which must be there before the snapshot row is filled from them.
        file->refresh();
        snapshot->setRemoteFileInfo(local(localRel), file);
        return info.id;
    }
    /// A server folder as its own document says, fetched now.
    Folder::ptr fetchFolder(const std::string& rel)
    {
        Folder::ptr folder(new Folder(Voveri::URI(service.item(rel).uri), pool));
        folder->refresh();
        return folder;
    }
    std::string id(const std::string& rel) { return service.item(rel).id; }
    /// The names in the folder that holds the sync folder, the snapshot's
    /// journal files left out.
    std::vector<std::string> outside()
    {
        // The names are compared before and after hostile input. The prefix of 11 characters is
        // snapshot.db itself, so the database is left out along with the files whose names start
        // with its name; those may come and go without any item being written outside.
        std::vector<std::string> names;
        for (const std::string& n : entries(".."))
            if (n.compare(0, 11, "snapshot.db") != 0)
                names.push_back(n);
        return names;
    }
    /// From here on, what happens on disk is recorded.
    void watchDisk() { disk->start(root); }
    /// What reached the local synchronizer since watchDisk().
    std::vector<LocalEvent> reported() { return disk->take(*events, disk); }
    /// Whether the reports make the item at `rel` a new item to the local
    /// synchronizer: a change of it, or a move to it from a path that has no
    /// snapshot row (the synchronizer adds such an item as new).
    bool reportedAsNew(const std::vector<LocalEvent>& seen, const std::string& rel)
    {
        // The snapshot is asked as it is at the time of this call, not as it was when the move
        // happened. A scenario that goes on to poll must therefore take and judge its reports
        // first, as the one with the tracked file in the folder's way does.
        for (const LocalEvent& e : seen) {
            if (e.type == LocalEvent::ItemChanged && e.path == local(rel))
                return true;
            if (e.type == LocalEvent::ItemMoved && e.newPath == local(rel) && !tracked(relPath(e.path)))
                return true;
        }
        return false;
    }
    /// No reported move starts at a path the snapshot knows now: the local
    /// synchronizer would move that server item to the move's destination.
    void expectNoServerMove(const std::vector<LocalEvent>& seen)
    {
        // Reports of changes are passed over, since those name a single path and cannot move a
        // server item. As above, what counts is the snapshot at the time of the call.
        for (const LocalEvent& e : seen)
            if (e.type == LocalEvent::ItemMoved)
                EXPECT_FALSE(tracked(relPath(e.path))) << e;
    }
    // Folder rows and file rows are looked up separately, so both have to be asked: a folder
    // counts when an id is recorded for it, a file when it has a row at all.
    bool tracked(const std::string& rel) { return !folderRow(rel).empty() || fileRow(rel); }
    /// A local path relative to the sync folder, without a leading "/".
    std::string relPath(const std::string& path)
    {
        // The sync folder itself gives an empty string, and substr(1) on an empty string would
        // throw, hence the check. Docs/a.txt comes in as /Docs/a.txt and leaves without the slash.
        const std::string r = relative(path);
        return r.empty() ? r : r.substr(1);
    }
    /// Modification time of a local item, in seconds.
    time_t mtimeOf(const std::string& rel)
    {
        // lstat() gives a link's own time instead of its target's. A missing item gives 0, which
        // equals none of the expected times, so the comparison fails without a separate existence
        // check.
        struct ::stat st;
        return ::lstat(local(rel).c_str(), &st) == 0 ? st.st_mtime : 0;
    }

    // Held by shared pointer because the watcher takes its sink that way; reported() passes the
    // same object as the reader of the disk and as the sink.
    boost::shared_ptr<DiskReports> disk{new DiskReports};
    Job::ptr upload;   // a transfer a scenario queued itself
    std::string ids;   // scratch for a row's item id
    // Two scenarios also keep a 250-character item name here, so that act and check speak of the
    // same item.
    std::string hash;  // and for a content hash
};

// One scenario in three steps. The functions capture nothing, so what act has to hand on to check
// travels through the Scenario's fields, the server or the disk.
struct Row {
    const char* name;
    /// Before the first run; the first run follows.
    std::function<void(Scenario&)> before;
    /// After the first run: changes on the server (and locally), then
    /// usually t.poll().
    std::function<void(Scenario&)> act;
    std::function<void(Scenario&)> check;
};

// Found by the test framework through the argument type. Without it, a failure would print the
// parameter as raw bytes instead of the scenario's name.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// Stands in for `before` where the first run should meet an empty server. An empty std::function
// in its place would throw when called.
void nothing(Scenario&) {}

/// A tracked folder's name on the server and on disk, and the name of a new
/// server folder that is the same name to the engine.
struct Spelling {
    std::string parent;
    std::string server;
    std::string local;
    std::string created;
};
// In the second entry the bytes c3 a9 are one composed character, U+00E9, while e followed by cc
// 81 is the plain letter with the combining accent U+0301. They look alike but are different names
// to a Linux file system, so both could stand side by side on disk.
const Spelling kSpellings[] = {
    {"One", "Docs", "Docs", "DOCS"},
    {"Two", "Caf\xc3\xa9", "Cafe\xcc\x81", "Caf\xc3\xa9"},
};

// The names become test names, so each must be unique and consist of letters, digits and
// underscores. A new scenario needs just another row here; the test body at the end is shared.
const Row kRows[] = {
    {"FolderCreated", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         // Created after the first run, so the folder arrives as a change in the feed and not with
         // the initial listing. Its id is kept to look up the row, the result and the
         // acknowledgement.
         t.ids = t.service.createFolder("Docs/New").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("Docs/New"));
         EXPECT_FALSE(t.readOnly("Docs/New"));
         EXPECT_EQ(t.ids, t.folderRow("Docs/New"));
         EXPECT_EQ(kSyncStateInSync, t.state("Docs/New"));
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_TRUE(t.takeNotes().empty());
     }},

    {"FolderCreatedInsideReadOnlyShare",
     [](Scenario& t) {
         t.service.createFolder("Share");
         t.setReadOnly("Share", true);
     },
     [](Scenario& t) {
         // The precondition of the scenario: with a writable parent the creation would succeed
         // without the engine having to lift the protection and put it back. The assertion leaves
         // this function only; the test body then skips check.
         ASSERT_TRUE(t.readOnly("Share")) << "the share is read-only after the first run";
         t.ids = t.service.createFolder("Share/Sub").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("Share/Sub"));
         EXPECT_TRUE(t.readOnly("Share/Sub")) << "the new folder is read-only like the server's";
         EXPECT_TRUE(t.readOnly("Share")) << "the parent is read-only again";
         EXPECT_EQ(t.ids, t.folderRow("Share/Sub"));
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"FolderBeforeItsParentIsParkedAndReplayed", nothing,
     [](Scenario& t) {
         // The call makes P on the server as well. Nothing has been polled since, so the snapshot
         // has no row for P when its child is delivered.
         t.service.createFolder("P/X");
         // The child arrives first, as from another sync folder's feed.
         Folder::ptr child = t.fetchFolder("P/X");
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, child));
         EXPECT_EQ(1u, t.sync->pendingEventCount());
         EXPECT_FALSE(t.ackedFor(child->getId()));
         EXPECT_FALSE(t.exists("P"));
         EXPECT_TRUE(t.takeNotes().empty()) << "a missing parent is not reported";
         t.ids = child->getId();
         // The poll brings P by the ordinary way. Once P has its row, the parked change of X can
         // be replayed, which is why check finds both the folder and an empty waiting list.
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("P/X"));
         EXPECT_EQ(t.ids, t.folderRow("P/X"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.detector->acked.count(1000000)) << "the parked event is acknowledged";
     }},

    // Another device moved C out of P and then removed P: one feed page
    // lists the removal first. P goes here with C and its file; C then
    // arrives as moved, and a walk of the server brings what it holds.
    {"FolderMovedOutOfARemovedFolderComesBackWhole",
     [](Scenario& t) { t.service.createFile("P/C/f.txt", "kept"); },
     [](Scenario& t) {
         t.service.move("P/C", "");
         t.service.remove("P");
         t.poll();
         // After this poll C is known again, but its file went with P and no change of that file
         // is in the feed. The walk asked for here is what brings f.txt back, and it takes the
         // second poll.
         EXPECT_EQ(1, t.detector->rescans.load());
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("P"));
         EXPECT_TRUE(t.isFolder("C"));
         EXPECT_EQ("kept", t.read("C/f.txt"));
         EXPECT_TRUE(t.fileRow("C/f.txt"));
     }},

    // A rename that changes only letter case is the same path to the
    // snapshot, yet the local name follows it, rows and all; a local name
    // that differs only in Unicode form is the server's name and stays.
    {"CaseOnlyRenameIsFollowed",
     [](Scenario& t) {
         t.service.createFolder("One/Docs");
         t.service.createFolder("Two/Caf\xc3\xa9");
     },
     [](Scenario& t) {
         // The local name is changed to the decomposed form by hand and the row is moved along
         // with it. Disk and snapshot then agree, and the server's composed name is the one thing
         // that differs.
         ASSERT_EQ(0, ::rename(t.local("Two/Caf\xc3\xa9").c_str(), t.local("Two/Cafe\xcc\x81").c_str()));
         ASSERT_TRUE(t.snapshot->moveDirectory(t.id("Two/Caf\xc3\xa9"), t.local("Two/Cafe\xcc\x81")));
         t.seedFile("One/Docs/a.txt", "alpha");
         t.seedFile("Two/Caf\xc3\xa9/b.txt", "beta", "Two/Cafe\xcc\x81/b.txt");
         t.poll();
         // A change that leaves the name as it is keeps the local form.
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, t.fetchFolder("Two/Caf\xc3\xa9")));
         EXPECT_EQ((std::vector<std::string>{"Cafe\xcc\x81"}), t.entries("Two"));
         // Discards the entries made so far, so that the empty list expected in check speaks of
         // the two renames alone.
         t.events->takeIgnored();
         t.ids = t.service.rename("One/Docs", "docs").id;
         // The new name differs from the one on disk in letter case and in Unicode form. The
         // difference in case is what makes the local name follow, and it then takes the server's
         // composed form, bytes c3 89.
         t.service.rename("Two/Caf\xc3\xa9", "CAF\xc3\x89");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"docs"}), t.entries("One"));
         EXPECT_EQ((std::vector<std::string>{"CAF\xc3\x89"}), t.entries("Two"));
         EXPECT_EQ("alpha", t.read("One/docs/a.txt"));
         EXPECT_EQ("beta", t.read("Two/CAF\xc3\x89/b.txt"));
         EXPECT_EQ(t.ids, t.folderRow("One/docs"));
         EXPECT_EQ(t.id("Two/CAF\xc3\x89"), t.folderRow("Two/CAF\xc3\x89"));
         for (const char* rel : {"One/docs/a.txt", "Two/CAF\xc3\x89/b.txt"}) {
             SCOPED_TRACE(rel);
             ASSERT_TRUE(t.fileRow(rel));
             EXPECT_EQ(t.id(rel), t.fileRow(rel)->uuid);
         }
         EXPECT_EQ(kSyncStateInSync, t.state("One/docs"));
         EXPECT_EQ(kSyncStateInSync, t.state("Two/CAF\xc3\x89"));
         EXPECT_TRUE(t.events->takeIgnored().empty()) << "nothing is set aside";
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_TRUE(t.takeNotes().empty());
     }},

    {"RenameAndMoveRewriteTheRowsBelow",
     [](Scenario& t) {
         t.service.createFolder("Docs/Sub");
         t.service.createFolder("Other");
     },
     [](Scenario& t) {
         t.seedFile("Docs/Sub/a.txt", "alpha");
         t.poll();
         // Both changes are made before one poll. Sub leaves Docs for another parent under a new
         // name while Docs itself is renamed, so the rows below must end up under Other/Moved
         // whichever of the two is applied first.
         t.service.move("Docs/Sub", "Other", "Moved");
         t.ids = t.service.rename("Docs", "Papers").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("Docs"));
         EXPECT_EQ("alpha", t.read("Other/Moved/a.txt"));
         EXPECT_TRUE(t.isFolder("Papers"));
         EXPECT_EQ(t.ids, t.folderRow("Papers"));
         EXPECT_EQ(t.id("Other/Moved"), t.folderRow("Other/Moved"));
         // The old paths must have no rows left. A leftover would make the snapshot claim items
         // that are no longer on disk.
         EXPECT_EQ("", t.folderRow("Docs"));
         EXPECT_EQ("", t.folderRow("Docs/Sub"));
         ASSERT_TRUE(t.fileRow("Other/Moved/a.txt"));
         EXPECT_EQ(t.id("Other/Moved/a.txt"), t.fileRow("Other/Moved/a.txt")->uuid);
         EXPECT_FALSE(t.fileRow("Docs/Sub/a.txt"));
         EXPECT_EQ(kSyncStateInSync, t.state("Papers"));
         EXPECT_EQ(kSyncStateInSync, t.state("Other/Moved"));
         EXPECT_FALSE(t.tree.find(fs::Path("Docs")));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_TRUE(t.takeNotes().empty());
     }},

    {"MoveIntoAReadOnlyShare",
     [](Scenario& t) {
         t.service.createFolder("Docs/Sub");
         t.service.createFolder("Share");
         t.setReadOnly("Share", true);
     },
     [](Scenario& t) {
         ASSERT_TRUE(t.readOnly("Share"));
         // The move has to add an entry to a folder that is read-only here. The engine must open
         // the share for the rename and close it again afterwards, and the moved folder changes
         // from writable to read-only.
         t.ids = t.service.move("Docs", "Share").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("Docs"));
         EXPECT_TRUE(t.isFolder("Share/Docs/Sub"));
         EXPECT_TRUE(t.readOnly("Share/Docs")) << "it takes the share's read-only state";
         EXPECT_TRUE(t.readOnly("Share")) << "the share is read-only again";
         EXPECT_EQ(t.ids, t.folderRow("Share/Docs"));
         EXPECT_EQ(t.id("Share/Docs/Sub"), t.folderRow("Share/Docs/Sub"));
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
     }},

    {"MoveToAnUnknownParentWaits", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         Folder::ptr docs = t.fetchFolder("Docs");
         // The parent is changed in this copy of the folder alone; on the server Docs stays where
         // it is. No poll follows, so check sees the event as it was left: parked, unacknowledged,
         // and with disk and rows untouched.
         docs->setParentId("00000000-0000-0000-0000-000000000000");
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, docs));
         t.ids = docs->getId();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("Docs/Sub"));
         EXPECT_EQ(t.ids, t.folderRow("Docs"));
         EXPECT_EQ(t.id("Docs/Sub"), t.folderRow("Docs/Sub"));
         EXPECT_EQ(kSyncStateInSync, t.state("Docs"));
         EXPECT_FALSE(t.ackedFor(t.ids));
         EXPECT_EQ(1u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.takeNotes().empty());
     }},

    {"MoveOntoAnUntrackedLocalFolderKeepsItAsAConflictingCopy",
     [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         // Writing the file also makes the folder Other, which has no row. The renamed folder
         // brings its own content, so the two are not merged and the local one has to give way.
         t.write("Other/mine.txt", "mine");
         t.ids = t.service.rename("Docs", "Other").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Other", "Other tester's conflicting copy 1"}), t.entries(""));
         EXPECT_EQ("mine", t.read("Other tester's conflicting copy 1/mine.txt"));
         EXPECT_TRUE(t.isFolder("Other/Sub"));
         EXPECT_EQ(t.ids, t.folderRow("Other"));
         EXPECT_EQ(t.id("Other/Sub"), t.folderRow("Other/Sub"));
         EXPECT_EQ("", t.folderRow("Other tester's conflicting copy 1"));
         // One entry is left, for a move that starts at Other: the engine's own move of the
         // obstacle. With it the local watcher can tell that move from one the user makes.
         const auto ignored = t.events->takeIgnored();
         ASSERT_EQ(1u, ignored.size());
         EXPECT_EQ(LocalEvent::ItemMoved, ignored[0].first);
         EXPECT_EQ(t.local("Other"), ignored[0].second);
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
     }},

    {"MoveOntoAnUntrackedLocalFileKeepsItAsAConflictingCopy",
     [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.write("Notes.txt", "mine");
         t.ids = t.service.rename("Docs", "Notes.txt").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("Notes.txt"));
         // For a file the marker goes before the extension, so the copy still opens as a text
         // file: Notes.txt becomes "Notes", the marker, then ".txt".
         EXPECT_EQ("mine", t.read("Notes tester's conflicting copy 1.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Notes.txt"));
         EXPECT_EQ(1u, t.events->takeIgnored().size());
     }},

    {"MoveOntoAnotherSpellingOfTheNameSetsItAside", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         // On a case-sensitive disk notes and Notes could exist together. The engine treats them
         // as one name, so the lower-case folder has to give way too, and its copy keeps the
         // user's spelling.
         t.write("notes/mine.txt", "mine");
         t.ids = t.service.rename("Docs", "Notes").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Notes", "notes tester's conflicting copy 1"}), t.entries(""));
         EXPECT_EQ("mine", t.read("notes tester's conflicting copy 1/mine.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Notes"));
         EXPECT_EQ(t.id("Notes/Sub"), t.folderRow("Notes/Sub"));
     }},

    {"FoldersSwappedOnTheServerSwapLocally",
     [](Scenario& t) {
         t.service.createFolder("A/fromA");
         t.service.createFolder("B/fromB");
     },
     [](Scenario& t) {
         // Kept before the swap, since afterwards the path A leads to the other folder. Check uses
         // it to show that the row of the original A is now at B.
         t.ids = t.id("A");
         t.service.rename("A", "T");
         t.service.rename("B", "A");
         // By the time of the poll just the final names are left on the server. Whichever folder
         // is applied first finds its target taken by the other, tracked one, and must set it
         // aside without losing its row. Neither T nor a conflicting copy may remain.
         t.service.rename("T", "B");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"A", "B"}), t.entries(""));
         EXPECT_TRUE(t.isFolder("B/fromA"));
         EXPECT_TRUE(t.isFolder("A/fromB"));
         EXPECT_EQ(t.ids, t.folderRow("B"));
         EXPECT_EQ(t.id("A"), t.folderRow("A"));
         EXPECT_EQ(t.id("A/fromB"), t.folderRow("A/fromB"));
         EXPECT_EQ(t.id("B/fromA"), t.folderRow("B/fromA"));
     }},

    {"ObstacleThatCannotGoAsideEndsInAConflict", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         // No conflicting-copy name of it fits in a file name.
         t.hash = std::string(250, 'x');
         // The name's 250 characters still fit in the 255 bytes Linux allows. The marker "
         // tester's conflicting copy 1" adds 28 more, and 278 does not fit, so the obstacle can
         // neither be renamed nor overwritten.
         t.write(t.hash + "/mine.txt", "mine");
         t.ids = t.service.rename("Docs", t.hash).id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Docs", t.hash}), t.entries(""));
         EXPECT_EQ("mine", t.read(t.hash + "/mine.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Docs"));
         // The two names differ on purpose: the server knows the folder under its new name, while
         // the local row remains at the old one.
         EXPECT_EQ(t.id(t.hash + "/Sub"), t.folderRow("Docs/Sub"));
         EXPECT_EQ("", t.folderRow(t.hash));
         EXPECT_EQ(kResourceConflictError, t.resultFor(t.ids));
         // Acknowledged although it was not applied. The conflict is a final result that is
         // reported to the user, so the event does not wait for a later try.
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(kSyncStateError, t.state("Docs")) << "the tree keeps it where it is";
         EXPECT_EQ((std::vector<Posted>{{kResourceConflictError, "/" + t.hash}}), t.takeNotes());
         const auto ignored = t.events->takeIgnored();
         ASSERT_FALSE(ignored.empty());
         EXPECT_EQ(LocalEvent::Empty, ignored.back().first) << "no move of the user's is swallowed later";
     }},

    {"UntrackedObstacleOfAMoveIsUploadedAsNew", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         t.write("Other/mine.txt", "mine");
         // The items cover a nested file, an empty folder and an empty folder further down. The
         // move of a folder says nothing about what it holds, so each has to reach the local
         // synchronizer by itself, and an empty folder has no file that would stand for it.
         t.write("Other/Deep/deep.txt", "deep");
         ASSERT_EQ(0, ::mkdir(t.local("Other/Empty").c_str(), 0700));
         ASSERT_EQ(0, ::mkdir(t.local("Other/Deep/Hollow").c_str(), 0700));
         t.write("Alone.txt", "alone");
         // Starts after the local files are written, so that their creation does not count as the
         // reports check is looking for.
         t.watchDisk();
         t.ids = t.service.rename("Docs", "Other").id;
         t.service.createFolder("Lonely");
         // Renamed before the poll, so the server knows it as Alone.txt by then. The snapshot has
         // no row for it: this half covers a new folder landing on a file, next to the tracked
         // folder that is moved onto Other.
         t.service.rename("Lonely", "Alone.txt");
         t.poll();
     },
     [](Scenario& t) {
         const std::string copy = "Other tester's conflicting copy 1";
         const std::vector<LocalEvent> seen = t.reported();
         for (const char* rel : {"/mine.txt", "/Deep/deep.txt", "/Empty", "/Deep/Hollow"})
             EXPECT_TRUE(t.reportedAsNew(seen, copy + rel)) << rel << " reaches the local synchronizer as new";
         EXPECT_TRUE(t.reportedAsNew(seen, "Alone tester's conflicting copy 1.txt"));
         t.expectNoServerMove(seen);
         EXPECT_EQ((std::vector<std::string>{"Alone tester's conflicting copy 1.txt", "Alone.txt", "Other", copy}),
                   t.entries(""))
             << "nothing is left under a temporary name";
         EXPECT_EQ((std::vector<std::string>{"Deep", "Empty", "mine.txt"}), t.entries(copy));
         EXPECT_EQ((std::vector<std::string>{"Hollow", "deep.txt"}), t.entries(copy + "/Deep"));
         EXPECT_EQ("mine", t.read(copy + "/mine.txt"));
         // The unchanged time shows that the copy was made known by other means than a new
         // timestamp.
         EXPECT_EQ(kMtime, t.mtimeOf(copy + "/mine.txt")) << "shown, not changed";
         EXPECT_EQ("alone", t.read("Alone tester's conflicting copy 1.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Other"));
         EXPECT_TRUE(t.isFolder("Alone.txt"));
         EXPECT_FALSE(t.tracked(copy));
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
     }},

    {"FolderCreatedWhereAnUntrackedFileStands", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.write("Docs/New", "mine");
         // Its upload waits for a retry; it is for a path the folder takes.
         t.upload.reset(new UploadJob([](Job::ptr) {}, [](Job::ptr) {}, t.local("Docs/New"), Folder::ptr(), 4,
                                      kMtime));
         // The job is never run and its callbacks do nothing. The scenario looks only at its state
         // and at whether it is still in the retry queue once the folder has taken its path.
         t.retryQueue->schedule(t.upload);
         t.watchDisk();
         t.ids = t.service.createFolder("Docs/New").id;
         // A file inside the new folder in the same poll. If the folder failed to take its place,
         // this file would have no parent to go to and would be left waiting, which the count of
         // pending events in check would show.
         t.service.createFile("Docs/New/a.txt", "alpha", kMtimeMs);
         t.poll();
     },
     [](Scenario& t) {
         const std::string copy = "Docs/New tester's conflicting copy 1";
         EXPECT_TRUE(t.isFolder("Docs/New"));
         EXPECT_EQ("alpha", t.read("Docs/New/a.txt")) << "the folder's children follow it";
         EXPECT_EQ("mine", t.read(copy));
         EXPECT_EQ(kMtime, t.mtimeOf(copy));
         EXPECT_EQ(t.ids, t.folderRow("Docs/New"));
         EXPECT_FALSE(t.fileRow(copy));
         const std::vector<LocalEvent> seen = t.reported();
         EXPECT_TRUE(t.reportedAsNew(seen, copy));
         t.expectNoServerMove(seen);
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_EQ(0u, t.detector->real->unacknowledgedCount()) << "the feed positions can be saved";
         EXPECT_EQ(kSyncStateInSync, t.state("Docs/New"));
         EXPECT_EQ(Job::kStateCancelled, t.upload->getState()) << "the copy's own report queues its upload";
         EXPECT_EQ(0u, t.retryQueue->size());
     }},

    {"FolderCreatedWhereATrackedFileStillStands", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/X", "server file");
         t.poll();
         // The file is renamed and a folder takes its name; the folder's
         // change arrives first.
         t.service.rename("Docs/X", "Y");
         // The server now has two items where this side has one: the file, renamed to Y, and a
         // folder under its old name. Only the folder's change is delivered below; the file's
         // rename stays in the feed until the poll.
         t.service.createFolder("Docs/X");
         t.watchDisk();
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, t.fetchFolder("Docs/X")));
         const std::string copy = "Docs/X tester's conflicting copy 1";
         EXPECT_TRUE(t.isFolder("Docs/X"));
         EXPECT_EQ("server file", t.read(copy));
         // The row has to travel with the file to the copy's name. The file's own rename finds it
         // there through its id, which is how the copy turns into Docs/Y in the poll below instead
         // of being downloaded again.
         ASSERT_TRUE(t.fileRow(copy)) << "the copy is still the server's file";
         EXPECT_EQ(t.ids, t.fileRow(copy)->uuid);
         // Taken before the poll, because the judgement depends on which paths the snapshot knows
         // at this moment, and the poll moves the row on to Docs/Y.
         const std::vector<LocalEvent> seen = t.reported();
         t.expectNoServerMove(seen);
         EXPECT_TRUE(t.reportedAsNew(seen, copy)) << "an edit of it would be uploaded to that file";
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"X", "Y"}), t.entries("Docs"));
         EXPECT_EQ("server file", t.read("Docs/Y"));
         ASSERT_TRUE(t.fileRow("Docs/Y"));
         EXPECT_EQ(t.ids, t.fileRow("Docs/Y")->uuid);
         EXPECT_EQ(t.id("Docs/X"), t.folderRow("Docs/X"));
         EXPECT_EQ(0u, t.detector->real->unacknowledgedCount());
     }},

    {"FolderThatCannotMakeRoomEndsInAConflict", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         // No conflicting-copy name of it fits in a file name.
         t.hash = std::string(250, 'f');
         // Again 250 characters plus the marker's 28, more than a file name can hold. This time
         // the obstacle is a file and the newcomer a folder that has never been here.
         t.write("Docs/" + t.hash, "mine");
         t.upload.reset(new UploadJob([](Job::ptr) {}, [](Job::ptr) {}, t.local("Docs/" + t.hash), Folder::ptr(),
                                      4, kMtime));
         t.retryQueue->schedule(t.upload);
         t.ids = t.service.createFolder("Docs/" + t.hash).id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{t.hash}), t.entries("Docs"));
         EXPECT_EQ("mine", t.read("Docs/" + t.hash));
         EXPECT_EQ("", t.folderRow("Docs/" + t.hash));
         EXPECT_EQ(kResourceConflictError, t.resultFor(t.ids));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ((std::vector<Posted>{{kResourceConflictError, "/Docs/" + t.hash}}), t.takeNotes());
         EXPECT_FALSE(t.tree.find(fs::Path("Docs/" + t.hash))) << "no folder entry over the file";
         // The counterpart to the scenario where the file could go aside: there its upload was
         // cancelled because the path now belongs to a folder. Here the file keeps its path, so
         // the queued upload is still right.
         EXPECT_NE(Job::kStateCancelled, t.upload->getState()) << "the file's upload stays";
         EXPECT_EQ(1u, t.retryQueue->size());
         const auto ignored = t.events->takeIgnored();
         ASSERT_FALSE(ignored.empty());
         EXPECT_EQ(LocalEvent::Empty, ignored.back().first) << "no move of the user's is swallowed later";
     }},

    // Letter case, and Unicode form: the local folder's name is decomposed,
    // the server's composed.
    {"FolderCreatedUnderAnotherSpellingOfATrackedFolder",
     [](Scenario& t) {
         t.service.createFolder("One/Docs");
         t.service.createFolder("Two/Caf\xc3\xa9");
     },
     [](Scenario& t) {
         ASSERT_EQ(0, ::rename(t.local("Two/Caf\xc3\xa9").c_str(), t.local("Two/Cafe\xcc\x81").c_str()));
         ASSERT_TRUE(t.snapshot->moveDirectory(t.id("Two/Caf\xc3\xa9"), t.local("Two/Cafe\xcc\x81")));
         for (const Spelling& s : kSpellings) {
             t.seedFile(s.parent + "/" + s.server + "/a.txt", "alpha", s.parent + "/" + s.local + "/a.txt");
             // Collects the ids of both old folders, separated by spaces. Check searches this
             // string to show that each Archive is the folder from the start and not one made
             // anew.
             t.ids += t.id(s.parent + "/" + s.server) + " ";
         }
         t.poll();
         // The old folder is renamed and a new one takes its name in
         // another spelling; the new one's change arrives first.
         for (const Spelling& s : kSpellings) {
             SCOPED_TRACE(s.parent);
             t.service.rename(s.parent + "/" + s.server, "Archive");
             t.service.createFolder(s.parent + "/" + s.created);
             t.service.createFile(s.parent + "/" + s.created + "/b.txt", "beta", kMtimeMs);
             EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, t.fetchFolder(s.parent + "/" + s.created)));
             // The copy is named after the spelling on disk, not the server's, so in the second
             // round it carries the decomposed form.
             const std::string copy = s.parent + "/" + s.local + " tester's conflicting copy 1";
             EXPECT_EQ(t.id(s.parent + "/Archive"), t.folderRow(copy)) << "the old folder keeps its row";
             // The file's row must move with its folder. Otherwise the file under the copy would
             // look like an untracked one, and the rename to Archive could not carry its row
             // along.
             EXPECT_TRUE(t.fileRow(copy + "/a.txt"));
         }
         t.poll();
     },
     [](Scenario& t) {
         for (const Spelling& s : kSpellings) {
             SCOPED_TRACE(s.parent);
             EXPECT_EQ((std::vector<std::string>{"Archive", s.created}), t.entries(s.parent));
             EXPECT_EQ("alpha", t.read(s.parent + "/Archive/a.txt"));
             EXPECT_EQ("beta", t.read(s.parent + "/" + s.created + "/b.txt"));
             EXPECT_EQ(t.id(s.parent + "/Archive"), t.folderRow(s.parent + "/Archive"));
             EXPECT_NE(std::string::npos, t.ids.find(t.id(s.parent + "/Archive")));
             EXPECT_EQ(t.id(s.parent + "/" + s.created), t.folderRow(s.parent + "/" + s.created));
             ASSERT_TRUE(t.fileRow(s.parent + "/Archive/a.txt"));
             EXPECT_EQ(t.id(s.parent + "/Archive/a.txt"), t.fileRow(s.parent + "/Archive/a.txt")->uuid);
         }
         EXPECT_EQ(0u, t.detector->real->unacknowledgedCount());
     }},

    {"FolderCreatedWhereALinkStandsIsNotFollowed", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         ASSERT_EQ(0, ::mkdir((t.dir + "/elsewhere").c_str(), 0700));
         // A link to a folder passes for a folder when it is followed. The engine has to look at
         // the link itself, or it would use it as Docs/Link and the download of a.txt would end up
         // in the folder outside.
         ASSERT_EQ(0, ::symlink((t.dir + "/elsewhere").c_str(), t.local("Docs/Link").c_str()));
         t.ids = t.service.createFolder("Docs/Link").id;
         t.service.createFile("Docs/Link/a.txt", "alpha", kMtimeMs);
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.entries("../elsewhere").empty()) << "nothing is written through the link";
         EXPECT_TRUE(t.isFolder("Docs/Link"));
         EXPECT_EQ("alpha", t.read("Docs/Link/a.txt"));
         // readlink() does not end its result with a zero. The buffer is cleared and one byte is
         // held back from the call, so it can be read as a string.
         char target[4096] = {0};
         EXPECT_LT(0, ::readlink(t.local("Docs/Link tester's conflicting copy 1").c_str(), target, sizeof target - 1))
             << "the link is kept aside as it is";
         EXPECT_EQ(t.dir + "/elsewhere", std::string(target));
         EXPECT_EQ(t.ids, t.folderRow("Docs/Link"));
     }},

    {"FolderCreatedWhereAnUntrackedFolderStandsUsesIt", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         // Unlike a moved folder, a new one has nothing here to bring along. An untracked folder
         // of the same name can therefore become the server's folder as it is, with the user's
         // file staying inside.
         t.write("Docs/photos/mine.jpg", "mine");
         t.ids = t.service.createFolder("Docs/Photos").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"photos"}), t.entries("Docs")) << "one folder, not two spellings";
         EXPECT_EQ("mine", t.read("Docs/photos/mine.jpg"));
         EXPECT_EQ(t.ids, t.folderRow("Docs/photos"));
         // A lookup by path does not tell spellings apart by case, so it cannot show which one is
         // recorded. The lookup by id returns the stored path and proves that it is the one on
         // disk.
         EXPECT_EQ(t.local("Docs/photos"), t.snapshot->getDirectoryPathByUuid(t.ids));
         EXPECT_TRUE(t.events->takeIgnored().empty());
     }},

    {"FolderMovedUpOntoItsParentsName", [](Scenario& t) { t.service.createFolder("A/B/inner"); },
     [](Scenario& t) {
         // Kept now, as after the three changes below the path A/B leads nowhere and A is this
         // folder.
         t.ids = t.id("A/B");
         // B changes first, so the feed reports it before its old parent.
         t.service.rename("A/B", "B2");
         t.service.rename("A", "C");
         // The target name is held locally by the folder's own parent. Setting A aside takes B
         // with it, so the path B is to be moved from changes in the middle of the operation and
         // must be worked out again afterwards.
         t.service.move("C/B2", "", "A");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"A", "C"}), t.entries(""));
         EXPECT_TRUE(t.isFolder("A/inner"));
         EXPECT_TRUE(t.entries("C").empty());
         EXPECT_EQ(t.ids, t.folderRow("A"));
         EXPECT_EQ(t.id("A/inner"), t.folderRow("A/inner"));
         EXPECT_EQ(t.id("C"), t.folderRow("C"));
         const auto ignored = t.events->takeIgnored();
         ASSERT_EQ(1u, ignored.size()) << "the old parent went aside first";
         EXPECT_EQ(t.local("A"), ignored[0].second);
     }},

    {"MoveToABlacklistedNameStays", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
         t.ids = t.service.rename("Docs", "Docs.tmp").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Docs"}), t.entries(""));
         EXPECT_EQ(t.ids, t.folderRow("Docs"));
         // The server side is looked up under the refused name, the row under the old one: rows
         // keep to what is on disk.
         EXPECT_EQ(t.id("Docs.tmp/Sub"), t.folderRow("Docs/Sub"));
         EXPECT_EQ(kDownloadPathBlacklisted, t.resultFor(t.ids));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(kSyncStateError, t.state("Docs.tmp")) << "the tree shows it under the new name";
         EXPECT_TRUE(t.takeNotes().empty()) << "a blacklisted path is not reported";
     }},

    {"ReadOnlyFlagSwitchesTheWholeSubtree", [](Scenario& t) { t.service.createFolder("Share/Sub"); },
     [](Scenario& t) {
         t.seedFile("Share/Sub/f.txt", "f");
         t.poll();
         t.setReadOnly("Share", true);
         t.poll();
         // Checked here and not in check, because the flag is switched back right below. The new
         // state has to reach the folder, its subfolder and the file on the way in as well as on
         // the way out.
         EXPECT_TRUE(t.readOnly("Share"));
         EXPECT_TRUE(t.readOnly("Share/Sub"));
         EXPECT_TRUE(t.readOnly("Share/Sub/f.txt"));
         EXPECT_EQ(t.id("Share"), t.folderRow("Share"));
         t.setReadOnly("Share", false);
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.readOnly("Share"));
         EXPECT_FALSE(t.readOnly("Share/Sub"));
         EXPECT_FALSE(t.readOnly("Share/Sub/f.txt"));
         EXPECT_EQ("f", t.read("Share/Sub/f.txt"));
         EXPECT_TRUE(t.fileRow("Share/Sub/f.txt"));
     }},

    {"FolderRemovedKeepsEditedAndUntrackedFiles", [](Scenario& t) { t.service.createFolder("Gone/Deep"); },
     [](Scenario& t) {
         // The names with a k and a number occur in one scenario each. The trash is searched by
         // bare file name, so a hit can be told from files that other scenarios put there.
         t.seedFile("Gone/instep-k1.txt", "in step");
         t.seedFile("Gone/Deep/deep-k1.txt", "deep");
         t.seedFile("Gone/edited.txt", "server");
         t.poll();
         // Made 60 seconds newer and with other content, so that it no longer matches its row. The
         // edit must survive, but the server file it belonged to is gone, so it stays under a
         // conflicting-copy name without a row.
         t.write("Gone/edited.txt", "edited here", kMtime + 60);
         t.write("Gone/Deep/untracked.txt", "never uploaded");
         t.write("Gone/scratch-k1.tmp", "ignored by rule");
         // A link to a folder outside: neither it nor what it points to is touched.
         ASSERT_EQ(0, ::mkdir((t.dir + "/elsewhere").c_str(), 0700));
         // The .tmp ending matters: a file of that kind is removed without asking the snapshot, so
         // a removal that followed the link would take this one.
         std::ofstream(t.dir + "/elsewhere/keep.tmp") << "keep";
         ASSERT_EQ(0, ::symlink((t.dir + "/elsewhere").c_str(), t.local("Gone/link").c_str()));
         t.ids = t.id("Gone");
         t.service.remove("Gone");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.inTrash("instep-k1.txt"));
         EXPECT_TRUE(t.inTrash("deep-k1.txt"));
         EXPECT_TRUE(t.inTrash("scratch-k1.tmp")) << "ignored files go without a look at the snapshot";
         EXPECT_TRUE(boost::filesystem::exists(t.dir + "/elsewhere/keep.tmp"));
         EXPECT_EQ((std::vector<std::string>{"Deep", "edited tester's conflicting copy 1.txt", "link"}),
                   t.entries("Gone"));
         EXPECT_EQ("edited here", t.read("Gone/edited tester's conflicting copy 1.txt"));
         // Gone and Deep stay on disk because each still holds something of the user's. Their rows
         // go all the same, which makes them plain local folders.
         EXPECT_EQ((std::vector<std::string>{"untracked.txt"}), t.entries("Gone/Deep"));
         EXPECT_EQ("", t.folderRow("Gone"));
         EXPECT_EQ("", t.folderRow("Gone/Deep"));
         EXPECT_FALSE(t.fileRow("Gone/edited.txt"));
         EXPECT_FALSE(t.fileRow("Gone/instep-k1.txt"));
         EXPECT_FALSE(t.tree.find(fs::Path("Gone")));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
     }},

    // A folder moved in here (its move not yet sent) or made here is the
    // user's: it stays whole, its in-step file with it.
    {"FolderRemovedKeepsAFolderMovedInOrMadeHere",
     [](Scenario& t) {
         t.service.createFolder("Gone");
         t.service.createFolder("Work");
     },
     [](Scenario& t) {
         t.seedFile("Work/w-k6.txt", "work");
         t.poll();
         // The folder is moved on disk while its row still says Work. The removal meets a folder
         // that the snapshot does not know at this place, and that is what marks it as the user's.
         ASSERT_EQ(0, ::rename(t.local("Work").c_str(), t.local("Gone/Work").c_str()));
         ASSERT_EQ(0, ::mkdir(t.local("Gone/New").c_str(), 0700));
         t.service.remove("Gone");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"New", "Work"}), t.entries("Gone"));
         EXPECT_EQ("work", t.read("Gone/Work/w-k6.txt"));
         EXPECT_FALSE(t.inTrash("w-k6.txt"));
         EXPECT_NE("", t.folderRow("Work")) << "the move is the local synchronizer's to apply";
         EXPECT_EQ("", t.folderRow("Gone"));
     }},

    {"FolderRemovedInStepGoesAway", [](Scenario& t) { t.service.createFolder("Gone/Deep"); },
     [](Scenario& t) {
         t.seedFile("Gone/Deep/only-k2.txt", "x");
         t.poll();
         t.service.remove("Gone");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("Gone"));
         EXPECT_TRUE(t.inTrash("only-k2.txt"));
     }},

    {"FolderRemovedKeepsASameSecondEditOfTheSameSize", [](Scenario& t) { t.service.createFolder("Gone"); },
     [](Scenario& t) {
         t.seedFile("Gone/a.txt", "alpha");
         t.poll();
         // Both texts have 5 characters and the time is the same second, so size and modification
         // time agree with the row. Only a look at the content shows the edit; a comparison of
         // size and time alone would put it in the trash.
         t.write("Gone/a.txt", "ALPHA", kMtime);
         t.service.remove("Gone");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.inTrash("a.txt"));
         EXPECT_EQ((std::vector<std::string>{"a tester's conflicting copy 1.txt"}), t.entries("Gone"));
         EXPECT_EQ("ALPHA", t.read("Gone/a tester's conflicting copy 1.txt"));
     }},

    {"FileRemovedInStepGoesToTheDeleteCache", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         // Read while the item is still on the server, as after the removal it cannot be asked
         // for.
         t.hash = t.service.item("Docs/a.txt").hash;
         t.poll();
         t.service.remove("Docs/a.txt");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("Docs/a.txt"));
         EXPECT_FALSE(t.fileRow("Docs/a.txt"));
         // A file removed by itself goes to the delete cache, named by its hash, while files that
         // go with a removed folder are looked for in the trash.
         EXPECT_EQ((std::vector<std::string>{t.hash}), t.entries("../deletecache"))
             << "the content is kept under its hash";
         EXPECT_TRUE(t.isFolder("Docs"));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_TRUE(t.takeNotes().empty());
     }},

    {"FileRemovedAfterALocalEditStaysWithItsRow", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         t.poll();
         t.write("Docs/a.txt", "edited", kMtime + 5);
         t.service.remove("Docs/a.txt");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ("edited", t.read("Docs/a.txt"));
         // Unlike in a removed folder, the edited file keeps its name and its row. The event still
         // counts as dealt with and is acknowledged.
         ASSERT_TRUE(t.fileRow("Docs/a.txt"));
         EXPECT_EQ(t.ids, t.fileRow("Docs/a.txt")->uuid);
         EXPECT_TRUE(t.entries("../deletecache").empty());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"FileRemovedAfterASameSecondEditOfTheSameSizeStays", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         t.poll();
         // Again 5 characters and the same second. Moving the file to the delete cache unread
         // would store the edited text under the hash of the old one.
         t.write("Docs/a.txt", "ALPHA", kMtime);
         t.service.remove("Docs/a.txt");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ("ALPHA", t.read("Docs/a.txt"));
         ASSERT_TRUE(t.fileRow("Docs/a.txt"));
         EXPECT_TRUE(t.entries("../deletecache").empty()) << "nothing is filed under the old version's hash";
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // The edit's change may have been held back by the local synchronizer
    // for a newer server version that the removal then replaced: the kept
    // file is shown to the watcher again, so that it is sent as a new file.
    {"FileRemovedAfterALocalEditIsShownAsChanged", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         t.seedFile("Docs/b.txt", "beta");
         t.poll();
         t.write("Docs/a.txt", "edited", kMtime + 5);
         // The two files cover both kinds of edit: a.txt differs in size and time, b.txt in
         // content alone.
         t.write("Docs/b.txt", "BETA", kMtime);
         t.watchDisk();
         t.service.remove("Docs/a.txt");
         t.service.remove("Docs/b.txt");
         t.poll();
     },
     [](Scenario& t) {
         const std::vector<LocalEvent> seen = t.reported();
         // The expected times are one second later than the ones written above: a.txt goes from
         // kMtime + 5 to kMtime + 6, b.txt from kMtime to kMtime + 1. The step is for a watcher
         // that compares times; the report through inotify is checked separately.
         const std::pair<const char*, time_t> rows[] = {{"Docs/a.txt", kMtime + 6}, {"Docs/b.txt", kMtime + 1}};
         for (const auto& row : rows) {
             EXPECT_TRUE(t.reportedAsNew(seen, row.first)) << row.first;
             EXPECT_EQ(row.second, t.mtimeOf(row.first)) << row.first << " shown to a scanning watcher as changed";
         }
         EXPECT_EQ("edited", t.read("Docs/a.txt"));
         EXPECT_EQ("BETA", t.read("Docs/b.txt"));
         EXPECT_TRUE(t.entries("../deletecache").empty());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"FileRemovedWithoutAUsableHashIsRemoved", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         t.seedFile("Docs/b.txt", "beta");
         t.poll();
         for (const char* rel : {"Docs/a.txt", "Docs/b.txt"}) {
             boost::shared_ptr<Snapshot::FileInfo> row = t.fileRow(rel);
             ASSERT_TRUE(row);
             // The hash serves as a file name in the delete cache. Joined to that folder, the
             // second value would lead out of it and past the folder that holds the sync folder.
             // Neither file can be cached, yet both removals must be carried out.
             row->hash = std::string(rel) == "Docs/a.txt" ? "" : "../../escaped";
             t.snapshot->setFileInfo(t.local(rel), row.get(), true);
         }
         t.service.remove("Docs/a.txt");
         t.service.remove("Docs/b.txt");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{}), t.entries("Docs"));
         EXPECT_FALSE(t.fileRow("Docs/a.txt"));
         EXPECT_FALSE(t.fileRow("Docs/b.txt"));
         EXPECT_TRUE(t.entries("../deletecache").empty());
         EXPECT_FALSE(t.exists("../escaped"));
         EXPECT_FALSE(t.exists("../../escaped"));
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // Files removed on the server while the user has just renamed their
    // folder here, the rename not applied yet: the removals wait, and once
    // the folder's move is applied they reach the files in its new place:
    // the in-step one goes, the one edited here since stays.
    {"FileRemovedWhileItsFolderMoveWaitsGoesFromTheNewPlace", [](Scenario& t) { t.service.createFolder("D"); },
     [](Scenario& t) {
         t.ids = t.seedFile("D/a.txt", "alpha");
         t.seedFile("D/b.txt", "beta");
         t.seedFile("D/keep.txt", "kept");
         t.poll();
         // The rename happens on disk alone, so the rows still say D. To the removals the files
         // are missing from their recorded place, which is no proof that the user removed them.
         ASSERT_EQ(0, ::rename(t.local("D").c_str(), t.local("E").c_str()));
         t.service.remove("D/a.txt");
         t.service.remove("D/b.txt");
         t.poll();
         EXPECT_EQ(2u, t.sync->pendingEventCount());
         EXPECT_FALSE(t.ackedFor(t.ids));
         EXPECT_TRUE(t.fileRow("D/a.txt")) << "the row waits for the folder's move";
         EXPECT_EQ("alpha", t.read("E/a.txt"));
         // Edited after its removal was parked. Whether the file is still in step must therefore
         // be judged when the event is replayed, not when it first arrived.
         t.write("E/b.txt", "beta, edited here", kMtime + 5);
         // The local side applies the move: rows, then the server.
         ASSERT_TRUE(t.snapshot->moveDirectory(t.id("D"), t.local("E")));
         // The rename on the server puts a change of the folder in the feed. It is the event of
         // the parent that sets the waiting removals going; moving the rows alone would not reach
         // them.
         t.service.rename("D", "E");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("E/a.txt"));
         EXPECT_FALSE(t.fileRow("E/a.txt"));
         EXPECT_EQ("beta, edited here", t.read("E/b.txt"));
         EXPECT_EQ("kept", t.read("E/keep.txt"));
         EXPECT_FALSE(t.exists("D"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // The same with the folder removed here: its removal on the server
    // answers for the waiting file removal.
    {"FileRemovedWhileItsFolderRemovalWaitsEndsWithIt", [](Scenario& t) { t.service.createFolder("D"); },
     [](Scenario& t) {
         t.ids = t.seedFile("D/a.txt", "alpha");
         t.poll();
         // The folder goes from disk while its rows remain, the state between a local deletion and
         // its being applied. The file's removal has to wait, since a missing parent could also
         // mean a move.
         boost::filesystem::remove_all(t.local("D"));
         t.service.remove("D/a.txt");
         t.poll();
         EXPECT_EQ(1u, t.sync->pendingEventCount());
         t.snapshot->removeDirectoryTree(t.local("D"), true);
         // With the rows gone, no later change could give the waiting event a place to act on. The
         // folder's removal in the feed has to settle it, or it would stay pending and
         // unacknowledged.
         t.service.remove("D");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("D"));
         EXPECT_FALSE(t.fileRow("D/a.txt"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // The server moves an item into a folder that is removed right after;
    // the feed gives the folder's removal before the item's move.
    {"FileMovedIntoFolderRemovedElsewhereGoesWithIt",
     [](Scenario& t) {
         t.service.createFolder("D");
         t.service.createFile("a.txt", "alpha", kMtimeMs);
     },
     [](Scenario& t) {
         t.service.move("a.txt", "D");
         File::ptr moved(new File(Voveri::URI(t.service.item("D/a.txt").uri), t.pool));
         // The item is fetched while it still exists. Removing D takes it from the server as well,
         // and there would be no document left to read its new parent from.
         moved->refresh();
         Folder::ptr d = t.fetchFolder("D");
         t.service.remove("D");
         EXPECT_EQ(kNoError, t.deliver(Event::ItemDeleted, d));
         t.ids = moved->getId();
         // The parent has no row now, just as with a folder that has not arrived yet. Its removal
         // has already been applied, though, so waiting would be pointless and the item is treated
         // as removed with it.
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, moved));
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("a.txt")) << "the in-step copy is removed with the folder";
         EXPECT_FALSE(t.fileRow("a.txt"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"FolderMovedIntoFolderRemovedElsewhereGoesWithIt",
     [](Scenario& t) {
         t.service.createFolder("D");
         t.service.createFile("F/x.txt", "x", kMtimeMs);
     },
     [](Scenario& t) {
         t.service.move("F", "D");
         Folder::ptr moved = t.fetchFolder("D/F");
         // As with the file, both folders are fetched before the removal, and the removal is then
         // delivered first. Here a whole subtree with its rows has to go.
         Folder::ptr d = t.fetchFolder("D");
         t.service.remove("D");
         EXPECT_EQ(kNoError, t.deliver(Event::ItemDeleted, d));
         t.ids = moved->getId();
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, moved));
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("F"));
         EXPECT_EQ("", t.folderRow("F"));
         EXPECT_FALSE(t.fileRow("F/x.txt"));
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // This side deleted an empty folder (removed on the server, rows gone)
    // into which the server had just moved a file it has here: the file was
    // never part of that deletion and stays, as a new local file.
    {"FileMovedIntoFolderThisSideRemovedStaysAsNew",
     [](Scenario& t) {
         t.service.createFolder("D");
         t.service.createFile("a.txt", "alpha", kMtimeMs);
     },
     [](Scenario& t) {
         t.service.move("a.txt", "D");
         File::ptr moved(new File(Voveri::URI(t.service.item("D/a.txt").uri), t.pool));
         moved->refresh();
         Folder::ptr d = t.fetchFolder("D");
         ASSERT_EQ(0, ::rmdir(t.local("D").c_str()));
         // The rows go before the server's removal is delivered, as when the deletion was made on
         // this side. This is what sets the case apart from the two above, where D still had its
         // row when its removal arrived.
         t.snapshot->removeDirectoryTree(t.local("D"), true);
         t.service.remove("D");
         t.ids = moved->getId();
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, moved));
         EXPECT_EQ(1u, t.sync->pendingEventCount());
         // Settles the waiting move: D will not come back. The file drops its row but stays on
         // disk, because nobody here asked for its deletion.
         EXPECT_EQ(kNoError, t.deliver(Event::ItemDeleted, d));
     },
     [](Scenario& t) {
         EXPECT_EQ("alpha", t.read("a.txt"));
         EXPECT_FALSE(t.fileRow("a.txt")) << "a new local file, to be uploaded";
         // One second is added to the seeded time, the same step that edited files get when they
         // are kept after a removal.
         EXPECT_EQ(kMtime + 1, t.mtimeOf("a.txt")) << "shown to a scanning watcher as changed";
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    // The server moves a file into a folder that the user has just moved
    // here; the local side has not applied that yet. The file waits, and
    // follows the folder once the local move is applied.
    {"FileMovedIntoFolderMissingHereWaitsForItsLocalChange",
     [](Scenario& t) {
         t.service.createFolder("D");
         t.service.createFile("a.txt", "alpha", kMtimeMs);
     },
     [](Scenario& t) {
         t.service.move("a.txt", "D");
         File::ptr moved(new File(Voveri::URI(t.service.item("D/a.txt").uri), t.pool));
         moved->refresh();
         ASSERT_EQ(0, ::rename(t.local("D").c_str(), t.local("E").c_str()));
         t.ids = moved->getId();
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, moved));
         EXPECT_EQ("alpha", t.read("a.txt"));
         EXPECT_TRUE(t.fileRow("a.txt")) << "the row waits where the file is";
         // The engine must not make D anew to have somewhere to put the file. The user's folder
         // would then exist twice, once as E and once as D.
         EXPECT_FALSE(t.exists("D"));
         // The local side applies the move: rows, then the server.
         ASSERT_TRUE(t.snapshot->moveDirectory(t.id("D"), t.local("E")));
         t.service.rename("D", "E");
         // Delivering the folder under its new name replays the waiting move. The parent is found
         // through its id, whose row now says E, so the file lands there though D was the name
         // when the move was made.
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, t.fetchFolder("E")));
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("a.txt"));
         EXPECT_EQ("alpha", t.read("E/a.txt"));
         EXPECT_TRUE(t.fileRow("E/a.txt"));
         EXPECT_FALSE(t.exists("D"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"FolderMovedIntoFolderMissingHereWaitsForItsLocalChange",
     [](Scenario& t) {
         t.service.createFolder("D");
         t.service.createFile("F/x.txt", "x", kMtimeMs);
     },
     [](Scenario& t) {
         t.service.move("F", "D");
         Folder::ptr moved = t.fetchFolder("D/F");
         ASSERT_EQ(0, ::rename(t.local("D").c_str(), t.local("E").c_str()));
         t.ids = moved->getId();
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, moved));
         EXPECT_EQ(t.ids, t.folderRow("F")) << "the rows wait where the folder is";
         EXPECT_FALSE(t.exists("D"));
         ASSERT_TRUE(t.snapshot->moveDirectory(t.id("D"), t.local("E")));
         t.service.rename("D", "E");
         // The folder's own change releases the waiting move as in the file scenario, and the
         // subtree must arrive at E/F with the rows of its content rewritten.
         EXPECT_EQ(kNoError, t.deliver(Event::ItemChanged, t.fetchFolder("E")));
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("F"));
         EXPECT_EQ("x", t.read("E/F/x.txt"));
         EXPECT_EQ(t.ids, t.folderRow("E/F"));
         EXPECT_TRUE(t.fileRow("E/F/x.txt"));
         EXPECT_FALSE(t.exists("D"));
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"HostileNamesAreRefusedAndNothingIsWrittenOutside", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         const std::vector<std::string> before = t.outside();
         const std::string rootId = t.id("");
         // The name with a zero byte needs its length given, or the string would end after the x.
         // The 300 characters exceed the 255 bytes of a Linux file name. The others are refused
         // for their form: path parts, separators or no name at all.
         const std::string names[] = {"..", ".", "/", "a/../../x", std::string("x\0y", 3), std::string(300, 'n'),
                                      ""};
         int n = 0;
         for (const std::string& name : names) {
             SCOPED_TRACE(testing::Message() << "name #" << n);
             // Gives hostile-0 to hostile-6. Every name has an id of its own, so the
             // acknowledgement and the missing row are checked for that one item.
             const std::string id = "hostile-" + std::to_string(n++);
             EXPECT_EQ(kDownloadIllegalPath, t.deliver(Event::ItemChanged, t.makeItem(true, id, rootId, name)));
             EXPECT_TRUE(t.ackedFor(id));
             EXPECT_EQ("", t.snapshot->getDirectoryPathByUuid(id));
         }
         // A known folder renamed to a hostile name stays where it is.
         Folder::ptr docs = t.fetchFolder("Docs");
         // Changed in this copy alone; on the server the folder is still called Docs, so check can
         // go on looking it up by that name.
         docs->setName("../Docs");
         EXPECT_EQ(kDownloadIllegalPath, t.deliver(Event::ItemChanged, docs));
         EXPECT_TRUE(t.ackedFor(docs->getId()));
         // Compares what lies beside the sync folder with the list from the start, so an item that
         // slipped out through one of the names would show up as an extra entry.
         EXPECT_EQ(before, t.outside());
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Docs"}), t.entries(""));
         EXPECT_EQ(t.id("Docs"), t.folderRow("Docs"));
         EXPECT_EQ(kSyncStateError, t.state("Docs")) << "its server name is not applied";
         bool reported = false;
         for (const Posted& p : t.takeNotes())
             reported |= p.code == kDownloadIllegalPath;
         EXPECT_TRUE(reported) << "the refused names are reported";
     }},
};

class RemoteFolderChanges : public Scenario, public testing::WithParamInterface<Row> {};

// The frame all rows share: prepare the server, do the first run, clear what it left behind, then
// act and check. The rows rely on this order, since what `before` makes is already in step when
// act begins.
TEST_P(RemoteFolderChanges, Applies)
{
    const Row& row = GetParam();
    row.before(*this);
    startSync();
    ASSERT_TRUE(isFolder(""));
    ASSERT_EQ(id(""), folderRow("")) << "the first run records the sync folder";
    // Notes and ignore entries of the first run are thrown away, so that a row expecting none, or
    // exactly one, counts its own.
    takeNotes();
    events->takeIgnored();
    row.act(*this);
    // A fatal assertion inside a row's function ends that function only. Without this test check
    // would run on a half-prepared scenario and bury the real cause under further failures.
    if (HasFatalFailure())
        return;
    row.check(*this);
}

// Names each test after its row instead of by number, so a single scenario can be picked with a
// filter and stays the same when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Rows, RemoteFolderChanges, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
