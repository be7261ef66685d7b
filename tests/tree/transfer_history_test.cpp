/*
 * Posts transfer and other notifications through the shared NotificationCenter and checks what one
 * TransferHistory object keeps as its limit and its subscription change, each check building on
 * the posts before it.
 */
#include "daemon/core/transfer_history.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace Sync;

namespace {

void post(int64_t type, const std::string& path)
{
    NotificationCenter::getInstance()->postForPath(type, path, 0);
}

std::vector<std::string> paths(TransferHistory& history)
{
    std::vector<Notification> entries;
    history.getHistory(entries);
    std::vector<std::string> out;
    for (const Notification& n : entries)
        out.push_back(n.path);
    return out;
}

} // namespace

TEST(TransferHistory, KeepsTheNewestTransferResultsNewestFirst)
{
    TransferHistory history(2);
    history.subscribe();
    history.subscribe();  // a second subscribe replaces the first registration
    post(NotificationType::FILE_UPLOADED, "a");
    post(NotificationType::APP_STATE, "not-a-transfer");
    post(NotificationType::FILE_DOWNLOADED, "b");
    post(NotificationType::SYNC_ITEM_CHANGED, "not-a-transfer");
    post(NotificationType::FILE_UPLOADED, "c");
    // With a limit of 2 the upload of c pushes out a. The two other types take no place in the
    // list, otherwise b would be gone as well.
    EXPECT_EQ((std::vector<std::string>{"c", "b"}), paths(history));

    history.setMaxSize(1);
    EXPECT_EQ((std::vector<std::string>{"c"}), paths(history));
    history.setMaxSize(0);
    post(NotificationType::FILE_UPLOADED, "d");
    EXPECT_TRUE(paths(history).empty());

    // d was posted while the limit was 0, and raising the limit does not bring it back.
    history.setMaxSize(500);
    post(NotificationType::FILE_UPLOADED, "e");
    EXPECT_EQ((std::vector<std::string>{"e"}), paths(history));
    history.unsubscribe();
    EXPECT_TRUE(paths(history).empty());
    post(NotificationType::FILE_UPLOADED, "f");
    EXPECT_TRUE(paths(history).empty());
}
