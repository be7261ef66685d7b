/*
 * Gathers small writes and reads ahead for small reads, so that the parent sees fewer, larger
 * calls. On a seekable parent the two buffers are not filled together: a read first writes out
 * what is gathered, and a write first moves the parent back over what was read ahead. The logical
 * position is thus the parent's position minus the unread bytes plus the unwritten ones. A parent
 * that cannot seek keeps its read-ahead across writes.
 */
#include "voveri/streams/buffered.h"

#include <algorithm>
#include <cstring>

#include "voveri/log.h"

namespace Voveri {

namespace {
Logger::ptr streamLog()
{
    static Logger::ptr log = Log::lookup("voveri:streams");
    return log;
}
}  // namespace

const size_t BufferedStream::DEFAULT_BUFFER_SIZE;

// A size of 0 becomes 1, so that, with nothing held, each non-empty request goes straight to the
// parent.
BufferedStream::BufferedStream(Stream::ptr parent, bool own, size_t bufferSize)
    : FilterStream(std::move(parent), own), m_bufferSize(bufferSize ? bufferSize : 1)
{
}

BufferedStream::~BufferedStream()
{
    if (m_writeBuffer.empty())
        return;
    // An exception leaving a destructor would end the program, so it stops here.
    try {
        flushWrites();
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(streamLog()) << "Buffered data lost when its stream was destroyed: "
                                      << describe(e);
    }
}

void BufferedStream::flushWrites()
{
    // The parent may accept only a part. Each accepted part is consumed at once, so after an
    // exception only bytes not reported as accepted remain for a later attempt.
    while (!m_writeBuffer.empty()) {
        size_t count = parent()->write(m_writeBuffer, m_writeBuffer.readAvailable());
        if (count == 0)
            VOVERI_THROW(Exception("Parent stream accepted no bytes"));
        m_writeBuffer.consume(count);
    }
}

void BufferedStream::dropReadAhead()
{
    // The parent is ahead of the logical position by the unread bytes: move
    // it back so a write or truncate lands where the caller believes it is.
    // A parent that cannot seek (a pipe or socket) has independent directions:
    // what was read ahead is still to be handed out and must not be dropped.
    if (m_readBuffer.empty() || !parent()->supportsSeek())
        return;
    // With the parent at 100 and 30 bytes unread, the caller is at 70. Count before clear(), which
    // loses the number.
    long long unread = static_cast<long long>(m_readBuffer.readAvailable());
    m_readBuffer.clear();
    parent()->seek(-unread, CURRENT);
}

void BufferedStream::close(CloseType type)
{
    // This has to precede the parent's close; if it throws, the parent is not closed.
    if (type & WRITE)
        flushWrites();
    if (type & READ)
        m_readBuffer.clear();
    FilterStream::close(type);
}

size_t BufferedStream::read(Buffer& buffer, size_t length)
{
    if (length == 0)
        return 0;
    flushWrites();
    // Held bytes are handed out alone, even when fewer than asked: with 10 left, a request for 50
    // returns 10.
    if (!m_readBuffer.empty()) {
        length = std::min(length, m_readBuffer.readAvailable());
        buffer.copyIn(m_readBuffer, length);
        m_readBuffer.consume(length);
        return length;
    }
    // Reached only with an empty read-ahead; otherwise a direct read would overtake the held
    // bytes.
    if (length >= m_bufferSize)
        return parent()->read(buffer, length);
    size_t filled = parent()->read(m_readBuffer, m_bufferSize);
    if (filled == 0)
        return 0;
    length = std::min(length, filled);
    buffer.copyIn(m_readBuffer, length);
    m_readBuffer.consume(length);
    return length;
}

size_t BufferedStream::read(void* buffer, size_t length)
{
    if (length == 0)
        return 0;
    flushWrites();
    if (!m_readBuffer.empty()) {
        size_t count = m_readBuffer.copyOut(buffer, length);
        m_readBuffer.consume(count);
        return count;
    }
    if (length >= m_bufferSize)
        return parent()->read(buffer, length);
    size_t filled = parent()->read(m_readBuffer, m_bufferSize);
    if (filled == 0)
        return 0;
    size_t count = m_readBuffer.copyOut(buffer, length);
    m_readBuffer.consume(count);
    return count;
}

size_t BufferedStream::write(const Buffer& buffer, size_t length)
{
    length = std::min(length, buffer.readAvailable());
    return write(static_cast<const void*>(buffer.readData()), length);
}

size_t BufferedStream::write(const void* buffer, size_t length)
{
    if (length == 0)
        return 0;
    dropReadAhead();
    // With a size of 8 and 5 bytes held, 2 more are gathered. With 3 more the sum reaches 8, so
    // the 5 are written out first and the 3 start a new gather.
    if (m_writeBuffer.readAvailable() + length < m_bufferSize) {
        m_writeBuffer.copyIn(buffer, length);
        return length;
    }
    flushWrites();
    if (length >= m_bufferSize) {
        const char* data = static_cast<const char*>(buffer);
        size_t done = 0;
        while (done < length) {
            size_t count = parent()->write(static_cast<const void*>(data + done), length - done);
            if (count == 0)
                VOVERI_THROW(Exception("Parent stream accepted no bytes"));
            done += count;
        }
        return length;
    }
    m_writeBuffer.copyIn(buffer, length);
    return length;
}

long long BufferedStream::seek(long long offset, Anchor anchor)
{
    if (anchor == CURRENT && offset == 0) {
        // A tell: answer without giving up the buffers.
        long long position = parent()->seek(0, CURRENT);
        return position - static_cast<long long>(m_readBuffer.readAvailable()) +
               static_cast<long long>(m_writeBuffer.readAvailable());
    }
    flushWrites();
    if (anchor == CURRENT) {
        // A short skip forward within the read-ahead needs no system call.
        long long unread = static_cast<long long>(m_readBuffer.readAvailable());
        // With the parent at 100 and 30 unread, a skip of 10 leaves 20 unread and reports 80.
        if (offset > 0 && offset <= unread) {
            m_readBuffer.consume(static_cast<size_t>(offset));
            return parent()->seek(0, CURRENT) - (unread - offset);
        }
        // The offset counts from the logical position, the parent's from further on: a move of 50
        // from 70 becomes 20 from 100, and both give 120.
        offset -= unread;
    }
    m_readBuffer.clear();
    return parent()->seek(offset, anchor);
}

long long BufferedStream::size()
{
    // Written-behind bytes may extend the content: let the parent see them.
    if (!m_writeBuffer.empty())
        flushWrites();
    return parent()->size();
}

void BufferedStream::truncate(long long size)
{
    // Gathered bytes go out before the cut; written later, they could extend the content again.
    flushWrites();
    dropReadAhead();
    parent()->truncate(size);
}

void BufferedStream::flush(bool flushParent)
{
    flushWrites();
    if (flushParent)
        parent()->flush(true);
}

}  // namespace Voveri
