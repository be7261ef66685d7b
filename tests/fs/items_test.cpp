/*
 * Exercises the file and folder items of Sync::fs against real files, links, FIFOs and folders.
 * The tests share a fixture that supplies a fresh scratch folder, build a small tree in it, call
 * one operation and then inspect the disk with the helpers below. Moves, copies and deletions are
 * judged by what remains as well as by what they return, because a failed operation has to leave
 * both sides as they were. The Trash state outlives a single test: its location is set before main
 * runs, and a replaced trash function has to be reset by the test that set it.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/fs/blacklist.h"
#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs.h"
#include "tests/fs/fs_test_util.h"

using namespace Sync::fs;
using fstest::present;
using fstest::readFile;
using fstest::TempFolder;
using fstest::writeFile;

namespace {

// The desktop Trash lives under the data folder; point it at a scratch folder
// before anything asks GLib where that is.
struct TrashHome {
    // The initialiser list creates the folder before the body runs, so its path exists when setenv
    // reads it. The last argument makes the new value override one inherited from the environment.
    TrashHome() : folder("/tmp") { setenv("XDG_DATA_HOME", folder.path().c_str(), 1); }
    TempFolder folder;
};
// Being at namespace scope, this is constructed before main and so before GLib is first used by a
// test. It lives until the process ends, which lets the Trash test look inside the folder later.
TrashHome g_trashHome;

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// setuid, setgid and sticky bits along with the permissions. A failed lstat gives 0, which looks
// the same as a file with no permissions.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Follows links, and gives 0 on failure. Two paths that both fail therefore compare as being on
// the same device, which makes the cross-device test skip rather than run.
dev_t deviceOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Lists direct entries only, sorted because directory order is unspecified. Comparing the whole
// list, and not single names, also exposes temporary files that an operation left behind.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

class ItemTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on to work
    // with an unusable folder.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    TempFolder dir;
};

TEST_F(ItemTest, MoveOntoEquivalentPathReturnsTheItemItself)
{
    writeFile(dir / "a.txt", "A");
    Item::ptr item = getItem(dir / "a.txt");
    ASSERT_TRUE(item);
    // The extra "/./" makes the text differ while the file stays the same. A move that cleared the
    // destination first would destroy the sole copy here, so the equivalence has to be noticed
    // before anything is touched.
    Item::ptr moved = item->move(Path(dir.path() + "/./a.txt"));
    EXPECT_EQ(item.get(), moved.get());
    EXPECT_EQ("A", readFile(dir / "a.txt"));
}

TEST_F(ItemTest, MoveReplacesWhatIsAtTheDestinationOnlyOnSuccess)
{
    struct Case {
        const char* name;
        bool sourceIsFolder;
        bool destinationIsFolder;
    };
    // A plain rename can do only the first of these: the system refuses a file onto a folder, a
    // folder onto a folder with entries, and a folder onto a file. The other cases need the old
    // destination put out of the way first.
    const Case cases[] = {
        {"file onto file", false, false},
        {"file onto full folder", false, true},
        {"folder onto full folder", true, true},
        {"folder onto file", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the listing at the end free of entries from earlier
        // cases.
        TempFolder t;
        std::string src = t / "src", dst = t / "dst";
        if (c.sourceIsFolder) {
            ::mkdir(src.c_str(), 0755);
            writeFile(src + "/inner", "new");
        } else {
            writeFile(src, "new");
        }
        if (c.destinationIsFolder) {
            ::mkdir(dst.c_str(), 0755);
            writeFile(dst + "/old", "old");
        } else {
            writeFile(dst, "old");
        }
        Item::ptr moved = getItem(src)->move(Path(dst));
        ASSERT_TRUE(moved);
        EXPECT_EQ(c.sourceIsFolder, moved->isFolder());
        EXPECT_EQ("new", readFile(c.sourceIsFolder ? dst + "/inner" : dst));
        EXPECT_FALSE(present(src));
        // Nothing of the old destination or of the move is left beside it.
        EXPECT_EQ(std::vector<std::string>{"dst"}, entries(t.path()));
    }
}

TEST_F(ItemTest, FailedMoveKeepsSourceAndDestination)
{
    ::mkdir((dir / "folder").c_str(), 0755);
    writeFile(dir / "folder/x", "x");
    // A folder cannot go inside itself.
    EXPECT_FALSE(getItem(dir / "folder")->move(Path(dir / "folder/sub")));
    EXPECT_EQ("x", readFile(dir / "folder/x"));

    writeFile(dir / "keep", "keep");
    // Built directly from the path, because getItem gives null for something that does not exist.
    // The move must find the source missing before it harms "keep".
    File gone(Path(dir / "missing"));
    EXPECT_FALSE(gone.move(Path(dir / "keep")));
    EXPECT_EQ("keep", readFile(dir / "keep"));
    // The full listing also proves that no "sub" and no half-finished replacement was left by
    // either failure.
    EXPECT_EQ((std::vector<std::string>{"folder", "keep"}), entries(dir.path()));
}

// Rename cannot cross devices, so this drives the slower route: copy everything, put it in place,
// then delete the source. The later steps reuse the "tree" that the earlier ones moved, so their
// order matters.
TEST_F(ItemTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource)
{
    TempFolder other("/dev/shm");
    if (!other.ok() || deviceOf(other.path()) == deviceOf(dir.path()))
        GTEST_SKIP() << "no second file system to move across (/dev/shm is missing or on the same device)";

    writeFile(other / "f.txt", "content");
    ::mkdir((other / "tree").c_str(), 0755);
    ::mkdir((other / "tree/sub").c_str(), 0755);
    writeFile(other / "tree/sub/g", "g");
    // Both destinations exist beforehand, so the copying route has to replace them just as a
    // rename would.
    writeFile(dir / "f.txt", "older destination");
    ::mkdir((dir / "tree").c_str(), 0755);
    writeFile(dir / "tree/stale", "stale");

    Item::ptr file = getItem(other / "f.txt");
    // A time far in the past, in whole seconds. A copy that did not carry the time over would show
    // the current time instead.
    time_t mtime = 1000000000;
    ASSERT_TRUE(file->setLastWriteTime(mtime));
    Item::ptr movedFile = file->move(Path(dir / "f.txt"));
    ASSERT_TRUE(movedFile);
    EXPECT_EQ("content", readFile(dir / "f.txt"));
    EXPECT_FALSE(present(other / "f.txt"));
    time_t copiedTime = 0;
    EXPECT_TRUE(movedFile->getLastWriteTime(copiedTime));
    EXPECT_EQ(mtime, copiedTime);

    Item::ptr movedTree = getItem(other / "tree")->move(Path(dir / "tree"));
    ASSERT_TRUE(movedTree);
    EXPECT_TRUE(movedTree->isFolder());
    EXPECT_EQ("g", readFile(dir / "tree/sub/g"));
    // The moved folder replaces the old one outright. A folder copy behaves differently and
    // merges, as FolderCopyMergesIntoAnExistingFolder shows.
    EXPECT_FALSE(present(dir / "tree/stale"));
    EXPECT_FALSE(present(other / "tree"));
    EXPECT_EQ((std::vector<std::string>{"f.txt", "tree"}), entries(dir.path()));

    // A copy that cannot complete (a FIFO is never copied) leaves both sides alone.
    ::mkdir((other / "bad").c_str(), 0755);
    ASSERT_EQ(0, ::mkfifo((other / "bad/pipe").c_str(), 0644));
    Item::ptr bad = getItem(other / "bad");
    EXPECT_FALSE(bad->move(Path(dir / "tree")));
    EXPECT_TRUE(present(other / "bad/pipe"));
    // "g" came from the earlier successful move. Finding it intact shows that the old destination
    // is not given up until the copy is complete.
    EXPECT_EQ("g", readFile(dir / "tree/sub/g"));
    EXPECT_EQ((std::vector<std::string>{"f.txt", "tree"}), entries(dir.path()));
}

TEST_F(ItemTest, ConflictingCopyNames)
{
    // The suffix goes before the last dot of the final name, so "a.tar.gz" splits into "a.tar" and
    // ".gz", and the dot in "My.Folder" is ignored. A leading dot counts as the extension, which
    // leaves ".profile" with an empty stem. Number 0 returns the path unchanged. Slashes in the
    // owner become underscores, since otherwise "ann/../../x" would lead into other folders.
    const struct {
        const char *path, *owner;
        unsigned n;
        const char* expected;
    } cases[] = {
        {"/S/report.txt", "Ann", 0, "/S/report.txt"},
        {"/S/report.txt", "Ann", 1, "/S/report Ann's conflicting copy 1.txt"},
        {"/S/README", "Ann", 1, "/S/README Ann's conflicting copy 1"},
        {"/S/.profile", "Ann", 2, "/S/ Ann's conflicting copy 2.profile"},
        {"/S/My.Folder/README", "Ann", 1, "/S/My.Folder/README Ann's conflicting copy 1"},
        {"/S/a.tar.gz", "Ann", 3, "/S/a.tar Ann's conflicting copy 3.gz"},
        {"/S/report.txt", "ann/../../x", 1, "/S/report ann_.._.._x's conflicting copy 1.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, conflictingCopyName(c.path, c.owner, c.n)) << c.path << " " << c.n;

    writeFile(dir / "report.txt", "mine");
    writeFile(dir / "report Ann's conflicting copy 1.txt", "1");
    // A dangling link still occupies its name. A check that follows links would see nothing at
    // number 2 and choose it, so 3 is the first number that is really free.
    ASSERT_EQ(0, ::symlink("nowhere", (dir / "report Ann's conflicting copy 2.txt").c_str()));
    Item::ptr copy = getItem(dir / "report.txt")->createConflictingCopy(Path(dir / "report.txt"), "Ann");
    ASSERT_TRUE(copy);
    EXPECT_EQ(dir / "report Ann's conflicting copy 3.txt", copy->getPath().toString());
    EXPECT_EQ("mine", readFile(dir / "report Ann's conflicting copy 3.txt"));
    EXPECT_EQ("1", readFile(dir / "report Ann's conflicting copy 1.txt"));
}

TEST_F(ItemTest, ReadOnlyChangesOnlyTheOwnerWriteBit)
{
    writeFile(dir / "f", "x");
    ::chmod((dir / "f").c_str(), 0666);
    // The mode was set by chmod because the mode given at creation depends on the umask.
    File f(Path(dir / "f"));
    // Starts as the opposite of the expected answer, so the check below passes only if the call
    // writes the previous state.
    bool was = true;
    EXPECT_TRUE(f.setReadOnly(true, was));
    EXPECT_FALSE(was);
    // 0666 without the owner write bit 0200 is 0466; group and others keep their write bits.
    EXPECT_EQ(0466u, modeOf(dir / "f"));
    EXPECT_TRUE(f.isReadOnly());
    // Setting a state that already holds succeeds, reports it through "was" and leaves the mode
    // alone.
    EXPECT_TRUE(f.setReadOnly(true, was));
    EXPECT_TRUE(was);
    EXPECT_EQ(0466u, modeOf(dir / "f"));
    EXPECT_TRUE(f.setReadOnly(false));
    EXPECT_EQ(0666u, modeOf(dir / "f"));
    EXPECT_FALSE(File(Path(dir / "missing")).setReadOnly(true));

    // The recursive form changes everything below, then the folder, and ends
    // even when symbolic links form a cycle.
    ::mkdir((dir / "t").c_str(), 0755);
    ::mkdir((dir / "t/sub").c_str(), 0755);
    writeFile(dir / "t/sub/g", "g");
    // "loop" points from t/sub back to t. A walk that followed links would go through
    // t/sub/loop/sub/loop without end.
    ASSERT_EQ(0, ::symlink("..", (dir / "t/sub/loop").c_str()));
    Folder t(Path(dir / "t"));
    EXPECT_TRUE(t.setReadOnlyRecursive(true));
    EXPECT_EQ(0555u, modeOf(dir / "t"));
    EXPECT_EQ(0555u, modeOf(dir / "t/sub"));
    // Relies on the new file having mode 0644, the usual result of a 022 umask: 0644 without 0200
    // is 0444.
    EXPECT_EQ(0444u, modeOf(dir / "t/sub/g") & 0777);
    // Giving the write bits back also matters after the test, because an ordinary user cannot
    // delete entries from a folder that lacks them.
    EXPECT_TRUE(t.setReadOnlyRecursive(false));
    EXPECT_EQ(0755u, modeOf(dir / "t/sub"));
    EXPECT_FALSE(Folder(Path(dir / "missing")).setReadOnlyRecursive(true));
}

TEST_F(ItemTest, TrashAndItsFallBack)
{
    writeFile(dir / "trash-me.txt", "bye");
    File f(Path(dir / "trash-me.txt"));
    EXPECT_TRUE(f.moveToTrash());
    EXPECT_FALSE(present(dir / "trash-me.txt"));
    // The freedesktop layout keeps trashed content in Trash/files under the data folder, which
    // TrashHome redirected.
    EXPECT_TRUE(present(g_trashHome.folder / "Trash/files/trash-me.txt"))
        << "the freedesktop Trash should hold the file";

    fstest::ScopedCapture log;
    // The replacement stays in force for the process until another call changes it. Refusing with
    // a message lets the test follow the route that deletes instead and logs a warning.
    setTrashFunction([](const Path&, std::string& error) {
        error = "no Trash here";
        return false;
    });
    writeFile(dir / "delete-me.txt", "bye");
    // Still returns true, because the file is gone from its place even though the Trash did not
    // take it.
    EXPECT_TRUE(File(Path(dir / "delete-me.txt")).moveToTrash());
    EXPECT_FALSE(present(dir / "delete-me.txt"));
    EXPECT_TRUE(log->contains("WARN tarvik:fs:file Could not move " + dir.path() + "/delete-me.txt to the Trash"));
    EXPECT_TRUE(log->contains("the file was deleted instead"));

    // moveReplacing sends the old file away first.
    writeFile(dir / "new", "new");
    writeFile(dir / "old", "old");
    File::ptr newer = getFile(dir / "new");
    // The refusing function from above is still installed, so the old file is deleted here and not
    // trashed.
    Item::ptr placed = newer->moveReplacing(Path(dir / "old"));
    ASSERT_TRUE(placed);
    EXPECT_EQ("new", readFile(dir / "old"));

    // With the Trash refusing, the old file is deleted and the move goes on.
    setTrashFunction([](const Path&, std::string&) { return false; });
    // This function leaves the error text empty, so the route that deletes must depend on the
    // returned false and not on a message.
    writeFile(dir / "newer", "newer");
    ASSERT_TRUE(File(Path(dir / "newer")).moveReplacing(Path(dir / "old")));
    EXPECT_EQ("newer", readFile(dir / "old"));
    // An empty function removes the refusing one, which would otherwise affect later tests in the
    // same process.
    setTrashFunction(TrashFunction());
}

TEST_F(ItemTest, FolderCopyMergesIntoAnExistingFolder)
{
    ::mkdir((dir / "src").c_str(), 0755);
    ::mkdir((dir / "src/sub").c_str(), 0755);
    writeFile(dir / "src/a", "new a");
    writeFile(dir / "src/sub/b", "b");
    ::mkdir((dir / "dst").c_str(), 0755);
    writeFile(dir / "dst/a", "old a");
    writeFile(dir / "dst/keep", "keep");
    // The copy merges: "a" is overwritten, "sub/b" is added and "keep" survives because the source
    // has nothing of that name.
    Item::ptr copy = getItem(dir / "src")->copy(Path(dir / "dst"));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isFolder());
    EXPECT_EQ("new a", readFile(dir / "dst/a"));
    EXPECT_EQ("b", readFile(dir / "dst/sub/b"));
    EXPECT_EQ("keep", readFile(dir / "dst/keep"));
    EXPECT_EQ("new a", readFile(dir / "src/a"));
    // A folder copied into its own subtree would keep meeting its own output, so the call has to
    // refuse.
    EXPECT_FALSE(getItem(dir / "src")->copy(Path(dir / "src/sub/inside")));
}

TEST_F(ItemTest, LookupsAndInfo)
{
    ::mkdir((dir / "folder").c_str(), 0755);
    writeFile(dir / "file", "12345");
    ::mkfifo((dir / "fifo").c_str(), 0644);
    ::symlink("folder", (dir / "link-to-folder").c_str());
    ::symlink("nowhere", (dir / "dangling").c_str());

    // The kind is taken after following links: a link to a folder is a folder, and a dangling link
    // is treated like a missing item. Anything that exists and is not a folder counts as a file,
    // even a FIFO. getFile and getFolder give null for the wrong kind.
    const struct {
        const char* name;
        int kind;  // 0 none, 1 file, 2 folder
    } lookups[] = {{"folder", 2}, {"file", 1}, {"fifo", 1}, {"link-to-folder", 2}, {"dangling", 0}, {"missing", 0}};
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.name);
        Item::ptr item = getItem(dir / l.name);
        EXPECT_EQ(l.kind != 0, bool(item));
        if (item) {
            EXPECT_EQ(l.kind == 2, item->isFolder());
        }
        EXPECT_EQ(l.kind == 1, bool(getFile(dir / l.name)));
        EXPECT_EQ(l.kind == 2, bool(getFolder(dir / l.name)));
    }
    EXPECT_TRUE(getFile(dir / "fifo")->isFifo());
    // Following the link for its kind does not hide the link itself: this same item also answers
    // true to isFolder.
    EXPECT_TRUE(getItem(dir / "link-to-folder")->isSymlink());

    ItemInfo info;
    ASSERT_TRUE(getItem(dir / "file")->getInfo(info));
    EXPECT_EQ(5u, info.size);
    EXPECT_FALSE(info.isFolder);
    // The same info object is reused, so getInfo must overwrite both fields and not just those
    // that suit a folder.
    ASSERT_TRUE(getItem(dir / "folder")->getInfo(info));
    EXPECT_TRUE(info.isFolder);
    // A folder has no byte size, which getInfo marks with all bits set. getSize uses -1 for the
    // same purpose.
    EXPECT_EQ(~uint64_t(0), info.size);
    EXPECT_EQ(5, getFile(dir / "file")->getSize());
    EXPECT_EQ(-1, File(Path(dir / "folder")).getSize());

    // An existing folder counts as success. The flag decides whether absent parents are made:
    // false fails for "no/parent", true builds the whole "deep/er/est" chain.
    EXPECT_TRUE(createFolder(Path(dir / "folder"), false));
    EXPECT_FALSE(createFolder(Path(dir / "no/parent"), false));
    EXPECT_TRUE(createFolder(Path(dir / "deep/er/est"), true));
    EXPECT_TRUE(present(dir / "deep/er/est"));
    // Removal is not recursive, so "deep" stays because it still holds "er". Removing something
    // absent succeeds, since the wanted state already holds.
    EXPECT_FALSE(Sync::fs::remove(Path(dir / "deep")));
    EXPECT_TRUE(Sync::fs::remove(Path(dir / "not-there")));
    EXPECT_FALSE(isRootVolumeMissing(Path(dir / "x")));
    EXPECT_FALSE(isRootVolumeMissing(Path("relative")));

    // Opening an existing file this way empties it; the five bytes written earlier are gone.
    File::ptr created = createFile(Path(dir / "file"));
    ASSERT_TRUE(created);
    EXPECT_EQ("", readFile(dir / "file"));
    created->stream() << "line one\nline two";
    created->stream().flush();
    // The stream is shared by writing and reading, so the text is flushed and the read position
    // put back to the start before the first line is read.
    created->seekRead(0, std::ios_base::beg);
    std::string line;
    EXPECT_TRUE(created->readLine(line));
    EXPECT_EQ("line one", line);
    // The last line has no newline and still counts as a line. The call after it returns false.
    EXPECT_TRUE(created->readLine(line));
    EXPECT_EQ("line two", line);
    EXPECT_FALSE(created->readLine(line));
    EXPECT_FALSE(createFile(Path(dir / "no/parent/file")));
}

TEST_F(ItemTest, IteratorListsDirectEntries)
{
    FolderIteratorImpl empty(Path(dir.path()));
    EXPECT_TRUE(empty.open());
    // An empty folder opens successfully but is done at once, and getItem then gives null. A loop
    // must therefore test isDone first.
    EXPECT_TRUE(empty.isDone());
    EXPECT_FALSE(empty.getItem());

    FolderIteratorImpl missing(Path(dir / "missing"));
    EXPECT_FALSE(missing.open());
    // After a failed open the iterator also reports done, so a loop that ignored the result of
    // open would simply not run.
    EXPECT_TRUE(missing.isDone());

    ::mkdir((dir / "sub").c_str(), 0755);
    writeFile(dir / "sub/deep", "");
    writeFile(dir / ".hidden", "");
    writeFile(dir / "vanishing", "");
    std::vector<std::string> seen;
    FolderIterator::ptr it = Folder(Path(dir.path())).getIterator();
    ASSERT_TRUE(it->open());
    ::unlink((dir / "vanishing").c_str());
    // The file was deleted after the folder was opened, so its entry may still be listed. In that
    // case getItem gives null, while next must succeed so that the walk carries on.
    while (!it->isDone()) {
        Item::ptr item = it->getItem();
        EXPECT_TRUE(it->next());
        if (item)
            seen.push_back(item->getPath().getFilename().toString());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{".hidden", "sub"}), seen);
}

TEST_F(ItemTest, NamesThatFoldTogether)
{
    writeFile(dir / "Report.txt", "");
    writeFile(dir / "report.TXT", "");
    writeFile(dir / "caf\xC3\xA9", "");
    writeFile(dir / "cafe\xCC\x81", "");
    writeFile(dir / "other", "");
    Folder folder(Path(dir.path()));
    // Needs a file system that keeps these spellings apart. "Report.txt" and "report.TXT" form one
    // group, the composed and decomposed café the other; "other" has no partner and is left out.
    std::vector<std::vector<std::string> > groups = folder.listFoldingNames();
    ASSERT_EQ(2u, groups.size());
    for (std::vector<std::string>& g : groups) {
        EXPECT_EQ(2u, g.size());
        std::sort(g.begin(), g.end());
    }
    // Neither the order of groups nor that of names is promised, so both are sorted. In byte order
    // "R" comes before "c", which puts the report pair first.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ((std::vector<std::string>{"Report.txt", "report.TXT"}), groups[0]);

    std::string existing;
    // Looks for a differently spelled entry. "OTHER" finds "other", but "other" itself finds
    // nothing, because an exact match does not count.
    EXPECT_TRUE(folder.findFoldingName("OTHER", existing));
    EXPECT_EQ("other", existing);
    EXPECT_FALSE(folder.findFoldingName("other", existing));
    EXPECT_FALSE(folder.findFoldingName("new", existing));
}

TEST_F(ItemTest, EveryOtherSpellingOfAName)
{
    writeFile(dir / "Note.txt", "");
    writeFile(dir / "note.txt", "");
    writeFile(dir / "NOTE.TXT", "");
    writeFile(dir / "caf\xC3\xA9", "");
    writeFile(dir / "Cafe\xCC\x81", "");
    writeFile(dir / "other", "");
    // The name asked for is left out of its own answer, and it need not exist: "nOTE.txt" yields
    // all three spellings on disk. Expected lists are in byte order, capitals first, to match the
    // sorted result.
    struct Case {
        const char* name;
        std::vector<std::string> others;
    } cases[] = {
        {"Note.txt", {"NOTE.TXT", "note.txt"}},
        {"nOTE.txt", {"NOTE.TXT", "Note.txt", "note.txt"}},
        {"caf\xC3\xA9", {"Cafe\xCC\x81"}},
        {"other", {}},
        {"missing", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> others = findOtherSpellings(dir.path(), c.name);
        std::sort(others.begin(), others.end());
        EXPECT_EQ(c.others, others) << c.name;
    }
    // A folder that cannot be read gives an empty list rather than an exception.
    EXPECT_TRUE(findOtherSpellings(dir.path() + "/no such folder", "Note.txt").empty());
}

} // namespace
