// An HTTPS counterpart of support::HttpServer for the platform simulator:
// the same handler, request and reply types, behind TLS with a self-signed
// certificate made in memory. One request per connection, one thread per
// connection, the connection closed after the reply.
#pragma once

#include "support/http_server.h"

#include <memory>
#include <string>

namespace platform_sim {

struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh P-256 key and a certificate signed with it, for `host` (an IP
// address or a DNS name, in the subject and the subjectAltName), valid from
// an hour ago for a day. Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate(const std::string& host);

class HttpsServer {
 public:
  HttpsServer(support::RequestHandler handler, SelfSignedCertificate certificate);
  ~HttpsServer();  // stops the server
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds host:port (port 0 picks a free one) and accepts on a background
  // thread. Throws std::runtime_error when the bind fails.
  void start(const std::string& host, unsigned short port);
  unsigned short port() const;
  // Stops accepting, closes connections not yet answering and waits for the
  // rest to finish. Safe to call again; not from a handler.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_sim
