/*
 * Runs the start-up steps once per process; concurrent callers wait until they have finished.
 */
#include "agent_config/initialise.h"

#include "agent_config/data_dir.h"
#include "agent_config/settings.h"

#include <mutex>

namespace agent_config {

void initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_stdio();
    load();
  });
}

}  // namespace agent_config
