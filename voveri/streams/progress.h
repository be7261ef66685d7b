#pragma once
// A filter stream that reports how many bytes pass through it.
//
// Each callback receives the number of bytes moved in its direction since its
// previous report. With a step of 0 every read or write that moved bytes is
// reported; with a step of N the bytes are gathered and reported once N or
// more are pending. Whatever is pending is also reported by flush() and by
// close(); the destructor reports nothing.

#include <boost/function.hpp>

#include "voveri/streams/filter.h"

namespace Voveri {

class ProgressStream : public FilterStream {
public:
    typedef boost::shared_ptr<ProgressStream> ptr;
    typedef boost::function<void(unsigned long long)> ProgressCallback;

    /// One callback for both directions.
    ProgressStream(Stream::ptr parent, ProgressCallback callback, unsigned long long step = 0,
                   bool own = true);
    /// Separate callbacks for reads and writes; an empty one reports nothing.
    ProgressStream(Stream::ptr parent, ProgressCallback readCallback,
                   ProgressCallback writeCallback, unsigned long long step = 0, bool own = true);

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    using FilterStream::write;
    size_t read(void* buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    void flush(bool flushParent = true) override;

private:
    void moved(bool reading, unsigned long long count);
    void reportPending(bool reading);

    ProgressCallback m_readCallback;
    ProgressCallback m_writeCallback;
    unsigned long long m_step;
    unsigned long long m_pendingRead = 0;
    unsigned long long m_pendingWrite = 0;
};

}  // namespace Voveri
