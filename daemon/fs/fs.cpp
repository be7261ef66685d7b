/*
 * Turns paths into items and creates or removes what lies at them, using the error-code forms of
 * the Boost calls so that a failure becomes a log line and a null or false result. getItem makes
 * the one decision between Folder and File, and getFile and getFolder narrow its answer. Most
 * failures also hand their error number to RootVolumeMonitor.
 */
#include "daemon/fs/fs.h"

#include <boost/filesystem/operations.hpp>

#include "daemon/fs/fs_detail.h"
#include "daemon/fs/root_volume.h"
#include "voveri/log.h"

namespace bfs = boost::filesystem;

namespace Sync {
namespace fs {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:fs:fs");
    return g_log;
}

} // namespace

using detail::native;

Item::ptr getItem(const Path& path)
{
    boost::system::error_code ec;
    bfs::file_status st = bfs::status(native(path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Unable to get status for: " << path << " Error: " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        return Item::ptr();
    }
    switch (st.type()) {
    case bfs::directory_file:
        return Item::ptr(new Folder(path));
    case bfs::file_not_found:
    case bfs::status_error:
        return Item::ptr();
    default:
        return Item::ptr(new File(path));
    }
}

File::ptr getFile(const Path& path)
{
    Item::ptr item = getItem(path);
    // This test is what makes the cast below valid: getItem creates just Folder and File objects,
    // and File answers false to isFolder.
    if (!item || item->isFolder())
        return File::ptr();
    return boost::static_pointer_cast<File>(item);
}

Folder::ptr getFolder(const Path& path)
{
    Item::ptr item = getItem(path);
    if (!item || !item->isFolder())
        return Folder::ptr();
    return boost::static_pointer_cast<Folder>(item);
}

File::ptr createFile(const Path& path)
{
    File::ptr file(new File(path));
    // On a standard file stream, in and out alone fail for a missing file; trunc makes the open
    // create it, and empties one that exists.
    if (!file->open(std::ios_base::in | std::ios_base::out | std::ios_base::trunc)) {
        VOVERI_LOG_WARN(logger()) << "Unable to create empty file " << path << ".";
        return File::ptr();
    }
    return file;
}

Folder::ptr createFolder(const Path& path, bool recursive)
{
    boost::system::error_code ec;
    // An existing directory is no error for either call, so the result does not tell whether the
    // folder is new.
    if (recursive)
        bfs::create_directories(native(path), ec);
    else
        bfs::create_directory(native(path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to create directory " << path << " Recursive = " << (recursive ? 1 : 0)
                                   << ". Error Code: " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        return Folder::ptr();
    }
    return Folder::ptr(new Folder(path));
}

bool remove(const Path& path)
{
    VOVERI_LOG_INFO(logger()) << "Removing path " << path << ".";
    boost::system::error_code ec;
    // Boost sets no error for a missing path, and its return value is ignored here, so that case
    // ends as success. A symbolic link is removed itself, not its target.
    bfs::remove(native(path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Failed to remove " << path << ". " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        return false;
    }
    return true;
}

bool isRootVolumeMissing(const Path& path)
{
    Path root = path.getRootPath();
    // A path without a root has no volume that could be missing.
    if (root.empty())
        return false;
    VOVERI_LOG_DEBUG(logger()) << "Root path is " << root << ".";
    boost::system::error_code ec;
    bfs::file_status st = bfs::status(native(root), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Error while checking if " << root << " exists. Error: " << ec.message();
    }
    // Any error counts as missing, not just "not found": a root that cannot be queried is as
    // unusable as an absent one.
    return ec || st.type() == bfs::file_not_found || st.type() == bfs::status_error;
}

} // namespace fs
} // namespace Sync
