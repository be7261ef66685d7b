#ifndef LUMORA_API_RECORDS_H
#define LUMORA_API_RECORDS_H
/* liblumora-api: the records the library exchanges with its callers.
 *
 * Every record is caller-owned: initialise it with its _init, let an
 * operation fill it, release what it holds with its _clear (the record itself
 * stays with the caller). Strings are heap strings owned by the record;
 * string arrays and record arrays are heap arrays ending with a NULL entry.
 * Arrays of records are released with the element type's PtrArray_free and
 * grown with its PtrArray_append, which stores a deep copy made through the
 * record's JSON form. Included by lumora_api.h; not meant to be included on
 * its own. */

#include <stdint.h>

#ifndef LMR_EXPORT
#define LMR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Enumerations ------------------------------------------------------ */

typedef enum LMRResourceType {
    LMR_RESOURCE_CAPPORA = 0,
    LMR_RESOURCE_VOZA = 1,
    LMR_RESOURCE_PANOPTRA = 2,
    LMR_RESOURCE_FLARION = 3,
    LMR_RESOURCE_DATA = 4,
    LMR_RESOURCE_MOBILE = 5,
    LMR_RESOURCE_REFERRED_MOBILE_APP = 6,
    LMR_RESOURCE_XENAPP = 7
} LMRResourceType;

typedef enum LMRApplicationType {
    LMR_APPLICATION_CAPPORA = 0,
    LMR_APPLICATION_SAAS = 1
} LMRApplicationType;

typedef enum LMRActivationState {
    LMR_ACTIVATION_DELETED = -1,
    LMR_ACTIVATION_NOT_ACTIVATED = 0,
    LMR_ACTIVATION_ACTIVATED = 1,
    LMR_ACTIVATION_AWAITING_ACTIVATION = 2,
    LMR_ACTIVATION_AWAITING_DEACTIVATION = 3,
    LMR_ACTIVATION_DENIED = 4,
    LMR_DEACTIVATION_DENIED = 5,
    LMR_ACTIVATION_AWAITING_DELETION = 6
} LMRActivationState;

typedef enum LMRApplicationState {
    LMR_APPLICATION_STATE_DELETED = -1,
    LMR_APPLICATION_STATE_ACTIVATED = 0,
    LMR_APPLICATION_STATE_NOT_ACTIVATED = 1
} LMRApplicationState;

typedef enum LMRApprovalPolicy {
    LMR_APPROVAL_NONE = 0,
    LMR_APPROVAL_EXTERNAL = 1
} LMRApprovalPolicy;

typedef enum LMRDeviceStatus {
    LMR_DEVICE_ACTIVE = 0,
    LMR_DEVICE_PENDING_DELETE = 1,
    LMR_DEVICE_DELETED = 2
} LMRDeviceStatus;

typedef enum LMRUserPrivilege {
    LMR_PRIVILEGE_UNKNOWN = 0,
    LMR_PRIVILEGE_USER = 1,
    LMR_PRIVILEGE_OTHER = 2,
    LMR_PRIVILEGE_NOT_DETERMINED = 3
} LMRUserPrivilege;

typedef enum LMRRESTResponseType {
    LMR_RESPONSE_USER_INFO = 0,
    LMR_RESPONSE_RESOURCES = 1,
    LMR_RESPONSE_ENTITLEMENTS = 2,
    LMR_RESPONSE_MODULE_AVAILABILITIES = 3,
    LMR_RESPONSE_DEVICE_STATUS = 4,
    LMR_RESPONSE_PLAIN = 5
} LMRRESTResponseType;

typedef enum LMREventType {
    LMR_EVENT_APP_LAUNCHED = 0,
    LMR_EVENT_APP_CLOSED = 1
} LMREventType;

typedef enum LMRFlarionItemType {
    LMR_FLARION_ITEM_GROUP = 0,
    LMR_FLARION_ITEM_APP = 1
} LMRFlarionItemType;

typedef enum LMRIdentityProviderKind {
    LMR_IDP_SAML = 0,
    LMR_IDP_OPENID = 1,
    LMR_IDP_SERVICE = 2
} LMRIdentityProviderKind;

/* ---- Records ----------------------------------------------------------- */

/* Bytes on the heap; also the reply buffer of requests. The library keeps a
 * NUL byte after the data it appends (not counted in length). */
typedef struct LMRByteArray {
    unsigned char* data;
    uint64_t length;
} LMRByteArray;

typedef struct LMRServiceInfo {
    char* buildVersion;
    char* serverTime;
} LMRServiceInfo;

/* The decoded form of an OAuth2 client activation code. */
typedef struct LMRConnectorActivationToken {
    char* ota;
    char* url;
} LMRConnectorActivationToken;

typedef struct LMROAuth2ClientActivationDetails {
    char* client_id;
    char* client_secret;
} LMROAuth2ClientActivationDetails;

typedef struct LMRActivationInfo {
    char* oauth2ClientId;
    char* oauth2ClientSecret;
    int identityProviderId;
    char* identityProviderName;
} LMRActivationInfo;

typedef struct LMROAuth2AccessToken {
    char* access_token;
    char* token_type;
    int64_t expires_in; /* seconds */
    char* scope;
    char* orgName;
    char* refresh_token;
    int64_t refresh_token_expires_in; /* seconds */
    uint64_t refresh_token_issue_time; /* ms since the epoch */
    uint64_t access_token_issue_time;  /* ms since the epoch */
} LMROAuth2AccessToken;

typedef struct LMRUserInfo {
    char* firstName;
    char* lastName;
    char* email;
    char* imageUrl;
    char* username;
    char* uniqueId;
    int privilege; /* LMRUserPrivilege */
} LMRUserInfo;

typedef struct LMRUserInfoRESTResponse {
    char* firstName;
    char* lastName;
    char* email;
    char* imageUrl;
    char* username;
    char* uniqueId;
    int privilege;
} LMRUserInfoRESTResponse;

/* One extended attribute of a device; JSON: one member, name: value. */
typedef struct LMRDeviceAttribute {
    char* name;
    char* value;
} LMRDeviceAttribute;

typedef struct LMRUserDevice {
    char* version;
    char* deviceId;
    char* machineName;
    char* osName;
    char* osVersion;
    char* osFamily;
    LMRDeviceAttribute** attributes;
} LMRUserDevice;

typedef struct LMRUserDeviceStatus {
    int status; /* LMRDeviceStatus */
} LMRUserDeviceStatus;

typedef struct LMRUserDeviceStatusRESTResponse {
    int status;
} LMRUserDeviceStatusRESTResponse;

/* JSON: one member, the type's text: true or false. */
typedef struct LMRModuleAvailByType {
    int type; /* LMRResourceType */
    unsigned short available;
} LMRModuleAvailByType;

typedef struct LMRModuleAvailByTypeArrayContainer {
    char* etag;
    LMRModuleAvailByType** items;
} LMRModuleAvailByTypeArrayContainer;

typedef struct LMRUserModuleAvailRESTResponse {
    char* etag;
    LMRModuleAvailByType** items;
} LMRUserModuleAvailRESTResponse;

typedef struct LMRResourceDetailsEntitlement {
    unsigned short moduleEnabled;
    unsigned short moduleEntitled;
} LMRResourceDetailsEntitlement;

/* JSON: one member, the type's text: {"moduleEnabled":..,"moduleEntitled":..}. */
typedef struct LMREntitlementByType {
    int type; /* LMRResourceType */
    LMRResourceDetailsEntitlement entitlement;
} LMREntitlementByType;

typedef struct LMREntitlementByTypeArrayContainer {
    char* etag;
    LMREntitlementByType** items;
} LMREntitlementByTypeArrayContainer;

typedef struct LMRUserEntitlementRESTResponse {
    char* etag;
    LMREntitlementByType** items;
} LMRUserEntitlementRESTResponse;

typedef struct LMRResourceDetailsPref {
    unsigned short resourceHidden;
} LMRResourceDetailsPref;

typedef struct LMRCapporaResourceDetails {
    char* name;
    char* description;
    char* guid;
    char* appExePath;
    char* appFile;
    char* launchUrl;
    LMRByteArray icon;
    char* iconUrl;
} LMRCapporaResourceDetails;

typedef struct LMRCapporaApplication {
    char* name;
    char* description;
    char* guid;
    char* appExePath;
    char* appFile;
    char* launchUrl;
    LMRByteArray icon;
    char* iconUrl;
} LMRCapporaApplication;

typedef struct LMRCapporaResourceDetailsPackage {
    char* guid;
    char* appVersion;
    char** appExePaths;
    int64_t leaseTime; /* written only when 0 or more */
    char* name;
    LMRCapporaResourceDetails** appFiles;
} LMRCapporaResourceDetailsPackage;

typedef struct LMRPanoptraPoolResourceDetails {
    char* externalId;
    char* poolname;
    char* panoptraBroker;
    char* poolType;
    char* poolSource;
    unsigned short resetAllowed;
    unsigned short protocolOverrideAllowed;
    char* protocolDefault;
    char** protocolLevels;
} LMRPanoptraPoolResourceDetails;

typedef struct LMRInstalledFlarionItem {
    char* displayName;
    char* filePath;
    int itemType; /* LMRFlarionItemType */
    char* linkTarget; /* app items */
    struct LMRInstalledFlarionItem** items; /* group items */
} LMRInstalledFlarionItem;

typedef struct LMRFlarionResourceDetails {
    char* host;
    char* port;
    char* os;
    char* protocol;
    unsigned short available;
    char* panoptraPoolDN;
    char* certThumbprint;
    LMRInstalledFlarionItem** installedApps;
} LMRFlarionResourceDetails;

/* Only zeroed; no JSON form. */
typedef struct LMRXenAppResourceDetails {
    int64_t reserved;
} LMRXenAppResourceDetails;

/* One launchable resource of the user. The details are chosen by `type`
 * (0 cappora, 2 panoptra, 3 flarion, 7 xenApp; other types have none) and
 * their members sit directly in the resource's JSON object. */
typedef struct LMRResourceDetails {
    char* id;
    char* name;
    char* description;
    int type;            /* LMRResourceType */
    int activationState; /* LMRActivationState */
    int approvalPolicy;  /* LMRApprovalPolicy */
    LMRByteArray icon;
    char* iconUrl;
    char* version;
    char* launchUrl;
    LMRResourceDetailsPref preference;
    unsigned short error;
    unsigned short needSetup;
    unsigned short inProgress;
    unsigned short isPerDevice;
    union {
        LMRCapporaResourceDetailsPackage cappora;
        LMRPanoptraPoolResourceDetails panoptra;
        LMRFlarionResourceDetails flarion;
        LMRXenAppResourceDetails xenApp;
    };
} LMRResourceDetails;

typedef struct LMRResourceDetailsArrayContainer {
    char* etag;
    LMRResourceDetails** items;
} LMRResourceDetailsArrayContainer;

typedef struct LMRUserResourcesRESTResponse {
    char* etag;
    LMRResourceDetails** items;
    int count;
} LMRUserResourcesRESTResponse;

/* The envelope of user-facing replies; the payload is chosen by `type`. */
typedef struct LMRRESTResponse {
    unsigned short success;
    int status;
    char* message;
    int code;
    int type; /* LMRRESTResponseType */
    union {
        LMRUserInfoRESTResponse userInfo;
        LMRUserResourcesRESTResponse resources;
        LMRUserEntitlementRESTResponse entitlements;
        LMRUserModuleAvailRESTResponse availabilities;
        LMRUserDeviceStatusRESTResponse deviceStatus;
    };
} LMRRESTResponse;

typedef struct LMRCapporaApplicationPackage {
    char* guid;
    char* appVersion;
    char** appExePaths;
    char* launchUrl;
    int64_t leaseTime; /* written only when 0 or more */
    char* name;
    LMRCapporaApplication** appFiles;
} LMRCapporaApplicationPackage;

/* A catalogue application: type 0 carries a package, type 1 a launchUrl. */
typedef struct LMRApplication {
    char* id;
    char* name;
    char* description;
    int type;            /* LMRApplicationType */
    int activationState; /* LMRActivationState */
    int activationPolicy;
    LMRByteArray icon;
    char* iconUrl;
    char* version; /* written, never read */
    union {
        LMRCapporaApplicationPackage package;
        char* launchUrl;
    };
} LMRApplication;

typedef struct LMRApplicationArrayContainer {
    char* etag;
    LMRApplication** items;
} LMRApplicationArrayContainer;

typedef struct LMRApplicationLicense {
    char* version; /* written, never read */
    int chargePeriod;
    int chargeModel;
    double cost;
    int count;
    int64_t start; /* ms */
    int64_t end;   /* ms */
} LMRApplicationLicense;

typedef struct LMRSyncAttributeDescription {
    char* version;
    char* name;
    char* label;
    unsigned short required;
} LMRSyncAttributeDescription;

typedef struct LMRSyncAttributeDescriptionArrayContainer {
    char* etag;
    LMRSyncAttributeDescription** items;
} LMRSyncAttributeDescriptionArrayContainer;

typedef struct LMRSyncAttribute {
    char* name;
    char** values;
} LMRSyncAttribute;

typedef struct LMRSyncUser {
    char* version;
    char* externalId;
    LMRSyncAttribute** attributes;
} LMRSyncUser;

typedef struct LMRSyncUserArrayContainer {
    char* etag;
    LMRSyncUser** items;
} LMRSyncUserArrayContainer;

typedef struct LMRSyncGroup {
    char* version;
    char* externalId;
    LMRSyncAttribute** attributes;
    char** members;
} LMRSyncGroup;

typedef struct LMRSyncGroupArrayContainer {
    char* etag;
    LMRSyncGroup** items;
} LMRSyncGroupArrayContainer;

typedef struct LMRDirectoryConfig {
    char* version;
    char* certificates;
    char* domain;
    char* url;
    int timeout;
} LMRDirectoryConfig;

typedef struct LMROrganizationOAuth2 {
    char* version;
    char* name;
    char* referrerCode;
    char* promoCode;
    char* oauth2ActivationToken;
} LMROrganizationOAuth2;

typedef struct LMROrganization {
    char* version;
    char* name;
    char* adminUserName;
    char* adminFirstName;
    char* adminLastName;
    char* adminEmail;
    char* referrerCode;
    char* promoCode;
    char* adminPassword;
    char* apiToken;
} LMROrganization;

typedef struct LMRFederationMap {
    char* id;
    char* idIdentityProvider;
    char* idServiceProvider;
    char* version;
} LMRFederationMap;

typedef struct LMRFederationMapArrayContainer {
    char* etag;
    LMRFederationMap** items;
} LMRFederationMapArrayContainer;

typedef struct LMRAttributeMapping {
    char* name;
    char* nameFormat;
    char* value;
} LMRAttributeMapping;

/* An identity provider; `kind` follows `profile` when read and chooses the
 * members written (SAML: cert, metaDataUrl, metaData, attributes; OpenID:
 * discoveryUrl, opEndPoint; service: orgName). */
typedef struct LMRIdentityProvider {
    char* id;
    char* name;
    char* profile;
    char* version;
    int kind; /* LMRIdentityProviderKind */
    union {
        char* cert;
        char* discoveryUrl;
        char* orgName;
    };
    union {
        char* metaDataUrl;
        char* opEndPoint;
    };
    char* metaData;
    LMRAttributeMapping** attributes;
} LMRIdentityProvider;

typedef struct LMRIdentityProviderArrayContainer {
    char* etag;
    LMRIdentityProvider** items;
} LMRIdentityProviderArrayContainer;

/* kind 0: a user entitlement ("userId"), 1: a group entitlement ("groupId"). */
typedef struct LMREntitlement {
    int kind;
    char* id;
    unsigned short negative;
    int activationPolicy;
    char* comment;
    char* version;
} LMREntitlement;

typedef struct LMREntitlementContainer {
    LMREntitlement** groupEntitlements;
    LMREntitlement** userEntitlements;
    char* version;
} LMREntitlementContainer;

/* No operation of the library fills it. */
typedef struct LMRConnectorDiagnosticInfo {
    int64_t reserved;
    char** messages;
} LMRConnectorDiagnosticInfo;

/* ---- Record functions -------------------------------------------------- */

#define LMR_RECORD_FUNCTIONS(T)                   \
    LMR_EXPORT void T##_init(T* record);          \
    LMR_EXPORT void T##_clear(T* record);
#define LMR_ARRAY_FREE(T) LMR_EXPORT void T##PtrArray_free(T** array);
#define LMR_ARRAY_APPEND(T) LMR_EXPORT T** T##PtrArray_append(T** array, const T* item);

LMR_RECORD_FUNCTIONS(LMRByteArray)
LMR_RECORD_FUNCTIONS(LMRServiceInfo)
LMR_RECORD_FUNCTIONS(LMRConnectorActivationToken)
LMR_RECORD_FUNCTIONS(LMROAuth2ClientActivationDetails)
LMR_RECORD_FUNCTIONS(LMRActivationInfo)
LMR_RECORD_FUNCTIONS(LMROAuth2AccessToken)
LMR_RECORD_FUNCTIONS(LMRUserInfo)
LMR_RECORD_FUNCTIONS(LMRUserInfoRESTResponse)
LMR_RECORD_FUNCTIONS(LMRDeviceAttribute)
LMR_RECORD_FUNCTIONS(LMRUserDevice)
LMR_RECORD_FUNCTIONS(LMRUserDeviceStatus)
LMR_RECORD_FUNCTIONS(LMRUserDeviceStatusRESTResponse)
LMR_RECORD_FUNCTIONS(LMRModuleAvailByType)
LMR_RECORD_FUNCTIONS(LMRModuleAvailByTypeArrayContainer)
LMR_RECORD_FUNCTIONS(LMRUserModuleAvailRESTResponse)
LMR_RECORD_FUNCTIONS(LMRResourceDetailsEntitlement)
LMR_RECORD_FUNCTIONS(LMREntitlementByType)
LMR_RECORD_FUNCTIONS(LMREntitlementByTypeArrayContainer)
LMR_RECORD_FUNCTIONS(LMRUserEntitlementRESTResponse)
LMR_RECORD_FUNCTIONS(LMRResourceDetailsPref)
LMR_RECORD_FUNCTIONS(LMRCapporaResourceDetails)
LMR_RECORD_FUNCTIONS(LMRCapporaApplication)
LMR_RECORD_FUNCTIONS(LMRCapporaResourceDetailsPackage)
LMR_RECORD_FUNCTIONS(LMRPanoptraPoolResourceDetails)
LMR_RECORD_FUNCTIONS(LMRInstalledFlarionItem)
LMR_RECORD_FUNCTIONS(LMRFlarionResourceDetails)
LMR_RECORD_FUNCTIONS(LMRXenAppResourceDetails)
LMR_RECORD_FUNCTIONS(LMRResourceDetails)
LMR_RECORD_FUNCTIONS(LMRResourceDetailsArrayContainer)
LMR_RECORD_FUNCTIONS(LMRUserResourcesRESTResponse)
LMR_RECORD_FUNCTIONS(LMRRESTResponse)
LMR_RECORD_FUNCTIONS(LMRCapporaApplicationPackage)
LMR_RECORD_FUNCTIONS(LMRApplication)
LMR_RECORD_FUNCTIONS(LMRApplicationArrayContainer)
LMR_RECORD_FUNCTIONS(LMRApplicationLicense)
LMR_RECORD_FUNCTIONS(LMRSyncAttributeDescription)
LMR_RECORD_FUNCTIONS(LMRSyncAttributeDescriptionArrayContainer)
LMR_RECORD_FUNCTIONS(LMRSyncAttribute)
LMR_RECORD_FUNCTIONS(LMRSyncUser)
LMR_RECORD_FUNCTIONS(LMRSyncUserArrayContainer)
LMR_RECORD_FUNCTIONS(LMRSyncGroup)
LMR_RECORD_FUNCTIONS(LMRSyncGroupArrayContainer)
LMR_RECORD_FUNCTIONS(LMRDirectoryConfig)
LMR_RECORD_FUNCTIONS(LMROrganizationOAuth2)
LMR_RECORD_FUNCTIONS(LMROrganization)
LMR_RECORD_FUNCTIONS(LMRFederationMap)
LMR_RECORD_FUNCTIONS(LMRFederationMapArrayContainer)
LMR_RECORD_FUNCTIONS(LMRAttributeMapping)
LMR_RECORD_FUNCTIONS(LMRIdentityProvider)
LMR_RECORD_FUNCTIONS(LMRIdentityProviderArrayContainer)
LMR_RECORD_FUNCTIONS(LMREntitlement)
LMR_RECORD_FUNCTIONS(LMREntitlementContainer)
LMR_RECORD_FUNCTIONS(LMRConnectorDiagnosticInfo)

LMR_ARRAY_FREE(LMRSyncAttributeDescription)
LMR_ARRAY_FREE(LMRSyncAttribute)
LMR_ARRAY_FREE(LMRSyncUser)
LMR_ARRAY_FREE(LMRSyncGroup)
LMR_ARRAY_FREE(LMRFederationMap)
LMR_ARRAY_FREE(LMRDeviceAttribute)
LMR_ARRAY_FREE(LMRAttributeMapping)
LMR_ARRAY_FREE(LMRIdentityProvider)
LMR_ARRAY_FREE(LMREntitlement)
LMR_ARRAY_FREE(LMRModuleAvailByType)
LMR_ARRAY_FREE(LMREntitlementByType)
LMR_ARRAY_FREE(LMRInstalledFlarionItem)
LMR_ARRAY_FREE(LMRCapporaResourceDetails)
LMR_ARRAY_FREE(LMRResourceDetails)
LMR_ARRAY_FREE(LMRCapporaApplication)
LMR_ARRAY_FREE(LMRApplication)

LMR_ARRAY_APPEND(LMRSyncAttributeDescription)
LMR_ARRAY_APPEND(LMRFederationMap)
LMR_ARRAY_APPEND(LMRIdentityProvider)
LMR_ARRAY_APPEND(LMRDeviceAttribute)
LMR_ARRAY_APPEND(LMRAttributeMapping)
LMR_ARRAY_APPEND(LMREntitlement)
LMR_ARRAY_APPEND(LMRModuleAvailByType)
LMR_ARRAY_APPEND(LMREntitlementByType)
LMR_ARRAY_APPEND(LMRInstalledFlarionItem)
LMR_ARRAY_APPEND(LMRCapporaResourceDetails)
LMR_ARRAY_APPEND(LMRResourceDetails)
LMR_ARRAY_APPEND(LMRCapporaApplication)
LMR_ARRAY_APPEND(LMRApplication)
LMR_ARRAY_APPEND(LMRSyncAttribute)

/* Appends a copy of s (nothing for NULL) and returns the array, which may
 * have moved; unchanged when memory runs out. */
LMR_EXPORT char** LMRStringPtrArray_append(char** array, const char* s);
/* Appends n bytes (nothing when a or bytes is NULL, n is 0 or the sizes would
 * overflow); an array whose length is 0 is treated as having no data. */
LMR_EXPORT void LMRByteArray_append(LMRByteArray* a, const void* bytes, unsigned long n);

#undef LMR_RECORD_FUNCTIONS
#undef LMR_ARRAY_FREE
#undef LMR_ARRAY_APPEND

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_API_RECORDS_H */
