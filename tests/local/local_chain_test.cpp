// The polling watcher, the scanner and the move filter on a real folder, with
// a recording sink where the local synchronizer would be. Time is a manual
// clock: a poll happens when the test moves it by the scan interval.

#include <algorithm>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "daemon/fs/link_buffer.h"
#include "daemon/local/fs_scanner.h"
#include "daemon/local/move_filter.h"
#include "daemon/local/simple_fs_watcher.h"
#include "tests/local/local_test_util.h"
#include "voveri/config.h"

namespace bfs = boost::filesystem;
using LocalTest::briefs;
using Sync::LocalEvent;
using Strings = std::vector<std::string>;

namespace {

/// Sits between the watcher and the scanner: a rescan runs while it holds the
/// gate, so a test that changes the folder or moves the clock under the gate
/// never races a scan (all events of one scan are queued at one time, as a
/// scan of a small folder is in real life).
class Gate : public Sync::EventFilter {
public:
    void handleEvent(const LocalEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sendEvent(event);
    }
    std::mutex mutex;
};

const long long T = 1500000000;
const unsigned long long kPollUs = 1000000;

class LocalChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"tarvik.movequiescetime", "sync.localscaninterval"})
            m_saved[name] = Voveri::Config::lookup(name)->toString();
        Voveri::Config::lookup("tarvik.movequiescetime")->fromString("50");
        Voveri::Config::lookup("sync.localscaninterval")->fromString("1");

        Sync::fs::Path root(dir.path());
        watcher = boost::make_shared<Sync::SimpleFsWatcher>(root, env.io);
        scanner = boost::make_shared<Sync::FsScanner>(root, snapshot, env.io);
        filter = boost::make_shared<Sync::MoveFilter>(env.io, snapshot, root);
        watcher->setSink(gate);
        gate->setSink(scanner);
        scanner->setSink(filter);
        filter->setSink(sink);
    }
    void TearDown() override
    {
        stop();
        for (const auto& saved : m_saved)
            Voveri::Config::lookup(saved.first)->fromString(saved.second);
    }

    void start() { env.run([this] { watcher->start(); }); }
    void stop() { env.run([this] { watcher->stop(); }); }
    /// Changes the folder while no rescan runs.
    template <class F>
    void change(F fn)
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        fn();
    }
    /// A new file with the time T.
    void create(const std::string& rel)
    {
        outside.write("staging");
        bfs::last_write_time(outside / "staging", T);
        bfs::rename(outside / "staging", dir / rel);
    }
    void pinFolder() { bfs::last_write_time(dir.path(), T); }

    /// Lets polls and the quiet time pass until `count` events have come out
    /// and returns them, the folder shown as "~". A folder whose entries
    /// changed is reported as changed by whichever poll sees its new time;
    /// those reports of `noise` folders are left out.
    Strings poll(size_t count, const Strings& noise = Strings())
    {
        Strings out;
        env.advanceUntil(
            [&] {
                for (const std::string& s : take()) {
                    if (std::find(noise.begin(), noise.end(), s) == noise.end())
                        out.push_back(s);
                }
                return out.size() >= count;
            },
            kPollUs / 10, 100000, &gate->mutex);
        return out;
    }
    Strings take() { return LocalTest::briefsUnder(sink->takeAll(), dir.path()); }

    LocalTest::ManualIo env;
    LocalTest::TempFolder dir;
    LocalTest::TempFolder outside;
    boost::shared_ptr<LocalTest::FakeSnapshot> snapshot = boost::make_shared<LocalTest::FakeSnapshot>();
    boost::shared_ptr<LocalTest::RecordingSink> sink = boost::make_shared<LocalTest::RecordingSink>();
    boost::shared_ptr<Gate> gate = boost::make_shared<Gate>();
    Sync::SimpleFsWatcher::ptr watcher;
    Sync::FsScanner::ptr scanner;
    Sync::MoveFilter::ptr filter;

private:
    std::map<std::string, std::string> m_saved;
};

TEST_F(LocalChainTest, FileAndFolderChangesComeOutAsEvents)
{
    create("a.txt");
    dir.mkdir("docs");
    bfs::last_write_time(dir / "docs", T);
    pinFolder();
    start();
    // The start event, then the first rescan: everything is new.
    EXPECT_EQ((Strings{"start", "C D ~", "C F ~/a.txt", "C D ~/docs"}), poll(4));

    const Strings noise{"C D ~", "C D ~/docs"};
    change([&] { create("new.txt"); });
    EXPECT_EQ((Strings{"C F ~/new.txt"}), poll(1, noise));

    change([&] { bfs::last_write_time(dir / "a.txt", T + 1); });
    EXPECT_EQ((Strings{"C F ~/a.txt"}), poll(1, noise));

    // Without a link buffer a rename is a removal and a change.
    change([&] { bfs::rename(dir / "new.txt", dir / "renamed.txt"); });
    EXPECT_EQ((Strings{"R F ~/new.txt", "C F ~/renamed.txt"}), poll(2, noise));

    change([&] { bfs::rename(dir / "renamed.txt", dir / "docs/renamed.txt"); });
    EXPECT_EQ((Strings{"R F ~/renamed.txt", "C F ~/docs/renamed.txt"}), poll(2, noise));

    // A folder that leaves goes with its contents, parent first.
    change([&] { bfs::rename(dir / "docs", outside / "docs"); });
    EXPECT_EQ((Strings{"R D ~/docs", "R F ~/docs/renamed.txt"}), poll(2, noise));

    // A rename that changes only the letter case is one move, spelt as on disk.
    change([&] { bfs::rename(dir / "a.txt", dir / "A.txt"); });
    EXPECT_EQ((Strings{"M F ~/a.txt -> ~/A.txt"}), poll(1, noise));

    change([&] { bfs::remove(dir / "A.txt"); });
    EXPECT_EQ((Strings{"R F ~/A.txt"}), poll(1, noise));
}

TEST_F(LocalChainTest, AMoveFoundThroughItsLinkBufferStaysAMove)
{
    create("a.txt");
    dir.mkdir("docs");
    bfs::last_write_time(dir / "docs", T);
    pinFolder();
    snapshot->add(dir.path(), true, 0);
    snapshot->add(dir / "docs", true, 0);
    snapshot->add(dir / "a.txt", false, T, Sync::CreateLinkBuffer(dir / "a.txt"));
    start();
    // Folders from the snapshot carry no time; the file is known.
    EXPECT_EQ((Strings{"start", "C D ~", "C D ~/docs"}), poll(3));

    // A poll sees a removal and a new file; the stored link buffer joins them.
    change([&] { bfs::rename(dir / "a.txt", dir / "docs/a.txt"); });
    EXPECT_EQ((Strings{"M F ~/a.txt -> ~/docs/a.txt"}), poll(1, Strings{"C D ~", "C D ~/docs"}));

    // A folder renamed just after a file was made in it: its move goes out
    // before the new file, so that the file lands in the moved server folder.
    dir.mkdir("work");
    bfs::last_write_time(dir / "work", T);
    snapshot->add(dir / "work", true, 0, Sync::CreateLinkBuffer(dir / "work"));
    EXPECT_EQ((Strings{"C D ~/work"}), poll(1, Strings{"C D ~", "C D ~/docs"}));
    change([&] {
        create("work/new.txt");
        bfs::rename(dir / "work", dir / "archive");
    });
    EXPECT_EQ((Strings{"M D ~/work -> ~/archive", "C F ~/archive/new.txt"}),
              poll(2, Strings{"C D ~", "C D ~/docs", "C D ~/archive"}));
}

TEST_F(LocalChainTest, ScanIntervalZeroPollsOnceAndALargeOneWraps)
{
    create("f");
    pinFolder();
    // 0: the rescan at start, then none however much time passes.
    Voveri::Config::lookup("sync.localscaninterval")->fromString("0");
    start();
    EXPECT_EQ((Strings{"start", "C D ~", "C F ~/f"}), poll(3));
    change([&] { create("g"); });
    for (int i = 0; i < 100; ++i)
        env.clock->advance(3600ULL * 1000000ULL);
    EXPECT_EQ(Strings{}, take());
    stop();
    EXPECT_EQ((Strings{"stop"}), take());

    // 4295 s times 1000000 wraps in 32 bits to 32704 microseconds: the next
    // poll comes within 33 ms, and the event 50 ms later (not 4295 s).
    Voveri::Config::lookup("sync.localscaninterval")->fromString("4295");
    start();
    EXPECT_EQ((Strings{"start", "C D ~", "C F ~/f", "C F ~/g"}), poll(4));
    change([&] { create("h"); });
    std::vector<std::string> seen;
    env.advanceUntil(
        [&] {
            for (const std::string& s : take())
                seen.push_back(s);
            return std::find(seen.begin(), seen.end(), "C F ~/h") != seen.end();
        },
        1000, 150, &gate->mutex);
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "C F ~/h"));
}

TEST_F(LocalChainTest, StopAndStartCyclesKeepPolling)
{
    create("f");
    pinFolder();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        start();
        start();  // a second start does nothing
        // Each start reloads the (empty) snapshot, so the whole folder is new again.
        Strings expected{"start", "C D ~", "C F ~/f"};
        for (int k = 0; k < cycle; ++k)
            expected.push_back("C F ~/g" + std::to_string(k));
        EXPECT_EQ(expected, poll(expected.size()));
        std::string name = "g" + std::to_string(cycle);
        change([&] { create(name); });
        EXPECT_EQ((Strings{"C F ~/" + name}), poll(1, Strings{"C D ~"}));
        stop();
        Strings rest = take();
        rest.erase(std::remove(rest.begin(), rest.end(), std::string("C D ~")), rest.end());
        EXPECT_EQ((Strings{"stop"}), rest);
        pinFolder();
    }
}

}  // namespace
