/*
 * Holds bytes in one contiguous block, with the readable part between m_begin and m_end and room
 * for writing after it. Data enters through copyIn(), or through writeBuffer() followed by
 * produce(), and leaves through consume(), while copyOut() and find() only look. Pointers into the
 * block last only until reserve() moves or replaces it.
 */
#include "voveri/streams/buffer.h"

#include <algorithm>
#include <cstring>

namespace Voveri {

Buffer::Buffer(const char* text)
{
    if (text)
        copyIn(text, std::strlen(text));
}

void Buffer::consume(size_t length)
{
    // Asking for more than is held empties the buffer. Once empty, both offsets return to 0, which
    // makes the whole storage writable again without a move.
    m_begin += std::min(length, readAvailable());
    if (m_begin == m_end)
        m_begin = m_end = 0;
}

void Buffer::clear()
{
    m_begin = m_end = 0;
}

void Buffer::reserve(size_t length)
{
    if (m_storage.size() - m_end >= length)
        return;
    // Move the held bytes to the front when that makes enough room, else grow.
    size_t held = readAvailable();
    // Moves only when at least as many bytes were consumed as are held, which bounds the copying.
    // With 100 bytes of storage, 60..90 held and 50 wanted, the 30 bytes move to the front and
    // leave 70; with 20..90 held and 25 wanted, it grows to 200.
    if (m_begin > 0 && m_storage.size() - held >= length && m_begin >= held) {
        std::memmove(m_storage.data(), m_storage.data() + m_begin, held);
        m_begin = 0;
        m_end = held;
        return;
    }
    size_t wanted = held + length;
    std::vector<char> grown(std::max(wanted, m_storage.size() * 2));
    if (held)
        std::memcpy(grown.data(), m_storage.data() + m_begin, held);
    m_storage.swap(grown);
    m_begin = 0;
    m_end = held;
}

void Buffer::copyIn(const void* data, size_t length)
{
    if (length == 0)
        return;
    std::memcpy(writeBuffer(length), data, length);
    produce(length);
}

void Buffer::copyIn(const Buffer& other, size_t length)
{
    length = std::min(length, other.readAvailable());
    // Making room may move the bytes being read, so a self-copy goes through a temporary.
    if (&other == this) {
        std::string copy(other.readData(), length);
        copyIn(copy.data(), copy.size());
        return;
    }
    copyIn(other.readData(), length);
}

size_t Buffer::copyOut(void* data, size_t length, size_t offset) const
{
    if (offset >= readAvailable())
        return 0;
    length = std::min(length, readAvailable() - offset);
    if (length)
        std::memcpy(data, readData() + offset, length);
    return length;
}

char* Buffer::writeBuffer(size_t length)
{
    reserve(length);
    return m_storage.data() + m_end;
}

// Must follow writeBuffer() with no consume() or clear() between, as those can reset m_end.
void Buffer::produce(size_t length)
{
    m_end = std::min(m_end + length, m_storage.size());
}

size_t Buffer::find(char c, size_t from) const
{
    if (from >= readAvailable())
        return std::string::npos;
    const void* hit = std::memchr(readData() + from, c, readAvailable() - from);
    // The result counts from the first held byte, not from `from`: in "a:b:c", find(':', 2) gives
    // 3.
    return hit ? static_cast<const char*>(hit) - readData() : std::string::npos;
}

bool Buffer::operator==(const Buffer& other) const
{
    return readAvailable() == other.readAvailable() &&
           (empty() || std::memcmp(readData(), other.readData(), readAvailable()) == 0);
}

bool Buffer::operator==(const std::string& other) const
{
    return readAvailable() == other.size() &&
           (empty() || std::memcmp(readData(), other.data(), other.size()) == 0);
}

}  // namespace Voveri
