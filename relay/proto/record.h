// Byte format of the event records that evtrelayd passes to its clients, with
// a writer and a bounds-checked reader shared by the daemon and its clients.
//
// A record is: int32 event type, int32 process id, zero or more arguments
// (uint16 argument type, uint16 data length n, n data bytes) and the uint16
// end marker FSE_ARG_DONE. Integers are in host byte order, without padding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Relay {

// Where the daemon listens unless told otherwise ("/run/evtrelayd" on Debian,
// where /var/run is a link to /run).
extern const char* const RELAY_SOCKET_PATH;

// Event types.
enum EventType : int32_t {
    FSE_CREATE_FILE = 0,
    FSE_DELETE = 1,
    FSE_STAT_CHANGED = 2,
    FSE_RENAME = 3,
    FSE_CONTENT_MODIFIED = 4,
    FSE_EXCHANGE = 5,
    FSE_FINDER_INFO_CHANGED = 6,
    FSE_CREATE_DIR = 7,
    FSE_CHOWN = 8,
    FSE_EVENTS_DROPPED = 999,
};

// Argument types.
enum ArgType : uint16_t {
    FSE_ARG_UNKNOWN = 0,
    FSE_ARG_VNODE = 1,
    FSE_ARG_STRING = 2,
    FSE_ARG_PATH = 3,
    FSE_ARG_INT32 = 4,
    FSE_ARG_INT64 = 5,
    FSE_ARG_RAW = 6,
    FSE_ARG_INO = 7,
    FSE_ARG_UID = 8,
    FSE_ARG_DEV = 9,
    FSE_ARG_MODE = 10,
    FSE_ARG_GID = 11,
    FSE_ARG_FINFO = 12,
    FSE_ARG_DONE = 0xB33F,
};

constexpr size_t kRecordHeaderSize = 8;
constexpr size_t kMinRecordSize = 10;     // header and end marker
constexpr size_t kMaxArgumentData = 0xFFFF;
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDirectory = 0x4000;

// True for the types a relay may pass on: below 11 (as a signed number) or 999.
bool isRelayableType(int32_t type);

// One item named by a record: its path and the attributes that follow it.
struct RecordItem {
    std::string path;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool hasMode = false;
    bool hasUid = false;
    bool hasGid = false;

    bool isFolder() const { return (mode & kModeTypeMask) == kModeDirectory; }

    // An item with all three attributes present.
    static RecordItem with(const std::string& path, uint32_t mode, uint32_t uid = 0, uint32_t gid = 0) {
        RecordItem it;
        it.path = path;
        it.mode = mode;
        it.uid = uid;
        it.gid = gid;
        it.hasMode = it.hasUid = it.hasGid = true;
        return it;
    }
};

// Builds records. Every path is written as FSE_ARG_STRING (NUL included)
// followed by FSE_ARG_MODE, FSE_ARG_UID and FSE_ARG_GID.
class RecordWriter {
public:
    // Appends one record to `out`. Fails (and appends nothing) when a path is
    // too long for the 16-bit length field.
    static bool append(std::string& out, int32_t type, int32_t pid,
                       const std::vector<RecordItem>& items);
    static std::string make(int32_t type, int32_t pid, const std::vector<RecordItem>& items);

    // Low-level pieces for crafted records (tests, fuzzing).
    static void putHeader(std::string& out, int32_t type, int32_t pid);
    static void putArgument(std::string& out, uint16_t argType, const void* data, size_t length);
    static void putUint32Argument(std::string& out, uint16_t argType, uint32_t value);
    static void putString(std::string& out, const std::string& path);
    static void putDone(std::string& out);
};

// Length of the complete record at the front of `data`, or 0 when the bytes
// at hand end before its end marker (an incomplete record).
size_t recordLength(const uint8_t* data, size_t size);

// A record taken apart. At most two items are kept, as the relay's filter and
// the watcher never use more.
struct ParsedRecord {
    int32_t type = 0;
    int32_t pid = 0;
    size_t length = 0;                 // bytes of the whole record
    std::vector<RecordItem> items;
    unsigned extraPaths = 0;           // path arguments beyond the second
    unsigned argumentsBeforePath = 0;  // non-path arguments before any path
    unsigned shortArguments = 0;       // mode/uid/gid arguments under 4 bytes (skipped)
    unsigned unterminatedPaths = 0;    // path arguments without a NUL byte
};

enum class ParseStatus { Complete, Incomplete };

// Parses the record at the front of `data`. Reads nothing outside
// [data, data + size): an argument whose length runs past the bytes at hand
// makes the record incomplete. A path is the argument's data up to its first
// NUL byte (the whole data when there is none).
ParseStatus parseRecord(const uint8_t* data, size_t size, ParsedRecord& out);

// Reassembles records from a byte stream read in pieces: the bytes of an
// incomplete record stay at the front of a fixed buffer and later reads are
// appended behind them.
class RecordReader {
public:
    explicit RecordReader(size_t capacity = 32768);

    uint8_t* tail() { return m_buffer.data() + m_used; }
    size_t room() const { return m_buffer.size() - m_used; }
    size_t pending() const { return m_used; }
    void reset() { m_used = 0; }

    // Accounts for `n` bytes written at tail() and calls fn(data, length) for
    // every complete record, in stream order. Returns false when the kept
    // incomplete record fills the whole buffer, i.e. the stream holds a
    // record longer than the buffer and cannot go on.
    template <class Fn>
    bool commit(size_t n, Fn&& fn) {
        m_used += n;
        size_t consumed = 0;
        while (consumed < m_used) {
            size_t len = recordLength(m_buffer.data() + consumed, m_used - consumed);
            if (len == 0)
                break;
            fn(static_cast<const uint8_t*>(m_buffer.data() + consumed), len);
            consumed += len;
        }
        keep(consumed);
        return m_used < m_buffer.size();
    }

    // Copies `size` bytes in (as many reads as it takes); same result as commit.
    template <class Fn>
    bool feed(const void* data, size_t size, Fn&& fn) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            if (room() == 0)
                return false;
            size_t n = size < room() ? size : room();
            std::copy(p, p + n, tail());
            p += n;
            size -= n;
            if (!commit(n, fn))
                return false;
        }
        return true;
    }

private:
    void keep(size_t consumed);

    std::vector<uint8_t> m_buffer;
    size_t m_used = 0;
};

}  // namespace Relay
