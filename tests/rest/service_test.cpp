// The REST layer against the test sync service over HTTPS: the bootstrap
// documents, creation, conflicts and look-up, versions under If-Match,
// removal, uploads in chunks, moves, listings, change feeds and the selector.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "daemon/http/exceptions.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/item_mover.h"
#include "daemon/rest/tarvik_resource.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/string.h"

namespace {

using namespace Sync;

// Drives the client's REST classes against a running test service and checks both ends: what the
// client objects report and what the service stored or logged. The fixture makes one connection
// pool, loads the service root document through it and keeps the root folder. Uploads go in two
// steps: a FileUploader sends the chunks, then createFile or update names the finished upload with
// its hash and size. A folder's sync URI carries the feed position from one getDelta to the next,
// so the order of listings, changes and delta calls matters.
std::string sha256Hex(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return Voveri::hexstringFromData(digest, sizeof(digest));
}

std::string contentOf(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

class RestService : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        // The base goes first, because the token, the certificate and the URL used below are read
        // from service.
        LmrTest::TestServiceFixture::SetUp();
        pool = Connection::CreateHttpConnectionPool([](const std::string&) { return std::string(); });
        pool->setAuthToken(service.token(), service.caPem());
        pool->setUserAgent("LumoraTest", "1.0");
        pool->start();
        serviceRoot.reset(new TarvikResource(Voveri::URI(service.serviceRootUrl()), pool));
        // The root folder is found through the service root document, so that document has to be
        // loaded before getRootFolder.
        serviceRoot->refresh();
        root = serviceRoot->getRootFolder();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the documents were built on the pool and go before it is stopped,
        // and the service goes last.
        root.reset();
        serviceRoot.reset();
        pool->stop();
        pool.reset();
        LmrTest::TestServiceFixture::TearDown();
    }

    Folder::ptr folderAt(const std::string& path)
    {
        // The service supplies the item's URI directly; refresh then loads the folder document
        // through the pool, so flags and links are those of this moment.
        const LmrTest::ItemInfo info = service.item(path);
        Folder::ptr f(new Folder(Voveri::URI(info.uri), pool));
        f->refresh();
        return f;
    }

    /// Uploads `content` in chunks of `bufferSize` and creates the file.
    File::ptr upload(const Folder::ptr& folder, const std::string& name, const std::string& content,
                     uint64_t bufferSize, int64_t mtime = 1700000000)
    {
        boost::shared_ptr<FileUploader> up = folder->createUploader(Connection::HttpConnectionPoolPtr(), bufferSize);
        // With 17 bytes and a buffer of 8 the writes are 8, 8 and 1 bytes. Empty content makes no
        // write at all, and createFile still gets the uploader.
        for (size_t at = 0; at < content.size(); at += bufferSize)
            up->write(content.data() + at, std::min<size_t>(bufferSize, content.size() - at));
        // Sends what is left in the buffer. It has to come before createFile, which names the
        // finished upload.
        up->flush();
        return folder->createFile(name, mtime, sha256Hex(content), content.size(), up);
    }

    /// POSTs that began an upload (to a folder's upload link) and that
    /// carried a later chunk (to a Location of an earlier answer).
    void countChunkPosts(size_t& first, size_t& later, size_t& empty)
    {
        first = later = empty = 0;
        for (const LmrTest::RequestRecord& r : service.requests()) {
            if (r.method != "POST")
                continue;
            const std::string p = r.path();
            // The length test guards the unsigned subtraction: a path shorter than the 7
            // characters of the suffix would wrap around.
            const bool begins = p.size() > 7 && p.compare(p.size() - 7, 7, "/upload") == 0;
            const bool follows = p.find("/data/api/uploads/") == 0;
            first += begins;
            later += follows;
            empty += (begins || follows) && r.bodySize == 0;
        }
    }

    Connection::HttpConnectionPoolPtr pool;
    boost::shared_ptr<TarvikResource> serviceRoot;
    Folder::ptr root;
};

TEST_F(RestService, BootstrapDocuments)
{
    service.setMaxFileSize(5000000);
    service.setExtensions({"exe", ".TMP"});
    service.setQuota(1000);
    service.createFile("a.bin", "12345");
    // Drops the requests of the fixture's own SetUp, so that the four counted below are those of
    // this test alone.
    service.clearRequests();

    TarvikResource fresh(Voveri::URI(service.serviceRootUrl()), pool);
    fresh.refresh();
    Folder::ptr rootFolder = fresh.getRootFolder();
    boost::shared_ptr<ConfigResource> config = fresh.getConfig();
    Account account = fresh.getAccount();
    // getRootFolder and getConfig load their documents themselves; getAccount and this refresh
    // together cost one request, as the log of four shows.
    account.refresh();

    EXPECT_EQ(service.item("").id, rootFolder->getId());
    EXPECT_TRUE(rootFolder->hasListUri());
    EXPECT_EQ(5000000u, config->maxFileSize);
    // The service was given exe without a dot and .TMP in capitals. The client's set adds the
    // missing dot and finds names whatever their letter case.
    EXPECT_EQ(1u, config->extensions.count(".EXE"));
    EXPECT_EQ(1u, config->extensions.count(".tmp"));
    EXPECT_EQ(5u, account.size);
    EXPECT_EQ(1000u, account.quota);

    const std::vector<LmrTest::RequestRecord> log = service.requests();
    ASSERT_EQ(4u, log.size());
    const struct {
        const char* path;
        const char* accept;
    } expected[] = {
        {"/data/api", MediaType::kRoot},
        {"/data/api/folders/", MediaType::kFolder},
        {"/data/api/config", MediaType::kConfig},
        {"/data/api/account", MediaType::kAccount},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ("GET", log[i].method);
        // Position 0 makes this a prefix test, needed because the folder's path goes on with its
        // id.
        EXPECT_EQ(0u, log[i].path().find(expected[i].path)) << log[i].path();
        EXPECT_EQ(expected[i].accept, log[i].header("Accept"));
        EXPECT_EQ("LumoraTest/1.0", log[i].header("User-Agent"));
    }
}

TEST_F(RestService, CreateConflictLookUpVersionsAndRemoval)
{
    // The client counts in seconds and the service in milliseconds, so -86400 has to arrive as
    // -86400000 and come back as -86400.
    Folder::ptr docs = root->createFolder("Docs", -86400);  // before 1970
    EXPECT_EQ(-86400000, service.item("Docs").mtime);
    EXPECT_EQ(-86400, docs->getMtime());
    EXPECT_EQ(service.item("Docs").id, docs->getId());
    EXPECT_EQ(service.item("Docs").etag, docs->getETag().value);

    Folder::ptr cafe = docs->createFolder("Caf\xC3\xA9", 1);
    EXPECT_THROW(root->createFolder("DOCS", 2), ResourceConflictException);
    // The folder was stored with the single code point U+00E9 and is asked for as E followed by
    // U+0301, so the look-up has to normalise as well as ignore case.
    ItemPtr found = root->findItem("docs/CAFE\xCC\x81");  // another case, NFD
    ASSERT_TRUE(found);
    EXPECT_EQ(cafe->getId(), found->getId());

    const std::string v1 = "first";
    File::ptr f = upload(cafe, "note.txt", v1, 4, 1600000000);
    EXPECT_EQ(1600000000000LL, service.item("Docs/Caf\xC3\xA9/note.txt").mtime);
    EXPECT_EQ(sha256Hex(v1), f->getHash());
    EXPECT_EQ("Docs/Caf\xC3\xA9/note.txt", f->getPath());

    // A second object for the same file, loaded at the first version and not refreshed later. It
    // keeps the old entity tag, which is why its update further down is refused.
    File stale(f->getUri(), pool);
    stale.refresh();
    const int32_t firstVersion = f->getVersion();
    const std::string v2 = "second version";
    boost::shared_ptr<FileUploader> up = cafe->createUploader(Connection::HttpConnectionPoolPtr(), 1 << 20);
    up->write(v2.data(), v2.size());
    up->flush();
    f->update(1600000001, sha256Hex(v2), v2.size(), up);
    // Read without a refresh: update itself has to bring version, entity tag and predecessor of f
    // up to date.
    EXPECT_GT(f->getVersion(), firstVersion);
    EXPECT_EQ(v2, service.content("Docs/Caf\xC3\xA9/note.txt"));
    EXPECT_EQ(service.item("Docs/Caf\xC3\xA9/note.txt").etag, f->getETag().value);
    ASSERT_TRUE(f->getPredecessor());
    f->getPredecessor()->refresh();
    EXPECT_THROW(stale.update(1600000002, sha256Hex(v2), v2.size(), up), ResourceModifiedException);
    const std::vector<unsigned char> data = f->download();
    EXPECT_EQ(v2, std::string(data.begin(), data.end()));

    f->remove();
    EXPECT_FALSE(service.item("Docs/Caf\xC3\xA9/note.txt").exists);
    EXPECT_THROW(f->remove(), NotFoundException);  // gone already: the caller counts it as done
    EXPECT_FALSE(root->findItem("Docs/Caf\xC3\xA9/note.txt"));
}

TEST_F(RestService, UploadsInChunks)
{
    const size_t kBuffer = 8;
    // A full buffer is posted from write, and flush posts the rest even when nothing is left: 8
    // bytes give posts of 8 and 0, 16 give 8, 8 and 0, and 17 give 8, 8 and 1. Empty content posts
    // nothing.
    const struct {
        size_t bytes;
        size_t posts;
    } cases[] = {{0, 0}, {5, 1}, {8, 2}, {16, 3}, {17, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        service.clearRequests();
        const std::string name = "u" + std::to_string(c.bytes);
        const std::string content = contentOf(c.bytes);
        File::ptr f = upload(root, name, content, kBuffer);
        size_t first, later, emptyPosts;
        countChunkPosts(first, later, emptyPosts);
        EXPECT_EQ(c.posts ? 1u : 0u, first);
        EXPECT_EQ(c.posts ? c.posts - 1 : 0u, later);  // each chunk went where the previous answer said
        EXPECT_EQ(c.bytes != 0 && c.bytes % kBuffer == 0 ? 1u : 0u, emptyPosts);  // the trailing empty chunk
        const LmrTest::ItemInfo info = service.item(name);
        EXPECT_EQ(content, service.content(name));
        EXPECT_EQ(sha256Hex(content), info.hash);
        EXPECT_EQ(info.hash, f->getHash());
        EXPECT_EQ(c.bytes, f->getSize());
    }
}

TEST_F(RestService, RefusedChunksRaiseTheirExceptions)
{
    // The limit counts the whole upload, not the chunk: the first 8 bytes pass, the second 8 would
    // make 16, above 12.
    service.setMaxFileSize(12);
    boost::shared_ptr<FileUploader> up = root->createUploader(Connection::HttpConnectionPoolPtr(), 8);
    up->write("12345678", 8);
    EXPECT_THROW(up->write("12345678", 8), FileTooLargeException);

    service.setMaxFileSize(1000);
    // The size limit was raised first so that it cannot answer in place of the quota. The 8 bytes
    // left in the first upload do not count here, otherwise the first write of other would already
    // exceed 10.
    service.setQuota(10);
    boost::shared_ptr<FileUploader> other = root->createUploader(Connection::HttpConnectionPoolPtr(), 8);
    other->write("12345678", 8);
    EXPECT_THROW(other->write("12345678", 8), QuotaFullException);
}

TEST_F(RestService, RenameMoveAndEmptyAnswer)
{
    Folder::ptr a = root->createFolder("A", 1);
    Folder::ptr b = root->createFolder("B", 1);
    File::ptr f = upload(a, "x.txt", "xx", 4);

    // A move into the folder the item is already in is a rename: the id stays, while name and
    // mtime come from the arguments.
    ItemPtr renamed = a->moveItem(f, 5, "y.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(f->getId(), renamed->getId());
    EXPECT_EQ("y.txt", renamed->getName());
    EXPECT_EQ(5, renamed->getMtime());
    EXPECT_TRUE(service.item("A/y.txt").exists);

    ItemPtr moved = b->moveItem(renamed, 6, "z.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(b->getId(), moved->getParentId());
    EXPECT_EQ(service.item("B/z.txt").uri, moved->getUri().toString());
    ItemPtr movedFolder = b->moveItem(a, 7, "A2");
    // The cast in the next check does not look at the real type, so isFolder has to be asserted
    // first.
    ASSERT_TRUE(movedFolder && movedFolder->isFolder());
    EXPECT_TRUE(boost::static_pointer_cast<Folder>(movedFolder)->hasListUri());

    // A success status with no body gives the client no document to build an item from; moveItem
    // then returns null.
    LmrTest::Fault empty;
    empty.method = "POST";
    empty.path = "*/mv";
    empty.status = 200;
    service.addFault(empty);
    EXPECT_FALSE(b->moveItem(moved, 8, "w.txt"));
}

TEST_F(RestService, ListingsFlagsAndReadOnlyShares)
{
    service.createFolder("Share/sub");
    service.createFile("Share/sub/doc.txt", "doc");
    service.setFlags("Share", "sr");
    Folder::ptr share = folderAt("Share");
    EXPECT_TRUE(share->isSyncFolder());
    EXPECT_TRUE(share->isReadOnly());
    FolderIterator it = folderAt("Share/sub")->begin();
    // The flag was set on Share alone; the listing of sub and the file in it both have to show it.
    EXPECT_TRUE(it.isReadOnly());
    ASSERT_TRUE(it != folderAt("Share/sub")->end());
    EXPECT_TRUE(boost::static_pointer_cast<File>(*it)->isReadOnly());
    EXPECT_FALSE(it.getSyncUri().empty());
    EXPECT_THROW(share->createFolder("new", 1), AccessDeniedException);

    // The share becomes writable and stops being a sync folder: a refresh shows it.
    service.setFlags("Share", "");
    share->refresh();
    EXPECT_FALSE(share->isSyncFolder());
    EXPECT_FALSE(share->isReadOnly());
    EXPECT_TRUE(share->createFolder("new", 1));
}

TEST_F(RestService, ChangeFeedPagesAndSelector)
{
    service.createFolder("S1");
    service.createFolder("S2");
    service.setFlags("S1", "s");
    service.setFlags("S2", "s");
    // One entry per page makes the two files created below arrive on separate pages.
    service.setPageSize(1);
    Folder::ptr s1 = folderAt("S1");
    Folder::ptr s2 = folderAt("S2");
    s1->begin();  // takes the feed position from the listing
    s2->begin();
    ASSERT_FALSE(s1->getSyncUri().empty());

    boost::shared_ptr<Selector> selector = serviceRoot->getSelector(Connection::HttpConnectionPoolPtr());
    EXPECT_TRUE(selector->select({s1, s2}).empty());

    service.createFile("S1/one.txt", "1");
    service.createFile("S1/two.txt", "2");
    // The list compares pointers, so select has to hand back the very object passed in, not
    // another folder with the same URI.
    EXPECT_EQ((std::list<Folder::ptr>{s1}), selector->select({s1, s2}));

    const std::string start = s1->getSyncUri();
    std::vector<std::string> names;
    // Page one brings one.txt, page two two.txt, and the third is empty but still leaves a
    // position to go on from.
    for (int page = 0; page < 3; ++page) {
        service.clearRequests();
        const std::list<Event> events = s1->getDelta().getEvents();
        EXPECT_EQ(1u, service.requests().size());  // one page per call
        for (const Event& e : events) {
            EXPECT_EQ(Event::ItemChanged, e.type);
            names.push_back(e.item->getName());
        }
        EXPECT_FALSE(s1->getSyncUri().empty());
    }
    EXPECT_EQ((std::vector<std::string>{"one.txt", "two.txt"}), names);

    // An old position stays valid; a removal is reported as such.
    service.remove("S1/one.txt");
    // Winds the folder back to the position saved before the first page was read, so the feed is
    // played again from there.
    s1->setSyncUri(start);
    const std::list<Event> again = s1->getDelta().getEvents();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ("one.txt", again.front().item->getName());
    // The first page from the old position named one.txt; its removal has to turn up within the
    // three pages after that.
    std::vector<int> types;
    for (int page = 0; page < 3; ++page)
        for (const Event& e : s1->getDelta().getEvents())
            types.push_back(e.type);
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), static_cast<int>(Event::ItemDeleted)));
}

TEST_F(RestService, WalkAndFindFromTheRoot)
{
    service.createFile("W/a/deep.txt", "d");
    service.createFile("W/top.txt", "t");
    std::vector<std::string> seen;
    folderAt("W")->walk([&seen](ItemPtr item) { seen.push_back(item->getName()); });
    ASSERT_EQ(4u, seen.size());
    // Just the ends of the walk are fixed: the starting folder comes first and the deepest file
    // last. The order of a and top.txt between them is left open.
    EXPECT_EQ("W", seen[0]);
    EXPECT_EQ("deep.txt", seen[3]);
    ItemPtr deep = root->findItem("w/A/DEEP.TXT");
    ASSERT_TRUE(deep);
    EXPECT_EQ(service.item("W/a/deep.txt").id, deep->getId());
    // A path that leads on through a file finds nothing and gives null.
    EXPECT_FALSE(root->findItem("W/top.txt/x"));
}

}  // namespace
