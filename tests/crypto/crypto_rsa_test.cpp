// RSA keys against the openssl command: signatures both ways, OAEP
// ciphertext made by pkeyutl, exports read by openssl rsa and pkey, the
// size limits of the paddings, unsupported sizes, and the hybrid
// encryption with a MAC.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../base/base_test_util.h"
#include "crypto/cryptoInt.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

struct Dir {
    std::string path;
    Dir()
    {
        char tmpl[] = "/tmp/lmr-rsa-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const void* data, size_t size) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return p;
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        return write(name, text.data(), text.size());
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

CryptoKey* Generate(const char* cipherName)
{
    CryptoCipher* c = nullptr;
    EXPECT_EQ(CryptoCipher_FromString(cipherName, &c), 0);
    CryptoKey* k = nullptr;
    EXPECT_EQ(CryptoKey_Generate(c, &k), 0) << cipherName;
    return k;
}

std::string Export(CryptoKey* k, const char* password = nullptr)
{
    char* text = nullptr;
    size_t size = 0;
    EXPECT_EQ(CryptoKey_Export(k, password, &text, &size), 0);
    std::string s(text, size);
    Crypto_FreeString(text);
    return s;
}

CryptoHash* Hash(const char* name)
{
    CryptoHash* h = nullptr;
    CryptoHash_FromString(name, &h);
    return h;
}

TEST(CryptoRSA, AgainstTheOpensslCommand)
{
    Dir dir;
    Crypto_SetPBKDF2Rounds(1000);
    CryptoKey* key = Generate("RSA-2048");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
    std::string priv = Export(key);
    EXPECT_EQ(priv.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    CryptoKey* pub = nullptr;
    ASSERT_EQ(CryptoKey_GetPublicKey(key, &pub), 0);
    EXPECT_FALSE(CryptoKey_HasPrivateKey(pub));
    std::string pubText = Export(pub);
    EXPECT_EQ(pubText.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    std::string privFile = dir.write("priv.pem", priv);
    std::string pubFile = dir.write("pub.pem", pubText);
    int rc = 0;
    std::string said = Shell("openssl rsa -RSAPublicKey_in -in " + pubFile + " -pubout -out " + dir.path + "/spki.pem", &rc);
    ASSERT_EQ(rc, 0) << said;

    // Signed here, verified by openssl (SHA-1 and SHA-256).
    const std::string data = "message to be signed";
    std::string dataFile = dir.write("data", data);
    for (const char* h : {"SHA-1", "SHA-256"}) {
        uint8* sig = nullptr;
        size_t sigSize = 0;
        ASSERT_EQ(CryptoKey_Sign(key, data.data(), data.size(), Hash(h), &sig, &sigSize), 0);
        EXPECT_EQ(sigSize, 256u);
        std::string sigFile = dir.write("sig", sig, sigSize);
        std::string dgst = std::string(h) == "SHA-1" ? "-sha1" : "-sha256";
        said = Shell("openssl dgst " + dgst + " -verify " + dir.path + "/spki.pem -signature " + sigFile + " " + dataFile,
                     &rc);
        EXPECT_EQ(rc, 0) << h << ": " << said;
        EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), Hash(h), sig, sigSize), 0);
        EXPECT_EQ(CryptoKey_Verify(pub, "other", 5, Hash(h), sig, sigSize), CRYPTO_ERROR_OPERATION_FAILED);
        Crypto_Free(sig, sigSize);
    }
    // Signed by openssl, verified here.
    said = Shell("openssl dgst -sha256 -sign " + privFile + " -out " + dir.path + "/osig " + dataFile, &rc);
    ASSERT_EQ(rc, 0) << said;
    std::string osig = dir.read("osig");
    EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), Hash("SHA-256"),
                               reinterpret_cast<const uint8*>(osig.data()), osig.size()),
              0);
    EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), Hash("SHA-256"), nullptr, 0),
              CRYPTO_ERROR_OPERATION_FAILED);
    uint8* sig = nullptr;
    size_t sigSize = 0;
    EXPECT_EQ(CryptoKey_Sign(pub, "x", 1, Hash("SHA-1"), &sig, &sigSize), CRYPTO_ERROR_INVALID_OPERATION);

    // OAEP ciphertext made by pkeyutl opens here.
    const std::string secret = "sixteen byte key";
    std::string msgFile = dir.write("msg", secret);
    said = Shell("openssl pkeyutl -encrypt -pubin -inkey " + dir.path + "/spki.pem -pkeyopt rsa_padding_mode:oaep -in " +
                     msgFile + " -out " + dir.path + "/ct",
                 &rc);
    ASSERT_EQ(rc, 0) << said;
    std::string ct = dir.read("ct");
    size_t used = ct.size();
    uint8* plain = nullptr;
    size_t plainSize = 0;
    ASSERT_EQ(CryptoKey_PrivateDecrypt(key, 0, reinterpret_cast<const uint8*>(ct.data()), &used, &plain, &plainSize), 0);
    EXPECT_EQ(used, 256u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainSize), secret);
    Crypto_Free(plain, plainSize);

    // The password export reads with openssl pkey and here, only with the password.
    std::string enc = Export(key, "pw!");
    EXPECT_EQ(enc.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    std::string encFile = dir.write("enc.pem", enc);
    said = Shell("openssl pkey -in " + encFile + " -passin pass:pw! -noout", &rc);
    EXPECT_EQ(rc, 0) << said;
    said = Shell("openssl pkey -in " + encFile + " -passin pass:wrong -noout", &rc);
    EXPECT_NE(rc, 0);
    CryptoKey* back = nullptr;
    ASSERT_EQ(CryptoKey_Import(enc.data(), enc.size(), "pw!", &back), 0);
    EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(back)), "RSA-2048");
    EXPECT_TRUE(CryptoKey_HasPrivateKey(back));
    EXPECT_EQ(Export(back), priv);
    CryptoKey_Free(back);
    back = nullptr;
    EXPECT_NE(CryptoKey_Import(enc.data(), enc.size(), nullptr, &back), 0);
    EXPECT_EQ(back, nullptr);
    // PKCS #1 private keys (as openssl writes with -traditional) import too.
    said = Shell("openssl rsa -in " + privFile + " -traditional -out " + dir.path + "/pkcs1.pem", &rc);
    ASSERT_EQ(rc, 0) << said;
    std::string pkcs1 = dir.read("pkcs1.pem");
    ASSERT_EQ(CryptoKey_Import(pkcs1.data(), pkcs1.size(), nullptr, &back), 0);
    EXPECT_EQ(Export(back), priv);
    CryptoKey_Free(back);

    // Hybrid encryption with a MAC under the key pair.
    CryptoKeyedHash* mac = nullptr;
    CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
    uint8* sealed = nullptr;
    size_t sealedSize = 0;
    ASSERT_EQ(CryptoKey_EncryptWithMAC(pub, mac, reinterpret_cast<const uint8*>(data.data()), data.size(), &sealed,
                                       &sealedSize),
              0);
    EXPECT_EQ(sealedSize, 256u + 16 + 32 + 20);
    ASSERT_EQ(CryptoKey_DecryptWithMAC(key, mac, sealed, sealedSize, &plain, &plainSize), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainSize), data);
    Crypto_Free(plain, plainSize);
    {
        basetest::LogCapture log;
        EXPECT_EQ(CryptoKey_DecryptWithMAC(pub, mac, sealed, sealedSize, &plain, &plainSize),
                  CRYPTO_ERROR_INVALID_OPERATION);
        EXPECT_TRUE(log.Contains("CryptoKey_DecryptWithMAC: can't decrypt without private key"));
    }
    Crypto_Free(sealed, sealedSize);
    CryptoKey_Free(pub);
    CryptoKey_Free(key);
    Crypto_SetPBKDF2Rounds(0);
}

TEST(CryptoRSA, PaddingLimitsAndUnsupportedSizes)
{
    CryptoKey* key = Generate("RSA-1024");
    std::vector<uint8_t> in(200, 0x42);
    struct {
        int padding;
        size_t size;
        CryptoError err;
    } cases[] = {{0, 86, CRYPTO_ERROR_SUCCESS}, {0, 87, CRYPTO_ERROR_BAD_BUFFER_SIZE},
                 {2, 86, CRYPTO_ERROR_SUCCESS}, {1, 116, CRYPTO_ERROR_SUCCESS},
                 {1, 117, CRYPTO_ERROR_BAD_BUFFER_SIZE}};
    for (const auto& c : cases) {
        uint8* out = nullptr;
        size_t outSize = 0;
        EXPECT_EQ(CryptoKey_PublicEncrypt(key, c.padding, in.data(), c.size, &out, &outSize), c.err)
            << c.padding << " " << c.size;
        if (c.err == CRYPTO_ERROR_SUCCESS) {
            EXPECT_EQ(outSize, 128u);
            size_t used = outSize;
            uint8* plain = nullptr;
            size_t plainSize = 0;
            ASSERT_EQ(CryptoKey_PrivateDecrypt(key, c.padding, out, &used, &plain, &plainSize), 0);
            EXPECT_EQ(plainSize, c.size);
            Crypto_Free(plain, plainSize);
            used = 127;
            EXPECT_EQ(CryptoKey_PrivateDecrypt(key, c.padding, out, &used, &plain, &plainSize),
                      CRYPTO_ERROR_BAD_BUFFER_SIZE);
        }
        Crypto_Free(out, outSize);
    }
    CryptoKey_Free(key);

    Dir dir;
    int rc = 0;
    std::string said = Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + dir.path + "/k.pem", &rc);
    ASSERT_EQ(rc, 0) << said;
    std::string big = dir.read("k.pem");
    basetest::LogCapture log;
    CryptoKey* k = nullptr;
    EXPECT_EQ(CryptoKey_Import(big.data(), big.size(), nullptr, &k), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_TRUE(log.Contains("CryptoRSA_Import: bit number not supported."));
    EXPECT_EQ(CryptoKey_Import("not a key", 9, nullptr, &k), CRYPTO_ERROR_OPERATION_FAILED);
}

}  // namespace
