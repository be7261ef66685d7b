/*
 * Key locator nodes, their text form, the key cache and the opening of a
 * locator to its key.
 *
 * Locator texts come from files and callbacks: reading refuses more than 32
 * nested groups, and opening follows at most 16 indirect locators, so a
 * callback that leads back to itself ends with an error, not a loop.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "keyLocator/keyLocatorInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "random/random.h"
#include "ulock/ulock.h"

#ifndef LMR_KEYLOCATOR_EXPORT_PASSWORD
#define LMR_KEYLOCATOR_EXPORT_PASSWORD "{6523D2EC-F2B1-45A9-A799-9628C6E36105}"
#endif

#define NONE_MARK "<CORVANE-NULL>"
#define EMPTY_MARK "<CORVANE-EMPTYSTRING>"
#define PREFIX "corvane:key/"

struct KeyLocator {
   /* Links within the parent list; NULL on a node that is in no list. */
   KeyLocator *next, *prev;
   int32 type;
   /* Holds its own reference, released by KeyLocator_Free. */
   CryptoKey *key;             /* rawkey */
   KeyLocatorIndirect ind;     /* phrase, ldap, script, role */
   /* A list owns its children and frees them with itself. */
   KeyLocator *first, *last;   /* list */
   KeyLocatorPair pair;        /* pair */
};

typedef struct CacheEntry {
   char *uniqueId;
   CryptoKey *key;
} CacheEntry;

/* The lock guards the cache and its switch. The callback and its data are set at creation and read
   without it. */
struct KeyLocatorState {
   ULockExclLock *lock;
   Bool inUse;
   KeyLocatorCallback callback;
   void *callbackData;
   /* FALSE from creation, so the cache stays off until KeyLocator_EnableCache. */
   Bool cacheEnabled;
   size_t count;
   /* Newest entry first; slots from count on are not in use. */
   CacheEntry cache[KEYLOCATOR_CACHE_MAX];
};

/* Indexed by the KEYLOCATOR_TYPE_ values, so order matters. These names are also the text form:
   changing one makes stored locators unreadable. Slot 0 is empty because 0 means "no type" in
   ReadNode. */
static const char *const typeNames[] = {NULL,     "null",   "rawkey", "phrase", "ldap",
                                        "script", "role",   "list",   "pair"};
/* Indexed by role number, with KEYLOCATOR_ROLE_SERVER as the last. Written and read as text, like
   typeNames. */
static const char *const roleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

static const char *exportPasswordOverride;

void
KeyLocatorSetExportPassword(const char *password)
{
   /* Keeps the pointer without copying, so the string must stay valid while it is set. NULL
      restores the default. Texts exported under one password need the same one to be imported. */
   exportPasswordOverride = password;
}

const char *
KeyLocatorExportPassword(void)
{
   return exportPasswordOverride ? exportPasswordOverride : LMR_KEYLOCATOR_EXPORT_PASSWORD;
}

const char *
KeyLocatorError_ToString(KeyLocatorError error)
{
   /* Indexed by KeyLocatorError, so the order has to follow the enum. */
   static const char *const texts[] = {
      "The operation completed successfully.",
      "Memory exhausted.",
      "Unknown error.",
      "Key locator cache not enabled.",
      "Collision in key locator cache.",
      "Exported cache is bad.",
      "Key locator is of the wrong type.",
      "Exported key locator is invalid.",
      "Illegal locator type.",
      "Invalid element building URL.",
      "Crypto operation failed.",
      "KeyLocator module not initialized.",
      "NULL callback prevents locator follow.",
   };
   /* The unsigned cast turns a negative value into a huge one, so this single test covers both
      ends. */
   if ((unsigned)error < sizeof texts / sizeof texts[0]) {
      return texts[error];
   }
   return "Unknown KeyLocator error.";
}

/* ---- State and cache ------------------------------------------------------ */

Bool
KeyLocator_CreateState(KeyLocatorCallback callback, void *data, KeyLocatorState **state)
{
   KeyLocatorState *s = Util_CallocOrPanic(1, sizeof *s);

   s->lock = ULock_CreateExclLock("keyLocatorLock", 0xf0007080);
   if (s->lock == NULL) {
      free(s);
      *state = NULL;
      return FALSE;
   }
   s->callback = callback;
   s->callbackData = data;
   *state = s;
   return TRUE;
}

static void
Acquire(KeyLocatorState *s)
{
   ULock_AcquireExclLock(s->lock);
   s->inUse = TRUE;
}

static void
Release(KeyLocatorState *s)
{
   s->inUse = FALSE;
   ULock_ReleaseExclLock(s->lock);
}

static void
CacheClearLocked(KeyLocatorState *s)
{
   size_t i;

   for (i = 0; i < s->count; i++) {
      free(s->cache[i].uniqueId);
      CryptoKey_Free(s->cache[i].key);
   }
   s->count = 0;
}

void
KeyLocator_DestroyState(KeyLocatorState *state)
{
   if (state == NULL) {
      return;
   }
   CacheClearLocked(state);
   ULock_DestroyExclLock(state->lock);
   free(state);
}

void
KeyLocator_EnableCache(KeyLocatorState *state)
{
   Acquire(state);
   state->cacheEnabled = TRUE;
   Release(state);
}

void
KeyLocator_DisableCache(KeyLocatorState *state)
{
   Acquire(state);
   /* The entries stay in place, unreachable, and can be found again once the cache is enabled. */
   state->cacheEnabled = FALSE;
   Release(state);
}

void
KeyLocator_ClearCache(KeyLocatorState *state)
{
   Acquire(state);
   /* While the cache is disabled nothing is cleared and the entries remain. */
   if (state->cacheEnabled) {
      CacheClearLocked(state);
   }
   Release(state);
}

static KeyLocatorError
CacheAddLocked(KeyLocatorState *s, const char *uniqueId, CryptoKey *key)
{
   size_t i;

   if (!s->cacheEnabled) {
      return KEYLOC_CACHE_DISABLED;
   }
   for (i = 0; i < s->count; i++) {
      if (strcasecmp(s->cache[i].uniqueId, uniqueId) == 0) {
         /* The first entry for an id stays, even if the new key is a different one. */
         return KEYLOC_CACHE_COLLISION;
      }
   }
   /* A full cache drops its last entry, the one added longest ago; lookups do not change the
      order. This has to come before the shift: with count still at the maximum, memmove would
      write one entry past the array. */
   if (s->count == KEYLOCATOR_CACHE_MAX) {
      s->count--;
      free(s->cache[s->count].uniqueId);
      CryptoKey_Free(s->cache[s->count].key);
   }
   /* Moves count entries up by one to free slot 0. With three entries, slots 0 to 2 become 1 to 3. */
   memmove(&s->cache[1], &s->cache[0], s->count * sizeof s->cache[0]);
   s->cache[0].uniqueId = Util_StrdupOrPanic(uniqueId);
   s->cache[0].key = CryptoKey_Retain(key);
   s->count++;
   return KEYLOC_SUCCESS;
}

KeyLocatorError
KeyLocator_CacheAdd(KeyLocatorState *state, const char *uniqueId, CryptoKey *key)
{
   KeyLocatorError err;

   Acquire(state);
   err = CacheAddLocked(state, uniqueId, key);
   Release(state);
   return err;
}

static CryptoKey *
CacheLookup(KeyLocatorState *s, const char *uniqueId)
{
   CryptoKey *key = NULL;
   size_t i;

   Acquire(s);
   for (i = 0; s->cacheEnabled && i < s->count; i++) {
      if (strcasecmp(s->cache[i].uniqueId, uniqueId) == 0) {
         /* The reference is taken while the lock is held; otherwise another thread could clear the
            cache and free the key before the caller has it. */
         key = CryptoKey_Retain(s->cache[i].key);
         break;
      }
   }
   Release(s);
   return key;
}

KeyLocatorError
KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *size)
{
   KeyLocatorError err = KEYLOC_SUCCESS;
   CryptoDict *dict;
   char *out = NULL;
   size_t outSize = 0, i;

   *text = NULL;
   *size = 0;
   Acquire(state);
   if (!state->cacheEnabled) {
      Release(state);
      return KEYLOC_CACHE_DISABLED;
   }
   CryptoDict_Create(&dict);
   if (state->count > 0) {
      CryptoDict_SetInt(dict, "size", (uint32)state->count);
   }
   for (i = 0; i < state->count && err == KEYLOC_SUCCESS; i++) {
      char name[32];
      char *keyText = NULL;
      size_t keySize = 0;
      snprintf(name, sizeof name, "uniqueId%u", (unsigned)i);
      CryptoDict_Set(dict, name, state->cache[i].uniqueId);
      snprintf(name, sizeof name, "expKey%u", (unsigned)i);
      /* Keys go out under the export password. The first entry that fails ends the loop and the
         whole export. */
      if (CryptoKey_Export(state->cache[i].key, KeyLocatorExportPassword(), &keyText, &keySize) !=
              CRYPTO_ERROR_SUCCESS ||
          CryptoDict_SetBinary(dict, name, (const uint8 *)keyText, keySize) !=
              CRYPTO_ERROR_SUCCESS) {
         err = KEYLOC_CRYPTO_ERROR;
      }
      Crypto_FreeString(keyText);
   }
   /* The dictionary holds what is needed by now, so the final text is built without the lock. */
   Release(state);
   if (err == KEYLOC_SUCCESS && CryptoDict_Export(dict, FALSE, &out, &outSize) == 0) {
      *text = out;
      *size = outSize + 1;
   } else {
      err = KEYLOC_CRYPTO_ERROR;
   }
   CryptoDict_Free(dict);
   return err;
}

KeyLocatorError
KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t size)
{
   KeyLocatorError err = KEYLOC_SUCCESS;
   CryptoDict *dict = NULL;
   uint32 count = 0, i;

   Acquire(state);
   if (!state->cacheEnabled) {
      Release(state);
      return KEYLOC_CACHE_DISABLED;
   }
   CacheClearLocked(state);
   /* Empty input is valid and just leaves the cache empty. Testing size first means text is not
      read when size is 0. */
   if (size == 0 || text[0] == '\0') {
      Release(state);
      return KEYLOC_SUCCESS;
   }
   if (CryptoDict_CreateAndImport(text, size, &dict) != 0 ||
       CryptoDict_GetInt(dict, "size", &count) != 0) {
      err = KEYLOC_CRYPTO_ERROR;
   } else if (count > KEYLOCATOR_CACHE_MAX) {
      err = KEYLOC_BAD_EXPORTED_CACHE;
   }
   /* Oldest first, so that the cache ends in the exported order. */
   for (i = count; err == KEYLOC_SUCCESS && i-- > 0;) {
      char name[32];
      const char *id;
      uint8 *keyText = NULL;
      size_t keySize = 0;
      CryptoKey *key = NULL;
      snprintf(name, sizeof name, "uniqueId%u", (unsigned)i);
      id = CryptoDict_Get(dict, name);
      snprintf(name, sizeof name, "expKey%u", (unsigned)i);
      if (*id == '\0' || CryptoDict_GetBinary(dict, name, &keyText, &keySize) != 0 ||
          CryptoKey_Import((const char *)keyText, keySize, KeyLocatorExportPassword(), &key) !=
              0) {
         err = KEYLOC_CRYPTO_ERROR;
      } else {
         /* An id that occurs twice gives a collision here, which fails the whole import. */
         err = CacheAddLocked(state, id, key);
      }
      /* The cache took its own reference, so the one from the import is released on every path. */
      CryptoKey_Free(key);
      Crypto_Free(keyText, keySize);
   }
   if (err != KEYLOC_SUCCESS) {
      CacheClearLocked(state);
   }
   Release(state);
   CryptoDict_Free(dict);
   return err;
}

/* ---- Nodes -------------------------------------------------------------------- */

static KeyLocator *
NewNode(int32 type)
{
   KeyLocator *n = Util_CallocOrPanic(1, sizeof *n);

   n->type = type;
   /* The callback gets only the ind part, so the type is repeated there. */
   n->ind.type = type;
   return n;
}

static char *
NewUniqueId(void)
{
   uint8 raw[8];
   char *text = NULL;

   /* Eight random bytes give 12 Base64 characters. The id names the locator in the key cache. */
   if (CryptoRandom_GetBytes(raw, sizeof raw) != CRYPTO_ERROR_SUCCESS ||
       !Base64_EncodeAlloc(raw, sizeof raw, &text)) {
      return NULL;
   }
   return text;
}

static uint8 *
CopyBytes(const uint8 *data, size_t size)
{
   uint8 *copy;

   if (data == NULL) {
      return NULL;
   }
   copy = Util_MallocOrPanic(size + 1);
   if (size > 0) {
      memcpy(copy, data, size);
   }
   copy[size] = 0;
   return copy;
}

static char *
CopyText(const char *text)
{
   return text ? Util_StrdupOrPanic(text) : NULL;
}

KeyLocatorError
KeyLocator_CreateNull(KeyLocator **out)
{
   *out = NewNode(KEYLOCATOR_TYPE_NULL);
   return KEYLOC_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateList(KeyLocator **out)
{
   *out = NewNode(KEYLOCATOR_TYPE_LIST);
   return KEYLOC_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **out)
{
   *out = NewNode(KEYLOCATOR_TYPE_RAWKEY);
   (*out)->key = CryptoKey_Retain(key);
   return KEYLOC_SUCCESS;
}

static KeyLocatorError
NewIndirect(int32 type, KeyLocator **out)
{
   char *id = NewUniqueId();

   *out = NULL;
   if (id == NULL) {
      return KEYLOC_CRYPTO_ERROR;
   }
   *out = NewNode(type);
   (*out)->ind.uniqueId = id;
   return KEYLOC_SUCCESS;
}

KeyLocatorError
KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **out)
{
   CryptoCipher *cipher;
   CryptoPass2Key *p2k;
   CryptoDict *dict;
   uint8 salt[16];
   char *params = NULL;
   size_t size = 0;
   KeyLocatorError err;

   *out = NULL;
   if (CryptoCipher_FromString(cipherName, &cipher) != 0 ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k) != 0 ||
       CryptoRandom_GetBytes(salt, sizeof salt) != 0) {
      return KEYLOC_CRYPTO_ERROR;
   }
   CryptoDict_Create(&dict);
   CryptoDict_Set(dict, "pass2key", CryptoPass2Key_ToString(p2k));
   CryptoDict_Set(dict, "cipher", CryptoCipher_ToString(cipher));
   /* The rounds are stored with the locator, so it still opens after the library's setting has
      changed. */
   CryptoDict_SetInt(dict, "rounds", (uint32)Crypto_GetPBKDF2Rounds());
   if (CryptoDict_SetBinary(dict, "salt", salt, sizeof salt) != 0 || CryptoDict_HadError(dict) ||
       CryptoDict_Export(dict, FALSE, &params, &size) != 0) {
      CryptoDict_Free(dict);
      return KEYLOC_CRYPTO_ERROR;
   }
   CryptoDict_Free(dict);
   err = NewIndirect(KEYLOCATOR_TYPE_PHRASE, out);
   if (err == KEYLOC_SUCCESS) {
      (*out)->ind.params = (uint8 *)params;
      (*out)->ind.paramsSize = size;
   } else {
      free(params);
   }
   return err;
}

KeyLocatorError
KeyLocator_CreateLDAP(const char *first, const char *second, int32 number, Bool flag,
                      const char *third, KeyLocator **out)
{
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_LDAP, out);

   if (err == KEYLOC_SUCCESS) {
      (*out)->ind.ldapFirst = CopyText(first);
      (*out)->ind.ldapSecond = CopyText(second);
      (*out)->ind.ldapNumber = number;
      (*out)->ind.ldapFlag = flag;
      (*out)->ind.ldapThird = CopyText(third ? third : "");
   }
   return err;
}

KeyLocatorError
KeyLocator_CreateScript(const char *text, const uint8 *data, size_t size, KeyLocator **out)
{
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_SCRIPT, out);

   if (err == KEYLOC_SUCCESS) {
      (*out)->ind.scriptText = CopyText(text ? text : "");
      (*out)->ind.scriptData = CopyBytes(data, size);
      (*out)->ind.scriptDataSize = data ? size : 0;
   }
   return err;
}

KeyLocatorError
KeyLocator_CreateRole(int32 role, KeyLocator **out)
{
   KeyLocatorError err;

   *out = NULL;
   /* The role later indexes roleNames, so a number outside the table is refused before a node
      exists. */
   if (role < 0 || role > KEYLOCATOR_ROLE_SERVER) {
      return KEYLOC_ILLEGAL_TYPE;
   }
   err = NewIndirect(KEYLOCATOR_TYPE_ROLE, out);
   if (err == KEYLOC_SUCCESS) {
      (*out)->ind.role = role;
   }
   return err;
}

KeyLocatorError
KeyLocator_CreatePair(KeyLocator *locker, CryptoKey *key, const uint8 *data, size_t size,
                      KeyLocator **out)
{
   CryptoKeyedHash *mac;
   KeyLocator *copy = NULL;
   uint8 *locked = NULL;
   size_t lockedSize = 0;
   KeyLocatorError err;

   *out = NULL;
   CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
   if (CryptoKey_EncryptWithMAC(key, mac, data, size, &locked, &lockedSize) != 0) {
      /* Encrypting comes before cloning, so a failure at this point has nothing to release. */
      return KEYLOC_CRYPTO_ERROR;
   }
   err = KeyLocator_Clone(locker, &copy);
   if (err != KEYLOC_SUCCESS) {
      Crypto_Free(locked, lockedSize);
      return err;
   }
   *out = NewNode(KEYLOCATOR_TYPE_PAIR);
   (*out)->pair.locker = copy;
   (*out)->pair.keyedHash = mac;
   (*out)->pair.lockedData = CopyBytes(locked, lockedSize);
   (*out)->pair.lockedDataSize = lockedSize;
   Crypto_Free(locked, lockedSize);
   return KEYLOC_SUCCESS;
}

static void
AppendChild(KeyLocator *list, KeyLocator *node)
{
   node->prev = list->last;
   node->next = NULL;
   if (list->last) {
      list->last->next = node;
   } else {
      list->first = node;
   }
   list->last = node;
}

KeyLocatorError
KeyLocator_Clone(KeyLocator *node, KeyLocator **copy)
{
   KeyLocator *c, *child;

   *copy = NULL;
   if (node == NULL) {
      return KEYLOC_INVALID_LOCATOR;
   }
   c = NewNode(node->type);
   c->key = node->key ? CryptoKey_Retain(node->key) : NULL;
   /* Copies the plain values along with the pointers, and the lines below then replace each
      pointer with its own copy. A pointer field added to this struct needs a line here too, or
      both nodes would free the same memory. */
   c->ind = node->ind;
   c->ind.uniqueId = CopyText(node->ind.uniqueId);
   c->ind.params = CopyBytes(node->ind.params, node->ind.paramsSize);
   c->ind.ldapFirst = CopyText(node->ind.ldapFirst);
   c->ind.ldapSecond = CopyText(node->ind.ldapSecond);
   c->ind.ldapThird = CopyText(node->ind.ldapThird);
   c->ind.scriptText = CopyText(node->ind.scriptText);
   c->ind.scriptData = CopyBytes(node->ind.scriptData, node->ind.scriptDataSize);
   for (child = node->first; child; child = child->next) {
      KeyLocator *cc;
      /* The result needs no check: the one failure is a NULL node, which child is not, and running
         out of memory panics. */
      KeyLocator_Clone(child, &cc);
      AppendChild(c, cc);
   }
   if (node->type == KEYLOCATOR_TYPE_PAIR) {
      c->pair = node->pair;
      /* Cleared first so that the copy does not share the original's locker when the struct is
         copied. */
      c->pair.locker = NULL;
      if (node->pair.locker) {
         KeyLocator_Clone(node->pair.locker, &c->pair.locker);
      }
      c->pair.lockedData = CopyBytes(node->pair.lockedData, node->pair.lockedDataSize);
   }
   *copy = c;
   return KEYLOC_SUCCESS;
}

void
KeyLocator_Free(KeyLocator *node)
{
   KeyLocator *child, *next;

   if (node == NULL) {
      return;
   }
   CryptoKey_Free(node->key);
   free(node->ind.uniqueId);
   Crypto_Free(node->ind.params, node->ind.paramsSize);
   free(node->ind.ldapFirst);
   free(node->ind.ldapSecond);
   free(node->ind.ldapThird);
   free(node->ind.scriptText);
   Crypto_Free(node->ind.scriptData, node->ind.scriptDataSize);
   for (child = node->first; child; child = next) {
      /* The link is read before the child that holds it is freed. */
      next = child->next;
      KeyLocator_Free(child);
   }
   KeyLocator_Free(node->pair.locker);
   Crypto_Free(node->pair.lockedData, node->pair.lockedDataSize);
   free(node);
}

/* ---- Inspection and lists -------------------------------------------------------- */

int32
KeyLocator_GetType(KeyLocator *node)
{
   return node->type;
}

Bool
KeyLocator_IsValidType(int32 type)
{
   return type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR;
}

Bool
KeyLocator_IsIndirectType(int32 type)
{
   return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

KeyLocatorClass
KeyLocator_GetClass(KeyLocator *node)
{
   /* Indirect types are sorted out first, so the test below has to separate only list and pair
      from null and rawkey. It depends on list and pair having the highest type numbers. */
   if (KeyLocator_IsIndirectType(node->type)) {
      return KEYLOCATOR_CLASS_INDIRECT;
   }
   return node->type >= KEYLOCATOR_TYPE_LIST ? KEYLOCATOR_CLASS_COMPOUND : KEYLOCATOR_CLASS_KEY;
}

KeyLocatorIndirect *
KeyLocator_GetIndirectData(KeyLocator *node)
{
   /* Points into the node, so it is valid only as long as the node and must not be freed. */
   return KeyLocator_IsIndirectType(node->type) ? &node->ind : NULL;
}

KeyLocatorPair *
KeyLocator_GetPair(KeyLocator *node)
{
   return node->type == KEYLOCATOR_TYPE_PAIR ? &node->pair : NULL;
}

Bool
KeyLocator_IsEmptyList(KeyLocator *node)
{
   return node->type == KEYLOCATOR_TYPE_LIST && node->first == NULL;
}

KeyLocator *
KeyLocator_ListFirst(KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? list->first : NULL;
}

KeyLocator *
KeyLocator_ListLast(KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? list->last : NULL;
}

KeyLocator *
KeyLocator_ListNext(KeyLocator *list, KeyLocator *child)
{
   return list->type == KEYLOCATOR_TYPE_LIST && child ? child->next : NULL;
}

KeyLocator *
KeyLocator_ListPrev(KeyLocator *list, KeyLocator *child)
{
   return list->type == KEYLOCATOR_TYPE_LIST && child ? child->prev : NULL;
}

Bool
KeyLocator_ListRemove(KeyLocator *list, KeyLocator *child)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   if (child->prev) {
      child->prev->next = child->next;
   } else {
      /* Without a predecessor the child was the first, so the list's head moves on; the tail is
         handled the same way below. */
      list->first = child->next;
   }
   if (child->next) {
      child->next->prev = child->prev;
   } else {
      list->last = child->prev;
   }
   child->next = child->prev = NULL;
   return TRUE;
}

Bool
KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *child, KeyLocator *node)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   node->prev = child;
   /* The old successor is read here, before child->next is overwritten at the end. */
   node->next = child->next;
   if (child->next) {
      child->next->prev = node;
   } else {
      list->last = node;
   }
   child->next = node;
   return TRUE;
}

Bool
KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *child, KeyLocator *node)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   node->next = child;
   node->prev = child->prev;
   if (child->prev) {
      child->prev->next = node;
   } else {
      list->first = node;
   }
   child->prev = node;
   return TRUE;
}

Bool
KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *node)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   if (list->first) {
      /* An empty list has no child to insert before, so it goes through AppendChild, which sets
         both first and last. */
      return KeyLocator_ListInsertBefore(list, list->first, node);
   }
   AppendChild(list, node);
   return TRUE;
}

Bool
KeyLocator_ListAppend(KeyLocator *list, KeyLocator *node)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   AppendChild(list, node);
   return TRUE;
}

/* ---- Text form ------------------------------------------------------------------- */

static void
PutRaw(DynamicBuffer *b, const char *text)
{
   DynamicBuffer_SafeAppend(b, text, strlen(text), __FILE__, __LINE__);
}

/* A field: none, empty, or every byte but ASCII letters and digits as %xx. */
static void
PutField(DynamicBuffer *b, const uint8 *data, size_t size, Bool isNone)
{
   static const char hex[] = "0123456789abcdef";
   size_t i;

   if (isNone) {
      PutRaw(b, NONE_MARK);
      return;
   }
   if (size == 0) {
      PutRaw(b, EMPTY_MARK);
      return;
   }
   for (i = 0; i < size; i++) {
      uint8 c = data[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
         DynamicBuffer_SafeAppend(b, &c, 1, __FILE__, __LINE__);
      } else {
         /* The high four bits come first: 0x2f, the slash, gives '%', '2', 'f'. */
         char e[3] = {'%', hex[c >> 4], hex[c & 15]};
         DynamicBuffer_SafeAppend(b, e, 3, __FILE__, __LINE__);
      }
   }
}

static void
PutText(DynamicBuffer *b, const char *text)
{
   /* NULL is written as none and "" as empty, so the two stay different when read back. */
   PutField(b, (const uint8 *)text, text ? strlen(text) : 0, text == NULL);
}

static KeyLocatorError
PutNode(DynamicBuffer *b, KeyLocator *n)
{
   KeyLocatorError err = KEYLOC_SUCCESS;
   char number[16];

   /* Has to come before typeNames is indexed with the type. */
   if (!KeyLocator_IsValidType(n->type)) {
      return KEYLOC_ILLEGAL_TYPE;
   }
   PutRaw(b, typeNames[n->type]);
   PutRaw(b, "/");
   switch (n->type) {
   case KEYLOCATOR_TYPE_NULL:
      /* The marker passes through the escaping here and comes out as
         "%3cCORVANE%2dEMPTYSTRING%3e". The reader compares after decoding, so it is still
         recognised as empty. */
      PutText(b, EMPTY_MARK);
      break;
   case KEYLOCATOR_TYPE_RAWKEY: {
      char *text = NULL;
      size_t size = 0;
      /* The key is written in its exported form under the export password, so reading it back
         needs the same password. */
      if (CryptoKey_Export(n->key, KeyLocatorExportPassword(), &text, &size) != 0) {
         return KEYLOC_CRYPTO_ERROR;
      }
      PutField(b, (const uint8 *)text, size, FALSE);
      Crypto_FreeString(text);
      break;
   }
   case KEYLOCATOR_TYPE_PHRASE:
      PutText(b, n->ind.uniqueId);
      PutRaw(b, "/");
      PutField(b, n->ind.params, n->ind.paramsSize, n->ind.params == NULL);
      break;
   case KEYLOCATOR_TYPE_LDAP:
      PutText(b, n->ind.uniqueId);
      PutRaw(b, "/");
      PutText(b, n->ind.ldapFirst);
      PutRaw(b, "/");
      PutText(b, n->ind.ldapSecond);
      PutRaw(b, "/");
      /* The longest value, -2147483648, takes 12 bytes with its NUL. The minus sign is escaped
         when written: -5 becomes "%2d5". */
      snprintf(number, sizeof number, "%d", (int)n->ind.ldapNumber);
      PutText(b, number);
      PutRaw(b, "/");
      PutText(b, n->ind.ldapFlag ? "TRUE" : "FALSE");
      PutRaw(b, "/");
      PutText(b, n->ind.ldapThird);
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      PutText(b, n->ind.uniqueId);
      PutRaw(b, "/");
      PutText(b, n->ind.scriptText);
      PutRaw(b, "/");
      PutField(b, n->ind.scriptData, n->ind.scriptDataSize, n->ind.scriptData == NULL);
      break;
   case KEYLOCATOR_TYPE_ROLE:
      PutText(b, n->ind.uniqueId);
      PutRaw(b, "/");
      PutText(b, roleNames[n->ind.role]);
      break;
   case KEYLOCATOR_TYPE_LIST: {
      KeyLocator *c;
      PutRaw(b, "(");
      for (c = n->first; c && err == KEYLOC_SUCCESS; c = c->next) {
         /* A comma goes before each child but the first, so an empty list is written as "()". */
         if (c != n->first) {
            PutRaw(b, ",");
         }
         err = PutNode(b, c);
      }
      PutRaw(b, ")");
      break;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      char *b64 = NULL;
      /* A pair cannot be written without its locker, since the reader expects exactly three parts. */
      if (n->pair.locker == NULL) {
         return KEYLOC_INVALID_LOCATOR;
      }
      PutRaw(b, "(");
      err = PutNode(b, n->pair.locker);
      PutRaw(b, ",");
      PutText(b, CryptoKeyedHash_ToString(n->pair.keyedHash));
      PutRaw(b, ",");
      if (!Base64_EncodeAlloc(n->pair.lockedData, n->pair.lockedDataSize, &b64)) {
         return KEYLOC_NOMEM;
      }
      /* Base64 can contain '/', '+' and '=', so it goes through the escaping like any other text. */
      PutText(b, b64);
      free(b64);
      PutRaw(b, ")");
      break;
   }
   }
   return err;
}

KeyLocatorError
KeyLocator_ToText(KeyLocator *node, char **text)
{
   DynamicBuffer b;
   KeyLocatorError err;

   *text = NULL;
   DynamicBuffer_Init(&b);
   PutRaw(&b, PREFIX);
   err = PutNode(&b, node);
   /* Adds the terminating NUL, as the buffer itself only holds counted bytes. */
   DynamicBuffer_SafeAppend(&b, "", 1, __FILE__, __LINE__);
   if (err != KEYLOC_SUCCESS) {
      /* The partial text may already hold an exported key, so it is wiped before the buffer is
         released. */
      CryptoZero(b.data, b.size);
      DynamicBuffer_Destroy(&b);
      return err;
   }
   *text = DynamicBuffer_Detach(&b);
   return KEYLOC_SUCCESS;
}

/* A reader over [p, end): the cursor and the separator that ends the last
 * field of a node here ('/' at the top, ',' inside a group). */
typedef struct Reader {
   /* Moves forward past each field or group that was read. The text itself is not changed. */
   const char *p;
   const char *end;
   char lastSep;
   /* Number of groups around this reader: 0 at the top and one more for each inner reader. */
   int depth;
} Reader;

/*
 * Reads one field up to sep (or the end) and moves past it. *isNone is set
 * for the none marker; the decoded bytes get a NUL after them.
 */
static KeyLocatorError
ReadField(Reader *r, char sep, uint8 **out, size_t *size, Bool *isNone)
{
   const char *start = r->p, *stop = r->p;
   uint8 *buf;
   size_t n = 0;

   *out = NULL;
   *size = 0;
   *isNone = FALSE;
   while (stop < r->end && *stop != sep) {
      stop++;
   }
   /* A field with no characters is an error; an empty value has to be written as the marker. */
   if (stop == start) {
      return KEYLOC_INVALID_LOCATOR;
   }
   /* Decoding never makes the text longer, so the raw length plus one for the NUL is enough. */
   buf = Util_MallocOrPanic((size_t)(stop - start) + 1);
   for (; start < stop; start++) {
      if (*start == '%') {
         int hi, lo;
         /* Three characters must remain, so an escape cut off by the separator, such as "%2", is
            refused and the next field is not read by mistake. */
         if (stop - start < 3 || (hi = Escape_HexDigitValue(start[1])) < 0 ||
             (lo = Escape_HexDigitValue(start[2])) < 0) {
            Crypto_Free(buf, (size_t)(stop - r->p) + 1);
            return KEYLOC_INVALID_LOCATOR;
         }
         /* "%2d" gives 2 << 4 | 13 = 0x2d. The step of 2 below and the loop's own step together
            pass the three characters. */
         buf[n++] = (uint8)(hi << 4 | lo);
         start += 2;
      } else {
         buf[n++] = (uint8)*start;
      }
   }
   buf[n] = 0;
   /* Skips the separator if there was one, so the cursor is at the next field or at the end. */
   r->p = stop < r->end ? stop + 1 : stop;
   /* Compared after decoding and without regard to case, so an escaped marker counts as well. */
   if (n == strlen(NONE_MARK) && strncasecmp((char *)buf, NONE_MARK, n) == 0) {
      free(buf);
      *isNone = TRUE;
      return KEYLOC_SUCCESS;
   }
   if (n == strlen(EMPTY_MARK) && strncasecmp((char *)buf, EMPTY_MARK, n) == 0) {
      n = 0;
      buf[0] = 0;
   }
   *out = buf;
   *size = n;
   return KEYLOC_SUCCESS;
}

/* A field that may not be none, as a NUL-terminated text. */
static KeyLocatorError
ReadText(Reader *r, char sep, char **text, Bool noneAllowed)
{
   uint8 *bytes;
   size_t size;
   Bool isNone;
   KeyLocatorError err = ReadField(r, sep, &bytes, &size, &isNone);

   *text = NULL;
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   if (isNone) {
      return noneAllowed ? KEYLOC_SUCCESS : KEYLOC_INVALID_LOCATOR;
   }
   /* An escaped "%00" would end the string early for code that uses strlen, so such a text is
      refused. */
   if (memchr(bytes, '\0', size) != NULL) {
      Crypto_Free(bytes, size);
      return KEYLOC_INVALID_LOCATOR;
   }
   *text = (char *)bytes;
   return KEYLOC_SUCCESS;
}

static KeyLocatorError ReadNode(Reader *r, KeyLocator **out);

/* "(" ... matching ")", then the end or the separator; *inner reads what is between. */
static KeyLocatorError
ReadGroup(Reader *r, Reader *inner)
{
   const char *q = r->p;
   int level = 0;

   if (q >= r->end || *q != '(') {
      return KEYLOC_INVALID_LOCATOR;
   }
   /* Counts brackets to find the partner of the first one: in "(a(b)c)" the level goes 1, 2, 1, 0
      and the scan stops at the last. Brackets inside values are escaped and do not disturb the
      count. */
   for (; q < r->end; q++) {
      if (*q == '(') {
         level++;
      } else if (*q == ')' && --level == 0) {
         break;
      }
   }
   /* Refuses a group that is not closed and one followed by something other than the separator
      expected at this level. */
   if (q >= r->end || (q + 1 < r->end && q[1] != r->lastSep)) {
      return KEYLOC_INVALID_LOCATOR;
   }
   /* Bounds the recursion of ReadNode. At depth 0 a group gives 1, so with a limit of 32 the 33rd
      nested group is refused. */
   if (r->depth + 1 > KEYLOCATOR_MAX_NESTING) {
      return KEYLOC_INVALID_LOCATOR;
   }
   inner->p = r->p + 1;
   inner->end = q;
   inner->lastSep = ',';
   inner->depth = r->depth + 1;
   /* Continues after the bracket and its separator: in "(x),y" the cursor goes from '(' to 'y'. At
      the end of the text it moves past the bracket only. */
   r->p = q + 1 < r->end ? q + 2 : q + 1;
   return KEYLOC_SUCCESS;
}

static KeyLocatorError
ReadNode(Reader *r, KeyLocator **out)
{
   const char *slash;
   size_t nameLen;
   int32 type = 0;
   KeyLocator *n = NULL;
   KeyLocatorError err = KEYLOC_SUCCESS;
   char sep = r->lastSep;
   char *text = NULL;
   int32 i;

   *out = NULL;
   for (slash = r->p; slash < r->end && *slash != '/'; slash++) {
   }
   if (slash >= r->end) {
      return KEYLOC_INVALID_LOCATOR;
   }
   nameLen = (size_t)(slash - r->p);
   for (i = KEYLOCATOR_TYPE_NULL; i <= KEYLOCATOR_TYPE_PAIR; i++) {
      /* The lengths are compared as well, so a name that only begins like a known one does not
         match. Unlike the prefix, type names are case-sensitive. */
      if (strlen(typeNames[i]) == nameLen && strncmp(typeNames[i], r->p, nameLen) == 0) {
         type = i;
      }
   }
   if (type == 0) {
      return KEYLOC_INVALID_LOCATOR;
   }
   r->p = slash + 1;
   n = NewNode(type);
   switch (type) {
   case KEYLOCATOR_TYPE_NULL:
      err = ReadText(r, sep, &text, FALSE);
      /* The one value a null locator accepts is the empty marker. */
      if (err == KEYLOC_SUCCESS && text[0] != '\0') {
         err = KEYLOC_INVALID_LOCATOR;
      }
      free(text);
      break;
   case KEYLOCATOR_TYPE_RAWKEY: {
      uint8 *bytes;
      size_t size;
      Bool isNone;
      err = ReadField(r, sep, &bytes, &size, &isNone);
      if (err == KEYLOC_SUCCESS && isNone) {
         err = KEYLOC_INVALID_LOCATOR;
      }
      if (err == KEYLOC_SUCCESS &&
          CryptoKey_Import((const char *)bytes, size, KeyLocatorExportPassword(), &n->key) != 0) {
         err = KEYLOC_CRYPTO_ERROR;
      }
      Crypto_Free(bytes, size);
      break;
   }
   case KEYLOCATOR_TYPE_PHRASE: {
      Bool isNone = FALSE;
      err = ReadText(r, '/', &n->ind.uniqueId, FALSE);
      if (err == KEYLOC_SUCCESS) {
         /* The last field of a node ends at sep, which depends on where the node stands; the
            fields before it end at '/'. */
         err = ReadField(r, sep, &n->ind.params, &n->ind.paramsSize, &isNone);
      }
      if (err == KEYLOC_SUCCESS && isNone) {
         err = KEYLOC_INVALID_LOCATOR;
      }
      break;
   }
   case KEYLOCATOR_TYPE_LDAP: {
      char *number = NULL, *flag = NULL, *end = NULL;
      long v = 0;
      /* The chain stops at the first field that fails and leaves its error in err. This depends on
         success being zero. */
      if ((err = ReadText(r, '/', &n->ind.uniqueId, FALSE)) ||
          (err = ReadText(r, '/', &n->ind.ldapFirst, TRUE)) ||
          (err = ReadText(r, '/', &n->ind.ldapSecond, TRUE)) ||
          (err = ReadText(r, '/', &number, FALSE)) || (err = ReadText(r, '/', &flag, FALSE)) ||
          (err = ReadText(r, sep, &n->ind.ldapThird, FALSE))) {
         /* err set */
      } else {
         v = strtol(number, &end, 10);
         /* Refuses an empty number, trailing characters such as "12x", and values that do not fit
            ldapNumber. */
         if (*number == '\0' || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
            err = KEYLOC_INVALID_LOCATOR;
         } else if (strcasecmp(flag, "TRUE") == 0 || strcasecmp(flag, "FALSE") == 0) {
            n->ind.ldapNumber = (int32)v;
            n->ind.ldapFlag = strcasecmp(flag, "TRUE") == 0;
         } else {
            err = KEYLOC_INVALID_LOCATOR;
         }
      }
      free(number);
      free(flag);
      break;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      Bool isNone = FALSE;
      err = ReadText(r, '/', &n->ind.uniqueId, FALSE);
      if (err == KEYLOC_SUCCESS) {
         err = ReadText(r, '/', &n->ind.scriptText, FALSE);
      }
      if (err == KEYLOC_SUCCESS) {
         err = ReadField(r, sep, &n->ind.scriptData, &n->ind.scriptDataSize, &isNone);
      }
      if (err == KEYLOC_SUCCESS && isNone) {
         err = KEYLOC_INVALID_LOCATOR;
      }
      break;
   }
   case KEYLOCATOR_TYPE_ROLE:
      err = ReadText(r, '/', &n->ind.uniqueId, FALSE);
      if (err == KEYLOC_SUCCESS) {
         err = ReadText(r, sep, &text, FALSE);
      }
      if (err == KEYLOC_SUCCESS) {
         /* Assumes failure until one of the role names matches. */
         err = KEYLOC_INVALID_LOCATOR;
         for (i = 0; i <= KEYLOCATOR_ROLE_SERVER; i++) {
            if (strcmp(text, roleNames[i]) == 0) {
               n->ind.role = i;
               err = KEYLOC_SUCCESS;
            }
         }
      }
      free(text);
      break;
   case KEYLOCATOR_TYPE_LIST: {
      Reader inner;
      err = ReadGroup(r, &inner);
      while (err == KEYLOC_SUCCESS && inner.p < inner.end) {
         KeyLocator *child = NULL;
         /* Each call reads one child and the comma after it, so the loop ends when the inner text
            is used up; "()" gives an empty list at once. */
         err = ReadNode(&inner, &child);
         if (err == KEYLOC_SUCCESS) {
            AppendChild(n, child);
         }
      }
      break;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      Reader inner;
      char *b64 = NULL;
      err = ReadGroup(r, &inner);
      if (err == KEYLOC_SUCCESS) {
         /* The locker is a whole node of its own and may contain groups too, which is why the
            depth is passed on. */
         err = ReadNode(&inner, &n->pair.locker);
      }
      if (err == KEYLOC_SUCCESS) {
         err = ReadText(&inner, ',', &text, FALSE);
      }
      if (err == KEYLOC_SUCCESS && CryptoKeyedHash_FromString(text, &n->pair.keyedHash) != 0) {
         err = KEYLOC_INVALID_LOCATOR;
      }
      if (err == KEYLOC_SUCCESS) {
         err = ReadText(&inner, ',', &b64, FALSE);
      }
      if (err == KEYLOC_SUCCESS) {
         uint8 *data = NULL;
         size_t size = 0;
         /* Nothing may follow the third part, so the inner reader must be at its end. */
         if (inner.p != inner.end || !Base64_DecodeAlloc(b64, &data, &size)) {
            err = KEYLOC_INVALID_LOCATOR;
         } else {
            n->pair.lockedData = CopyBytes(data, size);
            n->pair.lockedDataSize = size;
            free(data);
         }
      }
      free(text);
      free(b64);
      break;
   }
   }
   n->ind.type = type;
   if (err != KEYLOC_SUCCESS) {
      KeyLocator_Free(n);
      return err;
   }
   *out = n;
   return KEYLOC_SUCCESS;
}

KeyLocatorError
KeyLocator_FromText(const char *text, KeyLocator **node)
{
   Reader r;
   size_t len;
   KeyLocatorError err;

   *node = NULL;
   /* The prefix is accepted in any case, while the writer uses lower case. */
   if (text == NULL || strncasecmp(text, PREFIX, strlen(PREFIX)) != 0) {
      return KEYLOC_INVALID_LOCATOR;
   }
   len = strlen(text);
   r.p = text + strlen(PREFIX);
   r.end = text + len;
   /* At the top a group may be followed by '/', and the last field of a simple node ends there
      too. */
   r.lastSep = '/';
   r.depth = 0;
   err = ReadNode(&r, node);
   /* ReadNode's failures other than the crypto ones mean a bad text. */
   return err == KEYLOC_CRYPTO_ERROR || err == KEYLOC_SUCCESS ? err : KEYLOC_INVALID_LOCATOR;
}

/* ---- Opening ------------------------------------------------------------------------- */

KeyLocatorError
KeyLocator_GetRawKey(KeyLocator *node, CryptoKey **key)
{
   *key = NULL;
   if (node->type != KEYLOCATOR_TYPE_RAWKEY) {
      return KEYLOC_WRONG_TYPE;
   }
   *key = CryptoKey_Retain(node->key);
   return KEYLOC_SUCCESS;
}

static KeyLocatorError
OpenPhrase(KeyLocator *node, const char *pass, size_t passLen, KeyLocator **next)
{
   CryptoDict *dict = NULL;
   CryptoPass2Key *p2k;
   CryptoCipher *cipher;
   CryptoKey *key = NULL;
   uint8 *salt = NULL;
   size_t saltSize = 0;
   uint32 rounds = 0;
   KeyLocatorError err = KEYLOC_CRYPTO_ERROR;

   if (CryptoDict_CreateAndImport((const char *)node->ind.params, node->ind.paramsSize, &dict) ==
           0 &&
       CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &p2k) == 0 &&
       CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher) == 0 &&
       CryptoDict_GetInt(dict, "rounds", &rounds) == 0 && rounds <= 0x7fffffffu &&
       CryptoDict_GetBinary(dict, "salt", &salt, &saltSize) == 0 && salt != NULL &&
       CryptoPass2Key_MakeKey(p2k, cipher, (int)rounds, pass, passLen, &salt, &saltSize, &key) ==
           0) {
      err = KeyLocator_CreateRawKey(key, next);
   }
   /* The rawkey node has its own reference, so this one is released on success as well. */
   CryptoKey_Free(key);
   Crypto_Free(salt, saltSize);
   CryptoDict_Free(dict);
   return err;
}

static KeyLocatorError
OpenOne(KeyLocatorState *state, KeyLocator *node, KeyLocatorCallback cb, void *data,
        KeyLocator **next)
{
   char *text = NULL;
   size_t len = 0;
   KeyLocatorError err;

   *next = NULL;
   if (!KeyLocator_IsIndirectType(node->type)) {
      return KEYLOC_WRONG_TYPE;
   }
   /* A callback given by the caller wins. Otherwise the state's callback is used with its own
      data, so the two are not mixed. */
   if (cb == NULL && state != NULL) {
      cb = state->callback;
      data = state->callbackData;
   }
   if (cb == NULL) {
      return KEYLOC_NULL_CALLBACK;
   }
   if (!cb(state, data, &node->ind, &text, &len) || text == NULL) {
      /* The callback may have set a text and still reported failure. */
      Crypto_FreeString(text);
      return KEYLOC_UNKNOWN_ERROR;
   }
   if (node->type == KEYLOCATOR_TYPE_PHRASE) {
      /* A phrase is used by its length, so it may contain zero bytes. The other types must answer
         with the text of another locator. */
      err = OpenPhrase(node, text, len, next);
   } else if (len == 0 || text[len - 1] == '\0' || strlen(text) != len) {
      err = KEYLOC_INVALID_LOCATOR;
   } else {
      err = KeyLocator_FromText(text, next);
   }
   /* The callback's text is NUL-terminated; its length may be wrong. */
   Crypto_FreeString(text);
   return err;
}

KeyLocatorError
KeyLocator_Unlock(KeyLocatorState *state, KeyLocator *node, Bool useCache,
                  KeyLocatorCallback callback, void *data, CryptoKey **key)
{
   KeyLocator *cur = NULL;
   Bool indirect = KeyLocator_IsIndirectType(node->type);
   int followed = 0;
   KeyLocatorError err;

   *key = NULL;
   if (state != NULL && useCache && indirect) {
      *key = CacheLookup(state, node->ind.uniqueId);
      if (*key != NULL) {
         return KEYLOC_SUCCESS;
      }
   }
   /* Works on a copy, so each step can free the current node while the caller's locator stays as
      it was. */
   err = KeyLocator_Clone(node, &cur);
   while (err == KEYLOC_SUCCESS && cur->type != KEYLOCATOR_TYPE_RAWKEY) {
      KeyLocator *next = NULL;
      /* The counter is compared before it rises, so with a limit of 16 sixteen steps run and the
         next one is refused. */
      if (followed++ == KEYLOCATOR_MAX_FOLLOW) {
         err = KEYLOC_INVALID_LOCATOR;
         break;
      }
      /* Null, list and pair locators cannot be followed and end the loop here with a wrong-type
         error. */
      err = OpenOne(state, cur, callback, data, &next);
      KeyLocator_Free(cur);
      /* After a failed step next is NULL, which the final KeyLocator_Free accepts. */
      cur = next;
   }
   if (err == KEYLOC_SUCCESS) {
      *key = CryptoKey_Retain(cur->key);
      if (state != NULL && useCache && indirect) {
         (void)KeyLocator_CacheAdd(state, node->ind.uniqueId, *key);
      }
   }
   KeyLocator_Free(cur);
   return err;
}

KeyLocatorError
KeyLocator_UnlockPair(KeyLocatorState *state, KeyLocator *pair, CryptoKey *key, Bool useCache,
                      uint8 **data, size_t *size)
{
   uint8 *plain = NULL;
   size_t plainSize = 0;

   *data = NULL;
   *size = 0;
   if (pair->type != KEYLOCATOR_TYPE_PAIR) {
      return KEYLOC_WRONG_TYPE;
   }
   /* The MAC is checked along with the decryption, so a wrong key or altered data gives an error
      instead of garbage. */
   if (CryptoKey_DecryptWithMAC(key, pair->pair.keyedHash, pair->pair.lockedData,
                                pair->pair.lockedDataSize, &plain, &plainSize) != 0) {
      return KEYLOC_CRYPTO_ERROR;
   }
   *data = CopyBytes(plain, plainSize);
   *size = plainSize;
   Crypto_Free(plain, plainSize);
   /* Reached only after the key has opened the data, so a wrong key is not cached under the
      locker's id. */
   if (state != NULL && useCache && pair->pair.locker != NULL &&
       KeyLocator_IsIndirectType(pair->pair.locker->type)) {
      (void)KeyLocator_CacheAdd(state, pair->pair.locker->ind.uniqueId, key);
   }
   return KEYLOC_SUCCESS;
}
