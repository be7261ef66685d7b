// Plain request and answer records shared by the transport and the documents.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace LmrTest {

typedef std::vector<std::pair<std::string, std::string> > HeaderList;
typedef std::map<std::string, std::string> Params;

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path without the query
    std::string query;   // raw query text without "?"
    HeaderList headers;  // in the order received
    std::string body;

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
