// The relay watcher against a fake relay: a socket of the test that writes
// crafted records.
#include "daemon/local/fs_event_watcher.h"

#include <chrono>
#include <thread>
#include <cctype>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "relay/proto/record.h"
#include "tests/local/local_test_util.h"
#include "voveri/config.h"
#include "tests/relay/fiber_call.h"
#include "voveri/iomanager.h"

using namespace Relay;
using LocalTest::RecordingSink;
using LocalTest::TempFolder;
using Sync::LocalEvent;

namespace {

// Plays the relay's end of the socket. Listening and accepted connections are handled apart, so a
// test can take the listener away while a connection stays open, or bring it back later under the
// same path. What the watcher receives is exactly the bytes passed to send, on the descriptor that
// accept returned.
class FakeRelay {
public:
    explicit FakeRelay(const std::string& path) : m_path(path) { listenAgain(); }
    ~FakeRelay()
    {
        for (int fd : m_conns)
            close(fd);
        stopListening();
    }
    void listenAgain()
    {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m_path.c_str());
        // A socket file left at this path would make bind fail with EADDRINUSE, so it is removed
        // first. That also lets listenAgain run more than once for one path.
        unlink(m_path.c_str());
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_listen, 5), 0);
    }
    void stopListening()
    {
        // The guard and the reset to -1 keep the destructor from closing a descriptor a second
        // time when a test has already stopped the listener. Accepted connections are not touched
        // here.
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
        unlink(m_path.c_str());
    }
    // The next connection (the watcher connects before start returns, or on
    // its own when it reconnects).
    int accept()
    {
        // Blocks until a client connects, so a test can also use it to wait for the watcher to
        // come back.
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        m_conns.push_back(fd);
        return fd;
    }
    // Writes the bytes in pieces of at most chunk bytes, the last one shorter: 10 bytes with chunk
    // 3 go out as 3, 3, 3 and 1. The chunk must be above zero, or the offset would never advance.
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that ends the
    // test program.
    static void send(int fd, const std::string& bytes, size_t chunk)
    {
        for (size_t off = 0; off < bytes.size(); off += chunk) {
            size_t n = std::min(chunk, bytes.size() - off);
            ASSERT_EQ(::send(fd, bytes.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        }
    }

private:
    std::string m_path;
    int m_listen = -1;
    std::vector<int> m_conns;
};


// A listening socket whose backlog is full: it never accepts, so a connect
// to it waits for ever unless the client gives up.
class FullBacklogRelay {
public:
    explicit FullBacklogRelay(const std::string& path) : m_path(path)
    {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m_path.c_str());
        unlink(m_path.c_str());
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The smallest backlog, so that a few pending connections are enough to fill the queue.
        EXPECT_EQ(listen(m_listen, 0), 0);
        // Fill the queue with connections nobody accepts.
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so that the connect which finds the queue full returns with EAGAIN and
            // ends the loop. A blocking one would hang the test in the very state it wants to set
            // up.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                ::close(fd);
                break;
            }
            m_fillers.push_back(fd);
        }
        // With no filler in the queue, the failed connect would not show that the backlog is full.
        EXPECT_FALSE(m_fillers.empty());
    }
    ~FullBacklogRelay() { close(); }
    // Frees a client stuck in connect (the listener goes away).
    void close()
    {
        for (int fd : m_fillers)
            ::close(fd);
        m_fillers.clear();
        // Both a test's unblock callback and the destructor may call close. Unlinking only while
        // the listener is still open keeps a later call from removing a socket file that someone
        // else has since bound to the path.
        if (m_listen >= 0) {
            ::close(m_listen);
            unlink(m_path.c_str());
        }
        m_listen = -1;
    }

private:
    std::string m_path;
    int m_listen = -1;
    std::vector<int> m_fillers;
};

// Runs a real watcher against a socket in a temporary folder and records what it reports. Tests
// call start and stop through the IOManager, then wait on the sink, because events arrive while
// the test's own thread goes on.
class FsEventWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_socket = m_tmp / "relay.sock";
        m_root = m_tmp / "sync";
        Voveri::Config::lookup("sync.relaysocketpath")->fromString(m_socket);
        Voveri::Config::lookup("sync.relayretryinterval")->fromString("5");
        // Each reported loss rescans at once unless a test says otherwise.
        Voveri::Config::lookup("sync.localscaninterval")->fromString("0");
        m_io = boost::make_shared<Voveri::IOManager>(1);
        m_sink = boost::make_shared<RecordingSink>();
        m_watcher.reset(new Sync::FsEventWatcher(Sync::fs::Path(m_root), m_io));
        m_watcher->setSink(m_sink);
    }
    void TearDown() override
    {
        // The order matters: stop needs a running IOManager to execute on, so the manager is
        // stopped last, after the watcher is gone. The settings are shared by the whole process
        // and are put back so that later tests do not inherit this fixture's values.
        stop();
        m_watcher.reset();
        m_io->stop();
        Voveri::Config::lookup("sync.relaysocketpath")->fromString(Relay::RELAY_SOCKET_PATH);
        Voveri::Config::lookup("sync.relayretryinterval")->fromString("1000");
        Voveri::Config::lookup("sync.relayconnecttimeout")->fromString("2000");
        Voveri::Config::lookup("sync.localscaninterval")->fromString("5");
    }
    bool start() { return RelayTest::onFiber(*m_io, [this] { return m_watcher->start(); }); }
    void stop() { RelayTest::onFiber(*m_io, [this] { return m_watcher->stop(); }); }
    /// Runs start or stop on the engine's fiber and waits at most 10 s for
    /// it; a call still blocked then is a failure, and `unblock` frees it.
    bool withinDeadline(bool starting, const std::function<void()>& unblock)
    {
        // A packaged_task can be moved but not copied. Holding it by shared pointer makes the
        // scheduled lambda copyable and keeps the task alive until it has run.
        auto task = std::make_shared<std::packaged_task<bool()>>(
            [this, starting] { return starting ? m_watcher->start() : m_watcher->stop(); });
        std::future<bool> done = task->get_future();
        m_io->schedule([task] { (*task)(); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << (starting ? "start" : "stop") << " still blocked after 10 s";
            unblock();
        }
        // After a time-out this still waits for the call to end, so unblock has to free it for
        // real. The lambda uses the fixture, which must not go away while the call is running.
        return done.get();
    }

    // Counts only rescan requests for the sync folder itself. An ordinary change of that folder
    // has the same path but not the rescan flag.
    size_t rescans(const std::vector<LocalEvent>& events) const
    {
        size_t n = 0;
        for (const LocalEvent& e : events)
            n += e.rescan && e.path == m_root ? 1 : 0;
        return n;
    }
    // The count covers everything since the sink was last cleared, the rescan of the start
    // included. Waiting for 4 after a start therefore means three more.
    void waitForRescans(size_t n)
    {
        m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return rescans(e) >= n; });
    }

    TempFolder m_tmp;
    std::string m_socket, m_root;
    boost::shared_ptr<Voveri::IOManager> m_io;
    boost::shared_ptr<RecordingSink> m_sink;
    std::unique_ptr<Sync::FsEventWatcher> m_watcher;
};

}  // namespace

TEST_F(FsEventWatcherTest, StartFailsWhenTheRelayIsAway)
{
    // No socket exists at the path yet. A failed start must leave no trace in the sink, not even a
    // start event.
    EXPECT_FALSE(start());
    EXPECT_FALSE(m_watcher->connected());
    EXPECT_TRUE(m_sink->events().empty());
}

TEST_F(FsEventWatcherTest, RelayThatDoesNotAcceptCountsAsAway)
{
    // A short limit lets several connection attempts run out within the deadlines below.
    Voveri::Config::lookup("sync.relayconnecttimeout")->fromString("200");
    {
        // At start: the engine is told at once that the relay cannot be
        // used (it polls instead).
        FullBacklogRelay stuck(m_socket);
        EXPECT_FALSE(withinDeadline(true, [&] { stuck.close(); }));
        EXPECT_FALSE(m_watcher->connected());
        EXPECT_TRUE(m_sink->events().empty());
    }

    // Later, while reconnecting: each attempt gives up, a rescan follows
    // each, and a stop is not held up by an attempt.
    {
        FakeRelay relay(m_socket);
        ASSERT_TRUE(start());
        int conn = relay.accept();
        waitForRescans(1);
        // The full listener takes over the path before the connection is closed. Closing first
        // could let the watcher reconnect to the listener that still accepts, and the stuck case
        // would not be tested.
        relay.stopListening();
        FullBacklogRelay stuck(m_socket);
        close(conn);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // One of the four rescans belongs to the start, so three must come while the relay is
        // stuck. The deadline makes a watcher that gives up fail the check below instead of
        // looping here for ever.
        while (rescans(m_sink->events()) < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(rescans(m_sink->events()), 4u) << "rescans while the relay does not accept";
        EXPECT_FALSE(m_watcher->connected());
        EXPECT_TRUE(withinDeadline(false, [&] { stuck.close(); }));
    }
    // The stop event must be the last one: no rescan may follow from an attempt that was under
    // way.
    EXPECT_EQ(m_sink->events().back().type, LocalEvent::StopEvent);
}

TEST_F(FsEventWatcherTest, CraftedRecordsBecomeTheRightEventsHoweverTheyAreSplit)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    EXPECT_TRUE(start());  // already running: no second connection
    int conn = relay.accept();
    waitForRescans(1);

    const std::string in = m_root + "/a", dir = m_root + "/d", out = m_tmp / "outside";
    // The records form one stream whose events must come out in this order. The mode decides
    // between file and folder: 0100644 is a regular file, 040755 a directory.
    std::string stream;
    RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with(out, 0100644)});
    RecordWriter::append(stream, FSE_CONTENT_MODIFIED, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, FSE_STAT_CHANGED, 1, {RecordItem::with(in, 0100600)});
    RecordWriter::append(stream, FSE_CREATE_DIR, 1, {RecordItem::with(dir, 040755)});
    RecordWriter::append(stream, FSE_DELETE, 1, {RecordItem::with(dir, 040755)});
    // A rename stays a move when either end is in the sync folder, and gives nothing when both are
    // outside. An exchange becomes a change for each end inside: the first one below gives two
    // events, the second only one.
    RecordWriter::append(stream, FSE_RENAME, 1, {RecordItem::with(out, 0100644), RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, FSE_RENAME, 1, {RecordItem::with(in, 0100644), RecordItem::with(out, 0100644)});
    RecordWriter::append(stream, FSE_RENAME, 1, {RecordItem::with(out, 0100644), RecordItem::with(out + "2", 0100644)});
    RecordWriter::append(stream, FSE_EXCHANGE, 1, {RecordItem::with(in, 0100644), RecordItem::with(dir, 040755)});
    RecordWriter::append(stream, FSE_EXCHANGE, 1, {RecordItem::with(out, 0100644), RecordItem::with(in, 0100644)});
    // These records are expected to give no event, and they must not upset the reading of what
    // follows.
    RecordWriter::append(stream, FSE_FINDER_INFO_CHANGED, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, 12345, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, -1, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, FSE_DELETE, 1, {});  // no path
    {
        // The first two records lack a usable mode, one having none and the other a single byte,
        // and give no event. The third is complete but for the NUL and must still be reported.
        std::string noMode, shortMode, unterminated;
        RecordWriter::putHeader(noMode, FSE_DELETE, 1);
        RecordWriter::putString(noMode, in);
        RecordWriter::putDone(noMode);
        RecordWriter::putHeader(shortMode, FSE_CREATE_FILE, 1);
        RecordWriter::putString(shortMode, in);
        RecordWriter::putArgument(shortMode, FSE_ARG_MODE, "\x00", 1);
        RecordWriter::putDone(shortMode);
        // A path without its NUL byte is read only as far as its length says.
        RecordWriter::putHeader(unterminated, FSE_CREATE_FILE, 1);
        // The length counts the folder's path plus the two characters of "/u" and leaves out the
        // NUL. A reader that relied on the terminator would run on into the next argument.
        RecordWriter::putArgument(unterminated, FSE_ARG_STRING, (m_root + "/u").data(), m_root.size() + 2);
        RecordWriter::putUint32Argument(unterminated, FSE_ARG_MODE, 0100644);
        RecordWriter::putDone(unterminated);
        stream += noMode + shortMode + unterminated;
    }
    // Kept last because its rescan marks the end of the stream: once it arrives, the events of the
    // earlier records are in the sink too.
    RecordWriter::append(stream, FSE_EVENTS_DROPPED, 0, {});

    const std::vector<std::string> expect = {
        "C F " + in, "C F " + in, "C D " + dir, "R D " + dir, "M F " + out + " -> " + in,
        "M F " + in + " -> " + out, "C F " + in, "C D " + dir, "C F " + in, "C F " + m_root + "/u",
        "C D " + m_root,  // the rescan request of the dropped-events record
    };
    size_t round = 0;
    // Sending the stream whole, byte by byte and in odd sizes puts the cuts inside headers,
    // lengths and paths. The events must be the same each time.
    for (size_t chunk : {stream.size(), size_t(1), size_t(3), size_t(7), size_t(64)}) {
        ++round;
        // Without this, the rescan of the round before would satisfy the wait at once.
        m_sink->clear();
        FakeRelay::send(conn, stream, chunk);
        m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return rescans(e) >= 1; });
        EXPECT_EQ(LocalTest::briefs(m_sink->events()), expect) << "chunk " << chunk;
    }
    // Malformed and unknown records are skipped without giving up the connection.
    EXPECT_TRUE(m_watcher->connected());
}

TEST_F(FsEventWatcherTest, DroppedEventsRecordClearsIgnoredEvents)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);
    const std::string in = m_root + "/a";
    // Asks the watcher to swallow the next change of this path. The loss record sent ahead of the
    // change must cancel that, or the wait below never sees the path.
    RelayTest::onFiber(*m_io, [&] { m_watcher->ignoreEvent(LocalEvent::ItemChanged, Sync::fs::Path(in)); return 0; });
    std::string stream = RecordWriter::make(FSE_EVENTS_DROPPED, 0, {});
    RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with(in, 0100644)});
    FakeRelay::send(conn, stream, stream.size());
    m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return !e.empty() && e.back().path == in; });
    // One rescan from the start and one from the loss.
    EXPECT_EQ(rescans(m_sink->events()), 2u);
}

TEST_F(FsEventWatcherTest, LostEventsRescanAtOnceThenOncePerPollingInterval)
{
    // Overrides the fixture's 0, with which each loss would rescan at once and nothing would be
    // held back.
    Voveri::Config::lookup("sync.localscaninterval")->fromString("1");
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);  // the one of the start
    const std::string in = m_root + "/a";
    // Three losses in a row, a change, and a fourth loss: the first loss
    // rescans at once, the others make one more rescan a second later.
    std::string stream;
    for (int i = 0; i < 3; ++i)
        RecordWriter::append(stream, FSE_EVENTS_DROPPED, 0, {});
    RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with(in, 0100644)});
    RecordWriter::append(stream, FSE_EVENTS_DROPPED, 0, {});
    // Taken before sending, so the time measured below can only be longer than the real gap, never
    // shorter.
    const auto sent = std::chrono::steady_clock::now();
    FakeRelay::send(conn, stream, stream.size());
    // Polls until the count is reached or the time is up and returns the count itself, so the
    // assertions also catch one rescan too many.
    auto seen = [&](size_t wanted, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (rescans(m_sink->events()) < wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return rescans(m_sink->events());
    };
    ASSERT_EQ(seen(2, 10), 2u) << LocalTest::briefs(m_sink->events()).size() << " events";
    std::vector<std::string> briefs = LocalTest::briefs(m_sink->events());
    // The first folder entry is the rescan of the start, the second that of the first loss. The
    // second and third losses leave nothing before the change, as they wait for the joint rescan.
    EXPECT_EQ(briefs, (std::vector<std::string>{"start", "C D " + m_root, "C D " + m_root, "C F " + in}));
    ASSERT_EQ(seen(3, 10), 3u);
    // The interval is one second; 900 ms leaves some room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
    // Nothing more without another loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(rescans(m_sink->events()), 3u);
}

TEST_F(FsEventWatcherTest, LossesThatGoOnStretchTheGapBetweenTheirRescans)
{
    Voveri::Config::lookup("sync.localscaninterval")->fromString("1");
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);  // the one of the start
    // A loss every 100 ms for 4.5 s: rescans at once, then 1, 2 and 4 s
    // after the one before; a gap of one interval each would make five.
    std::string dropped;
    RecordWriter::append(dropped, FSE_EVENTS_DROPPED, 0, {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < end) {
        FakeRelay::send(conn, dropped, dropped.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waitForRescans(3);
    // With the start's own rescan, a growing gap gives four: the start, then 0, 1 and 3 s into the
    // losses, the next being due only at 7 s. A fixed gap of one second would add those at 2 and 4
    // s and reach six.
    EXPECT_LE(rescans(m_sink->events()), 4u) << "the gap did not grow";
}

TEST_F(FsEventWatcherTest, LostRelayMeansRescansUntilItIsBack)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);
    // The relay goes away altogether: the watcher keeps asking for rescans.
    relay.stopListening();
    close(conn);
    // The start accounts for one, so three more must come while there is nothing to connect to. A
    // single rescan on losing the connection would not be enough.
    waitForRescans(4);
    EXPECT_FALSE(m_watcher->connected());
    // Losing the relay is not a stop: whoever listens to the watcher must not take it for ended
    // while it is still trying.
    for (const LocalEvent& e : m_sink->events())
        EXPECT_NE(e.type, LocalEvent::StopEvent);

    // Back again: the watcher reconnects on its own, rescans, and reads records.
    relay.listenAgain();
    // Returns only when the watcher has connected again, with no new call to start.
    int again = relay.accept();
    const std::string in = m_root + "/after";
    std::string rec = RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with(in, 0100644)});
    FakeRelay::send(again, rec, rec.size());
    m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return !e.empty() && e.back().path == in; });
    EXPECT_TRUE(m_watcher->connected());

    stop();
    std::vector<LocalEvent> events = m_sink->events();
    EXPECT_EQ(events.front().type, LocalEvent::StartEvent);
    EXPECT_EQ(events.back().type, LocalEvent::StopEvent);
}

TEST_F(FsEventWatcherTest, OversizedRecordDropsTheConnectionNotTheWatcher)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);
    // Two path arguments of 60000 bytes: longer than the receive buffer.
    std::string big;
    RecordWriter::putHeader(big, FSE_CREATE_FILE, 1);
    // 59999 characters and the closing NUL make the 60000 bytes.
    std::string path(59999, 'x');
    RecordWriter::putString(big, path);
    RecordWriter::putString(big, path);
    RecordWriter::putDone(big);
    // The watcher may hang up before all of it is written: that send fails.
    std::thread writer([&] { (void)!::send(conn, big.data(), big.size(), MSG_NOSIGNAL); });
    // Accepting here while another thread writes avoids a deadlock: the send can block on a full
    // socket buffer until the watcher hangs up. That hang-up also ends the send, so the join comes
    // after.
    int again = relay.accept();  // it gave up on that connection and came back
    writer.join();
    // The new connection must be read from a fresh start, with nothing left over from the record
    // that was given up.
    std::string rec = RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with(m_root + "/ok", 0100644)});
    FakeRelay::send(again, rec, rec.size());
    m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return !e.empty() && e.back().path == m_root + "/ok"; });
}

TEST_F(FsEventWatcherTest, StopAndStartAgain)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    relay.accept();
    stop();
    // A second stop must add no second stop event and must not hinder the next start.
    stop();  // nothing to do
    EXPECT_FALSE(m_watcher->connected());
    ASSERT_TRUE(start());
    relay.accept();
    // The sink is not cleared between the runs, so two means one start event for each.
    m_sink->waitForType(LocalEvent::StartEvent, 2);
    stop();
    m_sink->waitForType(LocalEvent::StopEvent, 2);
}

TEST_F(FsEventWatcherTest, PathsBelongToTheSyncFolderIgnoringLetterCase)
{
    FakeRelay relay(m_socket);
    ASSERT_TRUE(start());
    int conn = relay.accept();
    waitForRescans(1);

    // The whole path is upper-cased, parent folders included. The cast to unsigned char is needed
    // because toupper is undefined for negative values, which bytes above 0x7F can be where char
    // is signed.
    std::string upper = m_root;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // With a sync folder ".../sync", the near misses are ".../syncx/c", which shares the full
    // prefix but is a sibling, and ".../synX/d", which has the same length but another last
    // letter. Neither may pass as inside.
    std::string stream;
    // Also a parent of the sync folder, and paths that differ from it
    // only in a letter past the common start or in letter case.
    for (const std::string& path : {upper + "/b", m_root + "x/c", std::string("/elsewhere/a"), m_root + "/\xc3\xa9",
                                    m_tmp.path(), m_root.substr(0, m_root.size() - 1) + "X/d"})
        RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with(path, 0100644)});
    RecordWriter::append(stream, FSE_RENAME, 1, {RecordItem::with("/elsewhere/b", 0100644), RecordItem::with(upper + "/e", 0100644)});
    RecordWriter::append(stream, FSE_RENAME, 1, {RecordItem::with("/elsewhere/b", 0100644), RecordItem::with("/elsewhere/c", 0100644)});
    RecordWriter::append(stream, FSE_EVENTS_DROPPED, 0, {});
    m_sink->clear();
    FakeRelay::send(conn, stream, stream.size());
    m_sink->waitFor([&](const std::vector<LocalEvent>& e) { return rescans(e) >= 1; });
    // Nine records give four events. Paths are reported in the spelling the record used, not in
    // that of the configured folder, and the last entry is the rescan of the loss record.
    EXPECT_EQ(LocalTest::briefs(m_sink->events()),
              (std::vector<std::string>{"C F " + upper + "/b", "C F " + m_root + "/\xc3\xa9",
                                        "M F /elsewhere/b -> " + upper + "/e", "C D " + m_root}));
}
