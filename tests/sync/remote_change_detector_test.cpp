// The remote change detector against the test sync service over HTTPS: the
// first run's scan, feed positions kept only when every event was
// acknowledged, polling through the selector and the feeds, the poll's failure
// handling, vanished children, a root that answers 404, the life cycle and
// the poll thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <gtest/gtest.h>

#include "daemon/core/metadata_operation.h"
#include "daemon/core/notification.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/sync/remote_change_detector.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/config.h"
#include "voveri/log.h"

namespace {

using namespace Sync;

/// Drives single poll cycles without the thread.
class Detector : public RemoteChangeDetector {
public:
    Detector(const Snapshot::ptr& snapshot, const Connection::HttpConnectionPoolPtr& pool)
        : RemoteChangeDetector(snapshot, pool)
    {
    }
    using RemoteChangeDetector::runCycle;
    using RemoteChangeDetector::syncFolders;
    using RemoteChangeDetector::unacknowledgedCount;
};

/// Keeps the detector's log lines.
class LineSink : public Voveri::LogSink {
public:
    // The sink gets lines of other categories too, so the filter keeps `lines` down to what the
    // detector itself wrote. The lock is needed because the poll thread can log while a test reads
    // or clears the list.
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long,
             void*, Voveri::Log::Level, const std::string& message, const char*, int) override
    {
        if (category != "tarvik:remote_change_detector")
            return;
        boost::mutex::scoped_lock lock(mutex);
        lines.push_back(message);
    }
    // Returns whether some kept line begins with the given text, so `has("Saving folder ")`
    // matches whatever follows the blank. A kept line shorter than the text compares unequal
    // instead of throwing, because position 0 is valid even in an empty string.
    bool has(const std::string& line)
    {
        boost::mutex::scoped_lock lock(mutex);
        // Lines that end in diagnostic information match by their start.
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.compare(0, line.size(), line) == 0; }) != lines.end();
    }
    boost::mutex mutex;
    std::vector<std::string> lines;
};

// The comparable part of a `RemoteEvent`. The event id is left out, so expected values need not
// know how many events came before. An empty `folderUuid` stands for an event from a scan, a
// filled one names the sync folder whose feed delivered it.
struct Seen {
    int type;
    std::string id;
    std::string folderUuid;
    bool operator==(const Seen& o) const { return type == o.type && id == o.id && folderUuid == o.folderUuid; }
};

// Lets gtest print readable values when a comparison fails. It must stay in the namespace of
// `Seen`, or argument-dependent lookup would not find it.
std::ostream& operator<<(std::ostream& out, const Seen& s)
{
    return out << "{" << s.type << " " << s.id << " @" << s.folderUuid << "}";
}

// Holds what outlives a single detector: service, pool, snapshot and recorded events. Because the
// snapshot stays while `makeDetector` replaces the detector, a second `startDetector` in a test
// acts like a restart of the daemon with its saved feed positions.
class RemoteChangeDetectorTest : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        // The base class comes first, since the token and the CA certificate read below come from
        // its running service.
        LmrTest::TestServiceFixture::SetUp();
        // `mkdtemp` replaces the X characters in place and returns the same buffer, so the pattern
        // must be a writable array, not a string literal.
        char pattern[] = "/tmp/lmr-rcd-XXXXXX";
        dir = mkdtemp(pattern);
        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        snapshot.reset(new SQLiteSnapshot(dir + "/snapshot.db", ""));
        snapshot->setRootPath(dir + "/root");
        operation = MetadataOperation::create();
        sink.reset(new LineSink);
        // The level is lowered for this category so that its debug lines reach the sink as well.
        Voveri::Log::setLevel("tarvik:remote_change_detector", Voveri::Log::DEBUG);
        Voveri::Log::addSink(sink);
        // The callback captures `this` and may run on the poll thread. It therefore takes the
        // mutex, and `TearDown` has to remove it before the fixture goes away.
        listener = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) {
                boost::mutex::scoped_lock lock(mutex);
                notes.push_back(n);
            },
            NotificationType::ALL);
    }

    void TearDown() override
    {
        // Runs after a failed assertion too, so a poll thread may still be going. The detector is
        // stopped first because its thread uses the listener, the sink, the snapshot and the pool
        // that are released below. The pointer is null if the test never made a detector.
        if (detector)
            detector->stop();
        detector.reset();
        NotificationCenter::getInstance()->removeListener(listener);
        Voveri::Log::removeSink(sink);
        snapshot.reset();
        pool->stop();
        pool.reset();
        // Comes after the fixture has let go of the snapshot, whose database file lies in this
        // directory.
        boost::filesystem::remove_all(dir);
        LmrTest::TestServiceFixture::TearDown();
    }

    boost::shared_ptr<TarvikResource> serviceRoot()
    {
        return boost::shared_ptr<TarvikResource>(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
    }

    /// A new detector on the same snapshot whose slot records every event and
    /// acknowledges it unless its item id is in `withhold`.
    void makeDetector()
    {
        // The old detector is stopped before it is replaced, so its thread cannot add events to
        // the lists that the new one fills.
        if (detector)
            detector->stop();
        detector.reset(new Detector(snapshot, pool));
        // The slot is stored in the detector, so it captures a plain pointer. A shared pointer
        // would make the detector own itself, and it would never be destroyed.
        Detector* d = detector.get();
        detector->connect([this, d](RemoteEvent e) {
            {
                // Recording comes before the hook, so an event whose hook throws is still listed.
                // The inner block releases the mutex before the hook runs: a hook may lock it
                // itself, and `boost::mutex` is not recursive, so it would deadlock.
                boost::mutex::scoped_lock lock(mutex);
                events.push_back(Seen{e.type, e.item ? e.item->getId() : std::string(), e.folderUuid});
                // `takeEvents` does not empty this list, so it holds the ids of the whole test,
                // across detectors.
                idsSeen.push_back(e.id);
            }
            if (onEvent)
                onEvent(e);
            // Not reached when the hook throws, which leaves the event unacknowledged just as if
            // its id were in `withhold`.
            if (!withhold.count(e.item->getId()))
                d->acknowledge(e);
            cond.notify_all();
        });
    }

    // Makes a new detector on each call and returns what `start` returned. Tests read the events
    // straight afterwards without waiting, so they rely on `start` doing its first scan or feed
    // polls before it returns.
    bool startDetector()
    {
        makeDetector();
        return detector->start(serviceRoot(), operation);
    }

    // Reads the saved rows from the snapshot, not the detector's own table, and maps folder uuid
    // to feed position. An empty token means that the folder has no position to go on from and
    // still has to be walked.
    std::map<std::string, std::string> tokens()
    {
        std::vector<Snapshot::SyncFolder> rows;
        EXPECT_TRUE(snapshot->getSyncFolders(rows));
        std::map<std::string, std::string> out;
        for (const Snapshot::SyncFolder& r : rows)
            out[r.uuid] = r.token;
        return out;
    }

    // Swapping empties the shared list under the lock, so each call returns just the events since
    // the previous call. Tests also call it only to drop events they do not care about.
    std::vector<Seen> takeEvents()
    {
        boost::mutex::scoped_lock lock(mutex);
        std::vector<Seen> out;
        out.swap(events);
        return out;
    }

    std::vector<Notification> takeNotes()
    {
        boost::mutex::scoped_lock lock(mutex);
        std::vector<Notification> out;
        out.swap(notes);
        return out;
    }

    // Counts the recorded requests since the last `clearRequests` whose method is equal and whose
    // path ends in the suffix, so "/sfs" counts "/data/api/sfs". The length is compared first
    // because the unsigned subtraction would wrap for a path shorter than the suffix.
    size_t countRequests(const std::string& method, const std::string& suffix)
    {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service.requests()) {
            const std::string p = r.path();
            n += r.method == method && p.size() >= suffix.size() &&
                 p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return n;
    }

    std::string dir;
    Connection::HttpConnectionPoolPtr pool;
    Snapshot::ptr snapshot;
    MetadataOperation::ptr operation;
    boost::shared_ptr<LineSink> sink;
    int listener = 0;
    boost::shared_ptr<Detector> detector;
    // Guards `events`, `idsSeen` and `notes`, and is the mutex to hold when waiting on `cond`.
    // `withhold` and `onEvent` are not covered: change them only while no poll thread runs.
    boost::mutex mutex;
    boost::condition_variable cond;
    std::vector<Seen> events;
    std::vector<uint32_t> idsSeen;
    std::vector<Notification> notes;
    std::set<std::string> withhold;
    // Optional hook that the slot calls between recording an event and acknowledging it. An empty
    // function is skipped. It runs on whichever thread emits the event.
    boost::function<void(const RemoteEvent&)> onEvent;
};

const int kChanged = Event::ItemChanged;
const int kDeleted = Event::ItemDeleted;

// Needs no service, so it does not use the fixture. The constructor takes type, item, id and
// folder, while the text puts the id first: type ItemChanged, item X, id 7 and folder F print as
// "(7, {F}, (ItemChanged, X))".
TEST(RemoteEventText, PrintsIdFolderAndEvent)
{
    boost::shared_ptr<Folder> item(new Folder(Voveri::URI(), Connection::HttpConnectionPoolPtr()));
    item->setId("X");
    std::ostringstream out;
    out << RemoteEvent(kChanged, item, 7, "F");
    EXPECT_EQ("(7, {F}, (ItemChanged, X))", out.str());
}

TEST_F(RemoteChangeDetectorTest, FirstRunWalksTheTreeAndFollowsEverySyncFolder)
{
    const std::string a = service.createFile("Docs/a.txt", "alpha").id;
    const std::string docs = service.item("Docs").id;
    const std::string shared = service.createFolder("Shared").id;
    // The flag "s" turns a plain folder into a sync folder, which gets a feed and a saved position
    // of its own. Docs has no flag and is covered by the root's feed.
    service.setFlags("Shared", "s");
    const std::string c = service.createFile("Shared/c.txt", "gamma").id;
    const std::string root = service.item("").id;

    ASSERT_TRUE(startDetector());
    const std::vector<Seen> seen = takeEvents();
    // The folder itself, then its children in listing order with each
    // subtree before the next sibling; all from the scan (no folder uuid).
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((Seen{kChanged, root, ""}), seen.front());
    std::set<std::string> ids;
    for (const Seen& s : seen) {
        EXPECT_EQ(kChanged, s.type);
        EXPECT_EQ("", s.folderUuid);
        ids.insert(s.id);
    }
    EXPECT_EQ((std::set<std::string>{root, docs, a, shared, c}), ids);
    // The set drops duplicates and the vector does not, so equal sizes prove that none of the five
    // items was reported twice.
    EXPECT_EQ(ids.size(), seen.size()) << "every item once";
    for (size_t i = 0; i < idsSeen.size(); ++i)
        EXPECT_EQ(i, idsSeen[i]) << "ids count up from 0";

    // Both sync folders are followed and their feed positions are saved.
    const std::map<std::string, std::string> saved = tokens();
    // One row for the root and one for Shared. Docs must not have one.
    ASSERT_EQ(2u, saved.size());
    EXPECT_FALSE(saved.at(root).empty());
    EXPECT_FALSE(saved.at(shared).empty());
    for (const auto& entry : detector->syncFolders())
        EXPECT_FALSE(entry.second.needsScan) << entry.first;
    // The scan raises the operation count while it runs, so zero shows that it was lowered again.
    EXPECT_EQ(0, operation->count());
    EXPECT_EQ(RemoteChangeDetector::Started, detector->getState());
    EXPECT_FALSE(detector->start(serviceRoot(), operation)) << "a second start without stop";
}

TEST_F(RemoteChangeDetectorTest, RestartReadsFeedsFromPositionsWhoseEventsWereAllAcknowledged)
{
    service.createFile("Docs/a.txt", "alpha");
    const std::string shared = service.createFolder("Shared").id;
    service.setFlags("Shared", "s");
    const std::string root = service.item("").id;
    ASSERT_TRUE(startDetector());
    // Stopped before the next files are made, so the second run can learn of them only from the
    // saved feed positions.
    detector->stop();
    takeEvents();

    const std::string b = service.createFile("Docs/b.txt", "beta").id;
    const std::string c = service.createFile("Shared/c.txt", "gamma").id;
    // Drops the requests of the first run, whose walk did list folders, so that the count of "/ls"
    // below covers the second start alone.
    service.clearRequests();

    // The initial polls read one page of each followed feed; no walk.
    withhold = {c};
    ASSERT_TRUE(startDetector());
    std::vector<Seen> seen = takeEvents();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Seen{kChanged, b, root}));
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Seen{kChanged, c, shared}));
    EXPECT_EQ(0u, countRequests("GET", "/ls")) << "followed folders are not walked";
    // The events for b and c both arrived, but the slot acknowledged only b.
    EXPECT_EQ(1u, detector->unacknowledgedCount());

    // The event for c was not acknowledged: no position moves in the
    // snapshot, in start nor in a later cycle, so the next run reads them again.
    const std::map<std::string, std::string> before = tokens();
    detector->runCycle();
    EXPECT_EQ(before, tokens());
    takeEvents();
    // Cleared before the new start, so that c is acknowledged when its event is read for the
    // second time.
    withhold.clear();
    // Replaces the detector, and with it the list of unacknowledged events in memory. What brings
    // c back is the position in the snapshot, which was not moved past it.
    ASSERT_TRUE(startDetector());
    seen = takeEvents();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Seen{kChanged, c, shared}));
    EXPECT_NE(before, tokens()) << "all acknowledged: the positions move on";
}

TEST_F(RemoteChangeDetectorTest, CyclePollsTheChangedFeedsAndReportsConnectivityOnce)
{
    const std::string root = service.item("").id;
    ASSERT_TRUE(startDetector());
    takeEvents();
    takeNotes();
    service.clearRequests();

    detector->runCycle();  // makes the rows what this cycle saw
    {
        // `lines` belongs to the sink, so the sink's mutex is taken here and not the fixture's.
        boost::mutex::scoped_lock lock(sink->mutex);
        sink->lines.clear();
    }
    detector->runCycle();  // nothing changed
    EXPECT_TRUE(takeEvents().empty());
    // One selector request for each of the two cycles since `clearRequests`.
    EXPECT_EQ(2u, countRequests("POST", "/sfs"));
    EXPECT_FALSE(sink->has("Saving folder ")) << "an idle cycle writes nothing to the snapshot";
    std::vector<Notification> n = takeNotes();
    // Two cycles ran and both reached the server, yet there is a single notification, because only
    // a change of connectivity is posted. Code 1 means connected, code 0 connection lost.
    ASSERT_EQ(1u, n.size()) << "the first report is posted";
    EXPECT_EQ(NotificationType::NETWORK_CONNECTION, n[0].type);
    EXPECT_EQ(1, n[0].code);

    const std::string f = service.createFile("new.txt", "x").id;
    const std::string sub = service.createFolder("Sub").id;
    service.setFlags("Sub", "s");
    service.createFile("Sub/inner.txt", "y");
    detector->runCycle();
    const std::vector<Seen> seen = takeEvents();
    // This event carries the root's uuid because it came from the root's feed. The one for Sub
    // below has an empty uuid because it came from the scan.
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Seen{kChanged, f, root}));
    // A folder that became a sync folder is walked by the same cycle's scan
    // and followed afterwards.
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Seen{kChanged, sub, ""}));
    // Asserted before `at` is used, which would throw for a missing folder.
    ASSERT_EQ(1u, detector->syncFolders().count(sub));
    EXPECT_FALSE(detector->syncFolders().at(sub).needsScan);
    EXPECT_FALSE(tokens().at(sub).empty());
    EXPECT_TRUE(takeNotes().empty()) << "connectivity unchanged: nothing posted";

    // A deleted sync folder leaves the table and the snapshot.
    service.remove("Sub");
    detector->runCycle();
    EXPECT_EQ(0u, detector->syncFolders().count(sub));
    EXPECT_EQ(0u, tokens().count(sub));
}

// One row of the failure table: the fault put on the selector request and what each cycle under
// that fault must produce.
struct PollFault {
    const char* name;
    LmrTest::Fault fault;
    // With 0 the test expects no notification at all while the fault lasts, since connectivity was
    // already reported as up beforehand.
    int64_t type;      // notification posted, 0 for none besides connectivity
    int code;
    const char* message;
    bool rewalk;       // sync folders cleared and the tree walked again
};

TEST_F(RemoteChangeDetectorTest, PollFailuresOfTheSelectorRequest)
{
    // Builds a fault on the selector request, either an error status or a dropped connection. With
    // `times` at -1 it stays in force over both cycles until `clearFaults`.
    auto fault = [](int status, const std::string& cause, bool drop) {
        LmrTest::Fault f;
        f.method = "POST";
        f.path = "/data/api/sfs";
        f.status = status;
        f.cause = cause;
        if (drop)
            f.dropAfter = 0;
        f.times = -1;
        return f;
    };
    // Only the two rows with status 500 expect a new walk. After a refused credential or a lost
    // connection the known folders and their positions are kept.
    const PollFault cases[] = {
        {"401", fault(401, "", false), NotificationType::ACCOUNT_ERROR_PERM, 1,
         "Invalid credential in remote change detector", false},
        {"403", fault(403, "", false), NotificationType::ACCOUNT_ERROR_PERM, 1,
         "Access denied in remote change detector", false},
        {"500", fault(500, "", false), 0, 0, "", true},
        {"stack overflow", fault(500, "java.lang.StackOverflowError", false), 0, 0, "", true},
        {"dropped", fault(0, "", true), NotificationType::NETWORK_CONNECTION, 0, "", false},
    };
    const std::string root = service.item("").id;
    for (const PollFault& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new detector, so the connectivity state left by the previous case has
        // no influence.
        ASSERT_TRUE(startDetector());
        detector->runCycle();  // connectivity up
        takeEvents();
        takeNotes();
        service.addFault(c.fault);
        for (int cycle = 0; cycle < 2; ++cycle) {
            detector->runCycle();
            const std::vector<Notification> n = takeNotes();
            const std::vector<Seen> seen = takeEvents();
            // The same failure is reported again in every cycle, except
            // connectivity, which is posted only when it changes.
            const size_t expected = c.type == 0 ? 0 : (c.type == NotificationType::NETWORK_CONNECTION && cycle ? 0 : 1);
            // The dropped connection expects 1 notification in the first cycle and 0 in the
            // second, 401 and 403 expect 1 in both, and the two rows with status 500 expect 0 in
            // both.
            ASSERT_EQ(expected, n.size());
            if (expected) {
                EXPECT_EQ(c.type, n[0].type);
                EXPECT_EQ(c.code, n[0].code);
                EXPECT_EQ(c.message, n[0].message);
            }
            // A walk begins with the root and an empty folder uuid, so that first event tells
            // whether the tree was walked. The emptiness check must come first, as `front` on an
            // empty vector is undefined.
            EXPECT_EQ(c.rewalk, !seen.empty() && seen.front() == (Seen{kChanged, root, ""}));
        }
        service.clearFaults();
        // The first cycle without the fault. Only the dropped connection had changed the
        // connectivity state, so only that case posts a notification on recovery.
        detector->runCycle();
        const std::vector<Notification> n = takeNotes();
        if (c.type == NotificationType::NETWORK_CONNECTION) {
            ASSERT_EQ(1u, n.size()) << "connectivity regained";
            EXPECT_EQ(1, n[0].code);
        } else {
            EXPECT_TRUE(n.empty());
        }
        detector->stop();
    }
}

TEST_F(RemoteChangeDetectorTest, ScanReportsChildrenTheServerNoLongerLists)
{
    const LmrTest::ItemInfo root = service.item("");
    const std::string kept = service.createFile("kept.txt", "k").id;
    // Ids the server does not know. They differ in the last digit, a before b, which fixes the
    // order of the two deletions expected below.
    const std::string goneFolder = "00000000-0000-4000-8000-00000000000a";
    const std::string goneFile = "00000000-0000-4000-8000-00000000000b";
    snapshot->setDirectoryInfo(dir + "/root", root.id, root.uri, "");
    snapshot->setDirectoryInfo(dir + "/root/Old", goneFolder, "", "");
    Snapshot::FileInfo info;
    info.uuid = goneFile;
    info.size = 1;
    snapshot->setFileInfo(dir + "/root/old.txt", &info, true);
    info.uuid = kept;
    snapshot->setFileInfo(dir + "/root/kept.txt", &info, true);
    // A saved row for the folder that is gone, to show that the scan removes the row together with
    // reporting the deletion.
    snapshot->saveSyncFolder(Snapshot::SyncFolder(goneFolder, root.uri + "/nowhere", "x"));

    ASSERT_TRUE(startDetector());
    const std::vector<Seen> seen = takeEvents();
    // The root, the kept file and the two vanished children. The snapshot has no row for the root,
    // so the first run walks the tree.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ((Seen{kChanged, root.id, ""}), seen[0]);
    EXPECT_EQ((Seen{kChanged, kept, ""}), seen[1]);
    // Vanished children last, in id order, as placeholders with only the id.
    EXPECT_EQ((Seen{kDeleted, goneFolder, ""}), seen[2]);
    EXPECT_EQ((Seen{kDeleted, goneFile, ""}), seen[3]);
    EXPECT_EQ(0u, tokens().count(goneFolder)) << "a vanished folder's row goes";
}

TEST_F(RemoteChangeDetectorTest, ScanTakesAChildListedInAnotherFolderOfTheWalkAsMovedNotVanished)
{
    // The snapshot knows the tree before server moves the walk meets: a
    // folder moved into a sibling, a file moved each way between two folders
    // (so one of the two is listed only after its old folder's listing was
    // read), and one file that is gone.
    const LmrTest::ItemInfo root = service.item("");
    const std::string left = service.createFolder("Left").id;
    const std::string right = service.createFolder("Right").id;
    // On the server Docs now lies in Right, while the snapshot below still has it directly under
    // the root.
    const std::string docs = service.createFolder("Right/Docs").id;
    // This file and the next have swapped folders compared with the snapshot. Whichever folder is
    // listed first, one file is missing there before its new place has been read, so deletions can
    // be decided only once the walk is complete.
    const std::string toRight = service.createFile("Right/to-right.txt", "r").id;
    const std::string toLeft = service.createFile("Left/to-left.txt", "l").id;
    const std::string gone = "00000000-0000-4000-8000-00000000000b";
    snapshot->setDirectoryInfo(dir + "/root", root.id, root.uri, "");
    snapshot->setDirectoryInfo(dir + "/root/Left", left, "", "");
    snapshot->setDirectoryInfo(dir + "/root/Right", right, "", "");
    snapshot->setDirectoryInfo(dir + "/root/Docs", docs, "", "");
    Snapshot::FileInfo info;
    info.size = 1;
    info.uuid = toRight;
    snapshot->setFileInfo(dir + "/root/Left/to-right.txt", &info, true);
    info.uuid = toLeft;
    snapshot->setFileInfo(dir + "/root/Right/to-left.txt", &info, true);
    info.uuid = gone;
    snapshot->setFileInfo(dir + "/root/Left/gone.txt", &info, true);

    ASSERT_TRUE(startDetector());
    std::set<std::string> changed;
    // A vector, not a set, so that a deletion reported twice would fail the comparison.
    std::vector<std::string> deleted;
    for (const Seen& s : takeEvents()) {
        if (s.type == kDeleted)
            deleted.push_back(s.id);
        else
            changed.insert(s.id);
    }
    EXPECT_EQ((std::set<std::string>{root.id, left, right, docs, toRight, toLeft}), changed);
    EXPECT_EQ((std::vector<std::string>{gone}), deleted) << "a moved item is not reported removed";
}

TEST_F(RemoteChangeDetectorTest, WalkFailingPartWayReportsNoVanishedChildAndIsWalkedAgain)
{
    const LmrTest::ItemInfo root = service.item("");
    const std::string left = service.createFolder("Left").id;
    const std::string right = service.createFolder("Right").id;
    const std::string moved = service.createFile("Right/moved.txt", "m").id;
    snapshot->setDirectoryInfo(dir + "/root", root.id, root.uri, "");
    snapshot->setDirectoryInfo(dir + "/root/Left", left, "", "");
    snapshot->setDirectoryInfo(dir + "/root/Right", right, "", "");
    Snapshot::FileInfo info;
    info.size = 1;
    info.uuid = moved;
    snapshot->setFileInfo(dir + "/root/Left/moved.txt", &info, true);
    // The listing of the folder the file moved to fails: the walk cannot
    // tell a move from a removal.
    service.addFault([&] {
        LmrTest::Fault f;
        f.method = "GET";
        // Only the listing of Right fails. Left is still listed, and there the moved file looks as
        // if it had vanished.
        f.path = "/data/api/folders/" + right + "/ls";
        f.status = 503;
        // The fault is used up by the first walk, so the next cycle can read the whole tree.
        f.times = 1;
        return f;
    }());

    // A walk that fails part way does not make `start` fail. The folder stays marked, and a later
    // cycle tries again.
    ASSERT_TRUE(startDetector());
    for (const Seen& s : takeEvents())
        EXPECT_NE(kDeleted, s.type) << s;
    EXPECT_TRUE(detector->syncFolders().at(root.id).needsScan);

    detector->runCycle();
    bool movedSeen = false;
    for (const Seen& s : takeEvents()) {
        EXPECT_NE(kDeleted, s.type) << s;
        movedSeen = movedSeen || (s.type == kChanged && s.id == moved);
    }
    EXPECT_TRUE(movedSeen);
    EXPECT_FALSE(detector->syncFolders().at(root.id).needsScan);
}

TEST_F(RemoteChangeDetectorTest, RootAnswering404IsFetchedAgainNextCycle)
{
    const std::string root = service.item("").id;
    ASSERT_TRUE(startDetector());
    takeEvents();
    // Make the root marked again and let its document answer 404.
    service.addFault([] {
        // The selector's 500 makes the detector give up its positions and walk again, which is
        // what leads it to fetch the root's document within the same cycle.
        LmrTest::Fault f;
        f.method = "POST";
        f.path = "/data/api/sfs";
        f.status = 500;
        f.times = 1;
        return f;
    }());
    service.addFault([&] {
        LmrTest::Fault f;
        f.method = "GET";
        // The path ends at the root's id, so it names the folder document and not its "/ls"
        // listing.
        f.path = "/data/api/folders/" + root;
        f.status = 404;
        f.times = 1;
        return f;
    }());
    detector->runCycle();
    EXPECT_TRUE(sink->has("Got 404 for Root Folder, Need to refresh tarvik resources."));
    // Both the saved rows and the table in memory must be empty. With no folder left to poll, the
    // next cycle has to go back to the service root.
    EXPECT_TRUE(tokens().empty());
    EXPECT_TRUE(detector->syncFolders().empty());
    takeEvents();

    detector->runCycle();
    EXPECT_TRUE(sink->has("No folders to poll!"));
    const std::vector<Seen> seen = takeEvents();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((Seen{kChanged, root, ""}), seen.front());
    EXPECT_FALSE(tokens().at(root).empty());
}

TEST_F(RemoteChangeDetectorTest, LongFeedIsReadOnePagePerCycle)
{
    const std::string root = service.item("").id;
    ASSERT_TRUE(startDetector());
    takeEvents();
    // Set after the first run, so that the small pages apply to the feed reads below.
    service.setPageSize(2);
    std::set<std::string> created;
    // Five changes in pages of two take three cycles, with 2, 2 and 1 events. The fourth cycle
    // shows that nothing is delivered again.
    for (int i = 0; i < 5; ++i)
        created.insert(service.createFile("f" + std::to_string(i) + ".txt", "x").id);
    std::vector<size_t> perCycle;
    std::set<std::string> seen;
    for (int cycle = 0; cycle < 4; ++cycle) {
        service.clearRequests();
        detector->runCycle();
        const std::vector<Seen> got = takeEvents();
        perCycle.push_back(got.size());
        for (const Seen& s : got) {
            // The root's uuid on every event shows that the items came from the feed and not from
            // a fallback walk.
            EXPECT_EQ(root, s.folderUuid);
            seen.insert(s.id);
        }
        EXPECT_EQ(1u, countRequests("POST", "/sfs")) << "one selector request per cycle";
    }
    EXPECT_EQ((std::vector<size_t>{2, 2, 1, 0}), perCycle);
    EXPECT_EQ(created, seen);
}

TEST_F(RemoteChangeDetectorTest, ServerInstalledAnewIsFoundFromTheServiceRoot)
{
    const std::string oldRoot = service.item("").id;
    ASSERT_TRUE(startDetector());
    takeEvents();
    // The detector is not restarted and gets no new service root. It has to recover with the
    // resource that was passed to `start`.
    service.reset();
    const std::string root = service.item("").id;
    const std::string f = service.createFile("fresh.txt", "new").id;
    // Without a different root id the rest of the test would prove nothing.
    ASSERT_NE(oldRoot, root);

    // The old root's feed and document are gone: everything is given up ...
    detector->runCycle();
    EXPECT_TRUE(detector->syncFolders().empty());
    takeEvents();
    // ... and the next cycle starts again from the service root.
    detector->runCycle();
    const std::vector<Seen> seen = takeEvents();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ((Seen{kChanged, root, ""}), seen[0]);
    EXPECT_EQ((Seen{kChanged, f, ""}), seen[1]);
    const std::map<std::string, std::string> saved = tokens();
    EXPECT_EQ(1u, saved.count(root));
    EXPECT_EQ(0u, saved.count(oldRoot));
}

TEST_F(RemoteChangeDetectorTest, FailedFeedPageAndThrowingSlotAffectOnlyTheirOwnEvent)
{
    const std::string root = service.item("").id;
    ASSERT_TRUE(startDetector());
    takeEvents();
    takeNotes();
    const std::string a = service.createFile("a.txt", "a").id;
    LmrTest::Fault f;
    f.method = "GET";
    // The wildcard hits whichever feed page is requested next, so the test need not know the
    // feed's position.
    f.path = "/data/api/sync/*";
    f.status = 404;
    f.times = 1;
    service.addFault(f);
    // The page fails: the folder falls back to a walk in the same cycle, and
    // the selector's answer still counts as connectivity.
    detector->runCycle();
    std::vector<Seen> seen = takeEvents();
    // A walk reports the root and then the new file, both with an empty uuid. From the feed, the
    // event would have carried the root's uuid.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ((Seen{kChanged, root, ""}), seen[0]);
    EXPECT_EQ((Seen{kChanged, a, ""}), seen[1]);
    EXPECT_FALSE(detector->syncFolders().at(root).needsScan);
    const std::vector<Notification> n = takeNotes();
    ASSERT_EQ(1u, n.size());
    EXPECT_EQ(NotificationType::NETWORK_CONNECTION, n[0].type);
    EXPECT_EQ(1, n[0].code);

    // A slot that reports the volume gone: logged, and the next event is
    // still emitted; the unacknowledged one keeps the positions where they were.
    const std::string b = service.createFile("b.txt", "b").id;
    const std::string c = service.createFile("c.txt", "c").id;
    const std::map<std::string, std::string> before = tokens();
    // Throws for b only, after the slot has recorded the event and before it acknowledges it. That
    // is why b is in the list below and still counts as unacknowledged.
    onEvent = [&](const RemoteEvent& e) {
        if (e.item->getId() == b)
            throw RootVolumeIsGoneException();
    };
    detector->runCycle();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    onEvent.clear();
    seen = takeEvents();
    EXPECT_EQ((std::vector<Seen>{{kChanged, b, root}, {kChanged, c, root}}), seen);
    EXPECT_TRUE(sink->has("Caught RootVolumeIsgone exception from event callback!"));
    EXPECT_EQ(1u, detector->unacknowledgedCount());
    EXPECT_EQ(before, tokens());
}

TEST_F(RemoteChangeDetectorTest, LifeCycleWithoutThread)
{
    makeDetector();
    // Without a preceding `start` this call must leave the state at Stopped.
    detector->run();
    EXPECT_EQ(RemoteChangeDetector::Stopped, detector->getState()) << "run before start";
    detector->stop();
    EXPECT_FALSE(sink->has("Waiting for RCD thread to stop.")) << "stop of a detector never started";

    ASSERT_TRUE(detector->start(serviceRoot(), operation));
    detector->stop();  // before run: no thread to join
    // This line shows that `stop` got as far as the join although `run` was never called. It must
    // still end in Stopped, so that the same object can be started again.
    EXPECT_TRUE(sink->has("Could not join RCD thread or join timed out"));
    EXPECT_EQ(RemoteChangeDetector::Stopped, detector->getState());
    EXPECT_TRUE(detector->start(serviceRoot(), operation)) << "a stopped detector starts again";
}

TEST_F(RemoteChangeDetectorTest, ThreadDeliversChangesAndStopWakesItsWait)
{
    Voveri::ConfigVarBase::ptr interval = Voveri::Config::lookup("tarvik.remotepollinterval");
    ASSERT_TRUE(interval);
    // The setting is shared by the whole process, so the old value is kept and put back for the
    // tests that follow.
    const std::string old = interval->toString();
    ASSERT_TRUE(startDetector());
    takeEvents();
    // A long wait between cycles: only the quit event ends it early.
    interval->fromString("300");
    // Made before `run`, so the thread's first cycle can already find it.
    const std::string f = service.createFile("late.txt", "z").id;
    detector->run();
    detector->run();  // a second run starts no second thread
    {
        // The slot adds events under the same mutex. `timed_wait` checks the condition before it
        // sleeps, so an event that came earlier is not missed, and it gives up the lock while
        // waiting. The block ends before `stop`, because a slot waiting for this mutex would keep
        // the thread from ending.
        boost::mutex::scoped_lock lock(mutex);
        const bool delivered = cond.timed_wait(lock, boost::posix_time::seconds(60), [&] {
            return std::find_if(events.begin(), events.end(), [&](const Seen& s) { return s.id == f; }) !=
                   events.end();
        });
        ASSERT_TRUE(delivered);
    }
    detector->stop();
    interval->fromString(old);
    EXPECT_TRUE(sink->has("Run loop exit."));
    EXPECT_TRUE(sink->has("RCD thread stopped."));
    EXPECT_EQ(RemoteChangeDetector::Stopped, detector->getState());
}

TEST_F(RemoteChangeDetectorTest, StopDuringAWalkEndsItWithoutDeletions)
{
    const std::string sub = service.createFolder("Sub").id;
    for (int i = 0; i < 5; ++i)
        service.createFile("Sub/f" + std::to_string(i) + ".txt", "x");
    ASSERT_TRUE(startDetector());
    takeEvents();
    // The snapshot knows a child that is gone: a complete walk would report it.
    snapshot->setDirectoryInfo(dir + "/root", service.item("").id, "", "");
    snapshot->setDirectoryInfo(dir + "/root/Sub", sub, "", "");
    Snapshot::FileInfo info;
    // An id the server does not know, placed in Sub by the snapshot. It is the deletion that must
    // not appear.
    info.uuid = "00000000-0000-4000-8000-00000000000c";
    info.size = 1;
    snapshot->setFileInfo(dir + "/root/Sub/gone.txt", &info, true);

    // Sub becomes a sync folder: the cycle's scan walks it. Its first event
    // holds the walk until the stop request is in.
    std::atomic<bool> inWalk(false);
    onEvent = [&](const RemoteEvent& e) {
        // The root's feed can report Sub as well, with the root's uuid. Requiring an empty uuid
        // makes sure that the hook holds the scan itself.
        if (e.item->getId() == sub && e.folderUuid.empty()) {
            {
                // `inWalk` is atomic but still set under the mutex. Otherwise the change and its
                // wake-up could fall between the waiting thread's check and its sleep, and be
                // lost.
                boost::mutex::scoped_lock lock(mutex);
                inWalk = true;
            }
            cond.notify_all();
            // Keeps the poll thread inside the event for Sub until the main thread calls `stop`,
            // so the stop request reliably arrives in the middle of the walk.
            while (detector->getState() != RemoteChangeDetector::Stopping)
                boost::this_thread::yield();
        }
    };
    service.setFlags("Sub", "s");
    detector->run();
    {
        boost::mutex::scoped_lock lock(mutex);
        ASSERT_TRUE(cond.timed_wait(lock, boost::posix_time::seconds(60), [&] { return inWalk.load(); }));
    }
    // Changes the state to Stopping, which releases the hook, and then waits for the thread. Only
    // after that is it safe to clear `onEvent`, which the thread calls.
    detector->stop();
    onEvent.clear();
    const std::vector<Seen> seen = takeEvents();
    for (const Seen& s : seen)
        EXPECT_NE(kDeleted, s.type) << s;
    EXPECT_TRUE(sink->has("Quit event was set."));
    EXPECT_TRUE(sink->has("RCD thread stopped."));
    EXPECT_EQ(0, operation->count()) << "the scan's count goes back down";
    // The row for Sub exists, but its token is empty, so a later run walks the folder again
    // instead of trusting a feed position.
    EXPECT_EQ("", tokens().at(sub)) << "a walk cut short leaves the folder marked";
}

}  // namespace
