#pragma once
// A file or folder on the sync service, and the parser part that both
// documents share (attributes, flags and links).

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "daemon/rest/resource.h"
#include "daemon/xml/xml_parser.h"

namespace Sync {

class Folder;

class Item : public MutableResource {
public:
    Item(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : MutableResource(uri, pool), m_mtime(0), m_mver(0)
    {
    }

    virtual bool isFolder() const = 0;

    /// The server id of the item (a UUID text).
    virtual std::string getId() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    /// A new folder on the `up` link with this item's pool, not fetched;
    /// null when there is no such link.
    virtual boost::shared_ptr<Folder> getParent() const;
    virtual std::string getParentId() const { return m_parentId; }
    void setParentId(const std::string& id) { m_parentId = id; }
    /// The name, always held in NFC.
    virtual std::string getName() const { return m_name; }
    virtual void setName(const std::string& name);
    /// Modification time in seconds.
    virtual int64_t getMtime() const { return m_mtime; }
    virtual void setMtime(int64_t mtime) { m_mtime = mtime; }
    /// Metadata version.
    virtual int32_t getMver() const { return m_mver; }
    void setMver(int32_t mver) { m_mver = mver; }
    /// The path below the root folder ("a/b/name"), found by fetching every
    /// ancestor; never begins with "/".
    virtual std::string getPath();
    /// POST without a body to the removal link.
    virtual void remove();

    Voveri::URI getUpUri() const { return m_upUri; }
    void setUpUri(const Voveri::URI& uri) { m_upUri = uri; }
    Voveri::URI getRmUri() const { return m_rmUri; }
    void setRmUri(const Voveri::URI& uri) { m_rmUri = uri; }

    /// Whether a name may be created on the server: a ResultCode, kNoError
    /// (also for an empty name), 3012 for one of : | / \ " < > * ?, 3013 for
    /// tab, CR or LF, 3014 for text that XML cannot carry, including bytes
    /// that are not well-formed UTF-8 (checked before any normalisation).
    static int validateName(const std::string& name);

    /// Clears every flag that a document can set, before a document sets
    /// them again: an item whose flags went away is seen without them.
    virtual void resetFlags() = 0;

private:
    std::string m_id;
    std::string m_parentId;
    Voveri::URI m_upUri;
    std::string m_name;
    int64_t m_mtime;
    int32_t m_mver;
    Voveri::URI m_rmUri;
};

typedef boost::shared_ptr<Item> ItemPtr;

/// One row of a parser's link table: the `rel` value and the setter it feeds.
template <class T>
struct LinkTarget {
    const char* rel;
    void (T::*set)(const Voveri::URI&);
};

/// Gives `uri` to the setter whose `rel` equals `rel` exactly; false when none does.
template <class T, size_t N>
bool SetLink(T* target, const LinkTarget<T> (&table)[N], const std::string& rel, const Voveri::URI& uri)
{
    for (const LinkTarget<T>& entry : table) {
        if (rel == entry.rel) {
            void (T::*set)(const Voveri::URI&) = entry.set;
            (target->*set)(uri);
            return true;
        }
    }
    return false;
}

/// What FileParser and FolderParser share: the attributes of the item's own
/// element, its flag letters and its `link` children, each link acted on at
/// its end and then forgotten.
class ItemParser : public XMLParserEventHandler {
public:
    void onStartElement(const std::string& name) override;
    void onEndElement(const std::string& name) override;
    void onEndEmptyElement() override;
    void onAttribute(const std::string& name, const std::string& value) override;

protected:
    ItemParser(Item* item, const char* element, const Voveri::URI& base);
    ~ItemParser() {}

    /// Attributes other than id, parent_id, name, mtime, mver and flags.
    virtual void onItemAttribute(const std::string& name, const std::string& value) = 0;
    /// One letter of `flags`; false when the letter means nothing here.
    virtual bool onFlag(char letter) = 0;
    /// A resolved link other than self, up and [rel:rm].
    virtual void onLink(const std::string& rel, const Voveri::URI& uri) = 0;

private:
    void endLink();

    Item* m_item;
    const char* m_element;
    Voveri::URI m_base;
    std::string m_rel;
    std::string m_href;
};

}  // namespace Sync
