/* Internals of the key locators shared with the key safe and the tests. */
#ifndef LMR_KEYLOCATOR_KEYLOCATORINT_H
#define LMR_KEYLOCATOR_KEYLOCATORINT_H

#include "keyLocator/keyLocator.h"

LMR_BASE_BEGIN_C

#define KEYLOCATOR_CACHE_MAX 50
#define KEYLOCATOR_MAX_NESTING 32
#define KEYLOCATOR_MAX_FOLLOW 16

/* For tests: other password values (NULL returns to the build's). */
void KeyLocatorSetExportPassword(const char *password);
void KeySafeSetRingPassword(const char *password);
const char *KeySafeRingPassword(void);

LMR_BASE_END_C

#endif
