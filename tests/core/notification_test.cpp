/*
 * Exercises the process-wide notification centre together with the text forms of notifications and
 * result codes. Listeners are registered through a fixture that remembers their ids, notifications
 * are posted, and what the callbacks recorded in local containers is compared with the expected
 * order and content. Since the centre outlives each test, every listener has to be removed again
 * before the next one runs. A log sink is attached where the handling of failing listeners has to
 * be observed, and table-driven tests cover names, formatting and the paths that must not be
 * announced.
 */
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/core/result_code.h"
#include "voveri/log.h"

using namespace Sync;
namespace NT = Sync::NotificationType;

namespace {

/// Registers listeners for one test and removes them afterwards (the centre
/// lives for the whole process).
class CenterTest : public ::testing::Test {
protected:
    NotificationCenter* center = NotificationCenter::getInstance();
    std::vector<int> ids;

    // Tests register through this helper rather than calling the centre directly, so that TearDown
    // also cleans up after a failed assertion.
    int add(const NotificationCenter::Callback& cb, uint64_t mask)
    {
        ids.push_back(center->addListener(cb, mask));
        return ids.back();
    }
    void TearDown() override
    {
        // A test may already have removed some of these ids; removing an id that is no longer
        // registered changes nothing.
        for (int id : ids)
            center->removeListener(id);
    }
};

TEST_F(CenterTest, MasksSelectWhatEachListenerGets)
{
    // The callbacks hold references to these locals and stay registered until TearDown, so nothing
    // may be posted once the test body has returned.
    std::vector<int64_t> all, transfers, none;
    add([&](const Notification& n, int) { all.push_back(n.type); }, NT::ALL);
    // A mask may combine types: 0x60 has the bits 0x20 and 0x40 set and selects uploads and
    // downloads, while a mask of 0 selects nothing.
    add([&](const Notification& n, int) { transfers.push_back(n.type); }, 0x60);
    add([&](const Notification& n, int) { none.push_back(n.type); }, 0);

    const int64_t posted[] = {NT::APP_STATE, NT::FILE_UPLOADED, NT::FILE_DOWNLOADED, NT::SNAPSHOT_ACCESS_FAILURE,
                              NT::BRINTEL_SYNC_STATE, (int64_t)0x80000000LL};
    for (int64_t type : posted)
        center->postMessage(type, 0, "m");
    EXPECT_EQ(std::vector<int64_t>(std::begin(posted), std::end(posted)), all);
    EXPECT_EQ((std::vector<int64_t>{NT::FILE_UPLOADED, NT::FILE_DOWNLOADED}), transfers);
    EXPECT_TRUE(none.empty());
    // This type is negative, yet its low 32 bits are 0x80000000 and so overlap ALL, which is
    // 0xFFFFFFFF. A mask stored as a negative 64-bit -1 would differ from the positive value
    // checked below.
    EXPECT_EQ(-2147483648LL, (long long)NT::SNAPSHOT_ACCESS_FAILURE);
    EXPECT_EQ(4294967295LL, (long long)NT::ALL);
}

TEST_F(CenterTest, IdsAndReentrantPosting)
{
    int first = add([](const Notification&, int) {}, NT::ALL);
    int second = add([](const Notification&, int) {}, NT::ALL);
    EXPECT_EQ(first + 1, second);
    center->removeListener(first);
    center->removeListener(987654);  // not registered: nothing changes
    // Ids keep counting up after a removal: the freed first id is not handed out again, so a stale
    // id cannot hit a newer listener.
    int third = add([](const Notification&, int) {}, NT::ALL);
    EXPECT_EQ(second + 1, third);
    EXPECT_TRUE(center->hasListeners());

    // One listener posts from inside its callback and removes itself; the
    // nested notification arrives before the outer delivery goes on.
    std::vector<std::string> order;
    int selfRemoving = 0;
    selfRemoving = add(
        [&](const Notification& n, int id) {
            order.push_back("a:" + n.message);
            if (n.message == "outer") {
                center->postMessage(NT::APP_STATE, 0, "inner");
                // The second callback argument is the listener's own id. Both this call and the
                // nested post re-enter the centre on the same thread, so delivery must not block
                // them.
                center->removeListener(id);
            }
        },
        NT::APP_STATE);
    add([&](const Notification& n, int) { order.push_back("b:" + n.message); }, NT::APP_STATE);
    center->postMessage(NT::APP_STATE, 0, "outer");
    center->postMessage(NT::APP_STATE, 0, "later");
    // "outer" reaches a, which posts "inner" to a and b before removing itself; only then does b
    // get "outer". "later" finds b alone.
    EXPECT_EQ((std::vector<std::string>{"a:outer", "a:inner", "b:inner", "b:outer", "b:later"}), order);
    (void)selfRemoving;
}

/// Keeps the messages logged while it is attached.
struct Capture : Voveri::LogSink {
    std::vector<std::string> lines;
    // Guards lines, because a sink can be called from whichever thread logs.
    std::mutex mutex;
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long, void*,
             Voveri::Log::Level level, const std::string& message, const char*, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Joins level, category and message with blanks, the form that the prefix check in the
        // next test relies on.
        lines.push_back(std::string(Voveri::Log::levelName(level)) + " " + category + " " + message);
    }
};

TEST_F(CenterTest, AThrowingListenerNeverReachesThePoster)
{
    boost::shared_ptr<Capture> capture(new Capture);
    Voveri::Log::addSink(capture);
    int reached = 0;
    add([](const Notification&, int) { throw std::runtime_error("listener broke"); }, NT::ALL);
    add(NotificationCenter::Callback(), NT::ALL);  // empty: calling it throws
    add([&](const Notification&, int) { ++reached; }, NT::ALL);
    // The two failing listeners were added first, so the counter reaches 1 only if delivery
    // continues past both exceptions.
    EXPECT_NO_THROW(center->postForPath(NT::SYNC_ITEM_CHANGED, "/a", 0));
    EXPECT_EQ(1, reached);
    // Detached before ASSERT_EQ, which leaves the function on failure and would otherwise keep the
    // sink attached for later tests. Two lines are expected, one for each listener that throws.
    Voveri::Log::removeSink(capture);
    ASSERT_EQ(2u, capture->lines.size());
    EXPECT_EQ(0u, capture->lines[0].find("ERROR sync:notification_center Listener "));
    EXPECT_NE(std::string::npos, capture->lines[0].find("listener broke")) << capture->lines[0];
}

TEST(NotificationText, TypeNamesAndTextForm)
{
    // Only exact values have names: the combination 0x60 has none, and positive 0x80000000 is a
    // different 64-bit number from SNAPSHOT_ACCESS_FAILURE, which is -2147483648.
    const struct {
        int64_t type;
        const char* name;
    } names[] = {{NT::APP_STATE, "APP_STATE"},
                 {NT::BRINTEL_SYNC_STATE, "BRINTEL_SYNC_STATE"},
                 {NT::SNAPSHOT_ACCESS_FAILURE, "SNAPSHOT_ACCESS_FAILURE"},
                 {NT::ALL, "ALL"},
                 {0x2000, "<unknown>"},
                 {0, "<unknown>"},
                 {0x60, "<unknown>"},
                 {0x80000000LL, "<unknown>"}};
    for (const auto& n : names)
        EXPECT_STREQ(n.name, notificationTypeName(n.type)) << n.type;

    // How the code is printed depends on the type: file transfers show the result name, so 5 gives
    // "<unknown>", while APP_STATE shows the plain number, even -1. Empty fields keep their label
    // and the blank after it.
    const struct {
        Notification n;
        const char* text;
    } forms[] = {
        {Notification(NT::FILE_DOWNLOADED, 4010, "/S/a.txt", ""),
         "\nNotification: \n  Type:    FILE_DOWNLOADED\n  Code:    kDownloadHashMismatch\n  Path:    /S/a.txt\n"
         "  Message: \n"},
        {Notification(NT::FILE_UPLOADED, 5, "", ""),
         "\nNotification: \n  Type:    FILE_UPLOADED\n  Code:    <unknown>\n  Path:    \n  Message: \n"},
        {Notification(NT::APP_STATE, 4, "", "running"),
         "\nNotification: \n  Type:    APP_STATE\n  Code:    4\n  Path:    \n  Message: running\n"},
        {Notification(NT::APP_STATE, -1, "", ""),
         "\nNotification: \n  Type:    APP_STATE\n  Code:    -1\n  Path:    \n  Message: \n"},
    };
    for (const auto& f : forms) {
        std::ostringstream os;
        os << f.n;
        EXPECT_EQ(f.text, os.str());
    }
}

TEST(ResultCodes, ErrorsAndNames)
{
    // Being an error and having a name are independent: 17 and 3004 are errors without a name, 1
    // has a name but is no error. The boundary lies between 16, which is no error, and 17.
    const struct {
        int code;
        bool error;
        const char* name;
    } cases[] = {
        {16, false, "kNoError"},         {17, true, "<unknown>"},          {0, false, "<unknown>"},
        {-1, false, "<unknown>"},        {1000, true, "kUnknownError"},    {4011, true, "kDownloadContentMissing"},
        {3004, true, "<unknown>"},       {5, false, "<unknown>"},          {2001, true, "kProxyError"},
        {4004, true, "kLocalDeleteFailed"}, {1, false, "kUploadSuccess"}, {3014, true, "kUploadErrorPathContainsInvalidCharacter"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, isErrorCode(c.code)) << c.code;
        EXPECT_STREQ(c.name, resultCodeName(c.code)) << c.code;
    }
}

} // namespace

TEST_F(CenterTest, NotificationsNeverNameTheEnginesOwnTemporaries)
{
    std::vector<std::string> paths;
    add([&](const Notification& n, int) { paths.push_back(n.path); }, NT::ALL);
    // Only the last path component counts, and it must start with a dot. The moving and replaced
    // forms end in a hexadecimal part and a number, as in 1f-12; the new form ends in a number
    // alone. A missing number, a stray letter as in 3x, or XYZ in the hexadecimal place makes it
    // an ordinary file.
    const struct {
        const char* path;
        bool temporary;
    } cases[] = {
        {"/home/u/Lumora/Docs/.keep.txt.lumora-moving-921804b0-0", true},
        {"/home/u/Lumora/Docs/.a b.lumora-replaced-1f-12", true},
        {"/home/u/Lumora/.lumora-new-3", true},
        {".x.lumora-moving-ab-1", true},
        {"/home/u/Lumora/Docs/keep.txt", false},
        {"/home/u/Lumora/Docs/.keep.txt", false},
        {"/home/u/Lumora/Docs/keep.txt.lumora-moving-921804b0-0", false},  // not hidden: the user's
        {"/home/u/Lumora/Docs/.keep.txt.lumora-moving-XYZ-0", false},
        {"/home/u/Lumora/Docs/.keep.txt.lumora-moving-ab-", false},
        {"/home/u/Lumora/.lumora-new-", false},
        {"/home/u/Lumora/.lumora-new-3x", false},
        {"/home/u/Lumora/.lumora-moving-ab-1/inside.txt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.temporary, isEngineTemporary(c.path));
        paths.clear();
        center->post(Notification(NT::FILE_UPLOADED, 16, c.path, std::string()));
        center->postForPath(NT::SYNC_ITEM_CHANGED, c.path, 0);
        // Both ways of posting have to apply the filter: a temporary path yields 0 deliveries, any
        // other path 2, and a count of 1 would mean that the two disagree.
        EXPECT_EQ(c.temporary ? 0u : 2u, paths.size());
    }
}
