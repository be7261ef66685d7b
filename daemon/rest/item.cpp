/*
 * Holds what files and folders have in common: the climb to the root, removal, name checks and the
 * parsing of shared attributes and links. ItemParser writes into the item through its setters as
 * XML events arrive, and passes what it does not handle itself to onItemAttribute(), onFlag() and
 * onLink(). A link's rel and href come as separate attributes, so they are kept until the link
 * ends.
 */
#include "daemon/rest/item.h"

#include <vector>

#include "daemon/fs/icu_util.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/rest_util.h"
#include "daemon/xml/xml_doc.h"
#include "daemon/core/result_code.h"

namespace Sync {

void Item::setName(const std::string& name) { m_name = fs::normalizeNfc(name); }

boost::shared_ptr<Folder> Item::getParent() const
{
    if (m_upUri.empty())
        return boost::shared_ptr<Folder>();
    return boost::shared_ptr<Folder>(new Folder(m_upUri, getPool()));
}

std::string Item::getPath()
{
    std::vector<std::string> names;
    // A parent starts with only its URI; refresh() must come first, as it fills in the name and
    // the up link that the loop step follows. For c in b in a below an unnamed root, names becomes
    // b, a and an empty text, and the reversed join gives a/b/c.
    for (boost::shared_ptr<Folder> parent = getParent(); parent; parent = parent->getParent()) {
        parent->refresh();
        names.push_back(parent->getName());
    }
    std::string path;
    for (std::vector<std::string>::reverse_iterator it = names.rbegin(); it != names.rend(); ++it) {
        if (!it->empty())
            path += *it + "/";
    }
    return path + getName();
}

void Item::remove()
{
    rest::perform(getPool(), rest::makeRequest(m_rmUri.toString(), Connection::POST));
}

int Item::validateName(const std::string& name)
{
    if (name.empty())
        return kNoError;
    if (name.find_first_of(":|/\\\"<>*?") != std::string::npos)
        return kUploadErrorPathContainsIllegalCharacter;
    // Needs its own test because XML permits tab, CR and LF. A name with both a colon and a tab
    // has already returned the illegal character code.
    if (name.find_first_of("\t\r\n") != std::string::npos)
        return kUploadErrorPathContainsIllegalWhitespace;
    if (!xml::IsValidXmlString(name))
        return kUploadErrorPathContainsInvalidCharacter;
    return kNoError;
}

ItemParser::ItemParser(Item* item, const char* element, const Voveri::URI& base)
    : m_item(item), m_element(element), m_base(base)
{
}

void ItemParser::onStartElement(const std::string& name)
{
    XMLParserEventHandler::onStartElement(name);
    // Clearing at the start, before the attributes arrive, means that a document without a flags
    // attribute leaves no flag set.
    if (name == m_element)
        m_item->resetFlags();
}

void ItemParser::onEndElement(const std::string& name)
{
    if (name == "link")
        endLink();
    XMLParserEventHandler::onEndElement(name);
}

void ItemParser::onEndEmptyElement()
{
    if (getCurrentElement() == "link")
        endLink();
    XMLParserEventHandler::onEndEmptyElement();
}

void ItemParser::onAttribute(const std::string& name, const std::string& value)
{
    const std::string element = getCurrentElement();
    if (element == "link") {
        if (name == "rel")
            m_rel = value;
        else if (name == "href")
            m_href = value;
        return;
    }
    if (element != m_element)
        return;
    if (name == "id") {
        m_item->setId(value);
    } else if (name == "parent_id") {
        m_item->setParentId(value);
    } else if (name == "name") {
        m_item->setName(value);
    } else if (name == "mtime") {
        // The document counts in milliseconds and the item in seconds: 5000 is stored as 5.
        m_item->setMtime(rest::secondsFromMillis(rest::toInt64(value, "mtime")));
    } else if (name == "mver") {
        m_item->setMver(static_cast<int32_t>(rest::toUInt32(value, "mver")));
    } else if (name == "flags") {
        for (std::string::const_iterator it = value.begin(); it != value.end(); ++it) {
            if (!onFlag(*it))
                VOVERI_LOG_DEBUG(rest::logger()) << "Unrecognized flag " << *it << "!";
        }
    } else {
        onItemAttribute(name, value);
    }
}

void ItemParser::endLink()
{
    std::string rel;
    std::string href;
    // Swapping empties both members, so a later link without a rel cannot inherit this one's.
    rel.swap(m_rel);
    href.swap(m_href);
    if (href.empty())
        return;
    static const LinkTarget<Item> kLinks[] = {
        {"self", &Item::setUri},
        {"up", &Item::setUpUri},
        {"[rel:rm]", &Item::setRmUri},
    };
    const Voveri::URI uri = rest::resolve(m_base, href);
    if (!SetLink(m_item, kLinks, rel, uri))
        onLink(rel, uri);
}

}  // namespace Sync
