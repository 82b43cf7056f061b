// Reading JSON that comes from outside the program: the platform's replies,
// the bridge's request bodies, the data files and the state file.
//
// Nesting is bounded: a document deeper than JSON_MAX_DEPTH fails like any
// text that is not JSON, so nothing that walks a parsed value (copying,
// comparing, writing) follows outside input without a bound.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace support {

using nlohmann::ordered_json;

// The deepest nesting of arrays and objects that is read.
inline constexpr int JSON_MAX_DEPTH = 512;

// Why a text is not JSON: the parser's message without its
// "[json.exception.…] " prefix, "nested deeper than 512 levels".
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an integer literal too large for 64 bits is read: as the nearest
// double (nlohmann's way), or as a JSON string of its exact digits, for
// values such as ids that must never be rounded.
enum class BigIntegers { as_double, as_text };

// Parses a whole JSON text. As Python's json module, a byte order mark is
// not JSON. Throws JsonReadError.
ordered_json read_json(std::string_view text, BigIntegers big_integers = BigIntegers::as_double);

// read_json, nullopt for any text that is not JSON.
std::optional<ordered_json> try_read_json(std::string_view text,
                                          BigIntegers big_integers = BigIntegers::as_double);

// The content of a JSON file: a leading UTF-8 byte order mark (Notepad
// writes one) is skipped, then read_json. The program writes its files
// without one.
ordered_json read_json_file_text(std::string_view content);

// read_json_file_text, nullopt for any content that is not JSON.
std::optional<ordered_json> try_read_json_file_text(std::string_view content);

}  // namespace support
