// Test CA and server certificate for the test sync service.
#pragma once

#include <string>

namespace LmrTest {

// PEM texts of a freshly made (or reloaded) CA and of a server certificate
// signed by it for IP:127.0.0.1 and DNS:localhost.
struct TlsMaterial {
    std::string caCertPem;
    std::string caKeyPem;
    std::string serverCertPem;
    std::string serverKeyPem;
};

// Makes a new RSA-2048/SHA-256 CA and server certificate in memory.
// Throws std::runtime_error when OpenSSL fails.
TlsMaterial makeTlsMaterial();

// Loads the material from `dir` (ca.pem, ca.key, server.pem, server.key) when
// all four files are there; otherwise makes new material (reusing the one made
// earlier in this process, since key generation is slow) and writes it there,
// keys with mode 0600. So a restarted service presents the same CA.
TlsMaterial loadOrMakeTlsMaterial(const std::string& dir);

}  // namespace LmrTest
