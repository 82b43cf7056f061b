// The platform's transaction list as the connector reads it: one page of
// GET /transactions, matched to vouchers by invoice number. The
// reconciliation report and the agent's settling of interrupted sends read
// it the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tally_connector {

using nlohmann::ordered_json;

// The one page that is read; there is no paging.
inline constexpr const char* TRANSACTIONS_PATH = "/transactions?limit=200";

// A member as text: absent or null is empty, a text as is, anything else
// as JSON.
std::string field_text(const ordered_json& object, const char* key);

// The invoice number a transaction belongs to: its metadata's
// source_voucher_number, else document_number, else original_invoice's
// number; empty when it names none.
std::string invoice_number(const ordered_json& transaction);

// The transactions of a reply: the first non-empty sequence of
// "transactions", "items" and "data"; nullptr when there is none.
const ordered_json* transaction_list(const ordered_json& reply);

// The reply's transactions by invoice number, each number's in reply order.
// Pointers into `reply`.
std::map<std::string, std::vector<const ordered_json*>> transactions_by_number(const ordered_json& reply);

// The instant a transaction's created_at names, as seconds since 1970 UTC: text in ISO 8601 form
// ("2026-06-01T09:15:00Z", with a fraction, with an offset "+04:00"/"-05:00"/"+0400", a blank instead of
// "T", no zone read as UTC), or a JSON number of epoch seconds. nullopt for any other value or text
// (impossible dates and times included).
std::optional<double> transaction_instant(const ordered_json& created_at);

// A transaction's id as text: a non-empty JSON string of at most TRANSACTION_ID_LIMIT characters, or an
// integer's digits; nullopt when it is missing, null, too long or of another type. A text holding a
// control character is no id either: it could only garble what shows it.
inline constexpr std::size_t TRANSACTION_ID_LIMIT = 200;
std::optional<std::string> transaction_id_text(const ordered_json& transaction);
// The same for any id value (the transaction_id of a transmission's reply); nullptr counts as missing.
std::optional<std::string> id_text(const ordered_json* id);

// Who sent an invoice, as the envelope's metadata names it: source_company, source_voucher_type and
// the invoice number (invoice_number()).
struct VoucherIdentity {
  std::string company;
  std::string vtype;
  std::string number;
};
// Whether the transaction's metadata names exactly this company, voucher type and number.
bool names_voucher(const ordered_json& transaction, const VoucherIdentity& voucher);

}  // namespace tally_connector
