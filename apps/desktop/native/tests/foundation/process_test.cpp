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
  auto run = run_to_completion(
      sh("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"),
      30s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out.size(), 2000000u);
  EXPECT_EQ(run->err.size(), 1000000u);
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
  EXPECT_EQ(pipeline->err, "");
  EXPECT_TRUE(pipeline->status.success());
}

TEST(Process, StdinIsTheNullDeviceAndEnvironmentIsAdded) {
  ProcessSpec launch = sh("cat; printf \"$EXTRA\"");
  launch.extra_env = {{"EXTRA", "added"}};
  auto run = run_to_completion(launch, 15s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "added");
}

TEST(Process, ATimedOutRunIsKilledAndSaysSo) {
  const auto start = std::chrono::steady_clock::now();
  auto run = run_to_completion(sh("sleep 30"), 300ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().find("超时"), std::string::npos) << run.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Streams closed early do not let the child escape the limit.
  auto closed = run_to_completion(sh("exec >&- 2>&-; sleep 30"), 300ms);
  ASSERT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace desk
