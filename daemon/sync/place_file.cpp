#include "daemon/sync/place_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>

#include "daemon/fs/fs.h"
#include "daemon/sync/writable_scope.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

/// Errors of renameat2 that say the flags cannot be used here (an old
/// kernel, a file system without them, or the cache on another one).
bool flagsUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EXDEV;
}

/// The fallback without an atomic check: look once more, then move (a
/// copy when the private folder is on another file system).
Placement moveIfUnchanged(const std::string& from, const std::string& to, const LocalStamp& expected)
{
    if (LocalStamp::of(to) != expected)
        return Placement::Changed;
    fs::File::ptr file = fs::getFile(fs::Path(from));
    if (!file) {
        VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << from << " to " << to << ". Temporary file is missing.";
        return Placement::Failed;
    }
    if (!file->move(fs::Path(to))) {
        VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << from << " to " << to << ". Move failed";
        return Placement::Failed;
    }
    return Placement::Placed;
}

}  // namespace

LocalStamp LocalStamp::of(const std::string& path)
{
    LocalStamp stamp;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return stamp;
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    return stamp;
}

bool LocalStamp::operator==(const LocalStamp& other) const
{
    if (present != other.present)
        return false;
    return !present || (device == other.device && inode == other.inode && size == other.size &&
                        mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec);
}

Placement placeFile(const std::string& from, const std::string& to, const LocalStamp& expected, time_t mtime,
                    unsigned kept, bool serverReadOnly, const std::string& owner)
{
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, from.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        VOVERI_LOG_WARN(g_log) << "Failed to set the time of " << from << ": " << std::strerror(errno);
    settleFileMode(fs::Path(from), kept, serverReadOnly);

    if (!expected.present) {
        // A free path: taken only while it stays free.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return Placement::Placed;
        const int error = errno;
        if (error == EEXIST)
            return Placement::Changed;
        if (flagsUnsupported(error))
            return moveIfUnchanged(from, to, expected);
        VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << from << " to " << to << ": " << std::strerror(error);
        return Placement::Failed;
    }

    // Over a file: the two are swapped in one step, and what came out is
    // looked at. Only the file the caller looked at may go.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error == ENOENT && LocalStamp::of(from).present)
            return Placement::Changed;  // removed here since the look
        if (flagsUnsupported(error))
            return moveIfUnchanged(from, to, expected);
        VOVERI_LOG_ERROR(g_log) << "Failed to rename file " << from << " to " << to << ": " << std::strerror(error);
        return Placement::Failed;
    }
    if (LocalStamp::of(from) == expected) {
        ::unlink(from.c_str());
        return Placement::Placed;
    }
    // Written (or replaced) since the look: it goes back, untouched.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        VOVERI_LOG_INFO(g_log) << "The local file " << to << " changed while it was being replaced; it is kept.";
        return Placement::Changed;
    }
    // Cannot be put back: the downloaded file stays at the path, and the
    // local one beside it under a name of its own, for the user and the
    // local synchronizer to find.
    const int error = errno;
    fs::Item::ptr keptAside;
    if (fs::Item::ptr local = fs::getItem(fs::Path(from)))
        keptAside = local->createConflictingCopy(fs::Path(to), owner);
    VOVERI_LOG_ERROR(g_log) << "Could not put the local file " << to << " back (" << std::strerror(error) << "); it is "
                            << (keptAside ? "kept at " + keptAside->getPath().toString() : "left at " + from)
                            << ".";
    return keptAside ? Placement::Placed : Placement::Failed;
}

}  // namespace Sync
