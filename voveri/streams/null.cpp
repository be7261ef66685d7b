/*
 * Reads report the end at once, writes count as taken without their data being looked at, and the
 * position stays 0.
 */
#include "voveri/streams/null.h"

#include <algorithm>
#include <stdexcept>

#include "voveri/streams/buffer.h"

namespace Voveri {

const Stream::ptr& NullStream::get()
{
    static const Stream::ptr instance(new NullStream);
    return instance;
}

size_t NullStream::read(Buffer&, size_t)
{
    return 0;
}

size_t NullStream::read(void*, size_t)
{
    return 0;
}

size_t NullStream::write(const Buffer& buffer, size_t length)
{
    // A buffer cannot give more than it holds: asking for 10 bytes of a 4-byte buffer returns 4.
    return std::min(length, buffer.readAvailable());
}

size_t NullStream::write(const void*, size_t length)
{
    return length;
}

long long NullStream::seek(long long offset, Anchor anchor)
{
    if (anchor != CURRENT && offset < 0)
        VOVERI_THROW(std::invalid_argument("seek before the start of the stream"));
    return 0;
}

}  // namespace Voveri
