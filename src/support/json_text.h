// The three JSON text forms the product writes.
//
// The texts are exactly those of Python's json.dumps (with the matching
// indent and ensure_ascii). Numbers: integers as digits; floating values as
// the shortest text that reads back the same, whole values with ".0" (10.0),
// exponent form below 1e-4 and from 1e16 on (1e-05, 1e+16). Text that is not
// UTF-8 is written with U+FFFD in its place. Key order is kept. NaN, the
// infinities and binary values have no JSON text: they throw
// std::invalid_argument, so nothing that is not JSON is ever written.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace support {

using nlohmann::ordered_json;

// Whether a member counts as *set*: present (not nullptr) and not false,
// null, 0, empty text, an empty sequence or an empty object.
bool is_set(const ordered_json* value);

// The member `name` of an object; nullptr when there is none (or `object`
// is no object).
const ordered_json* json_member(const ordered_json& object, const char* name);

// The member `name` when it is text; empty text otherwise.
std::string json_text_member(const ordered_json& object, const char* name);

// A value as a person reads it: text as it is, anything else in its compact
// JSON form.
std::string json_as_text(const ordered_json& value);

// One line, ", " and ": " separators, every character outside ASCII as
// \uXXXX (surrogate pairs above U+FFFF). Platform requests, bridge replies.
std::string json_compact_ascii(const ordered_json& value);

// Two-space indent, non-ASCII escaped, no final newline. The state file,
// files and replies the command line writes or prints.
std::string json_indented_ascii(const ordered_json& value);

// Two-space indent, non-ASCII written as is, no final newline. The data
// files the window writes.
std::string json_indented_utf8(const ordered_json& value);

}  // namespace support
