// The administration operations against the test identity service's
// catalogue on an administrator's session: one row per export and case, the
// ETag flows (reads, modifications, adds that follow a Location), a user's
// session refused, a new organisation, and the verbose trace.
#include <unistd.h>

#include <cstdio>

#include "tests/api/operations_fixture.h"

namespace {

using namespace LmrTest;

// Puts a backslash before each double quote, so an etag can stand inside a JSON string of an
// expected body: the five characters "ab1" with their quotes become \"ab1\". Other characters, a
// backslash among them, pass through unchanged, so this serves etags whose one special character
// is the quote. An empty etag gives an empty string.
std::string escaped(const std::string& etag)
{
    std::string out;
    for (char c : etag)
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

// Seeds two applications and one user before each test. The two differ in type, subscription and
// alice's state, so that a filter on any of these picks out exactly one of them, and the tests can
// check which one came back.
class AdminOperations : public Operations {
protected:
    // The catalogue is part of the expectations further down: type Cappora must give a2 alone,
    // state Activated a1 alone, and start 1 with size 1 the second entry, a2. A third application
    // or another order here would break those rows.
    void SetUp() override
    {
        // An override replaces the base's SetUp, so GoogleTest would not run it by itself; it has
        // to be called here, before the data of this fixture is set.
        Operations::SetUp();
        set("applications",
            "[{\"id\":\"a1\",\"name\":\"Mail\",\"type\":\"SaaS\",\"launchUrl\":\"https://mail.example\",\"subscribed\":true},"
            "{\"id\":\"a2\",\"name\":\"Paint\",\"type\":\"Cappora\",\"guid\":\"g-2\",\"appVersion\":\"1.0\"}]");
        set("users", "{\"alice\":{\"appStates\":{\"a1\":\"Activated\"}}}");
    }
};

// The rows form one story and run in the order written: later rows read what earlier ones created,
// both on the service and in the records below. The ids show it, with one running number across
// all kinds: app-1, u-2, g-3, idp-4, idp-5, idp-6, map-7. A new row that creates such an object
// shifts the number of those after it, and the literals there must follow.
TEST_F(AdminOperations, OneRowPerExportAndCase)
{
    // The records live outside the table because the lambdas hold references to them: one row
    // fills a record and a later one modifies it and sends it back.
    LMRApplicationArrayContainer apps;
    LMRApplication app, added, newApp;
    LMRApplicationLicense licence, licenceResult, newLicence;
    LMREntitlementContainer ent;
    LMRSyncUserArrayContainer users;
    LMRSyncGroupArrayContainer groups;
    LMRSyncAttributeDescriptionArrayContainer attrs;
    LMRSyncAttributeDescription attr, attrResult;
    LMRIdentityProviderArrayContainer idps;
    LMRIdentityProvider saml, openid, service_, idpResult, idp;
    LMRFederationMapArrayContainer maps;
    LMRFederationMap map, mapResult, oneMap;
    LMRDirectoryConfig dir;
    LMROrganization org, orgResult;
    LMROrganizationOAuth2 org2, org2Result;
    LMRSyncUser syncUser;
    LMRSyncGroup syncGroup;
    // Several rows read into the same record without clearing it in between, so a call meets
    // either an initialised record or the result of an earlier one. Initialising them all here
    // keeps the first read from meeting indeterminate pointers.
    LMRApplicationArrayContainer_init(&apps);
    LMRApplication_init(&app);
    LMRApplication_init(&added);
    LMRApplication_init(&newApp);
    LMRApplicationLicense_init(&licence);
    LMRApplicationLicense_init(&licenceResult);
    LMRApplicationLicense_init(&newLicence);
    LMREntitlementContainer_init(&ent);
    LMRSyncUserArrayContainer_init(&users);
    LMRSyncGroupArrayContainer_init(&groups);
    LMRSyncAttributeDescriptionArrayContainer_init(&attrs);
    LMRSyncAttributeDescription_init(&attr);
    LMRSyncAttributeDescription_init(&attrResult);
    LMRIdentityProviderArrayContainer_init(&idps);
    for (LMRIdentityProvider* p : {&saml, &openid, &service_, &idpResult, &idp})
        LMRIdentityProvider_init(p);
    LMRFederationMapArrayContainer_init(&maps);
    LMRFederationMap_init(&map);
    LMRFederationMap_init(&mapResult);
    LMRFederationMap_init(&oneMap);
    LMRDirectoryConfig_init(&dir);
    LMROrganization_init(&org);
    LMROrganization_init(&orgResult);
    LMROrganizationOAuth2_init(&org2);
    LMROrganizationOAuth2_init(&org2Result);
    LMRSyncUser_init(&syncUser);
    LMRSyncGroup_init(&syncGroup);
    // Receives the ids of the find calls. The rows pass it on to take() once it is filled, so it
    // carries nothing that needs a release at the end of the test.
    char* id = nullptr;

    // Text that a record owns is allocated with strdup because the clear calls at the end release
    // it, and because rows replace such a field with free and a new strdup. A literal put here
    // would be passed to free.
    newApp.name = strdup("Notes");
    newApp.description = strdup("Take notes");
    newApp.type = LMR_APPLICATION_SAAS;
    newApp.launchUrl = strdup("https://notes.example");
    newLicence.chargePeriod = 1;
    newLicence.chargeModel = 2;
    newLicence.cost = 9.5;
    newLicence.count = 10;
    newLicence.start = 1700000000000;
    // Sixteen digits, chosen to show lost precision: a 32-bit field cannot hold it, and a number
    // printed with fifteen significant digits would drop the final 3. It is still below 2 to the
    // power of 53, so a double keeps it exactly.
    newLicence.end = 1800000000000123;
    // The name is a literal and the struct lives on the stack, so syncUser must not end up owning
    // either. The code relies on the append below taking its own copy: syncUser is cleared at the
    // end, and after that this attribute's values are released separately.
    LMRSyncAttribute userName = {const_cast<char*>("userName"), nullptr};
    userName.values = LMRStringPtrArray_append(nullptr, "John Doe");
    syncUser.externalId = strdup("jdoe");
    syncUser.attributes = LMRSyncAttributePtrArray_append(nullptr, &userName);
    LMRSyncAttribute groupName = {const_cast<char*>("name"), nullptr};
    groupName.values = LMRStringPtrArray_append(nullptr, "Staff");
    syncGroup.externalId = strdup("staff");
    syncGroup.attributes = LMRSyncAttributePtrArray_append(nullptr, &groupName);
    attr.name = strdup("dept");
    attr.label = strdup("Department");
    attr.required = 1;
    // The kind is set here but does not appear in the body expected for the add. The kind checked
    // on the result must therefore be worked out from what was sent, such as the profile or the
    // fields present.
    saml.name = strdup("Corp SAML");
    saml.profile = strdup("SAML20_POST_SSO");
    saml.kind = LMR_IDP_SAML;
    saml.cert = strdup("MIIC");
    saml.metaDataUrl = strdup("https://idp.corp/meta");
    saml.metaData = strdup("<md/>");
    // Built from literals alone, so there is nothing to release for it later; as with the
    // attributes above, the provider has to hold a copy, since clearing it must not free a
    // literal.
    LMRAttributeMapping mail = {const_cast<char*>("mail"), const_cast<char*>("basic"), const_cast<char*>("email")};
    saml.attributes = LMRAttributeMappingPtrArray_append(nullptr, &mail);
    openid.name = strdup("Corp OIDC");
    openid.profile = strdup("OpenID Connect");
    openid.kind = LMR_IDP_OPENID;
    openid.discoveryUrl = strdup("https://op.corp/.well-known");
    openid.opEndPoint = strdup("https://op.corp/auth");
    service_.name = strdup("Beta");
    service_.profile = strdup("Lumora");
    service_.kind = LMR_IDP_SERVICE;
    service_.orgName = strdup("beta");
    map.idIdentityProvider = strdup("idp-4");
    map.idServiceProvider = strdup("sp-1");
    // This version goes into the body as plain text. The version that comes back in orgResult is a
    // different thing, an etag with its quotes, as the row that adds the organisation checks.
    org.version = strdup("v0");
    org.name = strdup("delta");
    org.adminUserName = strdup("root");
    org.adminFirstName = strdup("Ada");
    org.adminLastName = strdup("Lovelace");
    org.adminEmail = strdup("ada@delta.example");
    org.referrerCode = strdup("ref");
    org.promoCode = strdup("promo");
    org.adminPassword = strdup("s3cret");
    org.apiToken = strdup("tok-123");
    org2.version = strdup("v1");
    org2.name = strdup("epsilon");
    org2.referrerCode = strdup("ref");
    org2.promoCode = strdup("p");
    org2.oauth2ActivationToken = strdup("act-1");

    // The filters are passed by address, with null for no filter, so the constants need names. A
    // null type leaves type= out of the query altogether, as the row with the state alone shows.
    const LMRApplicationType cappora = LMR_APPLICATION_CAPPORA, saas = LMR_APPLICATION_SAAS;
    // A value for which there is no text to put into type=. The row that uses it expects -1 with
    // no method, no target and status 0, so the call has to fail before a request is made.
    const LMRApplicationType badType = static_cast<LMRApplicationType>(4);
    const LMRApplicationState activated = LMR_APPLICATION_STATE_ACTIVATED;
    // A row that sends an etag learns it when its lambda runs, long after the table was built. The
    // table therefore holds the addresses of these two strings, and the lambda fills them before
    // its call. They keep their value until another row writes them, which the row for the stored
    // entitlements makes use of.
    std::string version, body;  // what a row's call expects to be sent
    // A null version becomes an empty string, and index 0 of an empty std::string is the null
    // character. A check such as etagOf(x)[0] against a quote thus fails in the ordinary way when
    // the version is missing instead of reading through a null pointer.
    auto etagOf = [](const char* v) { return std::string(v ? v : ""); };

    // The GET that follows an add's Location: its path, no If-None-Match.
    auto followed = [](const std::string& path) {
        // The path is captured by value because the returned lambda runs after followed() has
        // ended. Entry 0 of the log is the POST and entry 1 the read that follows it, so this
        // check belongs to rows that state a count of 2 requests.
        return [path](const std::vector<RequestRecord>& log) {
            EXPECT_EQ("GET " + std::string(kRest) + path, log[1].method + " " + log[1].target);
            // The record was just created and the caller holds no earlier copy, so a conditional
            // read would make no sense here.
            EXPECT_FALSE(log[1].hasHeader("If-None-Match"));
            EXPECT_EQ(200, log[1].status);
        };
    };

    // A row gives its title, the call, the expected result, then the method, the path below kRest,
    // the etag, the body and the reply's status. Rows that follow a Location add the number of
    // requests and a check on the log. An error status comes back as the call's own result, as in
    // the rows with 404 and 409.
    run({
        // Applications, licences and entitlements.
        {"applications of a type, first page", [&] {
             const int rc = LMRGetApplicationsForOrg(&admin, &cappora, nullptr, 0, 25, nullptr, &apps);
             // Arrays end with a null pointer and carry no count, so a first entry without a
             // second means exactly one. The first test guards against a null array, and the same
             // pattern is used for the other lists.
             EXPECT_TRUE(apps.items && apps.items[0] && !apps.items[1]);
             if (apps.items && apps.items[0]) {
                 EXPECT_EQ("a2", str(apps.items[0]->id));
                 EXPECT_EQ(LMR_APPLICATION_CAPPORA, apps.items[0]->type);
                 EXPECT_EQ("g-2", str(apps.items[0]->package.guid));
             }
             EXPECT_NE(nullptr, apps.etag);
             return rc;
         }, 0, "GET", "admin/applications?type=Cappora&start=0&size=25", "", "", 200},
        {"applications by state only", [&] {
             // A start of -1 and a size of 0 leave the paging out of the query, so the target
             // carries the state and nothing else. A start of 0 is a real value: the first row
             // sends it as start=0.
             const int rc = LMRGetApplicationsForOrg(&admin, nullptr, &activated, -1, 0, nullptr, &apps);
             EXPECT_TRUE(apps.items && apps.items[0] && !apps.items[1] && str(apps.items[0]->id) == "a1");
             return rc;
         }, 0, "GET", "admin/applications?state=Activated", "", "", 200},
        {"applications, second page of one", [&] {
             // The start counts from zero, so start 1 with size 1 skips a1 and returns a2.
             const int rc = LMRGetApplicationsForOrg(&admin, nullptr, nullptr, 1, 1, nullptr, &apps);
             EXPECT_TRUE(apps.items && apps.items[0] && !apps.items[1] && str(apps.items[0]->id) == "a2");
             return rc;
         }, 0, "GET", "admin/applications?start=1&size=1", "", "", 200},
        {"applications of a type without text", [&] {
             return LMRGetApplicationsForOrg(&admin, &badType, nullptr, 0, 25, nullptr, &apps);
         }, -1, "", "", "", "", 0},
        {"a user's applications", [&] {
             // The result depends on the fixture: alice has a1 as Activated, which arrives here as
             // activationState 1, and a1 is the one application of type SaaS.
             const int rc = LMRGetApplicationsForUser(&admin, "alice", &saas, nullptr, nullptr, &apps);
             EXPECT_TRUE(apps.items && apps.items[0] && !apps.items[1]);
             if (apps.items && apps.items[0]) {
                 EXPECT_EQ(1, apps.items[0]->activationState);
             }
             return rc;
         }, 0, "GET", "admin/applications/user/alice?type=SaaS", "", "", 200},
        {"one application", [&] {
             const int rc = LMRGetApplication(&admin, "a1", nullptr, &app);
             EXPECT_EQ("Mail", str(app.name));
             EXPECT_EQ("https://mail.example", str(app.launchUrl));
             // The version is the etag as received, quotes included. It has to stay that way,
             // since it is later sent back unchanged as a header.
             EXPECT_EQ('"', etagOf(app.version)[0]);
             return rc;
         }, 0, "GET", "admin/applications/a1", "", "", 200},
        {"add an application, following its Location", [&] {
             // The result goes into a record of its own, so newApp keeps no id. A later row
             // depends on this when it updates newApp and expects -1.
             const int rc = LMRAddApplication(&admin, &newApp, &added);
             EXPECT_EQ("app-1", str(added.id));
             EXPECT_EQ("Notes", str(added.name));
             EXPECT_EQ('"', etagOf(added.version)[0]);
             return rc;
         }, 0, "POST", "admin/applications", "",
         "{\"name\":\"Notes\",\"description\":\"Take notes\",\"type\":\"SaaS\",\"activationState\":0,"
         "\"activationPolicy\":0,\"launchUrl\":\"https://notes.example\"}",
         201, 2, followed("admin/applications/app-1")},
        {"update an application with its version", [&] {
             // The old name came from the library and is released before it is replaced. The rest
             // of the record stays as read, because the update sends the whole of it and the
             // expected body lists every field that is set.
             free(added.name);
             added.name = strdup("Notes 2");
             version = etagOf(added.version);
             // The version travels twice, as the header and inside the body. In the body its
             // quotes need escaping, so an etag "5" appears as \"5\" between the JSON quotes.
             body = "{\"id\":\"app-1\",\"name\":\"Notes 2\",\"description\":\"Take notes\",\"type\":\"SaaS\","
                    "\"activationState\":0,\"activationPolicy\":0,\"version\":\"" + escaped(version) +
                    "\",\"launchUrl\":\"https://notes.example\"}";
             return LMRUpdateApplication(&admin, &added);
         }, 0, "PUT", "admin/applications/app-1", &version, &body, 204},
        {"update an application without id", [&] { return LMRUpdateApplication(&admin, &newApp); }, -1, "", "", "", "", 0},
        {"subscribe", [&] { return LMRAddApplicationToOrg(&admin, "app-1"); }, 0, "POST",
         "admin/applications/subscribe/app-1", "", "client=c1", 204},
        {"find an application by name and type", [&] {
             // Finds the application under the name given by the update row, so it also shows that
             // the change was stored. The space has to be sent as %20, since the name is a segment
             // of the path.
             const int rc = LMRGetApplicationIdWithAppType(&admin, "Notes 2", &id, "SaaS");
             EXPECT_EQ("app-1", take(id));
             return rc;
         }, 0, "GET", "admin/applications/find/Notes%202?appType=SaaS", "", "", 200},
        {"find an application by name", [&] {
             const int rc = LMRGetApplicationId(&admin, "Paint", &id);
             EXPECT_EQ("a2", take(id));
             return rc;
         }, 0, "GET", "admin/applications/find/Paint", "", "", 200},
        {"find nothing", [&] {
             // Starts with an old pointer in id to show that a failed search resets it to null.
             // The call must not free the old value, which is why a second pointer keeps it and
             // the row releases it itself.
             id = strdup("stale");
             char* stale = id;
             const int rc = LMRGetApplicationId(&admin, "Nothing", &id);
             EXPECT_EQ(nullptr, id);
             free(stale);
             return rc;
         }, 404, "GET", "admin/applications/find/Nothing", "", "", 404},
        {"add a licence", [&] {
             const int rc = LMRAddApplicationLicense(&admin, "a1", &newLicence, &licenceResult);
             // The value is compared after the full round trip: written as JSON in the POST,
             // stored, and read back by the GET that follows. A rounding at any of these steps
             // would show here.
             EXPECT_EQ(1800000000000123, licenceResult.end);
             EXPECT_EQ(9.5, licenceResult.cost);
             EXPECT_NE(nullptr, licenceResult.version);
             return rc;
         }, 0, "POST", "admin/applications/license/a1", "",
         "{\"chargePeriod\":1,\"chargeModel\":2,\"cost\":9.5,\"count\":10,\"start\":1700000000000,"
         "\"end\":1800000000000123}",
         201, 2, followed("admin/applications/license/a1")},
        {"read the licence", [&] {
             const int rc = LMRGetApplicationLicense(&admin, "a1", nullptr, &licence);
             EXPECT_EQ(1700000000000, licence.start);
             EXPECT_EQ(10, licence.count);
             // Nothing changed between the add and this read, so the version kept from the add's
             // follow-up read must be the same etag.
             EXPECT_EQ(etagOf(licenceResult.version), etagOf(licence.version));
             return rc;
         }, 0, "GET", "admin/applications/license/a1", "", "", 200},
        {"modify the licence", [&] {
             // One field is changed in the record just read, and the other fields go back as they
             // came. The long end value is thereby written a second time, now from a parsed
             // number.
             licence.count = 20;
             version = etagOf(licence.version);
             body = "{\"version\":\"" + escaped(version) +
                    "\",\"chargePeriod\":1,\"chargeModel\":2,\"cost\":9.5,\"count\":20,\"start\":1700000000000,"
                    "\"end\":1800000000000123}";
             return LMRModifyApplicationLicense(&admin, "a1", &licence);
         }, 0, "PUT", "admin/applications/license/a1", &version, &body, 204},
        {"delete the licence", [&] { return LMRDeleteApplicationLicense(&admin, "a1"); }, 0, "DELETE",
         "admin/applications/license/a1", "", "", 204},
        {"entitlements, none yet", [&] {
             // Without entitlements the arrays stay null, yet there is already a version. The next
             // row needs it to make its first modification conditional, and it can assign both
             // arrays without releasing anything.
             const int rc = LMRGetEntitlements(&admin, "a1", nullptr, &ent);
             EXPECT_EQ(nullptr, ent.groupEntitlements);
             EXPECT_EQ(nullptr, ent.userEntitlements);
             EXPECT_NE(nullptr, ent.version);
             return rc;
         }, 0, "GET", "admin/entitlements/a1", "", "", 200},
        {"modify entitlements", [&] {
             // The first member is the kind: 1 goes out as groupId, 0 as userId. The third and
             // fourth are negative and activationPolicy. The null comment of the user entry is
             // left out of the body rather than sent as null. Both structs end with this row, so
             // ent has to hold copies of them.
             LMREntitlement g = {1, const_cast<char*>("g1"), 0, 0, const_cast<char*>("all staff"), nullptr};
             LMREntitlement u = {0, const_cast<char*>("u1"), 1, 1, nullptr, nullptr};
             ent.groupEntitlements = LMREntitlementPtrArray_append(nullptr, &g);
             ent.userEntitlements = LMREntitlementPtrArray_append(nullptr, &u);
             version = etagOf(ent.version);
             body = "{\"version\":\"" + escaped(version) +
                    "\",\"groupEntitlements\":[{\"groupId\":\"g1\",\"negative\":false,\"activationPolicy\":0,"
                    "\"comment\":\"all staff\"}],\"userEntitlements\":[{\"userId\":\"u1\",\"negative\":true,"
                    "\"activationPolicy\":1}]}";
             return LMRModifyEntitlement(&admin, "a1", &ent);
         }, 0, "PUT", "admin/entitlements/a1", &version, &body, 204},
        {"entitlements as stored", [&] {
             // The version passed in belongs to the record that the call fills, so it must be used
             // before the record is replaced. It still names the state before the modification,
             // which is why the answer is 200 with new content and not 304. The expected header is
             // the value that the row before left in version.
             const int rc = LMRGetEntitlements(&admin, "a1", ent.version, &ent);
             EXPECT_TRUE(ent.groupEntitlements && ent.groupEntitlements[0] && !ent.groupEntitlements[1]);
             EXPECT_TRUE(ent.userEntitlements && ent.userEntitlements[0] &&
                         str(ent.userEntitlements[0]->id) == "u1" && ent.userEntitlements[0]->kind == 0 &&
                         ent.userEntitlements[0]->negative == 1);
             return rc;
         }, 0, "GET", "admin/entitlements/a1", &version, "", 200},
        {"entitlements with empty arrays", [&] {
             // A container without version or entries sends no etag and no version member, but it
             // does send both arrays as []. That is how the entitlements are emptied: the keys are
             // present and their lists have no entries.
             LMREntitlementContainer empty;
             LMREntitlementContainer_init(&empty);
             return LMRModifyEntitlement(&admin, "a1", &empty);
         }, 0, "PUT", "admin/entitlements/a1", "", "{\"groupEntitlements\":[],\"userEntitlements\":[]}", 204},
        {"delete a subscribed application without override", [&] { return LMRDeleteApplicationFromOrg(&admin, "app-1", 0); },
         409, "DELETE", "admin/applications/app-1?override=false", "", "", 409},
        {"delete it with override", [&] { return LMRDeleteApplicationFromOrg(&admin, "app-1", 1); }, 0, "DELETE",
         "admin/applications/app-1?override=true", "", "", 204},
        {"delete an empty id", [&] { return LMRDeleteApplicationFromOrg(&admin, "", 1); }, -1, "", "", "", "", 0},
        {"delete ..", [&] { return LMRDeleteApplicationLicense(&admin, ".."); }, -1, "", "", "", "", 0},

        // Directory-synchronised users, groups and attributes.
        {"add a user", [&] { return LMRAddUser(&admin, &syncUser); }, 0, "POST", "admin/sync/users", "",
         "{\"externalId\":\"jdoe\",\"attributes\":[{\"name\":\"userName\",\"values\":[\"John Doe\"]}]}", 201},
        {"users", [&] {
             // The list has an etag for the whole and each entry has a version of its own. The
             // next row needs the entry's version, since it modifies that one user.
             const int rc = LMRGetSyncUsers(&admin, nullptr, &users);
             EXPECT_TRUE(users.items && users.items[0] && !users.items[1]);
             if (users.items && users.items[0]) {
                 EXPECT_EQ("jdoe", str(users.items[0]->externalId));
                 EXPECT_NE(nullptr, users.items[0]->version);
             }
             EXPECT_NE(nullptr, users.etag);
             return rc;
         }, 0, "GET", "admin/sync/users", "", "", 200},
        {"modify a user with the listed version", [&] {
             // Works on the entry inside the list read by the row before, without a copy. It
             // therefore needs that row to have found a user, and the list must not be read again
             // before this call.
             LMRSyncUser* u = users.items[0];
             version = etagOf(u->version);
             body = "{\"version\":\"" + escaped(version) +
                    "\",\"externalId\":\"jdoe\",\"attributes\":[{\"name\":\"userName\",\"values\":[\"John Doe\"]}]}";
             return LMRModifyUser(&admin, u);
         }, 0, "PUT", "admin/sync/users/jdoe", &version, &body, 204},
        {"modify a user without externalId", [&] {
             // With an empty record there is no externalId to build the path from, so -1 is
             // expected and no request. The group row further down checks the same rule.
             LMRSyncUser nobody;
             LMRSyncUser_init(&nobody);
             return LMRModifyUser(&admin, &nobody);
         }, -1, "", "", "", "", 0},
        {"system role", [&] { return LMRSetSystemRole(&admin, "jdoe", 0); }, 0, "PUT",
         "admin/sync/users/role/jdoe?isAdmin=false", "", "", 204},
        {"user id by name", [&] {
             // The search goes by the userName attribute and returns the service's own id, u-2,
             // which is not the externalId jdoe that the other user calls take.
             const int rc = LMRGetUserId(&admin, "John Doe", &id);
             EXPECT_EQ("u-2", take(id));
             return rc;
         }, 0, "GET", "admin/users/find/John%20Doe", "", "", 200},
        {"user id of nobody", [&] {
             const int rc = LMRGetUserId(&admin, "nobody", &id);
             EXPECT_EQ(nullptr, id);
             return rc;
         }, 404, "GET", "admin/users/find/nobody", "", "", 404},
        {"add a group", [&] { return LMRAddGroup(&admin, &syncGroup); }, 0, "POST", "admin/sync/groups", "",
         "{\"externalId\":\"staff\",\"attributes\":[{\"name\":\"name\",\"values\":[\"Staff\"]}]}", 201},
        {"add a member", [&] { return LMRAddUserToGroup(&admin, "staff", "jdoe"); }, 0, "POST",
         "admin/sync/groups/staff/jdoe", "", "client=c1", 204},
        {"groups", [&] {
             // The member jdoe comes from the row that added him to the group. Here too the member
             // list ends with a null pointer.
             const int rc = LMRGetSyncGroups(&admin, nullptr, &groups);
             EXPECT_TRUE(groups.items && groups.items[0] && groups.items[0]->members &&
                         str(groups.items[0]->members[0]) == "jdoe" && !groups.items[0]->members[1]);
             return rc;
         }, 0, "GET", "admin/sync/groups", "", "", 200},
        {"modify a group", [&] {
             // The group is sent back with its members, so the body must repeat jdoe. The version
             // is taken from the list read after he was added.
             LMRSyncGroup* g = groups.items[0];
             version = etagOf(g->version);
             body = "{\"version\":\"" + escaped(version) +
                    "\",\"externalId\":\"staff\",\"attributes\":[{\"name\":\"name\",\"values\":[\"Staff\"]}],"
                    "\"members\":[\"jdoe\"]}";
             return LMRModifyGroup(&admin, g);
         }, 0, "PUT", "admin/sync/groups/staff", &version, &body, 204},
        {"modify a group without externalId", [&] {
             LMRSyncGroup nobody;
             LMRSyncGroup_init(&nobody);
             return LMRModifyGroup(&admin, &nobody);
         }, -1, "", "", "", "", 0},
        {"group id by name", [&] {
             const int rc = LMRGetGroupId(&admin, "Staff", &id);
             EXPECT_EQ("g-3", take(id));
             return rc;
         }, 0, "GET", "admin/groups/find/Staff", "", "", 200},
        {"remove the member", [&] { return LMRDeleteUserFromGroup(&admin, "staff", "jdoe"); }, 0, "DELETE",
         "admin/sync/groups/staff/jdoe", "", "", 204},
        {"remove a member of nothing", [&] { return LMRDeleteUserFromGroup(&admin, "staff", nullptr); }, -1, "", "", "", "",
         0},
        {"delete the group", [&] { return LMRDeleteGroup(&admin, "staff"); }, 0, "DELETE", "admin/sync/groups/staff", "",
         "", 204},
        {"delete the user", [&] { return LMRDeleteUser(&admin, "jdoe"); }, 0, "DELETE", "admin/sync/users/jdoe", "", "",
         204},
        {"add an attribute, reading the answer", [&] {
             // One request is expected here, not two: the result is filled from the reply to the
             // POST itself, with no read of a Location. This differs from the adds of
             // applications, licences, providers and maps.
             const int rc = LMRAddAttribute(&admin, &attr, &attrResult);
             EXPECT_EQ("dept", str(attrResult.name));
             EXPECT_EQ("Department", str(attrResult.label));
             EXPECT_EQ(1, attrResult.required);
             EXPECT_EQ('"', etagOf(attrResult.version)[0]);
             return rc;
         }, 0, "POST", "admin/sync/attributes", "", "{\"name\":\"dept\",\"label\":\"Department\",\"required\":true}", 201},
        {"attributes", [&] {
             // The attribute listed must carry the same version as the record returned by the add,
             // which shows that the version taken from the POST's reply is the one in force.
             const int rc = LMRGetSyncAttributes(&admin, nullptr, &attrs);
             EXPECT_TRUE(attrs.items && attrs.items[0] && !attrs.items[1] &&
                         etagOf(attrs.items[0]->version) == etagOf(attrResult.version));
             return rc;
         }, 0, "GET", "admin/sync/attributes", "", "", 200},
        {"delete the attribute", [&] { return LMRDeleteAttribute(&admin, "dept"); }, 0, "DELETE",
         "admin/sync/attributes/dept", "", "", 204},

        // Federation and directory.
        {"add a SAML provider", [&] {
             // The mapping has to survive the round trip as well: the value email is read back
             // from the provider fetched at its Location.
             const int rc = LMRAddIdentityProvider(&admin, &saml, &idpResult);
             EXPECT_EQ("idp-4", str(idpResult.id));
             EXPECT_EQ(LMR_IDP_SAML, idpResult.kind);
             EXPECT_EQ("MIIC", str(idpResult.cert));
             EXPECT_TRUE(idpResult.attributes && idpResult.attributes[0] && str(idpResult.attributes[0]->value) == "email");
             return rc;
         }, 0, "POST", "admin/federation/idps", "",
         "{\"name\":\"Corp SAML\",\"profile\":\"SAML20_POST_SSO\",\"cert\":\"MIIC\",\"metaDataUrl\":"
         "\"https://idp.corp/meta\",\"metaData\":\"<md/>\",\"attributes\":[{\"name\":\"mail\",\"nameFormat\":\"basic\","
         "\"value\":\"email\"}]}",
         201, 2, followed("admin/federation/idps/idp-4")},
        {"add an OpenID provider", [&] {
             // Reuses the record that holds the SAML provider. The kind and the end point must now
             // be those of the new provider, so the earlier contents have to be replaced.
             const int rc = LMRAddIdentityProvider(&admin, &openid, &idpResult);
             EXPECT_EQ(LMR_IDP_OPENID, idpResult.kind);
             EXPECT_EQ("https://op.corp/auth", str(idpResult.opEndPoint));
             return rc;
         }, 0, "POST", "admin/federation/idps", "",
         "{\"name\":\"Corp OIDC\",\"profile\":\"OpenID Connect\",\"discoveryUrl\":\"https://op.corp/.well-known\","
         "\"opEndPoint\":\"https://op.corp/auth\"}",
         201, 2, followed("admin/federation/idps/idp-5")},
        {"add a service provider", [&] {
             // With null for the result there is nothing to fill, so one request is expected and
             // no read after it. The provider still gets its number, idp-6, which the delete row
             // uses.
             const int rc = LMRAddIdentityProvider(&admin, &service_, nullptr);
             return rc;
         }, 0, "POST", "admin/federation/idps", "", "{\"name\":\"Beta\",\"profile\":\"Lumora\",\"orgName\":\"beta\"}", 201},
        {"providers", [&] {
             const int rc = LMRGetIdentityProviders(&admin, nullptr, &idps);
             // Three adds came before, and the list returns them in that order. The check of the
             // fourth entry for null makes three the exact number, and the test below keeps the
             // details from reading past the end.
             EXPECT_TRUE(idps.items && idps.items[0] && idps.items[1] && idps.items[2] && !idps.items[3]);
             if (idps.items && idps.items[0] && idps.items[1] && idps.items[2]) {
                 EXPECT_EQ(LMR_IDP_SAML, idps.items[0]->kind);
                 EXPECT_EQ(LMR_IDP_OPENID, idps.items[1]->kind);
                 EXPECT_EQ(LMR_IDP_SERVICE, idps.items[2]->kind);
                 EXPECT_EQ("beta", str(idps.items[2]->orgName));
             }
             return rc;
         }, 0, "GET", "admin/federation/idps", "", "", 200},
        {"one provider", [&] {
             const int rc = LMRGetIdentityProvider(&admin, "idp-4", nullptr, &idp);
             EXPECT_EQ("Corp SAML", str(idp.name));
             EXPECT_EQ("https://idp.corp/meta", str(idp.metaDataUrl));
             return rc;
         }, 0, "GET", "admin/federation/idps/idp-4", "", "", 200},
        {"update the provider", [&] {
             // Changes the name of the provider read by the row before. Certificate, metadata and
             // mapping go back with it, so the expected body lists them again.
             free(idp.name);
             idp.name = strdup("Corp SSO");
             version = etagOf(idp.version);
             body = "{\"id\":\"idp-4\",\"name\":\"Corp SSO\",\"profile\":\"SAML20_POST_SSO\",\"version\":\"" +
                    escaped(version) +
                    "\",\"cert\":\"MIIC\",\"metaDataUrl\":\"https://idp.corp/meta\",\"metaData\":\"<md/>\","
                    "\"attributes\":[{\"name\":\"mail\",\"nameFormat\":\"basic\",\"value\":\"email\"}]}";
             return LMRUpdateIdentityProvider(&admin, &idp);
         }, 0, "PUT", "admin/federation/idps/idp-4", &version, &body, 204},
        {"update a provider without id", [&] { return LMRUpdateIdentityProvider(&admin, &saml); }, -1, "", "", "", "", 0},
        {"delete a provider", [&] { return LMRDeleteIdentityProvider(&admin, "idp-6"); }, 0, "DELETE",
         "admin/federation/idps/idp-6", "", "", 204},
        {"add a federation map", [&] {
             // The number 7 follows the six objects created by the rows above.
             const int rc = LMRAddFederationMap(&admin, &map, &mapResult);
             EXPECT_EQ("map-7", str(mapResult.id));
             EXPECT_EQ("sp-1", str(mapResult.idServiceProvider));
             return rc;
         }, 0, "POST", "admin/federation/mapping", "", "{\"idIdentityProvider\":\"idp-4\",\"idServiceProvider\":\"sp-1\"}",
         201, 2, followed("admin/federation/mapping/map-7")},
        {"federation maps", [&] {
             const int rc = LMRGetFederationMapping(&admin, nullptr, &maps);
             EXPECT_TRUE(maps.items && maps.items[0] && !maps.items[1]);
             return rc;
         }, 0, "GET", "admin/federation/mapping", "", "", 200},
        {"one federation map", [&] {
             const int rc = LMRGetFederationMap(&admin, "map-7", nullptr, &oneMap);
             EXPECT_EQ("idp-4", str(oneMap.idIdentityProvider));
             return rc;
         }, 0, "GET", "admin/federation/mapping/map-7", "", "", 200},
        {"delete the federation map", [&] { return LMRDeleteFederationMap(&admin, "map-7"); }, 0, "DELETE",
         "admin/federation/mapping/map-7", "", "", 204},
        {"directory configuration", [&] {
             const int rc = LMRGetDirectoryConfig(&admin, nullptr, &dir);
             EXPECT_EQ("corp.example", str(dir.domain));
             EXPECT_EQ(30, dir.timeout);
             return rc;
         }, 0, "GET", "admin/federation/ad", "", "", 200},
        {"modify the directory configuration", [&] {
             // The configuration read by the row before is sent back with a timeout of 60 in place
             // of 30. The empty certificates text is still written as a member, unlike a null
             // text, which is left out.
             dir.timeout = 60;
             version = etagOf(dir.version);
             body = "{\"version\":\"" + escaped(version) +
                    "\",\"certificates\":\"\",\"domain\":\"corp.example\",\"url\":\"ldaps://dc.corp.example\","
                    "\"timeout\":60}";
             return LMRModifyDirectoryConfig(&admin, &dir);
         }, 0, "PUT", "admin/federation/ad", &version, &body, 204},

        // Organisations.
        {"add an organisation", [&] {
             // The result is read from the reply to the POST, in one request. It repeats the
             // administrator's name but has no password, although one was sent.
             const int rc = LMRAddOrganization(&admin, &org, &orgResult);
             EXPECT_EQ("delta", str(orgResult.name));
             EXPECT_EQ("root", str(orgResult.adminUserName));
             EXPECT_EQ(nullptr, orgResult.adminPassword);
             EXPECT_EQ('"', etagOf(orgResult.version)[0]);
             return rc;
         }, 0, "POST", "system/org", "",
         "{\"name\":\"delta\",\"version\":\"v0\",\"adminUserName\":\"root\",\"adminFirstName\":\"Ada\","
         "\"adminLastName\":\"Lovelace\",\"adminEmail\":\"ada@delta.example\",\"referrerCode\":\"ref\","
         "\"promoCode\":\"promo\",\"adminPassword\":\"s3cret\",\"apiToken\":\"tok-123\"}",
         201},
        {"add an organisation by OAuth2", [&] {
             const int rc = LMROAuth2AddOrganization(&admin, &org2, &org2Result);
             EXPECT_EQ("epsilon", str(org2Result.name));
             return rc;
         }, 0, "POST", "system/org/oauth2", "",
         "{\"name\":\"epsilon\",\"version\":\"v1\",\"oauth2ActivationToken\":\"act-1\",\"referrerCode\":\"ref\","
         "\"promoCode\":\"p\"}",
         201},
        {"an organisation the certificate has no name for", [&] {
             // The record from the row before is used again with another name, so the rest of the
             // request is as valid as it was there and the 400 can be put down to the name alone.
             // The result argument is null because there is nothing to receive.
             free(org2.name);
             org2.name = strdup("zeta");
             return LMROAuth2AddOrganization(&admin, &org2, nullptr);
         }, 400, "POST", "system/org/oauth2", "", "*", 400},
    });

    // The clears come after the whole table has run, since the rows share these records.
    LMRApplicationArrayContainer_clear(&apps);
    LMRApplication_clear(&app);
    LMRApplication_clear(&added);
    LMRApplication_clear(&newApp);
    LMRApplicationLicense_clear(&licence);
    LMRApplicationLicense_clear(&licenceResult);
    LMREntitlementContainer_clear(&ent);
    LMRSyncUserArrayContainer_clear(&users);
    LMRSyncGroupArrayContainer_clear(&groups);
    LMRSyncAttributeDescriptionArrayContainer_clear(&attrs);
    LMRSyncAttributeDescription_clear(&attr);
    LMRSyncAttributeDescription_clear(&attrResult);
    LMRIdentityProviderArrayContainer_clear(&idps);
    for (LMRIdentityProvider* p : {&saml, &openid, &service_, &idpResult, &idp})
        LMRIdentityProvider_clear(p);
    LMRFederationMapArrayContainer_clear(&maps);
    LMRFederationMap_clear(&map);
    LMRFederationMap_clear(&mapResult);
    LMRFederationMap_clear(&oneMap);
    LMRDirectoryConfig_clear(&dir);
    LMROrganization_clear(&org);
    LMROrganization_clear(&orgResult);
    LMROrganizationOAuth2_clear(&org2);
    LMROrganizationOAuth2_clear(&org2Result);
    LMRSyncUser_clear(&syncUser);
    LMRSyncGroup_clear(&syncGroup);
    // These strings and arrays belong to the two local attributes and not to the records cleared
    // above. There is one value in each, so freeing entry 0 and then the array is enough; a second
    // value would need its own free.
    free(userName.values[0]);
    free(userName.values);
    free(groupName.values[0]);
    free(groupName.values);
}

TEST_F(AdminOperations, ReadsPassingTheirOwnEtag)
{
    // A list: the container's own etag is sent, 304 leaves it as it was, a
    // change brings 200 and a new etag (the old one freed with the old items).
    LMRApplicationArrayContainer apps;
    LMRApplicationArrayContainer_init(&apps);
    ASSERT_EQ(0, LMRGetApplicationsForOrg(&admin, nullptr, nullptr, -1, 0, nullptr, &apps));
    ASSERT_NE(nullptr, apps.etag);
    // Copied into a string because the later reads may replace the etag in the container, and the
    // comparison needs the first one.
    const std::string first = apps.etag;
    // The address of the array is kept, not its contents. If it is the same after a 304, the list
    // was left in place and not built again.
    LMRApplication** items = apps.items;
    // Empties the log so that entry 0 below is the conditional read and not the first,
    // unconditional one.
    service.clearRequests();
    EXPECT_EQ(304, LMRGetApplicationsForOrg(&admin, nullptr, nullptr, -1, 0, apps.etag, &apps));
    EXPECT_EQ(first, logged().at(0).header("If-None-Match"));
    EXPECT_EQ(items, apps.items);
    EXPECT_EQ(first, str(apps.etag));
    // Subscribing a2 changes what the list reports about it, so the etag held by the caller no
    // longer matches and the next read brings 200. Without such a change it would be 304 again.
    ASSERT_EQ(0, LMRAddApplicationToOrg(&admin, "a2"));  // a change on the service
    // The etag passed in is a member of the container being filled. The request must be built from
    // it before the old contents are released.
    EXPECT_EQ(0, LMRGetApplicationsForOrg(&admin, nullptr, nullptr, -1, 0, apps.etag, &apps));
    ASSERT_NE(nullptr, apps.etag);
    EXPECT_NE(first, apps.etag);
    LMRApplicationArrayContainer_clear(&apps);

    // One object with its own version.
    LMRDirectoryConfig dir;
    LMRDirectoryConfig_init(&dir);
    ASSERT_EQ(0, LMRGetDirectoryConfig(&admin, nullptr, &dir));
    const std::string v1 = str(dir.version);
    // The same rule for a single object: the version handed in belongs to the record itself, and
    // after the 304 both the version and the domain must still be there.
    EXPECT_EQ(304, LMRGetDirectoryConfig(&admin, dir.version, &dir));
    EXPECT_EQ(v1, str(dir.version));
    EXPECT_EQ("corp.example", str(dir.domain));
    LMRDirectoryConfig_clear(&dir);
}

TEST_F(AdminOperations, ModificationsCarryTheirVersion)
{
    LMRApplication app;
    LMRApplication_init(&app);
    ASSERT_EQ(0, LMRGetApplication(&admin, "a1", nullptr, &app));
    // Kept as a copy because the read after the update puts a new version into the record. This
    // old value serves as the stale one below.
    const std::string current = str(app.version);
    free(app.name);
    app.name = strdup("Mail 2");
    EXPECT_EQ(0, LMRUpdateApplication(&admin, &app));  // applied
    ASSERT_EQ(0, LMRGetApplication(&admin, "a1", nullptr, &app));
    EXPECT_EQ("Mail 2", str(app.name));
    EXPECT_NE(current, str(app.version));

    // A stale version: 412 passed through, the service's text as last error,
    // nothing changed.
    free(app.version);
    // Puts the old version back into a record that is otherwise current, so the version is the one
    // reason for the refusal.
    app.version = strdup(current.c_str());
    free(app.name);
    app.name = strdup("Mail 3");
    EXPECT_EQ(412, LMRUpdateApplication(&admin, &app));
    EXPECT_NE(std::string::npos, take(LMRGetLastErrorMsg(&admin)).find("is not the current"));
    // Read without a version to get the stored state. The name must still be Mail 2: Mail 3 was
    // refused, and the local change is overwritten by this read.
    ASSERT_EQ(0, LMRGetApplication(&admin, "a1", nullptr, &app));
    EXPECT_EQ("Mail 2", str(app.name));

    // No version: no check.
    free(app.version);
    // A null version stands for an unconditional update, which succeeds whatever the current
    // version is. The field has to be freed first, as it is overwritten by hand.
    app.version = nullptr;
    EXPECT_EQ(0, LMRUpdateApplication(&admin, &app));
    LMRApplication_clear(&app);
}

TEST_F(AdminOperations, AddsFollowOnlyTheirOwnHost)
{
    LMRFederationMap map, result;
    LMRFederationMap_init(&map);
    LMRFederationMap_init(&result);
    map.idIdentityProvider = strdup("idp-x");
    map.idServiceProvider = strdup("sp-x");
    // Prepares the result before each case with an id the service would not give. If it is still
    // there after the call, the record was not written. Clearing first releases what the case
    // before has left and allows the record to be used again.
    auto untouched = [&] {
        LMRFederationMap_clear(&result);
        result.id = strdup("untouched");
    };
    const std::string path = std::string(kRest) + "admin/federation/mapping";

    // 201 without Location: 0, the result untouched.
    untouched();
    service.fault("location-none", path, 1);
    service.clearRequests();
    // The add itself succeeded, so the result is 0 even though the new record could not be read. A
    // caller who needs the id must check that the record was filled.
    EXPECT_EQ(0, LMRAddFederationMap(&admin, &map, &result));
    EXPECT_EQ("untouched", str(result.id));
    EXPECT_EQ(1u, logged().size());

    // A Location on another host is not followed: nothing arrives there.
    untouched();
    service.fault("location-other", path, 1);
    service.clearRequests();
    EXPECT_EQ(0, LMRAddFederationMap(&admin, &map, &result));
    EXPECT_EQ("untouched", str(result.id));
    // Looks through the service's whole list of requests for the other host's name, so a request
    // that reached it there would be seen. The count after the loop confirms that the POST was the
    // one request logged.
    for (const RequestRecord& r : service.requests())
        EXPECT_EQ(std::string::npos, r.header("Host").find("other.localhost")) << r.target;
    EXPECT_EQ(1u, logged().size());

    // A relative Location is resolved against the POST's URL.
    untouched();
    service.fault("location-relative", path, 1);
    service.clearRequests();
    EXPECT_EQ(0, LMRAddFederationMap(&admin, &map, &result));
    const std::vector<RequestRecord> log = logged();
    ASSERT_EQ(2u, log.size());
    // With a relative Location the second request must still go to the full path: the path of the
    // POST, a slash and the new id. The id is taken from the result because its number is not
    // fixed here.
    EXPECT_EQ("GET " + path + "/" + str(result.id), log[1].method + " " + log[1].target);
    // A find result of 0 means that the id begins with map-, so it came from the service and is
    // not the text set by untouched().
    EXPECT_EQ(0u, str(result.id).find("map-"));
    EXPECT_NE(nullptr, result.version);

    // A follow-up read without ETag: the POST's becomes the version.
    untouched();
    // The pattern has a further segment after the path, so it fits the read of the new map and not
    // the POST, whose path ends before it. The POST thus still delivers its etag, which is the one
    // to fall back on.
    service.fault("etag-none", path + "/*", 1);
    EXPECT_EQ(0, LMRAddFederationMap(&admin, &map, &result));
    ASSERT_NE(nullptr, result.version);
    LMRFederationMap again;
    LMRFederationMap_init(&again);
    // Reads the map once more, now with an etag in the reply, to prove that the version taken over
    // from the POST is the map's real one and can be used for a later conditional call.
    ASSERT_EQ(0, LMRGetFederationMap(&admin, result.id, nullptr, &again));
    EXPECT_EQ(str(again.version), str(result.version));
    LMRFederationMap_clear(&again);

    // The follow-up read answered 304: its result comes back, the record untouched.
    untouched();
    service.fault("not-modified", path + "/*", 1);
    // Unlike a missing Location, a follow-up read that is answered with something other than 200
    // decides the result: the call returns 304 although the POST created the map.
    EXPECT_EQ(304, LMRAddFederationMap(&admin, &map, &result));
    EXPECT_EQ("untouched", str(result.id));
    LMRFederationMap_clear(&map);
    LMRFederationMap_clear(&result);
}

TEST_F(AdminOperations, ALicenceReadAnswered304KeepsTheCallersRecord)
{
    LMRApplicationLicense licence;
    LMRApplicationLicense_init(&licence);
    licence.count = 5;
    licence.start = 1;
    ASSERT_EQ(0, LMRAddApplicationLicense(&admin, "a1", &licence, nullptr));
    // Clears the record so that the count checked next must have come from the service and not
    // from the values set above. The record is used again without a new init, so a clear has to
    // leave it in a usable state.
    LMRApplicationLicense_clear(&licence);
    ASSERT_EQ(0, LMRGetApplicationLicense(&admin, "a1", nullptr, &licence));
    ASSERT_EQ(5, licence.count);
    ASSERT_NE(nullptr, licence.version);
    // The version passed in is part of the record being read into. A reply without a body must not
    // reset the record first, or count and start would be lost and the version with them.
    EXPECT_EQ(304, LMRGetApplicationLicense(&admin, "a1", licence.version, &licence));
    EXPECT_EQ(5, licence.count);
    EXPECT_EQ(1, licence.start);
    EXPECT_NE(nullptr, licence.version);
    LMRApplicationLicense_clear(&licence);
}

TEST_F(AdminOperations, AUsersSessionIsRefused)
{
    LMRSyncUserArrayContainer users;
    LMRSyncUserArrayContainer_init(&users);
    EXPECT_EQ(403, LMRGetSyncUsers(&user, nullptr, &users));
    // The error text is kept per session, so it is asked for with the user's session on which the
    // call failed.
    const std::string error = take(LMRGetLastErrorMsg(&user));
    EXPECT_NE(std::string::npos, error.find("administrator")) << error;
    // The text is the JSON reply as it came, not a message made by the library, so it begins with
    // a brace. An empty text would give a null character here and fail the check.
    EXPECT_EQ('{', error[0]);  // the reply's body
    EXPECT_EQ(nullptr, users.items);
    LMROrganization org;
    LMROrganization_init(&org);
    org.name = strdup("gamma");
    // The refusal covers writing as well as reading, and the operations under system as well as
    // those under admin.
    EXPECT_EQ(403, LMRAddOrganization(&user, &org, nullptr));
    LMROrganization_clear(&org);
}

TEST_F(AdminOperations, ANewOrganisationAnswersOnItsOwnHost)
{
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    // Asked before the organisation exists, so that the success further down can be put down to
    // the add. The record is used again there after this failed call.
    EXPECT_EQ(404, LMRGetServiceInfo("gamma", &info));
    LMROrganization org;
    LMROrganization_init(&org);
    org.name = strdup("gamma");
    org.adminUserName = strdup("admin");
    ASSERT_EQ(0, LMRAddOrganization(&admin, &org, nullptr));
    // The same record is sent a second time and must be refused with 409, which shows that an
    // existing organisation is not overwritten.
    EXPECT_EQ(409, LMRAddOrganization(&admin, &org, nullptr));  // made once
    LMROrganization_clear(&org);
    ASSERT_EQ(0, LMRGetServiceInfo("gamma", &info));
    EXPECT_EQ("test-1.0.0", str(info.buildVersion));
    LMRServiceInfo_clear(&info);
    // Its administrator signs in there, and it is still there after a restart.
    service.restart();
    LMRUserSession gamma;
    LMRUserSession_init(&gamma);
    ASSERT_EQ(0, LMRLoginUser(&gamma, "gamma", nullptr, "c1", "admin"));
    LMRDirectoryConfig dir;
    LMRDirectoryConfig_init(&dir);
    // Reads an administration resource on the new session. A plain user would be refused with 403,
    // so a 0 shows that the account is an administrator of its own organisation.
    EXPECT_EQ(0, LMRGetDirectoryConfig(&gamma, nullptr, &dir));
    LMRDirectoryConfig_clear(&dir);
    LMRUserSession_clear(&gamma);
}

TEST_F(AdminOperations, VerboseTraceShowsNoOrganisationSecrets)
{
    LMROrganization org;
    LMROrganization_init(&org);
    org.name = strdup("delta");
    org.adminUserName = strdup("root");
    // The two secrets are unusual strings, so that finding one in the trace could not be a chance
    // match with other text.
    org.adminPassword = strdup("pw-Z7q9-secret");
    org.apiToken = strdup("api-K3x8-token");
    // Writes out what is already buffered, since it would otherwise be flushed into the trace file
    // after the switch.
    fflush(stdout);
    // A writable array and not a pointer to a literal, because mkstemp replaces the six X
    // characters in place. The resulting name is used again for opening and removing the file.
    char path[] = "/tmp/lmr-admin-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps a second descriptor for the real standard output. Without it there would be no way
    // back after dup2 has closed descriptor 1 and pointed it at the file.
    const int saved = dup(1);
    dup2(fd, 1);
    LMRSetVerbose(1);
    // The result is stored and checked after the output is restored, so that a failure message
    // from the test framework goes to the real output and not into the trace.
    const int rc = LMRAddOrganization(&admin, &org, nullptr);
    LMRSetVerbose(0);
    // Must come before the descriptor is switched back. Text still in the stdio buffer would
    // otherwise go to the real output, and the file would lack part of the trace.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(0, rc);
    FILE* f = fopen(path, "r");
    std::string trace;
    char buf[4096];
    size_t n;
    // If the file could not be opened, the loop ends at once and the trace stays empty. The search
    // for system/org below then fails, so an unreadable trace cannot pass as one without secrets.
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        trace.append(buf, n);
    if (f)
        fclose(f);
    unlink(path);
    EXPECT_NE(std::string::npos, trace.find("system/org"));  // the trace ran
    EXPECT_EQ(std::string::npos, trace.find("pw-Z7q9-secret"));
    EXPECT_EQ(std::string::npos, trace.find("api-K3x8-token"));
    // The session's own token is looked for as well, since it belongs to the administrator who
    // makes the request and not to the organisation's record.
    EXPECT_EQ(std::string::npos, trace.find(admin.sessionToken));
    LMROrganization_clear(&org);
}

}  // namespace
