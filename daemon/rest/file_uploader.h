#pragma once
// File content on its way to the server: buffered in chunks of a fixed
// size, each chunk posted to where the previous answer's "Location:" said.
// After flush() the uploader's URI names the finished upload.

#include <stdint.h>

#include <vector>

#include "daemon/rest/resource.h"

namespace Sync {

class FileUploader : public Resource {
public:
    static const uint64_t kDefaultBufferSize = 1048576;

    /// A buffer size of 0 cannot make progress: the default is used instead.
    FileUploader(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool,
                 uint64_t bufferSize = kDefaultBufferSize);

    void refresh() override {}
    std::string getMediaType() const override { return std::string(); }
    XMLParserEventHandlerPtr createParser() override { return XMLParserEventHandlerPtr(); }

    /// Appends content, posting every chunk that fills the buffer.
    void write(const void* data, size_t length);
    /// Posts what the buffer holds (an empty chunk too, once anything was
    /// written); nothing when nothing was ever written.
    void flush();

    uint64_t getBufferSize() const { return m_bufferSize; }

private:
    void postChunk();

    uint64_t m_bufferSize;
    std::vector<unsigned char> m_buffer;
    size_t m_fill;
};

}  // namespace Sync
