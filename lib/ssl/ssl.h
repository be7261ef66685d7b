/*
 * The security library's SSL layer: one-time set-up over the system's
 * OpenSSL 3, the default context with its protocol options, certificate,
 * key and Diffie-Hellman files, SSL connections over a socket, and the
 * verification of a peer's certificate chain (OpenSSL, the system trust
 * store, the host name and a pinned thumbprint).
 *
 * Every user calls SSL_Init first. OpenSSL's own types appear only as
 * opaque pointers: including this header does not pull in OpenSSL.
 */
#ifndef LMR_SSL_SSL_H
#define LMR_SSL_SSL_H

#include <sys/types.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef struct ssl_st SSL;
/* The struct tags are OpenSSL's own, so a source file may include this header and OpenSSL's
   together and the typedefs agree. */
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct dh_st DH;
typedef struct bio_st BIO;
typedef struct ULockRecLock ULockRecLock;

/* ---- Set-up ------------------------------------------------------------ */

/* Returns the library folder (new memory, freed by SSL_Init). */
typedef char *(*SSLLibFn)(const char *data, const char *arg);

/* Without getLibFn, data names the library folder; NULL selects the built-in one. */
void SSL_Init(SSLLibFn getLibFn, const char *data, const char *arg);
/* Call it when no other thread uses the layer any more. */
void SSL_Exit(void);
void SSL_SetStateLock(Bool acquire);
Bool SSL_IsStateLocked(void);
SSL_CTX *SSL_GetDefaultContext(void);
int SSL_GetVerifyStateIndex(void);
void SSL_SetCompression(int on);
int SSL_SetCipherList(const char *list);
Bool SSL_LoadVerifyLocations(SSL_CTX *ctx, const char *caFile, const char *caDir);
void SSL_SetCertAndKeyFiles(const char *certFile, const char *keyFile);
/* The caller frees both strings; either pointer may be NULL if that name isn't wanted. */
void SSL_GetCertAndKeyFiles(char **certFile, char **keyFile);
void SSL_SetAuxFiles(const char *first, const char *second);
void SSL_GetAuxFiles(char **first, char **second);
void SSL_SetDHParamFiles(const char *dh512File, const char *dh1024File);
void SSL_SetLoadMechanism(int mechanism);
void SSL_SetRequireCerts(int require);
/* Lets a server find out about unusable certificate files before its first accept, which would
   otherwise load them. */
Bool SSL_EnsureCertificatesLoaded(void);
/* Parses PEM texts into the default context, own certificate first. Returns nothing: failures
   appear in the log. */
void SSL_SetCertChain(char **certs, int count);
void SSL_SetTmpDHCallback(SSL *ssl);

/* ---- Certificate verification ------------------------------------------ */

typedef uint64 SSLCertErrors;

#define SSL_HOSTNAME_SIZE 512
#define SSL_THUMBPRINT_SIZE 61
#define SSL_PROBLEMS_SIZE 512

/* verdict */
#define SSL_VERDICT_NOT_ACCEPTED 1
/* Verdicts are plain numbers that exclude one another; they are not to be combined like the check
   bits below. */
#define SSL_VERDICT_DISABLED 2
#define SSL_VERDICT_PROCEED 3
#define SSL_VERDICT_THUMBPRINT 4
#define SSL_VERDICT_ACCEPTED 5

/* checks */
#define SSL_CHECK_OPENSSL 1
/* Check values are single bits, so one int32 can hold several: OpenSSL and host together are 1 | 4
   = 5. */
#define SSL_CHECK_SYSTEM 2
#define SSL_CHECK_HOST 4
#define SSL_CHECK_THUMBPRINT 8

/* SSLCertErrors bits (chain / leaf where they differ). */
#define SSL_CERTERR_SELFSIGNED 0x1ULL
#define SSL_CERTERR_HOSTNAME 0x2ULL
#define SSL_CERTERR_CHAIN_EXPIRED 0x4ULL
#define SSL_CERTERR_CHAIN_REVOKED 0x10ULL
#define SSL_CERTERR_CHAIN_SIGNATURE 0x20ULL
#define SSL_CERTERR_CHAIN_INVALID 0x40ULL
#define SSL_CERTERR_CHAIN_ISSUER 0x80ULL
#define SSL_CERTERR_CHAIN_CRL 0x100ULL
#define SSL_CERTERR_CHAIN_PATHLEN 0x200ULL
#define SSL_CERTERR_CHAIN_UNTRUSTED 0x400ULL
#define SSL_CERTERR_CHAIN_NOT_CA 0x2000ULL
#define SSL_CERTERR_CHAIN_CRITICAL 0x200000ULL
/* From here to LEAF_UNTRUSTED a leaf bit is its chain bit shifted left by 20: 0x4 becomes
   0x400000, 0x400 becomes 0x40000000. The shift doesn't hold for CRITICAL, and CHAIN_NOT_CA has no
   leaf twin. */
#define SSL_CERTERR_LEAF_EXPIRED 0x400000ULL
#define SSL_CERTERR_LEAF_REVOKED 0x1000000ULL
#define SSL_CERTERR_LEAF_SIGNATURE 0x2000000ULL
#define SSL_CERTERR_LEAF_INVALID 0x4000000ULL
#define SSL_CERTERR_LEAF_ISSUER 0x8000000ULL
#define SSL_CERTERR_LEAF_CRL 0x10000000ULL
#define SSL_CERTERR_LEAF_PATHLEN 0x20000000ULL
#define SSL_CERTERR_LEAF_UNTRUSTED 0x40000000ULL
/* From this bit on the values no longer fit in 32 bits, so the set must be kept in SSLCertErrors
   and not in an int. */
#define SSL_CERTERR_GENERIC 0x800000000ULL
#define SSL_CERTERR_KEY_TOO_SHORT 0x1000000000ULL
#define SSL_CERTERR_UNSAFE_ALGORITHM 0x2000000000ULL
#define SSL_CERTERR_NOT_V3 0x4000000000ULL
#define SSL_CERTERR_NO_SERVER_AUTH 0x8000000000ULL
#define SSL_CERTERR_LEAF_CRITICAL 0x10000000000ULL
/* The top bit of the 64: converted to a signed type, the set would turn negative. */
#define SSL_CERTERR_OTHER 0x8000000000000000ULL

/* Supplied by the caller and attached to the connection for the handshake, so it must stay alive
   until the connect call returns. The same state is passed at each verify callback of that
   handshake. */
typedef struct SSLCertVerifyState {
   char hostName[SSL_HOSTNAME_SIZE];
   char expectedThumbprint[SSL_THUMBPRINT_SIZE];
   int32 proceedOnFailure;
   char thumbprint[SSL_THUMBPRINT_SIZE];
   Bool trusted;
   int32 verdict;
   Bool selfSigned;
   char problems[SSL_PROBLEMS_SIZE];
   SSLCertErrors errorBits;
   int32 checks;
} SSLCertVerifyState;

/* Holds pointers, so plain assignment would share the buffers; duplicate with SSL_CopyDERCert and
   release with SSL_FreeDERCert. */
typedef struct SSLDERCert {
   /* DER is binary and may contain zero bytes: this length, not strlen, gives its size. */
   uint64 derLen;
   unsigned char *der;
   char *thumbprint; /* SSL_THUMBPRINT_SIZE bytes */
} SSLDERCert;

/* The application callback of SSL_SetVerifyCb: 1 accepts, 0 refuses. */
typedef int (*SSLVerifyCb)(X509_STORE_CTX *storeCtx, X509 *cert, void *data);

/* TRUE lets the handshake go on; the connect callback turns it into OpenSSL's 1, and FALSE into 0. */
Bool SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state);
Bool SSL_GetCertThumbprint(X509 *cert, char *buf, size_t size);
Bool SSL_MatchX509SubjectName(X509 *cert, const char *host);
Bool SSL_CheckChainError(X509_STORE_CTX *storeCtx, SSLCertVerifyState *state);
Bool SSL_ThumbprintMatches(const SSLCertVerifyState *state);
X509 *SSL_GetLeafCert(X509_STORE_CTX *storeCtx);
X509 *SSL_GetTopCert(X509_STORE_CTX *storeCtx);
int SSL_GetDepthFromTop(X509_STORE_CTX *storeCtx);
void SSL_SetVerificationEnabled(int enabled);
int SSL_GetVerificationEnabled(void);
void SSL_SetVerificationOverride(int override);
int SSL_GetVerificationOverride(void);
Bool SSL_IsVerificationRequired(void);
void SSL_SetVerifyCb(SSL_CTX *ctx, SSLVerifyCb callback, void *data);
int SSL_ValidateCertCb(int preverifyOk, X509_STORE_CTX *storeCtx);
SSLCertErrors SSL_GetCertErrors(X509_STORE_CTX *storeCtx, X509 *cert, const char *host,
                                const char *expectedThumbprint);
SSLDERCert *SSL_GetDERCert(X509 *cert);
void SSL_FreeDERCert(SSLDERCert *cert);
SSLDERCert *SSL_CopyDERCert(const SSLDERCert *cert);
Bool SSL_GetContextCertThumbprint(SSL_CTX *ctx, char *buf, size_t size);

/* ---- Connections ------------------------------------------------------- */

typedef struct SSLConnection {
   /* NULL until a connect or accept starts; owned by the connection and freed in SSL_Shutdown. */
   SSL *sslCnx;
   int32 fd;
   /* Chooses between TLS and the bare socket. A client sets it after the handshake, a server
      before it. */
   Bool encrypted;
   Bool closeOnShutdown;
   /* Once set it stays set: reads and writes then fail with EPERM. */
   Bool failed;
   Bool eofLogged;
   /* An SSL_PENDING_ value, guarded by lock. */
   int32 pendingOp;
   /* Result code of the latest TLS operation, SSL_ERROR_NONE if it succeeded. Plain socket calls
      leave it alone and report through errno. */
   int32 lastError;
   /* Taken by SSL_SafeRead and SSL_SafeWrite; the other calls don't take it and give no protection
      between threads. */
   ULockRecLock *lock;
} SSLConnection;

SSLConnection *SSL_New(int fd, Bool closeOnShutdown);
/* Connects without verifying the server: use SSL_ConnectAndVerify. */
Bool SSL_Connect(SSLConnection *conn) __attribute__((deprecated("use SSL_ConnectAndVerify")));
/* With a NULL state no verification is set up for the connection, and the context's own setting
   applies. */
Bool SSL_ConnectAndVerify(SSLConnection *conn, SSLCertVerifyState *state);
Bool SSL_ConnectAndVerifyWithCtx(SSLConnection *conn, SSLCertVerifyState *state, SSL_CTX *ctx);
Bool SSL_CheckPeerCert(SSLConnection *conn, const char *host, Bool allowSelfSigned);
Bool SSL_Accept(SSLConnection *conn);
/* TRUE means the connection is set up, not that the handshake is over: follow with
   SSL_CompleteAccept. */
Bool SSL_AcceptWithCtx(SSLConnection *conn, SSL_CTX *ctx);
Bool SSL_CompleteAccept(SSLConnection *conn);
int SSL_Read(SSLConnection *conn, char *buf, size_t num);
/* The caller owns the descriptor put in *fd, which is -1 if none came. */
int SSL_RecvDataAndFd(SSLConnection *conn, char *buf, size_t num, int *fd);
int SSL_WriteWithLog(SSLConnection *conn, const char *buf, size_t num, Bool logErrors);
int SSL_Write(SSLConnection *conn, const char *buf, size_t num);
/* Unlike SSL_Read, which returns -1 with EAGAIN, the guarded calls return 0 for "try again later"
   and -1 once the connection has failed. */
int SSL_SafeRead(SSLConnection *conn, void *buf, size_t num);
int SSL_SafeWrite(SSLConnection *conn, const void *buf, size_t num);
int SSL_Pending(SSLConnection *conn);
void SSL_SetCloseOnShutdownFlag(SSLConnection *conn);
/* Frees conn itself, so the pointer is dead afterwards. Returns the result of close, or 0 if the
   socket is left open. */
int SSL_Shutdown(SSLConnection *conn);
int SSL_GetFd(SSLConnection *conn);
/* This and the SSL_Want calls need a connection on which a handshake was started. */
long SSL_SetMode(SSLConnection *conn, long mode);
int SSL_Want(SSLConnection *conn);
Bool SSL_WantWrite(SSLConnection *conn);
Bool SSL_WantRead(SSLConnection *conn);

LMR_BASE_END_C

#endif
