// Path expansion, aligned copies, small-file reads, the processor identification, sleeping
// and primes.

#include "misc/misc.h"

#include "base_test_util.h"
#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frees the expanded text after copying it. A refused expansion shows as "<NULL>", which differs
// from an empty result.
std::string Expand(const std::string &in) {
   char *out = Util_ExpandString(in.c_str());
   if (out == nullptr) {
      return "<NULL>";
   }
   std::string s = out;
   free(out);
   return s;
}

}  // namespace

TEST(UtilExpand, TildeAndVariables) {
   basetest::LogCapture log;
   // The expected home and user name come from the password database, which is where "~" is looked
   // up as long as no override is set.
   struct passwd *pw = getpwuid(getuid());
   ASSERT_NE(pw, nullptr);
   std::string home = pw->pw_dir;
   std::string user = pw->pw_name;
   setenv("HOME", "/not/the/home", 1);  // never consulted for "~"
   setenv("LMR_T_A", "va", 1);
   unsetenv("LMR_T_UNSET");
   // With pid and user absent from the environment, the values for $pid and $user can only come
   // from the expansion itself.
   unsetenv("pid");
   unsetenv("user");

   struct Case {
      std::string in, out;
   } cases[] = {
      {"plain/path", "plain/path"},
      {"~", home},
      {"~/docs", home + "/docs"},
      {"~" + user + "/x", home + "/x"},
      {"a/~/b", "a/~/b"},
      {"$LMR_T_A/a$LMR_T_UNSET/b", "va/a/b"},
      {"$HOME/x", "/not/the/home/x"},
      {"a$", "a$"},
      {"$", "$"},
      {"$/x", "$/x"},
      {"$pid", std::to_string(getpid())},
      {"$user@", user + "@"},
      {"x$LMR_T_A.y", "xva.y"},
      {"~lmr-no-such-user-here/x", "~lmr-no-such-user-here/x"},
      {"caf\xc3\xa9/$LMR_T_A", "caf\xc3\xa9/va"},
   };
   // The rows show that "~" counts only at the start, that a name ends before "/", "@" or ".", and
   // that an unset variable becomes nothing: "$LMR_T_A/a$LMR_T_UNSET/b" gives "va/a/b". A "$"
   // without a name and an unknown user stay as written.
   for (const auto &c : cases) {
      EXPECT_EQ(Expand(c.in), c.out) << c.in;
   }
   EXPECT_TRUE(log.Contains("Environment variable 'LMR_T_UNSET' not defined in '$LMR_T_A/a$LMR_T_UNSET/b'.\n"));
   EXPECT_TRUE(log.Contains("Could not get passwd for user 'lmr-no-such-user-here'.\n"));
}

TEST(UtilExpand, ChunkLimitAndInvalidText) {
   basetest::LogCapture log;
   setenv("X", "x", 1);
   std::string hundred, hundredOne;
   for (int k = 0; k < 100; k++) {
      hundred += "$X";
   }
   hundredOne = hundred + "$X";
   // One hundred references are accepted and give one x each. One more refuses the whole text with
   // null instead of cutting it.
   EXPECT_EQ(Expand(hundred), std::string(100, 'x'));
   EXPECT_EQ(Expand(hundredOne), "<NULL>");
   EXPECT_TRUE(log.Contains("Util_ExpandString: Filename \"" + hundredOne + "\" has too many chunks.\n"));

   // In order: a byte that never occurs in UTF-8, an overlong form of "/", an encoded surrogate,
   // and a three-byte character that ends after two bytes.
   for (const char *bad : {"$X\xff", "~/\xc0\xaf", "\xed\xa0\x80$X", "$X\xe2\x82"}) {
      EXPECT_EQ(Expand(bad), "<NULL>");
   }
   EXPECT_TRUE(log.Contains("Util_ExpandString: Filename is not valid UTF-8.\n"));
}

TEST(UtilExpand, HomeOverride) {
   // The override holds for the whole process, so it is set in a separate one, where it cannot
   // disturb the other expansion tests. It answers for "~bob" as well as for "~".
   basetest::InFreshProcess([]() -> std::string {
      Util_SetHomeOverride("/tmp/h");
      std::string a = Expand("~/docs"), b = Expand("~bob/x"), c = Expand("~");
      if (a != "/tmp/h/docs" || b != "/tmp/h/x" || c != "/tmp/h") {
         return "got " + a + ", " + b + ", " + c;
      }
      return "";
   });
}

TEST(Util, AlignedCopy) {
   alignas(8) uint8 src[40], dst[40];
   for (int k = 0; k < 40; k++) {
      // Source bytes run from 1 to 40, none of them zero, so a byte copied too far shows up
      // against the cleared target.
      src[k] = uint8(k + 1);
   }
   struct Case {
      size_t dstOff, srcOff, len;
   } cases[] = {{0, 0, 32}, {4, 4, 12}, {0, 0, 7}, {1, 3, 20}, {8, 0, 0}};
   // The rows cover whole words, equal offsets of 4, a length that is no multiple of a word,
   // offsets that differ between source and target, and an empty copy that must leave its target
   // untouched.
   for (const auto &c : cases) {
      memset(dst, 0, sizeof dst);
      EXPECT_EQ(Util_AlignedCopy(dst + c.dstOff, src + c.srcOff, c.len), dst + c.dstOff);
      EXPECT_EQ(memcmp(dst + c.dstOff, src + c.srcOff, c.len), 0) << c.len;
      if (c.dstOff + c.len < sizeof dst) {
         EXPECT_EQ(dst[c.dstOff + c.len], 0) << "wrote past the end";
      }
   }
}

TEST(Util, ReadSmallFile) {
   char dir[] = "/tmp/util-read-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string big = std::string(dir) + "/big";
   std::string text;
   // Counting numbers make the content differ from place to place, so a block read twice or left
   // out would be noticed.
   for (int k = 0; text.size() < 10000; k++) {
      text += std::to_string(k) + ",";
   }
   {
      FILE *f = fopen(big.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
   struct Case {
      size_t max, want;
   } cases[] = {{20000, text.size()}, {text.size(), text.size()}, {9000, 9000}, {4096, 4096},
                {5, 5}, {0, 0}};
   for (const auto &c : cases) {
      // Starts at 1 so that the row with a limit of 0 proves the length is written. The expected
      // length is the smaller of limit and file size, and a limit of 0 still gives an empty
      // string, not null.
      size_t len = 1;
      char *got = Util_ReadSmallFile(big.c_str(), c.max, &len);
      ASSERT_NE(got, nullptr) << c.max;
      EXPECT_EQ(len, c.want) << c.max;
      // Building the string from the bare pointer also relies on the terminator that must follow
      // the bytes read.
      EXPECT_EQ(std::string(got), text.substr(0, c.want)) << c.max;
      free(got);
   }

   // A planted FIFO does not block the reader, a folder is refused too.
   std::string fifo = std::string(dir) + "/fifo";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   for (const std::string &path : {fifo, std::string(dir)}) {
      // Cleared first, so that a value left by an earlier call cannot satisfy the check. Opening a
      // FIFO for reading normally waits for a writer, and there is none here.
      errno = 0;
      EXPECT_EQ(Util_ReadSmallFile(path.c_str(), 64, nullptr), nullptr) << path;
      EXPECT_EQ(errno, EINVAL) << path;
   }
   errno = 0;
   EXPECT_EQ(Util_ReadSmallFile((std::string(dir) + "/none").c_str(), 64, nullptr), nullptr);
   EXPECT_EQ(errno, ENOENT);
   // The kernel's texts are regular files whose size says 0.
   char *statm = Util_ReadSmallFile("/proc/self/statm", 127, nullptr);
   ASSERT_NE(statm, nullptr);
   EXPECT_GT(strlen(statm), 0u);
   free(statm);
   unlink(fifo.c_str());
   unlink(big.c_str());
   // Only an empty folder can be removed this way, so both entries are unlinked before it.
   rmdir(dir);
}

TEST(Util, NextPrime) {
   struct Case {
      uint32 n, prime;
   } cases[] = {{0, 2},      {1, 2},      {2, 2},      {3, 3},        {4, 5},
                {8, 11},     {9, 11},     {13, 13},    {24, 29},      {65521, 65521},
                {65522, 65537}, {4294967291u, 4294967291u}, {4294967290u, 4294967291u}};
   // The result is the smallest prime not below the argument, so a prime returns itself. 65521 is
   // the last prime below 65536, which makes 65522 jump to 65537, and 4294967291 is the last that
   // fits in 32 bits.
   for (const auto &c : cases) {
      EXPECT_EQ(Util_NextPrime(c.n), c.prime) << c.n;
   }
}

TEST(UtilDeath, NextPrimeNearTheTop) {
   // This style starts the test program anew for the dying child instead of only forking, which
   // matters when other threads may exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // 0xFFFFFFFC is 4294967292, one above the last 32-bit prime, so there is no answer to return
   // and the process ends.
   EXPECT_DEATH(Util_NextPrime(0xFFFFFFFC), "NOT_IMPLEMENTED .*util_misc.c:[0-9]+");
}

TEST(Util, SleepLastsAtLeastTheRequest) {
   uint64 start = Hostinfo_SystemTimerUS();
   Util_SleepMicroseconds(20000);
   // Only the lower bound is checked, since the scheduler may wake the thread later than asked.
   EXPECT_GE(Hostinfo_SystemTimerUS() - start, 20000u);
   Util_SleepMicroseconds(0);
   EXPECT_TRUE(pthread_equal(Util_GetCurrentThreadId(), pthread_self()));
}

TEST(Hostinfo, Cpuid) {
   EXPECT_FALSE(HostKind_IsKrx());
   EXPECT_FALSE(HostKind_IsKrxVariant());
   char *text = Hostinfo_CpuidText();
   ASSERT_NE(text, nullptr);
   std::string t = text;
   free(text);
#if defined(__x86_64__) || defined(__i386__)
   CpuidInfo info;
   ASSERT_TRUE(Hostinfo_GetCpuid(&info));
   // Family is bits 8 to 11 of the version word and stepping bits 0 to 3: a version of 0x906EA
   // would give 6 and 10. The extended family bits are not added in.
   EXPECT_EQ(info.family, (info.version >> 8) & 0xF);
   EXPECT_EQ(info.stepping, info.version & 0xF);
   // Leaf 0 first, groups of 8 + 1 + 32 hex digits, no "-" at the end.
   ASSERT_GE(t.size(), 41u);
   EXPECT_EQ(t.substr(0, 9), "00000000:");
   EXPECT_NE(t.back(), '-');
   // A group has 41 characters and a "-" stands between groups, so n groups take 42n - 1. Adding 1
   // must therefore give a multiple of 42.
   EXPECT_EQ((t.size() + 1) % 42, 0u) << t;
   EXPECT_NE(t.find("-00000001:"), std::string::npos);
#endif
}
