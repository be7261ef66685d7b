/*
 * Holds the state of one exchange and moves its bytes, while sending and receiving happen
 * elsewhere. Headers sit in two maps that differ in ordering: request names match exactly,
 * response names match without letter case. Received bytes are appended to a memory stream created
 * with the request, and outgoing bytes are read from a string at a position stored in the request.
 * Nothing here locks, so two threads must not change one request at the same time.
 */
#include "daemon/http/http_request.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "voveri/streams/memory.h"

namespace Sync {
namespace Connection {

// The colon is part of the name, so a lookup for "Content-Type" without it finds nothing.
const char* const kAuthorizationHeader = "Authorization:";
const char* const kContentTypeHeader = "Content-Type:";
const char* const kAuthScheme = "LMR ";

namespace {
inline unsigned char lowerAscii(unsigned char c)
{
    // ASCII only and independent of the locale; bytes from 0x80 up pass unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could sort before ASCII.
        const unsigned char ca = lowerAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = lowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

HttpRequest::HttpRequest(const std::string& url_, HttpMethod method_,
                         const DataCallback& bodySource_, const DataCallback& responseSink_,
                         unsigned long long bodySize_, bool transfer_)
    : url(url_),
      method(method_),
      bodySource(bodySource_),
      responseSink(responseSink_),
      bodySize(bodySize_),
      transfer(transfer_),
      responseBody(new Voveri::MemoryStream()),
      bodyOffset(0),
      status(0),
      timeout(-1),
      followRedirects(true),
      sendAuthorization(true),
      checkStatus(true)
{
}

namespace {
// Each map searches with its own ordering. A missing header and one with an empty value both give
// an empty string.
template <class Map>
std::string lookup(const Map& map, const std::string& name)
{
    typename Map::const_iterator it = map.find(name);
    return it == map.end() ? std::string() : it->second;
}
}  // namespace

void HttpRequest::setRequestHeader(const std::string& name, const std::string& value)
{
    requestHeaders[name] = value;
}

std::string HttpRequest::getRequestHeader(const std::string& name) const
{
    return lookup(requestHeaders, name);
}

void HttpRequest::removeRequestHeader(const std::string& name) { requestHeaders.erase(name); }

void HttpRequest::getRequestHeaders(HeaderMap& out) const { out = requestHeaders; }

void HttpRequest::clearRequestHeaders() { requestHeaders.clear(); }

void HttpRequest::setResponseHeader(const std::string& name, const std::string& value)
{
    // A name received again (also in another letter case) keeps the last value.
    ResponseHeaderMap::iterator it = responseHeaders.find(name);
    // Erasing first also replaces the stored spelling: "ETag:" followed by "etag:" leaves one
    // entry, named "etag:". insert alone would keep the old entry.
    if (it != responseHeaders.end())
        responseHeaders.erase(it);
    responseHeaders.insert(std::make_pair(name, value));
}

std::string HttpRequest::getResponseHeader(const std::string& name) const
{
    return lookup(responseHeaders, name);
}

void HttpRequest::removeResponseHeader(const std::string& name) { responseHeaders.erase(name); }

void HttpRequest::getResponseHeaders(ResponseHeaderMap& out) const { out = responseHeaders; }

void HttpRequest::clearResponseHeaders() { responseHeaders.clear(); }

void HttpRequest::setAuthorization(const std::string& value)
{
    setRequestHeader(kAuthorizationHeader, value);
}

void HttpRequest::setContentType(const std::string& value)
{
    setRequestHeader(kContentTypeHeader, value);
}

void HttpRequest::writeResponseBody(const void* data, unsigned long length)
{
    const char* p = static_cast<const char*>(data);
    // The stream may take fewer bytes than offered, so the rest is offered again. A result of 0
    // throws, since the loop would otherwise never end; bytes written before that stay in the
    // stream.
    while (length > 0) {
        const size_t written = responseBody->write(p, length);
        if (written == 0)
            throw std::runtime_error("response body stream accepts no more bytes");
        p += written;
        length -= written;
    }
}

// The body argument has to be bound before this fits DataCallback. A 10-byte body with capacity 4
// gives 4, 4, 2, then 0.
unsigned long ReadStringBody(HttpRequestPtr request, const std::string& body, void* buffer,
                             unsigned long capacity)
{
    // Also keeps the unsigned subtraction below from wrapping.
    if (request->bodyOffset >= body.size())
        return 0;
    // Compared as unsigned long long so that a large remainder isn't cut where unsigned long has
    // 32 bits; the result never exceeds capacity, so the cast loses nothing.
    const unsigned long count = static_cast<unsigned long>(
        std::min<unsigned long long>(capacity, body.size() - request->bodyOffset));
    std::memcpy(buffer, body.data() + request->bodyOffset, count);
    request->bodyOffset += count;
    return count;
}

}  // namespace Connection
}  // namespace Sync
