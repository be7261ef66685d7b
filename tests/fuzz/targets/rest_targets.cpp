// The server's documents, read the way the engine reads them: a resource
// asks a connection pool, which here answers with the input, and the
// resource parses the answer. A malformed document must end in the errors
// the REST layer documents (an XML parsing error, also for a link that is no
// URI reference), never anything worse.

#include <cstdlib>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "daemon/http/exceptions.h"
#include "daemon/rest/delta.h"
#include "daemon/rest/file.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/folder_iterator.h"
#include "daemon/rest/tarvik_resource.h"
#include "tests/fuzz/targets/targets.h"
#include "tests/rest/scripted_pool.h"
#include "voveri/exception.h"

namespace LmrFuzz {

namespace {

const char* const kBase = "https://127.0.0.1:41579/data/api";

boost::shared_ptr<LmrTest::ScriptedPool> poolAnswering(const uint8_t* data, size_t size, long status = 200)
{
    auto pool = boost::make_shared<LmrTest::ScriptedPool>();
    pool->answer(std::string(reinterpret_cast<const char*>(data), size), status);
    return pool;
}

// Everything a caller reads off an item, and its write-back document.
void touch(const Sync::ItemPtr& item)
{
    if (!item)
        return;
    std::ostringstream out;
    out << item->getId() << item->getParentId() << item->getName() << item->getMtime() << item->getMver()
        << item->getUri().toString() << item->getUpUri().toString() << item->getRmUri().toString();
    if (item->isFolder()) {
        auto folder = boost::dynamic_pointer_cast<Sync::Folder>(item);
        out << folder->getFlags() << folder->getSyncUri() << folder->getLsUri().toString()
            << folder->getUploadUri().toString() << folder->getMvUri().toString();
    } else {
        auto file = boost::dynamic_pointer_cast<Sync::File>(item);
        out << file->getDataUri() << file->getVersion() << file->getSize() << file->getHash()
            << file->isReadOnly() << file->getPredecessorUri().toString() << file->getSuccessorUri().toString();
        file->getPredecessor();
        file->getSuccessor();
    }
    try {
        out << item->toXml();
    } catch (const Sync::InvalidValueException&) {
        // A name that no request document can carry.
    }
}

// Runs one read; the documented failures end it quietly.
template <class F>
void read(F f)
{
    try {
        f();
    } catch (const Sync::XmlParsingException&) {
    }
}

}  // namespace

int fuzzListing(const uint8_t* data, size_t size)
{
    setUp();
    read([&] {
        auto pool = poolAnswering(data, size);
        const std::string ls = std::string(kBase) + "/folders/8b529512/ls";
        Sync::FolderIterator it(ls, pool, false);
        std::ostringstream out;
        out << it.getSyncUri().toString() << it.isReadOnly();
        // As a folder's begin() and end() give them.
        const Sync::FolderIterator end(ls, pool, true);
        for (; it != end; ++it)
            touch(*it);
    });
    return 0;
}

int fuzzDelta(const uint8_t* data, size_t size)
{
    setUp();
    read([&] {
        Sync::Delta delta(std::string(kBase) + "/sync/8b529512/7", poolAnswering(data, size));
        delta.refresh();
        std::ostringstream out;
        out << delta.getNextUri().toString();
        for (const Sync::Event& e : delta.getEvents()) {
            out << e;
            touch(e.item);
        }
    });
    return 0;
}

int fuzzFile(const uint8_t* data, size_t size)
{
    setUp();
    read([&] {
        auto file = boost::make_shared<Sync::File>(std::string(kBase) + "/files/4cf9fc71", poolAnswering(data, size));
        file->refresh();
        touch(file);
    });
    return 0;
}

int fuzzFolder(const uint8_t* data, size_t size)
{
    setUp();
    read([&] {
        auto folder = boost::make_shared<Sync::Folder>(std::string(kBase) + "/folders/98a67a7c",
                                                       poolAnswering(data, size));
        folder->refresh();
        touch(folder);
    });
    return 0;
}

int fuzzSelector(const uint8_t* data, size_t size)
{
    setUp();
    read([&] {
        auto pool = poolAnswering(data, size);
        std::list<Sync::Folder::ptr> folders;
        for (const char* feed : {"/data/api/sync/8b529512/7", "/data/api/sync/5958cb2f/2"}) {
            auto f = boost::make_shared<Sync::Folder>(std::string(kBase) + "/folders/x", pool);
            f->setSyncUri(std::string("https://127.0.0.1:41579") + feed);
            folders.push_back(f);
        }
        Sync::Selector selector(std::string(kBase) + "/sfs", pool);
        for (const Sync::Folder::ptr& f : selector.select(folders))
            touch(f);
    });
    return 0;
}

int fuzzServiceDocuments(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 1)
        return 0;
    // The first byte picks the document: service root, account, server
    // configuration, or any of them as the body of a 500 answer.
    const int kind = data[0] & 3;
    ++data;
    --size;
    read([&] {
        if (kind == 0) {
            Sync::TarvikResource root(kBase, poolAnswering(data, size));
            root.refresh();
            std::ostringstream out;
            out << root.getAccountUri().toString() << root.getConfigUri().toString()
                << root.getRootUri().toString() << root.getSfsUri().toString();
        } else if (kind == 1) {
            Sync::Account account(std::string(kBase) + "/account", poolAnswering(data, size));
            account.refresh();
        } else if (kind == 2) {
            Sync::ConfigResource config(std::string(kBase) + "/config", poolAnswering(data, size));
            config.refresh();
            std::ostringstream out;
            out << config.maxFileSize;
        } else {
            try {
                Sync::Account account(std::string(kBase) + "/account", poolAnswering(data, size, 500));
                account.refresh();
                abort();  // a 500 answer always fails the request
            } catch (const Sync::InternalServerErrorException&) {
            }
        }
    });
    return 0;
}

}  // namespace LmrFuzz
