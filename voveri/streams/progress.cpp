/*
 * Each transfer goes to the parent first, and moved() adds the count it returned to the total
 * pending for that direction. reportPending() hands that total to the callback once the step is
 * reached, or when flush() or close() is called. Reads and writes are totalled separately even
 * when they share one callback.
 */
#include "voveri/streams/progress.h"

namespace Voveri {

ProgressStream::ProgressStream(Stream::ptr parent, ProgressCallback callback,
                               unsigned long long step, bool own)
    : FilterStream(std::move(parent), own),
      m_readCallback(callback),
      m_writeCallback(callback),
      m_step(step)
{
}

ProgressStream::ProgressStream(Stream::ptr parent, ProgressCallback readCallback,
                               ProgressCallback writeCallback, unsigned long long step, bool own)
    : FilterStream(std::move(parent), own),
      m_readCallback(std::move(readCallback)),
      m_writeCallback(std::move(writeCallback)),
      m_step(step)
{
}

void ProgressStream::reportPending(bool reading)
{
    unsigned long long& pending = reading ? m_pendingRead : m_pendingWrite;
    const ProgressCallback& callback = reading ? m_readCallback : m_writeCallback;
    if (pending == 0)
        return;
    // The total is reset before the call, so a callback that throws or uses this stream again does
    // not cause the same bytes to be reported twice.
    unsigned long long count = pending;
    pending = 0;
    if (callback)
        callback(count);
}

void ProgressStream::moved(bool reading, unsigned long long count)
{
    if (count == 0)
        return;
    unsigned long long& pending = reading ? m_pendingRead : m_pendingWrite;
    pending += count;
    // The whole total is reported, not multiples of the step: with a step of 100, two reads of 60
    // bytes give one report of 120.
    if (pending >= m_step)
        reportPending(reading);
}

size_t ProgressStream::read(void* buffer, size_t length)
{
    size_t count = parent()->read(buffer, length);
    moved(true, count);
    return count;
}

size_t ProgressStream::write(const void* buffer, size_t length)
{
    size_t count = parent()->write(buffer, length);
    moved(false, count);
    return count;
}

void ProgressStream::flush(bool flushParent)
{
    FilterStream::flush(flushParent);
    reportPending(true);
    reportPending(false);
}

void ProgressStream::close(CloseType type)
{
    // If closing throws, the pending totals are kept and not reported.
    FilterStream::close(type);
    reportPending(true);
    reportPending(false);
}

}  // namespace Voveri
