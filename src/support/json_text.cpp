#include "support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace support {
namespace {

struct Style {
  int indent;  // < 0: one line
  bool ascii;
};

void _append_string(std::string& out, std::string_view s, Style style) {
  // Most texts (keys, numbers of vouchers, stages) are printable ASCII with
  // nothing to escape: written as they are, without a serializer each.
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // nlohmann escapes exactly as Python's json module does (\uXXXX lowercase,
  // surrogate pairs, \b \f \n \r \t); bytes that are not UTF-8 become U+FFFD.
  out += ordered_json(s).dump(-1, ' ', style.ascii, ordered_json::error_handler_t::replace);
}

// Python's float repr: the shortest digits that read back the same, fixed
// notation while the decimal point is within 16 places, ".0" on whole values.
void _append_float(std::string& out, double value) {
  // Python would write NaN or Infinity, which no JSON reader takes.
  if (!std::isfinite(value)) throw std::invalid_argument("NaN and infinities have no JSON text");
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // -d.ddde-XX
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // value = 0.digits x 10^point
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

template <typename Integer>
void _append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void _newline(std::string& out, Style style, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(style.indent * depth), ' ');
}

// A value that is no array or object, or an empty one.
void _write_leaf(std::string& out, const ordered_json& value, Style style) {
  switch (value.type()) {
    case ordered_json::value_t::object:
      out += "{}";
      return;
    case ordered_json::value_t::array:
      out += "[]";
      return;
    case ordered_json::value_t::string:
      _append_string(out, value.get_ref<const std::string&>(), style);
      return;
    case ordered_json::value_t::number_float:
      _append_float(out, value.get<double>());
      return;
    case ordered_json::value_t::binary:
      throw std::invalid_argument("binary values have no JSON text");
    case ordered_json::value_t::null:
      out += "null";
      return;
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case ordered_json::value_t::number_integer:
      _append_integer(out, value.get<std::int64_t>());
      return;
    case ordered_json::value_t::number_unsigned:
      _append_integer(out, value.get<std::uint64_t>());
      return;
    default:  // discarded: nlohmann's own text
      out += value.dump();
      return;
  }
}

// Walks the value with a stack of its own rather than by recursion, so no
// nesting, however deep, can exhaust the call stack.
void _write(std::string& out, const ordered_json& root, Style style) {
  struct Open {
    const ordered_json* container;
    ordered_json::const_iterator next;
  };
  std::vector<Open> open;
  const ordered_json* value = &root;
  while (value != nullptr) {
    if (value->is_structured() && !value->empty()) {
      out += value->is_object() ? '{' : '[';
      open.push_back({value, value->cbegin()});
    } else {
      _write_leaf(out, *value, style);
    }
    // The next member to write, closing every container that is done.
    value = nullptr;
    while (!open.empty() && value == nullptr) {
      Open& top = open.back();
      const int depth = static_cast<int>(open.size());  // of the members
      if (top.next == top.container->cend()) {
        if (style.indent >= 0) _newline(out, style, depth - 1);
        out += top.container->is_object() ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out += style.indent < 0 ? ", " : ",";
      if (style.indent >= 0) _newline(out, style, depth);
      if (top.container->is_object()) {
        _append_string(out, top.next.key(), style);
        out += ": ";
      }
      value = &*top.next;
      ++top.next;
    }
  }
}

std::string _text(const ordered_json& value, Style style) {
  std::string out;
  _write(out, value, style);
  return out;
}

}  // namespace

std::string json_compact_ascii(const ordered_json& value) {
  return _text(value, {-1, true});
}

std::string json_indented_ascii(const ordered_json& value) {
  return _text(value, {2, true});
}

std::string json_indented_utf8(const ordered_json& value) {
  return _text(value, {2, false});
}

const ordered_json* json_member(const ordered_json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string json_text_member(const ordered_json& object, const char* name) {
  const ordered_json* value = json_member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string json_as_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : json_compact_ascii(value);
}

bool is_set(const ordered_json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case ordered_json::value_t::null:
      return false;
    case ordered_json::value_t::boolean:
      return value->get<bool>();
    case ordered_json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
      return value->get<double>() != 0.0;
    case ordered_json::value_t::string:
      return !value->get_ref<const std::string&>().empty();  // json::empty() is false for every text
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return !value->empty();
    default:
      return true;
  }
}

}  // namespace support
