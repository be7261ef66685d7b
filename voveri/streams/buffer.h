#pragma once
// A growable byte buffer with cheap consumption from the front.
//
// Data is kept contiguous: readData() points at the first unconsumed byte and
// readAvailable() bytes follow. Writers either copy in, or ask for room with
// writeBuffer(n), fill it and commit with produce(count).

#include <cstddef>
#include <string>
#include <vector>

namespace Voveri {

class Buffer {
public:
    Buffer() {}
    explicit Buffer(const std::string& data) { copyIn(data); }
    Buffer(const void* data, size_t length) { copyIn(data, length); }
    explicit Buffer(const char* text);

    /// Bytes held (not yet consumed).
    size_t readAvailable() const { return m_end - m_begin; }
    size_t size() const { return readAvailable(); }
    bool empty() const { return m_end == m_begin; }
    /// The held bytes; valid until the next change of the buffer.
    const char* readData() const { return m_storage.data() + m_begin; }

    /// Drops `length` bytes from the front (at most what is held).
    void consume(size_t length);
    /// Drops everything.
    void clear();
    /// Makes sure `length` more bytes can be written without reallocating.
    void reserve(size_t length);

    /// Appends bytes.
    void copyIn(const void* data, size_t length);
    void copyIn(const std::string& data) { copyIn(data.data(), data.size()); }
    /// Appends the first `length` bytes of `other` (at most what it holds).
    void copyIn(const Buffer& other, size_t length);
    void copyIn(const Buffer& other) { copyIn(other, other.readAvailable()); }

    /// Copies up to `length` bytes starting `offset` bytes in, without
    /// consuming them; returns the count copied.
    size_t copyOut(void* data, size_t length, size_t offset = 0) const;

    /// Room for `length` bytes after the held data; commit with produce().
    char* writeBuffer(size_t length);
    /// Commits `length` bytes written into the area given by writeBuffer().
    void produce(size_t length);

    /// The held bytes as a string (a copy; not consumed).
    std::string toString() const { return std::string(readData(), readAvailable()); }
    /// Offset of the first `c` at or after `from`, or std::string::npos.
    size_t find(char c, size_t from = 0) const;

    bool operator==(const Buffer& other) const;
    bool operator!=(const Buffer& other) const { return !(*this == other); }
    bool operator==(const std::string& other) const;
    bool operator!=(const std::string& other) const { return !(*this == other); }

private:
    std::vector<char> m_storage;
    size_t m_begin = 0;
    size_t m_end = 0;
};

}  // namespace Voveri
