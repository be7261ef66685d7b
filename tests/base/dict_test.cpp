// The in-memory dictionary: recorded defaults, text conversions with their
// messages, typed access, case-less names, enumerations, pairs, merging,
// export and the log dump.

#include "base_test_util.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "msg/msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns one dictionary for the length of a test: it is created with the object and freed by the
// destructor, also when a failed ASSERT leaves the test early. The conversion operator lets a Dict
// stand wherever the C functions take a Dictionary pointer. Do not copy one, since both copies
// would free the same pointer.
struct Dict {
   Dictionary *d = Dictionary_Create();
   ~Dict() { Dictionary_Free(d); }
   operator Dictionary *() { return d; }
};

// Copies the joined text of the list into a std::string and frees the C string. A null result
// becomes "", so a test can compare "no messages" like any other text. The list itself stays with
// the caller, who still has to free it.
std::string Texts(MsgList *list) {
   char *s = MsgList_ToString(list);
   std::string r = s != nullptr ? s : "";
   free(s);
   return r;
}

// The default is passed as the address of this function's own parameter, so the result is read
// before returning. That holds whether the returned pointer leads to the parameter or into the
// dictionary.
int32_t GetLong(Dictionary *d, int32_t dflt, const char *name, MsgList **errors = nullptr) {
   return *(int32_t *)Dictionary_GetChecked(d, &dflt, DICT_LONG, name, errors);
}

TEST(Dictionary, ReadsWithDefaultsRecordThemUnlessZero) {
   Dict d;
   EXPECT_EQ(GetLong(d, 0, "missing"), 0);
   EXPECT_FALSE(Dictionary_IsDefined(d, "missing")) << "a zero default creates nothing";
   // A default of -1 is treated like 0 here: it is answered, but the count below is still 0.
   EXPECT_EQ(GetLong(d, -1, "missing"), -1);
   EXPECT_EQ(Dictionary_GetNumEntries(d), 0);
   // TRUE is not a zero value, so it is the type and not the value that keeps this default out of
   // the dictionary.
   Bool b = TRUE;
   EXPECT_TRUE(*(Bool *)Dictionary_Get(d, &b, DICT_BOOL, "flag"));
   EXPECT_EQ(Dictionary_GetNumEntries(d), 0) << "bools are never recorded";

   EXPECT_EQ(GetLong(d, 5, "five"), 5);
   EXPECT_TRUE(Dictionary_IsDefined(d, "five"));
   // The entry exists now, but it counts as not set as long as it only holds the default of a
   // read.
   EXPECT_TRUE(Dictionary_NotSet(d, "five"));
   EXPECT_EQ(GetLong(d, 7, "five"), 5) << "the recorded default stays";
   // Recording a default is not a change, so a program that only reads does not end up with a
   // modified dictionary.
   EXPECT_FALSE(Dictionary_IsModified(d));
   // Iteration and export skip recorded defaults unless asked.
   int calls = Dictionary_Iterate(
      d, [](const char *, const char *, int, void *) {}, nullptr, FALSE);
   // The last argument decides whether recorded defaults are included. The same single entry gives
   // 0 with FALSE and 1 with TRUE.
   EXPECT_EQ(calls, 0);
   EXPECT_EQ(Dictionary_Iterate(
                d, [](const char *, const char *, int, void *) {}, nullptr, TRUE),
             1);

   // A set clears the default mark and marks the entry modified.
   Dictionary_SetLongFormatted(d, 9, "%s", "five");
   EXPECT_FALSE(Dictionary_NotSet(d, "five"));
   EXPECT_TRUE(Dictionary_IsModified(d));
   // The default 1 differs from the stored 9, so a 9 can only come from the entry.
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 1, "five"), 9);
   // Unset ignores case and reports whether it removed something: "FIVE" removes "five", and the
   // second call finds nothing left.
   EXPECT_TRUE(Dictionary_Unset(d, "FIVE"));
   EXPECT_FALSE(Dictionary_Unset(d, "five"));
}

// Each text is read as a 32-bit integer with the default 42. Accepted values run from -2147483648
// to 4294967295, and the upper half wraps: 4294967295 gives -1 and 2147483648 gives INT32_MIN. A
// leading 0 means octal (010 is 8) and 0x means hexadecimal. Empty text is 0, not the default, and
// raises no message.
TEST(Dictionary, IntegerConversions) {
   struct Row {
      const char *text;
      int32_t want;
      const char *message; // nullptr: none
   } rows[] = {
      {"010", 8, nullptr},
      {"0x10", 16, nullptr},
      {"4294967295", -1, nullptr},
      {"2147483648", INT32_MIN, nullptr},
      {"-2147483648", INT32_MIN, nullptr},
      {"", 0, nullptr},
      {"4294967296", 42,
       "Value \"4294967296\" for variable \"x\" is too large. Using value \"42\".\n"},
      {"-2147483649", 42,
       "Value \"-2147483649\" for variable \"x\" is too large. Using value \"42\".\n"},
      {"99999999999999999999", 42,
       "Value \"99999999999999999999\" for variable \"x\" is too large. Using value \"42\".\n"},
      {"12abc", 42,
       "Value \"12abc\" for variable \"x\" is not a valid integer value. Using value "
       "\"42\".\n"},
   };
   for (const Row &r : rows) {
      // A fresh dictionary for each row keeps "x" from being already defined, or already
      // converted, by the row before.
      Dict d;
      std::string text = std::string("x = \"") + r.text + "\"\n";
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, text.c_str(), FALSE)) << text;
      MsgList *errors = nullptr;
      // No convertible row expects 42, so a 42 shows that the default was used.
      EXPECT_EQ(GetLong(d, 42, "x", &errors), r.want) << r.text;
      EXPECT_EQ(Texts(errors), r.message != nullptr ? r.message : "") << r.text;
      if (r.message != nullptr) {
         // The expected ID follows from the row's own message: "is too large" belongs to
         // integerTooBig, and the remaining message to notInteger.
         EXPECT_STREQ(MsgList_GetMsgID(errors),
                      strstr(r.message, "large") ? "msg.dictionary.integerTooBig"
                                                 : "msg.dictionary.notInteger");
      }
      MsgList_Free(errors);
      // A name that does not exist counts as not set. "x" counts as set even where its text could
      // not be converted and 42 was answered, because it came from the loaded text.
      EXPECT_TRUE(Dictionary_NotSet(d, "zzz"));
      EXPECT_FALSE(Dictionary_NotSet(d, "x"));
   }
}

// Loaded values are plain text until a typed read converts them. Most defaults are chosen to
// differ from the expected result, so that a conversion that silently fell back to the default
// would be noticed.
TEST(Dictionary, BoolTriStateDoubleAndInt64Conversions) {
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d,
                                         "empty =\n"
                                         "yes = YeS\n"
                                         "off = off\n"
                                         "bad = maybe\n"
                                         "tri1 = auto\n"
                                         "tri2 = maybe\n"
                                         "tri3 = DontCare\n"
                                         "tri4 = on\n"
                                         "dbl = 2.5\n"
                                         "dbl2 = 1e3x\n"
                                         "big = 18446744073709551615\n"
                                         "neg = -1\n"
                                         "over = 18446744073709551616\n",
                                         FALSE));
   MsgList *errors = nullptr;
   Bool t = TRUE;
   Bool f = FALSE;
   // An empty value reads as TRUE, although the default is FALSE and an empty integer reads as 0.
   EXPECT_TRUE(*(Bool *)Dictionary_GetChecked(d, &f, DICT_BOOL, "empty", &errors));
   EXPECT_TRUE(*(Bool *)Dictionary_GetChecked(d, &f, DICT_BOOL, "yes", &errors));
   EXPECT_FALSE(*(Bool *)Dictionary_GetChecked(d, &t, DICT_BOOL, "off", &errors));
   EXPECT_EQ(errors, nullptr);
   // The failed conversion answers the default, and the message spells that default as a boolean
   // word, not as 1.
   EXPECT_TRUE(*(Bool *)Dictionary_GetChecked(d, &t, DICT_BOOL, "bad", &errors));
   EXPECT_EQ(Texts(errors), "Value \"maybe\" for variable \"bad\" is not a valid boolean value. "
                            "Using value \"TRUE\".\n");
   MsgList_Free(errors);
   // The freed list must not be handed to the next call, so the pointer goes back to null. This
   // also lets the later checks for null show that no new message came.
   errors = nullptr;

   int32_t triTrue = 1;
   // The third state is -1, and both "auto" and "DontCare" stand for it. The default 1 rules out a
   // fallback.
   EXPECT_EQ(*(int32_t *)Dictionary_GetChecked(d, &triTrue, DICT_TRISTATE, "tri1", &errors), -1);
   EXPECT_EQ(*(int32_t *)Dictionary_GetChecked(d, &triTrue, DICT_TRISTATE, "tri3", &errors), -1);
   int32_t triFalse = 0;
   EXPECT_EQ(*(int32_t *)Dictionary_GetChecked(d, &triFalse, DICT_TRISTATE, "tri4", &errors), 1);
   EXPECT_EQ(errors, nullptr);
   EXPECT_EQ(*(int32_t *)Dictionary_GetChecked(d, &triTrue, DICT_TRISTATE, "tri2", &errors), 1);
   EXPECT_EQ(Texts(errors), "Value \"maybe\" for variable \"tri2\" is not a valid tristate "
                            "value. Using value \"TRUE\".\n");
   EXPECT_STREQ(MsgList_GetMsgID(errors), "msg.dictionary.notTristate");
   MsgList_Free(errors);
   errors = nullptr;

   double dd = 0.5;
   EXPECT_EQ(*(double *)Dictionary_GetChecked(d, &dd, DICT_DOUBLE, "dbl", &errors), 2.5);
   // The trailing x spoils the whole value: the 1000 before it is not used, and the answer is the
   // default 0.5.
   EXPECT_EQ(*(double *)Dictionary_GetChecked(d, &dd, DICT_DOUBLE, "dbl2", &errors), 0.5);
   EXPECT_STREQ(MsgList_GetMsgID(errors), "msg.dictionary.notFloat");
   MsgList_Free(errors);
   errors = nullptr;

   int64_t i64 = 3;
   // 18446744073709551615 is 2^64 - 1, the largest value that fits into 64 unsigned bits. It wraps
   // to -1 without a message, as the 32-bit read does with its own upper half.
   EXPECT_EQ(*(int64_t *)Dictionary_GetChecked(d, &i64, DICT_INT64, "big", &errors), -1);
   EXPECT_EQ(*(int64_t *)Dictionary_GetChecked(d, &i64, DICT_INT64, "neg", &errors), -1);
   EXPECT_EQ(errors, nullptr);
   // One more is 2^64, which no longer fits, so the default 3 is answered.
   EXPECT_EQ(*(int64_t *)Dictionary_GetChecked(d, &i64, DICT_INT64, "over", &errors), 3);
   EXPECT_STREQ(MsgList_GetMsgID(errors), "msg.dictionary.integer64TooBig");
   MsgList_Free(errors);

   // Values as text.
   EXPECT_STREQ(Dictionary_GetAsString(d, "yes"), "true");
   // The text now comes from the converted value, not from the file: "auto" comes back as
   // "default", and the large number in "big" as "-1".
   EXPECT_STREQ(Dictionary_GetAsString(d, "tri1"), "default");
   EXPECT_STREQ(Dictionary_GetAsString(d, "dbl"), "2.5");
   EXPECT_STREQ(Dictionary_GetAsString(d, "big"), "-1");
   EXPECT_EQ(Dictionary_GetAsString(d, "nothing"), nullptr);
}

// An entry that was set with a type is not converted for a read of another type, unlike text from
// a file. The reader gets its own default and the entry keeps both type and value.
TEST(Dictionary, TypedAccessOfAnotherTypeAnswersTheDefault) {
   Dict d;
   Dictionary_SetLongFormatted(d, 77, "n");
   Bool f = FALSE;
   EXPECT_FALSE(*(Bool *)Dictionary_Get(d, &f, DICT_BOOL, "n"));
   const char *dflt = "dflt";
   // A string default is passed as the address of a char pointer, and the result is likewise a
   // pointer to such a pointer.
   EXPECT_STREQ(*(char **)Dictionary_Get(d, &dflt, DICT_STRING, "n"), "dflt");
   double dd = 1.5;
   EXPECT_EQ(*(double *)Dictionary_Get(d, &dd, DICT_DOUBLE, "n"), 1.5);
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "n"), 77) << "the stored value is untouched";
}

// NaN compares unequal to everything, itself included, so a comparison of old and new value finds
// a difference on every set.
TEST(Dictionary, NaNAlwaysCountsAsAChange) {
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "v = 1.0\nw = 2.0\n", FALSE));
   EXPECT_EQ(Dictionary_GetDoubleFormatted(d, 0.0, "v"), 1.0);
   // Converting the loaded text to a double does not mark the dictionary modified, so the later
   // TRUE is due to the set alone.
   EXPECT_FALSE(Dictionary_IsModified(d));
   double nan = std::nan("");
   Dictionary_SetAll(d, "v", DICT_DOUBLE, &nan, nullptr);
   EXPECT_TRUE(Dictionary_IsModified(d));
   EXPECT_TRUE(std::isnan(Dictionary_GetDoubleFormatted(d, 0.0, "v")));
   // Merging NaN into a dictionary changes the target's value.
   Dict src;
   Dictionary_SetDoubleFormatted(src, nan, "w");
   Dictionary_Merge(d, src, nullptr);
   EXPECT_TRUE(std::isnan(Dictionary_GetDoubleFormatted(d, 0.0, "w")));

   // An entry that already holds NaN, set to NaN again, is modified again.
   Dict again;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(again, "v = nan\n", FALSE));
   // This read comes first on purpose: it turns the text into a double, so the set below really
   // replaces NaN with NaN.
   EXPECT_TRUE(std::isnan(Dictionary_GetDoubleFormatted(again, 0.0, "v")));
   EXPECT_FALSE(Dictionary_IsModified(again));
   Dictionary_SetDoubleFormatted(again, nan, "v");
   EXPECT_TRUE(Dictionary_IsModified(again));
}

TEST(Dictionary, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
   Dict d;
   // The value stands before the name in the Formatted calls, because the name is a printf format
   // whose arguments follow it.
   Dictionary_SetStringFormatted(d, "one", "Foo.Bar");
   Dictionary_SetStringFormatted(d, "two", "FOO.BAR");
   EXPECT_EQ(Dictionary_GetNumEntries(d), 1);
   char *v = Dictionary_GetStringCopy(d, nullptr, "foo.bar");
   EXPECT_STREQ(v, "two");
   free(v);
   std::vector<std::string> names;
   // A lambda without captures can serve as the C callback, so the vector travels through the
   // client data pointer.
   Dictionary_Iterate(
      d,
      [](const char *name, const char *, int, void *cd) {
         static_cast<std::vector<std::string> *>(cd)->push_back(name);
      },
      &names, TRUE);
   EXPECT_EQ(names, std::vector<std::string>{"Foo.Bar"});
   Dictionary_SetStringFormatted(d, "x", "foo.baz");
   Dictionary_SetStringFormatted(d, "y", "other");
   // The prefix also ignores case: "FOO." removes "Foo.Bar" and "foo.baz" and leaves only "other".
   Dictionary_UnsetPrefix(d, "FOO.");
   EXPECT_EQ(Dictionary_GetNumEntries(d), 1);
   EXPECT_TRUE(Dictionary_IsDefined(d, "OTHER"));
}

TEST(Dictionary, Enumerations) {
   Dict d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "m = b\nbad = zz\nempty = \"\"\n", FALSE));
   // The null pointer ends the list of choices.
   const char *choices[] = {"a", "B", nullptr};
   MsgList *errors = nullptr;
   // The pointers are compared, not the texts: the answer is the element of choices itself. The
   // stored "b" matches "B" because case is ignored.
   EXPECT_EQ(Dictionary_GetStringEnumChecked(d, "a", choices, "m", &errors), choices[1]);
   // An empty value quietly gives the default, while text that matches no choice also raises a
   // message.
   EXPECT_STREQ(Dictionary_GetStringEnumChecked(d, "a", choices, "empty", &errors), "a");
   EXPECT_EQ(errors, nullptr);
   EXPECT_STREQ(Dictionary_GetStringEnumChecked(d, "a", choices, "bad", &errors), "a");
   EXPECT_EQ(Texts(errors),
             "Value \"zz\" for variable \"bad\" is not a valid value. Using value \"a\".\n");
   MsgList_Free(errors);
   errors = nullptr;
   // Without a default there is no value to name in the message, so the result is null and the
   // message has an ID of its own.
   EXPECT_EQ(Dictionary_GetStringEnumChecked(d, nullptr, choices, "bad", &errors), nullptr);
   EXPECT_STREQ(MsgList_GetMsgID(errors), "msg.dictionary.notEnumAndNoDefault");
   MsgList_Free(errors);
   // This variant returns a copy that the caller frees, in contrast to the checked one above.
   char *copy = Dictionary_GetStringEnum(d, "a", choices, "%s", "m");
   EXPECT_STREQ(copy, "B");
   free(copy);
}

TEST(Dictionary, PairsMergeAndExport) {
   Dict d;
   MsgList *errors = nullptr;
   // Adding refuses a name that is already there, whatever its case, and the message uses the
   // spelling of the refused pair. Setting, further down, overwrites instead.
   Dictionary_AddFromPair(d, "a=1", &errors);
   Dictionary_AddFromPair(d, "A=2", &errors);
   EXPECT_EQ(Texts(errors), "Variable \"A\" is already defined.\n");
   MsgList_Free(errors);
   Dictionary_SetFromPair(d, "a=3", nullptr);
   // A pair without an equals sign still defines the name, with an empty value, just like "eq=".
   Dictionary_SetFromPair(d, "novalue", nullptr);
   Dictionary_SetFromPair(d, "eq=", nullptr);
   EXPECT_STREQ(Dictionary_GetAsString(d, "a"), "3");
   EXPECT_STREQ(Dictionary_GetAsString(d, "novalue"), "");
   EXPECT_STREQ(Dictionary_GetAsString(d, "eq"), "");

   Dict src;
   Dictionary_SetLongFormatted(src, 5, "a");       // untyped "3" in the target takes int
   Dictionary_SetBoolFormatted(src, TRUE, "n");    // new
   Dictionary_SetStringFormatted(src, "s", "num"); // mismatch below
   Dictionary_SetLongFormatted(d, 1, "num");
   {
      // The capture is limited to this block so that it holds the log of the merge only.
      basetest::LogCapture log;
      Dictionary_Merge(d, src, nullptr);
      EXPECT_TRUE(log.Contains("type mismatch updating num -- not changing\n"));
   }
   // "a" came from a pair and has no type yet, so it takes the integer. "num" was set as an
   // integer and therefore rejects the string.
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "a"), 5);
   EXPECT_TRUE(Dictionary_GetBoolFormatted(d, FALSE, "n"));
   EXPECT_EQ(Dictionary_GetLongFormatted(d, 0, "num"), 1);

   Dict e;
   const char *none = nullptr;
   Dictionary_Set(e, &none, DICT_STRING, "nul");
   Dictionary_SetStringFormatted(e, "v", "k");
   char *buf = nullptr;
   size_t size = 0;
   Dictionary_ExportPairs(e, &buf, &size);
   // Each entry is its name and a NUL, followed by a byte 1 for a null string, or by a byte 0, the
   // text and a NUL. "nul" takes 3+1+1 bytes and "k" takes 1+1+1+1+1, together 10. The length is
   // given because the text contains NULs.
   std::string want("nul\0\1k\0\0v\0", 10);
   ASSERT_EQ(size, want.size());
   EXPECT_EQ(std::string(buf, size), want);
   free(buf);
   Dict empty;
   // The buffer pointer still holds the address freed above, so the export has to set it to null
   // as well as the size to 0.
   Dictionary_ExportPairs(empty, &buf, &size);
   EXPECT_EQ(size, 0u);
   EXPECT_EQ(buf, nullptr);
}

// Values are withheld by name: "password" and "secret" count anywhere in it and in any case, and
// "key" counts at its end. The name still appears in the log.
TEST(Dictionary, LogHidesSecrets) {
   Dict d;
   Dictionary_SetStringFormatted(d, "v1", "plain");
   Dictionary_SetStringFormatted(d, "hunter2", "user.Password");
   Dictionary_SetStringFormatted(d, "s3", "api.SECRET.token");
   Dictionary_SetStringFormatted(d, "k", "vm.key");
   Dictionary_SetStringFormatted(d, "k", "dataFileKey");
   Dictionary_SetBoolFormatted(d, TRUE, "b");
   Dictionary_SetLongFormatted(d, -4, "l");
   Dictionary_SetInt64Formatted(d, 1LL << 40, "i");
   Dictionary_SetDoubleFormatted(d, 0.25, "d");
   // The counterexample: the name is nothing but ".key", with nothing before it, and its value is
   // printed.
   Dictionary_SetStringFormatted(d, "short", ".key");
   basetest::LogCapture log;
   Dictionary_Log(d);
   std::string all = log.All();
   // Names are padded on the left so that the equals signs line up.
   EXPECT_NE(all.find("DICT                     plain = \"v1\"\n"), std::string::npos) << all;
   EXPECT_NE(all.find("DICT             user.Password = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT          api.SECRET.token = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                    vm.key = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT               dataFileKey = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                         b = \"TRUE\"\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                         l = \"-4\"\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                         i = \"1099511627776\"\n"),
             std::string::npos);
   EXPECT_NE(all.find("DICT                         d = \"0.25\"\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                      .key = \"short\"\n"), std::string::npos);
   // Searches the whole log, so a value that slipped out on some other line would be found too.
   EXPECT_EQ(all.find("hunter2"), std::string::npos);
   EXPECT_EQ(all.find("s3"), std::string::npos);
}

TEST(DictionaryDeathTest, NullDictionaryAndBadTypePanic) {
   // The threadsafe style runs the test program anew for each death test instead of only forking
   // it, which matters when other threads may be running.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   int32_t zero = 0;
   EXPECT_DEATH(Dictionary_Get(nullptr, &zero, DICT_LONG, "x"), "ASSERT .*bugNr=4947");
   Dictionary *d = Dictionary_Create();
   // 7 stands for a type number that the read does not handle.
   EXPECT_DEATH(Dictionary_Get(d, &zero, 7, "x"), "NOT_REACHED");
   EXPECT_DEATH(Dictionary_SetHeaderLines(nullptr, nullptr), "ASSERT .*bugNr=3120");
   // The panics happen in child processes, so the parent's dictionary is still alive here and has
   // to be freed.
   Dictionary_Free(d);
}

} // namespace
