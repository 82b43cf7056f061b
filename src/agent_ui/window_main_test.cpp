// The shipped program in window mode, as a real process.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace agent_ui {
namespace {

using testing_support::built_program;

TEST(WindowMode, WithoutADisplayTheWindowSaysWhyAndNoAgentStarts) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows session always has a desktop";
#endif
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--ui"}, {"--startup", "--ui"}}) {
    SCOPED_TRACE(args.front());
    testing_support::TempDir dir;
    testing_support::ProcessOptions options;
    options.working_dir = dir.path();
    options.env = {{"APPDATA", dir.path().string()},
                   {"HOME", dir.path().string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt},
                   {"QALVO_AGENT_CONFIG", std::nullopt},
                   {"AGENT_BIND_PORT", std::to_string(testing_support::free_port())}};
    std::vector<std::string> argv = {built_program("qalvo_tally_agent").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing_support::ProcessResult result = testing_support::run_process(argv, options);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_EQ(result.out, "status window failed: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
    // Window mode only: no agent took the lock.
    EXPECT_FALSE(std::filesystem::exists(dir / "Qalvo" / "TallyAgent" / ".agent.lock"));
  }
}

}  // namespace
}  // namespace agent_ui
