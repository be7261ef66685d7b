// Request documents: the XML character check and byte-exact serialisation.
#include "daemon/xml/xml_doc.h"

#include <gtest/gtest.h>

#include "daemon/http/exceptions.h"

namespace {

using Sync::xml::IsValidXmlString;
using Sync::xml::XmlDoc;
using Sync::xml::XmlString;

// Encodes one code point by hand, without checking it, so that the table can also hold characters
// XML forbids. Example: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string utf8(unsigned cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(XmlString, AcceptsExactlyTheXmlCharacters)
{
    // The values sit on both sides of each limit, such as 0x8 and 0x9, 0x1F and 0x20, or 0xFFFD
    // and 0xFFFE. Code point 0 is absent because it would end the text early in the c_str() check
    // below.
    const struct {
        unsigned cp;
        bool valid;
    } cases[] = {
        {0x9, true},     {0xA, true},     {0xD, true},      {0x20, true},    {0x7F, true},
        {0x85, true},    {0xE9, true},    {0xD7FF, true},   {0xE000, true},  {0xFFFD, true},
        {0x10000, true}, {0x10FFFF, true}, {0x1, false},    {0x8, false},    {0xB, false},
        {0xC, false},    {0x1F, false},   {0xFFFE, false},  {0xFFFF, false},
    };
    for (const auto& c : cases) {
        const std::string text = "a" + utf8(c.cp) + "b";
        EXPECT_EQ(c.valid, IsValidXmlString(text)) << std::hex << c.cp;
        EXPECT_EQ(c.valid, IsValidXmlString(text.c_str())) << std::hex << c.cp;
        if (c.valid)
            EXPECT_NO_THROW(XmlString s(text)) << std::hex << c.cp;
        else
            EXPECT_THROW(XmlString s(text), Sync::InvalidValueException) << std::hex << c.cp;
    }
}

TEST(XmlString, EdgeTexts)
{
    // Null counts as valid, just like the empty string.
    EXPECT_TRUE(IsValidXmlString(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(IsValidXmlString(std::string()));
    EXPECT_EQ(nullptr, XmlString(std::string()).get());  // empty holder, no check
    // Ill-formed UTF-8 (a lone continuation byte, a surrogate, an overlong
    // form) is refused, so it never reaches the serialiser.
    for (const char* bad : {"a\x80", "\xED\xA0\x80", "\xC0\xAF"})
        EXPECT_FALSE(IsValidXmlString(std::string(bad))) << bad;
    // The explicit length keeps the embedded zero byte; without it the string would be just "a",
    // which is valid.
    EXPECT_THROW(XmlString(std::string("a\0b", 3)), Sync::InvalidValueException);
}

// Builds a "file" element with the attributes in the given order and one empty child element per
// name. Each name and value passes through XmlString, so a forbidden character throws before
// libxml2 sees it.
std::string serialise(const std::vector<std::pair<std::string, std::string> >& attributes,
                      const std::vector<std::string>& children = {})
{
    XmlDoc doc("1.0");
    xmlNodePtr root = xmlNewNode(nullptr, XmlString(std::string("file")));
    // The root joins the document before anything else is added, so a later throw leaves no loose
    // node behind.
    xmlDocSetRootElement(doc.get(), root);
    for (const auto& a : attributes)
        xmlNewProp(root, XmlString(a.first), XmlString(a.second));
    for (const std::string& c : children)
        xmlAddChild(root, xmlNewNode(nullptr, XmlString(c)));
    return doc.toString();
}

TEST(XmlDoc, SerialisesByteExact)
{
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<file name=\"a\"/>\n", serialise({{"name", "a"}}));
    // An empty value arrives as a null pointer, and the attribute must still be written.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<file name=\"\"/>\n", serialise({{"name", ""}}));
    // Non-ASCII characters come out as hexadecimal references; the four bytes F0 9F 98 80 are
    // U+1F600.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<file name=\"caf&#xE9; &#x1F600;\"/>\n",
              serialise({{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}));
    // Tab and line breaks must be written as references, since an XML parser turns literal ones in
    // an attribute into spaces. The apostrophe can stay because the value is in double quotes.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<file v=\"&#9;&#10;&#13;&amp;&lt;&gt;&quot;'\"/>\n",
              serialise({{"v", "\t\n\r&<>\"'"}}));
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<file a=\"1\" b=\"2\"><x/><y/></file>\n",
              serialise({{"a", "1"}, {"b", "2"}}, {"x", "y"}));
}

TEST(XmlDoc, RefusedValueStopsTheBuild)
{
    // The bad character is in the value here and in the attribute name below; both take the same
    // check.
    EXPECT_THROW(serialise({{"name", "bad\x01"}}), Sync::InvalidValueException);
    EXPECT_THROW(serialise({{"bad\x1F", "v"}}), Sync::InvalidValueException);
}

}  // namespace
