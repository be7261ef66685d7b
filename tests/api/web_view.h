/*
 * Makes one HTTPS request to the test identity service and hands back the redirect target it
 * answers with. registrationLocation runs the transfer; libcurl passes body and header bytes to
 * the two callbacks, which write into strings on its stack. Redirects aren't followed, libcurl's
 * default, so the 302 itself is seen. queryValue then picks single parameters out of the returned
 * address.
 */
#pragma once
// What the desktop application's sign-in web view does with the test
// identity service: it loads the registration page and catches the
// lumoraapi:// redirect, whose Location the tests read with libcurl.

#include <strings.h>

#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/service/test_identity.h"

namespace LmrTest {

inline size_t keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

inline size_t keepLocation(char* data, size_t size, size_t count, void* out)
{
    // The header bytes libcurl hands over aren't zero-terminated, so they are copied before
    // c_str() is used.
    const std::string line(data, size * count);
    if (strncasecmp(line.c_str(), "Location:", 9) == 0) {
        std::string v = line.substr(9);
        while (!v.empty() && (v[0] == ' '))
            v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n'))
            v.pop_back();
        *static_cast<std::string*>(out) = v;
    }
    // Any other count would make libcurl abort the transfer, so lines that don't match report
    // their full size too.
    return size * count;
}

/// What the application's web view sees: the registration page's redirect.
inline std::string registrationLocation(TestIdentityService& service)
{
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, service.url("acme.localhost", "/VOZA/auth/register").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service.caPemPath().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    std::string out;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &keepLocation);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
    // When the transfer fails, status stays 0 and the check for 302 below reports it.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(302, status);
    return out;
}

inline std::string queryValue(const std::string& url, const std::string& name)
{
    const size_t q = url.find('?');
    std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('&', pos);
        if (end == std::string::npos)
            end = rest.size();
        const std::string pair = rest.substr(pos, end - pos);
        // Including the "=" keeps "id" from matching "idx=1"; the value is returned without
        // percent-decoding.
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::string();
}

}  // namespace LmrTest
