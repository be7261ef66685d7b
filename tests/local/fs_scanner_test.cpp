#include "daemon/local/fs_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/local/local_test_util.h"

namespace bfs = boost::filesystem;
using LocalTest::briefs;
using Sync::LocalEvent;
using Strings = std::vector<std::string>;

namespace {

const long long T = 1500000000;


class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override { makeScanner(); }

    void makeScanner()
    {
        scanner = boost::make_shared<Sync::FsScanner>(Sync::fs::Path(dir.path()), snapshot);
        scanner->setSink(sink);
    }
    void rescan(const std::string& path)
    {
        scanner->handleEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, path, "", true));
    }
    /// Every entry below the folder, and the folder, gets the time T.
    void pinTimes()
    {
        for (bfs::recursive_directory_iterator it(dir.path()), end; it != end; ++it)
            bfs::last_write_time(it->path(), T);
        bfs::last_write_time(dir.path(), T);
    }
    /// The recorded events as text, with the folder's own path shown as "~".
    Strings take() { return LocalTest::briefsUnder(sink->takeAll(), dir.path()); }

    LocalTest::TempFolder dir;
    LocalTest::TempFolder outside;
    boost::shared_ptr<LocalTest::FakeSnapshot> snapshot = boost::make_shared<LocalTest::FakeSnapshot>();
    boost::shared_ptr<LocalTest::RecordingSink> sink = boost::make_shared<LocalTest::RecordingSink>();
    Sync::FsScanner::ptr scanner;
};

TEST_F(ScannerTest, FirstRescanReportsEverythingParentsFirstThenNothing)
{
    dir.write("b.txt");
    dir.mkdir("A/sub");
    dir.write("A/z.txt");
    dir.write("A/sub/c.txt");
    pinTimes();

    rescan(dir.path());
    EXPECT_EQ((Strings{"C D ~", "C D ~/A", "C D ~/A/sub", "C F ~/A/sub/c.txt", "C F ~/A/z.txt",
                       "C F ~/b.txt"}),
              take());

    rescan(dir.path());
    EXPECT_EQ(Strings{}, take());
}

TEST_F(ScannerTest, FirstRescanComparesWithTheSnapshot)
{
    dir.write("same.txt");
    dir.write("edited.txt");
    dir.write("new.txt");
    dir.mkdir("folder");
    dir.write("same-size.txt", "four");
    dir.write("resized.txt", "");
    pinTimes();
    snapshot->add(dir.path(), true, 0);
    snapshot->add(dir / "same.txt", false, T);
    snapshot->add(dir / "edited.txt", false, T - 60);
    snapshot->add(dir / "gone.txt", false, T);
    snapshot->add(dir / "folder", true, 0);
    // Stored in the second of the disk's time: only a size that differs
    // tells the file was written again before the engine stopped.
    snapshot->add(dir / "same-size.txt", false, T, "", 4);
    snapshot->add(dir / "resized.txt", false, T, "", 3145739);
    makeScanner();

    rescan(dir.path());
    // Folders from the snapshot carry no time, so they are always reported.
    // Removals go out before the changes.
    EXPECT_EQ((Strings{"R F ~/gone.txt", "C D ~", "C F ~/edited.txt", "C D ~/folder",
                       "C F ~/new.txt", "C F ~/resized.txt"}),
              take());
}

TEST_F(ScannerTest, RowsTheMirrorNeverHadAreComparedWithTheDisk)
{
    dir.write("kept");
    pinTimes();
    rescan(dir.path());
    take();

    // The engine placed items and wrote their rows without the watcher
    // reporting them; some were removed again before the next rescan.
    dir.mkdir("d");
    dir.write("d/inner");
    dir.write("placed");
    dir.write("d/RESPELT");
    for (const char* file : {"placed", "gone", "d/inner", "d/gone", "d/respelt", "gone-dir/f", "late"})
        snapshot->add(dir / file, false, T);
    snapshot->add(dir / "d", true, 0);
    snapshot->add(dir / "gone-dir", true, 0);
    pinTimes();
    // One more it places while the rescan reads the disk: there by the time
    // the snapshot's lock is held.
    snapshot->beforeLock = [this] { dir.write("late"); };
    rescan(dir.path());
    snapshot->beforeLock = nullptr;
    // One was renamed in letter case only: a move.
    EXPECT_EQ((Strings{"M F ~/d/respelt -> ~/d/RESPELT", "R F ~/d/gone", "R F ~/gone", "R D ~/gone-dir",
                       "R F ~/gone-dir/f", "C D ~/d", "C F ~/d/inner", "C F ~/placed"}),
              take());

    // Reported once while the rows stay; the late one is new to the mirror
    // (and changed the folder's time).
    rescan(dir.path());
    EXPECT_EQ((Strings{"C D ~", "C F ~/late"}), take());
    rescan(dir.path());
    EXPECT_EQ(Strings{}, take());
}

TEST_F(ScannerTest, FileTimesCompareToTheNanosecond)
{
    dir.write("f");
    dir.write("stored");
    dir.mkdir("d");
    pinTimes();
    const struct timespec later[2] = {{T, 400000000}, {T, 400000000}};
    // A time from the snapshot has whole seconds only: compared in seconds.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / "stored").c_str(), later, 0));
    snapshot->add(dir / "stored", false, T);
    makeScanner();
    rescan(dir.path());
    EXPECT_EQ((Strings{"C D ~", "C D ~/d", "C F ~/f"}), take());

    // Rewritten within the same second: the file is reported, the folder
    // (whose entries are compared on their own) is not.
    for (const char* name : {"f", "d"})
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / name).c_str(), later, 0));
    rescan(dir.path());
    EXPECT_EQ((Strings{"C F ~/f"}), take());
}

struct ChangeCase {
    const char* name;
    boost::function<void(const LocalTest::TempFolder&)> setup;
    boost::function<void(const LocalTest::TempFolder&)> change;
    Strings expected;
};

class ScannerChanges : public ScannerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ScannerChanges, ReportsTheDifference)
{
    GetParam().setup(dir);
    pinTimes();
    rescan(dir.path());
    take();
    GetParam().change(dir);
    pinTimes();
    rescan(dir.path());
    EXPECT_EQ(GetParam().expected, take());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannerChanges,
    ::testing::Values(
        ChangeCase{"file_replaced_by_folder",
                   [](const LocalTest::TempFolder& d) { d.write("x"); },
                   [](const LocalTest::TempFolder& d) {
                       bfs::remove(d / "x");
                       d.mkdir("x");
                       d.write("x/inner");
                   },
                   {"R F ~/x", "C D ~/x", "C F ~/x/inner"}},
        ChangeCase{"folder_deleted_with_contents",
                   [](const LocalTest::TempFolder& d) {
                       d.mkdir("d/sub");
                       d.write("d/f1");
                       d.write("d/sub/f2");
                   },
                   [](const LocalTest::TempFolder& d) { bfs::remove_all(d / "d"); },
                   {"R D ~/d", "R F ~/d/f1", "R D ~/d/sub", "R F ~/d/sub/f2"}},
        ChangeCase{"case_only_rename_is_a_move",
                   [](const LocalTest::TempFolder& d) { d.write("Report.txt"); },
                   [](const LocalTest::TempFolder& d) { bfs::rename(d / "Report.txt", d / "report.TXT"); },
                   {"M F ~/Report.txt -> ~/report.TXT"}},
        // "e" + U+0301 (NFD) and U+00E9 (NFC): one name to the server, two here.
        ChangeCase{"unicode_form_only_rename_is_a_move",
                   [](const LocalTest::TempFolder& d) { d.write("Caf\xc3\xa9.txt"); },
                   [](const LocalTest::TempFolder& d) {
                       bfs::rename(d / "Caf\xc3\xa9.txt", d / "Cafe\xcc\x81.txt");
                   },
                   {"M F ~/Caf\xc3\xa9.txt -> ~/Cafe\xcc\x81.txt"}},
        // The folder's rename comes first; what lies below it is then
        // reported under its new spelling, respelt children as moves too.
        ChangeCase{"case_only_folder_rename_reports_contents_under_the_new_name",
                   [](const LocalTest::TempFolder& d) {
                       d.mkdir("work/sub");
                       d.write("work/a.txt");
                       d.write("work/gone.txt");
                       d.write("work/sub/b.txt");
                   },
                   [](const LocalTest::TempFolder& d) {
                       bfs::rename(d / "work", d / "Work");
                       bfs::rename(d / "Work/a.txt", d / "Work/A.txt");
                       bfs::remove(d / "Work/gone.txt");
                       d.write("Work/new.txt");
                   },
                   {"M D ~/work -> ~/Work", "M F ~/Work/a.txt -> ~/Work/A.txt", "R F ~/Work/gone.txt",
                    "C F ~/Work/new.txt"}},
        // A folder renamed just after a file was added to it: the removal
        // (which the move filter joins into the folder's move) comes before
        // the new file, whatever the names' order.
        ChangeCase{"renamed_folder_goes_before_what_is_new_in_it",
                   [](const LocalTest::TempFolder& d) {
                       d.mkdir("work");
                       d.write("work/a.txt");
                   },
                   [](const LocalTest::TempFolder& d) {
                       d.write("work/new.txt");
                       bfs::rename(d / "work", d / "archive");
                   },
                   {"R D ~/work", "R F ~/work/a.txt", "C D ~/archive", "C F ~/archive/a.txt",
                    "C F ~/archive/new.txt"}},
        // A file turned into a folder of another spelling: the old one goes
        // under its old name, the new one comes under its own.
        ChangeCase{"file_replaced_by_folder_of_another_case",
                   [](const LocalTest::TempFolder& d) { d.write("x"); },
                   [](const LocalTest::TempFolder& d) {
                       bfs::remove(d / "x");
                       d.mkdir("X");
                   },
                   {"R F ~/x", "C D ~/X"}},
        // A second spelling of a name made beside the first (the server
        // takes both as one name): the first stays as it is, the second is
        // reported as new, whichever the directory lists first.
        ChangeCase{"second_case_spelling_made_beside_the_first",
                   [](const LocalTest::TempFolder& d) { d.write("Note.txt"); },
                   [](const LocalTest::TempFolder& d) { d.write("note.txt"); },
                   {"C F ~/note.txt"}},
        ChangeCase{"second_case_spelling_sorting_first",
                   [](const LocalTest::TempFolder& d) { d.write("note.txt"); },
                   [](const LocalTest::TempFolder& d) { d.write("Note.txt"); },
                   {"C F ~/Note.txt"}},
        ChangeCase{"second_unicode_spelling_made_beside_the_first",
                   [](const LocalTest::TempFolder& d) { d.write("Caf\xc3\xa9.txt"); },
                   [](const LocalTest::TempFolder& d) { d.write("Cafe\xcc\x81.txt"); },
                   {"C F ~/Cafe\xcc\x81.txt"}},
        // The first spelling removed: the second takes the name, as a rename.
        ChangeCase{"first_spelling_removed_leaves_the_second",
                   [](const LocalTest::TempFolder& d) {
                       d.write("Note.txt");
                       d.write("note.txt");
                   },
                   [](const LocalTest::TempFolder& d) { bfs::remove(d / "Note.txt"); },
                   {"M F ~/Note.txt -> ~/note.txt", "R F ~/note.txt"}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(ScannerTest, RenamedCaseAndEditedIsAMoveThenAChange)
{
    dir.write("Report.txt");
    dir.write("other");
    pinTimes();
    rescan(dir.path());
    take();

    bfs::rename(dir / "Report.txt", dir / "report.TXT");
    pinTimes();
    bfs::last_write_time(dir / "report.TXT", T + 5);
    bfs::last_write_time(dir / "other", T + 5);
    rescan(dir.path());
    EXPECT_EQ((Strings{"M F ~/Report.txt -> ~/report.TXT", "C F ~/other", "C F ~/report.TXT"}), take());
    // The mirror now holds the name on disk, and the next rescan finds nothing.
    EXPECT_EQ("report.TXT", scanner->tree().find(Sync::fs::Path(dir / "REPORT.txt"))->name());
    rescan(dir.path());
    EXPECT_EQ(Strings{}, take());
}

TEST_F(ScannerTest, MovesAcrossTheBorder)
{
    dir.mkdir("inside");
    pinTimes();
    rescan(dir.path());
    take();

    // A folder moved in is reported with everything in it; no move is passed on.
    outside.mkdir("tree/deep");
    outside.write("tree/deep/f");
    outside.write("tree/g");
    bfs::rename(outside / "tree", dir / "tree");
    scanner->handleEvent(
        LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, outside / "tree", dir / "tree"));
    EXPECT_EQ((Strings{"C D ~/tree", "C D ~/tree/deep", "C F ~/tree/deep/f", "C F ~/tree/g"}), take());

    // A move inside is passed on and followed in the mirror.
    bfs::rename(dir / "tree", dir / "inside/tree");
    LocalEvent inner = LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, dir / "tree", dir / "inside/tree");
    scanner->handleEvent(inner);
    EXPECT_EQ((Strings{"M D ~/tree -> ~/inside/tree"}), take());
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "tree")));
    EXPECT_TRUE(scanner->tree().find(Sync::fs::Path(dir / "inside/tree/deep/f")));

    // Moved out: one removal of kind File whatever it was.
    bfs::rename(dir / "inside/tree", outside / "back");
    scanner->handleEvent(
        LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, dir / "inside/tree", outside / "back"));
    EXPECT_EQ((Strings{"R F ~/inside/tree"}), take());
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "inside/tree")));

    // The sync folder's border is byte-exact: a folder whose name differs
    // only in case is outside, so a move there is a removal.
    dir.write("a");
    std::string upper = dir.path();
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    scanner->handleEvent(LocalEvent(LocalEvent::ItemMoved, LocalEvent::File, dir / "a", upper + "/a"));
    EXPECT_EQ((Strings{"R F ~/a"}), take());

    // The mirror dropped "a" while the disk still has it.
    pinTimes();
    rescan(dir.path());
    EXPECT_EQ((Strings{"C F ~/a"}), take());
}

TEST_F(ScannerTest, ItemEventsPassOnAndKeepTheMirror)
{
    dir.mkdir("d");
    dir.write("d/f");
    pinTimes();
    rescan(dir.path());
    take();

    // A change of a folder keeps what the mirror knows of its contents.
    scanner->handleEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, dir / "d"));
    EXPECT_TRUE(scanner->tree().find(Sync::fs::Path(dir / "d/f")));
    // A change for a path that has gone is passed on unchanged.
    scanner->handleEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, dir / "ghost"));
    scanner->handleEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, dir / "d/f"));
    EXPECT_EQ((Strings{"C D ~/d", "C F ~/ghost", "R F ~/d/f"}), take());
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "d/f")));

    // The removal is already in the mirror: the disk still has the file, so
    // the next rescan reports it again.
    rescan(dir.path());
    EXPECT_EQ((Strings{"C F ~/d/f"}), take());
}

// A rescan's fresh tree takes the mirror's unchanged files as they are; the
// mirror must still find, remove and move them afterwards, whether the
// rescan ended or was given up half-way.
TEST_F(ScannerTest, FilesARescanFoundUnchangedStayInPlaceInTheMirror)
{
    dir.mkdir("d");
    for (const char* file : {"d/f", "d/g", "d/h", "top"})
        dir.write(file);
    pinTimes();
    rescan(dir.path());
    take();
    rescan(dir.path());
    EXPECT_EQ(Strings{}, take());

    scanner->handleEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, dir / "d/f"));
    bfs::rename(dir / "top", dir / "d/top");
    scanner->handleEvent(LocalEvent(LocalEvent::ItemMoved, LocalEvent::File, dir / "top", dir / "d/top"));
    EXPECT_EQ((Strings{"R F ~/d/f", "M F ~/top -> ~/d/top"}), take());
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "d/f")));
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "top")));
    EXPECT_TRUE(scanner->tree().find(Sync::fs::Path(dir / "d/top")));

    // Stopped once the disk has been read: the scan is given up, and the
    // mirror goes on from what it held.
    snapshot->beforeWalk = [this] { scanner->stop(); };
    rescan(dir.path());
    snapshot->beforeWalk = nullptr;
    EXPECT_EQ(Strings{}, take());
    scanner->handleEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, dir / "d/g"));
    bfs::rename(dir / "d/h", dir / "h");
    scanner->handleEvent(LocalEvent(LocalEvent::ItemMoved, LocalEvent::File, dir / "d/h", dir / "h"));
    EXPECT_EQ((Strings{"R F ~/d/g", "M F ~/d/h -> ~/h"}), take());
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "d/g")));
    EXPECT_FALSE(scanner->tree().find(Sync::fs::Path(dir / "d/h")));
    EXPECT_TRUE(scanner->tree().find(Sync::fs::Path(dir / "h")));
}

TEST_F(ScannerTest, StartReloadsTheMirrorAndStopEndsScans)
{
    dir.write("f");
    pinTimes();
    rescan(dir.path());
    take();

    scanner->stop();
    dir.write("g");
    rescan(dir.path());
    EXPECT_EQ(Strings{}, take());

    // A start reloads the (empty) snapshot: the next rescan reports it all.
    scanner->handleEvent(LocalEvent(LocalEvent::StartEvent, LocalEvent::None, ""));
    pinTimes();
    rescan(dir.path());
    EXPECT_EQ((Strings{"start", "C D ~", "C F ~/f", "C F ~/g"}), take());

    // A root that is gone and not in the mirror gives nothing.
    rescan(dir / "missing");
    scanner->handleEvent(LocalEvent(LocalEvent::StopEvent, LocalEvent::None, ""));
    EXPECT_EQ((Strings{"stop"}), take());
}

}  // namespace
