#pragma once
// A stream over a file descriptor (file, pipe, socket).
//
// Reads and writes are blocking system calls, retried on EINTR; a short write
// is continued until everything is written. Seeking and size are offered when
// the descriptor is seekable (a regular file). System errors throw the kit's
// mapped exceptions (FileNotFoundException, AccessDeniedException,
// OutOfDiskSpaceException, ..., see exception.h).

#include <string>

#include "voveri/streams/stream.h"

namespace Voveri {

class FDStream : public Stream {
public:
    typedef boost::shared_ptr<FDStream> ptr;

    /// Uses `fd`; with `own` the descriptor is closed by close() and by the destructor.
    explicit FDStream(int fd, bool own = true);
    ~FDStream() override;

    /// Sockets close one direction at a time (shutdown); other descriptors do not.
    bool supportsHalfClose() override { return m_fd >= 0 && m_socket; }
    bool supportsRead() override { return m_fd >= 0 && m_canRead; }
    bool supportsWrite() override { return m_fd >= 0 && m_canWrite; }
    bool supportsSeek() override { return m_fd >= 0 && m_seekable; }
    bool supportsSize() override { return m_fd >= 0 && m_seekable; }
    bool supportsTruncate() override { return m_fd >= 0 && m_seekable && m_canWrite; }

    /// Closes the descriptor once every direction it is open for is closed
    /// (only when the stream owns it; otherwise the stream just stops using it).
    /// On a socket, closing one direction shuts it down for the peer.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    using Stream::write;
    size_t read(void* buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override;
    void truncate(long long size) override;
    /// Descriptors keep no buffer of their own: nothing to hand on.
    void flush(bool flushParent = true) override { (void)flushParent; }

    /// Asks the system to put the content on disk (fsync).
    void sync();

    int fd() const { return m_fd; }
    /// Gives the descriptor up: the stream no longer uses or closes it.
    int release();

protected:
    FDStream();
    /// Takes over `fd` (for subclasses that open it themselves).
    void init(int fd, bool own);
    /// Text naming the stream in error messages (the path for files).
    virtual std::string describeTarget() const;
    void checkOpen() const;

private:
    int m_fd = -1;
    bool m_own = false;
    bool m_canRead = false;
    bool m_canWrite = false;
    bool m_seekable = false;
    bool m_socket = false;
    int m_closed = NONE;
};

}  // namespace Voveri
