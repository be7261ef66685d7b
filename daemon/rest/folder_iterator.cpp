/*
 * Loads a folder's children with one GET in the constructor, then hands them out from the front of
 * a queue. ListingParser fills the iterator during that GET, adding an entry when the item's
 * element ends and storing the read-only flag and the sync link as it meets them. settle() has to
 * follow the parse, because comparison with an end iterator looks at m_atEnd and not at the queue.
 */
#include "daemon/rest/folder_iterator.h"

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
    // Qualified because refresh() is overridden here to do nothing. The base version still reaches
    // this class's getMediaType() and createParser(), since the constructor body is already
    // running.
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
    // The flag is set together with the last pop: with two entries, the first increment leaves one
    // and the second leaves none and ends the iterator.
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
    : ItemReadingParser(base, pool), m_iterator(iterator)
{
}

void ListingParser::handleStart(const std::string& name)
{
    if (state() != kDocument)
        return;
    if (name == "link") {
        setState(kLink);
    } else if (name == "file" || name == "folder") {
        setState(name == "file" ? kFile : kFolder);
        beginItem(name);
    }
}

void ListingParser::handleAttribute(const std::string& name, const std::string& value)
{
    if (state() == kDocument && name == "flags")
        m_iterator->setReadOnly(value.find('r') != std::string::npos);
    else if (state() == kLink)
        rememberLinkAttribute(name, value);
}

void ListingParser::handleEnd(const std::string& name)
{
    if (state() == kLink && name == "link") {
        std::string rel;
        // Taken whatever the rel is, so an ignored link leaves nothing behind for the next one.
        const Voveri::URI uri = takeLink(rel);
        if (rel == "[rel:sync]" && !uri.empty())
            m_iterator->setSyncUri(uri);
        setState(kDocument);
    } else if (state() == kFile || state() == kFolder) {
        ItemPtr item = endItem();
        // Null at the end of an element nested in the entry; the state holds until the entry
        // itself ends.
        if (item) {
            setState(kDocument);
            m_iterator->addEntry(item);
        }
    }
}

}  // namespace Sync
