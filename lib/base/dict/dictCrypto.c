/*
 * Encrypted dictionaries: the security library's calls arrive through a
 * table that it fills when it starts.
 */

#include "dict/dictCrypto.h"
#include "dict/dictCryptoInt.h"
#include "dict/dictInt.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "msg/msg.h"
#include "panic/panic.h"
#include "random/random.h"

/* Holds the table of security-library calls and uses it to unlock, rekey and copy the encryption
   of a dictionary. Each operation takes a private copy of the table under the mutex and then makes
   its calls without holding the lock. A dictionary is locked while its text entries
   "encryption.keySafe" and "encryption.data" are present and its keySafe pointer is NULL.
   Unlocking trades those entries for a safe, a key and the decrypted lines. DictDropEncryption is
   the shared release step for failed unlocks, rekeying and copying. */
static pthread_mutex_t dictCryptoMutex = PTHREAD_MUTEX_INITIALIZER;
static DictionaryCryptoOps dictCryptoOps;
static Bool dictCryptoSet;

void
Dictionary_SetCryptoOps(const DictionaryCryptoOps *ops)
{
   pthread_mutex_lock(&dictCryptoMutex);
   if (ops != NULL) {
      dictCryptoOps = *ops;
      dictCryptoSet = TRUE;
   } else {
      memset(&dictCryptoOps, 0, sizeof dictCryptoOps);
      dictCryptoSet = FALSE;
   }
   pthread_mutex_unlock(&dictCryptoMutex);
}

Bool
DictCryptoGet(DictionaryCryptoOps *ops)
{
   Bool set;

   /* The table and its flag are read under one lock, so a caller cannot see the flag of one
      installation with the calls of another. */
   pthread_mutex_lock(&dictCryptoMutex);
   *ops = dictCryptoOps;
   set = dictCryptoSet;
   pthread_mutex_unlock(&dictCryptoMutex);
   return set;
}

void
DictDropEncryption(Dictionary *dict)
{
   DictionaryCryptoOps ops;

   if (dict->keySafe == NULL && dict->key == NULL) {
      return;
   }
   DictCryptoGet(&ops);
   if (dict->keySafe != NULL && ops.keySafeDestroy != NULL) {
      ops.keySafeDestroy(dict->keySafe);
   }
   if (dict->key != NULL && ops.keyFree != NULL) {
      ops.keyFree(dict->key);
   }
   dict->keySafe = NULL;
   dict->key = NULL;
}

/* The visible, non-default text entry of that name, or NULL. */
static DictEntry *
DictCryptoEntry(Dictionary *dict, const char *name)
{
   DictEntry *e = DictFind(dict, name);

   /* Once a safe is held, entries marked clear are ignored here, so an outside setting of the same
      name is not taken for part of the encrypted form. */
   if (e == NULL || e->isDefault || (dict->keySafe != NULL && e->clear)) {
      return NULL;
   }
   if (e->type != DICT_ANY && e->type != DICT_STRING) {
      return NULL;
   }
   return e;
}

static void
DictCryptoUnavailable(const char *who)
{
   Log("%s: the security library has not been started.\n", who);
   Msg_Append(MSGID(dictionary.noCrypto) "Encrypted settings cannot be opened or sealed: the "
                                         "security library has not been started.\n");
}

Bool
Dictionary_IsEncrypted(Dictionary *dict)
{
   ASSERT_BUG(4947, dict != NULL);
   return dict->keySafe != NULL || (DictCryptoEntry(dict, "encryption.data") != NULL &&
                                    DictCryptoEntry(dict, "encryption.keySafe") != NULL);
}

void *
Dictionary_GetKeySafe(Dictionary *dict)
{
   ASSERT_BUG(4947, dict != NULL);
   return dict->keySafe;
}

/* Returns TRUE at once when a safe is already held or there is no sealed text. With neither a
   locator state nor a ring it returns FALSE without a message, and the dictionary stays locked. */
Bool
Dictionary_Unlock(Dictionary *dict, void *keyLocatorState, void *userRing)
{
   DictionaryCryptoOps ops;
   DictEntry *safeEntry;
   DictEntry *dataEntry;
   void *safe = NULL;
   void *key = NULL;
   void *hash = NULL;
   uint8 *sealed = NULL;
   size_t sealedSize = 0;
   uint8 *plain = NULL;
   size_t plainSize = 0;
   MsgList *errors = NULL;
   DictEntry *e;
   int err;

   ASSERT_BUG(4947, dict != NULL);
   if (dict->keySafe != NULL) {
      return TRUE;
   }
   safeEntry = DictCryptoEntry(dict, "encryption.keySafe");
   if (safeEntry == NULL) {
      return TRUE; /* a plain dictionary */
   }
   if (keyLocatorState == NULL && userRing == NULL) {
      return FALSE;
   }
   if (!DictCryptoGet(&ops) || ops.keySafeImportAndUnseal == NULL ||
       ops.keyedHashFromString == NULL || ops.decryptWithMAC == NULL) {
      DictCryptoUnavailable("Dictionary_Unlock");
      return FALSE;
   }
   {
      const char *text = safeEntry->value.s != NULL ? safeEntry->value.s : "";
      err = ops.keySafeImportAndUnseal(keyLocatorState, text, strlen(text) + 1, userRing, &safe,
                                       &key);
      if (err != 0) {
         return FALSE;
      }
   }
   /* From here the dictionary owns both objects, which lets the fail path release them through
      DictDropEncryption. */
   dict->keySafe = safe;
   dict->key = key;

   dataEntry = DictCryptoEntry(dict, "encryption.data");
   /* A safe without sealed data is accepted: the safe's entry goes, and the dictionary counts as
      encrypted with no private entries yet. */
   if (dataEntry == NULL) {
      DictRemoveEntry(dict, safeEntry);
      return TRUE;
   }
   if (!Base64_DecodeAlloc(dataEntry->value.s != NULL ? dataEntry->value.s : "", &sealed,
                           &sealedSize)) {
      Log("%s: base-64 decoding failed\n", "Dictionary_Unlock");
      goto fail;
   }
   err = ops.keyedHashFromString("HMAC-SHA-1", &hash);
   if (err != 0) {
      Log("%s: CryptoKeyedHash_FromString failed: %s.\n", "Dictionary_Unlock",
          ops.cryptoErrorToString != NULL ? ops.cryptoErrorToString(err) : "error");
      goto fail;
   }
   err = ops.decryptWithMAC(key, hash, sealed, sealedSize, &plain, &plainSize);
   if (err != 0) {
      Log("%s: CryptoKey_DecryptWithMAC failed: %s.\n", "Dictionary_Unlock",
          ops.cryptoErrorToString != NULL ? ops.cryptoErrorToString(err) : "error");
      goto fail;
   }
   free(sealed);
   DictRemoveEntry(dict, dataEntry);
   DictRemoveEntry(dict, safeEntry);
   /* This marking must come before the parse. Entries present now came from outside the sealed
      text and are marked clear, while those added by DictParseText below are not, and the writer
      separates the two groups by this mark. */
   for (e = dict->first; e != NULL; e = e->next) {
      if (!e->header) {
         e->clear = TRUE;
      }
   }
   DictParseText(dict, (const char *)plain, plainSize, &errors);
   dict->lineNumber = 0;
   memset(plain, 0, plainSize);
   free(plain);
   /* Problems in the decrypted lines are posted as messages but do not fail the unlock. */
   if (errors != NULL) {
      Msg_AppendMsgList(errors);
      MsgList_Free(errors);
   }
   return TRUE;

/* The jumps here happen before either encrypted entry is removed, so the dictionary is locked
   again as before and another unlock can be tried. */
fail:
   free(sealed);
   DictDropEncryption(dict);
   return FALSE;
}

/* Replaces the encryption of a dictionary, or removes it when userRing is NULL. On a dictionary
   that is still locked, the sealed entries are removed first, so their private contents are given
   up. */
Bool
Dictionary_Rekey(Dictionary *dict, void *userRing)
{
   DictionaryCryptoOps ops;
   DictEntry *e;
   void *key = NULL;
   void *safe = NULL;
   int err;

   ASSERT_BUG(4947, dict != NULL);
   if (DictCryptoEntry(dict, "encryption.keySafe") != NULL) {
      Log("%s: called on a locked, encrypted dictionary.\n", "Dictionary_Rekey");
      if ((e = DictFind(dict, "encryption.keySafe")) != NULL) {
         DictRemoveEntry(dict, e);
      }
      if ((e = DictFind(dict, "encryption.data")) != NULL) {
         DictRemoveEntry(dict, e);
      }
   }
   DictDropEncryption(dict);
   if (userRing == NULL) {
      return TRUE;
   }
   if (!DictCryptoGet(&ops) || ops.keySafeSealKey == NULL) {
      DictCryptoUnavailable("Dictionary_Rekey");
      return FALSE;
   }
   err = ops.keySafeSealKey(userRing, &key, &safe, NULL, NULL);
   if (err != 0) {
      return FALSE;
   }
   dict->keySafe = safe;
   dict->key = key;
   return TRUE;
}

Bool
Dictionary_CopyEncryption(Dictionary *dest, Dictionary *src)
{
   DictionaryCryptoOps ops;
   void *copy = NULL;

   ASSERT_BUG(4947, dest != NULL && src != NULL);
   /* The destination's own safe and key are released first, so a plain source leaves the
      destination plain. */
   DictDropEncryption(dest);
   if (src->keySafe == NULL) {
      return TRUE;
   }
   if (!DictCryptoGet(&ops) || ops.keySafeClone == NULL || ops.keyRetain == NULL ||
       ops.keySafeClone(src->keySafe, &copy) != 0) {
      return FALSE;
   }
   dest->keySafe = copy;
   /* The safe is cloned but the key is retained, so both dictionaries can later call keyFree on
      their own reference. */
   dest->key = src->key != NULL ? ops.keyRetain(src->key) : NULL;
   return TRUE;
}
