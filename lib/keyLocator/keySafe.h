/*
 * The key safe: one key sealed so that any of several users can open it (a
 * "list" key locator of "pair" locators, each locking the sealed key's text
 * with one user's key), and the user ring of users' keys that seals a safe
 * or opens it.
 *
 * A user-ring text holds its keys under the library's ring password (a
 * build setting) and, with passphrases included, the passphrases too: the
 * password obfuscates, it does not protect. Keep such texts as secrets.
 */
#ifndef LMR_KEYLOCATOR_KEYSAFE_H
#define LMR_KEYLOCATOR_KEYSAFE_H

#include "keyLocator/keyLocator.h"

LMR_BASE_BEGIN_C

typedef enum KeySafeError {
   KEYSAFE_SUCCESS = 0,
   KEYSAFE_NOMEM = 1,
   KEYSAFE_FAILED = 2,
   KEYSAFE_NEED_KEY = 3,
   KEYSAFE_BAD_FORMAT = 4,
   KEYSAFE_UNKNOWN = 5,
   KEYSAFE_LOCKED = 6,
   KEYSAFE_EMPTY = 7,
   KEYSAFE_IO = 8,
   KEYSAFE_LOCATOR = 9,
   KEYSAFE_PARAM = 10,
} KeySafeError;

typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;

const char *KeySafeError_ToString(KeySafeError error);
const char *KeySafeError_ToMsgString(KeySafeError error);

KeySafeError KeySafe_Create(KeySafeUserRing *ring, const uint8 *data, size_t size,
                            KeySafe **safe);
void KeySafe_Destroy(KeySafe *safe);
KeySafeError KeySafe_Clone(KeySafe *safe, KeySafe **copy);
KeySafeError KeySafe_Import(const char *text, size_t size, KeySafe **safe);
/* The size counts the NUL. */
KeySafeError KeySafe_Export(KeySafe *safe, char **text, size_t *size);
KeySafeError KeySafe_Unseal(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring);
void KeySafe_Lock(KeySafe *safe);
KeySafeError KeySafe_GetData(KeySafe *safe, const uint8 **data, size_t *size);
KeyLocator *KeySafe_GetLocator(KeySafe *safe);
KeySafeError KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring);
KeySafeError KeySafe_BuildUserRing(KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **ring);
KeySafeError KeySafe_ImportAndUnseal(KeyLocatorState *state, const char *text, size_t size,
                                     KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key);
KeySafeError KeySafe_SealKey(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe,
                             char **text, size_t *size);

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_Clone(KeySafeUserRing *ring, KeySafeUserRing **copy);
KeySafeError KeySafeUserRing_Merge(KeySafeUserRing *ring, KeySafeUserRing *other);
size_t KeySafeUserRing_GetCount(KeySafeUserRing *ring);
Bool KeySafeUserRing_IsEmpty(KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_AddLocatorKey(KeySafeUserRing *ring, KeyLocator *locator,
                                           CryptoKey *key);
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName);
KeySafeError KeySafeUserRing_AddPassphraseWithState(KeySafeUserRing *ring, const char *passphrase,
                                                    const char *cipherName,
                                                    KeyLocatorState *state);
KeySafeError KeySafeUserRing_AddServerKey(KeySafeUserRing *ring, CryptoKey *key,
                                          KeyLocatorState *state);
KeySafeError KeySafeUserRing_GetKey(KeySafeUserRing *ring, size_t index, CryptoKey **key);
KeySafeError KeySafeUserRing_GetPassphrase(KeySafeUserRing *ring, char **passphrase);
KeySafeError KeySafeUserRing_GetAppropriateCipher(KeySafeUserRing *ring, CryptoCipher **cipher);
/* The size excludes the NUL. */
KeySafeError KeySafeUserRing_Export(KeySafeUserRing *ring, Bool includePassphrases, char **text,
                                    size_t *size);
KeySafeError KeySafeUserRing_Import(const char *text, size_t size, KeySafeUserRing **ring);

/* Makes the base library's encrypted dictionaries use this key safe. */
void KeySafe_InstallDictionaryOps(void);

LMR_BASE_END_C

#endif
