// What a stop, a new start and the way out signal, case by case. Each case
// runs in a process namespace of its own (the test runs itself again under
// `unshare`, which takes root): there ids are handed out one after another,
// so a case can give a stranger the very number an ended session's program
// had, and whatever a fault kills is inside the namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"
#include "terminal/process_census.h"
#include "terminal/session_notices.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* kInsideVariable = "DESK_TEST_INSIDE_PID_NAMESPACE";

bool inside_namespace() { return std::getenv(kInsideVariable) != nullptr; }

// Runs the current test again, alone, in a new process namespace, and
// reports how it went there. Skips when no namespace can be made here.
void run_in_own_namespace() {
  ProcessSpec probe;
  probe.program = "unshare";
  probe.args = {"--pid", "--fork", "--mount-proc", "true"};
  probe.stdin_mode = StdioMode::Null;
  const auto probed = run_to_completion(probe, 30s);
  if (!probed || !probed->status.success()) {
    GTEST_SKIP() << "no process namespace of its own here (unshare needs root): "
                 << (probed ? probed->out : probed.error());
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ProcessSpec inner;
  inner.program = "unshare";
  inner.args = {"--pid", "--fork", "--mount-proc",
                std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
  inner.extra_env = {{kInsideVariable, "1"}};
  inner.stdin_mode = StdioMode::Null;
  const auto ran = run_to_completion(inner, 10min);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->out;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
}

bool alive(pid_t pid) {
  const char state = test::process_state(pid);
  return state != 0 && state != 'Z';
}

// Dead within the limit. The test is the namespace's first process, so an
// orphan that dies is its zombie to reap.
bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  (void)::waitpid(pid, nullptr, WNOHANG);
  return true;
}

// What the desk does to a tab whose program has ended.
enum class Then { Stop, StartAgain, Quit };

struct StrangerCase {
  const char* name;
  TerminalMode mode;
  Then then;
};

class StrangerAfterTheEnd : public ::testing::TestWithParam<StrangerCase> {};

// A program ends by itself; a stranger that leads a session of its own, with
// a child, is started the moment its number is free again. Whatever the desk
// does to the ended tab next, the stranger lives.
TEST_P(StrangerAfterTheEnd, LivesThroughWhatTheDeskDoesNext) {
  if (!inside_namespace()) return run_in_own_namespace();
  std::signal(SIGPIPE, SIG_IGN);
  const StrangerCase& c = GetParam();
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\necho $$ > leader\necho bye\n");
  test::ScopedEnv cli("TORVIN_BIN", (dir / "cli").string());
  test::RecordingApp app;
  TerminalState state;
  ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string(), SessionOptions{{}, c.mode, {}, "a"}),
            ordered_json(nullptr));
  ASSERT_TRUE(test::wait_for_session_notices(app, 1));
  const pid_t leader = test::read_pid(dir / "leader");
  ASSERT_GT(leader, 1);

  // The next id handed out is the leader's, unless it is still taken.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << leader - 1;
  ProcessSpec launch;
  launch.program = "setsid";
  launch.args = {"sh", "-c", "sleep 300 & echo $! > child; exec sleep 301"};
  launch.cwd = dir.path();
  launch.stdin_mode = StdioMode::Null;
  auto stranger = spawn_process(launch);
  ASSERT_TRUE(stranger.has_value()) << stranger.error();
  const pid_t child = test::read_pid(dir / "child");
  ASSERT_GT(child, 0);
  // The tab still holds the number: the stranger got another.
  EXPECT_NE(stranger->pid(), leader);

  switch (c.then) {
    case Then::Stop:
      EXPECT_EQ(stop_torvin_terminal(state, "a"), ordered_json(nullptr));
      break;
    case Then::StartAgain:
      test::write_script(dir / "cli", "#!/bin/sh\nexec cat\n");
      EXPECT_EQ(spawn_torvin_terminal(app, state, dir.path().string(), SessionOptions{{}, c.mode, {}, "a"}),
                ordered_json(nullptr));
      break;
    case Then::Quit:
      end_session_at_quit(state);
      break;
  }
  // Signals, when sent, have arrived by the time a stop returns; a moment
  // more for the stranger's side.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(alive(stranger->pid()));
  EXPECT_TRUE(alive(child));
  // And the ended program has been let go of, once the tab let go of it.
  if (c.then == Then::StartAgain) {
    EXPECT_EQ(stop_torvin_terminal(state, "a"), ordered_json(nullptr));
  }
  EXPECT_EQ(test::process_state(leader), 0);

  ::kill(-stranger->pid(), SIGKILL);
  ::kill(child, SIGKILL);
  stranger->wait();
  (void)dies_within(child, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessCases, StrangerAfterTheEnd,
    ::testing::Values(StrangerCase{"StopPipes", TerminalMode::Pipes, Then::Stop},
                      StrangerCase{"StopPty", TerminalMode::Pty, Then::Stop},
                      StrangerCase{"StartAgainPipes", TerminalMode::Pipes, Then::StartAgain},
                      StrangerCase{"StartAgainPty", TerminalMode::Pty, Then::StartAgain},
                      StrangerCase{"QuitPipes", TerminalMode::Pipes, Then::Quit},
                      StrangerCase{"QuitPty", TerminalMode::Pty, Then::Quit}),
    [](const ::testing::TestParamInfo<StrangerCase>& info) { return std::string(info.param.name); });

class JobOfItsOwn : public ::testing::TestWithParam<TerminalMode> {};

// A job the CLI put in a group of its own goes with the stop, every time.
TEST_P(JobOfItsOwn, IsGoneAfterEachOfFiftyStops) {
  if (!inside_namespace()) return run_in_own_namespace();
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  test::write_script(dir / "cli", "#!/bin/sh\nset -m\nsleep 304 &\necho $! > job\nexec cat\n");
  test::ScopedEnv cli("TORVIN_BIN", (dir / "cli").string());
  test::RecordingApp app;
  TerminalState state;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::filesystem::remove(dir / "job");
    ASSERT_EQ(spawn_torvin_terminal(app, state, dir.path().string(), SessionOptions{{}, GetParam(), {}, "a"}),
              ordered_json(nullptr));
    const pid_t job = test::read_pid(dir / "job");
    ASSERT_GT(job, 0);
    ASSERT_EQ(stop_torvin_terminal(state, "a"), ordered_json(nullptr));
    EXPECT_TRUE(dies_within(job, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(ProcessCases, JobOfItsOwn, ::testing::Values(TerminalMode::Pipes, TerminalMode::Pty),
                         [](const ::testing::TestParamInfo<TerminalMode>& info) {
                           return std::string(info.param == TerminalMode::Pty ? "Pty" : "Pipes");
                         });

}  // namespace
}  // namespace desk
