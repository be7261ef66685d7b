/*
 * Turns file and folder elements inside a larger document into items by lending the event stream
 * to a child parser. The depth counter tells an item's own end from the ends of elements within
 * it. While an item is open its attributes go to the child; outside one they go to the subclass.
 */
#include "daemon/rest/item_reader.h"

#include "daemon/rest/folder.h"
#include "daemon/rest/rest_util.h"

namespace Sync {

ItemReadingParser::ItemReadingParser(const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool)
    : m_base(base), m_pool(pool), m_state(0), m_depth(0), m_itemDepth(0)
{
}

void ItemReadingParser::onStartElement(const std::string& name)
{
    ++m_depth;
    // Runs after the depth is raised, so beginItem() records the right level, and before
    // delegation, so a child installed here still receives its own start.
    handleStart(name);
    DelegatingParser::onStartElement(name);
}

void ItemReadingParser::onEndElement(const std::string& name)
{
    DelegatingParser::onEndElement(name);
    // The child must get its end event first, because endItem() called from here drops it.
    handleEnd(name);
    --m_depth;
}

void ItemReadingParser::onEndEmptyElement()
{
    const std::string name = getCurrentElement();
    DelegatingParser::onEndEmptyElement();
    handleEnd(name);
    --m_depth;
}

void ItemReadingParser::onAttribute(const std::string& name, const std::string& value)
{
    if (m_item)
        DelegatingParser::onAttribute(name, value);
    else
        handleAttribute(name, value);
}

bool ItemReadingParser::beginItem(const std::string& name)
{
    if (name == "file") {
        File* file = new File(Voveri::URI(), m_pool);
        // m_item owns the object while the child parser works on a plain pointer to it. The URI
        // stays empty until the element's self link supplies one.
        m_item.reset(file);
        setChild(XMLParserEventHandlerPtr(new FileParser(file, m_base)));
    } else if (name == "folder") {
        Folder* folder = new Folder(Voveri::URI(), m_pool);
        m_item.reset(folder);
        setChild(XMLParserEventHandlerPtr(new FolderParser(folder, m_base)));
    } else {
        return false;
    }
    m_itemDepth = m_depth;
    return true;
}

ItemPtr ItemReadingParser::endItem()
{
    ItemPtr item;
    // For a file at depth 2 holding a link at depth 3, the link's end gives null and the file's
    // end, back at depth 2, gives the item.
    if (!m_item || m_depth != m_itemDepth)
        return item;
    item.swap(m_item);
    setChild(XMLParserEventHandlerPtr());
    return item;
}

void ItemReadingParser::rememberLinkAttribute(const std::string& name, const std::string& value)
{
    if (name == "rel")
        m_rel = value;
    else if (name == "href")
        m_href = value;
}

Voveri::URI ItemReadingParser::takeLink(std::string& rel)
{
    rel.clear();
    rel.swap(m_rel);
    std::string href;
    href.swap(m_href);
    return href.empty() ? Voveri::URI() : rest::resolve(m_base, href);
}

void ItemReadingParser::setState(int state)
{
    VOVERI_LOG_TRACE(rest::logger()) << "State changed from " << m_state << " to " << state << ".";
    m_state = state;
}

}  // namespace Sync
