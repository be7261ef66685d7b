// Helpers of the SSL layer's tests: certificate files in a temporary
// folder, `openssl s_server` / `s_client` peers on 127.0.0.1, loopback
// sockets and the library log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../api/test_certs.h"
#include "../base/base_test_util.h"

// Handed to posix_spawnp so that the openssl children inherit this process's environment,
// including variables a test has set.
extern char **environ;

namespace ssltest {

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/lmr-ssl-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string p = path + "/" + name;
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // file is complete when its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// A child process with its stdin and stdout (stderr joined) on pipes.
struct Child {
    // In pid, in and out, -1 means there is nothing to close or reap, which is also the state
    // after stop().
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string seen;

    explicit Child(const std::vector<std::string>& argv)
    {
        int pin[2], pout[2];
        if (pipe(pin) != 0 || pipe(pout) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 2);
        // The child must not keep the parent's pipe ends. Holding the write end of its own stdin,
        // it would never see the end of input when finish() closes that pipe.
        posix_spawn_file_actions_addclose(&fa, pin[1]);
        posix_spawn_file_actions_addclose(&fa, pout[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up the child's ends. If it kept the write end of the output pipe, read
        // would never report the end and waitFor would always run to its deadline.
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
    }
    ~Child() { stop(); }

    // Reads output until it contains `what` or the deadline passes.
    bool waitFor(const std::string& what, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        // The search covers everything read so far, so text that arrived during an earlier call is
        // found at once.
        while (seen.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd p = {out, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top of the loop, where the
            // remaining time decides whether to give up.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return seen.find(what) != std::string::npos;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // All output until the child closes it (with a deadline); then reaps it.
    std::string finish(std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        if (in >= 0) {
            close(in);
            in = -1;
        }
        // The wanted text starts with a NUL byte, which the tools' printed output is not expected
        // to contain, so this reads until the child closes its output or the deadline passes.
        waitFor(std::string(1, '\0') + "never", deadline);
        stop();
        return seen;
    }
    // May be called repeatedly: descriptors and pid are reset to -1, so the destructor does
    // nothing after finish(). Waiting after the signal keeps the child from staying behind as a
    // zombie.
    void stop()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// `openssl s_server` on 127.0.0.1 with a free port.
struct Server {
    std::unique_ptr<Child> child;
    // Remains 0 if the server never announced that it was listening; callers can test for that.
    int port = 0;
    Server(const std::string& cert, const std::string& key, std::vector<std::string> extra = {},
           const std::string& chain = std::string())
    {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                         "-key", key};
        if (!chain.empty()) {
            argv.push_back("-cert_chain");
            argv.push_back(chain);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        child.reset(new Child(argv));
        if (child->waitFor("ACCEPT 127.0.0.1:")) {
            size_t at = child->seen.find("ACCEPT 127.0.0.1:") + strlen("ACCEPT 127.0.0.1:");
            port = atoi(child->seen.c_str() + at);
        }
    }
};

inline int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Small writes go out at once instead of being held back to be joined with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        listen(fd, 16);
        socklen_t len = sizeof a;
        // The socket was bound to port 0, so the port actually assigned has to be asked for after
        // bind.
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // Returns -1 when nobody connects before the deadline, instead of blocking the calling thread
    // for good.
    int accept(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

inline void setNonBlocking(int fd)
{
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// F_GETFD fails on a number that is not open, so this counts the open descriptors from 0 to 1023.
// Comparing the count before and after some work shows whether it left any open.
inline int openFdCount()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    return n;
}

}  // namespace ssltest
