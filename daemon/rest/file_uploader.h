#pragma once
// File content on its way to the server: buffered in chunks of a fixed
// size, each chunk posted to where the previous answer's "Location:" said.
// After flush() the uploader's URI names the finished upload.

#include <stdint.h>

#include <memory>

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

    /// Appends content, posting every chunk that fills the buffer. A whole
    /// chunk written while the buffer is empty is posted straight from the
    /// caller's memory (the chunks sent are the same).
    void write(const void* data, size_t length);
    /// Posts what the buffer holds (an empty chunk too, once anything was
    /// written); nothing when nothing was ever written.
    void flush();

    uint64_t getBufferSize() const { return m_bufferSize; }

private:
    void postChunk();
    void post(const unsigned char* chunk, size_t n);
    /// Makes room for `needed` bytes in the buffer: it grows with the
    /// content up to the buffer size, so a small file's upload does not
    /// allocate and clear a whole chunk.
    void reserve(size_t needed);

    uint64_t m_bufferSize;
    std::unique_ptr<unsigned char[]> m_buffer;
    size_t m_capacity;
    size_t m_fill;
    bool m_written;  // write was called: flush posts even an empty chunk
};

}  // namespace Sync
