/*
 * Chained hash table with a fixed power-of-two bucket count. New entries go
 * to the head of their chain; an atomic table installs them with a
 * compare-and-swap on the head and exchanges replaced values atomically.
 */

#include "hashtable/hashtable.h"

#include <ctype.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "misc/misc.h"
#include "panic/panic.h"
#include "hashtable/hashtableInt.h"

/* Maps keys to the caller's value pointers: a key is hashed and folded to a bucket index, then
   that bucket's chain is walked for a match. Adding, find-or-add and setting share one insert
   routine, which reports an existing entry and leaves its value alone; the calling function then
   decides what happens to that value. Entries are released through one helper, which passes the
   value to the free callback only when the table still owns it. Readers take no hold on an entry,
   so unlinking and freeing must not overlap other use of the table. */
typedef struct HashTableEntry {
   struct HashTableEntry *_Atomic next;
   const void *key;
   void *_Atomic value;
} HashTableEntry;

struct HashTable {
   uint32 numEntries;
   uint32 numBits;
   int keyType;
   Bool atomic;
   Bool copyKey;
   HashTableFreeEntryFn freeEntryFn;
   HashTableEntry *_Atomic *buckets;
   _Atomic uint64 numElements;
};

#define HASH_KEYTYPE_MASK 0x07

HashTable *
HashTable_Alloc(uint32 numEntries, int flags, HashTableFreeEntryFn fn)
{
   HashTable *ht;
   uint32 i;

   /* A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and
      panics. Zero passes the test too. */
   if ((numEntries & (numEntries - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   ht = Util_MallocOrPanic(sizeof *ht);
   /* A table asked for with no buckets keeps one, so every key has a chain. */
   ht->numEntries = numEntries == 0 ? 1 : numEntries;
   ht->numBits = 0;
   /* Finds the number of index bits: 16 buckets give 4, and a single bucket gives 0, which the
      hash treats apart. */
   while ((1u << ht->numBits) < ht->numEntries) {
      ht->numBits++;
   }
   ht->keyType = flags & HASH_KEYTYPE_MASK;
   ht->atomic = (flags & HASH_FLAG_ATOMIC) != 0;
   ht->copyKey = (flags & HASH_FLAG_COPYKEY) != 0;
   ht->freeEntryFn = fn;
   ht->buckets = Util_MallocOrPanic(sizeof(ht->buckets[0]) * ht->numEntries);
   for (i = 0; i < ht->numEntries; i++) {
      atomic_init(&ht->buckets[i], NULL);
   }
   atomic_init(&ht->numElements, 0);
   return ht;
}

/* The size, flags and callback matter only to the call that creates the table; when the slot is
   already filled they are ignored. */
HashTable *
HashTable_AllocShared(HashTable *volatile *slot, uint32 numEntries, int flags,
                      HashTableFreeEntryFn fn)
{
   HashTable *_Atomic *aslot = (HashTable *_Atomic *)slot;
   HashTable *ht = atomic_load(aslot);
   HashTable *expected = NULL;

   if (ht != NULL) {
      return ht;
   }
   ht = HashTable_Alloc(numEntries, flags, fn);
   /* One thread alone can replace the NULL. A loser destroys its own, still empty table and
      returns the winner's, which the failed exchange has put in expected. */
   if (!atomic_compare_exchange_strong(aslot, &expected, ht)) {
      HashTable_Destroy(ht);
      ht = expected;
   }
   return ht;
}

static uint32
HashTableHash(const HashTable *ht, const void *key)
{
   uint32 h = 0;

   switch (ht->keyType) {
   case HASH_STRING_KEY: {
      const unsigned char *s = key;
      while (*s != '\0') {
         h ^= *s++;
         h = (h << 5) | (h >> 27);
      }
      break;
   }
   case HASH_ISTRING_KEY: {
      const unsigned char *s = key;
      while (*s != '\0') {
         /* Lowering the case here must agree with strcasecmp in HashTableEqual, or equal keys
            could land in different chains. */
         h ^= (unsigned char)tolower(*s++);
         h = (h << 5) | (h >> 27);
      }
      break;
   }
   case HASH_INT_KEY: {
      /* The pointer's own bits are the integer. The high half is mixed in so that keys differing
         only there still spread; key 3 gives 3 * 48271 = 144813. */
      uint64 k = (uint64)(uintptr_t)key;
      h = (uint32)(((k >> 32) ^ k) * 48271u);
      break;
   }
   default:
      NOT_REACHED();
   }
   /* With no index bits the loop below would shift by zero and leave h unchanged, so it would not
      end. */
   if (ht->numBits == 0) {
      return 0;
   }
   {
      uint32 mask = (1u << ht->numBits) - 1;
      /* Folds the high bits onto the low ones until an index remains. The text "a" hashes to
         0xC20; with 16 buckets it goes to 0xC2, then to 0xE, bucket 14. */
      while (h > mask) {
         h = (h & mask) ^ (h >> ht->numBits);
      }
   }
   return h;
}

static Bool
HashTableEqual(const HashTable *ht, const void *a, const void *b)
{
   switch (ht->keyType) {
   case HASH_STRING_KEY:
      return strcmp(a, b) == 0;
   case HASH_ISTRING_KEY:
      return strcasecmp(a, b) == 0;
   default:
      /* Integer keys are compared as pointer values and not dereferenced. */
      return a == b;
   }
}

uint32
HashTableBucket(const HashTable *ht, const void *key)
{
   return HashTableHash(ht, key);
}

static HashTableEntry *
HashTableLookup(const HashTable *ht, const void *key, uint32 bucket)
{
   HashTableEntry *e;

   for (e = atomic_load(&ht->buckets[bucket]); e != NULL; e = atomic_load(&e->next)) {
      if (HashTableEqual(ht, e->key, key)) {
         return e;
      }
   }
   return NULL;
}

/* freeValue is FALSE when the value belongs to the caller: after an insert that found the key
   present, or when a value is taken out. */
static void
HashTableFreeEntry(HashTable *ht, HashTableEntry *e, Bool freeValue)
{
   if (freeValue && ht->freeEntryFn != NULL) {
      ht->freeEntryFn(atomic_load(&e->value));
   }
   if (ht->copyKey) {
      free((void *)e->key);
   }
   free(e);
}

/* Inserts the key unless present; returns the existing entry, or NULL. */
static HashTableEntry *
HashTableInsert(HashTable *ht, const void *key, void *value)
{
   uint32 bucket = HashTableHash(ht, key);
   HashTableEntry *made = NULL;

   for (;;) {
      HashTableEntry *head = atomic_load(&ht->buckets[bucket]);
      HashTableEntry *e;

      /* Each retry searches again from the new head, because the thread that won the exchange may
         have added this same key. */
      for (e = head; e != NULL; e = atomic_load(&e->next)) {
         if (HashTableEqual(ht, e->key, key)) {
            if (made != NULL) {
               HashTableFreeEntry(ht, made, FALSE);
            }
            return e;
         }
      }
      if (made == NULL) {
         made = Util_MallocOrPanic(sizeof *made);
         made->key = (ht->copyKey && ht->keyType != HASH_INT_KEY)
                        ? Util_StrdupOrPanic(key) : key;
         atomic_init(&made->value, value);
      }
      /* The link has to be set before the entry is published, since readers can follow it as soon
         as the head changes. */
      atomic_store(&made->next, head);
      if (ht->atomic) {
         if (!atomic_compare_exchange_strong(&ht->buckets[bucket], &head, made)) {
            continue;
         }
      } else {
         atomic_store_explicit(&ht->buckets[bucket], made, memory_order_relaxed);
      }
      atomic_fetch_add_explicit(&ht->numElements, 1, memory_order_relaxed);
      return NULL;
   }
}

Bool
HashTable_Add(HashTable *ht, const void *key, void *value)
{
   return HashTableInsert(ht, key, value) == NULL;
}

/* Returns the value the table holds for the key. If that is not the one passed in, the caller's
   value was not stored and remains the caller's. */
void *
HashTable_FindOrAdd(HashTable *ht, const void *key, void *value)
{
   HashTableEntry *e = HashTableInsert(ht, key, value);

   return e != NULL ? atomic_load(&e->value) : value;
}

Bool
HashTable_Find(const HashTable *ht, const void *key, void **value)
{
   HashTableEntry *e = HashTableLookup(ht, key, HashTableHash(ht, key));

   if (e == NULL) {
      return FALSE;
   }
   if (value != NULL) {
      *value = atomic_load(&e->value);
   }
   return TRUE;
}

/* FALSE means the key was new and has been added, not that the call failed; TRUE means an existing
   value was replaced. */
Bool
HashTable_Set(HashTable *ht, const void *key, void *value)
{
   HashTableEntry *e = HashTableInsert(ht, key, value);
   void *old;

   if (e == NULL) {
      return FALSE;
   }
   if (ht->atomic && ht->freeEntryFn != NULL) {
      /* The exchange gives each old value to exactly one thread, so two concurrent setters cannot
         free the same one. */
      old = atomic_exchange(&e->value, value);
      ht->freeEntryFn(old);
   } else {
      if (ht->freeEntryFn != NULL) {
         ht->freeEntryFn(atomic_load(&e->value));
      }
      atomic_store(&e->value, value);
   }
   return TRUE;
}

/* FALSE covers both a missing key and a value that is no longer oldValue; newValue is not stored
   in either case. */
Bool
HashTable_CompareAndSet(HashTable *ht, const void *key, void *oldValue, void *newValue)
{
   HashTableEntry *e = HashTableLookup(ht, key, HashTableHash(ht, key));
   void *expected = oldValue;

   if (e == NULL) {
      return FALSE;
   }
   if (!atomic_compare_exchange_strong(&e->value, &expected, newValue)) {
      return FALSE;
   }
   if (ht->freeEntryFn != NULL) {
      ht->freeEntryFn(oldValue);
   }
   return TRUE;
}

Bool
HashTable_Take(HashTable *ht, const void *key, void **value)
{
   uint32 bucket = HashTableHash(ht, key);
   HashTableEntry *_Atomic *link = &ht->buckets[bucket];
   HashTableEntry *e;

   /* link is the bucket head or the previous entry's next field, so the same store unlinks a
      first, middle or last entry. */
   for (e = atomic_load(link); e != NULL; link = &e->next, e = atomic_load(link)) {
      if (HashTableEqual(ht, e->key, key)) {
         atomic_store(link, atomic_load(&e->next));
         atomic_fetch_sub_explicit(&ht->numElements, 1, memory_order_relaxed);
         /* Asking for the value moves its ownership to the caller and skips the free callback;
            otherwise the callback receives it. */
         if (value != NULL) {
            *value = atomic_load(&e->value);
            HashTableFreeEntry(ht, e, FALSE);
         } else {
            HashTableFreeEntry(ht, e, TRUE);
         }
         return TRUE;
      }
   }
   return FALSE;
}

Bool
HashTable_Remove(HashTable *ht, const void *key)
{
   return HashTable_Take(ht, key, NULL);
}

void
HashTable_RemoveAll(HashTable *ht)
{
   uint32 i;

   for (i = 0; i < ht->numEntries; i++) {
      HashTableEntry *e = atomic_load(&ht->buckets[i]);
      atomic_store(&ht->buckets[i], NULL);
      while (e != NULL) {
         /* The link must be read first, because the entry is gone after the next call. */
         HashTableEntry *next = atomic_load(&e->next);
         HashTableFreeEntry(ht, e, TRUE);
         e = next;
      }
   }
   atomic_store_explicit(&ht->numElements, 0, memory_order_relaxed);
}

void
HashTable_Destroy(HashTable *ht)
{
   if (ht == NULL) {
      return;
   }
   HashTable_RemoveAll(ht);
   free(ht->buckets);
   free(ht);
}

uint64
HashTable_Count(const HashTable *ht)
{
   return atomic_load_explicit(&ht->numElements, memory_order_relaxed);
}

void
HashTable_Keys(const HashTable *ht, const void ***keys, size_t *numKeys)
{
   size_t n = 0;
   uint32 i;
   const void **out;
   uint64 count = HashTable_Count(ht);

   *keys = NULL;
   *numKeys = 0;
   if (count == 0) {
      return;
   }
   /* Sized from the count read above; the n < count test keeps entries added meanwhile from
      overrunning the array. The keys in it are still the table's own pointers. */
   out = Util_MallocOrPanic(sizeof *out * count);
   for (i = 0; i < ht->numEntries; i++) {
      HashTableEntry *e;
      for (e = atomic_load(&ht->buckets[i]); e != NULL && n < count;
           e = atomic_load(&e->next)) {
         out[n++] = e->key;
      }
   }
   *keys = out;
   *numKeys = n;
}

void
HashTable_Values(const HashTable *ht, void ***values, size_t *numValues)
{
   size_t n = 0;
   uint32 i;
   void **out;
   uint64 count = HashTable_Count(ht);

   *values = NULL;
   *numValues = 0;
   if (count == 0) {
      return;
   }
   out = Util_MallocOrPanic(sizeof *out * count);
   for (i = 0; i < ht->numEntries; i++) {
      HashTableEntry *e;
      for (e = atomic_load(&ht->buckets[i]); e != NULL && n < count;
           e = atomic_load(&e->next)) {
         out[n++] = atomic_load(&e->value);
      }
   }
   *values = out;
   *numValues = n;
}

/* A nonzero callback result stops the walk and is returned. The next link is read after the
   callback, so the callback must not remove the entry it was given. */
int
HashTable_Visit(const HashTable *ht, HashTableForEachCallback cb, void *clientData)
{
   uint32 i;

   for (i = 0; i < ht->numEntries; i++) {
      HashTableEntry *e;
      for (e = atomic_load(&ht->buckets[i]); e != NULL; e = atomic_load(&e->next)) {
         int rc = cb(e->key, atomic_load(&e->value), clientData);
         if (rc != 0) {
            return rc;
         }
      }
   }
   return 0;
}
