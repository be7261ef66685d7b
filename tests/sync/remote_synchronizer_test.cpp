// The remote synchronizer's dispatch: which results acknowledge an event,
// events parked until their parent exists and their replay, a newer event
// replacing a parked one, the per-item error reports, and the path checks
// that every local path built from server names passes.
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "daemon/fs/blacklist.h"
#include "daemon/rest/file.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/core/metadata_operation.h"
#include "daemon/sync/remote_synchronizer.h"
#include "daemon/tree/sync_tree.h"
#include "tests/service/test_service_fixture.h"

namespace {

using namespace Sync;

/// Emits events by hand and records acknowledgements.
class FakeDetector : public IRemoteChangeDetector {
public:
    boost::signals2::connection connect(const EventSignal::slot_type& slot) override { return signal.connect(slot); }
    // Ids are kept in arrival order, so a test can check when an event was answered as well as
    // whether it was.
    void acknowledge(const RemoteEvent& event) override { acked.push_back(event.id); }
    // Starting emits nothing and just reports success, so the events a test sees are the ones it
    // signals itself.
    bool start(const boost::shared_ptr<TarvikResource>&, const boost::shared_ptr<MetadataOperation>&) override
    {
        return true;
    }
    void run() override {}
    // Calls are counted, not flagged, so that an explicit stop() and the one made during
    // destruction can be told apart.
    void stop() override { ++stops; }
    EventSignal signal;
    std::vector<uint32_t> acked;
    int stops = 0;
};

/// Handlers that answer scripted codes, by item id, in turn.
class Scripted : public RemoteSynchronizer {
public:
    // The queues, event source and tree are null because the scripted handlers touch none of them.
    // A test that let a real handler run would have to supply them.
    Scripted(const boost::shared_ptr<IRemoteChangeDetector>& detector, const Snapshot::ptr& snapshot,
             const Blacklist::ptr& blacklist, const fs::Path& root, const fs::Path& deleteCache)
        : RemoteSynchronizer(detector, snapshot, blacklist, boost::shared_ptr<FileQueue>(),
                             boost::shared_ptr<RetryQueue>(), "user", root, deleteCache,
                             boost::shared_ptr<EventSource>(), NULL)
    {
    }
    // Logs the item id, then takes the next code from that item's script. An id with no script, or
    // one whose codes are used up, answers kNoError, so {kDownloadParentMissing} means "fail once,
    // then succeed".
    int next(const RemoteEvent& e)
    {
        calls.push_back(e.item->getId());
        std::vector<int>& codes = script[e.item->getId()];
        if (codes.empty())
            return kNoError;
        // The code is copied out before the erase, which shifts the later codes down and would
        // change what front() refers to.
        const int code = codes.front();
        codes.erase(codes.begin());
        return code;
    }
    // All four handlers draw on the same script and log. An id that is both changed and removed
    // therefore uses up one shared list, and calls shows the order across event kinds.
    int onFolderChanged(const RemoteEvent& e) override { return next(e); }
    int onFolderRemoved(const RemoteEvent& e) override { return next(e); }
    int onFileChanged(const RemoteEvent& e) override { return next(e); }
    int onFileRemoved(const RemoteEvent& e) override { return next(e); }
    using RemoteSynchronizer::addError;
    using RemoteSynchronizer::checkLocalPath;
    using RemoteSynchronizer::clearError;
    using RemoteSynchronizer::hasMoved;
    using RemoteSynchronizer::setTransferResult;
    std::map<std::string, std::vector<int> > script;
    std::vector<std::string> calls;
};

// Wires a scripted synchronizer to a hand-driven detector, with a real SQLite snapshot and
// blacklist over a temporary folder. emit() signals an event, the synchronizer dispatches it to
// next(), and the tests read the outcome from detector->acked, sync->calls, pendingEventCount()
// and notes.
class RemoteSynchronizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/lmr-rsync-XXXXXX";
        dir = mkdtemp(pattern);
        root = dir + "/Lumora";
        boost::filesystem::create_directories(root);
        snapshot.reset(new SQLiteSnapshot(dir + "/snapshot.db", ""));
        snapshot->setRootPath(root);
        blacklist.reset(new Blacklist);
        blacklist->setRootPath(fs::Path(root));
        blacklist->addRule("\\.tmp$");
        detector.reset(new FakeDetector);
        sync.reset(new Scripted(detector, snapshot, blacklist, fs::Path(root), fs::Path(dir + "/cache")));
        // The callback captures this and is held by a process-wide center, so it has to be removed
        // before the fixture goes away.
        listener = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) { notes.push_back(n); }, NotificationType::FILE_DOWNLOADED);
    }
    void TearDown() override
    {
        // Removed first, so nothing posted during the rest of the teardown can reach notes.
        NotificationCenter::getInstance()->removeListener(listener);
        // The synchronizer was given the same snapshot pointer, so both are released before the
        // folder holding the database file is deleted.
        sync.reset();
        snapshot.reset();
        boost::filesystem::remove_all(dir);
    }

    // Sends a bare item that has an id but no address or pool, which is enough for handlers that
    // only look up the id. The signal calls its slots before it returns, so results can be checked
    // on the next line.
    void emit(int type, bool folder, const std::string& id)
    {
        ItemPtr item;
        if (folder)
            item.reset(new Folder(Voveri::URI(), Connection::HttpConnectionPoolPtr()));
        else
            item.reset(new File(Voveri::URI(), Connection::HttpConnectionPoolPtr()));
        item->setId(id);
        // The last argument names the feed the event came from. It is empty here, so the check for
        // an item that has left its feed does not drop these events.
        detector->signal(RemoteEvent(type, item, nextId++, ""));
    }

    std::string dir;
    std::string root;
    Snapshot::ptr snapshot;
    Blacklist::ptr blacklist;
    boost::shared_ptr<FakeDetector> detector;
    boost::shared_ptr<Scripted> sync;
    int listener = 0;
    std::vector<Notification> notes;
    // GoogleTest builds a new fixture for each test, so ids restart at 0. The id notes beside the
    // emit() calls rely on that and on their order.
    uint32_t nextId = 0;
};

// Runs each code through a file change and a file removal. An unacknowledged event stays open at
// the detector.
TEST_F(RemoteSynchronizerTest, ResultsThatAcknowledgeTheEvent)
{
    // kDownloadParentMissing is left out on purpose: it parks the event, which would break the
    // pending count of zero checked at the end. The parking tests cover it.
    const struct {
        int code;
        bool acknowledged;
    } cases[] = {
        {kNoError, true},
        {kDownloadIllegalPath, true},
        {kDownloadPathBlacklisted, true},
        {kResourceConflictError, true},
        {kDownloadStarted, false},
        {kDownloadLongPath, false},
        {kDownloadCannotCreateFolder, false},
        {kDownloadHashMissing, false},
        {kDownloadNoSpace, false},
        {kDownloadCannotCreate, false},
        {kUnknownError, false},
    };
    // SetUp passes the path of the delete cache but does not create that folder, so this holds
    // without any preparation by the caller.
    EXPECT_TRUE(sync->hasDeleteCache());
    for (int type : {Event::ItemChanged, Event::ItemDeleted}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << type << " code " << c.code);
            // The id differs for each code and type, so no script or recorded error carries over
            // from one case to the next.
            const std::string id = "i" + std::to_string(c.code) + "-" + std::to_string(type);
            sync->script[id] = {c.code};
            // Cleared for each case, so the size compared below counts this event's
            // acknowledgement alone.
            detector->acked.clear();
            emit(type, false, id);
            EXPECT_EQ(c.acknowledged, detector->acked.size() == 1u);
        }
    }
    // None of these results parks its event, not even kDownloadStarted, which leaves it
    // unacknowledged.
    EXPECT_EQ(0u, sync->pendingEventCount());
}

// Follows one file event through its three scripted codes: the first parks it, the second starts a
// download during a replay, and the third finishes it in a later replay.
TEST_F(RemoteSynchronizerTest, ParkedEventsWaitForTheirParentAndReplay)
{
    // A file before its folder: parked, not acknowledged.
    sync->script["file"] = {kDownloadParentMissing, kDownloadStarted, kNoError};
    emit(Event::ItemChanged, false, "file");  // id 0
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_TRUE(detector->acked.empty());
    // A file removal that succeeds starts no replay.
    emit(Event::ItemDeleted, false, "gone");  // id 1
    // Had the removal started a replay, "file" would have used up its second code here and would
    // appear right after "gone" in the call log below.
    EXPECT_EQ((std::vector<uint32_t>{1}), detector->acked);
    EXPECT_EQ(1u, sync->pendingEventCount());

    // The folder arrives: the replay runs the parked event, whose download
    // starts; it stays parked until a replay applies it.
    emit(Event::ItemChanged, true, "folder");  // id 2
    // The folder's own event is acknowledged, while event 0 is still missing although its handler
    // has just run again.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), detector->acked);
    EXPECT_EQ(1u, sync->pendingEventCount());
    emit(Event::ItemChanged, true, "other");  // id 3
    // Id 3 comes before id 0 because a folder's event is acknowledged before the replay it sets
    // off.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 0}), detector->acked);
    EXPECT_EQ(0u, sync->pendingEventCount());
    // "file" runs three times: once on arrival and once after each of the two folder changes.
    EXPECT_EQ((std::vector<std::string>{"file", "gone", "folder", "file", "other", "file"}), sync->calls);
}

// The same result code is treated differently by kind of removal: a file's removal is parked, a
// folder's is not.
TEST_F(RemoteSynchronizerTest, FileRemovalWaitsForItsFolderButFolderRemovalDoesNot)
{
    // A file removed on the server whose folder's local move is not applied
    // yet: parked, not acknowledged.
    sync->script["gone"] = {kDownloadParentMissing, kDownloadParentMissing};
    emit(Event::ItemDeleted, false, "gone");  // id 0
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_TRUE(detector->acked.empty());
    // A folder removal is never parked; a file removal starts no replay.
    sync->script["dir"] = {kDownloadParentMissing};
    emit(Event::ItemDeleted, true, "dir");     // id 1
    emit(Event::ItemDeleted, false, "other");  // id 2
    // Still one, so "dir" was not parked even though its handler answered kDownloadParentMissing.
    // Its id 1 is also absent from the acknowledgements, here and at the end.
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_EQ((std::vector<uint32_t>{2}), detector->acked);

    // Replays run it until it applies.
    emit(Event::ItemChanged, true, "folder");  // id 3
    // This replay used up the second kDownloadParentMissing, so the removal stays parked. The next
    // one finds the script empty, gets kNoError and acknowledges id 0.
    EXPECT_EQ(1u, sync->pendingEventCount());
    emit(Event::ItemChanged, true, "moved");  // id 4
    EXPECT_EQ(0u, sync->pendingEventCount());
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4, 0}), detector->acked);
    EXPECT_EQ((std::vector<std::string>{"gone", "dir", "other", "folder", "gone", "moved", "gone"}), sync->calls);
}

// Parked events are kept one per item: a newer one takes the slot, and the older id is
// acknowledged without having been applied.
TEST_F(RemoteSynchronizerTest, NewerEventForTheSameItemReplacesTheParkedOne)
{
    // Each of the two arrivals uses one code, so the replay finds the script empty and succeeds.
    sync->script["file"] = {kDownloadParentMissing, kDownloadParentMissing};
    emit(Event::ItemChanged, false, "file");  // id 0
    emit(Event::ItemChanged, false, "file");  // id 1
    EXPECT_EQ(1u, sync->pendingEventCount());
    EXPECT_EQ((std::vector<uint32_t>{0}), detector->acked) << "the older one is answered by the newer";
    // The replay applies only the newer state.
    emit(Event::ItemChanged, true, "folder");  // id 2
    // Id 1 is acknowledged by the replay, and id 0 is not answered a second time.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1}), detector->acked);
    EXPECT_EQ((std::vector<std::string>{"file", "file", "folder", "file"}), sync->calls);
}

// Sets up a sync folder S nested inside sync folder R, with file F recorded under S, then deletes
// F as reported by R, by S and by no feed.
TEST_F(RemoteSynchronizerTest, DeletionFromAFeedTheItemHasLeftIsIgnored)
{
    snapshot->setDirectoryInfo(root, "R", "", "");
    snapshot->setDirectoryInfo(root + "/S", "S", "", "");
    snapshot->saveSyncFolder(Snapshot::SyncFolder("R", "https://127.0.0.1/r", "t"));
    snapshot->saveSyncFolder(Snapshot::SyncFolder("S", "https://127.0.0.1/s", "t"));
    Snapshot::FileInfo info;
    info.uuid = "F";
    info.size = 1;
    snapshot->setFileInfo(root + "/S/f.txt", &info, true);
    // Precondition for the rest: F lies below both roots by path, and the lookup must give the
    // inner one.
    ASSERT_EQ("S", snapshot->getSyncFolderUuid("F"));

    // Built by hand because emit() cannot name a feed.
    ItemPtr file(new File(Voveri::URI(), Connection::HttpConnectionPoolPtr()));
    file->setId("F");
    // The item moved from R's feed into S: R's deletion is acknowledged and
    // changes nothing; S's own (or a scan's) deletion is applied.
    detector->signal(RemoteEvent(Event::ItemDeleted, file, 0, "R"));
    // The event was dropped before dispatch, so no handler saw it.
    EXPECT_TRUE(sync->calls.empty());
    detector->signal(RemoteEvent(Event::ItemDeleted, file, 1, "S"));
    detector->signal(RemoteEvent(Event::ItemDeleted, file, 2, ""));
    // The scripted handler leaves F's snapshot row in place, so F still belongs to S when the
    // third event arrives, and both deletions are dispatched.
    EXPECT_EQ((std::vector<std::string>{"F", "F"}), sync->calls);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), detector->acked);
}

// One error is remembered per item together with its path. Reporting it at another path first
// clears the old path with kNoError, so no stale error is left behind.
TEST_F(RemoteSynchronizerTest, ErrorReportsFollowTheItemsPath)
{
    const std::string a = root + "/a", b = root + "/b";
    sync->setTransferResult(kDownloadNoSpace, "U", a);
    // Posts two notifications: kNoError for a, then the mismatch for b.
    sync->setTransferResult(kDownloadHashMismatch, "U", b);
    sync->addError(kDownloadPathBlacklisted, "U", b);  // same path: nothing posted, error kept
    sync->clearError(kDownloadStarted, "V");            // nothing recorded: nothing posted
    // Success clears the remembered error and posts kNoError at b, the fourth and last
    // notification.
    sync->setTransferResult(kNoError, "U", b);
    // Must stop the test on a mismatch, since the loop below indexes expected, which has four
    // entries, by the size of notes.
    ASSERT_EQ(4u, notes.size());
    const struct {
        int code;
        std::string path;
    } expected[] = {{kDownloadNoSpace, a}, {kNoError, a}, {kDownloadHashMismatch, b}, {kNoError, b}};
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(NotificationType::FILE_DOWNLOADED, notes[i].type) << i;
        EXPECT_EQ(expected[i].code, notes[i].code) << i;
        EXPECT_EQ(expected[i].path, notes[i].path) << i;
    }
    // A path leaving the sync folder is named inside it, quoted, with the id.
    notes.clear();
    sync->setTransferResult(kDownloadIllegalPath, "W", root + "/../escaped.txt");
    ASSERT_EQ(1u, notes.size());
    // The part after the root is "../escaped.txt"; its slash becomes an underscore, giving
    // ".._escaped.txt", so the reported path can no longer climb out of the folder.
    EXPECT_EQ(root + "/\".._escaped.txt\" {W}", notes[0].path);
}

// Checks whole local paths: they must stay under the root, use valid names, fit the length limit
// and pass the blacklist.
TEST_F(RemoteSynchronizerTest, LocalPathsBuiltFromServerNames)
{
    // Each turn adds 251 characters, a slash and a 250-character name. Sixteen turns give 4016, so
    // a seventeenth brings it to 4267, past 4096, while each name stays under 255.
    std::string deep;
    while (deep.size() < 4096)
        deep += "/" + std::string(250, 'd');
    // "Lumora2" begins with the same text as the root, so a plain prefix comparison would wrongly
    // accept it. The byte 0xff cannot occur in UTF-8. Names may have 255 bytes but not 256, and
    // the case ending in "/x" shows that folders in the middle are checked too.
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {root, kNoError},
        {root + "/Docs/a.txt", kNoError},
        {root + "/Docs/a.tmp", kDownloadPathBlacklisted},
        {root + "/../outside.txt", kDownloadIllegalPath},
        {dir + "/Lumora2/x", kDownloadIllegalPath},
        {"/etc/passwd", kDownloadIllegalPath},
        {root + "/bad\xff" "name", kDownloadIllegalPath},
        {root + "/" + std::string(256, 'n'), kDownloadIllegalPath},
        {root + "/" + std::string(255, 'n'), kNoError},
        {root + "/" + std::string(16, 'd') + "/" + std::string(256, 'n') + "/x", kDownloadIllegalPath},
        {root + deep, kDownloadLongPath},  // names that fit, a path that does not
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, sync->checkLocalPath(fs::Path(c.path))) << c.path;
}

// Needs no fixture: both checks are static and look only at the string they are given.
TEST(RemoteServerNames, HostileNamesAndHashesNeverFormAPath)
{
    // A name is a single path component, so a slash is refused anywhere in it. The explicit length
    // 8 keeps the bytes after the embedded zero, which would otherwise cut the string to "nul". In
    // "bad\xc3(" the byte 0xc3 opens a two-byte UTF-8 sequence that "(" cannot complete.
    const struct {
        std::string name;
        int code;
    } names[] = {
        {"report.txt", kNoError},
        {"Ünïcödé name", kNoError},
        {"", kDownloadIllegalPath},
        {".", kDownloadIllegalPath},
        {"..", kDownloadIllegalPath},
        {"a/b", kDownloadIllegalPath},
        {"/etc", kDownloadIllegalPath},
        {"../../x", kDownloadIllegalPath},
        {std::string("nul\0byte", 8), kDownloadIllegalPath},
        {"bad\xc3(", kDownloadIllegalPath},
        {std::string(255, 'n'), kNoError},
        {std::string(256, 'n'), kDownloadIllegalPath},
    };
    for (const auto& c : names)
        EXPECT_EQ(c.code, RemoteSynchronizer::checkServerName(c.name)) << c.name;

    // Sixty-four hex digits, with one group in capitals to show that both cases are accepted. The
    // next two checks try 63 and 65 digits.
    const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(RemoteSynchronizer::isContentHash(hex));
    EXPECT_FALSE(RemoteSynchronizer::isContentHash(hex.substr(1)));
    EXPECT_FALSE(RemoteSynchronizer::isContentHash(hex + "0"));
    EXPECT_FALSE(RemoteSynchronizer::isContentHash("../../x"));
    // Exactly 64 characters long, so it is the characters and not the length that must get it
    // refused.
    EXPECT_FALSE(RemoteSynchronizer::isContentHash(std::string(62, 'a') + "/x"));
    EXPECT_FALSE(RemoteSynchronizer::isContentHash(""));
}

// hasMoved() compares the server's parent id and name with the snapshot row of the local parent
// folder and the last part of the local path.
TEST_F(RemoteSynchronizerTest, MovedMeansAnotherParentOrAnotherName)
{
    snapshot->setDirectoryInfo(root, "R", "", "");
    snapshot->setDirectoryInfo(root + "/Docs", "P", "", "");
    auto file = [](const std::string& parent, const std::string& name) {
        File::ptr f(new File(Voveri::URI(), Connection::HttpConnectionPoolPtr()));
        f->setParentId(parent);
        f->setName(name);
        return f;
    };
    // No such file is created on disk; the answer comes from the path and the snapshot rows.
    const fs::Path local(root + "/Docs/Report.txt");
    EXPECT_FALSE(sync->hasMoved(file("P", "Report.txt"), local));
    EXPECT_FALSE(sync->hasMoved(file("P", "report.TXT"), local)) << "a change of case is no rename";
    EXPECT_TRUE(sync->hasMoved(file("P", "Other.txt"), local));
    // The name matches, but Docs is recorded as P, so parent Q alone makes it a move.
    EXPECT_TRUE(sync->hasMoved(file("Q", "Report.txt"), local));
    // A document without a name is not treated as moved, even though its parent differs.
    EXPECT_FALSE(sync->hasMoved(file("Q", ""), local));
    EXPECT_FALSE(sync->hasMoved(file("Q", "x"), fs::Path(root + "/Unknown/x"))) << "parent not in the snapshot";
}

TEST_F(RemoteSynchronizerTest, StopStopsTheDetectorAndDestructionDisconnects)
{
    sync->stop();
    EXPECT_EQ(1, detector->stops);
    // Destruction stops the detector again after the explicit stop(), so a detector's stop() has
    // to tolerate a second call.
    sync.reset();
    EXPECT_EQ(2, detector->stops);
    // The fixture still owns the detector, so the signal itself can be raised after the
    // synchronizer is gone.
    emit(Event::ItemChanged, false, "late");  // no slot left: nothing runs
    EXPECT_TRUE(detector->acked.empty());
}

// Supplies the in-process test service for a test that uses the real synchronizer and detector in
// place of the scripted ones.
class RemoteSynchronizerService : public LmrTest::TestServiceFixture {};

// Starts and stops a real synchronizer against a server holding one file, then reads what was
// saved for the next start.
TEST_F(RemoteSynchronizerService, ChangesNotAppliedNeverMoveAFeedPosition)
{
    char pattern[] = "/tmp/lmr-rsync-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    boost::filesystem::create_directories(dir + "/Lumora");
    service.createFile("Docs/a.txt", "alpha");
    Connection::HttpConnectionPoolPtr pool =
        Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
    pool->setAuthToken(service.token(), service.caPem());
    pool->start();
    {
        // The inner scope destroys the synchronizer and snapshot before the pool is stopped and
        // the folder removed.
        Snapshot::ptr snapshot(new SQLiteSnapshot(dir + "/snapshot.db", ""));
        snapshot->setRootPath(dir + "/Lumora");
        RemoteSynchronizerArgs args;
        args.snapshot = snapshot;
        args.pool = pool;
        args.userName = "user";
        args.syncFolder = fs::Path(dir + "/Lumora");
        // Declared before the synchronizer, which receives a raw pointer to it, so that the tree
        // is destroyed after it.
        NewSyncTree tree;
        args.tree = &tree;  // the struct leaves the pointer unset
        boost::shared_ptr<IRemoteSynchronizer> sync = createRemoteSynchronizer(args);
        sync->start(boost::shared_ptr<TarvikResource>(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool)),
                    MetadataOperation::create());
        sync->stop();
        // The root was found and recorded, but with no position: the next
        // start walks the tree again instead of skipping what was not applied.
        std::vector<Snapshot::SyncFolder> rows;
        ASSERT_TRUE(snapshot->getSyncFolders(rows));
        // Guards the rows[0] accesses below.
        ASSERT_EQ(1u, rows.size());
        // The empty path names the service's root folder.
        EXPECT_EQ(service.item("").id, rows[0].uuid);
        EXPECT_EQ("", rows[0].token);
    }
    pool->stop();
    boost::filesystem::remove_all(dir);
}

}  // namespace
