#pragma once
// The accepting half of the tests' scripted servers: a listener on
// 127.0.0.1 (a free port) whose connections are each served on a thread of
// their own, over TLS with one of its certificates or as plain HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

/// One accepted connection: TLS on the socket, or plain when `ssl` is null.
struct LoopbackConnection {
    SSL* ssl = nullptr;
    int fd = -1;

    /// Sends all of it; false when the peer is gone.
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                              : static_cast<int>(::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    /// Appends what one read brings; false at the end of the stream or on an error.
    bool readInto(std::string& out)
    {
        char b[16384];
        const int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
        if (n <= 0)
            return false;
        out.append(b, static_cast<size_t>(n));
        return true;
    }
};

class LoopbackServer {
public:
    struct Identity {
        std::string certPem, keyPem;
    };
    /// Serves one connection after its handshake; the connection is closed afterwards.
    typedef std::function<void(LoopbackConnection&)> Serve;

    /// TLS with the identities (the chooser picks one per connection, the
    /// first when there is none), or plain TCP when there are none.
    LoopbackServer(const std::vector<Identity>& identities, Serve serve) : m_serve(std::move(serve))
    {
        // A client that goes away must not end the test program.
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

    /// Stops accepting, shuts the open connections down and waits for their threads.
    ~LoopbackServer()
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
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return m_port; }
    bool tls() const { return !m_contexts.empty(); }
    /// Connections accepted so far.
    int connections() const { return m_connections; }
    /// Picks the identity of each new connection (index into the list).
    void setChooser(std::function<size_t()> chooser)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chooser = std::move(chooser);
    }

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
            m_workers.emplace_back([this, fd] { run(fd); });
        }
    }

    void run(int fd)
    {
        LoopbackConnection c;
        c.fd = fd;
        bool ready = true;
        if (!m_contexts.empty()) {
            size_t pick = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_chooser)
                    pick = m_chooser();
            }
            c.ssl = SSL_new(m_contexts[pick < m_contexts.size() ? pick : 0]);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                ERR_clear_error();
                ready = false;
            }
        }
        if (ready) {
            m_serve(c);
            if (c.ssl)
                SSL_shutdown(c.ssl);
        }
        SSL_free(c.ssl);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
        }
        ::close(fd);
    }

    Serve m_serve;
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
};

}  // namespace LmrTest
