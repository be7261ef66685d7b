/*
 * The Buffer and raw-pointer overloads of read and write are each implemented through the other,
 * so a concrete stream has to override at least one of each pair it supports; with neither
 * overridden, the two would call each other without end. The supports queries are checked before
 * any byte moves, and seeking, sizing and truncating throw unless a subclass provides them.
 */
#include "voveri/streams/stream.h"

#include <vector>

#include "voveri/streams/buffer.h"

namespace Voveri {

size_t Stream::read(Buffer& buffer, size_t length)
{
    if (!supportsRead())
        VOVERI_THROW(OperationNotSupportedException("Stream does not support reading"));
    // Room for the full length is obtained first, but produce() is told only the count really
    // read, so a short read does not add unfilled bytes.
    char* area = buffer.writeBuffer(length);
    size_t count = read(static_cast<void*>(area), length);
    buffer.produce(count);
    return count;
}

size_t Stream::read(void* buffer, size_t length)
{
    if (!supportsRead())
        VOVERI_THROW(OperationNotSupportedException("Stream does not support reading"));
    Buffer temp;
    size_t count = read(temp, length);
    return temp.copyOut(buffer, count);
}

size_t Stream::write(const Buffer& buffer, size_t length)
{
    if (!supportsWrite())
        VOVERI_THROW(OperationNotSupportedException("Stream does not support writing"));
    // Without this limit the raw overload would be told to read past the bytes the buffer holds.
    if (length > buffer.readAvailable())
        length = buffer.readAvailable();
    return write(static_cast<const void*>(buffer.readData()), length);
}

size_t Stream::write(const void* buffer, size_t length)
{
    if (!supportsWrite())
        VOVERI_THROW(OperationNotSupportedException("Stream does not support writing"));
    Buffer temp(buffer, length);
    return write(temp, length);
}

size_t Stream::write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        size_t count = write(static_cast<const void*>(text.data() + done), text.size() - done);
        // A count of 0 would leave `done` unchanged and the loop endless. An empty string never
        // gets here: it returns 0 without a write.
        if (count == 0)
            VOVERI_THROW(Exception("Stream accepted no bytes"));
        done += count;
    }
    return done;
}

long long Stream::seek(long long, Anchor)
{
    VOVERI_THROW(OperationNotSupportedException("Stream does not support seeking"));
}

long long Stream::size()
{
    VOVERI_THROW(OperationNotSupportedException("Stream does not know its size"));
}

void Stream::truncate(long long)
{
    VOVERI_THROW(OperationNotSupportedException("Stream does not support truncation"));
}

}  // namespace Voveri
