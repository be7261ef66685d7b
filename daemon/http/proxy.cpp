/*
 * Finds the proxy for a URL by asking the environment's bypass rules first and libproxy second.
 * ResolveProxy parses the URL and tries each rule with MatchesProxyBypassRule; a match ends the
 * search with an empty string, meaning a direct connection. Otherwise it walks libproxy's answers
 * in order and takes the first that MapProxyAnswer accepts. The libproxy factory is the one piece
 * of state besides the logger, created on first use and shared by all calls.
 */
#include "daemon/http/proxy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <boost/algorithm/string.hpp>
#include <boost/regex.hpp>
#include <proxy.h>

#include "daemon/http/connection_pool.h"
#include "voveri/log.h"

namespace Sync {
namespace Connection {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:connection");

// One libproxy factory for the process; libproxy is thread-safe.
pxProxyFactory* factory()
{
    // The result of the first call is kept even when it is null; later lookups then go direct
    // without another attempt to create the factory.
    static std::once_flag once;
    static pxProxyFactory* instance = nullptr;
    std::call_once(once, [] { instance = px_proxy_factory_new(); });
    return instance;
}

// Bypass rules of the environment ("no_proxy", comma separated), checked
// before the lookup so a bypassed host never waits for a script.
std::vector<std::string> environmentBypassRules()
{
    std::vector<std::string> rules;
    const char* text = getenv("no_proxy");
    // An empty no_proxy is treated like an unset one, so the upper-case variable still gets its
    // turn.
    if (!text || !*text)
        text = getenv("NO_PROXY");
    if (!text)
        return rules;
    std::vector<std::string> parts;
    boost::split(parts, std::string(text), boost::is_any_of(","));
    // Blank parts are dropped: "localhost, ,.example.com" yields the rules "localhost" and
    // "*.example.com".
    for (std::string& part : parts) {
        boost::trim(part);
        if (part.empty())
            continue;
        // The usual form ".example.com" means the domain's hosts.
        if (part[0] == '.')
            part = "*" + part;
        rules.push_back(part);
    }
    return rules;
}

}  // namespace

bool MatchesProxyBypassRule(const Voveri::URI& uri, const std::string& rule)
{
    if (rule.empty())
        return false;
    static const boost::regex kRule("(?:([a-zA-Z]+)://)?(.*?)(?::(\\d+))?", boost::regex::perl);
    boost::smatch m;
    if (!boost::regex_match(rule, m, kRule)) {
        VOVERI_LOG_DEBUG(g_log) << "Invalid rule \"" << rule << "\".";
        return false;
    }
    long port = 0;
    if (m[3].matched) {
        const std::string digits = m[3].str();
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(digits.c_str(), &end, 10);
        // strtoll reports overflow through errno, hence the reset to 0 before the call. A number
        // too large for an int voids the whole rule; it is not read as a rule without a port.
        if (errno != 0 || value > INT_MAX) {
            VOVERI_LOG_DEBUG(g_log) << "Invalid rule \"" << rule << "\".";
            return false;
        }
        port = static_cast<long>(value);
    }
    if (m[1].matched && !boost::iequals(m[1].str(), uri.scheme()))
        return false;
    const std::string host = m[2].str();
    // A host name with a dot falls through to the pattern below, where "<local>" is ordinary text
    // and does not match it.
    if (host == "<local>" && uri.host().find('.') == std::string::npos)
        return true;
    // Dots must be escaped before stars are expanded, or the dot of each ".*" would be escaped
    // too. "*.example.com" becomes ".*\.example\.com", which matches "a.example.com" but not
    // "example.com".
    std::string pattern = boost::replace_all_copy(host, ".", "\\.");
    boost::replace_all(pattern, "*", ".*");
    // Other regex characters in the rule keep their special meaning, so a stray "[" can make the
    // pattern fail to compile; such a rule exempts nothing.
    try {
        const boost::regex hostRe(pattern, boost::regex::perl | boost::regex::icase);
        if (!boost::regex_match(uri.host(), hostRe))
            return false;
    } catch (const boost::regex_error&) {
        VOVERI_LOG_DEBUG(g_log) << "Invalid rule \"" << rule << "\".";
        return false;
    }
    // Port 0 stands for "no port given" and matches every port. Otherwise the URI must spell out
    // the same port; a scheme's default port is not considered.
    return port == 0 || (uri.hasExplicitPort() && uri.explicitPort() == port);
}

bool MapProxyAnswer(const std::string& answer, std::string& proxy)
{
    // An empty proxy is left behind both by a direct answer and by an unusable one, so callers
    // must tell them apart by the return value.
    proxy.clear();
    const size_t sep = answer.find("://");
    if (sep == std::string::npos)
        return false;
    const std::string scheme = boost::to_lower_copy(answer.substr(0, sep));
    std::string rest = answer.substr(sep + 3);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos)
        rest.erase(slash);
    if (scheme == "direct")
        return true;
    std::string prefix;
    if (scheme == "http")
        prefix = "";
    else if (scheme == "https")
        prefix = "https://";
    else if (scheme == "socks" || scheme == "socks5")
        prefix = "socks5h://";
    else if (scheme == "socks4")
        prefix = "socks4://";
    else if (scheme == "socks4a")
        prefix = "socks4a://";
    else
        return false;
    if (rest.empty())
        return false;
    // The host part (after any user:password@) without a port gets 1080.
    const size_t at = rest.rfind('@');
    // Looking after the last '@' keeps a colon in the password from passing for the port
    // separator, and a colon before ']' belongs to an IPv6 address. For "user:pw@[::1]" the host
    // part is "[::1]" with its last colon at 2 and the bracket at 4, so there is no port and the
    // result ends in "[::1]:1080".
    const std::string hostPort = at == std::string::npos ? rest : rest.substr(at + 1);
    const size_t bracket = hostPort.rfind(']');
    const size_t colon = hostPort.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (hostPort.empty() || (hasPort && colon == 0))
        return false;
    if (!hasPort)
        rest += ":1080";
    proxy = prefix + rest;
    return true;
}

std::string ResolveProxy(const std::string& uri)
{
    try {
        const std::vector<std::string> rules = environmentBypassRules();
        if (!rules.empty()) {
            Voveri::URI parsed;
            // A URL that does not parse skips the bypass rules but is still handed to libproxy.
            if (Voveri::URI::tryParse(uri, parsed)) {
                for (const std::string& rule : rules)
                    if (MatchesProxyBypassRule(parsed, rule))
                        return std::string();
            }
        }
        pxProxyFactory* pf = factory();
        if (!pf)
            return std::string();
        char** answers = px_proxy_factory_get_proxies(pf, uri.c_str());
        if (!answers)
            return std::string();
        std::string result;
        // The array ends with a null pointer. A "direct" answer also stops the loop, leaving the
        // result empty, so proxies listed after it are not used.
        for (char** a = answers; *a; ++a) {
            std::string mapped;
            if (MapProxyAnswer(*a, mapped)) {
                result = mapped;
                break;
            }
        }
        px_proxy_factory_free_proxies(answers);
        if (!result.empty()) {
            // Host and port only: user name and password stay out of the log.
            std::string hostPort = result;
            const size_t scheme = hostPort.find("://");
            if (scheme != std::string::npos)
                hostPort.erase(0, scheme + 3);
            const size_t at = hostPort.rfind('@');
            if (at != std::string::npos)
                hostPort.erase(0, at + 1);
            // MapProxyAnswer gives every non-empty result a port, so the last colon is the
            // separator even after an IPv6 address.
            const size_t colon = hostPort.rfind(':');
            VOVERI_LOG_INFO(g_log) << "Detected proxy settings host: " << hostPort.substr(0, colon)
                                   << " port: " << hostPort.substr(colon + 1);
        }
        return result;
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Proxy lookup failed: " << e.what();
        return std::string();
    }
}

}  // namespace Connection
}  // namespace Sync
