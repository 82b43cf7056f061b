/*
 * Renders a YamlValue tree as one line of text and finds map entries by key. as_text returns the
 * stored text of a scalar and hands sequences and maps to flow, which calls itself for every item,
 * key and value. For each text, flow asks plain_in_flow whether it can stand bare and otherwise
 * escapes it with double_quoted. That choice rests on the reader's own plain_scalar_kind, so
 * writing and reading agree on what a bare word means.
 */
#include "agent_config/yaml_value.h"

#include "agent_config/yaml_reader.h"

#include <cstdio>

namespace agent_config {

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A text written without quotes inside a flow collection must read back as
// the same text: plain only for a conservative set of ASCII characters.
bool plain_in_flow(const std::string& text) {
  // The character test below would let "123" through, which reads back as a number, so the
  // reader's typing is asked first.
  if (text.empty() || plain_scalar_kind(text) != YamlValue::Kind::Text) return false;
  unsigned char first = static_cast<unsigned char>(text[0]);
  // The first character has a stricter rule: '-', '.', '+' and '@' may follow but not lead, so
  // "a-b" stays plain and "-b" is quoted.
  if (!ascii_alnum(first) && first != '_' && first != '/') return false;
  for (unsigned char c : text)
    if (!ascii_alnum(c) && c != '_' && c != '-' && c != '.' && c != '/' && c != '+' && c != '@') return false;
  return true;
}

std::string double_quoted(const std::string& text) {
  std::string out = "\"";
  // Goes byte by byte; UTF-8 sequences other than the three line breaks matched below are copied
  // unchanged.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02X", c);
          out += esc;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
          out += "\\N";  // NEL is a line break to YAML 1.1
          ++i;
        } else if (c == 0xE2 && text.compare(i + 1, 2, "\x80\xA8") == 0) {
          out += "\\L";
          // Moves to the last byte of the three-byte character; the loop's own ++i then leaves it.
          i += 2;
        } else if (c == 0xE2 && text.compare(i + 1, 2, "\x80\xA9") == 0) {
          out += "\\P";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string flow(const YamlValue& value) {
  switch (value.kind) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::Text:
      return plain_in_flow(value.text) ? value.text : double_quoted(value.text);
    case YamlValue::Kind::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < value.items.size(); ++i) out += (i ? ", " : "") + flow(value.items[i]);
      return out + "]";
    }
    case YamlValue::Kind::Map: {
      std::string out = "{";
      for (size_t i = 0; i < value.entries.size(); ++i)
        out += (i ? ", " : "") + flow(value.entries[i].first) + ": " + flow(value.entries[i].second);
      return out + "}";
    }
    default:
      return value.text;
  }
}

}  // namespace

YamlValue::YamlValue() = default;
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
YamlValue::~YamlValue() = default;

YamlValue YamlValue::make_text(std::string value) {
  YamlValue v;
  v.kind = Kind::Text;
  v.text = std::move(value);
  return v;
}

YamlValue YamlValue::make_map() {
  YamlValue v;
  v.kind = Kind::Map;
  return v;
}

// Scans in stored order, so the first of two equal keys wins. The pointer refers into `entries`
// and does not outlive a change that reallocates them.
const YamlValue* YamlValue::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries)
    if (k.kind == Kind::Text && k.text == key) return &v;
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

std::string YamlValue::as_text() const {
  switch (kind) {
    case Kind::Sequence:
    case Kind::Map:
      // Inside a collection a null is spelled "null", though a null on its own gives "".
      return flow(*this);
    default:
      return text;  // "" for null
  }
}

}  // namespace agent_config
