// The send pipeline: carries one voucher through the local pre-checks, the
// mapping to the invoice document, the platform's validation and the
// transmission, and says in one ActivityEntry how far it got and why it
// stopped. What to do with that entry (store, retry, show) is the watcher's
// business. Runs on the watcher's thread only.
#pragma once

#include "support/regex.h"
#include "tally_connector/invoice_builder.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/party_directory.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/records.h"
#include "tally_connector/tally_gateway.h"
#include "tally_connector/transmission.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

using nlohmann::ordered_json;
using tally_connector::BuyerInfo;
using tally_connector::CompanyInfo;
using tally_connector::Voucher;

// Pre-check and validation texts are cut to this many characters,
// transmission texts to TRANSMIT_TEXT_LIMIT.
inline constexpr std::size_t CHECK_TEXT_LIMIT = 500;
inline constexpr std::size_t TRANSMIT_TEXT_LIMIT = 300;

// The error of a transmission whose outcome is unknown: the request may have
// reached the platform, so sending again could issue the number twice.
inline constexpr const char* INTERRUPTED_TEXT =
    "transmission was interrupted \u2014 the platform may already have this invoice; check it with "
    "`tally_connector reconcile` before changing the voucher";

// The error of an interrupted transmission that the platform's transaction
// list does not show although it reaches back past the transmission.
inline constexpr const char* NOT_FOUND_TEXT =
    "not found on the platform - send it again from the window or the portal if TallyPrime's voucher is "
    "right";

// The member that marks a stored entry whose outcome is unknown, and its
// value; the member recording when the transaction list showed it missing.
inline constexpr const char* OUTCOME_FIELD = "outcome";
inline constexpr const char* OUTCOME_UNKNOWN = "unknown";
inline constexpr const char* NOT_FOUND_FIELD = "not_found_at";

// Whether a stored entry is a transmission whose outcome is unknown: held,
// never sent again by the watcher; settled by the platform's transaction
// list or by the clerk's explicit send. Entries of earlier versions carry
// no mark and are known by their error text.
bool is_interrupted(const ordered_json& entry);

// Whether the transaction list has shown an interrupted entry missing
// although it reached back past the transmission: only then may the clerk
// send it again.
bool shown_missing(const ordered_json& entry);

// The error of a transmission answered with an HTTP status that leaves its
// outcome unknown (a gateway time-out after the platform stored it, say).
std::string unknown_outcome_text(long status);

inline constexpr const char* NO_KEY_PROBLEM = "no API key is configured - set it in the connector's settings";

// What the pipeline reads and calls. One instance lives on the watcher's
// thread; the reachability cache is its only memory.
struct SendPipeline {
  tally_connector::TallyGateway gateway;
  tally_connector::PartyDirectory parties;
  tally_connector::ItemTable items;
  tally_connector::Payment payment;      // what every invoice says of its payment
  std::string api_base;                  // the platform's API base (api_base of PLATFORM)
  std::function<std::string()> api_key;  // the key of the moment; "" when none
  std::function<double()> now;           // seconds since 1970-01-01 UTC
  double platform_timeout = tally_connector::API_TIMEOUT_SECONDS;

  // Peppol participant -> whether it exists and receives invoices. Only
  // determinate answers are kept, for the life of the process.
  std::map<std::string, bool> _reach_cache;
};

// Whether the platform reports the participant as existing and able to
// receive invoices; nullopt when it gave no determinate answer (no key, an
// error status, a reply that is not a JSON object).
std::optional<bool> _reachable(SendPipeline& pipeline, const std::string& peppol_id);

// How the invoice will travel; informational, never blocks.
std::string routing_note(SendPipeline& pipeline, const BuyerInfo& buyer);

// The detail of a blocking validation reply: its first six errors rendered
// "[{code}] {field}: {message}", "; "-joined, or "validation failed".
std::string validation_detail(const ordered_json& reply);

// The error text of a failed transmission reply (not cut).
std::string transmission_error(const tally_connector::ApiReply& reply);

struct SendOutcome {
  ordered_json entry;
  // What the platform's answer means; for an unknown outcome the platform
  // may hold the invoice, so it must not be sent again by itself.
  tally_connector::Transmission meaning = tally_connector::Transmission::refused;
  // The platform's Retry-After, for an answer to try again later.
  std::optional<std::string> retry_after = std::nullopt;
};

// The entry of a transmission: `partial` (voucher, type, at, and routing and
// kind when known) completed from the platform's reply to POST /invoices.
SendOutcome send_outcome(ordered_json partial, const tally_connector::ApiReply& reply);

// Makes the transmission of a voucher that passed its checks: gets the
// entry built so far, the envelope and the key; returns the outcome, or
// nullopt when the transmission was called off.
using Transmit = std::function<std::optional<SendOutcome>(
    const ordered_json& partial, const ordered_json& envelope, const std::string& key)>;

// Runs one voucher through the pipeline. `transmit` makes the transmission
// (by default a plain POST). nullopt only when `transmit` called it off.
// Failures of the TallyPrime reads and of the mapping pass to the caller;
// platform calls never fail outward.
std::optional<SendOutcome> _send_one(SendPipeline& pipeline, const Voucher& voucher,
                                     const Transmit& transmit = {});

}  // namespace tally_agent
