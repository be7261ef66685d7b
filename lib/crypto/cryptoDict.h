/*
 * CryptoDict: the small ordered name=value list in which the crypto module
 * writes what it stores as text. One-line form "a=x:b=y", multi-line form
 * one entry per line; bytes below 0x20 or above 0x7e and "%", ":", "="
 * are written as "%xx". Byte strings are stored in base-64. Values are
 * wiped when the dictionary is freed (they often hold keys).
 */
#ifndef LMR_CRYPTO_CRYPTODICT_H
#define LMR_CRYPTO_CRYPTODICT_H

#include "crypto/crypto.h"

LMR_BASE_BEGIN_C

typedef struct CryptoDict CryptoDict;
typedef struct CryptoDictIter CryptoDictIter;

CryptoError CryptoDict_Create(CryptoDict **dict);
CryptoError CryptoDict_CreateAndImport(const char *text, size_t size, CryptoDict **dict);
void CryptoDict_Free(CryptoDict *dict);
/* The value, or a shared empty text. */
const char *CryptoDict_Get(CryptoDict *dict, const char *name);
CryptoError CryptoDict_GetBinary(CryptoDict *dict, const char *name, uint8 **bytes, size_t *size);
CryptoError CryptoDict_GetInt(CryptoDict *dict, const char *name, uint32 *value);
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
CryptoError CryptoDict_SetBinary(CryptoDict *dict, const char *name, const uint8 *bytes,
                                 size_t size);
CryptoError CryptoDict_SetInt(CryptoDict *dict, const char *name, uint32 value);
Bool CryptoDict_HadError(CryptoDict *dict);
CryptoError CryptoDict_Export(CryptoDict *dict, Bool multiLine, char **text, size_t *size);

CryptoDictIter *CryptoDict_Iterate(CryptoDict *dict);
Bool CryptoDict_IterHasMore(CryptoDictIter *iter);
Bool CryptoDict_IterNext(CryptoDictIter *iter, const char **name, const char **value);
void CryptoDict_IterFree(CryptoDictIter *iter);

LMR_BASE_END_C

#endif
