// The window component's entry points in an agent built without Qt (the
// Windows test build before its Qt is cached): the agent runs, sends and
// serves its page and bridge as ever; asked for the window, it says why
// there is none.
#include "agent_ui/agent_ui.h"

#include <iostream>

namespace agent_ui {

namespace {
const char* const NO_WINDOW = "this agent was built without the status window";
}

bool window_can_open(std::string* reason) {
  if (reason) *reason = NO_WINDOW;
  return false;
}

int main() {
  std::cout << "status window failed: " << NO_WINDOW << std::endl;
  return 1;
}

bool start_ui_process() {
  return false;
}

}  // namespace agent_ui
