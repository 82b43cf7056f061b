#include "support/json_read.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace support {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// a reader only needs the place and the reason.
std::string _message(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Builds the value from the parser's events. nlohmann's own builder stores
// each member through ordered_map::operator[], which compares the key with
// every member before it: an object of n members costs n² comparisons; and
// a growing ordered_map copies its members, values and all (its keys are
// constant, so they cannot move). Here the values of the open containers
// wait on one stack and each container is made at its end, reserved once;
// an object past a handful of members gets a hash index for its keys. As
// with nlohmann, a repeated key keeps its first place and takes the last
// value.
class OrderedBuilder {
 public:
  using Members = ordered_json::object_t::Container;

  explicit OrderedBuilder(BigIntegers big_integers) : big_integers_(big_integers) {}

  std::optional<std::string> error;

  ordered_json take_root() { return std::move(values_.front()); }

  bool null() { return emit(nullptr); }
  bool boolean(bool value) { return emit(value); }
  bool number_integer(ordered_json::number_integer_t value) { return emit(value); }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return emit(value); }
  // nlohmann hands over as a float every integer that does not fit 64 bits,
  // with the literal as written.
  bool number_float(ordered_json::number_float_t value, const std::string& literal) {
    if (big_integers_ == BigIntegers::as_text && _integer_literal(literal))
      return emit(ordered_json(literal));
    return emit(value);
  }
  bool string(std::string& value) { return emit(std::move(value)); }
  bool binary(ordered_json::binary_t& value) { return emit(ordered_json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool end_object() {
    const Open top = std::move(open_.back());
    open_.pop_back();
    ordered_json object = ordered_json::object();
    Members& members = static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
    const std::size_t count = values_.size() - top.first_value;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      members.emplace_back(std::move(keys_[top.first_key + i]), std::move(values_[top.first_value + i]));
    keys_.resize(top.first_key);
    values_.resize(top.first_value);
    return emit(std::move(object));
  }

  bool end_array() {
    const Open top = std::move(open_.back());
    open_.pop_back();
    ordered_json array = ordered_json::array();
    auto& items = array.get_ref<ordered_json::array_t&>();
    items.reserve(values_.size() - top.first_value);
    for (std::size_t i = top.first_value; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.resize(top.first_value);
    return emit(std::move(array));
  }

  bool key(std::string& name) {
    Open& top = open_.back();
    const std::size_t count = keys_.size() - top.first_key;
    if (!top.index && count >= INDEX_FROM) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      top.index->reserve(count * 2);
      for (std::size_t i = 0; i < count; ++i) top.index->emplace(keys_[top.first_key + i], i);
    }
    top.repeated.reset();
    if (top.index) {
      auto found = top.index->find(name);
      if (found != top.index->end()) {
        top.repeated = found->second;
      } else {
        top.index->emplace(name, count);
      }
    } else {
      for (std::size_t i = 0; i < count && !top.repeated; ++i)
        if (keys_[top.first_key + i] == name) top.repeated = i;
    }
    if (!top.repeated) keys_.push_back(std::move(name));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error = _message(e);
    return false;
  }

 private:
  // Below this many members a linear look-up is cheaper than an index.
  static constexpr std::size_t INDEX_FROM = 16;

  struct Open {
    std::size_t first_value;
    std::size_t first_key;
    // An object's member whose key came again: the next value replaces it.
    std::optional<std::size_t> repeated;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  bool emit(ordered_json&& value) {
    if (!open_.empty() && open_.back().repeated) {
      Open& top = open_.back();
      values_[top.first_value + *top.repeated] = std::move(value);
      top.repeated.reset();
    } else {
      values_.push_back(std::move(value));
    }
    return true;
  }

  bool open(bool object) {
    // The containers already open around this one.
    if (open_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
      error = "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
      return false;
    }
    open_.push_back({values_.size(), object ? keys_.size() : 0, std::nullopt, nullptr});
    return true;
  }

  static bool _integer_literal(std::string_view literal) {
    if (literal.starts_with('-')) literal.remove_prefix(1);
    return !literal.empty() && literal.find_first_not_of("0123456789") == std::string_view::npos;
  }

  BigIntegers big_integers_;
  std::vector<Open> open_;
  std::vector<ordered_json> values_;  // of the open containers, the root at the end
  std::vector<std::string> keys_;     // of the open objects' members, each key once
};

}  // namespace

ordered_json read_json(std::string_view text, BigIntegers big_integers) {
  // nlohmann would skip a byte order mark; JSON texts from peers carry none.
  if (text.starts_with(UTF8_BOM)) throw JsonReadError("a byte order mark is not JSON");
  OrderedBuilder builder(big_integers);
  bool read = false;
  try {
    read = ordered_json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(_message(e));
  }
  if (!read) throw JsonReadError(builder.error.value_or("not JSON"));
  return builder.take_root();
}

std::optional<ordered_json> try_read_json(std::string_view text, BigIntegers big_integers) {
  try {
    return read_json(text, big_integers);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

ordered_json read_json_file_text(std::string_view content) {
  if (content.starts_with(UTF8_BOM)) content.remove_prefix(UTF8_BOM.size());
  return read_json(content);
}

std::optional<ordered_json> try_read_json_file_text(std::string_view content) {
  try {
    return read_json_file_text(content);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

}  // namespace support
