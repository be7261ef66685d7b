// Plain request and answer records shared by the transport and the documents.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace LmrTest {

typedef std::vector<std::pair<std::string, std::string> > HeaderList;
typedef std::map<std::string, std::string> Params;

// A SHA-256 state (OpenSSL's EVP_MD_CTX) carried on over an upload chunk's
// body while the body arrived, so that the chunk need not be hashed after it.
struct BodyDigest {
    // The upload session's state that `state` continues, as it was when the
    // body began; null for the first chunk of a new session.
    std::shared_ptr<evp_md_ctx_st> base;
    std::shared_ptr<evp_md_ctx_st> state;
    bool complete = false;  // true once `state` covers the whole body
    // For a chunk that continues an upload session: the session's file,
    // open for writing, where the chunk is written at `offset` (the
    // session's size) while it arrives; -1 when the chunk is written once it
    // is taken. While `fd` is open the body holds the session: no other
    // chunk and no file document takes it until the service releases it.
    int fd = -1;
    uint64_t offset = 0;
    std::string session;
    bool written = false;  // the whole body is in the file at `offset`
    bool stored = false;   // the chunk was taken into its session

    BodyDigest() = default;
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;
    ~BodyDigest() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path without the query
    std::string query;   // raw query text without "?"
    HeaderList headers;  // in the order received
    std::string body;
    std::shared_ptr<BodyDigest> digest;  // set for a chunk hashed as it arrived

    // Value of the first header of that name (compared ignoring case); ""
    // when absent. `has` tells absent from empty.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    // When set, the body is this file's content (sent in blocks, not read
    // into memory); `body` is then ignored.
    std::string filePath;
    uint64_t fileSize = 0;

    void set(const std::string& name, const std::string& value);
};

// Failure of an admin command: its HTTP status and a message.
struct AdminError : std::runtime_error {
    AdminError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
    int status;
};

// The first header of that name (compared ignoring case), or null.
const std::string* findHeader(const HeaderList& headers, const std::string& name);

// Whole file as text; "" when it cannot be read.
std::string readFileText(const std::string& path);
// Writes through a temporary file and a rename, so readers never see half a
// file; throws std::runtime_error.
void writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string hexString(const unsigned char* data, size_t length);

const char* reasonPhrase(int status);
bool iequals(const std::string& a, const std::string& b);
std::string percentDecode(const std::string& text, bool plusIsSpace);
Params parseQuery(const std::string& query);
std::string xmlEscape(const std::string& text);
std::string jsonEscape(const std::string& text);

}  // namespace LmrTest
