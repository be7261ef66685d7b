// The operating-system names and the kernel release's numbers.

#include "hostinfo/hostinfo.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

TEST(HostinfoOS, ReleaseNumbers) {
   // Four numbers are taken, across dots and a dash alike: "6.1.0-18-amd64" gives 6, 1, 0, 18.
   // Missing later parts are 0, but at least two numbers are needed, so "6" fails.
   struct Case {
      const char *release;
      bool ok;
      int32 v[4];
   } cases[] = {
      {"6.8", true, {6, 8, 0, 0}},
      {"6.1.0-18-amd64", true, {6, 1, 0, 18}},
      {"5.15.133.1-microsoft-standard-WSL2", true, {5, 15, 133, 1}},
      {"6.8.0", true, {6, 8, 0, 0}},
      {"6", false, {0, 0, 0, 0}},
      {"linux", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"99999999999999999999.1", true, {999999999, 1, 0, 0}},  // held below 2^31
   };
   for (const auto &c : cases) {
      // The sevens show that each part is written: even a refused text must leave four zeros.
      int32 v[4] = {7, 7, 7, 7};
      EXPECT_EQ(Hostinfo_ParseOSRelease(c.release, v), c.ok) << c.release;
      for (int k = 0; k < 4; k++) {
         EXPECT_EQ(v[k], c.v[k]) << c.release << " part " << k;
      }
   }
}

TEST(HostinfoOS, FullNameForm) {
   // Has to exist before the loop, because the message checked at the end comes from a case inside
   // it.
   basetest::LogCapture log;
   // PRETTY_NAME is used as it stands. Without it the name is NAME, VERSION_ID and, in brackets,
   // BUILD_ID, or VERSION_ID again when there is no build: "Arch rolling (rolling)". Without a
   // version, only the kernel part is left.
   struct Case {
      const char *osRelease;
      const char *full;
   } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION_CODENAME=bookworm\n",
       "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64"},
      {"NAME=Fedora\nVERSION_ID=40\nBUILD_ID=b7\n", "Fedora 40 (b7) Linux 6.1.0-18-amd64"},
      {"NAME='Arch'\nVERSION_ID=rolling\n", "Arch rolling (rolling) Linux 6.1.0-18-amd64"},
      {"NAME=NoVersion\n", "Linux 6.1.0-18-amd64"},
      {nullptr, "Linux 6.1.0-18-amd64"},
   };
   for (const auto &c : cases) {
      char *full = Hostinfo_MakeOSFullName(c.osRelease, "Linux", "6.1.0-18-amd64");
      EXPECT_STREQ(full, c.full);
      free(full);
   }
   EXPECT_TRUE(log.Contains("HostinfoOSData: Failed to read the system version file.\n"));
}

TEST(HostinfoOS, NamesOfThisHost) {
   struct utsname un;
   ASSERT_EQ(uname(&un), 0);
   char *shortName = Hostinfo_OSShortName();
   char *full = Hostinfo_OSFullName();
   ASSERT_NE(shortName, nullptr);
   ASSERT_NE(full, nullptr);
   // atoi stops at the first dot, so release "6.8.0" on x86_64 gives "linux6-64".
   std::string want = "linux" + std::to_string(atoi(un.release)) +
                      (strstr(un.machine, "64") ? "-64" : "");
   EXPECT_EQ(std::string(shortName), want);
   std::string f = full;
   // The name must end in system name, one space and release; for "Linux" and "6.8.0" that is the
   // last 5 + 1 + 5 characters.
   EXPECT_EQ(f.substr(f.size() - strlen(un.release) - strlen(un.sysname) - 1),
             std::string(un.sysname) + " " + un.release);
   std::ifstream osr("/etc/os-release");
   if (osr) {
      std::stringstream ss;
      ss << osr.rdbuf();
      // The host's own file, put through the text-only routine, must give the same name as the
      // call that reads the host itself.
      char *made = Hostinfo_MakeOSFullName(ss.str().c_str(), un.sysname, un.release);
      EXPECT_EQ(f, made);
      free(made);
   }
   free(shortName);
   free(full);
}
