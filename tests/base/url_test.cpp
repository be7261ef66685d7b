// Information links: the table's parameters, redirects, unknown identifiers
// and the encoding.

#include "url/url.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes over the string from URL_GetLink and frees it, so callers compare plain values. A null
// link becomes "(null)", because building a std::string from null is undefined.
std::string Link(int32 id, bool params) {
   char *l = URL_GetLink(id, params);
   std::string s = l != nullptr ? l : "(null)";
   free(l);
   return s;
}

std::string Base() { return std::string("https://") + URL_InfoHost() + "/info?id="; }

struct UrlTest : ::testing::Test {
   // The parameters outlive a single call, so they are cleared on both sides of each test: a value
   // left by one would otherwise appear in the links of the next.
   void SetUp() override { URL_ClearParameters(); }
   void TearDown() override { URL_ClearParameters(); }
};

}  // namespace

TEST_F(UrlTest, LinksAndTheirParameters) {
   URL_SetParameter(URL_PARAM_SN, "SN-1");
   URL_SetParameter(URL_PARAM_LOG_FILE, "/tmp/a b.log");
   URL_SetParameter(URL_PARAM_CORE_LOCATION, "/var/core");
   struct Case {
      int32 id;
      bool params;
      std::string tail;
   } cases[] = {
      // mask 0x6: log file and core location, no build
      {8, true, "8&logFile=%2ftmp%2fa%20b%2elog&coreLocation=%2fvar%2fcore"},
      {8, false, "8"},
      // mask 0x8: the build, filled with the default on first use
      {5, true, "5&build=1391575"},
      {5, false, "5"},
      // mask 0: never a parameter
      {1, true, "1"},
      {1071, true, "1071"},
      {1274, true, "1274"},
   };
   // Tracing the first row: "/tmp/a b.log" turns "/" into %2f, the space into %20 and "." into
   // %2e, and the log file comes before the core location. With params false the same identifier
   // gives the bare link, although the values are still set.
   for (const auto &c : cases) {
      EXPECT_EQ(Link(c.id, c.params), Base() + c.tail) << c.id;
   }
   EXPECT_EQ(Base().rfind("https://", 0), 0u);
}

TEST_F(UrlTest, UnknownIdentifiers) {
   basetest::LogCapture log;
   EXPECT_EQ(URL_GetLink(4, TRUE), nullptr);
   EXPECT_EQ(URL_GetLink(4, FALSE), nullptr);
   EXPECT_EQ(URL_GetLink(0, FALSE), nullptr);  // the row with 0 cannot be asked for
   EXPECT_EQ(URL_GetLink(-1, FALSE), nullptr);
   EXPECT_FALSE(URL_SetRedirect(0, 5));
   EXPECT_TRUE(log.Contains("URL_SetRedirect: Invalid ID 0.\n"));
   EXPECT_FALSE(URL_SetRedirect(4, 5));
   EXPECT_TRUE(log.Contains("URL_SetRedirect: ID 4 doesn't exist.\n"));
}

TEST_F(UrlTest, RedirectAppliesToEveryRowOfTheIdentifier) {
   ASSERT_TRUE(URL_SetRedirect(829, 900));
   // Both rows of 829 carry the build parameter; the first one answers.
   EXPECT_EQ(Link(829, false), Base() + "900");
   // The new number replaces 829 in the link, and the build is still appended when parameters are
   // asked for.
   EXPECT_EQ(Link(829, true), Base() + "900&build=1391575");
   ASSERT_TRUE(URL_SetRedirect(2, 3));
   EXPECT_EQ(Link(2, false), Base() + "3");
   // Redirecting back to 0 restores the identifier itself.
   ASSERT_TRUE(URL_SetRedirect(829, 0));
   // Both redirects are undone by hand, since the fixture's calls deal with parameters and a
   // redirect left behind could change links asked for later in this process.
   ASSERT_TRUE(URL_SetRedirect(2, 0));
   EXPECT_EQ(Link(829, false), Base() + "829");
   EXPECT_EQ(Link(2, false), Base() + "2");
}

TEST_F(UrlTest, BuildValueAndClearing) {
   URL_SetParameter(URL_PARAM_BUILD, "42");
   EXPECT_EQ(Link(7, true), Base() + "7&build=42");
   URL_SetParameter(URL_PARAM_BUILD, nullptr);
   // Null takes back the value 42, and the next link is filled with the default again.
   EXPECT_EQ(Link(7, true), Base() + "7&build=1391575");
   URL_SetParameter(URL_PARAM_LOG_FILE, "x");
   URL_ClearParameters();
   EXPECT_EQ(Link(8, true), Base() + "8");
   URL_SetParameter(URL_PARAM_LOG_FILE, "");  // an empty value is left out
   EXPECT_EQ(Link(8, true), Base() + "8");
}

TEST(UrlEncode, Table) {
   struct Case {
      const char *in;
      size_t size;
      const char *out;
   } cases[] = {
      {"aZ09", 64, "aZ09"},
      {"a-b_c.d~", 64, "a%2db%5fc%2ed%7e"},
      {"\xc3\xa9 &=", 64, "%c3%a9%20%26%3d"},
      {"", 64, ""},
      // stops once the output has reached size - 4
      {"abcdefgh", 8, "abcd"},
      {"abc/efgh", 8, "abc%2f"},
      {"////", 8, "%2f%2f"},
      {"abc", 4, ""},
      {"abc", 1, ""},
   };
   for (const auto &c : cases) {
      // Filling with X makes a missing terminator visible. The limit in numbers: with size 8
      // encoding goes on while fewer than 4 bytes are out, so "abc/efgh" still gets its whole %2f
      // after 3 bytes and ends at 6 plus the terminator.
      std::vector<char> dest(c.size, 'X');
      URL_EncodeInto(c.in, dest.data(), dest.size());
      EXPECT_STREQ(dest.data(), c.out) << c.in << " size " << c.size;
   }
}

TEST_F(UrlTest, LongValuesStopAtTheArea) {
   // Fully encoded this would take 15000 bytes. The value is cut between escapes, and the link is
   // still returned.
   std::string longValue(5000, '/');
   URL_SetParameter(URL_PARAM_LOG_FILE, longValue.c_str());
   std::string l = Link(8, true);
   std::string want = Base() + "8&logFile=";
   ASSERT_EQ(l.rfind(want, 0), 0u);
   // 340 encoded bytes of three characters reach 1020.
   EXPECT_EQ(l.size() - want.size(), 1020u);
}

TEST_F(UrlTest, ConcurrentUse) {
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < 500; i++) {
            URL_SetParameter(URL_PARAM_LOG_FILE, (t % 2) != 0 ? "a" : nullptr);
            char *l = URL_GetLink(8, TRUE);
            // Only the presence of a link is checked, because whether it holds logFile depends on
            // which thread set the parameter last.
            ASSERT_NE(l, nullptr);
            free(l);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
}
