// Server folder changes and server file removals applied to the sync folder,
// against the test sync service through the real detector and synchronizer:
// one scenario per row, each on a fresh sync folder, server and snapshot.
#include <functional>

#include "daemon/fs/pathhelp.h"
#include "tests/sync/remote_handler_fixture.h"

namespace {

using namespace Sync;
using LmrTest::Posted;

const long long kMtimeMs = 1700000000000LL;
const time_t kMtime = 1700000000;

class Scenario : public LmrTest::RemoteHandlerFixture {
public:
    /// A file on the server and, in step with it, locally with its row, as a
    /// finished download leaves it.
    std::string seedFile(const std::string& rel, const std::string& content)
    {
        const LmrTest::ItemInfo info = service.createFile(rel, content, kMtimeMs);
        write(rel, content, kMtime);
        File::ptr file(new File(Voveri::URI(info.uri), pool));
        file->refresh();
        snapshot->setRemoteFileInfo(local(rel), file);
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
        std::vector<std::string> names;
        for (const std::string& n : entries(".."))
            if (n.compare(0, 11, "snapshot.db") != 0)
                names.push_back(n);
        return names;
    }
    std::string ids;   // scratch for a row's item id
    std::string hash;  // and for a content hash
};

struct Row {
    const char* name;
    /// Before the first run; the first run follows.
    std::function<void(Scenario&)> before;
    /// After the first run: changes on the server (and locally), then
    /// usually t.poll().
    std::function<void(Scenario&)> act;
    std::function<void(Scenario&)> check;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

void nothing(Scenario&) {}

const Row kRows[] = {
    {"FolderCreated", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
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
         t.service.createFolder("P/X");
         // The child arrives first, as from another sync folder's feed.
         Folder::ptr child = t.fetchFolder("P/X");
         EXPECT_EQ(kDownloadParentMissing, t.deliver(Event::ItemChanged, child));
         EXPECT_EQ(1u, t.sync->pendingEventCount());
         EXPECT_FALSE(t.ackedFor(child->getId()));
         EXPECT_FALSE(t.exists("P"));
         EXPECT_TRUE(t.takeNotes().empty()) << "a missing parent is not reported";
         t.ids = child->getId();
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_TRUE(t.isFolder("P/X"));
         EXPECT_EQ(t.ids, t.folderRow("P/X"));
         EXPECT_EQ(0u, t.sync->pendingEventCount());
         EXPECT_TRUE(t.detector->acked.count(1000000)) << "the parked event is acknowledged";
     }},

    {"CaseOnlyRenameIsNoMove", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.service.rename("Docs", "docs").id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Docs"}), t.entries(""));
         EXPECT_EQ(t.ids, t.folderRow("Docs"));
         EXPECT_TRUE(t.events->takeIgnored().empty());
         EXPECT_TRUE(t.ackedFor(t.ids));
     }},

    {"RenameAndMoveRewriteTheRowsBelow",
     [](Scenario& t) {
         t.service.createFolder("Docs/Sub");
         t.service.createFolder("Other");
     },
     [](Scenario& t) {
         t.seedFile("Docs/Sub/a.txt", "alpha");
         t.poll();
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
         EXPECT_EQ("mine", t.read("Notes tester's conflicting copy 1.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Notes.txt"));
         EXPECT_EQ(1u, t.events->takeIgnored().size());
     }},

    {"MoveOntoAnotherSpellingOfTheNameSetsItAside", [](Scenario& t) { t.service.createFolder("Docs/Sub"); },
     [](Scenario& t) {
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
         t.ids = t.id("A");
         t.service.rename("A", "T");
         t.service.rename("B", "A");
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
         t.write(t.hash + "/mine.txt", "mine");
         t.ids = t.service.rename("Docs", t.hash).id;
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_EQ((std::vector<std::string>{"Docs", t.hash}), t.entries(""));
         EXPECT_EQ("mine", t.read(t.hash + "/mine.txt"));
         EXPECT_EQ(t.ids, t.folderRow("Docs"));
         EXPECT_EQ(t.id(t.hash + "/Sub"), t.folderRow("Docs/Sub"));
         EXPECT_EQ("", t.folderRow(t.hash));
         EXPECT_EQ(kResourceConflictError, t.resultFor(t.ids));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(kSyncStateError, t.state("Docs")) << "the tree keeps it where it is";
         EXPECT_EQ((std::vector<Posted>{{kResourceConflictError, "/" + t.hash}}), t.takeNotes());
         const auto ignored = t.events->takeIgnored();
         ASSERT_FALSE(ignored.empty());
         EXPECT_EQ(LocalEvent::Empty, ignored.back().first) << "no move of the user's is swallowed later";
     }},

    {"FolderMovedUpOntoItsParentsName", [](Scenario& t) { t.service.createFolder("A/B/inner"); },
     [](Scenario& t) {
         t.ids = t.id("A/B");
         // B changes first, so the feed reports it before its old parent.
         t.service.rename("A/B", "B2");
         t.service.rename("A", "C");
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
         t.seedFile("Gone/instep-k1.txt", "in step");
         t.seedFile("Gone/Deep/deep-k1.txt", "deep");
         t.seedFile("Gone/edited.txt", "server");
         t.poll();
         t.write("Gone/edited.txt", "edited here", kMtime + 60);
         t.write("Gone/Deep/untracked.txt", "never uploaded");
         t.write("Gone/scratch-k1.tmp", "ignored by rule");
         // A link to a folder outside: neither it nor what it points to is touched.
         ASSERT_EQ(0, ::mkdir((t.dir + "/elsewhere").c_str(), 0700));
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
         EXPECT_EQ((std::vector<std::string>{"untracked.txt"}), t.entries("Gone/Deep"));
         EXPECT_EQ("", t.folderRow("Gone"));
         EXPECT_EQ("", t.folderRow("Gone/Deep"));
         EXPECT_FALSE(t.fileRow("Gone/edited.txt"));
         EXPECT_FALSE(t.fileRow("Gone/instep-k1.txt"));
         EXPECT_FALSE(t.tree.find(fs::Path("Gone")));
         EXPECT_TRUE(t.ackedFor(t.ids));
         EXPECT_EQ(kNoError, t.resultFor(t.ids));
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

    {"FileRemovedInStepGoesToTheDeleteCache", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         t.ids = t.seedFile("Docs/a.txt", "alpha");
         t.hash = t.service.item("Docs/a.txt").hash;
         t.poll();
         t.service.remove("Docs/a.txt");
         t.poll();
     },
     [](Scenario& t) {
         EXPECT_FALSE(t.exists("Docs/a.txt"));
         EXPECT_FALSE(t.fileRow("Docs/a.txt"));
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
         ASSERT_TRUE(t.fileRow("Docs/a.txt"));
         EXPECT_EQ(t.ids, t.fileRow("Docs/a.txt")->uuid);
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

    {"HostileNamesAreRefusedAndNothingIsWrittenOutside", [](Scenario& t) { t.service.createFolder("Docs"); },
     [](Scenario& t) {
         const std::vector<std::string> before = t.outside();
         const std::string rootId = t.id("");
         const std::string names[] = {"..", ".", "/", "a/../../x", std::string("x\0y", 3), std::string(300, 'n'),
                                      ""};
         int n = 0;
         for (const std::string& name : names) {
             SCOPED_TRACE(testing::Message() << "name #" << n);
             const std::string id = "hostile-" + std::to_string(n++);
             EXPECT_EQ(kDownloadIllegalPath, t.deliver(Event::ItemChanged, t.makeItem(true, id, rootId, name)));
             EXPECT_TRUE(t.ackedFor(id));
             EXPECT_EQ("", t.snapshot->getDirectoryPathByUuid(id));
         }
         // A known folder renamed to a hostile name stays where it is.
         Folder::ptr docs = t.fetchFolder("Docs");
         docs->setName("../Docs");
         EXPECT_EQ(kDownloadIllegalPath, t.deliver(Event::ItemChanged, docs));
         EXPECT_TRUE(t.ackedFor(docs->getId()));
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

TEST_P(RemoteFolderChanges, Applies)
{
    const Row& row = GetParam();
    row.before(*this);
    startSync();
    ASSERT_TRUE(isFolder(""));
    ASSERT_EQ(id(""), folderRow("")) << "the first run records the sync folder";
    takeNotes();
    events->takeIgnored();
    row.act(*this);
    if (HasFatalFailure())
        return;
    row.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteFolderChanges, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
