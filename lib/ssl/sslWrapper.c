/*
 * The OpenSSL binding. The library links the system's OpenSSL 3 (libssl.so.3
 * and libcrypto.so.3, the pair every other component of the process uses
 * too) and binds nothing itself: OpenSSL's own names are never defined here.
 * What is left of loading is the version rule, checked once per set-up.
 */

#include <openssl/crypto.h>

#include "log/log.h"
#include "panic/panic.h"
#include "ssl/sslInt.h"

static unsigned sslLoadCount;

Bool
SSLVersionAccepted(unsigned long version)
{
   return version >= 0x30000000UL && version < 0x40000000UL;
}

void
SSLCheckVersion(unsigned long version, const char *libdir)
{
   if (!SSLVersionAccepted(version)) {
      Warning("%s: OpenSSL version 0x%lx is not supported.\n", __func__, version);
      Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
            libdir != NULL ? libdir : "(null)");
   }
}

/* Called by SSL_Init under the state lock, while not initialised. */
void
SSLLoadSharedLibraries(const char *libdir)
{
   SSLCheckVersion(OpenSSL_version_num(), libdir);
   sslLoadCount++;
}

unsigned
SSLLoadCount(void)
{
   return sslLoadCount;
}
