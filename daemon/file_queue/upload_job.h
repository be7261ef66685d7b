#pragma once
// Sends one local file's content to a server folder block by block, hashing
// what it sends (SHA-256). The file must keep the size and modification time
// it was queued with: it is checked after every read, before the block goes
// out, and a change ends the job with FileModifiedException. The finish
// callback reads the uploader and the hash to make the server's file record.

#include <cstdint>
#include <string>

#include "daemon/file_queue/job.h"

namespace Sync {

class Folder;
class FileUploader;

class UploadJob : public Job {
public:
    /// `mtime` is the file's last write time in seconds as the caller saw
    /// it. When the file still has that time and size now, its sub-second
    /// part is taken too, so that a rewrite within the same second is caught.
    UploadJob(const Callback& onStart, const Callback& onFinish, const std::string& path,
              boost::shared_ptr<Folder> folder, const uint64_t& size, const int64_t& mtime);
    /// The same with the modification time known to the nanosecond.
    UploadJob(const Callback& onStart, const Callback& onFinish, const std::string& path,
              boost::shared_ptr<Folder> folder, const uint64_t& size, const int64_t& mtime,
              long mtimeNanoseconds);

    boost::shared_ptr<Folder> getFolder() const { return m_folder; }
    int64_t getMtime() const { return m_mtime; }
    boost::shared_ptr<FileUploader> getUploader() const { return m_uploader; }
    /// Lowercase hexadecimal SHA-256 of the content sent; empty until the body ended normally.
    const std::string& getHash() const { return m_hash; }
    /// Counts a refusal (400) of this upload by the server and returns the
    /// count so far. The count survives a retry of the job; every run sends
    /// the file under a new upload session.
    int noteRefusal() { return ++m_refusals; }

protected:
    void runImpl(Connection::HttpConnectionPoolPtr pool) override;

private:
    /// True while the file at the path is a regular file with the queued size and time.
    bool unchanged() const;

    boost::shared_ptr<Folder> m_folder;
    int64_t m_mtime;
    long m_mtimeNanoseconds;  // -1: not known, seconds only
    boost::shared_ptr<FileUploader> m_uploader;
    std::string m_hash;
    int m_refusals = 0;
};

} // namespace Sync
