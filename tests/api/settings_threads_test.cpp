// Setters running while requests copy the settings on other threads: each
// copy is whole and its own (clean under TSan and ASan).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal.h"
#include "api/lumora_api.h"

namespace {

// The URL pairs a.example with port 8443 and bb.example with port 0, so a copy taken halfway
// through a change would show a pair that was never set.
TEST(SettingsThreads, SettersRaceRequestCopies)
{
    LMRAPIInitialize();
    const std::string caFile = ::testing::TempDir() + "/lmr_threads_ca.pem";
    fclose(fopen(caFile.c_str(), "w"));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        LMRProxyInfo proxy;
        LMRProxyInfo_init(&proxy);
        proxy.host = LMRCopyString("proxy.example");
        proxy.password = LMRCopyString("pw");
        for (int i = 0; i < 2000; ++i) {
            proxy.port = i;
            // Every third pass (0, 3, 6 and so on) removes the proxy, so readers meet both states.
            // The last pass, 1999, sets it again.
            LMRSetProxyInfo(i % 3 ? &proxy : nullptr);
        }
        LMRProxyInfo_clear(&proxy);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            LMRSetDefaultURL(i % 2 ? "https://a.example:8443" : "https://bb.example");
            // Refused for its scheme, so no reader may ever see this host or "http".
            LMRSetDefaultURL("http://refused.example");
            LMRSetCACertFile(i % 2 ? caFile.c_str() : nullptr);
            LMRSetVerbose(i % 2);
            LMRSetTimeout(i, i);
        }
    });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const lmr::RequestSettings s = lmr::copySettings();
                // lumora.invalid is what readers get until the first URL is set.
                const bool urlOk = (s.parentDomain == "a.example" && s.port == 8443) ||
                                   (s.parentDomain == "bb.example" && s.port == 0) || s.parentDomain == "lumora.invalid";
                const bool proxyOk = !s.proxy || (std::string(s.proxy->host) == "proxy.example" &&
                                                  std::string(s.proxy->password) == "pw");
                // Readers only count mismatches; the expectation runs once, after the join.
                if (!urlOk || !proxyOk || s.scheme != "https" || (!s.caCertFile.empty() && s.caCertFile != caFile))
                    ++bad;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, bad.load());
    // Settings are global to the process and would carry over into later tests.
    LMRSetProxyInfo(nullptr);
    LMRSetDefaultURL(nullptr);
    LMRSetCACertFile(nullptr);
    remove(caFile.c_str());
    LMRAPICleanup();
}

}  // namespace
