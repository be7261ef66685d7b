// The documents and operations of the sync service as a client sees them.
#include "tests/service/server/xml_reader.h"
#include "tests/service/test_client.h"
#include "tests/service/test_service_fixture.h"

#include <openssl/sha.h>

#include <regex>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace LmrTest {
namespace {

// Speaks to the test service as a bare HTTP client with hand-written XML, and checks statuses,
// headers and documents. Answers become a Doc, which holds the elements as a flat list with
// depths; the links found there give the address of the next request. A file is made by posting
// chunks from one Location to the next and then posting a file document that names the last
// Location. Tests also change the service directly through service, as another device would, and
// then look for the change in documents and feeds.
const std::string kType = "application/vnd.corvane.lmr.data";
// With an empty kind the dot goes too: typeOf("") ends in .data+xml, typeOf("file") in
// .data.file+xml.
std::string typeOf(const std::string& kind) {
    return kind.empty() ? kType + "+xml" : kType + "." + kind + "+xml";
}

// Gives 64 lower-case digits, the high half of each byte first. The tests compare this as text
// with the hash attribute, so the case of the digits counts.
std::string sha256(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char c : md) {
        h += hex[c >> 4];
        h += hex[c & 15];
    }
    return h;
}

// els is in document order, and nesting shows in depth alone: what lies inside an element is the
// run of deeper elements that follows it. For a body that is empty or not XML, els is empty; link
// then gives an empty string, while root throws through at(0).
struct Doc {
    HttpAnswer answer;
    std::vector<XmlElement> els;

    const XmlElement& root() const { return els.at(0); }
    // href of the first link with that rel directly inside element `at`.
    std::string link(const std::string& rel, size_t at = 0) const {
        // The loop ends at the first element no deeper than the starting one, which is where its
        // content ends. The test for exactly one level deeper passes over links of nested
        // elements, such as those of a file within a listing.
        for (size_t i = at + 1; i < els.size() && els[i].depth > els[at].depth; ++i)
            if (els[i].depth == els[at].depth + 1 && els[i].name == "link" && els[i].get("rel") == rel)
                return els[i].get("href");
        return std::string();
    }
    std::vector<size_t> all(const std::string& name) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < els.size(); ++i)
            if (els[i].name == name)
                out.push_back(i);
        return out;
    }
    // Index of the first element `name` inside the element `container`.
    std::vector<size_t> inside(const std::string& container, const std::string& name) const {
        // Goes through each container of that name and takes all its direct children called name.
        // An index found here can be used with els and as the second argument of link.
        std::vector<size_t> out;
        for (size_t c : all(container))
            for (size_t i = c + 1; i < els.size() && els[i].depth > els[c].depth; ++i)
                if (els[i].depth == els[c].depth + 1 && els[i].name == name)
                    out.push_back(i);
        return out;
    }
};

class DocumentsTest : public TestServiceFixture {
protected:
    std::unique_ptr<HttpClient> client;

    void SetUp() override {
        TestServiceFixture::SetUp();
        client.reset(new HttpClient(service.caPemPath()));
    }

    std::string url(const std::string& ref) {
        // Links may be absolute or begin with a path; only the latter get the base URL in front.
        // The test looks at the first four characters alone.
        return ref.compare(0, 4, "http") == 0 ? ref : service.baseUrl() + ref;
    }
    std::string auth() { return "Authorization: " + service.authorization(); }

    Doc parse(HttpAnswer a) {
        Doc d;
        d.answer = a;
        std::string error;
        // File contents and plain error texts are left unread. A document that does not parse
        // marks the test as failed but still returns, so the caller's checks run on what was read.
        if (!a.body.empty() && a.header("Content-Type").find("xml") != std::string::npos) {
            EXPECT_TRUE(readXmlElements(a.body, d.els, error)) << error << "\n" << a.body;
        }
        return d;
    }
    Doc get(const std::string& ref, const std::string& accept = "") {
        std::vector<std::string> h{auth()};
        if (!accept.empty())
            h.push_back("Accept: " + accept);
        return parse(client->get(url(ref), h));
    }
    Doc post(const std::string& ref, const std::string& type, const std::string& body) {
        std::vector<std::string> h{auth(), "Content-Type: " + type};
        return parse(client->request("POST", url(ref), h, body));
    }
    Doc put(const std::string& ref, const std::string& type, const std::string& body, const std::string& ifMatch) {
        // "If-Match;" is how libcurl sends a header with an empty value.
        std::vector<std::string> h{auth(), "Content-Type: " + type, ifMatch.empty() ? "If-Match;" : "If-Match: " + ifMatch};
        return parse(client->request("PUT", url(ref), h, body, true));
    }

    Doc rootFolder() {
        Doc sr = get("/data/api");
        // The root folder's address is taken from the service root document on each call, so this
        // also works after a reset has given the root another id.
        for (const auto& e : sr.els)
            if (e.name == "root")
                return get(e.get("uri"), typeOf("folder"));
        ADD_FAILURE() << "no root";
        return Doc();
    }

    // The file of the upload session that a chunk URI (".../uploads/<session>/<n>") names.
    std::string sessionFile(const std::string& chunk) {
        // For ".../uploads/S/2" the first cut removes "/2" and the second keeps what follows the
        // last slash, "S". The chunk number therefore does not matter: each URI of a session leads
        // to the same file.
        std::string sid = chunk.substr(0, chunk.rfind('/'));
        sid = sid.substr(sid.rfind('/') + 1);
        return service.stateDir() + "/uploads/" + sid + ".data";
    }

    // Posts content in chunks; returns the URI that names the finished upload.
    std::string upload(const Doc& folder, const std::vector<std::string>& chunks) {
        // The first chunk goes to the folder's upload link, each later one to the Location of the
        // answer before. The URI returned is therefore also the place where one more chunk could
        // be posted; tests use it both to finish and to go on.
        std::string next = folder.link("[rel:upload]");
        for (const auto& c : chunks) {
            // A header name with a colon and no value tells libcurl to leave out the Content-Type
            // it would add by itself.
            HttpAnswer a = client->request("POST", url(next), {auth(), "Content-Type:"}, c);
            EXPECT_EQ(201, a.status) << a.body;
            next = a.header("Location");
            EXPECT_FALSE(next.empty());
        }
        return next;
    }

    Doc createFile(const Doc& folder, const std::string& name, const std::string& content, long long mtime) {
        // Empty content posts no chunk, and the document then has no upload attribute, only the
        // hash of nothing and size 0.
        std::string loc = content.empty() ? "" : upload(folder, {content});
        // The name goes into the XML as it stands, so callers may not pass characters that need
        // escaping there, such as & or a quote.
        std::string doc = "<?xml version=\"1.0\"?>\n<file name=\"" + name + "\" mtime=\"" + std::to_string(mtime) +
                          "\"" + (loc.empty() ? "" : " upload=\"" + url(loc) + "\"") + " hash=\"" +
                          sha256(content) + "\" size=\"" + std::to_string(content.size()) + "\"/>\n";
        return post(folder.link("[rel:ls]"), typeOf("file"), doc);
    }

    Doc createFolder(const Doc& folder, const std::string& name) {
        return post(folder.link("[rel:ls]"), typeOf("folder"),
                    "<?xml version=\"1.0\"?>\n<folder name=\"" + name + "\" mtime=\"1000\"/>\n");
    }
};

TEST_F(DocumentsTest, ServiceRootAccountAndConfiguration) {
    service.setExtensions({".exe", "tmp"});
    service.setQuota(5000);
    service.setMaxFileSize(4000);
    service.createFile("a.bin", std::string(123, 'a'));
    Doc sr = get("/data/api", typeOf(""));
    EXPECT_EQ(200, sr.answer.status);
    EXPECT_EQ(typeOf(""), sr.answer.header("Content-Type"));
    std::map<std::string, std::string> uris;
    for (const auto& e : sr.els)
        if (e.has("uri"))
            uris[e.name] = e.get("uri");
    // Exactly four elements of the service root carry a uri; one more would mean a new entry point
    // that this test does not know.
    ASSERT_EQ(4u, uris.size());
    for (const char* n : {"account", "config", "root", "sfs"})
        EXPECT_EQ(0u, uris[n].find(service.serviceRootUrl())) << n;

    Doc account = get(uris["account"], typeOf("account"));
    EXPECT_EQ(typeOf("account"), account.answer.header("Content-Type"));
    EXPECT_NE(std::string::npos, account.answer.body.find("<size>123</size><quota>5000</quota>"));

    Doc config = get(uris["config"], typeOf("config"));
    EXPECT_EQ(typeOf("config"), config.answer.header("Content-Type"));
    // Extensions come back as they were set, tmp still without its dot; adding one is left to the
    // client.
    EXPECT_NE(std::string::npos,
              config.answer.body.find("<maxFileSize>4000</maxFileSize><extension>.exe</extension>"
                                      "<extension>tmp</extension>"));

    // A wrong Accept is refused; a wrong method too.
    EXPECT_EQ(406, get(uris["account"], typeOf("config")).answer.status);
    EXPECT_EQ(405, post(uris["account"], typeOf("account"), "<account/>").answer.status);
    EXPECT_EQ(404, get("/data/api/nothing").answer.status);
}

TEST_F(DocumentsTest, FolderAndFileDocuments) {
    Doc root = rootFolder();
    ASSERT_EQ(200, root.answer.status);
    EXPECT_EQ("folder", root.root().name);
    EXPECT_EQ("s", root.root().get("flags"));
    EXPECT_FALSE(root.root().has("parent_id"));
    // The pattern of a random UUID: the third group begins with 4 and the fourth with 8, 9, a or
    // b.
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(root.root().get("id"), uuid));
    // The quotes belong to the tag, and the match covers the whole value, so a weak tag with W/ in
    // front would fail.
    EXPECT_TRUE(std::regex_match(root.answer.header("ETag"), std::regex("\"[^\"]+\"")));
    for (const char* rel : {"self", "[rel:ls]", "[rel:upload]", "[rel:mv]"})
        EXPECT_FALSE(root.link(rel).empty()) << rel;
    // The root has no parent and cannot be removed, and clients learn this from the missing links.
    EXPECT_TRUE(root.link("up").empty());
    EXPECT_TRUE(root.link("[rel:rm]").empty());

    Doc file = createFile(root, "Notes.txt", "hello world", -1234567);
    ASSERT_EQ(201, file.answer.status) << file.answer.body;
    EXPECT_EQ(typeOf("file"), file.answer.header("Content-Type"));
    const XmlElement& f = file.root();
    EXPECT_EQ("file", f.name);
    EXPECT_TRUE(std::regex_match(f.get("id"), uuid));
    EXPECT_EQ(root.root().get("id"), f.get("parent_id"));
    EXPECT_EQ("Notes.txt", f.get("name"));
    EXPECT_EQ("-1234567", f.get("mtime"));  // stored and returned unchanged
    EXPECT_EQ("1", f.get("ver"));
    EXPECT_EQ("11", f.get("size"));
    EXPECT_EQ(sha256("hello world"), f.get("hash"));
    EXPECT_FALSE(f.has("flags"));
    for (const char* rel : {"self", "up", "[rel:data]", "[rel:rm]"})
        EXPECT_FALSE(file.link(rel).empty()) << rel;
    EXPECT_TRUE(file.link("predecessor-version").empty());
    // The texts of the two links are equal, so a client can find the parent by comparing URIs.
    EXPECT_EQ(root.link("self"), file.link("up"));

    Doc again = get(file.link("self"), typeOf("file"));
    EXPECT_EQ(file.answer.header("ETag"), again.answer.header("ETag"));
    // The two blanks before the value are optional white space in HTTP; the service has to ignore
    // them.
    HttpAnswer data = client->get(url(file.link("[rel:data]")), {auth(), "Accept:  application/octet-stream"});
    EXPECT_EQ(200, data.status);
    EXPECT_EQ("hello world", data.body);
    EXPECT_EQ("application/octet-stream", data.header("Content-Type"));

    Doc sub = createFolder(root, "Sub");
    ASSERT_EQ(201, sub.answer.status);
    EXPECT_EQ(typeOf("folder"), sub.answer.header("Content-Type"));
    EXPECT_FALSE(sub.link("[rel:rm]").empty());
    EXPECT_EQ(root.link("self"), sub.link("up"));
}

TEST_F(DocumentsTest, ChunkedUploadFollowsLocationAndIsChecked) {
    Doc root = rootFolder();
    std::string content = std::string(70000, 'x') + "tail";
    // Chunks of 50000, 20004 and 0 bytes: the empty last one has to be taken like the others and
    // leave the content as it is.
    std::string loc = upload(root, {content.substr(0, 50000), content.substr(50000), ""});
    // Each refused row changes one thing against the accepted ones: the hash, the size, or the
    // position within the session. The upload is complete in all of them, so 400 can come from
    // that one difference only.
    struct Case {
        std::string uploadRef, hash, size;
        long status;
    } cases[] = {
        {url(loc), sha256(content), std::to_string(content.size()), 201},
        // Again with the same upload (a retry after a conflict) under another name.
        {loc, sha256(content), std::to_string(content.size()), 201},
        {loc, sha256("other"), std::to_string(content.size()), 400},
        {loc, sha256(content), "5", 400},
        {loc.substr(0, loc.rfind('/')) + "/1", sha256(content), std::to_string(content.size()), 400},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row gets a name of its own, so that a name already taken cannot answer 409 in place
        // of the status expected.
        std::string doc = "<file name=\"up" + std::to_string(n++) + "\" mtime=\"5000\" upload=\"" + c.uploadRef +
                          "\" hash=\"" + c.hash + "\" size=\"" + c.size + "\"/>";
        Doc d = post(root.link("[rel:ls]"), typeOf("file"), doc);
        EXPECT_EQ(c.status, d.answer.status) << doc << "\n" << d.answer.body;
        if (d.answer.status == 201) {
            EXPECT_EQ(content, client->get(url(d.link("[rel:data]")), {auth()}).body);
        }
    }
    // Chunks must come in order; an empty file needs no upload.
    HttpAnswer stale = client->request("POST", url(loc.substr(0, loc.rfind('/')) + "/1"), {auth()}, "x");
    // Three chunks were taken, so position 1 is behind the session and a chunk sent there is
    // refused, not written over the old one.
    EXPECT_EQ(409, stale.status);
    Doc empty = createFile(root, "empty", "", 0);
    EXPECT_EQ(201, empty.answer.status);
    EXPECT_EQ(sha256(""), empty.root().get("hash"));
    EXPECT_EQ("", client->get(url(empty.link("[rel:data]")), {auth()}).body);
}

TEST_F(DocumentsTest, LargeChunksAreStoredWhateverCameBetweenThem) {
    // Chunks large enough to be read straight into the request, hashed and
    // written while they arrive, with what can come between two of them: a
    // stale chunk, a chunk refused by a fault and sent again, a restart, and
    // bytes after the last chunk in the session's file that no chunk taken
    // holds (as a kill between a chunk's write and its record leaves them).
    enum Kind { Post, Stale, Refused, Restart, Leftover };
    struct Step {
        Kind kind;
        size_t size;
    };
    // The case with the longer leftover shows why cutting matters. The first chunk ends at 300000
    // and the stray bytes reach 1200000; the next chunk, written over them, ends at 600000.
    // Without a cut, 600000 stray bytes would stay behind it.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in-a-row", {{Post, 300000}, {Post, 700000}, {Post, 1000}}},
        {"stale-between", {{Post, 300000}, {Post, 300000}, {Stale, 400000}, {Post, 400000}}},
        {"refused-first", {{Refused, 300000}, {Post, 300000}, {Post, 300000}}},
        {"refused-later", {{Post, 300000}, {Refused, 500000}, {Post, 500000}}},
        {"restart-between", {{Post, 300000}, {Restart, 0}, {Post, 300000}, {Post, 300000}}},
        {"leftover-then-restart", {{Post, 300000}, {Leftover, 200000}, {Restart, 0}, {Post, 300000}}},
        {"leftover-longer-than-next", {{Post, 300000}, {Leftover, 900000}, {Post, 300000}, {Post, 1000}}},
        {"leftover-at-the-end", {{Post, 300000}, {Post, 300000}, {Leftover, 1000}}},
    };
    // A fixed seed makes each run send the same bytes. The lambda holds it by reference, so each
    // call goes on in the sequence and no two chunks repeat each other.
    uint32_t seed = 7;
    auto bytes = [&seed](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 23 to 30, because the low bits of such a generator repeat after a short
            // period.
            c = static_cast<char>(seed >> 23);
        }
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc root = rootFolder();
        // next is where the coming chunk belongs and moves on only when a chunk is taken; previous
        // is the address the last taken chunk was sent to. A Stale step therefore needs a Post
        // before it, as previous is empty until then.
        std::string content, next = root.link("[rel:upload]"), previous;
        for (const Step& step : c.steps) {
            if (step.kind == Restart) {
                service.restart();
                continue;
            }
            if (step.kind == Leftover) {
                // The temporary stream is closed at the end of this statement, so the bytes are in
                // the file before the next request. They are not added to content, and the
                // comparison at the end fails if any survive.
                std::ofstream(sessionFile(next), std::ios::binary | std::ios::app) << bytes(step.size);
                continue;
            }
            std::string chunk = bytes(step.size);
            // The fault has to hit one request only: the same chunk sent again below must be taken
            // with 201.
            if (step.kind == Refused)
                service.addFault({"POST", "*", 0, 1, 0, 503});
            HttpAnswer a = client->request("POST", url(step.kind == Stale ? previous : next), {auth(), "Content-Type:"},
                                           chunk);
            if (step.kind == Stale) {
                EXPECT_EQ(409, a.status);
                continue;
            }
            if (step.kind == Refused) {
                EXPECT_EQ(503, a.status);
                // Sent again as the engine's next try would, as the same chunk.
                a = client->request("POST", url(next), {auth(), "Content-Type:"}, chunk);
            }
            ASSERT_EQ(201, a.status) << a.body;
            // Reached by taken chunks alone, so content is what the service should hold, and its
            // hash and size go into the file document.
            content += chunk;
            previous = next;
            next = a.header("Location");
        }
        Doc f = post(root.link("[rel:ls]"), typeOf("file"),
                     "<file name=\"" + std::string(c.name) + "\" mtime=\"1\" upload=\"" + url(next) + "\" hash=\"" +
                         sha256(content) + "\" size=\"" + std::to_string(content.size()) + "\"/>");
        ASSERT_EQ(201, f.answer.status) << f.answer.body;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies, about a
        // megabyte each in the first case.
        EXPECT_TRUE(content == client->get(url(f.link("[rel:data]")), {auth()}).body);
    }
}

TEST_F(DocumentsTest, AChunkBeingReceivedHoldsItsUpload) {
    // A chunk's body goes into the session's file while it arrives: until
    // its request is done, no other chunk and no file document takes the
    // session, and a chunk whose connection drops is cut back.
    Doc root = rootFolder();
    // The sizes let the file's length tell the progress: 300000 is the first chunk alone, and
    // anything above it belongs to the second while that is still arriving.
    const std::string first(300000, 'a'), second(600000, 'b');
    const std::string next = upload(root, {first});
    const std::string file = sessionFile(next);

    std::mutex m;
    std::condition_variable cv;
    bool drop = false;
    // Carries pointers to locals of the test into the read callback. They stay valid because the
    // thread is joined before the test returns.
    struct Sender {
        const std::string* body;
        size_t sent;
        std::mutex* m;
        std::condition_variable* cv;
        bool* drop;
    } sender{&second, 0, &m, &cv, &drop};
    std::thread partial([&] {
        CURL* c = curl_easy_init();
        curl_slist* h = curl_slist_append(nullptr, auth().c_str());
        h = curl_slist_append(h, "Content-Type:");
        // Takes out the Expect header that libcurl may add to a large body, which would make it
        // wait for a 100 answer before sending.
        h = curl_slist_append(h, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, url(next).c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, service.caPemPath().c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        // The upload option makes libcurl stream the body from the read callback but would send
        // PUT; this changes the method's name and keeps the streaming.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "POST");
        // Announces all 600000 bytes although the callback hands over 300000, so the service goes
        // on waiting for the rest and the request stays open.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(second.size()));
        curl_easy_setopt(c, CURLOPT_READDATA, &sender);
        // The plus sign turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs.
        curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
            Sender& w = *static_cast<Sender*>(u);
            const size_t half = w.body->size() / 2;
            if (w.sent < half) {
                // Limited to what is missing from the half, so exactly 300000 bytes go out however
                // large libcurl's buffer is.
                const size_t k = std::min(s * n, half - w.sent);
                std::memcpy(d, w.body->data() + w.sent, k);
                w.sent += k;
                return k;
            }
            std::unique_lock<std::mutex> lock(*w.m);
            // Holds the transfer open until release is called. The limit of 30 seconds ends the
            // thread even if that does not happen; either way the abort then drops the connection
            // in the middle of the body.
            w.cv->wait_for(lock, std::chrono::seconds(30), [&] { return *w.drop; });
            return CURL_READFUNC_ABORT;
        });
        // The result is not looked at, since the abort makes it an error. The header list has to
        // outlive the transfer, because libcurl keeps only the pointer to it.
        curl_easy_perform(c);
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
    });
    // Sets the flag under the lock so the wake-up cannot be missed, then joins. It may run once
    // only, as a second join would throw, and each way out of the test after the thread's start
    // has to pass through it.
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            drop = true;
        }
        cv.notify_all();
        partial.join();
    };
    // A missing file counts as -1, below each length compared here.
    auto size = [&file] {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    // The half that was sent is in the file once the body holds the session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the first byte beyond 300000, the sign that the second chunk's request has the
    // session. Requests sent earlier could get there first and be taken.
    while (size() <= static_cast<long long>(first.size()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (size() <= static_cast<long long>(first.size())) {
        // FAIL returns from the test, and destroying a thread that was not joined would end the
        // whole program, so the sender is released before it.
        release();
        FAIL() << "the chunk being received was not written as it arrived; file size " << size();
    }
    // Both requests are made while the half-sent chunk is open and their answers are kept; the
    // checks come after release, when the thread is already joined.
    HttpAnswer other = client->request("POST", url(next), {auth(), "Content-Type:"}, second);
    Doc finish = post(root.link("[rel:ls]"), typeOf("file"),
                      "<file name=\"held\" mtime=\"1\" upload=\"" + url(next) + "\"/>");
    release();
    EXPECT_EQ(409, other.status) << other.body;
    EXPECT_EQ(409, finish.answer.status) << finish.answer.body;

    // Once the dropped connection is noticed the session is free, cut back
    // to its first chunk, and takes the second chunk sent again.
    HttpAnswer again;
    // The service notices the dropped connection in its own time and answers 409 until then, so
    // the chunk is offered again. The loop ends on another status or ten seconds after the first
    // deadline.
    do {
        again = client->request("POST", url(next), {auth(), "Content-Type:"}, second);
    } while (again.status == 409 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10));
    ASSERT_EQ(201, again.status) << again.body;
    Doc f = post(root.link("[rel:ls]"), typeOf("file"),
                 "<file name=\"held\" mtime=\"1\" upload=\"" + url(again.header("Location")) + "\" hash=\"" +
                     sha256(first + second) + "\" size=\"" + std::to_string(first.size() + second.size()) + "\"/>");
    ASSERT_EQ(201, f.answer.status) << f.answer.body;
    EXPECT_TRUE(first + second == client->get(url(f.link("[rel:data]")), {auth()}).body);
}

TEST_F(DocumentsTest, NamesAreTakenIgnoringCase) {
    Doc root = rootFolder();
    ASSERT_EQ(201, createFile(root, "Readme.TXT", "a", 1).answer.status);
    // The literal is split because the e would otherwise be read as part of the hex escape. The
    // letter U+00DF folds to ss, which makes this folder and STRASSE below the same name.
    ASSERT_EQ(201, createFolder(root, "Stra\xC3\x9F" "e").answer.status);
    EXPECT_EQ(409, createFile(root, "readme.txt", "b", 1).answer.status);
    // Files and folders share one set of names, so a folder cannot take the name of a file either.
    EXPECT_EQ(409, createFolder(root, "README.txt").answer.status);
    EXPECT_EQ(409, createFolder(root, "STRASSE").answer.status);  // full case folding
    EXPECT_EQ(400, createFolder(root, "a/b").answer.status);
    EXPECT_EQ(415, post(root.link("[rel:ls]"), "text/xml", "<folder name=\"x\"/>").answer.status);
    EXPECT_EQ(400, post(root.link("[rel:ls]"), typeOf("folder"), "<folder name=").answer.status);
    // Changes "from another device" may use hostile names, but never ones
    // that no XML document can carry: those would break every feed page.
    EXPECT_ANY_THROW(service.rename("Readme.TXT", std::string("nul\0name", 8)));
    // The name above is given with its length of 8, since a plain literal would end at the zero.
    // This one has a control character, which XML 1.0 does not allow even when escaped.
    EXPECT_ANY_THROW(service.createFile(std::string("ctl\x01name"), "c"));
    EXPECT_NO_THROW(service.rename("Readme.TXT", ".."));
    // Nor does another device's item made with its missing folders beside
    // a folder whose name differs only in letter case.
    EXPECT_ANY_THROW(service.createFolder("strasse/inner"));
    // Both paths would need a new top folder that differs from the existing one in case only, so
    // they are refused before the inner item is made. The next line spells the folder as stored
    // and reuses it.
    EXPECT_ANY_THROW(service.createFile("STRASSE/inner/x.txt", "x"));
    EXPECT_NO_THROW(service.createFile("Stra\xC3\x9F" "e/inner/x.txt", "x"));
}

TEST_F(DocumentsTest, NewVersionsNeedTheCurrentEntityTag) {
    Doc root = rootFolder();
    Doc file = createFile(root, "doc.txt", "one", 1000);
    std::string etag = file.answer.header("ETag");
    std::string loc = upload(root, {"two!"});
    std::string update = "<file name=\"doc.txt\" mtime=\"2000\" upload=\"" + url(loc) + "\" hash=\"" +
                         sha256("two!") + "\" size=\"4\"/>";
    Doc updated = put(file.link("self"), typeOf("file"), update, etag);
    ASSERT_EQ(200, updated.answer.status) << updated.answer.body;
    EXPECT_EQ("2", updated.root().get("ver"));
    EXPECT_EQ("2000", updated.root().get("mtime"));
    EXPECT_NE(etag, updated.answer.header("ETag"));
    // The same request as before, now with a tag that its own success made outdated. An empty
    // If-Match is refused as well, so a client cannot overwrite without having seen the current
    // version.
    EXPECT_EQ(412, put(file.link("self"), typeOf("file"), update, etag).answer.status);
    EXPECT_EQ(412, put(file.link("self"), typeOf("file"), update, "").answer.status);

    // The old version stays, linked both ways.
    Doc v1 = get(updated.link("predecessor-version"), typeOf("file"));
    ASSERT_EQ(200, v1.answer.status);
    EXPECT_EQ("1", v1.root().get("ver"));
    EXPECT_EQ(sha256("one"), v1.root().get("hash"));
    // Each version document has its own data link, so the old content stays readable next to the
    // new.
    EXPECT_EQ("one", client->get(url(v1.link("[rel:data]")), {auth()}).body);
    EXPECT_EQ("two!", client->get(url(updated.link("[rel:data]")), {auth()}).body);
    Doc v2 = get(v1.link("successor-version"), typeOf("file"));
    EXPECT_EQ("2", v2.root().get("ver"));

    // A write-back (name and mtime only) renames without a new version.
    Doc back = put(file.link("self"), typeOf("file"), "<file name=\"renamed.txt\" mtime=\"3000\"/>",
                   updated.answer.header("ETag"));
    // The tag from the first update still fits here, which shows that the two refused requests
    // changed nothing.
    ASSERT_EQ(200, back.answer.status);
    EXPECT_EQ("renamed.txt", back.root().get("name"));
    EXPECT_EQ("2", back.root().get("ver"));
    // Compared as numbers, because as text "10" would sort before "9". mver grows with this change
    // of name and mtime, while ver stays at 2.
    EXPECT_LT(std::stoi(updated.root().get("mver")), std::stoi(back.root().get("mver")));
}

TEST_F(DocumentsTest, MovesAndRemovals) {
    Doc root = rootFolder();
    Doc a = createFolder(root, "A");
    Doc b = createFolder(root, "B");
    Doc inner = createFolder(a, "Inner");
    Doc file = createFile(a, "f.txt", "x", 1);
    // The request names the item by its self link, while the destination is the folder whose link
    // it is posted to.
    auto moveReq = [&](const Doc& item, const std::string& name, const char* mtime) {
        std::string self = item.link("self");
        return "<movereq uri=\"" + self + "\" name=\"" + name + "\" mtime=\"" + mtime + "\"/>";
    };
    Doc moved = post(b.link("[rel:mv]"), typeOf("movereq"), moveReq(file, "g.txt", "7000"));
    ASSERT_EQ(200, moved.answer.status) << moved.answer.body;
    EXPECT_EQ("g.txt", moved.root().get("name"));
    EXPECT_EQ(b.root().get("id"), moved.root().get("parent_id"));
    EXPECT_EQ("7000", moved.root().get("mtime"));
    // The URI of an item does not depend on where it lies, so links taken before a move can still
    // be used after it.
    EXPECT_EQ(file.link("self"), moved.link("self"));
    EXPECT_TRUE(service.item("B/g.txt").exists);

    // The rows run in order and build on each other: the third puts B into A as B2, and the fourth
    // takes it from there back to the root. G.TXT is refused because of g.txt, moved into B above.
    struct Case {
        const Doc* dest;
        const Doc* item;
        std::string name;
        long status;
    } cases[] = {
        {&inner, &a, "A", 409},     // into itself
        {&b, &a, "G.TXT", 409},     // name taken
        {&a, &b, "B2", 200},        // a folder, renamed on the way
        {&root, &b, "B", 200},      // and back
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, post(c.dest->link("[rel:mv]"), typeOf("movereq"), moveReq(*c.item, c.name, "1")).answer.status)
            << c.name;

    HttpAnswer rm = client->request("POST", url(a.link("[rel:rm]")), {auth()});
    EXPECT_EQ(204, rm.status);
    EXPECT_EQ(404, get(a.link("self")).answer.status);
    EXPECT_EQ(404, get(inner.link("self")).answer.status);
    EXPECT_EQ(404, client->request("POST", url(a.link("[rel:rm]")), {auth()}).status);
    // g.txt began in A but was moved to B earlier, so removing A with its content leaves it alone.
    EXPECT_TRUE(service.item("B/g.txt").exists);
}

TEST_F(DocumentsTest, ListingsAndChangeFeeds) {
    Doc root = rootFolder();
    Doc listing = get(root.link("[rel:ls]"), typeOf("listing"));
    EXPECT_EQ(typeOf("listing"), listing.answer.header("Content-Type"));
    // This position is from before the changes below, so the feed read from it has to report all
    // of them.
    std::string token = listing.link("[rel:sync]");
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(listing.all("file").empty());

    service.createFolder("Docs");
    service.createFile("Docs/a.txt", "a");
    service.createFile("b.txt", "b");
    service.rename("b.txt", "c.txt");

    Doc page = get(token, typeOf("delta"));
    EXPECT_EQ(typeOf("delta"), page.answer.header("Content-Type"));
    // Files are gathered first and folders after them, so this list does not show the page's own
    // order; that is checked separately below. b.txt appears once, under its present name,
    // although it was created and then renamed.
    std::vector<std::string> changed;
    for (size_t i : page.inside("changes", "file"))
        changed.push_back(page.els[i].get("name"));
    for (size_t i : page.inside("changes", "folder"))
        changed.push_back(page.els[i].get("name"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c.txt", "Docs"}), changed);
    std::string next = page.link("next");
    ASSERT_FALSE(next.empty());
    // The folder comes before the file inside it, in document order.
    size_t folderAt = page.inside("changes", "folder").at(0);
    // A client that works through the page from the top thus has the folder before it meets the
    // file that belongs in it.
    EXPECT_LT(folderAt, page.inside("changes", "file").at(0));

    // Old positions stay valid; the new one is quiet until something changes.
    EXPECT_EQ(page.answer.body, get(token, typeOf("delta")).answer.body);
    Doc quiet = get(next);
    EXPECT_TRUE(quiet.inside("changes", "file").empty());
    EXPECT_FALSE(quiet.link("next").empty());

    // The selector names only the folders with news.
    std::string sfs = service.serviceRootUrl() + "/sfs";
    // Posts the given positions and returns the URIs the service names in its answer. They are
    // sent in absolute form, which is why the expected value below goes through url as well.
    auto select = [&](const std::vector<std::string>& tokens) {
        std::string body = "<?xml version=\"1.0\"?>\n<syncrefset>";
        for (const auto& t : tokens)
            body += "<syncref uri=\"" + url(t) + "\"/>";
        Doc answer = post(sfs, typeOf("syncrefset"), body + "</syncrefset>");
        EXPECT_EQ(typeOf("syncrefset"), answer.answer.header("Content-Type"));
        std::vector<std::string> out;
        for (size_t i : answer.all("syncref"))
            out.push_back(answer.els[i].get("uri"));
        return out;
    };
    EXPECT_EQ((std::vector<std::string>{url(token)}), select({token, next}));
    // An empty set is a valid question with an empty answer, not an error.
    EXPECT_TRUE(select({}).empty());

    service.remove("Docs");
    Doc del = get(next);
    ASSERT_EQ(1u, del.inside("deletes", "folder").size());
    EXPECT_EQ("Docs", del.els[del.inside("deletes", "folder")[0]].get("name"));
    EXPECT_TRUE(del.inside("deletes", "file").empty());  // only the top of a removed tree

    // Paging: every page carries next, and the pages together hold everything.
    service.setPageSize(2);
    // Five files with two to a page come as 2, 2 and 1; the fourth page is empty and ends the
    // loop. Its limit of 10 stops a feed that would repeat itself without end.
    for (int i = 0; i < 5; ++i)
        service.createFile("p" + std::to_string(i), "x");
    std::string pos = del.link("next");
    std::vector<std::string> names;
    for (int pages = 0; pages < 10; ++pages) {
        Doc p = get(pos);
        std::vector<size_t> files = p.inside("changes", "file");
        if (files.empty())
            break;
        EXPECT_LE(files.size(), 2u);
        for (size_t i : files)
            names.push_back(p.els[i].get("name"));
        pos = p.link("next");
        ASSERT_FALSE(pos.empty());
    }
    EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}), names);
}

// Ways of another server within the protocol, for the engine's runs:
// ids and entity tags of other shapes, children in another order, feed
// pages without the entries below a folder removed on the same page.
TEST_F(DocumentsTest, AnotherServersShapesAndOrders) {
    // Each setting changes one habit of the service and is checked below: the ids, the entity
    // tags, the order within listings and the entries of feed pages.
    service.command("set-config", {{"idShape", "token"}, {"etagShape", "number"}, {"childOrder", "reverse"},
                                   {"pruneFeed", "1"}});
    Doc root = rootFolder();
    std::string token = get(root.link("[rel:ls]"), typeOf("listing")).link("[rel:sync]");
    ItemInfo a = service.createFile("a.txt", "a");
    service.createFile("b.txt", "b");
    EXPECT_EQ(22u, a.id.size());
    EXPECT_TRUE(std::regex_match(a.id, std::regex("[A-Za-z0-9_-]+"))) << a.id;
    Doc file = get("/data/api/files/" + a.id, typeOf("file"));
    EXPECT_EQ(200, file.answer.status);
    EXPECT_TRUE(std::regex_match(file.answer.header("ETag"), std::regex("\"[0-9]+\""))) << file.answer.header("ETag");

    Doc listing = get(root.link("[rel:ls]"), typeOf("listing"));
    std::vector<std::string> names;
    for (size_t i : listing.all("file"))
        names.push_back(listing.els[i].get("name"));
    // The files were created as a.txt and then b.txt, so the listing has them the other way round.
    EXPECT_EQ((std::vector<std::string>{"b.txt", "a.txt"}), names);

    service.createFile("Gone/inner/x.txt", "x");
    service.createFile("kept.txt", "k");
    service.remove("Gone");
    Doc page = get(token, typeOf("delta"));
    std::vector<std::string> changed;
    for (size_t i : page.inside("changes", "file"))
        changed.push_back(page.els[i].get("name"));
    for (size_t i : page.inside("changes", "folder"))
        changed.push_back(page.els[i].get("name"));
    // Gone/inner/x.txt was created and removed since the position was taken. Neither it nor its
    // folders may appear as changes; the page names only the top folder, under deletes.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "kept.txt"}), changed);
    ASSERT_EQ(1u, page.inside("deletes", "folder").size());
    EXPECT_EQ("Gone", page.els[page.inside("deletes", "folder")[0]].get("name"));

    service.command("set-config", {{"idShape", "number"}});
    EXPECT_TRUE(std::regex_match(service.createFile("n.txt", "n").id, std::regex("[0-9]+")));
    // A shape the service does not know is refused, so a misspelt setting cannot let a test run
    // with the old one.
    EXPECT_ANY_THROW(service.command("set-config", {{"idShape", "bogus"}}));
}

TEST_F(DocumentsTest, NestedSyncFolderHasItsOwnFeed) {
    Doc root = rootFolder();
    std::string rootToken = get(root.link("[rel:ls]")).link("[rel:sync]");
    service.createFolder("Share");
    ItemInfo share = service.setFlags("Share", "s");
    EXPECT_EQ("s", share.flags);
    Doc shareDoc = get(share.uri);
    EXPECT_EQ("s", shareDoc.root().get("flags"));
    // Taken before inside.txt exists, so the file has to show up in this feed.
    std::string shareToken = get(shareDoc.link("[rel:ls]")).link("[rel:sync]");
    service.createFile("Share/inside.txt", "x");

    Doc rootPage = get(rootToken);
    std::vector<size_t> folders = rootPage.inside("changes", "folder");
    // The root's feed reports the share itself with its flag, but nothing inside it: a client has
    // to follow the share's own feed for that.
    ASSERT_EQ(1u, folders.size());
    EXPECT_EQ("s", rootPage.els[folders[0]].get("flags"));
    EXPECT_TRUE(rootPage.inside("changes", "file").empty());
    Doc sharePage = get(shareToken);
    ASSERT_EQ(1u, sharePage.inside("changes", "file").size());

    // A file moved from the root into the share leaves one feed and enters the other.
    service.createFile("loose.txt", "y");
    // Goes two pages on: past the share's creation and then past that of loose.txt. From there the
    // move is the only news.
    std::string rootNext = get(rootPage.link("next")).link("next");
    std::string shareNext = sharePage.link("next");
    service.move("loose.txt", "Share");
    Doc left = get(rootNext);
    ASSERT_EQ(1u, left.inside("deletes", "file").size());
    // For the feed it leaves, the file counts as deleted, though it still exists; the feed it
    // enters shows it as a change with the share as parent.
    EXPECT_TRUE(left.inside("changes", "file").empty());
    Doc entered = get(shareNext);
    ASSERT_EQ(1u, entered.inside("changes", "file").size());
    EXPECT_EQ(share.id, entered.els[entered.inside("changes", "file")[0]].get("parent_id"));
}

TEST_F(DocumentsTest, ReadOnlyShareRefusesEveryWrite) {
    Doc root = rootFolder();
    service.createFile("Shared/f.txt", "x");
    service.createFolder("Shared/sub");
    service.createFolder("Mine");
    service.setFlags("Shared", "sr");
    Doc shared = get(service.item("Shared").uri);
    EXPECT_EQ("sr", shared.root().get("flags"));
    Doc listing = get(shared.link("[rel:ls]"));
    // The read-only flag passes down to the listing and the file, the sync flag does not: sr on
    // the folder becomes r on what it holds.
    EXPECT_EQ("r", listing.root().get("flags"));
    Doc file = get(service.item("Shared/f.txt").uri);
    EXPECT_EQ("r", file.root().get("flags"));
    Doc mine = get(service.item("Mine").uri);

    auto status = [](const Doc& d) { return d.answer.status; };
    EXPECT_EQ(403, status(createFolder(shared, "new")));
    EXPECT_EQ(403, client->request("POST", url(shared.link("[rel:upload]")), {auth()}, "x").status);
    // Sent with the current entity tag, so the refusal has to come from the share and not from a
    // failed If-Match, which would be 412.
    EXPECT_EQ(403, status(put(file.link("self"), typeOf("file"), "<file name=\"f.txt\" mtime=\"1\"/>",
                              file.answer.header("ETag"))));
    EXPECT_EQ(403, client->request("POST", url(file.link("[rel:rm]")), {auth()}).status);
    // Moving out of the share is refused as well as moving in, because either changes what the
    // share contains.
    EXPECT_EQ(403, status(post(mine.link("[rel:mv]"), typeOf("movereq"),
                               "<movereq uri=\"" + file.link("self") + "\" name=\"f.txt\" mtime=\"1\"/>")));
    EXPECT_EQ(403, status(post(shared.link("[rel:mv]"), typeOf("movereq"),
                               "<movereq uri=\"" + mine.link("self") + "\" name=\"Mine\" mtime=\"1\"/>")));
    EXPECT_EQ(403, client->request("POST", url(shared.link("[rel:rm]")), {auth()}).status);
    // Reading stays possible.
    EXPECT_EQ("x", client->get(url(file.link("[rel:data]")), {auth()}).body);
}

TEST_F(DocumentsTest, QuotaAndMaximumFileSize) {
    Doc root = rootFolder();
    service.setMaxFileSize(10);
    EXPECT_EQ(413, client->request("POST", url(root.link("[rel:upload]")), {auth()}, std::string(11, 'x')).status);
    // Raised out of the way, so that the next refusals can only come from the quota.
    service.setMaxFileSize(1000);
    service.setQuota(15);
    service.createFile("ten", std::string(10, 'x'));
    // Ten bytes are stored, so 6 more would make 16, above 15. Five more make exactly 15, which is
    // still allowed.
    EXPECT_EQ(402, client->request("POST", url(root.link("[rel:upload]")), {auth()}, std::string(6, 'x')).status);
    EXPECT_EQ(201, client->request("POST", url(root.link("[rel:upload]")), {auth()}, std::string(5, 'x')).status);
}

TEST_F(DocumentsTest, StateSurvivesARestart) {
    Doc root = rootFolder();
    std::string token = get(root.link("[rel:ls]")).link("[rel:sync]");
    ItemInfo f = service.createFile("Docs/keep.txt", "v1", 111000);
    service.editFile("Docs/keep.txt", "v2", 222000);
    service.setFlags("Docs", "r");
    // Kept as text: after the restart the same position has to give the same page, byte for byte.
    std::string pageBefore = get(token).answer.body;
    std::string partial = upload(root, {"abc"});
    service.restart();
    EXPECT_EQ(pageBefore, get(token).answer.body);
    // An upload begun before the restart goes on after it.
    HttpAnswer more = client->request("POST", url(partial), {auth()}, "def");
    // The Location handed out before the restart still has to be accepted, with abc in place: the
    // hash below covers abcdef, so a lost first chunk would be refused.
    ASSERT_EQ(201, more.status);
    Doc resumed = post(root.link("[rel:ls]"), typeOf("file"),
                       "<file name=\"resumed\" mtime=\"1\" upload=\"" + more.header("Location") + "\" hash=\"" +
                           sha256("abcdef") + "\" size=\"6\"/>");
    EXPECT_EQ(201, resumed.answer.status) << resumed.answer.body;
    EXPECT_EQ("abcdef", service.content("resumed"));
    ItemInfo after = service.item("Docs/keep.txt");
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(f.id, after.id);
    EXPECT_EQ(2u, after.ver);
    EXPECT_EQ(222000, after.mtime);
    EXPECT_TRUE(after.readOnly);
    // The second argument picks the version, so the content from before the edit has to have
    // survived as well.
    EXPECT_EQ("v1", service.content("Docs/keep.txt", 1));
    EXPECT_EQ("v2", service.content("Docs/keep.txt"));
    EXPECT_EQ(rootFolder().root().get("id"), root.root().get("id"));
}

TEST_F(DocumentsTest, ResetIsANewInstallation) {
    Doc root = rootFolder();
    std::string token = get(root.link("[rel:ls]")).link("[rel:sync]");
    ItemInfo f = service.createFile("gone.txt", "x");
    service.reset();
    Doc fresh = rootFolder();
    // The root gets another id, so a client can tell the new installation from the old one.
    EXPECT_NE(root.root().get("id"), fresh.root().get("id"));
    EXPECT_FALSE(service.item("gone.txt").exists);
    // Addresses and feed positions from before the reset lead nowhere, and do not match something
    // in the new state by chance.
    EXPECT_EQ(404, get(f.uri).answer.status);
    EXPECT_EQ(404, get(token).answer.status);
    EXPECT_TRUE(get(fresh.link("[rel:ls]")).all("file").empty());
}

}  // namespace
}  // namespace LmrTest
