// Message argument formatting: capturing a call's arguments as typed
// records, the refusals with their texts, formatting another (translated)
// format against the records, copies and relocation.

#include "misc/misc.h"
#include "msgfmt/msgfmt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests message formatting in its two halves: MsgFmt_GetArgs turns a variable argument list into
// an array of typed records, and MsgFmt_Asprintf or MsgFmt_Snprintf later prints a format against
// those records. Most tests go through Capture and then Format, with a Captured object owning the
// records in between. Positions in a format count from 1 but array indexes from 0, so "%2$s" reads
// args[1]. The swizzle test instead keeps records and strings in one buffer of its own, so that
// they can be moved as plain bytes.
struct Captured {
   bool ok = false;
   MsgFmt_Arg *args = nullptr;
   int numArgs = 0;
   std::string error;
   // Also runs after a refused capture, when args is NULL. A copied Captured would free the same
   // array twice, so the helpers take a pointer.
   ~Captured() { MsgFmt_FreeArgs(args, numArgs); }
};

// The error text is allocated by the call and owned by the caller. It is copied into the string
// and freed here.
void CaptureV(Captured *c, const char *fmt, va_list ap) {
   char *error = nullptr;
   c->ok = MsgFmt_GetArgs(fmt, ap, &c->args, &c->numArgs, &error);
   if (error != nullptr) {
      c->error = error;
      free(error);
   }
}

// Start and end of the va_list stay in this function, as the language requires, and CaptureV only
// reads from it.
void Capture(Captured *c, const char *fmt, ...) {
   va_list ap;
   va_start(ap, fmt);
   CaptureV(c, fmt, ap);
   va_end(ap);
}

// A failed call becomes the text "<NULL>", which a comparison can show. Callers that must tell
// failure apart from real text pass ok.
std::string Format(const char *fmt, const MsgFmt_Arg *args, int n, bool *ok = nullptr) {
   char *s = MsgFmt_Asprintf(nullptr, fmt, args, n);
   if (ok != nullptr) {
      *ok = s != nullptr;
   }
   std::string r = s != nullptr ? s : "<NULL>";
   free(s);
   return r;
}

TEST(MsgFmt, PositionalCaptureAndReorderedFormat) {
   Captured c;
   // The format names the second argument first, but the values are passed, and the records
   // stored, in position order: 5, then "x".
   Capture(&c, "%2$s %1$d", 5, "x");
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.numArgs, 2);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_INT32);
   EXPECT_EQ(c.args[0].v.signed32, 5);
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8);
   EXPECT_STREQ(c.args[1].v.string8, "x");
   EXPECT_EQ(c.args[1].e.raw, 0u) << "the extra field is cleared after fetching";
   EXPECT_EQ(Format("%1$d-%2$s", c.args, c.numArgs), "5-x");
   EXPECT_EQ(Format("%2$s %1$d", c.args, c.numArgs), "x 5");
   // A translation that uses plain conversions takes the running positions.
   EXPECT_EQ(Format("[%d|%s]", c.args, c.numArgs), "[5|x]");
}

TEST(MsgFmt, RefusalsWithTheirTexts) {
   struct Row {
      const char *fmt;
      const char *error;
   } rows[] = {
      {"%1$s %s", "MsgFmt_GetArgs: error in format string"},
      {"%2$s", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
       "pos \"1\", type \"s\""},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%d %n", "MsgFmtGetArg1: %n not supported, pos \"2\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%jf", "MsgFmtGetArg1: %jf not supported, pos \"1\", type \"jf\""},
      {"abc %", "MsgFmt_GetArgs: error in format string"},
      {"%5", "MsgFmt_GetArgs: error in format string"},
      {"%y", "MsgFmt_GetArgs: error in format string"},
      {"%99999999999d", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"99999999999d\""},
   };
   for (const Row &r : rows) {
      Captured c;
      // The rows share three integers, even those with %s. That works because these formats are
      // refused before an argument is read as a string pointer.
      Capture(&c, r.fmt, 1, 2, 3);
      EXPECT_FALSE(c.ok) << r.fmt;
      EXPECT_EQ(c.error, r.error) << r.fmt;
      EXPECT_EQ(c.args, nullptr);
   }
   Captured twice;
   // Naming an argument twice is fine as long as both uses agree on its type. It is fetched once
   // and gives one record.
   Capture(&twice, "%1$d and %1$d", 7);
   ASSERT_TRUE(twice.ok) << twice.error;
   EXPECT_EQ(twice.numArgs, 1);
   EXPECT_EQ(Format("%1$d/%1$d", twice.args, twice.numArgs), "7/7");
}

TEST(MsgFmt, TypesByConversionAndModifier) {
   struct Row {
      const char *fmt;
      int type;
   } rows[] = {
      {"%d", MSGFMT_ARG_INT32},    {"%hhx", MSGFMT_ARG_INT32},  {"%I32u", MSGFMT_ARG_INT32},
      {"%ld", MSGFMT_ARG_INT64},   {"%lld", MSGFMT_ARG_INT64},  {"%qd", MSGFMT_ARG_INT64},
      {"%zu", MSGFMT_ARG_INT64},   {"%I64d", MSGFMT_ARG_INT64}, {"%Id", MSGFMT_ARG_INT64},
      {"%f", MSGFMT_ARG_FLOAT64},  {"%lg", MSGFMT_ARG_FLOAT64}, {"%c", MSGFMT_ARG_INT32},
      {"%p", MSGFMT_ARG_PTR},      {"%s", MSGFMT_ARG_STRING8},  {"%ls", MSGFMT_ARG_STRING32},
      {"%S", MSGFMT_ARG_STRING32}, {"%C", MSGFMT_ARG_INT32},
   };
   // Sizes below int share the 32-bit record, because C passes such values as int: %hhx and %c are
   // examples. The long, size and 64-bit modifiers use the 64-bit one.
   for (const Row &r : rows) {
      Captured c;
      // Every value is passed in the width its conversion reads.
      switch (r.type) {
      case MSGFMT_ARG_INT32:
         Capture(&c, r.fmt, 65);
         break;
      case MSGFMT_ARG_INT64:
         Capture(&c, r.fmt, (long long)1 << 40);
         break;
      case MSGFMT_ARG_FLOAT64:
         Capture(&c, r.fmt, 1.5);
         break;
      case MSGFMT_ARG_PTR:
         Capture(&c, r.fmt, (void *)0x1234);
         break;
      case MSGFMT_ARG_STRING8:
         Capture(&c, r.fmt, "s");
         break;
      // Remaining rows are the wide strings, %ls and %S.
      default:
         Capture(&c, r.fmt, L"w");
         break;
      }
      // Stops here on failure, because args[0] below would not exist.
      ASSERT_TRUE(c.ok) << r.fmt << ": " << c.error;
      ASSERT_EQ(c.numArgs, 1) << r.fmt;
      EXPECT_EQ(c.args[0].type, r.type) << r.fmt;
      // The same format prints the captured value back.
      bool ok = false;
      Format(r.fmt, c.args, c.numArgs, &ok);
      EXPECT_TRUE(ok) << r.fmt;
   }
}

TEST(MsgFmt, StringCopiesWithPrecisionAndErrorTexts) {
   Captured c;
   // Has no NUL. The precision of 3 limits how far the capture may read, so it must not search for
   // the end beyond the array.
   char unterminated[3] = {'a', 'b', 'c'};
   Capture(&c, "%.3s|%.3s|%s", "abcdef", unterminated, (const char *)nullptr);
   ASSERT_TRUE(c.ok) << c.error;
   EXPECT_STREQ(c.args[0].v.string8, "abc");
   EXPECT_STREQ(c.args[1].v.string8, "abc");
   // A NULL string is kept as NULL in its record and becomes "(null)" when it is printed.
   EXPECT_EQ(c.args[2].v.string8, nullptr);
   EXPECT_EQ(Format("%s|%s|%s", c.args, 3), "abc|abc|(null)");

   // A cached error text is recognised by its address, not by its text.
   const char *cached = Err_Errno2String(ENOENT);
   // Same characters at another address, so the second argument is stored as an ordinary string.
   std::string sameText = cached;
   Captured e;
   Capture(&e, "%s / %s", cached, sameText.c_str());
   ASSERT_TRUE(e.ok) << e.error;
   EXPECT_EQ(e.args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(e.args[0].errorKind, MSGFMT_ERROR_POSIX);
   EXPECT_EQ(e.args[0].errorNumber, ENOENT);
   EXPECT_NE(e.args[0].v.string8, cached) << "the text is copied";
   EXPECT_EQ(e.args[1].type, MSGFMT_ARG_STRING8);
   // A format may use fewer arguments than there are records. The second one is simply not
   // printed.
   EXPECT_EQ(Format("%s", e.args, 2), sameText);
}

TEST(MsgFmt, FormattingChecksTypes) {
   Captured c;
   Capture(&c, "%d %lld %f %s %p %ls", 42, (long long)-7, 2.25, "t", (void *)0xabc, L"w\u00e9");
   ASSERT_TRUE(c.ok) << c.error;
   // Widths are checked against the records: %d needs a 32-bit one and %lld a 64-bit one, while
   // %ld and %zu take either. In the row with %.1f, 2.25 lies halfway and rounds to the even 2.2.
   // The pointer prints as ABC, in capitals and without a 0x prefix.
   struct Row {
      const char *fmt;
      const char *want; // nullptr: the call fails
   } rows[] = {
      {"%1$d %2$lld", "42 -7"},
      {"%1$5d|%1$-5d|%1$05d|%1$+d|%1$x|%1$#o", "   42|42   |00042|+42|2a|052"},
      {"%2$ld %1$ld %1$zu", "-7 42 42"},
      {"%3$.1f %3$e", "2.2 2.250000e+00"},
      {"%4$s %4$.0s| %4$3s", "t |   t"},
      {"%5$p", "ABC"},
      {"%6$ls %6$S", "w\xc3\xa9 w\xc3\xa9"},
      {"%%%1$d%%", "%42%"},
      {"%2$d", nullptr},   // %d against a 64-bit record
      {"%1$lld", nullptr}, // %lld against a 32-bit record
      {"%1$s", nullptr},   // a string against an integer
      {"%4$d", nullptr},
      {"%3$Lf", nullptr},
      {"%1$n", nullptr},
      {"%7$d", nullptr}, // beyond the array
      {"%0$d", nullptr},
      {"%1$y", nullptr},
      {"%1$d %", nullptr},
      {"%4$ls", nullptr},
      {"%6$s", nullptr},
      {"%5$s", nullptr},
      // Fields wider than any message are refused, not padded out.
      {"%1$65537d", nullptr},
      {"%1$.65537d", nullptr},
      {"%3$.99999999f", nullptr},
      {"%4$.100000s", "t"}, // a string's precision only limits it
   };
   for (const Row &r : rows) {
      bool ok = false;
      std::string got = Format(r.fmt, c.args, c.numArgs, &ok);
      if (r.want == nullptr) {
         EXPECT_FALSE(ok) << r.fmt << " gave " << got;
      } else {
         EXPECT_EQ(got, r.want) << r.fmt;
      }
   }
   // Room for three characters and the NUL.
   char small[4];
   // On success the result is the length without the NUL.
   EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, "%1$d", c.args, c.numArgs), 2);
   EXPECT_STREQ(small, "42");
   // "tttt" needs five bytes. Unlike snprintf, which returns the full length, this gives -1 and
   // leaves the part that fits, ended by a NUL.
   EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, "%4$s%4$s%4$s%4$s", c.args, c.numArgs), -1);
   EXPECT_STREQ(small, "ttt");
   // A type mismatch gives the same -1, so the result alone does not tell a short buffer from a
   // refused format.
   EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, "%2$d", c.args, c.numArgs), -1);
}

TEST(MsgFmt, StarWidthFromTheArray) {
   Captured c;
   Capture(&c, "%d %s %d", 6, "ab", -4);
   ASSERT_TRUE(c.ok);
   // Value and width both come from the first record: 6 printed in a field of 6 gives five blanks
   // and the digit.
   EXPECT_EQ(Format("[%1$*1$d]", c.args, 3), "[     6]");
   // A negative width means left alignment, as in printf: -4 gives "ab" and two blanks.
   EXPECT_EQ(Format("[%2$*3$s]", c.args, 3), "[ab  ]");
   // A precision of 6 is longer than "ab" and changes nothing, since it limits a string but does
   // not pad it.
   EXPECT_EQ(Format("[%2$.*1$s]", c.args, 3), "[ab]");
   EXPECT_EQ(Format("[%2$*2$s]", c.args, 3), "<NULL>") << "a width must be a 32-bit integer";
}

TEST(MsgFmt, MessageIdStringsPrintTheirDefaultText) {
   Captured c;
   Capture(&c, "%s", "@&!*@*@(msg.foo)Foo text");
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(Format("<%s>", c.args, 1), "<Foo text>");
   // A translation set in the record takes precedence over the default text that follows the
   // message id.
   c.args[0].e.localString = "Translated";
   EXPECT_EQ(Format("<%s>", c.args, 1), "<Translated>");
   // The literal belongs to the test, so the field is cleared before the destructor hands the
   // records to MsgFmt_FreeArgs.
   c.args[0].e.raw = 0;
}

TEST(MsgFmt, GroupingAndSpecialValues) {
   Captured c;
   // HUGE_VAL is infinity here. For infinity and NaN the case of the conversion letter decides the
   // case of the output: %f gives inf, %F gives INF.
   Capture(&c, "%d %f %f", 1234567, HUGE_VAL, std::nan(""));
   ASSERT_TRUE(c.ok);
   // The C locale has no grouping; the flag is accepted.
   EXPECT_EQ(Format("%1$'d %2$f %2$F %3$f %3$F", c.args, 3), "1234567 inf INF nan NAN");
}

TEST(MsgFmt, CopyDeepCopiesEveryStringKind) {
   Captured c;
   // One argument of each string kind, narrow, wide and error text, with an integer between them.
   Capture(&c, "%s %ls %d %s", "eight", L"wide", 3, Err_Errno2String(EACCES));
   ASSERT_TRUE(c.ok) << c.error;
   MsgFmt_Arg *copy = MsgFmt_CopyArgs(c.args, c.numArgs);
   ASSERT_NE(copy, nullptr);
   EXPECT_NE(copy[0].v.string8, c.args[0].v.string8);
   EXPECT_NE(copy[1].v.string32, c.args[1].v.string32);
   EXPECT_NE(copy[3].v.string8, c.args[3].v.string8);
   EXPECT_EQ(copy[3].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(Format("%1$s %2$ls %3$d", copy, c.numArgs), "eight wide 3");
   // The copy owns its strings and is freed on its own. The original goes when c is destroyed.
   MsgFmt_FreeArgs(copy, c.numArgs);
}

TEST(MsgFmt, SwizzleRoundTripInOneBuffer) {
   // The record array is placed at the very start of the buffer, so the buffer has to be aligned
   // for it.
   alignas(16) char buf[512];
   // Goes in as the capacity and comes back as the number of bytes used, which is the amount
   // copied to moved later.
   size_t size = sizeof buf;
   MsgFmt_Arg *args = nullptr;
   int n = 0;
   char *error = nullptr;
   auto capture = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      bool ok = MsgFmt_GetArgsWithBuf(fmt, ap, &args, &n, &error, buf, &size);
      va_end(ap);
      return ok;
   };
   ASSERT_TRUE(capture("%s %d %ls %s", "hello", 9, L"wi", (const char *)nullptr));
   ASSERT_EQ((void *)args, (void *)buf);
   ASSERT_EQ(n, 4);
   EXPECT_LE(size, sizeof buf);
   // The strings lie behind the records inside the used bytes, so one memcpy can carry everything.
   EXPECT_GT((char *)args[0].v.string8, buf);
   EXPECT_LT((char *)args[0].v.string8, buf + size);

   // Replaces the string pointers with offsets from the start of the array, which stay valid
   // wherever the bytes are copied. Offset 0 stands for NULL, since no string can lie where the
   // first record is.
   MsgFmt_SwizzleArgs(args, n);
   EXPECT_EQ(args[3].v.offset, 0u);
   // Sent elsewhere: a copy of the used bytes.
   alignas(16) char moved[512];
   memcpy(moved, buf, size);
   MsgFmt_Arg *m = (MsgFmt_Arg *)moved;
   const char *one = nullptr;
   // Reads one string from the swizzled records without changing them. The end pointer limits the
   // search for its NUL.
   EXPECT_EQ(MsgFmt_GetSwizzledString(m, n, 0, moved + size, &one), 0);
   EXPECT_STREQ(one, "hello");
   // Turns the offsets back into pointers relative to the new array, so the strings printed below
   // come from moved and not from buf.
   EXPECT_EQ(MsgFmt_UnswizzleArgs(m, n, moved + size), 0);
   EXPECT_EQ(Format("%1$s %2$d %3$ls %4$s", m, n), "hello 9 wi (null)");

   // A bad offset: pointing into the array, or past the end of the buffer.
   memcpy(moved, buf, size);
   // Offset 8 lies within the first record, where no string can start.
   m[0].v.offset = 8;
   m[2].v.offset = size + 100;
   EXPECT_EQ(MsgFmt_UnswizzleArgs(m, n, moved + size), -1);
   // Both bad entries are set to NULL although the call failed, so no stray pointer is left in the
   // array.
   EXPECT_EQ(m[0].v.string8, nullptr);
   EXPECT_EQ(m[2].v.string32, nullptr);
   // A string without its NUL inside the buffer.
   memcpy(moved, buf, size);
   // The end is put two bytes into "hello", so the search meets it before finding the NUL.
   EXPECT_EQ(MsgFmt_GetSwizzledString(m, n, 0, moved + ((MsgFmt_Arg *)buf)[0].v.offset + 2, &one), -1);

   // A buffer too small for the records fails with a text in the buffer.
   char tiny[48];
   size_t tinySize = sizeof tiny;
   va_list dummy;
   auto tinyCapture = [&](const char *fmt, ...) {
      va_start(dummy, fmt);
      bool ok = MsgFmt_GetArgsWithBuf(fmt, dummy, &args, &n, &error, tiny, &tinySize);
      va_end(dummy);
      return ok;
   };
   EXPECT_FALSE(tinyCapture("%d %d %d %d %d", 1, 2, 3, 4, 5));
   ASSERT_NE(error, nullptr);
   // The error text lies inside tiny itself, so it must not be freed and lasts as long as that
   // buffer.
   EXPECT_GE(error, tiny);
   EXPECT_LT(error, tiny + sizeof tiny);
   // Checks just the start of the text, since the rest may be cut off by the small buffer. Here
   // rfind with position 0 means "starts with".
   EXPECT_EQ(std::string(error).rfind("MsgFmtGetArg1: out of me", 0), 0u) << error;
}

// The callbacks see literal runs and specifiers (position, specifier text).
TEST(MsgFmt, ParserCallbacks) {
   struct Seen {
      std::vector<std::string> parts;
   } seen;
   auto lit = [](void *cd, const char *buf, int size) {
      static_cast<Seen *>(cd)->parts.push_back("L:" + std::string(buf, size));
      return 0;
   };
   auto spec = [](void *cd, const char *pos, unsigned ps, const char *type, unsigned ts) {
      static_cast<Seen *>(cd)->parts.push_back("S:" + std::string(pos, ps) + "/" +
                                               std::string(type, ts));
      return 0;
   };
   // Plain conversions are given running positions: "%5.2f" is reported as 1 and "%-3ld" as 2.
   // "%%" arrives as a literal "%" of its own, which splits " b" from "c".
   EXPECT_EQ(MsgFmt_Parse(lit, spec, &seen, "a%5.2f b%%c%-3ld"), 0);
   std::vector<std::string> want = {"L:a", "S:1/5.2f", "L: b", "L:%", "L:c", "S:2/-3ld"};
   EXPECT_EQ(seen.parts, want);

   seen.parts.clear();
   // In this syntax the position follows the "%" and the type stands between exclamation marks.
   // Without a type it is taken as s, so "%1" gives "1/s".
   EXPECT_EQ(MsgFmt_ParseWin32(lit, spec, &seen, "x%1 y%2!d!z"), 0);
   want = {"L:x", "S:1/s", "L: y", "S:2/d", "L:z"};
   EXPECT_EQ(seen.parts, want);
   // The closing "!" is absent, so the parse ends with an error.
   EXPECT_EQ(MsgFmt_ParseWin32(lit, spec, &seen, "%1!d"), -2);

   int position, flags, width, precision;
   char lm[4];
   char conv;
   // Position and specifier are passed with their lengths and need no NUL after them. The
   // specifier breaks into the flags ', - and 0, the width 8, the precision 3, the modifier I64
   // and the conversion x. I64 is reported as "ll", so callers have one spelling to handle.
   EXPECT_EQ(MsgFmt_ParseSpec("12", 2, "'-08.3I64x", 10, &position, &flags, &width, &precision,
                              lm, &conv),
             0);
   EXPECT_EQ(position, 12);
   EXPECT_EQ(flags, MSGFMT_FLAG_QUOTE | MSGFMT_FLAG_MINUS | MSGFMT_FLAG_ZERO);
   EXPECT_EQ(width, 8);
   EXPECT_EQ(precision, 3);
   EXPECT_STREQ(lm, "ll");
   EXPECT_EQ(conv, 'x');
   // Positions start at 1, so 0 is refused, and so is "1a" below, which is not entirely a number.
   EXPECT_EQ(MsgFmt_ParseSpec("0", 1, "d", 1, &position, &flags, &width, &precision, lm, &conv),
             -2);
   EXPECT_EQ(MsgFmt_ParseSpec("1a", 2, "d", 1, &position, &flags, &width, &precision, lm, &conv),
             -2);
   // A negative callback result stops the parse with that result.
   auto stop = [](void *, const char *, unsigned, const char *, unsigned) { return -7; };
   // The format has no literal text, so the missing literal callback is not needed.
   EXPECT_EQ(MsgFmt_Parse(nullptr, stop, nullptr, "%d"), -7);
}

} // namespace
