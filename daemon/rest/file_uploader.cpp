#include "daemon/rest/file_uploader.h"

#include <algorithm>
#include <cstring>

#include "daemon/rest/rest_util.h"

namespace Sync {

const uint64_t FileUploader::kDefaultBufferSize;

FileUploader::FileUploader(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool, uint64_t bufferSize)
    : Resource(uri, pool), m_bufferSize(bufferSize), m_fill(0)
{
    if (m_bufferSize == 0) {
        VOVERI_LOG_WARN(rest::logger()) << "Upload buffer size 0 cannot be used; using " << kDefaultBufferSize
                                        << " bytes.";
        m_bufferSize = kDefaultBufferSize;
    }
}

void FileUploader::write(const void* data, size_t length)
{
    if (m_buffer.empty())
        m_buffer.resize(static_cast<size_t>(m_bufferSize));
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const size_t n = std::min(length, m_buffer.size() - m_fill);
        std::memcpy(&m_buffer[m_fill], bytes, n);
        m_fill += n;
        bytes += n;
        length -= n;
        if (m_fill == m_buffer.size())
            postChunk();
    }
}

void FileUploader::flush() { postChunk(); }

void FileUploader::postChunk()
{
    if (m_buffer.empty())
        return;
    const size_t n = m_fill;
    m_fill = 0;
    const unsigned char* chunk = m_buffer.data();
    Connection::HttpRequest::DataCallback source = [chunk, n](Connection::HttpRequestPtr r, void* out,
                                                               unsigned long capacity) -> unsigned long {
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
    if (status == 201 && !location.empty())
        setUri(rest::resolve(getUri(), location));
}

}  // namespace Sync
