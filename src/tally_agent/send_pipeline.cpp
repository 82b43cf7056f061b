#include "tally_agent/send_pipeline.h"

#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/clock.h"
#include "tally_agent/decision_figures.h"
#include "tally_connector/buyer_resolution.h"
#include "tally_connector/invoice_builder.h"
#include "tally_connector/invoice_checks.h"
#include "tally_connector/refusal_message.h"
#include "tally_connector/transaction_list.h"

namespace tally_agent {

using support::is_set;
using tally_connector::_cut_text;
using tally_connector::ApiReply;

namespace {

std::string _render_error(const ordered_json& error) {
  if (!error.is_object()) return support::json_as_text(error);
  const ordered_json* code = support::json_member(error, "code");
  const ordered_json* field = support::json_member(error, "field");
  const ordered_json* message = support::json_member(error, "message");
  return "[" + (code && !code->is_null() ? support::json_as_text(*code) : std::string("?")) + "] " +
         (is_set(field) ? support::json_as_text(*field) : std::string()) + ": " +
         (message && !message->is_null() ? support::json_as_text(*message) : std::string("(no message)"));
}

}  // namespace

std::optional<bool> _reachable(SendPipeline& pipeline, const std::string& peppol_id) {
  if (auto cached = pipeline._reach_cache.find(peppol_id); cached != pipeline._reach_cache.end())
    return cached->second;
  const std::string key = pipeline.api_key();
  if (key.empty()) return std::nullopt;
  ApiReply reply = tally_connector::api(
      pipeline.api_base,
      "/invoices/recipients/analyze?peppol_id=" + support::percent_encode_query_value(peppol_id), key, "POST",
      std::nullopt, false, pipeline.platform_timeout);
  if (reply.status != 200 || !reply.body.is_object()) return std::nullopt;
  const bool reachable = is_set(support::json_member(reply.body, "exists")) &&
                         is_set(support::json_member(reply.body, "can_receive_invoices"));
  pipeline._reach_cache[peppol_id] = reachable;
  return reachable;
}

std::string routing_note(SendPipeline& pipeline, const BuyerInfo& buyer) {
  if (tally_connector::is_b2c(pipeline.parties, buyer))
    return "B2C simplified \u2014 reported to Fawtara, not delivered over Peppol";
  if (tally_connector::is_export_buyer(pipeline.parties, buyer)) {
    return "Export to " + tally_connector::party_country(pipeline.parties, buyer.name, "buyer") +
           " \u2014 zero-rated, reported to Fawtara under substitute participant 0248:997770000097 "
           "(\u00a710.3.1); the buyer is not on Peppol, so the seller sends the PDF out-of-band";
  }
  if (_reachable(pipeline, "0248:" + buyer.vatin) == false)
    return "buyer 0248:" + buyer.vatin +
           " not on Peppol \u2014 Fawtara reporting only (substitute participant)";
  return "B2B \u2014 full Peppol delivery";
}

std::string validation_detail(const ordered_json& reply) {
  const ordered_json* errors = support::json_member(reply, "errors");
  std::vector<std::string> rendered;
  if (is_set(errors)) {
    if (errors->is_array()) {
      for (std::size_t i = 0; i < errors->size() && i < 6; ++i)
        rendered.push_back(_render_error((*errors)[i]));
    } else {
      rendered.push_back(_render_error(*errors));
    }
  }
  std::string detail = support::join(rendered, "; ");
  if (detail.empty()) detail = "validation failed";
  return _cut_text(detail, CHECK_TEXT_LIMIT);
}

std::string transmission_error(const ApiReply& reply) {
  // An error reply is never parsed on arrival; the clerk reads its message.
  if (reply.status != 0 && reply.status / 100 != 2)
    return tally_connector::refusal_words(reply.status, support::json_as_text(reply.body));
  if (!reply.body.is_object()) return support::json_as_text(reply.body);
  if (const ordered_json* message = support::json_member(reply.body, "message"); is_set(message))
    return support::json_as_text(*message);
  if (const ordered_json* error = support::json_member(reply.body, "error"); is_set(error))
    return support::json_as_text(*error);
  return "the platform answered HTTP " + std::to_string(reply.status) + " without a message";
}

std::optional<SendOutcome> _send_one(SendPipeline& pipeline, const Voucher& voucher,
                                     const Transmit& transmit) {
  const std::string key = pipeline.api_key();
  ordered_json entry = {{"voucher", voucher.number},
                        {"type", voucher.vtype},
                        {"date", voucher.date},
                        {"at", utc_timestamp(pipeline.now())}};
  add_figures(entry, voucher, pipeline.items);

  const CompanyInfo company = tally_connector::get_company(pipeline.gateway);
  const BuyerInfo buyer = tally_connector::resolve_buyer(pipeline.gateway, voucher);

  std::vector<std::string> problems =
      tally_connector::precheck(voucher, company, buyer, pipeline.parties, pipeline.items);
  const ordered_json cim =
      tally_connector::to_cim(voucher, company, buyer, pipeline.parties, pipeline.items, pipeline.payment);
  for (std::string& problem : tally_connector::document_problems(voucher, cim, pipeline.items))
    problems.push_back(std::move(problem));
  // Sending without a key only earns a refusal; the voucher waits for one.
  if (key.empty()) problems.push_back(NO_KEY_PROBLEM);
  if (!problems.empty()) {
    entry["ok"] = false;
    entry["stage"] = "precheck";
    entry["http_status"] = 0;
    entry["transaction_id"] = nullptr;
    entry["error"] = _cut_text(support::join(problems, "; "), CHECK_TEXT_LIMIT);
    return SendOutcome{std::move(entry)};
  }
  const ordered_json envelope = tally_connector::wrap(cim, voucher, pipeline.gateway.url, pipeline.parties);
  entry["routing"] = routing_note(pipeline, buyer);
  entry["kind"] = cim.value("om_invoice_kind", "");

  ApiReply validation = tally_connector::api(pipeline.api_base, "/invoices/validate", key, "POST", envelope,
                                             false, pipeline.platform_timeout);
  const ordered_json* valid = support::json_member(validation.body, "valid");
  if (validation.status == 200 && valid != nullptr && !is_set(valid)) {
    entry["ok"] = false;
    entry["stage"] = "validate";
    entry["http_status"] = 200;
    entry["transaction_id"] = nullptr;
    const ordered_json* score = support::json_member(validation.body, "score");
    entry["score"] = score ? *score : ordered_json(nullptr);
    entry["error"] = validation_detail(validation.body);
    return SendOutcome{std::move(entry)};
  }

  if (transmit) return transmit(entry, envelope, key);
  return send_outcome(std::move(entry), tally_connector::api(pipeline.api_base, "/invoices", key, "POST",
                                                             envelope, false, pipeline.platform_timeout));
}

bool is_interrupted(const ordered_json& entry) {
  if (!entry.is_object() || is_set(support::json_member(entry, "ok"))) return false;
  const ordered_json* outcome = support::json_member(entry, OUTCOME_FIELD);
  if (outcome && *outcome == OUTCOME_UNKNOWN) return true;
  const ordered_json* error = support::json_member(entry, "error");
  return error && error->is_string() &&
         (error->get_ref<const std::string&>() == INTERRUPTED_TEXT ||
          error->get_ref<const std::string&>() == NOT_FOUND_TEXT);
}

bool shown_missing(const ordered_json& entry) {
  return is_interrupted(entry) && (support::json_member(entry, NOT_FOUND_FIELD) != nullptr ||
                                   support::json_text_member(entry, "error") == NOT_FOUND_TEXT);
}

std::string unknown_outcome_text(long status) {
  return "the platform answered HTTP " + std::to_string(status) +
         " - it may already have this invoice; its transaction list is checked before anything is sent "
         "again";
}

SendOutcome send_outcome(ordered_json entry, const ApiReply& reply) {
  using tally_connector::Transmission;
  const Transmission meaning = tally_connector::transmission_meaning(reply.status, reply.request_written);
  const bool ok = meaning == Transmission::accepted;
  entry["ok"] = ok;
  entry["stage"] = "send";
  entry["http_status"] = reply.status;
  const std::optional<std::string> transaction =
      tally_connector::id_text(support::json_member(reply.body, "transaction_id"));
  entry["transaction_id"] = transaction ? ordered_json(*transaction) : ordered_json(nullptr);
  if (ok) {
    entry["error"] = "";
  } else if (meaning == Transmission::outcome_unknown) {
    entry["error"] = reply.status == 0 ? std::string(INTERRUPTED_TEXT) : unknown_outcome_text(reply.status);
    entry[OUTCOME_FIELD] = OUTCOME_UNKNOWN;
  } else {
    entry["error"] = _cut_text(transmission_error(reply), TRANSMIT_TEXT_LIMIT);
  }
  return SendOutcome{std::move(entry), meaning, reply.retry_after};
}

}  // namespace tally_agent
