#pragma once
// The server's description of one file version, its document parser, and
// the requests on a file: new version, content download, other versions.

#include <stdint.h>

#include <string>
#include <vector>

#include "daemon/rest/item.h"

namespace Sync {

class FileUploader;

class File : public Item {
public:
    typedef boost::shared_ptr<File> ptr;

    File(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool)
        : Item(uri, pool), m_version(0), m_size(0), m_readOnly(false)
    {
    }

    bool isFolder() const override { return false; }
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;
    /// The write-back document: `name`, `mtime`.
    std::string toXml() override;
    void resetFlags() override { m_readOnly = false; }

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

    /// New files on the version links with this file's pool, not fetched;
    /// null when the link is empty.
    ptr getPredecessor() const;
    ptr getSuccessor() const;

    /// Stores a new version: PUT of a file document (`name`, `mtime`, the
    /// finished upload when `size` is not 0, `hash`, `size`) under "If-Match:"
    /// the stored entity tag; the answer refreshes this file. A stale tag
    /// raises ResourceModifiedException.
    void update(int64_t mtime, const std::string& hash, uint64_t size,
                const boost::shared_ptr<FileUploader>& uploader);

    /// The whole content, read into memory.
    std::vector<unsigned char> download();

private:
    Voveri::URI m_dataUri;
    int32_t m_version;
    uint64_t m_size;
    std::string m_hash;
    Voveri::URI m_predecessorUri;
    Voveri::URI m_successorUri;
    bool m_readOnly;
};

/// Fills a file from a `file` element: attributes and links.
class FileParser : public ItemParser {
public:
    FileParser(File* file, const Voveri::URI& base);

protected:
    void onItemAttribute(const std::string& name, const std::string& value) override;
    bool onFlag(char letter) override;
    void onLink(const std::string& rel, const Voveri::URI& uri) override;

private:
    File* m_file;
};

/// The document of a new file or of a new version: `name`, `mtime`,
/// `upload` (only when `size` is not 0), `hash`, `size`.
std::string FileVersionDocument(const std::string& name, int64_t mtime, const std::string& hash, uint64_t size,
                                const boost::shared_ptr<FileUploader>& uploader);

/// A write-back document of `element`: `name`, `mtime`.
std::string ItemDocument(const char* element, const std::string& name, int64_t mtime);

}  // namespace Sync
