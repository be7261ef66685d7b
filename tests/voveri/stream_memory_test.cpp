// Memory stream, buffer and the transfer helpers.
#include <string>

#include <gtest/gtest.h>

#include "voveri/streams/buffer.h"
#include "voveri/streams/memory.h"
#include "voveri/streams/null.h"
#include "voveri/streams/transfer.h"

using namespace Voveri;

namespace {

TEST(MemoryStream, WritesSeeksAndShowsContentWithoutConsuming)
{
    MemoryStream m(std::string("hello"));
    char c[3];
    ASSERT_EQ(2u, m.read(c, 2));
    EXPECT_EQ("llo", m.readBuffer().toString()) << "looking does not consume";
    // The last argument is an offset from the start of the content, not from the position: 1 gives
    // "ell" although the stream stands at 2.
    ASSERT_EQ(3u, m.peek(c, 3, 1));
    EXPECT_EQ("ell", std::string(c, 3));
    EXPECT_EQ(2, m.tell());

    m.write(std::string("LLO!"));  // overwrites and extends
    EXPECT_EQ("heLLO!", m.str());
    // The content is now 6 bytes long, so two past the end is 8, and the next write leaves bytes 6
    // and 7 as zeros.
    EXPECT_EQ(8, m.seek(2, Stream::END));
    m.write(std::string("x"));  // the gap is filled with zero bytes
    EXPECT_EQ(std::string("heLLO!\0\0x", 9), m.str());
    // The position remains at 9, well past the three bytes that are left.
    m.truncate(3);
    EXPECT_EQ("heL", m.str());
    EXPECT_EQ(0u, m.read(c, 3)) << "position beyond the end reads nothing";
    EXPECT_THROW(m.seek(-1), std::invalid_argument);

    // Buffer-based reads and writes see the same bytes.
    Buffer b;
    m.seek(0);
    // Asking for 10 returns the 3 there are.
    EXPECT_EQ(3u, m.read(b, 10));
    EXPECT_EQ(b, std::string("heL"));
    MemoryStream copy;
    EXPECT_EQ(2u, copy.write(b, 2));
    EXPECT_EQ("he", copy.str());
}

TEST(Buffer, ConsumesFromTheFrontAndGrowsWithoutLosingData)
{
    Buffer b("abc");
    b.consume(1);
    // Only provides room after the "bc" still held. The bytes count as content once produce() is
    // called.
    char* room = b.writeBuffer(100000);
    for (int i = 0; i < 100000; ++i)
        room[i] = static_cast<char>('0' + i % 10);
    b.produce(100000);
    ASSERT_EQ(100002u, b.readAvailable());
    EXPECT_EQ("bc01", b.toString().substr(0, 4));
    // Positions count from the current front: b, c, 0, 1, 2, 3 puts the '3' at 5.
    EXPECT_EQ(5u, b.find('3'));
    // This takes "bc" and 99988 digits, so the next digit is 8 and 12 bytes remain.
    b.consume(99990);
    EXPECT_EQ("890123456789", b.toString());
    b.copyIn(b);  // appending itself
    EXPECT_EQ("890123456789890123456789", b.toString());
    // More than the 24 bytes held, which simply empties the buffer.
    b.consume(1000);
    EXPECT_TRUE(b.empty());
}

TEST(Transfer, CopiesToTheEndOrExactlyTheLengthAsked)
{
    const std::string content(200000, 'q');
    MemoryStream src(content), dst;
    EXPECT_EQ(content.size(), transferStream(src, dst));
    EXPECT_EQ(content, dst.str());

    MemoryStream shortSrc(std::string("12345")), partial;
    EXPECT_EQ(3u, transferStream(shortSrc, partial, 3ULL));
    // Only "45" is left when three more are asked for.
    EXPECT_THROW(transferStream(shortSrc, partial, 3ULL), UnexpectedEofException);
    EXPECT_EQ("12345", partial.str()) << "what arrived is written before the error";

    char buf[4];
    MemoryStream small(std::string("ab"));
    EXPECT_THROW(readExactly(small, buf, 4), UnexpectedEofException);
    // The null stream is at its end from the start, so nothing is copied.
    EXPECT_EQ(0u, transferStream(*NullStream::get(), dst));
}

}  // namespace
