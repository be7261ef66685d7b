// Code-set conversion on both paths: the built-in converter and ICU (switched
// on by a data file in a temporary folder), the UTF-8 primitives, the
// normaliser and the set-up's choice of path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base_test_util.h"
#include "codeset/codeset.h"
#include "misc/location.h"

namespace {

// Holds the directory that the location hook reports; empty means that no hook is offered. Being a
// function-local static, it is built on first use, whenever the library first asks.
std::string &HookDir() {
   static std::string dir;
   return dir;
}

// Gives out a fresh heap copy, so the result stays valid after a test clears or changes HookDir().
char *TestLibraryDir() { return strdup(HookDir().c_str()); }

}  // namespace

// The program's own location hook: a library directory while a test sets one.
extern "C" LocationGetDirFn Location_GetLibrary_Addr(void) {
   // Decided anew at each call, so a test switches the hook on and off just by filling or clearing
   // HookDir().
   return HookDir().empty() ? nullptr : &TestLibraryDir;
}

namespace {

// mkdtemp replaces the X's in place, so the template must be a writable array. A failure is
// recorded with EXPECT, because ASSERT can't be used in a function that returns a value.
std::string MakeTempDir() {
   char tmpl[] = "/tmp/codeset_test.XXXXXX";
   const char *d = mkdtemp(tmpl);
   EXPECT_NE(d, nullptr);
   return d != nullptr ? d : "";
}

// The content is a dummy text: these tests expect the set-up to turn ICU on because a regular file
// of the right name is there. A failed ASSERT leaves only this helper, and the caller carries on.
void WriteFile(const std::string &path) {
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr) << path;
   fputs("not really ICU data", f);
   fclose(f);
}

// Runs one conversion; "FAIL" when it fails, else the bytes it gave.
std::string Conv(const char *from, const std::string &in, const char *to, int mode) {
   char *out = nullptr;
   size_t len = 0;
   if (!CodeSet_Convert(from, in.data(), in.size(), to, mode, &out, &len)) {
      EXPECT_EQ(out, nullptr);
      return "FAIL";
   }
   // Four zero bytes end every result.
   EXPECT_EQ(std::memcmp(out + len, "\0\0\0\0", 4), 0);
   // Built from the length, not up to the first zero: UTF-16 and UTF-32 results contain zero
   // bytes, as in "a\0\0\0".
   std::string r(out, len);
   free(out);
   return r;
}

// Writes each unit low byte first whatever the host's byte order, so 0xD83D becomes the bytes 3D
// D8.
std::string U16(std::initializer_list<uint16_t> units) {
   std::string s;
   for (uint16_t u : units) {
      s += char(u & 0xFF);
      s += char(u >> 8);
   }
   return s;
}

enum class Path { Builtin, Icu };

// Runs every TEST_P below once with the built-in converter and once with ICU, so both must meet
// the same expectations except where a test names a difference.
class CodeSetPaths : public ::testing::TestWithParam<Path> {
protected:
   // A failed ASSERT here skips the test body, but TearDown still runs and removes what was made.
   void SetUp() override {
      if (GetParam() == Path::Icu) {
         dir_ = MakeTempDir();
         WriteFile(dir_ + "/" CODESET_ICU_DATA_FILE);
         ASSERT_TRUE(CodeSet_Setup(dir_.c_str()));
         ASSERT_TRUE(CodeSet_IcuActive());
      } else {
         CodeSet_DisableIcu();
      }
   }
   void TearDown() override {
      // The chosen path is state of the library, not of the fixture, so it is put back to built-in
      // before the next test. The data file has to go before rmdir, which removes only empty
      // directories.
      CodeSet_DisableIcu();
      if (!dir_.empty()) {
         unlink((dir_ + "/" CODESET_ICU_DATA_FILE).c_str());
         rmdir(dir_.c_str());
      }
   }
   bool Icu() const { return GetParam() == Path::Icu; }
   std::string dir_;
};

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600

struct ConvCase {
   const char *name;
   const char *from;
   std::string in;
   const char *to;
   int mode;
   std::string builtin;  // expected on the built-in path
   // An empty text can't express an empty ICU result that differs from the built-in one; the
   // "empty" case works because both are empty.
   std::string icu;      // expected with ICU ("" = same as built-in)
};

// Checks whole conversions in the three modes: for "a\xE9z" read as US-ASCII, stop fails,
// substitute puts U+FFFD in the middle and skip gives "az". The number of U+FFFD matters as well.
// E2 82 is a correct beginning cut short and gives one, while in C0 AF and ED A0 80 no byte
// continues a correct sequence, so they give two and three.
TEST_P(CodeSetPaths, ConversionTable) {
   const int S = CODESET_MODE_STOP, R = CODESET_MODE_SUBSTITUTE, K = CODESET_MODE_SKIP;
   const ConvCase cases[] = {
      // The current code set is UTF-8: the built-in path has no UTF-8 to US-ASCII.
      {"utf8 to ascii", "UTF-8", "abc", "US-ASCII", S, "FAIL", "abc"},
      {"utf8 to ascii, e-acute", "UTF-8", "a\xC3\xA9", "US-ASCII", S, "FAIL", "FAIL"},
      {"ascii 0xE9 stop", "US-ASCII", "a\xE9", "UTF-8", S, "FAIL", ""},
      {"ascii 0xE9 substitute", "US-ASCII", "a\xE9z", "UTF-8", R, "a" + kFFFD + "z", ""},
      {"ascii 0xE9 skip", "US-ASCII", "a\xE9z", "UTF-8", K, "az", ""},
      {"pair", "UTF-16LE", U16({0xD83D, 0xDE00}), "UTF-8", S, kGrin, ""},
      {"lone low surrogate", "UTF-16LE", U16({0xDE00}), "UTF-8", S, "FAIL", ""},
      {"lone low surrogate substitute", "UTF-16LE", U16({0x61, 0xDE00, 0x62}), "UTF-8", R,
       "a" + kFFFD + "b", ""},
      {"lone high surrogate skip", "UTF-16LE", U16({0x61, 0xD83D, 0x62}), "UTF-8", K, "ab", ""},
      {"high surrogate at the end", "UTF-16LE", U16({0x61, 0xD83D}), "UTF-8", S, "FAIL", ""},
      {"odd length", "UTF-16LE", std::string("a\0b", 3), "UTF-8", S, "FAIL", ""},
      {"odd length substitute", "UTF-16LE", std::string("a\0b", 3), "UTF-8", R, "a" + kFFFD, ""},
      // A high surrogate cut short by the odd last byte is one character.
      {"high surrogate and odd byte", "UTF-16LE", std::string("a\0\x3D\xD8\x62", 5), "UTF-8", R,
       "a" + kFFFD, ""},
      {"high surrogate and odd byte, big-endian", "UTF-16BE", std::string("\0a\xD8\x3D\x62", 5),
       "UTF-8", R, "a" + kFFFD, ""},
      {"encoded surrogate", "UTF-8", "\xED\xA0\x80", "UTF-16LE", S, "FAIL", ""},
      {"encoded surrogate substitute", "UTF-8", "\xED\xA0\x80", "UTF-16LE", R,
       U16({0xFFFD, 0xFFFD, 0xFFFD}), ""},
      {"utf8 to utf16le", "UTF-8", "a\xC3\xA9" + kGrin, "UTF-16LE", S,
       U16({0x61, 0xE9, 0xD83D, 0xDE00}), ""},
      {"utf8 same, valid", "UTF-8", "a\xC3\xA9", "UTF-8", S, "a\xC3\xA9", ""},
      {"utf8 same, 0xFF stop", "UTF-8", "a\xFF" "b", "UTF-8", S, "FAIL", ""},
      {"utf8 same, 0xFF substitute", "UTF-8", "a\xFF" "b", "UTF-8", R, "a" + kFFFD + "b", ""},
      {"utf8 same, 0xFF skip", "UTF-8", "a\xFF" "b", "UTF-8", K, "ab", ""},
      {"truncated sequence is one U+FFFD", "UTF-8", "\xE2\x82" "a", "UTF-8", R, kFFFD + "a", ""},
      {"truncated at the end", "UTF-8", "a\xF0\x9F\x98", "UTF-8", R, "a" + kFFFD, ""},
      {"overlong", "UTF-8", "\xC0\xAF", "UTF-16LE", R, U16({0xFFFD, 0xFFFD}), ""},
      {"beyond U+10FFFF", "UTF-8", "\xF4\x90\x80\x80", "UTF-16LE", S, "FAIL", ""},
      {"latin1", "ISO-8859-1", "caf\xE9\xFF", "UTF-8", S, "caf\xC3\xA9\xC3\xBF", ""},
      {"utf16be", "UTF-16BE", std::string("\0a\xD8\x3D\xDE\x00", 6), "UTF-8", S, "a" + kGrin, ""},
      {"utf16le checked copy", "UTF-16LE", U16({0x61, 0xDE00}), "UTF-16LE", R,
       U16({0x61, 0xFFFD}), ""},
      {"windows-1252 (ICU only)", "windows-1252", "\x80", "UTF-8", S, "FAIL", "\xE2\x82\xAC"},
      {"to windows-1252 (ICU only)", "UTF-8", "\xE2\x82\xAC", "windows-1252", S, "FAIL", "\x80"},
      {"same unknown-to-builtin encoding is copied", "windows-1252", "\x80", "windows-1252", S,
       "\x80", ""},
      {"unknown name", "no-such-encoding", "a", "UTF-8", S, "FAIL", ""},
      // Four output bytes per input byte: ICU's output room has to grow.
      {"grows the output (ICU only)", "UTF-8", "abcdefghijklmnop", "UTF-32LE", S, "FAIL",
       std::string("a\0\0\0b\0\0\0c\0\0\0d\0\0\0e\0\0\0f\0\0\0g\0\0\0h\0\0\0"
                   "i\0\0\0j\0\0\0k\0\0\0l\0\0\0m\0\0\0n\0\0\0o\0\0\0p\0\0\0",
                   64)},
      {"empty", "UTF-16LE", "", "UTF-8", S, "", ""},
   };
   for (const auto &c : cases) {
      // For windows-1252 0x80 this picks "FAIL" on the built-in path and the euro sign's bytes E2
      // 82 AC with ICU.
      std::string want = Icu() && !c.icu.empty() ? c.icu : c.builtin;
      EXPECT_EQ(Conv(c.from, c.in, c.to, c.mode), want) << c.name;
   }
}

// Covers the functions with a fixed pair of encodings. Lengths are passed in bytes and the inputs
// hold zero bytes, so they can't be measured with strlen.
TEST_P(CodeSetPaths, FixedRoutes) {
   char *out = nullptr;
   size_t len = 0;

   std::string grin16 = U16({0x61, 0xD83D, 0xDE00});
   ASSERT_TRUE(CodeSet_Utf16leToUtf8(grin16.data(), grin16.size(), &out, &len));
   EXPECT_EQ(std::string(out, len), "a" + kGrin);
   free(out);
   // These bytes are the unit 0xDE00, a low surrogate without its high one. out still holds the
   // pointer freed above, so the null check after it shows that a failed call resets the result.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xDE", 2, &out, &len));
   EXPECT_EQ(out, nullptr);
   // Three bytes can't be whole 16-bit units.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("abc", 3, &out, &len));

   // Five bytes: one for "a" and four for U+1F600, which becomes a surrogate pair, so the result
   // is three units or six bytes.
   ASSERT_TRUE(CodeSet_Utf8ToUtf16le(("a" + kGrin).data(), 5, &out, &len));
   EXPECT_EQ(std::string(out, len), grin16);
   free(out);
   EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xED\xA0\x80", 3, &out, &len));
   EXPECT_FALSE(CodeSet_CurrentToUtf16le("\xFF", 1, &out, &len));

   ASSERT_TRUE(CodeSet_Utf16beToCurrent("\0a\0b", 4, &out, &len));
   EXPECT_EQ(std::string(out, len), "ab");
   free(out);
   ASSERT_TRUE(CodeSet_Utf16leToCurrent("a\0b\0", 4, &out, &len));
   EXPECT_EQ(std::string(out, len), "ab");
   free(out);

   // The current code set is copied as it is.
   ASSERT_TRUE(CodeSet_CurrentToUtf8("a\xFF", 2, &out, &len));
   EXPECT_EQ(std::string(out, len), "a\xFF");
   free(out);

   // Appending keeps what was there, also when the conversion fails.
   DynamicBuffer db;
   DynamicBuffer_Init(&db);
   ASSERT_TRUE(DynamicBuffer_Append(&db, "xy", 2));
   EXPECT_TRUE(CodeSet_Utf16leToUtf8Append("a\0", 2, &db));
   // "b" converts, but the lone 0xDC00 after it fails the call. The buffer must then hold "xya"
   // without the "b"; the next call checks the same with "c" before a bad byte.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8Append("b\0\x00\xDC", 4, &db));
   EXPECT_FALSE(CodeSet_ConvertAppend("UTF-8", "c\xFF", 2, "UTF-16LE", CODESET_MODE_STOP, &db));
   EXPECT_EQ(std::string(db.data, db.size), "xya");
   DynamicBuffer_Destroy(&db);
}

TEST_P(CodeSetPaths, NormalisationAndValidity) {
   char *out = nullptr;
   size_t len = 0;

   // U+00E9 splits into "e" and the combining acute U+0301, bytes CC 81. The compose call below
   // joins them again and must leave the "x" behind them alone.
   ASSERT_TRUE(CodeSet_DecomposeUtf8("\xC3\xA9", 2, &out, &len));
   EXPECT_EQ(std::string(out, len), "e\xCC\x81");
   free(out);
   ASSERT_TRUE(CodeSet_ComposeUtf8("e\xCC\x81x", 4, &out, &len));
   EXPECT_EQ(std::string(out, len), "\xC3\xA9x");
   free(out);
   EXPECT_FALSE(CodeSet_DecomposeUtf8("\xFF", 1, &out, &len));

   EXPECT_TRUE(CodeSet_IsValidIn("a\xC3\xA9", 3, "UTF-8"));
   EXPECT_FALSE(CodeSet_IsValidIn("a\xFF", 2, "UTF-8"));
   EXPECT_TRUE(CodeSet_IsValidIn("", 0, "UTF-8"));
   EXPECT_FALSE(CodeSet_IsValidIn("\x00\xDC", 2, "UTF-16LE"));
   EXPECT_TRUE(CodeSet_IsValidIn("abc", 3, "US-ASCII"));
   EXPECT_FALSE(CodeSet_IsValidIn("ab\xE9", 3, "US-ASCII"));

   // Holds on the built-in path too, although the conversion table expects windows-1252 to UTF-8
   // to fail there: a known name doesn't mean that the active path can convert it.
   EXPECT_TRUE(CodeSet_KnowsEncoding("windows-1252"));
   EXPECT_TRUE(CodeSet_KnowsEncoding("UTF-16LE"));
   EXPECT_FALSE(CodeSet_KnowsEncoding("no-such-encoding"));
   EXPECT_STREQ(CodeSet_CurrentName(), "UTF-8");
   EXPECT_EQ(CodeSet_AltPathFromUtf16(reinterpret_cast<const uint16 *>(u"a")), nullptr);
}

// The name generator gives test names that end in Builtin or Icu instead of an index, so a failure
// shows its path.
INSTANTIATE_TEST_SUITE_P(Paths, CodeSetPaths, ::testing::Values(Path::Builtin, Path::Icu),
                         [](const ::testing::TestParamInfo<Path> &i) {
                            return i.param == Path::Icu ? std::string("Icu")
                                                        : std::string("Builtin");
                         });

// The steps build on one temporary directory and on the library's current path, so their order
// matters: each one sets up the state that the next relies on.
TEST(CodeSetSetup, ChoosesThePath) {
   std::string dir = MakeTempDir();
   std::string file = dir + "/" CODESET_ICU_DATA_FILE;

   // A directory by the data file's name leaves the built-in path in use.
   ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
   // The set-up reports success even when it stays on the built-in path, so only
   // CodeSet_IcuActive() tells which path was chosen.
   EXPECT_TRUE(CodeSet_Setup(dir.c_str()));
   EXPECT_FALSE(CodeSet_IcuActive());
   rmdir(file.c_str());

   // Nothing there.
   EXPECT_TRUE(CodeSet_Setup(dir.c_str()));
   EXPECT_FALSE(CodeSet_IcuActive());

   // Without a directory: the program's library directory, its "icu" folder.
   std::string icu = dir + "/icu";
   // With a null directory the data file is looked for in an "icu" folder below the library
   // directory, whereas a directory passed in holds the file itself.
   ASSERT_EQ(mkdir(icu.c_str(), 0700), 0);
   WriteFile(icu + "/" CODESET_ICU_DATA_FILE);
   HookDir() = dir;
   EXPECT_TRUE(CodeSet_Setup(nullptr));
   EXPECT_TRUE(CodeSet_IcuActive());
   HookDir().clear();
   // No hook: the build's library directory, which holds no data file here.
   EXPECT_TRUE(CodeSet_Setup(nullptr));
   EXPECT_STRNE(Location_DefaultLibraryDirectory(), "");
   struct stat st;
   // The expected value is read from the disk, so the check also holds on a machine where the
   // build's library directory does have the data file.
   EXPECT_EQ(CodeSet_IcuActive(),
             stat((std::string(Location_DefaultLibraryDirectory()) + "/icu/" CODESET_ICU_DATA_FILE)
                     .c_str(),
                  &st) == 0);
   CodeSet_DisableIcu();
   EXPECT_FALSE(CodeSet_IcuActive());

   // Innermost first, since rmdir fails on a directory that still has entries.
   unlink((icu + "/" CODESET_ICU_DATA_FILE).c_str());
   rmdir(icu.c_str());
   rmdir(dir.c_str());
}

// The single-character decoder is looser than the conversions. ED A0 80 decodes to 0xD000 + (0x20
// << 6) = 0xD800, a surrogate that the strict test further down refuses.
TEST(CodeSetPrimitives, Utf8) {
   struct {
      std::string bytes;
      int len;
      uint32_t cp;
   } chars[] = {
      {"a", 1, 0x61},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {kGrin, 4, 0x1F600},
      {"\xED\xA0\x80", 3, 0xD800},      // a surrogate passes this test
      {"\xF4\x90\x80\x80", 4, 0x110000},  // so does a value up to 0x13FFFF
      {"\xC1\xBF", 0, 0},               // overlong two-byte
      {"\xE0\x9F\xBF", 0, 0},           // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0, 0},       // overlong four-byte
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xC3", 0, 0},                   // cut short
      {"\x80", 0, 0},
   };
   for (const auto &c : chars) {
      uint32_t cp = 0;
      // The second pointer is the end of the input, which lets "\xC3" be seen as cut short. The
      // result is the number of bytes used, or 0 when there is no character.
      EXPECT_EQ(CodeSet_DecodeUtf8Char(c.bytes.data(), c.bytes.data() + c.bytes.size(), &cp),
                c.len)
         << c.bytes;
      if (c.len != 0) {
         EXPECT_EQ(cp, c.cp);
      }
   }

   // Counts the bytes of the first n characters: two characters take 1 + 2 = 3 bytes. Asking for
   // three when the text has only two gives -1.
   EXPECT_EQ(CodeSet_Utf8PrefixBytes("a\xC3\xA9", 2), 3);
   EXPECT_EQ(CodeSet_Utf8PrefixBytes("a\xC3\xA9", 3), -1);
   EXPECT_EQ(CodeSet_Utf8PrefixBytes("a\xC3\xA9", 0), 0);
   EXPECT_EQ(CodeSet_Utf8CodePointCount("a\xC3\xA9\xE2\x82\xAC"), 3);
   EXPECT_EQ(CodeSet_Utf8CodePointCount("a\xC3"), -1);

   uint32 *cps = nullptr;
   // The array ends with a zero code point, which is how CodeSet_CodePointsToUtf8 finds its end
   // without a length.
   ASSERT_TRUE(CodeSet_Utf8ToCodePoints(("a\xC3\xA9" + kGrin).c_str(), &cps));
   EXPECT_EQ(cps[0], 0x61u);
   EXPECT_EQ(cps[1], 0xE9u);
   EXPECT_EQ(cps[2], 0x1F600u);
   EXPECT_EQ(cps[3], 0u);
   char *back = nullptr;
   ASSERT_TRUE(CodeSet_CodePointsToUtf8(cps, &back));
   EXPECT_EQ(std::string(back), "a\xC3\xA9" + kGrin);
   free(back);
   free(cps);
   // cps was just freed, so the null check shows that the failed call overwrote it. A null input,
   // in contrast, counts as success and also gives null.
   EXPECT_FALSE(CodeSet_Utf8ToCodePoints("\xFF", &cps));
   EXPECT_EQ(cps, nullptr);
   EXPECT_TRUE(CodeSet_Utf8ToCodePoints(nullptr, &cps));
   EXPECT_EQ(cps, nullptr);
   // 0x110000 is one past the last code point: the decoder above lets it through, but encoding it
   // must fail.
   const uint32 tooBig[] = {0x61, 0x110000, 0};
   EXPECT_FALSE(CodeSet_CodePointsToUtf8(tooBig, &back));
   EXPECT_TRUE(CodeSet_CodePointsToUtf8(nullptr, &back));
   EXPECT_EQ(back, nullptr);

   // The strict test: what the conversions would take unchanged.
   struct {
      std::string bytes;
      bool valid;
   } texts[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"a\xC3\xA9" + kGrin, true},
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"ab\xC3", false},             // cut short at the end
      {"\xE2\x82z", false},
   };
   // The length is passed along because "a\0b" is valid text with a zero byte inside.
   for (const auto &t : texts) {
      EXPECT_EQ(bool(CodeSet_IsValidUtf8(t.bytes.data(), t.bytes.size())), t.valid) << t.bytes;
   }
}

// The threadsafe style runs the test program again for the child, so the death check doesn't
// depend on threads in this process. Mode 3 must end the process, with a message naming the source
// file; the line is matched by a pattern, so edits there don't break the test.
TEST(CodeSetDeathTest, UnknownModeEndsTheProcess) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DynamicBuffer db;
   DynamicBuffer_Init(&db);
   EXPECT_DEATH(CodeSet_ConvertAppend("UTF-8", "a", 1, "UTF-16LE", 3, &db),
                "NOT_IMPLEMENTED .*codeset/codeset.c:[0-9]+");
}

}  // namespace
