/*
 * Feeds regular expressions to a Blacklist, from text files through load() or one at a time
 * through addRule(), and then asks it about paths. Each load adds to the rules already held. Once
 * setRootPath() is given, a path inside that folder is matched by its part below the folder, with
 * a leading slash. The last test passes the same object to a Folder, which applies it to the
 * folder's direct entries.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/fs/blacklist.h"
#include "daemon/fs/fs.h"
#include "tests/fs/fs_test_util.h"

using Sync::Blacklist;
using Sync::fs::Path;
using fstest::TempFolder;
using fstest::writeFile;

namespace {

// ASSERT_TRUE returns from this helper only; after a failed open the caller goes on with the rules
// it had.
void loadText(Blacklist& blacklist, const TempFolder& dir, const std::string& name, const std::string& text)
{
    writeFile(dir / name, text);
    Sync::fs::File file(Path(dir / name));
    ASSERT_TRUE(file.open(std::ios_base::in));
    blacklist.load(file);
}

TEST(Blacklist, RuleFiles)
{
    TempFolder dir;
    Blacklist blacklist;
    EXPECT_FALSE(blacklist.isBlacklisted(Path("/anything/at/all")));

    fstest::ScopedCapture log;
    loadText(blacklist, dir, "comments.txt", "# only comments\n\n  # a note after two spaces\n   \n");
    EXPECT_EQ(0u, blacklist.ruleCount());

    // Six lines give four rules: the comment and the unclosed group are dropped, the spaces around
    // ~$ and the carriage returns are trimmed, and the last line counts as well.
    loadText(blacklist, dir, "bundle.txt",
             "# shipped rules\r\n"
             "\\.DS_Store$\r\n"
             "  ~$  \r\n"
             "([unclosed\r\n"
             "\\.lumora-(moving|replaced)-[0-9a-f]+-[0-9]+$\r\n"
             "\\.tmp$");  // the last line has no line end
    EXPECT_TRUE(log->contains("WARN sync:blacklist Ignored invalid regular expression: ([unclosed."));
    EXPECT_EQ(4u, blacklist.ruleCount());
    loadText(blacklist, dir, "user.txt", "\\.DS_Store$\n\\.part$\n");
    // The repeated .DS_Store rule is not counted again, so 4 + 1 gives 5.
    EXPECT_EQ(5u, blacklist.ruleCount());

    // Rules may match anywhere in the path unless anchored: \.tmp$ finds x.tmp but not x.tmp.keep.
    const struct {
        const char* path;
        bool blacklisted;
    } cases[] = {
        {"/home/me/Lumora/.DS_Store", true},
        {"/home/me/Lumora/notes.txt~", true},
        {"/home/me/Lumora/x.tmp", true},
        {"/home/me/Lumora/x.TMP", false},  // rules are case-sensitive
        {"/home/me/Lumora/x.tmp.keep", false},
        {"/home/me/Lumora/a.part", true},
        {"/home/me/Lumora/.a.txt.lumora-moving-1bfacd6f-0", true},
        {"/home/me/Lumora/report.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.blacklisted, blacklist.isBlacklisted(Path(c.path))) << c.path;
}

TEST(Blacklist, RulesSeePathsRelativeToTheSyncFolder)
{
    Blacklist blacklist;
    blacklist.addRule("/\\.");  // anything hidden
    blacklist.addRule("");
    EXPECT_EQ(1u, blacklist.ruleCount());
    // Without a sync folder the whole path counts.
    EXPECT_TRUE(blacklist.isBlacklisted(Path("/home/me/.hidden/Lumora/a.txt")));

    // Applies to the rule added earlier too. Inside, /a.txt is what gets matched, so the dot in
    // .hidden no longer counts, while /.git/config still matches.
    blacklist.setRootPath(Path("/home/me/.hidden/Lumora/"));
    EXPECT_FALSE(blacklist.isBlacklisted(Path("/home/me/.hidden/Lumora/a.txt")));
    EXPECT_FALSE(blacklist.isBlacklisted(Path("/home/me/.hidden/Lumora")));
    EXPECT_TRUE(blacklist.isBlacklisted(Path("/home/me/.hidden/Lumora/.git/config")));
    // A sibling that only starts with the same letters is not inside.
    EXPECT_TRUE(blacklist.isBlacklisted(Path("/home/me/.hidden/LumoraX/a.txt")));
}

TEST(Blacklist, FolderWithOnlyBlacklistedItems)
{
    TempFolder dir;
    Blacklist blacklist;
    blacklist.addRule("\\.DS_Store$");
    blacklist.setRootPath(Path(dir.path()));

    Sync::fs::Folder root(Path(dir.path()));
    EXPECT_TRUE(Sync::fs::Folder(Path(dir / "missing")).hasOnlyBlacklistedItems(blacklist));
    EXPECT_TRUE(root.hasOnlyBlacklistedItems(blacklist));
    writeFile(dir / ".DS_Store", "");
    ::mkdir((dir / "sub").c_str(), 0755);
    writeFile(dir / "sub/.DS_Store", "");
    EXPECT_FALSE(root.hasOnlyBlacklistedItems(blacklist));  // "sub" itself is ordinary
    // Anchored at both ends, this can only match the entry directly below the root.
    blacklist.addRule("^/sub$");
    writeFile(dir / "sub/ordinary", "");  // below a sub-folder: not looked at
    EXPECT_TRUE(root.hasOnlyBlacklistedItems(blacklist));
    writeFile(dir / "ordinary", "");
    EXPECT_FALSE(root.hasOnlyBlacklistedItems(blacklist));
    // Something that is there but cannot be listed never counts as empty.
    EXPECT_FALSE(Sync::fs::Folder(Path(dir / "ordinary")).hasOnlyBlacklistedItems(blacklist));
}

} // namespace
