/*
 * Exercises the tree of files and folders that holds sync states. Tests build trees by path or by
 * direct insertion, then check child order, lookup, moves and removal. Small recorders listen to
 * folder signals and to the global notification centre, so the order and number of events are
 * compared as well as the final tree. State tests follow a change from a file up to the root, and
 * the last test fills a tree from a database snapshot and checks it row by row.
 */
#include "daemon/tree/sync_tree.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/snapshot/sqlite_snapshot.h"

using namespace Sync;

namespace {

// Each entry is the kind of event and the child index it was reported with.
typedef std::vector<std::pair<std::string, unsigned long> > Events;

/// Records a folder's ChildAdded / ChildRemoved signals in order.
struct ChildRecorder {
    Events events;
    explicit ChildRecorder(SyncItem& folder)
    {
        folder.ChildAdded.connect([this](SyncItem&, unsigned long i) { events.push_back({"add", i}); });
        folder.ChildRemoved.connect(
            [this](SyncItem&, unsigned long i) { events.push_back({"remove", i}); });
    }
};

std::vector<std::string> childNames(const SyncItem::ptr& folder)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < folder->GetNumberOfChildren(); ++i)
        names.push_back(folder->GetChildAtIndex(i)->GetName().toString());
    return names;
}

/// Collects SYNC_ITEM_CHANGED notifications while it lives.
struct NotificationRecorder {
    std::vector<Notification> seen;
    int id;
    NotificationRecorder()
    {
        // The listener captures this, so the destructor has to unregister it by id before the
        // recorder's memory goes away.
        id = NotificationCenter::getInstance()->addListener(
            [this](const Notification& n, int) { seen.push_back(n); },
            NotificationType::SYNC_ITEM_CHANGED);
    }
    ~NotificationRecorder() { NotificationCenter::getInstance()->removeListener(id); }
};

} // namespace

TEST(SyncTree, ChildrenStayInPathOrderAndSameNameReplaces)
{
    NewSyncTree tree;
    SyncItem::ptr root = tree.getRoot();
    ChildRecorder rec(*root);
    root->InsertFile("b");
    root->InsertFile("a");
    root->InsertFile("C");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "C"}), childNames(root));
    // "b" enters an empty folder at 0, "a" goes before it at 0, and "C" goes after both at 2. Byte
    // order would have put "C" first, so the order ignores case.
    EXPECT_EQ((Events{{"add", 0}, {"add", 0}, {"add", 2}}), rec.events);

    rec.events.clear();
    SyncItem::ptr old = root->GetChild("A");
    ASSERT_TRUE(old);
    SyncItem::ptr replacement = root->InsertFile("A");
    // The old child leaves before the new one enters, so a listener that mirrors the list by index
    // does not hold both at once.
    EXPECT_EQ((Events{{"remove", 0}, {"add", 0}}), rec.events);
    EXPECT_EQ(3u, root->GetNumberOfChildren());
    EXPECT_EQ(replacement, root->GetChild("a"));
    EXPECT_NE(old, replacement);

    // Unicode form and case do not make a second child.
    root->InsertFolder("\xC3\xA9t\xC3\xA9");    // "été", composed
    root->InsertFolder("E\xCC\x81TE\xCC\x81");  // "ÉTÉ", decomposed
    EXPECT_EQ(4u, root->GetNumberOfChildren());

    // Index and count edges, and the file node's folder operations.
    EXPECT_FALSE(root->GetChildAtIndex(4));
    SyncItem::ptr file = root->GetChild("b");
    // All bits set marks a file, which keeps it distinct from an empty folder's 0.
    EXPECT_EQ(~0ull, file->GetNumberOfChildren());
    EXPECT_FALSE(file->InsertFile("x"));
    EXPECT_FALSE(file->GetChild("x"));
    EXPECT_FALSE(file->GetChildAtIndex(0));

    rec.events.clear();
    root->RemoveChild("B");
    root->RemoveChild("missing");
    // "b" sits at index 1, behind "A". Removing a name that is not there sends no signal.
    EXPECT_EQ((Events{{"remove", 1}}), rec.events);
    EXPECT_EQ("", file->GetParent()->makePath().toString());  // keeps its parent
}

// A child's syncing or error state overrides the folder's own state. In-sync and blacklisted
// children leave it alone, so a folder with no state and two in-sync files still reports none.
TEST(SyncTree, FolderStateShowsSyncingOverErrorOverOwn)
{
    struct Case {
        std::vector<SyncState> children;
        SyncState own;
        SyncState expected;
    } cases[] = {
        {{kSyncStateInSync, kSyncStateError, kSyncStateSyncing}, kSyncStateInSync, kSyncStateSyncing},
        {{kSyncStateInSync, kSyncStateError}, kSyncStateInSync, kSyncStateError},
        {{kSyncStateInSync, kSyncStateInSync}, kSyncStateNone, kSyncStateNone},
        {{kSyncStateBlacklisted}, kSyncStateInSync, kSyncStateInSync},
        {{}, kSyncStateError, kSyncStateError},
    };
    for (const Case& c : cases) {
        NewSyncTree tree;
        SyncItem::ptr folder = tree.addFolder("d");
        if (c.own != kSyncStateNone)
            folder->SetState(c.own);
        // The files go one level deeper, into "d/sub", so the state has to pass through a folder
        // in between to reach "d".
        for (size_t i = 0; i < c.children.size(); ++i)
            tree.addFile("d/sub/f" + std::to_string(i))->SetState(c.children[i]);
        EXPECT_EQ(c.expected, folder->GetState());
    }
}

TEST(SyncTree, AddFindRemoveByPath)
{
    NewSyncTree tree;
    // The empty path stands for the root, in adding as well as finding.
    EXPECT_EQ(tree.getRoot(), tree.addFolder(""));
    EXPECT_EQ(tree.getRoot(), tree.find(""));

    tree.addFile("x");
    // "x" is a file at this point. Adding something below it turns that place into a folder.
    SyncItem::ptr y = tree.addFile("x/y");
    EXPECT_TRUE(tree.find("x")->IsFolder());
    EXPECT_EQ(y, tree.find("X/Y"));
    EXPECT_EQ("x/y", y->makePath().toString());
    EXPECT_FALSE(tree.find("x/y/z"));  // a file where a folder is needed
    EXPECT_FALSE(tree.find("nope/y"));

    // A file replaces a folder with its whole subtree.
    tree.addFile("x");
    EXPECT_FALSE(tree.find("x")->IsFolder());
    EXPECT_FALSE(tree.find("x/y"));

    tree.remove("");
    tree.remove("missing/deep");
    // The one child left is "x": an empty path does not remove the root or its contents, and a
    // missing path changes nothing.
    EXPECT_EQ(1u, tree.getRoot()->GetNumberOfChildren());
    tree.remove("X");
    EXPECT_EQ(0u, tree.getRoot()->GetNumberOfChildren());
}

TEST(SyncTree, MoveOutcomes)
{
    // A file at the direct parent of the target refuses the move, while a file higher up gives
    // way. For "b/c/g", a file at "b/c" blocks and a file at "b" is replaced.
    struct Case {
        const char* blocker;  // a file put in the way first, or null
        const char* to;
        bool moved;
    } cases[] = {
        {nullptr, "b/c/g", true},  // b and b/c are created
        {"b/c", "b/c/g", false},   // a file stands where the parent must be
        {"b", "b/c/g", true},      // the file b is replaced by a folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocker ? c.blocker : "none");
        NewSyncTree tree;
        SyncItem::ptr node = tree.addFile("a/f");
        node->SetState(kSyncStateError);
        if (c.blocker)
            tree.addFile(c.blocker);
        int changed = 0;
        // Connected after the state is set and the blocker added, so only signals caused by the
        // move are counted.
        node->Changed.connect([&](SyncItem&) { ++changed; });
        SyncItem::ptr result = tree.move("a/f", c.to);
        if (c.moved) {
            // The same node object is carried over, not a copy, so pointers, state and connected
            // listeners stay valid under the new name.
            EXPECT_EQ(node, result);
            EXPECT_EQ(node, tree.find(c.to));
            EXPECT_FALSE(tree.find("a/f"));
            EXPECT_EQ("g", node->GetName().toString());
            EXPECT_EQ(std::string(c.to), node->makePath().toString());
            EXPECT_EQ(kSyncStateError, node->GetState());
            EXPECT_EQ(2, changed);
        } else {
            EXPECT_FALSE(result);
            // A refused move leaves the node where it was and sends no signal.
            EXPECT_EQ(node, tree.find("a/f"));
            EXPECT_EQ(0, changed);
        }
    }

    NewSyncTree tree;
    EXPECT_FALSE(tree.move("none", "x"));
    // A folder never goes inside itself.
    tree.addFile("d/e/f");
    // Accepting this would cut "d" off from the root and make it its own ancestor.
    EXPECT_FALSE(tree.move("d", "d/e/d2"));
    EXPECT_TRUE(tree.find("d/e/f"));
    // A moved folder keeps its children.
    EXPECT_TRUE(tree.move("d", "k/D"));
    // Lookup ignores case, but the path shows the spelling given to the move. Descendants pick up
    // the new prefix.
    EXPECT_EQ("k/D/e/f", tree.find("k/d/e/f")->makePath().toString());
}

TEST(SyncTree, StateChangeSignalsAndNotifiesUpToTheRoot)
{
    NewSyncTree tree;
    SyncItem::ptr node = tree.addFile("a/b/c");
    std::vector<std::string> changed;
    // The loop climbs from the file and ends when the root returns no parent, so all four nodes on
    // the path have a listener.
    for (SyncItem::ptr n = node; n; n = n->GetParent())
        n->Changed.connect([&](SyncItem& item) { changed.push_back(item.makePath().toString()); });

    NotificationRecorder rec;
    NewSyncTree::setFileState(&tree, "a/b/c", kSyncStateSyncing);
    const std::vector<std::string> expected{"a/b/c", "a/b", "a", ""};
    // The order is from the changed file upwards, and the root reports an empty path.
    EXPECT_EQ(expected, changed);
    ASSERT_EQ(4u, rec.seen.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], rec.seen[i].path);
        EXPECT_EQ(0, rec.seen[i].code);
    }
    // No state was set on "a" itself. It reports the state of the file two levels below.
    EXPECT_EQ(kSyncStateSyncing, tree.find("a")->GetState());

    // Setting the same state again still reports.
    changed.clear();
    node->SetState(kSyncStateSyncing);
    EXPECT_EQ(4u, changed.size());
}

TEST(SyncTree, NodeHeldAfterItsFolderWentStaysReadable)
{
    NewSyncTree tree;
    SyncItem::ptr node = tree.addFile("a/b/c");
    tree.remove("a");
    // The folders above are gone; the node no longer reaches the root.
    EXPECT_FALSE(node->GetParent());
    // With no parent the path is empty, not "c". Setting a state must also work when there is
    // nothing above to inform.
    EXPECT_EQ("", node->makePath().toString());
    node->SetState(kSyncStateError);
    EXPECT_EQ(kSyncStateError, node->GetState());
}

TEST(SyncTree, LoadsEveryRowOfASnapshot)
{
    char tmpl[] = "/tmp/sync_tree_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string root = dir + "/Lumora";
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    const int kFolders = 100, kFilesPerFolder = 99;  // 9900 files + 100 folders + the root
    {
        boost::shared_ptr<SQLiteSnapshot> snapshot(new SQLiteSnapshot(dir + "/state.dat", "u"));
        snapshot->setRootPath(root);
        // The root gets a row of its own, which accounts for the final 1 in the notification total
        // below.
        snapshot->setDirectoryInfo(root, "root-uuid", "", "");
        for (int d = 0; d < kFolders; ++d) {
            std::string folder = root + "/dir" + std::to_string(d);
            snapshot->setDirectoryInfo(folder, "d" + std::to_string(d), "", "");
            for (int f = 0; f < kFilesPerFolder; ++f) {
                Snapshot::FileInfo info;
                info.size = 1;
                info.uuid = "f" + std::to_string(d) + "_" + std::to_string(f);
                snapshot->setFileInfo(folder + "/file" + std::to_string(f), &info, true);
            }
        }
        NewSyncTree tree;
        // Created just before the load, so it sees only what the load posts.
        NotificationRecorder rec;
        tree.loadFromSnapshot(root, snapshot);
        EXPECT_EQ(uint64_t(kFolders), tree.getRoot()->GetNumberOfChildren());
        size_t files = 0;
        for (uint32_t d = 0; d < tree.getRoot()->GetNumberOfChildren(); ++d) {
            SyncItem::ptr folder = tree.getRoot()->GetChildAtIndex(d);
            ASSERT_TRUE(folder->IsFolder());
            EXPECT_EQ(kSyncStateInSync, folder->GetState());
            files += folder->GetNumberOfChildren();
            for (uint32_t f = 0; f < folder->GetNumberOfChildren(); ++f)
                EXPECT_EQ(kSyncStateInSync, folder->GetChildAtIndex(f)->GetState());
        }
        EXPECT_EQ(size_t(kFolders * kFilesPerFolder), files);
        EXPECT_EQ(kSyncStateInSync, tree.getRoot()->GetState());
        EXPECT_TRUE(tree.find("dir42/file7"));
        // Every file posts for itself, its folder and the root; every folder
        // for itself and the root; the root row once.
        EXPECT_EQ(size_t(kFolders * kFilesPerFolder * 3 + kFolders * 2 + 1), rec.seen.size());
        // A row outside the sync folder is not shown.
        tree.addSnapshotItem(root, dir + "/elsewhere", false);
        // The path lies beside the sync folder, so its relative form would climb out through "..".
        // The unchanged child count shows it was not attached to the root under another name.
        EXPECT_FALSE(tree.find("../elsewhere"));
        EXPECT_EQ(uint64_t(kFolders), tree.getRoot()->GetNumberOfChildren());
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}
