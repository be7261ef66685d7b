/*
 * Hash table internals for diagnostics.
 */
#ifndef LMR_BASE_HASHTABLE_INT_H
#define LMR_BASE_HASHTABLE_INT_H

#include "hashtable/hashtable.h"

LMR_BASE_BEGIN_C

/* The bucket index a key folds to. */
uint32 HashTableBucket(const HashTable *ht, const void *key);

LMR_BASE_END_C

#endif
