#include "daemon/rest/item_mover.h"

#include "daemon/rest/folder.h"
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

namespace {
enum MoverState { kOutside = 0, kFile = 1, kFolder = 2 };
}

ItemMoverParser::ItemMoverParser(ItemMover* mover, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool)
    : m_mover(mover), m_state(kOutside), m_depth(0), m_itemDepth(0), m_base(base), m_pool(pool)
{
}

void ItemMoverParser::onStartElement(const std::string& name)
{
    ++m_depth;
    if (m_state == kOutside) {
        if (name == "file") {
            File* file = new File(Voveri::URI(), m_pool);
            m_item.reset(file);
            setChild(XMLParserEventHandlerPtr(new FileParser(file, m_base)));
            m_state = kFile;
            m_itemDepth = m_depth;
        } else if (name == "folder") {
            Folder* folder = new Folder(Voveri::URI(), m_pool);
            m_item.reset(folder);
            setChild(XMLParserEventHandlerPtr(new FolderParser(folder, m_base)));
            m_state = kFolder;
            m_itemDepth = m_depth;
        }
    }
    DelegatingParser::onStartElement(name);
}

void ItemMoverParser::onAttribute(const std::string& name, const std::string& value)
{
    DelegatingParser::onAttribute(name, value);
}

void ItemMoverParser::onEndElement(const std::string& name)
{
    DelegatingParser::onEndElement(name);
    endElement();
}

void ItemMoverParser::onEndEmptyElement()
{
    DelegatingParser::onEndEmptyElement();
    endElement();
}

void ItemMoverParser::endElement()
{
    const int depth = m_depth--;
    if (m_state != kOutside && depth == m_itemDepth) {
        m_mover->setResult(m_item);
        m_item.reset();
        setChild(XMLParserEventHandlerPtr());
        m_state = kOutside;
    }
}

}  // namespace Sync
