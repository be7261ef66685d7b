/*
 * zevorid's inner calls that its tests and tools use.
 */
#ifndef LMR_ZEVORID_PRIVATE_H
#define LMR_ZEVORID_PRIVATE_H

#include <stdbool.h>
#include <stddef.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clients made and not yet freed (a client's release may wait for the
 * loop). */
int Zelt_LiveClientCount(void);

/* True when signature is a valid Ed25519 signature of the bytes by key. */
bool Zelt_VerifyIndex(const unsigned char *index, size_t indexLen, const unsigned char *signature, size_t sigLen,
                      EVP_PKEY *key);

#ifdef __cplusplus
}
#endif

#endif
