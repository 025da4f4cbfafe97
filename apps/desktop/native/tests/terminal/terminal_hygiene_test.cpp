// Many sessions started and stopped leave the desk as they found it.
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "terminal/process_census.h"
#include "terminal/session_notices.h"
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

// Tabs whose programs ended on their own and were never closed hold nothing
// but their ended (unreaped) program; closing them lets go of that too. With
// few descriptors to spare, the starts go on working.
TEST(TerminalHygiene, SixtyTabsThatEndHoldOnlyTheirEndAndClosingThemReleasesIt) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nprintf 'bye\\n'\n");
  test::ScopedEnv cli("TORVIN_BIN", (dir / "cli").string());
  test::RecordingApp app;
  TerminalState state;
  ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string()), ordered_json(nullptr));
  ASSERT_TRUE(test::wait_for_session_notices(app, 1));
  ASSERT_EQ(stop_torvin_terminal(state), ordered_json(nullptr));
  const test::ProcessCensus before = test::stable_census();

  // Room for a few sessions at once, far from sixty tabs' worth.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = before.descriptors + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  for (int i = 0; i < 60; ++i) {
    const auto mode = i % 2 == 0 ? TerminalMode::Pipes : TerminalMode::Pty;
    const std::string tab = "t" + std::to_string(i);
    ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string(), SessionOptions{{}, mode, {}, tab}),
              ordered_json(nullptr))
        << tab;
    ASSERT_TRUE(test::wait_for_session_notices(app, 2 + static_cast<std::size_t>(i))) << tab;
  }
  const test::ProcessCensus ended{before.descriptors, before.threads, 60};
  EXPECT_EQ(test::settled_census(ended), ended);

  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(stop_torvin_terminal(state, "t" + std::to_string(i)), ordered_json(nullptr));
  }
  EXPECT_EQ(test::settled_census(before), before);
  // One notice each, the close adding none.
  EXPECT_EQ(test::session_notices(app), 61u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace desk
