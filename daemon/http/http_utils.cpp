/*
 * Turns the outcome of a request into a plain return or a typed exception, so callers handle
 * failures by catching them. CheckCurlResultCode judges the transfer itself, ProcessHttpReturnCode
 * the status the server answered with. For a 500 the latter also runs the response body through
 * InternalErrorParser, which can replace the general exception with a more specific one.
 */
#include "daemon/http/http_utils.h"

#include "voveri/log.h"

namespace Sync {
namespace Connection {

namespace {
Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:connection");
}

// 302 counts as success here, yet ProcessHttpReturnCode ends in ProtocolException for it, so the
// two lists are not interchangeable.
bool IsSuccessStatus(long status)
{
    return status == 200 || status == 201 || status == 204 || status == 302 || status == 304;
}

// Throws out of the running parse, which is how the finding reaches the caller of ParseXml.
void InternalErrorParser::onInnerText(const std::string& text)
{
    if (getCurrentElement() == "cause" && text.find("java.lang.StackOverflowError") != std::string::npos)
        VOVERI_THROW(ServerStackOverflowException());
}

void ProcessHttpReturnCode(long status, HttpRequestPtr request)
{
    switch (status) {
    case 200:
    case 201:
    case 204:
    case 304:
        return;
    case 400:
        VOVERI_THROW(BadRequestException());
    case 401:
        VOVERI_THROW(UnauthorizedException());
    case 402:
        VOVERI_THROW(QuotaFullException());
    case 403:
        VOVERI_THROW(AccessDeniedException());
    case 404:
        VOVERI_THROW(NotFoundException());
    case 406:
    case 415:
        VOVERI_THROW(IncompatibleServerVersionException());
    case 407:
        VOVERI_THROW(ProxyAuthReqException());
    case 408:
        // The server gave up waiting for the request: try again later, and
        // never read it as "the item is gone".
        VOVERI_THROW(TimedOutException());
    case 409:
        VOVERI_THROW(ResourceConflictException());
    case 412:
        VOVERI_THROW(ResourceModifiedException());
    case 413:
        VOVERI_THROW(FileTooLargeException());
    case 500:
        // The body only refines the error: with no request, no body or a body that does not parse,
        // control still reaches InternalServerErrorException.
        if (request && request->responseBody) {
            try {
                ParseXml(request->responseBody, XMLParserEventHandlerPtr(new InternalErrorParser()));
            } catch (const XmlParsingException&) {
                VOVERI_LOG_DEBUG(g_log) << "Unable to parse error response.";
            }
        }
        VOVERI_THROW(InternalServerErrorException());
    case 502:
        VOVERI_THROW(BadGatewayException());
    case 503:
        VOVERI_THROW(ServiceUnavailableException());
    case 504:
        VOVERI_THROW(GatewayTimeoutException());
    default:
        // The other 5xx codes have cases above, so 507 gives ServerErrorException, while 418 or
        // 302 falls through to ProtocolException.
        if (status == 501 || (status >= 505 && status <= 599))
            VOVERI_THROW(ServerErrorException());
        VOVERI_THROW(ProtocolException());
    }
}

CURLcode CheckCurlResultCode(CURLcode code, const char* errorText)
{
    if (code == CURLE_OK)
        return code;
    VOVERI_LOG_ERROR(g_log) << "Received curl error: " << static_cast<int>(code);
    if (errorText) {
        VOVERI_LOG_ERROR(g_log) << "Curl Error Buffer: " << errorText;
    }
    VOVERI_THROW(CurlException(code));
}

}  // namespace Connection
}  // namespace Sync
