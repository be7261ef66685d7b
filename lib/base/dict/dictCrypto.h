/*
 * The narrow seam through which encrypted dictionaries reach the security
 * library: a table of exactly the key-safe, keyed-hash and key calls they
 * need. The security library fills it when it starts
 * (Dictionary_SetCryptoOps); while it is empty, unlocking and sealing answer
 * FALSE with a message, and plain dictionaries never touch it.
 *
 * What the dictionary does with the calls:
 *  - Dictionary_Unlock and the *AndUnlock loads: keySafeImportAndUnseal on
 *    the text of "encryption.keySafe" (its NUL counted in the size) with the
 *    caller's key-locator state and user ring; then keyedHashFromString
 *    ("HMAC-SHA-1") and decryptWithMAC of the base-64-decoded
 *    "encryption.data". The plaintext is dictionary lines, parsed into the
 *    private entries, then zeroed and freed. On any failure the safe and key
 *    are released (keySafeDestroy, keyFree) and no private entry is kept.
 *  - The writer, with encryption: the private entries' lines are sealed by
 *    encryptWithMAC with the dictionary's key and the "HMAC-SHA-1" hash,
 *    base-64-encoded into "encryption.data", after "encryption.keySafe"
 *    holding keySafeExport's text; their clear text is zeroed and freed.
 *  - Dictionary_Rekey: keySafeSealKey (ring, &key with *key NULL, &safe,
 *    NULL, NULL) makes a new key and its safe, both then owned by the
 *    dictionary.
 *  - Dictionary_CopyEncryption: keySafeClone of the safe and keyRetain of
 *    the key; each dictionary releases its own.
 *
 * Ownership: safes and keys handed out by the table belong to the
 * dictionary until it releases them with keySafeDestroy and keyFree; the
 * keyed hash is the security library's shared object and is never released;
 * texts and buffers the calls return are new and freed with free(). Error
 * texts are the library's constants. The calls may come from any thread;
 * the table itself is copied under a lock.
 *
 * Results are the security library's codes: 0 for success.
 */
#ifndef LMR_BASE_DICTCRYPTO_H
#define LMR_BASE_DICTCRYPTO_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef struct DictionaryCryptoOps {
   /* KeySafe_ImportAndUnseal (state or NULL, text, size, ring or NULL,
    * out safe, out key). */
   int (*keySafeImportAndUnseal)(void *keyLocatorState, const char *text, size_t size,
                                 void *userRing, void **keySafe, void **key);
   /* KeySafe_Export (safe, out text, out size counting the NUL). */
   int (*keySafeExport)(void *keySafe, char **text, size_t *size);
   /* KeySafe_SealKey (ring, in/out key, out safe, out text or NULL, out size). */
   int (*keySafeSealKey)(void *userRing, void **key, void **keySafe, char **text,
                         size_t *size);
   int (*keySafeClone)(void *keySafe, void **copy);
   void (*keySafeDestroy)(void *keySafe);
   const char *(*keySafeErrorToString)(int error);
   /* CryptoKeyedHash_FromString (name, out hash). */
   int (*keyedHashFromString)(const char *name, void **keyedHash);
   /* CryptoKey_EncryptWithMAC / CryptoKey_DecryptWithMAC (key, hash, data,
    * size, out data, out size); outputs are new (freed with free). */
   int (*encryptWithMAC)(void *key, void *keyedHash, const uint8 *data, size_t size,
                         uint8 **out, size_t *outSize);
   int (*decryptWithMAC)(void *key, void *keyedHash, const uint8 *data, size_t size,
                         uint8 **out, size_t *outSize);
   void *(*keyRetain)(void *key);
   void (*keyFree)(void *key);
   const char *(*cryptoErrorToString)(int error);
} DictionaryCryptoOps;

/* Installs a copy of the table; NULL empties it. */
void Dictionary_SetCryptoOps(const DictionaryCryptoOps *ops);

LMR_BASE_END_C

#endif
