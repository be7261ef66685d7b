#include "daemon/file_queue/download_job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <locale>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include "daemon/fs/platform_utils.h"
#include "daemon/http/exceptions.h"
#include "daemon/http/http_request.h"
#include "daemon/rest/file.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"
#include "voveri/streams/hash.h"
#include "voveri/streams/progress.h"
#include "voveri/streams/temp.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:download_job");

const unsigned long long kProgressStep = 16384;

unsigned long writeToStream(Voveri::Stream* stream, Connection::HttpRequestPtr, void* data,
                            unsigned long length)
{
    return static_cast<unsigned long>(stream->write(data, length));
}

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
    boost::shared_ptr<Voveri::TempStream> temp(
        new Voveri::TempStream(GetTempDownloadPath(), false, 0600));
    m_tempPath = temp->path();
    VOVERI_LOG_VERBOSE(g_log) << "Downloading file " << m_path << " to "
                              << "temporary path " << m_tempPath << ".";
    try {
        boost::shared_ptr<Voveri::HashStream> hash(new Voveri::HashStream(temp, true));
        Voveri::ProgressStream progress(hash, Voveri::ProgressStream::ProgressCallback(),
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
        hash->close();

        std::string local = hash->hexHash();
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
