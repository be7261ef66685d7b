#include "tests/service/server/protocol.h"

namespace LmrTest {

class Store {};

Protocol::Protocol(const std::string&) : store_(new Store) {}
Protocol::~Protocol() {}
void Protocol::setBaseUrl(const std::string& base) { base_ = base; }

Response Protocol::handle(const Request& request) {
    Response res;
    if (request.path == "/data/api") {
        res.set("Content-Type", "application/vnd.corvane.lmr.data+xml");
        res.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tarvik/>\n";
        return res;
    }
    res.status = 404;
    return res;
}

std::string Protocol::admin(const std::string& command, const Params&, const std::string&) {
    throw AdminError(404, "unknown command " + command);
}

}  // namespace LmrTest
