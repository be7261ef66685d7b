#pragma once
// Renames or moves a file or folder with one movereq document posted to a
// folder's move link; the answer describes the item afterwards.

#include <stdint.h>

#include <string>

#include "daemon/rest/item.h"
#include "daemon/rest/item_reader.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {

class ItemMover : public Resource {
public:
    ItemMover(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Resource(uri, pool) {}

    void refresh() override {}
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    /// The item after the move as the server describes it (its URI is the
    /// answer's `self` link, its entity tag unspecified); null when the
    /// answer holds no item.
    ItemPtr move(const ItemPtr& item, int64_t mtime, const std::string& newName);

    ItemPtr getResult() const { return m_result; }
    void setResult(const ItemPtr& item) { m_result = item; }

private:
    ItemPtr m_result;
};

/// Reads the move answer: the last `file` or `folder` element anywhere.
class ItemMoverParser : public ItemReadingParser {
public:
    ItemMoverParser(ItemMover* mover, const Voveri::URI& base, Connection::HttpConnectionPoolPtr pool);

protected:
    void handleStart(const std::string& name) override;
    void handleEnd(const std::string& name) override;
    void handleAttribute(const std::string&, const std::string&) override {}

private:
    ItemMover* m_mover;
    bool m_inItem;
};

}  // namespace Sync
