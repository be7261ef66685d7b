#include "relay/daemon/client_filter.h"
#include "relay/daemon/listen_socket.h"
#include "relay/daemon/relay_server.h"
#include "relay/proto/record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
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

TEST(RelayFilter, OwnerGroupOtherAndFolders) {
    FakeFolders folders;
    folders.tree["/"] = dir(0755, 0, 0);
    folders.tree["/home"] = dir(0755, 0, 0);
    folders.tree["/home/ann"] = dir(0700, 1000, 1000);
    folders.tree["/home/ann/pub"] = dir(0755, 1000, 1000);
    folders.tree["/srv"] = dir(0750, 0, 50);
    struct Case {
        const char* name;
        std::string record;
        uid_t uid;
        gid_t gid;
        bool visible;
    };
    const Case cases[] = {
        {"owner sees own file", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/a", 0100600, 1000, 1000)}), 1000, 1000, true},
        {"others see nothing inside a 0700 home", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/pub/a", 0100644, 1000, 1000)}), 1001, 1001, false},
        {"root passes every folder", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/pub/a", 0100644, 1000, 1000)}), 0, 0, true},
        {"root gets no right on a 0600 file", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/ann/a", 0100600, 1000, 1000)}), 0, 0, false},
        {"other bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/x", 0100604, 7, 7)}), 1001, 1001, true},
        {"group without group bits is not saved by other bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/home/x", 0100604, 7, 1001)}), 1001, 1001, false},
        {"group bits", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/srv/x", 0100640, 0, 50)}), 1001, 50, true},
        {"group folder shuts out others", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/srv/x", 0100644, 0, 50)}), 1001, 1001, false},
        {"missing folder hides", RecordWriter::make(FSE_DELETE, 1, {RecordItem::with("/gone/x", 0100644, 0, 0)}), 1001, 1001, false},
        {"rename seen through the new path", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/ann/a", 0100600, 1000, 1000), RecordItem::with("/home/b", 0100644, 1000, 1000)}), 1001, 1001, true},
        {"rename seen through the old path", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/home/c", 0100600, 1001, 1001), RecordItem::with("/home/ann/c", 0100600, 1001, 1001)}), 1001, 1001, true},
        {"dropped reaches everybody", RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}), 4242, 4242, true},
        {"no path reaches root only", RecordWriter::make(FSE_STAT_CHANGED, 0, {}), 1001, 1001, false},
        {"no path reaches root", RecordWriter::make(FSE_STAT_CHANGED, 0, {}), 0, 7, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clientMaySee(parsed(c.record), c.uid, c.gid, folders), c.visible) << c.name;
}

class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/relay-server-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/sock";
        m_listen = bindListenSocket(m_path);
        ASSERT_GE(m_listen, 0);
        fcntl(m_listen, F_SETFL, O_NONBLOCK);
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        m_producer.readFd = p[0];
        m_write = p[1];
    }
    void TearDown() override {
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
        if (!m_server) {
            RelayServer::Options o;
            o.maxQueueBytes = m_limit;
            o.identify = [this](int, uid_t& uid, gid_t& gid) {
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
        m_ids.emplace_back(uid, gid);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m_path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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
            out.push_back(p.type == FSE_EVENTS_DROPPED ? -1 : p.pid);
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(reader.pending(), 0u) << "stream ends inside a record";
        return out;
    }

    std::string m_dir, m_path;
    int m_listen = -1, m_write = -1;
    PipeProducer m_producer;
    std::deque<std::pair<uid_t, gid_t>> m_ids;
    std::vector<int> m_clients;
    size_t m_limit = RELAY_CLIENT_QUEUE_LIMIT;
    std::unique_ptr<RelayServer> m_server;
};

TEST_F(RelayServerTest, EachClientGetsWhatItMaySeeWholeAndInOrder) {
    int ann = connectAs(1000, 1000);
    int bob = connectAs(1001, 1001);
    int nobody = connectAs(4242, 4242);
    std::string stream;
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
}

TEST_F(RelayServerTest, SlowClientQueueIsBoundedAndGetsOneDroppedRecord) {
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

TEST_F(RelayServerTest, ClientThatWritesOrClosesIsDropped) {
    int talker = connectAs(0, 0);
    int leaver = connectAs(0, 0);
    connectAs(0, 0);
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
    ASSERT_EQ(write(m_write, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    int status = -1;
    for (int i = 0; i < 10 && status < 0; ++i)
        status = server().runOnce(0);
    EXPECT_EQ(status, 1);
}

TEST_F(RelayServerTest, EndOfEventsEndsTheLoop) {
    server();
    close(m_write);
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
    EXPECT_EQ(bindListenSocket(path), -1);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    unlink(path.c_str());
    // A stale socket is replaced, and the new one lets everybody connect.
    int a = bindListenSocket(path);
    ASSERT_GE(a, 0);
    close(a);
    int b = bindListenSocket(path);
    ASSERT_GE(b, 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    close(b);
    unlink(path.c_str());
    rmdir(tmpl);
}
