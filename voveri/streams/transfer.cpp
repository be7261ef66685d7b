/*
 * Both transferStream() forms run the same chunked loop, which reads a piece, writes it out
 * completely through writeAll() and repeats. The helpers turn single reads and writes, which may
 * move fewer bytes than asked, into complete ones.
 */
#include "voveri/streams/transfer.h"

#include <algorithm>
#include <vector>

namespace Voveri {

namespace {

const size_t kChunk = 65536;

unsigned long long copy(Stream& src, Stream& dst, unsigned long long limit, bool exact)
{
    // A small limit gets a small buffer, and a limit of 0 still gets one byte although the loop
    // never runs.
    std::vector<char> chunk(static_cast<size_t>(std::min<unsigned long long>(kChunk, limit ? limit : 1)));
    unsigned long long total = 0;
    while (total < limit) {
        // Never asking for more than the rest leaves later bytes in the source: for 100000 bytes,
        // full reads take 65536 and then 34464.
        size_t want = static_cast<size_t>(std::min<unsigned long long>(chunk.size(), limit - total));
        size_t count = src.read(chunk.data(), want);
        if (count == 0) {
            // Earlier chunks have already been written to the destination when this throws.
            if (exact)
                VOVERI_THROW(UnexpectedEofException());
            break;
        }
        writeAll(dst, chunk.data(), count);
        total += count;
    }
    return total;
}

}  // namespace

unsigned long long transferStream(Stream& src, Stream& dst)
{
    // The largest 64-bit value serves as "no limit", so only the end of the source stops the loop.
    return copy(src, dst, ~0ULL, false);
}

unsigned long long transferStream(Stream& src, Stream& dst, unsigned long long length)
{
    return copy(src, dst, length, true);
}

void writeAll(Stream& dst, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        size_t count = dst.write(static_cast<const void*>(p + done), length - done);
        if (count == 0)
            VOVERI_THROW(Exception("Stream accepted no bytes"));
        done += count;
    }
}

size_t readAll(Stream& src, void* data, size_t length)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        size_t count = src.read(static_cast<void*>(p + done), length - done);
        // The end of the stream is no error here; the caller sees it as a count below `length`.
        if (count == 0)
            break;
        done += count;
    }
    return done;
}

void readExactly(Stream& src, void* data, size_t length)
{
    // On failure the start of `data` has already been overwritten with the bytes that did arrive.
    if (readAll(src, data, length) != length)
        VOVERI_THROW(UnexpectedEofException());
}

}  // namespace Voveri
