/*
 * Converts a block signature to its stored bytes and back. Both directions go through the same
 * pair of byte helpers, so the form does not depend on the byte order of the machine. parse fills
 * the object while it is still checking, so after a false result the contents are not usable;
 * fromString hides that state by returning null.
 */
#include "daemon/snapshot/signature.h"

#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:signature");

const uint16_t kIdentifier = 0x3153;

void putLittleEndian(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t getLittleEndian(const std::string& in, size_t offset, int bytes)
{
    uint64_t value = 0;
    // Without the cast to unsigned char, a byte such as 0xff could be sign-extended and set all
    // higher bits. Widening to 64 bits must come before the shift, which reaches 56.
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    return value;
}

}  // namespace

boost::shared_ptr<Signature> FixedBlockSignature::fromString(const std::string& blob)
{
    boost::shared_ptr<FixedBlockSignature> signature(new FixedBlockSignature);
    if (!signature->parse(blob))
        return boost::shared_ptr<Signature>();
    return signature;
}

std::string FixedBlockSignature::serialize()
{
    std::string out;
    out.reserve(kHeaderLength + kDigestLength * hashes.size());
    putLittleEndian(out, kIdentifier, 2);
    putLittleEndian(out, blockSize & 0xffffffffu, 4);
    putLittleEndian(out, hashes.size(), 4);
    putLittleEndian(out, totalLength, 8);
    // Digests are written without separators, so each must be exactly kDigestLength bytes for
    // parse to find the next one.
    for (const std::string& digest : hashes)
        out += digest;
    return out;
}

bool FixedBlockSignature::parse(const std::string& blob)
{
    hashes.clear();
    const size_t n = blob.size();
    if (n < kHeaderLength) {
        VOVERI_LOG_WARN(g_log) << "fixed block signature header not present";
        return false;
    }
    if (getLittleEndian(blob, 0, 2) != kIdentifier) {
        VOVERI_LOG_WARN(g_log) << "fixed block signature header missing identifier";
        return false;
    }
    blockSize = getLittleEndian(blob, 2, 4);
    const uint64_t count = getLittleEndian(blob, 6, 4);
    totalLength = getLittleEndian(blob, 10, 8);
    // A blob of 58 bytes gives digests at 18 and 38; one of 50 bytes has only 12 left at 38 and is
    // refused.
    for (size_t offset = kHeaderLength; offset < n; offset += kDigestLength) {
        if (n - offset < kDigestLength) {
            VOVERI_LOG_WARN(g_log) << "hash block is too small";
            return false;
        }
        Signature::addHash(blob.data() + offset, kDigestLength);
    }
    // Catches a blob cut exactly between two digests, which the loop above cannot notice.
    if (hashes.size() != count) {
        VOVERI_LOG_WARN(g_log) << "incorrect hash count: reported " << count << "; actual "
                               << hashes.size();
        return false;
    }
    return true;
}

bool FixedBlockSignature::operator==(const FixedBlockSignature& other) const
{
    return blockSize == other.blockSize && totalLength == other.totalLength &&
           hashes == other.hashes;
}

}  // namespace Sync
