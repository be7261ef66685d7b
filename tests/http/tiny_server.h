#pragma once
// A small scripted HTTP(S) server on 127.0.0.1 for what the test sync
// service cannot show: a certificate for another host name, a body that
// trickles, requests held open at the test's command, and plain HTTP.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/http/loopback_server.h"

namespace LmrTest {

/// A flag the test opens and server handlers wait for.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

class TinyServer {
public:
    struct Connection : LoopbackConnection {
        std::string head;  // request line and headers
    };
    typedef std::function<void(Connection&)> Handler;

    /// TLS with the given certificate and key (PEM); plain HTTP when both are empty.
    TinyServer(const std::string& certPem, const std::string& keyPem, Handler handler)
        : m_handler(std::move(handler)),
          m_server(certPem.empty() ? std::vector<LoopbackServer::Identity>()
                                   : std::vector<LoopbackServer::Identity>{{certPem, keyPem}},
                   [this](LoopbackConnection& c) { serve(c); })
    {
    }

    unsigned short port() const { return m_server.port(); }
    std::string url(const std::string& host = "127.0.0.1") const
    {
        return std::string(m_server.tls() ? "https://" : "http://") + host + ":" + std::to_string(port());
    }

    /// Request heads received so far.
    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }

private:
    void serve(LoopbackConnection& link)
    {
        Connection c;
        static_cast<LoopbackConnection&>(c) = link;
        while (c.head.find("\r\n\r\n") == std::string::npos)
            if (!c.readInto(c.head))
                break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heads.push_back(c.head);
        }
        if (c.head.find("\r\n\r\n") != std::string::npos)
            m_handler(c);
    }

    Handler m_handler;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;
    LoopbackServer m_server;  // last: its threads stop before the members above go
};

inline std::string okHead(size_t length, const std::string& extra = std::string())
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace LmrTest
