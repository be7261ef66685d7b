#pragma once
// One HTTP exchange with the sync service: what the caller asks for (URL,
// method, body, headers, switches) and what the connection pool leaves
// behind (status, response headers, buffered response body).

#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "voveri/streams/stream.h"

namespace Sync {
namespace Connection {

enum HttpMethod { GET = 0, POST = 1, PUT = 2 };

/// Header names and the authorization scheme word shared by the request and the pool.
extern const char* const kAuthorizationHeader;  // "Authorization:"
extern const char* const kContentTypeHeader;    // "Content-Type:"
extern const char* const kAuthScheme;           // "LMR "

/// Orders header names byte-wise without regard to ASCII letter case.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class HttpRequest;
typedef boost::shared_ptr<HttpRequest> HttpRequestPtr;

class HttpRequest {
public:
    /// Body source (fills the buffer, returns the bytes written, 0 at the end)
    /// or response sink (consumes the block, returns the bytes consumed).
    /// A body source that hands out the body from bodyOffset on and advances
    /// it can be rewound: the pool sets bodyOffset back when libcurl sends the
    /// body again (a reused connection that turned out closed).
    typedef boost::function<unsigned long(HttpRequestPtr, void*, unsigned long)> DataCallback;
    /// Request headers: exact names, in byte order.
    typedef std::map<std::string, std::string> HeaderMap;
    /// Response headers: names compare without letter case, as HTTP defines
    /// them (a server may send "etag:" for "ETag:").
    typedef std::map<std::string, std::string, HeaderNameLess> ResponseHeaderMap;

    HttpRequest(const std::string& url, HttpMethod method, const DataCallback& bodySource,
                const DataCallback& responseSink, unsigned long long bodySize, bool transfer);

    void setRequestHeader(const std::string& name, const std::string& value);
    std::string getRequestHeader(const std::string& name) const;
    void removeRequestHeader(const std::string& name);
    void getRequestHeaders(HeaderMap& out) const;
    void clearRequestHeaders();

    void setResponseHeader(const std::string& name, const std::string& value);
    std::string getResponseHeader(const std::string& name) const;
    void removeResponseHeader(const std::string& name);
    void getResponseHeaders(ResponseHeaderMap& out) const;
    void clearResponseHeaders();

    void setAuthorization(const std::string& value);
    void setContentType(const std::string& value);

    /// Appends received bytes to responseBody.
    void writeResponseBody(const void* data, unsigned long length);

    std::string url;
    HttpMethod method;
    DataCallback bodySource;
    DataCallback responseSink;
    unsigned long long bodySize;
    bool transfer;
    HeaderMap requestHeaders;
    ResponseHeaderMap responseHeaders;
    boost::shared_ptr<Voveri::Stream> responseBody;
    unsigned long long bodyOffset;
    long status;
    /// Seconds; negative: the setting http.timeout; 0: no limit.
    long timeout;
    bool followRedirects;
    bool sendAuthorization;
    bool checkStatus;
};

/// Body source for a body held in a string: hands out the next piece of
/// `body` from request->bodyOffset on.
unsigned long ReadStringBody(HttpRequestPtr request, const std::string& body, void* buffer,
                             unsigned long capacity);

}  // namespace Connection
}  // namespace Sync
