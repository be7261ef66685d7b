// The growable byte buffer and the escaping and quoting operations.

#include "misc/misc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The result text of an escape call; lenp is read after the call filled it.
std::string Take(void *p, const size_t *lenp) {
   // The call and &len are arguments of the same Take call, and C++ leaves their order open. A
   // length passed by value could therefore be the one from before the call, so it is read here,
   // once both are done.
   size_t len = *lenp;
   EXPECT_NE(p, nullptr);
   // EXPECT_NE does not stop the test, so a null result returns a marker that fails the caller's
   // comparison instead of being dereferenced.
   if (p == nullptr) {
      return "<NULL>";
   }
   // The reported length leaves out the terminator: a result of length 5 must have its NUL at
   // index 5.
   EXPECT_EQ(static_cast<char *>(p)[len], '\0');
   // Building from pointer and length keeps NUL bytes inside the result. The caller of an escape
   // function owns the memory, so it is freed here.
   std::string s(static_cast<char *>(p), len);
   free(p);
   return s;
}

}  // namespace

TEST(DynamicBuffer, GrowthSteps) {
   struct Case {
      uint64 full;    // a full buffer of this many bytes (0: empty)
      size_t append;  // then this many bytes appended
      uint64 after;   // allocated after
   } cases[] = {
      {0, 1, 1024},
      {0, 1025, 1025},
      {1024, 1, 2048},
      {1024, 5000, 6024},
      {0x40000, 1, 0x80000},
      {0x80000, 1, 0xC0000},
   };
   // Each row fills the buffer to the brim, so the second append must grow it. An empty buffer
   // gets 1024 or the exact need if larger; 1024 doubles to 2048, but 5000 more bytes need 6024.
   // From 0x80000 on, the step is 0x40000 instead of a doubling, giving 0xC0000.
   for (const auto &c : cases) {
      DynamicBuffer b;
      DynamicBuffer_Init(&b);
      std::vector<char> bytes(c.full + c.append, 'x');
      if (c.full != 0) {
         ASSERT_TRUE(DynamicBuffer_Enlarge(&b, c.full));
         ASSERT_TRUE(DynamicBuffer_Append(&b, bytes.data(), c.full));
         ASSERT_EQ(b.allocated, c.full);
      }
      ASSERT_TRUE(DynamicBuffer_Append(&b, bytes.data(), c.append));
      EXPECT_EQ(b.allocated, c.after) << "full " << c.full << " append " << c.append;
      EXPECT_EQ(b.size, c.full + c.append);
      DynamicBuffer_Destroy(&b);
      EXPECT_EQ(b.data, nullptr);
      EXPECT_EQ(b.allocated, 0u);
   }
}

TEST(DynamicBuffer, AppendTrimCopyDetach) {
   DynamicBuffer b;
   DynamicBuffer_Init(&b);
   // Appending nothing succeeds without allocating.
   EXPECT_TRUE(DynamicBuffer_Append(&b, "", 0));
   EXPECT_EQ(b.data, nullptr);
   ASSERT_TRUE(DynamicBuffer_Append(&b, "hello", 5));
   DynamicBuffer_SafeAppendHere(&b, " world", 6);
   EXPECT_EQ(std::string(b.data, b.size), "hello world");

   // A length that wraps size + length fails and changes nothing.
   char *data = b.data;
   // With 11 bytes held, the sum wraps round to 7, which would seem to fit into the 1024
   // allocated.
   EXPECT_FALSE(DynamicBuffer_Append(&b, "x", SIZE_MAX - 3));
   EXPECT_EQ(b.data, data);
   EXPECT_EQ(b.size, 11u);
   EXPECT_EQ(b.allocated, 1024u);

   DynamicBuffer c;
   // The target needs no DynamicBuffer_Init first. The copy takes over the capacity of 1024, not
   // just the 11 bytes in use.
   ASSERT_TRUE(DynamicBuffer_Copy(&b, &c));
   EXPECT_EQ(c.allocated, 1024u);
   EXPECT_EQ(std::string(c.data, c.size), "hello world");
   DynamicBuffer_Destroy(&c);

   char *contents = static_cast<char *>(DynamicBuffer_CopyContents(&b));
   EXPECT_EQ(std::string(contents, 11), "hello world");
   free(contents);

   ASSERT_TRUE(DynamicBuffer_Trim(&b));
   EXPECT_EQ(b.allocated, 11u);
   // Detaching hands the memory to the caller and clears data and allocated but leaves size at 11,
   // so the buffer must be initialised again before reuse.
   void *detached = DynamicBuffer_Detach(&b);
   EXPECT_EQ(b.data, nullptr);
   EXPECT_EQ(b.allocated, 0u);
   EXPECT_EQ(b.size, 11u);

   DynamicBuffer_Init(&b);
   // The buffer owns the attached block and treats it as full. The next append doubles 11 to 22,
   // so the 1024 minimum applies only to a first allocation.
   DynamicBuffer_Attach(&b, 11, detached);
   EXPECT_EQ(b.size, 11u);
   EXPECT_EQ(b.allocated, 11u);
   ASSERT_TRUE(DynamicBuffer_Append(&b, "!", 1));
   EXPECT_EQ(b.allocated, 22u);
   DynamicBuffer_Destroy(&b);
}

TEST(DynamicBufferDeath, SafeAppendNamesTheCaller) {
   // The threadsafe style runs the test binary anew for the child instead of continuing in a plain
   // fork.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // 2 + SIZE_MAX wraps to 1. The safe variant ends the process instead of returning FALSE, and
   // reports the file and line it was given.
   EXPECT_DEATH(
      {
         DynamicBuffer b;
         DynamicBuffer_Init(&b);
         DynamicBuffer_Append(&b, "ab", 2);
         DynamicBuffer_SafeAppend(&b, "x", SIZE_MAX, "lib/caller.c", 42);
      },
      "Unrecoverable memory allocation failure at lib/caller.c:42\n");
}

TEST(Escape, DoAndUndo) {
   int table[256] = {};
   // The escape byte is in the table too; otherwise a literal "|7C" in the input could not be told
   // from an escaped bar when undone.
   table['|'] = 1;
   table['"'] = 1;
   size_t len = 99;
   EXPECT_EQ(Take(Escape_Do('|', table, "a|b\"", 4, &len), &len), "a|7Cb|22");
   EXPECT_EQ(Take(Escape_DoString("%%", table, "\"", 1, &len), &len), "%%22");
   // A plain char of 0xFF is negative where char is signed, so this entry is found only if the
   // byte is taken as unsigned, 255.
   table[0xFF] = 1;
   EXPECT_EQ(Take(Escape_Do('#', table, "\xff", 1, &len), &len), "#FF");
   int nul[256] = {};
   nul[0] = 1;  // a NUL escape byte is written like any other
   // The literal is split because "\000" would be read as a single octal escape. The five bytes
   // are a, NUL, 0, 0, b.
   EXPECT_EQ(Take(Escape_Do('\0', nul, "a\0b", 3, &len), &len), std::string("a\0" "00b", 5));
   EXPECT_EQ(Take(Escape_Undo('\0', "a\0" "00b", 5, &len), &len), std::string("a\0b", 3));

   struct Case {
      std::string in, out;
   } undo[] = {
      {"a|7Cb|22", "a|b\""},
      {"|7c|7C", "||"},
      {"x|4", "x|4"},
      {"||41", "||41"},
      {"|", "|"},
      {"|G1", "|G1"},
      {"|4G", "|4G"},
      {"|00z", std::string("\0z", 2)},
      {"plain", "plain"},
      {"", ""},
   };
   for (const auto &c : undo) {
      EXPECT_EQ(Take(Escape_Undo('|', c.in.data(), c.in.size(), &len), &len), c.out) << c.in;
   }
}

// Escape_UndoText against Escape_Undo: the same but for an escape byte that
// starts no escape, which Escape_UndoText looks at again as the next byte.
TEST(Escape, UndoTextAndHexDigits) {
   struct Case {
      char esc;
      std::string in, text, undo;
   } cases[] = {
      {'|', "a|7Cb|22", "a|b\"", "a|b\""},
      {'|', "|4a|4A|ff", "JJ\xff", "JJ\xff"},
      {'|', "|Z", "|Z", "|Z"},
      {'|', "|4", "|4", "|4"},
      {'|', "x|", "x|", "x|"},
      {'|', "|4G", "|4G", "|4G"},
      {'|', "||41", "|A", "||41"},
      {'|', "|4|41", "|4A", "|4|41"},
      {'|', "|00z", std::string("\0z", 2), std::string("\0z", 2)},
      {'%', "%41%", "A%", "A%"},
      {'%', "%%41", "%A", "%%41"},
      {'%', "|41", "|41", "|41"},
      {'%', "", "", ""},
   };
   for (const auto &c : cases) {
      // This function reports no length, so the comparison below takes one byte more than expected
      // to check the terminator as well.
      char *text = Escape_UndoText(c.esc, c.in.data(), c.in.size());
      // The result is never longer than the input, so its NUL is in bounds.
      EXPECT_EQ(std::string(text, c.text.size() + 1), c.text + std::string(1, '\0')) << c.in;
      free(text);
      size_t len;
      EXPECT_EQ(Take(Escape_Undo(c.esc, c.in.data(), c.in.size(), &len), &len), c.undo) << c.in;
   }

   struct Digit {
      int c;
      int value;
   } digits[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
      {'\0', -1}, {' ', -1}, {0xE9, -1}, {(char)0xE9, -1},
   };
   // The rejected characters sit right beside the valid ranges, such as '/' and ':' around the
   // digits. The cast 0xE9 is negative with a signed char, so values below zero must be handled
   // too.
   for (const auto &d : digits) {
      EXPECT_EQ(Escape_HexDigitValue(d.c), d.value) << d.c;
   }
}

TEST(Escape, Quoting) {
   size_t len;
   // A single quote closes the quoted text, stands alone in double quotes and reopens it: 4 + 3 +
   // 3 = 10 bytes.
   EXPECT_EQ(Take(Escape_Sh("it's", 4, &len), &len), "'it'\"'\"'s'");
   EXPECT_EQ(len, 10u);
   // Empty input still gives a pair of quotes, so the shell sees an empty argument rather than
   // none.
   EXPECT_EQ(Take(Escape_Sh("", 0, &len), &len), "''");
   EXPECT_EQ(Take(Escape_BRE("a.b*[c]^$\\", 10, &len), &len), "a\\.b\\*\\[c\\]\\^\\$\\\\");
   // A CR goes only when an LF follows it; the lone one and the last one stay.
   EXPECT_EQ(Take(Escape_AnsiToUnix("a\r\nb\rc\r", 7, &len), &len), "a\nb\rc\r");
   char *comma = Escape_Comma("a,b\\c");
   EXPECT_STREQ(comma, "a\\,b\\\\c");
   free(comma);
   EXPECT_EQ(Escape_Comma(nullptr), nullptr);
}

TEST(Escape, StrchrAndUnescape) {
   const char *t = "a\\,b,c";
   EXPECT_EQ(Escape_Strchr('\\', t, ','), t + 4);
   const char *u = "a\\\\,b";  // an escaped escape byte does not escape the comma
   EXPECT_EQ(Escape_Strchr('\\', u, ','), u + 3);
   EXPECT_EQ(Escape_Strchr('\\', "a\\,", ','), nullptr);
   EXPECT_EQ(Escape_Strchr('\\', "abc", 'z'), nullptr);

   struct Case {
      const char *in, *out;
   } cases[] = {{"a\\,b", "a,b"}, {"\\\\x", "\\x"}, {"end\\", "end"}, {"", ""}};
   // An escape byte at the very end has nothing to protect and is dropped, so "end\" gives "end".
   for (const auto &c : cases) {
      char *s = Escape_Unescape('\\', c.in);
      EXPECT_STREQ(s, c.out) << c.in;
      free(s);
   }
}

TEST(Escape, UnescapeCString) {
   struct Case {
      std::string in, out;
   } cases[] = {
      {"a\\\\b", "a\\b"},
      {"a\\nb", "a\nb"},
      {"\\101\\102", "AB"},
      {"x\\0y", std::string("x\0y", 3)},
      {"\\1", "\1"},        // a short escape at the very end stops at the NUL
      {"\\12", "\12"},
      {"\\1234", "S4"},
      {"\\q", "\\q"},
      {"tail\\", "tail\\"},
   };
   for (const auto &c : cases) {
      // An exact-size heap copy, so a read past the NUL shows under ASan.
      char *s = static_cast<char *>(malloc(c.in.size() + 1));
      memcpy(s, c.in.c_str(), c.in.size() + 1);
      // The string is rewritten in place and the new length returned, as "\0" can put a NUL inside
      // it. An octal escape takes at most three digits: "\1234" is octal 123, 'S', followed by
      // '4'.
      size_t n = Escape_UnescapeCString(s);
      EXPECT_EQ(std::string(s, n), c.out) << c.in;
      free(s);
   }
}
