// The update-bulletin library against the test sync service's update
// repository (<state>/zelt/ served under /zelt/), driven by the base
// library's poll loop on its own thread through a loop interface that
// records every registration; the versions' decision tables; the loop
// glue's refusal of an unknown direction.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "poll/poll.h"
#include "tests/service/test_service.h"
#include "zevorid/zelt_poll.h"
#include "zevorid/zevorid.h"
#include "zevorid/zevorid_private.h"

namespace {

using namespace std::chrono_literals;

// The same name is used for the repository folder, the product member of the index and the client,
// and an index that names another product is refused.
const char* const kProduct = "lumora-fennix-desktop-client-mac";

// Returns standard output and standard error together. An empty result means that the command
// succeeded and printed nothing, so comparing with "" checks both at once.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return "popen failed";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    // The suffix makes the result non-empty even for a command that fails silently.
    if (status != 0)
        out += " (exit " + std::to_string(status) + ")";
    return out;
}

// A file that can't be opened reads as an empty string, so callers that care compare the content
// or the size.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    // The stream closes when the function returns, so the data is written out before the next
    // step, such as signing, reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// ---- the poll loop on its own thread, for the whole program ---------------

class LoopEnvironment : public ::testing::Environment {
public:
    // Written by the loop thread before it fulfils the promise and read after SetUp has waited for
    // it. The callbacks compare themselves with it to prove that they run on the loop.
    static pthread_t loopThread;
    void SetUp() override
    {
        // Zelt_Initialize must find the poll loop installed, and that happens on the other thread.
        // The promise holds SetUp back until then.
        std::promise<void> installed;
        auto ready = installed.get_future();
        thread_ = std::thread([this, &installed] {
            loopThread = pthread_self();
            Poll_InstallDefault();
            installed.set_value();
            Poll_RunLoop(true, &exit_, POLL_CLASS_MAIN);
        });
        ready.wait();
        ASSERT_EQ(0, Zelt_Initialize());
    }
    void TearDown() override
    {
        Poll_SetExitFlag(&exit_, 1);
        // The flag is set first, then this empty callback with no delay gives the loop something
        // to run, so that it comes round and sees the flag. Without it the join below could wait
        // for the next unrelated event.
        Poll_AddRealTimeCallback([](void*) {}, nullptr, 0, false, nullptr);
        thread_.join();
        // The loop is taken down only after its thread has been joined, so nothing is still
        // running in it.
        Poll_Uninstall();
    }

private:
    std::thread thread_;
    uint8_t exit_ = 0;
};
pthread_t LoopEnvironment::loopThread;

// ---- a loop interface that records and checks every registration ----------

class Recorder {
public:
    // The recorder passes itself as the context of the four functions, so it has to outlive every
    // client made with this interface.
    ZeltLoopInterface interface()
    {
        return ZeltLoopInterface{this, RegisterFd, UnregisterFd, RegisterTimer, UnregisterTimer};
    }
    // Descriptor registrations still held, timers still pending, removals
    // that named no registration, callbacks run off the loop thread.
    std::string problems()
    {
        // The loop thread changes the same maps and counters, hence the lock. An empty string
        // means that everything registered was removed and that each callback ran where it should.
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& f : fds_)
            out += "fd " + std::to_string(std::get<0>(f.first)) + " direction " + std::to_string(std::get<1>(f.first)) +
                   " still registered; ";
        if (!timers_.empty())
            out += std::to_string(timers_.size()) + " timers pending; ";
        if (unmatched_)
            out += std::to_string(unmatched_) + " removals of nothing; ";
        if (offLoop_)
            out += std::to_string(offLoop_) + " callbacks off the loop thread; ";
        return out;
    }
    int fdRegistrations()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fdRegistrations_;
    }

private:
    // Stands in for the library's own callback and data at the poll loop, so that each call passes
    // through the recorder first. One is allocated for each registration.
    struct Trampoline {
        Recorder* recorder;
        ZeltLoopCallback callback;
        void* data;
        bool timer;
    };
    // The callback and its data are part of the key, so a removal has to name exactly what was
    // registered. Reading and writing on one descriptor are two separate entries.
    typedef std::tuple<int, int, int, ZeltLoopCallback, void*> FdKey;
    // A callback with the same data can be pending only once at a time.
    typedef std::pair<ZeltLoopCallback, void*> TimerKey;

    static void runFd(void* p)
    {
        auto* t = static_cast<Trampoline*>(p);
        t->recorder->onLoop();
        // Called without the lock, because the callback may register or remove descriptors itself.
        // If it removes this very registration, the trampoline stays valid, as it is only moved to
        // retired_.
        t->callback(t->data);
    }
    static void runTimer(void* p)
    {
        auto* t = static_cast<Trampoline*>(p);
        Recorder* r = t->recorder;
        // Callback and data are copied out because the trampoline is deleted before the callback
        // runs.
        const ZeltLoopCallback callback = t->callback;
        void* data = t->data;
        r->onLoop();
        {
            std::lock_guard<std::mutex> lock(r->mutex_);
            auto it = r->timers_.find({callback, data});
            // The entry may belong to another trampoline: if the timer was removed while already
            // firing and then registered again, the map holds the new one, which must stay.
            if (it != r->timers_.end() && it->second == t)
                r->timers_.erase(it);
        }
        delete t;  // a one-shot timer is gone once it ran
        // By now the entry is gone and the lock released, so the callback can register the same
        // timer again. With mutex_ held that would deadlock, since it is not recursive.
        callback(data);
    }
    void onLoop()
    {
        // Takes the lock itself when it has something to count, so it must not be called with
        // mutex_ held.
        if (!pthread_equal(pthread_self(), LoopEnvironment::loopThread)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++offLoop_;
        }
    }
    static int RegisterFd(void* context, int fd, int direction, int kind, ZeltLoopCallback callback, void* data)
    {
        auto* r = static_cast<Recorder*>(context);
        auto* t = new Trampoline{r, callback, data, false};
        // Held until the entry is stored, so that a removal from another thread finds either
        // nothing or the complete registration.
        std::lock_guard<std::mutex> lock(r->mutex_);
        const FdKey key{fd, direction, kind, callback, data};
        // A duplicate is refused here without reaching the poll loop. Both a duplicate and a
        // registration the loop rejects count in unmatched_, so problems() reports them at the end
        // of the test.
        if (r->fds_.count(key) || !ZeltPoll_RegisterFd(nullptr, fd, direction, kind, runFd, t)) {
            delete t;
            ++r->unmatched_;
            return 0;
        }
        r->fds_[key] = t;
        ++r->fdRegistrations_;
        return 1;
    }
    static int UnregisterFd(void* context, int fd, int direction, int kind, ZeltLoopCallback callback, void* data)
    {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->mutex_);
        auto it = r->fds_.find(FdKey{fd, direction, kind, callback, data});
        if (it == r->fds_.end()) {
            ++r->unmatched_;
            return 0;
        }
        // The poll loop knows the registration by runFd and the trampoline, not by the library's
        // own callback and data, so those two are passed here.
        const int removed = ZeltPoll_UnregisterFd(nullptr, fd, direction, kind, runFd, it->second);
        // Freed once the loop has surely left it: a removed callback may be
        // running on the loop thread right now.
        r->retired_.push_back(it->second);
        r->fds_.erase(it);
        return removed;
    }
    static int RegisterTimer(void* context, int32_t delayUs, int periodic, ZeltLoopCallback callback, void* data)
    {
        auto* r = static_cast<Recorder*>(context);
        // runTimer deletes its trampoline on the first run, so only one-shot timers can be
        // handled.
        EXPECT_EQ(0, periodic);
        EXPECT_GE(delayUs, 0);
        auto* t = new Trampoline{r, callback, data, true};
        std::lock_guard<std::mutex> lock(r->mutex_);
        if (r->timers_.count({callback, data})) {
            delete t;
            ++r->unmatched_;  // the same timer twice
            return 0;
        }
        // The entry is stored first and taken back if the registration fails. As the lock is held
        // throughout, a timer that fires at once waits in runTimer until this function is done.
        r->timers_[{callback, data}] = t;
        if (!ZeltPoll_RegisterTimer(nullptr, delayUs, periodic, runTimer, t)) {
            r->timers_.erase({callback, data});
            delete t;
            return 0;
        }
        return 1;
    }
    static int UnregisterTimer(void* context, int periodic, ZeltLoopCallback callback, void* data)
    {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->mutex_);
        // An entry found under the lock also means that the trampoline still exists: runTimer
        // erases the entry under the same lock before it deletes.
        auto it = r->timers_.find({callback, data});
        if (it == r->timers_.end()) {
            ++r->unmatched_;
            return 0;
        }
        // Zero means that the timer is no longer waiting in the loop because it has begun to run.
        // runTimer then deletes the trampoline; deleting it here too would free it twice.
        const int removed = ZeltPoll_UnregisterTimer(nullptr, periodic, runTimer, it->second);
        if (removed)
            delete it->second;
        r->timers_.erase(it);
        return removed;
    }

public:
    ~Recorder()
    {
        // By this time TearDown has waited for all clients to be freed, so the loop no longer uses
        // a removed registration.
        for (Trampoline* t : retired_)
            delete t;
    }

private:
    std::mutex mutex_;
    std::map<FdKey, Trampoline*> fds_;
    std::map<TimerKey, Trampoline*> timers_;
    std::vector<Trampoline*> retired_;
    // Counts refused and duplicate registrations as well as removals that matched nothing.
    int unmatched_ = 0;
    int offLoop_ = 0;
    int fdRegistrations_ = 0;
};

// ---- what the library reports ---------------------------------------------

struct Events {
    // Guards the fields below, which the loop thread writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> connects;
    std::vector<std::pair<int, int>> progress;  // action, percent
    std::string error;
    bool offLoop = false;

    // The condition is evaluated with the mutex held, so it must read the fields directly and not
    // call a method that locks. Returns false if the condition still doesn't hold at the deadline.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, done);
    }
    // Takes no lock, because it is called from inside waitFor's condition, where the mutex is
    // already held.
    bool ended()
    {
        for (const auto& p : progress)
            if (p.first == ZELT_PROGRESS_DOWNLOADED || p.first == ZELT_PROGRESS_FAILED)
                return true;
        return false;
    }
    int last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return progress.empty() ? -1 : progress.back().first;
    }
    // The actions in order, with repeated receiving steps shown once.
    std::string actions()
    {
        // For example, the actions 0, 1, 1, 1, 2, 4 give "0,1,2,4". The number of receiving steps
        // depends on how the data arrives, so tests can compare only the shortened form.
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (size_t i = 0; i < progress.size(); ++i) {
            if (i > 0 && progress[i].first == 1 && progress[i - 1].first == 1)
                continue;
            out += (out.empty() ? "" : ",") + std::to_string(progress[i].first);
        }
        return out;
    }
    static void onConnect(ZeltClient*, int result, void* data)
    {
        auto* e = static_cast<Events*>(data);
        std::lock_guard<std::mutex> lock(e->mutex);
        // Once set, the flag stays set, so a single call on the wrong thread is still seen in
        // TearDown.
        e->offLoop |= !pthread_equal(pthread_self(), LoopEnvironment::loopThread);
        e->connects.push_back(result);
        e->changed.notify_all();
    }
    static void onProgress(ZeltClient*, const ZeltBulletin* bulletin, int action, const ZeltProgressInfo* info,
                           void* data)
    {
        auto* e = static_cast<Events*>(data);
        std::lock_guard<std::mutex> lock(e->mutex);
        e->offLoop |= !pthread_equal(pthread_self(), LoopEnvironment::loopThread);
        EXPECT_NE(nullptr, bulletin);
        EXPECT_NE(nullptr, info);
        e->progress.emplace_back(action, info ? info->percent : -1);
        // The text is copied into a string of its own, because tests look at it after the callback
        // has returned.
        if (action == ZELT_PROGRESS_FAILED && info && info->error)
            e->error = info->error;
        e->changed.notify_all();
    }
};

// ---- the fixture: a repository with keys and packages ---------------------

class UpdateLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        // mkdtemp writes the chosen name into this array, so it can't be a string literal.
        char tmpl[] = "/tmp/lmr-zevorid-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        resources = dir + "/resources";
        cache = dir + "/cache";
        // Has to exist before keygen writes the public key into it. The cache folder is only named
        // here, not created.
        mkdir(resources.c_str(), 0755);
        // The keys live outside the repository folder; only the public key
        // goes to the resources.
        ASSERT_EQ("", run(tool() + " keygen " + dir + "/key.pem " + resources + "/" ZELT_PUBLIC_KEY_FILE));
        // A second valid key pair that the client knows nothing about, for an index that is
        // properly signed but by the wrong key.
        ASSERT_EQ("", run(tool() + " keygen " + dir + "/other.pem " + dir + "/other-public.pem"));
        repo = service.stateDir() + "/zelt";
        productDir = repo + "/" + kProduct;
        package = randomBytes(3 * 1024 * 1024 + 17);
        writeFile(dir + "/Corvane-Lumora-Fennix-1.0.0-2.zip", package);
        // Both builds are published from one file, so their bulletins carry the same size and
        // hash. The install test relies on this.
        publish("1.0.0", 1, dir + "/Corvane-Lumora-Fennix-1.0.0-2.zip");
        publish("1.0.0", 2, dir + "/Corvane-Lumora-Fennix-1.0.0-2.zip");
        // Allocated separately so that TearDown can leave it alone if a client is still alive and
        // might report into it.
        events = new Events;
    }
    void TearDown() override
    {
        // The client goes first, while the loop, the recorder and the service are all still there
        // for it to finish with.
        if (client) {
            Zelt_DestroyClient(client);
            client = nullptr;
        }
        // Every client is freed through the loop, and then nothing of it is
        // left registered there.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (Zelt_LiveClientCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(0, Zelt_LiveClientCount());
        // Checked only after the wait, since a client that is still closing down may rightly hold
        // registrations.
        EXPECT_EQ("", recorder.problems());
        EXPECT_FALSE(events->offLoop);
        if (Zelt_LiveClientCount() == 0)
            delete events;  // nothing can report into it any more
        service.stop();
        run("rm -rf " + dir);
    }

    static std::string tool() { return LMR_UPDATE_REPO_PROGRAM; }
    static std::string randomBytes(size_t n)
    {
        // The fixed seed gives the same package in every run, so a failure can be repeated.
        std::mt19937 rng(42);
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(rng());
        return s;
    }
    void publish(const std::string& version, int build, const std::string& file, const std::string& key = "key.pem")
    {
        // A failed assertion leaves only this helper, not the calling test, which goes on after
        // it.
        ASSERT_EQ("", run(tool() + " publish --key " + dir + "/" + key + " --repo " + repo + " --product " + kProduct +
                          " --version " + version + " --build " + std::to_string(build) + " " + file));
    }
    std::string indexPath() const { return productDir + "/latest.json"; }
    void writeIndex(const std::string& json, const std::string& key = "key.pem")
    {
        // The file has to be complete before it is signed, because the signature covers its bytes.
        // The tool puts the result beside it with .sig added.
        writeFile(indexPath(), json);
        ASSERT_EQ("", run(tool() + " sign --key " + dir + "/" + key + " " + indexPath()));
    }
    std::string repoUrl() const { return service.baseUrl() + "/zelt"; }

    ZeltClient* makeClient()
    {
        const ZeltLoopInterface loop = recorder.interface();
        // No Events object is passed here. onProgress receives the one given to
        // Zelt_DownloadBulletin.
        ZeltClient* c = Zelt_CreateClient(kProduct, "1.0.0.1", resources.c_str(), cache.c_str(), &loop,
                                          Events::onProgress, nullptr);
        EXPECT_NE(nullptr, c);
        // The strictest setting is the starting point: certificate chain, host name and index
        // signature are all checked, and the service's own CA is accepted. Tests loosen single
        // options from here.
        EXPECT_EQ(0, Zelt_SetOption(c, ZELT_OPT_VERIFY_PEER, 1));
        EXPECT_EQ(0, Zelt_SetOption(c, ZELT_OPT_REQUIRE_SIGNED, 1));
        EXPECT_EQ(0, Zelt_SetOption(c, ZELT_OPT_VERIFY_HOST, 1));
        EXPECT_EQ(0, Zelt_SetOption(c, ZELT_OPT_TRUSTED_PEM, service.caPem().c_str()));
        return c;
    }
    /// Connects and waits for the callback; its result.
    int connect(const std::string& url = "")
    {
        // The client is made on first use and kept, so repeated calls in one test connect the same
        // client again.
        if (!client)
            client = makeClient();
        size_t before;
        {
            std::lock_guard<std::mutex> lock(events->mutex);
            // Taken before the connect call, so that the result of an earlier connection isn't
            // taken for the new one.
            before = events->connects.size();
        }
        const int rc = Zelt_ConnectClient(client, (url.empty() ? repoUrl() : url).c_str(), Events::onConnect, events);
        // A refusal at once brings no callback, so waiting would only run into the deadline. The
        // result stays nonzero: -1 becomes 999.
        if (rc != 0)
            return 1000 + rc;
        EXPECT_TRUE(events->waitFor([&] { return events->connects.size() > before; })) << "no connect callback";
        std::lock_guard<std::mutex> lock(events->mutex);
        return events->connects.empty() ? -999 : events->connects.back();
    }
    int search(ZeltBulletinList** list)
    {
        ZeltSearch s = {};
        // The member is a plain char pointer, so it gets a copy that is freed after the call.
        s.productId = g_strdup(kProduct);
        // Matches both the file name latest.json and the channel member of the index.
        s.channel = const_cast<char*>("latest");
        const int rc = Zelt_SearchBulletins(client, 0, &s, list);
        g_free(s.productId);
        return rc;
    }
    /// Connects, searches and downloads bulletin 0; waits for its end.
    std::string download()
    {
        EXPECT_EQ(0, connect());
        ZeltBulletinList* list = nullptr;
        if (search(&list) != 0 || Zelt_GetBulletinCount(list) < 1) {
            Zelt_FreeBulletinList(list);
            return "no bulletin";
        }
        // Copied before the list is freed, because later checks need the record and its strings
        // belong to the list.
        bulletin = copyOf(Zelt_GetBulletin(list, 0));
        // The list is freed right after this call, while the download is still going on.
        const int rc = Zelt_DownloadBulletin(client, Zelt_GetBulletin(list, 0), 0, events);
        Zelt_FreeBulletinList(list);
        if (rc != 0)
            return "refused at once";
        EXPECT_TRUE(events->waitFor([&] { return events->ended(); })) << events->actions();
        return events->actions();
    }
    // The strings own the text, while b keeps pointers for the library's interface. Those pointers
    // are valid only after bulletinRecord() has set them.
    struct Copy {
        ZeltBulletin b = {};
        std::string product, channel, pkg, url, sha;
    };
    static Copy copyOf(const ZeltBulletin* b)
    {
        Copy c;
        // Takes over the numbers and, for the moment, the list's pointers, which dangle once the
        // list is freed.
        c.b = *b;
        c.product = b->product;
        c.channel = b->channel;
        c.pkg = b->package;
        c.url = b->url;
        c.sha = b->sha256;
        return c;
    }
    ZeltBulletin* bulletinRecord()
    {
        // Set anew on each call, because copying or moving a Copy can change where its strings
        // keep their characters.
        bulletin.b.product = &bulletin.product[0];
        bulletin.b.channel = &bulletin.channel[0];
        bulletin.b.package = &bulletin.pkg[0];
        bulletin.b.url = &bulletin.url[0];
        bulletin.b.sha256 = &bulletin.sha[0];
        return &bulletin.b;
    }
    std::vector<std::string> downloadFolder()
    {
        std::vector<std::string> names;
        // run() also returns error output, so a missing folder shows up as a name and not as an
        // empty folder.
        const std::string out = run("ls -A " + cache + "/zelt-downloads");
        std::stringstream s(out);
        std::string line;
        while (std::getline(s, line))
            if (!line.empty())
                names.push_back(line);
        return names;
    }

    LmrTest::TestService service;
    Recorder recorder;
    Events* events = nullptr;
    ZeltClient* client = nullptr;
    std::string dir, resources, cache, repo, productDir, package;
    Copy bulletin;
};

TEST_F(UpdateLibrary, IndexChecks)
{
    const std::string good = readFile(indexPath());
    const std::string goodSig = readFile(indexPath() + ".sig");
    ASSERT_EQ(64u, goodSig.size());
    // Well-formed in every member, so a case that uses it with a wrong product fails for the
    // product alone.
    const std::string bulletin = "{\"version\":\"1.0.0\",\"build\":2,\"package\":\"p.zip\",\"size\":5,\"sha256\":\"" +
                                 std::string(64, 'a') + "\"}";
    auto index = [](const std::string& product, const std::string& bulletins) {
        return "{\"product\":\"" + product + "\",\"channel\":\"latest\",\"bulletins\":[" + bulletins + "]}";
    };
    // A bulletin with one member replaced.
    auto withField = [&](const std::string& field, const std::string& value) {
        // The values are raw JSON, so texts bring their own quotes. withField("build", "-1") gives
        // "build":-1 and leaves the other four members valid, so a refusal can come only from that
        // one.
        const std::vector<std::pair<std::string, std::string>> members = {
            {"version", "\"1.0.0\""}, {"build", "2"}, {"package", "\"p.zip\""}, {"size", "5"},
            {"sha256", "\"" + std::string(64, 'a') + "\""}};
        std::string b;
        for (const auto& m : members)
            b += (b.empty() ? "{\"" : ",\"") + m.first + "\":" + (m.first == field ? value : m.second);
        return index(kProduct, b + "}");
    };
    struct Case {
        std::string name;
        std::function<void()> prepare;
        // Connecting covers the fetch and searching covers the content. A changed or badly signed
        // index therefore connects with 0 and fails only in the search, while a missing or
        // oversized one already fails to connect.
        int connect;  // the connect callback's result (0 or not 0)
        int search;   // 0 or -1
        int count;    // bulletins found
    };
    // The oversized index is valid JSON with a valid signature, because trailing spaces are
    // allowed there. Only its length, 1100000 spaces against a limit of 1048576 bytes, can cause
    // the refusal.
    const std::vector<Case> cases = {
        {"valid index, newest first", [] {}, 0, 0, 2},
        {"one byte changed", [&] {
             std::string t = good;
             // The length and the JSON form stay as they were; what no longer fits is the
             // signature.
             t[t.find("1.0.0")] = '2';
             writeFile(indexPath(), t);
         }, 0, -1, 0},
        {"no signature", [&] { unlink((indexPath() + ".sig").c_str()); }, 0, -1, 0},
        {"a signature of another length", [&] { writeFile(indexPath() + ".sig", goodSig + "x"); }, 0, -1, 0},
        {"another key", [&] { writeIndex(good, "other.pem"); }, 0, -1, 0},
        {"wrong product", [&] { writeIndex(index("another-product", bulletin)); }, 0, -1, 0},
        {"wrong channel", [&] {
             writeIndex("{\"product\":\"" + std::string(kProduct) + "\",\"channel\":\"beta\",\"bulletins\":[]}");
         }, 0, -1, 0},
        {"empty list", [&] { writeIndex(index(kProduct, "")); }, 0, 0, 0},
        {"no index", [&] { unlink(indexPath().c_str()); }, 1, -1, 0},
        {"an index over 1 MiB", [&] { writeIndex(index(kProduct, "") + std::string(1100000, ' ')); }, 1, -1, 0},
        {"not JSON", [&] { writeIndex("{\"product\":"); }, 0, -1, 0},
        {"version of two fields", [&] { writeIndex(withField("version", "\"1.0\"")); }, 0, -1, 0},
        {"version with a sign", [&] { writeIndex(withField("version", "\"1.+0.0\"")); }, 0, -1, 0},
        {"version as a number", [&] { writeIndex(withField("version", "1")); }, 0, -1, 0},
        {"negative build", [&] { writeIndex(withField("build", "-1")); }, 0, -1, 0},
        {"fractional build", [&] { writeIndex(withField("build", "2.5")); }, 0, -1, 0},
        {"build as text", [&] { writeIndex(withField("build", "\"2\"")); }, 0, -1, 0},
        {"size 0", [&] { writeIndex(withField("size", "0")); }, 0, -1, 0},
        {"size beyond 2^53", [&] { writeIndex(withField("size", "1e300")); }, 0, -1, 0},
        {"short hash", [&] { writeIndex(withField("sha256", "\"abc\"")); }, 0, -1, 0},
        {"package leading out", [&] { writeIndex(withField("package", "\"../p.zip\"")); }, 0, -1, 0},
        {"absolute package", [&] { writeIndex(withField("package", "\"/p.zip\"")); }, 0, -1, 0},
        {"package on another host", [&] { writeIndex(withField("package", "\"https://evil.example/p.zip\"")); }, 0, -1, 0},
        {"a well-formed bulletin of the same shape", [&] { writeIndex(withField("build", "3")); }, 0, 0, 1},
        {"an https redirect on the same service is followed", [&] {
             LmrTest::Fault f;
             f.path = "/zelt/" + std::string(kProduct) + "/latest.json";
             f.status = 302;
             f.location = service.baseUrl() + "/zelt/" + kProduct + "/moved.json";
             // One redirect only. The target holds the same bytes as the original index, so the
             // usual signature still matches it.
             f.times = 1;
             writeFile(productDir + "/moved.json", good);
             service.addFault(f);
         }, 0, 0, 2},
        {"an http redirect is not followed", [&] {
             LmrTest::Fault f;
             f.path = "/zelt/" + std::string(kProduct) + "/latest.json";
             f.status = 302;
             // Host, port and path are those of the original request, so the scheme alone makes
             // the difference.
             f.location = "http://127.0.0.1:" + std::to_string(service.port()) + "/zelt/" + kProduct + "/latest.json";
             f.times = 1;
             service.addFault(f);
         }, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the published index, its signature and a service without faults,
        // since the previous case may have changed or deleted them.
        writeFile(indexPath(), good);
        writeFile(indexPath() + ".sig", goodSig);
        service.clearFaults();
        c.prepare();
        const int connected = connect();
        EXPECT_EQ(c.connect, connected != 0 ? 1 : 0) << connected;
        // A pointer that is neither null nor valid, so that null after a failed search proves that
        // the call has set it.
        ZeltBulletinList* list = reinterpret_cast<ZeltBulletinList*>(1);
        EXPECT_EQ(c.search, search(&list));
        if (c.search == 0) {
            ASSERT_NE(nullptr, list);
            EXPECT_EQ(c.count, Zelt_GetBulletinCount(list));
        } else {
            EXPECT_EQ(nullptr, list);
        }
        if (c.name == "valid index, newest first" && list) {
            const ZeltBulletin* b0 = Zelt_GetBulletin(list, 0);
            const ZeltBulletin* b1 = Zelt_GetBulletin(list, 1);
            ASSERT_TRUE(b0 && b1);
            EXPECT_EQ(2u, b0->build);
            EXPECT_EQ(1u, b1->build);
            EXPECT_EQ(1u, b0->version.major);
            EXPECT_EQ(package.size(), b0->size);
            // The address is built from the repository, the product folder and the package name in
            // the index.
            EXPECT_EQ(repoUrl() + "/" + kProduct + "/Corvane-Lumora-Fennix-1.0.0-2.zip", b0->url);
            // There are two bulletins, so 2 is the first index past the end, and it gives null.
            EXPECT_EQ(nullptr, Zelt_GetBulletin(list, 2));
        }
        Zelt_FreeBulletinList(list);
    }

    // An index that has never been signed is refused unless the client asks
    // for no signature.
    writeFile(indexPath(), good);
    unlink((indexPath() + ".sig").c_str());
    ASSERT_EQ(0, connect());
    ZeltBulletinList* list = nullptr;
    EXPECT_EQ(-1, search(&list));
    // The option takes effect on the index already fetched; no new connection is made before the
    // next search.
    ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_REQUIRE_SIGNED, 0));
    EXPECT_EQ(0, search(&list));
    EXPECT_EQ(2, Zelt_GetBulletinCount(list));
    Zelt_FreeBulletinList(list);

    // Only https repositories; a failure at once brings no callback.
    EXPECT_EQ(-1, Zelt_ConnectClient(client, ("http://127.0.0.1:" + std::to_string(service.port()) + "/zelt").c_str(),
                                     Events::onConnect, events));
    EXPECT_EQ(-1, Zelt_ConnectClient(client, "ftp://example/zelt", Events::onConnect, events));
}

TEST_F(UpdateLibrary, TheServersCertificateIsChecked)
{
    // Without the accepted certificate the test CA is not trusted.
    client = makeClient();
    // The cast gives the null the type of a text option, where the other options take a number.
    ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_TRUSTED_PEM, static_cast<const char*>(nullptr)));
    EXPECT_NE(0, connect());
    ZeltBulletinList* list = nullptr;
    // A failed connection leaves no index behind to search in.
    EXPECT_EQ(-1, search(&list));
    // Option 4 off: the chain is not checked.
    ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_VERIFY_PEER, 0));
    EXPECT_EQ(0, connect());
    ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_VERIFY_PEER, 1));
    // The same client fails again once the check is back on, so each connection follows the
    // options as they stand, and the success before it isn't carried over.
    EXPECT_NE(0, connect());
    // With the accepted certificate: localhost is one of its names.
    ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_TRUSTED_PEM, service.caPem().c_str()));
    // The host name check is still on here, so this passes only because the certificate carries
    // that name too.
    EXPECT_EQ(0, connect("https://localhost:" + std::to_string(service.port()) + "/zelt"));
}

TEST_F(UpdateLibrary, ADownloadIsVerifiedBeforeItIsReported)
{
    // Action 2 comes when all bytes are in and before the hash is decided: a wrong hash gives
    // 0,1,2,5 and a package that is too short 0,1,5. The final 4 or 5 tells success from failure.
    EXPECT_EQ("0,1,2,4", download());
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        // Percentages rise to 100, each reported once.
        int last = -1;
        for (const auto& p : events->progress)
            if (p.first == 1) {
                // Strictly less, so a percentage reported twice fails as well.
                EXPECT_LT(last, p.second);
                last = p.second;
            }
        EXPECT_EQ(100, last);
        EXPECT_EQ(100, events->progress.back().second);
    }
    char* path = nullptr;
    // The library allocates the path, and it is released with g_free at the end of the test.
    ASSERT_TRUE(Zelt_IsBulletinDownloaded(client, bulletinRecord(), &path));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(0u, std::string(path).find(cache + "/zelt-downloads/"));
    // Compared with == inside EXPECT_TRUE, so that a failure doesn't print three megabytes of
    // binary data.
    EXPECT_TRUE(package == readFile(path));
    struct stat st;
    ASSERT_EQ(0, stat((cache + "/zelt-downloads").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // The package, its .json and its .json.sig.
    EXPECT_EQ(3u, downloadFolder().size());  // no temporary file left, the index kept beside

    // The file changed afterwards: no longer downloaded.
    std::string changed = package;
    // One bit is flipped and the size stays the same, so only a fresh look at the content can
    // notice it.
    changed[1000] ^= 1;
    writeFile(path, changed);
    char* again = reinterpret_cast<char*>(1);
    EXPECT_FALSE(Zelt_IsBulletinDownloaded(client, bulletinRecord(), &again));
    EXPECT_EQ(nullptr, again);
    g_free(path);
}

TEST_F(UpdateLibrary, TheInstallCopiesAndChecksAgainstTheKeptIndex)
{
    ASSERT_EQ("0,1,2,4", download());
    char* path = nullptr;
    ASSERT_TRUE(Zelt_IsBulletinDownloaded(client, bulletinRecord(), &path));
    const std::string kept = path;
    g_free(path);
    const std::string keptIndex = readFile(kept + ".json"), keptSig = readFile(kept + ".json.sig");
    // The index is kept byte for byte, as its signature would not match anything else.
    ASSERT_EQ(readFile(indexPath()), keptIndex);
    ASSERT_EQ(64u, keptSig.size());
    int n = 0;
    auto freshFolder = [&](mode_t mode = 0700) {
        const std::string f = dir + "/install-" + std::to_string(++n);
        mkdir(f.c_str(), mode);
        // mkdir's mode is reduced by the process's umask; chmod sets exactly the mode the case
        // asks for.
        chmod(f.c_str(), mode);
        return f;
    };
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string version;
        mode_t mode;
        int result;
    };
    std::string changed = package;
    // Again a single bit with the size unchanged, while the case of the grown package changes the
    // size.
    changed[5] ^= 1;
    // The version is written as version-build. 1.0.0-1 passes with the file downloaded for
    // 1.0.0-2, because both bulletins name the same size and hash; 1.0.0-3 fails because no
    // bulletin describes it.
    const std::vector<Case> cases = {
        {"the package as downloaded", [] {}, "1.0.0-2", 0700, 0},
        {"the other build of the index, which names the same bytes", [] {}, "1.0.0-1", 0700, 0},
        {"a bulletin the index lacks", [] {}, "1.0.0-3", 0700, -1},
        {"the package changed since", [&] { writeFile(kept, changed); }, "1.0.0-2", 0700, -1},
        {"the package grew since", [&] { writeFile(kept, package + "x"); }, "1.0.0-2", 0700, -1},
        {"the kept index changed", [&] {
             std::string t = keptIndex;
             t[t.find("\"build\"")] = ' ';
             writeFile(kept + ".json", t);
         }, "1.0.0-2", 0700, -1},
        {"no kept signature", [&] { unlink((kept + ".json.sig").c_str()); }, "1.0.0-2", 0700, -1},
        {"a folder others can enter", [] {}, "1.0.0-2", 0755, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are put back, since the previous case may have altered or removed one of
        // them.
        writeFile(kept, package);
        writeFile(kept + ".json", keptIndex);
        writeFile(kept + ".json.sig", keptSig);
        c.prepare();
        // A new folder for each case: the copy always has the same name, and a file already there
        // would make the call fail.
        const std::string folder = freshFolder(c.mode);
        char* copy = reinterpret_cast<char*>(1);
        EXPECT_EQ(c.result, Zelt_CopyVerifiedPackage(client, kept.c_str(), c.version.c_str(), folder.c_str(), &copy));
        if (c.result == 0) {
            ASSERT_NE(nullptr, copy);
            EXPECT_EQ(folder + "/package.zip", std::string(copy));
            EXPECT_TRUE(package == readFile(copy));
            struct stat st;
            EXPECT_EQ(0, stat(copy, &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        } else {
            EXPECT_EQ(nullptr, copy);
            // This also fails if the folder itself has gone, because ls then reports an error.
            EXPECT_EQ("", run("ls -A " + folder));  // no copy left
        }
        g_free(copy);
    }

    // A file already there under the copy's name is neither written over
    // nor removed.
    writeFile(kept, package);
    writeFile(kept + ".json.sig", keptSig);
    const std::string folder = freshFolder();
    // Package, index, signature and folder mode are all in order here, so the refusal comes from
    // this file alone.
    writeFile(folder + "/package.zip", "planted");
    char* copy = nullptr;
    EXPECT_EQ(-1, Zelt_CopyVerifiedPackage(client, kept.c_str(), "1.0.0-2", folder.c_str(), &copy));
    EXPECT_EQ("planted", readFile(folder + "/package.zip"));
}

TEST_F(UpdateLibrary, BadPackagesAreNotReported)
{
    const std::string file = productDir + "/Corvane-Lumora-Fennix-1.0.0-2.zip";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string actions;
        bool kept;  // reported downloaded
    };
    std::string other = package;
    // The size stays right, so the download runs to its end and fails at the hash.
    other[other.size() / 2] ^= 0x55;
    const std::vector<Case> cases = {
        {"hash mismatch", [&] { writeFile(file, other); }, "0,1,2,5", false},
        {"truncated", [&] { writeFile(file, package.substr(0, package.size() - 1)); }, "0,1,5", false},
        {"longer than signed: cut at the signed size", [&] { writeFile(file, package + "trailing"); }, "0,1,2,4", true},
        {"missing", [&] { unlink(file.c_str()); }, "0,5", false},
        {"the connection dropped", [&] {
             LmrTest::Fault f;
             f.path = "/zelt/*.zip";
             // 100000 bytes are far less than the package's 3145745, so the transfer ends in the
             // middle. The path pattern leaves the index requests alone.
             f.dropAfter = 100000;
             service.addFault(f);
         }, "0,1,5", false},
        {"a stall", [&] {
             LmrTest::Fault f;
             f.path = "/zelt/*.zip";
             f.stallAfter = 100000;
             service.addFault(f);
         }, "0,1,5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, package);
        service.clearFaults();
        // Otherwise a package kept by an earlier case could be reported as downloaded in this one.
        run("rm -rf " + cache);
        if (client)
            Zelt_DestroyClient(client);
        client = makeClient();
        // The stalled transfer is given up after two seconds, well within the 30 seconds that
        // waitFor allows.
        ASSERT_EQ(0, Zelt_SetOption(client, ZELT_OPT_STALL_SECONDS, 2));
        {
            std::lock_guard<std::mutex> lock(events->mutex);
            // The Events object is shared by all cases. With the last case's end still in the
            // list, ended() would be true at once and the wait would return too early.
            events->progress.clear();
        }
        c.prepare();
        EXPECT_EQ(c.actions, download());
        char* path = nullptr;
        // Asks for the record that download() has just copied, so the answer concerns this case's
        // bulletin.
        EXPECT_EQ(c.kept, Zelt_IsBulletinDownloaded(client, bulletinRecord(), &path));
        if (c.kept) {
            EXPECT_TRUE(package == readFile(path ? path : ""));
            EXPECT_EQ(3u, downloadFolder().size());
        } else {
            EXPECT_EQ(nullptr, path);
            EXPECT_TRUE(downloadFolder().empty()) << downloadFolder().size() << " files left";
            if (c.actions != "0,5") {
                std::lock_guard<std::mutex> lock(events->mutex);
                EXPECT_FALSE(events->error.empty());
            }
        }
        g_free(path);
    }
}

TEST_F(UpdateLibrary, TheListMayBeFreedAtOnceAndDownloadsComeFromAnyThread)
{
    ASSERT_EQ(0, connect());
    ZeltBulletinList* list = nullptr;
    ASSERT_EQ(0, search(&list));
    // Copied before the thread starts, because the thread frees the list.
    bulletin = copyOf(Zelt_GetBulletin(list, 0));
    // The dialog's download: another thread, the list freed right after.
    int rc = -1;
    std::thread t([&] {
        rc = Zelt_DownloadBulletin(client, Zelt_GetBulletin(list, 0), 0, events);
        Zelt_FreeBulletinList(list);
    });
    // The join makes rc safe to read, and the list has been freed by then, most likely before the
    // download has ended.
    t.join();
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(events->waitFor([&] { return events->ended(); })) << events->actions();
    EXPECT_EQ("0,1,2,4", events->actions());
    // The path argument may be null when only the answer matters.
    EXPECT_TRUE(Zelt_IsBulletinDownloaded(client, bulletinRecord(), nullptr));
    // Shows that the library really went through the recorder. Without this, the empty problem
    // report in TearDown could also mean that nothing was ever registered.
    EXPECT_GT(recorder.fdRegistrations(), 0);
}

TEST_F(UpdateLibrary, AClientDestroyedDuringADownloadIsFreedWhenItEnds)
{
    ASSERT_EQ(0, connect());
    ZeltBulletinList* list = nullptr;
    ASSERT_EQ(0, search(&list));
    LmrTest::Fault slow;
    slow.path = "/zelt/*.zip";
    // The delay keeps the download open long enough for the count below to be read while the
    // client is still alive.
    slow.delayMs = 300;
    service.addFault(slow);
    ASSERT_EQ(0, Zelt_DownloadBulletin(client, Zelt_GetBulletin(list, 0), 0, events));
    Zelt_FreeBulletinList(list);
    Zelt_DestroyClient(client);
    // Cleared so that TearDown doesn't destroy the client a second time.
    client = nullptr;
    EXPECT_EQ(1, Zelt_LiveClientCount());  // still pending
    ASSERT_TRUE(events->waitFor([&] { return events->ended(); })) << events->actions();
    EXPECT_EQ("0,1,2,4", events->actions());
    // Nothing comes after the end (checked once the client is gone, in
    // TearDown, with the registrations).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The final report comes before the client is freed, so its release has to be waited for
    // separately.
    while (Zelt_LiveClientCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ("0,1,2,4", events->actions());
}

TEST_F(UpdateLibrary, BadArgumentsFailAtOnce)
{
    const ZeltLoopInterface loop = recorder.interface();
    EXPECT_EQ(nullptr, Zelt_CreateClient(nullptr, "1", resources.c_str(), cache.c_str(), &loop, nullptr, nullptr));
    EXPECT_EQ(nullptr, Zelt_CreateClient(kProduct, "1", resources.c_str(), cache.c_str(), nullptr, nullptr, nullptr));
    client = makeClient();
    EXPECT_EQ(-1, Zelt_SetOption(client, 99, 1));
    EXPECT_EQ(-1, Zelt_SetOption(client, ZELT_OPT_CHANNEL, "../x"));
    // A zeroed record has null strings and size 0, so it lacks everything a download needs.
    ZeltBulletin b = {};
    EXPECT_EQ(-1, Zelt_DownloadBulletin(client, &b, 0, events));
    EXPECT_EQ(-1, Zelt_DownloadBulletin(client, nullptr, 0, events));
    b.url = const_cast<char*>("http://127.0.0.1/p.zip");
    b.package = const_cast<char*>("p.zip");
    b.size = 1;
    // The hash has the proper length and the other members are filled in, which leaves the http
    // address as the reason for the refusal.
    std::string sha(64, '0');
    b.sha256 = &sha[0];
    EXPECT_EQ(-1, Zelt_DownloadBulletin(client, &b, 0, events));  // not https
    EXPECT_FALSE(Zelt_IsBulletinDownloaded(client, &b, nullptr));
    ZeltBulletinList* list = nullptr;
    EXPECT_EQ(-1, search(&list));  // nothing fetched
    // A client that never reached the loop is freed at once.
    Zelt_DestroyClient(client);
    client = nullptr;
    // Checked without waiting, unlike after a connection, where the client is freed through the
    // loop.
    EXPECT_EQ(0, Zelt_LiveClientCount());
}

// ---- the publishing tool -------------------------------------------------------

TEST(UpdateRepoTool, KeysStayPrivateAndSignaturesAreStandard)
{
    char tmpl[] = "/tmp/lmr-update-repo-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl, tool = LMR_UPDATE_REPO_PROGRAM;
    ASSERT_EQ("", run(tool + " keygen " + dir + "/key.pem " + dir + "/public.pem"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/key.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string key = readFile(dir + "/key.pem");
    // An existing private key is never written over.
    EXPECT_NE("", run(tool + " keygen " + dir + "/key.pem " + dir + "/public2.pem"));
    EXPECT_EQ(key, readFile(dir + "/key.pem"));
    // The signature is plain Ed25519 over the file's bytes.
    writeFile(dir + "/index.json", "{\"product\":\"p\"}");
    ASSERT_EQ("", run(tool + " sign --key " + dir + "/key.pem " + dir + "/index.json"));
    EXPECT_EQ(64u, readFile(dir + "/index.json.sig").size());
    // Verified by openssl and not by the tool itself, so that an error made alike in signing and
    // checking would be noticed. -rawin hands over the message itself, as Ed25519 doesn't take a
    // digest computed beforehand.
    EXPECT_NE(std::string::npos, run("openssl pkeyutl -verify -pubin -inkey " + dir + "/public.pem -rawin -in " + dir +
                                     "/index.json -sigfile " + dir + "/index.json.sig")
                                     .find("Signature Verified Successfully"));
    // A key that is not Ed25519 is refused.
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir + "/rsa.pem");
    EXPECT_NE("", run(tool + " sign --key " + dir + "/rsa.pem " + dir + "/index.json"));
    run("rm -rf " + dir);
}

// ---- versions ---------------------------------------------------------------

TEST(UpdateVersions, StringToVersion)
{
    // The last field is always the build, and the ones before it fill major, minor and patch from
    // the left. "1.8.1751014" is therefore 1.8.0 with build 1751014, and "42" is a build alone.
    // Text that doesn't parse gives zero in all four.
    struct Case {
        const char* text;
        uint64_t major, minor, patch, build;
    } cases[] = {
        {"1.8.1.1751014", 1, 8, 1, 1751014},
        {"1.8.1751014", 1, 8, 0, 1751014},
        {"1.0.0.2", 1, 0, 0, 2},
        {"7.2", 7, 0, 0, 2},
        {"42", 0, 0, 0, 42},
        {"18446744073709551615.0.0.18446744073709551615", UINT64_MAX, 0, 0, UINT64_MAX},
        {"18446744073709551616.0.0.1", 0, 0, 0, 0},  // does not fit
        {"1.2.3.4.5", 0, 0, 0, 0},
        {"1..2", 0, 0, 0, 0},
        {"1.2.", 0, 0, 0, 0},
        {".1", 0, 0, 0, 0},
        {"1.2a", 0, 0, 0, 0},
        {"-1.2", 0, 0, 0, 0},
        {" 1.2", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        // Starts at a value no case expects, so a zero shows that the function wrote the build
        // even for bad input.
        uint64_t build = 99;
        const ZeltVersion v = Zelt_StringToVersion(c.text, &build);
        EXPECT_EQ(c.major, v.major);
        EXPECT_EQ(c.minor, v.minor);
        EXPECT_EQ(c.patch, v.patch);
        EXPECT_EQ(c.build, build);
    }
    Zelt_StringToVersion("1.2.3.4", nullptr);  // the build is optional
}

TEST(UpdateVersions, CompareVersionAndText)
{
    // fields selects what is compared: 255 takes all three parts, 3 major and minor, 1 major alone
    // and 0 nothing, which makes any two versions equal. The UINT64_MAX case needs a real
    // comparison: the difference from 1, cut to a signed 32-bit int, would be -2 and give the
    // wrong sign.
    struct Case {
        ZeltVersion a, b;
        int fields;
        int sign;
    } cases[] = {
        {{1, 8, 1}, {1, 8, 1}, 255, 0},
        {{1, 8, 2}, {1, 8, 1}, 255, 1},
        {{1, 8, 0}, {1, 8, 1}, 255, -1},
        {{2, 0, 0}, {1, 99, 99}, 255, 1},
        {{1, 9, 0}, {1, 8, 99}, 255, 1},
        {{0, 0, UINT64_MAX}, {0, 0, 1}, 255, 1},
        {{1, 8, 2}, {1, 8, 1}, 3, 0},   // patch not compared
        {{1, 9, 2}, {1, 8, 1}, 1, 0},   // major only
        {{1, 9, 2}, {1, 8, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        const int r = Zelt_CompareVersion(&c.a, &c.b, c.fields);
        // Only the sign is part of the contract, so the result is reduced to -1, 0 or 1 before it
        // is compared.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a.major << "." << c.a.minor << "." << c.a.patch << " vs "
                                             << c.b.major << "." << c.b.minor << "." << c.b.patch;
    }
    const ZeltVersion v = {1, 8, 2};
    EXPECT_EQ(0, Zelt_CompareVersion(nullptr, nullptr, 255));
    // A missing version ranks below an existing one, and two missing ones are equal.
    EXPECT_GT(Zelt_CompareVersion(&v, nullptr, 255), 0);
    char* text = Zelt_VersionToString(&v);
    EXPECT_STREQ("1.8.2", text);
    g_free(text);
    EXPECT_EQ(nullptr, Zelt_VersionToString(nullptr));
}

// ---- the loop glue ------------------------------------------------------------

TEST(UpdateLoopGlue, AnUnknownDirectionIsNotReached)
{
    // The loop thread is already running, and a plain fork would copy only the calling thread.
    // This style starts the test program afresh for the death test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern asks for the source file and a line number in the message, so a crash for some
    // other reason doesn't pass. The process dies in a child, and the loop of this one goes on.
    EXPECT_DEATH(ZeltPoll_RegisterFd(nullptr, 0, 2, 2, [](void*) {}, nullptr), "NOT_REACHED .*zelt_poll\\.c:[0-9]+");
    EXPECT_DEATH(ZeltPoll_UnregisterFd(nullptr, 0, -1, 0, [](void*) {}, nullptr), "NOT_REACHED .*zelt_poll\\.c:[0-9]+");
}

::testing::Environment* const loopEnvironment = ::testing::AddGlobalTestEnvironment(new LoopEnvironment);

}  // namespace
