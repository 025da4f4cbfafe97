/*
 * Runs small shell scripts through run_to_completion() and checks what comes back: both output
 * streams, the exit status, or an error text when the program could not start or ran out of time.
 * A program that started and failed is still a value, with its status inside; only a failed start
 * or a timeout gives an error. Other tests cover what a child inherits: its descriptors, signal
 * handling, standard input and environment.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace desk {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script) {
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", std::move(script)};
  return launch;
}

TEST(Process, RunsToCompletionAndKeepsTheStreamsApart) {
  auto run = run_to_completion(sh("printf out; printf err >&2; exit 3"), 15s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->status.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(run->status.value, 3);
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Each stream carries far more than a pipe holds. A parent that read stdout to its end before
  // touching stderr would hang, with the child blocked on its stderr write.
  auto run = run_to_completion(
      sh("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"),
      30s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out.size(), 2000000u);
  EXPECT_EQ(run->err.size(), 1000000u);
}

TEST(Process, ALimitKeepsTheStartAndTheEndOfEachStream) {
  struct Case {
    const char* what;
    const char* script;  // its output goes to both streams
    OutputLimit limit;
    std::string kept;
  };
  // The limit holds the bytes kept from the start and from the end. In the third row 26 bytes meet
  // {8, 6}: the first 8 end inside the b line and shrink to 5, the last 6 begin inside the c line
  // and shrink to 3, and 18 are left out. In the last row each character takes 3 bytes, so 4 bytes
  // hold just one.
  const Case cases[] = {
      {"within the limit", "printf '0123456789abcdefghij'", {10, 10}, "0123456789abcdefghij"},
      {"cut where lines end", "printf 'aaaa\\nbbbb\\ncccc\\ndddd\\neeee\\n'", {10, 10},
       "aaaa\nbbbb\n…（中间省略 5 字节）…\ndddd\neeee\n"},
      {"a line cut in two is left out whole", "printf 'aaaa\\nbbbbbbbb\\ncccccccc\\ndd\\n'", {8, 6},
       "aaaa\n…（中间省略 18 字节）…\ndd\n"},
      {"no line ends: cut between characters", "printf '中中中中中中'", {4, 4},
       "中\n…（中间省略 12 字节）…\n中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = run_to_completion(sh(std::string(c.script) + "; " + c.script + " >&2"), 15s, c.limit);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, c.kept);
    EXPECT_EQ(run->err, c.kept);
  }
}

TEST(Process, ALimitBoundsAnEndlessStream) {
  // Many times the limit, in the reads of a real pipe.
  auto run = run_to_completion(sh("yes 0123456789 | head -c 22000000; echo last"), 60s, {1000, 3000});
  ASSERT_TRUE(run.has_value()) << run.error();
  // The 64 bytes on top leave room for the line that reports the omission.
  EXPECT_LE(run->out.size(), 1000u + 3000u + 64u);
  EXPECT_TRUE(run->out.starts_with("0123456789\n")) << run->out.substr(0, 40);
  // 22,000,000 is a multiple of the 11-byte line, so head stops at a line end and `last` starts on
  // its own line.
  EXPECT_TRUE(run->out.ends_with("0123456789\nlast\n"));
  EXPECT_NE(run->out.find("…（中间省略 "), std::string::npos);
}

TEST(Process, TellsASignalFromAnExit) {
  auto run = run_to_completion(sh("kill -TERM $$"), 15s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(run->status.value, 15);
  EXPECT_FALSE(run->status.success());
}

TEST(Process, FailedStartsGiveTheOsErrorText) {
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(run_to_completion(missing, 15s).error(), "No such file or directory (os error 2)");

  ProcessSpec bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/dir";
  EXPECT_EQ(run_to_completion(bad_cwd, 15s).error(), "No such file or directory (os error 2)");
}

TEST(Process, ChildSeesOnlyItsThreeDescriptorsAndDefaultSigpipe) {
  // The desk ignores SIGPIPE; its children must not inherit that.
  std::signal(SIGPIPE, SIG_IGN);
  auto fds = run_to_completion(sh("ls /proc/self/fd"), 15s);
  ASSERT_TRUE(fds.has_value());
  // ls itself opens one descriptor for the directory it lists.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");

  auto pipeline = run_to_completion(sh("yes | head -1"), 15s);
  ASSERT_TRUE(pipeline.has_value());
  EXPECT_EQ(pipeline->out, "y\n");
  // With SIGPIPE still ignored, yes would get a write error and complain on stderr instead of
  // ending silently.
  EXPECT_EQ(pipeline->err, "");
  EXPECT_TRUE(pipeline->status.success());
}

TEST(Process, StdinIsTheNullDeviceAndEnvironmentIsAdded) {
  // cat returns at once only because its input is already at its end; on an inherited terminal it
  // would wait until the timeout.
  ProcessSpec launch = sh("cat; printf \"$EXTRA\"");
  launch.extra_env = {{"EXTRA", "added"}};
  auto run = run_to_completion(launch, 15s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "added");
}

TEST(Process, AVariableSetForTheDeskOnlyKeepsItsOldValueInChildren) {
  test::ScopedEnv before_set("TORVIN_DESK_ONLY_SET", "before");
  test::ScopedEnv before_unset("TORVIN_DESK_ONLY_UNSET", std::nullopt);
  ASSERT_TRUE(set_env_for_desk_only("TORVIN_DESK_ONLY_SET", "desk"));
  ASSERT_TRUE(set_env_for_desk_only("TORVIN_DESK_ONLY_UNSET", "desk"));
  EXPECT_STREQ(std::getenv("TORVIN_DESK_ONLY_SET"), "desk");
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> extra_env;
    const char* out;
  } cases[] = {
      {"the values from before", {}, "before|unset"},
      {"a child's own value still wins", {{"TORVIN_DESK_ONLY_SET", "own"}}, "own|unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The form without a colon prints `unset` only for a variable that does not exist, so one
    // passed on as empty would show up as a difference.
    ProcessSpec launch = sh("printf '%s|%s' \"${TORVIN_DESK_ONLY_SET-unset}\" \"${TORVIN_DESK_ONLY_UNSET-unset}\"");
    launch.extra_env = c.extra_env;
    auto run = run_to_completion(launch, 15s);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, c.out);
  }
}

TEST(Process, ATimedOutRunIsKilledAndSaysSo) {
  const auto start = std::chrono::steady_clock::now();
  auto run = run_to_completion(sh("sleep 30"), 300ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().find("超时"), std::string::npos) << run.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Streams closed early do not let the child escape the limit.
  auto closed = run_to_completion(sh("exec >&- 2>&-; sleep 30"), 300ms);
  // Both pipes reach their end at once here, so the time limit has to cover waiting for the exit
  // as well as reading.
  ASSERT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace desk
