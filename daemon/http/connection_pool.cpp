#include "daemon/http/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <curl/curl.h>

#include "api/lumora_api.h"
#include "daemon/http/exceptions.h"
#include "daemon/http/http_utils.h"
#include "daemon/http/proxy.h"
#include "voveri/config.h"
#include "voveri/log.h"
#include "voveri/streams/memory.h"

namespace Sync {
namespace Connection {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:connection");

Voveri::ConfigVar<long>::ptr g_timeout =
    Voveri::Config::lookup<long>("http.timeout", 180L, "Curl Timeout in seconds");

const size_t kMaxLoggedBody = 16384;

// How long a transfer keeps polling its socket without sleeping after the
// last activity on it (an answer on loopback or a LAN often comes within it).
const long kAnswerPollMicros = 300;

// Request bodies up to this size are sent from memory with the head.
const unsigned long long kInMemoryBody = 65536;

// libcurl's global state lives as long as the program.
struct CurlInitWrapper {
    CurlInitWrapper() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlInitWrapper() { curl_global_cleanup(); }
};
CurlInitWrapper g_curlInit;

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class HttpConnectionPoolImpl;

struct TransferContext {
    HttpRequestPtr request;
    HttpConnectionPoolImpl* pool;
    CURL* handle;
    bool showRequestBody = true;
    bool showResponseBody = true;
    curl_off_t lastReceived = 0;
    int stallCount = 0;
    // Stall detection counts time since the last received byte.
    std::chrono::steady_clock::time_point lastByteAt = std::chrono::steady_clock::now();
    bool stalled = false;
    // What a run has handed out or delivered; a run that moved body bytes
    // cannot be repeated without sending or storing them twice.
    unsigned long long bodyBytesRead = 0;
    unsigned long long sinkBytes = 0;
    unsigned long long bufferedBytes = 0;
    // A status line arrived, and the blank line ending its header block: an
    // answer cut inside its header (a connection closed after the status
    // line) must not pass for a whole answer without the headers it lacks.
    bool answerStarted = false;
    bool headerEnded = false;
    size_t loggedBody = 0;
    // An exception of a caller's callback, rethrown once libcurl has returned.
    std::exception_ptr failure;
};

/// Puts the handle back at the front of the idle list on every way out.
class CurlHandlePusher {
public:
    CurlHandlePusher(CURL* handle, std::list<CURL*>* idle, boost::mutex* mutex,
                     boost::condition_variable* returned)
        : m_handle(handle), m_idle(idle), m_mutex(mutex), m_returned(returned)
    {
    }
    ~CurlHandlePusher()
    {
        // No pointer into this request's stack may stay on the handle.
        curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        boost::mutex::scoped_lock lock(*m_mutex);
        m_idle->push_front(m_handle);
        m_returned->notify_all();
    }

private:
    CURL* m_handle;
    std::list<CURL*>* m_idle;
    boost::mutex* m_mutex;
    boost::condition_variable* m_returned;
};

template <class T>
void setopt(CURL* handle, CURLoption option, T value)
{
    CheckCurlResultCode(curl_easy_setopt(handle, option, value));
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class HttpConnectionPoolImpl : public HttpConnectionPool {
public:
    explicit HttpConnectionPoolImpl(const ProxyResolver& resolver)
        : m_proxyResolved(false), m_state(Stopped), m_resolver(resolver)
    {
    }

    ~HttpConnectionPoolImpl() override { stop(); }

    void start() override
    {
        boost::mutex::scoped_lock lock(m_handleMutex);
        if (m_state != Stopped)
            return;
        std::list<CURL*> handles;
        std::map<CURL*, CURLM*> multis;
        try {
            for (int i = 0; i < kPoolSize; ++i) {
                CURL* h = curl_easy_init();
                if (!h)
                    VOVERI_THROW(CurlException(CURLE_FAILED_INIT));
                handles.push_back(h);
                setupHandle(h);
                CURLM* m = curl_multi_init();
                if (!m)
                    VOVERI_THROW(CurlException(CURLE_FAILED_INIT));
                multis[h] = m;
            }
        } catch (...) {
            // Never run with fewer than all handles: stop waits for all of them.
            for (const auto& entry : multis)
                curl_multi_cleanup(entry.second);
            for (CURL* h : handles)
                curl_easy_cleanup(h);
            throw;
        }
        m_idleHandles.swap(handles);
        m_multis.swap(multis);
        m_state = Running;
    }

    void stop() override
    {
        boost::mutex::scoped_lock lock(m_handleMutex);
        if (m_state != Running)
            return;
        m_state = Stopping;
        m_handleReturned.notify_all();
        while (m_idleHandles.size() != static_cast<size_t>(kPoolSize))
            m_handleReturned.wait(lock);
        // Each handle's connections live in its multi handle: closed first.
        for (const auto& entry : m_multis)
            curl_multi_cleanup(entry.second);
        m_multis.clear();
        for (CURL* h : m_idleHandles)
            curl_easy_cleanup(h);
        m_idleHandles.clear();
        m_state = Stopped;
    }

    void setAuthToken(const std::string& token, const std::string& certificate) override
    {
        // Without a token there is nothing to send: no bare "LMR " header.
        m_authorization = token.empty() ? std::string() : std::string(kAuthScheme) + token;
        m_certificate = certificate;
    }

    void setUserAgent(const std::string& name, const std::string& version) override
    {
        m_userAgent = name + "/" + version;
    }

    std::string getCertificate() override { return m_certificate; }

    long performHttpRequest(HttpRequestPtr request) override
    {
        boost::mutex::scoped_lock lock(m_handleMutex);
        if (m_state != Running)
            VOVERI_THROW(Voveri::OperationAbortedException());
        while (m_idleHandles.empty()) {
            m_handleReturned.wait(lock);
            if (m_state != Running)
                VOVERI_THROW(Voveri::OperationAbortedException());
        }
        CURL* handle = m_idleHandles.front();
        m_idleHandles.pop_front();
        lock.unlock();
        CurlHandlePusher pusher(handle, &m_idleHandles, &m_handleMutex, &m_handleReturned);
        return perform(request, handle);
    }

    bool running() const { return m_state.load() == Running; }

    // ---- libcurl callbacks ----

    static size_t writeCallback(char* data, size_t size, size_t count, void* userData)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        const size_t length = size * count;
        try {
            long status = 0;
            curl_easy_getinfo(ctx->handle, CURLINFO_RESPONSE_CODE, &status);
            if (IsSuccessStatus(status) && ctx->request->responseSink) {
                ctx->sinkBytes += length;
                return ctx->request->responseSink(ctx->request, data, length);
            }
            ctx->request->writeResponseBody(data, length);
            ctx->bufferedBytes += length;
            return length;
        } catch (...) {
            ctx->failure = std::current_exception();
            return 0;
        }
    }

    static size_t readCallback(char* buffer, size_t size, size_t count, void* userData)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        if (!ctx->request->bodySource)
            return 0;
        try {
            const unsigned long n = ctx->request->bodySource(ctx->request, buffer, size * count);
            ctx->bodyBytesRead += n;
            return n;
        } catch (...) {
            ctx->failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // Rewinds the request body when libcurl sends it again (a reused
    // connection that turned out closed). Body sources hand out the body from
    // request->bodyOffset on; a source that does not keep bodyOffset in step
    // with what it handed out cannot be rewound, and the transfer fails.
    static int seekCallback(void* userData, curl_off_t offset, int origin)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        if (origin != SEEK_SET || offset < 0 || !ctx->request->bodySource ||
            ctx->request->bodyOffset != ctx->bodyBytesRead ||
            static_cast<unsigned long long>(offset) > ctx->bodyBytesRead)
            return CURL_SEEKFUNC_CANTSEEK;
        VOVERI_LOG_DEBUG(g_log) << "Sending the request body again from byte " << offset << ".";
        ctx->request->bodyOffset = static_cast<unsigned long long>(offset);
        ctx->bodyBytesRead = static_cast<unsigned long long>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static size_t headerCallback(char* data, size_t size, size_t count, void* userData)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        const size_t length = size * count;
        try {
            const std::string line(data, length);
            if (line.compare(0, 5, "HTTP/") == 0) {
                ctx->answerStarted = true;
                ctx->headerEnded = false;
            } else if (trim(line).empty()) {
                ctx->headerEnded = true;
            }
            const size_t colon = line.find(':');
            if (colon != std::string::npos && colon >= 1)
                ctx->request->setResponseHeader(trim(line.substr(0, colon + 1)),
                                                trim(line.substr(colon + 1)));
        } catch (...) {
            ctx->failure = std::current_exception();
            return 0;
        }
        return length;
    }

    static int progressCallback(void* userData, curl_off_t, curl_off_t downloaded, curl_off_t,
                                curl_off_t)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        if (!ctx->pool->running())
            return 1;
        if (!ctx->request->transfer)
            return 0;
        const auto now = std::chrono::steady_clock::now();
        if (downloaded > ctx->lastReceived) {
            ctx->lastReceived = downloaded;
            ctx->lastByteAt = now;
            ctx->stallCount = 0;
            return 0;
        }
        ++ctx->stallCount;
        VOVERI_LOG_DEBUG(g_log) << ctx->stallCount << " updates since bytes have been transfered.";
        const long limit = g_timeout->val();
        if (limit > 0 && now - ctx->lastByteAt > std::chrono::seconds(limit)) {
            VOVERI_LOG_ERROR(g_log) << "Timing out download.";
            ctx->stalled = true;
            return 1;
        }
        return 0;
    }

    static int debugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userData)
    {
        if (!g_log->enabled(Voveri::Log::DEBUG))
            return 0;
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        try {
            std::string text(data, size);
            switch (type) {
            case CURLINFO_TEXT:
                logTrimmed(handle, " Info Text: ", text);
                break;
            case CURLINFO_HEADER_IN:
                for (std::string line : splitLines(text)) {
                    const size_t ct = line.find("Content-Type: ");
                    if (ct != std::string::npos) {
                        line = line.substr(ct);
                        if (ctx && line.find("application/vnd.corvane") == std::string::npos)
                            ctx->showResponseBody = false;
                    }
                    logLine(handle, " Header In: ", line);
                }
                break;
            case CURLINFO_HEADER_OUT:
                for (const std::string& line : splitLines(text))
                    logLine(handle, " Header Out: ", RedactHeaderLine(line));
                break;
            case CURLINFO_DATA_IN:
                if (ctx && !ctx->showResponseBody)
                    logTrimmed(handle, " Data In: ", "<RESPONSE BODY HIDDEN>");
                else
                    logTrimmed(handle, " Data In: ", capped(ctx, text));
                break;
            case CURLINFO_DATA_OUT:
                if (ctx && !ctx->showRequestBody)
                    logTrimmed(handle, " Data Out: ", "<REQUEST BODY HIDDEN>");
                else
                    logTrimmed(handle, " Data Out: ", capped(ctx, text));
                break;
            default:
                break;
            }
        } catch (...) {
            // The trace must never disturb a transfer.
        }
        return 0;
    }

    static CURLcode sslContextCallback(CURL*, void* sslContext, void* userData)
    {
        TransferContext* ctx = static_cast<TransferContext*>(userData);
        if (!ctx)
            return CURLE_SSL_CONNECT_ERROR;
        CURLcode result = CURLE_OK;
        LMRX509CertStore store;
        LMRX509CertStore_init(&store);
        LMRX509CertStore_prepare(&store);
        try {
            if (LMRGetOSCertStore(&store) != 0) {
                VOVERI_LOG_ERROR(g_log) << "Unable to get the OS cert store!";
                result = CURLE_SSL_CONNECT_ERROR;
            } else {
                VOVERI_LOG_DEBUG(g_log) << "Got " << store.count << " certificates from the OS.";
                const std::string certificate = ctx->pool->getCertificate();
                if (!certificate.empty() &&
                    LMRAddToCertStore(&store, certificate.data(), static_cast<long>(certificate.size())) != 0) {
                    VOVERI_LOG_ERROR(g_log) << "Unable to add untrusted cert:\n" << certificate << "\nto the cert store";
                    result = CURLE_SSL_CONNECT_ERROR;
                } else if (LMRAddStoreToCTX(static_cast<struct ssl_ctx_st*>(sslContext), &store) != 0) {
                    VOVERI_LOG_ERROR(g_log) << "Unable to add cert store to SSL context";
                    result = CURLE_SSL_CONNECT_ERROR;
                } else {
                    VOVERI_LOG_DEBUG(g_log) << "Added " << store.count << " certificates to the SSL context";
                }
            }
        } catch (...) {
            result = CURLE_SSL_CONNECT_ERROR;
        }
        LMRX509CertStore_clear(&store);
        return result;
    }

private:
    static std::vector<std::string> splitLines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
            pos = nl + 1;
        }
        return lines;
    }

    // Body text in the trace is limited per request.
    static std::string capped(TransferContext* ctx, const std::string& text)
    {
        if (!ctx)
            return text.substr(0, kMaxLoggedBody);
        const size_t room = kMaxLoggedBody - std::min(kMaxLoggedBody, ctx->loggedBody);
        const size_t n = std::min(room, text.size());
        ctx->loggedBody += n;
        return text.substr(0, n);
    }

    static void logLine(CURL* handle, const char* label, const std::string& text)
    {
        VOVERI_LOG_DEBUG(g_log) << static_cast<const void*>(handle) << label << text;
    }

    static void logTrimmed(CURL* handle, const char* label, const std::string& text)
    {
        const std::string t = trim(text);
        if (!t.empty())
            logLine(handle, label, t);
    }

    void setupHandle(CURL* h)
    {
        setopt(h, CURLOPT_USERAGENT, m_userAgent.c_str());
        setopt(h, CURLOPT_DEBUGFUNCTION, &HttpConnectionPoolImpl::debugCallback);
        setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpConnectionPoolImpl::progressCallback);
        setopt(h, CURLOPT_NOPROGRESS, 0L);
        // Large receive blocks for downloads (as the curl tool uses).
        setopt(h, CURLOPT_BUFFERSIZE, 102400L);
        // Large send blocks for uploads: a 1 MiB chunk takes four body reads
        // and socket rounds instead of sixteen.
        setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
        // Handles are used from many threads: no signals for name resolution.
        setopt(h, CURLOPT_NOSIGNAL, 1L);
        // HTTP/2 would lower-case every header name; the protocol is HTTP/1.1.
        setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // The session token goes only over HTTPS, redirects included.
        setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // The trust anchors come from the TLS-context callback (the system's
        // anchors, read once per process, plus the accepted certificate).
        setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    void applyProxy(CURL* handle, const std::string& url, std::string& proxy)
    {
        {
            boost::mutex::scoped_lock lock(m_proxyMutex);
            if (!m_proxyResolved) {
                m_proxy = m_resolver ? m_resolver(url) : std::string();
                m_proxyResolved = true;
            }
            proxy = m_proxy;
        }
        setopt(handle, CURLOPT_PROXY, proxy.c_str());
    }

    // The whole body of a request, read from its source; a source that
    // ends before the announced size is an error, as it is in a transfer.
    static void takeBody(const HttpRequestPtr& request, std::string& body)
    {
        body.assign(static_cast<size_t>(request->bodySize), '\0');
        size_t got = 0;
        while (got < body.size()) {
            const unsigned long n = request->bodySource(request, &body[got], body.size() - got);
            if (n == 0)
                break;
            got += std::min<size_t>(n, body.size() - got);
        }
        if (got != body.size())
            VOVERI_THROW(CurlException(CURLE_READ_ERROR));
    }

    // A failed run may be repeated only when it moved no body bytes: a
    // repeated body source would send the rest of the body as if it were
    // whole, and a sink would receive the same bytes twice.
    // A POST or PUT that the server began to answer was handled by it: it is
    // not sent again.
    static bool repeatable(TransferContext& ctx)
    {
        if (ctx.failure || ctx.bodyBytesRead > 0 || ctx.sinkBytes > 0)
            return false;
        if (ctx.answerStarted && ctx.request->method != GET)
            return false;
        if (ctx.bufferedBytes > 0) {
            ctx.request->responseBody.reset(new Voveri::MemoryStream());
            ctx.bufferedBytes = 0;
        }
        // The next run counts its own bytes and its own silence.
        ctx.answerStarted = false;
        ctx.headerEnded = false;
        ctx.lastReceived = 0;
        ctx.stallCount = 0;
        ctx.lastByteAt = std::chrono::steady_clock::now();
        return true;
    }

    // One run of the transfer, as curl_easy_perform does it, on the handle's
    // own multi handle. While an answer is awaited the socket is polled
    // without sleeping for a short while first: on a fast link the answer
    // often comes within it, and a thread that slept must wait to be woken
    // and scheduled again. The short polls happen only inside a transfer.
    CURLcode runTransfer(CURL* handle)
    {
        CURLM* multi = m_multis.at(handle);
        CURLMcode mc = curl_multi_add_handle(multi, handle);
        if (mc != CURLM_OK)
            return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        const std::chrono::microseconds spin(kAnswerPollMicros);
        std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
        int running = 1;
        while (mc == CURLM_OK) {
            mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK || running == 0)
                break;
            int ready = 0;
            if (std::chrono::steady_clock::now() - lastActivity < spin) {
                mc = curl_multi_poll(multi, nullptr, 0, 0, &ready);
            } else {
                mc = curl_multi_poll(multi, nullptr, 0, 1000, &ready);
            }
            if (ready > 0)
                lastActivity = std::chrono::steady_clock::now();
        }
        CURLcode rc = CURLE_OK;
        if (mc != CURLM_OK) {
            rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
        } else {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle)
                    rc = msg->data.result;
            }
        }
        curl_multi_remove_handle(multi, handle);
        return rc;
    }

    CURLcode performWithProxyFallback(CURL* handle, TransferContext& ctx)
    {
        const std::string& url = ctx.request->url;
        bool wasResolved;
        {
            boost::mutex::scoped_lock lock(m_proxyMutex);
            wasResolved = m_proxyResolved;
        }
        std::string proxy;
        applyProxy(handle, url, proxy);
        CURLcode rc = runTransfer(handle);
        if (rc == CURLE_OK || rc == CURLE_ABORTED_BY_CALLBACK || !repeatable(ctx))
            return rc;
        VOVERI_LOG_WARN(g_log) << "Unable to reach URL: " << url << " using proxy '" << RedactProxy(proxy) << "'";
        if (wasResolved) {
            {
                boost::mutex::scoped_lock lock(m_proxyMutex);
                m_proxyResolved = false;
            }
            VOVERI_LOG_WARN(g_log) << "Attempting to re-resolve proxy for " << url;
            applyProxy(handle, url, proxy);
            rc = runTransfer(handle);
            if (rc == CURLE_OK || rc == CURLE_ABORTED_BY_CALLBACK || !repeatable(ctx))
                return rc;
        }
        if (!proxy.empty()) {
            VOVERI_LOG_WARN(g_log) << "Unable to reach URL: " << url << " using proxy '" << RedactProxy(proxy)
                                   << "' connecting without a proxy";
            setopt(handle, CURLOPT_PROXY, "");
            rc = runTransfer(handle);
        }
        return rc;
    }

    void logResponseBody(HttpRequestPtr request, bool success)
    {
        const Voveri::Log::Level level = success ? Voveri::Log::DEBUG : Voveri::Log::ERROR;
        if (g_log->enabled(level)) {
            request->responseBody->seek(0, Voveri::Stream::BEGIN);
            std::string text(kMaxLoggedBody, '\0');
            size_t got = 0;
            while (got < text.size()) {
                const size_t n = request->responseBody->read(&text[got], text.size() - got);
                if (n == 0)
                    break;
                got += n;
            }
            text.resize(got);
            if (!text.empty()) {
                VOVERI_LOG_LEVEL(g_log, level) << text;
            }
        }
        request->responseBody->seek(0, Voveri::Stream::BEGIN);
    }

    long perform(HttpRequestPtr request, CURL* handle)
    {
        const bool https = startsWithNoCase(request->url, "https://");
        if (!m_authorization.empty() && request->sendAuthorization) {
            if (https) {
                request->setAuthorization(m_authorization);
            } else {
                VOVERI_LOG_WARN(g_log) << "Not sending the session token to a URL that is not HTTPS: "
                                       << request->url;
            }
        }
        request->setRequestHeader("Expect: ", "");

        std::string smallBody;  // outlives the transfer
        long timeout = 0;
        if (!request->transfer)
            timeout = request->timeout >= 0 ? request->timeout : g_timeout->val();
        setopt(handle, CURLOPT_TIMEOUT, timeout);
        // libcurl composes its trace (connection notes, every header and
        // body block) only for the DEBUG trace; without it, per request, it
        // would format text that nobody logs.
        setopt(handle, CURLOPT_VERBOSE, g_log->enabled(Voveri::Log::DEBUG) ? 1L : 0L);
        setopt(handle, CURLOPT_FOLLOWLOCATION, request->followRedirects ? 1L : 0L);
        setopt(handle, CURLOPT_URL, request->url.c_str());
        switch (request->method) {
        case GET:
            setopt(handle, CURLOPT_UPLOAD, 0L);
            setopt(handle, CURLOPT_POST, 0L);
            setopt(handle, CURLOPT_HTTPGET, 1L);
            break;
        case POST:
            setopt(handle, CURLOPT_UPLOAD, 0L);
            setopt(handle, CURLOPT_HTTPGET, 0L);
            setopt(handle, CURLOPT_POST, 1L);
            setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->bodySize));
            // A small body is taken from the source before the transfer and
            // goes out in the same send as the request head: the server reads
            // one message instead of waking for the head and again for the
            // body. It stays in memory, so a repeated run sends it whole.
            if (request->bodySource && request->bodySize <= kInMemoryBody) {
                takeBody(request, smallBody);
                setopt(handle, CURLOPT_POSTFIELDS, smallBody.data());
            } else {
                setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
            }
            break;
        case PUT:
            setopt(handle, CURLOPT_POST, 0L);
            setopt(handle, CURLOPT_HTTPGET, 0L);
            setopt(handle, CURLOPT_UPLOAD, 1L);
            // No size: the body goes chunked and ends where the source returns 0.
            setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
            break;
        }

        TransferContext ctx;
        ctx.request = request;
        ctx.pool = this;
        ctx.handle = handle;

        HttpRequest::HeaderMap headers;
        request->getRequestHeaders(headers);
        curl_slist* list = nullptr;
        for (const auto& entry : headers) {
            if (entry.first == kContentTypeHeader && (request->method == POST || request->method == PUT) &&
                entry.second.find("application/vnd.corvane") == std::string::npos)
                ctx.showRequestBody = false;
            curl_slist* grown = curl_slist_append(list, (entry.first + " " + entry.second).c_str());
            if (!grown) {
                curl_slist_free_all(list);
                throw std::bad_alloc();
            }
            list = grown;
        }
        std::unique_ptr<curl_slist, SlistFree> headerList(list);

        setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
        setopt(handle, CURLOPT_DEBUGDATA, &ctx);
        setopt(handle, CURLOPT_XFERINFODATA, &ctx);
        setopt(handle, CURLOPT_WRITEFUNCTION, &HttpConnectionPoolImpl::writeCallback);
        setopt(handle, CURLOPT_WRITEDATA, &ctx);
        // Set on every request: a reused handle must not keep the previous
        // request's body source (nor fall back to reading standard input).
        setopt(handle, CURLOPT_READFUNCTION, &HttpConnectionPoolImpl::readCallback);
        setopt(handle, CURLOPT_READDATA, &ctx);
        setopt(handle, CURLOPT_SEEKFUNCTION, &HttpConnectionPoolImpl::seekCallback);
        setopt(handle, CURLOPT_SEEKDATA, &ctx);
        setopt(handle, CURLOPT_HEADERFUNCTION, &HttpConnectionPoolImpl::headerCallback);
        setopt(handle, CURLOPT_HEADERDATA, &ctx);
        setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &HttpConnectionPoolImpl::sslContextCallback);
        setopt(handle, CURLOPT_SSL_CTX_DATA, &ctx);
        char errorBuffer[CURL_ERROR_SIZE];
        errorBuffer[0] = '\0';
        setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);

        const CURLcode rc = performWithProxyFallback(handle, ctx);
        headerList.reset();
        setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

        if (ctx.failure)
            std::rethrow_exception(ctx.failure);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            VOVERI_THROW(TimedOutException());
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            if (ctx.stalled)
                VOVERI_THROW(TimedOutException());
            VOVERI_THROW(Voveri::OperationAbortedException());
        }
        if (rc != CURLE_OK)
            CheckCurlResultCode(rc, errorBuffer);
        if (!ctx.headerEnded) {
            VOVERI_LOG_ERROR(g_log) << "The answer from " << request->url << " ended inside its header.";
            CheckCurlResultCode(CURLE_RECV_ERROR, "the connection closed inside the answer's header");
        }

        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        const bool success = IsSuccessStatus(status);
        if (!success) {
            VOVERI_LOG_ERROR(g_log) << "HTTP Error: " << status;
        }
        logResponseBody(request, success);
        request->status = status;
        if (request->checkStatus)
            ProcessHttpReturnCode(status, request);
        return status;
    }

    std::list<CURL*> m_idleHandles;
    // The multi handle that runs each handle's transfers and keeps its
    // connections; written only by start and stop.
    std::map<CURL*, CURLM*> m_multis;
    std::string m_authorization;
    std::string m_certificate;
    std::string m_userAgent;
    std::string m_proxy;
    bool m_proxyResolved;
    std::atomic<int> m_state;
    boost::mutex m_handleMutex;
    boost::mutex m_proxyMutex;
    boost::condition_variable m_handleReturned;
    ProxyResolver m_resolver;
};

}  // namespace

HttpConnectionPoolPtr CreateHttpConnectionPool()
{
    return CreateHttpConnectionPool(ProxyResolver(&ResolveProxy));
}

HttpConnectionPoolPtr CreateHttpConnectionPool(const ProxyResolver& resolver)
{
    return HttpConnectionPoolPtr(new HttpConnectionPoolImpl(resolver));
}

std::string RedactHeaderLine(const std::string& line)
{
    if (!startsWithNoCase(line, "Authorization:") && !startsWithNoCase(line, "Proxy-Authorization:"))
        return line;
    const size_t colon = line.find(':');
    size_t schemeStart = line.find_first_not_of(' ', colon + 1);
    if (schemeStart == std::string::npos)
        return line;
    const size_t schemeEnd = line.find(' ', schemeStart);
    if (schemeEnd == std::string::npos)
        return line.substr(0, colon + 1) + " <HIDDEN>";  // no scheme word: hide the whole value
    return line.substr(0, schemeEnd) + " <HIDDEN>";
}

std::string RedactProxy(const std::string& proxy)
{
    const size_t at = proxy.rfind('@');
    if (at == std::string::npos)
        return proxy;
    const size_t scheme = proxy.find("://");
    const size_t hostStart = (scheme != std::string::npos && scheme < at) ? scheme + 3 : 0;
    return proxy.substr(0, hostStart) + "<HIDDEN>@" + proxy.substr(at + 1);
}

}  // namespace Connection
}  // namespace Sync
