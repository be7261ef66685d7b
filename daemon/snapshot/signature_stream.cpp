/*
 * Passes data through to the parent stream and feeds the same bytes to a running SHA-1, adding a
 * digest to the shared signature at each full block. The open block is carried from call to call,
 * so the digests do not depend on how the data is split up. A short last block is added only by
 * close or the destructor, so the signature is complete only after one of them.
 */
#include "daemon/snapshot/signature_stream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace Sync {

FixedBlockSignatureStream::FixedBlockSignatureStream(
    const boost::shared_ptr<FixedBlockSignature>& signature, Voveri::Stream::ptr parent, bool own)
    : Voveri::FilterStream(parent, own), m_signature(signature), m_digest(EVP_MD_CTX_new()),
      m_pendingBytes(0)
{
    if (!m_digest)
        throw std::bad_alloc();
    // With a block size of 0, hash would take 0 bytes per turn and never finish. The context is
    // freed by hand because a throwing constructor skips the destructor.
    if (!m_signature || m_signature->blockSize == 0) {
        EVP_MD_CTX_free(m_digest);
        throw std::invalid_argument("signature stream needs a block size of at least 1");
    }
}

FixedBlockSignatureStream::~FixedBlockSignatureStream()
{
    // Adds nothing after a close, which has already set m_pendingBytes to 0.
    finishBlock();
    EVP_MD_CTX_free(m_digest);
}

void FixedBlockSignatureStream::close(CloseType type)
{
    finishBlock();
    Voveri::FilterStream::close(type);
}

size_t FixedBlockSignatureStream::read(void* buffer, size_t length)
{
    size_t n = Voveri::FilterStream::read(buffer, length);
    // Only the n bytes actually transferred count, not the length asked for.
    hash(buffer, n);
    return n;
}

size_t FixedBlockSignatureStream::write(const void* buffer, size_t length)
{
    size_t n = Voveri::FilterStream::write(buffer, length);
    hash(buffer, n);
    return n;
}

void FixedBlockSignatureStream::hash(const void* bytes, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const uint64_t blockSize = m_signature->blockSize;
    while (length > 0) {
        if (m_pendingBytes == 0)
            EVP_DigestInit_ex(m_digest, EVP_sha1(), nullptr);
        // With a block size of 4, 3 bytes pending and 6 arriving, the turns take 1, 4 and 1,
        // closing two blocks and leaving 1 byte pending.
        size_t take = static_cast<size_t>(std::min<uint64_t>(length, blockSize - m_pendingBytes));
        EVP_DigestUpdate(m_digest, p, take);
        m_pendingBytes += take;
        m_signature->totalLength += take;
        p += take;
        length -= take;
        if (m_pendingBytes == blockSize)
            finishBlock();
    }
}

void FixedBlockSignatureStream::finishBlock()
{
    // Keeps empty content, or content ending on a block boundary, from gaining a digest of no
    // bytes.
    if (m_pendingBytes == 0)
        return;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_digest, digest, &length);
    m_signature->addHash(reinterpret_cast<const char*>(digest), length);
    // Zero also tells hash to initialise the context again, which OpenSSL requires after a final
    // call.
    m_pendingBytes = 0;
}

}  // namespace Sync
