// A connection pool that answers from a script and records what was sent,
// for tests of the documents and requests without a server.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "daemon/http/connection_pool.h"
#include "daemon/http/http_utils.h"

namespace LmrTest {

// Plays the server for the REST layer within the process: performHttpRequest drains the request's
// body, stores method, URL, headers and body in sent_, then takes the front entry of answers and
// feeds its headers, status and body back through the request. A test queues answers in the order
// its requests will come and reads sent() afterwards. Answers are not matched by URL, so one extra
// request shifts the later answers by one. Queue and log have no lock, so one thread at a time may
// use the pool.
struct SentRequest {
    Sync::Connection::HttpMethod method;
    std::string url;
    Sync::Connection::HttpRequest::HeaderMap headers;
    std::string body;
    unsigned long long bodySize;

    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const
    {
        Sync::Connection::HttpRequest::HeaderMap::const_iterator it = headers.find(name);
        // The marker keeps a header that was not sent apart from one sent with an empty value.
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

struct Answer {
    long status = 200;
    std::string body;
    std::map<std::string, std::string> headers;  // names with their colon
};

class ScriptedPool : public Sync::Connection::HttpConnectionPool {
public:
    void start() override {}
    void stop() override {}
    void setAuthToken(const std::string&, const std::string&) override {}
    void setUserAgent(const std::string&, const std::string&) override {}
    std::string getCertificate() override { return std::string(); }

    /// Queues the answer to the next request; with none queued, 200 and no body.
    void answer(const std::string& body, long status = 200, const std::map<std::string, std::string>& headers = {})
    {
        Answer a;
        a.status = status;
        a.body = body;
        a.headers = headers;
        answers.push_back(a);
    }

    long performHttpRequest(Sync::Connection::HttpRequestPtr request) override
    {
        SentRequest sent;
        sent.method = request->method;
        sent.url = request->url;
        request->getRequestHeaders(sent.headers);
        sent.bodySize = request->bodySize;
        if (request->bodySource) {
            char buffer[7];  // small pieces, so that sources are asked repeatedly
            for (unsigned long n; (n = request->bodySource(request, buffer, sizeof(buffer))) > 0;)
                sent.body.append(buffer, n);
        }
        // Recorded before the answer is played, so a request is in the log even if a sink or the
        // status check below throws.
        sent_.push_back(sent);

        Answer a;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        for (const auto& h : a.headers)
            request->setResponseHeader(h.first, h.second);
        request->status = a.status;
        // A sink gets the body in one call and is not called at all for an empty body.
        if (request->responseSink) {
            if (!a.body.empty())
                request->responseSink(request, &a.body[0], a.body.size());
        } else if (!a.body.empty()) {
            request->writeResponseBody(a.body.data(), a.body.size());
        }
        if (request->checkStatus)
            Sync::Connection::ProcessHttpReturnCode(a.status, request);
        return a.status;
    }

    const std::vector<SentRequest>& sent() const { return sent_; }
    // Empties the log only; answers still queued stay for the next requests.
    void clear() { sent_.clear(); }

    std::deque<Answer> answers;

private:
    std::vector<SentRequest> sent_;
};

}  // namespace LmrTest
