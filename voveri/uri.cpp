/*
 * Parses, edits, resolves and compares URI references. Parsing splits the text left to right into
 * scheme, authority, path, query and fragment, and checks each part while leaving its escapes as
 * written. The strings hold the encoded text, while separate flags tell a missing component from
 * an empty one, so a setter or clearer must keep the two in step. Setters take encoded text and
 * check it; the segment and query-parameter helpers take plain text and escape it. Comparison goes
 * through a normalised copy, so the stored spelling stays as it was given.
 */
#include "voveri/uri.h"

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <tuple>

#include "voveri/exception.h"

namespace Voveri {

namespace {

// Plain ASCII ranges keep the result independent of the locale. The unsigned parameter turns bytes
// above 127 into large positive values that match no range.
bool isAlpha(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(unsigned char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isUnreserved(unsigned char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c)
{
    // strchr also finds the terminating zero of its string, so without the first test a NUL byte
    // would count as a delimiter.
    return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr;
}

bool isPchar(unsigned char c)
{
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// Characters a component may hold unescaped.
bool allowed(unsigned char c, URI::Component component)
{
    // No case admits "%". That is why validate handles escapes before asking here, and why encode
    // turns a literal "%" into "%25".
    switch (component) {
    case URI::SCHEME:
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    case URI::USERINFO:
        return isUnreserved(c) || isSubDelim(c) || c == ':';
    // Without ":" and "@" here, a second "@" or a stray colon cannot end up inside a host.
    // Bracketed literals do not come this way; validateIpLiteral checks them.
    case URI::HOST:
        return isUnreserved(c) || isSubDelim(c);
    case URI::PATH:
        return isPchar(c) || c == '/';
    case URI::SEGMENT:
        return isPchar(c);
    case URI::QUERY:
    case URI::FRAGMENT:
        return isPchar(c) || c == '/' || c == '?';
    case URI::QUERY_VALUE:
        // The sub-delimiters "&", "=", "+" and ";" are left out, so a key or value cannot split a
        // pair or be read as a space by form decoding.
        return isUnreserved(c) || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' ||
               c == '*' || c == ',' || c == ':' || c == '@' || c == '/' || c == '?';
    }
    return false;
}

// `text` is quoted in the message, so callers checking one part pass the whole input. Being
// noreturn, it lets the checks below carry on without an else.
[[noreturn]] void invalid(const std::string& text, const char* why)
{
    VOVERI_THROW(std::invalid_argument(std::string("Invalid URI (") + why + "): " + text));
}

// Checks that `part` holds only characters of `component` and well-formed escapes.
void validate(const std::string& part, URI::Component component, const std::string& whole,
              const char* what)
{
    for (size_t i = 0; i < part.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        if (c == '%') {
            // An escape needs two more characters: in "%4" the index 0 + 2 equals the size and is
            // refused, while "%41" has size 3 and passes.
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2]))
                invalid(whole, "bad percent escape");
            i += 2;
            continue;
        }
        if (!allowed(c, component))
            invalid(whole, what);
    }
}

bool validScheme(const std::string& scheme)
{
    // The emptiness test must come first because the next one reads the first character. Digits,
    // "+", "-" and "." are fine later on but not at the start, so "h2" passes and "2h" does not.
    if (scheme.empty() || !isAlpha(scheme[0]))
        return false;
    for (unsigned char c : scheme)
        if (!allowed(c, URI::SCHEME))
            return false;
    return true;
}

// Takes the text between the brackets, without them. A leading "v" selects the future-version
// form; anything else is checked as IPv6 by its characters and its number of colons.
void validateIpLiteral(const std::string& inner, const std::string& whole)
{
    if (inner.empty())
        invalid(whole, "empty IP literal");
    if (inner[0] == 'v' || inner[0] == 'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        size_t dot = inner.find('.');
        // A dot at index 1 would leave no version digit, and a dot at the end no address. "v1.x"
        // has its dot at 2 and one character after it, so it passes.
        if (dot == std::string::npos || dot < 2 || dot + 1 >= inner.size())
            invalid(whole, "bad IP literal");
        for (size_t i = 1; i < dot; ++i)
            if (!isHex(inner[i]))
                invalid(whole, "bad IP literal");
        for (size_t i = dot + 1; i < inner.size(); ++i) {
            unsigned char c = inner[i];
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':')
                invalid(whole, "bad IP literal");
        }
        return;
    }
    size_t colons = 0;
    for (unsigned char c : inner) {
        if (c == ':')
            ++colons;
        else if (!isHex(c) && c != '.')
            invalid(whole, "bad IPv6 address");
    }
    // The shortest forms, such as "::" and "::1", have two colons; eight full groups have seven.
    if (colons < 2 || colons > 7)
        invalid(whole, "bad IPv6 address");
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Upper-case escape digits and decoded unreserved characters.
std::string normalizeEscapes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits is copied through unchanged rather than refused; validate
        // is the place that rejects it.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            std::string digits = text.substr(i + 1, 2);
            unsigned char byte = static_cast<unsigned char>(std::stoi(digits, nullptr, 16));
            // Only unreserved characters may be decoded without changing the meaning. "%7e"
            // becomes "~", but "%2f" becomes "%2F", since a bare "/" would split a path segment.
            if (isUnreserved(byte)) {
                out += static_cast<char>(byte);
            } else {
                out += '%';
                for (char d : digits)
                    out += (d >= 'a' && d <= 'f') ? static_cast<char>(d - 'a' + 'A') : d;
            }
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

URI::URI(const std::string& text)
{
    parseText(text);
}

URI::URI(const char* text)
{
    // A null pointer is read as empty text, which parses to the empty reference; building a
    // std::string from null would be undefined.
    parseText(text ? std::string(text) : std::string());
}

bool URI::tryParse(const std::string& text, URI& result)
{
    try {
        // Parsing into a local leaves `result` alone when the text is refused. Exceptions other
        // than std::invalid_argument pass through to the caller.
        URI parsed(text);
        result = parsed;
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

void URI::parseText(const std::string& text)
{
    *this = URI();
    // `pos` marks the start of what is still unread. Each part moves it past itself, so the parts
    // must be handled in this order.
    size_t pos = 0;
    // Scheme: the text before the first ":" that comes before any "/", "?", "#".
    size_t colon = text.find(':');
    size_t delim = text.find_first_of("/?#");
    // In "a/b:c" the colon at 3 comes after the slash at 1, so it belongs to the path and there is
    // no scheme.
    if (colon != std::string::npos && (delim == std::string::npos || colon < delim)) {
        std::string scheme = text.substr(0, colon);
        if (!validScheme(scheme))
            invalid(text, "bad scheme");
        m_scheme = scheme;
        m_hasScheme = true;
        pos = colon + 1;
    }
    // Authority.
    if (text.compare(pos, 2, "//") == 0) {
        pos += 2;
        // The authority is cut off before looking for "@" or ":", so those characters in a path or
        // query cannot be taken for userinfo or a port.
        size_t end = text.find_first_of("/?#", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string authority = text.substr(pos, end - pos);
        pos = end;
        m_hasAuthority = true;
        size_t at = authority.find('@');
        if (at != std::string::npos) {
            m_userinfo = authority.substr(0, at);
            validate(m_userinfo, USERINFO, text, "bad character in user information");
            m_hasUserinfo = true;
            authority.erase(0, at + 1);
        }
        std::string portText;
        bool hasPort = false;
        // Brackets are looked for before the port colon, because an IPv6 literal contains colons
        // itself. In "[::1]:80" only the colon after "]" starts the port.
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == std::string::npos)
                invalid(text, "unterminated IP literal");
            validateIpLiteral(authority.substr(1, close - 1), text);
            m_host = authority.substr(0, close + 1);
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':')
                    invalid(text, "bad character after IP literal");
                portText = authority.substr(close + 2);
                hasPort = true;
            }
        } else {
            size_t portColon = authority.find(':');
            // With no colon, `portColon` is npos and substr takes the whole authority. With
            // several, as in "h:1:2", the rest "1:2" fails the digit check.
            m_host = authority.substr(0, portColon);
            validate(m_host, HOST, text, "bad character in host");
            if (portColon != std::string::npos) {
                portText = authority.substr(portColon + 1);
                hasPort = true;
            }
        }
        // An empty port, as in "host:", is accepted and leaves m_port at -1, the same as no port.
        if (hasPort && !portText.empty()) {
            // The length limit comes before std::stoi, so the number is at most 99999 and cannot
            // overflow an int. The range test after it then refuses values such as 70000.
            if (portText.size() > 5)
                invalid(text, "port out of range");
            for (unsigned char c : portText)
                if (!isDigit(c))
                    invalid(text, "bad port");
            int port = std::stoi(portText);
            if (port > 65535)
                invalid(text, "port out of range");
            m_port = port;
        }
    }
    // Path, query, fragment.
    size_t end = text.find_first_of("?#", pos);
    if (end == std::string::npos)
        end = text.size();
    m_path = text.substr(pos, end - pos);
    validate(m_path, PATH, text, "bad character in path");
    if (!m_hasScheme && !m_hasAuthority) {
        size_t slash = m_path.find('/');
        if (m_path.substr(0, slash).find(':') != std::string::npos)
            invalid(text, "colon in the first segment of a relative path");
    }
    pos = end;
    if (pos < text.size() && text[pos] == '?') {
        end = text.find('#', pos);
        if (end == std::string::npos)
            end = text.size();
        m_query = text.substr(pos + 1, end - pos - 1);
        validate(m_query, QUERY, text, "bad character in query");
        m_hasQuery = true;
        pos = end;
    }
    if (pos < text.size() && text[pos] == '#') {
        m_fragment = text.substr(pos + 1);
        validate(m_fragment, FRAGMENT, text, "bad character in fragment");
        m_hasFragment = true;
    }
}

std::string URI::toString() const
{
    std::string out;
    if (m_hasScheme) {
        out += m_scheme;
        out += ':';
    }
    if (m_hasAuthority) {
        out += "//";
        if (m_hasUserinfo) {
            out += m_userinfo;
            out += '@';
        }
        out += m_host;
        if (m_port >= 0) {
            out += ':';
            out += std::to_string(m_port);
        }
        // setPath accepts a relative path even with an authority. Without this slash, host "h" and
        // path "x" would run together as "hx".
        if (!m_path.empty() && m_path[0] != '/')
            out += '/';
    } else if (m_path.compare(0, 2, "//") == 0) {
        // Path "//x" is written as "/.//x", and removing the dot segments gives "//x" again.
        out += "/.";  // keeps the path from reading as an authority
    } else if (!m_hasScheme) {
        size_t slash = m_path.find('/');
        if (m_path.substr(0, slash).find(':') != std::string::npos)
            out += "./";  // keeps the first segment from reading as a scheme
    }
    out += m_path;
    if (m_hasQuery) {
        out += '?';
        out += m_query;
    }
    if (m_hasFragment) {
        out += '#';
        out += m_fragment;
    }
    return out;
}

// A component that is present but empty still counts, so the reference "?" is not empty.
bool URI::empty() const
{
    return !m_hasScheme && !m_hasAuthority && m_path.empty() && !m_hasQuery && !m_hasFragment;
}

// As in the other setters that can refuse their input, the check comes before any assignment, so a
// throw leaves the object unchanged.
void URI::setScheme(const std::string& scheme)
{
    if (!validScheme(scheme))
        invalid(scheme, "bad scheme");
    m_scheme = scheme;
    m_hasScheme = true;
}

void URI::clearScheme()
{
    // The text goes along with the flag because comparison looks at both; a leftover string would
    // make two references without a scheme unequal.
    m_scheme.clear();
    m_hasScheme = false;
}

void URI::setUserinfo(const std::string& encodedUserinfo)
{
    validate(encodedUserinfo, USERINFO, encodedUserinfo, "bad character in user information");
    m_userinfo = encodedUserinfo;
    m_hasUserinfo = true;
    // toString writes userinfo only inside an authority, so setting it must switch the authority
    // on, even with an empty host. clearUserinfo leaves the authority in place.
    m_hasAuthority = true;
}

void URI::clearUserinfo()
{
    m_userinfo.clear();
    m_hasUserinfo = false;
}

void URI::setHost(const std::string& encodedHost)
{
    if (!encodedHost.empty() && encodedHost[0] == '[') {
        // A lone "[" is refused here, since its last character is "[". The subtraction of 2 below
        // therefore never goes below zero.
        if (encodedHost.back() != ']')
            invalid(encodedHost, "unterminated IP literal");
        validateIpLiteral(encodedHost.substr(1, encodedHost.size() - 2), encodedHost);
    } else {
        validate(encodedHost, HOST, encodedHost, "bad character in host");
    }
    m_host = encodedHost;
    m_hasAuthority = true;
}

void URI::clearAuthority()
{
    m_userinfo.clear();
    m_host.clear();
    m_port = -1;
    m_hasUserinfo = false;
    m_hasAuthority = false;
}

int URI::port() const
{
    // Any explicit port wins, 0 included. Otherwise the scheme is lowered for the lookup, because
    // it is stored as written and may be "HTTP".
    if (m_port >= 0)
        return m_port;
    std::string scheme = lower(m_scheme);
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return -1;
}

void URI::setPort(int port)
{
    if (port < 0 || port > 65535)
        VOVERI_THROW(std::invalid_argument("Port out of range: " + std::to_string(port)));
    m_port = port;
    m_hasAuthority = true;
}

void URI::setPath(const std::string& encodedPath)
{
    validate(encodedPath, PATH, encodedPath, "bad character in path");
    m_path = encodedPath;
}

// Splits first and decodes afterwards, so an escaped slash stays inside its segment: "/a%2Fb/c"
// gives "a/b" and "c". An empty path gives no segments, while "/" gives one empty segment.
std::vector<std::string> URI::pathSegments() const
{
    std::vector<std::string> segments;
    if (m_path.empty())
        return segments;
    size_t start = m_path[0] == '/' ? 1 : 0;
    for (;;) {
        size_t slash = m_path.find('/', start);
        // On the last segment `slash` is npos and the huge length is clamped by substr. A path
        // ending in "/" makes `start` equal to the size, which substr allows and answers with an
        // empty string.
        segments.push_back(decode(m_path.substr(start, slash - start)));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

// Reverses pathSegments for an absolute path: "a", "b c" and "" give "/a/b%20c/". Slashes inside a
// segment are escaped, so the number of segments is kept.
void URI::setPathSegments(const std::vector<std::string>& segments, bool absolute)
{
    std::string path = (absolute || m_hasAuthority) ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i)
            path += '/';
        path += encode(segments[i], SEGMENT);
    }
    if (segments.empty() && !(absolute || m_hasAuthority))
        path.clear();
    m_path = path;
}

URI& URI::appendSegment(const std::string& segment)
{
    std::string encoded = encode(segment, SEGMENT);
    // On an empty reference, appending "a:b" stores "a%3Ab"; left bare, "a" would be parsed as the
    // scheme. pathSegments still returns "a:b".
    if (m_path.empty() && !m_hasScheme && !m_hasAuthority) {
        // A first relative segment must not read as a scheme.
        std::string escaped;
        for (char c : encoded)
            escaped += c == ':' ? std::string("%3A") : std::string(1, c);
        encoded.swap(escaped);
    }
    // An empty path gets a leading slash only when there is an authority to separate it from.
    // Otherwise exactly one slash joins the two: "/data" and "/data/" both become "/data/x".
    if (m_path.empty())
        m_path = (m_hasAuthority ? "/" : "") + encoded;
    else if (m_path.back() == '/')
        m_path += encoded;
    else
        m_path += "/" + encoded;
    return *this;
}

void URI::setQuery(const std::string& encodedQuery)
{
    validate(encodedQuery, QUERY, encodedQuery, "bad character in query");
    m_query = encodedQuery;
    m_hasQuery = true;
}

void URI::clearQuery()
{
    m_query.clear();
    m_hasQuery = false;
}

URI& URI::addQueryParameter(const std::string& key, const std::string& value)
{
    // A query that is present but empty gets no "&", which would otherwise create an empty first
    // pair. Key "a b" with value "1&2" adds "a%20b=1%262".
    if (m_hasQuery && !m_query.empty())
        m_query += '&';
    m_query += encode(key, QUERY_VALUE) + "=" + encode(value, QUERY_VALUE);
    m_hasQuery = true;
    return *this;
}

void URI::setFragment(const std::string& encodedFragment)
{
    validate(encodedFragment, FRAGMENT, encodedFragment, "bad character in fragment");
    m_fragment = encodedFragment;
    m_hasFragment = true;
}

void URI::clearFragment()
{
    m_fragment.clear();
    m_hasFragment = false;
}

// Moves a cursor through the input and collects the kept segments, each with its leading slash.
// For "/a/b/../c" the output grows to "/a/b", the ".." cuts it back to "/a", and "/c" gives
// "/a/c".
std::string URI::removeDotSegments(const std::string& path)
{
    std::string input = path;
    std::string output;
    size_t i = 0;
    auto dropLastOutputSegment = [&output]() {
        size_t slash = output.rfind('/');
        // With no slash left the whole output is erased. On empty output this does nothing, so a
        // ".." above the root is dropped and "/../a" gives "/a".
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (i < input.size()) {
        if (input.compare(i, 3, "../") == 0) {
            i += 3;
        } else if (input.compare(i, 2, "./") == 0) {
            i += 2;
        } else if (input.compare(i, 3, "/./") == 0) {
            // Advances by 2, not 3, so the second slash stays as the start of the next segment.
            // The "/../" case advances by 3 for the same reason.
            i += 2;
        } else if (input.compare(i, std::string::npos, "/.") == 0) {
            // The end of the input is rewritten to "/" without moving the cursor; the next round
            // copies that slash. "/a/." therefore gives "/a/", and "/a/b/.." below also gives
            // "/a/".
            input.replace(i, 2, "/");
        } else if (input.compare(i, 4, "/../") == 0) {
            i += 3;
            dropLastOutputSegment();
        } else if (input.compare(i, std::string::npos, "/..") == 0) {
            input.replace(i, 3, "/");
            dropLastOutputSegment();
        } else if (input.compare(i, std::string::npos, ".") == 0 ||
                   input.compare(i, std::string::npos, "..") == 0) {
            i = input.size();
        } else {
            // The search starts after the current character, so a leading slash is copied with its
            // segment and the cursor moves by at least one.
            size_t next = input.find('/', i + 1);
            if (next == std::string::npos)
                next = input.size();
            output.append(input, i, next - i);
            i = next;
        }
    }
    return output;
}

URI URI::transform(const URI& base, const URI& reference)
{
    URI target;
    if (reference.m_hasScheme) {
        target = reference;
        target.m_path = removeDotSegments(reference.m_path);
        return target;
    }
    if (reference.m_hasAuthority) {
        target = reference;
        target.m_path = removeDotSegments(reference.m_path);
    } else {
        // Only with an empty reference path can the base's query survive: "#f" keeps "?x", but a
        // reference of just "?" replaces it with an empty query, because the flag is tested and
        // not the text.
        if (reference.m_path.empty()) {
            target.m_path = base.m_path;
            if (reference.m_hasQuery) {
                target.m_query = reference.m_query;
                target.m_hasQuery = true;
            } else {
                target.m_query = base.m_query;
                target.m_hasQuery = base.m_hasQuery;
            }
        } else {
            if (reference.m_path[0] == '/') {
                target.m_path = removeDotSegments(reference.m_path);
            } else {
                std::string merged;
                if (base.m_hasAuthority && base.m_path.empty()) {
                    merged = "/" + reference.m_path;
                } else {
                    size_t slash = base.m_path.rfind('/');
                    // Everything after the base's last slash is replaced: "/a/b" with "c" merges
                    // to "/a/c", and "/a/b/" with "c" to "/a/b/c".
                    merged = slash == std::string::npos
                                 ? reference.m_path
                                 : base.m_path.substr(0, slash + 1) + reference.m_path;
                }
                target.m_path = removeDotSegments(merged);
            }
            target.m_query = reference.m_query;
            target.m_hasQuery = reference.m_hasQuery;
        }
        target.m_hasAuthority = base.m_hasAuthority;
        target.m_hasUserinfo = base.m_hasUserinfo;
        target.m_userinfo = base.m_userinfo;
        target.m_host = base.m_host;
        target.m_port = base.m_port;
    }
    target.m_scheme = base.m_scheme;
    target.m_hasScheme = base.m_hasScheme;
    // The base's fragment is never carried over, even when the reference is empty.
    target.m_fragment = reference.m_fragment;
    target.m_hasFragment = reference.m_hasFragment;
    return target;
}

URI URI::normalized() const
{
    URI n(*this);
    n.m_scheme = lower(m_scheme);
    n.m_userinfo = normalizeEscapes(m_userinfo);
    // Escapes are decoded before lowering, so "%41" becomes "A" and then "a".
    n.m_host = lower(normalizeEscapes(m_host));
    n.m_path = normalizeEscapes(m_path);
    // Escapes are already decoded here, so "%2E%2E" counts as "..". A relative path without a
    // scheme keeps its dots: "../a" would otherwise shrink to "a" and resolve to a different
    // place.
    if (n.m_hasScheme || (!n.m_path.empty() && n.m_path[0] == '/'))
        n.m_path = removeDotSegments(n.m_path);
    n.m_query = normalizeEscapes(m_query);
    n.m_fragment = normalizeEscapes(m_fragment);
    return n;
}

namespace {
auto key(const URI& u)
{
    return std::make_tuple(u.hasScheme(), u.scheme(), u.hasAuthority(), u.hasUserinfo(),
                           u.userinfo(), u.host(), u.explicitPort(), u.path(), u.hasQuery(),
                           u.query(), u.hasFragment(), u.fragment());
}
}  // namespace

bool URI::operator==(const URI& other) const
{
    return key(normalized()) == key(other.normalized());
}

bool URI::operator<(const URI& other) const
{
    // Using the same key as == means neither of two references sorts before the other exactly when
    // they are equal. Both sides are normalised again on every comparison, which adds up in large
    // maps.
    return key(normalized()) < key(other.normalized());
}

std::string URI::encode(const std::string& text, Component component)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned keeps both digit indexes within 0 to 15. The bytes C3 A9 become
    // "%C3%A9". Text that is already encoded is escaped again: "%20" becomes "%2520".
    for (unsigned char c : text) {
        if (allowed(c, component)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Makes a single pass and does not look at its own output again, so "%2520" gives "%20", not a
// space.
std::string URI::decode(const std::string& text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                VOVERI_THROW(std::invalid_argument("Bad percent escape in: " + text));
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Stepping over the digits also keeps an escaped plus apart from a bare one: with
            // `plusAsSpace`, "%2B" gives "+" and "+" gives a space.
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const URI& uri)
{
    return os << uri.toString();
}

}  // namespace Voveri
