// The connector's only way into TallyPrime: its XML gateway over plain HTTP.
// TallyPrime is only read, never written.
//
// Readers return empty records when a reply cannot be parsed; transport
// failures (no connection, time-out, an error status) reach the caller as
// exceptions. Safe to call from several threads at once: every request uses
// its own connection and the ledger-parent cache has its own lock.
#pragma once

#include "platform/platform.h"
#include "support/xml_tree.h"
#include "tally_connector/gateway_reply.h"
#include "tally_connector/records.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tally_connector {

// An error status from the gateway, or a reply that is not text.
struct GatewayError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A reply in which TallyPrime says it could not do what was asked (a
// company it has not loaded): STATUS 0 in its HEADER, or a LINEERROR.
// what() is "TallyPrime: {the LINEERROR text}". Never an empty reply.
struct TallyLineError : GatewayError {
  using GatewayError::GatewayError;
};

// A voucher whose figures cannot be read (a quantity such as "1.2.3").
struct VoucherDataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double REQUEST_TIMEOUT_SECONDS = 60;
inline constexpr double COMPANY_CHECK_TIMEOUT_SECONDS = 20;
// The largest replies taken: the ping, the company and its voucher counter;
// the other small requests (lists of ledgers, which grow with the company).
inline constexpr std::size_t SMALL_REPLY_LIMIT = 1024u * 1024;
inline constexpr std::size_t LIST_REPLY_LIMIT = 16u * 1024 * 1024;
// The register streams, so its replies are bounded by what a company could
// plausibly export, not by memory: the agent takes REGISTER_REPLY_GROWTH
// times the largest reply of its last full read, never less than
// REGISTER_REPLY_FLOOR; the developer commands take the floor.
inline constexpr std::size_t REGISTER_REPLY_FLOOR = 256u * 1024 * 1024;
inline constexpr std::size_t REGISTER_REPLY_GROWTH = 10;
// The most one voucher of a register reply may hold while it is read. A
// real voucher is a few kilobytes; a larger one fails alone, so that one
// endless element cannot take the agent's memory.
inline constexpr std::size_t VOUCHER_SIZE_LIMIT = 4u * 1024 * 1024;
// The register read ends when it moves less than REGISTER_MIN_BYTES_PER_SECOND
// on average over REGISTER_SLOW_WINDOW_SECONDS, or after
// REGISTER_TOTAL_SECONDS: tens of megabytes from a busy TallyPrime take a
// while, but not for ever.
inline constexpr double REGISTER_MIN_BYTES_PER_SECOND = 1024;
inline constexpr double REGISTER_SLOW_WINDOW_SECONDS = 60;
inline constexpr double REGISTER_TOTAL_SECONDS = 30 * 60;
// How far back the default register period reaches for late postings.
inline constexpr int LATE_POSTING_DAYS = 60;

// A voucher type as the Voucher Type masters list it.
struct VoucherTypeMaster {
  std::string parent;         // the type it was created under; may be empty
  std::string reserved_name;  // a predefined type's base name, also when renamed; "" for a custom type
};

// The masters a register read needs, kept for the process: ledger name ->
// parent group, the group tree (group -> parent group) and the voucher
// types. Each is fetched again, at most once per register read, when a
// voucher names one it does not hold: one created since it was read.
struct MasterCache {
  std::mutex lock;
  std::map<std::string, std::string> parents;
  std::map<std::string, std::string> group_parents;
  std::map<std::string, VoucherTypeMaster> voucher_types;
};

// How many levels up a walk from a ledger's group, or from a voucher type,
// goes before it gives up.
inline constexpr int GROUP_DEPTH_LIMIT = 64;

// Where TallyPrime is and which company to read.
struct TallyGateway {
  std::string url;          // TALLY_URL, posted to exactly as given
  std::string company;      // COMPANY, unchanged
  std::string company_xml;  // COMPANY escaped for element content

  // A fixed register period (YYYYMMDD). Where not set, each request asks
  // from 1 January of the year of the local date LATE_POSTING_DAYS ago to
  // 31 December of the current local year: an invoice of December entered
  // in the first days of January is still read.
  std::optional<std::string> period_from;
  std::optional<std::string> period_to;
  // Today's date on this machine's clock, in its local time zone.
  std::function<std::chrono::year_month_day()> today = [] {
    return platform::local_date(std::chrono::system_clock::now());
  };

  double request_timeout = REQUEST_TIMEOUT_SECONDS;
  double company_check_timeout = COMPANY_CHECK_TIMEOUT_SECONDS;
  double register_slow_window = REGISTER_SLOW_WINDOW_SECONDS;
  double register_total_timeout = REGISTER_TOTAL_SECONDS;
  // The largest register reply taken, in bytes as received; a reply that
  // goes past it fails the read (support::HttpTransportError).
  std::size_t register_reply_limit = REGISTER_REPLY_FLOOR;

  std::shared_ptr<MasterCache> masters = std::make_shared<MasterCache>();
};

// The register reply limit after a full read whose largest reply was
// `largest_reply_bytes`: REGISTER_REPLY_GROWTH times it, at least
// REGISTER_REPLY_FLOOR.
std::size_t register_reply_limit_after(std::size_t largest_reply_bytes);

// A gateway for a URL and company with the default period and timeouts.
TallyGateway make_gateway(std::string url, std::string company);

// POSTs an envelope as UTF-16LE after its byte order mark, declared
// "text/xml; charset=utf-16", and returns the reply as UTF-8 text, decoded
// as the reply declares (TallyPrime's "charset=utf-16" comes without byte
// order mark and is little-endian; a byte order mark wins; without a
// charset, UTF-16 only after its mark, else UTF-8). Invalid sequences
// become U+FFFD. The timeout (the gateway's request_timeout when not given)
// bounds each wait and the whole exchange. Throws
// support::HttpTransportError (also for a reply past `reply_limit`) or
// GatewayError.
std::string tally_post(const TallyGateway& gateway, std::string_view envelope,
                       std::optional<double> timeout_seconds = std::nullopt,
                       std::size_t reply_limit = LIST_REPLY_LIMIT);

// A plain GET of the gateway URL; the body must be valid UTF-8. TallyPrime
// answers "... is Running". Throws like tally_post.
std::string gateway_ping(const TallyGateway& gateway, double timeout_seconds);

// Throws TallyLineError when a parsed reply reports a failure: STATUS 0, a
// LINEERROR, or no ENVELOPE at all ("<RESPONSE>Unknown Request, cannot be
// processed</RESPONSE>").
void check_reply_status(const support::XmlElement& root);

// Posts a collection request and parses the sanitised reply; nullptr when
// it is not well-formed.
std::unique_ptr<support::XmlElement> tally_collection(const TallyGateway& gateway, std::string_view name,
                                                      std::string_view object_type,
                                                      const std::vector<std::string>& native_methods);

CompanyInfo get_company(const TallyGateway& gateway);
BuyerInfo get_buyer(const TallyGateway& gateway, const std::string& ledger_name);
std::string get_ledger_parent(const TallyGateway& gateway, const std::string& ledger_name);

// The group tree from the Group collection (cached; `refresh` asks
// TallyPrime again). Empty when TallyPrime lists no group.
std::map<std::string, std::string> get_group_parents(const TallyGateway& gateway, bool refresh = false);

// The Voucher Type masters (cached; `refresh` asks TallyPrime again).
// Throws GatewayError when they cannot be read: without them no voucher can
// be told to be a sale.
std::map<std::string, VoucherTypeMaster> get_voucher_types(const TallyGateway& gateway, bool refresh = false);

// The base type a voucher type comes down from: a type's RESERVEDNAME, else
// the base of its parent; a type whose parent is empty or itself is its own
// base. Empty when the type is not listed, or the walk loops or goes deeper
// than GROUP_DEPTH_LIMIT.
std::string base_type_of(const std::string& vtype, const std::map<std::string, VoucherTypeMaster>& types);

// One read of the voucher register. An unreadable register is not an empty
// one: parse_error holds the XML parser's description when the reply is not
// well-formed (or holds a voucher too large to be read whose number could
// not be seen), and vouchers is then empty, never the part read before the
// fault. A well-formed reply without vouchers (a company that is not open)
// has no parse_error.
struct VoucherRegisterRead {
  std::vector<Voucher> vouchers;
  // Vouchers whose figures or texts cannot be read, or that are larger than
  // VOUCHER_SIZE_LIMIT: each fails alone, the others are read. In register
  // order.
  std::vector<UnreadableVoucher> unreadable;
  // Vouchers that are no invoice (a purchase, a receipt, one without a
  // line to invoice), in register order: named so a command can say why.
  std::vector<LeftOutVoucher> left_out;
  std::optional<std::string> parse_error;
  // Vouchers the reply marks deleted (only a read of what changed has
  // them), each as its identity alone.
  std::vector<Voucher> deleted;
  // The highest ALTERID of any voucher in the reply, of every type; 0 for
  // none.
  long long highest_alter_id = 0;
  // The bytes of the largest reply the read took (of its months, for a read
  // by month), as received.
  std::size_t largest_reply_bytes = 0;
};

// Reads the register of the gateway's period: the vouchers whose type comes
// down from Sales, Credit Note or Debit Note and that have a line to
// invoice. Prints nothing. Throws
// support::HttpTransportError (also when the transfer breaks off mid-reply,
// and when the reply goes past the gateway's register_reply_limit),
// GatewayError for an error status or Voucher Type masters that cannot be
// read, and TallyLineError for a reply that reports a failure.
VoucherRegisterRead read_voucher_register(const TallyGateway& gateway);

// The agent's full read: the gateway's period one month per request, so no
// single export keeps TallyPrime busy with more than a month of vouchers.
// `between_months` runs between two requests (TallyPrime answers others
// meanwhile). A month that cannot be read makes the whole read unreadable
// (parse_error set, nothing else). Throws like read_voucher_register.
VoucherRegisterRead read_voucher_register_by_month(const TallyGateway& gateway,
                                                   const std::function<void()>& between_months = {});

// The months of a period {from, to} (YYYYMMDD, both included) as {first,
// last} day pairs, the first and last cut to the period; the period itself
// when a bound is not a date.
std::vector<std::pair<std::string, std::string>> register_months(const std::string& from,
                                                                 const std::string& to);

// The vouchers created, altered or deleted since `after_alter_id`: TallyPrime's
// Voucher collection filtered on ALTERID, read like the register. Deleted
// vouchers are in `deleted`; vouchers dated outside the gateway's period in
// `left_out`. Throws like read_voucher_register.
VoucherRegisterRead read_vouchers_altered_after(const TallyGateway& gateway, long long after_alter_id);

// read_voucher_register for callers that treat an unreadable register as an
// empty one: the parse error goes to std::cerr as "parse failed: {error}".
std::vector<Voucher> get_vouchers(const TallyGateway& gateway);

// The period a register request asks for: {from, to} as YYYYMMDD.
std::pair<std::string, std::string> register_period(const TallyGateway& gateway);

// The company's change counter (TallyPrime's AltVchId: the highest
// alteration id of its vouchers, which moves whenever a voucher is created,
// altered or deleted), as the digits TallyPrime wrote. nullopt when the
// reply holds no number for the company: not well-formed, the company not
// listed, the value missing, empty or not a number (an older TallyPrime, a
// company without vouchers). Throws like tally_post.
std::optional<std::string> get_voucher_counter(const TallyGateway& gateway);

// The counter of `company` in a reply to the counter request, as above.
std::optional<std::string> voucher_counter_in(std::string reply, const std::string& company);

}  // namespace tally_connector
