/*
 * Checks the statistics against a table of small cases, and the cleanup against processes that
 * outlive their parent. Both cleanup tests create a Sandbox before calling start_orphan_writer,
 * because creating it makes this process the subreaper: the orphan is then re-parented here, where
 * remove() or reap_leftovers() can wait for it. The writer's file count and pause are set against
 * each test's own time limits.
 */
#include "measuring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace desk::bench;
using namespace std::chrono_literals;

TEST(Measuring, MedianAndPercentile) {
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(101 - i);  // unsorted on purpose
  struct Case {
    std::vector<double> values;
    double percent, median, at_percent;
  };
  // For the values 1 to 100 the median is the mean of 50 and 51, while 95 % gives rank 95 and 0 %
  // still gives the smallest value.
  const Case cases[] = {
      {{}, 95, 0, 0},
      {{7}, 95, 7, 7},
      {{4, 1, 3, 2}, 50, 2.5, 2},  // nearest rank never interpolates
      {{5, 1, 3}, 95, 3, 5},
      {hundred, 95, 50.5, 95},
      {hundred, 100, 50.5, 100},
      {hundred, 0, 50.5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(median(c.values), c.median) << c.values.size() << " values";
    EXPECT_DOUBLE_EQ(percentile(c.values, c.percent), c.at_percent) << c.percent << " %";
  }
}

// A process whose parent has already gone and which goes on writing into
// the sandbox for a while, making its directories as it goes, as WebKit's
// helpers do after the window closes.
void start_orphan_writer(const fs::path& root, int files, std::chrono::milliseconds every) {
  const std::string top = root.string(), dir = (root / "cache").string();
  // Built before the fork: a child forked from a process that may have threads should not allocate
  // memory.
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back(dir + "/late-" + std::to_string(i));
  const pid_t parent = ::fork();
  if (parent == 0) {
    // The middle process exits at once, which orphans the writer; the waitpid at the end collects
    // only the middle one.
    if (::fork() == 0) {
      // The nanoseconds of a timespec must stay below one second, so 60s is split into 60 and 0,
      // and 10ms into 0 and 10,000,000.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(every);
      const timespec pause{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(every - seconds).count())};
      for (const auto& name : names) {
        ::mkdir(top.c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        ::nanosleep(&pause, nullptr);
      }
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::waitpid(parent, nullptr, 0);
}

TEST(Measuring, SandboxWaitsForWhatStillWritesIntoIt) {
  auto sandbox = Sandbox::create("measuring-test");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
  const fs::path root = sandbox->root();
  // About 300 ms of writing, so remove() starts while the writer is still busy.
  start_orphan_writer(root, 30, 10ms);
  std::this_thread::sleep_for(20ms);  // it has begun

  const auto removed = sandbox->remove();
  EXPECT_TRUE(removed.has_value()) << removed.error();
  std::this_thread::sleep_for(400ms);  // longer than the writer would still run
  EXPECT_FALSE(fs::exists(root)) << "something wrote into the sandbox after its removal";
}

TEST(Measuring, LeftoversPastTheLimitAreKilled) {
  auto sandbox = Sandbox::create("measuring-test");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
  start_orphan_writer(sandbox->root(), 1, 60s);  // one file, then a long sleep
  const auto start = std::chrono::steady_clock::now();
  reap_leftovers(200ms);
  // Well under the writer's 60 s pause, so passing means it was not simply waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // With WNOHANG a child still running would give 0; -1 means there is none to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
}

}  // namespace
