// A TallyPrime XML-gateway simulator on loopback, for tests, benchmarks and
// the demo. It answers the request kinds the connector sends from a company
// dataset, rendering replies the way TallyPrime writes them, and can be told
// to misbehave.
#pragma once

#include "request_log.h"
#include "support/http_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tally_sim {

using nlohmann::ordered_json;

// What a request asks for, recognised from its envelope.
enum class RequestKind {
  Ping,            // plain GET
  Company,         // collection of the company with its VAT number
  Ledgers,         // ledgers with parents and VAT numbers (ID LB)
  LedgerParents,   // ledgers with parents (ID LP)
  Vouchers,        // the voucher register
  OpenCompanies,   // the list of open companies
  VoucherCounter,  // the companies' voucher change counter (AltVchId)
  Groups,          // the group tree: groups with their parents (ID GP)
  VoucherTypes,    // the voucher types with their parents (ID VT)
  Unknown,
};

const char* to_string(RequestKind kind);

// A request as it arrived, its body as text (UTF-8), decoded as the gateway
// reads it.
struct RecordedRequest : support::ServerRequest {
  RequestKind kind = RequestKind::Unknown;
  std::string body_bytes;  // as received
};

// A misbehaviour for one request kind (or every kind).
struct Fault {
  // LineError: TallyPrime's failure reply (STATUS 0 and a LINEERROR), as
  // for a company closed since the last request.
  // UnknownRequest: "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>",
  // as TallyPrime answers a request it does not take.
  enum class Type { None, Delay, ErrorStatus, Malformed, CloseConnection, LineError, UnknownRequest };
  Type type = Type::None;
  double delay_seconds = 0;  // Delay: wait, then answer normally
  int status = 500;          // ErrorStatus
  std::string line_error{};  // LineError: the text; empty: "Could not set 'SVCurrentCompany' to ..."
};

class TallySim {
 public:
  // A dataset in the JSON format documented in tools/tally_sim/README.md.
  explicit TallySim(ordered_json dataset);
  ~TallySim();

  // Binds 127.0.0.1 (or the given host) on a free port (or the given one)
  // and serves in the background, one thread per connection. Throws
  // std::runtime_error when the bind fails.
  void start(unsigned short port = 0, const std::string& host = "127.0.0.1");
  // Stops serving; a delayed reply in progress stops waiting and is sent.
  void stop();
  unsigned short port() const;
  std::string url() const;  // "http://{host}:{port}"

  // Replaces the dataset while running (drops cached replies). Throws
  // std::invalid_argument, like the constructor, when the dataset does not
  // have the documented shape.
  void set_dataset(ordered_json dataset);
  // The companies TallyPrime reports as open; by default every company of
  // the dataset. Requests for a company that is not open (or not in the
  // dataset) get TallyPrime's failure reply: STATUS 0 and a LINEERROR
  // "Could not set 'SVCurrentCompany' to '{name}'".
  void set_open_companies(std::vector<std::string> names);
  // The voucher change counter every company reports (TallyPrime's
  // AltVchId). It starts at 1 and moves up by one with every set_dataset;
  // this sets it outright (lower too, which TallyPrime does not promise
  // never to do).
  void set_voucher_counter(long long value);
  long long voucher_counter() const;
  // Answers the counter request without the value, as an older TallyPrime
  // or a company without vouchers might.
  void set_counter_without_value(bool without);
  void set_fault(std::optional<RequestKind> kind, Fault fault);  // nullopt: every kind
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_of(RequestKind kind) const;
  void clear_requests();
  // Bytes of reply bodies sent since the start (or the last clear_requests).
  std::uint64_t reply_bytes() const;

  // Pre-renders the voucher register reply of a company (benchmarks use it
  // so rendering does not count against the client). The cached text is
  // served whenever the asked period leaves out none of its vouchers.
  void cache_voucher_reply(const std::string& company);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a dataset file (JSON) and checks its shape. Throws
// std::runtime_error when the file cannot be read or parsed, and
// std::invalid_argument when the shape is wrong.
ordered_json load_dataset(const std::filesystem::path& path);

// Throws std::invalid_argument naming the first place where `dataset` does
// not have the documented shape.
void validate_dataset(const ordered_json& dataset);

// The sample used by the demo and many tests: "Qalvo Oman SPC" with a
// handful of ZRC-/ZRS- vouchers and a few others (a purchase, optional,
// cancelled and post-dated ones among them), and a second company
// "Al Waha Trader's LLC" with one voucher.
ordered_json sample_dataset();

// A dataset whose one company "Qalvo Oman SPC" holds `voucher_count`
// realistic vouchers (several inventory lines and ledger entries each).
ordered_json large_dataset(int voucher_count);

// Inclusive bounds YYYYMMDD of a voucher-register request; an empty bound is
// open. A voucher whose date is not eight digits is never filtered out.
struct Period {
  std::string from;
  std::string to;
};

// The reply texts the simulator renders (exposed for tests of the renderer).
std::string render_ping_reply();
std::string render_company_reply(const ordered_json& company);
// Several COMPANY elements in one collection, as TallyPrime lists every
// open company for a company collection.
std::string render_companies_reply(const std::vector<ordered_json>& companies);
std::string render_ledgers_reply(const ordered_json& company, bool with_vatin);
std::string render_voucher_reply(const ordered_json& company, const Period& period = {});
std::string render_open_companies_reply(const std::vector<std::string>& names);
// One COMPANY per name with its ALTVCHID; nullopt leaves the value out.
std::string render_voucher_counter_reply(const std::vector<std::string>& names,
                                         const std::optional<long long>& counter);
std::string render_empty_collection_reply();
// The groups of a company, each with its parent.
std::string render_groups_reply(const ordered_json& company);
// The voucher types of a company: TallyPrime's predefined ones (those the
// company renamed or whose name it gave away left out), then the company's
// `voucher_types`, or, without that key, three custom types OM Tax Invoice,
// OM Credit Note and OM Debit Note.
std::string render_voucher_types_reply(const ordered_json& company);
// TallyPrime's answer to a request naming a company it has not loaded.
std::string render_line_error_reply(const std::string& company);
// TallyPrime's failure reply with that LINEERROR text.
std::string render_failure_reply(const std::string& line_error);
// TallyPrime's answer to a request it does not recognise (no ENVELOPE).
std::string render_unknown_request_reply();

}  // namespace tally_sim
