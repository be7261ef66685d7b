/*
 * Chained hash table with a fixed power-of-two number of buckets, keyed by
 * text, text without case, or a pointer-sized integer. An atomic table lets
 * threads insert, look up and replace values without a lock; removal and
 * clearing need outside locking.
 */
#ifndef LMR_BASE_HASHTABLE_H
#define LMR_BASE_HASHTABLE_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

#define HASH_STRING_KEY 0
#define HASH_ISTRING_KEY 1
#define HASH_INT_KEY 2
#define HASH_FLAG_ATOMIC 0x08
#define HASH_FLAG_COPYKEY 0x10

typedef struct HashTable HashTable;
typedef void (*HashTableFreeEntryFn)(void *clientData);
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

HashTable *HashTable_Alloc(uint32 numEntries, int keyType, HashTableFreeEntryFn fn);
HashTable *HashTable_AllocShared(HashTable *volatile *slot, uint32 numEntries, int keyType,
                                 HashTableFreeEntryFn fn);
void HashTable_Destroy(HashTable *ht);
void HashTable_RemoveAll(HashTable *ht);
Bool HashTable_Find(const HashTable *ht, const void *key, void **value);
Bool HashTable_Add(HashTable *ht, const void *key, void *value);
void *HashTable_FindOrAdd(HashTable *ht, const void *key, void *value);
Bool HashTable_Set(HashTable *ht, const void *key, void *value);
Bool HashTable_CompareAndSet(HashTable *ht, const void *key, void *oldValue, void *newValue);
Bool HashTable_Take(HashTable *ht, const void *key, void **value);
Bool HashTable_Remove(HashTable *ht, const void *key);
uint64 HashTable_Count(const HashTable *ht);
void HashTable_Keys(const HashTable *ht, const void ***keys, size_t *numKeys);
void HashTable_Values(const HashTable *ht, void ***values, size_t *numValues);
int HashTable_Visit(const HashTable *ht, HashTableForEachCallback cb, void *clientData);

LMR_BASE_END_C

#endif
