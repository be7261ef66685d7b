// crypto_bench [seconds]: the crypto module beside the openssl command.
// Every line: the library's rate, OpenSSL's rate measured in the same run,
// their ratio and the target ratio.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../bench_command.h"
#include "crypto/cryptoInt.h"
#include "ssl/ssl.h"

namespace {

using Clock = std::chrono::steady_clock;
// Prints a table that sets the library's speed against OpenSSL's. Rate times calls made in this
// process, Speed and the RSA section read figures from the openssl command, and Line prints the
// two with their ratio. gSeconds, set from the argument before anything is measured, is the
// approximate length of each measurement on both sides.
double gSeconds = 2;

// Operations per second of f over about gSeconds.
double Rate(const std::function<void()>& f)
{
    // Three untimed calls first, so that one-time setup and cold caches stay out of the figure.
    for (int i = 0; i < 3; i++)
        f();
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(gSeconds);
    while (Clock::now() < end) {
        // The clock is read once per 16 calls, to keep its cost out of short operations.
        for (int i = 0; i < 16; i++)
            f();
        n += 16;
    }
    // Divides by the time really spent, because a batch may run past the end: at 0.3 s a call, one
    // batch takes 4.8 s and gives 16 / 4.8 = 3.3 calls per second.
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second of `openssl speed` for one block size (its "k" column).
double Speed(const std::string& args, const std::string& row)
{
    // The cast gives openssl whole seconds, so 2.5 becomes 2.
    std::string out = benchutil::RunCommand("openssl speed -seconds " + std::to_string(static_cast<int>(gSeconds)) +
                                            " " + args + " 2>/dev/null");
    std::smatch m;
    // The row name goes into the pattern as it is, so callers must escape special characters, as
    // the HMAC call does with its parentheses. The leading newline ties the match to the start of
    // a table row; a figure of 1500.00k gives 1,500,000.
    if (std::regex_search(out, m, std::regex("\\n" + row + "\\s+([0-9.]+)k")))
        return std::stod(m[1]) * 1000;
    fprintf(stderr, "openssl speed %s said:\n%s\n", args.c_str(), out.c_str());
    return 0;
}

void Line(const char* what, double ours, double theirs, double target, const char* unit)
{
    // A target of 0 marks a line that is only reported. Otherwise 300 against 1200 with a target
    // of 0.3 gives 0.25 and is flagged, and so is a missing OpenSSL figure, whose ratio is 0.
    double ratio = theirs > 0 ? ours / theirs : 0;
    printf("%-52s %12.1f %12.1f %-6s %6.2f %6.2f%s\n", what, ours, theirs, unit, ratio, target,
           target > 0 && ratio < target ? "  (below target)" : "");
}

CryptoKey* AesKey(int path)
{
    // The path is forced only while the key is made, so the benchmarks rely on a key keeping the
    // path it was created with. The caller frees the key.
    CryptoAESForcePath(path);
    CryptoCipher* c = nullptr;
    CryptoCipher_FromString("AES-128", &c);
    uint8 bytes[16] = {1, 2, 3};
    CryptoKey* k = nullptr;
    CryptoKey_Create(c, bytes, sizeof bytes, &k);
    CryptoAESForcePath(0);
    return k;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        gSeconds = atof(argv[1]);
    SSL_Init(nullptr, nullptr, nullptr);
    printf("%-52s %12s %12s %-6s %6s %6s\n", "measure", "library", "openssl", "unit", "ratio", "target");

    std::vector<uint8_t> buf8k(8192, 0x5a), out8k(8192), buf64k(65536, 0x33);
    uint8 digest[32];
    CryptoHash *sha1 = nullptr, *sha256 = nullptr;
    CryptoHash_FromString("SHA-1", &sha1);
    CryptoHash_FromString("SHA-256", &sha256);
    // Decimal megabytes, in line with openssl's k of 1000 bytes.
    double mb = 1e6;

    // The hashes as the rule picks them (SHA extensions where present), then
    // forced onto the portable code against the same openssl figures.
    printf("hash blocks by: %s\n", CryptoHashUsingSHAExtensions() ? "SHA extensions" : "portable C");
    double sha1Speed = Speed("-evp sha1 -bytes 8192", "sha1") / mb;
    double sha256Speed = Speed("-evp sha256 -bytes 8192", "sha256") / mb;
    double own = Rate([&] { CryptoHash_Compute(sha1, buf8k.data(), buf8k.size(), digest, 20); }) * 8192;
    Line("SHA-1 at 8 KiB (own vs -evp sha1)", own / mb, sha1Speed, 0.3, "MB/s");
    own = Rate([&] { CryptoHash_Compute(sha256, buf8k.data(), buf8k.size(), digest, 32); }) * 8192;
    Line("SHA-256 at 8 KiB (own vs -evp sha256)", own / mb, sha256Speed, 0.2, "MB/s");
    CryptoHashForcePath(2);
    own = Rate([&] { CryptoHash_Compute(sha1, buf8k.data(), buf8k.size(), digest, 20); }) * 8192;
    Line("SHA-1 at 8 KiB, portable path (report)", own / mb, sha1Speed, 0, "MB/s");
    own = Rate([&] { CryptoHash_Compute(sha256, buf8k.data(), buf8k.size(), digest, 32); }) * 8192;
    Line("SHA-256 at 8 KiB, portable path (report)", own / mb, sha256Speed, 0, "MB/s");
    // Without this the HMAC and EncryptWithMAC lines below would be measured with the portable
    // hash still forced.
    CryptoHashForcePath(0);

    CryptoKeyedHash* hmac = nullptr;
    CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
    uint8 hkey[20] = {9};
    own = Rate([&] { CryptoKeyedHash_Compute(hmac, hkey, sizeof hkey, buf8k.data(), 64, digest, 20); }) * 64;
    Line("HMAC-SHA-1 at 64 bytes (vs -hmac sha1)", own / mb, Speed("-hmac sha1 -bytes 64", "hmac\\(sha1\\)") / mb, 0.3,
         "MB/s");

    CryptoKey* evpKey = AesKey(1);
    CryptoKey* portableKey = AesKey(2);
    uint8 iv[16] = {};
    own = Rate([&] { CryptoKey_CBCEncrypt(evpKey, iv, 16, buf8k.data(), out8k.data(), 8192); }) * 8192;
    double evpEnc = Speed("-evp aes-128-cbc -bytes 8192", "AES-128-CBC");
    Line("AES-128-CBC encrypt 8 KiB, EVP path (vs -evp)", own / mb, evpEnc / mb, 0.8, "MB/s");
    // The fill pattern serves as ciphertext: CBC decryption does the same work for any bytes, and
    // 8192 is 512 whole blocks.
    double ownDec = Rate([&] { CryptoKey_CBCDecrypt(evpKey, iv, 16, buf8k.data(), out8k.data(), 8192); }) * 8192;
    double evpDec = Speed("-evp aes-128-cbc -decrypt -bytes 8192", "AES-128-CBC");
    Line("AES-128-CBC decrypt 8 KiB, EVP path (vs -decrypt)", ownDec / mb, evpDec / mb, 0.8, "MB/s");
    double port = Rate([&] { CryptoKey_CBCEncrypt(portableKey, iv, 16, buf8k.data(), out8k.data(), 8192); }) * 8192;
    Line("AES-128-CBC encrypt 8 KiB, portable path (vs -evp)", port / mb, evpEnc / mb, 0, "MB/s");
    double portDec = Rate([&] { CryptoKey_CBCDecrypt(portableKey, iv, 16, buf8k.data(), out8k.data(), 8192); }) * 8192;
    Line("AES-128-CBC decrypt 8 KiB, portable path (vs -decrypt)", portDec / mb, evpDec / mb, 0, "MB/s");

    // EncryptWithMAC at 64 KiB beside what its primitives predict: CBC
    // encryption plus HMAC-SHA-1 of the same bytes (the key in use is the
    // path the library chose on this machine).
    CryptoKey* ruleKey = AesKey(0);
    std::vector<uint8_t> out64k(65536 + 16);
    double cbc64 = Rate([&] { CryptoKey_CBCEncrypt(ruleKey, iv, 16, buf64k.data(), out64k.data(), 65536); });
    double mac64 = Rate([&] { CryptoKeyedHash_Compute(hmac, hkey, 16, buf64k.data(), 65536, digest, 20); });
    // Times add up, rates do not: 20,000 encryptions and 5,000 MACs a second take 50 and 200
    // microseconds each, together 250, so 4,000 calls or about 262 MB/s are predicted.
    double predicted = 1 / (1 / cbc64 + 1 / mac64) * 65536;
    double ewm = Rate([&] {
                     uint8* o = nullptr;
                     size_t n = 0;
                     CryptoKey_EncryptWithMAC(ruleKey, hmac, buf64k.data(), buf64k.size(), &o, &n);
                     Crypto_Free(o, n);
                 }) *
                 65536;
    printf("(AES path chosen by the rule on this machine: %s)\n", CryptoAES_UsingAESNI() ? "AES-NI/EVP" : "portable");
    Line("EncryptWithMAC 64 KiB (vs CBC + HMAC predicted)", ewm / mb, predicted / mb, 0.8, "MB/s");

    // RSA-2048.
    CryptoCipher* rsa = nullptr;
    CryptoCipher_FromString("RSA-2048", &rsa);
    CryptoKey* rsaKey = nullptr;
    CryptoKey_Generate(rsa, &rsaKey);
    CryptoKey* rsaPub = nullptr;
    CryptoKey_GetPublicKey(rsaKey, &rsaPub);
    uint8* sig = nullptr;
    size_t sigSize = 0;
    // Made once outside the timing; the verify benchmark checks this same signature again and
    // again.
    CryptoKey_Sign(rsaKey, "data", 4, sha256, &sig, &sigSize);
    double signs = Rate([&] {
        uint8* s = nullptr;
        size_t n = 0;
        CryptoKey_Sign(rsaKey, "data", 4, sha256, &s, &n);
        Crypto_Free(s, n);
    });
    double verifies = Rate([&] { CryptoKey_Verify(rsaPub, "data", 4, sha256, sig, sigSize); });
    std::string out = benchutil::RunCommand("openssl speed -seconds " + std::to_string(static_cast<int>(gSeconds)) +
                                            " rsa2048 2>/dev/null");
    std::smatch m;
    double osign = 0, overify = 0;
    // The two times per operation are skipped and the two rates after them are captured, signing
    // first. Speed cannot read this row, as it has no k column. Without a match both stay 0.
    if (std::regex_search(out, m, std::regex("rsa 2048 bits\\s+[0-9.]+s\\s+[0-9.]+s\\s+([0-9.]+)\\s+([0-9.]+)"))) {
        osign = std::stod(m[1]);
        overify = std::stod(m[2]);
    }
    Line("RSA-2048 sign (vs speed rsa2048)", signs, osign, 0.9, "op/s");
    Line("RSA-2048 verify (vs speed rsa2048)", verifies, overify, 0.8, "op/s");

    // PBKDF2 beside OpenSSL's in this program.
    uint8 dk[16];
    const int rounds = 10000;
    // Sixteen bytes fit in one 20-byte SHA-1 block, so one call is 10,000 HMACs on either side.
    double ownKdf = Rate([&] {
        CryptoPBKDF2_HMAC_SHA1(reinterpret_cast<const uint8*>("password"), 8, reinterpret_cast<const uint8*>("saltsalt"), 8,
                               rounds, dk, sizeof dk);
    });
    double osslKdf = Rate([&] { PKCS5_PBKDF2_HMAC_SHA1("password", 8, reinterpret_cast<const unsigned char*>("saltsalt"), 8,
                                                       rounds, sizeof dk, dk); });
    Line("PBKDF2-HMAC-SHA-1, 10,000 rounds (vs PKCS5_PBKDF2_HMAC_SHA1)", ownKdf, osslKdf, 0.3, "op/s");

    // The generator beside RAND_bytes.
    double gen = Rate([&] { CryptoRandom_GetBytes(out8k.data(), 4096); }) * 4096;
    double rnd = Rate([&] { RAND_bytes(out8k.data(), 4096); }) * 4096;
    Line("random bytes, 4 KiB requests (vs RAND_bytes)", gen / mb, rnd / mb, 0, "MB/s");

    Crypto_Free(sig, sigSize);
    CryptoKey_Free(rsaPub);
    CryptoKey_Free(rsaKey);
    CryptoKey_Free(evpKey);
    CryptoKey_Free(portableKey);
    CryptoKey_Free(ruleKey);
    // Shows whether other work on the machine may have disturbed the figures; tr drops the newline
    // so that the bracket closes on the same line.
    printf("(load average at the end: %s)\n",
           benchutil::RunCommand("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
    // Lines below target do not change the exit status.
    return 0;
}
