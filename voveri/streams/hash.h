#pragma once
// A filter stream that computes a digest (SHA-256 unless told otherwise) of
// every byte that passes through it, read or written. The digest so far can
// be asked for at any time, also after close; seeking is refused since it
// would make the digest meaningless.

#include <string>

#include "voveri/streams/filter.h"

namespace Voveri {

class HashStream : public FilterStream {
public:
    typedef boost::shared_ptr<HashStream> ptr;

    enum Algorithm { SHA256, SHA1, MD5 };

    explicit HashStream(Stream::ptr parent, bool own = true, Algorithm algorithm = SHA256);
    ~HashStream() override;

    bool supportsSeek() override { return false; }
    /// Telling the position is fine; moving it is not.
    bool supportsTell() override { return parent()->supportsTell(); }
    bool supportsTruncate() override { return false; }

    using FilterStream::read;
    using FilterStream::write;
    size_t read(void* buffer, size_t length) override;
    size_t write(const void* buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    void truncate(long long size) override;

    /// The raw digest of everything that passed so far (32 bytes for SHA-256).
    std::string hash() const;
    /// The digest as lower-case hexadecimal text.
    std::string hexHash() const;
    /// Bytes hashed so far.
    unsigned long long hashedBytes() const { return m_count; }
    /// Starts the digest afresh.
    void reset();

private:
    void update(const void* data, size_t length);

    struct Context;
    Context* m_context;
    unsigned long long m_count = 0;
};

}  // namespace Voveri
