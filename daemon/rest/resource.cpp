/*
 * Carries out the GET and PUT exchanges that resources share. refresh() sends the request and
 * passes the answer to processResponse(), which stores the entity tag and lets the parser from
 * createParser() fill the object. save() sends the stored tag back but takes none from the answer,
 * so only a later refresh() picks up a new one.
 */
#include "daemon/rest/resource.h"

#include "daemon/rest/rest_util.h"

namespace Sync {

namespace MediaType {
// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to this source file.
const char* const kRoot = "application/vnd.corvane.lmr.data+xml";
const char* const kAccount = "application/vnd.corvane.lmr.data.account+xml";
const char* const kConfig = "application/vnd.corvane.lmr.data.config+xml";
const char* const kDelta = "application/vnd.corvane.lmr.data.delta+xml";
const char* const kFile = "application/vnd.corvane.lmr.data.file+xml";
const char* const kFolder = "application/vnd.corvane.lmr.data.folder+xml";
const char* const kListing = "application/vnd.corvane.lmr.data.listing+xml";
const char* const kMoveRequest = "application/vnd.corvane.lmr.data.movereq+xml";
const char* const kSyncRefSet = "application/vnd.corvane.lmr.data.syncrefset+xml";
const char* const kContent = "application/octet-stream";
}  // namespace MediaType

namespace {
const size_t kLoggedBodyBytes = 16384;
}

void Resource::refresh()
{
    Connection::HttpRequestPtr request = rest::makeRequest(m_uri.toString(), Connection::GET);
    const std::string mediaType = getMediaType();
    if (!mediaType.empty())
        request->setRequestHeader("Accept:", mediaType);
    rest::perform(m_pool, request);
    processResponse(request);
}

void Resource::processResponse(Connection::HttpRequestPtr request)
{
    ETag etag;
    etag.weak = false;
    // Marked as specified even when the header is absent; the value is then empty.
    etag.unspecified = false;
    etag.value = request->getResponseHeader("ETag:");
    m_etag = etag;

    if (!request->responseBody)
        return;
    // The level is tested first so that the body text is not built when it would not be logged.
    if (request->responseBody->size() > 0 && rest::logger()->enabled(Voveri::Log::DEBUG))
        VOVERI_LOG_DEBUG(rest::logger()) << rest::bodyText(request, kLoggedBodyBytes);
    // Parsing has to begin at the first byte, wherever the stream was left before.
    request->responseBody->seek(0, Voveri::Stream::BEGIN);
    XMLParserEventHandlerPtr parser = createParser();
    if (parser)
        ParseXml(request->responseBody, parser);
}

void MutableResource::save()
{
    const std::string body = toXml();
    Connection::HttpRequestPtr request = rest::makeRequest(getUri().toString(), Connection::PUT, body);
    request->setContentType(getMediaType());
    rest::setIfMatch(request, getETag().value);
    rest::perform(getPool(), request);
}

}  // namespace Sync
