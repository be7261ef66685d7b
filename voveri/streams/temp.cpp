/*
 * The constructor builds a candidate name from the prefix and a random suffix and lets an
 * exclusive open decide whether it is free, drawing again on a clash. The descriptor and path then
 * belong to the FileStream base. With deletion on close, the file is removed by close(), or by the
 * destructor if the stream is still open then.
 */
#include "voveri/streams/temp.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <random>

#include "voveri/log.h"

namespace Voveri {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomSuffix()
{
    unsigned char bytes[6];
    // GRND_NONBLOCK makes the call fail rather than wait for system entropy; a failed or short
    // result is replaced by a per-thread generator, which needs no lock.
    if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        static thread_local std::mt19937_64 fallback(std::random_device{}());
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(fallback());
    }
    std::string suffix;
    // The subtraction leaves out the terminating zero of the array, so indexes run from 0 to 61:
    // byte 65 gives 3, the letter D.
    for (unsigned char b : bytes)
        suffix += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    return suffix;
}

std::string effectivePrefix(const std::string& prefix)
{
    if (!prefix.empty())
        return prefix;
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps back() below from being called on an empty
    // string.
    std::string base = dir && *dir ? dir : "/tmp";
    if (base.back() != '/')
        base += '/';
    return base + "voveri";
}

}  // namespace

TempStream::TempStream(const std::string& prefix, bool deleteOnClose, mode_t mode)
    : m_deleteOnClose(deleteOnClose)
{
    std::string base = effectivePrefix(prefix);
    // O_EXCL makes the name ours alone; a clash with an existing file just
    // draws another name.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = base + randomSuffix();
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            setPath(candidate);
            init(fd, true);
            return;
        }
        // An interrupted open is retried without limit, while name clashes give up once 1000
        // attempts have passed.
        if (errno == EINTR || (errno == EEXIST && attempt < 1000))
            continue;
        VOVERI_THROW_ERRNO(errno, "create temporary file " + candidate);
    }
}

TempStream::~TempStream()
{
    // A negative descriptor means close() has already dealt with the file. The result is ignored
    // because a destructor should not throw.
    if (m_deleteOnClose && fd() >= 0)
        ::unlink(path().c_str());
}

void TempStream::close(CloseType type)
{
    bool wasOpen = fd() >= 0;
    FileStream::close(type);
    // The name is removed only by the call that really closed the descriptor. A repeated close
    // must not unlink, since another file could have taken the name by then.
    if (m_deleteOnClose && wasOpen && fd() < 0) {
        if (::unlink(path().c_str()) != 0 && errno != ENOENT)
            VOVERI_THROW_ERRNO(errno, "remove temporary file " + path());
    }
}

}  // namespace Voveri
