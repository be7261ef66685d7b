/*
 * zevorid: the update-bulletin client library.
 *
 * A client reads a product's signed bulletin index from an update
 * repository (static files over HTTPS), offers its bulletins (one per
 * published build, newest first) and downloads a bulletin's package into a
 * private folder of the download cache, checking its signed size and
 * SHA-256 before reporting it downloaded.
 *
 * Repository layout, below the repository address:
 *
 *    <productId>/<channel>.json       the index (UTF-8 JSON)
 *    <productId>/<channel>.json.sig   Ed25519 signature over the index's
 *                                     exact bytes (64 raw bytes)
 *    <productId>/<package>            the packages the index names
 *
 *    {"product": "...", "channel": "...",
 *     "bulletins": [{"version": "1.8.2", "build": 1751014,
 *                    "package": "name.zip", "size": 123, "sha256": "<hex>"}]}
 *
 * The library has no thread of its own: every wait goes through the
 * caller's loop interface, and every callback (connect, progress, log) runs
 * on the thread that serves that loop. Calls made on other threads
 * (a download started from a dialog's thread) reach the loop thread through
 * a 0 microsecond timer.
 *
 * Texts that the library hands out are GLib texts, freed with g_free.
 */
#ifndef LMR_ZEVORID_H
#define LMR_ZEVORID_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ZeltClient ZeltClient;
typedef struct _ZeltBulletinList ZeltBulletinList;

typedef struct ZeltVersion {
   uint64_t major;
   uint64_t minor;
   uint64_t patch;
} ZeltVersion;

/* One published build. */
typedef struct ZeltBulletin {
   ZeltVersion version;
   uint64_t build;
   char *product;
   char *channel;
   char *package; /* the package's name as the index gives it */
   char *url;     /* the package's absolute address */
   uint64_t size; /* signed size in bytes */
   char *sha256;  /* signed SHA-256, 64 lower-case hex digits */
} ZeltBulletin;

/* What a search asks for; fields left NULL are not used. */
typedef struct ZeltSearch {
   char *productId;
   char *channel;
   char *platform;
   char *locale;
} ZeltSearch;

/* The caller's event loop. Directions: 0 read, 1 write; kind 2 is a
 * socket. Delays are in microseconds and stay below 2^31. The register
 * functions answer 1 when the registration was made, else 0; the
 * unregister functions whether one was removed. A descriptor registration
 * stays until it is unregistered with the same direction and kind; a timer
 * that is not periodic runs once. */
typedef void (*ZeltLoopCallback)(void *clientData);
typedef struct ZeltLoopInterface {
   void *context;
   int (*registerFdFunc)(void *context, int fd, int direction, int kind, ZeltLoopCallback callback,
                         void *clientData);
   int (*unregisterFdFunc)(void *context, int fd, int direction, int kind, ZeltLoopCallback callback,
                           void *clientData);
   int (*registerTimerFunc)(void *context, int32_t delayUs, int periodic, ZeltLoopCallback callback,
                            void *clientData);
   int (*unregisterTimerFunc)(void *context, int periodic, ZeltLoopCallback callback, void *clientData);
} ZeltLoopInterface;

/* Log levels: 0 debug, 1 info, 2 warning, 3 error. */
typedef void (*ZeltLogFunction)(int level, void *data, const char *format, va_list args);

/* Progress actions of a download. */
enum {
   ZELT_PROGRESS_STARTED = 0,
   ZELT_PROGRESS_RECEIVING = 1, /* percent received */
   ZELT_PROGRESS_VERIFYING = 2, /* percent hashed */
   ZELT_PROGRESS_DOWNLOADED = 4,
   ZELT_PROGRESS_FAILED = 5,
};

typedef struct ZeltProgressInfo {
   int percent;
   uint64_t received; /* bytes received (or hashed) so far */
   uint64_t total;    /* the signed size */
   const char *error; /* with ZELT_PROGRESS_FAILED: why */
} ZeltProgressInfo;

/* Called for every progress action of a download, with the data given to
 * Zelt_DownloadBulletin; after action 4 or 5 nothing more comes for it. */
typedef void (*ZeltProgressFunction)(ZeltClient *client, const ZeltBulletin *bulletin, int action,
                                     const ZeltProgressInfo *info, void *data);
/* Called once when Zelt_ConnectClient's fetch ends; result 0 when the
 * index and its signature arrived. */
typedef void (*ZeltConnectFunction)(ZeltClient *client, int result, void *data);

/* Options of Zelt_SetOption: flags and numbers are passed as int, texts as
 * const char *. */
enum {
   ZELT_OPT_VERIFY_PEER = 4,        /* int: check the server's certificate chain (default 1) */
   ZELT_OPT_VERIFY_HOST = 5,        /* int: check the server's name (default 1) */
   ZELT_OPT_CHANNEL = 16,           /* const char *: the channel Zelt_ConnectClient fetches ("latest") */
   ZELT_OPT_REQUIRE_SIGNED = 17,    /* int: an index without a valid signature is refused (default 1) */
   ZELT_OPT_TRUSTED_PEM = 18,       /* const char * or NULL: trust exactly this certificate (PEM) */
   ZELT_OPT_STALL_SECONDS = 19,     /* int: a transfer that moves no byte this long fails (30 s) */
};

/* The public key file looked for in the resource folder. */
#define ZELT_PUBLIC_KEY_FILE "zelt-index-key.pem"

/* Once per process, before any other call. 0 on success. */
int Zelt_Initialize(void);
void Zelt_SetLogFunction(ZeltLogFunction function, void *data);

/* A client for a product. versionAndBuild names the running build (for the
 * request's user agent); the resource folder holds ZELT_PUBLIC_KEY_FILE;
 * downloads go to a private folder inside the cache folder. The loop
 * interface is copied. NULL on bad arguments. */
ZeltClient *Zelt_CreateClient(const char *productId, const char *versionAndBuild, const char *resourceFolder,
                              const char *cacheFolder, const ZeltLoopInterface *loop,
                              ZeltProgressFunction progress, void *reserved);
/* Frees the client once nothing is pending on it (at once when nothing is). */
void Zelt_DestroyClient(ZeltClient *client);
/* 0 when the option was taken. */
int Zelt_SetOption(ZeltClient *client, int option, ...);

/* Fetches the index of the client's channel from the repository (https
 * only). Non-zero: it failed at once and no callback comes. */
int Zelt_ConnectClient(ZeltClient *client, const char *repositoryUri, ZeltConnectFunction callback, void *data);

/* The bulletins of the fetched index for the search's product and channel,
 * newest first, after the index's signature has been checked over its exact
 * bytes. 0 when *list was filled (possibly with no bulletin). */
int Zelt_SearchBulletins(ZeltClient *client, int flags, const ZeltSearch *search, ZeltBulletinList **list);
int Zelt_GetBulletinCount(const ZeltBulletinList *list);
const ZeltBulletin *Zelt_GetBulletin(const ZeltBulletinList *list, int index);
void Zelt_FreeBulletinList(ZeltBulletinList *list);

/* "1.8.1.1751014": the last field is the build, the ones before it are
 * major, minor and patch; missing fields read as 0. A text that is not
 * decimal fields separated by points reads as version 0.0.0, build 0. */
ZeltVersion Zelt_StringToVersion(const char *text, uint64_t *build);
/* Above 0 when a is newer than b, 0 when equal, below 0 when older. fields
 * selects the fields compared (bit 0 major, 1 minor, 2 patch; 255 all). */
int Zelt_CompareVersion(const ZeltVersion *a, const ZeltVersion *b, int fields);
/* "major.minor.patch", freed with g_free. */
char *Zelt_VersionToString(const ZeltVersion *version);

/* Downloads the bulletin's package (the bulletin is copied, so the list may
 * be freed at once). Progress comes through the client's progress function
 * with data. Non-zero: it failed at once and no progress comes. */
int Zelt_DownloadBulletin(ZeltClient *client, const ZeltBulletin *bulletin, int flags, void *data);
/* True when the bulletin's package lies in the client's download folder with
 * its signed size and SHA-256 (hashed again now); *path (g_free) is its
 * path. */
bool Zelt_IsBulletinDownloaded(ZeltClient *client, const ZeltBulletin *bulletin, char **path);

/* The install's check. Copies a downloaded package (the path that
 * Zelt_IsBulletinDownloaded gave) into folder, which the caller made
 * private (mkdtemp), hashing as it goes, and checks the copy against the
 * signed index kept beside the package: its signature is checked again with
 * the client's key (always required), and the bulletin named
 * versionAndBuild ("major.minor.patch-build") must be in it with the copy's
 * size and SHA-256. 0 with *copyPath (g_free); otherwise no copy is left.
 * An existing file of the copy's name is never written over. */
int Zelt_CopyVerifiedPackage(ZeltClient *client, const char *packagePath, const char *versionAndBuild,
                             const char *folder, char **copyPath);

#ifdef __cplusplus
}
#endif

#endif
