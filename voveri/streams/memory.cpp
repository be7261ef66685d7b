/*
 * Keeps the content in one string, with a single position shared by reads and writes. After seek()
 * or truncate() the position may lie past the end: reads then return 0, and the next non-empty
 * write fills the gap with zero bytes. peek() and readBuffer() look at the content without moving
 * the position.
 */
#include "voveri/streams/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Voveri {

MemoryStream::MemoryStream(const Buffer& content) : m_data(content.toString()) {}

MemoryStream::MemoryStream(const std::string& content) : m_data(content) {}

size_t MemoryStream::read(Buffer& buffer, size_t length)
{
    if (m_position >= m_data.size())
        return 0;
    length = std::min(length, m_data.size() - m_position);
    buffer.copyIn(m_data.data() + m_position, length);
    m_position += length;
    return length;
}

size_t MemoryStream::read(void* buffer, size_t length)
{
    size_t count = peek(buffer, length, m_position);
    m_position += count;
    return count;
}

size_t MemoryStream::write(const Buffer& buffer, size_t length)
{
    length = std::min(length, buffer.readAvailable());
    return write(static_cast<const void*>(buffer.readData()), length);
}

size_t MemoryStream::write(const void* buffer, size_t length)
{
    if (length == 0)
        return 0;
    // With 3 bytes held and the position at 5, writing 2 first pads to 5 and ends at 7. The
    // padding also keeps the subtraction below from wrapping around.
    if (m_position > m_data.size())
        m_data.resize(m_position, '\0');
    // With 10 bytes held and the position at 8, writing 5 replaces 2 and appends 3, giving 13.
    size_t overlap = std::min(length, m_data.size() - m_position);
    if (overlap)
        std::memcpy(&m_data[m_position], buffer, overlap);
    if (overlap < length)
        m_data.append(static_cast<const char*>(buffer) + overlap, length - overlap);
    m_position += length;
    return length;
}

long long MemoryStream::seek(long long offset, Anchor anchor)
{
    long long origin = 0;
    switch (anchor) {
    case BEGIN:
        origin = 0;
        break;
    case CURRENT:
        origin = static_cast<long long>(m_position);
        break;
    case END:
        origin = static_cast<long long>(m_data.size());
        break;
    }
    long long target = origin + offset;
    if (target < 0)
        VOVERI_THROW(std::invalid_argument("seek before the start of the stream"));
    // There is no upper limit: a target past the end is accepted and the content does not grow
    // yet.
    m_position = static_cast<size_t>(target);
    return target;
}

void MemoryStream::truncate(long long size)
{
    if (size < 0)
        VOVERI_THROW(std::invalid_argument("negative size"));
    // Shortens or extends with zero bytes; the position stays where it was.
    m_data.resize(static_cast<size_t>(size), '\0');
}

Buffer MemoryStream::readBuffer() const
{
    if (m_position >= m_data.size())
        return Buffer();
    return Buffer(m_data.data() + m_position, m_data.size() - m_position);
}

size_t MemoryStream::peek(void* data, size_t length, size_t offset) const
{
    // This test has to come first, as the unsigned subtraction below would wrap around for an
    // offset past the end.
    if (offset >= m_data.size())
        return 0;
    length = std::min(length, m_data.size() - offset);
    if (length)
        std::memcpy(data, m_data.data() + offset, length);
    return length;
}

void MemoryStream::clear()
{
    m_data.clear();
    m_position = 0;
}

}  // namespace Voveri
