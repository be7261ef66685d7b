/*
 * Key locators: where a key comes from (the key itself, a passphrase, an
 * LDAP entry, a script, a role, a list of alternatives, or a pair of a
 * locator and data locked with the key it yields), their text form
 * "corvane:key/..." and their opening to a CryptoKey through a
 * KeyLocatorState (the caller's callback and a cache of opened keys).
 *
 * A "rawkey" locator's text and an exported cache hold their keys under
 * the library's export password, a build setting: that obfuscates, it does
 * not protect. Anyone with such a text and the library has the keys; keep
 * these texts as secrets (never log them).
 */
#ifndef LMR_KEYLOCATOR_KEYLOCATOR_H
#define LMR_KEYLOCATOR_KEYLOCATOR_H

#include "crypto/crypto.h"

LMR_BASE_BEGIN_C

typedef enum KeyLocatorError {
   KEYLOC_SUCCESS = 0,
   KEYLOC_NOMEM = 1,
   KEYLOC_UNKNOWN_ERROR = 2,
   KEYLOC_CACHE_DISABLED = 3,
   KEYLOC_CACHE_COLLISION = 4,
   KEYLOC_BAD_EXPORTED_CACHE = 5,
   KEYLOC_WRONG_TYPE = 6,
   KEYLOC_INVALID_LOCATOR = 7,
   KEYLOC_ILLEGAL_TYPE = 8,
   KEYLOC_INVALID_URL_ELEMENT = 9,
   KEYLOC_CRYPTO_ERROR = 10,
   KEYLOC_NOT_INITIALIZED = 11,
   KEYLOC_NULL_CALLBACK = 12,
} KeyLocatorError;

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_LIST = 7,
   KEYLOCATOR_TYPE_PAIR = 8,
} KeyLocatorType;

typedef enum KeyLocatorClass {
   KEYLOCATOR_CLASS_KEY = 1,
   KEYLOCATOR_CLASS_INDIRECT = 2,
   KEYLOCATOR_CLASS_COMPOUND = 3,
} KeyLocatorClass;

typedef enum KeyLocatorRole {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
   KEYLOCATOR_ROLE_SERVER = 3,
} KeyLocatorRole;

/* The data of an indirect locator, as the callback sees it. */
typedef struct KeyLocatorIndirect {
   int32 type;
   char *uniqueId;
   /* phrase */
   uint8 *params;
   size_t paramsSize;
   /* ldap */
   char *ldapFirst, *ldapSecond, *ldapThird;
   int32 ldapNumber;
   Bool ldapFlag;
   /* script */
   char *scriptText;
   uint8 *scriptData;
   size_t scriptDataSize;
   /* role */
   int32 role;
} KeyLocatorIndirect;

typedef struct KeyLocatorPair {
   struct KeyLocator *locker;
   CryptoKeyedHash *keyedHash;
   uint8 *lockedData;
   size_t lockedDataSize;
} KeyLocatorPair;

typedef struct KeyLocator KeyLocator;
typedef struct KeyLocatorState KeyLocatorState;

/* For "phrase": the passphrase; for "ldap", "script" and "role": the text
 * form of another locator. The text is new (malloc); its length does not
 * count a NUL. The library wipes and frees it. */
typedef Bool (*KeyLocatorCallback)(KeyLocatorState *state, void *data,
                                   const KeyLocatorIndirect *locator, char **text,
                                   size_t *length);

const char *KeyLocatorError_ToString(KeyLocatorError error);

Bool KeyLocator_CreateState(KeyLocatorCallback callback, void *data, KeyLocatorState **state);
void KeyLocator_DestroyState(KeyLocatorState *state);
void KeyLocator_EnableCache(KeyLocatorState *state);
void KeyLocator_DisableCache(KeyLocatorState *state);
void KeyLocator_ClearCache(KeyLocatorState *state);
/* The size counts the NUL. */
KeyLocatorError KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *size);
KeyLocatorError KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t size);
KeyLocatorError KeyLocator_CacheAdd(KeyLocatorState *state, const char *uniqueId,
                                    CryptoKey *key);

KeyLocatorError KeyLocator_CreateNull(KeyLocator **out);
KeyLocatorError KeyLocator_CreateList(KeyLocator **out);
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **out);
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **out);
KeyLocatorError KeyLocator_CreateLDAP(const char *first, const char *second, int32 number,
                                      Bool flag, const char *third, KeyLocator **out);
KeyLocatorError KeyLocator_CreateScript(const char *text, const uint8 *data, size_t size,
                                        KeyLocator **out);
KeyLocatorError KeyLocator_CreateRole(int32 role, KeyLocator **out);
KeyLocatorError KeyLocator_CreatePair(KeyLocator *locker, CryptoKey *key, const uint8 *data,
                                      size_t size, KeyLocator **out);
KeyLocatorError KeyLocator_Clone(KeyLocator *node, KeyLocator **copy);
void KeyLocator_Free(KeyLocator *node);

int32 KeyLocator_GetType(KeyLocator *node);
KeyLocatorClass KeyLocator_GetClass(KeyLocator *node);
Bool KeyLocator_IsValidType(int32 type);
Bool KeyLocator_IsIndirectType(int32 type);
KeyLocatorIndirect *KeyLocator_GetIndirectData(KeyLocator *node);
KeyLocatorPair *KeyLocator_GetPair(KeyLocator *node);
Bool KeyLocator_IsEmptyList(KeyLocator *node);
KeyLocator *KeyLocator_ListFirst(KeyLocator *list);
KeyLocator *KeyLocator_ListLast(KeyLocator *list);
KeyLocator *KeyLocator_ListNext(KeyLocator *list, KeyLocator *child);
KeyLocator *KeyLocator_ListPrev(KeyLocator *list, KeyLocator *child);
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *child);
Bool KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *child, KeyLocator *node);
Bool KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *child, KeyLocator *node);
Bool KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *node);
Bool KeyLocator_ListAppend(KeyLocator *list, KeyLocator *node);

KeyLocatorError KeyLocator_ToText(KeyLocator *node, char **text);
KeyLocatorError KeyLocator_FromText(const char *text, KeyLocator **node);

KeyLocatorError KeyLocator_Unlock(KeyLocatorState *state, KeyLocator *node, Bool useCache,
                                  KeyLocatorCallback callback, void *data, CryptoKey **key);
KeyLocatorError KeyLocator_UnlockPair(KeyLocatorState *state, KeyLocator *pair, CryptoKey *key,
                                      Bool useCache, uint8 **data, size_t *size);
KeyLocatorError KeyLocator_GetRawKey(KeyLocator *node, CryptoKey **key);

/* The cipher named by the passphrase lockers of an encrypted dictionary
 * file's key safe (a new text). */
KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName);

/* The export password in use (the build setting LMR_KEYLOCATOR_EXPORT_PASSWORD). */
const char *KeyLocatorExportPassword(void);

LMR_BASE_END_C

#endif
