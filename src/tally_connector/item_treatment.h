// The VAT treatment of each stock item, declared by the customer in
// items.json because TallyPrime's gateway does not report it dependably.
// An item the file does not list is standard-rated, so an omission charges
// VAT rather than leaving it out.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tally_connector {

using nlohmann::ordered_json;

// The parsed items.json: {"items": {name: {"category", "exemption_code"}},
// "default": category, "units": {unit word: UN/ECE code},
// "rounding_ledgers": [ledger name]}, keys beginning with "_" being comment
// blocks. Charge ledgers billed on an invoice (freight, packing) are
// treated by their ledger name under "items", like a stock item.
struct ItemTable {
  ordered_json doc = ordered_json::object();
};

inline constexpr std::array<std::string_view, 7> VALID_TAX_CATEGORIES = {
    "zero", "exempt", "export", "reduced", "standard", "outside_scope", "reverse_charge"};
// The categories that carry no VAT.
inline constexpr std::array<std::string_view, 4> ZERO_TAX_CATEGORIES = {"zero", "exempt", "export",
                                                                        "outside_scope"};

bool is_valid_tax_category(std::string_view category);
bool is_zero_tax_category(std::string_view category);

// A value counts as not given when it is absent (nullptr), null, false, zero,
// or an empty text, sequence or map.
bool _given(const ordered_json* value);

// Reads and parses the file; an empty table on any failure, without a word.
ItemTable _load_items_cfg(const std::filesystem::path& path);

// The process's table: items.json from the data directory, loaded by the
// first caller on any thread, exactly once, and never re-read.
const ItemTable& item_table();

// The item's category, else the file's default, else "standard"; whatever
// is taken must be one of the seven exactly (case matters), or it is
// "standard". The name is trimmed; the lookup is exact.
std::string line_category(const ItemTable& table, std::string_view item_name);

// The entry's exemption_code as stored; nullopt when there is no entry or it
// holds no code. A code that is not a text counts as none.
std::optional<std::string> line_exemption_code(const ItemTable& table, std::string_view item_name);

// The UN/ECE Recommendation 20 code of a line's unit word (upper-cased, as
// VoucherLine::tally_unit): "EA" for none, else UNIT_MAP's code, else the
// company's own under "units" in items.json (its words compared
// upper-cased). nullopt when neither knows the word.
std::optional<std::string> unit_code(const ItemTable& table, std::string_view tally_unit);

// Whether a ledger rounds the voucher off: one named under
// "rounding_ledgers" (trimmed, exact), or where the file names none, one
// whose name says "round" in any case ("ROUNDED OFF +/-").
bool is_rounding_ledger(const ItemTable& table, std::string_view ledger);

}  // namespace tally_connector
