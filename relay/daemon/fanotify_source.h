// The daemon's record producer on Linux: fanotify marks on every real file
// system, each event turned into one record (or two for a merged event) with
// the item's path, mode, owner and group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/daemon/event_producer.h"
#include "relay/proto/record.h"

namespace Relay {

class FanotifySource : public EventProducer {
public:
    FanotifySource();
    ~FanotifySource() override;
    FanotifySource(const FanotifySource&) = delete;
    FanotifySource& operator=(const FanotifySource&) = delete;

    // Opens the fanotify group and marks every real file system. Logs and
    // returns false when that fails (no group, or nothing could be marked).
    bool open();

    int fd() const override { return m_fd; }
    Read read(std::string& out, size_t max) override;

    // The mount table: marks newly mounted file systems when it changes.
    int auxFd() const override { return m_mountsFd; }
    short auxEvents() const override;
    void onAux() override {
        forgetFolders();
        markFilesystems();
    }

    // Which file-system types are never marked (proc, sysfs, cgroup, ...).
    static bool isPseudoFilesystem(const std::string& type);

private:
    struct Attrs {
        bool ok = false;
        uint32_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
    };
    struct Resolved {
        bool ok = false;
        bool gone = false;  // not ok: the folder no longer exists
        std::string dir;   // the folder the event names
        std::string path;
        std::string name;
    };
    struct Rename {
        bool active = false;
        int32_t pid = 0;
        bool folder = false;
        std::string oldPath;
        std::string newPath;
    };

    size_t markFilesystems();
    Read readBatch(std::string& out, size_t max);
    void handleEvent(const void* event, std::string& out);
    Resolved resolve(const void* fidInfo);
    // The folder's path, or "" when it cannot be named; `gone` then tells
    // whether that is because the folder no longer exists.
    std::string folderPath(const std::string& key, const void* fidInfo, bool& gone);
    int mountFd(const std::pair<int, int>& fsid);
    void closeMountFds();
    void forgetFolders();
    void forgetFolder(const std::string& path);
    Attrs statItem(const Resolved& where, bool folder);
    Attrs statPath(const std::string& path);
    Attrs rememberedAttrs(const std::string& path, const std::string& dir, bool folder);
    void remember(const std::string& path, const Attrs& attrs);
    void emit(std::string& out, int32_t type, int32_t pid, const std::vector<RecordItem>& items);
    void emitDropped(std::string& out);
    void emitRename(std::string& out, const Rename& r);
    void flushRename(std::string& out);

    int m_fd = -1;
    int m_mountsFd = -1;
    pid_t m_self;
    std::set<std::string> m_triedDevices;            // "major:minor" already marked or refused
    // Marked file systems by fsid: a mount point of each. Descriptors of
    // mount points are opened only while a batch is read, so the daemon
    // never keeps a file system busy (it can always be unmounted).
    std::map<std::pair<int, int>, std::string> m_mountPoints;
    std::map<std::pair<int, int>, int> m_openMounts;
    // Paths of folders by handle, so a burst in one folder looks it up once.
    // An entry goes when the folder (or one above it) is renamed or removed,
    // in stream order: events queued before that still get the old path.
    std::unordered_map<std::string, std::string> m_folders;
    std::multimap<std::string, std::string> m_foldersByPath;
    // Attributes of recently seen items: a deleted item can no longer be
    // looked at.
    std::unordered_map<std::string, Attrs> m_attrs;
    Rename m_pending;
    bool m_lastWasDropped = false;
    std::vector<char> m_buffer;
};

}  // namespace Relay
