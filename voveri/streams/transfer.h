#pragma once
// Moving bytes between streams.

#include <cstddef>

#include "voveri/streams/stream.h"

namespace Voveri {

/// Copies from `src` to `dst` until `src` ends; returns the byte count.
unsigned long long transferStream(Stream& src, Stream& dst);
/// Copies exactly `length` bytes; throws UnexpectedEofException when `src` ends
/// first (what was read is written out before).
unsigned long long transferStream(Stream& src, Stream& dst, unsigned long long length);
inline unsigned long long transferStream(const Stream::ptr& src, const Stream::ptr& dst)
{
    return transferStream(*src, *dst);
}
inline unsigned long long transferStream(const Stream::ptr& src, const Stream::ptr& dst,
                                         unsigned long long length)
{
    return transferStream(*src, *dst, length);
}

/// Writes all `length` bytes, looping over short writes.
void writeAll(Stream& dst, const void* data, size_t length);
/// Reads until `length` bytes arrived or the stream ended; returns the count.
size_t readAll(Stream& src, void* data, size_t length);
/// Reads exactly `length` bytes; throws UnexpectedEofException when the stream ends first.
void readExactly(Stream& src, void* data, size_t length);

}  // namespace Voveri
