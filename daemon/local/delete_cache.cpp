/*
 * Keeps removed files in one folder under their content hash and thins that folder out by age and
 * size. The folder is the only record: lookups go to the disk, and a file's write time serves as
 * the moment it entered the cache. The public methods that take a hash pass it through checkHash
 * before building a path from it. add stamps the time that cleanup later sorts and judges by, so
 * the two depend on each other.
 */
#include "daemon/local/delete_cache.h"

#include <ctime>
#include <map>
#include <stdexcept>

#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/platform_utils.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:delete_cache");

// The default of 259200 seconds is three days; the size default below is 1 GiB and the minimum age
// 15 minutes.
static Voveri::ConfigVar<long long>::ptr g_expiry = Voveri::Config::lookup<long long>(
    "sync.deletecacheexpiry", 259200, "Delete cache file expiration in seconds.");
static Voveri::ConfigVar<long long>::ptr g_maxSize = Voveri::Config::lookup<long long>(
    "sync.deletecachesize", 1073741824LL, "Delete cache maximum size in bytes.");
static Voveri::ConfigVar<long long>::ptr g_minAge = Voveri::Config::lookup<long long>(
    "sync.deletecachemin", 900, "Delete cache minimum storage time in seconds.");

static const size_t kHashLength = 64;

DeleteCache::DeleteCache(const fs::Path& folder) : m_folder(folder)
{
    if (!fs::createFolder(m_folder, true))
        VOVERI_THROW(std::runtime_error("Failed to create delete cache directory"));
    // It holds the content of files the user deleted: the user's alone.
    MakePrivate(m_folder.toString());
}

// Accepts letters of both cases and does not fold them. Since separators and dots fail the test, a
// valid hash is a single plain file name.
bool DeleteCache::isValidHash(const std::string& hash)
{
    if (hash.size() != kHashLength)
        return false;
    for (char c : hash) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

bool DeleteCache::checkHash(const std::string& hash, const char* operation)
{
    // An empty hash is refused without an error line, so callers may pass one and simply get the
    // "not there" result.
    if (hash.empty())
        return false;
    if (isValidHash(hash))
        return true;
    // Only the length goes to the log: the text came from the server.
    VOVERI_LOG_ERROR(g_log) << "Refusing delete cache " << operation << " for a hash that is not "
                            << kHashLength << " hexadecimal characters (length " << hash.size()
                            << ").";
    return false;
}

// Does no check of its own: the hash methods call checkHash first, and cleanup passes names it has
// just read from the folder.
fs::Path DeleteCache::entryPath(const std::string& hash) const
{
    return m_folder / fs::Path(hash);
}

std::string DeleteCache::fileNameOf(const fs::Path& path)
{
    return path.getFilename().toString();
}

bool DeleteCache::add(const std::string& filePath, const std::string& hash)
{
    if (!checkHash(hash, "add"))
        return false;
    boost::shared_ptr<fs::File> file = fs::getFile(fs::Path(filePath));
    if (!file) {
        VOVERI_LOG_WARN(g_log) << "Failed to move file " << filePath << "into delete "
                               << "cache: File does not exist.";
        return false;
    }
    boost::shared_ptr<fs::Item> moved = file->move(entryPath(hash));
    if (!moved)
        return false;
    // Done after the move because the restriction has to be applied to the file at its new place.
    MakePrivate(moved->getPath().toString());
    // Restarts the file's age. Without this, a document last edited a year ago would count as
    // expired in the next cleanup, moments after it was added.
    moved->setLastWriteTime(std::time(nullptr));
    return true;
}

// Leaves path untouched when it returns false. A lookup does not renew the write time, so it does
// not prolong the entry's life.
bool DeleteCache::find(const std::string& hash, std::string& path) const
{
    if (!checkHash(hash, "lookup"))
        return false;
    fs::Path entry = entryPath(hash);
    if (!fs::getFile(entry))
        return false;
    path = entry.toString();
    return true;
}

bool DeleteCache::contains(const std::string& hash) const
{
    if (!checkHash(hash, "lookup"))
        return false;
    return static_cast<bool>(fs::getFile(entryPath(hash)));
}

void DeleteCache::remove(const std::string& hash)
{
    if (!checkHash(hash, "removal"))
        return;
    boost::shared_ptr<fs::Item> item = fs::getItem(entryPath(hash));
    if (item)
        item->remove();
}

// Works in two passes: the first collects names, times and the total size, the second removes from
// the oldest on. Removal has to wait because the size rule needs the full total and the age order.
void DeleteCache::cleanup(const boost::function<bool()>& stop)
{
    boost::shared_ptr<fs::Folder> folder = fs::getFolder(m_folder);
    if (!folder)
        return;
    boost::shared_ptr<fs::FolderIterator> it = folder->getIterator();
    if (!it || !it->open())
        return;

    // Entries with equal write times are kept apart, so that every one of
    // them counts towards the limits and can be removed in this pass.
    std::multimap<long long, std::string> byTime;
    long long total = 0;
    while (!it->isDone()) {
        if (stop && stop())
            return;
        boost::shared_ptr<fs::Item> item = it->getItem();
        // Advances before the checks below, since each of their continue statements would
        // otherwise return to the same item forever.
        it->next();
        if (!item || item->isFolder())
            continue;
        std::string name = fileNameOf(item->getPath());
        // Files with names of another length are neither counted nor removed.
        if (name.size() != kHashLength) {
            VOVERI_LOG_DEBUG(g_log) << "ignoring file with non-hash name "
                                    << "in delete cache: " << item->getPath();
            continue;
        }
        time_t mtime = 0;
        if (!item->getLastWriteTime(mtime))
            continue;
        byTime.insert(std::make_pair(static_cast<long long>(mtime), name));
        boost::shared_ptr<fs::File> file = boost::dynamic_pointer_cast<fs::File>(item);
        long long size = file ? static_cast<long long>(file->getSize()) : -1;
        // Keeps the -1 of an item that is not a file from lowering the total.
        if (size > 0)
            total += size;
    }
    it->close();

    const long long maxSize = g_maxSize->val();
    const long long now = static_cast<long long>(std::time(nullptr));
    // With the defaults and now = 1000000, the limits are 740800 and 999100. An entry from 700000
    // goes in any case, one from 900000 only while the total exceeds the maximum, and one from
    // 999500 stays however large the cache is.
    const long long expiryLimit = now - g_expiry->val();
    const long long minimumLimit = now - g_minAge->val();

    for (std::multimap<long long, std::string>::const_iterator e = byTime.begin();
         e != byTime.end(); ++e) {
        const long long mtime = e->first;
        bool expired = mtime < expiryLimit;
        bool trim = total > maxSize && mtime < minimumLimit;
        // Entries come in ascending time, so once one is neither expired nor trimmable, no later
        // one can be.
        if (!expired && !trim)
            break;
        if (stop && stop())
            return;
        // Looked up afresh, as the entry may have been removed since the first pass.
        boost::shared_ptr<fs::File> file = fs::getFile(entryPath(e->second));
        if (!file)
            continue;
        long long size = static_cast<long long>(file->getSize());
        if (size == -1)
            continue;
        // Only a successful removal lowers the total, so after a failed one the trimming goes on
        // with newer entries.
        if (file->remove())
            total -= size;
    }
}

}  // namespace Sync
