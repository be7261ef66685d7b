#pragma once
// Puts a file the engine made in its private cache (a download, a copy kept
// in the delete cache) at its path in the sync folder.
//
// The file gets the server's modification time and its mode while it is
// still private, so that nothing the engine does to it afterwards can touch
// a write of the user's made once it is in place. It is then put in place by
// one rename, and only over what the engine looked at when it decided to
// replace it: a write to the old file (or a file made at a free path) since
// that look is never overwritten. The caller looks again and decides anew.

#include <sys/types.h>

#include <ctime>
#include <string>

namespace Sync {

/// What stands at a path, as far as replacing it goes: whether a file is
/// there, its identity, size and modification time to the nanosecond. Any
/// write changes at least the time.
struct LocalStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};

    /// The stamp of the item at `path` (a link is not followed).
    static LocalStamp of(const std::string& path);
    bool operator==(const LocalStamp& other) const;
    bool operator!=(const LocalStamp& other) const { return !(*this == other); }
};

enum class Placement {
    Placed,   // the file stands at the path; what it replaced is gone
    Changed,  // the path no longer holds what `expected` described: nothing
              // was replaced, the file is still at its private path
    Failed,   // could not be placed (logged)
};

/// Gives the private file at `from` the time `mtime` (left as it is, with a
/// log line, when it cannot be set) and its mode (see settleFileMode:
/// `kept` of the file it replaces, the server's read-only state), then puts
/// it at `to`, replacing what stands there only while that is still what
/// `expected` describes. (Should a changed file that was swapped out fail to
/// go back, it is kept beside `to` as `owner`'s conflicting copy.)
Placement placeFile(const std::string& from, const std::string& to, const LocalStamp& expected, time_t mtime,
                    unsigned kept, bool serverReadOnly, const std::string& owner);

}  // namespace Sync
