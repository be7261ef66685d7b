// The catalogue of the test identity service (see catalogue.h).
//
// Conventions: user reads answer with an envelope
// {"success":true,"status":200,"message":"OK","code":0,...}; lists are bare
// JSON arrays; every object and list carries a strong, quoted ETag (a hash
// of its content, so it is new at each change) and a GET whose If-None-Match
// matches gets 304; a PUT whose If-None-Match differs from the current ETag
// gets 412 (no header: no check); adds answer 201 with an absolute Location
// and an ETag; finds answer the bare id; deletes answer 204. "admin/" and
// "system/" need an administrator's session (403).
//
// Faults (the identity service's, by path): location-other (the Location
// names other.localhost), location-relative, location-none (201 without
// Location), not-modified (304 whatever If-None-Match says), envelope-bare
// (an envelope without success, status, message and code), not-json (a 200
// whose body is plain text), etag-none (a GET answered without ETag).
#include "tests/service/server/catalogue.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <map>

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace LmrTest {

namespace {

// The path in front of each REST request. handle() cuts it off the request target by its length
// and the Locations of new items are built on it, so it must keep its closing slash.
const char* const kRest = "/VOZA/API/1.0/REST/";

// Compact JSON text, or an empty string for a null item. cJSON allocates the text, so it is copied
// and then given back with cJSON_free. ETags are hashes of this text, which makes the order of
// members count as content.
std::string print(const cJSON* json)
{
    char* text = json ? cJSON_PrintUnformatted(json) : nullptr;
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// Hashes with SHA-1 and uses the first 10 bytes of the digest. The double quotes belong to the
// value, so it can be compared directly with an If-None-Match header.
std::string etagOf(const std::string& text)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return "\"" + hexString(digest, 10) + "\"";
}

std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return hexString(b.data(), b.size());
}

std::string base64(const std::string& in)
{
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock also writes. Four bytes in give 4 * 2 + 1 = 9; the call returns 8, and the
    // resize below drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

cJSON* get(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// Anything but a string, a missing member or a number for instance, gives the fallback, so callers
// need no null check on the object or the member.
std::string text(const cJSON* obj, const char* key, const std::string& fallback = std::string())
{
    const cJSON* item = get(obj, key);
    return cJSON_IsString(item) ? item->valuestring : fallback;
}

// Returns the member as an array or object, creating it when missing and replacing it when it is
// of another kind. The result still belongs to obj, so callers change it in place and must not
// delete it.
cJSON* ensure(cJSON* obj, const char* key, bool array)
{
    cJSON* item = get(obj, key);
    if ((array && cJSON_IsArray(item)) || (!array && cJSON_IsObject(item)))
        return item;
    cJSON_DeleteItemFromObjectCaseSensitive(obj, key);
    item = array ? cJSON_CreateArray() : cJSON_CreateObject();
    cJSON_AddItemToObject(obj, key, item);
    return item;
}

// Sets a member and takes ownership of value. The look-up matters because cJSON_AddItemToObject
// does not check for an existing key: adding twice would leave two members of the same name, and
// reads would find the old one.
void put(cJSON* obj, const char* key, cJSON* value)
{
    if (get(obj, key))
        cJSON_ReplaceItemInObjectCaseSensitive(obj, key, value);
    else
        cJSON_AddItemToObject(obj, key, value);
}

/// The item as stored: without "version", which the service keeps as the ETag.
cJSON* stripped(const cJSON* item)
{
    cJSON* copy = cJSON_Duplicate(item, 1);
    cJSON_DeleteItemFromObject(copy, "version");
    return copy;
}

// Hashes the item without its "version", so the tag does not depend on itself and is the same
// whether or not the item carries one.
std::string itemEtag(const cJSON* item)
{
    cJSON* copy = stripped(item);
    const std::string etag = etagOf(print(copy));
    cJSON_Delete(copy);
    return etag;
}

/// The item as served: with its ETag as "version".
cJSON* served(const cJSON* item)
{
    // Works on a copy, so "version" never enters the stored item. The caller owns the copy and
    // must delete it.
    cJSON* copy = stripped(item);
    cJSON_AddItemToObject(copy, "version", cJSON_CreateString(itemEtag(item).c_str()));
    return copy;
}

// An empty body goes out without a Content-Type.
Response reply(int status, const std::string& body, const char* type = "application/json")
{
    Response r;
    r.status = status;
    if (!body.empty())
        r.set("Content-Type", type);
    r.body = body;
    return r;
}

Response error(int status, const std::string& message)
{
    return reply(status, "{\"error\":\"" + jsonEscape(message) + "\"}");
}

Response noContent(const std::string& etag = std::string())
{
    Response r;
    r.status = 204;
    if (!etag.empty())
        r.set("ETag", etag);
    return r;
}

// Keeps empty pieces: "a,,b" gives three and "a/" gives "a" and an empty one. Even an empty string
// gives one empty piece, so the result has at least one element, which handle() relies on when it
// reads seg[0].
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(sep, pos);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// One to 63 letters, digits or hyphens. The name becomes a file name in the state folder, so a
// slash or a dot must not get through.
bool validOrgName(const std::string& org)
{
    if (org.empty() || org.size() > 63)
        return false;
    for (char c : org)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    return true;
}

// Compares only the beginning, so a profile with a suffix after one of these names is accepted
// too; an empty or missing profile is not.
bool knownProfile(const std::string& p)
{
    return p.compare(0, 11, "SAML11_POST") == 0 || p.compare(0, 11, "SAML20_POST") == 0 ||
           p.compare(0, 6, "OpenID") == 0 || p.compare(0, 6, "Lumora") == 0;
}

// What one request needs, passed to every handler. It refers to the request and the fault check
// and borrows doc from State, so it must not outlive the handle() call that builds it. Changes
// made through doc are changes to the stored catalogue.
struct Ctx {
    const Request& r;
    std::string org;
    Catalogue::Caller caller;
    std::string base;
    const Catalogue::FaultCheck& fault;
    cJSON* doc;
    std::vector<std::string> seg;
    Params query;

    // An empty fault function means that no faults are set.
    bool hasFault(const char* kind) const { return fault && fault(kind, r.path); }
    // A missing parameter and an empty one both read as an empty string; hasQ tells them apart.
    std::string q(const char* name) const
    {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    }
    bool hasQ(const char* name) const { return query.count(name) != 0; }
    // Compares only the first 16 characters, so "application/json; charset=utf-8" passes as well.
    bool jsonBody() const { return r.header("Content-Type").compare(0, 16, "application/json") == 0; }
    // One counter serves all prefixes of an organisation: with nextId at 1, a new application gets
    // "app-1" and an identity provider added next gets "idp-2". The counter lives in the document
    // and is saved with it, so numbers are not handed out again after a restart.
    std::string nextId(const char* prefix)
    {
        cJSON* n = get(doc, "nextId");
        const int id = cJSON_IsNumber(n) ? n->valueint : 1;
        put(doc, "nextId", cJSON_CreateNumber(id + 1));
        return std::string(prefix) + "-" + std::to_string(id);
    }
};

/// A GET answer: 304 when If-None-Match matches (or on demand), else 200
/// with the body; both with the ETag.
Response readReply(const Ctx& c, const std::string& body, const std::string& etag)
{
    Response res;
    // The header is compared as a whole with one tag, so a list of tags or "*" does not match.
    if (c.hasFault("not-modified") || c.r.header("If-None-Match") == etag) {
        res.status = 304;
    } else {
        res = reply(200, body);
    }
    if (!c.hasFault("etag-none"))
        res.set("ETag", etag);
    return res;
}

// For lists and envelopes: the tag is the hash of the exact body sent. Single items go through
// objectReply instead.
Response readJson(const Ctx& c, const cJSON* json)
{
    const std::string body = print(json);
    return readReply(c, body, etagOf(body));
}

// The ETag is that of the stored item, not of the body, which also holds "version". Header and
// "version" therefore agree, and modifyItem compares with the same value, so a client can send it
// back with a PUT.
Response objectReply(const Ctx& c, const cJSON* item)
{
    cJSON* out = served(item);
    const std::string body = print(out);
    cJSON_Delete(out);
    return readReply(c, body, itemEtag(item));
}

/// A bare array of the items as served.
Response listReply(const Ctx& c, const std::vector<const cJSON*>& items)
{
    cJSON* arr = cJSON_CreateArray();
    for (const cJSON* item : items)
        cJSON_AddItemToArray(arr, served(item));
    // The served items include their versions, so the hash of the list changes whenever one of its
    // items does.
    Response res = readJson(c, arr);
    cJSON_Delete(arr);
    return res;
}

// Collects pointers that still belong to the array; they are good only until the array is changed.
// A null array gives an empty list.
std::vector<const cJSON*> all(const cJSON* arr)
{
    std::vector<const cJSON*> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, arr) out.push_back(item);
    return out;
}

/// The payload in an envelope (the payload is consumed).
Response envelope(const Ctx& c, cJSON* payload)
{
    cJSON* env = cJSON_CreateObject();
    if (!c.hasFault("envelope-bare")) {
        cJSON_AddItemToObject(env, "success", cJSON_CreateTrue());
        cJSON_AddItemToObject(env, "status", cJSON_CreateNumber(200));
        cJSON_AddItemToObject(env, "message", cJSON_CreateString("OK"));
        cJSON_AddItemToObject(env, "code", cJSON_CreateNumber(0));
    }
    // Moves the members over one by one. Each pass detaches the first child, which ends the loop
    // and keeps the order. cJSON_AddItemToArray just links the item in and leaves its name as it
    // is, so it works on an object here.
    while (payload->child)
        cJSON_AddItemToArray(env, cJSON_DetachItemViaPointer(payload, payload->child));
    cJSON_Delete(payload);
    Response res = readJson(c, env);
    cJSON_Delete(env);
    return res;
}

// Returns the first match, still owned by the array, or null. An item without the key reads as an
// empty text and would match an empty value, so callers adding items reject empty keys before they
// look.
cJSON* findBy(cJSON* arr, const char* key, const std::string& value)
{
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, arr) if (text(item, key) == value) return item;
    return nullptr;
}

void setLocation(Response& res, const Ctx& c, const std::string& path)
{
    if (c.hasFault("location-none"))
        return;
    if (c.hasFault("location-other")) {
        res.set("Location", "https://other.localhost:" + c.base.substr(c.base.rfind(':') + 1) + path);
    } else if (c.hasFault("location-relative")) {
        // Relative to the folder of the request path. A POST to ".../REST/admin/applications" has
        // the folder ".../REST/admin/", so the new ".../REST/admin/applications/app-1" becomes
        // "applications/app-1". A path outside that folder is sent whole.
        const std::string dir = c.r.path.substr(0, c.r.path.rfind('/') + 1);
        res.set("Location", path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path);
    } else {
        res.set("Location", c.base + path);
    }
}

/// The request's JSON object body, or an error answer.
cJSON* bodyObject(const Ctx& c, Response& failure)
{
    // On success the caller owns the returned object and must store or delete it; failure is
    // filled in only when null is returned.
    if (!c.jsonBody()) {
        failure = error(415, "JSON body required");
        return nullptr;
    }
    cJSON* json = cJSON_Parse(c.r.body.c_str());
    // Covers text that does not parse, where json is null, as well as valid JSON of another kind
    // such as an array. cJSON_Delete accepts null.
    if (!cJSON_IsObject(json)) {
        cJSON_Delete(json);
        failure = error(400, "the body is not a JSON object");
        return nullptr;
    }
    // Items are served with a "version", and clients may send it back. Dropping it here keeps it
    // out of the stored item, so an item that was read can be put back as it came.
    cJSON_DeleteItemFromObject(json, "version");
    return json;
}

/// 201 for a new item at `path`, with Location and ETag; the item's body when asked.
Response created(const Ctx& c, const cJSON* item, const std::string& path, bool withBody)
{
    Response res;
    if (withBody) {
        cJSON* out = served(item);
        res = reply(201, print(out));
        cJSON_Delete(out);
    } else {
        res.status = 201;
    }
    setLocation(res, c, path);
    // The same tag that a later GET of the item gives, so a client can use it without reading the
    // item first.
    res.set("ETag", itemEtag(item));
    return res;
}

/// A PUT of an item (held in `parent`, an array or an object): 412 when
/// If-None-Match names another version; the members in `keep` stay the
/// service's.
Response modifyItem(const Ctx& c, cJSON* parent, cJSON* item, std::initializer_list<const char*> keep)
{
    // Builds the complete replacement first and swaps it in at the end, so a refused request
    // leaves the stored item untouched. The new body replaces the old one as a whole: members the
    // client leaves out are gone, except those in keep.
    Response failure;
    cJSON* fresh = bodyObject(c, failure);
    if (!fresh)
        return failure;
    const std::string current = itemEtag(item);
    if (c.r.has("If-None-Match") && c.r.header("If-None-Match") != current) {
        cJSON_Delete(fresh);
        return error(412, "version " + c.r.header("If-None-Match") + " is not the current " + current);
    }
    // The client's value is dropped in any case and the stored one copied in. When the stored item
    // has no such member, the new one gets none either, so a PUT cannot introduce "subscribed" or
    // "isAdmin", for instance.
    for (const char* key : keep) {
        cJSON_DeleteItemFromObjectCaseSensitive(fresh, key);
        if (const cJSON* old = get(item, key))
            cJSON_AddItemToObject(fresh, key, cJSON_Duplicate(old, 1));
    }
    // Must follow the loop above, as the kept members are part of the hash.
    const std::string etag = itemEtag(fresh);
    if (cJSON_IsObject(parent)) {
        // The name is copied because item owns it, and the replacement frees item.
        const std::string key = item->string;
        cJSON_ReplaceItemInObjectCaseSensitive(parent, key.c_str(), fresh);
    } else {
        cJSON_ReplaceItemViaPointer(parent, item, fresh);
    }
    return noContent(etag);
}

// Detaching by pointer works for a member of an object as well as for an element of an array. The
// item is freed, so the caller must not use it afterwards.
Response deleteItem(cJSON* parent, cJSON* item)
{
    cJSON_Delete(cJSON_DetachItemViaPointer(parent, item));
    return noContent();
}

// ---- The signed-in user's requests ------------------------------------------

cJSON* userEntry(const Ctx& c) { return ensure(ensure(c.doc, "users", false), c.caller.user.c_str(), false); }

// Splits the "types" parameter at commas and skips empty pieces. Both a missing parameter and
// "types=" give an empty list, which typeAsked takes as no filter.
std::vector<std::string> typesAsked(const Ctx& c)
{
    std::vector<std::string> out;
    if (c.hasQ("types"))
        for (const std::string& t : split(c.q("types"), ','))
            if (!t.empty())
                out.push_back(t);
    return out;
}

// An empty list lets every type through; otherwise the comparison ignores case.
bool typeAsked(const std::vector<std::string>& types, const std::string& type)
{
    if (types.empty())
        return true;
    for (const std::string& t : types)
        if (strcasecmp(t.c_str(), type.c_str()) == 0)
            return true;
    return false;
}

/// An object keyed by type text, with only the types asked for.
cJSON* byType(const Ctx& c, const char* key)
{
    // The result holds duplicates and belongs to the caller. When the catalogue has nothing under
    // the key, it is an empty object.
    const std::vector<std::string> types = typesAsked(c);
    cJSON* out = cJSON_CreateObject();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, get(c.doc, key)) if (item->string && typeAsked(types, item->string))
        cJSON_AddItemToObject(out, item->string, cJSON_Duplicate(item, 1));
    return out;
}

// An application stored without a type counts as "SaaS", in filters too.
std::string appTypeText(const cJSON* app) { return text(app, "type", "SaaS"); }

// Reads with get rather than ensure, so asking about a user leaves no empty entry behind. Without
// a recorded state the answer is "NotActivated".
std::string userAppState(const Ctx& c, const std::string& user, const std::string& id)
{
    const cJSON* states = get(get(get(c.doc, "users"), user.c_str()), "appStates");
    return text(states, id.c_str(), "NotActivated");
}

// Handles the paths below "user/", where seg[0] is "user". Each branch tests the number of
// segments, the names and the method together, so a known path with the wrong method usually falls
// through to the 404 at the end.
Response userRequest(Ctx& c)
{
    const std::vector<std::string>& seg = c.seg;
    const std::string& m = c.r.method;
    if (seg.size() == 2 && seg[1] == "info" && m == "GET") {
        const std::string& u = c.caller.user;
        cJSON* info = cJSON_CreateObject();
        cJSON_AddItemToObject(info, "firstName", cJSON_CreateString(u.c_str()));
        cJSON_AddItemToObject(info, "lastName", cJSON_CreateString("Tester"));
        cJSON_AddItemToObject(info, "email", cJSON_CreateString((u + "@" + c.org + ".example").c_str()));
        cJSON_AddItemToObject(info, "imageUrl", cJSON_CreateString((c.base + "/images/" + u + ".png").c_str()));
        cJSON_AddItemToObject(info, "username", cJSON_CreateString(u.c_str()));
        cJSON_AddItemToObject(info, "uniqueId", cJSON_CreateString(("uid-" + u).c_str()));
        cJSON_AddItemToObject(info, "privilege", cJSON_CreateString(c.caller.admin ? "OTHER" : "USER"));
        // What the catalogue holds for the user replaces the defaults; a
        // member set to null is left out.
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, get(userEntry(c), "info"))
        {
            // The default must go first, or the object would end up with two members of the same
            // name.
            cJSON_DeleteItemFromObjectCaseSensitive(info, item->string);
            if (!cJSON_IsNull(item))
                cJSON_AddItemToObject(info, item->string, cJSON_Duplicate(item, 1));
        }
        return envelope(c, info);
    }
    if (seg.size() == 3 && seg[1] == "devices" && seg[2] == "status" && m == "GET") {
        cJSON* payload = cJSON_CreateObject();
        cJSON_AddItemToObject(payload, "deviceStatus",
                              cJSON_CreateString(text(userEntry(c), "deviceStatus", "ACTIVE").c_str()));
        return envelope(c, payload);
    }
    if (seg.size() == 3 && seg[1] == "resources" && m == "GET") {
        if (seg[2] == "launcher") {
            const std::vector<std::string> types = typesAsked(c);
            const bool mask = c.q("mask_status") == "true";
            cJSON* list = cJSON_CreateArray();
            const cJSON* res = nullptr;
            cJSON_ArrayForEach(res, get(c.doc, "resources"))
            {
                if (!typeAsked(types, text(res, "type", "VOZA")))
                    continue;
                // mask_status=true leaves out the resources the user hid.
                if (mask && cJSON_IsTrue(get(get(res, "resourceDetailsPref"), "resourceHidden")))
                    continue;
                cJSON_AddItemToArray(list, cJSON_Duplicate(res, 1));
            }
            cJSON* payload = cJSON_CreateObject();
            // Counted after the filters, so it is the length of the list sent, not of the whole
            // catalogue.
            cJSON_AddItemToObject(payload, "count", cJSON_CreateNumber(cJSON_GetArraySize(list)));
            cJSON_AddItemToObject(payload, "resources", list);
            return envelope(c, payload);
        }
        if (seg[2] == "module" || seg[2] == "entitlement") {
            const bool module = seg[2] == "module";
            cJSON* payload = cJSON_CreateObject();
            cJSON_AddItemToObject(payload, module ? "availabilities" : "entitlements",
                                  byType(c, module ? "availabilities" : "entitlementsByType"));
            return envelope(c, payload);
        }
        if (seg[2] == "ota") {
            if (!c.hasQ("resource"))
                return error(400, "resource required");
            // This changes the document on a GET, after which handle() does not save; the entry
            // reaches the disk with the next request or command that saves this organisation.
            cJSON_AddItemToArray(ensure(c.doc, "otaLog", true), cJSON_CreateString(c.q("resource").c_str()));
            return reply(200, "ota-" + randomHex(12), "text/plain");
        }
    }
    if (seg.size() == 4 && seg[1] == "resources" && seg[2] == "flarion" && seg[3] == "config" && m == "PUT") {
        Response failure;
        cJSON* config = bodyObject(c, failure);
        if (!config)
            return failure;
        // Stored under the uuid parameter, so a second PUT with the same uuid replaces the first.
        // The document owns config from here on.
        put(ensure(c.doc, "flarion", false), c.q("uuid").c_str(), config);
        return noContent();
    }
    if (seg.size() >= 2 && seg[1] == "applications") {
        cJSON* apps = ensure(c.doc, "applications", true);
        if (seg.size() == 2 && m == "GET") {
            const bool anyState = !c.hasQ("state");
            // Both lists hold the same copies: picked is the read-only form listReply takes,
            // copies is kept for freeing them.
            std::vector<const cJSON*> picked;
            std::vector<cJSON*> copies;
            const cJSON* app = nullptr;
            cJSON_ArrayForEach(app, apps)
            {
                const std::string state = userAppState(c, c.caller.user, text(app, "id"));
                if ((c.hasQ("type") && c.q("type") != appTypeText(app)) || (!anyState && c.q("state") != state))
                    continue;
                cJSON* copy = cJSON_Duplicate(app, 1);
                // Set on the copy because the state belongs to the user, not to the application.
                // It also enters the item's version, so two users in different states see
                // different versions of one application.
                put(copy, "activationState", cJSON_CreateNumber(state == "Activated" ? 1 : 0));
                copies.push_back(copy);
                picked.push_back(copy);
            }
            Response res = listReply(c, picked);
            // listReply has put its own duplicates into the body, so the copies can go now.
            for (cJSON* copy : copies)
                cJSON_Delete(copy);
            return res;
        }
        if (seg.size() == 3 && seg[2] == "logging" && m == "POST") {
            Response failure;
            cJSON* event = bodyObject(c, failure);
            if (!event)
                return failure;
            const std::string type = text(event, "eventType");
            // Until it is added to the "usage" list the event belongs to this function, so the
            // refusal has to delete it.
            if (text(event, "appId").empty() || !cJSON_IsNumber(get(event, "millies")) ||
                (type != "appLaunched" && type != "appClosed")) {
                cJSON_Delete(event);
                return error(400, "appId, millies and eventType required");
            }
            // The user is taken from the session, and the event then goes to the organisation's
            // one usage log.
            cJSON_AddItemToObject(event, "user", cJSON_CreateString(c.caller.user.c_str()));
            cJSON_AddItemToArray(ensure(c.doc, "usage", true), event);
            return noContent();
        }
        // Records the state for this user only; the application itself does not change. "Deleted"
        // is kept as a state like the others: the application can still be listed with
        // state=Deleted, and its activationState is then 0.
        if (seg.size() == 3 && m == "PUT") {
            const std::string state = c.q("state");
            if (state != "Activated" && state != "NotActivated" && state != "Deleted")
                return error(400, "unknown state " + state);
            if (!c.r.body.empty())
                return error(400, "no body expected");
            if (!findBy(apps, "id", seg[2]))
                return error(404, "no application " + seg[2]);
            put(ensure(userEntry(c), "appStates", false), seg[2].c_str(), cJSON_CreateString(state.c_str()));
            return noContent();
        }
        if (seg.size() == 4 && seg[2] == "saml" && m == "GET") {
            // A text stored under "saml" for this id wins, and is sent even when no such
            // application exists. Otherwise the answer is made up from the id and the user, both
            // escaped because they go into XML attributes.
            const cJSON* saml = get(get(c.doc, "saml"), seg[3].c_str());
            if (cJSON_IsString(saml))
                return reply(200, saml->valuestring, "text/plain");
            if (!findBy(apps, "id", seg[3]))
                return error(404, "no application " + seg[3]);
            return reply(200, base64("<saml app=\"" + xmlEscape(seg[3]) + "\" user=\"" + xmlEscape(c.caller.user) +
                                     "\"/>"),
                         "text/plain");
        }
    }
    return error(404, "no such user resource: " + c.r.path);
}

// ---- Administration ---------------------------------------------------------

std::string orgAppState(const cJSON* app) { return cJSON_IsTrue(get(app, "subscribed")) ? "Activated" : "NotActivated"; }

// Handles the paths below "admin/applications". The four-segment forms (user, subscribe, find,
// license) carry a keyword in seg[2]; with three segments seg[2] is the application's id.
Response applications(Ctx& c)
{
    const std::vector<std::string>& seg = c.seg;
    const std::string& m = c.r.method;
    cJSON* apps = ensure(c.doc, "applications", true);
    const std::string collection = std::string(kRest) + "admin/applications";
    if (seg.size() == 2 && m == "GET") {
        std::vector<const cJSON*> picked;
        const cJSON* app = nullptr;
        cJSON_ArrayForEach(app, apps)
        {
            // Here the state is the organisation's: "Activated" once it has subscribed. The states
            // of single users play no part.
            if ((c.hasQ("type") && c.q("type") != appTypeText(app)) ||
                (c.hasQ("state") && c.q("state") != orgAppState(app)))
                continue;
            picked.push_back(app);
        }
        // Paging counts from 0 after the filters: start=2 and size=2 of five matches give those at
        // 2 and 3. A start past the end or below 0 gives an empty list. Text that is not a number
        // makes std::stol throw, which handle() turns into a 400.
        const long start = c.hasQ("start") ? std::stol(c.q("start")) : 0;
        const long size = c.hasQ("size") ? std::stol(c.q("size")) : static_cast<long>(picked.size());
        std::vector<const cJSON*> page;
        for (long i = start; i >= 0 && i < static_cast<long>(picked.size()) && i < start + size; ++i)
            page.push_back(picked[static_cast<size_t>(i)]);
        return listReply(c, page);
    }
    if (seg.size() == 2 && m == "POST") {
        Response failure;
        cJSON* app = bodyObject(c, failure);
        if (!app)
            return failure;
        const std::string id = c.nextId("app");
        // Replaces an id the client may have sent, so that ids come from the counter.
        put(app, "id", cJSON_CreateString(id.c_str()));
        // The list owns app from here on; the pointer stays good for the answer below.
        cJSON_AddItemToArray(apps, app);
        return created(c, app, collection + "/" + id, false);
    }
    // The same list as the user's own, but for the user named in seg[3] and on behalf of an
    // administrator. A user without recorded states gets every application as "NotActivated".
    if (seg.size() == 4 && seg[2] == "user" && m == "GET") {
        std::vector<const cJSON*> picked;
        std::vector<cJSON*> copies;
        const cJSON* app = nullptr;
        cJSON_ArrayForEach(app, apps)
        {
            const std::string state = userAppState(c, seg[3], text(app, "id"));
            if ((c.hasQ("type") && c.q("type") != appTypeText(app)) || (c.hasQ("state") && c.q("state") != state))
                continue;
            cJSON* copy = cJSON_Duplicate(app, 1);
            put(copy, "activationState", cJSON_CreateNumber(state == "Activated" ? 1 : 0));
            copies.push_back(copy);
            picked.push_back(copy);
        }
        Response res = listReply(c, picked);
        for (cJSON* copy : copies)
            cJSON_Delete(copy);
        return res;
    }
    if (seg.size() == 4 && seg[2] == "subscribe" && m == "POST") {
        if (c.r.header("Content-Type").compare(0, 33, "application/x-www-form-urlencoded") != 0)
            return error(415, "form body required");
        cJSON* app = findBy(apps, "id", seg[3]);
        if (!app)
            return error(404, "no application " + seg[3]);
        // Subscribing again is no error: the flag stays set, and "subscribedBy" changes only when
        // the form names a client.
        put(app, "subscribed", cJSON_CreateTrue());
        const Params form = parseQuery(c.r.body);
        if (form.count("client"))
            put(app, "subscribedBy", cJSON_CreateString(form.at("client").c_str()));
        return noContent();
    }
    // The name must match exactly, while the type ignores case. Names are not checked for
    // uniqueness when applications are added, so the first match is the answer.
    if (seg.size() == 4 && seg[2] == "find" && m == "GET") {
        const cJSON* app = nullptr;
        cJSON_ArrayForEach(app, apps) if (text(app, "name") == seg[3] &&
                                          (!c.hasQ("appType") ||
                                           strcasecmp(c.q("appType").c_str(), appTypeText(app).c_str()) == 0))
            return reply(200, text(app, "id"), "text/plain");
        return error(404, "no application named " + seg[3]);
    }
    // A licence is kept apart from its application, under the application's id. The application
    // must exist for any method; POST needs the licence to be missing (409 otherwise), the other
    // methods need it to be there (404 otherwise).
    if (seg.size() == 4 && seg[2] == "license") {
        if (!findBy(apps, "id", seg[3]))
            return error(404, "no application " + seg[3]);
        cJSON* licences = ensure(c.doc, "licences", false);
        cJSON* licence = get(licences, seg[3].c_str());
        if (m == "POST") {
            if (licence)
                return error(409, "the application has a licence");
            Response failure;
            cJSON* fresh = bodyObject(c, failure);
            if (!fresh)
                return failure;
            cJSON_AddItemToObject(licences, seg[3].c_str(), fresh);
            return created(c, fresh, collection + "/license/" + seg[3], false);
        }
        if (!licence)
            return error(404, "no licence for " + seg[3]);
        if (m == "GET")
            return objectReply(c, licence);
        if (m == "PUT")
            return modifyItem(c, licences, licence, {});
        if (m == "DELETE")
            return deleteItem(licences, licence);
    }
    if (seg.size() == 3) {
        cJSON* app = findBy(apps, "id", seg[2]);
        if (!app)
            return error(404, "no application " + seg[2]);
        if (m == "GET")
            return objectReply(c, app);
        // The id and the subscription survive a PUT, whatever the body says; subscribing has its
        // own request above.
        if (m == "PUT")
            return modifyItem(c, apps, app, {"id", "subscribed", "subscribedBy"});
        if (m == "DELETE") {
            if (cJSON_IsTrue(get(app, "subscribed")) && c.q("override") != "true")
                return error(409, "the application is subscribed; delete it with override");
            // Licence and entitlements are keyed by the application's id and would be left without
            // an owner. Either map may be missing; cJSON then does nothing.
            cJSON_DeleteItemFromObjectCaseSensitive(get(c.doc, "licences"), seg[2].c_str());
            cJSON_DeleteItemFromObjectCaseSensitive(get(c.doc, "entitlements"), seg[2].c_str());
            return deleteItem(apps, app);
        }
    }
    return error(404, "no such application resource: " + c.r.path);
}

Response entitlements(Ctx& c)
{
    if (c.seg.size() != 3)
        return error(404, "no such entitlement resource");
    if (!findBy(get(c.doc, "applications"), "id", c.seg[2]))
        return error(404, "no application " + c.seg[2]);
    cJSON* all = ensure(c.doc, "entitlements", false);
    cJSON* item = get(all, c.seg[2].c_str());
    // An application starts with two empty lists, created at the first request. That gives even
    // the first GET an object with an ETag, which a following PUT can name.
    if (!item) {
        item = cJSON_CreateObject();
        cJSON_AddItemToObject(item, "groupEntitlements", cJSON_CreateArray());
        cJSON_AddItemToObject(item, "userEntitlements", cJSON_CreateArray());
        cJSON_AddItemToObject(all, c.seg[2].c_str(), item);
    }
    if (c.r.method == "GET")
        return objectReply(c, item);
    // Nothing is kept from the old entry: the body replaces both lists.
    if (c.r.method == "PUT")
        return modifyItem(c, all, item, {});
    return error(405, "GET or PUT");
}

/// Users and groups by externalId; each also gets an id for the look-ups.
Response syncMembers(Ctx& c, const char* key, const char* prefix)
{
    // Serves "admin/sync/users" and "admin/sync/groups"; key names the list in the document and
    // prefix begins the ids. The role request is for users only, the member requests for groups
    // only.
    const std::vector<std::string>& seg = c.seg;
    const std::string& m = c.r.method;
    cJSON* list = ensure(c.doc, key, true);
    if (seg.size() == 3 && m == "GET")
        return listReply(c, all(list));
    if (seg.size() == 3 && m == "POST") {
        Response failure;
        cJSON* item = bodyObject(c, failure);
        if (!item)
            return failure;
        const std::string externalId = text(item, "externalId");
        // Entries are addressed by externalId, so it must be present (400) and unique within its
        // list (409).
        if (externalId.empty() || findBy(list, "externalId", externalId)) {
            cJSON_Delete(item);
            return error(externalId.empty() ? 400 : 409, "externalId missing or taken");
        }
        put(item, "id", cJSON_CreateString(c.nextId(prefix).c_str()));
        cJSON_AddItemToArray(list, item);
        // The Location is built on the externalId, not on the id just given, because the PUT and
        // DELETE below look entries up by it.
        return created(c, item, std::string(kRest) + "admin/sync/" + seg[2] + "/" + externalId, false);
    }
    const bool users = std::string(key) == "syncUsers";
    // The path is "admin/sync/users/role/{externalId}", so the user is in seg[4] here and not in
    // seg[3].
    if (users && seg.size() == 5 && seg[3] == "role" && m == "PUT") {
        cJSON* item = findBy(list, "externalId", seg[4]);
        if (!item)
            return error(404, "no user " + seg[4]);
        const std::string flag = c.q("isAdmin");
        if (flag != "true" && flag != "false")
            return error(400, "isAdmin must be true or false");
        put(item, "isAdmin", cJSON_CreateBool(flag == "true"));
        return noContent();
    }
    if (seg.size() == 4) {
        cJSON* item = findBy(list, "externalId", seg[3]);
        if (!item)
            return error(404, "no such " + seg[2] + " entry " + seg[3]);
        // "isAdmin" is kept because the role request above is the one that changes it; the other
        // two are what the entry is found by.
        if (m == "PUT")
            return modifyItem(c, list, item, {"id", "externalId", "isAdmin"});
        if (m == "DELETE")
            return deleteItem(list, item);
    }
    if (!users && seg.size() == 5 && (m == "POST" || m == "DELETE")) {
        cJSON* group = findBy(list, "externalId", seg[3]);
        if (!group)
            return error(404, "no group " + seg[3]);
        // Members are plain strings in an array, created when the first one is handled. They are
        // not checked against the list of users.
        cJSON* members = ensure(group, "members", true);
        cJSON* member = nullptr;
        cJSON* found = nullptr;
        cJSON_ArrayForEach(member, members) if (cJSON_IsString(member) && seg[4] == member->valuestring) found = member;
        // Adding a member twice succeeds and leaves one entry, whereas removing one who is not
        // there is a 404.
        if (m == "POST") {
            if (!found)
                cJSON_AddItemToArray(members, cJSON_CreateString(seg[4].c_str()));
            return noContent();
        }
        if (!found)
            return error(404, seg[4] + " is not a member of " + seg[3]);
        return deleteItem(members, found);
    }
    return error(404, "no such directory resource: " + c.r.path);
}

// Attributes are identified by their name and get no id. They can be listed, added and deleted;
// there is no PUT.
Response attributes(Ctx& c)
{
    cJSON* list = ensure(c.doc, "attributes", true);
    const std::string& m = c.r.method;
    if (c.seg.size() == 3 && m == "GET")
        return listReply(c, all(list));
    if (c.seg.size() == 3 && m == "POST") {
        Response failure;
        cJSON* item = bodyObject(c, failure);
        if (!item)
            return failure;
        const std::string name = text(item, "name");
        if (name.empty() || findBy(list, "name", name)) {
            cJSON_Delete(item);
            return error(name.empty() ? 400 : 409, "name missing or taken");
        }
        cJSON_AddItemToArray(list, item);
        // Unlike the other adds, this one answers with the new item as its body.
        return created(c, item, std::string(kRest) + "admin/sync/attributes/" + name, true);
    }
    if (c.seg.size() == 4 && m == "DELETE") {
        cJSON* item = findBy(list, "name", c.seg[3]);
        if (!item)
            return error(404, "no attribute " + c.seg[3]);
        return deleteItem(list, item);
    }
    return error(404, "no such attribute resource");
}

/// admin/users/find/{name}, admin/groups/find/{name}: by externalId or by
/// any attribute value.
Response lookUp(Ctx& c, const char* key)
{
    if (c.seg.size() != 4 || c.seg[2] != "find" || c.r.method != "GET")
        return error(404, "no such look-up");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, get(c.doc, key))
    {
        // The externalId is tried first, then each string in the "values" of each attribute. The
        // first entry that matches answers with the id syncMembers gave it, as plain text.
        bool match = text(item, "externalId") == c.seg[3];
        const cJSON* attribute = nullptr;
        cJSON_ArrayForEach(attribute, get(item, "attributes"))
        {
            const cJSON* value = nullptr;
            cJSON_ArrayForEach(value, get(attribute, "values")) if (cJSON_IsString(value) &&
                                                                     c.seg[3] == value->valuestring) match = true;
        }
        if (match)
            return reply(200, text(item, "id"), "text/plain");
    }
    return error(404, "nobody named " + c.seg[3]);
}

// Serves one directory configuration ("ad") and two lists, "idps" and "mapping", that share the
// code further down.
Response federation(Ctx& c)
{
    const std::vector<std::string>& seg = c.seg;
    const std::string& m = c.r.method;
    if (seg.size() == 3 && seg[2] == "ad") {
        cJSON* config = get(c.doc, "directoryConfig");
        // The first request creates the configuration with these defaults, so a GET finds an
        // object even when nothing was set.
        if (!config) {
            config = cJSON_CreateObject();
            cJSON_AddItemToObject(config, "certificates", cJSON_CreateString(""));
            cJSON_AddItemToObject(config, "domain", cJSON_CreateString("corp.example"));
            cJSON_AddItemToObject(config, "url", cJSON_CreateString("ldaps://dc.corp.example"));
            cJSON_AddItemToObject(config, "timeout", cJSON_CreateNumber(30));
            cJSON_AddItemToObject(c.doc, "directoryConfig", config);
        }
        if (m == "GET")
            return objectReply(c, config);
        // The parent is the whole document, an object, so modifyItem puts the new configuration
        // back under its own key.
        if (m == "PUT")
            return modifyItem(c, c.doc, config, {});
        return error(405, "GET or PUT");
    }
    if (seg.size() < 3 || (seg[2] != "idps" && seg[2] != "mapping"))
        return error(404, "no such federation resource");
    const bool idps = seg[2] == "idps";
    cJSON* list = ensure(c.doc, idps ? "idps" : "federationMaps", true);
    if (seg.size() == 3 && m == "GET")
        return listReply(c, all(list));
    if (seg.size() == 3 && m == "POST") {
        Response failure;
        cJSON* item = bodyObject(c, failure);
        if (!item)
            return failure;
        // Only identity providers have a profile to check; a mapping is stored as it comes.
        if (idps && !knownProfile(text(item, "profile"))) {
            cJSON_Delete(item);
            return error(400, "unknown profile");
        }
        const std::string id = c.nextId(idps ? "idp" : "map");
        put(item, "id", cJSON_CreateString(id.c_str()));
        cJSON_AddItemToArray(list, item);
        return created(c, item, std::string(kRest) + "admin/federation/" + seg[2] + "/" + id, false);
    }
    if (seg.size() == 4) {
        cJSON* item = findBy(list, "id", seg[3]);
        if (!item)
            return error(404, "no " + seg[2] + " entry " + seg[3]);
        if (m == "GET")
            return objectReply(c, item);
        // A mapping has no PUT: the request falls through to the 404 at the end.
        if (m == "PUT" && idps)
            return modifyItem(c, list, item, {"id"});
        if (m == "DELETE")
            return deleteItem(list, item);
    }
    return error(404, "no such federation resource: " + c.r.path);
}

}  // namespace

// Owns the documents, one cJSON object per organisation, and their files. Handlers work on these
// objects directly, and save() writes a document out whole.
struct Catalogue::State {
    std::string folder;  // <state>/identity; empty: nothing stored
    std::map<std::string, cJSON*> docs;

    ~State()
    {
        for (auto& d : docs)
            cJSON_Delete(d.second);
    }

    // Creates a document at the first request for a name, with the "DATA" availability and the id
    // counter at 1. It does not set "created", so such an organisation is not yet one that
    // hasOrganisation() reports. The returned object stays owned by docs.
    cJSON* doc(const std::string& org)
    {
        auto it = docs.find(org);
        if (it != docs.end())
            return it->second;
        cJSON* d = cJSON_CreateObject();
        cJSON* avail = cJSON_CreateObject();
        cJSON_AddItemToObject(avail, "DATA", cJSON_CreateTrue());
        cJSON_AddItemToObject(d, "availabilities", avail);
        cJSON_AddItemToObject(d, "nextId", cJSON_CreateNumber(1));
        docs[org] = d;
        return d;
    }

    void save(const std::string& org)
    {
        // Without a folder the catalogue lives in memory only. The result of mkdir below is not
        // looked at, as the folder is already there after the first save.
        if (folder.empty() || !docs.count(org))
            return;
        ::mkdir(folder.c_str(), 0700);
        writeFileAtomic(folder + "/" + org + ".json", print(docs[org]) + "\n", 0600);
    }

    void load()
    {
        DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
        if (!dir)
            return;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            // Six characters are the least that leave a name before ".json".
            if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0)
                continue;
            const std::string org = name.substr(0, name.size() - 5);
            // A file whose name is no organisation name, or whose text is no JSON object, is
            // skipped, and the organisation starts afresh when first asked for.
            cJSON* d = validOrgName(org) ? cJSON_Parse(readFileText(folder + "/" + name).c_str()) : nullptr;
            if (cJSON_IsObject(d))
                docs[org] = d;
            else
                cJSON_Delete(d);
        }
        ::closedir(dir);
    }

    // Creates another organisation than the one the request came in on: c.doc belongs to the
    // caller's, the new document is filed under the name in the body.
    Response organisation(Ctx& c, bool oauth2)
    {
        Response failure;
        cJSON* body = bodyObject(c, failure);
        if (!body)
            return failure;
        const std::string name = text(body, "name");
        const auto& spare = spareOrganisations();
        bool known = false;
        for (const std::string& s : spare)
            known = known || s == name;
        // An unlisted name gives 400, a name that already has a document 409.
        if (!known || docs.count(name)) {
            cJSON_Delete(body);
            return error(known ? 409 : 400, known ? "the organisation " + name + " exists"
                                                  : "the certificate carries no name for organisation " + name);
        }
        if (oauth2 && text(body, "oauth2ActivationToken").empty()) {
            cJSON_Delete(body);
            return error(400, "oauth2ActivationToken required");
        }
        // The answer and the stored organisation never hold its secrets.
        cJSON* answer = cJSON_CreateObject();
        // Copies these members by name and drops all others, the activation token included. Only
        // those that are strings are taken.
        for (const char* key : {"name", "adminUserName", "adminFirstName", "adminLastName", "adminEmail",
                                "referrerCode", "promoCode"})
            if (cJSON_IsString(get(body, key)))
                cJSON_AddItemToObject(answer, key, cJSON_CreateString(text(body, key).c_str()));
        cJSON_Delete(body);
        cJSON* d = doc(name);
        put(d, "created", cJSON_CreateTrue());
        put(d, "organisation", cJSON_Duplicate(answer, 1));
        // Saved here because handle() saves only the organisation that the request came in on.
        save(name);
        Response res = reply(201, print(answer));
        res.set("ETag", etagOf(res.body));
        res.set("Location", "https://" + name + ".localhost:" + c.base.substr(c.base.rfind(':') + 1) + kRest +
                                "system/info");
        cJSON_Delete(answer);
        return res;
    }
};

// The only names organisation() accepts for a new organisation.
const std::vector<std::string>& Catalogue::spareOrganisations()
{
    static const std::vector<std::string> names = {"gamma", "delta", "epsilon"};
    return names;
}

Catalogue::Catalogue(const std::string& stateDir) : s_(new State)
{
    // Must be set before load(), which reads nothing when the folder is empty.
    if (!stateDir.empty())
        s_->folder = stateDir + "/identity";
    s_->load();
}

Catalogue::~Catalogue() = default;

bool Catalogue::hasOrganisation(const std::string& org) const
{
    auto it = s_->docs.find(org);
    // Looks at the flag and not just for a document, because doc() makes one for any name it is
    // asked for.
    return it != s_->docs.end() && cJSON_IsTrue(get(it->second, "created"));
}

// Takes the path without the REST prefix. Just "user/devices" itself is left out;
// "user/devices/status" is answered here.
bool Catalogue::handles(const std::string& restPath)
{
    if (restPath.compare(0, 5, "user/") == 0)
        return restPath != "user/devices";  // device registration is the sign-in's
    return restPath.compare(0, 6, "admin/") == 0 || restPath == "system/org" || restPath == "system/org/oauth2";
}

// The target must start with the REST prefix, which is cut off by length without a check;
// handles() tells which paths belong here. A null caller means there is no session and gives 401.
Response Catalogue::handle(const Request& r, const std::string& org, const Caller* caller, const std::string& base,
                           const FaultCheck& fault)
{
    if (!caller)
        return error(401, "session token required");
    // Split first and decoded afterwards, so an escaped slash stays inside its segment:
    // "find/a%2Fb" gives "find" and "a/b", not three pieces.
    const std::string rawPath = r.target.substr(0, r.target.find('?'));
    std::vector<std::string> seg;
    for (const std::string& s : split(rawPath.substr(std::string(kRest).size()), '/'))
        seg.push_back(percentDecode(s, false));
    if ((seg[0] == "admin" || seg[0] == "system") && !caller->admin)
        return error(403, "an administrator's session is required");
    // Comes after the session checks and before any handler, so a request answered this way
    // changes nothing in the catalogue.
    if (fault && fault("not-json", r.path))
        return reply(200, "Down for maintenance", "text/plain");
    Ctx c{r, org, *caller, base, fault, s_->doc(org), seg, parseQuery(r.query)};
    Response res;
    // Chooses the handler by the first segments; each one answers 404 itself for what it does not
    // know. "system/org/oauth2" has three segments where "system/org" has two, which is how
    // organisation() learns that it must ask for the activation token.
    try {
        if (seg[0] == "user")
            res = userRequest(c);
        else if (seg[0] == "system")
            res = s_->organisation(c, seg.size() == 3);
        else if (seg.size() >= 2 && seg[1] == "applications")
            res = applications(c);
        else if (seg.size() >= 2 && seg[1] == "entitlements")
            res = entitlements(c);
        else if (seg.size() >= 3 && seg[1] == "sync" && seg[2] == "users")
            res = syncMembers(c, "syncUsers", "u");
        else if (seg.size() >= 3 && seg[1] == "sync" && seg[2] == "groups")
            res = syncMembers(c, "syncGroups", "g");
        else if (seg.size() >= 3 && seg[1] == "sync" && seg[2] == "attributes")
            res = attributes(c);
        else if (seg.size() >= 2 && seg[1] == "users")
            res = lookUp(c, "syncUsers");
        else if (seg.size() >= 2 && seg[1] == "groups")
            res = lookUp(c, "syncGroups");
        else if (seg.size() >= 2 && seg[1] == "federation")
            res = federation(c);
        else
            res = error(404, "no such resource: " + r.path);
    } catch (const std::exception& e) {  // a number that does not parse, say
        res = error(400, e.what());
    }
    // Saves after every method but GET, even when the answer is an error. What a GET creates, such
    // as default entries, stays in memory until the next save.
    if (r.method != "GET")
        s_->save(org);
    return res;
}

// Commands for the test itself rather than for a client: errors are thrown as AdminError, not
// returned as a Response. Without an "org" parameter they apply to "acme".
std::string Catalogue::admin(const std::string& command, const Params& params, const std::string& body)
{
    auto param = [&](const char* name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string org = param("org").empty() ? "acme" : param("org");
    if (!validOrgName(org))
        throw AdminError(400, "bad organisation name " + org);
    // Gives the whole document as stored, without versions; an organisation not seen before gets a
    // new one first.
    if (command == "identity-catalogue")
        return print(s_->doc(org)) + "\n";
    if (command == "identity-catalogue-set") {
        // Replaces one top-level member of the document, "resources" or "users" for example, with
        // the body as a whole. Nothing is merged, and the value is not checked beyond being JSON.
        const std::string key = param("key");
        cJSON* value = cJSON_Parse(body.c_str());
        if (key.empty() || !value) {
            cJSON_Delete(value);
            throw AdminError(400, "a key and a JSON body are required");
        }
        put(s_->doc(org), key.c_str(), value);
        s_->save(org);
        return "{}\n";
    }
    throw AdminError(404, "unknown identity command " + command);
}

}  // namespace LmrTest
