#pragma once
// Every document of the sync service is a resource: where it lives, the pool
// that reaches it and the entity tag of the last answer. A resource fetches
// its document with one GET and fills itself through a parser of its own;
// a mutable resource also writes itself back with PUT under If-Match.

#include <string>

#include <boost/shared_ptr.hpp>

#include "daemon/http/connection_pool.h"
#include "daemon/http/http_request.h"
#include "daemon/xml/xml_parser.h"
#include "voveri/uri.h"

namespace Sync {

/// The media types of the service's documents.
namespace MediaType {
extern const char* const kRoot;        // "application/vnd.corvane.lmr.data+xml"
extern const char* const kAccount;     // "...data.account+xml"
extern const char* const kConfig;      // "...data.config+xml"
extern const char* const kDelta;       // "...data.delta+xml"
extern const char* const kFile;        // "...data.file+xml"
extern const char* const kFolder;      // "...data.folder+xml"
extern const char* const kListing;     // "...data.listing+xml"
extern const char* const kMoveRequest; // "...data.movereq+xml"
extern const char* const kSyncRefSet;  // "...data.syncrefset+xml"
extern const char* const kContent;     // "application/octet-stream"
}  // namespace MediaType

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

    virtual Voveri::URI getUri() const { return m_uri; }
    /// GET the document (with "Accept:" the media type, when there is one)
    /// and parse the answer into this object. Request failures raise their
    /// exceptions and leave the object as it was.
    virtual void refresh();
    virtual std::string getMediaType() const = 0;
    /// A new parser that fills this resource; null for resources that never parse.
    virtual XMLParserEventHandlerPtr createParser() = 0;

    void setUri(const Voveri::URI& uri) { m_uri = uri; }
    Connection::HttpConnectionPoolPtr getPool() const { return m_pool; }
    ETag getETag() const { return m_etag; }
    void setETag(const ETag& etag) { m_etag = etag; }

    /// Swaps address and pool; entity tags stay where they are.
    void swap(Resource& other)
    {
        std::swap(m_uri, other.m_uri);
        std::swap(m_pool, other.m_pool);
    }

    /// Takes the answer's entity tag (empty when it sent none), logs the start
    /// of the body and parses the body with createParser().
    void processResponse(Connection::HttpRequestPtr request);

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

    /// PUT toXml() with "If-Match:" the stored entity tag; the answer is not
    /// read and the entity tag stays.
    virtual void save();
    /// The request document that represents the resource.
    virtual std::string toXml() = 0;
};

}  // namespace Sync
