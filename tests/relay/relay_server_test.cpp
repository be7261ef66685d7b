/*
 * Tests who gets which record, how the server queues and sends, and how its listening socket is
 * set up. The filter tests call deliveryFor and FolderAccess directly on an invented folder tree.
 * The fixture tests run a RelayServer over Unix sockets with a pipe as the source of events:
 * produce() writes records into the pipe, runOnce() moves them through the server, and pump()
 * collects what arrived. One thread does it all, so nothing moves between calls of runOnce(), and
 * time stands still until a test raises m_now. Limits must be set before the first call of
 * server(), which builds the server from them.
 */
#include "relay/daemon/client_filter.h"
#include "relay/daemon/listen_socket.h"
#include "relay/daemon/relay_log.h"
#include "relay/daemon/relay_server.h"
#include "relay/proto/record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>

using namespace Relay;

namespace {

// A folder tree that exists only in the test.
class FakeFolders : public FolderStats {
public:
    std::map<std::string, Entry> tree;

protected:
    // A folder not in the tree gives a default Entry, which stands for one that cannot be looked
    // up; the "missing folder hides" case depends on that.
    Entry statFolder(const std::string& folder) override {
        auto it = tree.find(folder);
        return it == tree.end() ? Entry() : it->second;
    }
};

FolderStats::Entry dir(uint32_t mode, uint32_t uid, uint32_t gid) {
    FolderStats::Entry e;
    e.ok = true;
    e.mode = 040000 | mode;
    e.uid = uid;
    e.gid = gid;
    return e;
}

ParsedRecord parsed(const std::string& bytes) {
    ParsedRecord p;
    parseRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), p);
    return p;
}

}  // namespace

const char* kindName(Delivery::Kind k) {
    switch (k) {
    case Delivery::Nothing: return "nothing";
    case Delivery::Whole: return "whole";
    case Delivery::Create: return "create";
    case Delivery::Delete: return "delete";
    }
    return "?";
}

TEST(RelayFilter, OwnerGroupOtherAndFolders) {
    // A record is visible when the folders above it can be passed, its own folder can be listed,
    // and the file's mode lets the uid read it. One class of bits decides, and the next is not
    // tried: with /home/x at 0604 and group 1001, gid 1001 gets the group's 0 and is refused,
    // although others may read. Uid 0 gets past the folders but not past the mode.
    FakeFolders folders;
    folders.tree["/"] = dir(0755, 0, 0);
    folders.tree["/home"] = dir(0755, 0, 0);
    folders.tree["/home/ann"] = dir(0700, 1000, 1000);
    folders.tree["/home/ann/pub"] = dir(0755, 1000, 1000);
    folders.tree["/home/cid"] = dir(0711, 1002, 1002);          // others may pass, not list
    folders.tree["/home/cid/pub"] = dir(0755, 1002, 1002);
    folders.tree["/home/cid/drop"] = dir(0733, 1002, 1002);     // write and pass, no read
    folders.tree["/srv"] = dir(0750, 0, 50);
    const auto W = Delivery::Whole, N = Delivery::Nothing, C = Delivery::Create, D = Delivery::Delete;
    struct Case {
        const char* name;
        std::string record;
        uid_t uid;
        gid_t gid;
        Delivery::Kind kind;
        size_t item;  // of a create or delete
    };
    // A rename is judged for both paths separately. Both visible gives the whole record; the new
    // path alone gives a create for item 1, the old one alone a delete for item 0, so the hidden
    // path is not revealed.
    const Case cases[] = {
        {"owner sees own file", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/a", 0100600, 1000, 1000)}), 1000, 1000, W, 0},
        {"others see nothing inside a 0700 home", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/pub/a", 0100644, 1000, 1000)}), 1001, 1001, N, 0},
        {"root passes every folder", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/pub/a", 0100644, 1000, 1000)}), 0, 0, W, 0},
        {"root gets no right on a 0600 file", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/a", 0100600, 1000, 1000)}), 0, 0, N, 0},
        {"other bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/x", 0100604, 7, 7)}), 1001, 1001, W, 0},
        {"group without group bits is not saved by other bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/x", 0100604, 7, 1001)}), 1001, 1001, N, 0},
        {"group bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/srv/x", 0100640, 0, 50)}), 1001, 50, W, 0},
        {"group folder shuts out others", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/srv/x", 0100644, 0, 50)}), 1001, 1001, N, 0},
        {"missing folder hides", RecordWriter::make(FSE_DELETE, 1, {RecordItem::with("/gone/x", 0100644, 0, 0)}), 1001, 1001, N, 0},
        {"names in a search-only home stay hidden", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/cid/notes", 0100644, 1002, 1002)}), 1001, 1001, N, 0},
        {"its owner lists it", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/cid/notes", 0100644, 1002, 1002)}), 1002, 1002, W, 0},
        {"a readable folder below a search-only one", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/cid/pub/x", 0100644, 1002, 1002)}), 1001, 1001, W, 0},
        {"a folder one may write but not read", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/cid/drop/x", 0100666, 1002, 1002)}), 1001, 1001, N, 0},
        {"a file at the top", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/x", 0100644, 0, 0)}), 1001, 1001, W, 0},
        {"rename seen from both sides", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/a", 0100644, 1000, 1000), RecordItem::with("/home/cid/pub/a", 0100644, 1000, 1000)}), 1001, 1001, W, 0},
        {"rename out of a hidden folder is a create", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/ann/a", 0100644, 1000, 1000), RecordItem::with("/home/b", 0100644, 1000, 1000)}), 1001, 1001, C, 1},
        {"rename into a hidden folder is a delete", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/c", 0100644, 1001, 1001), RecordItem::with("/home/ann/c", 0100644, 1001, 1001)}), 1001, 1001, D, 0},
        {"rename of a folder out of a search-only home", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/cid/d", 040755, 1002, 1002), RecordItem::with("/home/d", 040755, 1002, 1002)}), 1001, 1001, C, 1},
        {"rename between hidden places", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/ann/a", 0100644, 1000, 1000), RecordItem::with("/home/cid/a", 0100644, 1000, 1000)}), 1001, 1001, N, 0},
        {"exchange seen from one side", RecordWriter::make(FSE_EXCHANGE, 1, {RecordItem::with("/home/ann/x", 0100644, 1000, 1000), RecordItem::with("/home/y", 0100644, 1000, 1000)}), 1001, 1001, C, 1},
        {"dropped reaches everybody", RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}), 4242, 4242, W, 0},
        {"no path reaches root only", RecordWriter::make(FSE_STAT_CHANGED, 0, {}), 1001, 1001, N, 0},
        {"no path reaches root", RecordWriter::make(FSE_STAT_CHANGED, 0, {}), 0, 7, W, 0},
    };
    for (const Case& c : cases) {
        // A new FolderAccess for each case, since it remembers answers for its uid and gid and the
        // time passed in stays 0.
        FolderAccess access(c.uid, c.gid);
        Delivery d = deliveryFor(parsed(c.record), c.uid, c.gid, access, folders, 0);
        EXPECT_EQ(kindName(d.kind), std::string(kindName(c.kind))) << c.name;
        if (c.kind == C || c.kind == D) {
            EXPECT_EQ(d.item, c.item) << c.name;
        }
    }
}

TEST(RelayFilter, FolderDecisionsAreKeptForAShortTime) {
    FakeFolders folders;
    folders.tree["/"] = dir(0755, 0, 0);
    folders.tree["/home"] = dir(0755, 0, 0);
    folders.tree["/home/ann"] = dir(0755, 1000, 1000);
    FolderAccess access(1001, 1001);
    EXPECT_TRUE(access.mayList("/home/ann", folders, 0));
    // The folder is shut; until the decision runs out it stands.
    folders.tree["/home/ann"] = dir(0700, 1000, 1000);
    // Emptying folders makes sure that the true answer below comes from the decision kept in
    // access, not from an older look at the folder.
    folders.clear();
    EXPECT_TRUE(access.mayList("/home/ann", folders, RELAY_LISTING_CACHE_MS - 1));
    // The decision was made at time 0, so it holds up to RELAY_LISTING_CACHE_MS - 1 and is taken
    // anew at exactly RELAY_LISTING_CACHE_MS.
    EXPECT_FALSE(access.mayList("/home/ann", folders, RELAY_LISTING_CACHE_MS));
    // Opened again, and forgotten at once: decided afresh.
    folders.tree["/home/ann"] = dir(0755, 1000, 1000);
    folders.clear();
    access.clear();
    EXPECT_TRUE(access.mayList("/home/ann", folders, RELAY_LISTING_CACHE_MS));
    EXPECT_EQ(parentFolder("/a"), "/");
    EXPECT_EQ(parentFolder("/a/b"), "/a");
    EXPECT_EQ(parentFolder("relative"), "");
}

// Holds the far end of everything the server talks to: the event pipe, the client sockets, the
// clock and the log. Tests step the server by hand, so a result depends on the passes run and not
// on timing.
class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/relay-server-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/sock";
        m_listen = bindListenSocket(m_path);
        ASSERT_GE(m_listen, 0);
        // Both the listener and the pipe are non-blocking because the server runs on the test's
        // own thread: an accept, read or write that waited would have nobody left to serve it.
        fcntl(m_listen, F_SETFL, O_NONBLOCK);
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        m_producer.readFd = p[0];
        m_write = p[1];
        resetLogLimits();
        setLogClock([this] { return m_now; });
        setLogSink([this](int, const std::string& line) { m_log += line; });
    }
    void TearDown() override {
        // The log hooks capture this, so they go first. The server goes before the descriptors it
        // was given are closed, and the socket file before its folder, as rmdir needs an empty
        // one.
        setLogSink(nullptr);
        setLogClock(nullptr);
        resetLogLimits();
        m_server.reset();
        for (int fd : m_clients)
            close(fd);
        if (m_write >= 0)
            close(m_write);
        close(m_producer.readFd);
        close(m_listen);
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }

    struct PipeProducer : EventProducer {
        int readFd = -1;
        int fd() const override { return readFd; }
        // An empty pipe gives WouldBlock, which is no error; End comes once the write end is
        // closed and the rest has been read. One call takes at most 64 KiB, even if max is larger.
        Read read(std::string& out, size_t max) override {
            char buf[65536];
            ssize_t n = ::read(readFd, buf, std::min(max, sizeof buf));
            if (n < 0)
                return errno == EAGAIN ? Read::WouldBlock : Read::Error;
            if (n == 0)
                return Read::End;
            out.append(buf, n);
            return Read::Data;
        }
    };

    RelayServer& server() {
        // Built on first use, so that a test can change the limits beforehand; changing those
        // members later has no effect. The clock is different: its lambda reads m_now at each
        // call.
        if (!m_server) {
            RelayServer::Options o;
            o.maxQueueBytes = m_limit;
            o.queueBudget = m_budget;
            o.maxClientsPerUid = m_perUid;
            o.flushDelayMs = m_flushDelayMs;
            o.flushBytes = m_flushBytes;
            o.clock = [this] { return m_now; };
            o.identify = [this](int, uid_t& uid, gid_t& gid) {
                // Identities are handed out in the order the server asks for them. With none
                // queued the peer counts as unknown and is refused.
                if (m_ids.empty())
                    return false;
                uid = m_ids.front().first;
                gid = m_ids.front().second;
                m_ids.pop_front();
                return true;
            };
            m_server.reset(new RelayServer(m_listen, m_producer, o));
        }
        return *m_server;
    }

    int connectAs(uid_t uid, gid_t gid, int rcvbuf = 0) {
        server();
        // The identity is queued before the connection exists, so the accept finds it. m_ids must
        // be empty before that, or the client would get a leftover identity.
        m_ids.emplace_back(uid, gid);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m_path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // connect() returns while the connection still waits to be accepted, so this count does
        // not include it yet. The passes below run until it does, at most 100 of them.
        size_t before = server().clientCount();
        for (int i = 0; i < 100 && server().clientCount() == before; ++i)
            EXPECT_EQ(server().runOnce(0), -1);
        EXPECT_EQ(server().clientCount(), before + 1);
        m_clients.push_back(fd);
        return fd;
    }

    // Writes into the producer pipe, letting the server read as it fills.
    void produce(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // A full pipe makes write return -1, and the pass below then empties it, so input
            // larger than the pipe goes through in parts.
            ssize_t n = write(m_write, bytes.data() + off, bytes.size() - off);
            if (n > 0)
                off += n;
            ASSERT_EQ(server().runOnce(0), -1);
        }
        ASSERT_EQ(server().runOnce(0), -1);
    }

    // Runs passes and collects what has reached the clients.
    void pump(std::map<int, std::string>& got, int passes = 50) {
        for (int i = 0; i < passes; ++i) {
            // Server first, then the clients: reading frees room in the sockets for the next pass.
            // Bytes are appended to got, so repeated calls build up one stream per descriptor.
            ASSERT_EQ(server().runOnce(0), -1);
            for (int fd : m_clients) {
                char buf[65536];
                ssize_t n;
                while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    got[fd].append(buf, n);
            }
        }
    }

    static std::vector<int32_t> pids(const std::string& stream) {
        std::vector<int32_t> out;
        RecordReader reader(1 << 20);
        bool ok = reader.feed(stream.data(), stream.size(), [&](const uint8_t* d, size_t n) {
            ParsedRecord p;
            parseRecord(d, n, p);
            // An events-dropped record shows as -1, whatever its pid, so one list tells both the
            // order of the records and where a loss was announced.
            out.push_back(p.type == FSE_EVENTS_DROPPED ? -1 : p.pid);
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(reader.pending(), 0u) << "stream ends inside a record";
        return out;
    }

    static ParsedRecord lastRecord(const std::string& stream) {
        ParsedRecord last;
        RecordReader reader(1 << 20);
        reader.feed(stream.data(), stream.size(), [&](const uint8_t* d, size_t n) { parseRecord(d, n, last); });
        return last;
    }

    std::string m_dir, m_path;
    int m_listen = -1, m_write = -1;
    PipeProducer m_producer;
    std::deque<std::pair<uid_t, gid_t>> m_ids;
    std::vector<int> m_clients;
    // A connection the server closes at once: false when it stays open.
    bool refusedAs(uid_t uid, gid_t gid) {
        server();
        m_ids.emplace_back(uid, gid);
        int fd = rawConnect();
        // The count must be the same after the passes, and the server must have closed the socket.
        // The descriptor is closed here and so stays out of m_clients.
        size_t before = server().clientCount();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(server().runOnce(0), -1);
        EXPECT_EQ(server().clientCount(), before);
        bool closed = endOfStream(fd);
        close(fd);
        return closed;
    }

    int rawConnect() {
        // Connects without queueing an identity or running the server, so the connection stays in
        // the listener's backlog. The caller closes the descriptor.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m_path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    // Whether the other end has closed (nothing was sent before).
    static bool endOfStream(int fd) {
        // 0 means closed; -1 means open with nothing to read. Data still waiting would also give
        // false, so the stream has to be read empty first.
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    size_t logCount(const std::string& text) const {
        size_t n = 0;
        for (size_t pos = m_log.find(text); pos != std::string::npos; pos = m_log.find(text, pos + 1))
            ++n;
        return n;
    }

    size_t m_limit = RELAY_CLIENT_QUEUE_LIMIT;
    size_t m_budget = RELAY_QUEUE_BUDGET;
    size_t m_perUid = RELAY_MAX_CLIENTS_PER_UID;
    // With no delay records leave without m_now having to move; the tests of batching and merging
    // set 20.
    int64_t m_flushDelayMs = 0;
    size_t m_flushBytes = RELAY_FLUSH_BYTES;
    int64_t m_now = 0;
    std::string m_log;
    std::unique_ptr<RelayServer> m_server;
};

TEST_F(RelayServerTest, EachClientGetsWhatItMaySeeWholeAndInOrder) {
    int ann = connectAs(1000, 1000);
    int bob = connectAs(1001, 1001);
    int nobody = connectAs(4242, 4242);
    std::string stream;
    // Paths in one and the same folder leave the decision to owner and mode. Ann gets records 1
    // and 4, Bob 2 and 4, and the third uid just 4, besides the dropped record that goes to
    // everybody.
    RecordWriter::append(stream, FSE_CREATE_FILE, 1, {RecordItem::with("/tmp/a", 0100600, 1000, 1000)});
    RecordWriter::append(stream, FSE_CREATE_FILE, 2, {RecordItem::with("/tmp/b", 0100600, 1001, 1001)});
    RecordWriter::append(stream, FSE_EVENTS_DROPPED, 3, {});
    RecordWriter::append(stream, FSE_RENAME, 4, {RecordItem::with("/tmp/a", 0100600, 1000, 1000), RecordItem::with("/tmp/c", 0100644, 1000, 1000)});
    // Written byte by byte, so that the server sees every split of every record.
    for (char c : stream)
        produce(std::string(1, c));
    std::map<int, std::string> got;
    pump(got);
    EXPECT_EQ(pids(got[ann]), (std::vector<int32_t>{1, -1, 4}));
    EXPECT_EQ(pids(got[bob]), (std::vector<int32_t>{2, -1, 4}));
    EXPECT_EQ(pids(got[nobody]), (std::vector<int32_t>{-1, 4}));
    EXPECT_EQ(server().stats().records, 4u);
    // Bob may not see /tmp/a (0600, Ann's): the rename reaches him as the
    // creation of /tmp/c alone.
    ParsedRecord last = lastRecord(got[bob]);
    EXPECT_EQ(last.type, FSE_CREATE_FILE);
    ASSERT_EQ(last.items.size(), 1u);
    EXPECT_EQ(last.items[0].path, "/tmp/c");
    // Searching the raw bytes makes sure the hidden name is not left in some part of the record
    // that the parser passes over.
    EXPECT_EQ(got[bob].find("/tmp/a"), std::string::npos);
    EXPECT_EQ(lastRecord(got[ann]).type, FSE_RENAME);
}

TEST_F(RelayServerTest, SlowClientQueueIsBoundedAndGetsOneDroppedRecord) {
    // A record here has 8 + (4 + 206) + 24 + 2 = 244 bytes; 40 rounds of 100 make 976,000, far
    // over the 64 KiB queue of the client that does not read.
    m_limit = 64 * 1024;
    int slow = connectAs(0, 0, 4096);
    int fast = connectAs(0, 0);
    std::map<int, std::string> got;
    std::string chunk;
    int32_t pid = 0;
    for (int round = 0; round < 40; ++round) {
        chunk.clear();
        for (int i = 0; i < 100; ++i)
            RecordWriter::append(chunk, FSE_CONTENT_MODIFIED, ++pid, {RecordItem::with("/tmp/" + std::string(200, 'f'), 0100644, 0, 0)});
        produce(chunk);
        // Only the fast client reads while the records flow.
        char buf[65536];
        ssize_t n;
        while ((n = recv(fast, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got[fast].append(buf, n);
    }
    EXPECT_GT(server().stats().queueOverflows, 0u);
    pump(got, 400);

    std::vector<int32_t> fastPids = pids(got[fast]);
    ASSERT_EQ(fastPids.size(), static_cast<size_t>(pid));
    std::vector<int32_t> slowPids = pids(got[slow]);
    // The slow client lost records, but every gap is announced by a dropped
    // record and the newest records still arrive.
    ASSERT_FALSE(slowPids.empty());
    EXPECT_EQ(slowPids.back(), pid);
    // Pids count up from 1, so a step other than +1 is a gap and needs a dropped record just
    // before it. The flag is reset after each record so that one announcement cannot excuse a
    // later gap: 5, -1, 90, 91 passes, while 5, -1, 90, 95 does not.
    int32_t last = 0;
    bool sawDropped = false;
    for (int32_t p : slowPids) {
        if (p == -1) {
            sawDropped = true;
            continue;
        }
        EXPECT_TRUE(p == last + 1 || sawDropped) << p << " after " << last;
        last = p;
        sawDropped = false;
    }
    EXPECT_LT(slowPids.size(), fastPids.size());
}

TEST_F(RelayServerTest, OneUidHoldsAtMostItsLimitOfConnections) {
    m_perUid = 2;
    struct Case {
        uid_t uid;
        gid_t gid;
    };
    // Root's connections count like anybody's; gids do not matter.
    for (Case c : {Case{1000, 1000}, Case{0, 0}}) {
        connectAs(c.uid, c.gid);
        connectAs(c.uid, c.gid + 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(refusedAs(c.uid, c.gid)) << c.uid;
    }
    EXPECT_EQ(server().stats().refused, 6u);
    EXPECT_EQ(server().clientCount(), 4u);
    // One line per uid and minute.
    EXPECT_EQ(logCount("Refusing a connection of uid 1000"), 1u) << m_log;
    EXPECT_EQ(logCount("Refusing a connection of uid 0"), 1u) << m_log;
    // A client that leaves makes room for another.
    shutdown(m_clients[0], SHUT_WR);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    connectAs(1000, 1000);
    // A minute later the next refusal is logged again. Of the first three one was logged, so the
    // new line speaks of 2 more.
    m_now += 60 * 1000;
    EXPECT_TRUE(refusedAs(1000, 1000));
    EXPECT_EQ(logCount("Refusing a connection of uid 1000"), 2u) << m_log;
    EXPECT_EQ(logCount("(2 more lines of the kind \"refused uid 1000\" suppressed"), 1u) << m_log;
}

TEST_F(RelayServerTest, IdleClientsShareOneQueueAndCostTheReaderNothing) {
    m_limit = 64 * 1024;
    int reader = connectAs(0, 0);
    std::vector<int> idle;
    // Sixteen separate queues of 64 KiB could hold 1 MiB. The bound checked in each round is meant
    // for two queues, the reader's and one shared by the idle clients.
    for (int i = 0; i < 16; ++i)
        idle.push_back(connectAs(1000, 1000, 4096));
    std::map<int, std::string> got;
    std::string chunk;
    int32_t pid = 0;
    for (int round = 0; round < 60; ++round) {
        chunk.clear();
        for (int i = 0; i < 100; ++i)
            RecordWriter::append(chunk, FSE_CONTENT_MODIFIED, ++pid, {RecordItem::with("/tmp/" + std::string(200, 'f'), 0100644, 1000, 1000)});
        produce(chunk);
        char buf[65536];
        ssize_t n;
        while ((n = recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got[reader].append(buf, n);
        // Sixteen idle clients of one uid hold what one does: one queue, at
        // most its limit behind the reader's (plus one batch of reading).
        ASSERT_LE(server().stats().queuedBytes, 2 * (m_limit + 2 * RELAY_READ_BUFFER_SIZE));
    }
    EXPECT_GT(server().stats().queueOverflows, 0u);
    pump(got, 50);
    std::vector<int32_t> readerPids = pids(got[reader]);
    ASSERT_EQ(readerPids.size(), static_cast<size_t>(pid));
    for (size_t i = 0; i < readerPids.size(); ++i)
        ASSERT_EQ(readerPids[i], static_cast<int32_t>(i + 1)) << "the reader lost records";
    // When the idle clients go, so does everything queued for them.
    for (int fd : idle)
        shutdown(fd, SHUT_WR);
    // The reader has been read empty by now, so bytes still counted afterwards could only have
    // been kept for clients that left.
    pump(got, 5);
    EXPECT_EQ(server().clientCount(), 1u);
    EXPECT_EQ(server().stats().queuedBytes, 0u);
}

TEST_F(RelayServerTest, OverTheBudgetTheClientFurthestBehindIsDropped) {
    m_budget = 100 * 1024;
    int fast = connectAs(0, 0);
    int slow = connectAs(1001, 1001, 4096);
    int slower = connectAs(1002, 1002, 4096);
    std::map<int, std::string> got;
    std::string chunk;
    int32_t pid = 0;
    // Each round queues 20 records of 244 bytes, 4,880 in all. The slow client takes up to 1,024
    // bytes and the slower one none, so the slower one is furthest behind when the queues pass 100
    // KiB. The loop stops at the first drop.
    for (int round = 0; round < 100 && server().stats().budgetDrops == 0; ++round) {
        chunk.clear();
        for (int i = 0; i < 20; ++i)
            RecordWriter::append(chunk, FSE_CONTENT_MODIFIED, ++pid, {RecordItem::with("/tmp/" + std::string(200, 'b'), 0100644, 0, 0)});
        produce(chunk);
        // The budget must hold after each produce(), so the drop has to come while records are
        // being queued and not some passes later.
        ASSERT_LE(server().stats().queuedBytes, m_budget);
        char buf[65536];
        ssize_t n;
        while ((n = recv(fast, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got[fast].append(buf, n);
        // The slow client reads a little each round, the slower one nothing.
        if ((n = recv(slow, buf, 1024, MSG_DONTWAIT)) > 0)
            got[slow].append(buf, n);
    }
    ASSERT_EQ(server().stats().budgetDrops, 1u);
    EXPECT_EQ(server().clientCount(), 2u);
    EXPECT_EQ(logCount("dropped: the queues hold more than"), 1u) << m_log;
    // The slower client's stream ends after whole records; the others go on.
    std::string rest;
    char buf[65536];
    ssize_t n;
    while ((n = recv(slower, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        rest.append(buf, n);
    EXPECT_EQ(n, 0) << "the slower client is still connected";
    // Called for the checks inside it: the stream must not end within a record.
    pids(rest);
    pump(got, 400);
    EXPECT_EQ(pids(got[fast]).size(), static_cast<size_t>(pid));
    EXPECT_FALSE(endOfStream(slow));
}

TEST_F(RelayServerTest, EventsDroppedReachEachClientAtMostOnceASecond) {
    int first = connectAs(0, 0);
    const std::string dropped = RecordWriter::make(FSE_EVENTS_DROPPED, 0, {});
    auto rec = [](int32_t pid) {
        return RecordWriter::make(FSE_CONTENT_MODIFIED, pid, {RecordItem::with("/tmp/x", 0100644, 0, 0)});
    };
    std::map<int, std::string> got;
    // Each after the one before has gone out: they would ask for a rescan
    // each time.
    for (int32_t pid = 1; pid <= 3; ++pid) {
        // m_now stays at 0, so all three dropped records fall within one interval: the first goes
        // out and the other two become one debt. The ordinary records are not held up.
        produce(dropped + rec(pid));
        pump(got, 5);
    }
    EXPECT_EQ(pids(got[first]), (std::vector<int32_t>{-1, 1, 2, 3}));
    // The lost ones are owed, not forgotten: once the second is over.
    m_now += RELAY_DROPPED_INTERVAL_MS - 1;
    pump(got, 5);
    EXPECT_EQ(pids(got[first]).size(), 4u);
    // The interval is over at exactly RELAY_DROPPED_INTERVAL_MS after the last one went out. The
    // two that are owed make a single -1 at the end.
    m_now += 1;
    pump(got, 5);
    EXPECT_EQ(pids(got[first]), (std::vector<int32_t>{-1, 1, 2, 3, -1}));

    // A client that had none gets its first at once, at its place.
    int second = connectAs(1000, 1000);
    // The interval is kept per client: the first got one at this very time and must wait, while
    // the second gets its own between 4 and 5.
    produce(rec(4) + dropped + rec(5));
    pump(got, 5);
    EXPECT_EQ(pids(got[first]), (std::vector<int32_t>{-1, 1, 2, 3, -1, 4, 5}));
    EXPECT_EQ(pids(got[second]), (std::vector<int32_t>{4, -1, 5}));
    // Several in one read before any went out are one.
    produce(dropped + rec(6) + dropped + rec(7));
    pump(got, 5);
    m_now += RELAY_DROPPED_INTERVAL_MS;
    pump(got, 5);
    EXPECT_EQ(pids(got[first]), (std::vector<int32_t>{-1, 1, 2, 3, -1, 4, 5, 6, 7, -1}));
    EXPECT_EQ(pids(got[second]), (std::vector<int32_t>{4, -1, 5, 6, 7, -1}));
}

TEST_F(RelayServerTest, AChangeRepeatedBeforeAnyMemberGotItIsSentOnce) {
    m_flushDelayMs = 20;
    auto rec = [](int32_t type, const std::string& path, int32_t pid = 7, uint32_t mode = 0100644) {
        return RecordWriter::make(type, pid, {RecordItem::with(path, mode, 0, 0)});
    };
    auto mod = [&](const std::string& path, int32_t pid = 7) { return rec(FSE_CONTENT_MODIFIED, path, pid); };
    auto names = [](const std::string& stream) {
        std::vector<std::string> out;
        RecordReader reader(1 << 20);
        reader.feed(stream.data(), stream.size(), [&](const uint8_t* d, size_t n) {
            ParsedRecord p;
            parseRecord(d, n, p);
            // A line is type:pid followed by the paths, so "3:7 /tmp/d /tmp/e" is a rename by
            // process 7.
            std::string line = std::to_string(p.type) + ":" + std::to_string(p.pid);
            for (const RecordItem& item : p.items)
                line += " " + item.path;
            out.push_back(line);
        });
        return out;
    };
    typedef std::vector<std::string> Lines;
    int first = connectAs(0, 0);
    std::map<int, std::string> got;
    // Repeats of a queued record with nothing else about its path between:
    // one record. Another process, another record about the path, or other
    // attributes: sent as they come.
    produce(mod("/tmp/a") + mod("/tmp/a") + mod("/tmp/b") + mod("/tmp/a") + rec(FSE_STAT_CHANGED, "/tmp/b") +
            rec(FSE_STAT_CHANGED, "/tmp/b"));
    produce(mod("/tmp/a", 8) + rec(FSE_CONTENT_MODIFIED, "/tmp/a", 8, 0100600) + rec(FSE_CREATE_FILE, "/tmp/c") +
            mod("/tmp/c") + rec(FSE_DELETE, "/tmp/c") + mod("/tmp/b"));
    // The delay of 20 ms has held the queue until here, as m_now stood still. Of the 12 records 9
    // remain. The third /tmp/a is left out although /tmp/b came between, whereas the last /tmp/b
    // stays because a stat record about the same path came before it.
    m_now += 20;
    pump(got, 5);
    EXPECT_EQ(names(got[first]), (Lines{"4:7 /tmp/a", "4:7 /tmp/b", "2:7 /tmp/b", "4:8 /tmp/a", "4:8 /tmp/a",
                                        "0:7 /tmp/c", "4:7 /tmp/c", "1:7 /tmp/c", "4:7 /tmp/b"}));
    // Once it went out, a repeat is news again; so it is for a member that
    // joined after the queued one.
    got.clear();
    produce(mod("/tmp/a"));
    // The second client joins while one record is queued, and needs the next one because it will
    // not get the first. The one after that repeats a record both are about to get and is left
    // out: two for the first client, one for the second.
    int second = connectAs(0, 0);
    produce(mod("/tmp/a") + mod("/tmp/a"));
    m_now += 20;
    pump(got, 5);
    EXPECT_EQ(names(got[first]), (Lines{"4:7 /tmp/a", "4:7 /tmp/a"}));
    EXPECT_EQ(names(got[second]), (Lines{"4:7 /tmp/a"}));
    // A folder that moves between two changes keeps both.
    got.clear();
    produce(mod("/tmp/d/f") + RecordWriter::make(FSE_RENAME, 7, {RecordItem::with("/tmp/d", 040755, 0, 0),
                                                                 RecordItem::with("/tmp/e", 040755, 0, 0)}) +
            mod("/tmp/d/f"));
    // The rename names /tmp/d and not the file, yet it must end the merging for what lies below
    // that folder: /tmp/d/f may be another file afterwards.
    m_now += 20;
    pump(got, 5);
    EXPECT_EQ(names(got[first]), (Lines{"4:7 /tmp/d/f", "3:7 /tmp/d /tmp/e", "4:7 /tmp/d/f"}));
}

TEST_F(RelayServerTest, RecordsGoOutInBatchesByAgeOrSize) {
    m_flushDelayMs = 20;
    m_flushBytes = 4096;
    int fd = connectAs(0, 0);
    auto rec = [](int32_t pid) {
        return RecordWriter::make(FSE_CONTENT_MODIFIED, pid, {RecordItem::with("/tmp/x", 0100644, 0, 0)});
    };
    std::map<int, std::string> got;
    produce(rec(1));
    m_now += 10;
    // Queued at 10 ms, this one has waited only half its time when the first falls due, and still
    // goes along with it.
    produce(rec(2));
    pump(got, 5);
    EXPECT_TRUE(got[fd].empty()) << "sent before the oldest waited its time";
    m_now += 10;  // the first has waited 20 ms: both go, in order
    pump(got, 5);
    EXPECT_EQ(pids(got[fd]), (std::vector<int32_t>{1, 2}));
    // The clock alone wakes the loop for a batch that falls due.
    produce(rec(3));
    m_now += 20;
    ASSERT_EQ(server().runOnce(0), -1);
    ASSERT_EQ(server().runOnce(0), -1);
    char buf[256];
    EXPECT_GT(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
    // Enough bytes go at once, whatever their age; an events-dropped record
    // is not held back either.
    std::string many;
    // A record has 45 bytes, so 91 of them make 4,095, one short of the limit, and the 92nd brings
    // the batch to 4,140.
    for (int32_t pid = 10; many.size() < 4096; ++pid)
        many += rec(pid);
    produce(many);
    got.clear();
    pump(got, 5);
    EXPECT_EQ(got[fd].size(), many.size());
    produce(RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}));
    got.clear();
    pump(got, 5);
    EXPECT_EQ(pids(got[fd]), (std::vector<int32_t>{-1}));
}

TEST_F(RelayServerTest, OutOfDescriptorsTheListenerRestsAndWaitingClientsAreClosed) {
    // The server is made first, while descriptors can still be had. The two sockets used later are
    // opened early for the same reason: socket() fails once the limit is tight.
    server();
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(rawConnect());
    int later = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int afterwards = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, m_path.c_str());

    // No descriptor left for the process: the next one it would get is over
    // the limit.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number. With the limit set to that number the lower ones are
    // taken and the rest are refused, so the next accept fails with EMFILE, which is 24 on Linux.
    int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit tight = saved;
    tight.rlim_cur = next;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The clock does not move during these 200 passes, so a second accept error would mean that
    // the listener was tried again within its pause.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    RelayServer::Stats s1 = server().stats();
    EXPECT_EQ(s1.acceptErrors, 1u) << "accept tried again without a pause";
    EXPECT_EQ(s1.shed, 3u);
    // The pause grows: 100 ms, then 200 ms.
    ASSERT_EQ(connect(later, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    m_now += 99;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    EXPECT_EQ(server().stats().acceptErrors, 1u);
    // At 100 ms the first pause is over: the second attempt fails too, closes the fourth client
    // and starts a pause of 200 ms.
    m_now += 1;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    EXPECT_EQ(server().stats().acceptErrors, 2u);
    EXPECT_EQ(server().stats().shed, 4u);
    // The old limit has to be back before a client can be taken in. Only the soft limit was
    // lowered, so it may be raised again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Nobody hangs: every waiting client was closed.
    for (int fd : waiting) {
        EXPECT_TRUE(endOfStream(fd));
        close(fd);
    }
    EXPECT_TRUE(endOfStream(later));
    close(later);
    EXPECT_EQ(server().clientCount(), 0u);
    // Descriptors are back: once the pause is over clients are taken in.
    m_ids.emplace_back(1000, 1000);
    ASSERT_EQ(connect(afterwards, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The second pause began at 100, so at 299 the client still waits and at 300 it is accepted.
    m_now += 199;
    ASSERT_EQ(server().runOnce(0), -1);
    EXPECT_EQ(server().clientCount(), 0u);
    m_now += 1;
    for (int i = 0; i < 5 && server().clientCount() == 0; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    EXPECT_EQ(server().clientCount(), 1u);
    m_clients.push_back(afterwards);
    EXPECT_EQ(logCount("accept error 24."), 1u) << m_log;
}

TEST_F(RelayServerTest, ClientThatWritesOrClosesIsDropped) {
    int talker = connectAs(0, 0);
    int leaver = connectAs(0, 0);
    connectAs(0, 0);
    // One byte from a client is enough to end its connection, just as a closed writing side is.
    ASSERT_EQ(write(talker, "x", 1), 1);
    shutdown(leaver, SHUT_WR);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(server().runOnce(0), -1);
    EXPECT_EQ(server().clientCount(), 1u);
    // The one left still gets records.
    produce(RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}));
    std::map<int, std::string> got;
    pump(got, 5);
    EXPECT_EQ(got[m_clients[2]].size(), kMinRecordSize);
}

TEST_F(RelayServerTest, UnknownPeerIsRefused) {
    server();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, m_path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(server().runOnce(100), -1);  // no ids queued: identify fails
    EXPECT_EQ(server().clientCount(), 0u);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the server
    close(fd);
}

TEST_F(RelayServerTest, FatalInputEndsTheLoop) {
    connectAs(0, 0);
    std::string bad = RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/a", 0100644, 0, 0)});
    bad += RecordWriter::make(11, 1, {});
    // Written to the pipe directly, because produce() expects each pass to return -1 and this
    // input must make one return something else.
    ASSERT_EQ(write(m_write, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    // -1 means that the loop goes on; a value of 0 or more ends it and is the status.
    int status = -1;
    for (int i = 0; i < 10 && status < 0; ++i)
        status = server().runOnce(0);
    EXPECT_EQ(status, 1);
}

TEST_F(RelayServerTest, EndOfEventsEndsTheLoop) {
    server();
    close(m_write);
    // Marks the write end as closed, so that TearDown does not close the same number again, which
    // might by then belong to something else.
    m_write = -1;
    int status = -1;
    for (int i = 0; i < 10 && status < 0; ++i)
        status = server().runOnce(0);
    EXPECT_EQ(status, 1);
}

TEST(RelayListenSocket, KeepsWhatIsNotASocket) {
    char tmpl[] = "/tmp/relay-sock-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/file";
    int f = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    close(f);
    // A regular file at the path is not removed to make room: the call fails and the file stays.
    EXPECT_EQ(bindListenSocket(path), -1);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    unlink(path.c_str());
    // A stale socket is replaced, and the new one lets everybody connect.
    int a = bindListenSocket(path);
    ASSERT_GE(a, 0);
    // Closing a Unix socket leaves its file behind, so the second call meets a stale one, and its
    // bind would fail with "address in use" unless that file was removed first.
    close(a);
    int b = bindListenSocket(path);
    ASSERT_GE(b, 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // On Linux connecting needs write permission on the socket file, and the usual umask would
    // take that away from others.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    close(b);
    unlink(path.c_str());
    rmdir(tmpl);
}
