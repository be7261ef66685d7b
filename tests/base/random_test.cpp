// Random bytes, the fast generators, base-64, the host name and the machine
// identity.

#include "random/random.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The buffer is exactly Base64_EncodedLength bytes long, so a successful call also proves that
// this count covers the text and its NUL. len starts at 99 so that a call that leaves it unset
// shows up.
std::string Encode(const std::string &in) {
   std::vector<char> out(Base64_EncodedLength(in.size()));
   size_t len = 99;
   EXPECT_TRUE(Base64_Encode(reinterpret_cast<const uint8 *>(in.data()), in.size(), out.data(),
                             out.size(), &len));
   EXPECT_EQ(out[len], '\0');
   return std::string(out.data(), len);
}

}  // namespace

TEST(Base64, Encode) {
   // The inputs cover the three remainders of a length divided by 3: one byte left over ends in
   // "==", two in "=", none in no padding. The bytes 00 FF FE split into the six-bit values 0, 15,
   // 63 and 62, which gives "AP/+" and reaches both symbols of the alphabet. That string needs an
   // explicit length because it begins with a NUL.
   struct Case {
      std::string in, out;
   } cases[] = {
      {"", ""},           {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"},    {"abcd", "YWJjZA=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Encode(c.in), c.out);
   }
   // "ab" becomes four characters plus the NUL, so 5 is the smallest size that works. The refused
   // call must also set len to 0, which the starting value 7 makes visible.
   char small[5];
   size_t len = 7;
   EXPECT_FALSE(Base64_Encode(reinterpret_cast<const uint8 *>("ab"), 2, small, 4, &len));
   EXPECT_EQ(len, 0u);
   EXPECT_TRUE(Base64_Encode(reinterpret_cast<const uint8 *>("ab"), 2, small, 5, &len));
   EXPECT_STREQ(small, "YWI=");
   char *alloc = nullptr;
   ASSERT_TRUE(Base64_EncodeAlloc(reinterpret_cast<const uint8 *>("abc"), 3, &alloc));
   EXPECT_STREQ(alloc, "YWJj");
   // The allocated text belongs to the caller and is released with free().
   free(alloc);
   // The length is four characters for each started group of three bytes, plus the NUL: 0 bytes
   // need 1, and 4 bytes are two groups, so 8 + 1 = 9.
   EXPECT_EQ(Base64_EncodedLength(0), 1u);
   EXPECT_EQ(Base64_EncodedLength(4), 9u);
}

// Each text goes through both the version that fills a caller's buffer and the one that allocates,
// and the two must agree. White space is skipped wherever it stands, while '-' and bytes above
// 0x7F make the whole text invalid.
TEST(Base64, Decode) {
   struct Case {
      std::string in;
      bool ok;
      std::string out;
   } cases[] = {
      {"YWJj", true, "abc"},
      {"YW Jj", true, "abc"},
      {"Y\tW\nJ\rj\v\f", true, "abc"},
      {"YQ==", true, "a"},
      {"YQ=x", true, "a"},  // the input ends at the padding
      {"YQ", true, "a"},    // padding is not required
      {"YWJjZA==", true, "abcd"},
      {"AP/+", true, std::string("\0\xff\xfe", 3)},
      {"YW-j", false, ""},
      {"-", false, ""},
      {"YWJj\xc3\xa9", false, ""},
      {"", true, ""},
   };
   for (const auto &c : cases) {
      // Sixteen bytes are more than any row produces, so a failure here comes from the text and
      // not from lack of room.
      uint8 out[16];
      size_t len = 99;
      EXPECT_EQ(Base64_Decode(c.in.c_str(), out, sizeof out, &len), c.ok) << c.in;
      if (c.ok) {
         EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.out) << c.in;
      }
      uint8 *alloc = nullptr;
      size_t alen = 99;
      EXPECT_EQ(Base64_DecodeAlloc(c.in.c_str(), &alloc, &alen), c.ok) << c.in;
      if (c.ok) {
         EXPECT_EQ(std::string(reinterpret_cast<char *>(alloc), alen), c.out) << c.in;
      } else {
         // A failed decode leaves a null pointer and a zero length, so the free() below is
         // harmless on both paths.
         EXPECT_EQ(alloc, nullptr);
         EXPECT_EQ(alen, 0u);
      }
      free(alloc);
   }
   // A full destination fails, on the fast path and on the slow one.
   uint8 two[2];
   size_t len;
   EXPECT_FALSE(Base64_Decode("YWJj", two, sizeof two, &len));
   EXPECT_FALSE(Base64_Decode("Y W J j", two, sizeof two, &len));
   // Two decoded bytes fill the buffer exactly: the decoder adds no terminator and needs no room
   // for one.
   EXPECT_TRUE(Base64_Decode("YWI=", two, sizeof two, &len));
   EXPECT_EQ(len, 2u);
   // A counted text stops at its count, and at an embedded NUL.
   uint8 out[8];
   EXPECT_TRUE(Base64_DecodeCounted("YWJjYWJj", 4, out, sizeof out, &len));
   EXPECT_EQ(len, 3u);
   EXPECT_TRUE(Base64_DecodeCounted("YWJj\0YWJj", 9, out, sizeof out, &len));
   EXPECT_EQ(len, 3u);

   // The decoded length is worked out from the count and the padding: 4 characters stand for 3
   // bytes, less one for each '='.
   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
   // Without padding an incomplete group counts as 0 bytes, although Base64_Decode gets one byte
   // out of the same "YQ". The result is therefore too small as a buffer size for unpadded text.
   EXPECT_EQ(Base64_DecodedLength("YQ", 2), 0u);
   EXPECT_EQ(Base64_DecodedLength("YWJjYWJj", 8), 6u);
   // This check is stricter than decoding: white space, which the decoder skips, makes the text
   // invalid here.
   EXPECT_TRUE(Base64_IsValid("YWJj+/==", 8));
   EXPECT_FALSE(Base64_IsValid("YW Jj", 5));
   EXPECT_FALSE(Base64_IsValid("YW-j", 4));
}

TEST(Base64, RoundTripOfEveryLength) {
   std::string bytes;
   for (int n = 0; n < 300; n++) {
      char *text = nullptr;
      ASSERT_TRUE(Base64_EncodeAlloc(reinterpret_cast<const uint8 *>(bytes.data()), bytes.size(), &text));
      uint8 *back = nullptr;
      size_t len = 0;
      ASSERT_TRUE(Base64_DecodeAlloc(text, &back, &len)) << text;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(back), len), bytes);
      free(text);
      free(back);
      // The input grows by one byte after each pass, so lengths 0 to 299 are tried. Since 37 is
      // odd, the first 256 bytes pushed take every byte value once; n = 7 gives 270, which is
      // stored as 14.
      bytes.push_back(char(n * 37 + 11));
   }
}

TEST(Random, Generators) {
   // Each step multiplies by 16807 modulo m = 2147483647. Starting from m - 1 the product no
   // longer fits 32 bits, so that row also checks the width of the arithmetic.
   EXPECT_EQ(Random_ParkMillerNext(1), 16807);
   EXPECT_EQ(Random_ParkMillerNext(16807), 282475249);
   EXPECT_EQ(Random_ParkMillerNext(2147483646), 2147466840);  // 16807 * (m - 1) mod m
   // The state has to stay within 1 to m - 1, because 0 would map to itself from then on.
   int32 s = 42;
   for (int k = 0; k < 10000; k++) {
      s = Random_ParkMillerNext(s);
      ASSERT_GE(s, 1);
      ASSERT_LE(s, 2147483646);
   }

   static_assert(sizeof(RandomFastState) == 108, "25 words and two positions");
   RandomFastState *rs = Random_FastCreate(0);
   ASSERT_EQ(rs->x[0], 0x95f24dabu);
   ASSERT_EQ(rs->x[24], 0xa6b7aadbu);
   // The words are saved first because the call below overwrites part of the state.
   uint32 w0 = rs->x[0], w7 = rs->x[7], w1 = rs->x[1];
   // One step is repeated by hand: the first word shifted right, combined with the word seven
   // places on, and with a constant if the first word is odd. 0x95f24dab is odd, so the constant
   // takes part here.
   uint32 y = (w0 >> 1) ^ w7 ^ ((w0 & 1) ? 0x8EBFD028u : 0);
   uint32 next = Random_FastNext(rs);
   EXPECT_EQ(rs->x[1], y);
   EXPECT_NE(rs->x[1], w1);
   // These shifts and masks apply to the returned value only; the state keeps the word as it was
   // before them, as the check of x[1] shows.
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   y ^= y >> 16;
   EXPECT_EQ(next, y);
   EXPECT_EQ(rs->i, 0);
   EXPECT_EQ(rs->j, 7);
   // The first call left i at 0, so 24 more bring it to 24, the last of the 25 positions.
   for (int k = 0; k < 24; k++) {
      Random_FastNext(rs);
   }
   EXPECT_EQ(rs->i, 24);  // wraps from 24 to 0 on the next call
   Random_FastNext(rs);
   EXPECT_EQ(rs->i, 0);
   free(rs);

   RandomFastState *seeded = Random_FastCreate(0x12345678);
   // The seed is XORed into the constant of the starting table.
   EXPECT_EQ(seeded->x[3], 0xaf3ec239u ^ 0x12345678u);
   free(seeded);
}

TEST(Random, BytesFromTheSystem) {
   std::vector<uint8> a(4096), b(4096);
   ASSERT_TRUE(RandomBytesPosix(a.size(), a.data()));
   ASSERT_TRUE(RandomBytesPosix(b.size(), b.data()));
   // Two independent draws of 4096 bytes are equal with a chance of 1 in 2^32768, so equality
   // means that the buffers were not filled with random data.
   EXPECT_NE(a, b);
   EXPECT_TRUE(RandomBytesPosix(0, a.data()));
}

TEST(Hostinfo, HardwareAddressChoice) {
   struct Itf {
      const char *name;
      uint8 last;  // last address byte; 0 gives an all-zero address
      bool loopback, device, address;
   };
   // The rows spell out the order of preference. Loopback interfaces and those with a missing or
   // all-zero address are passed over; an interface with a device beats one without; between
   // equals the lower name wins, so eth0 is taken although eth1 is listed first.
   struct Case {
      std::vector<Itf> list;
      uint8 want;  // last byte of the chosen address, 0 for none
   } cases[] = {
      {{}, 0},
      {{{"lo", 1, true, false, true}}, 0},
      {{{"eth1", 2, false, true, true}, {"eth0", 1, false, true, true}}, 1},
      {{{"docker0", 3, false, false, true}, {"wlp2s0", 4, false, true, true}}, 4},
      {{{"br0", 3, false, false, true}, {"veth1", 5, false, false, true}}, 3},
      {{{"eth0", 0, false, true, true}, {"eth1", 6, false, true, true}}, 6},
      {{{"eth0", 7, false, true, false}, {"tun0", 8, false, false, true}}, 8},
      {{{"en1", 9, false, true, true}, {"en0", 10, false, true, true}}, 10},
   };
   for (const auto &c : cases) {
      std::vector<HostinfoInterface> list;
      for (const auto &i : c.list) {
         HostinfoInterface h = {};
         h.name = i.name;
         // With last = 0 the address keeps the zeros from the initializer while hasAddress can
         // still be true, which is how the eth0 row presents an address that exists but is all
         // zero.
         if (i.last != 0) {
            uint8 addr[6] = {0x02, 0x42, 0xac, 0x11, 0x00, i.last};
            memcpy(h.address, addr, 6);
         }
         h.hasAddress = i.address;
         h.loopback = i.loopback;
         h.hasDevice = i.device;
         list.push_back(h);
      }
      uint64 id = Hostinfo_PickHardwareID(list.data(), list.size());
      if (c.want == 0) {
         EXPECT_EQ(id, 0u);
      } else {
         // The six address bytes lie in the number in memory order, followed by two zero bytes.
         // The test addresses differ only in their last byte, so bytes[5] tells which interface
         // was picked.
         uint8 bytes[8];
         memcpy(bytes, &id, 8);
         EXPECT_EQ(bytes[0], 0x02);
         EXPECT_EQ(bytes[5], c.want);
         EXPECT_EQ(bytes[6], 0);
         EXPECT_EQ(bytes[7], 0);
      }
   }
}

namespace {

// The identity the rule gives from what sysfs says of this machine.
void ExpectedMachineID(uint32 *hash, uint64 *hw) {
   struct utsname un;
   uname(&un);
   *hash = 5381;
   // The hash wraps modulo 2^32; a node name "a" would give 5381 * 33 + 97 = 177670. The cast
   // keeps bytes above 0x7F from being added as negative numbers.
   for (const char *p = un.nodename; *p; p++) {
      *hash = *hash * 33 + (unsigned char)*p;
   }
   std::vector<HostinfoInterface> list;
   // All names are gathered before the first c_str() is taken, because a growing vector could move
   // its strings and leave earlier pointers dangling.
   std::vector<std::string> names;
   DIR *d = opendir("/sys/class/net");
   if (d == nullptr) {
      *hw = 0;
      return;
   }
   while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   for (const auto &n : names) {
      std::string base = "/sys/class/net/" + n;
      std::ifstream addr(base + "/address"), type(base + "/type");
      std::string a;
      int t = 0;
      addr >> a;
      type >> t;
      HostinfoInterface h = {};
      h.name = n.c_str();
      unsigned v[6];
      // A usable address has six hex groups and exactly 17 characters, 12 digits and 5 colons. A
      // longer address or an unreadable file counts as no address, and v is then not read.
      h.hasAddress = sscanf(a.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6 &&
                     a.size() == 17;
      for (int k = 0; k < 6 && h.hasAddress; k++) {
         h.address[k] = uint8(v[k]);
      }
      h.loopback = t == 772;
      struct stat st;
      // lstat looks at the entry itself, so a link counts as present without being followed.
      h.hasDevice = lstat((base + "/device").c_str(), &st) == 0;
      list.push_back(h);
   }
   *hw = Hostinfo_PickHardwareID(list.data(), list.size());
}

}  // namespace

TEST(Hostinfo, MachineIdentityIsStableAcrossProcesses) {
   uint32 wantHash;
   uint64 wantHw;
   ExpectedMachineID(&wantHash, &wantHw);

   // The child returns an empty string on a match and otherwise a text with both identities. A
   // process of its own shows that the identity does not depend on state built up in this one.
   basetest::InFreshProcess([&]() -> std::string {
      uint32 h;
      uint64 hw;
      Hostinfo_MachineID(&h, &hw);
      if (h != wantHash || hw != wantHw) {
         return "child got " + std::to_string(h) + "/" + std::to_string(hw) + ", want " +
                std::to_string(wantHash) + "/" + std::to_string(wantHw);
      }
      return "";
   });
   uint32 h;
   uint64 hw;
   Hostinfo_MachineID(&h, &hw);
   EXPECT_EQ(h, wantHash);
   EXPECT_EQ(hw, wantHw);
   uint32 h2;
   uint64 hw2;
   Hostinfo_MachineID(&h2, &hw2);
   EXPECT_EQ(h2, h);
   EXPECT_EQ(hw2, hw);

   char *name = Hostinfo_HostName();
   struct utsname un;
   uname(&un);
   ASSERT_NE(name, nullptr);
   EXPECT_STREQ(name, un.nodename);
   free(name);
}

TEST(Util, PathHelpers) {
   char *canon = Util_CanonicalPath("/tmp/../tmp/./");
   ASSERT_NE(canon, nullptr);
   // /tmp may itself be a link, so the expected path comes from realpath instead of being written
   // out.
   char *direct = realpath("/tmp", nullptr);
   EXPECT_STREQ(canon, direct);
   free(canon);
   free(direct);
   EXPECT_EQ(Util_CanonicalPath("/no/such/place/here"), nullptr);
   EXPECT_TRUE(Util_IsAbsolutePath("/a"));
   EXPECT_FALSE(Util_IsAbsolutePath("a/b"));
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
   EXPECT_TRUE(Util_EqualIgnoringCase("AbC", "aBc"));
   EXPECT_FALSE(Util_EqualIgnoringCase("abc", "abd"));
}
