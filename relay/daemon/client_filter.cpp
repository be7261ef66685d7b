/*
 * Works out how much of a record a client with a given uid and gid receives. deliveryFor() puts
 * the record's paths through itemAllowed(), which tests the item's own bits first and then asks
 * FolderAccess whether the folder holding the name may be listed. That answer comes from a walk up
 * to "/", with modes and owners supplied by FolderStats. Both classes cache, so a changed folder
 * mode takes effect only after the stat entry has been cleared and the decision has expired or
 * been cleared.
 */
#include "relay/daemon/client_filter.h"

#include <sys/stat.h>

namespace Relay {

namespace {
// Entries kept at most per cache; a batch rarely names many folders.
constexpr size_t kMaxCached = 4096;
}

FolderStats::Entry FolderStats::statFolder(const std::string& folder) {
    Entry e;
    struct stat st;
    // stat() follows symbolic links, so a link to a folder yields the target's mode and owner. On
    // failure, or for something that is not a folder, ok stays false and decide() grants neither
    // search nor list.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        e.ok = true;
        e.mode = st.st_mode;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
    }
    return e;
}

const FolderStats::Entry& FolderStats::lookup(const std::string& folder) {
    auto it = m_cache.find(folder);
    if (it != m_cache.end())
        return it->second;
    if (m_cache.size() > kMaxCached)
        m_cache.clear();
    return m_cache.emplace(folder, statFolder(folder)).first->second;
}

std::string parentFolder(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::string();
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;  // "/a/b/" names b
    // For "/a/b/" end is now 4, the search from index 3 finds the slash at 2, and the result is
    // "/a". "/" comes out as its own parent.
    size_t slash = path.rfind('/', end - 1);
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

const FolderAccess::Decision& FolderAccess::decide(const std::string& folder, FolderStats& stats,
                                                   int64_t nowMs) {
    auto it = m_cache.find(folder);
    if (it != m_cache.end() && nowMs < it->second.until)
        return it->second;
    Decision d;
    d.until = nowMs + RELAY_LISTING_CACHE_MS;
    const FolderStats::Entry& e = stats.lookup(folder);
    if (e.ok) {
        bool above = true;
        // The recursion has to stop here, since parentFolder("/") is "/" again.
        if (folder != "/") {
            std::string parent = parentFolder(folder);
            above = !parent.empty() && decide(parent, stats, nowMs).search;
        }
        if (above) {
            // Only the first matching class counts, as in the kernel: an owner without bits is not
            // helped by group bits. With mode 0750 and a matching gid the shift is 3, leaving 075,
            // so both search (1) and read (4) are granted.
            int shift = e.uid == m_uid ? 6 : e.gid == m_gid ? 3 : 0;
            d.search = (e.mode >> shift) & 1;
            d.list = d.search && ((e.mode >> shift) & 4);
        }
    }
    if (m_cache.size() > kMaxCached)
        m_cache.clear();
    // decide() above may have rehashed the table: look the slot up again.
    Decision& slot = m_cache[folder];
    slot = d;
    return slot;
}

bool FolderAccess::maySearch(const std::string& folder, FolderStats& stats, int64_t nowMs) {
    if (m_uid == 0)
        return true;
    if (folder.empty() || folder[0] != '/')
        return false;
    return decide(folder, stats, nowMs).search;
}

bool FolderAccess::mayList(const std::string& folder, FolderStats& stats, int64_t nowMs) {
    if (m_uid == 0)
        return true;
    if (folder.empty() || folder[0] != '/')
        return false;
    return decide(folder, stats, nowMs).list;
}

bool itemVisible(const RecordItem& item, uid_t uid, gid_t gid) {
    if (item.uid == uid)
        return true;
    if (item.gid == gid)
        return (item.mode & 0070) != 0;
    return (item.mode & 0007) != 0;
}

bool itemAllowed(const RecordItem& item, uid_t uid, gid_t gid, FolderAccess& access,
                 FolderStats& stats, int64_t nowMs) {
    if (!itemVisible(item, uid, gid))
        return false;
    std::string folder = parentFolder(item.path);
    // This comes before mayList(), so a path that is not absolute is refused even for uid 0.
    if (folder.empty())
        return false;
    if (item.path == "/")
        return true;  // the root folder has no name to hide
    return access.mayList(folder, stats, nowMs);
}

Delivery deliveryFor(const ParsedRecord& record, uid_t uid, gid_t gid, FolderAccess& access,
                     FolderStats& stats, int64_t nowMs) {
    Delivery d;
    if (record.type == FSE_EVENTS_DROPPED) {
        d.kind = Delivery::Whole;
        return d;
    }
    if (record.items.empty()) {
        // A record without a path reads as owned by root with mode 0.
        RecordItem none;
        d.kind = itemVisible(none, uid, gid) ? Delivery::Whole : Delivery::Nothing;
        return d;
    }
    if (record.extraPaths > 0) {
        // Paths beyond the second are not looked at: root only.
        d.kind = uid == 0 ? Delivery::Whole : Delivery::Nothing;
        return d;
    }
    bool first = itemAllowed(record.items[0], uid, gid, access, stats, nowMs);
    if (record.items.size() == 1) {
        d.kind = first ? Delivery::Whole : Delivery::Nothing;
        return d;
    }
    bool second = itemAllowed(record.items[1], uid, gid, access, stats, nowMs);
    if (first && second) {
        d.kind = Delivery::Whole;
        return d;
    }
    if (!first && !second)
        return d;
    // items[0] is the old path and items[1] the new one. Types not handled below keep Nothing,
    // because sending the record whole would reveal the path the client may not see.
    if (record.type == FSE_RENAME) {
        d.kind = second ? Delivery::Create : Delivery::Delete;
        d.item = second ? 1 : 0;
    } else if (record.type == FSE_EXCHANGE) {
        d.kind = Delivery::Create;
        d.item = second ? 1 : 0;
    }
    return d;
}

}  // namespace Relay
