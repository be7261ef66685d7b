// Which records a client may see.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

#include "relay/proto/record.h"

namespace Relay {

// Owner, group and mode of folders, looked up once per batch of records.
class FolderStats {
public:
    struct Entry {
        bool ok = false;
        uint32_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
    };
    virtual ~FolderStats() = default;
    const Entry& lookup(const std::string& folder);
    void clear() { m_cache.clear(); }

protected:
    virtual Entry statFolder(const std::string& folder);

private:
    std::unordered_map<std::string, Entry> m_cache;
};

// Whether the ids may search (pass through) every folder above `path`, as
// access(2) would judge it for that uid and gid. Root may always search.
bool maySearchParents(const std::string& path, uid_t uid, gid_t gid, FolderStats& folders);

// Whether the item's own owner, group and mode let the client see it: the
// client owns it, or the mode grants anything to the client's class (group
// bits when its gid is the item's group, else the other bits).
bool itemVisible(const RecordItem& item, uid_t uid, gid_t gid);

// The whole rule: an events-dropped record reaches everybody; otherwise some
// item of the record must be visible and reachable through its folders.
bool clientMaySee(const ParsedRecord& record, uid_t uid, gid_t gid, FolderStats& folders);

}  // namespace Relay
