#pragma once
// The service root document and the documents it points to: account,
// server configuration and the sync-folder selector.

#include <stdint.h>

#include <list>
#include <string>

#include "daemon/rest/folder.h"
#include "daemon/rest/resource.h"
#include "daemon/rest/string_set.h"

namespace Sync {

/// Space in use and quota.
class Account : public Resource {
public:
    Account(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Resource(uri, pool), size(0), quota(0)
    {
    }
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    uint64_t size;
    uint64_t quota;
};

/// The largest file the server takes and the extensions it refuses (each
/// with its leading dot, one entry regardless of ASCII case).
class ConfigResource : public Resource {
public:
    ConfigResource(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : Resource(uri, pool), maxFileSize(0)
    {
    }
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    uint64_t maxFileSize;
    StringSet extensions;
};

/// Tells which of a set of sync folders changed.
class Selector : public Resource {
public:
    Selector(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Resource(uri, pool) {}
    void refresh() override {}
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override { return XMLParserEventHandlerPtr(); }

    /// The folders (by change-feed URI) that the server reports as changed,
    /// in the order of its answer.
    std::list<Folder::ptr> select(const std::list<Folder::ptr>& folders);
};

/// The service root: the one document whose address the engine knows.
class TarvikResource : public Resource {
public:
    TarvikResource(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Resource(uri, pool) {}
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;

    /// Not fetched.
    Account getAccount() const;
    /// Fetched before they are returned.
    boost::shared_ptr<ConfigResource> getConfig() const;
    Folder::ptr getRootFolder() const;
    /// Not fetched; on `pool`, or on the root's pool when it is null.
    boost::shared_ptr<Selector> getSelector(Connection::HttpConnectionPoolPtr pool) const;

    Voveri::URI getAccountUri() const { return m_accountUri; }
    Voveri::URI getConfigUri() const { return m_configUri; }
    Voveri::URI getRootUri() const { return m_rootUri; }
    Voveri::URI getSfsUri() const { return m_sfsUri; }
    void setEntry(const std::string& element, const Voveri::URI& uri);

private:
    Voveri::URI m_accountUri;
    Voveri::URI m_configUri;
    Voveri::URI m_rootUri;
    Voveri::URI m_sfsUri;
};

}  // namespace Sync
