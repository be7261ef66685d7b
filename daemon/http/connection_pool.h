#pragma once
// The engine's only way to the sync service: five reusable libcurl handles,
// each running one request at a time, synchronously on the caller's thread.

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/http/http_request.h"

namespace Sync {
namespace Connection {

enum PoolState { Running = 0, Stopping = 1, Stopped = 2 };

/// The number of handles, and so of requests that run at once.
const int kPoolSize = 5;

class HttpConnectionPool {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    /// Session token, and the PEM (or DER) text of a server certificate the
    /// user accepted (may be empty). Called before start.
    virtual void setAuthToken(const std::string& token, const std::string& certificate) = 0;
    /// Takes effect at the next start.
    virtual void setUserAgent(const std::string& name, const std::string& version) = 0;
    /// Runs the request; returns the HTTP status. Throws the status's
    /// exception (when request->checkStatus), TimedOutException, CurlException,
    /// or Voveri::OperationAbortedException when the pool is not running or stops.
    virtual long performHttpRequest(HttpRequestPtr request) = 0;
    virtual std::string getCertificate() = 0;

protected:
    virtual ~HttpConnectionPool() {}
};

typedef boost::shared_ptr<HttpConnectionPool> HttpConnectionPoolPtr;

/// Finds the proxy for a URL: "host:port", or empty for a direct connection.
typedef boost::function<std::string(const std::string&)> ProxyResolver;

/// A stopped pool that finds its proxy with ResolveProxy.
HttpConnectionPoolPtr CreateHttpConnectionPool();
/// The same with another way of finding the proxy.
HttpConnectionPoolPtr CreateHttpConnectionPool(const ProxyResolver& resolver);

/// A header line for the trace with its credentials hidden: for
/// "Authorization:" and "Proxy-Authorization:" only the scheme word stays,
/// followed by " <HIDDEN>". Other lines come back unchanged.
std::string RedactHeaderLine(const std::string& line);

/// A proxy text without user name and password, for log lines.
std::string RedactProxy(const std::string& proxy);

}  // namespace Connection
}  // namespace Sync
