// Keys and ciphers: AES known answers on both back-end paths, the key text,
// authenticated encryption and its failures, and password-wrapped data,
// also made with the openssl command.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../base/base_test_util.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "crypto_test_util.h"
#include "pref/pref.h"

using namespace cryptotest;

namespace {

// Checks AES keys, authenticated encryption, key text and password-wrapped data. Small helpers
// turn algorithm names into registered objects, build keys, and wrap, unwrap or edit the wrapped
// text; the tests combine them with known answers, round trips and damaged input. The known-answer
// check gives back text instead of failing on the spot, so the same code serves both forced
// back-end paths and a separate process. The forced AES path and the PBKDF2 round count live
// outside the keys, so a test that changes one sets it to 0 at its end.
CryptoCipher* Cipher(const char* name)
{
    CryptoCipher* c = nullptr;
    EXPECT_EQ(CryptoCipher_FromString(name, &c), 0) << name;
    return c;
}

CryptoKeyedHash* Mac(const char* name = "HMAC-SHA-1")
{
    CryptoKeyedHash* h = nullptr;
    EXPECT_EQ(CryptoKeyedHash_FromString(name, &h), 0);
    return h;
}

// Returns a key the caller must free with CryptoKey_Free. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void.
CryptoKey* MakeKey(const char* cipher, const std::vector<uint8_t>& bytes)
{
    CryptoKey* k = nullptr;
    EXPECT_EQ(CryptoKey_Create(Cipher(cipher), bytes.data(), bytes.size(), &k), 0) << cipher;
    return k;
}

// 64 bytes, four AES blocks, in lower case to match ToHex output. The two literals join in the
// middle of a byte (2 and b make 2b).
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2"
    "b417be66c3710";

struct AesCase {
    const char* cipher;
    const char* key;
    const char* ecb;
    const char* cbc;
};

const AesCase kAesCases[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f"
     "8223207104725dd4",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
     "120eca307586e1a7"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72"
     "fb16691603c18e0e",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881"
     "d920a9e64f5615cd"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff"
     "067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
     "da6c19078c6a9d1b"},
};

// The known answers of one path; an empty text when all match.
std::string CheckAesKnownAnswers()
{
    // Findings are collected as text because one caller runs this inside basetest::InFreshProcess,
    // whose callback hands its result back as a string.
    std::string seen;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok)
            seen += what + "\n";
    };
    // FIPS-197 Appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
    const char* appendixC[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
                               "8ea2b7ca516745bfeafc49904b496089"};
    const char* names[] = {"AES-128", "AES-192", "AES-256"};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> key(16 + 8 * i);
        for (size_t j = 0; j < key.size(); j++)
            key[j] = static_cast<uint8_t>(j);
        CryptoKey* k = MakeKey(names[i], key);
        auto pt = FromHex("00112233445566778899aabbccddeeff");
        uint8 out[16], back[16];
        expect(CryptoKey_EncryptBlock(k, pt.data(), out, 16) == 0 && ToHex(out, 16) == appendixC[i],
               std::string("appendix C ") + names[i] + " " + ToHex(out, 16));
        expect(CryptoKey_DecryptBlock(k, out, back, 16) == 0 && ToHex(back, 16) == ToHex(pt),
               std::string("appendix C decrypt ") + names[i]);
        CryptoKey_Free(k);
    }
    // SP 800-38A F.1 (ECB) and F.2 (CBC), the CBC one also in two calls.
    for (const auto& c : kAesCases) {
        CryptoKey* k = MakeKey(c.cipher, FromHex(c.key));
        auto pt = FromHex(kPlain);
        std::vector<uint8_t> out(64), back(64);
        for (int b = 0; b < 4; b++)
            CryptoKey_EncryptBlock(k, pt.data() + 16 * b, out.data() + 16 * b, 16);
        expect(ToHex(out) == c.ecb, std::string("ECB ") + c.cipher + " " + ToHex(out));
        auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
        // The second call goes on from the IV the first one left behind, which is the second
        // ciphertext block. Were the IV not updated, bytes 32 to 63 would no longer match the
        // one-pass answer.
        expect(CryptoKey_CBCEncrypt(k, iv.data(), 16, pt.data(), out.data(), 32) == 0 &&
                   CryptoKey_CBCEncrypt(k, iv.data(), 16, pt.data() + 32, out.data() + 32, 32) == 0,
               "CBC encrypt");
        expect(ToHex(out) == c.cbc, std::string("CBC ") + c.cipher + " " + ToHex(out));
        expect(ToHex(iv) == ToHex(out.data() + 48, 16), "CBC hands back the last block as the IV");
        // Encryption has moved the IV on, so it is set back before decrypting. With a wrong IV
        // just the first 16 bytes would come out wrong.
        iv = FromHex("000102030405060708090a0b0c0d0e0f");
        // Decrypting works on a copy, since out is still needed to check the returned IV. In
        // place, a ciphertext block must be kept before its plaintext overwrites it, because the
        // next block is XORed with it.
        back = out;
        expect(CryptoKey_CBCDecrypt(k, iv.data(), 16, back.data(), back.data(), 64) == 0 && ToHex(back) == kPlain,
               std::string("CBC decrypt in place ") + c.cipher);
        expect(ToHex(iv) == ToHex(out.data() + 48, 16), "CBC decrypt hands back the last block");
        CryptoKey_Free(k);
    }
    return seen;
}

// Path 1 is forced for the one check and set to 0 afterwards, so later tests in the process don't
// inherit it. EXPECT keeps going on a mismatch, so the reset is still reached.
TEST(CryptoAES, KnownAnswersOnTheEvpPath)
{
    CryptoAESForcePath(1);
    EXPECT_EQ(CheckAesKnownAnswers(), "");
    CryptoAESForcePath(0);
}

TEST(CryptoAES, KnownAnswersOnThePortablePath)
{
    CryptoAESForcePath(2);
    EXPECT_EQ(CheckAesKnownAnswers(), "");
    CryptoAESForcePath(0);
}

// The setting is put in place before the first AES call of a new process, because tests in this
// one may already have caused a path to be chosen.
TEST(CryptoAES, NoAesNiSettingChoosesThePortablePathForTheProcess)
{
    basetest::InFreshProcess([] {
        Preference_SetOverride("crypto.noaesni=TRUE", TRUE);
        std::string seen = CheckAesKnownAnswers();
        // Right answers can't show which path gave them, so the choice itself is asked for.
        if (CryptoAES_UsingAESNI())
            seen += "AES-NI still chosen\n";
        return seen;
    });
}

TEST(CryptoKey, SizesAndOperationChecks)
{
    basetest::LogCapture log;
    CryptoKey* k = nullptr;
    std::vector<uint8_t> b16(16, 1);
    EXPECT_EQ(CryptoKey_Create(Cipher("AES-192"), b16.data(), 16, &k), CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(k, nullptr);
    EXPECT_TRUE(log.Contains("can't use 128-bit key with 192-bit cipher"));
    CryptoCipher* none = nullptr;
    // Names are matched with their case: AES-128 is known, aes-128 is not.
    EXPECT_EQ(CryptoCipher_FromString("aes-128", &none), CRYPTO_ERROR_UNKNOWN_ALGORITHM);

    k = MakeKey("AES-128", b16);
    uint8 iv[16] = {}, buf[40] = {1};
    // Lengths must be whole blocks of 16. 8 is refused, while 0 counts as no blocks and succeeds.
    EXPECT_EQ(CryptoKey_EncryptBlock(k, buf, buf, 8), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_EQ(CryptoKey_EncryptBlock(k, buf, buf, 0), 0);
    EXPECT_EQ(CryptoKey_CBCEncrypt(k, iv, 8, buf, buf, 16), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_TRUE(log.Contains("CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 8)"));
    uint8 out[40];
    // The fill makes a cleared buffer visible: 40 is two blocks and 8 bytes over, and the refused
    // call must still leave all 40 output bytes zero, printed as 80 digits.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(CryptoKey_CBCDecrypt(k, iv, 16, buf, out, 40), CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_TRUE(log.Contains("CryptoKey_CBCDecrypt: text size (40 bytes) not a multiple of block size (16 bytes)"));
    EXPECT_EQ(ToHex(out, 40), std::string(80, '0'));
    uint8* sig = nullptr;
    size_t sigSize = 0;
    CryptoHash* sha1 = nullptr;
    CryptoHash_FromString("SHA-1", &sha1);
    EXPECT_EQ(CryptoKey_Sign(k, "x", 1, sha1, &sig, &sigSize), CRYPTO_ERROR_INVALID_OPERATION);
    EXPECT_EQ(CryptoKey_PublicEncrypt(k, 0, buf, 16, &sig, &sigSize), CRYPTO_ERROR_INVALID_OPERATION);
    void* handle = nullptr;
    EXPECT_EQ(CryptoKey_GetBackendHandle(k, &handle), CRYPTO_ERROR_INVALID_OPERATION);
    CryptoKey* pub = nullptr;
    EXPECT_EQ(CryptoKey_GetPublicKey(k, &pub), 0);
    EXPECT_EQ(pub, k);  // no private part: the key itself, retained
    // GetPublicKey added a reference, so two frees are needed: this one for pub and the next for
    // k.
    CryptoKey_Free(pub);
    CryptoKey_Free(k);

    CryptoKey* gen = nullptr;
    ASSERT_EQ(CryptoKey_Generate(Cipher("AES-256"), &gen), 0);
    const uint8* bytes = nullptr;
    size_t size = 0;
    CryptoKey_GetKeyData(gen, &bytes, &size);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(CryptoKey_GetCipher(gen), Cipher("AES-256"));
    EXPECT_FALSE(CryptoKey_HasPrivateKey(gen));
    CryptoKey_Free(gen);
}

// Sealed data is a 16-byte IV, the padded ciphertext and a 20-byte MAC. Padding always adds 1 to
// 16 bytes: 15 bytes grow to 16, giving 16 + 16 + 20 = 52, while 16 grow to 32, giving 68.
TEST(CryptoKey, EncryptWithMacSizesRoundTripAndTampering)
{
    CryptoKey* k = MakeKey("AES-128", FromHex("000102030405060708090a0b0c0d0e0f"));
    CryptoKeyedHash* mac = Mac();
    struct {
        size_t plain, sealed;
    } sizes[] = {{0, 52}, {15, 52}, {16, 68}, {17, 68}, {1000, 16 + 1008 + 20}};
    for (const auto& s : sizes) {
        std::vector<uint8_t> plain(s.plain);
        for (size_t i = 0; i < plain.size(); i++)
            plain[i] = static_cast<uint8_t>(i * 31);
        uint8* out = nullptr;
        size_t outSize = 0;
        ASSERT_EQ(CryptoKey_EncryptWithMAC(k, mac, plain.data(), plain.size(), &out, &outSize), 0);
        EXPECT_EQ(outSize, s.sealed) << s.plain;
        uint8* back = nullptr;
        size_t backSize = 0;
        ASSERT_EQ(CryptoKey_DecryptWithMAC(k, mac, out, outSize, &back, &backSize), 0);
        EXPECT_EQ(std::vector<uint8_t>(back, back + backSize), plain);
        Crypto_Free(back, backSize);
        Crypto_Free(out, outSize);
    }

    // One bit flipped anywhere: 1, with the one MAC line.
    const std::string secret = "attack at dawn, bring the keys";
    uint8* sealed = nullptr;
    size_t sealedSize = 0;
    // 30 bytes are padded to 32, so the sealed form has 68: IV in 0 to 15, ciphertext in 16 to 47,
    // MAC in 48 to 67.
    ASSERT_EQ(CryptoKey_EncryptWithMAC(k, mac, reinterpret_cast<const uint8*>(secret.data()), secret.size(), &sealed,
                                       &sealedSize),
              0);
    // Walks through all three parts, changing bit i % 8 of byte i. At i = 31 bit 7 flips, and CBC
    // carries that into the last padding byte, turning 2 into 130. Damaged padding must give the
    // same error and the same log line as a damaged MAC or text.
    for (size_t i = 0; i < sealedSize; i++) {
        std::vector<uint8_t> bad(sealed, sealed + sealedSize);
        bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
        basetest::LogCapture log;
        // Starts as a non-null value that is never followed, with size 1, so the checks below show
        // that the failing call itself resets both.
        uint8* back = reinterpret_cast<uint8*>(1);
        size_t backSize = 1;
        EXPECT_EQ(CryptoKey_DecryptWithMAC(k, mac, bad.data(), bad.size(), &back, &backSize),
                  CRYPTO_ERROR_OPERATION_FAILED)
            << "byte " << i;
        EXPECT_EQ(back, nullptr);
        EXPECT_EQ(backSize, 0u);
        std::vector<std::string> lines;
        for (const auto& l : log.Lines())
            if (l.rfind("PREF ", 0) != 0)  // the settings' own early-use notes
                lines.push_back(l);
        ASSERT_EQ(lines.size(), 1u) << "byte " << i << ": " << log.All();
        EXPECT_NE(lines[0].find("SymmetricDecryptWithMAC: MAC verification failed"), std::string::npos) << lines[0];
    }
    Crypto_Free(sealed, sealedSize);

    // A last padding byte of 17 fails even with a MAC over the right text.
    {
        uint8 iv[16] = {}, block[16];
        memset(block, 17, sizeof block);
        std::vector<uint8_t> data(16 + 16 + 20);
        memcpy(data.data(), iv, 16);
        uint8 chain[16] = {};
        ASSERT_EQ(CryptoKey_CBCEncrypt(k, chain, 16, block, data.data() + 16, 16), 0);
        // The MAC is keyed with the same bytes as k and taken over plaintext, here the first 15
        // bytes of the block. It goes after the IV and ciphertext, at offset 32.
        ASSERT_EQ(CryptoKeyedHash_Compute(mac, FromHex("000102030405060708090a0b0c0d0e0f").data(), 16, block, 15,
                                          data.data() + 32, 20),
                  0);
        uint8* back = nullptr;
        size_t backSize = 0;
        EXPECT_EQ(CryptoKey_DecryptWithMAC(k, mac, data.data(), data.size(), &back, &backSize),
                  CRYPTO_ERROR_OPERATION_FAILED);
    }
    // Too short: 51 bytes, the minimum 52.
    {
        basetest::LogCapture log;
        std::vector<uint8_t> data(51);
        uint8* back = nullptr;
        size_t backSize = 0;
        EXPECT_EQ(CryptoKey_DecryptWithMAC(k, mac, data.data(), data.size(), &back, &backSize),
                  CRYPTO_ERROR_OPERATION_FAILED);
        EXPECT_TRUE(log.Contains("SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 bytes)"));
        // 53 passes the minimum, but taking off IV and MAC leaves 17 bytes of ciphertext, not a
        // whole number of blocks.
        data.resize(53);
        EXPECT_EQ(CryptoKey_DecryptWithMAC(k, mac, data.data(), data.size(), &back, &backSize),
                  CRYPTO_ERROR_BAD_BUFFER_SIZE);
        EXPECT_TRUE(log.Contains("DecryptWithPadding: ciphertext (17 bytes) not a multiple of block size (16 bytes)"));
    }
    // A size whose output would not fit in memory's counting.
    {
        uint8* out = nullptr;
        size_t outSize = 0;
        // Padding rounds SIZE_MAX - 40 up to SIZE_MAX - 31, and 36 more for IV and MAC would wrap
        // round to 4. The refusal must come before the text is read, since the pointer is null.
        EXPECT_EQ(CryptoKey_EncryptWithMAC(k, mac, nullptr, SIZE_MAX - 40, &out, &outSize),
                  CRYPTO_ERROR_BAD_BUFFER_SIZE);
        EXPECT_EQ(out, nullptr);
    }
    CryptoKey_Free(k);
}

TEST(CryptoKey, KeyTextExportAndImport)
{
    Crypto_SetPBKDF2Rounds(1000);
    CryptoKey* k = MakeKey("AES-256", std::vector<uint8_t>(32, 0xab));
    char* text = nullptr;
    size_t size = 0;
    ASSERT_EQ(CryptoKey_Export(k, nullptr, &text, &size), 0);
    std::string plainText = text;
    EXPECT_EQ(plainText.rfind("type=key:cipher=AES-256:key=", 0), 0u) << plainText;
    CryptoKey* back = nullptr;
    ASSERT_EQ(CryptoKey_Import(text, size, nullptr, &back), 0);
    const uint8 *a, *b;
    size_t an, bn;
    CryptoKey_GetKeyData(k, &a, &an);
    CryptoKey_GetKeyData(back, &b, &bn);
    EXPECT_EQ(ToHex(a, an), ToHex(b, bn));
    CryptoKey_Free(back);
    Crypto_FreeString(text);

    // The cipher in this prefix belongs to the wrapping, so it reads AES-128 although the key
    // inside is for AES-256.
    ASSERT_EQ(CryptoKey_Export(k, "s3cret", &text, &size), 0);
    EXPECT_EQ(std::string(text).rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=", 0),
              0u)
        << text;
    {
        basetest::LogCapture log;
        EXPECT_EQ(CryptoKey_Import(text, size, nullptr, &back), CRYPTO_ERROR_NEED_PASSWORD);
        EXPECT_TRUE(log.Contains("ImportEncryptedKey: cannot import encrypted key without password"));
    }
    EXPECT_EQ(CryptoKey_Import(text, size, "wrong", &back), CRYPTO_ERROR_BAD_PASSWORD);
    ASSERT_EQ(CryptoKey_Import(text, size, "s3cret", &back), 0);
    CryptoKey_GetKeyData(back, &b, &bn);
    EXPECT_EQ(ToHex(a, an), ToHex(b, bn));
    CryptoKey_Free(back);
    Crypto_FreeString(text);

    // One fault per row: unknown cipher, no key entry, a key that is not base-64, a key of 3 bytes
    // (AAAA) where AES-128 needs 16, and an unknown type.
    struct {
        std::string text;
        CryptoError err;
    } bad[] = {
        {"type=key:cipher=Blowfish:key=AAAA", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
        {"type=key:cipher=AES-128", CRYPTO_ERROR_NAME_NOT_FOUND},
        {"type=key:cipher=AES-128:key=*", CRYPTO_ERROR_OPERATION_FAILED},
        {"type=key:cipher=AES-128:key=AAAA", CRYPTO_ERROR_OPERATION_FAILED},
        {"type=other", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
    };
    for (const auto& c : bad) {
        back = nullptr;
        EXPECT_EQ(CryptoKey_Import(c.text.data(), c.text.size(), nullptr, &back), c.err) << c.text;
        EXPECT_EQ(back, nullptr);
    }
    CryptoKey_Free(k);
    Crypto_SetPBKDF2Rounds(0);
}

std::string Wrap(const std::string& password, const std::string& data)
{
    char* text = nullptr;
    size_t size = 0;
    EXPECT_EQ(Crypto_PasswordWrapData(password.data(), password.size(), reinterpret_cast<const uint8*>(data.data()),
                                      data.size(), &text, &size),
              0);
    std::string out(text, size);
    Crypto_FreeString(text);
    return out;
}

// Returns the error instead of checking it, so refusals can be tested too. data keeps its old
// value when no buffer is handed back.
CryptoError Unwrap(const std::string& password, const std::string& text, std::string* data = nullptr)
{
    uint8* out = nullptr;
    size_t outSize = 0;
    CryptoError err = Crypto_PasswordUnwrapData(password.data(), password.size(), text.data(), text.size(), &out,
                                                &outSize);
    if (data && out)
        data->assign(reinterpret_cast<char*>(out), outSize);
    Crypto_Free(out, outSize);
    return err;
}

// Edits one entry without the password, by reading the text into a dictionary, setting the name
// and writing it out again. The other entries stay as they were.
std::string Replace(std::string text, const std::string& name, const std::string& value)
{
    CryptoDict* d = nullptr;
    CryptoDict_CreateAndImport(text.data(), text.size(), &d);
    CryptoDict_Set(d, name.c_str(), value.c_str());
    char* out = nullptr;
    size_t size = 0;
    CryptoDict_Export(d, FALSE, &out, &size);
    std::string s(out, size);
    free(out);
    CryptoDict_Free(d);
    return s;
}

// Leaves an entry out by copying the others, in order, into a second dictionary, which is then
// written out.
std::string Without(const std::string& text, const std::string& name)
{
    CryptoDict* d = nullptr;
    CryptoDict_CreateAndImport(text.data(), text.size(), &d);
    CryptoDict* e = nullptr;
    CryptoDict_Create(&e);
    CryptoDictIter* it = CryptoDict_Iterate(d);
    const char *n, *v;
    while (CryptoDict_IterNext(it, &n, &v))
        if (name != n)
            CryptoDict_Set(e, n, v);
    CryptoDict_IterFree(it);
    char* out = nullptr;
    size_t size = 0;
    CryptoDict_Export(e, FALSE, &out, &size);
    std::string s(out, size);
    free(out);
    CryptoDict_Free(d);
    CryptoDict_Free(e);
    return s;
}

TEST(CryptoWrap, RoundTripAndRefusals)
{
    Crypto_SetPBKDF2Rounds(1000);
    std::string text = Wrap("pw", "the data");
    std::string back;
    ASSERT_EQ(Unwrap("pw", text, &back), 0);
    EXPECT_EQ(back, "the data");
    CryptoDict* d = nullptr;
    CryptoDict_CreateAndImport(text.data(), text.size(), &d);
    uint8* salt = nullptr;
    size_t saltSize = 0;
    ASSERT_EQ(CryptoDict_GetBinary(d, "salt", &salt, &saltSize), 0);
    EXPECT_EQ(saltSize, 16u);
    Crypto_Free(salt, saltSize);
    CryptoDict_Free(d);
    EXPECT_NE(Wrap("pw", "the data"), text);  // fresh salt and IV

    {
        basetest::LogCapture log;
        // A wrong password shows itself when the sealed data fails to decrypt, and that failure is
        // reported as a bad password.
        EXPECT_EQ(Unwrap("other", text), CRYPTO_ERROR_BAD_PASSWORD);
        EXPECT_TRUE(log.Contains("Crypto_PasswordUnwrapData: decryption failed"));
    }
    EXPECT_EQ(Unwrap("pw", Without(text, "salt")), CRYPTO_ERROR_NAME_NOT_FOUND);
    EXPECT_EQ(Unwrap("pw", Replace(text, "mac", "HMAC-MD5")), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(Unwrap("pw", Replace(text, "cipher", "DES")), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(Unwrap("pw", Replace(text, "rounds", "0")), CRYPTO_ERROR_OPERATION_FAILED);
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so it must be refused and not
    // shortened.
    EXPECT_EQ(Unwrap("pw", Replace(text, "rounds", "4294967297")), CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(Unwrap("pw", Replace(text, "type", "anything")), 0);  // the type is not read
    Crypto_SetPBKDF2Rounds(0);
    EXPECT_EQ(Crypto_GetPBKDF2Rounds(), CRYPTO_PBKDF2_DEFAULT_ROUNDS);
}

// Rebuilds the wrapped form step by step with outside tools: derive the key, encrypt, MAC the
// plaintext, join the parts, then write the dictionary by hand. Matching only its own output would
// not show that the module follows the standard algorithms.
TEST(CryptoWrap, TextMadeWithTheOpensslCommandUnwraps)
{
    const std::string password = "correct horse";
    const std::string data = "key material made elsewhere, 45 bytes long..";
    // 8 bytes, half of what the module makes itself, so the salt length has to come from the text.
    const std::string saltHex = "0102030405060708";
    const std::string ivHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    char dir[] = "/tmp/lmr-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string plainFile = std::string(dir) + "/plain";
    FILE* f = fopen(plainFile.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    int rc = 0;
    std::string key = Shell("openssl kdf -keylen 16 -kdfopt 'pass:" + password + "' -kdfopt hexsalt:" + saltHex +
                              " -kdfopt iter:1000 -kdfopt digest:SHA1 PBKDF2",
                          &rc);
    ASSERT_EQ(rc, 0) << key;
    // openssl prints the key as hex pairs with colons and a newline; without them 32 digits are
    // left for 16 bytes.
    key.erase(std::remove(key.begin(), key.end(), ':'), key.end());
    key.erase(std::remove(key.begin(), key.end(), '\n'), key.end());
    ASSERT_EQ(key.size(), 32u) << key;
    std::string ctFile = std::string(dir) + "/sealed";
    // -K and -iv give the raw key and IV, so no salt header is written and the file is just padded
    // ciphertext.
    std::string said = Shell("openssl enc -aes-128-cbc -K " + key + " -iv " + ivHex + " -in " + plainFile + " -out " +
                                 ctFile,
                             &rc);
    ASSERT_EQ(rc, 0) << said;
    std::ifstream in(ctFile, std::ios::binary);
    std::string ctBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string ct = ToHex(ctBytes.data(), ctBytes.size());
    std::string mac = Shell("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + key + " -r " + plainFile, &rc);
    ASSERT_EQ(rc, 0) << mac;
    // -r puts the digest before the file name, so the first 40 characters are the 20 MAC bytes in
    // hex.
    mac = mac.substr(0, 40);
    (void)system(("rm -rf " + std::string(dir)).c_str());
    std::vector<uint8_t> sealed = FromHex(ivHex + ct + mac);
    ASSERT_EQ(sealed.size(), 16u + 48u + 20u);

    CryptoDict* d = nullptr;
    CryptoDict_Create(&d);
    CryptoDict_Set(d, "type", "wrappedData");
    CryptoDict_Set(d, "pass2key", "PBKDF2-HMAC-SHA-1");
    CryptoDict_Set(d, "cipher", "AES-128");
    CryptoDict_SetInt(d, "rounds", 1000);
    auto salt = FromHex(saltHex);
    CryptoDict_SetBinary(d, "salt", salt.data(), salt.size());
    CryptoDict_Set(d, "mac", "HMAC-SHA-1");
    CryptoDict_SetBinary(d, "data", sealed.data(), sealed.size());
    char* text = nullptr;
    size_t size = 0;
    CryptoDict_Export(d, FALSE, &text, &size);
    CryptoDict_Free(d);
    std::string back;
    EXPECT_EQ(Unwrap(password, std::string(text, size), &back), 0) << text;
    EXPECT_EQ(back, data);
    free(text);
}

}  // namespace
