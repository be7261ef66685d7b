// Reads the small XML documents that clients send (libxml2's reader).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace LmrTest {

struct XmlElement {
    std::string name;
    int depth = 0;
    std::map<std::string, std::string> attributes;

    bool has(const std::string& a) const { return attributes.count(a) != 0; }
    std::string get(const std::string& a) const {
        auto it = attributes.find(a);
        return it == attributes.end() ? std::string() : it->second;
    }
};

// Every element of the document in document order, with its attributes
// (entities already replaced). Returns false when the text is not
// well-formed XML; `error` then tells why.
bool readXmlElements(const std::string& text, std::vector<XmlElement>& out, std::string& error);

}  // namespace LmrTest
