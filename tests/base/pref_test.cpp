// The preference store with real files in a temporary XDG_CONFIG_HOME,
// library folder and host-defaults file: precedence, overrides,
// disableUserPreferences, the permission repair, the header lines of a new
// file, early lookups; and the settings the runtime reads (the core-dump
// reserve, the panic's final message block); and messages answered or
// suppressed by settings, with a real catalog.

#include "base_test_util.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "log/log.h"
#include "misc/misc.h"
#include "msg/msg.h"
#include "panic/panic.h"
#include "pref/pref.h"
#include "pref/prefInt.h"
#include "uthread/uthread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

void WriteFile(const std::string &path, const std::string &text) {
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// A temporary home for every preference file: host defaults, the library
// folder (named by "libdir" in the host defaults) and XDG_CONFIG_HOME.
class PrefFiles {
public:
   PrefFiles() {
      char tmpl[] = "/tmp/lmr-pref-XXXXXX";
      root = mkdtemp(tmpl);
      libdir = root + "/lib";
      xdg = root + "/xdg";
      userDir = xdg + "/Corvane Valtor";
      host = root + "/host-config";
      mkdir(libdir.c_str(), 0700);
      mkdir(xdg.c_str(), 0700);
      mkdir(userDir.c_str(), 0700);
      setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
      hostText = "libdir = \"" + libdir + "\"\n";
   }
   ~PrefFiles() {
      Preference_Exit();
      unsetenv("XDG_CONFIG_HOME");
      std::system(("rm -rf '" + root + "'").c_str());
   }
   void Init() {
      WriteFile(host, hostText);
      Preference_Exit();
      Preference_SetFilePath(PREF_HOST_DEFAULTS, host.c_str());
      Preference_Init();
   }
   std::string root, libdir, xdg, userDir, host, hostText;
};

std::string Str(char *s) {
   std::string r = s != nullptr ? s : "<NULL>";
   free(s);
   return r;
}

TEST(Preferences, EarlyLookupsAnswerTheDefault) {
   Preference_Exit();
   basetest::LogCapture log;
   EXPECT_TRUE(Config_GetBool(TRUE, "coreDumpOnPanic"));
   EXPECT_TRUE(log.Contains("PREF early PreferenceGet(coreDumpOnPanic), using default\n"));
   EXPECT_FALSE(Config_GetBool(FALSE, "msg.dictionary.error.x"));
   EXPECT_FALSE(log.Contains("msg.dictionary.error.x"));
   EXPECT_TRUE(Preference_NotSet("anything"));
   EXPECT_EQ(Config_GetTriState(TSTATE_DEFAULT, "tri"), TSTATE_DEFAULT);
   const char *choices[] = {"a", "b", nullptr};
   EXPECT_EQ(Str(Preference_GetStringEnum("b", choices, "e")), "b");
   Preference_SetOverride("x=1", TRUE); // ignored with a log line
   EXPECT_EQ(Config_GetLong(3, "x"), 3);
}

TEST(Preferences, PrecedenceOfTheSixDictionaries) {
   PrefFiles f;
   f.hostText += "name.all = host\nname.hu = host\nname.site = host\ntri = auto\n";
   WriteFile(f.libdir + "/config", "name.all = site\nname.site = site\nonly.site = 4\n");
   WriteFile(f.libdir + "/settings", "name.global = global\n");
   WriteFile(f.userDir + "/config", "name.all = userdefaults\n");
   WriteFile(f.userDir + "/preferences",
             "name.hu = user\nname.global = user\npath = \"~/x/$NOSUCHVAR\"\ne = B\n");
   f.Init();

   EXPECT_EQ(Str(Config_GetString("d", "name.%s", "hu")), "user");
   EXPECT_EQ(Str(Config_GetString("d", "name.global")), "global");
   EXPECT_EQ(Str(Config_GetString("d", "name.all")), "userdefaults");
   EXPECT_EQ(Str(Config_GetString("d", "name.site")), "host");
   EXPECT_EQ(Config_GetLong(0, "only.site"), 4);
   EXPECT_EQ(Config_GetTriState(TSTATE_FALSE, "tri"), TSTATE_DEFAULT);
   const char *choices[] = {"a", "b", nullptr};
   EXPECT_EQ(Str(Preference_GetStringEnum("a", choices, "e")), "b");
   char *home = getenv("HOME");
   if (home != nullptr) {
      EXPECT_EQ(Str(Config_GetPathName(nullptr, "path")), std::string(home) + "/x/");
   }
   EXPECT_EQ(Str(Config_GetPathName(nullptr, "no.path")), "<NULL>");

   // Overrides beat the user's files but not the product's settings.
   Preference_SetOverride("name.hu=override", TRUE);
   Preference_SetOverride("name.global=override", TRUE);
   Preference_SetOverride("name.hu=second", FALSE);
   EXPECT_EQ(Str(Config_GetString("d", "name.hu")), "override");
   EXPECT_EQ(Str(Config_GetString("d", "name.global")), "global");

   // A missing name leaves a default-valued entry in the user preferences.
   EXPECT_EQ(Config_GetLong(5, "missing.x"), 5);
   EXPECT_EQ(Config_GetLong(6, "missing.x"), 5);
   EXPECT_TRUE(Config_NotSet("missing.%s", "x"));
   EXPECT_FALSE(Config_NotSet("name.hu"));
   EXPECT_TRUE(Dictionary_IsDefined(PreferenceGetDictionary(PREF_USER_PREFERENCES), "missing.x"));

   basetest::LogCapture log;
   Preference_LogPaths();
   EXPECT_TRUE(log.Contains("Preference USER_PREFERENCES found at " + f.userDir +
                            "/preferences\n"));
   EXPECT_TRUE(log.Contains("Preference SITE_DEFAULTS found at " + f.libdir + "/config\n"));
   Preference_Log();
   EXPECT_TRUE(log.Contains("DICT --- HOST DEFAULTS " + f.host + " \n"));
   EXPECT_TRUE(log.Contains("DICT                   name.hu = \"user\"\n"));
}

TEST(Preferences, DisabledUserPreferencesAreNotRead) {
   PrefFiles f;
   f.hostText += "disableUserPreferences = TRUE\nname = host\n";
   WriteFile(f.userDir + "/preferences", "name = user\n");
   basetest::LogCapture log;
   f.Init();
   EXPECT_EQ(Str(Config_GetString("d", "name")), "host");
   EXPECT_TRUE(
      log.Contains("PREF Disabling user preferences because disableUserPreferences is set.\n"));
   EXPECT_EQ(PreferenceGetPath(PREF_USER_PREFERENCES), nullptr);

   PrefFiles g;
   WriteFile(g.userDir + "/preferences", "name = user\n");
   Preference_Exit();
   Preference_DisableUserPreferences();
   WriteFile(g.host, g.hostText);
   Preference_SetFilePath(PREF_HOST_DEFAULTS, g.host.c_str());
   Preference_Init();
   EXPECT_EQ(Str(Config_GetString("d", "name")), "d");
}

TEST(Preferences, UnreadablePreferencesFileIsRepaired) {
   PrefFiles f;
   std::string prefs = f.userDir + "/preferences";
   WriteFile(prefs, "name = user\n");
   chmod(prefs.c_str(), 0400);
   basetest::LogCapture log;
   f.Init();
   struct stat st;
   ASSERT_EQ(stat(prefs.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_TRUE(log.Contains("PREF Preferences file has wrong permissions... correcting.\n"));
   EXPECT_EQ(Str(Config_GetString("d", "name")), "user");
}

TEST(Preferences, HeaderLinesReachOnlyANewFile) {
   const std::string header =
      "# DO NOT EDIT THIS FILE.\n"
      "# This file is automatically generated and maintained by Corvane products.\n"
      "#\n"
      "# If you must edit this file in spite of our recommendations, please first\n"
      "# make sure that no Corvane virtual machines are running.\n";
   {
      PrefFiles f;
      basetest::LogCapture log;
      f.Init();
      EXPECT_TRUE(log.Contains("PREF Failed to load user preferences.\n"));
      Dictionary *user = PreferenceGetDictionary(PREF_USER_PREFERENCES);
      Dictionary_SetStringFormatted(user, "v", "k");
      std::string path = f.userDir + "/preferences";
      ASSERT_TRUE(Dictionary_WriteFile(user, path.c_str()));
      EXPECT_EQ(ReadFile(path), header + ".encoding = \"UTF-8\"\nk = \"v\"\n");
   }
   {
      PrefFiles f;
      std::string path = f.userDir + "/preferences";
      WriteFile(path, "# mine\nk = v\n");
      f.Init();
      Dictionary *user = PreferenceGetDictionary(PREF_USER_PREFERENCES);
      ASSERT_TRUE(Dictionary_WriteFile(user, path.c_str()));
      EXPECT_EQ(ReadFile(path), "# mine\n.encoding = \"UTF-8\"\nk = v\n");
   }
}

TEST(Preferences, CoreDumpReserveIsCapped) {
   basetest::InFreshProcess([] {
      PrefFiles f;
      f.hostText += "panic.addrSpaceReservedKB = 100000\n";
      f.Init();
      basetest::LogCapture log;
      Panic_ReserveCoreDumpSpace();
      if (!log.Contains("Reserved virtual address space for CoreDump(addr:") ||
          !log.Contains(", size:20480KB)\n")) {
         return "no reserve line: " + log.All();
      }
      return std::string();
   });
}

// With coreDumpOnPanic FALSE in the settings, a panic shows one error post,
// id msg.panic.response, with its lines in order and the text's "%" kept.
TEST(Preferences, PanicWithoutCoreDumpPostsItsMessageBlockOnce) {
   PrefFiles f;
   f.hostText += "coreDumpOnPanic = FALSE\n";
   WriteFile(f.host, f.hostText);
   basetest::ChildResult r = basetest::RunChild([&] {
      Preference_Exit();
      Preference_SetFilePath(PREF_HOST_DEFAULTS, f.host.c_str());
      Preference_Init();
      Panic_Init();
      MsgCallback cb = {};
      cb.post = [](MsgType type, const char *id, const char *text) {
         fprintf(stderr, "POST type=%d id=%s <<%s>>\n", (int)type, id, text);
      };
      Msg_SetCallback(&cb);
      Panic("%s", "value 100% done %d %s");
   });
   EXPECT_TRUE(r.Exited(255)) << r.Describe();
   EXPECT_EQ(basetest::CountOf(r.err, "POST "), 1) << r.err;
   std::string want = std::string("POST type=3 id=msg.panic.response <<Corvane Valtor "
                                  "unrecoverable error: (") +
                      "main" + ")\nvalue 100% done %d %s\nYou can request support.  \n\nTo "
                      "collect data to submit to Corvane support, choose \"Collect Support "
                      "Information\" from the \"Help\" menu.\nYou can also run \"Corvane "
                      "Valtor Problem Reporter.tool\" inside the Corvane Valtor application "
                      "bundle directly.\nWe will respond on the basis of your support "
                      "entitlement.\n>>";
   size_t at = r.err.find("POST ");
   ASSERT_NE(at, std::string::npos) << r.err;
   std::string post = r.err.substr(at);
   // The thread's name is whatever the test runner's main thread is called.
   size_t open = post.find("error: (");
   size_t close = post.find(")\n", open);
   ASSERT_NE(close, std::string::npos);
   post.replace(open + 8, close - open - 8, "main");
   EXPECT_EQ(post.substr(0, want.size()), want) << r.err;
}

// ---------------------------------------------------------------------------
// Messages answered or suppressed by settings.

struct Posted {
   std::vector<std::string> posts;
   int questions = 0;
};
Posted *posted;

class MsgSettings : public ::testing::Test {
protected:
   void SetUp() override {
      posted = &p_;
      MsgCallback cb = {};
      cb.post = [](MsgType type, const char *id, const char *text) {
         posted->posts.push_back(std::to_string(type) + "|" + id + "|" + text);
      };
      cb.question = [](char const *const *, int, const char *, const char *) {
         posted->questions++;
         return 0;
      };
      cb.hint = [](MsgHintType, const char *, const char *) { return MSG_HINT_CANCEL; };
      Msg_SetCallback(&cb);
      Msg_Reset(FALSE);
   }
   void TearDown() override {
      MsgCallback none = {};
      Msg_SetCallback(&none);
      Msg_SetLocale(nullptr, nullptr);
      Msg_Reset(FALSE);
      posted = nullptr;
   }
   Posted p_;
   PrefFiles f_;
};

TEST_F(MsgSettings, ConfiguredAnswersAndAutoAnswer) {
   f_.hostText += "answer.msg.foo = retry\nanswer.msg.bar = \"_RETRY\"\n";
   f_.Init();
   const char *buttons[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.retry)_Retry", nullptr};
   basetest::LogCapture log;
   EXPECT_EQ(Msg_Question(buttons, 0, "@&!*@*@(msg.foo)Foo?"), 1u);
   EXPECT_EQ(Msg_Question(buttons, 0, "@&!*@*@(msg.bar)Bar?"), 1u);
   EXPECT_EQ(p_.questions, 0) << "no callback is asked";
   EXPECT_TRUE(log.Contains("MsgIsAnswered: Using config default 'retry' as the answer for "
                            "'msg.foo'\n"));

   Preference_SetOverride("msg.autoAnswer=TRUE", TRUE);
   EXPECT_EQ(Msg_Question(buttons, 1, "@&!*@*@(msg.other)Other?"), 1u);
   EXPECT_EQ(p_.questions, 0);
   EXPECT_TRUE(log.Contains("MsgIsAnswered: Using builtin default '_Retry' as the answer for "
                            "'msg.other'\n"));
   Msg_Post(MSG_ERROR, "@&!*@*@(msg.suppressed)not shown");
   EXPECT_TRUE(p_.posts.empty()) << "every post is suppressed";
   EXPECT_TRUE(log.Contains("[msg.suppressed] not shown\n")) << "but logged";
   EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OKCANCEL, "@&!*@*@(msg.h)h"), MSG_HINT_NOT_SHOWN);
}

TEST_F(MsgSettings, NoOkHidesWarningsButNotErrors) {
   f_.hostText += "msg.noOK = TRUE\n";
   f_.Init();
   basetest::LogCapture log;
   Msg_Post(MSG_WARNING, "@&!*@*@(msg.w)careful %d", 1);
   EXPECT_TRUE(p_.posts.empty());
   EXPECT_TRUE(log.Contains("MSG: careful 1\n"));
   Msg_Post(MSG_ERROR, "@&!*@*@(msg.e)broken");
   EXPECT_EQ(p_.posts, std::vector<std::string>{"3|msg.e|broken\n"});
   EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OK, "@&!*@*@(msg.h)h"), MSG_HINT_NOT_SHOWN);
   EXPECT_TRUE(log.Contains("MsgHint: Not showing hint msg.h (msg.noOK).\n"));
}

TEST_F(MsgSettings, CatalogTranslatesWithReorderedArgumentsAndFallsBack) {
   f_.Init();
   std::string dir = f_.libdir + "/messages/de";
   std::system(("mkdir -p '" + dir + "'").c_str());
   WriteFile(dir + "/test.krmsg",
             "msg.order = \"%2$d Dateien von %1$s\"\n"
             "msg.evil = \"%n%s\"\n"
             "msg.wrongtype = \"%s\"\n"
             "msg.huge = \"%999999999d\"\n"
             "msg.msg.systemError = \"Fehler %d [%s]\"\n"
             "msg.msg.kilobyte.abbreviation = \"%s KiB\"\n");
   basetest::LogCapture log;
   Msg_SetLocale("de", "test");
   EXPECT_EQ(Str(Msg_GetLocale()), "de");
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.order)%s has %d files", "Anna", 3)),
             "3 Dateien von Anna");
   // A translation whose conversions do not fit the captured arguments
   // falls back to the default text, with one log line.
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.evil)%d done", 7)), "7 done");
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.wrongtype)%d items", 9)), "9 items");
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.huge)%d bytes", 5)), "5 bytes");
   EXPECT_EQ(basetest::CountOf(log.All(), "does not fit its arguments"), 3);
   EXPECT_EQ(Str(Msg_FormatSizeInBytes(1536)), "1.5 KiB");
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.untranslated)same %s", "x")), "same x");
   // An error text argument is shown with its number.
   Msg_Post(MSG_ERROR, "@&!*@*@(msg.io)cannot read: %s", Err_Errno2String(2));
   ASSERT_EQ(p_.posts.size(), 1u);
   EXPECT_EQ(p_.posts[0], "3|msg.io|cannot read: Fehler 2 [" + std::string(strerror(2)) + "]\n");

   // A locale without a catalog warns and keeps the old one; "en_US" is quiet.
   basetest::LogCapture warn;
   Msg_SetLocale("fr", "test");
   EXPECT_TRUE(warn.Contains("Cannot load message dictionary"));
   EXPECT_EQ(Str(Msg_GetLocale()), "de");
   basetest::LogCapture warnDe;
   Msg_SetLocale("de", "nosuch");
   EXPECT_TRUE(warnDe.Contains("Cannot load message dictionary \"" + dir + "/nosuch.krmsg\".\n"))
      << warnDe.All();
   EXPECT_EQ(Str(Msg_Format("@&!*@*@(msg.order)%s has %d files", "Anna", 3)),
             "3 Dateien von Anna")
      << "the old catalog stays";
   basetest::LogCapture quiet;
   Msg_SetLocale("en_US", "test");
   EXPECT_FALSE(quiet.Contains("Cannot load message dictionary"));
   EXPECT_EQ(Str(Msg_GetLocale()), "de");

   // A second catalog file adds to the first.
   WriteFile(dir + "/more.krmsg", "msg.more = \"mehr\"\n");
   EXPECT_TRUE(Msg_LoadMessageFile("de", (dir + "/more.krmsg").c_str()));
   EXPECT_EQ(Str(Msg_GetString("@&!*@*@(msg.more)more")), "mehr");
   EXPECT_EQ(Str(Msg_GetString("@&!*@*@(msg.order)x")), "%2$d Dateien von %1$s");
   EXPECT_FALSE(Msg_LoadMessageFile("de", nullptr));
}

TEST_F(MsgSettings, LongIdPanicsOnceACatalogIsLoaded) {
   f_.Init();
   std::string id(128, 'a');
   std::string fmt = "@&!*@*@(" + id + ")text";
   // Without a catalog the limit is not checked.
   EXPECT_EQ(Str(Msg_GetString(fmt.c_str())), "text");
   std::string dir = f_.libdir + "/messages/de";
   std::system(("mkdir -p '" + dir + "'").c_str());
   WriteFile(dir + "/c.krmsg", "msg.a = b\n");
   basetest::ChildResult r = basetest::RunChild([&] {
      Msg_SetLocale("de", "c");
      char *s = Msg_GetString(fmt.c_str());
      fprintf(stderr, "survived: %s\n", s);
   });
   EXPECT_NE(r.err.find("NOT_IMPLEMENTED"), std::string::npos) << r.Describe();
   EXPECT_EQ(r.err.find("survived"), std::string::npos);
}

} // namespace
