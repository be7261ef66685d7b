// The request record: defaults, header maps and the string body source.
#include "daemon/http/http_request.h"

#include <gtest/gtest.h>

namespace {

using namespace Sync::Connection;

HttpRequestPtr newRequest()
{
    return HttpRequestPtr(new HttpRequest("https://127.0.0.1/x", GET, HttpRequest::DataCallback(),
                                          HttpRequest::DataCallback(), 0, false));
}

TEST(HttpRequest, NewRequestDefaults)
{
    HttpRequestPtr r = newRequest();
    EXPECT_EQ(-1, r->timeout);
    EXPECT_EQ(0, r->status);
    EXPECT_TRUE(r->followRedirects);
    EXPECT_TRUE(r->sendAuthorization);
    EXPECT_TRUE(r->checkStatus);
    EXPECT_EQ(0u, r->bodyOffset);
    ASSERT_TRUE(r->responseBody);
    EXPECT_EQ(0, r->responseBody->size());
}

TEST(HttpRequest, HeaderMaps)
{
    HttpRequestPtr r = newRequest();
    r->setContentType("application/xml");
    r->setAuthorization("LMR t");
    r->setRequestHeader("Accept:", "a");
    r->setRequestHeader("Accept:", "b");
    HttpRequest::HeaderMap headers;
    r->getRequestHeaders(headers);
    EXPECT_EQ((HttpRequest::HeaderMap{{"Accept:", "b"}, {"Authorization:", "LMR t"}, {"Content-Type:", "application/xml"}}),
              headers);
    r->removeRequestHeader("Accept:");
    EXPECT_EQ("", r->getRequestHeader("Accept:"));
    r->clearRequestHeaders();
    EXPECT_TRUE(r->requestHeaders.empty());

    // Response header names compare without letter case; the last value wins.
    EXPECT_EQ("", r->getResponseHeader("ETag:"));
    r->setResponseHeader("etag:", "\"1\"");
    EXPECT_EQ("\"1\"", r->getResponseHeader("ETag:"));
    r->setResponseHeader("ETAG:", "\"2\"");
    EXPECT_EQ("\"2\"", r->getResponseHeader("ETag:"));
    EXPECT_EQ(1u, r->responseHeaders.size());
    r->removeResponseHeader("Etag:");
    EXPECT_TRUE(r->responseHeaders.empty());
}

TEST(HttpRequest, ReadStringBodyHandsOutPieces)
{
    HttpRequestPtr r = newRequest();
    const std::string body = "0123456789";
    char buffer[4];
    std::string got;
    std::vector<unsigned long> counts;
    for (int i = 0; i < 4; ++i) {
        const unsigned long n = ReadStringBody(r, body, buffer, sizeof(buffer));
        counts.push_back(n);
        got.append(buffer, n);
    }
    EXPECT_EQ((std::vector<unsigned long>{4, 4, 2, 0}), counts);
    EXPECT_EQ(body, got);
    EXPECT_EQ(10u, r->bodyOffset);
}

}  // namespace
