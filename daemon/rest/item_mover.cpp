/*
 * Posts a move request to the destination's move link and turns the answer into a new item. The
 * moved item is named only in the request body; processResponse() then runs ItemMoverParser, which
 * hands the item it read back through setResult(). The item passed in is not changed.
 */
#include "daemon/rest/item_mover.h"

#include "daemon/rest/rest_util.h"
#include "daemon/xml/xml_doc.h"

namespace Sync {

std::string ItemMover::getMediaType() const { return MediaType::kMoveRequest; }

XMLParserEventHandlerPtr ItemMover::createParser()
{
    return XMLParserEventHandlerPtr(new ItemMoverParser(this, getUri(), getPool()));
}

ItemPtr ItemMover::move(const ItemPtr& item, int64_t mtime, const std::string& newName)
{
    // A copy, so that dropping the scheme and authority for the request leaves the item's own URI
    // intact.
    Voveri::URI where = item->getUri();
    where.clearScheme();
    where.clearAuthority();
    const std::string name = rest::requestName(newName);

    xml::XmlDoc doc("1.0");
    xmlNodePtr root = rest::addElement(doc.get(), nullptr, "movereq");
    rest::addAttribute(root, "uri", where.toString());
    rest::addAttribute(root, "name", name);
    rest::addAttribute(root, "mtime", rest::millisText(mtime));

    Connection::HttpRequestPtr request = rest::makeRequest(getUri().toString(), Connection::POST, doc.toString());
    request->setContentType(MediaType::kMoveRequest);
    rest::perform(getPool(), request);
    processResponse(request);
    return m_result;
}

ItemMoverParser::ItemMoverParser(ItemMover* mover, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool)
    : ItemReadingParser(base, pool), m_mover(mover), m_inItem(false)
{
}

void ItemMoverParser::handleStart(const std::string& name)
{
    // Wrapper elements make beginItem() return false and the search goes on; once inside an item,
    // nested elements cannot begin another.
    if (!m_inItem)
        m_inItem = beginItem(name);
}

void ItemMoverParser::handleEnd(const std::string&)
{
    if (!m_inItem)
        return;
    ItemPtr item = endItem();
    if (item) {
        m_mover->setResult(item);
        m_inItem = false;
    }
}

}  // namespace Sync
