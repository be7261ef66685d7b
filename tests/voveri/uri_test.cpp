// URI references: parsing, serialising, changing and resolving.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "voveri/uri.h"

using Voveri::URI;

namespace {

// RFC 3986 section 5.4, base "http://a/b/c/d;p?q": the normal examples (5.4.1)
// and the abnormal ones (5.4.2), with a strict parser.
TEST(URI, ResolvesTheReferenceExamples)
{
    // Merging drops the base's last segment "d;p", so "g" becomes "/b/c/" plus "g". The base query
    // "q" survives only when the reference has neither a path nor a query of its own: "" and "#s"
    // keep "?q", while "?y" replaces it.
    const URI base("http://a/b/c/d;p?q");
    const std::vector<std::pair<const char*, const char*>> table = {
        // normal
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    // The last row, "http:g", pins the strict reading: a reference with a scheme stands as it is,
    // even when that scheme equals the base's.
    for (const auto& row : table) {
        EXPECT_EQ(row.second, URI::transform(base, URI(row.first)).toString()) << row.first;
    }
    // A document's relative link and an absolute one.
    const URI doc("https://files.example.com/a/b/c");
    // "c" is dropped and ".." removes "b", which leaves "/a/" in front of "x".
    EXPECT_EQ("https://files.example.com/a/x", doc.resolve("../x").toString());
    EXPECT_EQ("http://other/y", doc.resolve("http://other/y").toString());
    // This base has a host but an empty path, so the merge has to supply the "/"; without it "z"
    // would run into the host name.
    EXPECT_EQ("https://files.example.com/z", URI::transform("https://files.example.com", "z").toString());
}

TEST(URI, ParsesComponentsAndSerialisesBackUnchanged)
{
    URI u("https://user:pw@Files.Example.com:8443/data/a%20b/?x=1&y=%2F#frag");
    EXPECT_EQ("https", u.scheme());
    EXPECT_EQ("user:pw", u.userinfo());
    EXPECT_EQ("Files.Example.com", u.host());
    EXPECT_TRUE(u.hasExplicitPort());
    EXPECT_EQ(8443, u.port());
    EXPECT_EQ("/data/a%20b/", u.path());
    // Unlike path(), the segments come back decoded. The leading "/" adds no segment, but the
    // trailing one adds an empty last segment.
    EXPECT_EQ((std::vector<std::string>{"data", "a b", ""}), u.pathSegments());
    EXPECT_EQ("x=1&y=%2F", u.query());
    EXPECT_EQ("frag", u.fragment());

    URI bare("http://host");
    // explicitPort() tells only what the text says and gives -1 for no port, whereas port() falls
    // back on the default of the scheme.
    EXPECT_FALSE(bare.hasExplicitPort());
    EXPECT_EQ(-1, bare.explicitPort());
    EXPECT_EQ(80, bare.port());
    // The default port is found whatever the case of the scheme.
    EXPECT_EQ(443, URI("HTTPS://h").port());
    EXPECT_EQ(0u, bare.pathSegments().size());
    // A scheme without a known default port gives -1, not 0.
    EXPECT_EQ(-1, URI("foo://h").port());

    const char* texts[] = {
        "https://user:pw@Files.Example.com:8443/data/a%20b/?x=1&y=%2F#frag",
        "http://[::1]:8080/x",
        "http://[v7.abc]/",
        "file:///etc/passwd",
        "mailto:someone@example.com",
        "urn:isbn:0451450523",
        "relative/path?q",
        "/absolute/path",
        "//host.only",
        "?query-only",
        "#fragment-only",
        "http://h?",
        "http://h#",
        "",
    };
    for (const char* text : texts)
        EXPECT_EQ(text, URI(text).toString()) << text;
    EXPECT_EQ("[::1]", URI("http://[::1]:8080/x").host());
    // A scheme typed in capitals behind an added "http://" still parses: the
    // capitals become the host and the empty port is no explicit port.
    URI typed("http://HTTPS://host");
    EXPECT_EQ("HTTPS", typed.host());
    EXPECT_FALSE(typed.hasExplicitPort());
    // The authority ends at the first "/" after "HTTPS:", so both slashes belong to the path.
    EXPECT_EQ("//host", typed.path());
    EXPECT_TRUE(URI("").empty());
    EXPECT_FALSE(URI("http://h").empty());
}

TEST(URI, RejectsTextThatIsNotAReference)
{
    const char* bad[] = {
        "http://host/a b",        // space
        "http://host/%zz",        // bad escape
        "http://host/%4",         // short escape
        "http://host:99999/",     // port out of range
        "http://host:8o/",        // port not a number
        "http://[::1/",           // unterminated literal
        "http://[zz]/",           // not an address
        "1http://x",              // scheme must start with a letter
        "a:b/c:d/e:f extra",      // space in path
        "http://host/\x01",       // control character
        "http://ho^st/",          // character not allowed in a host
        "http://host/#a#b",       // second fragment delimiter
        "http://host/\xc3\xa9",   // unescaped non-ASCII
    };
    for (const char* text : bad) {
        // The named variable matters: a plain URI(text) as a statement would declare a variable
        // called text instead of parsing the string.
        EXPECT_THROW(URI u(text), std::invalid_argument) << text;
        // A recognisable starting value shows that a failed tryParse() leaves its output argument
        // as it was.
        URI untouched("http://kept");
        EXPECT_FALSE(URI::tryParse(text, untouched));
        EXPECT_EQ("http://kept", untouched.toString());
    }
    // A first relative segment with a colon would read as a scheme.
    EXPECT_THROW(URI u("a b:c"), std::invalid_argument);
}

TEST(URI, AppendsEncodedSegments)
{
    struct Case {
        const char* base;
        std::vector<std::string> segments;
        const char* expected;
    };
    // The separating "/" is added only where it is missing, so "/base" and "/base/" both lead to
    // "/base/data", and a query stays behind the grown path. A "/" or "%" inside a segment is data
    // and gets escaped. The colon in "x:y@z" may stay because a "/" precedes it, but in the last
    // row "a:b" opens a relative reference and would otherwise read as scheme "a".
    const std::vector<Case> cases = {
        {"https://h", {"data", "api"}, "https://h/data/api"},
        {"https://h/", {"data", "api"}, "https://h/data/api"},
        {"https://h/base", {"data"}, "https://h/base/data"},
        {"https://h/base/?q=1", {"data"}, "https://h/base/data?q=1"},
        {"https://h", {"a b/c?d#e%f"}, "https://h/a%20b%2Fc%3Fd%23e%25f"},
        {"https://h", {"caf\xc3\xa9", "x:y@z"}, "https://h/caf%C3%A9/x:y@z"},
        {"", {"a:b"}, "a%3Ab"},
    };
    for (const Case& c : cases) {
        URI u(c.base);
        for (const std::string& s : c.segments)
            u.appendSegment(s);
        EXPECT_EQ(c.expected, u.toString()) << c.base;
        // What was appended comes back decoded.
        std::vector<std::string> segs = u.pathSegments();
        // The base may bring segments of its own, hence "at least". ASSERT ends the test here on
        // failure, before back() could be called on an empty vector.
        ASSERT_GE(segs.size(), c.segments.size());
        EXPECT_EQ(c.segments.back(), segs.back()) << c.base;
        URI reparsed(u.toString());
        // Reparsing catches text that was escaped too little, such as a "?" that would start a
        // query.
        EXPECT_EQ(u, reparsed);
    }
}

TEST(URI, EqualityUsesTheNormalForm)
{
    // Scheme and host ignore case, and "%7e" equals the plain "~". "%2f" is not decoded; only the
    // case of its hex digits is ignored.
    EXPECT_EQ(URI("HTTP://Example.COM/%7euser/a%2fb"), URI("http://example.com/~user/a%2Fb"));
    EXPECT_EQ(URI("http://h/a/./b/../c"), URI("http://h/a/c"));
    EXPECT_NE(URI("http://h/a%2Fb"), URI("http://h/a/b"));  // an escaped "/" stays distinct
    EXPECT_NE(URI("http://h/a"), URI("http://h/A"));
    // A port that is written out counts as a difference, even when it is the default of the
    // scheme.
    EXPECT_NE(URI("http://h:80/"), URI("http://h/"));
    // An empty query is not the same as no query.
    EXPECT_NE(URI("http://h/?"), URI("http://h/"));
    EXPECT_NE(URI("http://h/x?a=1"), URI("http://h/x?a=2"));

    // As a map key, URI needs an ordering that agrees with its equality. The third key differs
    // from the first only in the case of scheme and host, so it overwrites that entry and the size
    // stays 2.
    std::map<URI, int> folders;
    folders[URI("https://s/sync/1?token=abc")] = 1;
    folders[URI("https://s/sync/2")] = 2;
    folders[URI("HTTPS://S/sync/1?token=abc")] = 3;  // replaces the first
    EXPECT_EQ(2u, folders.size());
    EXPECT_EQ(3, folders[URI::transform("https://s/other/", "../sync/1?token=abc")]);
}

TEST(URI, EncodesAndDecodes)
{
    // Without a mode even "/" is escaped, which suits a single segment; PATH leaves it alone.
    EXPECT_EQ("a%20b%2Fc", URI::encode("a b/c"));
    EXPECT_EQ("a%20b/c", URI::encode("a b/c", URI::PATH));
    // In a value "=", "&" and "+" are escaped because they have a meaning in a query; QUERY takes
    // a whole query and keeps its "=" and "&".
    EXPECT_EQ("k%3Dv%26w%2Bx", URI::encode("k=v&w+x", URI::QUERY_VALUE));
    EXPECT_EQ("x=1&y", URI::encode("x=1&y", URI::QUERY));
    EXPECT_EQ("a b/c", URI::decode("a%20b%2fc"));
    // "+" turns into a space only when the second argument asks for it.
    EXPECT_EQ("a b", URI::decode("a+b", true));
    EXPECT_EQ("a+b", URI::decode("a+b"));
    EXPECT_THROW(URI::decode("50%"), std::invalid_argument);
    EXPECT_THROW(URI::decode("%g0"), std::invalid_argument);

    URI u("http://h/p");
    u.addQueryParameter("name", "a&b=c d");
    u.addQueryParameter("n", "2");
    // The first parameter brings the "?" and the next one an "&". Unescaped, the value "a&b=c d"
    // would split into two parameters.
    EXPECT_EQ("http://h/p?name=a%26b%3Dc%20d&n=2", u.toString());

    // Changing parts keeps the text well formed.
    URI v("http://h");
    v.setScheme("https");
    v.setPort(443);
    v.setPath("/x");
    v.setFragment("top");
    // Port 443 stays in the text although it is the https default, because it was set explicitly.
    EXPECT_EQ("https://h:443/x#top", v.toString());
    // The setters check their argument as the parser does and throw on a bad one.
    EXPECT_THROW(v.setPort(70000), std::invalid_argument);
    EXPECT_THROW(v.setScheme("1x"), std::invalid_argument);
    EXPECT_THROW(v.setPath("/a b"), std::invalid_argument);
}

}  // namespace
