/*
 * Checks how Path compares, orders, splits and joins text, together with the Unicode helpers
 * beneath it. Identity rests on a folded form that ignores case and composition, and each path
 * caches it; the tests therefore compare the cached result with a full comparison, with forms
 * computed directly through ICU, and under concurrent reads. Lookup keys are a separate form that
 * only lower-cases, so equal paths can have different keys. Most tests work on text alone, while
 * the equivalence test asks the file system.
 */
#include <atomic>
#include <clocale>
#include <thread>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "daemon/fs/icu_util.h"
#include "daemon/fs/path.h"

using Sync::fs::Path;

namespace {

const std::string kComposed = "caf\xC3\xA9";      // café, U+00E9
const std::string kDecomposed = "cafe\xCC\x81";   // cafe + U+0301
// The literal is split because a hex escape takes in as many hex digits as follow, and "e" is one.
const std::string kSharpS = "stra\xC3\x9F" "e"; // straße

struct IdentityCase {
    std::string a, b;
    bool equal;
};

TEST(PathIdentity, EqualityFoldsCaseAndNormalForm)
{
    // Folding expands the sharp s to "ss", so it equals "strasse". Slashes are not tidied: a
    // trailing or doubled slash makes a different path.
    const IdentityCase cases[] = {
        {"/Sync/Report.TXT", "/sync/report.txt", true},
        {"/Sync/" + kComposed, "/Sync/" + kDecomposed, true},
        {"/Sync/" + kComposed, "/SYNC/CAF\xC3\x89", true},
        {"/Sync/" + kSharpS, "/Sync/strasse", true},
        {"/a/b", "/a/b/", false},
        {"/a//b", "/a/b", false},
        {"/a/b", "/a/c", false},
        {"", "", true},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(c.equal, Path(c.a) == Path(c.b));
        EXPECT_EQ(!c.equal, Path(c.a) != Path(c.b));
        // The free function has to agree with the operators, since both decide whether two names
        // are the same.
        EXPECT_EQ(c.equal, Sync::fs::compareUnicode(c.a, c.b, true) == 0);
        // Equal paths are neither less than the other.
        if (c.equal) {
            EXPECT_FALSE(Path(c.a) < Path(c.b) || Path(c.b) < Path(c.a));
        }
    }
}

TEST(PathIdentity, OrderMatchesFoldedComparisonAndMapsShareSlots)
{
    // The cached folded form must order exactly as the full comparison does.
    const std::vector<std::string> texts = {"/a b", "/a/b", "/A/B", "/a/b/", "/Z", "/y", "/" + kSharpS,
                                            "/strasse", "/strasz", "/\xC3\x89t\xC3\xA9", "/e\xCC\x81t\xC3\xA9",
                                            "/\xF0\x9F\x98\x80", "/\xEF\xBD\x81", "", "/a\xFF" "b", "/a\xFE" "b",
                                            "/\xC4\xB0stanbul", "/istanbul", "/\xCF\x82\xCE\xA3", "/\xCF\x83\xCF\x83",
                                            "/\xEF\xAC\x81le", "/file", "/\xE1\xBA\x9E", "/ss", "/\xC3\x85", "/A\xCC\x8A",
                                            "/\xE2\x84\xAB", "/\xC3\xA5"};
    // Trying each pair in both directions covers symmetry and the order at once. The texts include
    // ligatures, final sigma, the dotted capital I, characters beyond 16 bits and malformed bytes,
    // where a shortcut could part from the full comparison.
    for (const std::string& a : texts)
        for (const std::string& b : texts) {
            SCOPED_TRACE(a + " vs " + b);
            EXPECT_EQ(Sync::fs::compareUnicode(a, b, true) < 0, Path(a) < Path(b));
            EXPECT_EQ(Sync::fs::compareUnicode(a, b, true) == 0, Path(a) == Path(b));
        }
    // A space (0x20) sorts before a slash (0x2F): the order is that of the text, not of path
    // components.
    EXPECT_TRUE(Path("/a b") < Path("/a/b"));

    // Four insertions fill two slots, because the second and fourth keys equal earlier ones. A map
    // keeps the first key and replaces just the value, so the first spelling survives.
    std::map<Path, int> m;
    m[Path("/Sync/" + kComposed)] = 1;
    m[Path("/sync/" + kDecomposed)] = 2;
    m[Path("/SYNC/" + kSharpS)] = 3;
    m[Path("/sync/STRASSE")] = 4;
    EXPECT_EQ(2u, m.size());
    // The text itself is never altered.
    EXPECT_EQ("/Sync/" + kComposed, m.begin()->first.toString());
}

/// The definitions, straight through UTF-16: NFC, then fold or lower-case.
std::string referenceForm(const std::string& utf8, bool fold)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8), nfc;
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once status holds an error, so one variable can pass through both calls
    // without a check in between.
    icu::Normalizer2::getNFCInstance(status)->normalize(text, nfc, status);
    if (fold)
        nfc.foldCase(U_FOLD_CASE_DEFAULT);
    else
        nfc.toLower(icu::Locale::getRoot());
    // toUTF8String appends to its argument, so it has to start empty.
    std::string out;
    return nfc.toUTF8String(out);
}

TEST(PathIdentity, FoldedFormsAndKeysMatchTheirDefinitions)
{
    // Plain ASCII stands beside text that needs real Unicode work, so that a quick route for ASCII
    // and the general one are held to the same definition. The last entry holds a byte that is not
    // valid UTF-8.
    const std::string texts[] = {"", "/plain/ascii", "/Mixed/CASE.TXT", kComposed, kDecomposed, kSharpS,
                                 "/\xC4\xB0stanbul/INFO", "/\xCE\xA3\xCE\x99\xCE\xA3", "/\xEF\xAC\x81le",
                                 "/\xE2\x84\xAB", "/A\xCC\x8A", "/\xF0\x9F\x98\x80", "/a\xFF" "b"};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(referenceForm(t, true), Sync::fs::foldedForm(t));
        EXPECT_EQ(referenceForm(t, true), Path(t).foldedForm());
        EXPECT_EQ(referenceForm(t, false), Sync::fs::makeLookupKey(t));
    }
}

TEST(PathIdentity, CompareUnicodeResults)
{
    EXPECT_EQ(0, Sync::fs::compareUnicode(kComposed, kDecomposed, false));
    EXPECT_EQ(0, Sync::fs::compareUnicode(kComposed, kDecomposed, true));
    EXPECT_EQ(0, Sync::fs::compareUnicode("Report.TXT", "report.txt", true));
    // Without folding, "R" sorts before "r". The results are exactly -1, 0 or 1, not a difference
    // or a length.
    EXPECT_EQ(-1, Sync::fs::compareUnicode("Report.TXT", "report.txt", false));
    EXPECT_EQ(1, Sync::fs::compareUnicode("zzzzz", "a", false));
    EXPECT_EQ(0, Sync::fs::compareUnicode("", "", true));
    EXPECT_EQ(kComposed, Sync::fs::normalizeNfc(kDecomposed));
    EXPECT_EQ("", Sync::fs::normalizeNfc(""));
}

TEST(PathIdentity, LookupKeysLowerCaseWithTheRootLocale)
{
    EXPECT_EQ("/docs/report.txt", Sync::fs::makeLookupKey("/Docs/Report.TXT"));
    EXPECT_EQ(Sync::fs::makeLookupKey("/" + kComposed), Sync::fs::makeLookupKey("/" + kDecomposed));
    EXPECT_EQ("", Sync::fs::makeLookupKey(""));
    // One path, two keys: lower-casing keeps the sharp s.
    EXPECT_TRUE(Path("/" + kSharpS) == Path("/strasse"));
    // Folding would turn the sharp s into "ss", but lower-casing leaves it alone. Code that looks
    // up by key must not assume that equal paths share one.
    EXPECT_NE(Sync::fs::makeLookupKey("/" + kSharpS), Sync::fs::makeLookupKey("/strasse"));

    // A Turkish process locale must not change keys ("I" stays "i", not dotless).
    const char* oldLang = std::getenv("LANG");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = oldLang ? oldLang : "";
    setenv("LANG", "tr_TR.UTF-8", 1);
    UErrorCode status = U_ZERO_ERROR;
    // ICU keeps its own default locale, which changing LANG does not reliably update, so both are
    // switched. Both are restored below, because they affect the whole process.
    icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    EXPECT_EQ("/istanbul/info", Sync::fs::makeLookupKey("/ISTANBUL/INFO"));
    EXPECT_EQ("/info\xC3\xA7", Sync::fs::makeLookupKey("/INFO\xC3\x87"));  // INFOÇ: not plain ASCII
    // A dotless i already in the name stays as it is and is not merged with "i".
    EXPECT_EQ("/i\xC4\xB1", Sync::fs::makeLookupKey("/i\xC4\xB1"));
    icu::Locale::setDefault(previous, status);
    if (oldLang)
        setenv("LANG", saved.c_str(), 1);
    else
        unsetenv("LANG");
}

TEST(PathDecomposition, FollowsPathRules)
{
    struct Case {
        std::string path, filename, parent, extension, stem, root;
        bool relative;
    };
    // After a trailing slash the file name is "." and the parent is the path without that slash. A
    // name that starts with its only dot is all extension, leaving an empty stem. Of several
    // extensions the last one counts: "b.tar.gz" gives ".gz" and "b.tar".
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "/a", ".txt", "b", "/", false},
        {"/a/b/", ".", "/a/b", "", ".", "/", false},
        {"/", "/", "", "", "/", "/", false},
        {"a/b", "b", "a", "", "b", "", true},
        {"/a/.hidden", ".hidden", "/a", ".hidden", "", "/", false},
        {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz", "b.tar", "/", false},
        {"", "", "", "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Path p(c.path);
        EXPECT_EQ(c.filename, p.getFilename().toString());
        EXPECT_EQ(c.parent, p.getParent().toString());
        EXPECT_EQ(c.extension, p.getExtension().toString());
        EXPECT_EQ(!c.extension.empty(), p.hasExtension());
        EXPECT_EQ(c.stem, p.getStem().toString());
        EXPECT_EQ(c.root, p.getRootPath().toString());
        EXPECT_EQ(c.relative, p.isRelative());
    }
    EXPECT_EQ("/a/b.md", Path("/a/b.txt").replaceExtension(".md").toString());
    // Joining adds a slash only where one is missing, so "/a" and "/a/" give the same result.
    EXPECT_EQ("/a/b", (Path("/a") / Path("b")).toString());
    EXPECT_EQ("/a/b", (Path("/a/") / "b").toString());
    EXPECT_EQ("/a/b", ("/a" / Path("b")).toString());

    std::vector<std::string> parts;
    Path walked("/x/y/");
    // Iteration yields the root as a part of its own and, for the trailing slash, a final ".".
    for (Sync::fs::PathIterator it = walked.begin(); it != walked.end(); ++it)
        parts.push_back((*it).toString());
    EXPECT_EQ((std::vector<std::string>{"/", "x", "y", "."}), parts);
}

TEST(PathValue, CopiesAreIndependentAndWideTextRoundTrips)
{
    Path a("/a/b");
    Path b(a);
    // Comparing first fills the cached folded forms, so the assignment and swap that follow work
    // on paths that already carry them.
    EXPECT_TRUE(a == b);
    b = Path("/c");
    EXPECT_EQ("/a/b", a.toString());
    a.swap(b);
    EXPECT_EQ("/c", a.toString());
    EXPECT_EQ("/a/b", b.toString());

    Path wide(std::wstring(L"/Sync/caf\u00e9/\U0001F600"));
    // The character beyond 16 bits becomes one four-byte UTF-8 sequence and must come back
    // unchanged as wide text.
    EXPECT_EQ("/Sync/" + kComposed + "/\xF0\x9F\x98\x80", wide.toString());
    EXPECT_EQ(std::wstring(L"/Sync/caf\u00e9/\U0001F600"), wide.toWString());
    EXPECT_TRUE(Path(std::wstring()).empty());
}

TEST(PathRelations, ContainsAndMakeRelative)
{
    struct Case {
        const char *base, *other;
        bool contains, exactly;
    };
    // "contains" folds case, "containsExactly" compares as written. An empty base contains
    // everything and a relative base nothing. A match must end at a component, so "/a/b" does not
    // contain "/a/bc". With a trailing slash on the base the two differ: "/a/b/" contains "/a/b/c"
    // only in the exact form.
    const Case cases[] = {
        {"", "/x", true, true},
        {"", "rel", true, true},
        {"", "", true, true},
        {"rel", "rel", false, false},
        {"rel", "rel/x", false, false},
        {"/A/B", "/a/b/c", true, false},
        {"/A/B", "/a/b", true, false},
        {"/a/b", "/a/b", true, true},
        {"/a/b", "/a/b/c/d", true, true},
        {"/a/b", "/a/bc", false, false},
        {"/a/b/", "/a/b/", true, true},
        {"/a/b/", "/a/b/c", false, true},
        {"/a/b", "rel", false, false},
        {"/a/b", "", false, false},
        {"/home/me/Lumora", "/home/me/lumora/x", true, false},
        {"/", "/x", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " contains " + c.other);
        EXPECT_EQ(c.contains, Path(c.base).contains(Path(c.other)));
        EXPECT_EQ(c.exactly, Path(c.base).containsExactly(Path(c.other)));
    }

    struct Rel {
        const char *base, *target, *result;
    };
    // The common start is matched with case folded, then one ".." is added for each remaining base
    // component: from "/root/a/b" to "/root/c" that is two steps up and then "c". An empty result
    // can mean the same path or, when either side is empty or relative, no answer.
    const Rel rels[] = {
        {"/Root", "/root/x/y", "x/y"},
        {"/root", "/root/a/b", "a/b"},
        {"/root", "/root", ""},
        {"/root", "/other/x", "../other/x"},
        {"/root/a/b", "/root/c", "../../c"},
        {"rel", "/root", ""},
        {"/root", "rel", ""},
        {"", "/root", ""},
        {"/root", "", ""},
    };
    for (const Rel& r : rels) {
        SCOPED_TRACE(std::string(r.base) + " -> " + r.target);
        EXPECT_EQ(r.result, Path(r.base).makeRelative(Path(r.target)).toString());
    }
}

TEST(PathRelations, IsEquivalentAsksTheFileSystem)
{
    EXPECT_TRUE(Path("/tmp").isEquivalent(Path("/tmp/")));
    EXPECT_TRUE(Path("/").isEquivalent(Path("/tmp/..")));
    EXPECT_FALSE(Path("/tmp").isEquivalent(Path("/")));
    // Both paths must exist. Even identical text is not equivalent when there is nothing on disk
    // to compare.
    EXPECT_FALSE(Path("/no/such/thing").isEquivalent(Path("/no/such/thing")));
}

} // namespace

namespace {

TEST(PathConcurrency, FoldedFormIsMadeOnceUnderConcurrentReads)
{
    // Several threads compare the same fresh paths at once; each must see the
    // complete folded form.
    for (int round = 0; round < 20; ++round) {
        // New paths are needed in each round, because once the folded form is cached there is no
        // first computation left to race for.
        const Path shared("/Sync/R\xC3\xA9SUM\xC3\x89-" + std::to_string(round) + ".TXT");
        const Path lower("/sync/r\xC3\xA9sum\xC3\xA9-" + std::to_string(round) + ".txt");
        std::atomic<int> equal(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Copying "shared" here also reads it while other threads may still be filling its
                // cache.
                if (shared == lower && !(shared < lower) && Path(shared) == shared)
                    ++equal;
            });
        // The threads capture locals of this round by reference, so they must finish before those
        // locals go away. Joining also makes the count final.
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(4, equal.load());
    }
}

} // namespace
