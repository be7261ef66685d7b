// The REST layer's documents and requests against a scripted pool: entity
// tags, link resolution, numbers and times, flags, names, listings, change
// feeds, uploads, moves, the service root, configuration and selector.
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/core/result_code.h"
#include "daemon/http/exceptions.h"
#include "daemon/rest/file_uploader.h"
#include "daemon/rest/folder.h"
#include "daemon/rest/item_mover.h"
#include "daemon/rest/rest_util.h"
#include "daemon/rest/tarvik_resource.h"
#include "tests/rest/scripted_pool.h"
#include "voveri/log.h"

namespace {

using LmrTest::ScriptedPool;
using namespace Sync;

const std::string kBase = "https://svc.test/data/api/";

// Keeps log output as flat text, "category level message", with the level as a number. Tests match
// on that exact form, for example "tarvik:rest 6 Unrecognized flag x!", so changing the layout in
// log() breaks them.
class CaptureSink : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long, void*,
             Voveri::Log::Level level, const std::string& message, const char*, int) override
    {
        // Both log() and contains() take this lock, so a line logged from another thread cannot
        // change the vector during a search.
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.push_back(category + " " + std::to_string(static_cast<int>(level)) + " " + message);
    }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_mutex;
};

// Gives each test its own pool and sink, so queued answers, recorded requests and log lines do not
// carry over. Tests queue answers with pool->answer() before the call that uses them, then read
// pool->sent() to see what went out.
class RestDocuments : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool.reset(new ScriptedPool);
        sink.reset(new CaptureSink);
        Voveri::Log::addSink(sink);
        // Some tests look for lines logged under this category, so its level is set before a
        // request can run.
        Voveri::Log::setLevel("tarvik:rest", Voveri::Log::DEBUG);
    }
    // The log holds sinks globally, beyond the life of one fixture. Without this call the sinks of
    // finished tests would pile up and go on receiving lines.
    void TearDown() override { Voveri::Log::removeSink(sink); }

    // Builds a new object per call, so two calls with the same path share a URI but no state.
    // Nothing is fetched here; fields stay at their defaults until refresh() or a setter.
    File::ptr file(const std::string& path = "files/f1")
    {
        return File::ptr(new File(Voveri::URI(kBase + path), pool));
    }
    Folder::ptr folder(const std::string& path = "folders/d1")
    {
        return Folder::ptr(new Folder(Voveri::URI(kBase + path), pool));
    }
    // The links are absolute paths, so they resolve to the same URIs whether the element is a
    // document of its own or an entry in a listing or feed. The extra text goes in as the last
    // child, and mtime is in milliseconds, so 1000 means second 1.
    static std::string folderDoc(const std::string& id, const std::string& name, const std::string& extra = "")
    {
        return "<folder id=\"" + id + "\" name=\"" + name + "\" mtime=\"1000\" mver=\"1\">" +
               "<link rel=\"self\" href=\"/data/api/folders/" + id + "\"/>" +
               "<link rel=\"[rel:ls]\" href=\"/data/api/folders/" + id + "/ls\"/>" + extra + "</folder>";
    }
    // Carries a self link but no data link; a test that needs one passes it as extra, where a
    // relative href shows which base URI was used.
    static std::string fileDoc(const std::string& id, const std::string& name, const std::string& extra = "")
    {
        return "<file id=\"" + id + "\" name=\"" + name + "\" mtime=\"2000\" ver=\"1\" size=\"3\" hash=\"ab\">" +
               "<link rel=\"self\" href=\"/data/api/files/" + id + "\"/>" + extra + "</file>";
    }

    boost::shared_ptr<ScriptedPool> pool;
    boost::shared_ptr<CaptureSink> sink;
};

TEST_F(RestDocuments, EntityTagIsTakenVerbatimAndSentBackOnSave)
{
    File::ptr f = file();
    // The quotes belong to the tag's value. They have to survive the trip into If-Match unchanged,
    // so the test compares them too.
    pool->answer(fileDoc("f1", "a"), 200, {{"ETag:", "\"v1\""}});
    f->refresh();
    EXPECT_EQ("\"v1\"", f->getETag().value);
    EXPECT_FALSE(f->getETag().unspecified);
    f->save();
    EXPECT_EQ("\"v1\"", pool->sent().back().header("If-Match:"));
    EXPECT_EQ(MediaType::kFile, pool->sent().back().header("Content-Type:"));
    // The document's mtime of 2000 ms is kept as 2 seconds and multiplied back on the way out, so
    // the same number returns.
    EXPECT_NE(std::string::npos, pool->sent().back().body.find("<file name=\"a\" mtime=\"2000\"/>"));

    // An answer without ETag leaves a specified, empty tag, sent as an empty header.
    pool->answer("");
    f->refresh();
    EXPECT_FALSE(f->getETag().unspecified);
    EXPECT_EQ("", f->getETag().value);
    EXPECT_EQ("a", f->getName());  // the empty body changed nothing
    f->save();
    // The header is handed over as "If-Match;" when its value is empty and as "If-Match:"
    // otherwise. Checking both spellings tells an empty tag from a missing header.
    EXPECT_EQ("", pool->sent().back().header("If-Match;"));
    EXPECT_FALSE(pool->sent().back().hasHeader("If-Match:"));

    // A copy starts unspecified.
    File copy(*f);
    // At this point f holds a specified, empty tag, so an unspecified one here shows that the copy
    // did not take it over.
    EXPECT_TRUE(copy.getETag().unspecified);
}

// Builds a body longer than the logged part and puts the one link that matters at its end. Finding
// that link proves the parser saw the whole body, while the log line holds just its beginning.
TEST_F(RestDocuments, AcceptHeaderIsTheMediaTypeAndLargeBodiesAreLoggedInPart)
{
    std::string links;
    // 20000 bytes is safely past the 16384 that are logged, so the data link added afterwards lies
    // beyond the cut.
    while (links.size() < 20000)
        links += "<link rel=\"unknown\" href=\"x\"/>";
    File::ptr f = file();
    pool->answer("<file name=\"start\">" + links + "<link rel=\"[rel:data]\" href=\"data\"/></file>");
    f->refresh();
    EXPECT_EQ(MediaType::kFile, pool->sent().back().header("Accept:"));
    // A relative href replaces the last path segment: "data" against files/f1 gives files/data,
    // not files/f1/data.
    EXPECT_EQ(kBase + "files/data", f->getDataUri());  // parsed whole
    bool logged = false;
    for (const std::string& l : sink->lines)
        if (l.find("<file name=\"start\">") != std::string::npos) {
            logged = true;
            // CaptureSink puts the category and level in front of the message, so that prefix is
            // taken off before the message length is compared.
            EXPECT_EQ(16384u, l.size() - std::string("tarvik:rest 6 ").size());
        }
    EXPECT_TRUE(logged);

    // No media type: no Accept header (the uploader).
    FileUploader up(Voveri::URI(kBase + "up"), pool, 4);
    // Two bytes do not fill the buffer of four, so the request goes out at flush() and not here.
    up.write("ab", 2);
    up.flush();
    EXPECT_FALSE(pool->sent().back().hasHeader("Accept:"));
}

TEST_F(RestDocuments, LinksResolveAgainstTheDocumentAndMatchExactly)
{
    File::ptr f(new File(Voveri::URI("https://svc.test/a/b/c"), pool));
    pool->answer(
        "<file><link rel=\"up\" href=\"../x\"/><link rel=\"data\" href=\"/wrong\"/>"
        "<link rel=\"[rel:data]\" href=\"https://other.test:8443/content?v=1\"/>"
        "<link rel=\"[rel:rm]\" href=\"\"/><link rel=\"predecessor-version\" href=\"v/1\"/>"
        "<link href=\"v/3\" rel=\"successor-version\"/></file>");
    // Set before refresh() so that the document's empty href has a value to overwrite. The check
    // below shows that it is left alone.
    f->setRmUri(Voveri::URI("https://svc.test/keep"));
    f->refresh();
    EXPECT_EQ("https://svc.test/a/x", f->getUpUri().toString());
    EXPECT_EQ("https://other.test:8443/content?v=1", f->getDataUri());
    EXPECT_EQ("https://svc.test/keep", f->getRmUri().toString());  // empty href ignored
    ASSERT_TRUE(f->getPredecessor());
    EXPECT_EQ("https://svc.test/a/b/v/1", f->getPredecessor()->getUri().toString());
    EXPECT_EQ("https://svc.test/a/b/v/3", f->getSuccessor()->getUri().toString());
    EXPECT_TRUE(f->getSuccessor()->getETag().unspecified);
    // A file that has read no document has no version links, and the getter returns null, so
    // callers must test the pointer before using it.
    EXPECT_FALSE(file()->getPredecessor());
}

TEST_F(RestDocuments, ALinkThatIsNoUriIsABadDocument)
{
    // An unclosed bracket in the host, a bare space and a broken percent escape. Each must surface
    // as the parser's exception, so callers of refresh() have a single type to handle for a bad
    // document.
    for (const char* href : {"http://[bad", "a b", "%zz"}) {
        SCOPED_TRACE(href);
        File::ptr f = file();
        pool->answer(std::string("<file><link rel=\"[rel:data]\" href=\"") + href + "\"/></file>");
        EXPECT_THROW(f->refresh(), XmlParsingException);
    }
}

// Times arrive in milliseconds and are kept in whole seconds, rounded down: -1500 becomes -2,
// where plain integer division would give -1. Numbers must be complete and in range, so "12abc",
// an empty value and anything past the type's width fail the whole document.
TEST_F(RestDocuments, NumbersAndTimes)
{
    // When parses is false the remaining fields are not looked at. Otherwise, a field whose
    // attribute is absent is expected to be 0, which holds because a new File is made per case.
    struct Case {
        const char* attributes;
        bool parses;
        int64_t mtime;
        uint64_t size;
        int32_t ver;
    } cases[] = {
        {"mtime=\"1500\"", true, 1, 0, 0},
        {"mtime=\"+2999\"", true, 2, 0, 0},
        {"mtime=\"-1500\"", true, -2, 0, 0},  // before 1970: no wrap, the earlier second
        {"mtime=\"-2000\"", true, -2, 0, 0},
        {"size=\"18446744073709551615\" ver=\"4294967295\"", true, 0, 18446744073709551615ull, -1},
        {"mtime=\"12abc\"", false, 0, 0, 0},
        {"size=\"\"", false, 0, 0, 0},
        {"ver=\"4294967296\"", false, 0, 0, 0},
        {"size=\"18446744073709551616\"", false, 0, 0, 0},
        {"mver=\"x\"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        File::ptr f = file();
        pool->answer(std::string("<file ") + c.attributes + "/>");
        if (!c.parses) {
            EXPECT_THROW(f->refresh(), XmlParsingException);
            continue;
        }
        f->refresh();
        EXPECT_EQ(c.mtime, f->getMtime());
        EXPECT_EQ(c.size, f->getSize());
        // The version is read as an unsigned 32-bit number but kept signed, so 4294967295 shows up
        // as -1, and 4294967296 is the first value refused.
        EXPECT_EQ(c.ver, f->getVersion());
    }
    // The way back from seconds to milliseconds, with the sign kept for times before 1970.
    EXPECT_EQ("2000", rest::millisText(2));
    EXPECT_EQ("-3000", rest::millisText(-3));
}

TEST_F(RestDocuments, FlagsAreSetByEachDocumentAndClearedWhenItDropsThem)
{
    File::ptr f = file();
    pool->answer("<file flags=\"rx\"/>");
    f->refresh();
    EXPECT_TRUE(f->isReadOnly());
    // An unknown letter is logged and skipped; it does not stop the "r" beside it from taking
    // effect.
    EXPECT_TRUE(sink->contains("tarvik:rest 6 Unrecognized flag x!"));
    // No flags attribute at all counts the same as an empty one, so the earlier "r" has to go.
    pool->answer("<file name=\"n\"/>");
    f->refresh();
    EXPECT_FALSE(f->isReadOnly());  // a share that became writable

    Folder::ptr d = folder();
    pool->answer("<folder flags=\"sr\"/>");
    d->refresh();
    EXPECT_TRUE(d->isSyncFolder());
    EXPECT_TRUE(d->getFlags() & Folder::kReadOnlyFlag);
    pool->answer("<folder flags=\"r\"/>");
    d->refresh();
    EXPECT_FALSE(d->isSyncFolder());  // no longer a sync folder
    EXPECT_TRUE(d->isReadOnly());      // not a sync folder: its own flag, no request
    // Two refreshes of the file and two of the folder. A fifth request would mean isReadOnly() had
    // fetched a listing, which it does for a sync folder.
    EXPECT_EQ(4u, pool->sent().size());
}

// Three kinds of refusal have separate codes: forbidden printable characters, tab and line breaks,
// and bytes that are control characters, noncharacters or not valid UTF-8. An empty name passes.
TEST_F(RestDocuments, ValidateName)
{
    // The name "a?\tb" holds both a forbidden character and a tab and gets the code for the
    // character. The bytes C0 AF are a two-byte spelling of "/"; they are refused as invalid UTF-8
    // and not decoded and reported as a slash.
    struct Case {
        std::string name;
        int code;
    } cases[] = {
        {"", kNoError},
        {"plain name.txt", kNoError},
        {"caf\xC3\xA9", kNoError},
        {"a?\tb", kUploadErrorPathContainsIllegalCharacter},
        {"a:b", kUploadErrorPathContainsIllegalCharacter},
        {"a|b", kUploadErrorPathContainsIllegalCharacter},
        {"a/b", kUploadErrorPathContainsIllegalCharacter},
        {"a\\b", kUploadErrorPathContainsIllegalCharacter},
        {"a\"b<c>*", kUploadErrorPathContainsIllegalCharacter},
        {"tab\there", kUploadErrorPathContainsIllegalWhitespace},
        {"line\n", kUploadErrorPathContainsIllegalWhitespace},
        {"cr\r", kUploadErrorPathContainsIllegalWhitespace},
        {"ctl\x01", kUploadErrorPathContainsInvalidCharacter},
        {"nonchar\xEF\xBF\xBE", kUploadErrorPathContainsInvalidCharacter},   // U+FFFE
        {"latin1 caf\xE9", kUploadErrorPathContainsInvalidCharacter},         // not UTF-8
        {"overlong \xC0\xAF", kUploadErrorPathContainsInvalidCharacter},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, Item::validateName(c.name)) << c.name;
}

TEST_F(RestDocuments, RequestsRefuseNamesThatAreNotUtf8BeforeNormalising)
{
    Folder::ptr d = folder();
    // Both links are set so that a missing link cannot be the reason why no request is sent.
    d->setLsUri(Voveri::URI(kBase + "folders/d1/ls"));
    d->setMvUri(Voveri::URI(kBase + "folders/d1/mv"));
    EXPECT_THROW(d->createFolder("caf\xE9", 1), InvalidValueException);
    EXPECT_THROW(d->createFile("x\x01", 1, "", 0, boost::shared_ptr<FileUploader>()), InvalidValueException);
    EXPECT_THROW(d->moveItem(file(), 1, "caf\xE9"), InvalidValueException);
    // The check comes before any traffic, so a refused name leaves nothing half done on the
    // server.
    EXPECT_TRUE(pool->sent().empty());
}

// Follows one file from creation through an update to a refused update, with a folder created in
// between. The tag from each successful answer is what the next update sends, so the order of the
// steps matters.
TEST_F(RestDocuments, CreateAndUpdateDocuments)
{
    Folder::ptr d = folder();
    d->setLsUri(Voveri::URI("ls"));  // relative: sent as is, the answer resolves against the folder
    boost::shared_ptr<FileUploader> up(new FileUploader(Voveri::URI(kBase + "uploads/s/3"), pool, 4));

    // The name is sent in NFC (e + combining acute becomes U+00E9, written as a reference).
    pool->answer("<file id=\"n1\" name=\"cafe\xCC\x81\"><link rel=\"self\" href=\"files/n1\"/></file>", 201,
                 {{"ETag:", "\"e1\""}});
    File::ptr created = d->createFile("cafe\xCC\x81", 2, "h5", 5, up);
    // Refers to an entry inside the pool's record, so it is read before the next request is made.
    const LmrTest::SentRequest& post = pool->sent().back();
    EXPECT_EQ(Connection::POST, post.method);
    EXPECT_EQ(MediaType::kFile, post.header("Content-Type:"));
    EXPECT_FALSE(post.hasHeader("Accept:"));
    EXPECT_NE(std::string::npos,
              post.body.find("<file name=\"caf&#xE9;\" mtime=\"2000\" upload=\"" + kBase +
                             "uploads/s/3\" hash=\"h5\" size=\"5\"/>"))
        << post.body;
    EXPECT_EQ(post.body.size(), post.bodySize);
    // The href "files/n1" is resolved against folders/d1, whose last segment drops out, which
    // gives folders/files/n1.
    EXPECT_EQ(kBase + "folders/files/n1", created->getUri().toString());
    // The answer spells the name with a separate accent, yet the item holds the composed form.
    // Names can then be compared byte by byte.
    EXPECT_EQ("caf\xC3\xA9", created->getName());
    EXPECT_EQ("\"e1\"", created->getETag().value);

    // A new version of an empty file names no upload; If-Match carries the tag.
    pool->answer("<file ver=\"2\"/>", 200, {{"ETag:", "\"e2\""}});
    // An uploader is passed, but with size 0 it is ignored and the body has no upload attribute.
    created->update(3, "", 0, up);
    const LmrTest::SentRequest& put = pool->sent().back();
    EXPECT_EQ(Connection::PUT, put.method);
    EXPECT_EQ("\"e1\"", put.header("If-Match:"));
    EXPECT_NE(std::string::npos, put.body.find("<file name=\"caf&#xE9;\" mtime=\"3000\" hash=\"\" size=\"0\"/>"))
        << put.body;
    EXPECT_EQ(2, created->getVersion());
    EXPECT_EQ("\"e2\"", created->getETag().value);

    pool->answer(folderDoc("d2", "sub"), 201);
    // The time -1 is one second before 1970 and goes out as -1000, without wrapping to a huge
    // unsigned number.
    Folder::ptr sub = d->createFolder("sub", -1);
    EXPECT_EQ(MediaType::kFolder, pool->sent().back().header("Accept:"));
    EXPECT_NE(std::string::npos, pool->sent().back().body.find("<folder name=\"sub\" mtime=\"-1000\"/>"));
    EXPECT_EQ("d2", sub->getId());
    EXPECT_EQ("https://svc.test/data/api/folders/d2/ls", sub->getLsUri().toString());

    // A stale tag is the server's 412.
    pool->answer("", 412);
    EXPECT_THROW(created->update(4, "h", 1, up), ResourceModifiedException);
    // The refused update leaves the item as the last good answer made it, still at version 2.
    EXPECT_EQ(2, created->getVersion());
}

TEST_F(RestDocuments, RemoveAndDownload)
{
    File::ptr f = file();
    f->setRmUri(Voveri::URI(kBase + "files/f1/rm"));
    f->setDataUri(Voveri::URI(kBase + "files/f1/data"));
    f->remove();
    EXPECT_EQ(Connection::POST, pool->sent().back().method);
    EXPECT_EQ(0u, pool->sent().back().bodySize);
    EXPECT_FALSE(pool->sent().back().hasHeader("Content-Type:"));
    pool->answer("", 404);
    EXPECT_THROW(f->remove(), NotFoundException);

    // The length is given because the content has a zero byte in the middle. Built from the
    // literal alone, the string would stop after "bin" and the test would miss a download that
    // does the same.
    pool->answer(std::string("bin\0ary", 7));
    const std::vector<unsigned char> content = f->download();
    EXPECT_EQ(std::string("bin\0ary", 7), std::string(content.begin(), content.end()));
    EXPECT_EQ(MediaType::kContent, pool->sent().back().header("Accept:"));
    EXPECT_EQ(kBase + "files/f1/data", pool->sent().back().url);
}

TEST_F(RestDocuments, ListingEntriesFlagsAndSyncLink)
{
    Folder::ptr d = folder();
    d->setLsUri(Voveri::URI(kBase + "folders/d1/ls"));
    // The unknown flag "x" does not hide the "r" after it. From folders/d1/ls the two steps up in
    // the sync href lead to /data/api/, which gives sync/d1/0.
    pool->answer("<listing flags=\"xr\"><link rel=\"[rel:sync]\" href=\"../../sync/d1/0\"/>" +
                 fileDoc("f1", "a", "<link rel=\"[rel:data]\" href=\"files/f1/data\"/>") + folderDoc("d2", "b") +
                 "<file id=\"f3\" name=\"c\"/></listing>");
    std::vector<std::string> names;
    // Taking end() first shows that it sends nothing: the single queued answer must still be there
    // for begin().
    const FolderIterator last = d->end();
    FolderIterator it = d->begin();
    EXPECT_TRUE(it.isReadOnly());
    EXPECT_EQ(MediaType::kListing, pool->sent().back().header("Accept:"));
    for (; it != last; ++it)
        names.push_back((*it)->getName() + ((*it)->isFolder() ? "/" : ""));
    EXPECT_EQ((std::vector<std::string>{"a", "b/", "c"}), names);
    // begin() also stores the listing's sync link in the folder, which is where getDelta() later
    // starts from.
    EXPECT_EQ("https://svc.test/data/api/sync/d1/0", d->getSyncUri());

    // A listing link of the entry resolves against the listing's URI.
    pool->answer("<listing>" + fileDoc("f1", "a", "<link rel=\"[rel:data]\" href=\"data\"/>") + "</listing>");
    // begin() fetches the listing afresh, so the read-only flag seen the first time does not
    // linger.
    FolderIterator again = d->begin();
    EXPECT_FALSE(again.isReadOnly());
    // With the listing at folders/d1/ls, "data" becomes folders/d1/data. Resolving against the
    // entry's own URI would have given files/data.
    EXPECT_EQ(kBase + "folders/d1/data", boost::static_pointer_cast<File>(*again)->getDataUri());
    EXPECT_TRUE((*again)->getETag().unspecified);

    // Empty listing, and a listing without a sync link.
    Folder::ptr e = folder("folders/e");
    // A different folder is used because d already holds a sync URI from the listings above.
    e->setLsUri(Voveri::URI(kBase + "folders/e/ls"));
    pool->answer("<listing/>");
    EXPECT_FALSE(e->begin() != e->end());
    EXPECT_EQ("", e->getSyncUri());
    // No listing link: no request.
    const size_t before = pool->sent().size();
    // Without a listing link begin() equals end(), even between two separate folder objects, so a
    // loop over such a folder ends at once.
    EXPECT_FALSE(folder("folders/none")->begin() != folder("folders/none")->end());
    EXPECT_EQ(before, pool->sent().size());
}

TEST_F(RestDocuments, ReadOnlyOfASyncFolderComesFromItsListing)
{
    // The folder's own flags hold just "s", so a true result can come only from the "r" in the
    // listing that isReadOnly() fetches.
    Folder::ptr d = folder();
    pool->answer("<folder flags=\"s\"><link rel=\"[rel:ls]\" href=\"d1/ls\"/></folder>");
    d->refresh();
    pool->answer("<listing flags=\"r\"/>");
    EXPECT_TRUE(d->isReadOnly());
    EXPECT_EQ(kBase + "folders/d1/ls", pool->sent().back().url);
}

// A page is read by where its elements stand: items under deletes and changes become events, while
// an item directly under delta is ignored. The next link counts at the top level only, so the ones
// nested in an item or in deletes must not move the folder's position.
TEST_F(RestDocuments, ChangeFeedPages)
{
    const std::string deletes = "<deletes>" + fileDoc("f1", "gone") + "<link rel=\"next\" href=\"wrong\"/></deletes>";
    const std::string changes = "<changes>" + folderDoc("d2", "new", "<link rel=\"next\" href=\"wrong2\"/>") +
                                "</changes>";
    const std::string stray = "<file id=\"stray\"/>";
    // Runs the page with deletes first and then with changes first, to show that neither block
    // depends on the other having been read.
    for (int order = 0; order < 2; ++order) {
        Folder::ptr d = folder();
        d->setSyncUri(kBase + "sync/d1/5");
        pool->answer("<delta>" + stray + (order ? changes + deletes : deletes + changes) +
                     "<link rel=\"next\" href=\"6\"/></delta>");
        const Delta page = d->getDelta();
        EXPECT_EQ(MediaType::kDelta, pool->sent().back().header("Accept:"));
        EXPECT_EQ(kBase + "sync/d1/5", pool->sent().back().url);
        const std::list<Event> events = page.getEvents();
        ASSERT_EQ(2u, events.size());
        // Events keep the order of the document, so which end of the list holds the deletion
        // depends on the pass.
        const Event& first = order ? events.back() : events.front();
        const Event& second = order ? events.front() : events.back();
        EXPECT_EQ(Event::ItemDeleted, first.type);
        EXPECT_EQ("f1", first.item->getId());
        EXPECT_FALSE(first.item->isFolder());
        EXPECT_EQ(Event::ItemChanged, second.type);
        EXPECT_TRUE(second.item->isFolder());
        EXPECT_EQ(kBase + "folders/d2", second.item->getUri().toString());
        // The href "6" replaces the last segment of sync/d1/5. A second getDelta() would go on
        // from there.
        EXPECT_EQ(kBase + "sync/d1/6", d->getSyncUri());  // the link after the items still counts
        std::ostringstream text;
        // A type number that matches neither known event still prints, as <unknown>.
        text << first << " " << Event(2, second.item);
        EXPECT_EQ("(ItemDeleted, f1) (<unknown>, d2)", text.str());
    }

    // A page without next leaves the position empty.
    Folder::ptr d = folder();
    d->setSyncUri(kBase + "sync/d1/9");
    pool->answer("<delta/>");
    // The position has to be emptied when a page has no next link; otherwise the same page would
    // be asked for again.
    EXPECT_TRUE(d->getDelta().getEvents().empty());
    EXPECT_EQ("", d->getSyncUri());

    // No position and no listing to take one from: no request at all.
    const size_t before = pool->sent().size();
    EXPECT_TRUE(d->getDelta().getEvents().empty());
    EXPECT_EQ(before, pool->sent().size());
    EXPECT_TRUE(sink->contains("has no change feed."));
}

// A chunk is posted as soon as the buffer of 4 is full, and flush() posts the rest even if it is
// empty, so in these cases the last chunk is shorter than the buffer. For 9 bytes in pieces of 3,
// "abcd" goes out during the second write, "efgh" during the third and "i" at flush().
TEST_F(RestDocuments, UploadChunks)
{
    struct Case {
        size_t bytes;
        std::vector<size_t> chunks;  // sizes posted, in order
    } cases[] = {
        {0, {0}},           // one write of nothing: an empty chunk at flush
        {3, {3}},
        {4, {4, 0}},
        {8, {4, 4, 0}},
        {9, {4, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        pool->clear();
        FileUploader up(Voveri::URI(kBase + "folders/d1/upload"), pool, 4);
        // Queues one answer more than needed, so a surplus request would still be answered and
        // then show up in the count. The first Location leads from folders/d1/upload to
        // uploads/s/1; later ones are bare numbers that replace the last segment.
        for (size_t i = 0; i <= c.chunks.size(); ++i)
            pool->answer("", 201, {{"Location:", i == 0 ? "../../uploads/s/1" : std::to_string(i + 1)}});
        std::string content;
        for (size_t i = 0; i < c.bytes; ++i)
            content += static_cast<char>('a' + i);
        // Written in pieces of 3 bytes, across chunk boundaries.
        for (size_t at = 0; at < content.size(); at += 3)
            up.write(content.data() + at, std::min<size_t>(3, content.size() - at));
        // Content of length 0 skips the loop above, but an uploader that was never written to
        // sends nothing at flush(). This call marks the upload as begun.
        if (content.empty())
            up.write("", 0);
        up.flush();
        pool->answers.clear();
        // Must stop the test on a mismatch, because the loop below indexes sent() by the expected
        // count.
        ASSERT_EQ(c.chunks.size(), pool->sent().size());
        std::string posted;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const LmrTest::SentRequest& r = pool->sent()[i];
            EXPECT_EQ(c.chunks[i], r.body.size());
            EXPECT_EQ(c.chunks[i], r.bodySize);
            EXPECT_EQ("", r.header("Content-Type:"));
            // A chunk goes to the address that the answer to the chunk before it named, so chunks
            // cannot be reordered or sent in parallel.
            EXPECT_EQ(i == 0 ? kBase + "folders/d1/upload" : kBase + "uploads/s/" + std::to_string(i), r.url);
            posted += r.body;
        }
        EXPECT_EQ(content, posted);
        EXPECT_EQ(kBase + "uploads/s/" + std::to_string(c.chunks.size()), up.getUri().toString());
    }
}

TEST_F(RestDocuments, UploadLocationRules)
{
    FileUploader never(Voveri::URI(kBase + "up"), pool, 4);
    // No write came first, so there is no chunk to post, not even an empty one.
    never.flush();
    EXPECT_TRUE(pool->sent().empty());
    EXPECT_EQ(kBase + "up", never.getUri().toString());

    FileUploader up(Voveri::URI(kBase + "up"), pool, 2);
    pool->answer("", 201);                                    // 201 without Location
    pool->answer("", 200, {{"Location:", "/elsewhere"}});     // not 201
    pool->answer("", 204, {{"Location:", "/elsewhere"}});
    // Six bytes with a buffer of 2 make three posts within this one call, which use up the three
    // answers above. None of them moves the URI: that takes both status 201 and a Location.
    up.write("abcdef", 6);
    EXPECT_EQ(3u, pool->sent().size());
    EXPECT_EQ(kBase + "up", up.getUri().toString());

    // A refused chunk leaves write; its bytes are not sent again.
    pool->answer("", 413);
    EXPECT_THROW(up.write("gh", 2), FileTooLargeException);
    pool->answer("", 402);
    EXPECT_THROW(up.write("ij", 2), QuotaFullException);
    // The body is "ij" alone, so the buffer was emptied even though the post of "gh" threw.
    EXPECT_EQ("ij", pool->sent().back().body);

    FileUploader zero(Voveri::URI(kBase + "up"), pool, 0);  // 0 cannot progress: the default
    EXPECT_EQ(FileUploader::kDefaultBufferSize, zero.getBufferSize());
}

TEST_F(RestDocuments, MoveRequestAndAnswer)
{
    Folder::ptr target = folder("folders/t");
    target->setMvUri(Voveri::URI(kBase + "folders/t/mv"));
    // The port, query and fragment show what the request keeps: the uri attribute has the path,
    // query and fragment, and leaves out scheme, host and port.
    File::ptr moved(new File(Voveri::URI("https://svc.test:8443/data/api/files/f1?v=2#x"), pool));

    pool->answer("<answer><file id=\"old\"/>" + fileDoc("f1", "new") + "</answer>", 200, {{"ETag:", "\"m\""}});
    ItemPtr result = target->moveItem(moved, 7, "ne\xCC\x81w");
    const LmrTest::SentRequest& r = pool->sent().back();
    EXPECT_EQ(kBase + "folders/t/mv", r.url);
    EXPECT_EQ(MediaType::kMoveRequest, r.header("Content-Type:"));
    EXPECT_FALSE(r.hasHeader("Accept:"));
    EXPECT_NE(std::string::npos,
              r.body.find("<movereq uri=\"/data/api/files/f1?v=2#x\" name=\"n&#xE9;w\" mtime=\"7000\"/>"))
        << r.body;
    ASSERT_TRUE(result);
    EXPECT_EQ("f1", result->getId());  // the last item wins
    // The self link is resolved against the address the move was posted to, so port 8443 of the
    // moved file does not come back.
    EXPECT_EQ(kBase + "files/f1", result->getUri().toString());
    // The answer's tag "m" is not given to the item, since the item is just one element within the
    // answer.
    EXPECT_TRUE(result->getETag().unspecified);

    pool->answer("<answer/>");
    // An answer without an item gives a null pointer and no exception, as does the empty body
    // below; callers have to check the result.
    EXPECT_FALSE(target->moveItem(moved, 7, "x"));
    pool->answer("");
    EXPECT_FALSE(target->moveItem(moved, 7, "x"));
}

// The three getters differ in when they fetch: getConfig() and getRootFolder() send their request
// at once, so their answers are queued first, while getAccount() returns an unread object that
// needs refresh().
TEST_F(RestDocuments, ServiceRootAccountAndConfiguration)
{
    TarvikResource root(Voveri::URI("https://svc.test/data/api"), pool);
    pool->answer("<tarvik><account uri=\"api/account\"/><config uri=\"https://cfg.test/c\"/>"
                 "<root uri=\"/data/api/folders/r\"/><sfs uri=\"sfs\"/><other uri=\"x\"/></tarvik>");
    root.refresh();
    EXPECT_EQ(MediaType::kRoot, pool->sent().back().header("Accept:"));
    EXPECT_EQ("https://svc.test/data/api/account", root.getAccountUri().toString());
    EXPECT_EQ("https://cfg.test/c", root.getConfigUri().toString());
    // The root URI has no trailing slash, so "api" is the segment that gets replaced: "sfs" gives
    // /data/sfs, and "api/account" has to name "api" again.
    EXPECT_EQ("https://svc.test/data/sfs", root.getSfsUri().toString());

    pool->answer("<config><maxFileSize>12abc</maxFileSize><extension>exe</extension>"
                 "<extension>.EXE</extension><extension>.Tmp</extension></config>");
    boost::shared_ptr<ConfigResource> config = root.getConfig();
    EXPECT_EQ(MediaType::kConfig, pool->sent().back().header("Accept:"));
    // A bad size limit in the configuration is logged and leaves 0, unlike a bad number in the
    // account document below, which throws.
    EXPECT_EQ(0u, config->maxFileSize);
    EXPECT_TRUE(sink->contains("sync:rest:config_resource 2 Caught bad_lexical_cast while parsing maximum file "
                               "size! Can't convert \"12abc\" to an integer."));
    // A missing leading dot is added, and the set ignores case: ".EXE" is dropped as a duplicate
    // of ".exe", with the first spelling kept. Ordered by bytes, ".Tmp" would come first, since
    // "T" sorts before "e".
    EXPECT_EQ((std::vector<std::string>{".exe", ".Tmp"}),
              std::vector<std::string>(config->extensions.begin(), config->extensions.end()));
    EXPECT_EQ(1u, config->extensions.count(".TMP"));

    Account account = root.getAccount();
    pool->answer("<account><size>10</size><quota>+20</quota></account>");
    account.refresh();
    EXPECT_EQ(10u, account.size);
    EXPECT_EQ(20u, account.quota);
    pool->answer("<account><size>many</size></account>");
    EXPECT_THROW(account.refresh(), XmlParsingException);

    pool->answer(folderDoc("r", ""));
    Folder::ptr rootFolder = root.getRootFolder();
    EXPECT_EQ("https://svc.test/data/api/folders/r", pool->sent().back().url);
    EXPECT_EQ("r", rootFolder->getId());
}

TEST_F(RestDocuments, SelectorMapsTheAnswerBackToFolders)
{
    Selector selector(Voveri::URI("https://svc.test/data/api/sfs"), pool);
    pool->answer("");
    // An empty selection is still posted, and an empty body in reply means that nothing changed.
    EXPECT_TRUE(selector.select({}).empty());
    EXPECT_NE(std::string::npos, pool->sent().back().body.find("<syncrefset/>")) << pool->sent().back().body;
    EXPECT_EQ(MediaType::kSyncRefSet, pool->sent().back().header("Content-Type:"));
    EXPECT_FALSE(pool->sent().back().hasHeader("Accept:"));

    Folder::ptr a = folder("folders/a"), b = folder("folders/b");
    a->setSyncUri("https://svc.test/data/api/sync/a/1?x=1&y=2");
    b->setSyncUri("https://svc.test/data/api/sync/b/4");
    // Tests how references are matched to folders: relative and absolute-path forms resolve to the
    // same URI, unknown ones are skipped, and the twice-escaped "&amp;amp;" still finds a.
    pool->answer("<syncrefset><syncref uri=\"sync/b/4\"/><syncref uri=\"https://svc.test/unknown\"/>"
                 "<syncref uri=\"sync/a/1?x=1&amp;amp;y=2\"/><syncref uri=\"/data/api/sync/b/4\"/></syncrefset>");
    const std::list<Folder::ptr> changed = selector.select({a, b});
    EXPECT_NE(std::string::npos,
              pool->sent().back().body.find("<syncrefset><syncref uri=\"https://svc.test/data/api/sync/a/1?x=1&amp;"
                                            "y=2\"/><syncref uri=\"https://svc.test/data/api/sync/b/4\"/>"))
        << pool->sent().back().body;
    // The result follows the order of the answer and keeps repeats, so b appears twice; a caller
    // that wants each folder once must filter the list.
    EXPECT_EQ((std::list<Folder::ptr>{b, a, b}), changed);
}

TEST_F(RestDocuments, PathsAndLookUps)
{
    // n in b in a below the root: one GET per ancestor.
    File::ptr n = file("files/n");
    n->setName("n");
    n->setUpUri(Voveri::URI(kBase + "folders/b"));
    pool->answer("<folder name=\"b\"><link rel=\"up\" href=\"a\"/></folder>");
    pool->answer("<folder name=\"a\"><link rel=\"up\" href=\"root\"/></folder>");
    pool->answer("<folder name=\"\"/>");
    // The walk up ends at the folder without an up link, whose empty name adds no leading slash to
    // the path.
    EXPECT_EQ("a/b/n", n->getPath());
    EXPECT_EQ(3u, pool->sent().size());

    Folder::ptr root = folder("folders/root");
    root->setLsUri(Voveri::URI(kBase + "folders/root/ls"));
    // The names differ from the paths below in case and in how the accent is encoded, so a match
    // proves that both are evened out before comparing.
    const std::string rootListing = "<listing>" + fileDoc("f0", "readme.txt") + folderDoc("a", "Caf\xC3\xA9") +
                                    "</listing>";
    const std::string aFolder = folderDoc("a", "Caf\xC3\xA9");
    const std::string aListing = "<listing>" + fileDoc("f1", "b") + "</listing>";
    // The number of answers is also the number of requests expected. Going down into a folder
    // costs two, the folder and its listing, while a folder found as the last piece is returned as
    // the listing gave it. A leading slash gives null without a request, although an empty piece
    // further in is skipped.
    struct Case {
        const char* path;
        std::vector<std::string> answers;
        const char* id;  // "" for null
    } cases[] = {
        {"Readme.TXT", {rootListing}, "f0"},
        {"cafe\xCC\x81//B", {rootListing, aFolder, aListing}, "f1"},  // NFD, empty piece, case
        {"CAFE\xCC\x81/", {rootListing}, "a"},                        // trailing piece ignored
        {"/a", {}, ""},
        {"readme.txt/x", {rootListing}, ""},
        {"missing/b", {rootListing}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        pool->clear();
        for (const std::string& a : c.answers)
            pool->answer(a);
        ItemPtr found = root->findItem(c.path);
        EXPECT_EQ(std::string(c.id), found ? found->getId() : std::string());
        EXPECT_EQ(c.answers.size(), pool->sent().size());
        pool->answers.clear();
    }
}

// Visits the starting folder, then all entries of a listing before going into any of the folders
// found there. Depth first would give root, a, a1, f, b.
TEST_F(RestDocuments, WalkIsBreadthFirst)
{
    Folder::ptr root = folder("folders/root");
    root->setName("root");
    root->setLsUri(Voveri::URI(kBase + "folders/root/ls"));
    // The answers are queued in the order the folders are opened: root, a, then b. Entries already
    // carry their listing links, so no folder is fetched on its own.
    pool->answer("<listing>" + folderDoc("a", "a") + fileDoc("f", "f") + folderDoc("b", "b") + "</listing>");
    pool->answer("<listing>" + fileDoc("a1", "a1") + "</listing>");
    pool->answer("<listing/>");
    std::vector<std::string> seen;
    root->walk([&seen](ItemPtr item) { seen.push_back(item->getName()); });
    EXPECT_EQ((std::vector<std::string>{"root", "a", "f", "b", "a1"}), seen);

    // walk() hands out a shared pointer to the starting folder itself. An object on the stack is
    // not owned by one, so it throws; folders to be walked must be created through Folder::ptr.
    Folder loose(Voveri::URI(kBase + "x"), pool);
    EXPECT_THROW(loose.walk([](ItemPtr) {}), boost::bad_weak_ptr);
}

}  // namespace
