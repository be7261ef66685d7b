#pragma once
// Every document of the sync service is a resource: where it lives, the pool
// that reaches it and the entity tag of the last answer.

#include <string>

#include <boost/shared_ptr.hpp>

#include "daemon/http/connection_pool.h"
#include "voveri/uri.h"

namespace Sync {

/// Entity tag of an answer; only `value` is ever sent back.
struct ETag {
    ETag() : weak(false), unspecified(true) {}
    bool weak;
    bool unspecified;
    std::string value;
};

class Resource {
public:
    Resource(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : m_uri(uri), m_pool(pool)
    {
    }
    /// Copies the address and the pool; the copy's entity tag is unspecified.
    Resource(const Resource& other) : m_uri(other.m_uri), m_pool(other.m_pool) {}
    Resource& operator=(const Resource& other)
    {
        m_uri = other.m_uri;
        m_pool = other.m_pool;
        m_etag = ETag();
        return *this;
    }
    virtual ~Resource() {}

    Voveri::URI getUri() const { return m_uri; }
    void setUri(const Voveri::URI& uri) { m_uri = uri; }
    Connection::HttpConnectionPoolPtr getPool() const { return m_pool; }
    ETag getETag() const { return m_etag; }
    void setETag(const ETag& etag) { m_etag = etag; }

private:
    Voveri::URI m_uri;
    Connection::HttpConnectionPoolPtr m_pool;
    ETag m_etag;
};

/// A resource that can be written back.
class MutableResource : public Resource {
public:
    MutableResource(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : Resource(uri, pool)
    {
    }
};

}  // namespace Sync
