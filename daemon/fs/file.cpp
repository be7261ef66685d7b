/*
 * Implements a file item on two footings. Opening, reading and seeking share one stream member, so
 * open must succeed before the others give anything. Copying, trashing, moving and the size and
 * type queries work on the path and need no open stream; they tell of failure through their return
 * value. Trashing goes through a replaceable function that defaults to the desktop's trash, and
 * moving over an existing file relies on it to clear the destination first.
 */
#include "daemon/fs/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <gio/gio.h>

#include "daemon/fs/fs.h"
#include "daemon/fs/fs_detail.h"
#include "daemon/fs/root_volume.h"
#include "voveri/log.h"

namespace bfs = boost::filesystem;

namespace Sync {
namespace fs {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:fs:file");
    return g_log;
}

std::mutex g_trashMutex;
TrashFunction g_trash;

TrashFunction trashFunction()
{
    std::lock_guard<std::mutex> lock(g_trashMutex);
    // Returns a copy, so the lock is free again before the function runs: a slow trash call does
    // not block setTrashFunction. An empty function selects the desktop trash.
    return g_trash ? g_trash : TrashFunction(&moveToDesktopTrash);
}

/// Copies a regular file's bytes and permission bits, replacing an existing
/// destination file. Done by hand: the library's copy stops at
/// "cross-device link" on some kernels instead of falling back to reading.
void copyContent(const std::string& from, const std::string& to, boost::system::error_code& ec)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the mode belongs to the file being read even if
    // the path is replaced meanwhile.
    if (::fstat(in, &st) != 0) {
        ec.assign(errno, boost::system::system_category());
        ::close(in);
        return;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ec.assign(errno, boost::system::system_category());
        ::close(in);
        return;
    }
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take less than it is given: if it takes 4096 of 65536 bytes, the next round
        // starts at offset 4096 with 61440 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                error = errno;
                break;
            }
            done += w;
        }
        if (error)
            break;
    }
    // The mode given to open is cut by the umask and ignored for a file that already exists. With
    // umask 022 a 0664 source would give a new file 0644; this sets 0664 in both cases.
    if (!error && ::fchmod(out, st.st_mode & 07777) != 0)
        error = errno;
    // Some file systems report a failed write only at close, so that counts as a failed copy; an
    // earlier error is kept.
    if (::close(out) != 0 && !error)
        error = errno;
    ::close(in);
    if (error)
        ec.assign(error, boost::system::system_category());
}

} // namespace

using detail::native;

void setTrashFunction(const TrashFunction& fn)
{
    std::lock_guard<std::mutex> lock(g_trashMutex);
    g_trash = fn;
}

bool moveToDesktopTrash(const Path& path, std::string& error)
{
    GFile* file = g_file_new_for_path(path.str().c_str());
    GError* gerror = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &gerror);
    // The message belongs to gerror, so it is copied into the string before the error is freed.
    if (!ok)
        error = gerror && gerror->message ? gerror->message : "unknown error";
    if (gerror)
        g_error_free(gerror);
    g_object_unref(file);
    return ok;
}

File::File(const Path& path) : Item(path) {}

File::~File()
{
    if (m_stream.is_open())
        m_stream.close();
}

bool File::isFifo() const
{
    boost::system::error_code ec;
    bfs::file_status st = bfs::status(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get the status for file " << m_path << " ec: " << ec.message() << ".";
        return false;
    }
    return st.type() == bfs::fifo_file;
}

bool File::copyTo(const Path& destination)
{
    boost::system::error_code ec;
    // Only regular content is copied: reading a FIFO or a device could block
    // forever or never end.
    bfs::file_status st = bfs::status(native(m_path), ec);
    // EINVAL sends a wrong file type down the same logging and return path as a failed copy.
    if (!ec && st.type() != bfs::regular_file)
        ec = boost::system::error_code(EINVAL, boost::system::system_category());
    if (!ec)
        copyContent(m_path.str(), destination.str(), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to copy file from: " << m_path << " to: " << destination
                                   << " ec: " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        return false;
    }
    return true;
}

bool File::open(std::ios_base::openmode mode)
{
    if (m_stream.is_open())
        m_stream.close();
    // State bits left by earlier use, such as end of file, would otherwise make reads on the newly
    // opened file fail.
    m_stream.clear();
    m_stream.open(m_path.str().c_str(), mode);
    return m_stream.is_open();
}

void File::close()
{
    m_stream.close();
}

bool File::readLine(std::string& line)
{
    std::getline(m_stream, line);
    // A last line without a line feed still counts, since getline then sets only the end-of-file
    // bit: "a\nb" gives "a", "b", then false. An empty line gives true.
    return !m_stream.fail() && !m_stream.bad();
}

std::streamsize File::read(char* buffer, std::streamsize count)
{
    m_stream.read(buffer, count);
    // With 10 bytes left and a count of 16 this returns 10; further reads give 0 until a seek or a
    // new open.
    return m_stream.gcount();
}

std::streampos File::seekRead(std::streamoff offset, std::ios_base::seekdir direction)
{
    // A short read leaves the end-of-file state set; a seek starts afresh.
    m_stream.clear();
    m_stream.seekg(offset, direction);
    return m_stream.tellg();
}

std::streampos File::seekWrite(std::streamoff offset, std::ios_base::seekdir direction)
{
    m_stream.clear();
    m_stream.seekp(offset, direction);
    return m_stream.tellp();
}

// True means the file is gone from its path, not that it can be restored: when the trash refuses
// it, it is deleted for good.
bool File::moveToTrash()
{
    std::string error;
    if (trashFunction()(m_path, error))
        return true;
    bool removed = remove();
    if (removed) {
        VOVERI_LOG_WARN(logger()) << "Could not move " << m_path << " to the Trash (" << error
                                  << "); the file was deleted instead.";
    }
    return removed;
}

int64_t File::getSize() const
{
    boost::system::error_code ec;
    uintmax_t size = bfs::file_size(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get size of " << m_path << ". ec: " << ec.message() << ".";
        RootVolumeMonitor::checkErrorCode(ec.value());
        // Callers must test for -1 before using the size as unsigned; 0 is a valid empty file.
        return -1;
    }
    return (int64_t)size;
}

Item::ptr File::moveReplacing(const Path& destination)
{
    // Without this check the existing destination would be this very file, and it would be trashed
    // before the move.
    if (m_path.isEquivalent(destination))
        return self();
    File::ptr existing = getFile(destination);
    if (!existing || existing->moveToTrash())
        return move(destination);
    VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                               << "because destination " << "file exists and cannot be removed";
    return Item::ptr();
}

} // namespace fs
} // namespace Sync
