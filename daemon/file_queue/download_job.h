#pragma once
// Fetches one server file version into a new temporary file of the download
// cache and checks its SHA-256 against the server's hash while it is written.
// The job never touches the sync folder: the finish callback moves the
// temporary file into place. A run that ends cancelled, or is aborted by a
// stop, removes its temporary file; after a failure the file stays for the
// finish callback.

#include <string>

#include "daemon/file_queue/job.h"

namespace Sync {

class File;

class DownloadJob : public Job {
public:
    DownloadJob(const Callback& onStart, const Callback& onFinish, const std::string& path,
                boost::shared_ptr<File> file);

    boost::shared_ptr<File> getFile() const { return m_file; }
    /// Full path of the temporary file; empty until the run made it.
    const std::string& getTempPath() const { return m_tempPath; }

    /// Removes the download temporaries (the prefix of GetTempDownloadPath
    /// and six characters) older than `maxAgeSeconds`; the engine calls it at
    /// start. Returns how many were removed.
    static size_t removeStaleTemporaries(unsigned long long maxAgeSeconds);
    /// The same in a given folder with a given name prefix.
    static size_t removeStaleTemporaries(const std::string& prefix,
                                         unsigned long long maxAgeSeconds);

protected:
    void runImpl(Connection::HttpConnectionPoolPtr pool) override;

private:
    boost::shared_ptr<File> m_file;
    std::string m_tempPath;
};

} // namespace Sync
