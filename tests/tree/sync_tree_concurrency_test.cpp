// The interface walks the tree on its own thread while the engine changes it.

#include "daemon/tree/sync_tree.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace Sync;

namespace {

// Visits the node and everything below it depth first and returns how many nodes it saw. The tree
// may change between any two calls, so the count is only a hint and each child is checked for
// null.
size_t walk(const SyncItem::ptr& node, std::vector<SyncItem::ptr>& kept)
{
    size_t seen = 1;
    (void)node->GetState();
    (void)node->makePath();
    (void)node->GetName();
    uint64_t count = node->GetNumberOfChildren();
    // A file answers with this value instead of a count, so there is nothing to descend into.
    if (count == ~0ull)
        return seen;
    for (uint32_t i = 0; i < count; ++i) {
        SyncItem::ptr child = node->GetChildAtIndex(i);
        if (!child)
            break;  // removed since the count was read
        // The cap bounds how many removed nodes one pass keeps alive.
        if (kept.size() < 64)
            kept.push_back(child);  // held past its removal, read again below
        seen += walk(child, kept);
    }
    return seen;
}

} // namespace

TEST(SyncTreeConcurrency, ReaderWalksWhileTheEngineChangesTheTree)
{
    NewSyncTree tree;
    std::atomic<bool> done(false);
    std::atomic<size_t> walked(0);

    std::thread reader([&] {
        std::vector<SyncItem::ptr> kept;
        while (!done.load()) {
            walked += walk(tree.getRoot(), kept);
            for (const SyncItem::ptr& node : kept) {
                (void)node->makePath();
                (void)node->GetState();
            }
            kept.clear();
        }
    });

    for (int round = 0; round < 200; ++round) {
        std::string d = "d" + std::to_string(round % 7);
        for (int f = 0; f < 5; ++f) {
            // f0, f2 and f4 land in s0, while f1 and f3 land in s1, so the move below takes three
            // files and leaves two.
            std::string path = d + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f);
            NewSyncTree::setFileState(&tree, path, kSyncStateSyncing);
            tree.find(path)->SetState(kSyncStateInSync);
        }
        tree.move(d + "/s0", "m" + std::to_string(round % 3) + "/s0");
        if (round % 2)
            tree.remove(d);
        // Removes the folder that the next round moves into: round 0 fills m0 and removes m1, then
        // round 1 fills m1 afresh.
        tree.remove("m" + std::to_string((round + 1) % 3));
    }
    // The reader loops until it sees this flag, so it must be set before the join.
    done = true;
    reader.join();
    EXPECT_GT(walked.load(), 0u);
}
