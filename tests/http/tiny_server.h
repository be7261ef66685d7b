#pragma once
// A small scripted HTTP(S) server on 127.0.0.1 for what the test sync
// service cannot show: a certificate for another host name, a body that
// trickles, requests held open at the test's command, and plain HTTP.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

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
    struct Connection {
        SSL* ssl = nullptr;
        int fd = -1;
        std::string head;  // request line and headers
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
    };
    typedef std::function<void(Connection&)> Handler;

    /// TLS with the given certificate and key (PEM); plain HTTP when both are empty.
    TinyServer(const std::string& certPem, const std::string& keyPem, Handler handler) : m_handler(handler)
    {
        // A client that goes away must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        if (!certPem.empty()) {
            m_ctx = SSL_CTX_new(TLS_server_method());
            BIO* c = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
            X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
            BIO_free(c);
            BIO* k = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
            BIO_free(k);
            SSL_CTX_use_certificate(m_ctx, cert);
            SSL_CTX_use_PrivateKey(m_ctx, key);
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 64);
        socklen_t len = sizeof(addr);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~TinyServer()
    {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        for (std::thread& t : m_workers)
            t.join();
        if (m_ctx)
            SSL_CTX_free(m_ctx);
    }

    unsigned short port() const { return m_port; }
    std::string url(const std::string& host = "127.0.0.1") const
    {
        return std::string(m_ctx ? "https://" : "http://") + host + ":" + std::to_string(m_port);
    }

    /// Request heads received so far.
    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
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
            std::lock_guard<std::mutex> lock(m_mutex);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        Connection c;
        c.fd = fd;
        if (m_ctx) {
            c.ssl = SSL_new(m_ctx);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                ERR_clear_error();
                SSL_free(c.ssl);
                ::close(fd);
                return;
            }
        }
        char buffer[4096];
        while (c.head.find("\r\n\r\n") == std::string::npos) {
            const int n = c.ssl ? SSL_read(c.ssl, buffer, sizeof(buffer))
                                : static_cast<int>(::recv(fd, buffer, sizeof(buffer), 0));
            if (n <= 0)
                break;
            c.head.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heads.push_back(c.head);
        }
        if (c.head.find("\r\n\r\n") != std::string::npos)
            m_handler(c);
        if (c.ssl) {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        ::close(fd);
    }

    Handler m_handler;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_heads;
};

inline std::string okHead(size_t length, const std::string& extra = std::string())
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace LmrTest
