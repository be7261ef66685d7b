/*
 * Steps through one directory with a Boost iterator and turns the current entry into a Folder or a
 * File. A default-constructed iterator stands for the end, so the states before open, after close,
 * after a failed open and after the last entry look alike to isDone. Reading an entry does not
 * move the position; only next does.
 */
#include "daemon/fs/folder_iterator.h"

#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/fs_detail.h"
#include "daemon/fs/root_volume.h"
#include "voveri/log.h"

namespace bfs = boost::filesystem;

namespace Sync {
namespace fs {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik::fs::folderIterator");
    return g_log;
}

} // namespace

FolderIteratorImpl::FolderIteratorImpl(const Path& path) : m_path(path) {}

bool FolderIteratorImpl::open()
{
    boost::system::error_code ec;
    m_it = bfs::directory_iterator(detail::native(m_path), ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Unable to get iterator for: " << m_path << " Error: " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        m_it = bfs::directory_iterator();
        return false;
    }
    return true;
}

void FolderIteratorImpl::close()
{
    // Assigning the end value lets go of the directory handle this object held; open can then
    // start afresh.
    m_it = bfs::directory_iterator();
}

bool FolderIteratorImpl::isDone()
{
    return m_it == bfs::directory_iterator();
}

std::string FolderIteratorImpl::currentName() const
{
    if (m_it == bfs::directory_iterator())
        return std::string();
    return m_it->path().filename().native();
}

Item::ptr FolderIteratorImpl::getItem()
{
    // The end iterator must not be dereferenced, so this check comes before any access to the
    // entry.
    if (isDone())
        return Item::ptr();
    boost::system::error_code ec;
    const bfs::path& entry = m_it->path();
    // Ask afresh rather than trust what the listing said: the entry may be gone.
    bfs::file_status st = bfs::status(entry, ec);
    if (ec) {
        VOVERI_LOG_ERROR(logger()) << "Unable to stat: " << entry << " Error: " << ec.message();
        RootVolumeMonitor::checkErrorCode(ec.value());
        return Item::ptr();
    }
    switch (st.type()) {
    case bfs::directory_file:
        return Item::ptr(new Folder(Path(entry.native())));
    case bfs::file_not_found:
    case bfs::status_error:
        // A dangling symbolic link names nothing that could be synchronised.
        return Item::ptr();
    // Whatever exists and is no directory becomes a File, so FIFOs, sockets and devices do as
    // well.
    default:
        return Item::ptr(new File(Path(entry.native())));
    }
}

bool FolderIteratorImpl::next()
{
    // Stepping past the end is no error; false is kept for a failed read of the directory.
    if (isDone())
        return true;
    boost::system::error_code ec;
    m_it.increment(ec);
    if (ec) {
        RootVolumeMonitor::checkErrorCode(ec.value());
        return false;
    }
    return true;
}

} // namespace fs
} // namespace Sync
