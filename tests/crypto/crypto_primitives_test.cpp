// The crypto module's primitives: SHA-1 and SHA-256 with their exported
// state, HMAC, PBKDF2, the random generator and the CryptoDict text form.

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "../base/base_test_util.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// Checks hashing, HMAC, PBKDF2, the random generator and the dictionary text against published
// answers, against OpenSSL and against each other. Hashing runs in one call and through a state
// that is exported and imported between chunks, and where a path is forced the same data must give
// the same digest on either. The generator tests rely on its shared state: seeding restarts the
// stream, and later requests use up what earlier ones left. The dictionary tests read and write
// the text form and compare entries in order. Forced hash paths and seeds outlast a test, so tests
// that set them put them back.
CryptoHash* Hash(const char* name)
{
    CryptoHash* h = nullptr;
    EXPECT_EQ(CryptoHash_FromString(name, &h), CRYPTO_ERROR_SUCCESS) << name;
    return h;
}

CryptoKeyedHash* Keyed(const char* name)
{
    CryptoKeyedHash* h = nullptr;
    EXPECT_EQ(CryptoKeyedHash_FromString(name, &h), CRYPTO_ERROR_SUCCESS) << name;
    return h;
}

// 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a block
// holds, so the padding runs into a second block.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct HashCase {
    const char* hash;
    std::string message;
    const char* digest;
};

std::vector<HashCase> HashCases()
{
    return {
        {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1", kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA-1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256", kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA-256", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// Works on whichever path the caller has chosen. Being a void function it can use ASSERT, but that
// leaves just this function, so a caller with a path to reset still gets to it.
void CheckHashKnownAnswers()
{
    for (const auto& c : HashCases()) {
        CryptoHash* h = Hash(c.hash);
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> out(CryptoHash_GetOutputSize(h));
        ASSERT_EQ(CryptoHash_Compute(h, c.message.data(), c.message.size(), out.data(), out.size()), 0);
        EXPECT_EQ(ToHex(out), c.digest) << c.hash << " of " << c.message.size() << " bytes";

        // Odd chunks; after every chunk the state goes out and into a new one.
        CryptoHashState* st = CryptoHashState_Create(h);
        // Chunk sizes run 1, 4, 13, 40, 121 and so on, capped at what is left. The 56-byte message
        // is cut at 1, 5 and 18, so states are exported with a part-filled block.
        size_t off = 0, chunk = 1;
        while (off < c.message.size()) {
            size_t n = std::min(chunk, c.message.size() - off);
            CryptoHashState_Process(st, c.message.data() + off, n);
            off += n;
            chunk = chunk * 3 + 1;
            uint8* saved = nullptr;
            size_t savedSize = 0;
            ASSERT_EQ(CryptoHashState_ExportState(st, &saved, &savedSize), 0);
            EXPECT_EQ(savedSize, std::string(c.hash) == "SHA-1" ? 92u : 104u);
            // Finish without a buffer just ends the old state, since its digest is not wanted; the
            // new state carries on from the saved bytes.
            CryptoHashState_Finish(st, nullptr, 0);
            st = CryptoHashState_Create(h);
            // One byte short is refused, and st must stay usable, as the full import goes into the
            // same state.
            EXPECT_EQ(CryptoHashState_ImportState(st, saved, savedSize - 1), CRYPTO_ERROR_BAD_BUFFER_SIZE);
            EXPECT_EQ(CryptoHashState_ImportState(st, saved, savedSize), 0);
            Crypto_Free(saved, savedSize);
        }
        // out still holds the digest from the one-call check, which would hide a Finish that
        // writes nothing.
        std::fill(out.begin(), out.end(), 0);
        ASSERT_EQ(CryptoHashState_Finish(st, out.data(), out.size()), 0);
        EXPECT_EQ(ToHex(out), c.digest) << c.hash << " in chunks";
    }
}

// Path 1 takes the SHA extensions where this processor has them; path 2
// is always the portable code.
TEST(CryptoHash, KnownAnswersAtOnceAndInOddChunksThroughExportedState)
{
    CryptoHashForcePath(0);
    CheckHashKnownAnswers();
}

TEST(CryptoHash, KnownAnswersOnThePortablePath)
{
    CryptoHashForcePath(2);
    // The digests are the same on both paths, so this is what shows that the force took effect.
    EXPECT_FALSE(CryptoHashUsingSHAExtensions());
    CheckHashKnownAnswers();
    CryptoHashForcePath(0);
}

// Random lengths against OpenSSL on both paths, with a state exported under
// one path carried on under the other.
TEST(CryptoHash, BothPathsMatchOpenSslAndShareTheirState)
{
    std::mt19937 rng(31);
    std::vector<uint8_t> data(5000);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    for (const char* name : {"SHA-1", "SHA-256"}) {
        CryptoHash* h = Hash(name);
        const EVP_MD* md = std::string(name) == "SHA-1" ? EVP_sha1() : EVP_sha256();
        for (int round = 0; round < 60; round++) {
            size_t len = rng() % data.size();
            // len is 0 to 4999 and split lies below it, so some bytes remain for the second path.
            // Length 0 is treated apart because % 0 is undefined.
            size_t split = len == 0 ? 0 : rng() % len;
            unsigned char want[EVP_MAX_MD_SIZE];
            unsigned int wantSize = 0;
            ASSERT_EQ(EVP_Digest(data.data(), len, want, &wantSize, md, nullptr), 1);
            const std::string expected = ToHex(std::vector<uint8_t>(want, want + wantSize));
            for (int first : {1, 2}) {
                CryptoHashForcePath(first);
                std::vector<uint8_t> out(wantSize);
                ASSERT_EQ(CryptoHash_Compute(h, data.data(), len, out.data(), out.size()), 0);
                EXPECT_EQ(ToHex(out), expected) << name << " path " << first << " " << len << " bytes";

                CryptoHashState* st = CryptoHashState_Create(h);
                CryptoHashState_Process(st, data.data(), split);
                uint8* saved = nullptr;
                size_t savedSize = 0;
                ASSERT_EQ(CryptoHashState_ExportState(st, &saved, &savedSize), 0);
                CryptoHashState_Finish(st, nullptr, 0);
                // 3 - first swaps the paths: 1 becomes 2 and 2 becomes 1. A split at 70, for
                // instance, leaves 6 bytes beyond a full block, and the exported state must carry
                // them in a form both paths read.
                CryptoHashForcePath(3 - first);
                st = CryptoHashState_Create(h);
                ASSERT_EQ(CryptoHashState_ImportState(st, saved, savedSize), 0);
                Crypto_Free(saved, savedSize);
                CryptoHashState_Process(st, data.data() + split, len - split);
                std::fill(out.begin(), out.end(), 0);
                ASSERT_EQ(CryptoHashState_Finish(st, out.data(), out.size()), 0);
                EXPECT_EQ(ToHex(out), expected) << name << " split at " << split << " of " << len;
            }
        }
    }
    CryptoHashForcePath(0);
}

TEST(CryptoHash, RegistryAndWrongOutputSize)
{
    CryptoHash* h = nullptr;
    EXPECT_EQ(CryptoHash_FromString("SHA-512", &h), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    h = Hash("SHA-256");
    EXPECT_STREQ(CryptoHash_ToString(h), "SHA-256");
    EXPECT_EQ(CryptoHash_GetBlockSize(h), 64u);
    basetest::LogCapture log;
    uint8 out[20];
    CryptoHashState* st = CryptoHashState_Create(h);
    EXPECT_EQ(CryptoHashState_GetHash(st), h);
    EXPECT_EQ(CryptoHashState_Finish(st, out, sizeof out), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_TRUE(log.Contains("hash outputs 32 bytes but buffer is 20 bytes"));
}

struct MacCase {
    const char* mac;
    std::vector<uint8_t> key;
    std::string data;
    const char* expected;
};

TEST(CryptoKeyedHash, Rfc2202AndRfc4231)
{
    auto rep = [](uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); };
    std::vector<uint8_t> seq(25);
    for (int i = 0; i < 25; i++)
        seq[i] = static_cast<uint8_t>(i + 1);
    const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
    // Keys of 80 and 131 bytes exceed the 64-byte block of both hashes, so HMAC hashes them down
    // first.
    std::vector<MacCase> cases = {
        {"HMAC-SHA-1", rep(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"HMAC-SHA-1", Bytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"HMAC-SHA-1", rep(0xaa, 20), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"HMAC-SHA-1", seq, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"HMAC-SHA-1", rep(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"HMAC-SHA-1", rep(0xaa, 80), larger, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"HMAC-SHA-1", rep(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"HMAC-SHA-256", rep(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"HMAC-SHA-256", Bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"HMAC-SHA-256", rep(0xaa, 20), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"HMAC-SHA-256", seq, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"HMAC-SHA-256", rep(0xaa, 131), larger, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"HMAC-SHA-256", rep(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        CryptoKeyedHash* kh = Keyed(c.mac);
        std::vector<uint8_t> out(CryptoKeyedHash_GetOutputSize(kh));
        ASSERT_EQ(CryptoKeyedHash_Compute(kh, c.key.data(), c.key.size(), c.data.data(), c.data.size(), out.data(),
                                          out.size()),
                  0);
        EXPECT_EQ(ToHex(out), c.expected) << c.mac << " " << c.data;
        if (std::string(c.mac) == "HMAC-SHA-1") {
            // The -128 variant is the same MAC cut to its first 16 bytes, hence the first 32 hex
            // digits.
            CryptoKeyedHash* k128 = Keyed("HMAC-SHA-1-128");
            uint8 short16[16];
            ASSERT_EQ(CryptoKeyedHash_Compute(k128, c.key.data(), c.key.size(), c.data.data(), c.data.size(), short16,
                                              sizeof short16),
                      0);
            EXPECT_EQ(ToHex(short16, 16), std::string(c.expected).substr(0, 32));
        }
        // In pieces, through the state and through the piece list.
        size_t half = c.data.size() / 2;
        CryptoKeyedHashState* st = CryptoKeyedHashState_Create(kh, c.key.data(), c.key.size());
        CryptoKeyedHashState_Process(st, c.data.data(), half);
        CryptoKeyedHashState_Process(st, c.data.data() + half, c.data.size() - half);
        std::vector<uint8_t> out2(out.size());
        ASSERT_EQ(CryptoKeyedHashState_Finish(st, out2.data(), out2.size()), 0);
        EXPECT_EQ(out2, out);
        struct iovec iov[2] = {{const_cast<char*>(c.data.data()), half},
                               {const_cast<char*>(c.data.data()) + half, c.data.size() - half}};
        std::fill(out2.begin(), out2.end(), 0);
        ASSERT_EQ(CryptoKeyedHash_ComputeIov(kh, c.key.data(), c.key.size(), iov, 2, out2.data(), out2.size()), 0);
        EXPECT_EQ(out2, out);
    }
    basetest::LogCapture log;
    uint8 out[16];
    // A null key of size 0 is accepted. The short buffer is then refused: a shorter MAC is to be
    // had through a named variant such as HMAC-SHA-1-128, not by passing less room.
    CryptoKeyedHashState* st = CryptoKeyedHashState_Create(Keyed("HMAC-SHA-256"), nullptr, 0);
    EXPECT_EQ(CryptoKeyedHashState_Finish(st, out, sizeof out), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_TRUE(log.Contains("keyedHash outputs 32 bytes but buffer is 16 bytes"));
    CryptoKeyedHash* none = nullptr;
    EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-MD5", &none), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

TEST(CryptoPBKDF2, Rfc6070DirectAndThroughTheAesKeySizes)
{
    // The length of each expected text sets how much is derived: 20, 25 or 16 bytes. 25 needs a
    // second 20-byte SHA-1 block. The explicit lengths 9 and 5 keep the zero bytes inside password
    // and salt from ending the strings.
    struct {
        std::string password, salt;
        int rounds;
        const char* expected;
    } cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    CryptoPass2Key* p2k = nullptr;
    ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k), 0);
    CryptoCipher *aes128 = nullptr, *aes192 = nullptr;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes128), 0);
    ASSERT_EQ(CryptoCipher_FromString("AES-192", &aes192), 0);
    for (const auto& c : cases) {
        std::string expected = c.expected;
        std::vector<uint8_t> out(expected.size() / 2);
        ASSERT_EQ(CryptoPBKDF2_HMAC_SHA1(reinterpret_cast<const uint8*>(c.password.data()), c.password.size(),
                                         reinterpret_cast<const uint8*>(c.salt.data()), c.salt.size(), c.rounds,
                                         out.data(), out.size()),
                  0);
        EXPECT_EQ(ToHex(out), expected) << c.password << " " << c.rounds;
        // 16 bytes for AES-128 (a prefix), 24 for AES-192 where the case has 25.
        CryptoCipher* cipher = expected.size() >= 48 ? aes192 : aes128;
        // 50 hex digits select AES-192 and so 24 bytes; the others give 16. As a shorter result is
        // a prefix of a longer one, the same answers serve here.
        size_t want = CryptoCipher_GetKeySize(cipher);
        std::vector<uint8_t> saltBytes(c.salt.begin(), c.salt.end());
        // salt is passed by address because the call can replace it: a non-null salt is used, a
        // null one is made.
        uint8* salt = saltBytes.data();
        size_t saltSize = saltBytes.size();
        uint8* key = nullptr;
        size_t keySize = 0;
        ASSERT_EQ(CryptoPass2Key_Compute(p2k, cipher, c.rounds, c.password.data(), c.password.size(), &salt, &saltSize,
                                         &key, &keySize),
                  0);
        EXPECT_EQ(salt, saltBytes.data());  // the caller's salt, untouched
        ASSERT_EQ(keySize, want);
        EXPECT_EQ(ToHex(key, keySize), expected.substr(0, 2 * want));
        Crypto_Free(key, keySize);
    }
    // No salt: a fresh one is made and handed back; no rounds: refused.
    uint8* salt = nullptr;
    size_t saltSize = 0;
    uint8* key = nullptr;
    size_t keySize = 0;
    ASSERT_EQ(CryptoPass2Key_Compute(p2k, aes128, 1, "pw", 2, &salt, &saltSize, &key, &keySize), 0);
    EXPECT_NE(salt, nullptr);
    EXPECT_EQ(saltSize, 16u);
    Crypto_Free(salt, saltSize);
    Crypto_Free(key, keySize);
    basetest::LogCapture log;
    // Cleared because it was freed above, and so that the check below shows a refused call leaves
    // no new salt.
    salt = nullptr;
    EXPECT_EQ(CryptoPass2Key_Compute(p2k, aes128, 0, "pw", 2, &salt, &saltSize, &key, &keySize),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(salt, nullptr);
    EXPECT_TRUE(log.Contains("CryptoPass2Key_Compute: at least one round required (0 requested)"));
}

std::vector<uint8_t> Stream(size_t first, size_t second)
{
    std::vector<uint8_t> out(first + second);
    EXPECT_EQ(CryptoRandom_GetBytes(out.data(), first), 0);
    if (second) {
        EXPECT_EQ(CryptoRandom_GetBytes(out.data() + first, second), 0);
    }
    return out;
}

TEST(CryptoRandom, SeededStreamsRepeatAndSplitRequestsJoin)
{
    std::vector<uint8_t> seed(20);
    for (int i = 0; i < 20; i++)
        seed[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), 0);
    auto a = Stream(60, 0);
    // Seeding again restarts the stream. The next draw takes 45 bytes, two blocks of 20 and 5 of a
    // third, whose other 15 must be kept for the following request and not thrown away.
    ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), 0);
    auto b = Stream(45, 15);  // three blocks, then the third block's last 15 bytes
    EXPECT_EQ(a, b);
    // The first block is the SHA-1 compression of the seed and 44 zero bytes.
    uint32 h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint8 block[64] = {};
    memcpy(block, seed.data(), 20);
    // One bare compression from SHA-1's starting values, without the padding and length a full
    // hash adds, so the result is not the SHA-1 of the seed.
    CryptoSHA1Compress(h, block);
    uint8 x[20];
    // Writes each word high byte first, with shifts 24, 16, 8 and 0: 0x01234567 becomes 01 23 45
    // 67.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            x[4 * i + j] = static_cast<uint8>(h[i] >> (24 - 8 * j));
    EXPECT_EQ(ToHex(a.data(), 20), ToHex(x, 20));
    EXPECT_EQ(CryptoRandom_Seed(seed.data(), 19), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_EQ(CryptoRandom_SeedSize(), 20u);
    // Back to host seeding: a new stream.
    ASSERT_EQ(CryptoRandom_Seed(nullptr, 0), 0);
    EXPECT_NE(Stream(60, 0), a);
}

TEST(CryptoRandom, ParentAndForkedChildDiffer)
{
    std::vector<uint8_t> warm(10);
    ASSERT_EQ(CryptoRandom_GetBytes(warm.data(), warm.size()), 0);  // a block half used
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child starts with a copy of the generator's memory, including the 10 bytes not yet
    // handed out. Unless the generator notices the fork, both processes would go on with the same
    // bytes.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8 buf[32];
        bool ok = CryptoRandom_GetBytes(buf, sizeof buf) == 0 && write(fds[1], buf, sizeof buf) == sizeof buf;
        // _exit skips the exit handlers and buffered output copied from the parent, so the child
        // does not run any part of the test program's ending.
        _exit(ok ? 0 : 1);
    }
    // With its own write end closed, the parent's read sees end of file if the child dies before
    // writing, where it would otherwise wait for ever.
    close(fds[1]);
    uint8 child[32] = {};
    ssize_t got = read(fds[0], child, sizeof child);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, 32);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint8 parent[32];
    ASSERT_EQ(CryptoRandom_GetBytes(parent, sizeof parent), 0);
    EXPECT_NE(ToHex(parent, 32), ToHex(child, 32));
}

// Copies the entries in the order the iterator gives them, so comparing two lists checks order as
// well as content.
std::vector<std::pair<std::string, std::string>> Entries(CryptoDict* d)
{
    std::vector<std::pair<std::string, std::string>> out;
    CryptoDictIter* it = CryptoDict_Iterate(d);
    const char *n, *v;
    while (CryptoDict_IterNext(it, &n, &v))
        out.emplace_back(n, v);
    CryptoDict_IterFree(it);
    return out;
}

using EntryList = std::vector<std::pair<std::string, std::string>>;

TEST(CryptoDict, TextFormTable)
{
    // % counts as an escape only before two hex digits of either case; otherwise it stays as it
    // is. In %%41%4%42% the first % stays, %41 gives A, %4 stays, %42 gives B and the last %
    // stays: %A%4B%.
    struct {
        std::string text;
        EntryList entries;
    } cases[] = {
        {"a=x%3ay:b=", {{"a", "x:y"}, {"b", ""}}},
        {"a=1\na=2", {{"a", "2"}}},
        {"::a", {{"a", ""}}},
        {"", {}},
        {"v=%zz", {{"v", "%zz"}}},
        {"v=1%4", {{"v", "1%4"}}},
        {"v=%%41%4%42%", {{"v", "%A%4B%"}}},
        {"v=%4A%4a\r\nw=a=b", {{"v", "JJ"}, {"w", "a=b"}}},
        {std::string("a=1\0b=2", 7), {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        // The other rows settle the rest: the first = splits name from value, a name without = has
        // an empty value, empty parts are skipped, the last of two equal names wins, and a zero
        // byte ends the text.
        CryptoDict* d = nullptr;
        ASSERT_EQ(CryptoDict_CreateAndImport(c.text.data(), c.text.size(), &d), 0);
        EXPECT_EQ(Entries(d), c.entries) << c.text;
        CryptoDict_Free(d);
    }
    // Writing: escapes, order kept on replace, both forms.
    CryptoDict* d = nullptr;
    CryptoDict_Create(&d);
    char* text = nullptr;
    size_t size = 7;
    ASSERT_EQ(CryptoDict_Export(d, FALSE, &text, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(text, "");
    free(text);
    ASSERT_EQ(CryptoDict_Export(d, TRUE, &text, &size), 0);
    EXPECT_EQ(size, 0u);
    free(text);
    CryptoDict_Set(d, "a", "x:y");
    CryptoDict_Set(d, "b", "");
    // %, =, the newline, 0x7f and 0xe9 must be escaped, in lower-case hex, while the space and ~
    // stay plain.
    CryptoDict_Set(d, "c", "%=\n\x7f\xe9 ~");
    CryptoDict_Set(d, "a", "x:y");
    ASSERT_EQ(CryptoDict_Export(d, FALSE, &text, &size), 0);
    EXPECT_STREQ(text, "a=x%3ay:b=:c=%25%3d%0a%7f%e9 ~");
    EXPECT_EQ(size, strlen(text));
    CryptoDict* back = nullptr;
    ASSERT_EQ(CryptoDict_CreateAndImport(text, size, &back), 0);
    EXPECT_EQ(Entries(back), Entries(d));
    free(text);
    CryptoDict_Free(back);
    // This form ends each entry with a newline, the last one too, where the other puts colons
    // between entries and none at the end.
    ASSERT_EQ(CryptoDict_Export(d, TRUE, &text, &size), 0);
    EXPECT_STREQ(text, "a=x%3ay\nb=\nc=%25%3d%0a%7f%e9 ~\n");
    free(text);
    EXPECT_FALSE(CryptoDict_HadError(d));
    // Get gives an empty string for a missing name, just as for b, whose value is empty, so it
    // cannot tell the two apart.
    EXPECT_STREQ(CryptoDict_Get(d, "missing"), "");
    CryptoDict_Free(d);
}

TEST(CryptoDict, NumbersAndBinaryValues)
{
    const char text[] = "hex=0x1F:dec=12:oct=017:tail=12a:big=4294967297:max=4294967295:neg=-1:b64=AAEC:bad=*";
    CryptoDict* d = nullptr;
    ASSERT_EQ(CryptoDict_CreateAndImport(text, sizeof text - 1, &d), 0);
    // The prefix picks the base: 0x1F is 31 and 017 is 8 + 7 = 15. The whole value must be a
    // number that fits 32 bits unsigned, so 12a, 2^32 + 1 and -1 fail, while 2^32 - 1 passes.
    struct {
        const char* name;
        CryptoError err;
        uint32 value;
    } cases[] = {
        {"hex", CRYPTO_ERROR_SUCCESS, 31},
        {"dec", CRYPTO_ERROR_SUCCESS, 12},
        {"oct", CRYPTO_ERROR_SUCCESS, 15},
        {"tail", CRYPTO_ERROR_OPERATION_FAILED, 0},
        {"big", CRYPTO_ERROR_OPERATION_FAILED, 0},
        {"max", CRYPTO_ERROR_SUCCESS, 4294967295u},
        {"neg", CRYPTO_ERROR_OPERATION_FAILED, 0},
        {"none", CRYPTO_ERROR_NAME_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        // 99 is no expected value, so a 0 after a failure shows that the call wrote it.
        uint32 v = 99;
        EXPECT_EQ(CryptoDict_GetInt(d, c.name, &v), c.err) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    uint8* bytes = nullptr;
    size_t n = 0;
    // AAEC stands for the digits 0, 0, 4, 2 of six bits each, which regroup into the bytes 00 01
    // 02.
    ASSERT_EQ(CryptoDict_GetBinary(d, "b64", &bytes, &n), 0);
    EXPECT_EQ(ToHex(bytes, n), "000102");
    Crypto_Free(bytes, n);
    EXPECT_EQ(CryptoDict_GetBinary(d, "none", &bytes, &n), CRYPTO_ERROR_NAME_NOT_FOUND);
    {
        basetest::LogCapture log;
        EXPECT_EQ(CryptoDict_GetBinary(d, "bad", &bytes, &n), CRYPTO_ERROR_OPERATION_FAILED);
        EXPECT_EQ(bytes, nullptr);
        EXPECT_TRUE(log.Contains("base-64 decoding failed"));
    }
    // Above 2147483647, so a signed conversion would write -294967296.
    ASSERT_EQ(CryptoDict_SetInt(d, "num", 4000000000u), 0);
    EXPECT_STREQ(CryptoDict_Get(d, "num"), "4000000000");
    const uint8 raw[] = {0xff, 0x00, 0x10};
    ASSERT_EQ(CryptoDict_SetBinary(d, "raw", raw, sizeof raw), 0);
    ASSERT_EQ(CryptoDict_GetBinary(d, "raw", &bytes, &n), 0);
    EXPECT_EQ(ToHex(bytes, n), "ff0010");
    Crypto_Free(bytes, n);
    CryptoDict_Free(d);
}

TEST(CryptoError, Texts)
{
    EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_BAD_PASSWORD), "Incorrect password supplied");
    EXPECT_STREQ(CryptoError_ToMsgString(CRYPTO_ERROR_NOMEM), "@&!*@*@(msg.crypto.mem)Memory exhausted");
    // 42 and -1 are not known codes, one too large and one negative, and both must give the
    // fallback text.
    EXPECT_STREQ(CryptoError_ToString(static_cast<CryptoError>(42)), "Unknown cryptographic error");
    EXPECT_STREQ(CryptoError_ToMsgString(static_cast<CryptoError>(-1)),
                 "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
}

}  // namespace
