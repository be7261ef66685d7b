// evtrelayd: reads the file-system events of the whole machine as root and
// passes each one, as a raw record, to the local clients that may see it.
//
//   evtrelayd [--socket PATH] [--max-clients-per-uid N] [--debug]
//   evtrelayd --version      prints "evtrelayd <version>-<build>" and exits
//
// The socket comes from systemd when the daemon is socket-activated; else it
// is bound at PATH (EVTRELAYD_SOCKET, default /var/run/evtrelayd), unless
// another daemon listens there (exit status 2). One uid may hold N
// connections at once (EVTRELAYD_MAX_CLIENTS_PER_UID, default 16, root's
// included); further ones are closed at once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

bool parseCount(const char* text, size_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || !end || *end || end == text || v == 0 || text[0] == '-')
        return false;
    out = static_cast<size_t>(v);
    return true;
}

// Every client costs a descriptor: take all the system allows.
void raiseDescriptorLimit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max)
        return;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        relayLog(LOG_WARNING, "Cannot raise the descriptor limit: error %d.\n", errno);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = RELAY_SOCKET_PATH;
    if (const char* env = std::getenv("EVTRELAYD_SOCKET"))
        if (*env)
            path = env;
    RelayServer::Options options;
    options.flushDelayMs = RELAY_FLUSH_DELAY_MS;
    if (const char* env = std::getenv("EVTRELAYD_MAX_CLIENTS_PER_UID"))
        if (*env && !parseCount(env, options.maxClientsPerUid)) {
            std::fprintf(stderr, "EVTRELAYD_MAX_CLIENTS_PER_UID must be a positive number: %s\n", env);
            return kSetupFailed;
        }
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--socket") && i + 1 < argc) {
            path = argv[++i];
        } else if (!std::strcmp(argv[i], "--max-clients-per-uid") && i + 1 < argc) {
            if (!parseCount(argv[++i], options.maxClientsPerUid)) {
                std::fprintf(stderr, "--max-clients-per-uid needs a positive number: %s\n", argv[i]);
                return kSetupFailed;
            }
        } else if (!std::strcmp(argv[i], "--debug")) {
            setLogLevel(LOG_DEBUG);
        } else if (!std::strcmp(argv[i], "--version")) {
            // The application compares this line with its shipped copy's.
            std::printf("evtrelayd %s\n", LMR_RELAY_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "usage: %s [--socket PATH] [--max-clients-per-uid N] [--debug] | --version\n", argv[0]);
            return kSetupFailed;
        }
    }
    // A client that goes away between poll and send must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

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

    RelayServer server(listenFd, source, options);
    int status = server.run();
    ::close(listenFd);
    return status;
}
