#pragma once
// A filter stream that computes a block signature of the bytes that pass
// through it, read or written.

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "daemon/snapshot/signature.h"
#include "voveri/streams/filter.h"

struct evp_md_ctx_st;

namespace Sync {

class FixedBlockSignatureStream : public Voveri::FilterStream {
public:
    typedef boost::shared_ptr<FixedBlockSignatureStream> ptr;

    /// Adds to `signature`, whose block size must be at least 1.
    FixedBlockSignatureStream(const boost::shared_ptr<FixedBlockSignature>& signature,
                              Voveri::Stream::ptr parent, bool own = true);
    /// Closes a pending partial block.
    ~FixedBlockSignatureStream() override;

    bool supportsSeek() override { return false; }

    /// Closes a pending partial block, then the parent when the stream owns it.
    void close(CloseType type = BOTH) override;

    using Voveri::FilterStream::read;
    using Voveri::FilterStream::write;
    size_t read(void* buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;

    /// Bytes of the current block hashed so far; 0 when no block is open.
    uint64_t pendingBytes() const { return m_pendingBytes; }

private:
    void hash(const void* bytes, size_t length);
    void finishBlock();

    boost::shared_ptr<FixedBlockSignature> m_signature;
    evp_md_ctx_st* m_digest;
    uint64_t m_pendingBytes;
};

}  // namespace Sync
