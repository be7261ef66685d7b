#pragma once
// The system proxy for a URL.

#include <string>

#include "voveri/uri.h"

namespace Sync {
namespace Connection {

/// The proxy to reach `uri` through: "host:port" for an HTTP proxy,
/// "socks5h://host:port" (or socks4/socks4a) for a SOCKS proxy, so it is
/// never taken for an HTTP proxy; empty for a direct connection. Reads the
/// proxy environment variables, the desktop settings and proxy
/// auto-configuration scripts (through libproxy) on the calling thread. Never
/// fails: every problem ends in a direct connection.
std::string ResolveProxy(const std::string& uri);

/// True when the bypass rule exempts `uri` from the proxy. A rule is
/// "[scheme://]host-pattern[:port]", where "*" in the host pattern stands
/// for any run of characters and "<local>" for every host name without a dot.
bool MatchesProxyBypassRule(const Voveri::URI& uri, const std::string& rule);

/// Maps one libproxy answer ("direct://", "http://[user:pass@]host[:port]",
/// "socks5://host:port", ...) onto the form ResolveProxy returns. Returns
/// false for a kind that cannot be used (so the next answer is tried).
bool MapProxyAnswer(const std::string& answer, std::string& proxy);

}  // namespace Connection
}  // namespace Sync
