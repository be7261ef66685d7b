// The test identity service for a test: the test sync service's program,
// whose listener also answers the identity service's hosts
// (<org>.localhost, idp.localhost, other.localhost) on the same port.
//
//   LmrTest::TestIdentityService service;
//   service.start();
//   LMRSetDefaultURL(service.libraryUrl().c_str());   // https://localhost:<port>
//   LMRSetCACertFile(service.caPemPath().c_str());
//   auto codes = service.mint();                     // authorization and activation codes
//   service.fault("sig-tamper", "/VOZA/API/1.0/REST/oauth2/session");
//   LMRGetServiceInfo("unknown-ca", &info);         // a certificate problem
#pragma once

#include "tests/service/test_service.h"

#include <cjson/cJSON.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace LmrTest {

class TestIdentityService : public TestService {
public:
    using TestService::TestService;

    /// The address the service API library is given: organisations are
    /// put in front of "localhost".
    std::string libraryUrl() const { return "https://localhost:" + std::to_string(port()); }
    /// The address of a page on one of the service's hosts.
    std::string url(const std::string& host, const std::string& path) const
    {
        return "https://" + host + ":" + std::to_string(port()) + path;
    }

    struct Codes {
        std::string code;            // authorization code for redirect_uri
        std::string activationCode;  // base64 of {"ota","url"}
    };
    Codes mint(const std::string& org = "acme", const std::string& user = "alice",
               const std::string& redirectUri = "lumoraapi://oauth2")
    {
        const std::string answer = command("identity-mint", {{"org", org}, {"u", user}, {"redirect_uri", redirectUri}});
        cJSON* j = cJSON_Parse(answer.c_str());
        if (!j)
            throw std::runtime_error("identity-mint: " + answer);
        Codes c;
        c.code = cJSON_GetObjectItem(j, "code")->valuestring;
        c.activationCode = cJSON_GetObjectItem(j, "activation_code")->valuestring;
        cJSON_Delete(j);
        return c;
    }
    /// onload, getElementById, jquery or textarea: how the identity
    /// provider's two pages submit themselves.
    void setLoginStyle(const std::string& style) { command("identity-login-style", {{"style", style}}); }
    void setLifetimes(long accessSeconds, long refreshSeconds)
    {
        command("identity-lifetimes",
                {{"access", std::to_string(accessSeconds)}, {"refresh", std::to_string(refreshSeconds)}});
    }
    /// Kinds: sig-omit, sig-tamper, sig-odd, redirect-http, redirect-other,
    /// redirect-loop, off-path, self-post, html-200, negotiate; `times` < 0: always.
    void fault(const std::string& kind, const std::string& path, int times = -1)
    {
        command("identity-fault", {{"kind", kind}, {"path", path}, {"times", std::to_string(times)}});
    }
    void clearIdentityFaults() { command("identity-clear-faults"); }
    /// The certificates (PEM) a certificate-fault host presents in turn:
    /// unknown-ca, expired, wrong-name, switched or switched-name, each
    /// followed by ".localhost".
    std::vector<std::string> faultCertificates(const std::string& host)
    {
        const std::string answer = command("tls-faults");
        cJSON* j = cJSON_Parse(answer.c_str());
        if (!j)
            throw std::runtime_error("tls-faults: " + answer);
        std::vector<std::string> out;
        const cJSON* list = cJSON_GetObjectItem(j, host.c_str());
        const cJSON* pem = nullptr;
        cJSON_ArrayForEach(pem, list)
        {
            if (cJSON_IsString(pem))
                out.push_back(pem->valuestring);
        }
        cJSON_Delete(j);
        return out;
    }
    /// The device bodies registered so far, as a JSON array.
    std::string devices() { return command("identity-devices"); }
};

}  // namespace LmrTest
