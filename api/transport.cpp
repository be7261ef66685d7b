// The HTTPS transport: one exchange on the session's libcurl handle, with
// the library's headers, identity-provider form following, the landing and
// content-signature checks, result mapping and the certificate-problem
// callback with its one repetition.

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <libxml/uri.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "api/internal.h"
#include "api/trace.h"
#include "api/transport.h"

namespace {

// Carries out a request as one or more libcurl transfers on a handle kept in the session, and maps
// the outcome to an int. The central function holds the session's request mutex while it sets up
// the handle, runs the transfer, posts the sign-in forms it meets and judges the final response.
// Response headers arrive through a callback that fills an LMRHeaderInfo, which the
// content-signature check reads afterwards. If the application accepts a certificate problem, the
// function calls itself once with that acceptance. The remaining functions build the URLs and
// query strings for such requests.
constexpr uint64_t kMaxReplyBody = 64ull << 20;  // larger replies fail with write error (-223)
constexpr int kMaxFormPosts = 10;
constexpr long kMaxRedirects = 20;
constexpr const char* kHostMismatchReason = "Host name matching failed for the cert common name.";

// Replaces an owned C string; null just clears it. The old text is freed before the new one is
// copied, so value must not point into the field.
void setText(char*& field, const char* value)
{
    free(field);
    field = value ? strdup(value) : nullptr;
}

// A CR or LF inside a value would start a new header line in the request. Null counts as clean
// text, and the unsigned cast keeps bytes from 0x80 up from looking like negative numbers below
// 0x20.
bool hasControlCharacters(const char* s)
{
    for (; s && *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool nonEmpty(const char* s) { return s && *s; }

/// The reply body: sized by the reply's Content-Length when it announces
/// one, else grown by doubling; kept NUL-terminated, handed to the caller
/// without a copy.
struct Reply {
    CURL* curl = nullptr;
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    // Frees the body unless take() has handed it over, so each early return is covered.
    ~Reply() { free(data); }
    void reset()
    {
        free(data);
        data = nullptr;
        length = capacity = 0;
    }
    bool append(const char* bytes, size_t n)
    {
        // The extra byte is for the NUL, which lets the body be used as a C string after each
        // append.
        if (length + n + 1 > capacity) {
            // Without an announced length, a first chunk of 5000 bytes needs 5001, so 4096 doubles
            // to 8192. With a Content-Length of 10000 the first allocation is 10001 and normally
            // no further one follows. The announced size counts only for the first allocation, and
            // only up to the reply limit, so a header cannot demand a huge buffer.
            size_t grown = capacity ? capacity : 4096;
            curl_off_t announced = -1;
            if (!capacity && curl &&
                curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0 && static_cast<uint64_t>(announced) <= kMaxReplyBody)
                grown = static_cast<size_t>(announced) + 1;
            while (grown < length + n + 1)
                grown *= 2;
            char* p = static_cast<char*>(realloc(data, grown));
            // A failed realloc leaves the old block valid; data still owns it and the destructor
            // frees it.
            if (!p)
                return false;
            data = p;
            capacity = grown;
        }
        memcpy(data + length, bytes, n);
        length += n;
        data[length] = '\0';
        return true;
    }
    char* take()
    {
        // An empty body is handed over as an allocated empty string rather than null, so the
        // caller can treat both cases alike and release the result with free().
        char* out = data ? data : static_cast<char*>(calloc(1, 1));
        data = nullptr;
        length = capacity = 0;
        return out;
    }
};

size_t writeCallback(char* data, size_t size, size_t count, void* user)
{
    Reply* reply = static_cast<Reply*>(user);
    const size_t n = size * count;
    // The chunk is compared with the limit first, so the subtraction cannot wrap. A body of
    // exactly 64 MiB still passes.
    if (n > kMaxReplyBody || reply->length > kMaxReplyBody - n)
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    return reply->append(data, n) ? n : 0;
}

size_t discardCallback(char*, size_t size, size_t count, void*) { return size * count; }

/// Scheme, host and port of a URL (host lower-cased), and its path.
struct UrlParts {
    bool ok = false;
    std::string scheme, host, port, path;
};

// Splits with libcurl's own URL parser, so comparisons see a URL the way the transfer does. ok
// requires scheme, host and port; a missing path only leaves path empty.
UrlParts splitUrl(const char* url)
{
    UrlParts out;
    CURLU* u = curl_url();
    if (!u)
        return out;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* part = nullptr;
        auto get = [&](CURLUPart what, std::string& into, unsigned flags) {
            part = nullptr;
            if (curl_url_get(u, what, &part, flags) != CURLUE_OK)
                return false;
            into = part;
            curl_free(part);
            return true;
        };
        // The default-port flag fills in 443 for an https URL without a port, so it compares equal
        // to the same URL with :443 written out.
        out.ok = get(CURLUPART_SCHEME, out.scheme, 0) && get(CURLUPART_HOST, out.host, 0) &&
                 get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
        if (!get(CURLUPART_PATH, out.path, 0))
            out.path.clear();
        for (char& c : out.scheme)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (char& c : out.host)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    curl_url_cleanup(u);
    return out;
}

// Two URLs that failed to parse have equal empty parts, hence the test of both ok flags first.
bool sameOrigin(const UrlParts& a, const UrlParts& b)
{
    return a.ok && b.ok && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

/// The landed path lies under the expected one: its prefix, ending at a "/".
bool underPath(const std::string& landed, const char* expected)
{
    const size_t n = strlen(expected);
    if (landed.compare(0, n, expected) != 0)
        return false;
    // For the expected path "/api", "/api" and "/api/v1" pass but "/apiv2" does not, since the
    // character after the prefix must be a "/". An expected path that already ends in "/" needs no
    // further separator.
    return landed.size() == n || (n > 0 && expected[n - 1] == '/') || landed[n] == '/';
}

void printSslError(const LMRSSLErrorInfo& info, const char* url)
{
    // Fields the verification did not fill are null, which printf must not get for %s.
    auto v = [](const char* s) { return s ? s : "null"; };
    printf("###### SSL ERROR DETECTED ######\n");
    printf("        error : %d\n", info.code);
    printf("       reason : %s\n", v(info.reason));
    printf("   commonName : %s\n", v(info.commonName));
    printf("  fingerprint : %s\n", v(info.fingerprint));
    printf("    notBefore : %s\n", v(info.notBefore));
    printf("     notAfter : %s\n", v(info.notAfter));
    printf("      subject : %s\n", v(info.subject));
    printf("          URL : %s\n", v(url));
    printf("################################\n");
    fflush(stdout);
}

// Carries the application's decision from the failed exchange to its repetition, where it is
// copied into the certificate record. hostMismatch also switches off libcurl's own name check
// there.
struct Acceptance {
    std::string fingerprint;  // the certificate the callback accepted
    bool hostMismatch = false;
};

void setProxy(CURL* curl, const LMRProxyInfo* proxy)
{
    if (!proxy || !proxy->host) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->host);
    // A port of 0 or less leaves the choice to the host text or libcurl's default.
    if (proxy->port > 0)
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
    if (proxy->user) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user);
        if (proxy->password)
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password);
    }
    if (proxy->noProxy)
        curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy->noProxy);
    // An unlisted proxy type falls back to plain HTTP.
    long type = CURLPROXY_HTTP;
    switch (proxy->type) {
    case LMR_PROXY_HTTP_1_0: type = CURLPROXY_HTTP_1_0; break;
    case LMR_PROXY_SOCKS4: type = CURLPROXY_SOCKS4; break;
    case LMR_PROXY_SOCKS5: type = CURLPROXY_SOCKS5; break;
    case LMR_PROXY_SOCKS4A: type = CURLPROXY_SOCKS4A; break;
    case LMR_PROXY_SOCKS5_HOSTNAME: type = CURLPROXY_SOCKS5_HOSTNAME; break;
    default: break;
    }
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
}

// Owns a header list for the length of a scope. libcurl does not copy the list, so it must outlive
// the transfers that use it.
struct SlistFree {
    curl_slist* list = nullptr;
    ~SlistFree() { curl_slist_free_all(list); }
};

// Releases the mutex on each return path of exchange().
struct MutexLock {
    explicit MutexLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
    ~MutexLock() { pthread_mutex_unlock(m_mutex); }
    pthread_mutex_t* m_mutex;
};

// Returns 0 for an accepted 2xx response, the HTTP status for other responses, and a negative
// number for failures: -(200 + CURLcode) for a failed transfer, -100 for a wrong landing page, -25
// for a signature problem and -1 for the rest. Most failures also leave a text in priv->lastError.
// accept is non-null only in the repetition after the application accepted a certificate.
int exchange(LMRUserSession* session, const char* url, const char* body, const char* expectedPath,
             LMRRequestKind kind, char** replyBody, LMRHeaderInfo* headers, unsigned short insecure,
             const Acceptance* accept)
{
    if (!session || !session->priv || !url || !*url)
        return -1;
    // Cleared early so that the caller finds null, not an old pointer, when the request fails
    // later.
    if (replyBody)
        *replyBody = nullptr;
    LMRUserSessionPrivate* priv = session->priv;
    const lmr::RequestSettings cfg = lmr::copySettings();

    LMRHeaderInfo temporary;
    lmrHeaderInfoInit(&temporary);
    // hdr works in both directions: its scheme, credentials and etag are read for the request, and
    // the header callback then stores response values in it. When the caller passes none, the
    // temporary takes them and is cleared on return; the caller's own structure stays the caller's
    // to clear.
    LMRHeaderInfo* hdr = headers ? headers : &temporary;
    struct TempClear {
        LMRHeaderInfo* h;
        ~TempClear() { lmrHeaderInfoClear(h); }
    } tempClear{&temporary};

    // The Authorization header: the session token, else the caller's
    // credentials; none for empty values.
    std::string authorization;
    if (nonEmpty(session->sessionToken))
        authorization = std::string("Authorization: LMR ") + session->sessionToken;
    else if (nonEmpty(hdr->scheme) && nonEmpty(hdr->credentials))
        authorization = std::string("Authorization: ") + hdr->scheme + " " + hdr->credentials;
    // The scheme and credentials are checked only when they would be used, that is, without a
    // session token. The result is computed here but reported under the lock, because lastError is
    // shared.
    const bool badHeader = hasControlCharacters(session->sessionToken) ||
                           (!nonEmpty(session->sessionToken) &&
                            (hasControlCharacters(hdr->scheme) || hasControlCharacters(hdr->credentials))) ||
                           hasControlCharacters(hdr->etag) || hasControlCharacters(url);

    // Guards the handle, lastError and the certificate slot, so requests on one session run one
    // after another.
    MutexLock lock(&priv->requestMutex);
    free(priv->lastError);
    priv->lastError = nullptr;
    if (badHeader) {
        priv->lastError = strdup("Control characters in a request header");
        return -1;
    }
    CURL* curl = static_cast<CURL*>(priv->transferHandle);
    if (curl) {
        // A reset wipes the options but keeps open connections, the TLS session cache and cookies,
        // which is why the handle is reused. It also means that each option needed has to be set
        // again below.
        curl_easy_reset(curl);
    } else {
        curl = curl_easy_init();
        if (!curl)
            return -1;
        priv->transferHandle = curl;
    }
    // Set after transport failures and 5xx replies, so the next exchange starts on a new handle
    // without the old connections and cookies.
    bool dropHandle = false;

    // Filled in during the TLS handshake and evaluated after the transfer. In a repetition it also
    // carries what the application accepted.
    lmr::RequestCertRecord record;
    LMRSSLErrorInfo_init(&record.info);
    record.insecure = insecure;
    if (accept) {
        record.acceptFingerprint = accept->fingerprint;
        record.acceptHostMismatch = accept->hostMismatch;
    }
    struct RecordClear {
        lmr::RequestCertRecord* r;
        ~RecordClear() { LMRSSLErrorInfo_clear(&r->info); }
    } recordClear{&record};

    // Everything that must stay on the requested host, both form credentials and the landing page,
    // is compared with this origin.
    const UrlParts origin = splitUrl(url);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    // libcurl keeps only a pointer to the post data, so this string must live until the transfer
    // is over.
    std::string sendBody;
    bool haveBody = false;
    if (body) {
        sendBody = body;
        haveBody = true;
        // A form body "a=1" with client id "abc" is sent as "a=1&client=abc". JSON bodies and
        // other kinds are sent as given.
        if (kind == LMR_REQUEST_FORM_POST && session->clientId)
            sendBody += "&client=" + lmrEscape(session->clientId);
    } else if (kind == LMR_REQUEST_FORM_POST || kind == LMR_REQUEST_JSON_POST) {
        // A POST without a body sends an empty one (libcurl would otherwise
        // read one from standard input).
        if (session->clientId)
            sendBody = "client=" + lmrEscape(session->clientId);
        haveBody = true;
    }
    if (haveBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendBody.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sendBody.c_str());
    }

    // Verification stays on; the repetition differs only in what the verify
    // callback accepts (and in the host check for a name mismatch).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (accept && accept->hostMismatch) ? 0L : 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, cfg.caCertFile.empty() ? nullptr : cfg.caCertFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &lmr::sslContextCallback);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &priv->trustStore);
    // The private pointer ties the handle to the session's certificate slot, through which the
    // record of the running exchange is reached.
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &priv->certSlot);

    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a multithreaded
    // program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A negative setting leaves libcurl's default in place. Zero is passed on: for the connect
    // timeout it selects libcurl's default, for the total timeout it means no limit.
    if (cfg.connectTimeout >= 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg.connectTimeout));
    if (cfg.totalTimeout >= 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(cfg.totalTimeout));
    // Level 1 turns on the trace; level 2 and above also prints certificate problems after a
    // failure.
    if (cfg.verbose > 0) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        lmr::printCurlInfo();
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &lmr::traceCallback);
    }
    setProxy(curl, cfg.proxy);

    // Only https, for the first request, every redirect and every form.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Error statuses end as completed transfers, so their status and body can be mapped below.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (kind == LMR_REQUEST_DEFAULT && authorization.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_GSSNEGOTIATE));
        // libcurl begins authentication only when a user name is set; with Negotiate, the identity
        // comes from the Kerberos credentials, not from this name.
        curl_easy_setopt(curl, CURLOPT_USERNAME, "Lumora");
    }
    // The cookie engine, its cookies kept in the handle. It is started
    // through the cookie jar (written nowhere): libcurl 7.88 keeps the list of
    // cookie files it is given outside what a reset frees, so naming the empty
    // cookie file on every exchange would leak that list.
    curl_easy_setopt(curl, CURLOPT_COOKIEJAR, "/dev/null");
    curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 1L);
    // Negotiate at an identity provider on another host needs the
    // credentials to follow the redirects; only sign-in pages, which carry
    // no Authorization of their own, get that.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH,
                     (kind == LMR_REQUEST_DEFAULT && authorization.empty()) ? 1L : 0L);

    // Used for the first request and again for each form post, where the Authorization header may
    // have to be left out. curl_slist_append copies its text, so the temporary strings are fine.
    auto buildHeaders = [&](bool withAuthorization) {
        curl_slist* list = nullptr;
        list = curl_slist_append(list, "Accept: application/json");
        if (kind == LMR_REQUEST_JSON_POST || kind == LMR_REQUEST_JSON_PUT)
            list = curl_slist_append(list, "Content-Type: application/json; charset=utf-8");
        if (withAuthorization && !authorization.empty())
            list = curl_slist_append(list, authorization.c_str());
        if (nonEmpty(hdr->etag))
            list = curl_slist_append(list, (std::string("If-None-Match: ") + hdr->etag).c_str());
        // A name without a value removes the header libcurl would add by itself. Otherwise a
        // larger POST could wait for a "100 Continue" answer before sending its body.
        list = curl_slist_append(list, "Expect:");
        return list;
    };
    SlistFree headerList;
    headerList.list = buildHeaders(true);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.list);

    // A custom request changes only the method word, so a PUT still sends the body set through the
    // post fields. HEAD uses the no-body option instead, since libcurl would otherwise wait for a
    // body that does not come.
    switch (kind) {
    case LMR_REQUEST_FORM_POST:
    case LMR_REQUEST_JSON_POST: curl_easy_setopt(curl, CURLOPT_POST, 1L); break;
    case LMR_REQUEST_GET: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET"); break;
    case LMR_REQUEST_PUT:
    case LMR_REQUEST_JSON_PUT: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case LMR_REQUEST_HEAD: curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); break;
    case LMR_REQUEST_DELETE: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    default: break;
    }

    Reply reply;
    reply.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &lmrHeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, hdr);

    int rc = 0;
    bool decided = false;
    CURLcode code;
    {
        // Lives across the first transfer and the form posts, so a handshake with an identity
        // provider uses the same record as one with the requested host.
        lmr::CertRecordScope scope(priv->certSlot, record);
        code = curl_easy_perform(curl);
        // Auto-submitting identity-provider forms.
        std::string formBody;  // alive until its transfer ends
        SlistFree formHeaders;
        int posts = 0;
        // Each pass scans the page just received and posts its form, if it has one. The loop ends
        // at a page without a form, at a failed transfer, or at one of the errors below, which set
        // decided so that the result mapping leaves rc and lastError alone.
        while (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
            LMRFormState forms;
            const LMRForm* form = lmrScanPage(reply.data, reply.length, &forms, session);
            if (!form) {
                lmrFormStateClear(&forms);
                break;
            }
            // Ten forms are posted; an eleventh ends the exchange with -1. This stops sign-in
            // pages that keep leading to each other.
            if (++posts > kMaxFormPosts) {
                lmrFormStateClear(&forms);
                priv->lastError = strdup("Too many identity-provider forms");
                rc = -1;
                decided = true;
                break;
            }
            // Action and fields are copied before the scan state is cleared, because the form is
            // part of that state.
            const std::string action = form->action;
            formBody = form->fields ? form->fields : "";
            lmrFormStateClear(&forms);
            if (action.find("://") == std::string::npos) {
                // A relative action is not resolved (nor guessed into http://).
                priv->lastError = strdup("Identity-provider form with a relative action");
                rc = -1;
                decided = true;
                break;
            }
            reply.reset();
            // Response values of the sign-in page must not pass for those of the final one: an old
            // signature would be checked against the wrong body, and an old ETag would be sent as
            // If-None-Match by buildHeaders. The Authorization text was built earlier and does not
            // depend on the credentials cleared here.
            setText(hdr->signature, nullptr);
            setText(hdr->algorithm, nullptr);
            setText(hdr->location, nullptr);
            setText(hdr->etag, nullptr);
            setText(hdr->credentials, nullptr);
            setText(hdr->scheme, nullptr);
            curl_easy_setopt(curl, CURLOPT_URL, action.c_str());
            // A custom method set for the first request would otherwise replace POST here. POST is
            // selected after the no-body option is turned off, since turning that off can put the
            // method back to GET.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
            curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formBody.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, formBody.c_str());
            // The request's Authorization goes only to its own host.
            const bool sameHost = sameOrigin(splitUrl(action.c_str()), origin);
            // The previous form's transfer is over, so its list can go; the handle gets the new
            // list before it runs again.
            curl_slist_free_all(formHeaders.list);
            formHeaders.list = buildHeaders(sameHost);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, formHeaders.list);
            code = curl_easy_perform(curl);
        }
        // The header list and the form body stay set in the handle until its
        // next reset; the handle is reset before every exchange.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        // The handle outlives reply and hdr, so the callbacks that write to them are taken out
        // before these go away.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
    }

    bool callbackAccepted = false;
    Acceptance repeat;
    if (!decided && code != CURLE_OK && code != CURLE_HTTP_RETURNED_ERROR) {
        // A refused connection, CURLcode 7, gives -207; a failed peer verification, 60, gives
        // -260.
        rc = -(200 + static_cast<int>(code));
        priv->lastError = strdup(curl_easy_strerror(code));
        dropHandle = true;
        long verifyResult = 0;
        if (curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK) {
            setText(priv->lastError, "Failed to get SSL verify result");
        } else {
            // libcurl reports chain and host-name problems alike (60); a
            // verify result still at its initial 1 with a chain that passed
            // means the host name did not match.
            if (code == CURLE_PEER_FAILED_VERIFICATION && verifyResult == 1 && record.info.code == 0 &&
                record.info.fingerprint) {
                record.info.code = LMR_SSL_HOST_MISMATCH;
                setText(record.info.reason, kHostMismatchReason);
                repeat.hostMismatch = true;
            }
            // In a repetition insecure is set, so the application is not asked again and a second
            // failure is final.
            if (record.info.code != 0 && !insecure) {
                if (cfg.verbose > 1)
                    printSslError(record.info, url);
                if (cfg.sslErrorCB && record.info.fingerprint) {
                    // Exactly 1 accepts; other return values leave the failure standing. The
                    // callback runs while the request mutex is held, so other threads' requests on
                    // this session wait for its answer.
                    callbackAccepted = cfg.sslErrorCB(&record.info, cfg.sslErrorUserData) == 1;
                    repeat.fingerprint = record.info.fingerprint;
                }
            }
        }
    } else if (!decided) {
        // The transfer completed, so the HTTP status decides from here on.
        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
            priv->lastError = strdup("Failed to get valid response code from HTTP response");
            rc = -1;
        } else if (status >= 200 && status <= 299) {
            bool landed = true;
            if (expectedPath) {
                char* effective = nullptr;
                // The effective URL is the last one requested, after redirects and form posts. A
                // login page that answers 200 in place of the resource is therefore noticed here;
                // without an expected path the check is skipped.
                if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) {
                    priv->lastError = strdup("Unable to determine landing URL");
                    rc = -100;
                    landed = false;
                } else {
                    const UrlParts where = splitUrl(effective);
                    if (!where.ok || where.path.empty() || !sameOrigin(where, origin) ||
                        !underPath(where.path, expectedPath)) {
                        const std::string text = std::string("Invalid landing.  Expected [") + expectedPath +
                                                 "] but landed on [" +
                                                 (sameOrigin(where, origin) ? where.path : std::string(effective)) +
                                                 "]";
                        priv->lastError = strdup(text.c_str());
                        rc = -100;
                        landed = false;
                    }
                }
            }
            if (landed) {
                const size_t length = reply.length;
                rc = 0;
                // Empty bodies are not checked. A signature that came with the reply must verify,
                // while a missing one is an error only if the session has a server key.
                if (length > 0 && priv->validateSignatures) {
                    const char* data = reply.data;
                    if (nonEmpty(hdr->signature)) {
                        if (!lmrVerifyContentSignature(priv->serverKey, data, length, hdr->signature,
                                                       hdr->algorithm)) {
                            priv->lastError = strdup("Content signature verification failed.");
                            rc = -25;
                        }
                    } else if (priv->serverKey) {
                        priv->lastError = strdup("Content signature missing.");
                        rc = -25;
                    }
                }
                if (replyBody)
                    *replyBody = reply.take();
            }
        } else if (status == 0) {
            priv->lastError = strdup("Failed to get response code from HTTP response");
            rc = -1;
        } else {
            // A 404 returns 404, and a 304 answer to If-None-Match returns 304. A body, if
            // present, becomes the error text, up to its first NUL byte.
            rc = static_cast<int>(status);
            if (reply.length > 0)
                priv->lastError = strdup(reply.data);
            if (status >= 500)
                dropHandle = true;
        }
    }

    // Done only now because the status, the verify result and the effective URL are read from the
    // handle above. The null pointer makes the next exchange create a new one.
    if (dropHandle) {
        curl_easy_cleanup(curl);
        priv->transferHandle = nullptr;
    }
    if (callbackAccepted && !insecure) {
        // The repetition locks the same mutex itself, so it is released first and taken again
        // afterwards to match the guard's unlock. Another thread's request may run in between.
        // Passing insecure as 1 limits this to a single repetition.
        pthread_mutex_unlock(&priv->requestMutex);
        const int again = exchange(session, url, body, expectedPath, kind, replyBody, headers, 1, &repeat);
        pthread_mutex_lock(&priv->requestMutex);  // the guard unlocks it
        return again;
    }
    return rc;
}

}  // namespace

// Only zeroes the structure and frees nothing, so it is for new structures; one already in use
// needs lmrHeaderInfoClear.
void lmrHeaderInfoInit(LMRHeaderInfo* info)
{
    if (info)
        memset(info, 0, sizeof(*info));
}

void lmrHeaderInfoClear(LMRHeaderInfo* info)
{
    if (!info)
        return;
    free(info->signature);
    free(info->algorithm);
    free(info->location);
    free(info->etag);
    free(info->credentials);
    free(info->scheme);
    // Zeroing the pointers makes a second clear harmless and leaves the structure ready for reuse.
    memset(info, 0, sizeof(*info));
}

// The usual entry: a certificate problem is put to the application's callback, if one is set.
int lmrSendRequest(LMRUserSession* session, const char* url, const char* body, const char* expectedPath,
                   LMRRequestKind kind, char** replyBody, LMRHeaderInfo* headers)
{
    return lmrPerformRequest(session, url, body, expectedPath, kind, replyBody, headers, 0);
}

// With a nonzero insecure, a certificate failure is returned directly, without asking the callback
// or repeating the request.
int lmrPerformRequest(LMRUserSession* session, const char* url, const char* body, const char* expectedPath,
                      LMRRequestKind kind, char** replyBody, LMRHeaderInfo* headers, unsigned short insecure)
{
    return exchange(session, url, body, expectedPath, kind, replyBody, headers, insecure, nullptr);
}

// Null and a failed escape both give an empty string. The libxml2 buffer is copied, then released
// with libxml2's own function.
std::string lmrEscape(const char* value)
{
    if (!value)
        return std::string();
    xmlChar* escaped = xmlURIEscapeStr(reinterpret_cast<const xmlChar*>(value), reinterpret_cast<const xmlChar*>(""));
    if (!escaped)
        return std::string();
    std::string out(reinterpret_cast<const char*>(escaped));
    xmlFree(escaped);
    return out;
}

namespace {
bool isHostName(const char* name)
{
    const size_t n = strlen(name);
    if (n == 0 || n > 253)
        return false;
    size_t label = 0;
    // Runs one step past the last character so that the terminating NUL closes the final label
    // just as a dot would.
    for (size_t i = 0; i <= n; ++i) {
        const char c = name[i];
        if (c == '.' || c == '\0') {
            // The empty-label test comes first, which keeps name[i - 1] from being read at i = 0.
            // For "a-b.c" the dot at index 3 closes a label of length 3 that starts at index 0.
            // "a..b", "a." and "-a" are refused.
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
        ++label;
    }
    return true;
}
}  // namespace

// Only the segments are escaped; path and query are inserted as given. Path "/v1", segments "a"
// and "b" and query "x=1" end the URL with "/v1/a/b?x=1". segments may be null or must end with a
// null entry. The caller frees the result, which is null for refused input.
char* lmrBuildServiceURL(const char* orgName, const char* path, char** segments, const char* query)
{
    // The host-name test keeps characters such as "/", "@" or ":" out of orgName, where they would
    // change which host the URL names.
    if (!orgName || !path || !isHostName(orgName))
        return nullptr;
    const lmr::RequestSettings cfg = lmr::copySettings();
    std::string url = cfg.scheme + "://" + orgName + "." + cfg.parentDomain;
    if (cfg.port > 0)
        url += ":" + std::to_string(cfg.port);
    url += path;
    for (char** s = segments; s && *s; ++s) {
        // libcurl would collapse dot segments into another path.
        if (!**s || strcmp(*s, ".") == 0 || strcmp(*s, "..") == 0)
            return nullptr;
        url += "/" + lmrEscape(*s);
    }
    if (query)
        url += std::string("?") + query;
    return strdup(url.c_str());
}

// Takes over query, which must come from malloc or be null, and returns the string to use from now
// on, since realloc may move it. "a=1" with name "b" and value "2" gives "a=1&b=2"; a null query
// starts a new string. The name is never escaped.
char* lmrAppendQueryParam(char* query, const char* name, const char* value, unsigned short escape)
{
    if (!name || !value)
        return query;
    std::string add;
    if (query && *query)
        add = "&";
    add += name;
    add += "=";
    add += escape ? lmrEscape(value) : std::string(value);
    const size_t old = query ? strlen(query) : 0;
    char* grown = static_cast<char*>(realloc(query, old + add.size() + 1));
    // The old string is still valid after a failed realloc, so the caller keeps it without the new
    // parameter.
    if (!grown)
        return query;
    memcpy(grown + old, add.c_str(), add.size() + 1);
    return grown;
}

char* lmrAppendQueryBool(char* query, const char* name, unsigned short flag)
{
    return lmrAppendQueryParam(query, name, flag ? "true" : "false", 1);
}

char* lmrAppendQueryLong(char* query, const char* name, long value)
{
    // Digits and a minus sign need no escaping. The temporary string lives until the call returns.
    return lmrAppendQueryParam(query, name, std::to_string(value).c_str(), 0);
}

namespace {
// The value of `word`'s parameter: after the first `word`, the text past
// the next "=" up to a space, CR or LF.
std::string parameter(const std::string& value, const char* word)
{
    // With "algorithm=SHA1withRSA; signature=ab12", "signature" yields "ab12" and "algorithm"
    // yields "SHA1withRSA;", because only a space or line end stops the value. The search is
    // case-sensitive.
    const size_t at = value.find(word);
    if (at == std::string::npos)
        return std::string();
    const size_t eq = value.find('=', at + strlen(word));
    if (eq == std::string::npos)
        return std::string();
    const size_t end = value.find_first_of(" \r\n", eq + 1);
    return value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
}

// The caller has made sure that the line is longer than the name, so the start lies inside it. A
// header with nothing but spaces and a line end gives an empty string.
std::string headerValue(const std::string& line, size_t nameLength)
{
    size_t i = nameLength;
    while (i < line.size() && line[i] == ' ')
        ++i;
    const size_t end = line.find_first_of("\r\n", i);
    return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}
}  // namespace

// libcurl calls this for each header line of each response, redirects included, so a later value
// replaces an earlier one. A field the final response does not send keeps what an earlier response
// stored. It returns n even for ignored lines, because another count makes libcurl abort the
// transfer.
size_t lmrHeaderCallback(char* data, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    LMRHeaderInfo* info = static_cast<LMRHeaderInfo*>(user);
    if (!info || !data)
        return n;
    // The line as a C string: a NUL byte ends it.
    const std::string line(data, strnlen(data, n));
    // The minimum is the name's length with its colon, so a match has at least one character after
    // it for headerValue to start at.
    auto starts = [&](const char* name, size_t minimum) {
        return line.size() > minimum && strncasecmp(line.c_str(), name, strlen(name)) == 0;
    };
    if (starts("Content-Signature:", 18)) {
        const std::string value = headerValue(line, 18);
        const std::string signature = parameter(value, "signature");
        const std::string algorithm = parameter(value, "algorithm");
        if (!signature.empty())
            setText(info->signature, signature.c_str());
        if (!algorithm.empty())
            setText(info->algorithm, algorithm.c_str());
    } else if (starts("Location:", 9)) {
        const std::string value = headerValue(line, 9);
        if (!value.empty())
            setText(info->location, value.c_str());
    } else if (starts("ETag:", 5)) {
        const std::string value = headerValue(line, 5);
        if (!value.empty())
            setText(info->etag, value.c_str());
    }
    return n;
}

// Checks a hex-encoded RSA signature with SHA-1 over the exact body bytes. Missing input, another
// key type, malformed hex and a mismatch all give false, without telling them apart.
bool lmrVerifyContentSignature(EVP_PKEY* key, const char* body, size_t length, const char* signature,
                               const char* algorithm)
{
    // Only the first 11 characters are compared, so separators the header parser left behind the
    // algorithm name do not matter.
    if (!key || !signature || !algorithm || strncasecmp(algorithm, "SHA1withRSA", 11) != 0)
        return false;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    const size_t hexLength = strlen(signature);
    // Two digits make a byte, so an odd count cannot be decoded.
    if (hexLength == 0 || hexLength % 2 != 0)
        return false;
    std::string bytes;
    for (size_t i = 0; i < hexLength; i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(signature[i]), lo = digit(signature[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The pair "aF" gives 10 * 16 + 15 = 175. The bytes may include NUL, which std::string
        // keeps.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md)
        return false;
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only a comparison
    // with 1 means success.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               reinterpret_cast<const unsigned char*>(body ? body : ""), length) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}
