#pragma once
// What the parsers of listings, change feeds and move answers share: each
// `file` or `folder` element they meet becomes a new item, read by its own
// child parser that sees every event of the element (its own start and end
// included), and ends with the element that began it. `link` attributes of
// the document itself are remembered until the caller takes them.

#include <string>

#include "daemon/rest/item.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {

class ItemReadingParser : public DelegatingParser {
public:
    void onStartElement(const std::string& name) final;
    void onEndElement(const std::string& name) final;
    void onEndEmptyElement() final;
    void onAttribute(const std::string& name, const std::string& value) final;

protected:
    ItemReadingParser(const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool);
    ~ItemReadingParser() {}

    /// A start, before the child (if one is installed now) receives it.
    virtual void handleStart(const std::string& name) = 0;
    /// An end, after the child received it.
    virtual void handleEnd(const std::string& name) = 0;
    /// An attribute of an element outside any item; the child gets its own.
    virtual void handleAttribute(const std::string& name, const std::string& value) = 0;

    /// Begins a new item for a `file` or `folder` element; false for other names.
    bool beginItem(const std::string& name);
    /// In handleEnd: the item whose element just ended (the child parser is
    /// dropped), else null.
    ItemPtr endItem();

    /// The resolved link of a `link` element whose attributes were given to
    /// rememberLinkAttribute; empty when its href was empty. Forgets both.
    Voveri::URI takeLink(std::string& rel);
    void rememberLinkAttribute(const std::string& name, const std::string& value);

    int state() const { return m_state; }
    /// Changes the state and writes the TRACE line "State changed from a to b.".
    void setState(int state);

private:
    Voveri::URI m_base;
    Connection::HttpConnectionPoolPtr m_pool;
    int m_state;
    int m_depth;
    int m_itemDepth;
    ItemPtr m_item;
    std::string m_rel;
    std::string m_href;
};

}  // namespace Sync
