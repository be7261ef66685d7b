// Proxy bypass rules and the mapping of libproxy's answers.
#include "daemon/http/proxy.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using Sync::Connection::MapProxyAnswer;
using Sync::Connection::MatchesProxyBypassRule;

TEST(ProxyBypassRule, Table)
{
    const struct {
        const char* uri;
        const char* rule;
        bool matches;
    } cases[] = {
        {"https://intranet/x", "<local>", true},
        {"https://intranet.corp.example/x", "<local>", false},
        {"https://anything.example:8443/", "*", true},
        {"https://a.corp.example/", "*.corp.example", true},
        {"https://A.B.CORP.Example/", "*.corp.example", true},
        {"https://corp.example/", "*.corp.example", false},
        {"https://xcorp.example/", "*.corp.example", false},
        {"https://host.example:8443/", "host.example:8443", true},
        {"https://host.example:8444/", "host.example:8443", false},
        {"https://host.example/", "host.example:443", false},  // no explicit port
        {"https://host.example/", "https://host.example", true},
        {"HTTPS://host.example/", "hTTps://host.example", true},
        {"http://host.example/", "https://host.example", false},
        {"https://host.example/", "host.example:12345678901", false},  // port out of range: skipped
        {"https://host.example/", "", false},
        {"https://hostxexample/", "host.example", false},  // "." is a dot, not any character
        {"https://10.1.2.3/", "10.1.*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, MatchesProxyBypassRule(Voveri::URI(c.uri), c.rule)) << c.uri << " / " << c.rule;
}

TEST(ProxyAnswer, MapsOntoHostPortOrEmpty)
{
    const struct {
        const char* answer;
        bool usable;
        const char* proxy;
    } cases[] = {
        {"direct://", true, ""},
        {"http://proxy.example:3128", true, "proxy.example:3128"},
        {"http://proxy.example", true, "proxy.example:1080"},
        {"http://user:secret@proxy.example:8080/", true, "user:secret@proxy.example:8080"},
        {"https://proxy.example:443", true, "https://proxy.example:443"},
        // SOCKS keeps its scheme: it must never be used as an HTTP proxy.
        {"socks5://s.example:1080", true, "socks5h://s.example:1080"},
        {"socks://s.example", true, "socks5h://s.example:1080"},
        {"socks4://s.example:9", true, "socks4://s.example:9"},
        {"http://[::1]:3128", true, "[::1]:3128"},
        {"http://[::1]", true, "[::1]:1080"},
        {"ftp://f.example:21", false, ""},
        {"garbage", false, ""},
        {"http://", false, ""},
    };
    for (const auto& c : cases) {
        std::string proxy = "unchanged";
        EXPECT_EQ(c.usable, MapProxyAnswer(c.answer, proxy)) << c.answer;
        if (c.usable)
            EXPECT_EQ(c.proxy, proxy) << c.answer;
    }
}

}  // namespace

namespace {

TEST(ResolveProxy, FollowsTheEnvironmentAndItsBypassList)
{
    // The lookup's own state is per process: the settings go to a child.
    EXPECT_EXIT(
        {
            setenv("https_proxy", "http://proxy.test:3128", 1);
            setenv("http_proxy", "socks5://socks.test:1080", 1);
            setenv("no_proxy", "localhost,.corp.test", 1);
            const bool ok = Sync::Connection::ResolveProxy("https://files.example/") == "proxy.test:3128" &&
                            Sync::Connection::ResolveProxy("https://intranet.corp.test/") == "" &&
                            Sync::Connection::ResolveProxy("https://localhost:8443/") == "" &&
                            Sync::Connection::ResolveProxy("http://files.example/") == "socks5h://socks.test:1080";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
