// The engine driver as a program: sign-in, start, clean stop, failures and
// what it must never print.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

#include "tests/twoway/harness.h"

namespace TwoWay {
namespace {

class DriverTest : public TwoWayTest {};

// A fault on the first request of every sign-in, the service root document.
LmrTest::Fault serviceRootFault(int times, int status, long long dropAfter = -1)
{
    LmrTest::Fault f;
    f.method = "GET";
    f.path = "/data/api";
    f.times = times;
    f.status = status;
    f.dropAfter = dropAfter;
    return f;
}

TEST_F(DriverTest, RunsUntilTerminatedThenStopsCleanlyAndKeepsStateInItsOwnFolders)
{
    Driver& alice = makeDriver("alice");
    ASSERT_FALSE(exists(alice.folder()));  // made by the driver
    restartDriver(alice);
    ASSERT_TRUE(alice.running());

    // The token never shows: not in the process list, the output or the log.
    std::string cmdline = readFile("/proc/" + std::to_string(alice.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(service_->token()), std::string::npos);
    EXPECT_NE(cmdline.find("--token"), std::string::npos);

    std::vector<std::string> lines = alice.notifications();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "type=APP_STATE code=1 path= message=");
    EXPECT_EQ(alice.count({"type=APP_STATE code=2 path= message=LMR_AUTH"}), 1u);
    EXPECT_EQ(alice.count({"type=APP_STATE code=3 "}), 1u);

    EXPECT_EQ(alice.stop(), 0);
    lines = alice.notifications();
    EXPECT_EQ(lines.back(), "type=APP_STATE code=0 path= message=");
    EXPECT_EQ(alice.output().find(service_->token()), std::string::npos);
    EXPECT_EQ(alice.errText().find(service_->token()), std::string::npos);
    EXPECT_EQ(alice.logText().find(service_->token()), std::string::npos);
    EXPECT_FALSE(alice.logText().empty());

    // Snapshot, caches and logs under this driver's XDG folders only.
    std::string home = boost::filesystem::path(alice.folder()).parent_path().string();
    EXPECT_TRUE(exists(home + "/data/Lumora Fennix/state.dat"));
    EXPECT_TRUE(exists(home + "/cache/Lumora Fennix"));
    EXPECT_TRUE(exists(alice.logFile()));
}

TEST_F(DriverTest, FailedSignInEndsWithNonZeroStatus)
{
    // Two sign-ins at most: a failure that may pass is tried once more, a
    // refused one is not tried again.
    const std::map<std::string, std::string> env = {{"ENGINEDRIVER_SIGNINATTEMPTS", "2"},
                                                    {"ENGINEDRIVER_SIGNINRETRYDELAY", "0"}};
    struct Case {
        const char* what;
        std::string server, token;
        LmrTest::Fault fault;
        const char* notification;
        size_t signIns;
    };
    const Case cases[] = {
        {"wrong token", service_->baseUrl(), "not-the-token", serviceRootFault(0, 0), "type=ACCOUNT_ERROR_PERM code=1 ",
         1},
        {"not a service of this kind", service_->baseUrl(), service_->token(), serviceRootFault(-1, 404),
         "type=ACCOUNT_ERROR_PERM code=2 ", 1},
        {"no server there", "https://127.0.0.1:1", service_->token(), serviceRootFault(0, 0),
         "type=NETWORK_ERROR_TRANS code=0 ", 2},
        {"plain http refused", "http://127.0.0.1:" + std::to_string(service_->port()), service_->token(), serviceRootFault(0, 0),
         "type=ACCOUNT_ERROR_PERM code=2 ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault.times != 0)
            service_->addFault(c.fault);
        Driver& d = makeDriver("alice", env);
        d.start(c.server, c.token, service_->caPemPath());
        int status = d.waitExit(30);
        EXPECT_EQ(status, 3) << d.output() << d.errText();
        EXPECT_EQ(d.count({c.notification}), c.signIns) << d.output();
        EXPECT_EQ(d.count({"type=APP_STATE code=1 "}), c.signIns) << d.output();
        EXPECT_EQ(d.count({"type=APP_STATE code=2 "}), 0u) << d.output();
        EXPECT_EQ(d.output().find(service_->token()), std::string::npos);
        EXPECT_EQ(d.errText().find(service_->token()), std::string::npos);
        service_->clearFaults();
    }
}

TEST_F(DriverTest, SignInFailuresThatMayPassAreTriedAgain)
{
    // The service root fails the first sign-ins; a new engine object signs
    // in again and runs. A dropped connection may be absorbed by a resend
    // within one sign-in, so three drops fail one to three sign-ins.
    struct Case {
        const char* what;
        LmrTest::Fault fault;
        const char* notification;
        size_t fewest, most;  // failed sign-ins
    } cases[] = {
        {"server error", serviceRootFault(1, 503), "type=NETWORK_ERROR_TRANS code=10 ", 1, 1},
        {"server error, twice", serviceRootFault(2, 500), "type=NETWORK_ERROR_TRANS code=10 ", 2, 2},
        {"connection dropped", serviceRootFault(3, 0, 5), "type=NETWORK_ERROR_TRANS code=0 ", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_->addFault(c.fault);
        Driver& d = startDriver("alice", {{"ENGINEDRIVER_SIGNINRETRYDELAY", "0"}});
        ASSERT_TRUE(d.running()) << d.output() << d.errText();
        const size_t failures = d.count({c.notification});
        EXPECT_GE(failures, c.fewest) << d.output();
        EXPECT_LE(failures, c.most) << d.output();
        EXPECT_EQ(d.count({"type=APP_STATE code=1 "}), failures + 1) << d.output();
        EXPECT_EQ(d.count({"type=APP_STATE code=2 path= message=LMR_AUTH"}), 1u) << d.output();
        EXPECT_EQ(d.stop(), 0);
        service_->clearFaults();
    }
}

TEST_F(DriverTest, UsageErrors)
{
    // A missing option, an unknown one and an unreadable certificate file.
    const std::vector<std::vector<std::string> > cases = {
        {"--server", "https://127.0.0.1:1", "--user", "u", "--folder", home_ + "/f"},
        {"--server", "https://127.0.0.1:1", "--token", "t", "--user", "u", "--folder", home_ + "/f", "--what"},
        {"--server", "https://127.0.0.1:1", "--token", "t", "--user", "u", "--folder", home_ + "/f", "--ca-file",
         home_ + "/missing.pem"},
    };
    for (const auto& args : cases) {
        std::string command = std::string(LMR_ENGINE_DRIVER);
        for (const std::string& a : args)
            command += " '" + a + "'";
        int status = std::system((command + " >/dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 2) << command;
    }
}

}  // namespace
}  // namespace TwoWay
