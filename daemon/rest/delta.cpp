#include "daemon/rest/delta.h"

#include <ostream>

#include "daemon/rest/folder.h"
#include "daemon/rest/rest_util.h"

namespace Sync {

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    const char* type = "<unknown>";
    if (event.type == Event::ItemChanged)
        type = "ItemChanged";
    else if (event.type == Event::ItemDeleted)
        type = "ItemDeleted";
    return out << "(" << type << ", " << (event.item ? event.item->getId() : std::string()) << ")";
}

std::string Delta::getMediaType() const { return MediaType::kDelta; }

XMLParserEventHandlerPtr Delta::createParser()
{
    return XMLParserEventHandlerPtr(new DeltaParser(this, getUri(), getPool()));
}

namespace {
enum DeltaState {
    kDocument = 0,
    kLink = 1,
    kDeletes = 2,
    kDeletedFile = 3,
    kDeletedFolder = 4,
    kChanges = 5,
    kChangedFile = 6,
    kChangedFolder = 7,
};
}

DeltaParser::DeltaParser(Delta* delta, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool)
    : m_delta(delta), m_base(base), m_pool(pool), m_state(kDocument), m_depth(0), m_itemDepth(0)
{
}

void DeltaParser::setState(int state)
{
    VOVERI_LOG_TRACE(rest::logger()) << "State changed from " << m_state << " to " << state << ".";
    m_state = state;
}

void DeltaParser::startItem(const std::string& name, int fileState, int folderState)
{
    if (name == "file") {
        setState(fileState);
        File* file = new File(Voveri::URI(), m_pool);
        m_item.reset(file);
        setChild(XMLParserEventHandlerPtr(new FileParser(file, m_base)));
    } else if (name == "folder") {
        setState(folderState);
        Folder* folder = new Folder(Voveri::URI(), m_pool);
        m_item.reset(folder);
        setChild(XMLParserEventHandlerPtr(new FolderParser(folder, m_base)));
    } else {
        return;
    }
    m_itemDepth = m_depth;
}

void DeltaParser::onStartElement(const std::string& name)
{
    ++m_depth;
    switch (m_state) {
    case kDocument:
        if (name == "link")
            setState(kLink);
        else if (name == "deletes")
            setState(kDeletes);
        else if (name == "changes")
            setState(kChanges);
        break;
    case kDeletes:
        startItem(name, kDeletedFile, kDeletedFolder);
        break;
    case kChanges:
        startItem(name, kChangedFile, kChangedFolder);
        break;
    default:
        break;
    }
    DelegatingParser::onStartElement(name);
}

void DeltaParser::onAttribute(const std::string& name, const std::string& value)
{
    if (m_state == kLink) {
        if (name == "rel")
            m_rel = value;
        else if (name == "href")
            m_href = value;
    }
    DelegatingParser::onAttribute(name, value);
}

void DeltaParser::onEndElement(const std::string& name)
{
    DelegatingParser::onEndElement(name);
    endElement(name);
}

void DeltaParser::onEndEmptyElement()
{
    const std::string name = getCurrentElement();
    DelegatingParser::onEndEmptyElement();
    endElement(name);
}

void DeltaParser::endElement(const std::string& name)
{
    const int depth = m_depth--;
    switch (m_state) {
    case kLink:
        if (name == "link") {
            if (m_rel == "next" && !m_href.empty())
                m_delta->setNextUri(rest::resolve(m_base, m_href));
            m_rel.clear();
            m_href.clear();
            setState(kDocument);
        }
        break;
    case kDeletes:
    case kChanges:
        if (name == (m_state == kDeletes ? "deletes" : "changes"))
            setState(kDocument);
        break;
    case kDeletedFile:
    case kDeletedFolder:
    case kChangedFile:
    case kChangedFolder:
        if (depth == m_itemDepth) {
            const bool deleted = m_state == kDeletedFile || m_state == kDeletedFolder;
            m_delta->addEvent(Event(deleted ? Event::ItemDeleted : Event::ItemChanged, m_item));
            m_item.reset();
            setChild(XMLParserEventHandlerPtr());
            setState(deleted ? kDeletes : kChanges);
        }
        break;
    default:
        break;
    }
}

}  // namespace Sync
