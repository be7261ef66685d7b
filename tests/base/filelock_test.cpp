// File locks: lock directories between forked processes, members of dead
// processes and other machines, bad members and junk, stale entry folders,
// the lock-open time-out of the file I/O layer, and device lock files.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "file/fileLockInt.h"
#include "file_test_util.h"

namespace {

using filetest::Exists;
using filetest::ScratchDir;

// Total milliseconds the code under test asked to sleep. A forked child counts in its own copy, so
// sleeps made there never show up in the parent.
std::atomic<uint64_t> sleptMs{0};
void CountSleep(uint32 ms) {
   sleptMs += ms;
}

// For as long as the object lives, sleeps are added up in sleptMs instead of being waited out, so
// a test can check a time-out as a number without spending that time. The destructor also runs
// when an ASSERT returns early, so the hook does not leak into the next test.
struct HookedSleeps {
   HookedSleeps() {
      sleptMs = 0;
      File_SetSleepFuncForTest(CountSleep);
   }
   ~HookedSleeps() { File_SetSleepFuncForTest(nullptr); }
};

pid_t DeadPid() {
   // The child ends at once and is reaped here. Without the waitpid it would stay a zombie, which
   // still owns its pid and would look like an existing process.
   pid_t pid = fork();
   if (pid == 0) {
      _exit(0);
   }
   int status;
   waitpid(pid, &status, 0);
   return pid;
}

// Writes a member file as another process or machine would.
void PlantMember(const std::string &lockDir, const std::string &name, const std::string &machine,
                 const std::string &execID, uint32 number, bool exclusive) {
   // The result is ignored because the folder may already exist from an earlier step of the test.
   mkdir(lockDir.c_str(), 0700);
   char *text = FileLockMemberText(machine.c_str(), execID.c_str(), number, exclusive,
                                   lockDir.c_str());
   std::string data(text);
   free(text);
   // Pads the text with NUL bytes to the full member size. BadMembersAndJunkAreRemoved shows that
   // a member one byte too short or too long is thrown out, so an unpadded one would test the
   // wrong thing.
   data.resize(FILELOCK_DATA_SIZE, '\0');
   filetest::WriteFile(lockDir + "/" + name, data);
}

int CountMembers(const std::string &lockDir) {
   // Only names starting with 'M' count. The D and E entries that belong to taking a lock are left
   // out, so the result is the number of holders and waiters.
   char **names = nullptr;
   int n = File_ListDirectory(lockDir.c_str(), &names);
   int m = 0;
   for (int i = 0; i < n; i++) {
      m += names[i][0] == 'M';
   }
   File_FreeList(names, n);
   return m;
}

// Runs body in a forked child; the exit code is what body returns.
pid_t Child(const std::function<int()> &body) {
   // The child gets a copy of everything, held tokens included, but an EXPECT failing there would
   // not reach the parent's test result. So the body reports through its exit code, of which the
   // system keeps the low 8 bits. _exit skips the exit handlers and buffered output inherited from
   // the parent.
   pid_t pid = fork();
   if (pid == 0) {
      _exit(body());
   }
   return pid;
}

// Gives the exit code (0 or more), the negated signal number if a signal ended the child, or -100
// if it ran past the limit. A child killed by SIGKILL from elsewhere gives -9, so it cannot be
// mixed up with the time-out. Polling with WNOHANG keeps a child stuck on a lock from hanging the
// whole test run.
int Wait(pid_t pid, int seconds = 20) {
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   int status = 0;
   while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         return -100;
      }
      usleep(2000);
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(FileLock, SharedHoldersDoNotWaitExclusiveOnesDo) {
   ScratchDir dir;
   std::string file = dir / "data";
   int err = -1;
   // TRUE asks for a shared lock and the wait of 0 means giving up at once if someone is in the
   // way.
   FileLockToken *shared = FileLock_Acquire(file.c_str(), TRUE, 0, &err, nullptr);
   ASSERT_NE(shared, nullptr) << err;
   EXPECT_TRUE(Exists(file + ".lck"));
   EXPECT_TRUE(FileLock_IsHeld(file.c_str(), &err, nullptr));
   char *p = FileLock_TokenPathName(shared);
   EXPECT_EQ(std::string(p), file);
   free(p);

   // A second shared holder in another process gets it at once.
   pid_t c = Child([&] {
      int e;
      FileLockToken *t = FileLock_Acquire(file.c_str(), TRUE, 0, &e, nullptr);
      if (t == nullptr) {
         return 1;
      }
      return FileLock_Release(t, &e, nullptr) ? 0 : 2;
   });
   EXPECT_EQ(Wait(c), 0);

   // An exclusive one does not get it while the shared holder stays.
   c = Child([&] {
      int e = -1;
      FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, 0, &e, nullptr);
      // A null token with an error of 0 is how a time-out is told from a real failure, which
      // leaves an errno value, so both are checked.
      return t == nullptr && e == 0 ? 0 : 1;
   });
   EXPECT_EQ(Wait(c), 0) << "no wait: timed out at once (err 0)";
   EXPECT_EQ(CountMembers(file + ".lck"), 1) << "the timed-out member is gone";

   // A waiting exclusive one gets it once the holder lets go.
   int ready[2];
   // The byte in the pipe tells the parent that the child is running. The parent closes its own
   // write end before reading, so if the child dies early the read returns 0 and the ASSERT fails
   // instead of blocking for good.
   ASSERT_EQ(pipe(ready), 0);
   c = Child([&]() -> int {
      close(ready[0]);
      if (write(ready[1], "x", 1) != 1) {
         return 99;
      }
      int e = -1;
      FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, 15000, &e, nullptr);
      if (t == nullptr) {
         // Exit code 10 means the wait timed out, a larger one is 10 plus the error number.
         return 10 + e;
      }
      FileLock_Release(t, &e, nullptr);
      return 0;
   });
   close(ready[1]);
   char b;
   ASSERT_EQ(read(ready[0], &b, 1), 1);
   close(ready[0]);
   // Two members are the shared holder's and the waiter's. Releasing before the second one appears
   // could let the child take a free lock, and the waiting path would go untested.
   ASSERT_TRUE(basetest::WaitFor([&] { return CountMembers(file + ".lck") == 2; },
                                 std::chrono::seconds(20)))
      << "the waiter's member appears";
   EXPECT_TRUE(FileLock_Release(shared, &err, nullptr));
   EXPECT_EQ(Wait(c), 0);
   EXPECT_FALSE(Exists(file + ".lck")) << "the last release removes the lock folder";
   EXPECT_FALSE(FileLock_IsHeld(file.c_str(), &err, nullptr));
   EXPECT_EQ(err, 0);
}

TEST(FileLock, OrderByNumberThenMemberName) {
   // FileLockMustWaitFor(first, second) tells whether the second must wait for the first. With
   // both numbers at 5 the names decide, so M00042 waits for M00017. Once b has number 4 against
   // 5, a waits for b although M00042 sorts later. The rule is skipped when both are shared, but
   // one exclusive side is enough to bring it back.
   FileLockValues a = {}, b = {};
   a.lockType = (char *)"X";
   b.lockType = (char *)"X";
   a.memberName = (char *)"M00017.lck";
   b.memberName = (char *)"M00042.lck";
   a.lamportNumber = b.lamportNumber = 5;
   EXPECT_TRUE(FileLockMustWaitFor(&a, &b)) << "M00017 goes before M00042";
   EXPECT_FALSE(FileLockMustWaitFor(&b, &a));
   b.lamportNumber = 4;
   EXPECT_TRUE(FileLockMustWaitFor(&b, &a)) << "the smaller number first";
   EXPECT_FALSE(FileLockMustWaitFor(&a, &b));
   a.lockType = (char *)"S";
   b.lockType = (char *)"S";
   EXPECT_FALSE(FileLockMustWaitFor(&b, &a)) << "shared holders never wait for each other";
   b.lockType = (char *)"X";
   EXPECT_TRUE(FileLockMustWaitFor(&b, &a)) << "a shared one waits for an earlier exclusive";
}

TEST(FileLock, DeadLocalHolderIsRemovedOtherMachinesAreKept) {
   ScratchDir dir;
   HookedSleeps sleeps;
   std::string file = dir / "f";
   std::string lockDir = file + ".lck";
   char *normal = realpath(dir.Path().c_str(), nullptr);
   std::string realLockDir = std::string(normal) + "/f.lck";
   free(normal);
   pid_t dead = DeadPid();
   // The machine is ours but the pid is dead. An exclusive member numbered 1 would stand in the
   // way, as M00009 does further down, so getting the lock with a wait of 0 shows that this one
   // was removed during the scan.
   PlantMember(lockDir, "M00007.lck", FileLockMachineID(), std::to_string(dead) + "-1", 1,
               true);
   int err = -1;
   basetest::LogCapture log;
   FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, 0, &err, nullptr);
   ASSERT_NE(t, nullptr) << err << log.All();
   EXPECT_FALSE(Exists(lockDir + "/M00007.lck")) << "the dead holder's member is gone";
   EXPECT_TRUE(log.Contains("invalid executionID"));
   FileLock_Release(t, &err, nullptr);

   // Another machine's member is never removed: the waiter times out.
   PlantMember(lockDir, "M00009.lck", "uuid=another-machine", std::to_string(dead) + "-1", 1,
               true);
   // Cleared so that the check below counts only the sleeps of this wait. With the hook in place
   // the 3000 ms pass in the counter, not on the clock.
   sleptMs = 0;
   t = FileLock_Acquire(file.c_str(), FALSE, 3000, &err, nullptr);
   EXPECT_EQ(t, nullptr);
   EXPECT_EQ(err, 0) << "a time-out";
   EXPECT_GE(sleptMs.load(), 3000u);
   // The pid in this member is just as dead as before, but a local process table says nothing
   // about another machine, so the holder has to be taken as alive.
   EXPECT_TRUE(Exists(lockDir + "/M00009.lck"));
   EXPECT_EQ(CountMembers(lockDir), 1) << "our own member went away after the time-out";
   EXPECT_TRUE(log.Contains("due to another machine 'uuid=another-machine'"));

   // The same member seen from a process whose identity is that machine is local and dead.
   pid_t c = Child([&] {
      // Done in the child, so the parent keeps its real machine identity for the steps that
      // follow.
      FileLock_SetMachineIDForTest("uuid=another-machine");
      int e;
      FileLockToken *tok = FileLock_Acquire(file.c_str(), FALSE, 0, &e, nullptr);
      return tok != nullptr && FileLock_Release(tok, &e, nullptr) ? 0 : 1;
   });
   EXPECT_EQ(Wait(c), 0);
   EXPECT_FALSE(Exists(lockDir + "/M00009.lck"));

   // Our own process identity with another location checksum: the folder was moved.
   char *ownId = FileLockExecutionID(getpid());
   std::string mine = ownId != nullptr ? ownId : "";
   free(ownId);
   ASSERT_FALSE(mine.empty());
   PlantMember(lockDir, "M00011.lck", FileLockMachineID(), mine, 1, true);
   {
      // Rewrite its checksum.
      std::string data = filetest::ReadFile(lockDir + "/M00011.lck");
      // The value starts after the three characters "lc=" and ends at the first NUL of the
      // padding.
      size_t at = data.find("lc=");
      size_t end = data.find('\0', at);
      uint32 real = (uint32)std::stoul(data.substr(at + 3, end - at - 3));
      // One more than the real checksum is sure to differ from it. The new text can be a digit
      // longer, such as 9 becoming 10, so the data is cut back to the fixed size before it is
      // written. Otherwise the member would be rejected for its length instead of its location.
      data.replace(at, end - at, "lc=" + std::to_string(real + 1));
      data.resize(FILELOCK_DATA_SIZE, '\0');
      filetest::WriteFile(lockDir + "/M00011.lck", data);
   }
   t = FileLock_Acquire(file.c_str(), FALSE, 0, &err, nullptr);
   ASSERT_NE(t, nullptr) << err << log.All();
   EXPECT_TRUE(log.Contains("lock file has been moved."));
   FileLock_Release(t, &err, nullptr);
   (void)realLockDir;
}

TEST(FileLock, BadMembersAndJunkAreRemoved) {
   ScratchDir dir;
   HookedSleeps sleeps;
   std::string file = dir / "f";
   std::string lockDir = file + ".lck";
   mkdir(lockDir.c_str(), 0700);
   std::string good = "uuid=x 1-1 1 X 1 lc=1";
   auto padded = [](std::string s, size_t n) {
      s.resize(n, '\0');
      return s;
   };
   // Five fixed fields and twelve name=value pairs make 17 fields, one more than the 16-entry
   // argument arrays used with the parser below.
   std::string seventeen = "uuid=x 1-1 1 X 1";
   for (int i = 0; i < 12; i++) {
      seventeen += " a=b";
   }
   // Each of the first seven has a valid member name and one fault in its content: a size of 511
   // or 513 bytes, four fields, 17 fields, no space or NUL at all, a lock type of Q, or an extra
   // field without '='. The last two have names that do not fit the member pattern, so their
   // content does not matter.
   std::vector<std::pair<std::string, std::string>> bad = {
      {"M00001.lck", padded(good, 511)},
      {"M00002.lck", padded(good, 513)},
      {"M00003.lck", padded("uuid=x 1-1 1 X", 512)},
      {"M00004.lck", padded(seventeen, 512)},
      {"M00005.lck", std::string(512, 'A')},
      {"M00006.lck", padded("uuid=x 1-1 1 Q 1 lc=1", 512)},
      {"M00008.lck", padded("uuid=x 1-1 1 X 1 novalue", 512)},
      {"junk", "whatever"},
      {"M1.lck", "short name"},
   };
   for (auto &b : bad) {
      filetest::WriteFile(lockDir + "/" + b.first, b.second);
   }
   basetest::LogCapture log;
   int err = -1;
   // With no wait allowed, the lock is granted only if none of the entries is taken for an earlier
   // holder.
   FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, 0, &err, nullptr);
   ASSERT_NE(t, nullptr) << err << log.All();
   for (auto &b : bad) {
      EXPECT_FALSE(Exists(lockDir + "/" + b.first)) << b.first;
   }
   EXPECT_TRUE(log.Contains("removing problematic lock file"));
   EXPECT_TRUE(log.Contains("invalid file name"));
   FileLock_Release(t, &err, nullptr);
}

TEST(FileLock, ParserAcceptsTheFormsItShould) {
   // The accepted rows have at least five fields, with optional name=value pairs after them. The
   // rejected ones have an empty value, an empty name, a number that is not numeric, or
   // 99999999999, which does not fit in 32 bits (the largest is 4294967295).
   struct {
      std::string text;
      bool ok;
   } rows[] = {
      {"uuid=m 12-34 7 S 34 lc=99", true},
      {"uuid=m 12-34 7 X 34", true},
      {"oldid 12 7 X 34 extra", true}, // older six-field form, rewritten
      {"uuid=m 12-34 7 X 34 lc=1 a=b c=d", true},
      {"uuid=m 12-34 7 X 34 lc=", false},
      {"uuid=m 12-34 7 X 34 =v", false},
      {"uuid=m 12-34 x7 X 34", false},
      {"uuid=m 12-34 99999999999 X 34", false},
      {"", false},
   };
   for (auto &row : rows) {
      // A fresh zeroed buffer for each row looks like a NUL-padded member file, and nothing the
      // parser changed in the last row carries over.
      char buf[FILELOCK_DATA_SIZE] = {0};
      memcpy(buf, row.text.data(), row.text.size());
      char *argv[16];
      uint32 argc;
      FileLockValues v = {};
      EXPECT_EQ(FileLockParseArgs(buf, sizeof buf, argv, &argc, &v), row.ok) << row.text;
      if (row.ok) {
         EXPECT_EQ(v.lamportNumber, 7u);
      }
   }
   char buf[FILELOCK_DATA_SIZE] = {0};
   strcpy(buf, "oldid 12 7 X 34 extra");
   char *argv[16];
   uint32 argc;
   FileLockValues v = {};
   ASSERT_TRUE(FileLockParseArgs(buf, sizeof buf, argv, &argc, &v));
   // The older form has the bare pid in its second field. The parser joins it to the fifth field,
   // so 12 and 34 become "12-34", the same shape as in the newer form.
   EXPECT_STREQ(v.executionID, "12-34");
   EXPECT_STREQ(v.lockType, "X");
   strcpy(buf, "uuid=m 12-34 7 S 34 lc=99");
   ASSERT_TRUE(FileLockParseArgs(buf, sizeof buf, argv, &argc, &v));
   EXPECT_STREQ(v.locationChecksum, "99");
}

TEST(FileLock, MachineAndExecutionIdentities) {
   const char *id = FileLockMachineID();
   ASSERT_NE(id, nullptr);
   // Fields in a member file are separated by spaces, so a space inside the machine identity would
   // shift all the fields after it.
   EXPECT_EQ(std::string(id).find(' '), std::string::npos);
   EXPECT_TRUE(FileLockOldMachineIDMatch(id, id));
   EXPECT_FALSE(FileLockOldMachineIDMatch("uuid=a", "uuid=b"));
   EXPECT_TRUE(FileLockOldMachineIDMatch("uuid=a", "uuid=a"));
   EXPECT_FALSE(FileLockOldMachineIDMatch("AAAAAAAAAAAAAAAA", "uuid=a"));
   char *me = FileLockExecutionID(getpid());
   ASSERT_NE(me, nullptr);
   EXPECT_TRUE(FileLockValidExecutionID(me));
   // The pid is alive, but the part after the dash does not match this process. That is what tells
   // a crashed holder from a new process that was given the same number.
   std::string reused = std::to_string(getpid()) + "-12345";
   EXPECT_FALSE(FileLockValidExecutionID(reused.c_str())) << "another start time: a reused pid";
   // Without the second part only the existence of the pid can be checked, so the live one passes
   // and the dead one below fails.
   EXPECT_TRUE(FileLockValidExecutionID(std::to_string(getpid()).c_str()));
   pid_t dead = DeadPid();
   EXPECT_FALSE(FileLockValidExecutionID(std::to_string(dead).c_str()));
   EXPECT_EQ(FileLockExecutionID(dead), nullptr);
   basetest::LogCapture log;
   // An ID that cannot be read proves nothing about its owner. Counting it as valid keeps the
   // member in place, where the opposite could remove a lock that is still held.
   EXPECT_TRUE(FileLockValidExecutionID("garbage"));
   EXPECT_TRUE(log.Contains("Assuming valid"));
   free(me);
   EXPECT_EQ(FileLockLocationChecksum(""), 5381u);
}

TEST(FileLock, StaleEntryFolderIsClearedAfterAboutEightSecondsOfScans) {
   ScratchDir dir;
   HookedSleeps sleeps;
   std::string file = dir / "f";
   std::string lockDir = file + ".lck";
   mkdir(lockDir.c_str(), 0700);
   // An entry folder and its E file without a member, as left by a process that died in the middle
   // of asking for the lock. A scan cannot tell this from a slow live process, so it has to wait
   // before clearing them.
   mkdir((lockDir + "/D00005.lck").c_str(), 0700);
   filetest::WriteFile(lockDir + "/E00005.lck", "");
   basetest::LogCapture log;
   int err = -1;
   // A wait of -1 lasts through the eight seconds of scanning, where a wait of 0 would give up.
   FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, -1, &err, nullptr);
   ASSERT_NE(t, nullptr) << err;
   EXPECT_FALSE(Exists(lockDir + "/D00005.lck"));
   EXPECT_FALSE(Exists(lockDir + "/E00005.lck"));
   EXPECT_GE(sleptMs.load(), 8000u);
   EXPECT_LE(sleptMs.load(), 8600u);
   EXPECT_TRUE(log.Contains("discarding D00005.lck data from"));
   FileLock_Release(t, &err, nullptr);
}

TEST(FileLock, FileIOLockOpenTimesOutAfterTwoAndAHalfSeconds) {
   ScratchDir dir;
   std::string file = dir / "locked";
   filetest::WriteFile(file, "x");
   int err;
   // The same process holds the lock and then asks for it again through FileIO_Open. That still
   // conflicts, since a lock belongs to its token and not to the process.
   FileLockToken *t = FileLock_Acquire(file.c_str(), FALSE, 0, &err, nullptr);
   ASSERT_NE(t, nullptr);
   // Installed after the first lock is taken, so the counter holds only what FileIO_Open slept.
   HookedSleeps sleeps;
   basetest::LogCapture log;
   FileIOHandle fd;
   EXPECT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
                         FILEIO_OPEN),
             FILEIO_RESULT_LOCK);
   EXPECT_GE(sleptMs.load(), 2500u);
   EXPECT_LE(sleptMs.load(), 2700u);
   EXPECT_TRUE(log.Contains("FileIO_Lock on '" + file + "' failed: Lock timed out"));
   FileLock_Release(t, &err, nullptr);
   ASSERT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
                         FILEIO_OPEN),
             FILEIO_RESULT_SUCCESS);
   EXPECT_TRUE(FileLock_IsHeld(file.c_str(), &err, nullptr));
   FileIO_Close(&fd);
   EXPECT_FALSE(FileLock_IsHeld(file.c_str(), &err, nullptr)) << "closing releases";
   // A read-only folder gives a shared lock implicitly (not as root, which may write anyway).
   if (geteuid() != 0) {
      // Mode 0500 takes away write permission, so no lock folder can be created beside the file,
      // yet the open must succeed. The mode is put back afterwards so that entries in the folder
      // can be removed again.
      chmod(dir.Path().c_str(), 0500);
      ASSERT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
                            FILEIO_OPEN),
                FILEIO_RESULT_SUCCESS);
      FileIO_Close(&fd);
      chmod(dir.Path().c_str(), 0700);
   }
}

TEST(FileLock, LockFoldersTakeTheUmask) {
   ScratchDir dir;
   // The umask belongs to the whole process, so it is restored before the first ASSERT could leave
   // the test. The expected mode is 0777 without the 022 bits, which is 0755.
   mode_t old = umask(022);
   int err;
   FileLockToken *t = FileLock_Acquire((dir / "u").c_str(), TRUE, 0, &err, nullptr);
   umask(old);
   ASSERT_NE(t, nullptr);
   struct stat st;
   ASSERT_EQ(stat((dir / "u.lck").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0755u) << "not world-writable under a 022 umask";
   FileLock_Release(t, &err, nullptr);
}

// --- device locks ---------------------------------------------------------

void DeviceTakeoverRace(const std::string &lockDir) {
   // Two children try at the same moment to take over a lock file left by a dead process, and
   // exactly one may win. Five rounds give a bad interleaving more chances to show.
   FileLock_SetDeviceLockDirForTest(lockDir.c_str());
   for (int round = 0; round < 5; round++) {
      std::string lockFile = lockDir + "/LCK..ttyT";
      filetest::WriteFile(lockFile,
                          std::to_string(DeadPid()) + " " + FileLockMachineID() + "\n");
      // The pipe is a starting gate. A read on it returns 0 only when all write ends are closed,
      // so each child closes its own copy first, and both are let go when the parent closes the
      // last one.
      int go[2];
      ASSERT_EQ(pipe(go), 0);
      std::vector<pid_t> kids;
      for (int i = 0; i < 2; i++) {
         kids.push_back(Child([&] {
            close(go[1]);
            char b;
            if (read(go[0], &b, 1) != 0) {
               return 9;
            }
            int r = FileLock_AcquireDevice("ttyT");
            // Stay alive until both have tried, so the winner's lock stays valid.
            usleep(300000);
            // Exit codes cannot be negative, so the result is shifted by one: -1 for an error
            // becomes 0, 0 for held becomes 1 and 1 for taken becomes 2.
            return r + 1;
         }));
      }
      close(go[0]);
      close(go[1]);
      int a = Wait(kids[0]);
      int b = Wait(kids[1]);
      EXPECT_EQ(std::min(a, b), 1) << "round " << round << ": one finds it held";
      EXPECT_EQ(std::max(a, b), 2) << "round " << round << ": one wins";
      // The winner exits without releasing, so its lock file is removed here.
      unlink(lockFile.c_str());
   }
   FileLock_SetDeviceLockDirForTest(nullptr);
}

TEST(FileLockDevice, AcquireReleaseAndStaleTakeoverOnADiskFolder) {
   ScratchDir dir;
   FileLock_SetDeviceLockDirForTest(dir.Path().c_str());
   EXPECT_EQ(FileLock_AcquireDevice("ttyA"), 1);
   std::string line = filetest::ReadFile(dir / "LCK..ttyA");
   EXPECT_EQ(line, std::to_string(getpid()) + " " + FileLockMachineID() + "\n");
   EXPECT_FALSE(Exists(dir / ("LTMP..ttyA.t" + std::to_string(getpid()))));
   // The live process is this one, so asking twice is refused even for the owner.
   EXPECT_EQ(FileLock_AcquireDevice("ttyA"), 0) << "held by a live process";
   EXPECT_TRUE(FileLock_ReleaseDevice("ttyA"));
   EXPECT_FALSE(FileLock_ReleaseDevice("ttyA"));
   // Pid 1 exists on this machine too, but the machine name differs, so the pid must not be judged
   // here at all.
   filetest::WriteFile(dir / "LCK..ttyB", "1 uuid=far-away\n");
   EXPECT_EQ(FileLock_AcquireDevice("ttyB"), 0) << "another machine's lock stays";
   filetest::WriteFile(dir / "LCK..ttyC", "garbage");
   EXPECT_EQ(FileLock_AcquireDevice("ttyC"), 1) << "a bad lock file is taken over";

   // A planted temporary link is not followed into another file.
   char tmpName[64];
   // The name the lock code will use for its temporary file, with the pid padded to five digits:
   // pid 42 gives t00042. The link leads to a missing file, so opening it with plain creation
   // would make "victim".
   snprintf(tmpName, sizeof tmpName, "LTMP..ttyD.t%05d", (int)getpid());
   ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / tmpName).c_str()), 0);
   EXPECT_EQ(FileLock_AcquireDevice("ttyD"), -1);
   EXPECT_FALSE(Exists(dir / "victim"));
   FileLock_SetDeviceLockDirForTest(nullptr);

   DeviceTakeoverRace(dir.Path());
}

TEST(FileLockDevice, TmpfsUsesExclusiveCreation) {
   filetest::Mount tmpfs("tmpfs", "8");
   if (!tmpfs.Ok()) {
      GTEST_SKIP() << "needs root to mount a tmpfs";
   }
   FileLock_SetDeviceLockDirForTest(tmpfs.Point().c_str());
   basetest::LogCapture log;
   EXPECT_EQ(FileLock_AcquireDevice("ttyA"), 1);
   EXPECT_FALSE(log.Contains("Unknown filesystem"));
   // On tmpfs the link is planted under the lock's final name, since the lock file is created
   // there directly, without a temporary file first.
   ASSERT_EQ(symlink((tmpfs.Point() + "/victim").c_str(), (tmpfs.Point() + "/LCK..ttyL").c_str()),
             0);
   EXPECT_EQ(FileLock_AcquireDevice("ttyL"), -1) << "a planted lock link is not followed";
   EXPECT_FALSE(Exists(tmpfs.Point() + "/victim"));
   FileLock_SetDeviceLockDirForTest(nullptr);
   DeviceTakeoverRace(tmpfs.Point());
}

}  // namespace
