/*
 * A change-feed page is turned into a list of events by a small state machine. The enclosing
 * section, `deletes` or `changes`, decides the event type, while the content of each `file` or
 * `folder` element is read through beginItem() and endItem(). Events keep the order of the
 * document, and the `next` link is stored beside them.
 */
#include "daemon/rest/delta.h"

#include <ostream>


namespace Sync {

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    const char* type = "<unknown>";
    if (event.type == Event::ItemChanged)
        type = "ItemChanged";
    else if (event.type == Event::ItemDeleted)
        type = "ItemDeleted";
    // An event without an item prints an empty id, as in "(ItemDeleted, )".
    return out << "(" << type << ", " << (event.item ? event.item->getId() : std::string()) << ")";
}

std::string Delta::getMediaType() const { return MediaType::kDelta; }

XMLParserEventHandlerPtr Delta::createParser()
{
    // The parser keeps a plain pointer to this page, which must outlive it.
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
    : ItemReadingParser(base, pool), m_delta(delta)
{
}

void DeltaParser::handleStart(const std::string& name)
{
    switch (state()) {
    case kDocument:
        if (name == "link")
            setState(kLink);
        else if (name == "deletes")
            setState(kDeletes);
        else if (name == "changes")
            setState(kChanges);
        break;
    case kDeletes:
    case kChanges:
        if (name == "file" || name == "folder") {
            const bool file = name == "file";
            // The state records both section and element, so handleEnd() can still tell a deletion
            // from a change: `file` inside `deletes` gives kDeletedFile.
            setState(state() == kDeletes ? (file ? kDeletedFile : kDeletedFolder)
                                         : (file ? kChangedFile : kChangedFolder));
            beginItem(name);
        }
        break;
    default:
        break;
    }
}

void DeltaParser::handleAttribute(const std::string& name, const std::string& value)
{
    if (state() == kLink)
        rememberLinkAttribute(name, value);
}

void DeltaParser::handleEnd(const std::string& name)
{
    switch (state()) {
    case kLink:
        if (name == "link") {
            std::string rel;
            const Voveri::URI uri = takeLink(rel);
            // Links with another `rel` are read and dropped. Without a usable `next` link the next
            // URI stays empty.
            if (rel == "next" && !uri.empty())
                m_delta->setNextUri(uri);
            setState(kDocument);
        }
        break;
    case kDeletes:
    case kChanges:
        if (name == (state() == kDeletes ? "deletes" : "changes"))
            setState(kDocument);
        break;
    case kDeletedFile:
    case kDeletedFolder:
    case kChangedFile:
    case kChangedFolder: {
        // A null item leaves the state unchanged, so a later end tag can still complete it.
        ItemPtr item = endItem();
        if (item) {
            // Taken before setState(), which changes what state() returns.
            const bool deleted = state() == kDeletedFile || state() == kDeletedFolder;
            m_delta->addEvent(Event(deleted ? Event::ItemDeleted : Event::ItemChanged, item));
            setState(deleted ? kDeletes : kChanges);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace Sync
