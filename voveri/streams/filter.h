#pragma once
// A stream that passes every operation to a parent stream. Subclasses
// override what they change (hashing, counting, buffering, ...).
//
// With `own` the filter stands for its parent: closing the filter closes the
// parent. Without it, close() only flushes and leaves the parent open.

#include "voveri/streams/stream.h"

namespace Voveri {

class FilterStream : public Stream {
public:
    typedef boost::shared_ptr<FilterStream> ptr;

    explicit FilterStream(Stream::ptr parent, bool own = true);

    const Stream::ptr& parent() const { return m_parent; }
    void parent(const Stream::ptr& parent) { m_parent = parent; }
    bool ownsParent() const { return m_own; }
    void ownsParent(bool own) { m_own = own; }

    bool supportsHalfClose() override { return m_parent->supportsHalfClose(); }
    bool supportsRead() override { return m_parent->supportsRead(); }
    bool supportsWrite() override { return m_parent->supportsWrite(); }
    bool supportsSeek() override { return m_parent->supportsSeek(); }
    bool supportsTell() override { return m_parent->supportsTell(); }
    bool supportsSize() override { return m_parent->supportsSize(); }
    bool supportsTruncate() override { return m_parent->supportsTruncate(); }

    void close(CloseType type = BOTH) override;
    using Stream::read;
    using Stream::write;
    // The buffer forms go through the pointer forms, so a subclass that
    // overrides only those sees every byte.
    size_t read(Buffer& buffer, size_t length) override { return Stream::read(buffer, length); }
    size_t read(void* buffer, size_t length) override { return m_parent->read(buffer, length); }
    size_t write(const Buffer& buffer, size_t length) override
    {
        return Stream::write(buffer, length);
    }
    size_t write(const void* buffer, size_t length) override
    {
        return m_parent->write(buffer, length);
    }
    long long seek(long long offset, Anchor anchor = BEGIN) override
    {
        return m_parent->seek(offset, anchor);
    }
    long long size() override { return m_parent->size(); }
    void truncate(long long size) override { m_parent->truncate(size); }
    void flush(bool flushParent = true) override
    {
        if (flushParent)
            m_parent->flush(true);
    }

private:
    Stream::ptr m_parent;
    bool m_own;
};

}  // namespace Voveri
