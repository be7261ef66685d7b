// Starts the test sync service for a test and drives it: base URL, CA file,
// token, request log, fault injection and changes "from another device".
//
//   LmrTest::TestService service;          // in this process, fresh state folder
//   service.start();
//   pool->setAuthToken(service.token(), "");  // trust service.caPemPath()
//   ... GET service.serviceRootUrl() ...
//   service.createFile("Docs/a.txt", "hello");
//   service.addFault({...});
//   for (auto& r : service.requests()) ...
#pragma once

#include "tests/service/server/fault_rule.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace LmrTest {

class Server;

// One request as the service received it.
struct RequestRecord {
    uint64_t seq = 0;
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string> > headers;
    uint64_t bodySize = 0;
    std::string form;    // the body of a form post (up to 4 KiB), as sent
    std::string body;    // JSON and form bodies up to 64 KiB; "" for others
    int status = 0;      // 0 when the connection was dropped before an answer
    std::string fault;   // "", "status", "drop", "stall", "truncate" or "delay"

    std::string path() const;  // target without the query
    std::string header(const std::string& name) const;  // ignoring case; "" when absent
    bool hasHeader(const std::string& name) const;
};

// A fault for the requests that match (see FaultRule).
typedef FaultRule Fault;

// A file or folder as the service holds it.
struct ItemInfo {
    bool exists = false;
    bool deleted = false;
    bool folder = false;
    std::string id;
    std::string parentId;
    std::string name;
    std::string path;       // from the root, "/"-separated; "" for the root
    long long mtime = 0;    // milliseconds, as stored
    unsigned mver = 0;
    unsigned ver = 0;
    unsigned long long size = 0;
    std::string hash;       // lower-case SHA-256 hex
    std::string flags;      // own flags: "s", "r", "sr" or ""
    bool readOnly = false;  // inside a read-only share (or one itself)
    std::string uri;        // the item's document URL
    std::string etag;       // quoted
};

class TestService {
public:
    struct Options {
        std::string stateDir;           // empty: a fresh temporary folder, removed by the destructor
        unsigned short port = 0;        // 0: a free port
        std::string token = "test-token";
        bool subprocess = false;        // run the lmr-test-service program instead of in-process
        std::string program;            // program path; empty: the one built with this helper
    };

    TestService();
    explicit TestService(const Options& options);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    void start();
    // Throws std::runtime_error when the program (subprocess form) did not
    // exit cleanly.
    void stop();
    // Stops and starts again on the same port and state folder.
    void restart();
    bool running() const;

    std::string baseUrl() const;         // https://127.0.0.1:<port>
    std::string serviceRootUrl() const;  // baseUrl() + "/data/api"
    unsigned short port() const;
    std::string caPemPath() const;
    std::string caPem() const;
    std::string token() const;
    std::string authorization() const;   // "LMR " + token()
    std::string stateDir() const;

    // Request log (admin requests are not logged).
    std::vector<RequestRecord> requests();
    void clearRequests();

    void addFault(const Fault& fault);
    void clearFaults();

    // Changes "from another device". Paths are "/"-separated from the root
    // folder and matched exactly. mtime in milliseconds; a negative value
    // means now. Each returns the item afterwards.
    ItemInfo createFolder(const std::string& path, long long mtimeMs = -1);
    ItemInfo createFile(const std::string& path, const std::string& content, long long mtimeMs = -1);
    ItemInfo editFile(const std::string& path, const std::string& content, long long mtimeMs = -1);
    ItemInfo rename(const std::string& path, const std::string& newName);
    ItemInfo move(const std::string& path, const std::string& toFolder, const std::string& newName = "");
    void remove(const std::string& path);
    // flags: any of "s" (sync folder) and "r" (read-only share); "" clears.
    ItemInfo setFlags(const std::string& path, const std::string& flags);
    ItemInfo item(const std::string& path);  // exists false when there is none
    std::string content(const std::string& path, unsigned version = 0);  // 0: current
    std::vector<ItemInfo> tree();            // every live item, parents first

    // Forgets everything, as a server installed anew: a new root folder id.
    void reset();

    void setQuota(unsigned long long bytes);
    void setMaxFileSize(unsigned long long bytes);
    void setExtensions(const std::vector<std::string>& extensions);
    void setPageSize(unsigned items);  // change-feed page size
    void setToken(const std::string& token);

    // Any admin command; returns its JSON answer; throws std::runtime_error
    // with the service's message on failure.
    std::string command(const std::string& name, const std::map<std::string, std::string>& params = {},
                        const std::string& body = std::string());

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace LmrTest
