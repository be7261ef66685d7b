// The administration interface on an administrator's session: the
// organisation's application catalogue and licences, entitlements, the
// directory-synchronised users, groups and attributes, identity providers and
// federation mappings, the directory settings, and new organisations.
//
// Reads send the caller's ETag as "If-None-Match" and keep the reply's;
// modifications send the record's `version` there (the service's
// convention).

#include <string>

#include <strings.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "api/internal.h"
#include "api/operations.h"

using namespace lmr::ops;

namespace {

/// Wipes a request body that carries secrets before it is freed.
struct SecretText {
    // Owned malloc'ed text. It may be null when the record could not be serialised; the destructor
    // skips it then, and addRead turns the null into -1 before any request is made.
    char* p;
    explicit SecretText(char* text) : p(text) {}
    ~SecretText()
    {
        if (p) {
            // The wipe has to come before free, and it uses OPENSSL_cleanse because an optimiser
            // may drop a plain memset on memory that is about to be released. It covers the bytes
            // up to the terminator.
            OPENSSL_cleanse(p, strlen(p));
            free(p);
        }
    }
    // A copy would hold the same pointer, and the second destructor would wipe and free memory
    // that is already gone.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
};

/// GET of a list: on 0 the container is cleared and takes the array and the
/// ETag after the exchange. A reply that is not such an array gives -1 and
/// leaves the container as it was.
template <class C>
int readList(LMRUserSession* session, const char* path, Segments segments, const char* query, const char* etag,
             C* out)
{
    // Checked before the headers are built and the request is sent, so a call without a session or
    // a destination costs no exchange.
    if (!session || !out)
        return -1;
    Headers headers(etag);  // copied before anything is cleared: etag may be out->etag
    Text body;
    // A nonzero result returns with out untouched, so a caller whose copy is still current keeps
    // its list and ETag.
    const int rc = call(session, path, segments, query, nullptr, LMR_REQUEST_GET, &body.p, &headers.h);
    if (rc != 0)
        return rc;
    // The reply is parsed into a separate record so that a malformed one can be dropped without
    // harming out. The record must be zeroed first, because clearRecord frees whatever pointers it
    // finds there.
    C fresh;
    zeroRecord(&fresh);
    if (!parseReply(session, body.p, &fresh)) {
        // A parse that failed part of the way may have stored some fields already; they are freed
        // here.
        clearRecord(&fresh);
        return -1;
    }
    // The old content is freed just before the struct assignment hands over the new pointers. From
    // then on out owns them, so fresh must not be cleared on this path.
    clearRecord(out);
    *out = fresh;
    // The ETag is copied because the header record releases its own text when it goes out of
    // scope.
    if (headers.h.etag)
        out->etag = strdup(headers.h.etag);
    return 0;
}

/// GET of one object: on 0 the record is cleared and filled, and the ETag
/// after the exchange becomes its `version`. Any other result (a 304 too)
/// leaves the record as it was.
template <class R>
int readOne(LMRUserSession* session, const char* path, Segments segments, const char* etag, R* out)
{
    // The same sequence as readList, for a reply that is a single JSON object and a record that
    // keeps its ETag in `version`.
    if (!session || !out)
        return -1;
    Headers headers(etag);  // etag may be out->version
    Text body;
    const int rc = call(session, path, segments, nullptr, nullptr, LMR_REQUEST_GET, &body.p, &headers.h);
    if (rc != 0)
        return rc;
    R fresh;
    zeroRecord(&fresh);
    // Parsing into fresh keeps the caller's record whole until the reply has proved readable.
    if (!parseReply(session, body.p, &fresh)) {
        clearRecord(&fresh);
        return -1;
    }
    clearRecord(out);
    *out = fresh;
    // The body may have filled `version` already, so the old text is replaced and not just
    // overwritten. The header's ETag wins over the body's value; without a header ETag the body's
    // value stays.
    if (headers.h.etag)
        replaceText(out->version, headers.h.etag);
    return 0;
}

/// JSON PUT of a record's text, with its version as "If-None-Match".
int modify(LMRUserSession* session, const char* path, Segments segments, const char* version, char* jsonText)
{
    // Ownership is taken before the first check, so the text is freed on each way out. Callers
    // pass the serialiser's result straight in, and a null there ends the call with nothing sent.
    Text json(jsonText);
    if (!json.p)
        return -1;
    Headers headers(version);
    // No place for a reply body is given and the new ETag is not handed back, so after a success
    // the caller's record still holds the version it was read with.
    return call(session, path, segments, nullptr, json.p, LMR_REQUEST_JSON_PUT, nullptr, &headers.h);
}

/// The URL a Location names, resolved against the request's URL, when it is
/// https on the request's own scheme, host and port; false for any other
/// place, so the session's token never goes to a host that a reply names.
bool followable(const char* requestUrl, const char* location, std::string& url, std::string& path)
{
    // Either handle may be null when memory is short. The condition below tests both, and
    // curl_url_cleanup accepts null, so one cleanup path serves every outcome.
    CURLU* base = curl_url();
    CURLU* target = curl_url();
    bool ok = false;
    // The target handle is loaded twice on purpose: libcurl resolves a relative URL against the
    // one the handle already holds. With a request path of /admin/applications, a Location of
    // /admin/applications/42 keeps the request's scheme, host and port and changes just the path.
    if (base && target && curl_url_set(base, CURLUPART_URL, requestUrl, 0) == CURLUE_OK &&
        curl_url_set(target, CURLUPART_URL, requestUrl, 0) == CURLUE_OK &&
        curl_url_set(target, CURLUPART_URL, location, 0) == CURLUE_OK) {
        // Copies one URL component into a std::string and releases libcurl's own text with
        // curl_free. A component that cannot be had gives false, which ends the chain of
        // conditions below.
        auto part = [](CURLU* u, CURLUPart what, unsigned flags, std::string& into) {
            char* text = nullptr;
            if (curl_url_get(u, what, &text, flags) != CURLUE_OK)
                return false;
            into = text;
            curl_free(text);
            return true;
        };
        std::string s1, h1, p1, s2, h2, p2;
        // CURLU_DEFAULT_PORT fills in a port that the URL leaves out, so an https URL without a
        // port equals one that says 443. Scheme and host are compared without regard to case, the
        // port as text. The two outputs are written after these comparisons have passed.
        ok = part(base, CURLUPART_SCHEME, 0, s1) && part(base, CURLUPART_HOST, 0, h1) &&
             part(base, CURLUPART_PORT, CURLU_DEFAULT_PORT, p1) && part(target, CURLUPART_SCHEME, 0, s2) &&
             part(target, CURLUPART_HOST, 0, h2) && part(target, CURLUPART_PORT, CURLU_DEFAULT_PORT, p2) &&
             strcasecmp(s2.c_str(), "https") == 0 && strcasecmp(s1.c_str(), s2.c_str()) == 0 &&
             strcasecmp(h1.c_str(), h2.c_str()) == 0 && p1 == p2 && part(target, CURLUPART_URL, 0, url) &&
             part(target, CURLUPART_PATH, 0, path);
    }
    curl_url_cleanup(base);
    curl_url_cleanup(target);
    return ok;
}

/// JSON POST of a record; when a result record is given and the reply names
/// a Location on the session's own host, a GET of it (with a fresh header
/// record, so without "If-None-Match") fills the result, whose `version`
/// becomes that GET's ETag, or else the POST's. A reply without a usable
/// Location returns 0 and leaves the result untouched.
template <class R>
int addFollow(LMRUserSession* session, const char* path, Segments segments, char* jsonText, R* result)
{
    // Takes over the text as modify does; null means that the record could not be serialised.
    Text json(jsonText);
    if (!json.p)
        return -1;
    // The full request URL is kept in a local because followable later resolves the Location
    // against it.
    Text url(buildUrl(session, path, segments, nullptr));
    // Nothing is sent unless the URL could be built and ensureSessionPrivate agrees.
    if (!url.p || !lmr::ensureSessionPrivate(session))
        return -1;
    // The POST and the GET use separate header records, so the POST's ETag is still at hand after
    // the GET.
    Headers post;
    int rc = lmrSendRequest(session, url.p, json.p, restPath(path).c_str(), LMR_REQUEST_JSON_POST, nullptr, &post.h);
    // Besides a failure, this covers a caller that wants no result and a reply that names no
    // Location. Both of those return 0, since the POST itself succeeded.
    if (rc != 0 || !result || !post.h.location)
        return rc;
    std::string target, targetPath;
    if (!followable(url.p, post.h.location, target, targetPath))
        return 0;
    Headers get;
    Text body;
    // The GET goes to the resolved URL, with the path taken from that URL in place of the template
    // path used for the POST.
    rc = lmrSendRequest(session, target.c_str(), nullptr, targetPath.c_str(), LMR_REQUEST_GET, &body.p, &get.h);
    // From here on a failure belongs to the GET. The POST has already returned 0, so a nonzero
    // result does not prove that nothing was added.
    if (rc != 0)
        return rc;
    R fresh;
    zeroRecord(&fresh);
    if (!parseReply(session, body.p, &fresh)) {
        clearRecord(&fresh);
        return -1;
    }
    clearRecord(result);
    *result = fresh;
    // The GET's ETag describes the content just read and therefore comes first. If neither reply
    // carried one, `version` keeps what the body supplied.
    if (const char* etag = get.h.etag ? get.h.etag : post.h.etag)
        replaceText(result->version, etag);
    return 0;
}

/// JSON POST of a record whose reply body, when a result record is given
/// and the body is not empty, fills it; the reply's ETag becomes its version.
template <class R>
int addRead(LMRUserSession* session, const char* path, const char* json, R* result)
{
    // The text is borrowed here, unlike in add and addFollow. The caller keeps ownership, which
    // lets the organisation calls hold it in a SecretText.
    if (!json)
        return -1;
    Headers headers;
    Text body;
    const int rc = call(session, path, {}, nullptr, json, LMR_REQUEST_JSON_POST, &body.p, &headers.h);
    // An empty body after a successful POST is no error: rc is 0 and the result record stays as
    // the caller left it.
    if (rc != 0 || !result || !body.p || !*body.p)
        return rc;
    R fresh;
    zeroRecord(&fresh);
    if (!parseReply(session, body.p, &fresh)) {
        clearRecord(&fresh);
        return -1;
    }
    clearRecord(result);
    *result = fresh;
    if (headers.h.etag)
        replaceText(result->version, headers.h.etag);
    return 0;
}

// For additions that report nothing but success or failure: neither the reply's body nor its
// headers are collected. The text is owned here and freed on return.
int add(LMRUserSession* session, const char* path, char* jsonText)
{
    Text json(jsonText);
    if (!json.p)
        return -1;
    return call(session, path, {}, nullptr, json.p, LMR_REQUEST_JSON_POST, nullptr, nullptr);
}

// The request carries no "If-None-Match", so a deletion does not depend on the version the caller
// last read.
int removeAt(LMRUserSession* session, const char* path, Segments segments, const char* query = nullptr)
{
    return call(session, path, segments, query, nullptr, LMR_REQUEST_DELETE, nullptr, nullptr);
}

/// GET whose raw body is handed out; *id stays NULL on any failure.
int find(LMRUserSession* session, const char* path, const char* name, const char* query, char** id)
{
    // This test stands alone and first because *id is written next; the other arguments are
    // checked after the caller's pointer has been set to a known state.
    if (!id)
        return -1;
    *id = nullptr;
    if (!session || !name)
        return -1;
    Text body;
    const int rc = call(session, path, {name}, query, nullptr, LMR_REQUEST_GET, &body.p, nullptr);
    // take() hands the buffer over, so Text no longer frees it and the caller must. A missing body
    // becomes an empty string, which keeps a success apart from the NULL of a failure.
    if (rc == 0)
        *id = body.p ? body.take() : strdup("");
    return rc;
}

/// A form POST with no body of its own (only client=<clientId> when the
/// session has one).
int postEmpty(LMRUserSession* session, const char* path, Segments segments)
{
    return call(session, path, segments, nullptr, nullptr, LMR_REQUEST_FORM_POST, nullptr, nullptr);
}

// For settings that travel wholly in the query string; the PUT has no body.
int putQuery(LMRUserSession* session, const char* path, Segments segments, const char* query)
{
    return call(session, path, segments, query, nullptr, LMR_REQUEST_PUT, nullptr, nullptr);
}

// Passing null starts a new query text. The result belongs to the caller, which wraps it in Text.
char* booleanQuery(const char* name, unsigned short flag) { return lmrAppendQueryBool(nullptr, name, flag); }

}  // namespace

extern "C" {

// ---- Applications, licences and entitlements -------------------------------

int LMRGetApplicationsForOrg(LMRUserSession* session, const LMRApplicationType* type, const LMRApplicationState* state,
                             long start, long size, const char* etag, LMRApplicationArrayContainer* out)
{
    // Begins as null and grows with each append, whose return value replaces the pointer. Text
    // frees the final one.
    Text query;
    // A filter that appendFilters refuses ends the call before a request is made.
    if (!appendFilters(query.p, type, state))
        return -1;
    // Zero is a real offset and is sent, while a negative start means that none was given. A size
    // has to be positive: start 0 with size 50 sends both values, start -1 with size 0 sends
    // neither.
    if (start >= 0)
        query.p = lmrAppendQueryLong(query.p, "start", start);
    if (size > 0)
        query.p = lmrAppendQueryLong(query.p, "size", size);
    return readList(session, "admin/applications", {}, query.p, etag, out);
}

int LMRGetApplicationsForUser(LMRUserSession* session, const char* userId, const LMRApplicationType* type,
                              const LMRApplicationState* state, const char* etag, LMRApplicationArrayContainer* out)
{
    Text query;
    // The id is tested first, so no query text is allocated for a call that cannot be made.
    if (!userId || !appendFilters(query.p, type, state))
        return -1;
    return readList(session, "admin/applications/user", {userId}, query.p, etag, out);
}

int LMRGetApplication(LMRUserSession* session, const char* id, const char* etag, LMRApplication* out)
{
    // The id becomes a path segment, so it is required before the URL is put together.
    if (!id)
        return -1;
    return readOne(session, "admin/applications", {id}, etag, out);
}

int LMRAddApplication(LMRUserSession* session, const LMRApplication* app, LMRApplication* result)
{
    // The record is serialised while the arguments of addFollow are evaluated, before that
    // function can check anything, so the pointers are tested here. A null result is allowed and
    // skips the follow-up GET.
    if (!session || !app)
        return -1;
    return addFollow(session, "admin/applications", {}, lmr::toJsonText(app), result);
}

int LMRUpdateApplication(LMRUserSession* session, const LMRApplication* app)
{
    // The record's own id addresses it, so a record without one cannot be updated.
    if (!session || !app || !app->id)
        return -1;
    return modify(session, "admin/applications", {app->id}, app->version, lmr::toJsonText(app));
}

int LMRDeleteApplicationFromOrg(LMRUserSession* session, const char* id, unsigned short override)
{
    if (!id)
        return -1;
    // The parameter is passed for zero as well as for nonzero, so the service is told the choice
    // explicitly.
    Text query(booleanQuery("override", override));
    return removeAt(session, "admin/applications", {id}, query.p);
}

int LMRAddApplicationToOrg(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    // The id in the path is the whole request; there is no record to send.
    return postEmpty(session, "admin/applications/subscribe", {id});
}

int LMRGetApplicationIdWithAppType(LMRUserSession* session, const char* name, char** id, const char* appType)
{
    // The name goes into the path and the type into the query. A null type leaves the query out
    // altogether; null checks on name and id are left to find.
    Text query(appType ? lmrAppendQueryParam(nullptr, "appType", appType, 1) : nullptr);
    return find(session, "admin/applications/find", name, query.p, id);
}

int LMRGetApplicationId(LMRUserSession* session, const char* name, char** id)
{
    return LMRGetApplicationIdWithAppType(session, name, id, nullptr);
}

int LMRGetApplicationLicense(LMRUserSession* session, const char* id, const char* etag, LMRApplicationLicense* out)
{
    // Cleared only when the read succeeds: a 304 keeps the caller's copy.
    if (!id)
        return -1;
    return readOne(session, "admin/applications/license", {id}, etag, out);
}

int LMRAddApplicationLicense(LMRUserSession* session, const char* id, const LMRApplicationLicense* license,
                             LMRApplicationLicense* result)
{
    if (!session || !id || !license)
        return -1;
    // The id selects the application in the path, while the licence alone forms the body.
    return addFollow(session, "admin/applications/license", {id}, lmr::toJsonText(license), result);
}

int LMRModifyApplicationLicense(LMRUserSession* session, const char* id, const LMRApplicationLicense* license)
{
    if (!session || !id || !license)
        return -1;
    // The version comes from the licence record but the address from the separate id, so the
    // caller must pair the two correctly.
    return modify(session, "admin/applications/license", {id}, license->version, lmr::toJsonText(license));
}

int LMRDeleteApplicationLicense(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    return removeAt(session, "admin/applications/license", {id});
}

int LMRGetEntitlements(LMRUserSession* session, const char* appId, const char* etag, LMREntitlementContainer* out)
{
    if (!appId)
        return -1;
    // Despite its container type this is read as one object, so its ETag lands in `version` and
    // not in an `etag` field.
    return readOne(session, "admin/entitlements", {appId}, etag, out);
}

int LMRModifyEntitlement(LMRUserSession* session, const char* appId, const LMREntitlementContainer* entitlements)
{
    if (!session || !appId || !entitlements)
        return -1;
    // The version travels twice: as the header that modify sets and under its own key in the
    // listed body members.
    return modify(session, "admin/entitlements", {appId}, entitlements->version,
                  orderedJsonText(entitlements, {"version", "groupEntitlements", "userEntitlements"}));
}

// ---- Directory-synchronised users, groups and attributes -------------------

int LMRGetSyncUsers(LMRUserSession* session, const char* etag, LMRSyncUserArrayContainer* out)
{
    return readList(session, "admin/sync/users", {}, nullptr, etag, out);
}

int LMRAddUser(LMRUserSession* session, const LMRSyncUser* user)
{
    // There is no result parameter; a caller that needs the stored record has to read the list
    // again.
    if (!session || !user)
        return -1;
    return add(session, "admin/sync/users", lmr::toJsonText(user));
}

int LMRModifyUser(LMRUserSession* session, const LMRSyncUser* user)
{
    // Users are addressed by externalId, which must be set even though the body carries the record
    // too.
    if (!session || !user || !user->externalId)
        return -1;
    return modify(session, "admin/sync/users", {user->externalId}, user->version, lmr::toJsonText(user));
}

int LMRDeleteUser(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    return removeAt(session, "admin/sync/users", {id});
}

int LMRSetSystemRole(LMRUserSession* session, const char* id, unsigned short isAdmin)
{
    if (!id)
        return -1;
    // Sent for zero as well, so the same call can set either state of the role.
    Text query(booleanQuery("isAdmin", isAdmin));
    return putQuery(session, "admin/sync/users/role", {id}, query.p);
}

int LMRGetSyncGroups(LMRUserSession* session, const char* etag, LMRSyncGroupArrayContainer* out)
{
    return readList(session, "admin/sync/groups", {}, nullptr, etag, out);
}

int LMRAddGroup(LMRUserSession* session, const LMRSyncGroup* group)
{
    if (!session || !group)
        return -1;
    return add(session, "admin/sync/groups", lmr::toJsonText(group));
}

int LMRModifyGroup(LMRUserSession* session, const LMRSyncGroup* group)
{
    if (!session || !group || !group->externalId)
        return -1;
    return modify(session, "admin/sync/groups", {group->externalId}, group->version, lmr::toJsonText(group));
}

int LMRDeleteGroup(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    return removeAt(session, "admin/sync/groups", {id});
}

int LMRAddUserToGroup(LMRUserSession* session, const char* groupId, const char* memberId)
{
    if (!groupId || !memberId)
        return -1;
    // The group comes first in the path and the member second. LMRDeleteUserFromGroup uses the
    // same two segments with DELETE, so the order must stay the same in both.
    return postEmpty(session, "admin/sync/groups", {groupId, memberId});
}

int LMRDeleteUserFromGroup(LMRUserSession* session, const char* groupId, const char* memberId)
{
    if (!groupId || !memberId)
        return -1;
    return removeAt(session, "admin/sync/groups", {groupId, memberId});
}

int LMRGetSyncAttributes(LMRUserSession* session, const char* etag, LMRSyncAttributeDescriptionArrayContainer* out)
{
    return readList(session, "admin/sync/attributes", {}, nullptr, etag, out);
}

int LMRAddAttribute(LMRUserSession* session, const LMRSyncAttributeDescription* attribute,
                    LMRSyncAttributeDescription* result)
{
    if (!session || !attribute)
        return -1;
    // Held in a Text because addRead only borrows it; passing the serialiser's result directly
    // would leak it.
    Text json(lmr::toJsonText(attribute));
    return addRead(session, "admin/sync/attributes", json.p, result);
}

int LMRDeleteAttribute(LMRUserSession* session, const char* name)
{
    if (!name)
        return -1;
    // Attributes are addressed by name here, where users and groups are addressed by an id.
    return removeAt(session, "admin/sync/attributes", {name});
}

int LMRGetUserId(LMRUserSession* session, const char* name, char** id)
{
    // The caller frees *id after a success. A null name gives -1 with *id set to NULL.
    return find(session, "admin/users/find", name, nullptr, id);
}

int LMRGetGroupId(LMRUserSession* session, const char* name, char** id)
{
    return find(session, "admin/groups/find", name, nullptr, id);
}

// ---- Federation and directory -----------------------------------------------

int LMRGetIdentityProviders(LMRUserSession* session, const char* etag, LMRIdentityProviderArrayContainer* out)
{
    return readList(session, "admin/federation/idps", {}, nullptr, etag, out);
}

int LMRGetIdentityProvider(LMRUserSession* session, const char* id, const char* etag, LMRIdentityProvider* out)
{
    if (!id)
        return -1;
    return readOne(session, "admin/federation/idps", {id}, etag, out);
}

int LMRAddIdentityProvider(LMRUserSession* session, const LMRIdentityProvider* provider, LMRIdentityProvider* result)
{
    if (!session || !provider)
        return -1;
    // The result is filled from a second request, so it depends on the reply naming a Location
    // that followable accepts.
    return addFollow(session, "admin/federation/idps", {}, lmr::toJsonText(provider), result);
}

int LMRUpdateIdentityProvider(LMRUserSession* session, const LMRIdentityProvider* provider)
{
    if (!session || !provider || !provider->id)
        return -1;
    return modify(session, "admin/federation/idps", {provider->id}, provider->version, lmr::toJsonText(provider));
}

int LMRDeleteIdentityProvider(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    return removeAt(session, "admin/federation/idps", {id});
}

int LMRGetFederationMapping(LMRUserSession* session, const char* etag, LMRFederationMapArrayContainer* out)
{
    return readList(session, "admin/federation/mapping", {}, nullptr, etag, out);
}

int LMRGetFederationMap(LMRUserSession* session, const char* id, const char* etag, LMRFederationMap* out)
{
    if (!id)
        return -1;
    return readOne(session, "admin/federation/mapping", {id}, etag, out);
}

int LMRAddFederationMap(LMRUserSession* session, const LMRFederationMap* map, LMRFederationMap* result)
{
    if (!session || !map)
        return -1;
    return addFollow(session, "admin/federation/mapping", {}, lmr::toJsonText(map), result);
}

int LMRDeleteFederationMap(LMRUserSession* session, const char* id)
{
    if (!id)
        return -1;
    return removeAt(session, "admin/federation/mapping", {id});
}

int LMRGetDirectoryConfig(LMRUserSession* session, const char* etag, LMRDirectoryConfig* out)
{
    // There is no id: the path alone names this one record, hence the empty segment list.
    return readOne(session, "admin/federation/ad", {}, etag, out);
}

int LMRModifyDirectoryConfig(LMRUserSession* session, const LMRDirectoryConfig* config)
{
    if (!session || !config)
        return -1;
    return modify(session, "admin/federation/ad", {}, config->version, lmr::toJsonText(config));
}

// ---- Organisations ----------------------------------------------------------

int LMRAddOrganization(LMRUserSession* session, const LMROrganization* org, LMROrganization* result)
{
    if (!session || !org)
        return -1;
    // The listed keys include the administrator's password and an API token, so the text is held
    // in a SecretText and wiped on return, whether or not the request succeeds.
    SecretText json(orderedJsonText(org, {"name", "version", "adminUserName", "adminFirstName", "adminLastName",
                                          "adminEmail", "referrerCode", "promoCode", "adminPassword", "apiToken"}));
    return addRead(session, "system/org", json.p, result);
}

int LMROAuth2AddOrganization(LMRUserSession* session, const LMROrganizationOAuth2* org, LMROrganizationOAuth2* result)
{
    if (!session || !org)
        return -1;
    // Wiped like the body above, because it carries the activation token.
    SecretText json(
        orderedJsonText(org, {"name", "version", "oauth2ActivationToken", "referrerCode", "promoCode"}));
    return addRead(session, "system/org/oauth2", json.p, result);
}

}  // extern "C"
