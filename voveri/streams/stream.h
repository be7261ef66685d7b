#pragma once
// The byte stream interface of the kit.
//
// A stream reads, writes, seeks, reports its size and so on, as far as its
// kind allows (ask the supports... queries first). Reads may return fewer
// bytes than asked for and return 0 only at the end of the stream. Writes
// return how many bytes were taken; every stream of the kit takes all of them
// (short writes of the system are retried), so a write returns its length or
// throws.
//
// A stream object is not safe for simultaneous use by two threads or fibers;
// distinct streams may be used concurrently. Blocking system calls block the
// calling thread, also when it runs fibers.

#include <cstddef>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "voveri/exception.h"

namespace Voveri {

class Buffer;

/// An operation the stream does not offer (reading a write-only stream,
/// seeking a pipe, ...).
class OperationNotSupportedException : public Exception {
public:
    OperationNotSupportedException() : Exception("Operation not supported by this stream") {}
    explicit OperationNotSupportedException(const std::string& message) : Exception(message) {}
};

/// The stream ended before the number of bytes that was required.
class UnexpectedEofException : public Exception {
public:
    UnexpectedEofException() : Exception("Unexpected end of stream") {}
    explicit UnexpectedEofException(const std::string& message) : Exception(message) {}
};

/// A stream used after it was closed.
class StreamClosedException : public Exception {
public:
    StreamClosedException() : Exception("Stream is closed") {}
    explicit StreamClosedException(const std::string& message) : Exception(message) {}
};

class Stream : boost::noncopyable {
public:
    typedef boost::shared_ptr<Stream> ptr;

    /// Directions of a close; BOTH closes the stream.
    enum CloseType { NONE = 0x00, READ = 0x01, WRITE = 0x02, BOTH = 0x03 };
    /// Origin of a seek.
    enum Anchor { BEGIN, CURRENT, END };

    virtual ~Stream() {}

    virtual bool supportsHalfClose() { return false; }
    virtual bool supportsRead() { return false; }
    virtual bool supportsWrite() { return false; }
    virtual bool supportsSeek() { return false; }
    virtual bool supportsTell() { return supportsSeek(); }
    virtual bool supportsSize() { return false; }
    virtual bool supportsTruncate() { return false; }

    /// Closes the given directions (a stream without half-close closes
    /// entirely once every direction it was opened for is closed). Buffered
    /// data is written out first. Closing twice is harmless.
    virtual void close(CloseType type = BOTH) { (void)type; }

    /// Appends up to `length` bytes to `buffer`; returns the count, 0 at the end.
    /// The default goes through read(void*, size_t).
    virtual size_t read(Buffer& buffer, size_t length);
    /// Reads up to `length` bytes into `buffer`; returns the count, 0 at the end.
    /// The default goes through read(Buffer&, size_t).
    virtual size_t read(void* buffer, size_t length);

    /// Writes up to `length` bytes from the start of `buffer` (the buffer is not
    /// consumed); returns the count. The default goes through write(const void*, size_t).
    virtual size_t write(const Buffer& buffer, size_t length);
    /// Writes up to `length` bytes; returns the count. The default goes
    /// through write(const Buffer&, size_t).
    virtual size_t write(const void* buffer, size_t length);
    /// Writes the whole string (looping over short writes).
    size_t write(const std::string& text);

    /// Moves the position; returns the new position from the beginning.
    virtual long long seek(long long offset, Anchor anchor = BEGIN);
    /// The current position (seek(0, CURRENT)).
    long long tell() { return seek(0, CURRENT); }
    /// The size of the stream's content, including data still buffered for writing.
    virtual long long size();
    /// Cuts or extends the content to `size` bytes; the position is unchanged.
    virtual void truncate(long long size);
    /// Hands buffered data on; with `flushParent` also asks the stream below to.
    virtual void flush(bool flushParent = true) { (void)flushParent; }
};

}  // namespace Voveri
