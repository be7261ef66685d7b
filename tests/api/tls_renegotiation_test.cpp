// A server that renegotiates on a kept-alive connection after the exchange
// that opened it has ended: the verify callback must write into the record
// of the exchange that runs then, never into the finished one's (ASan shows
// a write into freed memory).
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "api/internal.h"
#include "tests/api/test_certs.h"
#include "tests/http/tiny_server.h"

namespace {

using namespace LmrTest;

size_t keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool readHead(SSL* ssl, std::string& head)
{
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST(TlsRenegotiation, AfterTheExchangeEndedWritesOnlyTheRunningExchangesRecord)
{
    LMRAPIInitialize();
    KeyPtr caKey = makeKey(), leafKey = makeKey();
    CertPtr ca = makeCert("Renegotiation CA", caKey.get(), nullptr, nullptr, true);
    std::atomic<bool> renegotiated{false};
    TinyServer server(
        toPem(makeCert("renegotiating", leafKey.get(), ca.get(), caKey.get(), false, "IP:127.0.0.1").get()),
        keyPem(leafKey.get()), [&](TinyServer::Connection& c) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
            std::string second;
            if (!readHead(c.ssl, second))
                return;
            // Ask for a full new handshake (no resumption, so the client
            // verifies the certificate again), then drive it: reads time out
            // while the client is between its records, for at most ten seconds.
            SSL_set_options(c.ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
            SSL_renegotiate(c.ssl);
            SSL_do_handshake(c.ssl);
            timeval tv{0, 50000};
            setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            char byte;
            while (SSL_renegotiate_pending(c.ssl) && std::chrono::steady_clock::now() < deadline) {
                if (SSL_read(c.ssl, &byte, 1) <= 0)
                    ERR_clear_error();
            }
            renegotiated = !SSL_renegotiate_pending(c.ssl);
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
        });

    LMRX509CertStore store;
    LMRX509CertStore_init(&store);
    LMRX509CertStore_prepare(&store);
    const std::string caPem = toPem(ca.get());
    ASSERT_EQ(0, LMRAddToCertStore(&store, caPem.data(), static_cast<long>(caPem.size())));

    CURL* curl = curl_easy_init();
    std::string body;
    lmr::CertRecordSlot slot = {nullptr};
    curl_easy_setopt(curl, CURLOPT_URL, (server.url() + "/").c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &lmr::sslContextCallback);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &store);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &slot);

    // The first exchange's record lives on the heap and is gone when it ends.
    auto first = std::make_unique<lmr::RequestCertRecord>();
    LMRSSLErrorInfo_init(&first->info);
    first->insecure = 0;
    {
        lmr::CertRecordScope scope(slot, *first);
        ASSERT_EQ(CURLE_OK, curl_easy_perform(curl));
    }
    EXPECT_EQ("one", body);
    EXPECT_STREQ("renegotiating", first->info.commonName);
    LMRSSLErrorInfo_clear(&first->info);
    first.reset();

    lmr::RequestCertRecord second;
    LMRSSLErrorInfo_init(&second.info);
    second.insecure = 0;
    body.clear();
    {
        lmr::CertRecordScope scope(slot, second);
        EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    }
    EXPECT_EQ(nullptr, slot.record);
    EXPECT_EQ("two", body);
    EXPECT_TRUE(renegotiated);
    long connects = -1;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(0, connects);  // the kept-alive connection
    // The renegotiation verified the server again, into the running exchange's record.
    EXPECT_EQ(0, second.info.code);
    EXPECT_STREQ("renegotiating", second.info.commonName);
    LMRSSLErrorInfo_clear(&second.info);
    curl_easy_cleanup(curl);
    LMRX509CertStore_clear(&store);
    LMRAPICleanup();
}

}  // namespace
