/*
 * Builds the HTTP requests and XML elements that resources send, and turns the text they get back
 * into checked C++ values. A typical exchange runs makeRequest, setIfMatch where an entity tag
 * matters, then perform, after which the answer is read from the request's responseBody. Bad links
 * and numbers are logged and raised as XmlParsingException, while an outgoing name that cannot be
 * sent raises InvalidValueException.
 */
#include "daemon/rest/rest_util.h"

#include <boost/lexical_cast.hpp>

#include "daemon/fs/icu_util.h"
#include "daemon/http/exceptions.h"
#include "daemon/xml/xml_doc.h"
#include "voveri/exception.h"
#include "voveri/streams/stream.h"

namespace Sync {
namespace rest {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("tarvik:rest");
    return log;
}

Connection::HttpRequestPtr makeRequest(const std::string& url, Connection::HttpMethod method,
                                       const std::string& body)
{
    Connection::HttpRequest::DataCallback source;
    if (!body.empty()) {
        // The lambda captures the body by value, because the callback runs during perform, when
        // the caller's string may already be gone.
        source = [body](Connection::HttpRequestPtr r, void* buffer, unsigned long capacity) {
            return Connection::ReadStringBody(r, body, buffer, capacity);
        };
    }
    return Connection::HttpRequestPtr(new Connection::HttpRequest(
        url, method, source, Connection::HttpRequest::DataCallback(), body.size(), false));
}

long perform(const Connection::HttpConnectionPoolPtr& pool, const Connection::HttpRequestPtr& request)
{
    if (!pool)
        VOVERI_THROW(Voveri::Exception("Resource without a connection pool: " + request->url));
    return pool->performHttpRequest(request);
}

void setIfMatch(const Connection::HttpRequestPtr& request, const std::string& etag)
{
    // A trailing semicolon is libcurl's notation for a header without a value; with a colon and
    // nothing after it the header would not be sent at all.
    if (etag.empty())
        request->setRequestHeader("If-Match;", "");
    else
        request->setRequestHeader("If-Match:", etag);
}

Voveri::URI resolve(const Voveri::URI& base, const std::string& reference)
{
    try {
        return Voveri::URI::transform(base, Voveri::URI(reference));
    } catch (const std::invalid_argument&) {
        // A link the server sent that is no URI reference makes the document
        // a bad document, like a bad number: an error of the engine's own
        // family, so that the reader of the document reports it and goes on.
        VOVERI_LOG_ERROR(logger()) << "Link \"" << reference << "\" is not a URI reference.";
        VOVERI_THROW(XmlParsingException());
    }
}

namespace {

template <class T>
T convert(const std::string& text, const char* what)
{
    try {
        // The whole text has to be the number: "12 " with its trailing blank fails just as ""
        // does. On an unsigned type "-1" is accepted and wraps, giving 4294967295 for uint32_t.
        return boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
        VOVERI_LOG_ERROR(logger()) << "Can't convert " << what << " \"" << text << "\" to a number.";
        VOVERI_THROW(XmlParsingException());
    }
}

}  // namespace

uint64_t toUInt64(const std::string& text, const char* what) { return convert<uint64_t>(text, what); }
uint32_t toUInt32(const std::string& text, const char* what) { return convert<uint32_t>(text, what); }
int64_t toInt64(const std::string& text, const char* what) { return convert<int64_t>(text, what); }

int64_t secondsFromMillis(int64_t ms)
{
    // C++ division truncates towards zero, so a negative remainder needs one step down: -1500
    // gives -1 with remainder -500 and becomes -2, while -2000 has remainder 0 and stays -2.
    int64_t s = ms / 1000;
    if (ms % 1000 < 0)
        --s;
    return s;
}

// Reverses secondsFromMillis for whole seconds only: 1500 ms becomes 1 and is written back as
// "1000".
std::string millisText(int64_t seconds) { return boost::lexical_cast<std::string>(seconds * 1000); }

std::string requestName(const std::string& name)
{
    if (!xml::IsValidXmlString(name))
        VOVERI_THROW(InvalidValueException());
    return fs::normalizeNfc(name);
}

xmlNodePtr addElement(xmlDocPtr doc, xmlNodePtr parent, const std::string& name)
{
    xml::XmlString checked(name);
    xmlNodePtr node = xmlNewDocNode(doc, nullptr, checked, nullptr);
    if (!node)
        throw std::bad_alloc();
    // Linking the node hands it to the document's tree, which frees it along with the document, so
    // callers must not free it themselves.
    if (parent)
        xmlAddChild(parent, node);
    else
        xmlDocSetRootElement(doc, node);
    return node;
}

void addAttribute(xmlNodePtr node, const std::string& name, const std::string& value)
{
    xml::XmlString checkedName(name);
    xml::XmlString checkedValue(value);
    // libxml2 takes a null value as an attribute without content, so empty text is passed as a
    // real zero-terminated string.
    static const xmlChar kEmpty[] = {0};
    if (!xmlNewProp(node, checkedName, value.empty() ? kEmpty : checkedValue.get()))
        throw std::bad_alloc();
}

std::string bodyText(const Connection::HttpRequestPtr& request, size_t limit)
{
    std::string text;
    if (!request->responseBody)
        return text;
    request->responseBody->seek(0, Voveri::Stream::BEGIN);
    text.resize(limit);
    size_t got = 0;
    // A read may deliver less than asked, so only 0 ends the loop early. With a limit of 100 and a
    // body of 30 bytes, the text is finally cut from 100 to 30.
    while (got < limit) {
        const size_t n = request->responseBody->read(&text[got], limit - got);
        if (n == 0)
            break;
        got += n;
    }
    text.resize(got);
    request->responseBody->seek(0, Voveri::Stream::BEGIN);
    return text;
}

}  // namespace rest
}  // namespace Sync
