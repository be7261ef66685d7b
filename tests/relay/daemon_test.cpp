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

    std::vector<Seen> records;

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

    void startDaemon(bool activated) {
        ASSERT_TRUE(m_daemon.start(EVTRELAYD_PATH, m_socket, activated)) << m_daemon.log();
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
    // between (a second content record for the close after a write).
    size_t at = 0;
    for (const Step& w : steps) {
        ASSERT_EQ(w.action(), 0) << w.first;
        auto matches = [&](const Seen& s) {
            return s.type == w.type && !s.items.empty() && s.items[0].path == path(w.first) &&
                   (w.second.empty() || (s.items.size() > 1 && s.items[1].path == path(w.second)));
        };
        bool found = client->readUntil([&](const std::vector<Seen>& r) {
            for (; at < r.size(); ++at)
                if (matches(r[at]) || r[at].type == FSE_EVENTS_DROPPED)
                    return true;
            return false;
        });
        ASSERT_TRUE(found) << "missing record " << w.type << " " << w.first << " " << w.second;
        if (client->records[at].type == FSE_EVENTS_DROPPED)
            GTEST_SKIP() << "the kernel dropped events under outside load; the order cannot be checked";
        const Seen& s = client->records[at++];
        if (w.mode) {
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
