// Linked into test programs and development tools only: they run from the
// source checkout, the one place this path is compiled in.
#include "agent_config/data_dir.h"

namespace agent_config::detail {

RunLayout built_layout(const std::filesystem::path&) {
  return {false, std::filesystem::path(QALVO_SOURCE_DIR), {}};
}

}  // namespace agent_config::detail
