// Identity: per-thread super-user changes (root only), the set-id test, the
// functions not available here, and the rights check against a fake polkit
// authority on a private system bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base_test_util.h"
#include "id/id.h"

using basetest::InFreshProcess;
using basetest::LogCapture;
using basetest::WaitFor;

namespace {

// Pins the value that pairs the two calls. A thread that is already root gets (uid_t)-1 from
// Id_EnterSuperUser, and handing that value back to Id_LeaveSuperUser must change nothing, so a
// nested enter and leave keeps root. Leaving to uid 0 must keep root as well.
TEST(IdTest, RootStaysRootAndLeavingForMinusOneDoesNothing) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root";
   }
   EXPECT_EQ((uid_t)-1, Id_EnterSuperUser());
   Id_LeaveSuperUser((uid_t)-1);
   EXPECT_EQ(0u, geteuid());
   Id_LeaveSuperUser(0);
   EXPECT_EQ(0u, geteuid());
}

// A failed stat gives (uid_t)-2, which is 4294967294 and equals neither 0 nor 65534, so a file
// that was never created fails the owner checks.
uid_t FileOwner(const std::string &path) {
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_uid : (uid_t)-2;
}

// Shows that the change of user belongs to one thread. The two threads take turns through stage: 1
// means the user thread has dropped root and made its file, 2 means the main thread has made its
// own while the other was still unprivileged. Only then does the user thread go back to root.
TEST(IdTest, ThreadLeftToAUserMakesItsFilesWhileOthersStayRoot) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root";
   }
   char tmpl[] = "/tmp/lmr-id-test-XXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string dir = tmpl;
   // mkdtemp makes the directory with mode 0700 for root, so without this the thread running as
   // 65534 could not create its file there.
   chmod(dir.c_str(), 0777);
   std::string userFile = dir + "/user", rootFile = dir + "/root";

   std::atomic<int> stage{0};
   uid_t inside = 0, back = 0, returned = 0;
   std::thread user([&] {
      Id_LeaveSuperUser(65534);
      inside = geteuid();
      FILE *f = fopen(userFile.c_str(), "w");
      if (f != nullptr) {
         fclose(f);
      }
      stage = 1;
      WaitFor([&] { return stage.load() == 2; });
      // The return value is the uid that was in force before, here 65534, which a caller would
      // later pass to Id_LeaveSuperUser.
      returned = Id_EnterSuperUser();
      back = geteuid();
   });
   ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }));
   // Meanwhile this thread is still root.
   EXPECT_EQ(0u, geteuid());
   FILE *f = fopen(rootFile.c_str(), "w");
   ASSERT_NE(nullptr, f);
   fclose(f);
   stage = 2;
   user.join();

   // inside, returned and back are plain variables written by the other thread. Reading them is
   // sound only because join has already finished.
   EXPECT_EQ(65534u, inside);
   EXPECT_EQ(65534u, FileOwner(userFile));
   EXPECT_EQ(0u, FileOwner(rootFile));
   EXPECT_EQ(65534u, returned);
   EXPECT_EQ(0u, back);
   unlink(userFile.c_str());
   unlink(rootFile.c_str());
   rmdir(dir.c_str());
}

TEST(IdTest, SetIdTestAndTheCallsNotAvailableHere) {
   EXPECT_FALSE(Id_IsSetIdProcess());
   LogCapture log;
   EXPECT_EQ(-1, Id_SetGid(0));
   EXPECT_EQ(-1, Id_SetRESUid(0, 0, 0));
   EXPECT_EQ(-1, Id_SetREUid(0, 0));
   EXPECT_TRUE(log.Contains("XXXMACOS: implement Id_SetGid\n")) << log.All();
   EXPECT_TRUE(log.Contains("XXX: implement Id_SetRESUid\n")) << log.All();
   EXPECT_TRUE(log.Contains("XXXMACOS: implement Id_SetREUid\n")) << log.All();
}

TEST(IdTest, ExternalFormOfTheWrongSizeIsRefused) {
   LogCapture log;
   // One byte short of the 32 that an external form has. The second call below has the right size
   // but a null pointer, so each argument is refused on its own account, and each refusal must log
   // its own line.
   char form[31] = {};
   EXPECT_FALSE(Id_AuthSet(form, sizeof form));
   EXPECT_FALSE(Id_AuthSet(nullptr, 32));
   EXPECT_EQ(2, basetest::CountOf(log.All(), "Id_AuthSet: Invalid argument.\n")) << log.All();
}

// ---- a private system bus with a fake polkit authority --------------------

uint64_t ProcStartTime(pid_t pid) {
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // The second field is the program name in parentheses, which may itself hold spaces or a ')'.
   // Searching for the last ')' and skipping it and the space after it lands on field 3.
   std::istringstream rest(all.substr(all.rfind(')') + 2));
   std::string field;
   // Reads fields 3 to 22, twenty in all, each overwriting the one before, so field ends up
   // holding number 22, the start time in clock ticks since boot.
   for (int i = 3; i <= 22; i++) {
      rest >> field;
   }
   return std::stoull(field);
}

// Runs a dbus-daemon of its own in a temporary directory for as long as the object lives. Failure
// to start is not thrown but shows as an empty Address(), which users must check before going on.
class PrivateBus {
public:
   PrivateBus() {
      char tmpl[] = "/tmp/lmr-bus-XXXXXX";
      dir_ = mkdtemp(tmpl);
      std::string conf = dir_ + "/bus.conf";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the daemon is started to read it.
      std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << dir_
                          << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\"/><allow own=\"*\"/><allow user=\"*\"/>"
                             "<allow send_type=\"*\"/><allow receive_type=\"*\"/>"
                             "</policy></busconfig>\n";
      int out[2];
      if (pipe(out) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         // The daemon's standard output becomes the pipe, so the line from --print-address reaches
         // the parent.
         dup2(out[1], STDOUT_FILENO);
         close(out[0]);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, STDERR_FILENO);
         execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork",
                "--print-address", (char *)nullptr);
         // Reached only if execlp failed. _exit skips the exit handlers and stdio buffers copied
         // from the test program; the pipe then closes and the parent reads an empty address.
         _exit(127);
      }
      // The parent has to drop its own write end, otherwise read would never report end of file
      // when the daemon dies without printing.
      close(out[1]);
      // The daemon prints its address once it listens.
      std::string line;
      char c;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end && read(out[0], &c, 1) == 1 && c != '\n') {
         line += c;
      }
      close(out[0]);
      address_ = line;
   }
   ~PrivateBus() {
      // pid_ is -1 when the pipe or the fork failed, and kill with -1 would signal every process
      // this user may signal.
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
      unlink((dir_ + "/bus.conf").c_str());
      unlink((dir_ + "/bus").c_str());
      rmdir(dir_.c_str());
   }
   const std::string &Address() const { return address_; }

private:
   std::string dir_, address_;
   pid_t pid_ = -1;
};

// GDBus checks incoming calls and the reply against these signatures, so they have to agree with
// the format strings in OnCall.
const char kAuthorityXml[] =
   "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
   "<method name='CheckAuthorization'>"
   "<arg type='(sa{sv})' name='subject' direction='in'/>"
   "<arg type='s' name='action_id' direction='in'/>"
   "<arg type='a{ss}' name='details' direction='in'/>"
   "<arg type='u' name='flags' direction='in'/>"
   "<arg type='s' name='cancellation_id' direction='in'/>"
   "<arg type='(bba{ss})' name='result' direction='out'/>"
   "</method></interface></node>";

// One recorded request. The defaults matter: g_variant_lookup leaves its target alone when a key
// is absent, so a subject without a uid shows as -1.
struct AuthCall {
   std::string kind, action;
   uint32_t pid = 0, flags = 0;
   uint64_t startTime = 0;
   int32_t uid = -1;
   std::map<std::string, std::string> details;
};

// Answers CheckAuthorization on its own thread and records what it was asked.
class FakeAuthority {
public:
   // Returns once Run has finished its setup, whether or not that worked. context_, loop_ and
   // owned_ are written before ready_ is set, so this thread may read them after seeing it.
   explicit FakeAuthority(const std::string &address) {
      thread_ = std::thread([this, address] { Run(address); });
      WaitFor([this] { return ready_.load(); }, std::chrono::seconds(10));
   }
   ~FakeAuthority() {
      if (loop_ != nullptr) {
         // The quit is queued on the loop's own context instead of being called from here. ready_
         // is set just before g_main_loop_run, so a direct quit could come before the loop starts
         // and be lost. Without a connection loop_ stays null and the join is enough.
         g_main_context_invoke(context_, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
         }, loop_);
      }
      thread_.join();
   }
   // True only if the bus granted the name. That differs from ready_, which just says that setup
   // is over.
   bool Ready() const { return owned_; }
   void Answer(bool yes) { answer_ = yes; }
   int Calls() {
      std::lock_guard<std::mutex> g(mutex_);
      return calls_;
   }
   AuthCall Last() {
      std::lock_guard<std::mutex> g(mutex_);
      return last_;
   }

private:
   static void OnCall(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                      const gchar *method, GVariant *params, GDBusMethodInvocation *invocation,
                      gpointer self_) {
      auto *self = static_cast<FakeAuthority *>(self_);
      AuthCall call;
      const gchar *kind, *action, *cancel;
      GVariant *subjectDetails, *details;
      // The & formats lend pointers into params, while the two @ formats return new references
      // that must be released below. The strings are therefore copied into call.
      g_variant_get(params, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subjectDetails, &action, &details,
                    &call.flags, &cancel);
      call.kind = kind;
      call.action = action;
      g_variant_lookup(subjectDetails, "pid", "u", &call.pid);
      g_variant_lookup(subjectDetails, "start-time", "t", &call.startTime);
      g_variant_lookup(subjectDetails, "uid", "i", &call.uid);
      GVariantIter it;
      const gchar *k, *v;
      g_variant_iter_init(&it, details);
      while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) {
         call.details[k] = v;
      }
      g_variant_unref(subjectDetails);
      g_variant_unref(details);
      {
         // Recorded before the reply is sent, so a caller whose check has returned already finds
         // its request in Calls() and Last().
         std::lock_guard<std::mutex> g(self->mutex_);
         self->last_ = call;
         self->calls_++;
      }
      (void)method;
      // The outer parentheses are the tuple of output arguments, holding the single result
      // structure: authorized, no further challenge, and no details. The empty array needs its
      // element type spelled out because there is no child to take it from.
      g_dbus_method_invocation_return_value(
         invocation, g_variant_new("((bb@a{ss}))", (gboolean)self->answer_.load(), FALSE,
                                   g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
   }

   void Run(const std::string &address) {
      context_ = g_main_context_new();
      // GDBus delivers method calls in the context that is the thread default when the object is
      // registered, so this must come before the registration for OnCall to run in this thread's
      // loop.
      g_main_context_push_thread_default(context_);
      GError *error = nullptr;
      GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
         address.c_str(),
         (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
         nullptr, nullptr, &error);
      if (conn != nullptr) {
         GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kAuthorityXml, nullptr);
         static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {nullptr}};
         // Registered before the name is requested, so that no client can find the name while the
         // object is still absent.
         g_dbus_connection_register_object(conn, "/org/freedesktop/PolicyKit1/Authority",
                                           info->interfaces[0], &vtable, this, nullptr, nullptr);
         // Flag 4 asks not to be queued if the name is taken, and a reply of 1 means this
         // connection is now its primary owner. An error or a timeout gives null and leaves owned_
         // false.
         GVariant *r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
         if (r != nullptr) {
            guint32 got = 0;
            g_variant_get(r, "(u)", &got);
            owned_ = got == 1;
            g_variant_unref(r);
         }
         loop_ = g_main_loop_new(context_, FALSE);
         ready_ = true;
         g_main_loop_run(loop_);
         g_main_loop_unref(loop_);
         g_dbus_node_info_unref(info);
         g_dbus_connection_close_sync(conn, nullptr, nullptr);
         g_object_unref(conn);
      } else {
         g_clear_error(&error);
         // Also set on failure, so the constructor does not wait out its ten seconds.
         ready_ = true;
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
   }

   std::thread thread_;
   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
   std::atomic<bool> ready_{false}, answer_{false};
   bool owned_ = false;
   // Guards calls_ and last_, which the loop thread writes and the test thread reads.
   std::mutex mutex_;
   int calls_ = 0;
   AuthCall last_;
};

// Each test gets a new bus and finds it through the environment variable. An authority made inside
// a test body is destroyed before bus_, so it disconnects while the daemon is still running.
class IdAuthTest : public ::testing::Test {
protected:
   void SetUp() override {
      ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
      setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
   }
   void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
   PrivateBus bus_;
};

TEST_F(IdAuthTest, CheckAsksTheAuthorityAboutThisProcess) {
   FakeAuthority authority(bus_.Address());
   ASSERT_TRUE(authority.Ready()) << "the fake authority did not get its name";
   struct Case {
      bool answer;
      const char *prompt;
      bool showUI;
      uint32_t flags;
   } cases[] = {
      {true, "Lumora wants to install its helper", true, 1},
      {false, nullptr, false, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.answer);
      authority.Answer(c.answer);
      int before = authority.Calls();
      EXPECT_EQ(c.answer, Id_AuthCheck("com.example.lumora.install", c.prompt, c.showUI));
      // Exactly one more call per check, so an answer remembered from the first case would be
      // caught in the second.
      ASSERT_EQ(before + 1, authority.Calls());
      AuthCall call = authority.Last();
      EXPECT_EQ("unix-process", call.kind);
      EXPECT_EQ((uint32_t)getpid(), call.pid);
      // A pid can be reused, so the subject also carries the start time, compared here with the
      // value the kernel reports.
      EXPECT_EQ(ProcStartTime(getpid()), call.startTime);
      EXPECT_EQ((int32_t)getuid(), call.uid);
      EXPECT_EQ("com.example.lumora.install", call.action);
      EXPECT_EQ(c.flags, call.flags);
      if (c.prompt != nullptr) {
         ASSERT_EQ(1u, call.details.size());
         EXPECT_EQ(c.prompt, call.details["prompt"]);
      } else {
         EXPECT_TRUE(call.details.empty()) << "details passed without a prompt";
      }
   }
}

TEST_F(IdAuthTest, NoAuthorityOrNoBusIsARefusalWithALogLine) {
   {
      LogCapture log;
      // The bus is running but no FakeAuthority was made, so nobody owns the polkit name.
      EXPECT_FALSE(Id_AuthCheck("com.example.lumora.install", nullptr, false));
      EXPECT_TRUE(log.Contains("could not be checked")) << log.All();
   }
   // Now the bus itself cannot be reached. The different log text tells this case from the one
   // above.
   setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lmr-bus", 1);
   LogCapture log;
   EXPECT_FALSE(Id_AuthCheck("com.example.lumora.install", nullptr, false));
   EXPECT_TRUE(log.Contains("no system bus")) << log.All();
}

TEST(IdAuthHelperTest, HelperChecksAClientFromItsExternalForm) {
   // The helper is a fresh run of this program that installs this process's
   // subject; that run goes straight to the helper's part.
   bool helper = !GTEST_FLAG_GET(internal_run_death_test).empty();
   // Declared before authority so that it is destroyed after it.
   std::unique_ptr<PrivateBus> bus;
   std::unique_ptr<FakeAuthority> authority;
   if (!helper) {
      bus = std::make_unique<PrivateBus>();
      ASSERT_FALSE(bus->Address().empty()) << "dbus-daemon did not start";
      setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
      authority = std::make_unique<FakeAuthority>(bus->Address());
      ASSERT_TRUE(authority->Ready());
      authority->Answer(true);
      size_t size = 0;
      void *form = Id_AuthGetExternal(&size);
      ASSERT_NE(nullptr, form);
      ASSERT_EQ(32u, size);
      std::string hex;
      for (size_t i = 0; i < size; i++) {
         // Two hex digits and the terminator: byte 10 becomes "0a", and 32 bytes make 64
         // characters, since raw bytes could contain a zero that would cut an environment string
         // short.
         char b[3];
         snprintf(b, sizeof b, "%02x", static_cast<unsigned char *>(form)[i]);
         hex += b;
      }
      free(form);
      setenv("LMR_TEST_AUTH_FORM", hex.c_str(), 1);
   }
   // The lambda captures nothing, so the form has to come from the environment. It returns the
   // step that failed, or an empty string if all went well.
   InFreshProcess([]() -> std::string {
      const char *env = getenv("LMR_TEST_AUTH_FORM");
      if (env == nullptr) return "no form";
      std::string hex = env;
      unsigned char form[32];
      for (size_t i = 0; i < 32; i++) {
         // Byte i sits at characters 2i and 2i+1, so byte 1 is read from positions 2 and 3.
         form[i] = (unsigned char)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
      }
      if (!Id_AuthSet(form, sizeof form)) return "the form was refused";
      if (!Id_AuthCheck("com.example.lumora.install", nullptr, false)) return "refused";
      return "";
   });
   unsetenv("LMR_TEST_AUTH_FORM");
   unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
   // authority exists only in the parent, so these checks run there and getpid() is the client's
   // pid. The recorded subject must be that client, although the helper made the call.
   ASSERT_EQ(1, authority->Calls());
   EXPECT_EQ((uint32_t)getpid(), authority->Last().pid) << "the helper asked about itself";
   EXPECT_EQ(ProcStartTime(getpid()), authority->Last().startTime);
}

// Asking for the external form and then installing a subject in the same process must end it with
// a NOT_IMPLEMENTED message on standard error.
TEST(IdAuthDeathTest, SecondSubjectEndsTheProcess) {
   // The threadsafe style runs the program afresh for the statement instead of continuing in a
   // bare fork.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         size_t size;
         void *form = Id_AuthGetExternal(&size);
         Id_AuthSet(form, size);
      },
      "NOT_IMPLEMENTED .*id");
}

}  // namespace
