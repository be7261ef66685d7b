// Runs evtrelayd as a child process on a socket of its own, for the daemon
// tests and the benchmark; its log is collected so that callers can wait for
// a line instead of sleeping.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RelayTest {

// The root check comes first because newer kernels let ordinary users create such a group, while
// marks on whole file systems still need privilege. The trial group asks for folder handles with
// names, so a kernel without that support gives false here and not a failure later in the daemon.
inline bool fanotifyAvailable() {
    if (geteuid() != 0)
        return false;
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The structure is zeroed and one byte less than its size is copied, so the path stays
// null-terminated. On Linux sun_path has 108 bytes, which leaves 107 for the path; callers must
// keep socket paths within that.
inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Gives a connected descriptor that the caller must close, or -1 when the connect fails, for
// example because nobody listens on the path. Close-on-exec keeps the connection from leaking into
// a program started later.
inline int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unixAddress(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens `n` connections from a forked child under other ids and hands them
// back. A connect waits at most `connectSeconds` (the socket's send
// time-out); `failed` counts those that did not connect.
inline std::vector<int> connectManyAsUser(const std::string& path, uid_t uid, gid_t gid, int n, int& failed,
                                   int connectSeconds = 5) {
    constexpr int kPerMessage = 16;
    std::vector<int> fds;
    // Stays -1 if the socket pair cannot be made, so the caller can tell a failed set-up from zero
    // failed connects.
    failed = -1;
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0)
        return fds;
    // The ids are changed in a child because the change cannot be undone, and the kernel records a
    // peer's ids at connect time. The connections therefore keep the other ids even after the
    // parent receives them.
    pid_t child = fork();
    if (child == 0) {
        close(sp[0]);
        // Groups go before the user id: once root is given up, the process may no longer change
        // them.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(255);
        int bad = 0;
        std::vector<int> mine;
        auto flush = [&] {
            if (mine.empty())
                return;
            // On a stream socket descriptors must travel with at least one byte of ordinary data.
            // The byte's value is ignored.
            char byte = 0;
            iovec iov = {&byte, 1};
            char control[CMSG_SPACE(sizeof(int) * kPerMessage)];
            msghdr msg;
            std::memset(&msg, 0, sizeof msg);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            // The length covers the descriptors really queued, so a last, partly filled message
            // carries no stray entries.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * mine.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * mine.size());
            std::memcpy(CMSG_DATA(c), mine.data(), sizeof(int) * mine.size());
            if (sendmsg(sp[1], &msg, 0) != 1)
                _exit(254);
            // A sent descriptor keeps its connection open while in transit, so the child can close
            // its own copy at once and holds at most 16 unsent connections.
            for (int fd : mine)
                close(fd);
            mine.clear();
        };
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv = {connectSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_un a = unixAddress(path);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                ++bad;
                continue;
            }
            mine.push_back(fd);
            // With n = 40 the loop sends two messages of 16, and the flush after it sends the
            // other 8.
            if (mine.size() == kPerMessage)
                flush();
        }
        flush();
        // Capped because an exit status has only eight bits: 256 failures would otherwise read as
        // 0. The cap also keeps counts apart from 254 (sending failed) and 255 (changing ids
        // failed).
        _exit(bad > 250 ? 250 : bad);
    }
    // The parent must drop its copy of the child's end, or recvmsg would never report the end of
    // the stream once the child exits.
    close(sp[1]);
    for (;;) {
        char byte;
        iovec iov = {&byte, 1};
        char control[CMSG_SPACE(sizeof(int) * kPerMessage)];
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(sp[0], &msg, 0) != 1)
            break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // The header's own length is taken off first: 16 descriptors of 4 bytes leave 64
            // bytes, hence a count of 16.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
    close(sp[0]);
    int status = 0;
    // Reaped after the reading loop, since a child blocked on a full socket buffer could not exit
    // while the parent waited for it.
    waitpid(child, &status, 0);
    failed = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return fds;
}

// Owns one child and one thread that copies its output into m_log. m_mutex guards the log, and
// m_cv wakes waiters after each piece is added. Counts run from the latest start, so a caller
// waiting for another occurrence must ask for the new total.
class DaemonProcess {
public:
    // Generous: a guard against a hang, not a timing assertion.
    static constexpr std::chrono::seconds kPatience{20};

    ~DaemonProcess() { stop(); }

    // Starts the daemon on `socketPath`; with `activated` the socket is made
    // here and handed over the way systemd does it. False when it does not
    // come up.
    bool start(const std::string& program, const std::string& socketPath, bool activated,
               const std::vector<std::string>& extraArgs = {}) {
        // Ends an earlier run and joins its log thread, so no late output can land in the log
        // cleared below.
        stop();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log.clear();  // a new run: waits count its lines only
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        int listenFd = -1;
        if (activated) {
            listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a = unixAddress(socketPath);
            if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 5) != 0)
                return false;
        }
        std::vector<std::string> args = {program};
        if (!activated) {
            args.push_back("--socket");
            args.push_back(socketPath);
        }
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change between here and the exec.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (activated) {
                // systemd's protocol passes descriptors from number 3 upwards. LISTEN_PID must
                // name the process that receives them, so it can only be set after the fork.
                dup2(listenFd, 3);
                setenv("LISTEN_FDS", "1", 1);
                setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // With this copy left open, the log thread would never see the end of the pipe and stop()
        // would hang in join.
        close(out[1]);
        if (listenFd >= 0)
            close(listenFd);
        int readFd = out[0];
        m_logThread = std::thread([this, readFd] {
            char buf[4096];
            ssize_t n;
            while ((n = read(readFd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_log.append(buf, n);
                m_cv.notify_all();
            }
            close(readFd);
        });
        // If the daemon exits early, this still waits out kPatience before giving false; its
        // output stays readable through log().
        return waitForLog("Listening for connections...", 1);
    }

    // Can be called repeatedly or before any start. The child is ended before the join because the
    // log thread runs until the pipe's last write end closes.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_logThread.joinable())
            m_logThread.join();
    }

    pid_t pid() const { return m_pid; }

    bool waitForLog(const std::string& text, size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The whole log is searched again after each wake-up, so a text split between two reads is
        // still found. A count already reached returns at once.
        return m_cv.wait_for(lock, kPatience, [&] { return occurrences(text) >= count; });
    }

    size_t logCount(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return occurrences(text);
    }

    // Waits until the daemon has taken in its n-th client.
    bool waitForClients(size_t n) { return waitForLog(") connected.", n); }

    std::string log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

private:
    // The caller must hold m_mutex. The search moves on by one character, so overlapping matches
    // count: "aa" occurs twice in "aaa".
    size_t occurrences(const std::string& text) const {
        size_t n = 0;
        for (size_t pos = m_log.find(text); pos != std::string::npos; pos = m_log.find(text, pos + 1))
            ++n;
        return n;
    }

    pid_t m_pid = -1;
    std::thread m_logThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_log;
};

// Runs the program with `args` to its end, at most `patience`: its exit
// status (-1 when it did not end in time and was killed) and its output.
inline int runToExit(const std::string& program, const std::vector<std::string>& args,
                     std::string& output, std::chrono::seconds patience = DaemonProcess::kPatience) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    // Lets the loop below switch between reading and checking for the exit. The child's write end
    // is unaffected and still blocks when the pipe is full.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    bool ended = false;
    char buf[4096];
    while (!ended) {
        ssize_t n;
        // Emptied on each round, as a child blocked on a full pipe would never exit. Text is
        // appended to what the caller's string already holds.
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            output.append(buf, n);
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(out[0]);
            return -1;
        } else {
            usleep(5000);
        }
    }
    ssize_t n;
    // Picks up what the child wrote between the last read and its exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, n);
    close(out[0]);
    // A death by signal is reported as shells do: signal 11 gives 139. A failed exec shows as 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace RelayTest
