// TLS for the platform simulator: a self-signed certificate made in memory
// and the transport support::HttpServer serves HTTPS through.
#pragma once

#include "support/http_server.h"
#include "support/server_transport.h"

#include <functional>
#include <memory>
#include <string>

namespace platform_sim {

struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Whether this build of the simulator serves HTTPS: the Windows build
// carries no OpenSSL, and there start_https() throws.
bool https_available();

// A fresh P-256 key and a certificate signed with it, for `host` (an IP
// address or a DNS name, in the subject and the subjectAltName), valid from
// an hour ago for a day. Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate(const std::string& host);

// For support::ServerOptions::transport: every connection speaks TLS as a
// server with this certificate. Throws std::runtime_error when OpenSSL
// refuses the certificate or key.
std::function<std::unique_ptr<support::ServerTransport>()> tls_transport(
    const SelfSignedCertificate& certificate);

}  // namespace platform_sim
