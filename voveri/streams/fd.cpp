/*
 * Wraps the POSIX calls on one descriptor and turns their failures into exceptions. init() finds
 * out the access mode and the kind of descriptor once, and read(), write() and close() go by the
 * stored answers. The methods share m_fd, where -1 means there is no descriptor to use, and
 * checkOpen() refuses work in that state. close() collects the closed directions in m_closed and
 * lets go of the descriptor when the last open one is closed.
 */
#include "voveri/streams/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "voveri/log.h"

namespace Voveri {

namespace {
Logger::ptr streamLog()
{
    static Logger::ptr log = Log::lookup("voveri:streams");
    return log;
}
}  // namespace

FDStream::FDStream() {}

FDStream::FDStream(int fd, bool own)
{
    init(fd, own);
}

void FDStream::init(int fd, bool own)
{
    if (fd < 0)
        VOVERI_THROW_ERRNO(EBADF, "file descriptor " + std::to_string(fd));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        VOVERI_THROW_ERRNO(errno, "fcntl(F_GETFL) of descriptor " + std::to_string(fd));
    // The fields are set only after fcntl() has accepted the descriptor, so a throw above leaves
    // them as they were.
    m_fd = fd;
    m_own = own;
    int access = flags & O_ACCMODE;
    m_canRead = access == O_RDONLY || access == O_RDWR;
    m_canWrite = access == O_WRONLY || access == O_RDWR;
    struct stat st;
    bool known = ::fstat(fd, &st) == 0;
    // Moving by 0 changes nothing and only tests whether seeking works. If fstat() failed, the
    // descriptor counts as neither seekable nor a socket.
    m_seekable = known && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
    m_socket = known && S_ISSOCK(st.st_mode);
    m_closed = NONE;
}

FDStream::~FDStream()
{
    if (m_fd >= 0 && m_own) {
        if (::close(m_fd) != 0) {
            // In this destructor describeTarget() is this class's version even for a subclass,
            // whose part is already destroyed, so the log names the number and not a path.
            VOVERI_LOG_ERROR(streamLog()) << "close of " << describeTarget()
                                          << " failed: " << std::strerror(errno);
        }
    }
    m_fd = -1;
}

std::string FDStream::describeTarget() const
{
    return "descriptor " + std::to_string(m_fd);
}

void FDStream::checkOpen() const
{
    if (m_fd < 0)
        VOVERI_THROW(StreamClosedException());
}

void FDStream::close(CloseType type)
{
    if (m_fd < 0)
        return;
    // Only directions not closed before, so closing the same one twice does not shut it down
    // again.
    int newlyClosed = type & ~m_closed;
    m_closed |= type;
    int opened = (m_canRead ? READ : 0) | (m_canWrite ? WRITE : 0);
    // On a read-write socket close(WRITE) shuts down sending and returns here; a later close(READ)
    // completes the pair and goes on to close the descriptor. A read-only file needs just READ.
    if ((m_closed & opened) != opened) {
        if (m_socket && newlyClosed) {
            int how = newlyClosed == BOTH ? SHUT_RDWR : newlyClosed == READ ? SHUT_RD : SHUT_WR;
            if (::shutdown(m_fd, how) != 0 && errno != ENOTCONN)
                VOVERI_THROW_ERRNO(errno, "shutdown " + describeTarget());
        }
        return;
    }
    int fd = m_fd;
    // Cleared before the system call, so that a throw leaves the stream closed and the destructor
    // cannot close a number that may by then belong to another file.
    m_fd = -1;
    // The descriptor is gone after close() on Linux even when it reports an
    // error (EIO, ENOSPC on network file systems), so it is never retried.
    if (m_own && ::close(fd) != 0 && errno != EINTR)
        VOVERI_THROW_ERRNO(errno, "close " + describeTarget());
}

size_t FDStream::read(void* buffer, size_t length)
{
    checkOpen();
    if (!m_canRead)
        VOVERI_THROW(OperationNotSupportedException("Stream is not open for reading"));
    for (;;) {
        ssize_t count = ::read(m_fd, buffer, length);
        // A count below the request is passed on as it is; 0 for a non-empty request means the end
        // of the data.
        if (count >= 0)
            return static_cast<size_t>(count);
        if (errno != EINTR)
            VOVERI_THROW_ERRNO(errno, "read " + describeTarget());
    }
}

size_t FDStream::write(const void* buffer, size_t length)
{
    checkOpen();
    if (!m_canWrite)
        VOVERI_THROW(OperationNotSupportedException("Stream is not open for writing"));
    const char* data = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t count = ::write(m_fd, data + done, length - done);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            VOVERI_THROW_ERRNO(errno, "write " + describeTarget());
        }
        // Taking nothing without an error could repeat forever, so it is reported as an I/O error.
        if (count == 0)
            VOVERI_THROW_ERRNO(EIO, "write " + describeTarget());
        done += static_cast<size_t>(count);
    }
    return done;
}

long long FDStream::seek(long long offset, Anchor anchor)
{
    checkOpen();
    int whence = anchor == BEGIN ? SEEK_SET : anchor == CURRENT ? SEEK_CUR : SEEK_END;
    off_t result = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (result < 0) {
        if (errno == EINVAL)
            VOVERI_THROW(std::invalid_argument("seek to a negative position in " + describeTarget()));
        if (errno == ESPIPE)
            VOVERI_THROW(OperationNotSupportedException("Stream is not seekable: " + describeTarget()));
        VOVERI_THROW_ERRNO(errno, "seek " + describeTarget());
    }
    return static_cast<long long>(result);
}

long long FDStream::size()
{
    checkOpen();
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        VOVERI_THROW_ERRNO(errno, "stat " + describeTarget());
    if (!S_ISREG(st.st_mode))
        VOVERI_THROW(OperationNotSupportedException("Stream has no size: " + describeTarget()));
    return static_cast<long long>(st.st_size);
}

void FDStream::truncate(long long size)
{
    checkOpen();
    if (size < 0)
        VOVERI_THROW(std::invalid_argument("negative size for " + describeTarget()));
    for (;;) {
        // The file position does not move, so it can lie past the new end afterwards.
        if (::ftruncate(m_fd, static_cast<off_t>(size)) == 0)
            return;
        if (errno != EINTR)
            VOVERI_THROW_ERRNO(errno, "truncate " + describeTarget());
    }
}

void FDStream::sync()
{
    checkOpen();
    // fsync() gives EINVAL or EROFS for descriptors that cannot be synced, such as pipes and
    // sockets; this is not treated as a failure.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        VOVERI_THROW_ERRNO(errno, "fsync " + describeTarget());
}

// The caller becomes responsible for closing the result, which is -1 when the stream had no
// descriptor left.
int FDStream::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace Voveri
