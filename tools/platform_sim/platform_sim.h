// A Qalvo platform REST API simulator on loopback, for tests and the demo.
// It answers the endpoints the connector calls under /peppol-api/api/v1:
// checks the API key, validates and accepts invoice envelopes, renders a
// UBL-like XML preview, registers connectors, looks up Peppol participants
// and lists transactions. It records every request and can be told to
// misbehave. Behaviour in detail: tools/platform_sim/README.md.
#pragma once

#include "request_log.h"
#include "support/http_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform_sim {

using nlohmann::ordered_json;

inline constexpr const char* API_PATH = "/peppol-api/api/v1";
// The key known when no other is configured.
inline constexpr const char* DEFAULT_API_KEY = "sim-api-key";

// A request as it arrived (target: path and query as sent).
struct RecordedRequest : support::ServerRequest {
  std::string path;  // below API_PATH, without the query ("/invoices"); the whole path if outside
};

// A misbehaviour for one path (or every path). Reply, Delay and
// CloseConnection apply before the key check; AfterStoring and
// LostAfterStoring let the endpoint act first (POST /invoices stores a valid
// invoice) and only then spoil its answer, as a platform does whose gateway
// times out or whose connection breaks after the work is done.
struct Fault {
  enum class Type { None, Delay, Reply, CloseConnection, AfterStoring, LostAfterStoring };
  Type type = Type::None;
  double delay_seconds = 0;  // Delay: wait, then answer normally
  // Reply: answer exactly this instead of the endpoint's own answer.
  // AfterStoring: this status; this body and content type, or the
  // endpoint's own body and headers when the body is empty.
  int status = 500;
  std::string body;  // bytes as they go out
  std::string content_type = "text/plain; charset=utf-8";
  // Reply, AfterStoring: after the Content-Type ("Retry-After", ...).
  std::vector<std::pair<std::string, std::string>> headers;

  static Fault reply(int status, std::string body, std::string content_type = "text/plain; charset=utf-8") {
    Fault fault;
    fault.type = Type::Reply;
    fault.status = status;
    fault.body = std::move(body);
    fault.content_type = std::move(content_type);
    return fault;
  }
  static Fault delay(double seconds) {
    Fault fault;
    fault.type = Type::Delay;
    fault.delay_seconds = seconds;
    return fault;
  }
  static Fault close_connection() {
    Fault fault;
    fault.type = Type::CloseConnection;
    return fault;
  }
  static Fault after_storing(int status, std::string body = "",
                             std::string content_type = "text/plain; charset=utf-8") {
    Fault fault = reply(status, std::move(body), std::move(content_type));
    fault.type = Type::AfterStoring;
    return fault;
  }
  // The endpoint acts, then the connection closes with no reply at all.
  static Fault lost_after_storing() {
    Fault fault;
    fault.type = Type::LostAfterStoring;
    return fault;
  }
};

// The order GET /transactions lists in. A page oldest first holds the
// oldest transactions, so the newest may be missing from it.
enum class ListShape { newest_first, oldest_first };

// How GET /transactions writes created_at of the transactions the simulator
// stored itself; all name the same instant:
// utc "2026-06-01T09:15:00Z", offset_minus_5 "2026-06-01T04:15:00-05:00",
// space "2026-06-01 09:15:00" (no zone), epoch 1780305300 (a JSON number).
enum class CreatedAtForm { utc, offset_minus_5, space, epoch };

// A Peppol participant the analyze endpoint knows.
struct Participant {
  std::string peppol_id;
  bool can_receive_invoices = true;
};

// "0248:OM1100223344" (registered, receives invoices) or
// "0248:OM1100223344=no-invoices" (registered, cannot receive invoices).
// Throws std::invalid_argument on anything else.
Participant parse_participant(const std::string& entry);

// The endpoints' logic, without the server (exposed for tests).
// Validation errors of an envelope: {code, field, message} maps, in the
// documented order; empty when it passes.
ordered_json validate_envelope(const ordered_json& envelope);
// The UBL-like XML rendering of an envelope's invoice (UTF-8 text).
std::string render_invoice_xml(const ordered_json& envelope);

class PlatformSim {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  PlatformSim();
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  // Binds 127.0.0.1 (or the given host) on a free port (or the given one)
  // and serves plain HTTP in the background, one thread per connection.
  // Throws std::runtime_error when the bind fails.
  void start(unsigned short port = 0, const std::string& host = "127.0.0.1");
  // The same over HTTPS with a self-signed certificate for 127.0.0.1 made at
  // this call: a verifying client refuses it.
  void start_https(unsigned short port = 0, const std::string& host = "127.0.0.1");
  // Stops serving; delayed replies stop waiting and are sent.
  void stop();
  unsigned short port() const;
  std::string url() const;       // "http(s)://{host}:{port}", the platform base URL
  std::string api_base() const;  // url() + API_PATH
  // PEM of the certificate served by start_https (empty otherwise).
  std::string certificate_pem() const;

  // Keys that pass the X-API-Key check (replacing the previous set); by
  // default only DEFAULT_API_KEY.
  void set_api_keys(std::vector<std::string> keys);
  // Connector types POST /connectors accepts; by default "tally", "custom".
  void set_connector_types(std::vector<std::string> types);
  void set_participants(std::vector<Participant> participants);
  void add_participant(Participant participant);
  // The member GET /transactions lists under: "transactions" (default),
  // "items" or "data".
  void set_transactions_key(std::string key);
  // Where created_at comes from; by default the system clock.
  void set_clock(Clock clock);
  // Shapes real transaction lists have been seen in: newest_first and utc
  // by default.
  void set_list_shape(ListShape shape);
  void set_created_at_form(CreatedAtForm form);

  // Transactions, oldest first, created_at in the UTC form; GET /transactions
  // lists them in the chosen shape. add_transaction stores a record exactly
  // as given and it is listed so, so tests can hold shapes the simulator
  // itself never makes.
  void add_transaction(ordered_json transaction);
  std::vector<ordered_json> transactions() const;
  void clear_transactions();
  // Connector records made by POST /connectors, oldest first.
  std::vector<ordered_json> connectors() const;

  // POST /invoices requests whose envelope names this voucher in
  // metadata.source_voucher_number, whatever they were answered.
  int submissions(const std::string& voucher_number) const;

  void set_fault(std::optional<std::string> path, Fault fault);  // nullopt: every path
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  void serve(unsigned short port, const std::string& host, support::ServerOptions options,
             std::string certificate_pem);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_sim
