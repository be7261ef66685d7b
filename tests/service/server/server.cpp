#include "tests/service/server/server.h"
#include "tests/service/server/identity.h"

#include "tests/service/server/protocol.h"
#include "tests/service/server/tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace LmrTest {

struct Server::Tls {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    std::string caPemPath;

    // The certificate faults, by the server name a client asks for.
    struct FaultHost {
        std::vector<std::string> pems;
        std::vector<X509*> certs;
        std::atomic<unsigned> next{0};
    };
    std::map<std::string, std::unique_ptr<FaultHost>> faultHosts;  // fixed while serving
    EVP_PKEY* faultKey = nullptr;

    ~Tls() { clearFaultHosts(); }
    void clearFaultHosts() {
        for (auto& h : faultHosts)
            for (X509* c : h.second->certs)
                ::X509_free(c);
        faultHosts.clear();
        ::EVP_PKEY_free(faultKey);
        faultKey = nullptr;
    }
    void setFaultHosts(const std::vector<HostCertificates>& hosts, const std::string& keyPem) {
        clearFaultHosts();
        BIO* k = ::BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        faultKey = k ? ::PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
        ::BIO_free(k);
        for (const auto& h : hosts) {
            std::unique_ptr<FaultHost> f(new FaultHost);
            for (const auto& pem : h.certPems) {
                BIO* b = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
                X509* cert = b ? ::PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
                ::BIO_free(b);
                if (cert) {
                    f->pems.push_back(pem);
                    f->certs.push_back(cert);
                }
            }
            if (!f->certs.empty())
                faultHosts[h.host] = std::move(f);
        }
    }

    // Called with the client's hello: a faulty host's name swaps in its
    // certificate (the next one in turn); other names keep the service's own.
    static int chooseCertificate(SSL* ssl, int*, void* arg) {
        Tls* tls = static_cast<Tls*>(arg);
        const char* name = ::SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (!name || !tls->faultKey)
            return SSL_TLSEXT_ERR_OK;
        std::string host(name);
        for (char& c : host)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = tls->faultHosts.find(host);
        if (it == tls->faultHosts.end())
            return SSL_TLSEXT_ERR_OK;
        FaultHost& f = *it->second;
        X509* cert = f.certs[f.next++ % f.certs.size()];
        if (::SSL_use_cert_and_key(ssl, cert, tls->faultKey, nullptr, 1) != 1)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        return SSL_TLSEXT_ERR_OK;
    }
};

namespace {

const size_t kMaxBody = size_t(1) << 30;      // one request body, 1 GiB
const size_t kFileBlock = size_t(1) << 20;     // content is sent in 1 MiB blocks

// Thrown inside a connection to end it without an answer.
struct EndConnection {};

#ifdef MADV_POPULATE_READ
const int kPopulateRead = MADV_POPULATE_READ;
#else
const int kPopulateRead = 22;  // Linux 5.14 and later
#endif

// Bodies at least this large with a stated length are read straight into
// the request, not through the parser's buffer.
const size_t kDirectBody = 256 * 1024;
// While such a body arrives, the connection sleeps until this much has come
// (less near its end: a TLS record may still be held by the TLS layer, so
// the wait asks only for what is sure to follow).
const size_t kBodyWakeStep = 128 * 1024;
const size_t kBodyWaitMargin = 64 * 1024;

// Works through a request body on a thread of its own while the
// connection reads the rest of it: an upload chunk is hashed, and written
// into its session's file, as it arrives, so that both are done with its
// last byte. The thread is made with the first body and serves the
// connection's later ones.
//
// While a body is in progress both sides wait for each other awake for a
// few tens of microseconds before they sleep: the next records and the
// work on the last ones usually come within that time, and a sleeping
// thread's wake-up (on an idle machine, a sleeping processor's) costs more.
// No body, no spinning.
class BodyStage {
public:
    // Does the work on the body's bytes [at, at + n) at `from`; false when
    // it failed (the stage then stops for this body).
    typedef std::function<bool(const char* from, size_t at, size_t n)> Work;

    ~BodyStage() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // A new body: `data` stays in place until finish().
    void begin(Work work, const char* data) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        work_ = std::move(work);
        data_ = data;
        available_ = 0;
        done_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
    }
    // The body's first `end` bytes are in place.
    void arrived(size_t end) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            available_ = end;
            published_.store(end, std::memory_order_release);
            // A busy thread takes the new bytes when it is done: no wake-up
            // for every record.
            wake = idle_ && available_ - done_.load(std::memory_order_relaxed) >= kWakeStep;
        }
        if (wake)
            changed_.notify_all();
    }
    // Waits until the work on the first `end` bytes is done; false when it
    // failed. What the thread has not begun of it is done here: the last
    // bytes of a body are few, and handing them to a sleeping thread would
    // cost two wake-ups before the answer. The stage then no longer touches
    // the body.
    bool finish(size_t end) {
        std::unique_lock<std::mutex> lock(mutex_);
        available_ = end;
        published_.store(end, std::memory_order_release);
        while (!failed_.load(std::memory_order_relaxed)) {
            const size_t at = done_.load(std::memory_order_relaxed);
            if (!busy_) {
                if (at < end) {
                    busy_ = true;
                    lock.unlock();
                    const bool ok = work_(data_ + at, at, end - at);
                    lock.lock();
                    busy_ = false;
                    if (!ok)
                        failed_.store(true, std::memory_order_release);
                    done_.store(end, std::memory_order_release);
                }
                break;
            }
            // The thread is at work on the bytes before: wait for it, awake
            // for a short while first.
            lock.unlock();
            spinUntil([&] {
                return done_.load(std::memory_order_acquire) > at || failed_.load(std::memory_order_acquire);
            });
            lock.lock();
            changed_.wait(lock, [&] { return !busy_ || failed_.load(std::memory_order_relaxed); });
        }
        work_ = nullptr;
        data_ = nullptr;
        published_.store(0, std::memory_order_relaxed);
        return !failed_.load(std::memory_order_relaxed);
    }

private:
    static constexpr size_t kWakeStep = 64 * 1024;
    static constexpr int kSpinMicroseconds = 50;

    // True once `done` holds, false after a short while without it.
    template <class Done>
    static bool spinUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
        for (unsigned i = 0;; ++i) {
            if (done())
                return true;
            if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until)
                return false;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (work_ && !quit_ && done_.load(std::memory_order_relaxed) >= available_) {
                // Caught up inside a body: the next records are close.
                const size_t at = done_.load(std::memory_order_relaxed);
                lock.unlock();
                spinUntil([&] { return published_.load(std::memory_order_acquire) > at; });
                lock.lock();
            }
            idle_ = true;
            changed_.wait(lock, [this] {
                return quit_ || (work_ && !busy_ && !failed_.load(std::memory_order_relaxed) &&
                                 done_.load(std::memory_order_relaxed) < available_);
            });
            idle_ = false;
            if (quit_)
                return;
            const size_t at = done_.load(std::memory_order_relaxed);
            const char* from = data_ + at;
            const size_t n = available_ - at;
            busy_ = true;
            lock.unlock();
            const bool ok = work_(from, at, n);
            lock.lock();
            busy_ = false;
            if (!ok)
                failed_.store(true, std::memory_order_release);
            done_.store(at + n, std::memory_order_release);
            changed_.notify_all();
        }
    }

    std::mutex mutex_;  // guards what follows, except that the atomics are read without it
    std::condition_variable changed_;
    Work work_;  // set between begin() and finish(); called without the mutex while busy_
    const char* data_ = nullptr;
    size_t available_ = 0;
    std::atomic<size_t> published_{0};  // available_, for the spinning thread
    std::atomic<size_t> done_{0};       // written under the mutex
    std::atomic<bool> failed_{false};   // written under the mutex
    bool busy_ = false;
    bool idle_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Writes all of [from, from + n) at `offset` of `fd`; false when it cannot.
bool writeAt(int fd, const char* from, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, from, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        from += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

// Hands a chunk's hold on its upload session back when the request is
// done, whatever became of it.
class ChunkHold {
public:
    explicit ChunkHold(Protocol& protocol) : protocol_(protocol) {}
    ~ChunkHold() {
        if (digest_)
            protocol_.releaseChunk(*digest_);
    }
    ChunkHold(const ChunkHold&) = delete;
    ChunkHold& operator=(const ChunkHold&) = delete;
    void hold(std::shared_ptr<BodyDigest> digest) { digest_ = std::move(digest); }
    // Before the answer goes out: the client may send its next try on
    // another connection as soon as it has the answer.
    void release() {
        if (digest_)
            protocol_.releaseChunk(*digest_);
        digest_.reset();
    }

private:
    Protocol& protocol_;
    std::shared_ptr<BodyDigest> digest_;
};

std::string randomToken() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return hexString(bytes, sizeof bytes);
}

void makeDirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += part + "/";
        ::mkdir(cur.c_str(), 0700);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot create state folder " + path);
}

long long paramNumber(const Params& p, const char* name, long long def) {
    auto it = p.find(name);
    if (it == p.end() || it->second.empty())
        return def;
    try {
        size_t used = 0;
        long long v = std::stoll(it->second, &used);
        if (used != it->second.size())
            throw std::invalid_argument(name);
        return v;
    } catch (const std::exception&) {
        throw AdminError(400, std::string("bad number for ") + name);
    }
}

std::string paramText(const Params& p, const char* name, const std::string& def = std::string()) {
    auto it = p.find(name);
    return it == p.end() ? def : it->second;
}

std::string requestJson(const LoggedRequest& r) {
    std::string j = "{\"seq\":" + std::to_string(r.seq) + ",\"method\":\"" + jsonEscape(r.method) +
                    "\",\"target\":\"" + jsonEscape(r.target) + "\",\"headers\":[";
    for (size_t i = 0; i < r.headers.size(); ++i) {
        if (i)
            j += ",";
        j += "[\"" + jsonEscape(r.headers[i].first) + "\",\"" + jsonEscape(r.headers[i].second) + "\"]";
    }
    j += "],\"bodySize\":" + std::to_string(r.bodySize) + ",\"form\":\"" + jsonEscape(r.form) + "\",\"body\":\"" + jsonEscape(r.body) + "\",\"status\":" + std::to_string(r.status) +
         ",\"fault\":\"" + jsonEscape(r.fault) + "\"}";
    return j;
}

// A blocking TLS connection straight on the socket (no memory BIOs), read by
// Beast's parsers as a synchronous stream.
class TlsConnection {
public:
    // Records are gathered in a 256 KiB buffer before they reach the
    // socket, so a large answer costs few socket writes; `flush` ends each
    // answer.
    TlsConnection(SSL_CTX* ctx, int fd) : ssl_(::SSL_new(ctx)), fd_(fd) {
        if (!ssl_)
            throw std::runtime_error("cannot set up TLS for a connection");
        BIO* socket = ::BIO_new_socket(fd, BIO_NOCLOSE);
        BIO* buffer = ::BIO_new(::BIO_f_buffer());
        if (!socket || !buffer || BIO_set_write_buffer_size(buffer, 256 * 1024) != 1) {
            ::BIO_free(socket);
            ::BIO_free(buffer);
            throw std::runtime_error("cannot set up TLS for a connection");
        }
        ::BIO_up_ref(socket);  // one reference for reading, one in the write chain
        ::BIO_push(buffer, socket);
        ::SSL_set_bio(ssl_, socket, buffer);
    }
    ~TlsConnection() { ::SSL_free(ssl_); }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool accept() { return ::SSL_accept(ssl_) == 1 && flush(); }
    void closeNotify() {
        ::SSL_shutdown(ssl_);
        flush();
    }
    bool flush() { return BIO_flush(::SSL_get_wbio(ssl_)) == 1; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0)
                continue;
            int want = static_cast<int>(std::min<size_t>(b.size(), 1 << 30));
            int n = ::SSL_read(ssl_, b.data(), want);
            if (n > 0)
                return static_cast<size_t>(n);
            if (::SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN)
                ec = asio::error::eof;
            else
                ec = asio::error::connection_reset;
            return 0;
        }
        return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    // Sleeps until at least `want` bytes wait in the socket, or the peer has
    // gone. A large body is then taken a few records per wake-up rather than
    // one record, each time this thread has caught up with the sender (the
    // cost of a wake-up is paid once per `want` bytes, not per record). The
    // caller asks only for bytes the peer is bound to send.
    void awaitBytes(int want) {
        if (::SSL_has_pending(ssl_))
            return;
        int ready = 0;
        if (::ioctl(fd_, FIONREAD, &ready) == 0 && ready >= want)
            return;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) != 0)
            return;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }

    // Writes all of it; false when the peer is gone.
    bool write(const char* data, size_t n) {
        while (n > 0) {
            int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
            int w = ::SSL_write(ssl_, data, chunk);
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

private:
    SSL* ssl_;
    int fd_;
};

// Writes answer bytes to the TLS connection, honouring a byte budget after
// which the connection is dropped or stalled.
class Writer {
public:
    Writer(TlsConnection& s, long long dropAfter, long long stallAfter,
           std::function<void()> stall)
        : stream_(s), stall_(std::move(stall)) {
        if (dropAfter >= 0) {
            budget_ = dropAfter;
            drop_ = true;
        } else if (stallAfter >= 0) {
            budget_ = stallAfter;
        }
    }
    void write(const char* data, size_t n) {
        if (budget_ >= 0 && static_cast<long long>(n) >= budget_) {
            if (budget_ > 0 && !stream_.write(data, static_cast<size_t>(budget_)))
                throw EndConnection();
            stream_.flush();
            budget_ = 0;
            if (!drop_)
                stall_();
            throw EndConnection();
        }
        if (!stream_.write(data, n))
            throw EndConnection();
        if (budget_ >= 0)
            budget_ -= static_cast<long long>(n);
    }
    // The answer ended inside the budget: a drop or stall still happens.
    void finish() {
        if (!stream_.flush())
            throw EndConnection();
        if (budget_ >= 0) {
            if (!drop_)
                stall_();
            throw EndConnection();
        }
    }

private:
    TlsConnection& stream_;
    std::function<void()> stall_;
    long long budget_ = -1;
    bool drop_ = false;
};

// Sends `size` bytes of a content file: mapped, so that the bytes are not
// copied once more on their way into the TLS records.
void sendFile(Writer& out, const std::string& path, uint64_t size) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throw EndConnection();
    if (size == 0) {
        ::close(file);
        return;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    if (map != MAP_FAILED) {
        ::close(file);
        ::madvise(map, size, MADV_SEQUENTIAL);
        try {
            const char* p = static_cast<const char*>(map);
            for (uint64_t sent = 0; sent < size;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(kFileBlock, size - sent));
                // The block's pages mapped in one call, not a fault every
                // few pages on the way into the TLS records (where the
                // kernel cannot, this is only a hint that failed).
                ::madvise(const_cast<char*>(p) + sent, n, kPopulateRead);
                out.write(p + sent, n);
                sent += n;
            }
        } catch (...) {
            ::munmap(map, size);
            throw;
        }
        ::munmap(map, size);
        return;
    }
    std::unique_ptr<char[]> block(new char[kFileBlock]);
    uint64_t sent = 0;
    try {
        while (sent < size) {
            ssize_t n = ::pread(file, block.get(), std::min<uint64_t>(kFileBlock, size - sent),
                                static_cast<off_t>(sent));
            if (n <= 0)
                throw EndConnection();
            out.write(block.get(), static_cast<size_t>(n));
            sent += static_cast<uint64_t>(n);
        }
    } catch (...) {
        ::close(file);
        throw;
    }
    ::close(file);
}

}  // namespace

Server::Server(const ServiceOptions& options) : options_(options), tls_(new Tls) {
    if (options_.stateDir.empty())
        throw std::runtime_error("the test service needs a state folder");
}

Server::~Server() {
    stop();
}

std::string Server::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string Server::caPemPath() const {
    return tls_->caPemPath;
}

std::string Server::token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

void Server::start() {
    if (started_)
        return;
    makeDirs(options_.stateDir);
    TlsMaterial material = loadOrMakeTlsMaterial(options_.stateDir);
    tls_->caPemPath = options_.stateDir + "/ca.pem";
    if (!options_.caOut.empty())
        writeFileAtomic(options_.caOut, material.caCertPem, 0644);

    std::string tokenFile = options_.stateDir + "/token";
    token_ = options_.token;
    if (token_.empty()) {
        token_ = readFileText(tokenFile);
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r'))
            token_.pop_back();
    }
    if (token_.empty())
        token_ = randomToken();
    writeFileAtomic(tokenFile, token_ + "\n", 0600);

    auto& ctx = tls_->ctx;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    // AES-128-GCM first: the cheapest of the standard suites, so that the
    // service stays faster than the client it measures.
    ::SSL_CTX_set_ciphersuites(ctx.native_handle(),
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    ::SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Read what the socket holds, not one record header and one record at a
    // time: a 1 MiB request body takes a few reads instead of 128.
    ::SSL_CTX_set_read_ahead(ctx.native_handle(), 1);
    ::SSL_CTX_set_default_read_buffer_len(ctx.native_handle(), 256 * 1024);
    ctx.use_certificate_chain(asio::buffer(material.serverCertPem));
    ctx.use_private_key(asio::buffer(material.serverKeyPem), asio::ssl::context::pem);
    tls_->setFaultHosts(makeFaultCertificates(material), material.serverKeyPem);
    ::SSL_CTX_set_tlsext_servername_callback(ctx.native_handle(), &Tls::chooseCertificate);
    ::SSL_CTX_set_tlsext_servername_arg(ctx.native_handle(), tls_.get());

    protocol_.reset(new Protocol(options_.stateDir));
    identity_.reset(new Identity(options_.stateDir));

    if (!options_.requestLogFile.empty()) {
        requestLog_ = std::fopen(options_.requestLogFile.c_str(), "a");
        if (!requestLog_)
            throw std::runtime_error("cannot open request log " + options_.requestLogFile);
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 512) != 0) {
        std::string err = std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + err);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    protocol_->setBaseUrl(baseUrl());
    identity_->setPort(port_);
    stopping_ = false;
    started_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
    if (!started_)
        return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable())
        acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock<std::mutex> lock(mutex_);
    for (int fd : connections_)
        ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    changed_.wait(lock, [this] { return running_ == 0; });
    if (requestLog_) {
        std::fclose(requestLog_);
        requestLog_ = nullptr;
    }
    std::map<uint64_t, std::thread> threads;
    threads.swap(threads_);
    finished_.clear();
    lock.unlock();
    // Joined, not detached: a thread's exit (OpenSSL's per-thread clean-up
    // included) is over before the caller may tear the process down.
    for (auto& t : threads)
        t.second.join();
    protocol_.reset();
    identity_.reset();
    started_ = false;
}

bool Server::waitStopping(long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void Server::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (stopping_)
                break;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                waitStopping(50);
                continue;
            }
            break;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (uint64_t id : finished_) {
                auto it = threads_.find(id);
                if (it != threads_.end()) {
                    done.push_back(std::move(it->second));
                    threads_.erase(it);
                }
            }
            finished_.clear();
            if (stopping_) {
                ::close(fd);
                break;
            }
            connections_.insert(fd);
            ++running_;
            uint64_t id = nextConnection_++;
            try {
                threads_[id] = std::thread([this, fd, id] { serve(fd, id); });
            } catch (const std::exception& e) {
                std::cerr << "lmr-test-service: cannot start a connection thread: " << e.what() << std::endl;
                threads_.erase(id);
                connections_.erase(fd);
                ::close(fd);
                --running_;
                changed_.notify_all();
            }
        }
        for (auto& t : done)
            t.join();
    }
}

void Server::serve(int fd, uint64_t id) {
    // A peer that goes away must not kill the process: TLS writes go
    // straight to the socket, so SIGPIPE is held back on this thread and
    // writes fail with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        boost::system::error_code ec;
        {
            TlsConnection stream(tls_->ctx.native_handle(), fd);
            if (!stream.accept())
                ec = asio::error::connection_reset;
            beast::flat_buffer buffer;
            BodyStage hasher, writer;
            bool closeNotify = !ec;
            while (!ec && !stopping_) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(kMaxBody);
                parser.header_limit(64 * 1024);
                http::read_header(stream, buffer, parser, ec);
                if (ec)
                    break;
                auto& head = parser.get();
                auto expect = head.find(http::field::expect);
                if (expect != head.end() && iequals(std::string(expect->value()), "100-continue")) {
                    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (!stream.write(cont, sizeof cont - 1) || !stream.flush())
                        break;
                }
                Request req;
                req.method = std::string(head.method_string());
                req.target = std::string(head.target());
                size_t q = req.target.find('?');
                req.path = percentDecode(req.target.substr(0, q), false);
                if (q != std::string::npos)
                    req.query = req.target.substr(q + 1);
                const bool direct = !parser.is_done() && !parser.chunked() && parser.content_length() &&
                                    *parser.content_length() >= kDirectBody &&
                                    *parser.content_length() <= kMaxBody;
                ChunkHold hold(*protocol_);
                if (direct) {
                    // Into the request's own string: what the parser's buffer
                    // already holds, then the rest straight from TLS.
                    const size_t length = static_cast<size_t>(*parser.content_length());
                    std::string body(length, '\0');
                    std::shared_ptr<BodyDigest> digest = protocol_->chunkDigest(req.method, req.path);
                    hold.hold(digest);
                    const bool write = digest && digest->fd >= 0;
                    if (digest) {
                        EVP_MD_CTX* ctx = digest->state.get();
                        hasher.begin([ctx](const char* from, size_t, size_t n) {
                            return EVP_DigestUpdate(ctx, from, n) == 1;
                        }, body.data());
                    }
                    if (write) {
                        const int file = digest->fd;
                        const uint64_t offset = digest->offset;
                        writer.begin([file, offset](const char* from, size_t at, size_t n) {
                            return writeAt(file, from, n, offset + at);
                        }, body.data());
                    }
                    size_t got = std::min(length, buffer.size());
                    std::memcpy(&body[0], buffer.data().data(), got);
                    buffer.consume(got);
                    while (got < length) {
                        if (digest)
                            hasher.arrived(got);
                        if (write)
                            writer.arrived(got);
                        if (length - got > kBodyWaitMargin + 16 * 1024)
                            stream.awaitBytes(static_cast<int>(
                                std::min(kBodyWakeStep, length - got - kBodyWaitMargin)));
                        got += stream.read_some(asio::mutable_buffer(&body[got], length - got), ec);
                        if (ec)
                            break;
                    }
                    if (write)
                        digest->written = writer.finish(got) && got == length;
                    if (digest)
                        digest->complete = hasher.finish(got) && got == length;
                    if (ec)
                        break;
                    req.body = std::move(body);
                    req.digest = digest;
                } else if (!parser.is_done()) {
                    http::read(stream, buffer, parser, ec);
                }
                if (ec)
                    break;
                auto message = parser.release();
                for (const auto& f : message)
                    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                if (!direct)
                    req.body = std::move(message.body());
                bool keepAlive = message.keep_alive();

                bool isAdmin = req.path.compare(0, 7, "/admin/") == 0;
                FaultRule fault;
                bool faulted = !isAdmin && takeFault(req, fault);
                std::string faultName;
                Response res;
                if (faulted && fault.delayMs > 0) {
                    faultName = "delay";
                    if (waitStopping(fault.delayMs))
                        break;
                }
                if (faulted && fault.status > 0) {
                    faultName = "status";
                    res.status = fault.status;
                    if (!fault.cause.empty()) {
                        res.set("Content-Type", "application/xml");
                        res.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error><cause>" +
                                   xmlEscape(fault.cause) + "</cause></error>\n";
                    }
                    if (!fault.location.empty())
                        res.set("Location", fault.location);
                } else {
                    res = dispatch(req);
                }
                if (faulted && fault.truncateBody >= 0 && res.filePath.empty() &&
                    res.body.size() > static_cast<size_t>(fault.truncateBody)) {
                    // A well-formed answer carrying a cut document.
                    faultName = "truncate";
                    res.body.resize(static_cast<size_t>(fault.truncateBody));
                }
                if (faulted && fault.dropAfter >= 0)
                    faultName = "drop";
                else if (faulted && fault.stallAfter >= 0)
                    faultName = "stall";
                if (!isAdmin)
                    record(req, faultName == "drop" && fault.dropAfter == 0 ? 0 : res.status, faultName);

                hold.release();

                std::string head_;
                head_.reserve(256);
                head_ += "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
                for (const auto& h : res.headers)
                    head_ += h.first + ": " + h.second + "\r\n";
                if (res.status == 204 || res.status == 304) {
                    res.body.clear();
                    res.filePath.clear();
                } else {
                    uint64_t length = res.filePath.empty() ? res.body.size() : res.fileSize;
                    head_ += "Content-Length: " + std::to_string(length) + "\r\n";
                }
                if (!keepAlive || stopping_)
                    head_ += "Connection: close\r\n";
                head_ += "\r\n";

                Writer out(stream, faulted ? fault.dropAfter : -1, faulted ? fault.stallAfter : -1, [this, fd] {
                    // Hold the connection open without sending until the
                    // client gives up or the service stops.
                    while (!stopping_) {
                        pollfd p{fd, POLLIN | POLLRDHUP, 0};
                        int r = ::poll(&p, 1, 200);
                        if (r != 0)
                            break;
                    }
                });
                try {
                    out.write(head_.data(), head_.size());
                    if (res.filePath.empty()) {
                        if (!res.body.empty())
                            out.write(res.body.data(), res.body.size());
                    } else {
                        sendFile(out, res.filePath, res.fileSize);
                    }
                    out.finish();
                } catch (const EndConnection&) {
                    closeNotify = false;
                    break;
                }
                if (!keepAlive)
                    break;
            }
            if (closeNotify && !stopping_) {
                // Send our close_notify without waiting for the peer's.
                stream.closeNotify();
            }
        }
    } catch (const boost::system::system_error&) {
        // The peer went away in the middle of an answer.
    } catch (const std::exception& e) {
        std::cerr << "lmr-test-service: connection failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "lmr-test-service: connection failed" << std::endl;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(fd);
    ::close(fd);
    --running_;
    finished_.push_back(id);
    changed_.notify_all();
}

bool Server::authorized(const Request& request) const {
    std::string auth = request.header("Authorization");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request.has("Authorization") && auth == "LMR " + token_)
            return true;
    }
    // The session tokens of the identity service sign in to the sync service too.
    return identity_ && auth.compare(0, 4, "LMR ") == 0 && identity_->validSessionToken(auth.substr(4));
}

Response Server::dispatch(const Request& req) {
    Response res;
    if (req.path == "/" || req.path.empty()) {
        // The engine's reachability check carries no authorization.
        res.set("Content-Type", "text/plain");
        res.body = "Lumora Fennix test sync service\n";
        return res;
    }
    if (req.path.compare(0, 6, "/zelt/") == 0)
        return updateRepository(req);
    if (identity_ && identity_->handles(req))
        return identity_->handle(req);
    if (!authorized(req)) {
        res.status = 401;
        res.set("WWW-Authenticate", "LMR");
        return res;
    }
    if (req.path.compare(0, 7, "/admin/") == 0) {
        Params params = parseQuery(req.query);
        try {
            res.body = admin(req.path.substr(7), params, req.body);
            res.set("Content-Type", "application/json");
        } catch (const AdminError& e) {
            res.status = e.status;
            res.set("Content-Type", "application/json");
            res.body = "{\"error\":\"" + jsonEscape(e.what()) + "\"}\n";
        } catch (const std::exception& e) {
            res.status = 500;
            res.set("Content-Type", "application/json");
            res.body = "{\"error\":\"" + jsonEscape(e.what()) + "\"}\n";
        }
        return res;
    }
    try {
        return protocol_->handle(req);
    } catch (const std::exception& e) {
        std::cerr << "lmr-test-service: " << req.method << " " << req.target << " failed: " << e.what()
                  << std::endl;
        Response err;
        err.status = 500;
        err.set("Content-Type", "application/xml");
        err.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error><cause>" + xmlEscape(e.what()) +
                   "</cause></error>\n";
        return err;
    }
}

// The update repository: static files of <state>/zelt/, public like the
// real one (no authorization), GET only.
Response Server::updateRepository(const Request& req) {
    Response res;
    if (req.method != "GET") {
        res.status = 405;
        return res;
    }
    const std::string rel = req.path.substr(6);
    // No empty, "." or ".." segment: nothing outside the folder is served.
    size_t start = 0;
    while (true) {
        size_t end = rel.find('/', start);
        std::string seg = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string::npos) {
            res.status = 404;
            return res;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const std::string path = options_.stateDir + "/zelt/" + rel;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return res;
    }
    const bool json = rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".json") == 0;
    res.set("Content-Type", json ? "application/json" : "application/octet-stream");
    res.filePath = path;
    res.fileSize = static_cast<uint64_t>(st.st_size);
    return res;
}

bool Server::takeFault(const Request& request, FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : faults_) {
        if (!f.rule.method.empty() && f.rule.method != request.method)
            continue;
        if (::fnmatch(f.rule.path.c_str(), request.path.c_str(), 0) != 0)
            continue;
        if (f.rule.times >= 0 && f.applied >= f.rule.times)
            continue;
        if (f.seen++ < f.rule.skip)
            continue;
        ++f.applied;
        rule = f.rule;
        return true;
    }
    return false;
}

void Server::record(const Request& request, int status, const std::string& fault) {
    LoggedRequest r;
    r.method = request.method;
    r.target = request.target;
    r.headers = request.headers;
    r.bodySize = request.body.size();
    if (request.header("Content-Type").compare(0, 33, "application/x-www-form-urlencoded") == 0)
        r.form = request.body.substr(0, 4096);
    // Text bodies (JSON and forms) are kept, so tests can check what was sent.
    const std::string type = request.header("Content-Type");
    if (request.body.size() <= 64 * 1024 && (type.compare(0, 16, "application/json") == 0 ||
                                             type.compare(0, 33, "application/x-www-form-urlencoded") == 0))
        r.body = request.body;
    r.status = status;
    r.fault = fault;
    std::lock_guard<std::mutex> lock(mutex_);
    r.seq = nextSeq_++;
    if (requestLog_) {
        std::string line = requestJson(r) + "\n";
        std::fwrite(line.data(), 1, line.size(), requestLog_);
        std::fflush(requestLog_);
    }
    log_.push_back(std::move(r));
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Server::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void Server::addFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    ActiveFault f;
    f.rule = rule;
    faults_.push_back(f);
}

void Server::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::string Server::admin(const std::string& command, const Params& params, const std::string& body) {
    if (command.compare(0, 9, "identity-") == 0) {
        if (!identity_)
            throw AdminError(503, "the service is not running");
        return identity_->admin(command, params, body);
    }
    if (command == "requests") {
        std::vector<LoggedRequest> all = requests();
        long long since = paramNumber(params, "since", 0);
        std::string j = "[";
        bool first = true;
        for (const auto& r : all) {
            if (static_cast<long long>(r.seq) <= since)
                continue;
            if (!first)
                j += ",\n";
            first = false;
            j += requestJson(r);
        }
        return j + "]\n";
    }
    if (command == "clear-requests") {
        clearRequests();
        return "{}\n";
    }
    if (command == "fault") {
        FaultRule rule;
        rule.method = paramText(params, "method");
        rule.path = paramText(params, "path", "*");
        rule.skip = static_cast<int>(paramNumber(params, "skip", 0));
        rule.times = static_cast<int>(paramNumber(params, "times", -1));
        rule.delayMs = static_cast<long>(paramNumber(params, "delay", 0));
        rule.status = static_cast<int>(paramNumber(params, "status", 0));
        rule.cause = paramText(params, "cause");
        rule.location = paramText(params, "location");
        rule.dropAfter = paramNumber(params, "drop", -1);
        rule.stallAfter = paramNumber(params, "stall", -1);
        rule.truncateBody = paramNumber(params, "truncate", -1);
        if (rule.status != 0 && (rule.status < 100 || rule.status > 999))
            throw AdminError(400, "status out of range");
        addFault(rule);
        return "{}\n";
    }
    if (command == "clear-faults") {
        clearFaults();
        return "{}\n";
    }
    if (command == "set-token") {
        std::string t = paramText(params, "token");
        if (t.empty())
            throw AdminError(400, "token is empty");
        std::lock_guard<std::mutex> lock(mutex_);
        token_ = t;
        writeFileAtomic(options_.stateDir + "/token", token_ + "\n", 0600);
        return "{}\n";
    }
    if (command == "tls-faults") {
        // The certificates each faulty host name presents, in turn.
        std::string j = "{";
        for (const auto& h : tls_->faultHosts) {
            if (j.size() > 1)
                j += ",";
            j += "\"" + jsonEscape(h.first) + "\":[";
            for (size_t i = 0; i < h.second->pems.size(); ++i)
                j += (i ? ",\"" : "\"") + jsonEscape(h.second->pems[i]) + "\"";
            j += "]";
        }
        return j + "}\n";
    }
    if (command == "info") {
        return "{\"baseUrl\":\"" + jsonEscape(baseUrl()) + "\",\"serviceRoot\":\"" + jsonEscape(baseUrl()) +
               "/data/api\",\"ca\":\"" + jsonEscape(caPemPath()) + "\",\"port\":" + std::to_string(port_) + "}\n";
    }
    return protocol_->admin(command, params, body);
}

}  // namespace LmrTest
