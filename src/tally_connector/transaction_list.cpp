#include "tally_connector/transaction_list.h"

namespace tally_connector {

namespace {

std::string text_member(const ordered_json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string field_text(const ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string invoice_number(const ordered_json& transaction) {
  auto metadata = transaction.find("metadata");
  if (metadata == transaction.end() || !metadata->is_object()) return "";
  for (const char* key : {"source_voucher_number", "document_number"}) {
    std::string number = text_member(*metadata, key);
    if (!number.empty()) return number;
  }
  auto original = metadata->find("original_invoice");
  return original != metadata->end() && original->is_object() ? text_member(*original, "number") : "";
}

const ordered_json* transaction_list(const ordered_json& reply) {
  if (!reply.is_object()) return nullptr;
  for (const char* key : {"transactions", "items", "data"}) {
    auto found = reply.find(key);
    if (found != reply.end() && found->is_array() && !found->empty()) return &*found;
  }
  return nullptr;
}

std::map<std::string, std::vector<const ordered_json*>> transactions_by_number(const ordered_json& reply) {
  std::map<std::string, std::vector<const ordered_json*>> by_number;
  if (const ordered_json* transactions = transaction_list(reply)) {
    for (const ordered_json& transaction : *transactions) {
      if (!transaction.is_object()) continue;
      std::string number = invoice_number(transaction);
      if (!number.empty()) by_number[number].push_back(&transaction);
    }
  }
  return by_number;
}

}  // namespace tally_connector
