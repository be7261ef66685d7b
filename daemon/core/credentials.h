#pragma once
// What the engine knows of the user's sign-in. Plain values; the password and
// the token live only in memory and are never written to a file or a log.

#include <string>
#include <vector>

namespace Sync {

/// Sign-in by user name and password.
class Credentials {
public:
    /// Stores the user name and its copy lower-cased byte by byte through the
    /// classic locale (bytes outside ASCII are kept as they are).
    void setUser(const std::string& user);

    const std::string& user() const { return m_user; }
    const std::string& userLowercase() const { return m_userLower; }
    const std::string& password() const { return m_password; }
    void setPassword(const std::string& password) { m_password = password; }

    /// True when both a user name and a password are present.
    bool complete() const { return !m_user.empty() && !m_password.empty(); }

    std::string m_user;
    std::string m_userLower;
    std::string m_password;
};

/// Sign-in by service token, with the server certificates the user accepted.
class LumoraSuiteCredentials {
public:
    /// Appends a PEM text unless it is empty or already held (byte for byte).
    void addCertificate(const std::string& pem);

    const std::string& token() const { return m_token; }
    const std::string& username() const { return m_username; }
    const std::vector<std::string>& certificates() const { return m_certificates; }
    void setToken(const std::string& token) { m_token = token; }
    void setUsername(const std::string& username) { m_username = username; }

    std::string m_token;
    std::string m_username;
    std::vector<std::string> m_certificates;
};

}  // namespace Sync
