/*
 * The update-bulletin client: index fetch and check, bulletin lists and
 * package downloads, over libcurl's multi-socket interface driven by the
 * caller's loop.
 *
 * Threads: curl is touched only from loop callbacks (the loop's thread).
 * The public calls that start work (connect, download, destroy) may come
 * from any thread; they queue a 0 microsecond timer whose callback starts
 * the work there. The client's lock guards the pending count, the destroy
 * request and the fetched index.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "zevorid/zevorid.h"
#include "zevorid/zevorid_private.h"

#include <curl/curl.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

/* Fetches a package index and its signature over HTTPS, and downloads packages that it checks by
   size and SHA-256. A connect queues an operation with two transfers and stores their results on
   the client; a search verifies and parses that stored pair, so it needs a successful connect
   first. A download carries references to the same pair and leaves them beside the package, where
   the install's check reads them again. Curl's socket and timer requests become loop callbacks,
   which collect finished transfers and then free a client whose destruction was requested once its
   pending count is 0. */
#define ZELT_MAX_INDEX (1024 * 1024)
#define ZELT_SIGNATURE_SIZE 64
/* Timer delays are passed as int32_t microseconds, whose largest value is 2147483647, so longer
   waits are cut to this one, 2000 seconds. */
#define ZELT_MAX_DELAY_US 2000000000L
/* cJSON keeps numbers as doubles. From 2^53 on, neighbouring integers share one double, so a build
   or size that large could not be told from its neighbour. */
#define ZELT_MAX_EXACT ((double)9007199254740992.0) /* 2^53 */
#define ZELT_DOWNLOAD_FOLDER "zelt-downloads"

/* ---- Log ---------------------------------------------------------------- */

static ZeltLogFunction zeltLogFunction;
static void *zeltLogData;
static int zeltLiveClients;

/* The two values are stored without a lock, so set them before other threads can log. The data
   pointer is handed back on each call and has to stay valid as long as the function is set. */
void
Zelt_SetLogFunction(ZeltLogFunction function, void *data)
{
   zeltLogFunction = function;
   zeltLogData = data;
}

static void ZeltLog(int level, const char *format, ...) G_GNUC_PRINTF(2, 3);
static void
ZeltLog(int level, const char *format, ...)
{
   /* Read once, so the NULL test and the call use the same pointer even if the function is
      replaced in between. */
   ZeltLogFunction f = zeltLogFunction;
   if (f == NULL) {
      return;
   }
   va_list args;
   va_start(args, format);
   f(level, zeltLogData, format, args);
   va_end(args);
}

/* Goes up at the end of Zelt_CreateClient and down as the last act of FreeClient. As destruction
   may finish later on the loop thread, a count of 0 tells that the clients' memory has really been
   released. */
int
Zelt_LiveClientCount(void)
{
   return __atomic_load_n(&zeltLiveClients, __ATOMIC_ACQUIRE);
}

static pthread_once_t zeltOnce = PTHREAD_ONCE_INIT;
static int zeltInitResult = -1;

static void
ZeltGlobalInit(void)
{
   zeltInitResult = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1;
}

/* pthread_once makes concurrent first calls wait for a single curl_global_init. Its result is
   kept, so a failed first call is not retried and later calls return -1 as well. */
int
Zelt_Initialize(void)
{
   pthread_once(&zeltOnce, ZeltGlobalInit);
   return zeltInitResult;
}

/* ---- Records ------------------------------------------------------------ */

struct _ZeltBulletinList {
   int count;
   ZeltBulletin *items;
};

/* Ties one curl socket to the loop. It is made when curl first asks about the socket, attached
   with curl_multi_assign, and freed on CURL_POLL_REMOVE. The flags in and out record which
   directions are registered now, so that Watch acts only on changes. */
typedef struct ZeltWatch {
   ZeltClient *client;
   curl_socket_t fd;
   bool in;
   bool out;
} ZeltWatch;

enum { OP_CONNECT, OP_DOWNLOAD, OP_DESTROY };
enum { XFER_INDEX, XFER_SIGNATURE, XFER_PACKAGE };

/* One queued piece of work, owned by the loop side once it is queued. Connect and download use
   different fields; the unused ones stay zero, which lets OpEnd release any kind the same way. */
typedef struct ZeltOp {
   ZeltClient *client;
   int kind;
   /* connect */
   ZeltConnectFunction connect;
   void *data;
   char *indexUrl;
   char *signatureUrl;
   /* Index and signature transfers still running. Whichever ends last brings this to 0 and
      completes the connect. */
   int remaining;
   int result;
   /* For a connect these receive the fetched bytes. For a download they are references to the
      client's pair, taken when the download was asked for, so a later connect cannot change what
      is kept beside the package. */
   GByteArray *index;
   GByteArray *signature;
   /* download */
   ZeltBulletin bulletin;
   char *folder;
   char *tempPath;
   int fd;
   EVP_MD_CTX *sha;
   uint64_t received;
   /* Set when the server sent more than the bulletin's size. The transfer was then stopped on
      purpose, and PackageDone does not take curl's write error for a failure. */
   bool cut;
   bool writeFailed;
   /* Last percentage reported, -1 before the first, which lets 0 percent be reported once too. */
   int lastPercent;
} ZeltOp;

/* One curl request of an operation, reachable from its easy handle through CURLOPT_PRIVATE. The
   buffer exists for index and signature transfers; a package goes straight to the operation's
   file. The struct must outlive the easy handle, which writes into error. */
typedef struct ZeltTransfer {
   ZeltOp *op;
   int kind;
   CURL *easy;
   GByteArray *buffer;
   bool tooLong;
   char error[CURL_ERROR_SIZE];
} ZeltTransfer;

/* The strings and options up to stallSeconds, channel and trustedPem are not covered by the lock,
   so options are to be set before work that uses them is started. The multi handle and timerArmed
   belong to the loop thread. */
struct _ZeltClient {
   char *product;
   char *userAgent;
   char *resourceFolder;
   char *cacheFolder;
   ZeltLoopInterface loop;
   ZeltProgressFunction progress;

   long verifyPeer;
   long verifyHost;
   long requireSigned;
   long stallSeconds;
   char *channel;
   char *trustedPem;

   CURLM *multi; /* made on the loop thread at the first start */
   bool timerArmed;

   pthread_mutex_t lock; /* guards everything below */
   int pending;          /* queued or running operations */
   bool usedLoop;        /* something was ever queued on the loop */
   bool destroyRequested;
   bool fetched;
   GByteArray *index;
   GByteArray *signature; /* NULL when the repository had none */
   char *indexUrl;
};

static void BulletinClear(ZeltBulletin *b);
static bool BulletinCopy(ZeltBulletin *to, const ZeltBulletin *from);

/* ---- The loop ----------------------------------------------------------- */

static void ProcessDone(ZeltClient *c);
static void MaybeFree(ZeltClient *c);

/* Tells curl which socket is ready, then deals with the transfers this finished. MaybeFree comes
   last because it may free c, after which nothing here may touch the client. */
static void
OnSocket(ZeltWatch *w, int select)
{
   ZeltClient *c = w->client; /* w may be freed inside socket_action */
   int running = 0;
   curl_multi_socket_action(c->multi, w->fd, select, &running);
   ProcessDone(c);
   MaybeFree(c);
}

static void
OnReadable(void *data)
{
   OnSocket(data, CURL_CSELECT_IN);
}

static void
OnWritable(void *data)
{
   OnSocket(data, CURL_CSELECT_OUT);
}

static void
OnTimer(void *data)
{
   ZeltClient *c = data;
   int running = 0;
   /* Cleared before curl runs, since curl may call TimerFunction from inside the next call. With
      the flag still set, that would try to remove a timer that no longer exists. */
   c->timerArmed = false; /* a one-shot timer is gone once it ran */
   curl_multi_socket_action(c->multi, CURL_SOCKET_TIMEOUT, 0, &running);
   ProcessDone(c);
   MaybeFree(c);
}

/* Registers or removes one direction of a socket, repeating the same
 * direction and kind on removal. */
static void
Watch(ZeltWatch *w, int direction, bool on)
{
   ZeltClient *c = w->client;
   bool *state = direction == 0 ? &w->in : &w->out;
   ZeltLoopCallback f = direction == 0 ? OnReadable : OnWritable;
   if (*state == on) {
      return;
   }
   if (on) {
      if (c->loop.registerFdFunc(c->loop.context, (int)w->fd, direction, 2, f, w)) {
         *state = true;
      } else {
         ZeltLog(3, "Could not watch socket %d", (int)w->fd);
      }
   } else {
      c->loop.unregisterFdFunc(c->loop.context, (int)w->fd, direction, 2, f, w);
      *state = false;
   }
}

/* Called by curl when the events it wants on a socket change. The watch attached with
   curl_multi_assign comes back as socketp, NULL the first time. The wanted events are a full
   replacement: CURL_POLL_IN registers reading and drops writing, CURL_POLL_INOUT has both. */
static int
SocketFunction(CURL *easy, curl_socket_t s, int what, void *userp, void *socketp)
{
   ZeltClient *c = userp;
   ZeltWatch *w = socketp;
   (void)easy;
   if (what == CURL_POLL_REMOVE) {
      if (w != NULL) {
         /* Both directions leave the loop before the watch is freed, because the loop holds w as
            callback data. */
         Watch(w, 0, false);
         Watch(w, 1, false);
         curl_multi_assign(c->multi, s, NULL);
         free(w);
      }
      return 0;
   }
   if (w == NULL) {
      w = calloc(1, sizeof *w);
      if (w == NULL) {
         return -1;
      }
      w->client = c;
      w->fd = s;
      curl_multi_assign(c->multi, s, w);
   }
   Watch(w, 0, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
   Watch(w, 1, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
   return 0;
}

/* Keeps at most one loop timer for curl: a new timeout replaces the armed one, and -1 merely
   removes it. A timeout of 0 is registered as a timer too, so curl is not re-entered from its own
   callback. */
static int
TimerFunction(CURLM *multi, long timeoutMs, void *userp)
{
   ZeltClient *c = userp;
   (void)multi;
   if (c->timerArmed) {
      c->loop.unregisterTimerFunc(c->loop.context, 0, OnTimer, c);
      c->timerArmed = false;
   }
   if (timeoutMs >= 0) {
      /* Compared in milliseconds before multiplying: 1500 ms becomes 1500000 microseconds, and
         anything above 2000000 ms becomes the maximum, which still fits the int32_t cast. */
      long delay = timeoutMs > ZELT_MAX_DELAY_US / 1000 ? ZELT_MAX_DELAY_US : timeoutMs * 1000;
      if (c->loop.registerTimerFunc(c->loop.context, (int32_t)delay, 0, OnTimer, c)) {
         c->timerArmed = true;
      } else {
         ZeltLog(3, "Could not set the transfer timer");
         return -1;
      }
   }
   return 0;
}

/* Makes the multi handle at first use and connects it to the loop through the two callbacks. It
   runs in loop callbacks, so the handle is created on the thread that later drives it. */
static bool
EnsureMulti(ZeltClient *c)
{
   if (c->multi != NULL) {
      return true;
   }
   c->multi = curl_multi_init();
   if (c->multi == NULL) {
      return false;
   }
   curl_multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, SocketFunction);
   curl_multi_setopt(c->multi, CURLMOPT_SOCKETDATA, c);
   curl_multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, TimerFunction);
   curl_multi_setopt(c->multi, CURLMOPT_TIMERDATA, c);
   return true;
}

/* Queues fn(op) on the loop thread. With counted false the caller has
 * already counted the operation as pending. */
static bool
QueueOp(ZeltClient *c, ZeltLoopCallback fn, ZeltOp *op, bool counted)
{
   pthread_mutex_lock(&c->lock);
   if (!counted) {
      /* Counted before the timer is registered, because the loop thread may run fn, and end the
         operation, before registerTimerFunc returns here. Counting afterwards would let the client
         be freed too early. */
      c->pending++;
   }
   c->usedLoop = true;
   pthread_mutex_unlock(&c->lock);
   /* After a success the operation belongs to the loop and may already be gone, so the caller must
      not touch op again. After a failure the count is taken back and the caller still owns op. */
   if (c->loop.registerTimerFunc(c->loop.context, 0, 0, fn, op)) {
      return true;
   }
   pthread_mutex_lock(&c->lock);
   c->pending--;
   pthread_mutex_unlock(&c->lock);
   return false;
}

static bool
Queue(ZeltClient *c, ZeltLoopCallback fn, ZeltOp *op)
{
   return QueueOp(c, fn, op, false);
}

/* ---- Clients ------------------------------------------------------------ */

ZeltClient *
Zelt_CreateClient(const char *productId, const char *versionAndBuild, const char *resourceFolder,
                  const char *cacheFolder, const ZeltLoopInterface *loop, ZeltProgressFunction progress,
                  void *reserved)
{
   (void)reserved;
   if (productId == NULL || *productId == '\0' || cacheFolder == NULL || *cacheFolder == '\0' ||
       loop == NULL || loop->registerFdFunc == NULL || loop->unregisterFdFunc == NULL ||
       loop->registerTimerFunc == NULL || loop->unregisterTimerFunc == NULL) {
      return NULL;
   }
   /* The strings and the loop table are copied, so the caller may release its own. What
      loop->context points to is kept as a pointer and has to outlive the client. */
   ZeltClient *c = g_new0(ZeltClient, 1);
   c->product = g_strdup(productId);
   c->userAgent = g_strdup_printf("zevorid/1.0 %s/%s", productId,
                                  versionAndBuild != NULL ? versionAndBuild : "0");
   c->resourceFolder = g_strdup(resourceFolder != NULL ? resourceFolder : "");
   c->cacheFolder = g_strdup(cacheFolder);
   c->loop = *loop;
   c->progress = progress;
   c->verifyPeer = 1;
   c->verifyHost = 1;
   c->requireSigned = 1;
   c->stallSeconds = 30;
   c->channel = g_strdup("latest");
   pthread_mutex_init(&c->lock, NULL);
   __atomic_add_fetch(&zeltLiveClients, 1, __ATOMIC_ACQ_REL);
   return c;
}

/* Requires that no operation is pending. A client that has used the loop is to be freed on the
   loop thread, because cleaning up the multi handle can call back into SocketFunction. */
static void
FreeClient(ZeltClient *c)
{
   if (c->multi != NULL) {
      /* Done first, while c, its loop table and the multi handle are still intact for the
         callbacks curl makes during the cleanup. */
      curl_multi_cleanup(c->multi); /* removes the watches of idle connections */
      c->multi = NULL;
   }
   /* A timer left registered would later run OnTimer with a freed client. */
   if (c->timerArmed) {
      c->loop.unregisterTimerFunc(c->loop.context, 0, OnTimer, c);
      c->timerArmed = false;
   }
   g_free(c->product);
   g_free(c->userAgent);
   g_free(c->resourceFolder);
   g_free(c->cacheFolder);
   g_free(c->channel);
   g_free(c->trustedPem);
   g_free(c->indexUrl);
   if (c->index != NULL) {
      g_byte_array_unref(c->index);
   }
   if (c->signature != NULL) {
      g_byte_array_unref(c->signature);
   }
   pthread_mutex_destroy(&c->lock);
   g_free(c);
   __atomic_sub_fetch(&zeltLiveClients, 1, __ATOMIC_ACQ_REL);
}

/* At the end of a loop callback: frees a client whose destruction was asked
 * for once nothing is pending on it. */
static void
MaybeFree(ZeltClient *c)
{
   pthread_mutex_lock(&c->lock);
   /* Decided under the lock but acted on after unlocking, since FreeClient destroys that same
      mutex. */
   bool free = c->destroyRequested && c->pending == 0;
   pthread_mutex_unlock(&c->lock);
   if (free) {
      FreeClient(c);
   }
}

/* Releases an operation that was counted as pending, and gives the count back last. It does not
   free the client; the loop callback that led here does so through MaybeFree. Operations that
   could not be queued are released by hand instead, as their count is already gone. */
static void
OpEnd(ZeltOp *op)
{
   ZeltClient *c = op->client;
   BulletinClear(&op->bulletin);
   g_free(op->indexUrl);
   g_free(op->signatureUrl);
   g_free(op->folder);
   g_free(op->tempPath);
   if (op->fd >= 0) {
      close(op->fd);
   }
   if (op->sha != NULL) {
      EVP_MD_CTX_free(op->sha);
   }
   if (op->index != NULL) {
      g_byte_array_unref(op->index);
   }
   if (op->signature != NULL) {
      g_byte_array_unref(op->signature);
   }
   g_free(op);
   pthread_mutex_lock(&c->lock);
   c->pending--;
   pthread_mutex_unlock(&c->lock);
}

static ZeltOp *
NewOp(ZeltClient *c, int kind)
{
   ZeltOp *op = g_new0(ZeltOp, 1);
   op->client = c;
   op->kind = kind;
   /* 0 is a valid descriptor, so "no file" has to be -1; otherwise OpEnd would close descriptor 0
      for every connect. */
   op->fd = -1;
   op->lastPercent = -1;
   return op;
}

static void
DestroyOnLoop(void *data)
{
   ZeltOp *op = data;
   ZeltClient *c = op->client;
   OpEnd(op);
   MaybeFree(c);
}

/* Returns without waiting. With work pending, the running operations finish normally and still
   call their callbacks; the client goes away afterwards. The caller must not use the client after
   this call, apart from the pointer it receives in those callbacks. */
void
Zelt_DestroyClient(ZeltClient *client)
{
   if (client == NULL) {
      return;
   }
   pthread_mutex_lock(&client->lock);
   client->destroyRequested = true;
   bool idle = client->pending == 0;
   bool used = client->usedLoop;
   if (idle && used) {
      client->pending++; /* the release queued below, counted at once so
                            that an ending operation cannot free it first */
   }
   pthread_mutex_unlock(&client->lock);
   if (!idle) {
      return; /* the last operation to end frees it */
   }
   if (!used) {
      FreeClient(client); /* never touched the loop */
      return;
   }
   /* Idle connections may still be watched: free it on the loop thread. */
   ZeltOp *op = NewOp(client, OP_DESTROY);
   if (!QueueOp(client, DestroyOnLoop, op, true)) {
      g_free(op);
      ZeltLog(3, "Could not queue the client's release; it is kept");
   }
}

/* Returns 0, or -1 for an unknown option or a refused value, which leaves the old value in place.
   The variable argument must have exactly the type read here: int for the switches and the
   seconds, const char * for the channel and the PEM text. */
int
Zelt_SetOption(ZeltClient *client, int option, ...)
{
   if (client == NULL) {
      return -1;
   }
   va_list args;
   va_start(args, option);
   int rc = 0;
   switch (option) {
   case ZELT_OPT_VERIFY_PEER:
      client->verifyPeer = va_arg(args, int) != 0;
      break;
   case ZELT_OPT_VERIFY_HOST:
      client->verifyHost = va_arg(args, int) != 0;
      break;
   case ZELT_OPT_REQUIRE_SIGNED:
      client->requireSigned = va_arg(args, int) != 0;
      break;
   case ZELT_OPT_STALL_SECONDS: {
      int v = va_arg(args, int);
      if (v > 0) {
         client->stallSeconds = v;
      } else {
         rc = -1;
      }
      break;
   }
   case ZELT_OPT_CHANNEL: {
      const char *v = va_arg(args, const char *);
      /* The channel becomes a file name in the index address and must equal the index's own
         channel member. A slash would add a path level, and "." or ".." are not changed by URL
         escaping. */
      if (v != NULL && *v != '\0' && strchr(v, '/') == NULL && strcmp(v, ".") != 0 && strcmp(v, "..") != 0) {
         g_free(client->channel);
         client->channel = g_strdup(v);
      } else {
         rc = -1;
      }
      break;
   }
   case ZELT_OPT_TRUSTED_PEM: {
      const char *v = va_arg(args, const char *);
      g_free(client->trustedPem);
      /* NULL or an empty text removes the setting, and curl then uses its default certificate
         authorities. */
      client->trustedPem = v != NULL && *v != '\0' ? g_strdup(v) : NULL;
      break;
   }
   default:
      ZeltLog(2, "Unknown option %d", option);
      rc = -1;
      break;
   }
   va_end(args);
   return rc;
}

/* ---- Transfers ---------------------------------------------------------- */

static size_t
WriteBuffer(char *data, size_t size, size_t n, void *userp)
{
   ZeltTransfer *t = userp;
   size_t len = size * n;
   long status = 0;
   curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
   if (status != 200) {
      return len; /* an error page: dropped, the status decides */
   }
   if (t->buffer->len + len > ZELT_MAX_INDEX) {
      t->tooLong = true;
      return 0;
   }
   g_byte_array_append(t->buffer, (const guint8 *)data, (guint)len);
   return len;
}

/* The progress function runs on the loop thread without the client's lock held, so it may call
   back into the client. The bulletin and info it gets belong to the operation and this frame, and
   are valid only during the call. */
static void
Report(ZeltOp *op, int action, int percent, const char *error)
{
   ZeltClient *c = op->client;
   if (c->progress == NULL) {
      return;
   }
   ZeltProgressInfo info = {percent, op->received, op->bulletin.size, error};
   c->progress(c, &op->bulletin, action, &info, op->data);
}

static size_t
WritePackage(char *data, size_t size, size_t n, void *userp)
{
   ZeltTransfer *t = userp;
   ZeltOp *op = t->op;
   size_t len = size * n;
   size_t take = len;
   long status = 0;
   curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
   if (status != 200) {
      return 0; /* an error page is not the package */
   }
   /* With a size of 1000, 900 bytes received and a chunk of 300, take becomes 100. Those 100 bytes
      are written and hashed, and the return value 0 then stops curl. */
   if (op->received + take > op->bulletin.size) {
      /* More than was signed: keep the signed size and stop the transfer. */
      take = (size_t)(op->bulletin.size - op->received);
      op->cut = true;
   }
   /* write may accept fewer bytes than offered, so the loop continues from where it stopped. An
      interrupted call is repeated and not counted as a failure. */
   for (size_t done = 0; done < take;) {
      ssize_t w = write(op->fd, data + done, take - done);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         op->writeFailed = true;
         return 0;
      }
      done += (size_t)w;
   }
   /* Hashed after the write succeeded, so digest, received and file contents describe the same
      bytes. */
   EVP_DigestUpdate(op->sha, data, take);
   op->received += take;
   /* BulletinCopy refused a size of 0, so the division is defined. For sizes read from an index,
      below 2^53, the product with 100 stays within 64 bits. */
   int percent = (int)(op->received * 100 / op->bulletin.size);
   /* Reports a change of whole percent instead of every chunk: 620 and 625 of 1000 bytes both give
      62, and the second is silent. */
   if (percent != op->lastPercent) {
      op->lastPercent = percent;
      Report(op, ZELT_PROGRESS_RECEIVING, percent, NULL);
   }
   return op->cut ? 0 : len;
}

/* Starts one request. On success the transfer belongs to the multi handle until ProcessDone frees
   it; on failure everything made here is released and op is left to the caller. No result arrives
   from inside this call, so op is still valid when it returns. */
static bool
AddTransfer(ZeltOp *op, int kind, const char *url)
{
   ZeltClient *c = op->client;
   ZeltTransfer *t = g_new0(ZeltTransfer, 1);
   t->op = op;
   t->kind = kind;
   t->easy = curl_easy_init();
   if (t->easy == NULL || !EnsureMulti(c)) {
      if (t->easy != NULL) {
         curl_easy_cleanup(t->easy);
      }
      g_free(t);
      return false;
   }
   CURL *e = t->easy;
   curl_easy_setopt(e, CURLOPT_URL, url);
   curl_easy_setopt(e, CURLOPT_PRIVATE, t);
   curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
   /* Keeps curl from using signals for timeouts, which would disturb a process with several
      threads. */
   curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
   /* HTTPS only, for redirects too. */
   curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
   curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
   curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
   curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
   curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, c->verifyPeer);
   /* Curl wants 2 for the check that the certificate names the host, so the stored 1 cannot be
      passed on as it is. */
   curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c->verifyHost ? 2L : 0L);
   if (c->trustedPem != NULL) {
      /* Curl takes its own copy of the PEM text, so a later Zelt_SetOption may free the client's
         string while this transfer runs. */
      struct curl_blob blob = {c->trustedPem, strlen(c->trustedPem), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
   }
   curl_easy_setopt(e, CURLOPT_USERAGENT, c->userAgent);
   curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
   /* Together these end a transfer that stays below 1 byte a second for stallSeconds, 30 by
      default. There is no limit on the total time, so a large package may take as long as it needs
      while data arrives. */
   curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
   curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, c->stallSeconds);
   if (kind == XFER_PACKAGE) {
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WritePackage);
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
   } else {
      t->buffer = g_byte_array_new();
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBuffer);
   }
   curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
   if (curl_multi_add_handle(c->multi, e) != CURLM_OK) {
      /* The easy handle goes before the transfer, whose error buffer it points to. */
      curl_easy_cleanup(e);
      if (t->buffer != NULL) {
         g_byte_array_unref(t->buffer);
      }
      g_free(t);
      return false;
   }
   return true;
}

/* Replaces the client's pair as a whole under the lock, so a search sees index and signature from
   the same connect. A failed connect clears the pair, and searches fail until another one
   succeeds. Searches in progress hold their own references and are not affected. */
static void
ConnectDone(ZeltOp *op)
{
   ZeltClient *c = op->client;
   pthread_mutex_lock(&c->lock);
   if (c->index != NULL) {
      g_byte_array_unref(c->index);
   }
   if (c->signature != NULL) {
      g_byte_array_unref(c->signature);
   }
   c->index = op->result == 0 ? op->index : NULL;
   c->signature = op->result == 0 ? op->signature : NULL;
   if (op->result == 0) {
      /* Ownership has moved to the client; without this OpEnd would drop the reference the client
         now relies on. */
      op->index = NULL;
      op->signature = NULL;
   }
   c->fetched = op->result == 0;
   g_free(c->indexUrl);
   c->indexUrl = g_strdup(op->indexUrl);
   pthread_mutex_unlock(&c->lock);
   /* Called without the lock, so the callback may start a search, which takes it. The operation is
      still pending here, so even a callback that destroys the client leaves c valid for OpEnd. */
   if (op->connect != NULL) {
      op->connect(c, op->result, op->data);
   }
   OpEnd(op);
}

/* Ends the operation, so callers must not use op afterwards. The temporary file is removed before
   the report, and a percentage of -1, meaning none was reported yet, is shown as 0. */
static void
PackageFailed(ZeltOp *op, const char *why)
{
   ZeltLog(2, "Download of %s failed: %s", op->bulletin.url, why);
   if (op->tempPath != NULL) {
      unlink(op->tempPath);
   }
   Report(op, ZELT_PROGRESS_FAILED, op->lastPercent < 0 ? 0 : op->lastPercent, why);
   OpEnd(op);
}

/* Puts the first 16 digits of the hash before the last part of the package name: "a/tool.zip" with
   a hash starting 0123456789abcdef becomes "0123456789abcdef-tool.zip". Equally named packages
   with different contents thus do not overwrite each other. The caller frees the result. */
static char *
FinalPath(const char *folder, const ZeltBulletin *b)
{
   const char *base = strrchr(b->package, '/');
   base = base != NULL ? base + 1 : b->package;
   return g_strdup_printf("%s/%.16s-%s", folder, b->sha256, base);
}

/* Finishes the context, so no more data can be added to it. The digits are lower case, the form
   HexSha256 gives the expected value, which lets callers use strcmp. Each snprintf overwrites the
   previous terminator: byte 10 is written as "0a". */
static void
HexDigest(EVP_MD_CTX *sha, char out[65])
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   EVP_DigestFinal_ex(sha, digest, &len);
   for (unsigned i = 0; i < 32; i++) {
      snprintf(out + 2 * i, 3, "%02x", digest[i]);
   }
   out[64] = '\0';
}

/* Writes the index (and its signature) the bulletin came from beside the
 * package: <package>.json and <package>.json.sig. */
static bool
KeepIndex(const ZeltOp *op, const char *final)
{
   if (op->index == NULL) {
      return false;
   }
   char *index = g_strdup_printf("%s.json", final);
   char *signature = g_strdup_printf("%s.json.sig", final);
   bool ok = g_file_set_contents(index, (const gchar *)op->index->data, (gssize)op->index->len, NULL);
   if (ok && op->signature != NULL) {
      ok = g_file_set_contents(signature, (const gchar *)op->signature->data, (gssize)op->signature->len, NULL);
   } else {
      /* An unsigned index must not be left beside a signature from an earlier download of the same
         package. */
      unlink(signature);
   }
   g_free(index);
   g_free(signature);
   return ok;
}

/* Decides on a finished package transfer and ends op on each path. A local write failure comes
   first, because curl reports it as the same CURLE_WRITE_ERROR as a transfer stopped at the full
   size. */
static void
PackageDone(ZeltOp *op, CURLcode rc, long status, const char *error)
{
   if (op->writeFailed) {
      PackageFailed(op, "the package could not be written");
      return;
   }
   bool complete = rc == CURLE_OK || (op->cut && rc == CURLE_WRITE_ERROR);
   if (!complete || status != 200) {
      char why[CURL_ERROR_SIZE + 64];
      if (!complete) {
         snprintf(why, sizeof why, "%s", *error != '\0' ? error : curl_easy_strerror(rc));
      } else {
         snprintf(why, sizeof why, "HTTP status %ld", status);
      }
      PackageFailed(op, why);
      return;
   }
   /* Curl may report success for a body that is complete by HTTP's rules yet has fewer bytes than
      the bulletin states, so the count is compared separately. */
   if (op->received != op->bulletin.size) {
      PackageFailed(op, "the package is shorter than signed");
      return;
   }
   Report(op, ZELT_PROGRESS_VERIFYING, 100, NULL);
   char hex[65];
   HexDigest(op->sha, hex);
   if (strcmp(hex, op->bulletin.sha256) != 0) {
      PackageFailed(op, "the package's SHA-256 is not the signed one");
      return;
   }
   /* No fsync: every use of the file (IsBulletinDownloaded, the install)
    * hashes it again, so a file cut short by a crash is never taken. */
   char *final = FinalPath(op->folder, &op->bulletin);
   /* Closed before the rename so that a late write error still prevents the package from being
      kept. Setting fd to -1 stops OpEnd from closing the number a second time, when it may belong
      to another file. */
   bool ok = close(op->fd) == 0;
   op->fd = -1;
   /* The index files are written first and the rename comes last, so a package does not appear
      under its final name before its index is in place. */
   ok = ok && KeepIndex(op, final) && rename(op->tempPath, final) == 0;
   g_free(final);
   if (!ok) {
      PackageFailed(op, "the package could not be kept");
      return;
   }
   g_free(op->tempPath);
   op->tempPath = NULL;
   ZeltLog(1, "Downloaded %s", op->bulletin.url);
   Report(op, ZELT_PROGRESS_DOWNLOADED, 100, NULL);
   OpEnd(op);
}

/* Takes finished transfers from curl and hands each result to its operation. One of these handlers
   may free the operation, but not the client, as OpEnd merely lowers the count; the loop callback
   frees the client after this loop. */
static void
ProcessDone(ZeltClient *c)
{
   CURLMsg *msg;
   int left = 0;
   while ((msg = curl_multi_info_read(c->multi, &left)) != NULL) {
      if (msg->msg != CURLMSG_DONE) {
         continue;
      }
      /* Everything needed from msg is copied out now, because removing the handle from the multi
         makes the message invalid. */
      CURL *e = msg->easy_handle;
      CURLcode rc = msg->data.result;
      ZeltTransfer *t = NULL;
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, (char **)&t);
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(c->multi, e);
      ZeltOp *op = t->op;
      if (t->kind == XFER_PACKAGE) {
         PackageDone(op, rc, status, t->error);
      } else {
         bool ok = rc == CURLE_OK && status == 200 && !t->tooLong;
         if (t->kind == XFER_INDEX) {
            if (ok) {
               op->index = t->buffer;
               /* The buffer now belongs to the operation. Clearing the pointer keeps the common
                  cleanup below from releasing it. */
               t->buffer = NULL;
            } else {
               ZeltLog(2, "The index %s could not be read: %s", op->indexUrl,
                       t->tooLong ? "too long" : rc != CURLE_OK ? (*t->error ? t->error : curl_easy_strerror(rc))
                                                                 : "HTTP error");
               op->result = -1;
            }
         } else if (ok) {
            op->signature = t->buffer;
            t->buffer = NULL;
         } else if (rc != CURLE_OK || (status != 404 && status != 410)) {
            ZeltLog(2, "The index signature %s could not be read", op->signatureUrl);
            op->result = -1;
         }
         if (--op->remaining == 0) {
            ConnectDone(op);
         }
      }
      if (t->buffer != NULL) {
         g_byte_array_unref(t->buffer);
      }
      curl_easy_cleanup(e);
      g_free(t);
   }
}

/* ---- Connect and search ------------------------------------------------- */

static void
StartConnect(void *data)
{
   ZeltOp *op = data;
   ZeltClient *c = op->client;
   /* Set before either transfer is added. If just one can be started, remaining is 1 and result is
      -1, and the failure is reported when the running one ends. If neither starts, no completion
      will follow, so ConnectDone is called here. */
   op->remaining = 2;
   bool index = AddTransfer(op, XFER_INDEX, op->indexUrl);
   if (!index) {
      op->remaining--;
      op->result = -1;
   }
   if (!AddTransfer(op, XFER_SIGNATURE, op->signatureUrl)) {
      op->remaining--;
      op->result = -1;
   }
   if (op->remaining == 0) {
      ConnectDone(op);
   }
   MaybeFree(c);
}

static bool
IsHttps(const char *uri)
{
   return uri != NULL && g_ascii_strncasecmp(uri, "https://", 8) == 0 && uri[8] != '\0' && uri[8] != '/';
}

/* Returning 0 means that the fetch was queued; its outcome comes through the callback on the loop
   thread. On -1 the callback is not called. */
int
Zelt_ConnectClient(ZeltClient *client, const char *repositoryUri, ZeltConnectFunction callback, void *data)
{
   if (client == NULL || !IsHttps(repositoryUri)) {
      ZeltLog(3, "The update repository must be an https address");
      return -1;
   }
   size_t len = strlen(repositoryUri);
   while (len > 0 && repositoryUri[len - 1] == '/') {
      len--;
   }
   /* Escaping keeps a slash or a question mark in a product name from changing the structure of
      the address. */
   char *product = curl_easy_escape(NULL, client->product, 0);
   char *channel = curl_easy_escape(NULL, client->channel, 0);
   if (product == NULL || channel == NULL) {
      curl_free(product);
      curl_free(channel);
      return -1;
   }
   ZeltOp *op = NewOp(client, OP_CONNECT);
   op->connect = callback;
   op->data = data;
   op->indexUrl = g_strdup_printf("%.*s/%s/%s.json", (int)len, repositoryUri, product, channel);
   op->signatureUrl = g_strdup_printf("%s.sig", op->indexUrl);
   curl_free(product);
   curl_free(channel);
   if (!Queue(client, StartConnect, op)) {
      /* Not pending yet: free it without OpEnd's count. */
      g_free(op->indexUrl);
      g_free(op->signatureUrl);
      g_free(op);
      return -1;
   }
   return 0;
}

/* Reads the key file anew on each call, and returns NULL when it is absent, unreadable or of
   another key type. Zelt_VerifyIndex treats NULL as a failed check. The caller frees the key. */
static EVP_PKEY *
ReadPublicKey(const ZeltClient *c)
{
   char *path = g_build_filename(c->resourceFolder, ZELT_PUBLIC_KEY_FILE, NULL);
   FILE *f = fopen(path, "r");
   EVP_PKEY *key = f != NULL ? PEM_read_PUBKEY(f, NULL, NULL, NULL) : NULL;
   if (f != NULL) {
      fclose(f);
   }
   if (key != NULL && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
      ZeltLog(3, "The update key %s is not an Ed25519 key", path);
      EVP_PKEY_free(key);
      key = NULL;
   }
   g_free(path);
   return key;
}

bool
Zelt_VerifyIndex(const unsigned char *index, size_t indexLen, const unsigned char *signature, size_t sigLen,
                 EVP_PKEY *key)
{
   if (signature == NULL || sigLen != ZELT_SIGNATURE_SIZE || key == NULL) {
      return false;
   }
   /* Ed25519 signs the whole message in one step, which is why no digest is named and the one-shot
      EVP_DigestVerify is used. The comparison with 1 matters: OpenSSL returns 0 for a mismatch and
      may return a negative value for errors. */
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   bool ok = ctx != NULL && EVP_DigestVerifyInit(ctx, NULL, NULL, NULL, key) == 1 &&
             EVP_DigestVerify(ctx, signature, sigLen, index, indexLen) == 1;
   EVP_MD_CTX_free(ctx);
   return ok;
}

static bool
ExactNumber(const cJSON *item, bool positive, uint64_t *out)
{
   if (!cJSON_IsNumber(item)) {
      return false;
   }
   double d = item->valuedouble;
   /* The negated comparison also refuses NaN. The range is checked before the conversion, which
      would be undefined for a double outside uint64_t. 1.5 converts to 1 and no longer matches, so
      fractions are refused. */
   if (!(d >= (positive ? 1 : 0)) || d >= ZELT_MAX_EXACT || d != (double)(uint64_t)d) {
      return false;
   }
   *out = (uint64_t)d;
   return true;
}

/* "major.minor.patch", each a decimal number without sign. */
static bool
StrictVersion(const char *text, ZeltVersion *out)
{
   uint64_t parts[3];
   const char *p = text;
   for (int i = 0; i < 3; i++) {
      if (!(*p >= '0' && *p <= '9')) {
         return false;
      }
      uint64_t v = 0;
      while (*p >= '0' && *p <= '9') {
         unsigned digit = (unsigned)(*p - '0');
         if (v > (UINT64_MAX - digit) / 10) {
            return false;
         }
         v = v * 10 + digit;
         p++;
      }
      parts[i] = v;
      if (i < 2 && *p++ != '.') {
         return false;
      }
   }
   if (*p != '\0') {
      return false;
   }
   out->major = parts[0];
   out->minor = parts[1];
   out->patch = parts[2];
   return true;
}

/* A package name relative to the index: segments of [A-Za-z0-9._+~-], none
 * empty, "." or "..". */
static bool
SafePackageName(const char *name)
{
   if (name == NULL || *name == '\0' || strlen(name) > 1024) {
      return false;
   }
   const char *seg = name;
   for (const char *p = name;; p++) {
      /* A segment is judged where it ends, at a slash or at the end of the text. "/a", "a//b" and
         "a/" each contain an empty segment and are refused; "a/b.zip" passes. */
      if (*p == '/' || *p == '\0') {
         size_t n = (size_t)(p - seg);
         if (n == 0 || (n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.')) {
            return false;
         }
         if (*p == '\0') {
            return true;
         }
         seg = p + 1;
         continue;
      }
      if (!g_ascii_isalnum(*p) && strchr("._+~-", *p) == NULL) {
         return false;
      }
   }
}

/* Accepts either letter case and stores lower case, to match the output of HexDigest. On failure
   out may be partly filled and must not be used. */
static bool
HexSha256(const char *text, char out[65])
{
   if (text == NULL || strlen(text) != 64) {
      return false;
   }
   for (int i = 0; i < 64; i++) {
      if (!g_ascii_isxdigit(text[i])) {
         return false;
      }
      out[i] = g_ascii_tolower(text[i]);
   }
   out[64] = '\0';
   return true;
}

/* The text belongs to the cJSON tree and is gone after cJSON_Delete, which is why ParseIndex
   duplicates what it keeps. */
static const char *
StringMember(const cJSON *object, const char *name)
{
   const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
   return cJSON_IsString(item) ? item->valuestring : NULL;
}

static int
NewestFirst(const void *pa, const void *pb)
{
   const ZeltBulletin *a = pa, *b = pb;
   /* The arguments are swapped to get descending order, and 255 includes the three bits for major,
      minor and patch. The build decides between equal versions. */
   int r = Zelt_CompareVersion(&b->version, &a->version, 255);
   if (r == 0) {
      r = b->build > a->build ? 1 : b->build < a->build ? -1 : 0;
   }
   return r;
}

/* Reads the index's bulletins; false (with a log line) for anything that
 * is not exactly of the expected form. */
static bool
ParseIndex(const char *indexUrl, const unsigned char *bytes, size_t len, const char *product, const char *channel,
           ZeltBulletinList *list)
{
   cJSON *root = cJSON_ParseWithLength((const char *)bytes, len);
   bool ok = false;
   if (root == NULL || !cJSON_IsObject(root)) {
      ZeltLog(3, "The index is not a JSON object");
      goto out;
   }
   const char *p = StringMember(root, "product");
   const char *ch = StringMember(root, "channel");
   /* The signature shows who made the index, not what it is for. This check refuses an index of
      another product or channel that was signed with the same key. */
   if (p == NULL || strcmp(p, product) != 0 || ch == NULL || strcmp(ch, channel) != 0) {
      ZeltLog(3, "The index is for another product or channel (%s, %s)", p ? p : "none", ch ? ch : "none");
      goto out;
   }
   const cJSON *bulletins = cJSON_GetObjectItemCaseSensitive(root, "bulletins");
   if (!cJSON_IsArray(bulletins)) {
      ZeltLog(3, "The index has no bulletin list");
      goto out;
   }
   int n = cJSON_GetArraySize(bulletins);
   list->items = g_new0(ZeltBulletin, n > 0 ? n : 1);
   const cJSON *item;
   cJSON_ArrayForEach(item, bulletins)
   {
      ZeltBulletin *b = &list->items[list->count];
      const char *version = StringMember(item, "version");
      const char *package = StringMember(item, "package");
      char sha[65];
      /* Checked before any string is allocated and before count goes up. One bad entry rejects the
         whole index, and the caller can pass the list to Zelt_FreeBulletinList, which sees the
         finished entries alone. */
      if (!cJSON_IsObject(item) || version == NULL || !StrictVersion(version, &b->version) ||
          !ExactNumber(cJSON_GetObjectItemCaseSensitive(item, "build"), false, &b->build) ||
          !ExactNumber(cJSON_GetObjectItemCaseSensitive(item, "size"), true, &b->size) ||
          !SafePackageName(package) || !HexSha256(StringMember(item, "sha256"), sha)) {
         ZeltLog(3, "Bulletin %d of the index is malformed", list->count);
         goto out;
      }
      /* The package lies beside the index. */
      const char *slash = strrchr(indexUrl, '/');
      b->url = g_strdup_printf("%.*s/%s", (int)(slash - indexUrl), indexUrl, package);
      b->package = g_strdup(package);
      b->sha256 = g_strdup(sha);
      b->product = g_strdup(product);
      b->channel = g_strdup(channel);
      list->count++;
   }
   qsort(list->items, (size_t)list->count, sizeof *list->items, NewestFirst);
   ok = true;
out:
   cJSON_Delete(root);
   return ok;
}

/* Works on the last fetched index without any network access, on the caller's thread. An index
   with no bulletins is a success with an empty list. The caller releases the list with
   Zelt_FreeBulletinList. */
int
Zelt_SearchBulletins(ZeltClient *client, int flags, const ZeltSearch *search, ZeltBulletinList **list)
{
   (void)flags;
   if (list != NULL) {
      *list = NULL;
   }
   if (client == NULL || search == NULL || list == NULL) {
      return -1;
   }
   const char *product = search->productId != NULL ? search->productId : client->product;
   const char *channel = search->channel != NULL ? search->channel : client->channel;
   if (strcmp(product, client->product) != 0 || strcmp(channel, client->channel) != 0) {
      ZeltLog(3, "The client fetched %s/%s, not %s/%s", client->product, client->channel, product, channel);
      return -1;
   }
   pthread_mutex_lock(&client->lock);
   /* References taken under the lock keep this pair alive while it is verified and parsed, even if
      a connect replaces it on the loop thread meanwhile. */
   GByteArray *index = client->index != NULL ? g_byte_array_ref(client->index) : NULL;
   GByteArray *signature = client->signature != NULL ? g_byte_array_ref(client->signature) : NULL;
   char *indexUrl = g_strdup(client->indexUrl);
   pthread_mutex_unlock(&client->lock);

   int rc = -1;
   EVP_PKEY *key = NULL;
   if (index == NULL) {
      ZeltLog(3, "No index was fetched");
      goto out;
   }
   key = ReadPublicKey(client);
   /* A signature that is present has to be valid even when signing is not required. Without
      requireSigned, just a missing signature is let through, with a warning. */
   if (signature != NULL || client->requireSigned) {
      /* The signature covers the exact bytes, checked before they are read. */
      if (!Zelt_VerifyIndex(index->data, index->len, signature ? signature->data : NULL,
                            signature ? signature->len : 0, key)) {
         ZeltLog(3, "The index %s has no valid signature%s", indexUrl, key == NULL ? " (no key)" : "");
         goto out;
      }
   } else {
      ZeltLog(2, "The index %s is not signed", indexUrl);
   }
   ZeltBulletinList *l = g_new0(ZeltBulletinList, 1);
   if (!ParseIndex(indexUrl, index->data, index->len, product, channel, l)) {
      Zelt_FreeBulletinList(l);
      goto out;
   }
   *list = l;
   rc = 0;
out:
   EVP_PKEY_free(key);
   if (index != NULL) {
      g_byte_array_unref(index);
   }
   if (signature != NULL) {
      g_byte_array_unref(signature);
   }
   g_free(indexUrl);
   return rc;
}

int
Zelt_GetBulletinCount(const ZeltBulletinList *list)
{
   return list != NULL ? list->count : 0;
}

/* The result points into the list and is valid until the list is freed. An index out of range
   gives NULL. */
const ZeltBulletin *
Zelt_GetBulletin(const ZeltBulletinList *list, int index)
{
   return list != NULL && index >= 0 && index < list->count ? &list->items[index] : NULL;
}

static void
BulletinClear(ZeltBulletin *b)
{
   g_free(b->product);
   g_free(b->channel);
   g_free(b->package);
   g_free(b->url);
   g_free(b->sha256);
   /* Zeroing the pointers makes a second clear harmless, and clearing a bulletin that was never
      filled works as well. */
   memset(b, 0, sizeof *b);
}

/* Checks the bulletin again because it comes from the caller and need not stem from ParseIndex. On
   false nothing in to was written, so there is nothing to clear. On true its strings are separate
   copies, and the caller may free the list it came from. */
static bool
BulletinCopy(ZeltBulletin *to, const ZeltBulletin *from)
{
   char sha[65];
   if (from == NULL || !IsHttps(from->url) || !SafePackageName(from->package) || from->size == 0 ||
       !HexSha256(from->sha256, sha)) {
      return false;
   }
   *to = *from;
   to->product = g_strdup(from->product);
   to->channel = g_strdup(from->channel);
   to->package = g_strdup(from->package);
   to->url = g_strdup(from->url);
   to->sha256 = g_strdup(sha);
   return true;
}

void
Zelt_FreeBulletinList(ZeltBulletinList *list)
{
   if (list == NULL) {
      return;
   }
   for (int i = 0; i < list->count; i++) {
      BulletinClear(&list->items[i]);
   }
   g_free(list->items);
   g_free(list);
}

/* ---- Downloads ---------------------------------------------------------- */

/* The client's download folder, made private (0700, ours, not a link). */
static char *
PrivateFolder(const ZeltClient *c)
{
   char *folder = g_build_filename(c->cacheFolder, ZELT_DOWNLOAD_FOLDER, NULL);
   /* An existing folder is accepted at this point; whether it is usable is decided by the lstat
      below. */
   if (g_mkdir_with_parents(c->cacheFolder, 0700) != 0 || (mkdir(folder, 0700) != 0 && errno != EEXIST)) {
      ZeltLog(3, "The download folder %s could not be made", folder);
      g_free(folder);
      return NULL;
   }
   struct stat st;
   /* lstat does not follow links, so a link to a folder fails the directory test. A folder of this
      user that is open to others is repaired: 0755 & 077 is 055, which leads to the chmod. */
   if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
       ((st.st_mode & 077) != 0 && chmod(folder, 0700) != 0)) {
      ZeltLog(3, "The download folder %s is not a private folder of this user", folder);
      g_free(folder);
      return NULL;
   }
   return folder;
}

static void
StartDownload(void *data)
{
   ZeltOp *op = data;
   ZeltClient *c = op->client;
   Report(op, ZELT_PROGRESS_STARTED, 0, NULL);
   op->folder = PrivateFolder(c);
   if (op->folder == NULL) {
      PackageFailed(op, "no private download folder");
      MaybeFree(c);
      return;
   }
   /* The temporary file lies in the same folder as the final one, so the later rename stays within
      one file system and replaces the name in a single step. */
   op->tempPath = g_strdup_printf("%s/.download-XXXXXX", op->folder);
   op->fd = mkostemp(op->tempPath, O_CLOEXEC);
   if (op->fd < 0) {
      /* mkostemp made no file, so the path is dropped before PackageFailed, which would otherwise
         unlink it. */
      g_free(op->tempPath);
      op->tempPath = NULL;
      PackageFailed(op, "no file for the download");
      MaybeFree(c);
      return;
   }
   op->sha = EVP_MD_CTX_new();
   /* The digest is ready before the transfer is added, because WritePackage feeds it from the
      first chunk on. */
   if (op->sha == NULL || EVP_DigestInit_ex(op->sha, EVP_sha256(), NULL) != 1 ||
       !AddTransfer(op, XFER_PACKAGE, op->bulletin.url)) {
      PackageFailed(op, "the transfer could not start");
   }
   MaybeFree(c);
}

/* Returns 0 once the download is queued; progress and outcome arrive through the client's progress
   function with this data pointer. Several downloads may run at once, each with its own temporary
   file. */
int
Zelt_DownloadBulletin(ZeltClient *client, const ZeltBulletin *bulletin, int flags, void *data)
{
   (void)flags;
   if (client == NULL) {
      return -1;
   }
   ZeltOp *op = NewOp(client, OP_DOWNLOAD);
   op->data = data;
   if (!BulletinCopy(&op->bulletin, bulletin)) {
      ZeltLog(3, "The bulletin cannot be downloaded");
      g_free(op);
      return -1;
   }
   pthread_mutex_lock(&client->lock);
   bool destroying = client->destroyRequested;
   /* The index the bulletin came from is kept beside the package, so the
    * install can check the package against it again. */
   op->index = client->index != NULL ? g_byte_array_ref(client->index) : NULL;
   op->signature = client->signature != NULL ? g_byte_array_ref(client->signature) : NULL;
   pthread_mutex_unlock(&client->lock);
   if (destroying || !Queue(client, StartDownload, op)) {
      /* QueueOp has already taken its count back, or was not called, so the parts are released
         here and not through OpEnd, which would lower the count once more. */
      BulletinClear(&op->bulletin);
      if (op->index != NULL) {
         g_byte_array_unref(op->index);
      }
      if (op->signature != NULL) {
         g_byte_array_unref(op->signature);
      }
      g_free(op);
      return -1;
   }
   return 0;
}

/* Reads and hashes the whole file on the calling thread, so it can take a while for a large
   package. On true the caller owns *path; on false it is NULL. */
bool
Zelt_IsBulletinDownloaded(ZeltClient *client, const ZeltBulletin *bulletin, char **path)
{
   if (path != NULL) {
      *path = NULL;
   }
   ZeltBulletin b;
   if (client == NULL || !BulletinCopy(&b, bulletin)) {
      return false;
   }
   bool ok = false;
   char *folder = PrivateFolder(client);
   char *final = folder != NULL ? FinalPath(folder, &b) : NULL;
   int fd = final != NULL ? open(final, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
   struct stat st;
   /* The size is compared first, which spares the hashing of a file that cannot match. The test
      uses the open descriptor, so it is about the same file that is read below. */
   if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == b.size) {
      EVP_MD_CTX *sha = EVP_MD_CTX_new();
      if (sha != NULL && EVP_DigestInit_ex(sha, EVP_sha256(), NULL) == 1) {
         unsigned char *buf = g_malloc(256 * 1024);
         uint64_t total = 0;
         ssize_t n;
         while ((n = read(fd, buf, 256 * 1024)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
               EVP_DigestUpdate(sha, buf, (size_t)n);
               total += (uint64_t)n;
            }
         }
         g_free(buf);
         char hex[65];
         HexDigest(sha, hex);
         /* n is 0 at the end of the file and negative after a read error. The total is checked
            again because the file may have changed in length since fstat. */
         ok = n == 0 && total == b.size && strcmp(hex, b.sha256) == 0;
      }
      EVP_MD_CTX_free(sha);
   }
   if (fd >= 0) {
      close(fd);
   }
   if (ok && path != NULL) {
      *path = g_strdup(final);
   }
   g_free(final);
   g_free(folder);
   BulletinClear(&b);
   return ok;
}

/* ---- The install's check ------------------------------------------------ */

static bool
PrivateFolderOfOurs(const char *folder)
{
   struct stat st;
   return lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/* Copies a package into the given folder while checking it against the signed index kept beside
   it. The signature is required here whatever requireSigned says. On success the caller owns
   *copyPath; on failure it is NULL and the result is -1. */
int
Zelt_CopyVerifiedPackage(ZeltClient *client, const char *packagePath, const char *versionAndBuild,
                         const char *folder, char **copyPath)
{
   if (copyPath != NULL) {
      *copyPath = NULL;
   }
   if (client == NULL || packagePath == NULL || versionAndBuild == NULL || folder == NULL || copyPath == NULL) {
      return -1;
   }
   if (!PrivateFolderOfOurs(folder)) {
      ZeltLog(3, "%s is not a private folder of this user", folder);
      return -1;
   }
   int rc = -1;
   char *indexPath = g_strdup_printf("%s.json", packagePath);
   char *sigPath = g_strdup_printf("%s.json.sig", packagePath);
   gchar *index = NULL, *signature = NULL;
   gsize indexLen = 0, sigLen = 0;
   EVP_PKEY *key = ReadPublicKey(client);
   ZeltBulletinList *list = g_new0(ZeltBulletinList, 1);
   char *copy = g_build_filename(folder, "package.zip", NULL);
   int in = -1, out = -1;
   EVP_MD_CTX *sha = NULL;
   unsigned char *buf = NULL;

   if (!g_file_get_contents(indexPath, &index, &indexLen, NULL) ||
       !g_file_get_contents(sigPath, &signature, &sigLen, NULL) ||
       !Zelt_VerifyIndex((const unsigned char *)index, indexLen, (const unsigned char *)signature, sigLen, key)) {
      ZeltLog(3, "The index kept beside %s is missing or not validly signed", packagePath);
      goto out;
   }
   /* ParseIndex needs an address with a slash to build package addresses from. They are not used
      here, so a fixed one does. */
   if (!ParseIndex("https://kept/index.json", (const unsigned char *)index, indexLen, client->product,
                   client->channel, list)) {
      goto out;
   }
   const ZeltBulletin *b = NULL;
   for (int i = 0; i < list->count && b == NULL; i++) {
      const ZeltBulletin *c = &list->items[i];
      /* Formats the parsed numbers as "1.2.3-456" and compares texts, so the caller has to give
         exactly this form, with a hyphen before the build and no leading zeros. */
      char *name = g_strdup_printf("%" G_GUINT64_FORMAT ".%" G_GUINT64_FORMAT ".%" G_GUINT64_FORMAT
                                   "-%" G_GUINT64_FORMAT,
                                   c->version.major, c->version.minor, c->version.patch, c->build);
      if (strcmp(name, versionAndBuild) == 0) {
         b = c;
      }
      g_free(name);
   }
   if (b == NULL) {
      ZeltLog(3, "The kept index has no bulletin %s", versionAndBuild);
      goto out;
   }
   in = open(packagePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   /* O_EXCL refuses a name that already exists, so the copy is a new file made by this call, and
      the folder must not hold an earlier package.zip. */
   out = open(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (in < 0 || out < 0) {
      ZeltLog(3, "The package %s could not be copied to %s", packagePath, copy);
      goto out;
   }
   sha = EVP_MD_CTX_new();
   buf = g_malloc(256 * 1024);
   uint64_t total = 0;
   bool ok = sha != NULL && EVP_DigestInit_ex(sha, EVP_sha256(), NULL) == 1;
   while (ok) {
      ssize_t n = read(in, buf, 256 * 1024);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = n == 0;
         break;
      }
      total += (uint64_t)n;
      /* Checked before the chunk is written, so the copy cannot grow beyond the size in the index,
         however long the source is. */
      if (total > b->size) {
         ok = false; /* longer than signed */
         break;
      }
      /* The digest covers the same buffer that is written to the copy. A later change to the
         source file therefore does not affect what was checked. */
      EVP_DigestUpdate(sha, buf, (size_t)n);
      for (ssize_t done = 0; ok && done < n;) {
         ssize_t w = write(out, buf + done, (size_t)(n - done));
         if (w < 0 && errno == EINTR) {
            continue;
         }
         ok = w > 0;
         done += w > 0 ? w : 0;
      }
   }
   char hex[65] = "";
   if (sha != NULL) {
      HexDigest(sha, hex);
   }
   ok = ok && close(out) == 0;
   out = -1;
   if (!ok || total != b->size || strcmp(hex, b->sha256) != 0) {
      ZeltLog(3, "The package %s is not the one signed for %s", packagePath, versionAndBuild);
      unlink(copy);
      goto out;
   }
   *copyPath = copy;
   /* Ownership went to the caller; clearing copy keeps the cleanup below from freeing the path. */
   copy = NULL;
   rc = 0;
out:
   if (in >= 0) {
      close(in);
   }
   /* Reached with out open when the copy was created but the source could not be opened. As O_EXCL
      made the file ours, the unlink cannot remove one that was there before. */
   if (out >= 0) {
      close(out);
      unlink(copy);
   }
   g_free(buf);
   EVP_MD_CTX_free(sha);
   EVP_PKEY_free(key);
   Zelt_FreeBulletinList(list);
   g_free(copy);
   g_free(index);
   g_free(signature);
   g_free(indexPath);
   g_free(sigPath);
   return rc;
}
