// The streaming XML parser: event order, emptiness, text delivery, entities,
// truncation, refused external entities and the handler's own exceptions.
#include "daemon/xml/xml_parser.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "daemon/http/exceptions.h"
#include "voveri/streams/memory.h"

namespace {

using Sync::XMLParserEventHandler;
using Sync::XMLParserEventHandlerPtr;

// Writes every event as one line; text carries the current element name.
class Recorder : public XMLParserEventHandler {
public:
    // The vector belongs to the caller and must outlive the handler, since each event is appended
    // to it through this pointer.
    explicit Recorder(std::vector<std::string>* out) : m_out(out) {}
    void onStartElement(const std::string& name) override
    {
        XMLParserEventHandler::onStartElement(name);
        m_out->push_back("start " + name);
    }
    void onEndElement(const std::string& name) override
    {
        XMLParserEventHandler::onEndElement(name);
        m_out->push_back("end " + name);
    }
    void onEndEmptyElement() override
    {
        // The name has to be read before the base call. Once an element has ended the current name
        // is empty, so in the other order the line would lose its element.
        m_out->push_back("empty " + getCurrentElement());
        XMLParserEventHandler::onEndEmptyElement();
    }
    void onAttribute(const std::string& name, const std::string& value) override
    {
        m_out->push_back("attr " + name + "=" + value);
    }
    void onInnerText(const std::string& text) override
    {
        // The name in brackets is whatever getCurrentElement() returns at that moment. It is not a
        // stack: after a child has ended it is empty, even though the parent is still open.
        m_out->push_back("text(" + getCurrentElement() + ") " + text);
    }

private:
    std::vector<std::string>* m_out;
};

boost::shared_ptr<Voveri::Stream> streamOf(const std::string& text)
{
    return boost::shared_ptr<Voveri::Stream>(new Voveri::MemoryStream(text));
}

std::vector<std::string> parse(const std::string& doc)
{
    std::vector<std::string> events;
    // The handler holds a pointer to the local vector, which works because the list is complete
    // when ParseXml returns. An exception from the parser passes to the caller, and the events
    // gathered so far are lost with it.
    Sync::ParseXml(streamOf(doc), XMLParserEventHandlerPtr(new Recorder(&events)));
    return events;
}

struct EventCase {
    const char* name;
    std::string doc;
    std::vector<std::string> events;
};

TEST(XmlParser, DeliversEventsInDocumentOrder)
{
    // In the first case T1 is reported as text(A), then B starts and ends, and T2 comes as text()
    // because the end of B cleared the name. An element without content gives an "empty" event in
    // place of "end", whether written <a/> or <a></a>.
    const EventCase cases[] = {
        {"text, empty child, text",
         "<A X=\"V\">T1<B/>T2</A>",
         {"start A", "attr X=V", "text(A) T1", "start B", "empty B", "text() T2", "end A"}},
        {"start tag followed by end tag is empty", "<a></a>", {"start a", "empty a"}},
        {"one space is content", "<a> </a>", {"start a", "text(a)  ", "end a"}},
        {"a comment is no content", "<a><!-- note --></a>", {"start a", "empty a"}},
        {"CDATA arrives as text", "<a><![CDATA[x<y&z]]></a>", {"start a", "text(a) x<y&z", "end a"}},
        {"whitespace between siblings",
         "<r>\n <c/>\n</r>",
         {"start r", "text(r) \n ", "start c", "empty c", "text() \n", "end r"}},
        {"entities and character references decode",
         "<a v=\"x&amp;y&#38;&lt;&#x3E;&quot;\" w='&apos;'>&lt;b&gt;&#65;&#x42;&amp;</a>",
         {"start a", "attr v=x&y&<>\"", "attr w='", "text(a) <b>AB&", "end a"}},
        {"prefixes and namespace declarations as written",
         "<d:a xmlns:d=\"urn:x\" d:k=\"1\"/>",
         {"start d:a", "attr xmlns:d=urn:x", "attr d:k=1", "empty d:a"}},
        {"declaration and processing instruction dropped",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?pi x?><a>t</a>",
         {"start a", "text(a) t", "end a"}},
    };
    for (const EventCase& c : cases)
        EXPECT_EQ(c.events, parse(c.doc)) << c.name;
}

TEST(XmlParser, EmptyStreamGivesNothing)
{
    // Zero bytes count as no document rather than a broken one: no event and no exception, unlike
    // the inputs of the malformed cases below.
    EXPECT_TRUE(parse("").empty());
}

TEST(XmlParser, LongTextArrivesWholeAcrossReads)
{
    // 70000 characters are more than 64 KiB. Exactly three events (start, text, end) show that the
    // text was joined before delivery; text handed on in pieces would raise the count.
    const std::string text(70000, 'x');
    const std::vector<std::string> events = parse("<a>" + text + "</a>");
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("text(a) " + text, events[1]);
}

TEST(XmlParser, MalformedOrTruncatedDocumentsFail)
{
    // A document cut short must not pass as complete: its missing children
    // would otherwise be read as deleted.
    const std::string cases[] = {"This is not XML.", "<a><b/>", "<a><b>text", "<a></b>", "<a/><b/>"};
    for (const std::string& doc : cases) {
        std::vector<std::string> events;
        try {
            Sync::ParseXml(streamOf(doc), XMLParserEventHandlerPtr(new Recorder(&events)));
            // Reached only if ParseXml returned normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "no error for " << doc;
        } catch (const Sync::XmlParsingException& e) {
            const int* code = boost::get_error_info<Sync::XmlParserCode>(e);
            // The pointer is null when the exception carries no parser code, so this has to be an
            // ASSERT: the next line dereferences it.
            ASSERT_NE(nullptr, code) << doc;
            EXPECT_NE(0, *code) << doc;
        }
    }
}

TEST(XmlParser, ExternalEntitiesAreNeverLoaded)
{
    const std::string path = ::testing::TempDir() + "/lmr_xml_secret.txt";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the parser runs.
    std::ofstream(path) << "TOPSECRET";
    // The first document names the file as an entity used in the text, the second as the external
    // part of its document type.
    const std::string docs[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + path + "\">]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"file://" + path + "\"><a>t</a>",
    };
    for (const std::string& doc : docs) {
        std::vector<std::string> events;
        try {
            Sync::ParseXml(streamOf(doc), XMLParserEventHandlerPtr(new Recorder(&events)));
        } catch (const Sync::XmlParsingException&) {
        }
        // Both outcomes are accepted, a parsing exception or a normal return. What counts is that
        // no recorded event holds the file's content.
        for (const std::string& e : events)
            EXPECT_EQ(std::string::npos, e.find("TOPSECRET")) << e;
    }
    std::remove(path.c_str());
}

struct Refusal : std::runtime_error {
    Refusal() : std::runtime_error("refused") {}
};

class Thrower : public XMLParserEventHandler {
public:
    void onStartElement(const std::string& name) override
    {
        XMLParserEventHandler::onStartElement(name);
        // The throw comes before the increment, so a refused element is not counted. For
        // <a><b/><c/></a> the count is 1 from a; a parse that went on to c would make it 2.
        if (name == "b")
            throw Refusal();
        ++starts;
    }
    int starts = 0;
};

TEST(XmlParser, HandlerExceptionPassesUnchangedAndStopsTheParse)
{
    boost::shared_ptr<Thrower> handler(new Thrower);
    EXPECT_THROW(Sync::ParseXml(streamOf("<a><b/><c/></a>"), handler), Refusal);
    EXPECT_EQ(1, handler->starts);
}

TEST(XmlParser, DelegatingParserForwardsOnlyWhileAChildIsSet)
{
    std::vector<std::string> events;
    class Delegator : public Sync::DelegatingParser {
    public:
        explicit Delegator(std::vector<std::string>* out) : m_out(out) {}
        void onStartElement(const std::string& name) override
        {
            // The child is set before the call is forwarded, so that it receives the start of its
            // own element. In onEndElement the order is reversed, and the child still gets the end
            // before it is dropped.
            if (name == "item")
                setChild(XMLParserEventHandlerPtr(new Recorder(m_out)));
            Sync::DelegatingParser::onStartElement(name);
        }
        void onEndElement(const std::string& name) override
        {
            Sync::DelegatingParser::onEndElement(name);
            if (name == "item")
                setChild(XMLParserEventHandlerPtr());
        }
        std::vector<std::string> seen;
        void onInnerText(const std::string& text) override
        {
            // This records all text, with or without a child, while the Recorder behind the child
            // sees only what is forwarded to it.
            seen.push_back(getCurrentElement() + ":" + text);
            Sync::DelegatingParser::onInnerText(text);
        }

    private:
        std::vector<std::string>* m_out;
    };
    boost::shared_ptr<Delegator> d(new Delegator(&events));
    Sync::ParseXml(streamOf("<list n=\"1\">x<item k=\"v\">in</item>y</list>"), d);
    // Neither the start of list nor its attribute n appears, because no child was set at that
    // time.
    EXPECT_EQ((std::vector<std::string>{"start item", "attr k=v", "text(item) in", "end item"}), events);
    EXPECT_EQ((std::vector<std::string>{"list:x", "item:in", ":y"}), d->seen);
    EXPECT_EQ("", d->getCurrentElement());
}

TEST(XmlParser, UnescapeEntitiesUndoesOneLevel)
{
    // A single pass turns &amp;quot; into &quot; and stops; the result is not decoded again.
    // Numeric references and unknown names stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"&amp;quot;", "&quot;"},
        {"&lt;&gt;", "<>"},
        {"&#65;&unknown;", "&#65;&unknown;"},
        {"a&apos;b&quot;c&amp;d", "a'b\"c&d"},
        {"&amp;lt;", "&lt;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.first;
        Sync::xml::UnescapeEntities(s);
        EXPECT_EQ(c.second, s) << c.first;
    }
}

}  // namespace
