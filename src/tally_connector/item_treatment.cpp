#include "tally_connector/item_treatment.h"

#include "agent_config/data_dir.h"
#include "support/json_read.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_connector/voucher_register.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tally_connector {
namespace {

template <size_t N>
bool _is_one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The entry of an item, or nullptr. A value that is not a map (a comment
// block) is no entry.
const ordered_json* _entry(const ItemTable& table, std::string_view item_name) {
  if (!table.doc.is_object()) return nullptr;
  auto items = table.doc.find("items");
  if (items == table.doc.end() || !items->is_object()) return nullptr;
  auto found = items->find(support::trim(item_name));
  if (found == items->end() || !found->is_object()) return nullptr;
  return &*found;
}

}  // namespace

bool is_valid_tax_category(std::string_view category) {
  return _is_one_of(VALID_TAX_CATEGORIES, category);
}

bool is_zero_tax_category(std::string_view category) {
  return _is_one_of(ZERO_TAX_CATEGORIES, category);
}

bool _given(const ordered_json* value) {
  return support::is_set(value);
}

ItemTable _load_items_cfg(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  std::optional<ordered_json> doc = support::try_read_json_file_text(content.str());
  if (!doc) return {};
  return ItemTable{std::move(*doc)};
}

const ItemTable& item_table() {
  static std::once_flag once;
  static ItemTable table;
  // The first look-up may come from the watcher or a bridge request thread.
  std::call_once(once, [] { table = _load_items_cfg(agent_config::resource("items.json")); });
  return table;
}

std::string line_category(const ItemTable& table, std::string_view item_name) {
  const ordered_json* category = nullptr;
  if (const ordered_json* entry = _entry(table, item_name))
    category = support::json_member(*entry, "category");
  if (!_given(category)) category = support::json_member(table.doc, "default");
  if (!_given(category)) return "standard";
  // A typing error, another letter case or a value that is not a text all
  // fall back to standard, never to the file's default.
  if (category->is_string() && is_valid_tax_category(category->get_ref<const std::string&>()))
    return category->get<std::string>();
  return "standard";
}

std::optional<std::string> line_exemption_code(const ItemTable& table, std::string_view item_name) {
  const ordered_json* entry = _entry(table, item_name);
  if (entry == nullptr) return std::nullopt;
  const ordered_json* code = support::json_member(*entry, "exemption_code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::optional<std::string> unit_code(const ItemTable& table, std::string_view tally_unit) {
  if (tally_unit.empty()) return "EA";
  if (auto known = UNIT_MAP.find(tally_unit); known != UNIT_MAP.end()) return known->second;
  if (!table.doc.is_object()) return std::nullopt;
  auto units = table.doc.find("units");
  if (units == table.doc.end() || !units->is_object()) return std::nullopt;
  for (const auto& [word, code] : units->items()) {
    if (support::to_upper(support::trim(word)) != tally_unit || !code.is_string()) continue;
    std::string text = support::trim(code.get<std::string>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

bool is_rounding_ledger(const ItemTable& table, std::string_view ledger) {
  const std::string name = support::trim(ledger);
  const ordered_json* named = support::json_member(table.doc, "rounding_ledgers");
  if (named && named->is_array() && !named->empty()) {
    for (const ordered_json& entry : *named)
      if (entry.is_string() && support::trim(entry.get_ref<const std::string&>()) == name) return true;
    return false;
  }
  return support::contains(support::to_lower(name), "round");
}

}  // namespace tally_connector
