// The signed-in user's operations against the test identity service's
// catalogue: one row per export and case, the ETag flow of a read, and the
// five calls of the desktop application as it makes them.
#include <unistd.h>

#include <cinttypes>

#include "tests/api/operations_fixture.h"

namespace {

using namespace LmrTest;

// Chosen so that filters show: one desktop, two VOZA entries of which one is hidden, and one DATA
// entry. A VOZA read thus gives two items, or one when hidden ones are left out. The icon text of
// r1 decodes to the eight bytes compared further down.
const char* const kResources =
    "[{\"id\":\"r1\",\"name\":\"Desktop\",\"type\":\"PANOPTRA\",\"launchUrl\":\"https://vdi.example/d\","
    "\"iconUrl\":\"https://vdi.example/d.png\",\"icon\":\"iVBORw0KGgo=\",\"poolname\":\"Pool A\","
    "\"panoptraBroker\":\"broker.example\",\"protocolLevels\":[\"BLAST\",\"RDP\"]},"
    "{\"id\":\"r2\",\"name\":\"Mail\",\"type\":\"VOZA\",\"launchUrl\":\"https://mail.example\","
    "\"iconUrl\":\"https://mail.example/i.png\"},"
    "{\"id\":\"r3\",\"name\":\"Hidden\",\"type\":\"VOZA\",\"resourceDetailsPref\":{\"resourceHidden\":true}},"
    "{\"id\":\"r4\",\"name\":\"Files\",\"type\":\"DATA\"}]";

// Fills the service's catalogue before each test and leaves session, service and request log to
// the base fixture. Tests that need other data replace a whole top-level entry with set().
class UserOperations : public Operations {
protected:
    void SetUp() override
    {
        // Has to come first, as set() works on the service that the base fixture provides. The
        // values differ on purpose: the device status is not the one an unknown text falls back
        // to, and moduleEnabled and moduleEntitled are opposite for VOZA, so mixed-up fields are
        // noticed.
        Operations::SetUp();
        set("resources", kResources);
        set("availabilities", "{\"VOZA\":true,\"PANOPTRA\":false,\"DATA\":true}");
        set("entitlementsByType", "{\"VOZA\":{\"moduleEnabled\":true,\"moduleEntitled\":false},"
                                  "\"DATA\":{\"moduleEnabled\":true,\"moduleEntitled\":true}}");
        set("applications", "[{\"id\":\"app-1\",\"name\":\"Mail\",\"type\":\"SaaS\",\"launchUrl\":\"https://mail.example\"},"
                            "{\"id\":\"app-2\",\"name\":\"Paint\",\"type\":\"Cappora\",\"guid\":\"g-2\"}]");
        set("users", "{\"alice\":{\"deviceStatus\":\"PENDING_DELETE\",\"appStates\":{\"app-1\":\"Activated\"},"
                     "\"info\":{\"firstName\":\"Alice\",\"lastName\":\"Liddell\"}}}");
        set("saml", "{\"bad\":\"not base64!\"}");
    }
};

// Table of calls with the expected result and the request the service should have seen: method,
// target, If-None-Match, body and status. Rows with an empty method and status 0 are refused by
// the library before a request is made. The rows share the records below and run in order, so a
// row that refills a container clears it first.
TEST_F(UserOperations, OneRowPerExportAndCase)
{
    // The records have to be initialized before the first call, since the calls and the clear
    // functions read their pointers. They are cleared once more after the table.
    LMRUserInfo info;
    LMRUserDeviceStatus status;
    LMRResourceDetailsArrayContainer resources;
    LMRModuleAvailByTypeArrayContainer avail;
    LMREntitlementByTypeArrayContainer entitled;
    LMRApplicationArrayContainer apps;
    LMRUserInfo_init(&info);
    LMRUserDeviceStatus_init(&status);
    LMRResourceDetailsArrayContainer_init(&resources);
    LMRModuleAvailByTypeArrayContainer_init(&avail);
    LMREntitlementByTypeArrayContainer_init(&entitled);
    LMRApplicationArrayContainer_init(&apps);
    // Shared by the rows that return a string. take() consumes it, and the row then sets it to
    // null, so that no later row meets an old pointer.
    char* text = nullptr;

    LMRInstalledFlarionItem word;
    LMRInstalledFlarionItem_init(&word);
    word.displayName = strdup("Word");
    word.itemType = LMR_FLARION_ITEM_APP;
    // One backslash in memory. The expected body has it doubled, as JSON requires, and the C++
    // literal doubles it again.
    word.linkTarget = strdup("C:\\word.exe");
    LMRFlarionResourceDetails flarion;
    LMRFlarionResourceDetails_init(&flarion);
    flarion.host = strdup("rdsh.example");
    flarion.port = strdup("3389");
    flarion.os = strdup("Windows");
    flarion.protocol = strdup("RDP");
    flarion.available = 1;
    flarion.panoptraPoolDN = strdup("cn=pool");
    flarion.certThumbprint = strdup("ab12");
    // Passing null as the array starts a new one.
    flarion.installedApps = LMRInstalledFlarionItemPtrArray_append(nullptr, &word);

    // 99 is no member of the enumeration and has no text to put into a request.
    const LMRResourceType voza = LMR_RESOURCE_VOZA, bogus = static_cast<LMRResourceType>(99);
    const LMRResourceType vozaData[] = {LMR_RESOURCE_VOZA, LMR_RESOURCE_DATA};
    // Unknown types stand in the middle and at the end. A list that wrote its comma after every
    // entry would then end in one; the expected query is PANOPTRA%2CVOZA.
    const LMRResourceType withBogus[] = {LMR_RESOURCE_PANOPTRA, bogus, LMR_RESOURCE_VOZA, bogus};
    const LMRApplicationType saas = LMR_APPLICATION_SAAS;
    // Like badState below, a value outside the enumeration. Such calls have to fail with -1, not
    // go out with the filter left off.
    const LMRApplicationType badType = static_cast<LMRApplicationType>(4);
    const LMRApplicationState activated = LMR_APPLICATION_STATE_ACTIVATED;
    const LMRApplicationState badState = static_cast<LMRApplicationState>(2);
    uint64_t before = 0, after = 0;

    // Releases what earlier rows read. The read functions expect an empty container, so a row that
    // reads into a used one calls this first.
    auto clearAll = [&] {
        LMRResourceDetailsArrayContainer_clear(&resources);
        LMRModuleAvailByTypeArrayContainer_clear(&avail);
        LMREntitlementByTypeArrayContainer_clear(&entitled);
        LMRApplicationArrayContainer_clear(&apps);
    };

    // The row beyond 2^53 sends 18446744073709551615, which is 2^64 - 1, and wants all its digits
    // back; on a way through a double it would be rounded to 18446744073709551616. The SAML row
    // marked "bad" shows that a 200 can still end in -1, when the content cannot be decoded.
    run({
        {"user info", [&] {
             // The catalogue gives Alice just her two names. Address, user name and unique id are
             // filled in by the service.
             const int rc = LMRGetUserInfo(&user, 1, &info);
             EXPECT_EQ("Alice", str(info.firstName));
             EXPECT_EQ("Liddell", str(info.lastName));
             EXPECT_EQ("alice@acme.example", str(info.email));
             EXPECT_EQ("alice", str(info.username));
             EXPECT_EQ("uid-alice", str(info.uniqueId));
             EXPECT_EQ(LMR_PRIVILEGE_USER, info.privilege);
             return rc;
         }, 0, "GET", "user/info?mask_status=true", "", "", 200},
        {"user info, no mask", [&] { return LMRGetUserInfo(&user, 0, &info); }, 0, "GET", "user/info?mask_status=false",
         "", "", 200},
        {"user info without a record", [&] { return LMRGetUserInfo(&user, 1, nullptr); }, -1, "", "", "", "", 0},
        {"device status", [&] {
             const int rc = LMRGetDeviceStatus(&user, &status);
             EXPECT_EQ(LMR_DEVICE_PENDING_DELETE, status.status);
             return rc;
         }, 0, "GET", "user/devices/status", "", "", 200},
        {"device status without a session", [&] { return LMRGetDeviceStatus(nullptr, &status); }, -1, "", "", "", "", 0},
        {"launcher, recognised types only and no trailing comma", [&] {
             // Four types are passed and two are recognized. The answer has three items: r1, r2
             // and the hidden r3, which is included because mask_status is 0. The DATA entry r4 is
             // filtered out.
             const int rc = LMRGetLauncherResources(&user, 0, withBogus, 4, nullptr, &resources);
             EXPECT_NE(nullptr, resources.etag);
             // Item lists end with a null pointer. The chain stops at the first null, so a short
             // list fails the check without being read past its end.
             EXPECT_TRUE(resources.items && resources.items[0] && resources.items[1] && resources.items[2] &&
                         !resources.items[3]);
             if (resources.items && resources.items[0]) {
                 EXPECT_EQ("Desktop", str(resources.items[0]->name));
                 EXPECT_EQ(LMR_RESOURCE_PANOPTRA, resources.items[0]->type);
                 EXPECT_EQ("Pool A", str(resources.items[0]->panoptra.poolname));
             }
             return rc;
         }, 0, "GET", "user/resources/launcher?mask_status=false&types=PANOPTRA%2CVOZA", "", "", 200},
        {"launcher, mask_status leaves out hidden ones", [&] {
             // The same list for VOZA with mask_status 1 leaves r2 alone, since r3 is hidden. The
             // ETag sent does not match, so the answer is a full 200.
             clearAll();
             const int rc = LMRGetLauncherResources(&user, 1, &voza, 1, "\"old\"", &resources);
             EXPECT_TRUE(resources.items && resources.items[0] && !resources.items[1]);
             return rc;
         }, 0, "GET", "user/resources/launcher?mask_status=true&types=VOZA", "\"old\"", "", 200},
        {"launcher with count 0", [&] { return LMRGetLauncherResources(&user, 0, &voza, 0, nullptr, &resources); }, -1,
         "", "", "", "", 0},
        {"launcher with a negative count", [&] { return LMRGetLauncherResources(&user, 0, &voza, -2, nullptr, &resources); },
         -1, "", "", "", "", 0},
        {"launcher without a recognised type", [&] { return LMRGetLauncherResources(&user, 0, &bogus, 1, nullptr, &resources); },
         -1, "", "", "", "", 0},
        {"launcher without types", [&] { return LMRGetLauncherResources(&user, 0, nullptr, 1, nullptr, &resources); }, -1,
         "", "", "", "", 0},
        {"availabilities", [&] {
             // The catalogue has three modules and two are asked for. They come back in the order
             // asked, with PANOPTRA left out.
             const int rc = LMRGetModuleAvailByType(&user, 1, vozaData, 2, nullptr, &avail);
             EXPECT_TRUE(avail.items && avail.items[0] && avail.items[1] && !avail.items[2]);
             if (avail.items && avail.items[0] && avail.items[1]) {
                 EXPECT_EQ(LMR_RESOURCE_VOZA, avail.items[0]->type);
                 EXPECT_EQ(1, avail.items[0]->available);
                 EXPECT_EQ(LMR_RESOURCE_DATA, avail.items[1]->type);
             }
             return rc;
         }, 0, "GET", "user/resources/module?mask_status=true&types=VOZA%2CDATA", "", "", 200},
        {"availabilities without types", [&] {
             // Without types this call asks for all modules and leaves the parameter out of the
             // query, whereas the launcher call refuses a missing list. A negative count is an
             // error in both.
             clearAll();
             const int rc = LMRGetModuleAvailByType(&user, 0, nullptr, 0, nullptr, &avail);
             EXPECT_TRUE(avail.items && avail.items[0] && avail.items[1] && avail.items[2] && !avail.items[3]);
             return rc;
         }, 0, "GET", "user/resources/module?mask_status=false", "", "", 200},
        {"availabilities with a negative count", [&] { return LMRGetModuleAvailByType(&user, 0, vozaData, -1, nullptr, &avail); },
         -1, "", "", "", "", 0},
        {"entitlements", [&] {
             // One entry for the one type asked for; 1 and 0 show that the two flags are read from
             // their own members.
             const int rc = LMRGetEntitlementsByType(&user, 0, &voza, 1, nullptr, &entitled);
             EXPECT_TRUE(entitled.items && entitled.items[0] && !entitled.items[1]);
             if (entitled.items && entitled.items[0]) {
                 EXPECT_EQ(LMR_RESOURCE_VOZA, entitled.items[0]->type);
                 EXPECT_EQ(1, entitled.items[0]->entitlement.moduleEnabled);
                 EXPECT_EQ(0, entitled.items[0]->entitlement.moduleEntitled);
             }
             return rc;
         }, 0, "GET", "user/resources/entitlement?mask_status=false&types=VOZA", "", "", 200},
        {"one-time token", [&] {
             // The whole address is one parameter value, so its own ":", "/", "?" and "=" are
             // encoded along with the space. Otherwise "?a=1" would look like part of the outer
             // query.
             const int rc = LMRGenerateOneTimeAccessToken(&user, "https://vdi.example/d?a=1 b", &text);
             EXPECT_EQ(0u, take(text).find("ota-"));
             text = nullptr;
             return rc;
         }, 0, "GET", "user/resources/ota?resource=https%3A%2F%2Fvdi.example%2Fd%3Fa%3D1%20b", "", "", 200, 1,
         [&](const std::vector<RequestRecord>&) {
             // The service logs the address after decoding, so this shows that it arrives exactly
             // as the caller gave it.
             EXPECT_NE(std::string::npos, catalogue().find("\"otaLog\":[\"https://vdi.example/d?a=1 b\"]"));
         }},
        {"one-time token without a resource", [&] { return LMRGenerateOneTimeAccessToken(&user, nullptr, &text); }, -1, "",
         "", "", "", 0},
        {"Flarion configuration", [&] { return LMRModifyFlarionConfig(&user, &flarion, "u 1"); }, 0, "PUT",
         "user/resources/flarion/config?uuid=u%201", "",
         "{\"host\":\"rdsh.example\",\"os\":\"Windows\",\"port\":\"3389\",\"protocol\":\"RDP\",\"available\":true,"
         "\"panoptraPoolDN\":\"cn=pool\",\"certThumbprint\":\"ab12\",\"installedApps\":[{\"displayName\":\"Word\","
         "\"itemType\":\"app\",\"linkTarget\":\"C:\\\\word.exe\"}]}",
         204},
        {"Flarion configuration without uuid", [&] { return LMRModifyFlarionConfig(&user, &flarion, nullptr); }, 0, "PUT",
         "user/resources/flarion/config", "",
         "{\"host\":\"rdsh.example\",\"os\":\"Windows\",\"port\":\"3389\",\"protocol\":\"RDP\",\"available\":true,"
         "\"panoptraPoolDN\":\"cn=pool\",\"certThumbprint\":\"ab12\",\"installedApps\":[{\"displayName\":\"Word\","
         "\"itemType\":\"app\",\"linkTarget\":\"C:\\\\word.exe\"}]}",
         204},
        {"applications by type and state", [&] {
             // Type and state are both sent to the service. app-1 fits because it is SaaS and
             // listed as Activated for Alice; app-2 has another type and no state.
             const int rc = LMRGetApplications(&user, &saas, &activated, "\"e1\"", &apps);
             EXPECT_TRUE(apps.items && apps.items[0] && !apps.items[1]);
             if (apps.items && apps.items[0]) {
                 EXPECT_EQ("app-1", str(apps.items[0]->id));
                 EXPECT_EQ("https://mail.example", str(apps.items[0]->launchUrl));
                 EXPECT_EQ(1, apps.items[0]->activationState);
             }
             EXPECT_NE(nullptr, apps.etag);
             return rc;
         }, 0, "GET", "user/applications?type=SaaS&state=Activated", "\"e1\"", "", 200},
        {"applications without filters", [&] {
             // Null filters are left out of the query altogether, and both applications come back.
             clearAll();
             const int rc = LMRGetApplications(&user, nullptr, nullptr, nullptr, &apps);
             EXPECT_TRUE(apps.items && apps.items[0] && apps.items[1] && !apps.items[2]);
             return rc;
         }, 0, "GET", "user/applications", "", "", 200},
        {"applications with a type without text", [&] { return LMRGetApplications(&user, &badType, nullptr, nullptr, &apps); },
         -1, "", "", "", "", 0},
        {"activation state", [&] { return LMRChangeApplicationActivationState(&user, "app-2", LMR_APPLICATION_STATE_NOT_ACTIVATED); },
         0, "PUT", "user/applications/app-2?state=NotActivated", "", "", 204},
        {"activation state 2", [&] { return LMRChangeApplicationActivationState(&user, "app-2", badState); }, -1, "", "", "",
         "", 0},
        {"activation state of an empty id", [&] { return LMRChangeApplicationActivationState(&user, "", activated); }, -1, "",
         "", "", "", 0},
        {"activation state of ..", [&] { return LMRChangeApplicationActivationState(&user, "..", activated); }, -1, "", "",
         "", "", 0},
        {"SAML text", [&] {
             // The service sends the text as base64 and the call returns it decoded.
             const int rc = LMRGetApplicationSAML(&user, "app-1", &text);
             EXPECT_EQ("<saml app=\"app-1\" user=\"alice\"/>", take(text));
             text = nullptr;
             return rc;
         }, 0, "GET", "user/applications/saml/app-1", "", "", 200},
        {"SAML text that is not base64", [&] {
             // Starts from a pointer that is not null, to show that a failed call resets the
             // result. The call overwrites the pointer without releasing it, so the old string is
             // kept in stale and freed here.
             text = strdup("stale");
             char* stale = text;
             const int rc = LMRGetApplicationSAML(&user, "bad", &text);
             EXPECT_EQ(nullptr, text);
             free(stale);
             return rc;
         }, -1, "GET", "user/applications/saml/bad", "", "", 200},
        {"usage event", [&] { return LMRLogEvent(&user, "app-1", LMR_EVENT_APP_CLOSED, 1700000000123ull); }, 0, "POST",
         "user/applications/logging", "", "{\"appId\":\"app-1\",\"millies\":1700000000123,\"eventType\":\"appClosed\"}", 204},
        {"usage event beyond 2^53", [&] { return LMRLogEvent(&user, "app-1", LMR_EVENT_APP_LAUNCHED, 18446744073709551615ull); },
         0, "POST", "user/applications/logging", "",
         "{\"appId\":\"app-1\",\"millies\":18446744073709551615,\"eventType\":\"appLaunched\"}", 204},
        {"usage event now", [&] {
             // A time of 0 means now. The call is enclosed by two clock readings, and the check
             // below wants the sent time between them, both ends included.
             before = LMRGetMilliTime();
             const int rc = LMRLogEvent(&user, "app-2", LMR_EVENT_APP_LAUNCHED, 0);
             after = LMRGetMilliTime();
             return rc;
         }, 0, "POST", "user/applications/logging", "", "*", 204, 1,
         [&](const std::vector<RequestRecord>& log) {
             const RequestRecord& r = log[0];
             uint64_t sent = 0;
             // The body depends on the clock, so the row accepts any body and the number is read
             // out here. The format also fixes the order of the members in front of it.
             ASSERT_EQ(1, sscanf(r.body.c_str(), "{\"appId\":\"app-2\",\"millies\":%" SCNu64 ",\"eventType\":\"appLaunched\"}",
                                 &sent))
                 << r.body;
             EXPECT_LE(before, sent);
             EXPECT_GE(after, sent);
         }},
        {"usage event of another type", [&] { return LMRLogEvent(&user, "app-1", static_cast<LMREventType>(2), 1); }, -1, "",
         "", "", "", 0},
    });
    // The usage log holds what the service read.
    EXPECT_NE(std::string::npos, catalogue().find("\"eventType\":\"appClosed\",\"user\":\"alice\""));

    clearAll();
    // These two and the Flarion records are not part of clearAll, because no row needs them
    // emptied in between.
    LMRUserInfo_clear(&info);
    LMRUserDeviceStatus_clear(&status);
    LMRFlarionResourceDetails_clear(&flarion);
    LMRInstalledFlarionItem_clear(&word);
}

// A 304 is returned as a result of its own and leaves the caller's container untouched, so the
// caller can go on using the list it has. A 200 fills the container anew, which is why it has to
// be cleared before.
TEST_F(UserOperations, ReadsKeepTheirContainerOnNotModified)
{
    const LMRResourceType voza = LMR_RESOURCE_VOZA;
    LMRResourceDetailsArrayContainer list;
    LMRResourceDetailsArrayContainer_init(&list);
    ASSERT_EQ(0, LMRGetLauncherResources(&user, 0, &voza, 1, nullptr, &list));
    ASSERT_NE(nullptr, list.etag);
    // A copy, because the one in the list is released by the clear below while its value is still
    // needed for the next request.
    const std::string etag = list.etag;
    EXPECT_EQ('"', etag.front());
    EXPECT_EQ('"', etag.back());
    // Kept to compare addresses: a list that was released and read again would have the same
    // content but could not be told from an untouched one otherwise.
    LMRResourceDetails** items = list.items;

    // The same read with its ETag: 304, the container as it was.
    service.clearRequests();
    // The list's own ETag is passed in together with the list as the output. The string has to
    // stay valid until the request has been built.
    EXPECT_EQ(304, LMRGetLauncherResources(&user, 0, &voza, 1, list.etag, &list));
    EXPECT_EQ(items, list.items);
    EXPECT_EQ(etag, str(list.etag));
    ASSERT_EQ(1u, logged().size());
    // The ETag goes back byte for byte, with the quotes it came with.
    EXPECT_EQ(etag, logged()[0].header("If-None-Match"));

    // A change on the service: 200 and a new ETag (the caller clears the
    // container before reusing it).
    set("resources", "[{\"id\":\"r9\",\"name\":\"New\",\"type\":\"VOZA\"}]");
    LMRResourceDetailsArrayContainer_clear(&list);
    // The old ETag no longer matches, so the same request now brings the new list.
    EXPECT_EQ(0, LMRGetLauncherResources(&user, 0, &voza, 1, etag.c_str(), &list));
    ASSERT_NE(nullptr, list.etag);
    EXPECT_NE(etag, list.etag);
    ASSERT_TRUE(list.items && list.items[0] && !list.items[1]);
    EXPECT_EQ("New", str(list.items[0]->name));

    // 304 on demand, and an envelope without its status members (read as it comes).
    LMRModuleAvailByTypeArrayContainer avail;
    LMRModuleAvailByTypeArrayContainer_init(&avail);
    // The fault applies to one request to this path, after which the service answers normally
    // again. The container is empty here, and a 304 must not put anything into it, not even an
    // ETag.
    service.fault("not-modified", std::string(kRest) + "user/resources/module", 1);
    EXPECT_EQ(304, LMRGetModuleAvailByType(&user, 0, nullptr, 0, "\"x\"", &avail));
    EXPECT_EQ(nullptr, avail.items);
    EXPECT_EQ(nullptr, avail.etag);
    service.fault("envelope-bare", std::string(kRest) + "user/resources/module", 1);
    // An envelope that lacks its status members is not taken for an error: the result is 0 and the
    // items are read.
    EXPECT_EQ(0, LMRGetModuleAvailByType(&user, 0, nullptr, 0, nullptr, &avail));
    EXPECT_NE(nullptr, avail.items);
    LMRModuleAvailByTypeArrayContainer_clear(&avail);
    LMRResourceDetailsArrayContainer_clear(&list);
}

// An error status is returned as it is and a reply that cannot be read gives -1. In both cases the
// fields already in the record must keep their values, as nothing is written before the reply has
// been understood.
TEST_F(UserOperations, FailuresLeaveRecordsAlone)
{
    // No valid session: 401 with the body as last error; a reply that is not
    // an envelope: -1.
    LMRUserSession nobody;
    LMRUserSession_init(&nobody);
    // Built by hand instead of by signing in. The organization is needed for the host name, so
    // that the request reaches the service and is turned down there.
    nobody.orgName = strdup("acme");
    nobody.sessionToken = strdup("forged");
    LMRUserInfo info;
    LMRUserInfo_init(&info);
    // A marker that the catalogue does not contain. If it is still there afterwards, the failed
    // call has not touched the field.
    info.email = strdup("kept@example");
    EXPECT_EQ(401, LMRGetUserInfo(&nobody, 1, &info));
    EXPECT_NE(std::string::npos, take(LMRGetLastErrorMsg(&nobody)).find("session token required"));
    EXPECT_EQ("kept@example", str(info.email));
    LMRUserSession_clear(&nobody);

    service.fault("not-json", std::string(kRest) + "user/info", 1);
    EXPECT_EQ(-1, LMRGetUserInfo(&user, 1, &info));
    EXPECT_EQ("kept@example", str(info.email));
    // The other direction: a field that was empty stays empty, so no half-read record is left
    // behind.
    EXPECT_EQ(nullptr, info.firstName);
    LMRUserInfo_clear(&info);
}

// What the desktop application calls, as it calls them.
TEST_F(UserOperations, TheApplicationsCalls)
{
    // Device status per text; an unknown text reads as ACTIVE.
    const struct {
        // The text the service sends, paired with the value the application gets to see.
        const char* text;
        int status;
    } statuses[] = {{"ACTIVE", LMR_DEVICE_ACTIVE},
                    {"PENDING_DELETE", LMR_DEVICE_PENDING_DELETE},
                    {"DELETED", LMR_DEVICE_DELETED},
                    {"REVOKED", LMR_DEVICE_ACTIVE}};
    for (const auto& s : statuses) {
        SCOPED_TRACE(s.text);
        set("users", std::string("{\"alice\":{\"deviceStatus\":\"") + s.text + "\"}}");
        LMRUserDeviceStatus status;
        LMRUserDeviceStatus_init(&status);
        // None of the expected values, so a call that returned 0 without writing the status would
        // be caught.
        status.status = 7;
        EXPECT_EQ(0, LMRGetDeviceStatus(&user, &status));
        EXPECT_EQ(s.status, status.status);
        LMRUserDeviceStatus_clear(&status);
    }

    // Launchable resources of one type: names, launch and icon URLs, the
    // icon's bytes and the type's details.
    const LMRResourceType panoptra = LMR_RESOURCE_PANOPTRA;
    LMRResourceDetailsArrayContainer list;
    LMRResourceDetailsArrayContainer_init(&list);
    ASSERT_EQ(0, LMRGetLauncherResources(&user, 0, &panoptra, 1, nullptr, &list));
    // r1 is the one PANOPTRA entry of the catalogue.
    ASSERT_TRUE(list.items && list.items[0] && !list.items[1]);
    const LMRResourceDetails* d = list.items[0];
    EXPECT_EQ("r1", str(d->id));
    EXPECT_EQ("Desktop", str(d->name));
    EXPECT_EQ("https://vdi.example/d", str(d->launchUrl));
    EXPECT_EQ("https://vdi.example/d.png", str(d->iconUrl));
    // The icon is binary and has its own length, so it is compared with memcmp over eight bytes
    // and not as a string.
    ASSERT_EQ(8u, d->icon.length);
    EXPECT_EQ(0, memcmp(d->icon.data, "\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ("broker.example", str(d->panoptra.panoptraBroker));
    // The levels form a null-terminated list in the order of the catalogue: BLAST, then RDP.
    ASSERT_TRUE(d->panoptra.protocolLevels && d->panoptra.protocolLevels[0] && d->panoptra.protocolLevels[1]);
    EXPECT_EQ("RDP", str(d->panoptra.protocolLevels[1]));
    LMRResourceDetailsArrayContainer_clear(&list);

    // The data module's availability, as the sign-in checks it.
    const LMRResourceType data = LMR_RESOURCE_DATA;
    LMRModuleAvailByTypeArrayContainer avail;
    LMRModuleAvailByTypeArrayContainer_init(&avail);
    // Drops the launcher request and the status requests before it, so that logged().at(0) is the
    // one made next.
    service.clearRequests();
    ASSERT_EQ(0, LMRGetModuleAvailByType(&user, 0, &data, 1, nullptr, &avail));
    EXPECT_EQ(std::string(kRest) + "user/resources/module?mask_status=false&types=DATA", logged().at(0).target);
    ASSERT_TRUE(avail.items && avail.items[0] && !avail.items[1]);
    EXPECT_EQ(LMR_RESOURCE_DATA, avail.items[0]->type);
    EXPECT_EQ(1, avail.items[0]->available);
    LMRModuleAvailByTypeArrayContainer_clear(&avail);
    set("availabilities", "{}");
    // Initialized again after the clear, so that the null checked below comes from the reply and
    // not from the earlier read.
    LMRModuleAvailByTypeArrayContainer_init(&avail);
    ASSERT_EQ(0, LMRGetModuleAvailByType(&user, 0, &data, 1, nullptr, &avail));
    EXPECT_EQ(nullptr, avail.items);  // no array: the application assumes access
    LMRModuleAvailByTypeArrayContainer_clear(&avail);

    // User information without "email" keeps the one the record holds.
    set("users", "{\"alice\":{\"info\":{\"email\":null,\"username\":\"alice.l\"}}}");
    LMRUserInfo info;
    LMRUserInfo_init(&info);
    // Allocated because the record owns its strings and releases them when it is cleared. The
    // service sends null for the address, which counts the same as a missing member.
    info.email = strdup("old@example");
    ASSERT_EQ(0, LMRGetUserInfo(&user, 1, &info));
    EXPECT_EQ("old@example", str(info.email));
    EXPECT_EQ("alice.l", str(info.username));
    // The status loop and the last set() replaced Alice's entry, so "Alice" is gone from the
    // catalogue. The service falls back to the user's name.
    EXPECT_EQ("alice", str(info.firstName));
    LMRUserInfo_clear(&info);

    // The one-time token, freed with LMRFree.
    char* token = nullptr;
    ASSERT_EQ(0, LMRGenerateOneTimeAccessToken(&user, "https://vdi.example/d", &token));
    ASSERT_NE(nullptr, token);
    // The prefix "ota-" and 24 more characters.
    EXPECT_EQ(28u, strlen(token));
    LMRFree(token);
}

// Restarts the service and signs in anew, so that the answer cannot come from the old process or
// the old session. The status read afterwards was written by SetUp.
TEST_F(UserOperations, TheCatalogueIsKeptInTheStateFolder)
{
    service.restart();
    LMRUserSession again;
    LMRUserSession_init(&again);
    ASSERT_EQ(0, LMRLoginUser(&again, "acme", nullptr, "c1", "alice"));
    LMRUserDeviceStatus status;
    LMRUserDeviceStatus_init(&status);
    EXPECT_EQ(0, LMRGetDeviceStatus(&again, &status));
    // PENDING_DELETE is telling here: an unknown status reads as ACTIVE, so that value would not
    // show that the stored entry was really found.
    EXPECT_EQ(LMR_DEVICE_PENDING_DELETE, status.status);
    LMRUserSession_clear(&again);
}

}  // namespace
