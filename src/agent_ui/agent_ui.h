// The window component's entry points, as the agent calls them.
#pragma once

#include <string>

namespace agent_ui {

// Whether this machine can show a window at all; when not, `reason` says
// why. The agent opens the status page in the browser instead.
bool window_can_open(std::string* reason = nullptr);

// Builds the status window and runs it until it is closed: 0; 1 after a
// failure, which is written to the output and shown in a message box.
int main();

// Starts this program again with --ui, detached: true when it started.
bool start_ui_process();

}  // namespace agent_ui
