// The streaming XML framework and the 500 answer's error document.

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "daemon/http/exceptions.h"
#include "daemon/http/http_utils.h"
#include "daemon/xml/xml_parser.h"
#include "tests/fuzz/targets/targets.h"
#include "voveri/streams/buffer.h"
#include "voveri/streams/stream.h"

namespace LmrFuzz {

namespace {

// A stream that hands its bytes out in pieces of a fixed size, so the push
// parser sees every kind of chunk boundary (inside a tag, an entity, a
// multi-byte character).
class PieceStream : public Voveri::Stream {
public:
    PieceStream(const uint8_t* data, size_t size, size_t piece)
        : m_data(data), m_size(size), m_piece(piece)
    {
    }
    bool supportsRead() override { return true; }
    bool supportsSeek() override { return true; }
    using Voveri::Stream::read;
    size_t read(void* buffer, size_t length) override
    {
        size_t n = std::min(std::min(length, m_piece), m_size - m_pos);
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }
    long long seek(long long offset, Anchor anchor) override
    {
        if (anchor != BEGIN || offset != 0)
            throw std::logic_error("the parser only rewinds");
        m_pos = 0;
        return 0;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_piece;
    size_t m_pos = 0;
};

struct HandlerAbort : std::runtime_error {
    HandlerAbort() : std::runtime_error("handler stopped the parse") {}
};

// Every event, as text, to compare two parses of the same document.
class Item : public Sync::XMLParserEventHandler {
public:
    explicit Item(std::string* log) : m_log(log) {}
    ~Item() {}
    void onStartElement(const std::string& name) override
    {
        XMLParserEventHandler::onStartElement(name);
        *m_log += "  <" + name + "\n";
    }
    void onEndElement(const std::string& name) override
    {
        XMLParserEventHandler::onEndElement(name);
        *m_log += "  >" + name + "\n";
    }
    void onEndEmptyElement() override
    {
        *m_log += "  /" + getCurrentElement() + "\n";
        XMLParserEventHandler::onEndEmptyElement();
    }
    void onAttribute(const std::string& name, const std::string& value) override
    {
        *m_log += "  @" + name + "=" + value + "\n";
    }
    void onInnerText(const std::string& text) override
    {
        std::string plain = text;
        Sync::xml::UnescapeEntities(plain);
        *m_log += "  t" + plain + "\n";
    }

private:
    std::string* m_log;
};

// Like the engine's document parsers: the root's children each get a child
// handler of their own, which gets the events up to the child's end.
class Document : public Sync::DelegatingParser {
public:
    ~Document() {}
    void onStartElement(const std::string& name) override
    {
        if (name == "fuzz-abort")
            throw HandlerAbort();
        ++depth;
        if (depth == 2)
            setChild(boost::make_shared<Item>(&log));
        DelegatingParser::onStartElement(name);
        if (getCurrentElement() != name)
            abort();
        log += "<" + name + "\n";
    }
    void onEndElement(const std::string& name) override
    {
        DelegatingParser::onEndElement(name);
        log += ">" + name + "\n";
        closed();
    }
    void onEndEmptyElement() override
    {
        log += "/" + getCurrentElement() + "\n";
        DelegatingParser::onEndEmptyElement();
        closed();
    }
    void onAttribute(const std::string& name, const std::string& value) override
    {
        DelegatingParser::onAttribute(name, value);
        log += "@" + name + "=" + value + "\n";
    }
    void onInnerText(const std::string& text) override
    {
        DelegatingParser::onInnerText(text);
        log += "t" + text + "\n";
    }

    int depth = 0;
    std::string log;

private:
    void closed()
    {
        // More ends than starts would be a framework fault.
        if (depth <= 0)
            abort();
        if (--depth == 1)
            setChild(Sync::XMLParserEventHandlerPtr());
    }
};

enum class Outcome { Ok, Malformed, Aborted };

Outcome parse(const boost::shared_ptr<Document>& doc, const uint8_t* data, size_t size, size_t piece)
{
    try {
        if (piece == 0)
            Sync::ParseXml(Voveri::Buffer(data, size), doc);
        else
            Sync::ParseXml(boost::make_shared<PieceStream>(data, size, piece), doc);
    } catch (const Sync::XmlParsingException&) {
        return Outcome::Malformed;
    } catch (const HandlerAbort&) {
        return Outcome::Aborted;
    }
    // A document that parsed closes every element it opened.
    if (doc->depth != 0)
        abort();
    return Outcome::Ok;
}

}  // namespace

int fuzzXmlParser(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 1)
        return 0;
    // The first byte picks the piece size of the second parse (1 to 64 bytes).
    const size_t piece = (data[0] & 63) + 1;
    ++data;
    --size;

    auto whole = boost::make_shared<Document>();
    auto pieces = boost::make_shared<Document>();
    const Outcome a = parse(whole, data, size, 0);
    const Outcome b = parse(pieces, data, size, piece);
    // However the bytes arrive, a document that parses gives the same events.
    if (a == Outcome::Ok && b == Outcome::Ok && whole->log != pieces->log)
        abort();
    return 0;
}

int fuzzInternalErrorBody(const uint8_t* data, size_t size)
{
    setUp();
    try {
        Sync::ParseXml(Voveri::Buffer(data, size),
                       Sync::XMLParserEventHandlerPtr(new Sync::Connection::InternalErrorParser()));
    } catch (const Sync::ServerStackOverflowException&) {
    } catch (const Sync::XmlParsingException&) {
    }
    return 0;
}

}  // namespace LmrFuzz
