// Key locators: the text form of every type, nesting and refusals, opening
// through callbacks (including one that leads back to itself), the key
// cache and its exported form.

#include <atomic>
#include <string>
#include <vector>

#include "../base/base_test_util.h"
#include "crypto/cryptoDict.h"
#include "keyLocator/keyLocatorInt.h"

namespace {

struct Rounds {
    Rounds() { Crypto_SetPBKDF2Rounds(1000); }
    ~Rounds() { Crypto_SetPBKDF2Rounds(0); }
};

CryptoKey* AesKey(const char* cipher = "AES-128", uint8_t fill = 7)
{
    CryptoCipher* c = nullptr;
    CryptoCipher_FromString(cipher, &c);
    std::vector<uint8_t> bytes(CryptoCipher_GetKeySize(c), fill);
    CryptoKey* k = nullptr;
    EXPECT_EQ(CryptoKey_Create(c, bytes.data(), bytes.size(), &k), 0);
    return k;
}

std::string Text(KeyLocator* n)
{
    char* t = nullptr;
    EXPECT_EQ(KeyLocator_ToText(n, &t), KEYLOC_SUCCESS);
    std::string s = t ? t : "";
    Crypto_FreeString(t);
    return s;
}

std::string KeyHex(CryptoKey* k)
{
    const uint8* b;
    size_t n;
    CryptoKey_GetKeyData(k, &b, &n);
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", b[i]);
        out += buf;
    }
    return out;
}

TEST(KeyLocatorText, EveryTypeRoundTrips)
{
    Rounds rounds;
    CryptoKey* key = AesKey();
    KeyLocator *list, *n;
    KeyLocator_CreateList(&list);
    KeyLocator_CreateNull(&n);
    KeyLocator_ListAppend(list, n);
    KeyLocator_CreateRawKey(key, &n);
    KeyLocator_ListAppend(list, n);
    KeyLocator_CreatePhrase("AES-256", &n);
    KeyLocator_ListAppend(list, n);
    KeyLocator_CreateLDAP("ldap.example", nullptr, -5, TRUE, "cn=\xe9", &n);
    KeyLocator_ListAppend(list, n);
    const uint8 data[] = {1, 2, 3};
    KeyLocator_CreateScript("/usr/bin/key-helper --x", data, sizeof data, &n);
    KeyLocator_ListAppend(list, n);
    KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &n);
    KeyLocator_ListAppend(list, n);
    KeyLocator* inner;
    KeyLocator_CreateList(&inner);
    KeyLocator_ListAppend(list, inner);
    KeyLocator* role;
    KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role);
    const uint8 secret[] = "sealed";
    ASSERT_EQ(KeyLocator_CreatePair(role, key, secret, sizeof secret - 1, &n), KEYLOC_SUCCESS);
    KeyLocator_ListAppend(list, n);

    std::string text = Text(list);
    EXPECT_EQ(text.rfind("corvane:key/list/(null/%3cCORVANE%2dEMPTYSTRING%3e,rawkey/", 0), 0u) << text;
    EXPECT_NE(text.find("/ldap%2eexample/<CORVANE-NULL>/%2d5/TRUE/cn%3d%e9,"), std::string::npos) << text;
    EXPECT_NE(text.find("/adminRecovery,list/(),pair/(role/"), std::string::npos) << text;
    for (const std::string& t : {text, "CORVANE:KEY/" + text.substr(12)}) {
        KeyLocator* back = nullptr;
        ASSERT_EQ(KeyLocator_FromText(t.c_str(), &back), KEYLOC_SUCCESS) << t;
        // The same text but for the raw key's wrapping (fresh salt and IV).
        std::string again = Text(back);
        auto cut = [](const std::string& t) {
            return t.substr(0, t.find("rawkey/")) + t.substr(t.find(",phrase/"));
        };
        EXPECT_TRUE(cut(again) == cut(text)) << cut(again);
        std::vector<int32> types;
        for (KeyLocator* c = KeyLocator_ListFirst(back); c; c = KeyLocator_ListNext(back, c))
            types.push_back(KeyLocator_GetType(c));
        EXPECT_EQ(types, (std::vector<int32>{1, 2, 3, 4, 5, 6, 7, 8}));
        KeyLocator* raw = KeyLocator_ListNext(back, KeyLocator_ListFirst(back));
        CryptoKey* got = nullptr;
        ASSERT_EQ(KeyLocator_GetRawKey(raw, &got), KEYLOC_SUCCESS);
        EXPECT_EQ(KeyHex(got), KeyHex(key));
        CryptoKey_Free(got);
        KeyLocatorIndirect* ldap = KeyLocator_GetIndirectData(KeyLocator_ListNext(back, KeyLocator_ListNext(back, raw)));
        ASSERT_NE(ldap, nullptr);
        EXPECT_EQ(ldap->ldapSecond, nullptr);
        EXPECT_EQ(ldap->ldapNumber, -5);
        EXPECT_STREQ(ldap->ldapThird, "cn=\xe9");
        KeyLocator* pair = KeyLocator_ListLast(back);
        uint8* opened = nullptr;
        size_t size = 0;
        ASSERT_EQ(KeyLocator_UnlockPair(nullptr, pair, key, FALSE, &opened, &size), KEYLOC_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), size), "sealed");
        EXPECT_EQ(opened[size], 0);
        Crypto_Free(opened, size + 1);
        KeyLocator_Free(back);
    }
    KeyLocator_Free(role);
    KeyLocator_Free(list);
    CryptoKey_Free(key);
}

TEST(KeyLocatorText, RefusedTexts)
{
    std::string deep = "corvane:key/";
    for (int i = 0; i < 33; i++)
        deep += "list/(";
    deep += std::string(33, ')');
    std::string ok32 = "corvane:key/";
    for (int i = 0; i < 32; i++)
        ok32 += "list/(";
    ok32 += std::string(32, ')');
    const char* bad[] = {
        "corvane:lock/null/%3cCORVANE%2dEMPTYSTRING%3e",
        "other:key/null/%3cCORVANE%2dEMPTYSTRING%3e",
        "corvane:key/null/x",
        "corvane:key/null/",
        "corvane:key/nothing/x",
        "corvane:key/ldap/aWQ%3d/a/b/1/MAYBE/c",
        "corvane:key/ldap/aWQ%3d/a/b/x1/TRUE/c",
        "corvane:key/role/aWQ%3d/janitor",
        "corvane:key/role/aWQ%3d/%4",
        "corvane:key/phrase/<CORVANE-NULL>/abc",
        "corvane:key/list/(null/%3cCORVANE%2dEMPTYSTRING%3e",
        "corvane:key/list/(null/%3cCORVANE%2dEMPTYSTRING%3e)x",
        "corvane:key/pair/(null/%3cCORVANE%2dEMPTYSTRING%3e,HMAC%2dMD5,AAAA)",
        "corvane:key/script/aWQ%3d/s/<CORVANE-NULL>",
        deep.c_str(),
    };
    for (const char* t : bad) {
        KeyLocator* n = reinterpret_cast<KeyLocator*>(1);
        EXPECT_EQ(KeyLocator_FromText(t, &n), KEYLOC_INVALID_LOCATOR) << t;
        EXPECT_EQ(n, nullptr) << t;
    }
    KeyLocator* n = nullptr;
    EXPECT_EQ(KeyLocator_FromText(ok32.c_str(), &n), KEYLOC_SUCCESS);
    KeyLocator_Free(n);
    ASSERT_EQ(KeyLocator_FromText("corvane:key/ldap/aWQ%3d/a/b/1/false/c/and then more", &n), KEYLOC_SUCCESS);
    EXPECT_FALSE(KeyLocator_GetIndirectData(n)->ldapFlag);
    KeyLocator_Free(n);
    EXPECT_STREQ(KeyLocatorError_ToString(KEYLOC_INVALID_LOCATOR), "Exported key locator is invalid.");
    EXPECT_STREQ(KeyLocatorError_ToString(static_cast<KeyLocatorError>(99)), "Unknown KeyLocator error.");
}

TEST(KeyLocatorText, RawKeysReadOnlyUnderTheirExportPassword)
{
    Rounds rounds;
    CryptoKey* key = AesKey();
    KeyLocator* raw;
    KeyLocator_CreateRawKey(key, &raw);
    std::string text = Text(raw);
    KeyLocatorSetExportPassword("{00000000-0000-0000-0000-000000000000}");
    KeyLocator* back = nullptr;
    EXPECT_NE(KeyLocator_FromText(text.c_str(), &back), KEYLOC_SUCCESS);
    EXPECT_EQ(back, nullptr);
    KeyLocatorSetExportPassword(nullptr);
    EXPECT_EQ(KeyLocator_FromText(text.c_str(), &back), KEYLOC_SUCCESS);
    KeyLocator_Free(back);
    KeyLocator_Free(raw);
    CryptoKey_Free(key);
}

struct Calls {
    std::atomic<int> phrase{0}, other{0};
    std::string answer;
};

Bool Callback(KeyLocatorState*, void* data, const KeyLocatorIndirect* loc, char** text, size_t* length)
{
    Calls* c = static_cast<Calls*>(data);
    (loc->type == KEYLOCATOR_TYPE_PHRASE ? c->phrase : c->other)++;
    *text = strdup(c->answer.c_str());
    *length = c->answer.size();
    return TRUE;
}

TEST(KeyLocatorOpen, PhraseAskedOnceWithTheCacheAndSelfReferenceRefused)
{
    Rounds rounds;
    Calls calls;
    calls.answer = "my passphrase";
    KeyLocatorState* state = nullptr;
    ASSERT_TRUE(KeyLocator_CreateState(Callback, &calls, &state));
    KeyLocator_EnableCache(state);
    KeyLocator* phrase;
    ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), KEYLOC_SUCCESS);
    CryptoKey *a = nullptr, *b = nullptr;
    ASSERT_EQ(KeyLocator_Unlock(state, phrase, TRUE, nullptr, nullptr, &a), KEYLOC_SUCCESS);
    ASSERT_EQ(KeyLocator_Unlock(state, phrase, TRUE, nullptr, nullptr, &b), KEYLOC_SUCCESS);
    EXPECT_EQ(calls.phrase.load(), 1);
    EXPECT_EQ(KeyHex(a), KeyHex(b));
    CryptoKey_Free(b);
    // Another passphrase, no cache: another key.
    calls.answer = "other";
    ASSERT_EQ(KeyLocator_Unlock(state, phrase, FALSE, nullptr, nullptr, &b), KEYLOC_SUCCESS);
    EXPECT_NE(KeyHex(a), KeyHex(b));
    CryptoKey_Free(a);
    CryptoKey_Free(b);

    // A role whose callback answers the role's own text: a loop, ended.
    KeyLocator* role;
    KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &role);
    calls.answer = Text(role);
    calls.other = 0;
    EXPECT_EQ(KeyLocator_Unlock(state, role, TRUE, nullptr, nullptr, &a), KEYLOC_INVALID_LOCATOR);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(calls.other.load(), 16);
    // A role that answers a raw key's text opens; a NUL counted in the length is refused.
    CryptoKey* key = AesKey("AES-192");
    KeyLocator* raw;
    KeyLocator_CreateRawKey(key, &raw);
    calls.answer = Text(raw);
    ASSERT_EQ(KeyLocator_Unlock(state, role, FALSE, nullptr, nullptr, &a), KEYLOC_SUCCESS);
    EXPECT_EQ(KeyHex(a), KeyHex(key));
    CryptoKey_Free(a);
    calls.answer.push_back('\0');
    EXPECT_EQ(KeyLocator_Unlock(state, role, FALSE, nullptr, nullptr, &a), KEYLOC_INVALID_LOCATOR);
    // Neither a callback nor a state: 12; a null locator: 6.
    EXPECT_EQ(KeyLocator_Unlock(nullptr, role, FALSE, nullptr, nullptr, &a), KEYLOC_NULL_CALLBACK);
    KeyLocator* null;
    KeyLocator_CreateNull(&null);
    EXPECT_EQ(KeyLocator_Unlock(state, null, FALSE, nullptr, nullptr, &a), KEYLOC_WRONG_TYPE);
    KeyLocator_Free(null);
    KeyLocator_Free(raw);
    KeyLocator_Free(role);
    KeyLocator_Free(phrase);
    CryptoKey_Free(key);
    KeyLocator_DestroyState(state);
}

// The ids of an exported cache, in order.
std::vector<std::string> Ids(const char* text, size_t size)
{
    CryptoDict* d = nullptr;
    CryptoDict_CreateAndImport(text, size, &d);
    std::vector<std::string> ids;
    for (int i = 0;; i++) {
        std::string id = CryptoDict_Get(d, ("uniqueId" + std::to_string(i)).c_str());
        if (id.empty())
            break;
        ids.push_back(id);
    }
    CryptoDict_Free(d);
    return ids;
}

TEST(KeyLocatorCache, LimitCollisionsAndExportedForm)
{
    Rounds rounds;
    KeyLocatorState* state = nullptr;
    ASSERT_TRUE(KeyLocator_CreateState(nullptr, nullptr, &state));
    CryptoKey* key = AesKey();
    EXPECT_EQ(KeyLocator_CacheAdd(state, "id0", key), KEYLOC_CACHE_DISABLED);
    char* text = nullptr;
    size_t size = 0;
    EXPECT_EQ(KeyLocator_ExportCache(state, &text, &size), KEYLOC_CACHE_DISABLED);
    KeyLocator_EnableCache(state);
    ASSERT_EQ(KeyLocator_ExportCache(state, &text, &size), KEYLOC_SUCCESS);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(size, 1u);
    free(text);
    for (int i = 0; i < 51; i++)
        ASSERT_EQ(KeyLocator_CacheAdd(state, ("id" + std::to_string(i)).c_str(), key), KEYLOC_SUCCESS) << i;
    EXPECT_EQ(KeyLocator_CacheAdd(state, "ID50", key), KEYLOC_CACHE_COLLISION);
    EXPECT_EQ(KeyLocator_CacheAdd(state, "id0", key), KEYLOC_SUCCESS);  // the first was dropped
    ASSERT_EQ(KeyLocator_ExportCache(state, &text, &size), KEYLOC_SUCCESS);
    std::string exported(text, size);
    free(text);
    EXPECT_TRUE(exported.rfind("size=50:uniqueId0=id0:expKey0=", 0) == 0u);
    EXPECT_EQ(exported.back(), '\0');

    ASSERT_EQ(KeyLocator_ImportCache(state, exported.data(), exported.size()), KEYLOC_SUCCESS);
    EXPECT_EQ(KeyLocator_CacheAdd(state, "Id0", key), KEYLOC_CACHE_COLLISION);
    ASSERT_EQ(KeyLocator_ExportCache(state, &text, &size), KEYLOC_SUCCESS);
    EXPECT_EQ(Ids(text, size), Ids(exported.data(), exported.size()));  // same order
    EXPECT_EQ(Ids(text, size).size(), 50u);
    free(text);

    std::string tooMany = "size=51:" + exported.substr(8);
    EXPECT_EQ(KeyLocator_ImportCache(state, tooMany.data(), tooMany.size()), KEYLOC_BAD_EXPORTED_CACHE);
    EXPECT_EQ(KeyLocator_CacheAdd(state, "id0", key), KEYLOC_SUCCESS);  // empty again
    EXPECT_EQ(KeyLocator_ImportCache(state, "", 1), KEYLOC_SUCCESS);
    EXPECT_EQ(KeyLocator_CacheAdd(state, "id0", key), KEYLOC_SUCCESS);
    // Under another export password the keys do not read: nothing is kept.
    KeyLocatorSetExportPassword("{11111111-1111-1111-1111-111111111111}");
    EXPECT_EQ(KeyLocator_ImportCache(state, exported.data(), exported.size()), KEYLOC_CRYPTO_ERROR);
    KeyLocatorSetExportPassword(nullptr);
    EXPECT_EQ(KeyLocator_CacheAdd(state, "id1", key), KEYLOC_SUCCESS);
    CryptoKey_Free(key);
    KeyLocator_DestroyState(state);
}

}  // namespace
