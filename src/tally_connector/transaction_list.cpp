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

// Reads a timestamp from left to right; each step either takes what it
// expects or reports that it is not there.
class _Reader {
 public:
  explicit _Reader(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }

  bool take(char expected) {
    if (done() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }

  // Exactly `count` digits as a number.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - at_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char ch = text_[at_ + i];
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + (ch - '0');
    }
    at_ += count;
    return value;
  }

  // The digits after a decimal mark, as a fraction of one; at least one digit.
  std::optional<double> fraction() {
    double value = 0;
    double scale = 0.1;
    const std::size_t start = at_;
    while (!done() && text_[at_] >= '0' && text_[at_] <= '9') {
      value += (text_[at_] - '0') * scale;
      scale /= 10;
      ++at_;
    }
    return at_ > start ? std::optional<double>(value) : std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The zone's offset east of UTC in seconds: none or "Z" is UTC; "+HH:MM",
// "+HHMM" or "+HH" (either sign) otherwise.
std::optional<int> _offset_seconds(_Reader& reader) {
  if (reader.done() || reader.take('Z') || reader.take('z')) return 0;
  int sign = 0;
  if (reader.take('+')) sign = 1;
  if (sign == 0 && reader.take('-')) sign = -1;
  if (sign == 0) return std::nullopt;
  const std::optional<int> hours = reader.digits(2);
  if (!hours || *hours > 23) return std::nullopt;
  std::optional<int> minutes = 0;
  if (reader.take(':')) {
    minutes = reader.digits(2);
  } else if (!reader.done()) {
    minutes = reader.digits(2);
  }
  if (!minutes || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

// "YYYY-MM-DD", "T" or a blank, "HH:MM[:SS[.fraction]]", then the zone.
std::optional<double> _iso_instant(std::string_view text) {
  _Reader reader(text);
  const std::optional<int> year = reader.digits(4);
  if (!year || !reader.take('-')) return std::nullopt;
  const std::optional<int> month = reader.digits(2);
  if (!month || !reader.take('-')) return std::nullopt;
  const std::optional<int> day = reader.digits(2);
  if (!day || !(reader.take('T') || reader.take('t') || reader.take(' '))) return std::nullopt;
  const std::optional<int> hour = reader.digits(2);
  if (!hour || !reader.take(':')) return std::nullopt;
  const std::optional<int> minute = reader.digits(2);
  if (!minute) return std::nullopt;
  std::optional<double> second = 0.0;
  if (reader.take(':')) {
    const std::optional<int> whole = reader.digits(2);
    if (!whole) return std::nullopt;
    second = *whole;
    if (reader.take('.') || reader.take(',')) {
      const std::optional<double> part = reader.fraction();
      if (!part) return std::nullopt;
      *second += *part;
    }
  }
  const std::optional<int> offset = _offset_seconds(reader);
  if (!offset || !reader.done()) return std::nullopt;

  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year(*year), chrono::month(static_cast<unsigned>(*month)),
                                    chrono::day(static_cast<unsigned>(*day))};
  if (*year < 1 || !date.ok() || *hour > 23 || *minute > 59 || *second >= 60) return std::nullopt;
  const double days = chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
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
  if (id == transaction.end()) return std::nullopt;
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
