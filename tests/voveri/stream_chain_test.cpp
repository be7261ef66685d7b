// The download chain: a temporary file under a hashing stream under a progress stream.
#include <sys/stat.h>

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/voveri/stream_test_util.h"
#include "voveri/streams/file.h"
#include "voveri/streams/hash.h"
#include "voveri/streams/memory.h"
#include "voveri/streams/null.h"
#include "voveri/streams/progress.h"
#include "voveri/streams/temp.h"
#include "voveri/streams/transfer.h"

using namespace Voveri;

namespace {

// SHA-256 of one million "a" characters (a published test vector).
const char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
// The digest a hash stream must give before any byte has passed through it.
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(StreamChain, TempHashProgressGivesDigestAndFullProgress)
{
    streamtest::ScratchDir dir;
    const std::string prefix = dir.file("Tarvik");
    std::vector<unsigned long long> reports;

    // Each stream wraps the one before it, so a write to `progress` passes through the hash into
    // the file. The test keeps all three pointers to question each layer by itself.
    TempStream::ptr temp(new TempStream(prefix));
    const std::string path = temp->path();
    // The stream completes the prefix with six characters of its own, which are checked below to
    // be letters or digits.
    ASSERT_EQ(prefix.size() + 6, path.size());
    EXPECT_EQ(0u, path.compare(0, prefix.size(), prefix));
    for (char c : path.substr(prefix.size()))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << path;

    HashStream::ptr hash(new HashStream(temp));
    // The first callback is for reads and stays empty, the second is for writes. The last argument
    // is the step that must gather before a report.
    ProgressStream::ptr progress(new ProgressStream(
        hash, ProgressStream::ProgressCallback(),
        [&reports](unsigned long long n) { reports.push_back(n); }, 16384));

    const std::string block(10000, 'a');
    // One write of 10000 stays below the step and two reach 20000, so a report falls on every
    // second write.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(block.size(), progress->write(block.data(), block.size()));
    // Every report at a step carries at least the step.
    for (unsigned long long r : reports)
        EXPECT_GE(r, 16384u);
    const unsigned long long beforeClose =
        std::accumulate(reports.begin(), reports.end(), 0ULL);
    // What has not been reported yet must be less than one step.
    EXPECT_LT(1000000u - beforeClose, 16384u);

    // Closing reports whatever is still pending, so from here on the sum has to match the total
    // exactly.
    progress->close();
    EXPECT_EQ(1000000u, std::accumulate(reports.begin(), reports.end(), 0ULL));
    EXPECT_EQ(kMillionA, hash->hexHash());
    EXPECT_EQ(1000000u, hash->hashedBytes());
    // The upper streams hold on to the lower ones, so the file stream goes only when the last of
    // the three pointers is dropped.
    progress.reset();
    hash.reset();
    temp.reset();

    // Kept after close, with exactly what was written.
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(1000000, st.st_size);

    // Read back through the same kind of chain: same digest, read progress.
    unsigned long long readTotal = 0;
    Stream::ptr file(new FileStream(path));
    HashStream::ptr readHash(new HashStream(file));
    ProgressStream reader(readHash, [&readTotal](unsigned long long n) { readTotal += n; });
    // The null stream swallows the bytes, so this call only serves to pull the whole file through
    // the hash and the counter.
    EXPECT_EQ(1000000u, transferStream(reader, *NullStream::get()));
    EXPECT_EQ(1000000u, readTotal);
    EXPECT_EQ(kMillionA, readHash->hexHash());
}

TEST(StreamChain, TempFilesAreDistinctExclusiveAndOptionallyRemoved)
{
    streamtest::ScratchDir dir;
    // Both use the same prefix, so only the generated part can tell the two files apart.
    TempStream a(dir.file("x")), b(dir.file("x"));
    EXPECT_NE(a.path(), b.path());

    std::string removed;
    {
        TempStream gone(dir.file("y"), true);
        // The path is copied out because the stream is gone by the time the file is looked for.
        removed = gone.path();
        gone.write(std::string("data"));
        gone.close();
    }
    struct stat st;
    EXPECT_NE(0, ::stat(removed.c_str(), &st));

    // A prefix in a missing folder fails with the mapped error, not a crash.
    EXPECT_THROW(TempStream(dir.file("missing/x")), FileNotFoundException);
}

TEST(StreamChain, ProgressReportsAtEachStepFlushAndClose)
{
    struct Case {
        unsigned long long step;
        std::vector<size_t> writes;
        bool flushAtEnd;
        std::vector<unsigned long long> expected;
    };
    // In the second row 4 and 8 stay below the step of 10, the third write reaches 12 and is
    // reported, and the final 9 waits for close. In the first row the step of 0 reports each write
    // at once, but the write of no bytes gives no report.
    const std::vector<Case> cases = {
        {0, {5, 0, 7}, false, {5, 7}},              // every write that moved bytes
        {10, {4, 4, 4, 9}, false, {12, 9}},         // gathered until the step
        {10, {4}, true, {4}},                       // flush reports what is pending
        {10, {25, 3}, false, {25, 3}},              // the rest at close
    };
    for (const Case& c : cases) {
        std::vector<unsigned long long> got;
        MemoryStream::ptr sink(new MemoryStream);
        // The form with one callback counts writes here and counted reads in the read-back above.
        ProgressStream progress(sink, [&got](unsigned long long n) { got.push_back(n); }, c.step);
        for (size_t n : c.writes)
            progress.write(std::string(n, 'z').data(), n);
        if (c.flushAtEnd)
            progress.flush();
        progress.close();
        progress.close();  // nothing more to report
        EXPECT_EQ(c.expected, got) << "step " << c.step;
    }
}

TEST(StreamChain, HashOfNothingAndDigestWhileRunning)
{
    HashStream hash(Stream::ptr(new MemoryStream));
    EXPECT_EQ(kEmpty, hash.hexHash());
    hash.write(std::string("ab"));
    // Finishing a digest normally ends it, so the running state has to survive the question. The
    // "c" that follows must still lead to the digest of "abc".
    std::string midway = hash.hexHash();  // asking does not end the digest
    hash.write(std::string("c"));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hash.hexHash());
    EXPECT_NE(midway, hash.hexHash());
    // A digest covers the bytes in the order they pass, so jumping about has no meaning here even
    // though the memory stream below can do it.
    EXPECT_FALSE(hash.supportsSeek());
    EXPECT_THROW(hash.seek(0), OperationNotSupportedException);
}

TEST(StreamChain, FilterOwnershipDecidesWhetherCloseReachesParent)
{
    streamtest::ScratchDir dir;
    FileStream::ptr owned(new FileStream(dir.file("a"), FileStream::WRITE, FileStream::CREATE));
    FileStream::ptr shared(new FileStream(dir.file("b"), FileStream::WRITE, FileStream::CREATE));
    // The filter is a temporary that is closed and destroyed within the statement, so the checks
    // cover its destructor as well as close().
    HashStream(owned, true).close();
    HashStream(shared, false).close();
    // A closed file stream reports a negative descriptor.
    EXPECT_LT(owned->fd(), 0);
    EXPECT_GE(shared->fd(), 0);
    // An open descriptor number is not proof enough, so the stream is also used once more.
    EXPECT_EQ(3u, shared->write(std::string("abc")));
}

}  // namespace
