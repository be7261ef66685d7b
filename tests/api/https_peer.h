#pragma once
// A scripted HTTPS peer on 127.0.0.1 for the transport's tests: each
// connection presents the certificate its chooser picks (so a test can
// switch certificates between connections), each request (body included)
// goes to the test's handler, and connections are kept alive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace LmrTest {

struct PeerRequest {
    std::string method, target, path, host;
    std::vector<std::pair<std::string, std::string> > headers;
    std::string body;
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
    struct Identity {
        std::string certPem, keyPem;
    };
    typedef std::function<PeerReply(const PeerRequest&)> Handler;

    /// Serves TLS with the identities (the chooser picks one per connection;
    /// the first when none is given), or plain HTTP when there are none.
    HttpsPeer(std::vector<Identity> identities, Handler handler) : m_handler(std::move(handler))
    {
        ::signal(SIGPIPE, SIG_IGN);
        for (const Identity& id : identities) {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            BIO* c = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
            X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
            BIO_free(c);
            BIO* k = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
            BIO_free(k);
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
            X509_free(cert);
            EVP_PKEY_free(key);
            m_contexts.push_back(ctx);
        }
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 64);
        socklen_t len = sizeof(addr);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~HttpsPeer()
    {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_workers)
            t.join();
        for (SSL_CTX* ctx : m_contexts)
            SSL_CTX_free(ctx);
    }

    unsigned short port() const { return m_port; }
    /// Picks the identity of each new connection (index into the list).
    void setChooser(std::function<size_t()> chooser)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chooser = std::move(chooser);
    }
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
    int connections() const { return m_connections; }

private:
    void acceptLoop()
    {
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0 || m_stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ++m_connections;
            // Replies go out as one TLS record per write; with Nagle's rule
            // a record's short last segment waits for the client's delayed
            // acknowledgement, which stalled large replies to a client that
            // keeps up with the data.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    struct Io {
        SSL* ssl;
        int fd;
        std::string buffered;
        bool fill()
        {
            char b[16384];
            const int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
            if (n <= 0)
                return false;
            buffered.append(b, static_cast<size_t>(n));
            return true;
        }
        bool send(const std::string& bytes)
        {
            size_t done = 0;
            while (done < bytes.size()) {
                const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                  : static_cast<int>(::send(fd, bytes.data() + done, bytes.size() - done,
                                                            MSG_NOSIGNAL));
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
            }
            return true;
        }
    };

    void serve(int fd)
    {
        Io io{nullptr, fd, std::string()};
        if (!m_contexts.empty()) {
            size_t pick = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_chooser)
                    pick = m_chooser();
            }
            io.ssl = SSL_new(m_contexts[pick < m_contexts.size() ? pick : 0]);
            SSL_set_fd(io.ssl, fd);
            if (SSL_accept(io.ssl) != 1) {
                ERR_clear_error();
                finish(io);
                return;
            }
        }
        for (;;) {
            size_t end;
            while ((end = io.buffered.find("\r\n\r\n")) == std::string::npos)
                if (!io.fill()) {
                    finish(io);
                    return;
                }
            PeerRequest r;
            const std::string head = io.buffered.substr(0, end);
            io.buffered.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            const std::string first = head.substr(0, lineEnd);
            const size_t s1 = first.find(' '), s2 = first.rfind(' ');
            r.method = first.substr(0, s1);
            r.target = first.substr(s1 + 1, s2 - s1 - 1);
            r.path = r.target.substr(0, r.target.find('?'));
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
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
            r.host = r.host.substr(0, r.host.find(':'));
            const size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
            while (io.buffered.size() < length)
                if (!io.fill()) {
                    finish(io);
                    return;
                }
            r.body = io.buffered.substr(0, length);
            io.buffered.erase(0, length);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(r);
            }
            PeerReply reply = m_handler(r);
            if (reply.status < 0) {  // drop the connection without an answer
                finish(io);
                return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonText(reply.status) + "\r\n";
            bool close = false;
            for (const auto& h : reply.headers) {
                out += h.first + ": " + h.second + "\r\n";
                if (strcasecmp(h.first.c_str(), "Connection") == 0 && h.second == "close")
                    close = true;
            }
            if (r.method == "HEAD" || reply.status == 304)
                out += "Content-Length: " + std::to_string(r.method == "HEAD" ? reply.body.size() : 0) + "\r\n\r\n";
            else
                out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
            if (!io.send(out) || close) {
                finish(io);
                return;
            }
        }
    }

    void finish(Io& io)
    {
        if (io.ssl) {
            SSL_shutdown(io.ssl);
            SSL_free(io.ssl);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_open.size(); ++i)
                if (m_open[i] == io.fd) {
                    m_open.erase(m_open.begin() + static_cast<long>(i));
                    break;
                }
        }
        ::close(io.fd);
    }

    Handler m_handler;
    std::vector<SSL_CTX*> m_contexts;
    std::function<size_t()> m_chooser;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;
    std::vector<PeerRequest> m_requests;
};

}  // namespace LmrTest
