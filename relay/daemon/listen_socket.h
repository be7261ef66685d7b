// The daemon's listening socket: handed over by systemd, or bound here.
#pragma once

#include <string>

namespace Relay {

// The descriptor systemd passed (socket activation), or -1 when there is
// none. A passed descriptor that is not a listening Unix stream socket is
// an error: -2.
int socketFromSystemd();

// Binds a Unix stream socket at `path` that every local user may connect to
// and listens on it. Something already at the path is removed only when it
// is a socket nobody answers on (a stale one of an earlier run); a socket a
// process listens on is left alone ("Another evtrelayd is listening on
// PATH."). Logs and returns -1 on failure.
int bindListenSocket(const std::string& path);

}  // namespace Relay
