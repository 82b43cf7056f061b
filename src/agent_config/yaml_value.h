// An order-keeping tree of one YAML document, typed by the YAML 1.1 rules
// for plain scalars.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_config {

struct YamlValue {
  enum class Kind { Null, Bool, Int, Float, Text, Sequence, Map };

  Kind kind = Kind::Null;
  // Scalars: Text holds the value itself; Bool, Int and Float hold their
  // plain rendering ("true", "16" for 0x10, "5.0"); Null holds "".
  std::string text;
  bool boolean = false;          // Bool only
  bool quoted = false;           // the scalar was written quoted (or as a block scalar)
  std::vector<YamlValue> items;  // Sequence
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Map, in file order

  // Declared here and defined where YamlValue is complete: the members hold
  // YamlValue itself, and some standard libraries check the element type of
  // a std::pair as soon as an inline special member would be made.
  YamlValue();
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();

  static YamlValue make_text(std::string value);
  static YamlValue make_map();

  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_sequence() const { return kind == Kind::Sequence; }

  // Map lookup by a text key (keys compared exactly; non-text keys such as
  // `on:` or `1:` never match). nullptr when absent or not a map.
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);

  // The value as text where a setting is used as text: text as is, other
  // scalars in their plain rendering, null as "", sequences and maps in
  // flow style ("[a, b]", "{a: 1}").
  std::string as_text() const;
};

}  // namespace agent_config
