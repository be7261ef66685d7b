/*
 * Tests the platform helpers on real files, folders and environment variables. The first two tests
 * run tables of inputs; the others build a TempFolder and pass paths inside it. The process
 * environment and the single LinkIndex instance outlive a test, so the tests that change them also
 * undo their changes. The link buffer test is one sequence: each step relies on where the earlier
 * renames left the files.
 */
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "daemon/fs/link_buffer.h"
#include "daemon/fs/platform_utils.h"
#include "tests/fs/fs_test_util.h"

using fstest::present;
using fstest::TempFolder;
using fstest::writeFile;

namespace {

TEST(Platform, ParseServerUri)
{
    // A port of -1 means the text names none. The scheme becomes https only when the text has
    // none, so http with port 443 stays http.
    const struct {
        const char *text, *scheme, *host;
        int port;
    } cases[] = {
        {"  files.example.com  ", "https", "files.example.com", -1},
        {"files.example.com:443", "https", "files.example.com", 443},
        {"https://files.example.com", "https", "files.example.com", -1},
        {"http://files.example.com:443", "http", "files.example.com", 443},
        {"files.example.com:8443/sync", "https", "files.example.com", 8443},
        {"HTTPS://files.example.com", "https", "files.example.com", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Voveri::URI uri = Sync::ParseServerUri(c.text);
        EXPECT_EQ(c.scheme, uri.scheme());
        EXPECT_EQ(c.host, uri.host());
        EXPECT_EQ(c.port, uri.explicitPort());
    }
}

/// "/aaa…/aaa…" of exactly `length` bytes, no component over 200 bytes.
std::string pathOfLength(size_t length)
{
    std::string path;
    // Slashes fall at offsets 0, 201, 402 and so on. For length 4095 the last one is at 4020,
    // followed by 74 letters, so the path does not end in a slash, which would make it
    // unrepresentable.
    while (path.size() < length)
        path += path.size() % 201 == 0 ? '/' : 'a';
    return path;
}

TEST(Platform, NamesThisComputerCanHold)
{
    const std::string longName(256, 'a');
    // The two answers are independent: a 256-byte name is well formed yet too long. A component
    // may have 255 bytes and a whole path 4095. The string with a NUL needs its explicit length,
    // or it would end at "/a".
    const struct {
        std::string path;
        bool representable, tooLong;
    } cases[] = {
        {"/Docs/a.txt", true, false},
        {"", true, false},
        {"/", true, false},
        {"/caf\xC3\xA9/\xF0\x9F\x98\x80", true, false},
        {"/a//b", false, false},
        {"/a/", false, false},
        {"/a/./b", false, false},
        {"/a/../b", false, false},
        {"/..", false, false},
        {std::string("/a\0b", 4), false, false},
        {"/bad\xFFname", false, false},
        {"/over\xC0\xAFlong", false, false},
        {"/surrogate\xED\xA0\x80", false, false},
        {"/" + longName, true, true},
        {"/" + std::string(255, 'a'), true, false},
        {pathOfLength(4095), true, false},
        {pathOfLength(4096), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + " bytes)");
        EXPECT_EQ(c.representable, Sync::IsPathRepresentable(c.path));
        EXPECT_EQ(c.tooLong, Sync::IsPathTooLong(c.path));
    }
}

TEST(Platform, ComputerNameClockAndOrder)
{
    TempFolder dir;
    writeFile(dir / "machine-info", "# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Work\\\" Laptop\"\n");
    EXPECT_EQ("Ann's \"Work\" Laptop", Sync::GetComputerName(dir / "machine-info"));
    writeFile(dir / "empty-info", "PRETTY_HOSTNAME=\n");
    // The zero fill and the spare last byte keep the name terminated even if gethostname cuts it
    // short.
    char host[256] = {0};
    ::gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(host, Sync::GetComputerName(dir / "empty-info"));
    EXPECT_EQ(host, Sync::GetComputerName(dir / "missing"));

    uint64_t a = Sync::GetMonotonicMicroseconds();
    uint64_t b = Sync::GetMonotonicMicroseconds();
    EXPECT_LE(a, b);

    Sync::fs_less less;
    // Neither is less than the other, so the order treats them as equal. The last check tells this
    // from byte order, where "abc" comes after "ABD".
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("abc", "ABD"));
}

TEST(Platform, EngineFoldersFollowTheXdgVariables)
{
    TempFolder dir;
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    EXPECT_EQ(dir / "cache/Lumora Fennix", Sync::GetApplicationCachePath());
    EXPECT_EQ(dir / "state/Lumora Fennix", Sync::GetApplicationLogPath());
    EXPECT_TRUE(present(dir / "state/Lumora Fennix"));
    EXPECT_EQ(dir / "cache/Lumora Fennix/Tarvik", Sync::GetTempDownloadPath());
    // This name merely begins with the last part of the temporary download path, so clearing has
    // to reach more than the exact name.
    writeFile(dir / "cache/Lumora Fennix/Tarvikabcdef", "partial");
    ::mkdir((dir / "cache/Lumora Fennix/deletecache").c_str(), 0755);
    Sync::ClearDownloadCache();
    EXPECT_FALSE(present(dir / "cache/Lumora Fennix/Tarvikabcdef"));
    EXPECT_FALSE(present(dir / "cache/Lumora Fennix/deletecache"));

    // A relative value is not a base folder: the home folder's default applies.
    const char* home = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string savedHome = home ? home : "";
    setenv("XDG_CACHE_HOME", "relative/cache", 1);
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(dir / ".cache/Lumora Fennix", Sync::GetApplicationCachePath());
    // Later tests share this environment. An unset HOME is unset again, not left empty, and the
    // checks above are EXPECT so that a failure still reaches this cleanup.
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_STATE_HOME");
}

TEST(LinkBuffers, FollowRenamesAndMovesAndEndWithDeletion)
{
    TempFolder dir;
    ::mkdir((dir / "a").c_str(), 0755);
    ::mkdir((dir / "b").c_str(), 0755);
    writeFile(dir / "a/file.txt", "x");
    ::mkdir((dir / "a/folder").c_str(), 0755);

    fstest::ScopedCapture log;
    EXPECT_EQ("", Sync::CreateLinkBuffer(dir / "missing"));
    EXPECT_TRUE(log->contains("requested file or folder not found on filesystem (" + dir.path() + "/missing)"));
    EXPECT_EQ("", Sync::ResolveLinkBuffer(""));
    EXPECT_TRUE(log->contains("No link buffer to resolve"));
    EXPECT_EQ("", Sync::ResolveLinkBuffer("not base64!"));
    EXPECT_EQ("", Sync::ResolveLinkBuffer("AAAA"));

    std::string fileBuffer = Sync::CreateLinkBuffer(dir / "a/file.txt");
    std::string folderBuffer = Sync::CreateLinkBuffer(dir / "a/folder");
    // Must stop the test here: on an empty string, size() - 2 wraps around and substr throws.
    ASSERT_FALSE(fileBuffer.empty());
    EXPECT_EQ("==", fileBuffer.substr(fileBuffer.size() - 2));
    EXPECT_EQ(dir / "a/file.txt", Sync::ResolveLinkBuffer(fileBuffer));

    // A rename in place is found without any help.
    ASSERT_EQ(0, ::rename((dir / "a/file.txt").c_str(), (dir / "a/renamed.txt").c_str()));
    EXPECT_EQ(dir / "a/renamed.txt", Sync::ResolveLinkBuffer(fileBuffer));

    // A move to another folder is found through the index the scanner keeps.
    ASSERT_EQ(0, ::rename((dir / "a/renamed.txt").c_str(), (dir / "b/moved.txt").c_str()));
    ASSERT_EQ(0, ::rename((dir / "a/folder").c_str(), (dir / "b/folder2").c_str()));
    // Until the new place is recorded, a move to another folder resolves to nothing.
    EXPECT_EQ("", Sync::ResolveLinkBuffer(fileBuffer));
    Sync::LinkIndex::instance().record(dir / "b/moved.txt");
    Sync::LinkIndex::instance().record(dir / "b/folder2");
    EXPECT_EQ(dir / "b/moved.txt", Sync::ResolveLinkBuffer(fileBuffer));
    EXPECT_EQ(dir / "b/folder2", Sync::ResolveLinkBuffer(folderBuffer));

    // Deleted: nothing, even though the index still names the old place.
    ::unlink((dir / "b/moved.txt").c_str());
    EXPECT_EQ("", Sync::ResolveLinkBuffer(fileBuffer));
    // The index is shared by the whole process, so both recorded entries are taken out. Size zero
    // also shows that creating and resolving buffers left none behind.
    Sync::LinkIndex::instance().forget(dir / "b/folder2");
    Sync::LinkIndex::instance().forget(dir / "b/moved.txt");
    EXPECT_EQ(0u, Sync::LinkIndex::instance().size());
}

} // namespace
