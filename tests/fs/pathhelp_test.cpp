/*
 * Checks the string-based path helpers, which convert between full paths and paths relative to a
 * base and handle slashes, parents and last components. They work on exact text, so case matters
 * here, unlike in Path comparison. Most checks run from tables, and bad input is expected to throw
 * or, in the "try" form, to return false.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "daemon/fs/pathhelp.h"

namespace PH = Sync::PathHelp;

namespace {

// Turns the exception into text so that a table can compare messages. An exception of another type
// is not caught and fails the test.
std::string relativeError(const std::string& path, const std::string& base)
{
    try {
        PH::relativePath(path, base);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(PathHelp, RelativeAndLocalPaths)
{
    EXPECT_EQ("/a.txt", PH::relativePath("/root/a.txt", "/root"));
    EXPECT_EQ("", PH::relativePath("/root", "/root"));
    // The base is checked first: it may be neither empty nor end in a slash. "/rootX/a" does start
    // with "/root" but has no slash after it, which gives a message of its own.
    const struct {
        const char *path, *base, *error;
    } errors[] = {
        {"/rootX/a", "/root", "Unexpected relative path"},
        {"/Root/a", "/root", "Cannot calculate relative path"},
        {"/ro", "/root", "Cannot calculate relative path"},
        {"/a", "/a/", "Invalid base path"},
        {"/a", "", "Invalid base path"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(e.error, relativeError(e.path, e.base)) << e.path << " against " << e.base;

    EXPECT_EQ("/root", PH::localPath("", "/root"));
    EXPECT_EQ("/root/a", PH::localPath("/a", "/root"));
    EXPECT_THROW(PH::localPath("a.txt", "/root"), std::invalid_argument);
    EXPECT_THROW(PH::localPath("/a", "/root/"), std::invalid_argument);
    EXPECT_EQ("/root/x/y", PH::localPath(PH::relativePath("/root/x/y", "/root"), "/root"));

    // A failed call must leave the output as it was, which the initial text makes visible.
    std::string rel = "unchanged";
    EXPECT_FALSE(PH::tryRelativePath("/home/me/lumora/x", "/home/me/Lumora", rel));
    EXPECT_FALSE(PH::tryRelativePath("/home/me/LumoraX", "/home/me/Lumora", rel));
    EXPECT_FALSE(PH::tryRelativePath("/a", "/a/", rel));
    EXPECT_EQ("unchanged", rel);
    EXPECT_TRUE(PH::tryRelativePath("/home/me/Lumora/x", "/home/me/Lumora", rel));
    EXPECT_EQ("/x", rel);
}

TEST(PathHelp, TextHelpers)
{
    // The split is at the last slash, so "/a/" has parent "/a" and an empty last component, and
    // the parent of "/a" is empty rather than "/". One slash is removed at most.
    const struct {
        const char *in, *add, *remove, *parent, *last;
    } cases[] = {
        {"", "", "", "", ""},
        {"/a", "/a/", "/a", "", "a"},
        {"/a/", "/a/", "/a", "/a", ""},
        {"/a//", "/a//", "/a/", "/a/", ""},
        {"/", "/", "", "", ""},
        {"/a/b", "/a/b/", "/a/b", "/a", "b"},
        {"/a/b/", "/a/b/", "/a/b", "/a/b", ""},
        {"plain", "plain/", "plain", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.add, PH::addTrailingSlash(c.in));
        EXPECT_EQ(c.remove, PH::removeTrailingSlash(c.in));
        EXPECT_EQ(c.parent, PH::parentPath(c.in));
        EXPECT_EQ(c.last, PH::lastComponent(c.in));
    }
    EXPECT_EQ('/', PH::separator());
    EXPECT_EQ("caf\xC3\xA9", PH::normalizeNfc("cafe\xCC\x81"));
    EXPECT_EQ("/x", PH::fileSystemRepresentation("/x"));
    // The empty relative path stands for the base itself, and its key is "/".
    EXPECT_EQ("/", PH::lookupKey(""));
    EXPECT_EQ("/docs/report.txt", PH::lookupKey(PH::relativePath("/Users/me/Sync/Docs/Report.TXT", "/Users/me/Sync")));
}

} // namespace
