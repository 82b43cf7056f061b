// Writing a YamlValue tree as agent.yaml text with the libyaml emitter.
#pragma once

#include "agent_config/yaml_value.h"

#include <stdexcept>
#include <string>

namespace agent_config {

// The document in block style with two-space indentation: map keys in their
// stored order, non-ASCII characters as they are, no folding of long lines,
// no document markers. A text is written plain only where it reads back as
// the same text, quoted otherwise ("yes", "123", "", "~", " a"); booleans,
// numbers and null are written so they read back as the same type and value
// (1e+16 as 1.0e+16, inf as .inf). Empty maps and sequences come out as {}
// and []. parse_yaml(write_yaml(v)) gives v back, apart from `quoted`.
//
// Throws std::invalid_argument for a number whose text is not the reader's
// rendering of a number, and std::runtime_error if libyaml refuses an event.
std::string write_yaml(const YamlValue& document);

}  // namespace agent_config
