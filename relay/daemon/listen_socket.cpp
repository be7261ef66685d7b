#include "relay/daemon/listen_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

#include "relay/daemon/relay_log.h"
#include "relay/daemon/relay_server.h"

namespace Relay {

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
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            relayLog(LOG_ERROR, "%s exists and is not a socket; not removing it.\n", path.c_str());
            ::close(fd);
            return -1;
        }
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
