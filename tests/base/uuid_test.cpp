// Identifier texts, styles, location identifiers and random identifiers.

#include "uuid/uuid.h"

#include "base_test_util.h"
#include "random/random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds the expected text independently of the library: hashes the data, overwrites the first
// byte with tag0 and, when tag1 is not negative, the second with tag1. SHA-1 fills all 20 bytes of
// d, but the text shows only the first 16.
std::string Sha1Text(const std::string &data, uint8 tag0, int tag1) {
   uint8 d[20];
   unsigned int len;
   EVP_Digest(data.data(), data.size(), d, &len, EVP_sha1(), nullptr);
   d[0] = tag0;
   if (tag1 >= 0) {
      d[1] = uint8(tag1);
   }
   char *t = UUID_FormatText(d);
   std::string s = t;
   free(t);
   return s;
}

}  // namespace

TEST(UUID, TextForms) {
   uint8 b[16];
   for (int k = 0; k < 16; k++) {
      b[k] = uint8(k);
   }
   char *text = UUID_FormatText(b);
   EXPECT_STREQ(text, "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f");
   char hy[37];
   EXPECT_EQ(UUID_ToHyphenated(text, hy, sizeof hy), hy);
   EXPECT_STREQ(hy, "00010203-0405-0607-0809-0a0b0c0d0e0f");
   // Ten bytes leave room for nine characters and the terminating zero, so the 36-character form
   // is cut after "00010203-" and the call still returns the buffer.
   char small[10];
   EXPECT_EQ(UUID_ToHyphenated(text, small, sizeof small), small);
   EXPECT_STREQ(small, "00010203-");
   EXPECT_EQ(UUID_ToHyphenated(nullptr, hy, sizeof hy), nullptr);
   EXPECT_EQ(UUID_ToHyphenated("zz", hy, sizeof hy), nullptr);
   free(text);

   // Spacing between bytes is free, single digits count and text after the sixteenth byte is
   // ignored, but the dash must directly follow the eighth byte. Each value must fit in a byte:
   // 100 is too large, and 100000000 is 2^32, which would wrap to 0 in 32-bit arithmetic and pass
   // unnoticed.
   struct Case {
      const char *text;
      bool ok;
   } cases[] = {
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f", true},
      {"0 1 2 3 4 5 6 7-8 9 a b c d e f", true},
      {"  00   01 02 03 04 05 06 07-  08 09 0a 0b 0c 0d 0e 0f", true},
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f trailing", true},
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 100", false},
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 100000000", false},
      {"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", false},
      {"00 01 02 03 04 05 06 07 -08 09 0a 0b 0c 0d 0e 0f", false},
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e", false},
      {"00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e -1", false},
      {"", false},
   };
   for (const auto &c : cases) {
      uint8 out[16];
      EXPECT_EQ(UUID_ParseText(out, c.text), c.ok) << c.text;
      // The output bytes are looked at only after a successful parse. Index 10 lies behind the
      // dash and index 15 is the last byte.
      if (c.ok) {
         EXPECT_EQ(out[10], 0x0a) << c.text;
         EXPECT_EQ(out[15], 0x0f) << c.text;
      }
   }
}

TEST(UUID, Styles) {
   // The letter 'C' alone is not enough: the second byte must be 'V', so 'C','X' is unknown. The
   // other letters are recognised whatever their second byte holds here.
   struct Case {
      uint8 b0, b1;
      UUIDStyle style;
   } cases[] = {
      {'C', 'V', UUID_STYLE_MAKER}, {'C', 'X', UUID_STYLE_UNKNOWN}, {'R', 0, UUID_STYLE_RANDOM},
      {'B', 7, UUID_STYLE_B},        {'P', 9, UUID_STYLE_P},        {0, 0, UUID_STYLE_UNKNOWN},
   };
   for (const auto &c : cases) {
      uint8 b[16] = {c.b0, c.b1};
      EXPECT_EQ(UUID_StyleOf(b), c.style) << c.b0;
   }
   uint8 b[16] = {'B', 7};
   EXPECT_TRUE(UUID_HasStyleParam(b, 7));
   EXPECT_FALSE(UUID_HasStyleParam(b, 8));
   // The second byte equals 7 here too, yet a random identifier has no parameter, so the match
   // must fail.
   uint8 r[16] = {'R', 7};
   EXPECT_FALSE(UUID_HasStyleParam(r, 7));
}

TEST(UUID, HostTextFollowsTheMachineIdentity) {
   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   // A nonzero hardware number is hashed as its eight bytes in memory order; otherwise the 32-bit
   // hash stands in, low byte first.
   std::string data = hw != 0 ? std::string(reinterpret_cast<const char *>(&hw), 8)
                              : std::string{char(hash), char(hash >> 8), char(hash >> 16), char(hash >> 24)};
   std::string want = Sha1Text(data, 'R', -1);
   char *host = UUID_GetHostText();
   EXPECT_EQ(host, want);
   free(host);
}

TEST(UUID, LocationIdentifiers) {
   basetest::LogCapture log;
   // Schemes 0 and 1 hash "00000000" and the path: the same on every host.
   char *a = UUID_Create("/no/such/dir/x.cfg", 0);
   EXPECT_EQ(std::string(a), Sha1Text("00000000/no/such/dir/x.cfg", 'C', 'V'));
   EXPECT_TRUE(log.Contains(std::string("UUID: location-UUID is ") + a + "\n"));
   char *b = UUID_Create("/no/such/dir/x.cfg", 1);  // no canonical form: the path as given
   EXPECT_STREQ(a, b);
   EXPECT_TRUE(log.Contains("UUID: couldn't get canonical path\n"));
   free(b);
   // Scheme 1 resolves the path before hashing. The expected value comes from realpath because
   // /tmp may itself be a symbolic link.
   b = UUID_Create("/tmp/../tmp", 1);
   char *canon = realpath("/tmp", nullptr);
   EXPECT_EQ(std::string(b), Sha1Text(std::string("00000000") + canon, 'C', 'V'));
   free(canon);
   free(b);
   free(a);

   // Schemes 2 and 4 put the host text where schemes 0 and 1 have eight zeros, so these results
   // differ between machines.
   char *host = UUID_GetHostText();
   char *c = UUID_Create("/tmp", 2);
   EXPECT_EQ(std::string(c), Sha1Text(std::string(host) + "/tmp", 'C', 'V'));
   char *d = UUID_Create("/tmp", 4);
   EXPECT_STREQ(c, d);
   uint8 hb[16];
   ASSERT_TRUE(UUID_ParseText(hb, host));
   // Scheme 3 hashes the host text with its leading 4-, 2- and 2-byte groups reversed: 00 01 02 03
   // 04 05 06 07 becomes 03 02 01 00 05 04 07 06. The last eight bytes keep their order.
   uint8 sw[16] = {hb[3], hb[2], hb[1], hb[0], hb[5], hb[4], hb[7], hb[6]};
   memcpy(sw + 8, hb + 8, 8);
   char *swapped = UUID_FormatText(sw);
   char *e = UUID_Create("/tmp", 3);
   EXPECT_EQ(std::string(e), Sha1Text(std::string(swapped) + "/tmp", 'C', 'V'));
   free(swapped);
   free(host);
   free(c);
   free(d);
   free(e);

   EXPECT_EQ(UUID_Create("/tmp", 5), nullptr);
   EXPECT_TRUE(log.Contains("UUID_Create unknown scheme control value 5\n"));
}

TEST(UUID, RandomIdentifiers) {
   std::set<std::string> seen;
   for (int k = 0; k < 50; k++) {
      char *r = UUID_CreateRandom();
      uint8 b[16];
      ASSERT_TRUE(UUID_ParseText(b, r));
      EXPECT_EQ(UUID_StyleOf(b), UUID_STYLE_RANDOM);
      seen.insert(r);
      free(r);
   }
   EXPECT_EQ(seen.size(), 50u);
   // The first two bytes show the style: 43 56 is "CV", which leaves no place for the parameter 7,
   // while 42 ('B') and 50 ('P') are followed by it as 07.
   struct Case {
      UUIDStyle style;
      const char *prefix;
   } cases[] = {{UUID_STYLE_MAKER, "43 56 "}, {UUID_STYLE_B, "42 07 "}, {UUID_STYLE_P, "50 07 "}};
   for (const auto &c : cases) {
      char *r = UUID_CreateRandomStyled(7, c.style);
      EXPECT_EQ(std::string(r).substr(0, 6), c.prefix);
      // Sixteen two-digit bytes and fifteen separators make 32 + 15 = 47 characters.
      EXPECT_EQ(strlen(r), 47u);
      free(r);
   }
}

TEST(UUID, ConcurrentCreatorsGetWholeTexts) {
   std::vector<std::thread> threads;
   // Sized before the threads start, so the vector never reallocates and each thread writes only
   // its own element.
   std::vector<std::string> hosts(8);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         for (int k = 0; k < 200; k++) {
            free(UUID_CreateRandom());
            // k % 5 runs through schemes 0 to 4, the ones that yield an identifier.
            free(UUID_Create("/tmp", k % 5));
            char *h = UUID_GetHostText();
            hosts[t] = h;
            free(h);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (const auto &h : hosts) {
      EXPECT_EQ(h, hosts[0]);
      EXPECT_EQ(h.size(), 47u);
   }
}

TEST(UUIDDeath, UnknownStyleEndsTheProcess) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The death test matches standard error of a child process; the pattern leaves the line number
   // open so that edits to uuid.c don't break it.
   EXPECT_DEATH(UUID_CreateRandomStyled(0, UUIDStyle(4)), "NOT_REACHED .*uuid/uuid.c:[0-9]+");
}
