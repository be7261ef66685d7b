// Test CA and server certificate for the test sync service.
#pragma once

#include <string>
#include <vector>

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

// Certificates the service presents in place of its own to a client that
// asks for `host` (by server name indication): the certificate problems a
// client must catch. With several, each new connection gets the next.
struct HostCertificates {
    std::string host;
    std::vector<std::string> certPems;
};

// Made anew for the material's CA and server key (the leaves carry that key):
//   unknown-ca.localhost     a leaf of a CA no client trusts
//   expired.localhost        a leaf of the service's CA that has expired
//   wrong-name.localhost     a leaf of the service's CA for elsewhere.invalid
//   switched.localhost       two leaves of the untrusted CA, taking turns
//   switched-name.localhost  two leaves for elsewhere.invalid, taking turns
std::vector<HostCertificates> makeFaultCertificates(const TlsMaterial& material);

}  // namespace LmrTest
