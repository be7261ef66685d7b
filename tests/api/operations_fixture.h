// The user and administration operations against the test identity
// service: a user's and an administrator's session of "acme", the
// catalogue's admin commands, and the requests as the service logged them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/lumora_api.h"
#include "tests/service/test_identity.h"

namespace LmrTest {

inline std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    LMRFree(s);
    return out;
}

inline std::string str(const char* s) { return s ? s : "<null>"; }

class Operations : public ::testing::Test {
protected:
    static constexpr const char* kRest = "/VOZA/API/1.0/REST/";

    void SetUp() override
    {
        service.start();
        LMRAPIInitialize();
        LMRValidateAPISignatures(1);
        ASSERT_EQ(0, LMRSetDefaultURL(service.libraryUrl().c_str()));
        ASSERT_EQ(0, LMRSetCACertFile(service.caPemPath().c_str()));
        LMRUserSession_init(&user);
        LMRUserSession_init(&admin);
        ASSERT_EQ(0, LMRLoginUser(&user, "acme", nullptr, "c1", "alice"));
        ASSERT_EQ(0, LMRLoginUser(&admin, "acme", nullptr, "c1", "admin"));
        ASSERT_EQ(1, admin.admin);
        service.clearRequests();
    }
    void TearDown() override
    {
        LMRUserSession_clear(&user);
        LMRUserSession_clear(&admin);
        LMRSetVerbose(0);
        LMRSetCACertFile(nullptr);
        LMRSetDefaultURL(nullptr);
        LMRAPICleanup();
        service.stop();
    }

    /// Replaces one member of an organisation's catalogue.
    void set(const std::string& key, const std::string& json, const std::string& org = "acme")
    {
        service.command("identity-catalogue-set", {{"org", org}, {"key", key}}, json);
    }
    std::string catalogue(const std::string& org = "acme")
    {
        return service.command("identity-catalogue", {{"org", org}});
    }
    /// The catalogue requests logged since the last clear (the service
    /// certificate's are left out).
    std::vector<RequestRecord> logged()
    {
        std::vector<RequestRecord> out;
        for (const RequestRecord& r : service.requests())
            if (r.path() != std::string(kRest) + "auth/cert")
                out.push_back(r);
        return out;
    }

    /// One row of an operation table: the call (which checks its records
    /// itself), its result, and the one request it makes as logged.
    struct Row {
        std::string name;
        std::function<int()> call;
        int result;
        std::string method;       // "": no request at all
        std::string target;       // below the REST root, with the query
        std::string ifNoneMatch;  // "": no header
        std::string body;         // exact, as logged ("*": checked by `more`)
        int status;               // the service's answer
        std::function<void(const RequestRecord&)> more = nullptr;
    };
    void run(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            service.clearRequests();
            EXPECT_EQ(row.result, row.call());
            const std::vector<RequestRecord> log = logged();
            if (row.method.empty()) {
                EXPECT_TRUE(log.empty()) << log.size() << " requests, the first " << log[0].target;
                continue;
            }
            ASSERT_EQ(1u, log.size());
            const RequestRecord& r = log[0];
            EXPECT_EQ(row.method + " " + kRest + row.target, r.method + " " + r.target);
            EXPECT_EQ(!row.ifNoneMatch.empty(), r.hasHeader("If-None-Match"));
            EXPECT_EQ(row.ifNoneMatch, r.header("If-None-Match"));
            if (row.body != "*")  // "*": the row's own check reads the body
                EXPECT_EQ(row.body, r.body);
            EXPECT_EQ(row.status, r.status);
            if (row.more)
                row.more(r);
        }
    }

    TestIdentityService service;
    LMRUserSession user;
    LMRUserSession admin;
};

}  // namespace LmrTest
