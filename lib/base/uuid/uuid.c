/*
 * Identifiers made of the first 16 bytes of a SHA-1 digest with a style tag
 * in front. The host text is built in a local buffer and published under a
 * lock, and every caller gets its own copy, so concurrent creators never
 * read a half-written text.
 */

#include "uuid/uuid.h"

#include <ctype.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "hostinfo/hostinfo.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "random/random.h"
#include "str/str.h"
#include "ulock/ulock.h"

/* Prints 16 bytes as 47 characters, 48 with the terminator. The dash between the eighth and ninth
   byte is required by UUID_ParseText, so the two must change together. */
#define UUID_FORMAT                                                                          \
   "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x"

/* Guards uuidHostText and is created on demand by UUIDPublishHostText. */
static ULockExclLock *uuidHostLock;
static char uuidHostText[UUID_TEXT_SIZE];

typedef struct {
   EVP_MD_CTX *ctx;
} UUIDSha1;

/* Begin allocates the context and End frees it, so each Begin needs exactly one End. Failures
   panic, which is why none of the three steps returns a status. */
static void
UUIDSha1Begin(UUIDSha1 *h)
{
   h->ctx = EVP_MD_CTX_new();
   if (h->ctx == NULL || EVP_DigestInit_ex(h->ctx, EVP_sha1(), NULL) != 1) {
      Panic("Unrecoverable memory allocation failure\n");
   }
}

static void
UUIDSha1Update(UUIDSha1 *h, const void *data, size_t len)
{
   if (EVP_DigestUpdate(h->ctx, data, len) != 1) {
      Panic("%s: SHA-1 failure\n", "UUID");
   }
}

/* Writes all 20 digest bytes, so a 16-byte identifier buffer is too small for it. */
static void
UUIDSha1End(UUIDSha1 *h, uint8 digest[20])
{
   unsigned int len = 0;

   if (EVP_DigestFinal_ex(h->ctx, digest, &len) != 1 || len != 20) {
      Panic("%s: SHA-1 failure\n", "UUID");
   }
   EVP_MD_CTX_free(h->ctx);
   h->ctx = NULL;
}

/* Reads just the first 16 bytes, so callers may pass a 20-byte digest directly; its last four
   bytes are dropped. */
static void
UUIDFormatInto(char out[UUID_TEXT_SIZE], const uint8 b[UUID_SIZE])
{
   Str_Snprintf(out, UUID_TEXT_SIZE, UUID_FORMAT, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

/* The result is a new copy that the caller frees. */
char *
UUID_FormatText(const uint8 bytes[UUID_SIZE])
{
   char text[UUID_TEXT_SIZE];

   UUIDFormatInto(text, bytes);
   return Util_StrdupOrPanic(text);
}

/* The host identifier from the machine identity, into out. */
static void
UUIDHostFromMachine(char out[UUID_TEXT_SIZE])
{
   uint32 hash;
   uint64 hardwareID;
   uint8 digest[20];
   UUIDSha1 h;

   Hostinfo_MachineID(&hash, &hardwareID);
   UUIDSha1Begin(&h);
   if (hardwareID != 0) {
      /* The stored order: the six address bytes, then two zero bytes. */
      UUIDSha1Update(&h, &hardwareID, sizeof hardwareID);
   } else {
      /* Spelled out low byte first so the digest doesn't depend on the CPU's byte order:
         0x12345678 is hashed as 78 56 34 12. */
      uint8 le[4] = {(uint8)hash, (uint8)(hash >> 8), (uint8)(hash >> 16), (uint8)(hash >> 24)};

      UUIDSha1Update(&h, le, sizeof le);
   }
   UUIDSha1End(&h, digest);
   /* The tag replaces the first digest byte after hashing, so the text starts with "52" and
      UUID_StyleOf reports UUID_STYLE_RANDOM. */
   digest[0] = 'R';
   UUIDFormatInto(out, digest);
}

/* Stores a new host text for everyone. */
static void
UUIDPublishHostText(const char *text)
{
   ULockExclLock *lock =
      ULock_CreateSingletonExclLock(&uuidHostLock, "uuidHostLock", 0xFF000000);

   ULock_AcquireExclLock(lock);
   Str_Strcpy(uuidHostText, text, sizeof uuidHostText);
   ULock_ReleaseExclLock(lock);
}

/* Recomputes the text on each call and replaces whatever was published before, including a variant
   left by UUID_Create. The caller frees the copy. */
char *
UUID_GetHostText(void)
{
   char text[UUID_TEXT_SIZE];

   UUIDHostFromMachine(text);
   UUIDPublishHostText(text);
   return Util_StrdupOrPanic(text);
}

/* One number of the text form as sscanf's %x reads it: blanks, an optional
 * sign, an optional 0x, hex digits; FALSE without digits or above 255. */
static Bool
UUIDParseByte(const char **cursor, uint8 *out)
{
   /* Works on a local pointer; the caller's cursor and output change only on success. */
   const char *p = *cursor;
   Bool negative = FALSE;
   uint32 value = 0;
   Bool digits = FALSE;

   while (isspace((unsigned char)*p)) {
      p++;
   }
   if (*p == '+' || *p == '-') {
      negative = *p == '-';
      p++;
   }
   /* The prefix is skipped only when a hex digit follows. In "0xg" the 0 is read as the number and
      parsing stops at the x. */
   if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
      p += 2;
   }
   while (isxdigit((unsigned char)*p)) {
      int d = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);

      /* Capping keeps long input from wrapping back into range: "1ff0" goes 1, 0x1f, 0x1ff, then
         0x100, and is refused. Digits are read greedily, so bytes written without a separator
         count as one number. */
      if (value > 0xFF) {
         value = 0x100; /* too large already; keep reading the digits */
      } else {
         value = value * 16 + (uint32)d;
      }
      digits = TRUE;
      p++;
   }
   /* A minus sign passes only with zero: "-0" gives 0, "-1" fails. */
   if (!digits || value > 0xFF || (negative && value != 0)) {
      return FALSE;
   }
   *out = (uint8)value;
   *cursor = p;
   return TRUE;
}

Bool
UUID_ParseText(uint8 bytes[UUID_SIZE], const char *text)
{
   uint8 parsed[UUID_SIZE];
   const char *p = text;
   int k;

   if (text == NULL) {
      return FALSE;
   }
   /* The dash must directly follow the eighth number and is consumed here, since UUIDParseByte
      would otherwise take it as a minus sign. Text after the sixteenth number is ignored. */
   for (k = 0; k < UUID_SIZE; k++) {
      if (k == 8) {
         if (*p != '-') {
            return FALSE;
         }
         p++;
      }
      if (!UUIDParseByte(&p, &parsed[k])) {
         return FALSE;
      }
   }
   /* Copied only once all 16 numbers are read, so a failed parse leaves the caller's bytes
      untouched. */
   memcpy(bytes, parsed, UUID_SIZE);
   return TRUE;
}

/* Keeps the byte order and only regroups the digits. The full result takes 37 bytes with its
   terminator. On NULL or unparsable text it returns NULL and leaves dst alone; otherwise it
   returns dst itself, not a new copy. */
char *
UUID_ToHyphenated(const char *text, char *dst, size_t dstSize)
{
   uint8 b[UUID_SIZE];

   if (text == NULL || !UUID_ParseText(b, text)) {
      return NULL;
   }
   Str_Snprintf(dst, dstSize,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
   return dst;
}

UUIDStyle
UUID_StyleOf(const uint8 bytes[UUID_SIZE])
{
   switch (bytes[0]) {
   case 'C':
      /* This style has a two-byte tag, so a first byte of 'C' alone is not enough. */
      return bytes[1] == 'V' ? UUID_STYLE_MAKER : UUID_STYLE_UNKNOWN;
   case 'R':
      return UUID_STYLE_RANDOM;
   case 'B':
      return UUID_STYLE_B;
   case 'P':
      return UUID_STYLE_P;
   default:
      return UUID_STYLE_UNKNOWN;
   }
}

/* Only the B and P styles carry a parameter, in the second byte; for other styles the answer is
   FALSE whatever that byte holds. */
Bool
UUID_HasStyleParam(const uint8 bytes[UUID_SIZE], uint8 param)
{
   UUIDStyle style = UUID_StyleOf(bytes);

   return (style == UUID_STYLE_B || style == UUID_STYLE_P) && bytes[1] == param;
}

/* Derives a repeatable identifier from host text and path. Scheme 0 uses a fixed host text and the
   path as given; 1 canonicalizes the path; 2 and 4 also use the machine's host text; 3 uses that
   text with bytes reordered. Other values return NULL. The path must not be NULL, as its length is
   taken. */
char *
UUID_Create(const char *configFileFullPath, int schemeControl)
{
   char host[UUID_TEXT_SIZE];
   char *canonical = NULL;
   const char *path = configFileFullPath;
   uint8 digest[20];
   char text[UUID_TEXT_SIZE];
   UUIDSha1 h;

   if (schemeControl < 0 || schemeControl > 4) {
      Warning("%s unknown scheme control value %d\n", "UUID_Create", schemeControl);
      return NULL;
   }
   if (schemeControl <= 1) {
      Str_Strcpy(host, "00000000", sizeof host);
   } else {
      UUIDHostFromMachine(host);
      if (schemeControl == 3) {
         uint8 b[UUID_SIZE];

         /* Reverses the first four bytes and swaps the next two pairs: 52 aa bb cc dd ee ff 11
            becomes cc bb aa 52 ee dd 11 ff. The host tag thus moves to fourth place, and the
            changed text yields a different identifier for the same path. */
         if (UUID_ParseText(b, host)) {
            uint8 t;

            t = b[0], b[0] = b[3], b[3] = t;
            t = b[1], b[1] = b[2], b[2] = t;
            t = b[4], b[4] = b[5], b[5] = t;
            t = b[6], b[6] = b[7], b[7] = t;
            UUIDFormatInto(host, b);
         }
      }
   }
   UUIDPublishHostText(host);

   if (schemeControl >= 1) {
      canonical = Util_CanonicalPath(configFileFullPath);
      if (canonical == NULL) {
         /* Not fatal: the path as given is hashed instead, so the identifier may differ from one
            made when canonicalizing works. */
         Log("UUID: couldn't get canonical path\n");
      } else {
         path = canonical;
      }
   }
   UUIDSha1Begin(&h);
   /* The printed text is hashed, not its bytes, so any change to UUID_FORMAT would change the
      identifiers of schemes 2 to 4. */
   UUIDSha1Update(&h, host, strlen(host));
   UUIDSha1Update(&h, path, strlen(path));
   UUIDSha1End(&h, digest);
   /* path may point into canonical, so this must wait until the hash is done. */
   free(canonical);

   digest[0] = 'C';
   digest[1] = 'V';
   UUIDFormatInto(text, digest);
   Log("UUID: location-UUID is %s\n", text);
   return Util_StrdupOrPanic(text);
}

/* SHA-1 over the host text, the time of day and 16 random bytes. */
static void
UUIDRandomDigest(uint8 digest[20])
{
   char host[UUID_TEXT_SIZE];
   uint8 random[16];
   uint8 le[8];
   int64 now;
   UUIDSha1 h;
   int k;

   UUIDHostFromMachine(host);
   UUIDPublishHostText(host);
   if (!RandomBytesPosix(sizeof random, random)) {
      Panic("%s: Random_Crypto failure!\n", "CreateRandomUnstylizedString");
   }
   Hostinfo_GetTimeOfDay(&now);
   for (k = 0; k < 8; k++) {
      /* The time goes in low byte first; the unsigned cast keeps the shift well defined for a
         negative value. */
      le[k] = (uint8)((uint64)now >> (8 * k));
   }
   UUIDSha1Begin(&h);
   UUIDSha1Update(&h, host, strlen(host));
   UUIDSha1Update(&h, le, sizeof le);
   UUIDSha1Update(&h, random, sizeof random);
   UUIDSha1End(&h, digest);
}

char *
UUID_CreateRandomStyled(uint8 param, UUIDStyle style)
{
   uint8 digest[20];

   /* The cast turns negative values into large ones, so one comparison covers both ends. */
   if ((unsigned)style > UUID_STYLE_P) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   UUIDRandomDigest(digest);
   /* param is used only by the B and P styles: with param 7, UUID_HasStyleParam later matches 7.
      The tag bytes overwrite digest bytes, leaving 15 for the random style and 14 for the others. */
   switch (style) {
   case UUID_STYLE_MAKER:
      digest[0] = 'C';
      digest[1] = 'V';
      break;
   case UUID_STYLE_RANDOM:
      digest[0] = 'R';
      break;
   case UUID_STYLE_B:
      digest[0] = 'B';
      digest[1] = param;
      break;
   default:
      digest[0] = 'P';
      digest[1] = param;
      break;
   }
   return UUID_FormatText(digest);
}

char *
UUID_CreateRandom(void)
{
   return UUID_CreateRandomStyled(0, UUID_STYLE_RANDOM);
}
