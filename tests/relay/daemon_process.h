// Runs evtrelayd as a child process on a socket of its own, for the daemon
// tests and the benchmark; its log is collected so that callers can wait for
// a line instead of sleeping.
#pragma once

#include <fcntl.h>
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

namespace RelayTest {

inline bool fanotifyAvailable() {
    if (geteuid() != 0)
        return false;
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

inline int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unixAddress(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class DaemonProcess {
public:
    // Generous: a guard against a hang, not a timing assertion.
    static constexpr std::chrono::seconds kPatience{20};

    ~DaemonProcess() { stop(); }

    // Starts the daemon on `socketPath`; with `activated` the socket is made
    // here and handed over the way systemd does it. False when it does not
    // come up.
    bool start(const std::string& program, const std::string& socketPath, bool activated) {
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
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (activated) {
                dup2(listenFd, 3);
                setenv("LISTEN_FDS", "1", 1);
                setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
                execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            } else {
                execl(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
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
        return waitForLog("Listening for connections...", 1);
    }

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
        return m_cv.wait_for(lock, kPatience, [&] { return occurrences(text) >= count; });
    }

    // Waits until the daemon has taken in its n-th client.
    bool waitForClients(size_t n) { return waitForLog(") connected.", n); }

    std::string log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

private:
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

}  // namespace RelayTest
