// A minimal libcurl client for the test service's own tests.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

namespace LmrTest {

// `code` is the transport result and `status` the HTTP one; when no response arrived, `code` holds
// the error and `status` is 0.
struct HttpAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string> > headers;
    long connects = 0;  // new connections this request opened
    long headerBytes = 0;

    // Ignores case and returns the first match. A missing header and an empty one both give "".
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first.size() == name.size() && ::strncasecmp(h.first.c_str(), name.c_str(), name.size()) == 0)
                return h.second;
        return std::string();
    }
};

// Keeps one easy handle for its whole life, so consecutive requests can reuse a connection. The
// body being sent is held in members, so an object can run one request at a time.
class HttpClient {
public:
    explicit HttpClient(const std::string& caPath) : ca_(caPath), curl_(curl_easy_init()) {}
    ~HttpClient() { curl_easy_cleanup(curl_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // headers: "Name: value" lines. A PUT body goes chunked unless
    // `chunked` is false; a POST body with its length unless `chunked`.
    HttpAnswer request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                       const std::string& body = std::string(), bool chunked = false, long lowSpeedSeconds = 0) {
        HttpAnswer a;
        // The reset drops the previous request's options but keeps open connections, so each
        // option has to be set again below.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        if (!ca_.empty())
            curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
        curl_slist* list = nullptr;
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        // A name without a value makes libcurl leave the header out, so a body is sent at once
        // instead of waiting for a 100 Continue answer.
        list = curl_slist_append(list, "Expect:");
        if (chunked)
            list = curl_slist_append(list, "Transfer-Encoding: chunked");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        body_ = body;
        offset_ = 0;
        if (method == "GET") {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST" || method == "PUT") {
            // Upload mode pulls the body through readBody and would send PUT, so the custom
            // request puts the real method name in its place.
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &HttpClient::readBody);
            curl_easy_setopt(curl_, CURLOPT_READDATA, this);
            if (!chunked)
                curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (lowSpeedSeconds > 0) {
            // An average below 1 byte per second for this many seconds ends the transfer with
            // CURLE_OPERATION_TIMEDOUT.
            curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
        }
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClient::writeBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &HttpClient::writeHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &a.headers);
        a.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &a.connects);
        curl_easy_getinfo(curl_, CURLINFO_HEADER_SIZE, &a.headerBytes);
        // libcurl uses the header list without copying it, so it can be freed only after the
        // transfer.
        curl_slist_free_all(list);
        return a;
    }

    HttpAnswer get(const std::string& url, const std::vector<std::string>& headers = {}) {
        return request("GET", url, headers);
    }

private:
    static size_t writeBody(char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    }
    static size_t writeHeader(char* d, size_t s, size_t n, void* u) {
        std::string line(d, s * n);
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            auto trim = [](std::string t) {
                size_t b = t.find_first_not_of(" \t\r\n");
                size_t e = t.find_last_not_of(" \t\r\n");
                return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
            };
            static_cast<std::vector<std::pair<std::string, std::string> >*>(u)->emplace_back(
                trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return s * n;
    }
    // Hands out the next piece of body_. With 10 bytes left and room for 4, the calls return 4, 4,
    // 2 and then 0, which tells libcurl that the body has ended.
    static size_t readBody(char* d, size_t s, size_t n, void* u) {
        HttpClient* self = static_cast<HttpClient*>(u);
        size_t k = std::min(s * n, self->body_.size() - self->offset_);
        std::memcpy(d, self->body_.data() + self->offset_, k);
        self->offset_ += k;
        return k;
    }

    std::string ca_;
    CURL* curl_;
    std::string body_;
    size_t offset_ = 0;
};

}  // namespace LmrTest
