// File operations: rotation, hierarchies, copies and moves (across file
// systems as root), trees with links, prompts, sizes and search paths; the
// temporary files and the safe temporary folder.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "file/file.h"
#include "file_test_util.h"
#include "util/utilMsg.h"
#include <pwd.h>

namespace {

using filetest::Exists;
using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

// A directory gives its names in no fixed order, so they are sorted to let tests compare against a
// written-out list.
std::vector<std::string> List(const std::string &dir) {
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   std::vector<std::string> out;
   for (int i = 0; i < n; i++) {
      out.push_back(names[i]);
   }
   File_FreeList(names, n);
   std::sort(out.begin(), out.end());
   return out;
}

TEST(FileOps, RotateByRenaming) {
   ScratchDir dir;
   // Each file holds its own first name, so after the rotation the content tells which file ended
   // up where.
   for (const char *n : {"app.log", "app-0.log", "app-1.log", "app-2.log"}) {
      WriteFile(dir / n, n);
   }
   char *newName = nullptr;
   // With three to keep, app-2.log is dropped, app-1 becomes app-2, app-0 becomes app-1 and
   // app.log becomes app-0. Going from the highest number down keeps a rename from landing on a
   // file that is still needed.
   File_Rotate((dir / "app.log").c_str(), 3, FALSE, &newName);
   EXPECT_EQ(std::string(newName), dir / "app-0.log");
   free(newName);
   EXPECT_EQ(List(dir.Path()), (std::vector<std::string>{"app-0.log", "app-1.log", "app-2.log"}));
   EXPECT_EQ(ReadFile(dir / "app-0.log"), "app.log");
   EXPECT_EQ(ReadFile(dir / "app-1.log"), "app-0.log");
   EXPECT_EQ(ReadFile(dir / "app-2.log"), "app-1.log");

   // A name without an extension gets the number at its end. The null last argument shows that the
   // new name is optional.
   WriteFile(dir / "trace", "t");
   File_Rotate((dir / "trace").c_str(), 1, FALSE, nullptr);
   EXPECT_TRUE(Exists(dir / "trace-0"));
   EXPECT_FALSE(Exists(dir / "trace"));
}

TEST(FileOps, RotateByRenumbering) {
   ScratchDir dir;
   for (const char *n : {"app.log", "app-4.log", "app-7.log", "app-x.log", "app-3.txt"}) {
      WriteFile(dir / n, n);
   }
   char *newName = nullptr;
   // Renumbering leaves the older files under their names and gives the new one the highest number
   // plus one, here 7 + 1 = 8. Keeping two leaves 7 and 8 and deletes 4. app-x.log has no number
   // and app-3.txt has another extension, so neither is counted or touched.
   File_Rotate((dir / "app.log").c_str(), 2, TRUE, &newName);
   ASSERT_NE(newName, nullptr);
   EXPECT_EQ(std::string(newName), dir / "app-8.log");
   free(newName);
   EXPECT_EQ(List(dir.Path()),
             (std::vector<std::string>{"app-3.txt", "app-7.log", "app-8.log", "app-x.log"}));
   EXPECT_EQ(ReadFile(dir / "app-8.log"), "app.log");
}

TEST(FileOps, DirectoryHierarchy) {
   ScratchDir dir;
   mkdir((dir / "a").c_str(), 0700);
   char *top = nullptr;
   // "a" already exists, so the topmost folder that had to be made is a/b. A caller can undo the
   // call by removing that one tree.
   ASSERT_TRUE(File_CreateDirectoryHierarchy((dir / "a/b/c").c_str(), &top));
   ASSERT_NE(top, nullptr);
   EXPECT_EQ(std::string(top), dir / "a/b");
   free(top);
   EXPECT_TRUE(File_IsDirectory((dir / "a/b/c").c_str()));
   // top still points to freed memory here, so the call has to set it to null itself when it
   // creates nothing.
   ASSERT_TRUE(File_CreateDirectoryHierarchy((dir / "a/b/c").c_str(), &top));
   EXPECT_EQ(top, nullptr) << "nothing new";
   EXPECT_TRUE(File_CreateDirectoryHierarchy("", nullptr));
   WriteFile(dir / "file", "");
   EXPECT_FALSE(File_CreateDirectoryHierarchy((dir / "file/x").c_str(), nullptr));
   EXPECT_TRUE(File_IsEmptyDirectory((dir / "a/b/c").c_str()));
   EXPECT_FALSE(File_IsEmptyDirectory((dir / "a").c_str()));
   // Ensuring an existing folder succeeds, while creating it fails. Callers that need to know they
   // made the folder themselves depend on that difference.
   EXPECT_TRUE(File_EnsureDirectory((dir / "a").c_str()));
   EXPECT_FALSE(File_CreateDirectory((dir / "a").c_str()));
   EXPECT_TRUE(File_DeleteEmptyDirectory((dir / "a/b/c").c_str()));
   EXPECT_TRUE(File_Exists((dir / "a/b").c_str()));
   EXPECT_TRUE(File_IsFile((dir / "file").c_str()));
   int mode = 0;
   EXPECT_TRUE(File_GetFilePermissions((dir / "a").c_str(), &mode));
   EXPECT_EQ(mode, 0700);
   char *t = File_GetModTimeString((dir / "a").c_str());
   ASSERT_NE(t, nullptr);
   free(t);
   // The trailing slash is added on purpose, and the expected result is the path without it.
   char *e = File_ExpandAndCheckDir((dir.Path() + "/").c_str());
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(std::string(e), dir.Path());
   free(e);
   EXPECT_EQ(File_ExpandAndCheckDir((dir / "file").c_str()), nullptr);
}

TEST(FileOps, CopyTreeKeepsLinksAndDeleteNeverFollowsThem) {
   ScratchDir dir;
   // A second folder stands for data that the tree only points to through a link. If any step
   // followed that link, "precious" would be copied or deleted.
   ScratchDir outside;
   WriteFile(outside / "precious", "keep me");
   mkdir((dir / "src").c_str(), 0755);
   mkdir((dir / "src/sub").c_str(), 0755);
   WriteFile(dir / "src/a", "A");
   WriteFile(dir / "src/sub/b", "BB");
   ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "src/out").c_str()), 0);
   mkdir((dir / "dst").c_str(), 0755);
   ASSERT_TRUE(File_CopyTree((dir / "src").c_str(), (dir / "dst").c_str(), FALSE, FALSE));
   EXPECT_EQ(ReadFile(dir / "dst/a"), "A");
   EXPECT_EQ(ReadFile(dir / "dst/sub/b"), "BB");
   EXPECT_TRUE(File_IsSymLink((dir / "dst/out").c_str())) << "a link is recreated as a link";
   char buf[4096];
   ssize_t n = readlink((dir / "dst/out").c_str(), buf, sizeof buf);
   // readlink does not end the text with a NUL, so the string is built from the returned length,
   // or left empty on an error.
   EXPECT_EQ(std::string(buf, n > 0 ? n : 0), outside.Path());
   // The size of a folder is the sum of the files in it, here the two bytes of "BB".
   EXPECT_EQ(File_GetSizeEx((dir / "dst/sub").c_str()), 2);
   EXPECT_FALSE(File_CopyTree((dir / "src").c_str(), (dir / "dst").c_str(), FALSE, FALSE))
      << "existing files are not overwritten";
   EXPECT_NE(std::string(UtilMsg_Last()).find("msg.File.CopyTree"), std::string::npos);
   // The source is a plain file, and the message has to name that as the reason, not the files
   // already at the destination.
   EXPECT_FALSE(File_CopyTree((dir / "src/a").c_str(), (dir / "dst").c_str(), TRUE, FALSE));
   EXPECT_NE(std::string(UtilMsg_Last()).find("source.notDirectory"), std::string::npos);

   ASSERT_TRUE(File_DeleteDirectoryTree((dir / "dst").c_str()));
   EXPECT_FALSE(Exists(dir / "dst"));
   EXPECT_EQ(ReadFile(outside / "precious"), "keep me") << "the link was not followed";
   EXPECT_TRUE(File_DeleteDirectoryTree((dir / "never").c_str())) << "missing counts as deleted";

   // Starts as the opposite of what is expected, so the check fails if the call leaves it unset.
   // True means that the tree was renamed in one step and not copied.
   bool moved = false;
   ASSERT_TRUE(File_MoveTree((dir / "src").c_str(), (dir / "moved").c_str(), FALSE, &moved));
   EXPECT_TRUE(moved);
   EXPECT_EQ(ReadFile(dir / "moved/sub/b"), "BB");
}

TEST(FileOps, CopyOntoItselfThroughALinkIsRefused) {
   ScratchDir dir;
   WriteFile(dir / "f", "content");
   ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "alias").c_str()), 0);
   // The two paths differ as text but lead to one file. Opening the destination with truncation
   // would empty the source before a byte was read, so the copy has to compare the files and not
   // their names.
   EXPECT_FALSE(File_Copy((dir / "f").c_str(), (dir / "alias").c_str(), TRUE));
   EXPECT_EQ(ReadFile(dir / "f"), "content") << "not truncated by its own copy";
   // The answer 1 means overwrite, so it is not the prompt that stops this copy.
   EXPECT_FALSE(File_CopyFromNameToName((dir / "f").c_str(), (dir / "alias").c_str(), 1));
   EXPECT_EQ(ReadFile(dir / "f"), "content");
   // A tree copied with links followed onto a copy whose link points back.
   ScratchDir outside;
   WriteFile(outside / "precious", "keep me");
   mkdir((dir / "src").c_str(), 0755);
   ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "src/out").c_str()), 0);
   mkdir((dir / "dst").c_str(), 0755);
   ASSERT_TRUE(File_CopyTree((dir / "src").c_str(), (dir / "dst").c_str(), FALSE, FALSE));
   // Both trees now have an "out" link to the same outside folder. With links followed,
   // src/out/precious would be copied onto dst/out/precious, which is the same file, and its
   // content would be lost.
   EXPECT_FALSE(File_CopyTree((dir / "src").c_str(), (dir / "dst").c_str(), TRUE, TRUE));
   EXPECT_EQ(ReadFile(outside / "precious"), "keep me");
}

TEST(FileOps, CreatePromptAnswers) {
   ScratchDir dir;
   WriteFile(dir / "exists", "old content");
   FileIOHandle fd;
   // The last argument answers the question about an existing file in place of a user: 1
   // overwrites and 2 cancels.
   ASSERT_EQ(File_CreatePrompt(&fd, (dir / "exists").c_str(), 0, 1), FILEIO_RESULT_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(dir / "exists"), "") << "Overwrite truncates";
   // The overwrite above emptied the file, so the content is written again to show that a cancel
   // leaves it alone.
   WriteFile(dir / "exists", "old content");
   EXPECT_EQ(File_CreatePrompt(&fd, (dir / "exists").c_str(), 0, 2), FILEIO_RESULT_CANCEL);
   EXPECT_EQ(ReadFile(dir / "exists"), "old content");
   EXPECT_FALSE(File_CopyFromNameToName((dir / "exists").c_str(), (dir / "exists").c_str(), 2))
      << "a cancelled copy";
   // Nothing exists under this name, so there is no question and the answer does not matter. The
   // same holds for the copy to a new name below, which succeeds although its answer is 2.
   ASSERT_EQ(File_CreatePrompt(&fd, (dir / "fresh").c_str(), 0, -1), FILEIO_RESULT_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_TRUE(File_CopyFromNameToName((dir / "exists").c_str(), (dir / "copy").c_str(), 2));
   EXPECT_EQ(ReadFile(dir / "copy"), "old content");
   EXPECT_FALSE(File_Copy((dir / "missing").c_str(), (dir / "x").c_str(), TRUE));
   // A search limited to position 0 checks that the message begins with this identifier, whatever
   // text follows it.
   EXPECT_EQ(std::string(UtilMsg_Last()).rfind("@&!*@*@(msg.File.Copy.open.failure)", 0), 0u);
}

TEST(FileOps, MoveWithinAndAcrossFileSystems) {
   ScratchDir dir;
   WriteFile(dir / "a", std::string(100000, 'm'));
   Bool asRename = FALSE;
   ASSERT_TRUE(File_Move((dir / "a").c_str(), (dir / "b").c_str(), &asRename));
   EXPECT_TRUE(asRename);
   // Mounting a second file system is the sure way to make a plain rename fail, since rename
   // cannot cross from one to another.
   filetest::Mount tmpfs("tmpfs", "8");
   if (!tmpfs.Ok()) {
      GTEST_SKIP() << "needs root to mount a tmpfs";
   }
   std::string there = tmpfs.Point() + "/c";
   WriteFile(there, std::string(100000, 'z'));
   ASSERT_TRUE(File_Move(there.c_str(), (dir / "c").c_str(), &asRename));
   EXPECT_FALSE(asRename) << "copied, not renamed";
   // A successful move must not leave behind the error of the rename that was tried first, or a
   // caller looking at errno would see a failure.
   EXPECT_EQ(errno, 0);
   EXPECT_FALSE(Exists(there));
   EXPECT_EQ(ReadFile(dir / "c"), std::string(100000, 'z'));

   // A tree moved across file systems is copied, then removed.
   mkdir((dir / "tree").c_str(), 0755);
   WriteFile(dir / "tree/f", "tree file");
   // Set to true so that the false expected after the copy must come from the call. The move above
   // left the other flag in the same state.
   bool moved = true;
   ASSERT_TRUE(File_MoveTree((dir / "tree").c_str(), (tmpfs.Point() + "/tree").c_str(), FALSE,
                             &moved));
   EXPECT_FALSE(moved);
   EXPECT_EQ(ReadFile(tmpfs.Point() + "/tree/f"), "tree file");
   EXPECT_FALSE(Exists(dir / "tree"));
   // Not enough room: nothing is left behind at the destination.
   mkdir((dir / "big").c_str(), 0755);
   // 9 MiB is more than the small tmpfs can take. The space has to be checked before copying, so
   // that neither a partial tree is left nor the source removed.
   WriteFile(dir / "big/f", std::string(9 * 1024 * 1024, 'b'));
   EXPECT_FALSE(File_MoveTree((dir / "big").c_str(), (tmpfs.Point() + "/big").c_str(), FALSE,
                              &moved));
   EXPECT_NE(std::string(UtilMsg_Last()).find("insufficientSpace"), std::string::npos);
   EXPECT_FALSE(Exists(tmpfs.Point() + "/big"));
   EXPECT_TRUE(Exists(dir / "big/f")) << "the source stays";
}

TEST(FileOps, SearchPathAndSleeper) {
   ScratchDir dir;
   mkdir((dir / "bin").c_str(), 0755);
   WriteFile(dir / "bin/tool", "");
   WriteFile(dir / "here", "");
   char *found = nullptr;
   // Entries are separated by semicolons, and a relative one is taken from the folder in the third
   // argument, so "bin" means dir/bin. An entry that does not exist is passed over.
   ASSERT_TRUE(File_FindFileInSearchPath("tool", "/nonexistent;bin", dir.Path().c_str(), &found));
   EXPECT_EQ(std::string(found), dir / "bin/tool");
   free(found);
   ASSERT_TRUE(File_FindFileInSearchPath("here", "", dir.Path().c_str(), &found));
   free(found);
   // An absolute entry is used as it is, so the base folder "/" plays no part.
   ASSERT_TRUE(File_FindFileInSearchPath("tool", (dir / "bin").c_str(), "/", &found));
   free(found);
   EXPECT_FALSE(File_FindFileInSearchPath("nope", "bin;.", dir.Path().c_str(), &found));
   EXPECT_EQ(FileSleeper(0, 0), 0u);
   // The lower bound is included and the upper one is not, so the result is 1 or 2.
   uint32 slept = FileSleeper(1, 3);
   EXPECT_GE(slept, 1u);
   EXPECT_LT(slept, 3u);
}

// --- temporary files ------------------------------------------------------

char *OddNamer(uint32 n, void *) {
   // The string comes from asprintf and must be freed. A null return tells the caller that memory
   // ran out.
   char *s;
   if (asprintf(&s, "n%u", n) < 0) {
      return nullptr;
   }
   return s;
}

TEST(FileTemp, NumbersAreOddForFilesAndEvenForFolders) {
   ScratchDir dir;
   char *path = nullptr;
   // The tag is a path prefix and the number is appended straight to it, so cutting off the tag's
   // length leaves only the digits to parse.
   std::string tag = dir / "probe";
   int fd = File_MakeTemp(tag.c_str(), &path);
   ASSERT_GE(fd, 0);
   close(fd);
   std::string p = path;
   free(path);
   ASSERT_EQ(p.rfind(tag, 0), 0u);
   unsigned long num = std::stoul(p.substr(tag.size()));
   EXPECT_EQ(num % 2, 1u);
   struct stat st;
   stat(p.c_str(), &st);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   // If the parity were left to chance, five even numbers in a row would still turn up once in 32
   // runs, where a single folder would pass half the time.
   for (int i = 0; i < 5; i++) {
      // Passing FALSE makes a folder, and success is then 0 because there is no descriptor to
      // return. The namer receives the number and builds the name from it.
      ASSERT_EQ(File_MakeTempInDir(dir.Path().c_str(), FALSE, OddNamer, nullptr, &path), 0);
      std::string d = path;
      free(path);
      // Searches for the last 'n', since the folder's own path may contain that letter too.
      EXPECT_EQ(std::stoul(d.substr(d.rfind('n') + 1)) % 2, 0u);
      stat(d.c_str(), &st);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
   }
   EXPECT_EQ(File_MakeTempInDir(nullptr, TRUE, OddNamer, nullptr, &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(File_MakeTempWithPrefix((dir / "missing").c_str(), "x", &path), -1);
}

// Runs body in a forked child, so the process-wide safe folder starts unknown.
void Fresh(const std::function<std::string()> &body) {
   // The body returns an empty string for success or the reason for failure. An EXPECT in the
   // child would be lost, so the reason goes to stderr and the exit code carries the verdict.
   basetest::ChildResult r = basetest::RunChild([&] {
      std::string failure = body();
      if (!failure.empty()) {
         fprintf(stderr, "%s\n", failure.c_str());
         _exit(1);
      }
      _exit(0);
   });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
}

std::string User() {
   // The name must be built as the temporary folder code builds it, because the tests compare
   // whole paths. An account without a passwd entry falls back to its number, such as "uid-1000".
   struct passwd *pw = getpwuid(geteuid());
   return pw != nullptr ? pw->pw_name : "uid-" + std::to_string(geteuid());
}

TEST(FileTemp, SafeFolderMadeFoundRemadeAndForeignOnesPassedOver) {
   ScratchDir area;
   std::string base = area / ("corvane-" + User());
   // The folder made by the first child outlives it, and the later steps change its mode and
   // owner.
   Fresh([&]() -> std::string {
      setenv("TMPDIR", area.Path().c_str(), 1);
      char *a = File_GetSafeTmpDir(TRUE);
      if (a == nullptr || std::string(a) != base) {
         return "first call gave " + std::string(a ? a : "none");
      }
      struct stat st;
      // lstat looks at the entry itself, so a link to a proper folder would not pass, and the mask
      // 07777 also catches the sticky, setuid and setgid bits.
      if (lstat(a, &st) != 0 || (st.st_mode & 07777) != 0700) {
         return "not 0700";
      }
      char *b = File_GetSafeTmpDir(TRUE);
      bool same = b != nullptr && strcmp(a, b) == 0;
      free(b);
      // Removes the folder behind the back of the remembered result. The next call has to notice
      // that it is gone and make it again instead of returning a path that leads nowhere.
      rmdir(a);
      char *c = File_GetSafeTmpDir(TRUE);
      bool remade = c != nullptr && strcmp(a, c) == 0 && lstat(a, &st) == 0;
      free(a);
      free(c);
      if (!same) {
         return "a later call differs";
      }
      return remade ? "" : "a removed folder was not made again";
   });
   // A 0755 one (or another user's) is unsafe: corvane-U-n, found again by prefix.
   chmod(base.c_str(), 0755);
   std::string chosen;
   // Each round is a new process with nothing remembered, so the second can return the same
   // numbered folder only by finding it on disk.
   for (int round = 0; round < 2; round++) {
      Fresh([&]() -> std::string {
         setenv("TMPDIR", area.Path().c_str(), 1);
         char *a = File_GetSafeTmpDir(TRUE);
         std::string got = a ? a : "";
         free(a);
         if (got.rfind(base + "-", 0) != 0) {
            return "expected a numbered folder, got " + got;
         }
         // An exit code cannot carry a path, so the child leaves it in a file for the parent to
         // compare between the rounds.
         FILE *f = fopen((area / "chosen").c_str(), "w");
         fputs(got.c_str(), f);
         fclose(f);
         return "";
      });
      std::string now = ReadFile(area / "chosen");
      if (round == 0) {
         chosen = now;
      } else {
         EXPECT_EQ(now, chosen) << "found again by its prefix";
      }
   }
   if (geteuid() == 0) {
      // The mode is made right again first, so the foreign owner is the only thing wrong with the
      // folder. Changing the owner needs root, hence the condition.
      chmod(base.c_str(), 0700);
      ASSERT_EQ(chown(base.c_str(), 1, 1), 0);
      Fresh([&]() -> std::string {
         setenv("TMPDIR", area.Path().c_str(), 1);
         char *a = File_GetSafeTmpDir(TRUE);
         std::string got = a ? a : "";
         free(a);
         return got != base && got.rfind(base + "-", 0) == 0 ? "" : "foreign folder used: " + got;
      });
   }
}

TEST(FileTemp, WorldWritableAreaWithoutStickyBitIsSkipped) {
   ScratchDir holder;
   std::string area = holder / "open";
   mkdir(area.c_str(), 0777);
   // The mode given to mkdir is reduced by the umask, so chmod sets exactly 0777.
   chmod(area.c_str(), 0777);
   Fresh([&]() -> std::string {
      setenv("TMPDIR", area.c_str(), 1);
      char *a = File_GetSafeTmpDir(FALSE);
      std::string got = a ? a : "";
      free(a);
      // Without the sticky bit other users could rename or delete what is made in the area, so a
      // private folder inside it would not stay private. A result is still required, but from some
      // other place.
      return got.rfind(area, 0) != 0 && !got.empty() ? "" : "used " + got;
   });
   // With the sticky bit only an entry's owner, the area's owner or root can remove or rename it,
   // as in /tmp, so the same area is now acceptable.
   chmod(area.c_str(), 01777);
   Fresh([&]() -> std::string {
      setenv("TMPDIR", area.c_str(), 1);
      char *a = File_GetSafeTmpDir(FALSE);
      std::string got = a ? a : "";
      free(a);
      return got.rfind(area + "/corvane-", 0) == 0 ? "" : "sticky area not used: " + got;
   });
   EXPECT_FALSE(Exists(area + "/x"));
}

}  // namespace
