// The test identity and catalogue service: sign-in through the login page
// and an identity provider, OAuth2 (activation, tokens, sessions), device
// registration and logout, on the hosts <org>.localhost, idp.localhost and
// other.localhost of the test service's listener; the catalogue of each
// organisation (catalogue.h) answers the user and administration requests.
#pragma once

#include "tests/service/server/http.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace LmrTest {

class Identity {
public:
    /// The catalogue of each organisation is kept under stateDir (nothing is
    /// stored when it is empty).
    explicit Identity(const std::string& stateDir = std::string());
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    void setPort(unsigned short port);
    /// Requests of this service: paths under /VOZA/ and /idp/, and every
    /// request to idp.localhost or other.localhost.
    bool handles(const Request& request) const;
    Response handle(const Request& request);
    /// A session token this service issued and has not logged out.
    bool validSessionToken(const std::string& token) const;
    /// Admin commands "identity-..."; throws AdminError.
    std::string admin(const std::string& command, const Params& params, const std::string& body);

    std::string certificatePem() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace LmrTest
