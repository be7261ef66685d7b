// lumora-engine-driver: one sync engine on the command line, for tests and
// development until the desktop application exists.
//
//   lumora-engine-driver --server URL --token TOKEN --user NAME --folder DIR [--ca-file PEM]
//
// Signs in, starts synchronising DIR (made when missing) and runs until
// SIGTERM or SIGINT, then stops the engine and exits 0. Every notification
// becomes one line on standard output:
//   NOTIFICATION type=<TYPE_NAME> code=<n> path=<path> message=<text>
// The snapshot, the caches and the log file live in the engine's folders under
// XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME; settings come from the
// environment (TARVIK_REMOTEPOLLINTERVAL=1 sets tarvik.remotepollinterval).
//
// A sign-in that fails for a reason that may pass (no connection, a time-out,
// a server error) is tried again with a new engine object, after
// enginedriver.signinretrydelay milliseconds, up to enginedriver.signinattempts
// sign-ins in all.
//
// Exit status: 0 after a requested stop, 1 when the engine stopped by itself
// after sign-in, 2 for a usage or set-up error, 3 when sign-in failed (the
// token or the address refused, or every attempt failed).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "daemon/core/notification.h"
#include "daemon/engine/daemon.h"
#include "daemon/engine/rotating_log_sink.h"
#include "daemon/fs/path.h"
#include "daemon/fs/platform_utils.h"
#include "voveri/config.h"
#include "voveri/log.h"

namespace {

const int kExitStopped = 0;
const int kExitEngineFailed = 1;
const int kExitUsage = 2;
const int kExitSignInFailed = 3;

Voveri::ConfigVar<std::string>::ptr g_logLevel = Voveri::Config::lookup<std::string>(
    "enginedriver.loglevel", "INFO",
    "Log level (NONE to TRACE), then category=LEVEL items, comma-separated");

Voveri::ConfigVar<int>::ptr g_signInAttempts = Voveri::Config::lookup<int>(
    "enginedriver.signinattempts", 30,
    "Sign-ins tried when they fail for a reason that may pass (no connection, time-out, server error)");

Voveri::ConfigVar<int>::ptr g_signInRetryDelay = Voveri::Config::lookup<int>(
    "enginedriver.signinretrydelay", 1000, "Milliseconds between two sign-ins");

Voveri::Logger::ptr g_log = Voveri::Log::lookup("enginedriver");

struct Arguments {
    std::string server, token, user, folder, caFile;
};

void usage(std::ostream& os)
{
    os << "usage: lumora-engine-driver --server URL --token TOKEN --user NAME --folder DIR [--ca-file PEM]\n"
          "  Runs one sync engine on DIR until SIGTERM or SIGINT; prints one line per notification.\n"
          "  State follows XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME; settings come from\n"
          "  the environment (TARVIK_REMOTEPOLLINTERVAL=1,\n"
          "  ENGINEDRIVER_LOGLEVEL=INFO,sync:fs_scanner=DEBUG).\n"
          "  A sign-in that fails for now (no connection, time-out, server error) is tried again\n"
          "  (ENGINEDRIVER_SIGNINATTEMPTS=30 in all, ENGINEDRIVER_SIGNINRETRYDELAY=1000 ms apart).\n"
          "  Exit status: 0 stopped on request, 1 engine stopped by itself, 2 usage, 3 sign-in failed.\n";
}

// Parses the options; the token's text in argv is blanked so that it does not
// show in the process list.
bool parseArguments(int argc, char** argv, Arguments& args, bool& help)
{
    help = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            help = true;
            return true;
        }
        std::string* target = nullptr;
        if (name == "--server")
            target = &args.server;
        else if (name == "--token")
            target = &args.token;
        else if (name == "--user")
            target = &args.user;
        else if (name == "--folder")
            target = &args.folder;
        else if (name == "--ca-file")
            target = &args.caFile;
        if (!target) {
            std::cerr << "lumora-engine-driver: unknown option " << name << "\n";
            return false;
        }
        if (i + 1 >= argc) {
            std::cerr << "lumora-engine-driver: " << name << " needs a value\n";
            return false;
        }
        *target = argv[++i];
        if (target == &args.token)
            std::memset(argv[i], 'x', std::strlen(argv[i]));
    }
    const char* missing = args.server.empty() ? "--server"
                          : args.token.empty() ? "--token"
                          : args.user.empty()  ? "--user"
                          : args.folder.empty() ? "--folder"
                                                : nullptr;
    if (missing) {
        std::cerr << "lumora-engine-driver: " << missing << " is required\n";
        return false;
    }
    return true;
}

// One field of a notification line: line breaks would split the line, so
// they (and the backslash that escapes them) are written as escapes.
std::string field(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// What the main thread waits for: engine states and the stop signal, handed
// over from the notification and signal threads.
// The error notification that ended a sign-in.
struct SignInFailure {
    int64_t type = 0;
    int code = 0;
};

// Whether a sign-in that failed this way may succeed later: the network or
// the server failed (no connection, a time-out, a server or gateway error).
// A refused token, a wrong address, denied access, a certificate that does
// not verify, a proxy that wants credentials, or a server of another kind or
// version stay as they are.
bool temporary(const SignInFailure& failure)
{
    if (failure.type == Sync::NotificationType::NETWORK_ERROR_TRANS)
        return failure.code != 11 && failure.code != 21 && failure.code != 41;
    return failure.type == Sync::NotificationType::UNEXPECTED_ERROR;
}

class Events {
public:
    Events() : m_stopRequested(false) {}

    void pushState(int state)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_states.push_back(state);
        m_changed.notify_all();
    }
    void requestStop()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_stopRequested = true;
        m_changed.notify_all();
    }
    void signInFailed(int64_t type, int code)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_failure.type = type;
        m_failure.code = code;
    }
    // Forgets the states and the failure of an engine object that is gone.
    void reset()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_states.clear();
        m_failure = SignInFailure();
    }

    // Waits for the next state; false when a stop was requested.
    bool next(int& state, SignInFailure& failure)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        while (!m_stopRequested && m_states.empty())
            m_changed.wait(lock);
        if (m_stopRequested)
            return false;
        state = m_states.front();
        m_states.pop_front();
        failure = m_failure;
        return true;
    }

    // Waits `milliseconds`; false when a stop was requested before or meanwhile.
    bool pause(int milliseconds)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(milliseconds);
        while (!m_stopRequested && m_changed.timed_wait(lock, until))
            ;
        return !m_stopRequested;
    }

private:
    boost::mutex m_mutex;
    boost::condition_variable m_changed;
    std::deque<int> m_states;
    bool m_stopRequested;
    SignInFailure m_failure;
};

Events g_events;
boost::mutex g_outputMutex;

void onNotification(const Sync::Notification& n, int)
{
    std::ostringstream line;
    line << "NOTIFICATION type=" << Sync::notificationTypeName(n.type) << " code=" << n.code
         << " path=" << field(n.path) << " message=" << field(n.message) << "\n";
    {
        boost::mutex::scoped_lock lock(g_outputMutex);
        std::fputs(line.str().c_str(), stdout);
        std::fflush(stdout);
    }
    switch (n.type) {
    case Sync::NotificationType::ACCOUNT_ERROR_PERM:
    case Sync::NotificationType::NETWORK_ERROR_TRANS:
    case Sync::NotificationType::SERVER_ERROR_CERT:
    case Sync::NotificationType::UNEXPECTED_ERROR:
        g_events.signInFailed(n.type, n.code);
        break;
    case Sync::NotificationType::SNAPSHOT_ACCESS_FAILURE:
        // The engine stays where it is, with no state to follow: the
        // sign-in has ended.
        g_events.signInFailed(n.type, n.code);
        g_events.pushState(Sync::IDaemon::kStateStopped);
        break;
    case Sync::NotificationType::APP_STATE:
        g_events.pushState(n.code);
        break;
    default:
        break;
    }
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and asks the main
// thread to stop; a second signal while stopping ends the process at once.
void signalThread(sigset_t signals)
{
    int count = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0)
            continue;
        if (++count == 1) {
            boost::mutex::scoped_lock lock(g_outputMutex);
            std::fprintf(stderr, "lumora-engine-driver: stopping (signal %d)\n", sig);
            std::fflush(stderr);
            g_events.requestStop();
        } else {
            static const char message[] = "lumora-engine-driver: second signal, exiting without a clean stop\n";
            ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
            (void)ignored;
            _exit(128 + sig);
        }
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    return text.str();
}

// The sync folder as an absolute path without a trailing separator, made when
// missing.
std::string prepareSyncFolder(const std::string& folder)
{
    boost::filesystem::path path = boost::filesystem::absolute(folder).lexically_normal();
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    boost::filesystem::create_directories(text);
    if (!boost::filesystem::is_directory(text))
        throw std::runtime_error(text + " is not a folder");
    return text;
}

// The log level: "LEVEL" for every category, then any "category=LEVEL"
// items, comma-separated ("INFO,sync:fs_scanner=DEBUG").
void setUpLogging()
{
    std::vector<std::pair<std::string, Voveri::Log::Level> > levels;
    std::stringstream items(g_logLevel->val());
    std::string item;
    levels.push_back(std::make_pair(std::string(), Voveri::Log::INFO));
    while (std::getline(items, item, ',')) {
        size_t eq = item.find('=');
        std::string category = eq == std::string::npos ? std::string() : item.substr(0, eq);
        std::string name = eq == std::string::npos ? item : item.substr(eq + 1);
        Voveri::Log::Level level;
        if (!Voveri::Log::parseLevel(name, level)) {
            std::cerr << "lumora-engine-driver: unknown log level " << name << ", ignored\n";
            continue;
        }
        if (category.empty())
            levels[0].second = level;
        else
            levels.push_back(std::make_pair(category, level));
    }
    for (const auto& l : levels)
        Voveri::Log::setLevel(l.first, l.second);
    std::string file = Sync::GetApplicationLogPath() + "/lumora-fennix.log";
    Voveri::Log::addSink(boost::make_shared<Sync::RotatingFileLogSink>(file, 0));
}

// One engine object from sign-in to its stop. `retry` becomes true when the
// sign-in failed in a way that may pass (the engine object is then stopped
// and gone, and a new one may sign in).
int runEngine(const Arguments& args, const std::string& certificate, const std::string& folder, bool& retry)
{
    retry = false;
    g_events.reset();
    int status = kExitStopped;
    boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon();
    try {
        engine->setClientInfo("lumora-engine-driver", "1.0");
        engine->setLumoraSuiteTokenInfo(args.token, args.server, args.user, certificate);
        engine->setSnapshotPath(Sync::fs::Path(Sync::GetApplicationDataPath() + "/state.dat"));
        engine->setDeleteCachePath(Sync::fs::Path(Sync::GetApplicationCachePath() + "/deletecache"));
#ifdef LMR_SHIPPED_RULES
        engine->loadBlacklist(LMR_SHIPPED_RULES);
#endif
        engine->loadBlacklist(Sync::GetApplicationDataPath() + "/blacklist.txt");
        VOVERI_LOG_INFO(g_log) << "Engine driver: user " << args.user << ", server " << args.server
                               << ", folder " << folder;
        // Not the user's first sign-in (the token was given): the engine
        // then reports a failure that may pass (NETWORK_ERROR_TRANS) apart
        // from a refused one (ACCOUNT_ERROR_PERM).
        engine->authenticate(false);

        bool signedIn = false, started = false;
        int state = 0;
        SignInFailure failure;
        while (g_events.next(state, failure)) {
            if (state == Sync::IDaemon::kStateAuthenticated && !started) {
                signedIn = true;
                started = true;
                engine->setSyncFolderPath(Sync::fs::Path(folder));
                engine->start();
            } else if (state == Sync::IDaemon::kStateStopped || state == Sync::IDaemon::kStatePaused) {
                if (!signedIn) {
                    retry = temporary(failure);
                    if (!retry)
                        std::cerr << "lumora-engine-driver: sign-in failed"
                                  << (failure.type ? "" : " (engine stopped)") << "\n";
                    status = kExitSignInFailed;
                } else {
                    std::cerr << "lumora-engine-driver: the engine stopped by itself\n";
                    status = kExitEngineFailed;
                }
                break;
            }
        }
    } catch (...) {
        std::cerr << "lumora-engine-driver: " << boost::current_exception_diagnostic_information() << "\n";
        VOVERI_LOG_ERROR(g_log) << "Engine driver failed: " << boost::current_exception_diagnostic_information();
        status = kExitEngineFailed;
        retry = false;
    }
    try {
        engine->stop();
    } catch (...) {
        std::cerr << "lumora-engine-driver: stopping failed: " << boost::current_exception_diagnostic_information()
                  << "\n";
        if (status == kExitStopped)
            status = kExitEngineFailed;
        retry = false;
    }
    engine.reset();
    return status;
}

int run(const Arguments& args)
{
    std::string certificate, folder;
    try {
        if (!args.caFile.empty())
            certificate = readFile(args.caFile);
        folder = prepareSyncFolder(args.folder);
        setUpLogging();
    } catch (const std::exception& e) {
        std::cerr << "lumora-engine-driver: " << e.what() << "\n";
        return kExitUsage;
    }

    int listener = Sync::NotificationCenter::getInstance()->addListener(&onNotification, Sync::NotificationType::ALL);
    int status = kExitStopped;
    const int attempts = std::max(1, g_signInAttempts->val());
    for (int attempt = 1;; ++attempt) {
        bool retry = false;
        status = runEngine(args, certificate, folder, retry);
        if (!retry)
            break;
        if (attempt >= attempts) {
            std::cerr << "lumora-engine-driver: sign-in failed " << attempts << " times\n";
            break;
        }
        const int delay = std::max(0, g_signInRetryDelay->val());
        {
            boost::mutex::scoped_lock lock(g_outputMutex);
            std::fprintf(stderr, "lumora-engine-driver: sign-in failed for now; trying again in %d ms (%d of %d)\n",
                         delay, attempt + 1, attempts);
        }
        VOVERI_LOG_WARN(g_log) << "Sign-in failed for now; trying again in " << delay << " ms.";
        if (!g_events.pause(delay)) {
            status = kExitStopped;  // stopped on request while waiting
            break;
        }
    }
    Sync::NotificationCenter::getInstance()->removeListener(listener);
    if (status == kExitStopped) {
        boost::mutex::scoped_lock lock(g_outputMutex);
        std::fprintf(stderr, "lumora-engine-driver: stopped\n");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    bool help = false;
    if (!parseArguments(argc, argv, args, help)) {
        usage(std::cerr);
        return kExitUsage;
    }
    if (help) {
        usage(std::cout);
        return 0;
    }

    // Signals go to the signal thread only: every thread made from here on
    // inherits the mask.
    // A shell starts background commands with SIGINT ignored, and an
    // ignored signal never reaches sigwait: take the default action back.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    boost::thread(&signalThread, signals).detach();

    Voveri::Config::loadFromEnvironment();
    return run(args);
}
