// Tokens, strict number parsing, capacity and size texts, and appending
// formatted text.

#include "strutil/strutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Checks the StrUtil functions on literal inputs, mostly through tables whose rows hold a text,
// the expected verdict and the expected value. Where a row expects failure only the verdict is
// compared, so these tests do not pin down what a failed parse leaves in its result. The token
// readers and the decimal reader carry their position from call to call, in an index or a moving
// pointer, so the order of those calls matters. Tokens and formatted sizes come back as heap
// strings that the caller frees, and a DynamicBuffer is initialised before the appends and
// destroyed after them.
TEST(StrUtil, Tokens) {
   unsigned int index = 0;
   const char *text = ",,a,,b,";
   std::vector<std::string> got;
   // Each token is a heap copy of its own, so it is freed once its text is in the vector. A null
   // pointer ends the loop. Runs of delimiters, also at either end, give no empty tokens.
   while (char *t = StrUtil_NextToken(&index, text, ",")) {
      got.push_back(t);
      free(t);
   }
   EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
   // The call that found no token has still moved the index past the last comma, to 7.
   EXPECT_EQ(index, strlen(text));

   // An index belongs to the text it has walked, so it goes back to 0 before another text is read.
   index = 0;
   int32 i = 0;
   uint32 u = 0;
   int64 l = 0;
   // The tokens are read in this order, each by a reader wide enough for it: 9999999999 does not
   // fit in 32 bits and needs the 64-bit one. The double space before it counts as one gap.
   const char *nums = "12 0x10 -1  9999999999 x";
   EXPECT_TRUE(StrUtil_NextIntToken(&i, &index, nums, " "));
   EXPECT_EQ(i, 12);
   EXPECT_TRUE(StrUtil_NextUintToken(&u, &index, nums, " "));
   EXPECT_EQ(u, 16u);
   EXPECT_TRUE(StrUtil_NextIntToken(&i, &index, nums, " "));
   EXPECT_EQ(i, -1);
   EXPECT_TRUE(StrUtil_NextInt64Token(&l, &index, nums, " "));
   EXPECT_EQ(l, 9999999999LL);
   // This fails because x is no number, not for want of a token.
   EXPECT_FALSE(StrUtil_NextIntToken(&i, &index, nums, " "));
   EXPECT_FALSE(StrUtil_NextIntToken(&i, &index, nums, " "));  // at the end
}

TEST(StrUtil, Parse32) {
   // ParseInt takes what fits in 32 bits with or without a sign: 4294967295 keeps its bit pattern
   // and comes out as -1, while 4294967296 and -2147483649 would need a 33rd bit. The prefix picks
   // the base, so 010 is octal 8.
   struct Case {
      const char *text;
      bool ok;
      int32 value;
   } ints[] = {
      {"0x7fffffff", true, 2147483647},
      {"4294967295", true, -1},
      {"-2147483648", true, INT32_MIN},
      {"4294967296", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"12abc", false, 0},
      {"010", true, 8},
      {"", true, 0},  // an empty text reads as 0
   };
   for (const auto &c : ints) {
      int32 v = 0;
      EXPECT_EQ(StrUtil_ParseInt(&v, c.text), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
   // A minus sign is accepted here too and wraps, so -1 gives all ones. A trailing space counts as
   // leftover text and fails.
   struct UCase {
      const char *text;
      bool ok;
      uint32 value;
   } uints[] = {
      {"-1", true, 0xFFFFFFFFu}, {"4294967295", true, 0xFFFFFFFFu}, {"4294967296", false, 0},
      {"0x10", true, 16},        {"1 ", false, 0},
   };
   for (const auto &c : uints) {
      uint32 v = 0;
      EXPECT_EQ(StrUtil_ParseUint(&v, c.text), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
}

TEST(StrUtil, Parse64SizeDoubleDecimal) {
   int64 l;
   uint64 ul;
   size_t sz;
   double d;
   EXPECT_TRUE(StrUtil_ParseInt64(&l, "-9223372036854775808"));
   EXPECT_EQ(l, INT64_MIN);
   // This is 2^63, one past INT64_MAX. Unlike ParseInt, the 64-bit reader does not take an
   // unsigned value and reinterpret its bits.
   EXPECT_FALSE(StrUtil_ParseInt64(&l, "9223372036854775808"));
   EXPECT_TRUE(StrUtil_ParseUint64(&ul, "18446744073709551615"));
   EXPECT_EQ(ul, UINT64_MAX);
   EXPECT_FALSE(StrUtil_ParseUint64(&ul, "18446744073709551616"));
   EXPECT_FALSE(StrUtil_ParseUint64(&ul, "5x"));
   EXPECT_TRUE(StrUtil_ParseSize(&sz, "0x100"));
   EXPECT_EQ(sz, 256u);
   EXPECT_TRUE(StrUtil_ParseDouble(&d, "2.5"));
   EXPECT_EQ(d, 2.5);
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1e999"));
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1.5 "));

   const char *cursor = "42,7";
   uint32 u;
   EXPECT_TRUE(StrUtil_ParseDecimalUint(&u, &cursor));
   EXPECT_EQ(u, 42u);
   EXPECT_STREQ(cursor, ",7");
   const char *none = ",7";
   EXPECT_FALSE(StrUtil_ParseDecimalUint(&u, &none));
   // Without a leading digit the cursor stays where it was, so the caller can try another reading
   // at the same place.
   EXPECT_STREQ(none, ",7");
   const char *big = "4294967296";
   EXPECT_FALSE(StrUtil_ParseDecimalUint(&u, &big));
   const char *hex = "0x10";  // decimal only: reads the 0
   EXPECT_TRUE(StrUtil_ParseDecimalUint(&u, &hex));
   EXPECT_EQ(u, 0u);
   EXPECT_STREQ(hex, "x10");
}

TEST(StrUtil, Capacity) {
   // The suffix sets the multiplier and the unit argument counts only without one: 7 with unit
   // 1024 gives 7168. Units step by 1024, so 1.5k is 1536, and s means 512 bytes. A closing b may
   // follow k, m, g or t, but not s or b. 16777216t is 2^24 times 2^40, the first whole count that
   // no longer fits in 64 bits.
   struct Case {
      const char *text;
      uint32 unit;
      bool ok;
      uint64 bytes;
   } cases[] = {
      {"1.5k", 1, true, 1536},
      {"10 MB", 1, true, 10485760},
      {"2mb", 1, true, 2097152},
      {"3\tG", 1, true, 3ULL << 30},
      {"1t", 1, true, 1ULL << 40},
      {"4s", 1, true, 2048},
      {"5b", 1, true, 5},
      {"1sb", 1, false, 0},
      {"1bb", 1, false, 0},
      {"1k ", 1, false, 0},
      {"1x", 1, false, 0},
      {"7", 1, true, 7},
      {"7", 1024, true, 7168},
      {"1e999", 1, false, 0},
      {"nan", 1, false, 0},
      {"NaNk", 1, false, 0},
      {"-1k", 1, false, 0},
      {"-1", 1, false, 0},
      {"1e30t", 1, false, 0},
      {"16777216t", 1, false, 0},  // exactly 2^64
      {"16777215t", 1, true, 16777215ULL << 40},
      {"inf", 1, false, 0},
   };
   for (const auto &c : cases) {
      uint64 v = 12345;
      EXPECT_EQ(StrUtil_ParseCapacity(&v, c.text, c.unit), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(v, c.bytes) << c.text;
      }
   }
   // Sectors are 512 bytes and the count goes to the nearest: 1000 / 512 is 1.95 and gives 2, 255
   // / 512 is just under a half and gives 0.
   uint64 sectors;
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "1000b", 1));
   EXPECT_EQ(sectors, 2u);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "255", 1));
   EXPECT_EQ(sectors, 0u);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "16777215.99999t", 1));
   EXPECT_GT(sectors, 0u);
   EXPECT_FALSE(StrUtil_ParseCapacitySectors(&sectors, "-1", 1));
}

TEST(StrUtil, FormatSize) {
   // One decimal at most is shown, and a zero decimal is dropped. The unit is chosen before
   // rounding, so 1048575 stays in KB and reads 1024 KB. TB is the largest unit, whatever the
   // number.
   struct Case {
      uint64 n;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},        {1023, "1023 bytes"},
      {1024, "1 KB"},          {1536, "1.5 KB"},     {1048575, "1024 KB"},
      {1048576, "1 MB"},       {2469606195ULL, "2.3 GB"}, {1ULL << 40, "1 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : cases) {
      char *s = StrUtil_FormatSize(c.n);
      EXPECT_STREQ(s, c.text) << c.n;
      free(s);
   }
}

TEST(StrUtil, LinesPrefixesSuffixes) {
   EXPECT_EQ(StrUtil_LongestLine("ab\nabcd", 7), 4u);
   // The newline counts as part of its line: "abc" and its newline make 4.
   EXPECT_EQ(StrUtil_LongestLine("abc\nd\n", 6), 4u);
   EXPECT_EQ(StrUtil_LongestLine("", 0), 0u);
   EXPECT_TRUE(StrUtil_HasPrefix("abc", ""));
   EXPECT_TRUE(StrUtil_HasPrefix("abc", "ab"));
   EXPECT_FALSE(StrUtil_HasPrefix("abc", "abcd"));
   EXPECT_TRUE(StrUtil_HasPrefixNoCase("ABc", "ab"));
   EXPECT_FALSE(StrUtil_HasPrefixNoCase("ABc", "ac"));
   EXPECT_TRUE(StrUtil_HasSuffix("abc", "bc"));
   EXPECT_TRUE(StrUtil_HasSuffix("abc", ""));
   EXPECT_FALSE(StrUtil_HasSuffix("c", "bc"));
   EXPECT_TRUE(StrUtil_IsAscii("plain\x7f"));
   EXPECT_FALSE(StrUtil_IsAscii("caf\xc3\xa9"));
}

TEST(StrUtil, AppendAndConcat) {
   DynamicBuffer b;
   DynamicBuffer_Init(&b);
   ASSERT_TRUE(StrUtil_AppendFormat(&b, "%d-%s", 7, "x"));
   EXPECT_EQ(std::string(b.data, b.size), "7-x");
   // A terminator follows the text without being counted in size, so data can also be used as a C
   // string.
   EXPECT_EQ(b.data[b.size], '\0');
   std::string big(1000, 'y');
   StrUtil_AppendFormatOrPanic(&b, "[%s]", big.c_str());
   EXPECT_EQ(std::string(b.data, b.size), "7-x[" + big + "]");
   EXPECT_EQ(b.data[b.size], '\0');
   DynamicBuffer_Destroy(&b);

   // A null string is a valid start and is treated as empty. Each call stores its result back
   // through the pointer, so only the last one is left to free.
   char *s = nullptr;
   StrUtil_ConcatOrPanic(&s, "ab");
   StrUtil_ConcatFormatOrPanic(&s, "%s%d", "c", 1);
   EXPECT_STREQ(s, "abc1");
   free(s);
}
