/*
 * Writes, measures and parses relay records, and keeps the unread rest of a stream for
 * RecordReader. recordLength and parseRecord walk the arguments by the same bounds rules, so they
 * agree on where a record ends. The first only finds the end, while the second also collects up to
 * two paths with their attributes.
 */
#include "relay/proto/record.h"

#include <cstring>

namespace Relay {

const char* const RELAY_SOCKET_PATH = "/var/run/evtrelayd";

namespace {

// Argument data can have any length, so later fields may sit at odd addresses; memcpy reads them
// without needing alignment.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}

}  // namespace

bool isRelayableType(int32_t type) {
    return type < 11 || type == FSE_EVENTS_DROPPED;
}

void RecordWriter::putHeader(std::string& out, int32_t type, int32_t pid) {
    store(out, &type, 4);
    store(out, &pid, 4);
}

void RecordWriter::putArgument(std::string& out, uint16_t argType, const void* data, size_t length) {
    uint16_t len = static_cast<uint16_t>(length);
    store(out, &argType, 2);
    store(out, &len, 2);
    if (length)
        store(out, data, length);
}

void RecordWriter::putUint32Argument(std::string& out, uint16_t argType, uint32_t value) {
    putArgument(out, argType, &value, 4);
}

// The NUL counts in the length: "/a" is stored as 3 data bytes, 7 with the argument's type and
// length.
void RecordWriter::putString(std::string& out, const std::string& path) {
    putArgument(out, FSE_ARG_STRING, path.c_str(), path.size() + 1);
}

void RecordWriter::putDone(std::string& out) {
    uint16_t done = FSE_ARG_DONE;
    store(out, &done, 2);
}

bool RecordWriter::append(std::string& out, int32_t type, int32_t pid,
                          const std::vector<RecordItem>& items) {
    // All paths are checked before the first byte is written, which keeps out unchanged on
    // failure. With its NUL, a path may have at most 65534 bytes.
    for (const RecordItem& item : items)
        if (item.path.size() + 1 > kMaxArgumentData)
            return false;
    putHeader(out, type, pid);
    for (const RecordItem& item : items) {
        putString(out, item.path);
        putUint32Argument(out, FSE_ARG_MODE, item.mode);
        putUint32Argument(out, FSE_ARG_UID, item.uid);
        putUint32Argument(out, FSE_ARG_GID, item.gid);
    }
    putDone(out);
    return true;
}

// Gives an empty string when append refuses a path.
std::string RecordWriter::make(int32_t type, int32_t pid, const std::vector<RecordItem>& items) {
    std::string out;
    append(out, type, pid, items);
    return out;
}

size_t recordLength(const uint8_t* data, size_t size) {
    if (size < kMinRecordSize)
        return 0;
    // pos never passes size: it starts at 8 with at least 10 bytes at hand, and moves only over
    // arguments found to fit. The unsigned differences below therefore can't wrap.
    size_t pos = kRecordHeaderSize;
    for (;;) {
        if (size - pos < 2)
            return 0;
        if (load16(data + pos) == FSE_ARG_DONE)
            return pos + 2;
        if (size - pos < 4)
            return 0;
        size_t n = load16(data + pos + 2);
        if (size - pos - 4 < n)
            return 0;
        pos += 4 + n;
    }
}

ParseStatus parseRecord(const uint8_t* data, size_t size, ParsedRecord& out) {
    // Clears what an earlier call left. After Incomplete, out may hold the type and some items,
    // but its length is still 0.
    out = ParsedRecord();
    if (size < kMinRecordSize)
        return ParseStatus::Incomplete;
    out.type = static_cast<int32_t>(load32(data));
    out.pid = static_cast<int32_t>(load32(data + 4));
    size_t pos = kRecordHeaderSize;
    unsigned paths = 0;
    for (;;) {
        if (size - pos < 2)
            return ParseStatus::Incomplete;
        uint16_t argType = load16(data + pos);
        if (argType == FSE_ARG_DONE) {
            out.length = pos + 2;
            return ParseStatus::Complete;
        }
        if (size - pos < 4)
            return ParseStatus::Incomplete;
        size_t n = load16(data + pos + 2);
        if (size - pos - 4 < n)
            return ParseStatus::Incomplete;
        const uint8_t* arg = data + pos + 4;
        if (argType == FSE_ARG_STRING) {
            ++paths;
            // Later paths are only counted. Since paths keeps growing, the attributes that follow
            // them are skipped too and can't overwrite the second item's.
            if (paths > 2) {
                ++out.extraPaths;
            } else {
                const void* nul = std::memchr(arg, 0, n);
                size_t len = nul ? static_cast<const uint8_t*>(nul) - arg : n;
                if (!nul)
                    ++out.unterminatedPaths;
                RecordItem item;
                item.path.assign(reinterpret_cast<const char*>(arg), len);
                out.items.push_back(std::move(item));
            }
        } else if (paths == 0) {
            ++out.argumentsBeforePath;
        } else if (paths <= 2 &&
                   (argType == FSE_ARG_MODE || argType == FSE_ARG_UID || argType == FSE_ARG_GID)) {
            if (n < 4) {
                ++out.shortArguments;
            } else {
                // There is an item here: paths is 1 or 2, and each of those paths added one.
                RecordItem& item = out.items.back();
                uint32_t v = load32(arg);
                if (argType == FSE_ARG_MODE) {
                    item.mode = v;
                    item.hasMode = true;
                } else if (argType == FSE_ARG_UID) {
                    item.uid = v;
                    item.hasUid = true;
                } else {
                    item.gid = v;
                    item.hasGid = true;
                }
            }
        }
        // Steps by the stated length, so argument types not handled above are passed over whole.
        pos += 4 + n;
    }
}

// A smaller buffer could not hold even a record without arguments.
RecordReader::RecordReader(size_t capacity) : m_buffer(capacity < kMinRecordSize ? kMinRecordSize : capacity) {}

// Moves the incomplete record to the front, where tail() continues it: with 100 bytes used and 60
// consumed, 40 move. The two ranges may overlap, hence memmove. consumed must not exceed m_used.
void RecordReader::keep(size_t consumed) {
    if (consumed == 0)
        return;
    size_t left = m_used - consumed;
    if (left)
        std::memmove(m_buffer.data(), m_buffer.data() + consumed, left);
    m_used = left;
}

}  // namespace Relay
