// The engine as another local user or a hostile server would meet it: its
// files' modes, a relay that never accepts, names the engine cannot hold,
// and what its notifications say, through the engine driver.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/twoway/harness.h"

namespace TwoWay {
namespace {

namespace bfs = boost::filesystem;

/// The permission bits at `path`, or -1 when nothing is there.
int modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string octal(int mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return mode < 0 ? std::string("missing") : std::string(text);
}

/// The regular files directly in `folder` whose names start with `prefix`.
std::vector<std::string> filesIn(const std::string& folder, const std::string& prefix = "")
{
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (bfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (bfs::is_regular_file(it->path()) && it->path().filename().string().compare(0, prefix.size(), prefix) == 0)
            out.push_back(it->path().string());
    return out;
}

/// Sets the umask for one test.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_before(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_before); }

private:
    mode_t m_before;
};

class EngineHardening : public TwoWayTest {
protected:
    std::string home(Driver& d) { return bfs::path(d.folder()).parent_path().string(); }
    /// Notification lines naming `part`.
    std::vector<std::string> naming(Driver& d, const std::string& part)
    {
        std::vector<std::string> out;
        for (const std::string& line : d.notifications())
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }
    std::string lines(const std::vector<std::string>& v)
    {
        std::string out;
        for (const std::string& l : v)
            out += l + "\n";
        return out;
    }
};

TEST_F(EngineHardening, EngineFilesArePrivateWhateverTheUmask)
{
    UmaskScope umask(022);
    Driver& alice = makeDriver("alice");
    const std::string data = home(alice) + "/data/Lumora Fennix", cache = home(alice) + "/cache/Lumora Fennix";
    // Folders left readable by an earlier version are tightened.
    bfs::create_directories(data);
    ASSERT_EQ(0, ::chmod(data.c_str(), 0755));
    restartDriver(alice);
    ASSERT_TRUE(alice.running());

    // A download held up by the server: its temporary waits in the cache.
    LmrTest::Fault slow;
    slow.method = "GET";
    slow.path = "/data/api/files/*/data";
    slow.times = 1;
    slow.delayMs = 3000;
    service_->addFault(slow);
    service_->createFile("Docs/a.txt", "content of a");
    TWOWAY_WAIT_REMOTE(!filesIn(cache, "Tarvik").empty(), "the download temporary");
    for (const std::string& temp : filesIn(cache, "Tarvik"))
        EXPECT_EQ(octal(0600), octal(modeOf(temp))) << temp;
    TWOWAY_WAIT_REMOTE(exists(alice.path("Docs/a.txt")) && readFile(alice.path("Docs/a.txt")) == "content of a",
                       "the downloaded file");
    // In the sync folder the file has the mode the user's umask gives.
    EXPECT_EQ(octal(0644), octal(modeOf(alice.path("Docs/a.txt"))));

    const struct {
        std::string path;
        int mode;
    } own[] = {
        {data, 0700},
        {data + "/state.dat", 0600},
        {data + "/state.dat-wal", 0600},
        {data + "/state.dat-shm", 0600},
        {cache, 0700},
        {cache + "/deletecache", 0700},
        {home(alice) + "/state/Lumora Fennix", 0700},
        {alice.logFile(), 0600},
    };
    for (const auto& o : own)
        EXPECT_EQ(octal(o.mode), octal(modeOf(o.path))) << o.path;

    // A file the user made read-only stays so across a new server version.
    ASSERT_EQ(0, ::chmod(alice.path("Docs/a.txt").c_str(), 0444));
    service_->editFile("Docs/a.txt", "content of a, version 2");
    TWOWAY_WAIT_REMOTE(readFile(alice.path("Docs/a.txt")) == "content of a, version 2", "the new version");
    EXPECT_EQ(octal(0444), octal(modeOf(alice.path("Docs/a.txt"))));

    // A file removed on the server waits in the delete cache, private.
    ASSERT_EQ(0, ::chmod(alice.path("Docs/a.txt").c_str(), 0644));
    service_->remove("Docs/a.txt");
    TWOWAY_WAIT_REMOTE(!exists(alice.path("Docs/a.txt")) && !filesIn(cache + "/deletecache").empty(),
                       "the removed file in the delete cache");
    for (const std::string& kept : filesIn(cache + "/deletecache"))
        EXPECT_EQ(octal(0600), octal(modeOf(kept))) << kept;
    EXPECT_EQ(0, alice.stop());
}

// A relay daemon whose socket never accepts (its backlog full, the daemon
// hung): the engine gives up on it and polls the sync folder instead.
TEST_F(EngineHardening, RelayThatNeverAcceptsMeansPolling)
{
    const std::string socketPath = home_ + "/stuck-relay.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof a.sun_path);
    std::strcpy(a.sun_path, socketPath.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 0));
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    Driver& alice = makeDriver("alice", {{"SYNC_RELAYSOCKETPATH", socketPath}});
    restartDriver(alice);  // fails when the start waits for the relay
    writeFile(alice.path("local.txt"), "seen by polling");
    TWOWAY_WAIT(service_->item("local.txt").exists, "the local file on the server\n" << alice.output());
    EXPECT_EQ(0, alice.stop());
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// Names from the server that cannot be local names are refused once, for
// good; the engine's own temporaries never show in a notification.
TEST_F(EngineHardening, RefusedNamesAndTemporariesInNotifications)
{
    Driver& alice = startDriver("alice");
    service_->createFile("Docs/" + std::string(300, 'n'), "long name");
    service_->createFile("Docs/good.txt", "good");
    TWOWAY_WAIT_REMOTE(exists(alice.path("Docs/good.txt")) && alice.count({"type=FILE_DOWNLOADED code=4002 "}) >= 1,
                       "the good file and the refusal\n" << alice.output());
    EXPECT_EQ(0u, alice.count({"code=4003 "})) << alice.output();

    // What the engine leaves beside a file while it moves one across file
    // systems, seen by the watcher before it is renamed into place.
    const std::string temporary = alice.path("Docs/.keep.txt.lumora-moving-921804b0-0");
    writeFile(temporary, "keep");
    TWOWAY_WAIT(alice.logText().find(temporary + " is blacklisted") != std::string::npos,
                "the temporary seen\n" << alice.output());
    ASSERT_EQ(0, ::rename(temporary.c_str(), alice.path("Docs/keep.txt").c_str()));
    TWOWAY_WAIT(service_->item("Docs/keep.txt").exists, "the renamed file on the server\n" << alice.output());
    EXPECT_EQ("", lines(naming(alice, ".lumora-")));

    // Refused for good: a restart does not bring the refusal back.
    const size_t refusals = alice.count({"type=FILE_DOWNLOADED code=4002 "});
    EXPECT_EQ(0, alice.stop());
    restartDriver(alice);
    writeFile(alice.path("marker.txt"), "marker");
    TWOWAY_WAIT(service_->item("marker.txt").exists, "the marker on the server");
    EXPECT_EQ(refusals, alice.count({"type=FILE_DOWNLOADED code=4002 "})) << alice.output();
}

// A folder that could not be read on the server while a file in it was
// uploaded shows an error; once the folder answers again (the upload is
// retried) its error is cleared with kNoError (16), although no event of
// the folder's own follows.
TEST_F(EngineHardening, AFolderErrorIsClearedOnceTheFolderAnswersAgain)
{
    Driver& alice = startDriver("alice");
    bfs::create_directories(alice.path("Docs"));
    writeFile(alice.path("Docs/a.txt"), "a");
    TWOWAY_WAIT(service_->item("Docs/a.txt").exists, "the file on the server\n" << alice.output());
    // Past the time an upload's folder serves the next uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    LmrTest::Fault error;
    error.method = "GET";
    error.path = "/data/api/folders/" + service_->item("Docs").id;
    error.times = 1;
    error.status = 503;
    service_->addFault(error);
    // An edit in place changes the file only, not its folder.
    {
        std::ofstream edit(alice.path("Docs/a.txt"), std::ios::binary | std::ios::trunc);
        edit << "a, edited";
    }
    auto forDocs = [&] { return naming(alice, "path=" + alice.path("Docs") + " "); };
    const size_t before = forDocs().size();
    TWOWAY_WAIT(forDocs().size() > before, "the folder's error\n" << alice.output());
    EXPECT_NE(forDocs()[before].find("type=FILE_UPLOADED code=1000 "), std::string::npos) << lines(forDocs());
    // The upload is tried again after the retry queue's period (30 s).
    ASSERT_EQ(Wait::kMet, waitFor([&] { return service_->content("Docs/a.txt") == "a, edited"; }, false, 90))
        << "the edit on the server\n" << alice.output();
    TWOWAY_WAIT(forDocs().back().find("type=FILE_UPLOADED code=16 ") != std::string::npos,
                "the folder's error cleared\n" << lines(forDocs()));
}

// A folder whose listing cannot be read (a document cut short) is reported
// once and read again after a growing pause; the other folders go on, and
// the folder arrives once it can be read.
TEST_F(EngineHardening, UnreadableListingIsReportedOnceAndTriedLess)
{
    const std::string bad = service_->createFolder("Bad").id;
    service_->createFile("Bad/c.txt", "c");
    service_->createFile("Docs/a.txt", "a");
    service_->createFile("Other/b.txt", "b");
    LmrTest::Fault cut;
    cut.method = "GET";
    cut.path = "/data/api/folders/" + bad + "/ls*";
    cut.truncateBody = 60;
    service_->addFault(cut);
    auto listings = [&] {
        size_t n = 0;
        for (const LmrTest::RequestRecord& r : service_->requests())
            n += r.method == "GET" && r.path() == "/data/api/folders/" + bad + "/ls";
        return n;
    };

    Driver& alice = startDriver("alice", {{"TARVIK_UNREADABLEFOLDERRETRY", "2"}});
    TWOWAY_WAIT(exists(alice.path("Docs/a.txt")) && exists(alice.path("Other/b.txt")),
                "the readable folders\n" << alice.output());
    service_->createFile("Other/new.txt", "new");
    TWOWAY_WAIT(exists(alice.path("Other/new.txt")), "a change beside the unreadable folder\n" << alice.output());
    const std::string badError = "type=FILE_DOWNLOADED code=2500 path=" + alice.path("Bad") + " ";
    EXPECT_EQ(1u, alice.count({badError})) << alice.output();
    // Read at 0, 2, 6, 14 s after the first failure: far fewer reads than
    // the cycles (one a second) that passed.
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_LE(listings(), 4u) << "over at least " << seconds << " s";
    EXPECT_EQ(1u, alice.count({badError})) << alice.output();
    EXPECT_FALSE(exists(alice.path("Bad/c.txt")));

    service_->clearFaults();
    TWOWAY_WAIT(exists(alice.path("Bad/c.txt")), "the folder once it can be read\n" << alice.output());
    TWOWAY_WAIT(alice.count({"type=FILE_DOWNLOADED code=16 path=" + alice.path("Bad") + " "}) == 1,
                "the folder's error cleared\n" << alice.output());
}

}  // namespace
}  // namespace TwoWay
