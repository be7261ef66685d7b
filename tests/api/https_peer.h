/*
 * Turns the byte stream of a connection into requests, and a handler's replies back into HTTP/1.1
 * text. The loopback server hands each connection to serve, which parses a request, appends it to
 * a shared log, calls the handler and writes the reply, then starts again on the same connection.
 * Tests read or empty that log while the server is running, so a mutex guards it.
 */
#pragma once
// A scripted HTTPS peer on 127.0.0.1 for the transport's tests: each
// connection presents the certificate its chooser picks (so a test can
// switch certificates between connections), each request (body included)
// goes to the test's handler, and connections are kept alive.

#include <strings.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/http/loopback_server.h"

namespace LmrTest {

struct PeerRequest {
    std::string method, target, path, host;
    std::vector<std::pair<std::string, std::string> > headers;
    std::string body;
    // Names compare without regard to case and the first match wins when a header is repeated. An
    // absent header and an empty one both give an empty string; has() tells them apart.
    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        return std::string();
    }
    bool has(const std::string& name) const
    {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

// The headers are written as they stand and Content-Length is added after them, so a handler that
// set its own would send it twice. A negative status sends nothing and ends the connection.
struct PeerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string> > headers;
    std::string body;
};

inline std::string reasonText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

class HttpsPeer {
public:
    typedef LoopbackServer::Identity Identity;
    typedef std::function<PeerReply(const PeerRequest&)> Handler;

    /// Serves TLS with the identities (the chooser picks one per connection;
    /// the first when none is given), or plain HTTP when there are none.
    HttpsPeer(std::vector<Identity> identities, Handler handler)
        : m_handler(std::move(handler)), m_server(identities, [this](LoopbackConnection& c) { serve(c); })
    {
    }

    unsigned short port() const { return m_server.port(); }
    /// Picks the identity of each new connection (index into the list).
    void setChooser(std::function<size_t()> chooser) { m_server.setChooser(std::move(chooser)); }
    // Returns a copy taken under the lock, so the caller can walk it while serve goes on
    // appending.
    std::vector<PeerRequest> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }
    int connections() const { return m_server.connections(); }

private:
    /// Answers the connection's requests, one after another, until it ends.
    void serve(LoopbackConnection& io)
    {
        // Lives across requests: bytes read beyond one request stay here and begin the next.
        std::string buffered;
        for (;;) {
            size_t end;
            // If the connection ends before the blank line, the partial request is dropped and not
            // logged.
            while ((end = buffered.find("\r\n\r\n")) == std::string::npos)
                if (!io.readInto(buffered))
                    return;
            PeerRequest r;
            const std::string head = buffered.substr(0, end);
            buffered.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            const std::string first = head.substr(0, lineEnd);
            // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target
            // "/a?x=1" and the path "/a".
            const size_t s1 = first.find(' '), s2 = first.rfind(' ');
            r.method = first.substr(0, s1);
            r.target = first.substr(s1 + 1, s2 - s1 - 1);
            r.path = r.target.substr(0, r.target.find('?'));
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                // The blank line was cut off with the head, so the last header has no line end of
                // its own and runs to the end of the text.
                if (e == std::string::npos)
                    e = head.size();
                const std::string line = head.substr(pos, e - pos);
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    size_t v = colon + 1;
                    while (v < line.size() && line[v] == ' ')
                        ++v;
                    r.headers.emplace_back(line.substr(0, colon), line.substr(v));
                }
                pos = e + 2;
            }
            r.host = r.header("Host");
            // Drops the port, so "localhost:8443" is kept as "localhost".
            r.host = r.host.substr(0, r.host.find(':'));
            const size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
            // The body may arrive in several reads; the request is logged and handled only once
            // all of it is here.
            while (buffered.size() < length)
                if (!io.readInto(buffered))
                    return;
            r.body = buffered.substr(0, length);
            buffered.erase(0, length);
            {
                // Logging comes before the handler, so a request whose connection is then dropped
                // is still recorded. The block releases the lock first, which lets a handler call
                // requests() or clear() without deadlock.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(r);
            }
            PeerReply reply = m_handler(r);
            if (reply.status < 0)  // drop the connection without an answer
                return;
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonText(reply.status) + "\r\n";
            bool close = false;
            for (const auto& h : reply.headers) {
                out += h.first + ": " + h.second + "\r\n";
                if (strcasecmp(h.first.c_str(), "Connection") == 0 && h.second == "close")
                    close = true;
            }
            // A HEAD reply states the length of the body it leaves out, and a 304 states 0.
            // Sending the body in either case would leave bytes that the client takes for the
            // start of the next reply.
            if (r.method == "HEAD" || reply.status == 304)
                out += "Content-Length: " + std::to_string(r.method == "HEAD" ? reply.body.size() : 0) + "\r\n\r\n";
            else
                out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
            if (!io.send(out) || close)
                return;
        }
    }

    Handler m_handler;
    std::mutex m_mutex;
    std::vector<PeerRequest> m_requests;
    LoopbackServer m_server;  // last: its threads stop before the members above go
};

}  // namespace LmrTest
