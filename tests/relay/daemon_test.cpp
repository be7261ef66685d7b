// The daemon itself on fanotify, on a socket in a temporary folder. Needs root
// (fanotify marks on whole file systems); skipped otherwise.
#include "relay/proto/record.h"
#include "tests/relay/daemon_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Relay;
using RelayTest::connectManyAsUser;
using RelayTest::connectTo;
using RelayTest::DaemonProcess;

namespace {

// One byte with room for one descriptor beside it (SCM_RIGHTS).
struct FdMessage {
    char byte = 0;
    iovec iov;
    char control[CMSG_SPACE(sizeof(int))];
    msghdr msg;
    FdMessage() {
        iov = {&byte, 1};
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

// Connects from a forked child running under other ids and hands the
// connection back, so that the daemon identifies the other ids.
int connectAsUser(const std::string& path, uid_t uid, gid_t gid) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(sp[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(2);
        int fd = connectTo(path);
        if (fd < 0)
            _exit(3);
        FdMessage m;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        _exit(sendmsg(sp[1], &m.msg, 0) == 1 ? 0 : 4);
    }
    close(sp[1]);
    FdMessage m;
    int fd = -1;
    if (recvmsg(sp[0], &m.msg, 0) == 1) {
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        if (c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    close(sp[0]);
    int status;
    waitpid(child, &status, 0);
    return fd;
}

// Whether the daemon has closed the connection: it reads the end of the
// stream (records it sent before are skipped).
bool closedByDaemon(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

// Waits until `done` holds, checking every few milliseconds; false when the
// deadline passes first.
template <class Pred>
bool waitUntil(Pred done, std::chrono::seconds patience = DaemonProcess::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(5000);
    }
    return true;
}

struct Seen {
    int32_t type;
    std::vector<RecordItem> items;
};

// One client connection: collects the records under a folder (and every
// events-dropped record).
class Client {
public:
    Client(int fd, std::string under) : m_fd(fd), m_under(std::move(under)) {}
    ~Client() {
        if (m_fd >= 0)
            close(m_fd);
    }

    // Reads until `done` holds for what was collected; false on a hang or
    // the end of the stream.
    template <class Pred>
    bool readUntil(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + DaemonProcess::kPatience;
        while (!done(records)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            ssize_t n = recv(m_fd, m_reader.tail(), m_reader.room(), MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n < 0)
                continue;
            raw.append(reinterpret_cast<const char*>(m_reader.tail()), n);
            m_reader.commit(n, [&](const uint8_t* d, size_t len) {
                ParsedRecord rec;
                parseRecord(d, len, rec);
                bool mine = rec.type == FSE_EVENTS_DROPPED;
                for (const RecordItem& it : rec.items)
                    mine = mine || it.path.compare(0, m_under.size(), m_under) == 0;
                if (mine)
                    records.push_back({rec.type, rec.items});
            });
        }
        return true;
    }

    bool sawPath(int32_t type, const std::string& path) const {
        for (const Seen& s : records)
            if (s.type == type && !s.items.empty() && s.items[0].path == path)
                return true;
        return false;
    }

    size_t count(int32_t type) const {
        size_t n = 0;
        for (const Seen& s : records)
            n += s.type == type ? 1 : 0;
        return n;
    }

    std::vector<Seen> records;
    std::string raw;  // every byte received

private:
    int m_fd;
    std::string m_under;
    RecordReader m_reader;
};

class RelayDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RelayTest::fanotifyAvailable())
            GTEST_SKIP() << "needs root and fanotify with folder handles";
        char tmpl[] = "/tmp/relay-daemon-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_base = tmpl;
        chmod(m_base.c_str(), 0755);  // other users may pass through
        m_socket = m_base + "/sock";
        m_work = m_base + "/work";
        ASSERT_EQ(mkdir(m_work.c_str(), 0755), 0);
    }

    void TearDown() override {
        m_daemon.stop();
        if (!m_base.empty())
            system(("rm -rf '" + m_base + "'").c_str());
    }

    void startDaemon(bool activated, const std::vector<std::string>& extraArgs = {}) {
        ASSERT_TRUE(m_daemon.start(EVTRELAYD_PATH, m_socket, activated, extraArgs)) << m_daemon.log();
        m_pid = m_daemon.pid();
    }

    // A connection that the daemon has taken in (records after this reach it).
    std::unique_ptr<Client> connect(int fd) {
        EXPECT_GE(fd, 0);
        m_connected += 1;
        EXPECT_TRUE(m_daemon.waitForClients(m_connected)) << m_daemon.log();
        return std::unique_ptr<Client>(new Client(fd, m_work + "/"));
    }

    std::string path(const std::string& rel) const { return m_work + "/" + rel; }

    void writeFile(const std::string& rel, const char* text, mode_t mode = 0644) {
        int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        fchmod(fd, mode);
        close(fd);
    }

    std::string m_base, m_socket, m_work;
    RelayTest::DaemonProcess m_daemon;
    pid_t m_pid = -1;
    size_t m_connected = 0;
};

}  // namespace

TEST_F(RelayDaemonTest, ChangesBecomeRecordsInOrder) {
    startDaemon(true);  // socket handed over as by systemd
    auto client = connect(connectTo(m_socket));

    struct Step {
        std::function<int()> action;
        int32_t type;
        std::string first, second;
        uint32_t mode;  // 0: not checked
    };
    const Step steps[] = {
        {[&] { return mkdir(path("d").c_str(), 0755); }, FSE_CREATE_DIR, "d", "", 040755},
        {[&] { writeFile("d/f", "hello"); return 0; }, FSE_CREATE_FILE, "d/f", "", 0100644},
        {[&] { return 0; }, FSE_CONTENT_MODIFIED, "d/f", "", 0100644},
        {[&] { return rename(path("d/f").c_str(), path("d/g").c_str()); }, FSE_RENAME, "d/f", "d/g", 0100644},
        {[&] { writeFile("x", "other", 0640); return 0; }, FSE_CREATE_FILE, "x", "", 0100640},
        {[&] { return renameat2(AT_FDCWD, path("x").c_str(), AT_FDCWD, path("d/g").c_str(), RENAME_EXCHANGE); },
         FSE_EXCHANGE, "x", "d/g", 0100644},
        {[&] { return chmod(path("x").c_str(), 0600); }, FSE_STAT_CHANGED, "x", "", 0100600},
        {[&] { return unlink(path("x").c_str()); }, FSE_DELETE, "x", "", 0100600},
        {[&] { return unlink(path("d/g").c_str()); }, FSE_DELETE, "d/g", "", 0},
        {[&] { return rmdir(path("d").c_str()); }, FSE_DELETE, "d", "", 040755},
    };
    // Each change is waited for before the next, so that every folder still
    // exists when the daemon names the items in it. Other records may come
    // between (a second content record for the close after a write, an
    // events-dropped record for an event elsewhere on the machine).
    size_t at = 0;
    for (const Step& w : steps) {
        ASSERT_EQ(w.action(), 0) << w.first;
        auto is = [&](const Seen& s, int32_t type, const std::string& first, const std::string& second) {
            return s.type == type && !s.items.empty() && s.items[0].path == path(first) &&
                   (second.empty() || (s.items.size() > 1 && s.items[1].path == path(second)));
        };
        // When the second half of an exchange reaches the daemon late, the
        // exchange is two renames.
        auto split = [&](const Seen& s) {
            return w.type == FSE_EXCHANGE &&
                   (is(s, FSE_RENAME, w.first, w.second) || is(s, FSE_RENAME, w.second, w.first));
        };
        bool dropped = false;
        bool found = client->readUntil([&](const std::vector<Seen>& r) {
            for (; at < r.size(); ++at) {
                if (is(r[at], w.type, w.first, w.second) || split(r[at]))
                    return true;
                dropped = dropped || r[at].type == FSE_EVENTS_DROPPED;
            }
            return false;
        });
        if (!found && dropped)
            GTEST_SKIP() << "the kernel dropped events under outside load; the order cannot be checked";
        ASSERT_TRUE(found) << "missing record " << w.type << " " << w.first << " " << w.second;
        const Seen& s = client->records[at++];
        if (w.mode && !split(s)) {
            EXPECT_EQ(s.items[0].mode, w.mode) << w.type << " " << w.first;
        }
        EXPECT_EQ(s.items[0].uid, 0u);
        EXPECT_TRUE(s.items[0].hasMode && s.items[0].hasUid && s.items[0].hasGid);
    }
}

TEST_F(RelayDaemonTest, FolderRemovedBeforeItsEventsAreReadKeepsTheirPaths) {
    startDaemon(false);
    auto client = connect(connectTo(m_socket));
    // The daemon learns the folder first, then everything in it goes at once.
    ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
    writeFile("t/seen", "");
    ASSERT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("t/seen")); }));
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0);
    writeFile("t/a", "a");
    ASSERT_EQ(unlink(path("t/a").c_str()), 0);
    ASSERT_EQ(unlink(path("t/seen").c_str()), 0);
    ASSERT_EQ(rmdir(path("t").c_str()), 0);
    ASSERT_EQ(kill(m_pid, SIGCONT), 0);
    ASSERT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_DELETE, path("t")); }));
    EXPECT_TRUE(client->sawPath(FSE_DELETE, path("t/seen")));
}

TEST_F(RelayDaemonTest, FolderGoneBeforeItWasLearntCostsNoRescan) {
    startDaemon(false);
    auto client = connect(connectTo(m_socket));
    writeFile("before", "");
    ASSERT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("before")); }));
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0);
    // Folders the daemon never saw, and gone before it reads their events
    // (as builds and temporaries do): what was inside is gone with them.
    ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("t/u").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("v").c_str(), 0755), 0);
    writeFile("t/u/a", "a");
    writeFile("v/kept", "k");
    ASSERT_EQ(rename(path("t/u/a").c_str(), path("t/u/b").c_str()), 0);
    ASSERT_EQ(rename(path("v/kept").c_str(), path("kept").c_str()), 0);  // out of a folder then removed
    writeFile("v/lost", "l");
    ASSERT_EQ(rename(path("before").c_str(), path("v/before").c_str()), 0);  // into one then removed
    ASSERT_EQ(unlink(path("t/u/b").c_str()), 0);
    ASSERT_EQ(unlink(path("v/lost").c_str()), 0);
    ASSERT_EQ(unlink(path("v/before").c_str()), 0);
    ASSERT_EQ(rmdir(path("t/u").c_str()), 0);
    ASSERT_EQ(rmdir(path("t").c_str()), 0);
    ASSERT_EQ(rmdir(path("v").c_str()), 0);
    writeFile("after", "");
    ASSERT_EQ(kill(m_pid, SIGCONT), 0);
    ASSERT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("after")); }));
    EXPECT_TRUE(client->sawPath(FSE_CREATE_DIR, path("t")));
    EXPECT_TRUE(client->sawPath(FSE_DELETE, path("t")));
    EXPECT_TRUE(client->sawPath(FSE_DELETE, path("v")));
    EXPECT_TRUE(client->sawPath(FSE_CREATE_FILE, path("kept")));
    EXPECT_TRUE(client->sawPath(FSE_DELETE, path("before")));
    std::vector<std::string> order;
    for (const Seen& s : client->records)
        order.push_back(std::to_string(s.type) + " " + (s.items.empty() ? std::string() : s.items[0].path));
    EXPECT_EQ(client->count(FSE_EVENTS_DROPPED), 0u) << ::testing::PrintToString(order);
    for (const Seen& s : client->records)
        for (const RecordItem& it : s.items)
            EXPECT_NE(it.path.compare(0, path("t/").size(), path("t/")), 0) << it.path;
}

TEST_F(RelayDaemonTest, OtherUserSeesOnlyWhatItMay) {
    startDaemon(false);
    auto root = connect(connectTo(m_socket));
    auto nobody = connect(connectAsUser(m_socket, 65534, 65534));

    writeFile("pub", "p", 0644);
    writeFile("priv", "s", 0600);
    ASSERT_EQ(mkdir(path("home").c_str(), 0700), 0);
    writeFile("home/inner", "i", 0644);
    writeFile("pub-end", "", 0644);

    auto gotEnd = [](Client& c, const std::string& p) {
        return c.readUntil([&](const std::vector<Seen>&) { return c.sawPath(FSE_CREATE_FILE, p); });
    };
    ASSERT_TRUE(gotEnd(*nobody, path("pub-end")));
    ASSERT_TRUE(gotEnd(*root, path("pub-end")));

    EXPECT_TRUE(nobody->sawPath(FSE_CREATE_FILE, path("pub")));
    for (const Seen& s : nobody->records) {
        if (s.type == FSE_EVENTS_DROPPED)
            continue;  // events elsewhere on the machine that could not be named
        ASSERT_FALSE(s.items.empty());
        EXPECT_NE(s.items[0].path, path("priv"));
        EXPECT_NE(s.items[0].path, path("home"));
        EXPECT_NE(s.items[0].path, path("home/inner")) << "visible through a folder it may not enter";
    }
    EXPECT_TRUE(root->sawPath(FSE_CREATE_FILE, path("priv")));
    EXPECT_TRUE(root->sawPath(FSE_CREATE_FILE, path("home/inner")));
}

TEST_F(RelayDaemonTest, QueueOverflowGivesDroppedRecord) {
    startDaemon(false);
    auto client = connect(connectTo(m_socket));
    ASSERT_EQ(mkdir(path("burst").c_str(), 0755), 0);
    // With the daemon stopped, more events than the kernel queue holds.
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0);
    int dir = open(path("burst").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 20000; ++i) {
        int fd = openat(dir, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    close(dir);
    ASSERT_EQ(kill(m_pid, SIGCONT), 0);
    EXPECT_TRUE(client->readUntil([](const std::vector<Seen>& r) {
        for (const Seen& s : r)
            if (s.type == FSE_EVENTS_DROPPED)
                return true;
        return false;
    }));
}

TEST_F(RelayDaemonTest, NewMountIsWatchedAndCanBeUnmounted) {
    startDaemon(false);
    auto client = connect(connectTo(m_socket));
    const std::string mnt = path("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_TRUE(m_daemon.waitForLog("Watching " + mnt + " (tmpfs)", 1)) << m_daemon.log();
    writeFile("mnt/file", "x");
    EXPECT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("mnt/file")); }));
    // The daemon keeps nothing open there, so the file system can go. Another
    // daemon on this machine may be reading a batch right now: try a few times.
    int rc = -1;
    for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
        rc = umount(mnt.c_str());
        if (rc != 0 && errno != EBUSY)
            break;
        if (rc != 0)
            usleep(10000);
    }
    if (rc != 0)
        umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, 0) << strerror(errno);
}

TEST_F(RelayDaemonTest, SetUpFailureIsNotSuccess) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(EVTRELAYD_PATH, EVTRELAYD_PATH, "--socket", "/nonexistent-folder/evtrelayd", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(WEXITSTATUS(status), 127);
}

TEST_F(RelayDaemonTest, OneUidHoldsAtMostSixteenConnections) {
    startDaemon(false);
    int failed = 0;
    std::vector<int> many = connectManyAsUser(m_socket, 65534, 65534, 40, failed);
    ASSERT_EQ(failed, 0) << m_daemon.log();
    ASSERT_EQ(many.size(), 40u);
    size_t closed = 0;
    bool settled = waitUntil([&] {
        closed = 0;
        for (int fd : many)
            closed += closedByDaemon(fd) ? 1 : 0;
        return closed >= 24 && m_daemon.logCount(") connected.") >= 16;
    });
    EXPECT_TRUE(settled) << closed << " of 40 connections closed\n" << m_daemon.log();
    EXPECT_EQ(closed, 24u);
    EXPECT_EQ(m_daemon.logCount(") connected."), 16u);
    EXPECT_EQ(m_daemon.logCount("Refusing a connection of uid 65534"), 1u) << m_daemon.log();

    // Another user is not held back by them.
    m_connected = 16;
    auto root = connect(connectTo(m_socket));
    writeFile("after", "x");
    EXPECT_TRUE(root->readUntil([&](const std::vector<Seen>&) { return root->sawPath(FSE_CREATE_FILE, path("after")); }));
    for (int fd : many)
        close(fd);
}

TEST_F(RelayDaemonTest, OutOfDescriptorsTheDaemonLeavesNoClientHanging) {
    startDaemon(false);
    // Fewer descriptors than the clients below need (the daemon cannot
    // raise a hard limit).
    struct rlimit tight = {64, 64};
    ASSERT_EQ(prlimit(m_pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> fds;
    for (uid_t uid = 2001; uid <= 2006; ++uid) {
        int failed = 0;
        std::vector<int> got = connectManyAsUser(m_socket, uid, uid, 12, failed, 3);
        EXPECT_EQ(failed, 0) << "connections of uid " << uid << " hung in connect\n" << m_daemon.log().substr(0, 4000);
        fds.insert(fds.end(), got.begin(), got.end());
    }
    size_t closed = 0, taken = 0;
    bool settled = waitUntil([&] {
        closed = 0;
        for (int fd : fds)
            closed += closedByDaemon(fd) ? 1 : 0;
        taken = m_daemon.logCount(") connected.");
        return closed + taken >= fds.size();
    });
    EXPECT_TRUE(settled) << closed << " closed and " << taken << " taken in of " << fds.size() << "\n"
                         << m_daemon.log().substr(0, 4000);
    EXPECT_GT(closed, 0u) << "descriptors never ran out";
    // One line, not one per failed accept.
    EXPECT_LE(m_daemon.logCount("accept error 24."), 1u) << m_daemon.log().substr(0, 4000);

    // With descriptors free again the daemon serves new clients.
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(m_daemon.waitForLog("Freeing client", taken)) << m_daemon.log().substr(0, 4000);
    m_connected = taken;
    auto root = connect(connectTo(m_socket));
    writeFile("after", "x");
    EXPECT_TRUE(root->readUntil([&](const std::vector<Seen>&) { return root->sawPath(FSE_CREATE_FILE, path("after")); }));
}

TEST_F(RelayDaemonTest, OtherUserLearnsNoHiddenName) {
    // uid 1000 has a private folder and a home that others may pass
    // through but not list, with a folder in it that they may list.
    auto owned = [&](const std::string& rel, mode_t mode) {
        ASSERT_EQ(mkdir(path(rel).c_str(), mode), 0);
        ASSERT_EQ(chmod(path(rel).c_str(), mode), 0);
        ASSERT_EQ(chown(path(rel).c_str(), 1000, 1000), 0);
    };
    owned("private", 0700);
    owned("home", 0711);
    owned("home/pub", 0755);
    startDaemon(false);
    auto nobody = connect(connectAsUser(m_socket, 65534, 65534));

    writeFile("private/secret.txt", "s", 0644);
    writeFile("outside.txt", "o", 0644);
    writeFile("home/notes.txt", "n", 0644);
    writeFile("home/pub/shared.txt", "p", 0644);
    ASSERT_EQ(rename(path("private/secret.txt").c_str(), path("moved-out.txt").c_str()), 0);
    ASSERT_EQ(rename(path("outside.txt").c_str(), path("private/moved-in.txt").c_str()), 0);
    ASSERT_EQ(rename(path("home/pub/shared.txt").c_str(), path("home/pub/renamed.txt").c_str()), 0);
    writeFile("end", "", 0644);
    ASSERT_TRUE(nobody->readUntil([&](const std::vector<Seen>&) { return nobody->sawPath(FSE_CREATE_FILE, path("end")); }))
        << m_daemon.log();

    // Out of the hidden folder: the new name appears; into it: the old one goes.
    EXPECT_TRUE(nobody->sawPath(FSE_CREATE_FILE, path("moved-out.txt")));
    EXPECT_TRUE(nobody->sawPath(FSE_DELETE, path("outside.txt")));
    // Seen from both sides a rename stays one.
    EXPECT_TRUE(nobody->sawPath(FSE_CREATE_FILE, path("home/pub/shared.txt")));
    EXPECT_TRUE(nobody->sawPath(FSE_RENAME, path("home/pub/shared.txt")));
    for (const char* hidden : {"secret.txt", "moved-in.txt", "notes.txt"})
        EXPECT_EQ(nobody->raw.find(hidden), std::string::npos) << hidden << " reached another user";
}

TEST_F(RelayDaemonTest, SecondDaemonLeavesARunningOnesSocketAlone) {
    startDaemon(false);
    std::string out;
    int status = RelayTest::runToExit(EVTRELAYD_PATH, {"--socket", m_socket}, out);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("Another evtrelayd is listening on " + m_socket + "."), std::string::npos) << out;

    // The first one still serves on it (the second's look counts as a client).
    m_connected = 1;
    auto client = connect(connectTo(m_socket));
    writeFile("still", "x");
    EXPECT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("still")); }));

    // A socket nobody listens on is left from an earlier run: replaced.
    client.reset();
    m_daemon.stop();
    struct stat st;
    ASSERT_EQ(lstat(m_socket.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    startDaemon(false);
    m_connected = 0;
    client = connect(connectTo(m_socket));
    writeFile("again", "x");
    EXPECT_TRUE(client->readUntil([&](const std::vector<Seen>&) { return client->sawPath(FSE_CREATE_FILE, path("again")); }));
}

TEST_F(RelayDaemonTest, UnnamableEventsAreAtMostOneDroppedRecordASecond) {
    // A folder whose path is longer than a system call takes.
    int fd = open(m_work.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    for (int i = 0; i < 22; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    startDaemon(false);
    auto root = connect(connectTo(m_socket));
    auto nobody = connect(connectAsUser(m_socket, 65534, 65534));

    auto start = std::chrono::steady_clock::now();
    const int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        // One that cannot be named between two that can.
        close(openat(fd, ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
        writeFile("mark-" + std::to_string(i), "");
    }
    close(fd);
    const std::string last = path("mark-" + std::to_string(kRounds - 1));
    ASSERT_TRUE(root->readUntil([&](const std::vector<Seen>&) { return root->sawPath(FSE_CREATE_FILE, last); }));
    ASSERT_TRUE(nobody->readUntil([&](const std::vector<Seen>&) { return nobody->count(FSE_EVENTS_DROPPED) >= 1; }))
        << "events-dropped records go to every client";
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const size_t most = 2 + ms / 1000;
    EXPECT_GE(root->count(FSE_EVENTS_DROPPED), 1u);
    EXPECT_LE(root->count(FSE_EVENTS_DROPPED), most) << "in " << ms << " ms";
    EXPECT_LE(nobody->count(FSE_EVENTS_DROPPED), most) << "in " << ms << " ms";
}
