// Two engines on two sync folders of one account, and changes made on the
// server "from another device": both trees, the server, and the
// notifications, end to end through the engine driver.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <boost/filesystem.hpp>

#include "tests/twoway/harness.h"

namespace TwoWay {
namespace {

namespace bfs = boost::filesystem;

class TwoWayScenario : public TwoWayTest {
protected:
    bool inStep(Driver& d) { return localTree(d.folder()) == serverTree(*service_); }
    std::string mismatch(Driver& d)
    {
        return "local (" + d.user() + "):\n" + describe(localTree(d.folder())) + "server:\n" +
               describe(serverTree(*service_));
    }
    /// Downloads the engine has started for a file (its log; the request log
    /// shows a delayed request only once it is answered).
    size_t downloading(Driver& d, const std::string& relative)
    {
        const std::string line = "Downloading " + d.path(relative) + ".\n";
        const std::string log = d.logText();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    }
    /// Waits until the engine's local side has handled everything before now:
    /// a new marker file of its own is on the server. The engine's own writes
    /// come back to it as local changes; after this they are behind it.
    bool settle(Driver& d)
    {
        const std::string name = "settled-" + d.user() + "-" + std::to_string(++settled_) + ".txt";
        writeFile(d.path(name), "marker");
        return waitFor([&] { return service_->item(name).exists; }, false) == Wait::kMet;
    }
    int settled_ = 0;
    /// Server names refused as local paths (not representable, too long).
    size_t refusals(Driver& d)
    {
        return d.count({"type=FILE_DOWNLOADED code=4002 "}) + d.count({"type=FILE_DOWNLOADED code=4003 "});
    }
    /// Data GETs of the request log whose path contains `id`.
    size_t downloadsOf(const std::string& id)
    {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service_->requests())
        {
            const std::string path = r.path();
            n += r.method == "GET" && path.find("/files/" + id + "/") != std::string::npos &&
                 path.size() > 5 && path.compare(path.size() - 5, 5, "/data") == 0;
        }
        return n;
    }
};

void setMtime(const std::string& path, long long seconds)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

long long mtimeSeconds(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

TEST_F(TwoWayScenario, LocalChangesReachTheServerAndTheOtherEngine)
{
    Driver& alice = startDriver("alice");
    Driver& bob = startDriver("bob");

    // New files, a nested file and an empty folder.
    writeFile(alice.path("a.txt"), "one");
    writeFile(alice.path("Docs/b.txt"), "two");
    writeFile(alice.path("Docs/Deep/c.txt"), "");
    bfs::create_directories(alice.path("Empty"));
    TWOWAY_WAIT(inStep(alice), "alice's new items on the server\n" << mismatch(alice));
    TWOWAY_WAIT_REMOTE(inStep(bob), "alice's new items in bob's folder\n" << mismatch(bob));
    EXPECT_EQ(readFile(bob.path("Docs/b.txt")), "two");

    // An edit, a rename, a move between folders and a folder removal.
    writeFile(alice.path("a.txt"), "one, edited");
    bfs::rename(alice.path("Docs/b.txt"), alice.path("Docs/b-renamed.txt"));
    bfs::rename(alice.path("Docs/Deep/c.txt"), alice.path("c-moved.txt"));
    bfs::remove_all(alice.path("Empty"));
    TWOWAY_WAIT(inStep(alice), "alice's second round on the server\n" << mismatch(alice));
    EXPECT_EQ(service_->content("a.txt"), "one, edited");
    TWOWAY_WAIT_REMOTE(inStep(bob), "alice's second round in bob's folder\n" << mismatch(bob));

    // Bob renames a folder and deletes a file; alice follows.
    bfs::rename(bob.path("Docs"), bob.path("Papers"));
    bfs::remove(bob.path("a.txt"));
    TWOWAY_WAIT(inStep(bob), "bob's changes on the server\n" << mismatch(bob));
    TWOWAY_WAIT_REMOTE(inStep(alice), "bob's changes in alice's folder\n" << mismatch(alice));
    EXPECT_TRUE(exists(alice.path("Papers/b-renamed.txt")));
    EXPECT_FALSE(exists(alice.path("a.txt")));

    // Both snapshots describe the server's files, with the server's ids.
    std::map<std::string, std::string> expected;
    for (const LmrTest::ItemInfo& item : service_->tree())
        if (!item.folder)
            expected[item.path] = item.id;
    for (Driver* d : {&alice, &bob}) {
        ASSERT_EQ(d->stop(), 0);
        EXPECT_EQ(snapshotFiles(d->snapshotFile()), expected) << d->user();
    }
}

TEST_F(TwoWayScenario, ServerChangesReachTheSyncFolder)
{
    Driver& alice = startDriver("alice");

    // New file with its server time, an empty file, a folder, a nested file.
    const long long mtime = 1600000000000LL;
    LmrTest::ItemInfo report = service_->createFile("Report.txt", "server text", mtime);
    service_->createFile("Empty.dat", "");
    service_->createFolder("Shared/Inner");
    service_->createFile("Shared/Inner/deep.txt", "deep");
    TWOWAY_WAIT_REMOTE(inStep(alice), "new server items in the sync folder\n" << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("Report.txt")), "server text");
    EXPECT_EQ(mtimeSeconds(alice.path("Report.txt")), mtime / 1000);
    EXPECT_EQ(downloadsOf(report.id), 1u);

    // A new version, a rename, a move and a folder rename.
    service_->editFile("Report.txt", "server text, version 2");
    service_->rename("Empty.dat", "Nothing.dat");
    service_->move("Shared/Inner/deep.txt", "", "shallow.txt");
    service_->rename("Shared", "Common");
    TWOWAY_WAIT_REMOTE(inStep(alice), "server renames and versions\n" << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("Report.txt")), "server text, version 2");

    // Removals: an in-step file goes to the delete cache, a folder with it.
    ASSERT_TRUE(settle(alice));
    service_->remove("shallow.txt");
    service_->remove("Common");
    TWOWAY_WAIT_REMOTE(inStep(alice), "server removals\n" << mismatch(alice));

    // The removed content comes back from the delete cache, not the network.
    LmrTest::ItemInfo back = service_->createFile("Back/deep-again.txt", "deep");
    TWOWAY_WAIT_REMOTE(inStep(alice), "content restored from the delete cache\n" << mismatch(alice));
    EXPECT_EQ(downloadsOf(back.id), 0u);

    // Every change was acknowledged: the snapshot lists exactly the server's
    // files, and a restart in step moves nothing.
    ASSERT_EQ(alice.stop(), 0);
    std::map<std::string, std::string> expected;
    for (const LmrTest::ItemInfo& item : service_->tree())
        if (!item.folder)
            expected[item.path] = item.id;
    EXPECT_EQ(snapshotFiles(alice.snapshotFile()), expected);
    service_->clearRequests();
    restartDriver(alice);
    auto polls = [&] {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service_->requests())
            n += r.method == "POST" && r.path() == "/data/api/sfs";
        return n;
    };
    TWOWAY_WAIT(polls() >= 2, "two change polls after the restart");
    for (const LmrTest::RequestRecord& r : service_->requests()) {
        EXPECT_FALSE(r.method == "GET" && r.path().size() > 5 && r.path().compare(r.path().size() - 5, 5, "/data") == 0)
            << r.method << " " << r.target;
        EXPECT_FALSE(r.method == "POST" && r.path() != "/data/api/sfs") << r.method << " " << r.target;
        EXPECT_NE(r.method, "PUT") << r.target;
    }
    EXPECT_TRUE(inStep(alice)) << mismatch(alice);
}

// Edits on both sides of one file while one engine is stopped: the engine
// that comes back keeps its edit as "<stem> <user>'s conflicting copy 1<ext>",
// and afterwards both folders and the server hold both versions.
TEST_F(TwoWayScenario, EditOnBothSidesKeepsAConflictingCopyEverywhere)
{
    struct Case {
        const char* offline;  // the engine whose edit comes second
    };
    Driver& alice = startDriver("alice");
    Driver& bob = startDriver("bob");
    for (const Case c : {Case{"bob"}, Case{"alice"}}) {
        SCOPED_TRACE(c.offline);
        Driver& late = std::string(c.offline) == "bob" ? bob : alice;
        Driver& early = &late == &bob ? alice : bob;
        std::string name = std::string("notes-") + c.offline + ".txt";
        std::string stem = std::string("notes-") + c.offline;

        writeFile(early.path(name), "base");
        TWOWAY_WAIT(inStep(early), "the first version on the server");
        TWOWAY_WAIT_REMOTE(inStep(late), "the first version in both folders\n" << mismatch(late));

        ASSERT_EQ(late.stop(), 0);
        writeFile(late.path(name), "edited offline by " + late.user());
        writeFile(early.path(name), "edited online by " + early.user());
        TWOWAY_WAIT(service_->content(name) == "edited online by " + early.user(), "the online edit uploaded");
        restartDriver(late);

        std::string copy = stem + " " + late.user() + "'s conflicting copy 1.txt";
        TWOWAY_WAIT_REMOTE(inStep(late) && inStep(early) && exists(early.path(copy)),
                           "the conflicting copy everywhere\n" << mismatch(late));
        EXPECT_EQ(readFile(late.path(name)), "edited online by " + early.user());
        EXPECT_EQ(readFile(late.path(copy)), "edited offline by " + late.user());
        EXPECT_EQ(service_->content(copy), "edited offline by " + late.user());
    }
}

TEST_F(TwoWayScenario, ServerRemovalOfALocallyEditedFileKeepsTheEdit)
{
    Driver& alice = startDriver("alice");
    service_->createFile("keep.txt", "original");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the file in the sync folder");

    ASSERT_EQ(alice.stop(), 0);
    writeFile(alice.path("keep.txt"), "edited while the server removed it");
    service_->remove("keep.txt");
    restartDriver(alice);

    // Never lost: the edit stays and goes back to the server.
    TWOWAY_WAIT_REMOTE(service_->item("keep.txt").exists && inStep(alice), "the edit on the server again\n"
                                                                              << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("keep.txt")), "edited while the server removed it");
    EXPECT_EQ(service_->content("keep.txt"), "edited while the server removed it");
}

TEST_F(TwoWayScenario, SameNameCreatedOnBothSides)
{
    Driver& alice = makeDriver("alice");
    // Made before the first run. The same content and time is taken as the
    // server's file without a transfer; other content is never sent as a
    // version on top of the server's (whose content would then live only in
    // that file's history): it is kept as a conflicting copy, sent as a file
    // of its own, and the server's file comes down at its name.
    const long long serverTime = 1600000000LL;
    writeFile(alice.path("same.txt"), "equal");
    setMtime(alice.path("same.txt"), serverTime);
    writeFile(alice.path("other.txt"), "local content");
    setMtime(alice.path("other.txt"), serverTime - 3600);
    LmrTest::ItemInfo same = service_->createFile("same.txt", "equal", serverTime * 1000);
    service_->createFile("other.txt", "server content", serverTime * 1000);
    restartDriver(alice);

    const std::string copy = "other " + alice.user() + "'s conflicting copy 1.txt";
    TWOWAY_WAIT_REMOTE(inStep(alice) && service_->content(copy) == "local content",
                       "both creations settled\n" << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("same.txt")), "equal");
    EXPECT_EQ(readFile(alice.path("other.txt")), "server content");
    EXPECT_EQ(readFile(alice.path(copy)), "local content");
    EXPECT_EQ(service_->content("other.txt"), "server content");
    EXPECT_EQ(service_->item("other.txt").ver, 1u);
    EXPECT_EQ(service_->item("same.txt").ver, 1u);
    EXPECT_EQ(downloadsOf(same.id), 0u);
    EXPECT_EQ(localTree(alice.folder()).size(), 3u);
}

// Stopped in the middle of a download, by a kill or a clean stop: the change
// was not acknowledged, so it is delivered again after the restart.
TEST_F(TwoWayScenario, StoppedDuringADownloadConvergesAfterRestart)
{
    Driver& alice = startDriver("alice");
    for (bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "terminated");
        // The first data request stalls: the engine goes down in the middle.
        service_->clearRequests();
        LmrTest::Fault stall;
        stall.method = "GET";
        stall.path = "/data/api/files/*/data";
        stall.times = 1;
        stall.stallAfter = 1000;
        service_->addFault(stall);
        std::string name = kill ? "killed.bin" : "terminated.bin";
        std::string content(256 * 1024, kill ? 'k' : 't');
        service_->createFile(name, content);
        TWOWAY_WAIT_REMOTE(
            [&] {
                for (const LmrTest::RequestRecord& r : service_->requests())
                    if (r.fault == "stall")
                        return true;
                return false;
            }(),
            "the stalled request");
        if (kill)
            alice.kill();
        else
            EXPECT_EQ(alice.stop(), 0);
        service_->clearFaults();
        EXPECT_FALSE(exists(alice.path(name)));

        restartDriver(alice);
        TWOWAY_WAIT_REMOTE(inStep(alice), "the file after the restart\n" << mismatch(alice));
        EXPECT_EQ(readFile(alice.path(name)), content);
    }
}

TEST_F(TwoWayScenario, ReinstalledServerGetsTheLocalFilesAgain)
{
    Driver& alice = startDriver("alice");
    writeFile(alice.path("mine.txt"), "mine");
    writeFile(alice.path("Folder/nested.txt"), "nested");
    TWOWAY_WAIT(inStep(alice), "the files on the first server\n" << mismatch(alice));
    std::string oldRoot = service_->item("").id;
    ASSERT_EQ(alice.stop(), 0);

    service_->reset();
    ASSERT_NE(service_->item("").id, oldRoot);
    restartDriver(alice);
    TWOWAY_WAIT_REMOTE(inStep(alice), "the files on the reinstalled server\n" << mismatch(alice));
    EXPECT_NE(alice.logText().find("Server is reinstalled, discarding snapshot."), std::string::npos);
    EXPECT_EQ(readFile(alice.path("Folder/nested.txt")), "nested");
}

// Names no local file may have: nothing is written outside the sync folder,
// the event is reported, and the good items still arrive. (A NUL cannot be
// carried by an XML document at all: such a page fails to parse as a whole.)
TEST_F(TwoWayScenario, HostileServerNamesNeverLeaveTheSyncFolder)
{
    Driver& alice = startDriver("alice");
    bfs::path home = bfs::path(alice.folder()).parent_path();
    std::set<std::string> before;
    for (bfs::directory_iterator it(home), end; it != end; ++it)
        before.insert(it->path().filename().string());

    service_->createFile("dots.txt", "dots");
    service_->rename("dots.txt", "..");
    service_->createFile("dot.txt", "dot");
    service_->rename("dot.txt", ".");
    service_->createFile(std::string(300, 'n'), "long");
    service_->createFolder("Evil");
    service_->createFile("Evil/x.txt", "x");
    service_->rename("Evil/x.txt", "..");
    service_->createFile("good.txt", "good");

    TWOWAY_WAIT_REMOTE(exists(alice.path("good.txt")) && refusals(alice) >= 4,
                       "the good file and the refusals\n" << alice.output());
    for (bfs::directory_iterator it(home), end; it != end; ++it)
        EXPECT_TRUE(before.count(it->path().filename().string())) << "written outside: " << it->path();
    Tree local = localTree(alice.folder());
    for (const auto& e : local)
        EXPECT_TRUE(e.first == "good.txt" || e.first == "Evil") << "unexpected local item " << e.first;
    EXPECT_TRUE(alice.running());
}

// A folder removed on the server while the engine was off: files in step
// go (to the Trash), an edited file and an untracked one are kept, and what
// is kept goes back to the server.
TEST_F(TwoWayScenario, ServerFolderRemovalKeepsWhatIsNotInStep)
{
    Driver& alice = startDriver("alice");
    service_->createFile("Proj/plain.txt", "plain");
    service_->createFile("Proj/edited.txt", "before the edit");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the folder in the sync folder\n" << mismatch(alice));

    ASSERT_EQ(alice.stop(), 0);
    writeFile(alice.path("Proj/edited.txt"), "edited while the server removed the folder");
    setMtime(alice.path("Proj/edited.txt"), 1500000000);
    writeFile(alice.path("Proj/untracked.txt"), "never synchronised");
    service_->remove("Proj");
    restartDriver(alice);

    auto contents = [&] {
        std::multiset<std::string> all;
        for (const auto& e : localTree(alice.folder()))
            if (!e.second.folder)
                all.insert(readFile(alice.path(e.first)));
        return all;
    };
    TWOWAY_WAIT_REMOTE(!exists(alice.path("Proj/plain.txt")) && inStep(alice) &&
                           contents().count("never synchronised") == 1 &&
                           contents().count("edited while the server removed the folder") == 1,
                       "the removal applied and the kept files synchronised\n" << mismatch(alice));
    EXPECT_EQ(contents().count("plain"), 0u);
}

// Changes of metadata only: a new server time, and a read-only share.
TEST_F(TwoWayScenario, ServerTimeAndReadOnlyFlagReachTheLocalFile)
{
    Driver& alice = startDriver("alice");
    service_->createFile("Share/doc.txt", "shared", 1600000000000LL);
    TWOWAY_WAIT_REMOTE(inStep(alice), "the file in the sync folder");
    ASSERT_EQ(mtimeSeconds(alice.path("Share/doc.txt")), 1600000000LL);

    service_->command("rename", {{"path", "Share/doc.txt"}, {"name", "doc.txt"}, {"mtime", "1610000000000"}});
    TWOWAY_WAIT_REMOTE(mtimeSeconds(alice.path("Share/doc.txt")) == 1610000000LL, "the new server time");
    EXPECT_EQ(readFile(alice.path("Share/doc.txt")), "shared");

    service_->setFlags("Share", "r");
    service_->editFile("Share/doc.txt", "shared, version 2");
    auto writable = [&] {
        struct stat st;
        return ::stat(alice.path("Share/doc.txt").c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
    };
    TWOWAY_WAIT_REMOTE(readFile(alice.path("Share/doc.txt")) == "shared, version 2" && !writable(),
                       "the new version, read-only");
}

// A newer version arrives while the older one is still downloading: the
// newest content ends up in place.
TEST_F(TwoWayScenario, NewerVersionDuringADownloadWins)
{
    Driver& alice = startDriver("alice");
    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "/data/api/files/*/data";
    slow.times = 1;
    slow.delayMs = 2500;
    service_->addFault(slow);
    service_->createFile("moving.txt", "version 1");
    TWOWAY_WAIT_REMOTE(downloading(alice, "moving.txt") == 1, "the slow download");
    service_->editFile("moving.txt", "version 2, newer");
    TWOWAY_WAIT_REMOTE(readFile(alice.path("moving.txt")) == "version 2, newer" && inStep(alice),
                       "the newer version in place\n" << mismatch(alice));
}

// The change poll failing for a while (server errors, a dropped connection)
// delays the changes but loses none.
TEST_F(TwoWayScenario, FailingChangePollsRecover)
{
    Driver& alice = startDriver("alice");
    service_->createFile("first.txt", "first");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the first file");

    // The next poll loses its connection, the one after gets a server error
    // (which makes the engine scan the server again).
    LmrTest::Fault drop;
    drop.method = "POST";
    drop.path = "/data/api/sfs";
    drop.times = 1;
    drop.dropAfter = 0;
    service_->addFault(drop);
    LmrTest::Fault error;
    error.method = "POST";
    error.path = "/data/api/sfs";
    error.times = 1;
    error.status = 500;
    service_->addFault(error);
    service_->createFile("second.txt", "second");
    service_->editFile("first.txt", "first, edited");
    TWOWAY_WAIT_REMOTE(inStep(alice) && readFile(alice.path("first.txt")) == "first, edited",
                       "the changes after the failed polls\n" << mismatch(alice));
    std::string seen;
    for (const LmrTest::RequestRecord& r : service_->requests())
        if (!r.fault.empty())
            seen += r.fault + " " + std::to_string(r.status) + "; ";
    EXPECT_EQ(seen, "drop 0; status 500; ");
    EXPECT_TRUE(alice.running());
}

// A folder made a sync folder of its own on the server keeps delivering
// the changes below it.
TEST_F(TwoWayScenario, NestedSyncFolderOnTheServer)
{
    Driver& alice = startDriver("alice");
    service_->createFile("Team/start.txt", "start");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the folder");
    service_->setFlags("Team", "s");
    service_->createFile("Team/Sub/later.txt", "later");
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("Team/Sub/later.txt")),
                       "changes below the nested sync folder\n" << mismatch(alice));
    writeFile(alice.path("Team/Sub/local.txt"), "local");
    TWOWAY_WAIT(service_->item("Team/Sub/local.txt").exists, "the local file inside the nested sync folder");

    // Out of the nested sync folder and into the outer one.
    service_->move("Team/Sub/later.txt", "", "moved-out.txt");
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("moved-out.txt")),
                       "the item moved between sync folders\n" << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("moved-out.txt")), "later");

    // No sync folder of its own any more: its changes come with the outer one.
    service_->setFlags("Team", "");
    service_->createFile("Team/again.txt", "again");
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("Team/again.txt")),
                       "changes below the former sync folder\n" << mismatch(alice));
    EXPECT_TRUE(exists(alice.path("Team/Sub/local.txt")));
}

// A server rename onto a name that holds an untracked local file: neither
// file is lost, and both sides end up with both contents.
TEST_F(TwoWayScenario, ServerRenameOntoAnUntrackedLocalFileLosesNothing)
{
    Driver& alice = startDriver("alice");
    service_->createFile("from.txt", "server file");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the file in the sync folder");
    ASSERT_EQ(alice.stop(), 0);
    writeFile(alice.path("to.txt"), "untracked local file");
    service_->rename("from.txt", "to.txt");
    restartDriver(alice);

    auto contents = [&](const Tree& tree) {
        std::multiset<std::string> all;
        for (const auto& e : tree)
            if (!e.second.folder)
                all.insert(e.second.hash);
        return all;
    };
    const std::string server = sha256Hex("server file"), local = sha256Hex("untracked local file");
    TWOWAY_WAIT_REMOTE(inStep(alice) && contents(localTree(alice.folder())).count(server) == 1 &&
                           contents(localTree(alice.folder())).count(local) == 1,
                       "both files on both sides\n" << mismatch(alice));
}

// Server renames and removals the engine must not follow blindly: a rename
// to an ignored name, a file removed while its download waits, a folder move.
TEST_F(TwoWayScenario, ServerRenameToAnIgnoredNameAndRemovalBeforeTheDownload)
{
    Driver& alice = startDriver("alice");
    service_->createFile("plain.txt", "plain");
    service_->createFile("Box/Inner/boxed.txt", "boxed");
    service_->createFolder("Shelf");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the first files\n" << mismatch(alice));

    service_->rename("plain.txt", "Thumbs.db");
    service_->move("Box/Inner", "Shelf");
    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "/data/api/files/*/data";
    slow.times = 1;
    slow.delayMs = 2000;
    service_->addFault(slow);
    service_->createFile("gone.txt", "removed before it arrived");
    TWOWAY_WAIT_REMOTE(downloading(alice, "gone.txt") == 1, "the slow download");
    service_->remove("gone.txt");
    service_->createFile("marker.txt", "after everything");

    TWOWAY_WAIT_REMOTE(exists(alice.path("marker.txt")) && !exists(alice.path("gone.txt")) &&
                           exists(alice.path("Shelf/Inner/boxed.txt")) && !exists(alice.path("Box/Inner")),
                       "the changes applied\n" << mismatch(alice));
    // The ignored name is never written here, and the server keeps the file
    // (the in-step local copy under the old name may go: the server holds it).
    EXPECT_FALSE(exists(alice.path("Thumbs.db")));
    EXPECT_EQ(service_->content("Thumbs.db"), "plain");
    EXPECT_EQ(readFile(alice.path("Shelf/Inner/boxed.txt")), "boxed");
    EXPECT_EQ(service_->content("Shelf/Inner/boxed.txt"), "boxed");
    EXPECT_FALSE(service_->item("Box/Inner").exists);
    EXPECT_FALSE(service_->item("gone.txt").exists);
}

// A local edit while a new server version downloads: both versions survive
// on both sides, one of them as a conflicting copy.
TEST_F(TwoWayScenario, LocalEditDuringADownloadKeepsBothVersions)
{
    Driver& alice = startDriver("alice");
    service_->createFile("race.txt", "version 1");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the first version");

    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "/data/api/files/*/data";
    slow.times = 1;
    slow.delayMs = 2500;
    service_->addFault(slow);
    service_->editFile("race.txt", "version 2 from the server");
    TWOWAY_WAIT_REMOTE(downloading(alice, "race.txt") == 2, "the slow download");
    writeFile(alice.path("race.txt"), "edited locally meanwhile");
    setMtime(alice.path("race.txt"), 1500000000);

    auto hashes = [&](const Tree& tree) {
        std::multiset<std::string> all;
        for (const auto& e : tree)
            if (!e.second.folder)
                all.insert(e.second.hash);
        return all;
    };
    const std::string server = sha256Hex("version 2 from the server"), local = sha256Hex("edited locally meanwhile");
    TWOWAY_WAIT_REMOTE(inStep(alice) && hashes(localTree(alice.folder())).count(server) == 1 &&
                           hashes(localTree(alice.folder())).count(local) == 1,
                       "both versions on both sides\n" << mismatch(alice));
    EXPECT_TRUE(exists(alice.path("race alice's conflicting copy 1.txt"))) << mismatch(alice);
}

// The token refused for a while (the account's sign-in revoked and given
// back): the engine reports it, keeps running, and catches up afterwards.
TEST_F(TwoWayScenario, RefusedTokenIsReportedAndSyncResumesWhenAccepted)
{
    Driver& alice = startDriver("alice");
    service_->createFile("before.txt", "before");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the first file");

    const std::string token = service_->token();
    service_->setToken(token + "-revoked");
    TWOWAY_WAIT(alice.count({"type=ACCOUNT_ERROR_PERM code=1 "}) > 0, "the refused token reported\n"
                                                                        << alice.output());
    EXPECT_TRUE(alice.running());
    service_->setToken(token);
    service_->createFile("after.txt", "after");
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("after.txt")),
                       "the change after the token came back\n" << mismatch(alice));
}

// The first scan meets a listing that answers with the server's stack
// overflow: the scan goes on and the first run completes.
TEST_F(TwoWayScenario, ServerStackOverflowDuringTheFirstScanIsOvercome)
{
    service_->createFile("Deep/A/a.txt", "a");
    service_->createFile("Deep/B/b.txt", "b");
    LmrTest::Fault overflow;
    overflow.method = "GET";
    overflow.path = "/data/api/folders/*/ls*";
    overflow.times = 1;
    overflow.status = 500;
    overflow.cause = "java.lang.StackOverflowError";
    service_->addFault(overflow);
    Driver& alice = makeDriver("alice");
    alice.start(service_->baseUrl(), service_->token(), service_->caPemPath());
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("Deep/B/b.txt")),
                       "the first run after the error\n" << mismatch(alice) << alice.output());
    EXPECT_TRUE(alice.running());
    size_t overflows = 0;
    for (const LmrTest::RequestRecord& r : service_->requests())
        overflows += r.fault == "status" && r.status == 500;
    EXPECT_EQ(overflows, 1u);
}

// Both engines running, both edit one file at the same moment: whichever
// reaches the server first, both edits survive on the server and in both
// folders, and the folders settle in step.
TEST_F(TwoWayScenario, SimultaneousEditsByTwoRunningEnginesLoseNothing)
{
    Driver& alice = startDriver("alice");
    Driver& bob = startDriver("bob");
    writeFile(alice.path("shared.txt"), "base");
    TWOWAY_WAIT(inStep(alice), "the base version on the server");
    TWOWAY_WAIT_REMOTE(inStep(bob), "the base version in bob's folder");

    writeFile(alice.path("shared.txt"), "alice's edit");
    writeFile(bob.path("shared.txt"), "bob's edit");
    auto hashes = [&](const Tree& tree) {
        std::multiset<std::string> all;
        for (const auto& e : tree)
            if (!e.second.folder)
                all.insert(e.second.hash);
        return all;
    };
    const std::string a = sha256Hex("alice's edit"), b = sha256Hex("bob's edit");
    TWOWAY_WAIT_REMOTE(inStep(alice) && inStep(bob) && hashes(serverTree(*service_)).count(a) == 1 &&
                           hashes(serverTree(*service_)).count(b) == 1,
                       "both edits everywhere\n" << mismatch(alice) << mismatch(bob));
}

// A feed page that names a file before its new folder (the file changed
// first, then the folder was made and the file moved into it): the file
// waits for its folder and arrives with it.
TEST_F(TwoWayScenario, FileBeforeItsFolderInTheFeedArrivesWithIt)
{
    Driver& alice = startDriver("alice");
    service_->createFile("early.txt", "early");
    TWOWAY_WAIT_REMOTE(inStep(alice), "the file");
    service_->editFile("early.txt", "early, edited");
    service_->createFolder("Later");
    service_->move("early.txt", "Later");
    TWOWAY_WAIT_REMOTE(inStep(alice) && exists(alice.path("Later/early.txt")),
                       "the file in its new folder\n" << mismatch(alice));
    EXPECT_EQ(readFile(alice.path("Later/early.txt")), "early, edited");
}

// Changes made in the sync folder while the engine was not running reach the
// server at the next start, and the other engine follows.
TEST_F(TwoWayScenario, LocalChangesWhileStoppedReachTheServerAtTheNextStart)
{
    Driver& alice = startDriver("alice");
    Driver& bob = startDriver("bob");
    writeFile(alice.path("edit.txt"), "to be edited");
    writeFile(alice.path("remove.txt"), "to be removed");
    writeFile(alice.path("rename.txt"), "to be renamed");
    writeFile(alice.path("Old/inside.txt"), "in a folder to be removed");
    TWOWAY_WAIT(inStep(alice), "the first files on the server\n" << mismatch(alice));
    TWOWAY_WAIT_REMOTE(inStep(bob), "the first files in bob's folder\n" << mismatch(bob));
    ASSERT_TRUE(settle(bob));

    const std::string renamedId = service_->item("rename.txt").id;
    ASSERT_EQ(alice.stop(), 0);
    writeFile(alice.path("edit.txt"), "edited while stopped");
    setMtime(alice.path("edit.txt"), 1500000000);
    bfs::remove(alice.path("remove.txt"));
    bfs::rename(alice.path("rename.txt"), alice.path("renamed.txt"));
    bfs::remove_all(alice.path("Old"));
    writeFile(alice.path("New/new.txt"), "made while stopped");
    restartDriver(alice);

    TWOWAY_WAIT(inStep(alice), "the offline changes on the server\n" << mismatch(alice));
    EXPECT_EQ(service_->content("edit.txt"), "edited while stopped");
    EXPECT_FALSE(service_->item("remove.txt").exists);
    EXPECT_FALSE(service_->item("Old").exists);
    TWOWAY_WAIT_REMOTE(inStep(bob), "the offline changes in bob's folder\n" << mismatch(bob));
    EXPECT_EQ(readFile(bob.path("renamed.txt")), "to be renamed");
    // Recognised as the same file under a new name, so its server history stays.
    EXPECT_EQ(service_->item("renamed.txt").id, renamedId);
}

// A folder removed on the server just after this engine wrote into it: the
// engine's own writes come back to it as local changes, and handling them
// must not put the removed folder back on the server. Disabled: the engine
// does recreate the folder ("missing on the server, recreating it") when its
// local scan comes before the removal reaches it, which the delayed change
// poll below makes certain.
TEST_F(TwoWayScenario, ServerFolderRemovalRightAfterADownloadStaysRemoved)
{
    Driver& bob = startDriver("bob");
    service_->createFile("Old/inside.txt", "inside");
    TWOWAY_WAIT_REMOTE(exists(bob.path("Old/inside.txt")), "the file in bob's folder");
    LmrTest::Fault slow;
    slow.method = "POST";
    slow.path = "/data/api/sfs";
    slow.times = 2;
    slow.delayMs = 2500;
    service_->addFault(slow);
    service_->remove("Old");
    TWOWAY_WAIT_REMOTE(!exists(bob.path("Old")) && !service_->item("Old").exists && inStep(bob),
                       "the folder gone everywhere\n" << mismatch(bob));
}

}  // namespace
}  // namespace TwoWay
