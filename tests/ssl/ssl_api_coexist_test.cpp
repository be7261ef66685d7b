// The SSL layer and the service API library in one process: both use the
// same OpenSSL, so the layer's set-up and teardown must leave the API
// library's verified requests to the test service working, and an unknown
// CA still refused.

#include <gtest/gtest.h>

#include "api/lumora_api.h"
#include "ssl/ssl.h"
#include "tests/service/test_identity.h"

namespace {

using namespace LmrTest;

// 0 when the request went through and the service answered.
int ServiceInfo(const char* org)
{
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    int rc = LMRGetServiceInfo(org, &info);
    if (rc == 0 && info.buildVersion == nullptr)
        rc = -1000;
    LMRServiceInfo_clear(&info);
    return rc;
}

TEST(SslWithApiLibrary, VerifiedRequestsBeforeAndAfterInitAndExit)
{
    TestIdentityService service;
    service.start();
    LMRAPIInitialize();
    ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
    ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));

    const char* steps[] = {"before SSL_Init", "after SSL_Init", "after SSL_Exit", "after a second SSL_Init"};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(steps[i]);
        if (i == 1 || i == 3)
            SSL_Init(nullptr, nullptr, nullptr);
        if (i == 2)
            SSL_Exit();
        EXPECT_EQ(0, ServiceInfo("acme"));
        EXPECT_NE(0, ServiceInfo("unknown-ca"));
    }
    // The API library itself torn down and started again, the layer still up.
    LMRSetCACertFile(nullptr);
    LMRSetDefaultURL(nullptr);
    LMRAPICleanup();
    LMRAPIInitialize();
    ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
    ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
    EXPECT_EQ(0, ServiceInfo("acme"));
    EXPECT_NE(SSL_GetDefaultContext(), nullptr);
    SSL_Exit();
    LMRSetCACertFile(nullptr);
    LMRSetDefaultURL(nullptr);
    LMRAPICleanup();
    service.stop();
}

}  // namespace
