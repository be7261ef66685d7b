// The request trace: libcurl's build summary and the masked debug callback.

#include "api/trace.h"

#include <cstdio>
#include <cstring>

namespace lmr {

namespace {

// Turns what libcurl reports of an exchange into printable lines, with secret header values and
// the token in a request path replaced by ***. traceCallback passes each block to traceBlockText,
// which splits header blocks into lines and hands them to appendLine for masking, while body and
// TLS data appear only as a byte count. A separate pair of functions formats and prints libcurl's
// version and its security features.
const char* onOff(bool on) { return on ? "enabled" : "disabled"; }

// Headers whose values are credentials.
const char* const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};

bool startsWithNoCase(const char* s, size_t n, const char* prefix)
{
    const size_t k = strlen(prefix);
    // The text has no terminating NUL, so the length is tested before any character is compared.
    return n >= k && strncasecmp(s, prefix, k) == 0;
}

// One header line (without its line end), masked where it carries a secret.
void appendLine(std::string& out, const char* line, size_t n)
{
    for (const char* name : kSecretHeaders) {
        const size_t k = strlen(name);
        // The colon right after the name keeps longer names that merely begin like a listed one
        // from matching. "Cookie: a=1" becomes "Cookie: ***".
        if (startsWithNoCase(line, n, name) && n > k && line[k] == ':') {
            out.append(line, k + 1);
            out += " ***";
            return;
        }
    }
    // The token of a validation request travels in its path.
    static const char kValidate[] = "oauth2/validate/";
    const size_t v = sizeof(kValidate) - 1;
    for (size_t i = 0; i + v <= n; ++i) {
        if (strncasecmp(line + i, kValidate, v) != 0)
            continue;
        size_t end = i + v;
        while (end < n && line[end] != '/' && line[end] != '?' && line[end] != ' ' && line[end] != '#')
            ++end;
        out.append(line, i + v);
        out += "***";
        out.append(line + end, n - end);
        return;
    }
    out.append(line, n);
}

}  // namespace

std::string curlInfoText()
{
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // ssl_version is null in a libcurl without TLS, and a null must not reach %s.
    const bool ssl = (v->features & CURL_VERSION_SSL) && v->ssl_version;
    char text[1024];
    snprintf(text, sizeof text,
             "Curl Info:   version: %s\n     host: %s\n      SSL: %s\n      GSS: %s\n   SPENGO: %s\n     SSPI: %s\n\n",
             v->version, v->host, ssl ? v->ssl_version : "disabled", onOff(v->features & CURL_VERSION_GSSAPI),
             onOff(v->features & CURL_VERSION_SPNEGO), onOff(v->features & CURL_VERSION_SSPI));
    return text;
}

void printCurlInfo()
{
    fputs(curlInfoText().c_str(), stdout);
    fflush(stdout);
}

bool traceBlockText(curl_infotype type, const char* data, size_t size, std::string& out)
{
    out.clear();
    switch (type) {
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
        out = type == CURLINFO_HEADER_IN ? "<= Recv header: " : "=> Send header: ";
        // Line by line: a sent block holds the whole request head.
        size_t start = 0;
        bool first = true;
        while (start < size) {
            size_t end = start;
            while (end < size && data[end] != '\n')
                ++end;
            size_t lineEnd = end;
            if (lineEnd > start && data[lineEnd - 1] == '\r')
                --lineEnd;
            // A blank line is kept as a line break; only a lone CR at the very end of the block is
            // dropped. Breaks left at the end are trimmed after the loop.
            if (lineEnd > start || end < size) {
                if (!first)
                    out += "\n";
                appendLine(out, data + start, lineEnd - start);
                first = false;
            }
            start = end + 1;
        }
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return true;
    }
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT: {
        static const char* const names[] = {"<= Recv data", "=> Send data", "<= Recv SSL data", "=> Send SSL data"};
        const int i = type == CURLINFO_DATA_IN ? 0 : type == CURLINFO_DATA_OUT ? 1 : type == CURLINFO_SSL_DATA_IN ? 2 : 3;
        out = std::string(names[i]) + ", " + std::to_string(size) + " bytes";
        return true;
    }
    default:
        return false;  // libcurl's own text
    }
}

int traceCallback(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    std::string line;
    if (traceBlockText(type, data, size, line))
        puts(line.c_str());
    // libcurl expects 0 from a debug callback.
    return 0;
}

}  // namespace lmr
