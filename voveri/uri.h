#pragma once
// URI references (RFC 3986): parse, take apart, change, serialise, resolve.
//
// Components are kept in their encoded (percent-escaped) form exactly as
// parsed, so a URI serialises back to the text it came from; the segment
// helpers decode and encode. A text that is not a valid URI reference makes
// the parser throw std::invalid_argument.
//
//   Voveri::URI base("https://files.example.com/data/api");
//   Voveri::URI doc = Voveri::URI::transform(base, Voveri::URI("../root?x=1"));
//   doc.appendSegment("a b");          // https://files.example.com/root/a%20b?x=1

#include <iosfwd>
#include <string>
#include <vector>

namespace Voveri {

class URI {
public:
    /// Which characters a component may carry unescaped.
    enum Component {
        SCHEME,
        USERINFO,
        HOST,
        PATH,         ///< a whole path: segments and the "/" between them
        SEGMENT,      ///< one path segment: "/" is escaped
        QUERY,
        QUERY_VALUE,  ///< a key or value inside a query: "&", "=", "+", ";" escaped too
        FRAGMENT,
    };

    /// The empty reference (no component at all).
    URI() {}
    /// Parses `text`; throws std::invalid_argument when it is not a URI reference.
    URI(const std::string& text);  // NOLINT: implicit on purpose, like a string
    URI(const char* text);         // NOLINT

    static URI parse(const std::string& text) { return URI(text); }
    /// Parses into `result`; false (result untouched) when invalid.
    static bool tryParse(const std::string& text, URI& result);

    /// The reference as text (RFC 3986 section 5.3).
    std::string toString() const;

    /// True when the reference has no component at all (no scheme, no
    /// authority, an empty path, no query, no fragment).
    bool empty() const;
    /// True when it has a scheme (an absolute URI, possibly with a fragment).
    bool isAbsolute() const { return m_hasScheme; }

    // Scheme: as parsed (compared without regard to case).
    bool hasScheme() const { return m_hasScheme; }
    const std::string& scheme() const { return m_scheme; }
    /// Throws std::invalid_argument for a text that is not a scheme.
    void setScheme(const std::string& scheme);
    void clearScheme();

    // Authority: [userinfo "@"] host [":" port]. A host may be empty ("file:///x").
    bool hasAuthority() const { return m_hasAuthority; }
    bool hasUserinfo() const { return m_hasUserinfo; }
    /// Encoded userinfo ("user:password" for those that still use it).
    const std::string& userinfo() const { return m_userinfo; }
    void setUserinfo(const std::string& encodedUserinfo);
    void clearUserinfo();
    /// Encoded host; an IPv6 literal keeps its brackets.
    const std::string& host() const { return m_host; }
    /// Sets the host (and so gives the reference an authority).
    void setHost(const std::string& encodedHost);
    /// Drops the whole authority (userinfo, host, port).
    void clearAuthority();

    /// True when the text named a port ("host:8080").
    bool hasExplicitPort() const { return m_port >= 0; }
    /// The explicit port, or -1.
    int explicitPort() const { return m_port; }
    /// The explicit port, else the scheme's usual one (http 80, https 443,
    /// ftp 21, ws 80, wss 443), else -1.
    int port() const;
    /// 0 to 65535, throws std::invalid_argument otherwise.
    void setPort(int port);
    void clearPort() { m_port = -1; }

    // Path: the encoded text, and its decoded segments.
    const std::string& path() const { return m_path; }
    /// Sets the encoded path; throws std::invalid_argument for characters a path cannot hold.
    void setPath(const std::string& encodedPath);
    bool isPathAbsolute() const { return !m_path.empty() && m_path[0] == '/'; }
    /// Decoded segments: "/a/b%20c/" gives "a", "b c", "" (the leading "/"
    /// gives no segment; a trailing "/" gives a last empty one).
    std::vector<std::string> pathSegments() const;
    /// Builds the path from decoded segments (absolute when `absolute`, or
    /// whenever there is an authority).
    void setPathSegments(const std::vector<std::string>& segments, bool absolute = true);
    /// Appends one decoded segment, escaping what it must; a trailing empty
    /// segment ("/base/") is replaced rather than kept ("/base/x", not "/base//x").
    URI& appendSegment(const std::string& segment);

    // Query and fragment: encoded text without the "?" / "#".
    bool hasQuery() const { return m_hasQuery; }
    const std::string& query() const { return m_query; }
    void setQuery(const std::string& encodedQuery);
    void clearQuery();
    /// Appends "key=value" (both escaped) to the query, joined by "&".
    URI& addQueryParameter(const std::string& key, const std::string& value);
    bool hasFragment() const { return m_hasFragment; }
    const std::string& fragment() const { return m_fragment; }
    void setFragment(const std::string& encodedFragment);
    void clearFragment();

    /// Resolves `reference` against `base` (RFC 3986 section 5.2, strict).
    static URI transform(const URI& base, const URI& reference);
    /// Same as transform(*this, reference).
    URI resolve(const URI& reference) const { return transform(*this, reference); }

    /// A copy in the RFC's normal form: scheme and host in lower case, escape
    /// digits in upper case, escaped unreserved characters decoded, and the
    /// dot segments of the path removed.
    URI normalized() const;

    /// Equal when the normal forms are equal.
    bool operator==(const URI& other) const;
    bool operator!=(const URI& other) const { return !(*this == other); }
    /// An order consistent with ==, for maps and sets.
    bool operator<(const URI& other) const;

    /// Escapes every character that `component` may not carry as it is
    /// (and "%"), as %XX with upper-case digits. Text is taken as bytes (UTF-8).
    static std::string encode(const std::string& text, Component component = SEGMENT);
    /// Replaces every %XX by its byte; throws std::invalid_argument for a "%"
    /// not followed by two hex digits. With `plusAsSpace`, "+" becomes " " (forms).
    static std::string decode(const std::string& text, bool plusAsSpace = false);

    /// Removes "." and ".." segments (RFC 3986 section 5.2.4).
    static std::string removeDotSegments(const std::string& path);

private:
    void parseText(const std::string& text);

    std::string m_scheme;
    std::string m_userinfo;
    std::string m_host;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    int m_port = -1;
    bool m_hasScheme = false;
    bool m_hasAuthority = false;
    bool m_hasUserinfo = false;
    bool m_hasQuery = false;
    bool m_hasFragment = false;
};

std::ostream& operator<<(std::ostream& os, const URI& uri);

}  // namespace Voveri
