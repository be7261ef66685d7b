// HTTP status -> exception, including the stack-overflow test of a 500 body.
#include "daemon/http/http_utils.h"


#include <gtest/gtest.h>

namespace {

using namespace Sync;
using Sync::Connection::HttpRequest;
using Sync::Connection::HttpRequestPtr;

// The most derived class of the family that the mapping threw ("" for a
// normal return), found the way callers find it: derived classes first.
std::string outcome(long status, HttpRequestPtr request = HttpRequestPtr())
{
#define LMR_CLASS(T) catch (const T&) { return #T; }
    try {
        Connection::ProcessHttpReturnCode(status, request);
        return "";
    }
    LMR_CLASS(ServerStackOverflowException)
    LMR_CLASS(InternalServerErrorException)
    LMR_CLASS(ServiceUnavailableException)
    LMR_CLASS(ProxyAuthReqException)
    LMR_CLASS(BadGatewayException)
    LMR_CLASS(GatewayTimeoutException)
    LMR_CLASS(ProxyException)
    LMR_CLASS(ServerErrorException)
    LMR_CLASS(BadRequestException)
    LMR_CLASS(UnauthorizedException)
    LMR_CLASS(QuotaFullException)
    LMR_CLASS(AccessDeniedException)
    LMR_CLASS(NotFoundException)
    LMR_CLASS(IncompatibleServerVersionException)
    LMR_CLASS(ResourceConflictException)
    LMR_CLASS(ResourceModifiedException)
    LMR_CLASS(FileTooLargeException)
    LMR_CLASS(ProtocolException)
    LMR_CLASS(RestException)
    LMR_CLASS(Connection::TimedOutException)
    catch (...) { return "other"; }
#undef LMR_CLASS
}

TEST(StatusMapping, EveryStatusToItsException)
{
    const struct {
        std::vector<long> statuses;
        const char* type;
    } table[] = {
        {{200, 201, 204, 304}, ""},
        {{400}, "BadRequestException"},
        {{401}, "UnauthorizedException"},
        {{402}, "QuotaFullException"},
        {{403}, "AccessDeniedException"},
        {{404}, "NotFoundException"},
        {{406, 415}, "IncompatibleServerVersionException"},
        {{407}, "ProxyAuthReqException"},
        // A request time-out is a transport failure to retry, never "not found".
        {{408}, "Connection::TimedOutException"},
        {{409}, "ResourceConflictException"},
        {{412}, "ResourceModifiedException"},
        {{413}, "FileTooLargeException"},
        {{500}, "InternalServerErrorException"},
        {{502}, "BadGatewayException"},
        {{503}, "ServiceUnavailableException"},
        {{504}, "GatewayTimeoutException"},
        {{501, 505, 550, 599}, "ServerErrorException"},
        {{0, -1, 100, 202, 206, 302, 405, 410, 411, 414, 416, 499, 600, 1000}, "ProtocolException"},
    };
    for (const auto& row : table)
        for (long status : row.statuses)
            EXPECT_EQ(row.type, outcome(status)) << status;
}

HttpRequestPtr withBody(const std::string& body)
{
    HttpRequestPtr r(new HttpRequest("https://127.0.0.1/", Connection::GET, HttpRequest::DataCallback(),
                                     HttpRequest::DataCallback(), 0, false));
    r->writeResponseBody(body.data(), body.size());
    return r;
}

TEST(StatusMapping, InternalErrorBodyNamesTheStackOverflow)
{
    const struct {
        const char* body;
        const char* type;
    } cases[] = {
        {"<error><cause>java.lang.StackOverflowError</cause></error>", "ServerStackOverflowException"},
        {"<x><cause>at depth: java.lang.StackOverflowError: deep</cause></x>", "ServerStackOverflowException"},
        {"<error><message>java.lang.StackOverflowError</message></error>", "InternalServerErrorException"},
        {"<error><cause><frame/>java.lang.StackOverflowError</cause></error>", "InternalServerErrorException"},
        {"<error><cause>java.lang.stackoverflowerror</cause></error>", "InternalServerErrorException"},
        {"<error><cause>java.lang.NullPointerException</cause></error>", "InternalServerErrorException"},
        {"", "InternalServerErrorException"},
        {"Internal Server Error", "InternalServerErrorException"},
        {"<error><cause>java.lang.StackOverflowError", "InternalServerErrorException"},  // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type, outcome(500, withBody(c.body))) << c.body;
    EXPECT_EQ("InternalServerErrorException", outcome(500, HttpRequestPtr()));
}

}  // namespace
