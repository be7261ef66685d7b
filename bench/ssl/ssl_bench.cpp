// ssl_bench [seconds]: the SSL layer beside the openssl command, same run.
//  1. Handshakes per second: SSL_ConnectAndVerify (blocking socket, chain
//     and host verified) against `openssl s_server`, then `openssl s_time
//     -new` against the same server.
//  2. SSL_Read at 16 KiB from an SSL_Accept peer fed by an OpenSSL client
//     (records sealed beforehand, so the clock sees the reader's work),
//     beside `openssl speed -evp aes-256-gcm -bytes 16384`.
//  3. The same reading through OpenSSL's own SSL_read: what the set-up allows.
// Prints one table with the ratios (targets: 0.8 and 0.4).

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <regex>
#include <thread>

#include "../bench_command.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "str/str.h"
#include "ssl/ssl_test_util.h"

using namespace ssltest;
using Clock = std::chrono::steady_clock;

namespace {

double OurHandshakes(int port, double seconds, int* failures)
{
    int done = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto start = Clock::now();
    while (Clock::now() < end) {
        int fd = connectTo(port);
        if (fd < 0) {
            (*failures)++;
            continue;
        }
        SSLConnection* conn = SSL_New(fd, TRUE);
        SSLCertVerifyState state = {};
        Str_Strcpy(state.hostName, "localhost", sizeof state.hostName);
        if (SSL_ConnectAndVerify(conn, &state) && state.verdict == SSL_VERDICT_ACCEPTED)
            done++;
        else
            (*failures)++;
        SSL_Shutdown(conn);
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double STimeHandshakes(int port, int seconds)
{
    std::string out = benchutil::RunCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                            " -new -time " + std::to_string(seconds) + " 2>&1");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("([0-9]+) connections in ([0-9]+) real seconds")))
        return std::stod(m[1]) / std::stod(m[2]);
    fprintf(stderr, "s_time said:\n%s\n", out.c_str());
    return 0;
}

// One round of reading: a socket pair whose far end is an OpenSSL client.
// After the handshake the client seals `payload` bytes in 16 KiB records
// into memory first, so that while the clock runs it only writes them out:
// the time measured is the reader's (records in, opened, copied out).
// The reader is the library's SSL_Read or, with `raw`, OpenSSL's own
// SSL_read on the same default context (what the set-up allows at all).
// Returns the seconds the reader took, or a negative number on failure.
double ReadRound(size_t payload, bool raw)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    int bufSize = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    std::mutex m;
    std::condition_variable cv;
    bool sealed = false;
    bool writerFailed = false;
    std::thread writer([&] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        int fd = sv[1];
        SSL_set_fd(ssl, fd);
        std::string records;
        if (SSL_connect(ssl) == 1) {
            BIO* mem = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, mem);
            std::vector<char> buf(16384, 'x');
            for (size_t done = 0; done < payload; done += buf.size())
                if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0)
                    break;
            char* data = nullptr;
            long len = BIO_get_mem_data(mem, &data);
            records.assign(data, static_cast<size_t>(len));
        }
        {
            std::lock_guard<std::mutex> g(m);
            sealed = true;
            writerFailed = records.empty();
        }
        cv.notify_all();
        for (size_t off = 0; off < records.size();) {
            ssize_t n = write(fd, records.data() + off, records.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    });
    int fd = sv[0];
    SSLConnection* conn = raw ? nullptr : SSL_New(fd, TRUE);
    SSL* rawSsl = raw ? SSL_new(SSL_GetDefaultContext()) : nullptr;
    if (raw)
        SSL_set_fd(rawSsl, fd);
    double took = -1;
    if (raw ? SSL_accept(rawSsl) == 1 : (SSL_Accept(conn) && SSL_CompleteAccept(conn))) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return sealed; });
        bool ok = !writerFailed;
        g.unlock();
        std::vector<char> buf(16384);
        size_t bytes = 0;
        auto start = Clock::now();
        while (ok && bytes < payload) {
            int n = raw ? SSL_read(rawSsl, buf.data(), static_cast<int>(buf.size()))
                        : SSL_Read(conn, buf.data(), buf.size());
            if (n <= 0)
                break;
            bytes += static_cast<size_t>(n);
        }
        if (bytes == payload)
            took = std::chrono::duration<double>(Clock::now() - start).count();
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
    if (raw) {
        SSL_free(rawSsl);
        close(fd);
    } else {
        SSL_Shutdown(conn);
    }
    return took;
}

// Bytes per second over rounds of 128 MiB until `seconds` of reading.
double ReadBytesPerSecond(const std::string& certFile, const std::string& keyFile, double seconds, bool raw)
{
    SSL_SetCertAndKeyFiles(certFile.c_str(), keyFile.c_str());
    if (!SSL_EnsureCertificatesLoaded())
        return 0;
    const size_t payload = size_t(128) << 20;
    double reading = 0;
    size_t bytes = 0;
    while (reading < seconds) {
        double took = ReadRound(payload, raw);
        if (took <= 0)
            return 0;
        reading += took;
        bytes += payload;
    }
    return bytes / reading;
}

double SpeedBytesPerSecond(int seconds)
{
    std::string out = benchutil::RunCommand("openssl speed -evp aes-256-gcm -bytes 16384 -seconds " +
                                            std::to_string(seconds) + " 2>/dev/null");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\\n[Aa][Ee][Ss]-256-[Gg][Cc][Mm]\\s+([0-9.]+)k")))
        return std::stod(m[1]) * 1000;
    fprintf(stderr, "openssl speed said:\n%s\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    signal(SIGPIPE, SIG_IGN);
    SSL_Init(nullptr, nullptr, nullptr);
    TempDir dir;
    auto caKey = LmrTest::makeKey();
    auto ca = LmrTest::makeCert("Bench CA", caKey.get(), nullptr, nullptr, true);
    auto key = LmrTest::makeKey();
    auto cert = LmrTest::makeCert("localhost", key.get(), ca.get(), caKey.get(), false, "DNS:localhost");
    std::string caFile = dir.write("ca.pem", LmrTest::toPem(ca.get()));
    std::string certFile = dir.write("leaf.pem", LmrTest::toPem(cert.get()));
    std::string keyFile = dir.write("leaf.key", LmrTest::keyPem(key.get()));
    // The CA is trusted by the context and, as the system store, through SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    SSL_LoadVerifyLocations(nullptr, caFile.c_str(), nullptr);

    Server server(certFile, keyFile);
    if (server.port <= 0) {
        fprintf(stderr, "s_server did not start: %s\n", server.child->seen.c_str());
        return 1;
    }
    // Drain the server's output so it never blocks on a full pipe.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining)
            server.child->waitFor(std::string(1, '\0'), std::chrono::milliseconds(200));
    });
    int failures = 0;
    double ours = OurHandshakes(server.port, seconds, &failures);
    double theirs = STimeHandshakes(server.port, seconds);
    draining = false;
    drain.join();

    double readRate = ReadBytesPerSecond(certFile, keyFile, seconds, false);
    double rawReadRate = ReadBytesPerSecond(certFile, keyFile, seconds, true);
    double speedRate = SpeedBytesPerSecond(seconds);

    printf("%-44s %14s %14s %7s %7s\n", "measure", "library", "openssl", "ratio", "target");
    printf("%-44s %14.1f %14.1f %7.2f %7.2f\n", "handshakes/s (ConnectAndVerify vs s_time -new)", ours, theirs,
           theirs > 0 ? ours / theirs : 0, 0.8);
    printf("%-44s %14.1f %14.1f %7.2f %7.2f\n", "MB/s at 16 KiB (SSL_Read vs speed aes-256-gcm)", readRate / 1e6,
           speedRate / 1e6, speedRate > 0 ? readRate / speedRate : 0, 0.4);
    printf("%-44s %14.1f %14.1f %7.2f\n", "MB/s at 16 KiB (SSL_Read vs OpenSSL's SSL_read)", readRate / 1e6,
           rawReadRate / 1e6, rawReadRate > 0 ? readRate / rawReadRate : 0);
    printf("(load average at the end: %s)\n",
           benchutil::RunCommand("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
    if (failures)
        printf("handshakes that failed: %d\n", failures);
    return 0;
}
