// The records' JSON form: reading, writing, numbers, enumerations, variants,
// object-shaped lists, copies through _append and the array helpers.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "api/lumora_api.h"

namespace {

// Reads the text into a T, writes it back and returns the result, so a row can compare strings
// without knowing the struct. The field table found through T drives the reading, writing and
// clearing, which is why T needs one.
template <class T>
std::string roundTrip(const std::string& in)
{
    T record;
    // Zeroing stands in for the record's own _init function, whose name a template cannot form
    // from T. Reading into unset memory would leave stray pointers for the clear.
    memset(&record, 0, sizeof record);
    // The result is ignored on purpose: rows such as NotAnObject fail to read, and what they check
    // is the text an empty record then writes.
    lmr::fromJsonText(in.data(), in.size(), &record);
    char* text = lmr::toJsonText(&record);
    // Building a std::string from a null pointer is undefined, so a failed write becomes a visible
    // marker that matches no row.
    std::string out = text ? text : "<null>";
    LMRFree(text);
    lmr::codec::clearRecord(lmr::recordTable<T>(), &record);
    return out;
}

// The REST response needs its own path because its JSON does not say which payload it carries; the
// type argument selects that. Type 4 reads deviceStatus, for example, while type 5 drops the same
// member in the EnvelopePlain row.
std::string envelope(const std::string& in, int type)
{
    cJSON* json = cJSON_Parse(in.c_str());
    LMRRESTResponse r;
    LMRRESTResponse_init(&r);
    lmr::restResponseFromJson(json, &r, type);
    // The JSON tree is released before the record is written, so the record has to own copies of
    // its strings; one still pointing into the tree would be read after its release.
    cJSON_Delete(json);
    char* text = lmr::toJsonText(&r);
    std::string out = text ? text : "<null>";
    LMRFree(text);
    LMRRESTResponse_clear(&r);
    return out;
}

struct Row {
    const char* name;
    // A plain function pointer is enough for both uses: the roundTrip instances and the lambdas
    // around envelope, which capture nothing and so convert to it.
    std::string (*convert)(const std::string&);
    std::string in;
    std::string out;  // empty: the input itself
};

// Names the roundTrip instance for one record type, as the function pointer that a Row expects.
#define RT(T) &roundTrip<T>

// This is what a resource with no values set writes: numbers, flags and the preference object
// appear even when zero, while null strings are left out. Several rows also expect it as output,
// since an empty, unknown, missing or non-string type ends up as VOZA.
const std::string kMinimalResource =
    R"({"type":"VOZA","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
    R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false})";
// The closing brace is missing on purpose and the %s is filled in by resource(). This string and
// the one above must stay ahead of kRoundTrips: globals in one source file are initialized in
// order, and building the table already reads both.
const std::string kResourceHead =
    R"({"id":"r","name":"Res","description":"d","type":"%s","activationState":1,"approvalPolicy":1,"icon":"AAECAw==",)"
    R"("iconUrl":"u","version":"v1","launchUrl":"l","resourceDetailsPref":{"resourceHidden":true},"error":false,)"
    R"("needSetup":true,"inProgress":false,"isPerDevice":true)";

// Completes the shared head with a type and the members particular to it. The details must be
// empty or start with a comma, because they are placed straight after the head's last member.
std::string resource(const char* type, const std::string& details)
{
    std::string head = kResourceHead;
    // Replaces the two characters of the placeholder by hand; the text does not go through printf.
    head.replace(head.find("%s"), 2, type);
    return head + details + "}";
}

// A row with an empty last column must come back byte for byte, which also fixes member order and
// spacing. The other rows state the normalized form. In FirstDuplicateWins, lastName is 1 and
// lastname is "C": the first one counts, has the wrong type, and leaves the field empty, so just
// firstName is written. In ResourceOtherTypeHasNoDetails the guid and host are dropped because
// type DATA has no details of its own.
const Row kRoundTrips[] = {
    {"ServiceInfo", RT(LMRServiceInfo), R"({"buildVersion":"1.2.3","serverTime":"2026-12-27T07:00:00Z"})", ""},
    {"ActivationToken", RT(LMRConnectorActivationToken), R"({"ota":"o-1","url":"https://acme.lumora.invalid"})", ""},
    {"ClientActivation", RT(LMROAuth2ClientActivationDetails), R"({"client_id":"c1","client_secret":"s1"})", ""},
    {"ActivationInfo", RT(LMRActivationInfo),
     R"({"oauth2ClientId":"a","oauth2ClientSecret":"b","identityProviderId":7,"identityProviderName":"idp"})", ""},
    {"AccessToken", RT(LMROAuth2AccessToken),
     R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"scope":"all","refresh_token":"rt",)"
     R"("refresh_token_expires_in":86400})",
     ""},
    {"UserInfo", RT(LMRUserInfo),
     R"({"firstName":"Ann","lastName":"Lee","email":"a@x","imageUrl":"i","username":"ann","uniqueId":"u1","privilege":"USER"})",
     ""},
    {"UserInfoResponse", RT(LMRUserInfoRESTResponse), R"({"firstName":"Ann","privilege":"NOT_DETERMINED"})", ""},
    {"DeviceAttribute", RT(LMRDeviceAttribute), R"({"color":"blue"})", ""},
    {"UserDevice", RT(LMRUserDevice),
     R"({"version":"v","deviceId":"d","machineName":"m","osName":"Linux","osVersion":"6.1","osFamily":"unix",)"
     R"("extendedAttributeMap":{"a":"1","b":"2"}})",
     ""},
    {"DeviceStatus", RT(LMRUserDeviceStatus), R"({"deviceStatus":"PENDING_DELETE"})", ""},
    {"DeviceStatusResponse", RT(LMRUserDeviceStatusRESTResponse), R"({"deviceStatus":"DELETED"})", ""},
    {"ModuleAvail", RT(LMRModuleAvailByType), R"({"DATA":true})", ""},
    {"ModuleAvailContainer", RT(LMRModuleAvailByTypeArrayContainer), R"({"VOZA":true,"XENAPP":false})", ""},
    {"ModuleAvailResponse", RT(LMRUserModuleAvailRESTResponse), R"({"availabilities":{"CAPPORA":true}})", ""},
    {"DetailsEntitlement", RT(LMRResourceDetailsEntitlement), R"({"moduleEnabled":true,"moduleEntitled":false})", ""},
    {"EntitlementByType", RT(LMREntitlementByType), R"({"FLARION":{"moduleEnabled":true,"moduleEntitled":true}})", ""},
    {"EntitlementByTypeContainer", RT(LMREntitlementByTypeArrayContainer),
     R"({"DATA":{"moduleEnabled":false,"moduleEntitled":true},"MOBILE":{"moduleEnabled":true,"moduleEntitled":false}})",
     ""},
    {"EntitlementResponse", RT(LMRUserEntitlementRESTResponse),
     R"({"entitlements":{"PANOPTRA":{"moduleEnabled":true,"moduleEntitled":true}}})", ""},
    {"Pref", RT(LMRResourceDetailsPref), R"({"resourceHidden":true})", ""},
    {"CapporaDetails", RT(LMRCapporaResourceDetails),
     R"({"name":"n","description":"d","guid":"g","appExePath":"p","appFile":"f","launchUrl":"l","icon":"AAEC","iconUrl":"u"})",
     ""},
    {"CapporaApplication", RT(LMRCapporaApplication), R"({"name":"n","icon":"AA==","iconUrl":"u"})", ""},
    {"CapporaPackage", RT(LMRCapporaResourceDetailsPackage),
     R"({"guid":"g","appVersion":"1","appExePaths":["a","b"],"leaseTime":1749346000123,"name":"pkg","appFiles":[{"name":"f1"},{"guid":"g2"}]})",
     ""},
    {"PanoptraPool", RT(LMRPanoptraPoolResourceDetails),
     R"({"externalId":"e","poolname":"p","panoptraBroker":"b","poolType":"t","poolSource":"s","resetAllowed":true,)"
     R"("protocolOverrideAllowed":false,"protocolDefault":"PCOIP","protocolLevels":["RDP","PCOIP"]})",
     ""},
    {"FlarionItems", RT(LMRInstalledFlarionItem),
     R"({"displayName":"Office","filePath":"/o","itemType":"group","items":[{"displayName":"Word","filePath":"/w",)"
     R"("itemType":"app","linkTarget":"w.exe"},{"displayName":"Sub","itemType":"group","items":[{"displayName":"X",)"
     R"("itemType":"app","linkTarget":"x"}]}]})",
     ""},
    {"FlarionItemKindDecides", RT(LMRInstalledFlarionItem),
     R"({"itemType":"app","items":[{"displayName":"lost"}],"linkTarget":"t"})", R"({"itemType":"app","linkTarget":"t"})"},
    {"FlarionDetails", RT(LMRFlarionResourceDetails),
     R"({"host":"h","port":"3389","os":"win","protocol":"rdp","available":true,"panoptraPoolDN":"dn",)"
     R"("certThumbprint":"ab","installedApps":[{"displayName":"W","itemType":"app","linkTarget":"w"}]})",
     ""},
    {"XenAppDetails", RT(LMRXenAppResourceDetails), R"({"reserved":5})", "{}"},
    {"ResourceCappora", RT(LMRResourceDetails),
     resource("CAPPORA", R"(,"guid":"g","appVersion":"2","appExePaths":["x.exe"],"leaseTime":60,"appFiles":[{"name":"f"}])"),
     ""},
    {"ResourcePanoptra", RT(LMRResourceDetails),
     resource("PANOPTRA", R"(,"externalId":"e","poolname":"pool","resetAllowed":true,"protocolOverrideAllowed":true,)"
                          R"("protocolLevels":["RDP"])"),
     ""},
    {"ResourceFlarion", RT(LMRResourceDetails),
     resource("FLARION", R"(,"host":"h","available":false,"installedApps":[{"displayName":"A","itemType":"group"}])"), ""},
    {"ResourceXenApp", RT(LMRResourceDetails), resource("XENAPP", ""), ""},
    {"ResourceVoza", RT(LMRResourceDetails), resource("VOZA", ""), ""},
    {"ResourceOtherTypeHasNoDetails", RT(LMRResourceDetails), resource("DATA", R"(,"guid":"g","host":"h")"),
     resource("DATA", "")},
    {"ResourceContainer", RT(LMRResourceDetailsArrayContainer), "[" + kMinimalResource + "," + kMinimalResource + "]", ""},
    {"ResourcesResponse", RT(LMRUserResourcesRESTResponse), R"({"resources":[)" + kMinimalResource + R"(],"count":1})", ""},
    {"ApplicationPackage", RT(LMRCapporaApplicationPackage),
     R"({"guid":"g","appVersion":"1","appExePaths":["a"],"launchUrl":"l","leaseTime":5,"name":"n","appFiles":[{"name":"f"}]})",
     ""},
    {"ApplicationCappora", RT(LMRApplication),
     R"({"id":"a","name":"App","description":"d","type":"Cappora","activationState":2,"activationPolicy":1,"icon":"AAEC",)"
     R"("iconUrl":"u","guid":"g","appVersion":"1","appExePaths":["a"],"launchUrl":"l","leaseTime":5,"appFiles":[{"name":"f"}]})",
     ""},
    {"ApplicationSaas", RT(LMRApplication),
     R"({"id":"b","type":"SaaS","activationState":-1,"activationPolicy":0,"launchUrl":"https://x"})", ""},
    {"ApplicationVersionIsNotRead", RT(LMRApplication),
     R"({"id":"b","type":"SaaS","activationState":0,"activationPolicy":0,"version":"7"})",
     R"({"id":"b","type":"SaaS","activationState":0,"activationPolicy":0})"},
    {"ApplicationContainer", RT(LMRApplicationArrayContainer),
     R"([{"id":"b","type":"SaaS","activationState":0,"activationPolicy":0}])", ""},
    {"License", RT(LMRApplicationLicense),
     R"({"chargePeriod":1,"chargeModel":2,"cost":12.5,"count":3,"start":1749346000123,"end":1749346999999})", ""},
    {"AttributeDescription", RT(LMRSyncAttributeDescription), R"({"version":"v","name":"n","label":"l","required":true})",
     ""},
    {"AttributeDescriptionContainer", RT(LMRSyncAttributeDescriptionArrayContainer),
     R"([{"name":"a","required":false},{"name":"b","required":true}])", ""},
    {"SyncAttribute", RT(LMRSyncAttribute), R"({"name":"mail","values":["a@b","c@d"]})", ""},
    {"SyncUser", RT(LMRSyncUser), R"({"version":"v","externalId":"e","attributes":[{"name":"mail","values":["a"]}]})", ""},
    {"SyncUserContainer", RT(LMRSyncUserArrayContainer), R"([{"externalId":"e1"},{"externalId":"e2"}])", ""},
    {"SyncGroup", RT(LMRSyncGroup), R"({"version":"v","externalId":"g","attributes":[{"name":"n"}],"members":["u1","u2"]})",
     ""},
    {"SyncGroupContainer", RT(LMRSyncGroupArrayContainer), R"([{"externalId":"g"}])", ""},
    {"DirectoryConfig", RT(LMRDirectoryConfig),
     R"({"version":"v","certificates":"c","domain":"d","url":"ldaps://x","timeout":30})", ""},
    {"OrganizationOAuth2", RT(LMROrganizationOAuth2),
     R"({"version":"v","name":"n","referrerCode":"r","promoCode":"p","oauth2ActivationToken":"t"})", ""},
    {"Organization", RT(LMROrganization),
     R"({"version":"v","name":"acme","adminUserName":"root","adminFirstName":"A","adminLastName":"B","adminEmail":"e",)"
     R"("referrerCode":"r","promoCode":"p","adminPassword":"pw","apiToken":"tok"})",
     ""},
    {"FederationMap", RT(LMRFederationMap), R"({"id":"i","idIdentityProvider":"p","idServiceProvider":"s","version":"v"})",
     ""},
    {"FederationMapContainer", RT(LMRFederationMapArrayContainer), R"([{"id":"i"}])", ""},
    {"AttributeMapping", RT(LMRAttributeMapping), R"({"name":"n","nameFormat":"f","value":"v"})", ""},
    {"IdpSaml", RT(LMRIdentityProvider),
     R"({"id":"i","name":"n","profile":"SAML20_POST_SSO","version":"v","cert":"c","metaDataUrl":"m","metaData":"md",)"
     R"("attributes":[{"name":"a","nameFormat":"f","value":"x"}]})",
     ""},
    {"IdpSaml11", RT(LMRIdentityProvider), R"({"profile":"SAML11_POSTxyz","cert":"c"})", ""},
    {"IdpOpenId", RT(LMRIdentityProvider), R"({"id":"i","profile":"OpenID_Connect","discoveryUrl":"d","opEndPoint":"o"})",
     ""},
    {"IdpService", RT(LMRIdentityProvider), R"({"id":"i","profile":"LumoraIdP","orgName":"acme"})", ""},
    {"IdpOpenIdIgnoresSamlMembers", RT(LMRIdentityProvider), R"({"profile":"OpenID","cert":"c","opEndPoint":"o"})",
     R"({"profile":"OpenID","opEndPoint":"o"})"},
    {"IdpUnknownProfileReadsNoKindMembers", RT(LMRIdentityProvider), R"({"profile":"SAML2","cert":"c"})",
     R"({"profile":"SAML2"})"},
    {"IdpProfileIsCaseSensitive", RT(LMRIdentityProvider), R"({"profile":"openid","discoveryUrl":"d"})",
     R"({"profile":"openid"})"},
    {"IdpContainer", RT(LMRIdentityProviderArrayContainer), R"([{"id":"i","profile":"LumoraX","orgName":"o"}])", ""},
    {"EntitlementUser", RT(LMREntitlement),
     R"({"userId":"u","negative":false,"activationPolicy":1,"comment":"c","version":"v"})", ""},
    {"EntitlementGroup", RT(LMREntitlement), R"({"groupId":"g","negative":true,"activationPolicy":0})", ""},
    {"EntitlementUserIdNotAString", RT(LMREntitlement), R"({"userId":5,"groupId":"g","negative":false,"activationPolicy":0})",
     R"({"groupId":"g","negative":false,"activationPolicy":0})"},
    {"EntitlementContainer", RT(LMREntitlementContainer),
     R"({"groupEntitlements":[{"groupId":"g","negative":false,"activationPolicy":0}],"userEntitlements":[],"version":"v"})",
     ""},
    {"EntitlementContainerEmpty", RT(LMREntitlementContainer), "{}", R"({"groupEntitlements":[],"userEntitlements":[]})"},
    {"DiagnosticInfo", RT(LMRConnectorDiagnosticInfo), R"({"messages":["m"]})", "{}"},
    {"EnvelopeUserInfo", [](const std::string& s) { return envelope(s, 0); },
     R"({"success":true,"status":200,"message":"ok","code":0,"firstName":"A","privilege":"OTHER"})", ""},
    {"EnvelopeResources", [](const std::string& s) { return envelope(s, 1); },
     R"({"success":true,"status":0,"code":0,"resources":[)" + kMinimalResource + R"(],"count":1})", ""},
    {"EnvelopeEntitlements", [](const std::string& s) { return envelope(s, 2); },
     R"({"success":false,"status":0,"code":3,"entitlements":{"VOZA":{"moduleEnabled":true,"moduleEntitled":true}}})", ""},
    {"EnvelopeAvailabilities", [](const std::string& s) { return envelope(s, 3); },
     R"({"success":true,"status":0,"code":0,"availabilities":{"VOZA":true,"DATA":false}})", ""},
    {"EnvelopeDeviceStatus", [](const std::string& s) { return envelope(s, 4); },
     R"({"success":true,"status":0,"code":0,"deviceStatus":"ACTIVE"})", ""},
    {"EnvelopePlain", [](const std::string& s) { return envelope(s, 5); },
     R"({"success":true,"status":0,"code":0,"deviceStatus":"DELETED"})", R"({"success":true,"status":0,"code":0})"},

    // Member names ignore case; the first member of a name counts, also when
    // its type is wrong; wrong types leave the field empty.
    {"KeysIgnoreCase", RT(LMRUserInfo), R"({"FIRSTNAME":"A","LastName":"B"})", R"({"firstName":"A","lastName":"B"})"},
    {"FirstDuplicateWins", RT(LMRUserInfo), R"({"firstName":"A","FirstName":"B","lastName":1,"lastname":"C"})",
     R"({"firstName":"A"})"},
    {"WrongTypesIgnored", RT(LMROAuth2AccessToken), R"({"access_token":7,"expires_in":"3600","scope":null})",
     R"({"expires_in":0,"refresh_token_expires_in":0})"},
    {"FlagOnlyForTrue", RT(LMRSyncAttributeDescription), R"({"required":1})", R"({"required":false})"},
    {"AllNullRecord", RT(LMRSyncAttributeDescription), "{}", R"({"required":false})"},
    {"NotAnObject", RT(LMRSyncAttributeDescription), "[1]", R"({"required":false})"},
    {"EmptyArraysBecomeNull", RT(LMRCapporaResourceDetailsPackage), R"({"appExePaths":[],"appFiles":[],"leaseTime":1})",
     R"({"leaseTime":1})"},
    {"ArraysSkipWrongElements", RT(LMRSyncGroup), R"({"attributes":[1,{"name":"a"},"x"],"members":[1,"m",null]})",
     R"({"attributes":[{"name":"a"}],"members":["m"]})"},
    {"EmptyValuesNotWritten", RT(LMRSyncAttribute), R"({"name":"n","values":[2]})", R"({"name":"n"})"},
    {"NegativeLeaseTimeNotWritten", RT(LMRCapporaResourceDetailsPackage), R"({"leaseTime":-5})", "{}"},
    {"InvalidIconLeftEmpty", RT(LMRCapporaResourceDetails), R"({"name":"n","icon":"@@@@"})", R"({"name":"n"})"},
    {"IconPaddingOptional", RT(LMRCapporaResourceDetails), R"({"icon":"AAECAw"})", R"({"icon":"AAECAw=="})"},
    {"IconStrayBitsRefused", RT(LMRCapporaResourceDetails), R"({"icon":"AAECAx=="})", "{}"},
    {"IconEmpty", RT(LMRCapporaResourceDetails), R"({"icon":""})", "{}"},

    // One "name" for a package resource or application: its own, else the package's.
    {"PackageNameWhenResourceHasNone", RT(LMRResourceDetails),
     R"({"type":"CAPPORA","name":"pkg"})",
     R"({"name":"pkg","type":"CAPPORA","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
     R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false,"leaseTime":0})"},

    // Enumerations.
    {"ResourceTypePanoptraApp", RT(LMRResourceDetails), R"({"type":"PanoptraAppResourceDetails"})",
     R"({"type":"PANOPTRA","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
     R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false,"resetAllowed":false,"protocolOverrideAllowed":false})"},
    {"ResourceTypeLowerCase", RT(LMRResourceDetailsArrayContainer),
     R"([{"type":"panoptraapp"},{"type":"referred_mobile_app"},{"type":"xenapp"},{"type":"flarion"}])",
     std::string("[") + R"({"type":"PANOPTRA","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
         R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false,"resetAllowed":false,"protocolOverrideAllowed":false},)"
         R"({"type":"REFERRED_MOBILE_APP","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
         R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false},)"
         R"({"type":"XENAPP","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
         R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false},)"
         R"({"type":"FLARION","activationState":0,"approvalPolicy":0,"resourceDetailsPref":{"resourceHidden":false},)"
         R"("error":false,"needSetup":false,"inProgress":false,"isPerDevice":false,"available":false}])"},
    {"ResourceTypeEmptyUnknownMissingAreVoza", RT(LMRResourceDetailsArrayContainer),
     R"([{"type":""},{"type":"bogus"},{},{"type":3}])",
     "[" + kMinimalResource + "," + kMinimalResource + "," + kMinimalResource + "," + kMinimalResource + "]"},
    {"ApplicationTypes", RT(LMRApplicationArrayContainer), R"([{"type":"cappora"},{"type":"x"},{}])",
     R"([{"type":"Cappora","activationState":0,"activationPolicy":0,"leaseTime":0},)"
     R"({"type":"SaaS","activationState":0,"activationPolicy":0},{"type":"SaaS","activationState":0,"activationPolicy":0}])"},
    {"DeviceStatusTexts", RT(LMRUserDeviceStatus), R"({"deviceStatus":"deleted"})", R"({"deviceStatus":"DELETED"})"},
    {"DeviceStatusUnknownIsActive", RT(LMRUserDeviceStatus), R"({"deviceStatus":"gone"})", R"({"deviceStatus":"ACTIVE"})"},
    {"PrivilegeUnknownHasNoText", RT(LMRUserInfo), R"({"privilege":"ADMIN"})", "{}"},
    {"PrivilegeIgnoresCase", RT(LMRUserInfo), R"({"privilege":"other"})", R"({"privilege":"OTHER"})"},
    {"FlarionItemTypeExact", RT(LMRInstalledFlarionItem), R"({"itemType":"apps","linkTarget":"t"})",
     R"({"itemType":"group"})"},

    // Object-shaped lists: types 0-6 by prefix, "XENAPP" as type 7, the rest skipped.
    {"AvailabilityPrefix", RT(LMRModuleAvailByTypeArrayContainer), R"({"VOZA":true,"DA":false})",
     R"({"VOZA":true,"DATA":false})"},
    {"AvailabilitySkipsUnknown", RT(LMRModuleAvailByTypeArrayContainer),
     R"({"":true,"X":true,"XENAPP":true,"voza":true,"XENAPPS":true,"M":1})", R"({"XENAPP":true,"MOBILE":false})"},
    {"EntitlementNotAnObject", RT(LMREntitlementByTypeArrayContainer), R"({"CAP":true})",
     R"({"CAPPORA":{"moduleEnabled":false,"moduleEntitled":false}})"},
    {"DeviceAttributesSkipNonStrings", RT(LMRUserDevice), R"({"extendedAttributeMap":{"a":1,"b":"2"}})",
     R"({"extendedAttributeMap":{"b":"2"}})"},
};

// Carries no state of its own; each row is passed in as the parameter, so one bad row fails alone
// under its own name.
class Codec : public ::testing::TestWithParam<Row> {};

TEST_P(Codec, JsonToRecordToJson)
{
    const Row& row = GetParam();
    // The comparison is on text and not on parsed JSON, so a change in member order or number
    // format fails as well.
    EXPECT_EQ(row.out.empty() ? row.in : row.out, row.convert(row.in));
}

// The row's name becomes the test's name. GoogleTest therefore needs it to be unique in the table
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Codec, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(CodecNumbers, ExactIntegersAndRangesPerField)
{
    struct Case {
        const char* json;
        // Whole numbers are accepted up to 9007199254740991 in either direction, which is 2^53 -
        // 1. cJSON holds numbers as doubles, and above that limit neighbours merge:
        // 9007199254740993 is parsed as 9007199254740992. Such a value cannot be trusted to be the
        // one sent, so the field reads as 0.
        int64_t start;      // 64-bit field
        // Values outside the 32-bit range are dropped and not clamped: 2147483647 is kept,
        // 2147483648 gives 0. A fraction is not truncated, so 3.5 gives 0 too, but 1e3 is a whole
        // number and gives 1000. The lowest value is written as -2147483647 - 1 because 2147483648
        // does not fit an int before the minus sign applies.
        int chargePeriod;   // 32-bit field
        // This field takes fractions. The input 1e400 is too large for a double and reads as 0
        // instead of infinity.
        double cost;
    } cases[] = {
        {R"({"start":1749346000123,"chargePeriod":1,"cost":12.5})", 1749346000123LL, 1, 12.5},
        {R"({"start":9007199254740991,"chargePeriod":2147483647})", 9007199254740991LL, 2147483647, 0},
        {R"({"start":-9007199254740991,"chargePeriod":-2147483648})", -9007199254740991LL, -2147483647 - 1, 0},
        {R"({"start":-1,"chargePeriod":-1,"cost":-0.25})", -1, -1, -0.25},
        {R"({"start":9007199254740993,"chargePeriod":2147483648})", 0, 0, 0},
        {R"({"start":9007199254740992,"chargePeriod":3.5})", 0, 0, 0},
        {R"({"start":1.5,"chargePeriod":1e3,"cost":1e400})", 0, 1000, 0},
        {R"({"start":1e15,"chargePeriod":"1"})", 1000000000000000LL, 0, 0},
    };
    for (const Case& c : cases) {
        LMRApplicationLicense l;
        // The record must be initialized first, because reading clears what it held before, and
        // that would free stray pointers.
        LMRApplicationLicense_init(&l);
        // A number that does not fit costs its own field alone; the read as a whole still returns
        // 0.
        ASSERT_EQ(0, lmr::fromJsonText(c.json, strlen(c.json), &l)) << c.json;
        EXPECT_EQ(c.start, l.start) << c.json;
        EXPECT_EQ(c.chargePeriod, l.chargePeriod) << c.json;
        // Exact comparison is fine for these values: 12.5 and -0.25 have exact binary forms.
        EXPECT_EQ(c.cost, l.cost) << c.json;
        LMRApplicationLicense_clear(&l);
    }
    LMRApplicationLicense l;
    LMRApplicationLicense_init(&l);
    // Large whole numbers must be written as digits. Printing this one with 15 significant digits
    // in the %g style would give 1e+15.
    l.start = 1000000000000000LL;
    // This value has 16 digits, so a writer limited to 15 would change the last one.
    l.end = -9007199254740991LL;
    l.cost = 12.5;
    // Set last but written first: the text follows the order of the field table, not the order of
    // assignment. The string is a heap copy because the clear below frees it.
    l.version = LMRCopyString("etag-1");
    char* text = lmr::toJsonText(&l);
    // Numbers that were not set appear as 0, unlike null strings, which are left out.
    EXPECT_STREQ(
        R"({"version":"etag-1","chargePeriod":0,"chargeModel":0,"cost":12.5,"count":0,"start":1000000000000000,"end":-9007199254740991})",
        text);
    LMRFree(text);
    LMRApplicationLicense_clear(&l);
    EXPECT_EQ(nullptr, l.version);

    // Expiry times read as 64-bit numbers.
    LMROAuth2AccessToken t;
    LMROAuth2AccessToken_init(&t);
    const char* token = R"({"expires_in":4294967296,"refresh_token_expires_in":-3})";
    lmr::fromJsonText(token, strlen(token), &t);
    // 4294967296 is 2^32, which would turn into 0 if it passed through a 32-bit integer.
    EXPECT_EQ(4294967296LL, t.expires_in);
    // A negative lifetime is kept as read, so code that uses the field has to expect one.
    EXPECT_EQ(-3, t.refresh_token_expires_in);
    LMROAuth2AccessToken_clear(&t);
}

TEST(CodecText, UnparsableTextLeavesTheRecordEmpty)
{
    LMRUserInfo u;
    LMRUserInfo_init(&u);
    // A value is set beforehand so that the null below proves the failed read emptied the record
    // instead of leaving the old name in place.
    u.firstName = LMRCopyString("old");
    // The 13 characters end right after the colon, so the object is cut off before its value.
    EXPECT_EQ(-1, lmr::fromJsonText("{\"firstName\":", 13, &u));
    EXPECT_EQ(nullptr, u.firstName);
    // A record shaped as an object refuses an array at the top level, although the text is valid
    // JSON.
    EXPECT_EQ(-1, lmr::fromJsonText("[]", 2, &u));
    EXPECT_EQ(-1, lmr::fromJsonText(nullptr, 0, &u));
    LMRResourceDetailsArrayContainer c;
    LMRResourceDetailsArrayContainer_init(&c);
    // The list container is the mirror image: it refuses an object and accepts an array.
    EXPECT_EQ(-1, lmr::fromJsonText("{}", 2, &c));
    EXPECT_EQ(0, lmr::fromJsonText("[]", 2, &c));
    // An empty array succeeds but leaves items null and not a list holding just a terminator, so
    // callers must test for null before walking it.
    EXPECT_EQ(nullptr, c.items);
    LMRUserInfo_clear(&u);
    LMRResourceDetailsArrayContainer_clear(&c);
}

TEST(CodecAppend, CopiesWhatTheJsonFormCarries)
{
    // A pool resource copies its pool details; a XenApp resource none.
    LMRResourceDetails pool;
    LMRResourceDetails_init(&pool);
    pool.id = LMRCopyString("p");
    // The type decides which group of details is carried over. Without it, poolname and
    // protocolLevels would not reach the copy.
    pool.type = LMR_RESOURCE_PANOPTRA;
    pool.panoptra.poolname = LMRCopyString("pool-1");
    // Appending to null starts a new list. Lists end with a null entry instead of carrying a
    // count.
    pool.panoptra.protocolLevels = LMRStringPtrArray_append(nullptr, "RDP");
    LMRResourceDetails xen;
    LMRResourceDetails_init(&xen);
    xen.type = LMR_RESOURCE_XENAPP;
    // This field has no JSON form, as the XenAppDetails row shows, so the copy checked below holds
    // 0 and not 42.
    xen.xenApp.reserved = 42;
    LMRResourceDetails** resources = LMRResourceDetailsPtrArray_append(nullptr, &pool);
    // The returned pointer has to replace the old one, since growing the list may move it.
    resources = LMRResourceDetailsPtrArray_append(resources, &xen);
    // A null element adds nothing and hands back the same list, so the caller loses no entries.
    EXPECT_EQ(resources, LMRResourceDetailsPtrArray_append(resources, nullptr));
    ASSERT_NE(nullptr, resources);
    ASSERT_NE(nullptr, resources[0]);
    ASSERT_NE(nullptr, resources[1]);
    EXPECT_EQ(nullptr, resources[2]);
    // Different addresses with equal text show a deep copy. Source and list can then be released
    // separately, as happens below; a shared string would be freed twice.
    EXPECT_NE(pool.panoptra.poolname, resources[0]->panoptra.poolname);
    EXPECT_STREQ("pool-1", resources[0]->panoptra.poolname);
    EXPECT_STREQ("RDP", resources[0]->panoptra.protocolLevels[0]);
    EXPECT_EQ(LMR_RESOURCE_XENAPP, resources[1]->type);
    EXPECT_EQ(0, resources[1]->xenApp.reserved);
    LMRResourceDetailsPtrArray_free(resources);
    LMRResourceDetails_clear(&pool);
    LMRResourceDetails_clear(&xen);

    // An application copy has no version.
    LMRApplication app;
    LMRApplication_init(&app);
    app.name = LMRCopyString("a");
    app.version = LMRCopyString("etag");
    app.type = LMR_APPLICATION_SAAS;
    app.launchUrl = LMRCopyString("https://x");
    LMRApplication** apps = LMRApplicationPtrArray_append(nullptr, &app);
    ASSERT_NE(nullptr, apps);
    EXPECT_STREQ("a", apps[0]->name);
    // The version is lost because it is no part of an application's JSON form, which is what the
    // copy carries.
    EXPECT_EQ(nullptr, apps[0]->version);
    EXPECT_STREQ("https://x", apps[0]->launchUrl);
    LMRApplicationPtrArray_free(apps);
    LMRApplication_clear(&app);

    // A type-7 availability stays type 7; a type without a text is no copy.
    LMRModuleAvailByType avail = {LMR_RESOURCE_XENAPP, 1};
    // No resource type has the number 99, so there is no member name under which this entry could
    // be written.
    LMRModuleAvailByType odd = {99, 1};
    LMRModuleAvailByType** list = LMRModuleAvailByTypePtrArray_append(nullptr, &avail);
    // The refused element leaves the list as it was. The null checked at index 1 confirms that it
    // still has one entry.
    EXPECT_EQ(list, LMRModuleAvailByTypePtrArray_append(list, &odd));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(LMR_RESOURCE_XENAPP, list[0]->type);
    EXPECT_EQ(1, list[0]->available);
    EXPECT_EQ(nullptr, list[1]);
    LMRModuleAvailByTypePtrArray_free(list);

    LMREntitlementByType ent = {LMR_RESOURCE_DATA, {1, 0}};
    LMREntitlementByType** ents = LMREntitlementByTypePtrArray_append(nullptr, &ent);
    ASSERT_NE(nullptr, ents);
    EXPECT_EQ(LMR_RESOURCE_DATA, ents[0]->type);
    // The nested entitlement is copied along with the type, not just the outer record.
    EXPECT_EQ(1, ents[0]->entitlement.moduleEnabled);
    LMREntitlementByTypePtrArray_free(ents);

    // Literals are acceptable here because append makes its own copies and attr is never cleared;
    // LMRDeviceAttribute_clear would try to free them.
    LMRDeviceAttribute attr = {const_cast<char*>("k"), const_cast<char*>("v")};
    LMRDeviceAttribute** attrs = LMRDeviceAttributePtrArray_append(nullptr, &attr);
    ASSERT_NE(nullptr, attrs);
    EXPECT_STREQ("k", attrs[0]->name);
    EXPECT_STREQ("v", attrs[0]->value);
    LMRDeviceAttributePtrArray_free(attrs);

    LMREntitlement user;
    LMREntitlement_init(&user);
    // Kind 0 stands for a user. The JSON form tells users from groups just by the member name,
    // userId or groupId, so the copy has to recover the kind from that name.
    user.kind = 0;
    user.id = const_cast<char*>("u1");
    LMREntitlement** users = LMREntitlementPtrArray_append(nullptr, &user);
    ASSERT_NE(nullptr, users);
    EXPECT_EQ(0, users[0]->kind);
    EXPECT_STREQ("u1", users[0]->id);
    LMREntitlementPtrArray_free(users);
    // Freeing a null list does nothing, which spares callers a check for lists that were never
    // started.
    LMREntitlementPtrArray_free(nullptr);
}

TEST(CodecHelpers, StringAndByteArrays)
{
    char** a = LMRStringPtrArray_append(nullptr, "x");
    // A null string is skipped and the list comes back unchanged, so "y" lands at index 1 without
    // a gap. Storing the null would look like the end of the list.
    a = LMRStringPtrArray_append(a, nullptr);
    a = LMRStringPtrArray_append(a, "y");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("x", a[0]);
    EXPECT_STREQ("y", a[1]);
    EXPECT_EQ(nullptr, a[2]);
    // The attribute takes over the list, so clearing it frees the strings and the array together,
    // and a must not be used or freed afterwards.
    LMRSyncAttribute attribute = {nullptr, a};
    LMRSyncAttribute_clear(&attribute);
    EXPECT_EQ(nullptr, attribute.values);

    LMRByteArray b;
    LMRByteArray_init(&b);
    LMRByteArray_append(&b, "abc", 3);
    // Null data, a zero length and a null array are each ignored, so the length below is 3 + 2 =
    // 5.
    LMRByteArray_append(&b, nullptr, 3);
    LMRByteArray_append(&b, "de", 0);
    LMRByteArray_append(nullptr, "de", 2);
    LMRByteArray_append(&b, "de", 2);
    ASSERT_EQ(5u, b.length);
    // Six bytes are compared for a length of 5, which brings in the terminator; it is stored after
    // the data but not counted.
    EXPECT_EQ(0, memcmp(b.data, "abcde", 6));  // kept NUL-terminated
    // Sizes that would overflow change nothing.
    LMRByteArray_append(&b, "x", static_cast<unsigned long>(-1));
    // Adding the largest unsigned long to 5 wraps round to 4. An unchecked sum would therefore ask
    // for a smaller block and then copy far past its end.
    EXPECT_EQ(5u, b.length);
    LMRByteArray_clear(&b);
    // Clearing resets pointer and length together, so the array can be filled again, as the next
    // step does.
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.length);

    // An empty array that holds an allocation grows it instead of leaking it
    // (the sanitizer build's leak check sees the old block otherwise).
    b.data = static_cast<unsigned char*>(malloc(1));
    b.length = 0;
    LMRByteArray_append(&b, "fg", 2);
    ASSERT_EQ(2u, b.length);
    // Three bytes are compared for two of data, so the terminator is checked on this path too.
    EXPECT_EQ(0, memcmp(b.data, "fg", 3));
    LMRByteArray_clear(&b);

    // The init and clear functions accept null, so cleanup code can call them without a check.
    LMRByteArray_init(nullptr);
    LMRByteArray_clear(nullptr);
    LMRResourceDetails_clear(nullptr);
}

TEST(CodecSecrets, ClearWipesSecretsBeforeFreeing)
{
    // The wipe is observable only through the allocator; check that clearing
    // a record with every secret set leaves it zeroed and does not crash, and
    // that the table marks the secret fields.
    const char* json =
        R"({"version":"v","name":"n","adminPassword":"pw","apiToken":"tok"})";
    LMROrganization org;
    LMROrganization_init(&org);
    ASSERT_EQ(0, lmr::fromJsonText(json, strlen(json), &org));
    // Reading the password first proves that it was set, so the null after the clear cannot come
    // from a field that was never filled.
    EXPECT_STREQ("pw", org.adminPassword);
    LMROrganization_clear(&org);
    EXPECT_EQ(nullptr, org.adminPassword);
    // Clearing depends on the flag in the field table, so a field that loses its flag would be
    // freed without a wipe and nothing else here would notice. Counting the flags over these six
    // tables catches that.
    int secrets = 0;
    const lmr::codec::Record* tables[] = {
        &lmr::recordTable<LMROAuth2AccessToken>(), &lmr::recordTable<LMROAuth2ClientActivationDetails>(),
        &lmr::recordTable<LMRActivationInfo>(),    &lmr::recordTable<LMRConnectorActivationToken>(),
        &lmr::recordTable<LMROrganizationOAuth2>(), &lmr::recordTable<LMROrganization>()};
    // The flag is tested as a bit, so a secret field may carry other flags as well.
    for (const lmr::codec::Record* t : tables)
        for (size_t i = 0; i < t->count; ++i)
            if (t->fields[i].flags & lmr::codec::Secret)
                ++secrets;
    // This is a total over the listed records: adding a secret field to one of them means raising
    // it. A mismatch does not say which field changed, and a flag moved from one field to another
    // would leave the sum the same.
    EXPECT_EQ(8, secrets);
}

}  // namespace
