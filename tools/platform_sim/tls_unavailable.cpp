// The simulator without HTTPS, for the Windows build, which carries no
// OpenSSL: starting it over HTTPS fails with a message saying so.
#include "platform_sim/tls_transport.h"

#include <stdexcept>

namespace platform_sim {

namespace {

[[noreturn]] void _refuse() {
  throw std::runtime_error(
      "this build of the platform simulator serves plain HTTP only (its Windows build has no TLS library); "
      "run the Linux build for HTTPS");
}

}  // namespace

bool https_available() {
  return false;
}

SelfSignedCertificate make_self_signed_certificate(const std::string&) {
  _refuse();
}

std::function<std::unique_ptr<support::ServerTransport>()> tls_transport(const SelfSignedCertificate&) {
  _refuse();
}

}  // namespace platform_sim
