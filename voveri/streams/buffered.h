#pragma once
// Read-ahead and write-behind buffering over a parent stream.
//
// Small reads are served from one read-ahead of `bufferSize` bytes; small
// writes are gathered until `bufferSize` bytes are waiting. Requests of at
// least `bufferSize` bytes pass straight through to the parent without a copy.
// Seeking, truncating, size and tell see the logical position and content
// (written-behind bytes included). Pending writes are written out by flush(),
// close(), seek(), a read, and the destructor (whose failures are logged, not
// thrown: call flush() or close() to see them).

#include "voveri/streams/buffer.h"
#include "voveri/streams/filter.h"

namespace Voveri {

class BufferedStream : public FilterStream {
public:
    typedef boost::shared_ptr<BufferedStream> ptr;

    static const size_t DEFAULT_BUFFER_SIZE = 65536;

    explicit BufferedStream(Stream::ptr parent, bool own = true,
                            size_t bufferSize = DEFAULT_BUFFER_SIZE);
    ~BufferedStream() override;

    size_t bufferSize() const { return m_bufferSize; }
    /// Takes effect for the next fill or gather; 0 is taken as 1.
    void bufferSize(size_t size) { m_bufferSize = size ? size : 1; }

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    using FilterStream::write;
    size_t read(Buffer& buffer, size_t length) override;
    size_t read(void* buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override;
    void truncate(long long size) override;
    void flush(bool flushParent = true) override;

    /// Bytes read ahead and not yet handed out / gathered and not yet written.
    size_t readBuffered() const { return m_readBuffer.readAvailable(); }
    size_t writeBuffered() const { return m_writeBuffer.readAvailable(); }

private:
    void flushWrites();
    void dropReadAhead();

    size_t m_bufferSize;
    Buffer m_readBuffer;
    Buffer m_writeBuffer;
};

}  // namespace Voveri
