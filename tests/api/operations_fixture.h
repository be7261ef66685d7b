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

    /// A text a row expects, known when the row is written or only once its
    /// call has run (a version the call obtained).
    struct Expected {
        std::function<std::string()> get;
        Expected(const char* text) : get([t = std::string(text)] { return t; }) {}
        Expected(const std::string* later) : get([later] { return *later; }) {}
    };
    /// One row of an operation table: the call (which checks its records
    /// itself), its result, and the first request it makes as logged.
    struct Row {
        std::string name;
        std::function<int()> call;
        int result;
        std::string method;    // "": no request at all
        std::string target;    // below the REST root, with the query
        Expected ifNoneMatch;  // "": no header
        Expected body;         // exact, as logged ("*": checked by `more`)
        int status;            // the service's answer
        size_t requests = 1;   // how many the call makes
        std::function<void(const std::vector<RequestRecord>&)> more = nullptr;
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
            ASSERT_EQ(row.requests, log.size()) << log.back().method << " " << log.back().target;
            const RequestRecord& r = log[0];
            EXPECT_EQ(row.method + " " + kRest + row.target, r.method + " " + r.target);
            const std::string etag = row.ifNoneMatch.get();
            EXPECT_EQ(!etag.empty(), r.hasHeader("If-None-Match"));
            EXPECT_EQ(etag, r.header("If-None-Match"));
            const std::string body = row.body.get();
            if (body != "*") {
                EXPECT_EQ(body, r.body);
            }
            EXPECT_EQ(row.status, r.status);
            if (row.more)
                row.more(log);
        }
    }

    TestIdentityService service;
    LMRUserSession user;
    LMRUserSession admin;
};

}  // namespace LmrTest
