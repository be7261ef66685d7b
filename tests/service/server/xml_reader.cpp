/*
 * Turns an XML text into a flat list of its elements, pulling nodes one by one from libxml2's text
 * reader and keeping names, depths and attributes but no text content. Errors arrive by two ways,
 * the reader's return code and the message kept by collectError, and both are judged after the
 * loop. On failure `out` may still hold the elements read before the error.
 */
#include "tests/service/server/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <limits>

namespace LmrTest {
namespace {

void collectError(void* arg, const char* msg, xmlParserSeverities severity, xmlTextReaderLocatorPtr) {
    if (severity == XML_PARSER_SEVERITY_ERROR || severity == XML_PARSER_SEVERITY_VALIDITY_ERROR) {
        std::string* error = static_cast<std::string*>(arg);
        // Keeps the first error, as later ones are often consequences of it.
        if (error->empty() && msg)
            *error = msg;
    }
}

struct ParserInit {
    ParserInit() { xmlInitParser(); }
};

}  // namespace

bool readXmlElements(const std::string& text, std::vector<XmlElement>& out, std::string& error) {
    static ParserInit init;
    out.clear();
    error.clear();
    // The reader takes an int length, which a larger text would overflow in the cast below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        error = "document too large";
        return false;
    }
    xmlTextReaderPtr reader =
        xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!reader) {
        error = "cannot read the document";
        return false;
    }
    std::string readerError;
    xmlTextReaderSetErrorHandler(reader, collectError, &readerError);
    int r;
    bool any = false;
    while ((r = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            continue;
        any = true;
        XmlElement e;
        const xmlChar* name = xmlTextReaderConstName(reader);
        e.name = name ? reinterpret_cast<const char*>(name) : "";
        e.depth = xmlTextReaderDepth(reader);
        // Name and depth are read before this walk, because the cursor then stands on the
        // attributes and would report theirs.
        while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
            const xmlChar* an = xmlTextReaderConstName(reader);
            const xmlChar* av = xmlTextReaderConstValue(reader);
            e.attributes[an ? reinterpret_cast<const char*>(an) : ""] = av ? reinterpret_cast<const char*>(av) : "";
        }
        xmlTextReaderMoveToElement(reader);
        out.push_back(std::move(e));
    }
    xmlFreeTextReader(reader);
    // The loop ends with 0 at the end of the document and -1 on a parse error.
    if (r != 0 || !readerError.empty() || !any) {
        error = !readerError.empty() ? readerError : (any ? "malformed document" : "no document element");
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        return false;
    }
    return true;
}

}  // namespace LmrTest
