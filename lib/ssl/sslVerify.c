/*
 * Whether the library trusts a peer's certificate chain during a handshake:
 * OpenSSL's chain verification, a second verification of the same chain
 * against the system trust store (ca-certificates), the host name against
 * the leaf, and the leaf's SHA-1 thumbprint against one the caller trusts.
 * The outcome and the readable problems go into the caller's
 * SSLCertVerifyState. A callback-style interface lets an application decide
 * itself from a set of certificate-error bits.
 */

#include <arpa/inet.h>
#include <ctype.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "ssl/sslInt.h"
#include "str/str.h"

/* Bytes for the common name including its terminator, so 255 bytes of UTF-8 is the longest CN that
   SSL_MatchX509SubjectName can compare. */
#define SSL_CN_SIZE 256
#define SSL_PROBLEM_HEADING "The remote host certificate has these problems:"

/* One application callback and what the walk has gathered for it. The record hangs in the ex_data
   of the context's certificate store, which owns it until SSLDetachCbInfo or a later
   SSL_SetVerifyCb frees it. The data pointer is handed back to the callback and is not freed here. */
typedef struct SSLVerifyCbInfo {
   SSLVerifyCb callback;
   void *data;
   /* Set just before the callback runs, so a second attempt made while the record still exists
      ends in a panic. */
   Bool called;
   /* Union of the SSLMapVerifyError bits for the errors that SSL_ValidateCertCb passed over;
      SSL_GetCertErrors merges them into its own result. */
   SSLCertErrors errors;
} SSLVerifyCbInfo;

static int sslVerificationEnabled = 1;
/* Three-valued: -1 forces verification off, 1 forces it on, and other values, such as the initial
   0, leave the decision to sslVerificationEnabled. */
static int sslVerificationOverride;
/* Built on first use by SSLSystemStore under the state lock and kept until SSLFreeExternalStore. */
static X509_STORE *sslSystemStore;
/* Ex_data index for marking store contexts whose application callback has run. It is -1 until the
   once-initialiser has registered it, so read it through SSLWalkMarkIndex. */
static int sslWalkMarkIndex = -1;
static pthread_once_t sslWalkMarkOnce = PTHREAD_ONCE_INIT;

/* ---- Settings ---------------------------------------------------------- */

void
SSL_SetVerificationEnabled(int enabled)
{
   sslVerificationEnabled = enabled;
}

int
SSL_GetVerificationEnabled(void)
{
   return sslVerificationEnabled;
}

void
SSL_SetVerificationOverride(int override)
{
   sslVerificationOverride = override;
}

int
SSL_GetVerificationOverride(void)
{
   return sslVerificationOverride;
}

/* The override is consulted before the setting. With override 1 and enabled 0 the answer is TRUE;
   with override 0 and enabled 2 it is FALSE, because the setting must be exactly 1. */
Bool
SSL_IsVerificationRequired(void)
{
   if (sslVerificationOverride == -1) {
      return FALSE;
   }
   if (sslVerificationOverride == 1) {
      return TRUE;
   }
   return sslVerificationEnabled == 1;
}

/* ---- Verify codes ------------------------------------------------------ */

/*
 * OpenSSL's verify codes by name (OpenSSL 3 renumbered some: INVALID_CA is
 * 79 now, and 24 is NO_ISSUER_PUBLIC_KEY). Chain bit / leaf bit.
 */
uint64
SSLMapVerifyError(int code, Bool leaf)
{
   /* Both candidates are filled in by the switch and the position picks one at the end:
      X509_V_ERR_CERT_HAS_EXPIRED gives SSL_CERTERR_LEAF_EXPIRED for the leaf and
      SSL_CERTERR_CHAIN_EXPIRED for a certificate above it. Groups with no such distinction set
      both to the same bit. */
   uint64 chain;
   uint64 end;

   switch (code) {
   case X509_V_OK:
      return 0;
   case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
   case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
   case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      chain = SSL_CERTERR_CHAIN_ISSUER;
      end = SSL_CERTERR_LEAF_ISSUER;
      break;
   case X509_V_ERR_UNABLE_TO_GET_CRL:
   case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
   case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      chain = SSL_CERTERR_CHAIN_CRL;
      end = SSL_CERTERR_LEAF_CRL;
      break;
   case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
   case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
   case X509_V_ERR_CERT_SIGNATURE_FAILURE:
   case X509_V_ERR_CRL_SIGNATURE_FAILURE:
   case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
   case X509_V_ERR_CERT_CHAIN_TOO_LONG:
   case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
   case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
   case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
   case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
      chain = SSL_CERTERR_CHAIN_SIGNATURE;
      end = SSL_CERTERR_LEAF_SIGNATURE;
      break;
   case X509_V_ERR_CERT_NOT_YET_VALID:
   case X509_V_ERR_CERT_HAS_EXPIRED:
   case X509_V_ERR_CRL_NOT_YET_VALID:
   case X509_V_ERR_CRL_HAS_EXPIRED:
      chain = SSL_CERTERR_CHAIN_EXPIRED;
      end = SSL_CERTERR_LEAF_EXPIRED;
      break;
   case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
   case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
   case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
   case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
   case X509_V_ERR_INVALID_CA:
   case X509_V_ERR_INVALID_PURPOSE:
   case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
   case X509_V_ERR_AKID_SKID_MISMATCH:
   case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
   case X509_V_ERR_INVALID_NON_CA:
   case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
   case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
      chain = SSL_CERTERR_CHAIN_INVALID;
      end = SSL_CERTERR_LEAF_INVALID;
      break;
   case X509_V_ERR_OUT_OF_MEM:
   case X509_V_ERR_APPLICATION_VERIFICATION:
      chain = end = SSL_CERTERR_GENERIC;
      break;
   case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      chain = end = SSL_CERTERR_SELFSIGNED;
      break;
   case X509_V_ERR_CERT_REVOKED:
      chain = SSL_CERTERR_CHAIN_REVOKED;
      end = SSL_CERTERR_LEAF_REVOKED;
      break;
   case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      chain = SSL_CERTERR_CHAIN_PATHLEN;
      end = SSL_CERTERR_LEAF_PATHLEN;
      break;
   case X509_V_ERR_CERT_UNTRUSTED:
   case X509_V_ERR_CERT_REJECTED:
      chain = SSL_CERTERR_CHAIN_UNTRUSTED;
      end = SSL_CERTERR_LEAF_UNTRUSTED;
      break;
   case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
   case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      chain = SSL_CERTERR_CHAIN_CRITICAL;
      end = SSL_CERTERR_LEAF_CRITICAL;
      break;
   case X509_V_ERR_EE_KEY_TOO_SMALL:
   case X509_V_ERR_CA_KEY_TOO_SMALL:
      chain = end = SSL_CERTERR_KEY_TOO_SHORT;
      break;
   case X509_V_ERR_CA_MD_TOO_WEAK:
      chain = end = SSL_CERTERR_UNSAFE_ALGORITHM;
      break;
   /* Codes not named above still yield a nonzero bit, so an unfamiliar OpenSSL error cannot turn
      into the 0 that stands for no error. */
   default:
      chain = end = SSL_CERTERR_OTHER;
      break;
   }
   return leaf ? end : chain;
}

/* ---- Thumbprints and DER copies ---------------------------------------- */

Bool
SSL_GetCertThumbprint(X509 *cert, char *buf, size_t size)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   unsigned int i;

   /* Must come before the terminator is written, as a zero-sized buffer has no room even for that. */
   if (size == 0) {
      return FALSE;
   }
   buf[0] = '\0';
   if (cert == NULL || X509_digest(cert, EVP_sha1(), md, &n) != 1 || n == 0) {
      return FALSE;
   }
   for (i = 0; i < n; i++) {
      size_t len = strlen(buf);

      /* Another round needs a colon, two digits and the terminator, so it goes on only while len +
         4 <= size. A SHA-1 digest has 20 bytes and becomes 20 * 2 + 19 = 59 characters, so the
         full text takes a 60-byte buffer; testing size < 3 first keeps size - 3 from wrapping
         around. */
      if (size < 3 || len >= size - 3) {
         break;
      }
      Str_Sprintf(buf + len, size - len, i == 0 ? "%02X" : ":%02X", md[i]);
   }
   return TRUE;
}

/* Returns a heap copy of the certificate's DER encoding with its thumbprint, to be released with
   SSL_FreeDERCert, or NULL if encoding or hashing fails. The first i2d_X509 call, with a NULL
   output, just measures the length. */
SSLDERCert *
SSL_GetDERCert(X509 *cert)
{
   SSLDERCert *der;
   unsigned char *p;
   int len = i2d_X509(cert, NULL);

   if (len <= 0) {
      return NULL;
   }
   der = Util_CallocOrPanic(1, sizeof *der);
   der->der = Util_MallocOrPanic((size_t)len);
   /* i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and der->der
      keeps pointing at the start of the allocation. */
   p = der->der;
   der->derLen = (uint64)i2d_X509(cert, &p);
   der->thumbprint = Util_CallocOrPanic(1, SSL_THUMBPRINT_SIZE);
   if (!SSL_GetCertThumbprint(cert, der->thumbprint, SSL_THUMBPRINT_SIZE)) {
      Warning("%s: SSL_GetCertThumbprint failed.\n", __func__);
      SSL_FreeDERCert(der);
      return NULL;
   }
   return der;
}

void
SSL_FreeDERCert(SSLDERCert *cert)
{
   if (cert != NULL) {
      free(cert->der);
      free(cert->thumbprint);
      free(cert);
   }
}

/* Deep copy: the two records share no memory and each is freed separately. The source needs a
   thumbprint buffer of the full SSL_THUMBPRINT_SIZE bytes, since the whole buffer is copied and
   not just the string in it. */
SSLDERCert *
SSL_CopyDERCert(const SSLDERCert *cert)
{
   SSLDERCert *copy = Util_CallocOrPanic(1, sizeof *copy);

   copy->derLen = cert->derLen;
   /* A zero length still allocates one byte, because malloc(0) may return NULL, which an or-panic
      allocator could not tell from running out of memory. */
   copy->der = Util_MallocOrPanic(cert->derLen > 0 ? (size_t)cert->derLen : 1);
   memcpy(copy->der, cert->der, (size_t)cert->derLen);
   copy->thumbprint = Util_CallocOrPanic(1, SSL_THUMBPRINT_SIZE);
   memcpy(copy->thumbprint, cert->thumbprint, SSL_THUMBPRINT_SIZE);
   return copy;
}

/* Makes a short-lived connection object from the context to reach its certificate. When the
   context has no certificate, or the object cannot be made, buf is left untouched, so look at the
   result before reading it. */
Bool
SSL_GetContextCertThumbprint(SSL_CTX *ctx, char *buf, size_t size)
{
   SSL *ssl = SSL_new(ctx);
   Bool ok = FALSE;

   if (ssl == NULL) {
      ERR_clear_error();
      return FALSE;
   }
   if (SSL_get_certificate(ssl) != NULL) {
      ok = SSL_GetCertThumbprint(SSL_get_certificate(ssl), buf, size);
   }
   SSL_free(ssl);
   return ok;
}

/* ---- Chain access ------------------------------------------------------ */

X509 *
SSL_GetLeafCert(X509_STORE_CTX *storeCtx)
{
   /* OpenSSL's chain runs from the leaf at index 0 up to the top. Before a chain exists, the
      certificate under verification stands in for it. The get0 pointers are borrowed, so callers
      must not free the result. */
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);

   if (chain == NULL || sk_X509_num(chain) == 0) {
      return X509_STORE_CTX_get0_cert(storeCtx);
   }
   return sk_X509_value(chain, 0);
}

X509 *
SSL_GetTopCert(X509_STORE_CTX *storeCtx)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);

   if (chain == NULL || sk_X509_num(chain) == 0) {
      return X509_STORE_CTX_get0_cert(storeCtx);
   }
   return sk_X509_value(chain, sk_X509_num(chain) - 1);
}

int
SSL_GetDepthFromTop(X509_STORE_CTX *storeCtx)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);

   if (chain == NULL) {
      return 0;
   }
   /* OpenSSL counts depth from the leaf; this turns it round. In a chain of three, error depth 2
      gives 3 - 1 - 2 = 0 for the top certificate, and error depth 0 gives 2 for the leaf. */
   return sk_X509_num(chain) - 1 - X509_STORE_CTX_get_error_depth(storeCtx);
}

/* ---- Host names -------------------------------------------------------- */

static Bool
SSLIsIPAddress(const char *host)
{
   /* Sixteen bytes hold an IPv6 address, the larger of the two forms tried; the parsed bytes
      themselves are discarded. */
   unsigned char addr[16];

   return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

static Bool
SSLHostChar(char c)
{
   /* The cast matters: passing a negative char to isalnum is undefined, and certificate text may
      hold bytes above 127. An underscore is not in the set, so a compared label containing one
      fails in SSLMatchHostPattern. */
   return isalnum((unsigned char)c) || c == '-' || c == '.';
}

/* Reads len bytes from both sides without looking for a terminator, so callers compare the lengths
   first. */
static Bool
SSLEqualIgnoreCase(const char *a, const char *b, size_t len)
{
   size_t i;

   for (i = 0; i < len; i++) {
      if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

/*
 * A wildcard stands for exactly one label, only as the whole first label,
 * and needs two labels after it ("*.com" matches nothing); it never stands
 * for part of an IP address.
 */
Bool
SSLMatchHostPattern(const char *pattern, const char *host)
{
   const char *p = pattern;
   const char *h = host;

   if (pattern == NULL || host == NULL) {
      return FALSE;
   }
   if (*p == '*') {
      const char *dot;

      if (p[1] != '.' || strchr(p + 2, '.') == NULL || SSLIsIPAddress(host)) {
         return FALSE;
      }
      dot = strchr(h, '.');
      h = dot != NULL ? dot + 1 : h + strlen(h);
      p += 2;
   }
   for (; *p != '\0' && *h != '\0'; p++, h++) {
      if (!SSLHostChar(*p) || !SSLHostChar(*h) ||
          tolower((unsigned char)*p) != tolower((unsigned char)*h)) {
         return FALSE;
      }
   }
   /* Both strings must end together; otherwise "example.com" would match the host
      "example.com.org" as a prefix. */
   return *p == '\0' && *h == '\0';
}

Bool
SSL_MatchX509SubjectName(X509 *cert, const char *host)
{
   X509_NAME *subject = cert != NULL ? X509_get_subject_name(cert) : NULL;
   char cn[SSL_CN_SIZE] = "";
   int idx;

   if (subject == NULL || host == NULL) {
      return FALSE;
   }
   /* Starting from -1 finds the first CN entry; further CN entries in the subject are not looked
      at. */
   idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
   if (idx >= 0) {
      ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
      const char *text = (const char *)ASN1_STRING_get0_data(data);
      int length = ASN1_STRING_length(data);
      unsigned char *utf8 = NULL;
      int n;

      /* A CN such as "good.com", a zero byte and ".bad.com" would read as "good.com" to C string
         functions, so the text up to the first NUL must be as long as the ASN.1 length claims.
         This looks at the raw bytes, so ASCII text in a two-byte BMPString is refused as well. */
      if (text == NULL || length < 0 || strnlen(text, (size_t)length) != (size_t)length) {
         Warning("%s: Certificate with embedded NUL in the CN rejected: CN is \"%s\", yet "
                 "length is claimed as %u.\n",
                 __func__, text != NULL ? text : "", (unsigned)length);
         return FALSE;
      }
      n = ASN1_STRING_to_UTF8(&utf8, data);
      if (n < 0) {
         ERR_clear_error();
         return FALSE;
      }
      /* A name longer than the buffer is never cut to a shorter one. */
      if ((size_t)n >= sizeof cn || memchr(utf8, '\0', (size_t)n) != NULL) {
         OPENSSL_free(utf8);
         return FALSE;
      }
      memcpy(cn, utf8, (size_t)n);
      cn[n] = '\0';
      OPENSSL_free(utf8);
   }
   return SSLMatchHostPattern(cn, host);
}

/* Writes an address in the one spelling that the SAN comparison uses. IPv4 is dotted decimal; IPv6
   is eight hex groups without leading zeros or "::" shortening, so the bytes 20 01 0D B8 begin
   "2001:DB8". A len other than 4 is taken as 16 bytes, which the caller has to ensure. */
static void
SSLFormatIP(const unsigned char *b, int len, char *out, size_t size)
{
   if (len == 4) {
      Str_Sprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
   } else {
      Str_Sprintf(out, size, "%X:%X:%X:%X:%X:%X:%X:%X", b[0] << 8 | b[1], b[2] << 8 | b[3],
                  b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
                  b[12] << 8 | b[13], b[14] << 8 | b[15]);
   }
}

/* Looks for host among the certificate's subject alternative names of one kind, GEN_DNS or
   GEN_IPADD, and stops at the first match. hostLen must be the length of host without its
   terminator. A certificate without the extension gives FALSE. */
Bool
SSLMatchSubjectAltName(X509 *cert, int kind, const char *host, size_t hostLen)
{
   GENERAL_NAMES *names;
   Bool match = FALSE;
   int i;

   if (cert == NULL || host == NULL) {
      return FALSE;
   }
   names = X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL);
   if (names == NULL) {
      ERR_clear_error();
      return FALSE;
   }
   for (i = 0; !match && i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);

      if (name->type != kind) {
         continue;
      }
      if (kind == GEN_DNS) {
         const char *entry = (const char *)ASN1_STRING_get0_data(name->d.dNSName);
         size_t len = (size_t)ASN1_STRING_length(name->d.dNSName);
         const char *rest;

         /* An entry with an embedded NUL is passed over, and the remaining entries still get their
            chance. */
         if (entry == NULL || memchr(entry, '\0', len) != NULL) {
            continue;
         }
         if (len == hostLen && SSLEqualIgnoreCase(entry, host, len)) {
            match = TRUE;
         } else if (len >= 2 && entry[0] == '*' &&
                    (rest = memchr(host, '.', hostLen)) != NULL &&
                    memchr(entry + 2, '.', len - 2) != NULL && !SSLIsIPAddress(host)) {
            size_t restLen = hostLen - (size_t)(rest - host);

            match = len - 1 == restLen && SSLEqualIgnoreCase(entry + 1, rest, restLen);
         }
      } else if (kind == GEN_IPADD) {
         const unsigned char *b = ASN1_STRING_get0_data(name->d.iPAddress);
         int len = ASN1_STRING_length(name->d.iPAddress);
         char text[64];

         if (b == NULL || (len != 4 && len != 16)) {
            continue;
         }
         SSLFormatIP(b, len, text, sizeof text);
         /* The address is compared as text, so an IPv6 host matches when it is written out as
            SSLFormatIP does, in either letter case: "2001:db8:0:0:0:0:0:1" can match,
            "2001:db8::1" cannot. */
         match = strlen(text) == hostLen && SSLEqualIgnoreCase(text, host, hostLen);
      }
   }
   GENERAL_NAMES_free(names);
   return match;
}

/* Accepts the host if the leaf's CN, a DNS alternative name or an IP alternative name matches,
   tried in that order. An empty host name gives FALSE without recording a problem, whereas a real
   mismatch adds text and SSL_CERTERR_HOSTNAME to the state. */
Bool
SSLVerifyHostName(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state)
{
   X509 *leaf;
   size_t hostLen;

   if (state->hostName[0] == '\0') {
      return FALSE;
   }
   leaf = SSL_GetLeafCert(storeCtx);
   hostLen = Str_Strlen(state->hostName, SSL_HOSTNAME_SIZE);
   if (SSL_MatchX509SubjectName(leaf, state->hostName) ||
       SSLMatchSubjectAltName(leaf, GEN_DNS, state->hostName, hostLen) ||
       SSLMatchSubjectAltName(leaf, GEN_IPADD, state->hostName, hostLen)) {
      return TRUE;
   }
   SSLAddCertProblem(state, "Host name does not match the subject name(s) in certificate.",
                     SSL_CERTERR_HOSTNAME);
   return FALSE;
}

/* ---- The system trust store ------------------------------------------- */

static X509_STORE *
SSLSystemStore(void)
{
   X509_STORE *store;

   /* The lock makes the check and the creation one step, so two handshakes cannot both build a
      store and lose one. The returned pointer is borrowed from the cache. */
   SSL_SetStateLock(TRUE);
   if (sslSystemStore == NULL) {
      store = X509_STORE_new();
      /* ca-certificates' bundle and folder; SSL_CERT_FILE and SSL_CERT_DIR. */
      if (store != NULL && X509_STORE_set_default_paths(store) != 1) {
         ERR_clear_error();
      }
      /* If X509_STORE_new failed this stores NULL, so the next call tries again. */
      sslSystemStore = store;
   }
   store = sslSystemStore;
   SSL_SetStateLock(FALSE);
   return store;
}

/* Takes no lock and drops the cached reference, so no verification may be fetching or using the
   store at that moment. A later SSLSystemStore call would build a new one. */
void
SSLFreeExternalStore(void)
{
   X509_STORE_free(sslSystemStore);
   sslSystemStore = NULL;
}

/* Verifies the peer's chain afresh in a separate store context, leaving the handshake's own
   context and its error alone. Returns 0 for a trusted chain and nonzero bits otherwise. A failed
   verification also adds a problem to the state; set-up failures are just logged. */
uint64
SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   X509_STORE *store = SSLSystemStore();
   X509_STORE_CTX *ctx;
   int rc;

   if (chain == NULL || sk_X509_num(chain) == 0) {
      Warning("%s: Unable to create certArray.\n", __func__);
      return SSL_CERTERR_OTHER;
   }
   if (store == NULL) {
      Warning("%s: Failed to create policy.\n", __func__);
      return SSL_CERTERR_OTHER;
   }
   ctx = X509_STORE_CTX_new();
   /* The first certificate is the target and the whole chain is passed as untrusted helpers, so
      its presence there gives no certificate trust; the anchor has to come from the store. */
   if (ctx == NULL || X509_STORE_CTX_init(ctx, store, sk_X509_value(chain, 0), chain) != 1) {
      Warning("%s: Failed to create trust.\n", __func__);
      X509_STORE_CTX_free(ctx);
      ERR_clear_error();
      return SSL_CERTERR_OTHER;
   }
   /* A server's chain; the host is matched by the library, not here. */
   X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
   rc = X509_verify_cert(ctx);
   if (rc == 1) {
      X509_STORE_CTX_free(ctx);
      return 0;
   }
   /* A negative result means that verification could not be carried out, as opposed to 0, which
      means that it ran and rejected the chain. */
   if (rc < 0) {
      Warning("%s: Failed to evaluate trust.\n", __func__);
      X509_STORE_CTX_free(ctx);
      ERR_clear_error();
      return SSL_CERTERR_OTHER;
   }
   Log("%s: certificate verification failed: %d\n", __func__, X509_STORE_CTX_get_error(ctx));
   X509_STORE_CTX_free(ctx);
   ERR_clear_error();
   SSLAddCertProblem(state, "Certificate verification failed", SSL_CERTERR_OTHER);
   return SSL_CERTERR_GENERIC;
}

/* ---- The verify state -------------------------------------------------- */

void
SSLAddCertProblem(SSLCertVerifyState *state, const char *text, uint64 bits)
{
   size_t len = strlen(state->problems);

   /* Text is added while space remains, but the bits below are recorded even when the buffer is
      full, so errorBits can tell more than problems does. */
   if (len < SSL_PROBLEMS_SIZE - 2) {
      size_t room;

      if (len == 0) {
         Str_Strcat(state->problems, SSL_PROBLEM_HEADING, sizeof state->problems);
      }
      room = SSL_PROBLEMS_SIZE - 1 - strlen(state->problems);
      /* The separator is four characters long and goes in only if something can follow it. Room is
         measured again after each append, with one byte kept back for the terminator. */
      if (room > 4) {
         Str_Strcat(state->problems, "\n\n* ", sizeof state->problems);
      }
      room = SSL_PROBLEMS_SIZE - 1 - strlen(state->problems);
      if (room > 1) {
         Str_Strncat(state->problems, sizeof state->problems, text, room);
      }
   }
   state->errorBits |= bits;
}

/* Clears the results of an earlier walk and refills what depends on the leaf alone. The caller's
   inputs, hostName, expectedThumbprint and proceedOnFailure, are left as they were. */
void
SSLResetVerifyState(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state)
{
   X509 *leaf = SSL_GetLeafCert(storeCtx);

   if (!SSL_GetCertThumbprint(leaf, state->thumbprint, sizeof state->thumbprint)) {
      Warning("SSL: Error extracting the certificate thumbprint\n");
      state->thumbprint[0] = '\0';
   }
   state->trusted = FALSE;
   state->verdict = SSL_VERDICT_NOT_ACCEPTED;
   state->selfSigned =
      leaf != NULL && X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) == 0;
   state->problems[0] = '\0';
   state->errorBits = 0;
   state->checks = 0;
}

/* Compares without regard to case but expects the colon-separated form that SSL_GetCertThumbprint
   writes. The test for an empty expectation keeps an unset one from equalling a thumbprint that
   could not be computed and was left empty. */
Bool
SSL_ThumbprintMatches(const SSLCertVerifyState *state)
{
   return state->expectedThumbprint[0] != '\0' &&
          strncasecmp(state->expectedThumbprint, state->thumbprint, SSL_THUMBPRINT_SIZE) == 0;
}

Bool
SSL_CheckChainError(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state)
{
   int err = X509_STORE_CTX_get_error(storeCtx);

   if (err == X509_V_OK) {
      return TRUE;
   }
   /* The error is mapped with the leaf bits whatever its depth, so an expired intermediate is
      recorded here as SSL_CERTERR_LEAF_EXPIRED. */
   SSLAddCertProblem(state, X509_verify_cert_error_string(err), SSLMapVerifyError(err, TRUE));
   return FALSE;
}

/* Called during OpenSSL's walk from the top of the chain down to the leaf, and its result tells
   OpenSSL whether to go on. The checks of the whole chain run at the top certificate and are
   remembered in state->checks; trusted and verdict are worked out again on every call, so the
   values after the last call are the ones that count. */
Bool
SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   Bool good;

   /* Depth counts from 0 at the leaf, so in a chain of three the top is reached when 2 + 1 == 3.
      Later calls for lower certificates skip this block and keep the bits it set. The reset must
      come first, since it clears checks and supplies the thumbprint compared below. */
   if (chain == NULL ||
       X509_STORE_CTX_get_error_depth(storeCtx) + 1 == sk_X509_num(chain)) {
      SSLResetVerifyState(storeCtx, state);
      if (SSLVerifyCertAgainstExternalStore(storeCtx, state) == 0) {
         state->checks |= SSL_CHECK_SYSTEM;
      }
      if (SSLVerifyHostName(storeCtx, state)) {
         state->checks |= SSL_CHECK_HOST;
      }
      if (SSL_ThumbprintMatches(state)) {
         state->checks |= SSL_CHECK_THUMBPRINT;
      }
      state->checks |= SSL_CHECK_OPENSSL;
   }

   /* The OpenSSL bit is sticky in the failing direction: once an error clears it, later calls do
      not even reach SSL_CheckChainError, so a good leaf cannot undo a bad issuer until the next
      reset. */
   good = (state->checks & SSL_CHECK_OPENSSL) != 0 && SSL_CheckChainError(storeCtx, state);
   if (good) {
      state->checks |= SSL_CHECK_OPENSSL;
   } else {
      state->checks &= ~SSL_CHECK_OPENSSL;
   }

   /* Either verification is enough: a chain that OpenSSL rejects against the context's own store
      still counts as trusted if the system store accepts it. */
   state->trusted = good || (state->checks & SSL_CHECK_SYSTEM) != 0;
   state->verdict = SSL_VERDICT_NOT_ACCEPTED;
   /* There are two ways to acceptance: a matching thumbprint by itself, or a trusted chain
      together with a matching host. When both hold, the verdict is SSL_VERDICT_ACCEPTED. Problems
      noted on the way are wiped, so an accepted peer shows none. */
   if ((state->checks & SSL_CHECK_THUMBPRINT) != 0 ||
       (state->trusted && (state->checks & SSL_CHECK_HOST) != 0)) {
      state->problems[0] = '\0';
      state->errorBits = 0;
      state->verdict = state->trusted && (state->checks & SSL_CHECK_HOST) != 0
                          ? SSL_VERDICT_ACCEPTED
                          : SSL_VERDICT_THUMBPRINT;
      return TRUE;
   }
   /* From here on the peer has failed the checks, and the problems and error bits stay in the
      state for the caller to read even if the connection goes ahead. */
   if (state->proceedOnFailure == 1) {
      state->verdict = SSL_VERDICT_PROCEED;
      return TRUE;
   }
   if (SSL_IsVerificationRequired()) {
      return FALSE;
   }
   Warning("%s: Certificate verification is disabled, so connection will proceed despite the "
           "error\n",
           "SSL_VerifyCbHelper");
   state->verdict = SSL_VERDICT_DISABLED;
   return TRUE;
}

/* ---- The callback-style interface -------------------------------------- */

void
SSLFreeExData(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp)
{
   (void)parent;
   (void)ad;
   (void)idx;
   (void)argl;
   (void)argp;
   free(ptr);
}

static void
SSLWalkMarkIndexInit(void)
{
   sslWalkMarkIndex = X509_STORE_CTX_get_ex_new_index(0, NULL, NULL, NULL, NULL);
}

static int
SSLWalkMarkIndex(void)
{
   /* Handshakes on several threads may ask at once; pthread_once lets one of them register the
      index and makes the others wait for it. */
   pthread_once(&sslWalkMarkOnce, SSLWalkMarkIndexInit);
   return sslWalkMarkIndex;
}

static SSLVerifyCbInfo *
SSLGetCbInfo(X509_STORE_CTX *storeCtx)
{
   X509_STORE *store = X509_STORE_CTX_get0_store(storeCtx);

   return store != NULL ? X509_STORE_get_ex_data(store, SSLCallbackInfoIndex()) : NULL;
}

/* Frees the record only while the store still points to it. SSL_GetCertErrors may detach it inside
   the application callback, after which SSL_ValidateCertCb detaches again with the same pointer;
   the slot is NULL by then, so there is no second free. */
static void
SSLDetachCbInfo(X509_STORE *store, SSLVerifyCbInfo *info)
{
   if (store != NULL && X509_STORE_get_ex_data(store, SSLCallbackInfoIndex()) == info) {
      X509_STORE_set_ex_data(store, SSLCallbackInfoIndex(), NULL);
      free(info);
   }
}

/* Registers an application callback for one verification. The record sits in the context's
   certificate store, so connections of that context share it, and it is gone once the callback has
   run: call this again before the next handshake on the same context. */
void
SSL_SetVerifyCb(SSL_CTX *ctx, SSLVerifyCb callback, void *data)
{
   X509_STORE *store = SSL_CTX_get_cert_store(ctx);
   SSLVerifyCbInfo *info;
   SSLVerifyCbInfo *old;

   Log("%s: ctx=%p func=%p data=%p\n", __func__, (void *)ctx, (void *)callback, data);
   SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSL_ValidateCertCb);
   info = Util_CallocOrPanic(1, sizeof *info);
   info->callback = callback;
   info->data = data;
   old = X509_STORE_get_ex_data(store, SSLCallbackInfoIndex());
   /* The new record goes in before the old one is freed, so the slot does not point at freed
      memory in between. */
   X509_STORE_set_ex_data(store, SSLCallbackInfoIndex(), info);
   free(old);
}

/*
 * OpenSSL may call once more in the same walk after the application callback
 * ran and its record is gone (a lone leaf with an unknown issuer: errors 20
 * and 21, then its success at depth 0). The store context is marked when the
 * callback runs, and such later calls keep OpenSSL's own result.
 */
int
SSL_ValidateCertCb(int preverifyOk, X509_STORE_CTX *storeCtx)
{
   SSLVerifyCbInfo *info = SSLGetCbInfo(storeCtx);
   int depth = X509_STORE_CTX_get_error_depth(storeCtx);
   Bool due;
   int result;

   if (info == NULL) {
      if (X509_STORE_CTX_get_ex_data(storeCtx, SSLWalkMarkIndex()) != NULL) {
         return preverifyOk;
      }
      NOT_IMPLEMENTED();
   }
   if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(storeCtx)) &
        X509_V_FLAG_POLICY_CHECK) != 0) {
      NOT_IMPLEMENTED();
   }
   /* OpenSSL reports success at depth 0 last, which makes that the moment to ask the application,
      with the errors of the whole chain gathered. */
   if (preverifyOk) {
      due = depth == 0;
      result = preverifyOk;
   } else {
      int err = X509_STORE_CTX_get_error(storeCtx);

      /* Errors are noted and then overridden so that the walk continues. With an expired
         intermediate at depth 1, SSL_CERTERR_CHAIN_EXPIRED is recorded, the context's error is
         reset and 1 is returned; the application sees the bit later, when the walk reaches the
         leaf. */
      info->errors |= SSLMapVerifyError(err, depth == 0);
      X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
      /* This error is the one that triggers the callback at once instead of waiting for a success
         at depth 0. */
      due = err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
      result = 1;
   }
   if (due) {
      if (info->called) {
         Panic("%s: Bogus attempt to call callback twice!\n", __func__);
      }
      info->called = TRUE;
      /* Needed because the record is about to go away: later calls tell this case from a missing
         SSL_SetVerifyCb by the mark. The value 1 is just a non-NULL flag, and the index was
         registered without a free function, so nothing tries to release it. */
      X509_STORE_CTX_set_ex_data(storeCtx, SSLWalkMarkIndex(), (void *)1);
      /* The application's answer replaces the result and so decides whether OpenSSL accepts the
         chain. */
      result = info->callback(storeCtx, X509_STORE_CTX_get_current_cert(storeCtx), info->data);
      SSLDetachCbInfo(X509_STORE_CTX_get0_store(storeCtx), info);
   }
   return result;
}

/* Signature algorithms taken as safe (SHA-1 ones are not). */
static Bool
SSLSafeSignature(int nid)
{
   switch (nid) {
   case NID_ripemd160WithRSA:
   case NID_sha256WithRSAEncryption:
   case NID_sha384WithRSAEncryption:
   case NID_sha512WithRSAEncryption:
   case NID_sha224WithRSAEncryption:
   case NID_ecdsa_with_SHA224:
   case NID_ecdsa_with_SHA256:
   case NID_ecdsa_with_SHA384:
   case NID_ecdsa_with_SHA512:
   case NID_dsa_with_SHA224:
   case NID_dsa_with_SHA256:
      return TRUE;
   /* Algorithms not listed are reported as unsafe, so accepting a new one means adding its NID
      above. */
   default:
      return FALSE;
   }
}

/* Returns the bits for a weak key and an unlisted signature algorithm, which can both be set. The
   host is used for the log text alone. The key is borrowed from the certificate and must not be
   freed. */
static uint64
SSLCheckKeySizeAndAlgorithm(X509 *cert, const char *host)
{
   EVP_PKEY *key = X509_get0_pubkey(cert);
   uint64 bits = 0;
   int nid;

   if (key == NULL) {
      Warning("%s: Failed to get EVP_PKEY from X509 cert for '%s'.\n", "SSL_GetCertErrors",
              host);
      ERR_clear_error();
      return SSL_CERTERR_GENERIC;
   }
   /* Key strength in security bits: below 80 is a short key (RSA < 1024). */
   if (EVP_PKEY_get_security_bits(key) < 80) {
      bits |= SSL_CERTERR_KEY_TOO_SHORT;
   }
   nid = X509_get_signature_nid(cert);
   if (!SSLSafeSignature(nid)) {
      Warning("%s: Certificate for '%s' uses unsafe digest algorithm (NID=%d)\n",
              "SSL_GetCertErrors", host, nid);
      bits |= SSL_CERTERR_UNSAFE_ALGORITHM;
   }
   return bits;
}

uint64
SSLCheckIntermediateCAs(X509_STORE_CTX *storeCtx)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   uint64 bits = 0;
   int n = chain != NULL ? sk_X509_num(chain) : 0;
   int i;

   /* Skips the leaf at index 0 and the top at n - 1. A chain of four checks indexes 1 and 2;
      chains of two or fewer have nothing to check. */
   for (i = 1; i < n - 1; i++) {
      X509 *cert = sk_X509_value(chain, i);
      uint32_t flags;

      X509_check_ca(cert);
      flags = X509_get_extension_flags(cert);
      /* Basic constraints must be present and must say CA; a certificate that lacks the extension
         is reported just like one that denies being a CA. */
      if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) == 0) {
         bits |= SSL_CERTERR_CHAIN_NOT_CA;
      }
      /* The presence flag is tested separately because X509_get_key_usage returns all bits set
         when the extension is absent, which would otherwise look like permission to sign
         certificates. */
      if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) {
         bits |= SSL_CERTERR_CHAIN_INVALID;
      }
   }
   return bits;
}

Bool
SSLCertHasExtKeyUsage(X509 *cert, int nid)
{
   EXTENDED_KEY_USAGE *eku;
   Bool found = FALSE;
   int i;

   X509_check_ca(cert);
   /* A certificate without the extension is not restricted, so any usage is allowed. If the
      extension is there but cannot be decoded, the answer below is FALSE. */
   if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) {
      return TRUE;
   }
   eku = X509_get_ext_d2i(cert, NID_ext_key_usage, NULL, NULL);
   if (eku == NULL) {
      ERR_clear_error();
      return FALSE;
   }
   for (i = 0; !found && i < sk_ASN1_OBJECT_num(eku); i++) {
      /* Compares exact identifiers, so an entry for "any extended key usage" does not count as the
         wanted one. */
      found = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == nid;
   }
   EXTENDED_KEY_USAGE_free(eku);
   return found;
}

/* For use inside the application callback, while the record from SSL_SetVerifyCb still exists.
   Combines checks of the certificate itself with the errors gathered during the walk; 0 means
   acceptable. Reaching the end detaches the record, so a further call in the same callback finds
   none; the early returns leave that to SSL_ValidateCertCb. */
SSLCertErrors
SSL_GetCertErrors(X509_STORE_CTX *storeCtx, X509 *cert, const char *host,
                  const char *expectedThumbprint)
{
   SSLVerifyCbInfo *info = SSLGetCbInfo(storeCtx);
   char thumbprint[SSL_THUMBPRINT_SIZE];
   SSLCertErrors bits = 0;
   long version;

   if (info == NULL) {
      NOT_IMPLEMENTED();
   }
   if (!SSL_IsVerificationRequired()) {
      return 0;
   }
   if (host == NULL) {
      host = "";
   }
   if (!SSL_GetCertThumbprint(cert, thumbprint, sizeof thumbprint)) {
      Warning("%s: SSL_GetCertThumbprint failed.\n", __func__);
      return SSL_CERTERR_GENERIC;
   }
   version = X509_get_version(cert);
   /* The encoded version counts from zero, so 2 means X.509 v3 and the log message adds one. */
   if (version != 2) {
      Warning("%s: X509 certificate for '%s' has version %ld (0x%lx)\n", __func__, host,
              version + 1, (unsigned long)version);
      bits |= SSL_CERTERR_NOT_V3;
   }
   bits |= SSLCheckKeySizeAndAlgorithm(cert, host);
   /* A matching thumbprint overrides everything, including the version and key bits already
      collected and the errors from OpenSSL's walk. */
   if (expectedThumbprint != NULL && expectedThumbprint[0] != '\0' &&
       strncasecmp(expectedThumbprint, thumbprint, SSL_THUMBPRINT_SIZE) == 0) {
      return 0;
   }
   if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0) {
      bits |= SSL_CERTERR_SELFSIGNED;
   }
   bits |= SSLCheckIntermediateCAs(storeCtx);
   if (!SSLCertHasExtKeyUsage(cert, NID_server_auth)) {
      bits |= SSL_CERTERR_NO_SERVER_AUTH;
   }
   if (!SSL_MatchX509SubjectName(cert, host)) {
      bits |= SSL_CERTERR_HOSTNAME;
   }
   if (info->errors != 0) {
      Log("%s: OpenSSL internal validation failed! state->errors is %llu\n", __func__,
          (unsigned long long)info->errors);
      bits |= info->errors;
   }
   /* Has to follow the reads of info->errors, because it may free the record. */
   SSLDetachCbInfo(X509_STORE_CTX_get0_store(storeCtx), info);
   return bits;
}
