/*
 * Key safes and user rings. A safe's opened data is the sealed key's text;
 * it is wiped when the safe is locked or destroyed. A ring entry's
 * passphrase is kept encrypted under a random key of its own.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/cryptoDict.h"
#include "dict/dictCrypto.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocatorInt.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/misc.h"
#include "msg/msg.h"
#include "random/random.h"

#ifndef LMR_KEYSAFE_RING_PASSWORD
/* The guard lets a build supply its own value. Exported rings depend on it: a ring exported under
   one password has to be imported under the same one, so changing it cuts off rings already
   exported. */
#define LMR_KEYSAFE_RING_PASSWORD "{7C84AF58-D67D-4405-AA27-642C66996FB0}"
#endif

/* A safe has two states, told apart by data alone. With data NULL it is locked and holds only the
   list; otherwise it is open. The list stays in both states, so a locked safe can still be
   exported, cloned or unsealed again. */
struct KeySafe {
   /* Owned list locator whose members are pairs. Each pair carries the same sealed data under a
      different locker, so opening one pair is enough. */
   KeyLocator *list;
   /* Buffer of size + 1 bytes, the last a NUL that size leaves out. It is non-NULL even for empty
      data, so that NULL can stand for locked. */
   uint8 *data;
   size_t size;
};

/* One way to open a pair. The entry owns its locator and passData and holds a reference on each of
   its keys. Entries are zeroed before they are filled, so FreeEntry can also clean up a half-built
   one. */
typedef struct RingEntry {
   KeyLocator *locator;
   CryptoKey *key;
   /* The passphrase under passKey, or NULL for an entry made from a key alone. It is set together
      with passKey; RecoverPassphrase needs both. */
   uint8 *passData;
   size_t passDataSize;
   CryptoKey *passKey;
} RingEntry;

struct KeySafeUserRing {
   size_t count;
   RingEntry *entries;
};

/* Shared by the whole process and read at each export and import of a ring. Only the pointer is
   kept, so the caller's string must outlive its use here. */
static const char *ringPasswordOverride;

void
KeySafeSetRingPassword(const char *password)
{
   ringPasswordOverride = password;
}

const char *
KeySafeRingPassword(void)
{
   return ringPasswordOverride ? ringPasswordOverride : LMR_KEYSAFE_RING_PASSWORD;
}

/* Joins the id and the text by literal concatenation, so both arguments must be string literals.
   An id must not contain a closing parenthesis, because KeySafeError_ToString cuts at the first
   one. */
#define MSG(id, text) "@&!*@*@(" id ")" text

const char *
KeySafeError_ToMsgString(KeySafeError error)
{
   /* Indexed by the error's value, so the order must follow the KeySafeError constants. A new
      error has to be added at the matching position. */
   static const char *const texts[] = {
      MSG("msg.keysafe.success", "The operation completed successfully"),
      MSG("msg.keysafe.mem", "Memory exhausted"),
      MSG("msg.keysafe.failed", "Encryption failed"),
      MSG("msg.keysafe.needKey", "Required key was not supplied"),
      MSG("msg.keysafe.badFormat", "The import data format is not recognized"),
      MSG("msg.keysafe.unknown", "Unknown error"),
      MSG("msg.keysafe.locked", "This operation is not valid on locked key safe"),
      MSG("msg.keysafe.empty", "Key safe contains no locators"),
      MSG("msg.keysafe.io", "I/O error"),
      MSG("msg.keysafe.locator", "Key locator error"),
      MSG("msg.keysafe.param", "Incorrect parameter"),
   };
   /* The cast turns a negative value into a very large one, so this single comparison rejects both
      ends of the range. With 11 texts, 10 gives the last of them, while 11 and -1 reach the
      fallback below. */
   if ((unsigned)error < sizeof texts / sizeof texts[0]) {
      return texts[error];
   }
   return MSG("msg.keysafe.inval", "Unknown Key safe error");
}

/* Strips the message id and leaves the plain text: "@&!*@*@(msg.keysafe.io)I/O error" becomes "I/O
   error". The result points into a string literal, so it must not be freed. */
const char *
KeySafeError_ToString(KeySafeError error)
{
   const char *text = KeySafeError_ToMsgString(error);
   const char *end = strchr(text, ')');

   return end ? end + 1 : text;
}

/* The MAC for stored passphrases. AddPassphraseWithState seals with it and RecoverPassphrase
   checks with it, and exported rings carry the sealed bytes as they are, so another algorithm here
   would make existing ones unreadable. */
static CryptoKeyedHash *
HmacSha1(void)
{
   CryptoKeyedHash *mac = NULL;

   CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
   return mac;
}

/* ---- Safes --------------------------------------------------------------------- */

static void
SetData(KeySafe *safe, const uint8 *data, size_t size)
{
   /* The old size is needed to release the old buffer, so this has to come before safe->size is
      overwritten. */
   Crypto_Free(safe->data, safe->size + 1);
   safe->data = Util_MallocOrPanic(size + 1);
   if (size > 0) {
      memcpy(safe->data, data, size);
   }
   safe->data[size] = 0;
   safe->size = size;
}

/* Makes an open safe that holds the data and one pair for each ring entry. A NULL or empty ring
   gives a safe with no pairs: it can be read now, but once locked, KeySafe_Unseal answers
   KEYSAFE_EMPTY. If one pair fails the whole safe is dropped and *safe stays NULL. */
KeySafeError
KeySafe_Create(KeySafeUserRing *ring, const uint8 *data, size_t size, KeySafe **safe)
{
   KeySafe *s = Util_CallocOrPanic(1, sizeof *s);
   size_t i;

   *safe = NULL;
   KeyLocator_CreateList(&s->list);
   SetData(s, data, size);
   for (i = 0; ring != NULL && i < ring->count; i++) {
      KeyLocator *pair = NULL;
      if (KeyLocator_CreatePair(ring->entries[i].locator, ring->entries[i].key, data, size,
                                &pair) != KEYLOC_SUCCESS) {
         KeySafe_Destroy(s);
         return KEYSAFE_LOCATOR;
      }
      /* Prepending reverses the order: ring entries A, B, C end up in the list as C, B, A. */
      KeyLocator_ListPrepend(s->list, pair);
   }
   *safe = s;
   return KEYSAFE_SUCCESS;
}

/* Drops the opened data but keeps the list, so KeySafe_Unseal can open the safe again. A pointer
   obtained earlier from KeySafe_GetData is invalid afterwards. */
void
KeySafe_Lock(KeySafe *safe)
{
   /* The extra byte is the NUL behind the data, which is part of the allocation. */
   Crypto_Free(safe->data, safe->size + 1);
   safe->data = NULL;
   safe->size = 0;
}

void
KeySafe_Destroy(KeySafe *safe)
{
   if (safe == NULL) {
      return;
   }
   KeySafe_Lock(safe);
   KeyLocator_Free(safe->list);
   free(safe);
}

/* The copy has its own list and its own data buffer, so locking or destroying either safe leaves
   the other alone. A locked safe gives a locked copy. */
KeySafeError
KeySafe_Clone(KeySafe *safe, KeySafe **copy)
{
   KeySafe *c = Util_CallocOrPanic(1, sizeof *c);

   *copy = NULL;
   if (KeyLocator_Clone(safe->list, &c->list) != KEYLOC_SUCCESS) {
      free(c);
      return KEYSAFE_LOCATOR;
   }
   if (safe->data != NULL) {
      SetData(c, safe->data, safe->size);
   }
   *copy = c;
   return KEYSAFE_SUCCESS;
}

/* Builds a locked safe from its text; KeySafe_Unseal has to follow before the data can be read.
   Text that parses to a single locator instead of a list is refused with KEYSAFE_LOCATOR. */
KeySafeError
KeySafe_Import(const char *text, size_t size, KeySafe **safe)
{
   KeyLocator *list = NULL;
   char *copy;

   *safe = NULL;
   /* The parser takes a C string while the input is given by length. The copy adds the terminator,
      so sizes with and without a trailing NUL both work: KeySafe_Export counts it, the
      configuration reader below does not. */
   copy = Util_MallocOrPanic(size + 1);
   memcpy(copy, text, size);
   copy[size] = '\0';
   if (KeyLocator_FromText(copy, &list) != KEYLOC_SUCCESS ||
       KeyLocator_GetType(list) != KEYLOCATOR_TYPE_LIST) {
      KeyLocator_Free(list);
      free(copy);
      return KEYSAFE_LOCATOR;
   }
   free(copy);
   *safe = Util_CallocOrPanic(1, sizeof **safe);
   (*safe)->list = list;
   return KEYSAFE_SUCCESS;
}

/* Writes only the list, so a locked safe can be exported as well. The reported size includes the
   terminating NUL. */
KeySafeError
KeySafe_Export(KeySafe *safe, char **text, size_t *size)
{
   *size = 0;
   if (KeyLocator_ToText(safe->list, text) != KEYLOC_SUCCESS) {
      return KEYSAFE_LOCATOR;
   }
   *size = strlen(*text) + 1;
   return KEYSAFE_SUCCESS;
}

/* Lends the safe's own buffer instead of copying it. The pointer holds until the safe is locked,
   destroyed or given other data. The size leaves out the NUL behind the data. */
KeySafeError
KeySafe_GetData(KeySafe *safe, const uint8 **data, size_t *size)
{
   if (safe->data == NULL) {
      *data = NULL;
      *size = 0;
      return KEYSAFE_LOCKED;
   }
   *data = safe->data;
   *size = safe->size;
   return KEYSAFE_SUCCESS;
}

/* The list still belongs to the safe; the caller must not free it. */
KeyLocator *
KeySafe_GetLocator(KeySafe *safe)
{
   return safe->list;
}

/* Lets further keys open an existing safe by sealing its current data once more for each ring
   entry. This needs the plain data, so the safe must be open. Pairs added before a failing entry
   stay in the list. */
KeySafeError
KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring)
{
   size_t i;

   if (safe->data == NULL) {
      return KEYSAFE_LOCKED;
   }
   for (i = 0; i < ring->count; i++) {
      KeyLocator *pair = NULL;
      if (KeyLocator_CreatePair(ring->entries[i].locator, ring->entries[i].key, safe->data,
                                safe->size, &pair) != KEYLOC_SUCCESS) {
         return KEYSAFE_LOCATOR;
      }
      KeyLocator_ListPrepend(safe->list, pair);
   }
   return KEYSAFE_SUCCESS;
}

/* Opens one pair with the given key and, on success, moves the data into the safe, which makes it
   open. On failure the safe is left as it was, so KeySafe_Unseal can go on to the next pair. */
static Bool
TryPair(KeyLocatorState *state, KeySafe *safe, KeyLocator *pair, CryptoKey *key)
{
   uint8 *data = NULL;
   size_t size = 0;

   if (KeyLocator_UnlockPair(state, pair, key, TRUE, &data, &size) != KEYLOC_SUCCESS) {
      return FALSE;
   }
   Crypto_Free(safe->data, safe->size + 1);
   /* The safe takes over this buffer without a copy. Its later release counts size + 1 bytes, so
      the extra byte must really be there. */
   safe->data = data;  /* with its extra NUL */
   safe->size = size;
   return TRUE;
}

typedef struct PassAnswer {
   const char *passphrase;
} PassAnswer;

/* Callback for KeyLocator_Unlock that answers with a passphrase already known. It hands out a
   fresh copy each time, so the caller's string is not given away, and the length leaves out the
   NUL. */
static Bool
AnswerPassphrase(KeyLocatorState *state, void *data, const KeyLocatorIndirect *locator,
                 char **text, size_t *length)
{
   PassAnswer *a = data;

   (void)state;
   (void)locator;
   *text = Util_StrdupOrPanic(a->passphrase);
   *length = strlen(*text);
   return TRUE;
}

static char *RecoverPassphrase(RingEntry *e, KeySafeError *err);

/* Opens a locked safe in two passes: first with the keys and passphrases in the ring, then, if a
   state is given, by unlocking the lockers through that state. The first pair that opens ends the
   search. An open safe succeeds at once, and a failed attempt on one pair only moves the search
   on, so running out of pairs gives KEYSAFE_NEED_KEY. */
KeySafeError
KeySafe_Unseal(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring)
{
   /* The second pass goes through the whole list once per type. For a list of phrase, role, the
      role pair is therefore tried first although it stands second. Lockers of types not named here
      can be opened only through the ring. */
   static const int32 order[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_LDAP,
                                 KEYLOCATOR_TYPE_PHRASE};
   KeyLocator *pair;
   size_t i, t;

   if (safe->data != NULL) {
      return KEYSAFE_SUCCESS;
   }
   if (KeyLocator_IsEmptyList(safe->list)) {
      return KEYSAFE_EMPTY;
   }
   for (i = 0; ring != NULL && i < ring->count; i++) {
      RingEntry *e = &ring->entries[i];
      for (pair = KeyLocator_ListFirst(safe->list); pair;
           pair = KeyLocator_ListNext(safe->list, pair)) {
         KeyLocatorPair *p = KeyLocator_GetPair(pair);
         if (p == NULL || p->locker == NULL) {
            continue;
         }
         /* When both sides are phrase locators, the key is obtained from the pair's own locker
            with the recovered passphrase, and the ring entry's key is not used. An entry without a
            stored passphrase is therefore passed over for such pairs. In all other combinations
            the entry's key is tried directly. */
         if (KeyLocator_GetType(p->locker) == KEYLOCATOR_TYPE_PHRASE &&
             KeyLocator_GetType(e->locator) == KEYLOCATOR_TYPE_PHRASE) {
            KeySafeError perr;
            char *pass = RecoverPassphrase(e, &perr);
            CryptoKey *key = NULL;
            Bool opened = FALSE;
            if (pass != NULL) {
               PassAnswer a = {pass};
               if (KeyLocator_Unlock(NULL, p->locker, TRUE, AnswerPassphrase, &a, &key) ==
                   KEYLOC_SUCCESS) {
                  opened = TryPair(state, safe, pair, key);
               }
               /* The key is no longer needed even after success, since TryPair has already moved
                  the opened data into the safe. */
               CryptoKey_Free(key);
               Crypto_FreeString(pass);
            }
            if (opened) {
               return KEYSAFE_SUCCESS;
            }
         } else if (TryPair(state, safe, pair, e->key)) {
            return KEYSAFE_SUCCESS;
         }
      }
   }
   /* Without a state there is nothing left that could unlock a locker, so the ring alone decides. */
   if (state == NULL) {
      return KEYSAFE_NEED_KEY;
   }
   for (t = 0; t < sizeof order / sizeof order[0]; t++) {
      for (pair = KeyLocator_ListFirst(safe->list); pair;
           pair = KeyLocator_ListNext(safe->list, pair)) {
         KeyLocatorPair *p = KeyLocator_GetPair(pair);
         CryptoKey *key = NULL;
         Bool opened = FALSE;
         if (p == NULL || p->locker == NULL || KeyLocator_GetType(p->locker) != order[t]) {
            continue;
         }
         if (KeyLocator_Unlock(state, p->locker, TRUE, NULL, NULL, &key) == KEYLOC_SUCCESS) {
            opened = TryPair(state, safe, pair, key);
         }
         CryptoKey_Free(key);
         if (opened) {
            return KEYSAFE_SUCCESS;
         }
      }
   }
   return KEYSAFE_NEED_KEY;
}

/* Collects the keys of all lockers that the state can unlock. Those that fail are skipped, not
   reported, so the ring may come back empty with KEYSAFE_SUCCESS. The entries hold keys but no
   stored passphrases. The safe itself is neither opened nor changed. */
KeySafeError
KeySafe_BuildUserRing(KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **ring)
{
   KeySafeUserRing *r;
   KeyLocator *pair;
   KeySafeError err = KEYSAFE_SUCCESS;

   KeySafeUserRing_Create(&r);
   for (pair = KeyLocator_ListFirst(safe->list); pair && err == KEYSAFE_SUCCESS;
        pair = KeyLocator_ListNext(safe->list, pair)) {
      KeyLocatorPair *p = KeyLocator_GetPair(pair);
      CryptoKey *key = NULL;
      if (p == NULL || p->locker == NULL ||
          KeyLocator_Unlock(state, p->locker, TRUE, NULL, NULL, &key) != KEYLOC_SUCCESS) {
         continue;
      }
      err = KeySafeUserRing_AddLocatorKey(r, p->locker, key);
      /* The ring took its own reference, so this one has to be given back. */
      CryptoKey_Free(key);
   }
   if (err != KEYSAFE_SUCCESS) {
      KeySafeUserRing_Destroy(r);
      r = NULL;
   }
   *ring = r;
   return err;
}

/* Import, unseal and key parsing in one call. Both safe and key are optional outputs. With key,
   the opened data is parsed as an exported key, so it suits safes made by KeySafe_SealKey. Without
   safe, the safe is destroyed before returning and only the key is left. */
KeySafeError
KeySafe_ImportAndUnseal(KeyLocatorState *state, const char *text, size_t size,
                        KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key)
{
   KeySafe *s = NULL;
   KeySafeError err;

   if (safe) {
      *safe = NULL;
   }
   if (key) {
      *key = NULL;
   }
   err = KeySafe_Import(text, size, &s);
   if (err == KEYSAFE_SUCCESS) {
      err = KeySafe_Unseal(state, s, ring);
   }
   if (err == KEYSAFE_SUCCESS && key != NULL) {
      if (s->data == NULL) {
         err = KEYSAFE_LOCKED;
      } else if (CryptoKey_Import((const char *)s->data, s->size, NULL, key) != 0) {
         err = KEYSAFE_FAILED;
      }
   }
   /* By now the key has been parsed out of s->data, so the safe can go. After a failed import s is
      NULL, which KeySafe_Destroy accepts. */
   if (err != KEYSAFE_SUCCESS || safe == NULL) {
      KeySafe_Destroy(s);
      s = NULL;
   }
   if (safe) {
      *safe = s;
   }
   return err;
}

/* Seals a key for everyone in the ring. A *key of NULL asks for a new one, made with the ring's
   common cipher and returned to the caller; otherwise the given key is used. On success *safe is
   open, and text and size, if wanted, receive its exported form. */
KeySafeError
KeySafe_SealKey(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
                size_t *size)
{
   Bool made = FALSE;
   char *keyText = NULL;
   size_t keySize = 0;
   KeySafeError err = KEYSAFE_SUCCESS;

   *safe = NULL;
   if (text) {
      *text = NULL;
   }
   if (size) {
      *size = 0;
   }
   if (*key == NULL) {
      CryptoCipher *cipher = NULL;
      if (KeySafeUserRing_GetAppropriateCipher(ring, &cipher) != KEYSAFE_SUCCESS ||
          CryptoKey_Generate(cipher, key) != 0) {
         *key = NULL;
         return KEYSAFE_FAILED;
      }
      /* Remembers who made the key: the failure path below frees a key generated here but leaves
         one supplied by the caller untouched. */
      made = TRUE;
   }
   /* Exported without a password, because the pairs in the safe do the protecting.
      KeySafe_ImportAndUnseal likewise imports it with none. */
   if (CryptoKey_Export(*key, NULL, &keyText, &keySize) != 0) {
      err = KEYSAFE_FAILED;
   }
   if (err == KEYSAFE_SUCCESS) {
      err = KeySafe_Create(ring, (const uint8 *)keyText, keySize, safe);
   }
   if (err == KEYSAFE_SUCCESS && text != NULL) {
      size_t n = 0;
      err = KeySafe_Export(*safe, text, &n);
      if (size) {
         *size = n;
      }
   }
   /* The safe has its own copy of the key text, so this one is released on success and on failure
      alike. */
   Crypto_FreeString(keyText);
   if (err != KEYSAFE_SUCCESS) {
      KeySafe_Destroy(*safe);
      *safe = NULL;
      if (text) {
         free(*text);
         *text = NULL;
      }
      if (size) {
         *size = 0;
      }
      if (made) {
         CryptoKey_Free(*key);
         *key = NULL;
      }
   }
   return err;
}

/* ---- User rings --------------------------------------------------------------------- */

KeySafeError
KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   *ring = Util_CallocOrPanic(1, sizeof **ring);
   return KEYSAFE_SUCCESS;
}

static void
FreeEntry(RingEntry *e)
{
   KeyLocator_Free(e->locator);
   CryptoKey_Free(e->key);
   Crypto_Free(e->passData, e->passDataSize);
   CryptoKey_Free(e->passKey);
   /* Clears the freed pointers, so the entry is empty again and not left dangling. */
   memset(e, 0, sizeof *e);
}

void
KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   size_t i;

   if (ring == NULL) {
      return;
   }
   for (i = 0; i < ring->count; i++) {
      FreeEntry(&ring->entries[i]);
   }
   free(ring->entries);
   free(ring);
}

/* Takes ownership of the entry's parts. */
static void
Append(KeySafeUserRing *ring, RingEntry *e)
{
   /* The array may move here, so a RingEntry pointer taken before the call must not be used after
      it. */
   ring->entries = Util_ReallocOrPanic(ring->entries, (ring->count + 1) * sizeof *ring->entries);
   /* Moves the pointers by plain struct copy. After this the caller must not run FreeEntry on its
      local entry, or the ring would be left with freed parts. */
   ring->entries[ring->count++] = *e;
}

/* Clones the locator and the encrypted passphrase but shares both keys by taking references. The
   locator comes first because it is the step that can fail; at that point nothing else has been
   acquired. */
static KeySafeError
CopyEntry(const RingEntry *from, RingEntry *to)
{
   memset(to, 0, sizeof *to);
   if (KeyLocator_Clone(from->locator, &to->locator) != KEYLOC_SUCCESS) {
      return KEYSAFE_LOCATOR;
   }
   to->key = CryptoKey_Retain(from->key);
   if (from->passData) {
      to->passData = Util_MallocOrPanic(from->passDataSize);
      memcpy(to->passData, from->passData, from->passDataSize);
      to->passDataSize = from->passDataSize;
      to->passKey = CryptoKey_Retain(from->passKey);
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_Merge(KeySafeUserRing *ring, KeySafeUserRing *other)
{
   /* The count is taken before anything is appended, so merging a ring into itself ends: two
      entries become four. Reading other->entries afresh in each round matters there too, as Append
      may have moved the array. */
   size_t i, n = other->count;

   for (i = 0; i < n; i++) {
      RingEntry e;
      KeySafeError err = CopyEntry(&other->entries[i], &e);
      if (err != KEYSAFE_SUCCESS) {
         /* Entries copied so far stay in the ring. KeySafeUserRing_Clone deals with this by
            destroying its whole copy. */
         return err;
      }
      Append(ring, &e);
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_Clone(KeySafeUserRing *ring, KeySafeUserRing **copy)
{
   KeySafeError err;

   KeySafeUserRing_Create(copy);
   err = KeySafeUserRing_Merge(*copy, ring);
   if (err != KEYSAFE_SUCCESS) {
      KeySafeUserRing_Destroy(*copy);
      *copy = NULL;
   }
   return err;
}

size_t
KeySafeUserRing_GetCount(KeySafeUserRing *ring)
{
   return ring->count;
}

Bool
KeySafeUserRing_IsEmpty(KeySafeUserRing *ring)
{
   return ring->count == 0;
}

/* Adds a key under a copy of the locator, so the caller keeps both the locator and its own key
   reference. The entry has no stored passphrase. */
KeySafeError
KeySafeUserRing_AddLocatorKey(KeySafeUserRing *ring, KeyLocator *locator, CryptoKey *key)
{
   RingEntry e;

   memset(&e, 0, sizeof e);
   /* A raw key is never copied into the ring's locators. */
   if (KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY) {
      KeyLocator_CreateNull(&e.locator);
   } else if (KeyLocator_Clone(locator, &e.locator) != KEYLOC_SUCCESS) {
      return KEYSAFE_LOCATOR;
   }
   e.key = CryptoKey_Retain(key);
   Append(ring, &e);
   return KEYSAFE_SUCCESS;
}

/* The raw locator is only a vehicle: AddLocatorKey puts a null locator in its place, so the entry
   ends up as a null locator with the key beside it. */
KeySafeError
KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key)
{
   KeyLocator *raw = NULL;
   KeySafeError err;

   KeyLocator_CreateRawKey(key, &raw);
   err = KeySafeUserRing_AddLocatorKey(ring, raw, key);
   KeyLocator_Free(raw);
   return err;
}

/* Creates a phrase locator, unlocks it with the passphrase to get the entry's key, then stores the
   passphrase encrypted under a newly generated key. The passphrase is kept because KeySafe_Unseal
   has to apply it to the lockers of other phrase pairs, where this entry's key is not tried. */
KeySafeError
KeySafeUserRing_AddPassphraseWithState(KeySafeUserRing *ring, const char *passphrase,
                                       const char *cipherName, KeyLocatorState *state)
{
   RingEntry e;
   CryptoCipher *cipher = NULL;
   PassAnswer a = {passphrase};

   memset(&e, 0, sizeof e);
   if (KeyLocator_CreatePhrase(cipherName, &e.locator) != KEYLOC_SUCCESS ||
       KeyLocator_Unlock(state, e.locator, TRUE, AnswerPassphrase, &a, &e.key) !=
           KEYLOC_SUCCESS) {
      FreeEntry(&e);
      return KEYSAFE_LOCATOR;
   }
   if (CryptoCipher_FromString(cipherName, &cipher) != 0 ||
       CryptoKey_Generate(cipher, &e.passKey) != 0 ||
       CryptoKey_EncryptWithMAC(e.passKey, HmacSha1(), (const uint8 *)passphrase,
                                strlen(passphrase) + 1, &e.passData, &e.passDataSize) != 0) {
      FreeEntry(&e);
      return KEYSAFE_FAILED;
   }
   Append(ring, &e);
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                              const char *cipherName)
{
   return KeySafeUserRing_AddPassphraseWithState(ring, passphrase, cipherName, NULL);
}

typedef struct TextAnswer {
   char *text;
} TextAnswer;

/* Same job as AnswerPassphrase, but for text produced by KeyLocator_ToText, which the caller
   releases after the unlock. */
static Bool
AnswerText(KeyLocatorState *state, void *data, const KeyLocatorIndirect *locator, char **text,
           size_t *length)
{
   TextAnswer *a = data;

   (void)state;
   (void)locator;
   *text = Util_StrdupOrPanic(a->text);
   *length = strlen(*text);
   return TRUE;
}

/* Adds the key under the server role locator. With a state, the role locator is also unlocked once
   through that state, with the key's raw locator text as the answer, and the entry is added only
   if that works. */
KeySafeError
KeySafeUserRing_AddServerKey(KeySafeUserRing *ring, CryptoKey *key, KeyLocatorState *state)
{
   RingEntry e;

   memset(&e, 0, sizeof e);
   if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &e.locator) != KEYLOC_SUCCESS) {
      return KEYSAFE_LOCATOR;
   }
   e.key = CryptoKey_Retain(key);
   if (state != NULL) {
      KeyLocator *raw = NULL;
      TextAnswer a = {NULL};
      CryptoKey *opened = NULL;
      KeyLocator_CreateRawKey(key, &raw);
      if (KeyLocator_ToText(raw, &a.text) != KEYLOC_SUCCESS ||
          KeyLocator_Unlock(state, e.locator, TRUE, AnswerText, &a, &opened) != KEYLOC_SUCCESS) {
         KeyLocator_Free(raw);
         Crypto_FreeString(a.text);
         FreeEntry(&e);
         return KEYSAFE_LOCATOR;
      }
      /* Only the success of the unlock counts; the entry holds the caller's key, not this one. */
      CryptoKey_Free(opened);
      KeyLocator_Free(raw);
      Crypto_FreeString(a.text);
   }
   Append(ring, &e);
   return KEYSAFE_SUCCESS;
}

/* Valid indexes run from 0 to count - 1. The caller receives a reference of its own and must free
   it. */
KeySafeError
KeySafeUserRing_GetKey(KeySafeUserRing *ring, size_t index, CryptoKey **key)
{
   *key = NULL;
   if (index >= ring->count) {
      return KEYSAFE_PARAM;
   }
   *key = CryptoKey_Retain(ring->entries[index].key);
   return KEYSAFE_SUCCESS;
}

/* Returns NULL in two cases that only err tells apart: KEYSAFE_SUCCESS when the entry has no
   stored passphrase, KEYSAFE_FAILED when decryption or its MAC check fails. The caller releases
   the text with Crypto_FreeString. */
static char *
RecoverPassphrase(RingEntry *e, KeySafeError *err)
{
   uint8 *plain = NULL;
   size_t size = 0;
   char *text;

   *err = KEYSAFE_SUCCESS;
   if (e->passData == NULL || e->passKey == NULL) {
      return NULL;
   }
   if (CryptoKey_DecryptWithMAC(e->passKey, HmacSha1(), e->passData, e->passDataSize, &plain,
                                &size) != 0) {
      *err = KEYSAFE_FAILED;
      return NULL;
   }
   /* Terminates the text whatever was decrypted. For "abc" the 4 stored bytes already end in a NUL
      and a fifth byte is added, which does not change the string. */
   text = Util_MallocOrPanic(size + 1);
   memcpy(text, plain, size);
   text[size] = '\0';
   Crypto_Free(plain, size);
   return text;
}

/* Works only on a ring of exactly one entry. If that entry has no passphrase the call still
   succeeds, so callers must check for NULL as well as the error. */
KeySafeError
KeySafeUserRing_GetPassphrase(KeySafeUserRing *ring, char **passphrase)
{
   KeySafeError err;

   *passphrase = NULL;
   if (ring->count != 1) {
      return KEYSAFE_PARAM;
   }
   *passphrase = RecoverPassphrase(&ring->entries[0], &err);
   return err;
}

/* Finds the one symmetric cipher that the ring's keys share. Keys of other kinds are ignored: one
   public key and two AES-256 keys give AES-256. AES-128 next to AES-256 gives KEYSAFE_FAILED. A
   NULL ring, or one with no symmetric key, falls back to AES-128. */
KeySafeError
KeySafeUserRing_GetAppropriateCipher(KeySafeUserRing *ring, CryptoCipher **cipher)
{
   CryptoCipher *found = NULL;
   size_t i;

   if (cipher == NULL) {
      Log("%s: invalid parameter.\n", "KeySafeUserRing_GetAppropriateCipher");
      return KEYSAFE_PARAM;
   }
   for (i = 0; ring != NULL && i < ring->count; i++) {
      CryptoCipher *c = CryptoKey_GetCipher(ring->entries[i].key);
      if (CryptoCipher_GetType(c) != CRYPTO_CIPHER_SYMMETRIC) {
         continue;
      }
      /* Ciphers are compared by pointer, so two keys agree only if they report the same cipher
         object. */
      if (found != NULL && found != c) {
         Log("%s: mixed symmetric ciphers in input ring.\n", "KeySafeUserRing_GetAppropriateCipher");
         *cipher = NULL;
         return KEYSAFE_FAILED;
      }
      found = c;
   }
   if (found == NULL) {
      CryptoCipher_FromString("AES-128", &found);
   }
   *cipher = found;
   return KEYSAFE_SUCCESS;
}

/* Stores the key's text, exported under the ring password, in the dictionary. GetExportedKey is
   its counterpart and must use the same password. */
static Bool
SetExportedKey(CryptoDict *d, const char *name, CryptoKey *key)
{
   char *text = NULL;
   size_t size = 0;
   Bool ok = CryptoKey_Export(key, KeySafeRingPassword(), &text, &size) == 0 &&
             CryptoDict_SetBinary(d, name, (const uint8 *)text, size) == 0;

   Crypto_FreeString(text);
   return ok;
}

/* Writes dictionaries inside a dictionary. For two entries the outer one has userkey0, userkey1
   and numkeys = 2; each userkey holds locator and key, plus passdata and passkey when passphrases
   are wanted and the entry has one. On failure no text is returned. */
KeySafeError
KeySafeUserRing_Export(KeySafeUserRing *ring, Bool includePassphrases, char **text,
                       size_t *size)
{
   CryptoDict *outer;
   KeySafeError err = KEYSAFE_SUCCESS;
   size_t i;

   *text = NULL;
   *size = 0;
   CryptoDict_Create(&outer);
   for (i = 0; i < ring->count && err == KEYSAFE_SUCCESS; i++) {
      RingEntry *e = &ring->entries[i];
      CryptoDict *inner;
      char *loc = NULL, *entry = NULL;
      size_t entrySize = 0;
      char name[32];
      if (KeyLocator_ToText(e->locator, &loc) != KEYLOC_SUCCESS) {
         err = KEYSAFE_LOCATOR;
         break;
      }
      CryptoDict_Create(&inner);
      /* The locator is stored with its NUL, which KeySafeUserRing_Import insists on. The
         passphrase goes in still encrypted, with its key beside it under the ring password. */
      if (CryptoDict_SetBinary(inner, "locator", (const uint8 *)loc, strlen(loc) + 1) != 0 ||
          !SetExportedKey(inner, "key", e->key) ||
          (includePassphrases && e->passData != NULL &&
           (CryptoDict_SetBinary(inner, "passdata", e->passData, e->passDataSize) != 0 ||
            !SetExportedKey(inner, "passkey", e->passKey))) ||
          CryptoDict_Export(inner, FALSE, &entry, &entrySize) != 0) {
         err = KEYSAFE_FAILED;
      }
      snprintf(name, sizeof name, "userkey%u", (unsigned)i);
      if (err == KEYSAFE_SUCCESS &&
          CryptoDict_SetBinary(outer, name, (const uint8 *)entry, entrySize) != 0) {
         err = KEYSAFE_FAILED;
      }
      Crypto_FreeString(loc);
      Crypto_FreeString(entry);
      CryptoDict_Free(inner);
   }
   if (err == KEYSAFE_SUCCESS) {
      CryptoDict_SetInt(outer, "numkeys", (uint32)ring->count);
      if (CryptoDict_Export(outer, FALSE, text, size) != 0) {
         err = KEYSAFE_FAILED;
      }
   }
   CryptoDict_Free(outer);
   return err;
}

/* Gives NULL both for a missing name and for a key that does not import under the ring password;
   the callers treat the two alike. */
static CryptoKey *
GetExportedKey(CryptoDict *d, const char *name)
{
   uint8 *text = NULL;
   size_t size = 0;
   CryptoKey *key = NULL;

   if (CryptoDict_GetBinary(d, name, &text, &size) == 0) {
      (void)CryptoKey_Import((const char *)text, size, KeySafeRingPassword(), &key);
   }
   Crypto_Free(text, size);
   return key;
}

/* Reads what KeySafeUserRing_Export wrote, all or nothing: the first bad entry destroys the ring
   built so far. A numkeys of 0 gives an empty ring, and one larger than the entries present fails
   at the first missing userkey. */
KeySafeError
KeySafeUserRing_Import(const char *text, size_t size, KeySafeUserRing **ring)
{
   CryptoDict *outer = NULL;
   KeySafeUserRing *r;
   KeySafeError err = KEYSAFE_SUCCESS;
   uint32 count = 0, i;

   *ring = NULL;
   if (CryptoDict_CreateAndImport(text, size, &outer) != 0 ||
       CryptoDict_GetInt(outer, "numkeys", &count) != 0) {
      CryptoDict_Free(outer);
      return KEYSAFE_FAILED;
   }
   KeySafeUserRing_Create(&r);
   for (i = 0; i < count && err == KEYSAFE_SUCCESS; i++) {
      char name[32];
      uint8 *entryText = NULL, *loc = NULL;
      size_t entrySize = 0, locSize = 0;
      CryptoDict *inner = NULL;
      RingEntry e;
      /* The failure branches can leave any of the fields unset, and FreeEntry at the end of the
         round runs over all of them. */
      memset(&e, 0, sizeof e);
      snprintf(name, sizeof name, "userkey%u", (unsigned)i);
      if (CryptoDict_GetBinary(outer, name, &entryText, &entrySize) != 0 ||
          CryptoDict_CreateAndImport((const char *)entryText, entrySize, &inner) != 0 ||
          CryptoDict_GetBinary(inner, "locator", &loc, &locSize) != 0) {
         err = KEYSAFE_FAILED;
      } else if (locSize == 0 || loc[locSize - 1] != '\0') {
         err = KEYSAFE_BAD_FORMAT;
      } else if (KeyLocator_FromText((const char *)loc, &e.locator) != KEYLOC_SUCCESS) {
         err = KEYSAFE_LOCATOR;
      } else if ((e.key = GetExportedKey(inner, "key")) == NULL) {
         err = KEYSAFE_FAILED;
      } else if (CryptoDict_GetBinary(inner, "passdata", &e.passData, &e.passDataSize) == 0 &&
                 (e.passKey = GetExportedKey(inner, "passkey")) == NULL) {
         err = KEYSAFE_FAILED;
      }
      if (err == KEYSAFE_SUCCESS) {
         Append(r, &e);
      } else {
         FreeEntry(&e);
      }
      Crypto_Free(entryText, entrySize);
      Crypto_Free(loc, locSize);
      CryptoDict_Free(inner);
   }
   CryptoDict_Free(outer);
   if (err != KEYSAFE_SUCCESS) {
      KeySafeUserRing_Destroy(r);
      return err;
   }
   *ring = r;
   return KEYSAFE_SUCCESS;
}

/* ---- The cipher of a configuration file's passphrases ------------------------------ */

KeyLocatorError
KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName)
{
   static const char fn[] = "KeyLocator_ExtractCipherFromConfigFile";
   Dictionary *dict = Dictionary_Create();
   KeySafe *safe = NULL;
   KeyLocator *node;
   char *text = NULL;
   char *found = NULL;
   KeyLocatorError result = KEYLOC_SUCCESS;
   KeySafeError serr;

   *cipherName = NULL;
   if (!Dictionary_LoadFile(dict, path)) {
      const char *pending = Msg_GetPendingText();
      Warning("%s: Can't load dictionary %s: %s\n", fn, path, pending ? pending : "");
      Dictionary_Free(dict);
      return KEYLOC_UNKNOWN_ERROR;
   }
   if (!Dictionary_IsEncrypted(dict)) {
      Warning("%s: Dictionary %s is not encrypted\n", fn, path);
      Dictionary_Free(dict);
      return KEYLOC_UNKNOWN_ERROR;
   }
   /* A copy is taken because the dictionary is freed before the text is parsed. */
   text = Dictionary_GetStringCopy(dict, NULL, "encryption.keySafe");
   Dictionary_Free(dict);
   if (text == NULL) {
      Warning("%s: Can't find KeySafe\n", fn);
      return KEYLOC_UNKNOWN_ERROR;
   }
   serr = KeySafe_Import(text, strlen(text), &safe);
   free(text);
   if (serr != KEYSAFE_SUCCESS) {
      Warning("%s: Failed to import the KeySafe: %s\n", fn, KeySafeError_ToString(serr));
      return KEYLOC_UNKNOWN_ERROR;
   }
   for (node = KeyLocator_ListFirst(safe->list); node && result == KEYLOC_SUCCESS;
        node = KeyLocator_ListNext(safe->list, node)) {
      KeyLocatorPair *pair = KeyLocator_GetPair(node);
      KeyLocatorIndirect *ind;
      CryptoDict *params = NULL;
      const char *cipher;
      if (pair == NULL) {
         Warning("%s: Missing key locator pair.\n", fn);
         /* A member without a pair or locker is only logged and does not fail the search, unlike a
            phrase locker without a cipher name. */
         continue;
      }
      if (pair->locker == NULL) {
         Warning("%s: Missing locker.\n", fn);
         continue;
      }
      if (KeyLocator_GetType(pair->locker) != KEYLOCATOR_TYPE_PHRASE) {
         continue;
      }
      ind = KeyLocator_GetIndirectData(pair->locker);
      if (CryptoDict_CreateAndImport((const char *)ind->params, ind->paramsSize, &params) != 0 ||
          *(cipher = CryptoDict_Get(params, "cipher")) == '\0') {
         Warning("%s: Failed to get cipher name: %s\n", "KeyLocatorGetCipherNameFromPassphrase",
                 CryptoError_ToString(CRYPTO_ERROR_NAME_NOT_FOUND));
         Warning("%s: Failed to get cipher name: %s\n", fn,
                 KeyLocatorError_ToString(KEYLOC_CRYPTO_ERROR));
         result = KEYLOC_CRYPTO_ERROR;
      } else if (found != NULL && strcmp(found, cipher) != 0) {
         Warning("%s: Found passphrase key locators with different cipher types: %s %s\n", fn,
                 found, cipher);
         result = KEYLOC_CRYPTO_ERROR;
      } else if (found == NULL) {
         /* Copied because the name lies in params, which is freed at the end of this round, while
            found has to last for comparison with later lockers. */
         found = Util_StrdupOrPanic(cipher);
      }
      CryptoDict_Free(params);
   }
   KeySafe_Destroy(safe);
   if (result == KEYLOC_SUCCESS && found == NULL) {
      Warning("%s: Failed to get non-null cipher name\n", fn);
      result = KEYLOC_CRYPTO_ERROR;
   }
   if (result != KEYLOC_SUCCESS) {
      free(found);
      return result;
   }
   *cipherName = found;
   return KEYLOC_SUCCESS;
}

/* ---- The encrypted dictionaries' table ----------------------------------------------- */

static int
DictImportAndUnseal(void *state, const char *text, size_t size, void *ring, void **safe,
                    void **key)
{
   return KeySafe_ImportAndUnseal(state, text, size, ring, (KeySafe **)safe, (CryptoKey **)key);
}

static int
DictExport(void *safe, char **text, size_t *size)
{
   return KeySafe_Export(safe, text, size);
}

static int
DictSealKey(void *ring, void **key, void **safe, char **text, size_t *size)
{
   return KeySafe_SealKey(ring, (CryptoKey **)key, (KeySafe **)safe, text, size);
}

static int
DictClone(void *safe, void **copy)
{
   return KeySafe_Clone(safe, (KeySafe **)copy);
}

static void
DictDestroy(void *safe)
{
   KeySafe_Destroy(safe);
}

static const char *
DictSafeError(int error)
{
   return KeySafeError_ToString(error);
}

static int
DictKeyedHash(const char *name, void **keyedHash)
{
   return CryptoKeyedHash_FromString(name, (CryptoKeyedHash **)keyedHash);
}

/* The table's outputs are freed with free(): hand over plain copies. */
static int
DictCopyOut(CryptoError err, uint8 *data, size_t size, uint8 **out, size_t *outSize)
{
   *out = NULL;
   *outSize = 0;
   /* The error is passed on as a number, with *out still NULL and *outSize 0. */
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   *out = Util_MallocOrPanic(size + 1);
   if (size > 0) {
      memcpy(*out, data, size);
   }
   *outSize = size;
   /* Ends the life of the crypto library's buffer, which has to be released with its size; only
      the plain copy goes on to the caller. */
   Crypto_Free(data, size);
   return 0;
}

static int
DictEncrypt(void *key, void *keyedHash, const uint8 *data, size_t size, uint8 **out,
            size_t *outSize)
{
   uint8 *sealed = NULL;
   size_t n = 0;
   CryptoError err = CryptoKey_EncryptWithMAC(key, keyedHash, data, size, &sealed, &n);

   return DictCopyOut(err, sealed, n, out, outSize);
}

static int
DictDecrypt(void *key, void *keyedHash, const uint8 *data, size_t size, uint8 **out,
            size_t *outSize)
{
   uint8 *plain = NULL;
   size_t n = 0;
   CryptoError err = CryptoKey_DecryptWithMAC(key, keyedHash, data, size, &plain, &n);

   return DictCopyOut(err, plain, n, out, outSize);
}

/* Retain and free must be paired by the dictionary, like any other key reference. */
static void *
DictKeyRetain(void *key)
{
   return CryptoKey_Retain(key);
}

static void
DictKeyFree(void *key)
{
   CryptoKey_Free(key);
}

static const char *
DictCryptoError(int error)
{
   return CryptoError_ToString(error);
}

/* Has to run before dictionaries can use key safes through this table. */
void
KeySafe_InstallDictionaryOps(void)
{
   /* Filled by position, so the order must match the fields of DictionaryCryptoOps. It is static
      so that its address stays valid after this function returns. */
   static const DictionaryCryptoOps ops = {
      DictImportAndUnseal, DictExport,    DictSealKey, DictClone,     DictDestroy,
      DictSafeError,       DictKeyedHash, DictEncrypt, DictDecrypt,   DictKeyRetain,
      DictKeyFree,         DictCryptoError,
   };
   Dictionary_SetCryptoOps(&ops);
}
