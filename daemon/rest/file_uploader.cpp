/*
 * Content is cut into chunks of the buffer size, and each is sent with its own POST. The answer to
 * one chunk may move the uploader's URI, which is where the next chunk goes, so chunks must be
 * sent one after another and in order. Callers write any number of times, then flush() once before
 * using the URI.
 */
#include "daemon/rest/file_uploader.h"

#include <algorithm>
#include <cstring>

#include "daemon/rest/rest_util.h"

namespace Sync {

const uint64_t FileUploader::kDefaultBufferSize;

namespace {

/// Smallest buffer allocated: small files take one allocation.
const size_t kInitialCapacity = 64 * 1024;

} // namespace

FileUploader::FileUploader(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool, uint64_t bufferSize)
    : Resource(uri, pool), m_bufferSize(bufferSize), m_capacity(0), m_fill(0), m_written(false)
{
    if (m_bufferSize == 0) {
        VOVERI_LOG_WARN(rest::logger()) << "Upload buffer size 0 cannot be used; using " << kDefaultBufferSize
                                        << " bytes.";
        m_bufferSize = kDefaultBufferSize;
    }
}

void FileUploader::reserve(size_t needed)
{
    if (needed <= m_capacity)
        return;
    const size_t limit = static_cast<size_t>(m_bufferSize);
    size_t capacity = std::max(std::min(kInitialCapacity, limit), m_capacity * 2);
    // Growth at least doubles but stops at the chunk size. With the default of 1048576, needs of
    // 10, 70000 and 300000 bytes give capacities of 65536, 131072 and 300000. write() never asks
    // for more than a chunk, so the cap cannot fall below the need.
    capacity = std::min(std::max(capacity, needed), limit);
    std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
    if (m_fill)
        std::memcpy(grown.get(), m_buffer.get(), m_fill);
    m_buffer.swap(grown);
    m_capacity = capacity;
}

void FileUploader::write(const void* data, size_t length)
{
    // Set even for a length of 0, so that an empty file still gets its one empty POST from
    // flush().
    m_written = true;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const size_t chunkSize = static_cast<size_t>(m_bufferSize);
    while (length > 0) {
        if (m_fill == 0 && length >= chunkSize) {
            // A whole chunk: no copy needed.
            post(bytes, chunkSize);
            bytes += chunkSize;
            length -= chunkSize;
            continue;
        }
        // Tops up the current chunk. With a chunk size of 4 and 1 byte held, writing 10 bytes
        // posts 3 with the held one, posts 4 directly and keeps 3.
        const size_t n = std::min(length, chunkSize - m_fill);
        reserve(m_fill + n);
        std::memcpy(m_buffer.get() + m_fill, bytes, n);
        m_fill += n;
        bytes += n;
        length -= n;
        if (m_fill == chunkSize)
            postChunk();
    }
}

// Content that is an exact multiple of the chunk size ends with an empty chunk here, and a second
// call would post another.
void FileUploader::flush() { postChunk(); }

void FileUploader::postChunk()
{
    if (!m_written)
        return;
    const size_t n = m_fill;
    // The bytes leave the buffer before the POST: a failed chunk is not sent again.
    m_fill = 0;
    post(m_buffer.get(), n);
}

void FileUploader::post(const unsigned char* chunk, size_t n)
{
    Connection::HttpRequest::DataCallback source = [chunk, n](Connection::HttpRequestPtr r, void* out,
                                                               unsigned long capacity) -> unsigned long {
        // Ends the body. For an empty chunk this also returns before the copy, when the buffer may
        // still be null.
        if (r->bodyOffset >= n)
            return 0;
        const unsigned long count =
            static_cast<unsigned long>(std::min<unsigned long long>(capacity, n - r->bodyOffset));
        std::memcpy(out, chunk + r->bodyOffset, count);
        r->bodyOffset += count;
        return count;
    };
    Connection::HttpRequestPtr request(new Connection::HttpRequest(
        getUri().toString(), Connection::POST, source, Connection::HttpRequest::DataCallback(), n, false));
    request->setContentType("");
    const long status = rest::perform(getPool(), request);
    const std::string location = request->getResponseHeader("Location:");
    // A relative location is resolved against the current URI. Any other answer leaves the URI as
    // it was.
    if (status == 201 && !location.empty())
        setUri(rest::resolve(getUri(), location));
}

}  // namespace Sync
