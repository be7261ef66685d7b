#pragma once
// A stream that is always at its end for reading and takes and drops every write.

#include "voveri/streams/stream.h"

namespace Voveri {

class NullStream : public Stream {
public:
    typedef boost::shared_ptr<NullStream> ptr;

    /// A shared instance (it has no state).
    static const Stream::ptr& get();

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }

    using Stream::read;
    using Stream::write;
    size_t read(Buffer& buffer, size_t length) override;
    size_t read(void* buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override { return 0; }
};

}  // namespace Voveri
