// The key safe and user rings, and the base library's encrypted
// dictionaries opened through the real key safe.

#include <string>
#include <vector>

#include "../base/base_test_util.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocatorInt.h"
#include "keyLocator/keySafe.h"
#include "msg/msg.h"
#include "ssl/ssl.h"

namespace {

// Lowers the key derivation cost to 1000 rounds while the object lives, so the passphrase tests
// run quickly. The destructor passes 0 on each way out of the test, including a failed ASSERT,
// which returns from the test body.
struct Rounds {
    Rounds() { Crypto_SetPBKDF2Rounds(1000); }
    ~Rounds() { Crypto_SetPBKDF2Rounds(0); }
};

// Fills a key of the cipher's own size with one repeated byte, so the same cipher name and fill
// give the same key material on every run. The caller releases the result with CryptoKey_Free.
CryptoKey* AesKey(const char* cipher, uint8_t fill)
{
    CryptoCipher* c = nullptr;
    CryptoCipher_FromString(cipher, &c);
    std::vector<uint8_t> bytes(CryptoCipher_GetKeySize(c), fill);
    CryptoKey* k = nullptr;
    EXPECT_EQ(CryptoKey_Create(c, bytes.data(), bytes.size(), &k), 0);
    return k;
}

// Turns the safe's state into one comparable string: the payload when it can be read, or the
// marker "<locked>" for any status but success. The string is built from pointer and length, so
// the payload needs no terminator.
std::string Data(KeySafe* safe)
{
    const uint8* d = nullptr;
    size_t n = 0;
    if (KeySafe_GetData(safe, &d, &n) != KEYSAFE_SUCCESS)
        return "<locked>";
    return std::string(reinterpret_cast<const char*>(d), n);
}

// Sends the safe through its text form and back. The copy knows only what the text carries, so it
// comes back locked even though the safe it came from is open. The exported size counts the
// terminator, hence strlen plus one. The caller destroys the returned safe.
KeySafe* Reimported(KeySafe* safe)
{
    char* text = nullptr;
    size_t size = 0;
    EXPECT_EQ(KeySafe_Export(safe, &text, &size), KEYSAFE_SUCCESS);
    EXPECT_EQ(size, strlen(text) + 1);
    KeySafe* back = nullptr;
    EXPECT_EQ(KeySafe_Import(text, size, &back), KEYSAFE_SUCCESS);
    free(text);
    return back;
}

// Seals one payload for two passphrases, then opens a locked copy with a ring that knows just one
// of them. The later steps reuse that copy, so the locking in between matters: without it an
// unseal could not be told from data left open earlier.
TEST(KeySafe, PassphraseRingsOpenWhatTheySealed)
{
    Rounds rounds;
    KeySafeUserRing* both = nullptr;
    KeySafeUserRing_Create(&both);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(both, "first secret", "AES-128"), KEYSAFE_SUCCESS);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(both, "second secret", "AES-128"), KEYSAFE_SUCCESS);
    const std::string secret = "the sealed key text";
    KeySafe* safe = nullptr;
    ASSERT_EQ(KeySafe_Create(both, reinterpret_cast<const uint8*>(secret.data()), secret.size(), &safe),
              KEYSAFE_SUCCESS);
    KeySafe* locked = Reimported(safe);
    EXPECT_EQ(Data(locked), "<locked>");

    // A ring with only the second passphrase (a new phrase locator of its
    // own, so the passphrase is what matches).
    KeySafeUserRing* second = nullptr;
    KeySafeUserRing_Create(&second);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(second, "second secret", "AES-128"), KEYSAFE_SUCCESS);
    ASSERT_EQ(KeySafe_Unseal(nullptr, locked, second), KEYSAFE_SUCCESS);
    EXPECT_EQ(Data(locked), secret);
    // Locking must hide the payload again, and it gives the failing attempts below a closed safe
    // to start from.
    KeySafe_Lock(locked);
    EXPECT_EQ(Data(locked), "<locked>");

    // Neither a fitting ring nor a state: 3. No pairs at all: 7.
    KeySafeUserRing* wrong = nullptr;
    KeySafeUserRing_Create(&wrong);
    KeySafeUserRing_AddPassphrase(wrong, "not it", "AES-128");
    EXPECT_EQ(KeySafe_Unseal(nullptr, locked, wrong), KEYSAFE_NEED_KEY);
    EXPECT_EQ(KeySafe_Unseal(nullptr, locked, nullptr), KEYSAFE_NEED_KEY);
    KeySafe* empty = nullptr;
    // A null ring is accepted at creation and yields a safe with no pairs. Unsealing it is
    // reported as KEYSAFE_EMPTY even when a ring is given, so a caller can tell "nothing to open"
    // from "wrong key".
    ASSERT_EQ(KeySafe_Create(nullptr, reinterpret_cast<const uint8*>("x"), 1, &empty), KEYSAFE_SUCCESS);
    KeySafe* emptyLocked = Reimported(empty);
    EXPECT_EQ(KeySafe_Unseal(nullptr, emptyLocked, wrong), KEYSAFE_EMPTY);

    // The ring's text with passphrases gives them back.
    char* text = nullptr;
    size_t size = 0;
    ASSERT_EQ(KeySafeUserRing_Export(second, TRUE, &text, &size), KEYSAFE_SUCCESS);
    // The ring's exported size leaves out the terminator, unlike the safe's, which includes it.
    // Both texts are zero-terminated, so strlen works on either.
    EXPECT_EQ(size, strlen(text));
    KeySafeUserRing* imported = nullptr;
    ASSERT_EQ(KeySafeUserRing_Import(text, size, &imported), KEYSAFE_SUCCESS);
    char* pass = nullptr;
    ASSERT_EQ(KeySafeUserRing_GetPassphrase(imported, &pass), KEYSAFE_SUCCESS);
    EXPECT_STREQ(pass, "second secret");
    // Passphrases and ring texts go back through Crypto_FreeString, while the text of a safe is
    // released with plain free. Keep the two apart when adding steps.
    Crypto_FreeString(pass);
    ASSERT_EQ(KeySafe_Unseal(nullptr, locked, imported), KEYSAFE_SUCCESS);
    EXPECT_EQ(Data(locked), secret);
    // ... and is refused under another ring password.
    KeySafeSetRingPassword("{22222222-2222-2222-2222-222222222222}");
    KeySafeUserRing* refused = nullptr;
    EXPECT_EQ(KeySafeUserRing_Import(text, size, &refused), KEYSAFE_FAILED);
    EXPECT_EQ(refused, nullptr);
    // The ring password is set without naming a ring, so it is shared state. It is reset here so
    // that later exports, imports and tests do not run under the password chosen above.
    KeySafeSetRingPassword(nullptr);
    Crypto_FreeString(text);
    // Without passphrases the entry has none.
    ASSERT_EQ(KeySafeUserRing_Export(second, FALSE, &text, &size), KEYSAFE_SUCCESS);
    KeySafeUserRing* noPass = nullptr;
    ASSERT_EQ(KeySafeUserRing_Import(text, size, &noPass), KEYSAFE_SUCCESS);
    // A missing passphrase is not an error: the call succeeds and sets the output to null,
    // overwriting the pointer left from the earlier, already released string.
    ASSERT_EQ(KeySafeUserRing_GetPassphrase(noPass, &pass), KEYSAFE_SUCCESS);
    EXPECT_EQ(pass, nullptr);
    // This ring has two entries, so there is no single passphrase to return and the call answers
    // KEYSAFE_PARAM. The one-entry rings above succeed.
    EXPECT_EQ(KeySafeUserRing_GetPassphrase(both, &pass), KEYSAFE_PARAM);
    Crypto_FreeString(text);

    for (auto* r : {both, second, wrong, imported, noPass})
        KeySafeUserRing_Destroy(r);
    for (auto* s : {safe, locked, empty, emptyLocked})
        KeySafe_Destroy(s);
}

// The safe has two pairs, one for the "sealer" passphrase and one for a raw key. The opening ring
// also has two entries, and its first fits neither pair. Unsealing must therefore go on past
// failed combinations until the second entry meets the second pair.
TEST(KeySafe, ALaterEntrysKeyOpensALaterPair)
{
    Rounds rounds;
    CryptoKey* userKey = AesKey("AES-128", 3);
    KeySafeUserRing* sealing = nullptr;
    KeySafeUserRing_Create(&sealing);
    KeySafeUserRing_AddPassphrase(sealing, "sealer", "AES-128");
    KeySafeUserRing_AddKey(sealing, userKey);
    const std::string secret = "payload";
    KeySafe* safe = nullptr;
    ASSERT_EQ(KeySafe_Create(sealing, reinterpret_cast<const uint8*>(secret.data()), secret.size(), &safe), 0);
    KeySafe* locked = Reimported(safe);
    KeySafeUserRing* ring = nullptr;
    KeySafeUserRing_Create(&ring);
    KeySafeUserRing_AddPassphrase(ring, "opens nothing", "AES-128");
    // The same key object is put in both rings and released by the test after both are destroyed,
    // so adding a key does not take the caller's reference away.
    KeySafeUserRing_AddKey(ring, userKey);
    EXPECT_EQ(KeySafeUserRing_GetCount(ring), 2u);
    ASSERT_EQ(KeySafe_Unseal(nullptr, locked, ring), KEYSAFE_SUCCESS);
    EXPECT_EQ(Data(locked), secret);
    // A raw key never goes into the safe's text.
    char* text = nullptr;
    size_t size = 0;
    ASSERT_EQ(KeySafe_Export(locked, &text, &size), KEYSAFE_SUCCESS);
    EXPECT_EQ(std::string(text).find("rawkey"), std::string::npos);
    // The pair sealed by the raw key is still listed, but with a null locator in the place where a
    // phrase pair names its phrase. The text alone thus gives no hint of which key opens it.
    EXPECT_NE(std::string(text).find("pair/(null/"), std::string::npos);
    free(text);
    KeySafeUserRing_Destroy(ring);
    KeySafeUserRing_Destroy(sealing);
    KeySafe_Destroy(safe);
    KeySafe_Destroy(locked);
    CryptoKey_Free(userKey);
}

// Lets the safe choose the key: KeySafe_SealKey makes one, seals it for a server role and hands
// back the key, the safe and its text. The text is then opened with no ring at all, so the key for
// the role has to come from the locator state.
TEST(KeySafe, SealKeyAndOpenThroughAStateWithAServerRole)
{
    Rounds rounds;
    KeyLocatorState* state = nullptr;
    ASSERT_TRUE(KeyLocator_CreateState(nullptr, nullptr, &state));
    // The cache is what later opens the safe without a ring, so it is switched on before the
    // server key is added together with this state.
    KeyLocator_EnableCache(state);
    CryptoKey* server = AesKey("AES-256", 9);
    KeySafeUserRing* ring = nullptr;
    KeySafeUserRing_Create(&ring);
    ASSERT_EQ(KeySafeUserRing_AddServerKey(ring, server, state), KEYSAFE_SUCCESS);
    CryptoKey* sealed = nullptr;
    KeySafe* safe = nullptr;
    char* text = nullptr;
    size_t size = 0;
    ASSERT_EQ(KeySafe_SealKey(ring, &sealed, &safe, &text, &size), KEYSAFE_SUCCESS);
    ASSERT_NE(sealed, nullptr);
    EXPECT_EQ(CryptoCipher_GetKeySize(CryptoKey_GetCipher(sealed)), 32u);  // the ring's cipher
    // No ring: the state's cache opens the role locker.
    KeySafe* opened = nullptr;
    CryptoKey* key = nullptr;
    // Import and unseal in one call, giving back both the open safe and the key found inside. The
    // test owns both and releases them at the end.
    ASSERT_EQ(KeySafe_ImportAndUnseal(state, text, size, nullptr, &opened, &key), KEYSAFE_SUCCESS);
    const uint8 *a, *b;
    size_t an, bn;
    CryptoKey_GetKeyData(sealed, &a, &an);
    CryptoKey_GetKeyData(key, &b, &bn);
    // The two keys are separate results, one from sealing and one from unsealing, so they are
    // compared by their bytes and not by pointer.
    EXPECT_EQ(std::string(a, a + an), std::string(b, b + bn));
    KeySafeUserRing* built = nullptr;
    ASSERT_EQ(KeySafe_BuildUserRing(opened, state, &built), KEYSAFE_SUCCESS);
    // The safe was sealed for one server key, so the ring rebuilt from it has one entry.
    EXPECT_EQ(KeySafeUserRing_GetCount(built), 1u);
    // Without the cache nothing opens it.
    KeyLocator_ClearCache(state);
    KeySafe* none = nullptr;
    // Text, state and null ring are the same as in the call that worked, and just the cache has
    // been emptied, which shows that the cache supplied the key. On failure the safe output stays
    // null and there is nothing to destroy.
    EXPECT_EQ(KeySafe_ImportAndUnseal(state, text, size, nullptr, &none, nullptr), KEYSAFE_NEED_KEY);
    EXPECT_EQ(none, nullptr);
    free(text);
    CryptoKey_Free(key);
    CryptoKey_Free(sealed);
    CryptoKey_Free(server);
    KeySafe_Destroy(opened);
    KeySafe_Destroy(safe);
    KeySafeUserRing_Destroy(ring);
    KeySafeUserRing_Destroy(built);
    KeyLocator_DestroyState(state);
}

// An empty ring still has a cipher to offer, AES-128, but two raw keys of different ciphers leave
// no single answer. The test goes from the first state to the second by adding keys to the same
// ring.
TEST(KeySafe, RingCipherChoiceAndErrorTexts)
{
    KeySafeUserRing* ring = nullptr;
    KeySafeUserRing_Create(&ring);
    CryptoCipher* c = nullptr;
    ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(ring, &c), KEYSAFE_SUCCESS);
    EXPECT_STREQ(CryptoCipher_ToString(c), "AES-128");
    CryptoKey* k128 = AesKey("AES-128", 1);
    CryptoKey* k256 = AesKey("AES-256", 2);
    KeySafeUserRing_AddKey(ring, k128);
    KeySafeUserRing_AddKey(ring, k256);
    basetest::LogCapture log;
    EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(ring, &c), KEYSAFE_FAILED);
    EXPECT_TRUE(log.Contains("KeySafeUserRing_GetAppropriateCipher: mixed symmetric ciphers in input ring."));
    EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(ring, nullptr), KEYSAFE_PARAM);
    CryptoKey* got = nullptr;
    // Entries are numbered from 0, so with two keys the valid indexes are 0 and 1, and 2 is the
    // first one out of range.
    EXPECT_EQ(KeySafeUserRing_GetKey(ring, 2, &got), KEYSAFE_PARAM);
    ASSERT_EQ(KeySafeUserRing_GetKey(ring, 1, &got), KEYSAFE_SUCCESS);
    // The ring returns the very key object that was added. Both `got` and `k256` are still
    // released below, so the lookup gives its caller a reference of its own.
    EXPECT_EQ(got, k256);
    CryptoKey_Free(got);
    CryptoKey_Free(k128);
    CryptoKey_Free(k256);
    KeySafeUserRing_Destroy(ring);
    // A number without a text of its own falls back to a fixed string, so the result can be
    // printed whatever the value.
    EXPECT_STREQ(KeySafeError_ToString(static_cast<KeySafeError>(11)), "Unknown Key safe error");
    EXPECT_STREQ(KeySafeError_ToMsgString(KEYSAFE_EMPTY), "@&!*@*@(msg.keysafe.empty)Key safe contains no locators");
}

// Follows an encrypted dictionary through its whole life: fill, rekey to a ring, write to text,
// then load that text into fresh dictionaries that are unlocked with a right and a wrong
// passphrase. The text is the sole link between the writer and the readers.
TEST(KeySafeDictionary, EncryptedDictionaryThroughTheRealKeySafe)
{
    Rounds rounds;
    SSL_Init(nullptr, nullptr, nullptr);  // the library's start fills the dictionaries' table
    KeySafeUserRing* ring = nullptr;
    KeySafeUserRing_Create(&ring);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "dictionary passphrase", "AES-128"), KEYSAFE_SUCCESS);
    Dictionary* d = Dictionary_Create();
    Dictionary_SetStringClearFormatted(d, "visible", "clearName");
    Dictionary_SetStringFormatted(d, "hidden value", "private.one");
    Dictionary_SetLongFormatted(d, 42, "private.two");
    // Rekeying ties the dictionary to the ring and has to come before the write, because the
    // written text carries the key safe made for that ring.
    ASSERT_TRUE(Dictionary_Rekey(d, ring));
    char* text = nullptr;
    size_t size = 0;
    ASSERT_TRUE(Dictionary_WriteToBuffer(d, TRUE, &text, &size));
    Dictionary_Free(d);
    std::string file(text);
    free(text);
    EXPECT_EQ(file.find("hidden value"), std::string::npos);
    EXPECT_NE(file.find("encryption.keySafe = \"corvane:key/list/(pair/(phrase/"), std::string::npos) << file;

    // Reopened with a ring of the same passphrase (its own phrase locator).
    KeySafeUserRing* again = nullptr;
    KeySafeUserRing_Create(&again);
    KeySafeUserRing_AddPassphrase(again, "dictionary passphrase", "AES-128");
    Dictionary* r = Dictionary_Create();
    ASSERT_TRUE(Dictionary_LoadFromBuffer(r, file.c_str(), FALSE));
    // Loading needs no key. The dictionary reports itself as encrypted, and the private values are
    // read after the unlock.
    EXPECT_TRUE(Dictionary_IsEncrypted(r));
    ASSERT_TRUE(Dictionary_Unlock(r, nullptr, again));
    char* v = Dictionary_GetStringCopy(r, nullptr, "private.one");
    EXPECT_STREQ(v, "hidden value");
    free(v);
    // The default passed is 0, so a lookup that found nothing could not be mistaken for the stored
    // 42. The string lookup above uses null in the same way.
    EXPECT_EQ(Dictionary_GetLongFormatted(r, 0, "private.two"), 42);
    Dictionary_Free(r);

    // A wrong passphrase leaves it locked.
    KeySafeUserRing* wrong = nullptr;
    KeySafeUserRing_Create(&wrong);
    KeySafeUserRing_AddPassphrase(wrong, "not the passphrase", "AES-128");
    Dictionary* w = Dictionary_Create();
    ASSERT_TRUE(Dictionary_LoadFromBuffer(w, file.c_str(), FALSE));
    EXPECT_FALSE(Dictionary_Unlock(w, nullptr, wrong));
    // After a failed unlock the private entry counts as undefined, so a caller sees a missing
    // value and not sealed text.
    EXPECT_FALSE(Dictionary_IsDefined(w, "private.one"));
    Dictionary_Free(w);
    Msg_Reset(FALSE);
    KeySafeUserRing_Destroy(ring);
    KeySafeUserRing_Destroy(again);
    KeySafeUserRing_Destroy(wrong);
}

}  // namespace

namespace {

// An encrypted dictionary file sealed for the ring; `edit` may change the
// key safe's locator list before it is written.
std::string SealedFile(const std::string& dir, KeySafeUserRing* ring, void (*edit)(KeyLocator*) = nullptr)
{
    // The file text is produced first and the key safe is edited afterwards, so an edit changes
    // the safe's entry and leaves the encrypted data as it was written.
    Dictionary* d = Dictionary_Create();
    Dictionary_SetStringFormatted(d, "secret", "private.one");
    EXPECT_TRUE(Dictionary_Rekey(d, ring));
    char* text = nullptr;
    size_t size = 0;
    EXPECT_TRUE(Dictionary_WriteToBuffer(d, TRUE, &text, &size));
    std::string file(text);
    free(text);
    if (edit) {
        // The safe belongs to the dictionary and is not destroyed here. Its locator list is the
        // live one, so whatever the edit appends shows up in the export below.
        KeySafe* safe = static_cast<KeySafe*>(Dictionary_GetKeySafe(d));
        edit(KeySafe_GetLocator(safe));
        char* safeText = nullptr;
        size_t safeSize = 0;
        EXPECT_EQ(KeySafe_Export(safe, &safeText, &safeSize), KEYSAFE_SUCCESS);
        // The search string is 22 characters long, so `at` is the first character of the value
        // after the opening quote. The replacement covers the value up to, but not including, the
        // closing quote.
        size_t at = file.find("encryption.keySafe = \"") + 22;
        size_t end = file.find('"', at);
        file.replace(at, end - at, safeText);
        free(safeText);
    }
    Dictionary_Free(d);
    // The name is fixed, so each call with the same directory overwrites the file of the call
    // before. A returned path is good until the next call.
    std::string path = dir + "/settings";
    FILE* f = fopen(path.c_str(), "w");
    fputs(file.c_str(), f);
    fclose(f);
    return path;
}

// Reads the passphrase cipher from dictionary files without unlocking them, since the call takes a
// path and no ring. The key safes differ in their mix of pairs: raw key plus phrase, phrases of
// two ciphers, and raw key alone.
TEST(KeySafeDictionary, CipherOfTheConfigFilesPassphrases)
{
    Rounds rounds;
    SSL_Init(nullptr, nullptr, nullptr);
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/lmr-keysafe-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    CryptoKey* raw = AesKey("AES-256", 4);
    KeySafeUserRing* ring = nullptr;
    KeySafeUserRing_Create(&ring);
    KeySafeUserRing_AddKey(ring, raw);
    KeySafeUserRing_AddPassphrase(ring, "one", "AES-256");
    char* cipher = nullptr;
    // A raw-key pair, a phrase pair and a null element that is not a pair.
    std::string path = SealedFile(dir, ring, [](KeyLocator* list) {
        KeyLocator* null = nullptr;
        KeyLocator_CreateNull(&null);
        // The list takes over the appended element, which is why the edit does not free it.
        KeyLocator_ListAppend(list, null);
    });
    {
        basetest::LogCapture log;
        // The element that is not a pair is logged and passed over. It does not spoil the answer
        // from the phrase pair.
        ASSERT_EQ(KeyLocator_ExtractCipherFromConfigFile(path.c_str(), &cipher), KEYLOC_SUCCESS) << log.All();
        EXPECT_STREQ(cipher, "AES-256");
        EXPECT_TRUE(log.Contains("KeyLocator_ExtractCipherFromConfigFile: Missing key locator pair."));
        free(cipher);
    }
    // Passphrase lockers of two ciphers (a second pair added to the safe): 10.
    {
        basetest::LogCapture log;
        path = SealedFile(dir, ring, [](KeyLocator* list) {
            KeyLocator* phrase = nullptr;
            KeyLocator_CreatePhrase("AES-128", &phrase);
            CryptoKey* k = nullptr;
            CryptoCipher* c = nullptr;
            CryptoCipher_FromString("AES-128", &c);
            CryptoKey_Generate(c, &k);
            KeyLocator* pair = nullptr;
            // Nothing ever opens this pair, so a throwaway generated key and a one-byte payload
            // are enough. The pair does not take over the phrase or the key, and both are freed
            // after the append.
            KeyLocator_CreatePair(phrase, k, reinterpret_cast<const uint8*>("x"), 1, &pair);
            KeyLocator_ListAppend(list, pair);
            KeyLocator_Free(phrase);
            CryptoKey_Free(k);
        });
        EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile(path.c_str(), &cipher), KEYLOC_CRYPTO_ERROR);
        // `cipher` still holds the pointer freed in the block above, so this also shows that a
        // failing call clears its output.
        EXPECT_EQ(cipher, nullptr);
        EXPECT_TRUE(log.Contains("Found passphrase key locators with different cipher types: AES-256 AES-128"))
            << log.All();
    }
    // Only a raw key: no cipher; a plain file: 2.
    KeySafeUserRing* rawOnly = nullptr;
    KeySafeUserRing_Create(&rawOnly);
    KeySafeUserRing_AddKey(rawOnly, raw);
    path = SealedFile(dir, rawOnly);
    // A raw key's pair has a null locator and so names no passphrase cipher. Finding none is the
    // same error as finding two that disagree.
    EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile(path.c_str(), &cipher), KEYLOC_CRYPTO_ERROR);
    std::string plain = dir + "/plain";
    FILE* f = fopen(plain.c_str(), "w");
    fputs("a = \"b\"\n", f);
    fclose(f);
    EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile(plain.c_str(), &cipher), KEYLOC_UNKNOWN_ERROR);
    // A path that does not exist gives the same result as a readable file without encryption.
    EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile((dir + "/none").c_str(), &cipher), KEYLOC_UNKNOWN_ERROR);
    Msg_Reset(FALSE);
    for (auto* r : {ring, rawOnly})
        KeySafeUserRing_Destroy(r);
    CryptoKey_Free(raw);
    (void)system(("rm -rf " + dir).c_str());
}

}  // namespace
