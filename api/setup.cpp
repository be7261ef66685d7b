// Library start and stop, process-wide settings, session records and memory.

#include <sys/time.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "api/internal.h"

namespace lmr {

// Keeps one process-wide settings record, built on first use, which the LMRSet functions change
// and copySettings hands out as a private snapshot. Setters store their values under
// g_settingsMutex, so a snapshot does not catch a string being freed. Starts and stops are
// counted: the first LMRAPIInitialize sets up curl, libxml2, OpenSSL and the global mutex, and the
// LMRAPICleanup that brings the count back to 0 takes curl and that mutex down. Session records
// begin zeroed, gain private state from ensureSessionPrivate and lose everything in
// LMRUserSession_clear.
Settings& settings()
{
    static Settings s;
    return s;
}

namespace {
// Negative until the first start takes an index from OpenSSL; it survives a stop, so a later start
// reuses it.
int g_sslErrorInfoIndex = -1;

// Guards every field of Settings but the start count and the global mutex.
std::mutex g_settingsMutex;

void freeString(char*& s)
{
    free(s);
    s = nullptr;
}

void releaseProxy(LMRProxyInfo* proxy)
{
    if (proxy) {
        LMRProxyInfo_clear(proxy);
        free(proxy);
    }
}
}  // namespace

int sslErrorInfoIndex() { return g_sslErrorInfoIndex; }

RequestSettings::RequestSettings(RequestSettings&& o) noexcept
    : scheme(std::move(o.scheme)),
      parentDomain(std::move(o.parentDomain)),
      port(o.port),
      proxy(o.proxy),
      connectTimeout(o.connectTimeout),
      totalTimeout(o.totalTimeout),
      verbose(o.verbose),
      sslErrorCB(o.sslErrorCB),
      sslErrorUserData(o.sslErrorUserData),
      caCertFile(std::move(o.caCertFile)),
      validateSignatures(o.validateSignatures)
{
    // The destructor frees proxy, so the moved-from object must let go of it or the copy would be
    // freed twice.
    o.proxy = nullptr;
}

RequestSettings::~RequestSettings() { releaseProxy(proxy); }

RequestSettings copySettings()
{
    RequestSettings r;
    // Held across the whole copy, so a host cannot be paired with the port from another
    // LMRSetDefaultURL call.
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    const Settings& s = settings();
    r.scheme = s.scheme ? s.scheme : "https";
    r.parentDomain = s.parentDomain ? s.parentDomain : kDefaultParentDomain;
    r.port = s.port;
    r.proxy = LMRProxyInfoPtr_copy(s.proxy);
    r.connectTimeout = s.connectTimeout;
    r.totalTimeout = s.totalTimeout;
    r.verbose = s.verbose;
    r.sslErrorCB = s.sslErrorCB;
    r.sslErrorUserData = s.sslErrorUserData;
    r.caCertFile = s.caCertFile ? s.caCertFile : "";
    r.validateSignatures = s.validateSignatures;
    return r;
}

// Creates the private state once and reports whether it is there. The session must have been
// zeroed first, as priv is read. Locks are taken in the order global mutex, then g_settingsMutex;
// the reverse order elsewhere could deadlock.
bool ensureSessionPrivate(LMRUserSession* session)
{
    if (!session)
        return false;
    Settings& s = settings();
    if (s.globalMutexReady)
        pthread_mutex_lock(&s.globalMutex);
    if (!session->priv) {
        LMRUserSessionPrivate* p =
            static_cast<LMRUserSessionPrivate*>(calloc(1, sizeof(LMRUserSessionPrivate)));
        if (p) {
            {
                std::lock_guard<std::mutex> lock(g_settingsMutex);
                // The default is copied once, so a later LMRValidateAPISignatures does not change
                // this session.
                p->validateSignatures = s.validateSignatures;
            }
            pthread_mutex_init(&p->requestMutex, nullptr);
            LMRX509CertStore_prepare(&p->trustStore);
            session->priv = p;
        }
    }
    if (s.globalMutexReady)
        pthread_mutex_unlock(&s.globalMutex);
    return session->priv != nullptr;
}

}  // namespace lmr

using lmr::settings;

extern "C" {

void LMRAPIInitialize(void)
{
    lmr::Settings& s = settings();
    if (++s.startCount != 1)
        return;
    curl_global_init(CURL_GLOBAL_ALL);
    xmlInitParser();
    // OpenSSL 3 locks internally: no locking callbacks are needed (or taken).
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                         OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    if (lmr::g_sslErrorInfoIndex < 0)
        lmr::g_sslErrorInfoIndex =
            SSL_CTX_get_ex_new_index(0, const_cast<char*>("SSLErrorInfo"), nullptr, nullptr, nullptr);
    pthread_mutex_init(&s.globalMutex, nullptr);
    s.globalMutexReady = true;
}

void LMRAPICleanup(void)
{
    lmr::Settings& s = settings();
    // Surplus stops are ignored; a count below 0 would make the next start miss 1 and skip the
    // setup.
    if (s.startCount <= 0)
        return;
    if (--s.startCount != 0)
        return;
    // Drops scheme, domain and port; proxy, timeouts, callback and certificate path keep their
    // values for a later start.
    LMRSetDefaultURL(nullptr);
    curl_global_cleanup();
    // libxml2 and OpenSSL stay initialised: other parts of the process use
    // them too, and OpenSSL 3 frees its own state at exit.
    if (s.globalMutexReady) {
        pthread_mutex_destroy(&s.globalMutex);
        s.globalMutexReady = false;
    }
}

// Null restores the default address. Otherwise the host and port are kept and a path or query is
// dropped; a rejected address leaves the current settings alone.
int LMRSetDefaultURL(const char* url)
{
    lmr::Settings& s = settings();
    if (!url) {
        std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
        lmr::freeString(s.scheme);
        lmr::freeString(s.parentDomain);
        s.port = 0;
        return 0;
    }
    xmlURIPtr uri = xmlParseURI(url);
    if (!uri)
        return -1;
    // Every request carries credentials: only https addresses are taken.
    if (!uri->scheme || strcasecmp(uri->scheme, "https") != 0 || !uri->server || !*uri->server) {
        xmlFreeURI(uri);
        return -1;
    }
    char* scheme = strdup("https");
    char* host = strdup(uri->server);
    // 0 stands for no explicit port; libxml2 may report a missing one as 0 or as a negative
    // number.
    const int port = uri->port > 0 ? uri->port : 0;
    xmlFreeURI(uri);
    std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
    std::swap(s.scheme, scheme);
    std::swap(s.parentDomain, host);
    s.port = port;
    free(scheme);
    free(host);
    return 0;
}

void LMRSetProxyInfo(const LMRProxyInfo* proxy)
{
    lmr::Settings& s = settings();
    // Copied before locking to keep the locked part short. A null proxy, or one without a host,
    // gives null and so turns the proxy off.
    LMRProxyInfo* copy = LMRProxyInfoPtr_copy(proxy);
    {
        std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
        std::swap(s.proxy, copy);
    }
    lmr::releaseProxy(copy);  // the previous copy
}

int LMRSetTimeout(int connectSeconds, int totalSeconds)
{
    std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
    settings().connectTimeout = connectSeconds;
    settings().totalTimeout = totalSeconds;
    return 0;
}

int LMRSetVerbose(int level)
{
    std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
    // Levels collapse to two states: 1 and 5 both become 2, while 0 and -1 become 0.
    settings().verbose = level > 0 ? 2 : 0;
    return 0;
}

void LMRSetSSLErrorCB(LMRSSLErrorCB cb, void* userData)
{
    std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
    settings().sslErrorCB = cb;
    settings().sslErrorUserData = cb ? userData : nullptr;
}

int LMRSetCACertFile(const char* path)
{
    lmr::Settings& s = settings();
    char* copy = nullptr;
    int rc = 0;
    if (path) {
        // Opening the file tests that it can be read. On failure copy stays null, so the swap
        // below also removes the earlier path and -1 is returned; a null path removes it and
        // returns 0.
        if (FILE* f = fopen(path, "r")) {
            fclose(f);
            copy = strdup(path);
        } else {
            rc = -1;
        }
    }
    {
        std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
        std::swap(s.caCertFile, copy);
    }
    free(copy);  // the previous path
    return rc;
}

void LMRValidateAPISignatures(unsigned short on)
{
    std::lock_guard<std::mutex> lock(lmr::g_settingsMutex);
    settings().validateSignatures = on;
}

int LMRValidateSessionAPISignatures(LMRUserSession* session, unsigned short on)
{
    if (!session || !session->priv)
        return -1;
    session->priv->validateSignatures = on;
    return 0;
}

void LMRProxyInfo_init(LMRProxyInfo* proxy)
{
    if (proxy)
        memset(proxy, 0, sizeof(*proxy));
}

void LMRProxyInfo_clear(LMRProxyInfo* proxy)
{
    if (!proxy)
        return;
    free(proxy->host);
    free(proxy->user);
    if (proxy->password) {
        // A secret: wipe it before the memory goes back.
        OPENSSL_cleanse(proxy->password, strlen(proxy->password));
        free(proxy->password);
    }
    free(proxy->noProxy);
    memset(proxy, 0, sizeof(*proxy));
}

// Returns a deep copy owned by the caller, who needs LMRProxyInfo_clear and then free to release
// it.
LMRProxyInfo* LMRProxyInfoPtr_copy(const LMRProxyInfo* proxy)
{
    if (!proxy || !proxy->host)
        return nullptr;
    LMRProxyInfo* copy = static_cast<LMRProxyInfo*>(calloc(1, sizeof(LMRProxyInfo)));
    if (!copy)
        return nullptr;
    copy->type = proxy->type;
    copy->port = proxy->port;
    copy->host = LMRCopyString(proxy->host);
    copy->user = LMRCopyString(proxy->user);
    copy->password = LMRCopyString(proxy->password);
    copy->noProxy = LMRCopyString(proxy->noProxy);
    return copy;
}

void LMRUserSession_init(LMRUserSession* session)
{
    if (session)
        memset(session, 0, sizeof(*session));
}

// No other thread may be using the session, since its request mutex is destroyed here. The record
// ends up zeroed, so a second clear is harmless, and has no private state until
// ensureSessionPrivate runs again.
void LMRUserSession_clear(LMRUserSession* session)
{
    if (!session)
        return;
    free(session->id);
    if (session->sessionToken) {
        OPENSSL_cleanse(session->sessionToken, strlen(session->sessionToken));
        free(session->sessionToken);
    }
    free(session->firstName);
    free(session->lastName);
    free(session->orgName);
    free(session->clientId);
    if (LMRUserSessionPrivate* p = session->priv) {
        if (p->transferHandle)
            curl_easy_cleanup(static_cast<CURL*>(p->transferHandle));
        EVP_PKEY_free(p->serverKey);
        free(p->lastError);
        LMRX509CertStore_clear(&p->trustStore);
        pthread_mutex_destroy(&p->requestMutex);
        free(p);
    }
    memset(session, 0, sizeof(*session));
}

// Copies under requestMutex, because another thread may replace and free the stored text. No error
// yields an empty string; the caller frees the result.
char* LMRGetLastErrorMsg(LMRUserSession* session)
{
    if (!session || !session->priv)
        return LMRCopyString("");
    pthread_mutex_lock(&session->priv->requestMutex);
    char* copy = LMRCopyString(session->priv->lastError ? session->priv->lastError : "");
    pthread_mutex_unlock(&session->priv->requestMutex);
    return copy;
}

void LMRFree(void* p) { free(p); }

char* LMRCopyString(const char* s) { return s ? strdup(s) : nullptr; }

// Wall-clock time, so the value can jump when the clock is set. 5 seconds and 250999 microseconds
// give 5000 + 250 = 5250; casting before the multiplication keeps it in 64 bits.
uint64_t LMRGetMilliTime(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

const char* LMRGetAPIVersion(void) { return "1.0.0.1749346"; }

}  // extern "C"
