/*
 * Runs engine drivers as child processes against a test service and gives the tests the means to
 * watch them. SetUp makes a temporary home and starts the service; each driver gets its own folder
 * below that home and an environment pointing there. A thread per running driver collects its
 * standard output into lines under a mutex, and the counting and waiting functions poll those
 * lines from the test's thread. TearDown stops the drivers before the service, then removes the
 * home unless it is to be kept. The tree functions bring the local folder and the server into one
 * form, so that they can be compared.
 */
#include "tests/twoway/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

extern char** environ;

namespace TwoWay {

namespace bfs = boost::filesystem;

std::string sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::ostringstream hex;
    // The width applies to the next output only, so it is set again for each byte; a byte of 10
    // gives "0a", and the whole digest 64 characters.
    for (unsigned int i = 0; i < length; ++i)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
    return hex.str();
}

// A file that cannot be opened reads as empty, so a caller that must tell a missing file from an
// empty one asks exists() too.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    bfs::create_directories(bfs::path(path).parent_path());
    // Written beside and renamed into place, so a scan never reads half a file.
    std::string temp = path + ".partial~";
    {
        // The inner block closes the stream, which writes out its buffer, before the rename gives
        // the file its final name.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + temp);
    }
    bfs::rename(temp, path);
}

// Looks at the path itself without following a symlink, so a link whose target is gone still
// counts as existing.
bool exists(const std::string& path)
{
    boost::system::error_code ec;
    return bfs::exists(bfs::symlink_status(path, ec));
}

// Keys are paths relative to `root`: with root "/h/sync", "/h/sync/Docs/a.txt" becomes
// "Docs/a.txt". `root` must not end in a slash, as one character is skipped for the separator. An
// error ends the walk and leaves the entries found so far, so a missing root gives an empty tree.
Tree localTree(const std::string& root)
{
    Tree tree;
    boost::system::error_code ec;
    for (bfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string relative = it->path().string().substr(root.size() + 1);
        Entry entry;
        entry.folder = bfs::is_directory(it->symlink_status());
        if (!entry.folder)
            entry.hash = sha256Hex(readFile(it->path().string()));
        tree[relative] = entry;
    }
    return tree;
}

Tree serverTree(LmrTest::TestService& service)
{
    Tree tree;
    for (const LmrTest::ItemInfo& item : service.tree()) {
        // The item with an empty path is the root itself, for which localTree() has no entry
        // either.
        if (item.path.empty())
            continue;
        Entry entry;
        entry.folder = item.folder;
        // Folders carry no hash in localTree(), so they get none here; otherwise equal trees would
        // compare as different.
        entry.hash = item.folder ? std::string() : item.hash;
        tree[item.path] = entry;
    }
    return tree;
}

std::map<std::string, std::string> snapshotFiles(const std::string& snapshotPath)
{
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(snapshotPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails, and it has to be closed all the same.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + snapshotPath);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path, uuid FROM files", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const char* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            const char* uuid = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            std::string p = path ? path : "";
            // One leading slash is dropped, so "/Docs/a.txt" is stored under "Docs/a.txt", the
            // form of the keys in localTree().
            if (!p.empty() && p[0] == '/')
                p.erase(0, 1);
            rows[p] = uuid ? uuid : "";
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string describe(const Tree& tree)
{
    std::ostringstream os;
    for (const auto& e : tree)
        os << "  " << e.first << (e.second.folder ? " (folder)" : " (file " + e.second.hash.substr(0, 8) + ")")
           << "\n";
    return os.str();
}

Driver::Driver(const std::string& user, const std::string& home, const std::map<std::string, std::string>& env)
    : user_(user), home_(home), folder_(home + "/sync"), env_(env)
{
}

// A thread that is still joinable when its object is destroyed ends the whole program, so the
// reader is joined on each path.
Driver::~Driver()
{
    if (pid_ > 0)
        kill();
    if (reader_.joinable())
        reader_.join();
}

// Lines of earlier runs are not cleared, so counts add up over restarts; restartDriver() allows
// for that. The old reader must be joined before a new one is assigned to `reader_`.
void Driver::start(const std::string& server, const std::string& token, const std::string& caFile)
{
    if (pid_ > 0)
        throw std::logic_error("driver already running");
    if (reader_.joinable())
        reader_.join();

    // Built in layers, the later ones winning: the test program's own environment, the harness
    // settings, then `env_`. A test can thus replace a setting made here, such as the relay socket
    // path.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
    }
    env["HOME"] = home_;
    env["XDG_DATA_HOME"] = home_ + "/data";
    env["XDG_CACHE_HOME"] = home_ + "/cache";
    env["XDG_STATE_HOME"] = home_ + "/state";
    env["XDG_CONFIG_HOME"] = home_ + "/config";
    // Short intervals: the server is polled every second, the sync folder
    // scanned every second; no relay daemon is asked.
    env["TARVIK_REMOTEPOLLINTERVAL"] = "1";
    env["SYNC_LOCALSCANINTERVAL"] = "1";
    env["SYNC_RELAYSOCKETPATH"] = home_ + "/no-relay.sock";
    env["TARVIK_MOVEQUIESCETIME"] = "200";
    if (const char* level = std::getenv("LMR_TWOWAY_LOGLEVEL"))
        env["ENGINEDRIVER_LOGLEVEL"] = level;
    for (const auto& e : env_)
        env[e.first] = e.second;
    std::vector<std::string> envText;
    for (const auto& e : env)
        envText.push_back(e.first + "=" + e.second);
    // These pointers lead into the strings of `envText`, which must be complete by now and stay
    // unchanged until the spawn. The same holds for `args` and `argv` below, which is why the
    // certificate option is added first.
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::vector<std::string> args = {LMR_ENGINE_DRIVER, "--server", server, "--token", token, "--user", user_,
                                     "--folder", folder_};
    if (!caFile.empty()) {
        args.push_back("--ca-file");
        args.push_back(caFile);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the pipe out of drivers started later; a copy of the write end there
    // would hold back the end of file. The duplicate made as the child's standard output does not
    // carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string errPath = home_ + "/driver.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Opened for appending, so errText() covers all the runs of this driver.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the reader would never see the end of the output
    // and joining it would hang.
    close(out[1]);
    // posix_spawn returns the error number itself, hence strerror on `rc` and not on errno.
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot start the engine driver: ") + std::strerror(rc));
    }
    pid_ = pid;
    // From here on the reader owns the read end and closes it when the output ends.
    reader_ = std::thread(&Driver::reader, this, out[0]);
}

void Driver::reader(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        // A read may end in the middle of a line: "ab\ncd" followed by "e\n" gives the lines "ab"
        // and "cde", with "cd" waiting in `pending` in between.
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(pending.substr(0, eol));
            pending.erase(0, eol + 1);
        }
    }
    close(fd);
}

// Gives the exit status, 128 plus the signal number for a killed process (137 for SIGKILL), or -1
// when nothing runs or the time is up. With 0 seconds it still looks once, which reachedRunning()
// uses to notice an early exit.
int Driver::waitExit(double seconds)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The process has been reaped and its number may be given to another one, so it must
            // not be signalled again. Joining the reader then makes sure that all output is in
            // `lines_` before the caller looks.
            pid_ = -1;
            if (reader_.joinable())
                reader_.join();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Only sends the signal and leaves collecting the status to waitExit(), so that several drivers
// can shut down side by side.
void Driver::requestStop()
{
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
}

int Driver::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = waitExit(90);
    // A driver that outlasts the 90 seconds is killed and reported as -1, the same value as for
    // one that was not running.
    if (status < 0) {
        kill();
        return -1;
    }
    return status;
}

// This member hides the system call of the same name, so the calls that send signals are written
// with a leading `::`.
void Driver::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waiting without a limit is fine here because SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable())
        reader_.join();
}

std::string Driver::logFile() const
{
    return home_ + "/state/Lumora Fennix/lumora-fennix.log";
}

std::string Driver::logText() const
{
    return readFile(logFile());
}

std::string Driver::errText() const
{
    return readFile(home_ + "/driver.err");
}

std::vector<std::string> Driver::notifications() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
        if (line.compare(0, 13, "NOTIFICATION ") == 0)
            out.push_back(line.substr(13));
    return out;
}

// Counts the notifications that contain all the parts, in whatever order. Parts are plain
// substrings, so a closing space matters: "code=1 " does not match "code=16 ". The lock is taken
// inside notifications(); holding it here too would deadlock.
size_t Driver::count(const std::vector<std::string>& parts) const
{
    size_t n = 0;
    for (const std::string& line : notifications()) {
        bool all = true;
        for (const std::string& p : parts)
            all = all && line.find(p) != std::string::npos;
        n += all;
    }
    return n;
}

std::string Driver::output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_)
        text += line + "\n";
    return text;
}

namespace {

// Making the service's keys takes a while; the tests of one program share
// the first service's keys (each service still has its own state).
struct KeyTemplate {
    std::string folder;
    // Runs when the program ends, as the one object of this type is global. The error code keeps a
    // failed removal from throwing out of the destructor.
    ~KeyTemplate()
    {
        if (!folder.empty()) {
            boost::system::error_code ec;
            bfs::remove_all(folder, ec);
        }
    }
    static const std::vector<std::string>& files()
    {
        static const std::vector<std::string> names = {"ca.pem", "ca.key", "server.pem", "server.key"};
        return names;
    }
    static void copy(const std::string& from, const std::string& to)
    {
        bfs::create_directories(to);
        // Only the key and certificate files are copied, so nothing else in a service's state
        // folder passes from one test to another.
        for (const std::string& name : files())
            bfs::copy_file(from + "/" + name, to + "/" + name, bfs::copy_options::overwrite_existing);
    }
};
KeyTemplate g_keys;

}  // namespace

void TwoWayTest::SetUp()
{
    char pattern[] = "/tmp/lmr-twoway-XXXXXX";
    if (!mkdtemp(pattern))
        FAIL() << "mkdtemp failed";
    home_ = pattern;
    LmrTest::TestService::Options options;
    options.subprocess = true;
    options.stateDir = home_ + "/service";
    // Derived from the random folder name, so each test's service gets a token of its own.
    options.token = "twoway-" + sha256Hex(home_).substr(0, 16);
    // The shared keys have to be in place before the service starts.
    if (!g_keys.folder.empty())
        KeyTemplate::copy(g_keys.folder, options.stateDir);
    service_.reset(new LmrTest::TestService(options));
    service_->start();
    // The first service has made its keys by now, and they are copied for the tests that follow.
    // If the folder cannot be made, the name stays empty and the next test tries again.
    if (g_keys.folder.empty()) {
        char keys[] = "/tmp/lmr-twoway-keys-XXXXXX";
        if (mkdtemp(keys)) {
            KeyTemplate::copy(options.stateDir, keys);
            g_keys.folder = keys;
        }
    }
}

void TwoWayTest::TearDown()
{
    // Read before the drivers are stopped, so it tells whether the test had failed by the time its
    // body ended.
    bool failed = HasFailure();
    // All asked at once: each engine's stop takes a moment of its own.
    for (auto& d : drivers_)
        d->requestStop();
    for (auto& d : drivers_) {
        if (d->running()) {
            int status = d->waitExit(90);
            if (status < 0)
                d->kill();
            EXPECT_EQ(status, 0) << d->user() << "'s driver did not stop cleanly\n" << d->errText();
        }
        if (failed) {
            // The item-tree notifications come by the dozen and say little here.
            std::string shown;
            std::istringstream lines(d->output());
            for (std::string line; std::getline(lines, line);)
                if (line.find("type=SYNC_ITEM_CHANGED ") == std::string::npos)
                    shown += line + "\n";
            std::fprintf(stderr, "--- %s: output (item-tree notifications left out)\n%s--- %s: log %s\n",
                         d->user().c_str(), shown.c_str(), d->user().c_str(), d->logFile().c_str());
        }
    }
    // The drivers go before the service, so no engine is left running against a server that has
    // gone.
    drivers_.clear();
    // TearDown also runs after a SetUp that failed early, when there is no service yet.
    if (service_)
        service_->stop();
    service_.reset();
    if (failed || std::getenv("LMR_TWOWAY_KEEP")) {
        std::fprintf(stderr, "kept for inspection: %s\n", home_.c_str());
    } else {
        boost::system::error_code ec;
        bfs::remove_all(home_, ec);
    }
}

Driver& TwoWayTest::makeDriver(const std::string& user, const std::map<std::string, std::string>& env)
{
    // The running number keeps homes apart when one user has several drivers: "alice-0", then
    // "alice-1".
    std::string home = home_ + "/" + user + "-" + std::to_string(drivers_.size());
    bfs::create_directories(home);
    drivers_.emplace_back(new Driver(user, home, env));
    // `drivers_` holds pointers, so this reference stays good while more drivers are added, until
    // TearDown clears them.
    return *drivers_.back();
}

// Waits for one more running notification than before, but stops early when the process ends, so a
// failed start does not cost the full 30 seconds. The last line checks again because the wait is
// also met by an exit.
bool TwoWayTest::reachedRunning(Driver& driver, size_t runsBefore)
{
    Wait w = waitFor([&] { return driver.count({"type=APP_STATE code=4"}) > runsBefore || driver.waitExit(0) >= 0 ||
                                  !driver.running(); },
                     false, 30);
    return w == Wait::kMet && driver.running() && driver.count({"type=APP_STATE code=4"}) > runsBefore;
}

Driver& TwoWayTest::startDriver(const std::string& user, const std::map<std::string, std::string>& env)
{
    Driver& driver = makeDriver(user, env);
    restartDriver(driver);
    return driver;
}

void TwoWayTest::restartDriver(Driver& driver)
{
    // Counted before the start: after one earlier run this is 1, and only a second notification
    // shows that the new run is up.
    size_t runs = driver.count({"type=APP_STATE code=4"});
    driver.start(service_->baseUrl(), service_->token(), service_->caPemPath());
    // A failed start is recorded but does not end the test, so a test that cannot go on without
    // the engine checks running() itself.
    EXPECT_TRUE(reachedRunning(driver, runs)) << driver.user() << "'s engine did not start\n"
                                              << driver.output() << driver.errText();
}

bool TwoWayTest::remoteHandlersMissing() const
{
    for (const auto& d : drivers_)
        if (d->logText().find("are not applied by this build") != std::string::npos)
            return true;
    return false;
}

// The condition is tried before the clock is looked at, so it runs at least once even with 0
// seconds. With `remote` set, a build that does not apply server changes ends the wait early with
// a result of its own, apart from a plain timeout.
Wait TwoWayTest::waitFor(const std::function<bool()>& condition, bool remote, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto nextLogCheck = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        if (condition())
            return Wait::kMet;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return remote && remoteHandlersMissing() ? Wait::kRemoteMissing : Wait::kTimedOut;
        // The stub's log line comes with the first server change the engine
        // sees; give a moment for the change to be applied first.
        if (remote && now >= nextLogCheck) {
            if (remoteHandlersMissing())
                return Wait::kRemoteMissing;
            // The check reads the whole log of each driver, so it is made once a second and not on
            // every 50 ms round.
            nextLogCheck = now + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace TwoWay
