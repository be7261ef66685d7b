#pragma once
// Helpers shared by the resources: requests, numbers and times of the
// documents, link resolution and request-document attributes.

#include <stdint.h>

#include <string>

#include <libxml/tree.h>

#include "daemon/http/connection_pool.h"
#include "daemon/http/http_request.h"
#include "voveri/log.h"
#include "voveri/uri.h"

namespace Sync {
namespace rest {

/// The category of the REST layer's own lines ("tarvik:rest").
Voveri::Logger::ptr logger();

/// A request without response sink; with a non-empty `body` the body is
/// sent from a copy of the text and its length is the body size.
Connection::HttpRequestPtr makeRequest(const std::string& url, Connection::HttpMethod method,
                                       const std::string& body = std::string());

/// Runs the request on the pool; a resource without a pool is a programming
/// error and fails before anything is sent.
long perform(const Connection::HttpConnectionPoolPtr& pool, const Connection::HttpRequestPtr& request);

/// "If-Match:" with the entity tag as stored; an empty tag is sent as an
/// empty header (libcurl drops a header line whose value is empty).
void setIfMatch(const Connection::HttpRequestPtr& request, const std::string& etag);

/// `reference` (a link or address the server sent) resolved against `base`;
/// raises XmlParsingException, after an ERROR line, when it is not a URI reference.
Voveri::URI resolve(const Voveri::URI& base, const std::string& reference);

/// Document numbers. A text that is not a number of the type (empty, other
/// characters, out of range) raises XmlParsingException, after an ERROR line
/// naming `what` and the text: one bad document is a bad document, not a
/// failure of another kind. A leading "-" on the unsigned types negates
/// modulo the type's range, as the service's own writers expect.
uint64_t toUInt64(const std::string& text, const char* what);
uint32_t toUInt32(const std::string& text, const char* what);
int64_t toInt64(const std::string& text, const char* what);

/// Wire times are milliseconds, objects keep seconds. Times before 1970 are
/// negative and round towards the earlier second, like a file's time stamp.
int64_t secondsFromMillis(int64_t ms);
std::string millisText(int64_t seconds);

/// The name as it is stored and sent: NFC. Text that is not well-formed
/// UTF-8 (or that XML cannot carry) raises InvalidValueException before
/// normalisation could replace its bytes and send another name.
std::string requestName(const std::string& name);

/// A new element (the document's root when `parent` is null).
xmlNodePtr addElement(xmlDocPtr doc, xmlNodePtr parent, const std::string& name);
/// An attribute through the checked XML string; an empty value is written empty.
void addAttribute(xmlNodePtr node, const std::string& name, const std::string& value);

/// The first `limit` bytes of the answer body, the stream put back to its start.
std::string bodyText(const Connection::HttpRequestPtr& request, size_t limit);

}  // namespace rest
}  // namespace Sync
