/*
 * Turns the service's documents into objects. Small event handlers pick out elements and
 * attributes as the XML is parsed and write straight into their target through a raw pointer, so
 * the target must outlive the handler. The root document has to be parsed first, because its uri
 * attributes supply the addresses for the account, configuration, root folder and selector
 * objects. Selector works the other way round: it posts a list of change-feed URIs and maps the
 * URIs in the answer back to the caller's folder objects.
 */
#include "daemon/rest/tarvik_resource.h"

#include <map>

#include <boost/lexical_cast.hpp>

#include "daemon/http/exceptions.h"
#include "daemon/rest/rest_util.h"
#include "daemon/xml/xml_doc.h"

namespace Sync {

namespace {

Voveri::Logger::ptr configLog()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("sync:rest:config_resource");
    return log;
}

class TarvikResourceParser : public XMLParserEventHandler {
public:
    TarvikResourceParser(TarvikResource* root, const Voveri::URI& base) : m_root(root), m_base(base) {}
    void onAttribute(const std::string& name, const std::string& value) override
    {
        // Each uri attribute is resolved before setEntry looks at the element name, so a malformed
        // link raises XmlParsingException even on an element that setEntry would ignore.
        if (name == "uri")
            m_root->setEntry(getCurrentElement(), rest::resolve(m_base, value));
    }

private:
    TarvikResource* m_root;
    Voveri::URI m_base;
};

// An element absent from the document leaves its field as it was, 0 on a new Account. A bad number
// throws out of the handler, and a field filled before it keeps its new value.
class AccountParser : public XMLParserEventHandler {
public:
    explicit AccountParser(Account* account) : m_account(account) {}
    void onInnerText(const std::string& text) override
    {
        const std::string element = getCurrentElement();
        if (element == "size")
            m_account->size = rest::toUInt64(text, "size");
        else if (element == "quota")
            m_account->quota = rest::toUInt64(text, "quota");
    }

private:
    Account* m_account;
};

class ConfigParser : public XMLParserEventHandler {
public:
    explicit ConfigParser(ConfigResource* config) : m_config(config) {}
    void onInnerText(const std::string& text) override
    {
        const std::string element = getCurrentElement();
        if (element == "maxFileSize") {
            // Unlike the numbers of AccountParser, a bad limit is only logged: maxFileSize keeps
            // its earlier value (0 on a new object) and the handler can go on to collect the
            // extensions.
            try {
                m_config->maxFileSize = boost::lexical_cast<uint64_t>(text);
            } catch (const boost::bad_lexical_cast&) {
                VOVERI_LOG_ERROR(configLog())
                    << "Caught bad_lexical_cast while parsing maximum file size! Can't convert \"" << text
                    << "\" to an integer.";
            }
        } else if (element == "extension") {
            // Entries are stored with a leading dot, so "exe" and ".exe" both become ".exe". A
            // later ".EXE" adds nothing, since the set ignores ASCII case.
            m_config->extensions.insert(!text.empty() && text[0] == '.' ? text : "." + text);
        }
    }

private:
    ConfigResource* m_config;
};

class SyncRefSetParser : public XMLParserEventHandler {
public:
    SyncRefSetParser(const Voveri::URI& base, std::list<Voveri::URI>* out) : m_base(base), m_out(out) {}
    void onAttribute(const std::string& name, const std::string& value) override
    {
        if (name != "uri" || getCurrentElement() != "syncref")
            return;
        std::string text = value;
        // Entities have to be replaced before the URI is built; an ampersand still escaped in a
        // query would give a URI that matches no key in Selector::select.
        xml::UnescapeEntities(text);
        m_out->push_back(rest::resolve(m_base, text));
    }

private:
    Voveri::URI m_base;
    std::list<Voveri::URI>* m_out;
};

}  // namespace

std::string Account::getMediaType() const { return MediaType::kAccount; }
XMLParserEventHandlerPtr Account::createParser() { return XMLParserEventHandlerPtr(new AccountParser(this)); }

std::string ConfigResource::getMediaType() const { return MediaType::kConfig; }
XMLParserEventHandlerPtr ConfigResource::createParser() { return XMLParserEventHandlerPtr(new ConfigParser(this)); }

std::string Selector::getMediaType() const { return MediaType::kSyncRefSet; }

std::list<Folder::ptr> Selector::select(const std::list<Folder::ptr>& folders)
{
    // The map leads from an answered URI back to the caller's object. If two folders share a URI,
    // both are asked about but the later one takes the map entry.
    std::map<Voveri::URI, Folder::ptr> byUri;
    std::list<Voveri::URI> asked;
    for (std::list<Folder::ptr>::const_iterator it = folders.begin(); it != folders.end(); ++it) {
        const Voveri::URI uri((*it)->getSyncUri());
        byUri[uri] = *it;
        asked.push_back(uri);
    }

    xml::XmlDoc doc("1.0");
    xmlNodePtr root = rest::addElement(doc.get(), nullptr, "syncrefset");
    for (std::list<Voveri::URI>::const_iterator it = asked.begin(); it != asked.end(); ++it)
        rest::addAttribute(rest::addElement(doc.get(), root, "syncref"), "uri", it->toString());

    Connection::HttpRequestPtr request = rest::makeRequest(getUri().toString(), Connection::POST, doc.toString());
    request->setContentType(MediaType::kSyncRefSet);
    rest::perform(getPool(), request);

    std::list<Voveri::URI> changed;
    // The list is filled completely before it is used below. An answer without a body leaves it
    // empty, and select then returns no folders.
    if (request->responseBody)
        ParseXml(request->responseBody, XMLParserEventHandlerPtr(new SyncRefSetParser(getUri(), &changed)));

    std::list<Folder::ptr> result;
    for (std::list<Voveri::URI>::const_iterator it = changed.begin(); it != changed.end(); ++it) {
        // A URI that was not asked about is dropped, and one the server names twice yields its
        // folder twice. Relative links match too, because the parser resolved them against this
        // selector's URI.
        std::map<Voveri::URI, Folder::ptr>::const_iterator hit = byUri.find(*it);
        if (hit != byUri.end())
            result.push_back(hit->second);
    }
    return result;
}

std::string TarvikResource::getMediaType() const { return MediaType::kRoot; }

XMLParserEventHandlerPtr TarvikResource::createParser()
{
    // The document's own address is the base, so the server may send its entries as relative
    // links.
    return XMLParserEventHandlerPtr(new TarvikResourceParser(this, getUri()));
}

// Called by TarvikResourceParser for each uri attribute. Unknown element names are ignored, a
// repeated element overwrites the earlier entry, and an entry the document lacks keeps its
// previous URI.
void TarvikResource::setEntry(const std::string& element, const Voveri::URI& uri)
{
    if (element == "account")
        m_accountUri = uri;
    else if (element == "config")
        m_configUri = uri;
    else if (element == "root")
        m_rootUri = uri;
    else if (element == "sfs")
        m_sfsUri = uri;
}

// The account's size and quota read 0 until the caller refreshes the returned object.
Account TarvikResource::getAccount() const { return Account(m_accountUri, getPool()); }

boost::shared_ptr<ConfigResource> TarvikResource::getConfig() const
{
    boost::shared_ptr<ConfigResource> config(new ConfigResource(m_configUri, getPool()));
    // An exception from the fetch goes on to the caller, and the unfinished object is freed with
    // its shared pointer.
    config->refresh();
    return config;
}

Folder::ptr TarvikResource::getRootFolder() const
{
    Folder::ptr root(new Folder(m_rootUri, getPool()));
    root->refresh();
    return root;
}

boost::shared_ptr<Selector> TarvikResource::getSelector(Connection::HttpConnectionPoolPtr pool) const
{
    return boost::shared_ptr<Selector>(new Selector(m_sfsUri, pool ? pool : getPool()));
}

}  // namespace Sync
