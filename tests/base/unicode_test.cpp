// Unicode strings: creation from buffers (invalid input never ends the
// process), conversion out and truncation, the code-point operations, the
// case-folding table and the encoding table with its name lookups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base_test_util.h"
#include "codeset/codeset.h"
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

namespace {

using basetest::LogCapture;

// Takes ownership of a malloc'd C string: it copies the text, frees the buffer and returns the
// copy, so expectations can compare results without leaking. A null fails the expectation but does
// not stop the test; it comes back as "(null)", and free accepts null.
std::string Take(char *s) {
   EXPECT_NE(s, nullptr);
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8, the text expected wherever a decoder meets bytes it
// cannot map.
const std::string kFFFD = "\xEF\xBF\xBD";
// Four bytes in UTF-8 but a surrogate pair, D83D DE00, in UTF-16, so it tells byte, unit and
// code-point counting apart.
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600

// Runs each test on the built-in path and with ICU switched on.
enum class Path { Builtin, Icu };

// The ICU switch belongs to the process, not to the fixture, so each test sets it on entry and
// clears it on exit. A test body that expects different results on the two paths asks Icu().
class UnicodePaths : public ::testing::TestWithParam<Path> {
protected:
   void SetUp() override {
      if (GetParam() == Path::Icu) {
         // mkdtemp writes the generated name back into this buffer, so it has to be a writable
         // array and not a pointer to a literal.
         char tmpl[] = "/tmp/unicode_test.XXXXXX";
         ASSERT_NE(mkdtemp(tmpl), nullptr);
         // Stored at once, before the remaining assertions, because TearDown still runs after a
         // failed SetUp and finds what to remove through dir_.
         dir_ = tmpl;
         // An empty file of the expected name is enough here for CodeSet_Setup to switch ICU on,
         // which the assertion below confirms. The path relies on CODESET_ICU_DATA_FILE being a
         // string literal that joins onto "/".
         FILE *f = fopen((dir_ + "/" CODESET_ICU_DATA_FILE).c_str(), "w");
         ASSERT_NE(f, nullptr);
         fclose(f);
         CodeSet_Setup(dir_.c_str());
         ASSERT_TRUE(CodeSet_IcuActive());
      } else {
         CodeSet_DisableIcu();
      }
   }
   void TearDown() override {
      CodeSet_DisableIcu();
      if (!dir_.empty()) {
         // The file has to go first, since rmdir removes only empty directories.
         unlink((dir_ + "/" CODESET_ICU_DATA_FILE).c_str());
         rmdir(dir_.c_str());
      }
   }
   bool Icu() const { return GetParam() == Path::Icu; }
   std::string dir_;
};

// Undecodable input is replaced, not rejected. The encoded surrogate ED A0 80 gives three U+FFFD,
// one per byte, while a lone UTF-16 unit or an odd trailing byte gives one. Literals such as
// "a\xFF" "b" are split because a hex escape would otherwise swallow the b as another digit.
TEST_P(UnicodePaths, DecodingReplacesInvalidInput) {
   struct {
      const char *name;
      std::string bytes;
      StringEncoding enc;
      std::string want;
   } cases[] = {
      {"invalid byte in UTF-8", "a\xFF" "b", STRING_ENCODING_UTF8, "a" + kFFFD + "b"},
      {"same through the current encoding", "a\xFF" "b", STRING_ENCODING_DEFAULT,
       "a" + kFFFD + "b"},
      {"encoded surrogate", "\xED\xA0\x80", STRING_ENCODING_UTF8, kFFFD + kFFFD + kFFFD},
      {"0xE9 as US-ASCII", "caf\xE9", STRING_ENCODING_US_ASCII, "caf" + kFFFD},
      {"lone surrogate in UTF-16LE", std::string("a\0\x00\xDC", 4), STRING_ENCODING_UTF16_LE,
       "a" + kFFFD},
      {"odd UTF-16LE length", std::string("a\0b", 3), STRING_ENCODING_UTF16_LE, "a" + kFFFD},
      {"pair in UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), STRING_ENCODING_UTF16_LE, kGrin},
      {"UTF-16BE", std::string("\0a\0\xE9", 4), STRING_ENCODING_UTF16_BE, "a\xC3\xA9"},
      {"ISO-8859-1", "caf\xE9", STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9"},
      {"valid UTF-8", "a\xC3\xB1" "b", STRING_ENCODING_UTF8, "a\xC3\xB1" "b"},
   };
   for (const auto &c : cases) {
      // The size is passed explicitly because the UTF-16 rows contain zero bytes that would
      // otherwise end the input early.
      EXPECT_EQ(Take(Unicode_AllocWithLength(c.bytes.data(), (ssize_t)c.bytes.size(), c.enc)),
                c.want)
         << c.name;
   }
   // Lengths of -1 stop at the encoding's terminator.
   EXPECT_EQ(Take(Unicode_AllocWithLength("ab\0cd", -1, STRING_ENCODING_UTF8)), "ab");
   // The terminator in UTF-16 is a whole zero unit. The units here are 0061, 0062, 0000, 0063, so
   // decoding stops after "ab"; stopping at the first zero byte would give only "a".
   EXPECT_EQ(Take(Unicode_AllocWithLength("a\0b\0\0\0c\0", -1, STRING_ENCODING_UTF16_LE)), "ab");
   EXPECT_EQ(Take(Unicode_Alloc("xyz", STRING_ENCODING_US_ASCII)), "xyz");
   // A null buffer gives null whatever length is claimed, so the length is not used to read from
   // it.
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);
   // Byte 0x80 is the euro sign in windows-1252. Only the ICU run asks for it, because the
   // built-in path ends the process on this encoding, as the death test further down expects.
   if (Icu()) {
      EXPECT_EQ(Take(Unicode_AllocWithLength("\x80", 1, STRING_ENCODING_WINDOWS_1252)),
                "\xE2\x82\xAC");
   }

   EXPECT_TRUE(Unicode_ValidateBuffer("a\xC3\xA9", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_ValidateBuffer("a\xFF", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_ValidateBuffer("a\xE9", -1, STRING_ENCODING_US_ASCII));
   // The bytes 00 DC form the unit 0xDC00, a low surrogate with no high one before it. The length
   // is given as 2 because the text starts with a zero byte.
   EXPECT_FALSE(Unicode_ValidateBuffer("\x00\xDC", 2, STRING_ENCODING_UTF16_LE));
   // Null counts as valid even with a nonzero length, matching the allocation call, which passes
   // null through.
   EXPECT_TRUE(Unicode_ValidateBuffer(nullptr, 4, STRING_ENCODING_UTF8));
}

TEST_P(UnicodePaths, EncodingOut) {
   size_t len = 0;
   char *out = static_cast<char *>(
      Unicode_EncodeAllocWithLength(("a" + kGrin).c_str(), STRING_ENCODING_UTF16_LE, -1, &len));
   ASSERT_NE(out, nullptr);
   // The reported length is in bytes and leaves out the terminator: 2 for the letter and 4 for the
   // surrogate pair make 6.
   EXPECT_EQ(std::string(out, len), std::string("a\0\x3D\xD8\x00\xDE", 6));
   // Four zero bytes follow the text even for UTF-16, which is as wide as a terminator in the
   // widest encoding, UTF-32.
   EXPECT_EQ(std::memcmp(out + len, "\0\0\0\0", 4), 0);
   free(out);

   // A character the target encoding lacks makes the whole conversion fail with null; unlike
   // decoding, nothing is substituted.
   EXPECT_EQ(Unicode_EncodeAlloc("caf\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   EXPECT_EQ(Take(static_cast<char *>(Unicode_EncodeAlloc("cafe", STRING_ENCODING_US_ASCII))),
             "cafe");
   EXPECT_EQ(Unicode_EncodeAlloc(nullptr, STRING_ENCODING_UTF8), nullptr);
   // Null input is not a conversion failure, so the checked variant also returns null for it and
   // the process goes on.
   EXPECT_EQ(Unicode_EncodeAllocChecked(nullptr, STRING_ENCODING_UTF8, -1, nullptr), nullptr);
   // Text that is not UTF-8 cannot be represented in UTF-16.
   EXPECT_EQ(Unicode_EncodeAlloc("a\xFF", STRING_ENCODING_UTF16_LE), nullptr);
   // The first bytes only.
   out = static_cast<char *>(
      Unicode_EncodeAllocWithLength("abcdef", STRING_ENCODING_UTF8, 3, &len));
   // The limit of 3 counts source bytes, and the shortened result is still terminated, since Take
   // reads it as a C string.
   EXPECT_EQ(len, 3u);
   EXPECT_EQ(Take(out), "abc");

   void *w = Unicode_EncodeAlloc("\xE2\x82\xAC", STRING_ENCODING_WINDOWS_1252);
   if (Icu()) {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(std::string(static_cast<char *>(w)), "\x80");
   } else {
      EXPECT_EQ(w, nullptr);  // the built-in path knows no windows-1252
   }
   // On the built-in path w is null here, which free accepts.
   free(w);

   EXPECT_TRUE(Unicode_CanConvertTo("caf\xC3\xA9", STRING_ENCODING_UTF16_LE));
   EXPECT_FALSE(Unicode_CanConvertTo("caf\xC3\xA9", STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_CanConvertTo(nullptr, STRING_ENCODING_US_ASCII));

   const char *list[] = {"a", "b\xC3\xA9", nullptr};
   // A length of -1 means the list ends at its null entry, and the result ends with a null entry
   // as well, so the same -1 can be given when releasing it.
   char **enc = Unicode_EncodeList(list, -1, STRING_ENCODING_UTF16_LE);
   ASSERT_NE(enc, nullptr);
   EXPECT_EQ(std::string(enc[1], 4), std::string("b\0\xE9\0", 4));
   EXPECT_EQ(enc[2], nullptr);
   Unicode_ReleaseList(enc, -1);
   // One entry that cannot be converted fails the whole list: "a" would fit in US-ASCII, but the
   // accented second entry does not.
   EXPECT_EQ(Unicode_EncodeList(list, 2, STRING_ENCODING_US_ASCII), nullptr);
   const char *raw[] = {"x\xFF", nullptr, "y"};
   // With an explicit count a null may sit inside the list and keeps its position in the result.
   // The release below passes the same count, because a null entry no longer marks the end.
   char **dec = Unicode_DecodeList(raw, 3, STRING_ENCODING_UTF8);
   EXPECT_EQ(std::string(dec[0]), "x" + kFFFD);
   EXPECT_EQ(dec[1], nullptr);
   EXPECT_EQ(std::string(dec[2]), "y");
   Unicode_ReleaseList(dec, 3);
}

// The size is in bytes and includes the terminator, two bytes in UTF-16 and one in UTF-8. For
// "pair cut", 6 - 2 leaves 4 bytes: the letter takes 2 and the pair needs 4, so only 2 are
// written. With 7 bytes, 5 remain, which hold two whole units. In UTF-8 with 3 bytes, 2 remain,
// too few for "a" plus a two-byte character.
TEST_P(UnicodePaths, EncodeIntoTruncates) {
   struct {
      const char *name;
      std::string text;
      StringEncoding enc;
      size_t size;
      bool all;
      std::string written;  // without the terminator
   } cases[] = {
      // a + U+1F600 is three UTF-16 units: a pair that does not fit is dropped whole.
      {"pair cut", "a" + kGrin, STRING_ENCODING_UTF16_LE, 6, false, std::string("a\0", 2)},
      {"pair fits", "a" + kGrin, STRING_ENCODING_UTF16_LE, 8, true,
       std::string("a\0\x3D\xD8\x00\xDE", 6)},
      {"utf16 odd size", "abc", STRING_ENCODING_UTF16_LE, 7, false, std::string("a\0b\0", 4)},
      {"utf8 fits", "a\xC3\xA9", STRING_ENCODING_UTF8, 4, true, "a\xC3\xA9"},
      {"utf8 never half a character", "a\xC3\xA9", STRING_ENCODING_UTF8, 3, false, "a"},
      {"utf8 cut ascii", "abcdef", STRING_ENCODING_UTF8, 4, false, "abc"},
      {"ascii with non-ASCII writes nothing", "a\xC3\xA9", STRING_ENCODING_US_ASCII, 10, false,
       ""},
      {"ascii fits", "abc", STRING_ENCODING_US_ASCII, 4, true, "abc"},
   };
   for (const auto &c : cases) {
      char buf[32];
      // The nonzero fill makes a missing terminator visible and shows when nothing was written at
      // all.
      memset(buf, 0x55, sizeof buf);
      // Starts at a value no row expects, so a call that leaves the length unset is caught, also
      // where 0 is wanted.
      size_t len = 99;
      // The return value says whether the entire text fitted; a truncated result is still usable
      // but returns false.
      EXPECT_EQ(Unicode_EncodeInto(buf, c.text.c_str(), c.size, &len, c.enc), c.all) << c.name;
      EXPECT_EQ(len, c.written.size()) << c.name;
      // Text that US-ASCII cannot represent is a failed conversion and not a truncation, so the
      // buffer stays untouched, terminator included. The checks below would therefore not hold for
      // this row.
      if (c.enc == STRING_ENCODING_US_ASCII && !c.all && c.written.empty()) {
         EXPECT_EQ((unsigned char)buf[0], 0x55) << c.name;
         continue;
      }
      EXPECT_EQ(std::string(buf, c.written.size()), c.written) << c.name;
      EXPECT_EQ(buf[c.written.size()], 0) << c.name;
      // The UTF-16 terminator is two bytes wide, so the second one is checked too.
      if (c.enc == STRING_ENCODING_UTF16_LE) {
         EXPECT_EQ(buf[c.written.size() + 1], 0) << c.name;
      }
   }
}

// Every TEST_P of the fixture runs once per path. The lambda supplies the name suffix shown in
// reports, which has to be made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, UnicodePaths, ::testing::Values(Path::Builtin, Path::Icu),
                         [](const ::testing::TestParamInfo<Path> &i) {
                            return i.param == Path::Icu ? std::string("Icu")
                                                        : std::string("Builtin");
                         });

// Start and length count code points, and the sample has three of them in four bytes. A start past
// the end gives an empty string, a length of -1 or one too large runs to the end, and a start of
// -3 is not counted back from the end: that would give the first two characters, not "".
TEST(UnicodeOperations, Substr) {
   const char *t = "a\xC3\xB1" "b";  // añb
   struct {
      ssize_t start, len;
      std::string want;
   } cases[] = {
      {1, 1, "\xC3\xB1"}, {5, 2, ""},        {1, -1, "\xC3\xB1" "b"}, {-3, 2, ""},
      {0, 99, t},         {2, 1, "b"},       {3, 1, ""},              {0, 0, ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(Unicode_Substr(t, c.start, c.len)), c.want) << c.start << "," << c.len;
   }
   EXPECT_EQ(Unicode_CodePointLength(t), 3);
   // A cut-off sequence makes the count -1 instead of counting the valid part before it.
   EXPECT_EQ(Unicode_CodePointLength("a\xC3"), -1);
   EXPECT_EQ(Unicode_ByteLength(t), 4u);
   // The pointer that comes back is the argument itself and not a copy, so it must not be freed
   // separately.
   EXPECT_EQ(Unicode_Utf8Pointer(t), t);
}

TEST(UnicodeOperations, Find) {
   EXPECT_EQ(Unicode_FindSubstrInRange("abab", 0, -1, "ab", 0, -1), 0);
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abab", 0, -1, "ab", 0, -1), 2);
   // An empty pattern matches at the start of the range, even when the last match is asked for: 1
   // here, not the end of the text.
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abab", 1, -1, "", 0, -1), 1);
   EXPECT_EQ(Unicode_FindSubstrInRange("abab", 3, -1, "", 0, -1), 3);
   // The search starts at 1, but the index found is counted from the start of the whole text,
   // hence 2 and not 1.
   EXPECT_EQ(Unicode_FindSubstrInRange("abab", 1, -1, "ab", 0, -1), 2);
   // A match has to lie wholly inside the range. The first three characters are "aba", so the "ab"
   // at 2 would run past the end and the one at 0 is the last that fits.
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abab", 0, 3, "ab", 0, -1), 0);
   EXPECT_EQ(Unicode_FindSubstrInRange("abab", 0, -1, "abc", 0, -1), -1);
   EXPECT_EQ(Unicode_FindSubstrInRange("ab", 0, -1, "abab", 0, -1), -1);
   EXPECT_EQ(Unicode_FindSubstrInRange("abab", 0, -1, "xba", 1, 1), 1);  // "b"
   // Indexes count code points.
   EXPECT_EQ(Unicode_FindSubstrInRange("\xC3\xB1\xC3\xB1x", 0, -1, "x", 0, -1), 2);
   // The second x is at code point 2; counted in UTF-16 units it would be 3, and in bytes 5.
   EXPECT_EQ(Unicode_FindLastSubstrInRange(("x" + kGrin + "x").c_str(), 0, -1, "x", 0, -1), 2);

   // Three characters from index 1, "ell", give way to the first two code points of the inserted
   // text, leaving "h", then the two, then "o".
   EXPECT_EQ(Take(Unicode_Splice("hello", 1, 3, "\xC3\xA9xyz", 0, 2)), "h\xC3\xA9xo");
   // A start equal to the length with a length of 0 is a plain append, here of "ef", the source
   // from index 1 on.
   EXPECT_EQ(Take(Unicode_Splice("abc", 3, 0, "def", 1, -1)), "abcef");
   EXPECT_EQ(Take(Unicode_Splice("abc", 0, -1, "", 0, -1)), "");
   EXPECT_EQ(Take(Unicode_Concat("a", "\xC3\xA9", "c", nullptr)), "a\xC3\xA9" "c");
   // The argument list ends at its first null, so a null in first place gives null and the text
   // after it does not count.
   EXPECT_EQ(Unicode_Concat(nullptr, "x", nullptr), nullptr);
   EXPECT_EQ(Take(Unicode_Printf("%s-%d", "x", 7)), "x-7");
}

// Results are exactly -1, 0 or 1. Folding maps one code point to one code point, so sharp s does
// not expand to "ss": after "stra" U+00DF is compared with s and is greater. Both rows with
// invalid UTF-8 expect -1, whether the invalid text is the first argument or the second.
TEST(UnicodeOperations, CompareRange) {
   struct {
      std::string a, b;
      bool ignoreCase;
      int want;
   } cases[] = {
      // ΣΑΣ and σας: U+03A3 and U+03C2 both fold to U+03C3.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", true, 0},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", false, -1},
      // U+00DF folds to itself.
      {"Stra\xC3\x9F" "e", "STRASSE", true, 1},
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"abc", "abd", false, -1},
      {"abd", "abc", false, 1},
      {"ab", "abc", false, -1},
      {"abc", "ab", false, 1},
      {"", "", true, 0},
      // U+212A KELVIN SIGN folds to k; U+0130 folds to itself.
      {"\xE2\x84\xAA", "k", true, 0},
      {"\xC4\xB0", "i", true, 1},
      // Code-point order, not unit order: U+FFFD < U+1F600 though 0xFFFD > 0xD83D.
      {"\xEF\xBF\xBD", kGrin, false, -1},
      {kGrin, "\xEF\xBF\xBD", false, 1},
      {kGrin, kGrin, true, 0},
      {"x" + kGrin, "x\xF0\x9F\x98\x81", false, -1},
      // Text that does not convert compares as smaller.
      {"a\xFF", "a", false, -1},
      {"a", "a\xED\xA0\x80", false, -1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Unicode_CompareRange(c.a.c_str(), 0, -1, c.b.c_str(), 0, -1, c.ignoreCase),
                c.want)
         << c.a << " vs " << c.b;
   }
   // Ranges in code points.
   EXPECT_EQ(Unicode_CompareRange("x\xC3\xA9y", 1, 1, "\xC3\x89", 0, -1, true), 0);
   EXPECT_EQ(Unicode_CompareRange("abcd", 1, 2, "zbcz", 1, 2, false), 0);
   // A start beyond the end is an empty range, not an error, and so equals the empty string.
   EXPECT_EQ(Unicode_CompareRange("abcd", 9, 2, "", 0, -1, false), 0);
}

TEST(UnicodeLiterals, EscapedAndEscapes) {
   EXPECT_EQ(Take(Unicode_FromEscapedLiteral("a\\u00e9\\U0001F600\\q\\\\", true)),
             "a\xC3\xA9" + kGrin + "q\\");
   EXPECT_EQ(Take(Unicode_FromEscapedLiteral("end\\", true)), "end");
   // With the flag off the text is returned as it is, backslashes included.
   EXPECT_EQ(Take(Unicode_FromEscapedLiteral("a\\u00e9", false)), "a\\u00e9");
   // A lone surrogate escape becomes U+FFFD.
   EXPECT_EQ(Take(Unicode_FromEscapedLiteral("\\ud800x", true)), kFFFD + "x");

   // The backslash is escaped itself, so a \x in the output can only come from the escaping. Bytes
   // are written one at a time without decoding, which is why an invalid 0xE9 is acceptable input.
   EXPECT_EQ(Take(Unicode_EscapeBytes("a\\b\xE9", -1, STRING_ENCODING_UTF8)), "a\\x5Cb\\xE9");
   // Space and tilde are the two ends of printable ASCII and stay as they are; 0x01 and 0x7F lie
   // just outside and are escaped.
   EXPECT_EQ(Take(Unicode_EscapeBytes("\x01\x7F ~", 4, STRING_ENCODING_UTF8)), "\\x01\\x7F ~");
   // The encoding matters only for finding the end when the length is -1: the zero unit after b
   // stops the scan, while the zero high bytes of a and b are escaped like other bytes.
   EXPECT_EQ(Take(Unicode_EscapeBytes("a\0b\0\0\0", -1, STRING_ENCODING_UTF16_LE)),
             "a\\x00b\\x00");

   const uint16 u[] = {0x61, 0xE9, 0};
   EXPECT_EQ(Unicode_Utf16Length(u), 2u);
   uint16 *d = Unicode_Utf16Duplicate(u);
   // Comparing sizeof u bytes covers the terminating zero unit as well as the two characters.
   EXPECT_EQ(std::memcmp(d, u, sizeof u), 0);
   free(d);
   EXPECT_EQ(Unicode_Utf16Duplicate(nullptr), nullptr);
   EXPECT_EQ(Take(Unicode_Copy("x\xC3\xA9")), "x\xC3\xA9");
   EXPECT_EQ(Unicode_Copy(nullptr), nullptr);
}

// The bound includes room for the terminator. UTF-8 needs the byte length plus one. The others
// allow a largest size per character plus ten spare units of that size: "ab" in UTF-32 is 2 * 4 +
// 10 * 4, and in Shift-JIS, at 7 bytes each, 2 * 7 + 10 * 7.
TEST(UnicodeLiterals, SizeBound) {
   EXPECT_EQ(Unicode_EncodedSizeBound("abc", STRING_ENCODING_UTF8), 4u);
   // a, é, € and U+1F600 in UTF-16: 2 + 2 + 2 + 4, plus 10 units.
   EXPECT_EQ(Unicode_EncodedSizeBound(("a\xC3\xA9\xE2\x82\xAC" + kGrin).c_str(),
                                      STRING_ENCODING_UTF16_LE),
             10u + 20u);
   EXPECT_EQ(Unicode_EncodedSizeBound("ab", STRING_ENCODING_UTF32_BE), 8u + 40u);
   EXPECT_EQ(Unicode_EncodedSizeBound("a\xC3\xA9", STRING_ENCODING_WINDOWS_1252), 2u + 10u);
   EXPECT_EQ(Unicode_EncodedSizeBound("ab", STRING_ENCODING_SHIFT_JIS), 14u + 70u);
}

TEST(UnicodeCaseFolding, TableFromUnicode50) {
   std::set<unsigned> pages;
   for (unsigned p = 0; p < 256; p++) {
      if (UnicodeFoldPagePresent(p)) {
         pages.insert(p);
      }
   }
   // A page is the high byte of the character being folded, not of its result: U+10A0 folds to
   // U+2D00, yet only page 0x10 is listed. Comparing whole sets also catches pages that should be
   // absent.
   EXPECT_EQ(pages, (std::set<unsigned>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x1E, 0x1F,
                                        0x21, 0x24, 0x2C, 0xFF}));
   struct {
      uint16 from, to;
   } folds[] = {
      {0x0041, 0x0061}, {0x00C0, 0x00E0}, {0x017F, 0x0073}, {0x03C2, 0x03C3}, {0x03A3, 0x03C3},
      {0x1F88, 0x1F80}, {0x212A, 0x006B}, {0x10A0, 0x2D00}, {0xFF21, 0xFF41}, {0x24B6, 0x24D0},
      {0x2C00, 0x2C30}, {0x0130, 0x0130}, {0x00DF, 0x00DF}, {0x1E9E, 0x1E9E}, {0x0061, 0x0061},
      {0xA640, 0xA640},  // Cyrillic Extended-B came after 5.0
      {0x10C7, 0x10C7},  // so did this Georgian capital
      {0xD800, 0xD800},
   };
   // Characters without a simple folding return unchanged, among them lowercase letters,
   // surrogates and characters on pages the table does not have.
   for (const auto &f : folds) {
      EXPECT_EQ(UnicodeSimpleCaseFold(f.from), f.to) << std::hex << f.from;
   }
}

// The encoding table and its lookups.

TEST(UnicodeEncodings, TellingRows) {
   size_t count = 0;
   const UnicodeEncodingRow *rows = UnicodeEncodingTable(&count);
   // There is one row more than there are values, since 13 has two. This is fatal on mismatch
   // because the loops below index the rows.
   ASSERT_EQ(count, 325u);
   // The table is not sorted from 0: its first row holds 7. The order of rows matters where a
   // value repeats, as 13 does here.
   const int first[] = {7, 8, 9, 10, 11, 12, 13, 13, 14};
   for (size_t i = 0; i < sizeof first / sizeof first[0]; i++) {
      EXPECT_EQ(rows[i].encoding, first[i]) << i;
   }
   // Collects a row's names up to the first null, or up to the array limit for a row that fills it
   // completely.
   auto names = [](const UnicodeEncodingRow &r) {
      std::vector<std::string> v;
      for (int k = 0; k < UNICODE_ENCODING_MAX_NAMES && r.names[k] != nullptr; k++) {
         v.push_back(r.names[k]);
      }
      return v;
   };
   // Finds the nth row for a value, counting from 0. nth is decremented only on a matching row,
   // because && skips it otherwise, so find(13, 1) passes over the first row for 13 and returns
   // the second.
   auto find = [&](StringEncoding e, int nth = 0) -> const UnicodeEncodingRow * {
      for (size_t i = 0; i < count; i++) {
         if (rows[i].encoding == e && nth-- == 0) {
            return &rows[i];
         }
      }
      return nullptr;
   };
   // Each telling row: its numbers, and its listed names in order (more may follow).
   struct {
      StringEncoding value;
      int nth, mib, codePage;
      std::vector<std::string> names;
      std::string preferred;
   } telling[] = {
      {0, 0, 106, 65001,
       {"UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497",
        "ibm-17592", "ibm-17593", "cp1208"},
       "UTF-8"},
      {1, 0, 1014, 1200, {"UTF-16LE", "x-utf-16le", "UTF16_LittleEndian"}, "UTF-16LE"},
      {2, 0, 1013, 1201,
       {"UTF-16BE", "x-utf-16be", "cp1200", "cp1201", "UTF16_BigEndian"}, "UTF-16BE"},
      {3, 0, 1015, -1, {"UTF-16"}, "UTF-16"},
      {4, 0, 1019, 12000, {"UTF-32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235"}, "UTF-32LE"},
      {5, 0, 1018, 12001, {"UTF-32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424"},
       "UTF-32BE"},
      {6, 0, 1017, -1, {"UTF-32"}, "UTF-32"},
      {7, 0, 3, 20127,
       {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US",
        "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7"},
       "ASCII"},
      {8, 0, 4, 28591,
       {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
        "CP819", "csISOLatin1", "8859_1", "819"},
       "ISO-8859-1"},
      {13, 0, 9, 28596, {"ISO-8859-6", "ASMO-708"}, "ISO-8859-6"},
      {13, 1, 9, 708, {"ASMO-708"}, "ASMO-708"},
      {35, 0, 2252, 1252,
       {"windows-1252", "ibm-5348_P100-1997", "ibm-5348", "cp1252", "ibm-1252_P100-2000",
        "ibm-1252"},
       "windows-1252"},
   };
   for (const auto &t : telling) {
      const UnicodeEncodingRow *r = find(t.value, t.nth);
      ASSERT_NE(r, nullptr) << t.value;
      EXPECT_EQ(r->mib, t.mib) << t.value;
      EXPECT_EQ(r->winCodePage, t.codePage) << t.value;
      EXPECT_TRUE(r->supported) << t.value;
      // preferredName is an index into the row's own names and need not be 0: value 7 lists
      // ANSI_X3.4-1968 first but prefers ASCII.
      EXPECT_STREQ(r->names[r->preferredName], t.preferred.c_str());
      std::vector<std::string> have = names(*r);
      // k counts the wanted names met so far and advances only on the next one expected. It
      // reaches the full size only if all of them occur in order, whatever other names stand
      // between them.
      size_t k = 0;
      for (const auto &n : have) {
         if (k < t.names.size() && n == t.names[k]) {
            k++;
         }
      }
      EXPECT_EQ(k, t.names.size()) << t.value << ": listed names missing or out of order";
   }
   // The ordered check above tolerates extra names, so the exact count for the second row of 13 is
   // tested separately.
   EXPECT_EQ(names(*find(13, 1)).size(), 1u);

   // Every value from 0 to 323 has a row; the supported ones are these.
   std::set<int> supported;
   for (const char *range : {"0-20", "22", "24", "27", "29", "33-41", "56", "62", "103", "104",
                             "106", "107", "133", "134", "144-147", "157", "159", "170", "188",
                             "191", "193", "231-233", "235", "253", "256", "257", "293",
                             "305-314", "316", "318-321", "323"}) {
      int a = 0, b = 0;
      // A single number such as "22" fills only a, so sscanf returns 1 and the range becomes 22 to
      // 22.
      if (sscanf(range, "%d-%d", &a, &b) != 2) {
         b = a;
      }
      for (int v = a; v <= b; v++) {
         supported.insert(v);
      }
   }
   std::set<int> seen;
   for (size_t i = 0; i < count; i++) {
      seen.insert(rows[i].encoding);
      // Compared in both directions, so a row wrongly marked as supported fails just like one
      // wrongly left out.
      EXPECT_EQ(rows[i].supported, supported.count(rows[i].encoding) == 1) << rows[i].encoding;
      EXPECT_NE(rows[i].names[0], nullptr);
   }
   // 324 distinct integers with a minimum of 0 and a maximum of 323 leave no gap, which proves
   // that every value has a row.
   EXPECT_EQ(seen.size(), 324u);
   EXPECT_EQ(*seen.begin(), 0);
   EXPECT_EQ(*seen.rbegin(), 323);
}

// The name returned is the row's preferred one. Unsupported values such as 21 and 254 have names
// too, and -1 is resolved to the current encoding first, giving UTF-8.
TEST(UnicodeEncodings, ValueToName) {
   struct {
      StringEncoding value;
      const char *name;
   } cases[] = {
      {0, "UTF-8"},          {3, "UTF-16"},           {7, "ASCII"},
      {8, "ISO-8859-1"},     {13, "ISO-8859-6"},      {21, "GB18030"},
      {35, "windows-1252"},  {62, "KS_C_5601-1987"},  {143, "UNICODE-1-1"},
      {170, "Windows-31J"},  {254, "Windows-709"},    {292, "iso-8859-8-i"},
      {293, "csISO2022JP"},  {318, "windows-949-2000"}, {323, "ibm-874"},
      {-1, "UTF-8"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Unicode_EncodingEnumToName(c.value), c.name) << c.value;
   }
   EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UTF8);
   EXPECT_EQ(UnicodeLookupCurrentEncoding(), STRING_ENCODING_UTF8);
   EXPECT_EQ(Unicode_ResolveEncoding(-1), STRING_ENCODING_UTF8);
   EXPECT_EQ(Unicode_ResolveEncoding(35), 35);
   EXPECT_TRUE(Unicode_IsKnownEncoding(0));
   EXPECT_TRUE(Unicode_IsKnownEncoding(323));
   EXPECT_FALSE(Unicode_IsKnownEncoding(324));
   // The default marker -1 can be resolved but is not itself a known encoding.
   EXPECT_FALSE(Unicode_IsKnownEncoding(-1));
}

// Matching ignores case and the separators - and _, so "Utf_8" and "utf8" both find 0. A
// "windows-" name can also be found by code page: 65001 leads to UTF-8 and 28596 to value 13. A
// name whose row is unsupported gives -2, just as an unknown one does.
TEST(UnicodeEncodings, NameLookup) {
   struct {
      const char *name;
      StringEncoding want;
   } cases[] = {
      {"UTF-8", 0},          {"utf8", 0},             {"UTF8", 0},
      {"Utf_8", 0},          {"Windows-1252", 35},    {"windows-1252", 35},
      {"windows-65001", 0},  {"cp1252", 35},          {"ASMO-708", 13},
      {"KS_C_5601-1987", 62}, {"us-ascii", 7},        {"ANSI_X3.4-1968", 7},
      {"latin1", 8},         {"ISO8859-1", 8},        {"UTF-16LE", 1},
      {"ucs-2", 3},          {"Windows-709", -2},     {"windows-28596", 13},
      {"Windows-57002", 305}, {"ISO-2022-CN", -2},    {"GB18030", -2},
      {"EUC-JP", -2},        {"Shift_JIS", 27},       {"csISO2022JP", 293},
      {"windows-949-2000", 318},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(UnicodeIANALookup(c.name), c.want) << c.name;
   }
   EXPECT_EQ(Unicode_EncodingNameToEnum("UTF-16BE"), 2);
}

TEST(UnicodeEncodings, MissesAreLoggedEachTimeAndHitsCached) {
   LogCapture log;
   const std::string line = "UnicodeIANALookup: Did not find an IANA match for encoding \"";
   // The prefix alone is not enough: "12x" is no code page number, so this is an ordinary miss.
   EXPECT_EQ(UnicodeIANALookup("windows-12x"), -2);
   EXPECT_EQ(UnicodeIANALookup("no-such-set"), -2);
   EXPECT_EQ(UnicodeIANALookup("no-such-set"), -2);
   int misses = 0;
   for (const auto &l : log.Lines()) {
      // Each matching line adds 1, so the total shows that the repeated miss was logged again and
      // not answered silently from the cache.
      misses += l.find(line + "no-such-set\"") != std::string::npos;
   }
   EXPECT_EQ(misses, 2);
   EXPECT_TRUE(log.Contains(line + "windows-12x\""));
   // An unsupported row is cached like any other: no line, again -2.
   size_t before = log.Lines().size();
   // The result is -2 as for a miss, but the name was found in the table, so no line may be added,
   // neither on this first lookup nor on the second with other casing.
   EXPECT_EQ(UnicodeIANALookup("ISO-2022-CN"), -2);
   EXPECT_EQ(UnicodeIANALookup("iso-2022-cn"), -2);
   EXPECT_EQ(log.Lines().size(), before);
}

// Death tests match their pattern against the child's stderr, so the log is sent there.
void LogToStderr(int, const char *line) { fputs(line, stderr); }

TEST(UnicodeDeathTest, ProgrammingErrorsEndTheProcess) {
   // This style runs the test binary afresh for each death test instead of only forking, which
   // matters in a process where other tests start threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The statement runs in the child process, so changing the log output or turning ICU off there
   // does not affect the tests that follow.
   EXPECT_DEATH(
      {
         Log_SetOutputFunction(&LogToStderr);
         Unicode_EncodingEnumToName(400);
      },
      "Unicode_EncodingEnumToName: Unknown encoding 400.*\n.*NOT_REACHED");
   // The built-in path cannot decode windows-1252 at all.
   EXPECT_DEATH(
      {
         Log_SetOutputFunction(&LogToStderr);
         CodeSet_DisableIcu();
         Unicode_AllocWithLength("a\x80", 2, STRING_ENCODING_WINDOWS_1252);
      },
      "Couldn't convert invalid buffer \\[a\\\\x80\\] from windows-1252 to Unicode.*\n.*PANIC .*unicodeSimpleBase.c");
   EXPECT_DEATH(Unicode_Substr("a\xFF", 0, 1), "Unicode_Substr: invalid UTF8 string");
   EXPECT_DEATH(Unicode_FindSubstrInRange("a\xFF", 0, 1, "a", 0, -1),
                "Unicode_FindSubstrInRange: invalid UTF8 string");
   EXPECT_DEATH(Unicode_FromEscapedLiteral("\\u12G4", TRUE), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Unicode_FromEscapedLiteral("\\U00110000", TRUE), "NOT_IMPLEMENTED");
}

// Four threads call the setup at once with a directory that does not exist, then a plain setup
// follows. ICU has to be off at the end, so a missing data directory leaves the built-in path in
// use.
TEST(UnicodeSetup, ConcurrentCallersSetUpOnce) {
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; i++) {
      threads.emplace_back([] { Unicode_SetupWithIcuDirectory("/nonexistent-dir"); });
   }
   for (auto &t : threads) {
      t.join();
   }
   Unicode_Setup();
   EXPECT_FALSE(CodeSet_IcuActive());
}

}  // namespace

namespace {

TEST(UnicodeEncodings, ConcurrentLookupsAgree) {
   // Threads race to fill the name cache; every answer is the same.
   const char *names[] = {"utf8", "Latin1", "cp1252", "x-utf-16le", "Windows-1251", "koi8-r"};
   std::vector<std::thread> threads;
   std::atomic<int> wrong{0};
   for (int t = 0; t < 6; t++) {
      // t is captured by value because the loop changes it while threads are running. The names
      // and the counter are captured by reference and outlive the threads, which are joined before
      // the test ends.
      threads.emplace_back([&, t] {
         for (int i = 0; i < 200; i++) {
            // Each of the six threads starts at a different name and then walks through all of
            // them, so first lookups and repeated ones overlap between threads.
            const char *n = names[(t + i) % 6];
            StringEncoding want = std::string(n) == "utf8"         ? 0
                                  : std::string(n) == "Latin1"     ? 8
                                  : std::string(n) == "cp1252"     ? 35
                                  : std::string(n) == "x-utf-16le" ? 1
                                  : std::string(n) == "Windows-1251" ? 34
                                                                   : -2;  // KOI8-R unsupported
            // Mismatches are only counted here, in an atomic, and checked once after the join, so
            // a failure does not flood the report from 1200 iterations.
            if (UnicodeIANALookup(n) != want || Unicode_GetCurrentEncoding() != 0) {
               wrong++;
            }
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
