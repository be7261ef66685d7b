/*
 * Forms the flat C interface through which callers set the library up, sign a session in and run
 * user or administration operations. Calls differ in the credential they take: an LMRUserSession,
 * an LMROAuth2AccessToken, or no more than an organisation name or a code. An LMRResult tells the
 * outcome, and data comes back through out parameters. Settings are process-wide and each request
 * copies them at its start, so a setter affects requests that begin after it. LMRAPIInitialize has
 * to come before requests, and a record needs its _init before its first use and its _clear after
 * the last.
 */
#ifndef LUMORA_API_H
#define LUMORA_API_H
/* liblumora-api: the flat interface of the service API library.
 * Records are caller-owned plain structures; strings handed out are freed
 * with LMRFree. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LMR_API_BUILDING)
/* Has to be defined before lumora_api_records.h is included, since that header falls back to an
   empty LMR_EXPORT when it finds none. In a build with hidden default visibility the record
   functions would then not be exported. */
#define LMR_EXPORT __attribute__((visibility("default")))
#else
#define LMR_EXPORT
#endif

/* A plain int rather than the enum below, so it can also carry codes that have no name there. */
typedef int LMRResult;

enum {
    LMR_OK = 0,
    LMR_ERROR = -1,
    LMR_ERR_SIGNATURE_INVALID = -25,
    LMR_ERR_INVALID_LANDING = -100,
    LMR_ERR_ACCESS_TOKEN_EXPIRED = -102,
    LMR_ERR_REFRESH_TOKEN_EXPIRED = -103,
    /* Lies below every other named code, so values at or under -200 cannot collide with them. */
    LMR_ERR_TRANSPORT_BASE = -200
};

/* ---- Certificate store and TLS verification ---------------------------- */

struct x509_st;
/* Declaring OpenSSL's structs by tag lets callers use this header without OpenSSL's headers.
   OpenSSL itself calls this type SSL_CTX, and x509_st is its X509. */
struct ssl_ctx_st;
struct x509_store_ctx_st;

/* A growable set of certificates without duplicates. The order is _init, _prepare, additions,
   _clear. Each session's private state holds one, which the TLS-context callback installs into new
   contexts. */
typedef struct LMRX509CertStore {
    /* Typed void* so that callers need no pthread.h. It must be held while certificates and count
       change, as addCertificateLocked requires of its caller. */
    void* mutex; /* pthread_mutex_t*, created by _prepare */
    /* Each entry is a counted OpenSSL reference taken when the certificate was added, so whoever
       supplied the X509 still has to release their own. */
    struct x509_st** certificates;
    /* The TLS-context callback loads the system's anchors only while the store is empty. One
       certificate added beforehand therefore means that the system's anchors are not added by that
       callback. */
    long count;
} LMRX509CertStore;

typedef enum LMRSSLErrorCode {
    LMR_SSL_OK = 0,
    LMR_SSL_HOST_MISMATCH = 1,
    LMR_SSL_OTHER = 38
} LMRSSLErrorCode;

/* Describes the certificate being judged. The verify callback writes it into the record of the
   running exchange, and the application sees it through LMRSSLErrorCB. */
typedef struct LMRSSLErrorInfo {
    /* The library's own code as given by sslErrorCodeFromX509, not OpenSSL's verification error
       number. */
    int code;
    char* pem;
    char* notBefore;
    char* notAfter;
    /* The SHA-1 digest. An accepted certificate is remembered by this digest in lower-case hex (20
       bytes, so 40 digits), and in the repeated exchange a verification failure passes only at the
       certificate that matches it. */
    char* fingerprint;
    char* reason;
    char* subject;
    char* commonName;
} LMRSSLErrorInfo;

/* Asked about a certificate problem; when it accepts, the exchange is repeated with that one
   certificate let through. Copy whatever is needed from info before returning, because it belongs
   to the exchange. Requests may run on several threads, so the function and its userData must cope
   with calls from more than one. */
typedef int (*LMRSSLErrorCB)(const LMRSSLErrorInfo* info, void* userData);

LMR_EXPORT void LMRX509CertStore_init(LMRX509CertStore* store);
/* Creates the mutex, so it has to come after _init and before the first addition. */
LMR_EXPORT void LMRX509CertStore_prepare(LMRX509CertStore* store);
LMR_EXPORT void LMRX509CertStore_clear(LMRX509CertStore* store);
/* Adds a PEM (first certificate of the text) or DER certificate; 0 also for
 * a duplicate, -1 for a bad argument or unreadable bytes. */
LMR_EXPORT int LMRAddToCertStore(LMRX509CertStore* store, const char* data, long length);
/* Adds the system's trust anchors (OpenSSL's default CA file, SSL_CERT_FILE
 * honoured; read once per process); -1 when none could be added. */
LMR_EXPORT int LMRGetOSCertStore(LMRX509CertStore* store);
/* Installs every certificate of the store into the context's trust store. */
LMR_EXPORT int LMRAddStoreToCTX(struct ssl_ctx_st* ctx, LMRX509CertStore* store);
LMR_EXPORT void LMRSSLErrorInfo_init(LMRSSLErrorInfo* info);
LMR_EXPORT void LMRSSLErrorInfo_clear(LMRSSLErrorInfo* info);

/* ---- Library set-up and settings --------------------------------------- */

typedef enum LMRProxyType {
    LMR_PROXY_HTTP = 0,
    LMR_PROXY_HTTP_1_0 = 1,
    /* From here on the numbers differ from libcurl's CURLPROXY_ values, where SOCKS4, SOCKS5,
       SOCKS4A and SOCKS5_HOSTNAME are 4, 5, 6 and 7. A type must be translated before it reaches
       libcurl: a raw 2 would there mean an HTTPS proxy. */
    LMR_PROXY_SOCKS4 = 2,
    LMR_PROXY_SOCKS5 = 3,
    /* With this type and SOCKS5_HOSTNAME the proxy resolves the target's host name; with plain
       SOCKS4 and SOCKS5 it is resolved locally. */
    LMR_PROXY_SOCKS4A = 4,
    LMR_PROXY_SOCKS5_HOSTNAME = 5
} LMRProxyType;

typedef struct LMRProxyInfo {
    int type;
    char* host;
    int port;
    char* user;
    char* password;
    char* noProxy;
} LMRProxyInfo;

/* Opaque to callers, so its layout can change without breaking them. It holds the libcurl handle,
   the request mutex, the last error and the trust store. */
struct LMRUserSessionPrivate;

/* Do not duplicate a session by plain assignment: both copies would share the strings and priv,
   and clearing one would leave the other with dangling pointers. */
typedef struct LMRUserSession {
    char* id;
    char* sessionToken;
    char* firstName;
    char* lastName;
    unsigned short admin;
    char* orgName;
    char* clientId;
    /* Created on first need by ensureSessionPrivate. TLS contexts of kept-alive connections point
       at the certSlot inside it, so it must outlive those connections. */
    struct LMRUserSessionPrivate* priv;
} LMRUserSession;

/* Until this has run, sslErrorInfoIndex is -1, and a TLS context has no index under which to carry
   the session's CertRecordSlot. */
LMR_EXPORT void LMRAPIInitialize(void);
LMR_EXPORT void LMRAPICleanup(void);
/* Sets the scheme, parent domain and port used in request URLs. Before it is called these are
   https, a reserved domain that never resolves, and no port, so requests cannot reach a host by
   accident. */
LMR_EXPORT int LMRSetDefaultURL(const char* url);
/* While no proxy is set, a request's copy holds NULL and it connects directly. */
LMR_EXPORT void LMRSetProxyInfo(const LMRProxyInfo* proxy);
LMR_EXPORT int LMRSetTimeout(int connectSeconds, int totalSeconds);
LMR_EXPORT int LMRSetVerbose(int level);
/* Callback and userData are copied together under the settings mutex, so a request cannot pair a
   new callback with old data. Only the pointer is copied: userData must stay valid until requests
   that started with it have ended, even after the callback is replaced. */
LMR_EXPORT void LMRSetSSLErrorCB(LMRSSLErrorCB cb, void* userData);
LMR_EXPORT int LMRSetCACertFile(const char* path);
/* Checking is on from the start, as Settings::validateSignatures begins at 1. */
LMR_EXPORT void LMRValidateAPISignatures(unsigned short on);
LMR_EXPORT int LMRValidateSessionAPISignatures(LMRUserSession* session, unsigned short on);

LMR_EXPORT void LMRProxyInfo_init(LMRProxyInfo* proxy);
LMR_EXPORT void LMRProxyInfo_clear(LMRProxyInfo* proxy);
/* Gives a separate record with its own strings. A request owns such a copy, so a later
   LMRSetProxyInfo cannot pull the strings from under it. */
LMR_EXPORT LMRProxyInfo* LMRProxyInfoPtr_copy(const LMRProxyInfo* proxy);

LMR_EXPORT void LMRUserSession_init(LMRUserSession* session);
LMR_EXPORT void LMRUserSession_clear(LMRUserSession* session);
/* The message is kept per session, so operations that take no session can report only their result
   code. Release the returned string with LMRFree. */
LMR_EXPORT char* LMRGetLastErrorMsg(LMRUserSession* session);

LMR_EXPORT void LMRFree(void* p);
/* Use it for strings placed in records, since _clear frees them and a literal or stack buffer must
   not be freed. */
LMR_EXPORT char* LMRCopyString(const char* s);
/* Milliseconds, the unit of the token issue times and of the millis argument of LMRLogEvent. */
LMR_EXPORT uint64_t LMRGetMilliTime(void);
/* Returned as const, unlike the heap strings above; do not pass it to LMRFree. */
LMR_EXPORT const char* LMRGetAPIVersion(void);

#ifdef __cplusplus
}
#endif

#include "lumora_api_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sign-in and OAuth2 ------------------------------------------------- */

/* The login page (Negotiate and identity-provider forms); the third
 * argument is ignored. The device forms register the device afterwards. */
LMR_EXPORT LMRResult LMRLogin(LMRUserSession* session, const char* orgName, const void* reserved, const char* clientId);
LMR_EXPORT LMRResult LMRLoginUser(LMRUserSession* session, const char* orgName, const void* reserved,
                                  const char* clientId, const char* user);
LMR_EXPORT LMRResult LMRLoginDomain(LMRUserSession* session, const char* orgName, const void* reserved,
                                    const char* clientId, const char* domain);
LMR_EXPORT LMRResult LMRLoginDevice(LMRUserSession* session, const LMRUserDevice* device, const char* orgName,
                                    const void* reserved, const char* clientId);
LMR_EXPORT LMRResult LMRLoginDeviceUser(LMRUserSession* session, const LMRUserDevice* device, const char* orgName,
                                        const void* reserved, const char* clientId, const char* user);
LMR_EXPORT LMRResult LMRLoginDeviceDomain(LMRUserSession* session, const LMRUserDevice* device, const char* orgName,
                                          const void* reserved, const char* clientId, const char* domain);

LMR_EXPORT LMRResult LMRActivateOAuth2Client(const char* activationCode, LMROAuth2ClientActivationDetails* details);
/* OAuth2 requires redirectUri to equal the one used when the code was requested; the next function
   is the form without one. */
LMR_EXPORT LMRResult LMRGetOAuth2AccessTokenByAuthorizationCodeURI(LMROAuth2AccessToken* token, const char* orgName,
                                                                   const char* code, const char* clientId,
                                                                   const char* clientSecret, const char* redirectUri);
LMR_EXPORT LMRResult LMRGetOAuth2AccessTokenByAuthorizationCode(LMROAuth2AccessToken* token, const char* orgName,
                                                                const char* code, const char* clientId,
                                                                const char* clientSecret);
/* This grant usually yields no refresh token, in which case LMROAuth2RefreshTokenExpiresIn gives
   -1. */
LMR_EXPORT LMRResult LMRGetOAuth2AccessTokenByClientCredentials(LMROAuth2AccessToken* token, const char* orgName,
                                                                const char* clientId, const char* clientSecret,
                                                                const char* scope);
/* The token is input and output: its refresh_token is used and new values are written to the same
   record, so no other thread may read it meanwhile. */
LMR_EXPORT LMRResult LMRRefreshOAuth2AccessToken(LMROAuth2AccessToken* token, const char* clientId,
                                                 const char* clientSecret);
LMR_EXPORT LMRResult LMRLoginOAuth2AccessTokenDevice(LMRUserSession* session, const LMROAuth2AccessToken* token,
                                                     const LMRUserDevice* device, const char* clientId);
LMR_EXPORT LMRResult LMRLoginOAuth2AccessToken(LMRUserSession* session, const LMROAuth2AccessToken* token,
                                               const char* clientId);
/* Seconds left; -1 without a token, an issue time or a positive lifetime. */
LMR_EXPORT int64_t LMROAuth2AccessTokenExpiresIn(const LMROAuth2AccessToken* token);
/* Mixes two units: issue times are milliseconds, lifetimes seconds. A token issued at 1000000 with
   a lifetime of 3600 ends at 4600000, so at 1600000 there are 3000 seconds left. */
LMR_EXPORT int64_t LMROAuth2RefreshTokenExpiresIn(const LMROAuth2AccessToken* token);
LMR_EXPORT LMRResult LMRActivateConnector(LMRActivationInfo* info, const char* orgName, const char* body);

LMR_EXPORT LMRResult LMRGetSamlByOAuth2AccessToken(const LMROAuth2AccessToken* token, const char* id, char** saml);
LMR_EXPORT LMRResult LMRVerifyOAuth2LightweightToken(const LMROAuth2AccessToken* token,
                                                     const char* lightweightToken);
LMR_EXPORT LMRResult LMRModifyOAuth2Config(const LMROAuth2AccessToken* token, const char* body);
LMR_EXPORT LMRResult LMRGetOAuth2Config(const LMROAuth2AccessToken* token, char** config);

/* Takes no session, so it can be called before any sign-in. */
LMR_EXPORT LMRResult LMRGetServiceInfo(const char* orgName, LMRServiceInfo* info);
LMR_EXPORT LMRResult LMRGetCert(const char* orgName, char** certificate);
LMR_EXPORT LMRResult LMRRegisterDevice(LMRUserSession* session, const LMRUserDevice* device);
/* The session is cleared whatever the result. */
LMR_EXPORT LMRResult LMRLogout(LMRUserSession* session);

/* ---- Session and device serialisation ---------------------------------- */

LMR_EXPORT char* LMRSerializeUserSession(const LMRUserSession* session);
LMR_EXPORT char* LMRSerializeDevice(const LMRUserDevice* device);
LMR_EXPORT LMRResult LMRDeserializeUserSession(const char* text, LMRUserSession* session);

/* ---- User operations ---------------------------------------------------- */

/* Reads of containers replace `items` (and `etag`, when the exchange has
 * one) without freeing the previous ones: clear a container before reusing
 * it. A 304 leaves the container untouched. */
LMR_EXPORT LMRResult LMRGetUserInfo(LMRUserSession* session, unsigned short maskStatus, LMRUserInfo* out);
/* Look at the result before the status: 0 means LMR_DEVICE_ACTIVE, so a zeroed record reads as an
   active device. */
LMR_EXPORT LMRResult LMRGetDeviceStatus(LMRUserSession* session, LMRUserDeviceStatus* out);
/* types points to count values. To revalidate earlier data, pass the old container's etag but read
   into a second, initialised container: after a 304 the old items are still usable, and after new
   data the old container can be cleared. In each returned record, type decides which union member
   may be read. */
LMR_EXPORT LMRResult LMRGetLauncherResources(LMRUserSession* session, unsigned short maskStatus,
                                             const LMRResourceType* types, int count, const char* etag,
                                             LMRResourceDetailsArrayContainer* out);
LMR_EXPORT LMRResult LMRGetModuleAvailByType(LMRUserSession* session, unsigned short maskStatus,
                                             const LMRResourceType* types, int count, const char* etag,
                                             LMRModuleAvailByTypeArrayContainer* out);
LMR_EXPORT LMRResult LMRGetEntitlementsByType(LMRUserSession* session, unsigned short maskStatus,
                                              const LMRResourceType* types, int count, const char* etag,
                                              LMREntitlementByTypeArrayContainer* out);
LMR_EXPORT LMRResult LMRGenerateOneTimeAccessToken(LMRUserSession* session, const char* resource, char** token);
LMR_EXPORT LMRResult LMRModifyFlarionConfig(LMRUserSession* session, const LMRFlarionResourceDetails* config,
                                            const char* uuid);
/* type and state are pointers because 0 is a real value in both enums (CAPPORA and ACTIVATED), so
   a plain 0 could not express the absence of a choice. */
LMR_EXPORT LMRResult LMRGetApplications(LMRUserSession* session, const LMRApplicationType* type,
                                        const LMRApplicationState* state, const char* etag,
                                        LMRApplicationArrayContainer* out);
/* LMRApplicationState numbers differ from LMRActivationState: activated is 0 here but 1 there.
   Passing a record's activationState unchanged would therefore ask for the opposite. */
LMR_EXPORT LMRResult LMRChangeApplicationActivationState(LMRUserSession* session, const char* id,
                                                         LMRApplicationState state);
/* *saml is NULL unless the result is 0. */
LMR_EXPORT LMRResult LMRGetApplicationSAML(LMRUserSession* session, const char* id, char** saml);
/* millis 0: now. */
LMR_EXPORT LMRResult LMRLogEvent(LMRUserSession* session, const char* appId, LMREventType type, uint64_t millis);

/* ---- Administration operations ------------------------------------------ */

/* Reads send `etag` as "If-None-Match" and, on 0, clear the container or
 * record and fill it, the ETag becoming its `etag` or `version` (passing the
 * container's own etag or the record's own version is fine). Modifications
 * send the record's `version` as "If-None-Match". Adds that return the new
 * object follow only a Location on the session's own host. Ids come back as
 * heap strings (LMRFree), NULL on failure. */
LMR_EXPORT LMRResult LMRGetApplicationsForOrg(LMRUserSession* session, const LMRApplicationType* type,
                                              const LMRApplicationState* state, long start, long size,
                                              const char* etag, LMRApplicationArrayContainer* out);
LMR_EXPORT LMRResult LMRGetApplicationsForUser(LMRUserSession* session, const char* userId,
                                               const LMRApplicationType* type, const LMRApplicationState* state,
                                               const char* etag, LMRApplicationArrayContainer* out);
LMR_EXPORT LMRResult LMRGetApplication(LMRUserSession* session, const char* id, const char* etag,
                                       LMRApplication* out);
LMR_EXPORT LMRResult LMRAddApplication(LMRUserSession* session, const LMRApplication* app, LMRApplication* result);
/* Start from a record filled by LMRGetApplication. Its version comes from that reply's ETag and is
   never read from JSON, so an entry taken from a list has no version to send. */
LMR_EXPORT LMRResult LMRUpdateApplication(LMRUserSession* session, const LMRApplication* app);
LMR_EXPORT LMRResult LMRDeleteApplicationFromOrg(LMRUserSession* session, const char* id, unsigned short override);
LMR_EXPORT LMRResult LMRAddApplicationToOrg(LMRUserSession* session, const char* id);
/* The out parameter stands before the last input, and appType is text rather than an
   LMRApplicationType value. */
LMR_EXPORT LMRResult LMRGetApplicationIdWithAppType(LMRUserSession* session, const char* name, char** id,
                                                    const char* appType);
LMR_EXPORT LMRResult LMRGetApplicationId(LMRUserSession* session, const char* name, char** id);
LMR_EXPORT LMRResult LMRGetApplicationLicense(LMRUserSession* session, const char* id, const char* etag,
                                              LMRApplicationLicense* out);
/* The licence record has no id of its own; id names the application it belongs to. */
LMR_EXPORT LMRResult LMRAddApplicationLicense(LMRUserSession* session, const char* id,
                                              const LMRApplicationLicense* license, LMRApplicationLicense* result);
LMR_EXPORT LMRResult LMRModifyApplicationLicense(LMRUserSession* session, const char* id,
                                                 const LMRApplicationLicense* license);
LMR_EXPORT LMRResult LMRDeleteApplicationLicense(LMRUserSession* session, const char* id);
LMR_EXPORT LMRResult LMRGetEntitlements(LMRUserSession* session, const char* appId, const char* etag,
                                        LMREntitlementContainer* out);
/* One version covers both the group and the user list, so modify the container that
   LMRGetEntitlements filled rather than building a new one. */
LMR_EXPORT LMRResult LMRModifyEntitlement(LMRUserSession* session, const char* appId,
                                          const LMREntitlementContainer* entitlements);

LMR_EXPORT LMRResult LMRGetSyncUsers(LMRUserSession* session, const char* etag, LMRSyncUserArrayContainer* out);
/* No record comes back, so the new user's id has to be looked up, for instance with LMRGetUserId. */
LMR_EXPORT LMRResult LMRAddUser(LMRUserSession* session, const LMRSyncUser* user);
LMR_EXPORT LMRResult LMRModifyUser(LMRUserSession* session, const LMRSyncUser* user);
LMR_EXPORT LMRResult LMRDeleteUser(LMRUserSession* session, const char* id);
LMR_EXPORT LMRResult LMRSetSystemRole(LMRUserSession* session, const char* id, unsigned short isAdmin);
LMR_EXPORT LMRResult LMRGetSyncGroups(LMRUserSession* session, const char* etag, LMRSyncGroupArrayContainer* out);
LMR_EXPORT LMRResult LMRAddGroup(LMRUserSession* session, const LMRSyncGroup* group);
LMR_EXPORT LMRResult LMRModifyGroup(LMRUserSession* session, const LMRSyncGroup* group);
LMR_EXPORT LMRResult LMRDeleteGroup(LMRUserSession* session, const char* id);
/* Both ids are plain strings, so swapping them compiles without a warning; the group comes first. */
LMR_EXPORT LMRResult LMRAddUserToGroup(LMRUserSession* session, const char* groupId, const char* memberId);
LMR_EXPORT LMRResult LMRDeleteUserFromGroup(LMRUserSession* session, const char* groupId, const char* memberId);
LMR_EXPORT LMRResult LMRGetSyncAttributes(LMRUserSession* session, const char* etag,
                                          LMRSyncAttributeDescriptionArrayContainer* out);
LMR_EXPORT LMRResult LMRAddAttribute(LMRUserSession* session, const LMRSyncAttributeDescription* attribute,
                                     LMRSyncAttributeDescription* result);
/* Keyed by name, because an attribute description carries no id. */
LMR_EXPORT LMRResult LMRDeleteAttribute(LMRUserSession* session, const char* name);
LMR_EXPORT LMRResult LMRGetUserId(LMRUserSession* session, const char* name, char** id);
LMR_EXPORT LMRResult LMRGetGroupId(LMRUserSession* session, const char* name, char** id);

LMR_EXPORT LMRResult LMRGetIdentityProviders(LMRUserSession* session, const char* etag,
                                             LMRIdentityProviderArrayContainer* out);
LMR_EXPORT LMRResult LMRGetIdentityProvider(LMRUserSession* session, const char* id, const char* etag,
                                            LMRIdentityProvider* out);
/* Set kind to match the members filled in: cert, discoveryUrl and orgName share one pointer, as do
   metaDataUrl and opEndPoint, and kind alone decides under which name they are written. */
LMR_EXPORT LMRResult LMRAddIdentityProvider(LMRUserSession* session, const LMRIdentityProvider* provider,
                                            LMRIdentityProvider* result);
LMR_EXPORT LMRResult LMRUpdateIdentityProvider(LMRUserSession* session, const LMRIdentityProvider* provider);
LMR_EXPORT LMRResult LMRDeleteIdentityProvider(LMRUserSession* session, const char* id);
LMR_EXPORT LMRResult LMRGetFederationMapping(LMRUserSession* session, const char* etag,
                                             LMRFederationMapArrayContainer* out);
LMR_EXPORT LMRResult LMRGetFederationMap(LMRUserSession* session, const char* id, const char* etag,
                                         LMRFederationMap* out);
LMR_EXPORT LMRResult LMRAddFederationMap(LMRUserSession* session, const LMRFederationMap* map,
                                         LMRFederationMap* result);
/* Federation maps have no update call, so changing one means deleting it and adding another. */
LMR_EXPORT LMRResult LMRDeleteFederationMap(LMRUserSession* session, const char* id);
LMR_EXPORT LMRResult LMRGetDirectoryConfig(LMRUserSession* session, const char* etag, LMRDirectoryConfig* out);
LMR_EXPORT LMRResult LMRModifyDirectoryConfig(LMRUserSession* session, const LMRDirectoryConfig* config);

LMR_EXPORT LMRResult LMRAddOrganization(LMRUserSession* session, const LMROrganization* org, LMROrganization* result);
/* This record carries an oauth2ActivationToken in place of the administrator's names, e-mail and
   password in LMROrganization. */
LMR_EXPORT LMRResult LMROAuth2AddOrganization(LMRUserSession* session, const LMROrganizationOAuth2* org,
                                              LMROrganizationOAuth2* result);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_API_H */
