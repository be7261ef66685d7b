#ifndef LMR_BASE_DICTCRYPTOINT_H
#define LMR_BASE_DICTCRYPTOINT_H

#include "dict/dictCrypto.h"

LMR_BASE_BEGIN_C

/* A copy of the table; FALSE while the security library has not filled it. */
Bool DictCryptoGet(DictionaryCryptoOps *ops);

LMR_BASE_END_C

#endif
