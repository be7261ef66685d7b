#include "daemon/file_queue/upload_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "daemon/http/exceptions.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/folder.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"
#include "voveri/streams/file.h"
#include "voveri/string.h"

namespace Sync {

namespace {

Voveri::ConfigVar<unsigned long>::ptr g_bufferSize = Voveri::Config::lookup<unsigned long>(
    "tarvik.upload.bufsize", 1048576ul, "Buffer size used when reading files for upload.");

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:upload_job");

const uint64_t kProgressStep = 16384;

/// Frees an OpenSSL digest context at scope end.
struct DigestContext {
    EVP_MD_CTX* ctx;
    DigestContext() : ctx(EVP_MD_CTX_new())
    {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            VOVERI_THROW(Voveri::Exception("Cannot start a SHA-256 digest"));
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    std::string hexDigest()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        return Voveri::hexstringFromData(digest, length);
    }
};

} // namespace

UploadJob::UploadJob(const Callback& onStart, const Callback& onFinish, const std::string& path,
                     boost::shared_ptr<Folder> folder, const uint64_t& size, const int64_t& mtime)
    : UploadJob(onStart, onFinish, path, folder, size, mtime, -1)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec == mtime &&
        uint64_t(st.st_size) == size)
        m_mtimeNanoseconds = st.st_mtim.tv_nsec;
}

UploadJob::UploadJob(const Callback& onStart, const Callback& onFinish, const std::string& path,
                     boost::shared_ptr<Folder> folder, const uint64_t& size, const int64_t& mtime,
                     long mtimeNanoseconds)
    : Job(onStart, onFinish, fs::Path(path)),
      m_folder(folder),
      m_mtime(mtime),
      m_mtimeNanoseconds(mtimeNanoseconds)
{
    m_size = size;
}

bool UploadJob::unchanged() const
{
    struct stat st;
    if (::stat(m_path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_mtim.tv_sec != m_mtime || uint64_t(st.st_size) != m_size)
        return false;
    return m_mtimeNanoseconds < 0 || st.st_mtim.tv_nsec == m_mtimeNanoseconds;
}

void UploadJob::runImpl(Connection::HttpConnectionPoolPtr pool)
{
    const size_t bufferSize = g_bufferSize->val();
    Voveri::FileStream file(m_path.str(), Voveri::FileStream::READ, Voveri::FileStream::OPEN);
    DigestContext digest;
    m_uploader = m_folder->createUploader(pool, bufferSize);
    // A file no larger than a block is read whole by the first read, into a
    // buffer of its own size: small files need not clear a whole block.
    // A file that grew fails the check after that read as it would anyway.
    const size_t blockSize = std::max<size_t>(1, static_cast<size_t>(std::min<uint64_t>(bufferSize, m_size)));
    std::vector<unsigned char> buffer(bufferSize ? blockSize : 0);
    uint64_t pending = 0;
    for (;;) {
        size_t n = bufferSize ? file.read(buffer.data(), buffer.size()) : 0;
        if (n == 0 || isCancelled()) {
            m_uploader->flush();
            m_hash = digest.hexDigest();
            file.close();
            return;
        }
        if (!unchanged())
            VOVERI_THROW(FileModifiedException());
        m_uploader->write(buffer.data(), n);
        EVP_DigestUpdate(digest.ctx, buffer.data(), n);
        pending += n;
        if (pending >= kProgressStep) {
            addProgress(pending);
            pending = 0;
        }
    }
}

} // namespace Sync
