// Many sessions started and stopped leave the desk as they found it.
#include <csignal>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "terminal/process_census.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using nlohmann::ordered_json;

TEST(TerminalHygiene, TwoHundredStartsAndStopsInBothModesLeaveNoDescriptorThreadOrChild) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nprintf 'ready\\n'\nexec cat\n");
  test::ScopedEnv cli("TORVIN_BIN", (dir / "cli").string());
  test::RecordingApp app;
  TerminalState state;
  // One session first, so that anything started once on first use (a
  // sanitizer's helper thread, say) is in the baseline.
  ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string()), ordered_json(nullptr));
  ASSERT_EQ(stop_torvin_terminal(state), ordered_json(nullptr));
  ASSERT_TRUE(app.wait_for_events(1, std::chrono::seconds(15)));
  const test::ProcessCensus before = test::stable_census();

  for (int cycle = 0; cycle < 200; ++cycle) {
    // Every other session runs on a pseudo-terminal, which has one pump.
    const auto mode = cycle % 2 == 0 ? TerminalMode::Pipes : TerminalMode::Pty;
    ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string(), SessionOptions{{}, mode, {}}),
              ordered_json(nullptr));
    // Every third session gets typed into, and every fifth is replaced by a
    // new start instead of being stopped.
    if (cycle % 3 == 0) {
      ASSERT_EQ(write_torvin_terminal(state, "typed\n"), ordered_json(nullptr));
    }
    if (cycle % 5 != 0) {
      ASSERT_EQ(stop_torvin_terminal(state), ordered_json(nullptr));
    }
  }
  ASSERT_EQ(stop_torvin_terminal(state), ordered_json(nullptr));

  EXPECT_EQ(test::settled_census(before), before);
  // Each session ended with its one notice.
  std::size_t notices = 0;
  for (const auto& [name, payload] : app.events()) notices += payload["stream"] == "system";
  EXPECT_EQ(notices, 1u + 200u);
}

}  // namespace
}  // namespace desk
