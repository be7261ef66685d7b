// Utility helpers: directories, dotted versions, option tables, packed
// argument vectors, derived names, checksums, hashes and logarithms.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_util.h"
#include "util/util.h"
#include "util/utilMsg.h"

namespace {

using filetest::ScratchDir;

TEST(UtilHelpers, CompareDotted) {
   struct {
      const char *a, *b;
      int r;
   } rows[] = {{"1.2", "1.2.0", 0},   {"1.10", "1.9", 1}, {"", "1", 0},       {"1.2.3.4.5", "1.2.3.4.6", -1},
               {"2", "10", -1},       {"x", "1.0", 0},    {"1.2.3.4.5.9", "1.2.3.4.5", 0}};
   // Parts compare as numbers, so 1.10 is above 1.9, and a missing part counts as 0. The sixth
   // part of "1.2.3.4.5.9" has no effect. Text without a leading number, such as "" or "x",
   // compares as equal to anything it is paired with here.
   for (auto &row : rows) {
      EXPECT_EQ(Util_CompareDotted(row.a, row.b), row.r) << row.a << " vs " << row.b;
      // Swapping the arguments must flip the sign, and equal pairs must stay at 0.
      EXPECT_EQ(Util_CompareDotted(row.b, row.a), -row.r) << row.b << " vs " << row.a;
   }
}

TEST(UtilHelpers, MakeSureDirExistsAndAccessible) {
   ScratchDir dir;
   // Clears the last message, so that the texts checked below come from this test's own calls.
   UtilMsg_ClearLast();
   EXPECT_TRUE(Util_MakeSureDirExistsAndAccessible((dir / "new").c_str(), 0700));
   struct stat st;
   ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   // The second call finds the folder already there and must succeed too.
   EXPECT_TRUE(Util_MakeSureDirExistsAndAccessible((dir / "new").c_str(), 0700));
   filetest::WriteFile(dir / "file", "x");
   EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible((dir / "file").c_str(), 0700));
   EXPECT_EQ(std::string(UtilMsg_Last()),
             "@&!*@*@(msg.util.msde.notDir)The path \"" + (dir / "file") +
                "\" exists, but it is not a directory.\n");
   // Only the last folder of a path is created: "no" does not exist, so making "deeper" inside it
   // fails.
   EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible((dir / "no/deeper").c_str(), 0700));
   // Only the message's identifier is compared, as a prefix, leaving the wording after it open.
   EXPECT_EQ(std::string(UtilMsg_Last()).rfind("@&!*@*@(msg.util.msde.mkdir)", 0), 0u);
}

TEST(UtilHelpers, GetOptFromATable) {
   int flag = 0;
   Util_Option opts[] = {{"verbose", no_argument, nullptr, 'v'},
                         {"file", required_argument, nullptr, 'f'},
                         {"level", optional_argument, nullptr, 'l'},
                         {"quiet", no_argument, &flag, 300},
                         {nullptr, 0, nullptr, 0}};
   Util_Option two[] = {{"verbose", no_argument, nullptr, 'v'},
                        {"file", required_argument, nullptr, 'f'},
                        {nullptr, 0, nullptr, 0}};
   // The mode picks the first character: 1 gives "+", 2 gives "-" and 0 gives none. One colon
   // follows a letter with a required argument and two follow an optional one. The quiet row, with
   // its flag and value 300, adds no letter.
   char *s = Util_GetOptShortText(two, 1);
   EXPECT_STREQ(s, "+vf:");
   free(s);
   s = Util_GetOptShortText(opts, 2);
   EXPECT_STREQ(s, "-vf:l::");
   free(s);
   s = Util_GetOptShortText(opts, 0);
   EXPECT_STREQ(s, "vf:l::");
   free(s);

   const char *argv[] = {"prog", "-v", "--file", "x.cfg", "--quiet", "rest", "-v", nullptr};
   // getopt keeps its position in this global, so it is set back to the first argument after the
   // program name before scanning.
   optind = 1;
   std::vector<int> got;
   int c;
   while ((c = Util_GetOpt(7, (char *const *)argv, opts, 1)) != -1) {
      got.push_back(c);
      if (c == 'f') {
         EXPECT_STREQ(optarg, "x.cfg");
      }
   }
   // The long option with a flag pointer returns 0 and stores its 300 in the flag instead.
   // Scanning stops at "rest", which has index 5, so the "-v" after it is never reported.
   EXPECT_EQ(got, (std::vector<int>{'v', 'f', 0}));
   EXPECT_EQ(flag, 300);
   EXPECT_EQ(optind, 5) << "mode 1 stops at the first non-option";
}

TEST(UtilHelpers, PackAndUnpackArgv) {
   char *argv[] = {(char *)"a#b", (char *)"c"};
   char *packed = Util_PackArgv(argv, 2);
   // A "#" inside an argument becomes "#23", and "#00" closes each argument. An unescaped "#" can
   // therefore not be taken for the start of an escape.
   EXPECT_STREQ(packed, "a#23b#00c#00");
   size_t n = 0;
   char **back = Util_UnpackArgv(packed, &n);
   ASSERT_EQ(n, 2u);
   EXPECT_STREQ(back[0], "a#b");
   EXPECT_STREQ(back[1], "c");
   // Each unpacked string is an allocation of its own, and so is the array that holds them.
   for (size_t i = 0; i < n; i++) {
      free(back[i]);
   }
   free(back);
   free(packed);
   char *empty[] = {(char *)""};
   packed = Util_PackArgv(empty, 1);
   // A single empty argument still leaves its closing mark, so unpacking gives a count of 1 and
   // not 0.
   EXPECT_STREQ(packed, "#00");
   back = Util_UnpackArgv(packed, &n);
   ASSERT_EQ(n, 1u);
   EXPECT_STREQ(back[0], "");
   free(back[0]);
   free(back);
   free(packed);
}

TEST(UtilHelpers, DeriveFileName) {
   struct {
      const char *src, *name, *ext, *out;
   } rows[] = {
      {"/x/y/app.cfg", nullptr, "log", "/x/y/app.log"},
      {"app.cfg", "other", "log", "other.log"},
      {"/x/y/app.cfg", "other", nullptr, "/x/y/other"},
      {"/x/y/app.cfg", "/abs/n", "e", "/abs/n.e"},
      {"./app.cfg", "n", nullptr, "n"},
      {"/x/y/app", nullptr, "log", "/x/y/app.log"},
      {"/x/y/a.b.c", nullptr, "d", "/x/y/a.b.d"},
      {"/app.cfg", nullptr, "log", "app.log"},
   };
   // A null name keeps the source's base name, and only its last extension is replaced: "a.b.c"
   // with "d" gives "a.b.d". A given name lands in the source's folder unless it is absolute, and
   // a null extension adds nothing.
   for (auto &row : rows) {
      char *got = Util_DeriveFileName(row.src, row.name, row.ext);
      EXPECT_STREQ(got, row.out) << row.src;
      free(got);
   }
   EXPECT_EQ(Util_DeriveFileName(nullptr, "a", "b"), nullptr);
   // With neither a name nor an extension there is nothing to derive, so the result is null, as it
   // is without a source.
   EXPECT_EQ(Util_DeriveFileName("a", nullptr, nullptr), nullptr);
}

TEST(UtilHelpers, ChecksumsHashesAndCrc) {
   // This is the standard check value of CRC-32 for the digits 1 to 9.
   EXPECT_EQ(CRC_Compute((const uint8 *)"123456789", 9), 0xCBF43926u);
   EXPECT_EQ(CRC_Compute((const uint8 *)"", 0), 0u);
   EXPECT_EQ(Util_HashString(""), 5381u);
   // The hash starts at 5381 and for each byte multiplies by 33 and adds it. A byte of 0xff
   // therefore subtracts 1.
   EXPECT_EQ(Util_HashString("a"), 5381u * 33 + 'a');
   EXPECT_EQ(Util_HashString("\xff"), 5381u * 33 - 1) << "bytes count as signed";
   uint8 bytes[7] = {1, 2, 3, 4, 5, 6, 7};
   uint32 w;
   memcpy(&w, bytes, 4);
   EXPECT_EQ(Util_Checksum32((const uint32 *)bytes, 4), w);
   // Whole words are XORed together and the three bytes left over enter at shifts 0, 8 and 16.
   EXPECT_EQ(Util_Checksum(bytes, 7), w ^ 5u ^ (6u << 8) ^ (7u << 16));
   UtilChecksumPiece whole[1] = {{bytes, 7}};
   UtilChecksumPiece parts[3] = {{bytes, 1}, {bytes + 1, 2}, {bytes + 3, 4}};
   EXPECT_EQ(Util_Checksumv(whole, 1), Util_Checksum(bytes, 7));
   // Rotation by the bytes before each piece keeps the sum independent of the split
   // for byte-aligned pieces.
   uint32 expect = Util_Checksum(bytes, 1) ^
                   ((Util_Checksum(bytes + 1, 2) << 8) | (Util_Checksum(bytes + 1, 2) >> 24)) ^
                   ((Util_Checksum(bytes + 3, 4) << 24) | (Util_Checksum(bytes + 3, 4) >> 8));
   // The pieces have 0, 1 and 3 bytes before them, so their sums are rotated left by 0, 8 and 24
   // bits. On a little-endian machine bytes 2 and 3 thus move to the second and third place of the
   // word, just where they stand when the seven bytes are summed in one go.
   EXPECT_EQ(Util_Checksumv(parts, 3), expect);

   char hex[16];
   uint8 data[] = {0x00, 0xAB, 0x7F};
   EXPECT_TRUE(Util_BufferToHex(hex, sizeof hex, data, 3));
   EXPECT_STREQ(hex, "00 AB 7F");
   // Three bytes need 8 characters and a terminator, 9 in all. With room for 7 the output ends
   // after the last whole byte that fits, "00 AB", and false tells the caller it is incomplete.
   EXPECT_FALSE(Util_BufferToHex(hex, 7, data, 3));
   EXPECT_STREQ(hex, "00 AB");
   EXPECT_FALSE(Util_BufferToHex(hex, 2, data, 3));
   EXPECT_STREQ(hex, "");
   hex[0] = 'q';
   // With no room at all not even a terminator may be written, so the q must survive.
   EXPECT_FALSE(Util_BufferToHex(hex, 0, data, 3));
   EXPECT_EQ(hex[0], 'q');
}

TEST(UtilHelpers, ParkMillerThrottleAndLogarithms) {
   EXPECT_EQ(Util_ParkMillerNext(1), 16807u);
   EXPECT_EQ(Util_ParkMillerNext(16807), 282475249u);
   // Multiplying 0 would give 0 for good, so a zero state is moved on to 1.
   EXPECT_EQ(Util_ParkMillerNext(0), 1u);
   uint32 s = 42;
   for (int i = 0; i < 1000; i++) {
      uint32 n = Util_ParkMillerNext(s);
      // The reference is worked out in 64 bits, since the product of 16807 and a 31-bit state does
      // not fit in 32.
      EXPECT_EQ(n, (uint32)((16807ull * s) % 2147483647ull)) << s;
      s = n;
   }
   struct {
      uint32 c;
      bool step;
   } rows[] = {{99, true},     {150, false},     {200, true},       {10100, false},
               {20000, true},  {1000000, true},  {1010000, false},  {0, true},
               {9999, false},  {999999, false},  {3000000, true}};
   // The rows fit steps that widen with the count: each value below 100, then hundreds (200 but
   // not 150), from 10000 on multiples of 10000, and from a million on whole millions, so 1010000
   // is no step.
   for (auto &row : rows) {
      EXPECT_EQ(Util_IsThrottleStep(row.c), row.step) << row.c;
   }
   int32 num;
   uint32 den;
   LogFixed_Base2(1, &num, &den);
   EXPECT_EQ(num, 0);
   EXPECT_EQ(den, 65536u);
   LogFixed_Base2(2, &num, &den);
   EXPECT_EQ(num, 65536);
   LogFixed_Base2(3, &num, &den);
   // The result is a fraction over 65536: the logarithm of 3 is about 1.58496, and times 65536
   // that is 103872, or 65536 + 38336.
   EXPECT_EQ(num, 65536 + 38336);
   LogFixed_Base2(0, &num, &den);
   // Zero has no logarithm. The function answers -1 in this scale instead of failing.
   EXPECT_EQ(num, -65536);
   LogFixed_Base2(257, &num, &den);
   EXPECT_EQ(num, 8 * 65536 + 368);
   for (uint64 v : {1000ull, 123456789ull, 1ull << 40, ~0ull}) {
      LogFixed_Base2(v, &num, &den);
      EXPECT_NEAR((double)num / den, std::log2((double)v), 0.003) << v;
   }
   LogFixed_Base10(1000, &num, &den);
   // Base 10 is reached through the denominator: 65536 times the base-2 logarithm of 10, about
   // 3.3219, gives 217705.
   EXPECT_EQ(den, 217705u);
   EXPECT_NEAR((double)num / den, 3.0, 0.001);
   EXPECT_EQ(Util_IsSuperUser(), geteuid() == 0);
}

}  // namespace
