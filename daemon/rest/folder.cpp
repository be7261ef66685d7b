/*
 * The links parsed from a folder's description drive its requests: listing and creating children,
 * uploading, moving and reading the change feed. Lookups and the tree walk are built on begin()
 * and end(), which page through the listing. The feed position in m_syncUri is shared state: a
 * listing supplies it only while it is empty, and getDelta() moves it forward.
 */
#include "daemon/rest/folder.h"

#include <deque>
#include <vector>

#include "daemon/fs/icu_util.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/item_mover.h"
#include "daemon/rest/rest_util.h"

namespace Sync {

std::string Folder::getMediaType() const { return MediaType::kFolder; }

XMLParserEventHandlerPtr Folder::createParser()
{
    return XMLParserEventHandlerPtr(new FolderParser(this, getUri()));
}

std::string Folder::toXml() { return ItemDocument("folder", getName(), getMtime()); }

FolderIterator Folder::begin()
{
    // A folder without a listing link reads as empty.
    if (m_lsUri.empty())
        return end();
    FolderIterator it(m_lsUri, getPool(), false);
    // A position already held is kept: taking a newer one from this listing would skip changes
    // that getDelta() has not read yet.
    if (m_syncUri.empty())
        m_syncUri = it.getSyncUri();
    return it;
}

FolderIterator Folder::end() { return FolderIterator(m_lsUri, getPool(), true); }

ItemPtr Folder::findChild(const std::string& name)
{
    const FolderIterator last = end();
    for (FolderIterator it = begin(); it != last; ++it) {
        ItemPtr child = *it;
        // A linear search through the listing; the first match wins.
        if (fs::compareUnicode(child->getName(), name, true) == 0)
            return child;
    }
    return ItemPtr();
}

ItemPtr Folder::findItem(const std::string& relativePath)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t slash = relativePath.find('/', start);
        // "a/b//c/" gives "a", "b", "", "c" and "". Later empty pieces are skipped, so doubled and
        // trailing slashes do no harm, but an empty path or a leading slash finds nothing.
        pieces.push_back(relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (pieces.front().empty())
        return ItemPtr();
    ItemPtr current = findChild(pieces.front());
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].empty())
            continue;
        // A missing piece, or a file in the middle of the path, ends the search.
        if (!current || !current->isFolder())
            return ItemPtr();
        boost::shared_ptr<Folder> folder = boost::static_pointer_cast<Folder>(current);
        // findChild() depends on the folder's listing link, so its description is fetched first.
        // This happens once for each level below the first.
        folder->refresh();
        current = folder->findChild(pieces[i]);
    }
    return current;
}

bool Folder::isReadOnly()
{
    // Only a sync folder with a listing link asks the listing, anew on each call; others answer
    // from the parsed flag.
    if (!isSyncFolder() || m_lsUri.empty())
        return (m_flags & kReadOnlyFlag) != 0;
    return FolderIterator(m_lsUri, getPool(), false).isReadOnly();
}

Delta Folder::getDelta()
{
    if (m_syncUri.empty())
        begin();
    Delta delta(m_syncUri, getPool());
    if (m_syncUri.empty()) {
        // Neither a position nor a listing that offers one: there is no page
        // to read, and a GET of an empty address could only fail in transport.
        VOVERI_LOG_WARN(rest::logger()) << "Folder " << getId() << " has no change feed.";
        return delta;
    }
    delta.refresh();
    // Reached only when the page was read, so a refresh that throws keeps the position and the
    // next call asks for the same page. A page without a `next` link empties it, and the next call
    // starts from a fresh listing. Each call reads one page.
    m_syncUri = delta.getNextUri();
    return delta;
}

File::ptr Folder::createFile(const std::string& name, int64_t mtime, const std::string& hash, uint64_t size,
                             const boost::shared_ptr<FileUploader>& uploader)
{
    const std::string body = FileVersionDocument(name, mtime, hash, size, uploader);
    // Starts with this folder's URI and is filled from the server's answer.
    File::ptr file(new File(getUri(), getPool()));
    Connection::HttpRequestPtr request = rest::makeRequest(m_lsUri.toString(), Connection::POST, body);
    request->setContentType(MediaType::kFile);
    rest::perform(getPool(), request);
    file->processResponse(request);
    return file;
}

Folder::ptr Folder::createFolder(const std::string& name, int64_t mtime)
{
    ptr folder(new Folder(getUri(), getPool()));
    // Name and time must be set before toXml(), which builds the request body from them.
    folder->setName(rest::requestName(name));
    folder->setMtime(mtime);
    Connection::HttpRequestPtr request = rest::makeRequest(m_lsUri.toString(), Connection::POST, folder->toXml());
    request->setContentType(MediaType::kFolder);
    request->setRequestHeader("Accept:", MediaType::kFolder);
    rest::perform(getPool(), request);
    folder->processResponse(request);
    return folder;
}

boost::shared_ptr<FileUploader> Folder::createUploader(Connection::HttpConnectionPoolPtr pool, uint64_t bufferSize)
{
    // A null pool selects the folder's own. Each uploader starts at the upload link and then
    // follows its own chain of locations.
    return boost::shared_ptr<FileUploader>(new FileUploader(m_uploadUri, pool ? pool : getPool(), bufferSize));
}

boost::shared_ptr<ItemMover> Folder::createMover()
{
    return boost::shared_ptr<ItemMover>(new ItemMover(m_mvUri, getPool()));
}

ItemPtr Folder::moveItem(const ItemPtr& item, int64_t mtime, const std::string& newName)
{
    return createMover()->move(item, mtime, newName);
}

void Folder::walk(boost::function<void(ItemPtr)> visit)
{
    // Breadth first, without recursion: a root holding folder "a" and file "b", with "c" inside
    // "a", is visited as root, a, b, c. The folder must be owned by a shared pointer.
    std::deque<ItemPtr> queue;
    queue.push_back(shared_from_this());
    while (!queue.empty()) {
        ItemPtr item = queue.front();
        queue.pop_front();
        // Runs before the folder is listed, so links that the visitor refreshes are used for its
        // children.
        visit(item);
        if (!item->isFolder())
            continue;
        boost::shared_ptr<Folder> folder = boost::static_pointer_cast<Folder>(item);
        const FolderIterator last = folder->end();
        for (FolderIterator it = folder->begin(); it != last; ++it)
            queue.push_back(*it);
    }
}

FolderParser::FolderParser(Folder* folder, const Voveri::URI& base)
    : ItemParser(folder, "folder", base), m_folder(folder)
{
}

bool FolderParser::onFlag(char letter)
{
    // True is returned only for the two letters stored here.
    if (letter == 's')
        m_folder->setSyncFolder(true);
    else if (letter == 'r')
        m_folder->setReadOnly(true);
    else
        return false;
    return true;
}

void FolderParser::onLink(const std::string& rel, const Voveri::URI& uri)
{
    // The change-feed position is not among these links; it comes from the listing.
    static const LinkTarget<Folder> kLinks[] = {
        {"[rel:ls]", &Folder::setLsUri},
        {"[rel:upload]", &Folder::setUploadUri},
        {"[rel:mv]", &Folder::setMvUri},
    };
    SetLink(m_folder, kLinks, rel, uri);
}

}  // namespace Sync
