// POSIX calls over UTF-8 texts.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_test_util.h"
#include "posix/posix.h"

namespace {

using filetest::ScratchDir;

// Every case hands over bytes that are not valid UTF-8 and expects -1 with EINVAL. errno is
// cleared before each call, so a value left by the previous one cannot satisfy the check.
TEST(Posix, InvalidUtf8ArgumentsFailWithEinvalWithoutCallingTheSystem) {
   ScratchDir dir;
   // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
   std::string bad = dir / "a\xff" "b";
   struct stat st;
   errno = 0;
   EXPECT_EQ(Posix_Open(bad.c_str(), O_CREAT | O_WRONLY, 0600), -1);
   EXPECT_EQ(errno, EINVAL);
   EXPECT_FALSE(filetest::Exists(bad)) << "nothing may be created";
   errno = 0;
   EXPECT_EQ(Posix_Mkdir(bad.c_str(), 0700), -1);
   EXPECT_EQ(errno, EINVAL);
   errno = 0;
   // The source "x" does not exist, so a rename that reached the system would report ENOENT;
   // EINVAL shows that the names are checked first.
   EXPECT_EQ(Posix_Rename((dir / "x").c_str(), bad.c_str()), -1);
   EXPECT_EQ(errno, EINVAL);
   errno = 0;
   // C0 AF is a two-byte spelling of 0x2F, the slash, which must be written as one byte.
   EXPECT_EQ(Posix_Stat("\xc0\xaf", &st), -1) << "an overlong form is not UTF-8";
   EXPECT_EQ(errno, EINVAL);
   errno = 0;
   // ED A0 80 would decode to U+D800. The system's setenv takes such bytes, so the refusal comes
   // from the wrapper.
   EXPECT_EQ(Posix_Setenv("LMR_OK", "\xed\xa0\x80", 1), -1) << "a surrogate is not UTF-8";
   EXPECT_EQ(errno, EINVAL);
   char *argv[] = {(char *)"x", (char *)"\xfe", nullptr};
   errno = 0;
   // The bad text is the second argument, so the check must cover the whole array. A successful
   // exec would replace the test process.
   EXPECT_EQ(Posix_Execv("/bin/true", argv), -1);
   EXPECT_EQ(errno, EINVAL);
}

TEST(Posix, ErrnoIsWhatTheSystemLeft) {
   ScratchDir dir;
   struct stat st;
   errno = 1234;
   EXPECT_EQ(Posix_Stat(dir.Path().c_str(), &st), 0);
   EXPECT_EQ(errno, 1234) << "a successful stat leaves errno alone";
   errno = 0;
   EXPECT_EQ(Posix_Stat((dir / "missing").c_str(), &st), -1);
   EXPECT_EQ(errno, ENOENT);
   errno = 0;
   // The call gives ENOSYS even for a directory that exists.
   EXPECT_EQ(Posix_EuidAccess(dir.Path().c_str(), R_OK), -1);
   EXPECT_EQ(errno, ENOSYS);
}

TEST(Posix, ReadLinkGrowsToALongTargetAndDecodesWithSubstitution) {
   ScratchDir dir;
   std::string target(3000, 'x');
   // Slashes at 100, 200 and so on up to 2900 keep each component within 100 bytes. The target
   // never has to exist, since only the link's text is read.
   for (size_t i = 100; i < target.size(); i += 100) {
      target[i] = '/';
   }
   ASSERT_EQ(symlink(target.c_str(), (dir / "long").c_str()), 0);
   char *got = Posix_ReadLink((dir / "long").c_str());
   ASSERT_NE(got, nullptr);
   EXPECT_EQ(std::string(got), target);
   free(got);

   // Unlike an argument, a bad byte in a result is not an error: FF comes back as U+FFFD, the
   // bytes EF BF BD.
   ASSERT_EQ(symlink("a\xff" "b", (dir / "bad").c_str()), 0);
   got = Posix_ReadLink((dir / "bad").c_str());
   ASSERT_NE(got, nullptr);
   EXPECT_EQ(std::string(got), "a\xEF\xBF\xBD" "b");
   free(got);

   errno = 0;
   EXPECT_EQ(Posix_ReadLink((dir / "missing").c_str()), nullptr);
   EXPECT_EQ(errno, ENOENT);
}

TEST(Posix, RealPathResolvesAndDecodes) {
   ScratchDir dir;
   mkdir((dir / "sub").c_str(), 0700);
   char *real = Posix_RealPath((dir / "sub/../sub/.").c_str());
   ASSERT_NE(real, nullptr);
   // The expected text also goes through realpath, so a symlink in the scratch directory's own
   // path changes both sides alike.
   char *expect = realpath((dir / "sub").c_str(), nullptr);
   EXPECT_STREQ(real, expect);
   free(real);
   free(expect);
   EXPECT_EQ(Posix_RealPath((dir / "nope/x").c_str()), nullptr);
}

TEST(Posix, GetenvCachesUntilTheValueChanges) {
   setenv("LMR_POSIX_T", "one", 1);
   const char *a = Posix_Getenv("LMR_POSIX_T");
   const char *b = Posix_Getenv("LMR_POSIX_T");
   ASSERT_NE(a, nullptr);
   // This compares the two addresses, not the characters.
   EXPECT_EQ(a, b) << "an unchanged variable gives the same text";
   EXPECT_STREQ(a, "one");
   setenv("LMR_POSIX_T", "two", 1);
   const char *c = Posix_Getenv("LMR_POSIX_T");
   EXPECT_STREQ(c, "two");
   EXPECT_STREQ(a, "one") << "the previous value stays valid after one change";
   setenv("LMR_POSIX_T", "x\xff", 1);
   EXPECT_STREQ(Posix_Getenv("LMR_POSIX_T"), "x\xEF\xBF\xBD");
   unsetenv("LMR_POSIX_T");
   EXPECT_EQ(Posix_Getenv("LMR_POSIX_T"), nullptr);
}

TEST(Posix, UserDatabaseReentrantFormsReportRangeAndConvert) {
   struct passwd pw;
   struct passwd *res = nullptr;
   char small[16];
   // The reentrant forms return the error number itself instead of -1 with errno, and leave the
   // result pointer null.
   EXPECT_EQ(Posix_Getpwnam_r("root", &pw, small, sizeof small, &res), ERANGE);
   EXPECT_EQ(res, nullptr);
   char big[4096];
   ASSERT_EQ(Posix_Getpwnam_r("root", &pw, big, sizeof big, &res), 0);
   ASSERT_EQ(res, &pw);
   EXPECT_STREQ(pw.pw_name, "root");
   EXPECT_EQ(pw.pw_uid, 0u);
   EXPECT_GE(pw.pw_dir, big);
   EXPECT_LT(pw.pw_dir, big + sizeof big) << "texts live in the caller's buffer";
   EXPECT_EQ(Posix_Getpwnam_r("r\xff", &pw, big, sizeof big, &res), EINVAL);
   ASSERT_EQ(Posix_Getpwuid_r(0, &pw, big, sizeof big, &res), 0);
   EXPECT_STREQ(pw.pw_name, "root");
   struct passwd *st = Posix_Getpwuid(0);
   ASSERT_NE(st, nullptr);
   EXPECT_STREQ(st->pw_name, "root");
   EXPECT_EQ(Posix_Getpwnam("lmr-no-such-user-x"), nullptr);

   struct group gr;
   struct group *gres = nullptr;
   ASSERT_EQ(Posix_Getgrnam_r("root", &gr, big, sizeof big, &gres), 0);
   EXPECT_STREQ(gr.gr_name, "root");
   ASSERT_NE(gr.gr_mem, nullptr);
   // "root" and its terminator take five of the six bytes, which leaves no room for the pointer
   // that ends gr_mem.
   EXPECT_EQ(Posix_Getgrnam_r("root", &gr, small, 6, &gres), ERANGE);

   gid_t groups[4];
   int n = 4;
   // A name that cannot be converted still yields the group passed in, so the list is just 42.
   // With room for no entries the same call returns -1.
   EXPECT_EQ(Posix_Getgrouplist("\xff", 42, groups, &n), 1);
   EXPECT_EQ(n, 1);
   EXPECT_EQ(groups[0], 42u);
   n = 0;
   EXPECT_EQ(Posix_Getgrouplist("\xff", 42, groups, &n), -1);
}

TEST(Posix, MkTempLeavesItsFileInPlace) {
   ScratchDir dir;
   char *name = Posix_MkTemp((dir / "tXXXXXX").c_str());
   ASSERT_NE(name, nullptr);
   struct stat st;
   ASSERT_EQ(stat(name, &st), 0) << "the file stays, so nobody else can take the name";
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(st.st_size, 0);
   free(name);
   EXPECT_EQ(Posix_MkTemp((dir / "nodir/tXXXXXX").c_str()), nullptr);
}

}  // namespace
