// The table of every record type, and the record exports derived from them
// (_init, _clear, PtrArray_free, PtrArray_append).

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/codec.h"

namespace lmr {
namespace codec {

// ---- Enumerations -----------------------------------------------------------

namespace {

// Describes the library's C records as constant tables, so that one codec can read, write and
// clear them without code for each type. A Field gives a kind, flags, a JSON key and an offset; a
// Record groups the fields of a struct or of one form of its shared storage. Enumerations go
// through TextEnum, maps whose member names carry data through MemberIO, and shared storage
// through a Variant, whose select function picks a table from a number in the record. The macros
// near the end derive the exported C functions from the tables.
bool equalNoCase(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// The position of a text is the type's number, so the order is fixed: CAPPORA is 0, PANOPTRA 2 and
// XENAPP 7. selectResourceDetails switches on these same numbers, and objectListType relies on
// XENAPP being last.
const char* const kResourceTypeTexts[] = {"CAPPORA", "VOZA",   "PANOPTRA", "FLARION",
                                          "DATA",    "MOBILE", "REFERRED_MOBILE_APP", "XENAPP"};
// Positions again serve as the stored numbers: selectApplication takes 0 for a package and 1 for a
// bare launch URL.
const char* const kApplicationTypeTexts[] = {"Cappora", "SaaS"};
const char* const kDeviceStatusTexts[] = {"ACTIVE", "PENDING_DELETE", "DELETED"};
// Slot 0 has no text; it is the number parsePrivilege gives for a text it does not know.
const char* const kPrivilegeTexts[] = {nullptr, "USER", "OTHER", "NOT_DETERMINED"};
const char* const kFlarionItemTexts[] = {"group", "app"};

// Every text other than "Cappora", and a null one, counts as SaaS.
int parseApplicationType(const char* t) { return equalNoCase(t, "Cappora") ? 0 : 1; }
int parseDeviceStatus(const char* t)
{
    // ACTIVE is not tested for, because 0 is also the answer for a null or unknown text.
    if (equalNoCase(t, "PENDING_DELETE"))
        return 1;
    return equalNoCase(t, "DELETED") ? 2 : 0;
}
int parsePrivilege(const char* t)
{
    // The loop starts at 1 because slot 0 is null and strcasecmp needs two real strings.
    for (int i = 1; i < 4; ++i)
        if (equalNoCase(t, kPrivilegeTexts[i]))
            return i;
    return 0;
}
// A null or unknown text makes the item a group, the form whose table holds nested items instead
// of a link target.
int parseFlarionItemType(const char* t) { return equalNoCase(t, "app") ? 1 : 0; }

// The third value is the number of texts in the array, so a text added there must be counted here.
// For resource types the same 8 also stands in resourceTypeText and parseResourceType, and
// objectListType has its own 7.
const TextEnum kResourceTypeEnum = {kResourceTypeTexts, 0, 8, parseResourceType};
const TextEnum kApplicationTypeEnum = {kApplicationTypeTexts, 0, 2, parseApplicationType};
const TextEnum kDeviceStatusEnum = {kDeviceStatusTexts, 0, 3, parseDeviceStatus};
const TextEnum kPrivilegeEnum = {kPrivilegeTexts, 0, 4, parsePrivilege};
const TextEnum kFlarionItemEnum = {kFlarionItemTexts, 0, 2, parseFlarionItemType};

}  // namespace

// Null for a number outside 0 to 7. The by-type writers below depend on that: they leave out an
// element whose type has no text.
const char* resourceTypeText(int type) { return type >= 0 && type < 8 ? kResourceTypeTexts[type] : nullptr; }

// Lenient reading of a type given as a value: case does not matter and there is no failure result.
// A null or unknown text gives 1, the number of VOZA. Where an unknown name must be refused,
// objectListType is used instead.
int parseResourceType(const char* t)
{
    if (!t)
        return 1;
    // Three spellings stand for type 2. They are tested together here, which is why the loop below
    // passes over index 2.
    if (equalNoCase(t, "PANOPTRA") || equalNoCase(t, "PANOPTRAAPP") || equalNoCase(t, "PanoptraAppResourceDetails"))
        return 2;
    for (int i = 0; i < 8; ++i)
        if (i != 2 && equalNoCase(t, kResourceTypeTexts[i]))
            return i;
    return 1;
}

// Finds the type for a member name in a by-type object, or -1 if there is none. Unlike
// parseResourceType it minds case and can refuse a name, so the read functions can reject the
// member.
int objectListType(const char* name)
{
    // With an empty name the length would be 0 and strncmp would match the first text at once, so
    // it is turned away here along with null.
    if (!name || !*name)
        return -1;
    const size_t n = strlen(name);
    // The comparison runs over the length of the name, so a leading part of a text is enough:
    // "MOBILE" and "MOB" both give 5, while "MOBILES" gives -1. The seven texts start with
    // different letters, so a name can match one of them at most.
    for (int i = 0; i < 7; ++i)
        if (strncmp(kResourceTypeTexts[i], name, n) == 0)
            return i;
    // XENAPP is outside the loop and must be given in full: "XEN" gives -1.
    return strcmp(name, "XENAPP") == 0 ? 7 : -1;
}

// ---- Tables -----------------------------------------------------------------

namespace tables {

// Builds one Field from a kind, flags, a JSON key and a struct member. offsetof ties the entry to
// the real layout, so members can move within a struct without a change here. Entries with flags 0
// and a null key have no name in JSON; they stand for storage that the record still owns or for
// numbers set by code.
#define LMR_F(KIND, FLAGS, KEY, T, MEMBER) {Kind::KIND, FLAGS, KEY, offsetof(T, MEMBER), nullptr}
// The last value depends on the kind: a Record for nested records and arrays, a TextEnum for an
// enumeration, a Variant for shared storage.
#define LMR_FX(KIND, FLAGS, KEY, T, MEMBER, AUX) {Kind::KIND, FLAGS, KEY, offsetof(T, MEMBER), AUX}
// The JSON key is the member's own name turned into a string, so renaming such a struct member
// also renames it in the documents exchanged. Where the two names differ, the entry is written
// with LMR_F or LMR_FX and an explicit key.
#define LMR_S(T, M) LMR_F(Str, RW, #M, T, M)
#define LMR_SECRET(T, M) LMR_F(Str, RW | Secret, #M, T, M)
#define LMR_N(T, M) {Kind::Int, RW, #M, offsetof(T, M), nullptr}
#define LMR_B(T, M) LMR_F(Flag, RW, #M, T, M)
// Works on true arrays; given a pointer it would divide the pointer's size and yield a wrong
// count.
#define LMR_COUNT(A) (sizeof(A) / sizeof((A)[0]))
// Defines the field array and the Record over it. A const object at namespace scope is local to
// its source file by default, so the extern declaration comes first to make the Record visible
// elsewhere. The values left out of the initialiser become null or false, so a table made this way
// has no MemberIO and is not marked as a container.
#define LMR_TABLE(T, ...)                                         \
    const Field k##T##Fields[] = {__VA_ARGS__};                   \
    extern const Record k##T;                                     \
    const Record k##T = {#T, sizeof(T), k##T##Fields, LMR_COUNT(k##T##Fields)};
// The table of a list with an ETag. T must have the members etag and items, and the element's
// Record must be declared above. Neither field has a key: the ETag is no part of the JSON, and the
// items are not a named member. The closing true sets these records apart from those that
// LMR_TABLE makes.
#define LMR_CONTAINER(T, ELEMENT, KIND)                                                        \
    const Field k##T##Fields[] = {LMR_F(Str, 0, nullptr, T, etag),                             \
                                  LMR_FX(KIND, RW, nullptr, T, items, &k##ELEMENT)};           \
    extern const Record k##T;                                                                  \
    const Record k##T = {#T, sizeof(T), k##T##Fields, 2, nullptr, true};

// Declared ahead because a group item holds further items of the same type, so its field tables
// need this address before the Record can be defined.
extern const Record kLMRInstalledFlarionItem;

// The length has no entry of its own; the Bytes kind stands for the data and its length together.
LMR_TABLE(LMRByteArray, LMR_F(Bytes, 0, nullptr, LMRByteArray, data))

LMR_TABLE(LMRServiceInfo, LMR_S(LMRServiceInfo, buildVersion), LMR_S(LMRServiceInfo, serverTime))

LMR_TABLE(LMRConnectorActivationToken, LMR_SECRET(LMRConnectorActivationToken, ota),
          LMR_S(LMRConnectorActivationToken, url))

LMR_TABLE(LMROAuth2ClientActivationDetails, LMR_S(LMROAuth2ClientActivationDetails, client_id),
          LMR_SECRET(LMROAuth2ClientActivationDetails, client_secret))

LMR_TABLE(LMRActivationInfo, LMR_S(LMRActivationInfo, oauth2ClientId),
          LMR_SECRET(LMRActivationInfo, oauth2ClientSecret), LMR_N(LMRActivationInfo, identityProviderId),
          LMR_S(LMRActivationInfo, identityProviderName))

LMR_TABLE(LMROAuth2AccessToken, LMR_SECRET(LMROAuth2AccessToken, access_token),
          LMR_S(LMROAuth2AccessToken, token_type), LMR_F(Int64, RW, "expires_in", LMROAuth2AccessToken, expires_in),
          LMR_S(LMROAuth2AccessToken, scope), LMR_F(Str, 0, nullptr, LMROAuth2AccessToken, orgName),
          LMR_SECRET(LMROAuth2AccessToken, refresh_token),
          LMR_F(Int64, RW, "refresh_token_expires_in", LMROAuth2AccessToken, refresh_token_expires_in),
          LMR_F(UInt64, 0, nullptr, LMROAuth2AccessToken, refresh_token_issue_time),
          LMR_F(UInt64, 0, nullptr, LMROAuth2AccessToken, access_token_issue_time))

#define LMR_USER_INFO_FIELDS(T)                                                                    \
    LMR_S(T, firstName), LMR_S(T, lastName), LMR_S(T, email), LMR_S(T, imageUrl), LMR_S(T, username), \
        LMR_S(T, uniqueId), LMR_FX(TextEnum, RW, "privilege", T, privilege, &kPrivilegeEnum)
LMR_TABLE(LMRUserInfo, LMR_USER_INFO_FIELDS(LMRUserInfo))
LMR_TABLE(LMRUserInfoRESTResponse, LMR_USER_INFO_FIELDS(LMRUserInfoRESTResponse))

// Device attributes and the two by-type elements are members of an object.
namespace {
void writeDeviceAttribute(cJSON* obj, const void* e)
{
    const LMRDeviceAttribute* a = static_cast<const LMRDeviceAttribute*>(e);
    // An attribute becomes a member named after it, so one with a missing name or value cannot be
    // written and is left out. cJSON_AddItemToObject copies the name, so the JSON tree may outlive
    // the record.
    if (a->name && a->value)
        cJSON_AddItemToObject(obj, a->name, cJSON_CreateString(a->value));
}
// The reverse step: the member's name and its string value are both copied into the element. False
// means that the value was not a string or that a copy could not be allocated.
bool readDeviceAttribute(const cJSON* m, void* e)
{
    if (!cJSON_IsString(m))
        return false;
    LMRDeviceAttribute* a = static_cast<LMRDeviceAttribute*>(e);
    a->name = strdup(m->string);
    a->value = strdup(m->valuestring);
    return a->name && a->value;
}
void writeModuleAvail(cJSON* obj, const void* e)
{
    const LMRModuleAvailByType* a = static_cast<const LMRModuleAvailByType*>(e);
    // The CS form of the call keeps the key pointer instead of copying it. That is sound here
    // because resourceTypeText returns a constant string that lives as long as the program; a key
    // built at run time would need the copying form.
    if (const char* text = resourceTypeText(a->type))
        cJSON_AddItemToObjectCS(obj, text, cJSON_CreateBool(a->available != 0));
}
// The member "DATA": true becomes type 4 with available 1. An unknown name is refused, not turned
// into a default type, and a value other than true, whatever its JSON type, counts as not
// available.
bool readModuleAvail(const cJSON* m, void* e)
{
    const int type = objectListType(m->string);
    if (type < 0)
        return false;
    LMRModuleAvailByType* a = static_cast<LMRModuleAvailByType*>(e);
    a->type = type;
    a->available = cJSON_IsTrue(m) ? 1 : 0;
    return true;
}
}  // namespace

// The write function comes first and the read function second. They are used for elements of an
// ObjList, where a list is one JSON object with a member for each element.
const MemberIO kDeviceAttributeIO = {writeDeviceAttribute, readDeviceAttribute};
const MemberIO kModuleAvailIO = {writeModuleAvail, readModuleAvail};

// Neither field has a key, because the MemberIO functions handle the JSON form; the entries
// describe what the element stores. The Record is written out by hand since LMR_TABLE has no place
// for the MemberIO pointer.
const Field kLMRDeviceAttributeFields[] = {LMR_F(Str, 0, nullptr, LMRDeviceAttribute, name),
                                           LMR_F(Str, 0, nullptr, LMRDeviceAttribute, value)};
extern const Record kLMRDeviceAttribute;
const Record kLMRDeviceAttribute = {"LMRDeviceAttribute", sizeof(LMRDeviceAttribute), kLMRDeviceAttributeFields, 2,
                                    &kDeviceAttributeIO};

// The attributes travel under another name and as an object: an attribute "color" with the value
// "red" is written as "extendedAttributeMap": {"color": "red"}.
LMR_TABLE(LMRUserDevice, LMR_S(LMRUserDevice, version), LMR_S(LMRUserDevice, deviceId),
          LMR_S(LMRUserDevice, machineName), LMR_S(LMRUserDevice, osName), LMR_S(LMRUserDevice, osVersion),
          LMR_S(LMRUserDevice, osFamily),
          LMR_FX(ObjList, RW, "extendedAttributeMap", LMRUserDevice, attributes, &kLMRDeviceAttribute))

LMR_TABLE(LMRUserDeviceStatus, LMR_FX(TextEnum, RW, "deviceStatus", LMRUserDeviceStatus, status, &kDeviceStatusEnum))
LMR_TABLE(LMRUserDeviceStatusRESTResponse,
          LMR_FX(TextEnum, RW, "deviceStatus", LMRUserDeviceStatusRESTResponse, status, &kDeviceStatusEnum))

const Field kLMRModuleAvailByTypeFields[] = {LMR_F(Int, 0, nullptr, LMRModuleAvailByType, type),
                                             LMR_F(Flag, 0, nullptr, LMRModuleAvailByType, available)};
extern const Record kLMRModuleAvailByType;
const Record kLMRModuleAvailByType = {"LMRModuleAvailByType", sizeof(LMRModuleAvailByType),
                                      kLMRModuleAvailByTypeFields, 2, &kModuleAvailIO};
// This container and the REST response after it share the element table. They differ in the key:
// the container's list has none, while the response keeps its list under "availabilities".
LMR_CONTAINER(LMRModuleAvailByTypeArrayContainer, LMRModuleAvailByType, ObjList)
LMR_TABLE(LMRUserModuleAvailRESTResponse, LMR_F(Str, 0, nullptr, LMRUserModuleAvailRESTResponse, etag),
          LMR_FX(ObjList, RW, "availabilities", LMRUserModuleAvailRESTResponse, items, &kLMRModuleAvailByType))

LMR_TABLE(LMRResourceDetailsEntitlement, LMR_B(LMRResourceDetailsEntitlement, moduleEnabled),
          LMR_B(LMRResourceDetailsEntitlement, moduleEntitled))

namespace {
void writeEntitlementByType(cJSON* obj, const void* e)
{
    const LMREntitlementByType* a = static_cast<const LMREntitlementByType*>(e);
    // writeRecord builds a new JSON object from the nested record, and adding it hands that object
    // over to obj. The key is a constant string, as the CS form requires.
    if (const char* text = resourceTypeText(a->type))
        cJSON_AddItemToObjectCS(obj, text, writeRecord(kLMRResourceDetailsEntitlement, &a->entitlement));
}
// Takes the type from the member's name and the two flags from its value, going by the nested
// record's own table. An unknown type name is refused before the element is touched.
bool readEntitlementByType(const cJSON* m, void* e)
{
    const int type = objectListType(m->string);
    if (type < 0)
        return false;
    LMREntitlementByType* a = static_cast<LMREntitlementByType*>(e);
    a->type = type;
    // A value that is not an object leaves the entitlement as it was and the element is still
    // accepted, so "DATA": null gives an element of type 4 with nothing read into it.
    if (cJSON_IsObject(m))
        readRecord(kLMRResourceDetailsEntitlement, m, &a->entitlement);
    return true;
}
}  // namespace
const MemberIO kEntitlementByTypeIO = {writeEntitlementByType, readEntitlementByType};

// The nested record is listed even though it has no key here, so the element's table covers all
// that writeEntitlementByType and its reader use.
const Field kLMREntitlementByTypeFields[] = {
    LMR_F(Int, 0, nullptr, LMREntitlementByType, type),
    LMR_FX(Nested, 0, nullptr, LMREntitlementByType, entitlement, &kLMRResourceDetailsEntitlement)};
extern const Record kLMREntitlementByType;
const Record kLMREntitlementByType = {"LMREntitlementByType", sizeof(LMREntitlementByType),
                                      kLMREntitlementByTypeFields, 2, &kEntitlementByTypeIO};
LMR_CONTAINER(LMREntitlementByTypeArrayContainer, LMREntitlementByType, ObjList)
LMR_TABLE(LMRUserEntitlementRESTResponse, LMR_F(Str, 0, nullptr, LMRUserEntitlementRESTResponse, etag),
          LMR_FX(ObjList, RW, "entitlements", LMRUserEntitlementRESTResponse, items, &kLMREntitlementByType))

LMR_TABLE(LMRResourceDetailsPref, LMR_B(LMRResourceDetailsPref, resourceHidden))

#define LMR_CAPPORA_FIELDS(T)                                                                                \
    LMR_S(T, name), LMR_S(T, description), LMR_S(T, guid), LMR_S(T, appExePath), LMR_S(T, appFile),         \
        LMR_S(T, launchUrl), LMR_F(Bytes, RW, "icon", T, icon), LMR_S(T, iconUrl)
LMR_TABLE(LMRCapporaResourceDetails, LMR_CAPPORA_FIELDS(LMRCapporaResourceDetails))
LMR_TABLE(LMRCapporaApplication, LMR_CAPPORA_FIELDS(LMRCapporaApplication))

LMR_TABLE(LMRCapporaResourceDetailsPackage, LMR_S(LMRCapporaResourceDetailsPackage, guid),
          LMR_S(LMRCapporaResourceDetailsPackage, appVersion),
          LMR_F(StrArray, RW, "appExePaths", LMRCapporaResourceDetailsPackage, appExePaths),
          LMR_F(Int64, RW | NonNegative, "leaseTime", LMRCapporaResourceDetailsPackage, leaseTime),
          LMR_S(LMRCapporaResourceDetailsPackage, name),
          LMR_FX(RecArray, RW, "appFiles", LMRCapporaResourceDetailsPackage, appFiles, &kLMRCapporaResourceDetails))

LMR_TABLE(LMRPanoptraPoolResourceDetails, LMR_S(LMRPanoptraPoolResourceDetails, externalId),
          LMR_S(LMRPanoptraPoolResourceDetails, poolname), LMR_S(LMRPanoptraPoolResourceDetails, panoptraBroker),
          LMR_S(LMRPanoptraPoolResourceDetails, poolType), LMR_S(LMRPanoptraPoolResourceDetails, poolSource),
          LMR_B(LMRPanoptraPoolResourceDetails, resetAllowed),
          LMR_B(LMRPanoptraPoolResourceDetails, protocolOverrideAllowed),
          LMR_S(LMRPanoptraPoolResourceDetails, protocolDefault),
          LMR_F(StrArray, RW, "protocolLevels", LMRPanoptraPoolResourceDetails, protocolLevels))

// An app item carries its link target, a group item its items; both are
// cleared whatever the item's type says.
const Field kFlarionLinkFields[] = {LMR_F(Str, RW, "linkTarget", LMRInstalledFlarionItem, linkTarget)};
// The element table is the item's own, so groups can hold groups to a depth set by the data.
const Field kFlarionGroupFields[] = {
    LMR_FX(RecArray, RW, "items", LMRInstalledFlarionItem, items, &kLMRInstalledFlarionItem)};
// Lists both forms at once and without keys, since it serves clearing and not JSON. A pointer
// added to either form must be added here too, or clearing an item would leave it allocated.
const Field kFlarionStorageFields[] = {LMR_F(Str, 0, nullptr, LMRInstalledFlarionItem, linkTarget),
                                       LMR_FX(RecArray, 0, nullptr, LMRInstalledFlarionItem, items,
                                              &kLMRInstalledFlarionItem)};
// These three are parts of an item, not structs of their own, hence the size 0. Their offsets
// count from the start of the item, which fits the offset 0 of the variant field that uses them.
// The last number is the field count and must follow the arrays.
const Record kFlarionLink = {"link", 0, kFlarionLinkFields, 1};
const Record kFlarionGroup = {"group", 0, kFlarionGroupFields, 1};
const Record kFlarionStorage = {"storage", 0, kFlarionStorageFields, 2};
// Picks the part of an item to work on. Clearing does not look at itemType; reading and writing
// take the link form for 1 and the group form for any other number.
const Record* selectFlarionItem(void* r, const cJSON*, Use use)
{
    if (use == Use::Clear)
        return &kFlarionStorage;
    return static_cast<LMRInstalledFlarionItem*>(r)->itemType == 1 ? &kFlarionLink : &kFlarionGroup;
}
const Variant kFlarionItemVariant = {selectFlarionItem};

// itemType stands before the variant because the selector looks at it, so it has to be known when
// the variant is read. The variant has no key: its fields belong to the same JSON object as the
// name and path. Its offset is 0, as the chosen tables count from the start of the item.
const Field kLMRInstalledFlarionItemFields[] = {
    LMR_S(LMRInstalledFlarionItem, displayName), LMR_S(LMRInstalledFlarionItem, filePath),
    LMR_FX(TextEnum, RW, "itemType", LMRInstalledFlarionItem, itemType, &kFlarionItemEnum),
    {Kind::Variant, RW, nullptr, 0, &kFlarionItemVariant}};
// Completes the declaration made ahead of the tables, which is also what gives this constant
// external linkage.
const Record kLMRInstalledFlarionItem = {"LMRInstalledFlarionItem", sizeof(LMRInstalledFlarionItem),
                                         kLMRInstalledFlarionItemFields, LMR_COUNT(kLMRInstalledFlarionItemFields)};

LMR_TABLE(LMRFlarionResourceDetails, LMR_S(LMRFlarionResourceDetails, host), LMR_S(LMRFlarionResourceDetails, port),
          LMR_S(LMRFlarionResourceDetails, os), LMR_S(LMRFlarionResourceDetails, protocol),
          LMR_B(LMRFlarionResourceDetails, available), LMR_S(LMRFlarionResourceDetails, panoptraPoolDN),
          LMR_S(LMRFlarionResourceDetails, certThumbprint),
          LMR_FX(RecArray, RW, "installedApps", LMRFlarionResourceDetails, installedApps, &kLMRInstalledFlarionItem))

LMR_TABLE(LMRXenAppResourceDetails, LMR_F(Int64, 0, nullptr, LMRXenAppResourceDetails, reserved))

const Record* selectResourceDetails(void* r, const cJSON*, Use)
{
    // The numbers are positions in kResourceTypeTexts. Types 1, 4, 5 and 6 have no details and
    // yield null. The use is not examined, so clearing goes by the type as well: changing the type
    // of a filled record would have its details cleared by the wrong table.
    switch (static_cast<LMRResourceDetails*>(r)->type) {
    case 0: return &kLMRCapporaResourceDetailsPackage;
    case 2: return &kLMRPanoptraPoolResourceDetails;
    case 3: return &kLMRFlarionResourceDetails;
    case 7: return &kLMRXenAppResourceDetails;
    default: return nullptr;
    }
}
const Variant kResourceDetailsVariant = {selectResourceDetails};

// The variant lies at the offset of cappora, and each details table counts from the start of its
// own struct, so the details structs must all begin at that place. The type is listed earlier
// because selectResourceDetails needs it. The preference member is called resourceDetailsPref in
// JSON.
LMR_TABLE(LMRResourceDetails, LMR_S(LMRResourceDetails, id), LMR_S(LMRResourceDetails, name),
          LMR_S(LMRResourceDetails, description),
          LMR_FX(TextEnum, RW, "type", LMRResourceDetails, type, &kResourceTypeEnum),
          LMR_N(LMRResourceDetails, activationState), LMR_N(LMRResourceDetails, approvalPolicy),
          LMR_F(Bytes, RW, "icon", LMRResourceDetails, icon), LMR_S(LMRResourceDetails, iconUrl),
          LMR_S(LMRResourceDetails, version), LMR_S(LMRResourceDetails, launchUrl),
          LMR_FX(Nested, RW, "resourceDetailsPref", LMRResourceDetails, preference, &kLMRResourceDetailsPref),
          LMR_B(LMRResourceDetails, error), LMR_B(LMRResourceDetails, needSetup), LMR_B(LMRResourceDetails, inProgress),
          LMR_B(LMRResourceDetails, isPerDevice),
          LMR_FX(Variant, RW, nullptr, LMRResourceDetails, cappora, &kResourceDetailsVariant))

LMR_CONTAINER(LMRResourceDetailsArrayContainer, LMRResourceDetails, RecArray)
LMR_TABLE(LMRUserResourcesRESTResponse, LMR_F(Str, 0, nullptr, LMRUserResourcesRESTResponse, etag),
          LMR_FX(RecArray, RW, "resources", LMRUserResourcesRESTResponse, items, &kLMRResourceDetails),
          LMR_N(LMRUserResourcesRESTResponse, count))

const Record* selectPayload(void* r, const cJSON*, Use)
{
    // The payload number comes from the caller and not from the document: its field has no key,
    // and restResponseFromJson stores it before reading. Any number outside 0 to 4 leaves the
    // response without a payload table.
    switch (static_cast<LMRRESTResponse*>(r)->type) {
    case 0: return &kLMRUserInfoRESTResponse;
    case 1: return &kLMRUserResourcesRESTResponse;
    case 2: return &kLMRUserEntitlementRESTResponse;
    case 3: return &kLMRUserModuleAvailRESTResponse;
    case 4: return &kLMRUserDeviceStatusRESTResponse;
    default: return nullptr;
    }
}
const Variant kPayloadVariant = {selectPayload};

// The payload has no key, so its fields are members of the same object as success and status. All
// payload structs share the place of userInfo, from which their offsets count.
LMR_TABLE(LMRRESTResponse, LMR_B(LMRRESTResponse, success), LMR_N(LMRRESTResponse, status),
          LMR_S(LMRRESTResponse, message), LMR_N(LMRRESTResponse, code), LMR_F(Int, 0, nullptr, LMRRESTResponse, type),
          LMR_FX(Variant, RW, nullptr, LMRRESTResponse, userInfo, &kPayloadVariant))

LMR_TABLE(LMRCapporaApplicationPackage, LMR_S(LMRCapporaApplicationPackage, guid),
          LMR_S(LMRCapporaApplicationPackage, appVersion),
          LMR_F(StrArray, RW, "appExePaths", LMRCapporaApplicationPackage, appExePaths),
          LMR_S(LMRCapporaApplicationPackage, launchUrl),
          LMR_F(Int64, RW | NonNegative, "leaseTime", LMRCapporaApplicationPackage, leaseTime),
          LMR_S(LMRCapporaApplicationPackage, name),
          LMR_FX(RecArray, RW, "appFiles", LMRCapporaApplicationPackage, appFiles, &kLMRCapporaApplication))

const Field kApplicationLaunchFields[] = {{Kind::Str, RW, "launchUrl", 0, nullptr}};
// For a launch application the shared place holds one string pointer and no struct, so its field
// has offset 0 from the start of package.
const Record kApplicationLaunch = {"launch", 0, kApplicationLaunchFields, 1};
// Goes by the stored type for clearing too, so the type must keep matching what the shared place
// holds: a package for 0, a single URL for 1.
const Record* selectApplication(void* r, const cJSON*, Use)
{
    switch (static_cast<LMRApplication*>(r)->type) {
    case 0: return &kLMRCapporaApplicationPackage;
    case 1: return &kApplicationLaunch;
    default: return nullptr;
    }
}
const Variant kApplicationVariant = {selectApplication};

// version is marked W where its neighbours have RW, so it is meant for writing alone. The type
// stands before the variant because selectApplication depends on it. A launch application gets its
// launchUrl through the variant; in a package it is one of the package's own fields.
LMR_TABLE(LMRApplication, LMR_S(LMRApplication, id), LMR_S(LMRApplication, name), LMR_S(LMRApplication, description),
          LMR_FX(TextEnum, RW, "type", LMRApplication, type, &kApplicationTypeEnum),
          LMR_N(LMRApplication, activationState), LMR_N(LMRApplication, activationPolicy),
          LMR_F(Bytes, RW, "icon", LMRApplication, icon), LMR_S(LMRApplication, iconUrl),
          LMR_F(Str, W, "version", LMRApplication, version),
          LMR_FX(Variant, RW, nullptr, LMRApplication, package, &kApplicationVariant))
LMR_CONTAINER(LMRApplicationArrayContainer, LMRApplication, RecArray)

LMR_TABLE(LMRApplicationLicense, LMR_F(Str, W, "version", LMRApplicationLicense, version),
          LMR_N(LMRApplicationLicense, chargePeriod), LMR_N(LMRApplicationLicense, chargeModel),
          LMR_F(Double, RW, "cost", LMRApplicationLicense, cost), LMR_N(LMRApplicationLicense, count),
          LMR_F(Int64, RW, "start", LMRApplicationLicense, start), LMR_F(Int64, RW, "end", LMRApplicationLicense, end))

LMR_TABLE(LMRSyncAttributeDescription, LMR_S(LMRSyncAttributeDescription, version),
          LMR_S(LMRSyncAttributeDescription, name), LMR_S(LMRSyncAttributeDescription, label),
          LMR_B(LMRSyncAttributeDescription, required))
LMR_CONTAINER(LMRSyncAttributeDescriptionArrayContainer, LMRSyncAttributeDescription, RecArray)

LMR_TABLE(LMRSyncAttribute, LMR_S(LMRSyncAttribute, name),
          LMR_F(StrArray, RW | NonEmpty, "values", LMRSyncAttribute, values))
LMR_TABLE(LMRSyncUser, LMR_S(LMRSyncUser, version), LMR_S(LMRSyncUser, externalId),
          LMR_FX(RecArray, RW, "attributes", LMRSyncUser, attributes, &kLMRSyncAttribute))
LMR_CONTAINER(LMRSyncUserArrayContainer, LMRSyncUser, RecArray)
LMR_TABLE(LMRSyncGroup, LMR_S(LMRSyncGroup, version), LMR_S(LMRSyncGroup, externalId),
          LMR_FX(RecArray, RW, "attributes", LMRSyncGroup, attributes, &kLMRSyncAttribute),
          LMR_F(StrArray, RW | NonEmpty, "members", LMRSyncGroup, members))
LMR_CONTAINER(LMRSyncGroupArrayContainer, LMRSyncGroup, RecArray)

LMR_TABLE(LMRDirectoryConfig, LMR_S(LMRDirectoryConfig, version), LMR_S(LMRDirectoryConfig, certificates),
          LMR_S(LMRDirectoryConfig, domain), LMR_S(LMRDirectoryConfig, url), LMR_N(LMRDirectoryConfig, timeout))

LMR_TABLE(LMROrganizationOAuth2, LMR_S(LMROrganizationOAuth2, version), LMR_S(LMROrganizationOAuth2, name),
          LMR_S(LMROrganizationOAuth2, referrerCode), LMR_S(LMROrganizationOAuth2, promoCode),
          LMR_SECRET(LMROrganizationOAuth2, oauth2ActivationToken))

LMR_TABLE(LMROrganization, LMR_S(LMROrganization, version), LMR_S(LMROrganization, name),
          LMR_S(LMROrganization, adminUserName), LMR_S(LMROrganization, adminFirstName),
          LMR_S(LMROrganization, adminLastName), LMR_S(LMROrganization, adminEmail),
          LMR_S(LMROrganization, referrerCode), LMR_S(LMROrganization, promoCode),
          LMR_SECRET(LMROrganization, adminPassword), LMR_SECRET(LMROrganization, apiToken))

LMR_TABLE(LMRFederationMap, LMR_S(LMRFederationMap, id), LMR_S(LMRFederationMap, idIdentityProvider),
          LMR_S(LMRFederationMap, idServiceProvider), LMR_S(LMRFederationMap, version))
LMR_CONTAINER(LMRFederationMapArrayContainer, LMRFederationMap, RecArray)

LMR_TABLE(LMRAttributeMapping, LMR_S(LMRAttributeMapping, name), LMR_S(LMRAttributeMapping, nameFormat),
          LMR_S(LMRAttributeMapping, value))

// The kind's members, at offsets from the first shared slot (`cert`).
#define LMR_IDP_AT(M) (offsetof(LMRIdentityProvider, M) - offsetof(LMRIdentityProvider, cert))
const Field kIdpSamlFields[] = {
    {Kind::Str, RW, "cert", LMR_IDP_AT(cert), nullptr},
    {Kind::Str, RW, "metaDataUrl", LMR_IDP_AT(metaDataUrl), nullptr},
    {Kind::Str, RW, "metaData", LMR_IDP_AT(metaData), nullptr},
    {Kind::RecArray, RW, "attributes", LMR_IDP_AT(attributes), &kLMRAttributeMapping}};
// The offsets are differences because the variant field already carries the offset of cert. With
// cert at 32 and a member at 40, the entry holds 8, and the two add up to 40 again.
const Field kIdpOpenIdFields[] = {{Kind::Str, RW, "discoveryUrl", LMR_IDP_AT(discoveryUrl), nullptr},
                                  {Kind::Str, RW, "opEndPoint", LMR_IDP_AT(opEndPoint), nullptr}};
const Field kIdpServiceFields[] = {{Kind::Str, RW, "orgName", LMR_IDP_AT(orgName), nullptr}};
// The last numbers are the lengths of the field arrays above and must be changed along with them.
const Record kIdpSaml = {"saml", 0, kIdpSamlFields, 4};
const Record kIdpOpenId = {"openid", 0, kIdpOpenIdFields, 2};
const Record kIdpService = {"service", 0, kIdpServiceFields, 1};
// Chooses the provider's form and, when reading, also works out its kind. The kind has no JSON
// key, so reading derives it from the profile text, while writing relies on the kind already
// stored in the record.
const Record* selectIdentityProvider(void* r, const cJSON*, Use use)
{
    LMRIdentityProvider* p = static_cast<LMRIdentityProvider*>(r);
    if (use == Use::Clear)
        return &kIdpSaml;  // the SAML table covers every slot
    if (use == Use::Read) {
        const char* profile = p->profile;
        // Without a profile the form cannot be told, so nothing specific to a kind is read and
        // kind keeps its value.
        if (!profile)
            return nullptr;
        // The lengths 11 and 6 leave out the terminating zero, so these are tests for a beginning:
        // "SAML20_POST" followed by more text is still kind 0. Case matters. A profile with none
        // of these beginnings returns null and leaves kind unchanged.
        if (strncmp(profile, "SAML11_POST", 11) == 0 || strncmp(profile, "SAML20_POST", 11) == 0)
            p->kind = 0;
        else if (strncmp(profile, "Lumora", 6) == 0)
            p->kind = 2;
        else if (strncmp(profile, "OpenID", 6) == 0)
            p->kind = 1;
        else
            return nullptr;
    }
    // Reached when reading, with the kind just set, and when writing, with the kind found in the
    // record. A number outside 0 to 2 yields no table, so the members of a kind are then left out.
    switch (p->kind) {
    case 0: return &kIdpSaml;
    case 1: return &kIdpOpenId;
    case 2: return &kIdpService;
    default: return nullptr;
    }
}
const Variant kIdentityProviderVariant = {selectIdentityProvider};

// profile must come before the variant, as selectIdentityProvider works out the kind from it. kind
// has an entry without a key, so it does not appear in the JSON.
LMR_TABLE(LMRIdentityProvider, LMR_S(LMRIdentityProvider, id), LMR_S(LMRIdentityProvider, name),
          LMR_S(LMRIdentityProvider, profile), LMR_S(LMRIdentityProvider, version),
          LMR_F(Int, 0, nullptr, LMRIdentityProvider, kind),
          LMR_FX(Variant, RW, nullptr, LMRIdentityProvider, cert, &kIdentityProviderVariant))
LMR_CONTAINER(LMRIdentityProviderArrayContainer, LMRIdentityProvider, RecArray)

const Field kEntitlementUserFields[] = {{Kind::Str, RW, "userId", 0, nullptr}};
// User and group share one string at offset 0 of the id slot; what tells them apart in JSON is the
// key.
const Field kEntitlementGroupFields[] = {{Kind::Str, RW, "groupId", 0, nullptr}};
// The same string without a key, used for clearing.
const Field kEntitlementIdFields[] = {{Kind::Str, 0, nullptr, 0, nullptr}};
const Record kEntitlementUser = {"user", 0, kEntitlementUserFields, 1};
const Record kEntitlementGroup = {"group", 0, kEntitlementGroupFields, 1};
const Record kEntitlementId = {"id", 0, kEntitlementIdFields, 1};
// Tells user and group entitlements apart by the key under which the id travels. Reading sets kind
// from the document, writing goes by the stored kind, and clearing needs neither.
const Record* selectEntitlement(void* r, const cJSON* obj, Use use)
{
    LMREntitlement* e = static_cast<LMREntitlement*>(r);
    // Both forms own the same single string, so one table clears it even when kind holds an
    // unexpected number.
    if (use == Use::Clear)
        return &kEntitlementId;
    // A string "userId" makes a user entitlement and everything else a group one. So {"userId":
    // "u1"} gives 0, while {"userId": null, "groupId": "g1"} gives 1, and so does an object with
    // neither key.
    if (use == Use::Read)
        e->kind = cJSON_IsString(cJSON_GetObjectItem(obj, "userId")) ? 0 : 1;
    switch (e->kind) {
    case 0: return &kEntitlementUser;
    case 1: return &kEntitlementGroup;
    default: return nullptr;
    }
}
const Variant kEntitlementVariant = {selectEntitlement};

// kind has no key because the choice between "userId" and "groupId" already expresses it;
// selectEntitlement recovers it on reading.
LMR_TABLE(LMREntitlement, LMR_F(Int, 0, nullptr, LMREntitlement, kind),
          LMR_FX(Variant, RW, nullptr, LMREntitlement, id, &kEntitlementVariant), LMR_B(LMREntitlement, negative),
          LMR_N(LMREntitlement, activationPolicy), LMR_S(LMREntitlement, comment), LMR_S(LMREntitlement, version))

LMR_TABLE(LMREntitlementContainer,
          LMR_FX(RecArray, RW | AlwaysArray, "groupEntitlements", LMREntitlementContainer, groupEntitlements,
                 &kLMREntitlement),
          LMR_FX(RecArray, RW | AlwaysArray, "userEntitlements", LMREntitlementContainer, userEntitlements,
                 &kLMREntitlement),
          LMR_S(LMREntitlementContainer, version))

LMR_TABLE(LMRConnectorDiagnosticInfo, LMR_F(Int64, 0, nullptr, LMRConnectorDiagnosticInfo, reserved),
          LMR_F(StrArray, 0, nullptr, LMRConnectorDiagnosticInfo, messages))

}  // namespace tables
}  // namespace codec

// Fills a response whose payload form the caller knows from the request it made. The record must
// have been initialised, since its earlier contents are cleared first.
void restResponseFromJson(const cJSON* json, LMRRESTResponse* out, int type)
{
    if (!out)
        return;
    // Clearing comes before the new type is stored, because selectPayload finds the old payload's
    // table through the old type. The other way round, the old payload would be cleared as if it
    // had the new form.
    codec::clearRecord(codec::tables::kLMRRESTResponse, out);
    // The type has to be in place before the read, which uses it to choose the payload table; the
    // document itself does not supply it.
    out->type = type;
    codec::readRecord(codec::tables::kLMRRESTResponse, json, out);
}

}  // namespace lmr

// ---- Exports ----------------------------------------------------------------

using lmr::codec::appendCopy;
using lmr::codec::freeArray;
namespace tables = lmr::codec::tables;

// Gives a record type its link to the codec and two C functions. The recordTable specialisation
// lets templates find the table from the C++ type alone. T_init overwrites the record without
// freeing anything, so it is for fresh storage; a record that already holds data goes through
// T_clear. The type must have a table named after it in the tables namespace.
#define LMR_RECORD_EXPORTS(T)                                                         \
    template <>                                                                       \
    const lmr::codec::Record& lmr::recordTable<T>()                                   \
    {                                                                                 \
        return lmr::codec::tables::k##T;                                              \
    }                                                                                 \
    extern "C" void T##_init(T* record)                                               \
    {                                                                                 \
        if (record)                                                                   \
            memset(record, 0, sizeof(*record));                                       \
    }                                                                                 \
    extern "C" void T##_clear(T* record) { lmr::codec::clearRecord(lmr::codec::tables::k##T, record); }
// The casts to void** let one routine serve arrays of every record type; the table passed along
// tells it how to clear the elements.
#define LMR_FREE_EXPORT(T) \
    extern "C" void T##PtrArray_free(T** array) { freeArray(tables::k##T, reinterpret_cast<void**>(array)); }
// The array returned takes the place of the one passed in, which may have been moved to make room,
// so callers must go on with the result. The item is const and is left as it is.
#define LMR_APPEND_EXPORT(T)                                                                             \
    extern "C" T** T##PtrArray_append(T** array, const T* item)                                         \
    {                                                                                                    \
        return reinterpret_cast<T**>(                                                                    \
            appendCopy(tables::k##T, reinterpret_cast<void**>(array), item));              \
    }

// A new record type needs a line here as well as its table. Without it there is no recordTable
// specialisation for the type, and templates such as orderedJsonText cannot find its table.
LMR_RECORD_EXPORTS(LMRByteArray)
LMR_RECORD_EXPORTS(LMRServiceInfo)
LMR_RECORD_EXPORTS(LMRConnectorActivationToken)
LMR_RECORD_EXPORTS(LMROAuth2ClientActivationDetails)
LMR_RECORD_EXPORTS(LMRActivationInfo)
LMR_RECORD_EXPORTS(LMROAuth2AccessToken)
LMR_RECORD_EXPORTS(LMRUserInfo)
LMR_RECORD_EXPORTS(LMRUserInfoRESTResponse)
LMR_RECORD_EXPORTS(LMRDeviceAttribute)
LMR_RECORD_EXPORTS(LMRUserDevice)
LMR_RECORD_EXPORTS(LMRUserDeviceStatus)
LMR_RECORD_EXPORTS(LMRUserDeviceStatusRESTResponse)
LMR_RECORD_EXPORTS(LMRModuleAvailByType)
LMR_RECORD_EXPORTS(LMRModuleAvailByTypeArrayContainer)
LMR_RECORD_EXPORTS(LMRUserModuleAvailRESTResponse)
LMR_RECORD_EXPORTS(LMRResourceDetailsEntitlement)
LMR_RECORD_EXPORTS(LMREntitlementByType)
LMR_RECORD_EXPORTS(LMREntitlementByTypeArrayContainer)
LMR_RECORD_EXPORTS(LMRUserEntitlementRESTResponse)
LMR_RECORD_EXPORTS(LMRResourceDetailsPref)
LMR_RECORD_EXPORTS(LMRCapporaResourceDetails)
LMR_RECORD_EXPORTS(LMRCapporaApplication)
LMR_RECORD_EXPORTS(LMRCapporaResourceDetailsPackage)
LMR_RECORD_EXPORTS(LMRPanoptraPoolResourceDetails)
LMR_RECORD_EXPORTS(LMRInstalledFlarionItem)
LMR_RECORD_EXPORTS(LMRFlarionResourceDetails)
LMR_RECORD_EXPORTS(LMRXenAppResourceDetails)
LMR_RECORD_EXPORTS(LMRResourceDetails)
LMR_RECORD_EXPORTS(LMRResourceDetailsArrayContainer)
LMR_RECORD_EXPORTS(LMRUserResourcesRESTResponse)
LMR_RECORD_EXPORTS(LMRRESTResponse)
LMR_RECORD_EXPORTS(LMRCapporaApplicationPackage)
LMR_RECORD_EXPORTS(LMRApplication)
LMR_RECORD_EXPORTS(LMRApplicationArrayContainer)
LMR_RECORD_EXPORTS(LMRApplicationLicense)
LMR_RECORD_EXPORTS(LMRSyncAttributeDescription)
LMR_RECORD_EXPORTS(LMRSyncAttributeDescriptionArrayContainer)
LMR_RECORD_EXPORTS(LMRSyncAttribute)
LMR_RECORD_EXPORTS(LMRSyncUser)
LMR_RECORD_EXPORTS(LMRSyncUserArrayContainer)
LMR_RECORD_EXPORTS(LMRSyncGroup)
LMR_RECORD_EXPORTS(LMRSyncGroupArrayContainer)
LMR_RECORD_EXPORTS(LMRDirectoryConfig)
LMR_RECORD_EXPORTS(LMROrganizationOAuth2)
LMR_RECORD_EXPORTS(LMROrganization)
LMR_RECORD_EXPORTS(LMRFederationMap)
LMR_RECORD_EXPORTS(LMRFederationMapArrayContainer)
LMR_RECORD_EXPORTS(LMRAttributeMapping)
LMR_RECORD_EXPORTS(LMRIdentityProvider)
LMR_RECORD_EXPORTS(LMRIdentityProviderArrayContainer)
LMR_RECORD_EXPORTS(LMREntitlement)
LMR_RECORD_EXPORTS(LMREntitlementContainer)
LMR_RECORD_EXPORTS(LMRConnectorDiagnosticInfo)

LMR_FREE_EXPORT(LMRSyncAttributeDescription)
LMR_FREE_EXPORT(LMRSyncAttribute)
LMR_FREE_EXPORT(LMRSyncUser)
LMR_FREE_EXPORT(LMRSyncGroup)
LMR_FREE_EXPORT(LMRFederationMap)
LMR_FREE_EXPORT(LMRDeviceAttribute)
LMR_FREE_EXPORT(LMRAttributeMapping)
LMR_FREE_EXPORT(LMRIdentityProvider)
LMR_FREE_EXPORT(LMREntitlement)
LMR_FREE_EXPORT(LMRModuleAvailByType)
LMR_FREE_EXPORT(LMREntitlementByType)
LMR_FREE_EXPORT(LMRInstalledFlarionItem)
LMR_FREE_EXPORT(LMRCapporaResourceDetails)
LMR_FREE_EXPORT(LMRResourceDetails)
LMR_FREE_EXPORT(LMRCapporaApplication)
LMR_FREE_EXPORT(LMRApplication)

LMR_APPEND_EXPORT(LMRSyncAttributeDescription)
LMR_APPEND_EXPORT(LMRFederationMap)
LMR_APPEND_EXPORT(LMRIdentityProvider)
LMR_APPEND_EXPORT(LMRDeviceAttribute)
LMR_APPEND_EXPORT(LMRAttributeMapping)
LMR_APPEND_EXPORT(LMREntitlement)
LMR_APPEND_EXPORT(LMRModuleAvailByType)
LMR_APPEND_EXPORT(LMREntitlementByType)
LMR_APPEND_EXPORT(LMRInstalledFlarionItem)
LMR_APPEND_EXPORT(LMRCapporaResourceDetails)
LMR_APPEND_EXPORT(LMRResourceDetails)
LMR_APPEND_EXPORT(LMRCapporaApplication)
LMR_APPEND_EXPORT(LMRApplication)
LMR_APPEND_EXPORT(LMRSyncAttribute)

const lmr::codec::Record* const* lmr::allRecordTables(size_t& count)
{
    // Gathers the tables that have record exports, in the same order. The partial tables used by
    // variants, such as kIdpSaml, are not in it, as they do not describe a whole struct. The array
    // is static, so the pointer returned stays valid for the life of the program and must not be
    // freed.
    static const lmr::codec::Record* const all[] = {
        &tables::kLMRByteArray,
        &tables::kLMRServiceInfo,
        &tables::kLMRConnectorActivationToken,
        &tables::kLMROAuth2ClientActivationDetails,
        &tables::kLMRActivationInfo,
        &tables::kLMROAuth2AccessToken,
        &tables::kLMRUserInfo,
        &tables::kLMRUserInfoRESTResponse,
        &tables::kLMRDeviceAttribute,
        &tables::kLMRUserDevice,
        &tables::kLMRUserDeviceStatus,
        &tables::kLMRUserDeviceStatusRESTResponse,
        &tables::kLMRModuleAvailByType,
        &tables::kLMRModuleAvailByTypeArrayContainer,
        &tables::kLMRUserModuleAvailRESTResponse,
        &tables::kLMRResourceDetailsEntitlement,
        &tables::kLMREntitlementByType,
        &tables::kLMREntitlementByTypeArrayContainer,
        &tables::kLMRUserEntitlementRESTResponse,
        &tables::kLMRResourceDetailsPref,
        &tables::kLMRCapporaResourceDetails,
        &tables::kLMRCapporaApplication,
        &tables::kLMRCapporaResourceDetailsPackage,
        &tables::kLMRPanoptraPoolResourceDetails,
        &tables::kLMRInstalledFlarionItem,
        &tables::kLMRFlarionResourceDetails,
        &tables::kLMRXenAppResourceDetails,
        &tables::kLMRResourceDetails,
        &tables::kLMRResourceDetailsArrayContainer,
        &tables::kLMRUserResourcesRESTResponse,
        &tables::kLMRRESTResponse,
        &tables::kLMRCapporaApplicationPackage,
        &tables::kLMRApplication,
        &tables::kLMRApplicationArrayContainer,
        &tables::kLMRApplicationLicense,
        &tables::kLMRSyncAttributeDescription,
        &tables::kLMRSyncAttributeDescriptionArrayContainer,
        &tables::kLMRSyncAttribute,
        &tables::kLMRSyncUser,
        &tables::kLMRSyncUserArrayContainer,
        &tables::kLMRSyncGroup,
        &tables::kLMRSyncGroupArrayContainer,
        &tables::kLMRDirectoryConfig,
        &tables::kLMROrganizationOAuth2,
        &tables::kLMROrganization,
        &tables::kLMRFederationMap,
        &tables::kLMRFederationMapArrayContainer,
        &tables::kLMRAttributeMapping,
        &tables::kLMRIdentityProvider,
        &tables::kLMRIdentityProviderArrayContainer,
        &tables::kLMREntitlement,
        &tables::kLMREntitlementContainer,
        &tables::kLMRConnectorDiagnosticInfo,
    };
    // Taken from the array itself, so a new entry is counted without a second change.
    count = sizeof(all) / sizeof(all[0]);
    return all;
}

// Adds a copy of a string to a null-terminated array, starting a new array when given null. On
// success the old pointer may no longer be valid and the result must be used. If s is null or
// memory runs out, the array comes back unchanged, so the result does not tell the caller about
// the failure.
extern "C" char** LMRStringPtrArray_append(char** array, const char* s)
{
    if (!s)
        return array;
    size_t n = 0;
    if (array)
        while (array[n])
            ++n;
    // The string is copied before the array grows, so a failed copy leaves the array untouched.
    char* copy = strdup(s);
    if (!copy)
        return array;
    // Two more slots than the strings counted: one for the new string and one for the closing
    // null. With two strings present this asks for four slots. realloc accepts a null array and
    // then acts as malloc.
    char** grown = static_cast<char**>(realloc(array, (n + 2) * sizeof(char*)));
    // A failed realloc keeps the old block, so the array is still whole and just the unused copy
    // has to be freed.
    if (!grown) {
        free(copy);
        return array;
    }
    // The new string takes the slot of the old null, and a new null follows it, which keeps the
    // array countable for the next append.
    grown[n] = copy;
    grown[n + 1] = nullptr;
    return grown;
}

// Appends n bytes and keeps a zero byte after them that the length does not count. Nothing changes
// for missing arguments, for n of 0, or when the memory cannot be had. The bytes must not lie
// inside the array's own data, because growing it may move that block before they are copied.
extern "C" void LMRByteArray_append(LMRByteArray* a, const void* bytes, unsigned long n)
{
    if (!a || !bytes || n == 0)
        return;
    // A length without data means nothing, so it is taken as 0 and the first append starts at the
    // beginning.
    const uint64_t have = a->data ? a->length : 0;
    // An empty array may still hold an allocation (of the library's, or the
    // caller's from malloc): grow that one rather than leak it.
    unsigned char* old = a->data;
    // The size asked for below is have + n + 1, which must fit in a size_t. The first test keeps
    // the subtraction in the second from wrapping round, and the second compares without forming
    // the sum that could overflow.
    if (have > SIZE_MAX - 1 || n > SIZE_MAX - 1 - have)
        return;
    // The extra byte is for the closing zero. With 3 bytes held and 2 added, 6 are asked for: the
    // new bytes go to positions 3 and 4, the zero to 5, and the length becomes 5.
    unsigned char* grown = static_cast<unsigned char*>(realloc(old, static_cast<size_t>(have) + n + 1));
    // The record still points to the old block, which a failed realloc leaves valid, so its data
    // and length go on matching.
    if (!grown)
        return;
    memcpy(grown + have, bytes, n);
    grown[have + n] = 0;
    // Data and length are stored after the copy, so the record does not describe bytes that are
    // not there yet.
    a->data = grown;
    a->length = have + n;
}
