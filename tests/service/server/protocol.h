// The sync service's documents and operations, over a state folder.
#pragma once

#include "tests/service/server/http.h"

#include <memory>
#include <mutex>
#include <string>

namespace LmrTest {

class Store;

class Protocol {
public:
    explicit Protocol(const std::string& stateDir);
    ~Protocol();

    // Absolute base ("https://127.0.0.1:port") of the links in documents.
    void setBaseUrl(const std::string& base);

    // Answers one authorized request below "/data/".
    Response handle(const Request& request);

    // "Another device" commands of the admin endpoint; returns JSON.
    std::string admin(const std::string& command, const Params& params, const std::string& body);

private:
    std::mutex mutex_;  // one request or command at a time
    std::unique_ptr<Store> store_;
    std::string stateDir_;
    std::string base_;
};

}  // namespace LmrTest
