#include "daemon/local/move_filter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/local/local_test_util.h"
#include "voveri/config.h"

using LocalTest::briefs;
using Sync::LocalEvent;
using Strings = std::vector<std::string>;

namespace {

const LocalEvent::ItemType F = LocalEvent::File;
const LocalEvent::ItemType D = LocalEvent::Folder;

struct In {
    LocalEvent::EventType type;
    LocalEvent::ItemType kind;
    std::string path;     // relative to the sync folder
    std::string newPath;  // relative; for moves
};

class MoveFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedQuiesce = Voveri::Config::lookup("tarvik.movequiescetime")->toString();
        Voveri::Config::lookup("tarvik.movequiescetime")->fromString("50");
        filter = boost::make_shared<Sync::MoveFilter>(
            env.io, snapshot, Sync::fs::Path(dir.path()),
            [this](const std::string& link) { return links.count(link) ? links[link] : std::string(); });
        filter->setSink(sink);
    }
    void TearDown() override
    {
        send(LocalEvent::StopEvent);
        Voveri::Config::lookup("tarvik.movequiescetime")->fromString(m_savedQuiesce);
    }

    std::string abs(const std::string& rel) const { return rel.empty() ? rel : dir / rel; }
    void send(const In& in)
    {
        LocalEvent e;
        e.type = in.type;
        e.kind = in.kind;
        e.path = abs(in.path);
        e.newPath = abs(in.newPath);
        env.run([this, e] { filter->handleEvent(e); });
    }
    void send(LocalEvent::EventType type) { send(In{type, LocalEvent::None, "", ""}); }
    /// Sends a marker change and lets time pass until it arrives: everything
    /// queued before it has then been sent or dropped. Returns what arrived
    /// before the marker (folder path shown as "~").
    Strings drain()
    {
        send(In{LocalEvent::ItemChanged, F, "zz-marker", ""});
        env.advanceUntil(
            [this] {
                for (const LocalEvent& e : sink->events())
                    if (e.path == dir / "zz-marker")
                        return true;
                return false;
            },
            10000);
        Strings out = LocalTest::briefsUnder(sink->takeAll(), dir.path());
        out.erase(std::find(out.begin(), out.end(), "C F ~/zz-marker"), out.end());
        return out;
    }

    LocalTest::ManualIo env;
    LocalTest::TempFolder dir;
    LocalTest::TempFolder outside;
    boost::shared_ptr<LocalTest::FakeSnapshot> snapshot = boost::make_shared<LocalTest::FakeSnapshot>();
    std::map<std::string, std::string> links;  // link buffer -> resolved path
    boost::shared_ptr<LocalTest::RecordingSink> sink = boost::make_shared<LocalTest::RecordingSink>();
    Sync::MoveFilter::ptr filter;

private:
    std::string m_savedQuiesce;
};

struct FilterCase {
    const char* name;
    std::vector<In> events;
    Strings expected;
};

class MoveFilterCases : public MoveFilterTest, public ::testing::WithParamInterface<FilterCase> {
protected:
    void SetUp() override
    {
        MoveFilterTest::SetUp();
        // On disk: a file "moved" and a folder "folder"; the snapshot's rows
        // for "gone*" carry link buffers that resolve as the names say.
        dir.write("moved");
        dir.mkdir("folder");
        snapshot->add(dir / "gone", false, 1, "to-moved");
        snapshot->add(dir / "gone-out", false, 1, "to-outside");
        snapshot->add(dir / "gone-kind", false, 1, "to-folder");
        snapshot->add(dir / "gone-self", false, 1, "to-self");
        snapshot->add(dir / "gone-missing", false, 1, "to-nothing");
        snapshot->add(dir / "gone-dir", true, 0, "to-folder");
        outside.write("x");
        // A folder "work" renamed to "archive" with "x" in it renamed to "y".
        dir.mkdir("archive");
        dir.write("archive/y");
        dir.write("archive/same");
        snapshot->add(dir / "work", true, 0, "to-archive");
        snapshot->add(dir / "work/x", false, 1, "to-archive-y");
        snapshot->add(dir / "work/same", false, 1, "to-archive-same");
        links["to-archive"] = dir / "archive";
        links["to-archive-y"] = dir / "archive/y";
        links["to-archive-same"] = dir / "archive/same";
        links["to-moved"] = dir / "moved";
        links["to-outside"] = outside / "x";
        links["to-folder"] = dir / "folder";
        links["to-self"] = dir / "GONE-SELF";
        links["to-nothing"] = dir / "nothing-here";
    }
};

TEST_P(MoveFilterCases, SendsWhatIsLeftWhenDue)
{
    send(LocalEvent::StartEvent);
    sink->clear();
    for (const In& in : GetParam().events)
        send(in);
    EXPECT_EQ(GetParam().expected, drain());
}

const LocalEvent::EventType C = LocalEvent::ItemChanged;
const LocalEvent::EventType M = LocalEvent::ItemMoved;
const LocalEvent::EventType R = LocalEvent::ItemRemoved;

INSTANTIATE_TEST_SUITE_P(
    Table, MoveFilterCases,
    ::testing::Values(
        FilterCase{"single_change_unchanged", {{C, F, "a", ""}}, {"C F ~/a"}},
        FilterCase{"newer_event_supersedes", {{C, F, "a", ""}, {R, F, "b", ""}, {C, F, "a", ""}},
                   {"R F ~/b", "C F ~/a"}},
        FilterCase{"kind_and_case_are_separate_keys",
                   {{C, F, "a", ""}, {C, D, "a", ""}, {C, F, "A", ""}},
                   {"C F ~/a", "C D ~/a", "C F ~/A"}},
        FilterCase{"undisturbed_move", {{M, D, "a", "b"}}, {"M D ~/a -> ~/b"}},
        FilterCase{"move_survives_a_second_change_at_its_destination",
                   {{M, F, "a", "b"}, {C, F, "b", ""}},
                   {"M F ~/a -> ~/b"}},
        FilterCase{"split_halves_of_two_moves_recombine",
                   {{M, F, "a", "b"}, {M, F, "c", "d"}, {C, F, "b", ""}, {C, F, "d", ""}},
                   {"M F ~/a -> ~/b", "M F ~/c -> ~/d"}},
        FilterCase{"replaced_removal_breaks_the_link",
                   {{M, F, "a", "b"}, {R, F, "a", ""}},
                   {"C F ~/b", "R F ~/a"}},
        FilterCase{"removal_with_a_resolvable_link_becomes_a_move",
                   {{R, F, "gone", ""}},
                   {"M F ~/gone -> ~/moved"}},
        FilterCase{"folder_removal_with_a_resolvable_link_becomes_a_move",
                   {{R, D, "gone-dir", ""}},
                   {"M D ~/gone-dir -> ~/folder"}},
        FilterCase{"removal_resolving_outside_stays",
                   {{R, F, "gone-out", ""}}, {"R F ~/gone-out"}},
        FilterCase{"removal_resolving_to_another_kind_stays",
                   {{R, F, "gone-kind", ""}}, {"R F ~/gone-kind"}},
        FilterCase{"removal_resolving_to_a_missing_item_stays",
                   {{R, F, "gone-missing", ""}}, {"R F ~/gone-missing"}},
        FilterCase{"removal_without_a_row_stays", {{R, F, "unknown", ""}}, {"R F ~/unknown"}},
        FilterCase{"move_onto_itself_is_dropped", {{M, F, "a", "a"}}, {}},
        // A change inside a folder that then moves follows the folder, and
        // goes out after its move (the old path is gone by then).
        FilterCase{"change_inside_a_moved_folder_follows_it",
                   {{C, F, "work/new.txt", ""}, {C, D, "work/sub", ""}, {C, F, "workshop/x", ""},
                    {R, F, "work/gone", ""}, {M, D, "work", "archive"}},
                   {"C F ~/workshop/x", "R F ~/work/gone", "M D ~/work -> ~/archive", "C F ~/archive/new.txt",
                    "C D ~/archive/sub"}},
        // So does a move that ends inside it: the server file is moved once,
        // after its folder, from where the folder's move put it.
        FilterCase{"move_inside_a_moved_folder_follows_it",
                   {{M, F, "work/x", "work/y"}, {M, F, "other", "work/z"}, {M, D, "work", "archive"}},
                   {"M D ~/work -> ~/archive", "M F ~/archive/x -> ~/archive/y", "M F ~/other -> ~/archive/z"}},
        // The scanner's order for the same: the folder's removal first, then
        // its old contents, then the new paths. The old contents are taken
        // from inside the folder's new place, where the server has them
        // once the folder's move is sent.
        FilterCase{"old_contents_reported_after_a_folder_move_follow_it",
                   {{R, D, "work", ""}, {R, F, "work/x", ""}, {R, F, "work/same", ""}, {R, F, "work/deleted", ""},
                    {C, D, "archive", ""}, {C, F, "archive/same", ""}, {C, F, "archive/y", ""}},
                   {"M D ~/work -> ~/archive", "M F ~/archive/x -> ~/archive/y", "R F ~/archive/deleted",
                    "C F ~/archive/same"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(MoveFilterTest, RemovalResolvingToItselfIsDropped)
{
    // The link resolves to the removed path in another case: the same item.
    dir.write("GONE-SELF");
    snapshot->add(dir / "gone-self", false, 1, "to-self");
    links["to-self"] = dir / "GONE-SELF";
    send(LocalEvent::StartEvent);
    sink->clear();
    send(In{R, F, "gone-self", ""});
    EXPECT_EQ(Strings{}, drain());
}

TEST_F(MoveFilterTest, StopDropsWaitingEventsIsPassedLastAndRestartWorks)
{
    // A stop before any start is passed on at once.
    send(LocalEvent::StopEvent);
    EXPECT_EQ((Strings{"stop"}), briefs(sink->events()));
    sink->clear();

    send(LocalEvent::StartEvent);
    send(In{C, F, "early", ""});
    env.advanceUntil([this] { return sink->events().size() >= 2; }, 10000);
    send(In{C, F, "waiting", ""});
    send(In{M, F, "m1", "m2"});
    send(LocalEvent::StopEvent);  // returns once the run fiber has ended
    EXPECT_EQ((Strings{"start", "C F " + (dir / "early"), "stop"}), briefs(sink->events()));
    sink->clear();

    // A restarted filter runs again and sends nothing left from before.
    send(LocalEvent::StartEvent);
    send(In{C, F, "later", ""});
    Strings after = drain();
    EXPECT_EQ((Strings{"start", "C F ~/later"}), after);

    send(LocalEvent::StopEvent);
    send(LocalEvent::StopEvent);  // a second stop is passed on too
    EXPECT_EQ((Strings{"stop", "stop"}), briefs(sink->events()));
    sink->clear();
    send(LocalEvent::StartEvent);
    EXPECT_EQ((Strings{"start"}), drain());
}

TEST_F(MoveFilterTest, WaitForRoomHoldsUntilHalfTheQueueHasGoneOn)
{
    send(LocalEvent::StartEvent);
    for (int i = 0; i < 10; ++i)
        send(In{C, F, "f" + std::to_string(i), ""});
    // Nothing is due while the clock stands: the queue stays full.
    std::atomic<bool> no(false), yes(true);
    env.run([&] {
        filter->waitForRoom(8, no);  // a caller that stops waiting returns at once
        filter->waitForRoom(11, yes);  // room left: returns at once
        return 0;
    });
    std::future<size_t> waited = env.start([&] {
        filter->waitForRoom(8, yes);
        return sink->events().size();
    });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_TRUE(env.advanceUntil(
        [&] { return waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    // At most four were left queued (one more may be on its way out).
    EXPECT_GE(waited.get(), 1u + 5u);
}

TEST_F(MoveFilterTest, QuiesceTimeZeroSendsAtOnce)
{
    Voveri::Config::lookup("tarvik.movequiescetime")->fromString("0");
    send(LocalEvent::StartEvent);
    sink->clear();
    send(In{C, F, "a", ""});
    // No time passes at all: the event still arrives.
    sink->waitForType(LocalEvent::ItemChanged);
    EXPECT_EQ((Strings{"C F " + (dir / "a")}), briefs(sink->events()));
}

}  // namespace
