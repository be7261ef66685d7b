// The certificate-problem callback and its one repetition against the test
// identity service's certificate-fault hosts: an unknown CA, an expired
// leaf, a leaf for another name, and certificates switched between
// connections.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "api/lumora_api.h"
#include "tests/service/test_identity.h"

namespace {

using namespace LmrTest;

struct Seen {
    int calls = 0;
    int answer = 0;
    int code = 0;
    std::string pem, fingerprint, reason;
};
Seen g_seen;

int recordingCallback(const LMRSSLErrorInfo* info, void*)
{
    ++g_seen.calls;
    g_seen.code = info->code;
    g_seen.pem = info->pem ? info->pem : "";
    g_seen.fingerprint = info->fingerprint ? info->fingerprint : "";
    g_seen.reason = info->reason ? info->reason : "";
    return g_seen.answer;
}

/// SHA-1 of the certificate's DER, in lower-case hexadecimal.
std::string fingerprintOf(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string out;
    if (cert && X509_digest(cert, EVP_sha1(), md, &n) == 1)
        for (unsigned int i = 0; i < n; ++i) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", md[i]);
            out += hex;
        }
    X509_free(cert);
    return out;
}

class ServiceCertificates : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        LMRAPIInitialize();
        ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
        ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
        LMRSetSSLErrorCB(&recordingCallback, nullptr);
    }
    void TearDown() override
    {
        LMRSetSSLErrorCB(nullptr, nullptr);
        LMRSetCACertFile(nullptr);
        LMRSetDefaultURL(nullptr);
        LMRAPICleanup();
        service.stop();
    }
    /// Requests that reached the service's handlers.
    size_t served()
    {
        size_t n = 0;
        for (const RequestRecord& r : service.requests())
            n += r.path() == "/VOZA/API/1.0/REST/system/info";
        return n;
    }

    TestIdentityService service;
};

TEST_F(ServiceCertificates, CallbackAndRepetitionPerFault)
{
    const int kVerifyFailed = -(200 + 60);
    struct Case {
        const char* org;
        int answer;     // the callback's
        int rc;         // of the request, repeat included
        int code;       // in the callback's record; -1: any chain error
        size_t served;  // requests that reached the service
    } cases[] = {
        {"unknown-ca", 0, kVerifyFailed, -1, 0},
        {"unknown-ca", 1, 0, -1, 1},
        // The repeat meets the other certificate, which was not accepted.
        {"switched", 1, kVerifyFailed, -1, 0},
        {"wrong-name", 0, kVerifyFailed, 1, 0},
        {"wrong-name", 1, 0, 1, 1},
        {"switched-name", 1, kVerifyFailed, 1, 0},
        {"expired", 0, kVerifyFailed, 10, 0},
        {"acme", 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.org) + " answered " + std::to_string(c.answer));
        const std::string host = std::string(c.org) + ".localhost";
        const std::vector<std::string> shown = service.faultCertificates(host);
        service.clearRequests();
        g_seen = Seen();
        g_seen.answer = c.answer;

        LMRServiceInfo info;
        LMRServiceInfo_init(&info);
        EXPECT_EQ(c.rc, LMRGetServiceInfo(c.org, &info));
        EXPECT_EQ(c.rc == 0, info.buildVersion != nullptr);
        LMRServiceInfo_clear(&info);
        EXPECT_EQ(c.served, served());
        if (c.code == 0) {
            EXPECT_EQ(0, g_seen.calls);
            continue;
        }
        // One callback, also when the repeat fails.
        EXPECT_EQ(1, g_seen.calls);
        if (c.code > 0) {
            EXPECT_EQ(c.code, g_seen.code);
        } else {
            EXPECT_NE(0, g_seen.code);
        }
        if (c.code == 1) {
            EXPECT_EQ("Host name matching failed for the cert common name.", g_seen.reason);
        }
        bool known = false;
        for (const std::string& pem : shown)
            known = known || pem == g_seen.pem;
        EXPECT_TRUE(known) << g_seen.pem;
        EXPECT_EQ(fingerprintOf(g_seen.pem), g_seen.fingerprint);
    }
}

TEST_F(ServiceCertificates, AcceptedCertificateServesTheWholeSignIn)
{
    // The device flow's first steps on a host with an unknown CA whose
    // certificate the user accepted: each request asks again and passes.
    g_seen.answer = 1;
    g_seen.calls = 0;
    const TestIdentityService::Codes codes = service.mint("unknown-ca");
    LMRValidateAPISignatures(0);
    LMROAuth2ClientActivationDetails client;
    LMROAuth2ClientActivationDetails_init(&client);
    ASSERT_EQ(0, LMRActivateOAuth2Client(codes.activationCode.c_str(), &client));
    LMROAuth2AccessToken token;
    LMROAuth2AccessToken_init(&token);
    EXPECT_EQ(0, LMRGetOAuth2AccessTokenByAuthorizationCode(&token, "unknown-ca", codes.code.c_str(),
                                                            client.client_id, client.client_secret));
    LMRUserSession session;
    LMRUserSession_init(&session);
    EXPECT_EQ(0, LMRLoginOAuth2AccessToken(&session, &token, "c1"));
    EXPECT_NE(nullptr, session.sessionToken);
    EXPECT_EQ(3, g_seen.calls);
    LMROAuth2ClientActivationDetails_clear(&client);
    // Refused, nothing is signed in and the service sees no request.
    g_seen.answer = 0;
    service.clearRequests();
    EXPECT_EQ(-260, LMRLoginOAuth2AccessToken(&session, &token, "c1"));
    EXPECT_EQ(nullptr, session.sessionToken);
    EXPECT_TRUE(service.requests().empty());
    LMRUserSession_clear(&session);
    LMROAuth2AccessToken_clear(&token);
    LMRValidateAPISignatures(1);
}

}  // namespace
