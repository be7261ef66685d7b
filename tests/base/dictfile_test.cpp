// Dictionary files: the line grammar and escaping, encodings (a named
// windows-1252 file, the UTF-8 mark, the upgrade on write), round trips
// against golden files in tests/base/data, the duplicate limit, the safe
// write (mode and owner kept, new files 0600, no "~" left, a failed write
// keeps the old file), and encrypted dictionaries through a stand-in of the
// security library (AES-128-CBC and HMAC-SHA-1 with a fixed test key).

#include "base_test_util.h"
#include "codeset/codeset.h"
#include "dict/dictCrypto.h"
#include "dict/dictEnc.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "dict/dictll.h"
#include "msg/msg.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Folder of the golden files. The names appended to it begin with a slash.
const std::string kData = LMR_BASE_TEST_DATA;

// Encodings beyond UTF-8, US-ASCII and Latin-1 come from ICU's converters,
// which the code-set set-up switches on when it finds its data file.
class IcuPath : public ::testing::Environment {
public:
   // Runs once before the first test. The data file is created empty, since its presence under the
   // expected name is what matters to the set-up. The folder has to exist before CodeSet_Setup
   // looks into it.
   void SetUp() override {
      // mkdtemp writes the final name over the X characters, so the template must be a writable
      // array and not a string constant.
      char tmpl[] = "/tmp/lmr-icu-XXXXXX";
      dir_ = mkdtemp(tmpl);
      FILE *f = fopen((dir_ + "/" CODESET_ICU_DATA_FILE).c_str(), "w");
      fclose(f);
      CodeSet_Setup(dir_.c_str());
   }
   void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

private:
   std::string dir_;
};
::testing::Environment *const icuPath = ::testing::AddGlobalTestEnvironment(new IcuPath);

// Reads in binary mode so that CRs and bytes that are not UTF-8 reach the comparison unchanged. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Replaces any earlier content. The stream is closed when the function returns, so the text is on
// file before the test goes on to load it.
void WriteFile(const std::string &path, const std::string &text) {
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// Returns the messages of a list as one string, with "" for a null text, and frees only the C
// string. The caller keeps the list and can ask for its text again.
std::string Texts(MsgList *list) {
   char *s = MsgList_ToString(list);
   std::string r = s != nullptr ? s : "";
   free(s);
   return r;
}

// Writes the dictionary to memory and returns the text, or "<failed>" when the write is refused.
// The call is not free of side effects: a write that has to upgrade the encoding changes the
// dictionary's own encoding too.
std::string ToText(Dictionary *d, bool encrypt = false) {
   char *text = nullptr;
   size_t size = 0;
   if (!Dictionary_WriteToBuffer(d, encrypt, &text, &size)) {
      return "<failed>";
   }
   // The reported size includes the closing NUL, so the text is one byte shorter.
   std::string r(text, size - 1);
   EXPECT_EQ(text[size - 1], '\0');
   free(text);
   return r;
}

// Frees its dictionary at the end of the scope and converts to the plain pointer for the C calls.
// Like the pointer it holds, it must have a single owner.
struct Dict {
   Dictionary *d = Dictionary_Create();
   ~Dict() { Dictionary_Free(d); }
   operator Dictionary *() { return d; }
};

// A new folder under /tmp that is deleted with all its content when the object goes out of scope.
// Appending a name with the / operator gives a path inside it without creating anything.
class TempDir {
public:
   TempDir() {
      char tmpl[] = "/tmp/lmr-dict-XXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }
   const std::string &path() const { return path_; }

private:
   std::string path_;
};

// Feeds single lines to the parser, then writes lines with escapes, then splits a buffer into
// lines. A bar followed by two hexadecimal digits stands for one byte: in "|41|7c|zz" the first
// gives A, the second a bar, and the third is no number and stays, which makes "A||zz".
TEST(DictLine, Grammar) {
   struct Row {
      const char *line;
      const char *name; // nullptr: not a name-value line
      const char *value;
   } rows[] = {
      {"a = \"x # y\"   # trailing", "a", "x # y"},
      {"  \tkey=v", "key", "v"},
      {"a = b c", nullptr, nullptr},
      {"a =", "a", ""},
      {"a = \"\"", "a", ""},
      {"= v", nullptr, nullptr},
      {"two words", nullptr, nullptr},
      {"   # comment", nullptr, nullptr},
      {"a = \"unclosed", nullptr, nullptr},
      {"v = |41|7c|zz", "v", "A||zz"},
      {"v = |4", "v", "|4"},
      {"v = ||41|4|42", "v", "|A|4B"}, // a bar that starts no escape stays; the next may start one
      {"v = a#b", "v", "a"},
      {"v = \"q\"x", nullptr, nullptr},
      {"n.a-me_1 = 1 # c", "n.a-me_1", "1"},
   };
   for (const Row &r : rows) {
      // Both start as null so that they can be freed below even when the parser rejects the line
      // and sets neither.
      char *name = nullptr;
      char *value = nullptr;
      bool ok = DictLL_ParseLine(r.line, strlen(r.line), &name, &value);
      EXPECT_EQ(ok, r.name != nullptr) << r.line;
      // Both conditions are needed: if the parser wrongly accepts a line, the row has no expected
      // strings to compare with.
      if (ok && r.name != nullptr) {
         EXPECT_STREQ(name, r.name) << r.line;
         EXPECT_STREQ(value, r.value) << r.line;
      }
      free(name);
      free(value);
   }
   // Escaping on output: a tab as it is, quote, bar, newline and controls.
   DynamicBuffer b;
   DynamicBuffer_Init(&b);
   // Traced through: the quote becomes |22, the bar |7C, the newline |0A, and the bytes 1 and 7F
   // become |01 and |7F. The tab and the two bytes of the accented letter pass unchanged. The bar
   // itself must be escaped, or text such as "|41" would read back as "A".
   ASSERT_TRUE(DictLL_MarshalLine(&b, "v", "t\tq\"b|n\nc\x01\x7f\xc3\xa9"));
   // Without a name the text is written raw, with only a newline added. Comments and blank lines
   // are kept this way.
   ASSERT_TRUE(DictLL_MarshalLine(&b, nullptr, "# raw"));
   ASSERT_TRUE(DictLL_MarshalLine(&b, nullptr, ""));
   EXPECT_EQ(std::string(b.data, b.size), "v = \"t\tq|22b|7Cn|0Ac|01|7F\xc3\xa9\"\n# raw\n\n");
   DynamicBuffer_Destroy(&b);

   // A buffer line ends at "\n" or "\r\n".
   const char *text = "a = 1\r\nb = 2\nc";
   char *line, *name, *value;
   // Each call returns the start of the rest of the text and hands over newly allocated strings,
   // which are freed before the variables are used again.
   const char *next = DictLL_UnmarshalLine(text, strlen(text), &line, &name, &value);
   EXPECT_STREQ(line, "a = 1");
   EXPECT_STREQ(value, "1");
   free(line), free(name), free(value);
   next = DictLL_UnmarshalLine(next, strlen(next), &line, &name, &value);
   EXPECT_STREQ(line, "b = 2");
   free(line), free(name), free(value);
   // The last line has no line end and is no name-value pair. It is still delivered as a line,
   // with a null name.
   next = DictLL_UnmarshalLine(next, strlen(next), &line, &name, &value);
   EXPECT_STREQ(line, "c");
   EXPECT_EQ(name, nullptr);
   free(line);
   // With no bytes left the result is null, which is how a reading loop learns that it is done.
   EXPECT_EQ(DictLL_UnmarshalLine(next, 0, &line, &name, &value), nullptr);
}

TEST(DictFile, SyntaxErrorsFailTheLoadWithTheirLine) {
   TempDir dir;
   struct Row {
      const char *text;
      // A printf format: the path of the temporary file takes the place of %s once it is known.
      const char *message;
   } rows[] = {
      {"a = 1\na = b c\n", "File \"%s\" line 2: Syntax error.\n"},
      {"= v\n", "File \"%s\" line 1: Syntax error.\n"},
      {"ok = 1\n\n  x = \"unclosed\n", "File \"%s\" line 3: Syntax error.\n"},
      {"a = 1\nA = 2\n", "File \"%s\" line 2: Variable \"A\" is already defined.\n"},
      {".encoding = \"klingon\"\n",
       "File \"%s\" (line 1) specifies a character encoding (klingon) that is not supported.\n"},
      {"a = \"caf\xe9\"\n",
       "An error occurred while decoding file \"%s\" using the default character encoding.\n"},
   };
   for (const Row &r : rows) {
      std::string path = dir / "bad.cfg";
      WriteFile(path, r.text);
      Dict d;
      MsgList *errors = nullptr;
      EXPECT_FALSE(Dictionary_LoadFileChecked(d, path.c_str(), TRUE, 0, &errors)) << r.text;
      char want[512];
      snprintf(want, sizeof want, r.message, path.c_str());
      // Looks for the message within the text, since the load may add further messages around it.
      EXPECT_NE(Texts(errors).find(want), std::string::npos) << r.text << "\n" << Texts(errors);
      MsgList_Free(errors);
   }
   // Through the thread's pending messages, and a directory is refused.
   Dict d;
   // This variant takes no list, so its messages wait with the thread until they are taken.
   EXPECT_FALSE(Dictionary_LoadFile(d, dir.path().c_str()));
   EXPECT_EQ(std::string(Msg_TakePendingText()), "\"" + dir.path() + "\" is a directory.\n");
   EXPECT_FALSE(Dictionary_LoadFile(d, (dir / "missing").c_str()));
   EXPECT_NE(std::string(Msg_TakePendingText()).find("Cannot open file"), std::string::npos);
}

TEST(DictFile, UnchangedRoundTripAndEditsInPlace) {
   Dict d;
   // The capture must exist before the load, which is what logs the unknown metavariable.
   basetest::LogCapture log;
   ASSERT_TRUE(Dictionary_LoadFile(d, (kData + "/dict_grammar.txt").c_str()));
   EXPECT_TRUE(log.Contains("unrecognized metavariable \".unknownMeta\""));
   EXPECT_STREQ(Dictionary_GetAsString(d, "a"), "x # y");
   EXPECT_STREQ(Dictionary_GetAsString(d, "esc"), "A||zz");
   EXPECT_STREQ(Dictionary_GetAsString(d, "empty"), "");
   // Compared with a separate .out file, not with the input itself.
   EXPECT_EQ(ToText(d), ReadFile(kData + "/dict_grammar.out"));

   Dictionary_SetStringFormatted(d, "tab\there \"quoted\" and\nnewline", "bare");
   // This read gives "last" the integer type first, so the set below changes a converted value
   // rather than loaded text.
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "last"), 1);
   Dictionary_SetLongFormatted(d, 2, "last");
   Dictionary_UnsetFormatted(d, "gone");
   Dictionary_SetBoolFormatted(d, TRUE, "added");
   Dictionary_SetDoubleFormatted(d, 1.0 / 3.0, "ratio");
   int32_t five = 5;
   // Leaves a recorded default among the real edits, so the golden text also settles how the
   // writer treats such an entry.
   Dictionary_Get(d, &five, DICT_LONG, "recordedDefault");
   std::string edited = ToText(d);
   EXPECT_EQ(edited, ReadFile(kData + "/dict_grammar_edited.out"));

   // What was written reads back to the same values.
   Dict again;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(again, edited.c_str(), FALSE));
   EXPECT_STREQ(Dictionary_GetAsString(again, "bare"), "tab\there \"quoted\" and\nnewline");
   // Writing what was just read must give the same text again, otherwise a file would drift with
   // every save.
   EXPECT_EQ(ToText(again), edited);

   // A kept line ending in CRs (a text buffer keeps them) is written without
   // them, so a second trip gives the same text.
   Dict cr;
   // All three CRs before the newline are dropped, and the line with a single CR becomes a blank
   // line. The encoding line goes in after the opening comment, and "k = 1" keeps its form without
   // quotes because it was not changed.
   ASSERT_TRUE(Dictionary_LoadFromBuffer(cr, "# note\r\r\r\n\r\nk = 1\n", FALSE));
   std::string once = ToText(cr);
   EXPECT_EQ(once, "# note\n.encoding = \"UTF-8\"\n\nk = 1\n");
   Dict crAgain;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(crAgain, once.c_str(), FALSE));
   EXPECT_EQ(ToText(crAgain), once);
}

// Loaded lines are kept together until the dictionary is cleared: every
// change and removal of some, and further loads, leave the others whole.
TEST(DictFile, LoadedValuesChangedRemovedAndLoadedAgain) {
   TempDir dir;
   // The escape |23 is the # sign, which would begin a comment if the value had no quotes. It
   // makes "esc" a value that differs from its text in the file.
   std::string text = "# head\nnum = 42\nflag = TRUE\nesc = \"a|23b\"\n";
   for (int i = 0; i < 300; i++) {
      text += "k" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
   }
   WriteFile(dir / "a.cfg", text);
   WriteFile(dir / "b.cfg", "m1 = \"one\"\n# note\n");
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFile(d, (dir / "a.cfg").c_str()));
   // From here on the entries are treated differently: some get new text, some the same text, some
   // another type, and many are removed. The values that nobody touches must survive all of it.
   Dictionary_SetAnyFormatted(d, "changed", "k0");
   Dictionary_SetStringFormatted(d, "v1", "k1"); // the same text
   Dictionary_SetStringFormatted(d, "w2", "k2");
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "num"), 42);
   Dictionary_SetLongFormatted(d, 43, "num");
   EXPECT_TRUE(Dictionary_GetBoolFormatted(d, FALSE, "flag"));
   // A set may change the type of an entry, from boolean to integer here. A merge refuses this.
   Dictionary_SetLongFormatted(d, 7, "flag"); // another type
   EXPECT_STREQ(Dictionary_GetAsString(d, "esc"), "a#b");
   Dictionary_SetStringFormatted(d, "c", "esc");
   // Removes k3 to k199, which leaves k0, k1, k2 and the hundred from k200 to k299.
   for (int i = 3; i < 200; i++) {
      EXPECT_TRUE(Dictionary_UnsetFormatted(d, "k%d", i));
   }
   // Appending adds to what is already loaded instead of starting over, so "m1" joins the entries
   // left from the first file.
   EXPECT_TRUE(Dictionary_AppendFile(d, (dir / "b.cfg").c_str()));

   Dict again;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(again, ToText(d).c_str(), FALSE));
   // Counts num, flag and esc, then k0 to k2, then k200 to k299, then m1, which is 107. The
   // encoding line and the comments are not entries.
   EXPECT_EQ(Dictionary_GetNumEntries(again), 3 + 3 + 100 + 1);
   EXPECT_STREQ(Dictionary_GetAsString(again, "k0"), "changed");
   EXPECT_STREQ(Dictionary_GetAsString(again, "k1"), "v1");
   EXPECT_STREQ(Dictionary_GetAsString(again, "k2"), "w2");
   EXPECT_STREQ(Dictionary_GetAsString(again, "k250"), "v250");
   EXPECT_STREQ(Dictionary_GetAsString(again, "num"), "43");
   EXPECT_STREQ(Dictionary_GetAsString(again, "flag"), "7");
   EXPECT_STREQ(Dictionary_GetAsString(again, "esc"), "c");
   EXPECT_STREQ(Dictionary_GetAsString(again, "m1"), "one");
   EXPECT_EQ(Dictionary_GetAsString(again, "k5"), nullptr);

   // Values read before the file's encoding is known are converted after.
   Dictionary_Clear(d);
   ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(d, "name = \"caf\xe9\"\nk = v\n", FALSE,
                                                     DictEnc_Lookup("windows-1252")));
   // In windows-1252 the accented letter is the single byte E9, and in memory it is the two bytes
   // C3 A9 of UTF-8.
   EXPECT_STREQ(Dictionary_GetAsString(d, "name"), "caf\xc3\xa9");
   EXPECT_STREQ(Dictionary_GetAsString(d, "k"), "v");
}

// The dictionary holds UTF-8 whatever the file uses. The writer converts back to the file's
// encoding and moves to UTF-8 only when a value does not fit, which the later steps provoke.
TEST(DictFile, Windows1252FileAndUpgradeOnWrite) {
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFile(d, (kData + "/dict_cp1252.txt").c_str()));
   EXPECT_STREQ(Dictionary_GetAsString(d, "name"), "caf\xc3\xa9") << "stored as UTF-8";
   // An entry that was not touched must come out with its original bytes.
   EXPECT_EQ(ToText(d), ReadFile(kData + "/dict_cp1252.txt"));
   // Rewritten, the value goes back into the file's encoding.
   Dictionary_Touch(d, "name");
   EXPECT_EQ(ToText(d), ReadFile(kData + "/dict_cp1252.txt"));

   // A value windows-1252 cannot hold makes the file UTF-8.
   Dictionary_SetStringFormatted(d, "\xe2\x9c\x93", "check");
   // The value set above is the check mark U+2713, which has no place in windows-1252. The capture
   // starts before the write because it is the write that logs the upgrade.
   basetest::LogCapture log;
   EXPECT_EQ(ToText(d), ReadFile(kData + "/dict_cp1252_upgraded.out"));
   EXPECT_TRUE(log.Contains("Dictionary_WriteToBuffer: upgrading encoding from windows-1252 to "
                            "UTF-8\n"));
   // 0 is UTF-8. The upgrade stays with the dictionary, so the next write begins in UTF-8.
   EXPECT_EQ(Dictionary_GetEncoding(d), 0);

   // A value valid in no encoding fails the write after that one upgrade.
   Dictionary_SetStringFormatted(d, "bad \xff byte", "broken");
   // Drops older messages, so that the one read below must come from this write.
   Msg_Reset(FALSE);
   // The byte FF never occurs in UTF-8, and the dictionary is already in UTF-8, so no encoding is
   // left to turn to.
   EXPECT_EQ(ToText(d), "<failed>");
   EXPECT_NE(std::string(Msg_TakePendingText())
                .find("for variable \"broken\" is not valid in the \"UTF-8\" encoding."),
             std::string::npos);
}

TEST(DictFile, ByteOrderMarkMeansUtf8WhenItFits) {
   // Both loads get the same default encoding, so the different results come from the content of
   // the two files.
   const int32_t cp1252 = 35;
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFileWithEncoding(d, (kData + "/dict_bom_utf8.txt").c_str(),
                                               cp1252));
   // The mark wins over the default passed in, because the rest of the file is valid UTF-8.
   EXPECT_EQ(Dictionary_GetEncoding(d), 0);
   EXPECT_STREQ(Dictionary_GetAsString(d, "name"), "caf\xc3\xa9");
   Dict latin;
   // This file begins with the mark too, but its bytes are not valid UTF-8. The load falls back to
   // the default and still gives the right text.
   ASSERT_TRUE(Dictionary_LoadFileWithEncoding(latin, (kData + "/dict_bom_latin.txt").c_str(),
                                               cp1252));
   EXPECT_EQ(Dictionary_GetEncoding(latin), cp1252) << "not UTF-8: the default holds";
   EXPECT_STREQ(Dictionary_GetAsString(latin, "name"), "caf\xc3\xa9");
   // The fallback is silent: neither load may leave a message behind.
   EXPECT_FALSE(Msg_HasPending());
}

TEST(DictFile, HundredAndTwoDuplicatesStopTheRead) {
   TempDir dir;
   std::string text = "dup = 0\n";
   for (int i = 1; i <= 102; i++) {
      text += "dup = " + std::to_string(i) + "\n";
   }
   text += "after = 1\n";
   WriteFile(dir / "dups.cfg", text);
   Dict d;
   MsgList *errors = nullptr;
   basetest::LogCapture log;
   EXPECT_FALSE(Dictionary_LoadFileChecked(d, (dir / "dups.cfg").c_str(), TRUE, -1, &errors));
   EXPECT_TRUE(log.Contains("line 102: too many duplicate entries in dictionary, quitting.\n"));
   int count = 0;
   // The messages form a linked list, which is counted by hand.
   for (MsgList *m = errors; m != nullptr; m = m->next) {
      count++;
   }
   // Fewer messages than the 102 duplicates in the file, since the reader gives up before it has
   // seen them all.
   EXPECT_EQ(count, 101);
   EXPECT_FALSE(Dictionary_IsDefined(d, "after"));
   EXPECT_STREQ(Dictionary_GetAsString(d, "dup"), "0") << "the first definition stays";
   MsgList_Free(errors);
}

// Lines longer than the reader's block, and line ends of every kind (a
// lone CR, CR LF, LF, none at the end), read the same from a file.
TEST(DictFile, LongLinesAndLineEndsFromAFile) {
   TempDir dir;
   std::string longValue(40000, 'v');
   // Puts the two bytes of one accented letter deep inside the long value, so that it also shows
   // whether a multi-byte character survives the reading in blocks.
   longValue[20000] = '\xc3';
   longValue[20001] = '\xa9';
   // Every kind of line end occurs: CR LF after the comment and after "crlf", a lone CR after the
   // long value and after "cr", and LF after "lf".
   std::string text = "# head\r\nlong = \"" + longValue + "\"\rcr = 1\rcrlf = 2\r\nlf = 3\n";
   for (int i = 0; i < 2000; i++) {
      text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
   }
   // The text ends without a line end, and this last entry must be read all the same.
   text += "last = end";
   WriteFile(dir / "long.cfg", text);
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFile(d, (dir / "long.cfg").c_str()));
   // The 2000 numbered entries plus long, cr, crlf, lf and last. The comment does not count.
   EXPECT_EQ(Dictionary_GetNumEntries(d), 2005);
   EXPECT_EQ(std::string(Dictionary_GetAsString(d, "long")), longValue);
   EXPECT_STREQ(Dictionary_GetAsString(d, "cr"), "1");
   EXPECT_STREQ(Dictionary_GetAsString(d, "crlf"), "2");
   EXPECT_STREQ(Dictionary_GetAsString(d, "lf"), "3");
   EXPECT_STREQ(Dictionary_GetAsString(d, "k1999"), "1999");
   EXPECT_STREQ(Dictionary_GetAsString(d, "last"), "end");
   EXPECT_EQ(Dictionary_GetEncoding(d), 0) << "the default, UTF-8, takes the value";
   // Every name is found again after the index grew, and removals keep the
   // others reachable.
   for (int i = 0; i < 2000; i += 2) {
      // Removes the even numbers under an upper-case K, although they were loaded in lower case,
      // so this also exercises the search that ignores case.
      EXPECT_TRUE(Dictionary_UnsetFormatted(d, "K%d", i));
   }
   for (int i = 0; i < 2000; i++) {
      EXPECT_EQ(Dictionary_IsDefined(d, ("k" + std::to_string(i)).c_str()), i % 2 == 1) << i;
   }
}

// Header lines stand at the top of the written text, above the encoding line, and an interpreter
// line goes above them in turn.
TEST(DictFile, HeaderLinesAndInterpreter) {
   Dict d;
   const char *header[] = {"# one", "# two", nullptr};
   Dictionary_SetHeaderLines(header, d);
   // Set a second time, the header replaces the first one: the text below has both lines only
   // once.
   Dictionary_SetHeaderLines(header, d);
   Dictionary_SetStringFormatted(d, "v", "k");
   EXPECT_EQ(ToText(d), "# one\n# two\n.encoding = \"UTF-8\"\nk = \"v\"\n");
   EXPECT_TRUE(Dictionary_AddInterpreterLine(d, "/bin/sh"));
   // The line is already there, so the second call adds nothing and returns FALSE.
   EXPECT_FALSE(Dictionary_AddInterpreterLine(d, "/bin/sh"));
   EXPECT_EQ(ToText(d), "#!/bin/sh\n# one\n# two\n.encoding = \"UTF-8\"\nk = \"v\"\n");
   Dict empty;
   // Even an empty dictionary writes its encoding.
   EXPECT_EQ(ToText(empty), ".encoding = \"UTF-8\"\n");
}

TEST(DictFile, DeriveFileNameAndMakeExecutable) {
   TempDir dir;
   Dict d;
   Dictionary_SetStringFormatted(d, "disk.log", "log.fileName");
   Dictionary_SetStringFormatted(d, "/abs/x", "other");
   std::string base = dir / "vm.cfg";
   // The two name parts are joined with a dot to "log.fileName". Its value "disk.log" is relative,
   // so it is placed in the folder of the base file and not in the current directory.
   char *p = Dictionary_DeriveFileName(d, base.c_str(), "log", "fileName");
   EXPECT_EQ(std::string(p), dir / "disk.log");
   free(p);
   // With a null second part the name is used alone, and an absolute path is returned as it is.
   p = Dictionary_DeriveFileName(d, base.c_str(), "other", nullptr);
   EXPECT_STREQ(p, "/abs/x");
   free(p);
   // With no such entry there is nothing to derive, and the result is null rather than the base
   // path.
   EXPECT_EQ(Dictionary_DeriveFileName(d, base.c_str(), "none", nullptr), nullptr);

   WriteFile(base, "x = 1\n");
   // Execute permission follows read permission: owner and group may read and get it, others may
   // not and stay without, so 0640 becomes 0750.
   chmod(base.c_str(), 0640);
   EXPECT_TRUE(Dictionary_MakeExecutable(base.c_str()));
   struct stat st;
   stat(base.c_str(), &st);
   // The mask cuts the file type out of st_mode and leaves the permission bits.
   EXPECT_EQ(st.st_mode & 07777, 0750u);
   EXPECT_FALSE(Dictionary_MakeExecutable((dir / "missing").c_str()));
}

TEST(DictFile, SafeWriteKeepsModeAndOwnerAndLeavesNoTemporary) {
   TempDir dir;
   std::string path = dir / "prefs";
   Dict d;
   Dictionary_SetStringFormatted(d, "1", "a");
   // With this mask an ordinary new file could become 0644, so the 0600 below must be the writer's
   // own doing. The mask belongs to the whole process and is put back right after the write.
   mode_t old = umask(022);
   ASSERT_TRUE(Dictionary_WriteFile(d, path.c_str()));
   umask(old);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new file is the user's alone";
   // The temporary file has the target's name with "~" added and must be gone after a successful
   // write.
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);

   // Differs from the 0600 of a new file, so keeping it can be told apart from creating the file
   // afresh.
   chmod(path.c_str(), 0644);
   bool root = geteuid() == 0;
   if (root) {
      // Only root can give a file away, so the owner is changed and later checked only in that
      // case.
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
   }
   // The new text goes into a file of its own that replaces the old one by
   // the rename: a second name of the old file still holds the old text.
   std::string oldText = ReadFile(path);
   ASSERT_EQ(link(path.c_str(), (dir / "old-link").c_str()), 0);
   Dictionary_SetStringFormatted(d, "2", "a");
   ASSERT_TRUE(Dictionary_WriteFile(d, path.c_str()));
   EXPECT_EQ(ReadFile(dir / "old-link"), oldText);
   struct stat linkSt;
   ASSERT_EQ(stat((dir / "old-link").c_str(), &linkSt), 0);
   // The old file had two names. With one left, "prefs" must now lead to another file, which the
   // inode numbers below confirm.
   EXPECT_EQ(linkSt.st_nlink, 1u);
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_NE(st.st_ino, linkSt.st_ino);
   // Replacing the file creates a new one, so the writer has to carry over the old mode, and the
   // owner too when it runs as root.
   EXPECT_EQ(st.st_mode & 07777, 0644u);
   if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
   }
   EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\na = \"2\"\n");
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);

   // The temporary file cannot be made: the write fails, the file stays.
   ASSERT_EQ(mkdir((path + "~").c_str(), 0700), 0);
   WriteFile(path + "~/keep", "x");
   Dictionary_SetStringFormatted(d, "3", "a");
   // Clears the pending messages, so that the check below proves that this failure reported
   // something.
   Msg_Reset(FALSE);
   EXPECT_FALSE(Dictionary_WriteFile(d, path.c_str()));
   EXPECT_TRUE(Msg_HasPending());
   Msg_Reset(FALSE);
   EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\na = \"2\"\n");

   // A file in a folder that does not exist.
   EXPECT_FALSE(Dictionary_WriteFile(d, (dir / "no/such/file").c_str()));
   EXPECT_NE(std::string(Msg_TakePendingText()).find("Cannot open configuration file"),
             std::string::npos);
}

// As root: a write that runs out of room on a small tmpfs fails and keeps
// the old file whole.
TEST(DictFile, FullFileSystemKeepsTheOldFile) {
   // Mounting needs root. Even root may be refused, in a container for example, so a failed mount
   // below skips the test instead of failing it.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to mount a tmpfs";
   }
   TempDir dir;
   if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
   }
   // Declared after dir and therefore destroyed before it: the file system is detached before
   // TempDir deletes the folder. MNT_DETACH also works while something still has a file open
   // there.
   struct Unmount {
      std::string p;
      ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
   } unmount{dir.path()};
   std::string path = dir / "settings";
   Dict d;
   Dictionary_SetStringFormatted(d, "small", "a");
   ASSERT_TRUE(Dictionary_WriteFile(d, path.c_str()));
   // Kept for the comparison after the failed write, which must leave the file with exactly these
   // bytes.
   std::string before = ReadFile(path);
   // Fill the file system, leaving less than the new text needs.
   {
      int fd = open((dir / "filler").c_str(), O_CREAT | O_WRONLY, 0600);
      std::string block(4096, 'x');
      // Writes until the system reports an error. A short write still counts as progress, so the
      // loop also uses up the last partial block.
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
   }
   // The values alone come to 200 times 200, or 40000 bytes, far more than the single small entry
   // that was written before.
   for (int i = 0; i < 200; i++) {
      Dictionary_SetStringFormatted(d, std::string(200, 'v').c_str(), "key%d", i);
   }
   Msg_Reset(FALSE);
   EXPECT_FALSE(Dictionary_WriteFile(d, path.c_str()));
   EXPECT_TRUE(Msg_HasPending());
   Msg_Reset(FALSE);
   EXPECT_EQ(ReadFile(path), before);
   // The unfinished temporary file must be removed after a failure as well, or it would go on
   // taking up the room that was short.
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// A stand-in for the security library: a key safe whose text names the key,
// AES-128-CBC with PKCS#7 padding and HMAC-SHA-1 over the plaintext.

struct TestKey {
   unsigned char bytes[16];
   // Whoever receives a new key holds the first reference.
   int refs = 1;
};

// Sealing and unsealing both copy these bytes, so a key made in one call can open what a key from
// another call has encrypted. The value is for tests only.
const unsigned char kTestKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the address is compared. Any other pointer, including null, is a ring that opens nothing.
int ring = 1; // stands for a user ring
int hashToken;

// Opens the key safe only for the test ring and the one known text. On success the caller owns
// both results: the safe goes to Destroy and the key to FreeKey. On failure neither output is set,
// and any code other than 0 means failure.
int ImportAndUnseal(void *state, const char *text, size_t, void *userRing, void **safe,
                    void **key) {
   (void)state;
   if (userRing != &ring || strcmp(text, "test-safe:v1") != 0) {
      return 9;
   }
   auto *k = new TestKey;
   memcpy(k->bytes, kTestKey, 16);
   *safe = strdup(text);
   *key = k;
   return 0;
}
// The reported size includes the closing NUL, as in ToText.
int Export(void *safe, char **text, size_t *size) {
   *text = strdup((const char *)safe);
   *size = strlen(*text) + 1;
   return 0;
}
// Returns a key with the fixed bytes together with a safe whose text ImportAndUnseal accepts
// later. The last two parameters are left untouched.
int SealKey(void *userRing, void **key, void **safe, char **, size_t *) {
   if (userRing != &ring) {
      return 2;
   }
   auto *k = new TestKey;
   memcpy(k->bytes, kTestKey, 16);
   *key = k;
   *safe = strdup("test-safe:v1");
   return 0;
}
// The copy is a separate string, so each of the two safes needs its own Destroy.
int Clone(void *safe, void **copy) {
   *copy = strdup((const char *)safe);
   return 0;
}
void Destroy(void *safe) { free(safe); }
const char *ErrorText(int) { return "test error"; }
// Knows a single hash name. The result is merely a non-null token, because Encrypt and Decrypt
// ignore their hash argument and use HMAC-SHA-1 in any case.
int HashFromString(const char *name, void **hash) {
   if (strcmp(name, "HMAC-SHA-1") != 0) {
      return 2;
   }
   *hash = &hashToken;
   return 0;
}
// The output is a random start vector of 16 bytes, the ciphertext and a MAC of 20 bytes. A
// plaintext of 20 bytes is padded to 32, so the output has 16 + 32 + 20 = 68 bytes. Decrypt relies
// on exactly this order.
int Encrypt(void *key, void *, const uint8_t *data, size_t size, uint8_t **out,
            size_t *outSize) {
   auto *k = static_cast<TestKey *>(key);
   // Padding adds at most one block of 16 bytes, so this is enough for every input. The real size
   // is known only after the last step.
   std::vector<uint8_t> buf(16 + size + 16 + 20);
   RAND_bytes(buf.data(), 16);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   int n = 0, m = 0;
   EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k->bytes, buf.data());
   EVP_EncryptUpdate(ctx, buf.data() + 16, &n, data, (int)size);
   // The last step writes the padded block right behind the n bytes already there, and m is its
   // length.
   EVP_EncryptFinal_ex(ctx, buf.data() + 16 + n, &m);
   EVP_CIPHER_CTX_free(ctx);
   unsigned int macLen = 0;
   // Computed over the plaintext, not the ciphertext, so Decrypt can check it only after
   // decrypting.
   HMAC(EVP_sha1(), k->bytes, 16, data, size, buf.data() + 16 + n + m, &macLen);
   *outSize = 16 + n + m + macLen;
   *out = (uint8_t *)malloc(*outSize);
   memcpy(*out, buf.data(), *outSize);
   return 0;
}
// Undoes Encrypt and checks the result. Every failure returns 4 and leaves the outputs unset. On
// success the caller frees the buffer.
int Decrypt(void *key, void *, const uint8_t *data, size_t size, uint8_t **out,
            size_t *outSize) {
   auto *k = static_cast<TestKey *>(key);
   // The shortest possible input is the start vector, one block and the MAC, 52 bytes, since even
   // an empty plaintext is padded to a full block. The subtraction further down depends on this
   // check.
   if (size < 16 + 16 + 20) {
      return 4;
   }
   std::vector<uint8_t> plain(size);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   int n = 0, m = 0;
   EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k->bytes, data);
   // The ciphertext lies between the first 16 and the last 20 bytes. The final step fails when the
   // padding is wrong, which already catches part of the altered inputs.
   bool ok = EVP_DecryptUpdate(ctx, plain.data(), &n, data + 16, (int)(size - 16 - 20)) == 1 &&
             EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
   EVP_CIPHER_CTX_free(ctx);
   if (!ok) {
      return 4;
   }
   unsigned char mac[20];
   unsigned int macLen = 0;
   HMAC(EVP_sha1(), k->bytes, 16, plain.data(), n + m, mac, &macLen);
   // Catches changes that happen to leave valid padding behind.
   if (memcmp(mac, data + size - 20, 20) != 0) {
      return 4;
   }
   *outSize = n + m;
   *out = (uint8_t *)malloc(*outSize + 1);
   // The buffer has one byte more than the reported size. That byte is not set, so the result must
   // be used with its size and not as a C string.
   memcpy(*out, plain.data(), *outSize);
   return 0;
}
// Returns the same key with one more reference, so each Retain needs a FreeKey of its own.
void *Retain(void *key) {
   static_cast<TestKey *>(key)->refs++;
   return key;
}
// Drops one reference and deletes the key with the last one.
void FreeKey(void *key) {
   auto *k = static_cast<TestKey *>(key);
   if (--k->refs == 0) {
      delete k;
   }
}

class EncryptedDict : public ::testing::Test {
protected:
   void SetUp() override {
      // The braces set every member to null first, so a function that is not assigned below is
      // null and not garbage.
      DictionaryCryptoOps ops = {};
      ops.keySafeImportAndUnseal = ImportAndUnseal;
      ops.keySafeExport = Export;
      ops.keySafeSealKey = SealKey;
      ops.keySafeClone = Clone;
      ops.keySafeDestroy = Destroy;
      ops.keySafeErrorToString = ErrorText;
      ops.keyedHashFromString = HashFromString;
      ops.encryptWithMAC = Encrypt;
      ops.decryptWithMAC = Decrypt;
      ops.keyRetain = Retain;
      ops.keyFree = FreeKey;
      ops.cryptoErrorToString = ErrorText;
      Dictionary_SetCryptoOps(&ops);
      Msg_Reset(FALSE);
   }
   void TearDown() override {
      Dictionary_SetCryptoOps(nullptr);
      // Keeps messages that a test left pending from reaching the next one.
      Msg_Reset(FALSE);
   }

   // A sealed dictionary: a header entry, a clear entry, two private ones.
   std::string Sealed() {
      Dict d;
      const char *hv = "h";
      // The flag is combined with the type in one argument. Header entries stay readable in the
      // sealed text, like the ones set with the Clear call.
      Dictionary_Set(d, &hv, DICT_STRING | DICT_HEADER, "head");
      Dictionary_SetStringClearFormatted(d, "visible", "clearName");
      Dictionary_SetStringFormatted(d, "hidden value", "private.one");
      Dictionary_SetLongFormatted(d, 42, "private.two");
      // The ring given here decides who can open the result: the tests unlock with the same
      // address.
      EXPECT_TRUE(Dictionary_Rekey(d, &ring));
      EXPECT_TRUE(Dictionary_IsEncrypted(d));
      return ToText(d, true);
   }
};

// Follows one sealed text through its whole life: the order of its lines, the locked state,
// unlocking, sealing again, copying the encryption, and a changed byte.
TEST_F(EncryptedDict, LayoutUnlockAndTampering) {
   std::string text = Sealed();
   std::vector<std::string> lines;
   std::stringstream ss(text);
   for (std::string l; std::getline(ss, l);) {
      lines.push_back(l);
   }
   ASSERT_EQ(lines.size(), 5u) << text;
   EXPECT_EQ(lines[0], ".encoding = \"UTF-8\"");
   EXPECT_EQ(lines[1], "head = \"h\"");
   EXPECT_EQ(lines[2], "clearName = \"visible\"");
   EXPECT_EQ(lines[3], "encryption.keySafe = \"test-safe:v1\"");
   // Searching backwards from position 0 can match only there, so this tests how the line begins.
   // The rest differs from run to run because of the random start vector.
   EXPECT_EQ(lines[4].rfind("encryption.data = \"", 0), 0u);
   // Neither the private values nor their names may show in the sealed text.
   EXPECT_EQ(text.find("hidden value"), std::string::npos);
   EXPECT_EQ(text.find("private."), std::string::npos);

   // Locked: the clear part and the two encryption entries only.
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, text.c_str(), FALSE));
   // Loading does not need the key. The dictionary knows that it is encrypted, and the private
   // names are simply not there yet.
   EXPECT_TRUE(Dictionary_IsEncrypted(d));
   EXPECT_FALSE(Dictionary_IsDefined(d, "private.one"));
   EXPECT_FALSE(Dictionary_Unlock(d, nullptr, nullptr)) << "no state and no ring";
   EXPECT_TRUE(Dictionary_Unlock(d, nullptr, &ring));
   EXPECT_NE(Dictionary_GetKeySafe(d), nullptr);
   char *v = Dictionary_GetStringCopy(d, nullptr, "private.one");
   EXPECT_STREQ(v, "hidden value");
   free(v);
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "private.two"), 42);
   // Unlocking replaces the sealed entry with what it contained.
   EXPECT_FALSE(Dictionary_IsDefined(d, "encryption.data"));
   // Clear entries answer only reads that ask for the clear part.
   EXPECT_FALSE(Dictionary_IsDefined(d, "clearName"));
   v = Dictionary_GetStringClearCopy(d, nullptr, "clearName");
   EXPECT_STREQ(v, "visible");
   free(v);
   // An ordinary read does not fall back to the clear entry but answers its own default.
   v = Dictionary_GetStringCopy(d, "dflt", "clearName");
   EXPECT_STREQ(v, "dflt");
   free(v);
   // Written again, it seals the same way and opens again.
   std::string again = ToText(d, true);
   Dict d2;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d2, again.c_str(), FALSE));
   ASSERT_TRUE(Dictionary_Unlock(d2, nullptr, &ring));
   EXPECT_EQ(Dictionary_GetLongFormatted(d2, 0, "private.two"), 42);
   Dict copy;
   // Copies the means of encryption only; the target starts out empty and gets a key safe.
   EXPECT_TRUE(Dictionary_CopyEncryption(copy, d2));
   EXPECT_NE(Dictionary_GetKeySafe(copy), nullptr);

   // A tampered "encryption.data" does not open and keeps nothing.
   size_t at = text.find("encryption.data = \"") + 25;
   // The prefix searched for above has 19 characters, so an offset of 25 lies six characters into
   // the value, past the opening quote.
   std::string tampered = text;
   // The replacement always differs from the character it replaces, so the text is certain to
   // change.
   tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
   Dict t;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(t, tampered.c_str(), FALSE));
   basetest::LogCapture log;
   EXPECT_FALSE(Dictionary_Unlock(t, nullptr, &ring));
   EXPECT_TRUE(log.Contains("Dictionary_Unlock: CryptoKey_DecryptWithMAC failed: test error.\n"));
   // The key safe itself opens with this ring, but it must not be kept once the data has failed.
   EXPECT_EQ(Dictionary_GetKeySafe(t), nullptr);
   EXPECT_FALSE(Dictionary_IsDefined(t, "private.one"));
   // The sealed entry stays in place, so the failed attempt loses nothing of what was loaded.
   EXPECT_TRUE(Dictionary_IsDefined(t, "encryption.data"));
}

TEST_F(EncryptedDict, RekeyOfALockedDictionaryDropsTheSealedPart) {
   std::string text = Sealed();
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, text.c_str(), FALSE));
   basetest::LogCapture log;
   // A null ring takes the encryption away. Since the dictionary was never unlocked, its private
   // entries cannot be recovered and go with it, and the log gets a warning.
   EXPECT_TRUE(Dictionary_Rekey(d, nullptr));
   EXPECT_TRUE(log.Contains("Dictionary_Rekey: called on a locked, encrypted dictionary.\n"));
   EXPECT_FALSE(Dictionary_IsEncrypted(d));
   // Encryption is asked for again here, but without a key only the header entry and the clear
   // entry are written.
   EXPECT_EQ(ToText(d, true), ".encoding = \"UTF-8\"\nhead = \"h\"\nclearName = \"visible\"\n");
}

TEST_F(EncryptedDict, WithoutTheSecurityLibraryNothingOpens) {
   // Must come before the functions are removed, because sealing needs them.
   std::string text = Sealed();
   Dictionary_SetCryptoOps(nullptr);
   Dict d;
   // Loading works without the library, since the sealed part is just another text value until it
   // is unlocked.
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, text.c_str(), FALSE));
   EXPECT_FALSE(Dictionary_Unlock(d, nullptr, &ring));
   EXPECT_TRUE(Msg_HasPending());
   Msg_Reset(FALSE);
   // A new key cannot be made without the library either, so this fails as well, even with a valid
   // ring.
   EXPECT_FALSE(Dictionary_Rekey(d, &ring));
   Msg_Reset(FALSE);
   // A plain dictionary never needs it.
   Dict plain;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(plain, "a = 1\n", FALSE));
   // There is nothing to unlock, so the call succeeds without the library, and the dictionary does
   // not become encrypted by it.
   EXPECT_TRUE(Dictionary_Unlock(plain, nullptr, &ring));
   EXPECT_FALSE(Dictionary_IsEncrypted(plain));
}

} // namespace
