/*
 * Feeds a stream to libxml2's push parser in chunks and turns its C callbacks into calls on an
 * event handler. ParseState travels through the callbacks as the context pointer and holds the
 * collected text, a flag for each open element and the first exception a handler threw. Text is
 * held back until the next tag, so a handler gets it in one piece. Errors come out of ParseXml as
 * exceptions, after the handler has already seen the events before them.
 */
#include "daemon/xml/xml_parser.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

#include <cstring>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "daemon/http/exceptions.h"
#include "voveri/log.h"
#include "voveri/streams/buffer.h"
#include "voveri/streams/memory.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:xml");

const size_t kReadSize = 32768;

// No document may pull in files or network resources through entities.
xmlParserInputPtr refuseExternalEntity(const char* url, const char*, xmlParserCtxtPtr)
{
    VOVERI_LOG_WARN(g_log) << "Refused to load external entity \"" << (url ? url : "") << "\".";
    return nullptr;
}

// The entity loader is global to the process, so it applies to other users of libxml2 too. The
// object stands below g_log because the loader writes to that log.
struct LibXmlSetup {
    LibXmlSetup()
    {
        LIBXML_TEST_VERSION;
        xmlSetExternalEntityLoader(refuseExternalEntity);
    }
    ~LibXmlSetup() { xmlCleanupParser(); }
};
LibXmlSetup g_libXmlSetup;

struct ParseState {
    XMLParserEventHandlerPtr handler;
    std::string pending;
    std::vector<bool> empty;
    std::exception_ptr failure;
    xmlParserCtxtPtr ctxt = nullptr;

    void flushText()
    {
        if (!pending.empty()) {
            std::string text;
            // Swapped out before the call, so pending is already empty if the handler throws.
            text.swap(pending);
            handler->onInnerText(text);
        }
    }
};

// Handler exceptions must not unwind through libxml2's C frames: keep the
// first one, stop the parser and rethrow it once libxml2 has returned.
template <class F>
void guarded(void* ctx, F f)
{
    ParseState* state = static_cast<ParseState*>(ctx);
    // Once a handler has failed it gets no further events, and the first exception is not
    // overwritten by a later one.
    if (state->failure)
        return;
    try {
        f(*state);
    } catch (...) {
        state->failure = std::current_exception();
        xmlStopParser(state->ctxt);
    }
}

inline std::string str(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Without entity substitution libxml2 hands an ampersand in an attribute
// value (written as "&amp;" or "&#38;") on as "&#38;", so that a tree could
// be written back; a literal "&" cannot occur, so every "&#38;" is one.
std::string attributeValue(const xmlChar* raw)
{
    std::string value = str(raw);
    size_t pos = 0;
    while ((pos = value.find("&#38;", pos)) != std::string::npos) {
        value.replace(pos, 5, "&");
        // Steps over the new ampersand so that it is not read again. "&amp;#38;" in the document
        // arrives as "&#38;#38;" and correctly ends as "&#38;".
        ++pos;
    }
    return value;
}

void onStart(void* ctx, const xmlChar* name, const xmlChar** atts)
{
    guarded(ctx, [&](ParseState& s) {
        s.flushText();
        // A child makes its parent non-empty. For <a><b/></a> the flags go from [true] to [false,
        // true], so b ends as an empty element and a as a normal one. <b></b> counts as empty too.
        if (!s.empty.empty())
            s.empty.back() = false;
        s.empty.push_back(true);
        s.handler->onStartElement(str(name));
        for (const xmlChar** a = atts; a && a[0]; a += 2) {
            s.handler->onAttributeName(str(a[0]));
            s.handler->onAttributeValue(attributeValue(a[1]));
        }
    });
}

void onEnd(void* ctx, const xmlChar* name)
{
    guarded(ctx, [&](ParseState& s) {
        s.flushText();
        const bool wasEmpty = !s.empty.empty() && s.empty.back();
        if (!s.empty.empty())
            s.empty.pop_back();
        if (wasEmpty)
            s.handler->onEndEmptyElement();
        else
            s.handler->onEndElement(str(name));
    });
}

void onCharacters(void* ctx, const xmlChar* chars, int len)
{
    guarded(ctx, [&](ParseState& s) {
        // libxml2 may deliver one text in several calls, for instance at a chunk border or around
        // a reference such as "&amp;", so the pieces are only collected here.
        s.pending.append(reinterpret_cast<const char*>(chars), static_cast<size_t>(len));
        if (!s.empty.empty())
            s.empty.back() = false;
    });
}

// libxml2's message, formatted into a buffer of 32 KiB, as one log line.
void logMessage(Voveri::Log::Level level, const char* prefix, const char* fmt, va_list args)
{
    if (!g_log->enabled(level))
        return;
    char buffer[32768];
    // A longer message is cut to 32767 characters and the closing NUL. The line breaks that
    // libxml2 puts at the end are then removed.
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    VOVERI_LOG_LEVEL(g_log, level) << prefix << text;
}

void onWarning(void*, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logMessage(Voveri::Log::WARN, "XML Parsing Warning: ", fmt, args);
    va_end(args);
}

void onError(void*, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logMessage(Voveri::Log::ERROR, "XML Parsing Error: ", fmt, args);
    va_end(args);
}

struct ContextFree {
    void operator()(xmlParserCtxtPtr c) const
    {
        if (c) {
            // xmlFreeParserCtxt does not free a document attached to the context, so that has to
            // go first.
            if (c->myDoc)
                xmlFreeDoc(c->myDoc);
            xmlFreeParserCtxt(c);
        }
    }
};

}  // namespace

void XMLParserEventHandler::onStartElement(const std::string& name) { m_currentElement = name; }
// The name is cleared, not set back to the enclosing element: in <a><b/>text</a> m_currentElement
// is empty when the text arrives.
void XMLParserEventHandler::onEndElement(const std::string&) { m_currentElement.clear(); }
void XMLParserEventHandler::onEndEmptyElement() { m_currentElement.clear(); }
void XMLParserEventHandler::onAttributeName(const std::string& name) { m_currentAttribute = name; }
void XMLParserEventHandler::onAttributeValue(const std::string& value)
{
    // The name goes out as a copy, so it stays intact if the receiver changes m_currentAttribute
    // during the call.
    onAttribute(std::string(m_currentAttribute), value);
}
void XMLParserEventHandler::onAttribute(const std::string&, const std::string&) {}
void XMLParserEventHandler::onInnerText(const std::string&) {}

// Keeps the parser's own m_currentElement up to date first, then passes the event to the child, if
// there is one. The two end events below do the same.
void DelegatingParser::onStartElement(const std::string& name)
{
    XMLParserEventHandler::onStartElement(name);
    if (m_child)
        m_child->onStartElement(name);
}

void DelegatingParser::onEndElement(const std::string& name)
{
    XMLParserEventHandler::onEndElement(name);
    if (m_child)
        m_child->onEndElement(name);
}

void DelegatingParser::onEndEmptyElement()
{
    XMLParserEventHandler::onEndEmptyElement();
    if (m_child)
        m_child->onEndEmptyElement();
}

void DelegatingParser::onAttribute(const std::string& name, const std::string& value)
{
    if (m_child)
        m_child->onAttribute(name, value);
}

void DelegatingParser::onInnerText(const std::string& text)
{
    if (m_child)
        m_child->onInnerText(text);
}

// Reads from the start of the stream, wherever it stood before. A handler's own exception comes
// out unchanged; malformed XML gives XmlParsingException with libxml2's error code.
void ParseXml(boost::shared_ptr<Voveri::Stream> stream, XMLParserEventHandlerPtr handler)
{
    stream->seek(0, Voveri::Stream::BEGIN);

    xmlSAXHandler sax;
    memset(&sax, 0, sizeof(sax));
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElement = onStart;
    sax.endElement = onEnd;
    sax.characters = onCharacters;
    sax.warning = onWarning;
    sax.error = onError;
    sax.fatalError = onError;

    ParseState state;
    state.handler = handler;
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(
        xmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr));
    if (!ctxt)
        throw std::bad_alloc();
    state.ctxt = ctxt.get();
    // Plain element callbacks, no entity substitution (a document must not
    // pull in other files) and no network; predefined entities and character
    // references still decode.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_SAX1 | XML_PARSE_NONET);

    std::vector<char> buffer(kReadSize);
    bool any = false;
    for (;;) {
        const size_t n = stream->read(buffer.data(), buffer.size());
        const bool last = (n == 0);
        if (last && !any)
            return;  // an empty body holds no document and no error
        any = true;
        // The read of 0 bytes is passed on as the closing chunk, which is how libxml2 finds out
        // that a document was cut short. If reads fill the buffer, 70000 bytes go in as 32768,
        // 32768, 4464 and 0.
        const int rc = xmlParseChunk(ctxt.get(), buffer.data(), static_cast<int>(n), last ? 1 : 0);
        // Looked at before rc, so that the handler's exception is not hidden behind a parse error
        // that stopping the parser may cause.
        if (state.failure)
            std::rethrow_exception(state.failure);
        if (rc != 0)
            VOVERI_THROW(XmlParsingException() << XmlParserCode(rc));
        if (last)
            return;
    }
}

void ParseXml(const Voveri::Buffer& buffer, XMLParserEventHandlerPtr handler)
{
    Voveri::MemoryStream memory(buffer);
    // The stream lives on the stack, so the shared pointer gets a deleter that does nothing.
    ParseXml(boost::shared_ptr<Voveri::Stream>(&memory, [](Voveri::Stream*) {}), handler);
}

namespace xml {

void UnescapeEntities(std::string& text)
{
    static const char* const kFrom[] = {"&lt;", "&gt;", "&quot;", "&apos;", "&amp;"};
    static const char* const kTo[] = {"<", ">", "\"", "'", "&"};
    // "&amp;" has to come last: "&amp;lt;" must end as "&lt;", but with the ampersand decoded
    // first the next pass would make it "<". Within a pass the output is not searched again, so
    // "&amp;amp;" gives "&amp;". Numeric references stay as they are.
    for (int i = 0; i < 5; ++i) {
        const std::string from(kFrom[i]);
        std::string out;
        out.reserve(text.size());
        size_t pos = 0;
        for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
            out.append(text, pos, hit - pos);
            out += kTo[i];
        }
        out.append(text, pos, std::string::npos);
        text.swap(out);
    }
}

}  // namespace xml
}  // namespace Sync
