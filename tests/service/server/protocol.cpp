/*
 * Serves a versioned store of files and folders over an XML protocol on HTTP, and lets admin
 * commands change the same store directly. Protocol takes its mutex for each request and hands it
 * to a short-lived Handler, which checks it and calls Store; a thrown Fail becomes a plain-text
 * answer. Store holds its tables in memory and appends a JSON line per change to a journal,
 * replayed at construction. A change is made on a copy of an item and passed to change(), which
 * moves tables, feeds and journal together. Uploaded chunks gather in a session file, renamed to a
 * blob named by its SHA-256 once an item names the upload.
 */
#include "tests/service/server/protocol.h"

#include "tests/service/server/xml_reader.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace LmrTest {

namespace {

// Media types of the documents. A request's Content-Type is matched by prefix and its Accept by
// substring, so a parameter such as a charset after the type does no harm.
const char* const kRootType = "application/vnd.corvane.lmr.data+xml";
const char* const kAccountType = "application/vnd.corvane.lmr.data.account+xml";
const char* const kConfigType = "application/vnd.corvane.lmr.data.config+xml";
const char* const kDeltaType = "application/vnd.corvane.lmr.data.delta+xml";
const char* const kFileType = "application/vnd.corvane.lmr.data.file+xml";
const char* const kFolderType = "application/vnd.corvane.lmr.data.folder+xml";
const char* const kListingType = "application/vnd.corvane.lmr.data.listing+xml";
const char* const kMoveReqType = "application/vnd.corvane.lmr.data.movereq+xml";
const char* const kSyncRefSetType = "application/vnd.corvane.lmr.data.syncrefset+xml";
const char* const kOctetType = "application/octet-stream";
// Prefix of every resource path. Links inside items and listings start with it and carry no host,
// while the service root and the Location of a new item put the base URL in front.
const char* const kApi = "/data/api";
const char* const kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A failed request: its status and a short reason, sent as the body.
struct Fail {
    // Thrown by Handler and the free helpers below and caught by type in Protocol::handle. It does
    // not derive from std::exception, so a runtime_error from the store is not turned into an
    // answer there.
    Fail(int s, const std::string& w) : status(s), why(w) {}
    int status;
    std::string why;
};

// Wall clock in milliseconds since the epoch, the unit in which item times are kept and sent.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Shapes of item ids and entity tags another server may use within the
// protocol (set by the admin command set-config): "uuid" ids and short
// tags by default.
std::string g_idShape = "uuid";     // "uuid", "number" (decimal), "token" (mixed-case letters, digits, "-", "_")
// Both shapes are globals of the process, not of a store: the Store constructor sets them back to
// the defaults before its replay, and a settings line in the journal may then change them.
std::string g_etagShape = "short";  // "short", "number" (the change number alone), "long" (id, change and mver)

// Declared ahead because newItemId falls back to it.
std::string newUuid();

// Makes an id in the configured shape. The shape affects new items only: ids already given stay as
// they are, and the root folder gets a UUID whatever the shape.
std::string newItemId() {
    if (g_idShape == "number") {
        // Static, so the counter outlives a reset of the store, but not a restart of the process.
        static std::atomic<unsigned long long> next{0};
        unsigned char b[4];
        RAND_bytes(b, sizeof b);
        // Rising and distinct within a run, with a random start so that a
        // reset does not give old ids again.
        unsigned long long start = (static_cast<unsigned long long>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]) * 1000;
        // The exchange succeeds only while the counter is still 0, so the first call sets the
        // start and later calls leave it alone. Bytes 0, 0, 0, 5 give start 5000 and a first id of
        // 1005000.
        unsigned long long zero = 0;
        next.compare_exchange_strong(zero, start + 1000000);
        // Returns the value before the step. The step is 1 to 7, so ids rise with gaps: a first
        // byte of 10 gives 10 % 7 = 3 and a step of 4.
        return std::to_string(next.fetch_add(1 + b[0] % 7));
    }
    if (g_idShape == "token") {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // The alphabet has 64 characters and 64 divides 256, so the modulo below favours none of
        // them. 22 characters carry 132 random bits.
        unsigned char b[22];
        RAND_bytes(b, sizeof b);
        std::string id;
        for (unsigned char c : b)
            id += alphabet[c % 64];
        return id;
    }
    return newUuid();
}

// Random bytes for ids, taken from the generator a page at a time: asking
// it for 16 bytes per id cost more than the rest of making the id.
void randomBytes(unsigned char* out, size_t n) {
    // One pool per thread, so no lock is needed to take bytes from it.
    thread_local unsigned char pool[4096];
    thread_local size_t left = 0;
    while (n > 0) {
        if (left == 0) {
            // `left` is raised only after a successful fill, so a failed one throws with the pool
            // still counted as empty and the next call tries again.
            if (RAND_bytes(pool, sizeof pool) != 1)
                throw std::runtime_error("no random bytes");
            left = sizeof pool;
        }
        // A request larger than what is left takes the rest and loops to a refill, so `n` may
        // exceed the pool size.
        const size_t k = std::min(n, left);
        // Unused bytes sit at the end of the pool. After one UUID `left` is 4080, so the next
        // bytes come from pool + 16.
        unsigned char* from = pool + sizeof pool - left;
        std::memcpy(out, from, k);
        // Bytes handed out are not kept.
        std::memset(from, 0, k);
        left -= k;
        out += k;
        n -= k;
    }
}

// A random (version 4) UUID, used for session ids, the root and temporary file names besides item
// ids.
std::string newUuid() {
    unsigned char b[16];
    randomBytes(b, sizeof b);
    // The high half of this byte is the version: 0xab becomes 0x4b.
    b[6] = (b[6] & 0x0f) | 0x40;
    // The top two bits are the variant, fixed to binary 10: 0xff becomes 0xbf.
    b[8] = (b[8] & 0x3f) | 0x80;
    return hexString(b, 4) + "-" + hexString(b + 4, 2) + "-" + hexString(b + 6, 2) + "-" + hexString(b + 8, 2) +
           "-" + hexString(b + 10, 6);
}

// Accepts the 36-character form in lower case and checks neither version nor variant. A text that
// passes holds no slash or dot, which Store::session relies on when it builds a file path from a
// session id.
bool isUuid(const std::string& s) {
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a plain
// char above 0x7f may be.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key under which names collide: NFC, then full case folding.
std::string nameKey(const std::string& name) {
    // "É" as one code point and as E plus a combining accent give the same key, and so does "é".
    // If ICU offers no normalizer or fails, the name is folded as it came.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    if (U_SUCCESS(status)) {
        icu::UnicodeString n = nfc->normalize(u, status);
        if (U_SUCCESS(status))
            u = n;
    }
    // Full folding can change the length: "Straße" and "STRASSE" both become "strasse". The key is
    // for comparison only; the name itself is stored as sent.
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Decimal with an optional minus sign; `out` is untouched on failure. Overflow fails through
// errno.
bool parseSigned(const std::string& text, long long& out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The test of the first character refuses the leading spaces and plus sign that strtoll would
    // skip. A lone "-" fails as well, since nothing is converted and `end` stays at the sign.
    if (errno != 0 || *end != '\0' || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
        return false;
    out = v;
    return true;
}

// Insists on a leading digit because strtoull takes a minus sign and wraps: "-1" would come back
// as the largest 64-bit value. `out` is untouched on failure.
bool parseUnsigned(const std::string& text, unsigned long long& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// Path part of a URI text (absolute URI or reference): no scheme, authority,
// query or fragment.
std::string uriPath(const std::string& text) {
    std::string s = text;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos && s.find('/') > scheme) {
        size_t slash = s.find('/', scheme + 3);
        s = slash == std::string::npos ? "/" : s.substr(slash);
    }
    // Cut before decoding, so that an escaped "?" or "#" within the path is not taken for the
    // start of a query or fragment.
    size_t cut = s.find_first_of("?#");
    if (cut != std::string::npos)
        s = s.substr(0, cut);
    return percentDecode(s, false);
}

// Empty parts are kept and the result has at least one element. "/data/api/uploads/S/3" gives six
// parts, the first one empty; the callers that check positions count on that.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Reads the file in pieces of 1 MiB, so its size does not matter to memory. `size` receives the
// number of bytes read, which is what the hash covers.
std::string sha256File(const std::string& path, uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read " + path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    size = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    // Checked only after the descriptor and the digest are released, so that the throw leaks
    // neither.
    if (n < 0)
        throw std::runtime_error("cannot read " + path);
    return hexString(md, len);
}

// One content state of a file. Its mtime is the one the item had when this version was recorded; a
// later change of the time alone does not touch it.
struct Version {
    unsigned ver = 0;
    std::string hash;
    uint64_t size = 0;
    long long mtime = 0;
};

// A deleted item stays in the store's table with `deleted` set, so that feeds and lookups by id
// can still resolve it and its parents.
struct Item {
    std::string id;
    std::string parentId;
    std::string name;
    bool folder = false;
    long long mtime = 0;  // milliseconds, as sent
    // Raised by edits, moves, flag changes and removal, with or without new content. Items that
    // vanish because a folder above them was removed keep theirs.
    unsigned mver = 1;
    // Raised only when the content is replaced, so it is never above mver.
    unsigned ver = 1;     // files
    uint64_t size = 0;
    std::string hash;
    bool sync = false;
    bool readOnly = false;
    bool deleted = false;
    // Not part of the JSON form: `apply` sets it from the sequence number of the event.
    uint64_t rev = 0;     // sequence number of the last change
    std::vector<Version> versions;  // files: every content version, oldest first

    // The item's own flags. Read-only inherited from a folder above is not included;
    // effectiveReadOnly works that out.
    std::string flags() const { return std::string(sync ? "s" : "") + (readOnly ? "r" : ""); }
};

// One entry of the history that the change feeds are read from.
struct Event {
    // Starts at 1 and rises by one with each commit, so the event list is sorted by it and can be
    // searched by halves.
    uint64_t seq = 0;
    Item snapshot;                       // the item after the change (no version list)
    // True puts the item among the deletes of that feed, false among its changes. An empty map
    // means that no feed shows the event.
    std::map<std::string, bool> owners;  // feed folder id -> the item left that feed
};

// Deleter for shared_ptr. It may be handed a null context when the allocation failed, which
// EVP_MD_CTX_free accepts.
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Chunks at least this large are hashed on a helper thread while written.
const size_t kParallelHashMinimum = 256 * 1024;

// Writes all of `data` at `offset` of `fd`; false when it cannot.
bool writeAt(int fd, const std::string& data, uint64_t offset) {
    // pwrite may store less than asked, so the loop goes on from what is done. It does not move
    // the descriptor's own offset. Empty data succeeds without a call.
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could run forever.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs one task at a time on a thread of its own, made on first use, while
// the caller does something else; wait() returns when the task is done.
// Tasks must not throw.
class Helper {
public:
    ~Helper() {
        std::unique_lock<std::mutex> lock(mutex_);
        // No thread was ever started, so there is nothing to stop.
        if (!thread_.joinable())
            return;
        changed_.wait(lock, [this] { return !task_; });
        // Set only once the running task is done, and announced after unlocking so that the woken
        // thread can take the mutex at once.
        quit_ = true;
        lock.unlock();
        changed_.notify_all();
        thread_.join();
    }
    // The caller must have waited for the previous task, since a task still pending would be
    // overwritten. What the task refers to has to live until wait() returns.
    void start(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The thread is made while the mutex is held, so it cannot look at `task_` before the task
        // is in place.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        task_ = std::move(task);
        lock.unlock();
        changed_.notify_all();
    }
    // Returns at once when no task was started.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !task_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // The condition variable serves both sides: the thread waits here for work, and the
            // callers wait for `task_` to become empty. That is why notify_all is used.
            changed_.wait(lock, [this] { return task_ || quit_; });
            if (!task_)
                return;
            // Copied, not moved: `task_` has to stay set while the task runs, because an empty
            // `task_` is the sign that it is done.
            std::function<void()> task = task_;
            lock.unlock();
            try {
                task();
            } catch (...) {
                std::fprintf(stderr, "lmr-test-service: a helper task failed\n");
            }
            lock.lock();
            // Cleared under the mutex only after the task has ended, which lets wait() and the
            // destructor go on.
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    // Guards `task_` and `quit_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool quit_ = false;
    std::thread thread_;
};

// An upload in progress or complete. While `hash` is empty the bytes are in the session's own
// file; afterwards they are in the blob of that name.
struct Session {
    std::string folderId;
    // Counted from 0, so it is also the number of chunks taken.
    unsigned next = 0;     // index of the next chunk
    // Bytes of the chunks taken, and so the file position at which the next chunk goes.
    uint64_t size = 0;
    std::string hash;      // set once the content was taken into the store
    // SHA-256 of the chunks so far, kept while the session lives in memory
    // (after a restart the content is hashed from its file instead).
    std::shared_ptr<EVP_MD_CTX> digest;
    // The body of a chunk being written into the session's file as it
    // arrives; null when none is.
    const BodyDigest* held = nullptr;
};

// Form used both in the journal and in admin answers, so a field renamed here changes both. 64-bit
// values are written as text because cJSON holds numbers as doubles, exact only up to 2^53.
// Versions and `rev` are left out, as the replay rebuilds them. The caller owns the result.
cJSON* itemToJson(const Item& i) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", i.id.c_str());
    cJSON_AddStringToObject(o, "parentId", i.parentId.c_str());
    cJSON_AddStringToObject(o, "name", i.name.c_str());
    cJSON_AddBoolToObject(o, "folder", i.folder);
    cJSON_AddStringToObject(o, "mtime", std::to_string(i.mtime).c_str());
    cJSON_AddNumberToObject(o, "mver", i.mver);
    cJSON_AddNumberToObject(o, "ver", i.ver);
    cJSON_AddStringToObject(o, "size", std::to_string(i.size).c_str());
    cJSON_AddStringToObject(o, "hash", i.hash.c_str());
    cJSON_AddBoolToObject(o, "sync", i.sync);
    cJSON_AddBoolToObject(o, "readOnly", i.readOnly);
    cJSON_AddBoolToObject(o, "deleted", i.deleted);
    return o;
}

// A missing member and one that is not a string both read as empty.
std::string jstr(const cJSON* o, const char* n) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, n);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// The inverse of itemToJson, for the replay. The std::sto... conversions throw on empty or bad
// text, and `load` then skips the line.
Item itemFromJson(const cJSON* o) {
    Item i;
    i.id = jstr(o, "id");
    i.parentId = jstr(o, "parentId");
    i.name = jstr(o, "name");
    i.folder = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "folder"));
    i.mtime = std::stoll(jstr(o, "mtime"));
    i.mver = static_cast<unsigned>(cJSON_GetObjectItemCaseSensitive(o, "mver")->valuedouble);
    i.ver = static_cast<unsigned>(cJSON_GetObjectItemCaseSensitive(o, "ver")->valuedouble);
    i.size = std::stoull(jstr(o, "size"));
    i.hash = jstr(o, "hash");
    i.sync = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "sync"));
    i.readOnly = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "readOnly"));
    i.deleted = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "deleted"));
    return i;
}

// Takes ownership of `o` and frees it, so the caller must not use it again. The unformatted form
// has no raw line breaks, which keeps each journal record on one line.
std::string printJson(cJSON* o) {
    char* text = cJSON_PrintUnformatted(o);
    std::string s = text ? text : "null";
    cJSON_free(text);
    cJSON_Delete(o);
    return s;
}

}  // namespace

// Every file and folder, their versions and the change history, kept in the
// state folder: "journal" (one JSON line per change and per upload session
// record, replayed at start), "blobs/<sha256>" (content) and
// "uploads/<session>.data" (the content of a session not yet complete).
// Sessions recorded by earlier versions in "uploads/<session>.meta" are
// still read.
class Store {
public:
    // The order matters: defaults first, then the replay that may override them, then the journal
    // opened for appending, and last the root, whose commit needs the open journal.
    explicit Store(const std::string& dir) : dir_(dir) {
        g_idShape = "uuid";
        g_etagShape = "short";
        ::mkdir((dir_ + "/blobs").c_str(), 0700);
        ::mkdir((dir_ + "/uploads").c_str(), 0700);
        load();
        journal_ = std::fopen((dir_ + "/journal").c_str(), "a");
        if (!journal_)
            throw std::runtime_error("cannot open " + dir_ + "/journal");
        // Still empty when the replay met no item without a parent, as in a new state folder.
        if (rootId_.empty()) {
            Item root;
            root.id = newUuid();
            root.folder = true;
            root.sync = true;
            root.mtime = nowMs();
            // No owners: the creation of the root shows in no feed, though it takes sequence
            // number 1.
            commit(root, {});
            rootId_ = root.id;
        }
    }
    ~Store() {
        if (journal_)
            std::fclose(journal_);
    }

    std::string base;  // "https://127.0.0.1:port"

    // Settings.
    uint64_t quota = 100ULL << 30;
    uint64_t maxFileSize = 50ULL << 30;
    // Sent to clients in the config document; creating an item does not compare its name with this
    // list.
    std::vector<std::string> extensions;
    // Largest number of distinct items on a feed page. Several events of one item count once.
    unsigned pageSize = 500;
    // Another server's ways within the protocol: the order of a folder's
    // children in listings ("name", "reverse", "id"), and change-feed pages
    // that leave out the entries of items below a folder removed on the
    // same page.
    std::string childOrder = "name";
    bool pruneFeed = false;

    const std::string& rootId() const { return rootId_; }
    // The newest sequence number, 0 before the first commit. It serves as the current position of
    // every feed and as the entity tag of listings.
    uint64_t seq() const { return events_.empty() ? 0 : events_.back().seq; }

    // Finds deleted items too. Map nodes do not move, so the pointer stays good while other items
    // are added, but a commit of the same item overwrites what it points to.
    Item* find(const std::string& id) {
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : &it->second;
    }
    Item* live(const std::string& id) {
        Item* i = find(id);
        return i && !i->deleted ? i : nullptr;
    }

    // A read-only folder makes everything below it read-only, so the walk goes up to the root and
    // stops at the first flag it finds.
    bool effectiveReadOnly(const Item& item) {
        const Item* cur = &item;
        // The bound ends the walk should the parent links ever form a ring; the other upward walks
        // have the same one.
        for (int guard = 0; cur && guard < 10000; ++guard) {
            if (cur->readOnly)
                return true;
            cur = cur->parentId.empty() ? nullptr : find(cur->parentId);
        }
        return false;
    }

    std::vector<Item*> children(const std::string& folderId) {
        std::vector<Item*> out;
        auto it = children_.find(folderId);
        if (it == children_.end())
            return out;
        for (const auto& id : it->second) {
            // Deleted children stay in the set, so they are passed over here.
            Item* c = live(id);
            if (c)
                out.push_back(c);
        }
        // Order by the bytes of the name, with the id to break ties, so equal tables give equal
        // listings. Upper case thus comes before lower case in ASCII.
        std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) {
            return a->name != b->name ? a->name < b->name : a->id < b->id;
        });
        if (childOrder == "reverse")
            std::reverse(out.begin(), out.end());
        else if (childOrder == "id")
            std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) { return a->id < b->id; });
        return out;
    }

    // A live child of the folder whose name folds to the same key, other
    // than `except`; looked up in the index `apply` keeps, so that a folder
    // of many files does not fold every name for each new one.
    Item* childNamed(const std::string& folderId, const std::string& name, const std::string& except = "") {
        auto folder = names_.find(folderId);
        if (folder == names_.end())
            return nullptr;
        // More than one entry may share a key, hence the range.
        auto range = folder->second.equal_range(nameKey(name));
        Item* first = nullptr;
        for (auto it = range.first; it != range.second; ++it) {
            Item* c = it->second == except ? nullptr : live(it->second);
            // Of several matches the smallest name, then the smallest id, is taken, so the answer
            // does not depend on the order in which they were indexed.
            if (c && (!first || c->name < first->name || (c->name == first->name && c->id < first->id)))
                first = c;
        }
        return first;
    }

    // An item counts as inside itself, so a move of a folder into itself is caught by the same
    // test as a move into one of its subfolders. An unknown id gives false.
    bool isInside(const std::string& id, const std::string& ancestorId) {
        const Item* cur = find(id);
        for (int guard = 0; cur && guard < 10000; ++guard) {
            if (cur->id == ancestorId)
                return true;
            cur = cur->parentId.empty() ? nullptr : find(cur->parentId);
        }
        return false;
    }

    // Names are gathered from the item upwards and joined in reverse: "a/b/c" for c in b in a. The
    // root's name is left out, so its own path is empty.
    std::string pathOf(const Item& item) {
        std::vector<std::string> names;
        const Item* cur = &item;
        for (int guard = 0; cur && !cur->parentId.empty() && guard < 10000; ++guard) {
            names.push_back(cur->name);
            cur = find(cur->parentId);
        }
        std::string p;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            p += (p.empty() ? "" : "/") + *it;
        return p;
    }

    // Compares names byte for byte, unlike childNamed: with "Docs" in the root, "docs" finds
    // nothing here although that name is taken. Empty pieces are skipped, so "/a//b/" equals
    // "a/b".
    Item* byPath(const std::string& path) {
        Item* cur = live(rootId_);
        if (path.empty() || path == "/")
            return cur;
        for (const auto& piece : splitPath(path)) {
            if (piece.empty())
                continue;
            // Either the previous piece was not found, or the path goes on below a file.
            if (!cur || !cur->folder)
                return nullptr;
            Item* next = nullptr;
            for (Item* c : children(cur->id))
                if (c->name == piece) {
                    next = c;
                    break;
                }
            cur = next;
        }
        return cur;
    }

    // Bytes of the live files, kept up to date by `apply` (every change of
    // an item goes through it), so that a chunk's quota check does not walk
    // every item.
    uint64_t usedBytes() const { return usedBytes_; }

    // The feeds that see a change of an item in `parentId`: the parent and
    // its ancestors up to and including the nearest sync folder.
    std::vector<std::string> feedsOf(const std::string& parentId) {
        // For root (sync) / A / S (sync) / B, a change of an item in B is seen by the feeds of B
        // and S, but not by those of A and the root.
        std::vector<std::string> out;
        std::string id = parentId;
        for (int guard = 0; !id.empty() && guard < 10000; ++guard) {
            const Item* p = find(id);
            if (!p)
                break;
            // Added before the test for sync, so the nearest sync folder's own feed is included.
            out.push_back(id);
            if (p->sync)
                break;
            id = p->parentId;
        }
        return out;
    }

    // Records a changed copy of an item: new revision, journal line, feed
    // entries. `oldParent` is the parent before a move ("" when it did not
    // move). The stored item is replaced by the copy.
    void change(Item& item, const std::string& oldParent = std::string()) {
        // Takes an edited copy; passing the stored item itself would hide its former state from
        // `apply`.
        std::map<std::string, bool> owners;
        if (!oldParent.empty() && oldParent != item.parentId)
            for (const auto& f : feedsOf(oldParent))
                owners[f] = true;
        // After the old parent's feeds, so that a feed covering both places ends up with false. A
        // move from A to B below a common root is a removal for A and a change for B and for the
        // root.
        for (const auto& f : feedsOf(item.parentId))
            owners[f] = item.deleted;
        commit(item, owners);
    }

    // Marks a folder's content deleted without feed entries of its own.
    void deleteBelow(const std::string& folderId) {
        // Works on a list made beforehand, so the commits in the loop do not disturb it. Callers
        // run this before they commit the folder itself, whose event then comes last and stands
        // for everything below it.
        for (Item* c : children(folderId)) {
            // `apply` compares the new state with the stored one to correct the used bytes, so the
            // stored item must not be edited in place.
            Item copy = *c;
            copy.deleted = true;
            if (copy.folder)
                deleteBelow(copy.id);
            commit(copy, {});
        }
    }

    // Writes all settings each time. The replay applies each such line in turn, so the last one
    // holds. The two sizes are text for the same reason as in itemToJson.
    void saveSettings() {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "t", "settings");
        cJSON_AddStringToObject(o, "quota", std::to_string(quota).c_str());
        cJSON_AddStringToObject(o, "maxFileSize", std::to_string(maxFileSize).c_str());
        cJSON* ext = cJSON_AddArrayToObject(o, "extensions");
        for (const auto& e : extensions)
            cJSON_AddItemToArray(ext, cJSON_CreateString(e.c_str()));
        cJSON_AddNumberToObject(o, "pageSize", pageSize);
        cJSON_AddStringToObject(o, "idShape", g_idShape.c_str());
        cJSON_AddStringToObject(o, "etagShape", g_etagShape.c_str());
        cJSON_AddStringToObject(o, "childOrder", childOrder.c_str());
        cJSON_AddBoolToObject(o, "pruneFeed", pruneFeed);
        appendJournal(printJson(o));
    }

    // Change-feed queries.
    bool feedHasNews(const std::string& folderId, uint64_t since) {
        // A feed's indexes rise, so its last entry is its newest event and no search is needed.
        auto it = feeds_.find(folderId);
        return it != feeds_.end() && !it->second.empty() && events_[it->second.back()].seq > since;
    }

    // `item` points into the event list and is good only until the next commit, which may move
    // that list. The protocol's lock keeps commits out while a page is rendered.
    struct PageEntry {
        const Item* item;
        bool deleted;
    };
    // One page of a folder's feed after `since`; `next` is the position after it.
    std::vector<PageEntry> feedPage(const std::string& folderId, uint64_t since, uint64_t& next) {
        // Unless the page fills up, the position moves to the newest event of the whole store. The
        // events skipped by this belong to other feeds.
        next = seq();
        std::vector<PageEntry> out;
        auto fit = feeds_.find(folderId);
        if (fit == feeds_.end())
            return out;
        const std::vector<size_t>& idx = fit->second;
        // First event of this feed with a sequence number above `since`; the event at `since`
        // itself has been seen.
        auto start = std::upper_bound(idx.begin(), idx.end(), since,
                                      [this](uint64_t s, size_t e) { return s < events_[e].seq; });
        std::map<std::string, size_t> slot;  // item id -> position in `order`
        std::vector<size_t> order;           // latest event per item, by first appearance
        for (auto it = start; it != idx.end(); ++it) {
            const Event& ev = events_[*it];
            auto s = slot.find(ev.snapshot.id);
            if (s != slot.end()) {
                // A later event of an item already on the page replaces the earlier one in its
                // place and takes no more room.
                order[s->second] = *it;
                continue;
            }
            // Full, and the next event is of an item not yet on the page. With a page size of 2
            // and events 3:A, 5:B, 6:A, 8:C the page holds A as of 6 and B as of 5, and `next` is
            // 6. A page size of at least 1 guarantees an earlier event for `it - 1`.
            if (order.size() >= pageSize) {
                next = events_[*(it - 1)].seq;
                break;
            }
            slot[ev.snapshot.id] = order.size();
            order.push_back(*it);
        }
        // Folders whose latest event on this page took them out of this feed. The entries left out
        // below do not alter `next`.
        std::set<std::string> removedFolders;
        if (pruneFeed)
            for (size_t e : order)
                if (events_[e].snapshot.folder && events_[e].owners.at(folderId))
                    removedFolders.insert(events_[e].snapshot.id);
        for (size_t e : order) {
            const Event& ev = events_[e];
            if (!removedFolders.empty() && below(ev.snapshot, removedFolders))
                continue;
            out.push_back(PageEntry{&ev.snapshot, ev.owners.at(folderId)});
        }
        return out;
    }

    // True when the item, as it is now, lies below one of the folders.
    bool below(const Item& item, const std::set<std::string>& folders) {
        // Starts from the parent, so a removed folder is not below itself and keeps its own entry.
        // The snapshot's parent is used only if the item is not in the table.
        const Item* cur = find(item.id);
        std::string parent = cur ? cur->parentId : item.parentId;
        for (int guard = 0; !parent.empty() && guard < 10000; ++guard) {
            if (folders.count(parent))
                return true;
            const Item* up = find(parent);
            parent = up ? up->parentId : std::string();
        }
        return false;
    }

    // Content: blobs by hash, upload sessions.
    std::string blobPath(const std::string& hash) const { return dir_ + "/blobs/" + hash; }

    // Every empty file shares this blob. Its presence is tested on each call because a reset
    // deletes the blobs while the process goes on.
    std::string emptyBlob() {
        static const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        struct stat st;
        if (::stat(blobPath(empty).c_str(), &st) != 0)
            writeFileAtomic(blobPath(empty), std::string());
        return empty;
    }

    // Stores `data` as a blob and returns its hash.
    std::string putBlob(const std::string& data, uint64_t& size) {
        // Written under a unique temporary name, since the final name is known only after hashing.
        // Equal content gets the same name, so the rename just replaces a file of the same bytes.
        std::string tmp = dir_ + "/uploads/admin-" + newUuid();
        writeFileAtomic(tmp, data);
        std::string hash = sha256File(tmp, size);
        ::rename(tmp.c_str(), blobPath(hash).c_str());
        return hash;
    }

    // Looks in memory first, then for a ".meta" file, which is then kept in memory. Null when
    // neither is there.
    Session* session(const std::string& sid) {
        auto it = sessions_.find(sid);
        if (it != sessions_.end())
            return &it->second;
        // Tested before the id becomes part of a file name.
        if (!isUuid(sid))
            return nullptr;
        std::string meta = readFileText(dir_ + "/uploads/" + sid + ".meta");
        if (meta.empty())
            return nullptr;
        // The text is folder id, next chunk, size and hash, with "-" for no hash: "F 3 300 -" is
        // an upload into F with three chunks and 300 bytes. Such a session has no digest, so
        // finishSession hashes its file.
        Session s;
        std::istringstream in(meta);
        in >> s.folderId >> s.next >> s.size;
        std::string hash;
        if (in >> hash && hash != "-")
            s.hash = hash;
        return &(sessions_[sid] = s);
    }

    // Nothing is written here: the journal first learns of the session when appendChunk records
    // its first chunk.
    std::string newSession(const std::string& folderId) {
        std::string sid = newUuid();
        Session s;
        s.folderId = folderId;
        s.digest.reset(EVP_MD_CTX_new(), DigestFree());
        // A session without a digest still works; its hash is then taken from the file at the end.
        if (!s.digest || EVP_DigestInit_ex(s.digest.get(), EVP_sha256(), nullptr) != 1)
            s.digest.reset();
        // The session's files (".data", ".meta") are made with its first
        // chunk, which the caller appends at once.
        sessions_[sid] = s;
        return sid;
    }

    // A copy of a session's digest for its chunk `index` to be hashed while
    // it arrives; null when the session is not in memory with a digest, is
    // complete, or expects another chunk.
    // The session's file is opened for the chunk to be written as it
    // arrives, and the session held for it, unless another chunk holds it.
    std::shared_ptr<BodyDigest> continueDigest(const std::string& sid, unsigned long long index) {
        // Works under the protocol's lock, but the digest returned is filled later, while the body
        // arrives. So it gets a state of its own, and the session's digest stays unchanged if the
        // chunk is refused.
        auto it = sessions_.find(sid);
        if (it == sessions_.end() || !it->second.digest || !it->second.hash.empty() || it->second.next != index ||
            it->second.held)
            return nullptr;
        std::shared_ptr<BodyDigest> d(new BodyDigest);
        // Kept so that appendChunk can tell whether the session's digest is still the one this
        // state was copied from.
        d->base = it->second.digest;
        d->state.reset(EVP_MD_CTX_new(), DigestFree());
        if (!d->state || EVP_MD_CTX_copy_ex(d->state.get(), d->base.get()) != 1)
            return nullptr;
        // Chunk 0 has no file to write into yet; appendChunk creates it.
        if (index > 0) {
            d->fd = ::open((dir_ + "/uploads/" + sid + ".data").c_str(), O_WRONLY | O_CLOEXEC);
            // A failed open is no error: the chunk is then only hashed as it arrives, and
            // appendChunk writes it.
            if (d->fd >= 0) {
                d->offset = it->second.size;
                d->session = sid;
                // A plain pointer, so releaseChunk has to run before the BodyDigest goes away.
                // Until then other chunks of this upload are refused.
                it->second.held = d.get();
            }
        }
        return d;
    }

    // True when a chunk other than `body`'s is being received for the session.
    bool heldByOther(const Session& s, const BodyDigest* body) const { return s.held && s.held != body; }

    // Ends the hold of a chunk, whether or not it was taken into the session.
    void releaseChunk(const BodyDigest& d) {
        auto it = sessions_.find(d.session);
        // After a successful appendChunk the session is already free and may be held by the next
        // chunk, so the hold is ended only if it is still this one's.
        if (it == sessions_.end() || it->second.held != &d)
            return;  // not held (or the store was reset meanwhile)
        it->second.held = nullptr;
        // The body was refused or broke off. What it wrote lies after the session's size and is
        // cut off.
        if (!d.stored && ::ftruncate(d.fd, static_cast<off_t>(it->second.size)) != 0)
            std::fprintf(stderr, "lmr-test-service: cannot cut back upload %s\n", d.session.c_str());
    }

    // `pre`, when given, is the chunk's hash taken as it arrived; it is used
    // when it continues the session's digest as it stands. When `pre` holds
    // the session and wrote the whole chunk into its file as it arrived,
    // the chunk is not written again.
    //
    // A chunk goes at the session's size, whatever the file holds after it
    // (bytes of a chunk cut short by a kill before its record, or of one
    // refused): those are overwritten or cut off.
    void appendChunk(const std::string& sid, const std::string& data, BodyDigest* pre = nullptr) {
        // The session must exist; `at` throws otherwise. The chunk's index and the limits were
        // checked by the caller.
        Session& s = sessions_.at(sid);
        std::string path = dir_ + "/uploads/" + sid + ".data";
        const bool holder = pre && s.held == pre;
        // All of the chunk is in the file, and at the very place where it belongs. A body written
        // only in part is written again from the start.
        const bool prewritten = holder && pre->written && pre->offset == s.size;
        // The first chunk creates the file or empties one left by a failed first try.
        int fd = prewritten ? pre->fd
                            : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (s.next == 0 ? O_CREAT | O_TRUNC : 0), 0644);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        // A large chunk is hashed on the helper thread while it is written.
        // The digest only counts once the chunk is stored: a failed write
        // leaves the session as it was.
        const bool prehashed = pre && pre->complete && pre->state && s.digest &&
                               (pre->base ? pre->base == s.digest : s.next == 0);
        std::shared_ptr<EVP_MD_CTX> next;
        // `state` then covers the earlier chunks and this one. For a later chunk that holds only
        // if it was copied from the session's present digest; for a first chunk it began empty.
        if (prehashed) {
            next = pre->state;
        } else if (s.digest) {
            next.reset(EVP_MD_CTX_new(), DigestFree());
            // Hash into a copy, so that the session's digest is still right if the write fails.
            // Without a copy the session goes on with no digest.
            if (!next || EVP_MD_CTX_copy_ex(next.get(), s.digest.get()) != 1)
                next.reset();
        }
        // Null when there is nothing left to hash, which turns the task below into one that does
        // nothing.
        EVP_MD_CTX* ctx = prehashed ? nullptr : next.get();
        bool hashed = true;
        // Refers to `data` and to the local `hashed`, and may run on the helper thread. `hashed`
        // is read only after the wait.
        auto hash = [ctx, &data, &hashed] {
            if (ctx && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
                hashed = false;
        };
        const bool parallel = !prehashed && data.size() >= kParallelHashMinimum;
        if (parallel)
            helper_.start(hash);
        const off_t end = static_cast<off_t>(s.size + data.size());
        bool written = prewritten || writeAt(fd, data, s.size);
        struct stat st;
        // Removes what an earlier chunk left behind: at size 100 with a chunk of 50 and a file of
        // 180 bytes, the file is cut to 150.
        if (written && ::fstat(fd, &st) == 0 && st.st_size > end && ::ftruncate(fd, end) != 0)
            written = false;
        // A descriptor opened for the arriving body belongs to `pre` and is left open here.
        if (!prewritten)
            ::close(fd);
        // Must come before the throw below, since the task uses locals of this call.
        if (parallel)
            helper_.wait();
        if (!written) {
            // Cut back what was written of this chunk.
            if (::truncate(path.c_str(), static_cast<off_t>(s.size)) != 0)
                std::fprintf(stderr, "lmr-test-service: cannot cut back %s\n", path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
        // A small or already hashed chunk never went to the helper. For the latter this does
        // nothing.
        if (!parallel)
            hash();
        // If hashing failed the digest is dropped, and finishSession reads the file instead.
        s.digest = hashed ? next : nullptr;
        s.size += data.size();
        ++s.next;
        if (holder) {
            pre->stored = true;
            s.held = nullptr;  // free for the next chunk at once
        }
        // Recorded after the bytes were written, so the journal does not name a chunk that the
        // file lacks.
        saveSession(sid);
    }

    // Takes a complete session's content into the blobs (once).
    void finishSession(const std::string& sid) {
        Session& s = sessions_.at(sid);
        // An upload may be named again after it was finished; its file is gone by then and the
        // known hash is used.
        if (!s.hash.empty())
            return;
        std::string path = dir_ + "/uploads/" + sid + ".data";
        // Bytes after the session's size belong to no chunk taken.
        struct stat st;
        // Needed before the file becomes a blob, as the running digest covers only the bytes of
        // the chunks taken.
        if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > s.size &&
            ::truncate(path.c_str(), static_cast<off_t>(s.size)) != 0)
            throw std::runtime_error("cannot cut back upload " + sid);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // With a digest the hash is ready without reading the content again. After a restart there
        // is none, and the file is read.
        if (s.digest && EVP_DigestFinal_ex(s.digest.get(), md, &len) == 1) {
            s.hash = hexString(md, len);
        } else {
            uint64_t size = 0;
            s.hash = sha256File(path, size);
            s.size = size;
        }
        // A finalised context cannot take more data, so it is not kept.
        s.digest.reset();
        // The blob's name is its hash, so a blob of that name holds the same content and may be
        // replaced.
        if (::rename(path.c_str(), blobPath(s.hash).c_str()) != 0)
            throw std::runtime_error("cannot store upload " + sid);
        // Stores the hash, so that the upload still counts as complete after a restart.
        saveSession(sid);
    }

private:
    // A session's record is a journal line, replayed at start like the
    // items' changes (the last line of a session holds): one append to the
    // open journal instead of a file of its own made or rewritten for every
    // chunk. A record cut short by a kill is the journal's last line, which
    // the replay skips; the session is then as it was one chunk before.
    void saveSession(const std::string& sid) {
        const Session& s = sessions_.at(sid);
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "t", "session");
        cJSON_AddStringToObject(o, "id", sid.c_str());
        cJSON_AddStringToObject(o, "folder", s.folderId.c_str());
        cJSON_AddStringToObject(o, "next", std::to_string(s.next).c_str());
        cJSON_AddStringToObject(o, "size", std::to_string(s.size).c_str());
        cJSON_AddStringToObject(o, "hash", s.hash.c_str());
        appendJournal(printJson(o));
    }

    // The flush hands the line to the system, so it outlives a kill of this process. The text must
    // hold no line break, because the replay reads line by line.
    void appendJournal(const std::string& line) {
        if (!journal_)
            return;
        std::fwrite(line.data(), 1, line.size(), journal_);
        std::fputc('\n', journal_);
        std::fflush(journal_);
    }

    // Gives the change its sequence number, updates the tables and then writes the journal line.
    // `item` is the caller's copy; its `rev` and version list are updated as well.
    void commit(Item& item, const std::map<std::string, bool>& owners) {
        Event ev;
        ev.seq = seq() + 1;
        item.rev = ev.seq;
        // A version is added only when `ver` has changed, so renames and moves add none. A new
        // file gets its version 1 here.
        if (!item.folder && (item.versions.empty() || item.versions.back().ver != item.ver))
            item.versions.push_back(Version{item.ver, item.hash, item.size, item.mtime});
        apply(item, ev.seq, owners);
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "t", "event");
        cJSON_AddStringToObject(o, "seq", std::to_string(ev.seq).c_str());
        cJSON_AddItemToObject(o, "item", itemToJson(item));
        cJSON* ow = cJSON_AddObjectToObject(o, "owners");
        for (const auto& kv : owners)
            cJSON_AddBoolToObject(ow, kv.first.c_str(), kv.second);
        appendJournal(printJson(o));
    }

    // Brings the tables up to one change (also used when replaying).
    void apply(const Item& item, uint64_t seq, const std::map<std::string, bool>& owners) {
        // An unknown id gets a default entry here: no folder, not deleted and of size 0, so the
        // subtraction below takes nothing off.
        Item& stored = items_[item.id];
        // Only the current content of live files counts; older versions are not in the sum.
        if (!stored.deleted && !stored.folder)
            usedBytes_ -= stored.size;
        if (!item.deleted && !item.folder)
            usedBytes_ += item.size;
        // The old entry goes in any case, as the name, the folder or the deletion may be what
        // changed. A deleted item is not indexed again, which frees its name.
        unindexName(item.id);
        if (!item.deleted && !item.parentId.empty())
            indexName(item.parentId, nameKey(item.name), item.id);
        // Saved before the assignment below overwrites them.
        std::vector<Version> versions = stored.versions;
        // A new item has no stored id yet; its own parent is used, so it is not treated as moved.
        std::string oldParent = stored.id.empty() ? item.parentId : stored.parentId;
        stored = item;
        stored.rev = seq;
        // Replayed items carry no version list. The list so far is kept and a new entry added
        // whenever `ver` differs, so events with ver 1, 1 and 2 rebuild two versions.
        if (item.versions.empty()) {
            stored.versions = versions;
            if (!item.folder && (stored.versions.empty() || stored.versions.back().ver != item.ver))
                stored.versions.push_back(Version{item.ver, item.hash, item.size, item.mtime});
        }
        if (oldParent != item.parentId)
            children_[oldParent].erase(item.id);
        // Deleted items stay in the set as well; children() passes them over.
        if (!item.parentId.empty())
            children_[item.parentId].insert(item.id);
        // The first item without a parent is the root. This is how the replay finds it.
        if (item.parentId.empty() && rootId_.empty())
            rootId_ = item.id;
        Event ev;
        ev.seq = seq;
        ev.snapshot = item;
        // Feeds need only the item's attributes, so the history does not carry the version lists.
        ev.snapshot.versions.clear();
        ev.snapshot.rev = seq;
        ev.owners = owners;
        events_.push_back(std::move(ev));
        // The indexes point at the event just added, so this has to follow the push_back.
        for (const auto& kv : owners)
            feeds_[kv.first].push_back(events_.size() - 1);
    }

    // Keeps both directions: folder and key to id for lookups, and id to folder and key so that
    // the entry can be found after the item's name or parent has changed.
    void indexName(const std::string& parentId, const std::string& key, const std::string& id) {
        names_[parentId].emplace(key, id);
        nameOf_[id] = std::make_pair(parentId, key);
    }
    void unindexName(const std::string& id) {
        auto it = nameOf_.find(id);
        if (it == nameOf_.end())
            return;
        auto folder = names_.find(it->second.first);
        if (folder != names_.end()) {
            auto range = folder->second.equal_range(it->second.second);
            // Others may share the key, so the entry is picked by id. The loop ends there because
            // the erased iterator cannot be advanced.
            for (auto n = range.first; n != range.second; ++n)
                if (n->second == id) {
                    folder->second.erase(n);
                    break;
                }
        }
        // Last, since `it` supplies the folder and the key above.
        nameOf_.erase(it);
    }

    void load() {
        // A missing journal simply yields no lines, and the store starts empty.
        std::ifstream in(dir_ + "/journal");
        std::string line;
        size_t lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            if (line.empty())
                continue;
            cJSON* o = cJSON_Parse(line.c_str());
            if (!o) {
                // A line cut short by a crash can only be the last one.
                std::fprintf(stderr, "lmr-test-service: journal line %zu unreadable, ignored\n", lineNo);
                continue;
            }
            // One try per line: a record whose numbers do not parse is reported and skipped, and
            // the replay goes on with the next.
            try {
                std::string t = jstr(o, "t");
                if (t == "event") {
                    std::map<std::string, bool> owners;
                    const cJSON* ow = cJSON_GetObjectItemCaseSensitive(o, "owners");
                    for (const cJSON* c = ow ? ow->child : nullptr; c; c = c->next)
                        owners[c->string] = cJSON_IsTrue(c);
                    apply(itemFromJson(cJSON_GetObjectItemCaseSensitive(o, "item")), std::stoull(jstr(o, "seq")),
                          owners);
                } else if (t == "session") {
                    // Creates the session or overwrites it with the newer record, so the last line
                    // wins.
                    Session& s = sessions_[jstr(o, "id")];
                    s.folderId = jstr(o, "folder");
                    s.next = static_cast<unsigned>(std::stoul(jstr(o, "next")));
                    s.size = std::stoull(jstr(o, "size"));
                    s.hash = jstr(o, "hash");
                    // The running digest is not in the journal, so finishSession will hash the
                    // file.
                    s.digest.reset();
                } else if (t == "settings") {
                    quota = std::stoull(jstr(o, "quota"));
                    maxFileSize = std::stoull(jstr(o, "maxFileSize"));
                    extensions.clear();
                    const cJSON* e = nullptr;
                    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(o, "extensions")) {
                        if (cJSON_IsString(e))
                            extensions.push_back(e->valuestring);
                    }
                    pageSize = static_cast<unsigned>(cJSON_GetObjectItemCaseSensitive(o, "pageSize")->valuedouble);
                    // The shapes and the child order are optional in a settings line; without them
                    // the values so far stay.
                    if (cJSON_GetObjectItemCaseSensitive(o, "idShape"))
                        g_idShape = jstr(o, "idShape");
                    if (cJSON_GetObjectItemCaseSensitive(o, "etagShape"))
                        g_etagShape = jstr(o, "etagShape");
                    if (cJSON_GetObjectItemCaseSensitive(o, "childOrder"))
                        childOrder = jstr(o, "childOrder");
                    // A missing member reads as false.
                    pruneFeed = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "pruneFeed"));
                }
            } catch (const std::exception&) {
                std::fprintf(stderr, "lmr-test-service: journal line %zu unreadable, ignored\n", lineNo);
            }
            cJSON_Delete(o);
        }
    }

    std::string dir_;
    FILE* journal_ = nullptr;
    // Set once, by the first item without a parent, and not changed while this store lives.
    std::string rootId_;
    // By id, deleted items included; nothing is taken out.
    std::map<std::string, Item> items_;
    uint64_t usedBytes_ = 0;
    // Live items by folder and folded name, and each one's entry there.
    std::map<std::string, std::multimap<std::string, std::string> > names_;
    // Item id to the folder id and key under which `names_` holds it.
    std::map<std::string, std::pair<std::string, std::string> > nameOf_;
    // Folder id to the ids of its items, deleted ones among them.
    std::map<std::string, std::set<std::string> > children_;
    // Only ever appended to, which keeps the indexes in `feeds_` valid.
    std::vector<Event> events_;
    std::map<std::string, std::vector<size_t> > feeds_;  // folder id -> indexes into events_
    // Complete sessions stay, so that the same upload can be named again.
    std::map<std::string, Session> sessions_;
    Helper helper_;  // callers hold the protocol's lock: one task at a time
};

namespace {

// The kind in the path has to fit the item: a file's id under "/folders/" is answered with 404 by
// liveItem.
std::string itemPath(const Item& i) {
    return std::string(kApi) + (i.folder ? "/folders/" : "/files/") + i.id;
}

// Built on `rev`, so any commit of the item gives a new tag. In the short shape an id beginning
// 1a2b3c4d with revision 17 gives "1a2b3c4d-17", quotes included.
std::string etagOf(const Item& i) {
    if (g_etagShape == "number")
        return "\"" + std::to_string(i.rev) + "\"";
    if (g_etagShape == "long")
        return "\"" + i.id + ":" + std::to_string(i.rev) + ":" + std::to_string(i.mver) + "\"";
    return "\"" + i.id.substr(0, 8) + "-" + std::to_string(i.rev) + "\"";
}

std::string link(const std::string& rel, const std::string& href) {
    return "<link rel=\"" + xmlEscape(rel) + "\" href=\"" + xmlEscape(href) + "\"/>";
}

// Starts with a space, so that calls can be strung together after the element's name.
std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xmlEscape(value) + "\"";
}

// One file or folder element with its links, as in documents, listings,
// change feeds and move answers.
std::string renderItem(Store& st, const Item& i) {
    // Offers as links what can be done with the item: the root has no parent, "up" or "[rel:rm]"
    // link, since it cannot be removed.
    std::string self = itemPath(i);
    // "s" is the folder's own flag, while "r" is inherited from above.
    std::string flags = i.folder && i.sync ? "s" : "";
    // Follows the parents as they are now, also when `i` is an older snapshot from a feed.
    if (st.effectiveReadOnly(i))
        flags += "r";
    std::string x = i.folder ? "<folder" : "<file";
    x += attr("id", i.id);
    if (!i.parentId.empty())
        x += attr("parent_id", i.parentId);
    x += attr("name", i.name) + attr("mtime", std::to_string(i.mtime)) + attr("mver", std::to_string(i.mver));
    if (!i.folder)
        x += attr("ver", std::to_string(i.ver)) + attr("size", std::to_string(i.size)) + attr("hash", i.hash);
    if (!flags.empty())
        x += attr("flags", flags);
    x += ">";
    x += link("self", self);
    if (!i.parentId.empty())
        x += link("up", std::string(kApi) + "/folders/" + i.parentId);
    if (i.folder) {
        x += link("[rel:ls]", self + "/ls");
        x += link("[rel:upload]", self + "/upload");
        if (!i.parentId.empty())
            x += link("[rel:rm]", self + "/rm");
        x += link("[rel:mv]", self + "/mv");
        x += "</folder>";
    } else {
        x += link("[rel:data]", self + "/v/" + std::to_string(i.ver) + "/data");
        x += link("[rel:rm]", self + "/rm");
        // Versions start at 1, so the first has no predecessor.
        if (i.ver > 1)
            x += link("predecessor-version", self + "/v/" + std::to_string(i.ver - 1));
        x += "</file>";
    }
    return x;
}

// Name, parent and mver are those of the file as it is now; time, size and hash are those of the
// version. For version 2 of 3 the predecessor is 1 and the successor 3.
std::string renderVersion(Store& st, const Item& file, const Version& v) {
    std::string self = itemPath(file);
    std::string vself = self + "/v/" + std::to_string(v.ver);
    std::string x = "<file";
    x += attr("id", file.id) + attr("parent_id", file.parentId) + attr("name", file.name) +
         attr("mtime", std::to_string(v.mtime)) + attr("mver", std::to_string(file.mver)) +
         attr("ver", std::to_string(v.ver)) + attr("size", std::to_string(v.size)) + attr("hash", v.hash);
    if (st.effectiveReadOnly(file))
        x += attr("flags", "r");
    x += ">" + link("self", vself) + link("up", std::string(kApi) + "/folders/" + file.parentId) +
         link("[rel:data]", vself + "/data");
    if (v.ver > 1)
        x += link("predecessor-version", self + "/v/" + std::to_string(v.ver - 1));
    if (v.ver < file.ver)
        x += link("successor-version", self + "/v/" + std::to_string(v.ver + 1));
    return x + "</file>";
}

Response document(const char* type, const std::string& body, int status = 200) {
    Response r;
    r.status = status;
    r.set("Content-Type", type);
    r.body = kXmlDecl + body + "\n";
    return r;
}

// Adds the entity tag that a later If-Match is compared with.
Response itemDocument(Store& st, const Item& i, int status = 200) {
    Response r = document(i.folder ? kFolderType : kFileType, renderItem(st, i), status);
    r.set("ETag", etagOf(i));
    return r;
}

void requireAccept(const Request& req, const char* type) {
    if (!req.has("Accept"))
        return;
    std::string accept = req.header("Accept");
    if (accept.empty() || accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos)
        return;
    throw Fail(406, std::string("this resource is ") + type);
}

void requireContentType(const Request& req, const char* type) {
    std::string ct = req.header("Content-Type");
    if (ct.compare(0, std::strlen(type), type) != 0)
        throw Fail(415, std::string("expected a body of type ") + type);
}

std::vector<XmlElement> readBody(const Request& req) {
    std::vector<XmlElement> els;
    std::string error;
    if (!readXmlElements(req.body, els, error))
        throw Fail(400, "malformed XML: " + error);
    return els;
}

// The first element read is the document's root. The result refers into `els`, which has to
// outlive it.
const XmlElement& rootElement(const std::vector<XmlElement>& els, const char* name) {
    if (els.empty() || els[0].name != name)
        throw Fail(400, std::string("expected a ") + name + " document");
    return els[0];
}

// A slash would break the paths that byPath splits and pathOf joins.
void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw Fail(400, "invalid name");
}

// `def` is what a document without the attribute means: the present time for a new item, the time
// it has for an existing one. Negative times, before 1970, are accepted.
long long mtimeAttr(const XmlElement& e, long long def) {
    if (!e.has("mtime"))
        return def;
    long long v = 0;
    if (!parseSigned(e.get("mtime"), v))
        throw Fail(400, "bad mtime");
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------

Protocol::Protocol(const std::string& stateDir) : store_(new Store(stateDir)), stateDir_(stateDir) {}

Protocol::~Protocol() {}

// Kept twice: a reset makes a new store, which gets its copy from `base_` again.
void Protocol::setBaseUrl(const std::string& base) {
    std::lock_guard<std::mutex> lock(mutex_);
    base_ = base;
    store_->base = base;
}

namespace {

// The operations of the protocol over the store; the caller holds the lock.
class Handler {
public:
    // Made for one request. Items it looks up are references into the store, good because the lock
    // keeps other changes out.
    Handler(Store& st, const std::string& base) : st_(st), base_(base) {}

    // Routes by the number of path segments and their fixed words. A known path with the wrong
    // method gets 405, anything unmatched falls through to the 404 at the end.
    Response handle(const Request& req) {
        std::string p = req.path;
        if (p.compare(0, std::strlen(kApi), kApi) != 0)
            throw Fail(404, "no such resource");
        p = p.substr(std::strlen(kApi));
        if (p.empty() || p == "/")
            return only(req, "GET", [&] { return serviceRoot(req); });
        // Drops the leading slash, so the kind is the first segment and not an empty one.
        std::vector<std::string> seg = splitPath(p.substr(1));
        const std::string& kind = seg[0];
        size_t n = seg.size();
        if (kind == "account" && n == 1)
            return only(req, "GET", [&] { return account(req); });
        if (kind == "config" && n == 1)
            return only(req, "GET", [&] { return config(req); });
        if (kind == "sfs" && n == 1)
            return only(req, "POST", [&] { return select(req); });
        if ((kind == "folders" || kind == "files") && n >= 2) {
            bool folder = kind == "folders";
            const std::string& id = seg[1];
            if (n == 2) {
                if (req.method == "GET")
                    return getItem(req, id, folder);
                if (req.method == "PUT")
                    return putItem(req, id, folder);
                throw Fail(405, "GET or PUT");
            }
            if (n == 3 && seg[2] == "rm")
                return only(req, "POST", [&] { return remove(id, folder); });
            if (folder && n == 3 && seg[2] == "ls") {
                if (req.method == "GET")
                    return listing(req, id);
                if (req.method == "POST")
                    return create(req, id);
                throw Fail(405, "GET or POST");
            }
            if (folder && n == 3 && seg[2] == "upload")
                return only(req, "POST", [&] { return firstChunk(req, id); });
            if (folder && n == 3 && seg[2] == "mv")
                return only(req, "POST", [&] { return move(req, id); });
            if (!folder && n == 3 && seg[2] == "data")
                return only(req, "GET", [&] { return data(req, id, 0); });
            if (!folder && (n == 4 || n == 5) && seg[2] == "v") {
                unsigned long long v = 0;
                // Version numbers are 32 bits wide, and a larger one would wrap in the casts
                // below: 4294967297 would become 1.
                if (!parseUnsigned(seg[3], v) || v == 0 || v > 0xffffffffULL)
                    throw Fail(404, "no such version");
                if (n == 4)
                    return only(req, "GET", [&] { return version(req, id, static_cast<unsigned>(v)); });
                if (seg[4] == "data")
                    return only(req, "GET", [&] { return data(req, id, static_cast<unsigned>(v)); });
            }
        }
        if (kind == "uploads" && n == 3)
            return only(req, "POST", [&] { return nextChunk(req, seg[1], seg[2]); });
        if (kind == "sync" && n == 3)
            return only(req, "GET", [&] { return feed(req, seg[1], seg[2]); });
        throw Fail(404, "no such resource");
    }

private:
    template <class F>
    Response only(const Request& req, const char* method, F f) {
        // The operation runs only after this test, so a wrong method has no effect on the store.
        if (req.method != method)
            throw Fail(405, std::string("only ") + method);
        return f();
    }

    // Deleted items and items of the other kind are answered alike with 404. The reference is to
    // the stored item, so callers copy it before they edit.
    Item& liveItem(const std::string& id, bool folder) {
        Item* i = st_.live(id);
        if (!i || i->folder != folder)
            throw Fail(404, folder ? "no such folder" : "no such file");
        return *i;
    }

    void writable(const Item& i) {
        if (st_.effectiveReadOnly(i))
            throw Fail(403, "read-only share");
    }

    // Without the header the change is unconditional. The header's text is compared whole with the
    // current tag, quotes included.
    void checkIfMatch(const Request& req, const Item& i) {
        if (!req.has("If-Match"))
            return;
        std::string tag = req.header("If-Match");
        if (tag == "*" || tag == etagOf(i))
            return;
        throw Fail(412, "entity tag " + etagOf(i) + " is current");
    }

    Response serviceRoot(const Request& req) {
        requireAccept(req, kRootType);
        // Absolute URIs here; this document is where a client learns the addresses of the others,
        // the root folder's among them.
        std::string api = base_ + kApi;
        return document(kRootType, "<tarvik>" "<account uri=\"" + xmlEscape(api + "/account") + "\"/>" +
                                       "<config uri=\"" + xmlEscape(api + "/config") + "\"/>" + "<root uri=\"" +
                                       xmlEscape(api + "/folders/" + st_.rootId()) + "\"/>" + "<sfs uri=\"" +
                                       xmlEscape(api + "/sfs") + "\"/>" + "</tarvik>");
    }

    Response account(const Request& req) {
        requireAccept(req, kAccountType);
        return document(kAccountType, "<account><size>" + std::to_string(st_.usedBytes()) + "</size><quota>" +
                                          std::to_string(st_.quota) + "</quota></account>");
    }

    Response config(const Request& req) {
        requireAccept(req, kConfigType);
        std::string x = "<config><maxFileSize>" + std::to_string(st_.maxFileSize) + "</maxFileSize>";
        for (const auto& e : st_.extensions)
            x += "<extension>" + xmlEscape(e) + "</extension>";
        return document(kConfigType, x + "</config>");
    }

    Response getItem(const Request& req, const std::string& id, bool folder) {
        Item& i = liveItem(id, folder);
        requireAccept(req, folder ? kFolderType : kFileType);
        return itemDocument(st_, i);
    }

    Response listing(const Request& req, const std::string& id) {
        Item& f = liveItem(id, true);
        requireAccept(req, kListingType);
        std::string x = "<listing";
        if (st_.effectiveReadOnly(f))
            x += attr("flags", "r");
        // The position is taken under the same lock as the children, so a client that lists and
        // then follows this link misses no change in between.
        x += ">" + link("[rel:sync]", std::string(kApi) + "/sync/" + f.id + "/" + std::to_string(st_.seq()));
        for (Item* c : st_.children(id))
            x += renderItem(st_, *c);
        Response r = document(kListingType, x + "</listing>");
        // The sequence number is that of the whole store, so the tag changes with any commit, in
        // this folder or elsewhere.
        r.set("ETag", "\"ls-" + std::to_string(st_.seq()) + "\"");
        return r;
    }

    // Content named by an `upload` attribute, or none: fills hash and size.
    void takeContent(const XmlElement& e, std::string& hash, uint64_t& size) {
        // No `upload`, or an empty one, means an empty file.
        if (e.has("upload") && !e.get("upload").empty()) {
            std::vector<std::string> seg = splitPath(uriPath(e.get("upload")));
            // "", "data", "api", "uploads", <session>, <next chunk>
            if (seg.size() != 6 || seg[1] != "data" || seg[2] != "api" || seg[3] != "uploads")
                throw Fail(400, "upload does not name an upload");
            Session* s = st_.session(seg[4]);
            unsigned long long next = 0;
            if (!s || !parseUnsigned(seg[5], next))
                throw Fail(400, "no such upload");
            // The number must equal the count of chunks taken, so a client that lost track of a
            // chunk is refused here instead of getting a file cut short.
            if (next != s->next)
                throw Fail(400, "upload names chunk " + seg[5] + " but the next chunk is " +
                                    std::to_string(s->next));
            // Finishing would rename the file while the chunk is still being written into it.
            if (s->held)
                throw Fail(409, "a chunk of this upload is being received");
            // The checks below may still refuse the document. The upload is complete by then and
            // can be named again in a corrected one.
            st_.finishSession(seg[4]);
            hash = s->hash;
            size = s->size;
        } else {
            hash = st_.emptyBlob();
            size = 0;
        }
        // Size and hash are optional claims, compared with what was really received.
        if (e.has("size")) {
            unsigned long long claimed = 0;
            if (!parseUnsigned(e.get("size"), claimed))
                throw Fail(400, "bad size");
            if (claimed != size)
                throw Fail(400, "size " + e.get("size") + " but the content has " + std::to_string(size) + " bytes");
        }
        if (e.has("hash") && lower(e.get("hash")) != hash)
            throw Fail(400, "hash does not match the content");
        // Checked again although each chunk was, since the limit may have been lowered in the
        // meantime.
        if (size > st_.maxFileSize)
            throw Fail(413, "file too large");
    }

    Response create(const Request& req, const std::string& folderId) {
        Item& parent = liveItem(folderId, true);
        std::string ct = req.header("Content-Type");
        // The content type decides the kind, and the root element of the body has to agree with
        // it.
        bool file = ct.compare(0, std::strlen(kFileType), kFileType) == 0;
        bool folder = ct.compare(0, std::strlen(kFolderType), kFolderType) == 0;
        if (!file && !folder)
            throw Fail(415, "post a file or folder document");
        if (folder)
            requireAccept(req, kFolderType);
        writable(parent);
        std::vector<XmlElement> els = readBody(req);
        const XmlElement& e = rootElement(els, file ? "file" : "folder");
        std::string name = e.get("name");
        checkName(name);
        // By folded name, so "readme" is refused beside "README".
        if (st_.childNamed(folderId, name))
            throw Fail(409, "the name is taken");
        Item i;
        i.id = newItemId();
        i.parentId = folderId;
        i.name = name;
        i.folder = folder;
        i.mtime = mtimeAttr(e, nowMs());
        if (file) {
            // After the name checks, so that a refused name leaves the upload unfinished.
            takeContent(e, i.hash, i.size);
            // The new file is not yet part of the used bytes. Filling the quota exactly is
            // allowed.
            if (st_.usedBytes() + i.size > st_.quota)
                throw Fail(402, "quota exceeded");
        }
        st_.change(i);
        Response r = itemDocument(st_, *st_.find(i.id), 201);
        r.set("Location", base_ + itemPath(i));
        return r;
    }

    Response putItem(const Request& req, const std::string& id, bool folder) {
        Item& stored = liveItem(id, folder);
        requireContentType(req, folder ? kFolderType : kFileType);
        // Before the read-only test, so an outdated tag gets 412 even in a read-only share.
        checkIfMatch(req, stored);
        writable(stored);
        std::vector<XmlElement> els = readBody(req);
        const XmlElement& e = rootElement(els, folder ? "folder" : "file");
        // All edits go to the copy; a Fail further down leaves the stored item as it was.
        Item i = stored;
        if (e.has("name") && e.get("name") != i.name) {
            if (i.parentId.empty())
                throw Fail(403, "the root folder keeps its name");
            checkName(e.get("name"));
            // The item itself is excepted, so a change of letter case only, "a.txt" to "A.txt",
            // goes through.
            if (st_.childNamed(i.parentId, e.get("name"), i.id))
                throw Fail(409, "the name is taken");
            i.name = e.get("name");
        }
        i.mtime = mtimeAttr(e, i.mtime);
        // The size attribute marks a change of content. A document without it alters the name and
        // time only and adds no version.
        if (!folder && e.has("size")) {
            uint64_t oldSize = i.size;
            takeContent(e, i.hash, i.size);
            // The old size is taken off as the new content replaces it: 90 used, 30 old and 50 new
            // make 110, refused at a quota of 100.
            if (st_.usedBytes() - oldSize + i.size > st_.quota)
                throw Fail(402, "quota exceeded");
            ++i.ver;
        }
        ++i.mver;
        st_.change(i);
        return itemDocument(st_, *st_.find(id));
    }

    Response remove(const std::string& id, bool folder) {
        Item& stored = liveItem(id, folder);
        if (stored.parentId.empty())
            throw Fail(403, "the root folder cannot be removed");
        writable(stored);
        Item i = stored;
        i.deleted = true;
        ++i.mver;
        // The content goes first and without feed entries; clients learn of it through the
        // folder's own entry, committed next.
        if (folder)
            st_.deleteBelow(id);
        st_.change(i);
        Response r;
        r.status = 204;
        return r;
    }

    Response move(const Request& req, const std::string& destId) {
        Item& dest = liveItem(destId, true);
        requireContentType(req, kMoveReqType);
        std::vector<XmlElement> els = readBody(req);
        const XmlElement& e = rootElement(els, "movereq");
        // Either an absolute URI or a path. "/data/api/files/X" has five parts, the first one
        // empty.
        std::vector<std::string> seg = splitPath(uriPath(e.get("uri")));
        // "", "data", "api", "files"|"folders", <id>
        if (seg.size() != 5 || seg[1] != "data" || seg[2] != "api" || (seg[3] != "files" && seg[3] != "folders"))
            throw Fail(400, "uri does not name a file or folder");
        Item& stored = liveItem(seg[4], seg[3] == "folders");
        if (stored.parentId.empty())
            throw Fail(403, "the root folder cannot be moved");
        // A move changes both folders, so neither the item nor the destination may be read-only.
        writable(stored);
        writable(dest);
        // This keeps the parent links free of rings.
        if (stored.folder && st_.isInside(destId, stored.id))
            throw Fail(409, "a folder cannot move into itself");
        std::string name = e.has("name") ? e.get("name") : stored.name;
        checkName(name);
        // The item itself is excepted, so that a move can also rename within the same folder.
        if (st_.childNamed(destId, name, stored.id))
            throw Fail(409, "the name is taken");
        Item i = stored;
        // Saved before it is overwritten: `change` needs it to tell the former folder's feeds that
        // the item has left.
        std::string oldParent = i.parentId;
        i.parentId = destId;
        i.name = name;
        i.mtime = mtimeAttr(e, i.mtime);
        ++i.mver;
        st_.change(i, oldParent);
        Item& now = *st_.find(i.id);
        Response r = document(now.folder ? kFolderType : kFileType, renderItem(st_, now));
        r.set("ETag", etagOf(now));
        return r;
    }

    Response version(const Request& req, const std::string& id, unsigned v) {
        Item& f = liveItem(id, false);
        requireAccept(req, kFileType);
        for (const auto& ver : f.versions)
            if (ver.ver == v) {
                Response r = document(kFileType, renderVersion(st_, f, ver));
                r.set("ETag", "\"" + f.id.substr(0, 8) + "-v" + std::to_string(v) + "\"");
                return r;
            }
        throw Fail(404, "no such version");
    }

    Response data(const Request& req, const std::string& id, unsigned v) {
        Item& f = liveItem(id, false);
        requireAccept(req, kOctetType);
        // `v` of 0 stands for the current version; handle refuses a 0 in the path.
        const Version* found = nullptr;
        for (const auto& ver : f.versions)
            if (ver.ver == (v ? v : f.ver))
                found = &ver;
        if (!found)
            throw Fail(404, "no such version");
        Response r;
        r.set("Content-Type", kOctetType);
        r.set("ETag", "\"" + found->hash + "\"");
        // emptyBlob makes the file if it is missing, so an empty version has something to be read
        // from. The answer names the file instead of loading it into the body.
        r.filePath = found->size ? st_.blobPath(found->hash) : st_.blobPath(st_.emptyBlob());
        r.fileSize = found->size;
        return r;
    }

    // `sessionSize` includes the chunk at hand. Other unfinished uploads are not counted, which is
    // why the quota is checked again when the file is made.
    void chunkLimits(uint64_t sessionSize) {
        if (sessionSize > st_.maxFileSize)
            throw Fail(413, "file too large");
        if (st_.usedBytes() + sessionSize > st_.quota)
            throw Fail(402, "quota exceeded");
    }

    Response chunkAnswer(const std::string& sid) {
        Response r;
        r.status = 201;
        // The index of the chunk expected next. The same address serves to send that chunk and, as
        // the `upload` attribute, to name the finished content.
        r.set("Location", std::string(kApi) + "/uploads/" + sid + "/" + std::to_string(st_.session(sid)->next));
        return r;
    }

    Response firstChunk(const Request& req, const std::string& folderId) {
        Item& f = liveItem(folderId, true);
        writable(f);
        // Before the session is made, so that a refused first chunk leaves none behind.
        chunkLimits(req.body.size());
        std::string sid = st_.newSession(folderId);
        st_.appendChunk(sid, req.body, req.digest.get());
        return chunkAnswer(sid);
    }

    Response nextChunk(const Request& req, const std::string& sid, const std::string& index) {
        Session* s = st_.session(sid);
        if (!s)
            throw Fail(404, "no such upload");
        if (st_.heldByOther(*s, req.digest.get()))
            throw Fail(409, "a chunk of this upload is being received");
        unsigned long long n = 0;
        // Chunks are taken strictly in order. One sent twice is refused, and the message names the
        // index that is expected.
        if (!parseUnsigned(index, n) || n != s->next)
            throw Fail(409, "the next chunk of this upload is " + std::to_string(s->next));
        if (!s->hash.empty())
            throw Fail(409, "this upload is complete");
        // The folder may have been removed since the upload began.
        Item* f = st_.live(s->folderId);
        if (!f)
            throw Fail(404, "the upload's folder is gone");
        writable(*f);
        chunkLimits(s->size + req.body.size());
        st_.appendChunk(sid, req.body, req.digest.get());
        return chunkAnswer(sid);
    }

    // Position text -> folder id and sequence number.
    bool parseToken(const std::string& uri, std::string& folderId, uint64_t& since) {
        // A position is a feed path such as "/data/api/sync/F/12", which gives folder F and
        // sequence number 12.
        std::vector<std::string> seg = splitPath(uriPath(uri));
        unsigned long long s = 0;
        if (seg.size() != 6 || seg[1] != "data" || seg[2] != "api" || seg[3] != "sync" || !parseUnsigned(seg[5], s))
            return false;
        folderId = seg[4];
        since = s;
        return true;
    }

    Response feed(const Request& req, const std::string& folderId, const std::string& sinceText) {
        unsigned long long since = 0;
        if (!parseUnsigned(sinceText, since))
            throw Fail(404, "no such position");
        Item& f = liveItem(folderId, true);
        requireAccept(req, kDeltaType);
        uint64_t next = 0;
        std::vector<Store::PageEntry> page = st_.feedPage(f.id, since, next);
        std::string deletes, changes;
        // Each of the two groups keeps the page's order; how they interleave is not sent.
        for (const auto& entry : page)
            (entry.deleted ? deletes : changes) += renderItem(st_, *entry.item);
        // Present on an empty page as well, where it leads to the newest position, so a client can
        // keep following it.
        std::string x = "<delta>" + link("next", std::string(kApi) + "/sync/" + f.id + "/" + std::to_string(next));
        x += "<deletes>" + deletes + "</deletes><changes>" + changes + "</changes></delta>";
        return document(kDeltaType, x);
    }

    Response select(const Request& req) {
        requireContentType(req, kSyncRefSetType);
        std::vector<XmlElement> els = readBody(req);
        rootElement(els, "syncrefset");
        std::string x = "<syncrefset>";
        // All elements of the document are walked, the root included, hence the test of the name.
        for (const auto& e : els) {
            if (e.name != "syncref")
                continue;
            std::string folderId;
            uint64_t since = 0;
            // A reference that is no feed position is left out of the answer without an error.
            if (!parseToken(e.get("uri"), folderId, since))
                continue;
            // A folder that is gone is reported so that its feed answers 404.
            if (!st_.live(folderId) || st_.feedHasNews(folderId, since))
                x += "<syncref uri=\"" + xmlEscape(e.get("uri")) + "\"/>";
        }
        return document(kSyncRefSetType, x + "</syncrefset>");
    }

    Store& st_;
    // Refers to the protocol's own string, which its mutex guards.
    const std::string& base_;
};

}  // namespace

// Decides from method and path alone whether the body can be hashed as it arrives. Null is no
// refusal: the chunk is then hashed by appendChunk, and handle makes the real checks.
std::shared_ptr<BodyDigest> Protocol::chunkDigest(const std::string& method, const std::string& path) {
    const size_t api = std::strlen(kApi);
    if (method != "POST" || path.compare(0, api, kApi) != 0 || path.size() <= api || path[api] != '/')
        return nullptr;
    std::vector<std::string> seg = splitPath(path.substr(api + 1));
    if (seg.size() == 3 && seg[0] == "folders" && seg[2] == "upload") {
        // A new session's digest starts empty: nothing to look up.
        std::shared_ptr<BodyDigest> d(new BodyDigest);
        d->state.reset(EVP_MD_CTX_new(), DigestFree());
        if (!d->state || EVP_DigestInit_ex(d->state.get(), EVP_sha256(), nullptr) != 1)
            return nullptr;
        return d;
    }
    unsigned long long index = 0;
    if (seg.size() != 3 || seg[0] != "uploads" || !parseUnsigned(seg[2], index))
        return nullptr;
    // Held for the lookup only, so other requests go on while the body comes in. The hold on the
    // session bridges the gap until handle runs.
    std::lock_guard<std::mutex> lock(mutex_);
    return store_->continueDigest(seg[1], index);
}

void Protocol::releaseChunk(const BodyDigest& digest) {
    // Without a file the chunk never held its session.
    if (digest.fd < 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_)
        store_->releaseChunk(digest);
}

Response Protocol::handle(const Request& request) {
    // Held for the whole request, so requests run one after another and references into the store
    // stay good until the answer is built.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        Handler h(*store_, base_);
        return h.handle(request);
    } catch (const Fail& f) {
        Response r;
        r.status = f.status;
        r.set("Content-Type", "text/plain; charset=utf-8");
        r.body = f.why + "\n";
        return r;
    }
}

// ---------------------------------------------------------------------------
// "Another device": changes made directly in the store, ignoring read-only
// shares and entity tags, with the same feed entries as the protocol's.

namespace {

// A missing parameter reads as empty; commands that must tell the two apart look at params.count.
std::string param(const Params& p, const char* name) {
    auto it = p.find(name);
    return it == p.end() ? std::string() : it->second;
}

long long mtimeParam(const Params& p) {
    std::string t = param(p, "mtime");
    if (t.empty())
        return nowMs();
    long long v = 0;
    if (!parseSigned(t, v))
        throw AdminError(400, "bad mtime");
    return v;
}

// A missing parameter is refused as well, since empty text does not parse.
unsigned long long numberParam(const Params& p, const char* name) {
    unsigned long long v = 0;
    if (!parseUnsigned(param(p, name), v))
        throw AdminError(400, std::string("bad ") + name);
    return v;
}

// "/a/b/" gives parent "/a" and name "b"; plain "b" gives an empty parent, which byPath takes as
// the root.
void splitLast(const std::string& path, std::string& parent, std::string& name) {
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
    name = slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

namespace {

// Called for each entry with the content before its folder (FTW_DEPTH), so folders are empty when
// their turn comes. Returning 0 lets the walk go on.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

std::string Protocol::admin(const std::string& command, const Params& params, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (command == "reset") {
        // As if the server had been installed anew: nothing kept, a new root.
        store_.reset();
        ::remove((stateDir_ + "/journal").c_str());
        ::nftw((stateDir_ + "/blobs").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        ::nftw((stateDir_ + "/uploads").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        // The old store is gone by now and its journal closed. The constructor makes the two
        // folders again and, as it finds no journal, commits a new root.
        store_.reset(new Store(stateDir_));
        store_->base = base_;
        return "{\"root\":\"" + store_->rootId() + "\"}\n";
    }
    Store& st = *store_;

    // The answer for one item, ended by a line break. For null it holds nothing but "exists":
    // false.
    auto json = [&](const Item* i) {
        cJSON* o = i ? itemToJson(*i) : cJSON_CreateObject();
        cJSON_AddBoolToObject(o, "exists", i != nullptr && !i->deleted);
        if (i) {
            cJSON_AddStringToObject(o, "path", st.pathOf(*i).c_str());
            cJSON_AddStringToObject(o, "flags", i->flags().c_str());
            // itemToJson wrote the item's own flag; it is replaced by the effective one, which
            // counts the folders above.
            cJSON_DeleteItemFromObject(o, "readOnly");
            cJSON_AddBoolToObject(o, "readOnly", st.effectiveReadOnly(*i));
            cJSON_AddStringToObject(o, "uri", (st.base + itemPath(*i)).c_str());
            cJSON_AddStringToObject(o, "etag", etagOf(*i).c_str());
        }
        return printJson(o) + "\n";
    };
    auto existing = [&](const std::string& path) -> Item& {
        Item* i = st.byPath(path);
        if (!i)
            throw AdminError(404, "no item at " + path);
        return *i;
    };
    // The folder at `path`, made with its missing ancestors.
    std::function<Item&(const std::string&)> folderAt = [&](const std::string& path) -> Item& {
        Item* i = st.byPath(path);
        if (i) {
            if (!i->folder)
                throw AdminError(409, path + " is a file");
            return *i;
        }
        // With only "a" present, "a/b/c" makes b and then c. The recursion ends at the latest with
        // an empty path, which is the root.
        std::string parentPath, name;
        splitLast(path, parentPath, name);
        Item& parent = folderAt(parentPath);
        // Another spelling of the name (letter case, Unicode form) is the
        // same name to the server, as for every other new item.
        if (st.childNamed(parent.id, name))
            throw AdminError(409, "the name is taken");
        // Goes through `change` like any other new folder, so each folder made on the way appears
        // in the feeds.
        Item f;
        f.id = newItemId();
        f.parentId = parent.id;
        f.name = name;
        f.folder = true;
        f.mtime = nowMs();
        st.change(f);
        return *st.find(f.id);
    };
    // Names that XML 1.0 cannot carry (NUL and the other control
    // characters but tab, LF and CR) would make every document that lists
    // the item malformed, and with it every feed page after the change.
    auto xmlCannotCarry = [](const std::string& name) {
        for (unsigned char c : name)
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return true;
        return false;
    };
    auto newItem = [&](bool folder) -> Item& {
        std::string parentPath, name;
        splitLast(param(params, "path"), parentPath, name);
        if (name.empty() || name == "." || name == "..")
            throw AdminError(400, "bad path");
        if (xmlCannotCarry(name))
            throw AdminError(400, "a name XML cannot carry");
        // Missing folders above are made at this point and stay even if the name turns out to be
        // taken.
        Item& parent = folderAt(parentPath);
        if (st.childNamed(parent.id, name))
            throw AdminError(409, "the name is taken");
        Item i;
        i.id = newItemId();
        i.parentId = parent.id;
        i.name = name;
        i.folder = folder;
        i.mtime = mtimeParam(params);
        // Content is stored with neither the quota nor the size limit applied.
        if (!folder)
            i.hash = st.putBlob(body, i.size);
        st.change(i);
        return *st.find(i.id);
    };

    if (command == "create-folder")
        return json(&newItem(true));
    if (command == "create-file")
        return json(&newItem(false));
    if (command == "edit-file") {
        Item& f = existing(param(params, "path"));
        if (f.folder)
            throw AdminError(409, "a folder has no content");
        // The former content stays reachable as an earlier version, since raising `ver` adds an
        // entry to the list and the old blob is kept.
        Item i = f;
        i.hash = st.putBlob(body, i.size);
        i.mtime = mtimeParam(params);
        ++i.ver;
        ++i.mver;
        st.change(i);
        return json(st.find(i.id));
    }
    // One branch for both: "move" needs `to`, may rename at the same time with `name`, and
    // "rename" keeps the folder.
    if (command == "rename" || command == "move") {
        Item& stored = existing(param(params, "path"));
        if (stored.parentId.empty())
            throw AdminError(403, "the root folder stays");
        Item i = stored;
        // Equal to the new parent for a rename, in which case `change` makes no entries for a
        // departure.
        std::string oldParent = i.parentId;
        if (command == "move") {
            Item& dest = folderAt(param(params, "to"));
            if (i.folder && st.isInside(dest.id, i.id))
                throw AdminError(409, "a folder cannot move into itself");
            i.parentId = dest.id;
        }
        std::string name = param(params, "name");
        if (!name.empty())
            i.name = name;
        if (i.name.find('/') != std::string::npos || i.name.empty())
            throw AdminError(400, "bad name");
        if (xmlCannotCarry(i.name))
            throw AdminError(400, "a name XML cannot carry");
        // Checked after both folder and name are settled, as the pair is what must be free.
        if (st.childNamed(i.parentId, i.name, i.id))
            throw AdminError(409, "the name is taken");
        // Tested first because mtimeParam would give the present time for a missing value; without
        // the parameter the item keeps its time.
        if (params.count("mtime"))
            i.mtime = mtimeParam(params);
        ++i.mver;
        st.change(i, oldParent);
        return json(st.find(i.id));
    }
    if (command == "delete") {
        Item& stored = existing(param(params, "path"));
        if (stored.parentId.empty())
            throw AdminError(403, "the root folder stays");
        Item i = stored;
        i.deleted = true;
        ++i.mver;
        // Same order as in the protocol's removal: the content silently, then the folder with its
        // feed entry.
        if (i.folder)
            st.deleteBelow(i.id);
        st.change(i);
        return "{}\n";
    }
    if (command == "set-flags") {
        Item& stored = existing(param(params, "path"));
        // Replaces both flags: a letter that is missing clears its flag, and empty text clears
        // both.
        std::string flags = param(params, "flags");
        if (flags.find_first_not_of("sr") != std::string::npos)
            throw AdminError(400, "flags are letters s and r");
        Item i = stored;
        i.sync = i.folder && flags.find('s') != std::string::npos;
        i.readOnly = flags.find('r') != std::string::npos;
        if (!i.folder && i.sync)
            throw AdminError(400, "only folders are sync folders");
        ++i.mver;
        // The event goes to the feeds above the item. A changed sync flag affects how far up later
        // changes below the folder are seen.
        st.change(i);
        return json(st.find(i.id));
    }
    if (command == "item") {
        // A missing item is no error here; the answer says that it does not exist.
        Item* i = params.count("id") ? st.live(param(params, "id")) : st.byPath(param(params, "path"));
        return json(i);
    }
    if (command == "content") {
        Item& f = existing(param(params, "path"));
        // Without `ver` the current content is returned.
        unsigned v = params.count("ver") ? static_cast<unsigned>(numberParam(params, "ver")) : f.ver;
        for (const auto& ver : f.versions)
            if (ver.ver == v)
                return ver.size ? readFileText(st.blobPath(ver.hash)) : std::string();
        throw AdminError(404, "no such version");
    }
    if (command == "tree") {
        std::string out = "[";
        std::vector<Item*> queue{st.live(st.rootId())};
        // Breadth first. The list grows while it is walked, so it is indexed afresh each time
        // instead of iterated.
        for (size_t k = 0; k < queue.size(); ++k) {
            std::string one = json(queue[k]);
            // Drops the line break that the item's answer ends with, so that the separator comes
            // directly after the object.
            one.pop_back();
            out += (k ? ",\n" : "") + one;
            if (queue[k]->folder)
                for (Item* c : st.children(queue[k]->id))
                    queue.push_back(c);
        }
        return out + "]\n";
    }
    if (command == "versions") {
        // The content hash of every version of every live file: what the
        // server still holds for a user.
        cJSON* arr = cJSON_CreateArray();
        std::vector<Item*> queue{st.live(st.rootId())};
        for (size_t k = 0; k < queue.size(); ++k) {
            if (queue[k]->folder) {
                for (Item* c : st.children(queue[k]->id))
                    queue.push_back(c);
                continue;
            }
            // Equal content in several files or versions is listed once for each.
            for (const auto& ver : queue[k]->versions)
                cJSON_AddItemToArray(arr, cJSON_CreateString(ver.hash.c_str()));
        }
        return printJson(arr) + "\n";
    }
    if (command == "set-account") {
        st.quota = numberParam(params, "quota");
        st.saveSettings();
        return "{}\n";
    }
    if (command == "set-config") {
        if (params.count("maxFileSize"))
            st.maxFileSize = numberParam(params, "maxFileSize");
        if (params.count("pageSize")) {
            st.pageSize = static_cast<unsigned>(numberParam(params, "pageSize"));
            if (st.pageSize == 0)
                throw AdminError(400, "pageSize must be positive");
        }
        if (params.count("idShape")) {
            const std::string v = param(params, "idShape");
            if (v != "uuid" && v != "number" && v != "token")
                throw AdminError(400, "idShape is uuid, number or token");
            g_idShape = v;
        }
        if (params.count("etagShape")) {
            const std::string v = param(params, "etagShape");
            if (v != "short" && v != "number" && v != "long")
                throw AdminError(400, "etagShape is short, number or long");
            g_etagShape = v;
        }
        if (params.count("childOrder")) {
            const std::string v = param(params, "childOrder");
            if (v != "name" && v != "reverse" && v != "id")
                throw AdminError(400, "childOrder is name, reverse or id");
            st.childOrder = v;
        }
        // Any text other than "1" or "true" switches it off.
        if (params.count("pruneFeed"))
            st.pruneFeed = param(params, "pruneFeed") == "1" || param(params, "pruneFeed") == "true";
        // Replaces the whole list. "a,,b" gives a and b, and empty text leaves the list empty.
        if (params.count("extensions")) {
            st.extensions.clear();
            std::stringstream ss(param(params, "extensions"));
            std::string e;
            while (std::getline(ss, e, ','))
                if (!e.empty())
                    st.extensions.push_back(e);
        }
        st.saveSettings();
        return "{}\n";
    }
    throw AdminError(404, "unknown command " + command);
}

}  // namespace LmrTest
