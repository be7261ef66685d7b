// The library's TLS-context callback on a real libcurl exchange: the session
// store is installed and the judged certificate lands in the request's record.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "api/internal.h"
#include "tests/api/test_certs.h"
#include "tests/http/tiny_server.h"

namespace {

using namespace LmrTest;

// Reports the whole block as consumed; a smaller count would make libcurl abort the transfer with
// a write error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Carries the record out of fetch so it can be checked after the handle is gone. The caller clears
// its info.
struct Exchange {
    CURLcode code;
    lmr::RequestCertRecord record;
};

// Runs one request on a fresh handle, so each call opens its own connection and does a full
// handshake instead of reusing an earlier verdict.
Exchange fetch(const std::string& url, LMRX509CertStore* store, unsigned short insecure,
               const std::string& accept = std::string())
{
    Exchange e;
    LMRSSLErrorInfo_init(&e.record.info);
    e.record.insecure = insecure;
    e.record.acceptFingerprint = accept;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    // Null for both drops libcurl's default CA locations, leaving the given store as the source of
    // trust.
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &lmr::sslContextCallback);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    lmr::CertRecordSlot slot = {nullptr};
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &slot);
    {
        // The handle's private pointer leads to the slot, and the scope ties the record to it just
        // for the transfer. Both must outlive the perform call.
        lmr::CertRecordScope scope(slot, e.record);
        e.code = curl_easy_perform(curl);
    }
    curl_easy_cleanup(curl);
    return e;
}

TEST(TlsContextCallback, InstallsTheStoreAndRecordsTheJudgement)
{
    LMRAPIInitialize();
    KeyPtr caKey = makeKey(), leafKey = makeKey();
    // A null issuer and issuerKey make this CA self-signed.
    CertPtr ca = makeCert("Callback CA", caKey.get(), nullptr, nullptr, true);
    auto serve = [](TinyServer::Connection& c) { c.send(okHead(2) + "ok"); };
    TinyServer good(toPem(makeCert("good", leafKey.get(), ca.get(), caKey.get(), false, "IP:127.0.0.1").get()),
                    keyPem(leafKey.get()), serve);
    // The window runs from thirty days ago to one day ago. Issuer, key and address match the good
    // server's, so expiry is the only difference that can fail.
    TinyServer expired(toPem(makeCert("expired", leafKey.get(), ca.get(), caKey.get(), false, "IP:127.0.0.1",
                                      -86400 * 30, -86400).get()),
                       keyPem(leafKey.get()), serve);

    LMRX509CertStore store;
    LMRX509CertStore_init(&store);
    LMRX509CertStore_prepare(&store);
    const std::string caPem = toPem(ca.get());
    // With no CA in the store even the good server would fail, so the test stops here on an error.
    ASSERT_EQ(0, LMRAddToCertStore(&store, caPem.data(), static_cast<long>(caPem.size())));

    Exchange ok = fetch(good.url() + "/", &store, 0);
    EXPECT_EQ(CURLE_OK, ok.code);
    EXPECT_EQ(0, ok.record.info.code);
    EXPECT_STREQ("good", ok.record.info.commonName);

    // With insecure at 0 the failure stands, but the record still names the certificate and the
    // reason.
    Exchange old = fetch(expired.url() + "/", &store, 0);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, old.code);
    EXPECT_EQ(10, old.record.info.code);
    EXPECT_STREQ("certificate has expired", old.record.info.reason);
    EXPECT_STREQ("expired", old.record.info.commonName);

    // The repetition lets the failure pass only at the certificate shown.
    Exchange again = fetch(expired.url() + "/", &store, 1, old.record.info.fingerprint);
    EXPECT_EQ(CURLE_OK, again.code);
    // Insecure is set here too, but with another fingerprint, so the flag alone must not let the
    // failure pass.
    Exchange wrong = fetch(expired.url() + "/", &store, 1, std::string(40, '0'));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, wrong.code);
    // An empty fingerprint must not act as a wildcard.
    Exchange none = fetch(expired.url() + "/", &store, 1);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, none.code);

    // Without a store argument the callback leaves the context alone.
    EXPECT_EQ(CURLE_OK, lmr::sslContextCallback(nullptr, nullptr, nullptr));

    // Runs after the last check, since the repetition above reads the fingerprint from old.
    // Pointers are listed so that the originals are cleared, not copies.
    for (Exchange* e : {&ok, &old, &again, &wrong, &none})
        LMRSSLErrorInfo_clear(&e->record.info);
    LMRX509CertStore_clear(&store);
    LMRAPICleanup();
}

}  // namespace
