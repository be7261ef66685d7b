/*
 * Supplies the text and file helpers that the test service's HTTP code builds on: header lookup,
 * query decoding, XML and JSON escaping, hex text, status phrases and file access. Request and
 * Response keep headers in a list, so lookups walk it and compare names through iequals.
 * parseQuery splits its text first and decodes the pieces through percentDecode. No state is kept
 * between calls. writeFileAtomic throws on failure, while the decoders pass malformed input
 * through.
 */
#include "tests/service/server/http.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace LmrTest {

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // tolower needs a value in the range of unsigned char or EOF; a plain char above 0x7f may be
    // negative, hence the casts.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const std::string* findHeader(const HeaderList& headers, const std::string& name) {
    for (const auto& h : headers)
        if (iequals(h.first, name))
            return &h.second;
    return nullptr;
}

std::string Request::header(const std::string& name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

bool Request::has(const std::string& name) const {
    return findHeader(headers, name) != nullptr;
}

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    if (in)
        s << in.rdbuf();
    return s.str();
}

void writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    // The temporary name depends on the path alone, so callers must not write the same path at the
    // same time. It shares the target's directory, which keeps the rename on one filesystem.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + tmp);
    size_t done = 0;
    // write may take less than it was given: of 10 bytes, 4 taken leave 6 to send from offset 4.
    // Empty data skips the loop and yields an empty file.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
        done += static_cast<size_t>(n);
    }
    // The exact mode, whatever the umask.
    ::fchmod(fd, static_cast<mode_t>(mode));
    // close can still report a write error, so it comes before the rename; on failure the old file
    // at `path` stays in place.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

std::string hexString(const unsigned char* data, size_t length) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0x3f gives "3f".
        s += hex[data[i] >> 4];
        s += hex[data[i] & 15];
    }
    return s;
}

// Replaces the first header of that name or appends one, so setting a name twice leaves one entry
// with the first spelling and the later value.
void Response::set(const std::string& name, const std::string& value) {
    for (auto& h : headers)
        if (iequals(h.first, name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status outside the table still gets a phrase, so callers need no null check.
    default: return "Status";
    }
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two hex digits after the sign, otherwise the % is copied as it stands:
        // "%41" gives "A", while "100%" and "%zz" stay unchanged.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

Params parseQuery(const std::string& query) {
    Params params;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // Decoding after the split keeps an escaped & or = inside its piece: "a=1%262&b" gives
            // a = "1&2" and b = "". Without "=", eq is npos and substr takes the whole pair. The
            // last of repeated keys wins.
            std::string key = percentDecode(pair.substr(0, eq), true);
            std::string value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
            params[key] = value;
        }
        pos = amp + 1;
    }
    return params;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // As raw characters in an attribute value, tabs and line breaks would be turned into
        // spaces by an XML parser.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

}  // namespace LmrTest
