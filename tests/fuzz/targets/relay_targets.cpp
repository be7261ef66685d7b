// Relay records as the daemon reads them from the kernel side and as the
// engine's relay watcher reads them from the daemon.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/fs/local_event.h"
#include "daemon/fs/path.h"
#include "relay/daemon/client_filter.h"
#include "relay/proto/change_parser.h"
#include "relay/proto/record.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

// Folder owners and modes made up from the folder's name, so the filter runs
// without touching the disk.
class MadeUpFolders : public Relay::FolderStats {
protected:
    Entry statFolder(const std::string& folder) override
    {
        size_t h = std::hash<std::string>()(folder);
        Entry e;
        e.ok = (h & 7) != 0;
        e.mode = 0x4000 | static_cast<uint32_t>((h >> 3) & 0777);
        e.uid = static_cast<uint32_t>((h >> 12) & 3) + 1000;
        e.gid = static_cast<uint32_t>((h >> 14) & 3) + 1000;
        return e;
    }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

// What the engine's relay watcher does with one complete record.
void watcherHandles(const uint8_t* data, size_t size, const Sync::fs::Path& root)
{
    Relay::ChangeParse parsed = Relay::parseChanges(data, size);
    check(parsed.length == size);
    for (const Relay::RelayChange& c : parsed.changes) {
        if (c.type != Relay::RelayChange::Rescan)
            check(!c.path.empty());
        if (c.type == Relay::RelayChange::Moved)
            check(!c.newPath.empty());
        try {
            Sync::LocalEvent::ItemType kind = c.folder ? Sync::LocalEvent::Folder : Sync::LocalEvent::File;
            Sync::LocalEvent event;
            if (c.type == Relay::RelayChange::Moved) {
                if (root.contains(Sync::fs::Path(c.path)) || root.contains(Sync::fs::Path(c.newPath)))
                    event = Sync::LocalEvent(Sync::LocalEvent::ItemMoved, kind, c.path, c.newPath);
            } else if (c.type != Relay::RelayChange::Rescan) {
                if (root.contains(Sync::fs::Path(c.path)))
                    event = Sync::LocalEvent(c.type == Relay::RelayChange::Removed ? Sync::LocalEvent::ItemRemoved
                                                                                   : Sync::LocalEvent::ItemChanged,
                                             kind, c.path);
            }
            std::ostringstream text;
            text << event << event.isValid();
        } catch (const std::exception&) {
            // The watcher logs these and goes on with the next change.
        }
    }
}

void oneRecord(const uint8_t* data, size_t size, const Sync::fs::Path& root, MadeUpFolders& folders)
{
    check(size >= Relay::kMinRecordSize);
    check(Relay::recordLength(data, size) == size);

    Relay::ParsedRecord record;
    check(Relay::parseRecord(data, size, record) == Relay::ParseStatus::Complete);
    check(record.length == size);
    check(record.items.size() <= 2);

    for (uid_t uid : {0u, 1000u, 1001u}) {
        Relay::FolderAccess access(uid, uid);
        Relay::Delivery d = Relay::deliveryFor(record, uid, uid, access, folders, 0);
        // A one-sided delivery names an item the record has.
        if (d.kind == Relay::Delivery::Create || d.kind == Relay::Delivery::Delete)
            check(d.item < record.items.size());
    }

    watcherHandles(data, size, root);

    // What the writer makes of the parsed items reads back the same.
    std::string again;
    if (Relay::RecordWriter::append(again, record.type, record.pid, record.items)) {
        Relay::ParsedRecord back;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(again.data());
        check(Relay::parseRecord(p, again.size(), back) == Relay::ParseStatus::Complete);
        check(back.length == again.size() && back.type == record.type && back.pid == record.pid);
        check(back.items.size() == record.items.size());
        for (size_t i = 0; i < back.items.size(); ++i) {
            check(back.items[i].path == record.items[i].path);
            check(back.items[i].mode == record.items[i].mode);
            check(back.items[i].uid == record.items[i].uid);
            check(back.items[i].gid == record.items[i].gid);
        }
    }
}

}  // namespace

int fuzzRelayRecords(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 2)
        return 0;
    // Two bytes choose how the stream arrives: the size of each read and the
    // reader's buffer.
    const size_t piece = data[0] % 97 + 1;
    const size_t capacity = (data[1] & 1) ? 32768 : 16 + data[1] * 2;
    data += 2;
    size -= 2;

    static const Sync::fs::Path root("/home/user/Sync");
    MadeUpFolders folders;

    // The watcher's side: reassembly from pieces, then each record.
    Relay::RecordReader reader(capacity);
    std::vector<std::string> seen;
    auto each = [&](const uint8_t* rec, size_t len) {
        seen.emplace_back(reinterpret_cast<const char*>(rec), len);
        oneRecord(rec, len, root, folders);
    };
    size_t fed = 0;
    bool going = true;
    while (going && fed < size) {
        const size_t n = std::min(piece, size - fed);
        going = reader.feed(data + fed, n, each);
        fed += n;
    }

    // The daemon's side: the same bytes whole. Records found whole are the
    // records found in pieces, as long as the reader's buffer held them.
    size_t pos = 0;
    size_t index = 0;
    while (size - pos >= Relay::kRecordHeaderSize) {
        int32_t type;
        std::memcpy(&type, data + pos, 4);
        if (!Relay::isRelayableType(type))
            break;
        Relay::ParsedRecord record;
        if (Relay::parseRecord(data + pos, size - pos, record) != Relay::ParseStatus::Complete)
            break;
        check(record.length >= Relay::kMinRecordSize && record.length <= size - pos);
        if (index < seen.size())
            check(seen[index] == std::string(reinterpret_cast<const char*>(data + pos), record.length));
        ++index;
        pos += record.length;
    }
    return 0;
}

}  // namespace LmrFuzz
