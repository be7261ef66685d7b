#include "relay/daemon/client_filter.h"

#include <sys/stat.h>

namespace Relay {

FolderStats::Entry FolderStats::statFolder(const std::string& folder) {
    Entry e;
    struct stat st;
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
    // Keep the cache small: a batch rarely names many folders.
    if (m_cache.size() > 4096)
        m_cache.clear();
    return m_cache.emplace(folder, statFolder(folder)).first->second;
}

bool maySearchParents(const std::string& path, uid_t uid, gid_t gid, FolderStats& folders) {
    if (uid == 0)
        return true;
    if (path.empty() || path[0] != '/')
        return false;
    // Every folder above the item: "/", "/a", "/a/b" for "/a/b/c".
    std::string folder;
    for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        folder.assign(path, 0, slash == 0 ? 1 : slash);
        const FolderStats::Entry& e = folders.lookup(folder);
        if (!e.ok)
            return false;
        uint32_t bit = e.uid == uid ? S_IXUSR : e.gid == gid ? S_IXGRP : S_IXOTH;
        if (!(e.mode & bit))
            return false;
    }
    return true;
}

bool itemVisible(const RecordItem& item, uid_t uid, gid_t gid) {
    if (item.uid == uid)
        return true;
    if (item.gid == gid)
        return (item.mode & 0070) != 0;
    return (item.mode & 0007) != 0;
}

bool clientMaySee(const ParsedRecord& record, uid_t uid, gid_t gid, FolderStats& folders) {
    if (record.type == FSE_EVENTS_DROPPED)
        return true;
    if (record.items.empty()) {
        // A record without a path reads as owned by root with mode 0.
        RecordItem none;
        return itemVisible(none, uid, gid);
    }
    for (const RecordItem& item : record.items)
        if (itemVisible(item, uid, gid) && maySearchParents(item.path, uid, gid, folders))
            return true;
    return false;
}

}  // namespace Relay
