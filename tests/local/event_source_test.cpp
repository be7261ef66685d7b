/*
 * Checks how EventSource passes local file events to its sink, and which ones it holds back. A
 * recording sink stores what arrives, and the tests compare short text forms of those events in
 * order. The first table covers one-shot ignore entries, matched by type and path. The second
 * covers sinks that throw: some engine exceptions become a notification, another is dropped
 * without one, and foreign exceptions reach the caller.
 */
#include "daemon/local/event_source.h"

#include <stdexcept>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "daemon/core/notification.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/http/exceptions.h"
#include "tests/local/local_test_util.h"
#include "voveri/exception.h"

using LocalTest::briefs;
using Sync::LocalEvent;
using Strings = std::vector<std::string>;

namespace {

// Builds an event for a file, which is the F in the expected texts. The new path matters for moves
// and stays empty otherwise.
LocalEvent ev(LocalEvent::EventType type, const std::string& path, const std::string& newPath = "")
{
    LocalEvent e;
    e.type = type;
    e.kind = LocalEvent::File;
    e.path = path;
    e.newPath = newPath;
    return e;
}

// The ignore entries are registered in order before the first event is sent, so a later entry can
// replace an earlier one for the same path.
struct IgnoreCase {
    const char* name;
    std::vector<std::pair<LocalEvent::EventType, std::string> > ignores;
    std::vector<LocalEvent> events;
    Strings delivered;
};

class IgnoreRules : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreRules, DropOneMatchingEventPerEntry)
{
    const IgnoreCase& c = GetParam();
    Sync::EventSource source;
    boost::shared_ptr<LocalTest::RecordingSink> sink = boost::make_shared<LocalTest::RecordingSink>();
    source.setSink(sink);
    {
        // The scheduler exists just while the entries are registered. They outlast it, since they
        // still filter the events sent after this block.
        Sync::TempScheduler scheduler;
        for (const auto& ignore : c.ignores)
            source.ignoreEvent(ignore.first, Sync::fs::Path(ignore.second));
    }
    for (const LocalEvent& e : c.events)
        source.sendEvent(e);
    EXPECT_EQ(c.delivered, briefs(sink->events()));
}

// Both names look the same on screen but differ in bytes, so a plain string comparison would not
// match them.
const std::string kNfc = "/s/caf\xC3\xA9";    // e-acute precomposed
const std::string kNfd = "/s/cafe\xCC\x81";   // e + combining acute

// In the first case the entry swallows one removal and is used up, so the second arrives, in the
// event's own spelling. In the third, the change passes without using up the removal entry, so the
// first removal is dropped and the second delivered. In the fourth, the second call turns the
// entry into one for changes, so the removal passes.
INSTANTIATE_TEST_SUITE_P(
    Table, IgnoreRules,
    ::testing::Values(
        IgnoreCase{"case_insensitive_and_one_shot",
                   {{LocalEvent::ItemRemoved, "/S/Report.TXT"}},
                   {ev(LocalEvent::ItemRemoved, "/s/report.txt"), ev(LocalEvent::ItemRemoved, "/s/report.txt")},
                   {"R F /s/report.txt"}},
        IgnoreCase{"normalisation_insensitive",
                   {{LocalEvent::ItemChanged, kNfd}},
                   {ev(LocalEvent::ItemChanged, kNfc)},
                   {}},
        IgnoreCase{"other_type_passes_and_entry_stays",
                   {{LocalEvent::ItemRemoved, "/s/a"}},
                   {ev(LocalEvent::ItemChanged, "/s/a"), ev(LocalEvent::ItemRemoved, "/s/a"),
                    ev(LocalEvent::ItemRemoved, "/s/a")},
                   {"C F /s/a", "R F /s/a"}},
        IgnoreCase{"second_call_replaces_the_type",
                   {{LocalEvent::ItemRemoved, "/s/a"}, {LocalEvent::ItemChanged, "/s/a"}},
                   {ev(LocalEvent::ItemRemoved, "/s/a"), ev(LocalEvent::ItemChanged, "/s/a")},
                   {"R F /s/a"}},
        IgnoreCase{"only_the_old_path_of_a_move_counts",
                   {{LocalEvent::ItemMoved, "/s/new"}},
                   {ev(LocalEvent::ItemMoved, "/s/old", "/s/new")},
                   {"M F /s/old -> /s/new"}}),
    [](const ::testing::TestParamInfo<IgnoreCase>& info) { return info.param.name; });

TEST(EventSource, ClearForgetsEveryEntryAndNoSinkIsHarmless)
{
    Sync::EventSource source;
    // The source has no sink yet, so this start event must not show up later. The expected list
    // has a single "start", from the call made after the sink is set.
    source.sendStartEvent();  // no sink: dropped quietly
    boost::shared_ptr<LocalTest::RecordingSink> sink = boost::make_shared<LocalTest::RecordingSink>();
    source.setSink(sink);
    EXPECT_EQ(sink, source.getSink());
    {
        Sync::TempScheduler scheduler;
        source.ignoreEvent(LocalEvent::ItemRemoved, Sync::fs::Path("/s/a"));
        // Clearing comes before the matching event is sent. Had the entry survived, the removal
        // would be missing from the result.
        source.clearIgnoredEvents();
    }
    source.sendEvent(ev(LocalEvent::ItemRemoved, "/s/a"));
    source.sendStartEvent();
    source.sendStopEvent();
    EXPECT_EQ((Strings{"R F /s/a", "start", "stop"}), briefs(sink->events()));
    EXPECT_TRUE(source.start());
    EXPECT_TRUE(source.stop());
}

/// Throws what the test asks for on the first event, then records.
class ThrowingSink : public LocalTest::RecordingSink {
public:
    // The function is copied and cleared before it is called, because nothing after a throwing
    // call would run. The event that sets it off is not recorded, and the next one is.
    void handleEvent(const LocalEvent& event) override
    {
        if (thrower) {
            boost::function<void()> fn = thrower;
            thrower.clear();
            fn();
        }
        RecordingSink::handleEvent(event);
    }
    boost::function<void()> thrower;
};

// A notification type of 0 means that none is expected, and the code and message of that row are
// then not compared.
struct FailureCase {
    const char* name;
    boost::function<void()> thrower;
    int64_t notificationType;  // 0: none
    int code;
    const char* message;
};

class SinkFailures : public ::testing::TestWithParam<FailureCase> {};

// Sends two events through a sink that fails on the first. That event is lost, the exception stays
// inside sendEvent, and the second event must still arrive.
TEST_P(SinkFailures, BecomeOneNotificationAndTheChainGoesOn)
{
    const FailureCase& c = GetParam();
    std::vector<Sync::Notification> seen;
    // The listener refers to the local `seen`, while the notification center outlives the test. It
    // is removed before the ASSERT below, which could otherwise leave early with the listener
    // still registered.
    int id = Sync::NotificationCenter::getInstance()->addListener(
        [&seen](const Sync::Notification& n, int) { seen.push_back(n); }, 0xFFFFFFFFULL);

    Sync::EventSource source;
    boost::shared_ptr<ThrowingSink> sink = boost::make_shared<ThrowingSink>();
    sink->thrower = c.thrower;
    source.setSink(sink);
    source.sendEvent(ev(LocalEvent::ItemChanged, "/s/first"));
    source.sendEvent(ev(LocalEvent::ItemChanged, "/s/second"));
    Sync::NotificationCenter::getInstance()->removeListener(id);

    EXPECT_EQ((Strings{"C F /s/second"}), briefs(sink->events()));
    if (c.notificationType == 0) {
        EXPECT_TRUE(seen.empty());
    } else {
        // An ASSERT rather than an EXPECT, because the lines below read the first element and need
        // it to exist.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(c.notificationType, seen[0].type);
        EXPECT_EQ(c.code, seen[0].code);
        EXPECT_EQ(c.message, seen[0].message);
    }
}

// An authorization failure and a protocol failure each have their own type, code and text. The
// general engine exception is swallowed without a notification.
INSTANTIATE_TEST_SUITE_P(
    Table, SinkFailures,
    ::testing::Values(
        FailureCase{"unauthorized", [] { VOVERI_THROW(Sync::UnauthorizedException()); },
                    Sync::NotificationType::ACCOUNT_ERROR_PERM, 1,
                    "Invalid credential in remote change detector"},
        FailureCase{"protocol", [] { VOVERI_THROW(Sync::ProtocolException()); },
                    Sync::NotificationType::NETWORK_ERROR_TRANS, 11,
                    "Incompatible server or protocol error in remote change detector"},
        FailureCase{"other_engine_error", [] { VOVERI_THROW(Voveri::Exception("boom")); }, 0, 0, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An exception from outside the engine's own family is not turned into a notification but leaves
// sendEvent. The source stays usable, as the second event shows.
TEST(EventSource, ForeignExceptionsReachTheCaller)
{
    Sync::EventSource source;
    boost::shared_ptr<ThrowingSink> sink = boost::make_shared<ThrowingSink>();
    sink->thrower = [] { throw std::runtime_error("not ours"); };
    source.setSink(sink);
    EXPECT_THROW(source.sendEvent(ev(LocalEvent::ItemChanged, "/s/a")), std::runtime_error);
    source.sendEvent(ev(LocalEvent::ItemChanged, "/s/b"));
    EXPECT_EQ((Strings{"C F /s/b"}), briefs(sink->events()));
}

}  // namespace
