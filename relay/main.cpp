// evtrelayd: reads the file-system events of the whole machine as root and
// passes each one, as a raw record, to the local clients that may see it.
//
//   evtrelayd [--socket PATH] [--debug]
//
// The socket comes from systemd when the daemon is socket-activated; else it
// is bound at PATH (EVTRELAYD_SOCKET, default /var/run/evtrelayd).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay/daemon/fanotify_source.h"
#include "relay/daemon/listen_socket.h"
#include "relay/daemon/relay_log.h"
#include "relay/daemon/relay_server.h"
#include "relay/proto/record.h"

using namespace Relay;

namespace {

constexpr int kSetupFailed = 2;

void setNonBlocking(int fd, const char* what) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        relayLog(LOG_WARNING, "fcntl error when setting %s to non-blocking %d\n", what, errno);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = RELAY_SOCKET_PATH;
    if (const char* env = std::getenv("EVTRELAYD_SOCKET"))
        if (*env)
            path = env;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--socket") && i + 1 < argc) {
            path = argv[++i];
        } else if (!std::strcmp(argv[i], "--debug")) {
            setLogLevel(LOG_DEBUG);
        } else {
            std::fprintf(stderr, "usage: %s [--socket PATH] [--debug]\n", argv[0]);
            return kSetupFailed;
        }
    }
    // A client that goes away between poll and send must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);

    relayLog(LOG_INFO, "Checking for a socket from systemd...\n");
    int listenFd = socketFromSystemd();
    if (listenFd == -2)
        return kSetupFailed;
    if (listenFd >= 0) {
        relayLog(LOG_INFO, "Got socket %d.\n", listenFd);
    } else {
        listenFd = bindListenSocket(path);
        if (listenFd < 0)
            return kSetupFailed;
        relayLog(LOG_INFO, "Bound socket %s.\n", path.c_str());
    }
    setNonBlocking(listenFd, "listenSock");

    relayLog(LOG_INFO, "Setting up fanotify...\n");
    FanotifySource source;
    if (!source.open()) {
        ::close(listenFd);
        return kSetupFailed;
    }
    relayLog(LOG_INFO, "fanotify set up (fd %d).\nListening for connections...\n", source.fd());

    RelayServer server(listenFd, source);
    int status = server.run();
    ::close(listenFd);
    return status;
}
