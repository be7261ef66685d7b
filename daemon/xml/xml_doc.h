#pragma once
// Request documents: a libxml2 document with its serialisation, and the
// checked string through which every name and value enters the tree.

#include <string>

#include <boost/noncopyable.hpp>
#include <libxml/tree.h>

namespace Sync {
namespace xml {

/// True when every code point of the UTF-8 text is an XML 1.0 character
/// (tab, line feed, carriage return, 0x20-0xD7FF, 0xE000-0xFFFD,
/// 0x10000-0x10FFFF). Null and empty texts are valid; text that is not
/// well-formed UTF-8 is refused, so it never reaches the serialiser.
bool IsValidXmlString(const char* text);
bool IsValidXmlString(const std::string& text);

/// One validated libxml2 string, for the length of one libxml2 call.
class XmlString : boost::noncopyable {
public:
    /// Throws InvalidValueException when XML cannot carry the text.
    explicit XmlString(const char* text);
    /// An empty string gives an empty holder (null), not an empty text.
    explicit XmlString(const std::string& text);
    ~XmlString();

    void validateString() const;
    const xmlChar* get() const { return m_text; }
    operator const xmlChar*() const { return m_text; }

private:
    xmlChar* m_text;
};

/// Owns one libxml2 document.
class XmlDoc : boost::noncopyable {
public:
    explicit XmlDoc(const std::string& version);
    ~XmlDoc();

    xmlDocPtr get() const { return m_doc; }
    /// The declaration, a line break, the root element on one line and a
    /// final line break; characters outside ASCII as character references.
    std::string toString() const;

private:
    xmlDocPtr m_doc;
};

}  // namespace xml
}  // namespace Sync
