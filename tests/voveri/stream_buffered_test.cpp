// Buffered stream: read-ahead, write-behind, pass-through of big requests and
// a logical position that matches an unbuffered stream.
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/voveri/stream_test_util.h"
#include "voveri/streams/buffered.h"
#include "voveri/streams/fd.h"
#include "voveri/streams/file.h"
#include "voveri/streams/memory.h"

using namespace Voveri;

namespace {

// Records the sizes of the reads and writes that reach the parent.
class CountingStream : public FilterStream {
public:
    explicit CountingStream(Stream::ptr parent) : FilterStream(parent) {}
    using FilterStream::read;
    using FilterStream::write;
    // Notes the length asked for, not the length returned, so a read-ahead shows as the full
    // buffer size even when the parent holds less.
    size_t read(void* buffer, size_t length) override
    {
        reads.push_back(length);
        return FilterStream::read(buffer, length);
    }
    size_t write(const void* buffer, size_t length) override
    {
        writes.push_back(length);
        return FilterStream::write(buffer, length);
    }
    std::vector<size_t> reads, writes;
};

// Member order matters: each stream is built on the one declared before it, and `buffered` is
// destroyed first, while the streams it flushes into still exist. Keeping `memory` and `counter`
// at hand lets a test look beneath the buffer.
struct Fixture {
    explicit Fixture(const std::string& content = "", size_t bufferSize = 16)
        : memory(new MemoryStream(content)),
          counter(new CountingStream(memory)),
          buffered(counter, true, bufferSize)
    {
    }
    boost::shared_ptr<MemoryStream> memory;
    boost::shared_ptr<CountingStream> counter;
    BufferedStream buffered;
};

TEST(BufferedStream, SmallRequestsAreGatheredBigOnesPassStraightThrough)
{
    Fixture f(std::string(100, 'r'));
    char small[4], big[40];
    EXPECT_EQ(4u, f.buffered.read(small, 4));
    EXPECT_EQ(4u, f.buffered.read(small, 4));
    EXPECT_EQ(std::vector<size_t>{16}, f.counter->reads) << "one read-ahead serves both";
    // Of the 16 bytes read ahead 8 are left. They are returned as a short read, without asking the
    // parent for the other 32.
    EXPECT_EQ(8u, f.buffered.read(big, 40)) << "the rest of the read-ahead first";
    // Now the buffer is empty and 40 is more than its 16 bytes, so the request goes to the parent
    // at its own size.
    EXPECT_EQ(40u, f.buffered.read(big, 40));
    EXPECT_EQ((std::vector<size_t>{16, 40}), f.counter->reads) << "no copy through the buffer";

    Fixture w;
    w.buffered.write(std::string(5, 'a'));
    w.buffered.write(std::string(5, 'b'));
    // Together the two writes make 10 bytes, which fit in the buffer of 16, so the parent has seen
    // nothing yet.
    EXPECT_TRUE(w.counter->writes.empty());
    EXPECT_EQ(10, w.buffered.tell());
    EXPECT_EQ(10, w.buffered.size()) << "size sees written-behind bytes";
    // The 10 pending bytes have to go out before these 50 or the content would be out of order.
    // Only the last write's size is checked, which leaves open how the pending bytes are sent.
    w.buffered.write(std::string(50, 'c'));
    EXPECT_EQ(std::string(5, 'a') + std::string(5, 'b') + std::string(50, 'c'), w.memory->str());
    EXPECT_EQ(50u, w.counter->writes.back()) << "big write went straight through";
}

TEST(BufferedStream, WriteAfterReadLandsAtTheLogicalPosition)
{
    Fixture f("0123456789");
    char buf[3];
    // The buffer of 16 takes in all ten bytes, so the parent stands at 10 while the logical
    // position is 3.
    ASSERT_EQ(3u, f.buffered.read(buf, 3));  // the parent has read all ten
    EXPECT_EQ(3, f.buffered.tell());
    // The seven unread bytes must be given up and the parent moved back from 10 to 3, otherwise
    // the X would land at the end.
    f.buffered.write(std::string("X"));
    f.buffered.flush();
    EXPECT_EQ("012X456789", f.memory->str());
    // The X took position 3, so reading goes on at 4 and ends at 7.
    ASSERT_EQ(3u, f.buffered.read(buf, 3));
    EXPECT_EQ("456", std::string(buf, 3));
    // Cutting to 6 bytes does not pull the position back: it stays at 7, one past the new end.
    f.buffered.truncate(6);
    EXPECT_EQ(7, f.buffered.tell());
    EXPECT_EQ("012X45", f.memory->str());
}

// A seeded random walk of operations, checked step by step against the same
// operations on an unbuffered memory stream.
TEST(BufferedStream, BehavesLikeTheUnbufferedStream)
{
    // The fixed seed makes a failing step come up again on the next run, and the trace below names
    // it.
    std::mt19937 random(12345);
    for (size_t bufferSize : {1u, 7u, 64u}) {
        Fixture f("initial content of the stream", bufferSize);
        MemoryStream plain(std::string("initial content of the stream"));
        for (int step = 0; step < 3000; ++step) {
            const int op = random() % 7;
            // From zero to just over three buffers: 0 to 4 bytes for size 1, 0 to 22 for size 7, 0
            // to 193 for size 64. That covers both gathered requests and those that pass straight
            // through.
            const size_t length = random() % (bufferSize * 3 + 2);
            SCOPED_TRACE("buffer " + std::to_string(bufferSize) + " step " +
                         std::to_string(step) + " op " + std::to_string(op));
            switch (op) {
            case 0:
            case 1: {
                std::string a(length, '\0'), b(length, '\0');
                size_t na = f.buffered.read(&a[0], length);
                // A buffered read may be shorter; read as much from the plain one.
                size_t nb = plain.read(&b[0], na);
                ASSERT_EQ(na, nb);
                ASSERT_EQ(a.substr(0, na), b.substr(0, nb));
                // A read of length zero returns 0 anywhere, so only a longer one that returns 0
                // says something about the end.
                if (length && na == 0) {
                    ASSERT_GE(plain.tell(), plain.size()) << "a read of 0 means the end";
                }
                break;
            }
            case 2:
            case 3: {
                // The letter changes with the step, so bytes that end up in the wrong place show
                // in the comparison.
                std::string data(length, static_cast<char>('a' + step % 26));
                ASSERT_EQ(f.buffered.write(data.data(), length), plain.write(data.data(), length));
                break;
            }
            case 4: {
                // Reaches up to four bytes past the end, so a later write has to fill a gap in
                // both streams alike.
                long long to = random() % (plain.size() + 5);
                ASSERT_EQ(plain.seek(to), f.buffered.seek(to));
                break;
            }
            case 5: {
                // Moves by -4 to 4. A move that would end before the start is replaced by 0,
                // because a negative position is an error and not part of this walk.
                long long by = static_cast<long long>(random() % 9) - 4;
                if (plain.tell() + by < 0)
                    by = 0;
                ASSERT_EQ(plain.seek(by, Stream::CURRENT), f.buffered.seek(by, Stream::CURRENT));
                break;
            }
            case 6:
                // Only about one in four of these steps truncates, which keeps the content from
                // being cut down all the time. The target may also be up to two bytes past the end
                // and so extend the stream.
                if (random() % 4 == 0) {
                    long long to = random() % (plain.size() + 3);
                    plain.truncate(to);
                    f.buffered.truncate(to);
                }
                ASSERT_EQ(plain.size(), f.buffered.size());
                break;
            }
            // Checked after every operation, as a position that has drifted would otherwise show
            // only much later as wrong content.
            ASSERT_EQ(plain.tell(), f.buffered.tell());
        }
        // Bytes may still be waiting in the buffer, and the memory stream has them only after a
        // flush.
        f.buffered.flush();
        EXPECT_EQ(plain.str(), f.memory->str());
    }
}

TEST(BufferedStream, AppendFileSizeCountsPendingBytesAndDestructorFlushes)
{
    streamtest::ScratchDir dir;
    const std::string path = dir.file("log");
    streamtest::writeFile(path, "12345");
    {
        Stream::ptr file(new FileStream(path, FileStream::APPEND, FileStream::OPEN_OR_CREATE));
        BufferedStream log(file, true, 4096);
        log.write(std::string("678"));
        EXPECT_EQ("12345", streamtest::readFile(path));
        // Five bytes in the file and three still in the buffer.
        EXPECT_EQ(8, log.size());
        // Nothing flushes after this write, so the content read after the block shows that the
        // destructor did.
        log.write(std::string("9"));
    }
    EXPECT_EQ("123456789", streamtest::readFile(path));
}

// On a socket the two directions are independent: a write must not drop
// bytes already read ahead.
TEST(BufferedStream, DuplexParentKeepsReadAheadAcrossWrites)
{
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FDStream peer(fds[1]);
    BufferedStream local(Stream::ptr(new FDStream(fds[0])), true, 64);
    peer.write(std::string("hello world"));
    char buf[16];
    // The read asks for more than five bytes but must be content with the eleven that are there.
    // Waiting for a full 64 would block, as the peer sends no more for now.
    ASSERT_EQ(5u, local.read(buf, 5));
    local.write(std::string("ping"));
    // Four bytes stay in the buffer of 64 without this, and the peer's read would wait for them
    // without end.
    local.flush();
    ASSERT_EQ(4u, peer.read(buf, sizeof(buf)));
    EXPECT_EQ("ping", std::string(buf, 4));
    // These six bytes were read ahead before the write. A socket cannot seek back, so dropping
    // them would have lost them for good.
    ASSERT_EQ(6u, local.read(buf, sizeof(buf)));
    EXPECT_EQ(" world", std::string(buf, 6));

    // Closing the write side tells the peer the end; reading still works.
    EXPECT_TRUE(local.supportsHalfClose());
    // Shuts down one direction only: the peer reads the end, yet its own bytes still arrive here.
    local.close(Stream::WRITE);
    EXPECT_EQ(0u, peer.read(buf, sizeof(buf)));
    peer.write(std::string("bye"));
    ASSERT_EQ(3u, local.read(buf, sizeof(buf)));
    EXPECT_EQ("bye", std::string(buf, 3));
}

}  // namespace
