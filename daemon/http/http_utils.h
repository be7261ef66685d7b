#pragma once
// HTTP status -> exception mapping, and the check every libcurl result passes.

#include <string>

#include <curl/curl.h>

#include "daemon/http/exceptions.h"
#include "daemon/http/http_request.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {
namespace Connection {

/// True for the statuses the pool treats as success (200, 201, 204, 302, 304).
bool IsSuccessStatus(long status);

/// Returns for 200, 201, 204 and 304; throws the status's exception otherwise.
/// For 500 it reads the error document in request->responseBody and throws
/// ServerStackOverflowException when its `cause` names the server's stack
/// overflow. 408 is a request time-out: TimedOutException.
void ProcessHttpReturnCode(long status, HttpRequestPtr request);

/// Reads the error document of a 500 answer.
class InternalErrorParser : public XMLParserEventHandler {
public:
    void onInnerText(const std::string& text) override;
};

/// 0 passes; any other code is logged (with the error text when given) and
/// thrown as CurlException.
CURLcode CheckCurlResultCode(CURLcode code, const char* errorText = nullptr);

}  // namespace Connection
}  // namespace Sync
