#pragma once
// A folder's listing: the complete, unpaged list of its children, fetched
// once when the iterator is built, with the folder's change-feed link and
// its read-only flag.

#include <deque>
#include <string>

#include "daemon/rest/item.h"
#include "daemon/rest/item_reader.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {

class FolderIterator : public Resource {
public:
    /// At its end.
    FolderIterator();
    /// Unless `atEnd`, fetches the listing now; an empty listing is at its end.
    FolderIterator(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool, bool atEnd);

    void refresh() override {}
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    /// Equal when URIs and end flags are equal: meaningful against end().
    bool operator!=(const FolderIterator& other) const;
    bool operator==(const FolderIterator& other) const { return !(*this != other); }
    FolderIterator& operator++();
    ItemPtr operator*() const;

    Voveri::URI getSyncUri() const { return m_syncUri; }
    bool isReadOnly() const { return m_readOnly; }

    // For the parser.
    void setSyncUri(const Voveri::URI& uri) { m_syncUri = uri; }
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
    void addEntry(const ItemPtr& item) { m_entries.push_back(item); }
    /// Ends the iterator when it has no entry (after a parse).
    void settle() { m_atEnd = m_entries.empty(); }
    size_t remaining() const { return m_entries.size(); }

private:
    Voveri::URI m_syncUri;
    std::deque<ItemPtr> m_entries;
    bool m_atEnd;
    bool m_readOnly;
};

/// Reads a listing document: the root's `flags`, the "[rel:sync]" link and
/// every `file` and `folder` entry, each read by its own child parser with
/// the listing's URI as base.
class ListingParser : public ItemReadingParser {
public:
    ListingParser(FolderIterator* iterator, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool);

protected:
    void handleStart(const std::string& name) override;
    void handleEnd(const std::string& name) override;
    void handleAttribute(const std::string& name, const std::string& value) override;

private:
    FolderIterator* m_iterator;
};

}  // namespace Sync
