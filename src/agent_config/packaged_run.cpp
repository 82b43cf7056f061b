// Linked into the shipped programs only: they always make a packaged run,
// whatever their resources folder holds.
#include "agent_config/data_dir.h"

namespace agent_config::detail {

RunLayout built_layout(const std::filesystem::path& exe_dir) {
  return packaged_layout(exe_dir);
}

}  // namespace agent_config::detail
