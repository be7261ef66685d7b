/*
 * Pins the binary form of a fixed block signature from both sides: hand-built blobs go through the
 * parser, and a signature built in memory is serialized, compared with hand-built bytes and read
 * back. The two helpers write the format out independently of the class, so a mistake shared by
 * its reader and writer still shows. A blob is an 18-byte header followed directly by the raw
 * digests.
 */
#include "daemon/snapshot/signature.h"

#include <gtest/gtest.h>

#include "tests/snapshot/log_capture.h"

namespace {

std::string digest(char fill) { return std::string(Sync::FixedBlockSignature::kDigestLength, fill); }

// Header: identifier, block size, count, total length (little-endian).
std::string header(uint32_t blockSize, uint32_t count, uint64_t length)
{
    // The explicit length takes the identifier as two raw bytes; with the fields below the header
    // comes to 2 + 4 + 4 + 8 = 18 bytes.
    std::string h("\x53\x31", 2);
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<char>((blockSize >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    for (int i = 0; i < 8; ++i)
        h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return h;
}

TEST(FixedBlockSignature, ParseCases)
{
    struct Case {
        const char* name;
        std::string blob;
        bool ok;
        const char* warning;
        size_t digests;
    };
    std::string badId = header(4096, 0, 0);
    badId[1] = 0x30;
    // The last column is what the signature holds after parsing, failures included: 20 + 7 bytes
    // of digests leave the one complete digest, and a count of 3 over two digests leaves both.
    const Case cases[] = {
        {"17 bytes", header(4096, 0, 0).substr(0, 17), false,
         "fixed block signature header not present", 0},
        {"header only", header(4096, 0, 0), true, nullptr, 0},
        {"wrong identifier", badId, false, "fixed block signature header missing identifier", 0},
        {"partial digest", header(4096, 2, 5000) + digest('a') + std::string(7, 'b'), false,
         "hash block is too small", 1},
        {"count too high", header(4096, 3, 9000) + digest('a') + digest('b'), false,
         "incorrect hash count: reported 3; actual 2", 2},
        {"two digests", header(4096, 2, 5000) + digest('a') + digest('b'), true, nullptr, 2},
    };
    for (const Case& c : cases) {
        SnapshotTest::ScopedLogCapture log;
        Sync::FixedBlockSignature signature;
        EXPECT_EQ(c.ok, signature.parse(c.blob)) << c.name;
        EXPECT_EQ(c.digests, signature.size()) << c.name;
        // Copied before fromString parses the same blob again further down, so a warning from that
        // second parse is not counted here.
        std::vector<std::string> warnings = log->messages("qsync:signature");
        if (c.warning) {
            ASSERT_EQ(1u, warnings.size()) << c.name;
            EXPECT_EQ(c.warning, warnings[0]) << c.name;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
        EXPECT_EQ(c.ok, static_cast<bool>(Sync::FixedBlockSignature::fromString(c.blob)))
            << c.name;
    }
}

TEST(FixedBlockSignature, SerializeRoundTripIsByteExact)
{
    Sync::FixedBlockSignature signature(65536);
    signature.totalLength = 100000;
    signature.addHash(digest('\x01'));
    signature.addHash(digest('\xfe').data(), Sync::FixedBlockSignature::kDigestLength);

    const std::string blob = signature.serialize();
    // 18 header bytes plus two digests of 20 bytes.
    ASSERT_EQ(58u, blob.size());
    EXPECT_EQ(header(65536, 2, 100000) + digest('\x01') + digest('\xfe'), blob);

    boost::shared_ptr<Sync::Signature> parsed = Sync::FixedBlockSignature::fromString(blob);
    ASSERT_TRUE(parsed);
    Sync::FixedBlockSignature& back = dynamic_cast<Sync::FixedBlockSignature&>(*parsed);
    EXPECT_TRUE(back == signature);
    EXPECT_EQ(digest('\xfe'), back[1]);

    back.totalLength = 99999;
    EXPECT_TRUE(back != signature);
    back.totalLength = 100000;
    back.hashes[0][19] = 'x';
    EXPECT_TRUE(back != signature);
}

}  // namespace
