// The catalogue of the test identity service, per organisation: the
// signed-in user's information, device status, launchable resources with
// their availabilities and entitlements, one-time tokens, the Flarion
// configuration, applications with a state per user, SAML texts and the
// usage log; and the administration interface (applications, licences,
// entitlements, synchronised users, groups and attributes, look-ups,
// identity providers, federation maps, the directory configuration, new
// organisations). Each organisation is one JSON document in the state
// folder ("identity/<org>.json"), written at every change.
#pragma once

#include "tests/service/server/http.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LmrTest {

class Catalogue {
public:
    /// Host names the server certificate carries for organisations made by
    /// "system/org" (beyond acme and beta).
    static const std::vector<std::string>& spareOrganisations();

    /// stateDir empty: nothing is stored.
    explicit Catalogue(const std::string& stateDir);
    ~Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    struct Caller {
        std::string user;
        bool admin = false;
    };
    typedef std::function<bool(const std::string& kind, const std::string& path)> FaultCheck;

    /// An organisation made by "system/org".
    bool hasOrganisation(const std::string& org) const;
    /// Requests below "/VOZA/API/1.0/REST/" that the catalogue answers.
    static bool handles(const std::string& restPath);
    /// caller NULL: no valid session of the organisation. base: the host's
    /// "https://<host>:<port>". Not thread-safe: the identity service calls
    /// it under its lock.
    Response handle(const Request& request, const std::string& org, const Caller* caller, const std::string& base,
                    const FaultCheck& fault);
    /// "identity-catalogue" (org) and "identity-catalogue-set" (org, key;
    /// body: the JSON value); throws AdminError (404 for other commands).
    std::string admin(const std::string& command, const Params& params, const std::string& body);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace LmrTest
