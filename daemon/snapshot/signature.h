#pragma once
// Block signatures of file contents.
//
// A signature cuts the content into blocks of one fixed size and keeps the
// SHA-1 digest of each block in order, with the block size and the total
// length. Its stored form (kept in the snapshot's file rows) is, little-endian:
//
//   offset 0   2 bytes          identifier 0x3153
//   offset 2   4 bytes          block size (low 32 bits)
//   offset 6   4 bytes          digest count
//   offset 10  8 bytes          total length
//   offset 18  20 bytes each    the digests in block order

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Sync {

class Signature {
public:
    virtual ~Signature() {}
    /// Appends one digest.
    virtual void addHash(const std::string& digest) = 0;
    virtual void addHash(const char* bytes, size_t length) { addHash(std::string(bytes, length)); }
    /// Number of digests.
    virtual size_t size() const = 0;
    /// A copy of the digest at `index` (below size()).
    virtual std::string operator[](size_t index) const = 0;
    /// The stored form.
    virtual std::string serialize() = 0;
    /// Fills the object from a stored form; false, with a warning, when the
    /// blob is not well formed.
    virtual bool parse(const std::string& blob) = 0;
};

class FixedBlockSignature : public Signature {
public:
    typedef boost::shared_ptr<FixedBlockSignature> ptr;

    /// Size of one SHA-1 digest.
    static const size_t kDigestLength = 20;
    /// Size of the stored form's header.
    static const size_t kHeaderLength = 18;

    FixedBlockSignature() : blockSize(0), totalLength(0) {}
    explicit FixedBlockSignature(uint64_t blockSize_) : blockSize(blockSize_), totalLength(0) {}

    /// A new signature filled from `blob`, or null when it does not parse.
    static boost::shared_ptr<Signature> fromString(const std::string& blob);

    void addHash(const std::string& digest) override { hashes.push_back(digest); }
    void addHash(const char* bytes, size_t length) override
    {
        hashes.push_back(std::string(bytes, length));
    }
    size_t size() const override { return hashes.size(); }
    std::string operator[](size_t index) const override { return hashes[index]; }
    std::string serialize() override;
    bool parse(const std::string& blob) override;

    bool operator==(const FixedBlockSignature& other) const;
    bool operator!=(const FixedBlockSignature& other) const { return !(*this == other); }

    uint64_t blockSize;
    uint64_t totalLength;
    std::vector<std::string> hashes;
};

}  // namespace Sync
