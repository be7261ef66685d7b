// A fault that the test sync service injects into matching requests.
#pragma once

#include <string>

namespace LmrTest {

// One fault rule. A request matches when its method equals `method` (any
// when empty) and its path matches the glob `path` ("*" matches any run of
// characters, "/" included). The first `skip` matching requests pass
// untouched; then the next `times` (all when negative) get the fault.
struct FaultRule {
    std::string method;
    std::string path = "*";
    int skip = 0;
    int times = -1;
    long delayMs = 0;             // wait before handling
    int status = 0;               // answer this status instead of handling
    std::string cause;            // with status 500: body <error><cause>..</cause></error>
    long long dropAfter = -1;     // close the connection after this many answer bytes
    long long stallAfter = -1;    // send this many answer bytes, then nothing more
    long long truncateBody = -1;  // a complete answer whose body is cut to this many bytes
    std::string location;         // with status: the answer's Location header (a redirect)
};

}  // namespace LmrTest
