/*
 * A file's server description is parsed into its fields, and its links then serve the requests:
 * the data link for the content, the version links for older and newer files. Storing a version
 * sends an XML document naming an upload that was made beforehand, and the answer is parsed back
 * into the same object. The document builders at the end also serve folders and newly created
 * files.
 */
#include "daemon/rest/file.h"

#include <boost/lexical_cast.hpp>

#include "daemon/rest/file_uploader.h"
#include "daemon/rest/rest_util.h"
#include "daemon/xml/xml_doc.h"

namespace Sync {

std::string File::getMediaType() const { return MediaType::kFile; }

XMLParserEventHandlerPtr File::createParser() { return XMLParserEventHandlerPtr(new FileParser(this, getUri())); }

std::string File::toXml() { return ItemDocument("file", getName(), getMtime()); }

File::ptr File::getPredecessor() const
{
    return m_predecessorUri.empty() ? ptr() : ptr(new File(m_predecessorUri, getPool()));
}

File::ptr File::getSuccessor() const
{
    return m_successorUri.empty() ? ptr() : ptr(new File(m_successorUri, getPool()));
}

void File::update(int64_t mtime, const std::string& hash, uint64_t size,
                  const boost::shared_ptr<FileUploader>& uploader)
{
    const std::string body = FileVersionDocument(getName(), mtime, hash, size, uploader);
    Connection::HttpRequestPtr request = rest::makeRequest(getUri().toString(), Connection::PUT, body);
    // Makes the PUT conditional on the version this object was read from, so a version stored by
    // another client in the meantime is not overwritten.
    rest::setIfMatch(request, getETag().value);
    request->setContentType(MediaType::kFile);
    rest::perform(getPool(), request);
    processResponse(request);
}

std::vector<unsigned char> File::download()
{
    std::vector<unsigned char> content;
    // The sink writes through this pointer into the local vector, which is sound because the
    // request is performed before the function returns.
    std::vector<unsigned char>* out = &content;
    Connection::HttpRequest::DataCallback sink = [out](Connection::HttpRequestPtr, void* data, unsigned long n) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + n);
        // Reports the whole block as consumed.
        return n;
    };
    Connection::HttpRequestPtr request(new Connection::HttpRequest(
        m_dataUri.toString(), Connection::GET, Connection::HttpRequest::DataCallback(), sink, 0, false));
    request->setRequestHeader("Accept:", MediaType::kContent);
    rest::perform(getPool(), request);
    return content;
}

FileParser::FileParser(File* file, const Voveri::URI& base) : ItemParser(file, "file", base), m_file(file) {}

void FileParser::onItemAttribute(const std::string& name, const std::string& value)
{
    if (name == "ver")
        m_file->setVersion(static_cast<int32_t>(rest::toUInt32(value, "ver")));
    else if (name == "size")
        m_file->setSize(rest::toUInt64(value, "size"));
    else if (name == "hash")
        m_file->setHash(value);
}

bool FileParser::onFlag(char letter)
{
    // Returning false tells the caller that the letter was not used here. The flag is only ever
    // set in this parser; resetFlags() is what clears it.
    if (letter != 'r')
        return false;
    m_file->setReadOnly(true);
    return true;
}

void FileParser::onLink(const std::string& rel, const Voveri::URI& uri)
{
    // Maps each link relation to the setter that stores it; a new link needs only a row here and a
    // setter.
    static const LinkTarget<File> kLinks[] = {
        {"[rel:data]", &File::setDataUri},
        {"predecessor-version", &File::setPredecessorUri},
        {"successor-version", &File::setSuccessorUri},
    };
    SetLink(m_file, kLinks, rel, uri);
}

namespace {

/// The root element of an item document with its `name` (NFC) and `mtime`.
xmlNodePtr startItemDocument(xml::XmlDoc& doc, const char* element, const std::string& name, int64_t mtime)
{
    const std::string nfc = rest::requestName(name);
    xmlNodePtr root = rest::addElement(doc.get(), nullptr, element);
    rest::addAttribute(root, "name", nfc);
    rest::addAttribute(root, "mtime", rest::millisText(mtime));
    return root;
}

}  // namespace

std::string FileVersionDocument(const std::string& name, int64_t mtime, const std::string& hash, uint64_t size,
                                const boost::shared_ptr<FileUploader>& uploader)
{
    xml::XmlDoc doc("1.0");
    xmlNodePtr root = startItemDocument(doc, "file", name, mtime);
    // The uploader's URI can change with each posted chunk, so flush() must have run before this
    // reads it. For size 0 the attribute is left out, but `hash` and `size` "0" are still written.
    // A null uploader with a non-zero size gives an empty `upload`.
    if (size != 0)
        rest::addAttribute(root, "upload", uploader ? uploader->getUri().toString() : std::string());
    rest::addAttribute(root, "hash", hash);
    rest::addAttribute(root, "size", boost::lexical_cast<std::string>(size));
    return doc.toString();
}

std::string ItemDocument(const char* element, const std::string& name, int64_t mtime)
{
    xml::XmlDoc doc("1.0");
    // The returned root is not needed, since nothing is added to it and the document is written
    // out whole.
    startItemDocument(doc, element, name, mtime);
    return doc.toString();
}

}  // namespace Sync
