#include "tally_connector/transaction_list.h"

#include "support/text.h"

#include <chrono>
#include <cmath>
#include <string_view>

namespace tally_connector {

namespace {

// Instants outside years 1 to 9999 are no creation time: a number that far
// out is more likely milliseconds or garbage than seconds.
constexpr double EARLIEST_INSTANT = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double LATEST_INSTANT = 253402300800.0;    // 10000-01-01T00:00:00Z

// A timestamp is read from left to right: each step takes what it expects
// off the front of `rest`, or leaves it and reports that it is not there.

bool _take(std::string_view& rest, char expected) {
  if (rest.empty() || rest.front() != expected) return false;
  rest.remove_prefix(1);
  return true;
}

// Exactly `count` digits as a number.
std::optional<int> _digits(std::string_view& rest, std::size_t count) {
  if (rest.size() < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    value = value * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(count);
  return value;
}

// The digits after a decimal mark, as a fraction of one; at least one digit.
std::optional<double> _fraction(std::string_view& rest) {
  double value = 0;
  double scale = 0.1;
  std::size_t taken = 0;
  for (; taken < rest.size() && rest[taken] >= '0' && rest[taken] <= '9'; ++taken, scale /= 10)
    value += (rest[taken] - '0') * scale;
  if (taken == 0) return std::nullopt;
  rest.remove_prefix(taken);
  return value;
}

// The zone's offset east of UTC in seconds: none or "Z" is UTC; "+HH:MM",
// "+HHMM" or "+HH" (either sign) otherwise.
std::optional<int> _offset_seconds(std::string_view& rest) {
  if (rest.empty() || _take(rest, 'Z') || _take(rest, 'z')) return 0;
  const int sign = _take(rest, '+') ? 1 : _take(rest, '-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  const std::optional<int> hours = _digits(rest, 2);
  if (!hours || *hours > 23) return std::nullopt;
  std::optional<int> minutes = 0;
  if (_take(rest, ':') || !rest.empty()) minutes = _digits(rest, 2);
  if (!minutes || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

// "YYYY-MM-DD", "T" or a blank, "HH:MM[:SS[.fraction]]", then the zone.
std::optional<double> _iso_instant(std::string_view rest) {
  const std::optional<int> year = _digits(rest, 4);
  if (!year || !_take(rest, '-')) return std::nullopt;
  const std::optional<int> month = _digits(rest, 2);
  if (!month || !_take(rest, '-')) return std::nullopt;
  const std::optional<int> day = _digits(rest, 2);
  if (!day || !(_take(rest, 'T') || _take(rest, 't') || _take(rest, ' '))) return std::nullopt;
  const std::optional<int> hour = _digits(rest, 2);
  if (!hour || !_take(rest, ':')) return std::nullopt;
  const std::optional<int> minute = _digits(rest, 2);
  if (!minute) return std::nullopt;
  double second = 0;
  if (_take(rest, ':')) {
    const std::optional<int> whole = _digits(rest, 2);
    if (!whole) return std::nullopt;
    second = *whole;
    if (_take(rest, '.') || _take(rest, ',')) {
      const std::optional<double> part = _fraction(rest);
      if (!part) return std::nullopt;
      second += *part;
    }
  }
  const std::optional<int> offset = _offset_seconds(rest);
  if (!offset || !rest.empty()) return std::nullopt;

  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year(*year), chrono::month(static_cast<unsigned>(*month)),
                                    chrono::day(static_cast<unsigned>(*day))};
  if (*year < 1 || !date.ok() || *hour > 23 || *minute > 59 || second >= 60) return std::nullopt;
  const double days = chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + second - *offset;
}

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

std::optional<double> transaction_instant(const ordered_json& created_at) {
  if (created_at.is_number()) {
    const double seconds = created_at.get<double>();
    if (!std::isfinite(seconds) || seconds < EARLIEST_INSTANT || seconds >= LATEST_INSTANT)
      return std::nullopt;
    return seconds;
  }
  if (!created_at.is_string()) return std::nullopt;
  return _iso_instant(created_at.get_ref<const std::string&>());
}

std::optional<std::string> transaction_id_text(const ordered_json& transaction) {
  if (!transaction.is_object()) return std::nullopt;
  auto id = transaction.find("id");
  return id == transaction.end() ? std::nullopt : id_text(&*id);
}

std::optional<std::string> id_text(const ordered_json* id) {
  if (id == nullptr) return std::nullopt;
  if (id->is_number_integer()) return id->dump();
  if (!id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  // A character takes at most four bytes: anything longer is too long
  // without counting.
  if (text.empty() || text.size() > 4 * TRANSACTION_ID_LIMIT ||
      support::utf8_length(text) > TRANSACTION_ID_LIMIT)
    return std::nullopt;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return std::nullopt;
  return text;
}

bool names_voucher(const ordered_json& transaction, const VoucherIdentity& voucher) {
  if (!transaction.is_object()) return false;
  auto metadata = transaction.find("metadata");
  if (metadata == transaction.end() || !metadata->is_object()) return false;
  auto names = [&](const char* key, const std::string& expected) {
    auto found = metadata->find(key);
    return found != metadata->end() && found->is_string() && found->get_ref<const std::string&>() == expected;
  };
  return !voucher.number.empty() && names("source_company", voucher.company) &&
         names("source_voucher_type", voucher.vtype) && invoice_number(transaction) == voucher.number;
}

}  // namespace tally_connector
