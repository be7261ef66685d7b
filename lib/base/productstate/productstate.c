/*
 * The product identity, guarded by one read-write lock. Nothing sets it in
 * this application, so the defaults are what is reported.
 */

#include "productstate/productstate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "str/str.h"
#include "strutil/strutil.h"
#include "ulock/ulock.h"

/* Keeps one process-wide identity record and answers questions about it, falling back to built-in
   defaults for whatever has not been stored. The accessors get the lock from ProductStateLock, and
   helpers ending in Locked rely on their caller already holding it. Plain values are read under
   the read lock, while derived texts and version numbers are built on first request and cached,
   which takes the write lock. ProductState_Set has to run before those derived values are first
   asked for, because it does not clear the caches. ProductState_Serialize writes the record as
   text, and ProductState_Deserialize overlays such text on the current values and passes the
   result to ProductState_Set. */
#define PRODUCT_DEFAULT_NAME "Corvane Valtor"
#define PRODUCT_DEFAULT_VERSION "e.x.p"
#define PRODUCT_DEFAULT_BUILD 1391575
#define PRODUCT_REGISTRY_FORMAT "SOFTWARE\\Corvane, Inc.\\%s"

static ULockRWLock *productStateLock;

/* Starts zeroed: a NULL text means not stored or not built yet, and major 0 means the version has
   not been parsed. Texts are never freed or replaced once filled in, so accessors can hand out
   bare pointers that stay valid after the lock is released. */
static struct {
   uint32 product;
   char *name;
   char *version;
   uint32 buildNumber;
   uint64 capabilities;
   Bool set;
   char *fullVersion;
   char *buildText;
   char *registryPath;
   uint32 major, minor, patch;
} productState;

/* Creates the lock on first use and returns the same one afterwards, so no start-up call is
   needed. It never returns NULL, which is why callers use the result unchecked. */
static ULockRWLock *
ProductStateLock(void)
{
   ULockRWLock *lock =
      ULock_CreateSingletonRWLock(&productStateLock, "productStateLock", 0xFF000000);

   if (lock == NULL) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   return lock;
}

/* Callers hold the lock. */
static const char *
ProductStateNameLocked(void)
{
   return productState.name != NULL ? productState.name : PRODUCT_DEFAULT_NAME;
}

static const char *
ProductStateVersionLocked(void)
{
   return productState.version != NULL ? productState.version : PRODUCT_DEFAULT_VERSION;
}

/* Tests the set flag rather than the number, so a stored build number of 0 is reported as 0 and
   not replaced by the default. */
static uint32
ProductStateBuildLocked(void)
{
   return productState.set ? productState.buildNumber : PRODUCT_DEFAULT_BUILD;
}

void
ProductState_Set(uint32 product, const char *name, const char *version, uint32 buildNumber,
                 uint64 capabilities)
{
   ULockRWLock *lock = ProductStateLock();

   ULock_AcquireForWrite(lock);
   /* Tested under the write lock, so of two threads racing to store an identity exactly one
      succeeds and the other gets the warning. */
   if (productState.set) {
      ULock_ReleaseRWLock(lock);
      Warning("Ignoring subsequent product state set\n");
      return;
   }
   productState.product = product;
   /* The record keeps its own copies, so the caller may free or reuse its strings afterwards. */
   productState.name = Util_StrdupOrPanic(name);
   productState.version = Util_StrdupOrPanic(version);
   productState.buildNumber = buildNumber;
   productState.capabilities = capabilities;
   productState.set = TRUE;
   ULock_ReleaseRWLock(lock);
}

uint32
ProductState_Product(void)
{
   ULockRWLock *lock = ProductStateLock();
   uint32 product;

   ULock_AcquireForRead(lock);
   /* A product code of 0 counts as unset and reads as 1, even after ProductState_Set stored 0. */
   product = productState.product == 0 ? 1 : productState.product;
   ULock_ReleaseRWLock(lock);
   return product;
}

/* True when at least one bit is shared with the mask. With no product stored the code is 1, so a
   mask of 3 matches and a mask of 2 does not. */
Bool
ProductState_IsProduct(uint32 productMask)
{
   return (ProductState_Product() & productMask) != 0;
}

const char *
ProductState_Name(void)
{
   ULockRWLock *lock = ProductStateLock();
   const char *name;

   ULock_AcquireForRead(lock);
   name = ProductStateNameLocked();
   ULock_ReleaseRWLock(lock);
   return name;
}

const char *
ProductState_Version(void)
{
   ULockRWLock *lock = ProductStateLock();
   const char *version;

   ULock_AcquireForRead(lock);
   version = ProductStateVersionLocked();
   ULock_ReleaseRWLock(lock);
   return version;
}

uint32
ProductState_BuildNumber(void)
{
   ULockRWLock *lock = ProductStateLock();
   uint32 build;

   ULock_AcquireForRead(lock);
   build = ProductStateBuildLocked();
   ULock_ReleaseRWLock(lock);
   return build;
}

uint64
ProductState_Capabilities(void)
{
   ULockRWLock *lock = ProductStateLock();
   uint64 caps;

   ULock_AcquireForRead(lock);
   caps = productState.capabilities;
   ULock_ReleaseRWLock(lock);
   return caps;
}

/* Callers hold the lock for writing. */
static const char *
ProductStateBuildTextLocked(void)
{
   if (productState.buildText == NULL) {
      /* Pads to at least five digits: build 42 gives "build-00042", while the default gives
         "build-1391575". */
      productState.buildText = Str_AsprintfOrPanic(NULL, "build-%05u", ProductStateBuildLocked());
   }
   return productState.buildText;
}

const char *
ProductState_BuildText(void)
{
   ULockRWLock *lock = ProductStateLock();
   const char *text;

   /* The write lock is needed even for a lookup, since the first call stores the text; under a
      read lock two threads could both build it. */
   ULock_AcquireForWrite(lock);
   text = ProductStateBuildTextLocked();
   ULock_ReleaseRWLock(lock);
   return text;
}

const char *
ProductState_FullVersion(void)
{
   ULockRWLock *lock = ProductStateLock();
   const char *text;

   ULock_AcquireForWrite(lock);
   if (productState.fullVersion == NULL) {
      /* Uses the Locked helpers because the lock is already held here; the public accessors would
         try to take it again. With the defaults the result is "e.x.p build-1391575". */
      productState.fullVersion = Str_AsprintfOrPanic(NULL, "%s %s", ProductStateVersionLocked(),
                                                     ProductStateBuildTextLocked());
   }
   text = productState.fullVersion;
   ULock_ReleaseRWLock(lock);
   return text;
}

const char *
ProductState_RegistryPath(void)
{
   ULockRWLock *lock = ProductStateLock();
   const char *text;

   ULock_AcquireForWrite(lock);
   if (productState.registryPath == NULL) {
      productState.registryPath =
         Str_AsprintfOrPanic(NULL, PRODUCT_REGISTRY_FORMAT, ProductStateNameLocked());
   }
   text = productState.registryPath;
   ULock_ReleaseRWLock(lock);
   return text;
}

/* Touches no shared state, so it takes no lock and caches nothing; each call formats a fresh text. */
char *
ProductState_RegistryPathFor(const char *productName)
{
   return Str_AsprintfOrPanic(NULL, PRODUCT_REGISTRY_FORMAT, productName);
}

void
ProductState_VersionNumbers(uint32 *major, uint32 *minor, uint32 *patch)
{
   ULockRWLock *lock = ProductStateLock();

   ULock_AcquireForWrite(lock);
   if (productState.major == 0) {
      const char *version = ProductStateVersionLocked();

      /* The default version has no digits to parse, so it is given the fixed numbers 10, 0 and 1. */
      if (strcmp(version, PRODUCT_DEFAULT_VERSION) == 0) {
         productState.major = 10;
         productState.minor = 0;
         productState.patch = 1;
      } else {
         unsigned int v[3] = {0, 0, 0};

         /* Parts that are absent keep their preset 0: "12.5.2" gives 12, 5, 2 and "7" gives 7, 0,
            0. A version with major 0 is simply parsed again on the next call. */
         sscanf(version, "%u.%u.%u", &v[0], &v[1], &v[2]);
         productState.major = v[0];
         productState.minor = v[1];
         productState.patch = v[2];
      }
   }
   if (major != NULL) {
      *major = productState.major;
   }
   if (minor != NULL) {
      *minor = productState.minor;
   }
   if (patch != NULL) {
      *patch = productState.patch;
   }
   ULock_ReleaseRWLock(lock);
}

/* ";" and "#" in a value become "#" and two hexadecimal digits. */
static char *
ProductStateEscape(const char *value)
{
   int table[256] = {0};

   /* A raw ";" would end the field early when the text is split, and a raw "#" would be taken for
      an escape, so "A#1" is written as "A#231". "=" needs no escape because the reader splits at
      the first one only. */
   table[';'] = 1;
   table['#'] = 1;
   return Escape_Do('#', table, value, strlen(value), NULL);
}

/* Each accessor takes and releases the lock by itself, so this function must not hold it while
   calling them. Flags of 0 give an empty text. */
char *
ProductState_Serialize(uint32 flags)
{
   DynamicBuffer b;
   char *text;

   DynamicBuffer_Init(&b);
   if (flags & PRODUCTINFO_PRODUCT) {
      StrUtil_AppendFormatOrPanic(&b, "%s=%u;", "product", ProductState_Product());
   }
   if (flags & PRODUCTINFO_NAME) {
      char *v = ProductStateEscape(ProductState_Name());

      if (v == NULL) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      StrUtil_AppendFormatOrPanic(&b, "%s=%s;", "name", v);
      free(v);
   }
   if (flags & PRODUCTINFO_VERSION) {
      char *v = ProductStateEscape(ProductState_Version());

      if (v == NULL) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      StrUtil_AppendFormatOrPanic(&b, "%s=%s;", "version", v);
      free(v);
   }
   if (flags & PRODUCTINFO_BUILDNUMBER) {
      StrUtil_AppendFormatOrPanic(&b, "%s=%u;", "buildnumber", ProductState_BuildNumber());
   }
   if (flags & PRODUCTINFO_CAPABILITIES) {
      StrUtil_AppendFormatOrPanic(&b, "%s=%llu;", "capabilities",
                                  (unsigned long long)ProductState_Capabilities());
   }
   /* Appends the single NUL byte that makes the detached buffer a C string. */
   DynamicBuffer_SafeAppendHere(&b, "", 1);
   text = DynamicBuffer_Detach(&b);
   return text;
}

uint32
ProductState_Deserialize(const char *text)
{
   uint32 product;
   char *name;
   char *version;
   uint32 build;
   uint64 caps;
   uint32 read = 0;
   unsigned int index = 0;
   char *field;
   ULockRWLock *lock = ProductStateLock();

   /* Takes a snapshot so that fields absent from the text keep their current or default values.
      The texts are copied because the loop may free and replace them, and the lock is released
      before ProductState_Set takes it for writing. */
   ULock_AcquireForRead(lock);
   product = productState.product;
   name = Util_StrdupOrPanic(ProductStateNameLocked());
   version = Util_StrdupOrPanic(ProductStateVersionLocked());
   build = ProductStateBuildLocked();
   caps = productState.capabilities;
   ULock_ReleaseRWLock(lock);

   while ((field = StrUtil_NextToken(&index, text, ";")) != NULL) {
      const char *eq = strchr(field, '=');
      char *key;
      char *value;

      /* A field without "=" or with an empty value is ignored. */
      if (eq == NULL || eq[1] == '\0') {
         free(field);
         continue;
      }
      key = Util_StrndupOrPanic(field, (size_t)(eq - field));
      /* Unescaping comes after the split, so a restored ";" or "#" stays part of the value. For
         "name=a=b" the key is "name" and the value "a=b". */
      value = Escape_Undo('#', eq + 1, strlen(eq + 1), NULL);
      if (value == NULL) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      if (strcmp(key, "product") == 0) {
         int32 v;

         if (StrUtil_ParseInt(&v, value)) {
            product = (uint32)v;
            read |= PRODUCTINFO_PRODUCT;
         }
      } else if (strcmp(key, "name") == 0) {
         free(name);
         name = value;
         /* Ownership has moved to name, so value is cleared to make the common free below do
            nothing. If a key is repeated, the last one wins. */
         value = NULL;
         read |= PRODUCTINFO_NAME;
      } else if (strcmp(key, "version") == 0) {
         free(version);
         version = value;
         value = NULL;
         read |= PRODUCTINFO_VERSION;
      } else if (strcmp(key, "buildnumber") == 0) {
         int32 v;

         if (StrUtil_ParseInt(&v, value)) {
            build = (uint32)v;
            read |= PRODUCTINFO_BUILDNUMBER;
         }
      } else if (strcmp(key, "capabilities") == 0) {
         int64 v;

         if (StrUtil_ParseInt64(&v, value)) {
            caps = (uint64)v;
            read |= PRODUCTINFO_CAPABILITIES;
         }
      }
      free(value);
      free(key);
      free(field);
   }
   /* If an identity was stored earlier, this call leaves it alone; the returned mask still tells
      which fields were parsed from the text. */
   ProductState_Set(product, name, version, build, caps);
   free(name);
   free(version);
   return read;
}
