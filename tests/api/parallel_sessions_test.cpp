// Sessions on several threads at once against the test identity service:
// each signs in, reads, registers a device and logs out on its own session
// while the others do the same (TSan and ASan watch the shared settings,
// trust stores and TLS contexts).
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/lumora_api.h"
#include "tests/service/test_identity.h"

namespace {

TEST(ParallelSessions, SignInAndOutOnManyThreads)
{
    LmrTest::TestIdentityService service;
    service.start();
    LMRAPIInitialize();
    ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
    ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                LMRUserSession session;
                LMRUserSession_init(&session);
                const std::string user = "user" + std::to_string(t);
                int rc = LMRLoginUser(&session, "acme", nullptr, "c1", user.c_str());
                if (rc == 0 && (!session.firstName || user != session.firstName))
                    rc = -999;
                LMRServiceInfo info;
                LMRServiceInfo_init(&info);
                if (rc == 0)
                    rc = LMRGetServiceInfo("acme", &info);
                LMRServiceInfo_clear(&info);
                LMRUserDevice device;
                LMRUserDevice_init(&device);
                device.deviceId = strdup(user.c_str());
                if (rc == 0)
                    rc = LMRRegisterDevice(&session, &device);
                LMRUserDevice_clear(&device);
                char* text = LMRSerializeUserSession(&session);
                LMRFree(text);
                if (rc == 0)
                    rc = LMRLogout(&session);
                LMRUserSession_clear(&session);
                if (rc != 0) {
                    ADD_FAILURE() << "thread " << t << " round " << round << ": " << rc;
                    ++failures;
                }
            }
        });
    // The settings change while requests run.
    for (int i = 0; i < 20; ++i) {
        LMRSetTimeout(30, 60);
        LMRValidateAPISignatures(1);
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    LMRSetCACertFile(nullptr);
    LMRSetDefaultURL(nullptr);
    LMRAPICleanup();
    service.stop();
}

}  // namespace
