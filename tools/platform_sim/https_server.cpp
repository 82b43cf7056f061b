/*
 * Serves HTTPS with one request per connection, and makes the self-signed certificate such a
 * server can present. One thread drives the server's io_context and accepts; each accepted
 * connection gets an io_context and a thread of its own, where handshake, read, handler call,
 * write and TLS shutdown follow one another as blocking steps. A shared mutex guards the
 * connection list, the done flags and the stopping flag. Shutdown closes the acceptor and joins
 * its thread first, so that the list can no longer grow while the remaining connections are woken
 * and joined.
 */
#include "platform_sim/https_server.h"

#include <array>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace platform_sim {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint64_t BODY_LIMIT = 64ull * 1024 * 1024;
// Set anew before the handshake, the read and the write, so it bounds each of these steps and not
// the connection as a whole.
constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
// The TLS shutdown waits for the peer's close_notify; this bounds the wait for a peer that sends
// none.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(2);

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
  // data points into the BIO's own buffer, which is freed on return, so the text is copied out
  // first.
  return std::string(data, static_cast<std::size_t>(size));
}

void _add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject context are the same certificate, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  _check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still owns its extension and frees it.
  _check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// --- connections --------------------------------------------------------------

bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Builds the status line and headers up to the blank line. An empty reason is filled in from the
// status, so 404 gives "404 Not Found"; a status Beast does not know keeps an empty reason.
// Content-Length is added from the body size only when the handler framed the body itself by
// neither header.
std::string _response_head(const support::ServerResponse& response) {
  std::string reason = response.reason;
  if (reason.empty() && response.status >= 0) {
    auto known = http::int_to_status(static_cast<unsigned>(response.status));
    if (known != http::status::unknown) reason = std::string(http::obsolete_reason(known));
  }
  std::string head = "HTTP/1." + std::to_string(response.http_minor_version) + " " +
                     std::to_string(response.status) + " " + reason + "\r\n";
  bool framed = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    if (_iequals(name, "Content-Length") || _iequals(name, "Transfer-Encoding")) framed = true;
  }
  if (!framed) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  return head + "\r\n";
}

// Tells a stop request what it may cut off: an exchange in reading or closing is closed at once,
// one in answering is left to send its reply.
enum class Phase { reading, answering, closing };

// Like support::HttpServer's connections: an io_context of its own, so that
// blocking-style steps can be cut short by posting to it.
struct Connection {
  // Declared before the stream, which uses it, so that it is also destroyed after it.
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream;
  std::thread thread;
  bool done = false;             // guarded by the server's mutex
  Phase phase = Phase::reading;  // touched only on the connection's own thread

  explicit Connection(ssl::context& tls) : stream(ioc, tls) {}

  // Turns one asynchronous operation into a blocking step: starts it, runs the io_context until no
  // work is left and returns the operation's error. Anything posted to ioc meanwhile runs inside
  // this call, which is how stop() reaches a waiting connection.
  template <class Initiate>
  beast::error_code run(Initiate initiate) {
    beast::error_code result = asio::error::would_block;
    // The defaulted size lets one handler serve both handshakes, which report only an error, and
    // reads and writes, which also report a byte count.
    initiate([&result](beast::error_code ec, std::size_t = 0) { result = ec; });
    // The previous step left the io_context stopped; without the restart, run() would return at
    // once.
    ioc.restart();
    ioc.run();
    return result;
  }

  void tcp_close() {
    beast::error_code ignored;
    stream.next_layer().socket().close(ignored);
  }
};

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const std::string& host) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  _check(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  _check(cert != nullptr, "X509_new");
  // X.509 version numbers count from zero: 2 means v3, the version that has extensions.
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
  // Signing comes last because the signature covers all the fields set above.
  _check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  return {_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }), _pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

struct HttpsServer::Impl {
  support::RequestHandler handler;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  std::mutex mutex;
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;

  Impl(support::RequestHandler h, const SelfSignedCertificate& certificate) : handler(std::move(h)) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    tls.use_certificate(asio::buffer(certificate.certificate_pem), ssl::context::pem);
    // Loaded after the certificate, so OpenSSL can refuse a key that does not belong to it.
    tls.use_private_key(asio::buffer(certificate.private_key_pem), ssl::context::pem);
  }

  void bind(const std::string& host, unsigned short wanted) {
    try {
      tcp::resolver resolver(ioc);
      // Only the first address the host resolves to is bound.
      auto endpoint =
          resolver
              .resolve(host, std::to_string(wanted), tcp::resolver::passive | tcp::resolver::numeric_service)
              .begin()
              ->endpoint();
      acceptor.open(endpoint.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      // Read back from the socket, since a wanted port of 0 lets the system choose.
      port = acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
      beast::error_code ignored;
      acceptor.close(ignored);
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(wanted) + ": " +
                               e.code().message());
    }
  }

  // Keeps exactly one accept pending. The Connection is made beforehand because the accept fills
  // its socket, and the handler's copy of c keeps it alive until then.
  void accept_next() {
    auto c = std::make_shared<Connection>(tls);
    acceptor.async_accept(c->stream.next_layer().socket(), [this, c](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) launch(c);
      accept_next();
    });
  }

  // Runs on the accept thread. Joins the finished connections first, so the list does not grow
  // with every client served, then starts a thread for the new one.
  void launch(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping) {
      c->tcp_close();
      return;
    }
    try {
      // The raw pointer is enough: the list owns the connection until its thread has been joined.
      c->thread = std::thread([this, raw = c.get()] {
        try {
          serve(*raw);
        } catch (...) {
          // Nothing can be told to the peer any more.
        }
        raw->tcp_close();
        // done is set as the thread's last step under the mutex, so whoever sees it can join
        // without waiting on a thread that needs the same mutex.
        std::lock_guard done_lock(mutex);
        raw->done = true;
      });
      connections.push_back(c);
    } catch (const std::system_error&) {
      c->tcp_close();
    }
  }

  void serve(Connection& c) {
    // A client that refuses the certificate ends here, in the handshake.
    c.stream.next_layer().expires_after(IDLE_LIMIT);
    if (c.run([&](auto h) { c.stream.async_handshake(ssl::stream_base::server, std::move(h)); })) return;

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A larger body makes the read fail, and the connection then ends without a reply.
    parser.body_limit(BODY_LIMIT);
    c.stream.next_layer().expires_after(IDLE_LIMIT);
    if (c.run([&](auto h) { http::async_read(c.stream, buffer, parser, std::move(h)); })) return;

    // From here on stop() waits for the handler and the reply instead of closing the socket.
    c.phase = Phase::answering;
    auto message = parser.release();
    support::ServerRequest request;
    beast::error_code ec;
    auto peer = c.stream.next_layer().socket().remote_endpoint(ec);
    if (!ec) request.peer_address = peer.address().to_string();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());

    support::ServerResponse response;
    try {
      response = handler(request);
    } catch (...) {
      response = {};
      response.status = 500;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "Internal Server Error\n";
    }
    // The caller closes the socket without a TLS shutdown, so the client sees the connection break
    // off.
    if (response.drop_connection) return;

    const std::string head = _response_head(response);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
    c.stream.next_layer().expires_after(IDLE_LIMIT);
    if (c.run([&](auto h) { asio::async_write(c.stream, buffers, std::move(h)); })) return;

    c.phase = Phase::closing;
    c.stream.next_layer().expires_after(CLOSE_LIMIT);
    c.run([&](auto h) { c.stream.async_shutdown(std::move(h)); });
  }

  // Must not run on a connection's thread, which would then join itself. stopping is never reset,
  // so a stopped server cannot be started again.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    // The acceptor is closed on the thread that uses it, as it must not be touched by two threads
    // at once.
    asio::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    if (accept_thread.joinable()) accept_thread.join();
    // Covers a server without an accept thread, where the posted close has nobody to run it.
    beast::error_code ignored;
    acceptor.close(ignored);

    // Joined outside the lock, because each connection thread takes the mutex to set done before
    // it ends.
    std::list<std::shared_ptr<Connection>> to_join;
    {
      std::lock_guard lock(mutex);
      to_join.swap(connections);
    }
    for (auto& c : to_join) {
      Connection* raw = c.get();
      // Runs within the connection's current or next run() call, on its own thread, where phase
      // may be read without a lock.
      asio::post(raw->ioc, [raw] {
        if (raw->phase != Phase::answering) raw->tcp_close();
      });
    }
    for (auto& c : to_join) c->thread.join();
  }
};

HttpsServer::HttpsServer(support::RequestHandler handler, SelfSignedCertificate certificate)
    : impl_(std::make_unique<Impl>(std::move(handler), certificate)) {}

HttpsServer::~HttpsServer() {
  stop();
}

void HttpsServer::start(const std::string& host, unsigned short port) {
  // Binding first lets its errors reach the caller before a thread exists. The first accept must
  // be pending before the thread starts, or ioc.run() would find no work and return.
  impl_->bind(host, port);
  impl_->accept_next();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

unsigned short HttpsServer::port() const {
  return impl_->port;
}

void HttpsServer::stop() {
  impl_->stop();
}

}  // namespace platform_sim
