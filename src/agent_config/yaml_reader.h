// Reading one YAML document with libyaml into a YamlValue tree.
#pragma once

#include "agent_config/yaml_value.h"

#include <stdexcept>
#include <string_view>

namespace agent_config {

// what() is libyaml's description with its position, for example
// "mapping values are not allowed in this context at line 2, column 9".
struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 text (a leading byte-order mark is ignored) holding at most
// one document. An empty stream gives a Null value. Aliases are resolved to
// copies of their anchors. Throws YamlError for invalid UTF-8, invalid YAML
// or more than one document.
//
// Typing follows PyYAML's YAML 1.1 resolver for plain scalars, including the
// merge key "<<" and "last duplicate key wins" (at the first key's place).
// Explicit tags: !!str (and the non-specific "!") make a scalar text, !!null
// makes it null; !!bool, !!int and !!float keep a scalar of that type and
// reject any other; every other tag is ignored. A sequence or map used as a
// key is an error ("found unhashable key"), and so is a document that grows
// beyond 100000 nodes or 1 MiB of scalar text once aliases are expanded, and
// an integer of more than 4300 digits.
YamlValue parse_yaml(std::string_view text);

// The type YAML 1.1 gives a plain (unquoted, untagged) scalar with this
// text. A writer has to quote a text for which this is not Kind::Text.
YamlValue::Kind plain_scalar_kind(std::string_view text);

}  // namespace agent_config
