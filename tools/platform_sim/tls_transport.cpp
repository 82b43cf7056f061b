#include "platform_sim/tls_transport.h"

#include <optional>
#include <span>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

namespace platform_sim {

bool https_available() {
  return true;
}

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;

// --- certificate ------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void _check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make the test certificate: ") + what);
}

template <class Write>
std::string _pem(Write write) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  _check(bio != nullptr, "BIO_new");
  _check(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void _add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  _check(ext != nullptr, "extension");
  _check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// Each connection's TLS session over its TCP stream.
class TlsTransport : public support::ServerTransport {
 public:
  explicit TlsTransport(std::shared_ptr<ssl::context> context) : context_(std::move(context)) {}

  void attach(beast::tcp_stream& stream) override { stream_.emplace(stream, *context_); }

  // A client that refuses the certificate ends here.
  void async_handshake(Completion done) override {
    stream_->async_handshake(ssl::stream_base::server,
                             [done = std::move(done)](beast::error_code ec) { done(ec, 0); });
  }

  void async_read_some(asio::mutable_buffer buffer, Completion done) override {
    stream_->async_read_some(buffer, std::move(done));
  }

  void async_write_some(std::span<const asio::const_buffer> buffers, Completion done) override {
    stream_->async_write_some(buffers, std::move(done));
  }

  void async_close(Completion done) override {
    stream_->async_shutdown([done = std::move(done)](beast::error_code ec) { done(ec, 0); });
  }

 private:
  std::shared_ptr<ssl::context> context_;
  std::optional<ssl::stream<beast::tcp_stream&>> stream_;
};

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const std::string& host) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  _check(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  _check(cert != nullptr, "X509_new");
  _check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  _check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial number");
  _check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  _check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  _check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add_name = [&](const char* field, const std::string& value) {
    _check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
           "subject name");
  };
  add_name("O", "Qalvo platform simulator");
  add_name("CN", host);
  _check(X509_set_issuer_name(cert.get(), name) == 1, "issuer name");

  beast::error_code ec;
  asio::ip::make_address(host, ec);
  _add_extension(cert.get(), NID_subject_alt_name, (ec ? "DNS:" : "IP:") + host);
  _add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  _check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  return {_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }), _pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

std::function<std::unique_ptr<support::ServerTransport>()> tls_transport(
    const SelfSignedCertificate& certificate) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    context->use_certificate(asio::buffer(certificate.certificate_pem), ssl::context::pem);
    context->use_private_key(asio::buffer(certificate.private_key_pem), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(std::string("cannot use the test certificate: ") + e.what());
  }
  return [context]() -> std::unique_ptr<support::ServerTransport> {
    return std::make_unique<TlsTransport>(context);
  };
}

}  // namespace platform_sim
