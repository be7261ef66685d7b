// The request trace: libcurl's build summary, and what the debug callback
// prints of each block, with credentials masked and bodies by length only.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/trace.h"

namespace {

// The expected text is built from the libcurl in use, so the test holds whatever features that
// build has.
TEST(Trace, CurlSummaryMatchesTheLibrary)
{
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    auto flag = [&](int bit) { return std::string((v->features & bit) ? "enabled" : "disabled"); };
    // Compared byte for byte, including the padding before the labels and the blank line at the
    // end. The SSL version is null in a build without TLS, hence the fallback.
    const std::string expected = std::string("Curl Info:   version: ") + v->version + "\n     host: " + v->host +
                                 "\n      SSL: " + (v->ssl_version ? v->ssl_version : "disabled") +
                                 "\n      GSS: " + flag(CURL_VERSION_GSSAPI) + "\n   SPENGO: " + flag(CURL_VERSION_SPNEGO) +
                                 "\n     SSPI: " + flag(CURL_VERSION_SSPI) + "\n\n";
    EXPECT_EQ(expected, lmr::curlInfoText());
}

// Header names match whole and in any case: "CoOkIe" is masked, while "X-Authorization-Hint" and
// "Authorization-Info" are kept. A masked value is printed after one space even if the input had
// none, so "Set-Cookie:x" gives "Set-Cookie: ***". Line ends become a single newline and those at
// the end are dropped. In a URL, just the segment after oauth2/validate is hidden, up to the next
// slash or question mark: "tok-9?x=1" becomes "***?x=1".
TEST(Trace, BlocksMaskSecretsAndShowBodiesByLength)
{
    struct Case {
        curl_infotype type;
        // A std::string keeps NUL bytes and the exact length, so ten NULs count as ten bytes.
        std::string block;
        const char* printed;  // NULL: nothing printed
    } cases[] = {
        {CURLINFO_HEADER_OUT,
         "GET /VOZA/API/1.0/REST/user/info HTTP/1.1\r\nHost: acme.lumora.invalid\r\nAUTHORIZATION: LMR tok-123\r\n"
         "proxy-authorization: Basic dXNlcjpwdw==\r\nCoOkIe: sid=1\r\nAccept: application/json\r\n\r\n",
         "=> Send header: GET /VOZA/API/1.0/REST/user/info HTTP/1.1\nHost: acme.lumora.invalid\nAUTHORIZATION: ***\n"
         "proxy-authorization: ***\nCoOkIe: ***\nAccept: application/json"},
        {CURLINFO_HEADER_IN, "set-cookie: session=abc; Path=/\r\n", "<= Recv header: set-cookie: ***"},
        {CURLINFO_HEADER_IN, "Set-Cookie:x\r\n", "<= Recv header: Set-Cookie: ***"},
        {CURLINFO_HEADER_IN, "X-Authorization-Hint: kept\r\n", "<= Recv header: X-Authorization-Hint: kept"},
        {CURLINFO_HEADER_IN, "Authorization-Info: kept\r\n", "<= Recv header: Authorization-Info: kept"},
        {CURLINFO_HEADER_IN, "\r\n", "<= Recv header: "},
        {CURLINFO_HEADER_OUT, "GET /VOZA/API/1.0/REST/oauth2/validate/tok-9?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         "=> Send header: GET /VOZA/API/1.0/REST/oauth2/validate/***?x=1 HTTP/1.1\nHost: h"},
        {CURLINFO_HEADER_OUT, "POST /VOZA/API/1.0/REST/OAuth2/Validate/tok/extra HTTP/1.1\r\n",
         "=> Send header: POST /VOZA/API/1.0/REST/OAuth2/Validate/***/extra HTTP/1.1"},
        {CURLINFO_HEADER_IN, "Location: https://h/oauth2/validate/tok\r\n",
         "<= Recv header: Location: https://h/oauth2/validate/***"},
        {CURLINFO_DATA_IN, R"({"access_token":"secret"})", "<= Recv data, 25 bytes"},
        {CURLINFO_DATA_OUT, "grant_type=refresh_token&refresh_token=secret", "=> Send data, 45 bytes"},
        {CURLINFO_SSL_DATA_IN, std::string("\x16\x03\x01", 3), "<= Recv SSL data, 3 bytes"},
        {CURLINFO_SSL_DATA_OUT, std::string(10, '\0'), "=> Send SSL data, 10 bytes"},
        {CURLINFO_TEXT, "Connected to h (127.0.0.1) port 443\n", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        // Data and size go in separately because a block need not end in a NUL.
        const bool printed = lmr::traceBlockText(c.type, c.block.data(), c.block.size(), out);
        // The return value says whether there is anything to print. The block is added to the
        // message to show which case failed.
        EXPECT_EQ(c.printed != nullptr, printed) << c.block;
        // Guards the comparison below, since a std::string can't be compared with a null pointer.
        if (c.printed) {
            EXPECT_EQ(c.printed, out) << c.block;
        }
    }
}

}  // namespace
