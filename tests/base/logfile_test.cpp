// Log set-up and the log file: the default file with its header and the
// lines written before set-up, destinations, throttling with an injected
// timer, discarded bytes on a full volume, size rotation, switches, links,
// clean-up of old files, and syslog replay (as root, in a private mount
// namespace with a socket at /dev/log).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "file_test_util.h"
#include "log/log.h"
#include "log/logInt.h"
#include "pref/pref.h"

namespace {

using filetest::Exists;
using filetest::ReadFile;
using filetest::ScratchDir;

// Each scenario runs in a forked child: the log is one state per process.
void InChild(const std::function<std::string()> &body) {
   // The body returns an empty string on success, else the failure text. The child turns that into
   // exit status 0 or 1, because a gtest failure recorded in the child would not reach the parent.
   basetest::ChildResult r = basetest::RunChild([&] {
      Log_Exit(); // start from an empty ring, whatever the parent logged
      std::string failure = body();
      if (!failure.empty()) {
         fprintf(stderr, "%s\n", failure.c_str());
         _exit(1);
      }
      // _exit skips exit handlers and static destructors, which the child has inherited from the
      // test runner.
      _exit(0);
   });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
}

// Returns from the enclosing body, so it fits only functions returning std::string, and the steps
// after a failed check, Log_Exit included, are skipped. The child ends right afterwards.
#define CHECK(cond, what)                                                                    \
   do {                                                                                      \
      if (!(cond)) {                                                                         \
         return std::string(what) + " [" #cond "]";                                         \
      }                                                                                      \
   } while (0)

bool Has(const std::string &text, const std::string &part) {
   return text.find(part) != std::string::npos;
}

TEST(LogFile, InitMakesTheDefaultFileWithHeaderRingLinesThenItsOwn) {
   ScratchDir dir;
   InChild([&]() -> std::string {
      // The default log folder is derived from this variable, so the test writes under the scratch
      // folder and not in the user's home.
      setenv("XDG_STATE_HOME", dir.Path().c_str(), 1);
      // A fixed umask makes the mode check independent of the caller: 0640 with 022 masked out is
      // still 0640.
      umask(022);
      Log("written before set-up\n");
      CHECK(Log_Init("tools"), "set-up failed");
      Log("after set-up\n");
      // The body runs in the child, so getpid() gives the same process number that the log puts in
      // its file name.
      std::string path = dir / ("Corvane/corvane-tools-" + std::to_string(getpid()) + ".log");
      CHECK(Log_GetFileName() != nullptr && path == Log_GetFileName(), "file name");
      struct stat st;
      CHECK(stat(path.c_str(), &st) == 0, "no file at " + path);
      CHECK((st.st_mode & 0777) == 0640, "mode");
      std::string text = ReadFile(path);
      size_t header = text.find("Log for ");
      size_t bits = text.find("The process is 64-bit.");
      size_t host = text.find("Host is ");
      size_t early = text.find("written before set-up");
      size_t own = text.find("after set-up");
      CHECK(header != std::string::npos && bits != std::string::npos &&
               host != std::string::npos,
            "header missing:\n" + text);
      // Lines held in the memory ring must follow the header but precede anything logged after
      // set-up.
      CHECK(header < early && early < own, "order:\n" + text);
      CHECK(Has(text, " pid=" + std::to_string(getpid()) + " "), "pid in header");
      CHECK(Has(text, "I120: after set-up\n"), "prefix:\n" + text);
      CHECK(Log_IsEnabled(), "enabled");
      CHECK(Log_RemoveFile(FALSE), "remove");
      CHECK(!Exists(path), "still there");
      Log_Exit();
      CHECK(Log_GetFileName() == nullptr, "name after exit");
      return "";
   });
}

TEST(LogFile, DestinationLists) {
   basetest::LogCapture log;
   // The bits are 1 for none, 2 for the file and 4 for syslog, so file and syslog together give 6.
   // A rejected list falls back to 2 with a warning: a space, a repeated destination, "none"
   // beside another name or a trailing comma is enough.
   struct {
      const char *value;
      uint32 bits;
      bool warns;
   } rows[] = {
      {"file", 2, false},          {"disk", 2, false},        {"syslog", 4, false},
      {"none", 1, false},          {"", 0, false},            {"file,syslog", 6, false},
      {"disk-and-syslog", 6, false}, {"syslog-and-disk", 6, false},
      {"syslog, file", 2, true},   {"file,disk", 2, true},    {"none,file", 2, true},
      {"bogus", 2, true},          {"file,", 2, true},
   };
   for (auto &row : rows) {
      // The capture spans the whole loop, so a warning is detected by the growth in line count for
      // this row.
      size_t before = log.Lines().size();
      EXPECT_EQ(Log_ParseDestinations("log.destination", row.value), row.bits) << row.value;
      bool warned = log.Lines().size() > before;
      EXPECT_EQ(warned, row.warns) << row.value;
   }
   // A missing value means the file, unlike the empty string above, which gives 0 without a
   // warning.
   EXPECT_EQ(Log_ParseDestinations("log.destination", nullptr), 2u);
   EXPECT_TRUE(log.Contains("LogGetDestinations: invalid log.destination content (syslog, file); "
                            "ignored"));
}

TEST(LogFile, DefaultsAndSyslogIdentity) {
   LogOutputParams p;
   Log_DefaultParams(&p, nullptr, "x.log.fileName", "x");
   EXPECT_EQ(p.version, LOG_OUTPUT_PARAMS_VERSION);
   // With no explicit path the log manages its own file. Passing a path, as the last call of this
   // test does, turns that off.
   EXPECT_TRUE(p.manageFile);
   EXPECT_EQ(p.permissions, 0640u);
   EXPECT_EQ(p.keepOld, 3u);
   EXPECT_EQ(p.throttleThreshold, 1000000u);
   EXPECT_EQ(p.throttleBytesPerSec, 1000u);
   EXPECT_EQ(p.logMinLevel, 120);
   Log_ReadParams("tools", &p);
   EXPECT_STREQ(p.syslogId, "tools");
   // A null prefix selects the default identity.
   Log_ReadParams(nullptr, &p);
   EXPECT_STREQ(p.syslogId, "corvane");
   // 126 single bytes and two 2-byte characters make 130 bytes. A cut at 127 would split the first
   // of those characters, so the identity ends at 126.
   std::string longPrefix(126, 'a');
   longPrefix += "\xc3\xa9\xc3\xa9";
   Log_ReadParams(longPrefix.c_str(), &p);
   EXPECT_EQ(strlen(p.syslogId), 126u) << "cut before a character that does not fit";
   Log_DefaultParams(&p, "/x", nullptr, nullptr);
   EXPECT_FALSE(p.manageFile);
}

// Loads the preference store from files in dir only, then applies overrides.
bool LoadPrefs(const std::string &dir, const std::vector<std::string> &pairs) {
   // Each dictionary gets a path of its own, prefs-0 to prefs-4, inside the given folder, so
   // settings installed on the machine cannot affect the result.
   const PreferenceDictionary files[] = {PREF_GLOBAL_SETTINGS, PREF_USER_PREFERENCES,
                                         PREF_USER_DEFAULTS, PREF_HOST_DEFAULTS,
                                         PREF_SITE_DEFAULTS};
   int i = 0;
   for (PreferenceDictionary d : files) {
      Preference_SetFilePath(d, (dir + "/prefs-" + std::to_string(i++)).c_str());
   }
   // The paths must be set before this call, and the overrides come after it because they act on
   // the loaded store.
   if (!Preference_Init()) {
      return false;
   }
   for (const auto &p : pairs) {
      Preference_SetOverride(p.c_str(), TRUE);
   }
   return true;
}

TEST(LogFile, SettingsFromThePreferenceStore) {
   ScratchDir dir;
   InChild([&]() -> std::string {
      setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
      setenv("XDG_STATE_HOME", dir.Path().c_str(), 1);
      // These pairs mix keys with the "tools." prefix and plain "log." keys. Both kinds must be
      // found when parameters are read for "tools".
      CHECK(LoadPrefs(dir.Path(), {"log.destination=syslog, file",
                                   "tools.log.keepOld=7", "log.throttleBytesPerSec=0",
                                   "tools.log.syslogID=toolsid", "log.permissions=0600",
                                   "log.useThreadName=FALSE"}),
            "store");
      basetest::LogCapture log;
      LogOutputParams p;
      Log_DefaultParams(&p, nullptr, nullptr, "tools");
      Log_ReadParams("tools", &p);
      CHECK(log.Contains("invalid log.destination content (syslog, file); ignored"),
            "no warning:\n" + log.All());
      // systemLoggerUse is 0 for the file alone, 1 for file and syslog, and 2 for syslog alone.
      CHECK(p.systemLoggerUse == 0, "destinations fall back to the file");
      CHECK(p.keepOld == 7, "prefixed key");
      // A preference of 0 is stored as the largest uint32, a rate that is never exceeded. A stored
      // 0 has the opposite effect, as the next setting shows.
      CHECK(p.throttleBytesPerSec == (uint32)-1, "0 means no throttling");
      CHECK(std::string(p.syslogId) == "toolsid", "syslog identity");
      CHECK(!p.useThreadName, "switch");
      CHECK(p.permissions == 0600, "permissions");
      // This switch wins over the throttle preference of 0 that is still set, and stores a real
      // rate of 0.
      Preference_SetOverride("log.noLogAfterThreshold=TRUE", TRUE);
      Preference_SetOverride("log.destination=file,syslog", TRUE);
      // Defaults are filled in again before each reading, so no value from the previous round can
      // satisfy a check.
      Log_DefaultParams(&p, nullptr, nullptr, "tools");
      Log_ReadParams("tools", &p);
      CHECK(p.throttleBytesPerSec == 0, "nothing after the threshold");
      CHECK(p.systemLoggerUse == 1, "file and syslog");
      Preference_SetOverride("log.destination=syslog", TRUE);
      Log_DefaultParams(&p, "/x.log", nullptr, "tools");
      Log_ReadParams("tools", &p);
      // Syslog alone drops even a file name that was passed in explicitly.
      CHECK(p.systemLoggerUse == 2 && p.fileName == nullptr, "syslog only");
      Preference_SetOverride("log.destination=file,disk", TRUE);
      Log_DefaultParams(&p, nullptr, nullptr, "tools");
      Log_ReadParams("tools", &p);
      CHECK(log.Contains("invalid log.destination content (file,disk); ignored"), "file,disk");
      Preference_SetOverride("logging=FALSE", TRUE);
      Log_DefaultParams(&p, "/x.log", "c", "tools");
      Log_ReadParams("tools", &p);
      // Turning logging off clears the file, the config key and syslog together.
      CHECK(p.fileName == nullptr && p.config == nullptr && p.systemLoggerUse == 0, "logging off");
      Preference_SetOverride("logging=TRUE", TRUE);
      Preference_SetOverride("log.destination=file", TRUE);
      // The file named by the config key wins over the default name.
      std::string named = dir / "named.log";
      // Log_Init builds its parameters from the store, so the local p plays no part from here on.
      Preference_SetOverride(("tools.log.fileName=" + named).c_str(), TRUE);
      CHECK(Log_Init("tools"), "set-up");
      CHECK(Log_GetFileName() != nullptr && named == Log_GetFileName(),
            std::string("file ") + (Log_GetFileName() ? Log_GetFileName() : "none"));
      struct stat st;
      // The 0600 comes from log.permissions, set when the store was loaded and still in force.
      CHECK(stat(named.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "mode from settings");
      Log_Exit();
      return "";
   });
}

// Time in microseconds as the log sees it. It moves only when a test changes it, so the rates
// below do not depend on the speed of the machine.
uint64 fakeNowUs;
uint64 FakeTimer() {
   return fakeNowUs;
}

// An explicit path turns manageFile off, so it is switched back on here. With keepOld at 0, a test
// that needs old files must raise it.
LogOutputParams FileParams(const std::string &path) {
   LogOutputParams p;
   Log_DefaultParams(&p, path.c_str(), nullptr, nullptr);
   p.manageFile = TRUE;
   p.keepOld = 0;
   return p;
}

TEST(LogFile, ThrottlingWithAnInjectedTimer) {
   ScratchDir dir;
   InChild([&]() -> std::string {
      std::string path = dir / "t.log";
      LogOutputParams p = FileParams(path);
      p.throttleThreshold = 1000;
      p.throttleBytesPerSec = 1000;
      // Installed before set-up, so the log never mixes real and fake times.
      Log_SetTimerForTest(FakeTimer);
      fakeNowUs = 10000000;
      CHECK(Log_InitWithParams(&p), "set-up");
      std::string line(99, 'x');
      for (int i = 0; i < 20; i++) {
         Log("%s\n", line.c_str()); // 2,000 bytes: past the threshold, the check point is set
      }
      CHECK(!Has(ReadFile(path), "Throttled"), "throttled at the first check");
      for (int i = 0; i < 100; i++) {
         Log("%s\n", line.c_str()); // 10,000 bytes within the interval: no check
      }
      CHECK(!Has(ReadFile(path), "Throttled"), "throttled within the interval");
      // Six seconds on, roughly 12,000 bytes have been written since the check point. That is
      // about 2,000 bytes per second against a limit of 1,000, so the next check throttles.
      fakeNowUs += 6000000;
      for (int i = 0; i < 100; i++) {
         Log("fast %03d %s\n", i, line.c_str());
      }
      std::string text = ReadFile(path);
      // The notice appears once when throttling begins, not for each line held back.
      CHECK(basetest::CountOf(text, "<<< Log Throttled >>>") == 1, "one throttle line:\n" + text);
      CHECK(!Has(text, "fast 099"), "throttled lines wait in the ring");
      // After another 61 seconds the average rate is low again, so one new line ends the throttle
      // and brings the waiting lines with it.
      fakeNowUs += 61000000;
      Log("slow again\n");
      text = ReadFile(path);
      CHECK(Has(text, "fast 099"), "the ring reaches the file after the throttle");
      CHECK(Has(text, "slow again"), "the new line");
      Log_Exit();

      // A rate of -1 (from 0 in the preferences) never throttles; 0 stops at the threshold.
      std::string upath = dir / "u.log";
      p = FileParams(upath);
      // Two lines of 100 bytes exceed a threshold of 150, so with a rate of 0 just one of the ten
      // reaches the file.
      p.throttleThreshold = 150;
      p.throttleBytesPerSec = 0;
      CHECK(Log_InitWithParams(&p), "set-up 2");
      for (int i = 0; i < 10; i++) {
         Log("%s\n", line.c_str());
      }
      text = ReadFile(upath);
      CHECK(basetest::CountOf(text, line) == 1, "nothing after the threshold:\n" + text);
      Log_Exit();
      return "";
   });
}

TEST(LogFile, SizeRotationAndSwitchKeepTheDescriptor) {
   ScratchDir dir;
   InChild([&]() -> std::string {
      std::string path = dir / "r.log";
      LogOutputParams p = FileParams(path);
      p.rotateSize = 2000;
      p.keepOld = 2;
      CHECK(Log_InitWithParams(&p), "set-up");
      std::string line(200, 'r');
      // Forty lines of at least 204 bytes are over 8,000 bytes, enough for more rotations than the
      // two files kept. The missing r-2.log therefore shows that old files are really dropped.
      for (int i = 0; i < 40; i++) {
         Log("%02d %s\n", i, line.c_str());
      }
      CHECK(Exists(dir / "r-0.log") && Exists(dir / "r-1.log"), "rotated files");
      CHECK(!Exists(dir / "r-2.log"), "keeps two");
      CHECK(Has(ReadFile(path), "Log for "), "a header in the new file");
      CHECK(Has(ReadFile(path), "39 "), "the newest line");
      // Code that holds the descriptor number must go on working after a switch, so the new file
      // has to take over the same number.
      int fdBefore = *Log_GetFileDescriptorAddress();
      MsgList *msgs = nullptr;
      std::string other = dir / "switched.log";
      CHECK(Log_SwitchFile(other.c_str(), nullptr, TRUE, 0, nullptr, &msgs), "switch");
      CHECK(*Log_GetFileDescriptorAddress() == fdBefore, "descriptor number changed");
      CHECK(!Exists(path), "the old file is removed after the copy");
      Log("after the switch\n");
      std::string text = ReadFile(other);
      CHECK(Has(text, "39 ") && Has(text, "after the switch"), "copied and continued:\n" + text);
      // The same file again: nothing but the syslog use changes.
      CHECK(Log_SwitchFile(other.c_str(), nullptr, TRUE, 0, nullptr, &msgs), "same file");
      CHECK(*Log_GetFileDescriptorAddress() == fdBefore, "descriptor after same-file switch");
      CHECK(Log_CopyFile((dir / "copy.log").c_str(), &msgs), "copy");
      CHECK(Has(ReadFile(dir / "copy.log"), "after the switch"), "copy content");
      Log_Exit();
      return "";
   });
}

TEST(LogFile, ALinkIsRefused) {
   ScratchDir dir;
   // The link's target has known content, so any write through the link would show.
   filetest::WriteFile(dir / "victim", "keep");
   ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link.log").c_str()), 0);
   InChild([&]() -> std::string {
      basetest::LogCapture log;
      std::string lpath = dir / "link.log";
      LogOutputParams p = FileParams(lpath);
      // Set-up must fail as a whole. The log reports both the link itself and the output that
      // could not be set.
      CHECK(!Log_InitWithParams(&p), "a link was accepted");
      std::string all = log.All();
      CHECK(Has(all, "msg.log.openIsLink"), "no link message:\n" + all);
      CHECK(Has(all, "msg.log.setOutputFailed"), "no output message:\n" + all);
      CHECK(ReadFile(dir / "victim") == "keep", "the link's target was written");
      return "";
   });
}

TEST(LogFile, DiscardedBytesOnAFullVolume) {
   filetest::Mount tmpfs("tmpfs", "1");
   if (!tmpfs.Ok()) {
      GTEST_SKIP() << "needs root to mount a tmpfs";
   }
   std::string point = tmpfs.Point();
   InChild([&]() -> std::string {
      std::string path = point + "/full.log";
      LogOutputParams p = FileParams(path);
      CHECK(Log_InitWithParams(&p), "set-up");
      // Makes sure the file is in use before the space runs out.
      Log("first\n");
      // Fill the volume.
      int fd = open((point + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
      std::string block(4096, 'f');
      // A short write still counts as progress, so the loop ends only when not a single byte fits.
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
      std::string line(100, 'd');
      // These lines total 5,050 bytes, more than a 4,096-byte page, so room left in the log's own
      // last page cannot absorb them all.
      for (int i = 0; i < 50; i++) {
         Log("%s\n", line.c_str());
      }
      // The filler is already closed, so removing its name frees the space at once.
      unlink((point + "/filler").c_str());
      // The count of lost bytes can reach the file only once there is room, so this line gives the
      // log its chance to report it.
      Log("room again\n");
      std::string text = ReadFile(path);
      CHECK(Has(text, ">>> Error writing log, "), "no discarded line:\n" + text.substr(0, 2000));
      CHECK(Has(text, " bytes discarded. Disk full?\n"), "text of the discarded line");
      CHECK(Has(text, "room again"), "the next line");
      Log_Exit();
      return "";
   });
}

TEST(LogFile, PurgeKeepsTheNewestOfEndedProcesses) {
   ScratchDir dir;
   InChild([&]() -> std::string {
      setenv("XDG_STATE_HOME", dir.Path().c_str(), 1);
      std::string logs = dir / "Corvane";
      // Made by hand because the old files must be in place before the log is set up.
      mkdir(logs.c_str(), 0700);
      std::vector<std::string> names;
      for (int i = 0; i < 5; i++) {
         // A child that exits at once supplies the number of a process that has ended, which marks
         // its file as a candidate for removal.
         pid_t pid = fork();
         if (pid == 0) {
            _exit(0);
         }
         // Reaping matters: until then the ended child remains a zombie and its number still looks
         // like a live process.
         waitpid(pid, nullptr, 0);
         std::string n = logs + "/corvane-tools-" + std::to_string(pid) + ".log";
         filetest::WriteFile(n, "old");
         // Modification times 100 seconds apart give a definite order, with names[0] the oldest.
         struct timeval tv[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
         utimes(n.c_str(), tv);
         names.push_back(n);
      }
      filetest::WriteFile(logs + "/unrelated-1.log", "x");
      CHECK(Log_Init("tools"), "set-up");
      CHECK(!Log_PurgeOldLogs(nullptr, nullptr), "a removal failed");
      // The default keepOld is 3, so two of the five old files go. The file of the running process
      // is not counted among them.
      CHECK(!Exists(names[0]) && !Exists(names[1]), "the two oldest stay");
      CHECK(Exists(names[2]) && Exists(names[3]) && Exists(names[4]), "newest three gone");
      CHECK(Exists(logs + "/unrelated-1.log"), "another product's file");
      CHECK(Exists(Log_GetFileName()), "our own file");
      Log_Exit();
      return "";
   });
}

TEST(LogFile, SyslogReceivesLinesAndTheReplayedFile) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for a private mount namespace";
   }
   ScratchDir dir;
   InChild([&]() -> std::string {
      // The child gets its own mount table, so the changes to /dev end with it.
      CHECK(unshare(CLONE_NEWNS) == 0, "unshare");
      // Mounts may be shared between namespaces. Marking the whole tree private first keeps the
      // tmpfs below from spreading to the host's /dev.
      CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private");
      // Hides the system's own /dev/log, so the socket bound below is the one syslog finds.
      CHECK(mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") == 0, "tmpfs on /dev");
      int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
      struct sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      strcpy(sa.sun_path, "/dev/log");
      CHECK(bind(sock, (struct sockaddr *)&sa, sizeof sa) == 0, "bind /dev/log");
      // Read the socket while logging, so syslog never blocks on a full queue.
      std::string got;
      std::mutex m;
      std::atomic<bool> stop{false};
      std::thread reader([&] {
         char buf[65536];
         while (!stop) {
            struct pollfd pf = {sock, POLLIN, 0};
            // The 50 ms timeout lets the loop notice the stop flag even when no message arrives.
            if (poll(&pf, 1, 50) <= 0) {
               continue;
            }
            // A datagram socket delivers one syslog message per call. The newline added below
            // keeps messages apart in the collected text.
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0) {
               std::lock_guard<std::mutex> g(m);
               got.append(buf, (size_t)n);
               got += "\n";
            }
         }
      });
      std::string path = dir / "s.log";
      LogOutputParams p = FileParams(path);
      strcpy(p.syslogId, "lmrtest");
      bool setUp = Log_InitWithParams(&p);
      // Written while syslog is still off, so it can arrive at the socket only through the replay.
      Log("in the file before syslog\n");
      MsgList *msgs = nullptr;
      // File and syslog: the file so far is replayed into syslog.
      bool switched = Log_SwitchFile(path.c_str(), nullptr, TRUE, 1, "lmrtest", &msgs);
      Log("to both\n");
      // "to both" is logged last, so once it arrives the replayed lines sent before it have
      // arrived too.
      basetest::WaitFor([&] {
         std::lock_guard<std::mutex> g(m);
         return Has(got, "to both");
      }, std::chrono::seconds(20));
      stop = true;
      // The results are checked only after the join: returning earlier would destroy a running
      // std::thread and end the process. It also lets the text be read without the lock.
      reader.join();
      CHECK(setUp && switched, "set-up or switch failed");
      // syslog writes the identity followed by the process number in brackets, so the bracket
      // shows that the whole name was used.
      CHECK(Has(got, "lmrtest["), "identity:\n" + got);
      CHECK(Has(got, "in the file before syslog"), "replay:\n" + got);
      CHECK(Has(got, "to both"), "new line:\n" + got);
      CHECK(Has(ReadFile(path), "to both"), "file too");
      Log_Exit();
      return "";
   });
}

}  // namespace
