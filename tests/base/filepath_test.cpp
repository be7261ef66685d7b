// Path names and the POSIX file operations: attributes, times, removal,
// listing and walking, full paths and volume questions.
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

namespace {

using filetest::Exists;
using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

// Copies a C string returned by the file library and then releases it, so each check can compare a
// std::string without leaking. A null result becomes "<null>", which keeps it distinct from an
// empty string; free accepts null.
std::string Take(char *s) {
   std::string r = s != nullptr ? s : "<null>";
   free(s);
   return r;
}

TEST(FilePath, NameOperations) {
   EXPECT_EQ(Take(File_PathJoin("/", "a")), "/a");
   EXPECT_EQ(Take(File_PathJoin("dir//", "//x")), "dir/x");
   EXPECT_EQ(Take(File_PathJoin("d", "x")), "d/x");
   // The folder part loses its trailing slashes and the root slash too: "/foo" gives "" and "foo",
   // "//" gives two empty parts. A path that ends in a slash, such as "/a/", has an empty base.
   struct {
      const char *path, *dir, *base;
   } rows[] = {{"/foo", "", "foo"}, {"a/b/c", "a/b", "c"}, {"c", "", "c"},
               {"a//b", "a", "b"},  {"/a/", "/a", ""},     {"//", "", ""}};
   for (auto &row : rows) {
      char *d, *b;
      File_GetPathName(row.path, &d, &b);
      EXPECT_EQ(Take(d), row.dir) << row.path;
      EXPECT_EQ(Take(b), row.base) << row.path;
   }
   char *v, *d, *b;
   // Unlike File_GetPathName, this split keeps the closing slash on the folder part, so the pieces
   // joined as they stand give the path again. The volume part is empty for this path.
   File_SplitName("/x/y/z.txt", &v, &d, &b);
   EXPECT_EQ(Take(v), "");
   EXPECT_EQ(Take(d), "/x/y/");
   EXPECT_EQ(Take(b), "z.txt");
   EXPECT_EQ(Take(File_StripSlashes("/a/b///")), "/a/b");
   EXPECT_EQ(Take(File_StripSlashes("///")), "");
   EXPECT_EQ(Take(File_StripSlashes("/a/b")), "/a/b");
   // The two arrays run in parallel. A prefix matches only at a path boundary and its own trailing
   // slash does not count: "/old" matches "/old/", while "/older" matches neither "/old/" nor "/o"
   // and gives null. "/o/p" falls to the second pair.
   const char *olds[] = {"/old/", "/o"};
   const char *news[] = {"/new", "/N"};
   EXPECT_EQ(Take(File_ReplacePrefix("/old/x", olds, news, 2)), "/new/x");
   EXPECT_EQ(Take(File_ReplacePrefix("/old", olds, news, 2)), "/new");
   EXPECT_EQ(Take(File_ReplacePrefix("/older", olds, news, 2)), "<null>");
   EXPECT_EQ(Take(File_ReplacePrefix("/o/p", olds, news, 2)), "/N/p");
   // The prepended entry moves to the front and its other occurrences go, both of them here.
   EXPECT_EQ(Take(File_PrependToPath("b;a;c;a", "a")), "a;b;c");
   // The number says how many old extensions follow. With 0 whatever extension is there is
   // replaced; otherwise one must match, so ".txt" against ".cfg" alone is kept and ".log" is
   // appended after it.
   EXPECT_EQ(Take(File_ReplaceExtension("/x/f.txt", ".log", 0)), "/x/f.log");
   EXPECT_EQ(Take(File_ReplaceExtension("/x/f.txt", ".log", 1, ".cfg")), "/x/f.txt.log");
   EXPECT_EQ(Take(File_ReplaceExtension("/x/f.txt", ".log", 2, ".cfg", ".txt")), "/x/f.log");
   // The dot in the folder name "x.d" is no extension, so the new one is added at the end.
   EXPECT_EQ(Take(File_ReplaceExtension("/x.d/f", ".log", 0)), "/x.d/f.log");
   // Only the last extension goes, and a name without a dot comes back as it was.
   EXPECT_EQ(Take(File_RemoveExtension("a/b.c.d")), "a/b.c");
   EXPECT_EQ(Take(File_RemoveExtension("abc")), "abc");
   EXPECT_TRUE(File_IsFullPath("/a"));
   EXPECT_FALSE(File_IsFullPath("a"));
   // File_GetParent rewrites the pointer it is given, so p must be a heap string, released at the
   // end. TRUE means the path was already the root: "/a/b" becomes "/a", then "/", both with
   // FALSE, and the third call leaves "/" and returns TRUE.
   char *p = strdup("/a/b");
   EXPECT_FALSE(File_GetParent(&p));
   EXPECT_STREQ(p, "/a");
   EXPECT_FALSE(File_GetParent(&p));
   EXPECT_STREQ(p, "/");
   EXPECT_TRUE(File_GetParent(&p));
   EXPECT_STREQ(p, "/");
   free(p);
}

TEST(FilePath, FullPathAndCwd) {
   ScratchDir dir;
   // The expected text is the resolved folder, as the temporary folder may itself lie behind a
   // symbolic link.
   char *real = realpath(dir.Path().c_str(), nullptr);
   std::string r = real;
   free(real);
   EXPECT_EQ(Take(File_FullPath((dir.Path() + "/./").c_str())), r);
   EXPECT_EQ(Take(File_FullPath((r + "//no//such/../x").c_str())), r + "/no/such/../x")
      << "a missing path comes back unresolved with single slashes";
   char *cwd = File_Cwd(nullptr);
   ASSERT_NE(cwd, nullptr);
   // An empty path stands for the current folder, and a relative one is joined to it even when
   // nothing of that name exists.
   EXPECT_EQ(Take(File_FullPath("")), std::string(cwd));
   EXPECT_EQ(Take(File_FullPath("rel/x")), std::string(cwd) + "/rel/x");
   free(cwd);
   basetest::LogCapture log;
   free(File_Cwd("C:"));
   EXPECT_TRUE(log.Contains("Drive letter C: on Linux?"));
}

TEST(FilePath, AttributesTimesAndPermissions) {
   ScratchDir dir;
   WriteFile(dir / "f", "12345");
   FileData d;
   ASSERT_EQ(FileGetAttributes((dir / "f").c_str(), &d), 0);
   EXPECT_EQ(d.fileType, (uint32)FILE_TYPE_REGULAR);
   EXPECT_EQ(d.fileSize, 5u);
   ASSERT_EQ(FileGetAttributes(dir.Path().c_str(), &d), 0);
   EXPECT_EQ(d.fileType, (uint32)FILE_TYPE_DIRECTORY);
   // The error number is the return value itself, and a caller who only wants that may pass null
   // for the data.
   EXPECT_EQ(FileGetAttributes((dir / "none").c_str(), nullptr), ENOENT);
   EXPECT_TRUE(File_IsCharDevice("/dev/null"));
   EXPECT_FALSE(File_IsCharDevice((dir / "f").c_str()));
   // The target "f" is relative, so it is looked up in the folder that holds the link.
   ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
   EXPECT_TRUE(File_IsSymLink((dir / "l").c_str()));
   EXPECT_FALSE(File_IsSymLink((dir / "f").c_str()));

   // Times in 100 ns units since 1601.
   int64 c, a, w, ch;
   ASSERT_TRUE(File_GetTimes((dir / "f").c_str(), &c, &a, &w, &ch));
   EXPECT_EQ(c, -1);
   // Seconds since 1970 plus the seconds from 1601 to 1970, times ten million units a second:
   // 13244473600 * 10^7, about 1.3e17, which fits in 64 signed bits. The write time is one second
   // later, so File_GetModTime gives 1600000001.
   int64 target = (int64)(1600000000LL + 11644473600LL) * 10000000LL;
   ASSERT_TRUE(File_SetTimes((dir / "f").c_str(), -1, target, target + 10000000LL, -1));
   ASSERT_TRUE(File_GetTimes((dir / "f").c_str(), &c, &a, &w, &ch));
   EXPECT_EQ(a, target);
   EXPECT_EQ(w, target + 10000000LL);
   EXPECT_EQ(File_GetModTime((dir / "f").c_str()), 1600000001);
   basetest::LogCapture log;
   EXPECT_FALSE(File_GetTimes((dir / "none").c_str(), &c, &a, &w, &ch));
   // The variable still held the target time from the call above, so -1 shows that a failed call
   // overwrites its outputs.
   EXPECT_EQ(a, -1);
   EXPECT_TRUE(log.Contains("File_GetTimes: error stating file"));

   // Execute permission appears for the classes that can read: 0644 becomes 0755, but 0600 becomes
   // only 0700. chmod sets the starting mode exactly, as it ignores the umask.
   chmod((dir / "f").c_str(), 0644);
   EXPECT_TRUE(File_AddExecutePermission((dir / "f").c_str()));
   struct stat st;
   stat((dir / "f").c_str(), &st);
   EXPECT_EQ(st.st_mode & 0777, 0755u);
   chmod((dir / "f").c_str(), 0600);
   EXPECT_TRUE(File_AddExecutePermission((dir / "f").c_str()));
   stat((dir / "f").c_str(), &st);
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   EXPECT_TRUE(File_SetFilePermissions((dir / "f").c_str(), 0640));
   EXPECT_FALSE(File_SetFilePermissions((dir / "none").c_str(), 0640));
   EXPECT_TRUE(FileIsWritableDir(dir.Path().c_str()));
   EXPECT_FALSE(FileIsWritableDir((dir / "f").c_str()));
   EXPECT_EQ(File_GetSize((dir / "f").c_str()), 5);
   EXPECT_EQ(File_GetSize((dir / "none").c_str()), -1);
}

TEST(FilePath, DeletionHandlesLinksAsAsked) {
   ScratchDir dir;
   WriteFile(dir / "target", "t");
   ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
   // With TRUE the deletion follows the link. The order matters: this call removes the target and
   // leaves the link dangling, which is the state the next deletion needs.
   EXPECT_EQ(FileDeletion((dir / "link").c_str(), TRUE), 0);
   EXPECT_FALSE(Exists(dir / "target")) << "the target goes";
   EXPECT_TRUE(Exists(dir / "link")) << "the link stays";
   EXPECT_EQ(FileDeletion((dir / "link").c_str(), TRUE), 0) << "a dangling link goes itself";
   EXPECT_FALSE(Exists(dir / "link"));

   // A relative target is read from the link's folder, not the current one.
   mkdir((dir / "sub").c_str(), 0700);
   WriteFile(dir / "sub/t2", "x");
   ASSERT_EQ(symlink("t2", (dir / "sub/l2").c_str()), 0);
   EXPECT_EQ(File_Unlink((dir / "sub/l2").c_str()), 0);
   EXPECT_FALSE(Exists(dir / "sub/t2"));

   WriteFile(dir / "t3", "x");
   ASSERT_EQ(symlink((dir / "t3").c_str(), (dir / "l3").c_str()), 0);
   // This variant removes the link and leaves its target alone.
   EXPECT_EQ(File_UnlinkNoFollow((dir / "l3").c_str()), 0);
   EXPECT_TRUE(Exists(dir / "t3"));
   // A missing file counts as success here, while plain File_Unlink reports -1 for it.
   EXPECT_EQ(File_UnlinkIfExists((dir / "nothing").c_str()), 0);
   EXPECT_EQ(File_Unlink((dir / "nothing").c_str()), -1);
   EXPECT_EQ(FileDeletion(nullptr, TRUE), EFAULT);
}

TEST(FilePath, ListingAndWalking) {
   ScratchDir dir;
   char **names = nullptr;
   EXPECT_EQ(File_ListDirectory(dir.Path().c_str(), &names), 0);
   File_FreeList(names, 0);
   // A failed listing also sets the list to null, so no pointer from the earlier listing is left
   // behind.
   EXPECT_EQ(File_ListDirectory((dir / "missing").c_str(), &names), -1);
   EXPECT_EQ(names, nullptr);
   WriteFile(dir / "a", "");
   // The byte 0xFF never occurs in UTF-8, so this name cannot be converted.
   WriteFile(dir / "b\xff", "");
   mkdir((dir / "d").c_str(), 0700);
   WriteFile(dir / "d/e", "");
   basetest::LogCapture log;
   int n = File_ListDirectory(dir.Path().c_str(), &names);
   ASSERT_EQ(n, 3);
   // The names are copied before the list is released, then sorted because a folder is read in no
   // fixed order.
   std::vector<std::string> got(names, names + n);
   File_FreeList(names, n);
   std::sort(got.begin(), got.end());
   // The name that cannot be converted is replaced whole, by three U+FFFD characters, so even its
   // "b" is gone. "d/e" is absent because the listing does not descend.
   EXPECT_EQ(got, (std::vector<std::string>{"a", "d", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
   EXPECT_TRUE(log.Contains("cannot be converted to UTF8"));

   // The walk hands out the starting folder first and then its contents. Each path is a separate
   // heap string that Take releases; the context needs its own File_WalkDirectoryEnd.
   WalkDirContext *w = File_WalkDirectoryStart((dir / "d").c_str());
   ASSERT_NE(w, nullptr);
   std::vector<std::string> walked;
   char *p;
   while (File_WalkDirectoryNext(w, &p)) {
      walked.push_back(Take(p));
   }
   File_WalkDirectoryEnd(w);
   EXPECT_EQ(walked, (std::vector<std::string>{dir / "d", dir / "d/e"}));
}

TEST(FilePath, SameFileReplaceAndVolumes) {
   ScratchDir dir;
   WriteFile(dir / "f", "old", 0640);
   chmod((dir / "f").c_str(), 0640);
   ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
   EXPECT_TRUE(File_IsSameFile((dir / "f").c_str(), (dir / "hard").c_str()));
   // Equal path texts count as the same file, although the test creates no file called "same".
   EXPECT_TRUE(File_IsSameFile("same", "same"));
   // Equal contents do not make two files the same; only the hard link above does.
   WriteFile(dir / "g", "old");
   EXPECT_FALSE(File_IsSameFile((dir / "f").c_str(), (dir / "g").c_str()));

   WriteFile(dir / "new", "fresh", 0600);
   chmod((dir / "new").c_str(), 0600);
   // The new file takes over the old name with its own contents but the old mode, so the two start
   // with different modes, 0640 and 0600.
   EXPECT_TRUE(File_Replace((dir / "f").c_str(), (dir / "new").c_str()));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(ReadFile(dir / "f"), "fresh");
   struct stat st;
   stat((dir / "f").c_str(), &st);
   EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old file's permissions";
   EXPECT_FALSE(File_Replace((dir / "f").c_str(), (dir / "gone").c_str()));
   EXPECT_NE(std::string(UtilMsg_Last()).find("msg.filePosix.replace"),
             std::string::npos);
   // A name that is not UTF-8 gives EINVAL and a null one EFAULT, so a caller can tell bad
   // arguments from a failed rename.
   EXPECT_FALSE(File_Replace((dir / "f").c_str(), "a\xff"));
   EXPECT_EQ(errno, EINVAL);
   EXPECT_FALSE(File_Replace(nullptr, "x"));
   EXPECT_EQ(errno, EFAULT);

   // The last argument forbids climbing to an existing parent folder: FALSE climbs, TRUE fails
   // with -1 on the missing path.
   EXPECT_GT(File_GetFreeSpace((dir / "no/such/deep").c_str(), FALSE), 0) << "ascends";
   EXPECT_EQ(File_GetFreeSpace((dir / "no/such").c_str(), TRUE), -1);
   EXPECT_GT(File_GetCapacity(dir.Path().c_str()), 0);
   EXPECT_FALSE(File_IsRemote(dir.Path().c_str()));
   char *id = File_GetFileSystemID((dir / "not/yet").c_str());
   ASSERT_NE(id, nullptr) << "the nearest existing ancestor's device";
   EXPECT_GT(strlen(id), 0u);
   free(id);
}

}  // namespace
