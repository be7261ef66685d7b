/*
 * SSL connections: one connected socket and, once a handshake has been
 * started on it, one OpenSSL connection. Until the client handshake succeeds
 * or the accept is set up, reads and writes go straight to the socket. The
 * client handshake runs in blocking style over a non-blocking socket by
 * retrying every 100 ms for at most 120 seconds.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "ssl/sslInt.h"
#include "ulock/ulock.h"

#define SSL_CONNECTION_LOCK_RANK 0xfeffffffu

/* At 0.1 s a step, the 120 s limit allows about 1200 retries. SSL_CompleteAccept sleeps for the
   same step. */
uint32 sslConnectPollUsec = 100000;
uint32 sslConnectLimitSec = 120;

enum { SSL_PENDING_NONE = 0, SSL_PENDING_READ = 1, SSL_PENDING_WRITE = 2 };

/*
 * SSL_get_error, with OpenSSL 3's report of an end of file without
 * close_notify read as the system-call error it was before (5).
 */
static int
SSLGetError(SSL *ssl, int ret)
{
   /* Must directly follow the operation on the same thread, because the verdict depends on that
      thread's error queue. */
   int e = SSL_get_error(ssl, ret);

   /* A peer that just closes its socket would otherwise count as a protocol error, and the callers
      would log it as an unknown SSL error. The queue is cleared so the entry doesn't taint the
      next call. */
   if (e == SSL_ERROR_SSL &&
       ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      e = SSL_ERROR_SYSCALL;
   }
   return e;
}

static void
SSLUnknownError(void)
{
   Warning("SSL: Unknown SSL Error\n");
   SSLLogErrors(FALSE);
}

static uint64
SSLNowSeconds(void)
{
   struct timespec ts;

   /* The monotonic clock keeps the connect limit right when the wall clock is changed. */
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64)ts.tv_sec;
}

/* Takes a socket that is already connected. Zeroed memory gives the start state: no TLS object,
   not encrypted, not failed, nothing pending. Release with SSL_Shutdown. */
SSLConnection *
SSL_New(int fd, Bool closeOnShutdown)
{
   SSLConnection *conn;

   SSLCheckLockingCallback();
   conn = Util_CallocOrPanic(1, sizeof *conn);
   conn->fd = fd;
   conn->closeOnShutdown = closeOnShutdown;
   conn->lock = ULock_CreateRecLock("sslConnectionLock", SSL_CONNECTION_LOCK_RANK);
   if (conn->lock == NULL) {
      NOT_IMPLEMENTED();
   }
   return conn;
}

/* OpenSSL calls this during SSL_connect with its own result, which is set aside:
   SSL_VerifyCbHelper decides from the store context and the caller's state. The state is found
   through the connection's ex-data; if either is absent, the certificate is refused. */
static int
SSLConnectVerifyCb(int preverifyOk, X509_STORE_CTX *storeCtx)
{
   SSL *ssl = X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx());
   SSLCertVerifyState *state;

   (void)preverifyOk;
   if (ssl == NULL) {
      return 0;
   }
   state = SSL_get_ex_data(ssl, SSL_GetVerifyStateIndex());
   if (state == NULL) {
      return 0;
   }
   return SSL_VerifyCbHelper(storeCtx, state) ? 1 : 0;
}

/* Runs the whole client handshake. On failure conn is marked failed but keeps its TLS object, so
   the caller must still call SSL_Shutdown. */
Bool
SSL_ConnectAndVerifyWithCtx(SSLConnection *conn, SSLCertVerifyState *state, SSL_CTX *ctx)
{
   Bool result = FALSE;
   uint64 start;
   int e;

   ASSERT(SSLIsInitialized());
   SSLCheckLockingCallback();

   conn->sslCnx = SSL_new(ctx);
   if (conn->sslCnx == NULL) {
      SSLLogErrors(TRUE);
      Warning("Error creating sslCnx from ctx\n");
      goto failed;
   }
   SSL_set_connect_state(conn->sslCnx);
   if (state != NULL) {
      /* Both must be in place before SSL_connect, since the callback runs inside it. */
      SSL_set_ex_data(conn->sslCnx, SSL_GetVerifyStateIndex(), state);
      SSL_set_verify(conn->sslCnx, SSL_VERIFY_PEER, SSLConnectVerifyCb);
   }
   if (SSL_set_fd(conn->sslCnx, conn->fd) != 1) {
      SSLLogErrors(TRUE);
      Warning("Error setting fd for SSL connection\n");
      goto failed;
   }
   /* On a blocking socket this first try normally settles the handshake and the loop is skipped. */
   conn->lastError = SSLGetError(conn->sslCnx, SSL_connect(conn->sslCnx));
   start = SSLNowSeconds();
   while (conn->lastError == SSL_ERROR_WANT_READ || conn->lastError == SSL_ERROR_WANT_WRITE) {
      /* Checked before each sleep. When time runs out, lastError still says WANT_READ or
         WANT_WRITE, so the code below treats it as a failed connect. */
      if (SSLNowSeconds() - start >= sslConnectLimitSec) {
         break;
      }
      Util_SleepMicroseconds(sslConnectPollUsec);
      e = SSLGetError(conn->sslCnx, SSL_connect(conn->sslCnx));
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
         errno = EAGAIN;
         conn->lastError = e;
      } else if (e == SSL_ERROR_SSL) {
         Warning("SSL: Unknown SSL Error\n");
         SSLLogErrors(FALSE);
         conn->lastError = e;
         /* SSL_ERROR_NONE also arrives here and ends the loop; success is sorted out afterwards. */
         break;
      } else {
         conn->lastError = e;
         break;
      }
   }
   if (conn->lastError == SSL_ERROR_NONE) {
      const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->sslCnx);

      (void)SSL_CIPHER_get_bits(cipher, NULL);
      (void)SSL_CIPHER_get_name(cipher);
      /* From now on reads and writes go through TLS instead of the bare socket. */
      conn->encrypted = TRUE;
      result = TRUE;
      goto done;
   }
   SSLLogErrors(TRUE);
   Warning("SSL: connect failed\n");

failed:
   conn->failed = TRUE;
   result = FALSE;

done:
   /* A failed SSL_new leads here too, with no object to detach from. */
   if (conn->sslCnx != NULL) {
      /* Nothing reaches the caller's state after the call. */
      SSL_set_ex_data(conn->sslCnx, SSL_GetVerifyStateIndex(), NULL);
   }
   return result;
}

Bool
SSL_ConnectAndVerify(SSLConnection *conn, SSLCertVerifyState *state)
{
   return SSL_ConnectAndVerifyWithCtx(conn, state, SSL_GetDefaultContext());
}

/* Passes no state, so no verify callback is installed and the peer's certificate isn't judged by
   this layer. */
Bool
SSL_Connect(SSLConnection *conn)
{
   Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
   return SSL_ConnectAndVerifyWithCtx(conn, NULL, SSL_GetDefaultContext());
}

/*
 * After a handshake: the chain verified (self-signed allowed on request) and
 * the host matched against the leaf's common name and subject-alternative
 * names.
 */
Bool
SSL_CheckPeerCert(SSLConnection *conn, const char *host, Bool allowSelfSigned)
{
   long v;
   X509 *peer;
   Bool match;

   if (conn->sslCnx == NULL) {
      return FALSE;
   }
   /* OpenSSL also reports X509_V_OK when the peer sent no certificate, so the NULL test on peer
      further down is needed as well. */
   v = SSL_get_verify_result(conn->sslCnx);
   if (v != X509_V_OK) {
      /* allowSelfSigned excuses these two results alone; an expired certificate, for instance, is
         still refused. The host must match in either case. */
      if (allowSelfSigned && (v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
         Warning("SSL: Self signed certificate in chain\n");
      } else {
         Warning("SSL: Peer certificate does not verify (%d)\n", (int)v);
         return FALSE;
      }
   }
   /* The get1 form adds a reference, which is dropped at the end. */
   peer = SSL_get1_peer_certificate(conn->sslCnx);
   if (peer == NULL) {
      Warning("SSL: Could not get the peer certificate\n");
      return FALSE;
   }
   /* Tried in turn until one matches: subject name, DNS alternative name, IP alternative name. A
      NULL host matches nothing. strnlen caps the length passed on at 512. */
   match = host != NULL &&
           (SSL_MatchX509SubjectName(peer, host) ||
            SSLMatchSubjectAltName(peer, GEN_DNS, host, strnlen(host, SSL_HOSTNAME_SIZE)) ||
            SSLMatchSubjectAltName(peer, GEN_IPADD, host, strnlen(host, SSL_HOSTNAME_SIZE)));
   if (!match) {
      /* Starts out empty because OpenSSL leaves the buffer untouched if the subject has no common
         name. */
      char cn[256] = "";

      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      Warning("SSL: Peer common name does not match host (%s != %s)!\n", cn,
              host != NULL ? host : "");
   }
   X509_free(peer);
   return match;
}

/* ---- Server side ------------------------------------------------------- */

static Bool
SSLSetupAccept(SSLConnection *conn, SSL_CTX *ctx)
{
   SSLCheckLockingCallback();
   /* The certificate files are loaded at the first accept on the default context. A context of the
      caller's own must bring its certificate along. */
   if (ctx == SSL_GetDefaultContext() && !SSLCertificatesLoaded()) {
      if (SSLLoadCertificates(ctx)) {
         SSLSetCertificatesLoaded();
      } else if (SSLRequireCerts() != 0) {
         conn->failed = TRUE;
         return FALSE;
      }
   }
   conn->sslCnx = SSL_new(ctx);
   if (conn->sslCnx == NULL) {
      SSLLogErrors(TRUE);
      Warning("Error Creating SSL connection structure\n");
      conn->failed = TRUE;
      return FALSE;
   }
   SSL_set_accept_state(conn->sslCnx);
   if (SSL_set_fd(conn->sslCnx, conn->fd) != 1) {
      SSLLogErrors(TRUE);
      Warning("Error setting fd for SSL connection\n");
      conn->failed = TRUE;
      return FALSE;
   }
   /* Set before the handshake is done, so that no plain byte is exchanged in between: an early
      SSL_read or SSL_write carries on with the handshake itself. */
   conn->encrypted = TRUE;
   return TRUE;
}

/* One handshake step: 1 when finished, 0 when the socket must be waited for, -1 when the
   connection has failed. */
static int
SSLTryAccept(SSLConnection *conn)
{
   /* SSL_get_error looks at the queue, so an entry left by earlier work on this thread could make
      a good accept look failed. */
   ERR_clear_error();
   conn->lastError = SSLGetError(conn->sslCnx, SSL_accept(conn->sslCnx));
   if (conn->lastError == SSL_ERROR_NONE) {
      return 1;
   }
   if (conn->lastError == SSL_ERROR_WANT_READ || conn->lastError == SSL_ERROR_WANT_WRITE) {
      return 0;
   }
   conn->failed = TRUE;
   SSLLogErrors(FALSE);
   return -1;
}

/* Does the set-up and one handshake step without waiting. A step that fails shows in conn->failed,
   which SSL_CompleteAccept checks first. */
Bool
SSL_AcceptWithCtx(SSLConnection *conn, SSL_CTX *ctx)
{
   if (!SSLSetupAccept(conn, ctx)) {
      return FALSE;
   }
   (void)SSLTryAccept(conn);
   return TRUE;
}

Bool
SSL_Accept(SSLConnection *conn)
{
   return SSL_AcceptWithCtx(conn, SSL_GetDefaultContext());
}

/* Finishes what SSL_AcceptWithCtx began, sleeping between steps, so it blocks the calling thread.
   If the first step already succeeded, lastError is SSL_ERROR_NONE and it returns at once. */
Bool
SSL_CompleteAccept(SSLConnection *conn)
{
   if (conn->failed) {
      errno = EPERM;
      return FALSE;
   }
   while (conn->lastError != SSL_ERROR_NONE) {
      if (conn->lastError != SSL_ERROR_WANT_READ && conn->lastError != SSL_ERROR_WANT_WRITE) {
         conn->failed = TRUE;
         return FALSE;
      }
      Util_SleepMicroseconds(sslConnectPollUsec);
      conn->lastError = SSLGetError(conn->sslCnx, SSL_accept(conn->sslCnx));
   }
   return TRUE;
}

/* ---- Reading and writing ----------------------------------------------- */

static int
SSLEncryptedRead(SSLConnection *conn, char *buf, size_t num)
{
   /* OpenSSL takes an int length, so a larger request is cut to INT32_MAX; the caller sees a short
      read. */
   int n = SSL_read(conn->sslCnx, buf, num > INT32_MAX ? INT32_MAX : (int)num);
   int e = SSLGetError(conn->sslCnx, n);

   if (e == SSL_ERROR_SSL) {
      SSLUnknownError();
   } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
   }
   conn->lastError = e;
   /* An orderly close by the peer comes back as -1 too, with SSL_ERROR_ZERO_RETURN in lastError,
      whereas a plain socket read returns 0 at the end. */
   return e == SSL_ERROR_NONE ? n : -1;
}

/* A plain end of file: noted once per connection. */
static void
SSLPlainEof(SSLConnection *conn)
{
   /* The empty write sends no data; it merely tests whether the socket still takes writes. This
      function just logs: neither the socket nor conn->failed changes, and SSL_Read still returns
      0. */
   if (write(conn->fd, "", 0) == 0 && !conn->eofLogged) {
      Log("Error: Encountered Apple bug #5202831.  Disconnecting.\n");
      conn->eofLogged = TRUE;
   }
}

int
SSL_Read(SSLConnection *conn, char *buf, size_t num)
{
   ssize_t n;

   SSLCheckLockingCallback();
   if (conn->failed) {
      errno = EPERM;
      return -1;
   }
   if (conn->encrypted) {
      return SSLEncryptedRead(conn, buf, num);
   }
   /* Retry conditions reach the caller as read's own -1 and errno; lastError isn't touched here. */
   n = read(conn->fd, buf, num > INT32_MAX ? INT32_MAX : num);
   if (n == 0) {
      SSLPlainEof(conn);
   }
   return (int)n;
}

int
SSL_RecvDataAndFd(SSLConnection *conn, char *buf, size_t num, int *fd)
{
   /* The union gives the byte buffer the alignment that a cmsghdr needs. */
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   struct iovec iov;
   struct msghdr msg;
   struct cmsghdr *cmsg;
   ssize_t n;

   SSLCheckLockingCallback();
   *fd = -1;
   if (conn->failed) {
      errno = EPERM;
      return -1;
   }
   /* Descriptors travel beside plain socket data only, so over TLS *fd stays -1. */
   if (conn->encrypted) {
      return SSLEncryptedRead(conn, buf, num);
   }
   memset(&msg, 0, sizeof msg);
   memset(&control, 0, sizeof control);
   iov.iov_base = buf;
   iov.iov_len = num > INT32_MAX ? INT32_MAX : num;
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   /* The flag marks received descriptors close-on-exec at once, leaving no moment in which a child
      process could inherit them. */
   n = recvmsg(conn->fd, &msg, MSG_CMSG_CLOEXEC);
   if (n < 0) {
      return (int)n;
   }
   for (cmsg = CMSG_FIRSTHDR(&msg); cmsg != NULL; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
          cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
         /* Padding can let in more than was asked for: with a 16-byte header and 8-byte alignment,
            CMSG_SPACE(4) is 24, and (24 - 16) / 4 = 2 descriptors fit. Hence the loop over count. */
         size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         size_t i;

         for (i = 0; i < count; i++) {
            int received;

            /* Copied by memcpy because the data area isn't guaranteed to be aligned for an int. */
            memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof received);
            if (*fd < 0) {
               *fd = received;
            } else {
               /* Room is made for one descriptor; any other is not kept open. */
               close(received);
            }
         }
      }
   }
   return (int)n;
}

/* Returns the bytes written, possibly fewer than num, or -1. logErrors adds log lines, yet an
   SSL_ERROR_SSL is logged either way. */
int
SSL_WriteWithLog(SSLConnection *conn, const char *buf, size_t num, Bool logErrors)
{
   int n;
   int e;

   SSLCheckLockingCallback();
   if (conn->failed) {
      errno = EPERM;
      if (logErrors) {
         Log("SSL: Write failed due to lost connection.\n");
      }
      return -1;
   }
   if (!conn->encrypted) {
      return (int)write(conn->fd, buf, num > INT32_MAX ? INT32_MAX : num);
   }
   n = SSL_write(conn->sslCnx, buf, num > INT32_MAX ? INT32_MAX : (int)num);
   e = SSLGetError(conn->sslCnx, n);
   if (e == SSL_ERROR_SSL) {
      SSLUnknownError();
   } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      /* The caller should repeat the write with the same data: OpenSSL expects a retried SSL_write
         to continue the one it began. */
      errno = EAGAIN;
   }
   conn->lastError = e;
   if (e == SSL_ERROR_NONE) {
      return n;
   }
   if (logErrors) {
      Log("SSL: Write(%d) error:%d\n", conn->fd, e);
      SSLLogErrors(FALSE);
   }
   return -1;
}

int
SSL_Write(SSLConnection *conn, const char *buf, size_t num)
{
   return SSL_WriteWithLog(conn, buf, num, FALSE);
}

/*
 * The guarded read and write, callable from a reader and a writer thread at
 * once: neither waits for the other, and an operation OpenSSL asked to have
 * retried is retried before the other direction runs.
 */
static int
SSLSafeIO(SSLConnection *conn, void *buf, size_t num, Bool isRead)
{
   /* Each direction looks for the other's mark; its own mark doesn't stop it, as it is the one
      that must retry. */
   int mine = isRead ? SSL_PENDING_READ : SSL_PENDING_WRITE;
   int other = isRead ? SSL_PENDING_WRITE : SSL_PENDING_READ;
   int len = num > INT32_MAX ? INT32_MAX : (int)num;
   int result;
   int n;
   int e;

   SSLCheckLockingCallback();
   /* Read atomically since the other thread may set it while this one is still outside the lock. */
   if (__atomic_load_n(&conn->failed, __ATOMIC_ACQUIRE)) {
      errno = EPERM;
      return -1;
   }
   /* Another thread is inside OpenSSL with this connection. Returning 0 instead of waiting keeps a
      slow reader from holding up the writer, and the reverse. */
   if (!ULock_TryAcquireRecLock(conn->lock)) {
      return 0;
   }
   /* Example: a write gets WANT_WRITE and sets the mark to 2; a read now returns 0 without calling
      OpenSSL; the repeated write succeeds, resets the mark to 0, and reads run again. */
   if (conn->pendingOp == other) {
      ULock_ReleaseRecLock(conn->lock);
      return 0;
   }
   n = isRead ? SSL_read(conn->sslCnx, buf, len) : SSL_write(conn->sslCnx, buf, len);
   e = SSLGetError(conn->sslCnx, n);
   conn->lastError = e;
   if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      /*
       * A write must be retried before a read runs. A read that found no
       * record (an idle peer, or only TLS 1.3's post-handshake messages)
       * holds nothing back: marking it would stop every write until the
       * peer sends, which it may only do once it has our data.
       */
      if (conn->pendingOp == SSL_PENDING_NONE && !isRead) {
         conn->pendingOp = mine;
      }
      result = 0;
   } else if (e == SSL_ERROR_NONE) {
      conn->pendingOp = SSL_PENDING_NONE;
      /* A success is at least one byte, so it can't be confused with the 0 that means "try again". */
      result = n;
   } else {
      /* Everything else is final, an orderly close by the peer included: the connection is marked
         failed and later calls stop at the test above. */
      if (e == SSL_ERROR_SSL) {
         SSLUnknownError();
      }
      errno = EPERM;
      __atomic_store_n(&conn->failed, TRUE, __ATOMIC_RELEASE);
      result = -1;
   }
   ULock_ReleaseRecLock(conn->lock);
   return result;
}

int
SSL_SafeRead(SSLConnection *conn, void *buf, size_t num)
{
   return SSLSafeIO(conn, buf, num, TRUE);
}

int
SSL_SafeWrite(SSLConnection *conn, const void *buf, size_t num)
{
   return SSLSafeIO(conn, (void *)buf, num, FALSE);
}

/* Bytes already decrypted and held by OpenSSL. select or poll on the socket doesn't show them, so
   a caller should look here before it waits. */
int
SSL_Pending(SSLConnection *conn)
{
   SSLCheckLockingCallback();
   return conn->encrypted ? SSL_pending(conn->sslCnx) : 0;
}

void
SSL_SetCloseOnShutdownFlag(SSLConnection *conn)
{
   conn->closeOnShutdown = TRUE;
}

/* Accepts NULL and a connection in any state, failed ones too. No other thread may still use conn,
   as its lock is destroyed here. */
int
SSL_Shutdown(SSLConnection *conn)
{
   int ret = 0;

   if (conn == NULL) {
      return 0;
   }
   SSLCheckLockingCallback();
   if (conn->encrypted && conn->sslCnx != NULL) {
      (void)SSL_shutdown(conn->sslCnx);
      /* Errors from the farewell don't matter and must not stay in the queue for this thread's
         next connection. */
      ERR_clear_error();
   }
   if (conn->sslCnx != NULL) {
      /* SSL_set_fd doesn't hand the socket to OpenSSL, so this leaves it open; closing is decided
         below. */
      SSL_free(conn->sslCnx);
   }
   if (conn->closeOnShutdown) {
      ret = close(conn->fd);
   }
   ULock_DestroyRecLock(conn->lock);
   free(conn);
   return ret;
}

int
SSL_GetFd(SSLConnection *conn)
{
   return conn->fd;
}

long
SSL_SetMode(SSLConnection *conn, long mode)
{
   return SSL_set_mode(conn->sslCnx, mode);
}

/* Reports what the last operation waited for, letting the caller choose whether to poll for
   reading or writing. A TLS read may want to write, and the reverse. */
int
SSL_Want(SSLConnection *conn)
{
   return SSL_want(conn->sslCnx);
}

Bool
SSL_WantWrite(SSLConnection *conn)
{
   return SSL_Want(conn) == SSL_WRITING;
}

Bool
SSL_WantRead(SSLConnection *conn)
{
   return SSL_Want(conn) == SSL_READING;
}
