// Sign-in through the login page and by OAuth2, the requests around it
// (service information, the service certificate, bearer-token requests,
// device registration, logout), the server key for content signatures, the
// token expiry arithmetic, and the session and device JSON texts.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <libxml/uri.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "api/codec.h"
#include "api/internal.h"
#include "api/transport.h"

namespace {

// Signs a caller in and leaves the outcome in the session record. Login page and OAuth2 share one
// path: resetSession empties the record, fetchServerKey gets the signature key if validation is
// on, a request goes out, and readSessionReply fills in token and names. OAuth2 tokens come
// through tokenRequest and readTokenReply, which stamps the issue times that hasExpired checks
// before a token is used. Operations without a session work on a TemporarySession that is gone
// when they return. Failures come back as nonzero codes, and strings handed out belong to the
// caller.
constexpr const char* kRestBase = "/VOZA/API/1.0/REST";
constexpr const char* kTokenPath = "/VOZA/API/1.0/oauth2/token";
constexpr const char* kCertPath = "/VOZA/API/1.0/REST/auth/cert";
constexpr const char* kLoginPath = "/VOZA/auth/login";
// Where a login is expected to end. The dest parameter in loginPage is this path without /VOZA, so
// the two have to change together.
constexpr const char* kLoginLanding = "/VOZA/API/1.0/REST/auth/login";
constexpr const char* kDefaultRedirectUri = "lumoraapi://oauth2";

std::string restPath(const char* tail) { return std::string(kRestBase) + tail; }

bool has(const char* s) { return s && *s; }

// The old value is freed before the new one is copied, so value must not point into field. Null
// empties the field.
void setCopy(char*& field, const char* value)
{
    free(field);
    field = value ? strdup(value) : nullptr;
}

void wipeFree(char* s)
{
    if (s) {
        OPENSSL_cleanse(s, strlen(s));
        free(s);
    }
}

// Owns a malloc'd string for one scope, which lets early returns leave without freeing by hand. To
// pass the string on, take p and set it to null; copying a Text would free the string twice.
struct Text {
    char* p = nullptr;
    ~Text() { free(p); }
};

/// A session of its own for one request of an operation that has none.
struct TemporarySession {
    LMRUserSession s;
    explicit TemporarySession(const char* orgName)
    {
        LMRUserSession_init(&s);
        lmr::ensureSessionPrivate(&s);
        s.orgName = orgName ? strdup(orgName) : nullptr;
    }
    ~TemporarySession() { LMRUserSession_clear(&s); }
    TemporarySession(const TemporarySession&) = delete;
    TemporarySession& operator=(const TemporarySession&) = delete;
};

/// One request to a path of the session's organisation; the landing is
/// expected under that path.
int request(LMRUserSession* session, const std::string& path, char** segments, const char* query,
            const char* body, LMRRequestKind kind, char** reply, LMRHeaderInfo* headers)
{
    if (!session)
        return -1;
    Text url;
    url.p = lmrBuildServiceURL(session->orgName, path.c_str(), segments, query);
    if (!url.p)
        return -1;
    return lmrSendRequest(session, url.p, body, path.c_str(), kind, reply, headers);
}

/// Cleared, with new private state; the validate flag kept (or the
/// process-wide default when there was no private state).
void resetSession(LMRUserSession* session)
{
    unsigned short validate;
    if (session->priv)
        validate = session->priv->validateSignatures;
    else
        validate = lmr::copySettings().validateSignatures;
    LMRUserSession_clear(session);
    lmr::ensureSessionPrivate(session);
    if (session->priv)
        session->priv->validateSignatures = validate;
}

/// The server key from an "auth/cert" reply: CR/LF runs made single LFs,
/// then read as PEM and, failing that, DER; only an RSA key is kept.
void setServerKey(LMRUserSession* session, const char* text)
{
    // A run such as CR LF CR LF becomes one LF: the inner loop steps over the rest of the run, and
    // the test on i + 1 keeps it inside the text.
    std::string cleaned;
    const size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            while (i + 1 < n && (text[i + 1] == '\r' || text[i + 1] == '\n'))
                ++i;
            cleaned += '\n';
        } else {
            cleaned += text[i];
        }
    }
    // The memory BIO reads straight from cleaned without copying, so the string has to stay
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(cleaned.data(), static_cast<int>(cleaned.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(cleaned.data());
        cert = d2i_X509(nullptr, &p, static_cast<long>(cleaned.size()));
    }
    // A failed PEM attempt leaves entries in OpenSSL's per-thread error queue, where later code
    // could mistake them for its own.
    ERR_clear_error();
    if (!cert)
        return;
    // X509_get_pubkey returns a reference of its own, so the certificate can go first. A kept key
    // belongs to the session until LMRUserSession_clear.
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    EVP_PKEY_free(session->priv->serverKey);
    session->priv->serverKey = nullptr;
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        session->priv->serverKey = key;
    else
        EVP_PKEY_free(key);
}

/// Fetches the service certificate when the session validates signatures.
int fetchServerKey(LMRUserSession* session)
{
    // Without validation no request is made and the call succeeds. Otherwise orgName must already
    // be set, since the address is built from it.
    if (!session->priv || !session->priv->validateSignatures)
        return 0;
    Text body;
    const int rc = request(session, kCertPath, nullptr, nullptr, nullptr, LMR_REQUEST_GET, &body.p, nullptr);
    if (rc != 0)
        return rc;
    if (has(body.p))
        setServerKey(session, body.p);
    return 0;
}

// Uses the same mutex as LMRGetLastErrorMsg, so no reader copies a string being freed. Do not call
// it with requestMutex held: the mutex has default attributes, and locking it twice may hang.
void setLastError(LMRUserSession* session, const char* text)
{
    if (!session->priv)
        return;
    pthread_mutex_lock(&session->priv->requestMutex);
    free(session->priv->lastError);
    session->priv->lastError = strdup(text);
    pthread_mutex_unlock(&session->priv->requestMutex);
}

// The result points into the cJSON tree and dies with cJSON_Delete, so copy it first. A missing
// member or one of another type, such as a numeric id, gives null.
const char* stringMember(const cJSON* obj, const char* name)
{
    const cJSON* item = cJSON_GetObjectItem(obj, name);  // case-insensitive
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

/// The session reply: id, names, token and admin flag. A reply without a
/// session token (a captive portal's page, say) signs nobody in.
int readSessionReply(LMRUserSession* session, const char* body)
{
    // The old identity goes before the reply is looked at, so a failed sign-in cannot leave an
    // earlier token or admin flag behind.
    free(session->id);
    wipeFree(session->sessionToken);
    free(session->firstName);
    free(session->lastName);
    session->id = session->sessionToken = session->firstName = session->lastName = nullptr;
    session->admin = 0;
    cJSON* json = body ? cJSON_Parse(body) : nullptr;
    const char* token = json ? stringMember(json, "sessionToken") : nullptr;
    if (!has(token)) {
        cJSON_Delete(json);
        setLastError(session, "The sign-in reply holds no session token");
        return -1;
    }
    setCopy(session->id, stringMember(json, "id"));
    setCopy(session->firstName, stringMember(json, "firstName"));
    setCopy(session->lastName, stringMember(json, "lastName"));
    setCopy(session->sessionToken, token);
    // A JSON true is required; the string "true" or the number 1 gives 0.
    session->admin = cJSON_IsTrue(cJSON_GetObjectItem(json, "admin")) ? 1 : 0;
    cJSON_Delete(json);
    return 0;
}

// LMRLogin, LMRLoginUser and LMRLoginDomain differ in which of user and domain they leave null.
// Once the arguments pass, the previous identity is lost whatever the outcome.
int loginPage(LMRUserSession* session, const char* orgName, const char* clientId, const char* user,
              const char* domain)
{
    if (!session || !orgName || !clientId)
        return -1;
    resetSession(session);
    session->orgName = strdup(orgName);
    session->clientId = strdup(clientId);
    int rc = fetchServerKey(session);
    if (rc != 0)
        return rc;
    Text query;
    query.p = lmrAppendQueryParam(query.p, "dest", "/API/1.0/REST/auth/login", 0);
    query.p = lmrAppendQueryParam(query.p, "u", user, 1);
    query.p = lmrAppendQueryParam(query.p, "domain", domain, 1);
    Text url;
    url.p = lmrBuildServiceURL(session->orgName, kLoginPath, nullptr, query.p);
    if (!url.p)
        return -1;
    Text body;
    rc = lmrSendRequest(session, url.p, nullptr, kLoginLanding, LMR_REQUEST_DEFAULT, &body.p, nullptr);
    if (rc != 0)
        return rc;
    return readSessionReply(session, body.p);
}

// Whole seconds, rounded down: issued at 10000 ms and read at 12999 ms gives 2. Without the
// comparison the unsigned subtraction would wrap to a huge age.
int64_t elapsedSeconds(uint64_t issued)
{
    const uint64_t now = LMRGetMilliTime();
    // A clock set back counts no time.
    return now > issued ? static_cast<int64_t>((now - issued) / 1000u) : 0;
}

// Returns -1 when the issue time or lifetime is unknown and 0 once the time is used up. A lifetime
// of 3600 gives 3000 after 600 seconds and 0 after 4000.
long secondsLeft(int64_t lifetime, uint64_t issued)
{
    if (issued == 0 || lifetime < 1)
        return -1;
    const int64_t left = lifetime - elapsedSeconds(issued);
    return left < 0 ? 0 : static_cast<long>(left);
}

// An unknown issue time or lifetime counts as not expired, leaving the verdict to the server. With
// a lifetime of 3600, an age of 3599.9 seconds rounds down to 3599, leaves 1 and passes; 3600
// leaves 0 and has expired.
bool hasExpired(int64_t lifetime, uint64_t issued)
{
    return issued != 0 && lifetime > 0 && lifetime - elapsedSeconds(issued) < 1;
}

/// Headers of a request authorised by the caller (Basic or Bearer).
struct AuthHeaders {
    LMRHeaderInfo h;
    AuthHeaders(const char* scheme, const std::string& credentials)
    {
        lmrHeaderInfoInit(&h);
        h.scheme = strdup(scheme);
        h.credentials = strdup(credentials.c_str());
    }
    ~AuthHeaders()
    {
        // Wiped here and then nulled, so that lmrHeaderInfoClear finds nothing left to free in
        // this field.
        wipeFree(h.credentials);
        h.credentials = nullptr;
        lmrHeaderInfoClear(&h);
    }
};

// Encodes id and secret joined by a colon, the form HTTP Basic uses. Neither may be null. The
// joined text and the encoder's buffer are wiped; a failed encoding gives an empty string.
std::string basicCredentials(const char* id, const char* secret)
{
    std::string pair = std::string(id) + ":" + secret;
    char* encoded = lmr::base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    OPENSSL_cleanse(&pair[0], pair.size());
    std::string out = encoded ? encoded : "";
    if (encoded)
        wipeFree(encoded);
    return out;
}

/// Reads a token reply into a fresh token with both issue times now; -1
/// (token untouched) for a reply without an access token.
int readTokenReply(const char* body, LMROAuth2AccessToken* token, const char* orgName)
{
    // Parsing goes into a separate token so that the caller's one survives a bad reply.
    LMROAuth2AccessToken fresh;
    LMROAuth2AccessToken_init(&fresh);
    if (!body || lmr::fromJsonText(body, strlen(body), &fresh) != 0 || !has(fresh.access_token)) {
        LMROAuth2AccessToken_clear(&fresh);
        return -1;
    }
    std::string org = orgName ? orgName : "";
    const bool haveOrg = orgName != nullptr;
    LMROAuth2AccessToken_clear(token);
    *token = fresh;
    // The assignment above handed the strings to token, so fresh must not be cleared any more. The
    // organisation is taken from the caller's argument.
    token->orgName = haveOrg ? strdup(org.c_str()) : nullptr;
    token->access_token_issue_time = token->refresh_token_issue_time = LMRGetMilliTime();
    return 0;
}

// Posts the form body with the client's Basic credentials. A failed request or unusable reply
// leaves token as it was handed in, which LMRRefreshOAuth2AccessToken relies on to keep the old
// one.
int tokenRequest(const char* orgName, const char* clientId, const char* clientSecret, const std::string& body,
                 LMROAuth2AccessToken* token)
{
    TemporarySession temp(orgName);
    AuthHeaders auth("Basic", basicCredentials(clientId, clientSecret));
    Text reply;
    const int rc = request(&temp.s, kTokenPath, nullptr, nullptr, body.c_str(), LMR_REQUEST_FORM_POST, &reply.p,
                           &auth.h);
    if (rc != 0)
        return rc;
    const std::string org = orgName;  // the token may own orgName
    return readTokenReply(reply.p, token, org.c_str());
}

// The value is escaped so that an & or = inside it cannot split the form. The name is not, so pass
// plain literal names.
std::string param(const char* name, const char* value)
{
    return std::string(name) + "=" + lmrEscape(value);
}

/// A bearer request on a session of the token's organisation.
int bearerRequest(const LMROAuth2AccessToken* token, const std::string& path, char** segments, const char* body,
                  LMRRequestKind kind, char** reply)
{
    if (!token || !token->orgName || !has(token->access_token))
        return -1;
    // Checked locally, so a token known to be out of time costs no request and gets its own error
    // code.
    if (hasExpired(token->expires_in, token->access_token_issue_time))
        return LMR_ERR_ACCESS_TOKEN_EXPIRED;
    TemporarySession temp(token->orgName);
    AuthHeaders auth("Bearer", token->access_token);
    return request(&temp.s, path, segments, nullptr, body, kind, reply, &auth.h);
}

// Accepts an https address whose host is the configured parent domain or a name below it, ignoring
// case. With parent p.q, the host a.p.q has length 5 > 3 + 1 and a dot at index 5 - 3 - 1 = 1, so
// it passes; xyp.q has y there and fails, so a matching ending is not enough. The length test
// comes first because it keeps that index from going below zero.
bool isUnderParentDomain(const char* url)
{
    xmlURIPtr uri = xmlParseURI(url);
    if (!uri)
        return false;
    bool ok = false;
    if (uri->scheme && strcasecmp(uri->scheme, "https") == 0 && uri->server && *uri->server) {
        const std::string host = uri->server;
        const std::string parent = lmr::copySettings().parentDomain;
        ok = strcasecmp(host.c_str(), parent.c_str()) == 0 ||
             (host.size() > parent.size() + 1 && host[host.size() - parent.size() - 1] == '.' &&
              strcasecmp(host.c_str() + host.size() - parent.size(), parent.c_str()) == 0);
    }
    xmlFreeURI(uri);
    return ok;
}

// An absent field is left out of the text, so stringMember gives null again when it is read back.
// obj takes over the new item.
void addString(cJSON* obj, const char* name, const char* value)
{
    if (value)
        cJSON_AddItemToObject(obj, name, cJSON_CreateString(value));
}

}  // namespace

extern "C" {

// The unnamed pointer is not used. The session must have been through LMRUserSession_init, since
// resetSession reads and frees its fields.
int LMRLogin(LMRUserSession* session, const char* orgName, const void*, const char* clientId)
{
    return loginPage(session, orgName, clientId, nullptr, nullptr);
}

int LMRLoginUser(LMRUserSession* session, const char* orgName, const void*, const char* clientId, const char* user)
{
    return loginPage(session, orgName, clientId, user, nullptr);
}

int LMRLoginDomain(LMRUserSession* session, const char* orgName, const void*, const char* clientId,
                   const char* domain)
{
    return loginPage(session, orgName, clientId, nullptr, domain);
}

// The device is checked first so that a missing one does not disturb the session. If registration
// fails, its code is returned while the session stays signed in.
int LMRLoginDevice(LMRUserSession* session, const LMRUserDevice* device, const char* orgName, const void* reserved,
                   const char* clientId)
{
    if (!device)
        return -1;
    const int rc = LMRLogin(session, orgName, reserved, clientId);
    return rc == 0 ? LMRRegisterDevice(session, device) : rc;
}

int LMRLoginDeviceUser(LMRUserSession* session, const LMRUserDevice* device, const char* orgName,
                       const void* reserved, const char* clientId, const char* user)
{
    if (!device)
        return -1;
    const int rc = LMRLoginUser(session, orgName, reserved, clientId, user);
    return rc == 0 ? LMRRegisterDevice(session, device) : rc;
}

int LMRLoginDeviceDomain(LMRUserSession* session, const LMRUserDevice* device, const char* orgName,
                         const void* reserved, const char* clientId, const char* domain)
{
    if (!device)
        return -1;
    const int rc = LMRLoginDomain(session, orgName, reserved, clientId, domain);
    return rc == 0 ? LMRRegisterDevice(session, device) : rc;
}

// Decodes the base64 code to JSON, takes the address from it and posts the code itself, still
// encoded. details must be initialised beforehand, as it is cleared on success; on failure it is
// left alone.
int LMRActivateOAuth2Client(const char* activationCode, LMROAuth2ClientActivationDetails* details)
{
    if (!activationCode || !details)
        return -1;
    LMRByteArray decoded{nullptr, 0};
    if (!lmr::base64Decode(activationCode, strlen(activationCode), &decoded) || !decoded.data) {
        LMRByteArray_clear(&decoded);
        return -1;
    }
    LMRConnectorActivationToken code;
    LMRConnectorActivationToken_init(&code);
    const int parsed = lmr::fromJsonText(reinterpret_cast<const char*>(decoded.data),
                                         static_cast<size_t>(decoded.length), &code);
    LMRByteArray_clear(&decoded);
    // The address comes from outside: only https on the service's own domain.
    if (parsed != 0 || !has(code.url) || !isUnderParentDomain(code.url)) {
        LMRConnectorActivationToken_clear(&code);
        return -1;
    }
    const std::string url = std::string(code.url) + "VOZA/API/1.0/REST/oauth2/activate";
    LMRConnectorActivationToken_clear(&code);
    TemporarySession temp(nullptr);
    Text reply;
    const int rc = lmrSendRequest(&temp.s, url.c_str(), activationCode, "/VOZA/API/1.0/REST/oauth2/activate",
                                  LMR_REQUEST_FORM_POST, &reply.p, nullptr);
    if (rc != 0)
        return rc;
    LMROAuth2ClientActivationDetails fresh;
    LMROAuth2ClientActivationDetails_init(&fresh);
    if (!reply.p || lmr::fromJsonText(reply.p, strlen(reply.p), &fresh) != 0 || !has(fresh.client_id) ||
        !has(fresh.client_secret)) {
        LMROAuth2ClientActivationDetails_clear(&fresh);
        return -1;
    }
    LMROAuth2ClientActivationDetails_clear(details);
    *details = fresh;
    return 0;
}

int LMRGetOAuth2AccessTokenByAuthorizationCodeURI(LMROAuth2AccessToken* token, const char* orgName, const char* code,
                                                  const char* clientId, const char* clientSecret,
                                                  const char* redirectUri)
{
    if (!token || !orgName || !code || !clientId || !clientSecret || !redirectUri)
        return -1;
    const std::string org = orgName;
    // Cleared before the request, so a failed exchange leaves an empty token and not an older one.
    // orgName is copied first because it may be the token's own string.
    LMROAuth2AccessToken_clear(token);
    const std::string body = param("grant_type", "authorization_code") + "&" + param("code", code) + "&" +
                             param("redirect_uri", redirectUri);
    return tokenRequest(org.c_str(), clientId, clientSecret, body, token);
}

int LMRGetOAuth2AccessTokenByAuthorizationCode(LMROAuth2AccessToken* token, const char* orgName, const char* code,
                                               const char* clientId, const char* clientSecret)
{
    return LMRGetOAuth2AccessTokenByAuthorizationCodeURI(token, orgName, code, clientId, clientSecret,
                                                         kDefaultRedirectUri);
}

int LMRGetOAuth2AccessTokenByClientCredentials(LMROAuth2AccessToken* token, const char* orgName,
                                               const char* clientId, const char* clientSecret, const char* scope)
{
    if (!token || !orgName || !clientId || !clientSecret)
        return -1;
    const std::string org = orgName;
    LMROAuth2AccessToken_clear(token);
    std::string body = param("grant_type", "client_credentials");
    if (scope)
        body += "&" + param("scope", scope);
    return tokenRequest(org.c_str(), clientId, clientSecret, body, token);
}

int LMRRefreshOAuth2AccessToken(LMROAuth2AccessToken* token, const char* clientId, const char* clientSecret)
{
    if (!token || !has(token->refresh_token) || !token->orgName || !clientId || !clientSecret)
        return -1;
    if (hasExpired(token->refresh_token_expires_in, token->refresh_token_issue_time))
        return LMR_ERR_REFRESH_TOKEN_EXPIRED;
    // Body and org are built from token before tokenRequest, which replaces the whole token on
    // success. On failure the old one stays for another try.
    std::string body = param("grant_type", "refresh_token") + "&" + param("refresh_token", token->refresh_token);
    if (token->scope)
        body += "&" + param("scope", token->scope);
    const std::string org = token->orgName;
    const int rc = tokenRequest(org.c_str(), clientId, clientSecret, body, token);
    // The body carries the refresh token, so it is wiped on success and failure alike.
    OPENSSL_cleanse(&body[0], body.size());
    return rc;
}

// Trades an access token for a session. Bad arguments or an expired token leave the session
// untouched; after that its earlier identity is gone even if a request fails.
int LMRLoginOAuth2AccessTokenDevice(LMRUserSession* session, const LMROAuth2AccessToken* token,
                                    const LMRUserDevice* device, const char* clientId)
{
    if (!session || !token || !token->orgName || !has(token->access_token) || !clientId)
        return -1;
    if (hasExpired(token->expires_in, token->access_token_issue_time))
        return LMR_ERR_ACCESS_TOKEN_EXPIRED;
    // The token may live in memory the reset does not touch; copy what is needed first.
    const std::string org = token->orgName, access = token->access_token, client = clientId;
    resetSession(session);
    session->orgName = strdup(org.c_str());
    session->clientId = strdup(client.c_str());
    int rc = fetchServerKey(session);
    if (rc != 0)
        return rc;
    AuthHeaders auth("Bearer", access);
    Text deviceJson, reply;
    // A device travels with the sign-in request, so no LMRRegisterDevice call follows. Without one
    // the body stays null and a GET is sent.
    if (device)
        deviceJson.p = LMRSerializeDevice(device);
    rc = request(session, restPath("/oauth2/session"), nullptr, nullptr, deviceJson.p,
                 device ? LMR_REQUEST_JSON_POST : LMR_REQUEST_GET, &reply.p, &auth.h);
    if (rc != 0)
        return rc;
    return readSessionReply(session, reply.p);
}

int LMRLoginOAuth2AccessToken(LMRUserSession* session, const LMROAuth2AccessToken* token, const char* clientId)
{
    return LMRLoginOAuth2AccessTokenDevice(session, token, nullptr, clientId);
}

int64_t LMROAuth2AccessTokenExpiresIn(const LMROAuth2AccessToken* token)
{
    return token ? secondsLeft(token->expires_in, token->access_token_issue_time) : -1;
}

int64_t LMROAuth2RefreshTokenExpiresIn(const LMROAuth2AccessToken* token)
{
    return token ? secondsLeft(token->refresh_token_expires_in, token->refresh_token_issue_time) : -1;
}

int LMRActivateConnector(LMRActivationInfo* info, const char* orgName, const char* body)
{
    if (!info || !orgName || !body)
        return -1;
    LMRActivationInfo_clear(info);
    TemporarySession temp(orgName);
    Text reply;
    const int rc = request(&temp.s, restPath("/connector/activate"), nullptr, nullptr, body, LMR_REQUEST_FORM_POST,
                           &reply.p, nullptr);
    if (rc != 0)
        return rc;
    if (reply.p)
        lmr::fromJsonText(reply.p, strlen(reply.p), info);
    return 0;
}

// Returns the decoded reply as a new string that the caller frees with LMRFree. The output pointer
// is written on success alone.
int LMRGetSamlByOAuth2AccessToken(const LMROAuth2AccessToken* token, const char* id, char** saml)
{
    if (!id || !saml)
        return -1;
    char* segments[] = {const_cast<char*>(id), nullptr};
    Text reply;
    const int rc = bearerRequest(token, restPath("/oauth2/saml"), segments, nullptr, LMR_REQUEST_GET, &reply.p);
    if (rc != 0)
        return rc;
    LMRByteArray decoded{nullptr, 0};
    const char* text = reply.p ? reply.p : "";
    if (!lmr::base64Decode(text, strlen(text), &decoded)) {
        LMRByteArray_clear(&decoded);
        return -1;
    }
    // The decoded bytes carry no terminator, so one more is allocated: 5 bytes need 6, with the
    // zero at index 5.
    char* out = static_cast<char*>(malloc(static_cast<size_t>(decoded.length) + 1));
    if (!out) {
        LMRByteArray_clear(&decoded);
        return -1;
    }
    if (decoded.length)
        memcpy(out, decoded.data, static_cast<size_t>(decoded.length));
    out[decoded.length] = '\0';
    LMRByteArray_clear(&decoded);
    *saml = out;
    return 0;
}

// The token to check travels as a path segment and the reply is not collected: the verdict is the
// return code.
int LMRVerifyOAuth2LightweightToken(const LMROAuth2AccessToken* token, const char* lightweightToken)
{
    if (!lightweightToken)
        return -1;
    char* segments[] = {const_cast<char*>(lightweightToken), nullptr};
    return bearerRequest(token, restPath("/oauth2/validate"), segments, nullptr, LMR_REQUEST_GET, nullptr);
}

int LMRModifyOAuth2Config(const LMROAuth2AccessToken* token, const char* body)
{
    if (!body)
        return -1;
    return bearerRequest(token, restPath("/oauth2/config"), nullptr, body, LMR_REQUEST_PUT, nullptr);
}

int LMRGetOAuth2Config(const LMROAuth2AccessToken* token, char** config)
{
    if (!config)
        return -1;
    Text reply;
    const int rc = bearerRequest(token, restPath("/oauth2/config"), nullptr, nullptr, LMR_REQUEST_GET, &reply.p);
    if (rc == 0) {
        *config = reply.p ? reply.p : strdup("");
        // The string now belongs to the caller; without this line Text would free it on return. An
        // empty reply becomes an allocated empty string, so the caller frees it the same way.
        reply.p = nullptr;
    }
    return rc;
}

int LMRGetServiceInfo(const char* orgName, LMRServiceInfo* info)
{
    if (!orgName || !info)
        return -1;
    TemporarySession temp(orgName);
    Text reply;
    const int rc =
        request(&temp.s, restPath("/system/info"), nullptr, nullptr, nullptr, LMR_REQUEST_GET, &reply.p, nullptr);
    if (rc != 0)
        return rc;
    // Unlike in LMRActivateConnector, clearing waits until the request has succeeded, so a failed
    // one keeps the previous information. An empty reply leaves info cleared and still gives 0.
    LMRServiceInfo_clear(info);
    if (reply.p)
        lmr::fromJsonText(reply.p, strlen(reply.p), info);
    return 0;
}

int LMRGetCert(const char* orgName, char** certificate)
{
    if (!orgName || !certificate)
        return -1;
    TemporarySession temp(orgName);
    Text reply;
    const int rc = request(&temp.s, kCertPath, nullptr, nullptr, nullptr, LMR_REQUEST_GET, &reply.p, nullptr);
    if (rc == 0) {
        *certificate = reply.p ? reply.p : strdup("");
        reply.p = nullptr;
    }
    return rc;
}

int LMRRegisterDevice(LMRUserSession* session, const LMRUserDevice* device)
{
    if (!session || !device || !session->orgName)
        return -1;
    Text json;
    json.p = LMRSerializeDevice(device);
    LMRHeaderInfo headers;
    lmrHeaderInfoInit(&headers);
    if (device->version)
        headers.etag = strdup(device->version);
    const int rc = request(session, restPath("/user/devices"), nullptr, nullptr, json.p, LMR_REQUEST_JSON_POST,
                           nullptr, &headers);
    lmrHeaderInfoClear(&headers);
    return rc;
}

int LMRLogout(LMRUserSession* session)
{
    if (!session || !session->orgName)
        return -1;
    const int rc =
        request(session, restPath("/auth/logout"), nullptr, nullptr, nullptr, LMR_REQUEST_DELETE, nullptr, nullptr);
    // Cleared after the request, which still needs orgName, and also when it failed, so the local
    // sign-in ends either way. A second logout then finds no orgName and returns -1.
    LMRUserSession_clear(session);
    return rc;
}

// The text includes the session token, so callers have to guard it like a password. The private
// state is left out; LMRDeserializeUserSession builds it anew.
char* LMRSerializeUserSession(const LMRUserSession* session)
{
    if (!session)
        return nullptr;
    cJSON* obj = cJSON_CreateObject();
    if (!obj)
        return nullptr;
    addString(obj, "clientId", session->clientId);
    addString(obj, "firstName", session->firstName);
    addString(obj, "lastName", session->lastName);
    addString(obj, "id", session->id);
    addString(obj, "orgName", session->orgName);
    addString(obj, "sessionToken", session->sessionToken);
    cJSON_AddItemToObject(obj, "admin", cJSON_CreateBool(session->admin != 0));
    char* out = lmr::codec::printJson(obj);
    cJSON_Delete(obj);
    return out;
}

char* LMRSerializeDevice(const LMRUserDevice* device)
{
    if (!device)
        return nullptr;
    cJSON* obj = cJSON_CreateObject();
    if (!obj)
        return nullptr;
    addString(obj, "deviceId", device->deviceId);
    addString(obj, "machineName", device->machineName);
    addString(obj, "osName", device->osName);
    addString(obj, "osVersion", device->osVersion);
    addString(obj, "osFamily", device->osFamily);
    // A null entry ends the array, and pairs lacking a name or value are skipped. An array without
    // usable pairs still writes an empty map, while a null pointer writes none.
    if (device->attributes) {
        cJSON* map = cJSON_CreateObject();
        for (LMRDeviceAttribute** a = device->attributes; *a; ++a)
            if ((*a)->name && (*a)->value)
                cJSON_AddItemToObject(map, (*a)->name, cJSON_CreateString((*a)->value));
        cJSON_AddItemToObject(obj, "extendedAttributeMap", map);
    }
    addString(obj, "version", device->version);
    char* out = lmr::codec::printJson(obj);
    cJSON_Delete(obj);
    return out;
}

int LMRDeserializeUserSession(const char* text, LMRUserSession* session)
{
    if (!text || !session)
        return -1;
    // Old content goes before parsing, so text that is not a JSON object leaves no identity
    // behind. The validate flag is not in the text and carries over from the session or the
    // default.
    resetSession(session);
    if (cJSON* json = cJSON_Parse(text)) {
        if (cJSON_IsObject(json)) {
            setCopy(session->id, stringMember(json, "id"));
            setCopy(session->firstName, stringMember(json, "firstName"));
            setCopy(session->lastName, stringMember(json, "lastName"));
            setCopy(session->sessionToken, stringMember(json, "sessionToken"));
            session->admin = cJSON_IsTrue(cJSON_GetObjectItem(json, "admin")) ? 1 : 0;
            setCopy(session->clientId, stringMember(json, "clientId"));
            setCopy(session->orgName, stringMember(json, "orgName"));
        }
        cJSON_Delete(json);
    }
    // Comes last because the address needs orgName from the text. With validation on, a failed
    // request becomes the result even though the fields are already filled.
    return fetchServerKey(session);
}

}  // extern "C"
