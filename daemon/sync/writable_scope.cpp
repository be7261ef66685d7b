/*
 * Holds a local item writable for a scope, and reads and sets the permission bits of files that
 * the engine replaces.
 */
#include "daemon/sync/writable_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "daemon/fs/fs.h"
#include "daemon/fs/platform_utils.h"
#include "voveri/log.h"

namespace Sync {

MakeWritable::MakeWritable(const fs::Path& path)
    : m_path(path), m_item(fs::getItem(path)), m_wasReadOnly(false), m_keep(false)
{
    if (m_item)
        m_item->setReadOnly(false, m_wasReadOnly);
}

MakeWritable::~MakeWritable()
{
    // An item that has gone since the constructor ran is left alone, as is one whose owner set
    // m_keep.
    if (!m_keep && m_item && m_item->exists())
        m_item->setReadOnly(m_wasReadOnly);
    m_item.reset();
}

unsigned localFileMode(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<unsigned>(st.st_mode & 07777);
}

void settleFileMode(const fs::Path& path, unsigned kept, bool serverReadOnly)
{
    const std::string text = path.toString();
    const unsigned mode = kept ? kept : UserFileMode();
    // Only the three write bits go: 0644 becomes 0444 and 0755 becomes 0555. A failure is logged,
    // not thrown, so callers carry on.
    if (::chmod(text.c_str(), static_cast<mode_t>(serverReadOnly ? mode & ~0222u : mode)) != 0) {
        static Voveri::Logger::ptr log = Voveri::Log::lookup("tarvik:remote_sync");
        VOVERI_LOG_ERROR(log) << "Failed to set the permissions of " << text << ": " << std::strerror(errno);
    }
}

} // namespace Sync
