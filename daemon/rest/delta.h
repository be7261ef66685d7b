#pragma once
// One page of a sync folder's change feed: removed and changed items since
// a position, and the `next` link that becomes the new position.

#include <iosfwd>
#include <list>
#include <string>

#include "daemon/rest/item.h"
#include "daemon/rest/item_reader.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {

struct Event {
    enum Type { ItemChanged = 0, ItemDeleted = 1 };
    Event() : type(ItemChanged) {}
    Event(int t, const ItemPtr& i) : type(t), item(i) {}
    int type;
    ItemPtr item;
};

/// "(ItemChanged, <id>)"; "<unknown>" for a type that is neither.
std::ostream& operator<<(std::ostream& out, const Event& event);

class Delta : public Resource {
public:
    Delta(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Resource(uri, pool) {}

    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    Voveri::URI getNextUri() const { return m_nextUri; }
    std::list<Event> getEvents() const { return m_events; }

    // For the parser.
    void setNextUri(const Voveri::URI& uri) { m_nextUri = uri; }
    void addEvent(const Event& event) { m_events.push_back(event); }

private:
    Voveri::URI m_nextUri;
    std::list<Event> m_events;
};

/// Reads a change-feed page: the page's `next` link, and the items of
/// `deletes` and `changes`, each read by its own child parser.
class DeltaParser : public ItemReadingParser {
public:
    DeltaParser(Delta* delta, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool);

protected:
    void handleStart(const std::string& name) override;
    void handleEnd(const std::string& name) override;
    void handleAttribute(const std::string& name, const std::string& value) override;

private:
    Delta* m_delta;
};

}  // namespace Sync
