#pragma once
// Streaming XML parsing: libxml2's push parser fed from a stream, its
// callbacks turned into calls on an event handler. No tree is built.

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "voveri/streams/stream.h"

namespace Voveri {
class Buffer;
}

namespace Sync {

/// Receives the events of one parse. Overrides of onStartElement,
/// onEndElement and onEndEmptyElement call the base version, which keeps
/// the current element name right.
class XMLParserEventHandler {
public:
    virtual void onStartElement(const std::string& name);
    virtual void onEndElement(const std::string& name);
    /// An element without character data and without children; read
    /// getCurrentElement() before calling the base version, which clears it.
    virtual void onEndEmptyElement();
    virtual void onAttributeName(const std::string& name);
    virtual void onAttributeValue(const std::string& value);
    virtual void onAttribute(const std::string& name, const std::string& value);
    /// Character data between two tags, whole and untrimmed.
    virtual void onInnerText(const std::string& text);

    std::string getCurrentElement() const { return m_currentElement; }
    std::string getCurrentAttribute() const { return m_currentAttribute; }

protected:
    // Handlers are owned by shared pointers made from their concrete type.
    ~XMLParserEventHandler() {}

private:
    std::string m_currentElement;
    std::string m_currentAttribute;
};

typedef boost::shared_ptr<XMLParserEventHandler> XMLParserEventHandlerPtr;

/// Hands the events of a nested item to a child handler while one is set.
class DelegatingParser : public XMLParserEventHandler {
public:
    void onStartElement(const std::string& name) override;
    void onEndElement(const std::string& name) override;
    void onEndEmptyElement() override;
    void onAttribute(const std::string& name, const std::string& value) override;
    void onInnerText(const std::string& text) override;

    /// Installs a new child (or none); the previous child is destroyed.
    void setChild(XMLParserEventHandlerPtr child) { m_child = child; }
    XMLParserEventHandlerPtr getChild() const { return m_child; }

protected:
    ~DelegatingParser() {}

private:
    XMLParserEventHandlerPtr m_child;
};

/// Parses the whole stream (from its start) into the handler. Throws
/// XmlParsingException when the document is malformed or cut short; an empty
/// stream gives no event and no error. Exceptions of the handler or the
/// stream pass unchanged.
void ParseXml(boost::shared_ptr<Voveri::Stream> stream, XMLParserEventHandlerPtr handler);
/// The same over the bytes of a buffer.
void ParseXml(const Voveri::Buffer& buffer, XMLParserEventHandlerPtr handler);

namespace xml {
/// Undoes one level of the five predefined entities, "&amp;" last.
void UnescapeEntities(std::string& text);
}  // namespace xml

}  // namespace Sync
