#pragma once
// A file or folder on the sync service.

#include <stdint.h>

#include <string>

#include "daemon/rest/resource.h"

namespace Sync {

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

    Voveri::URI getUpUri() const { return m_upUri; }
    void setUpUri(const Voveri::URI& uri) { m_upUri = uri; }
    Voveri::URI getRmUri() const { return m_rmUri; }
    void setRmUri(const Voveri::URI& uri) { m_rmUri = uri; }

private:
    std::string m_id;
    std::string m_parentId;
    Voveri::URI m_upUri;
    std::string m_name;
    int64_t m_mtime;
    int32_t m_mver;
    Voveri::URI m_rmUri;
};

}  // namespace Sync
