#include "relay/daemon/listen_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

#include "relay/daemon/relay_log.h"
#include "relay/daemon/relay_server.h"

namespace Relay {

namespace {

// Whether a process listens on the socket at `addr`. A full backlog counts
// as an answer: somebody listens, it is only busy.
bool socketAnswers(const sockaddr_un& addr) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(probe);
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

int socketFromSystemd() {
    int n = sd_listen_fds(1);
    if (n <= 0)
        return -1;
    if (n > 1)
        relayLog(LOG_WARNING, "systemd passed %d sockets; using the first.\n", n);
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        relayLog(LOG_ERROR, "The socket from systemd is not a listening Unix stream socket.\n");
        return -2;
    }
    return fd;
}

int bindListenSocket(const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        relayLog(LOG_ERROR, "Socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        relayLog(LOG_ERROR, "socket error %d.\n", errno);
        return -1;
    }
    // Two daemons starting at once must not both find the path free (or
    // both stale): the check and the bind are made under a lock on the
    // folder that holds the socket.
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty())
        folder = "/";
    int lockFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd >= 0)
        ::flock(lockFd, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0)
                ::close(fd);  // closing releases the lock
        }
    } unlock{lockFd};

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            relayLog(LOG_ERROR, "%s exists and is not a socket; not removing it.\n", path.c_str());
            ::close(fd);
            return -1;
        }
        if (socketAnswers(addr)) {
            relayLog(LOG_ERROR, "Another evtrelayd is listening on %s.\n", path.c_str());
            ::close(fd);
            return -1;
        }
        // Nobody answers: a socket left by an earlier run.
        ::unlink(path.c_str());
    }
    // Every local user may connect, as with the unit's SocketMode=0777.
    mode_t old = ::umask(0);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0) {
        relayLog(LOG_ERROR, "bind error %d.\n", err);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, RELAY_LISTEN_BACKLOG) != 0) {
        relayLog(LOG_ERROR, "listen error %d.\n", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace Relay
