// File I/O: result codes, reads and writes, vectored and positioned calls
// with coalescing, short writes through the write seam, the aligned pool,
// atomic updates and volume limits.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileIOInt.h"
#include "file_test_util.h"

namespace {

using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

TEST(FileIO, OpenActionsAndResultCodes) {
   ScratchDir dir;
   FileIOHandle fd;
   EXPECT_EQ(FileIO_Open(&fd, (dir / "missing").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_NOTFOUND);
   // A failed open leaves the handle invalid, so there is nothing to close and the same variable
   // can be used for the next open.
   EXPECT_FALSE(FileIO_IsValid(&fd));
   WriteFile(dir / "f", "abc");
   // The safe create refuses a name that exists, whereas FILEIO_OPEN_EMPTY below accepts the same
   // file and cuts it to zero bytes.
   EXPECT_EQ(FileIO_Open(&fd, (dir / "f").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_SAFE),
             FILEIO_RESULT_EXISTS);
   ASSERT_EQ(FileIO_Open(&fd, (dir / "f").c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_EMPTY),
             FILEIO_RESULT_SUCCESS);
   EXPECT_STREQ(FileIO_Filename(&fd), (dir / "f").c_str());
   EXPECT_EQ(FileIO_GetSize(&fd), 0);
   EXPECT_FALSE(FileIO_Close(&fd)) << "FALSE means the close worked";
   EXPECT_FALSE(FileIO_IsValid(&fd));

   ASSERT_EQ(FileIO_Create(&fd, (dir / "new").c_str(),
                           FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_EMPTY, 0640),
             FILEIO_RESULT_SUCCESS);
   struct stat st;
   ASSERT_EQ(fstat(fd.posix, &st), 0);
   // The umask can be read only by setting it, so it is set to 0 and put back at once. The
   // requested 0640 passes through it: with a umask of 077 the file gets 0600.
   mode_t um = umask(0);
   umask(um);
   EXPECT_EQ(st.st_mode & 0777, 0640u & ~um);
   FileIO_Close(&fd);

   // 300 characters exceed the 255 bytes that common Linux file systems allow for one name, while
   // the path as a whole is still short enough.
   std::string longName = dir / std::string(300, 'n');
   EXPECT_EQ(FileIO_Open(&fd, longName.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_RESULT_NAMELONG);
   // A null path is reported through the return value and errno rather than by a crash.
   EXPECT_EQ(FileIO_Open(&fd, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_GENERIC);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(FileIO_Open(&fd, (dir / "f").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY, FILEIO_OPEN),
             FILEIO_RESULT_LOCK)
      << "mandatory locks are not supported";

   // Delete on open: the name is gone, the descriptor works.
   WriteFile(dir / "f", "abc");
   ASSERT_EQ(FileIO_Open(&fd, (dir / "f").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   EXPECT_FALSE(filetest::Exists(dir / "f"));
   char buf[3];
   // The open file outlives its name until the descriptor is closed. The count pointer may be null
   // when the caller needs only the result code.
   EXPECT_EQ(FileIO_Read(&fd, buf, 3, nullptr), FILEIO_RESULT_SUCCESS);
   FileIO_Close(&fd);
}

TEST(FileIO, ReadPastTheEndGivesEofWithTheBytesRead) {
   ScratchDir dir;
   WriteFile(dir / "sixty", std::string(60, 'q'));
   FileIOHandle fd;
   ASSERT_EQ(FileIO_Open(&fd, (dir / "sixty").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   char buf[100];
   size_t got = 0;
   EXPECT_EQ(FileIO_Read(&fd, buf, sizeof buf, &got), FILEIO_RESULT_EOF);
   EXPECT_EQ(got, 60u);
   // EOF means that fewer bytes came than were asked for, not that the end was touched. From 55
   // only 5 of the 10 bytes exist; from 50 the read ends exactly at 60 and succeeds.
   EXPECT_EQ(FileIO_Pread(&fd, buf, 10, 55), FILEIO_RESULT_EOF);
   EXPECT_EQ(FileIO_Pread(&fd, buf, 10, 50), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_Seek(&fd, 10, FILEIO_SEEK_BEGIN), 10);
   // From position 10 there are 50 bytes left for the 60 requested. The first entry is filled and
   // the second gets 30 of its 40, and the count covers both.
   IOVectorEntry e[2] = {{buf, 20}, {buf + 20, 40}};
   EXPECT_EQ(FileIO_Readv(&fd, e, 2, 60, &got), FILEIO_RESULT_EOF);
   EXPECT_EQ(got, 50u);
   FileIO_Close(&fd);
}

TEST(FileIO, MessagesAndErrnoMapping) {
   EXPECT_STREQ(FileIO_MsgError(FILEIO_RESULT_EOF),
                "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file");
   // FileIO_MsgErrorText gives the same kind of message without the "@&!*@*@(...)" identifier that
   // FileIO_MsgError puts in front.
   EXPECT_STREQ(FileIO_MsgErrorText(FILEIO_RESULT_NOPERM),
                "Insufficient permission to access the file");
   // An exceeded quota has a result code of its own but is worded as a full device.
   EXPECT_STREQ(FileIO_MsgErrorText(FILEIO_RESULT_DQUOT), "There is no space left on the device");
   {
      // The capture lives only in this block, so the log line for the unknown code is caught here
      // and the capture is gone before the death test.
      basetest::LogCapture log;
      EXPECT_STREQ(FileIO_MsgErrorText((FileIOResult)13), "Unknown error");
      EXPECT_TRUE(log.Contains("FileIO_MsgError: bad code 13"));
   }
   // FILEIO_RESULT_MAX is treated as a programming error and stops the process, unlike the stray
   // code 13, which is logged and gets a text.
   EXPECT_DEATH(FileIO_MsgError(FILEIO_RESULT_MAX), "NOT_REACHED");
   struct {
      int err;
      FileIOResult r;
   } rows[] = {{ENOENT, FILEIO_RESULT_NOTFOUND}, {EACCES, FILEIO_RESULT_NOPERM},
               {EEXIST, FILEIO_RESULT_EXISTS},   {EFBIG, FILEIO_RESULT_FBIG},
               {ENOSPC, FILEIO_RESULT_NOSPC},    {ENAMETOOLONG, FILEIO_RESULT_NAMELONG},
               {EDQUOT, FILEIO_RESULT_DQUOT},    {EIO, FILEIO_RESULT_GENERIC}};
   // EIO stands for the errno values without a result of their own, which end up as
   // FILEIO_RESULT_GENERIC.
   for (auto &row : rows) {
      EXPECT_EQ(FileIOErrno2Result(row.err), row.r) << row.err;
   }
}

// The write seam records how many entries each system write carried and can
// cut writes short, write nothing, or fail.
struct Seam {
   // The seam takes plain function pointers, which carry no object, so the record and the mode are
   // static. Only one Seam may therefore be alive at a time.
   static std::vector<int> calls;
   static int mode; // 0 pass, 1 write at most 7 bytes, 2 nothing, 3 ENOSPC
   static ssize_t Writev(int fd, const struct iovec *iov, int count) {
      calls.push_back(count);
      if (mode == 3) {
         // errno has to be set before returning -1, because the result code is derived from it.
         errno = ENOSPC;
         return -1;
      }
      // Zero without an error is neither progress nor a failure by the system call's own rules, so
      // the caller must decide what it means.
      if (mode == 2) {
         return 0;
      }
      if (mode == 1) {
         // Only the first entry is written from, so a cut falls inside an entry or at its end: a
         // 20-byte entry goes out as 7, 7 and 6 bytes.
         size_t n = iov[0].iov_len < 7 ? iov[0].iov_len : 7;
         return write(fd, iov[0].iov_base, n);
      }
      return writev(fd, iov, count);
   }
   static ssize_t Pwrite(int fd, const void *buf, size_t len, off_t off) {
      // A positioned write carries one buffer, so it counts as a single entry.
      calls.push_back(1);
      if (mode == 2) {
         return 0;
      }
      if (mode == 1) {
         return pwrite(fd, buf, len < 7 ? len : 7, off);
      }
      return pwrite(fd, buf, len, off);
   }
   Seam(int m) {
      mode = m;
      // The record is emptied before the functions are installed, so each Seam starts without the
      // calls of an earlier one.
      calls.clear();
      FileIO_SetWriteSeam(Writev, Pwrite);
   }
   // Null pointers take the test functions out again. Doing this in the destructor also covers the
   // early return of a failed ASSERT.
   ~Seam() { FileIO_SetWriteSeam(nullptr, nullptr); }
};
// Static members that are not inline need one definition outside the struct.
std::vector<int> Seam::calls;
int Seam::mode;

std::vector<IOVectorEntry> Entries(std::vector<std::string> &bufs) {
   std::vector<IOVectorEntry> v;
   for (auto &b : bufs) {
      // The entries point into the strings and copy nothing. The strings must outlive the vector
      // and keep their size, and a read through the entries writes into them.
      v.push_back({&b[0], b.size()});
   }
   return v;
}

TEST(FileIO, VectoredWritesCoalesceManySmallEntries) {
   ScratchDir dir;
   FileIOHandle fd;
   // A single entry has nothing to be merged with, so even a positioned call leaves it as it is.
   EXPECT_FALSE(FileIOCoalesce(&fd, 1, 100, TRUE));
   EXPECT_TRUE(FileIOCoalesce(&fd, 2, 100000, TRUE)) << "positioned calls always coalesce";
   // Calls at the current position merge only many small entries: ten averaging 100 bytes qualify,
   // three of the same size are too few.
   EXPECT_TRUE(FileIOCoalesce(&fd, 10, 1000, FALSE));
   EXPECT_FALSE(FileIOCoalesce(&fd, 3, 300, FALSE));
   EXPECT_FALSE(FileIOCoalesce(&fd, 10, 10 * 16384, FALSE)) << "average entry too large";

   ASSERT_EQ(FileIO_Open(&fd, (dir / "v").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_RESULT_SUCCESS);
   std::vector<std::string> ten, three;
   std::string expect;
   for (int i = 0; i < 10; i++) {
      // Each entry has its own letter, so a wrong order or a repeated entry shows when the file is
      // compared.
      ten.push_back(std::string(100, (char)('a' + i)));
      expect += ten.back();
   }
   for (int i = 0; i < 3; i++) {
      three.push_back(std::string(100, (char)('A' + i)));
      expect += three.back();
   }
   auto v10 = Entries(ten);
   auto v3 = Entries(three);
   size_t done = 0;
   {
      // Mode 0 passes the writes on to the system unchanged, so the file gets its real content
      // while the entry counts are recorded.
      Seam seam(0);
      EXPECT_EQ(FileIO_Writev(&fd, v10.data(), 10, 1000, &done), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(done, 1000u);
      // The braces make a vector holding the one element 1, not a vector of size 1: one system
      // write that carried one entry.
      EXPECT_EQ(Seam::calls, std::vector<int>{1}) << "ten entries go as one buffer";
      Seam::calls.clear();
      EXPECT_EQ(FileIO_Writev(&fd, v3.data(), 3, 300, &done), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(Seam::calls, std::vector<int>{3}) << "three entries go as they are";
   }
   FileIO_Close(&fd);
   // The merged and the unmerged write follow each other at the file position, so the file holds
   // the 1000 bytes of the ten entries and then the 300 of the three.
   EXPECT_EQ(ReadFile(dir / "v"), expect);

   // Positioned, coalesced, read back scattered.
   ASSERT_EQ(FileIO_Open(&fd, (dir / "v").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // The 300 bytes go to offset 50 and overwrite bytes 50 to 349 of the existing content.
   EXPECT_EQ(FileIO_Pwritev(&fd, v3.data(), 3, 50, 300, &done), FILEIO_RESULT_SUCCESS);
   // The buffers start as NULs, so a match with the written text can come only from the file.
   // Their size has to be set beforehand, as the entries take their lengths from it.
   std::vector<std::string> back(3, std::string(100, '\0'));
   auto vb = Entries(back);
   EXPECT_EQ(FileIO_Preadv(&fd, vb.data(), 3, 50, 300, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(back, three);
   FileIO_Close(&fd);
}

TEST(FileIO, ShortAndEmptyWritesThroughTheSeam) {
   ScratchDir dir;
   FileIOHandle fd;
   ASSERT_EQ(FileIO_Open(&fd, (dir / "s").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_RESULT_SUCCESS);
   std::vector<std::string> three = {std::string(20, 'a'), std::string(20, 'b'),
                                     std::string(20, 'c')};
   auto v = Entries(three);
   size_t done = 0;
   {
      // Writes that stop inside an entry go on with the rest of it.
      Seam seam(1);
      // With at most 7 bytes a write, 60 bytes take at least nine writes. The check asks only for
      // more than the three entries, which leaves the exact splitting open.
      EXPECT_EQ(FileIO_Writev(&fd, v.data(), 3, 60, &done), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(done, 60u);
      EXPECT_GT(Seam::calls.size(), 3u);
      // The plain write resumes in the same way: 16 bytes go out as 7, 7 and 2.
      EXPECT_EQ(FileIO_Write(&fd, "0123456789abcdef", 16, &done), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(done, 16u);
      basetest::LogCapture log;
      // Starting at 100 keeps this write clear of the 76 bytes written so far, which are compared
      // below.
      EXPECT_EQ(FileIO_Pwritev(&fd, v.data(), 3, 100, 60, &done), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(done, 60u);
   }
   // The first 60 bytes and the next 16 follow each other without a gap or a repeat, which shows
   // that each resumed write started where the last one stopped.
   EXPECT_EQ(ReadFile(dir / "s").substr(0, 76),
             std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c') +
                "0123456789abcdef");
   {
      // A write of nothing is a failure with the count so far, not success.
      Seam seam(2);
      // A loop that took zero bytes for progress would never end. The count is set on failure too:
      // it goes back to 0 from the 60 of the last call.
      EXPECT_EQ(FileIO_Pwritev(&fd, v.data(), 3, 0, 60, &done), FILEIO_RESULT_GENERIC);
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(FileIO_Pwrite(&fd, "x", 1, 0), FILEIO_RESULT_GENERIC);
      EXPECT_EQ(FileIO_Writev(&fd, v.data(), 3, 60, &done), FILEIO_RESULT_GENERIC);
      EXPECT_EQ(FileIO_Write(&fd, "x", 1, &done), FILEIO_RESULT_GENERIC);
   }
   {
      Seam seam(3);
      // Here errno is available, so the caller gets the specific "no space" code instead of the
      // generic one used for an empty write.
      EXPECT_EQ(FileIO_Writev(&fd, v.data(), 3, 60, &done), FILEIO_RESULT_NOSPC);
      EXPECT_EQ(done, 0u);
   }
   FileIO_Close(&fd);
}

TEST(FileIO, AlignedPoolKeepsAndReleasesBuffers) {
   ScratchDir dir;
   FileIOHandle fd;
   FileIOCoalesce(&fd, 2, 2, TRUE); // the first vectored call sets the pool up
   // One small and one largest request: 1 MiB is the upper limit, and a single byte more gives
   // null. The small buffer is also checked for page alignment.
   void *a = FileIOAligned_PoolMalloc(4096);
   void *b = FileIOAligned_PoolMalloc(1024 * 1024);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ((uintptr_t)a % (uintptr_t)sysconf(_SC_PAGESIZE), 0u);
   EXPECT_EQ(FileIOAligned_PoolMalloc(1024 * 1024 + 1), nullptr);
   int x;
   // An address the pool did not hand out is answered with FALSE and left alone, so a caller can
   // tell which way a buffer must be released.
   EXPECT_FALSE(FileIOAligned_PoolFree(&x)) << "not a pool buffer";
   EXPECT_TRUE(FileIOAligned_PoolFree(a));
   // A request for 10 bytes gets the buffer first taken for 4096, so reuse does not depend on
   // asking for the same size.
   void *c = FileIOAligned_PoolMalloc(10);
   EXPECT_EQ(c, a) << "a recently freed buffer is taken again";
   std::vector<void *> more;
   // Buffers b and c are still out and take two of the 30 places, so 28 more fill the pool and the
   // next request fails although memory is available.
   for (int i = 0; i < 28; i++) {
      more.push_back(FileIOAligned_PoolMalloc(10));
      ASSERT_NE(more.back(), nullptr);
   }
   EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr) << "30 places at most";
   for (void *p : more) {
      EXPECT_TRUE(FileIOAligned_PoolFree(p));
   }
   // Together with the loop above, this returns every buffer before the pool is shut down. Neither
   // b, c nor the entries of more may be used afterwards.
   EXPECT_TRUE(FileIOAligned_PoolFree(b));
   EXPECT_TRUE(FileIOAligned_PoolFree(c));
   FileIOAligned_PoolExit();

   // An unbuffered handle coalesces through the pool.
   ASSERT_EQ(FileIO_Open(&fd, (dir / "u").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                            FILEIO_OPEN_UNBUFFERED,
                         FILEIO_OPEN_CREATE),
             FILEIO_RESULT_SUCCESS);
   std::vector<std::string> ten(10, std::string(100, 'z'));
   auto v = Entries(ten);
   size_t done;
   // The pool was shut down above, so this write also shows that vectored calls still work after
   // FileIOAligned_PoolExit.
   EXPECT_EQ(FileIO_Writev(&fd, v.data(), 10, 1000, &done), FILEIO_RESULT_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(dir / "u"), std::string(1000, 'z'));
}

TEST(FileIO, AtomicUpdateKeepsTheTargetUntilTheRename) {
   ScratchDir dir;
   std::string target = dir / "conf";
   WriteFile(target, "old", 0604);
   // The mode given to WriteFile is cut by the umask, for example to 0600 with 077. chmod is not,
   // so the target surely has 0604 for the comparisons below.
   chmod(target.c_str(), 0604);
   if (geteuid() == 0) {
      // Only root can give a file away. The user and group numbers differ from each other and from
      // root's, so swapped or uncopied values would show.
      ASSERT_EQ(chown(target.c_str(), 1, 2), 0);
   }
   FileIOHandle fd, tmp;
   ASSERT_EQ(FileIO_Open(&fd, target.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // A leftover "~" file is replaced; a planted link there is not followed.
   WriteFile(dir / "victim", "keep");
   // The link occupies the very name the temporary file will get, which is the target's name with
   // "~" added.
   ASSERT_EQ(symlink((dir / "victim").c_str(), (target + "~").c_str()), 0);
   ASSERT_EQ(FileIO_AtomicTempFile(&fd, &tmp), FILEIO_RESULT_SUCCESS);
   EXPECT_STREQ(FileIO_Filename(&tmp), (target + "~").c_str());
   // Had the open followed the link and truncated, this file would be empty now.
   EXPECT_EQ(ReadFile(dir / "victim"), "keep");
   struct stat st;
   ASSERT_EQ(fstat(tmp.posix, &st), 0);
   // The temporary file must have the target's mode and owner already, since the rename puts this
   // very file in the target's place.
   EXPECT_EQ(st.st_mode & 07777, 0604u);
   if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 1u);
      EXPECT_EQ(st.st_gid, 2u);
   }
   ASSERT_EQ(FileIO_Write(&tmp, "new!", 4, nullptr), FILEIO_RESULT_SUCCESS);
   // The new content is in a separate file, so anyone opening the target by name still gets the
   // complete old one.
   EXPECT_EQ(ReadFile(target), "old") << "untouched until the rename";
   ASSERT_TRUE(FileIO_AtomicUpdate(&fd, &tmp));
   // errno is part of the result here: a successful update leaves it at 0.
   EXPECT_EQ(errno, 0);
   // A successful update uses up the temporary handle, so only the first handle is left to close.
   EXPECT_FALSE(FileIO_IsValid(&tmp));
   EXPECT_EQ(ReadFile(target), "new!");
   EXPECT_FALSE(filetest::Exists(target + "~"));
   ASSERT_EQ(stat(target.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0604u);
   char buf[4];
   // A descriptor opened before the rename would still read "old", so the update must have given
   // this handle the new file.
   EXPECT_EQ(FileIO_Pread(&fd, buf, 4, 0), FILEIO_RESULT_SUCCESS)
      << "the first handle now holds the new file";
   EXPECT_EQ(std::string(buf, 4), "new!");
   FileIO_Close(&fd);

   // A failure after the creation leaves no "~" behind (non-root cannot chown).
   if (geteuid() == 0) {
      ASSERT_EQ(FileIO_Open(&fd, target.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
                FILEIO_RESULT_SUCCESS);
      // Renaming onto a folder fails: the update reports it and keeps the target.
      ASSERT_EQ(FileIO_AtomicTempFile(&fd, &tmp), FILEIO_RESULT_SUCCESS);
      // The name in the handle is heap memory, hence free and strdup. The new name lies in a
      // folder that does not exist, so the rename inside the update fails.
      free(tmp.fileName);
      tmp.fileName = strdup((dir / "nosuchdir/x").c_str());
      EXPECT_FALSE(FileIO_AtomicUpdate(&fd, &tmp));
      EXPECT_EQ(ReadFile(target), "new!");
      // After a failed update the temporary handle is still the caller's to close. The "~" file
      // has to be removed by its real name, because the handle no longer carries it.
      FileIO_Close(&tmp);
      unlink((target + "~").c_str());
      FileIO_Close(&fd);
   }
}

TEST(FileIO, OpenThroughALinkAndOtherHelpers) {
   ScratchDir dir;
   WriteFile(dir / "real", "data");
   ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
   FileIOHandle fd;
   // A write open through a link goes through the forked open.
   ASSERT_EQ(FileIO_Open(&fd, (dir / "link").c_str(),
                         FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_APPEND, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // Append mode puts the byte after "data", and it arrives in the file the link points to.
   EXPECT_EQ(FileIO_Write(&fd, "+", 1, nullptr), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_GetFlags(&fd) & FILEIO_OPEN_APPEND, FILEIO_OPEN_APPEND);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(dir / "real"), "data+");
   EXPECT_EQ(FileIO_Open(&fd, (dir / "link").c_str(),
                         FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW, FILEIO_OPEN),
             FILEIO_RESULT_GENERIC)
      << "no following of a final link (ELOOP)";
   // Creating makes the file only, not the folders above it, so a missing parent is reported as
   // not found.
   EXPECT_EQ(FileIO_Open(&fd, (dir / "nodir/x").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE),
             FILEIO_RESULT_NOTFOUND);

   ASSERT_EQ(FileIO_Open(&fd, (dir / "real").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // The stream is closed below while the handle stays in use, so fclose must not take the
   // handle's descriptor with it.
   FILE *stream = FileIO_DescriptorToStream(&fd);
   ASSERT_NE(stream, nullptr);
   char line[16] = {0};
   ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
   EXPECT_STREQ(line, "data+");
   fclose(stream);
   uint64 size = 0, alloc = 0;
   EXPECT_EQ(FileIO_GetAllocSize(&fd, &size, &alloc), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(size, 5u);
   // Not each file system can reserve space ahead, so EOPNOTSUPP counts as a pass. The request is
   // 1 MiB above the present allocation, so it is a real growth.
   EXPECT_TRUE(FileIO_SetAllocSize(&fd, alloc + 1024 * 1024) || errno == EOPNOTSUPP);
   EXPECT_EQ(FileIO_GetAllocSize(&fd, &size, &alloc), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(size, 5u) << "the allocation grows, the size does not";
   // Zero is below the file's size of 5 bytes. This call only reserves space and refuses such a
   // value; cutting the file is left to FileIO_Truncate.
   EXPECT_FALSE(FileIO_SetAllocSize(&fd, 0));
   EXPECT_EQ(errno, EINVAL);
   EXPECT_TRUE(FileIO_Truncate(&fd, 2));
   // The size is read by path, so the truncation is confirmed independently of the handle that
   // made it.
   EXPECT_EQ(FileIO_GetSizeByPath((dir / "real").c_str()), 2);
   EXPECT_GT(FileIO_GetModTime(&fd), 0);
   EXPECT_EQ(FileIO_Sync(&fd), 0);
   EXPECT_EQ(FileIO_GetIOAlignment(&fd), 512);
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd, 1ull << 40));
   FileIO_Close(&fd);
   EXPECT_EQ(FileIO_Access((dir / "real").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_RESULT_SUCCESS);
   // Unlike FileIO_Open, the access check reports a missing file as a generic failure, so callers
   // cannot tell it from other errors by the code.
   EXPECT_EQ(FileIO_Access((dir / "gone").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(FileIO_Access(nullptr, FILEIO_ACCESS_EXISTS), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(errno, EFAULT);
   // This returns a bare descriptor rather than a handle, so the caller closes it with close().
   int pfd = FileIO_PrivilegedPosixOpen((dir / "real").c_str(), O_RDONLY);
   EXPECT_GE(pfd, 0);
   close(pfd);

   // Closing the handle closes its descriptor, so it gets a duplicate and standard output stays
   // open. The POSIX flags must come back translated into the FILEIO ones.
   FileIOHandle w = FileIO_CreateFDPosix(dup(1), O_WRONLY | O_APPEND);
   EXPECT_EQ(FileIO_GetFlags(&w), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_APPEND);
   FileIO_Close(&w);
   ASSERT_EQ(FileIO_Open(&fd, (dir / "real").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // FALSE means success here, as with FileIO_Close.
   EXPECT_FALSE(FileIO_CloseAndUnlink(&fd));
   EXPECT_FALSE(filetest::Exists(dir / "real"));
}

// The main paths on each kind of volume at hand: the scratch folder on disk
// and, as root, a tmpfs and loop-mounted ext4 and vfat images. A volume that
// cannot set modes or owners (fusefat answers ENOSYS) fails the atomic update
// at its chmod step, and that failure must leave the target and no "~" file.
void MainPathsIn(const std::string &dir, uint64 maxSize = 0x400000000000ull,
                 bool setsModes = true) {
   // The same checks run on several volumes, so failures need to name the folder they happened in.
   SCOPED_TRACE(dir);
   FileIOHandle fd;
   std::string f = dir + "/sixty";
   EXPECT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_NOTFOUND);
   ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_SAFE),
             FILEIO_RESULT_SUCCESS);
   // Ten entries of 6 bytes are enough to be merged, so the coalescing path runs on this volume
   // too and must give 60 bytes.
   std::vector<std::string> ten(10, std::string(6, 'v'));
   auto v = Entries(ten);
   size_t done = 0;
   EXPECT_EQ(FileIO_Writev(&fd, v.data(), 10, 60, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 60u);
   char buf[100];
   EXPECT_EQ(FileIO_Pread(&fd, buf, 100, 0), FILEIO_RESULT_EOF);
   // The positioned read leaves the file position alone. It is still at 60 after the write, so
   // without this seek the plain read would find nothing.
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
   EXPECT_EQ(FileIO_Read(&fd, buf, 100, &done), FILEIO_RESULT_EOF);
   EXPECT_EQ(done, 60u);
   FileIO_Close(&fd);
   FileIOHandle again;
   EXPECT_EQ(FileIO_Open(&again, f.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE),
             FILEIO_RESULT_EXISTS);
   ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   FileIOHandle tmp;
   if (setsModes) {
      ASSERT_EQ(FileIO_AtomicTempFile(&fd, &tmp), FILEIO_RESULT_SUCCESS);
      ASSERT_EQ(FileIO_Write(&tmp, "new", 3, nullptr), FILEIO_RESULT_SUCCESS);
      EXPECT_EQ(ReadFile(f), std::string(60, 'v'));
      ASSERT_TRUE(FileIO_AtomicUpdate(&fd, &tmp));
      EXPECT_EQ(ReadFile(f), "new");
   } else {
      EXPECT_EQ(FileIO_AtomicTempFile(&fd, &tmp), FILEIO_RESULT_GENERIC);
      // The handle must come back invalid, so the caller has nothing to close or clean up after
      // the failure.
      EXPECT_FALSE(FileIO_IsValid(&tmp));
      EXPECT_EQ(ReadFile(f), std::string(60, 'v'));
   }
   // This holds for both branches: the update has renamed the file away, or the failed creation
   // has removed it.
   EXPECT_FALSE(filetest::Exists(f + "~"));
   FileIO_Close(&fd);
   uint64 max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(dir.c_str(), &max));
   EXPECT_EQ(max, maxSize);
}

TEST(FileIO, MainPathsOnDiskTmpfsAndExt4) {
   ScratchDir dir;
   // The disk check comes before the mounts, so it also runs without root, where the rest is
   // skipped.
   MainPathsIn(dir.Path());
   filetest::Mount tmpfs("tmpfs", "8");
   filetest::Mount ext4("ext4", "16");
   if (!tmpfs.Ok() || !ext4.Ok()) {
      GTEST_SKIP() << "needs root for tmpfs and loop mounts";
   }
   MainPathsIn(tmpfs.Point());
   MainPathsIn(ext4.Point());
}

TEST(FileIO, OversizedRequestsAreAProgrammingError) {
   char c;
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   // 0x80000000 is one more than a signed 32-bit number can hold. The handle is invalid on
   // purpose: the size alone must stop the process, without a usable file.
   EXPECT_DEATH(FileIO_Read(&fd, &c, (size_t)0x80000000u, nullptr), "NOT_IMPLEMENTED");
}

void ExpectFourGiBLimit(const std::string &dirPath) {
   std::string path = dirPath + "/f";
   WriteFile(path, "x");
   FileIOHandle fd;
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   // The largest file has 4 GiB minus one byte, 0xFFFFFFFF, and the next size up is refused. The
   // limit is asked for by handle here and by folder, by file and by path below.
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd, 0xFFFFFFFFull));
   EXPECT_FALSE(FileIO_SupportsFileSize(&fd, 0x100000000ull));
   FileIO_Close(&fd);
   uint64 max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(dirPath.c_str(), &max));
   EXPECT_EQ(max, 4294967295ull);
   ASSERT_TRUE(File_GetMaxFileSize(path.c_str(), &max)) << "probing the file itself";
   EXPECT_EQ(max, 4294967295ull);
   EXPECT_FALSE(File_SupportsFileSize(path.c_str(), 0x100000000ull));
   EXPECT_TRUE(File_SupportsFileSize(path.c_str(), 0xFFFFFFFFull));
   EXPECT_FALSE(File_SupportsLargeFiles(path.c_str()));
   // The one entry is the file written above; a probe file left behind would make it two. With a
   // null list pointer only the count is returned.
   EXPECT_EQ(File_ListDirectory(dirPath.c_str(), nullptr), 1) << "no probe file left";
}

// The "msdos" rule on any volume, through the file-system type seam.
TEST(FileIO, MsdosVolumesTakeFilesBelowFourGiB) {
   ScratchDir dir;
   FileIO_SetFsTypeForTest(0x4d44);
   // The scratch folder itself lies on an ordinary volume, so the lower limit can come only from
   // the type set through the seam.
   ExpectFourGiBLimit(dir.Path());
   FileIO_SetFsTypeForTest(0x00011954); // ufs
   uint64 max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(dir.Path().c_str(), &max));
   EXPECT_EQ(max, 4294967295ull);
   // Zero ends the override, so later tests see the real type of the volume again.
   FileIO_SetFsTypeForTest(0);
}

// Real images as root: ext4 on a loop device, vfat on a loop device or, where
// the kernel has no FAT driver, through fusefat.
TEST(FileIO, LoopMountedVfatAndExt4) {
   filetest::Mount ext4("ext4");
   if (!ext4.Ok()) {
      GTEST_SKIP() << "ext4 image: " << ext4.Why();
   }
   uint64 max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(ext4.Point().c_str(), &max));
   // The limit is that of the file system, not of the free space: an image of only 64 MB still
   // reports 64 TiB.
   EXPECT_EQ(max, 0x400000000000ull);
   EXPECT_TRUE(File_SupportsLargeFiles(ext4.Point().c_str()));
   filetest::Mount vfat("vfat");
   // The ext4 mount has worked, so root rights are there, and a missing vfat mount is a failure
   // rather than a reason to skip.
   ASSERT_TRUE(vfat.Ok()) << "vfat image: " << vfat.Why();
   SCOPED_TRACE(vfat.Fuse() ? "vfat through fusefat" : "vfat on a loop device");
   // This has to run first: it expects its own file to be the only entry, while MainPathsIn leaves
   // "sixty" in the folder.
   ExpectFourGiBLimit(vfat.Point());
   // Through fusefat the modes cannot be set, so the last argument selects the branch in which the
   // atomic update has to fail.
   MainPathsIn(vfat.Point(), 4294967295ull, !vfat.Fuse());
}

TEST(FileIO, MaxFileSizeOnOrdinaryVolumes) {
   ScratchDir dir;
   uint64 max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(dir.Path().c_str(), &max));
   EXPECT_EQ(max, 0x400000000000ull);
   // The folder was empty before the limit was determined and must be empty afterwards.
   EXPECT_EQ(File_ListDirectory(dir.Path().c_str(), nullptr), 0);
   // A null result pointer is refused with FALSE.
   EXPECT_FALSE(File_GetMaxFileSize(dir.Path().c_str(), nullptr));
   // The path does not exist, yet 1 GiB is accepted, so a size this small is answered without
   // looking at the volume.
   EXPECT_TRUE(File_SupportsFileSize("/nonexistent/x", 1ull << 30)) << "no disk access";
   // One byte above the limit returned for this same folder is refused.
   EXPECT_FALSE(File_SupportsFileSize(dir.Path().c_str(), 0x400000000001ull));
}

}  // namespace
