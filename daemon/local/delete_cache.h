#pragma once
// A folder of local files that remote changes removed or replaced, each kept
// under the name of its content hash (64 hexadecimal characters, as the server
// reports it), so that content the machine already had can be restored from
// disk instead of downloaded again.
//
// The hash comes from the server: anything but exactly 64 hexadecimal
// characters is refused with an error line, so no hash can name a path
// outside the cache. The clean-up removes entries older than
// "sync.deletecacheexpiry" seconds and, while the cache is larger than
// "sync.deletecachesize" bytes, entries older than "sync.deletecachemin"
// seconds, oldest first.
//
// No lock of its own: the owner serialises add/find/remove; the clean-up may
// run beside them (an entry added during a pass is new and stays).

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"

namespace Sync {

class DeleteCache {
public:
    typedef boost::shared_ptr<DeleteCache> ptr;

    /// Creates the folder with its missing parents; throws std::runtime_error
    /// "Failed to create delete cache directory" when no folder results.
    explicit DeleteCache(const fs::Path& folder);

    /// Moves the file into the cache under `hash`, replacing an entry of that
    /// name, and stamps it with the current time. False when the hash is not
    /// valid, the file is missing or the move fails.
    bool add(const std::string& filePath, const std::string& hash);
    /// True, with the entry's full path in `path`, when an entry exists.
    bool find(const std::string& hash, std::string& path) const;
    bool contains(const std::string& hash) const;
    /// Removes the entry, if any.
    void remove(const std::string& hash);
    /// Removes expired entries and trims the cache to its size limit. Returns
    /// early, removing nothing more, as soon as `stop` (when set) answers true.
    void cleanup(const boost::function<bool()>& stop = boost::function<bool()>());

    const fs::Path& folder() const { return m_folder; }

    /// True for exactly 64 hexadecimal characters.
    static bool isValidHash(const std::string& hash);

private:
    fs::Path entryPath(const std::string& hash) const;
    static std::string fileNameOf(const fs::Path& path);
    /// isValidHash, with the error line for a hash that is not.
    static bool checkHash(const std::string& hash, const char* operation);

    fs::Path m_folder;
};

}  // namespace Sync
