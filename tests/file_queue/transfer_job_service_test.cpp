// Upload and download jobs against the test sync service.

#include <fcntl.h>
#include <openssl/sha.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/temp_scheduler.h"
#include "daemon/file_queue/download_job.h"
#include "daemon/file_queue/upload_job.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/file.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/tarvik_resource.h"
#include "tests/file_queue/test_support.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/config.h"
#include "voveri/string.h"

namespace {

using namespace Sync;

// Hashes the whole string in one call, as a reference for the jobs' block-wise hashes. The result
// is lower-case hex.
std::string sha256Hex(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return Voveri::hexstringFromData(digest, sizeof(digest));
}

// Repeatable text of 26 characters from `seed` on. The step of 7 visits each of them, and i / 251
// shifts the cycle, so the pattern repeats only after 6526 bytes: for seed 'A', index 0 gives 'A',
// 1 gives 'H' and 251 gives 'Q'. A lost or swapped block therefore changes the content.
std::string contentOf(size_t n, char seed = 'A')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return s;
}

// Sets the upload block size for one scope. The destructor puts back the fixed value 1048576, not
// the value found before, so scopes must not be nested; the first upload test counts on that size.
struct BufferSize {
    explicit BufferSize(unsigned long size)
    {
        Voveri::Config::lookup("tarvik.upload.bufsize")->fromString(std::to_string(size));
    }
    ~BufferSize() { Voveri::Config::lookup("tarvik.upload.bufsize")->fromString("1048576"); }
};

// Connects an HTTP pool to the test service and gives each test a fresh local folder. The
// callbacks of the jobs made here write to `reports` and `finished`, so a job must not run on past
// its fixture.
class TransferJobs : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/transfer_jobs.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        LmrTest::TestServiceFixture::SetUp();
        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        serviceRoot.reset(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
        serviceRoot->refresh();
        root = serviceRoot->getRootFolder();
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp: the resources were built on the pool, and the
        // pool talks to the service.
        root.reset();
        serviceRoot.reset();
        pool->stop();
        pool.reset();
        LmrTest::TestServiceFixture::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    std::string writeLocal(const std::string& name, const std::string& content)
    {
        std::string path = dir + "/" + name;
        // The unnamed stream closes at the end of this statement, so the content is written out
        // before a caller takes the file's size and time.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Returns through references because ASSERT_EQ needs a void function; when the call fails,
    // both stay unset. The time is in whole seconds, the nanoseconds are dropped.
    static void stat(const std::string& path, uint64_t& size, int64_t& mtime)
    {
        struct ::stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        size = st.st_size;
        mtime = st.st_mtim.tv_sec;
    }

    /// An upload job for a local file, recording its progress and finish.
    boost::shared_ptr<UploadJob> uploadJob(const std::string& path, int64_t mtimeDelta = 0)
    {
        uint64_t size;
        int64_t mtime;
        stat(path, size, mtime);
        // A non-zero delta queues the job with a time the file does not have: -5 makes it look
        // written five seconds earlier.
        mtime += mtimeDelta;
        boost::shared_ptr<UploadJob> job(new UploadJob(
            [](Job::ptr) {}, [this](Job::ptr) { ++finished; }, path, root, size, mtime));
        // The values are increments, not running totals: 3 MiB arrives as three times 1048576.
        job->Progress.connect([this](Job&, unsigned long long n) { reports.push_back(n); });
        return job;
    }

    TempScheduler scheduler;
    std::string dir;
    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    Folder::ptr root;
    std::vector<unsigned long long> reports;
    int finished = 0;
};

} // namespace

TEST_F(TransferJobs, UploadsReportProgressAndHashTheContent)
{
    // A report needs at least 16384 new bytes: 10000 stays below that and gives none, 20000 fits
    // into one block and gives one, and 3 << 20 is three blocks of 1048576. The empty file checks
    // that a hash exists even when there was nothing to read.
    struct Case {
        size_t size;
        std::vector<unsigned long long> reports;
    } cases[] = {
        {0, {}},
        {10000, {}},
        {20000, {20000}},
        {3 << 20, {1048576, 1048576, 1048576}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        reports.clear();
        std::string name = "up" + std::to_string(c.size) + ".bin";
        std::string content = contentOf(c.size);
        boost::shared_ptr<UploadJob> job = uploadJob(writeLocal(name, content));
        job->run(pool);
        ASSERT_FALSE(job->getError());
        EXPECT_EQ(c.reports, reports);
        EXPECT_EQ(sha256Hex(content), job->getHash());
        // Running the job only hands the content to its uploader; this call makes the file from
        // it, with the job's hash. It must come after run().
        File::ptr file = root->createFile(name, 1700000000, job->getHash(), c.size, job->getUploader());
        ASSERT_TRUE(file);
        EXPECT_TRUE(content == service.content(name));
    }
    // The known digest of empty input checks the helper itself, which the expectations above rely
    // on.
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              sha256Hex(""));
}

TEST_F(TransferJobs, UploadStopsWhenTheFileChanges)
{
    // Four blocks of 4096 make up one report of 16384, and the 40000 bytes leave more to read
    // after it, so a change made at the first report must be noticed at a later block.
    BufferSize small(4096);
    struct Case {
        const char* name;
        int64_t mtimeDelta;  // queued with another time than the file has
        void (*change)(const std::string& path);  // done at the first progress report
        void (*before)(const std::string& path);  // done after queueing, before the run
    } cases[] = {
        {"changed before the first block", -5, nullptr, nullptr},
        // The first read meets the end of the file: the end is checked too.
        {"emptied before the first block, time kept", 0, nullptr,
         [](const std::string& p) {
             // Saves the times, empties the file and puts the times back: the recorded time still
             // matches and only the size, 40000 against 0, tells.
             struct ::stat st;
             ::stat(p.c_str(), &st);
             ASSERT_EQ(0, ::truncate(p.c_str(), 0));
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
        {"removed mid-way", 0, [](const std::string& p) { ::unlink(p.c_str()); }, nullptr},
        {"replaced by a folder", 0,
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0700);
         },
         nullptr},
        {"rewritten within the same second", 0,
         [](const std::string& p) {
             struct ::stat st;
             ::stat(p.c_str(), &st);
             // Opening with in and out avoids truncation, so seven bytes change and the size stays
             // 40000. The stream closes here, before the time is set; a later write would replace
             // that time.
             std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "changed";
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             // One nanosecond on, with the seconds untouched: 5 becomes 6, and 999999999 wraps to
             // 0, which still differs. Comparing whole seconds would miss this change.
             times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        std::string path = writeLocal(std::string("mod_") + std::to_string(&c - cases), contentOf(40000));
        boost::shared_ptr<UploadJob> job = uploadJob(path, c.mtimeDelta);
        // Has to follow uploadJob(), which takes the size and time from the unchanged file.
        if (c.before)
            c.before(path);
        if (c.change)
            job->Progress.connect([&](Job&, unsigned long long) { c.change(path); });
        service.clearRequests();
        job->run(pool);
        ASSERT_TRUE(job->getError());
        // The job stores its error instead of throwing from run(); rethrowing it gives access to
        // its type.
        EXPECT_THROW(boost::rethrow_exception(job->getError()), FileModifiedException);
        if (!c.change) {
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(service.requests().empty());  // nothing reached the uploader
        } else {
            // Exactly one report: going on to the end would have produced a second one at 32768
            // bytes.
            EXPECT_EQ(std::vector<unsigned long long>{16384}, reports);
        }
        ::rmdir(path.c_str());
    }
}

TEST_F(TransferJobs, CancelledUploadEndsAtTheNextBlock)
{
    // Each block is as large as one report, so the cancel comes after the first of five blocks.
    BufferSize small(16384);
    std::string content = contentOf(5 * 16384);
    boost::shared_ptr<UploadJob> job = uploadJob(writeLocal("cancel.bin", content));
    job->Progress.connect([&](Job& self, unsigned long long) { self.cancel(); });
    job->run(pool);
    EXPECT_EQ(Job::kStateCancelled, job->getState());
    EXPECT_FALSE(job->getError());
    EXPECT_EQ(1, finished);  // from the cancel only
    EXPECT_EQ(sha256Hex(content.substr(0, 16384)), job->getHash());
}

TEST_F(TransferJobs, LargeBlocksReadAheadAreCheckedBeforeTheyAreSent)
{
    // Blocks large enough to be hashed, and the next one read, while the
    // current one is posted.
    const size_t block = 256 * 1024;
    BufferSize large(block);
    const std::string content = contentOf(4 * block, 'd');
    struct Case {
        const char* name;
        bool cancel;  // else the file is removed at the first report
    } cases[] = {{"cancelled", true}, {"removed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeLocal(std::string("ahead_") + c.name, content);
        boost::shared_ptr<UploadJob> job = uploadJob(path);
        // At the first report the next block may already be in memory, so only a check made after
        // the read and before the post can hold it back.
        job->Progress.connect([&](Job& self, unsigned long long) {
            if (c.cancel)
                self.cancel();
            else
                ::unlink(path.c_str());
        });
        service.clearRequests();
        finished = 0;
        job->run(pool);
        std::vector<uint64_t> posted;
        for (const LmrTest::RequestRecord& r : service.requests())
            if (r.method == "POST")
                posted.push_back(r.bodySize);
        if (c.cancel) {
            EXPECT_EQ(Job::kStateCancelled, job->getState());
            EXPECT_FALSE(job->getError());
            // The block read ahead is neither sent nor hashed; the flush posts an empty chunk.
            EXPECT_EQ(sha256Hex(content.substr(0, block)), job->getHash());
            EXPECT_EQ((std::vector<uint64_t>{block, 0}), posted);
        } else {
            // Unlike a cancel, a changed file ends the job without the empty flush chunk.
            ASSERT_TRUE(job->getError());
            EXPECT_THROW(boost::rethrow_exception(job->getError()), FileModifiedException);
            EXPECT_EQ(std::vector<uint64_t>{block}, posted);
        }
    }
}

TEST_F(TransferJobs, DownloadsCheckTheServerHash)
{
    // One block, and several (written and hashed while the rest arrives).
    for (size_t size : {size_t(200000), size_t(3 << 20) + 123}) {
    SCOPED_TRACE(size);
    std::string content = contentOf(size, 'b');
    const std::string name = "down" + std::to_string(size) + ".bin";
    service.createFile(name, content);
    LmrTest::ItemInfo info = service.item(name);
    File::ptr file(new File(Voveri::URI(info.uri), pool));
    file->refresh();
    ASSERT_EQ(content.size(), file->getSize());

    // The content is the same in both runs and only the hash the job compares it with differs. The
    // first case shows that the comparison ignores the case of the hex letters.
    struct Case {
        const char* name;
        std::string serverHash;
        bool matches;
    } cases[] = {
        {"upper-case hash", boost::algorithm::to_upper_copy(sha256Hex(content)), true},
        {"mismatch", sha256Hex("other"), false},
    };
    std::vector<std::string> temps;
    finished = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the messages searched below come from this run only.
        testsupport::LogScope log("tarvik:download_job");
        reports.clear();
        file->setHash(c.serverHash);
        boost::shared_ptr<DownloadJob> job(new DownloadJob(
            [](Job::ptr) {}, [this](Job::ptr) { ++finished; }, dir + "/down.bin", file));
        job->Progress.connect([this](Job&, unsigned long long n) { reports.push_back(n); });
        job->run(pool);
        temps.push_back(job->getTempPath());
        std::ifstream in(job->getTempPath(), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == content);  // the temporary stays in both cases
        unsigned long long reported = 0;
        for (unsigned long long r : reports) {
            EXPECT_GE(r, 16384u);
            reported += r;
        }
        // Asks for at least one report and no more than the content: a sum of 0 would wrap to the
        // largest value here and fail. With the next line, 200000 bytes allow sums from 183617 to
        // 200000, as a rest below 16384 goes unreported.
        EXPECT_GT(content.size(), reported - 1);
        EXPECT_LT(content.size() - reported, 16384u);
        if (c.matches) {
            EXPECT_FALSE(job->getError());
        } else {
            ASSERT_TRUE(job->getError());
            EXPECT_THROW(boost::rethrow_exception(job->getError()), HashMismatchException);
            bool named = false;
            // One message has to hold both hashes, the expected and the actual one; two messages
            // with one each do not count.
            for (const std::string& m : log->messages())
                named |= m.find(c.serverHash) != std::string::npos &&
                         m.find(sha256Hex(content)) != std::string::npos;
            EXPECT_TRUE(named);
        }
    }
    EXPECT_EQ(2, finished);
    EXPECT_NE(temps[0], temps[1]);  // two runs, two temporaries
    EXPECT_EQ(0u, temps[0].find(GetTempDownloadPath()));
    EXPECT_EQ(GetTempDownloadPath().size() + 6, temps[0].size());
    }
}

TEST_F(TransferJobs, AFailedWriteOfTheTemporaryEndsTheDownloadWithItsError)
{
    // Several blocks, the second of which cannot be stored: the file-size
    // limit stands in for a full disk (the service only reads meanwhile).
    const std::string content = contentOf(4 << 20, 'c');
    service.createFile("big.bin", content);
    File::ptr file(new File(Voveri::URI(service.item("big.bin").uri), pool));
    file->refresh();
    boost::shared_ptr<DownloadJob> job(
        new DownloadJob([](Job::ptr) {}, [this](Job::ptr) { ++finished; }, dir + "/big.bin", file));
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards without privileges.
    struct rlimit limited = saved;
    // 1572864 bytes: the first mebibyte of the 4 MiB fits, the second does not.
    limited.rlim_cur = (3 << 20) / 2;
    // By default this signal would end the process; when it is ignored, write() fails with EFBIG.
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    // The limit holds for the whole process, so it is lifted right after the run, before an
    // assertion can leave the test.
    job->run(pool);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(1, finished);
    ASSERT_TRUE(job->getError());
    try {
        boost::rethrow_exception(job->getError());
    } catch (const Voveri::NativeException& e) {
        EXPECT_EQ(EFBIG, e.error());
    } catch (...) {
        ADD_FAILURE() << "not the file's own error";
    }
    EXPECT_EQ(0, ::access(job->getTempPath().c_str(), F_OK));  // kept for the finish callback
}

TEST_F(TransferJobs, FailedAndCancelledDownloads)
{
    service.createFile("small.bin", contentOf(10000));
    service.createFile("gone.bin", "x");
    service.createFile("cancel.bin", contentOf(100000));
    // Refreshes at once, so the object for gone.bin is filled in while the item still exists and
    // only the download meets the missing file.
    auto fileAt = [&](const std::string& name) {
        File::ptr f(new File(Voveri::URI(service.item(name).uri), pool));
        f->refresh();
        return f;
    };
    File::ptr small = fileAt("small.bin"), gone = fileAt("gone.bin"), cancel = fileAt("cancel.bin");
    service.remove("gone.bin");

    // A small download reports no progress.
    boost::shared_ptr<DownloadJob> job(
        new DownloadJob([](Job::ptr) {}, [](Job::ptr) {}, dir + "/small.bin", small));
    job->Progress.connect([this](Job&, unsigned long long n) { reports.push_back(n); });
    job->run(pool);
    EXPECT_FALSE(job->getError());
    EXPECT_TRUE(reports.empty());

    // A failing status: the HTTP layer's exception is stored.
    job.reset(new DownloadJob([](Job::ptr) {}, [](Job::ptr) {}, dir + "/gone.bin", gone));
    job->run(pool);
    ASSERT_TRUE(job->getError());
    EXPECT_THROW(boost::rethrow_exception(job->getError()), Sync::NotFoundException);
    // A failed download leaves its temporary in place, while the cancelled one below loses it.
    EXPECT_EQ(0, ::access(job->getTempPath().c_str(), F_OK));

    // Cancelled while running: content still fetched, then the temporary goes.
    int calls = 0;
    job.reset(new DownloadJob([](Job::ptr) {}, [&](Job::ptr) { ++calls; }, dir + "/cancel.bin",
                              cancel));
    // 100000 bytes give at least one report, so the cancel does happen.
    job->Progress.connect([](Job& self, unsigned long long) { self.cancel(); });
    job->run(pool);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(Job::kStateCancelled, job->getState());
    EXPECT_NE(0, ::access(job->getTempPath().c_str(), F_OK));
}

TEST_F(TransferJobs, StaleDownloadTemporariesAreRemoved)
{
    std::string prefix = GetTempDownloadPath();
    // One name meets both conditions: old1 has a six-character suffix and an old time, fresh has
    // such a suffix but was just written, and other is old but its suffix has eleven characters.
    std::string old1 = prefix + "abc123", fresh = prefix + "def456", other = prefix + "toolongname";
    for (const std::string& p : {old1, fresh, other})
        std::ofstream(p) << "x";
    // Access and modification time, both 1000 seconds after the epoch, far past the age limit.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, old1.c_str(), times, 0);
    ::utimensat(AT_FDCWD, other.c_str(), times, 0);
    EXPECT_EQ(1u, DownloadJob::removeStaleTemporaries(3600));
    EXPECT_NE(0, ::access(old1.c_str(), F_OK));
    EXPECT_EQ(0, ::access(fresh.c_str(), F_OK));
    EXPECT_EQ(0, ::access(other.c_str(), F_OK));
}
