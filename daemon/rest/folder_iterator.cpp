#include "daemon/rest/folder_iterator.h"

#include "daemon/rest/folder.h"
#include "daemon/rest/rest_util.h"

namespace Sync {

FolderIterator::FolderIterator()
    : Resource(Voveri::URI(), Connection::HttpConnectionPoolPtr()), m_atEnd(true), m_readOnly(false)
{
}

FolderIterator::FolderIterator(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool, bool atEnd)
    : Resource(uri, pool), m_atEnd(atEnd), m_readOnly(false)
{
    if (atEnd)
        return;
    Resource::refresh();
    settle();
}

std::string FolderIterator::getMediaType() const { return MediaType::kListing; }

XMLParserEventHandlerPtr FolderIterator::createParser()
{
    return XMLParserEventHandlerPtr(new ListingParser(this, getUri(), getPool()));
}

bool FolderIterator::operator!=(const FolderIterator& other) const
{
    return !(getUri() == other.getUri() && m_atEnd == other.m_atEnd);
}

FolderIterator& FolderIterator::operator++()
{
    if (!m_entries.empty())
        m_entries.pop_front();
    if (m_entries.empty())
        m_atEnd = true;
    return *this;
}

ItemPtr FolderIterator::operator*() const { return m_entries.empty() ? ItemPtr() : m_entries.front(); }

namespace {
enum ListingState { kDocument = 0, kLink = 1, kFile = 2, kFolder = 3 };
}

ListingParser::ListingParser(FolderIterator* iterator, const Voveri::URI& base,
                             Connection::HttpConnectionPoolPtr pool)
    : m_iterator(iterator), m_base(base), m_pool(pool), m_state(kDocument), m_depth(0), m_itemDepth(0)
{
}

void ListingParser::setState(int state)
{
    VOVERI_LOG_TRACE(rest::logger()) << "State changed from " << m_state << " to " << state << ".";
    m_state = state;
}

void ListingParser::onStartElement(const std::string& name)
{
    ++m_depth;
    if (m_state == kDocument) {
        if (name == "link") {
            setState(kLink);
        } else if (name == "file") {
            setState(kFile);
            File* file = new File(Voveri::URI(), m_pool);
            m_item.reset(file);
            setChild(XMLParserEventHandlerPtr(new FileParser(file, m_base)));
            m_itemDepth = m_depth;
        } else if (name == "folder") {
            setState(kFolder);
            Folder* folder = new Folder(Voveri::URI(), m_pool);
            m_item.reset(folder);
            setChild(XMLParserEventHandlerPtr(new FolderParser(folder, m_base)));
            m_itemDepth = m_depth;
        }
    }
    DelegatingParser::onStartElement(name);
}

void ListingParser::onAttribute(const std::string& name, const std::string& value)
{
    if (m_state == kDocument && name == "flags") {
        m_iterator->setReadOnly(value.find('r') != std::string::npos);
    } else if (m_state == kLink) {
        if (name == "rel")
            m_rel = value;
        else if (name == "href")
            m_href = value;
    }
    DelegatingParser::onAttribute(name, value);
}

void ListingParser::onEndElement(const std::string& name)
{
    DelegatingParser::onEndElement(name);
    endElement(name);
}

void ListingParser::onEndEmptyElement()
{
    const std::string name = getCurrentElement();
    DelegatingParser::onEndEmptyElement();
    endElement(name);
}

void ListingParser::endElement(const std::string& name)
{
    const int depth = m_depth--;
    if (m_state == kLink && name == "link") {
        if (m_rel == "[rel:sync]" && !m_href.empty())
            m_iterator->setSyncUri(rest::resolve(m_base, m_href));
        m_rel.clear();
        m_href.clear();
        setState(kDocument);
    } else if ((m_state == kFile || m_state == kFolder) && depth == m_itemDepth) {
        setState(kDocument);
        m_iterator->addEntry(m_item);
        m_item.reset();
        setChild(XMLParserEventHandlerPtr());
    }
}

}  // namespace Sync
