// The settings file reader and writer: any text either reads or fails with
// a YamlError, and what the writer makes of a document reads back as the
// same document.
#include "agent_config/yaml_reader.h"
#include "agent_config/yaml_writer.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using agent_config::YamlValue;

// Equal apart from `quoted`, which says how a scalar was written.
bool same(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean) return false;
  if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (!same(a.entries[i].first, b.entries[i].first) || !same(a.entries[i].second, b.entries[i].second))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  YamlValue document;
  try {
    document = agent_config::parse_yaml(text);
  } catch (const agent_config::YamlError&) {
    return 0;
  }
  const std::string written = agent_config::write_yaml(document);
  YamlValue back;
  try {
    back = agent_config::parse_yaml(written);
  } catch (const agent_config::YamlError& e) {
    FUZZ_CHECK(false, std::string("the written document does not read: ") + e.what() + "\n" + written);
  }
  FUZZ_CHECK(same(document, back), "read back differently:\n" + written);
  return 0;
}
