#pragma once
// A stream over bytes held in memory: readable, writable, seekable.
//
// Writing at the position overwrites and extends; seeking past the end and
// writing there fills the gap with zero bytes. The content can be looked at
// without moving the position.

#include <string>

#include "voveri/streams/buffer.h"
#include "voveri/streams/stream.h"

namespace Voveri {

class MemoryStream : public Stream {
public:
    typedef boost::shared_ptr<MemoryStream> ptr;

    MemoryStream() {}
    /// Starts with a copy of the given content, positioned at its start.
    explicit MemoryStream(const Buffer& content);
    explicit MemoryStream(const std::string& content);

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }
    bool supportsTruncate() override { return true; }

    using Stream::read;
    using Stream::write;
    size_t read(Buffer& buffer, size_t length) override;
    size_t read(void* buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override { return static_cast<long long>(m_data.size()); }
    void truncate(long long size) override;

    /// The whole content, whatever the position.
    const std::string& str() const { return m_data; }
    /// A copy of the whole content as a buffer.
    Buffer buffer() const { return Buffer(m_data); }
    /// A copy of the content from the position to the end (nothing is consumed).
    Buffer readBuffer() const;
    /// Copies up to `length` bytes from `offset` without moving the position.
    size_t peek(void* data, size_t length, size_t offset = 0) const;
    /// Empties the content and rewinds.
    void clear();

private:
    std::string m_data;
    size_t m_position = 0;
};

}  // namespace Voveri
