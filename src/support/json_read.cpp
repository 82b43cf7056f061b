#include "support/json_read.h"

#include <string>

namespace support {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Thrown by the parser's callback to stop at the first container too deep.
struct TooDeep {};

bool _depth_limit(int depth, ordered_json::parse_event_t event, ordered_json&) {
  // `depth` counts the containers already open around this one.
  const bool opens = event == ordered_json::parse_event_t::object_start ||
                     event == ordered_json::parse_event_t::array_start;
  if (opens && depth >= JSON_MAX_DEPTH) throw TooDeep{};
  return true;
}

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

}  // namespace

ordered_json read_json(std::string_view text) {
  // nlohmann would skip a byte order mark; JSON texts from peers carry none.
  if (text.starts_with(UTF8_BOM)) throw JsonReadError("a byte order mark is not JSON");
  try {
    return ordered_json::parse(text, _depth_limit);
  } catch (const TooDeep&) {
    throw JsonReadError("nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(_message(e));
  }
}

std::optional<ordered_json> try_read_json(std::string_view text) {
  try {
    return read_json(text);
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
