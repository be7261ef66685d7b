// The item-tree adapters over a real NewSyncTree that 8 threads change at
// once: the main thread's mirrors equal the tree once everything has
// settled, and adapters made and dropped while the signals fire are clean
// (ThreadSanitizer and AddressSanitizer runs).
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tree/sync_tree.h"
#include "tests/ui/ui_test_util.h"
#include "ui/adapters.h"
#include "ui/main_queue.h"

namespace {

const int kThreads = 8;

// Random changes on a small set of names, so the threads meet in the same
// folders: files and folders made and removed, moves, state changes.
void churn(Sync::NewSyncTree& tree, unsigned seed, int operations, std::atomic<bool>* stop = nullptr)
{
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    for (int i = 0; i < operations && !(stop && stop->load()); ++i) {
        const std::string folder = "d" + std::to_string(pick(4));
        const std::string sub = folder + "/s" + std::to_string(pick(3));
        const std::string file = (pick(2) ? folder : sub) + "/f" + std::to_string(pick(12));
        switch (pick(7)) {
        case 0:
        case 1:
            tree.addFile(Sync::fs::Path(file));
            break;
        case 2:
            tree.remove(Sync::fs::Path(file));
            break;
        case 3:
            tree.addFolder(Sync::fs::Path(sub));
            break;
        case 4:
            if (pick(6) == 0)
                tree.remove(Sync::fs::Path(sub));
            break;
        case 5:
            tree.move(Sync::fs::Path(file), Sync::fs::Path(folder + "/m" + std::to_string(pick(12))));
            break;
        case 6:
            Sync::setState(tree.find(Sync::fs::Path(file)), static_cast<SyncState>(pick(5)));
            break;
        }
    }
}

// Makes every child adapter as soon as the mirror reports it (as a browser
// showing the whole tree would), down the whole tree.
void materialize(Ui::SyncItem* adapter)
{
    QObject::connect(adapter, &Ui::SyncItem::childAdded, adapter, [adapter](qulonglong index) {
        if (Ui::SyncItem* child = adapter->childAtIndex(index))
            materialize(child);
    });
    if (!adapter->isFolder())
        return;
    for (uint64_t i = 0; i < adapter->numberOfChildren(); ++i)
        if (Ui::SyncItem* child = adapter->childAtIndex(i))
            materialize(child);
}

// Compares an adapter's mirror with its engine item, all the way down;
// returns the first difference.
std::string compare(Ui::SyncItem* adapter, const std::string& path)
{
    const Sync::SyncItem::ptr& item = adapter->adaptedItem();
    if (!item->IsFolder())
        return adapter->numberOfChildren() == UINT64_MAX ? "" : path + ": a file with children";
    const uint64_t count = item->GetNumberOfChildren();
    if (adapter->numberOfChildren() != count) {
        std::ostringstream out;
        out << path << ": mirror has " << adapter->numberOfChildren() << " children, tree " << count;
        return out.str();
    }
    for (uint64_t i = 0; i < count; ++i) {
        Sync::SyncItem::ptr child = item->GetChildAtIndex(static_cast<uint32_t>(i));
        if (adapter->mirroredChild(i) != child)
            return path + ": child " + std::to_string(i) + " differs (tree has " + child->GetName().str() + ")";
        Ui::SyncItem* childAdapter = adapter->childAtIndex(i);
        if (!childAdapter || childAdapter->adaptedItem() != child)
            return path + ": adapter of child " + std::to_string(i) + " is not the tree's";
        std::string below = compare(childAdapter, path + "/" + child->GetName().str());
        if (!below.empty())
            return below;
    }
    return "";
}

void drainMainQueue()
{
    UiTest::waitUntil([] { return Ui::MainQueue::instance().pending() == 0; }, 60,
                      [] { return std::to_string(Ui::MainQueue::instance().pending()) + " hops pending"; });
    QCoreApplication::processEvents();
}

TEST(Adapters, MirrorsEqualTheTreeAtQuiescence)
{
    Sync::NewSyncTree tree;
    tree.addFolder(Sync::fs::Path("d0/s0"));
    tree.addFile(Sync::fs::Path("d1/f1"));
    Ui::SyncItem root(tree.getRoot());
    materialize(&root);
    EXPECT_EQ(root.path().toStdString(), "");

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&tree, t] { churn(tree, 1000 + t, 3000); });
    // The main thread keeps applying hops while the threads change the tree.
    std::atomic<int> done{0};
    for (auto& thread : threads)
        thread = std::thread([&done, th = std::move(thread)]() mutable {
            th.join();
            done.fetch_add(1);
        });
    UiTest::waitUntil([&done] { return done.load() == kThreads; }, 120,
                      [&done] { return std::to_string(done.load()) + " of 8 threads finished"; });
    for (auto& thread : threads)
        thread.join();
    drainMainQueue();

    EXPECT_EQ(compare(&root, ""), "");
    EXPECT_GT(root.numberOfChildren(), 0u);
}

TEST(Adapters, ChildAtIndexGrowsTheArrayAndFollowsRemovals)
{
    Sync::NewSyncTree tree;
    for (int i = 0; i < 8; ++i)
        tree.addFile(Sync::fs::Path("f" + std::to_string(i)));
    Ui::SyncItem root(tree.getRoot());
    ASSERT_EQ(root.numberOfChildren(), 8u);
    ASSERT_EQ(root.childArraySize(), 0u);
    Ui::SyncItem* fifth = root.childAtIndex(5);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(fifth->name().toStdString(), "f5");
    EXPECT_EQ(root.childArraySize(), 6u);
    EXPECT_EQ(fifth->numberOfChildren(), UINT64_MAX);

    // A removal at 2, then the request for 2: the engine's new child 2.
    std::vector<qulonglong> removed;
    QObject::connect(&root, &Ui::SyncItem::childRemoved, [&removed](qulonglong i) { removed.push_back(i); });
    tree.remove(Sync::fs::Path("f2"));
    drainMainQueue();
    ASSERT_EQ(removed, std::vector<qulonglong>{2});
    EXPECT_EQ(root.childAtIndex(2)->name().toStdString(), "f3");
    EXPECT_EQ(root.childAtIndex(4), fifth);  // moved down with its entry
    EXPECT_EQ(root.childAtIndex(8), nullptr);
}

TEST(Adapters, ChangedNoticeClearsTheCachedIcon)
{
    Sync::NewSyncTree tree;
    Sync::SyncItem::ptr file = tree.addFile(Sync::fs::Path("a/b.txt"));
    Ui::SyncItem root(tree.getRoot());
    Ui::SyncItem* folder = root.childAtIndex(0);
    ASSERT_NE(folder, nullptr);
    Ui::SyncItem* b = folder->childAtIndex(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->path().toStdString(), "a/b.txt");
    b->setImage(QStringLiteral("cached"));
    int changes = 0;
    QObject::connect(b, &Ui::SyncItem::changed, [&changes] { ++changes; });
    file->SetState(kSyncStateSyncing);
    drainMainQueue();
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(b->image().isEmpty());
    EXPECT_EQ(folder->state(), kSyncStateSyncing);
}

TEST(Adapters, DroppedWhileSignalsFire)
{
    Sync::NewSyncTree tree;
    tree.addFolder(Sync::fs::Path("d0/s0"));
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&tree, &done, t] {
            churn(tree, 2000 + t, 3000);
            done.fetch_add(1);
        });
    // Adapters come and go on the main thread while the slots of the ones
    // just dropped may still be running on the tree's threads.
    int rounds = 0;
    std::unique_ptr<Ui::SyncItem> kept;
    while (done.load() < kThreads) {
        std::unique_ptr<Ui::SyncItem> root(new Ui::SyncItem(tree.getRoot()));
        materialize(root.get());
        QCoreApplication::processEvents();
        if (++rounds % 3 == 0)
            kept = std::move(root);  // one lives on for a while, the others go at once
        root.reset();
        QCoreApplication::processEvents();
    }
    for (auto& thread : threads)
        thread.join();
    drainMainQueue();
    kept.reset();
    drainMainQueue();
    EXPECT_GT(rounds, 0);
}

}  // namespace

LMR_UI_TEST_MAIN(QCoreApplication, nullptr)
