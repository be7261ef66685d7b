#include "daemon/file_queue/upload_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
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

/// Blocks at least this large are hashed, and the next one read, while
/// they are posted; smaller ones are not worth a thread.
const size_t kOverlapMinimum = 256 * 1024;

/// Runs one task at a time on a thread of its own, made on first use.
/// wait() rethrows the task's exception; the destructor waits for a task
/// still running, so the memory it uses must outlive the helper.
class BlockHelper {
public:
    ~BlockHelper()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            return;
        m_changed.wait(lock, [this] { return !m_task; });
        m_quit = true;
        lock.unlock();
        m_changed.notify_all();
        m_thread.join();
    }

    void start(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_task = std::move(task);
        m_failure = nullptr;
        lock.unlock();
        m_changed.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_task; });
        if (m_failure) {
            std::exception_ptr failure = m_failure;
            m_failure = nullptr;
            lock.unlock();
            std::rethrow_exception(failure);
        }
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_task || m_quit; });
            if (!m_task)
                return;
            std::function<void()> task = m_task;
            lock.unlock();
            std::exception_ptr failure;
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            m_failure = failure;
            m_task = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_changed;
    std::function<void()> m_task;  // set while a task waits or runs
    std::exception_ptr m_failure;
    bool m_quit = false;
    std::thread m_thread;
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
    // For large blocks the helper hashes the block being posted and reads
    // the next one into `ahead` meanwhile. A block read ahead is checked
    // against the file's size and time, like any block, before it is sent,
    // and is neither sent nor hashed when the job was cancelled by then.
    std::vector<unsigned char> ahead;
    size_t next = 0;
    BlockHelper helper;  // after what its tasks use: joined before that goes
    uint64_t pending = 0;
    uint64_t sent = 0;
    size_t n = bufferSize ? file.read(buffer.data(), buffer.size()) : 0;
    for (;;) {
        // The end of the file comes where it was queued to end: a file cut
        // short (emptied by a rewrite, replaced by another one) would
        // otherwise pass for a whole upload of the queued size, which the
        // server refuses every time the job is retried.
        if (n == 0 && !isCancelled() && bufferSize && (sent != m_size || !unchanged()))
            VOVERI_THROW(FileModifiedException());
        if (n == 0 || isCancelled()) {
            m_uploader->flush();
            m_hash = digest.hexDigest();
            file.close();
            return;
        }
        if (!unchanged())
            VOVERI_THROW(FileModifiedException());
        next = 0;
        if (n >= kOverlapMinimum) {
            if (ahead.size() != buffer.size())
                ahead.resize(buffer.size());
            const unsigned char* block = buffer.data();
            helper.start([&digest, &file, &ahead, &next, block, n] {
                EVP_DigestUpdate(digest.ctx, block, n);
                next = file.read(ahead.data(), ahead.size());
            });
            m_uploader->write(buffer.data(), n);
            helper.wait();
            buffer.swap(ahead);
        } else {
            m_uploader->write(buffer.data(), n);
            EVP_DigestUpdate(digest.ctx, buffer.data(), n);
            next = file.read(buffer.data(), buffer.size());
        }
        pending += n;
        sent += n;
        if (pending >= kProgressStep) {
            addProgress(pending);
            pending = 0;
        }
        n = next;
    }
}

} // namespace Sync
