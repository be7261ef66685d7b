/*
 * Passes bytes through to the parent and feeds those really transferred into an OpenSSL digest.
 * read() and write() both end in update(), so the two directions share one running digest, in the
 * order of the calls. hash() leaves that digest running, and reset() starts it again.
 */
#include "voveri/streams/hash.h"

#include <openssl/evp.h>

#include "voveri/streams/buffer.h"
#include "voveri/string.h"

namespace Voveri {

// The context is owned and freed by the stream; md points to an object that OpenSSL keeps, so it
// is not freed.
struct HashStream::Context {
    EVP_MD_CTX* ctx = nullptr;
    const EVP_MD* md = nullptr;
};

namespace {
const EVP_MD* digestOf(HashStream::Algorithm algorithm)
{
    switch (algorithm) {
    case HashStream::SHA1:
        return EVP_sha1();
    case HashStream::MD5:
        return EVP_md5();
    case HashStream::SHA256:
    default:
        return EVP_sha256();
    }
}
}  // namespace

HashStream::HashStream(Stream::ptr parent, bool own, Algorithm algorithm)
    : FilterStream(std::move(parent), own), m_context(new Context)
{
    m_context->md = digestOf(algorithm);
    m_context->ctx = EVP_MD_CTX_new();
    // The destructor does not run when a constructor throws, so both allocations are released by
    // hand here. EVP_MD_CTX_free() accepts null.
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx, m_context->md, nullptr) != 1) {
        EVP_MD_CTX_free(m_context->ctx);
        delete m_context;
        VOVERI_THROW(Exception("Cannot start a message digest"));
    }
}

HashStream::~HashStream()
{
    EVP_MD_CTX_free(m_context->ctx);
    delete m_context;
}

void HashStream::update(const void* data, size_t length)
{
    if (length == 0)
        return;
    if (EVP_DigestUpdate(m_context->ctx, data, length) != 1)
        VOVERI_THROW(Exception("Message digest update failed"));
    m_count += length;
}

size_t HashStream::read(void* buffer, size_t length)
{
    size_t count = parent()->read(buffer, length);
    // Only the bytes that arrived are hashed: a request for 100 that yields 40 adds 40.
    update(buffer, count);
    return count;
}

size_t HashStream::write(const void* buffer, size_t length)
{
    // Writing comes before hashing, so bytes the parent did not accept stay out of the digest and
    // are not counted twice when the caller sends them again.
    size_t count = parent()->write(buffer, length);
    update(buffer, count);
    return count;
}

long long HashStream::seek(long long offset, Anchor anchor)
{
    if (anchor == CURRENT && offset == 0 && parent()->supportsTell())
        return parent()->seek(0, CURRENT);
    VOVERI_THROW(OperationNotSupportedException("A hashing stream cannot seek"));
}

void HashStream::truncate(long long)
{
    VOVERI_THROW(OperationNotSupportedException("A hashing stream cannot truncate"));
}

std::string HashStream::hash() const
{
    // Finish a copy so the running digest can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, m_context->ctx) == 1 &&
              EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok)
        VOVERI_THROW(Exception("Message digest failed"));
    // The raw digest may contain zero bytes, so the length is given explicitly.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HashStream::hexHash() const
{
    return hexstringFromData(hash());
}

void HashStream::reset()
{
    if (EVP_DigestInit_ex(m_context->ctx, m_context->md, nullptr) != 1)
        VOVERI_THROW(Exception("Cannot restart a message digest"));
    m_count = 0;
}

}  // namespace Voveri
