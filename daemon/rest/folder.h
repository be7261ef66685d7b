#pragma once
// A folder on the sync service: its document parser, listing, change feed,
// creation of children, uploads, moves, path look-up and walks.

#include <stdint.h>

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include "daemon/rest/delta.h"
#include "daemon/rest/file.h"
#include "daemon/rest/folder_iterator.h"
#include "daemon/rest/item.h"

namespace Sync {

class FileUploader;
class ItemMover;

class Folder : public Item, public boost::enable_shared_from_this<Folder> {
public:
    typedef boost::shared_ptr<Folder> ptr;

    /// Flag bits of the `flags` attribute.
    enum { kSyncFolderFlag = 1, kReadOnlyFlag = 2 };

    Folder(const Voveri::URI& uri, Connection::HttpConnectionPoolPtr pool) : Item(uri, pool), m_flags(0) {}

    bool isFolder() const override { return true; }
    std::string getMediaType() const override;
    XMLParserEventHandlerPtr createParser() override;
    /// The write-back document: `name`, `mtime`.
    std::string toXml() override;
    void resetFlags() override { m_flags = 0; }

    /// The listing, fetched now; the end when the folder has no listing
    /// link. Takes the listing's change-feed link when none is known.
    FolderIterator begin();
    FolderIterator end();

    /// The item at a "/"-separated path below this folder, names matched
    /// in NFC ignoring case; null when a piece is missing or lies under a file.
    ItemPtr findItem(const std::string& relativePath);

    bool isSyncFolder() const { return (m_flags & kSyncFolderFlag) != 0; }
    void setSyncFolder(bool on) { setFlag(kSyncFolderFlag, on); }
    /// A sync folder asks its listing; any other folder answers its own flag.
    bool isReadOnly();
    void setReadOnly(bool on) { setFlag(kReadOnlyFlag, on); }
    void setFlag(int mask, bool on) { m_flags = on ? (m_flags | mask) : (m_flags & ~mask); }
    int getFlags() const { return m_flags; }

    /// One page of the change feed from the folder's position; the position
    /// moves to the page's `next` link (empty when the page had none).
    Delta getDelta();
    std::string getSyncUri() const { return m_syncUri.toString(); }
    /// Throws std::invalid_argument for text that is not a URI reference.
    void setSyncUri(const std::string& token) { m_syncUri = Voveri::URI(token); }
    bool hasListUri() const { return !m_lsUri.empty(); }

    /// POSTs a new file document to the listing link (409 when the name is
    /// taken); the new file is filled from the answer.
    File::ptr createFile(const std::string& name, int64_t mtime, const std::string& hash, uint64_t size,
                         const boost::shared_ptr<FileUploader>& uploader);
    /// POSTs a new folder document to the listing link.
    ptr createFolder(const std::string& name, int64_t mtime);
    /// An uploader on the upload link, with `pool` or (null) this folder's;
    /// a buffer size of 0 takes the default.
    boost::shared_ptr<FileUploader> createUploader(Connection::HttpConnectionPoolPtr pool, uint64_t bufferSize);
    boost::shared_ptr<ItemMover> createMover();
    /// Moves or renames `item` into this folder; null when the answer
    /// describes no item.
    ItemPtr moveItem(const ItemPtr& item, int64_t mtime, const std::string& newName);

    /// Breadth first from this folder (which must be held by a shared
    /// pointer), every item once, listing each folder met.
    void walk(boost::function<void(ItemPtr)> visit);

    Voveri::URI getLsUri() const { return m_lsUri; }
    void setLsUri(const Voveri::URI& uri) { m_lsUri = uri; }
    Voveri::URI getUploadUri() const { return m_uploadUri; }
    void setUploadUri(const Voveri::URI& uri) { m_uploadUri = uri; }
    Voveri::URI getMvUri() const { return m_mvUri; }
    void setMvUri(const Voveri::URI& uri) { m_mvUri = uri; }

private:
    ItemPtr findChild(const std::string& name);

    Voveri::URI m_lsUri;
    Voveri::URI m_syncUri;
    Voveri::URI m_uploadUri;
    Voveri::URI m_mvUri;
    int m_flags;
};

/// Fills a folder from a `folder` element: attributes, flags s and r, links.
class FolderParser : public ItemParser {
public:
    FolderParser(Folder* folder, const Voveri::URI& base);

protected:
    void onItemAttribute(const std::string&, const std::string&) override {}
    bool onFlag(char letter) override;
    void onLink(const std::string& rel, const Voveri::URI& uri) override;

private:
    Folder* m_folder;
};

}  // namespace Sync
