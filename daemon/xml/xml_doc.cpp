/*
 * Lets text into libxml2 only after a check that XML 1.0 can carry it, and turns the finished
 * document into a string. Both XmlString constructors check first and copy afterwards, and the
 * copy is freed with its holder. XmlDoc passes its version through the same check.
 */
#include "daemon/xml/xml_doc.h"

#include <cstring>
#include <new>

#include <unicode/utf8.h>

#include "daemon/http/exceptions.h"
#include "voveri/log.h"

namespace Sync {
namespace xml {

namespace {
Voveri::Logger::ptr g_restLog = Voveri::Log::lookup("tarvik:rest");

inline bool isXmlChar(UChar32 c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isValid(const char* text, size_t length)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    const int32_t n = static_cast<int32_t>(length);
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i past a whole code point and makes c negative for ill-formed bytes, so
        // the loop has no step of its own. A 0x1F is refused, 0x20 passes.
        U8_NEXT(s, i, n, c);
        if (c < 0 || !isXmlChar(c))
            return false;
    }
    return true;
}
}  // namespace

bool IsValidXmlString(const char* text)
{
    return text == nullptr || isValid(text, std::strlen(text));
}

bool IsValidXmlString(const std::string& text)
{
    // An embedded NUL is not an XML character either.
    return isValid(text.data(), text.size());
}

XmlString::XmlString(const char* text) : m_text(nullptr)
{
    if (text) {
        // Checked before the copy: a constructor that throws runs no destructor.
        if (!IsValidXmlString(text))
            VOVERI_THROW(InvalidValueException());
        m_text = xmlStrdup(reinterpret_cast<const xmlChar*>(text));
        if (!m_text)
            throw std::bad_alloc();
    }
}

XmlString::XmlString(const std::string& text) : m_text(nullptr)
{
    if (!text.empty()) {
        // A NUL inside the string (which would cut it short) is refused too.
        if (!IsValidXmlString(text))
            VOVERI_THROW(InvalidValueException());
        m_text = xmlStrdup(reinterpret_cast<const xmlChar*>(text.c_str()));
        if (!m_text)
            throw std::bad_alloc();
    }
}

XmlString::~XmlString()
{
    if (m_text)
        xmlFree(m_text);
}

void XmlString::validateString() const
{
    if (!IsValidXmlString(reinterpret_cast<const char*>(m_text)))
        VOVERI_THROW(InvalidValueException());
}

XmlDoc::XmlDoc(const std::string& version) : m_doc(nullptr)
{
    // The holder may end with the constructor, as xmlNewDoc copies the version. An empty version
    // arrives as null, for which libxml2 takes "1.0".
    XmlString v(version);
    m_doc = xmlNewDoc(v.get());
    if (!m_doc)
        throw std::bad_alloc();
}

XmlDoc::~XmlDoc() { xmlFreeDoc(m_doc); }

std::string XmlDoc::toString() const
{
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(m_doc, &mem, &size);
    std::string text;
    // mem stays null when the dump fails, and the result is then an empty string. The buffer
    // belongs to the caller and has to go back through xmlFree.
    if (mem) {
        text.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
        xmlFree(mem);
    }
    VOVERI_LOG_DEBUG(g_restLog) << "Request prepared:\n" << text;
    return text;
}

}  // namespace xml
}  // namespace Sync
