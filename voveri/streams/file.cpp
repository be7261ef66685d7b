/*
 * Translates access and create flags into those of open(), opens the path and hands the descriptor
 * to init() of the base class, which does the actual stream work. Flag combinations are checked
 * before open(), so a refused one touches no file.
 */
#include "voveri/streams/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace Voveri {

FileStream::FileStream(const std::string& path, int access, CreateFlags create, mode_t mode)
    : m_path(path)
{
    int flags = O_CLOEXEC;
    // APPEND (6) contains the WRITE bit: masked with 3 it gives 2, so APPEND alone opens
    // write-only, while READ | APPEND (7) gives 3 and opens read-write.
    switch (access & READWRITE) {
    case READ:
        flags |= O_RDONLY;
        break;
    case WRITE:
        flags |= O_WRONLY;
        break;
    case READWRITE:
        flags |= O_RDWR;
        break;
    default:
        VOVERI_THROW(std::invalid_argument("FileStream needs read or write access: " + path));
    }
    if ((access & APPEND) == APPEND)
        flags |= O_APPEND;
    switch (create) {
    case OPEN:
        break;
    case CREATE:
        // O_EXCL makes the check for an existing name and the creation one step.
        flags |= O_CREAT | O_EXCL;
        break;
    case OPEN_OR_CREATE:
        flags |= O_CREAT;
        break;
    case OVERWRITE:
        flags |= O_TRUNC;
        break;
    case OVERWRITE_OR_CREATE:
        flags |= O_CREAT | O_TRUNC;
        break;
    default:
        VOVERI_THROW(std::invalid_argument("FileStream: unknown create mode for " + path));
    }
    // POSIX leaves O_TRUNC with O_RDONLY undefined; the file might be emptied.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY)
        VOVERI_THROW(std::invalid_argument("FileStream: overwriting needs write access: " + path));
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        VOVERI_THROW_ERRNO(errno, "open " + path);
    // A folder opens for reading but is no file: refuse it here rather than at the first read.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        VOVERI_THROW_ERRNO(EISDIR, "open " + path);
    }
    init(fd, true);
}

FileStream::~FileStream() {}

}  // namespace Voveri
