// The signed-in user's own requests: who he is, his device's status, his
// launchable resources with their availabilities and entitlements, one-time
// access tokens, the Flarion configuration, his application catalogue and
// its SAML texts, and usage events.

#include <cinttypes>
#include <string>

#include <openssl/crypto.h>

#include "api/operations.h"

using namespace lmr::ops;

namespace {

/// The recognised texts of the types, in the order given, joined with ",".
std::string typeList(const LMRResourceType* types, int count)
{
    // A type without a known text is skipped, and the comma is written only once something is in
    // the list. Three types with the texts "a", none and "b" give "a,b", with no gap. The result
    // can therefore be empty although count is positive, and callers have to allow for that.
    std::string list;
    for (int i = 0; i < count; ++i) {
        const char* text = lmr::codec::resourceTypeText(enumValue(&types[i]));
        if (!text)
            continue;
        if (!list.empty())
            list += ",";
        list += text;
    }
    return list;
}

// Ties the response to a scope, so each early return after a read still clears it. Copying is
// deleted because two copies would clear the same pointers. A caller that keeps part of the
// response must null that member in r before the scope ends.
struct Envelope {
    LMRRESTResponse r;
    Envelope() { LMRRESTResponse_init(&r); }
    ~Envelope() { LMRRESTResponse_clear(&r); }
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;
};

/// GET of a user read whose reply is an envelope of `type`. The envelope is
/// read as it comes (whatever its "success" says); a reply that is not a
/// JSON object gives -1.
int readEnvelope(LMRUserSession* session, const char* path, const char* query, Headers& headers, int type,
                 Envelope& env)
{
    Text body;
    // headers goes both ways: an ETag in it is sent with the request, and the reply's own replaces
    // it for takeEtag to pick up.
    const int rc = call(session, path, {}, query, nullptr, LMR_REQUEST_GET, &body.p, &headers.h);
    if (rc != 0)
        return rc;
    // A missing body becomes a null json, which cJSON_IsObject rejects and cJSON_Delete ignores,
    // so it ends in the same -1 as malformed text or a JSON array.
    cJSON* json = body.p ? cJSON_Parse(body.p) : nullptr;
    if (!cJSON_IsObject(json)) {
        cJSON_Delete(json);
        setLastError(session, "The reply is not a document of the expected form");
        return -1;
    }
    // The callers use env.r after the tree is deleted, so nothing in it may point into json. They
    // must read the member that belongs to the type passed here.
    lmr::restResponseFromJson(json, &env.r, type);
    cJSON_Delete(json);
    return 0;
}

/// mask_status, then types when there are any.
char* resourceQuery(unsigned short maskStatus, const std::string& types)
{
    // Each append returns the string to go on with, so the result has to be assigned back. The
    // final string belongs to the caller.
    char* query = lmrAppendQueryBool(nullptr, "mask_status", maskStatus);
    if (!types.empty())
        query = lmrAppendQueryParam(query, "types", types.c_str(), 1);
    return query;
}

/// The ETag after the exchange becomes the container's; the previous one
/// is the caller's to free (as are the previous items).
template <class C>
void takeEtag(C* out, const Headers& headers)
{
    // Without an ETag the container's pointer stays as it was; strdup must not be given null.
    if (headers.h.etag)
        out->etag = strdup(headers.h.etag);
}

/// The optional type list of the availability and entitlement reads; false
/// for a negative count.
bool optionalTypes(const LMRResourceType* types, int count, std::string& list)
{
    if (count < 0)
        return false;
    // No array, a count of 0 or only unrecognised types leave the list empty, and resourceQuery
    // then omits the types parameter.
    if (types && count > 0)
        list = typeList(types, count);
    return true;
}

}  // namespace

extern "C" {

// The record is updated in place, so it must be initialised before the call. A failed read returns
// before anything in it changes.
int LMRGetUserInfo(LMRUserSession* session, unsigned short maskStatus, LMRUserInfo* out)
{
    if (!session || !out)
        return -1;
    Headers headers;
    Text query(lmrAppendQueryBool(nullptr, "mask_status", maskStatus));
    Envelope env;
    const int rc = readEnvelope(session, "user/info", query.p, headers, LMR_RESPONSE_USER_INFO, env);
    if (rc != 0)
        return rc;
    // Members the reply lacks keep what the caller's record holds.
    const LMRUserInfoRESTResponse& info = env.r.userInfo;
    if (info.firstName)
        replaceText(out->firstName, info.firstName);
    if (info.lastName)
        replaceText(out->lastName, info.lastName);
    if (info.email)
        replaceText(out->email, info.email);
    if (info.imageUrl)
        replaceText(out->imageUrl, info.imageUrl);
    if (info.username)
        replaceText(out->username, info.username);
    if (info.uniqueId)
        replaceText(out->uniqueId, info.uniqueId);
    // Unlike the texts, this is assigned on every successful read, whether or not the reply
    // carried it.
    out->privilege = info.privilege;
    return 0;
}

int LMRGetDeviceStatus(LMRUserSession* session, LMRUserDeviceStatus* out)
{
    if (!session || !out)
        return -1;
    Headers headers;
    Envelope env;
    const int rc = readEnvelope(session, "user/devices/status", nullptr, headers, LMR_RESPONSE_DEVICE_STATUS, env);
    if (rc == 0)
        out->status = env.r.deviceStatus.status;
    return rc;
}

int LMRGetLauncherResources(LMRUserSession* session, unsigned short maskStatus, const LMRResourceType* types,
                            int count, const char* etag, LMRResourceDetailsArrayContainer* out)
{
    if (!session || !out || !types || count < 1)
        return -1;
    const std::string list = typeList(types, count);
    // Even with count at 1 or more the list is empty when no type has a text. Sending then would
    // drop the types parameter and ask for something other than the caller did.
    if (list.empty())
        return -1;
    Headers headers(etag);
    Text query(resourceQuery(maskStatus, list));
    Envelope env;
    // On failure the container is left alone, so its old items and old ETag still belong together.
    const int rc = readEnvelope(session, "user/resources/launcher", query.p, headers, LMR_RESPONSE_RESOURCES, env);
    if (rc != 0)
        return rc;
    // The items change owner here. Without the null on the next line, env's destructor would free
    // what the caller has just received.
    out->items = env.r.resources.items;
    env.r.resources.items = nullptr;
    takeEtag(out, headers);
    return 0;
}

int LMRGetModuleAvailByType(LMRUserSession* session, unsigned short maskStatus, const LMRResourceType* types,
                            int count, const char* etag, LMRModuleAvailByTypeArrayContainer* out)
{
    std::string list;
    // The order matters: optionalTypes runs only once session and out are known to be set, and its
    // false means a negative count.
    if (!session || !out || !optionalTypes(types, count, list))
        return -1;
    Headers headers(etag);
    Text query(resourceQuery(maskStatus, list));
    Envelope env;
    const int rc =
        readEnvelope(session, "user/resources/module", query.p, headers, LMR_RESPONSE_MODULE_AVAILABILITIES, env);
    if (rc != 0)
        return rc;
    out->items = env.r.availabilities.items;
    env.r.availabilities.items = nullptr;
    takeEtag(out, headers);
    return 0;
}

int LMRGetEntitlementsByType(LMRUserSession* session, unsigned short maskStatus, const LMRResourceType* types,
                             int count, const char* etag, LMREntitlementByTypeArrayContainer* out)
{
    std::string list;
    if (!session || !out || !optionalTypes(types, count, list))
        return -1;
    Headers headers(etag);
    Text query(resourceQuery(maskStatus, list));
    Envelope env;
    const int rc =
        readEnvelope(session, "user/resources/entitlement", query.p, headers, LMR_RESPONSE_ENTITLEMENTS, env);
    if (rc != 0)
        return rc;
    out->items = env.r.entitlements.items;
    env.r.entitlements.items = nullptr;
    takeEtag(out, headers);
    return 0;
}

int LMRGenerateOneTimeAccessToken(LMRUserSession* session, const char* resource, char** token)
{
    if (!session || !resource || !token)
        return -1;
    Text query(lmrAppendQueryParam(nullptr, "resource", resource, 1));
    Text body;
    const int rc = call(session, "user/resources/ota", {}, query.p, nullptr, LMR_REQUEST_GET, &body.p, nullptr);
    // The reply is handed over as plain text, not parsed as an envelope. An absent body becomes an
    // empty heap string, so the caller frees the token the same way in both cases. On failure
    // *token is not written.
    if (rc == 0)
        *token = body.p ? body.take() : strdup("");
    return rc;
}

int LMRModifyFlarionConfig(LMRUserSession* session, const LMRFlarionResourceDetails* config, const char* uuid)
{
    if (!session || !config)
        return -1;
    Text json(orderedJsonText(config, {"host", "os", "port", "protocol", "available", "panoptraPoolDN",
                                       "certThumbprint", "installedApps"}));
    if (!json.p)
        return -1;
    // Without a uuid the request carries no query at all.
    Text query(uuid ? lmrAppendQueryParam(nullptr, "uuid", uuid, 1) : nullptr);
    return call(session, "user/resources/flarion/config", {}, query.p, json.p, LMR_REQUEST_JSON_PUT, nullptr,
                nullptr);
}

int LMRGetApplications(LMRUserSession* session, const LMRApplicationType* type, const LMRApplicationState* state,
                       const char* etag, LMRApplicationArrayContainer* out)
{
    if (!session || !out)
        return -1;
    Text query;
    if (!appendFilters(query.p, type, state))
        return -1;
    Headers headers(etag);
    Text body;
    const int rc = call(session, "user/applications", {}, query.p, nullptr, LMR_REQUEST_GET, &body.p, &headers.h);
    if (rc != 0)
        return rc;
    // Parsing into a separate container keeps a bad reply from leaving out half filled.
    LMRApplicationArrayContainer fresh;
    LMRApplicationArrayContainer_init(&fresh);
    if (!parseReply(session, body.p, &fresh)) {
        LMRApplicationArrayContainer_clear(&fresh);
        return -1;
    }
    // fresh is deliberately not cleared on this path, since its items now belong to out.
    out->items = fresh.items;
    takeEtag(out, headers);
    return 0;
}

int LMRChangeApplicationActivationState(LMRUserSession* session, const char* id, LMRApplicationState state)
{
    // A state without a text gives null and is refused below, before any request.
    const char* text = applicationStateText(state);
    if (!session || !id || !text)
        return -1;
    Text query(lmrAppendQueryParam(nullptr, "state", text, 1));
    return call(session, "user/applications", {id}, query.p, nullptr, LMR_REQUEST_PUT, nullptr, nullptr);
}

int LMRGetApplicationSAML(LMRUserSession* session, const char* id, char** saml)
{
    if (!saml)
        return -1;
    *saml = nullptr;
    if (!session || !id)
        return -1;
    Text body;
    const int rc = call(session, "user/applications/saml", {id}, nullptr, nullptr, LMR_REQUEST_GET, &body.p, nullptr);
    if (rc != 0)
        return rc;
    const char* text = body.p ? body.p : "";
    LMRByteArray decoded{nullptr, 0};
    if (!lmr::base64Decode(text, strlen(text), &decoded)) {
        // decoded is cleared on each path once the decoder has run, failures included.
        LMRByteArray_clear(&decoded);
        setLastError(session, "The SAML reply is not base64");
        return -1;
    }
    // The extra byte holds the terminator: 5 decoded bytes need 6, with the zero at out[5].
    char* out = static_cast<char*>(malloc(static_cast<size_t>(decoded.length) + 1));
    if (!out) {
        LMRByteArray_clear(&decoded);
        return -1;
    }
    // For a zero length data may be null, which memcpy must not be given; the result is then an
    // empty string.
    if (decoded.length)
        memcpy(out, decoded.data, static_cast<size_t>(decoded.length));
    out[decoded.length] = '\0';
    LMRByteArray_clear(&decoded);
    *saml = out;
    return 0;
}

int LMRLogEvent(LMRUserSession* session, const char* appId, LMREventType type, uint64_t millis)
{
    const char* event = type == LMR_EVENT_APP_LAUNCHED ? "appLaunched" : type == LMR_EVENT_APP_CLOSED ? "appClosed"
                                                                                                      : nullptr;
    if (!session || !appId || !event)
        return -1;
    // A time of 0 stands for the present moment.
    if (millis == 0)
        millis = LMRGetMilliTime();
    cJSON* obj = cJSON_CreateObject();
    if (!obj)
        return -1;
    char number[24];
    // The largest 64-bit value has 20 digits, so with its terminator it fits the 24 bytes. A
    // double would already turn 9007199254740993 into 9007199254740992.
    snprintf(number, sizeof number, "%" PRIu64, millis);
    cJSON_AddItemToObject(obj, "appId", cJSON_CreateString(appId));
    cJSON_AddItemToObject(obj, "millies", cJSON_CreateRaw(number));  // exact, not through a double
    cJSON_AddItemToObject(obj, "eventType", cJSON_CreateString(event));
    Text json(lmr::codec::printJson(obj));
    // The printed text is separate from the tree, so the tree can go before the check and no path
    // leaks it.
    cJSON_Delete(obj);
    if (!json.p)
        return -1;
    return call(session, "user/applications/logging", {}, nullptr, json.p, LMR_REQUEST_JSON_POST, nullptr, nullptr);
}

}  // extern "C"
