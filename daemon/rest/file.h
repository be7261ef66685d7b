#pragma once
// The server's description of one file version.

#include <stdint.h>

#include <string>

#include "daemon/rest/item.h"

namespace Sync {

class File : public Item {
public:
    typedef boost::shared_ptr<File> ptr;

    File(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : Item(uri, pool), m_version(0), m_size(0), m_readOnly(false)
    {
    }

    bool isFolder() const override { return false; }

    /// The content link, from which the content is fetched with GET.
    virtual std::string getDataUri() const { return m_dataUri.toString(); }
    void setDataUri(const Voveri::URI& uri) { m_dataUri = uri; }
    /// Content version (the "ver" attribute).
    int32_t getVersion() const { return m_version; }
    void setVersion(int32_t version) { m_version = version; }
    uint64_t getSize() const { return m_size; }
    void setSize(uint64_t size) { m_size = size; }
    /// The content hash as the server gave it (hexadecimal SHA-256); empty when none.
    std::string getHash() const { return m_hash; }
    void setHash(const std::string& hash) { m_hash = hash; }
    bool isReadOnly() const { return m_readOnly; }
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
    Voveri::URI getPredecessorUri() const { return m_predecessorUri; }
    void setPredecessorUri(const Voveri::URI& uri) { m_predecessorUri = uri; }
    Voveri::URI getSuccessorUri() const { return m_successorUri; }
    void setSuccessorUri(const Voveri::URI& uri) { m_successorUri = uri; }

private:
    Voveri::URI m_dataUri;
    int32_t m_version;
    uint64_t m_size;
    std::string m_hash;
    Voveri::URI m_predecessorUri;
    Voveri::URI m_successorUri;
    bool m_readOnly;
};

}  // namespace Sync
