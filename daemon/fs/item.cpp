/*
 * Does the work common to files and folders: queries, permissions, removal, copying and moving,
 * plus names for conflicting copies. A move first tries a rename and falls back to copying beside
 * the destination, renaming the copy into place and deleting the source last, so what stood at the
 * destination is given up only once its successor is in place. installOver performs the replacing
 * rename for both ways. Objects keep the path they were made with; after a move the returned item
 * is the one to use.
 */
#include "daemon/fs/item.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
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
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:fs:item");
    return g_log;
}

void hook(const boost::system::error_code& ec)
{
    RootVolumeMonitor::checkErrorCode(ec.value());
}

/// Errors of rename(2) that mean something of the other kind, or a non-empty
/// folder, stands at the destination.
bool destinationInTheWay(const boost::system::error_code& ec)
{
    // POSIX allows ENOTEMPTY or EEXIST for a non-empty folder; EISDIR is a file meeting a folder
    // and ENOTDIR a folder meeting a file. ENOTDIR can also come from a parent that is no folder,
    // so installOver checks the destination as well.
    switch (ec.value()) {
    case ENOTEMPTY:
    case EEXIST:
    case EISDIR:
    case ENOTDIR:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace detail {

bool occupied(const bfs::path& p)
{
    boost::system::error_code ec;
    // symlink_status looks at the link itself, which is why a dangling one counts. The error code
    // is not needed, as the type tells the cases apart; a path that cannot be queried counts as
    // free.
    bfs::file_status st = bfs::symlink_status(p, ec);
    return st.type() != bfs::file_not_found && st.type() != bfs::status_error;
}

// The name lies in the target's own folder, so a later rename between the two stays within one
// file system. The random seed is drawn once per process and the atomic counter gives each call
// its own number, also across threads. Both are printed in hexadecimal, so counter 10 shows as
// "a".
bfs::path siblingTemporary(const bfs::path& target, const char* tag)
{
    static std::atomic<unsigned> counter(0);
    static const unsigned seed = std::random_device()();
    for (;;) {
        std::ostringstream name;
        name << "." << target.filename().native() << ".lumora-" << tag << "-" << std::hex << seed << "-"
             << counter.fetch_add(1);
        bfs::path candidate = target.parent_path() / name.str();
        if (!occupied(candidate))
            return candidate;
    }
}

} // namespace detail

using detail::native;

Item::Item(const Path& path) : m_path(path) {}
Item::~Item() {}

Path Item::getPath() const
{
    return m_path;
}

bool Item::exists() const
{
    boost::system::error_code ec;
    // Follows links, so a dangling link does not exist by this test, although detail::occupied
    // finds its name taken.
    bfs::file_status st = bfs::status(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Error while checking if " << m_path << " exists. Error: " << ec.message();
        hook(ec);
        return false;
    }
    return st.type() != bfs::status_error && st.type() != bfs::file_not_found;
}

bool Item::getLastWriteTime(time_t& time) const
{
    boost::system::error_code ec;
    time_t t = bfs::last_write_time(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get write time of " << m_path << " Error: " << ec.message();
        hook(ec);
        return false;
    }
    // The caller's variable is written only on success.
    time = t;
    return true;
}

bool Item::setLastWriteTime(time_t time)
{
    boost::system::error_code ec;
    bfs::last_write_time(native(m_path), time, ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to change time for " << m_path << " to: " << time
                                   << " error: " << ec.message();
        hook(ec);
        return false;
    }
    VOVERI_LOG_DEBUG(logger()) << "Changed time of " << m_path << " to: " << time;
    return true;
}

bool Item::isSymlink() const
{
    boost::system::error_code ec;
    bfs::file_status st = bfs::symlink_status(native(m_path), ec);
    // An error gives false without a log line, so a missing item is simply no link.
    return !ec && st.type() == bfs::symlink_file;
}

bool Item::isReadOnly() const
{
    boost::system::error_code ec;
    bfs::file_status st = bfs::status(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get status of " << m_path << ". Error: " << ec.message() << ".";
        return false;
    }
    // The owner's write bit alone decides: mode 0464 is read-only here although the group may
    // write.
    return (st.permissions() & bfs::owner_write) == 0;
}

bool Item::setReadOnly(bool readOnly)
{
    bool scratch = false;
    return setReadOnly(readOnly, scratch);
}

// `wasReadOnly` is set as soon as the status is known, thus also when the change itself fails
// afterwards; it stays untouched when the status cannot be read. When the state is already right,
// nothing is written to disk.
bool Item::setReadOnly(bool readOnly, bool& wasReadOnly)
{
    boost::system::error_code ec;
    bfs::file_status st = bfs::status(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get status of " << m_path << ". Error: " << ec.message() << ".";
        hook(ec);
        return false;
    }
    wasReadOnly = (st.permissions() & bfs::owner_write) == 0;
    if (readOnly != wasReadOnly) {
        // The add and remove flags limit the change to this one bit, so 0644 becomes 0444 and
        // returns to 0644. Without them the whole mode would be replaced by the owner's write bit.
        bfs::permissions(native(m_path), (readOnly ? bfs::remove_perms : bfs::add_perms) | bfs::owner_write, ec);
        if (ec) {
            VOVERI_LOG_ERROR(logger()) << "Failed to set permissions for " << m_path << " readOnly = " << (readOnly ? 1 : 0)
                                       << " Error: " << ec.message();
            hook(ec);
            return false;
        }
    }
    return true;
}

bool Item::removeAll()
{
    boost::system::error_code ec;
    // Removes a folder with its content; for a symbolic link just the link goes. A path that is
    // already gone is no error.
    bfs::remove_all(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to remove (ALL) item " << m_path << ". Error Code: " << ec.message();
        hook(ec);
        return false;
    }
    return true;
}

bool Item::remove()
{
    boost::system::error_code ec;
    // Takes a folder only when it is empty; removeAll is the one for a filled folder.
    bfs::remove(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to remove item " << m_path << ". Error Code: " << ec.message();
        hook(ec);
        return false;
    }
    return true;
}

bool Item::getInfo(ItemInfo& info) const
{
    // Both checks come before the first write to `info`, so a false result leaves it unchanged.
    if (!exists())
        return false;
    if (!getLastWriteTime(info.lastWriteTime))
        return false;
    info.isFolder = isFolder();
    info.isSymlink = isSymlink();
    boost::system::error_code ec;
    uintmax_t size = bfs::file_size(native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to get size of " << m_path << ". Error: " << ec.message() << ".";
        hook(ec);
        // A missing size does not fail the call, since Boost gives an error for the size of a
        // folder. The largest 64-bit value then marks the size as unknown, so test for it before
        // adding sizes up.
        info.size = ~uint64_t(0);
    } else {
        info.size = size;
    }
    return true;
}

// The kind comes from this object and not from the disk, so nothing is queried and the new item
// need not exist yet.
Item::ptr Item::makeAt(const Path& path) const
{
    if (isFolder())
        return Item::ptr(new Folder(path));
    return Item::ptr(new File(path));
}

Item::ptr Item::self()
{
    // The lock gives null when no shared_ptr owns this object, as for one on the stack; then a new
    // item with the same path stands in.
    Item::ptr me = weak_from_this().lock();
    return me ? me : makeAt(m_path);
}

Item::ptr Item::copy(const Path& destination)
{
    // Links are handled before copyTo so that the link itself is copied and not what it points to.
    // copy_symlink does not replace: it fails when the destination name is taken.
    if (isSymlink()) {
        boost::system::error_code ec;
        bfs::copy_symlink(native(m_path), native(destination), ec);
        if (ec) {
            VOVERI_LOG_ERROR(logger()) << "Failed to copy symlink item from: " << m_path << " to: " << destination
                                       << " ec: " << ec.message() << ".";
            hook(ec);
            return Item::ptr();
        }
    } else if (!copyTo(destination)) {
        return Item::ptr();
    }
    return makeAt(destination);
}

namespace {

/// Renames `from` onto `to`. When a non-empty folder or an item of the other
/// kind stands at `to`, that item is first renamed aside and removed only
/// after the rename succeeded; on failure it is put back. `ec` holds the
/// failure; `clearError` a failure to remove the replaced item afterwards.
bool installOver(const bfs::path& from, const bfs::path& to, boost::system::error_code& ec,
                 boost::system::error_code& clearError)
{
    // rename replaces a file, or an empty folder by a folder, in one step, so the detour below is
    // for the other cases. A file going onto a filled folder gets EISDIR: the folder is renamed
    // aside, the file takes its name, and then the folder is deleted.
    bfs::rename(from, to, ec);
    if (!ec)
        return true;
    if (!destinationInTheWay(ec) || !detail::occupied(to))
        return false;
    bfs::path aside = detail::siblingTemporary(to, "replaced");
    boost::system::error_code asideError;
    bfs::rename(to, aside, asideError);
    if (asideError) {
        // The caller sees just `ec`, so the reason that stopped the detour replaces the first one.
        // Nothing has moved at this point.
        ec = asideError;
        return false;
    }
    bfs::rename(from, to, ec);
    if (ec) {
        // A separate code keeps the reason in `ec` intact while the old item is put back.
        boost::system::error_code back;
        bfs::rename(aside, to, back);
        if (back) {
            VOVERI_LOG_ERROR(logger()) << "Could not put " << aside.native() << " back at " << to.native()
                                       << ". Error: " << back.message();
        }
        return false;
    }
    // The new item is in place by now, so leftovers of the old one are reported through
    // `clearError` and the result stays true.
    bfs::remove_all(aside, clearError);
    return true;
}

} // namespace

Item::ptr Item::move(const Path& destination)
{
    // Ends before any rename, and the caller still gets a usable item rather than null.
    if (m_path.isEquivalent(destination))
        return self();
    const bfs::path src = native(m_path), dst = native(destination);

    // A folder cannot go below itself: rename refuses it, and the fallback would copy the folder
    // into its own tree. Refusing here keeps the disk untouched.
    if (m_path.containsExactly(destination) && !(m_path == destination)) {
        VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                   << " ec: " << std::strerror(EINVAL) << " Copy Failed!";
        return Item::ptr();
    }

    boost::system::error_code ec, clearError;
    if (installOver(src, dst, ec, clearError)) {
        if (clearError) {
            VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                       << " ec: " << clearError.message() << " Unable to remove item at destination";
            hook(clearError);
        }
        return makeAt(destination);
    }
    // An obstacle that installOver could not clear would stop a copy as well, so the move ends
    // here. Other errors, above all EXDEV for a different file system, go on to the copy.
    if (ec.value() != EXDEV && destinationInTheWay(ec)) {
        VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                   << " ec: " << ec.message();
        hook(ec);
        return Item::ptr();
    }

    VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                               << " ec: " << ec.message() << " Falling back to a copy then delete";
    hook(ec);
    // `ec` is overwritten by the second installOver, and later log lines still need the reason the
    // plain rename failed.
    const boost::system::error_code renameError = ec;

    // Copy beside the destination first, so that whatever is there now stays
    // until a complete copy can take its place.
    bfs::path temporary = detail::siblingTemporary(dst, "moving");
    Item::ptr copied = copy(Path(temporary.native()));
    if (!copied) {
        VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                   << " ec: " << renameError.message() << " Copy Failed!";
        // A failed folder copy can leave a partial tree under the temporary name. Its removal is
        // best effort; the source and the destination are still as they were.
        boost::system::error_code ignored;
        bfs::remove_all(temporary, ignored);
        return Item::ptr();
    }
    time_t mtime;
    // A rename would have kept the modification time, a copy does not. It is set before the copy
    // is renamed, because `copied` refers to the temporary path. Folders and links are left out.
    if (!isFolder() && !isSymlink() && getLastWriteTime(mtime))
        copied->setLastWriteTime(mtime);
    clearError.clear();
    // The copy lies beside the destination, so this rename cannot meet the file-system boundary
    // that may have stopped the first one.
    if (!installOver(temporary, dst, ec, clearError)) {
        VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                   << " ec: " << ec.message() << " Copy Failed!";
        hook(ec);
        boost::system::error_code ignored;
        bfs::remove_all(temporary, ignored);
        return Item::ptr();
    }
    if (clearError) {
        VOVERI_LOG_ERROR(logger()) << "Failed to move item from: " << m_path << " to: " << destination
                                   << " ec: " << clearError.message() << " Unable to remove item at destination";
        hook(clearError);
    }
    Item::ptr result = makeAt(destination);
    // The source goes last, once the copy stands at the destination. If it cannot be removed, the
    // move still counts as done and both remain.
    if (!removeAll()) {
        VOVERI_LOG_ERROR(logger()) << "Failed to remove original item on move " << " from: " << m_path
                                   << " to: " << destination << " ec: " << renameError.message();
    }
    return result;
}

// Number 0 gives the path itself, higher ones put the suffix before the last extension:
// "docs/a.txt" with owner "pc" and 1 becomes "docs/a pc's conflicting copy 1.txt", and "b.tar.gz"
// is split before ".gz".
std::string conflictingCopyName(const std::string& path, const std::string& owner, unsigned n)
{
    if (n == 0)
        return path;
    std::string who = owner;
    for (char& c : who)
        if (c == '/' || c == '\0')
            c = '_';
    std::ostringstream tail;
    tail << " " << who << "'s conflicting copy " << n;
    std::string::size_type slash = path.rfind('/');
    std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string::size_type dot = path.rfind('.');
    // A dot before the name belongs to a folder: in "v1.2/readme" the dot is at 2 and the name
    // starts at 5, so the suffix goes to the end.
    if (dot == std::string::npos || dot < nameStart)
        return path + tail.str();
    return path.substr(0, dot) + tail.str() + path.substr(dot);
}

// Moves this item to the first free name. Counting starts at 0, so `path` itself is used when
// nothing is there. The result is that of move, null on failure.
Item::ptr Item::createConflictingCopy(const Path& path, const std::string& owner)
{
    std::string candidate;
    for (unsigned n = 0;; ++n) {
        candidate = conflictingCopyName(path.str(), owner, n);
        // A dangling link also occupies a name.
        if (!detail::occupied(native(Path(candidate))))
            break;
    }
    VOVERI_LOG_INFO(logger()) << "Start to generate conflicting copy " << candidate << " .";
    return move(Path(candidate));
}

} // namespace fs
} // namespace Sync
