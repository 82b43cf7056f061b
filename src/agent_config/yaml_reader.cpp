/*
 * Turns the text of one YAML document into a YamlValue tree. parse_yaml pulls events from libyaml
 * in a loop and passes them to a Builder, which keeps the open collections on a stack and attaches
 * each finished value to the collection below it. Plain scalars are classified by pattern, then
 * numbers are rewritten as canonical text, so later steps such as key comparison work on strings.
 * A map's merges and duplicate keys are settled only when the map closes. Bad input leaves as a
 * YamlError, and running size totals are checked before an alias is copied.
 */
#include "agent_config/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace agent_config {

namespace {

using Kind = YamlValue::Kind;

// Aliases copy their anchor, so a small file could otherwise expand without
// bound; agent.yaml holds a few dozen nodes and a few hundred bytes. The
// bytes are those of the scalars' texts, anchored copies included.
constexpr size_t MAX_NODES = 100000;
constexpr size_t MAX_BYTES = 1048576;
// Counts collections that are open at the same time: the 512th still opens, the 513th is refused.
constexpr size_t MAX_DEPTH = 512;
// Reading an integer costs a big-number step per digit; Python refuses
// decimal integers longer than this as well.
constexpr size_t MAX_INT_DIGITS = 4300;

// libyaml expands the "!!" shorthand before it delivers an event, so by default "!!int" arrives
// here as "tag:yaml.org,2002:int".
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// The length is compared first, which keeps both substr calls in range for a short or empty tag
// and stops a longer name such as "integer" from matching "int".
bool core_tag(std::string_view tag, std::string_view name) {
  return tag.size() == TAG_PREFIX.size() + name.size() && tag.substr(0, TAG_PREFIX.size()) == TAG_PREFIX &&
         tag.substr(TAG_PREFIX.size()) == name;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for an empty view. is_float_text relies on that for "1:30.", where nothing follows the dot;
// is_int_text rules the case out with its size checks.
template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// ---- YAML 1.1 implicit typing, as PyYAML's resolver does it ----

bool is_bool_word(std::string_view s) {
  static constexpr std::string_view words[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                               "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Only meaningful once is_bool_word has matched: false then means one of the no, false or off
// spellings.
bool is_true_word(std::string_view s) {
  return s == "yes" || s == "Yes" || s == "YES" || s == "true" || s == "True" || s == "TRUE" || s == "on" ||
         s == "On" || s == "ON";
}

// The empty text is the value of a key with nothing after its colon, so it must count as null
// here.
bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// (":" [0-5]?[0-9])+ up to the end of `t`.
bool sexagesimal_tail(std::string_view t) {
  if (t.empty()) return false;
  while (!t.empty()) {
    if (t[0] != ':') return false;
    t.remove_prefix(1);
    size_t k = 0;
    while (k < t.size() && is_digit(t[k])) ++k;
    // One digit may be anything, two digits must stay below 60: ":5" and ":59" pass, ":60" and
    // ":123" fail, and so does a colon with no digit after it.
    if (!(k == 1 || (k == 2 && t[0] <= '5'))) return false;
    t.remove_prefix(k);
  }
  return true;
}

// Removes one sign at most. For "--5" the rest is "-5", which the number patterns then refuse.
std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(?:0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
bool is_int_text(std::string_view s) {
  std::string_view r = without_sign(s);
  if (r.empty()) return false;
  auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
  auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  auto hex = [](char c) { return is_hex(c) || c == '_'; };
  // Underscores are allowed among the digits, so "0x_" passes here although it has no digits;
  // int_rendering reports that case with nullopt. A bare "0x" is too short and falls through to
  // the octal test, which refuses the x.
  if (r.size() > 2 && r.substr(0, 2) == "0b") return all_of(r.substr(2), bin);
  if (r.size() > 2 && r.substr(0, 2) == "0x") return all_of(r.substr(2), hex);
  // A leading zero means octal: "017" is an integer, while "09" is not and ends up as text.
  if (r[0] == '0') return r.size() == 1 || all_of(r.substr(1), oct);
  if (r[0] < '1' || r[0] > '9') return false;
  size_t j = 1;
  while (j < r.size() && (is_digit(r[j]) || r[j] == '_')) ++j;
  return j == r.size() || sexagesimal_tail(r.substr(j));
}

// ([eE][-+][0-9]+)? up to the end of `t`.
bool optional_exponent(std::string_view t) {
  // The sign is mandatory, so "1.5e+16" is a float but "1.5e16" stays text.
  if (t.empty()) return true;
  return t.size() >= 3 && (t[0] == 'e' || t[0] == 'E') && (t[1] == '-' || t[1] == '+') &&
         all_of(t.substr(2), is_digit);
}

// [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)? | \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(?:inf|Inf|INF) | \.(?:nan|NaN|NAN)
bool is_float_text(std::string_view s) {
  // Compared with the sign still in place, unlike the infinities below: "-.inf" is a float and
  // "-.nan" is text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view r = without_sign(s);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty()) return false;
  auto digit_or_underscore = [](char c) { return is_digit(c) || c == '_'; };
  if (r[0] == '.') {
    // Only the unsigned form: "+.5" stays text, as it does in PyYAML.
    if (r.size() != s.size() || r.size() < 2 || !is_digit(r[1])) return false;
    size_t k = 2;
    while (k < r.size() && digit_or_underscore(r[k])) ++k;
    return optional_exponent(r.substr(k));
  }
  if (!is_digit(r[0])) return false;
  size_t j = 1;
  while (j < r.size() && digit_or_underscore(r[j])) ++j;
  // Digits alone, with neither a dot nor a colon, are no float. Integers were tried earlier, so
  // what gets here is text such as "09".
  if (j == r.size()) return false;
  if (r[j] == '.') {
    size_t k = j + 1;
    while (k < r.size() && digit_or_underscore(r[k])) ++k;
    return optional_exponent(r.substr(k));
  }
  if (r[j] != ':') return false;
  // The base-60 form needs a dot to be a float. "190:20:30.15" is cut at the dot: ":20:30" must be
  // valid groups and "15" plain digits, so an exponent is not accepted here.
  size_t dot = r.find('.', j);
  if (dot == std::string_view::npos) return false;
  return sexagesimal_tail(r.substr(j, dot - j)) && all_of(r.substr(dot + 1), digit_or_underscore);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Returns at least one part, and the parts are views into the caller's text, which has to outlive
// them.
std::vector<std::string_view> split_colons(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

using BigInt = boost::multiprecision::cpp_int;

// Expects digits that are valid for the base and does not check them. Setting bit 0x20 turns A-F
// into a-f, so "1F" in base 16 gives 1, then 1 * 16 + 15 = 31. Empty input gives nullopt instead
// of 0.
std::optional<BigInt> digits_value(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  BigInt value = 0;
  for (char c : digits) {
    int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + d;
  }
  return value;
}

// Decimal digits of an int scalar (already known to match is_int_text);
// nullopt when nothing is left once the underscores are gone ("0x_").
std::optional<std::string> int_rendering(std::string_view text) {
  // Underscores go first, so that the prefix tests and digits_value see digits only; "0_" becomes
  // "0".
  std::string v = without_underscores(text);
  bool negative = !v.empty() && v[0] == '-';
  std::string_view r = without_sign(v);
  std::optional<BigInt> value;
  if (r == "0") {
    value = 0;
  } else if (r.substr(0, 2) == "0b") {
    value = digits_value(r.substr(2), 2);
  } else if (r.substr(0, 2) == "0x") {
    value = digits_value(r.substr(2), 16);
  } else if (r[0] == '0') {
    // The leading zero stays in and adds nothing: "017" is 1 * 8 + 7 = 15.
    value = digits_value(r, 8);
  } else if (r.find(':') != std::string_view::npos) {
    value = 0;
    // Dereferencing is allowed because is_int_text has ensured a digit in each part. "190:20:30"
    // runs 190, then 190 * 60 + 20 = 11420, then 11420 * 60 + 30 = 685230.
    for (std::string_view part : split_colons(r)) value = *value * 60 + *digits_value(part, 10);
  } else {
    value = digits_value(r, 10);
  }
  if (!value) return std::nullopt;
  if (negative) *value = -*value;
  // A big integer has no negative zero, so "-0" renders as "0".
  return value->str();
}

// Python's float() of a plain decimal text; it never fails on range but
// gives inf or 0.0.
double decimal_value(std::string_view s) {
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves the value untouched when it is out of range and does not say in which
  // direction, so the direction has to be worked out from the text.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent.
    size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = s.substr(e + 1);
      // The first character after the e is a sign, because optional_exponent accepted nothing
      // else.
      bool negative = digits[0] == '-';
      digits.remove_prefix(1);
      // Capping at 1000000000 keeps a very long exponent from overflowing long long; the direction
      // of the result is not affected.
      for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
      if (negative) exponent = -exponent;
    }
    size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    size_t first = whole.find_first_not_of('0');
    // Counts the digits before the dot from the first nonzero one. "1.0e+400" gives 1 + 400, above
    // zero, hence infinity; "1.0e-400" gives 1 - 400 = -399, hence 0.0.
    long long magnitude = first != std::string_view::npos ? static_cast<long long>(whole.size() - first) : 0;
    if (magnitude == 0 && dot != std::string_view::npos) {
      std::string_view fraction = mantissa.substr(dot + 1);
      size_t nz = fraction.find_first_not_of('0');
      // Leading zeros of the fraction count downwards: "0.001" gives -2. An all-zero mantissa gets
      // a value that cancels even the largest capped exponent, so the sum cannot rise above zero.
      magnitude = nz == std::string_view::npos ? -1000000000LL : -static_cast<long long>(nz);
    }
    return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

// Expects text that is_float_text accepted, so it is not empty. The sign is taken off and
// multiplied back in at the end, which keeps the sign of "-0.0".
double float_value(std::string_view text) {
  std::string v = without_underscores(text);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  double sign = 1;
  std::string_view r = v;
  if (r[0] == '-') sign = -1;
  r = without_sign(r);
  if (r == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (r == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (r.find(':') != std::string_view::npos) {
    std::vector<std::string_view> parts = split_colons(r);
    double value = 0, base = 1;
    // Goes from the last part to the first, since only the last can have a fraction:
    // "190:20:30.15" is 30.15 + 20 * 60 + 190 * 3600 = 685230.15.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += decimal_value(*it) * base;
      base *= 60;
    }
    return sign * value;
  }
  return sign * decimal_value(r);
}

// Python's repr() of a float: the shortest text that reads back the same,
// fixed notation with ".0" for whole values, exponent outside 1e-4 .. 1e16.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back as the same
  // double; the code below only moves the decimal point.
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));  // "-1.25e+02"
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over and a minus is left in.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The number of digits before the decimal point, zero or negative if the value starts with
  // zeros. "1.25e+02" has digits "125" and decpt 3.
  int decpt = exponent + 1;
  int ndigits = static_cast<int>(digits.size());
  // 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and becomes "1e-05". At the other end
  // 1.5e16 has decpt 17 and becomes "1.5e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (decpt <= 0) {
    out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (decpt >= ndigits) {
    // Pads with zeros up to the point: 1000 has digits "1" and decpt 4, which gives "1" + "000" +
    // ".0".
    out += digits + std::string(static_cast<size_t>(decpt - ndigits), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

// ---- events into a tree ----

std::string position(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from zero, messages count from one.
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// libyaml gives reader errors as a byte offset; turn it into a position.
std::string position_of_offset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 0, column = 0;
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A "\r\n" pair is one line break: the "\r" is passed over and the "\n" starts the new line. A
    // lone "\r" also ends a line.
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are skipped, so the column counts characters and not bytes.
      ++column;
    }
  }
  return " at line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

// `text` must be the very text the parser was given, because a reader error carries only an offset
// into it. Other errors except memory exhaustion use the parser's own mark.
std::string parser_error(const yaml_parser_t& parser, std::string_view text) {
  std::string problem = parser.problem ? parser.problem : "invalid YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR:
      if (parser.problem_value != -1) {
        char byte[16];
        std::snprintf(byte, sizeof byte, " (byte 0x%02X)",
                      static_cast<unsigned>(parser.problem_value) & 0xFFu);
        problem += byte;
      }
      return problem + position_of_offset(text, parser.problem_offset);
    default:
      return problem + position(parser.problem_mark);
  }
}

// Takes the length from libyaml, so a scalar may contain zero bytes. The view borrows the event's
// memory and ends with the event.
std::string_view view(const yaml_char_t* text, size_t length) {
  return {reinterpret_cast<const char*>(text), length};
}

// libyaml uses a null pointer for an absent tag or anchor; it becomes an empty view, which matches
// no tag and names no anchor.
std::string_view view(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Map keys as Python compares them once constructed: 1, 1.0 and true are
// one key. nullopt for a key that never equals another (nan).
std::optional<std::string> key_identity(const YamlValue& key) {
  // The leading letter keeps the kinds apart, so text "1" is "s1" while the integer 1, true and
  // 1.0 share "i1". Negative zero is folded into "i0".
  switch (key.kind) {
    case Kind::Null:
      return "n";
    case Kind::Text:
      return "s" + key.text;
    case Kind::Bool:
      return std::string(key.boolean ? "i1" : "i0");
    case Kind::Int:
      return "i" + key.text;
    case Kind::Float: {
      if (key.text == "nan") return std::nullopt;
      const std::string& t = key.text;
      if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0 && t.find('e') == std::string::npos) {
        std::string whole = t.substr(0, t.size() - 2);
        return "i" + (whole == "-0" ? std::string("0") : whole);
      }
      return "f" + t;
    }
    default:
      return std::nullopt;
  }
}

// Assembles the tree from events, which must arrive in document order with an end() for every
// start(). Scalars, aliases and closed collections all pass through add(), which decides from the
// top of the stack whether a value is the root, a list item, a map key or a map value.
class Builder {
 public:
  void scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    std::string_view text = view(s.value, s.length);
    std::string_view tag = view(s.tag);
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    YamlValue value;
    if (tag == "!" || core_tag(tag, "str")) {
      value = YamlValue::make_text(std::string(text));
    } else if (core_tag(tag, "null")) {
      value = YamlValue();
    } else if (core_tag(tag, "bool") || core_tag(tag, "int") || core_tag(tag, "float")) {
      // Typing looks at the text even when it is quoted, so "!!int '0x10'" is 16. The kind must
      // then match exactly: "!!float 5" is refused because 5 is an integer.
      value = typed(text, ev.start_mark);
      std::string_view wanted = tag.substr(TAG_PREFIX.size());
      Kind kind = wanted == "bool" ? Kind::Bool : wanted == "int" ? Kind::Int : Kind::Float;
      if (value.kind != kind)
        throw YamlError("cannot read '" + std::string(text) + "' as !!" + std::string(wanted) +
                        position(ev.start_mark));
    } else if (plain) {
      value = typed(text, ev.start_mark);
    } else {
      value = YamlValue::make_text(std::string(text));
    }
    // Has to follow the branches above, since they replace the whole value.
    value.quoted = !plain;
    bool merge_key = plain && !s.tag && text == "<<";
    // Measures the canonical text, not the source: "0x10" counts as the two bytes of "16".
    const Size size{1, value.text.size()};
    count(size, ev.start_mark);
    add(std::move(value), view(s.anchor), size, ev.start_mark, merge_key);
  }

  void alias(const yaml_event_t& ev) {
    std::string name(view(ev.data.alias.anchor));
    // An anchor is stored only when its value is complete, so a collection cannot contain itself:
    // an alias to a collection still open finds an earlier value of that name or none at all.
    auto it = anchors_.find(name);
    if (it == anchors_.end())
      throw YamlError("found undefined alias '" + name + "'" + position(ev.start_mark));
    // Charged with the full size of the anchored subtree before the copy is made, so an oversized
    // expansion stops first.
    count(it->second.second, ev.start_mark);
    add(YamlValue(it->second.first), {}, it->second.second, ev.start_mark, false);
  }

  void start(Kind kind, const yaml_event_t& ev, const yaml_char_t* anchor) {
    if (stack_.size() >= MAX_DEPTH) throw YamlError("nesting is too deep" + position(ev.start_mark));
    count({1, 0}, ev.start_mark);
    Frame frame;
    frame.value.kind = kind;
    // Copied into a string because the frame outlives the event that owns the anchor's name.
    frame.anchor = std::string(view(anchor));
    frame.mark = ev.start_mark;
    stack_.push_back(std::move(frame));
  }

  void end() {
    // The frame leaves the stack before add() runs, so that add() finds the enclosing collection
    // on top.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Must come before add(), which copies the value for its anchor; aliases then see the merged
    // map.
    if (frame.value.is_map()) finish_map(frame);
    add(std::move(frame.value), frame.anchor, frame.size, frame.mark, false);
  }

  YamlValue take_root() { return std::move(root_); }

 private:
  // What a value takes once expanded: its nodes and its scalars' bytes.
  struct Size {
    size_t nodes = 0;
    size_t bytes = 0;
  };

  struct Frame {
    YamlValue value;
    std::string anchor;
    yaml_mark_t mark{};
    // Starts at one node for the collection itself. Children are added as they arrive, so an alias
    // can later be charged for the whole subtree in one step.
    Size size{1, 0};
    std::optional<YamlValue> key;  // a map's key still waiting for its value
    bool key_is_merge = false;
    std::vector<std::pair<YamlValue, yaml_mark_t>> merges;
  };

  // Turns plain text into a value whose text is canonical, so "Yes" and "on" both become "true"
  // and "0x10" becomes "16".
  static YamlValue typed(std::string_view text, const yaml_mark_t& mark) {
    YamlValue value;
    switch (plain_scalar_kind(text)) {
      case Kind::Null:
        break;
      case Kind::Bool:
        value.kind = Kind::Bool;
        value.boolean = is_true_word(text);
        value.text = value.boolean ? "true" : "false";
        break;
      case Kind::Int: {
        // Checked before the conversion it is meant to limit. The zero of a prefix counts too, so
        // "0x" followed by 4300 digits is already one over; signs, underscores and colons do not
        // count.
        if (static_cast<size_t>(std::count_if(text.begin(), text.end(), is_hex)) > MAX_INT_DIGITS)
          throw YamlError("an integer has more than " + std::to_string(MAX_INT_DIGITS) + " digits" +
                          position(mark));
        std::optional<std::string> digits = int_rendering(text);
        if (!digits)
          throw YamlError("cannot read '" + std::string(text) + "' as an integer" + position(mark));
        value.kind = Kind::Int;
        value.text = std::move(*digits);
        break;
      }
      case Kind::Float:
        value.kind = Kind::Float;
        value.text = float_repr(float_value(text));
        break;
      default:
        value = YamlValue::make_text(std::string(text));
    }
    return value;
  }

  void count(Size size, const yaml_mark_t& mark) {
    total_.nodes += size.nodes;
    total_.bytes += size.bytes;
    if (total_.nodes > MAX_NODES)
      throw YamlError("document has more than " + std::to_string(MAX_NODES) +
                      " nodes once aliases are expanded" + position(mark));
    if (total_.bytes > MAX_BYTES)
      throw YamlError("document has more than " + std::to_string(MAX_BYTES) +
                      " bytes of text once aliases are expanded" + position(mark));
  }

  void add(YamlValue value, std::string_view anchor, Size size, const yaml_mark_t& mark, bool merge_key) {
    if (!anchor.empty()) {
      // The anchor's copy is held as long as the document is read.
      count({0, size.bytes}, mark);
      // Copies the value while it is still intact, as it is moved away below. A repeated anchor
      // name replaces the earlier value for later aliases.
      anchors_[std::string(anchor)] = {value, size};
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.size.nodes += size.nodes;
    parent.size.bytes += size.bytes;
    if (parent.value.is_sequence()) {
      parent.value.items.push_back(std::move(value));
    } else if (!parent.key) {
      // Also catches an alias that stands for a collection, since it arrives here as an ordinary
      // copy.
      if (value.is_map() || value.is_sequence()) throw YamlError("found unhashable key" + position(mark));
      parent.key = std::move(value);
      parent.key_is_merge = merge_key;
    } else {
      // The "<<" key itself is dropped and its value set aside, with its position for a possible
      // error in finish_map.
      if (parent.key_is_merge)
        parent.merges.emplace_back(std::move(value), mark);
      else
        parent.value.entries.emplace_back(std::move(*parent.key), std::move(value));
      parent.key.reset();
      parent.key_is_merge = false;
    }
  }

  // Merge keys first (their entries go before the map's own), then one entry
  // per key: the first one's place, the last one's value.
  static void finish_map(Frame& frame) {
    // Entries are lined up from weakest to strongest, so that the later value can simply win. {x:
    // 1, y: 2} merged into a map with y: 3 gives x: 1, y: 2, y: 3 and ends as x: 1, y: 3.
    std::vector<std::pair<YamlValue, YamlValue>> entries;
    for (auto& [merged, mark] : frame.merges) {
      if (merged.is_map()) {
        for (auto& entry : merged.entries) entries.push_back(std::move(entry));
      } else if (merged.is_sequence()) {
        for (const YamlValue& item : merged.items)
          if (!item.is_map()) throw YamlError("expected a mapping for merging" + position(mark));
        // Walks the list backwards because the first map in it has to win, and the winner must
        // come last.
        for (auto it = merged.items.rbegin(); it != merged.items.rend(); ++it)
          for (auto& entry : it->entries) entries.push_back(std::move(entry));
      } else {
        throw YamlError("expected a mapping or list of mappings for merging" + position(mark));
      }
    }
    for (auto& entry : frame.value.entries) entries.push_back(std::move(entry));
    frame.value.entries.clear();
    std::unordered_map<std::string, size_t> seen;
    for (auto& entry : entries) {
      std::optional<std::string> id = key_identity(entry.first);
      if (id) {
        // Records the index the entry is about to get from the push_back below. An index stays
        // valid when the vector grows, a pointer would not.
        auto [it, inserted] = seen.emplace(*id, frame.value.entries.size());
        if (!inserted) {
          // Only the value is replaced; the first key stays as it was, so after "1: x" and "1.0:
          // y" the key is the integer 1 with value y.
          frame.value.entries[it->second].second = std::move(entry.second);
          continue;
        }
      }
      frame.value.entries.push_back(std::move(entry));
    }
  }

  std::vector<Frame> stack_;
  std::map<std::string, std::pair<YamlValue, Size>> anchors_;
  // Stays a Null value if no event delivers a root, which is what an empty stream returns.
  YamlValue root_;
  Size total_;
};

}  // namespace

YamlValue::Kind plain_scalar_kind(std::string_view text) {
  if (is_null_word(text)) return Kind::Null;
  if (is_bool_word(text)) return Kind::Bool;
  if (is_int_text(text)) return Kind::Int;
  if (is_float_text(text)) return Kind::Float;
  return Kind::Text;
}

YamlValue parse_yaml(std::string_view text) {
  // Removed before the parser sees the text, so that reader offsets and position_of_offset refer
  // to the same bytes.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw YamlError("out of memory");
  // Frees the parser on return and when a YamlError passes through. The parser reads `text` in
  // place, so the caller's buffer must last for the whole call.
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_guard(&parser, &yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Always UTF-8: libyaml would otherwise switch to UTF-16 on its byte-order mark.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  Builder builder;
  int documents = 0;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) throw YamlError(parser_error(parser, text));
    // Releases the event at the end of each turn, so whatever Builder keeps from it must be copied
    // by then.
    std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> event_guard(&event, &yaml_event_delete);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Raised at the second document's start, before its content is read.
        if (documents > 0)
          throw YamlError("expected a single document in the stream, but found another document" +
                          position(event.start_mark));
        break;
      case YAML_DOCUMENT_END_EVENT:
        ++documents;
        break;
      case YAML_STREAM_END_EVENT:
        return builder.take_root();
      case YAML_ALIAS_EVENT:
        builder.alias(event);
        break;
      case YAML_SCALAR_EVENT:
        builder.scalar(event);
        break;
      case YAML_SEQUENCE_START_EVENT:
        builder.start(Kind::Sequence, event, event.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_START_EVENT:
        builder.start(Kind::Map, event, event.data.mapping_start.anchor);
        break;
      // Both ends are handled alike, as the frame on the stack knows its own kind.
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        builder.end();
        break;
      default:
        break;
    }
  }
}

}  // namespace agent_config
