// SSL connections: the handshake's time limit, failed connections, plain
// reads at end of file, descriptors over a Unix socket pair, the accept
// set-up per require-certificates, and the guarded read and write from two
// threads.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <openssl/ssl.h>

#include "ssl/sslInt.h"
#include "str/str.h"
#include "ssl_test_util.h"

using namespace ssltest;

namespace {

// Set-up that every test here starts with, before it creates a connection.
struct Init {
    Init()
    {
        // Writing to a socket whose peer has gone then returns an error instead of killing the
        // test process.
        signal(SIGPIPE, SIG_IGN);
        SSL_Init(nullptr, nullptr, nullptr);
    }
};

TEST(SslConnection, HandshakeGivesUpAtTheLimitAndTheConnectionStaysFailed)
{
    Init init;
    Listener silent;  // accepts into its backlog and never answers
    int fd = connectTo(silent.port);
    ASSERT_GE(fd, 0);
    // A blocking socket would wait inside the handshake's read for an answer that never comes, and
    // the time limit could not take effect.
    setNonBlocking(fd);
    int peer = silent.accept();
    ASSERT_GE(peer, 0);
    // Both limits are globals. They are shortened to a 20 ms poll and a 1 s limit, about 50 polls,
    // and put back before the next ASSERT can leave the test.
    uint32 pollUsec = sslConnectPollUsec, limit = sslConnectLimitSec;
    sslConnectPollUsec = 20000;
    sslConnectLimitSec = 1;
    SSLConnection* conn = SSL_New(fd, FALSE);
    SSLCertVerifyState state = {};
    // Cleared so that a value left by an earlier call cannot pass for the result of this one.
    errno = 0;
    EXPECT_FALSE(SSL_ConnectAndVerify(conn, &state));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(conn->failed);
    sslConnectPollUsec = pollUsec;
    sslConnectLimitSec = limit;

    // The client hello is all the peer ever got; a write now fails at once.
    char buf[4096];
    ASSERT_GT(read(peer, buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(SSL_Write(conn, "data", 4), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(SSL_Read(conn, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EPERM);
    // Without this the read below would block, as the socket is still open and nothing more was
    // sent. EAGAIN shows both: a leaked write would return bytes, a closed socket 0.
    setNonBlocking(peer);
    EXPECT_EQ(read(peer, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(SSL_Shutdown(conn), 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // not closed: close on shutdown was off
    close(fd);
    close(peer);
}

TEST(SslConnection, PlainEndOfFileIsLoggedOnce)
{
    Init init;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SSLConnection* conn = SSL_New(sv[0], TRUE);
    ASSERT_EQ(write(sv[1], "ab", 2), 2);
    // The two bytes stay queued after the close, so the first read returns 2 and the later ones
    // meet the end of file.
    close(sv[1]);
    basetest::LogCapture log;
    char buf[16];
    EXPECT_EQ(SSL_Read(conn, buf, sizeof buf), 2);
    EXPECT_EQ(SSL_Read(conn, buf, sizeof buf), 0);
    EXPECT_EQ(SSL_Read(conn, buf, sizeof buf), 0);
    int lines = 0;
    for (const auto& l : log.Lines())
        if (l.find("Disconnecting.") != std::string::npos)
            lines++;
    // Two reads hit the end of file, but they may log no more than one line between them.
    EXPECT_LE(lines, 1);
    EXPECT_EQ(SSL_Pending(conn), 0);
    EXPECT_EQ(SSL_Shutdown(conn), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // closed on shutdown
}

// Sends text, and optionally descriptors, in one message. The kernel gives the receiver
// duplicates, so the caller still owns its own and has to close them. The text must not be empty,
// because descriptors on a stream socket travel with at least one byte of data.
void SendFds(int sock, const std::vector<int>& fds, const char* data)
{
    struct msghdr msg = {};
    struct iovec iov = {const_cast<char*>(data), strlen(data)};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        // CMSG_SPACE counts the padding after the payload and sizes the buffer; CMSG_LEN below
        // leaves it out. For one descriptor on 64-bit Linux that is 24 against 20 bytes.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(strlen(data)));
}

TEST(SslConnection, DescriptorsOverASocketPair)
{
    Init init;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SSLConnection* conn = SSL_New(sv[0], TRUE);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    char buf[64];
    // Any value but -1 would do: it shows that the call itself writes -1 when no descriptor
    // arrives.
    int fd = 7;

    SendFds(sv[1], {}, "none");
    EXPECT_EQ(SSL_RecvDataAndFd(conn, buf, sizeof buf, &fd), 4);
    EXPECT_EQ(fd, -1);

    SendFds(sv[1], {pipeFds[1]}, "one");
    EXPECT_EQ(SSL_RecvDataAndFd(conn, buf, sizeof buf, &fd), 3);
    ASSERT_GE(fd, 0);
    // The sender's end is still open, so the duplicate must have a different number.
    EXPECT_NE(fd, pipeFds[1]);
    // The flag does not travel with a descriptor, so the receiving side has to set it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(fd, "x", 1), 1);  // the same pipe
    ASSERT_EQ(read(pipeFds[0], buf, 1), 1);
    close(fd);

    // Two descriptors are sent but only one is handed out. Once that one is closed, an unchanged
    // count means the other was not left open.
    int before = openFdCount();
    SendFds(sv[1], {pipeFds[0], pipeFds[1]}, "two");
    EXPECT_EQ(SSL_RecvDataAndFd(conn, buf, sizeof buf, &fd), 3);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(openFdCount(), before);  // one arrived, none leaked

    close(pipeFds[0]);
    close(pipeFds[1]);
    close(sv[1]);
    SSL_Shutdown(conn);
}

TEST(SslConnection, AcceptFollowsRequireCertificates)
{
    Init init;
    TempDir dir;
    // Neither file exists, so loading the certificate fails in both rounds.
    SSL_SetCertAndKeyFiles((dir.path + "/missing.crt").c_str(), (dir.path + "/missing.key").c_str());
    // With certificates required, the load failure makes the accept fail. Without, it is logged
    // all the same, but the accept succeeds and marks the connection encrypted, although no client
    // ever speaks.
    for (int require : {1, 0}) {
        SSL_SetRequireCerts(require);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        setNonBlocking(sv[0]);
        SSLConnection* conn = SSL_New(sv[0], TRUE);
        basetest::LogCapture log;
        EXPECT_EQ(SSL_Accept(conn), require == 0);
        EXPECT_EQ(conn->failed, require == 1);
        EXPECT_TRUE(log.Contains("Error loading server certificate"));
        EXPECT_EQ(conn->encrypted, require == 0);
        SSL_Shutdown(conn);
        close(sv[1]);
    }
    // The setting is global, so later tests should find it at 1 again.
    SSL_SetRequireCerts(1);
}

// A client and a server of the library over a socket pair; the client's
// reader and writer threads share one connection through the guarded calls.
TEST(SslConnection, SafeReadAndWriteFromTwoThreads)
{
    Init init;
    TempDir dir;
    auto key = LmrTest::makeKey();
    auto cert = LmrTest::makeCert("localhost", key.get(), nullptr, nullptr, false, "DNS:localhost");
    SSL_SetCertAndKeyFiles(dir.write("s.crt", LmrTest::toPem(cert.get())).c_str(),
                           dir.write("s.key", LmrTest::keyPem(key.get())).c_str());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const size_t total = 1 << 20;
    // Atomic because the main thread reads it before joining the server.
    std::atomic<bool> serverOk{false};
    std::thread server([&] {
        SSLConnection* s = SSL_New(sv[1], TRUE);
        if (SSL_Accept(s) && SSL_CompleteAccept(s)) {
            serverOk = true;
            // Everything in, then everything back.
            std::vector<char> got;
            std::vector<char> buf(16384);
            // The echo starts only when the whole megabyte is in. Until then the client's reader
            // finds nothing, while its writer keeps using the same connection.
            while (got.size() < total) {
                int n = SSL_Read(s, buf.data(), buf.size());
                if (n <= 0)
                    break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            for (size_t off = 0; off < got.size();) {
                int w = SSL_Write(s, got.data() + off, std::min<size_t>(16384, got.size() - off));
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
        }
        SSL_Shutdown(s);
    });

    SSLConnection* c = SSL_New(sv[0], TRUE);
    SSLCertVerifyState state = {};
    Str_Strcpy(state.hostName, "localhost", sizeof state.hostName);
    // The certificate was made on the spot, so the handshake is told to go on even if verification
    // fails.
    state.proceedOnFailure = 1;
    ASSERT_TRUE(SSL_ConnectAndVerify(c, &state));
    EXPECT_EQ(state.verdict, SSL_VERDICT_PROCEED);
    // Done only after the handshake. From here on a guarded call that cannot move data returns 0,
    // and the loops below sleep 100 us and try again.
    setNonBlocking(sv[0]);

    // Both loops share this limit, so a stall ends in failed checks and not in a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<char> out(total);
    // The second term shifts the pattern by one for each 4096-byte block: byte 0 is 0 and byte
    // 4096 is 1. The megabyte has 256 such blocks, each starting with a different value, so a lost
    // or swapped block shows up.
    for (size_t i = 0; i < total; i++)
        out[i] = static_cast<char>(i * 7 + i / 4096);
    std::vector<char> in;
    // Set by either thread to stop the other.
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < total && !failed && std::chrono::steady_clock::now() < deadline) {
            // A write may take fewer bytes than offered, so the position advances by n. After 0 it
            // stays put, and the retry passes the same pointer and length, as OpenSSL expects of a
            // repeated write.
            int n = SSL_SafeWrite(c, out.data() + sent, std::min<size_t>(16384, total - sent));
            if (n < 0)
                failed = true;
            else if (n == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
    });
    std::thread reader([&] {
        std::vector<char> buf(16384);
        while (in.size() < total && !failed && std::chrono::steady_clock::now() < deadline) {
            int n = SSL_SafeRead(c, buf.data(), buf.size());
            if (n < 0)
                failed = true;
            else if (n == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            else
                in.insert(in.end(), buf.begin(), buf.begin() + n);
        }
    });
    writer.join();
    reader.join();
    if (in.size() < total)
        shutdown(sv[0], SHUT_RDWR);  // lets the server thread end
    EXPECT_FALSE(failed);
    EXPECT_TRUE(serverOk);
    // With both threads finished, no half-done read or write may remain recorded on the
    // connection.
    EXPECT_EQ(c->pendingOp, 0) << "last error " << c->lastError << ", read " << in.size();
    ASSERT_EQ(in.size(), total);
    EXPECT_TRUE(in == out);
    SSL_Shutdown(c);
    server.join();
}

}  // namespace

namespace {

// A peer that goes away without close_notify: the read fails with error 5
// (SSL_ERROR_SYSCALL), as before OpenSSL 3, not with an SSL protocol error.
TEST(SslConnection, EndWithoutCloseNotifyReadsAsError5)
{
    Init init;
    TempDir dir;
    auto key = LmrTest::makeKey();
    auto cert = LmrTest::makeCert("localhost", key.get(), nullptr, nullptr, false, "DNS:localhost");
    SSL_SetCertAndKeyFiles(dir.write("s.crt", LmrTest::toPem(cert.get())).c_str(),
                           dir.write("s.key", LmrTest::keyPem(key.get())).c_str());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] {
        // FALSE leaves the socket to this thread, which must close it before SSL_Shutdown; the
        // other way round, a close_notify could still reach the client.
        SSLConnection* s = SSL_New(sv[1], FALSE);
        if (SSL_Accept(s) && SSL_CompleteAccept(s))
            SSL_Write(s, "bye", 3);
        close(sv[1]);  // no close_notify
        SSL_Shutdown(s);
    });
    SSLConnection* c = SSL_New(sv[0], TRUE);
    SSLCertVerifyState state = {};
    Str_Strcpy(state.hostName, "localhost", sizeof state.hostName);
    state.proceedOnFailure = 1;
    ASSERT_TRUE(SSL_ConnectAndVerify(c, &state));
    // Joining first puts both the data and the end of the stream in place before the client reads.
    // Three bytes fit in the socket's buffer, so the server does not wait for a reader.
    server.join();
    char buf[16];
    ASSERT_EQ(SSL_Read(c, buf, sizeof buf), 3);
    // An orderly end would read as 0; a missing close_notify has to show as an error.
    EXPECT_EQ(SSL_Read(c, buf, sizeof buf), -1);
    EXPECT_EQ(c->lastError, SSL_ERROR_SYSCALL);
    SSL_Shutdown(c);
}

}  // namespace
