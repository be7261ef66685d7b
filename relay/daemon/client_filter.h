// Which records a client may see.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "relay/proto/record.h"

namespace Relay {

// How long a decision about a folder is kept for one client identity.
constexpr int64_t RELAY_LISTING_CACHE_MS = 1000;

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

// What one uid and gid may do with folders: pass through a folder (search
// permission on it and on every folder above it) and list it (that, and read
// permission on it, which is what showing the names inside takes). Decisions
// are kept for RELAY_LISTING_CACHE_MS, so a burst in one folder costs one
// walk up the tree; root may always search and list.
class FolderAccess {
public:
    FolderAccess(uid_t uid, gid_t gid) : m_uid(uid), m_gid(gid) {}

    bool mayList(const std::string& folder, FolderStats& stats, int64_t nowMs);
    bool maySearch(const std::string& folder, FolderStats& stats, int64_t nowMs);
    void clear() { m_cache.clear(); }

private:
    struct Decision {
        bool search = false;
        bool list = false;
        int64_t until = 0;
    };
    const Decision& decide(const std::string& folder, FolderStats& stats, int64_t nowMs);

    uid_t m_uid;
    gid_t m_gid;
    std::unordered_map<std::string, Decision> m_cache;
};

// The folder that holds the name `path` names ("/" for "/a"), or "" for a
// path that is not absolute.
std::string parentFolder(const std::string& path);

// Whether the item's own owner, group and mode let the client see it: the
// client owns it, or the mode grants anything to the client's class (group
// bits when its gid is the item's group, else the other bits).
bool itemVisible(const RecordItem& item, uid_t uid, gid_t gid);

// Whether the client may see one item: its own bits allow it, and the
// client may list the folder that holds its name.
bool itemAllowed(const RecordItem& item, uid_t uid, gid_t gid, FolderAccess& access,
                 FolderStats& stats, int64_t nowMs);

// What a client gets of a record.
struct Delivery {
    enum Kind {
        Nothing,
        Whole,   // the record as it is
        Create,  // a create record for items[item] alone
        Delete,  // a delete record for items[item] alone
    };
    Kind kind = Nothing;
    size_t item = 0;
};

// The whole rule. An events-dropped record reaches everybody; a record
// without a path reaches root only; a one-path record goes when the client
// may see its item. A rename goes whole only when the client may see both
// paths; seeing only the new path it gets a create record for it, only the
// old path a delete record for it. An exchange seen from one side only is a
// create record for that path (something else is there now). Any other
// record goes only when every path in it is allowed.
Delivery deliveryFor(const ParsedRecord& record, uid_t uid, gid_t gid, FolderAccess& access,
                     FolderStats& stats, int64_t nowMs);

}  // namespace Relay
