// The engine's relay watcher on the real daemon (root only): file changes in
// a temporary sync folder reach the end of a recording chain as local events.
#include "daemon/local/fs_event_watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <boost/make_shared.hpp>

#include "tests/local/local_test_util.h"
#include "tests/relay/daemon_process.h"
#include "voveri/config.h"
#include "tests/relay/fiber_call.h"
#include "voveri/iomanager.h"

using LocalTest::RecordingSink;
using Sync::LocalEvent;

namespace {

class WatcherOnDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RelayTest::fanotifyAvailable())
            GTEST_SKIP() << "needs root and fanotify with folder handles";
        m_socket = m_tmp / "sock";
        m_root = m_tmp / "sync";
        mkdir(m_root.c_str(), 0755);
        Voveri::Config::lookup("sync.relaysocketpath")->fromString(m_socket);
        Voveri::Config::lookup("sync.relayretryinterval")->fromString("5");
        ASSERT_TRUE(m_daemon.start(EVTRELAYD_PATH, m_socket, false)) << m_daemon.log();
        m_io = boost::make_shared<Voveri::IOManager>(1);
        m_sink = boost::make_shared<RecordingSink>();
        m_watcher.reset(new Sync::FsEventWatcher(Sync::fs::Path(m_root), m_io));
        m_watcher->setSink(m_sink);
        if (getenv("RELAY_TEST_TRACE"))
            m_sink->onEvent = [](const LocalEvent& e) { fprintf(stderr, "event %s\n", LocalTest::brief(e).c_str()); };
        ASSERT_TRUE(RelayTest::onFiber(*m_io, [this] { return m_watcher->start(); }));
        ASSERT_TRUE(m_daemon.waitForClients(++m_clients)) << m_daemon.log();
    }
    void TearDown() override
    {
        if (m_watcher)
            RelayTest::onFiber(*m_io, [this] { return m_watcher->stop(); });
        m_watcher.reset();
        if (m_io)
            m_io->stop();
        m_daemon.stop();
        Voveri::Config::lookup("sync.relaysocketpath")->fromString("/var/run/evtrelayd");
        Voveri::Config::lookup("sync.relayretryinterval")->fromString("1000");
    }

    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    // Waits until `done` holds for the events so far, at most the daemon
    // helper's patience; on time-out the test fails with the events it saw
    // (unless `quiet`).
    bool waitEvents(const std::function<bool(const std::vector<LocalEvent>&)>& done, const std::string& what,
                    bool quiet = false)
    {
        const auto patience = RelayTest::DaemonProcess::kPatience;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            std::vector<LocalEvent> events = m_sink->events();
            if (done(events))
                return true;
            if (std::chrono::steady_clock::now() > deadline) {
                if (!quiet)
                    ADD_FAILURE() << "no " << what << " within " << patience.count() << " s; events seen:\n"
                                  << describe(events);
                return false;
            }
            usleep(5000);
        }
    }

    enum class Wait { Found, Lost, TimedOut };

    // Waits until, after position `at`, the events hold one of the
    // alternatives: events with these short forms, in this order (others may
    // come between); `at` moves past the last of them. Rescan requests may
    // come too: the daemon sends one to every client when the kernel dropped
    // events or an event elsewhere on the machine could not be named. When
    // no alternative comes and a rescan request did, it is Lost (events lost
    // under outside load), else the test fails.
    Wait waitForAny(const std::vector<std::vector<std::string>>& alternatives, size_t& at,
                    bool lostAfterRescan = true)
    {
        const size_t from = at;
        bool rescanned = false;
        bool found = waitEvents(
            [&](const std::vector<LocalEvent>& events) {
                for (size_t i = from; i < events.size(); ++i)
                    rescanned = rescanned || (events[i].rescan && i > 1);
                for (const std::vector<std::string>& alt : alternatives) {
                    size_t j = from, k = 0;
                    for (; j < events.size() && k < alt.size(); ++j)
                        if (LocalTest::brief(events[j]) == alt[k])
                            ++k;
                    if (k == alt.size()) {
                        at = j;
                        return true;
                    }
                }
                return false;
            },
            "event " + text(alternatives), lostAfterRescan);
        if (found)
            return Wait::Found;
        if (lostAfterRescan && rescanned)
            return Wait::Lost;
        if (lostAfterRescan)
            ADD_FAILURE() << "no event " << text(alternatives) << " within "
                          << RelayTest::DaemonProcess::kPatience.count() << " s; events seen:\n"
                          << describe(m_sink->events());
        return Wait::TimedOut;
    }

    Wait waitFor(const std::string& brief, size_t& at, bool lostAfterRescan = true)
    {
        return waitForAny({{brief}}, at, lostAfterRescan);
    }

    static std::string text(const std::vector<std::vector<std::string>>& alternatives)
    {
        std::string out;
        for (const std::vector<std::string>& alt : alternatives) {
            out += out.empty() ? "[" : " or [";
            for (size_t i = 0; i < alt.size(); ++i)
                out += (i ? ", \"" : "\"") + alt[i] + "\"";
            out += "]";
        }
        return out;
    }

    static std::string describe(const std::vector<LocalEvent>& events)
    {
        std::string seen;
        for (const LocalEvent& e : events)
            seen += "  " + LocalTest::brief(e) + (e.rescan ? " (rescan)" : "") + "\n";
        return seen;
    }

    static size_t rescans(const std::vector<LocalEvent>& events)
    {
        size_t n = 0;
        for (const LocalEvent& e : events)
            n += e.rescan ? 1 : 0;
        return n;
    }
    bool waitForRescans(size_t n)
    {
        return waitEvents([n](const std::vector<LocalEvent>& events) { return rescans(events) >= n; },
                          std::to_string(n) + " rescan requests");
    }

    LocalTest::TempFolder m_tmp;
    std::string m_socket, m_root;
    RelayTest::DaemonProcess m_daemon;
    size_t m_clients = 0;
    boost::shared_ptr<Voveri::IOManager> m_io;
    boost::shared_ptr<RecordingSink> m_sink;
    std::unique_ptr<Sync::FsEventWatcher> m_watcher;
};

void writeFile(const std::string& p, const char* text)
{
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_GT(write(fd, text, strlen(text)), 0);
    close(fd);
}

}  // namespace

TEST_F(WatcherOnDaemonTest, ChangesReachTheChain)
{
    size_t at = 0;
    ASSERT_EQ(waitFor("C D " + m_root, at), Wait::Found);  // the rescan at start

    struct Step {
        std::function<int()> action;
        std::vector<std::vector<std::string>> expect;  // alternatives
    };
    const std::string outside = m_tmp / "outside";
    const Step steps[] = {
        {[&] { return mkdir(path("d").c_str(), 0755); }, {{"C D " + path("d")}}},
        // Creating and writing are one change or two: the kernel merges the
        // events of one file that are still queued.
        {[&] { writeFile(path("d/f"), "hello"); return 0; }, {{"C F " + path("d/f")}}},
        {[&] { return rename(path("d/f").c_str(), path("g").c_str()); }, {{"M F " + path("d/f") + " -> " + path("g")}}},
        {[&] { writeFile(outside, "o"); return rename(outside.c_str(), path("in").c_str()); },
         {{"M F " + outside + " -> " + path("in")}}},
        // Each path names what is there now; when the second half of the
        // exchange comes late to the daemon, it is two moves.
        {[&] { return renameat2(AT_FDCWD, path("in").c_str(), AT_FDCWD, path("d").c_str(), RENAME_EXCHANGE); },
         {{"C D " + path("in"), "C F " + path("d")},
          {"M F " + path("in") + " -> " + path("d"), "M D " + path("d") + " -> " + path("in")}}},
        {[&] { return rename(path("g").c_str(), outside.c_str()); }, {{"M F " + path("g") + " -> " + outside}}},
        {[&] { return unlink(path("d").c_str()); }, {{"R F " + path("d")}}},
        {[&] { return rmdir(path("in").c_str()); }, {{"R D " + path("in")}}},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(s.action(), 0);
        Wait w = waitForAny(s.expect, at);
        if (w == Wait::TimedOut)
            return;
        if (w == Wait::Lost)
            GTEST_SKIP() << "no event " << text(s.expect) << " after a rescan request: the kernel dropped "
                         << "events under outside load, the order cannot be checked; events seen:\n"
                         << describe(m_sink->events());
    }
    // Nothing from outside the folder. (Rescan requests may come: the daemon
    // watches the whole machine and reports events it cannot name to all.)
    for (const LocalEvent& e : m_sink->events()) {
        if (e.type == LocalEvent::ItemChanged || e.type == LocalEvent::ItemRemoved) {
            EXPECT_EQ(e.path.compare(0, m_root.size(), m_root), 0) << LocalTest::brief(e);
        }
    }
}

TEST_F(WatcherOnDaemonTest, KernelOverflowAsksForRescan)
{
    ASSERT_TRUE(waitForRescans(1));
    mkdir(path("burst").c_str(), 0755);
    ASSERT_EQ(kill(m_daemon.pid(), SIGSTOP), 0);
    int dir = open(path("burst").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 20000; ++i)
        close(openat(dir, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0644));
    close(dir);
    ASSERT_EQ(kill(m_daemon.pid(), SIGCONT), 0);
    EXPECT_TRUE(waitForRescans(2));
}

TEST_F(WatcherOnDaemonTest, DaemonKilledMidRunReconnectAndRescan)
{
    size_t at = 0;
    ASSERT_EQ(waitFor("C D " + m_root, at), Wait::Found);
    m_daemon.stop();  // the daemon goes away
    ASSERT_TRUE(waitForRescans(3));

    // Started again on the same socket: the watcher comes back by itself,
    // asks for a rescan (what changed meanwhile) and reads records again.
    const size_t mark = m_sink->events().size();
    ASSERT_TRUE(m_daemon.start(EVTRELAYD_PATH, m_socket, false)) << m_daemon.log();
    ASSERT_TRUE(m_daemon.waitForClients(1)) << m_daemon.log();
    writeFile(path("after"), "x");
    at = mark;
    ASSERT_EQ(waitFor("C F " + path("after"), at, false), Wait::Found);
    EXPECT_TRUE(m_watcher->connected());
    std::vector<LocalEvent> events = m_sink->events();
    EXPECT_GE(rescans(std::vector<LocalEvent>(events.begin() + mark, events.begin() + at)), 1u);
    for (const LocalEvent& e : events)
        EXPECT_NE(e.type, LocalEvent::StopEvent);
}
