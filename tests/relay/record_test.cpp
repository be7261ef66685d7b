/*
 * Checks the byte format of relay records and the parsers that read it, with no server running.
 * RecordWriter builds the input in a std::string; parseRecord turns the bytes into paths and
 * attributes, RecordReader cuts a stream into whole records, and parseChanges turns one record
 * into RelayChange entries. Both recordLength and parseChanges report a length of 0 when no record
 * can be taken from the bytes, and otherwise how many bytes to step over.
 */
#include "relay/proto/change_parser.h"
#include "relay/proto/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Relay;

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A record with a path argument but no attributes after it.
std::string bareRecord(int32_t type, const std::vector<std::string>& paths) {
    // The order matters: header, paths, then the end marker that closes the record.
    // RecordItem::with is not used here because it brings a mode, and the cases built with this
    // need one to be missing.
    std::string r;
    RecordWriter::putHeader(r, type, 1);
    for (const auto& p : paths)
        RecordWriter::putString(r, p);
    RecordWriter::putDone(r);
    return r;
}

}  // namespace

TEST(RelayRecord, SmallestRecordIsTenBytes) {
    // The pid has four different bytes so that a wrong byte order shows: 0x04030201 is written as
    // 01 02 03 04. Four bytes of type, four of pid and two of end marker make 10.
    std::string r = RecordWriter::make(FSE_EVENTS_DROPPED, 0x04030201, {});
    const uint8_t expect[] = {0xE7, 0x03, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x3F, 0xB3};
    ASSERT_EQ(r.size(), sizeof expect);
    EXPECT_EQ(0, std::memcmp(r.data(), expect, sizeof expect));
    EXPECT_EQ(recordLength(bytes(r), r.size()), 10u);
}

TEST(RelayRecord, WrittenRecordParsesBack) {
    // The two items differ in every attribute, so a value stored with the wrong item is noticed.
    // The modes carry the file type as well: 0100644 is a regular file, 040700 a folder.
    std::string r = RecordWriter::make(FSE_RENAME, 42, {RecordItem::with("/a/old", 0100644, 501, 20), RecordItem::with("/a/new", 040700, 7, 8)});
    // 8 header + per item (4 + 7 string, 3 x 8 attributes) + 2 end marker.
    EXPECT_EQ(r.size(), 8u + 2 * (11 + 24) + 2);
    ParsedRecord p;
    ASSERT_EQ(parseRecord(bytes(r), r.size(), p), ParseStatus::Complete);
    EXPECT_EQ(p.type, FSE_RENAME);
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.length, r.size());
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].path, "/a/old");
    EXPECT_EQ(p.items[0].mode, 0100644u);
    EXPECT_EQ(p.items[0].uid, 501u);
    EXPECT_EQ(p.items[0].gid, 20u);
    EXPECT_FALSE(p.items[0].isFolder());
    EXPECT_EQ(p.items[1].path, "/a/new");
    EXPECT_TRUE(p.items[1].isFolder());
    EXPECT_EQ(p.items[1].uid, 7u);
}

TEST(RelayRecord, EveryPrefixIsIncomplete) {
    std::string r = RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/x/y", 0100600)});
    // Zero-length and unknown arguments are skipped by their length.
    std::string odd;
    // 8 header + (4 + 0) + (4 + 3) + 2 end marker = 21 bytes. A parser that forgot the 4 bytes in
    // front of an empty argument would look for the end marker in the wrong place.
    RecordWriter::putHeader(odd, FSE_STAT_CHANGED, 1);
    RecordWriter::putArgument(odd, FSE_ARG_RAW, nullptr, 0);
    RecordWriter::putArgument(odd, 0x7777, "abc", 3);
    RecordWriter::putDone(odd);
    for (const std::string& rec : {r, odd}) {
        ParsedRecord p;
        // The loop stops one byte short of the whole record, so a record with half an end marker
        // must still count as incomplete. recordLength and parseRecord have to agree at each
        // length.
        for (size_t n = 0; n < rec.size(); ++n) {
            EXPECT_EQ(recordLength(bytes(rec), n), 0u) << n;
            EXPECT_EQ(parseRecord(bytes(rec), n, p), ParseStatus::Incomplete) << n;
        }
        EXPECT_EQ(recordLength(bytes(rec), rec.size()), rec.size());
        EXPECT_EQ(parseRecord(bytes(rec), rec.size(), p), ParseStatus::Complete);
    }
}

TEST(RelayRecord, HostileArgumentsAreBounded) {
    // A path without NUL, a short mode, a third path and an argument before the path.
    std::string r;
    RecordWriter::putHeader(r, FSE_RENAME, 1);
    RecordWriter::putUint32Argument(r, FSE_ARG_DEV, 9);
    RecordWriter::putArgument(r, FSE_ARG_STRING, "/no-nul", 7);
    RecordWriter::putArgument(r, FSE_ARG_MODE, "\x01\x02", 2);
    RecordWriter::putString(r, "/second");
    RecordWriter::putString(r, "/third");
    RecordWriter::putDone(r);
    ParsedRecord p;
    ASSERT_EQ(parseRecord(bytes(r), r.size(), p), ParseStatus::Complete);
    // Odd arguments are counted and passed over, and the record stays Complete. Two paths are
    // kept, so "/third" raises extraPaths instead of the item count.
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].path, "/no-nul");
    EXPECT_FALSE(p.items[0].hasMode);
    EXPECT_EQ(p.unterminatedPaths, 1u);
    EXPECT_EQ(p.shortArguments, 1u);
    EXPECT_EQ(p.extraPaths, 1u);
    EXPECT_EQ(p.argumentsBeforePath, 1u);
}

TEST(RelayRecord, ReaderReassemblesSplitStream) {
    std::string stream;
    for (int i = 0; i < 5; ++i)
        RecordWriter::append(stream, FSE_CONTENT_MODIFIED, i, {RecordItem::with("/f/" + std::to_string(i), 0100644)});
    RecordWriter::append(stream, FSE_EVENTS_DROPPED, 9, {});
    // Every split point of two reads gives the same records once, in order.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // Five records of 43 bytes and one of 10 make 225, so at cut 0 a single feed() takes in
        // far more than the 64 bytes the reader can hold, and must hand records on as it goes.
        RecordReader reader(64);
        std::vector<int32_t> pids;
        auto collect = [&](const uint8_t* d, size_t n) {
            ParsedRecord p;
            ASSERT_EQ(parseRecord(d, n, p), ParseStatus::Complete);
            pids.push_back(p.pid);
        };
        ASSERT_TRUE(reader.feed(stream.data(), cut, collect));
        ASSERT_TRUE(reader.feed(stream.data() + cut, stream.size() - cut, collect));
        EXPECT_EQ(pids, (std::vector<int32_t>{0, 1, 2, 3, 4, 9})) << cut;
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(RelayRecord, ReaderReportsRecordLargerThanBuffer) {
    // 8 + (4 + 101) + 24 + 2 = 139 bytes cannot fit in 64. feed() has to say so by returning
    // false, without handing on a cut record.
    std::string big = RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with(std::string(100, 'p'), 0100644)});
    RecordReader reader(64);
    int seen = 0;
    EXPECT_FALSE(reader.feed(big.data(), big.size(), [&](const uint8_t*, size_t) { ++seen; }));
    EXPECT_EQ(seen, 0);
}

TEST(RelayChanges, RecordTypesBecomeChanges) {
    struct Case {
        const char* name;
        std::string record;
        std::vector<RelayChange> expect;
        bool problem;
    };
    auto ch = [](RelayChange::Type t, bool folder, std::string p, std::string np = "") {
        RelayChange c;
        c.type = t;
        c.folder = folder;
        c.path = std::move(p);
        c.newPath = std::move(np);
        return c;
    };
    // A type that is no change gives neither a change nor a problem; a known type lacking a path
    // or mode it needs gives a problem and no change. An exchange does without modes and then
    // reports both paths as files.
    const Case cases[] = {
        {"create file", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("/r/a", 0100644)}), {ch(RelayChange::Changed, false, "/r/a")}, false},
        {"create dir", RecordWriter::make(FSE_CREATE_DIR, 1, {RecordItem::with("/r/d", 040755)}), {ch(RelayChange::Changed, true, "/r/d")}, false},
        {"modified", RecordWriter::make(FSE_CONTENT_MODIFIED, 1, {RecordItem::with("/r/a", 0100644)}), {ch(RelayChange::Changed, false, "/r/a")}, false},
        {"deleted folder", RecordWriter::make(FSE_DELETE, 1, {RecordItem::with("/r/d", 040755)}), {ch(RelayChange::Removed, true, "/r/d")}, false},
        {"rename", RecordWriter::make(FSE_RENAME, 1, {RecordItem::with("/r/a", 0100644), RecordItem::with("/r/b", 0100644)}), {ch(RelayChange::Moved, false, "/r/a", "/r/b")}, false},
        {"exchange", RecordWriter::make(FSE_EXCHANGE, 1, {RecordItem::with("/r/a", 0100644), RecordItem::with("/r/d", 040755)}),
         {ch(RelayChange::Changed, false, "/r/a"), ch(RelayChange::Changed, true, "/r/d")}, false},
        {"exchange without modes", bareRecord(FSE_EXCHANGE, {"/r/a", "/r/b"}),
         {ch(RelayChange::Changed, false, "/r/a"), ch(RelayChange::Changed, false, "/r/b")}, false},
        {"dropped", RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}), {ch(RelayChange::Rescan, true, "")}, false},
        {"stat changed", RecordWriter::make(FSE_STAT_CHANGED, 1, {RecordItem::with("/r/a", 0100644)}), {}, false},
        {"chown", RecordWriter::make(FSE_CHOWN, 1, {RecordItem::with("/r/a", 0100644)}), {}, false},
        {"negative type", RecordWriter::make(-5, 1, {RecordItem::with("/r/a", 0100644)}), {}, false},
        {"unknown type", RecordWriter::make(12345, 1, {RecordItem::with("/r/a", 0100644)}), {}, false},
        {"no path", RecordWriter::make(FSE_CREATE_FILE, 1, {}), {}, true},
        {"no mode", bareRecord(FSE_DELETE, {"/r/a"}), {}, true},
        {"rename without new path", bareRecord(FSE_RENAME, {"/r/a"}), {}, true},
        {"empty path", RecordWriter::make(FSE_CREATE_FILE, 1, {RecordItem::with("", 0100644)}), {}, true},
    };
    for (const Case& c : cases) {
        ChangeParse r = parseChanges(bytes(c.record), c.record.size());
        // The length must be right for records that yield no change too, or a caller walking a
        // buffer would lose its place.
        EXPECT_EQ(r.length, c.record.size()) << c.name;
        EXPECT_EQ(!r.problem.empty(), c.problem) << c.name << ": " << r.problem;
        ASSERT_EQ(r.changes.size(), c.expect.size()) << c.name;
        for (size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(r.changes[i].type, c.expect[i].type) << c.name;
            EXPECT_EQ(r.changes[i].folder, c.expect[i].folder) << c.name;
            EXPECT_EQ(r.changes[i].path, c.expect[i].path) << c.name;
            EXPECT_EQ(r.changes[i].newPath, c.expect[i].newPath) << c.name;
        }
    }
}

TEST(RelayChanges, ShortModeIsNotRead) {
    std::string r;
    RecordWriter::putHeader(r, FSE_CREATE_DIR, 1);
    RecordWriter::putString(r, "/r/d");
    // The bytes 00 40 are 0x4000 in little-endian order, which is 040000, the folder type: a
    // parser that used the short value would report a folder. The length is passed because the
    // literal starts with a NUL.
    RecordWriter::putArgument(r, FSE_ARG_MODE, "\x00\x40", 2);
    RecordWriter::putDone(r);
    ChangeParse p = parseChanges(bytes(r), r.size());
    EXPECT_EQ(p.length, r.size());
    EXPECT_TRUE(p.changes.empty());
    EXPECT_EQ(p.problem, "Ignored event with missing mode!");
}

TEST(RelayChanges, RandomBytesNeverReadOutOfBounds) {
    // Mutations of valid records and plain noise: the parser must stay inside
    // the bytes it is given (the sanitizer build checks it) and any length it
    // reports must fit them.
    std::mt19937 rng(12345);
    // Two records of 8 + 2 x (9 + 24) + 2 = 76 bytes each, so a damaged length in the first can
    // still point at bytes that exist.
    std::string base;
    RecordWriter::append(base, FSE_RENAME, 1, {RecordItem::with("/r/a", 0100644), RecordItem::with("/r/b", 040755)});
    RecordWriter::append(base, FSE_EXCHANGE, 1, {RecordItem::with("/r/c", 0100644), RecordItem::with("/r/d", 0100644)});
    for (int round = 0; round < 20000; ++round) {
        std::string s = base;
        int flips = 1 + rng() % 6;
        for (int i = 0; i < flips; ++i)
            s[rng() % s.size()] = static_cast<char>(rng());
        // Every third round also cuts the input to between 0 and 151 bytes, so an empty buffer is
        // among the possible inputs.
        if (round % 3 == 0)
            s.resize(rng() % s.size());
        // Exact-size heap copy, so a read past the end is caught.
        std::vector<uint8_t> heap(s.begin(), s.end());
        ChangeParse p = parseChanges(heap.data(), heap.size());
        ASSERT_LE(p.length, heap.size());
        if (p.length == 0) {
            ASSERT_TRUE(p.changes.empty());
        }
    }
}
