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

    // For an upload chunk's POST (method and percent-decoded path), a digest
    // that can take the chunk's body as it arrives; null for other requests
    // and for chunks the store could not take as the next one of a session
    // it holds in memory. Nothing is stored or checked beyond that: the
    // request is judged as any other when it is handled.
    // A chunk that continues a session on file also gets the session's file
    // to write the body into as it arrives, and holds the session until
    // releaseChunk.
    std::shared_ptr<BodyDigest> chunkDigest(const std::string& method, const std::string& path);
    // The chunk's request is done: its session is free again, and what was
    // written of a chunk that was not taken is cut back.
    void releaseChunk(const BodyDigest& digest);

    // "Another device" commands of the admin endpoint; returns JSON.
    std::string admin(const std::string& command, const Params& params, const std::string& body);

private:
    std::mutex mutex_;  // one request or command at a time
    std::unique_ptr<Store> store_;
    std::string stateDir_;
    std::string base_;
};

}  // namespace LmrTest
