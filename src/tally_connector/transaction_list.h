// The platform's transaction list as the connector reads it: one page of
// GET /transactions, matched to vouchers by invoice number. The
// reconciliation report and the agent's settling of interrupted sends read
// it the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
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

}  // namespace tally_connector
