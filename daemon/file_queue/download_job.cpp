#include "daemon/file_queue/download_job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <locale>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include "daemon/fs/platform_utils.h"
#include "daemon/http/exceptions.h"
#include "daemon/http/http_request.h"
#include "daemon/rest/file.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"
#include "voveri/streams/filter.h"
#include "voveri/streams/progress.h"
#include "voveri/streams/temp.h"
#include "voveri/string.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:download_job");

const unsigned long long kProgressStep = 16384;

unsigned long writeToStream(Voveri::Stream* stream, Connection::HttpRequestPtr, void* data,
                            unsigned long length)
{
    return static_cast<unsigned long>(stream->write(data, length));
}

const size_t kBlockSize = 1048576;
const size_t kBlocksInFlight = 4;

/// Passes what is written to it on in blocks to two threads of its own:
/// one writes them to the parent (the temporary file), the other adds them
/// to a SHA-256 digest, so that both go on while the connection receives
/// the next bytes. Content that fits in one block starts no thread. An
/// error of the file comes back, with its own type, from the next write or
/// from close; the blocks after it are dropped.
class BackgroundWriter : public Voveri::FilterStream {
public:
    BackgroundWriter(Voveri::Stream::ptr parent, unsigned long long expectedSize)
        : Voveri::FilterStream(parent, true),
          m_firstBlock(static_cast<size_t>(std::max<unsigned long long>(
              1, std::min<unsigned long long>(kBlockSize, expectedSize)))),
          m_digest(EVP_MD_CTX_new())
    {
        if (!m_digest || EVP_DigestInit_ex(m_digest, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(m_digest);
            VOVERI_THROW(Voveri::Exception("Cannot start a SHA-256 digest"));
        }
    }
    ~BackgroundWriter() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_abandon = true;
        }
        for (Stage& stage : m_stages)
            stage.changed.notify_all();
        for (Stage& stage : m_stages)
            if (stage.thread.joinable())
                stage.thread.join();
        EVP_MD_CTX_free(m_digest);
    }

    bool supportsRead() override { return false; }
    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    bool supportsSize() override { return false; }
    bool supportsTruncate() override { return false; }

    using Voveri::FilterStream::write;
    size_t write(const void* data, size_t length) override
    {
        rethrowFailure();
        const char* bytes = static_cast<const char*>(data);
        size_t left = length;
        while (left > 0) {
            // A full block goes out once more content follows it: content
            // that fits one block exactly is still written by close, with
            // no thread.
            if (m_current && m_current->size == m_current->capacity)
                submit();
            if (!m_current)
                m_current = takeBlock();
            const size_t n = std::min(left, m_current->capacity - m_current->size);
            std::memcpy(m_current->data.get() + m_current->size, bytes, n);
            m_current->size += n;
            bytes += n;
            left -= n;
        }
        return length;
    }

    void flush(bool) override {}

    /// Writes out and hashes every block, waits for the threads, then
    /// closes the parent.
    void close(CloseType type = BOTH) override
    {
        if (!m_closed) {
            m_closed = true;
            if (!m_started) {
                // Everything fits in one block: done here, no thread.
                if (m_current) {
                    writeBlock(*m_current);
                    hashBlock(*m_current);
                }
                m_current.reset();
            } else {
                if (m_current && m_current->size)
                    submit();
                std::unique_lock<std::mutex> lock(m_mutex);
                m_blockDone.wait(lock, [this] { return m_outstanding == 0 || m_failure; });
            }
            rethrowFailure();
        }
        Voveri::FilterStream::close(type);
    }

    /// Lowercase hexadecimal SHA-256 of the content; after close.
    std::string hexHash()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digest, digest, &length);
        return Voveri::hexstringFromData(digest, length);
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t size = 0;
        int stagesLeft = 0;  // under the mutex
    };
    typedef std::shared_ptr<Block> BlockPtr;
    struct Stage {
        std::deque<BlockPtr> queue;
        std::condition_variable changed;  // a block queued, abandon or failure
        std::thread thread;
    };
    enum { kWrite = 0, kHash = 1, kStages = 2 };

    BlockPtr takeBlock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_blockDone.wait(lock, [this] { return m_outstanding < kBlocksInFlight || m_failure; });
        if (m_failure) {
            lock.unlock();
            rethrowFailure();
        }
        ++m_outstanding;
        BlockPtr b;
        if (!m_free.empty()) {
            b = m_free.back();
            m_free.pop_back();
        }
        lock.unlock();
        if (!b) {
            b.reset(new Block);
            b->capacity = m_allocated++ == 0 ? m_firstBlock : kBlockSize;
            b->data.reset(new char[b->capacity]);
        }
        b->size = 0;
        return b;
    }

    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_started) {
                m_started = true;
                m_stages[kWrite].thread = std::thread([this] { run(kWrite); });
                m_stages[kHash].thread = std::thread([this] { run(kHash); });
            }
            m_current->stagesLeft = kStages;
            for (Stage& stage : m_stages)
                stage.queue.push_back(m_current);
        }
        m_current.reset();
        for (Stage& stage : m_stages)
            stage.changed.notify_one();
    }

    void writeBlock(const Block& b)
    {
        for (size_t at = 0; at < b.size;) {
            const size_t n = parent()->write(b.data.get() + at, b.size - at);
            if (n == 0)
                VOVERI_THROW(Voveri::Exception("Cannot write the downloaded content"));
            at += n;
        }
    }

    void hashBlock(const Block& b)
    {
        if (EVP_DigestUpdate(m_digest, b.data.get(), b.size) != 1)
            VOVERI_THROW(Voveri::Exception("Cannot hash the downloaded content"));
    }

    void run(int which)
    {
        Stage& stage = m_stages[which];
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            stage.changed.wait(lock, [&] { return !stage.queue.empty() || m_abandon || m_failure; });
            if (m_abandon || m_failure)
                return;
            BlockPtr b = stage.queue.front();
            stage.queue.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (which == kWrite)
                    writeBlock(*b);
                else
                    hashBlock(*b);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure) {
                VOVERI_LOG_DEBUG(g_log) << "Storing downloaded content failed; dropping the rest.";
                m_failure = failure;
                m_failed.store(true, std::memory_order_release);
                for (Stage& other : m_stages)
                    other.changed.notify_all();
                m_blockDone.notify_all();
                return;
            }
            if (--b->stagesLeft == 0) {
                m_free.push_back(b);
                --m_outstanding;
                m_blockDone.notify_all();
            }
        }
    }

    void rethrowFailure()
    {
        // Checked for every piece the connection hands over: no lock
        // unless a stage failed.
        if (!m_failed.load(std::memory_order_acquire))
            return;
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            failure = m_failure;
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    const size_t m_firstBlock;
    size_t m_allocated = 0;
    BlockPtr m_current;
    bool m_closed = false;
    EVP_MD_CTX* m_digest;  // used by the hashing thread while it runs
    std::atomic<bool> m_failed{false};  // set with m_failure
    std::mutex m_mutex;    // guards what follows
    // Waited on by the writing side for a block through both stages. Each
    // stage has its own, so that a block handed on wakes only the stages.
    std::condition_variable m_blockDone;
    Stage m_stages[kStages];
    std::vector<BlockPtr> m_free;
    size_t m_outstanding = 0;  // blocks taken and not yet through both stages
    bool m_started = false;
    bool m_abandon = false;
    std::exception_ptr m_failure;
};

} // namespace

DownloadJob::DownloadJob(const Callback& onStart, const Callback& onFinish,
                         const std::string& path, boost::shared_ptr<File> file)
    : Job(onStart, onFinish, fs::Path(path)), m_file(file)
{
    m_size = file ? file->getSize() : 0;
}

void DownloadJob::runImpl(Connection::HttpConnectionPoolPtr pool)
{
    m_tempPath.clear();
    // The content in flight is the user's alone: the temporary is 0600
    // whatever the umask. It gets the user's mode when it is moved into the
    // sync folder.
    boost::shared_ptr<Voveri::TempStream> temp(new Voveri::TempStream(GetTempDownloadPath(), false, 0600));
    m_tempPath = temp->path();
    if (::chmod(m_tempPath.c_str(), 0600) != 0)
        VOVERI_LOG_WARN(g_log) << "Failed to make " << m_tempPath << " private: " << std::strerror(errno);
    VOVERI_LOG_VERBOSE(g_log) << "Downloading file " << m_path << " to "
                              << "temporary path " << m_tempPath << ".";
    try {
        boost::shared_ptr<BackgroundWriter> writer(new BackgroundWriter(temp, m_size));
        Voveri::ProgressStream progress(writer, Voveri::ProgressStream::ProgressCallback(),
                                        boost::bind(&Job::addProgress, this,
                                                    boost::placeholders::_1),
                                        kProgressStep, false);
        Connection::HttpRequestPtr request(new Connection::HttpRequest(
            m_file->getDataUri(), Connection::GET, Connection::HttpRequest::DataCallback(),
            boost::bind(&writeToStream, &progress, boost::placeholders::_1,
                        boost::placeholders::_2, boost::placeholders::_3),
            0, true));
        request->timeout = 0;
        pool->performHttpRequest(request);
        writer->close();

        std::string local = writer->hexHash();
        std::string server = m_file->getHash();
        if (!boost::algorithm::iequals(local, server, std::locale())) {
            VOVERI_LOG_WARN(g_log) << "File contents do not match server hash! Server "
                                   << "hash is " << server << ", but local "
                                   << "hash is " << local << ".";
            VOVERI_THROW(HashMismatchException());
        }
    } catch (const Voveri::OperationAbortedException&) {
        // The engine is stopping: nobody will look at a part-written file.
        ::unlink(m_tempPath.c_str());
        throw;
    }
    if (isCancelled()) {
        // The finish callback already ran at the cancel and never looks at
        // this file: nobody else would remove it.
        ::unlink(m_tempPath.c_str());
    }
}

size_t DownloadJob::removeStaleTemporaries(unsigned long long maxAgeSeconds)
{
    return removeStaleTemporaries(GetTempDownloadPath(), maxAgeSeconds);
}

size_t DownloadJob::removeStaleTemporaries(const std::string& prefix,
                                           unsigned long long maxAgeSeconds)
{
    std::string::size_type slash = prefix.rfind('/');
    std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash);
    std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    size_t removed = 0;
    time_t now = ::time(nullptr);
    while (struct dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        // Our own temporaries only: the prefix and exactly six more characters.
        if (entryName.size() != name.size() + 6 || entryName.compare(0, name.size(), name) != 0)
            continue;
        std::string full = folder + "/" + entryName;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - st.st_mtime < static_cast<time_t>(maxAgeSeconds))
            continue;
        if (::unlink(full.c_str()) == 0) {
            ++removed;
            VOVERI_LOG_VERBOSE(g_log) << "Removed stale download temporary " << full << ".";
        }
    }
    ::closedir(dir);
    return removed;
}

} // namespace Sync
