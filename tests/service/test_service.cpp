/*
 * Runs the test service either inside the test process, as a Server object, or as a child program,
 * behind one interface. Operations on the service's data are named admin commands: command() hands
 * them to Server::admin or posts them to the child over HTTPS, and JSON answers are unpacked into
 * ItemInfo or RequestRecord. Impl holds the state of both modes, and running() tells from it
 * whether one is active. start() must come before any command. Port, token and state folder stay
 * in Impl after stop(), which lets restart() return at the same address.
 */
#include "tests/service/test_service.h"

#include "tests/service/server/http.h"
#include "tests/service/server/server.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef LMR_TEST_SERVICE_PROGRAM
// The program is started with execv, which does not search PATH, so this bare name is taken
// relative to the current folder.
#define LMR_TEST_SERVICE_PROGRAM "lmr-test-service"
#endif

namespace LmrTest {

namespace {

// Failures are ignored and 0 keeps nftw going, so one entry that cannot be removed does not end
// the cleanup.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Keeps the unreserved URL characters and '/', and writes other bytes as %XX: a space becomes %20,
// the UTF-8 bytes c3 a9 become %C3%A9. The loop variable is unsigned because isalnum and the shift
// need non-negative values.
std::string urlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// libcurl treats a return value other than the byte count as a failed write.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Owns a parsed answer for one scope; pointers taken from `root` die with it. A failed parse
// throws from the constructor, so `root` is not null once the object exists.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {
        if (!root)
            throw std::runtime_error("test service: bad JSON answer: " + text.substr(0, 200));
    }
    ~Json() { cJSON_Delete(root); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    cJSON* root;
};

// This and the readers below accept a missing name or another type and give "", 0 or false, so an
// absent field looks the same as an empty one.
std::string str(const cJSON* o, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

double num(const cJSON* o, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : 0;
}

bool flag(const cJSON* o, const char* name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, name));
}

// Numbers that may exceed a double's exact range travel as strings.
long long bigNum(const cJSON* o, const char* name) {
    // 9007199254740993 sent as a string comes back exactly, while a double would round it to
    // 9007199254740992. A string that does not start with a number makes stoll throw.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    if (cJSON_IsString(v) && v->valuestring)
        return std::stoll(v->valuestring);
    return cJSON_IsNumber(v) ? static_cast<long long>(v->valuedouble) : 0;
}

ItemInfo toItem(const cJSON* o) {
    ItemInfo i;
    i.exists = flag(o, "exists");
    i.deleted = flag(o, "deleted");
    i.folder = flag(o, "folder");
    i.id = str(o, "id");
    i.parentId = str(o, "parentId");
    i.name = str(o, "name");
    i.path = str(o, "path");
    i.mtime = bigNum(o, "mtime");
    i.mver = static_cast<unsigned>(num(o, "mver"));
    i.ver = static_cast<unsigned>(num(o, "ver"));
    i.size = static_cast<unsigned long long>(bigNum(o, "size"));
    i.hash = str(o, "hash");
    i.flags = str(o, "flags");
    i.readOnly = flag(o, "readOnly");
    i.uri = str(o, "uri");
    i.etag = str(o, "etag");
    return i;
}

ItemInfo parseItem(const std::string& text) {
    Json j(text);
    return toItem(j.root);
}

// A negative time is sent as an empty value, which keeps it apart from 0, a time of its own.
std::string mtimeParam(long long ms) {
    return ms < 0 ? std::string() : std::to_string(ms);
}

}  // namespace

std::string RequestRecord::path() const {
    // "/a/b?x=1" gives "/a/b". Without a '?' find returns npos, and substr then yields the whole
    // target.
    return target.substr(0, target.find('?'));
}

std::string RequestRecord::header(const std::string& name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

// Tells a header sent with an empty value from an absent one, which header() cannot.
bool RequestRecord::hasHeader(const std::string& name) const {
    return findHeader(headers, name) != nullptr;
}

// At most one of `server` and `child` is active, since start() returns early while either is. An
// empty state folder or token in `options` is replaced by the real one, and later calls read it
// from here.
struct TestService::Impl {
    Options options;
    bool ownsStateDir = false;
    std::unique_ptr<Server> server;  // in-process mode
    pid_t child = -1;                // subprocess mode
    unsigned short port = 0;
    CURL* curl = nullptr;            // admin connection in subprocess mode
    std::mutex curlMutex;

    ~Impl() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    std::string adminOverHttp(const std::string& name, const std::map<std::string, std::string>& params,
                              const std::string& body) {
        // A libcurl handle may be used by one thread at a time, so the lock lasts through the
        // whole transfer and concurrent commands queue up.
        std::lock_guard<std::mutex> lock(curlMutex);
        if (!curl) {
            curl = curl_easy_init();
            if (!curl)
                throw std::runtime_error("test service: curl_easy_init failed");
        }
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/admin/" + name;
        // The first parameter follows '?', the others '&': path "/a b" and ver "2" give
        // "?path=/a%20b&ver=2".
        char sep = '?';
        for (const auto& p : params) {
            url += sep + urlEncode(p.first) + "=" + urlEncode(p.second);
            sep = '&';
        }
        std::string answer;
        std::string caPath = options.stateDir + "/ca.pem";
        curl_slist* headers = curl_slist_append(nullptr, ("Authorization: LMR " + options.token).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so `body` must live until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Freed before the checks below, so neither exception leaks the list.
        curl_slist_free_all(headers);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string("test service: admin request failed: ") + curl_easy_strerror(rc));
        if (status != 200)
            throw std::runtime_error("test service: " + name + ": " + std::to_string(status) + " " + answer);
        return answer;
    }

    // Starts the program and waits for its first output line, which must be "LISTENING " and the
    // port: "LISTENING 40123" gives 40123. The wait has no time limit; it ends at a newline or
    // when the output closes.
    void startProcess() {
        std::string program = options.program.empty() ? std::string(LMR_TEST_SERVICE_PROGRAM) : options.program;
        int pipeFds[2];
        // Close-on-exec shuts both pipe ends in the new program. The copy that dup2 puts on
        // standard output does not carry the flag and stays open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("test service: pipe failed");
        std::vector<std::string> args = {program, "--state", options.stateDir, "--port",
                                         std::to_string(options.port), "--token", options.token};
        // The arguments are prepared before the fork, because the child of a process with several
        // threads may make only async-signal-safe calls until exec. The pointers lead into `args`,
        // which must not change from here on.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("test service: fork failed");
        if (pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // The parent has closed its own write end by now, so a child that exits early makes read
        // return 0 instead of blocking forever.
        std::string line;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(pipeFds[0]);
        // A failed execv also lands here: the child exits with 127 and the line is empty. waitpid
        // collects it so that no zombie stays behind.
        if (line.compare(0, 10, "LISTENING ") != 0) {
            int st = 0;
            ::waitpid(pid, &st, 0);
            throw std::runtime_error("test service: " + program + " did not start");
        }
        // Set before the port is parsed, so stop() can still end the process if stoul throws.
        child = pid;
        port = static_cast<unsigned short>(std::stoul(line.substr(10)));
    }

    void stopProcess() {
        if (child <= 0)
            return;
        ::kill(child, SIGTERM);
        int st = 0;
        ::waitpid(child, &st, 0);
        // Cleared before the status check can throw: even a failed stop leaves the object stopped,
        // and a second one does not signal a process id already collected.
        child = -1;
        {
            // The handle may still hold a connection to the ended program. Dropping it makes the
            // next command open a new one.
            std::lock_guard<std::mutex> lock(curlMutex);
            if (curl) {
                curl_easy_cleanup(curl);
                curl = nullptr;
            }
        }
        // A program that did not end cleanly (a crash, a sanitizer report)
        // fails the test that stops it.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            throw std::runtime_error("test service: the program ended with status " + std::to_string(st));
    }
};

TestService::TestService() : TestService(Options()) {}

TestService::TestService(const Options& options) : impl_(new Impl) {
    impl_->options = options;
    // Only a folder made here is marked as owned and deleted by the destructor; one named by the
    // caller stays. mkdtemp writes the final name into the array, which is why it is not a string
    // literal pointer.
    if (impl_->options.stateDir.empty()) {
        char templ[] = "/tmp/lmr-test-service-XXXXXX";
        if (!::mkdtemp(templ))
            throw std::runtime_error("test service: cannot make a state folder");
        impl_->options.stateDir = templ;
        impl_->ownsStateDir = true;
    }
}

TestService::~TestService() {
    // An exception must not leave a destructor, so a bad exit status is lost here. A test that
    // wants to see it has to call stop() itself.
    try {
        stop();
    } catch (...) {
    }
    // Depth first, so folders are empty by the time they are removed; symbolic links are removed
    // and not followed.
    if (impl_->ownsStateDir)
        ::nftw(impl_->options.stateDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TestService::start() {
    if (running())
        return;
    if (impl_->options.subprocess) {
        impl_->startProcess();
        // Without a given token the service's own is read from its state folder. startProcess has
        // returned by then, so the program has already reported that it is listening.
        if (impl_->options.token.empty()) {
            std::ifstream in(impl_->options.stateDir + "/token");
            std::getline(in, impl_->options.token);
        }
        return;
    }
    ServiceOptions so;
    so.stateDir = impl_->options.stateDir;
    so.port = impl_->options.port;
    so.token = impl_->options.token;
    // Moved into impl_ only after a successful start: if start() throws, running() stays false and
    // the local pointer destroys the server.
    std::unique_ptr<Server> server(new Server(so));
    server->start();
    impl_->port = server->port();
    impl_->options.token = server->token();
    impl_->server = std::move(server);
}

// Works in either mode and when nothing runs, since stopProcess returns at once without a child.
// It throws when the child ended with a signal or a nonzero status.
void TestService::stop() {
    if (impl_->server) {
        impl_->server->stop();
        impl_->server.reset();
    }
    impl_->stopProcess();
}

// Asks for the port last in use, because the configured one may be 0, any free port, and clients
// still hold the old address. The options are put back whether or not the start succeeds, so a
// later plain start() follows the configured port again. They are saved after the first start
// filled in the token, so that stays the same too.
void TestService::restart() {
    unsigned short port = impl_->port;
    stop();
    Options saved = impl_->options;
    impl_->options.port = port;
    try {
        start();
    } catch (...) {
        impl_->options = saved;
        throw;
    }
    impl_->options = saved;
}

bool TestService::running() const {
    return impl_->server != nullptr || impl_->child > 0;
}

std::string TestService::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestService::serviceRootUrl() const {
    return baseUrl() + "/data/api";
}

unsigned short TestService::port() const {
    return impl_->port;
}

std::string TestService::caPemPath() const {
    return impl_->options.stateDir + "/ca.pem";
}

std::string TestService::caPem() const {
    return readFileText(caPemPath());
}

std::string TestService::token() const {
    return impl_->options.token;
}

std::string TestService::authorization() const {
    return "LMR " + token();
}

std::string TestService::stateDir() const {
    return impl_->options.stateDir;
}

std::string TestService::command(const std::string& name, const std::map<std::string, std::string>& params,
                                 const std::string& body) {
    if (impl_->server) {
        // Rethrown in the same form adminOverHttp uses, name, status and text, so callers handle
        // one kind of error in both modes.
        try {
            return impl_->server->admin(name, params, body);
        } catch (const AdminError& e) {
            throw std::runtime_error("test service: " + name + ": " + std::to_string(e.status) + " " + e.what());
        }
    }
    if (impl_->child > 0)
        return impl_->adminOverHttp(name, params, body);
    throw std::runtime_error("test service: not running");
}

// Uses the admin command even in-process, so both modes take the same path through JSON.
std::vector<RequestRecord> TestService::requests() {
    Json j(command("requests"));
    std::vector<RequestRecord> out;
    const cJSON* r = nullptr;
    cJSON_ArrayForEach(r, j.root) {
        RequestRecord rec;
        rec.seq = static_cast<uint64_t>(num(r, "seq"));
        rec.method = str(r, "method");
        rec.target = str(r, "target");
        rec.bodySize = static_cast<uint64_t>(num(r, "bodySize"));
        rec.form = str(r, "form");
        rec.body = str(r, "body");
        rec.status = static_cast<int>(num(r, "status"));
        rec.fault = str(r, "fault");
        const cJSON* h = nullptr;
        cJSON_ArrayForEach(h, cJSON_GetObjectItemCaseSensitive(r, "headers")) {
            // Each header is a [name, value] array, which keeps order and repeated names. Pairs
            // that are not two strings are skipped.
            const cJSON* k = cJSON_GetArrayItem(h, 0);
            const cJSON* v = cJSON_GetArrayItem(h, 1);
            if (cJSON_IsString(k) && cJSON_IsString(v))
                rec.headers.emplace_back(k->valuestring, v->valuestring);
        }
        out.push_back(std::move(rec));
    }
    return out;
}

void TestService::clearRequests() {
    command("clear-requests");
}

// Sends only what is set. For delay and status 0 means unset, but for the three byte counts 0 is a
// real value and a negative number means unset. A fault with status 503 and a negative dropAfter
// sends status=503 and no drop.
void TestService::addFault(const Fault& f) {
    std::map<std::string, std::string> p;
    if (!f.method.empty())
        p["method"] = f.method;
    p["path"] = f.path;
    p["skip"] = std::to_string(f.skip);
    p["times"] = std::to_string(f.times);
    if (f.delayMs)
        p["delay"] = std::to_string(f.delayMs);
    if (f.status)
        p["status"] = std::to_string(f.status);
    if (!f.cause.empty())
        p["cause"] = f.cause;
    if (!f.location.empty())
        p["location"] = f.location;
    if (f.dropAfter >= 0)
        p["drop"] = std::to_string(f.dropAfter);
    if (f.stallAfter >= 0)
        p["stall"] = std::to_string(f.stallAfter);
    if (f.truncateBody >= 0)
        p["truncate"] = std::to_string(f.truncateBody);
    command("fault", p);
}

void TestService::clearFaults() {
    command("clear-faults");
}

// A refused command throws inside command(), so here and in the methods below parseItem gets only
// the answers of commands that succeeded.
ItemInfo TestService::createFolder(const std::string& path, long long mtimeMs) {
    return parseItem(command("create-folder", {{"path", path}, {"mtime", mtimeParam(mtimeMs)}}));
}

ItemInfo TestService::createFile(const std::string& path, const std::string& content, long long mtimeMs) {
    return parseItem(command("create-file", {{"path", path}, {"mtime", mtimeParam(mtimeMs)}}, content));
}

ItemInfo TestService::editFile(const std::string& path, const std::string& content, long long mtimeMs) {
    return parseItem(command("edit-file", {{"path", path}, {"mtime", mtimeParam(mtimeMs)}}, content));
}

ItemInfo TestService::rename(const std::string& path, const std::string& newName) {
    return parseItem(command("rename", {{"path", path}, {"name", newName}}));
}

ItemInfo TestService::move(const std::string& path, const std::string& toFolder, const std::string& newName) {
    return parseItem(command("move", {{"path", path}, {"to", toFolder}, {"name", newName}}));
}

void TestService::remove(const std::string& path) {
    command("delete", {{"path", path}});
}

ItemInfo TestService::setFlags(const std::string& path, const std::string& flags) {
    return parseItem(command("set-flags", {{"path", path}, {"flags", flags}}));
}

ItemInfo TestService::item(const std::string& path) {
    return parseItem(command("item", {{"path", path}}));
}

// Version 0 leaves `ver` out of the request. The answer is returned as it came, without JSON
// parsing.
std::string TestService::content(const std::string& path, unsigned version) {
    std::map<std::string, std::string> p{{"path", path}};
    if (version)
        p["ver"] = std::to_string(version);
    return command("content", p);
}

std::vector<ItemInfo> TestService::tree() {
    Json j(command("tree"));
    std::vector<ItemInfo> out;
    const cJSON* i = nullptr;
    cJSON_ArrayForEach(i, j.root) out.push_back(toItem(i));
    return out;
}

void TestService::reset() {
    command("reset");
}

void TestService::setQuota(unsigned long long bytes) {
    command("set-account", {{"quota", std::to_string(bytes)}});
}

void TestService::setMaxFileSize(unsigned long long bytes) {
    command("set-config", {{"maxFileSize", std::to_string(bytes)}});
}

// {"txt", "md"} is sent as "txt,md", so an extension must not contain a comma. An empty vector
// sends an empty value.
void TestService::setExtensions(const std::vector<std::string>& extensions) {
    std::string list;
    for (const auto& e : extensions)
        list += (list.empty() ? "" : ",") + e;
    command("set-config", {{"extensions", list}});
}

void TestService::setPageSize(unsigned items) {
    command("set-config", {{"pageSize", std::to_string(items)}});
}

// The command itself is still authorized with the old token, so the copy here changes only after
// the service accepted the new one. If the command throws, the old token stays in use.
void TestService::setToken(const std::string& token) {
    command("set-token", {{"token", token}});
    impl_->options.token = token;
}

}  // namespace LmrTest
