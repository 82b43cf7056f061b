// The window component's entry points, as the agent calls them.
#pragma once

namespace agent_ui {

// Builds the status window and runs it until it is closed: 0; 1 after a
// failure, which is written to the output and shown in a message box.
int main();

// Starts this program again with --ui, detached: true when it started.
bool start_ui_process();

}  // namespace agent_ui
