/*
 * Checks a stream that passes data to or from an inner stream while cutting it into fixed-size
 * blocks and hashing each one. The digests and the total length go into a shared signature object,
 * which outlives the stream, so the tests can inspect it after close or destruction has ended the
 * last short block. Blocks of 3 bytes keep the expected lists short.
 */
#include "daemon/snapshot/signature_stream.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "voveri/streams/memory.h"
#include "voveri/string.h"

namespace {

const char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
const char kSha1Ab[] = "da23614e02469a0d7c7bd1bdab5c9c474b1904dc";
const char kSha1A[] = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";

std::vector<std::string> hexDigests(const Sync::FixedBlockSignature& signature)
{
    std::vector<std::string> result;
    for (size_t i = 0; i < signature.size(); ++i)
        result.push_back(Voveri::hexstringFromData(signature[i]));
    return result;
}

/// Hands out at most `chunk` bytes per read, like a socket or a pipe.
class TrickleStream : public Voveri::Stream {
public:
    TrickleStream(const std::string& content, size_t chunk) : m_content(content), m_chunk(chunk) {}
    bool supportsRead() override { return true; }
    using Voveri::Stream::read;
    size_t read(void* buffer, size_t length) override
    {
        // The offset never passes the content size, so the unsigned subtraction cannot wrap. At
        // the end it gives 0, which callers take as end of data.
        size_t n = std::min(std::min(length, m_chunk), m_content.size() - m_offset);
        memcpy(buffer, m_content.data() + m_offset, n);
        m_offset += n;
        return n;
    }

private:
    std::string m_content;
    size_t m_chunk;
    size_t m_offset = 0;
};

TEST(FixedBlockSignatureStream, WritesMakeOneDigestPerBlockAndCloseEndsThePartialOne)
{
    boost::shared_ptr<Sync::FixedBlockSignature> signature(new Sync::FixedBlockSignature(3));
    Voveri::MemoryStream::ptr sink(new Voveri::MemoryStream);
    Sync::FixedBlockSignatureStream stream(signature, sink, true);
    EXPECT_FALSE(stream.supportsSeek());
    // The first three bytes complete a block and "ab" waits for more.
    EXPECT_EQ(5u, stream.write("abcab", 5));  // one block and a pending two bytes
    EXPECT_EQ(2u, stream.pendingBytes());
    // The "c" completes the second block and "ab" is pending again, so there are two digests until
    // close() adds the third for the short tail.
    EXPECT_EQ(3u, stream.write("cab", 3));  // 2.67 blocks in all
    EXPECT_EQ(2u, signature->size());
    stream.close();
    EXPECT_EQ((std::vector<std::string>{kSha1Abc, kSha1Abc, kSha1Ab}), hexDigests(*signature));
    EXPECT_EQ(8u, signature->totalLength);
    stream.close();  // nothing pending: adds nothing
    EXPECT_EQ(3u, signature->size());
    EXPECT_EQ("abcabcab", sink->str());
}

TEST(FixedBlockSignatureStream, DestructionEndsAPendingBlock)
{
    boost::shared_ptr<Sync::FixedBlockSignature> signature(new Sync::FixedBlockSignature(3));
    {
        // The stream is never closed here; leaving the scope must hash the pending "a", giving two
        // digests for four bytes.
        Sync::FixedBlockSignatureStream stream(signature, Voveri::Stream::ptr(new Voveri::MemoryStream));
        stream.write("abca", 4);
    }
    EXPECT_EQ((std::vector<std::string>{kSha1Abc, kSha1A}), hexDigests(*signature));
    EXPECT_EQ(4u, signature->totalLength);
}

TEST(FixedBlockSignatureStream, ShortReadsHashOnlyWhatCame)
{
    boost::shared_ptr<Sync::FixedBlockSignature> signature(new Sync::FixedBlockSignature(3));
    Sync::FixedBlockSignatureStream stream(
        signature, Voveri::Stream::ptr(new TrickleStream("abcab", 2)), true);
    char buffer[16];
    size_t total = 0;
    std::vector<size_t> sizes;
    // The buffer has room for 16 bytes, but the source gives at most 2 at a time, so five bytes
    // arrive as 2, 2 and 1. The block "abc" ends in the middle of the second read, so hashing must
    // carry over between reads and must not count unused buffer space.
    for (size_t n; (n = stream.read(buffer, sizeof(buffer))) != 0;) {
        sizes.push_back(n);
        total += n;
    }
    EXPECT_EQ((std::vector<size_t>{2, 2, 1}), sizes);
    EXPECT_EQ(5u, signature->totalLength);  // the final read of 0 added nothing
    stream.close();
    EXPECT_EQ((std::vector<std::string>{kSha1Abc, kSha1Ab}), hexDigests(*signature));
}

}  // namespace
